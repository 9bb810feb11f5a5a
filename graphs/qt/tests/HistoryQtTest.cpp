// The history viewer on the offscreen platform: the window takes input once discovery is over, a
// cell clicked in its list loads and plots, nothing reaches it while it loads, "Options" opened
// with Ctrl shows its advanced entries, and its printed graph and window as PDFs (pdfinfo). The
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
#include <QtTest/QTest>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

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

  // A file opened afterwards fills it: title, scale, dates.
  histtest::Write(fresh / "history2019.his", histtest::Days(plat::EncodeDate(2019, 1, 1), 10));
  form->mnuPlotAllFiles->Click();
  Settle();
  chart->Sync();
  EXPECT_NE(chart->chart()->title(), "");
  EXPECT_TRUE(uiqt::FindControlWidget(view, form->PickerTo)->isEnabled());
  EXPECT_EQ(qobject_cast<QDateEdit*>(uiqt::FindControlWidget(view, form->PickerTo))->text(), "10/01/2019");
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
