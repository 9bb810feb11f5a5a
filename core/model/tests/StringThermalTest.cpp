// The thermal-runaway state of a string: the moves between its states, the cut-off countdown with
// pause, resume and guard period, the operator's delay, disconnection, the enable rule, the hourly
// countdown line and the alert texts.

#include <gtest/gtest.h>

#include <functional>

#include "BatteryTestModel.h"

namespace {

using battest::Cells;
using battest::Model;
using battest::StringSpec;

// Clamp and probe are both present because supervision needs them; a test that wants an
// unsupervised string takes one of them away. Two cells let a test address a second cell as
// Cell(0, 1).
StringSpec Supervised() {
  StringSpec s;
  s.cells = Cells(2);
  s.clamp = true;
  s.hc = "100";
  s.probes = 1;
  return s;
}

// The day argument lets an expected cut-off fall past midnight: At(0, 0, 15) is the midnight that
// ends the 14th.
TDateTime At(int hour, int minute = 0, int day = 14) { return plat::EncodeDateTime(2024, 3, day, hour, minute, 0, 0); }

}  // namespace

TEST(StringThermal, CountdownPausesResumesAndKeepsTheGuardPeriod) {
  // Steps at wall-clock times: warn (12 h to the cut-off), pause, resume, or a look at the cut-off
  // that a resume at that moment would give.
  enum Op { Warn, Pause, Resume, Look };
  struct Step {
    TDateTime at;
    Op op;
    // Checked after Pause and Look as well, so it also pins what is shown while the countdown
    // stands still.
    TDateTime cutoff;  // ThermalCutoffTime after the step
  };
  // The expected cut-off is the step's time plus the time left, raised to one hour where less is
  // left. Paused at 11:00 with 11 hours left and resumed at 13:00, it becomes 24:00; paused at
  // 21:30 with 30 minutes left, it becomes 22:30. In the last case a pause time moved to 12:00
  // would lose an hour and end at 23:00.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"warn at 10:00 cuts off at 22:00", {{At(10), Warn, At(22)}, {At(21, 59), Look, At(22)}}},
      {"two hours paused push the cut-off to midnight",
       {{At(10), Warn, At(22)}, {At(11), Pause, At(22)}, {At(13), Resume, At(0, 0, 15)}}},
      {"a resume 30 minutes before the cut-off keeps the guard period",
       {{At(10), Warn, At(22)}, {At(21, 30), Pause, At(22, 30)}, {At(21, 30), Resume, At(22, 30)}}},
      {"while paused the cut-off grows with the pause",
       {{At(10), Warn, At(22)}, {At(11), Pause, At(22)}, {At(15), Look, At(2, 0, 15)},
        {At(20), Look, At(7, 0, 15)}}},
      {"while paused the cut-off is never earlier than the guard period",
       {{At(10), Warn, At(22)}, {At(21, 45), Pause, At(22, 45)}, {At(21, 50), Look, At(22, 50)}}},
      {"pausing twice keeps the first pause time",
       {{At(10), Warn, At(22)}, {At(11), Pause, At(22)}, {At(12), Pause, At(23)}, {At(13), Resume, At(0, 0, 15)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case, so that no countdown, pause or clock position carries over from
    // the one before.
    Model m({Supervised()});
    TBattery_string& s = m.S(0);
    for (const Step& step : c.steps) {
      // The clock moves before the operation, which therefore happens at the step's own time. Two
      // steps may share a time, as the pause and resume at 21:30 do.
      m.clock.AdvanceTo(step.at);
      switch (step.op) {
        // The interval comes from the model's settings, not from the table, so the expected times
        // hold only while that setting is 12 hours.
        case Warn: s.ThermalWarn(m.settings->Thermal().Interval(), TThermalObject{}); break;
        case Pause: s.SetThermalPaused(true); break;
        case Resume: s.SetThermalPaused(false); break;
        case Look: break;
      }
      // The tolerance is in days: 1e-9 is under a tenth of a millisecond, enough for rounding in
      // the date arithmetic and no more.
      EXPECT_NEAR(s.ThermalCutoffTime().value, step.cutoff.value, 1e-9)
          << plat::FormatDateTime("hh:nn", step.at) << " expected "
          << plat::FormatDateTime("dd hh:nn", step.cutoff) << " got "
          << plat::FormatDateTime("dd hh:nn", s.ThermalCutoffTime());
    }
  }
}

// The countdown runs on the monotonic clock: an hour after a warn of 12 hours, whatever step the
// wall clock made (a minute, an hour, a day, back or forward), the cut-off is 11 hours from now as
// the clock stands, and an hour's pause pushes it back by that hour; it comes when the 12 hours
// (and the pause) have passed, neither earlier nor later.
TEST(StringThermal, AStepOfTheWallClockNeitherHurriesNorHoldsBackTheCutoff) {
  for (const double step : {-60.0, -3600.0, -86400.0, 60.0, 3600.0, 86400.0}) {
    SCOPED_TRACE(step);
    Model m({Supervised()});
    TBattery_string& s = m.S(0);
    s.ThermalWarn(12 * plat::OneHour, TThermalObject{});
    // AdvanceSeconds lets time pass, while StepSeconds only moves the wall clock. Only the first
    // may use up the countdown, so 11 of the 12 hours must be left whatever the step.
    m.clock.AdvanceSeconds(3600);
    m.clock.StepSeconds(step);
    EXPECT_NEAR(s.ThermalCutoffTime() - plat::Now(), 11 * plat::OneHour, 1e-6);
    s.SetThermalPaused(true);
    m.clock.AdvanceSeconds(3600);
    // The opposite step falls inside the pause and cancels the first one. The hour that passed was
    // a paused one, so 11 hours are still left.
    m.clock.StepSeconds(-step);
    EXPECT_NEAR(s.ThermalCutoffTime() - plat::Now(), 11 * plat::OneHour, 1e-6);
    s.SetThermalPaused(false);
    // Stops one second short of the cut-off and steps the clock once more, so the running stretch
    // after a resume is covered too. The two seconds that follow carry it one second past.
    m.clock.AdvanceSeconds(11 * 3600 - 1);
    m.clock.StepSeconds(step);
    EXPECT_LT(plat::Now(), s.ThermalCutoffTime());
    m.clock.AdvanceSeconds(2);
    EXPECT_GE(plat::Now(), s.ThermalCutoffTime());
  }
}

TEST(StringThermal, StateMoves) {
  using Move = std::function<void(TBattery_string&)>;
  const Move detected = [](TBattery_string& s) { s.ThermalDetected(); };
  const Move warn = [](TBattery_string& s) { s.ThermalWarn(plat::OneHour, TThermalObject{}); };
  const Move disconnect = [](TBattery_string& s) { s.ThermalDisconnect(); };
  const Move clear = [](TBattery_string& s) { s.ThermalClear(); };
  // Each case replays its earlier moves on a new string and then makes the move under test. The
  // last state changes only with a real move: a second warn leaves it at trNotStarted, while a
  // warn after detection sets it to trDetected.
  const struct {
    const char* name;
    std::vector<Move> before;
    Move move;
    TThermalState state, last;
    bool endTimeSet;  // the end time is now after the move
  } cases[] = {
      {"detected from not started", {}, detected, trDetected, trNotStarted, false},
      {"detected from warn changes nothing", {warn}, detected, trWarn, trNotStarted, false},
      {"warn from not started", {}, warn, trWarn, trNotStarted, false},
      {"warn from detected", {detected}, warn, trWarn, trDetected, false},
      {"warn from warn changes nothing", {warn}, warn, trWarn, trNotStarted, false},
      {"warn from cutoff changes nothing", {warn, disconnect}, warn, trCutoff, trWarn, false},
      {"disconnect from any state", {detected}, disconnect, trCutoff, trDetected, false},
      {"clear from warn ends it", {warn}, clear, trNotStarted, trWarn, true},
      {"clear from cutoff ends it", {warn, disconnect}, clear, trNotStarted, trCutoff, true},
      {"clear from detected leaves the end time", {detected}, clear, trNotStarted, trDetected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m({Supervised()});
    TBattery_string& s = m.S(0);
    for (const Move& b : c.before) b(s);
    const TDateTime startBefore = s.ThermalStartTime();
    const TThermalState stateBefore = s.ThermalState();
    // The gap separates times set by the earlier moves from the present. Without it, a refused
    // move that wrongly rewrote the start time would go unnoticed.
    m.clock.AdvanceSeconds(30);
    c.move(s);
    EXPECT_EQ(s.ThermalState(), c.state);
    EXPECT_EQ(s.LastThermalState(), c.last);
    // Exact comparison works because the test's clock stands still between advances.
    EXPECT_EQ(s.ThermalEndTime() == plat::Now(), c.endTimeSet);
    // A move that is not allowed leaves the times alone.
    if (c.state == stateBefore) {
      EXPECT_EQ(s.ThermalStartTime(), startBefore);
    }
  }
  // A warn notes what triggered it and when; a clear forgets the countdown line.
  Model m({Supervised()});
  TBattery_string& s = m.S(0);
  s.ThermalWarn(plat::OneHour, &m.Cell(0, 1));
  EXPECT_EQ(s.ThermalObject().Cell, &m.Cell(0, 1));
  EXPECT_EQ(s.ThermalStartTime(), plat::Now());
  // A value of -1 marks a time that is not set.
  EXPECT_EQ(s.ThermalEndTime().value, -1);
  // The warn itself counts as the last logged moment, which keeps the first hourly countdown line
  // from appearing at once.
  EXPECT_EQ(s.ThermalStateLastLogged(), plat::Now());
  s.ThermalClear();
  EXPECT_EQ(s.ThermalStateLastLogged().value, -1);
  EXPECT_FALSE(s.isAlarmed());
  s.ThermalWarn(plat::OneHour, s.GetTemperatureProbes(0));
  EXPECT_EQ(s.ThermalObject().Probe, s.GetTemperatureProbes(0));
  EXPECT_TRUE(s.isAlarmed());
}

TEST(StringThermal, OperatorDelayAndDemonstration) {
  const struct {
    double hours;
    const char* line;
  } cases[] = {
      {2, "User delayed thermal disconnect on Battery: Main,String: 1 for 2 hours (disconnect in 14h:0m:0s)"},
      {24, "User delayed thermal disconnect on Battery: Main,String: 1 for 0 hours (disconnect in 36h:0m:0s)"},
  };
  for (const auto& c : cases) {
    Model m({Supervised()});
    TBattery_string& s = m.S(0);
    s.ThermalWarn(12 * plat::OneHour, TThermalObject{});
    // The delay is added to the time left: with no time passed since the warn, 12 hours plus 2
    // gives the 14h:0m:0s in the line.
    s.DelayThermalCutoff(c.hours * plat::OneHour);
    EXPECT_EQ(m.LogCount(c.line), 1) << m.LogText();
  }
  Model m({Supervised()});
  TBattery_string& s = m.S(0);
  s.ThermalDemoCutoff();
  EXPECT_EQ(s.ThermalCutoffTime().value, -1);  // only in warn
  s.ThermalWarn(12 * plat::OneHour, TThermalObject{});
  // In warn, the demonstration replaces the 12 hours left with ten seconds; the one-hour guard
  // period of a pause does not apply to it.
  s.ThermalDemoCutoff();
  EXPECT_NEAR(s.ThermalCutoffTime() - plat::Now(), 10 * plat::OneSecond, 1e-9);
}

TEST(StringThermal, DisconnectionNeedsAClamp) {
  StringSpec noClamp = Supervised();
  noClamp.clamp = false;
  Model m({Supervised(), noClamp});
  TBattery_string& s = m.S(0);
  // Without a clamp the request is dropped: the flag stays off and no line is logged.
  m.S(1).SetDisconnected(true);
  EXPECT_FALSE(m.S(1).Disconnected());
  EXPECT_EQ(m.LogCount("Thermal disconnect of"), 0);

  s.ThermalWarn(12 * plat::OneHour, TThermalObject{});
  // 7261 seconds, chosen so that hours, minutes and seconds all show in the logged duration as
  // 2h:1m:1s.
  m.clock.AdvanceSeconds(2 * 3600 + 61);
  // Two separate steps: SetDisconnected raises the flag and writes the log line, ThermalDisconnect
  // moves the state to trCutoff.
  s.SetDisconnected(true);
  s.ThermalDisconnect();
  EXPECT_TRUE(s.Disconnected());
  // Once cut off, the string reports the moment of disconnection instead of the planned 22:00.
  EXPECT_EQ(s.ThermalCutoffTime(), plat::Now());
  EXPECT_EQ(m.LogCount("Thermal disconnect of: Battery: Main, String: 1 (string in warn state for 2h:1m:1s)"), 1);
  EXPECT_EQ(m.B().DisconnectedStringCount(), 1);
  // The battery shows the cut-off of its first string although the second never left trNotStarted.
  EXPECT_EQ(m.B().ThermalState(), trCutoff);
  // A string that warns again while still disconnected is first flagged reconnected.
  s.ThermalClear();
  s.ThermalWarn(12 * plat::OneHour, TThermalObject{});
  EXPECT_FALSE(s.Disconnected());
  EXPECT_EQ(m.LogCount("String flagged as re-connected: Battery: Main, String: 1"), 1);
  EXPECT_EQ(m.B().ThermalState(), trWarn);
  // A disconnect outside warn starts the warn time there.
  Model d({Supervised()});
  d.S(0).SetDisconnected(true);
  EXPECT_EQ(d.S(0).ThermalStartTime(), plat::Now());
  EXPECT_EQ(d.LogCount("(string in warn state for 0h:0m:0s)"), 1);
}

TEST(StringThermal, EnabledOnlyOnASupervisedString) {
  // The first row meets every condition; each later row takes away exactly one, so a failure names
  // the condition that is no longer checked.
  const struct {
    const char* name;
    THardwareType unit;
    bool clamp, probe, flag, enabled;
  } cases[] = {
      {"thermal controller, clamp, probe, flag", htThermalController, true, true, true, true},
      {"plain control unit", htControlUnit, true, true, true, false},
      {"no clamp", htThermalController, false, true, true, false},
      {"no probe", htThermalController, true, false, true, false},
      {"switched off", htThermalController, true, true, false, false},
  };
  for (const auto& c : cases) {
    StringSpec layout = Supervised();
    layout.clamp = c.clamp;
    layout.probes = c.probe ? 1 : 0;
    Model m({layout});
    TControlUnit unit;
    unit.UnitType = c.unit;
    TBattery_string& s = m.S(0);
    // Asking before a control unit is assigned is a caller's error and raises an assertion rather
    // than answering false.
    EXPECT_THROW((void)s.ThermalEnabled(), EModelAssertion) << "without a control unit";
    s.SetControlUnit(&unit);
    s.SetThermalEnabled(c.flag);
    EXPECT_EQ(s.ThermalEnabled(), c.enabled) << c.name;
    // The stored setting is reported as it was set, even where a missing clamp or probe keeps
    // supervision off.
    EXPECT_EQ(s.ThermalEnabledSetting(), c.flag);
    // The unit is declared after the model and destroyed before it, so the string must let go of
    // the pointer first.
    s.SetControlUnit(nullptr);
  }
}

TEST(StringThermal, CountdownLineOncePerHourWhileNotPaused) {
  Model m({Supervised()});
  TBattery_string& s = m.S(0);
  const std::string line = "Thermal warn countdown active: Battery: Main, String: 1 will be disconnected in ";
  s.ThermalWarn(12 * plat::OneHour, TThermalObject{});  // at 10:00
  // Only 40 minutes after the warn, so no line is due yet.
  m.clock.AdvanceTo(At(10, 40));
  s.OnDataReady(smBackground, ssNotStarted, 1);
  EXPECT_EQ(m.LogCount(line), 0);
  // 65 minutes after the warn a line is due, and 22:00 less 11:05 gives 10h:55m:0s. The second
  // reading at the same moment must add nothing.
  m.clock.AdvanceTo(At(11, 5));
  s.OnDataReady(smBackground, ssNotStarted, 1);
  s.OnDataReady(smBackground, ssNotStarted, 1);
  EXPECT_EQ(m.LogCount(line + "10h:55m:0s"), 1);
  // The text without a time matches a line with any time left, so this counts all countdown lines.
  EXPECT_EQ(m.LogCount(line), 1);
  s.SetThermalPaused(true);
  // A full hour after the last line, so only the pause can be holding the next one back.
  m.clock.AdvanceTo(At(12, 5));
  s.OnDataReady(smBackground, ssNotStarted, 1);
  EXPECT_EQ(m.LogCount(line), 1);
  EXPECT_EQ(s.Status(), asAlarmed);  // a warn state alarms the string
}

TEST(StringThermal, AlertAndTooltipTexts) {
  Model m({Supervised()});
  TBattery_string& s = m.S(0);
  s.Setstring_user_name("West");
  TCell_panel& j1 = m.Cell(0, 0);
  EXPECT_EQ(s.GetThermalStateText(true), "Main, West: thermal runaway warning ended");
  EXPECT_EQ(s.GetThermalHintText(), "");

  s.ThermalDetected();
  EXPECT_EQ(s.GetThermalStateText(true),
            "Main, West: thermal runaway conditions, warning held for 0h:0m:0s after the last discharge");

  s.ThermalClear();
  s.ThermalWarn(2 * plat::OneHour, TThermalObject{});
  // The argument tells whether scanning runs; with false the text adds that the countdown is
  // suspended.
  EXPECT_EQ(s.GetThermalStateText(true), "Main, West: thermal runaway warning, disconnect in 2h:0m:0s");
  EXPECT_EQ(s.GetThermalStateText(false),
            "Main, West: thermal runaway warning, disconnect in 2h:0m:0s (countdown suspended while scanning is "
            "stopped)");
  EXPECT_EQ(s.GetThermalHintText(), "Thermal runaway: disconnect in 2h:0m:0s");

  // The clock has not moved in this test, so the disconnection carries the starting time,
  // 10:00:00.
  s.SetDisconnected(true);
  s.ThermalDisconnect();
  EXPECT_EQ(s.GetThermalStateText(true), "Main, West: thermally disconnected at 10:00:00 on 14/3/2024");
  EXPECT_EQ(s.GetThermalHintText(), "Thermally disconnected at 10:00:00 on 14/3/2024");

  // The cells' own thermal states.
  EXPECT_EQ(s.ThermalJarAlarmCount(), 0);
  j1.SetThermalState(trWarn);
  m.Cell(0, 1).SetThermalState(trWarn);
  m.Cell(0, 1).SetThermalState(trCutoff);
  // Warn and cut-off both count, and the cell that passed through both counts once.
  EXPECT_EQ(s.ThermalJarAlarmCount(), 2);
}
