#include "app/WindowProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "core/model/uQMSystem.h"
#include "graphs/GraphWindows.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/HistoryWidgets.h"
#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qt/QEQtWindowSide.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/qt/LinkViews.h"
#include "platform/Debug.h"
#include "platform/DialogScript.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/NamedSemaphore.h"
#include "platform/WindowRegistry.h"
#include "platform/qt/QtKeyState.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtMessagePump.h"
#include "platform/qt/QtStyles.h"
#include "platform/qt/QtWidgetDump.h"
#include "ui/QMMainForm.h"
#include "ui/SettingsPasswordHook.h"
#include "ui/passwordcheck.h"
#include "ui/qt/QmMainWindow.h"
#include "ui/qt/UiViews.h"

namespace {

constexpr const char* kTitle = "Quellmark - Battery monitoring system";

// SIGINT and SIGTERM reach the GUI loop through a pipe (a signal handler may only write).
int gSignalPipe[2] = {-1, -1};

extern "C" void OnSessionSignal(int) {
  RequestLinkStop();
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// An exception that leaves an event handler goes to the crash reporter; the window stays. The log
// says so first: after "close application" nothing else would.
class QmApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* aReceiver, QEvent* aEvent) override {
    // Two handlers rather than a rethrow to read the message: the end of an inner catch would make
    // the reporter forget where the exception was raised.
    try {
      return QApplication::notify(aReceiver, aEvent);
    } catch (const std::exception& e) {
      LogHandlerException(&e);
      qix::HookedAppHandleException(aReceiver);
    } catch (...) {
      LogHandlerException(nullptr);
      qix::HookedAppHandleException(aReceiver);
    }
    return false;
  }

 private:
  static void LogHandlerException(const std::exception* aError) noexcept {
    try {
      Log("Exception in a window's event handler - see diagnostics.txt for details.");
      if (aError)
        LogFmt("[%s] %s", ExceptionClassName(*aError), std::string_view(aError->what()));
      else
        Log("[unknown exception]");
    } catch (...) {
      // The report follows whatever the log does.
    }
  }
};

// Where the first instance listens for a second one's "raise": beside the instance guard's lock, so
// that instances that share a guard find each other.
QString RaiseServerName() {
  return QString::fromStdString(plat::NamedSemaphore::LockFolder() + "/quellmark-raise.sock");
}

// The first instance's end of the raise socket. Another instance writes the line "raise" and goes.
// Only this user may connect, whatever the umask (the socket is made in a private folder, given mode
// 0700 and moved into place). A connection is closed after its one line or kRaiseTimeoutMs, and
// beyond kRaisePeers open at once a new one is closed at once: idle clients must not fill the
// descriptor table that the program's servers need.
class RaiseServer {
 public:
  static constexpr int kRaisePeers = 4;
  static constexpr int kRaiseTimeoutMs = 2000;
  static constexpr qint64 kMaxLine = 64;

  explicit RaiseServer(std::function<void()> aRaise) : fRaise(std::move(aRaise)) {
    fServer.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&fServer, &QLocalServer::newConnection, &fServer, [this] {
      while (QLocalSocket* peer = fServer.nextPendingConnection()) Take(peer);
    });
  }
  bool Listen(const QString& aName) {
    QLocalServer::removeServer(aName);  // a socket left by a program that died
    return fServer.listen(aName);
  }
  QString ErrorString() const { return fServer.errorString(); }
  void Close() { fServer.close(); }

 private:
  static void Drop(QLocalSocket* aPeer) {
    aPeer->abort();
    aPeer->deleteLater();
  }
  // The line read so far ends at a line break, or at the end of the stream.
  void Finish(QLocalSocket* aPeer, QByteArray aLine) {
    if (aLine.trimmed() == "raise") fRaise();
    Drop(aPeer);
  }
  void Take(QLocalSocket* aPeer) {
    if (fPeers >= kRaisePeers) return Drop(aPeer);
    ++fPeers;
    // The server outlives its peers' connections: its own destruction disconnects them first.
    QObject::connect(aPeer, &QObject::destroyed, &fServer, [this] { --fPeers; });
    QObject::connect(aPeer, &QLocalSocket::disconnected, aPeer, [this, aPeer] {
      // A line without its line break before the other end closed (nothing is left after a Drop).
      if (aPeer->bytesAvailable() > 0) return Finish(aPeer, aPeer->read(kMaxLine));
      aPeer->deleteLater();
    });
    QObject::connect(aPeer, &QLocalSocket::readyRead, aPeer, [this, aPeer] {
      if (aPeer->canReadLine()) return Finish(aPeer, aPeer->readLine(kMaxLine + 1));
      if (aPeer->bytesAvailable() > kMaxLine) Drop(aPeer);
    });
    QTimer::singleShot(kRaiseTimeoutMs, aPeer, [aPeer] { Drop(aPeer); });
  }

  std::function<void()> fRaise;
  int fPeers = 0;
  QLocalServer fServer;
};

// A second instance asks the first to come to the front and waits briefly for the bytes to leave.
void AskFirstInstanceToRaise() {
  QLocalSocket socket;
  socket.connectToServer(RaiseServerName());
  if (!socket.waitForConnected(1000)) return;
  socket.write("raise\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
}

}  // namespace

int RunWindow(int& argc, char** argv, const TQmServerPorts& aPorts) {
  QmApplication app(argc, argv);
  // Numbers in files and texts never follow the locale, whatever Qt read from the environment.
  std::setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(QLocale::c());
  QApplication::setApplicationName(kTitle);

  std::unique_ptr<plat::TDialogScript> script = plat::DialogScriptFromEnvironment();
  plat::qt::QtDialogs qtDialogs;
  plat::SetDialogs(script ? static_cast<plat::IDialogs*>(script.get()) : &qtDialogs);

  // One program on the machine (the lock folder of QUELLMARK_LOCKDIR); these texts are fixed: no
  // language exists yet.
  SetActivateFirstInstanceHandler(&AskFirstInstanceToRaise);
  if (!AcquireInstanceSlot()) {
    plat::Dialogs().MessageDlg(
        "An older instance of the Quellmark application is already running. Please quit that version and try again.",
        plat::TMsgDlgType::mtError, plat::mbOK, "Application already running");
    plat::SetDialogs(nullptr);
    return 1;
  }
  plat::OutputDebugString(plat::Format("Quellmark started. %d instances running.", RunningInstancesAtStart()));
  if (RunningInstancesAtStart() > 1) {
    plat::Dialogs().MessageDlg("An instance of the Quellmark application is already running.",
                               plat::TMsgDlgType::mtError, plat::mbOK, "Application already running");
    ActivateFirstInstance();
    SetActivateFirstInstanceHandler(nullptr);
    ReleaseInstanceSlot();
    plat::SetDialogs(nullptr);
    return 1;
  }
  SetActivateFirstInstanceHandler(nullptr);

  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = OnSessionSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  plat::qt::InstallFormKit();
  // Tests of the running program read its windows from this file (SIGUSR1 writes it).
  const char* dumpFile = std::getenv("QUELLMARK_WIDGET_DUMP");
  plat::qt::WidgetDumpOnSignal widgetDump(dumpFile ? dumpFile : "");
  // What the menus and service keys ask of the keyboard while they run.
  plat::QtKeyState keyState;
  uiqt::RegisterUiViews();
  uiqt::RegisterMainWindowView();
  RegisterGraphWindows();
  graphsqt::RegisterGraphViews();
  graphsqt::RegisterHistoryWidgets();
  linkqt::RegisterLinkViews();
  TdmLang::CreateInstance();

  int exitCode = 0;
  {
    plat::qt::QtMessagePump pump;
    pump.SetExceptionHandler([] { qix::HookedAppHandleException(nullptr); });
    // The crash reporter's own queue of this thread, and its windows: from here on a fault on any
    // thread, and an exception while the main window is made, shows the exception dialog on this
    // thread.
    if (auto own = qix::ThreadMessageWindow()) pump.Attach(own);
    qix::qt::InstallQtWindowSide();
    // The program starts in the plain style; the window applies the configured one as it is
    // created (a style the program does not carry changes nothing).
    plat::qt::TrySetStyle(plat::kPlainStyleName);
    TQmMainHooks::ApplyStyle() = [](const std::string& aStyle) {
      plat::qt::TrySetStyle(aStyle);
      return plat::CustomStyleActive();
    };
    // An exception while the window is made is unhandled on the main thread: the reporter's box
    // and report ("close application" ends the program there); without a window the program ends
    // whatever else the operator chose. The console says why first (the log went with the
    // window's controller). (Two handlers rather than a rethrow: the end of an inner catch would
    // make the reporter forget where the exception was raised.)
    auto cannotStart = [&exitCode, &pump](const std::string& aWhy) {
      std::fprintf(stderr, "quellmark: cannot start: %s\n", aWhy.c_str());
      // The reporter reaches this thread through the main window's queue: without the window, a
      // queue of the thread's own stands in while the box is up.
      auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
      plat::SetMainWindow(queue);
      pump.Attach(queue);
      qix::HookedAppHandleException(nullptr);
      queue->Shutdown();
      plat::SetMainWindow(nullptr);
      exitCode = 1;
    };
    std::unique_ptr<TFrmQMMain> form;
    try {
      form = std::make_unique<TFrmQMMain>(nullptr, aPorts);
    } catch (const std::exception& e) {
      cannotStart(e.what());
    } catch (...) {
      cannotStart("unknown exception");
    }
    if (form) {
      TFrmQMMain* main = form.get();
      InstallDiagnosticsWindow(TQMControl::GetVersionString(), [main] {
        TDiagnosticsOptions o;
        if (TQMControl* c = main->Control()) {
          o.ReverseCurrentMode = c->Config().General().ReverseCurrent();
          o.AtexMode = c->AtexDcmFound();
          o.Timeouts = &c->Config().Timeouts();
        }
        return o;
      });
      pump.Attach(form->WindowQueue());
      std::unique_ptr<plat::TForm> progress{plat::WindowRegistry().Create("TFrmProgress", nullptr)};
      // The alarm-limit graph, opened from the alarm-limit form's graph links.
      std::unique_ptr<plat::TForm> alarmGraph{plat::WindowRegistry().Create("TfrmGraphAlarms", nullptr)};
      // The settings password, asked at most once in ten minutes by every protected action.
      std::unique_ptr<TFrm_pw_edit> password{Frm_pw_edit = new TFrm_pw_edit(nullptr)};
      TQmMainHooks::RequestPassword() = [main](const std::string& aCaption) { return RequestPassword(aCaption, main); };
      SetSettingsPasswordCheck([main](const std::string& aCaption) { return RequestPassword(aCaption, main); });

      // exit, not quit: quit asks every window to close first, and a form that is still being
      // shown modally (the hardware search) would refuse it.
      form->OnTerminate = [] { QTimer::singleShot(0, [] { QCoreApplication::exit(0); }); };
      std::unique_ptr<QSocketNotifier> signalNotifier;
      if (gSignalPipe[0] >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [main] {
          char buffer[16];
          while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
          }
          if (!main->Terminated()) main->EndSession(false);
        });
      }
      QObject::connect(&app, &QGuiApplication::commitDataRequest, [main](QSessionManager&) {
        if (!main->Terminated()) main->EndSession(true);
      });
      // A later instance's "raise" brings this window to the front (it may be minimised or behind).
      RaiseServer raiseServer([main] {
        if (QWidget* view = plat::qt::FormView(*main)) {
          if (view->isMinimized()) view->showMaximized();
          view->raise();
          view->activateWindow();
        }
        plat::OutputDebugString("Raised at another instance's request.");
      });
      if (!raiseServer.Listen(RaiseServerName()))
        plat::OutputDebugString("No raise server: " + raiseServer.ErrorString().toStdString());
      form->Show();
      if (!form->Terminated()) QApplication::exec();
      raiseServer.Close();
      qix::qt::RemoveQtWindowSide();
      plat::SetApplicationTerminating(true);
      signalNotifier.reset();
      progress.reset();
      alarmGraph.reset();
      TQmMainHooks::RequestPassword() = [](const std::string&) { return false; };
      SetSettingsPasswordCheck([](const std::string&) { return false; });
      TQmMainHooks::ApplyStyle() = [](const std::string&) { return false; };
      password.reset();
      Frm_pw_edit = nullptr;
      UninstallDiagnosticsWindow();
      form.reset();
      plat::SetApplicationTerminating(false);
    }
    qix::qt::RemoveQtWindowSide();  // when the window could not be made
  }
  TdmLang::DestroyInstance();
  plat::qt::UninstallFormKit();
  ReleaseInstanceSlot();
  plat::SetDialogs(nullptr);
  // Event rows that the stop could neither write nor keep are lost: said on the console, and here.
  if (exitCode == 0 && TQMControl::RowsLostAtStop() > 0) exitCode = 1;
  return exitCode;
}
