#pragma once
// The Qt view of the exception box: a dialog on top of the program's windows whose widgets sit
// where the box's layout puts them, with the details tabs in its sizeable kind. It shows the box
// and forwards the user's input; what a key or button does is the box's business.

#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <functional>
#include <QPushButton>
#include <QTimer>

#include "lib/crashreport/qt/QEBoxButtons.h"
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

// A picture blended over a background colour (a null image when the picture is empty).
QImage BlendedPicture(const TQEPicture& picture, QColor background);

// A button of the full box, composed in the dialog's one off-screen image: flat (light until it
// has the focus, then white on a dark face) or the style's own frame; its picture; the countdown's
// line; short fades when the focus moves or it is clicked.
class QEBoxButton : public QPushButton {
 public:
  // What a button is drawn in: text, face, and the shift of the face.
  struct Look {
    uint32_t text = 0, back = 0, dec = 0;
  };
  QEBoxButton(TExceptionBox& box, int ordinal, QImage& scratch, TQEFlashGate& gate, QWidget* parent);
  int Ordinal() const { return ordinal_; }
  bool Flashing() const { return frame_ > 0; }
  // The look at rest: by the focus (flat) or always the same (the style's frame).
  Look Resting(bool focused) const;
  // A fade from one look to another in kFlashFrames frames; `then` runs after the last.
  void Flash(Look from, Look to, std::function<void()> then = {});
  // A click's animation: a flat button fades to its unfocused look and back, unless a fade ended
  // less than the pause ago; the show button fades its caption away.
  void ClickFlash();
  std::function<void(QEBoxButton*)> OnFocusIn;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void Compose(Look look, bool focused);
  uint32_t Face() const;
  uint32_t DarkShadow() const;

  TExceptionBox& box_;
  int ordinal_;
  QImage& scratch_;
  TQEFlashGate& gate_;
  TQEPicture picture_;
  QTimer flash_;
  int frame_ = 0;
  Look from_, to_;
  std::function<void()> then_;
};

class QEExceptionDialog : public QDialog {
 public:
  QEExceptionDialog(TExceptionBox& box, const QFont& font);
  ~QEExceptionDialog() override;
  TExceptionBox& Box() { return box_; }
  QEReportDetails* Details() const { return details_; }
  QPushButton* Button(int ordinal) const { return buttons_[ordinal]; }
  // The one image every button is composed in, as wide as the widest.
  const QImage& Scratch() const { return scratch_; }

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
  QImage scratch_;
  TQEFlashGate gate_;
  QEBoxButton* lastFocused_ = nullptr;
  bool closing_ = false;
};

}  // namespace qix::qt
