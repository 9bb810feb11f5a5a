/*
 * Shows the reporter's assistant forms as Qt windows, while the form object (TNVForm) keeps the
 * logic and knows no Qt. RunForm puts a TFormWindow on the stack and hands it to the form's
 * RunModalIn; the form then drives it through INVFormWindow to measure text, create controls, run
 * the loop and end it with Destroy. Qt events travel the other way: clicks, keys, text changes,
 * timer ticks and close requests become calls of the form's Handle methods. Painting reads the
 * form's items afresh each time, with free drawing functions shared by the window and its
 * owner-drawn buttons. Colours are packed integers with red in the low byte.
 */
#include "lib/crashreport/qt/QEAssistantForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstring>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixGuiWindowSide.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"

namespace qix::qt {
namespace {

// Packed colours hold red in the low byte, then green, then blue: 0x0000FF is pure red and
// 0xFF0000 pure blue. W is the inverse and drops alpha.
QColor Q(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
uint32_t W(const QColor& c) { return uint32_t(c.red()) | uint32_t(c.green()) << 8 | uint32_t(c.blue()) << 16; }

// The size is in pixels, so text keeps its size whatever the screen's DPI. Measuring and drawing
// both build their fonts here; with different fonts, the form's layout would no longer fit the
// painted text.
QFont MakeFont(const TNVFont& f) {
  QFont font(QString::fromStdU16String(f.face));
  font.setPixelSize(f.pixelHeight);
  font.setBold(f.bold);
  font.setStyleStrategy(QFont::NoAntialias);
  return font;
}

// Inclusive span of pixels.
void FillSpan(QPainter& p, int x1, int y1, uint32_t c, int y2, int x2) {
  // Both corners belong to the span, so x1 == x2 still fills one column. Inverted spans draw
  // nothing, which callers rely on when nothing is left to fill. Note the argument order: the
  // colour comes before y2 and x2.
  if (x2 < x1 || y2 < y1) return;
  p.fillRect(QRect(QPoint(x1, y1), QPoint(x2, y2)), Q(c));
}
// TNVRect excludes its right and bottom edges, hence the -1 for the inclusive span. For {0, 0, 10,
// 10}, grow 0 fills pixels 0 to 9 and grow -2 fills 2 to 7.
void FillBox(QPainter& p, const TNVRect& r, int grow, uint32_t c) {
  FillSpan(p, r.left - grow, r.top - grow, c, r.bottom + grow - 1, r.right + grow - 1);
}
// A line of a one-pixel pen without its end point; a dotted pen puts the background colour in
// its gaps.
void Line(QPainter& p, int x1, int y1, int x2, int y2, uint32_t pen, uint32_t bg, bool dotted) {
  // Each step moves by at most one pixel per axis, so the line must be horizontal, vertical or at
  // exactly 45 degrees; any other slope would miss the end point and the loop would run on. Equal
  // end points draw nothing.
  const int dx = x2 > x1 ? 1 : x2 < x1 ? -1 : 0, dy = y2 > y1 ? 1 : y2 < y1 ? -1 : 0;
  int n = 0;
  for (int x = x1, y = y1; x != x2 || y != y2; x += dx, y += dy, ++n)
    p.fillRect(QRect(x, y, 1, 1), Q(!dotted || n % 2 == 0 ? pen : bg));
}
// Extra width grows inward: pass k shifts each of the four lines k pixels towards the centre, so
// x1, y1, x2 and y2 stay the outer bounds.
void FrameBox(QPainter& p, int x1, int y1, uint32_t pen, uint32_t bg, bool dotted, int width, int y2, int x2) {
  for (int k = 0; k < width; ++k) {
    Line(p, x1, y1 + k, x2, y1 + k, pen, bg, dotted);
    Line(p, x1 + k, y1, x1 + k, y2, pen, bg, dotted);
    Line(p, x2, y2 - k, x1, y2 - k, pen, bg, dotted);
    Line(p, x2 - k, y2, x2 - k, y1, pen, bg, dotted);
  }
}
// Takes an exclusive TNVRect and converts it to the inclusive corners of FrameBox, with the same
// meaning of grow as in FillBox.
void OutlineRect(QPainter& p, const TNVRect& r, int grow, uint32_t pen, uint32_t bg, bool dotted, int width) {
  FrameBox(p, r.left - grow, r.top - grow, pen, bg, dotted, width, r.bottom + grow - 1, r.right + grow - 1);
}
// A boxW of 0 means that x and y are the text's top left corner, and boxH is ignored. Otherwise
// the text is centred in the box: a 60-pixel text in a 100-pixel box starts at x + 20.
void DrawLabelText(QPainter& p, int x, int y, int boxH, int boxW, uint32_t colour, bool halo, const TNVFont& font,
                   const QString& text) {
  const QFont f = MakeFont(font);
  p.setFont(f);
  const QFontMetrics fm(f);
  if (boxW != 0) {
    x += (boxW - fm.horizontalAdvance(text)) / 2;
    y += (boxH - fm.height()) / 2;
  }
  // The 4000-pixel rectangle leaves room for long captions, so alignment at the top left alone
  // decides where the text lands.
  auto at = [&](int ax, int ay, uint32_t c) {
    p.setPen(Q(c));
    p.drawText(QRect(ax, ay, 4000, fm.height() + 4), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  };
  // The halo is eight white copies shifted by one pixel in every direction. The coloured text must
  // come last, or the copies would cover it.
  if (halo)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (dx || dy) at(x + dx, y + dy, 0xFFFFFF);
  at(x, y, colour);
}

// Rows are copied one at a time because the two images may pad their lines differently. Each
// bitmap row must hold four bytes per pixel in the layout of Format_RGB32. The result owns its
// pixels and does not depend on the bitmap afterwards.
QImage ImageOf(INVBitmap& b) {
  QImage img(b.GetWidth(), b.GetHeight(), QImage::Format_RGB32);
  for (int y = 0; y < b.GetHeight(); ++y) std::memcpy(img.scanLine(y), b.ScanLine(y), size_t(b.GetWidth()) * 4);
  return img;
}

}  // namespace

// The initialiser is positional, so its order must match the fields of TNVColors. Since painting
// calls this each time, a palette change shows at the next repaint.
TNVColors ColorsOf(const QWidget& w) {
  const QPalette& pal = w.palette();
  return {W(pal.color(QPalette::Button)), W(pal.color(QPalette::Dark)), W(pal.color(QPalette::Base)),
          W(pal.color(QPalette::WindowText)), W(pal.color(QPalette::Shadow))};
}

// The layers go from back to front: lightened background, inner panel down to 10 pixels above
// ContinueTop, its dotted frame, the message, then the step display at the top right.
void PaintFormBackground(QPainter& p, const TNVForm& form, const TNVColors& c) {
  const int fw = form.FWidth, fh = form.FHeight, t = form.ContinueTop();
  FillSpan(p, 0, 0, ShiftColor(c.face, 0x080808, true), fh, fw);
  FillSpan(p, 8, 25, c.face, t - 10, fw - 9);
  FrameBox(p, 8, 25, ShiftColor(c.face, 0x101010, false), c.face, true, 2, t - 10, fw - 9);
  DrawLabelText(p, 11, 6, 0, 0, c.darkShadow, true, kArial15Bold, QString::fromStdU16String(form.FMessage));
  // Left edge of the tile behind the current step number. With 3 steps and step 1 current it is fw
  // - 67, while the number 1 is drawn at fw - 60; the number stays 7 pixels inside the tile for
  // every step, because both move by 19.
  const int x0 = fw - ((form.FSteps - form.FStep) * 19 + 29);
  FillSpan(p, x0, 2, c.shadow, 22, x0 + 20);
  FillSpan(p, x0 + 2, 4, c.window, 7, x0 + 18);
  // The gradient starts at the plain window colour, since 7 * 0x020202 equals 0x0E0E0E, and
  // darkens by 2 per channel and row. A white window colour ends at 0xE7E7E7 for y = 19. Each span
  // is two rows high and the next one overwrites its second row.
  for (int y = 7; y <= 19; ++y) FillSpan(p, x0 + 2, y, c.window - uint32_t(y) * 0x020202 + 0x0E0E0E, y + 1, x0 + 18);
  for (int i = 1; i <= form.FSteps; ++i) {
    const int x = fw - form.FSteps * 19 - 3 + (i - 1) * 19;
    const bool current = i == form.FStep;
    DrawLabelText(p, x, 4, 0, 0, current ? c.text : c.shadow, current, kArial15Bold, QString::number(i));
  }
}

// Disabled takes precedence over focus, and the remaining case is the normal look. The pressed bit
// makes no difference here. The colour step and outline pen come from the button's FIndex through
// MainButtonScheme.
void DrawMainButton(QPainter& p, const TNVForm& form, const TNVButton& button, unsigned state, int w, int h,
                    const TNVColors& c) {
  const TNVRect r{0, 0, w, h};
  const QString caption = QString::fromStdU16String(button.Caption());
  uint32_t step, pen;
  MainButtonScheme(button.FIndex, step, pen);
  if (state & kOdsDisabled) {
    FillBox(p, r, 0, c.face);
    FillBox(p, r, -2, ShiftColor(c.face, 0x101010, true));
    DrawLabelText(p, r.left, r.top, h, w, ShiftColor(c.face, 0x141414, false), false, kArial15, caption);
  } else if (state & kOdsFocus) {
    FillBox(p, r, 0, c.text);
    uint32_t col = 0;
    uint32_t last = 0;
    // Runs from the bottom up, starting at black and getting lighter by 0x060606 - 3 * step per
    // row, so the next span overwrites the lower row of the overlap only in the order used here.
    for (int y = r.bottom - 3; y >= r.top + 2; --y) {
      FillSpan(p, r.left + 2, y, col, y + 1, r.right - 2);
      last = col;
      col += 0x060606 - 3 * step;
    }
    (void)last;
    OutlineRect(p, r, -3, pen, col, true, 1);
    DrawLabelText(p, r.left, r.top, h, w, c.window, false, kArial15, caption);
  } else {
    FillBox(p, r, 0, c.shadow);
    FillBox(p, r, -2, c.face);
    uint32_t col = 0xFFFFFF;
    // The colour changes after odd rows only, so rows 4 and 5 share a shade, then 6 and 7. For a
    // height of 30 the rows run from 3 to 26, and the last one is white less 12 steps.
    for (int y = r.top + 3; y <= r.bottom - 4; ++y) {
      FillSpan(p, r.left + 3, y, col, y + 1, r.right - 3);
      if (y % 2 != 0) col -= step;
    }
    DrawLabelText(p, r.left, r.top, h, w, c.text, true, kArial15, caption);
  }
  (void)form;
}

// The box is a square as wide as the control is high, and the caption starts 4 pixels to its
// right. The mark follows the item's FChecked, not the widget's own checked state, so the form's
// value is what the user sees.
void DrawCheckBox(QPainter& p, const TNVCheckBox& box, unsigned state, int w, int h, const TNVColors& c) {
  const TNVRect r{0, 0, w, h};
  FillBox(p, r, 0, c.face);
  const TNVRect square{r.left, r.top, r.left + h, r.bottom};
  const int textLeft = r.left + h + 4;
  FillBox(p, square, 0, LightFaceColor(c.face));
  FillBox(p, square, -2, (state & (kOdsSelected | kOdsDisabled)) ? c.face : c.window);
  const uint32_t m = (state & kOdsDisabled) ? c.shadow : c.text;
  if (box.FChecked) {
    // The check mark as a path: a short stroke down to the right, a long one up.
    const double s = h / 13.0;
    // The points are laid out for a 13-pixel square and scaled by s. At h = 13 they are (3, 6),
    // (5.5, 8.5) and (10, 3.5) with a pen 2 wide.
    QPainterPath path;
    path.moveTo(3 * s, 6 * s);
    path.lineTo(5.5 * s, 8.5 * s);
    path.lineTo(10 * s, 3.5 * s);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Q(m), std::max(1.0, 2 * s), Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawPath(path);
    p.restore();
  }
  const QString caption = QString::fromStdU16String(box.FCaption);
  // A disabled caption is drawn twice, first in the window colour one pixel down and right, then
  // in the shadow colour over it, which gives an engraved look.
  if (state & kOdsDisabled) DrawLabelText(p, textLeft + 2, r.top + 1, 0, 0, c.window, false, kTahoma11, caption);
  DrawLabelText(p, textLeft + 1, r.top, 0, 0, m, false, kTahoma11, caption);
  if (state & kOdsFocus) {
    p.save();
    QPen dots(Q(c.text));
    dots.setStyle(Qt::DotLine);
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    // A rectangle drawn with a one-pixel pen reaches one pixel beyond its given width and height,
    // so h - 1 keeps the lower edge inside the control. The maximum guards controls too narrow for
    // any caption.
    p.drawRect(QRect(textLeft, r.top, std::max(0, r.right - 2 - textLeft - 1), h - 1));
    p.restore();
  }
}

// Draws what lies on the form's own surface: edit frames and images. Items of other kinds are
// skipped.
void PaintItemsOnForm(QPainter& p, const TNVForm& form, const TNVColors& c) {
  for (const auto& item : form.FItems) {
    if (auto edit = dynamic_cast<const TNVEdit*>(item.get())) {
      const TNVRect r = edit->FRect;
      if (edit->FHandle && edit->FHandle->Alive() && edit->FHandle->Focused()) {
        // Built from the outside in: a shadow ring one pixel outside the rectangle, its bottom and
        // right sides overpainted in the window colour, then a face-coloured ring around the
        // window-coloured inside. Each fill covers part of the one before, so the order matters.
        FillBox(p, r, 1, c.shadow);
        FillSpan(p, r.left - 1, r.bottom, c.window, r.bottom, r.right);
        FillSpan(p, r.right, r.top - 1, c.window, r.bottom, r.right);
        FillBox(p, r, 0, c.face);
        FillBox(p, r, -1, c.window);
      } else {
        FillBox(p, r, 0, LightFaceColor(c.face));
      }
    } else if (auto image = dynamic_cast<const TNVImage*>(item.get())) {
      TNVRect r = image->FRect;
      auto shrink = [&](int n) { r.left += n, r.top += n, r.right -= n, r.bottom -= n; };
      if (image->FClickable) {
        OutlineRect(p, r, 0, LightFaceColor(c.face), 0, false, 2);
        // The outline takes 2 pixels and the third stays as a gap between it and the picture.
        shrink(3);
      }
      if (!image->FBitmap) {
        FillBox(p, r, 0, c.face);
        continue;
      }
      if (image->FBorder) {
        OutlineRect(p, r, 0, c.text, 0, false, 1);
        shrink(1);
      }
      const int w = image->FBitmap->GetWidth(), h = image->FBitmap->GetHeight();
      // Fills what the picture leaves free to its right and below. A 60 by 40 bitmap in a
      // rectangle 100 wide leaves columns 60 to 99. If the bitmap is as large as the rectangle or
      // larger, the spans are inverted and draw nothing.
      FillSpan(p, r.left + w, r.top, c.face, r.top + h - 1, r.right - 1);
      FillSpan(p, r.left, r.top + h, c.face, r.bottom - 1, r.right - 1);
      p.drawImage(QPoint(r.left, r.top), ImageOf(*image->FBitmap));
    }
  }
}

// ---- Windows -----------------------------------------------------------------------------------

namespace {

class TFormWindow;

// A control's window seen by the headless form.
class TControl : public INVControl {
 public:
  TControl(QWidget* w, TNVControlKind kind) : w_(w), kind_(kind) {}
  bool Alive() const override { return !w_.isNull(); }
  std::u16string Text() const override {
    if (!w_) return {};
    if (auto e = qobject_cast<QLineEdit*>(w_)) return e->text().toStdU16String();
    if (auto e = qobject_cast<QPlainTextEdit*>(w_)) {
      // Qt separates lines with \n, while the form is given \r\n; SetText converts the other way,
      // so text survives a round trip.
      QString t = e->toPlainText();
      t.replace(QLatin1String("\n"), QLatin1String("\r\n"));
      return t.toStdU16String();
    }
    if (auto b = qobject_cast<QAbstractButton*>(w_)) return b->text().toStdU16String();
    if (auto l = qobject_cast<QLabel*>(w_)) return l->text().toStdU16String();
    return {};
  }
  // Changing an edit's text emits textChanged, so the form's HandleEditChange can run before this
  // returns.
  void SetText(const std::u16string& text) override {
    if (!w_) return;
    QString t = QString::fromStdU16String(text);
    if (auto e = qobject_cast<QLineEdit*>(w_)) e->setText(t);
    else if (auto e = qobject_cast<QPlainTextEdit*>(w_)) e->setPlainText(t.replace(QLatin1String("\r\n"), QLatin1String("\n")));
    else if (auto b = qobject_cast<QAbstractButton*>(w_)) b->setText(t);
    else if (auto l = qobject_cast<QLabel*>(w_)) l->setText(t);
  }
  bool IsEnabled() const override { return w_ && w_->isEnabled(); }
  void SetEnabled(bool e) override {
    if (w_) w_->setEnabled(e);
  }
  bool Focused() const override { return w_ && w_->hasFocus(); }
  void Focus(bool selectAll) override {
    if (!w_) return;
    w_->setFocus(Qt::OtherFocusReason);
    if (selectAll) {
      if (auto e = qobject_cast<QLineEdit*>(w_)) e->selectAll();
      else if (auto e = qobject_cast<QPlainTextEdit*>(w_)) e->selectAll();
    }
  }
  // A widget that is gone gives a null cast and is skipped. setChecked does not emit clicked, so
  // this never leads back into the form's HandleClick.
  void SetChecked(bool c) override {
    if (auto b = qobject_cast<QAbstractButton*>(w_)) b->setChecked(c);
  }
  void Repaint(bool) override;
  QWidget* Widget() const { return w_; }

 private:
  // Becomes null when Qt deletes the widget. The form may therefore keep its handle longer than
  // the window lives: Alive then turns false, and setters do nothing.
  QPointer<QWidget> w_;
  TNVControlKind kind_;
};

// Main buttons and check boxes drawn by the form's painting.
class TOwnerButton : public QAbstractButton {
 public:
  // Keeps references only, so the form and the item must outlive the widget.
  TOwnerButton(QWidget* parent, TNVForm& form, TNVItem& item) : QAbstractButton(parent), form_(form), item_(item) {
    setFocusPolicy(Qt::StrongFocus);
  }
  bool pressed = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colours come from the window's palette, so button and form surface match.
    const TNVColors c = ColorsOf(*window());
    unsigned state = 0;
    if (!isEnabled()) state |= kOdsDisabled;
    if (hasFocus()) state |= kOdsFocus;
    if (isDown()) state |= kOdsSelected;
    if (auto b = dynamic_cast<TNVButton*>(&item_)) DrawMainButton(p, form_, *b, state, width(), height(), c);
    else if (auto box = dynamic_cast<TNVCheckBox*>(&item_)) DrawCheckBox(p, *box, state, width(), height(), c);
  }
  // The look depends on focus, so gaining it and losing it both need a repaint.
  void focusInEvent(QFocusEvent* e) override {
    QAbstractButton::focusInEvent(e);
    update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    QAbstractButton::focusOutEvent(e);
    update();
  }

 private:
  TNVForm& form_;
  TNVItem& item_;
};

// Windows enter in their constructor and leave in their destructor, so the list holds them in
// order of creation.
std::vector<TFormWindow*>& OpenForms() {
  static std::vector<TFormWindow*> forms;
  return forms;
}

// Lives on the stack of RunForm. Destroy ends its use by the form but not the object itself, so
// from then on exists_ keeps late events away from the form.
class TFormWindow : public QWidget, public INVFormWindow {
 public:
  explicit TFormWindow(TNVForm& form)
      : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
        form_(form) {
    // The window is a local variable of RunForm; Qt deleting it on close would free memory that is
    // not on the heap.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QString::fromStdU16String(form.FTitle));
    // Without tracking, move events arrive only while a button is held, and the hand cursor over
    // clickable images would not appear.
    setMouseTracking(true);
    setWindowModality(Qt::ApplicationModal);
    resize(200, 200);
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      if (exists_) form_.HandleTimer();
    });
    // Quitting the application ends the loop with 1, which RunLoop reports as false; Destroy ends
    // it with 0.
    quit_ = QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { loop_.exit(1); });
    OpenForms().push_back(this);
  }
  ~TFormWindow() override {
    QObject::disconnect(quit_);
    auto& open = OpenForms();
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
  }
  TNVForm& Form() { return form_; }

  // ---- INVFormWindow
  bool MeasureText(const TNVFont& font, const std::u16string& text, int& w, int& h) override {
    const QFontMetrics fm(MakeFont(font));
    w = fm.horizontalAdvance(QString::fromStdU16String(text));
    h = fm.height();
    return true;
  }
  bool MeasureWrapped(const TNVFont& font, const std::u16string& text, int width, int& w, int& h) override {
    const QFontMetrics fm(MakeFont(font));
    // The width is at least 1 and the height practically unlimited, so the text wraps by width
    // alone and its full height is returned.
    const QRect r = fm.boundingRect(QRect(0, 0, std::max(width, 1), 100000), Qt::TextWordWrap | Qt::AlignLeft,
                                    QString::fromStdU16String(text));
    w = r.width(), h = r.height();
    return true;
  }
  int ScreenWidth() const override {
    auto s = QGuiApplication::primaryScreen();
    return s ? s->geometry().width() : 1280;
  }
  int ScreenHeight() const override {
    auto s = QGuiApplication::primaryScreen();
    return s ? s->geometry().height() : 1024;
  }
  // Builds the widget, applies the common settings, then connects and wraps it. The lambdas hold
  // the item by reference, so it must outlive the widget.
  std::shared_ptr<INVControl> CreateControl(TNVItem& item, const TNVControlSetup& setup) override {
    QWidget* w = nullptr;
    const QString text = QString::fromStdU16String(setup.text);
    const QFont font = MakeFont(kTahoma11);
    switch (setup.kind) {
      case TNVControlKind::MainButton:
      case TNVControlKind::CheckBox:
        if (setup.ownerDraw) {
          auto b = new TOwnerButton(this, form_, item);
          b->setText(text);
          // Must come before setChecked, which Qt ignores on a button that is not checkable.
          b->setCheckable(setup.kind == TNVControlKind::CheckBox);
          b->setChecked(setup.checked);
          w = b;
        } else {
          auto b = new QPushButton(text, this);
          w = b;
        }
        break;
      case TNVControlKind::Button:
        w = new QPushButton(text, this);
        break;
      case TNVControlKind::Label: {
        auto l = new QLabel(text, this);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setFocusPolicy(Qt::NoFocus);
        w = l;
        break;
      }
      case TNVControlKind::Edit:
        if (setup.lines >= 2) {
          auto e = new QPlainTextEdit(this);
          e->setFrameShape(QFrame::NoFrame);
          e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
          // Tab reaches the window's event filter first; the editor inserts a tab character only
          // if the form does not take the key.
          e->setTabChangesFocus(false);
          // Set before textChanged is connected, so the initial text does not count as an edit by
          // the user.
          e->setPlainText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
          QObject::connect(e, &QPlainTextEdit::textChanged, this, [this, &item] { EditChanged(item); });
          w = e;
        } else {
          auto e = new QLineEdit(text, this);
          e->setFrame(false);
          QObject::connect(e, &QLineEdit::textChanged, this, [this, &item] { EditChanged(item); });
          w = e;
        }
        break;
    }
    w->setFont(font);
    w->setGeometry(setup.rect.left, setup.rect.top, setup.rect.Width(), setup.rect.Height());
    w->setEnabled(setup.enabled);
    if (!setup.tabStop) w->setFocusPolicy(Qt::NoFocus);
    // The window sees the control's key presses before the control does, and learns of its focus
    // changes.
    w->installEventFilter(this);
    if (auto b = qobject_cast<QAbstractButton*>(w))
      QObject::connect(b, &QAbstractButton::clicked, this, [this, &item] { Clicked(item); });
    w->setVisible(setup.visible);
    auto control = std::make_shared<TControl>(w, setup.kind);
    if (setup.kind == TNVControlKind::Edit) {
      edits_.emplace_back(w, &item);
      ColorEdit(w, item);
    }
    return control;
  }
  // Centres the window by its outer size. On a 1920 by 1080 screen a 400 by 300 frame goes to
  // (760, 390). The maximum covers a frame geometry that is still smaller than the new client
  // size.
  void SetClientSize(int width, int height) override {
    setFixedSize(width, height);
    if (auto s = QGuiApplication::primaryScreen()) {
      const QRect g = s->geometry();
      const QRect frame = frameGeometry();
      const int fw = std::max(frame.width(), width), fh = std::max(frame.height(), height);
      move((g.width() - fw) / 2, (g.height() - fh) / 2);
    }
  }
  void Show() override {
    show();
    raise();
    activateWindow();
  }
  void StartTimer(unsigned ms) override { timer_.start(int(ms)); }
  void StopTimer() override { timer_.stop(); }
  bool RunLoop() override {
    // Destroy may already have run. Its exit has no effect on a loop that has not started, so exec
    // would then wait without end.
    if (!exists_) return true;
    return loop_.exec() == 0;
  }
  bool Exists() const override { return exists_; }
  // Repeated calls do nothing. exists_ is cleared first because hiding widgets can trigger events,
  // whose handlers must find the form closed.
  void Destroy() override {
    if (!exists_) return;
    exists_ = false;
    timer_.stop();
    hide();
    // The children go now, so their handles read as gone; the window itself after the loop.
    for (QObject* child : children())
      if (auto w = qobject_cast<QWidget*>(child)) w->deleteLater(), w->hide();
    // These are plain pointers to widgets that are about to be deleted.
    edits_.clear();
    loop_.exit(0);
  }
  void Invalidate(const TNVRect& r, bool) override { update(QRect(r.left, r.top, r.Width(), r.Height())); }
  INVControl* FocusedControl() const override {
    QWidget* f = QApplication::focusWidget();
    for (const auto& item : form_.FItems)
      if (auto c = dynamic_cast<TControl*>(item->FHandle.get()); c && c->Widget() == f) return c;
    return nullptr;
  }
  void Beep() override { QApplication::beep(); }

  // The text colour of an edit depends on the form's state, so it is fetched again here. The form
  // is repainted too, because edit frames lie on its surface and not in the control.
  void RepaintControl(QWidget* w) {
    for (auto& [edit, item] : edits_)
      if (edit == w) ColorEdit(w, *item);
    w->update();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const TNVColors c = ColorsOf(*this);
    PaintFormBackground(p, form_, c);
    PaintItemsOnForm(p, form_, c);
  }
  void closeEvent(QCloseEvent* e) override {
    // Qt must not hide the window itself: the form decides in HandleClose whether to close, and
    // does so through Destroy.
    e->ignore();
    if (exists_) form_.HandleClose();
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) form_.HandleMouseDown(e->position().toPoint().x(), e->position().toPoint().y());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) form_.HandleMouseUp(e->position().toPoint().x(), e->position().toPoint().y());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPoint pt = e->position().toPoint();
    if (isEnabled() && form_.ClickableImageAt(pt.x(), pt.y())) setCursor(Qt::PointingHandCursor);
    else unsetCursor();
  }
  // Reached when the window itself receives the key, so no control is passed on.
  void keyPressEvent(QKeyEvent* e) override {
    if (!HandleKey(nullptr, e)) QWidget::keyPressEvent(e);
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    // Returning true stops the key before the control sees it; false lets the control handle it,
    // as with ordinary typing.
    if (e->type() == QEvent::KeyPress) return HandleKey(qobject_cast<QWidget*>(o), static_cast<QKeyEvent*>(e));
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) update();  // the edit frames
    return QWidget::eventFilter(o, e);
  }
  bool focusNextPrevChild(bool) override { return false; }  // the form walks its own ring

 private:
  INVControl* ControlOf(QWidget* w) const {
    for (const auto& item : form_.FItems)
      if (auto c = dynamic_cast<TControl*>(item->FHandle.get()); c && c->Widget() == w) return c;
    return nullptr;
  }
  bool HandleKey(QWidget* w, QKeyEvent* e) {
    int key = 0;
    bool shift = e->modifiers() & Qt::ShiftModifier;
    switch (e->key()) {
      case Qt::Key_Escape: key = kVkEscape; break;
      case Qt::Key_Tab: key = kVkTab; break;
      // Qt reports Shift+Tab as a key of its own, so shift is set explicitly and the form receives
      // one Tab key with a direction.
      case Qt::Key_Backtab: key = kVkTab, shift = true; break;
      case Qt::Key_Return:
      case Qt::Key_Enter: key = kVkReturn; break;
      default: return false;
    }
    // Applies only to plain push buttons that are not main buttons. For owner-drawn buttons, edits
    // and the window itself, Enter goes to the form.
    if (key == kVkReturn && w && qobject_cast<QAbstractButton*>(w) && !dynamic_cast<TOwnerButton*>(w) &&
        !form_.IsMainButton(form_.ItemOfControl(ControlOf(w)).get())) {
      // An extra push button takes Enter as a click of its own.
      static_cast<QAbstractButton*>(w)->click();
      return true;
    }
    return form_.HandleKey(ControlOf(w), key, shift);
  }
  void Clicked(TNVItem& item) {
    if (!exists_) return;
    // FIndex must be the item's position in FItems. The shared copy keeps the item alive even if
    // handling the click changes the list.
    auto shared = form_.FItems[size_t(item.FIndex)];
    if (auto box = dynamic_cast<TNVCheckBox*>(&item)) {
      // The toggle is the form's: undo Qt's own before it.
      if (auto c = dynamic_cast<TControl*>(item.FHandle.get()))
        if (auto b = qobject_cast<QAbstractButton*>(c->Widget())) b->setChecked(box->FChecked);
    }
    form_.HandleClick(shared);
  }
  void EditChanged(TNVItem& item) {
    // Changes are ignored after Destroy and while the item has no handle yet.
    if (exists_ && item.FHandle) form_.HandleEditChange(form_.FItems[size_t(item.FIndex)]);
  }
  void ColorEdit(QWidget* w, TNVItem& item) {
    // Works on a copy of the widget's palette and changes the text role alone, so the other
    // colours stay.
    QPalette pal = w->palette();
    pal.setColor(QPalette::Text, Q(form_.EditTextColor(&item)));
    w->setPalette(pal);
  }

  TNVForm& form_;
  QTimer timer_;
  QEventLoop loop_;
  bool exists_ = true;
  QMetaObject::Connection quit_;
  // Pairs each edit with its item for recolouring; valid until Destroy empties it.
  std::vector<std::pair<QWidget*, TNVItem*>> edits_;
};

// Defined here because it needs the complete TFormWindow. A control whose top window is no form
// window just repaints itself.
void TControl::Repaint(bool) {
  if (!w_) return;
  if (auto f = dynamic_cast<TFormWindow*>(w_->window())) f->RepaintControl(w_);
  else w_->update();
}

class TQtKit : public INVFormKit {
 public:
  void ReportException() override { ReportCurrentException(); }
  // Widgets belong to the GUI thread, so a call from another thread is passed to the main thread.
  // Without a main window the form runs on the calling thread. The lambda writes to a local by
  // reference, so RunOnMainThread has to finish it before returning.
  TNVModalResult RunForm(TNVForm& form, uintptr_t) override {
    TNVModalResult result = nvmInvalid;
    auto run = [&] {
      TFormWindow window(form);
      result = form.RunModalIn(window);
    };
    if (TQEGuiWindowSide::OnGuiThread() || !plat::MainWindow()) {
      run();
    } else {
      try {
        plat::RunOnMainThread(run);
      } catch (...) {
        // An exception from the passed call ends here as an invalid result; on the direct path it
        // goes on to the caller.
        return nvmInvalid;
      }
    }
    return result;
  }
};

// Has static lifetime, so the pointer given to SetFormKit stays valid between install and removal.
TQtKit g_kit;

}  // namespace

void InstallAssistantKit() { SetFormKit(&g_kit); }
void RemoveAssistantKit() {
  // Removes the kit only if it is still this one, so a different kit installed in the meantime
  // stays.
  if (FormKit() == &g_kit) SetFormKit(nullptr);
}

// Returns a copy, so a form opening or closing does not disturb a caller's iteration. The pointers
// are not owned and are valid only while their windows exist.
std::vector<QWidget*> OpenAssistantForms() {
  std::vector<QWidget*> out;
  for (auto* f : OpenForms()) out.push_back(f);
  return out;
}

// Gives null for a null pointer and for windows that are not assistant forms.
TNVForm* FormOfWindow(QWidget* window) {
  auto f = dynamic_cast<TFormWindow*>(window);
  return f ? &f->Form() : nullptr;
}

}  // namespace qix::qt
