/*
 * Keeps a form's position, size and window state in the registry from one run to the next. The
 * settings are read once the component has been loaded and written when it is destroyed, both
 * under the root key and subkey set as properties. Neither happens while the component is inactive
 * or in the designer.
 */
#include "lib/localisation/lxFormStorage.h"

#include "platform/Forms.h"
#include "platform/typeinfo/Describe.h"

namespace {

// A null owner fails the cast as well, so a constructed component has a form in FForm.
plat::TForm* AsForm(plat::TComponent* AOwner) {
  auto* form = dynamic_cast<plat::TForm*>(AOwner);
  if (!form) throw EInvalidCast("Invalid class typecast");
  return form;
}

plat::RootKey RootOf(TMyHKeyType t) {
  switch (t) {
    case lxHKEY_CURRENT_USER: return plat::RootKey::HKEY_CURRENT_USER;
    case lxHKEY_CLASSES_ROOT: return plat::RootKey::HKEY_CLASSES_ROOT;
    case lxHKEY_LOCAL_MACHINE: return plat::RootKey::HKEY_LOCAL_MACHINE;
    case lxHKEY_USERS: return plat::RootKey::HKEY_USERS;
    case lxHKEY_CURRENT_CONFIG: return plat::RootKey::HKEY_CURRENT_CONFIG;
    case lxHKEY_DYN_DATA: return plat::RootKey::HKEY_DYN_DATA;
  }
  return plat::RootKey::HKEY_CURRENT_USER;
}

}  // namespace

TlxFormStorage::TlxFormStorage(plat::TComponent* AOwner) : plat::TComponent(AOwner), FForm(AsForm(AOwner)) {}

TlxFormStorage::~TlxFormStorage() {
  try {
    // An exception that left a destructor would end the program, so it is caught here.
    SaveSettings();
  } catch (const std::exception&) {
    // A position that cannot be stored is not worth failing the form's destruction for.
  }
}

void TlxFormStorage::SetRegRootKey(TMyHKeyType Value) {
  if (Value == FRegRootKey) return;
  // FRegRootKey is the published value and FRootKey the one the registry calls use; they must
  // change together.
  FRegRootKey = Value;
  FRootKey = RootOf(Value);
}

void TlxFormStorage::Loaded() {
  plat::TComponent::Loaded();
  // Runs after loading, when Active, RegRootKey and SubKey have their stored values.
  ReadSettings();
}

void TlxFormStorage::SaveSettings() {
  if (!FActive || HasState(plat::csDesigning)) return;
  plat::TRegistry reg(FRootKey);
  if (!reg.OpenKey(FSubKey, true)) return;
  // Bounds are written only for a normal window. A minimized or maximized one changes just State,
  // so the bounds of the last normal window stay stored and ReadSettings applies them before the
  // state.
  switch (FForm->WindowState) {
    case plat::wsNormal:
      reg.WriteString("State", "Normal");
      reg.WriteInteger("Top", FForm->Top());
      reg.WriteInteger("Left", FForm->Left());
      reg.WriteInteger("Height", FForm->Height());
      reg.WriteInteger("Width", FForm->Width());
      break;
    case plat::wsMinimized: reg.WriteString("State", "Minimized"); break;
    case plat::wsMaximized: reg.WriteString("State", "Maximized"); break;
  }
}

void TlxFormStorage::ReadSettings() {
  if (!FActive || HasState(plat::csDesigning)) return;
  // Kept so that a read failing halfway does not leave the form with a mix of old and stored
  // values.
  const int left = FForm->Left(), top = FForm->Top(), height = FForm->Height(), width = FForm->Width();
  const plat::TWindowState state = FForm->WindowState;
  try {
    plat::TRegistry reg(FRootKey);
    if (!reg.OpenKeyReadOnly(FSubKey)) return;
    const std::string s = reg.ReadString("State");
    // Without a stored state nothing is applied, and the form keeps the bounds it was loaded with.
    if (s.empty()) return;
    FForm->SetTop(reg.ReadInteger("Top"));
    FForm->SetLeft(reg.ReadInteger("Left"));
    FForm->SetHeight(reg.ReadInteger("Height"));
    FForm->SetWidth(reg.ReadInteger("Width"));
    // The third letter tells the states apart: "Minimized", "Normal", "Maximized".
    if (s.size() >= 3) {
      // Any other letter leaves the window state unchanged.
      if (s[2] == 'n') FForm->WindowState = plat::wsMinimized;
      else if (s[2] == 'r') FForm->WindowState = plat::wsNormal;
      else if (s[2] == 'x') FForm->WindowState = plat::wsMaximized;
    }
  } catch (const std::exception&) {
    FForm->SetBounds(left, top, width, height);
    FForm->WindowState = state;
  }
}

BOOST_DESCRIBE_ENUM(TMyHKeyType, lxHKEY_CURRENT_USER, lxHKEY_CLASSES_ROOT, lxHKEY_LOCAL_MACHINE, lxHKEY_USERS,
                    lxHKEY_CURRENT_CONFIG, lxHKEY_DYN_DATA)
QM_TYPEINFO_ENUM(TMyHKeyType)
BOOST_DESCRIBE_STRUCT(TlxFormStorage, (plat::TComponent), ())
QM_TYPEINFO_CLASS_WITH(TlxFormStorage, "lxComp", [](auto& b) {
  b.template Property<&TlxFormStorage::Active, &TlxFormStorage::SetActive>("Active");
  b.template Property<&TlxFormStorage::RegRootKey, &TlxFormStorage::SetRegRootKey>("RegRootKey");
  b.template Property<&TlxFormStorage::SubKey, &TlxFormStorage::SetSubKey>("SubKey");
})
