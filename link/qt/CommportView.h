#pragma once
// The view of the BMS port selection dialog: a small dialog, always on top, with the widgets of the
// form's label, combo box and buttons at their bounds, its caption as title, its size fixed. Enter
// presses OK, Escape presses Cancel; the close box asks the form to close (the modal run ends as
// cancelled, nothing reported). GUI thread only.

#include <QDialog>

#include "link/Commportdlg.h"

namespace linkqt {

class QmCommportView final : public QDialog, public plat::IControlObserver {
 public:
  explicit QmCommportView(TFrmCommportdlg& aForm);
  ~QmCommportView() override;

  TFrmCommportdlg* Form() const { return form_; }

  void ControlChanged(plat::TControlBase& aControl, unsigned aWhat) override;
  void ControlDestroying(plat::TControlBase& aControl) override;

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void reject() override;

 private:
  TFrmCommportdlg* form_;
};

}  // namespace linkqt
