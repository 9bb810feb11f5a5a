// The alarm CSV export: the line for each kind of record, stored times shown as local time, and a
// page of awkward names read back by Python's csv module and by Miller as a spreadsheet would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"

namespace {

using namespace storetest;

const char* const kHeader = "Id,Serial,Start,End,Type,Battery,String,Source,\"Cell / Probe\",Value,Units,Acknowledged,Status\r\n";

std::unique_ptr<TAlarmRecord> Record(int32_t id, const std::string& type, double value, int32_t endStyle) {
  auto r = std::make_unique<TAlarmRecord>();
  r->SetID(id);
  r->AlarmType = type;
  r->Value = value;
  r->EndStyle = endStyle;
  r->BatteryName = "Bank 1";
  r->StringName = "S1";
  r->DisplayName = "C 12";
  r->StartTime = plat::EncodeDateTime(2017, 10, 5, 11, 0, 0, 0);
  return r;
}

std::string OneLine(std::unique_ptr<TAlarmRecord> r, const std::string& prefix = "QM-") {
  TPagingResult page;
  page.Records->Add(r.release());
  const std::string text = AlarmsToCsv(page, prefix);
  EXPECT_EQ(text.rfind(kHeader, 0), 0u);
  return text.substr(std::string(kHeader).size());
}

TEST(AlarmCsv, LinesOfEachKindOfRecord) {
  ScopedTZ tz("UTC-1");
  struct Case {
    const char* name;
    std::unique_ptr<TAlarmRecord> rec;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({"temperature alarm", Record(7, "HT", 24.56789, esActive),
                   "7,QM-00000000007,\"2017-10-05 12:00:00\",,HT,\"Bank 1\",S1,TP,\"C 12\",24.568,°C,0,Active\r\n"});
  {
    auto r = Record(42, "SHV", 0, esEnded);  // a unit but no source; value 0
    r->EndTime = plat::EncodeDateTime(2017, 10, 5, 23, 30, 5, 0);
    r->Acknowledged = true;
    cases.push_back({"string voltage, ended", std::move(r),
                     "42,QM-00000000042,\"2017-10-05 12:00:00\",\"2017-10-06 00:30:05\",SHV,\"Bank 1\",S1,,\"C 12\","
                     "0.000,V,1,Ended\r\n"});
  }
  {
    auto r = Record(3, "XX", -1.25, esUserEnded);  // an unknown code: neither source nor unit
    r->BatteryName = "Bank \"A\", left";
    r->StringName = "";
    r->DisplayName = "Zelle 3";
    cases.push_back({"quotes and commas", std::move(r),
                     "3,QM-00000000003,\"2017-10-05 12:00:00\",,XX,\"Bank \"\"A\"\", left\",,,\"Zelle 3\",-1.250,,0,"
                     "\"User ended\"\r\n"});
  }
  {
    auto r = Record(123456789, "hv", 3.2, esEndedBySystem);  // lookups are case-sensitive
    r->BatteryName = "Батарея";  // beyond U+00FF: no quotes
    r->DisplayName = "C\t1";
    cases.push_back({"non-Latin text, a tab", std::move(r),
                     "123456789,QM-00123456789,\"2017-10-05 12:00:00\",,hv,Батарея,S1,,\"C\t1\",3.200,,0,"
                     "\"Ended by system\"\r\n"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OneLine(std::move(c.rec)), c.line);
  }
  EXPECT_EQ(OneLine(Record(42, "HV", 1, esActive), "X").substr(0, 16), "42,X00000000042,");
}

TEST(AlarmCsv, EmptyPageAndUnknownEndStyle) {
  TPagingResult empty;
  EXPECT_EQ(AlarmsToCsv(empty, "QM-"), kHeader);
  TPagingResult bad;
  bad.Records->Add(Record(1, "HV", 1, esActive).release());
  bad.Records->Add(Record(2, "HV", 1, 9).release());
  EXPECT_THROW(AlarmsToCsv(bad, "QM-"), std::out_of_range);
}

TEST(AlarmCsv, FormatUtcAsLocalFollowsDaylightSaving) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    TDateTime utc;
    const char* local;
  };
  const Case cases[] = {
      {TDateTime(), ""},
      {plat::EncodeDateTime(2017, 1, 15, 11, 0, 0, 0), "2017-01-15 12:00:00"},
      {plat::EncodeDateTime(2017, 7, 1, 10, 0, 0, 0), "2017-07-01 12:00:00"},
      {plat::EncodeDateTime(2017, 3, 26, 0, 59, 59, 0), "2017-03-26 01:59:59"},
      {plat::EncodeDateTime(2017, 3, 26, 1, 0, 0, 0), "2017-03-26 03:00:00"},
      {plat::EncodeDateTime(2017, 10, 29, 0, 30, 0, 0), "2017-10-29 02:30:00"},  // the repeated hour, twice
      {plat::EncodeDateTime(2017, 10, 29, 1, 30, 0, 0), "2017-10-29 02:30:00"},
      {plat::EncodeDateTime(2017, 10, 5, 0, 0, 0, 0), "2017-10-05 02:00:00"},    // a date alone
  };
  for (const Case& c : cases) EXPECT_EQ(FormatUtcAsLocal(c.utc), c.local) << c.utc.value;
  // Any time, seeded, in zones with summer time, offsets of 30 and 45 minutes and one of 30
  // minutes in summer: as the date-time pattern writes it, from the year 1 to 9999 and a run of
  // instants minutes apart over the last ten years (written from the remembered offsets).
  std::mt19937_64 random(1234);
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3", "Asia/Kathmandu",
                           "America/St_Johns", "Australia/Lord_Howe", "Europe/Amsterdam"}) {
    ScopedTZ other(zone);
    auto check = [](TDateTime t) {
      ASSERT_EQ(FormatUtcAsLocal(t), plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", plat::UTCToLocal(t))) << t.value;
    };
    for (int i = 0; i < 4000; ++i) {
      const double day = static_cast<double>(static_cast<int64_t>(random() % 3652059) - 693593);
      const double time = static_cast<double>(random() % 86400000) / 86400000.0;
      const TDateTime t(day >= 0 ? day + time : day - time);
      if (t.value != 0) check(t);
    }
    for (TDateTime t = plat::EncodeDate(2016, 1, 1); t < plat::EncodeDate(2026, 1, 1);
         t += static_cast<double>(random() % 7200) / 86400.0)
      check(t);
  }
}

// The Serial column is the prefix and the ID with at least 11 digits, as "%.11d" writes it.
TEST(AlarmCsv, SerialsOfEveryWidth) {
  for (const int32_t id : {1, 42, 99999999, 2147483647, -7}) {
    TPagingResult page;
    auto rec = std::make_unique<TAlarmRecord>();
    rec->SetID(id);
    rec->EndStyle = 2;
    page.Records->Add(rec.release());
    const std::string text = AlarmsToCsv(page, "X");
    const std::string want = std::to_string(id) + "," + plat::Format("X%.11d", id) + ",";
    EXPECT_EQ(text.substr(std::string(kHeader).size(), want.size()), want);
  }
}

// Hex of each field of each row, fields joined by '|', a line per row.
std::string HexRows(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += '|';
      for (unsigned char c : row[i]) {
        const char* digits = "0123456789abcdef";
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    out += '\n';
  }
  return out;
}

TEST(AlarmCsv, SpreadsheetReadersGetEveryValueBack) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  QM_REQUIRE_TOOL("mlr");
  ScopedTZ tz("UTC");
  qmtest::TempDir dir;
  const std::vector<std::string> names = {
      "Bank \"North\"", "Left, right", "  padded  ", "two\r\nlines", "Ünïcödé 電池 🔋", "plain", "", "=1+2",
  };
  std::vector<std::vector<std::string>> expected = {{"Id", "Serial", "Start", "End", "Type", "Battery", "String",
                                                     "Source", "Cell / Probe", "Value", "Units", "Acknowledged",
                                                     "Status"}};
  std::string csv;
  {
    TDataStore store((dir / "quellmark.db3").string());
    for (size_t i = 0; i < names.size(); ++i) {
      auto e = StartEvent(1, 2, static_cast<int32_t>(i), i % 2 ? "LT" : "HV", WallSeconds(2020, 2, 3, 4, 5, 6),
                          static_cast<float>(i) * 0.5f);
      e->BatteryLabel = names[i];
      e->StringLabel = names[names.size() - 1 - i];
      e->CellLabel = names[(i + 3) % names.size()];
      store.SaveAlarm(e.get());
      const std::string id = std::to_string(i + 1);
      expected.push_back({id, "P," + std::string(11 - id.size(), '0') + id, "2020-02-03 04:05:06", "",
                          i % 2 ? "LT" : "HV", names[i], names[names.size() - 1 - i], i % 2 ? "TP" : "Cell",
                          names[(i + 3) % names.size()], plat::Format("%.3f", i * 0.5), i % 2 ? "°C" : "V", "0",
                          "Active"});
    }
    const auto page = store.GetAlarms(ListQuery({}, {"ID"}));
    ASSERT_EQ(page->Records->Count(), static_cast<int32_t>(names.size()));
    csv = AlarmsToCsv(*page, "P,");
  }
  // As the web handler sends it: UTF-8 with the byte-order mark in front.
  qmtest::WriteFile(dir / "data.csv", "\xEF\xBB\xBF" + csv);
  const std::string file = (dir / "data.csv").string();

  const auto py = qmtest::Run(std::string(kPython) + " -c " + qmtest::ShellQuote(R"PY(
import csv, sys
with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    for row in csv.reader(f, dialect="excel"):
        print("|".join(v.encode("utf-8").hex() for v in row))
)PY") + " " + qmtest::ShellQuote(file) + " 2>&1");
  EXPECT_EQ(py.output, HexRows(expected));

  // Miller gives records keyed by the header; it reads a line break inside a field as LF.
  const auto mlr = qmtest::Run("mlr --icsv --ojson --infer-none cat " + qmtest::ShellQuote(file) + " | " + kPython +
                               " -c " + qmtest::ShellQuote(R"PY(
import json, sys
rows = json.load(sys.stdin)
print("|".join(k.encode("utf-8").hex() for k in rows[0].keys()))
for r in rows:
    print("|".join(v.encode("utf-8").hex() for v in r.values()))
)PY") + " 2>&1");
  std::vector<std::vector<std::string>> lf = expected;
  for (auto& row : lf)
    for (auto& v : row)
      for (size_t p; (p = v.find("\r\n")) != std::string::npos;) v.replace(p, 2, "\n");
  EXPECT_EQ(mlr.output, HexRows(lf));
  EXPECT_EQ(lf[0].size(), 13u);
}

}  // namespace
