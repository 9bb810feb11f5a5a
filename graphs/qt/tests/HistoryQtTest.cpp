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
#include <QMenu>
#include <QMenuBar>
#include <QDateTimeAxis>
#include <QImage>
#include <QRegularExpression>
#include <QtTest/QTest>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/files/uDataRecorder.h"
#include "core/model/tests/BatteryTestModel.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/QmChartView.h"
#include "graphs/qt/tests/ChartChecks.h"
#include "graphs/tests/DayFileTestData.h"
#include "graphs/tests/HistoryTestData.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/MainThreadCall.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtWidgetDump.h"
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
  const auto drawn = chart->DrawnLine(series);
  EXPECT_TRUE(drawn.shown);
  ASSERT_EQ(drawn.runs.size(), 1u);
  EXPECT_EQ(drawn.pen.color(), QColor(0, 0, 255));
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
  EXPECT_EQ(qobject_cast<QDateEdit*>(uiqt::FindControlWidget(view, form->PickerTo))->text(), "09/1/2019");
  EXPECT_GT(form->Lstb_cells->Count(), 0);
  form->Hide();
}

// After the first midnight the history holds one day: each cell's voltage is one point, which no
// line shows; it is drawn as a dot of the series' colour. Two days draw a line. Counted on the
// chart's picture: pixels of the voltage's blue inside the plot (before, one day drew none beside
// "Showing 1 of 1 data points").
TEST_F(HistoryQt, OneDayOfHistoryIsDrawnAsAPointAndTwoDaysAsALine) {
  const struct {
    int days;
    int leastPixels;  // a dot of a few pixels across; a line across the plot
  } cases[] = {{1, 12}, {2, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.days << " days");
    qmtest::TempDir folder;
    histtest::Write(folder / "history2026.his", histtest::Days(plat::EncodeDate(2026, 8, 18), c.days));
    form = std::make_unique<TFrm_history>(nullptr);
    ASSERT_TRUE(form->ViewHistoryFolder(folder.str(), 0, ""));
    QWidget* view = Show();
    EXPECT_EQ(form->Lbl_record_qty->Caption(), std::to_string(c.days));
    plat::TChartSeries* series = form->CellChannel(0)->GetSeries(gtVoltage);
    ASSERT_NE(series, nullptr);
    ASSERT_TRUE(series->Active());
    EXPECT_EQ(series->Count(), c.days);
    auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
    ASSERT_NE(chart, nullptr);
    chart->Sync();
    const plat::TRect plot = chart->PlotRect();
    const QImage picture = chart->grab().toImage();
    int blue = 0;
    for (int y = std::max(plot.Top, 0); y <= std::min(plot.Bottom, picture.height() - 1); ++y)
      for (int x = std::max(plot.Left, 0); x <= std::min(plot.Right, picture.width() - 1); ++x)
        blue += picture.pixelColor(x, y) == QColor(0, 0, 255);
    EXPECT_GE(blue, c.leastPixels);
    form->Hide();
  }
}

// One spelling for every date of the viewer: the chart's date labels and both date fields in the
// short date format, the house's "dd/m/yyyy" (before, the fields spelled "04/08/2026" beside the
// axis's "04/8/2026"). The history runs from a day below the 10th of a month below October to
// October.
TEST_F(HistoryQt, EveryDateOfTheViewerIsSpelledInTheShortDateFormat) {
  qmtest::TempDir folder;
  histtest::Write(folder / "history2026.his", histtest::Days(plat::EncodeDate(2026, 8, 5), 70));
  form = std::make_unique<TFrm_history>(nullptr);
  ASSERT_TRUE(form->ViewHistoryFolder(folder.str(), 0, ""));
  QWidget* view = Show();
  auto spelled = [](int aYear, int aMonth, int aDay) {
    return plat::FormatDateTime("dd/m/yyyy", plat::EncodeDate(aYear, aMonth, aDay));
  };
  auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
  ASSERT_NE(chart, nullptr);
  chart->Sync();
  const QRegularExpression date(R"(^(\d+)/(\d+)/(\d+)$)");
  int labels = 0;
  for (const QString& text : plat::qt::PaintedTexts(*chart, QWidget::DrawChildren)) {
    const QRegularExpressionMatch m = date.match(text);
    if (!m.hasMatch()) continue;
    ++labels;
    EXPECT_EQ(text.toStdString(), spelled(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt()));
  }
  EXPECT_GE(labels, 2) << "the bottom axis's dates";
  for (plat::TDateTimePicker* picker : {form->PickerFrom, form->PickerTo}) {
    auto* field = qobject_cast<QDateEdit*>(uiqt::FindControlWidget(view, picker));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text().toStdString(), plat::FormatDateTime("dd/m/yyyy", picker->DateTime())) << picker->Name();
  }
  EXPECT_EQ(qobject_cast<QDateEdit*>(uiqt::FindControlWidget(view, form->PickerFrom))->text().toStdString(), "04/8/2026");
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
          const auto drawn = chart->DrawnLine(s);
          ASSERT_EQ(drawn.runs.size(), 1u) << i;
          EXPECT_TRUE(drawn.shown);
          EXPECT_EQ(drawn.runs[0].size(), sets) << i;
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

namespace {

// The operator's clicks on a viewer that shows a file: each one's name and what it does.
struct Click {
  const char* what;
  std::function<void(TFrm_history&, QWidget& aView)> run;
};

// The clicks a viewer of a file with second resolution takes: the time scale ticked and unticked,
// another cell, every cell, the currents, bars, the series' names, a zoom and its undo, and the
// mouse over the chart.
std::vector<Click> FileClicks() {
  auto chartAt = [](TFrm_history& f, double aX, double aY) {
    const plat::TRect r = f.Chart->ChartRect();
    return QPoint(r.Left + static_cast<int>(aX * r.Width()), r.Top + static_cast<int>(aY * r.Height()));
  };
  return {
      {"time scale ticked", [](TFrm_history& f, QWidget&) { f.cbTimeScaleX->Toggle(); }},
      {"another cell", [](TFrm_history& f, QWidget&) { f.Lstb_cells->ClickItem(2); }},
      {"time scale unticked", [](TFrm_history& f, QWidget&) { f.cbTimeScaleX->Toggle(); }},
      {"every cell", [](TFrm_history& f, QWidget&) { f.mnuShowAll->Click(); }},
      {"currents", [](TFrm_history& f, QWidget&) { f.RadioCurrent->SetChecked(true); }},
      {"voltages", [](TFrm_history& f, QWidget&) { f.RadioVoltage->SetChecked(true); }},
      {"bars", [](TFrm_history& f, QWidget&) { f.mnuToggleLineBar->Click(); }},
      {"series names", [](TFrm_history& f, QWidget&) { f.mnuShowMarkers->Click(); }},
      {"lines", [](TFrm_history& f, QWidget&) { f.mnuToggleLineBar->Click(); }},
      {"a zoom",
       [chartAt](TFrm_history& f, QWidget& v) {
         QWidget* chart = static_cast<QAbstractScrollArea*>(uiqt::FindControlWidget(&v, f.Chart))->viewport();
         QTest::mousePress(chart, Qt::LeftButton, {}, chartAt(f, 0.3, 0.1));
         QTest::mouseMove(chart, chartAt(f, 0.5, 0.5));
         QTest::mouseRelease(chart, Qt::LeftButton, {}, chartAt(f, 0.6, 0.9));
       }},
      {"the mouse over the chart",
       [chartAt](TFrm_history& f, QWidget& v) {
         QWidget* chart = static_cast<QAbstractScrollArea*>(uiqt::FindControlWidget(&v, f.Chart))->viewport();
         for (double x = 0.05; x < 1; x += 0.1) QTest::mouseMove(chart, chartAt(f, x, 0.5));
       }},
      {"undo zoom", [](TFrm_history& f, QWidget&) { f.mnuUndoZoom->Click(); }},
  };
}

// The points of the series in a chart.
int64_t PointsIn(const plat::TChart& aChart) {
  int64_t n = 0;
  for (int i = 0; i < aChart.SeriesCount(); ++i) n += aChart.Series(i)->Count();
  return n;
}

}  // namespace

// A day of readings at one-second steps, as the program writes it (86,400 data sets of a clamp, a
// probe and five cells: a discharge file, and the daily file of such a day), opens, and every
// click on it costs its points, not their square: the chart model reads each point a few times a
// click (it read all of them for every label and every bar: minutes for a day), Qt's axes never
// get more ticks than they have room for, and each line has at most two points a pixel column.
TEST_F(HistoryQt, ADayAtOneSecondStepsOpensAndEveryClickCostsItsPoints) {
  struct Case {
    const char* what;
    std::function<std::string(const std::filesystem::path&)> write;
    std::set<std::string> clicks;  // empty: every one
  } cases[] = {
      {"discharge file", [](const std::filesystem::path& f) { return dayfile::WriteDischarge(f); }, {}},
      // The same reader and chart: the clicks that load or draw differently.
      {"daily file", [](const std::filesystem::path& f) { return dayfile::WriteDaily(f); },
       {"time scale ticked", "every cell", "bars", "the mouse over the chart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::TempDir folder;
    const std::string file = c.write(folder.path());
    ASSERT_FALSE(file.empty());
    plat::SetMainWindow(queue);  // the recorder's model had its own
    form = std::make_unique<TFrm_history>(nullptr);
    uint64_t walked = plat::ChartPointsWalked();
    ASSERT_TRUE(form->ViewFile(file));
    QWidget* view = Show();
    auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
    ASSERT_NE(chart, nullptr);
    chartcheck::TickWatch ticks(*chart);
    chartcheck::ExpectBounded(*chart, "opened");
    plat::TChartSeries* first = form->CellChannel(0)->GetSeries(gtVoltage);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Count(), dayfile::kDay);
    EXPECT_EQ(form->Lbl_record_qty->Caption(), std::to_string(dayfile::kDay));
    EXPECT_LE(plat::ChartPointsWalked() - walked, 64u * dayfile::kDay) << "opened";
    for (const Click& click : FileClicks()) {
      if (!c.clicks.empty() && !c.clicks.count(click.what)) continue;
      walked = plat::ChartPointsWalked();
      click.run(*form, *view);
      Settle();
      chartcheck::ExpectBounded(*chart, click.what, form->fPresentChartSeriesClass == plat::skBar ? 0 : 1);
      // A few walks of every point shown, however many labels, bars and clicks they make.
      EXPECT_LE(plat::ChartPointsWalked() - walked, 64u * static_cast<uint64_t>(PointsIn(*form->Chart) + 1))
          << click.what;
      EXPECT_TRUE(form->Enabled()) << click.what;
    }
    EXPECT_LE(ticks.Most(), 1000) << "ticks at some moment";
    // Every cell's day is in the chart.
    for (int i = 0; i < dayfile::kCells; ++i) EXPECT_EQ(form->CellChannel(i)->GetSeries(gtVoltage)->Count(), dayfile::kDay);
    EXPECT_TRUE(dialogs.Take().empty());
    form->Hide();
  }
}

namespace {

// A reading cell as a disk, an editor or a stray reading may leave it: a value of any size and
// sign that the file's number form holds, a text that is no number, or nothing.
std::string Reading(std::mt19937& aRandom) {
  static const char* kHostile[] = {"2300", "655.35", "6553.5", "65535", "1e300", "-1e300", "-30000",
                                   "1.7976931348623157e308", "-1.7976931348623157e308", "4.9e-324", "1e999",
                                   "nan", "inf", "-inf", "0x10", "1e", "--5", "", " ", "..5", "1..5",
                                   "99999999999999999999999999999999"};
  std::uniform_int_distribution<int> kind(0, 3), pick(0, static_cast<int>(std::size(kHostile)) - 1),
      exponent(-330, 330), digit(0, 9), sign(0, 1);
  switch (kind(aRandom)) {
    case 0:
    case 1: return kHostile[pick(aRandom)];
    case 2: return plat::Format("%s%d.%de%d", sign(aRandom) ? "-" : "", digit(aRandom), digit(aRandom), exponent(aRandom));
    default: {
      std::string s;
      for (int n = digit(aRandom); n > 0; --n) s += static_cast<char>(std::uniform_int_distribution<int>(33, 126)(aRandom));
      return s;
    }
  }
}

// A data set's time as such a file may hold it.
std::string Time(std::mt19937& aRandom) {
  static const char* kOdd[] = {"25:61:61", "", "99:99:99", "-1:00:00", "23:59:60", "1/1/1 0:00:00",
                               "31/12/9999 23:59:59", "12:00", "0:00:00", "2147483647:00:00", "1e300"};
  std::uniform_int_distribution<int> kind(0, 2), pick(0, static_cast<int>(std::size(kOdd)) - 1), second(0, 86399);
  if (kind(aRandom) == 0) return kOdd[pick(aRandom)];
  const int s = second(aRandom);
  return plat::Format("%d:%.2d:%.2d", s / 3600, s / 60 % 60, s % 60);
}

// The program's file with a few random changes: readings, times, a whole column of one value,
// rows cut short or lengthened, configuration cells, and bytes of any value anywhere.
std::string Mutate(const std::string& aText, std::mt19937& aRandom) {
  std::vector<std::vector<std::string>> rows;
  for (size_t at = 0; at < aText.size();) {
    size_t end = aText.find("\r\n", at);
    if (end == std::string::npos) end = aText.size();
    rows.push_back(dftest::SplitCells(aText.substr(at, end - at)));
    at = end + 2;
  }
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(aRandom); };
  auto row = [&]() -> std::vector<std::string>& { return rows[1 + pick(rows.size() - 1)]; };
  auto dataCol = [&](const std::vector<std::string>& r) { return r.size() > 30 ? 30 + pick(r.size() - 30) : 0; };
  bool bytes = false;
  for (size_t e = 1 + pick(12); e > 0; --e) {
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        if (auto& r = row(); size_t c = dataCol(r)) r[c] = Reading(aRandom);
        break;
      case 3:
        if (rows.size() > 1 && rows[1].size() > 29) rows[1][29 + 7 * pick((rows[1].size() - 29) / 7)] = Time(aRandom);
        break;
      case 4: {
        const size_t offset = 1 + pick(6);
        const std::string value = Reading(aRandom);
        for (size_t r = 1; r < rows.size(); ++r)
          for (size_t c = 29 + offset; c < rows[r].size(); c += 7) rows[r][c] = value;
        break;
      }
      case 5: {
        auto& r = row();
        if (pick(2) == 0)
          r.resize(pick(r.size() + 1));
        else
          r.resize(r.size() + pick(50), Reading(aRandom));
        break;
      }
      case 6:
        if (auto& r = row(); !r.empty()) r[pick(std::min<size_t>(r.size(), 29))] = Reading(aRandom);
        break;
      default: bytes = true; break;
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) out += (c ? "," : "") + r[c];
    out += "\r\n";
  }
  if (bytes)
    for (size_t n = 1 + pick(8); n > 0; --n) {
      const char b = static_cast<char>(pick(256));
      const size_t at = pick(out.size());
      if (pick(2) == 0)
        out[at] = b;
      else
        out.insert(at, 1, b);
    }
  return out;
}

}  // namespace

// Whatever a data file holds (seeded random changes of the program's own discharge file: readings
// of any size, times that do not read or run backwards, rows cut short or lengthened, bytes of any
// value), the viewer reads it and its chart's scale lays it out bounded: every axis with the ticks
// its length has room for at every moment, lines of finite points, the model's walks linear in the
// points shown, and no more points than the file's rows and data sets hold. A file that is no grid
// file is refused with a message. Sanitizers see the memory.
TEST_F(HistoryQt, FuzzedDataFilesOpenBoundedWhateverTheyHold) {
  qmtest::TempDir folder;
  const std::string base = dayfile::WriteDischarge(folder.path(), 40);
  ASSERT_FALSE(base.empty());
  plat::SetMainWindow(queue);  // the recorder's model had its own
  const std::string text = qmtest::ReadFile(base);
  std::mt19937 random(20250116);
  const char* kExtensions[] = {".dis", ".rch", ".dly", ".qmd"};
  int opened = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string bytes = Mutate(text, random);
    const std::filesystem::path file =
        folder / ("fuzz" + std::to_string(round) + kExtensions[round % std::size(kExtensions)]);
    qmtest::WriteFile(file, bytes);
    SCOPED_TRACE(file.filename().string());
    form = std::make_unique<TFrm_history>(nullptr);
    if (!form->ViewFile(file.string())) {
      EXPECT_FALSE(dialogs.Take().empty()) << "a file refused without a word";
      continue;
    }
    ++opened;
    QWidget* view = Show();
    auto* chart = dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(view, form->Chart));
    ASSERT_NE(chart, nullptr);
    chartcheck::TickWatch ticks(*chart);
    TDataFile* data = form->NewestFile();
    const int64_t rectangle = static_cast<int64_t>(std::max(data->RowCount(), 1)) *
                              std::max(data->DataSetCount(), 1) * kGraphTypeCount;
    for (const Click& click : FileClicks()) {
      const uint64_t walked = plat::ChartPointsWalked();
      click.run(*form, *view);
      Settle();
      const int64_t points = PointsIn(*form->Chart);
      chartcheck::ExpectBounded(*chart, click.what, 0, points + 2);
      EXPECT_LE(plat::ChartPointsWalked() - walked, 64u * static_cast<uint64_t>(points) + 4096) << click.what;
      EXPECT_LE(points, rectangle) << click.what;
    }
    EXPECT_LE(ticks.Most(), 1000) << "ticks at some moment";
    dialogs.Take();
    form->Hide();
  }
  EXPECT_GT(opened, 10);
}
