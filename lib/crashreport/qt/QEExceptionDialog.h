#pragma once
// The Qt view of the exception box: a dialog on top of the program's windows whose widgets sit
// where the box's layout puts them, with the details tabs in its sizeable kind. It shows the box
// and forwards the user's input; what a key or button does is the box's business.

#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QPushButton>
#include <QTimer>

#include "lib/crashreport/qixExceptBox.h"

class QLabel;
class QTabBar;
class QPlainTextEdit;

namespace qix::qt {
class QEReportDetails;
}

namespace qix::qt {

// Measures of the dialog's font (Tahoma 11 pixels where it exists).
class QtTextMeasure : public IQETextMeasure {
 public:
  QtTextMeasure();
  int TextWidth(const std::u16string& text) override;
  void WrappedSize(const std::u16string& text, int width, int& w, int& h) override;
  const QFont& Font() const { return font_; }

 private:
  QFont font_;
};

// The screen as the box needs it.
TQEScreen CurrentScreen();

// A button of the full box: flat, light until it has the focus, then white on a dark face; the
// countdown draws its line on it.
class QEBoxButton : public QPushButton {
 public:
  QEBoxButton(TExceptionBox& box, int ordinal, QWidget* parent);
  int Ordinal() const { return ordinal_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TExceptionBox& box_;
  int ordinal_;
};

class QEExceptionDialog : public QDialog {
 public:
  QEExceptionDialog(TExceptionBox& box, const QFont& font);
  ~QEExceptionDialog() override;
  TExceptionBox& Box() { return box_; }
  QEReportDetails* Details() const { return details_; }
  QPushButton* Button(int ordinal) const { return buttons_[ordinal]; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PlaceChildren();

  TExceptionBox& box_;
  QLabel* text_ = nullptr;
  QLabel* icon_ = nullptr;
  QPushButton* buttons_[7] = {};
  QEReportDetails* details_ = nullptr;
  QTimer countdown_;
  bool closing_ = false;
};

}  // namespace qix::qt
