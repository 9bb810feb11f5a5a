/*
 * Shows an exception box as a Qt dialog. The box holds the captions, rectangles, countdown and the
 * decision to close; the dialog builds its widgets from them, passes clicks, keys, resizes and
 * close requests to the box, and is called back through OnReportChanged and OnClose. Unless the
 * box asks for a default message box, the buttons paint themselves: a timer steps a fade between
 * two looks, and painting composes the button in an image shared by all of them before copying it
 * to the widget. A shared gate keeps click fades from following another fade too closely.
 */
#include "lib/crashreport/qt/QEExceptionDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStyleOption>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTabBar>

#include "lib/crashreport/qixReportView.h"
#include "lib/crashreport/qt/QEReportDetails.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixWindowSide.h"
#include "lib/crashreport/qt/QEStrings.h"
#include "platform/Clock.h"

namespace qix::qt {

namespace {


// A caption as it is drawn: a single '&' marks the mnemonic and takes no room.
QString Visible(const std::u16string& caption) {
  QString out;
  const QString in = Q(caption);
  for (qsizetype i = 0; i < in.size(); ++i) {
    // The character after '&' is taken as it is, so "&Send" gives "Send" and "A&&B" gives "A&B". A
    // '&' at the very end has nothing to mark and stays.
    if (in[i] == u'&' && i + 1 < in.size()) ++i;
    out += in[i];
  }
  return out;
}

QColor Rgb(uint32_t c) { return QColor(int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF)); }
uint32_t Of(const QColor& c) { return uint32_t(c.red()) << 16 | uint32_t(c.green()) << 8 | uint32_t(c.blue()); }

// Monotonic time, because the flash gate subtracts two of these values as unsigned numbers; a
// clock set back would make the difference huge.
uint64_t NowMs() { return uint64_t(plat::Clock().MonotonicNanos() / 1000000); }

// The picture over the pixels already in the image at (x, y).
void BlendInto(QImage& image, const TQEPicture& picture, int x, int y) {
  for (int py = 0; py < picture.size; ++py) {
    // Parts of the picture outside the image are skipped, so a button smaller than its picture
    // never leads to a write past a row.
    if (y + py < 0 || y + py >= image.height()) continue;
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y + py));
    for (int px = 0; px < picture.size; ++px) {
      if (x + px < 0 || x + px >= image.width()) continue;
      const uint32_t under = line[x + px] & 0xFFFFFF;
      // The blend returns only the three colour channels; the top byte is set to opaque here.
      line[x + px] = 0xFF000000u | BlendPixel(under, picture.pixels[size_t(py * picture.size + px)]);
    }
  }
}

}  // namespace

QtTextMeasure::QtTextMeasure() {
  font_ = QApplication::font();
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) font_ = QFont(QStringLiteral("Tahoma"));
  font_.setPixelSize(11);
  font_.setWeight(QFont::Normal);
}

int QtTextMeasure::TextWidth(const std::u16string& text) {
  return QFontMetrics(font_).horizontalAdvance(Visible(text));
}

void QtTextMeasure::WrappedSize(const std::u16string& text, int width, int& w, int& h) {
  // The width is kept at 1 or more, and the height of 100000 leaves room for the wrapped lines, so
  // the result depends on the width alone.
  const QRect r = QFontMetrics(font_).boundingRect(QRect(0, 0, std::max(1, width), 100000),
                                                    Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, Q(text));
  w = r.width();
  h = r.height();
}

TQEScreen CurrentScreen() {
  TQEScreen s;
  // Without a primary screen, width, height and depth keep the defaults of TQEScreen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    s.width = screen->geometry().width();
    s.height = screen->geometry().height();
    s.bitsPerPixel = screen->depth();
  }
  s.captionHeight = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
  s.bigIcon = true;
  return s;
}

QImage BlendedPicture(const TQEPicture& picture, QColor background) {
  if (picture.Empty()) return {};
  QImage image(picture.size, picture.size, QImage::Format_RGB32);
  image.fill(background);
  BlendInto(image, picture, 0, 0);
  return image;
}

// ---- Buttons ------------------------------------------------------------------------------------------

QEBoxButton::QEBoxButton(TExceptionBox& box, int ordinal, QImage& scratch, TQEFlashGate& gate, QWidget* parent)
    : QPushButton(parent), box_(box), ordinal_(ordinal), scratch_(scratch), gate_(gate) {
  setText(Q(box.Button(ordinal).caption));
  setFocusPolicy(Qt::StrongFocus);
  // A missing picture or one of the wrong size: the button goes without.
  picture_ = LoadQeiBitmap(ButtonImageName(box.Button(ordinal).id), 16);
  flash_.setInterval(kFlashFrameMs);
  // Ticks 1 to 8 paint one frame each; the ninth ends the fade, so it lasts about 90 ms. frame_
  // goes back to 0 before the update, which makes paintEvent draw the resting look again.
  connect(&flash_, &QTimer::timeout, this, [this] {
    if (++frame_ <= kFlashFrames) {
      repaint();
      return;
    }
    flash_.stop();
    frame_ = 0;
    gate_.AnimationDone(NowMs());
    update();
    // The continuation is moved out before it is called, because it may start another fade, and
    // Flash stores a new then_.
    if (auto then = std::move(then_)) then();
  });
}

uint32_t QEBoxButton::Face() const { return Of(palette().color(QPalette::Button)); }
uint32_t QEBoxButton::DarkShadow() const { return Of(palette().color(QPalette::Shadow)); }

QEBoxButton::Look QEBoxButton::Resting(bool focused) const {
  // Only a flat button changes colours with the focus: white on the dark shadow, with no shift.
  // The others stay black on the shifted face and show the focus by a rectangle drawn in Compose.
  if (box_.FlatButtons() && focused) return {0xFFFFFF, DarkShadow(), 0};
  return {0x000000, Face(), 0x101010};
}

// Starts a fade and replaces one still running, including its continuation. The first frame is
// painted a tick later; until then paintEvent draws from_.
void QEBoxButton::Flash(Look from, Look to, std::function<void()> then) {
  const int depth = CurrentScreen().bitsPerPixel;
  // One end carries the shift of its face, so the fade starts and ends on the faces at rest.
  if (from.dec != 0) from.back = ShiftColor(from.back, from.dec, depth);
  else to.back = ShiftColor(to.back, to.dec, depth);
  from.dec = to.dec = 0;
  from_ = from;
  to_ = to;
  then_ = std::move(then);
  frame_ = 0;
  flash_.start();
}

void QEBoxButton::ClickFlash() {
  if (!box_.FlatButtons()) return;
  // This button fades its caption into the plain face and does not ask the gate.
  if (ordinal_ == bShowBugReport) {
    Flash({0xFFFFFF, DarkShadow(), 0}, {Face(), Face(), 0});
    return;
  }
  if (!gate_.ClickAnimates(NowMs())) return;
  const Look rest = Resting(hasFocus());
  const Look away = Resting(false);
  // The click flash is two fades, to the unfocused look and back, with a pause of one frame
  // between them. The button may be destroyed in that pause, so the callbacks hold a guarded
  // pointer.
  QPointer<QEBoxButton> self(this);
  Flash(rest, away, [self, away, rest] {
    QTimer::singleShot(kFlashFrameMs, self, [self, away, rest] {
      if (self) self->Flash(away, rest);
    });
  });
}

void QEBoxButton::focusInEvent(QFocusEvent* event) {
  QPushButton::focusInEvent(event);
  if (box_.FlatButtons()) Flash(Resting(false), Resting(true));
  if (OnFocusIn) OnFocusIn(this);
}

void QEBoxButton::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  // The fade is left out when the focus goes because another window became active or a popup
  // opened, since the focus has not moved to another widget of the dialog.
  if (box_.FlatButtons() && event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
    Flash(Resting(true), Resting(false));
}

// Draws the button into the top left corner of the shared image. The image is as large as the
// largest visible button, hence the clipping to this button's size.
void QEBoxButton::Compose(Look look, bool focused) {
  const int depth = CurrentScreen().bitsPerPixel;
  const bool flat = box_.FlatButtons();
  const int w = std::min(width(), scratch_.width()), h = std::min(height(), scratch_.height());
  // A disabled button gets half the shift, 0x080808 for 0x101010. The mask removes the bits that
  // the right shift pushes from one channel into the next. A fade arrives with dec 0, as Flash has
  // already applied the shift.
  if (look.dec != 0) look.back = ShiftColor(look.back, isEnabled() ? look.dec : (look.dec >> 1) & 0x7F7F7F, depth);
  const QColor back = Rgb(look.back);
  QPainter p(&scratch_);
  p.setClipRect(0, 0, w, h);
  int offset = 0;
  if (flat) {
    p.fillRect(0, 0, w, h, back);
  } else {
    offset = 2;
    QStyleOptionButton option;
    option.initFrom(this);
    option.rect = QRect(0, 0, w, h);
    option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    option.palette.setColor(QPalette::Button, back);
    p.fillRect(0, 0, w, h, back);
    style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &p, this);
  }
  // The countdown's line moves along the button that it will press, soft at its sides.
  if (box_.TimerButton() == ordinal_ && box_.CountdownRunning() && box_.CountdownX() >= 0) {
    const int x = box_.CountdownX();
    const uint32_t line = flat ? Face() : DarkShadow();
    const int y0 = 2 * offset, y1 = h - 1 - 2 * offset;
    p.setPen(Rgb(line));
    p.drawLine(x, y0, x, y1);
    // Three lines on either side mix the line colour with the background at 3/4, 1/2 and 1/4.
    // Shallower screens get the middle line alone.
    if (depth >= 15)
      for (int k = 1; k <= 3; ++k) {
        uint32_t c = 0;
        for (int shift = 0; shift <= 16; shift += 8)
          c |= ((((line >> shift) & 0xFF) * uint32_t(4 - k) + ((look.back >> shift) & 0xFF) * uint32_t(k)) / 4) << shift;
        p.setPen(Rgb(c));
        p.drawLine(x - k, y0, x - k, y1);
        p.drawLine(x + k, y0, x + k, y1);
      }
  }
  if (!flat && focused) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = QRect(3, 3, w - 6, h - 6);
    option.backgroundColor = back;
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
  }
  // BlendInto writes to the pixels directly, so the painter has to finish first; the caption gets
  // a new one on top of the picture.
  p.end();
  if (!picture_.Empty()) BlendInto(scratch_, picture_, offset + 3, offset + 3);
  QPainter t(&scratch_);
  t.setClipRect(0, 0, w, h);
  t.setFont(font());
  const QString caption = Visible(text().toStdU16String()).left(100);
  const int tw = fontMetrics().horizontalAdvance(caption);
  // Picture and caption are centred as one block. With a width of 115 and a caption 40 wide, x is
  // 20 and the text starts at 47.
  const int x = (width() - tw - 35) / 2;
  const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
  if (isEnabled()) {
    t.setPen(Rgb(look.text));
    t.drawText(QRect(x + 27, offset + 4, w, h), flags, caption);
  } else {
    // A disabled caption is drawn twice, white one pixel to the lower right and then dark over it,
    // which gives the engraved look.
    t.setPen(Qt::white);
    t.drawText(QRect(x + 28, offset + 5, w, h), flags, caption);
    t.setPen(Rgb(DarkShadow()));
    t.drawText(QRect(x + 27, offset + 4, w, h), flags, caption);
  }
}

void QEBoxButton::paintEvent(QPaintEvent*) {
  if (scratch_.isNull()) return;
  // The button the countdown will press looks focused while the line runs.
  const bool counting = box_.TimerButton() == ordinal_ && box_.CountdownRunning();
  const bool focused = (hasFocus() && isEnabled()) || counting;
  Look look = Resting(focused);
  if (frame_ > 0)
    look = {FadeColor(from_.text, to_.text, frame_), FadeColor(from_.back, to_.back, frame_), 0};
  else if (frame_ == 0 && flash_.isActive())
    look = from_;
  // The shared image holds whichever button was composed last, so composing and copying must stay
  // together in one paint call.
  Compose(look, focused);
  QPainter p(this);
  p.drawImage(QPoint(0, 0), scratch_, QRect(0, 0, width(), height()));
}

// ---- The dialog ----------------------------------------------------------------------------------------

QEExceptionDialog::QEExceptionDialog(TExceptionBox& box, const QFont& font) : box_(box) {
  box.SetWindow(reinterpret_cast<uintptr_t>(this));
  setFont(font);
  setObjectName(QStringLiteral("qixExceptWnd"));
  setWindowTitle(Q(box.Title()));
  Qt::WindowFlags flags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint;
  if (box.Sizeable()) flags |= Qt::WindowMinMaxButtonsHint;
  setWindowFlags(flags);
  setSizeGripEnabled(false);
  text_ = new QLabel(Q(box.Text()), this);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setTextFormat(Qt::PlainText);
  if (box.HasBigIcon()) {
    icon_ = new QLabel(this);
    const QImage big = BlendedPicture(LoadQeiBitmap(ButtonImageName(kBigIconId), 32), palette().color(QPalette::Button));
    icon_->setPixmap(big.isNull() ? style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32)
                                  : QPixmap::fromImage(big));
    icon_->setGeometry(9, 10, 32, 32);
  }
  if (!box.DefaultMsgBox()) {
    int widest = 1, tallest = std::max(1, box.BtnHeight());
    for (int i = 0; i < 7; ++i)
      if (box.Button(i).visible) {
        widest = std::max(widest, box.Button(i).rect.w);
        tallest = std::max(tallest, box.Button(i).rect.h);
      }
    scratch_ = QImage(widest, tallest, QImage::Format_RGB32);
  }
  // Created in the order of the tab chain: send, save, print, show, continue, restart, close.
  for (int i = 0; i < 7; ++i) {
    const TQEBoxButton& b = box.Button(i);
    // An invisible button gets no widget, and its slot in buttons_ is not filled; code that goes
    // through the slots tests them first.
    if (!b.visible) continue;
    QPushButton* button;
    if (box.DefaultMsgBox()) {
      button = new QPushButton(Q(b.caption), this);
    } else {
      auto* own = new QEBoxButton(box, i, scratch_, gate_, this);
      // The focus moving from one button to another stops the countdown for good.
      own->OnFocusIn = [this](QEBoxButton* focused) {
        // The first button to receive the focus has no predecessor, so opening the dialog leaves
        // the countdown running. The ordinal is read before the stop because that button must be
        // repainted without its line.
        if (lastFocused_ && lastFocused_ != focused && box_.CountdownRunning()) {
          const int counting = box_.TimerButton();
          box_.StopCountdown();
          if (counting >= 0 && buttons_[counting]) buttons_[counting]->update();
        }
        lastFocused_ = focused;
      };
      button = own;
    }
    button->setObjectName(QString::fromUtf16(ButtonImageName(b.id)));
    button->setEnabled(b.enabled);
    // Qt makes push buttons in a dialog auto-default, which would let the default role follow the
    // focus. It stays with the button the box chose.
    button->setAutoDefault(false);
    if (b.isDefault) {
      button->setDefault(true);
      button->setFocus();
    }
    connect(button, &QPushButton::clicked, this, [this, i] {
      const int counting = box_.TimerButton();
      // The flash is only started here and runs later from its timer. It comes before Click, since
      // that may close the box, after which nothing more is touched. Plain buttons fail the cast
      // and do not flash.
      if (auto* own = dynamic_cast<QEBoxButton*>(buttons_[i])) own->ClickFlash();
      box_.Click(i);
      if (box_.Closed()) return;
      // A click stops the countdown: its button loses the line.
      if (counting >= 0 && buttons_[counting]) buttons_[counting]->update();
      update();
    });
    buttons_[i] = button;
  }
  if (box.HasTabs()) {
    details_ = new QEReportDetails(this, box.Exception());
    // Ctrl+C copies the report, also from the details (the box's rule before the views' own).
    for (QWidget* w : details_->findChildren<QWidget*>()) w->installEventFilter(this);
  }
  box.OnReportChanged = [this] {
    if (details_) details_->Refresh();
  };
  box.OnClose = [this] {
    // Set before done, so that closeEvent and reject let the window go instead of asking the box
    // again.
    closing_ = true;
    if (details_) details_->Release();
    done(0);
  };
  PlaceChildren();
  resize(box.ClientWidth(), box.ClientHeight());
  // The initial size is also the smallest one; a box that is not sizeable gets it as the largest
  // too, which fixes the window.
  setMinimumSize(box.ClientWidth(), box.ClientHeight());
  if (!box.Sizeable()) setMaximumSize(box.ClientWidth(), box.ClientHeight());
  if (box.TimerButton() >= 0) {
    countdown_.setInterval(10);
    connect(&countdown_, &QTimer::timeout, this, [this] {
      if (box_.Tick() && buttons_[box_.TimerButton()]) buttons_[box_.TimerButton()]->update();
      // Checked after each tick, so the timer also ends when a click or a focus change has stopped
      // the countdown.
      if (!box_.CountdownRunning()) countdown_.stop();
    });
    countdown_.start();
  }
  if (box.MakeSound()) QApplication::beep();
}

// Both callbacks capture this dialog, so they are cleared before a box that lives on could call
// them.
QEExceptionDialog::~QEExceptionDialog() {
  box_.OnReportChanged = nullptr;
  box_.OnClose = nullptr;
}

// Copies the rectangles the box has computed to the widgets and calculates no layout itself, so
// after a size change the box must be told first.
void QEExceptionDialog::PlaceChildren() {
  const TQERect t = box_.TextRect();
  text_->setGeometry(t.x, t.y, t.w, t.h);
  for (int i = 0; i < 7; ++i)
    if (buttons_[i]) {
      const TQERect r = box_.Button(i).rect;
      buttons_[i]->setGeometry(r.x, r.y, r.w, r.h);
    }
  if (details_) {
    const TQERect r = box_.TabsRect();
    details_->setGeometry(r.x, r.y, r.w + 2, r.h + 2);
  }
}

void QEExceptionDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    box_.CloseRequest();
    return;
  }
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Enter on the numeric keypad carries the keypad modifier and counts as plain.
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (enter && plain) {
    // Enter presses the button that has the focus; the default one only when none has it.
    for (QPushButton* button : buttons_)
      if (button && button == focusWidget()) {
        // A disabled button with the focus still consumes Enter, so the default button is not
        // pressed in its place. With the focus elsewhere, the key reaches QDialog, which presses
        // the default button.
        if (button->isEnabled()) button->click();
        return;
      }
  }
  if (event->key() == Qt::Key_F1) {
    box_.Help();
  } else if (event->matches(QKeySequence::Copy)) {
    WindowSide().CopyTextToClipboard(box_.CopyText());
    return;
  }
  QDialog::keyPressEvent(event);
}

bool QEExceptionDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    WindowSide().CopyTextToClipboard(box_.CopyText());
    // Returning true keeps the key from the view, whose own copy would otherwise replace the
    // report on the clipboard.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void QEExceptionDialog::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  // The title bar's close box, Alt+F4: the box decides (the window may stay).
  event->ignore();
  box_.CloseRequest();
}

// A rejection that does not come from the box becomes a close request; only after OnClose does it
// reach QDialog.
void QEExceptionDialog::reject() {
  if (closing_) QDialog::reject();
  else box_.CloseRequest();
}

void QEExceptionDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The children move only when the box reports that the new size changed its layout.
  if (box_.Resize(width(), height())) PlaceChildren();
}

}  // namespace qix::qt
