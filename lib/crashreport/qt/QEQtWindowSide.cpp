#include "lib/crashreport/qt/QEQtWindowSide.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QWidget>
#include <QPainter>
#include <QPrinter>
#include <QPageLayout>

#include <algorithm>
#include <filesystem>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qt/QEAssistantForm.h"
#include "lib/crashreport/qt/QEExceptionDialog.h"
#include "lib/crashreport/qt/QEProgressAlert.h"
#include "lib/crashreport/qt/QEScreenShot.h"
#include "lib/crashreport/qt/QEStrings.h"
#include "platform/Dialogs.h"
#include "platform/Printers.h"
#include "platform/qt/QtFormKit.h"

namespace qix::qt {

namespace {


std::vector<QPointer<QWidget>> gDialogs;

std::unique_ptr<TQEQtWindowSide> gInstalled;

}  // namespace

std::vector<QWidget*> OpenExceptionDialogs() {
  std::vector<QWidget*> out;
  for (auto& d : gDialogs)
    if (d) out.push_back(d.data());
  return out;
}

TQEQtWindowSide::TQEQtWindowSide() = default;
TQEQtWindowSide::~TQEQtWindowSide() = default;

bool TQEQtWindowSide::DoCopyTextToClipboard(const std::u16string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(Q(text));
  return true;
}

std::shared_ptr<INVBitmap> TQEQtWindowSide::TakeScreenShot(bool appOnly) { return TakeXcbScreenShot(appOnly); }

void TQEQtWindowSide::RefreshScreenMode() {
  int w = 0, h = 0, bits = 0;
  if (DoGetScreenMode(w, h, bits)) CacheScreenMode(w, h, bits);
}

bool TQEQtWindowSide::DoPresentException(const std::shared_ptr<IQEException>& exception) {
  RefreshScreenMode();
  QtTextMeasure measure;
  const TQEScreen screen = CurrentScreen();
  return PresentExceptionBox(exception, measure, screen, [&](TExceptionBox& box) {
    QEExceptionDialog dialog(box, measure.Font());
    gDialogs.emplace_back(&dialog);
    const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    dialog.move(area.x() + (area.width() - dialog.width()) / 2, area.y() + (area.height() - dialog.height()) / 2);
    // Modal before it shows: Qt counts a window as modal only from the moment it is shown, and a
    // box shown plain and made modal by exec() afterwards stays behind a modal window that is up
    // already (a form shown modally whose handler raised), blocked from every click and key.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    if (!box.Closed()) dialog.exec();
    gDialogs.erase(std::remove(gDialogs.begin(), gDialogs.end(), QPointer<QWidget>(&dialog)), gDialogs.end());
  });
}

std::shared_ptr<IProgressAlert> TQEQtWindowSide::DoCreateProgressAlert(const std::u16string& title, uintptr_t,
                                                                       const std::u16string& bitmapName) {
  return CreateQtProgressAlert(title, bitmapName);
}

std::u16string TQEQtWindowSide::DoAskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                                  const std::u16string& fileName) {
  plat::TSaveDialogOptions options;
  options.title = WideToUtf8(title);
  options.initialDir = WideToUtf8(folder);
  options.fileName = WideToUtf8(fileName);
  const std::string ext = std::filesystem::path(options.fileName).extension().string();
  if (!ext.empty()) options.defaultExt = ext.substr(1);
  auto chosen = plat::Dialogs().PromptForSaveFile(options);
  return chosen ? Utf8ToWide(*chosen) : std::u16string();
}

bool TQEQtWindowSide::DoPrintText(const std::u16string& jobName, const std::u16string& text) {
  plat::TPrintDialogOptions choice;
  try {
    if (!plat::Printers().ExecutePrintDialog(choice)) return false;
  } catch (const std::exception&) {
    return false;
  }
  plat::TPrintJobOptions options;
  options.Title = WideToUtf8(jobName);
  std::unique_ptr<QPrinter> printer = plat::qt::BeginPrintJob(options);
  if (!printer) return false;
  printer->setFullPage(true);
  QPainter painter;
  if (!painter.begin(printer.get())) return false;
  // Margins of 10 mm at the top, bottom and right and 20 mm at the left; Courier New 8 pt.
  const int res = printer->resolution();
  auto mm = [res](int n) { return (res * n * 10 + 127) / 254; };
  const QRect page = printer->pageLayout().fullRectPixels(res);
  const int top = mm(10), left = mm(20), width = page.width() - left - mm(10), bottom = page.height() - mm(10);
  QFont font(QStringLiteral("Courier New"));
  font.setStyleHint(QFont::Monospace);
  font.setPointSize(8);
  painter.setFont(font);
  int y = top;
  const QString all = Q(text);
  for (QString line : all.split(QStringLiteral("\r\n"))) {
    if (line.isEmpty()) line = QStringLiteral(" ");
    const QRect r = painter.boundingRect(QRect(left, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft, line);
    if (y + r.height() > bottom && y > top) {
      printer->newPage();
      y = top;
    }
    painter.drawText(QRect(left, y, width, r.height()), Qt::TextWordWrap | Qt::AlignLeft, line);
    y += r.height();
  }
  return painter.end();
}

bool TQEQtWindowSide::DoGetScreenMode(int& width, int& height, int& bitsPerPixel) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  width = screen->geometry().width();
  height = screen->geometry().height();
  bitsPerPixel = screen->depth();
  return true;
}

bool TQEQtWindowSide::DoOpenUrl(const std::u16string& url) { return QDesktopServices::openUrl(QUrl(Q(url))); }

void TQEQtWindowSide::DoMainThreadWait(const std::function<bool(int timeoutMs)>& waitStep) {
  // A nested loop keeps the windows (and the dialog that the handling thread asks for) alive; the
  // request's step runs between its events. A quit meanwhile ends the nested loop only: the wait
  // goes on (a loop that quits cannot be entered again, so plain event rounds from then on) and the
  // quit is asked for again once it is over.
  bool done = waitStep(0);
  bool quit = false;
  int quitCode = 0;
  if (!done) {
    QEventLoop loop;
    QTimer step;
    step.setInterval(5);
    QObject::connect(&step, &QTimer::timeout, &loop, [&] {
      if (!done && waitStep(0)) {
        done = true;
        loop.exit(0);
      }
    });
    step.start();
    const int code = loop.exec();
    if (!done) {
      quit = true;
      quitCode = code;
    }
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (waitStep(5)) done = true;
    }
  }
  if (quit)
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [quitCode] { QCoreApplication::exit(quitCode); }, Qt::QueuedConnection);
}

void TQEQtWindowSide::DoCancelMode() {
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  if (QWidget* grabber = QWidget::keyboardGrabber()) grabber->releaseKeyboard();
  while (QWidget* popup = QApplication::activePopupWidget()) {
    if (!popup->close()) break;
  }
}

void TQEQtWindowSide::DoSetWindowTopmost(uintptr_t, bool topmost) {
  for (QWidget* d : OpenExceptionDialogs()) {
    // Not through setWindowFlag: that hides the window to make it anew, and a hidden dialog leaves
    // its exec(), which ended the box under the assistant that was being shown over it.
    Qt::WindowFlags flags = d->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, topmost);
    d->overrideWindowFlags(flags);
    if (QWindow* w = d->windowHandle()) w->setFlags(flags);
  }
}

// The exception dialogs are the reporter's windows that stay on top (an assistant shown over one
// must not hide behind it).
bool TQEQtWindowSide::DoIsWindowTopmost(uintptr_t) {
  for (QWidget* d : OpenExceptionDialogs())
    if (d->isVisible() && d->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) return true;
  return false;
}

void InstallQtWindowSide() {
  if (gInstalled) return;
  gInstalled = std::make_unique<TQEQtWindowSide>();
  // Known to every thread from now on, also when the GUI thread cannot answer.
  gInstalled->RefreshScreenMode();
  SetWindowSide(gInstalled.get());
  InstallAssistantKit();
}

void RemoveQtWindowSide() {
  if (!gInstalled) return;
  RemoveAssistantKit();
  SetWindowSide(nullptr);
  gInstalled.reset();
}

}  // namespace qix::qt
