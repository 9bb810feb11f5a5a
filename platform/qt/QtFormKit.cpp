/*
 * Connects the platform's toolkit-neutral hooks to Qt and gives views what they draw with.
 * InstallFormKit hands over the text, clipboard, cursor and monitor functions of the anonymous
 * namespace along with the timer driver, form host and printers, and UninstallFormKit takes them
 * out again. The icon painters, guarded by a mutex, and the control widget factory are kept for
 * the whole process. A QtCanvas turns its font, brush and icon names into Qt's terms through
 * ToQFont, ToQColor and IconPixmap as it draws.
 */
#include "platform/qt/QtFormKit.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <map>
#include <mutex>

#include "platform/Clipboard.h"
#include "platform/Timers.h"
#include "platform/qt/QtFormKitParts.h"
#include "platform/qt/QtWidgetDump.h"

namespace plat::qt {

namespace {

std::mutex g_iconMutex;
// The map is built on first use, so a painter can be registered even while other static objects
// are still being set up. Callers hold g_iconMutex while they touch it.
std::map<std::string, TIconPainter>& Icons() {
  static std::map<std::string, TIconPainter> icons;
  return icons;
}

TControlWidgetFactory& ControlWidgets() {
  static TControlWidgetFactory factory;
  return factory;
}

int TextWidthOnQt(std::string_view text, const TFont& font) {
  const QFontMetrics metrics(ToQFont(font));
  // The length is passed along because a string_view need not end in a zero byte.
  return metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// The text plays no part: the result is the height of one line in the font, even for text with
// line breaks or none at all.
int TextHeightOnQt(std::string_view, const TFont& font) { return QFontMetrics(ToQFont(font)).height(); }

void ClipboardSetOnQt(std::string_view aText) {
  if (QClipboard* c = QGuiApplication::clipboard())
    c->setText(QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size())));
}

std::string ClipboardGetOnQt() {
  QClipboard* c = QGuiApplication::clipboard();
  return c ? c->text().toStdString() : std::string();
}

// Qt keeps override cursors on a stack. The default cursor empties it whole, including entries
// pushed elsewhere; another cursor replaces the top entry, or becomes the first one on an empty
// stack, so repeated calls do not pile up entries that would each need a restore.
void ApplyScreenCursor(TCursor aCursor) {
  if (aCursor == crDefault) {
    while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
    return;
  }
  if (QGuiApplication::overrideCursor())
    QGuiApplication::changeOverrideCursor(QCursor(ToCursorShape(aCursor)));
  else
    QGuiApplication::setOverrideCursor(QCursor(ToCursorShape(aCursor)));
}

// The whole monitor (as the original platform's screen and monitor sizes are).
TRect MonitorOnQt(const TRect* aWindow) {
  QScreen* screen = nullptr;
  if (aWindow) {
    // The window's centre picks the monitor: a window from 100, 100 to 300, 200 is looked up at
    // 200, 150. A centre that lies on no screen gives nullptr, and the primary screen stands in.
    const QPoint centre((aWindow->Left + aWindow->Right) / 2, (aWindow->Top + aWindow->Bottom) / 2);
    screen = QGuiApplication::screenAt(centre);
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  // Without any screen the caller still gets a rectangle with a size to lay out in.
  if (!screen) return TRect{0, 0, 1024, 768};
  const QRect g = screen->geometry();
  return TRect::Bounds(g.x(), g.y(), g.width(), g.height());
}

// The monitor of the program's active window, else the primary one.
TRect ActiveMonitorOnQt() {
  QScreen* screen = nullptr;
  if (QWidget* active = QApplication::activeWindow()) screen = active->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return TRect{0, 0, 1024, 768};
  const QRect g = screen->geometry();
  return TRect::Bounds(g.x(), g.y(), g.width(), g.height());
}

}  // namespace

void InstallFormKit() {
  SetTextWidthHook(&TextWidthOnQt);
  SetTextHeightHook(&TextHeightOnQt);
  SetClipboardHooks({&ClipboardSetOnQt, &ClipboardGetOnQt});
  SetScreenCursorHook(&ApplyScreenCursor);
  SetMonitorHook(&MonitorOnQt);
  SetActiveMonitorHook(&ActiveMonitorOnQt);
  SetTimerDriver(&detail::QtTimers());
  SetFormHost(&detail::QtHost());
  SetPrinters(&detail::QtPrintersInstance());
}

void SetControlWidgetFactory(TControlWidgetFactory aFactory) { ControlWidgets() = std::move(aFactory); }

QWidget* CreateControlWidget(TControlBase& aControl, QWidget* aParent) {
  return ControlWidgets() ? ControlWidgets()(aControl, aParent) : nullptr;
}

// Undoes InstallFormKit from its last step to its first. The application must still exist, since
// the deferred deletes are carried out here and not left to a later event loop.
void UninstallFormKit() {
  SetPrinters(nullptr);
  SetFormHost(nullptr);
  SetTimerDriver(nullptr);
  SetActiveMonitorHook(nullptr);
  SetMonitorHook(nullptr);
  SetScreenCursorHook(nullptr);
  SetClipboardHooks({});
  SetTextHeightHook({});
  SetTextWidthHook({});
  // Timers and views let go of on the way out are deleted before the application goes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QColor ToQColor(TColor aColor, const QPalette& p) {
  // A plain colour carries its own red, green and blue; a system colour is looked up in the
  // palette, so it changes with the palette passed in.
  if (!IsSystemColor(aColor)) return QColor(GetRValue(aColor), GetGValue(aColor), GetBValue(aColor));
  switch (aColor) {
    case clWindow: return p.color(QPalette::Base);
    case clWindowText: return p.color(QPalette::Text);
    case clHighlight: return p.color(QPalette::Highlight);
    case clHighlightText: return p.color(QPalette::HighlightedText);
    case clBtnFace: return p.color(QPalette::Button);
    case clBtnText: return p.color(QPalette::ButtonText);
    case clBtnShadow: return p.color(QPalette::Dark);
    case clBtnHighlight: return p.color(QPalette::Light);
    case clHotLight: return p.color(QPalette::Link);
    case clGrayText: return p.color(QPalette::Disabled, QPalette::Text);
    case clInactiveCaption: return p.color(QPalette::Disabled, QPalette::WindowText);
    case clInactiveCaptionText: return p.color(QPalette::Disabled, QPalette::ButtonText);
    default: return p.color(QPalette::WindowText);
  }
}

QFont ToQFont(const TFont& aFont) {
  QFont f(QString::fromStdString(aFont.Name));
  // Qt takes only point sizes above zero, so a Size of 0 or less becomes 1.
  f.setPointSize(std::max(1, aFont.Size));
  f.setBold(aFont.Bold);
  f.setItalic(aFont.Italic);
  f.setUnderline(aFont.Underline);
  f.setStrikeOut(aFont.StrikeOut);
  return f;
}

// Walks the pattern in runs of one letter, upper and lower case alike, and settles what each run
// of m means: minutes after an hour, months otherwise, with a day or year ending the hour's reach.
// In "hh:mm d/m" the h sets afterHour and mm stays mm, then d clears it and the last m becomes M.
// A run of n becomes minutes wherever it stands; other runs are copied unchanged.
QString ToQtDateFormat(const std::string& aPattern) {
  std::string out;
  bool afterHour = false;
  for (size_t i = 0; i < aPattern.size();) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(aPattern[i])));
    size_t n = 1;
    while (i + n < aPattern.size() && std::tolower(static_cast<unsigned char>(aPattern[i + n])) == c) ++n;
    std::string run = aPattern.substr(i, n);
    if (c == 'm') {
      run = afterHour ? std::string(n, 'm') : std::string(n, 'M');
    } else if (c == 'n') {
      run = std::string(n, 'm');
    } else if (c == 'h') {
      afterHour = true;
    } else if (c == 'd' || c == 'y') {
      afterHour = false;
    }
    out += run;
    i += n;
  }
  return QString::fromStdString(out);
}

Qt::CursorShape ToCursorShape(TCursor aCursor) {
  switch (aCursor) {
    case crHandPoint: return Qt::PointingHandCursor;
    case crHourGlass: return Qt::WaitCursor;
    case crIBeam: return Qt::IBeamCursor;
    case crCross: return Qt::CrossCursor;
    case crSizeWE: return Qt::SizeHorCursor;
    case crNo: return Qt::ForbiddenCursor;
    case crHelp: return Qt::WhatsThisCursor;
    default: return Qt::ArrowCursor;
  }
}

void RegisterIcon(const std::string& aName, TIconPainter aPainter) {
  std::lock_guard lock(g_iconMutex);
  Icons()[aName] = std::move(aPainter);
}

QPixmap IconPixmap(const std::string& aName, int aSize) {
  // The style's pictures are chosen first, so a painter registered under either of these names is
  // not reached.
  if (aName == kSystemInformationIcon || aName == kSystemWarningIcon) {
    const auto which = aName == kSystemWarningIcon ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
    return QApplication::style()->standardIcon(which).pixmap(aSize, aSize);
  }
  TIconPainter painter;
  {
    // Only the lookup and the copy happen under the lock. The painter runs after its release, so
    // it may itself call IconPixmap or RegisterIcon without locking the same mutex twice on one
    // thread.
    std::lock_guard lock(g_iconMutex);
    auto it = Icons().find(aName);
    if (it == Icons().end()) return {};
    painter = it->second;
  }
  QPixmap pixmap(aSize, aSize);
  // A new pixmap's contents are undefined until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  painter(p, aSize);
  return pixmap;
}

// -----------------------------------------------------------------------------------------------
// Canvas

QtCanvas::QtCanvas(QPainter& aPainter, const QPalette& aPalette) : painter_(aPainter), palette_(aPalette) {
  // Decided once, when the canvas is made. The painter and the palette are held by reference and
  // must outlive the canvas.
  ReachesScreen = !TakingPicture();
}

void QtCanvas::FillRect(const TRect& r) {
  if (r.IsEmpty()) return;
  painter_.fillRect(QRect(r.Left, r.Top, r.Width(), r.Height()), ToQColor(Brush.Color, palette_));
}

void QtCanvas::Draw(int x, int y, const TIcon& icon) {
  if (icon.Empty()) return;
  const QPixmap pixmap = IconPixmap(icon.Image, 16);
  if (!pixmap.isNull()) painter_.drawPixmap(x, y, pixmap);
}

void QtCanvas::DrawText(std::string_view text, const TRect& r, unsigned flags) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  int align = 0;
  if (flags & DT_CENTER) align |= Qt::AlignHCenter;
  else if (flags & DT_RIGHT) align |= Qt::AlignRight;
  else align |= Qt::AlignLeft;
  // As DrawText does: vertical alignment only on a single line; otherwise the text starts at the top.
  if (flags & DT_SINGLELINE) {
    if (flags & DT_VCENTER) align |= Qt::AlignVCenter;
    else if (flags & DT_BOTTOM) align |= Qt::AlignBottom;
    else align |= Qt::AlignTop;
    // Each break character becomes one space, so "a\r\nb" shows two spaces between the letters.
    s.replace('\r', ' ').replace('\n', ' ');
  } else {
    align |= Qt::AlignTop;
    // The pair is replaced first so that it ends as one break: "a\r\nb\rc" becomes "a\nb\nc",
    // where the other order would leave an empty line after a.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace('\r', '\n');
  }
  if (flags & DT_WORDBREAK) align |= Qt::TextWordWrap;
  if (flags & DT_EXPANDTABS) align |= Qt::TextExpandTabs;
  // Unless the caller opts out, an ampersand marks the letter after it: "&Save" is drawn as Save
  // with its S underlined.
  if (!(flags & DT_NOPREFIX)) align |= Qt::TextShowMnemonic;
  if (flags & DT_NOCLIP) align |= Qt::TextDontClip;
  const QRect box(r.Left, r.Top, r.Width(), r.Height());
  // The flag covers the first text: a Font equal to the still untouched fontKey_ would otherwise
  // match and draw with a font_ that was never made from it.
  if (!hasFont_ || !(Font == fontKey_)) {
    font_ = ToQFont(Font);
    fontKey_ = Font;
    hasFont_ = true;
  }
  painter_.setFont(font_);
  // The background goes under the text, so it is painted first. Its extent is measured with the
  // font set above and cut to the box, even when DT_NOCLIP lets the text itself run past it.
  if (Brush.Style == bsSolid) {
    const QRect used = painter_.boundingRect(box, align, s);
    painter_.fillRect(used.intersected(box), ToQColor(Brush.Color, palette_));
  }
  painter_.setPen(ToQColor(Font.Color, palette_));
  painter_.drawText(box, align, s);
}

void QtCanvas::Line(TPoint from, TPoint to, TColor color) {
  painter_.setPen(ToQColor(color, palette_));
  // The end point is not drawn.
  const int dx = (to.X > from.X) - (to.X < from.X), dy = (to.Y > from.Y) - (to.Y < from.Y);
  if (dx == 0 && dy == 0) return;
  // Stops one pixel short on each axis that moves: a line from 2, 5 to 6, 5 is drawn to 5, 5.
  painter_.drawLine(from.X, from.Y, to.X - dx, to.Y - dy);
}

}  // namespace plat::qt
