// The model built from a small "batconfig.cfg", and the road of its alarms: rows of
// "quellmark.db3" read back by the sqlite3 tool, events queued for the central server in the same
// order, the user's reset, a store that cannot write, and information events whose payload jq
// decodes back to the summary.

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ControlTestSupport.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "store/uDatastore.h"
#include "core/model/tests/TestLimit.h"

using controltest::Fixture;
using systest::CellRow;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;

namespace {

// Battery 1 "Bank A": string 1 "S1" with a probe on channel 5 and three cells, string 3 "S3" with
// one cell (no rows for string 2); battery 3 "Bank C" with one string of one cell (no rows for
// battery 2).
std::vector<Row> SmallGrid() {
  std::vector<Row> rows{UnitRow(1),          ProbeRow(1, 5, 1, 1, "5.0", "45.0"), CellRow(1, 1, 1, 1, 1, 1),
                        CellRow(1, 1, 2, 1, 1, 2), CellRow(1, 1, 3, 1, 1, 3),        CellRow(1, 2, 1, 1, 3, 1),
                        UnitRow(2),          CellRow(2, 1, 1, 3, 1, 1)};
  rows[2].battlbl = "Bank A";
  rows[2].strlbl = "S1";
  rows[5].strlbl = "S3";
  rows[7].battlbl = "Bank C";
  return rows;
}

struct Seen {
  bool start;
  std::string type;
  int probe;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << (s.start ? "start " : "end ") << s.type << " " << s.probe;
}

std::vector<Seen> AlarmEvents(const std::vector<std::unique_ptr<TWSEvent>>& events) {
  std::vector<Seen> seen;
  for (const auto& e : events)
    if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get()))
      seen.push_back({dynamic_cast<const TAlarmStartEvent*>(a) != nullptr, a->AlarmType, a->ProbeNumber});
  return seen;
}

const TInfoEvent* FindInfo(const std::vector<std::unique_ptr<TWSEvent>>& events, TEventType type) {
  for (const auto& e : events)
    if (auto* i = dynamic_cast<const TInfoEvent*>(e.get()); i && i->EventType() == type) return i;
  return nullptr;
}

class AlarmRoad : public Fixture {
 protected:
  void SetUp() override {
    WriteIni("[CentralServer]\r\nEnabled=1\r\n");
    WriteGrid(SmallGrid());
    Create();
    Build();
    TakeEvents();
  }
  TCell_panel& Cell(int b, int s, int c) { return *control->System().GetCellByID(b, s, c); }
  void Voltage(TCell_panel& cell, double v) {
    TModelWriteGuard g;
    cell.SetVoltage(v, 1, 0);
  }
};

}  // namespace

TEST_F(AlarmRoad, TheModelFollowsTheGridWithGapsAndWithoutControlUnitsWhereNoRowsAre) {
  TQMSystem& system = control->System();
  ASSERT_EQ(system.GetBatteryCount(), 3);  // 1 to the highest "Bat No"
  EXPECT_EQ(system.GetStringCount(1), 0);
  ASSERT_EQ(system.GetStringCount(0), 3);
  EXPECT_EQ(system.GetStringCount(2), 1);
  EXPECT_EQ(system.ChannelCount(), 5);
  EXPECT_EQ(system.GetCellCount(0, 0), 3);
  EXPECT_EQ(system.GetTemperatureCount(0, 0), 1);
  EXPECT_NE(system.GetStringByID(0, 0)->ControlUnit(), nullptr);
  EXPECT_EQ(system.GetStringByID(0, 1)->ControlUnit(), nullptr);  // no rows, no control unit
  EXPECT_EQ(system.GetStringByID(2, 0)->ControlUnit(), system.ControlUnits().Items(1));
  EXPECT_EQ(system.GetBatteryByID(0)->UserLabel(), "Bank A");
  EXPECT_EQ(system.GetStringByID(0, 0)->UserLabel(), "S1");
  TBatteryPageControl* pages = system.GetBatteryByID(0)->ChildPageControl;
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->PageCount(), 3);
  EXPECT_EQ(pages->ActivePage(), pages->Page(0));
  EXPECT_TRUE(pages->Visible());

  // A second build replaces the first.
  Build();
  EXPECT_EQ(system.GetBatteryCount(), 3);
  EXPECT_EQ(system.ChannelCount(), 5);
}

TEST_F(AlarmRoad, ReadingsGiveRowsAndQueuedEventsInOneOrderAndLowToHighEndsTheLowAlarmFirst) {
  QM_REQUIRE_TOOL("sqlite3");
  Voltage(Cell(0, 0, 0), 2.5);  // high
  Voltage(Cell(0, 0, 0), 2.2);  // back
  Voltage(Cell(0, 0, 1), 1.8);  // low
  Voltage(Cell(0, 0, 1), 2.6);  // straight to high
  Voltage(Cell(0, 0, 1), 2.6);  // unchanged: nothing
  {
    // The end of the battery's pass recomputes its alarm: the battery and the system changed.
    TModelWriteGuard g;
    control->System().GetBatteryByID(0)->QueryAlarmState();
  }

  EXPECT_EQ(Sql("SELECT AlarmType, BatteryNo, StringNo, DisplayNo, EndStyle FROM AlarmRecord ORDER BY ID;"),
            "HV|1|1|1|2\nLV|1|1|2|2\nHV|1|1|2|1\n");
  const std::vector<Seen> expected{{true, "HV", 1}, {false, "HV", 1}, {true, "LV", 2}, {false, "LV", 2},
                                   {true, "HV", 2}};
  auto events = TakeEvents();
  EXPECT_EQ(AlarmEvents(events), expected);
  // The alarm change of the battery and of the system reached the central server as well.
  EXPECT_NE(FindInfo(events, etBatteryChange), nullptr);
  EXPECT_NE(FindInfo(events, etSystemChange), nullptr);

  // The operator's reset: the scan thread's turn closes the open row with end style 3.
  control->ResetAllAlarms();
  EXPECT_EQ(control->AlarmResetState(), arRequested);
  EXPECT_TRUE(control->Config().AudibleAlarmReset());
  control->OnUserResetAlarms();
  EXPECT_EQ(control->AlarmResetState(), arNotRequested);
  EXPECT_NE(LogText().find("User manually ended 1 alarms on server"), std::string::npos);
  EXPECT_EQ(Sql("SELECT EndStyle FROM AlarmRecord ORDER BY ID;"), "2\n2\n3\n");
}

TEST_F(AlarmRoad, EveryAlarmOfCellProbeAndStringReachesTheStore) {
  QM_REQUIRE_TOOL("sqlite3");
  Voltage(Cell(2, 0, 0), 1.5);
  {
    TModelWriteGuard g;
    Ttemp_probe* probe = control->System().GetTemperatureByID(0, 0, 0);
    ASSERT_NE(probe, nullptr);
    for (int i = 0; i < 4; ++i) {  // longer than the qualifying time (5 s)
      probe->SetReading(60);
      clock.AdvanceSeconds(3);
    }
    TBattery_string* s3 = control->System().GetStringByID(0, 2);
    s3->Ripple().SetHighLimit(qmtest::Limit(0.5));
    s3->Ripple().SetValue(0.8);
  }
  EXPECT_EQ(Sql("SELECT AlarmType || ':' || BatteryNo || ':' || StringNo FROM AlarmRecord ORDER BY ID;"),
            "LV:3:1\nHT:1:1\nHSR:1:3\n");
  std::vector<std::string> types;
  for (const Seen& s : AlarmEvents(TakeEvents())) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<std::string>{"LV", "HT", "HSR"}));
}

// An alarm active while the wall clock steps back ends after it started: its row and the pair the
// central server is sent end the time that really passed after the start, whichever part of the
// model raised it (a cell's voltage, a string's ripple). Where the clock did not step, or stepped
// forward, the end is the wall clock's. Before, the end was the stepped wall clock: the row of an
// alarm raised at 10:20:00 and cleared a minute after the clock was set back 25 minutes read
// 10:20:00 -> 09:56:00, across midnight 00:09:48 -> 23:39:54 of the day before.
TEST_F(AlarmRoad, AnAlarmEndsAfterItStartedWhateverStepOfTheWallClockCameBetween) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    TDateTime start;
    double before, step, after;  // seconds: time passes, the wall clock alone steps, time passes
    const char* row;             // StartTime|EndTime (UTC is the local time here)
  } cases[] = {
      {"no step", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 30, 0, 30, "2024-03-14T10:20:00|2024-03-14T10:21:00"},
      {"forward an hour", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 30, 3600, 30,
       "2024-03-14T10:20:00|2024-03-14T11:21:00"},
      {"back a minute", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 30, -60, 24,
       "2024-03-14T10:20:00|2024-03-14T10:20:54"},
      {"back 25 minutes", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 0, -1500, 60,
       "2024-03-14T10:20:00|2024-03-14T10:21:00"},
      {"back an hour", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 1, -3600, 1,
       "2024-03-14T10:20:00|2024-03-14T10:20:02"},
      {"back a day", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 30, -86400, 60,
       "2024-03-14T10:20:00|2024-03-14T10:21:30"},
      {"back across midnight", plat::EncodeDateTime(2024, 3, 15, 0, 9, 48, 0), 3, -1800, 3,
       "2024-03-15T00:09:48|2024-03-15T00:09:54"},
  };
  auto ripple = [&](double v) {
    TModelWriteGuard g;
    control->System().GetStringByID(0, 2)->Ripple().SetValue(v);
  };
  struct Producer {
    const char* what;
    std::function<void()> raise, clear;
  } producers[] = {{"a cell's voltage", [&] { Voltage(Cell(0, 0, 0), 2.5); }, [&] { Voltage(Cell(0, 0, 0), 2.2); }},
                   {"a string's ripple", [&] { ripple(0.8); }, [&] { ripple(0.3); }}};
  for (const Producer& p : producers)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.what) + ", " + c.what);
      // A run of its own: the cases set the clock back to their start, before the rows of the case
      // before (which the cell's next row would start after).
      control.reset();
      qmtest::Run("rm -f " + qmtest::ShellQuote((home / "quellmark.db3").string()) + "*");
      clock.Set(c.start);
      Create();
      Build();
      {
        TModelWriteGuard g;
        control->System().GetStringByID(0, 2)->Ripple().SetHighLimit(qmtest::Limit(0.5));
      }
      TakeEvents();
      p.raise();
      clock.AdvanceSeconds(c.before);
      clock.StepSeconds(c.step);
      clock.AdvanceSeconds(c.after);
      p.clear();
      // What the central server is sent: the same pair, in UTC.
      std::string pair;
      for (const auto& e : TakeEvents())
        if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get())) {
          const TDateTime utc = plat::UnixToDateTime(a->UTCTimeStamp());
          pair += (pair.empty() ? "" : "|") + plat::FormatDateTime("yyyy-mm-dd", utc) + "T" +
                  plat::FormatDateTime("hh:nn:ss", utc);
        }
      EXPECT_EQ(pair, c.row);
      EXPECT_EQ(Sql("SELECT StartTime || '|' || EndTime FROM AlarmRecord ORDER BY ID;"), std::string(c.row) + "\n");
    }
}

// A time service slews the clock back 2 s every 3 s while a cell's voltage alarm is raised for 4 s,
// twice, 10 s apart: the cell's second row starts where its first ended, in the rows and in what the
// central server is sent, and each row ends after it started (before, the rows overlapped,
// 05:26:11-05:26:15 and 05:26:13-05:26:17). A row raised after the clock went back by more than the
// time since the cell's last row ended starts at that end.
TEST_F(AlarmRoad, UnderASlewedClockACellsNextRowStartsWhereItsPreviousOneEnded) {
  QM_REQUIRE_TOOL("sqlite3");
  clock.Set(plat::EncodeDateTime(2024, 3, 14, 5, 26, 11, 0));
  int second = 0;
  const auto slew = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.AdvanceSeconds(1);
      if (second++ % 3 == 0) clock.StepSeconds(-2);
    }
  };
  TCell_panel& cell = Cell(0, 0, 0);
  Voltage(cell, 2.5);
  slew(4);
  Voltage(cell, 2.2);
  slew(6);
  Voltage(cell, 2.5);
  slew(4);
  Voltage(cell, 2.2);
  // The clock set back an hour between two rows.
  clock.AdvanceSeconds(5);
  clock.StepSeconds(-3600);
  Voltage(cell, 2.5);
  clock.AdvanceSeconds(2);
  Voltage(cell, 2.2);
  const std::string rows =
      "2024-03-14T05:26:11|2024-03-14T05:26:15\n2024-03-14T05:26:15|2024-03-14T05:26:19\n"
      "2024-03-14T05:26:19|2024-03-14T05:26:21\n";
  EXPECT_EQ(Sql("SELECT StartTime || '|' || EndTime FROM AlarmRecord ORDER BY ID;"), rows);
  std::string sent;
  for (const auto& e : TakeEvents())
    if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get())) {
      const TDateTime utc = plat::UnixToDateTime(a->UTCTimeStamp());
      sent += plat::FormatDateTime("yyyy-mm-dd", utc) + "T" + plat::FormatDateTime("hh:nn:ss", utc) +
              (dynamic_cast<const TAlarmStartEvent*>(a) ? "|" : "\n");
    }
  EXPECT_EQ(sent, rows);
}

TEST_F(AlarmRoad, HandlerEdges) {
  TCell_panel& cell = Cell(0, 0, 0);
  {
    TModelWriteGuard g;
    control->HandleCellAlarm(rtVoltage, adHigh, adHigh, &cell);
    control->HandleCellAlarm(rtVoltage, adNone, adHigh, nullptr);
    // The factory's refusal of a reading type reaches the caller (the scan thread's handling).
    EXPECT_THROW(control->HandleCellAlarm(rtCurrent, adNone, adHigh, &cell), EAlarmEvent);
  }
  EXPECT_TRUE(AlarmEvents(TakeEvents()).empty());
  EXPECT_THROW(control->OnBatteryChange(nullptr), std::invalid_argument);
  EXPECT_THROW(control->OnStringChange(nullptr), std::invalid_argument);

  control->OnSystemAlarmed(false);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(FindInfo(events, etSystemChange), nullptr);
}

// "Resistance sensitivity"=-1 in "quellmark.ini": an ohmic reading of 0.9 against the cell's HZ
// limit of 0.8, handed to the cell as the scan thread hands it (with the setting), raises the
// cell's ohmic alarm and its row, and the setting is refused for the start to say. Before,
// -1 was taken: no reading was classified, at once or as a daily average, and nothing said so.
TEST_F(Fixture, AResistanceSensitivityBelowItsRangeLeavesTheOhmicAlarmOn) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteIni("[Program settings]\r\nResistance sensitivity=-1\r\n");
  WriteGrid(SmallGrid());
  Create();
  Build();
  EXPECT_EQ(control->Config().General().OhmicAveraging(), 0);
  {
    TModelWriteGuard g;
    control->System().GetCellByID(0, 0, 0)->SetOhmicValue(0.9, control->Config().General().OhmicAveraging());
  }
  EXPECT_EQ(Sql("SELECT AlarmType, BatteryNo, StringNo, DisplayNo FROM AlarmRecord;"), "HZ|1|1|1\n");
  const std::string log = LogText();
  EXPECT_NE(log.find("impedance alarm tripped"), std::string::npos) << log;
  // The start names the refusal, with the default it monitors with.
  const std::vector<TSettingRefusal> refused = control->Config().Refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Line, "[Program settings] Resistance sensitivity=-1 is out of range: it cannot be less than 0 "
                             "(a negative count of days would classify no ohmic value at all). Its default is used: 0.");
}

// The autumn change in a zone with summer time: the close of the alarms the last run left active, at
// 02:30 summer time; an alarm raised at 02:59:48 summer time and cleared 22 s later at 02:00:10
// standard time; another raised at 02:10 and reset by the user at 02:20 standard time. Every row
// (read by the sqlite3 tool) and every published event carries the instant it happened, each end
// after its start (before, a local time of that hour was stored as standard time, an hour late).
TEST_F(Fixture, AlarmsOfTheRepeatedAutumnHourKeepTheirInstantsFromTheReadingToTheRow) {
  QM_REQUIRE_TOOL("sqlite3");
  qmtest::ScopedTimeZone zone("Europe/Berlin");
  WriteIni("[CentralServer]\r\nEnabled=1\r\n");
  WriteGrid(SmallGrid());
  clock.SetUtc(2026, 10, 24, 20, 0, 0);
  Create();
  TAlarmStartEvent left;  // left active by the last run
  left.BatteryNo = 9, left.StringNo = 9, left.ProbeNumber = 9, left.AlarmType = "HV";
  left.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
  control->DataStore()->SaveAlarm(&left);
  control.reset();

  clock.SetUtc(2026, 10, 25, 0, 30, 0);  // 02:30 summer time
  Create();
  Build();
  control->Initialize();
  TakeEvents();
  auto voltage = [&](int b, int s, int c, double v) {
    TModelWriteGuard g;
    control->System().GetCellByID(b, s, c)->SetVoltage(v, 1, 0);
  };
  clock.SetUtc(2026, 10, 25, 0, 59, 48);  // 02:59:48 summer time
  voltage(0, 0, 0, 2.5);
  clock.SetUtc(2026, 10, 25, 1, 0, 10);  // 02:00:10 standard time
  voltage(0, 0, 0, 2.2);
  clock.SetUtc(2026, 10, 25, 1, 10, 0);  // 02:10 standard time
  voltage(0, 0, 1, 1.8);
  clock.SetUtc(2026, 10, 25, 1, 20, 0);
  control->OnUserResetAlarms();
  EXPECT_EQ(Sql("SELECT AlarmType, DisplayNo, StartTime, EndTime, EndStyle FROM AlarmRecord ORDER BY ID;"),
            "HV|9|2026-10-24T20:00:00|2026-10-25T00:30:00|4\n"
            "HV|1|2026-10-25T00:59:48|2026-10-25T01:00:10|2\n"
            "LV|2|2026-10-25T01:10:00|2026-10-25T01:20:00|3\n");
  // In the order they happened by their times, as the alarm pages sort them.
  EXPECT_EQ(Sql("SELECT group_concat(ID) FROM (SELECT ID FROM AlarmRecord ORDER BY StartTime COLLATE BINARY);"),
            "1,2,3\n");
  std::vector<std::string> published;
  for (const auto& e : TakeEvents())
    if (auto* a = dynamic_cast<const TAlarmEvent*>(e.get()))
      published.push_back(a->AlarmType + " " + plat::FormatDateTime("yyyy-mm-dd hh:nn:ss",
                                                                    plat::UnixToDateTime(a->UTCTimeStamp())));
  EXPECT_EQ(published, (std::vector<std::string>{"HV 2026-10-25 00:59:48", "HV 2026-10-25 01:00:10",
                                                 "LV 2026-10-25 01:10:00"}));
}

// An alarm row that a run left open (it ended without closing it, as a kill does) is closed by the
// next start at the start's time, and never before it started: when the start's wall clock is set
// back past the row's start (a minute, an hour, a day, across midnight), the row ends at its
// start. Before, it ended at the start's time, before it started.
TEST_F(Fixture, TheStartsCloseOfARowLeftOpenNeverEndsItBeforeItStarted) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteIni("[CentralServer]\r\nEnabled=1\r\n");
  WriteGrid(SmallGrid());
  struct Case {
    const char* what;
    TDateTime start;
    double step;      // seconds from the alarm's start to the next start's wall clock
    const char* row;  // StartTime|EndTime|EndStyle
  } cases[] = {
      {"an hour later", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), 3600, "2024-03-14T10:20:00|2024-03-14T11:20:00|4"},
      {"set back a minute", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), -60, "2024-03-14T10:20:00|2024-03-14T10:20:00|4"},
      {"set back an hour", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), -3600, "2024-03-14T10:20:00|2024-03-14T10:20:00|4"},
      {"set back a day", plat::EncodeDateTime(2024, 3, 14, 10, 20, 0, 0), -86400, "2024-03-14T10:20:00|2024-03-14T10:20:00|4"},
      {"set back across midnight", plat::EncodeDateTime(2024, 3, 15, 0, 9, 48, 0), -1800,
       "2024-03-15T00:09:48|2024-03-15T00:09:48|4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.reset();
    qmtest::Run("rm -f " + qmtest::ShellQuote((home / "quellmark.db3").string()) + "*");
    clock.Set(c.start);
    Create();
    Build();
    control->Initialize();
    {
      TModelWriteGuard g;
      control->System().GetCellByID(0, 0, 0)->SetVoltage(2.5, 1, 0);
    }
    ASSERT_TRUE(control->FlushStore());
    control.reset();
    clock.StepSeconds(c.step);
    Create();
    control->Initialize();
    EXPECT_EQ(Sql("SELECT StartTime || '|' || EndTime || '|' || EndStyle FROM AlarmRecord;"), std::string(c.row) + "\n");
  }
}

// Another program holds the database's write lock (RESERVED, then EXCLUSIVE) while alarms trip and
// clear: the reading path goes on, every event is queued at once, and once the lock ends every
// alarm has one row with its own start and end (before, each row was dropped, and an end that
// failed left its row open for a later alarm's end to close).
TEST_F(AlarmRoad, AlarmsDuringAnotherProgramsLockGetTheirRowsWithTheirOwnTimesOnceItEnds) {
  QM_REQUIRE_TOOL("sqlite3");
  for (const char* lock : {"BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;"}) {
    SCOPED_TRACE(lock);
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    Create();
    Build();
    TakeEvents();
    qmtest::Sqlite3(home / "quellmark.db3", "DELETE FROM AlarmRecord");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((home / "quellmark.db3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, lock, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NO_THROW(Voltage(Cell(0, 0, 0), 2.5));  // 10:00:00
    clock.AdvanceSeconds(16);
    Voltage(Cell(0, 0, 0), 2.2);  // 16 s later
    clock.AdvanceSeconds(408);
    Voltage(Cell(0, 0, 0), 2.5);  // the same cell and type again, 7 min later
    clock.AdvanceSeconds(5);
    Voltage(Cell(0, 0, 1), 1.8);
    EXPECT_EQ(AlarmEvents(TakeEvents()),
              (std::vector<Seen>{{true, "HV", 1}, {false, "HV", 1}, {true, "HV", 1}, {true, "LV", 2}}));
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    clock.AdvanceSeconds(30);
    Voltage(Cell(0, 0, 0), 2.2);
    const std::string expected =
        "HV|1|2024-03-14T10:00:00|2024-03-14T10:00:16|2\n"
        "HV|1|2024-03-14T10:07:04|2024-03-14T10:07:39|2\n"
        "LV|2|2024-03-14T10:07:09||1\n";
    auto rows = [&] {
      return qmtest::Sqlite3(home / "quellmark.db3",
                             "SELECT AlarmType, DisplayNo, StartTime, EndTime, EndStyle FROM AlarmRecord ORDER BY ID")
          .output;
    };
    // Polled: the rows come when the store can write them.
    for (int i = 0; i < 600 && rows() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rows(), expected) << LogText();
    clock.AdvanceSeconds(60);
    Voltage(Cell(0, 0, 1), 2.2);
    EXPECT_EQ(LogText().find("cannot commit"), std::string::npos);
  }
}

TEST_F(AlarmRoad, InformationPayloadsDecodeToTheSummaryWhateverTheLabelsHold) {
  QM_REQUIRE_TOOL("jq");
  const std::string batteryLabel = "Bank \"A\" \\ x\ty";
  const std::string stringLabel = "S\\1 \"main\"\t";
  TBattery* battery = control->System().GetBatteryByID(0);
  TBattery_string* string = control->System().GetStringByID(0, 0);
  {
    TModelWriteGuard g;
    battery->Setbattery_name(batteryLabel);
    string->Setstring_user_name(stringLabel);
    control->OnBatteryChange(battery);
    control->OnStringChange(string);
  }
  auto events = TakeEvents();
  const TInfoEvent* b = FindInfo(events, etBatteryChange);
  const TInfoEvent* s = FindInfo(events, etStringChange);
  ASSERT_TRUE(b && s);

  auto decode = [](const std::string& payload, const std::string& filter) {
    auto r = qmtest::Run("jq -r " + qmtest::ShellQuote("fromjson | " + filter), "\"" + payload + "\"");
    EXPECT_EQ(r.exitCode, 0) << payload;
    std::string out = r.output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_NE(decode(b->JSONStr(), ".name").find(batteryLabel), std::string::npos) << b->JSONStr();
  EXPECT_EQ(decode(b->JSONStr(), ".id"), "0");
  EXPECT_NE(decode(s->JSONStr(), ".name").find(stringLabel), std::string::npos) << s->JSONStr();
  EXPECT_EQ(decode(s->JSONStr(), ".temperatures | length"), "1");
  // The payload decodes to exactly what the serializer writes without escaping.
  const std::string plain = TQmJSONSerializer::Serialize(*battery->GetSimpleData(false), false);
  std::string compact = qmtest::Run("jq -c .", plain).output;
  if (!compact.empty() && compact.back() == '\n') compact.pop_back();
  EXPECT_EQ(decode(b->JSONStr(), "tojson"), compact);
  // The published event itself is valid JSON that carries the payload unchanged.
  auto r = qmtest::Run("jq -j .fJSONStr", b->ToJSON());
  EXPECT_EQ(r.exitCode, 0) << b->ToJSON();
  EXPECT_EQ(r.output, b->JSONStr());

  const std::string system = control->GetSimpleSystemJSON();
  EXPECT_EQ(decode(system, ".channelCount"), "5");
  EXPECT_EQ(decode(system, ".batteries | length"), "0");
  EXPECT_EQ(decode(system, ".scanType"), "current");
}

TEST_F(Fixture, NumbersBeyondAByteInTheGridAllocateNothing) {
  // A damaged file: a row claims battery 300 and string 999. The counts stay those of the rows
  // whose numbers fit the byte they are stored in.
  std::vector<Row> rows = SmallGrid();
  rows[3].batno = "300";
  rows[4].strno = "999";
  WriteGrid(rows);
  Create();
  Build();
  EXPECT_EQ(control->System().GetBatteryCount(), 3);
  EXPECT_EQ(control->System().GetStringCount(0), 3);
  EXPECT_EQ(control->System().GetCellCount(0, 0), 1);
}

// "Number of temperatures to average" as the settings give it, at start or read again once the
// model stands: ten readings of 23 degrees, one of 30, then 50 every 6 s, past the qualifying time of
// 5 s. The probe reads what the setting makes of its readings, and the HT row stores the reading
// the alarm qualified with.
struct AveragingCase {
  const char* name;
  const char* iniAtStart;
  const char* iniReadLater;  // written and read again after the build; empty for none
  const char* afterStep;     // the probe's reading after the step to 30
  const char* stored;        // AlarmRecord.Value of the HT alarm
};

void PrintTo(const AveragingCase& c, std::ostream* os) { *os << c.name; }

class Averaging : public Fixture, public ::testing::WithParamInterface<AveragingCase> {};

TEST_P(Averaging, TheSettingReachesTheProbes) {
  QM_REQUIRE_TOOL("sqlite3");
  const AveragingCase& c = GetParam();
  WriteIni(c.iniAtStart);
  WriteGrid(SmallGrid());
  Create();
  Build();
  if (*c.iniReadLater) {
    WriteIni(c.iniReadLater);
    control->read_ini_file();
  }
  TModelWriteGuard g;
  Ttemp_probe* probe = control->System().GetTemperatureByID(0, 0, 0);
  ASSERT_NE(probe, nullptr);
  for (int i = 0; i < 10; ++i) probe->SetReading(23);
  probe->SetReading(30);
  EXPECT_EQ(probe->reading_str(), c.afterStep);
  for (int i = 0; i < 12; ++i) {
    probe->SetReading(50);
    clock.AdvanceSeconds(6);
  }
  EXPECT_EQ(Sql("SELECT AlarmType, printf('%.1f', Value) FROM AlarmRecord;"), std::string("HT|") + c.stored + "\n");
}

const AveragingCase kAveragingCases[] = {
    {"TenByDefault", "", "", "23.7", "48.0"},
    {"One", "[Program settings]\r\nNumber of temperatures to average=1\r\n", "", "30.0", "50.0"},
    {"Zero", "[Program settings]\r\nNumber of temperatures to average=0\r\n", "", "30.0", "50.0"},
    {"OneReadAgain", "", "[Program settings]\r\nNumber of temperatures to average=1\r\n", "30.0", "50.0"},
    {"TenReadAgain", "[Program settings]\r\nNumber of temperatures to average=1\r\n",
     "[Program settings]\r\nNumber of temperatures to average=10\r\n", "23.7", "48.0"},
};

INSTANTIATE_TEST_SUITE_P(Controller, Averaging, ::testing::ValuesIn(kAveragingCases),
                         [](const ::testing::TestParamInfo<AveragingCase>& i) { return std::string(i.param.name); });

// Mistakes in "batconfig.cfg" as an engineer makes them by hand. A limit cell that holds no number
// refuses the file as it is loaded into the controller's grid, the cell named, and the grid keeps
// what it held (before, the limit was logged and left "not set": an alarm switched off); a second
// row for a DCM's channel refuses the configuration with both rows named (a control unit's probe
// may serve several strings); blank lines are no rows.
TEST_F(Fixture, JunkInTheConfigurationIsRefusedAloud) {
  const struct {
    const char* name;
    std::function<void(std::vector<Row>&)> change;
    const char* extraText;  // appended to the file
    const char* refused;    // the build's error, or empty when it builds
    const char* logged;     // a line of the log, or empty
    std::function<void(TQMSystem&)> check;
  } cases[] = {
      {"high voltage limit", [](std::vector<Row>& rows) { rows[2].hv = "abc"; }, "",
       "Alarm limits of \"<folder>/batconfig.cfg\" refused: HV of row 3 \"abc\" is not a number.", "", nullptr},
      {"probe's high temperature limit", [](std::vector<Row>& rows) { rows[1].ht = "4O"; }, "",
       "Alarm limits of \"<folder>/batconfig.cfg\" refused: HT of row 2 \"4O\" is not a number.", "", nullptr},
      {"second row for a cell's channel",
       [](std::vector<Row>& rows) {
         rows.push_back(rows[2]);
         rows.back().blkfr = "9";
       },
       "", "Error: Rows 3 and 9 of the configuration are both CU 1 DCM 1 channel 1", "", nullptr},
      {"second row for a cell's channel in another battery",
       [](std::vector<Row>& rows) { rows.push_back(CellRow(2, 1, 1, 2, 1, 1)); }, "",
       "Error: Rows 8 and 9 of the configuration are both CU 2 DCM 1 channel 1", "", nullptr},
      {"a control unit's probe shared by two strings",
       [](std::vector<Row>& rows) { rows.push_back(ProbeRow(1, 5, 1, 3, "5.0", "45.0")); }, "", "", "",
       [](TQMSystem& s) { EXPECT_EQ(s.GetTemperatureCount(0, 2), 1); }},
      {"blank lines at the end", nullptr, "\r\n \r\n", "", "",
       [](TQMSystem& s) { EXPECT_EQ(s.ChannelCount(), 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control.reset();
    std::vector<Row> rows = SmallGrid();
    if (c.change) c.change(rows);
    qmtest::WriteFile(home / "batconfig.cfg", controltest::GridText(rows) + c.extraText);
    Create();
    std::string refused = c.refused;
    if (const size_t at = refused.find("<folder>"); at != std::string::npos) {
      refused.replace(at, 8, home.path().string());
      try {
        control->Grid().LoadFromFile(control->full_config_filename(), false);
        ADD_FAILURE() << "loaded";
      } catch (const EGridLimit& e) {
        EXPECT_EQ(std::string(e.what()), refused);
      }
      EXPECT_EQ(control->Grid().RowCount(), 0);
      continue;
    }
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    if (*c.refused) {
      try {
        control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ADD_FAILURE() << "built";
      } catch (const EQMSystem& e) {
        EXPECT_EQ(std::string(e.what()), c.refused);
      }
      continue;
    }
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    if (*c.logged) {
      EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    }
    if (c.check) c.check(control->System());
  }
}
