// The autoset timer as the daily rollover runs it: on a worker thread while the main thread reads
// the grid, applies alarm settings and saves the settings file; what it posts, writes into the
// configuration (read back by Miller and crudini) and logs, and the strings it must leave alone.

#include <atomic>
#include <thread>

#include "AutosetTestSupport.h"
#include "core/base/UiServices.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "platform/Files.h"
#include "ui/OhmicAutoset.h"
#include "ui/frmCalculateAlarms.h"

using autosettest::AutosetFixture;
using autosettest::IniDate;

namespace {

class AutosetTimer : public AutosetFixture {
 protected:
  // The hook the program's start-up installs (with or without windows).
  void SetUp() override { InstallCalculateAlarmsTimer(); }
  void TearDown() override { SetTriggerAutosetTimer(nullptr); }

  // Armed 40 days ago for every string (5 days past due with the default 35 days).
  void StartArmed(const std::string& aTarget = "*,*") {
    Start("TimerSet=" + IniDate(Today() - 40) + "\r\nTimerTarget=" + aTarget + "\r\n");
  }
  // The rollover's call on a worker thread; meanwhile the main thread reads the grid, reloads the
  // limits and rewrites the settings file, as it may at any time.
  void RunOnWorker() {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      TriggerAutosetTimer(control->Grid(), sink.get(), control->Config().AutoSet());
      done = true;
    });
    int loops = 0;
    while (!done || loops < 3) {
      (void)control->Grid().Cells(gridcol::HZ, 2);
      control->System().LoadAlarmsFromGrid(control->Grid());
      control->write_ini_file();
      ++loops;
    }
    worker.join();
  }
  std::vector<std::pair<uint64_t, int64_t>> Posted() {
    std::vector<std::pair<uint64_t, int64_t>> out;
    for (const auto& r : sink->Take())
      if (r.message.msg == WM_AUTOSET_RESULT) out.emplace_back(r.message.wParam, r.message.lParam);
    return out;
  }
  std::string MillerLimits() {
    return qmtest::Run("mlr --icsv --ocsv --headerless-csv-output cut -o -f 'HZ,LZ' " +
                       qmtest::ShellQuote(control->full_config_filename()) + " 2>&1")
        .output;
  }
  const int64_t kTodaySeconds = plat::DateTimeToUnix(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
};

TEST_F(AutosetTimer, RecalculatesTheTargetsFromTheHistoryAndDisarms) {
  StartArmed();
  // From TimerSet + 2 days to yesterday: 36 days; string 2 keeps its ohmic alarm-free readings.
  WriteHistory(Today() - 38, 36, {{2, "1.0"}, {3, "1.2"}, {4, "1.4"}, {5, "2.0"}, {6, "2.0"}});
  RunOnWorker();

  EXPECT_EQ(Posted(), (std::vector<std::pair<uint64_t, int64_t>>{{0, kTodaySeconds}})) << LogText();
  EXPECT_EQ(MillerLimits(), ",\n1.3000,0.7000\n1.5000,0.7000\n1.7000,0.7000\n2.5000,1.5000\n2.5000,1.5000\n");
  EXPECT_EQ(Ini("Autoset", "TimerLastRun"), "2024-03-14 10:00:00");
  EXPECT_EQ(Ini("Autoset", "TimerTarget"), "");
  EXPECT_EQ(Ini("Autoset", "TimerSet"), IniDate(Today() - 40));
  // The model reloaded the written limits; one backup per string.
  EXPECT_FLOAT_EQ(control->System().Batteries().Items(0)->Strings(0)->GetCells(0)->HZ_limit(), 1.3f);
  EXPECT_TRUE(plat::FileExists(home / "batconfig.2024-03-14.bak"));
  EXPECT_TRUE(plat::FileExists(home / "batconfig.2024-03-14[1].bak"));
  const std::string log = LogText();
  EXPECT_NE(log.find("Autoset timer: Found 36 data points, will attempt to run."), std::string::npos);
  EXPECT_NE(log.find("Autoset timer: Run successfully on battery: Bank A (1), string: North (1)"), std::string::npos);
  EXPECT_NE(log.find("Autoset timer: Alarms set on 2 strings (out of 2 that were matched from target)."),
            std::string::npos);

  // Done: the next day's rollover does not run it again.
  clock.AdvanceSeconds(86400);
  TriggerAutosetTimer(control->Grid(), sink.get(), control->Config().AutoSet());
  EXPECT_TRUE(Posted().empty());
}

// A string the timer cannot trust keeps its limits; the others are set and the outcome is 1.
TEST_F(AutosetTimer, StringsItCannotTrustKeepTheirLimits) {
  struct Case {
    const char* what;
    std::map<int, std::string> ohmic;
    std::string logged;
    bool editConfig = false;
  } cases[] = {
      {"a jar of string 2 without history data", {{2, "1.0"}, {3, "1.2"}, {4, "1.4"}, {5, "2.0"}},
       "string: South(#2) (jars without history data)"},
      {"string 2 in ohmic alarm", {{2, "1.0"}, {3, "1.2"}, {4, "1.4"}, {5, "2.0"}, {6, "2.5"}},
       "string: South(#2) (Z alarms found)"},
      {"string 2's rows edited since", {{2, "1.0"}, {3, "1.2"}, {4, "1.4"}, {5, "2.0"}, {6, "2.0"}},
       "string: South(#2) (configuration changed: row 5 of the history is Blk Fr", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controltest::Fixture::control.reset();
    StartArmed();
    WriteHistory(Today() - 38, 36, c.ohmic);
    // String 2's high limit is 2.2: 2.5 is an ohmic alarm, 2.0 is not.
    if (c.editConfig) control->Grid().SetCells(gridcol::BlkFr, 5, "7");
    control->Grid().WriteToFile(control->full_config_filename());
    sink->Take();
    RunOnWorker();
    auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, 1u);
    EXPECT_EQ(Config(gridcol::HZ, 2), "1.3000");
    EXPECT_EQ(Config(gridcol::HZ, 5), "2.200");
    EXPECT_EQ(Config(gridcol::LZ, 6), "");
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("Alarms set on 1 strings (out of 2"), std::string::npos);
    EXPECT_EQ(Ini("Autoset", "TimerLastRun"), "2024-03-14 10:00:00");
  }
}

// After another file was saved as the default and the restart declined, the timer's autoset is
// refused as such: one line, nothing written, no backup, the timer left to run another day; before,
// the refusal was logged and then raised out of the timer as a fault (at the rollover a second
// line and a bug report in diagnostics.txt).
TEST_F(AutosetTimer, ADefaultSavedWithoutARestartIsARefusalSaidOnce) {
  StartArmed();
  WriteHistory(Today() - 38, 36, {{2, "1.0"}, {3, "1.2"}, {4, "1.4"}, {5, "2.0"}, {6, "2.0"}});
  control->SetDefaultReplacedBy((home / "other.cfg").string());
  const std::string config = qmtest::ReadFile(control->full_config_filename());
  EXPECT_NO_THROW(TriggerAutosetTimer(control->Grid(), sink.get(), control->Config().AutoSet()));
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(qmtest::ReadFile(control->full_config_filename()), config);
  EXPECT_FALSE(plat::FileExists(home / "batconfig.2024-03-14.bak"));
  EXPECT_EQ(Ini("Autoset", "TimerLastRun"), "<missing>");
  const std::string log = LogText();
  const std::string line = "Autoset timer: the limits were not set: " + (home / "other.cfg").string() +
                           " was saved as the default configuration";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(log.find("Exception"), std::string::npos) << log;
}

TEST_F(AutosetTimer, TooLittleDataWaitsUntilTheGracePeriodEnds) {
  StartArmed("1,1");
  WriteHistory(Today() - 38, 20, {{2, "1.0"}, {3, "1.2"}, {4, "1.4"}});
  RunOnWorker();
  EXPECT_TRUE(Posted().empty());
  EXPECT_NE(LogText().find("Autoset timer: Insufficient data: 35 days required, 20 found.\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Autoset timer: Will attempt to run for 5 additional days."), std::string::npos);
  EXPECT_EQ(Ini("Autoset", "TimerLastRun"), "<missing>");
  EXPECT_EQ(Config(gridcol::HZ, 2), "1.600");

  // The tenth day after the due day is the last try: outcome 2.
  clock.AdvanceSeconds(5 * 86400.0);
  TriggerAutosetTimer(control->Grid(), sink.get(), control->Config().AutoSet());
  EXPECT_EQ(Posted(), (std::vector<std::pair<uint64_t, int64_t>>{{2, kTodaySeconds + 5 * 86400}}));
  EXPECT_NE(AllLogs().find("Final attempt to run failed due to lack of data.  Will not try again."), std::string::npos);
  // The day after, it no longer tries.
  clock.AdvanceSeconds(86400);
  TriggerAutosetTimer(control->Grid(), sink.get(), control->Config().AutoSet());
  EXPECT_TRUE(Posted().empty());
}

TEST_F(AutosetTimer, WhenItMayRun) {
  struct Case {
    double setDaysAgo, lastRunDaysAgo;
    int daysPastDue;
    bool may;
    const char* logged;
  } cases[] = {
      {40, 0, 5, true, ""},
      {35, 0, 0, true, ""},
      {45, 0, 10, true, ""},
      {46, 0, 11, false, "Autoset cannot run: We are 11 days after grace period (10 days)"},
      {34.5, 0, -1, false, "Autoset cannot run:  Less than 36 days have passed since the timer was set."},
      {40, 1, 5, false, "Autoset cannot run: TimerLastRun is later than TimerSet (has already been run)."},
  };
  Start("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setDaysAgo);
    TAutosetConfig& config = control->Config().AutoSet();
    config.SetTimerSet(Today() - c.setDaysAgo);
    config.SetTimerLastRun(c.lastRunDaysAgo ? Today() - c.lastRunDaysAgo : TDateTime(0));
    TOhmicAutoset autoset(&control->System(), config);
    autoset.UseController();
    EXPECT_EQ(autoset.DaysPastAutosetDue(), c.daysPastDue);
    EXPECT_EQ(autoset.CanRunAutosetTimer(), c.may);
    if (*c.logged) {
      EXPECT_NE(LogText().find(c.logged), std::string::npos);
    }
  }
}

TEST_F(AutosetTimer, RefusesToRunUnderTheModelLockAndDoesNothingWithoutAController) {
  StartArmed();
  {
    TModelReadGuard g;
    EXPECT_THROW(TriggerAutosetTimer(control->Grid(), sink.get(), control->Config().AutoSet()), EModelAssertion);
  }
  TQMDataGrid grid;
  TAutosetConfig config((home / "other.ini").string());
  config.SetTimerSet(Today() - 40);
  controltest::Fixture::control.reset();
  TriggerAutosetTimer(grid, sink.get(), config);
  EXPECT_TRUE(Posted().empty());
  EXPECT_FALSE(plat::FileExists(home / "batconfig.2024-03-14.bak"));
}

}  // namespace
