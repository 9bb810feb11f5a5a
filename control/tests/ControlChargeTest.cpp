// Discharge and recharge episodes through the controller, driven by battery passes as the scan
// thread makes them: the episode file (its lines counted, the final file read by Miller beside the
// grid loader), the cycles, events and alarm rows of "quellmark.db3" (read by the sqlite3 tool, in
// UTC while the program runs five hours behind it), the queued alarm events, the messages to the
// main window and the log.

#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ControlTestSupport.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/uChargeData.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "core/model/tests/TestLimit.h"

using controltest::Fixture;
using systest::CellRow;
using systest::ClampRow;
using systest::Row;
using systest::UnitRow;

namespace fs = std::filesystem;

namespace {

// "Bank A": string "S1" with a clamp (HC 50 A, no LC) and three cells; "Bank B": one string of
// two cells and no clamp.
std::vector<Row> ChargeGrid() {
  std::vector<Row> rows{UnitRow(1),
                        ClampRow(1, 1, 1, "50", ""),
                        CellRow(1, 1, 1, 1, 1, 1),
                        CellRow(1, 1, 2, 1, 1, 2),
                        CellRow(1, 1, 3, 1, 1, 3),
                        UnitRow(2),
                        CellRow(2, 1, 1, 2, 1, 1),
                        CellRow(2, 1, 2, 2, 1, 2)};
  rows[1].battlbl = "Bank A";
  rows[1].strlbl = "S1";
  rows[6].battlbl = "Bank B";
  return rows;
}

int LineCount(const fs::path& file) {
  std::istringstream in(qmtest::ReadFile(file));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::vector<std::string> FilesWith(const fs::path& folder, const std::string& ext) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ext) names.push_back(e.path().string());
  return names;
}

class ChargeEpisodes : public Fixture {
 protected:
  void SetUp() override {
    // Eastern Standard Time all year: the store's UTC times are five hours ahead of the program's.
    tz.emplace("TZ", "EST5");
    tzset();
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    WriteIni("[CentralServer]\r\nEnabled=1\r\n");
    WriteGrid(ChargeGrid());
    Create();
    Build();
    Limits();
    TakeEvents();
    window.Take();
    sink->Take();
  }
  void TearDown() override {
    control.reset();
    tz.reset();
    tzset();
  }

  // The limits the grid does not set: a recharge limit on Bank A.
  void Limits() {
    TModelWriteGuard g;
    String(0).SetRechargeLimit(qmtest::Limit(10));
    // Bank B has no clamp; its string still sees discharges.
    String(1).SetHC_limit(qmtest::Limit(50));
  }

  TBattery& Battery(int b) { return *control->System().GetBatteryByID(b); }
  TBattery_string& String(int b) { return *control->System().GetStringByID(b, 0); }

  // One battery pass as the scan thread makes it: the readings and the battery's figures under the
  // model's write lock, then the episode files.
  void Pass(int b, double amps) {
    TBattery& battery = Battery(b);
    {
      TModelWriteGuard g;
      for (int s = 0; s < battery.StringCount(); ++s) {
        TBattery_string& str = *battery.Strings(s);
        for (int c = 0; c < str.CellCount(); ++c) str.GetCells(c)->SetVoltage(2.2, 1, 0);
        str.OnAfterVoltageReadings(1);
        if (TCurrent_clamp* clamp = str.GetCurrentClamps(0)) clamp->SetCurrent(amps);
        str.SetCurrent(amps);
      }
      battery.SumPowerAfterScan(smVoltage);
    }
    control->WriteChargeData(&battery);
  }
  // Passes every three seconds.
  void Passes(int b, double amps, int count) {
    for (int i = 0; i < count; ++i) {
      clock.AdvanceSeconds(3);
      Pass(b, amps);
    }
  }

  // The system discharge's start and stop among the main window's messages.
  static std::vector<uint64_t> SystemEvents(const std::vector<plat::RecordingSink::Record>& records) {
    std::vector<uint64_t> out;
    for (const auto& r : records)
      if (r.message.msg == WM_SYSTEM_EVENT &&
          (r.message.wParam == seDischargeStart || r.message.wParam == seDischargeStop))
        out.push_back(r.message.wParam);
    return out;
  }

  std::optional<qmtest::ScopedEnv> tz;
};

}  // namespace

TEST_F(ChargeEpisodes, AQualifiedDischargeThenARechargeAreRecordedInFilesStoreAlarmsAndMessages) {
  QM_REQUIRE_TOOL("sqlite3");
  QM_REQUIRE_TOOL("mlr");
  // A voltage pass saved into the grid: the last complete data set an episode file starts with.
  Pass(0, 0);
  const int lastColumn = control->System().SaveToGrid(false, control->Grid(), plat::Now());
  ASSERT_GE(lastColumn, kConfigColCount + kDataSetColCount - 1);
  control->SetLastFullColumn(lastColumn);
  TChargeData& discharge = Battery(0).DischargeData();
  TChargeData& recharge = Battery(0).RechargeData();

  // Detected at 10:00:01: a temporary file with the configuration and that data set, one line per
  // column in this form.
  clock.AdvanceSeconds(1);
  Pass(0, -60);
  ASSERT_EQ(discharge.State(), csDetected);
  EXPECT_EQ(control->DischargeState(), csDetected);
  EXPECT_EQ(control->DischargeStartTime(), plat::Now());
  const std::string temp = discharge.Filename();
  EXPECT_EQ(fs::path(temp).filename().string(), "24-03-14_10-00-01_Bank A.tempdis");
  ASSERT_TRUE(fs::exists(temp));
  {
    std::istringstream in(qmtest::ReadFile(temp));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 29u + 7u + 7u);  // configuration, the grid's data set, this pass
    EXPECT_EQ(lines[0].substr(0, 3), "PC,");
    EXPECT_EQ(lines[29].substr(0, lines[29].find(',')), control->Grid().Cells(lastColumn - 6, 0));
    EXPECT_EQ(lines[36].substr(0, 10), "Date/Time,");
    EXPECT_NE(lines[37].find("-60.0"), std::string::npos) << lines[37];  // the clamp's reading
    EXPECT_NE(lines[39].find(",2.2,2.2,2.2"), std::string::npos) << lines[39];
  }
  // One data set more per pass; qualified after more than 5 s (at 10:00:07).
  Passes(0, -60, 1);
  EXPECT_EQ(LineCount(temp), 29 + 7 * 3);
  EXPECT_EQ(discharge.State(), csDetected);
  Passes(0, -60, 1);
  EXPECT_EQ(LineCount(temp), 29 + 7 * 4);
  ASSERT_EQ(discharge.State(), csQualified);
  EXPECT_EQ(control->DischargeState(), csQualified);
  EXPECT_EQ(Sql("SELECT State, EndTime FROM CycleRecord;"), "0|\n");
  Passes(0, -60, 1);
  // Ended at 10:00:13.
  Passes(0, 0, 1);
  EXPECT_EQ(discharge.State(), csInactive);
  EXPECT_EQ(control->DischargeState(), csInactive);
  EXPECT_EQ(control->DischargeEndTime(), plat::Now());
  EXPECT_FALSE(fs::exists(temp));
  const std::string dis = discharge.Filename();
  EXPECT_EQ(dis, plat::ChangeFileExt(temp, ".dis"));
  ASSERT_TRUE(fs::is_regular_file(dis));
  EXPECT_EQ(control->LastDischargeFileName(), dis);
  EXPECT_NEAR(control->LastDischargeDuration() * plat::SecsPerDay, 12.0, 1e-3);
  EXPECT_EQ(control->LastDischargeSaveTime(), discharge.StopTime());

  // The final file has one line per row: Miller and the grid loader read the same rows.
  {
    TQMDataGrid loaded;
    loaded.LoadFromFile(dis, false, false, ldAll);
    EXPECT_EQ(loaded.ColCount(), kConfigColCount + 7 * 5);  // the grid's data set and four passes
    std::string expected;
    for (int r = 0; r < loaded.RowCount(); ++r) {
      for (int c = 0; c < loaded.ColCount(); ++c) expected += (c ? ";" : "") + loaded.Cells(c, r);
      expected += "\n";
    }
    const auto mlr = qmtest::Run("TZ=UTC mlr --icsv --implicit-csv-header --allow-ragged-csv-input --onidx --ofs ';' cat " +
                                 qmtest::ShellQuote(dis));
    EXPECT_EQ(mlr.exitCode, 0);
    EXPECT_EQ(mlr.output, expected);
    EXPECT_EQ(loaded.RowCount(), 9);  // the header and eight configuration rows
  }

  // A recharge from 10:00:16, qualified at 10:00:22, ended at 10:00:28.
  Passes(0, 20, 1);
  ASSERT_EQ(recharge.State(), csDetected);
  EXPECT_NE(control->RechargeData().State(), csInactive);
  EXPECT_TRUE(fs::exists(recharge.Filename()));
  Passes(0, 20, 2);
  ASSERT_EQ(recharge.State(), csQualified);
  EXPECT_EQ(Sql("SELECT State, EndTime FROM CycleRecord;"), "1|\n");
  Passes(0, 20, 1);
  Passes(0, 0, 1);
  EXPECT_EQ(recharge.State(), csInactive);
  EXPECT_EQ(control->RechargeData().State(), csInactive);
  EXPECT_EQ(fs::path(recharge.Filename()).extension(), ".rch");
  EXPECT_TRUE(fs::is_regular_file(recharge.Filename()));
  EXPECT_TRUE(FilesWith(home.path(), ".tempdis").empty());
  EXPECT_TRUE(FilesWith(home.path(), ".temprch").empty());

  // One cycle, two events with the trackers' totals; times in UTC.
  const std::string name = Battery(0).battery_name();
  EXPECT_EQ(Sql("SELECT ID, State, BatteryNo, BatteryName, StartTime, EndTime FROM CycleRecord;"),
            "1|1|1|" + name + "|2024-03-14T15:00:01|2024-03-14T15:00:28\n");
  EXPECT_EQ(Sql("SELECT Cycle, EventType, BatteryNo, StartTime, EndTime, printf('%.6f|%.6f', AmpHours, WattHours) "
                "FROM EventRecord ORDER BY ID;"),
            plat::Format("1|1|1|2024-03-14T15:00:01|2024-03-14T15:00:13|%.6f|%.6f\n"
                         "1|0|1|2024-03-14T15:00:16|2024-03-14T15:00:28|%.6f|%.6f\n",
                         discharge.TotalAmpHours(), discharge.TotalWattHours(), recharge.TotalAmpHours(),
                         recharge.TotalWattHours()));
  // -60 A for 9 s between the first and the last reading of the episode, at 6.6 V.
  EXPECT_NEAR(discharge.TotalAmpHours(), -60.0 * 9 / 3600, 1e-6);
  EXPECT_NEAR(discharge.TotalWattHours(), -60.0 * 6.6 * 9 / 3600, 1e-6);
  EXPECT_NEAR(recharge.TotalAmpHours(), 20.0 * 9 / 3600, 1e-6);

  // "HC" then "RC", each started with the current and the limits and ended.
  EXPECT_EQ(Sql("SELECT AlarmType, BatteryNo, BatteryName, StringNo, StringName, DisplayNo, DisplayName, Value, "
                "LowLimit, HighLimit, EndStyle, StartTime, EndTime FROM AlarmRecord "
                "WHERE AlarmType COLLATE BINARY IN ('HC', 'RC') ORDER BY ID;"),
            "HC|1|Bank A|1|S1|1|CT|-60.0|0.0|-50.0|2|2024-03-14T15:00:01|2024-03-14T15:00:13\n"
            "RC|1|Bank A|1|S1|1|CT|20.0|0.0|10.0|2|2024-03-14T15:00:16|2024-03-14T15:00:28\n");
  std::vector<std::string> published;
  for (const auto& e : TakeEvents())
    if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get()); a && (a->AlarmType == "HC" || a->AlarmType == "RC"))
      published.push_back((dynamic_cast<const TAlarmStartEvent*>(a) ? "start " : "end ") + a->AlarmType);
  EXPECT_EQ(published, (std::vector<std::string>{"start HC", "end HC", "start RC", "end RC"}));

  // The main window hears of the system's discharge once each way; the parent of each battery
  // episode's start and end, with the battery.
  EXPECT_EQ(SystemEvents(window.Take()), (std::vector<uint64_t>{seDischargeStart, seDischargeStop}));
  std::vector<uint64_t> episodes;
  for (const auto& r : sink->Take()) {
    if (r.message.msg != WM_SYSTEM_EVENT || r.message.wParam < seBatteryDischargeDetected ||
        r.message.wParam > seBatteryRechargeEnd)
      continue;
    episodes.push_back(r.message.wParam);
    const TModelRef* ref = r.message.As<TModelRef>();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->battery, 1);
  }
  EXPECT_EQ(episodes, (std::vector<uint64_t>{seBatteryDischargeDetected, seBatteryDischargeEnd,
                                             seBatteryRechargeDetected, seBatteryRechargeEnd}));

  const std::string log = LogText();
  const std::string english = Battery(0).GetBatteryName(true);
  for (const std::string& line :
       {"Discharge detected on " + english, "Discharge commenced on " + english, "Discharge finished on " + english,
        "discharge recorded on " + english, "discharge filename : " + fs::path(dis).filename().string(),
        "Recharge commenced on " + english, "recharge filename : " + fs::path(recharge.Filename()).filename().string()})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A discharge across a change of daylight saving, in a zone with summer time: qualified before the
// change and ended after it, 22 s on the clock. Its rows (read by the sqlite3 tool) carry the
// instants it happened, the end after the start, its file is named after the local time of its
// start, and its totals count the 21 s between its first and last reading, whatever the local
// clock did meanwhile (an hour back in autumn, forward in spring).
TEST_F(ChargeEpisodes, ADischargeAcrossADaylightSavingChangeKeepsItsInstantsAndItsTotals) {
  QM_REQUIRE_TOOL("sqlite3");
  tz.emplace("TZ", "Europe/Berlin");
  tzset();
  struct Case {
    const char* what;
    int month, day;
    const char* file;  // named after the local time of the start
  } cases[] = {{"autumn", 10, 25, "26-10-25_02-59-51_Bank A.tempdis"},
               {"spring", 3, 29, "26-03-29_01-59-51_Bank A.tempdis"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.reset();
    qmtest::Run("rm -f " + qmtest::ShellQuote((home / "quellmark.db3").string()) + "*");
    clock.SetUtc(2026, c.month, c.day, 0, 59, 50);
    Create();
    Build();
    TChargeData& discharge = Battery(0).DischargeData();
    Pass(0, 0);
    clock.AdvanceSeconds(1);
    Pass(0, -60);  // detected 00:59:51 UTC
    EXPECT_EQ(fs::path(discharge.Filename()).filename().string(), c.file);
    Passes(0, -60, 2);  // qualified 00:59:57 UTC, before the change
    ASSERT_EQ(discharge.State(), csQualified);
    Passes(0, -60, 5);   // across the change at 01:00:00 UTC, the last reading at 01:00:12
    Passes(0, 0, 1);     // ended 01:00:15 UTC
    ASSERT_EQ(discharge.State(), csInactive);
    const std::string day = plat::Format("2026-%.2d-%.2d", c.month, c.day);
    EXPECT_EQ(Sql("SELECT StartTime, EndTime FROM EventRecord;"), day + "T00:59:51|" + day + "T01:00:15\n");
    EXPECT_EQ(Sql("SELECT StartTime FROM CycleRecord;"), day + "T00:59:51\n");
    EXPECT_EQ(Sql("SELECT StartTime, EndTime FROM AlarmRecord WHERE AlarmType COLLATE BINARY = 'HC';"),
              day + "T00:59:51|" + day + "T01:00:15\n");
    EXPECT_NEAR(discharge.TotalAmpHours(), -60.0 * 21 / 3600, 1e-6);
    EXPECT_NEAR(discharge.Duration() * plat::SecsPerDay, 24, 1e-3);
    EXPECT_EQ(Sql("SELECT printf('%.6f', AmpHours) FROM EventRecord;"),
              plat::Format("%.6f\n", discharge.TotalAmpHours()));
  }
}

// A discharge during which the wall clock is set back (a minute, an hour, a day, across midnight),
// qualified before the step and ended after it, 15 s after its start on the monotonic clock: its
// event row, its "HC" alarm row and the pair the central server is sent end 15 s after they start,
// and its data file's data sets (one a pass, every 3 s) run on from its start. Where the clock did
// not step or stepped forward, the names are the wall clock's. Before, every later name was the
// stepped wall clock: the rows ended before they started (02:10:47 -> 01:11:32) and the data sets
// ran 2:10:41 ... 2:10:47, then 1:10:50 ...
TEST_F(ChargeEpisodes, ADischargeAcrossAStepOfTheWallClockEndsAfterItStartedInItsRowsAndItsFile) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    TDateTime start;  // local (EST5: UTC is five hours later)
    double step;      // the wall clock alone, after the qualifying pass
    const char* rows;  // StartTime|EndTime, UTC
    std::vector<std::string> sets;
  } cases[] = {
      {"no step", plat::EncodeDateTime(2024, 3, 14, 2, 10, 32, 0), 0, "2024-03-14T07:10:32|2024-03-14T07:10:47",
       {"2:10:32", "2:10:35", "2:10:38", "2:10:41", "2:10:44"}},
      {"forward an hour", plat::EncodeDateTime(2024, 3, 14, 2, 10, 32, 0), 3600, "2024-03-14T07:10:32|2024-03-14T08:10:47",
       {"2:10:32", "2:10:35", "2:10:38", "3:10:41", "3:10:44"}},
      {"back a minute", plat::EncodeDateTime(2024, 3, 14, 2, 10, 32, 0), -60, "2024-03-14T07:10:32|2024-03-14T07:10:47",
       {"2:10:32", "2:10:35", "2:10:38", "2:10:41", "2:10:44"}},
      {"back an hour", plat::EncodeDateTime(2024, 3, 14, 2, 10, 32, 0), -3600, "2024-03-14T07:10:32|2024-03-14T07:10:47",
       {"2:10:32", "2:10:35", "2:10:38", "2:10:41", "2:10:44"}},
      {"back a day", plat::EncodeDateTime(2024, 3, 14, 2, 10, 32, 0), -86400, "2024-03-14T07:10:32|2024-03-14T07:10:47",
       {"2:10:32", "2:10:35", "2:10:38", "2:10:41", "2:10:44"}},
      {"back across midnight", plat::EncodeDateTime(2024, 3, 15, 0, 9, 54, 0), -1800,
       "2024-03-15T05:09:54|2024-03-15T05:10:09", {"0:09:54", "0:09:57", "0:10:00", "0:10:03", "0:10:06"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.reset();
    qmtest::Run("rm -f " + qmtest::ShellQuote((home / "quellmark.db3").string()) + "*");
    clock.Set(c.start - 3 * plat::OneSecond);
    Create();
    Build();
    TakeEvents();
    TChargeData& discharge = Battery(0).DischargeData();
    Pass(0, 0);
    clock.AdvanceSeconds(3);
    Pass(0, -60);       // detected
    Passes(0, -60, 2);  // qualified 6 s later
    ASSERT_EQ(discharge.State(), csQualified);
    clock.StepSeconds(c.step);
    Passes(0, -60, 2);
    Passes(0, 0, 1);  // ended 15 s after the start
    ASSERT_EQ(discharge.State(), csInactive);
    EXPECT_EQ(Sql("SELECT StartTime || '|' || EndTime FROM EventRecord;"), std::string(c.rows) + "\n");
    EXPECT_EQ(Sql("SELECT StartTime || '|' || EndTime FROM AlarmRecord WHERE AlarmType COLLATE BINARY = 'HC';"),
              std::string(c.rows) + "\n");
    std::string pair;
    for (const auto& e : TakeEvents())
      if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get()); a && a->AlarmType == "HC") {
        const TDateTime utc = plat::UnixToDateTime(a->UTCTimeStamp());
        pair += (pair.empty() ? "" : "|") + plat::FormatDateTime("yyyy-mm-dd", utc) + "T" +
                plat::FormatDateTime("hh:nn:ss", utc);
      }
    EXPECT_EQ(pair, c.rows);
    TQMDataGrid file;
    ASSERT_TRUE(fs::is_regular_file(discharge.Filename())) << discharge.Filename();
    file.LoadFromFile(discharge.Filename(), false, false, ldAll);
    std::vector<std::string> sets;
    for (int col = kConfigColCount; col < file.ColCount(); col += kDataSetColCount) sets.push_back(file.Cells(col, 1));
    EXPECT_EQ(sets, c.sets);
  }
}

// A recharge continues the charge cycle of the discharge before it, and the wall clock is set back
// between the two: two hours right after the discharge, or, two days later, an hour to set right a
// clock that ran an hour fast. The recharge is a record of its own, and the clock did not step
// during it: its event row, its "RC" row, its file's name and its data sets are the wall clock's
// (before, they were named after the discharge's stop, two hours or an hour ahead of the clock:
// stored 16:00:15-16:00:24 UTC while the clock said 15:00:15, with the next discharge starting
// before the recharge's recorded end). The cycle never ends before it began.
TEST_F(ChargeEpisodes, ARechargeAfterAStepOfTheClockIsNamedByTheWallClockNotAfterTheDischarge) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    double later, step;  // seconds from the discharge's end to the recharge: time passes, the clock steps
    const char *events, *cycle, *rc, *file, *firstSet;
  } cases[] = {
      {"set back two hours right after", 0, -7200,
       "1|2024-03-14T15:00:03|2024-03-14T15:00:12\n0|2024-03-14T13:00:15|2024-03-14T13:00:24\n",
       "2024-03-14T15:00:03|2024-03-14T15:00:03\n", "2024-03-14T13:00:15|2024-03-14T13:00:24\n",
       "24-03-14_08-00-15_Bank A.temprch", "8:00:15"},
      {"two days later, an hour fast set right", 2 * 86400.0, -3600,
       "1|2024-03-14T15:00:03|2024-03-14T15:00:12\n0|2024-03-16T14:00:15|2024-03-16T14:00:24\n",
       "2024-03-14T15:00:03|2024-03-16T14:00:24\n", "2024-03-16T14:00:15|2024-03-16T14:00:24\n",
       "24-03-16_09-00-15_Bank A.temprch", "9:00:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.reset();
    qmtest::Run("rm -f " + qmtest::ShellQuote((home / "quellmark.db3").string()) + "*");
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    Create();
    Build();
    Limits();
    Pass(0, 0);
    clock.AdvanceSeconds(3);
    Pass(0, -60);       // detected 10:00:03
    Passes(0, -60, 2);  // qualified 10:00:09
    Passes(0, 0, 1);    // ended 10:00:12
    clock.AdvanceSeconds(c.later);
    clock.StepSeconds(c.step);
    Passes(0, 20, 1);  // a recharge from 3 s later by the clock
    TChargeData& recharge = Battery(0).RechargeData();
    EXPECT_EQ(fs::path(recharge.Filename()).filename().string(), c.file);
    Passes(0, 20, 2);  // qualified 6 s later
    Passes(0, 0, 1);   // ended 9 s after its start
    ASSERT_EQ(recharge.State(), csInactive);
    EXPECT_EQ(Sql("SELECT EventType, StartTime, EndTime FROM EventRecord ORDER BY ID;"), c.events);
    EXPECT_EQ(Sql("SELECT StartTime, EndTime FROM CycleRecord;"), c.cycle);
    EXPECT_EQ(Sql("SELECT StartTime, EndTime FROM AlarmRecord WHERE AlarmType COLLATE BINARY = 'RC';"), c.rc);
    TQMDataGrid file;
    file.LoadFromFile(recharge.Filename(), false, false, ldAll);
    ASSERT_GE(file.ColCount(), kConfigColCount + kDataSetColCount);
    EXPECT_EQ(file.Cells(kConfigColCount, 1), c.firstSet);
  }
}

// A discharge or a recharge that the program did not live to end (killed, or a recharge running when
// it stopped: nothing else ends one), killed while detected or once qualified, with the clock as it
// was at the next start or set back an hour. The next start ends the episode's event row at the last
// data set of its file and closes its cycle, makes the file the final file (or deletes it, for an
// episode that never qualified, as the program's own end does) and says so in the log; the battery's
// next episode opens a cycle of its own. Before, the row kept no end for good, the cycle stayed open,
// the temporary file was never finished, nothing was said, and the next run's discharge was filed
// under the old cycle (whose start lay an hour after it when the clock was set back).
TEST_F(ChargeEpisodes, AnEpisodeTheLastRunLeftOpenIsEndedAtTheNextStart) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    double amps;     // -60: a discharge, 20: a recharge
    int passes;      // after the detection, 3 s apart (qualified from the second)
    double step;     // the wall clock between the two runs
    const char* event;  // EventType|StartTime|EndTime|the cycle's State|the cycle's EndTime
    const char* kept;   // the final file, or "" when none is left
    const char* said;
  } cases[] = {
      {"a discharge qualified", -60, 3, 0, "1|2024-03-14T15:00:03|2024-03-14T15:00:12|2|2024-03-14T15:00:12",
       "24-03-14_10-00-03_Bank A.dis", "Discharge on Battery: Bank A left open by the last run: ended at its last data set, "
                                       "14/03/2024 10:00:12"},
      {"a discharge qualified, the clock an hour back", -60, 3, -3600,
       "1|2024-03-14T15:00:03|2024-03-14T15:00:12|2|2024-03-14T15:00:12", "24-03-14_10-00-03_Bank A.dis",
       "Discharge on Battery: Bank A left open by the last run: ended at its last data set, 14/03/2024 10:00:12"},
      {"a recharge qualified", 20, 3, 0, "0|2024-03-14T15:00:03|2024-03-14T15:00:12|2|2024-03-14T15:00:12",
       "24-03-14_10-00-03_Bank A.rch", "Recharge on Battery: Bank A left open by the last run: ended at its last data set, "
                                       "14/03/2024 10:00:12"},
      {"a recharge qualified, the clock an hour back", 20, 3, -3600,
       "0|2024-03-14T15:00:03|2024-03-14T15:00:12|2|2024-03-14T15:00:12", "24-03-14_10-00-03_Bank A.rch",
       "Recharge on Battery: Bank A left open by the last run: ended at its last data set, 14/03/2024 10:00:12"},
      {"a discharge detected", -60, 1, 0, "", "",
       "Discharge of the last run discarded (24-03-14_10-00-03_Bank A.tempdis). Duration (3.000 seconds)"},
      {"a recharge detected, the clock an hour back", 20, 1, -3600, "", "",
       "Recharge of the last run discarded (24-03-14_10-00-03_Bank A.temprch). Duration (3.000 seconds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.reset();
    const std::string folder = qmtest::ShellQuote(home.path().string());
    qmtest::Run("rm -f " + folder + "/quellmark.db3* " + folder + "/*.dis " + folder + "/*.rch " + folder +
                "/*.tempdis " + folder + "/*.temprch " + folder + "/logfiles/*");
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    Create();
    control->Initialize();
    Build();
    Limits();
    Pass(0, 0);
    clock.AdvanceSeconds(3);
    Pass(0, c.amps);  // detected 10:00:03
    Passes(0, c.amps, c.passes);
    // The run ends without ending the episode (no scan thread: as a kill leaves it).
    control.reset();
    clock.AdvanceSeconds(60);
    clock.StepSeconds(c.step);
    Create();
    control->Initialize();
    Build();
    Limits();
    const std::string cycles = "SELECT e.EventType, e.StartTime, e.EndTime, c.State, c.EndTime FROM EventRecord e "
                               "JOIN CycleRecord c ON c.ID = e.Cycle ORDER BY e.ID;";
    EXPECT_EQ(Sql(cycles), *c.event ? std::string(c.event) + "\n" : std::string());
    EXPECT_TRUE(FilesWith(home.path(), ".tempdis").empty());
    EXPECT_TRUE(FilesWith(home.path(), ".temprch").empty());
    std::vector<std::string> kept;
    for (const char* ext : {".dis", ".rch"})
      for (const std::string& f : FilesWith(home.path(), ext)) kept.push_back(fs::path(f).filename().string());
    EXPECT_EQ(kept, *c.kept ? std::vector<std::string>{c.kept} : std::vector<std::string>{});
    EXPECT_NE(LogText().find(c.said), std::string::npos) << c.said;
    if (!*c.event) continue;
    // The battery's next episode of the kind, in a cycle of its own.
    Pass(0, 0);
    clock.AdvanceSeconds(3);
    Pass(0, c.amps);
    Passes(0, c.amps, 2);
    Passes(0, 0, 1);
    EXPECT_EQ(Sql("SELECT Cycle FROM EventRecord ORDER BY ID;"), "1\n2\n");
    EXPECT_EQ(Sql("SELECT ID, State FROM CycleRecord ORDER BY ID;"),
              c.amps < 0 ? "1|2\n2|0\n" : "1|2\n2|1\n");
  }
}

TEST_F(ChargeEpisodes, ADischargeTooShortToQualifyLeavesNoFileNoEventAndNoAlarm) {
  QM_REQUIRE_TOOL("sqlite3");
  Pass(0, -60);  // detected at 10:00:00
  const std::string temp = Battery(0).DischargeData().Filename();
  ASSERT_TRUE(fs::exists(temp));
  Passes(0, 0, 1);  // ended 3 s later, with 5 s required
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(FilesWith(home.path(), ".dis").empty());
  EXPECT_NE(LogText().find("Discharge discarded. Duration (3.000 seconds) not long enough to write data file "
                           "(5 seconds required)."),
            std::string::npos);
  EXPECT_EQ(Sql("SELECT (SELECT COUNT(*) FROM CycleRecord) || '|' || (SELECT COUNT(*) FROM EventRecord) || '|' || "
                "(SELECT COUNT(*) FROM AlarmRecord WHERE AlarmType COLLATE BINARY = 'HC');"),
            "0|0|0\n");
  EXPECT_EQ(control->LastDischargeFileName(), "");
  EXPECT_EQ(control->LastDischargeDuration(), -1.0);
  EXPECT_EQ(control->DischargeState(), csInactive);
}

TEST_F(ChargeEpisodes, TwoBatteriesDischargingStartTheSystemDischargeOnceAndStopItWithTheLast) {
  Pass(0, -60);
  Pass(1, -60);
  Passes(0, -60, 2);  // Bank A qualifies
  Pass(1, -60);       // Bank B qualifies
  EXPECT_EQ(Battery(1).DischargeData().State(), csQualified);
  EXPECT_EQ(SystemEvents(window.Take()), (std::vector<uint64_t>{seDischargeStart}));
  Passes(0, 0, 1);  // Bank A ends; Bank B goes on
  EXPECT_EQ(control->DischargeState(), csQualified);
  EXPECT_TRUE(SystemEvents(window.Take()).empty());
  Passes(1, 0, 1);
  EXPECT_EQ(control->DischargeState(), csInactive);
  EXPECT_EQ(SystemEvents(window.Take()), (std::vector<uint64_t>{seDischargeStop}));
  EXPECT_EQ(FilesWith(home.path(), ".dis").size(), 2u);
  // The last one to end is the last recorded discharge.
  EXPECT_EQ(control->LastDischargeFileName(), Battery(1).DischargeData().Filename());
}

TEST_F(ChargeEpisodes, AStringWithoutAClampRecordsTheEpisodeButNoAlarm) {
  QM_REQUIRE_TOOL("sqlite3");
  Pass(1, -60);
  Passes(1, -60, 2);
  ASSERT_EQ(Battery(1).DischargeData().State(), csQualified);
  Passes(1, 0, 1);
  EXPECT_TRUE(fs::is_regular_file(Battery(1).DischargeData().Filename()));
  EXPECT_EQ(Sql("SELECT BatteryNo, EventType, length(EndTime) > 0 FROM EventRecord;"), "2|1|1\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM AlarmRecord;"), "0\n");
  for (const auto& e : TakeEvents()) EXPECT_EQ(dynamic_cast<const TAlarmEvent*>(e.get()), nullptr);
}

TEST_F(ChargeEpisodes, AFinalFileThatCannotBeMadeKeepsTheTemporaryFileAndSaysSo) {
  QM_REQUIRE_TOOL("sqlite3");
  Pass(0, -60);
  Passes(0, -60, 2);
  TChargeData& discharge = Battery(0).DischargeData();
  ASSERT_EQ(discharge.State(), csQualified);
  const std::string temp = discharge.Filename();
  const std::string blocked = plat::ChangeFileExt(temp, ".dis");
  fs::create_directory(blocked);  // a folder in the way of the final name
  const std::string before = qmtest::ReadFile(temp);
  Passes(0, 0, 1);

  EXPECT_EQ(discharge.Filename(), temp);
  ASSERT_TRUE(fs::is_regular_file(temp));
  EXPECT_EQ(qmtest::ReadFile(temp), before);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(control->LastDischargeFileName(), temp);  // a file that exists
  const std::string log = LogText();
  EXPECT_NE(log.find("Could not turn"), std::string::npos);
  EXPECT_NE(log.find("Discharge data kept in the temporary file " + fs::path(temp).filename().string()),
            std::string::npos);
  EXPECT_NE(log.find("discharge filename : " + fs::path(temp).filename().string()), std::string::npos);
  // The episode itself is recorded.
  EXPECT_EQ(Sql("SELECT length(EndTime) > 0 FROM EventRecord;"), "1\n");
  EXPECT_EQ(Sql("SELECT EndStyle FROM AlarmRecord WHERE AlarmType COLLATE BINARY = 'HC';"), "2\n");
}

TEST_F(ChargeEpisodes, AnEpisodeFileThatCannotBeWrittenIsLoggedAndTheEpisodeGoesOn) {
  QM_REQUIRE_TOOL("sqlite3");
  Pass(0, -60);
  TChargeData& discharge = Battery(0).DischargeData();
  const std::string temp = discharge.Filename();
  ASSERT_TRUE(fs::remove(temp));
  fs::create_directory(temp);  // a folder where the file was: every append fails
  ASSERT_NO_THROW(Passes(0, -60, 2));
  EXPECT_EQ(discharge.State(), csQualified);
  ASSERT_NO_THROW(Passes(0, 0, 1));
  EXPECT_EQ(discharge.State(), csInactive);
  EXPECT_EQ(control->DischargeState(), csInactive);
  // No file is named for the episode, but its event and alarm are recorded.
  EXPECT_EQ(discharge.Filename(), "");
  EXPECT_EQ(control->LastDischargeFileName(), "");
  EXPECT_NEAR(control->LastDischargeDuration() * plat::SecsPerDay, 9.0, 1e-3);
  EXPECT_NE(LogText().find("Discharge data file " + fs::path(temp).filename().string() + " could not be written"),
            std::string::npos);
  EXPECT_EQ(Sql("SELECT length(EndTime) > 0 FROM EventRecord;"), "1\n");
  EXPECT_EQ(Sql("SELECT EndStyle FROM AlarmRecord WHERE AlarmType COLLATE BINARY = 'HC';"), "2\n");
}

// A discharge detected, qualified and ended while the program folder is read-only (the log's own
// folder still takes lines): its file keeps its name, its start and readings wait, and the next
// pass after the folder takes files again finishes it with every data set. Before, the start of
// the file raised, an exception was logged and the episode had no file ("discharge filename : ").
TEST_F(ChargeEpisodes, ADischargeWhileTheFolderIsReadOnlyGetsItsFileOnceTheFolderTakesItAgain) {
  QM_REQUIRE_TOOL("sqlite3");
  // An exception's report would otherwise go to the home folder's fallback.
  qmtest::ScopedEnv noHome("HOME", ""), noData("XDG_DATA_HOME", std::nullopt);
  Pass(0, 0);
  const int lastColumn = control->System().SaveToGrid(false, control->Grid(), plat::Now());
  control->SetLastFullColumn(lastColumn);
  TChargeData& discharge = Battery(0).DischargeData();
  const fs::path logFile = home / "logfiles" / "QM20240314.log";
  std::string temp;
  {
    qmtest::ScopedReadOnlyFolder readOnly(home.path());
    ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
    Pass(0, -60);
    temp = discharge.Filename();
    Passes(0, -60, 3);
    EXPECT_EQ(discharge.State(), csQualified);
    Passes(0, 0, 1);
    control->FinishWaitingChargeFiles();
    EXPECT_EQ(discharge.State(), csInactive);
    EXPECT_TRUE(FilesWith(home.path(), ".tempdis").empty());
    EXPECT_TRUE(FilesWith(home.path(), ".dis").empty());
  }
  ASSERT_NE(temp, "");
  EXPECT_EQ(discharge.Filename(), temp);
  std::string log = qmtest::ReadFile(logFile);
  EXPECT_EQ(log.find("Exception"), std::string::npos) << log;
  EXPECT_NE(log.find("Discharge data waits until it can be written; " + fs::path(temp).filename().string()),
            std::string::npos) << log;

  // The next pass's retry finishes it.
  control->FinishWaitingChargeFiles();
  const std::string dis = plat::ChangeFileExt(temp, ".dis");
  ASSERT_TRUE(fs::is_regular_file(dis));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(control->LastDischargeFileName(), dis);
  TQMDataGrid loaded;
  loaded.LoadFromFile(dis, false, false, ldAll);
  ASSERT_EQ(loaded.ColCount(), kConfigColCount + 7 * 5);  // the grid's data set and four passes
  for (int p = 1; p <= 4; ++p) {
    int clamp = 0;
    for (int r = 1; r < loaded.RowCount(); ++r) clamp += loaded.Cells(kConfigColCount + 7 * p + 1, r) == "-60.0";
    EXPECT_EQ(clamp, 1) << "pass " << p;
  }
  log = LogText();
  EXPECT_NE(log.find("Discharge data file " + fs::path(dis).filename().string() + " written"), std::string::npos) << log;
  EXPECT_EQ(Sql("SELECT length(EndTime) > 0 FROM EventRecord;"), "1\n");
}

// A discharge that ends while the program folder is read-only, and a normal stop before the next
// pass: the stop gives its waiting data a last try, as bug reports get one. Stopped while the
// folder is still read-only, the log says which data is lost; stopped once the folder takes files
// again, the ".dis" file is written. (Before, the stop dropped the waiting data without a word.)
TEST_F(ChargeEpisodes, ChargeDataThatWaitsAtAStopGetsALastTryAndWhatIsLeftIsSaid) {
  qmtest::ScopedEnv noHome("HOME", ""), noData("XDG_DATA_HOME", std::nullopt);
  const fs::path logFile = home / "logfiles" / "QM20240314.log";
  for (const bool writableAtStop : {false, true}) {
    SCOPED_TRACE(writableAtStop);
    if (!control) {
      Create();
      Build();
    }
    Pass(0, 0);
    std::string temp;
    {
      qmtest::ScopedReadOnlyFolder readOnly(home.path());
      ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
      Pass(0, -60);
      temp = fs::path(Battery(0).DischargeData().Filename()).filename().string();
      Passes(0, -60, 3);
      Passes(0, 0, 1);
      control->FinishWaitingChargeFiles();
      ASSERT_TRUE(FilesWith(home.path(), ".dis").empty());
      if (!writableAtStop) control.reset();
    }
    if (writableAtStop) control.reset();
    const std::string log = qmtest::ReadFile(logFile);
    const std::string lost = "data sets of " + temp + " could not be written; they are lost with this stop";
    if (writableAtStop) {
      EXPECT_NE(log.find("Discharge data file " + plat::ChangeFileExt(temp, ".dis") + " written"), std::string::npos)
          << log;
      EXPECT_EQ(log.find(lost), std::string::npos) << log;
      EXPECT_TRUE(fs::is_regular_file(home / plat::ChangeFileExt(temp, ".dis")));
    } else {
      EXPECT_NE(log.find("Error: 5 " + lost), std::string::npos) << log;
      EXPECT_EQ(log.find("Error: Error:"), std::string::npos) << log;
    }
  }
}
