#pragma once
// The view of the main window: a top-level window titled exactly with the form's caption, whose
// size the form follows (the form lays out its controls and cells), and whose close box asks the
// form (which may refuse). GUI thread only.

#include <QResizeEvent>

#include "ui/qt/widgets/FormView.h"

class TFrmQMMain;

namespace uiqt {

class QmMainWindow final : public QmFormView {
 public:
  explicit QmMainWindow(TFrmQMMain& aForm);

 protected:
  void resizeEvent(QResizeEvent* aEvent) override;
};

// Registers the view of "TFrmQMMain".
void RegisterMainWindowView();

}  // namespace uiqt
