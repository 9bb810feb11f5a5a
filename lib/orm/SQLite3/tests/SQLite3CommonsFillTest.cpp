// Filling records from result tables: the column map and its name checks, the row walk, the
// one-shot fills from a table, JSON texts and another record.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "OrmTestRecords.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace ormtest;

namespace {

// The class list is empty, so the table knows no record type and the columns can only be matched
// by the names in the JSON. The caller owns the table and has to keep it alive while a record is
// prepared on it.
std::unique_ptr<TSQLTableJSON> Table(const std::string& json) {
  return std::make_unique<TSQLTableJSON>(TClasses{}, "", json);
}

}  // namespace

TEST(SQLRecordFill, MapsKnownColumnsOnly) {
  auto t = Table(R"([{"ID":5,"BatteryNo":3,"Unknown":"x","AlarmType":null}])");
  TAlarmRecord a;
  a.AlarmType = "before";
  a.FillPrepare(t.get());
  // ID counts as a mapped column beside BatteryNo and AlarmType; Unknown has no field and is left
  // out.
  EXPECT_EQ(a.FillContext()->TableMapCount(), 3);
  ASSERT_TRUE(a.FillOne());
  EXPECT_EQ(a.ID(), 5);
  EXPECT_EQ(a.BatteryNo, 3);
  EXPECT_EQ(a.AlarmType, "");  // a NULL cell clears the field
  EXPECT_FALSE(a.FillOne());
}

// ctnMustExist accepts only columns prefixed with the table name, in either case. ctnTrimExisting
// drops the prefix if there is one. ctnNoCheck compares the whole name, so a prefixed column
// matches no field and Value stays 0.
TEST(SQLRecordFill, TableNameChecks) {
  struct Case {
    TSQLCheckTableName check;
    const char* json;
    double value;
  } cases[] = {
      {ctnMustExist, R"([{"ALARMRECORD.Value":1.5}])", 1.5},
      {ctnMustExist, R"([{"alarmrecord.Value":1.5}])", 1.5},
      {ctnMustExist, R"([{"Value":2.5}])", 0},
      {ctnTrimExisting, R"([{"ALARMRECORD.Value":1.5}])", 1.5},
      {ctnTrimExisting, R"([{"Value":2.5}])", 2.5},
      {ctnNoCheck, R"([{"ALARMRECORD.Value":1.5}])", 0},
  };
  for (const Case& c : cases) {
    auto t = Table(c.json);
    TAlarmRecord a;
    a.FillPrepare(t.get(), c.check);
    a.FillOne();
    EXPECT_EQ(a.Value, c.value) << c.json << " " << int(c.check);
  }
}

TEST(SQLRecordFill, WalkRewindAndClose) {
  auto t = Table(R"([{"ID":1,"BatteryNo":10},{"ID":2,"BatteryNo":20},{"ID":3,"BatteryNo":30}])");
  TCycleRecord c;
  EXPECT_FALSE(c.FillOne());  // nothing prepared
  EXPECT_FALSE(c.FillRewind());
  c.FillPrepare(t.get());
  std::vector<int32_t> seen;
  while (c.FillOne()) seen.push_back(c.BatteryNo);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30}));
  // Rewinding puts the walk back before the first row, so it is the next FillOne that loads ID 1.
  EXPECT_TRUE(c.FillRewind());
  ASSERT_TRUE(c.FillOne());
  EXPECT_EQ(c.ID(), 1);
  // Rows beyond the table fill nothing; another record can be filled from the same map.
  c.FillRow(9);
  EXPECT_EQ(c.ID(), 1);
  TCycleRecord other;
  // Data rows count from 1, so row 3 is the last one here.
  c.FillRow(3, &other);
  EXPECT_EQ(other.ID(), 3);
  EXPECT_EQ(other.BatteryNo, 30);
  c.FillClose();
  EXPECT_FALSE(c.FillOne());
  EXPECT_EQ(c.FillTable(), nullptr);
}

TEST(SQLRecordFill, OwnedTableIsFreedWithTheFill) {
  auto* t = new TSQLTableJSON(TClasses{}, "", RawUTF8(R"([{"ID":1}])"));
  // This hands the table to the record that is prepared on it, which is why the test has no
  // delete. The inner scope ends the record's life before the test does.
  t->SetOwnerMustFree(true);
  {
    TCycleRecord c;
    c.FillPrepare(t);
    EXPECT_TRUE(c.FillOne());
  }  // AddressSanitizer reports the table if it leaks
}

// All 70 columns carry the same name, so each mapped one writes the same field and the last one
// wins. The map takes 64 columns, with values 0..63, so BatteryNo ends as 63 and not 69.
TEST(SQLRecordFill, MoreThan64ColumnsAreNotAllMapped) {
  std::string json = "[{";
  for (int i = 0; i < 70; ++i) json += std::string(i ? "," : "") + "\"BatteryNo\":" + std::to_string(i);
  json += "}]";
  auto t = Table(json);
  qmtest::TempDir dir;
  TKorLogFamily* family = TKorLog::FamilyOf<TSQLLog>();
  family->SetDestinationPath(dir.str());
  // Only errors are logged, into the test's own directory, so that the message about the full map
  // can be found there.
  family->SetLevel({sllError});
  TCycleRecord c;
  c.FillPrepare(t.get());
  EXPECT_EQ(c.FillContext()->TableMapCount(), 64);
  // The flush has to come before the files are read, or the message could still be in the log's
  // buffer.
  family->KorLog()->Flush(true);
  std::string logged;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) logged += qmtest::ReadFile(e.path());
  // The log family is shared beyond this test, so its levels are switched off again.
  family->SetLevel({});
  EXPECT_NE(logged.find("Exceeds fTableMap[] size"), std::string::npos) << logged;
  ASSERT_TRUE(c.FillOne());
  EXPECT_EQ(c.BatteryNo, 63);
}

TEST(SQLRecordFill, FillFromTexts) {
  TPeople p;
  // In the compact form the first fieldCount values are the column names and the cells follow:
  // ID=7, Name="x".
  p.FillFrom(RawUTF8(R"({"fieldCount":2,"values":["ID","Name",7,"x"]})"));
  EXPECT_EQ(p.ID(), 7);
  EXPECT_EQ(p.Name, "x");
  TPeople q;
  // A single object works too: RowID sets the ID, the escaped quote is decoded and the unknown
  // Nope is skipped.
  q.FillFrom(RawUTF8(R"({"RowID":8,"Name":"y\"z","Age":41,"Nope":1})"));
  EXPECT_EQ(q.ID(), 8);
  EXPECT_EQ(q.Name, "y\"z");
  EXPECT_EQ(q.Age, 41);
  TPeople r;
  // The second argument picks the row, here the object with ID 2. A one-shot fill leaves no table
  // attached to the record.
  r.FillFrom(RawUTF8(R"([{"ID":1,"Name":"a","Age":1},{"ID":2,"Name":"b","Age":3}])"), 2);
  EXPECT_EQ(r.ID(), 2);
  EXPECT_EQ(r.Name, "b");
  EXPECT_EQ(r.FillTable(), nullptr);
  TPeople s;
  s.FillFrom(RawUTF8("no object here"));
  EXPECT_EQ(s.ID(), 0);
}

TEST(SQLRecordFill, FillFromTableCopiesItsState) {
  auto t = Table(R"([{"ID":4,"Name":"n"}])");
  t->SetInternalState(17);
  TPeople p;
  p.FillFrom(t.get(), 1);
  EXPECT_EQ(p.ID(), 4);
  EXPECT_EQ(p.InternalState(), 17u);
  EXPECT_EQ(p.FillTable(), nullptr);
}

TEST(SQLRecordFill, FillFromRecordAndValue) {
  TAlarmRecord a;
  a.SetID(9);
  a.AlarmType = "High";
  a.Value = 2.5;
  TAlarmNote n;
  n.FillFrom(&a);  // a descendant takes the fields but not the ID
  EXPECT_EQ(n.ID(), 0);
  EXPECT_EQ(n.AlarmType, "High");
  EXPECT_EQ(n.Value, 2.5);
  TAlarmRecord b;
  b.FillFrom(&a);
  EXPECT_EQ(b.ID(), 9);
  TCycleRecord c;
  c.FillFrom(&a);  // unrelated class: nothing
  EXPECT_EQ(c.BatteryNo, 0);
  // FillValue ignores the case of the name and takes "rowid" as the ID. The unknown name at the
  // end only has to pass without raising.
  b.FillValue("rowid", "12");
  EXPECT_EQ(b.ID(), 12);
  b.FillValue("value", "3.25");
  EXPECT_EQ(b.Value, 3.25);
  b.FillValue("Nope", "1");
}

TEST(SQLRecordFill, MappedFieldsWriter) {
  auto t = Table(R"([{"ID":4,"Name":"n","Age":3}])");
  TPeople p;
  p.FillPrepare(t.get());
  ASSERT_TRUE(p.FillOne());
  auto W = std::make_unique<TJSONSerializer>(nullptr, false, false, 0);
  p.FillContext()->SetMappedFieldsExpandedJSONWriter(&p, *W);
  EXPECT_TRUE(W->Expand());
  EXPECT_TRUE(W->WithID());
  // Field order: Age is declared before Name.
  EXPECT_EQ(W->ColNames, (std::vector<RawUTF8>{"\"RowID\":", "\"Age\":", "\"Name\":"}));
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(plat::ClassInfoFor<TPeople>());
  // The ID has no bit in the field set; WithID reports it instead. The bit positions come from
  // FieldIndex, so the check doesn't depend on the declaration order.
  EXPECT_EQ(W->Fields(), (TSQLFieldBits(1) << props->FieldIndex("Name")) | (TSQLFieldBits(1) << props->FieldIndex("Age")));
}
