#pragma once
// The calculate-alarms dialog: the operator sets the ohmic limits of one string or of the whole
// system from the latest ohmic readings (outliers reviewed first), which arms the timer that
// recalculates them from the history some weeks later. The calculation, backup, writing and timer
// live in TOhmicAutoset, which the daily rollover uses without this dialog. Main thread.

#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/Spin.h"
#include "platform/StdCtrls.h"
#include "ui/OhmicAutoset.h"

class TlxLangLinked;
class TQMSystem;
class TBattery_string;
class TAutosetConfig;

class TCalculateAlarmsForm : public plat::TForm {
 public:
  static constexpr int kClientWidth = 530;
  static constexpr int kClientHeight = 246;

  // The owner is not used: the dialog is always freed by its creator.
  TCalculateAlarmsForm(plat::TComponent* aOwner, TAutosetConfig& aAutosetConfig, TQMSystem* aQMSystem);
  // Raises "Cannot call this constructor directly.".
  explicit TCalculateAlarmsForm(plat::TComponent* aOwner);
  ~TCalculateAlarmsForm() override;

  plat::TImage* Image1;
  plat::TLabel *lblInfo, *lblTargetHardware, *lblHighDesc;
  plat::TGroupBox* grpOhmicSettings;
  plat::TLabel *lblPercent, *lblPercentUnit;
  plat::TSpinEdit* spnPercent;
  plat::TCheckBox* cbDefaultPercent;
  plat::TButton *btnContinue, *btnAbort;
  TlxLangLinked* lxLang1;

  TQMDataGrid* ConfigGrid = nullptr;
  TQMDataGrid* DataGrid = nullptr;
  plat::IMessageSink* NotifyHandle = nullptr;
  // The size the dialog keeps once shown (0: not shown yet).
  int FixedWidth = 0, FixedHeight = 0;

  // Modal results: 1 limits set, 2 aborted, 3 a check or the run failed.
  int ShowSystemModal();
  int ShowStringModal(TBattery_string& aString);
  // Raises "Use either ShowSystemModal or ShowStringModal".
  int ShowModal();

  // The rollover's hook: the timer run without a window (TOhmicAutoset).
  static void TriggerAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                                  TAutosetConfig& aAutosetConfig);
  bool OnTimerAutoset();

  // Handlers.
  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  void btnContinueClick(plat::TObject* Sender);
  void btnAbortClick(plat::TObject* Sender);
  void cbDefaultPercentClick(plat::TObject* Sender);

  // The run of the dialog with the percentage given: false when missing data or the operator's
  // review stopped it.
  bool RunAutoset(int aPercent);

  // Checks; each shows its message and answers false when the run may not go on.
  bool CheckHistorySpan();
  bool CheckNotAlreadyRun();
  bool CheckUniformOhmicLimits(int aBattNo = 0, int aStrNo = 0);
  bool CheckOhmicDataPresent();
  bool CheckNoOhmicAlarms(const TBattery_string& aString);
  bool ConfirmRerun();

  TOhmicAutoset& Autoset() { return fAutoset; }
  int BattNo() const { return fBattNo; }
  int StrNo() const { return fStrNo; }
  int DefaultPercent() const { return fDefaultPercent; }

 private:
  std::string Text(const char* aKey) const;
  // A limit autoset refused, in the operator's language.
  std::string RefusalText(const EAutosetLimit& aRefusal) const;
  // The percentage field as a whole number from 0 to 100; otherwise one box names the field and
  // the focus goes there. The field keeps what was typed: nothing brings it into range unasked.
  bool ReadPercent(int& aPercent);
  void ShowDefaultPercent();
  void PrepareAutoset();
  TQMSystem* fQMSystem = nullptr;
  TAutosetConfig* fAutosetConfig = nullptr;
  TOhmicAutoset fAutoset;
  TBattery_string* fString = nullptr;
  int fDefaultPercent = 25;
  int fBattNo = 0, fStrNo = 0;
  bool fWarnAnomalies = true;
};
QM_DECLARE_TYPEINFO(TCalculateAlarmsForm);

// Installs TCalculateAlarmsForm::TriggerAutosetTimer as the daily rollover's hook; the program's
// start-up calls it, with or without windows.
void InstallCalculateAlarmsTimer();
