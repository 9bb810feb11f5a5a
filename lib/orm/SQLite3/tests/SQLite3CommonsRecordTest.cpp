// Record metadata and records: field collection and its refusals, column lists and SQL fragments,
// CREATE texts by kind, JSON and SQL values, comparisons, variant records, filters and validation,
// time stamps; full-text, R-tree and many-to-many records; record references and locks.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorUTF8.h"
#include "platform/Clock.h"
#include "platform/typeinfo/Describe.h"

using namespace kor;
using namespace ormtest;

// ---- classes that only these tests need ---------------------------------------------------------------

namespace ormtest2 {

// 63 and 64 published properties through one indexed accessor.
class TWide63 : public TSQLRecord {
 public:
  // The index comes from the property description, not from the caller's object, so this one
  // accessor pair serves F0 to F63.
  int32_t Get(int32_t i) const { return v[i]; }
  void Set(int32_t i, int32_t x) { v[i] = x; }
  // One slot more than TWide63 publishes, so that F63, which TWide64 adds, has storage in the base
  // class. All slots start at zero.
  int32_t v[64] = {};
};
// Adds no data of its own. Its description publishes one more property on the inherited accessors,
// which brings the total from 63 to 64.
class TWide64 : public TWide63 {};
BOOST_DESCRIBE_STRUCT(TWide63, (TSQLRecord), ())
QM_TYPEINFO_CLASS_WITH(TWide63, "uOrmTest", [](auto& b) {
  // Publishes F0 to F62, and the last argument is the index handed to Get and Set. F62, for
  // example, reads and writes v[62].
  for (int i = 0; i < 63; ++i) b.template Property<&TWide63::Get, &TWide63::Set>("F" + std::to_string(i), i);
})
BOOST_DESCRIBE_STRUCT(TWide64, (TWide63), ())
QM_TYPEINFO_CLASS_WITH(TWide64, "uOrmTest", [](auto& b) {
  // Index 63 is the last slot of v, so a 65th property would need a larger array first.
  b.template Property<&TWide63::Get, &TWide63::Set>("F63", 63);
})

// Refused definitions.
class TNamed : public TSQLRecord {
 public:
  RawUTF8 Name;
};
// C++ keeps Name and name apart as two members, but field names are compared without regard to
// case, so the inherited Name and this one collide.
class TDupName : public TNamed {
 public:
  RawUTF8 name;
};
// The ID column already answers to the name RowID, so a published field of that name would be
// ambiguous.
class TWithRowID : public TSQLRecord {
 public:
  int32_t RowID = 0;
};
// Neither array is given an index in the description, so both carry the same default one, and the
// second, B, is reported as a duplicate of A.
class TTwoArrays : public TSQLRecord {
 public:
  std::vector<int32_t> A, B;
};
// Has the Dest side but no Source, so there is no field from which the pivot could take its source
// class.
class TBadPivot : public TSQLRecordMany {
 public:
  TSQLRecordSlot<TCellRow> Dest;
};
// A plain pointer instead of a TSQLRecordSlot. The refusal depends on the member's type and not on
// its value, so the null default makes no difference.
class TRawRef : public TSQLRecord {
 public:
  TCycleRecord* Owner = nullptr;
};
// Title alone would be acceptable for full-text search. Pages is the offending field, since
// columns of such a table have to be text.
class TBadFTS : public TSQLRecordFTS4 {
 public:
  RawUTF8 Title;
  int32_t Pages = 0;
};
// Three coordinates cannot form min and max pairs. Together with the ID they make four columns,
// where an R-tree needs an odd number such as 3 or 5.
class TOddTree : public TSQLRecordRTree {
 public:
  double MinX = 0, MaxX = 0, Extra = 0;
};
// The number of columns is right here (ID, MinX, MaxX), so the refusal can come from nothing but
// the integer type of MaxX.
class TIntTree : public TSQLRecordRTree {
 public:
  double MinX = 0;
  int32_t MaxX = 0;
};
BOOST_DESCRIBE_STRUCT(TNamed, (TSQLRecord), (Name))
QM_TYPEINFO_CLASS(TNamed, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TDupName, (TNamed), (name))
QM_TYPEINFO_CLASS(TDupName, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TWithRowID, (TSQLRecord), (RowID))
QM_TYPEINFO_CLASS(TWithRowID, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TTwoArrays, (TSQLRecord), (A, B))
QM_TYPEINFO_CLASS(TTwoArrays, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TBadPivot, (TSQLRecordMany), (Dest))
QM_TYPEINFO_CLASS(TBadPivot, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TRawRef, (TSQLRecord), (Owner))
QM_TYPEINFO_CLASS(TRawRef, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TBadFTS, (TSQLRecordFTS4), (Title, Pages))
QM_TYPEINFO_CLASS(TBadFTS, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TOddTree, (TSQLRecordRTree), (MinX, MaxX, Extra))
QM_TYPEINFO_CLASS(TOddTree, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TIntTree, (TSQLRecordRTree), (MinX, MaxX))
QM_TYPEINFO_CLASS(TIntTree, "uOrmTest")

// A record of a program-defined virtual table, its module class, and one without a column.
class TVirtualPeople : public TSQLRecordVirtual {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  // A record-typed field has no SQL column, so the expected SELECT and CREATE texts list Name and
  // Age and leave this one out.
  TSummaryData Summary;
};
// Its one field is record-typed and therefore has no column, which leaves the CREATE text with
// nothing to declare.
class TEmptyVirtual : public TSQLRecordVirtualTableForcedID {
 public:
  TSummaryData Summary;
};
// A stand-in of the module class: the real one would bring the REST layer into this test.
namespace standin {
// The class name matters: the module name is what remains after the leading TSQLVirtualTable, here
// JSON, and it ends up in the USING part of the CREATE text. Renaming the class would change the
// expected texts.
class TSQLVirtualTableJSON : public plat::TObject {};
}  // namespace standin
BOOST_DESCRIBE_STRUCT(TVirtualPeople, (TSQLRecordVirtual), (Name, Age, Summary))
QM_TYPEINFO_CLASS(TVirtualPeople, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TEmptyVirtual, (TSQLRecordVirtualTableForcedID), (Summary))
QM_TYPEINFO_CLASS(TEmptyVirtual, "uOrmTest")
namespace standin {
BOOST_DESCRIBE_STRUCT(TSQLVirtualTableJSON, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLVirtualTableJSON, "uOrmTest")
}  // namespace standin

// A rule that always fails without a message.
class TKorValidateNeverOK : public TKorValidate {
 public:
  // Leaves the message parameter untouched, so the caller has to make up a text from the name of
  // the rule's class.
  bool Process(int32_t, const RawUTF8&, std::u16string&) override { return false; }
};

// Classes TGen0 .. TGen64, for models with more than 64 tables.
template <int N>
class TGenTable : public TSQLRecord {
  // Described inside the class because the outside macro names one concrete type and cannot cover
  // a whole template.
  BOOST_DESCRIBE_CLASS(TGenTable, (TSQLRecord), (), (), ())
};
// Written by hand in place of the type info macro, since the name has to be built from N. The
// pointer argument just selects the overload and is not read.
template <int N>
const plat::TTypeInfo* QmTypeInfo(TGenTable<N>*) {
  // Function statics exist once per instantiation, so each N gets its own slot and its own name.
  // The name must be static as well, because the type information is built from its character
  // pointer.
  static plat::typeinfo_detail::TTypeSlot slot;
  static const std::string name = "TGen" + std::to_string(N);
  return plat::typeinfo_detail::BuildClass<TGenTable<N>>(slot, name.c_str(), "uOrmTest",
                                                         plat::typeinfo_detail::NoExtra{});
}
// Expands the indexes in order, so TGen0 lands at position 0 and TGen64 at position 64. The
// reference tests rely on the position in the list being equal to N.
template <size_t... I>
std::vector<TSQLRecordClass> GenTables(std::index_sequence<I...>) {
  return {plat::ClassInfoFor<TGenTable<static_cast<int>(I)>>()...};
}

}  // namespace ormtest2

using namespace ormtest2;

namespace {

template <class C>
const TSQLPropInfo* Prop(std::string_view name) {
  return FindPublishedProperty(plat::ClassInfoFor<C>(), name);
}

// Gives the metadata that belongs to the class, not a copy: a change made through a model or an
// added rule shows up in later calls. Raises when the class definition is refused.
template <class C>
TSQLRecordProperties* Props() {
  return TSQLRecord::RecordProps(plat::ClassInfoFor<C>());
}

// The message of the exception a call raises; empty when it raises none.
template <class E>
std::string RaisedBy(const std::function<void()>& f) {
  // Catches E and types derived from it. Any other exception passes through and fails the test, so
  // a comparison with the result checks the exception type as well as the text.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// Builds a field mask from names, and the order of the names does not matter. Each name must
// exist, because FieldIndex gives -1 for an unknown one and that is no valid shift count.
TSQLFieldBits Bits(const TSQLRecordProperties* p, std::initializer_list<const char*> names) {
  TSQLFieldBits b = 0;
  for (const char* n : names) b |= TSQLFieldBits(1) << p->FieldIndex(n);
  return b;
}

RawUTF8 JSONOf(const TSQLRecord& r, bool expand, bool withID, TSQLFieldBits fields) {
  TRawByteStringStream s;
  // The writer is null when neither the ID nor a field is wanted, so the check below has to come
  // before the first use.
  auto W = r.RecordProps()->CreateJSONWriter(&s, expand, withID, fields, 0);
  if (!W) return "<no writer>";
  r.GetJSONValues(*W);
  // In the non-expanded form the writer has opened an object and its values array but leaves them
  // open, because more rows could follow. The expanded form closes its own object.
  if (!expand) W->Add(']', '}');
  // The writer buffers its output, so the stream is complete only after this call.
  W->Flush();
  return s.DataString();
}

// A REST object is only passed through by the record layer; the hooks stand in for its answers.
TSQLRest* FakeRest() {
  // Only the address is of use: it is a non-null token that stays the same for the whole run. The
  // hooks set in these tests ignore the argument, and nothing may be read through it.
  static int64_t storage = 0;
  return reinterpret_cast<TSQLRest*>(&storage);
}

// The hooks are shared by the whole process. Saving them on entry and restoring them in the
// destructor keeps one test's lambdas from leaking into the next, even when a test returns early.
class RestHooks {
 public:
  RestHooks() : saved_(SQLRestHooks()) {}
  ~RestHooks() { SQLRestHooks() = saved_; }

 private:
  TSQLRestHooks saved_;
};

// ---- metadata --------------------------------------------------------------------------------------

TEST(OrmRecordPropsTest, EventStoreShapedClasses) {
  TSQLRecordProperties* ev = Props<TEventRecord>();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->SQLTableName, "EventRecord");
  EXPECT_EQ(ev->SQLTableNameUpperWithDot, "EVENTRECORD.");
  EXPECT_EQ(ev->FieldCount(), 10);
  // Ten fields, of which the two summaries are not simple, leave eight. That difference is why the
  // texts below list columns by name where other classes use a star.
  EXPECT_EQ(ev->SimpleFields.size(), 8u);
  EXPECT_TRUE(ev->HasNotSimpleFields);
  // The first index tells whether the ID is included, the second whether names are prefixed with
  // the table. So [1][0] starts with ID and has bare names, and [0][1] is the opposite.
  EXPECT_EQ(ev->SQLTableSimpleFields[1][0], "ID,BatteryNo,BatteryName,StartTime,EndTime,Cycle,AmpHours,WattHours,EventType");
  EXPECT_EQ(ev->SQLTableSimpleFields[0][1],
            "EventRecord.BatteryNo,EventRecord.BatteryName,EventRecord.StartTime,EventRecord.EndTime,"
            "EventRecord.Cycle,EventRecord.AmpHours,EventRecord.WattHours,EventRecord.EventType");
  EXPECT_EQ(ev->SQLSelectAll[0], "SELECT ID,BatteryNo,BatteryName,StartTime,EndTime,Cycle,AmpHours,WattHours,EventType FROM EventRecord;");
  EXPECT_EQ(ev->SQLUpdateSet[0], "BatteryNo=?,BatteryName=?,StartTime=?,EndTime=?,Cycle=?,AmpHours=?,WattHours=?,EventType=?");
  // Unlike the update text above, which holds the eight simple fields, this list covers all ten
  // and so includes the summaries.
  EXPECT_EQ(ev->SQLInsertSet,
            "BatteryNo,BatteryName,StartTime,EndTime,Cycle,AmpHours,WattHours,EventType,TemperatureSummary,VoltageSummary");
  // EventRecord has no unique field, so entry 0 stays at -1, while entry 1 settles for BatteryName
  // at index 1. In People both entries give the unique Name.
  EXPECT_EQ(ev->MainField[1], 1);
  EXPECT_EQ(ev->MainField[0], -1);
  // Cycle, a record slot, accounts for sftID, and the two record-typed summaries account for
  // sftUnknown.
  EXPECT_TRUE(ev->HasTypeFields.Contains(sftID));
  EXPECT_TRUE(ev->HasTypeFields.Contains(sftUnknown));
  // All fields of these two classes are simple, so a star selects the same columns as a full list
  // would.
  for (TSQLRecordProperties* p : {Props<TAlarmRecord>(), Props<TCycleRecord>()}) {
    EXPECT_FALSE(p->HasNotSimpleFields);
    EXPECT_EQ(p->SQLTableSimpleFields[1][0], "*");
    EXPECT_EQ(p->SQLTableSimpleFields[1][1], p->SQLTableName + ".*");
    EXPECT_EQ(p->SQLSelectAll[0], "SELECT * FROM " + p->SQLTableName + ";");
  }
  EXPECT_EQ(Props<TAlarmRecord>()->SQLFromSelectWhere("*", "ID=5"), "SELECT * FROM AlarmRecord WHERE ID=5;");

  // A condition that starts with ORDER BY, GROUP BY or LIMIT, in any letter case, is appended as
  // it is, and other text gets a WHERE. The keyword must end at a word boundary: "ORDER BYX=1" is
  // taken for a condition.
  struct Case {
    const char* where;
    const char* sql;
  } cases[] = {{"", "SELECT * FROM AlarmRecord;"},
               {"order by ID desc", "SELECT * FROM AlarmRecord order by ID desc;"},
               {"GROUP BY BatteryNo", "SELECT * FROM AlarmRecord GROUP BY BatteryNo;"},
               {"Limit 10", "SELECT * FROM AlarmRecord Limit 10;"},
               {"ORDER BYX=1", "SELECT * FROM AlarmRecord WHERE ORDER BYX=1;"},
               {"Acknowledged=0", "SELECT * FROM AlarmRecord WHERE Acknowledged=0;"}};
  for (const Case& c : cases) EXPECT_EQ(Props<TAlarmRecord>()->SQLFromSelectWhere("*", c.where), c.sql);
  EXPECT_EQ(Props<TAlarmRecord>()->SQLFromSelectWhere("count(*)", ""), "SELECT count(*) FROM AlarmRecord;");

  // Names: sorted lookup, ID and RowID, appending.
  EXPECT_EQ(ev->FieldIndex("wattHOURS"), 6);
  // A prefix of WattHours is no match: the lookup ignores case but compares whole names.
  EXPECT_EQ(ev->FieldIndex("Watt"), -1);
  EXPECT_EQ(ev->FieldProp("cycle")->Name(), "Cycle");
  EXPECT_TRUE(ev->IsFieldName("rowid"));
  EXPECT_TRUE(ev->IsFieldName("ID"));
  EXPECT_FALSE(ev->IsFieldName("IDs"));
  RawUTF8 text;
  // A true result means failure. Field -1 is the ID and appends "RowID" here, field 2 appends
  // "StartTime", and field 10 is past the end and appends nothing, which gives the text checked
  // below.
  EXPECT_FALSE(ev->AppendFieldName(-1, text, false));
  EXPECT_FALSE(ev->AppendFieldName(2, text, true));
  EXPECT_TRUE(ev->AppendFieldName(10, text, true));
  EXPECT_EQ(text, "RowIDStartTime");
  TSQLFieldBits bits = 0;
  EXPECT_TRUE(ev->FieldIndexsFromRawUTF8({"Cycle", "batteryno"}, bits));
  // Cycle is field 4 and BatteryNo field 0, so the mask is 16 + 1 = 17, whatever the order of the
  // names.
  EXPECT_EQ(bits, (TSQLFieldBits(1) << 4) | 1);
  EXPECT_FALSE(ev->FieldIndexsFromRawUTF8({"Cycle", "nothing"}, bits));
  EXPECT_EQ(Props<TAllKinds>()->BlobFieldPropFromRawUTF8("BLOB")->Name(), "Blob");
  // The field exists but is not a blob, and that is answered in the same way as an unknown name.
  EXPECT_EQ(Props<TAllKinds>()->BlobFieldPropFromRawUTF8("Utf8"), nullptr);
  EXPECT_EQ(Props<TAllKinds>()->BlobFieldPropFromRawUTF8(""), nullptr);

  // A class outside the record hierarchy has no metadata.
  EXPECT_EQ(TSQLRecord::RecordProps(plat::ClassInfoFor<plat::TStringList>()), nullptr);
  EXPECT_EQ(TSQLRecord::RecordProps(nullptr), nullptr);
}

TEST(OrmRecordPropsTest, CreateTextsOfTheEventTablesByteForByte) {
  // Columns follow the order of the published fields. Text gets the SYSTEMNOCASE collation and
  // dates ISO8601, booleans and enumerations become INTEGER, and the two summaries are left out.
  // The table name is the class name without its leading T.
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TEventRecord>(), nullptr),
            "CREATE TABLE EventRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
            "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, Cycle INTEGER, "
            "AmpHours FLOAT, WattHours FLOAT, EventType INTEGER);");
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TCycleRecord>(), nullptr),
            "CREATE TABLE CycleRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
            "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, State INTEGER);");
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TAlarmRecord>(), nullptr),
            "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, BatteryName TEXT "
            "COLLATE SYSTEMNOCASE, StartTime TEXT COLLATE ISO8601, EndTime TEXT COLLATE ISO8601, AlarmType TEXT "
            "COLLATE SYSTEMNOCASE, StringName TEXT COLLATE SYSTEMNOCASE, Value FLOAT, DisplayName TEXT COLLATE "
            "SYSTEMNOCASE, Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, DisplayNo INTEGER, LowLimit "
            "FLOAT, HighLimit FLOAT, BlkFr INTEGER, BlkTo INTEGER);");
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TCellRow>(), nullptr),
            "CREATE TABLE CellRow(ID INTEGER PRIMARY KEY AUTOINCREMENT, Label TEXT COLLATE SYSTEMNOCASE);");
  // A class with no column has the ID column alone.
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TGenTable<0>>(), nullptr),
            "CREATE TABLE Gen0(ID INTEGER PRIMARY KEY AUTOINCREMENT);");
}

TEST(OrmRecordPropsTest, UniqueFieldsAndAddedColumns) {
  TSQLRecordProperties* p = Props<TPeople>();
  const int32_t name = p->FieldIndex("Name");
  // The unique mark shows up in several places that must agree: this mask, both MainField entries,
  // a validator in the field's rule list and the UNIQUE constraint in the CREATE text.
  EXPECT_EQ(p->IsUniqueFieldsBits, TSQLFieldBits(1) << name);
  EXPECT_EQ(p->MainField[0], name);
  EXPECT_EQ(p->MainField[1], name);
  // The order in the list counts: the trim stands before the uniqueness check, so the rules are
  // kept in the sequence in which they are meant to run.
  ASSERT_EQ(p->Filters[static_cast<size_t>(name)].size(), 2u);
  EXPECT_NE(dynamic_cast<TKorFilterTrim*>(p->Filters[static_cast<size_t>(name)][0].get()), nullptr);
  EXPECT_NE(dynamic_cast<TKorValidateUniqueField*>(p->Filters[static_cast<size_t>(name)][1].get()), nullptr);
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TPeople>(), nullptr),
            "CREATE TABLE People(ID INTEGER PRIMARY KEY AUTOINCREMENT, Age INTEGER, Name TEXT COLLATE SYSTEMNOCASE "
            "UNIQUE, Low FLOAT, Tags TEXT COLLATE NOCASE);");

  // Each text ends with a semicolon and a space, so several can be joined into one script. An
  // empty text means that there is no column to add: a field without one, the ID at -1, or an
  // index past the end, such as 10 for ten fields.
  struct Case {
    TSQLRecordProperties* props;
    int32_t field;
    const char* sql;
  } cases[] = {
      {Props<TEventRecord>(), 4, "ALTER TABLE EventRecord ADD COLUMN Cycle INTEGER; "},
      {Props<TEventRecord>(), 8, ""},   // a record-typed field has no column
      {Props<TEventRecord>(), -1, ""},
      {Props<TEventRecord>(), 10, ""},
      {p, name, "ALTER TABLE People ADD COLUMN Name TEXT COLLATE SYSTEMNOCASE UNIQUE; "},
      {Props<TAllKinds>(), Props<TAllKinds>()->FieldIndex("Blob"), "ALTER TABLE AllKinds ADD COLUMN Blob BLOB; "},
      {Props<TAllKinds>(), Props<TAllKinds>()->FieldIndex("Stamp"), "ALTER TABLE AllKinds ADD COLUMN Stamp TEXT COLLATE ISO8601; "},
      {Props<TStringRow>(), 1, ""},  // many-to-many
  };
  for (const Case& c : cases) EXPECT_EQ(c.props->SQLAddField(c.field), c.sql) << c.field;

  // Filters and validators are added per field; unknown fields and missing rules are refused.
  EXPECT_EQ(TSQLRecord::AddFilterOrValidate(plat::ClassInfoFor<TPeople>(), "nothing",
                                            TKorFilterOrValidate::Create<TKorFilterTrim>()),
            nullptr);
  // A null result tells the caller that no rule was added, here because there is no rule to add.
  EXPECT_EQ(p->AddFilterOrValidate(0, nullptr), nullptr);
}

TEST(OrmRecordPropsTest, RefusedDefinitions) {
  struct Case {
    const plat::TClassInfo* cls;
    const char* message;
    bool orm;  // EORMException rather than EModelException
  } cases[] = {
      {plat::ClassInfoFor<TWide64>(), "Wide64 has too many fields: 64>=64", false},
      {plat::ClassInfoFor<TDupName>(), "dup property name name in TDupName", false},
      {plat::ClassInfoFor<TWithRowID>(), "TWithRowID should not include a RowID published property", false},
      {plat::ClassInfoFor<TTwoArrays>(), "dup index -2147483648 for TTwoArrays.B and A properties", false},
      {plat::ClassInfoFor<TBadPivot>(), "TBadPivot=class(TSQLRecordMany) expects a SOURCE field", true},
      {plat::ClassInfoFor<TRawRef>(), "TRawRef.Owner: a record reference is held by TSQLRecordSlot", false},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is kept: every use raises again
      // The pivot is refused with a different exception type than the other classes, so the
      // expected type has to be chosen per case.
      if (c.orm) {
        EXPECT_EQ(RaisedBy<EORMException>([&] { TSQLRecord::RecordProps(c.cls); }), c.message);
      } else {
        EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLRecord::RecordProps(c.cls); }), c.message);
      }
    }
  }
  TSQLRecordProperties* wide = Props<TWide63>();
  ASSERT_NE(wide, nullptr);
  // The largest number of fields accepted. One more, as in TWide64, is refused.
  EXPECT_EQ(wide->FieldCount(), 63);
  // One shifted by 63, less one, sets bits 0 to 62, which is one bit for each of the 63 fields.
  EXPECT_EQ(wide->SimpleFieldsBits[soSelect], (TSQLFieldBits(1) << 63) - 1);
  TWide63 w;
  // Goes from the name to the property and on to Set(62, 17), which shows that the index survives
  // the way through the metadata and that the text is converted to a number.
  w.SetFieldValue("F62", "17");
  EXPECT_EQ(w.v[62], 17);

  // Each dynamic array declares its own index.
  EXPECT_EQ(Props<TAllKinds>()->DynArrayFields.size(), 2u);
  TAllKinds r;
  r.Ints = {4, 5};
  // Ints can be reached by name in any letter case or by its declared index 1. Indexes 0 and 3 are
  // declared by no array, and "Int" is a plain field, so these give a void wrapper and not an
  // error.
  EXPECT_EQ(r.DynArray("INTS").Count(), 2);
  EXPECT_EQ(r.DynArray(1).Count(), 2);
  EXPECT_TRUE(r.DynArray(0).IsVoid());
  EXPECT_TRUE(r.DynArray(3).IsVoid());
  EXPECT_TRUE(r.DynArray("Int").IsVoid());
}

TEST(OrmRecordPropsTest, CreateTextsByKind) {
  // Full-text tables list their text columns without types and without the ID, which is SQLite's
  // implicit rowid there. The tokenizer follows from the class.
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TDocs>(), nullptr),
            "CREATE VIRTUAL TABLE Docs USING fts3(Title,Body, tokenize=simple)");
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TDocsPorter>(), nullptr),
            "CREATE VIRTUAL TABLE DocsPorter USING fts3(Title,Body, tokenize=porter)");
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TNotes>(), nullptr),
            "CREATE VIRTUAL TABLE Notes USING fts4(Subject, tokenize=simple)");
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TNotesPorter>(), nullptr),
            "CREATE VIRTUAL TABLE NotesPorter USING fts4(Subject, tokenize=porter)");
  // An R-tree, in contrast, names its integer key as the first column, followed by the coordinate
  // pairs.
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TBoxes>(), nullptr),
            "CREATE VIRTUAL TABLE Boxes USING rtree(ID,MinX,MaxX,MinY,MaxY)");
  EXPECT_EQ(Props<TBoxes>()->Kind(), rRTree);
  EXPECT_EQ(Props<TNotes>()->Kind(), rFTS4);
  EXPECT_EQ(Props<TDocsPorter>()->Kind(), rFTS3);
  // Entry 0 asks for RowID because a full-text table has no column called ID. Entry 1 keeps the
  // name ID, for callers that want that spelling.
  EXPECT_EQ(Props<TDocs>()->SQLSelectAll[0], "SELECT RowID,Title,Body FROM Docs;");
  EXPECT_EQ(Props<TDocs>()->SQLSelectAll[1], "SELECT ID,Title,Body FROM Docs;");
  EXPECT_EQ(Props<TBoxes>()->SQLTableSimpleFields[1][0], "ID,MinX,MaxX,MinY,MaxY");
  EXPECT_EQ(RaisedBy<EModelException>(
                [] { TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TBadFTS>(), nullptr); }),
            "BadFTS.Pages: FTS3/FTS4 field must be RawUTF8");
  // The number in front of the message counts the coordinate fields without the ID.
  EXPECT_EQ(RaisedBy<EModelException>(
                [] { TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TOddTree>(), nullptr); }),
            "3: OddTree RTREE expects an odd 3..11 column number");
  EXPECT_EQ(RaisedBy<EModelException>(
                [] { TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TIntTree>(), nullptr); }),
            "IntTree.MaxX: RTREE field must be double");
  EXPECT_EQ(TSQLRecordRTree::RTreeSQLFunctionName(plat::ClassInfoFor<TBoxes>()), "Boxes_in");
  // A class that is not an R-tree has no such SQL function, and the empty name says so without
  // raising.
  EXPECT_EQ(TSQLRecordRTree::RTreeSQLFunctionName(plat::ClassInfoFor<TDocs>()), "");

  // A program-defined virtual table needs its module, registered in the model.
  TSQLModel model({plat::ClassInfoFor<TVirtualPeople>(), plat::ClassInfoFor<TEmptyVirtual>(),
                   plat::ClassInfoFor<TDocs>()});
  EXPECT_EQ(Props<TVirtualPeople>()->Kind(), rSQLite3);  // until a module is registered
  // Registration changes the metadata of the class and not just the model: the kind checked next
  // and the SELECT text after it, which now asks for RowID, both come from the shared properties.
  EXPECT_TRUE(model.VirtualTableRegister(plat::ClassInfoFor<TVirtualPeople>(), plat::ClassInfoFor<standin::TSQLVirtualTableJSON>()));
  EXPECT_EQ(Props<TVirtualPeople>()->Kind(), rCustomAutoID);
  EXPECT_EQ(Props<TVirtualPeople>()->SQLSelectAll[0], "SELECT RowID,Name,Age FROM VirtualPeople;");
  // The model is needed to find the module for the USING part. With a null model, as in the next
  // check, a virtual class cannot be created.
  EXPECT_EQ(TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TVirtualPeople>(), &model),
            "CREATE VIRTUAL TABLE VirtualPeople USING JSON(Name TEXT COLLATE SYSTEMNOCASE, Age INTEGER);");
  EXPECT_EQ(RaisedBy<EModelException>([] { TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TVirtualPeople>(), nullptr); }),
            "No registered module for TVirtualPeople");
  // Registering succeeds although the class has no column. The refusal comes when the CREATE text
  // is built.
  EXPECT_TRUE(model.VirtualTableRegister(plat::ClassInfoFor<TEmptyVirtual>(), plat::ClassInfoFor<standin::TSQLVirtualTableJSON>()));
  EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLRecord::GetSQLCreate(plat::ClassInfoFor<TEmptyVirtual>(), &model); }),
            "TEmptyVirtual: a virtual table needs at least one column");
  // TDocs is in the model, so this refusal rests on its full-text kind. TBoxes, in the check after
  // it, fails earlier because the model does not hold it.
  EXPECT_EQ(RaisedBy<EORMException>([&] {
              model.VirtualTableRegister(plat::ClassInfoFor<TDocs>(), plat::ClassInfoFor<standin::TSQLVirtualTableJSON>());
            }),
            "Invalid VirtualTableRegister(TDocs) call: impossible to set class as virtual");
  EXPECT_EQ(RaisedBy<EORMException>([&] {
              model.VirtualTableRegister(plat::ClassInfoFor<TBoxes>(), plat::ClassInfoFor<standin::TSQLVirtualTableJSON>());
            }),
            "Invalid VirtualTableRegister(TBoxes) call: class is not in the current database Model");
  EXPECT_EQ(VirtualTableModuleName(plat::ClassInfoFor<standin::TSQLVirtualTableJSON>()), "JSON");
  // Without the full TSQLVirtualTable prefix just the leading TSQL is dropped, which leaves
  // RecordVirtual.
  EXPECT_EQ(VirtualTableModuleName(plat::ClassInfoFor<TSQLRecordVirtual>()), "RecordVirtual");
}

// ---- values ----------------------------------------------------------------------------------------

TEST(OrmRecordTest, JSONValues) {
  TCycleRecord c;
  c.SetID(5);
  c.BatteryNo = 2;
  // Quotes inside the value make sure that the writer escapes them.
  c.BatteryName = "Bank \"A\"";
  // A date is a count of days with the time as a fraction: 41033 is 2012-05-04, and .5 is noon.
  c.StartTime = TDateTime(41033.5);
  c.State = ccsRecharging;
  // The expanded form is one object per record. The ID appears under the name RowID, an unset date
  // as an empty string, and the enumeration as its ordinal 1.
  EXPECT_EQ(c.GetJSONValues(true, true, soSelect),
            "{\"RowID\":5,\"BatteryNo\":2,\"BatteryName\":\"Bank \\\"A\\\"\",\"StartTime\":\"2012-05-04T12:00:00\","
            "\"EndTime\":\"\",\"State\":1}");
  // The compact form writes the names once and then the values in the same array. With fieldCount
  // 5, the first five entries are names and the next five are the values of one row.
  EXPECT_EQ(c.GetJSONValues(false, false, soInsert),
            "{\"fieldCount\":5,\"values\":[\"BatteryNo\",\"BatteryName\",\"StartTime\",\"EndTime\",\"State\",2,"
            "\"Bank \\\"A\\\"\",\"2012-05-04T12:00:00\",\"\",1]}");
  // A stream that held longer text before gives only the new text.
  TRawByteStringStream reused(RawByteString(std::string(300, 'z')));
  EXPECT_EQ(c.GetJSONValues(true, false, soSelect, &reused),
            "{\"BatteryNo\":2,\"BatteryName\":\"Bank \\\"A\\\"\",\"StartTime\":\"2012-05-04T12:00:00\","
            "\"EndTime\":\"\",\"State\":1}");

  TAlarmRecord a;
  a.SetID(5);
  // No field is selected, but the ID alone is enough to get a writer. The next check asks for
  // neither and gets none.
  EXPECT_EQ(JSONOf(a, true, true, 0), "{\"RowID\":5}");
  EXPECT_EQ(Props<TAlarmRecord>()->CreateJSONWriter(nullptr, true, false, 0, 0), nullptr);
  a.Acknowledged = true;
  const TSQLRecordProperties* ap = a.RecordProps();
  // Fields come out in the order of the class, not in that of the names passed, so EndTime
  // precedes Acknowledged. A boolean is written as true or false here, while the SQL texts use 1
  // and 0.
  EXPECT_EQ(JSONOf(a, true, false, Bits(ap, {"Acknowledged", "EndTime"})), "{\"EndTime\":\"\",\"Acknowledged\":true}");
  a.Acknowledged = false;
  EXPECT_EQ(JSONOf(a, true, false, Bits(ap, {"Acknowledged"})), "{\"Acknowledged\":false}");

  TAllKinds k;
  const TSQLRecordProperties* kp = k.RecordProps();
  // The currency is a scaled integer with four decimals: 15000 / 10000 is 1.50.
  k.Money.scaled = 15000;
  // Above the largest signed 32-bit value of 2147483647, so a signed conversion on the way to the
  // text would show up as a negative number.
  k.Card = 4000000000u;
  k.Cycle.SetID(12);
  k.Ref = TRecordReference(194);
  // One half is exact in binary, so the expected text does not depend on how a single is rounded.
  k.Single = 0.5f;
  EXPECT_EQ(JSONOf(k, true, false, Bits(kp, {"Blob", "Ints", "Money", "Card", "Cycle", "Ref", "Single", "Summary"})),
            "{\"Card\":4000000000,\"Single\":0.5,\"Money\":1.50,\"Blob\":null,\"Ref\":194,\"Cycle\":12,"
            "\"Summary\":null,\"Ints\":null}");
  // The length is given explicitly, and the byte FF is not valid UTF-8, so the blob cannot pass as
  // plain text.
  k.Blob = TSQLRawBlob(std::string("\x01\xFF", 2));
  k.Letter = 'q';
  k.Ansi = WinAnsiString(std::string("\xE9"));
  // A blob is written as the marker character U+FFF0 followed by Base64, where the bytes 01 FF
  // give "Af8=". The literal is split after the marker because A and f are hex digits and would be
  // read as part of the escape. The Ansi byte E9 becomes the UTF-8 pair C3 A9.
  EXPECT_EQ(JSONOf(k, true, false, Bits(kp, {"Blob", "Letter", "Ansi"})),
            "{\"Letter\":\"q\",\"Ansi\":\"\xC3\xA9\",\"Blob\":\"\xEF\xBF\xB0" "Af8=\"}");

  // The expanded writer for an occasion; it stays as it is once prepared.
  TRawByteStringStream s;
  // Created as compact and without an ID on purpose, so that the checks below prove that the next
  // call switches both.
  TJSONSerializer W(&s, false, false, 0);
  Props<TCycleRecord>()->SetSimpleFieldsExpandedJSONWriter(W, true, soUpdate);
  EXPECT_TRUE(W.Expand());
  EXPECT_EQ(W.ColNames.front(), "\"RowID\":");
  // The RowID and five fields make six names, while FieldMax is the index of the last field and so
  // is 4.
  EXPECT_EQ(W.ColNames.size(), 6u);
  EXPECT_EQ(W.FieldMax(), 4);
  c.GetJSONValues(W);
  // The expanded object is already closed, so a flush is enough before the text is compared with
  // the one-call form.
  W.Flush();
  EXPECT_EQ(s.DataString(), c.GetJSONValues(true, true, soSelect));
}

TEST(OrmRecordTest, SQLValuesFieldsByNameAndCopies) {
  TAlarmRecord a;
  a.BatteryName = "it's";
  a.Value = 2.25;
  a.Acknowledged = true;
  a.StartTime = TDateTime(41033);
  // Values are written inline, without the ID. The quote in the text is doubled, the boolean
  // becomes 1, and a date without a time of day is written as the day alone.
  EXPECT_EQ(a.GetSQLSet(),
            "BatteryNo=0, BatteryName='it''s', StartTime='2012-05-04', EndTime='', AlarmType='', StringName='', "
            "Value=2.25, DisplayName='', Acknowledged=1, StringNo=0, EndStyle=0, DisplayNo=0, LowLimit=0, "
            "HighLimit=0, BlkFr=0, BlkTo=0");
  EXPECT_EQ(a.GetSQLValues(),
            "(BatteryNo,BatteryName,StartTime,EndTime,AlarmType,StringName,Value,DisplayName,Acknowledged,StringNo,"
            "EndStyle,DisplayNo,LowLimit,HighLimit,BlkFr,BlkTo) VALUES (0,'it''s','2012-05-04','','','',2.25,'',1,0,0,"
            "0,0,0,0,0)");
  TEventRecord e;
  // A reference to another record is stored as that record's ID, so the Cycle column receives 3.
  e.Cycle.SetID(3);
  EXPECT_EQ(e.GetSQLValues(),
            "(BatteryNo,BatteryName,StartTime,EndTime,Cycle,AmpHours,WattHours,EventType) VALUES (0,'','','',3,0,0,0)");
  // A class without columns has nothing to insert, and the result is an empty text and not an
  // empty pair of brackets.
  EXPECT_EQ(TGenTable<1>().GetSQLValues(), "");
  // Blob forms are SQL literals already: not quoted again.
  TAllKinds kinds;
  kinds.Names = {"a"};
  RawUTF8 set = kinds.GetSQLSet();
  // Just fragments are checked, because the bytes of the serialized Names are not the point here.
  // The empty array is written as null, and the filled one as a hexadecimal literal.
  EXPECT_NE(set.find("Ints=null, "), RawUTF8::npos) << set;
  EXPECT_NE(set.find("Names=X'"), RawUTF8::npos) << set;
  EXPECT_NE(set.find("Stamp='', "), RawUTF8::npos) << set;

  EXPECT_EQ(a.GetFieldValue("batteryname"), "it's");
  EXPECT_EQ(a.GetFieldValue("nothing"), "");
  a.SetFieldValue("EndStyle", "4");
  // An unknown name is ignored without an error, so EndStyle keeps the 4 set just before.
  a.SetFieldValue("nothing", "4");
  EXPECT_EQ(a.EndStyle, 4);
  a.SetFieldVariant(u"HighLimit", plat::TVariant::Of(12.5));
  EXPECT_EQ(a.HighLimit, 12.5);
  EXPECT_EQ(a.GetFieldVariant(u"EndStyle").i, 4);
  EXPECT_EQ(a.GetFieldVariant(u"nothing").VType, plat::varEmpty);

  // The values are matched to the simple fields by position, so there must be exactly sixteen of
  // them in class order. Two values, as tried below, are refused.
  EXPECT_TRUE(a.SimplePropertiesFill(std::vector<TVarRec>{7, "Bank 7", "2012-05-04T10:00:00", "", "LV", "S1", 3.5,
                                                          "C1", true, 2, 1, 9, 1.5, 4.5, 1, 2}));
  EXPECT_EQ(a.BatteryNo, 7);
  EXPECT_EQ(a.StartTime.value, 41033 + 10.0 / 24);
  EXPECT_TRUE(a.Acknowledged);
  EXPECT_EQ(a.BlkTo, 2);
  EXPECT_FALSE(a.SimplePropertiesFill(std::vector<TVarRec>{1, 2}));

  a.SetID(8);
  std::unique_ptr<TSQLRecord> copy = a.CreateCopy();
  ASSERT_NE(dynamic_cast<TAlarmRecord*>(copy.get()), nullptr);
  EXPECT_TRUE(copy->SameRecord(&a));
  EXPECT_EQ(static_cast<TAlarmRecord*>(copy.get())->DisplayName, "C1");

  // SameRecord wants the same class; SameValues looks at the reference's fields by name.
  TAlarmNote note;
  note.SetID(8);
  // Copies field by field through the descriptions of TAlarmRecord, which apply to the note as
  // well. Its ID was set by hand because the ID is not among the fields.
  for (const TSQLPropInfo* p : Props<TAlarmRecord>()->Fields) p->CopyValue(&a, &note);
  EXPECT_FALSE(note.SameRecord(&a));
  EXPECT_TRUE(note.SameValues(&a));
  EXPECT_FALSE(a.SameValues(&note));  // the reference's Note field does not exist here
  // SameValues walks the fields of its argument, and an alarm has no Note, so this change goes
  // unnoticed in the next check. BlkFr exists in both and is noticed.
  note.Note = "extra";
  EXPECT_TRUE(note.SameValues(&a));
  note.BlkFr = 99;
  EXPECT_FALSE(note.SameValues(&a));
  note.SetID(9);
  EXPECT_FALSE(copy->SameRecord(nullptr));
  EXPECT_FALSE(a.SameValues(nullptr));

  // Given a value so that the check below can tell that ClearProperties resets the internal state
  // too, not just the ID and the fields.
  a.SetInternalState(4);
  a.ClearProperties();
  EXPECT_EQ(a.ID(), 0);
  EXPECT_EQ(a.InternalState(), 0u);
  EXPECT_EQ(a.BatteryName, "");
  EXPECT_EQ(a.StartTime.value, 0);
  EXPECT_FALSE(a.Acknowledged);
  // Comparing with a fresh record covers the fields that were not checked one by one. The
  // temporary lives until the end of the whole expression.
  EXPECT_TRUE(a.SameValues(std::make_unique<TAlarmRecord>().get()));
}

TEST(OrmRecordTest, VariantRecords) {
  TAllKinds r;
  r.SetID(3);
  r.Utf8 = "text";
  r.Cycle.SetID(12);
  r.Dbl = 1.5;
  // The leading zero byte makes the explicit length necessary, and it shows later that the value
  // is carried by its length and not by a terminator.
  r.Blob = TSQLRawBlob(std::string("\x00\x01", 2));
  r.Stamp = TDateTime(41033);
  const TSQLRecordProperties* p = r.RecordProps();
  RawByteString temp;
  TSQLVarData v;
  struct Get {
    // Field -1 stands for the ID. Dates come as text and arrays as blobs, a field without a column
    // gives varEmpty, and an index out of range, here 99, gives varNull.
    int32_t field;
    uint16_t type;
  } gets[] = {{-1, plat::varInt64}, {p->FieldIndex("Utf8"), plat::varString}, {p->FieldIndex("Cycle"), plat::varInt64},
              {p->FieldIndex("Dbl"), plat::varDouble}, {p->FieldIndex("Blob"), varSQLBlob},
              {p->FieldIndex("Stamp"), plat::varString}, {p->FieldIndex("Summary"), plat::varEmpty},
              {p->FieldIndex("Ints"), varSQLBlob}, {99, plat::varNull}};
  for (const Get& g : gets) {
    r.GetFieldVarData(g.field, v, temp);
    EXPECT_EQ(v.VType, g.type) << g.field;
  }
  r.GetFieldVarData(p->FieldIndex("Blob"), v, temp);
  EXPECT_EQ(std::string(v.VText, v.VLength), std::string("\x00\x01", 2));
  r.GetFieldVarData(p->FieldIndex("Stamp"), v, temp);
  EXPECT_EQ(std::string(v.VText, v.VLength), "2012-05-04");

  TAllKinds d;
  TSQLVarData id;
  id.VType = plat::varInt64;
  id.VInt64 = 77;
  EXPECT_TRUE(d.SetFieldVarData(-1, id));
  EXPECT_EQ(d.ID(), 77);
  TSQLVarData dbl;
  dbl.VType = plat::varDouble;
  dbl.VDouble = 2.5;
  // The ID takes an integer but not a double. The same double is accepted by the integer field
  // below, where it is converted.
  EXPECT_FALSE(d.SetFieldVarData(-1, dbl));
  EXPECT_TRUE(d.SetFieldVarData(p->FieldIndex("Int"), dbl));  // converted through its text
  // The double goes through the text "2.5", and reading an integer from that stops at the point.
  EXPECT_EQ(d.Int, 2);
  EXPECT_TRUE(d.SetFieldVarData(p->FieldIndex("Utf8"), dbl));
  EXPECT_EQ(d.Utf8, "2.5");
  TSQLVarData nul;
  nul.VType = plat::varNull;
  // A null value is refused and does not clear the field.
  EXPECT_FALSE(d.SetFieldVarData(p->FieldIndex("Utf8"), nul));
  EXPECT_FALSE(d.SetFieldVarData(99, id));

  // All fields at once: exactly one value of each field's own type, else nothing changes.
  std::vector<TSQLVarData> all(p->Fields.size());
  // One buffer per value: a value may refer to text kept in its buffer, and a shared one would be
  // overwritten by the next field while the earlier values are still needed.
  std::vector<RawByteString> temps(all.size());
  for (size_t i = 0; i < all.size(); ++i) r.GetFieldVarData(static_cast<int32_t>(i), all[i], temps[i]);
  TAllKinds e;
  // A mark that differs from the 0 held by r, so the checks can tell an untouched record from a
  // filled one.
  e.Int = 5;
  EXPECT_FALSE(e.SetFieldVarDatas(std::span<const TSQLVarData>(all.data(), all.size() - 1)));
  EXPECT_EQ(e.Int, 5);
  std::vector<TSQLVarData> wrong = all;
  // Just the type of the first value is wrong. Int keeps its 5 afterwards, which shows that the
  // types are checked before anything is stored.
  wrong[0] = dbl;
  EXPECT_FALSE(e.SetFieldVarDatas(wrong));
  EXPECT_EQ(e.Int, 5);
  EXPECT_TRUE(e.SetFieldVarDatas(all));
  EXPECT_EQ(e.Int, 0);
  EXPECT_EQ(e.Utf8, "text");
  EXPECT_EQ(e.Cycle.GetID(), 12);
  EXPECT_EQ(e.Blob, r.Blob);
  EXPECT_EQ(e.Stamp.value, 41033);
}

TEST(OrmRecordTest, FiltersAndValidation) {
  RestHooks restore;
  TPeople p;
  p.Name = "  Bob ";
  const TSQLRecordProperties* props = p.RecordProps();
  EXPECT_TRUE(p.Filter(TSQLFieldBits(0)));
  // False means that something was changed, not that the filter failed. An unknown field name,
  // tried below, also gives false.
  EXPECT_FALSE(p.Filter(props->SimpleFieldsBits[soUpdate]));  // trimmed: changed
  EXPECT_EQ(p.Name, "Bob");
  EXPECT_TRUE(p.Filter(std::vector<RawUTF8>{"Name"}));  // nothing left to change
  EXPECT_FALSE(p.Filter(std::vector<RawUTF8>{"nothing"}));

  int32_t failing = -1;
  p.Name.clear();
  // The void check needs no database, so it works with a null REST object. The index of the
  // failing field is returned through the pointer.
  EXPECT_EQ(p.Validate(nullptr, props->SimpleFieldsBits[soInsert], &failing), u"An unique key field must not be void");
  EXPECT_EQ(failing, props->FieldIndex("Name"));
  EXPECT_EQ(p.Validate(nullptr, TSQLFieldBits(0)), u"");
  // An unknown name passes here without a message, unlike in Filter, where it gives false.
  EXPECT_EQ(p.Validate(nullptr, std::vector<RawUTF8>{"nothing"}), u"");

  // The uniqueness lookup through the REST layer: another row's ID fails, the record's own passes.
  static RawUTF8 seenWhere;
  // The static text lets a lambda without captures hand the condition back to the test. The answer
  // is 7 whatever is asked, so the outcome depends only on the record's own ID.
  SQLRestHooks().OneFieldValue = [](TSQLRest*, TSQLRecordClass table, const RawUTF8& field, const RawUTF8& where) {
    seenWhere = TSQLRecord::SQLTableName(table) + "." + field + " " + where;
    return RawUTF8("7");
  };
  p.Name = "O'Hara";
  // The record has no ID yet, so row 7 must be a different one, and the name counts as taken.
  EXPECT_EQ(p.Validate(FakeRest(), std::vector<RawUTF8>{"Name"}), u"Value already used for this unique key field");
  // The value is bound with the :( ): markers, and its quote is doubled inside them.
  EXPECT_EQ(seenWhere, "People.RowID Name=:('O''Hara'):");
  p.SetID(7);
  EXPECT_EQ(p.Validate(FakeRest(), std::vector<RawUTF8>{"Name"}), u"");
  // Without a REST object the lookup cannot be made, and a name that is not void passes.
  EXPECT_EQ(p.Validate(nullptr, std::vector<RawUTF8>{"Name"}), u"");

  // A validator without a message of its own gives the rule's caption.
  TSQLRecord::AddFilterOrValidate(plat::ClassInfoFor<TCellRow>(), "Label",
                                  TKorFilterOrValidate::Create<TKorValidateNeverOK>());
  // The rule above was added to the metadata of TCellRow and is not removed again, so code later
  // in this program that validates the Label of a TCellRow meets it too.
  TCellRow row;
  // The caption is the class name without TKor, split into words at the capitals, with OK kept
  // together.
  EXPECT_EQ(row.Validate(nullptr, row.RecordProps()->SimpleFieldsBits[soInsert]), u"\"Validate Never OK\" rule failed");
}

TEST(OrmRecordTest, TimeStampsAndIndexesThroughTheRestLayer) {
  RestHooks restore;
  // Without the REST layer's hooks (whether or not the program links that layer) nothing happens.
  SQLRestHooks() = TSQLRestHooks{};
  TAllKinds r;
  r.ComputeFieldsBeforeWrite(FakeRest(), seAdd);
  EXPECT_EQ(r.Modified, 0);
  static int asked = 0;
  // The answer rises with each question, so the values reveal both how often the server was asked
  // and in which order.
  SQLRestHooks().ServerTimeStamp = [](TSQLRest*) { return TTimeLog(1000 + asked++); };
  r.ComputeFieldsBeforeWrite(FakeRest(), seUpdate);
  EXPECT_EQ(r.Modified, 1000);
  EXPECT_EQ(r.Created, 0);  // an update leaves creation times alone
  r.ComputeFieldsBeforeWrite(FakeRest(), seAdd);
  // The add asks for Modified first and Created second, which gives 1001 and 1002. Swapping the
  // two fields in the class would swap the numbers.
  EXPECT_EQ(r.Modified, 1001);
  EXPECT_EQ(r.Created, 1002);  // asked once per field
  r.ComputeFieldsBeforeWrite(nullptr, seAdd);
  // A null REST object asks nothing, so the count stays at the three questions from the update and
  // the add.
  EXPECT_EQ(asked, 3);

  static std::vector<RawUTF8> indexes;
  SQLRestHooks().CreateSQLIndex = [](TSQLRestServer*, TSQLRecordClass table, const RawUTF8& field, bool unique) {
    indexes.push_back(TSQLRecord::SQLTableName(table) + "." + field + (unique ? " unique" : ""));
    return true;
  };
  // The token is cast a second time to fit the server parameter, and the hook does not look at it.
  auto* server = reinterpret_cast<TSQLRestServer*>(FakeRest());
  // An empty field name means all fields. Of those in AllKinds just Ref and Cycle, which refer to
  // other records, get an index.
  r.InitializeTable(server, "");
  TEventRecord().InitializeTable(server, "CYCLE");
  // A field that needs no index adds no entry, and neither does the null server below. That is why
  // the expected list has three entries.
  TEventRecord().InitializeTable(server, "AmpHours");
  TEventRecord().InitializeTable(nullptr, "");
  EXPECT_EQ(indexes, (std::vector<RawUTF8>{"AllKinds.Ref", "AllKinds.Cycle", "EventRecord.Cycle"}));

  // The caption drops the leading T of the class name and lowers the capitals after the first
  // word. With an action name given, its act prefix is dropped in the same way.
  EXPECT_EQ(r.CaptionName(), u"All kinds");
  RawUTF8 action = "actDeleteAll";
  EXPECT_EQ(r.CaptionName(&action), u"Delete all");
}

// ---- R-tree, many-to-many, references, locks --------------------------------------------------------

std::string Coords(std::initializer_list<double> values) {
  // Builds a blob of coordinates with eight bytes for each double. One dimension therefore takes
  // 16 bytes and two take 32.
  std::string blob;
  for (double v : values) {
    uint64_t raw;
    std::memcpy(&raw, &v, 8);
    // Takes the lowest byte first, so the blob is little-endian on any host. The bits were copied
    // with memcpy because reading a double through an integer pointer is not allowed.
    for (int i = 0; i < 8; ++i) blob += static_cast<char>(raw >> (8 * i));
  }
  return blob;
}

TEST(OrmVirtualTest, RTreeBoxesOverlap) {
  TSpans spans;
  TBoxes boxes;
  struct Case {
    // Contained means overlapping here, and neither box has to lie inside the other. All
    // dimensions must overlap: the boxes in the sixth case share X from 0.5 to 1, but their Y
    // ranges 0 to 1 and 1.5 to 2 are apart.
    const TSQLRecordRTree* tree;
    std::string a, b;
    bool contained;
  } cases[] = {
      {&spans, Coords({0, 1}), Coords({1, 2}), true},  // touching borders overlap
      {&spans, Coords({0, 1}), Coords({1.5, 2}), false},
      {&spans, Coords({2, 3}), Coords({0, 1}), false},
      {&spans, Coords({0, 10}), Coords({2, 3}), true},
      {&boxes, Coords({0, 1, 0, 1}), Coords({0.5, 2, 0.5, 2}), true},
      {&boxes, Coords({0, 1, 0, 1}), Coords({0.5, 2, 1.5, 2}), false},
      {&boxes, Coords({0, 1, 0, 1}), Coords({0.5, 2}), false},  // a blob that is too short
      {&spans, std::string(), Coords({0, 1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tree->ContainedIn(c.a, c.b), c.contained);
  TSQLRecordTreeCoords coords;
  // The values are min and max pairs, so 1 and 2 belong to X and 3 and 4 to Y, which is entry 1.
  ASSERT_TRUE(boxes.BlobToCoord(Coords({1, 2, 3, 4}), coords));
  EXPECT_EQ(coords[1].Min, 3);
  EXPECT_EQ(coords[1].Max, 4);
}

TEST(OrmVirtualTest, ManyToManyPivot) {
  TSQLRecordProperties* pivot = Props<TStringCells>();
  ASSERT_NE(pivot, nullptr);
  EXPECT_EQ(pivot->RecordManySourceProp()->Name(), "Source");
  EXPECT_EQ(pivot->RecordManySourceClass(), plat::ClassInfoFor<TCycleRecord>());
  EXPECT_EQ(pivot->RecordManyDestClass(), plat::ClassInfoFor<TCellRow>());

  TStringRow row;  // the record creates its pivot instance and frees it
  ASSERT_NE(row.Cells.Instance(), nullptr);
  EXPECT_EQ(row.RecordProps()->ManyFields.size(), 1u);
  // A many-to-many field has no column in its own table, as its rows live in the pivot table, so
  // Label is the only simple field.
  EXPECT_EQ(row.RecordProps()->SQLTableSimpleFields[1][0], "ID,Label");
  TStringCells* cells = row.Cells.Instance();
  cells->SetSourceID(5);
  cells->SetDestID(9);
  EXPECT_EQ(cells->Source.GetID(), 5);
  EXPECT_EQ(cells->DestID(), 9);
  EXPECT_TRUE(cells->HasSourceDest());

  struct Case {
    // A clause without bound parameters makes the ID a plain literal too, as in "Source=5 AND
    // Flag=1". An empty clause, or one that already contains :( ), gets a bound ID. An ID of 0
    // gives no condition at all.
    int32_t id;
    bool isDest;
    const char* clause;
    const char* where;
  } cases[] = {{5, false, "", "Source=:(5):"},
               {5, false, "Flag=1", "Source=5 AND Flag=1"},
               {5, false, "Flag=:(1):", "Source=:(5): AND Flag=:(1):"},
               {9, true, "", "Dest=:(9):"},
               {0, false, "", ""}};
  for (const Case& c : cases) EXPECT_EQ(cells->IDWhereSQL(FakeRest(), c.id, c.isDest, c.clause), c.where);
  EXPECT_EQ(cells->IDWhereSQL(nullptr, 5, false), "");

  // A slot that holds an instance during a joined fill answers with the instance's ID.
  TCycleRecord cycle;
  cycle.SetID(44);
  // The record lives on the stack, so the slot merely refers to it and must let go before it is
  // destroyed. SetSourceID below does that.
  cells->Source.SetInstance(&cycle);
  EXPECT_EQ(cells->SourceID(), 44);
  EXPECT_EQ(Prop<TStringCells>("Source")->GetValue(cells, false), "44");
  // Storing a plain ID replaces the instance, so the slot holds either an object or an ID and not
  // both.
  cells->SetSourceID(6);
  EXPECT_EQ(cells->Source.Instance(), nullptr);
  EXPECT_EQ(cells->SourceID(), 6);
}

TEST(OrmVirtualTest, RecordReferences) {
  TSQLModel model({plat::ClassInfoFor<TCycleRecord>(), plat::ClassInfoFor<TCellRow>(), plat::ClassInfoFor<TEventRecord>()},
                  "root");
  const TSQLRecordClass event = plat::ClassInfoFor<TEventRecord>();
  // A reference is the ID times 64 plus the position of the table in the model. EventRecord is
  // third in the list, at index 2, so 3 * 64 + 2 is 194.
  EXPECT_EQ(EncodeRecordReference(&model, event, 3), 194);
  EXPECT_EQ(RecordReferenceID(TRecordReference(194)), 3);
  EXPECT_EQ(RecordReferenceTable(TRecordReference(194), &model), event);
  EXPECT_EQ(RecordReferenceText(TRecordReference(194), &model), "EventRecord 3");
  TEventRecord e;
  e.SetID(3);
  EXPECT_EQ(e.RecordReference(&model), 194);

  // The largest ID is 2^25 - 1, which times 64 is 2147483584 and still fits a signed 32-bit value.
  // One more gives 2^31 and is answered with 0, the value for no reference.
  struct Case {
    TSQLRecordClass cls;
    int32_t id;
    int32_t ref;
  } cases[] = {{event, 0, 0},
               {event, -1, 0},
               {plat::ClassInfoFor<TAlarmRecord>(), 3, 0},  // not in the model
               {plat::ClassInfoFor<TCycleRecord>(), (1 << 25) - 1, ((1 << 25) - 1) * 64},
               {plat::ClassInfoFor<TCycleRecord>(), 1 << 25, 0},  // would not be a positive 32-bit value
               {event, INT32_MAX, 0}};
  for (const Case& c : cases) EXPECT_EQ(EncodeRecordReference(&model, c.cls, c.id), c.ref) << c.id;
  EXPECT_EQ(EncodeRecordReference(nullptr, event, 3), 0);
  EXPECT_EQ(RecordReferenceText(TRecordReference(2), &model), "");  // below 64: no text
  // The value 2 is table 2 with ID 0. The table can still be told, but no record is referenced, so
  // the text above is empty.
  EXPECT_EQ(RecordReferenceTable(TRecordReference(2), &model), event);
  // The value 69 is ID 1 in table 5, and this model has three tables.
  EXPECT_EQ(RecordReferenceTable(TRecordReference(64 + 5), &model), nullptr);
  // By arithmetic this would be table 0, but 0 is reserved for no reference.
  EXPECT_EQ(RecordReferenceTable(TRecordReference(0), &model), nullptr);
  EXPECT_EQ(RecordReferenceText(TRecordReference(194), nullptr), "");

  // Only the first 64 tables of a model can be referenced.
  TSQLModel big(GenTables(std::make_index_sequence<65>()));
  // Table 63 is the last that fits the low six bits: 1 * 64 + 63 is 127. Index 64 would run over
  // into the ID part, so the next check gets 0, although the model does know the table.
  EXPECT_EQ(EncodeRecordReference(&big, plat::ClassInfoFor<TGenTable<63>>(), 1), 127);
  EXPECT_EQ(EncodeRecordReference(&big, plat::ClassInfoFor<TGenTable<64>>(), 1), 0);
  EXPECT_EQ(big.GetTableIndex(plat::ClassInfoFor<TGenTable<64>>()), 64);

  // A class taken by a second model keeps the first one's index and is found by search.
  TSQLModel second({plat::ClassInfoFor<TEventRecord>()});
  // The index kept in the metadata is 2, from the first model, and does not fit this one. The
  // lookup must not trust it and finds the class at 0.
  EXPECT_EQ(second.GetTableIndex(event), 0);
  EXPECT_EQ(Props<TEventRecord>()->ModelTableIndex, 2);
  // The 65 generated classes are padded with the same class up to 257 entries. The exception that
  // follows is about the number, so the repeated class does not get in the way.
  std::vector<TSQLRecordClass> tooMany = GenTables(std::make_index_sequence<65>());
  while (tooMany.size() <= 256) tooMany.push_back(event);
  EXPECT_EQ(RaisedBy<EModelException>([&] { TSQLModel m(tooMany); }), "TSQLModel has too many Tables: 257>256");
}

TEST(OrmVirtualTest, LocksAndPurgeAcrossATickWrap) {
  // The millisecond counter is 100 ms before it wraps.
  plat::ManualClock clock(0, (int64_t{1} << 32) * 1000000 - 100 * 1000000);
  // Makes the manual clock the current one for this scope. Its tick count starts at 4294967196,
  // which is 2^32 - 100.
  plat::ScopedClock use(clock);
  TSQLLocks locks;
  // An ID of 0 marks a free slot, so it can be neither locked nor reported as locked.
  EXPECT_FALSE(locks.Lock(0));
  EXPECT_TRUE(locks.Lock(5));
  // A record that is locked already is refused, even though the caller is the same.
  EXPECT_FALSE(locks.Lock(5));
  EXPECT_TRUE(locks.Lock(6));
  EXPECT_TRUE(locks.Lock(7));
  // Count is the number of slots in use up to the last occupied one, not the number of locks. The
  // checks below depend on that difference.
  EXPECT_EQ(locks.Count, 3);
  EXPECT_TRUE(locks.UnLock(7));
  EXPECT_EQ(locks.Count, 2);  // the last slot: Count shrinks
  EXPECT_TRUE(locks.UnLock(5));
  EXPECT_EQ(locks.Count, 2);  // an inner slot: it does not
  EXPECT_FALSE(locks.isLocked(5));
  EXPECT_FALSE(locks.UnLock(5));
  EXPECT_TRUE(locks.Lock(8));
  EXPECT_EQ(locks.ID[0], 8);  // the free slot is reused
  EXPECT_FALSE(locks.isLocked(0));

  clock.Advance(std::chrono::milliseconds(200));  // the counter wrapped: now 100
  EXPECT_TRUE(locks.Lock(9));
  // Slots 0 and 1 hold 8 and 6, so 9 goes to slot 2. The tick is 4294967196 + 200 modulo 2^32,
  // which is 100.
  EXPECT_EQ(locks.Ticks[2], 100u);
  // The age has to be taken as an unsigned difference: 100 - 4294967196 wraps to 200. A plain
  // comparison of the two ticks would misjudge the locks taken before the wrap.
  locks.PurgeOlderThan(1);
  EXPECT_TRUE(locks.isLocked(6));  // 200 ms old, though stamped above the current tick
  EXPECT_TRUE(locks.isLocked(9));
  EXPECT_EQ(locks.Count, 3);
  locks.PurgeOlderThan(0);  // everything taken before the current millisecond
  EXPECT_FALSE(locks.isLocked(6));
  EXPECT_FALSE(locks.isLocked(8));
  EXPECT_TRUE(locks.isLocked(9));
  // Slots 0 and 1 are free now, but 9 still sits in slot 2, so Count cannot shrink.
  EXPECT_EQ(locks.Count, 3);
  clock.Advance(std::chrono::minutes(2));
  locks.PurgeOlderThan(1);
  // With the last lock gone, Count drops past the free inner slots down to 0.
  EXPECT_EQ(locks.Count, 0);

  // Fills the slots in order, so ID n sits in slot n - 1. The checks below use that for ID 100 and
  // slot 99.
  for (int32_t id = 1; id <= TSQLLocks::MaxLocks; ++id) ASSERT_TRUE(locks.Lock(id));
  EXPECT_FALSE(locks.Lock(1000));  // full
  EXPECT_TRUE(locks.UnLock(100));
  // Freeing an inner slot leaves Count at its maximum, so Lock has to search for a free slot
  // before it decides that the table is full.
  EXPECT_EQ(locks.Count, TSQLLocks::MaxLocks);
  EXPECT_TRUE(locks.Lock(1000));  // the freed inner slot takes it
  EXPECT_EQ(locks.ID[99], 1000);
}

}  // namespace
