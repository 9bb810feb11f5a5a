#pragma once
// The view of the main window: a top-level window titled exactly with the form's caption, with the
// form's menu bar above its client area, whose size the form follows (the form lays out its
// controls and cells), and whose close box asks the form (which may refuse). Each menu runs its
// opening rule as it opens. The form previews every key typed anywhere in the window, also those
// that a focused list or field would keep for itself; Escape never closes the window. GUI thread
// only.

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QResizeEvent>

#include "ui/qt/widgets/FormView.h"

class TFrmQMMain;

namespace uiqt {

class QmMainWindow final : public QmFormView {
 public:
  explicit QmMainWindow(TFrmQMMain& aForm);
  QMenuBar* MenuBar() const { return bar_; }
  ~QmMainWindow() override;

 protected:
  void resizeEvent(QResizeEvent* aEvent) override;
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;
  void keyPressEvent(QKeyEvent* aEvent) override;

 private:
  QMenuBar* bar_;
  // The key event the filter already gave the form, so that it is not given twice on its way up to
  // the window. A child may keep the event, and the next one may reuse its address: the time stamp
  // and key tell them apart.
  bool IsPreviewed(const QKeyEvent* aEvent) const;
  // Shows the status bar's hint for the panel under the cursor; false for any other widget.
  bool StatusBarToolTip(QObject* aWatched, QHelpEvent* aEvent);
  // Gives the key to the form; true when the form consumed it.
  bool Preview(QKeyEvent* aEvent);
  const QKeyEvent* previewed_ = nullptr;
  quint64 previewedTime_ = 0;
  int previewedKey_ = 0;
};

// Registers the view of "TFrmQMMain".
void RegisterMainWindowView();

}  // namespace uiqt
