/*
 * Asks for the settings password and remembers a correct entry for a limited time.
 * fPasswordValidUntil carries that memory: a correct entry sets it, and each use before it runs
 * out moves it on, whether through ShowModal or FormShow. The answer travels in FValid_password
 * and not in the modal result, which is mrCancel even after a correct entry. RequestPassword
 * prepares the shared dialog's caption and parent, shows it and reads that answer.
 */
#include "ui/passwordcheck.h"

#include <cmath>

#include "core/base/SettingsPassword.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TFrm_pw_edit, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrm_pw_edit, "passwordcheck")

TFrm_pw_edit* Frm_pw_edit = nullptr;

namespace {

// Folds only A to Z, so other bytes pass unchanged. Btn_okClick runs both sides of its comparison
// through this, which makes the entry independent of ASCII case: 'Q' (81) becomes 81 - 65 + 97 =
// 113, 'q'.
std::string LowerAscii(std::string_view aText) {
  std::string out(aText);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The validity window runs on the monotonic clock, so that no step of the wall clock (a change of
// summer time, an operator setting it back) lengthens or cuts it.
plat::TTick Now() { return plat::TTick::Now(); }

template <class C>
C* Make(plat::TForm* aForm, const char* aName, int aLeft, int aTop, int aWidth, int aHeight) {
  auto* c = new C(aForm);
  c->SetName(aName);
  c->SetParent(aForm);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

}  // namespace

TFrm_pw_edit::TFrm_pw_edit(plat::TComponent* AOwner) : plat::TForm(AOwner) {
  SetName("Frm_pw_edit");
  SetCaption("Password required");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poDesigned;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  Image1 = Make<plat::TImage>(this, "Image1", 16, 16, 48, 48);
  Image1->SetPicture({"settings-password"});
  Label1 = Make<plat::TLabel>(this, "Label1", 80, 16, 193, 17);
  Label1->SetCaption("Enter user password");
  Edt_pw_entry = Make<plat::TEdit>(this, "Edt_pw_entry", 80, 38, 193, 23);
  Edt_pw_entry->PasswordChar = U'*';
  Edt_pw_entry->OnKeyPress = [this](plat::TObject* s, char32_t& k) { Edt_pw_entryKeyPress(s, k); };
  Btn_ok = Make<plat::TButton>(this, "Btn_ok", 80, 80, 89, 27);
  Btn_ok->SetCaption("OK");
  Btn_ok->OnClick = [this](plat::TObject* s) { Btn_okClick(s); };
  Btn_cancel = Make<plat::TButton>(this, "Btn_cancel", 184, 80, 89, 27);
  Btn_cancel->SetCaption("Cancel");
  Btn_cancel->Cancel = true;
  Btn_cancel->OnClick = [this](plat::TObject* s) { Btn_cancelClick(s); };

  tmrClose = new plat::TTimer(this);
  tmrClose->SetName("tmrClose");
  // Off until FormShow finds the window still open; running earlier, it would close a dialog that
  // is waiting for an entry.
  tmrClose->SetEnabled(false);
  tmrClose->SetInterval(200);
  tmrClose->OnTimer = [this](plat::TObject* s) { tmrCloseTimer(s); };

  lxLang1 = CreateFormLangLinked(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject*) { ApplyFormLangTexts(*lxLang1, *this, "TFrm_pw_edit"); };
  ApplyFormLangTexts(*lxLang1, *this, "TFrm_pw_edit");

  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  OnActivate = [this](plat::TObject* s) { FormActivate(s); };
  DoCreate();
}

std::string TFrm_pw_edit::Text(const char* aKey, const char* aEnglish) const {
  std::string text = lxLang1->GetTextOrDefault(aKey);
  // An empty lookup falls back to the English text, so the message box is not left blank.
  return text.empty() ? std::string(aEnglish) : text;
}

// The comparison is strict: at the end tick itself the window is already closed.
bool TFrm_pw_edit::WindowOpen() const { return Now() < fPasswordValidUntil; }

void TFrm_pw_edit::SetParentForm(plat::TForm* aForm) {
  // Setting the same form again must not register a second notification. On a real change the old
  // form is deregistered before the pointer moves, and the dialog itself counts as no parent.
  if (aForm == fParentForm) return;
  if (fParentForm) RemoveFreeNotification(fParentForm);
  fParentForm = aForm == this ? nullptr : aForm;
  if (fParentForm) FreeNotification(fParentForm);
}

void TFrm_pw_edit::Notification(plat::TComponent* AComponent, plat::TOperation Operation) {
  plat::TForm::Notification(AComponent, Operation);
  // Drops the pointer when the parent form is destroyed; otherwise FormActivate would read the
  // bounds of a form that is gone.
  if (Operation == plat::opRemove && AComponent == fParentForm) fParentForm = nullptr;
}

int TFrm_pw_edit::ShowModal() {
  if (WindowOpen()) {
    // FormShow does not run on this path, so the result and the renewal have to be set here.
    FValid_password = true;
    fPasswordValidUntil = Now().After(kValidDays);
    return plat::mrOk;
  }
  return plat::TForm::ShowModal();
}

bool TFrm_pw_edit::ValidatePassword() {
  ShowModal();
  return FValid_password;
}

void TFrm_pw_edit::FormCreate(plat::TObject*) { fPasswordValidUntil = plat::TTick(); }

void TFrm_pw_edit::FormShow(plat::TObject*) {
  Edt_pw_entry->SetFocus();
  Edt_pw_entry->SetText("");
  // Clears the result of the previous use, so a dialog closed without a correct entry answers
  // false.
  FValid_password = false;
  // Shown directly (a caller that sets its own caption) while the window is still open: the use
  // counts, and the dialog goes away by itself.
  if (WindowOpen()) {
    FValid_password = true;
    fPasswordValidUntil = Now().After(kValidDays);
    tmrClose->SetEnabled(true);
  }
}

// The floor matters when the dialog is larger than the parent. With a parent height of 100 and a
// dialog height of 121 the offset is 50 - 60.5 = -10.5, which becomes -11; the cast alone would
// give -10.
void TFrm_pw_edit::CentreOn(const plat::TRect& aParentBounds) {
  const int top = aParentBounds.Top + static_cast<int>(std::floor(aParentBounds.Height() / 2.0 - Height() / 2.0));
  const int left = aParentBounds.Left + static_cast<int>(std::floor(aParentBounds.Width() / 2.0 - Width() / 2.0));
  SetBounds(left, top, Width(), Height());
}

void TFrm_pw_edit::FormActivate(plat::TObject*) {
  if (fParentForm) CentreOn(fParentForm->BoundsRect());
}

void TFrm_pw_edit::Btn_okClick(plat::TObject*) {
  if (LowerAscii(Edt_pw_entry->Text()) == LowerAscii(kSettingsPassword)) {
    FValid_password = true;
    fPasswordValidUntil = Now().After(kValidDays);
  } else {
    plat::Dialogs().MessageDlg(Text("IDS_110000", "Incorrect user password . . . ") + "\r" +
                                   Text("IDS_110001", "This facility disabled !"),
                               plat::TMsgDlgType::mtWarning, plat::mbOK);
    // fPasswordValidUntil is left alone here: a wrong entry opens no window. The dialog still
    // closes below, so another try needs a new call.
    FValid_password = false;
  }
  // Callers look only at valid_password.
  SetModalResult(plat::mrCancel);
}

void TFrm_pw_edit::Btn_cancelClick(plat::TObject*) { SetModalResult(plat::mrCancel); }

void TFrm_pw_edit::Edt_pw_entryKeyPress(plat::TObject* Sender, char32_t& Key) {
  if (Key != 13) return;
  // Swallows the Enter key so that the edit field does not handle it as well.
  Key = 0;
  Btn_okClick(Sender);
}

void TFrm_pw_edit::tmrCloseTimer(plat::TObject*) {
  // Makes the timer fire once per showing; FormShow switches it on again when needed.
  tmrClose->SetEnabled(false);
  SetModalResult(plat::mrOk);
}

bool RequestPassword(const std::string& aCaption, plat::TForm* aForm) {
  if (!Frm_pw_edit) {
    plat::FormLog("Window not available: TFrm_pw_edit");
    return false;
  }
  Frm_pw_edit->SetCaption(aCaption.empty() ? Frm_pw_edit->lxLang1->GetTextOrDefault("dlgPasswordRequired") : aCaption);
  Frm_pw_edit->SetParentForm(aForm);
  Frm_pw_edit->Position = plat::poDesigned;
  Frm_pw_edit->ShowModal();
  return Frm_pw_edit->valid_password();
}
