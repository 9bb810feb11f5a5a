#pragma once
// The alarm-limit form: shows and changes the alarm limits of the whole system, one battery, one
// string or one cell. Seven families of limits; a family whose limits differ below the element is
// greyed and can be made uniform through its "Reset all" link (or a Ctrl+click on its box). OK
// validates, packs the limits into a TQMAlarmSettings and hands them to the controller.
//
// Modeless, so the configuration may be reloaded while it is open: the form keeps the element's
// numbers, never a pointer, and looks the element up under the model's read guard at each use. An
// element that is gone by then is refused with the internal-error text, and nothing changes.
// Main thread.

#include <array>
#include <functional>
#include <set>
#include <string>

#include "core/base/QMTypes.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"
#include "ui/QMSpinEdit.h"

class TlxLangLinked;
class TQMConfig;
class TQMControl;
class TQMDataGrid;

struct TAlarmLimits {
  double High = 0;
  double Low = 0;
};

class TFrmAlarm : public plat::TForm {
 public:
  static constexpr int kClientWidth = 520;
  static constexpr int kClientHeight = 432;

  // Raises "Please call Create() and pass in a QMDataGrid reference.": the form needs the
  // controller.
  explicit TFrmAlarm(plat::TComponent* AOwner);
  TFrmAlarm(plat::TComponent* AOwner, TQMControl& aControl);
  ~TFrmAlarm() override;

  // --- components
  plat::TGroupBox* TempGroup;
  plat::TLabel *lblTempHigh, *lblTempLow;
  TQMSpinEdit *edtTempHigh, *edtTempLow;
  plat::TLabel *lblResetTemp, *lblGraphTemp;
  plat::TGroupBox* VoltageGroup;
  plat::TLabel *lblVoltsHigh, *lblVoltsLow;
  TQMSpinEdit *edtVoltsHigh, *edtVoltsLow;
  plat::TLabel *lblResetVoltage, *lblGraphVoltage;
  plat::TGroupBox* CurrentGroup;
  plat::TLabel *lblDischarge, *lblDischargeGreater, *lblLowCharge, *lblLowChargeLess;
  TQMSpinEdit *edtDischarge, *edtLowCharge;
  plat::TLabel *lblResetCurrent, *lblGraphCurrent;
  plat::TGroupBox* ImpedanceGroup;
  plat::TLabel *lblOhmicHigh, *lblOhmicLow;
  TQMSpinEdit *edtOhmicHigh, *edtOhmicLow;
  plat::TLabel *lblResetOhmic, *lblGraphOhmic;
  plat::TGroupBox* grpStringVoltage;
  plat::TLabel *lblStringVHigh, *lblStringVLow, *lblStringVHighUnit, *lblStringVLowUnit;
  TQMSpinEdit *edtStringVHigh, *edtStringVLow;
  plat::TLabel* lblResetStringVoltage;
  plat::TGroupBox* RechargeGroup;
  plat::TLabel* lblRechargeLimit;
  TQMSpinEdit* edtRechargeLimit;
  plat::TLabel* lblResetRechargeLimits;
  plat::TGroupBox* grpRipple;
  plat::TLabel *lblRipple, *lblRippleUnit;
  TQMSpinEdit* edtRipple;
  plat::TLabel* lblResetRipple;
  plat::TButton* Btn_OK;
  plat::TButton* Btn_cancel;
  plat::TStatusBar* StatusBar1;
  TlxLangLinked* lxLang1;

  // --- the element edited: nullptr the system, else a TBattery, TBattery_string or TCell_panel.
  // Reading looks the element up again (nullptr also when it is gone); the caller holds the
  // model's read guard while it uses the object.
  plat::TObject* AlarmObject() const;
  void SetAlarmObject(plat::TObject* aValue);
  TQMElement ElementKind() const { return fElement; }

  // Whether a family is editable: its group box's Enabled. Writing also sets the reset link (enabled
  // only when not editable) and the box's font colour.
  bool UseTemperature() const { return TempGroup->Enabled(); }
  bool UseVoltage() const { return VoltageGroup->Enabled(); }
  bool UseCurrent() const { return CurrentGroup->Enabled(); }
  bool UseResistance() const { return ImpedanceGroup->Enabled(); }
  bool UseStringVoltage() const { return grpStringVoltage->Enabled(); }
  bool UseRechargeLimit() const { return RechargeGroup->Enabled(); }
  bool UseRippleLimit() const { return grpRipple->Enabled(); }
  void SetUseTemperature(bool aValue);
  void SetUseVoltage(bool aValue);
  void SetUseCurrent(bool aValue);
  void SetUseResistance(bool aValue);
  void SetUseStringVoltage(bool aValue);
  void SetUseRechargeLimit(bool aValue);
  void SetUseRippleLimit(bool aValue);

  // Validates, builds the settings and applies them; false (with a box) when anything refuses.
  // Every field of an editable family is checked first, whether it was left or not (Enter presses
  // OK from inside a field): one message names the first field whose entry is no number or lies
  // outside its range, and the focus goes there; an entry with more decimals than its limit keeps
  // is shown as it is kept (12.6 A as 13), said in one box, and waits for the next OK. A limit the
  // operator did not touch is sent as it was read.
  bool ApplyAlarmSettings();

  // The group box at a point of the form (for clicks on a disabled box); nullptr when none.
  plat::TGroupBox* GroupAt(int X, int Y) const;

  // Told when the form is being destroyed (the opener forgets its reference).
  std::function<void()> OnFreed;

  TAlarmLimits fStringVoltageLimits, fRechargeLimits, fRippleLimits;
  // The temperature limits shown at load, in Celsius as the model holds them.
  TAlarmLimits fTempLimits;
  bool fValidateControls = true;
  std::array<plat::TLabel*, 7> fResetLabels{};

  // --- handlers
  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void FormDestroy(plat::TObject* Sender);
  void FormMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X, int Y);
  void FormMouseMove(plat::TObject* Sender, plat::TShiftState Shift, int X, int Y);
  void onClickOK(plat::TObject* Sender);
  void Btn_cancelClick(plat::TObject* Sender);
  void onMouseEnterCancel(plat::TObject* Sender);
  void onMouseLeaveCancel(plat::TObject* Sender);
  void onInvalidEntry(plat::TObject* Sender, double Value, double Limit, bool& Continue);
  void onInvalidCurrent(plat::TObject* Sender, double Value, double Limit, bool& Continue);
  void lblResetTempClick(plat::TObject* Sender);
  void lblResetVoltageClick(plat::TObject* Sender);
  void lblResetCurrentClick(plat::TObject* Sender);
  void lblResetOhmicClick(plat::TObject* Sender);
  void onClickResetStringVoltage(plat::TObject* Sender);
  void lblResetRechargeLimitsClick(plat::TObject* Sender);
  void lblResetRippleClick(plat::TObject* Sender);
  void lblGraphTempClick(plat::TObject* Sender);
  void lblGraphVoltageClick(plat::TObject* Sender);
  void lblGraphCurrentClick(plat::TObject* Sender);
  void lblGraphOhmicClick(plat::TObject* Sender);

 private:
  enum TFamily { fmTemperature, fmVoltage, fmCurrent, fmOhmic, fmStringVoltage, fmRecharge, fmRipple };
  // A field with the captions that name it; the current fields refuse negative values with the
  // current's own text.
  struct TField {
    TQMSpinEdit* edit;
    plat::TGroupBox* group;
    plat::TLabel* label;
    bool current;
  };
  std::array<TField, 12> Fields() const;
  std::string FieldNameOf(const plat::TObject* aEdit) const;
  std::string Text(const char* aKey) const;
  void ApplyTexts();
  void FormatTempCaption();
  void SetUse(TFamily aFamily, plat::TGroupBox* aBox, bool aValue);
  // The element under the caller's read guard; false when it is gone (the system never is).
  bool Lookup(plat::TObject*& aObject) const;
  // Whether the element's limits of a kind can be edited as one value, and that value.
  bool Query(TqmAlarmType aKind, double& aValue) const;
  bool QueryPair(TqmAlarmType aHigh, TqmAlarmType aLow, double& aHighValue, double& aLowValue) const;
  bool Validate();
  bool CheckEntries();
  // The fields of the families that are blank as loaded (or as made uniform): not set in the
  // configuration, so leaving them blank is no incomplete entry.
  void NoteBlankFields();
  // Shows the internal-error text when the element is gone; true when it is there.
  bool ElementPresent();
  void MakeUniform(TFamily aFamily);
  void ResetLinkClick(TFamily aFamily);
  void ShowGraph(const std::string& aGroup);
  void ShowRangeError(const plat::TObject* aEdit, double aValue, double aLimit);

  std::set<const TQMSpinEdit*> fShownBlank;
  // The form's own boxes are up (OK's checks, a reset, a graph): a field that loses the focus to one
  // of them raises no range box of its own on top; OK's check names it.
  int fOwnBoxes = 0;
  std::string fTempCaption;
  TQMDataGrid& fGrid;
  TQMConfig& fConfig;
  TQMControl& fControl;
  // The element: kind and 0-based indexes of battery, string and cell (position in the string).
  TQMElement fElement = elSystem;
  int fBattery = -1, fString = -1, fCell = -1;
};
QM_DECLARE_TYPEINFO(TFrmAlarm);
