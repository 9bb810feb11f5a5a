// An exception object that a program keeps in a static outlives its QApplication: the exit
// handlers destroy it, and with it its please-wait box, after the application is gone. Its window
// must have gone with the application; a widget destroyed without one crashes the exit.
//
// Two boxes stand at the end of the application: one never closed, and one whose close came from
// a worker after the GUI thread had stopped taking calls (the close is dropped then). The program
// exits 0 when the exit handlers are through; a crash ends it otherwise.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qt/QEProgressAlert.h"
#include "lib/crashreport/qt/QEQtWindowSide.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"

namespace {

using namespace qix;

// Destroyed by the exit handlers, after main has returned.
std::vector<std::shared_ptr<IQEException>> gKept;

// The Qt window side that hands the test the box it makes for each exception.
class BoxSide : public qt::TQEQtWindowSide {
 public:
  std::shared_ptr<IProgressAlert> CreateProgressAlert(const std::u16string& title, uintptr_t module,
                                                      const std::u16string& bitmap) override {
    last = qt::TQEQtWindowSide::CreateProgressAlert(title, module, bitmap);
    return last;
  }
  std::shared_ptr<IProgressAlert> last;
};

// An exception of a worker thread with its please-wait box shown; the box only.
std::shared_ptr<IProgressAlert> KeepExceptionWithBox(BoxSide& side, const char* message) {
  side.last = nullptr;
  auto e = CreateExceptionObject(etNormal, nullptr, 0, true, MainThreadId() + 1, 0, 0, nullptr, nullptr, esManual,
                                 nullptr, 0, {}, true, std::make_exception_ptr(std::runtime_error(message)));
  gKept.push_back(e);
  auto box = std::move(side.last);
  if (box) box->Show(0, false);
  return box;
}

int Fail(const char* what) {
  std::fprintf(stderr, "FAIL: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  {
    QApplication app(argc, argv);
    auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
    plat::SetMainWindow(queue);
    BoxSide side;
    side.RefreshScreenMode();
    SetWindowSide(&side);

    auto open = KeepExceptionWithBox(side, "left open");
    auto closedLate = KeepExceptionWithBox(side, "closed by a worker too late");
    if (!open || !closedLate) return Fail("the exceptions have no please-wait box");
    QApplication::processEvents();
    if (qt::OpenProgressAlerts().size() != 2) return Fail("the two boxes are not up");

    queue->Shutdown();
    std::thread([&] { closedLate->Close(); }).join();
    closedLate.reset();
    open.reset();
    SetWindowSide(nullptr);
    plat::SetMainWindow(nullptr);
  }
  if (!qt::OpenProgressAlerts().empty()) return Fail("a box's window outlived the application");
  std::puts("application gone; the exit handlers destroy the kept exceptions");
  return 0;
}
