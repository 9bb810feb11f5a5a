/*
 * Lets the operator choose the scan intervals and the automatic start, and passes them to the
 * controller. FormShow turns the controller's hours into item indexes and BtnOkClick turns them
 * back, both through kVoltageHours and kOhmicHours, so the items must stay in the order of those
 * tables. TQmRadioGroup keeps one button per item text, whether the constructor or a language
 * supplies the texts. Either button closes the form, FormClose has it freed, and the destructor
 * reports that through OnFreed.
 */
#include "ui/qm_settings.h"

#include "control/QMControl_type.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TQmRadioGroup, (plat::TGroupBox), ())
QM_TYPEINFO_CLASS_WITH(TQmRadioGroup, "qm_settings", [](auto& b) {
  b.template Property<&TQmRadioGroup::ItemsList, &TQmRadioGroup::SetItemsList>("Items");
  b.template Property<&TQmRadioGroup::ItemIndex, &TQmRadioGroup::SetItemIndex>("ItemIndex");
})
BOOST_DESCRIBE_STRUCT(TFrm_qmsettings, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrm_qmsettings, "qm_settings")

TQmRadioGroup::TQmRadioGroup(plat::TComponent* AOwner)
    : plat::TGroupBox(AOwner), fItemTexts([this] { ItemsChanged(); }) {}

// Only the texts are assigned here; the callback given to fItemTexts in the constructor brings the
// buttons into line.
void TQmRadioGroup::SetItemsList(plat::TStrings* aList) { fItemTexts.Assign(aList); }

void TQmRadioGroup::ItemsChanged() {
  const int count = fItemTexts.Count();
  // Count() is the number of buttons, count the number of texts. Going from three items to two
  // deletes the last button and keeps the other two with their checked state.
  while (Count() > count) {
    delete fItems.back();
    fItems.pop_back();
  }
  for (int i = 0; i < count; ++i) {
    const std::string text = fItemTexts.Get(i);
    // True only when item i has no button yet. As i rises by one and each new button is appended
    // at once, Item(i) below is always in range.
    if (i == Count()) {
      // The group owns its buttons: they are parts of it, not controls of the form.
      auto* b = new plat::TRadioButton(this);
      b->SetParent(this);
      // Rows are 24 apart: the third button (i = 2) starts at 22 + 48 = 70 and ends at 90, inside
      // a box 100 high.
      b->SetBounds(12, 22 + 24 * i, Width() - 24, 20);
      fItems.push_back(b);
    }
    if (Item(i)->Caption() != text) Item(i)->SetCaption(text);
  }
}

int TQmRadioGroup::ItemIndex() const {
  for (int i = 0; i < Count(); ++i)
    if (Item(i)->Checked()) return i;
  return -1;
}

void TQmRadioGroup::SetItemIndex(int aIndex) {
  // Unchecks the others before checking the chosen one. With -1 no index is spared, so the whole
  // group ends up unchecked.
  for (int i = 0; i < Count(); ++i)
    if (i != aIndex) Item(i)->SetChecked(false);
  if (aIndex >= 0 && aIndex < Count()) Item(aIndex)->SetChecked(true);
}

namespace {
template <class C>
C* SettingsMake(plat::TForm* aForm, const char* aName, int aLeft, int aTop, int aWidth, int aHeight) {
  auto* c = new C(aForm);
  c->SetName(aName);
  c->SetParent(aForm);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}
}  // namespace

TFrm_qmsettings::TFrm_qmsettings(plat::TComponent* AOwner, TQMControl& aControl)
    : plat::TForm(AOwner), fControl(aControl) {
  SetName("Frm_qmsettings");
  SetCaption("Quellmark settings");
  BorderStyle = plat::bsSingle;
  BorderIcons = plat::biSystemMenu | plat::biMinimize;
  FormStyle = plat::fsStayOnTop;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  CheckBox_autostart = SettingsMake<plat::TCheckBox>(this, "CheckBox_autostart", 16, 12, 353, 20);
  CheckBox_autostart->SetCaption("Start scan on application launch");
  RadioGroup_voltage = SettingsMake<TQmRadioGroup>(this, "RadioGroup_voltage", 16, 40, 170, 100);
  RadioGroup_voltage->SetCaption("Voltage scan frequency");
  // The box needs its bounds before items are added, because new buttons take their width from it:
  // 170 - 24 = 146.
  for (const char* item : {"Constant", "Every hour", "Every 6 hours"}) RadioGroup_voltage->Items().Add(item);
  RadioGroup_resistance = SettingsMake<TQmRadioGroup>(this, "RadioGroup_resistance", 199, 40, 170, 100);
  RadioGroup_resistance->SetCaption("Ohmic-value scan frequency");
  for (const char* item : {"Every 12 hrs", "Every 24 hrs"}) RadioGroup_resistance->Items().Add(item);
  BtnOk = SettingsMake<plat::TButton>(this, "BtnOk", 108, 160, 80, 27);
  BtnOk->SetCaption("OK");
  BtnOk->Default = true;
  BtnOk->OnClick = [this](plat::TObject* s) { BtnOkClick(s); };
  BtnCancel = SettingsMake<plat::TButton>(this, "BtnCancel", 200, 160, 80, 27);
  BtnCancel->SetCaption("Cancel");
  BtnCancel->Cancel = true;
  BtnCancel->OnClick = [this](plat::TObject* s) { BtnCancelClick(s); };
  StatusBar1 = SettingsMake<plat::TStatusBar>(this, "StatusBar1", 0, kClientHeight - 22, kClientWidth, 22);
  StatusBar1->AddPanel({});
  StatusBar1->Panel(0).Width = 320;
  StatusBar1->AddPanel({});
  StatusBar1->Panel(1).Width = 50;

  lxLang1 = CreateFormLangLinked(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject*) { ApplyTexts(); };
  ApplyTexts();

  OnShow = [this](plat::TObject* s) { FormShow(s); };
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  DoCreate();
}

TFrm_qmsettings::~TFrm_qmsettings() {
  // Run here, not from the base class's destroy event, while the dialog is whole.
  FormDestroy(this);
}

void TFrm_qmsettings::ApplyTexts() { ApplyFormLangTexts(*lxLang1, *this, "TFrm_qmsettings"); }

void TFrm_qmsettings::FormShow(plat::TObject*) {
  // -1 stays when the controller's interval matches no item. An interval of 6 hours selects index
  // 2; one of 3 hours checks nothing, and OK then leaves that interval as it is.
  int v = -1, z = -1;
  for (int i = 0; i < 3; ++i)
    if (fControl.VScanInterval() == kVoltageHours[i]) v = i;
  for (int i = 0; i < 2; ++i)
    if (fControl.ZScanInterval() == kOhmicHours[i]) z = i;
  RadioGroup_voltage->SetItemIndex(v);
  RadioGroup_resistance->SetItemIndex(z);
  CheckBox_autostart->SetChecked(fControl.auto_start());
  // Set after the selection, so the greyed group still shows the interval in force.
  RadioGroup_voltage->SetEnabled(!fControl.AtexDcmFound());
}

void TFrm_qmsettings::BtnOkClick(plat::TObject*) {
  const int v = RadioGroup_voltage->ItemIndex();
  // The range test keeps -1, no button checked, from indexing the table.
  if (v >= 0 && v < 3) fControl.ApplyVScanInterval(static_cast<uint8_t>(kVoltageHours[v]));
  const int z = RadioGroup_resistance->ItemIndex();
  if (z >= 0 && z < 2) fControl.ApplyZScanInterval(static_cast<uint8_t>(kOhmicHours[z]));
  fControl.Setauto_start(CheckBox_autostart->Checked());
  // Comes after the three settings have been handed over, so that the file is written from the new
  // values.
  fControl.write_ini_file();
  Close();
}

void TFrm_qmsettings::BtnCancelClick(plat::TObject*) { Close(); }

// Asks for the form to be freed on closing, so its creator must not use the pointer afterwards;
// OnFreed is the signal to drop it.
void TFrm_qmsettings::FormClose(plat::TObject*, plat::TCloseAction& Action) { Action = plat::caFree; }

void TFrm_qmsettings::FormDestroy(plat::TObject*) {
  if (OnFreed) OnFreed();
}
