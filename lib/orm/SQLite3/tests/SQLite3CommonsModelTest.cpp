// The data model: construction limits and messages, the clone and parameter-table constructors,
// AddTable, lookups, URIs, SQL texts, record references, actions and events, edit locks.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorDates.h"
#include "platform/typeinfo/Describe.h"

using namespace kor;
using namespace ormtest;

namespace modeltest {

// Each N gives a distinct record class without fields of its own, so a test can fill a model with
// many tables without declaring them one by one.
template <int N>
class TModelGen : public TSQLRecord {
  BOOST_DESCRIBE_CLASS(TModelGen, (TSQLRecord), (), (), ())
};
template <int N>
const plat::TTypeInfo* QmTypeInfo(TModelGen<N>*) {
  // Slot and name are static per N. BuildClass gets only the name's character pointer, so the
  // string has to outlive the call.
  static plat::typeinfo_detail::TTypeSlot slot;
  static const std::string name = "TModelGen" + std::to_string(N);
  return plat::typeinfo_detail::BuildClass<TModelGen<N>>(slot, name.c_str(), "uOrmTest", plat::typeinfo_detail::NoExtra{});
}
// Expands the sequence 0..n-1 into the class infos of TModelGen<0> to TModelGen<n-1>, so a class's
// N is also its table index in the model.
template <size_t... I>
std::vector<TSQLRecordClass> Gen(std::index_sequence<I...>) {
  return {plat::ClassInfoFor<TModelGen<static_cast<int>(I)>>()...};
}

enum TUserAction : uint8_t { actNone, actMarkAsRead, actDeleteAll };
BOOST_DESCRIBE_ENUM(TUserAction, actNone, actMarkAsRead, actDeleteAll)
QM_DECLARE_TYPEINFO(TUserAction);
QM_TYPEINFO_ENUM(TUserAction)

}  // namespace modeltest

using namespace modeltest;

namespace {

// Runs f and returns the message of the E it raises. Other exception types pass through, and the
// marker text makes a comparison fail when nothing was raised.
template <class E, class F>
std::string RaisedBy(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing raised>";
}

// Short names for the test records. A name that isn't listed gives TCellRow, which is how
// C("cellrow") finds it.
TSQLRecordClass C(const char* which) {
  const std::string w = which;
  if (w == "cycle") return plat::ClassInfoFor<TCycleRecord>();
  if (w == "event") return plat::ClassInfoFor<TEventRecord>();
  if (w == "alarm") return plat::ClassInfoFor<TAlarmRecord>();
  if (w == "people") return plat::ClassInfoFor<TPeople>();
  if (w == "row") return plat::ClassInfoFor<TStringRow>();
  if (w == "cells") return plat::ClassInfoFor<TStringCells>();
  return plat::ClassInfoFor<TCellRow>();
}

}  // namespace

TEST(SQLModel, ConstructionLimits) {
  // 200 generated classes plus 56 times TPeople make 256 tables, the most a model takes. TablesMax
  // is the highest index, so it is 255. One more table makes the 257 of the message.
  std::vector<TSQLRecordClass> tables = Gen(std::make_index_sequence<200>());
  while (tables.size() < 256) tables.push_back(C("people"));
  { TSQLModel ok(tables); EXPECT_EQ(ok.TablesMax(), 255); }
  tables.push_back(C("people"));
  EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLModel m(tables); }), "TSQLModel has too many Tables: 257>256");
  // The cast selects the constructor that clones a model.
  EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLModel m(static_cast<const TSQLModel*>(nullptr)); }),
            "TSQLModel.Create(CloneFrom=nil)");
  // A many-to-many field needs its pivot class among the tables, in any position.
  EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLModel m({C("row"), C("cycle")}); }),
            "TSQLModel must include TStringCells for TStringRow.Cells");
  TSQLModel withPivot({C("row"), C("cycle"), C("cellrow"), C("cells")});
  EXPECT_EQ(withPivot.GetTableIndex(C("cells")), 3);
  // The failed models left no back-link behind.
  EXPECT_EQ(TSQLRecord::RecordProps(C("row"))->Model, &withPivot);
}

TEST(SQLModel, ParameterTableConstructor) {
  // The class comes first in the struct, so the constructor can step through the array by the
  // given size and read one class per element.
  struct TParams {
    TSQLRecordClass Table;
    char Other[64];
  };
  TParams params[2] = {{C("cycle"), {}}, {C("alarm"), {}}};
  // The two classes of the array get indexes 0 and 1, and the extra list follows at 2.
  TSQLModel m(&params[0].Table, 2, sizeof(TParams), {C("people")}, "root");
  ASSERT_EQ(m.TablesMax(), 2);
  EXPECT_EQ(m.Tables()[1], C("alarm"));
  EXPECT_EQ(m.Tables()[2], C("people"));
  // A count of 0 is refused, and so is an element size of 60, which is less than the 72 bytes of
  // TParams in a 64-bit build. The null array below fails with the same message.
  for (auto bad : {std::make_pair(0, 72), std::make_pair(2, 60)})
    EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLModel x(&params[0].Table, bad.first, bad.second, {}); }),
              "TSQLModel.Create(TabParameters?)");
  EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLModel x(nullptr, 1, 72, {}); }), "TSQLModel.Create(TabParameters?)");
}

TEST(SQLModel, Lookups) {
  TSQLModel m({C("cycle"), C("event"), C("alarm")}, "root");
  EXPECT_EQ(m.GetTableIndex(RawUTF8("eventrecord")), 1);
  EXPECT_EQ(m.GetTableIndex("ALARMRECORD"), 2);
  // The whole table name has to match, apart from case; a part of it finds nothing.
  EXPECT_EQ(m.GetTableIndex("Alarm"), -1);
  EXPECT_EQ(m.GetTable("cyclerecord"), C("cycle"));
  EXPECT_EQ(m.GetTableExactClass("eventrecord"), nullptr);
  // This lookup wants the class name with its leading T, not the table name, and ignores case as
  // well.
  EXPECT_EQ(m.GetTableExactClass("teventrecord"), C("event"));
  EXPECT_EQ(m.GetTableExactClass("TEVENTRECORDX"), nullptr);
  // With unique set, a select from several tables gives -1; without it the first table counts.
  // Spaces around the names don't matter, and a subselect or an unknown table gives -1.
  struct Case {
    const char* sql;
    bool unique;
    int32_t index;
  } cases[] = {
      {"select * from EventRecord,AlarmRecord where 1", true, -1},
      {"select * from EventRecord , AlarmRecord", false, 1},
      {"SELECT ID FROM  alarmrecord WHERE x", true, 2},
      {"select 1", false, -1},
      {"select * from (select 1)", false, -1},
      {"select * from Unknown", false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(m.GetTableIndexFromSQLSelect(c.sql, c.unique), c.index) << c.sql;
  auto r = m.NewRecord("AlarmRecord");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RecordClass(), C("alarm"));
  EXPECT_EQ(m.NewRecord("none"), nullptr);
  // The flag asks for a text field even if it isn't unique. Without it only a unique field counts,
  // and this class has none.
  EXPECT_EQ(m.GetMainFieldName(C("cycle"), true), "BatteryName");
  EXPECT_EQ(m.GetMainFieldName(C("cycle"), false), "");
  EXPECT_EQ(m.GetMainFieldName(nullptr), "");
  TSQLModel p({C("people")});
  EXPECT_TRUE(p.GetIsUnique(C("people"), TSQLRecord::RecordProps(C("people"))->FieldIndex("Name")));
  // A field index out of range, or a class outside the model, answers false instead of raising.
  EXPECT_FALSE(p.GetIsUnique(C("people"), 70));
  EXPECT_FALSE(p.GetIsUnique(C("cycle"), 0));
  // Record references: the sftID field of the event table.
  ASSERT_EQ(m.RecordReferences().size(), 1u);
  EXPECT_EQ(m.RecordReferences()[0].TableIndex, 1);
  EXPECT_EQ(m.RecordReferences()[0].FieldRecordClass, C("cycle"));
  EXPECT_EQ(*m.RecordReferences()[0].FieldName, "Cycle");
}

TEST(SQLModel, URIsAndReferences) {
  TSQLModel m(Gen(std::make_index_sequence<65>()), "root");
  EXPECT_EQ(m.getURI(plat::ClassInfoFor<TModelGen<3>>()), "root/ModelGen3");
  EXPECT_EQ(m.getURIID(plat::ClassInfoFor<TModelGen<3>>(), 5), "root/ModelGen3/5");
  EXPECT_EQ(m.getURICallBack("Stats", nullptr, 0), "root/Stats");
  // A reference is ID * 64 + table index: 10 * 64 + 3 = 643.
  EXPECT_EQ(m.RecordReference(plat::ClassInfoFor<TModelGen<3>>(), 10), 643);
  // Index 64 doesn't fit below the factor of 64, so no reference can be made and the result is 0,
  // as it is for ID 0.
  EXPECT_EQ(m.RecordReference(plat::ClassInfoFor<TModelGen<64>>(), 10), 0);
  EXPECT_EQ(m.RecordReference(plat::ClassInfoFor<TModelGen<3>>(), 0), 0);
  TSQLModel noRoot({C("event")}, "");
  // With an empty root the URI has no leading slash.
  EXPECT_EQ(noRoot.getURI(C("event")), "EventRecord");
  EXPECT_EQ(m.GetSQLCreate(0), "CREATE TABLE ModelGen0(ID INTEGER PRIMARY KEY AUTOINCREMENT);");
  // 65 tables end at index 64, so 65 is out of range and gives an empty text.
  EXPECT_EQ(m.GetSQLCreate(65), "");
  TSQLModel a({C("alarm")});
  EXPECT_EQ(a.GetSQLAddField(0, 0), TSQLRecord::RecordProps(C("alarm"))->SQLAddField(0));
  EXPECT_EQ(a.GetSQLAddField(1, 0), "");
}

TEST(SQLModel, SharedClassesAndClone) {
  auto first = std::make_unique<TSQLModel>(std::vector<TSQLRecordClass>{C("cycle"), C("event")});
  TSQLModel second({C("event")});
  // A class's properties link back to one model only. Other models holding the class have to look
  // through their own tables.
  EXPECT_EQ(TSQLRecord::RecordProps(C("event"))->ModelTableIndex, 1);  // the first model keeps it
  EXPECT_EQ(second.GetTableIndex(C("event")), 0);                      // found by search
  TSQLModel clone(first.get());
  EXPECT_EQ(clone.Tables(), first->Tables());
  EXPECT_EQ(clone.Root(), first->Root());
  // Destroying the first model releases its link, so the next new model takes the class over
  // although second and clone still list it.
  first.reset();
  // The classes are usable by a new model afterwards.
  TSQLModel third({C("alarm"), C("event")});
  EXPECT_EQ(TSQLRecord::RecordProps(C("event"))->Model, &third);
  EXPECT_EQ(third.GetTableIndex(C("event")), 1);
}

TEST(SQLModel, AddTableAndLocks) {
  TSQLModel m({C("cycle")});
  TCycleRecord rec;
  rec.SetID(4);
  EXPECT_FALSE(m.UnLock(&rec));  // before the first lock
  EXPECT_TRUE(m.Lock(&rec));
  EXPECT_TRUE(m.isLocked(C("cycle"), 4));
  int32_t index = -1;
  EXPECT_TRUE(m.AddTable(C("alarm"), &index));
  // The index parameter is optional and receives the new table's position. Adding the same class
  // again is refused.
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(m.AddTable(C("alarm")));
  EXPECT_EQ(m.GetTableIndex("alarmrecord"), 1);
  // A table added after the first lock can be locked too.
  EXPECT_TRUE(m.Lock(C("alarm"), 9));
  EXPECT_TRUE(m.isLocked(C("alarm"), 9));
  // The row is locked already. The next two calls fail because index 5 and TPeople aren't in the
  // model.
  EXPECT_FALSE(m.Lock(C("alarm"), 9));
  EXPECT_FALSE(m.Lock(5, 1));
  EXPECT_FALSE(m.Lock(C("people"), 1));
  EXPECT_TRUE(m.UnLock(C("alarm"), 9));
  m.UnLockAll();
  EXPECT_FALSE(m.isLocked(&rec));
  // A null record counts as not locked.
  EXPECT_FALSE(m.isLocked(nullptr));
}

TEST(SQLModel, ActionsAndEvents) {
  TSQLModel m({C("cycle")});
  EXPECT_EQ(m.ActionName(1), u"");
  EXPECT_TRUE(m.SetActions(plat::TypeInfoOf<TUserAction>()));
  // The text is made from the name of value 1, actMarkAsRead: the lower-case prefix goes and the
  // capitals become word breaks.
  EXPECT_EQ(m.ActionName(1), u"Mark as read");
  // An integer type isn't an enumeration, so it is refused and the event names stay empty.
  EXPECT_FALSE(m.SetEvents(plat::TypeInfoOf<int32_t>()));
  EXPECT_EQ(m.EventName(0), u"");
}

TEST(SQLModel, CloneSharesVirtualTableModules) {
  // 300 lies outside the numbers the other tests generate, so changing this class's kind doesn't
  // affect theirs.
  const TSQLRecordClass table = plat::ClassInfoFor<TModelGen<300>>();
  const plat::TClassInfo* module = plat::ClassInfoFor<TSQLLog>();  // any class stands for a module here
  TSQLModel source({C("cycle"), table});
  TSQLModel clone(&source);
  EXPECT_TRUE(clone.VirtualTableRegister(table, module));
  EXPECT_EQ(TSQLRecord::RecordProps(table)->Kind(), rCustomAutoID);
  EXPECT_EQ(source.VirtualTableModule(table), module);  // registered through the clone, seen by both
  EXPECT_EQ(clone.VirtualTableModule(table), module);
  EXPECT_EQ(source.VirtualTableModule(C("cycle")), nullptr);
  // A new model (not a clone) resets the kind; a clone keeps it.
  TSQLModel keep(&clone);
  EXPECT_EQ(TSQLRecord::RecordProps(table)->Kind(), rCustomAutoID);
  TSQLModel reset({table});
  EXPECT_EQ(TSQLRecord::RecordProps(table)->Kind(), rSQLite3);
}

namespace {
// Held outside the test because the getter is a lambda without captures and can't reach a local
// variable.
const TSQLModel* gClientModel = nullptr;
}  // namespace

TEST(SQLModel, TablesShowReferencesThroughTheClientsModel) {
  // Record references and time-log cells of a result, shown and searched with a client's model.
  TSQLModel m({C("cycle"), C("event"), C("alarm")}, "root");
  gClientModel = &m;
  // Only a non-null client leads to a model, so passing nullptr below shows what a table does
  // without one.
  SetSQLRestModelGetter([](const plat::TObject* Client) { return Client ? gClientModel : nullptr; });
  const int64_t logged = Iso8601TextToTimeLog("2024-05-06T07:08:09");
  // The references are 5 * 64 + 2 = 322, row 5 of table 2 (AlarmRecord), and 7 * 64 + 1 = 449, row
  // 7 of table 1 (EventRecord).
  const std::string json = R"([{"ID":1,"Ref":)" + std::to_string(5 * 64 + 2) + R"(,"Logged":0},{"ID":2,"Ref":)" +
                           std::to_string(7 * 64 + 1) + R"(,"Logged":)" + std::to_string(logged) + "}]";
  TSQLTableJSON t({plat::ClassInfoFor<TAllKinds>()}, "", json);
  const int32_t ref = t.FieldIndex("Ref"), log = t.FieldIndex("Logged");
  ASSERT_EQ(t.FieldType(ref), sftRecord);
  plat::TObject client;
  std::u16string text;
  EXPECT_EQ(t.ExpandAsString(1, ref, &client, text), sftRecord);
  EXPECT_EQ(text, u"AlarmRecord 5");
  EXPECT_EQ(t.ExpandAsString(1, ref, nullptr, text), sftUTF8Text);  // no client: the number
  EXPECT_EQ(text, u"322");
  // The search starts at row 1 and returns the matching row, or 0 for none. The table name can
  // only be found through the client's model.
  EXPECT_EQ(t.SearchValue("EVENTRECORD", 1, ref, &client), 2);
  EXPECT_EQ(t.SearchValue("EVENTRECORD", 1, ref, nullptr), 0);
  // Date and time are both found in the shown form of the time-log cell. Row 1 holds 0 and doesn't
  // match.
  EXPECT_EQ(t.SearchValue("2024-05-06", 1, log), 2);
  EXPECT_EQ(t.SearchValue("07:08:09", 1, log), 2);
  // Sorting by reference: table index first (event = 1 before alarm = 2).
  t.SortFields(ref);
  // As plain numbers 322 would stay before 449; sorted by table first, the event reference moves
  // up, so row 1 now holds ID 2.
  EXPECT_EQ(t.GetAsInteger(1, 0), 2);
  // Records made by the table are freed with it.
  TSQLRecord* r = t.NewRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RecordClass(), plat::ClassInfoFor<TAllKinds>());
  EXPECT_EQ(t.NewRecord(C("cycle"))->RecordClass(), C("cycle"));
  // The getter outlives the test while m doesn't, so it has to be removed before m goes out of
  // scope.
  SetSQLRestModelGetter(nullptr);
}
