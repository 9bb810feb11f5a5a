#pragma once
// The view of the main window: a top-level window titled exactly with the form's caption, with the
// form's menu bar above its client area, whose size the form follows (the form lays out its
// controls and cells), and whose close box asks the form (which may refuse). Each menu runs its
// opening rule as it opens. GUI thread only.

#include <QMenuBar>
#include <QResizeEvent>

#include "ui/qt/widgets/FormView.h"

class TFrmQMMain;

namespace uiqt {

class QmMainWindow final : public QmFormView {
 public:
  explicit QmMainWindow(TFrmQMMain& aForm);
  QMenuBar* MenuBar() const { return bar_; }

 protected:
  void resizeEvent(QResizeEvent* aEvent) override;

 private:
  QMenuBar* bar_;
};

// Registers the view of "TFrmQMMain".
void RegisterMainWindowView();

}  // namespace uiqt
