// The access base and the server core: the write lock and session-owned transactions on the
// replaceable clock, the server time stamp, the record cache's expiry on the 32-bit tick, custom
// query operators, inlined parameters, indexes, and the dispatch of a table to a static engine.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "OrmTestRecords.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "platform/Clock.h"
#include "platform/rtl/Classes.h"
#include "platform/typeinfo/Describe.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorZip.h"
#include "testsupport/TestSupport.h"

namespace ormtest {

// A many-to-many relation: groups of items, the pivot holding a position.
class TMGroup;
// The destination side of the relation. Its table is called MItem in SQL, as the joined condition
// in PivotQueriesAndTheJoinedFill shows.
class TMItem : public TSQLRecord {
 public:
  RawUTF8 Label;
};
QM_DECLARE_TYPEINFO(TMItem);
// One row of the pivot: a Source group, a Dest item and the fields of the pairing itself. TMGroup
// is only declared at this point, because it holds a TMember-like field of this class in turn; the
// slot has to manage with the incomplete type.
class TMMember : public TSQLRecordMany {
 public:
  TSQLRecordSlot<TMGroup> Source;
  TSQLRecordSlot<TMItem> Dest;
  int32_t Position = 0;
};
QM_DECLARE_TYPEINFO(TMMember);
// The source side. Members is no list of rows but a field with one TMMember instance, through
// which the pairs of the group are added, queried and filled.
class TMGroup : public TSQLRecord {
 public:
  RawUTF8 Label;
  TSQLRecordManyField<TMMember> Members;
};
QM_DECLARE_TYPEINFO(TMGroup);
// The descriptions come after all three classes because they name members, which needs complete
// types. The names given here are the ones that conditions such as "Members.Dest.Label" are
// resolved against.
BOOST_DESCRIBE_STRUCT(TMItem, (TSQLRecord), (Label))
QM_TYPEINFO_CLASS(TMItem, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TMMember, (TSQLRecordMany), (Source, Dest, Position))
QM_TYPEINFO_CLASS(TMMember, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TMGroup, (TSQLRecord), (Label, Members))
QM_TYPEINFO_CLASS(TMGroup, "uOrmTest")

}  // namespace ormtest

using namespace kor;
using namespace ormtest;

namespace {

// The server and model calls take a table as runtime class information, not as a template
// argument; this turns the C++ type into that value.
template <class T>
TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

// An engine over one table that keeps its rows as JSON objects and records what it was asked.
class TMapEngine : public TSQLRestServerStatic {
 public:
  using TSQLRestServerStatic::TSQLRestServerStatic;
  // Keyed by record ID. The value is the JSON exactly as the server sent it, so a later retrieve
  // gives back what the last add or update carried.
  std::map<int32_t, RawUTF8> Rows;
  // One entry for each logged call, in call order. StaticEngineServesItsTable compares the whole
  // list, so an extra or a missing engine call fails the test.
  std::vector<std::string> Calls;

  // Answers with no rows: the count is set to 0 when the caller asks for one, and the text stays
  // empty.
  RawUTF8 EngineListJSON(const RawUTF8& SQL, bool, int32_t* Count) override {
    Calls.push_back("list " + SQL);
    if (Count) *Count = 0;
    return RawUTF8();
  }
  // The ID is the row count plus one, taken before the row goes in. An empty map therefore gives
  // 1, the ID that StaticEngineServesItsTable expects from its first add.
  int32_t EngineAdd(TSQLRecordClass, const RawUTF8& SentData) override {
    const int32_t id = static_cast<int32_t>(Rows.size()) + 1;
    Rows[id] = SentData;
    Calls.push_back("add");
    return id;
  }
  // The sent text replaces the whole row; nothing is merged. An unknown ID creates a row, since
  // operator[] inserts, and the result is true in either case.
  bool EngineUpdate(TSQLRecordClass, int32_t ID, const RawUTF8& SentData) override {
    Calls.push_back("update " + std::to_string(ID));
    Rows[ID] = SentData;
    return true;
  }
  // erase gives the number of rows removed, so an unknown ID is logged but answered with false.
  bool EngineDelete(TSQLRecordClass, int32_t ID) override {
    Calls.push_back("delete " + std::to_string(ID));
    return Rows.erase(ID) == 1;
  }
  // This call and the two blob calls below are refused without a log entry.
  bool EngineDeleteWhere(TSQLRecordClass, const RawUTF8&, const std::vector<int32_t>&) override { return false; }
  bool EngineRetrieveBlob(TSQLRecordClass, int32_t, const TSQLPropInfo*, TSQLRawBlob&) override { return false; }
  bool EngineUpdateBlob(TSQLRecordClass, int32_t, const TSQLPropInfo*, const TSQLRawBlob&) override { return false; }
  // Logs the request and reports success without touching Rows, so a retrieve afterwards still
  // gives the old value.
  bool EngineUpdateField(TSQLRecordClass, const RawUTF8& F, const RawUTF8& V, const RawUTF8&,
                         const RawUTF8& W) override {
    Calls.push_back("field " + F + "=" + V + " where " + W);
    return true;
  }
  // An absent row gives an empty text, which stands for "not found" here; the call is logged
  // before the lookup, hence also for a miss.
  RawUTF8 EngineRetrieve(int32_t, int32_t ID) override {
    Calls.push_back("retrieve " + std::to_string(ID));
    auto it = Rows.find(ID);
    return it == Rows.end() ? RawUTF8() : it->second;
  }
  bool EngineExecuteAll(const RawUTF8&) override { return false; }
};

// Members are destroyed in reverse order, which matters here: the server goes first, then the
// model it points to, then the directory that holds its database file. GoogleTest builds a new
// fixture for each test, so IDs start again from 1 in an empty file.
class RestCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the classes gives the table indexes. TCycleRecord comes first, which is why the
    // cache test may ask for Entry(0).
    model = std::make_unique<TSQLModel>(
        std::vector<TSQLRecordClass>{Cls<TCycleRecord>(), Cls<TAlarmRecord>(), Cls<TEventRecord>()});
    server = std::make_unique<TSQLRestServerDB>(model.get(), (dir / "core.db3").string());
    // The tables must exist before the first add or query. It also creates the AlarmRecord table,
    // which StaticEngineServesItsTable later counts.
    server->CreateMissingTables();
  }
  qmtest::TempDir dir;
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TSQLRestServerDB> server;
};

// The clock is replaced before the time-out is set, so the wait below is measured in ticks of the
// manual clock and not in real time.
TEST_F(RestCore, WriteLockAndSessionOwnedTransactions) {
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  server->SetAcquireWriteTimeOut(50);
  // AcquireWrite takes the session by address, so the two session numbers need variables.
  const uint32_t s3 = 3, s5 = 5;

  ASSERT_TRUE(server->TransactionBegin(Cls<TCycleRecord>(), 3));
  // A second begin is refused while session 3 owns the transaction; it does not nest.
  EXPECT_FALSE(server->TransactionBegin(Cls<TCycleRecord>(), 5));
  // Another session waits, polling every millisecond, and gives up after the time-out.
  const uint64_t start = plat::GetTickCount64();
  EXPECT_FALSE(server->AcquireWrite(&s5));
  const uint64_t waited = plat::GetTickCount64() - start;
  // The wait may not end before the 50 ms are over. The upper bound of 52 leaves room for the last
  // polling step of 1 ms.
  EXPECT_GE(waited, 50u);
  EXPECT_LE(waited, 52u);
  // The owner passes, also twice (the lock is re-entrant).
  ASSERT_TRUE(server->AcquireWrite(&s3));
  ASSERT_TRUE(server->AcquireWrite(&s3));
  // Two releases match the two successful acquires above. The failed AcquireWrite of session 5
  // took nothing and gets no release.
  server->ReleaseWrite();
  server->ReleaseWrite();
  server->Commit(5);  // not the owner: nothing changes, in the database neither
  server->RollBack(5);
  EXPECT_EQ(server->TransactionActiveSession(), 3u);
  EXPECT_TRUE(server->DB()->TransactionActive());
  server->Commit(3);
  // Ending the transaction sets the owner back to 0, which lets session 5 through on the next
  // line.
  EXPECT_EQ(server->TransactionActiveSession(), 0u);
  EXPECT_FALSE(server->DB()->TransactionActive());
  EXPECT_TRUE(server->AcquireWrite(&s5));
  server->ReleaseWrite();

  // Session 0 records no owner, yet ends its own transaction.
  ASSERT_TRUE(server->TransactionBegin(Cls<TCycleRecord>(), 0));
  // TransactionActiveSession gives 0 both for session 0 and when no transaction is open, so here
  // only the database can tell whether one is running.
  EXPECT_TRUE(server->DB()->TransactionActive());
  server->Commit(0);
  EXPECT_FALSE(server->DB()->TransactionActive());

  // A rolled-back transaction leaves nothing behind.
  ASSERT_TRUE(server->TransactionBegin(Cls<TCycleRecord>()));
  TCycleRecord c;
  // The add succeeds inside the transaction, so the row count of 0 afterwards can only come from
  // the rollback.
  ASSERT_GT(server->Add(&c, true), 0);
  server->RollBack();
  EXPECT_EQ(server->TableRowCount(Cls<TCycleRecord>()), 0);
}

// A stamp equal to the local time gives an offset of zero. Zero must still count as "set", which
// is why the test asks ServerTimeStampSet before and after.
TEST_F(RestCore, ServerTimeStampKeepsAZeroOffset) {
  plat::ManualClock clock(1'700'000'000'000'000LL);
  plat::ScopedClock use(clock);
  Iso8601 now;
  now.From(plat::Now());
  EXPECT_FALSE(server->ServerTimeStampSet());
  server->SetServerTimeStamp(now.Value);
  EXPECT_TRUE(server->ServerTimeStampSet());
  // The clock starts on a whole second, so 600 ms later it is still within the same second and the
  // expected stamp is unchanged. As 600 is more than 512, the value has to be computed again and
  // cannot come from the cache.
  clock.Advance(std::chrono::milliseconds(600));  // a new 512 ms bucket
  EXPECT_EQ(server->ServerTimeStamp(), now.Value);  // not 8.64 s ahead
  // Cached within one bucket.
  const TTimeLog first = server->ServerTimeStamp();
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(server->ServerTimeStamp(), first);
}

// Each case builds its own model and server on a clock that starts at the tick of the store, then
// moves that clock to the tick of the read.
TEST_F(RestCore, CacheExpiresOnTheTick) {
  // Table of (tick at store, time-out, tick at read, hit).
  struct Case {
    // Ticks are in milliseconds. With a store at 10'000 and a time-out of 1000, a read at 10'999
    // (999 elapsed) hits and one at 11'000 (1000 elapsed) misses, so the limit itself is already
    // too late. A time-out of 0 keeps the entry. In the last case only 15 ms pass, but the low 32
    // bits go from 4294967286 to 5.
    uint64_t store;
    uint32_t timeout;
    uint64_t read;
    bool hit;
  } cases[] = {
      {10'000, 1000, 10'999, true},
      {10'000, 1000, 11'000, false},
      {10'000, 0, 900'000'000, true},
      // The counter wraps below the stamp: the entry expires.
      {0x100000000ULL - 10, 1000, 0x100000000ULL + 5, false},
  };
  for (const Case& c : cases) {
    // The second argument sets the tick counter in nanoseconds, hence the factor of 1'000'000 from
    // the milliseconds of the table. The clock is declared before the server, so it outlives the
    // server of this case.
    plat::ManualClock clock(0, static_cast<int64_t>(c.store) * 1'000'000);
    plat::ScopedClock use(clock);
    TSQLModel m({Cls<TCycleRecord>()});
    TSQLRestServerDB s(&m, (dir / "cache.db3").string());
    s.CreateMissingTables();
    TCycleRecord r;
    r.BatteryNo = 4;
    const int32_t id = s.Add(&r, true);
    // Caching is switched on for this one ID, then the time-out is set, and only then does Notify
    // store the record, stamped with the current tick. The clock must not move before that store.
    ASSERT_TRUE(s.Cache()->SetCache(Cls<TCycleRecord>(), id));
    ASSERT_TRUE(s.Cache()->SetTimeOut(Cls<TCycleRecord>(), c.timeout));
    s.Cache()->Notify(&r, soUpdate);
    EXPECT_EQ(s.Cache()->CachedEntries(), 1);
    clock.Advance(std::chrono::milliseconds(c.read - c.store));
    // Retrieve takes the table index, 0 in this one-table model, and gives the cached JSON; an
    // empty text means a miss.
    EXPECT_EQ(!s.Cache()->Retrieve(0, id).empty(), c.hit) << c.store << " " << c.read;
    // A read that finds the entry expired also removes it, so the count falls to 0 and not just
    // the result is empty.
    EXPECT_EQ(s.Cache()->CachedEntries(), c.hit ? 1 : 0);
    // The cases share the file cache.db3, so the row is removed before the next case opens it.
    s.Delete(Cls<TCycleRecord>(), id);
  }
}

// The cache is switched on for the whole table and then filled through notifications, so that each
// step can be followed by the entry count.
TEST_F(RestCore, CacheNotificationsAndRetrieve) {
  TSQLRestCache* cache = server->Cache();
  TCycleRecord r;
  r.BatteryNo = 8;
  const int32_t id = server->Add(&r, true);
  ASSERT_TRUE(cache->SetCache(Cls<TCycleRecord>()));
  EXPECT_TRUE(cache->SetCache(Cls<TCycleRecord>(), id));  // already cached whole: nothing added
  // Switching the cache on loads nothing: the record added before is not in it until Notify or a
  // retrieve brings it in.
  EXPECT_EQ(cache->Entry(0)->Count(), 0);
  cache->Notify(&r, soInsert);
  EXPECT_EQ(cache->CachedEntries(), 1);
  cache->Notify(&r, soDelete);  // not a deletion notice
  EXPECT_EQ(cache->CachedEntries(), 1);
  // A cached record is served without the database.
  server->DB()->Execute("UPDATE CycleRecord SET BatteryNo=9;");
  TCycleRecord back;
  ASSERT_TRUE(server->Retrieve(id, &back));
  // The UPDATE went straight to the database and the cache was not told. The table holds 9 while
  // the entry still holds 8, so an 8 proves where the answer came from.
  EXPECT_EQ(back.BatteryNo, 8);
  EXPECT_EQ(back.ID(), id);
  cache->NotifyDeletion(Cls<TCycleRecord>(), id);
  EXPECT_EQ(cache->CachedEntries(), 0);
  // With the entry gone, the same call has to read the table and finds the 9.
  ASSERT_TRUE(server->Retrieve(id, &back));
  EXPECT_EQ(back.BatteryNo, 9);
  // A cache without a server is refused in the constructor.
  EXPECT_THROW(TSQLRestCache(nullptr), EBusinessLayerException);
}

// The field type decides how two texts are compared: "10" is above "9" as an integer, but below it
// as text, since '1' sorts before '9'. The operators without "WithCase" ignore case, and accents
// are folded too, so "\xC3\xA9t\xC3\xA9" begins with "ET". BeginWith looks only at the start of
// the value, so "AT" inside "Battery" does not match. qoNone passes an integer but not an sftMany
// field.
TEST(RestQuery, QueryIsTrueByOperator) {
  struct Case {
    TSQLFieldType type;
    const char* value;
    TSQLQueryOperator op;
    const char* ref;
    bool expected;
  } cases[] = {
      {sftInteger, "10", qoGreaterThan, "9", true},  // numerically
      {sftUTF8Text, "10", qoGreaterThan, "9", false},  // as text
      {sftUTF8Text, "abc", qoEqualTo, "ABC", true},
      {sftUTF8Text, "abc", qoEqualToWithCase, "ABC", false},
      {sftUTF8Text, "abc", qoNotEqualToWithCase, "ABC", true},
      {sftUTF8Text, "Battery low", qoContains, "LOW", true},
      {sftUTF8Text, "\xC3\xA9t\xC3\xA9", qoBeginWith, "ET", true},
      {sftUTF8Text, "Battery", qoBeginWith, "AT", false},
      {sftBlob, "b", qoLessThan, "c", true},
      {sftInteger, "5", qoLessThanOrEqualTo, "5", true},
      {sftInteger, "5", qoNone, "7", true},
      {sftMany, "5", qoNone, "7", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TSQLRest::QueryIsTrue(nullptr, 1, c.type, c.value, c.op, c.ref), c.expected)
        << c.value << " " << int(c.op) << " " << c.ref;
  // With 0 as the second argument the result is false, even for qoNone, which passes above with 1.
  EXPECT_FALSE(TSQLRest::QueryIsTrue(nullptr, 0, sftInteger, "1", qoNone, "1"));
  // For the sounds-like operators the reference is not a text but a prepared TSoundExSearch,
  // passed by address. It must be prepared first and stay alive during the call.
  TSoundExSearch s;
  ASSERT_TRUE(SoundExPrepareUTF8(s, "SMITH"));
  EXPECT_TRUE(TSQLRest::QueryIsTrue(nullptr, 1, sftUTF8Text, "Smyth", qoSoundsLikeEnglish, &s));
}

// A parameter is written inline as :(value): and replaced by a question mark; its text goes to
// values and its type to types, at the same index.
TEST(RestQuery, InlinedParametersAreExtractedUpTo65) {
  TSQLInlinedTypes types{};
  std::vector<RawUTF8> values;
  RawUTF8 generic;
  // Without parameters the count is 0 and the generic statement is simply the input.
  EXPECT_EQ(TSQLRestServer::ExtractInlineParameters("SELECT 1", types, values, generic), 0);
  EXPECT_EQ(generic, "SELECT 1");
  EXPECT_EQ(TSQLRestServer::ExtractInlineParameters("a=:('it''s'): and b=:(12): and c=:(1.5): and d=:(null):", types,
                                                    values, generic),
            4);
  EXPECT_EQ(generic, "a=? and b=? and c=? and d=?");
  // The surrounding quotes are removed and the doubled quote becomes a single one. The types below
  // follow from the form of the literal: no decimal point gives an integer, one gives a float, and
  // null is reported as sftBlob.
  EXPECT_EQ(values[0], "it's");
  EXPECT_EQ(types[0], sftUTF8Text);
  EXPECT_EQ(types[1], sftInteger);
  EXPECT_EQ(types[2], sftFloat);
  EXPECT_EQ(types[3], sftBlob);
  // A value that does not read leaves the statement as it was.
  EXPECT_EQ(TSQLRestServer::ExtractInlineParameters("a=:(12 OR 1=1):", types, values, generic), 0);
  EXPECT_EQ(generic, "a=:(12 OR 1=1):");
  // Builds a statement with n parameters; with(2) gives "SELECT 1 WHERE 1 IN (:(0):,:(1):)".
  auto with = [](int n) {
    RawUTF8 sql = "SELECT 1 WHERE 1 IN (";
    for (int i = 0; i < n; ++i) sql += (i ? "," : "") + std::string(":(") + std::to_string(i) + "):";
    return sql + ")";
  };
  // 65 is the last count accepted. One more throws; the surplus is not silently left in the
  // statement.
  EXPECT_EQ(TSQLRestServer::ExtractInlineParameters(with(65), types, values, generic), 65);
  EXPECT_THROW(TSQLRestServer::ExtractInlineParameters(with(66), types, values, generic), EParsingException);
}

// The number of values chooses the shape: none gives an empty text, one gives the bare value under
// "result", and two or more give an array.
TEST(RestQuery, JSONEncodeResult) {
  EXPECT_EQ(TSQLRestServer::JSONEncodeResult({}), "");
  const TVarRec one[] = {TVarRec("a\"b")};
  EXPECT_EQ(TSQLRestServer::JSONEncodeResult(one), "{\"result\":\"a\\\"b\"}");
  const TVarRec two[] = {TVarRec(1), TVarRec(2.5)};
  EXPECT_EQ(TSQLRestServer::JSONEncodeResult(two), "{\"result\":[1,2.5]}");
}

TEST_F(RestCore, FieldQueriesAndIndexes) {
  // In the new database these rows get the IDs 1 to 3, with BatteryNo 10, 20 and 30. The lookups
  // by ID below rely on that.
  for (int i = 1; i <= 3; ++i) {
    TCycleRecord c;
    c.BatteryNo = i * 10;
    c.BatteryName = "b" + std::to_string(i);
    ASSERT_GT(server->Add(&c, true), 0);
  }
  std::vector<RawUTF8> names;
  EXPECT_TRUE(server->OneFieldValues(Cls<TCycleRecord>(), "BatteryName", "BatteryNo>10", names));
  EXPECT_EQ(names, (std::vector<RawUTF8>{"b2", "b3"}));
  // This call reads one field; a comma-separated pair is refused.
  EXPECT_FALSE(server->OneFieldValues(Cls<TCycleRecord>(), "BatteryName,BatteryNo", "", names));
  EXPECT_EQ(server->OneFieldValues(Cls<TCycleRecord>(), "BatteryNo", "", RawUTF8("/")), "10/20/30");
  plat::TStringList list;
  // The argument works both ways: it goes in as the ID to look for and comes back as the position
  // of that row in the list. 99 is no row's ID and gives -1; 2 is the second row and gives
  // position 1.
  int32_t index = 99;
  EXPECT_TRUE(server->OneFieldValues(Cls<TCycleRecord>(), "BatteryName", "", &list, &index));
  EXPECT_EQ(index, -1);
  index = 2;
  EXPECT_TRUE(server->OneFieldValues(Cls<TCycleRecord>(), "BatteryName", "", &list, &index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.Count(), 3);
  std::vector<RawUTF8> values;
  // The values come back in the order in which the fields were asked for.
  EXPECT_TRUE(server->MultiFieldValue(Cls<TCycleRecord>(), {"BatteryNo", "BatteryName"}, values, 3));
  EXPECT_EQ(values, (std::vector<RawUTF8>{"30", "b3"}));
  // Bound to the question mark of the condition below, so the value is not written into the SQL.
  const std::vector<TVarRec> twenty{20};
  EXPECT_EQ(server->OneFieldValue(Cls<TCycleRecord>(), "BatteryName", "BatteryNo=?", {}, twenty), "b2");
  // An unknown field name gives an empty text and no exception.
  EXPECT_EQ(server->OneFieldValue(Cls<TCycleRecord>(), "Nope", 1), "");
  // Values are given by position, not by name. The first one lands in BatteryNo, as the read-back
  // of "70" shows.
  const TVarRec fields[] = {TVarRec(70), TVarRec("b7"), TVarRec(""), TVarRec(""), TVarRec(1)};
  const int32_t added = server->Add(Cls<TCycleRecord>(), fields);
  EXPECT_GT(added, 0);
  EXPECT_EQ(server->OneFieldValue(Cls<TCycleRecord>(), "BatteryNo", added), "70");
  // Retrieve by reference, and the loading constructors.
  auto byRef = server->Retrieve(model->RecordReference(Cls<TCycleRecord>(), 2));
  ASSERT_TRUE(byRef);
  // The table is taken from the reference, so the result is a plain TSQLRecord pointer that has to
  // be cast.
  EXPECT_EQ(static_cast<TCycleRecord*>(byRef.get())->BatteryNo, 20);
  auto loaded = TSQLRecord::Create(Cls<TCycleRecord>(), server.get(), RawUTF8("BatteryName='b3'"));
  EXPECT_EQ(loaded->ID(), 3);
  // The condition holds for 10, 20 and 30 but not for the added 70, hence three rows.
  auto all = TSQLRecord::CreateAndFillPrepare(Cls<TCycleRecord>(), server.get(), "BatteryNo<=?", {},
                                              std::vector<TVarRec>{30});
  int rows = 0;
  while (all->FillOne()) ++rows;
  EXPECT_EQ(rows, 3);
  // An unknown field in the list still gives an object, only without rows, so FillOne can be
  // called at once.
  auto none = TSQLRecord::CreateAndFillPrepare(Cls<TCycleRecord>(), server.get(), RawUTF8(), RawUTF8("Unknown"));
  EXPECT_FALSE(none->FillOne());

  // Indexes: two single-field ones, then one unique over both; unknown names run nothing.
  EXPECT_TRUE(server->CreateSQLIndex(Cls<TCycleRecord>(), std::vector<RawUTF8>{"BatteryNo", "BatteryName"}, false));
  // A unique index needs distinct pairs. The four rows differ in BatteryNo already, so it can be
  // built on the existing data.
  EXPECT_TRUE(server->CreateSQLMultiIndex(Cls<TCycleRecord>(), {"BatteryNo", "BatteryName"}, true));
  EXPECT_FALSE(server->CreateSQLIndex(Cls<TCycleRecord>(), RawUTF8("Nope"), false));
  RawUTF8 idx;
  server->DB()->Execute(
      "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='CycleRecord' "
      "ORDER BY name)",
      idx);
  // An index is named "Index" plus the table and its fields in the order given, so the one over
  // both fields cannot clash with the single-field ones.
  EXPECT_EQ(idx, "IndexCycleRecordBatteryName,IndexCycleRecordBatteryNo,IndexCycleRecordBatteryNoBatteryName");
  EXPECT_EQ(server->TableRowCount(Cls<TCycleRecord>()), 4);
}

TEST_F(RestCore, StaticEngineServesItsTable) {
  // The server calls this to build the engine, passing its own arguments on. That way a test class
  // can take the place of a real engine.
  auto factory = [](TSQLRecordClass c, TSQLRestServer* s, const std::string& f, bool b) {
    return std::unique_ptr<TSQLRestServerStatic>(new TMapEngine(c, s, f, b));
  };
  // The cast holds because the factory above makes nothing but TMapEngine.
  auto* engine = static_cast<TMapEngine*>(server->StaticDataCreate(Cls<TAlarmRecord>(), "a.json", false, factory));
  ASSERT_TRUE(engine);
  // A second call for the same table gives the existing engine with the new file name; its rows
  // and its log stay.
  EXPECT_EQ(server->StaticDataCreate(Cls<TAlarmRecord>(), "b.json", false, factory), engine);
  EXPECT_EQ(engine->FileName(), "b.json");
  EXPECT_EQ(server->GetStaticDataServer(Cls<TAlarmRecord>()), engine);
  EXPECT_EQ(server->GetStaticDataServer(Cls<TCycleRecord>()), nullptr);

  TAlarmRecord a;
  a.AlarmType = "High";
  ASSERT_EQ(server->Add(&a, true), 1);
  a.Value = 2;
  // The engine replaces the row with what this update sends. As AlarmType is still "High" in the
  // retrieve below, the update must have sent that field again.
  ASSERT_TRUE(server->Update(&a));
  TAlarmRecord back;
  ASSERT_TRUE(server->Retrieve(1, &back));
  EXPECT_EQ(back.AlarmType, "High");
  EXPECT_TRUE(server->Delete(Cls<TAlarmRecord>(), 1));
  EXPECT_EQ(engine->Calls, (std::vector<std::string>{"add", "update 1", "retrieve 1", "delete 1"}));
  // The SQLite file never saw the table's rows.
  RawUTF8 n;
  // Running SQL on DB() goes round the choice of engine. The AlarmRecord table exists since SetUp,
  // so the query succeeds and counts what the file itself holds.
  server->DB()->Execute("SELECT count(*) FROM AlarmRecord", n);
  EXPECT_EQ(n, "0");
  // Other tables still go to the database.
  TCycleRecord c;
  EXPECT_GT(server->Add(&c, true), 0);
  // The log is still at its four entries, so the add of the other table did not pass through the
  // engine.
  EXPECT_EQ(engine->Calls.size(), 4u);
}

// The data is small but overlapping: g1 holds item1 and item2, g2 holds item2 only, and item3
// belongs to no group. Each query below can therefore be told apart by its result.
TEST(RestMany, PivotQueriesAndTheJoinedFill) {
  qmtest::TempDir dir;
  TSQLModel model({Cls<TMGroup>(), Cls<TMItem>(), Cls<TMMember>()});
  TSQLRestServerDB server(&model, (dir / "many.db3").string());
  server.CreateMissingTables();
  TMGroup g1, g2;
  g1.Label = "g1";
  g2.Label = "g2";
  ASSERT_GT(server.Add(&g1, true), 0);
  ASSERT_GT(server.Add(&g2, true), 0);
  std::vector<int32_t> items;
  for (const char* label : {"item1", "item2", "item3"}) {
    TMItem it;
    it.Label = label;
    items.push_back(server.Add(&it, true));
  }
  // The pivot instance inside g1 serves as the working record for all pivot calls. Its own fields
  // are written with each pair and overwritten by selects and fills.
  TMMember* m = g1.Members.Instance();
  ASSERT_TRUE(m->ManyAdd(&server, g1.ID(), items[0]));
  // Set before the next ManyAdd, because the pair is stored with the fields the pivot has at that
  // moment.
  m->Position = 2;
  ASSERT_TRUE(m->ManyAdd(&server, g1.ID(), items[1]));
  EXPECT_FALSE(m->ManyAdd(&server, g1.ID(), items[1], true));  // already paired
  // Puts item2 in a second group, so that SourceGet for it finds two sources.
  ASSERT_TRUE(g2.Members->ManyAdd(&server, g2.ID(), items[1]));

  TIntegerDynArray ids;
  ASSERT_TRUE(m->DestGet(&server, g1.ID(), ids));
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.end()), (std::vector<int32_t>{items[0], items[1]}));
  ASSERT_TRUE(m->SourceGet(&server, items[1], ids));
  EXPECT_EQ(ids.size(), 2u);
  // Loads the pivot row of this one pair into m, which makes its Position readable.
  ASSERT_TRUE(m->ManySelect(&server, g1.ID(), items[1]));
  EXPECT_EQ(m->Position, 2);
  EXPECT_EQ(m->FillMany(&server, g1.ID()), 2);
  // Ends the fill before m is used for the next query.
  m->FillClose();
  // The condition is on the destination table and is combined with the source: item2 is in both
  // groups, yet one ID comes back, since only the pairs of g1 count.
  ASSERT_TRUE(m->DestGetJoined(&server, "MItem.Label=:('item2'):", g1.ID(), ids));
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.end()), std::vector<int32_t>{items[1]});
  // Without a condition, all destinations of g1 come back, as records to step through and not as
  // IDs.
  auto dest = m->DestGetJoined(&server, RawUTF8(), g1.ID());
  ASSERT_TRUE(dest);
  int n = 0;
  while (dest->FillOne()) ++n;
  EXPECT_EQ(n, 2);

  // One SELECT fills the group, its pivot and the pivot's destination.
  TMGroup g;
  // A dotted name follows the properties from the group to the pivot and its destination, while
  // the bare Label is the group's own. The values are bound in order, "item2" first. g2 holds
  // item2 as well and is kept out by the second condition.
  ASSERT_TRUE(g.FillPrepareMany(&server, "Members.Dest.Label=? AND Label=?", {}, std::vector<TVarRec>{"item2", "g1"}));
  ASSERT_TRUE(g.FillOne());
  EXPECT_EQ(g.Label, "g1");
  EXPECT_EQ(g.Members->Position, 2);
  // During a joined fill the Dest slot has a real record behind it, which is reached as an
  // instance and not as an ID.
  auto* item = dynamic_cast<TMItem*>(g.Members->Dest.Instance());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Label, "item2");
  EXPECT_FALSE(g.FillOne());
  // A joined fill spreads each row over several records, so it cannot be directed into another
  // one.
  EXPECT_THROW(g.FillRow(1, &g2), EBusinessLayerException);
  g.FillClose();
  // Closing the fill takes the instance out of the slot, so item must not be used from here on.
  EXPECT_EQ(g.Members->Dest.Instance(), nullptr);
  TMItem plain;
  EXPECT_FALSE(plain.FillPrepareMany(&server));  // nothing to join

  ASSERT_TRUE(m->ManyDelete(&server, g1.ID(), items[0]));
  // The result tells whether a pair was there to delete, so the second call is false.
  EXPECT_FALSE(m->ManyDelete(&server, g1.ID(), items[0]));
  ASSERT_TRUE(m->DestGet(&server, g1.ID(), ids));
  EXPECT_EQ(ids.size(), 1u);
}

// The handler keeps a reference to the local list, so the server may raise no event after this
// test body has ended.
TEST_F(RestCore, EventsAndUnitSettings) {
  std::vector<std::string> events;
  server->OnUpdateEvent = [&](TSQLRestServer*, TSQLEvent e, TSQLRecordClass, int32_t id) {
    events.push_back(std::to_string(int(e)) + ":" + std::to_string(id));
    return true;
  };
  TCycleRecord c;
  // Kept in a variable because the expected texts and the deletion both need it.
  const int32_t id = server->Add(&c, true);
  server->Update(&c);
  server->Delete(Cls<TCycleRecord>(), id);
  EXPECT_EQ(events, (std::vector<std::string>{"0:" + std::to_string(id), "1:" + std::to_string(id),
                                              "2:" + std::to_string(id)}));
  // CRC-32 hashes the hashed arrays from now on.
  EXPECT_EQ(DefaultHasher(), &UpdateCrc32);
  // One custom query per value of an enumeration.
  server->QueryAddCustom(plat::TypeInfoOf<TChargeCycleState>(), [](auto...) { return true; },
                         TSQLQueryOperators{qoEqualTo});
  // One entry per value of TChargeCycleState gives three, all from the single call above.
  EXPECT_EQ(server->QueryCustom().size(), 3u);
  server->QueryAddCustom(plat::TypeInfoOf<int32_t>(), [](auto...) { return true; }, {});
  // int32_t has no enumeration values to register and the operator set is empty, so the list stays
  // at three.
  EXPECT_EQ(server->QueryCustom().size(), 3u);
}

}  // namespace
