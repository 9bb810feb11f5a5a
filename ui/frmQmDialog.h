#pragma once
// An information box with a replaceable text and an OK action: the main window keeps one for the
// notice that cells were disabled after a link failure, sets its text for each notice and shows it
// modally. Main thread.

#include <functional>
#include <string>

#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

// A procedure that takes the sender.
using TNotifyAnon = std::function<void(plat::TObject* Sender)>;

class TFrmQmDialog : public plat::TForm {
 public:
  static constexpr int kClientWidth = 377;
  static constexpr int kClientHeight = 137;

  // The window caption becomes aTitle, the label's text aCaption.
  TFrmQmDialog(plat::TComponent* Owner, std::string Title, std::string Caption);

  plat::TImage* Image1;
  plat::TLabel* lblText;
  plat::TButton* btnOK;
  TlxLangLinked* lxLang1;
  std::string fTitle;
  TNotifyAnon OnOK;

  std::string Text() const { return lblText->Caption(); }
  void SetText(std::string aText) { lblText->SetCaption(std::move(aText)); }
  // A new window caption, kept over later language changes as the first one is.
  void SetTitle(std::string aTitle) {
    fTitle = std::move(aTitle);
    SetCaption(fTitle);
  }

  // The icon, the window caption from fTitle, the label as wide as the form allows.
  void FormCreate(plat::TObject* Sender);
  // OnOK with the button as sender; the button's modal result ends a modal run.
  void btnOKClick(plat::TObject* Sender);

 private:
  void ApplyTexts();
};
QM_DECLARE_TYPEINFO(TFrmQmDialog);
