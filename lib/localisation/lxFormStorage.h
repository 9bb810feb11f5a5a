#pragma once
// A form that remembers where it was: when the form goes, its window state and, in the normal
// state, its position and size are written to a registry key; when the form has been loaded they
// are read back. No form of this program places one; it is there for forms that want it. Main
// thread.

#include <stdexcept>
#include <string>

#include "platform/Registry.h"
#include "platform/rtl/Classes.h"
#include "platform/typeinfo/TypeInfo.h"

namespace plat {
class TForm;
}

enum TMyHKeyType {
  lxHKEY_CURRENT_USER, lxHKEY_CLASSES_ROOT, lxHKEY_LOCAL_MACHINE, lxHKEY_USERS, lxHKEY_CURRENT_CONFIG, lxHKEY_DYN_DATA
};
QM_DECLARE_TYPEINFO(TMyHKeyType);

// An owner that is not a form.
class EInvalidCast : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TlxFormStorage : public plat::TComponent {
 public:
  // AOwner must be a form (EInvalidCast "Invalid class typecast" otherwise).
  explicit TlxFormStorage(plat::TComponent* AOwner);
  ~TlxFormStorage() override;

  bool Active() const { return FActive; }
  void SetActive(bool Value) { FActive = Value; }
  TMyHKeyType RegRootKey() const { return FRegRootKey; }
  void SetRegRootKey(TMyHKeyType Value);
  const std::string& SubKey() const { return FSubKey; }
  void SetSubKey(const std::string& Value) { FSubKey = Value; }
  plat::RootKey FRootKey = plat::RootKey::HKEY_CURRENT_USER;

  // "State" ("Normal", "Minimized", "Maximized"), and for the normal state "Top", "Left",
  // "Height", "Width".
  void SaveSettings();
  // Puts the stored position, size and state on the form; a value that cannot be read puts back
  // what the form had.
  void ReadSettings();

 protected:
  void Loaded() override;

 private:
  plat::TForm* FForm;
  bool FActive = true;
  TMyHKeyType FRegRootKey = lxHKEY_CURRENT_USER;
  std::string FSubKey;
};
QM_DECLARE_TYPEINFO(TlxFormStorage);
