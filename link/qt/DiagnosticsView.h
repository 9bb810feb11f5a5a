#pragma once
// The view of the diagnostics window: a dialog with the form's "File" menu above the widgets of its
// controls at their bounds, its caption as title, its client size fixed. It only shows the form and
// hands the operator's input to it: the close box and Escape ask the form to close, menu entries
// run their items; the controls' widgets forward clicks, keys, focus moves and mouse presses with
// their keys. When the form asks to be painted at once (before a link call that blocks the main
// thread) the view paints itself before the form goes on. GUI thread only.

#include <QDialog>

#include "link/Sys_Main.h"

class QMenuBar;

namespace linkqt {

class QmDiagnosticsView final : public QDialog, public plat::IControlObserver {
 public:
  explicit QmDiagnosticsView(TDiagnostics_Form& aForm);
  ~QmDiagnosticsView() override;

  TDiagnostics_Form* Form() const { return form_; }
  QMenuBar* MenuBar() const { return menuBar_; }
  // The widget that holds the controls' widgets (the form's client area).
  QWidget* Client() const { return client_; }

  void ControlChanged(plat::TControlBase& aControl, unsigned aWhat) override;
  void ControlDestroying(plat::TControlBase& aControl) override;

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void reject() override;

 private:
  void Sync();
  TDiagnostics_Form* form_;
  QMenuBar* menuBar_;
  QWidget* client_;
};

}  // namespace linkqt
