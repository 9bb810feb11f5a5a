// Stray readings in the program's own discharge file, opened as an operator opens it: the main
// window on the sample installation (offscreen), "View graphs" > "View discharge file", the file
// chosen in its prompt. The viewer plots at once whatever value the file holds, its axes get no
// more ticks than they have room for at any moment, and its own menus (the time scale, bars,
// another graph type) and "File" > "Exit" answer the same way.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QtTest/QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "graphs/GraphWindows.h"
#include "graphs/history.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/QmChartView.h"
#include "graphs/qt/tests/ChartChecks.h"
#include "graphs/tests/DayFileTestData.h"
#include "platform/Dialogs.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"
#include "ui/qt/QmMainWindow.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "ui/tests/MainFormStart.h"

namespace {

// A file of three readings (the scan before the discharge and two passes) with a value put into
// it: into one cell of one reading, every voltage, or every current.
struct Hostile {
  const char* what;
  const char* text;
  enum { kOneCell, kVoltages, kCurrents } where;
  TGraphType shown;
  bool inside;  // a voltage line lies inside the plot, not along its edge
};

const Hostile kHostile[] = {
    {"one cell at 2300 V", "2300", Hostile::kOneCell, gtVoltage, true},
    {"voltages of 655.35 V", "655.35", Hostile::kVoltages, gtVoltage, true},
    {"voltages of 6553.5 V", "6553.5", Hostile::kVoltages, gtVoltage, false},
    {"voltages of 65535 V", "65535", Hostile::kVoltages, gtVoltage, false},
    {"voltages of 1e300 V", "1e300", Hostile::kVoltages, gtVoltage, false},
    {"one cell at -1e300 V", "-1e300", Hostile::kOneCell, gtVoltage, false},
    {"one cell at the largest number", "1.7976931348623157e308", Hostile::kOneCell, gtVoltage, false},
    {"currents of -30000 A", "-30000", Hostile::kCurrents, gtCurrent, false},
    // Texts the file's number form does not hold read as 0 (a number too large, no number).
    {"one cell at 1e999 V", "1e999", Hostile::kOneCell, gtVoltage, true},
    {"one cell at nan", "nan", Hostile::kOneCell, gtVoltage, true},
    {"one cell at inf", "inf", Hostile::kOneCell, gtVoltage, true},
};

class HostileReadings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    uiqt::RegisterMainWindowView();
    graphsqt::RegisterGraphViews();
    RegisterGraphWindows();
  }
  HostileReadings() {
    plat::SetDialogs(&dialogs_);
    // The files first: the recorder's model sets a main window of its own.
    for (const Hostile& h : kHostile) {
      const std::filesystem::path folder = home_ / h.what;
      std::filesystem::create_directories(folder);
      files_.push_back(dayfile::WriteDischarge(folder, 3, [&h](TQMDataGrid& g, int aRow, int aSet, int aCol) {
        const bool cell = aRow >= dayfile::kFirstCellRow;
        if (h.where == Hostile::kOneCell && aRow == dayfile::kFirstCellRow && aSet == 1)
          g.SetCells(aCol + 3, aRow, h.text);
        else if (h.where == Hostile::kVoltages && cell)
          g.SetCells(aCol + 3, aRow, h.text);
        else if (h.where == Hostile::kCurrents && aRow == dayfile::kClampRow)
          g.SetCells(aCol + 1, aRow, h.text);
      }));
    }
    mainstart::StartOnSample(form_, home_.path());
    Pump();
  }
  ~HostileReadings() override {
    form_.reset();
    Pump();
    plat::SetDialogs(nullptr);
  }
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      if (form_) form_->WindowQueue()->ProcessMessages();
    }
  }
  bool PumpUntil(const std::function<bool()>& aDone) {
    return qmtest::PumpUntil(aDone, [this] {
      QApplication::processEvents();
      if (form_) form_->WindowQueue()->ProcessMessages();
    });
  }
  // Opens a menu of a menu bar by its title (its entries are filled as it opens) and triggers its
  // entry of that text.
  static bool Choose(QMenuBar* aBar, const QString& aMenu, const QString& aEntry) {
    for (QAction* top : aBar->actions()) {
      if (top->text().remove('&') != aMenu || !top->menu()) continue;
      QMenu* menu = top->menu();
      menu->popup(aBar->mapToGlobal(QPoint(10, 10)));
      QAction* entry = nullptr;
      for (QAction* a : menu->actions())
        if (a->text().remove('&') == aEntry) entry = a;
      menu->close();
      if (!entry) return false;
      entry->trigger();
      return true;
    }
    return false;
  }
  uiqt::QmMainWindow* MainView() const {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = dynamic_cast<uiqt::QmMainWindow*>(w); v && v->isVisible()) return v;
    return nullptr;
  }
  // The viewer the main window opened (it owns it until it closes).
  TFrm_history* Viewer() const {
    for (int i = 0; i < form_->ComponentCount(); ++i)
      if (auto* v = dynamic_cast<TFrm_history*>(form_->Components(i))) return v;
    return nullptr;
  }
  bool Idle(TFrm_history* aViewer) const { return aViewer->Enabled() && !aViewer->fLoadingData; }

  qmtest::ScopedHome home_;
  plat::ScriptedDialogs dialogs_;
  std::vector<std::string> files_;
  std::unique_ptr<TFrmQMMain> form_;
};

}  // namespace

TEST_F(HostileReadings, EveryValueAFileHoldsOpensAtOnceWithTicksThatFit) {
  uiqt::QmMainWindow* main = MainView();
  ASSERT_NE(main, nullptr);
  for (size_t i = 0; i < std::size(kHostile); ++i) {
    const Hostile& h = kHostile[i];
    SCOPED_TRACE(h.what);
    ASSERT_FALSE(files_[i].empty());
    dialogs_.AnswerOpenFile(files_[i]);
    ASSERT_TRUE(Choose(main->MenuBar(), "View graphs", "View discharge file"));
    Pump();
    TFrm_history* viewer = Viewer();
    ASSERT_NE(viewer, nullptr) << "no viewer";
    QWidget* view = plat::qt::FormView(*viewer);
    ASSERT_NE(view, nullptr);
    auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, viewer->Chart));
    ASSERT_NE(chart, nullptr);
    // Watched from before the readings arrive: Qt lays every setting out at once.
    chartcheck::TickWatch ticks(*chart);
    ASSERT_TRUE(PumpUntil([&] { return Idle(viewer); })) << "the viewer did not answer";
    EXPECT_EQ(view->windowTitle().toStdString(),
              "Discharge data: " + std::filesystem::path(files_[i]).filename().string());
    EXPECT_EQ(viewer->Lbl_record_qty->Caption(), "3");

    // The menus of the viewer: the graph type of the value, the time scale, bars, lines.
    auto* bar = view->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"opened", [] {}},
        {"its graph type",
         [&] {
           if (h.shown == gtCurrent) viewer->RadioCurrent->SetChecked(true);
         }},
        {"the time scale", [&] { viewer->cbTimeScaleX->Toggle(); }},
        {"bars", [&] { EXPECT_TRUE(Choose(bar, "Options", "Toggle line/bar")); }},
        {"lines", [&] { EXPECT_TRUE(Choose(bar, "Options", "Toggle line/bar")); }},
    };
    for (const auto& [step, run] : steps) {
      run();
      ASSERT_TRUE(PumpUntil([&] { return Idle(viewer); })) << step << ": the viewer did not answer";
      Pump();
      // The viewer opens on the voltages.
      const TGraphType type = viewer->fSeriesSelector->GetGraphTypeOnActiveAxis();
      EXPECT_EQ(type, std::string(step) == "opened" ? gtVoltage : h.shown) << step;
      plat::TChartSeries* s = viewer->CellChannel(0)->GetSeries(type);
      ASSERT_NE(s, nullptr) << step;
      EXPECT_TRUE(s->Active()) << step;
      EXPECT_EQ(s->Count(), 3) << step;
      chartcheck::ExpectBounded(*chart, step, std::string(step) == "bars" ? 0 : 1);
    }
    EXPECT_LE(ticks.Most(), 100) << "ticks at some moment";
    // The picture: the voltages' line in blue across the plot where it lies inside it.
    if (h.inside) {
      EXPECT_GT(chartcheck::PixelsOf(*chart, QColor(0, 0, 255)), 100);
    }
    EXPECT_TRUE(dialogs_.Take().empty());
    ASSERT_TRUE(Choose(bar, "File", "Exit"));
    ASSERT_TRUE(PumpUntil([&] { return Viewer() == nullptr; })) << "the viewer stayed";
  }
}
