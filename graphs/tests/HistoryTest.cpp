// The history viewer without a display, its threads running: opening folders and files, dates and
// counts, graph types and lists, loading (null points, null dates, ripple sums, averaging and
// relative values), cancelling, progress, the chart's marks, hints, scaling, alarm lines, colours,
// lines and bars, the menus, printing, and the window going while its threads work. The main
// thread's queue is drained by the test; dialogs, form host and printers are scripted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/QMControl_type.h"
#include "core/files/uDataFile.h"
#include "core/model/tests/SystemTestModel.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/tests/HistoryTestData.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/MainThreadCall.h"
#include "platform/Printers.h"
#include "platform/Timers.h"
#include "testsupport/TestSupport.h"

using histtest::Days;
using histtest::Write;
using plat::EncodeDate;

namespace {

// The main thread's queue, drained by the test, and scripted dialogs, form host and printers.
class HistoryTestBase : public ::testing::Test {
 protected:
  HistoryTestBase() {
    plat::SetDialogs(&dialogs);
    plat::SetPrinters(&printers);
    plat::SetMainWindow(queue);
  }
  ~HistoryTestBase() override {
    queue->ProcessMessages();
    plat::SetMainWindow(nullptr);
    plat::SetPrinters(nullptr);
    plat::SetDialogs(nullptr);
  }
  // Drains the main thread's queue until aDone holds (at most a minute, scaled).
  void DrainUntil(const std::function<bool()>& aDone) {
    const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
    while (!aDone()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window did not settle";
      queue->WaitAndProcess(20);
    }
    queue->ProcessMessages();
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& s : dialogs.Take()) out.push_back(s.text);
    return out;
  }

  std::shared_ptr<plat::MessageQueue> queue =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::ScriptedDialogs dialogs;
  plat::ScriptedPrinters printers;
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  plat::ManualClock timerClock;
  plat::ManualTimers timers{timerClock};
  qmtest::TempDir dir;
};

class TFrm_historyWindow : public HistoryTestBase {
 protected:
  ~TFrm_historyWindow() override { form.reset(); }
  // Waits until discovery and loading are over.
  void Settle() { DrainUntil([this] { return form->Enabled() && !form->fLoadingData; }); }
  // A folder of history files; opens it and waits for the first load.
  void OpenFolder() {
    ASSERT_TRUE(form->ViewHistoryFolder(dir.str(), 0, ""));
    Settle();
  }
  void OpenFile(const std::string& aName, bool aExpected = true) {
    ASSERT_EQ(form->ViewFile((dir / aName).string()), aExpected);
    Settle();
  }
  std::vector<std::string> Entries(plat::TListBox* aList) const {
    std::vector<std::string> out;
    for (int i = 0; i < aList->Count(); ++i) out.push_back(aList->Items().Get(i));
    return out;
  }
  int Entry(const std::string& aText) const {
    for (int i = 0; i < form->Lstb_cells->Count(); ++i)
      if (form->Lstb_cells->Items().Get(i) == aText) return i;
    ADD_FAILURE() << aText << " not listed";
    return -1;
  }
  // The operator's click on a cell entry (toggling it).
  void ClickCell(const std::string& aText) {
    form->Lstb_cells->ClickItem(Entry(aText));
    Settle();
  }
  plat::TChartSeries* SeriesOf(const std::string& aEntry, TGraphType aType) {
    TGridChannel* c = form->CellChannel(Entry(aEntry));
    return c ? c->GetSeries(aType) : nullptr;
  }
  static std::vector<double> Ys(const plat::TChartSeries& s) {
    std::vector<double> out;
    for (int i = 0; i < s.Count(); ++i) out.push_back(s.IsNull(i) ? -999 : s.YValue(i));
    return out;
  }
  void Click(plat::TRadioButton* aRadio) {
    aRadio->SetChecked(true);
    Settle();
  }

  std::unique_ptr<TFrm_history> form = std::make_unique<TFrm_history>(nullptr);
};

// Cells of the test configuration as the voltage list shows them.
const std::string kJ1 = "Battery 1 String 1 Cell J1", kJ2 = "Battery 1 String 1 Cell 2 - 3", kK1 = "Battery 1 String 2 Cell K1";

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSeriesSelector

TEST(TSeriesSelector, ButtonsFollowTheAxesAndTheFileType) {
  plat::TComponent owner;
  plat::TControlBase parent(nullptr);
  TSeriesButtonArray buttons;
  int clicks = 0;
  for (auto& b : buttons) {
    b = new plat::TRadioButton(&owner);
    b->SetParent(&parent);
    b->OnClick = [&](plat::TObject*) { ++clicks; };
  }
  auto* tabs = new plat::TTabSet(&owner);
  tabs->Tabs().Add("Left Axis");
  tabs->Tabs().Add("Right Axis");
  TSeriesSelector selector(buttons, tabs);
  auto enabled = [&] {
    std::string out;
    for (auto* b : buttons) out += b->Enabled() ? '1' : '0';
    return out;
  };
  selector.DisableEvents();
  selector.ResetToDefaults(ftDischarge);
  selector.EnableEvents();
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(enabled(), "010111");  // None and Ohmic value off for a discharge file
  EXPECT_EQ(selector.GetGraphTypeFromButton(), gtNone);
  EXPECT_EQ(selector.ActiveAxis(), 0);
  selector.SetActiveButton(gtCurrent);
  EXPECT_EQ(clicks, 1);
  selector.SetGraphTypeForAxis(0, gtCurrent);
  selector.SetGraphTypeForAxis(1, gtTemperature);
  EXPECT_TRUE(selector.IsSelected(gtTemperature));
  EXPECT_FALSE(selector.IsSelected(gtVoltage));
  EXPECT_EQ(selector.GetAxis(gtTemperature), 1);
  EXPECT_THROW(
      try { selector.GetAxis(gtVoltage); } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Graph type found on neither axis.");
        throw;
      },
      std::exception);
  // The right axis cannot show the left axis's current; "None" keeps its state.
  selector.EnableRadioButtonsForAxis(ftHistory, 1);
  EXPECT_EQ(enabled(), "011011");
  selector.EnableRadioButtonsForAxis(ftRecharge, 0);
  EXPECT_EQ(enabled(), "010101");
}

// ---------------------------------------------------------------------------------------------
// TFrmProgress

TEST(TFrmProgress, TimeRemainingAndActions) {
  plat::MessageQueue main([](const plat::Message&) {});
  TFrmProgress dialog(nullptr);
  EXPECT_FALSE(dialog.lblTimeRemaining->Visible());
  struct Case {
    int64_t lParam;
    const char* shown;
  } cases[] = {
      {LoadProgressFigures(50, 100, 60).SecondsRemaining, "00:01:43 remaining"},
      {3725, "01:02:05 remaining"},
      {86400 + 5, "00:00:05 remaining"},  // a day or more wraps round
      {0, "00:00:00 remaining"},
      {-1, "Finishing up."},
  };
  for (const Case& c : cases) {
    dialog.WMLoadProgress(plat::Message{WM_LOAD_PROGRESS, 40, c.lParam, nullptr});
    EXPECT_EQ(dialog.lblTimeRemaining->Caption(), c.shown) << c.lParam;
  }
  EXPECT_TRUE(dialog.lblTimeRemaining->Visible());
  EXPECT_EQ(dialog.ProgressBar1->Position(), 40);
  dialog.WMLoadProgress(plat::Message{WM_LOAD_PROGRESS, 250, 0, nullptr});
  EXPECT_EQ(dialog.ProgressBar1->Position(), 100);

  int cancels = 0;
  dialog.OnCancel = [&](plat::TObject*) { ++cancels; };
  dialog.SetAction(laDiscover);
  EXPECT_EQ(dialog.Caption(), "Discovering history files...");
  EXPECT_FALSE(dialog.btnCancel->Enabled());
  dialog.SetAction(laLoad);
  EXPECT_EQ(dialog.Caption(), "Loading history data...");
  EXPECT_TRUE(dialog.btnCancel->Enabled());
  dialog.btnCancel->Click();
  EXPECT_EQ(cancels, 1);
}

TEST(TFrmProgress, FiguresStayWithinTheirRanges) {
  struct Case {
    int64_t done, total;
    double seconds;
    int percent;
    int64_t remaining;
  } cases[] = {
      {50, 100, 60, 50, 103},    // C = 75, 1.375 x 75
      {0, 100, 60, 0, 0},        // nothing read yet
      {10, 0, 5, 0, 0},          // nothing to read
      {300, 100, 9, 100, 0},     // more read than estimated: 100 %, nothing left
      {100, 100, 20, 100, 0},
      {1, 3, -5, 33, 0},         // a clock that went back
  };
  for (const Case& c : cases) {
    const TLoadProgressFigures f = LoadProgressFigures(c.done, c.total, c.seconds);
    EXPECT_EQ(f.Percent, c.percent) << c.done << "/" << c.total;
    EXPECT_EQ(f.SecondsRemaining, c.remaining) << c.done << "/" << c.total;
  }
}

// ---------------------------------------------------------------------------------------------
// TLoadingThread, run on the test's thread

namespace {

// A range of the files given and a plan that loads every channel of the newest one.
struct TLoad {
  explicit TLoad(const std::vector<std::filesystem::path>& aNewestFirst) {
    for (const auto& f : aNewestFirst) range.Add(std::make_unique<TDataFile>(f.string(), false, true, false));
    TDataFile* newest = range.DataFiles()[0];
    load.Plan.resize(static_cast<size_t>(newest->Channels().Count()));
    for (int i = 0; i < newest->Channels().Count(); ++i) {
      TGridChannel* c = newest->Channels()[i];
      if (!c) continue;
      TLoadPlanRow& row = load.Plan[static_cast<size_t>(i)];
      row.Channel = c;
      row.Abilities = c->Abilities();
      row.NeedsData = true;
      row.Ripple = c->Parent()->Ripples().Items(0);
      row.RippleNeedsData = row.Ripple != nullptr;
    }
    load.DateRange = &range;
    load.FromDate = range.StartDate();
    load.ToDate = range.EndDate() + 0.99999;
  }
  const TLoadedSeries* Find(int aRow, TGraphType aType) const {
    const TGridChannel* c = range.DataFiles()[0]->Channels()[aRow];
    for (const auto& l : load.Loaded)
      if (l.Channel == c && l.Type == aType) return &l;
    return nullptr;
  }
  const TLoadedSeries* Ripple(int aRow) const {
    const TGridChannel* c = range.DataFiles()[0]->Channels()[aRow]->Parent()->Ripples().Items(0);
    for (const auto& l : load.Loaded)
      if (l.Channel == c) return &l;
    return nullptr;
  }
  TDateRange range;
  TLoadingThread load;
};

std::vector<std::pair<double, double>> Points(const plat::TChartPoints& p) {
  std::vector<std::pair<double, double>> out;
  for (int i = 0; i < p.Count(); ++i) out.emplace_back(p.X(i), p.IsNull(i) ? -999 : p.Y(i));
  return out;
}

// A monotonic clock that moves 150 ms at every reading, so that every row of a load reports.
class SteppingClock final : public plat::IClock {
 public:
  int64_t UnixMicros() const override { return 1'700'000'000'000'000; }
  int64_t MonotonicNanos() const override { return now_.fetch_add(150'000'000); }
  void SleepFor(std::chrono::nanoseconds) override {}

 private:
  mutable std::atomic<int64_t> now_{1'000'000'000};
};

}  // namespace

TEST(TLoadingThread, PointsNullsAndNullDatesOfTwoFiles) {
  qmtest::TempDir dir;
  const TDateTime jan1 = EncodeDate(2019, 1, 1);
  // 2018: 30 and 31 December; 2019: 1, 2 and 4 January with an empty voltage on the 2nd.
  Write(dir / "h2018.his", Days(EncodeDate(2018, 12, 30), 2));
  Write(dir / "h2019.his", Days(jan1, 4, {2}), histtest::Config(), [](TQMDataGrid& g, int k, int col) {
    if (k == 1) g.SetCells(col + 3, 3, "");
  });
  TLoad t({dir / "h2019.his", dir / "h2018.his"});
  t.load.AddNullDates = true;
  t.load.LoadHistory();
  // Row 3 (J1): 30/12, 31/12, 1/1, 2/1 empty, 3/1 missing, 4/1.
  const TLoadedSeries* v = t.Find(3, gtVoltage);
  ASSERT_NE(v, nullptr);
  const double d0 = EncodeDate(2018, 12, 30).value;
  const std::vector<std::pair<double, double>> expected = {
      {d0, 2.230}, {d0 + 1, 2.231}, {d0 + 2, 2.230}, {d0 + 3, -999}, {d0 + 4, -999}, {d0 + 5, 2.232}};
  const auto got = Points(v->Points);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_NEAR(got[i].second, expected[i].second, 1e-9) << i;
  }
  EXPECT_EQ(v->Points.Color(0), GraphTypeColor(gtVoltage));
  // Series in the order their rows came: the clamp's current first, then the probe, then J1.
  ASSERT_GE(t.load.Loaded.size(), 3u);
  EXPECT_EQ(t.load.Loaded[0].Type, gtCurrent);
  EXPECT_EQ(t.load.Loaded[1].Type, gtTemperature);

  // "Interpolate missing data": no null dates, the empty cell stays a gap; point numbers continue
  // from the older file into the newer one.
  TLoad u({dir / "h2019.his", dir / "h2018.his"});
  u.load.AddNullDates = false;
  u.load.TimeScaleXAxis = false;
  u.load.LoadHistory();
  const auto plain = Points(u.Find(3, gtVoltage)->Points);
  ASSERT_EQ(plain.size(), 5u);
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].first, static_cast<double>(i));
  EXPECT_EQ(plain[3].second, -999);
  EXPECT_NEAR(plain[4].second, 2.232, 1e-9);
}

// A stray date centuries before the others (a history file edited, or damaged) breaks the line
// with a null point a day for ten years at most: a day each for the 43,000 days between them made
// as many points for every series shown.
TEST(TLoadingThread, AGapOfCenturiesGetsTenYearsOfNullDatesAtMost) {
  qmtest::TempDir dir;
  Write(dir / "h2019.his", {"2/1/1900", "2/1/2019", "3/1/2019"});
  TLoad t({dir / "h2019.his"});
  t.load.AddNullDates = true;
  t.load.LoadHistory();
  const TLoadedSeries* v = t.Find(3, gtVoltage);
  ASSERT_NE(v, nullptr);
  const plat::TChartPoints& p = v->Points;
  ASSERT_EQ(p.Count(), 1 + 3660 + 2);
  EXPECT_EQ(p.X(0), EncodeDate(1900, 1, 2).value);
  EXPECT_FALSE(p.IsNull(0));
  for (int i = 1; i <= 3660; ++i) ASSERT_TRUE(p.IsNull(i)) << i;
  EXPECT_EQ(p.X(3660), EncodeDate(1900, 1, 2).value + 3660);
  EXPECT_EQ(p.X(3661), EncodeDate(2019, 1, 2).value);
  EXPECT_FALSE(p.IsNull(3661));
  EXPECT_EQ(p.X(3662), EncodeDate(2019, 1, 3).value);
}

TEST(TLoadingThread, ARippleSumWithAMissingDayStaysOnItsDataSets) {
  qmtest::TempDir dir;
  // Days 0, 1, 3 and 4 (day 2 missing); ripple 10 + k on DCM 1 and 100 + k on DCM 2.
  Write(dir / "r.his", Days(EncodeDate(2020, 5, 1), 5, {2}), histtest::TwoRippleDcms(), [](TQMDataGrid& g, int k, int col) {
    g.SetCells(col + 6, 2, plat::IntToStr(10 + k));
    g.SetCells(col + 6, 4, plat::IntToStr(100 + k));
  });
  TLoad t({dir / "r.his"});
  t.load.AddNullDates = true;
  t.load.LoadHistory();
  const TLoadedSeries* ripple = t.Ripple(2);
  ASSERT_NE(ripple, nullptr);
  const double d0 = EncodeDate(2020, 5, 1).value;
  const std::vector<std::pair<double, double>> expected = {
      {d0, 110}, {d0 + 1, 112}, {d0 + 2, -999}, {d0 + 3, 114}, {d0 + 4, 116}};
  EXPECT_EQ(Points(ripple->Points), expected);
}

TEST(TLoadingThread, ASecondResolutionFileAcrossMidnightReportsAtMost100Percent) {
  qmtest::TempDir dir;
  // 60 readings every 10 s from 23:55: two calendar days.
  Write(dir / "s.qmd", histtest::Times(plat::EncodeDateTime(2024, 3, 1, 23, 55, 0, 0), 60, 10));
  TLoad t({dir / "s.qmd"});
  t.load.AutoLabelXAxis = false;
  t.load.LabelFormat = "hh:nn:ss";
  plat::RecordingSink sink;
  t.load.NotifyHandle = &sink;
  int channels = 0;
  std::vector<const TGridChannel*> ripples;
  for (const TLoadPlanRow& r : t.load.Plan) {
    if (!r.Channel) continue;
    ++channels;
    if (r.Ripple && std::find(ripples.begin(), ripples.end(), r.Ripple) == ripples.end()) ripples.push_back(r.Ripple);
  }
  t.load.Total = t.range.GetDatasetCount(t.load.FromDate, t.load.ToDate) * (channels + static_cast<int>(ripples.size()));
  EXPECT_EQ(t.range.GetDatasetCount(t.load.FromDate, t.load.ToDate), 60);
  SteppingClock clock;
  {
    plat::ScopedClock scoped(clock);
    t.load.LoadHistory();
  }
  const auto posts = sink.Take();
  ASSERT_GE(posts.size(), 3u);
  uint64_t last = 0;
  for (const auto& p : posts) {
    EXPECT_EQ(p.message.msg, WM_LOAD_PROGRESS);
    EXPECT_LE(p.message.wParam, 100u);
    EXPECT_GE(p.message.wParam, last);
    EXPECT_GE(p.message.lParam, 0);
    last = p.message.wParam;
  }
  EXPECT_EQ(last, 100u);
  // Labels of the points are the times.
  EXPECT_EQ(t.Find(3, gtVoltage)->Points.Label(0), "23:55:00");
  EXPECT_EQ(t.Find(3, gtVoltage)->Points.Label(59), "00:04:50");
}

// ---------------------------------------------------------------------------------------------
// TFrm_history: opening, dates, counts

TEST_F(TFrm_historyWindow, AFolderOpensItsNewestRangeWithTheNewest120Days) {
  // One range of two files labelled 1 November to 31 December 2016 and 1 January to 31 March 2017:
  // the readings of 31 October 2016 to 30 March 2017, the days the window shows and takes.
  Write(dir / "history2016.his", Days(EncodeDate(2016, 11, 1), 61));
  Write(dir / "history2017.his", Days(EncodeDate(2017, 1, 1), 90));
  OpenFolder();
  EXPECT_TRUE(Texts().empty());
  ASSERT_EQ(Entries(form->LstbDateRanges), std::vector<std::string>{"31/10/2016 to 30/3/2017"});
  EXPECT_EQ(form->LstbDateRanges->ItemIndex(), 0);
  EXPECT_EQ(form->PickerFrom->DateTime(), EncodeDate(2016, 12, 1));
  EXPECT_EQ(form->PickerTo->DateTime(), EncodeDate(2017, 3, 30));
  EXPECT_EQ(form->PickerFrom->MinDate(), EncodeDate(2016, 10, 31));
  EXPECT_EQ(form->PickerTo->MaxDate(), EncodeDate(2017, 3, 30));
  // The data sets chosen: up to the end of the one labelled 31 March.
  EXPECT_EQ(form->GetToDate().value, EncodeDate(2017, 3, 31).value + 86399.999 / 86400);
  EXPECT_EQ(form->Lbl_record_qty->Caption(), "120");
  EXPECT_EQ(form->lblRangeTotal->Caption(), "151");
  EXPECT_TRUE(form->LblShowAll->Enabled());
  EXPECT_EQ(form->Caption(), "History data");
  EXPECT_EQ(form->Chart->Title().Text, "History data - Voltage");
  EXPECT_EQ(form->Chart->LeftAxis().Title(), "Voltage (V)");
  EXPECT_EQ(form->Chart->BottomAxis().Title(), "Days");
  // Voltage on the left: the cells that measure it, the first one selected and loaded.
  EXPECT_EQ(Entries(form->Lstb_cells), (std::vector<std::string>{kJ1, kJ2, "Battery 1 String 1 Cell J4", kK1}));
  EXPECT_EQ(Entries(form->lstbStrings), (std::vector<std::string>{"Battery 1 String 1", "Battery 1 String 2"}));
  EXPECT_EQ(Entries(form->lstbBatteries), std::vector<std::string>{"Battery 1"});
  EXPECT_TRUE(form->Lstb_cells->Selected(0));
  plat::TChartSeries* j1 = SeriesOf(kJ1, gtVoltage);
  ASSERT_NE(j1, nullptr);
  EXPECT_TRUE(j1->Active());
  EXPECT_EQ(j1->Count(), 120);  // the data sets between the dates ...
  EXPECT_EQ(j1->SeriesColor(), 0xFF0000u);
  EXPECT_EQ(j1->Identifier, kJ1);
  // ... the voltage axis over the readings, from 0.
  EXPECT_EQ(form->Chart->LeftAxis().Minimum(), 0);
  EXPECT_NEAR(form->Chart->LeftAxis().Maximum(), j1->MaxYValue() + 3, 1e-9);

  // "Show all": both pickers at their limits, every data set counted.
  form->LblShowAll->Click();
  Settle();
  EXPECT_EQ(form->PickerFrom->DateTime(), EncodeDate(2016, 10, 31));
  EXPECT_EQ(form->Lbl_record_qty->Caption(), "151");
  EXPECT_FALSE(form->LblShowAll->Enabled());
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage)->Count(), 151);
  // From equal to To shows that one day.
  form->PickerFrom->ChangeDate(EncodeDate(2017, 2, 14));
  form->PickerTo->ChangeDate(EncodeDate(2017, 2, 14));
  EXPECT_TRUE(form->lblApply->Enabled());
  form->lblApply->Click();
  Settle();
  EXPECT_FALSE(form->lblApply->Enabled());
  EXPECT_EQ(form->Lbl_record_qty->Caption(), "1");
  ASSERT_NE(SeriesOf(kJ1, gtVoltage), nullptr);
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage)->Count(), 1);
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage)->XValue(0), EncodeDate(2017, 2, 14).value);
}

// The history file as the program writes it: the daily rollover labels each day's data set with the
// day after the readings (which stored files keep). The viewer shows, and its pickers take, the
// days of the readings: readings of 14 to 16 December are shown on those days, not from 15 to 17
// December, and those of the last days of a year in that year.
TEST_F(TFrm_historyWindow, HistoryTheRolloverWroteIsShownOnTheDaysOfItsReadings) {
  struct Case {
    const char* what;
    TDateTime first;        // the day of the first readings, three days in a row
    const char* lastLabel;  // what the history file keeps for the readings of the third day
    const char* range;      // the days of the readings
  } cases[] = {
      {"December", EncodeDate(2026, 12, 14), "17/12/2026", "14/12/2026 to 16/12/2026"},
      // Across the new year: the readings of 31 December in the file of their year, labelled
      // 1 January of the next (before, 1 January of their own year: shown a year back, the file's
      // end before its start).
      {"the new year", EncodeDate(2026, 12, 30), "2/1/2027", "30/12/2026 to 01/1/2027"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    qmtest::ScopedHome home;
    {
      celltest::Clock clock;  // the zone UTC
      celltest::MainWindow window;
      qmtest::WriteFile(home / "batconfig.cfg",
                        celltest::kHeader + "\r\n" + systest::UnitRow(1).Text() + "\r\n" +
                            systest::CellRow(1, 1, 1, 1, 1, 1).Text() + "\r\n");
      clock.Set(cs.first + 10.0 / 24);
      TQMControl control(std::make_shared<plat::RecordingSink>());
      control.Grid().LoadFromFile(control.full_config_filename(), false);
      ASSERT_TRUE(control.BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
      for (int day = 0; day < 3; ++day) {
        // A data set of the day (the voltage 2.2 + day / 100), then the first pass of the next day.
        TQMDataGrid& g = control.Grid();
        const int c = g.ColCount();
        g.SetColCount(c + 7);
        for (int o = 0; o < 7; ++o) g.SetCells(c + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
        g.SetCells(c, 1, "10:00:00");
        g.SetCells(c + dsoff::Volt, 2, plat::Format("%.3f", 2.2 + day / 100.0));
        clock.Set(cs.first + day + 1 + 5.0 / 1440);
        control.OnDailyRollover();
      }
    }
    plat::SetMainWindow(queue);  // the controller's language module had a window of its own
    const TDateTime last = cs.first + 2;
    TQMDataGrid written;
    written.LoadFromFile((home / plat::Format("history%d.his", plat::DecodeDate(last).year)).string(), false);
    EXPECT_EQ(written.Cells(written.ColCount() - 7, 1), cs.lastLabel);

    ASSERT_TRUE(form->ViewHistoryFolder(home.path().string(), 0, ""));
    Settle();
    EXPECT_EQ(Entries(form->LstbDateRanges), std::vector<std::string>{cs.range});
    EXPECT_EQ(form->PickerTo->DateTime(), last);
    EXPECT_EQ(form->PickerFrom->MinDate(), cs.first);
    EXPECT_EQ(form->PickerTo->MaxDate(), last);
    ASSERT_NE(form->CellChannel(0), nullptr);
    const plat::TChartSeries* cell = form->CellChannel(0)->GetSeries(gtVoltage);
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->Count(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(cell->XValue(i), cs.first.value + i) << i;
      EXPECT_NEAR(cell->YValue(i), 2.2 + i / 100.0, 1e-9) << i;
    }
    // One day picked: the readings of that day.
    form->PickerFrom->ChangeDate(cs.first + 1);
    form->PickerTo->ChangeDate(cs.first + 1);
    form->lblApply->Click();
    Settle();
    EXPECT_EQ(form->Lbl_record_qty->Caption(), "1");
    cell = form->CellChannel(0)->GetSeries(gtVoltage);
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->Count(), 1);
    EXPECT_NEAR(cell->YValue(0), 2.21, 1e-9);
  }
}

TEST_F(TFrm_historyWindow, FailuresSayWhatWentWrong) {
  // A folder without history files.
  OpenFolder();
  EXPECT_EQ(Texts(), std::vector<std::string>{"Insufficient data to plot history"});
  EXPECT_TRUE(form->Enabled());
  EXPECT_EQ(form->LstbDateRanges->Count(), 0);
  // A file that is not there: false, nothing shown.
  EXPECT_FALSE(form->ViewFile((dir / "gone.dis").string()));
  EXPECT_TRUE(Texts().empty());

  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 30));
  // A cell row beyond the file's channels.
  {
    TFrm_history other(nullptr);
    other.DefaultDataRow = 40;
    EXPECT_FALSE(other.ViewFile((dir / "history2019.his").string()));
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "The history file does not contain data for this cell.\rThis history file seems to be based "
                           "on a different configuration file.\rThe requested graph cannot be displayed."});
  }
  OpenFile("history2019.his");
  // From after To: the message, nothing else changes.
  plat::TChartSeries* shown = SeriesOf(kJ1, gtVoltage);
  form->PickerFrom->ChangeDate(EncodeDate(2019, 1, 20));
  form->PickerTo->ChangeDate(EncodeDate(2019, 1, 10));
  form->lblApply->Click();
  Settle();
  EXPECT_EQ(Texts(), std::vector<std::string>{"The 'from' date must be before the 'to' date."});
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage), shown);
  // An averaging period that is not a whole number keeps the present one.
  dialogs.AnswerInput("2.5");
  form->mnuOhmicAveraging->Click();
  const auto prompts = dialogs.TakeInputPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].caption, "Custom ohmic sensitivity");
  EXPECT_EQ(prompts[0].prompt, "Enter ohmic sensitivity");
  EXPECT_EQ(prompts[0].value, "0");
  EXPECT_EQ(Texts(), std::vector<std::string>{"Invalid entry, using existing value of:0"});
  EXPECT_EQ(form->fIRSensitivity, 0);
  // A click on the range list with nothing selected.
  form->LstbDateRanges->SetItemIndex(-1);
  EXPECT_THROW(form->OnChangeConfiguration(nullptr), std::runtime_error);
}

TEST_F(TFrm_historyWindow, FileTitlesAndADischargesInformation) {
  const TDateTime day = EncodeDate(2024, 3, 14);
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"history2024.his", "History data"},
      {"d1.dis", "Discharge data: d1.dis"},
      {"r1.rch", "Recharge data: r1.rch"},
      {"s1.qmd", "Surveillance data: s1.qmd"},
      {"daily1.dly", "Daily data: daily1.dly"},
  };
  for (const Case& c : cases) {
    const bool history = std::string(c.name).ends_with(".his");
    Write(dir / c.name, history ? Days(day, 3) : histtest::Times(day + 10.0 / 24, 5, 60));
    TDataFile file((dir / c.name).string(), false, true, false);
    EXPECT_EQ(form->GetFileTitle(file), c.title) << c.name;
  }
  OpenFile("d1.dis");
  EXPECT_EQ(form->Caption(), "Discharge data: d1.dis");
  EXPECT_TRUE(form->grpDischargeInfo->Visible());
  EXPECT_EQ(form->grpDischargeInfo->Caption(), "Discharge information:");
  EXPECT_EQ(form->lblStartTime->Caption(), "Start time : 10:01:00");
  EXPECT_EQ(form->lblEndTime->Caption(), "End time : 10:04:00");
  EXPECT_EQ(form->lblReadingCount->Caption(), "Number of readings : 4");
  // A recording of seconds: no dates to choose, point labels of the time, no ohmic values.
  EXPECT_FALSE(form->GrpDateSpan->Visible());
  EXPECT_FALSE(form->grpConfigurations->Visible());
  EXPECT_TRUE(form->cbTimeScaleX->Visible());
  EXPECT_FALSE(form->cbTimeScaleX->Checked());
  EXPECT_FALSE(form->RadioOhmic->Enabled());
  EXPECT_EQ(form->Chart->BottomAxis().Title(), "Time");
  plat::TChartSeries* v = SeriesOf(kJ1, gtVoltage);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Count(), 5);
  EXPECT_EQ(v->Label(1), "10:01:00");
  EXPECT_EQ(v->XValue(1), 1);  // point numbers: the time scale is off
}

// ---------------------------------------------------------------------------------------------
// TFrm_history: graph types, lists, selection

TEST_F(TFrm_historyWindow, AxesKeepTheirSeriesWhenTheTypeChangesBack) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 30));
  form->DefaultDataRow = 4;  // opened from cell J2
  OpenFile("history2019.his");
  // The cell of the grid row is preselected.
  EXPECT_FALSE(form->Lstb_cells->Selected(0));
  EXPECT_TRUE(form->Lstb_cells->Selected(1));
  plat::TChartSeries* voltage = SeriesOf(kJ2, gtVoltage);
  ASSERT_NE(voltage, nullptr);
  EXPECT_TRUE(voltage->Active());
  EXPECT_FALSE(form->RadioNone->Enabled());

  // Left axis to ohmic values: the voltage series leave the chart but stay.
  Click(form->RadioOhmic);
  EXPECT_EQ(form->Chart->SeriesIndex(voltage), -1);
  EXPECT_EQ(SeriesOf(kJ2, gtVoltage), voltage);
  ASSERT_NE(SeriesOf(kJ2, gtOhmic), nullptr);
  EXPECT_TRUE(SeriesOf(kJ2, gtOhmic)->Active());
  EXPECT_EQ(form->Chart->LeftAxis().Title(), "Ohmic-value (m Ohms)");
  // Back: the same series again, not read again.
  Click(form->RadioVoltage);
  EXPECT_EQ(SeriesOf(kJ2, gtVoltage), voltage);
  EXPECT_NE(form->Chart->SeriesIndex(voltage), -1);
  EXPECT_TRUE(voltage->Active());

  // The right axis: "None" can be chosen there, voltage (on the left) cannot; currents select
  // every clamp when none is preselected.
  form->TabSetAxis->SetTabIndex(1);
  Settle();
  EXPECT_TRUE(form->RadioNone->Enabled());
  EXPECT_FALSE(form->RadioVoltage->Enabled());
  EXPECT_TRUE(form->RadioNone->Checked());
  EXPECT_FALSE(form->Lstb_cells->Enabled());
  Click(form->RadioCurrent);
  EXPECT_EQ(Entries(form->Lstb_cells), std::vector<std::string>{"Battery 1 String 1 CT CT1"});
  EXPECT_TRUE(form->Lstb_cells->Selected(0));
  plat::TChartSeries* current = form->CellChannel(0)->GetSeries(gtCurrent);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->VertAxis(), plat::aRightAxis);
  EXPECT_TRUE(current->Active());
  EXPECT_EQ(form->Chart->Title().Text, "History data - Voltage & Current");
  EXPECT_EQ(form->Chart->RightAxis().Title(), "Current (A)");
  // Currents run from -10 A down: the right axis spans -100 to 100.
  EXPECT_EQ(form->Chart->RightAxis().Minimum(), -100);
  EXPECT_EQ(form->Chart->RightAxis().Maximum(), 100);
  // The strings' list follows the series shown.
  EXPECT_TRUE(form->lstbStrings->Selected(0));
}

TEST_F(TFrm_historyWindow, StringsAndBatteriesSelectTheirCells) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 10));
  OpenFile("history2019.his");
  // The battery entry selects every string and so every cell.
  form->lstbBatteries->ClickItem(0);
  Settle();
  for (int i = 0; i < form->Lstb_cells->Count(); ++i) EXPECT_TRUE(form->Lstb_cells->Selected(i)) << i;
  EXPECT_NE(SeriesOf(kK1, gtVoltage), nullptr);
  EXPECT_TRUE(SeriesOf(kK1, gtVoltage)->Active());
  // String 2 off: only its cell goes.
  form->lstbStrings->ClickItem(1);
  Settle();
  EXPECT_FALSE(form->Lstb_cells->Selected(3));
  EXPECT_TRUE(form->Lstb_cells->Selected(0));
  EXPECT_FALSE(SeriesOf(kK1, gtVoltage)->Active());
  // "Clear graphs": nothing selected, nothing shown.
  form->mnuClearGraphs->Click();
  Settle();
  EXPECT_EQ(form->Lstb_cells->SelCount(), 0);
  EXPECT_FALSE(SeriesOf(kJ1, gtVoltage)->Active());
  // A left click on a shown line hides its cell.
  ClickCell(kJ2);
  plat::TChartSeries* j2 = SeriesOf(kJ2, gtVoltage);
  ASSERT_TRUE(j2->Active());
  j2->OnClick(j2, 0, plat::mbLeft, 0, 0, 0);
  Settle();
  EXPECT_FALSE(j2->Active());
  EXPECT_FALSE(form->Lstb_cells->Selected(1));
}

TEST_F(TFrm_historyWindow, MarksStandAtStaggeredPlaces) {
  // 20 cells of one string, 101 days.
  std::vector<std::string> rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back(plat::Format("1,1,1,%d,%d,Z,,,,1,1,ZV,Bank A,1,C%d,1,1,%d,,02.20,2.400,1.900,0.800,,,,,,", i / 4 + 1,
                                i % 4 + 1, i + 1, i + 1));
  rows.insert(rows.begin(), "1,1,1,0,1,C,1,,1,,,,Bank A,1,CT1,1,1,,,01.01,,,,,,,-300,50,");
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 101), rows);
  OpenFile("history2019.his");
  form->LblShowAll->Click();
  Settle();
  form->mnuShowMarkers->Click();
  struct Case {
    int shown;                 // cells shown
    std::vector<int> marked;   // the point marked, for the first and the last of them
  } cases[] = {{1, {50, 50}}, {3, {25, 75}}, {9, {10, 70}}, {20, {25, 75}}};
  for (const Case& c : cases) {
    for (int i = 0; i < form->Lstb_cells->Count(); ++i) form->Lstb_cells->SetSelected(i, i < c.shown);
    form->OnCellsClick(nullptr);
    Settle();
    std::vector<int> marked;
    for (int which : {0, c.shown - 1}) {
      plat::TChartSeries* s = form->CellChannel(which)->GetSeries(gtVoltage);
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->Marks.Visible);
      int at = -1, count = 0;
      for (int k = 0; k < s->Count(); ++k) {
        std::string text;
        s->OnGetMarkText(s, k, text);
        if (text.empty()) continue;
        at = k;
        ++count;
        EXPECT_EQ(text, plat::Format("Bank A Str 1 Cell C%d", which + 1));
      }
      EXPECT_EQ(count, 1);
      marked.push_back(at);
    }
    EXPECT_EQ(marked, c.marked) << c.shown << " shown";
  }
}

// ---------------------------------------------------------------------------------------------
// TFrm_history: the chart

namespace {

// The test configuration with other limits on J1 (and J2's as they are).
std::vector<std::string> ConfigWithLimits(const std::string& aJ1Limits) {
  std::vector<std::string> rows = histtest::Config();
  const std::string j1 = rows[2];
  const size_t at = j1.find("02.20,") + 6;
  rows[2] = j1.substr(0, at) + aJ1Limits + ",,,";
  return rows;
}

}  // namespace

TEST_F(TFrm_historyWindow, AlarmLinesOverACommonLimit) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 20));
  // The configuration: J1 at 2.35 V / 1.9 V, J2 at 2.41 V / 1.91 V.
  histtest::FileBuilder(ConfigWithLimits("2.350,1.900,0.800,0.200,35.0,5.0")).Write(dir / "batconfig.cfg");
  OpenFolder();
  ASSERT_TRUE(form->grpAlarmLevels->Visible());
  EXPECT_TRUE(form->fHistoryMatchesConfig);
  EXPECT_TRUE(form->cbAlarmLevels->Enabled());
  EXPECT_EQ(form->lblAlarmLevelInfo->Caption(),
            "Will overlay alarm level\r\nfor multiple selected\r\njars when they are\r\nset to the same level.");
  form->cbAlarmLevels->SetChecked(true);
  EXPECT_TRUE(form->cbAdvancedSelect->Checked());  // the alarm levels bring the advanced selection
  EXPECT_TRUE(form->Lstb_cells->ExtendedSelect);
  plat::TLineSeries* high = form->fHAlarmSeries;
  ASSERT_NE(form->Chart->SeriesIndex(high), -1);
  EXPECT_EQ(high->Count(), SeriesOf(kJ1, gtVoltage)->Count());
  EXPECT_EQ(high->YValue(0), 2.35);
  EXPECT_EQ(form->fLAlarmSeries->YValue(0), 1.9);
  EXPECT_EQ(high->Title(), "High voltage alarm limit = 2.35 V");
  EXPECT_EQ(form->fLAlarmSeries->Title(), "Low voltage alarm limit = 1.90 V");
  EXPECT_NEAR(form->Chart->LeftAxis().Maximum(), 2.35 + 3, 1e-9);
  // Hovering: the line's title, a data point's text, then the zoom hint away from both.
  const plat::TRect plot{40, 30, 440, 270};
  form->Chart->SetChartRect(plot);
  const int x = static_cast<int>(high->CalcXPos(5, plot)), y = static_cast<int>(high->CalcYPos(5, plot));
  form->Chart_vMouseMove(form->Chart, 0, x, y);
  EXPECT_EQ(form->Chart->Hint(), "High voltage alarm limit = 2.35 V");
  plat::TChartSeries* j1 = SeriesOf(kJ1, gtVoltage);
  form->Chart_vMouseMove(form->Chart, 0, static_cast<int>(j1->CalcXPos(3, plot)), static_cast<int>(j1->CalcYPos(3, plot)));
  EXPECT_EQ(form->Chart->Hint(), plat::Format("[%s] %s Voltage (V) = %s", plat::FloatToStr(j1->XValue(3)), kJ1,
                                              plat::FloatToStr(j1->YValue(3))));

  // J2 too (Ctrl: the lists select by extended selection now): the limits differ, no lines, the
  // red explanation.
  form->Lstb_cells->ClickItem(Entry(kJ2), plat::ssCtrl);
  Settle();
  EXPECT_TRUE(form->Lstb_cells->Selected(0));
  EXPECT_FALSE(form->cbAlarmLevels->Enabled());
  EXPECT_EQ(form->lblAlarmLevelInfo->Caption(),
            "Can only plot alarm\r\nlevels for series\r\nwith the same alarm\r\nsettings.");
  EXPECT_EQ(form->lblAlarmLevelInfo->Font().Color, plat::clRed);
  EXPECT_EQ(high->Count(), 0);
}

TEST_F(TFrm_historyWindow, AnOhmicLimitOnTheLowSideOnlyDrawsOneLine) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 20));
  histtest::FileBuilder(ConfigWithLimits("2.400,1.900,,1.500,35.0,5.0")).Write(dir / "batconfig.cfg");
  OpenFolder();
  form->cbAlarmLevels->SetChecked(true);
  Click(form->RadioOhmic);
  EXPECT_EQ(form->fLAlarmSeries->Title(), "Low ohmic alarm limit = 1.500 mOhms");
  EXPECT_NE(form->Chart->SeriesIndex(form->fLAlarmSeries), -1);
  EXPECT_EQ(form->Chart->SeriesIndex(form->fHAlarmSeries), -1);
  // Anything on the right axis: no lines.
  form->TabSetAxis->SetTabIndex(1);
  Click(form->RadioTemp);
  EXPECT_FALSE(form->cbAlarmLevels->Enabled());
}

TEST_F(TFrm_historyWindow, LimitHintsOfEveryType) {
  struct Case {
    TGraphType type;
    bool high, celsius;
    double value;
    const char* hint;
  } cases[] = {
      {gtVoltage, true, true, 2.35, "High voltage alarm limit = 2.35 V"},
      {gtVoltage, false, true, 1.9, "Low voltage alarm limit = 1.90 V"},
      {gtOhmic, true, true, 0.8, "High ohmic alarm limit = 0.800 mOhms"},
      {gtCurrent, true, true, -300, "Discharge alarm limit = -300.00 A"},
      {gtCurrent, false, true, 50, "Low charge alarm limit = 50.00 A"},
      {gtTemperature, true, true, 35, "High temperature alarm limit = 35.00 \xC2\xB0" "C"},
      {gtTemperature, false, false, 41, "Low temperature alarm limit = 41.00 \xC2\xB0" "F"},
      {gtRippleVoltage, true, true, 3, "High ripple alarm limit = 3 V"},
  };
  for (const Case& c : cases) {
    form->fDisplayTempInC = c.celsius;
    EXPECT_EQ(form->GetLimitHint(c.type, c.value, c.high), c.hint);
  }
}

TEST_F(TFrm_historyWindow, VerticalAxesScaleByType) {
  plat::TChart& chart = *form->Chart;
  auto* a = new plat::TFastLineSeries(form.get());
  auto* b = new plat::TFastLineSeries(form.get());
  a->SetParentChart(&chart);
  struct Case {
    TGraphType type;
    std::vector<double> values;
    bool many;  // a second series in the chart
    double min, max;
  } cases[] = {
      {gtVoltage, {2.1, 2.3}, false, 0, 5.3},
      {gtVoltage, {-2.5, -2.1}, true, -5.5, 1},  // "many", nothing above 1 - 3
      {gtOhmic, {0.4, 0.6}, true, 0, 1},       // many, largest not above 1
      {gtOhmic, {0.4, 0.6}, false, 0, 1.6},
      {gtCurrent, {-20, 5}, false, -100, 100},
      {gtCurrent, {-250, 5}, false, -253, 100},
      {gtCurrent, {-20, 150}, false, -100, 153},
      {gtTemperature, {20, 25}, false, 0, 35},
      {gtTemperature, {-12, 25}, false, -22, 35},  // below 0 stays on the chart
      {gtRippleVoltage, {0.4, 0.5}, true, 0, 1},
      {gtRippleVoltage, {4, 5}, true, 0, 6},
      {gtOhmic, {0, 2, -1}, false, -2, 3},     // relative values
  };
  for (const Case& c : cases) {
    plat::TChartPoints p;
    for (size_t i = 0; i < c.values.size(); ++i) p.Add(static_cast<double>(i), c.values[i]);
    a->SetPoints(std::move(p));
    b->SetParentChart(c.many ? &chart : nullptr);
    b->SetActive(false);
    form->ScaleVerticalAxis(chart, 0, c.type);
    EXPECT_NEAR(chart.LeftAxis().Minimum(), c.min, 1e-9) << c.type << " " << c.values[0];
    EXPECT_NEAR(chart.LeftAxis().Maximum(), c.max, 1e-9) << c.type << " " << c.values[0];
  }
}

TEST_F(TFrm_historyWindow, RelativeOhmicValuesStayAboveTheAxisMinimum) {
  // J1's ohmic values 10, 12, 9.
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 3), histtest::Config(), [](TQMDataGrid& g, int k, int col) {
    g.SetCells(col + 4, 3, plat::IntToStr(std::vector<int>{10, 12, 9}[static_cast<size_t>(k)]));
  });
  OpenFile("history2019.his");
  Click(form->RadioOhmic);
  form->fCtrlHeld = true;
  form->mnuOptionsClick(nullptr);
  EXPECT_TRUE(form->mnuRelativeOhmic->Visible);
  form->mnuRelativeOhmic->Click();
  Settle();
  plat::TChartSeries* relative = SeriesOf(kJ1, gtOhmic);
  ASSERT_NE(relative, nullptr);
  ASSERT_NE(relative->FunctionType(), nullptr);
  EXPECT_EQ(Ys(*relative), (std::vector<double>{0, 2, -1}));
  EXPECT_TRUE(relative->Active());
  EXPECT_FALSE(relative->DataSource()->Active());  // the raw values, hidden
  EXPECT_LT(form->Chart->LeftAxis().Minimum(), -1);
  EXPECT_EQ(form->Chart->LeftAxis().Minimum(), -2);
  // With averaging over 1 point back as well, the relative series is drawn from the averaged one:
  // 10, 11, 10.5 -> 0, 1, 0.5.
  dialogs.AnswerInput("1");
  form->mnuOhmicAveraging->Click();
  Settle();
  relative = SeriesOf(kJ1, gtOhmic);
  EXPECT_EQ(Ys(*relative), (std::vector<double>{0, 1, 0.5}));
  ASSERT_NE(relative->DataSource(), nullptr);
  EXPECT_NE(relative->DataSource()->FunctionType(), nullptr);
  // The options stay shown while they are in effect.
  form->fCtrlHeld = false;
  form->mnuOptionsClick(nullptr);
  EXPECT_TRUE(form->mnuInterpolate->Visible);
  EXPECT_EQ(form->mnuOhmicAveraging->Caption, "Ohmic averaging (1 points)");
  EXPECT_TRUE(form->mnuOhmicAveraging->Checked);
}

TEST_F(TFrm_historyWindow, TheAdvancedOptionsShowWithCtrl) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 3));
  OpenFile("history2019.his");
  auto shown = [&] {
    return std::vector<bool>{form->mnuOhmicAveraging->Visible, form->mnuRelativeOhmic->Visible,
                             form->mnuInterpolate->Visible};
  };
  form->mnuOptionsClick(nullptr);
  EXPECT_EQ(shown(), (std::vector<bool>{false, false, false}));
  form->fCtrlHeld = true;
  form->mnuOptionsClick(nullptr);
  EXPECT_EQ(shown(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(form->mnuOhmicAveraging->Caption, "Ohmic averaging (0 points)");
  EXPECT_FALSE(form->mnuOhmicAveraging->Checked);
  // "Interpolate missing data" on: they stay.
  form->mnuInterpolate->Click();
  Settle();
  form->fCtrlHeld = false;
  form->mnuOptionsClick(nullptr);
  EXPECT_EQ(shown(), (std::vector<bool>{true, true, true}));
}

TEST_F(TFrm_historyWindow, ColoursOfASeriesAndItsChannel) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 5));
  OpenFile("history2019.his");
  plat::TChartSeries* v = SeriesOf(kJ1, gtVoltage);
  // The right button opens the colour dialog on the series' colour; the channel's other series
  // take the colour too.
  dialogs.AnswerColor(plat::clOlive);
  v->OnClick(v, 0, plat::mbRight, 0, 0, 0);
  const auto prompts = dialogs.TakeColorPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].title, "Pick color for " + kJ1);
  EXPECT_EQ(prompts[0].initial, 0xFF0000u);
  for (TGraphType t : {gtVoltage, gtOhmic, gtTemperature}) EXPECT_EQ(SeriesOf(kJ1, t)->SeriesColor(), plat::clOlive);
  EXPECT_EQ(v->ValueColor(2), plat::clOlive);
  // The cell list's pop-up: "Color" for a selected entry only.
  form->Lstb_cells->SetItemIndex(0);
  form->pmCells->Popup(0, 0);
  EXPECT_TRUE(form->mnuColor->Enabled);
  EXPECT_EQ(form->mnuColor->Caption, "Color : " + kJ1);
  form->Lstb_cells->SetItemIndex(1);
  form->pmCells->Popup(0, 0);
  EXPECT_FALSE(form->mnuColor->Enabled);
  EXPECT_EQ(form->mnuColor->Caption, "Color");
  // A cancelled dialog changes nothing.
  form->Lstb_cells->SetItemIndex(0);
  form->mnuColor->Click();
  EXPECT_EQ(v->SeriesColor(), plat::clOlive);
}

TEST_F(TFrm_historyWindow, LinesBecomeBarsOfTheirLastColourAndBack) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 5));
  OpenFile("history2019.his");
  ClickCell(kJ2);
  TBaseGraphForm::SetSeriesColor(SeriesOf(kJ2, gtVoltage), plat::clTeal);
  form->mnuToggleLineBar->Click();
  EXPECT_EQ(form->fPresentChartSeriesClass, plat::skBar);
  auto* j1 = dynamic_cast<plat::TBarSeries*>(SeriesOf(kJ1, gtVoltage));
  auto* j2 = dynamic_cast<plat::TBarSeries*>(SeriesOf(kJ2, gtVoltage));
  ASSERT_NE(j1, nullptr);
  ASSERT_NE(j2, nullptr);
  EXPECT_EQ(j1->BarBrushColor, 0xFF0000u);
  EXPECT_EQ(j2->BarBrushColor, plat::clTeal);
  EXPECT_EQ(j1->BarWidthPercent, 50);
  EXPECT_EQ(j1->BarPen.Color, plat::clBlack);
  EXPECT_EQ(j1->Count(), 5);
  EXPECT_TRUE(j1->Active());
  // Series made later are bars too.
  Click(form->RadioOhmic);
  EXPECT_EQ(SeriesOf(kJ1, gtOhmic)->Kind(), plat::skBar);
  Click(form->RadioVoltage);
  form->mnuToggleLineBar->Click();
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage)->Kind(), plat::skFastLine);
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage)->Count(), 5);

  // A series without points keeps its own colour as a bar.
  plat::TChartSeries* empty = form->CreateNewSeries(gtCurrent, plat::skFastLine, form->CellChannel(0));
  empty->SetParentChart(form->Chart);
  form->ChangeSeriesClass(empty, plat::skBar);
  EXPECT_EQ(static_cast<plat::TBarSeries*>(empty)->BarBrushColor, GraphTypeColor(gtCurrent));
  EXPECT_THROW(form->CreateNewSeries(gtNone, plat::skFastLine, nullptr), std::runtime_error);
}

TEST_F(TFrm_historyWindow, PrintingTheGraphAndTheWindow) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 5));
  OpenFile("history2019.his");
  std::vector<std::string> charts;
  plat::SetChartPrinter([&](plat::TChart& c, const plat::TPrintJobOptions& o) {
    charts.push_back(o.Title);
    EXPECT_EQ(o.Orientation, plat::poLandscape);
    EXPECT_EQ(c.PrintMargins, (plat::TRect{5, 5, 5, 5}));
    return true;
  });
  form->mnuPrintGraph->Click();
  plat::SetChartPrinter(nullptr);
  EXPECT_EQ(charts, std::vector<std::string>{"History data - History data - Voltage"});
  EXPECT_EQ(form->Chart->PrintMargins, (plat::TRect{15, 25, 15, 25}));
  form->mnuPrintWindow->Click();
  ASSERT_EQ(printers.Jobs().size(), 1u);
  EXPECT_EQ(printers.Jobs()[0].Options.Title, "History data");
  EXPECT_EQ(printers.Jobs()[0].Options.Orientation, plat::poLandscape);
}

// ---------------------------------------------------------------------------------------------
// TFrm_history: loads that take their time, cancelled loads, and the window going meanwhile

namespace {

// A clock that stops the loading thread at its n-th reading until the test lets it go; the main
// thread's readings pass.
class GateClock final : public plat::IClock {
 public:
  explicit GateClock(int aBlockAt) : blockAt_(aBlockAt) {}
  int64_t UnixMicros() const override { return 1'700'000'000'000'000; }
  int64_t MonotonicNanos() const override {
    if (std::this_thread::get_id() == main_) return 1'000'000'000;
    std::unique_lock lock(m_);
    if (++calls_ == blockAt_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return 1'000'000'000;
  }
  void SleepFor(std::chrono::nanoseconds) override {}
  void WaitReached() {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, qmtest::Scaled(std::chrono::seconds(60)), [this] { return reached_; }));
  }
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  const int blockAt_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  mutable bool reached_ = false, released_ = false;
};

// One battery of one string of aCells cells on consecutive DCM channels, aDays days from 2019.
void WriteLarge(const std::filesystem::path& aFile, int aCells, int aDays) {
  std::vector<std::string> rows{"1,1,1,0,1,C,1,,1,,,,Bank A,1,CT1,1,1,,,01.01,,,,,,,-300,50,"};
  for (int i = 0; i < aCells; ++i)
    rows.push_back(plat::Format("1,1,1,%d,%d,Z,,,,1,1,ZVT,Bank A,1,C%d,1,1,%d,,02.20,2.400,1.900,0.800,,,,,,",
                                i / 4 + 1, i % 4 + 1, i + 1, i + 1));
  Write(aFile, Days(EncodeDate(2019, 1, 1), aDays), rows);
}

}  // namespace

TEST_F(TFrm_historyWindow, ACancelledLoadKeepsWhatWasReadAndDeselects) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 30));
  OpenFile("history2019.his");
  // The quick first load never showed the progress dialog.
  for (const auto& shown : host.Take()) EXPECT_NE(shown.ClassName, "TFrmProgress");

  // J2 (row 4) and K1 (row 7): the thread stops after J2's row until the operator has cancelled.
  GateClock gate(5);
  plat::ScopedClock scoped(gate);
  const int j2 = Entry(kJ2), k1 = Entry(kK1);
  form->Lstb_cells->SetSelected(j2, true);
  form->Lstb_cells->ClickItem(k1);
  gate.WaitReached();
  EXPECT_TRUE(form->fLoadingData);
  EXPECT_FALSE(form->Enabled());
  // A second load meanwhile is refused.
  form->StartLoading(form->NewestFile()->Channels(), form->fDateRange, form->GetFromDate(), form->GetToDate(), 0);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Already loading data, please wait until operation completes."});
  // 250 ms on: the dialog shows, loading, with Cancel.
  timers.Advance(std::chrono::milliseconds(250));
  const auto shown = host.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].ClassName, "TFrmProgress");
  EXPECT_TRUE(form->fProgressDialog->Visible());
  EXPECT_EQ(form->fProgressDialog->Caption(), "Loading history data...");
  form->fProgressDialog->btnCancel->Click();
  gate.Release();
  Settle();
  EXPECT_FALSE(form->fProgressDialog->Visible());
  EXPECT_TRUE(form->Enabled());
  // J2 was read before the cancel: its series stays, K1 has none; both are deselected.
  plat::TChartSeries* j2Series = SeriesOf(kJ2, gtVoltage);
  ASSERT_NE(j2Series, nullptr);
  EXPECT_EQ(j2Series->Count(), 30);
  EXPECT_EQ(SeriesOf(kK1, gtVoltage), nullptr);
  EXPECT_FALSE(form->Lstb_cells->Selected(j2));
  EXPECT_FALSE(form->Lstb_cells->Selected(k1));
  EXPECT_FALSE(j2Series->Active());
  EXPECT_TRUE(form->Lstb_cells->Selected(0));
  // J2 again: no load, its series exist.
  form->Lstb_cells->ClickItem(j2);
  EXPECT_FALSE(form->fLoadingData);
  EXPECT_TRUE(j2Series->Active());
  // Bars after the cancel: every series that exists, in its colour.
  form->mnuToggleLineBar->Click();
  EXPECT_EQ(SeriesOf(kJ2, gtVoltage)->Kind(), plat::skBar);
  EXPECT_EQ(static_cast<plat::TBarSeries*>(SeriesOf(kJ2, gtVoltage))->BarBrushColor, 0xFF0000u);
  EXPECT_EQ(SeriesOf(kK1, gtVoltage), nullptr);
  // Cancel without a load: the message, the dialog hides.
  form->CancelLoading(nullptr);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Loading already terminated, will hide progress dialog"});
}

TEST_F(TFrm_historyWindow, ALoadWhileTheMainThreadTakesItsProgress) {
  WriteLarge(dir / "history2019.his", 120, 200);
  SteppingClock clock;  // every row reports
  plat::ScopedClock scoped(clock);
  OpenFile("history2019.his");
  form->mnuShowAll->Click();  // every cell
  timers.Advance(std::chrono::milliseconds(250));
  EXPECT_TRUE(form->fLoadingData);
  Settle();
  EXPECT_EQ(form->fProgressDialog->ProgressBar1->Position(), 100);
  EXPECT_TRUE(form->fProgressDialog->lblTimeRemaining->Visible());
  EXPECT_FALSE(form->fProgressDialog->Visible());
  for (int i = 0; i < form->Lstb_cells->Count(); ++i) {
    ASSERT_NE(form->CellChannel(i)->GetSeries(gtVoltage), nullptr) << i;
    EXPECT_EQ(form->CellChannel(i)->GetSeries(gtVoltage)->Count(), 120);  // the newest 120 days
    EXPECT_TRUE(form->CellChannel(i)->GetSeries(gtVoltage)->Active());
  }
}

TEST_F(TFrm_historyWindow, TheWindowGoesDuringALoad) {
  WriteLarge(dir / "history2019.his", 120, 200);
  OpenFile("history2019.his");
  form->mnuShowAll->Click();
  ASSERT_TRUE(form->fLoadingData);
  form.reset();
  // The thread's completion (and its progress) find the window gone.
  queue->WaitAndProcess(50);
  queue->ProcessMessages();
}

TEST_F(TFrm_historyWindow, TheWindowGoesDuringDiscovery) {
  for (int year = 2010; year < 2016; ++year)
    WriteLarge(dir / plat::Format("history%d.his", year), 60, 100);
  ASSERT_TRUE(form->ViewHistoryFolder(dir.str(), 0, ""));
  EXPECT_FALSE(form->Enabled());
  form.reset();
  queue->WaitAndProcess(50);
  queue->ProcessMessages();
}

TEST_F(TFrm_historyWindow, NewDatesReloadBothAxesAndAReopenedFolderFreesTheOldSeries) {
  Write(dir / "history2019.his", Days(EncodeDate(2019, 1, 1), 40));
  OpenFolder();
  form->TabSetAxis->SetTabIndex(1);
  Click(form->RadioCurrent);
  plat::TChartSeries* current = form->CellChannel(0)->GetSeries(gtCurrent);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->Count(), 40);
  // Ten days (the readings of 30 January to 8 February, labelled a day later): the series are read
  // again, the right axis keeps its currents.
  form->PickerFrom->ChangeDate(EncodeDate(2019, 1, 30));
  form->lblApply->Click();
  Settle();
  current = form->CellChannel(0)->GetSeries(gtCurrent);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->Count(), 10);
  EXPECT_EQ(current->VertAxis(), plat::aRightAxis);
  EXPECT_TRUE(current->Active());
  EXPECT_NE(form->Chart->SeriesIndex(current), -1);
  TGridChannel* j1 = form->NewestFile()->Channels()[3];
  ASSERT_NE(j1->GetSeries(gtVoltage), nullptr);
  EXPECT_EQ(j1->GetSeries(gtVoltage)->Count(), 10);
  EXPECT_TRUE(j1->GetSeries(gtVoltage)->Active());
  // "Plot all files in folder": the folder read again; the old ranges go with their series.
  const int before = form->ComponentCount();
  form->mnuPlotAllFiles->Click();
  Settle();
  EXPECT_FALSE(form->mnuPlotAllFiles->Enabled);
  EXPECT_TRUE(form->mnuPlotAllFiles->Checked);
  EXPECT_EQ(form->LstbDateRanges->Count(), 1);
  EXPECT_LE(form->ComponentCount(), before);
  ASSERT_NE(SeriesOf(kJ1, gtVoltage), nullptr);
  EXPECT_EQ(SeriesOf(kJ1, gtVoltage)->Count(), 40);
}
