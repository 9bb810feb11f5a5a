#include "lib/crashreport/qt/QEProgressAlert.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <mutex>

#include "lib/crashreport/qt/QEExceptionDialog.h"
#include "lib/crashreport/qt/QEStrings.h"

namespace qix::qt {

namespace {


// The boxes made so far. The lock also covers deleting a window, so that a box let go by another
// thread never reads a window that the application's end is deleting.
std::mutex gAlertsLock;
std::vector<QPointer<QEProgressAlertWindow>> gAlerts;
bool gTiedToApplication = false;  // DeleteAlertWindows is a post routine of the application

// A box may be held past the application (an exception kept in a static goes with the exit
// handlers); a widget destroyed without its application crashes. So the windows go when the
// application goes, before it tears down its widgets; the boxes keep a handle that sees them gone.
void DeleteAlertWindows() {
  std::lock_guard lock(gAlertsLock);
  gTiedToApplication = false;
  std::vector<QPointer<QEProgressAlertWindow>> alerts;
  alerts.swap(gAlerts);
  for (auto& a : alerts) delete a.data();
}

// What TIProgressAlert holds: the window while it exists, nothing once the application took it.
class AlertWindowHandle : public IProgressAlertWindow {
 public:
  explicit AlertWindowHandle(QEProgressAlertWindow* window) : window_(window) {}
  ~AlertWindowHandle() override {
    std::lock_guard lock(gAlertsLock);
    if (!window_) return;
    // A box let go on another thread (its close could not reach the GUI thread) leaves the window
    // to the GUI thread's loop.
    if (QThread::currentThread() == window_->thread())
      delete window_.data();
    else
      window_->deleteLater();
  }
  void SetTitle(const std::u16string& title) override {
    if (window_) window_->SetTitle(title);
  }
  void SetText(const std::u16string& text) override {
    if (window_) window_->SetText(text);
  }
  void SetBar(int position) override {
    if (window_) window_->SetBar(position);
  }
  void ProcessMessages() override {
    if (window_) window_->ProcessMessages();
  }

 private:
  QPointer<QEProgressAlertWindow> window_;
};

}  // namespace

QEProgressAlertWindow::QEProgressAlertWindow(const std::u16string& title, const std::u16string& bitmapName,
                                             const std::vector<std::u16string>& texts, bool activate, int slot,
                                             uintptr_t parentWindow)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("prgrAlertWnd"));
  setAttribute(Qt::WA_ShowWithoutActivating, !activate);
  setWindowTitle(Q(title));
  QtTextMeasure measure;
  setFont(measure.Font());
  TProgressAlertMetrics metrics;
  metrics.scrollBarHeight = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  metrics.smallCaptionHeight = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  metrics.dialogFrame = 0;  // Qt sizes the inside; the frame is the window manager's
  // A picture the program does not carry: the box goes without an icon.
  const QImage picture = BlendedPicture(LoadQeiBitmap(bitmapName, 32), palette().color(QPalette::Window));
  const TProgressAlertLayout l = LayoutProgressAlert(measure, texts, !picture.isNull(), metrics);
  if (!picture.isNull()) {
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(QPixmap::fromImage(picture));
    icon->setGeometry(l.icon.x, l.icon.y, 32, 32);
  }
  label_ = new QLabel(texts.empty() ? QString() : Q(texts.front()), this);
  label_->setWordWrap(true);
  label_->setTextFormat(Qt::PlainText);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label_->setGeometry(l.text.x, l.text.y, l.text.w, l.text.h);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setGeometry(l.bar.x, l.bar.y, l.bar.w, l.bar.h);
  setFixedSize(l.clientWidth, l.clientHeight);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect full = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  const QRect work = screen ? screen->availableGeometry() : full;
  const int frame = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  int x = 0, y = 0;
  PlaceProgressAlert(activate, slot, full.width(), full.height(), TQERect{work.x(), work.y(), work.width(), work.height()},
                     l.clientWidth, l.clientHeight + frame, x, y);
  move(x, y + frame);
  {
    std::lock_guard lock(gAlertsLock);
    std::erase_if(gAlerts, [](const QPointer<QEProgressAlertWindow>& a) { return a.isNull(); });
    gAlerts.emplace_back(this);
    if (!gTiedToApplication) {
      qAddPostRoutine(DeleteAlertWindows);
      gTiedToApplication = true;
    }
  }
  // The window the box works for (the exception dialog that sends) takes no input meanwhile. Only
  // a window that is there now counts: the number may name one that is gone.
  if (parentWindow != 0)
    for (QWidget* w : QApplication::topLevelWidgets())
      if (reinterpret_cast<uintptr_t>(w) == parentWindow && w != this) {
        parent_ = w;
        w->setEnabled(false);
        break;
      }
  show();
  if (activate) {
    raise();
    activateWindow();
  }
}

QEProgressAlertWindow::~QEProgressAlertWindow() {
  if (!parent_) return;
  parent_->setEnabled(true);
  // Not while the application goes (its end deletes the windows still there).
  if (!QCoreApplication::closingDown()) parent_->activateWindow();
}

void QEProgressAlertWindow::SetTitle(const std::u16string& title) { setWindowTitle(Q(title)); }
void QEProgressAlertWindow::SetText(const std::u16string& text) { label_->setText(Q(text)); }
void QEProgressAlertWindow::SetBar(int position) { bar_->setValue(std::clamp(position, 0, 1000)); }

void QEProgressAlertWindow::ProcessMessages() {
  // The box repaints; the user's clicks and keys wait for the program's own loop.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QEProgressAlertWindow::closeEvent(QCloseEvent* event) {
  // The user cannot close it (Alt+F4): the box ends with its work.
  event->ignore();
}

std::shared_ptr<TIProgressAlert> CreateQtProgressAlert(const std::u16string& title, const std::u16string& bitmapName) {
  return std::make_shared<TIProgressAlert>(
      title, bitmapName,
      [](const std::u16string& t, const std::u16string& bitmap, const std::vector<std::u16string>& texts, bool activate,
         int slot, uintptr_t parent) -> std::unique_ptr<IProgressAlertWindow> {
        return std::make_unique<AlertWindowHandle>(new QEProgressAlertWindow(t, bitmap, texts, activate, slot, parent));
      });
}

std::vector<QEProgressAlertWindow*> OpenProgressAlerts() {
  std::vector<QEProgressAlertWindow*> out;
  std::lock_guard lock(gAlertsLock);
  for (auto& a : gAlerts)
    if (a && a->isVisible()) out.push_back(a.data());
  return out;
}

}  // namespace qix::qt
