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
#include <QWidget>

#include <algorithm>
#include <filesystem>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qt/QEExceptionDialog.h"
#include "platform/Dialogs.h"

namespace qix::qt {

namespace {

QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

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
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    if (!box.Closed()) dialog.exec();
    gDialogs.erase(std::remove(gDialogs.begin(), gDialogs.end(), QPointer<QWidget>(&dialog)), gDialogs.end());
  });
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
    const bool visible = d->isVisible();
    d->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
    if (visible) d->show();
  }
}

void InstallQtWindowSide() {
  if (gInstalled) return;
  gInstalled = std::make_unique<TQEQtWindowSide>();
  // Known to every thread from now on, also when the GUI thread cannot answer.
  gInstalled->RefreshScreenMode();
  SetWindowSide(gInstalled.get());
}

void RemoveQtWindowSide() {
  if (!gInstalled) return;
  SetWindowSide(nullptr);
  gInstalled.reset();
}

}  // namespace qix::qt
