#include "lib/crashreport/qt/QEExceptionDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTabBar>

#include "lib/crashreport/qixReportView.h"
#include "lib/crashreport/qt/QEReportDetails.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix::qt {

namespace {

QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

// A caption as it is drawn: a single '&' marks the mnemonic and takes no room.
QString Visible(const std::u16string& caption) {
  QString out;
  const QString in = Q(caption);
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] == u'&' && i + 1 < in.size()) ++i;
    out += in[i];
  }
  return out;
}

// A colour shifted by decColor per channel: lighter unless more than one channel would overflow.
QColor Shifted(QColor c, int d) {
  const int over = int(c.red() + d > 256) + int(c.green() + d > 256) + int(c.blue() + d > 256);
  if (over <= 1) return QColor(std::min(255, c.red() + d), std::min(255, c.green() + d), std::min(255, c.blue() + d));
  return QColor(std::max(0, c.red() - d), std::max(0, c.green() - d), std::max(0, c.blue() - d));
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
  const QRect r = QFontMetrics(font_).boundingRect(QRect(0, 0, std::max(1, width), 100000),
                                                    Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, Q(text));
  w = r.width();
  h = r.height();
}

TQEScreen CurrentScreen() {
  TQEScreen s;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    s.width = screen->geometry().width();
    s.height = screen->geometry().height();
    s.bitsPerPixel = screen->depth();
  }
  s.captionHeight = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
  s.bigIcon = true;
  return s;
}

// ---- Buttons ------------------------------------------------------------------------------------------

QEBoxButton::QEBoxButton(TExceptionBox& box, int ordinal, QWidget* parent)
    : QPushButton(parent), box_(box), ordinal_(ordinal) {
  setText(Q(box.Button(ordinal).caption));
  setFocusPolicy(Qt::StrongFocus);
}

void QEBoxButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  const bool deep = CurrentScreen().bitsPerPixel >= 15;
  const bool focused = hasFocus() && isEnabled();
  const QColor face = pal.color(QPalette::Button);
  QColor back = focused ? pal.color(QPalette::Shadow) : face;
  if (!focused && deep) back = Shifted(face, isEnabled() ? 0x10 : 0x08);
  if (isDown()) back = back.darker(115);
  p.fillRect(rect(), back);
  // The countdown's line moves along the button that it will press.
  if (box_.TimerButton() == ordinal_ && box_.CountdownRunning() && box_.CountdownX() >= 0) {
    const int x = box_.CountdownX();
    p.setPen(face);
    p.drawLine(x, 0, x, height() - 1);
    if (deep)
      for (int k = 1; k <= 3; ++k) {
        QColor c((face.red() * (4 - k) + back.red() * k) / 4, (face.green() * (4 - k) + back.green() * k) / 4,
                 (face.blue() * (4 - k) + back.blue() * k) / 4);
        p.setPen(c);
        p.drawLine(x - k, 0, x - k, height() - 1);
        p.drawLine(x + k, 0, x + k, height() - 1);
      }
  }
  p.setFont(font());
  const QString caption = text().remove(QLatin1Char('&'));
  const int tw = fontMetrics().horizontalAdvance(caption);
  const int x = (width() - tw - 35) / 2 + 27;
  const QRect r(x, 0, width() - x, height());
  if (isEnabled()) {
    p.setPen(focused ? QColor(Qt::white) : pal.color(QPalette::ButtonText));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
  } else {
    p.setPen(Qt::white);
    p.drawText(r.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    p.setPen(pal.color(QPalette::Shadow));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
  }
}

// ---- The dialog ----------------------------------------------------------------------------------------

QEExceptionDialog::QEExceptionDialog(TExceptionBox& box, const QFont& font) : box_(box) {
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
    icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
    icon_->setGeometry(9, 10, 32, 32);
  }
  // Created in the order of the tab chain: send, save, print, show, continue, restart, close.
  for (int i = 0; i < 7; ++i) {
    const TQEBoxButton& b = box.Button(i);
    if (!b.visible) continue;
    QPushButton* button = box.DefaultMsgBox() ? new QPushButton(Q(b.caption), this) : new QEBoxButton(box, i, this);
    button->setObjectName(QString::fromUtf16(ButtonImageName(b.id)));
    button->setEnabled(b.enabled);
    button->setAutoDefault(false);
    if (b.isDefault) {
      button->setDefault(true);
      button->setFocus();
    }
    connect(button, &QPushButton::clicked, this, [this, i] {
      box_.Click(i);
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
    closing_ = true;
    if (details_) details_->Release();
    done(0);
  };
  PlaceChildren();
  resize(box.ClientWidth(), box.ClientHeight());
  setMinimumSize(box.ClientWidth(), box.ClientHeight());
  if (!box.Sizeable()) setMaximumSize(box.ClientWidth(), box.ClientHeight());
  if (box.TimerButton() >= 0) {
    countdown_.setInterval(10);
    connect(&countdown_, &QTimer::timeout, this, [this] {
      if (box_.Tick() && buttons_[box_.TimerButton()]) buttons_[box_.TimerButton()]->update();
      if (!box_.CountdownRunning()) countdown_.stop();
    });
    countdown_.start();
  }
  if (box.MakeSound()) QApplication::beep();
}

QEExceptionDialog::~QEExceptionDialog() {
  box_.OnReportChanged = nullptr;
  box_.OnClose = nullptr;
}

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

void QEExceptionDialog::reject() {
  if (closing_) QDialog::reject();
  else box_.CloseRequest();
}

void QEExceptionDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (box_.Resize(width(), height())) PlaceChildren();
}

}  // namespace qix::qt
