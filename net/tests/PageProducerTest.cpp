// Tag values of the server-rendered pages over a model of two batteries: element values with
// their wrappers, missing elements and unknown tags giving nothing, the summary tables with their
// heading row, escaped names, and the history links built once under the cache's lock.

#include <gtest/gtest.h>

#include <thread>

#include "core/base/QMUtils.h"
#include "core/files/HistoryLinksCache.h"
#include "core/files/QMDataGrid.h"
#include "core/model/tests/SystemTestModel.h"
#include "net/qmHTTPPageProducer.h"
#include "net/qmHTTPServerThreads.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"
#include "core/model/tests/TestLimit.h"

namespace {

// The label goes on the row at index 1, and TagValuesTable reads it back as the name of battery 0.
// It holds an ampersand and both angle brackets, so a page that puts a name out unescaped differs
// visibly from the expected text.
std::vector<systest::Row> Rows() {
  auto rows = systest::TwoBatteries();
  rows[1].battlbl = "A<b>&";  // a name that is markup
  return rows;
}

// Each test sets up the model, the template folder or the members below, then compares the text
// that Tag returns. The callbacks given to TqmTagValues capture the fixture and read its members
// when they are called, so a change to state, reverse, configGrid or now after SetUp shows in the
// next tag without building values again. The model and the folder are declared before values and
// so outlive it.
class PageProducerFixture : public ::testing::Test {
 protected:
  PageProducerFixture() : model(Rows()) {}
  void SetUp() override {
    model.Build();
    TqmTagValueSetup setup;
    setup.System = &model.S();
    setup.WorkingFolder = dir.path();
    // The two texts differ on purpose: the status text holds angle brackets and must come out
    // escaped, while the operation text has nothing to escape.
    setup.OperationText = [] { return std::string("System is NOT running"); };
    setup.StatusText = [] { return std::string("Scanning <cells>"); };
    // History files are looked for under this name in the temporary folder, so a test makes a year
    // appear or vanish by writing or removing history2026.his and the like.
    setup.HistoryFile = [this](int year) { return dir.path() / ("history" + std::to_string(year) + ".his"); };
    setup.Controller = [this] { return state; };
    setup.DisplayCurrent = [this](double current) { return reverse ? -current : current; };
    setup.OnGetConfigGrid = [this]() -> const TQMDataGrid* { return configGrid; };
    // A fixed clock makes dates, times and countdowns exact: 13:05 on 4 March 2026 gives 20260304
    // in the page header and 05:15 until a scan at 18:20.
    setup.Clock = [this] { return now; };
    values = std::make_unique<TqmTagValues>(setup);
  }
  // Runs a piece of template text through the same tag replacement that pages use. Text around the
  // tags is kept, so one call can hold several tags.
  std::string Tag(const std::string& tagText) {
    return plat::ReplaceTags(tagText, [this](plat::TTag tag, const std::string& name, plat::TTagParams& params,
                                             std::string& out) {
      // Only custom tags are handed to the values. For another kind the callback leaves the output
      // as it received it.
      if (tag == plat::TTag::tgCustom) out = (*values)(name, params);
    });
  }
  systest::Model model;
  qmtest::TempDir dir;
  std::unique_ptr<TqmTagValues> values;
  TqmControllerState state;
  bool reverse = false;
  // Not owned. A test that points this at a local grid must keep that grid alive for as long as it
  // asks for configuration tags; null stands for no grid.
  const TQMDataGrid* configGrid = nullptr;
  TDateTime now = plat::EncodeDateTime(2026, 3, 4, 13, 5, 0, 0);
};

// The expected text is a std::string here because some cases are put together from kRed and
// kAlarmed at run time.
struct TagCase {
  const char* tag;
  std::string expected;
};

// Just the opening tag, so that it can stand before any value; the expected text adds the closing
// tag. It must stay above kAlarmed, which is built from it during static initialisation in the
// order of declaration.
const std::string kRed = "<SPAN STYLE=\"BACKGROUND-COLOR: #ff0000\">";
const std::string kAlarmed = kRed + "Alarmed</SPAN>";

// Covers the rules shared by the element tags: an index out of range, a missing index, an unknown
// data type and an unknown tag name each give an empty text, not an error or an empty table cell.
TEST_F(PageProducerFixture, TagValuesTable) {
  struct Case {
    const char* tag;
    const char* expected;
  };
  // ContentType picks the wrapper: a row's first cell also opens the row, its last cell also
  // closes it, and a tag without ContentType gives the bare value. MinimumVoltageNow is the
  // exception here, giving a bare 0.0 although TableRowData is asked for.
  const Case cases[] = {
      {"<#CellInfo DataType=LastVoltage BatteryID=0 StringID=0 CellID=99>", ""},
      {"<#CellInfo ContentType=TableRowData DataType=LastVoltage BatteryID=0 StringID=0 CellID=0>",
       "<TD ALIGN=CENTER>0.000</TD>"},
      {"<#BatteryInfo ContentType=FirstTableRowData DataType=IsVoltAlarmed BatteryID=0>",
       "<TR><TD ALIGN=CENTER>OK</TD>"},
      {"<#BatteryInfo DataType=ItemName BatteryID=0>", "Battery: A&lt;b&gt;&amp;"},
      {"<#BatteryInfo DataType=ItemName BatteryID=5>", ""},
      {"<#BatteryInfo DataType=NoSuchValue BatteryID=0>", ""},
      {"<#BatteryInfo DataType=ItemName>", ""},
      {"<#StringInfo ContentType=LastTableRowData DataType=LastCurrent BatteryID=0 StringID=1>",
       "<TD ALIGN=CENTER>Not set</TD></TR>"},
      {"<#StringInfo DataType=ItemName BatteryID=0 StringID=0>", "String: S1"},
      {"<#SystemInfo ContentType=TableRowData DataType=OperationStatus>",
       "<TD ALIGN=CENTER>System is NOT running</TD>"},
      {"<#SystemInfo ContentType=TableRowData DataType=MinimumVoltageNow>", "0.0"},
      {"<#NoSuchTag DataType=ItemName>", ""},
      {"<#Link DataType=ItemName>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(Tag(c.tag), c.expected);
  }
  // The site map links each item by a path from the root, with indices counted from 0, so String1
  // is the second string of battery 0. The marked-up name must not appear raw in it either.
  const std::string map = Tag("<#GeneralInfo DataType=LinkedItemName>");
  EXPECT_NE(map.find("<A HREF=\"/Battery0/String1\">"), std::string::npos) << map;
  EXPECT_EQ(map.find("A<b>"), std::string::npos);
}

TEST_F(PageProducerFixture, SummaryTablesHaveTheirHeadingRow) {
  const std::string batteries = Tag("<#SystemBatterySummary>");
  // Searching backwards from position 0 can match at the start alone, so this checks that the
  // table begins with the heading row.
  EXPECT_EQ(batteries.rfind("<TABLE BORDER><TBODY><TR><TH>Battery Name</TH>", 0), 0u) << batteries;
  EXPECT_NE(batteries.find("<A HREF=\"Battery1\">"), std::string::npos);
  const std::string cells = Tag("<#StringCellSummary BatteryID=0 StringID=0>");
  size_t rows = 0;
  // Heading rows open with a TH cell and data rows with a TD cell, so counting this pattern counts
  // the cells of the string and leaves the heading out.
  for (size_t at = cells.find("<TR><TD"); at != std::string::npos; at = cells.find("<TR><TD", at + 1)) ++rows;
  EXPECT_EQ(rows, 4u) << cells;
  // A string index out of range gives a table without data rows.
  EXPECT_EQ(Tag("<#StringCellSummary BatteryID=0 StringID=9>").find("<TR><TD"), std::string::npos);
  // A replacement entry template in the working folder.
  qmtest::WriteFile(dir.path() / "BatteryTableEntry.htm", "<tr><td><#BatteryInfo DataType=LastVoltage></td></tr>");
  // The entry template runs once for the heading and then once per battery. In the heading pass no
  // battery is selected, so the tag gives nothing and the first row stays empty; the two batteries
  // follow with 0.0 each. This is why two batteries make three rows.
  EXPECT_EQ(Tag("<#SystemBatterySummary>"), "<TABLE BORDER><TBODY><tr><td></td></tr><tr><td>0.0</td></tr>"
                                            "<tr><td>0.0</td></tr></TBODY></TABLE>");
}

TEST_F(PageProducerFixture, HistoryLinksAreBuiltOnceUnderTheLock) {
  // Must be the year of the fixture's now, since the expected links start at that year and go
  // back.
  const int year = 2026;  // the fixture's clock
  qmtest::WriteFile(dir.path() / ("history" + std::to_string(year) + ".his"), "x");
  qmtest::WriteFile(dir.path() / ("history" + std::to_string(year - 1) + ".his"), "x");
  // The cache is shared by the whole process and outlives a fixture. It is cleared here so that
  // links left by another test are not returned, and again at the end so that these do not leak
  // into the next one.
  THistoryLinksCache::Clear();
  // Sized before the threads start: each thread writes its own element, and the vector must not
  // move its elements while they run.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // The loop variable is itself a reference, so the capture stays bound to this thread's element
  // after the loop has gone on to the next.
  for (auto& s : seen) threads.emplace_back([&] { s = values->HistoryFileLinks(); });
  for (auto& t : threads) t.join();
  const std::string expected = "History : <A HREF=\"/History/" + std::to_string(year) + "\">" + std::to_string(year) +
                               "</A> <A HREF=\"/History/" + std::to_string(year - 1) + "\">" +
                               std::to_string(year - 1) + "</A> ";
  // All eight callers get the same complete text, newest year first; a partly built one would
  // differ.
  for (const auto& s : seen) EXPECT_EQ(s, expected);
  // With last year's file gone, the unchanged text shows that it comes from the cache. After Clear
  // the folder is read again and the link for that year drops out.
  std::filesystem::remove(dir.path() / ("history" + std::to_string(year - 1) + ".his"));
  EXPECT_EQ(values->HistoryFileLinks(), expected) << "kept for the run";
  THistoryLinksCache::Clear();
  EXPECT_NE(values->HistoryFileLinks(), expected);
  THistoryLinksCache::Clear();
}

// The system values from the controller's state: the building-management flags, the times that
// show only after the scan started, the stop time, and the unwrapped current figures.
TEST_F(PageProducerFixture, SystemValuesFollowTheControllerState) {
  // The start lies 5 hours 5 minutes before the fixture's clock. The times set below fall on
  // either side of it, which decides whether they are shown.
  const TDateTime start = plat::EncodeDateTime(2026, 3, 4, 8, 0, 0, 0);
  {
    SCOPED_TRACE("stopped, nothing recorded");
    // Runs on the default state: times that have no value yet give an empty text or Unknown, while
    // the stop time has a sentence of its own.
    const std::vector<TagCase> cases = {
        {"<#SystemInfo DataType=IsAlarmed>", "OK"},
        {"<#SystemInfo DataType=SystemStatus>", "Scanning &lt;cells&gt;"},
        {"<#SystemInfo DataType=LastDischargeTime>", "Unknown"},
        {"<#SystemInfo DataType=LastDischargeDuration>", ""},
        {"<#SystemInfo DataType=LastVoltageScanTime>", ""},
        {"<#SystemInfo DataType=NextVoltageScanTime>", ""},
        {"<#SystemInfo DataType=TimeToNextVoltageScan>", ""},
        {"<#SystemInfo ContentType=TableRowData DataType=SystemStopTime>",
         "<TD ALIGN=CENTER>No scan since program restart</TD>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Tag(c.tag), c.expected) << c.tag;
  }
  // Each moment's tick as if the wall clock had run true since it.
  const auto tick = [this](TDateTime t) { return plat::TTick::Now().After(t - now); };
  // From here on the same values object sees a running scan. A wall time and its tick are set as a
  // pair, so that both describe the same moment.
  state.Scanning = true;
  state.ScanStartTime = start;
  state.ScanStartTick = tick(start);
  // The flags raise the overall, the current and the resistance alarm in turn. The voltage and
  // temperature alarms have no flag set here and must stay OK, so a mix-up between flags would
  // show.
  state.BmsAlarmed = state.BmsIAlarmed = state.BmsZAlarmed = true;
  state.LastDischargeSaveTime = plat::EncodeDateTime(2026, 3, 4, 9, 30, 15, 0);
  state.LastDischargeSaveTick = tick(state.LastDischargeSaveTime);
  // The link must carry the file name without its folder, and the angle brackets in the name must
  // be escaped in the address.
  state.LastDischargeFileName = "/opt/qm/dis<1>.dis";
  // Durations are in days, so 1.5 / 24 is an hour and a half and shows as 01:30:00.
  state.LastDischargeDuration = 1.5 / 24;
  state.LastVScan = plat::EncodeDateTime(2026, 3, 4, 12, 0, 0, 0);
  state.LastVScanTick = tick(state.LastVScan);
  // 18:20 less the clock's 13:05 leaves the 05:15 expected for the countdown.
  state.NextVScanTime = plat::EncodeDateTime(2026, 3, 4, 18, 20, 0, 0);
  state.NextVScanTick = tick(state.NextVScanTime);
  // The stop time comes from the day before and is shown although a scan is running again.
  state.ScanStopTime = plat::EncodeDateTime(2026, 3, 3, 23, 59, 58, 0);
  // With reverse set, the display callback turns the sign: -12.34 becomes 12.3 and 7.25 becomes
  // -7.3, the half rounded away from zero. Minimum and maximum are not exchanged, so the minimum
  // shows the larger figure.
  model.S().SetMinBatteryCurrent(-12.34);
  model.S().SetMaxBatteryCurrent(7.25);
  reverse = true;
  {
    SCOPED_TRACE("scanning");
    const std::vector<TagCase> cases = {
        {"<#SystemInfo ContentType=FirstTableRowData DataType=IsAlarmed>", "<TR><TD ALIGN=CENTER>" + kAlarmed + "</TD>"},
        {"<#SystemInfo DataType=IsCurrAlarmed>", kAlarmed},
        {"<#SystemInfo DataType=IsTempAlarmed>", "OK"},
        {"<#SystemInfo DataType=IsVoltAlarmed>", "OK"},
        {"<#SystemInfo DataType=IsResiAlarmed>", kAlarmed},
        {"<#SystemInfo DataType=LastDischargeTime>",
         "<A HREF=\"/ServeFile/dis&lt;1&gt;.dis\" target=\"_blank\">03-04-2026 09:30:15</A>"},
        {"<#SystemInfo DataType=LastDischargeDuration>", "01:30:00"},
        {"<#SystemInfo DataType=LastVoltageScanTime>", "12:00 pm"},
        {"<#SystemInfo DataType=NextVoltageScanTime>", "06:20 pm"},
        {"<#SystemInfo DataType=TimeToNextVoltageScan>", "05:15"},
        {"<#SystemInfo DataType=SystemStopTime>", "03-03-2026 23:59:58"},
        {"<#SystemInfo ContentType=TableRowData DataType=MinimumCurrentNow>", "12.3"},
        {"<#SystemInfo ContentType=LastTableRowData DataType=MaximumCurrentNow>", "-7.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(Tag(c.tag), c.expected) << c.tag;
  }
  // A discharge saved before this scan started, a voltage scan of the last run, a next scan more
  // than a day ahead or already past: nothing to show.
  state.LastDischargeSaveTime = state.LastVScan = plat::EncodeDateTime(2026, 3, 4, 7, 0, 0, 0);
  // 07:00 lies before the scan start at 08:00, so both values count as belonging to an earlier
  // run.
  state.LastDischargeSaveTick = state.LastVScanTick = tick(state.LastVScan);
  EXPECT_EQ(Tag("<#SystemInfo DataType=LastDischargeTime>"), "Unknown");
  EXPECT_EQ(Tag("<#SystemInfo DataType=LastVoltageScanTime>"), "");
  // One and a half days after 13:05 on the 4th is 01:05 on the 6th. The countdown is blank beyond
  // a day, but the clock time of the scan is still shown.
  state.NextVScanTime = now + 1.5;
  state.NextVScanTick = tick(state.NextVScanTime);
  EXPECT_EQ(Tag("<#SystemInfo DataType=TimeToNextVoltageScan>"), "");
  EXPECT_EQ(Tag("<#SystemInfo DataType=NextVoltageScanTime>"), "01:05 am");
  state.NextVScanTime = now - 0.01;
  EXPECT_EQ(Tag("<#SystemInfo DataType=TimeToNextVoltageScan>"), "");
}

// String, cell, probe and clamp values: limits in their limit form ("Not set" for 0), the ripple
// only where every cell can measure it, the red string voltage while its alarm is set, and
// elements out of range giving nothing.
TEST_F(PageProducerFixture, ElementValuesAndLimits) {
  // Gives ripple measurement to string 0. String 1 is left as it was and shows N/A for the
  // reading, which is not the same as a reading of zero.
  model.S().GetDCM(0, 0)->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature, dcmOptRipple};
  {
    // The block releases the write guard before the tags below are produced, as those take the
    // read guard.
    TModelWriteGuard g;
    TBattery_string& s1 = model.String(0, 0);
    s1.StringVoltageAlarm().SetHighLimit(qmtest::Limit(56.4));
    // The alarm state is set by hand and not worked out from the reading, so the voltage turns red
    // while it still reads 0.0.
    s1.StringVoltageAlarm().State = adHigh;
    s1.Ripple().SetHighLimit(qmtest::Limit(0.25));
    s1.SetCurrent(-42.26);
    // The string and its clamp hold separate readings; both are set, as StringInfo and CurrentInfo
    // are each checked for -42.3.
    s1.GetCurrentClamps(0)->SetCurrent(-42.26);
    model.Cell(0, 0, 0).SetHT_Limit(qmtest::Limit(40));
    // Lies halfway between two displayed values and must round up to 21.3.
    model.Cell(0, 0, 0).SetTemperature(21.25);
  }
  // The decimals depend on the tag as well as on the quantity: the low current limit is 50.00 as a
  // string value and 50.0 as a clamp value. Limits not set above come from the model's own rows.
  // Negative indices are treated like indices past the end.
  const std::vector<TagCase> cases = {
      // Strings
      {"<#StringInfo ContentType=TableRowData DataType=LowIAlarm BatteryID=0 StringID=0>",
       "<TD ALIGN=CENTER>50.00</TD>"},
      {"<#StringInfo ContentType=TableRowData DataType=LowIAlarm BatteryID=0 StringID=1>",
       "<TD ALIGN=CENTER>Not set</TD>"},
      {"<#StringInfo DataType=HighIAlarm BatteryID=0 StringID=0>", "-300.00"},
      {"<#StringInfo DataType=LowTAlarm BatteryID=0 StringID=0>", "5.0"},
      {"<#StringInfo DataType=HighTAlarm BatteryID=0 StringID=1>", "Not set"},
      {"<#StringInfo DataType=StringVLimitHigh BatteryID=0 StringID=0>", "56.4"},
      {"<#StringInfo DataType=StringVLimitLow BatteryID=0 StringID=0>", "Not set"},
      {"<#StringInfo DataType=StringRippleValue BatteryID=0 StringID=0>", "0.000"},
      {"<#StringInfo DataType=StringRippleValue BatteryID=0 StringID=1>", "N/A"},
      {"<#StringInfo DataType=StringRippleHLimit BatteryID=0 StringID=0>", "0.250"},
      {"<#StringInfo DataType=StringRippleHLimit BatteryID=0 StringID=1>", "Not set"},
      {"<#StringInfo DataType=LastVoltage BatteryID=0 StringID=0>", kRed + "0.0</SPAN>"},
      {"<#StringInfo DataType=LastVoltage BatteryID=0 StringID=1>", "0.0"},
      {"<#StringInfo DataType=LastCurrent BatteryID=0 StringID=0>", "-42.3"},
      {"<#StringInfo DataType=IsResiAlarmed BatteryID=0 StringID=0>", "OK"},
      {"<#StringInfo DataType=LastVoltage BatteryID=0 StringID=2>", ""},
      {"<#StringInfo DataType=LastVoltage BatteryID=-1 StringID=0>", ""},
      // Cells
      {"<#CellInfo DataType=LowVAlarm BatteryID=0 StringID=0 CellID=0>", "1.900"},
      {"<#CellInfo DataType=HighVAlarm BatteryID=0 StringID=0 CellID=0>", "2.400"},
      {"<#CellInfo DataType=HighZAlarm BatteryID=0 StringID=0 CellID=0>", "0.800"},
      {"<#CellInfo DataType=LowZAlarm BatteryID=0 StringID=0 CellID=0>", "Not set"},
      {"<#CellInfo DataType=LastResistance BatteryID=0 StringID=0 CellID=0>", "0.000"},
      {"<#CellInfo DataType=LastTemperature BatteryID=0 StringID=0 CellID=0>", "21.3"},
      {"<#CellInfo DataType=HighTAlarm BatteryID=0 StringID=0 CellID=0>", "40.0"},
      {"<#CellInfo DataType=LowTAlarm BatteryID=0 StringID=0 CellID=0>", "Not set"},
      {"<#CellInfo DataType=IsTempAlarmed BatteryID=0 StringID=0 CellID=3>", "OK"},
      {"<#CellInfo DataType=LastVoltage BatteryID=0 StringID=0 CellID=-1>", ""},
      // Temperature probes
      {"<#TemperatureInfo DataType=ItemName BatteryID=0 StringID=0 TemperatureID=0>", "TP5"},
      {"<#TemperatureInfo DataType=LowTAlarm BatteryID=0 StringID=0 TemperatureID=0>", "5.0"},
      {"<#TemperatureInfo DataType=HighTAlarm BatteryID=0 StringID=0 TemperatureID=0>", "45.0"},
      {"<#TemperatureInfo DataType=LastTemperature BatteryID=0 StringID=0 TemperatureID=0>", "0.0"},
      {"<#TemperatureInfo DataType=IsAlarmed BatteryID=0 StringID=0 TemperatureID=1>", ""},
      // Current clamps
      {"<#CurrentInfo DataType=ItemName BatteryID=0 StringID=0 CurrentID=0>", "CT"},
      // The clamp shows its string's current alarm (a charge current below the low limit here).
      {"<#CurrentInfo ContentType=TableRowData DataType=IsAlarmed BatteryID=0 StringID=0 CurrentID=0>",
       "<TD ALIGN=CENTER>" + kAlarmed + "</TD>"},
      {"<#CurrentInfo DataType=LastCurrent BatteryID=0 StringID=0 CurrentID=0>", "-42.3"},
      {"<#CurrentInfo DataType=LowIAlarm BatteryID=0 StringID=0 CurrentID=0>", "50.0"},
      {"<#CurrentInfo DataType=HighIAlarm BatteryID=0 StringID=0 CurrentID=0>", "-300.0"},
      {"<#CurrentInfo DataType=ItemName BatteryID=0 StringID=1 CurrentID=0>", ""},
      {"<#CurrentInfo DataType=ItemName BatteryID=0 StringID=0>", ""},
      // Batteries: no qualified discharge yet.
      {"<#BatteryInfo DataType=LastDischargeTime BatteryID=0>", ""},
      {"<#BatteryInfo DataType=LastDischargeDuration BatteryID=0>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tag(c.tag), c.expected) << c.tag;
}

// The configuration grid as table rows (cells escaped, empty cells as a blank), only on pages:
// a table entry template does not know the two configuration tags.
TEST_F(PageProducerFixture, ConfigurationTableRows) {
  EXPECT_EQ(Tag("<#GetConfigTableHeaderRow>"), "") << "no grid";
  TQMDataGrid grid;
  // Two columns by three rows, addressed as column, then row. Row 0 is the heading; cells (1, 1)
  // and (0, 2) are left unset to show the blank.
  grid.SetColCount(2);
  grid.SetRowCount(3);
  grid.SetCells(0, 0, "A<B");
  grid.SetCells(1, 0, "Two");
  grid.SetCells(0, 1, "x&y");
  grid.SetCells(1, 2, "z");
  configGrid = &grid;
  EXPECT_EQ(Tag("<#GetConfigTableHeaderRow>"), "<TR><TH>A&lt;B</TH><TH>Two</TH></TR>");
  EXPECT_EQ(Tag("<#GetConfigTableRows>"),
            "<TR><TD ALIGN=CENTER>x&amp;y</TD><TD ALIGN=CENTER>&nbsp;</TD></TR>"
            "<TR><TD ALIGN=CENTER>&nbsp;</TD><TD ALIGN=CENTER>z</TD></TR>");
  qmtest::WriteFile(dir.path() / "BatteryTableEntry.htm", "<#GetConfigTableRows>|");
  // Three bars stand for the heading pass and the two batteries. The grid is still set, so the
  // empty places show that the tag is unknown in an entry template, not that it has no data.
  EXPECT_EQ(Tag("<#SystemBatterySummary>"), "<TABLE BORDER><TBODY>|||</TBODY></TABLE>");
}

// A summary tag inside a replacement entry template would produce the table inside itself without
// end; it gives nothing there.
TEST_F(PageProducerFixture, SummaryTagInsideAnEntryTemplateDoesNotRecurse) {
  qmtest::WriteFile(dir.path() / "BatteryTableEntry.htm", "[<#SystemBatterySummary><#BatteryInfo DataType=LastVoltage>]");
  // The rest of the template still works: the heading pass leaves the brackets empty, and each
  // battery fills in its 0.0.
  EXPECT_EQ(Tag("<#SystemBatterySummary>"), "<TABLE BORDER><TBODY>[][0.0][0.0]</TBODY></TABLE>");
}

// The thermal title and summary appear only under a thermal condition; the string voltage table
// has its ripple row only for a string that can measure ripple.
TEST_F(PageProducerFixture, ThermalFragmentsAndStringVoltageTable) {
  EXPECT_EQ(Tag("<#SystemThermalTitle>"), "");
  EXPECT_EQ(Tag("<#SystemThermalSummary>"), "");
  // A disconnected string is enough by itself to count as a thermal condition.
  model.String(0, 0).SetDisconnected(true);
  EXPECT_EQ(Tag("<#SystemThermalTitle>"), "<h2 style=\"color:red\">Thermal Runaway Conditions Detected</h2>\r\n");
  const std::string summary = Tag("<#SystemThermalSummary>");
  EXPECT_EQ(summary.rfind("<table border style=\"margin-bottom:10px\">\r\n<tr><td STYLE=\"background-color:red;"
                          "color:white;\">",
                          0),
            0u)
      << summary;
  EXPECT_TRUE(summary.ends_with("</td></tr>\r\n</table>\r\n")) << summary;
  // The three line ends belong to the opening table tag, the single row and the closing tag; a
  // second row would make four.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 3) << "one row: the disconnected string";

  // Replaces the options of the module at (0, 0), so string 0 gains a ripple row while string 1
  // does not.
  model.S().GetDCM(0, 0)->Options = TDCMOptionSet{dcmOptVoltage, dcmOptRipple};
  {
    TModelWriteGuard g;
    model.String(0, 0).StringVoltageAlarm().SetLowLimit(qmtest::Limit(48));
    model.String(0, 0).Ripple().SetHighLimit(qmtest::Limit(0.5));
  }
  // The part that both strings share. It stops before the two limit cells, since those are what
  // differs: 48.0 and Not set for string 0, Not set twice for string 1.
  const std::string head =
      "<table border style=\"margin-bottom:10px\">\r\n"
      "<tr><th>Name</th><th>Alarm Status</th><th>Value</th><th>Low limit</th><th>High limit</th></tr>\r\n"
      "<tr><td >String voltage (V)</td><td align=center>OK</td><td align=center>0.0</td>";
  // The ripple row has N/A as its low limit, unlike the voltage limits, which read Not set when
  // they are empty.
  EXPECT_EQ(Tag("<#StringVoltageAlarmStatus BatteryID=0 StringID=0>"),
            head + "<td align=center>48.0</td><td align=center>Not set</td></tr>\r\n"
                   "<tr><td >Ripple voltage (V)</td><td align=center>OK</td><td align=center>0.000</td>"
                   "<td align=center>N/A</td><td align=center>0.500</td></tr>\r\n</table>\r\n");
  EXPECT_EQ(Tag("<#StringVoltageAlarmStatus BatteryID=0 StringID=1>"),
            head + "<td align=center>Not set</td><td align=center>Not set</td></tr>\r\n</table>\r\n");
  EXPECT_EQ(Tag("<#StringVoltageAlarmStatus BatteryID=0 StringID=7>"), "");
  EXPECT_EQ(Tag("<#StringVoltageAlarmStatus>"), "");
}

// While no history file exists the links are looked for again at each use, so the first file of
// the run shows up.
TEST_F(PageProducerFixture, EmptyHistoryLinksAreBuiltAgain) {
  THistoryLinksCache::Clear();
  // The empty result must not be kept. If it were, the file written next would stay hidden until
  // the cache was cleared.
  EXPECT_EQ(values->HistoryFileLinks(), "");
  qmtest::WriteFile(dir.path() / "history2026.his", "x");
  EXPECT_EQ(values->HistoryFileLinks(), "History : <A HREF=\"/History/2026\">2026</A> ");
  THistoryLinksCache::Clear();
}

// One replacement template file per producer of a connection context: the page (or the table
// inside the built-in page) is that file with its tags replaced from the model.
TEST_F(PageProducerFixture, ReplacementTemplatePerProducer) {
  using Page = std::function<std::string(TqmHTTPThread&)>;
  // The page function chooses which producer of the context runs. The expected text is looked for
  // anywhere in its result, because a table entry appears inside a larger built-in page.
  struct Case {
    const char* file;
    const char* text;
    Page page;
    std::string expected;  // found in the page
  };
  // Names are taken from the tags themselves, so the expected pages follow the model's rows,
  // escaping included.
  const std::string s1 = Tag("<#StringInfo DataType=ItemName BatteryID=0 StringID=0>");
  const std::string b1 = Tag("<#BatteryInfo DataType=ItemName BatteryID=1>");
  // The templates name no battery or string. The indices come from the page's path, whose letter
  // case does not matter, and for a table entry from the row being produced. Each table again
  // starts with a heading pass without an element: the cell table is c; followed by four cells.
  const std::vector<Case> cases = {
      {"QuellmarkPageHeader.htm", "H<#GeneralInfo DataType=DateYYYYMMDD>", [](auto& t) { return t.Header(); },
       "H20260304"},
      {"QuellmarkPageFooter.htm", "F<#GeneralInfo DataType=TimeHHMM>", [](auto& t) { return t.Footer(); }, "F13:05"},
      {"SystemStatusPage.HTM", "S<#SystemInfo DataType=IsAlarmed>", [](auto& t) { return t.Content(); }, "SOK"},
      {"Info.htm", "I<#SystemInfo DataType=OperationStatus>", [](auto& t) { return t.InfoPage(); },
       "ISystem is NOT running"},
      {"SystemStoppedPage.htm", "X<#SystemInfo DataType=SystemStopTime>",
       [](auto& t) { return t.StoppedContent(); }, "XNo scan since program restart"},
      {"BatteryPage.HTM", "B<#BatteryInfo DataType=ItemName>", [](auto& t) { return t.GetBatteryPage("/Battery1"); },
       "B" + b1},
      {"StringPage.HTM", "<#StringInfo DataType=LinkedItemName><#StringVoltageAlarmStatus>",
       [](auto& t) { return t.GetStringPage("/battery0/string1"); },
       "<A HREF=\"Battery0/String1\">String: S2</A><table border"},
      {"BatteryTableEntry.htm", "b<#BatteryInfo DataType=LastVoltage>;", [](auto& t) { return t.Content(); },
       "<TABLE BORDER><TBODY>b;b0.0;b0.0;</TBODY></TABLE>"},
      {"StringTableEntry.htm", "s<#StringInfo DataType=ItemName>;", [](auto& t) { return t.GetBatteryPage("/battery0"); },
       "<TABLE BORDER><TBODY>s;s" + s1 + ";sString: S2;</TBODY></TABLE>"},
      {"CellTableEntry.htm", "c<#CellInfo DataType=LastVoltage>;",
       [](auto& t) { return t.GetStringPage("/battery0/string0"); },
       "<TABLE BORDER><TBODY>c;c0.000;c0.000;c0.000;c0.000;</TBODY></TABLE>"},
      {"TemperatureTableEntry.htm", "t<#TemperatureInfo DataType=ItemName>;",
       [](auto& t) { return t.GetStringPage("/battery0/string0"); }, "<TABLE BORDER><TBODY>t;tTP5;</TBODY></TABLE>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qmtest::WriteFile(dir.path() / c.file, c.text);
    TqmHTTPThreadSetup setup;
    setup.WorkingFolder = dir.path();
    setup.OnTag = [this](const std::string& name, plat::TTagParams& params) { return (*values)(name, params); };
    // Both routes end in the same values object, so a page must show what Tag gives for the same
    // element.
    setup.BatteryCount = model.S().Batteries().Count();
    setup.StringCount = [this](int b) { return model.Battery(b).StringCount(); };
    TqmHTTPThread context(setup);
    const std::string page = c.page(context);
    EXPECT_NE(page.find(c.expected), std::string::npos) << page;
    // No tag may be left anywhere in the page, which also covers the built-in parts around the
    // replacement.
    EXPECT_EQ(page.find("<#"), std::string::npos) << page;
    // One replacement at a time: a BatteryPage.HTM left behind would take the place of the
    // built-in battery page, and the StringTableEntry.htm case would then find no table in it.
    std::filesystem::remove(dir.path() / c.file);
  }
}

// Pages produced on server threads while the scan thread writes readings: each tag reads under the
// model's read guard (ThreadSanitizer checks the pairing), and the tables keep their shape.
TEST_F(PageProducerFixture, PagesWhileReadingsArrive) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Taken anew in each pass, so the readers get their turn between two writes; all the
      // readings of a pass become visible together.
      TModelWriteGuard g;
      TBattery_string& s1 = model.String(0, 0);
      s1.SetCurrent(-10.0 - i % 7);
      s1.StringVoltageAlarm().SetHighLimit(qmtest::Limit(50 + i % 3));
      s1.Ripple().SetValue(0.01 * (i % 5));
      // The remainders go round the four cells and keep the voltage between 2.000 and 2.099,
      // however long the writer runs.
      model.Cell(0, 0, i % 4).SetVoltage(2.0 + 0.001 * (i % 100), 1, 0);
      model.Cell(0, 0, i % 4).SetTemperature(20 + i % 10);
    }
  });
  std::vector<std::thread> readers;
  // The readers just count wrong tables; the total is checked on the test thread after they have
  // been joined.
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const std::string cells = Tag("<#StringCellSummary BatteryID=0 StringID=0>");
        size_t rows = 0;
        for (size_t at = cells.find("<TR><TD"); at != std::string::npos; at = cells.find("<TR><TD", at + 1)) ++rows;
        if (rows != 4) ++bad;
        // The text is dropped: these tags are here to read the current, limit and ripple values
        // that the writer is changing.
        Tag("<#StringVoltageAlarmStatus BatteryID=0 StringID=0><#SystemBatterySummary><#SystemThermalSummary>"
            "<#CurrentInfo DataType=LastCurrent BatteryID=0 StringID=0 CurrentID=0>");
      }
    });
  // The order matters: the writer runs until stop is set, so the readers are joined first to have
  // writes going on throughout, and stop must be set before the writer is joined.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

// Mutated tags (names, data types, indices far out of range or negative, broken quotes) and a
// mutated replacement entry template never raise nor crash; a good tag is answered afterwards.
TEST_F(PageProducerFixture, FuzzedTags) {
  // The last seed has a quoted value, so that mutations can break the quotes; two others hold two
  // tags in a row, so that damage to one can run into the next.
  const std::string seeds[] = {
      "<#CellInfo ContentType=TableRowData DataType=HighTAlarm BatteryID=0 StringID=0 CellID=3>",
      "<#CurrentInfo DataType=LastCurrent BatteryID=0 StringID=0 CurrentID=0>",
      "<#TemperatureInfo DataType=LowTAlarm BatteryID=0 StringID=0 TemperatureID=0>",
      "<#StringVoltageAlarmStatus BatteryID=0 StringID=0><#SystemThermalSummary>",
      "<#StringCellSummary BatteryID=0 StringID=0><#TemperatureTable BatteryID=1 StringID=0>",
      "<#SystemInfo ContentType=LastTableRowData DataType=TimeToNextVoltageScan>",
      "<#StringInfo DataType=LowIAlarm BatteryID=\"0\" StringID=1>",
  };
  // A failing text is printed with its check, so it can be tried again alone.
  std::mt19937 rng(qmtest::FuzzSeed(3204));
  for (int i = 0; i < 400; ++i) {
    // The seeds take turns. The last argument offers the characters that matter to tag syntax and
    // to indices, so many mutations stay close to a valid tag.
    const std::string text = qmtest::Mutate(seeds[i % std::size(seeds)], rng, "<#>=\"- 0123456789");
    EXPECT_NO_THROW(Tag(text)) << text;
    // Every fortieth text also becomes the cell entry template, ten times in all. As 40 and the
    // seven seeds have no common factor, each seed gets its turn, including the one that holds the
    // cell summary tag itself. The file stays in place for the rounds that follow.
    if (i % 40 == 0) {
      qmtest::WriteFile(dir.path() / "CellTableEntry.htm", text);
      EXPECT_NO_THROW(Tag("<#StringCellSummary BatteryID=0 StringID=0>")) << text;
    }
  }
  std::filesystem::remove(dir.path() / "CellTableEntry.htm");
  EXPECT_EQ(Tag("<#TemperatureInfo DataType=ItemName BatteryID=0 StringID=0 TemperatureID=0>"), "TP5");
}

// On a Fahrenheit display the readings and limits are converted, but a limit that is not set (0
// in Celsius) stays "Not set" instead of showing as 32.0.
TEST_F(PageProducerFixture, FahrenheitDisplayKeepsUnsetLimitsUnset) {
  model.Cell(0, 0, 0).SetHT_Limit(qmtest::Limit(40));
  // A setting for the whole program, so it is put back at the end. The checks between are EXPECT
  // and not ASSERT, because a failed ASSERT would return before that.
  DisplayInCelsius = false;
  // Limits convert as C times 1.8 plus 32: 40 gives 104.0, 45 gives 113.0 and 5 gives 41.0. Cell 1
  // has no temperature set and its 0 is converted as a reading to 32.0, while a limit of 0 is not
  // converted.
  const std::vector<TagCase> cases = {
      {"<#CellInfo DataType=HighTAlarm BatteryID=0 StringID=0 CellID=0>", "104.0"},
      {"<#CellInfo DataType=LowTAlarm BatteryID=0 StringID=0 CellID=0>", "Not set"},
      {"<#CellInfo DataType=LastTemperature BatteryID=0 StringID=0 CellID=1>", "32.0"},
      {"<#TemperatureInfo DataType=HighTAlarm BatteryID=0 StringID=0 TemperatureID=0>", "113.0"},
      {"<#TemperatureInfo DataType=LowTAlarm BatteryID=0 StringID=0 TemperatureID=0>", "41.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tag(c.tag), c.expected) << c.tag;
  DisplayInCelsius = true;
}

}  // namespace
