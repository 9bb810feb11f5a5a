// Tag values of the server-rendered pages over a model of two batteries: element values with
// their wrappers, missing elements and unknown tags giving nothing, the summary tables with their
// heading row, escaped names, and the history links built once under the cache's lock.

#include <gtest/gtest.h>

#include <thread>

#include "core/model/tests/SystemTestModel.h"
#include "net/HistoryLinksCache.h"
#include "net/qmHTTPPageProducer.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "testsupport/TestSupport.h"

namespace {

std::vector<systest::Row> Rows() {
  auto rows = systest::TwoBatteries();
  rows[1].battlbl = "A<b>&";  // a name that is markup
  return rows;
}

class PageProducerFixture : public ::testing::Test {
 protected:
  PageProducerFixture() : model(Rows()) {}
  void SetUp() override {
    model.Build();
    TqmTagValueSetup setup;
    setup.System = &model.S();
    setup.WorkingFolder = dir.path();
    setup.OperationText = [] { return std::string("System is NOT running"); };
    setup.HistoryFile = [this](int year) { return dir.path() / ("history" + std::to_string(year) + ".his"); };
    values = std::make_unique<TqmTagValues>(setup);
  }
  std::string Tag(const std::string& tagText) {
    return plat::ReplaceTags(tagText, [this](plat::TTag tag, const std::string& name, plat::TTagParams& params,
                                             std::string& out) {
      if (tag == plat::TTag::tgCustom) out = (*values)(name, params);
    });
  }
  systest::Model model;
  qmtest::TempDir dir;
  std::unique_ptr<TqmTagValues> values;
};

TEST_F(PageProducerFixture, TagValuesTable) {
  struct Case {
    const char* tag;
    const char* expected;
  };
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
  const std::string map = Tag("<#GeneralInfo DataType=LinkedItemName>");
  EXPECT_NE(map.find("<A HREF=\"/Battery0/String1\">"), std::string::npos) << map;
  EXPECT_EQ(map.find("A<b>"), std::string::npos);
}

TEST_F(PageProducerFixture, SummaryTablesHaveTheirHeadingRow) {
  const std::string batteries = Tag("<#SystemBatterySummary>");
  EXPECT_EQ(batteries.rfind("<TABLE BORDER><TBODY><TR><TH>Battery Name</TH>", 0), 0u) << batteries;
  EXPECT_NE(batteries.find("<A HREF=\"Battery1\">"), std::string::npos);
  const std::string cells = Tag("<#StringCellSummary BatteryID=0 StringID=0>");
  size_t rows = 0;
  for (size_t at = cells.find("<TR><TD"); at != std::string::npos; at = cells.find("<TR><TD", at + 1)) ++rows;
  EXPECT_EQ(rows, 4u) << cells;
  EXPECT_EQ(Tag("<#StringCellSummary BatteryID=0 StringID=9>").find("<TR><TD"), std::string::npos);
  // A replacement entry template in the working folder.
  qmtest::WriteFile(dir.path() / "BatteryTableEntry.htm", "<tr><td><#BatteryInfo DataType=LastVoltage></td></tr>");
  EXPECT_EQ(Tag("<#SystemBatterySummary>"), "<TABLE BORDER><TBODY><tr><td></td></tr><tr><td>0.0</td></tr>"
                                            "<tr><td>0.0</td></tr></TBODY></TABLE>");
}

TEST_F(PageProducerFixture, HistoryLinksAreBuiltOnceUnderTheLock) {
  const int year = std::stoi(plat::FormatDateTime("yyyy", plat::Now()));
  qmtest::WriteFile(dir.path() / ("history" + std::to_string(year) + ".his"), "x");
  qmtest::WriteFile(dir.path() / ("history" + std::to_string(year - 1) + ".his"), "x");
  THistoryLinksCache::Clear();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&] { s = values->HistoryFileLinks(); });
  for (auto& t : threads) t.join();
  const std::string expected = "History : <A HREF=\"/History/" + std::to_string(year) + "\">" + std::to_string(year) +
                               "</A> <A HREF=\"/History/" + std::to_string(year - 1) + "\">" +
                               std::to_string(year - 1) + "</A> ";
  for (const auto& s : seen) EXPECT_EQ(s, expected);
  std::filesystem::remove(dir.path() / ("history" + std::to_string(year - 1) + ".his"));
  EXPECT_EQ(values->HistoryFileLinks(), expected) << "kept for the run";
  THistoryLinksCache::Clear();
  EXPECT_NE(values->HistoryFileLinks(), expected);
  THistoryLinksCache::Clear();
}

}  // namespace
