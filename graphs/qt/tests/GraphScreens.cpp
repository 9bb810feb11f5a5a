// Shows one graph window for a screenshot: the window of the scene is shown through the Qt form
// host (its 0.9 of the screen); once it is painted the helper prints "ready <window id>" on standard
// output and waits until it is ended (at most a minute). Scenes:
//   cell-graph   a cell's six stored data sets and its newer reading: voltage bars (blue) beside
//                ohmic bars (yellow) on the first page
//   alarm-graph  the alarm limits of every cell of the test installation: low bars blue, high
//                bars yellow on the first page
//   history-lines  the history viewer on 30 days of a history year: the voltages of every cell of
//                the file, blue lines
//   history-bars   the same as bars, still blue
//   history-empty  the history viewer on a folder without history files, as a fresh installation
//                opens it: an empty chart (no title, no scale), blank date fields, nothing to pick
//   history-day  the history viewer on the program's discharge file of a day at one-second steps
//                (86,400 data sets): every cell's voltage on the time scale, blue lines
//   history-day-bars  the same as bars on their numbers, still blue
//   history-one-day   the history viewer on the history of one day (after the first midnight), as
//                the program opens its folder: each cell's voltage a blue dot
//   history-two-days  the same on two days: a blue line

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <string>

#include "core/base/ControlUnit.h"
#include "core/model/tests/SystemTestModel.h"
#include "graphs/GraphWindows.h"
#include "graphs/QMVZGraph.h"
#include "graphs/history.h"
#include "graphs/qmGraphAlarms.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/tests/DayFileTestData.h"
#include "graphs/tests/HistoryTestData.h"
#include "platform/MainThreadCall.h"
#include "testsupport/TestSupport.h"
#include "platform/Format.h"
#include "platform/WindowRegistry.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/UiViews.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scene>\n", argv[0]);
    return 2;
  }
  const std::string scene = argv[1];
  QApplication app(argc, argv);
  // A day's file first: the recorder's model brings a main window, a log and texts of its own for
  // its life.
  qmtest::TempDir dayFolder;
  const std::string dayFile = scene.rfind("history-day", 0) == 0 ? dayfile::WriteDischarge(dayFolder.path()) : "";
  plat::qt::InstallFormKit();
  uiqt::RegisterUiViews();
  graphsqt::RegisterGraphViews();
  systest::Model model(systest::TwoBatteries());
  model.Build();
  model.S().GetDCM(0, 0)->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature};
  SetQMSystemRef(&model.S());

  // The main thread's queue, where the history viewer's threads hand their results over.
  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);
  QTimer drain;
  QObject::connect(&drain, &QTimer::timeout, [&] { queue->ProcessMessages(); });
  drain.start(5);
  qmtest::TempDir files;

  // A viewer is settled once it takes input again and loads nothing.
  auto settle = [&](TFrm_history* aHistory) {
    return qmtest::PumpUntil([aHistory] { return aHistory->Enabled() && !aHistory->fLoadingData; }, [&] {
      QApplication::processEvents();
      queue->WaitAndProcess(5);
    });
  };
  plat::TForm* form = nullptr;
  if (scene == "history-day" || scene == "history-day-bars") {
    auto* history = new TFrm_history(nullptr);
    if (dayFile.empty() || !history->ViewFile(dayFile)) return 1;
    if (!settle(history)) return 1;
    history->mnuShowAll->Click();
    if (!settle(history)) return 1;
    if (scene == "history-day") {
      history->cbTimeScaleX->Toggle();
    } else {
      history->mnuToggleLineBar->Click();
    }
    if (!settle(history)) return 1;
    form = history;
  } else if (scene == "history-lines" || scene == "history-bars") {
    histtest::Write(files / "history2019.his", histtest::Days(plat::EncodeDate(2019, 1, 1), 30));
    auto* history = new TFrm_history(nullptr);
    if (!history->ViewFile((files / "history2019.his").string())) return 1;
    if (!settle(history)) return 1;
    history->mnuShowAll->Click();
    if (!settle(history)) return 1;
    if (scene == "history-bars") history->mnuToggleLineBar->Click();
    form = history;
  } else if (scene == "history-one-day" || scene == "history-two-days") {
    histtest::Write(files / "history2026.his",
                    histtest::Days(plat::EncodeDate(2026, 8, 18), scene == "history-one-day" ? 1 : 2));
    auto* history = new TFrm_history(nullptr);
    if (!history->ViewHistoryFolder(files.str(), 0, "")) return 1;
    if (!settle(history)) return 1;
    form = history;
  } else if (scene == "history-empty") {
    auto* history = new TFrm_history(nullptr);
    if (!history->ViewHistoryFolder(files.str(), 0, "")) return 1;
    const bool enabled = qmtest::PumpUntil([history] { return history->Enabled(); }, [&] {
      QApplication::processEvents();
      queue->WaitAndProcess(5);
    });
    if (!enabled) return 1;
    form = history;
  } else if (scene == "cell-graph") {
    TCell_panel& cell = model.Cell(0, 0, 1);
    TQMDataGrid& g = *model.grid;
    const int sets = 6;
    g.SetColCount(29 + 7 * sets);
    for (int k = 0; k < sets; ++k) {
      const int c = 29 + 7 * k;
      g.SetCells(c, 1, plat::Format("14/3/2024 %.2d:00:00", 4 + k));
      g.SetCells(c + 2, cell.config_loc(), plat::Format("%.1f", 21.0 + k / 2.0));
      g.SetCells(c + 3, cell.config_loc(), plat::Format("%.3f", 2.18 + k / 100.0));
      g.SetCells(c + 4, cell.config_loc(), plat::Format("%.3f", 0.50 + k / 50.0));
    }
    {
      TModelWriteGuard guard;
      cell.SetVoltage(2.25, 1, 0);
    }
    auto* graph = new TFrm_VZGraph(nullptr);
    if (!graph->PlotCellGraph(&cell, &g)) return 1;
    form = graph;
  } else if (scene == "alarm-graph") {
    RegisterGraphWindows();
    form = plat::WindowRegistry().Create("TfrmGraphAlarms", nullptr);
    if (!frmGraphAlarms || !frmGraphAlarms->PlotAlarms(nullptr, "VoltageGroup")) return 1;
  } else {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }

  form->Show();
  QWidget* window = plat::qt::FormView(*form);
  if (!window || !QTest::qWaitForWindowExposed(window, qmtest::ScaledMs(60000))) return 1;
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  window->repaint();
  // Ready once the X server holds what was painted: sync() waits for its answer to all that the
  // program sent, which a busy machine may still have been carrying when the script took the picture.
  QApplication::sync();
  std::printf("ready %llu\n", static_cast<unsigned long long>(window->winId()));
  std::fflush(stdout);
  QTimer::singleShot(qmtest::ScaledMs(120000), &app, &QApplication::quit);
  const int result = app.exec();
  delete form;
  drain.stop();
  queue->ProcessMessages();
  plat::SetMainWindow(nullptr);
  plat::qt::UninstallFormKit();
  SetQMSystemRef(nullptr);
  return result;
}
