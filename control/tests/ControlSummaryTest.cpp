// The summaries the REST API and the central server send, as JSON text of the serializer, read back
// by Python's json module: the full battery summary (strings, alarmed cells in string and cell
// order, statistics, charge data), a page of a string's cells, and the system summary with every
// battery's full summary. What Python reads is compared with the model's own figures.

#include <algorithm>
#include <sstream>

#include "ControlTestSupport.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/uChargeData.h"
#include "platform/Format.h"

using controltest::Fixture;
using systest::CellRow;
using systest::ClampRow;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;

namespace {

// "Bank A": "S/1" with a clamp, a probe and three cells (blocks 7-8, 9, 10), "S2" with two cells;
// "Bank B": one string of two cells.
std::vector<Row> SummaryGrid() {
  // The labels and the block end below are set by position in this list: 1 is the clamp row that
  // opens Bank A, 3 its first cell, 6 the first cell of S2, 9 the first cell of Bank B. A row
  // inserted higher up shifts them, so the indexes have to move with it.
  std::vector<Row> rows{UnitRow(1),
                        ClampRow(1, 1, 1, "50", ""),
                        ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
                        CellRow(1, 1, 1, 1, 1, 7),
                        CellRow(1, 1, 2, 1, 1, 9),
                        CellRow(1, 1, 3, 1, 1, 10),
                        CellRow(1, 2, 1, 1, 2, 1),
                        CellRow(1, 2, 2, 1, 2, 2),
                        UnitRow(2),
                        CellRow(2, 1, 1, 2, 1, 1),
                        CellRow(2, 1, 2, 2, 1, 2)};
  rows[1].battlbl = "Bank A";
  rows[1].strlbl = "S/1";
  rows[3].blkto = "8";
  rows[3].celllbl = "J/1";
  rows[6].strlbl = "S2";
  rows[9].battlbl = "Bank B";
  return rows;
}

// Prints what Python's json module reads of a battery summary, a page of cells or a system
// summary, one fact a line; floats with six decimals.
const char* kPythonReader = R"PY(
import json, sys
kind, path = sys.argv[1], sys.argv[2]
with open(path, encoding="ascii") as f:
    d = json.load(f)
F = lambda v: "%.6f" % v
B = lambda v: "1" if v else "0"
def node(prefix, n):
    print(prefix, n["id"], n["name"], F(n["voltage"]), F(n["current"]), F(n["power"]), B(n["alarmed"]),
          B(n["voltageAlarm"]), B(n["ohmicAlarm"]), B(n["currentAlarm"]), n["status"])
    for k in ("discharge", "recharge"):
        c = n[k]
        print(" ", k, B(c["active"]), c["duration"], F(c["totalAmpHours"]), F(c["totalWattHours"]))
def battery(b):
    node("battery", b)
    s = b["stats"]
    print("  stats", F(s["minCellVoltage"]), F(s["maxCellVoltage"]), F(s["avgCellVoltage"]), s["cellCount"],
          F(s["stdDevVoltage"]), F(s["stdDevOhmic"]))
    for st in b["strings"]:
        node("string", st)
        print("  in", st["batteryId"], len(st["temperatures"]))
    for a in b["alarmedCells"]:
        print("alarmed", a["stringName"], a["cellName"], a["units"], F(a["value"]), F(a["lowLimit"]),
              F(a["highLimit"]), a["precision"], a["description"])
if kind == "battery":
    battery(d)
elif kind == "cells":
    print("total", d["total"])
    for c in d["records"]:
        print("cell", c["cellId"], c["name"], c["blkFr"], c["blkTo"], B(c["disabled"]), F(c["voltage"]),
              F(c["ohmic"]), c["vAlarm"] or "-", c["zAlarm"] or "-", F(c["vLowLimit"]), F(c["vHighLimit"]),
              F(c["zLowLimit"]), F(c["zHighLimit"]))
else:
    print("system", d["channelCount"], B(d["alarmed"]), B(d["scanning"]), d["scanType"], d["time"],
          d["config"]["httpPort"], len(d["batteries"]))
    for b in d["batteries"]:
        battery(b)
)PY";

// F and B have to print exactly as their namesakes in the Python reader do, since the two outputs
// are compared as text: 1.8 becomes "1.800000", true becomes "1".
std::string F(double v) { return plat::Format("%.6f", v); }
std::string B(bool v) { return v ? "1" : "0"; }

// SetUp brings the model to a known state through Pass; a test then serializes a summary, has Read
// print it through Python, and compares that with lines built straight from the model by Node and
// ExpectedBattery. A change to the reader's print order or spacing needs the same change in these
// builders.
class Summaries : public Fixture {
 protected:
  void SetUp() override {
    WriteGrid(SummaryGrid());
    Create();
    Build();
    qmtest::WriteFile(home / "reader.py", kPythonReader);
    {
      TModelWriteGuard g;
      Battery(0).Setbattery_name("B\xc3\xa4nk A");  // "Bänk A": escaped as \u00e4 on the way
    }
    // Three passes of Bank A discharging (qualified after more than 5 s), one of Bank B.
    for (int k = 0; k < 3; ++k) {
      // One inner list per string, one voltage per cell; the negative current makes it a
      // discharge. The clock moves after each pass, so the passes fall at 0, 3 and 6 s, the last
      // one beyond the 5 s needed, and the clock ends at 9 s.
      Pass(0, {{1.8, 2.6, 2.2}, {2.2, 1.7}}, -60);
      clock.AdvanceSeconds(3);
    }
    Pass(1, {{2.2, 2.3}}, 0);
    {
      TModelWriteGuard g;
      String(0, 0).GetCells(0)->SetOhmicValue(0.9, 0);  // J/1 also ohmic-alarmed
    }
  }

  // The index counts from 0, so Battery(0) is Bank A. The result is dereferenced without a check:
  // an index outside the grid must not be passed.
  TBattery& Battery(int b) { return *control->System().GetBatteryByID(b); }
  TBattery_string& String(int b, int s) { return *control->System().GetStringByID(b, s); }

  // Plays one finished voltage scan of a battery into the model. The loops follow the model's own
  // counts and index volts unchecked, so it needs a list for each string and a value for each
  // cell; surplus values are ignored.
  void Pass(int b, const std::vector<std::vector<double>>& volts, double amps) {
    TBattery& battery = Battery(b);
    {
      TModelWriteGuard g;
      // The reset comes before the new readings, so that a voltage alarm of an earlier pass is not
      // carried into this one.
      battery.reset_alarms(smVoltage, 0);
      for (int s = 0; s < battery.StringCount(); ++s) {
        TBattery_string& str = *battery.Strings(s);
        for (int c = 0; c < str.CellCount(); ++c) str.GetCells(c)->SetVoltage(volts[s][c], 1, 0);
        // In this grid only S/1 has a clamp and a probe. For the other strings both pointers are
        // null and amps is not used, so the current given for Bank B has no effect.
        if (TCurrent_clamp* clamp = str.GetCurrentClamps(0)) {
          clamp->SetCurrent(amps);
          str.SetCurrent(amps);
        }
        if (Ttemp_probe* probe = str.GetTemperatureProbes(0)) probe->SetReading(21.5);
        // Called once the string's cells, current and temperature are in place; the battery's
        // power sum and alarm state follow after the loop, when each string has been through this.
        str.OnDataReady(smVoltage, ssNotStarted, 1);
      }
      battery.SumPowerAfterScan(smVoltage);
      battery.QueryAlarmState();
    }
    // Runs after the block above has released the write guard.
    control->WriteChargeData(&battery);
  }

  // What Python reads of a JSON text.
  std::string Read(const std::string& kind, const std::string& json) {
    // kind is both the file's name and the reader's first argument, so it must be "battery",
    // "cells" or "system"; the reader takes anything but the first two as a system summary. A
    // second call with the same kind overwrites the file.
    const auto file = home / (kind + ".json");
    qmtest::WriteFile(file, json);
    const auto r = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote((home / "reader.py").string()) + " " + kind +
                               " " + qmtest::ShellQuote(file.string()));
    // The reader opens the file as ASCII, so an unescaped byte above 127 ends it with an error and
    // shows up here. An ASSERT cannot be used, as the function returns a value.
    EXPECT_EQ(r.exitCode, 0) << json;
    return r.output;
  }

  // The same lines from the model's own figures.
  static std::string Node(const std::string& prefix, int id, const std::string& name, double voltage, double current,
                          bool alarmed, bool vAlarm, bool zAlarm, bool iAlarm, TAlarmState status,
                          const TChargeData& discharge, const TChargeData& recharge) {
    // Power is not asked of the model but worked out as current times voltage, so the serialized
    // figure is checked against its own factors.
    std::string out = prefix + " " + std::to_string(id) + " " + name + " " + F(voltage) + " " + F(current) + " " +
                      F(current * voltage) + " " + B(alarmed) + " " + B(vAlarm) + " " + B(zAlarm) + " " + B(iAlarm) +
                      " " + TEnumSerializer::AlarmState(status) + "\n";
    // Discharge before recharge, as in the reader's loop. The two leading spaces match Python's
    // print, which puts its separator after the " " argument. "active" is 1 only for csQualified.
    for (const auto& [kind, data] : {std::pair<std::string, const TChargeData*>{"discharge", &discharge},
                                     std::pair<std::string, const TChargeData*>{"recharge", &recharge}})
      out += "  " + kind + " " + B(data->State() == csQualified) + " " + std::to_string(data->DurationMS()) + " " +
             F(data->TotalAmpHours()) + " " + F(data->TotalWattHours()) + "\n";
    return out;
  }

  // Needs a battery with at least one cell: the minimum and maximum are dereferenced and the mean
  // divided by the count.
  std::string ExpectedBattery(TBattery& b) {
    TModelReadGuard g;
    std::string out = Node("battery", b.battery_id() - 1, b.GetBatteryName(false), b.battery_Voltage(),
                           b.battery_current(), b.isAlarmed(), b.isVAlarmed(), b.isZAlarmed(), b.isIAlarmed(),
                           b.GetStatus(), b.DischargeData(), b.RechargeData());
    // Cell figures over all strings, from the cells themselves.
    std::vector<double> v;
    for (int s = 0; s < b.StringCount(); ++s)
      for (int c = 0; c < b.Strings(s)->CellCount(); ++c) v.push_back(b.Strings(s)->GetCells(c)->Voltage());
    double sum = 0;
    for (double x : v) sum += x;
    // For Bank A the cells 1.8, 2.6, 2.2, 2.2 and 1.7 give minimum 1.7, maximum 2.6 and mean 10.5
    // / 5 = 2.1. The two deviations are taken from the model's statistics, not recomputed.
    out += "  stats " + F(*std::min_element(v.begin(), v.end())) + " " + F(*std::max_element(v.begin(), v.end())) +
           " " + F(sum / static_cast<double>(v.size())) + " " + std::to_string(v.size()) + " " +
           F(b.Stats().stdDevVoltage) + " " + F(b.Stats().stdDevOhmic) + "\n";
    // Collected apart and appended last, because the reader prints every string before the first
    // alarmed cell.
    std::string alarmed;
    for (int s = 0; s < b.StringCount(); ++s) {
      TBattery_string& str = *b.Strings(s);
      out += Node("string", s, str.UserLabel(), str.voltage(), str.Current(), str.isAlarmed(), str.VAlarmed(),
                  str.isZAlarmed(), str.isIAlarmed(), str.Status(), str.DischargeData(), str.RechargeData());
      out += "  in " + std::to_string(b.battery_id() - 1) + " " + std::to_string(str.TemperatureCount()) + "\n";
      for (int c = 0; c < str.CellCount(); ++c) {
        const TCell_panel& cell = *str.GetCells(c);
        // Whatever is not adLow reads "High", which holds only because it is called for cells that
        // are in alarm.
        const auto dir = [](TAlarmDirection d) { return std::string(d == adLow ? "Low" : "High"); };
        if (cell.isVAlarmed())
          alarmed += "alarmed " + str.string_user_name() + " " + cell.cell_label() + " V " + F(cell.Voltage()) + " " +
                     F(cell.LV_limit()) + " " + F(cell.HV_limit()) + " 3 Voltage alarm (" + dir(cell.v_alarm_type()) +
                     ")\n";
        // An ohmic entry is expected only next to a voltage entry: a cell with an ohmic alarm
        // alone gets no line. J/1, at 1.8 V and 0.9 mOhms, gets both, voltage first.
        if (cell.isVAlarmed() && cell.isZAlarmed())
          alarmed += "alarmed " + str.string_user_name() + " " + cell.cell_label() + " mOhms " + F(cell.OhmicValue()) +
                     " " + F(cell.LZ_limit()) + " " + F(cell.HZ_limit()) + " 3 Ohmic alarm (" +
                     dir(cell.Z_alarm_type()) + ")\n";
      }
    }
    // With the battery's own lines in front, the short summary's text is this one cut before the
    // first line that starts with "string".
    return out + alarmed;
  }
};

}  // namespace

TEST_F(Summaries, TheFullBatterySummaryReadByPythonIsTheModel) {
  // The expected text comes from the same model and would also match a discharge that never
  // qualified. This check, like the literal texts searched for below, makes sure the set-up really
  // produced the state under test.
  ASSERT_EQ(Battery(0).DischargeData().State(), csQualified);
  const std::string json = TQmJSONSerializer::Serialize(*Battery(0).GetSimpleData(true), false);
  // Escaped on the way out: nothing outside printable ASCII, '/' as \/.
  EXPECT_NE(json.find("B\\u00e4nk A"), std::string::npos) << json;
  EXPECT_NE(json.find("S\\/1"), std::string::npos) << json;
  const std::string read = Read("battery", json);
  EXPECT_EQ(read, ExpectedBattery(Battery(0)));
  // Both strings and both kinds of entry are there: J/1 low with its ohmic entry after it, J2 high,
  // then S2's low cell.
  EXPECT_NE(read.find("alarmed String: S/1 J/1 - 8 V 1.800000"), std::string::npos) << read;
  EXPECT_NE(read.find("alarmed String: S/1 J/1 - 8 mOhms 0.900000"), std::string::npos) << read;
  EXPECT_NE(read.find("alarmed String: S2 "), std::string::npos) << read;
  // 9000 ms is three advances of 3 s counted from the first pass.
  EXPECT_NE(read.find("  discharge 1 9000 "), std::string::npos) << read;

  // The short summary carries no strings and no alarmed cells.
  EXPECT_EQ(Read("battery", TQmJSONSerializer::Serialize(*Battery(0).GetSimpleData(false), false)),
            ExpectedBattery(Battery(0)).substr(0, ExpectedBattery(Battery(0)).find("\nstring") + 1));
}

TEST_F(Summaries, APageOfCellsReadByPythonIsTheModel) {
  // cells holds the expected indexes within the string. A limit past the end is cut off (1, 10
  // gives cells 1 and 2), a limit of 0 means up to the end (2, 0 gives cell 2), and a start beyond
  // the end or below 0 gives an empty page.
  struct Case {
    int start, limit;
    std::vector<int> cells;
  } cases[] = {{0, 2, {0, 1}}, {1, 10, {1, 2}}, {2, 0, {2}}, {5, 0, {}}, {-1, 2, {}}};
  TBattery_string& str = String(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Format("start %d limit %d", c.start, c.limit));
    TCellsPagingResult page;
    // The total is the string's cell count, not the page's, so "total 3" is expected even for an
    // empty page.
    page.total = str.CellCount();
    page.records = str.GetSimpleCells(c.start, c.limit);
    std::string expected = "total 3\n";
    for (int i : c.cells) {
      // Held for one cell at a time and released before Python is run.
      TModelReadGuard g;
      const TCell_panel& cell = *str.GetCells(i);
      // Three outcomes here, unlike in ExpectedBattery, since a page also lists cells without an
      // alarm; the reader prints "-" for an empty direction.
      const auto dir = [](TAlarmDirection d) { return std::string(d == adLow ? "low" : d == adHigh ? "high" : "-"); };
      // The id is the cell's index in the string, not its place on the page. A negative BlockTo
      // marks a cell of a single block, for which the summary repeats BlockFrom.
      expected += "cell " + std::to_string(i) + " " + cell.cell_label() + " " + std::to_string(cell.BlockFrom()) + " " +
                  std::to_string(cell.BlockTo() < 0 ? cell.BlockFrom() : cell.BlockTo()) + " " +
                  B(!cell.IsEnabled()) + " " + F(cell.Voltage()) + " " + F(cell.OhmicValue()) + " " +
                  dir(cell.v_alarm_type()) + " " + dir(cell.Z_alarm_type()) + " " + F(cell.LV_limit()) + " " +
                  F(cell.HV_limit()) + " " + F(cell.LZ_limit()) + " " + F(cell.HZ_limit()) + "\n";
    }
    EXPECT_EQ(Read("cells", TQmJSONSerializer::Serialize(page, false)), expected);
  }
  // Blocks 7 to 8, and 9 alone.
  const auto cells = str.GetSimpleCells(0, 2);
  // Has to stop the test on failure, as both elements are indexed next.
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(std::make_pair(cells[0].blkFr, cells[0].blkTo), std::make_pair(7, 8));
  EXPECT_EQ(std::make_pair(cells[1].blkFr, cells[1].blkTo), std::make_pair(9, 9));
}

TEST_F(Summaries, TheSystemSummaryWithBatteriesCarriesEachBatteryFullSummary) {
  const std::string json = TQmJSONSerializer::Serialize(*control->GetSimpleSystem(true), false);
  // Days since 1970 turned into seconds, so half a day gives 43200. Rounding is needed because a
  // fraction of a day is seldom exact in binary. The time is read after the summary was made, so
  // the clock must still show the same second.
  const int64_t seconds = static_cast<int64_t>(std::llround((plat::Now().Days() - plat::UnixDateDelta) * plat::SecsPerDay));
  // Alarmed is 1 through Bank A's cells, scanning is 0 as no scan was started, and 2 is the number
  // of batteries that follow.
  std::string expected = plat::Format("system %d 1 0 current %d 80 2\n", control->System().ChannelCount(), seconds);
  expected += ExpectedBattery(Battery(0)) + ExpectedBattery(Battery(1));
  EXPECT_EQ(Read("system", json), expected);

  // Without batteries: the same head and an empty list.
  EXPECT_EQ(Read("system", TQmJSONSerializer::Serialize(*control->GetSimpleSystem(false), false)),
            plat::Format("system %d 1 0 current %d 80 0\n", control->System().ChannelCount(), seconds));
}
