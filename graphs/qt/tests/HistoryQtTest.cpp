// The history viewer on the offscreen platform: the window takes input once discovery is over, a
// cell clicked in its list loads and plots, nothing reaches it while it loads, "Options" opened
// with Ctrl shows its advanced entries, its printed graph and window as PDFs (pdfinfo), and the
// time scale of a discharge file the program's recorder wrote, ticked and unticked. The
// test's loop is the main thread's: it runs Qt's events and the queue the viewer's threads hand
// their results to.

#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QDateEdit>
#include <QRadioButton>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QDateTimeAxis>
#include <QtTest/QTest>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/files/uDataRecorder.h"
#include "core/model/tests/BatteryTestModel.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/QmChartView.h"
#include "graphs/tests/HistoryTestData.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/MainThreadCall.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

const std::string kJ1 = "Battery 1 String 1 Cell J1", kK1 = "Battery 1 String 2 Cell K1";

// A clock that holds the loading thread at its second reading (after the file's first row) until
// released.
class HoldingClock final : public plat::IClock {
 public:
  int64_t UnixMicros() const override { return 1'700'000'000'000'000; }
  int64_t MonotonicNanos() const override {
    if (std::this_thread::get_id() == main_) return 1'000'000'000;
    std::unique_lock lock(m_);
    if (++calls_ == 2) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return 1'000'000'000;
  }
  void SleepFor(std::chrono::nanoseconds) override {}
  bool Held() const {
    std::lock_guard lock(m_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  mutable bool held_ = false, released_ = false;
};

class HistoryQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    graphsqt::RegisterGraphViews();
  }
  HistoryQt() {
    plat::SetDialogs(&dialogs);
    plat::SetMainWindow(queue);
    histtest::Write(dir / "history2019.his", histtest::Days(plat::EncodeDate(2019, 1, 1), 60));
  }
  ~HistoryQt() override {
    form.reset();
    queue->ProcessMessages();
    plat::SetMainWindow(nullptr);
    plat::SetDialogs(nullptr);
  }
  // The main thread's loop until aDone holds.
  void Pump(const std::function<bool()>& aDone) {
    const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (!aDone()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      QApplication::processEvents();
      queue->WaitAndProcess(5);
    }
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
  }
  void Settle() { Pump([this] { return form->Enabled() && !form->fLoadingData; }); }
  QWidget* Show() {
    form->Show();
    QWidget* view = plat::qt::FormView(*form);
    EXPECT_NE(view, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    Settle();
    return view;
  }
  int Entry(const std::string& aText) const {
    for (int i = 0; i < form->Lstb_cells->Count(); ++i)
      if (form->Lstb_cells->Items().Get(i) == aText) return i;
    return -1;
  }
  QPoint RowCentre(int aRow) const {
    const plat::TRect r = form->Lstb_cells->ItemRect(aRow);
    return QPoint((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
  }

  std::shared_ptr<plat::MessageQueue> queue =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::ScriptedDialogs dialogs;
  qmtest::TempDir dir;
  std::unique_ptr<TFrm_history> form = std::make_unique<TFrm_history>(nullptr);
};

}  // namespace

TEST_F(HistoryQt, TheWindowTakesInputOnceDiscoveryIsOverAndAClickedCellPlots) {
  ASSERT_TRUE(form->ViewHistoryFolder(dir.str(), 0, ""));
  EXPECT_FALSE(form->Enabled());
  QWidget* view = Show();
  QWidget* cells = uiqt::FindControlWidget(view, form->Lstb_cells);
  ASSERT_NE(cells, nullptr);
  EXPECT_TRUE(cells->isEnabled());
  EXPECT_TRUE(cells->isVisibleTo(view));
  EXPECT_EQ(view->windowTitle(), "History data");
  // J1 is shown; the operator clicks K1.
  const int k1 = Entry(kK1);
  ASSERT_GE(k1, 0);
  QTest::mouseClick(cells, Qt::LeftButton, {}, RowCentre(k1));
  Settle();
  EXPECT_TRUE(form->Lstb_cells->Selected(k1));
  plat::TChartSeries* series = form->CellChannel(k1)->GetSeries(gtVoltage);
  ASSERT_NE(series, nullptr);
  EXPECT_TRUE(series->Active());
  EXPECT_EQ(series->Count(), 60);
  auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
  ASSERT_NE(chart, nullptr);
  chart->Sync();
  const auto runs = chart->LineSegments(series);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]->pen().color(), QColor(0, 0, 255));
  // Ctrl with a click of the extended selection: J1 stays as K1 goes.
  form->cbAdvancedSelect->SetChecked(true);
  QTest::mouseClick(cells, Qt::LeftButton, Qt::ControlModifier, RowCentre(k1));
  Settle();
  EXPECT_FALSE(form->Lstb_cells->Selected(k1));
  EXPECT_TRUE(form->Lstb_cells->Selected(Entry(kJ1)));
  form->Hide();
}

// A fresh installation has no history file: after "Insufficient data to plot history" the window
// stays open and empty. Its chart has no title and no scale, its date fields show no date (day
// zero is no date) and there is nothing to pick.
TEST_F(HistoryQt, AFolderWithoutHistoryLeavesAnEmptyWindow) {
  qmtest::TempDir fresh;
  ASSERT_TRUE(form->ViewHistoryFolder(fresh.str(), 0, ""));
  QWidget* view = Show();
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Insufficient data to plot history");
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(view->windowTitle(), "History data");

  auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
  ASSERT_NE(chart, nullptr);
  chart->Sync();
  EXPECT_EQ(chart->chart()->title(), "");
  for (QAbstractAxis* axis : chart->chart()->axes()) EXPECT_FALSE(axis->isVisible()) << axis->titleText().toStdString();
  for (plat::TDateTimePicker* picker : {form->PickerFrom, form->PickerTo}) {
    auto* field = qobject_cast<QDateEdit*>(uiqt::FindControlWidget(view, picker));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text().trimmed(), "");
    EXPECT_FALSE(field->isEnabled());
  }
  for (plat::TControlBase* c : std::initializer_list<plat::TControlBase*>{
           form->Lstb_cells, form->lstbStrings, form->lstbBatteries, form->RadioVoltage, form->RadioOhmic,
           form->TabSetAxis, form->lblApply, form->LblShowAll, form->cbAlarmLevels}) {
    QWidget* w = uiqt::FindControlWidget(view, c);
    ASSERT_NE(w, nullptr) << c->Name();
    EXPECT_FALSE(w->isEnabled()) << c->Name();
  }
  EXPECT_EQ(form->Lstb_cells->Count(), 0);

  // A file opened afterwards fills it: title, scale, dates (the last data set, labelled 10 January,
  // holds the readings of 9 January).
  histtest::Write(fresh / "history2019.his", histtest::Days(plat::EncodeDate(2019, 1, 1), 10));
  form->mnuPlotAllFiles->Click();
  Settle();
  chart->Sync();
  EXPECT_NE(chart->chart()->title(), "");
  EXPECT_TRUE(uiqt::FindControlWidget(view, form->PickerTo)->isEnabled());
  EXPECT_EQ(qobject_cast<QDateEdit*>(uiqt::FindControlWidget(view, form->PickerTo))->text(), "09/01/2019");
  EXPECT_GT(form->Lstb_cells->Count(), 0);
  form->Hide();
}

TEST_F(HistoryQt, NothingReachesTheWindowWhileItLoads) {
  ASSERT_TRUE(form->ViewFile((dir / "history2019.his").string()));
  QWidget* view = Show();
  QWidget* cells = uiqt::FindControlWidget(view, form->Lstb_cells);
  const int k1 = Entry(kK1);
  HoldingClock clock;
  {
    plat::ScopedClock scoped(clock);
    form->Lstb_cells->ClickItem(k1);
    Pump([&] { return clock.Held(); });
    EXPECT_FALSE(cells->isEnabled());
    // A click on J1's row changes nothing meanwhile.
    const int j1 = Entry(kJ1);
    QTest::mouseClick(cells, Qt::LeftButton, {}, RowCentre(j1));
    EXPECT_TRUE(form->Lstb_cells->Selected(j1));
    clock.Release();
    Settle();
  }
  EXPECT_TRUE(cells->isEnabled());
  EXPECT_TRUE(form->Lstb_cells->Selected(k1));
  form->Hide();
}

TEST_F(HistoryQt, OptionsOpenedWithCtrlShowsTheAdvancedEntries) {
  ASSERT_TRUE(form->ViewFile((dir / "history2019.his").string()));
  QWidget* view = Show();
  auto* bar = view->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  auto* options = view->findChild<QMenu*>("mnuOptions");
  ASSERT_NE(options, nullptr);
  auto entries = [&] {
    QStringList out;
    for (QAction* a : options->actions())
      if (!a->isSeparator()) out << a->text();
    return out;
  };
  const QPoint at = bar->actionGeometry(options->menuAction()).center();
  QTest::mouseClick(bar, Qt::LeftButton, {}, at);
  Pump([&] { return options->isVisible(); });
  EXPECT_FALSE(entries().contains("Relative ohmic values (beta)"));
  options->close();
  QApplication::processEvents();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::ControlModifier, at);
  Pump([&] { return options->isVisible(); });
  const QStringList shown = entries();
  EXPECT_TRUE(shown.contains("Ohmic averaging (0 points)")) << shown.join(", ").toStdString();
  EXPECT_TRUE(shown.contains("Relative ohmic values (beta)"));
  EXPECT_TRUE(shown.contains("Interpolate missing data"));
  options->close();
  form->Hide();
}

TEST_F(HistoryQt, TheGraphPrintsLandscapeAndTheWindowOnOnePage) {
  QM_REQUIRE_TOOL("pdfinfo");
  const std::filesystem::path prints = qmtest::BinaryDir() / "ui-prints";
  qmtest::ScopedEnv pdf("QUELLMARK_PRINT_TO_PDF", prints.string());
  ASSERT_TRUE(form->ViewFile((dir / "history2019.his").string()));
  Show();
  const std::filesystem::path graph = prints / "History data - History data - Voltage.pdf";
  const std::filesystem::path window = prints / "History data.pdf";
  std::filesystem::remove(graph);
  std::filesystem::remove(window);
  form->mnuPrintGraph->Click();
  form->mnuPrintWindow->Click();
  auto info = [](const std::filesystem::path& file, const std::string& field) {
    const auto r = qmtest::Run("pdfinfo " + qmtest::ShellQuote(file.string()) + " | grep '^" + field + ":'");
    std::string v = r.output.substr(r.output.find(':') + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  };
  for (const auto& file : {graph, window}) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(info(file, "Pages"), "1") << file;
    const std::string size = info(file, "Page size");
    EXPECT_GT(std::stod(size), std::stod(size.substr(size.find('x') + 1))) << file << ": " << size;
  }
  form->Hide();
}

namespace {

// A discharge file as the program writes it: the recorder's file of a battery of one string (a
// clamp, a probe, five cells), the scan before the episode (at 9:59:59, already at -60 A) and
// aPasses passes aSeconds apart from 10:00:00.
std::string WriteDischarge(const std::filesystem::path& aFolder, int aPasses, int aSeconds) {
  battest::StringSpec layout;
  layout.cells = battest::Cells(5);
  layout.clamp = true;
  layout.probes = 1;
  battest::Model m({layout});
  TQMDataGrid& g = *m.grid;
  for (int o = 0; o < 7; ++o) g.SetCells(29 + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
  g.SetCells(29, 1, "9:59:59");
  g.SetCells(30, 1, "-60.0");
  for (int r = 3; r <= 7; ++r) g.SetCells(32, r, "2.230");
  TDataRecorder rec(aFolder.string());
  m.clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
  const std::string temp = rec.CreateFile(TDataRecorder::TFileType::ftDischarge, m.B().battery_name());
  rec.Initialize(temp, g, 35);
  for (int p = 0; p < aPasses; ++p) {
    m.clock.AdvanceSeconds(aSeconds);
    m.S(0).GetCurrentClamps(0)->SetCurrent(-60);
    m.S(0).GetTemperatureProbes(0)->SetReading(25.0);
    for (int c = 0; c < 5; ++c) m.Cell(0, c).SetVoltage(2.2 - p * 0.001 + c * 0.01, 1, 0);
    EXPECT_TRUE(rec.AddData(m.B(), temp, g.RowCount()));
  }
  return rec.Finalize(TDataRecorder::TFileType::ftDischarge, temp);
}

}  // namespace

// "Scale X axis for date / time values." on discharge files the program's recorder wrote (half a
// minute of readings 1 s apart, five data sets, five data sets 60 s apart), ticked and unticked
// under the operator's mouse: each time the viewer takes input again, plots every reading at its
// time (a date-time bottom axis over the file's times) or at its number, and the other controls
// (another cell, another graph type, Show all, Undo zoom, bars) on the time scale do the same.
TEST_F(HistoryQt, TheTimeScaleOfTheProgramsDischargeFileTicksAndUnticks) {
  struct Case {
    int passes, seconds;
  };
  for (const Case c : {Case{30, 1}, Case{5, 1}, Case{5, 60}}) {
    SCOPED_TRACE(std::to_string(c.passes) + " passes " + std::to_string(c.seconds) + " s apart");
    qmtest::TempDir folder;
    const std::string file = WriteDischarge(folder.path(), c.passes, c.seconds);
    ASSERT_FALSE(file.empty());
    plat::SetMainWindow(queue);  // the recorder's model had its own
    form = std::make_unique<TFrm_history>(nullptr);
    ASSERT_TRUE(form->ViewFile(file));
    QWidget* view = Show();
    QWidget* tick = uiqt::FindControlWidget(view, form->cbTimeScaleX);
    QWidget* cells = uiqt::FindControlWidget(view, form->Lstb_cells);
    auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
    ASSERT_TRUE(tick && cells && chart);
    ASSERT_TRUE(tick->isVisibleTo(view));
    EXPECT_FALSE(form->cbTimeScaleX->Checked());
    const int sets = c.passes + 1;
    // The first data set is the scan before the episode, 9:59:59; the passes follow.
    const double first = plat::EncodeTime(9, 59, 59, 0).value;
    const double last = plat::EncodeTime(10, 0, 0, 0).value + c.passes * c.seconds / 86400.0;
    // The viewer takes input, every shown series of the active type has all readings, at their
    // times or numbers, and the chart draws them on the matching bottom axis.
    auto expectPlotted = [&](bool aTimes, const std::string& aStep) {
      SCOPED_TRACE(aStep);
      EXPECT_TRUE(form->Enabled());
      EXPECT_TRUE(view->isEnabled());
      EXPECT_TRUE(cells->isEnabled());
      EXPECT_TRUE(tick->isEnabled());
      EXPECT_EQ(form->cbTimeScaleX->Checked(), aTimes);
      EXPECT_EQ(form->Lbl_record_qty->Caption(), std::to_string(sets));
      chart->Sync();
      const TGraphType type = form->fSeriesSelector->GetGraphTypeOnActiveAxis();
      int shown = 0;
      for (int i = 0; i < form->Lstb_cells->Count(); ++i) {
        plat::TChartSeries* s = form->CellChannel(i)->GetSeries(type);
        if (!form->Lstb_cells->Selected(i)) continue;
        ASSERT_NE(s, nullptr) << i;
        EXPECT_TRUE(s->Active()) << i;
        ASSERT_EQ(s->Count(), sets) << i;
        EXPECT_EQ(s->XValuesDateTime, aTimes);
        EXPECT_NEAR(s->XValue(0), aTimes ? first : 0, 1e-7) << i;
        EXPECT_NEAR(s->XValue(sets - 1), aTimes ? last : sets - 1, 1e-7) << i;
        if (s->Kind() != plat::skBar) {
          const auto runs = chart->LineSegments(s);
          ASSERT_EQ(runs.size(), 1u) << i;
          EXPECT_TRUE(runs[0]->isVisible());
          EXPECT_EQ(runs[0]->count(), sets) << i;
        }
        ++shown;
      }
      EXPECT_GT(shown, 0);
      QDateTimeAxis* dates = nullptr;
      for (QAbstractAxis* a : chart->chart()->axes(Qt::Horizontal)) dates = dates ? dates : qobject_cast<QDateTimeAxis*>(a);
      if (!aTimes) {
        EXPECT_EQ(dates, nullptr);
        return;
      }
      ASSERT_NE(dates, nullptr);
      EXPECT_TRUE(dates->isVisible());
      const QTime from = dates->min().time(), to = dates->max().time();
      EXPECT_LE(from, QTime(9, 59, 59));
      EXPECT_GE(to, QTime(9, 59, 59).addSecs(1 + c.passes * c.seconds));
      EXPECT_LT(from.secsTo(to), 2 * (1 + c.passes * c.seconds) + 60);
    };
    auto clickTick = [&] {
      QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(8, tick->height() / 2));
      Settle();
    };
    expectPlotted(false, "opened");
    clickTick();
    expectPlotted(true, "ticked");
    // Another cell as well.
    form->cbAdvancedSelect->SetChecked(true);
    QTest::mouseClick(cells, Qt::LeftButton, Qt::ControlModifier, RowCentre(2));
    Settle();
    EXPECT_EQ(form->Lstb_cells->SelCount(), 2);
    expectPlotted(true, "a second cell");
    QTest::mouseClick(uiqt::FindControlWidget(view, form->RadioCurrent), Qt::LeftButton, {}, QPoint(8, 8));
    Settle();
    EXPECT_EQ(form->fSeriesSelector->GetGraphTypeOnActiveAxis(), gtCurrent);
    expectPlotted(true, "current");
    form->LblShowAll->Click();
    Settle();
    expectPlotted(true, "Show all");
    form->mnuUndoZoom->Click();
    Settle();
    expectPlotted(true, "Undo zoom");
    form->mnuToggleLineBar->Click();
    Settle();
    expectPlotted(true, "bars");
    clickTick();
    expectPlotted(false, "unticked");
    clickTick();
    expectPlotted(true, "ticked again");
    EXPECT_TRUE(dialogs.Take().empty());
    form->Hide();
  }
}

// Clicks queued behind the one that starts a load (a double click on the time scale's box, an
// impatient operator) find the viewer disabled: the first ticks the box and loads, the others do
// nothing. Before, the window was disabled only once the view next applied the form, so they
// reached the viewer during the load: "Already loading data ..." boxes, and the box unticked
// while the readings loaded at their times.
TEST_F(HistoryQt, ClicksQueuedBehindTheTickFindTheViewerDisabled) {
  qmtest::TempDir folder;
  const std::string file = WriteDischarge(folder.path(), 30, 1);
  ASSERT_FALSE(file.empty());
  plat::SetMainWindow(queue);  // the recorder's model had its own
  form = std::make_unique<TFrm_history>(nullptr);
  ASSERT_TRUE(form->ViewFile(file));
  QWidget* view = Show();
  QWidget* tick = uiqt::FindControlWidget(view, form->cbTimeScaleX);
  ASSERT_NE(tick, nullptr);
  for (int i = 0; i < 2; ++i) QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(8, tick->height() / 2));
  Settle();
  const auto shown = dialogs.Take();
  EXPECT_TRUE(shown.empty()) << shown[0].text;
  EXPECT_TRUE(form->cbTimeScaleX->Checked());
  plat::TChartSeries* s = form->CellChannel(0)->GetSeries(gtVoltage);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Active());
  EXPECT_EQ(s->Count(), 31);
  EXPECT_TRUE(s->XValuesDateTime);
  EXPECT_TRUE(view->isEnabled());
  EXPECT_TRUE(tick->isEnabled());
  form->Hide();
}
