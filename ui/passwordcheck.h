#pragma once
// The settings password dialog. It guards the operator's settings actions (alarm-limit resets,
// autoset, configuration editing, the thermal disconnect test, the main window's protected menu
// entries) with the one fixed settings password. A correct entry stays valid for ten minutes,
// renewed by every use, so that a run of protected actions asks only once. The program's main block
// creates one process-wide instance (Frm_pw_edit); the thermal settings dialog makes its own, which
// starts closed, so that path always asks. Main thread, modal.

#include <string>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"

class TlxLangLinked;

class TFrm_pw_edit : public plat::TForm {
 public:
  static constexpr int kClientWidth = 289;
  static constexpr int kClientHeight = 121;
  // How long a correct entry (and each use after it) keeps the password valid.
  static constexpr double kValidDays = 10.0 / (24.0 * 60.0);

  explicit TFrm_pw_edit(plat::TComponent* AOwner);

  plat::TImage* Image1;
  plat::TLabel* Label1;
  plat::TEdit* Edt_pw_entry;
  plat::TButton* Btn_ok;
  plat::TButton* Btn_cancel;
  plat::TTimer* tmrClose;
  TlxLangLinked* lxLang1;

  // The result of the last use.
  bool valid_password() const { return FValid_password; }
  bool FValid_password = false;
  // The end of the validity window on the monotonic clock; unset at creation: never valid.
  plat::TTick fPasswordValidUntil;

  // The form the dialog belongs to and is centred on; nullptr: none.
  plat::TForm* ParentForm() const { return fParentForm; }
  void SetParentForm(plat::TForm* aForm);

  // While the window is open: valid, renewed, modal result 1 and nothing shown. Otherwise the
  // dialog modally.
  int ShowModal();
  // ShowModal, then valid_password.
  bool ValidatePassword();

  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  // Centres the dialog on its parent form.
  void FormActivate(plat::TObject* Sender);
  // Centres the dialog on a parent at these bounds, rounding down as the original did.
  void CentreOn(const plat::TRect& aParentBounds);
  void Btn_okClick(plat::TObject* Sender);
  void Btn_cancelClick(plat::TObject* Sender);
  // Enter (13) acts as OK.
  void Edt_pw_entryKeyPress(plat::TObject* Sender, char32_t& Key);
  void tmrCloseTimer(plat::TObject* Sender);

 protected:
  void Notification(plat::TComponent* AComponent, plat::TOperation Operation) override;

 private:
  std::string Text(const char* aKey, const char* aEnglish) const;
  bool WindowOpen() const;
  plat::TForm* fParentForm = nullptr;
};
QM_DECLARE_TYPEINFO(TFrm_pw_edit);

// The process-wide dialog; created by the program's main block, nullptr before.
extern TFrm_pw_edit* Frm_pw_edit;

// The protected actions' question: the process-wide dialog under aCaption (empty: "Password
// required" in the active language), centred on aForm (nullptr: no parent form), shown as
// ShowModal says; returns whether the password is valid. Without the process-wide dialog nothing
// can be asked: false, with the log line "Window not available: TFrm_pw_edit".
bool RequestPassword(const std::string& aCaption, plat::TForm* aForm);
