#pragma once
// The thermal-runaway protection of one string: whether it is on, the cell-voltage and
// string-temperature limits, and a test of the string's disconnect relay (always behind the
// settings password). Modal, centred on its owner; a save writes the string's settings file at
// once. Main thread; the string is read and written under the model's guard, one value at a time.

#include <memory>
#include <string>

#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"
#include "ui/QMSpinEdit.h"

class TBattery_string;
class TlxLangLinked;
class TQMConfig;
class TQMControl;
class TQMSystem;

class TFrmThermalSettings : public plat::TForm {
 public:
  static constexpr int kClientWidth = 321;
  static constexpr int kClientHeight = 201;
  // Relays of a thermal controller: the clamp's measurement port + 5.
  static constexpr int kRelayOffset = 5;

  TFrmThermalSettings(plat::TComponent* aOwner, TQMControl& aControl, TQMConfig& aConfig, TQMSystem& aSystem);
  ~TFrmThermalSettings() override;

  plat::TCheckBox* cbEnabled;
  plat::TGroupBox* grpConfigure;
  plat::TLabel* lblCellVoltage;
  TQMSpinEdit* spinVoltage;
  plat::TLabel* lblVoltUnits;
  plat::TLabel* lblStringTemp;
  TQMSpinEdit* spinTemperature;
  plat::TLabel* lblTempUnits;
  plat::TButton* btnSave;
  plat::TButton* btnCancel;
  plat::TLabel* lblTestStringDisconnect;
  TlxLangLinked* lxLang1;

  // Shows the dialog for aString (1 after a save, 2 otherwise). Without a string (or through the
  // plain Show and ShowModal) it raises "Error - Pass a TBattery_String object reference to
  // ShowModal".
  int ShowModal(TBattery_string* aString);
  int ShowModal();
  void Show();

  void FormShow(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void cbEnabledClick(plat::TObject* Sender);
  void btnSaveClick(plat::TObject* Sender);
  void onClickTestDisconnect(plat::TObject* Sender);

 private:
  std::string Text(const char* aKey) const;
  // The field's entry is blank or a number within its range; otherwise one box names the field by
  // its label, and the focus goes there.
  bool CheckField(TQMSpinEdit& aEdit, const plat::TLabel& aLabel);
  // The group's controls, at any depth, take its enabled state.
  static void EnableChildren(plat::TControlBase& aParent, bool aEnabled);
  // Ends the modal run with Cancel once the show is over (the run must have started to end).
  void CloseLater();
  TBattery_string* fString = nullptr;
  TQMSystem& fSystem;
  TQMControl& fControl;
  TQMConfig& fConfig;
  std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
QM_DECLARE_TYPEINFO(TFrmThermalSettings);
