#pragma once
// The view of a form: a dialog window with the widgets of the form's controls at their bounds, its
// caption as title and its client size (fixed for dialog and single borders). The close box asks the
// form to close (the form decides); with KeyPreview every key goes to the form first; Enter presses
// the default button, Escape the cancel button or closes. GUI thread only.

#include <QDialog>
#include <cstdint>

#include "platform/Forms.h"

namespace uiqt {

class ControlBinding;

class QmFormView : public QDialog {
 public:
  explicit QmFormView(plat::TForm& aForm);
  plat::TForm* Form() const;

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void keyPressEvent(QKeyEvent* aEvent) override;
  void reject() override;

 private:
  void Sync();
  ControlBinding* binding_;
};

// The generic view of a form (for plat::qt::RegisterFormView).
QWidget* CreateFormView(plat::TForm& aForm);

// The virtual key code of a Qt key (letters, digits, Enter, Escape, function keys ...), 0 for none.
uint16_t VirtualKeyOf(int aQtKey);

}  // namespace uiqt
