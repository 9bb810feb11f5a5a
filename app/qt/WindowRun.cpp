#include "app/WindowProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <clocale>
#include <memory>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "core/model/uQMSystem.h"
#include "graphs/GraphWindows.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/HistoryWidgets.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qt/QEQtWindowSide.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/qt/LinkViews.h"
#include "platform/Debug.h"
#include "platform/DialogScript.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/NamedSemaphore.h"
#include "platform/WindowRegistry.h"
#include "platform/qt/QtKeyState.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtMessagePump.h"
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

// An exception that leaves an event handler goes to the crash reporter; the window stays.
class QmApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* aReceiver, QEvent* aEvent) override {
    try {
      return QApplication::notify(aReceiver, aEvent);
    } catch (...) {
      qix::HookedAppHandleException(aReceiver);
      return false;
    }
  }
};

// Where the first instance listens for a second one's "raise": beside the instance guard's lock, so
// that instances that share a guard find each other.
QString RaiseServerName() {
  return QString::fromStdString(plat::NamedSemaphore::LockFolder() + "/quellmark-raise.sock");
}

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
    std::unique_ptr<TFrmQMMain> form;
    try {
      form = std::make_unique<TFrmQMMain>(nullptr, aPorts);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quellmark: cannot start: %s\n", e.what());
      LogError(plat::Format("cannot start: %s", std::string(e.what())));
      exitCode = 1;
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
      // The crash reporter's own queue of this thread.
      if (auto own = qix::ThreadMessageWindow()) pump.Attach(own);
      std::unique_ptr<plat::TForm> progress{plat::WindowRegistry().Create("TFrmProgress", nullptr)};
      // The alarm-limit graph, opened from the alarm-limit form's graph links.
      std::unique_ptr<plat::TForm> alarmGraph{plat::WindowRegistry().Create("TfrmGraphAlarms", nullptr)};
      // The settings password, asked at most once in ten minutes by every protected action.
      std::unique_ptr<TFrm_pw_edit> password{Frm_pw_edit = new TFrm_pw_edit(nullptr)};
      TQmMainHooks::RequestPassword() = [main](const std::string& aCaption) { return RequestPassword(aCaption, main); };
      SetSettingsPasswordCheck([main](const std::string& aCaption) { return RequestPassword(aCaption, main); });
      // From here on a fault on any thread shows the exception dialog on this thread.
      qix::qt::InstallQtWindowSide();
      // "UseThemes" with a style Qt knows is a style of its own; otherwise Fusion.
      const std::string theme = main->Control()->Config().Theme();
      QStyle* style = nullptr;
      if (main->Control()->Config().UseThemes() && QStyleFactory::keys().contains(QString::fromStdString(theme)))
        style = QStyleFactory::create(QString::fromStdString(theme));
      QApplication::setStyle(style ? style : QStyleFactory::create("Fusion"));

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
      QLocalServer raiseServer;
      QLocalServer::removeServer(RaiseServerName());  // a socket left by a program that died
      QObject::connect(&raiseServer, &QLocalServer::newConnection, [&raiseServer, main] {
        while (QLocalSocket* peer = raiseServer.nextPendingConnection()) {
          QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
          QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, main] {
            if (!peer->readAll().startsWith("raise")) return;
            if (QWidget* view = plat::qt::FormView(*main)) {
              if (view->isMinimized()) view->showMaximized();
              view->raise();
              view->activateWindow();
            }
            plat::OutputDebugString("Raised at another instance's request.");
          });
        }
      });
      if (!raiseServer.listen(RaiseServerName()))
        plat::OutputDebugString("No raise server: " + raiseServer.errorString().toStdString());
      form->Show();
      if (!form->Terminated()) QApplication::exec();
      raiseServer.close();
      qix::qt::RemoveQtWindowSide();
      plat::SetApplicationTerminating(true);
      signalNotifier.reset();
      progress.reset();
      alarmGraph.reset();
      TQmMainHooks::RequestPassword() = [](const std::string&) { return false; };
      SetSettingsPasswordCheck([](const std::string&) { return false; });
      password.reset();
      Frm_pw_edit = nullptr;
      UninstallDiagnosticsWindow();
      form.reset();
      plat::SetApplicationTerminating(false);
    }
  }
  TdmLang::DestroyInstance();
  plat::qt::UninstallFormKit();
  ReleaseInstanceSlot();
  plat::SetDialogs(nullptr);
  return exitCode;
}
