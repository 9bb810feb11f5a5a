// Shows one of the link's windows for a screenshot, as the engineer sees it, with a qmsim program
// (started here, ended with this process) on port 2 standing in for the loop. The program folder is
// QUELLMARK_HOME (the script makes a temporary one). Prints what the window read, then "ready
// <window id>" once the window is painted, and waits until it is ended (at most a minute).
//   diagnostics-rvd          the diagnostics window after RVD to unit 1 of control unit 1:
//                            "voltages a b c d" (the four voltage fields)
//   hardware-search-result   the hardware search after a search of port 2: "rows n tree m" (grid
//                            rows after the header, tree nodes)

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/Sys_Setup.h"
#include "link/qt/LinkViews.h"
#include "platform/Files.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"
#include "ui/qt/UiViews.h"

namespace {

const char* kLoop = R"([Loop]
Baud=9600
IlaRest=20
SuaRest=50
[CU1]
Firmware=02.20
DCMs=2
Current=12.5,-30
Temperature=24.5,26
[CU1.DCM1]
Model=dcm3
Firmware=02.03
Voltage=2.101,2.152,2.203,2.254
Ohmic=3.8,3.9,4.0,4.1
[CU1.DCM2]
Model=DCM5
Firmware=02.10
Options=ZVTR
)";

void Write(const std::filesystem::path& aFile, const std::string& aText) {
  std::FILE* f = std::fopen(aFile.c_str(), "wb");
  if (!f) return;
  std::fwrite(aText.data(), 1, aText.size(), f);
  std::fclose(f);
}

// The form's window, painted, placed and announced.
void Announce(QWidget* aView) {
  aView->move(20, 20);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  aView->repaint();
  // Ready once the X server holds what was painted: sync() waits for its answer to all that the
  // program sent, which a busy machine may still have been carrying when the script took the picture.
  QApplication::sync();
  std::printf("ready %llu\n", static_cast<unsigned long long>(aView->winId()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc == 2 ? argv[1] : "";
  if (scene != "diagnostics-rvd" && scene != "hardware-search-result") {
    std::fprintf(stderr, "usage: %s diagnostics-rvd|hardware-search-result\n", argv[0]);
    return 2;
  }
  const std::filesystem::path home = plat::ProgramFolder();
  std::filesystem::create_directories(home / "dev");
  for (int p = 1; p <= 16; ++p) {
    const auto link = home / "dev" / ("COM" + std::to_string(p));
    std::error_code ec;
    std::filesystem::remove(link, ec);
    if (p != 2) std::filesystem::create_symlink("/nonexistent/quellmark-port", link, ec);
  }
  Write(home / "loop.ini", kLoop);
  Write(home / "quellmark.ini", "[Timeouts]\nILA=20\nSUA=50\nDefault=500\n");
  qmsim::SimProcess sim;
  std::string err;
  if (!sim.Start(QMSIM_PROGRAM, {"--link", (home / "dev" / "COM2").string(), (home / "loop.ini").string()}, err)) {
    std::fprintf(stderr, "qmsim: %s\n", err.c_str());
    return 1;
  }

  QApplication app(argc, argv);
  plat::qt::InstallFormKit();
  uiqt::RegisterUiViews();
  linkqt::RegisterLinkViews();
  TdmLang::CreateInstance();
  TQMConfig config(nullptr, home / "quellmark.ini");
  InitializeLink();
  SetLinkTimeouts(&config.Timeouts());
  SetLinkPort(std::make_shared<TPComm>());

  std::unique_ptr<plat::TForm> shown;
  if (scene == "diagnostics-rvd") {
    auto form = std::make_unique<TDiagnostics_Form>(nullptr, false, false, &config.Timeouts(), "9.8.7.6");
    form->SetPortNo(2);
    form->Show();
    QWidget* view = plat::qt::FormView(*form);
    if (!view || !QTest::qWaitForWindowExposed(view, qmtest::ScaledMs(60000))) return 1;
    form->CU_Edit->SetText("1");
    form->UN_Edit->SetText("1");
    form->RVD->Click();
    std::printf("voltages");
    for (plat::TEdit* v : form->V_Ch) std::printf(" %s", v->Text().c_str());
    std::printf("\n");
    Announce(view);
    shown = std::move(form);
  } else {
    auto form = std::make_unique<THW_Scan_Form>(home, false, &config.Timeouts(), false);
    form->Show();
    QWidget* view = plat::qt::FormView(*form);
    if (!view || !QTest::qWaitForWindowExposed(view, qmtest::ScaledMs(60000))) return 1;
    // The port check on its own timer, then port 2 ticked and searched.
    if (!QTest::qWaitFor([&] { return !form->PortCheckTimerEnabled(); }, qmtest::ScaledMs(60000))) return 1;
    form->SetPortChecked(2, true);
    form->SearchBtn->Click();
    std::printf("rows %d tree %d\n", form->HW_Grid().RowCount() - 1, form->HW_Tree().Count());
    Announce(view);
    shown = std::move(form);
  }
  QTimer::singleShot(qmtest::ScaledMs(120000), &app, &QApplication::quit);
  const int result = app.exec();
  shown->Hide();
  shown.reset();
  SetLinkPort(nullptr);
  SetLinkTimeouts(nullptr);
  TdmLang::DestroyInstance();
  plat::qt::UninstallFormKit();
  return result;
}
