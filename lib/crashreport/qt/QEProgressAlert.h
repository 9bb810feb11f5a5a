#pragma once
// The please-wait and progress box in Qt: a small tool window on top, without a close box, with
// the area's text and a bar of 0 to 1000. It belongs to the GUI thread; TIProgressAlert drives it
// through a handle. The window never outlives the QApplication: the application's end deletes the
// windows still there, and a box held longer (an exception kept in a static) finds its window gone.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "lib/crashreport/qixProgressAlert.h"

class QLabel;
class QProgressBar;

namespace qix::qt {

// The window only: the box reaches it through a handle of its own (not the window itself), which
// sees the window gone once the application took it.
class QEProgressAlertWindow : public QWidget {
 public:
  // `parentWindow`: one of the program's windows (as the reporter passes them: the widget's address),
  // disabled while this window exists; anything else is no parent.
  QEProgressAlertWindow(const std::u16string& title, const std::u16string& bitmapName,
                        const std::vector<std::u16string>& texts, bool activate, int slot, uintptr_t parentWindow = 0);
  ~QEProgressAlertWindow() override;
  void SetTitle(const std::u16string& title);
  void SetText(const std::u16string& text);
  void SetBar(int position);
  // Runs the window's waiting events without the user's input.
  void ProcessMessages();
  QLabel* Label() const { return label_; }
  QProgressBar* Bar() const { return bar_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* label_;
  QProgressBar* bar_;
  QPointer<QWidget> parent_;
};

// A box whose window is a QEProgressAlertWindow.
std::shared_ptr<TIProgressAlert> CreateQtProgressAlert(const std::u16string& title, const std::u16string& bitmapName);
// The boxes shown now (tests and screenshots).
std::vector<QEProgressAlertWindow*> OpenProgressAlerts();

}  // namespace qix::qt
