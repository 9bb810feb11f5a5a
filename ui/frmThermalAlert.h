#pragma once
// The thermal pop-up: tells the operator that a string has entered thermal warning or has been
// disconnected, pointing at the alerts panel. Created once by the program's main block and shown
// modally by the main window; going back to no warning closes it. Main thread.

#include "core/base/QMTypes.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

class TFormThermalAlert : public plat::TForm {
 public:
  static constexpr int kClientWidth = 435;
  static constexpr int kClientHeight = 150;

  explicit TFormThermalAlert(plat::TComponent* AOwner);

  plat::TImage* Image1;
  plat::TLabel* lblText;
  plat::TButton* btnOK;
  TlxLangLinked* lxLang1;
  TThermalState fState = trNotStarted;

  // trNotStarted and trDetected close the form; trWarn and trCutoff set the icon, caption and text.
  // Then the label is fitted to the form.
  void SetState(TThermalState aState);
  // The information icon.
  void FormCreate(plat::TObject* Sender);
  // The label's width: the form's width less its left edge less 20.
  void FormResize(plat::TObject* Sender);

 private:
  std::string Text(const char* aKey) const;
};
QM_DECLARE_TYPEINFO(TFormThermalAlert);
