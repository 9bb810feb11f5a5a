// The exception dialog in Qt: the full box with this program's settings, its keys, the reshow with
// the details tabs, a worker's exception shown on the GUI thread, and the main thread's wait.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <thread>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qt/QEExceptionDialog.h"
#include "lib/crashreport/qt/QEQtWindowSide.h"
#include "lib/crashreport/qt/QEReportDetails.h"
#include "lib/crashreport/qt/QEProgressAlert.h"
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/qt/QtFormKit.h"
#include "lib/crashreport/qixSend.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/tests/SendTestSupport.h"
#include "testsupport/TestSupport.h"
#include "testsupport/qt/Screens.h"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

namespace qix::qt {
namespace {

std::vector<TExceptAction> gActions;
void RecordAction(TExceptAction action, const std::shared_ptr<IQEException>&, bool& handled) {
  gActions.push_back(action);
  handled = true;  // restart and close would end the test program
}

// The test thread is the GUI thread of a main window queue; the Qt window side is installed.
class CrashQt : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetMainWindow(queue_);
    InstallQtWindowSide();
    RegisterActionHandler(&RecordAction, stDontSync);
    gActions.clear();
  }
  void TearDown() override {
    UnregisterActionHandler(&RecordAction);
    RemoveQtWindowSide();
    queue_->Shutdown();
    plat::SetMainWindow(nullptr);
  }
  // An exception of a worker thread (not the main thread).
  static std::shared_ptr<IQEException> Exc(const char* message) {
    auto e = CreateExceptionObject(etNormal, nullptr, 0, true, MainThreadId() + 1, 0, 0, nullptr, nullptr, esManual,
                                   nullptr, 0, {}, true, std::make_exception_ptr(std::runtime_error(message)));
    e->Settings().SetPropStr("Plugins", u"");
    return e;
  }
  // Runs `step` with each dialog that comes up, until it returns false.
  static void WithDialogs(std::function<bool(QEExceptionDialog&)> step) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
      for (QWidget* w : OpenExceptionDialogs()) {
        auto* d = static_cast<QEExceptionDialog*>(w);
        if (!d->isVisible() || d->Box().Closed()) continue;
        if (!step(*d)) timer->deleteLater();
        return;
      }
    });
    timer->start();
  }
  static void Save(QWidget& w, const char* name) {
    if (!qgetenv("QM_BINARY_DIR").isEmpty()) qmtest::SaveScreen(w, name);
  }

  std::shared_ptr<plat::MessageQueue> queue_ =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
};

// A picture's bytes as the program carries them: header, then rows bottom first unless the height
// is negative. The pixel at the top left is marked so that a flipped reading shows.
std::string PictureBytes(int n, int32_t height, uint32_t topLeftArgb, size_t extra = 0) {
  std::string b(40 + 4 * size_t(n) * size_t(n) + extra, '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  put(0, 40);
  put(4, uint32_t(n));
  put(8, uint32_t(height));
  const size_t row = height < 0 ? 0 : size_t(n - 1);
  put(40 + 4 * row * size_t(n), topLeftArgb);
  return b;
}

TEST(BoxButtons, PicturesOfTheWrongSizeAreNotDrawnAndRowsKeepTheirOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    int asked;
    bool drawn;
  } cases[] = {
      {"bottom-up 16", PictureBytes(16, 16, 0x80102030), 16, true},
      {"top-down 16", PictureBytes(16, -16, 0x80102030), 16, true},
      {"big 32", PictureBytes(32, 32, 0x80102030), 32, true},
      {"a 32 asked as 16", PictureBytes(32, 32, 0), 16, false},
      {"one byte more", PictureBytes(16, 16, 0, 1), 16, false},
      {"header only", std::string(40, '\0'), 16, false},
      {"nothing", std::string(), 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TQEPicture p = DecodeQeiBitmap(c.bytes, c.asked);
    ASSERT_EQ(!p.Empty(), c.drawn);
    if (!c.drawn) continue;
    EXPECT_EQ(p.pixels.front(), 0x80102030u);  // blue 0x30, green 0x20, red 0x10 in BGRA order
    EXPECT_EQ(p.pixels.back(), 0u);
  }
}

TEST(BoxButtons, ColoursBlendShiftAndFade) {
  // Weight a + 1 of 256: transparent leaves the background almost, opaque takes the pixel.
  EXPECT_EQ(BlendPixel(0xFFFFFF, 0x00000000), 0xFEFEFEu);
  EXPECT_EQ(BlendPixel(0x000000, 0xFF123456), 0x123456u);
  EXPECT_EQ(BlendPixel(0x000000, 0x7FFF0000), 0x7F0000u);
  struct Shift {
    uint32_t in, dec;
    int depth;
    uint32_t out;
  } shifts[] = {
      {0xD4D0C8, 0x101010, 24, 0xE4E0D8},  // lighter
      {0xF8F8F0, 0x101010, 24, 0xE8E8E0},  // two channels over 256: darker
      {0xF8F000, 0x101010, 24, 0xFFFF10},  // 0xF0 + 0x10 is 256, not over it: lighter, capped
      {0xF8F8F0, 0x080808, 24, 0xFFFFF8},  // half the shift (a disabled button) lightens
      {0xD4D0C8, 0x101010, 15, 0xE4E0D8},
      {0xD4D0C8, 0x101010, 8, 0xD4D0C8},   // a screen of few colours: no shift
      {0xD4D0C8, 0, 24, 0xD4D0C8},
  };
  for (const Shift& c : shifts) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShiftColor(c.in, c.dec, c.depth), c.out);
  }
  // Channels do not spill into each other over the eight frames.
  EXPECT_EQ(FadeColor(0xFFFFFF, 0x404040, 0), 0xFFFFFFu);
  EXPECT_EQ(FadeColor(0xFF00FF, 0x00FF00, 4), 0x7F7F7Fu);
  EXPECT_EQ(FadeColor(0x00FF00, 0xFF00FF, 1), 0x1FDF1Fu);
  EXPECT_EQ(FadeColor(0xFFFFFF, 0x404040, kFlashFrames), 0x404040u);
}

// The program and this test carry the ten pictures of the reporter's windows, of the sizes the
// windows ask for; a name the program lacks gives none.
TEST(CrashPictures, TheProgramCarriesTheTenPictures) {
  const std::string command = "readelf -SW '" + qmtest::InBuild(QM_PROGRAM_PATH) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, unsigned long> sizes;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char name[128];
    unsigned long address, offset, size;
    const char* at = std::strstr(line, ".qixres.BITMAP.");
    if (at && std::sscanf(at, "%127s %*s %lx %lx %lx", name, &address, &offset, &size) == 4) sizes[name] = size;
  }
  pclose(pipe);
  const std::map<std::string, unsigned long> expected = {
      {".qixres.BITMAP.QEISEND", 1064},     {".qixres.BITMAP.QEISAVE", 1064},
      {".qixres.BITMAP.QEIPRINT", 1064},    {".qixres.BITMAP.QEISHOW", 1064},
      {".qixres.BITMAP.QEICONTINUE", 1064}, {".qixres.BITMAP.QEIRESTART", 1064},
      {".qixres.BITMAP.QEICLOSE", 1064},    {".qixres.BITMAP.QEICANTCONTINUE", 1064},
      {".qixres.BITMAP.QEIBIG", 4136},      {".qixres.BITMAP.QEIPLWAIT", 4136}};
  EXPECT_EQ(sizes, expected);
  for (int id = 0; id <= kCantContinueId; ++id) EXPECT_EQ(LoadQeiBitmap(ButtonImageName(id), 16).size, 16) << id;
  EXPECT_EQ(LoadQeiBitmap(ButtonImageName(kBigIconId), 32).size, 32);
  EXPECT_EQ(LoadQeiBitmap(u"QEIPLWAIT", 32).size, 32);
  EXPECT_TRUE(LoadQeiBitmap(u"QEIPLWAIT", 16).Empty());
  EXPECT_TRUE(LoadQeiBitmap(u"QEISEND32", 32).Empty());
}

TEST_F(CrashQt, FullBoxKeysCopyHelpAndEscape) {
  auto e = Exc("The slot raised");
  int round = 0;
  QString copied, title;
  std::vector<QString> names;
  WithDialogs([&](QEExceptionDialog& d) {
    if (round++ > 0) return false;
    title = d.windowTitle();
    for (auto* b : d.findChildren<QPushButton*>()) names.push_back(b->objectName());
    EXPECT_TRUE(d.testAttribute(Qt::WA_WState_Visible));
    EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(d.Button(bSendBugReport)->isDefault());
    EXPECT_EQ(d.Button(bPrintBugReport), nullptr);
    EXPECT_EQ(d.size(), d.minimumSize());
    // The envelope's edge and white inside, blended at (3, 3) of the send button over its face.
    const QImage send = d.Button(bSendBugReport)->grab().toImage();
    EXPECT_EQ(send.pixel(4, 8) & 0xFFFFFF, 0x35507Au);
    EXPECT_EQ(send.pixel(6, 10) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(d.Scratch().width(), d.Button(bCloseApplication)->width());
    Save(d, "exception-box.png");
    QTest::keyClick(&d, Qt::Key_C, Qt::ControlModifier);
    copied = QGuiApplication::clipboard()->text();
    QTest::keyClick(&d, Qt::Key_F1);
    QTest::keyClick(&d, Qt::Key_Escape);
    return false;
  });
  EXPECT_TRUE(WindowSide().PresentException(e));
  EXPECT_EQ(copied, QStringLiteral("The slot raised."));
  EXPECT_EQ(title, QStringLiteral("crash_qt_tests"));
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(gActions, (std::vector<TExceptAction>{eaHelp, eaContinueApplication}));
}

// Enter presses the button that has the focus, not the default one: each button of the full box
// with this program's settings (send is the default) and of the simple box (OK is the default),
// reached with Tab as the user does.
TEST_F(CrashQt, EnterPressesTheFocusedButton) {
  struct Case {
    const char* name;
    bool simple;
    int tabs;  // from the default button
    TExceptAction first;
  } cases[] = {
      {"full box: send", false, 0, eaSendBugReport},      {"full box: save", false, 1, eaSaveBugReport},
      {"full box: show", false, 2, eaShowBugReport},      {"full box: continue", false, 3, eaContinueApplication},
      {"full box: restart", false, 4, eaRestartApplication}, {"full box: close", false, 5, eaCloseApplication},
      {"simple box: OK", true, 0, eaContinueApplication}, {"simple box: Details", true, 1, eaShowBugReport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gActions.clear();
    auto e = Exc("Enter on a button");
    if (c.simple) e->SetShowSetting(ssDetailBox);
    QString focused;
    bool entered = false;
    QTimer keys;
    keys.setInterval(5);
    QObject::connect(&keys, &QTimer::timeout, [&] {
      for (QWidget* w : OpenExceptionDialogs()) {
        auto* d = static_cast<QEExceptionDialog*>(w);
        // Keys reach the window that is active.
        if (!d->isVisible() || d->Box().Closed() || !d->isActiveWindow() || !d->focusWidget()) continue;
        if (entered) {
          // A box that stays (send, save) or comes again with its details ends here.
          QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
          return;
        }
        for (int i = 0; i < c.tabs; ++i) QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
        focused = d->focusWidget()->objectName();
        QTest::keyClick(d->focusWidget(), Qt::Key_Return);
        entered = true;
        return;
      }
    });
    keys.start();
    EXPECT_TRUE(WindowSide().PresentException(e));
    ASSERT_FALSE(gActions.empty()) << focused.toStdString();
    EXPECT_EQ(gActions.front(), c.first) << focused.toStdString();
  }
}

// The box comes up while another window is shown modally (the handler of a form shown with
// ShowModal raised): it is the modal window now and takes the click.
TEST_F(CrashQt, BoxOverAModalWindowTakesTheClick) {
  QWidget form;
  form.setWindowTitle(QStringLiteral("System test"));
  form.setWindowModality(Qt::ApplicationModal);
  form.resize(300, 200);
  form.show();
  QApplication::processEvents();
  auto e = Exc("Raised by a modal form's handler");
  bool onTop = false, clicked = false, stuck = false;
  QTimer user;
  user.setInterval(5);
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (QWidget* w : OpenExceptionDialogs()) {
      auto* d = static_cast<QEExceptionDialog*>(w);
      if (!d->isVisible() || d->Box().Closed()) continue;
      if (clicked) {
        // The click did not get through: the box is ended here so that the test goes on.
        stuck = true;
        d->Box().CloseRequest();
        return;
      }
      onTop = QApplication::activeModalWidget() == d;
      QTest::mouseClick(d->Button(bContinueApplication), Qt::LeftButton);
      clicked = true;
      return;
    }
  });
  user.start();
  EXPECT_TRUE(WindowSide().PresentException(e));
  EXPECT_TRUE(onTop);
  EXPECT_FALSE(stuck) << "the click did not reach the box";
  EXPECT_EQ(gActions, std::vector<TExceptAction>{eaContinueApplication});
  EXPECT_EQ(QApplication::activeModalWidget(), &form);
}

TEST_F(CrashQt, ShowBugReportReshowsSizeableWithTabs) {
  auto e = Exc("Shown with details");
  int round = 0;
  std::vector<QString> tabs;
  QString general;
  bool sizeable = false;
  WithDialogs([&](QEExceptionDialog& d) {
    ++round;
    if (round == 1) {
      QTest::mouseClick(d.Button(bShowBugReport), Qt::LeftButton);
      return true;
    }
    sizeable = d.Box().Sizeable() && d.maximumWidth() > d.width();
    QEReportDetails& details = *d.Details();
    for (int i = 0; i < details.Tabs()->count(); ++i) tabs.push_back(details.Tabs()->tabText(i));
    EXPECT_TRUE(details.ShowsList());
    for (int r = 0; r < details.List()->rowCount(); ++r)
      if (details.List()->item(r, 0)->text() == QStringLiteral("exception message"))
        general = details.List()->item(r, 1)->text();
    Save(d, "exception-details.png");
    // Bigger: the action buttons keep their distance from the right edge.
    const int right = d.width() - d.Button(bCloseApplication)->geometry().right();
    d.resize(d.width() + 80, d.height() + 40);
    QApplication::processEvents();
    EXPECT_EQ(d.width() - d.Button(bCloseApplication)->geometry().right(), right);
    details.Tabs()->setCurrentIndex(1);
    EXPECT_TRUE(details.View().text.starts_with(u">> "));
    Save(d, "exception-callstack.png");
    QTest::keyClick(&d, Qt::Key_Escape);
    return false;
  });
  EXPECT_TRUE(WindowSide().PresentException(e));
  EXPECT_EQ(round, 2);
  EXPECT_TRUE(sizeable);
  ASSERT_GE(tabs.size(), 2u);
  EXPECT_EQ(tabs[0], QStringLiteral("general"));
  EXPECT_TRUE(tabs[1].startsWith(QStringLiteral("call stack")));
  EXPECT_EQ(general, QStringLiteral("Shown with details."));
  EXPECT_EQ(gActions.back(), eaContinueApplication);
}

// The dialog comes up while the report completes on its own thread: every tab ends with the traced
// text, none keeps the placeholder. The GUI thread, busy with the dialog, is traced from a copy of
// its stack: stopped inside the allocator, it must not hold the tracer's allocations.
TEST_F(CrashQt, TabsFollowTheCompletionThreadToTheWholeReport) {
  auto e = Exc("Completed while shown");
  ASSERT_TRUE(e->StartCompleteThread());
  int round = 0;
  bool whole = false;
  QString kept;
  const auto until = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  WithDialogs([&](QEExceptionDialog& d) {
    if (round++ == 0) {
      QTest::mouseClick(d.Button(bShowBugReport), Qt::LeftButton);
      return true;
    }
    const bool complete = e->GetBugReport(false).find("will be calculated soon") == std::string::npos;
    if (!complete && std::chrono::steady_clock::now() < until) return true;
    // The whole report waits for the completion thread's last change events, which are then
    // queued to the GUI thread (the dialog's own loop does not serve the test's queue).
    e->GetBugReport(true);
    queue_->ProcessMessages();
    QApplication::processEvents();
    QEReportDetails& details = *d.Details();
    kept.clear();
    for (int i = 0; i < details.Tabs()->count(); ++i) {
      details.Tabs()->setCurrentIndex(i);
      QString text = QString::fromStdU16String(details.View().text);
      if (details.ShowsList())
        for (int r = 0; r < details.List()->rowCount(); ++r)
          for (int c = 0; c < details.List()->columnCount(); ++c)
            if (auto* item = details.List()->item(r, c)) text += item->text() + "\n";
      if (text.contains(QStringLiteral("will be calculated soon"))) kept += details.Tabs()->tabText(i) + " ";
    }
    whole = complete;
    QTest::keyClick(&d, Qt::Key_Escape);
    return false;
  });
  EXPECT_TRUE(WindowSide().PresentException(e));
  EXPECT_TRUE(whole);
  EXPECT_TRUE(kept.isEmpty()) << kept.toStdString();
}

TEST_F(CrashQt, WorkersExceptionsAreShownOneAfterAnotherOnTheGuiThread) {
  std::atomic<int> shown{0};
  std::thread::id dialogThread;
  WithDialogs([&](QEExceptionDialog& d) {
    dialogThread = std::this_thread::get_id();
    ++shown;
    QTest::keyClick(&d, Qt::Key_Escape);
    return shown < 4;
  });
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      EXPECT_TRUE(WindowSide().PresentException(Exc("worker")));
      ++finished;
    });
  const auto until = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (finished < 4 && std::chrono::steady_clock::now() < until) {
    queue_->WaitAndProcess(5);
    QApplication::processEvents();
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(shown.load(), 4);
  EXPECT_EQ(dialogThread, std::this_thread::get_id());
}

TEST_F(CrashQt, MainThreadWaitOutlastsAQuitAndTheProgramStillQuits) {
  std::atomic<bool> requestDone{false};
  bool quitAsked = false, doneWhenReturned = false;
  QEventLoop program;  // the program's own loop, in which the main thread crashed
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(10, [&] {
      quitAsked = true;
      QCoreApplication::exit(7);
    });
    QTimer::singleShot(60, [&] { requestDone = true; });
    WindowSide().MainThreadWait([&](int) { return requestDone.load(); });
    doneWhenReturned = requestDone.load();
  });
  QTimer::singleShot(qmtest::ScaledMs(60000), &program, [&] { program.exit(-2); });
  EXPECT_EQ(program.exec(), 7);
  EXPECT_TRUE(quitAsked);
  EXPECT_TRUE(doneWhenReturned);
}

TEST_F(CrashQt, EmbeddedDetailsShowAnotherExceptionAndRebuildOnlyOnChange) {
  QWidget host;
  host.resize(700, 400);
  auto first = Exc("first");
  first->GetBugReportSections()->Add(
      u"disassembling",
      u"00401000      push rbp              ; entry\r\n00401001   >  mov rax, [rbx]\r\n00401004      ret");
  auto* details = new QEReportDetails(&host, first);
  details->setGeometry(5, 5, 690, 390);
  host.show();
  QApplication::processEvents();
  const int tabs = details->Tabs()->count();
  ASSERT_GE(tabs, 3);
  EXPECT_EQ(details->Tabs()->tabText(tabs - 1), QStringLiteral("disasm"));
  details->Tabs()->setCurrentIndex(tabs - 1);
  ASSERT_TRUE(details->ShowsList());
  EXPECT_EQ(details->List()->columnCount(), 4);
  EXPECT_EQ(details->View().items[1].forceColor, kLightRed);
  Save(host, "exception-disasm.png");
  // The same report again: nothing is rebuilt.
  const int builds = details->Builds();
  details->Refresh();
  EXPECT_EQ(details->Builds(), builds);
  // Another exception without that section: the nearest tab on the left.
  details->UpdateException(Exc("second"));
  EXPECT_EQ(details->Tabs()->count(), tabs - 1);
  EXPECT_EQ(details->Tabs()->currentIndex(), tabs - 2);
  EXPECT_GT(details->Builds(), builds);
}

TEST_F(CrashQt, PleaseWaitBoxFollowsAWorkerAndIgnoresTheUsersClose) {
  auto alert = WindowSide().CreateProgressAlert(u"Please wait", 0, u"QEIPLWAIT");
  ASSERT_TRUE(alert);
  alert->AddArea(1000, u"Creating the bug report, please wait...");
  alert->AddArea(3000, u"Tracing the threads...");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The reporter's handling thread: none of these waits for the GUI thread.
    alert->Show(0, false);
    alert->AreaDone();
    for (int p = 0; p <= 500; p += 50) alert->SetPosition(p);
    done = true;
  });
  while (!done) {
    queue_->WaitAndProcess(5);
    QApplication::processEvents();
  }
  worker.join();
  queue_->ProcessMessages();
  auto boxes = OpenProgressAlerts();
  ASSERT_EQ(boxes.size(), 1u);
  QEProgressAlertWindow& box = *boxes[0];
  EXPECT_EQ(box.Bar()->value(), 625);
  EXPECT_EQ(box.Label()->text(), QStringLiteral("Tracing the threads..."));
  EXPECT_EQ(box.windowTitle(), QStringLiteral("Please wait"));
  EXPECT_TRUE(box.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(box.windowFlags() & Qt::WindowCloseButtonHint);
  ASSERT_NE(box.findChild<QLabel*>(QStringLiteral("icon")), nullptr);  // the hourglass the program carries
  box.close();  // Alt+F4
  EXPECT_TRUE(box.isVisible());
  Save(box, "please-wait.png");
  alert->Close();
  EXPECT_TRUE(OpenProgressAlerts().empty());
}

// The send box of the dialog's send: the dialog takes no input while the box is up and gets the
// focus back when it goes; shown from the GUI thread and from a worker.
TEST_F(CrashQt, ProgressBoxDisablesItsParentWindowUntilItCloses) {
  QWidget dialog;
  dialog.setWindowTitle(QStringLiteral("quellmark"));
  dialog.resize(400, 100);
  dialog.show();
  const auto handle = reinterpret_cast<uintptr_t>(&dialog);
  auto serve = [&](const std::function<bool()>& until) {
    qmtest::PumpUntil(until, [&] {
      queue_->WaitAndProcess(5);
      QApplication::processEvents();
    });
  };
  for (bool fromWorker : {false, true}) {
    SCOPED_TRACE(fromWorker ? "worker" : "GUI thread");
    auto alert = WindowSide().CreateProgressAlert(u"Sending bug report...", 0, u"QEISEND32");
    ASSERT_TRUE(alert);
    if (fromWorker)
      std::thread([&] { alert->Show(handle, true); }).join();
    else
      alert->Show(handle, true);
    serve([] { return !OpenProgressAlerts().empty(); });
    ASSERT_EQ(OpenProgressAlerts().size(), 1u);
    EXPECT_FALSE(dialog.isEnabled());
    QWidget* box = OpenProgressAlerts()[0];
    serve([&] { return QApplication::activeWindow() == box; });
    if (fromWorker)
      std::thread([&] { alert->Close(); }).join();
    else
      alert->Close();
    serve([&] { return OpenProgressAlerts().empty() && QApplication::activeWindow() == &dialog; });
    EXPECT_TRUE(OpenProgressAlerts().empty());
    EXPECT_TRUE(dialog.isEnabled());
    EXPECT_EQ(QApplication::activeWindow(), &dialog);
  }
  // A number that names no window of the program disables nothing.
  auto alert = WindowSide().CreateProgressAlert(u"Please wait", 0, u"QEIPLWAIT");
  ASSERT_TRUE(alert->Show(handle + 8, true));
  EXPECT_TRUE(dialog.isEnabled());
  alert->Close();
}

// The please-wait box of a GUI thread that completes a report itself: that thread does not come
// back to its loop until the report is done, yet the box comes up and its bar paints each move.
TEST_F(CrashQt, ProgressBarPaintsWhileItsGuiThreadIsBusy) {
  struct PaintLog : QObject {
    std::vector<int> values;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) values.push_back(static_cast<QProgressBar*>(o)->value());
      return false;
    }
  } painted;
  auto alert = WindowSide().CreateProgressAlert(u"Please wait", 0, u"QEIPLWAIT");
  ASSERT_TRUE(alert);
  alert->AddArea(1000, u"Creating the bug report, please wait...");
  // No turn of the event loop from here on: the thread is busy.
  ASSERT_TRUE(alert->Show(0, true));
  auto boxes = OpenProgressAlerts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0]->windowHandle() && boxes[0]->windowHandle()->isExposed()) << "the box is not on the screen";
  boxes[0]->Bar()->installEventFilter(&painted);
  alert->SetPosition(500);
  alert->SetPosition(750);
  EXPECT_EQ(painted.values, (std::vector<int>{500, 750}));
  alert->Close();
}

// A box let go on a worker after the GUI thread stopped taking calls (its close is dropped): the
// window is not destroyed on the worker, it goes with the GUI thread's next round.
TEST_F(CrashQt, PleaseWaitBoxLetGoOnAWorkerLeavesItsWindowToTheGuiThread) {
  auto alert = WindowSide().CreateProgressAlert(u"Please wait", 0, u"QEIPLWAIT");
  ASSERT_TRUE(alert && alert->Show(0, false));
  auto boxes = OpenProgressAlerts();
  ASSERT_EQ(boxes.size(), 1u);
  QPointer<QWidget> window(boxes[0]);
  queue_->Shutdown();
  std::thread([held = std::move(alert)]() mutable { held.reset(); }).join();
  EXPECT_TRUE(window);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window);
}

// The Qt box of a real send, held at its first share of a file that is not yet the whole file so
// that the GUI thread can see it mid-way.
class HeldSendAlert : public IProgressAlert {
 public:
  explicit HeldSendAlert(std::shared_ptr<IProgressAlert> inner) : inner_(std::move(inner)) {}
  std::u16string GetTitle() override { return inner_->GetTitle(); }
  void SetTitle(const std::u16string& v) override { inner_->SetTitle(v); }
  int GetPosition() override { return inner_->GetPosition(); }
  void SetPosition(int v) override {
    inner_->SetPosition(v);
    if (v <= 0 || v >= 1000 || held.exchange(true)) return;
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, qmtest::Scaled(std::chrono::seconds(60)), [&] { return release_; });
  }
  void AddArea(int64_t w, const std::u16string& t) override { inner_->AddArea(w, t); }
  void ClearAreas() override { inner_->ClearAreas(); }
  void AreaDone() override { inner_->AreaDone(); }
  int GetCurrentArea() override { return inner_->GetCurrentArea(); }
  void SetCurrentArea(int v) override { inner_->SetCurrentArea(v); }
  void ProcessMessages() override { inner_->ProcessMessages(); }
  bool Show(uintptr_t parent, bool activate) override { return inner_->Show(parent, activate); }
  void Close() override { inner_->Close(); }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  std::atomic<bool> held{false};

 private:
  std::shared_ptr<IProgressAlert> inner_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};
class SendBoxSide : public TQEQtWindowSide {
 public:
  std::shared_ptr<IProgressAlert> CreateProgressAlert(const std::u16string& title, uintptr_t module,
                                                      const std::u16string& bitmap) override {
    auto inner = TQEQtWindowSide::CreateProgressAlert(title, module, bitmap);
    if (bitmap != u"QEISEND32") return inner;
    box = std::make_shared<HeldSendAlert>(inner);
    return box;
  }
  std::shared_ptr<HeldSendAlert> box;
};

// A report mailed by the send thread to the recipient's exchanger (dnsmasq, aiosmtpd): its box
// stands in the corner with the attachment's text and the bar part-way, and goes when the mail is
// through. Under a virtual X server (crash_send_screen) its picture goes to ui-screens.
TEST_F(CrashQt, SendBoxShowsTheMailOnItsWayAndCloses) {
  SendBoxSide side;
  SetWindowSide(&side);
  std::thread sendThread;
  // However the test ends: the send goes on to its end, the program's window side comes back.
  struct Finish {
    SendBoxSide& side;
    std::thread& thread;
    ~Finish() {
      if (side.box) side.box->Release();
      if (thread.joinable()) thread.join();
      RemoveQtWindowSide();
      InstallQtWindowSide();
    }
  } finish{side, sendThread};
  qixsend::SendSetup setup;
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "trend.csv", std::string(20000, 'v'));
  setup.settings->GetAdditionalAttachments()->Add(Utf8ToWide((dir / "trend.csv").string()), u"trend.csv", u"", u"Trend");
  ASSERT_EQ(DeliverBugReport(qixsend::SendSetup::Report("sent from the window"), nullptr, 0, false, true,
                             setup.settings, false, &sendThread),
            kSent);
  auto serve = [&] {
    queue_->WaitAndProcess(5);
    QApplication::processEvents();
  };
  qmtest::PumpUntil([&] { return side.box && side.box->held; }, serve);
  ASSERT_TRUE(side.box && side.box->held);
  queue_->ProcessMessages();
  QApplication::processEvents();
  auto boxes = OpenProgressAlerts();
  EXPECT_EQ(boxes.size(), 1u);
  if (boxes.size() == 1) {
    QEProgressAlertWindow& box = *boxes[0];
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Sending bug report..."));
    EXPECT_EQ(box.Label()->text(), QStringLiteral("Sending attachments..."));
    EXPECT_GT(box.Bar()->value(), 0);
    EXPECT_LT(box.Bar()->value(), 1000);
    EXPECT_EQ(box.findChild<QLabel*>(QStringLiteral("icon")), nullptr);  // "QEISEND32" is not carried
    // Not activated on the send thread: the operator's window keeps the keyboard.
    EXPECT_TRUE(box.testAttribute(Qt::WA_ShowWithoutActivating));
    const QByteArray dir = qgetenv("QM_BINARY_DIR");
    if (QGuiApplication::platformName() == QStringLiteral("xcb") && !dir.isEmpty()) {
      // What the X server shows, not what the widget would paint.
      box.repaint();
      QApplication::sync();
      qmtest::TempDir shots;
      const std::filesystem::path png = shots / "send-progress.png";
      qmtest::Run("import -window " + std::to_string(box.winId()) + " " + qmtest::ShellQuote(png.string()));
      EXPECT_TRUE(std::filesystem::exists(png));
      if (std::filesystem::exists(png)) qmtest::PublishFile(png, qmtest::ScreensDir() / "send-progress.png");
    }
  }
  side.box->Release();
  qmtest::PumpUntil([&] { return setup.exception->GetMailWasSent(); }, serve);
  sendThread.join();
  queue_->ProcessMessages();
  QApplication::processEvents();
  EXPECT_TRUE(OpenProgressAlerts().empty());
  EXPECT_TRUE(std::filesystem::exists(setup.mail / "0.eml"));
}

TEST_F(CrashQt, PrintedReportKeepsItsLinesOverPages) {
  QM_REQUIRE_TOOL("pdfinfo");
  QM_REQUIRE_TOOL("pdftotext");
  const auto folder = qmtest::BinaryDir() / "ui-prints";
  qmtest::ScopedEnv pdf{"QUELLMARK_PRINT_TO_PDF", folder.string()};
  plat::qt::InstallFormKit();
  const auto file = folder / "crash-report.pdf";
  std::filesystem::remove(file);
  std::u16string report = u"date/time          : 13/12/2026\r\n\r\nmain thread ($1):\r\n";
  for (int i = 0; i < 150; ++i) report += u"line " + Utf8ToWide(std::to_string(i)) + u" of the call stack\r\n";
  report += u"the end";
  EXPECT_TRUE(WindowSide().PrintText(u"crash-report", report));
  plat::qt::UninstallFormKit();
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string path = qmtest::ShellQuote(file.string());
  const std::string info = qmtest::Run("pdfinfo " + path).output;
  EXPECT_NE(info.find("Title:           crash-report"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  const std::string text = qmtest::Run("pdftotext -layout " + path + " -").output;
  size_t at = 0;
  for (const char* l : {"13/12/2026", "main thread ($1):", "line 0 of the call stack", "line 149 of the call stack",
                        "the end"}) {
    at = text.find(l, at);
    ASSERT_NE(at, std::string::npos) << l << " in order in:\n" << text;
  }
}

}  // namespace
}  // namespace qix::qt
