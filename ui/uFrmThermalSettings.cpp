/*
 * Builds the dialog in the constructor, fills it from one string in FormShow and writes the fields
 * back in btnSaveClick. ShowModal(aString) stores the string that the handlers work on, so it has
 * to be the way in. Temperatures are Celsius in the string and in the range constants, and are in
 * the operator's unit only inside the field. A save changes the string first, then its file, and
 * puts the old settings back when the file cannot be written. The disconnect test is a separate
 * path that uses none of the fields.
 */
#include "ui/uFrmThermalSettings.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "control/QMControl_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/LimitGate.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Dialogs.h"
#include "platform/FieldName.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/typeinfo/Describe.h"
#include "ui/passwordcheck.h"

BOOST_DESCRIBE_STRUCT(TFrmThermalSettings, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmThermalSettings, "uFrmThermalSettings")

namespace {

constexpr const char* kNoString = "Error - Pass a TBattery_String object reference to ShowModal";
// The fields take the ranges of the limits they edit, the ones the per-string settings file passes.
constexpr double kLowestTemperatureC = limitrange::kThermalTemperature.Min;
// Both bounds are in Celsius; FormShow converts them before they stand beside a value the operator
// sees.
constexpr double kHighestTemperatureC = limitrange::kThermalTemperature.Max;

// The form owns the new control whatever its parent is; the parent only decides where it is shown.
// Left and top count from the parent, so a field in grpConfigure moves with the group.
template <class C>
C* Make(plat::TForm* aForm, plat::TControlBase* aParent, const char* aName, int aLeft, int aTop, int aWidth,
        int aHeight) {
  auto* c = new C(aForm);
  c->SetName(aName);
  c->SetParent(aParent);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

}  // namespace

TFrmThermalSettings::TFrmThermalSettings(plat::TComponent* aOwner, TQMControl& aControl, TQMConfig& aConfig,
                                         TQMSystem& aSystem)
    : plat::TForm(aOwner), fSystem(aSystem), fControl(aControl), fConfig(aConfig) {
  SetName("FrmThermalSettings");
  SetCaption("Thermal Settings");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poOwnerFormCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  cbEnabled = Make<plat::TCheckBox>(this, this, "cbEnabled", 16, 12, 200, 20);
  cbEnabled->SetCaption("Enabled");
  cbEnabled->OnClick = [this](plat::TObject* s) { cbEnabledClick(s); };
  grpConfigure = Make<plat::TGroupBox>(this, this, "grpConfigure", 16, 38, 289, 90);
  grpConfigure->SetCaption("Configure");
  grpConfigure->SetEnabled(false);
  lblCellVoltage = Make<plat::TLabel>(this, grpConfigure, "", 12, 26, 130, 17);
  lblCellVoltage->SetName("lblCellVoltage");
  lblCellVoltage->SetCaption("Cell voltage:");
  spinVoltage = Make<TQMSpinEdit>(this, grpConfigure, "spinVoltage", 150, 22, 90, 23);
  spinVoltage->SetClearOnZero(true);
  spinVoltage->SetMinValue(limitrange::kThermalVoltage.Min);
  spinVoltage->SetMaxValue(limitrange::kThermalVoltage.Max);
  spinVoltage->SetPrecision(3);
  lblVoltUnits = Make<plat::TLabel>(this, grpConfigure, "", 248, 26, 30, 17);
  lblVoltUnits->SetName("lblVoltUnits");
  lblVoltUnits->SetCaption("V");
  lblStringTemp = Make<plat::TLabel>(this, grpConfigure, "", 12, 58, 130, 17);
  lblStringTemp->SetName("lblStringTemp");
  lblStringTemp->SetCaption("String temperature:");
  spinTemperature = Make<TQMSpinEdit>(this, grpConfigure, "spinTemperature", 150, 54, 90, 23);
  spinTemperature->SetClearOnZero(true);
  spinTemperature->SetMinValue(kLowestTemperatureC);
  spinTemperature->SetMaxValue(kHighestTemperatureC);
  spinTemperature->SetPrecision(1);
  lblTempUnits = Make<plat::TLabel>(this, grpConfigure, "", 248, 58, 30, 17);
  lblTempUnits->SetName("lblTempUnits");
  // The literal is split because a hex escape takes in every hex digit that follows it: written as
  // one piece, the C would become part of the escape.
  lblTempUnits->SetCaption("\xC2\xBA" "C");
  EnableChildren(*grpConfigure, false);
  btnSave = Make<plat::TButton>(this, this, "btnSave", 136, 140, 80, 27);
  btnSave->SetCaption("Save");
  btnSave->Default = true;
  btnSave->OnClick = [this](plat::TObject* s) { btnSaveClick(s); };
  btnCancel = Make<plat::TButton>(this, this, "btnCancel", 225, 140, 80, 27);
  btnCancel->SetCaption("Cancel");
  btnCancel->Cancel = true;
  // The button's own result ends the modal run, so Cancel needs no click handler and nothing is
  // written.
  btnCancel->ModalResult = plat::mrCancel;
  lblTestStringDisconnect = Make<plat::TLabel>(this, this, "", 16, 176, 200, 17);
  lblTestStringDisconnect->SetName("lblTestStringDisconnect");
  lblTestStringDisconnect->SetCaption("Test string disconnect");
  lblTestStringDisconnect->SetCursor(plat::crHandPoint);
  plat::TFont link = lblTestStringDisconnect->Font();
  link.Underline = true;
  link.Color = plat::clHotLight;
  lblTestStringDisconnect->SetFont(link);
  lblTestStringDisconnect->OnClick = [this](plat::TObject* s) { onClickTestDisconnect(s); };

  // The texts are applied once for the language in use and again by the handler after each change
  // of language. Both need the controls above to exist already.
  lxLang1 = CreateFormLangLinked(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject*) { ApplyFormLangTexts(*lxLang1, *this, "TFrmThermalSettings"); };
  ApplyFormLangTexts(*lxLang1, *this, "TFrmThermalSettings");

  OnShow = [this](plat::TObject* s) { FormShow(s); };
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  DoCreate();
}

// A call queued by CloseLater may still be waiting when the form goes; the cleared flag keeps it
// from using the form.
TFrmThermalSettings::~TFrmThermalSettings() { *fAlive = false; }

std::string TFrmThermalSettings::Text(const char* aKey) const { return lxLang1->GetTextOrDefault(aKey); }

// Each control gets its own flag before the walk goes down into it. aParent itself is not touched,
// which is why the callers also set the group's state.
void TFrmThermalSettings::EnableChildren(plat::TControlBase& aParent, bool aEnabled) {
  for (int i = 0; i < aParent.ControlCount(); ++i) {
    plat::TControlBase* c = aParent.Controls(i);
    c->SetEnabled(aEnabled);
    EnableChildren(*c, aEnabled);
  }
}

// The pointer is kept but not owned: the string must live until the modal run ends. It is stored
// before the base call because FormShow reads it while the form is being shown.
int TFrmThermalSettings::ShowModal(TBattery_string* aString) {
  if (!aString) throw std::logic_error(kNoString);
  fString = aString;
  return plat::TForm::ShowModal();
}

int TFrmThermalSettings::ShowModal() { throw std::logic_error(kNoString); }

void TFrmThermalSettings::Show() { throw std::logic_error(kNoString); }

void TFrmThermalSettings::CloseLater() {
  // The modal run has not started while the form shows; a queued call ends it once it runs. Without
  // a main loop to queue on, the result stands before the run and ends it at once.
  std::weak_ptr<bool> alive = fAlive;
  // The checks run in this order because Modal() already reads the form: first that the flag still
  // exists, then that the destructor has not cleared it, then that a modal run is on. If one
  // fails, the call does nothing.
  const bool queued = plat::QueueToMainThread([this, alive] {
    if (const auto a = alive.lock(); a && *a && Modal()) SetModalResult(plat::mrCancel);
  });
  if (!queued) SetModalResult(plat::mrCancel);
}

void TFrmThermalSettings::FormShow(plat::TObject*) {
  TTemperatureConfig& units = fConfig.Temperature();
  // The range goes into the field before the value and in the same unit: in Fahrenheit the lower
  // bound of 2 °C becomes 35.6.
  spinTemperature->SetMinValue(units.Localize(kLowestTemperatureC));
  spinTemperature->SetMaxValue(units.Localize(kHighestTemperatureC));
  lblTempUnits->SetCaption(std::string("\xC2\xBA") + units.Units());
  if (!fString) return;
  bool trc = false, hasCT = false, hasTP = false;
  {
    // The guard covers the reading alone. The three findings are copied out so that it is released
    // before a message box waits for the operator.
    TModelReadGuard g;
    cbEnabled->SetState(fString->ThermalEnabledSetting() ? plat::cbChecked : plat::cbUnchecked);
    spinVoltage->SetValue(fString->ThermalVLimit());
    spinTemperature->SetValue(units.Localize(fString->ThermalTLimit()));
    const TControlUnit* unit = fString->ControlUnit();
    // A string with no control unit counts as one without a thermal controller and gets the same
    // message.
    trc = unit && unit->UnitType == htThermalController;
    hasCT = fString->HasCT();
    hasTP = fString->HasTP();
  }
  grpConfigure->SetEnabled(cbEnabled->Checked());
  EnableChildren(*grpConfigure, cbEnabled->Checked());
  // Without the controller the probes are not looked at, so the operator gets one box, not two.
  if (!trc) {
    plat::Dialogs().MessageDlg(Text("dlgWarnTRCNotFound"), plat::TMsgDlgType::mtError, plat::mbOK,
                               Text("dlgWarnTRCNotFound_Title"));
    CloseLater();
    return;
  }
  // One box names all that is missing. With hasCT false and hasTP true it holds the CT text and
  // then the two closing texts, with a blank line between them.
  if (!hasCT || !hasTP) {
    std::string text;
    if (!hasCT) text += Text("dlgWarnCTNotFound") + "\r\n\r\n";
    if (!hasTP) text += Text("dlgWarnTPNotFound") + "\r\n\r\n";
    text += Text("dlgConfigBuilderAssignProbes") + "\r\n\r\n" + Text("dlgContactTechnicalSupport");
    plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtError, plat::mbOK, Text("dlgWarnProbesNotFound_Title"));
    CloseLater();
  }
}

// Closing frees the form, so a call queued earlier has to look at fAlive before it uses it.
void TFrmThermalSettings::FormClose(plat::TObject*, plat::TCloseAction& Action) { Action = plat::caFree; }

// Only the enabled state changes. The limits stay in the fields, and a save stores them even with
// the box cleared.
void TFrmThermalSettings::cbEnabledClick(plat::TObject*) {
  grpConfigure->SetEnabled(cbEnabled->Checked());
  EnableChildren(*grpConfigure, cbEnabled->Checked());
}

// CheckEntry sorts the entry into three cases and fills value and limit for the out-of-range
// message. Both refusals end in the one RefuseEntry call. The caller stops at the first field that
// fails, so two bad fields still give one box at a time.
bool TFrmThermalSettings::CheckField(TQMSpinEdit& aEdit, const plat::TLabel& aLabel) {
  double value = 0, limit = 0;
  std::string text;
  switch (aEdit.CheckEntry(value, limit)) {
    case TQMSpinEdit::TEntry::enValid: return true;
    case TQMSpinEdit::TEntry::enNotANumber:
      text = plat::Format(Text("dlgWarnNotANumber"), plat::Typed(aEdit.Text()));
      break;
    case TQMSpinEdit::TEntry::enOutOfRange:
      text = OutOfRangeText(value, limit, [this](const char* aKey) { return Text(aKey); });
      break;
  }
  plat::RefuseEntry(aEdit, plat::FieldName({aLabel.Caption()}), text);
  return false;
}

void TFrmThermalSettings::btnSaveClick(plat::TObject*) {
  if (!fString) return;
  // Both limits are stored, protection on or off: each field is checked first, whether it was left
  // or not (Enter presses Save from inside a field, where the range was never brought to bear).
  if (!CheckField(*spinVoltage, *lblCellVoltage) || !CheckField(*spinTemperature, *lblStringTemp)) return;
  const bool enable = cbEnabled->Checked();
  std::string battery, name;
  bool wasOn = false;
  {
    // The names and the stored state are copied out here, so no box below opens with the guard
    // held. wasOn decides whether to ask, and is also what a failed save restores.
    TModelReadGuard g;
    wasOn = fString->ThermalEnabledSetting();
    name = fString->GetStringName(true);
    if (const TBattery* b = fString->ParentBattery()) battery = b->GetBatteryName(true);
  }
  // The question comes only when protection goes from on to off. Any answer but Yes leaves the
  // dialog open and the string unchanged.
  if (!enable && wasOn &&
      plat::Dialogs().MessageDlg(Text("dlgWarnDisable"), plat::TMsgDlgType::mtWarning, plat::mbYesNo,
                                 Text("dlgWarnDisableTitle")) != plat::mrYes)
    return;
  // A blank field passes CheckField, but protection cannot be switched on without both limits.
  // Testing for zero works in either unit, as the lowest temperature is 2 °C or 35.6 °F.
  if (enable && (spinVoltage->Value() <= 0 || spinTemperature->Value() <= 0)) {
    plat::Dialogs().MessageDlg(Text("dlgWarnMissingEntries"), plat::TMsgDlgType::mtWarning, plat::mbOK,
                               Text("dlgWarnMissingEntriesTitle"));
    return;
  }
  // If 35.6 °F came back as 1.9999999996, times 1e6 it would round to 2000000, and divided again
  // give exactly 2, which the gate accepts.
  TTemperatureConfig& units = fConfig.Temperature();
  const double volts = spinVoltage->Value();
  // Fahrenheit back to Celsius to a millionth of a degree: the lowest field value (35.6 °F) is the
  // lowest limit (2 °C), not a hair below it.
  const double celsius = std::round(units.UnLocalize(spinTemperature->Value()) * 1e6) / 1e6;
  // The limits pass the gate as every road's do; the fields' ranges are the gate's, so it refuses
  // only what the fields let through by mistake, and then nothing changes.
  std::string refusal;
  // The temperature is tried only after the voltage has passed, so refusal speaks of the first
  // limit that failed. Nothing has been set on the string yet.
  const std::optional<TLimit<limitkind::ThermalVoltage>> voltLimit =
      TLimitGate::Take(limitrange::kThermalVoltage, volts, lblCellVoltage->Caption(), refusal);
  const std::optional<TLimit<limitkind::ThermalTemperature>> celsiusLimit =
      voltLimit ? TLimitGate::Take(limitrange::kThermalTemperature, celsius, lblStringTemp->Caption(), refusal)
                : std::nullopt;
  if (!voltLimit || !celsiusLimit) {
    plat::Dialogs().MessageDlg(refusal, plat::TMsgDlgType::mtError, plat::mbOK, Caption());
    return;
  }
  // The string takes the settings that its file holds: a save that fails (a disk that refuses, the
  // files of a change that could not be put back) leaves the string as it was, and says why.
  const double oldVolts = fString->ThermalVLimit(), oldCelsius = fString->ThermalTLimit();
  // The string is changed before the save because the save is handed the string itself, not the
  // new values.
  fString->SetThermalEnabled(enable);
  fString->SetThermalVLimit(*voltLimit);
  fString->SetThermalTLimit(*celsiusLimit);
  try {
    fSystem.SaveStringThermalSetting(*fString);
  } catch (const std::exception& e) {
    // The flag goes back to wasOn, not to the opposite of enable: a save may change only the
    // limits while protection stays on.
    fString->SetThermalEnabled(wasOn);
    fString->SetThermalVLimit(TLimitGate::Require(limitrange::kThermalVoltage, oldVolts, "thermal voltage"));
    fString->SetThermalTLimit(TLimitGate::Require(limitrange::kThermalTemperature, oldCelsius, "thermal temperature"));
    // No modal result is set on this path, so the dialog stays open with its entries and Save can
    // be pressed again.
    LogErrorFmt("The thermal settings of %s, %s were not saved: %s", battery, name, std::string(e.what()));
    plat::Dialogs().MessageDlg(e.what(), plat::TMsgDlgType::mtError, plat::mbOK, Caption());
    return;
  }
  // The log is written only after the save succeeded. The first line appears at each such save,
  // even when protection was already in that state.
  LogFmt(enable ? "User enabled thermal protection on: %s, %s" : "User disabled thermal protection on: %s, %s",
         battery, name);
  LogFmt("User set thermal limits on: %s, %s (HV=%s HT=%s)", battery, name, TDCM::FormatVoltage(volts),
         Ttemp_probe::FormatLocalizedWithUnits(celsius));
  SetModalResult(plat::mrOk);
}

void TFrmThermalSettings::onClickTestDisconnect(plat::TObject*) {
  if (!fString) return;
  int port = 0, unitNumber = 0;
  std::string battery, name;
  {
    TModelReadGuard g;
    // The first clamp gives the port for the question below; with no clamp the click does nothing.
    const TCurrent_clamp* clamp = fString->GetCurrentClamps(0);
    if (!clamp) return;
    port = clamp->MeasurementPort();
    if (const TControlUnit* unit = fString->ControlUnit()) unitNumber = unit->Number;
    name = fString->GetStringName(true);
    if (const TBattery* b = fString->ParentBattery()) battery = b->GetBatteryName(true);
  }
  // A dialog of its own starts with no validity window: the test always asks.
  bool valid = false;
  {
    // The password form is gone before the confirmation opens, as its block ends here.
    TFrm_pw_edit password(this);
    password.SetParentForm(this);
    valid = password.ValidatePassword();
  }
  if (!valid) return;
  // The sum is only for the text: port 1 is shown as 6. DisconnectString gets the string alone. A
  // string without a control unit shows unit 0.
  const std::string text = plat::Format(Text("dlgTestThermalDisconnect"), battery, name, unitNumber, port + kRelayOffset);
  if (plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbYesNo,
                                 Text("dlgTestThermalDisconnect_Title")) != plat::mrYes)
    return;
  // Logged before the command goes out, so the request is on record even if the command throws.
  LogFmt("User initiated string disconnect of: %s, %s", battery, name);
  fControl.DisconnectString(fString);
}
