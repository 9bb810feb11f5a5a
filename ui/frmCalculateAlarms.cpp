/*
 * Runs the calculation of ohmic alarm limits from a dialog, for one string or the whole system.
 * ShowSystemModal and ShowStringModal set the target, make their checks and open the dialog;
 * Continue reads the percentage and calls RunAutoset, which gathers averages, has anomalies
 * reviewed and writes the limits through fAutoset. After a success the configuration records the
 * time, percentage and target for the later timer run. The grids and the notify handle are held by
 * the form and reach fAutoset through PrepareAutoset, which must come before fAutoset is used.
 */
#include "ui/frmCalculateAlarms.h"

#include <stdexcept>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/UiServices.h"
#include "core/files/uDateRange.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Dialogs.h"
#include "platform/FieldName.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"
#include "ui/frmAnomalies.h"

// The member list is empty, so the description covers the base class and none of the form's own
// fields.
BOOST_DESCRIBE_STRUCT(TCalculateAlarmsForm, (plat::TForm), ())
QM_TYPEINFO_CLASS(TCalculateAlarmsForm, "frmCalculateAlarms")

namespace {

// Declared to return a reference so that it can stand as a constructor argument, but it throws
// before there is anything to return.
TAutosetConfig& RefuseDirectConstruction() { throw std::logic_error("Cannot call this constructor directly."); }

// Language texts keep their line breaks as '#13'.
std::string Lines(std::string text) {
  // Each mark is five characters long and becomes one line break. Searching again from the start
  // ends, because a line break put in cannot form a new mark.
  for (size_t p; (p = text.find("'#13'")) != std::string::npos;) text.replace(p, 5, "\n");
  return text;
}

// Owner and parent are separate here because the percentage controls are owned by the form but sit
// inside the group box.
template <class T>
T* Make(plat::TComponent* aOwner, plat::TControlBase* aParent, int aLeft, int aTop, int aWidth, int aHeight) {
  auto* c = new T(aOwner);
  c->SetParent(aParent);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

}  // namespace

// This constructor cannot complete: the argument for fAutoset throws std::logic_error while the
// members are being set up.
TCalculateAlarmsForm::TCalculateAlarmsForm(plat::TComponent* aOwner)
    : plat::TForm(aOwner), fAutoset(nullptr, RefuseDirectConstruction()) {}

// The owner passed in is ignored and the base gets null, so the creator has to manage the form's
// lifetime. The configuration is kept by address and must outlive the form.
TCalculateAlarmsForm::TCalculateAlarmsForm(plat::TComponent*, TAutosetConfig& aAutosetConfig, TQMSystem* aQMSystem)
    : plat::TForm(nullptr), fQMSystem(aQMSystem), fAutosetConfig(&aAutosetConfig), fAutoset(aQMSystem, aAutosetConfig) {
  SetName("CalculateAlarmsForm");
  SetCaption("Calculate alarm levels");
  BorderStyle = plat::bsDialog;
  Position = plat::poMainFormCenter;
  BorderIcons = plat::biSystemMenu;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  Image1 = Make<plat::TImage>(this, this, 16, 16, 32, 32);

  Image1->SetName("Image1");
  lblInfo = Make<plat::TLabel>(this, this, 64, 16, 450, 13);
  lblInfo->SetName("lblInfo");
  lblInfo->SetCaption("This form will automatically set the ohmic value alarms for each cell on:");
  lblTargetHardware = Make<plat::TLabel>(this, this, 64, 40, 450, 13);
  lblTargetHardware->SetName("lblTargetHardware");
  // This is a copy of the label's font; the label turns bold when the copy is set back.
  plat::TFont bold = lblTargetHardware->Font();
  bold.Bold = true;
  lblTargetHardware->SetFont(bold);
  lblHighDesc = Make<plat::TLabel>(this, this, 64, 64, 450, 30);
  lblHighDesc->SetName("lblHighDesc");
  lblHighDesc->SetCaption(
      "The high alarm for each jar will be set individually and the low alarms \nwill be set to a common value.");
  grpOhmicSettings = Make<plat::TGroupBox>(this, this, 64, 104, 450, 81);
  grpOhmicSettings->SetName("grpOhmicSettings");
  grpOhmicSettings->SetCaption("Ohmic alarms");
  lblPercent = Make<plat::TLabel>(this, grpOhmicSettings, 16, 32, 60, 13);
  lblPercent->SetName("lblPercent");
  lblPercent->SetCaption("Percentage");
  spnPercent = Make<plat::TSpinEdit>(this, grpOhmicSettings, 88, 28, 57, 22);
  spnPercent->SetName("spnPercent");
  // The range the settings read the percentage with, so that what is chosen here is read back.
  const TSettingRange& percent = AlarmSettingRange("Autoset", "TimerPercent");
  spnPercent->MinValue = static_cast<int>(percent.Low);
  spnPercent->MaxValue = static_cast<int>(percent.High);
  // Disabled to match the checkbox, which starts ticked; cbDefaultPercentClick keeps the two
  // opposite from then on.
  spnPercent->SetEnabled(false);
  lblPercentUnit = Make<plat::TLabel>(this, grpOhmicSettings, 152, 32, 11, 13);
  lblPercentUnit->SetName("lblPercentUnit");
  lblPercentUnit->SetCaption("%");
  cbDefaultPercent = Make<plat::TCheckBox>(this, grpOhmicSettings, 200, 24, 153, 33);
  cbDefaultPercent->SetName("cbDefaultPercent");
  cbDefaultPercent->SetCaption("Use default \nvalues");
  cbDefaultPercent->SetChecked(true);
  btnContinue = Make<plat::TButton>(this, this, 344, 200, 81, 25);
  btnContinue->SetName("btnContinue");
  btnContinue->SetCaption("Continue");
  btnAbort = Make<plat::TButton>(this, this, 433, 200, 81, 25);
  btnAbort->SetName("btnAbort");
  btnAbort->SetCaption("Abort");
  btnAbort->Default = true;

  lxLang1 = CreateFormLanguage(*this);

  fWarnAnomalies = true;
  fDefaultPercent = aAutosetConfig.AlarmPercent();
  // Must come before the two copies below, so that the form starts with the grids fAutoset has
  // after this call. PrepareAutoset later hands the form's pointers back.
  fAutoset.UseController();
  ConfigGrid = fAutoset.ConfigGrid;
  DataGrid = fAutoset.DataGrid;

  btnContinue->OnClick = [this](plat::TObject* s) { btnContinueClick(s); };
  btnAbort->OnClick = [this](plat::TObject* s) { btnAbortClick(s); };
  cbDefaultPercent->OnClick = [this](plat::TObject* s) { cbDefaultPercentClick(s); };
  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  DoCreate();
}

TCalculateAlarmsForm::~TCalculateAlarmsForm() = default;

std::string TCalculateAlarmsForm::Text(const char* aKey) const { return Lines(lxLang1->GetTextOrDefault(aKey)); }

// Words a refused limit in the operator's language. The arguments follow the order of the
// placeholders in the language texts, so the two must be changed together. The kind lkZero passes
// no value, just the bound, and lkOther leaves the switch and keeps the exception's own message.
std::string TCalculateAlarmsForm::RefusalText(const EAutosetLimit& aRefusal) const {
  switch (aRefusal.Kind) {
    case EAutosetLimit::lkZero:
      return plat::Format(Text("dlgAutosetLimitZero"), aRefusal.Column, aRefusal.Row, aRefusal.Cell, aRefusal.Bound);
    case EAutosetLimit::lkTooLow:
      return plat::Format(Text("dlgAutosetLimitTooLow"), aRefusal.Column, aRefusal.Row, aRefusal.Cell, aRefusal.Value,
                          aRefusal.Bound);
    case EAutosetLimit::lkTooHigh:
      return plat::Format(Text("dlgAutosetLimitTooHigh"), aRefusal.Column, aRefusal.Row, aRefusal.Cell, aRefusal.Value,
                          aRefusal.Bound);
    case EAutosetLimit::lkOther: break;
  }
  return aRefusal.what();
}

// Copies the form's current pointers into fAutoset. A grid or handle changed on the form has no
// effect on the calculation until this runs again.
void TCalculateAlarmsForm::PrepareAutoset() {
  fAutoset.ConfigGrid = ConfigGrid;
  fAutoset.DataGrid = DataGrid;
  fAutoset.NotifyHandle = NotifyHandle;
}

void TCalculateAlarmsForm::FormCreate(plat::TObject*) { Image1->SetPicture({plat::kSystemInformationIcon}); }

void TCalculateAlarmsForm::FormShow(plat::TObject*) {
  // A fixed size: the layout does not stretch (the view fixes its window at this size).
  FixedWidth = Width();
  FixedHeight = Height();
  // Filled in when the dialog is shown and not in the constructor, because ShowStringModal may
  // replace fDefaultPercent just before opening it.
  ShowDefaultPercent();
}

void TCalculateAlarmsForm::ShowDefaultPercent() {
  // As the settings hold it: one out of range is refused by Continue, not quietly brought to 0 or 100.
  spnPercent->SetText(std::to_string(fDefaultPercent));
}

void TCalculateAlarmsForm::cbDefaultPercentClick(plat::TObject*) {
  // Unticking leaves the default in the field as a starting point; ticking again discards what was
  // typed.
  spnPercent->SetEnabled(!cbDefaultPercent->Checked());
  if (cbDefaultPercent->Checked()) ShowDefaultPercent();
}

// On refusal the operator is told and aPercent stays as it was, so the caller must test the result
// before using it.
bool TCalculateAlarmsForm::ReadPercent(int& aPercent) {
  // The length is tested before the value: "0100" is refused for its four characters although it
  // would amount to 100.
  const std::string typed = plat::Typed(spnPercent->Text());
  // Whole decimal numbers only, of at most three digits: no sign, no hexadecimal, no fraction.
  const auto percent =
      typed.size() <= 3 ? plat::DigitsNumberIn(typed, spnPercent->MinValue, spnPercent->MaxValue) : std::nullopt;
  if (percent) {
    aPercent = *percent;
    return true;
  }
  const std::string text = plat::Format(Text("dlgWarnPercentage"), typed);
  plat::RefuseEntry(*spnPercent, plat::FieldName({lblPercent->Caption()}), text);
  return false;
}

// Gives mrCancel, which callers can tell from the mrAbort of a failed check or a run that stopped.
void TCalculateAlarmsForm::btnAbortClick(plat::TObject*) { SetModalResult(plat::mrCancel); }

void TCalculateAlarmsForm::btnContinueClick(plat::TObject*) {
  // A percentage that is no whole number from 0 to 100 is refused before anything is calculated,
  // and the dialog stays for the operator to correct it ("x9" read as 0 % set every high limit to
  // the cell's own reading; 5000 was quietly taken as 100).
  int percent = 0;
  if (!ReadPercent(percent)) {
    SetModalResult(plat::mrNone);
    return;
  }
  // The previous cursor is remembered because both ways out, the normal end and the catch block,
  // have to put it back.
  const plat::TCursor cursor = plat::ScreenCursor();
  plat::SetScreenCursor(plat::crHourGlass);
  try {
    // Battery number 0 stands for the whole system, as ShowSystemModal sets it.
    const bool single = fBattNo != 0;
    Log(single ? "Autoset: User requested autoset on individual string" : "Autoset: User requested system wide autoset");
    if (RunAutoset(percent)) {
      SetModalResult(plat::mrOk);
      // A set time later than the last run marks a timer run as pending, and clearing the last run
      // to 0 makes that hold. ShowStringModal tests this pair, and CheckNotAlreadyRun refuses
      // another system-wide run while the set time is not 0.
      fAutosetConfig->SetTimerSet(fAutoset.Now());
      fAutosetConfig->SetTimerLastRun(TDateTime(0));
      fAutosetConfig->SetTimerPercent(percent);
      if (single) {
        Log("Autoset: String level autoset successful");
        fAutosetConfig->TimerTarget().AddString(fBattNo, fStrNo);
      } else {
        Log("Autoset: System wide autoset successful");
        fAutosetConfig->TimerTarget().AddSystem();
      }
      plat::Dialogs().MessageDlg(plat::Format(Text("dlgAutosetSuccess"), fAutosetConfig->TimerInterval()),
                                 plat::TMsgDlgType::mtInformation, plat::mbOK);
    } else {
      // Reached when averages are missing or the review was not accepted. The dialog closes with
      // the timer settings unchanged.
      SetModalResult(plat::mrAbort);
    }
  } catch (const std::exception& e) {
    // The box in the operator's language, and the log keeps what the box said.
    const auto* refusal = dynamic_cast<const EAutosetLimit*>(&e);
    const std::string text = refusal ? RefusalText(*refusal) : std::string(e.what());
    Log(refusal ? text : "Autoset: " + text);
    plat::SetScreenCursor(cursor);
    plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtError, plat::mbOK);
    // Keeps the dialog open for another try. It also takes back the mrOk from above if storing the
    // timer settings was what threw.
    SetModalResult(plat::mrNone);
    return;
  }
  plat::SetScreenCursor(cursor);
}

// Returns false when the run stops before anything is written, and lets exceptions such as a
// refused limit pass to btnContinueClick. The order matters: missing data ends the run before the
// review, and the review comes before the limits are checked and written.
bool TCalculateAlarmsForm::RunAutoset(int aPercent) {
  PrepareAutoset();
  std::vector<TDataValueList> lists;
  // A set fString limits the run to that string. Otherwise each battery of the system is walked,
  // passing over null batteries and strings.
  if (fString) {
    lists.push_back(fAutoset.GetStringOhmicAverages(*fString, aPercent));
  } else if (fQMSystem) {
    const TBatteryList& batteries = fQMSystem->Batteries();
    for (int b = 0; b < batteries.Count(); ++b) {
      TBattery* battery = batteries.Items(b);
      for (int s = 0; battery && s < battery->StringCount(); ++s)
        if (TBattery_string* string = battery->Strings(s)) lists.push_back(fAutoset.GetStringOhmicAverages(*string, aPercent));
    }
  }
  if (TOhmicAutoset::HasMissingAverages(lists, 1)) {
    Log("Autoset: Could not run due one or more jars with invalid data.");
    plat::Dialogs().MessageDlg(Text("dlgOhmicMissingData"), plat::TMsgDlgType::mtError, plat::mbAbort);
    return false;
  }
  // The review looks up names by row index in DataGrid, the grid PrepareAutoset gave to fAutoset
  // for these lists. A result other than mrOk ends the run with no limit changed.
  if (fWarnAnomalies && TOhmicAutoset::HasAnomalies(lists)) {
    TFrmAnomalies review(nullptr);
    if (review.ShowModal(lists, *DataGrid) != plat::mrOk) return false;
  }
  // Every string's limits are checked before the first is written: a refusal changes nothing.
  for (const TDataValueList& list : lists) fAutoset.LimitTexts(list);
  for (const TDataValueList& list : lists) {
    // An empty list has no limits to write and no string to report as done.
    if (list.empty()) continue;
    fAutoset.WriteLimitsToConfig(list);
    fAutoset.LogStringDone("Autoset: Run successfully on battery: %s (%d), string: %s (%d)", list);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Checks

bool TCalculateAlarmsForm::CheckHistorySpan() {
  TDateRangeList ranges(UTF8.load());
  ranges.ReadFolder(fAutoset.WorkingDirectory, "*.his", true, nullptr);
  const int interval = fAutosetConfig->TimerInterval();
  // The span may equal the interval: with an interval of 7, history over 7 days passes and 8 is
  // refused.
  if (ranges.DaySpan() <= interval) return true;
  plat::Dialogs().MessageDlg(plat::Format(Text("dlgWarnTooMuchHis"), interval), plat::TMsgDlgType::mtError,
                             plat::mbAbort);
  return false;
}

bool TCalculateAlarmsForm::CheckNotAlreadyRun() {
  // A set time of 0 means that no autoset is on record. Otherwise the operator is told when it was
  // set and the run is refused, where ConfirmRerun merely asks.
  const TDateTime set = fAutosetConfig->TimerSet();
  if (set.value == 0) return true;
  plat::Dialogs().MessageDlg(plat::Format(Text("dlgAlreadyRun"), plat::FormatDateTime("yyyy-mm-dd h:nn:ss am/pm", set)),
                             plat::TMsgDlgType::mtError, plat::mbOK);
  return false;
}

bool TCalculateAlarmsForm::CheckUniformOhmicLimits(int aBattNo, int aStrNo) {
  bool same = true;
  // Battery 0 asks for all strings. The numbers count from 1 here, and both loops stop at the
  // first string whose alarms differ, so a single warning is shown.
  if (aBattNo) {
    same = ConfigGrid->OhmicAlarmsTheSame(aBattNo, aStrNo);
  } else {
    const int batteries = ConfigGrid->GetBatteryCount();
    for (int b = 1; b <= batteries && same; ++b)
      for (int s = 1, n = ConfigGrid->GetStringCount(b); s <= n && same; ++s) same = ConfigGrid->OhmicAlarmsTheSame(b, s);
  }
  if (same) return true;
  plat::Dialogs().MessageDlg(Text("dlgWarnUniqueAlarms"), plat::TMsgDlgType::mtWarning, plat::mbOK);
  return false;
}

bool TCalculateAlarmsForm::CheckOhmicDataPresent() {
  // A missing system is treated like one without ohmic data.
  if (fQMSystem && fQMSystem->HasOhmicData()) return true;
  plat::Dialogs().MessageDlg(Text("dlgWarnRunZScan"), plat::TMsgDlgType::mtInformation, plat::mbOK);
  return false;
}

bool TCalculateAlarmsForm::CheckNoOhmicAlarms(const TBattery_string& aString) {
  // Called for a single-string run: a string already in ohmic alarm is refused before the dialog
  // opens.
  if (!aString.ZAlarmed()) return true;
  plat::Dialogs().MessageDlg(Text("dlgWarnZAlarms"), plat::TMsgDlgType::mtWarning, plat::mbAbort);
  return false;
}

bool TCalculateAlarmsForm::ConfirmRerun() {
  // With no earlier autoset on record there is nothing to ask. Otherwise just OK lets the run go
  // on.
  if (fAutosetConfig->TimerSet().value == 0) return true;
  return plat::Dialogs().MessageDlg(Text("dlgWarnOldCells"), plat::TMsgDlgType::mtWarning,
                                    plat::mbOK | plat::mbAbort) == plat::mrOk;
}

// ---------------------------------------------------------------------------------------------
// Runs

int TCalculateAlarmsForm::ShowSystemModal() {
  PrepareAutoset();
  // Clears what an earlier ShowStringModal may have left; otherwise RunAutoset would work on that
  // one string.
  fString = nullptr;
  fBattNo = fStrNo = 0;
  lblTargetHardware->SetCaption(Text("lblAllStringsInSystem"));
  // The checks run from left to right and stop at the first failure, so the operator gets one
  // message and the dialog is not shown.
  if (!CheckHistorySpan() || !CheckNotAlreadyRun() || !CheckUniformOhmicLimits() || !CheckOhmicDataPresent())
    return plat::mrAbort;
  return plat::TForm::ShowModal();
}

int TCalculateAlarmsForm::ShowStringModal(TBattery_string& aString) {
  PrepareAutoset();
  // Kept by address until the dialog is done, so the string must stay alive throughout.
  fString = &aString;
  fBattNo = aString.BatteryNo();
  fStrNo = aString.string_id();
  const TBattery* battery = aString.ParentBattery();
  // Battery "Room A" with number 2 and string "S1" with number 3 give "Room A(#2), S1(#3)".
  // Without a parent battery the name is empty and the number remains.
  lblTargetHardware->SetCaption(plat::Format("%s(#%d), %s(#%d)", battery ? battery->battery_name() : std::string(),
                                             fBattNo, aString.string_user_name(), fStrNo));
  // The question comes last, so it is asked after the other checks have passed. Unlike the
  // system-wide run, this one does not check the history span.
  if (!CheckOhmicDataPresent() || !CheckUniformOhmicLimits(fBattNo, fStrNo) || !CheckNoOhmicAlarms(aString) ||
      !ConfirmRerun())
    return plat::mrAbort;
  if (fAutosetConfig->TimerSet() > fAutosetConfig->TimerLastRun()) {
    // A timer run is pending: the run keeps the timer's percentage.
    fDefaultPercent = fAutosetConfig->TimerPercent();
    cbDefaultPercent->SetCaption(Text("lblUseLastSettings"));
    // With both controls disabled the operator cannot choose another percentage; FormShow then
    // puts the timer's value in the field.
    cbDefaultPercent->SetEnabled(false);
    spnPercent->SetEnabled(false);
  }
  return plat::TForm::ShowModal();
}

// Blocks opening the dialog without a target and its checks. The two entry points name
// plat::TForm::ShowModal in full because an unqualified call would end up here and throw.
int TCalculateAlarmsForm::ShowModal() { throw std::logic_error("Use either ShowSystemModal or ShowStringModal"); }

// ---------------------------------------------------------------------------------------------
// Timer

void TCalculateAlarmsForm::TriggerAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                                               TAutosetConfig& aAutosetConfig) {
  // No dialog object: the rollover's thread may create no window and no translation component.
  RunAutosetTimer(aConfigGrid, aNotificationHandle, aAutosetConfig);
}

// Runs the timer step on this form's own fAutoset, refreshed with the current grids, whereas
// TriggerAutosetTimer works without a form.
bool TCalculateAlarmsForm::OnTimerAutoset() {
  PrepareAutoset();
  return fAutoset.OnTimerAutoset();
}

// Registers the trigger by its plain address, which needs no form object, so this must be called
// before a timer run is to be triggered.
void InstallCalculateAlarmsTimer() { SetTriggerAutosetTimer(&TCalculateAlarmsForm::TriggerAutosetTimer); }
