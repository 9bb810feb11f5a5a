/*
 * Lets the operator edit the alarm limits of the whole system or of one battery, string or cell.
 * On show, each family of limits is read from the model; a family opens for editing only if its
 * limits agree throughout the element, otherwise its box stays locked and blank until its reset
 * link makes it uniform. OK checks the open fields, gathers them into one TQMAlarmSettings and
 * hands that to the control, which applies and saves it. The element is held as indices and looked
 * up again under the model's read guard at each use, so SetAlarmObject has to run before the form
 * is shown. Message boxes and the modal graph open only after that guard is released.
 */
#include "ui/Frm_alarms.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Dialogs.h"
#include "platform/FieldName.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"
#include "ui/AlarmGraph.h"
#include "ui/passwordcheck.h"

BOOST_DESCRIBE_STRUCT(TFrmAlarm, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmAlarm, "Frm_alarms")

namespace {

constexpr const char* kNeedsControl = "Please call Create() and pass in a QMDataGrid reference.";
// The two escaped bytes are the degree sign in UTF-8, and %s takes the unit letter. The pattern is
// the group's first caption and the fallback when the language texts hold none.
constexpr const char* kTempCaption = "Temperature  ( \xC2\xB0%s )";

// Has a reference as its return type only so that it can stand as a constructor argument; it
// throws and hands nothing back.
[[noreturn]] TQMControl& NoControl() { throw std::logic_error(kNeedsControl); }

// The form is what the control's constructor gets, while aParent decides where the control sits:
// the bounds count from the parent's corner, so a label at top 26 in a group box stands 26 below
// that box's top. Without a caption the control keeps the one it has.
template <class C>
C* Make(plat::TForm* aForm, plat::TControlBase* aParent, const char* aName, int aLeft, int aTop, int aWidth,
        int aHeight, const char* aCaption = nullptr) {
  auto* c = new C(aForm);
  c->SetName(aName);
  c->SetParent(aParent);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  if (aCaption) c->SetCaption(aCaption);
  return c;
}

// A limit's field takes what the REST API takes: the range and decimals of its level.
TQMSpinEdit* MakeSpin(plat::TForm* aForm, plat::TControlBase* aParent, const char* aName, int aLeft, int aTop,
                      const TLimitRange& aRange) {
  auto* e = Make<TQMSpinEdit>(aForm, aParent, aName, aLeft, aTop, 80, 23);
  // Zero means that no limit is set, so the field shows it blank, and a blank field reads back as
  // 0.
  e->SetClearOnZero(true);
  e->SetMinValue(aRange.Min);
  e->SetMaxValue(aRange.Max);
  e->SetPrecision(aRange.Decimals);
  return e;
}

// Counts the form's own boxes while one is up.
class TOwnBoxes {
 public:
  // The destructor lowers the count on each way out of a scope, an early return or an exception
  // included. A count, unlike a flag, stays right when one such scope runs inside another.
  explicit TOwnBoxes(int& aCount) : fCount(aCount) { ++fCount; }
  ~TOwnBoxes() { --fCount; }
  TOwnBoxes(const TOwnBoxes&) = delete;
  TOwnBoxes& operator=(const TOwnBoxes&) = delete;

 private:
  int& fCount;
};

}  // namespace

// The argument is evaluated before the other constructor starts, so creation without a control
// ends in std::logic_error before any control is made.
TFrmAlarm::TFrmAlarm(plat::TComponent* AOwner) : TFrmAlarm(AOwner, NoControl()) {}

// The order of the steps matters. The controls must exist before the language component is made
// for the form and before ApplyTexts writes the temperature caption, and FormCreate comes after
// them because it collects the reset labels into a table.
TFrmAlarm::TFrmAlarm(plat::TComponent* AOwner, TQMControl& aControl)
    : plat::TForm(AOwner), fGrid(aControl.Grid()), fConfig(aControl.Config()), fControl(aControl) {
  SetName("FrmAlarm");
  SetCaption("Edit global alarm settings");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  FormStyle = plat::fsStayOnTop;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  // A family: its box, two limits, the reset link and (for four of them) the graph link.
  auto links = [this](plat::TGroupBox* aBox, plat::TLabel*& aResetLabel, plat::TLabel** aGraphLabel) {
    plat::TFont link = aBox->Font();
    link.Underline = true;
    link.Color = plat::clHotLight;
    aResetLabel = Make<plat::TLabel>(this, aBox, "", 12, aBox->Height() - 24, 110, 17, "Reset all");
    aResetLabel->SetFont(link);
    aResetLabel->SetCursor(plat::crHandPoint);
    // The link starts dead and grey. SetUse turns it on when the family proves not to be uniform,
    // and off again once the family can be edited.
    aResetLabel->SetEnabled(false);
    aResetLabel->SetShowHint(true);
    plat::TFont grey = link;
    grey.Color = plat::clGrayText;
    aResetLabel->SetFont(grey);
    // String voltage, recharge and ripple pass null here and get no graph link. The link starts
    // hidden because only FormShow knows which element is being edited. In a box 240 wide it runs
    // from 178 to 228, which leaves 12 at the right edge, as much as the reset link has at the
    // left.
    if (aGraphLabel) {
      *aGraphLabel = Make<plat::TLabel>(this, aBox, "", aBox->Width() - 62, aBox->Height() - 24, 50, 17, "Graph");
      (*aGraphLabel)->SetFont(link);
      (*aGraphLabel)->SetCursor(plat::crHandPoint);
      (*aGraphLabel)->SetVisible(false);
    }
  };
  // Two columns, 16 to 256 and 264 to 504, with a gap of 8. The rows of full-height boxes start at
  // 8, 122 and 236, each 108 high with 6 between them; the right column ends in two boxes 78 high,
  // at 236 and 318.
  const int colW = 240, left1 = 16, left2 = 264, boxH = 108;

  // The caption is the bare pattern only until ApplyTexts, further down in this constructor, puts
  // the unit letter in.
  TempGroup = Make<plat::TGroupBox>(this, this, "TempGroup", left1, 8, colW, boxH, kTempCaption);
  lblTempHigh = Make<plat::TLabel>(this, TempGroup, "", 12, 26, 100, 17, "High limit");
  lblTempHigh->SetName("lblTempHigh");
  edtTempHigh = MakeSpin(this, TempGroup, "edtTempHigh", 140, 22, limitrange::kTemperature);
  lblTempLow = Make<plat::TLabel>(this, TempGroup, "", 12, 56, 100, 17, "Low limit");
  lblTempLow->SetName("lblTempLow");
  edtTempLow = MakeSpin(this, TempGroup, "edtTempLow", 140, 52, limitrange::kTemperature);
  links(TempGroup, lblResetTemp, &lblGraphTemp);
  lblResetTemp->SetName("lblResetTemp");
  lblGraphTemp->SetName("lblGraphTemp");

  VoltageGroup = Make<plat::TGroupBox>(this, this, "VoltageGroup", left2, 8, colW, boxH, "Voltage  ( V ) ");
  lblVoltsHigh = Make<plat::TLabel>(this, VoltageGroup, "", 12, 26, 100, 17, "High limit");
  lblVoltsHigh->SetName("lblVoltsHigh");
  edtVoltsHigh = MakeSpin(this, VoltageGroup, "edtVoltsHigh", 140, 22, limitrange::kVoltage);
  lblVoltsLow = Make<plat::TLabel>(this, VoltageGroup, "", 12, 56, 100, 17, "Low limit");
  lblVoltsLow->SetName("lblVoltsLow");
  edtVoltsLow = MakeSpin(this, VoltageGroup, "edtVoltsLow", 140, 52, limitrange::kVoltage);
  links(VoltageGroup, lblResetVoltage, &lblGraphVoltage);
  lblResetVoltage->SetName("lblResetVoltage");
  lblGraphVoltage->SetName("lblGraphVoltage");

  CurrentGroup = Make<plat::TGroupBox>(this, this, "CurrentGroup", left1, 122, colW, boxH, " Current ( A ) ");
  // These two limits are no range. Discharge travels as the High value and the charge alarm as the
  // Low value of the current level, and Validate does not compare them with each other.
  lblDischarge = Make<plat::TLabel>(this, CurrentGroup, "", 12, 20, 120, 15, "Discharge");
  lblDischarge->SetName("lblDischarge");
  lblDischargeGreater = Make<plat::TLabel>(this, CurrentGroup, "", 12, 34, 120, 15, "greater than");
  lblDischargeGreater->SetName("lblDischargeGreater");
  edtDischarge = MakeSpin(this, CurrentGroup, "edtDischarge", 140, 22, limitrange::kCurrent);
  lblLowCharge = Make<plat::TLabel>(this, CurrentGroup, "", 12, 50, 120, 15, "Charge alarm");
  lblLowCharge->SetName("lblLowCharge");
  lblLowChargeLess = Make<plat::TLabel>(this, CurrentGroup, "", 12, 64, 120, 15, "less than");
  lblLowChargeLess->SetName("lblLowChargeLess");
  edtLowCharge = MakeSpin(this, CurrentGroup, "edtLowCharge", 140, 52, limitrange::kCurrent);
  links(CurrentGroup, lblResetCurrent, &lblGraphCurrent);
  lblResetCurrent->SetName("lblResetCurrent");
  lblGraphCurrent->SetName("lblGraphCurrent");

  ImpedanceGroup =
      Make<plat::TGroupBox>(this, this, "ImpedanceGroup", left2, 122, colW, boxH, " Ohmic-value ( mOhm ) ");
  lblOhmicHigh = Make<plat::TLabel>(this, ImpedanceGroup, "", 12, 26, 100, 17, "High limit");
  lblOhmicHigh->SetName("lblOhmicHigh");
  edtOhmicHigh = MakeSpin(this, ImpedanceGroup, "edtOhmicHigh", 140, 22, limitrange::kOhmic);
  lblOhmicLow = Make<plat::TLabel>(this, ImpedanceGroup, "", 12, 56, 100, 17, "Low limit");
  lblOhmicLow->SetName("lblOhmicLow");
  edtOhmicLow = MakeSpin(this, ImpedanceGroup, "edtOhmicLow", 140, 52, limitrange::kOhmic);
  links(ImpedanceGroup, lblResetOhmic, &lblGraphOhmic);
  lblResetOhmic->SetName("lblResetOhmic");
  lblGraphOhmic->SetName("lblGraphOhmic");

  grpStringVoltage =
      Make<plat::TGroupBox>(this, this, "grpStringVoltage", left1, 236, colW, boxH, "String voltage (V)");
  lblStringVHigh = Make<plat::TLabel>(this, grpStringVoltage, "", 12, 26, 100, 17, "High limit");
  lblStringVHigh->SetName("lblStringVHigh");
  edtStringVHigh = MakeSpin(this, grpStringVoltage, "edtStringVHigh", 120, 22, limitrange::kStringVoltage);
  lblStringVHighUnit = Make<plat::TLabel>(this, grpStringVoltage, "", 206, 26, 20, 17, "V");
  lblStringVHighUnit->SetName("lblStringVHighUnit");
  lblStringVLow = Make<plat::TLabel>(this, grpStringVoltage, "", 12, 56, 100, 17, "Low limit");
  lblStringVLow->SetName("lblStringVLow");
  edtStringVLow = MakeSpin(this, grpStringVoltage, "edtStringVLow", 120, 52, limitrange::kStringVoltage);
  lblStringVLowUnit = Make<plat::TLabel>(this, grpStringVoltage, "", 206, 56, 20, 17, "V");
  lblStringVLowUnit->SetName("lblStringVLowUnit");
  links(grpStringVoltage, lblResetStringVoltage, nullptr);
  lblResetStringVoltage->SetName("lblResetStringVoltage");

  RechargeGroup = Make<plat::TGroupBox>(this, this, "RechargeGroup", left2, 236, colW, 78, "Recharge (A)");
  lblRechargeLimit = Make<plat::TLabel>(this, RechargeGroup, "", 12, 18, 120, 32, "Recharges\r\ngreater than");
  lblRechargeLimit->SetName("lblRechargeLimit");
  edtRechargeLimit = MakeSpin(this, RechargeGroup, "edtRechargeLimit", 140, 22, limitrange::kRecharge);
  links(RechargeGroup, lblResetRechargeLimits, nullptr);
  lblResetRechargeLimits->SetName("lblResetRechargeLimits");

  grpRipple = Make<plat::TGroupBox>(this, this, "grpRipple", left2, 318, colW, 78, "Ripple voltage (V)");
  lblRipple = Make<plat::TLabel>(this, grpRipple, "", 12, 26, 100, 17, "High limit");
  lblRipple->SetName("lblRipple");
  edtRipple = MakeSpin(this, grpRipple, "edtRipple", 120, 22, limitrange::kRippleVoltage);
  lblRippleUnit = Make<plat::TLabel>(this, grpRipple, "", 206, 26, 20, 17, "V");
  lblRippleUnit->SetName("lblRippleUnit");
  links(grpRipple, lblResetRipple, nullptr);
  lblResetRipple->SetName("lblResetRipple");

  for (TQMSpinEdit* e : {edtTempHigh, edtTempLow, edtVoltsHigh, edtVoltsLow, edtOhmicHigh, edtOhmicLow,
                         edtStringVHigh, edtStringVLow, edtRipple})
    e->OnInvalidEntry = [this](plat::TObject* s, double v, double l, bool& c) { onInvalidEntry(s, v, l, c); };
  // The ampere fields have a handler of their own because a negative entry gets its own message
  // there. The same three fields carry the current mark in Fields(), so that OK's check words the
  // refusal alike.
  for (TQMSpinEdit* e : {edtDischarge, edtLowCharge, edtRechargeLimit})
    e->OnInvalidEntry = [this](plat::TObject* s, double v, double l, bool& c) { onInvalidCurrent(s, v, l, c); };

  lblResetTemp->OnClick = [this](plat::TObject* s) { lblResetTempClick(s); };
  lblResetVoltage->OnClick = [this](plat::TObject* s) { lblResetVoltageClick(s); };
  lblResetCurrent->OnClick = [this](plat::TObject* s) { lblResetCurrentClick(s); };
  lblResetOhmic->OnClick = [this](plat::TObject* s) { lblResetOhmicClick(s); };
  lblResetStringVoltage->OnClick = [this](plat::TObject* s) { onClickResetStringVoltage(s); };
  lblResetRechargeLimits->OnClick = [this](plat::TObject* s) { lblResetRechargeLimitsClick(s); };
  lblResetRipple->OnClick = [this](plat::TObject* s) { lblResetRippleClick(s); };
  lblGraphTemp->OnClick = [this](plat::TObject* s) { lblGraphTempClick(s); };
  lblGraphVoltage->OnClick = [this](plat::TObject* s) { lblGraphVoltageClick(s); };
  lblGraphCurrent->OnClick = [this](plat::TObject* s) { lblGraphCurrentClick(s); };
  lblGraphOhmic->OnClick = [this](plat::TObject* s) { lblGraphOhmicClick(s); };

  Btn_OK = Make<plat::TButton>(this, this, "Btn_OK", 16, 362, 90, 27, "OK");
  Btn_OK->Default = true;
  Btn_OK->OnClick = [this](plat::TObject* s) { onClickOK(s); };
  Btn_cancel = Make<plat::TButton>(this, this, "Btn_cancel", 120, 362, 90, 27, "Cancel");
  Btn_cancel->Cancel = true;
  Btn_cancel->OnClick = [this](plat::TObject* s) { Btn_cancelClick(s); };
  StatusBar1 = Make<plat::TStatusBar>(this, this, "StatusBar1", 0, kClientHeight - 22, kClientWidth, 22);
  // The panel has to be added before Panel(0) can be given its width. SetAlarmObject later writes
  // the kind of element into it.
  StatusBar1->AddPanel({});
  StatusBar1->Panel(0).Width = kClientWidth;

  lxLang1 = CreateFormLangLinked(*this);
  // The temperature caption is the language's pattern for the unit letter, written by the form
  // itself: the applier leaves the group alone, so it never puts the bare pattern back.
  lxLang1->DoNotTranslate.Add("TempGroup");
  lxLang1->OnChangeLanguage = [this](plat::TObject*) { ApplyTexts(); };
  ApplyTexts();

  OnMouseDown = [this](plat::TObject* s, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
    FormMouseDown(s, b, sh, x, y);
  };
  OnMouseMove = [this](plat::TObject* s, plat::TShiftState sh, int x, int y) { FormMouseMove(s, sh, x, y); };
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  // Called directly, since no create event is bound to it above. It runs before DoCreate, so the
  // default element and the table of reset links are in place by then.
  FormCreate(this);
  DoCreate();
}

TFrmAlarm::~TFrmAlarm() {
  // Run here, not from the base class's destroy event, while the form is whole.
  FormDestroy(this);
}

std::string TFrmAlarm::Text(const char* aKey) const { return lxLang1->GetTextOrDefault(aKey); }

void TFrmAlarm::ApplyTexts() {
  // The pattern of the active language, read from the component's own lines (the first
  // language's where it has none), not from the caption shown, which is already formatted.
  fTempCaption = lxLang1->GetTextFrom(lxLang1->Captions(), "TempGroup", true);
  // Reached when the language texts give no caption at all, so the group never ends up without a
  // pattern.
  if (fTempCaption.empty()) fTempCaption = kTempCaption;
  FormatTempCaption();
}

void TFrmAlarm::FormatTempCaption() {
  try {
    // The unit letter becomes a string of one character to fit the pattern's %s: with Fahrenheit
    // shown, the built-in pattern ends in the degree sign, F and a closing bracket. The pattern
    // may come from a language text, so a failure to format is logged and the caption on the box
    // stays.
    TempGroup->SetCaption(plat::Format(fTempCaption, std::string(1, fConfig.Temperature().DisplayInC() ? 'C' : 'F')));
  } catch (const std::exception& e) {
    LogFmt("Alarm settings: the temperature caption could not be formatted: %s", e.what());
  }
}

void TFrmAlarm::FormCreate(plat::TObject*) {
  fValidateControls = true;
  // Null selects the whole system, which is what the form edits unless its creator names another
  // element before showing it.
  SetAlarmObject(nullptr);
  // SetUse and ResetLinkClick index this table with a TFamily value, so the labels must stand in
  // the order of that enumeration. A label in the wrong place would lock or reset another family
  // than the one clicked.
  fResetLabels = {lblResetTemp,          lblResetVoltage,        lblResetCurrent, lblResetOhmic,
                  lblResetStringVoltage, lblResetRechargeLimits, lblResetRipple};
}

void TFrmAlarm::FormDestroy(plat::TObject*) {
  // Runs from the destructor's body, so the form's own members still exist while the listener is
  // told.
  if (OnFreed) OnFreed();
}

// ---------------------------------------------------------------------------------------------
// The element

void TFrmAlarm::SetAlarmObject(plat::TObject* aValue) {
  // elSystem serves as "not found yet" during the search: the battery and string loops run only
  // while it stands, and if it still stands afterwards the object is not in the model. aValue is
  // only compared by address and never dereferenced; what the form keeps are the indices.
  fElement = elSystem;
  fBattery = fString = fCell = -1;
  // Null is the system itself: the general caption and the empty status panel stay as they are.
  if (!aValue) return;
  // Copied out under the guard, so that the caption and status text can be written after it is
  // released, without reading the element again.
  std::string name, status;
  {
    TModelReadGuard g;
    const TQMSystem& system = fControl.System();
    for (int b = 0; b < system.BatteryCount() && fElement == elSystem; ++b) {
      TBattery* battery = system.GetBatteryByID(b);
      if (battery == aValue) {
        fElement = elBattery;
        fBattery = b;
        name = battery->battery_name();
        status = "IDS_104024";
        break;
      }
      for (int s = 0; s < system.GetStringCount(b) && fElement == elSystem; ++s) {
        TBattery_string* string = system.GetStringByID(b, s);
        if (string == aValue) {
          fElement = elString;
          fBattery = b;
          fString = s;
          name = string->string_user_name();
          status = "IDS_104025";
          break;
        }
        for (int c = 0; c < system.GetCellCount(b, s); ++c) {
          TCell_panel* cell = system.GetCellByID(b, s, c);
          if (cell == aValue) {
            fElement = elCell;
            fBattery = b;
            fString = s;
            fCell = c;
            name = cell->cell_label();
            status = "IDS_104026";
            // Leaves the cell loop only. The conditions on fElement then end the string and
            // battery loops, so the indices stay those of the match.
            break;
          }
        }
      }
    }
  }
  if (fElement == elSystem) {
    // Not part of the model: building the settings refuses it.
    fElement = static_cast<TQMElement>(0xFF);
    // Lookup answers false for this value, so each query fails and no family opens for editing.
    // The caption and the status bar are left alone.
    return;
  }
  SetCaption(Text("IDS_104023") + name);
  StatusBar1->SetPanelText(0, Text(status.c_str()));
}

// The caller must hold a TModelReadGuard, and the pointer is meant for use under that guard. For
// the system the answer is true with a null object, so callers have to test the result and not the
// pointer; false means that the element is not there.
bool TFrmAlarm::Lookup(plat::TObject*& aObject) const {
  const TQMSystem& system = fControl.System();
  switch (fElement) {
    case elSystem: aObject = nullptr; return true;
    case elBattery: aObject = system.GetBatteryByID(fBattery); break;
    case elString: aObject = system.GetStringByID(fBattery, fString); break;
    case elCell: aObject = system.GetCellByID(fBattery, fString, fCell); break;
    default: aObject = nullptr; return false;
  }
  return aObject != nullptr;
}

// Null stands both for the whole system and for an element that can no longer be found.
plat::TObject* TFrmAlarm::AlarmObject() const {
  plat::TObject* object = nullptr;
  TModelReadGuard g;
  Lookup(object);
  return object;
}

bool TFrmAlarm::ElementPresent() {
  plat::TObject* object = nullptr;
  {
    // The inner block ends the guard before the message box opens. A guard held across the box
    // would keep the model locked for reading until the operator answers.
    TModelReadGuard g;
    if (Lookup(object)) return true;
  }
  plat::Dialogs().MessageDlg(Text("IDS_104000"), plat::TMsgDlgType::mtWarning, plat::mbOK);
  return false;
}

// True when the element's parts share one limit of this kind, which then comes back in aValue; for
// a cell it is the cell's own limit. If the element is not there aValue stays untouched, so
// callers set it to 0 first. With mixed limits the result is false, and MakeUniform still uses the
// value.
bool TFrmAlarm::Query(TqmAlarmType aKind, double& aValue) const {
  TModelReadGuard g;
  plat::TObject* object = nullptr;
  if (!Lookup(object)) return false;
  bool same = true;
  switch (fElement) {
    case elSystem: same = fControl.System().AlarmsTheSame(aKind, aValue); break;
    case elBattery: same = static_cast<TBattery*>(object)->AlarmsTheSame(aKind, aValue); break;
    case elString: same = static_cast<TBattery_string*>(object)->AlarmsTheSame(aKind, aValue); break;
    case elCell: same = static_cast<TCell_panel*>(object)->GetAlarmValue(aKind, aValue); break;
    default: return true;
  }
  aValue = ModelLimit(aValue);
  // A voltage or ohmic limit of -1 is "not set", as 0 is: shown blank, not as a limit of -1.
  const bool cellLimit =
      aKind == atLowVoltage || aKind == atHighVoltage || aKind == atLowResistance || aKind == atHighResistance;
  // Only the four voltage and ohmic kinds are cleared this way. For atLowTemperature a value of -1
  // passes unchanged, because one degree below zero is an ordinary limit.
  if (cellLimit && !TDataRow::AlarmIsSet(aValue)) aValue = 0;
  return same;
}

bool TFrmAlarm::QueryPair(TqmAlarmType aHigh, TqmAlarmType aLow, double& aHighValue, double& aLowValue) const {
  // Both queries run before the results are joined. Joining the calls themselves with && would
  // skip the low limit whenever the high one is mixed, and MakeUniform needs both values even
  // then.
  const bool high = Query(aHigh, aHighValue);
  const bool low = Query(aLow, aLowValue);
  return high && low;
}

// ---------------------------------------------------------------------------------------------
// Families

void TFrmAlarm::SetUse(TFamily aFamily, plat::TGroupBox* aBox, bool aValue) {
  // The box's enabled state is the family's state: CheckEntries skips a disabled box and
  // FormMouseDown acts only on one. Box and reset link are opposites, so exactly one of them can
  // be used at a time.
  aBox->SetEnabled(aValue);
  plat::TLabel* reset = fResetLabels[aFamily] ? fResetLabels[aFamily] : nullptr;
  if (reset) {
    reset->SetEnabled(!aValue);
    // A link that cannot be followed reads grey.
    plat::TFont link = reset->Font();
    link.Color = aValue ? plat::clGrayText : plat::clHotLight;
    reset->SetFont(link);
    // For most families the hint comes and goes with the link. String voltage and ripple are left
    // out, so their hint stays on as the constructor set it.
    if (aFamily != fmStringVoltage && aFamily != fmRipple) reset->SetShowHint(!aValue);
  }
  plat::TFont font = aBox->Font();
  font.Color = aValue ? plat::clWindowText : plat::clInactiveCaption;
  aBox->SetFont(font);
}

void TFrmAlarm::SetUseTemperature(bool v) { SetUse(fmTemperature, TempGroup, v); }
void TFrmAlarm::SetUseVoltage(bool v) { SetUse(fmVoltage, VoltageGroup, v); }
void TFrmAlarm::SetUseCurrent(bool v) { SetUse(fmCurrent, CurrentGroup, v); }
void TFrmAlarm::SetUseResistance(bool v) { SetUse(fmOhmic, ImpedanceGroup, v); }
void TFrmAlarm::SetUseStringVoltage(bool v) { SetUse(fmStringVoltage, grpStringVoltage, v); }
void TFrmAlarm::SetUseRechargeLimit(bool v) { SetUse(fmRecharge, RechargeGroup, v); }
void TFrmAlarm::SetUseRippleLimit(bool v) { SetUse(fmRipple, grpRipple, v); }

// ---------------------------------------------------------------------------------------------
// Loading

void TFrmAlarm::FormShow(plat::TObject*) {
  // 1. Nothing shown, nothing editable.
  for (TQMSpinEdit* e : {edtTempHigh, edtTempLow, edtVoltsHigh, edtVoltsLow, edtDischarge, edtLowCharge,
                         edtOhmicHigh, edtOhmicLow, edtStringVHigh, edtStringVLow, edtRechargeLimit, edtRipple})
    e->SetText("");
  // Locking comes first, for all seven families: the steps below only open those whose query
  // succeeds, and a family that fails needs no further handling.
  SetUseTemperature(false);
  SetUseVoltage(false);
  SetUseCurrent(false);
  SetUseResistance(false);
  SetUseStringVoltage(false);
  SetUseRechargeLimit(false);
  SetUseRippleLimit(false);

  // 2. The temperature range in the display unit.
  const TTemperatureConfig& units = fConfig.Temperature();
  // The range is set before the values are loaded, so that entry and bounds are in one unit. With
  // Fahrenheit shown, a bound of 50 degrees Celsius becomes 122.
  for (TQMSpinEdit* e : {edtTempHigh, edtTempLow}) {
    e->SetMinValue(units.Localize(limitrange::kTemperature.Min));
    e->SetMaxValue(units.Localize(limitrange::kTemperature.Max));
  }

  // These two serve one family after another and go back to 0 before each query, because Query
  // leaves them alone when the element is missing and the last family's numbers would remain.
  double high = 0, low = 0;
  // 3. String voltage.
  if (QueryPair(atHighStringVoltage, atLowStringVoltage, high, low)) {
    edtStringVHigh->ShowStored(high);
    edtStringVLow->ShowStored(low);
    SetUseStringVoltage(true);
    // The values as loaded. OK compares the fields with them and passes the string voltage on only
    // if one differs; ripple and recharge are treated alike, with just the High value in use.
    fStringVoltageLimits = {high, low};
  }
  // 4. Voltage, then ohmic value.
  high = low = 0;
  if (QueryPair(atHighVoltage, atLowVoltage, high, low)) {
    edtVoltsHigh->ShowStored(high);
    edtVoltsLow->ShowStored(low);
    SetUseVoltage(true);
  }
  high = low = 0;
  if (QueryPair(atHighResistance, atLowResistance, high, low)) {
    edtOhmicHigh->ShowStored(high);
    edtOhmicLow->ShowStored(low);
    SetUseResistance(true);
  }
  // 5. Temperature, held in Celsius.
  high = low = 0;
  if (QueryPair(atHighTemperature, atLowTemperature, high, low)) {
    // The test for 0 is made in Celsius, before the conversion. Converted first, a limit that is
    // not set would appear as 32 in Fahrenheit instead of a blank field.
    if (high != 0) edtTempHigh->ShowStored(units.Localize(high));
    if (low != 0) edtTempLow->ShowStored(units.Localize(low));
    // Kept in Celsius, whatever unit is shown, so that OK can send back an untouched limit exactly
    // as it was read.
    fTempLimits = {high, low};
    SetUseTemperature(true);
  }
  // 6. Current.
  high = low = 0;
  if (QueryPair(atHighDischargeCurrent, atLowChargeCurrent, high, low)) {
    edtDischarge->ShowStored(high);
    edtLowCharge->ShowStored(low);
    SetUseCurrent(true);
  }
  // 7. Ripple, then recharge (a cell has neither).
  double value = 0;
  if (fElement != elCell && Query(atRippleLimit, value)) {
    fRippleLimits.High = value;
    edtRipple->ShowStored(value);
    SetUseRippleLimit(true);
  }
  value = 0;
  if (fElement != elCell && Query(atRechargeLimit, value)) {
    fRechargeLimits.High = value;
    edtRechargeLimit->ShowStored(value);
    SetUseRechargeLimit(true);
  }

  // 8. The element's links and the temperature unit.
  FormatTempCaption();
  const bool cell = fElement == elCell;
  // The current graph and the reset links for string voltage and ripple are offered for the system
  // and for a battery, not for a single string or cell.
  const bool wide = fElement == elSystem || fElement == elBattery;
  lblGraphTemp->SetVisible(!cell);
  lblGraphVoltage->SetVisible(!cell);
  lblGraphOhmic->SetVisible(!cell);
  lblGraphCurrent->SetVisible(wide);
  // A cell, like an object that was not found, has no word; the hint is then formatted with an
  // empty one instead of a null pointer.
  const char* word = fElement == elSystem    ? "strElemSystem"
                     : fElement == elBattery ? "strElemBattery"
                     : fElement == elString  ? "strElemString"
                                             : nullptr;
  std::string hint;
  try {
    hint = plat::Format(Text("fmtResetLblHint"), word ? Text(word) : std::string());
  } catch (const std::exception& e) {
    LogFmt("Alarm settings: the reset hint could not be formatted: %s", e.what());
  }
  for (plat::TLabel* l : fResetLabels) {
    l->SetHint(hint);
    l->SetVisible(!cell);
  }
  // Has to follow the loop, which shows all seven links for anything but a cell. For a string,
  // these two lines hide two of them again.
  lblResetStringVoltage->SetVisible(wide);
  lblResetRipple->SetVisible(wide);
  // Comes last, when each field has its loaded value or has stayed blank.
  NoteBlankFields();
}

// The order is the one in which CheckEntries walks the fields, so with several wrong entries the
// first in this list is reported. Group and label supply the name used in messages, the group also
// tells whether the field is open, and the last member marks the ampere fields.
std::array<TFrmAlarm::TField, 12> TFrmAlarm::Fields() const {
  return {{{edtTempHigh, TempGroup, lblTempHigh, false},
           {edtTempLow, TempGroup, lblTempLow, false},
           {edtVoltsHigh, VoltageGroup, lblVoltsHigh, false},
           {edtVoltsLow, VoltageGroup, lblVoltsLow, false},
           {edtDischarge, CurrentGroup, lblDischarge, true},
           {edtLowCharge, CurrentGroup, lblLowCharge, true},
           {edtOhmicHigh, ImpedanceGroup, lblOhmicHigh, false},
           {edtOhmicLow, ImpedanceGroup, lblOhmicLow, false},
           {edtStringVHigh, grpStringVoltage, lblStringVHigh, false},
           {edtStringVLow, grpStringVoltage, lblStringVLow, false},
           {edtRechargeLimit, RechargeGroup, lblRechargeLimit, true},
           {edtRipple, grpRipple, lblRipple, false}}};
}

// Built from the captions now on the form, so the name matches what the operator sees in the
// active language. An edit that is not in the list gives an empty name.
std::string TFrmAlarm::FieldNameOf(const plat::TObject* aEdit) const {
  for (const TField& f : Fields())
    if (f.edit == aEdit) return plat::FieldName({f.group->Caption(), f.label->Caption()});
  return {};
}

// Remembers which fields were blank when loaded. Validate needs this to tell a limit that was
// never set from one the operator has emptied, and asks only about the latter.
void TFrmAlarm::NoteBlankFields() {
  fShownBlank.clear();
  for (const TField& f : Fields())
    if (f.edit->Cleared()) fShownBlank.insert(f.edit);
}

// ---------------------------------------------------------------------------------------------
// OK

bool TFrmAlarm::CheckEntries() {
  for (const TField& f : Fields()) {
    // A locked family is not sent by OK, so its fields are not judged either.
    if (!f.group->Enabled()) continue;
    double value = 0, limit = 0;
    const TQMSpinEdit::TEntry entry = f.edit->CheckEntry(value, limit);
    if (entry == TQMSpinEdit::TEntry::enValid) {
      // More decimals than the limit keeps: the field shows what is kept, and the operator hears it
      // before anything is applied (12.6 A is kept as 13).
      double kept = 0;
      if (!f.edit->Rounds(kept)) continue;
      // Read before SetValue replaces the text, so that the message can show both what was typed
      // and what is kept. OK stops here; at the next press the field already holds the rounded
      // value and passes.
      const std::string entered = plat::Typed(f.edit->Text());
      f.edit->SetValue(kept);
      plat::RefuseEntry(*f.edit, FieldNameOf(f.edit),
                        plat::Format(Text("dlgLimitRounded"), entered, f.edit->Text()),
                        plat::TMsgDlgType::mtInformation);
      return false;
    }
    std::string text;
    plat::TMsgDlgType type = plat::TMsgDlgType::mtError;
    // Three refusals: text that is no number, a negative entry in an ampere field, and any other
    // number outside the range. Only the negative current is shown as a warning, the other two as
    // errors.
    if (entry == TQMSpinEdit::TEntry::enNotANumber) {
      text = plat::Format(Text("dlgWarnNotANumber"), plat::Typed(f.edit->Text()));
    } else if (f.current && value < 0) {
      text = Text("IDS_104020");
      type = plat::TMsgDlgType::mtWarning;
    } else {
      text = OutOfRangeText(value, limit, [this](const char* aKey) { return Text(aKey); });
    }
    plat::RefuseEntry(*f.edit, FieldNameOf(f.edit), text, type);
    return false;
  }
  return true;
}

bool TFrmAlarm::Validate() {
  // Each field first: a number within its range, or the one message that names it.
  if (!CheckEntries()) return false;
  // 1. No discharge limit: discharges would go unwatched.
  if (UseCurrent() && edtDischarge->Value() == 0) {
    if (plat::Dialogs().MessageDlg(Text("IDS_104005") + "\r\r" + Text("IDS_104006"), plat::TMsgDlgType::mtWarning,
                                   plat::mbYesNo) != plat::mrYes) {
      edtDischarge->SetFocus();
      return false;
    }
  }
  // 2 and 3. Inconsistent pairs, and limits the operator emptied. A limit that the configuration did
  // not set and that stays blank is no incomplete entry.
  std::string inconsistent, emptied;
  // The current pair is missing because its two limits do not form a range. String voltage is
  // compared separately below, as its blank fields are not asked about.
  const struct {
    bool use;
    TQMSpinEdit *high, *low;
    const char* key;
  } pairs[] = {{UseTemperature(), edtTempHigh, edtTempLow, "IDS_104007"},
               {UseVoltage(), edtVoltsHigh, edtVoltsLow, "IDS_104008"},
               {UseResistance(), edtOhmicHigh, edtOhmicLow, "IDS_104009"}};
  for (const auto& p : pairs) {
    if (!p.use) continue;
    // A pair with a blank side is not compared. The blank reads 0, so a low limit of 2.1 beside an
    // empty high one would otherwise be reported as low above high.
    if (p.high->Cleared() || p.low->Cleared()) {
      for (const TQMSpinEdit* e : {p.high, p.low})
        if (e->Cleared() && !fShownBlank.contains(e)) emptied += FieldNameOf(e) + "\r";
    } else if (p.low->Value() > p.high->Value()) {
      // The messages are gathered, so one box names all the pairs that are wrong. Equal limits
      // pass; only a low value above the high one counts.
      inconsistent += Text(p.key) + "\r";
    }
  }
  if (UseStringVoltage() && !edtStringVHigh->Cleared() && !edtStringVLow->Cleared() &&
      edtStringVLow->Value() > edtStringVHigh->Value())
    inconsistent += Text("warnStringVoltageValues") + "\r";
  // 4. Inconsistent entries never stand: nothing is asked before they are put right.
  if (!inconsistent.empty()) {
    plat::Dialogs().MessageDlg(Text("IDS_104012") + "\r\r" + inconsistent, plat::TMsgDlgType::mtWarning, plat::mbOK);
    return false;
  }
  // 5. Emptied limits may stand when the operator says so; the question names them.
  if (!emptied.empty())
    return plat::Dialogs().MessageDlg(Text("IDS_104010") + "\r\r" + emptied + "\r" + Text("IDS_104011"),
                                      plat::TMsgDlgType::mtInformation, plat::mbYesNo) == plat::mrYes;
  return true;
}

// Gives true only when the control has taken the settings without an exception. Each refusal has
// shown its own box or question by then, and the form stays open with the entries in place.
bool TFrmAlarm::ApplyAlarmSettings() {
  const TOwnBoxes boxes(fOwnBoxes);
  // Known before the entries are checked: while another file waits as the default for the
  // restart, no limit is taken, and the operator is told why in the form's language.
  if (const std::string why = fControl.RunningGridRefusal(); !why.empty()) {
    LogFmt("The alarm levels were not set: %s", why);
    plat::Dialogs().MessageDlg(fControl.RunningGridRefusal(true), plat::TMsgDlgType::mtWarning, plat::mbOK);
    return false;
  }
  try {
    if (!Validate()) return false;
    TQMAlarmSettings settings;
    // 1. Element and address, from the element as it is now.
    {
      TModelReadGuard g;
      plat::TObject* object = nullptr;
      // The element may have gone since the form was shown. Thrown from inside the block, the
      // exception releases the guard on its way out, before the handler below opens its box.
      if (!Lookup(object)) throw std::runtime_error(Text("IDS_104000"));
      switch (fElement) {
        case elSystem: break;
        // The form counts from 0 and the settings from 1. Battery index 0, string index 1 and cell
        // index 4 become numbers 1, 2 and 5.
        case elBattery: settings.SetBatteryNo(fBattery + 1); break;
        case elString:
          settings.SetBatteryNo(fBattery + 1);
          settings.SetStringNo(fString + 1);
          break;
        case elCell:
          settings.SetBatteryNo(fBattery + 1);
          settings.SetStringNo(fString + 1);
          settings.SetCellNo(fCell + 1);
          break;
        default: throw std::runtime_error(Text("IDS_104000"));
      }
      settings.SetElement(fElement);
    }
    // 2. Voltage, ohmic value and current (a cleared edit reads 0: not set).
    const auto pair = [](TQMAlarmLevel& aLevel, const TQMSpinEdit* aHigh, const TQMSpinEdit* aLow) {
      aLevel.SetHasData(true);
      aLevel.SetHigh(aHigh->Value());
      aLevel.SetLow(aLow->Value());
    };
    // Voltage, ohmic value and current go along whenever their family is open, changed or not,
    // unlike the string-level limits further down.
    if (UseVoltage()) pair(settings.Voltage(), edtVoltsHigh, edtVoltsLow);
    if (UseResistance()) pair(settings.Ohmic(), edtOhmicHigh, edtOhmicLow);
    if (UseCurrent()) pair(settings.Current(), edtDischarge, edtLowCharge);
    // 3. Temperature back to Celsius.
    if (UseTemperature()) {
      const TTemperatureConfig& units = fConfig.Temperature();
      TQMAlarmLevel& level = settings.Temperature();
      level.SetHasData(true);
      // A limit the operator did not touch goes back in Celsius as it was read, not through the
      // display unit and back.
      const auto celsius = [&units](const TQMSpinEdit* aEdit, double aRead) {
        return aEdit->Untouched() ? aRead : units.UnLocalize(aEdit->Value());
      };
      // A blank temperature is left out instead of being read as 0. In Fahrenheit, that 0 would be
      // converted into a real limit of about -17.8 degrees Celsius.
      if (!edtTempHigh->Cleared()) level.SetHigh(celsius(edtTempHigh, fTempLimits.High));
      if (!edtTempLow->Cleared()) level.SetLow(celsius(edtTempLow, fTempLimits.Low));
    }
    // 4 and 5. The string-level limits only when changed, so that the others stay as they are.
    if (UseStringVoltage() && (edtStringVHigh->Value() != fStringVoltageLimits.High ||
                               edtStringVLow->Value() != fStringVoltageLimits.Low))
      pair(settings.StringVoltage(), edtStringVHigh, edtStringVLow);
    // Recharge is a single limit and travels as the High value of the charge level, as ripple does
    // in its own level.
    if (UseRechargeLimit() && edtRechargeLimit->Value() != fRechargeLimits.High) {
      settings.Charge().SetHigh(edtRechargeLimit->Value());
      settings.Charge().SetHasData(true);
    }
    if (UseRippleLimit() && edtRipple->Value() != fRippleLimits.High) {
      settings.RippleVoltage().SetHigh(edtRipple->Value());
      settings.RippleVoltage().SetHasData(true);
    }
    fControl.ApplyAndSaveAlarmSettings(settings);
    return true;
  } catch (const std::exception& e) {
    plat::Dialogs().MessageDlg(e.what(), plat::TMsgDlgType::mtWarning, plat::mbOK);
    return false;
  }
}

void TFrmAlarm::onClickOK(plat::TObject*) {
  // Closes only after success; after a refusal the operator goes on with the same entries.
  if (ApplyAlarmSettings()) Close();
}

void TFrmAlarm::Btn_cancelClick(plat::TObject*) { Close(); }

// Closing destroys the form instead of hiding it. The destructor then calls OnFreed, which is how
// a holder learns that its pointer is no longer good.
void TFrmAlarm::FormClose(plat::TObject*, plat::TCloseAction& Action) { Action = plat::caFree; }

void TFrmAlarm::onMouseEnterCancel(plat::TObject*) { fValidateControls = false; }

void TFrmAlarm::onMouseLeaveCancel(plat::TObject*) { fValidateControls = true; }

// ---------------------------------------------------------------------------------------------
// Out-of-range entries

void TFrmAlarm::ShowRangeError(const plat::TObject* aEdit, double aValue, double aLimit) {
  const std::string text = OutOfRangeText(aValue, aLimit, [this](const char* aKey) { return Text(aKey); });
  plat::Dialogs().MessageDlg(plat::FieldMessage(FieldNameOf(aEdit), text), plat::TMsgDlgType::mtError, plat::mbOK);
}

void TFrmAlarm::onInvalidEntry(plat::TObject* Sender, double Value, double Limit, bool& Continue) {
  if (!fValidateControls) return;
  // The field lost the focus to a box of the form's own: the entry stays for OK's check to name,
  // and no second box stands on the first.
  if (fOwnBoxes == 0) ShowRangeError(Sender, Value, Limit);
  // Set whether or not a box was shown: an open box of the form's own silences the message but
  // does not let the entry pass.
  Continue = false;
}

void TFrmAlarm::onInvalidCurrent(plat::TObject* Sender, double Value, double Limit, bool& Continue) {
  if (!fValidateControls) return;
  // Only negative values are handled here. An entry of -5 gets the text about negative currents,
  // while one above the maximum goes on to the general range message.
  if (Value >= 0) {
    onInvalidEntry(Sender, Value, Limit, Continue);
    return;
  }
  if (fOwnBoxes == 0)
    plat::Dialogs().MessageDlg(plat::FieldMessage(FieldNameOf(Sender), Text("IDS_104020")),
                               plat::TMsgDlgType::mtWarning, plat::mbOK);
  Continue = false;
}

// ---------------------------------------------------------------------------------------------
// Making a family uniform

void TFrmAlarm::MakeUniform(TFamily aFamily) {
  // Opens a locked family for editing after the password and a confirming question. Nothing in the
  // model changes here: the fields are only filled with a proposal, and the limits are written
  // when the operator presses OK.
  const TOwnBoxes boxes(fOwnBoxes);
  if (!RequestPassword("", nullptr)) return;
  if (plat::Dialogs().MessageDlg(Text("IDS_104027") + "\r" + Text("IDS_104028"), plat::TMsgDlgType::mtCustom,
                                 plat::mbYesNo, Text("IDS_104029")) != plat::mrYes)
    return;
  // Checked after the two dialogs, because the model can change while they are open.
  if (!ElementPresent()) return;
  double high = 0, low = 0;
  switch (aFamily) {
    case fmTemperature: {
      // The result is ignored on purpose, as the family is usually here because its limits differ.
      // The values that come back are only the starting point for the operator.
      QueryPair(atHighTemperature, atLowTemperature, high, low);
      const TTemperatureConfig& units = fConfig.Temperature();
      if (high < 0.001 && low < 0.001) {
        // No common limits: the first cell row's, as the configuration holds them.
        std::string ht, lt;
        {
          // The grid is locked just for copying the two texts; converting them and filling the
          // fields happens after the release.
          auto lock = fGrid.Lock();
          ht = fGrid.GetCells(gridcol::HT, 1);
          lt = fGrid.GetCells(gridcol::LT, 1);
        }
        try {
          // Both texts are converted before a field is touched, so one unreadable limit leaves
          // both fields as they were. The family is still opened below, and the operator can type
          // the limits in.
          const double h = plat::StrToFloat(ht), l = plat::StrToFloat(lt);
          edtTempHigh->ShowStored(units.Localize(h));
          edtTempLow->ShowStored(units.Localize(l));
          fTempLimits = {h, l};
        } catch (const std::exception& e) {
          LogFmt("Alarm settings: the temperature limits of the configuration could not be read: %s", e.what());
        }
      } else {
        edtTempHigh->ShowStored(units.Localize(high));
        edtTempLow->ShowStored(units.Localize(low));
        fTempLimits = {high, low};
      }
      SetUseTemperature(true);
      break;
    }
    case fmVoltage:
      QueryPair(atHighVoltage, atLowVoltage, high, low);
      edtVoltsHigh->ShowStored(high);
      edtVoltsLow->ShowStored(low);
      SetUseVoltage(true);
      break;
    case fmCurrent:
      QueryPair(atHighDischargeCurrent, atLowChargeCurrent, high, low);
      // The sign is dropped because the ampere fields refuse negative entries: a stored -120 is
      // offered as 120.
      edtDischarge->ShowStored(std::fabs(high));
      edtLowCharge->ShowStored(low);
      SetUseCurrent(true);
      break;
    case fmOhmic:
      QueryPair(atHighResistance, atLowResistance, high, low);
      edtOhmicHigh->ShowStored(high);
      edtOhmicLow->ShowStored(low);
      SetUseResistance(true);
      break;
    case fmStringVoltage:
      QueryPair(atHighStringVoltage, atLowStringVoltage, high, low);
      edtStringVHigh->ShowStored(high);
      edtStringVLow->ShowStored(low);
      SetUseStringVoltage(true);
      break;
    case fmRecharge:
      Query(atRechargeLimit, high);
      edtRechargeLimit->ShowStored(high);
      SetUseRechargeLimit(true);
      break;
    case fmRipple:
      Query(atRippleLimit, high);
      edtRipple->ShowStored(high);
      SetUseRippleLimit(true);
      break;
  }
  // A limit that the reset itself left blank is noted as such, so that OK does not ask about it as
  // if the operator had emptied it.
  NoteBlankFields();
}

void TFrmAlarm::ResetLinkClick(TFamily aFamily) {
  // A greyed-out link (its family is editable already) or a hidden one does nothing.
  const plat::TLabel* link = fResetLabels[aFamily];
  if (link && link->Enabled() && link->Visible()) MakeUniform(aFamily);
}

void TFrmAlarm::lblResetTempClick(plat::TObject*) { ResetLinkClick(fmTemperature); }
void TFrmAlarm::lblResetVoltageClick(plat::TObject*) { ResetLinkClick(fmVoltage); }
void TFrmAlarm::lblResetCurrentClick(plat::TObject*) { ResetLinkClick(fmCurrent); }
void TFrmAlarm::lblResetOhmicClick(plat::TObject*) { ResetLinkClick(fmOhmic); }
void TFrmAlarm::onClickResetStringVoltage(plat::TObject*) { ResetLinkClick(fmStringVoltage); }
void TFrmAlarm::lblResetRechargeLimitsClick(plat::TObject*) { ResetLinkClick(fmRecharge); }
void TFrmAlarm::lblResetRippleClick(plat::TObject*) { ResetLinkClick(fmRipple); }

// ---------------------------------------------------------------------------------------------
// Mouse and graphs

plat::TGroupBox* TFrmAlarm::GroupAt(int X, int Y) const {
  // A cell offers only its voltage and ohmic boxes; the other two become null and are skipped.
  // String voltage, recharge and ripple are never found here, so their boxes do not react to the
  // mouse through the form.
  const bool cell = fElement == elCell;
  for (plat::TGroupBox* box : {VoltageGroup, ImpedanceGroup, cell ? nullptr : CurrentGroup,
                               cell ? nullptr : TempGroup})
    if (box && box->BoundsRect().Contains(plat::TPoint{X, Y})) return box;
  return nullptr;
}

void TFrmAlarm::FormMouseMove(plat::TObject*, plat::TShiftState, int X, int Y) {
  SetCursor(GroupAt(X, Y) ? plat::crHandPoint : plat::crArrow);
}

void TFrmAlarm::FormMouseDown(plat::TObject*, plat::TMouseButton, plat::TShiftState Shift, int X, int Y) {
  plat::TGroupBox* box = GroupAt(X, Y);
  // In Windows a disabled control leaves mouse input to its parent, which is how clicks on a
  // locked box arrive at the form. An open box is left alone.
  if (!box || box->Enabled()) return;
  // With Ctrl held, the click does what the box's reset link does, password and question included;
  // a plain click shows the graph.
  if (Shift & plat::ssCtrl) {
    if (box == VoltageGroup) MakeUniform(fmVoltage);
    else if (box == ImpedanceGroup) MakeUniform(fmOhmic);
    else if (box == CurrentGroup) MakeUniform(fmCurrent);
    else MakeUniform(fmTemperature);
  } else {
    // The control's name tells the graph which family to plot. The graph links pass the same four
    // names as literals, so renaming a group box means changing them too.
    ShowGraph(box->Name());
  }
}

void TFrmAlarm::ShowGraph(const std::string& aGroup) {
  IAlarmGraph* graph = AlarmGraph();
  // Without a graph the click does nothing. A missing element and a plot that fails end just as
  // quietly, without a box.
  if (!graph) return;
  const TOwnBoxes boxes(fOwnBoxes);
  bool plotted = false;
  {
    // The graph keeps the element's numbers, not the object: the guard covers only the plot.
    TModelReadGuard g;
    plat::TObject* object = nullptr;
    if (!Lookup(object)) return;
    plotted = graph->PlotAlarms(object, aGroup);
  }
  if (plotted) graph->ShowModal();
}

void TFrmAlarm::lblGraphTempClick(plat::TObject*) { ShowGraph("TempGroup"); }
void TFrmAlarm::lblGraphVoltageClick(plat::TObject*) { ShowGraph("VoltageGroup"); }
void TFrmAlarm::lblGraphCurrentClick(plat::TObject*) { ShowGraph("CurrentGroup"); }
void TFrmAlarm::lblGraphOhmicClick(plat::TObject*) { ShowGraph("ImpedanceGroup"); }
