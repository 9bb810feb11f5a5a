// The SQL access layer's properties and connections, the dialect texts of every engine (the SQLite
// ones run by the sqlite3 tool) and the schema read back from an event database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/orm/KorDates.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "SqlDbTestSupport.h"

using namespace kor;
using ormtest::ErrorOf;

namespace {

// ---- properties and connections ----------------------------------------------------------------

TEST(SqlDbProperties, SQLiteEngineSettings) {
  ormtest::EventFile f;
  // Only the file path is given. The test never connects, since the settings come from the
  // properties object alone.
  TSQLDBSQLite3ConnectionProperties props(f.file(), "", "", "");
  EXPECT_EQ(props.Engine(), "SQLite3");
  EXPECT_EQ(props.DBMS(), dSQLite);
  EXPECT_TRUE(props.UseCache());
  EXPECT_TRUE(props.UseVantleCollations());
  // A maximum width of 0 means SQLite text columns carry no width: a 50 character column is still
  // created as plain TEXT.
  EXPECT_EQ(props.SQLCreateFieldMax(), 0u);
  EXPECT_EQ(props.SQLGetServerTimeStamp(), "");
  const TSQLDBFieldTypeDefinition collated = {" TEXT COLLATE SYSTEMNOCASE", " INTEGER", " FLOAT", " FLOAT",
                                              " TEXT COLLATE ISO8601", " TEXT COLLATE SYSTEMNOCASE", " BLOB"};
  EXPECT_EQ(props.SQLCreateField(), collated);
  // The switch changes the column types of the existing object at once. The three text-like slots
  // lose their COLLATE part, the others stay as they were.
  props.SetUseVantleCollations(false);
  const TSQLDBFieldTypeDefinition plain = {" TEXT", " INTEGER", " FLOAT", " FLOAT", " TEXT", " TEXT", " BLOB"};
  EXPECT_EQ(props.SQLCreateField(), plain);
  // The SQLite properties swap the T for a space and add no quotes, unlike the general dialect
  // text further down, which keeps the T and is quoted. A date without a time has nothing to swap.
  EXPECT_EQ(props.SQLIso8601ToDate("2017-10-05T12:00:00"), "2017-10-05 12:00:00");
  EXPECT_EQ(props.SQLIso8601ToDate("2017-10-05"), "2017-10-05");
  // The published properties read through the reflection layer.
  const plat::TClassInfo* ci = props.ClassType();
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->ClassName, "TSQLDBSQLite3ConnectionProperties");
  EXPECT_EQ(ci->FindProp("Engine")->Get<RawUTF8>(static_cast<plat::TObject*>(&props)), "SQLite3");
  // The first constructor argument is published as ServerName, so for SQLite it is the path of the
  // database file.
  EXPECT_EQ(ci->FindProp("ServerName")->Get<RawUTF8>(static_cast<plat::TObject*>(&props)), f.file());
}

TEST(SqlDbProperties, OneMainConnectionForEveryCaller) {
  ormtest::EventFile f;
  TSQLDBSQLite3ConnectionProperties props(f.file(), "", "", "");
  // Null properties give a null connection instead of an error.
  EXPECT_EQ(TSQLDBConnectionProperties::MainConnectionOf(nullptr), nullptr);
  auto a = props.NewThreadSafeStatement();
  auto b = props.NewThreadSafeStatement();
  ASSERT_TRUE(a && b);
  // Two calls give two statement objects, but both work on the one main connection that the
  // properties own.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->Connection(), b->Connection());
  EXPECT_EQ(a->Connection(), TSQLDBConnectionProperties::MainConnectionOf(&props));
  // Not connected until the first statement is prepared.
  EXPECT_FALSE(a->Connection()->Connected());
  // Preparing through one statement connects the shared connection, so the other statement sees it
  // connected too.
  a->Prepare("SELECT 1", true);
  EXPECT_TRUE(b->Connection()->Connected());
  // The connection's database keeps the busy time-out of every connection to the event file.
  auto* conn = dynamic_cast<TSQLDBSQLite3Connection*>(a->Connection());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->DB()->BusyTimeout(), SQLite3DefaultBusyTimeout);
  // The engine connection is in serialized mode: statements of several threads may share it.
  EXPECT_NE(sqlite3_db_mutex(conn->DB()->DB()), nullptr);
  // Both statements are released before the pool is cleared, so neither is still alive on the
  // connection being dropped.
  a.reset();
  b.reset();

  TSQLDBConnection* old = props.MainConnection();
  props.ClearConnectionPool();
  auto c = props.NewThreadSafeStatement();
  EXPECT_NE(c->Connection(), nullptr);
  EXPECT_EQ(c->Connection(), props.MainConnection());
  // A null DB() shows that the connection handed out after the clearing has not opened the file.
  // Preparing a statement would open it again.
  EXPECT_EQ(dynamic_cast<TSQLDBSQLite3Connection*>(c->Connection())->DB(), nullptr);
  (void)old;
}

TEST(SqlDbProperties, TransactionsCountAndRefuseWhatIsNotOpen) {
  ormtest::EventFile f;
  TSQLDBSQLite3ConnectionProperties props(f.file(), "", "", "");
  TSQLDBConnection* c = props.MainConnection();
  const std::string notConnected = "TSQLDBSQLite3Connection on " + f.file() + "/ should be connected";
  // While nothing is connected the three calls fail alike, with the connection message rather than
  // the invalid call message. StartTransaction does not connect by itself, unlike preparing a
  // statement.
  EXPECT_EQ(ErrorOf([&] { c->StartTransaction(); }), notConnected);
  EXPECT_EQ(ErrorOf([&] { c->Commit(); }), notConnected);
  EXPECT_EQ(ErrorOf([&] { c->Rollback(); }), notConnected);
  c->Connect();
  // Once connected, the same calls fail for another reason: the transaction count is 0, so there
  // is nothing to commit or roll back.
  EXPECT_EQ(ErrorOf([&] { c->Commit(); }), "Invalid TSQLDBSQLite3Connection.Commit call");
  EXPECT_EQ(ErrorOf([&] { c->Rollback(); }), "Invalid TSQLDBSQLite3Connection.Rollback call");
  c->StartTransaction();
  // Starting again inside a transaction raises the count instead of failing. The count goes 1, 2,
  // then back to 1 and 0 with the two commits, so each start needs its own commit.
  c->StartTransaction();
  EXPECT_EQ(c->TransactionCount(), 2);
  EXPECT_TRUE(c->InTransaction());
  c->Commit();
  c->Commit();
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(ErrorOf([&] { c->Commit(); }), "Invalid TSQLDBSQLite3Connection.Commit call");
  // The refused commit leaves the count at 0 and does not take it to -1, which would upset the
  // next StartTransaction.
  EXPECT_EQ(c->TransactionCount(), 0);

  // A rolled-back transaction leaves nothing; a committed one is in the file for other readers.
  c->StartTransaction();
  // The insert goes through the properties and not through c, yet it belongs to c's transaction
  // because both use the main connection.
  props.ExecuteNoResult("INSERT INTO CycleRecord(BatteryNo) VALUES(?)", {7});
  c->Rollback();
  c->StartTransaction();
  props.ExecuteNoResult("INSERT INTO CycleRecord(BatteryNo) VALUES(?)", {8});
  c->Commit();
  // The tool reads the file as a separate process, so it sees committed rows only. The fixture's
  // CycleRecord must start empty, or its rows would be listed beside the 8.
  qmtest::CommandResult r = ormtest::Sqlite3Tool(f.file(), "SELECT group_concat(BatteryNo) FROM CycleRecord");
  EXPECT_EQ(r.output, "8\n");
}

TEST(SqlDbProperties, SynchronousModeConnectsToWrite) {
  ormtest::EventFile f;
  TSQLDBSQLite3ConnectionProperties props(f.file(), "", "", "");
  auto* c = dynamic_cast<TSQLDBSQLite3Connection*>(props.MainConnection());
  EXPECT_EQ(c->Synchronous(), smFull);
  // No Connect call comes first: setting the mode opens the file itself, because the mode is a
  // setting of an open engine connection.
  c->SetSynchronous(smOff);
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(c->Synchronous(), smOff);
}

TEST(SqlDbProperties, ConnectingToWhatCannotOpenRaisesAndPreparingGivesNull) {
  qmtest::TempDir dir;
  // SQLite creates a missing file but not a missing directory, so this path cannot be opened.
  TSQLDBSQLite3ConnectionProperties props((dir / "missing" / "x.db3").string(), "", "", "");
  EXPECT_THROW(props.MainConnection()->Connect(), ESQLite3Exception);
  // Preparing turns the failure into a null statement, so its callers must check the result.
  // Connect, Execute and ExecuteNoResult let the exception through instead.
  EXPECT_EQ(props.NewThreadSafeStatementPrepared("SELECT 1", true), nullptr);
  EXPECT_THROW(props.Execute("SELECT 1", {}), ESQLite3Exception);
  EXPECT_THROW(props.ExecuteNoResult("SELECT 1", {}), ESQLite3Exception);
}

// ---- server time -------------------------------------------------------------------------------

std::atomic<int> gNowCalls{0};
// Seconds by which the simulated server is ahead of the process clock, negative when it is behind.
std::atomic<int> gNowShiftSeconds{0};

// qm_now(): the local time of the process clock plus the shift, as ISO 8601 text.
void SQLNow(sqlite3_context* Context, int, sqlite3_value**) {
  // Each evaluation is counted, so the test can tell a remembered offset from a second query.
  ++gNowCalls;
  RawUTF8 t = DateTimeToIso8601(plat::Now() + gNowShiftSeconds.load() * plat::OneSecond);
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns. That is needed because t
  // is destroyed at the end of this function.
  sqlite3_result_text(Context, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// SQLite properties have no server time query and so fall back to local time. Setting one here
// makes ServerTimeStamp take the path that asks a server.
class TTimedProperties : public TSQLDBSQLite3ConnectionProperties {
 public:
  explicit TTimedProperties(const RawUTF8& File) : TSQLDBSQLite3ConnectionProperties(File, "", "", "") {
    // The query works only after qm_now has been registered on the engine connection in use.
    fSQLGetServerTimeStamp = "SELECT qm_now()";
  }
};

// Brings an expected time into the packed form that ServerTimeStamp returns, so the two compare as
// equal values.
TTimeLog TimeLogOf(TDateTime T) {
  Iso8601 t;
  t.From(T);
  return t.Value;
}

TEST(SqlDbProperties, ServerTimeStampIsMeasuredOnceAndAZeroOffsetStaysZero) {
  ormtest::EventFile f;
  plat::ManualClock clock;
  // While this object lives, plat::Now() follows the manual clock. Time moves only where the test
  // moves it, so the stamps can be compared exactly.
  plat::ScopedClock scoped(clock);
  // Midnight makes the negative shift cross a day: 90 seconds behind gives 23:58:30 on 21 May.
  clock.SetLocal(plat::EncodeDateTime(2024, 5, 22, 0, 0, 0, 0));
  const TDateTime now = plat::Now();

  {
    // No time query: the local time.
    TSQLDBSQLite3ConnectionProperties props(f.file(), "", "", "");
    EXPECT_EQ(props.MainConnection()->ServerTimeStamp(), TimeLogOf(now));
  }
  struct Case {
    int shift;  // seconds the server is ahead
  };
  // The zero shift guards against reading an offset of 0 as "not measured yet", which would ask
  // the server again on the second call.
  for (Case c : {Case{0}, Case{3600}, Case{-90}}) {
    SCOPED_TRACE(c.shift);
    // A fresh object for each shift, because the measured offset is kept and would carry over to
    // the next case.
    TTimedProperties props(f.file());
    TSQLDBConnection* conn = props.MainConnection();
    // The connection must be open before the function is registered, since DB() is null until then
    // and the function belongs to that engine connection.
    conn->Connect();
    dynamic_cast<TSQLDBSQLite3Connection*>(conn)->DB()->RegisterSQLFunction(SQLNow, 0, "qm_now");
    gNowCalls = 0;
    gNowShiftSeconds = c.shift;
    EXPECT_EQ(conn->ServerTimeStamp(), TimeLogOf(now + c.shift * plat::OneSecond));
    // Measured once: a later answer of the server is not asked for.
    gNowShiftSeconds = c.shift + 7;
    clock.Advance(std::chrono::seconds(60));
    // For the shift of 3600 this is 01:01:00: one hour of offset plus the 60 seconds the clock
    // advanced. Asking the server again would give 01:01:07.
    EXPECT_EQ(conn->ServerTimeStamp(), TimeLogOf(now + (60 + c.shift) * plat::OneSecond));
    EXPECT_EQ(gNowCalls.load(), 1);
    // Takes back the 60 second advance, as the next case measures from now again.
    clock.SetLocal(now);
  }
}

// ---- dialects ----------------------------------------------------------------------------------

// A properties object of any dialect, for the texts it generates (it connects nowhere).
class TDialectProperties : public TSQLDBConnectionProperties {
 public:
  // The user name matters for Oracle, where a table name without an owner is looked up under the
  // user, here SCOTT.
  explicit TDialectProperties(TSQLDBDefinition aDBMS, const RawUTF8& aUserID = "scott")
      : TSQLDBConnectionProperties("server", "db", aUserID, "", aDBMS) {}
  // With no connection to give, this class can serve only methods that build texts or use the key
  // list, not those that run SQL.
  std::unique_ptr<TSQLDBConnection> NewConnection() override { return nullptr; }
  // Stands in for reading the keys from a database. Loads counts the calls, so a test can see when
  // the base class asks for the list.
  void LoadForeignKeys() override {
    ++Loads;
    fForeignKeys.Add("Orders.Customer", "Customer.ID");
  }
  int Loads = 0;
};

// A Width of 0 means a text without a limit, which gets the dialect's long text type.
TSQLDBColumnProperty Column(const char* Name, TSQLDBFieldType Type, uint64_t Width = 0, bool NonNull = false,
                            bool Unique = false) {
  TSQLDBColumnProperty c;
  c.ColumnName = Name;
  c.ColumnType = Type;
  c.ColumnAttr = Width;
  c.ColumnNonNullable = NonNull;
  c.ColumnUnique = Unique;
  return c;
}

// A column for each type the dialects map, with text both limited and unlimited. No column is
// named ID, so SQLCreate adds the key column itself. Notes must stay at index 2, where other tests
// take it from.
const TSQLDBColumnPropertyDynArray kColumns = {
    Column("Name", ftUTF8, 50, false, true), Column("Age", ftInt64, 0, true), Column("Notes", ftUTF8),
    Column("Price", ftCurrency),           Column("Stamp", ftDate),         Column("Ratio", ftDouble),
    Column("Data", ftBlob)};

struct DialectGolden {
  TSQLDBDefinition dbms;
  // The slots are, in order: text with a width, integer, double, currency, date, unlimited text
  // and blob. The % in the first one is replaced by the width, so 50 turns " NVARCHAR(%)" into "
  // NVARCHAR(50)".
  TSQLDBFieldTypeDefinition types;
  // The largest width that still gives the limited text type, with 0 for a dialect whose text type
  // has no width.
  uint64_t widthMax;
  const char* timeQuery;
  const char* create;
  const char* addColumn;  // Notes
  const char* limited;    // select * from T where ID>0; with a limit of 10
  // False where the dialect has no known way to limit rows. The text then comes back without a
  // limit, so the caller must stop reading by itself.
  bool limitApplied;
  // The literal as it goes into a statement, quotes included. Oracle wraps it in to_date and has a
  // space for the T.
  const char* date;
  const char* tableList;
  // Empty where the dialect has no such query, as for Jet and SQLite.
  const char* tableColumns;  // of hr.emp
};

// The name hr.emp is split at the dot and both parts are put in upper case. The inner select
// counts the indexes that contain the column, so a single query tells which columns are indexed.
const char* const kOracleColumns =
    "select c.column_name, c.data_type, c.data_length, c.data_precision, c.data_scale,  (select count(*) from "
    "sys.all_indexes a, sys.all_ind_columns b  where a.table_owner=c.owner and a.table_name=c.table_name and "
    "b.column_name=c.column_name  and a.owner=b.index_owner and a.index_name=b.index_name and  "
    "a.table_owner=b.table_owner and a.table_name=b.table_name) index_count from sys.all_tab_columns c where c.owner "
    "like 'HR' and c.table_name like 'EMP';";
// INDEX_COUNT is a constant 0 here, keeping the column layout of the Oracle query. These rows
// therefore say nothing about indexes.
const char* const kSchemaColumns =
    "select COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, 0 INDEX_COUNT from "
    "INFORMATION_SCHEMA.COLUMNS where TABLE_SCHEMA = 'HR' and TABLE_NAME = 'EMP'";
// The names come with their schema in front, the same schema.table form that SQLTableColumns takes
// apart.
const char* const kSchemaTables =
    "select TABLE_SCHEMA + '.' + TABLE_NAME Name from INFORMATION_SCHEMA.TABLES where TABLE_TYPE='BASE TABLE' order "
    "by Name";

// The default dialect must stay first, because the check of the unknown dialect compares with
// entry 0.
const DialectGolden kDialectGolden[] = {
    {dDefault,
     {" NVARCHAR(%)", " BIGINT", " DOUBLE", " NUMERIC(19,4)", " TIMESTAMP", " CLOB", " BLOB"},
     1000,
     "",
     "CREATE TABLE T (ID  BIGINT PRIMARY KEY, Name NVARCHAR(50) NOT NULL UNIQUE,Age BIGINT NOT NULL,Notes CLOB,Price "
     "NUMERIC(19,4),Stamp TIMESTAMP,Ratio DOUBLE,Data BLOB)",
     "ALTER TABLE T ADD Notes CLOB",
     "select * from T where ID>0 ",
     false,
     "'2017-10-05T12:00:00'",
     "",
     ""},
    {dOracle,
     {" NVARCHAR2(%)", " NUMBER(22,0)", " BINARY_DOUBLE", " NUMBER(19,4)", " DATE", " NCLOB", " BLOB"},
     1333,
     "select sysdate from dual",
     "CREATE TABLE T (ID  NUMBER(22,0) PRIMARY KEY, Name NVARCHAR2(50) NOT NULL UNIQUE,Age NUMBER(22,0) NOT "
     "NULL,Notes NCLOB,Price NUMBER(19,4),Stamp DATE,Ratio BINARY_DOUBLE,Data BLOB)",
     "ALTER TABLE T ADD Notes NCLOB",
     "select * from T where rownum<=10 and ID>0 ",
     true,
     "to_date('2017-10-05 12:00:00','YYYY-MM-DD HH24:MI:SS')",
     "select owner||'.'||table_name name from sys.all_tables order by owner, table_name",
     kOracleColumns},
    {dMSSQL,
     {" nvarchar(%)", " bigint", " float", " money", " datetime", " nvarchar(max)", " varbinary(max)"},
     4000,
     "select GETDATE()",
     "CREATE TABLE T (ID  bigint PRIMARY KEY, Name nvarchar(50) NOT NULL UNIQUE,Age bigint NOT NULL,Notes "
     "nvarchar(max),Price money,Stamp datetime,Ratio float,Data varbinary(max))",
     "ALTER TABLE T ADD Notes nvarchar(max)",
     "select top(10) * from T where ID>0 ",
     true,
     "'2017-10-05T12:00:00'",
     kSchemaTables,
     kSchemaColumns},
    {dJet,
     {" VarChar(%)", " Decimal(19,0)", " Double", " Currency", " DateTime", " LongText", " LongBinary"},
     255,
     "",
     "CREATE TABLE T (ID  Decimal(19,0) PRIMARY KEY, Name VarChar(50) NOT NULL UNIQUE,Age Decimal(19,0) NOT "
     "NULL,Notes LongText,Price Currency,Stamp DateTime,Ratio Double,Data LongBinary)",
     "ALTER TABLE T ADD Notes LongText",
     "select top 10 * from T where ID>0 ",
     true,
     "'2017-10-05T12:00:00'",
     "",
     ""},
    {dMySQL,
     {" varchar(%) character set UTF8", " bigint", " double", " decimal(19,4)", " datetime",
      " mediumtext character set UTF8", " mediumblob"},
     4000,
     "SELECT NOW()",
     "CREATE TABLE T (ID  bigint PRIMARY KEY, Name varchar(50) character set UTF8 NOT NULL UNIQUE,Age bigint NOT "
     "NULL,Notes mediumtext character set UTF8,Price decimal(19,4),Stamp datetime,Ratio double,Data mediumblob)",
     "ALTER TABLE T ADD Notes mediumtext character set UTF8",
     "select * from T where ID>0  limit 10",
     true,
     "'2017-10-05T12:00:00'",
     kSchemaTables,
     kSchemaColumns},
    {dSQLite,
     {" TEXT", " INTEGER", " FLOAT", " FLOAT", " TEXT", " TEXT", " BLOB"},
     0,
     "",
     "CREATE TABLE T (ID  INTEGER PRIMARY KEY, Name TEXT NOT NULL UNIQUE,Age INTEGER NOT NULL,Notes TEXT,Price "
     "FLOAT,Stamp TEXT,Ratio FLOAT,Data BLOB)",
     "ALTER TABLE T ADD Notes TEXT",
     "select * from T where ID>0  limit 10",
     true,
     "'2017-10-05T12:00:00'",
     "select name from sqlite_master where type='table' and name not like 'sqlite_%'",
     ""},
};

TEST(SqlDbDialects, GoldenTextsOfEveryDialect) {
  for (const DialectGolden& g : kDialectGolden) {
    SCOPED_TRACE(static_cast<int>(g.dbms));
    TDialectProperties p(g.dbms);
    EXPECT_EQ(p.DBMS(), g.dbms);
    EXPECT_EQ(p.SQLCreateField(), g.types);
    EXPECT_EQ(p.SQLCreateFieldMax(), g.widthMax);
    EXPECT_EQ(p.SQLGetServerTimeStamp(), g.timeQuery);
    EXPECT_EQ(p.SQLCreate("T", kColumns), g.create);
    EXPECT_EQ(p.SQLAddColumn("T", kColumns[2]), g.addColumn);
    RawUTF8 sql = "select * from T where ID>0;";
    EXPECT_EQ(p.AdaptSQLLimitForEngineList(sql, 10, 8, 23, 28), g.limitApplied);
    // The semicolon becomes a space even when no limit is applied. That is why the limit 10 texts
    // have two spaces before the word limit.
    EXPECT_EQ(sql, g.limited);
    EXPECT_EQ(p.SQLIso8601ToDate("2017-10-05T12:00:00"), g.date);
    EXPECT_EQ(p.SQLTableList(), g.tableList);
    EXPECT_EQ(p.SQLTableColumns("hr.emp"), g.tableColumns);
    // The same for every dialect.
    EXPECT_EQ(p.SQLAddIndex("T", {"Name", "Age"}, false), "CREATE INDEX IndexTNameAge ON T(Name,Age)");
    EXPECT_EQ(p.SQLAddIndex("T", {"Name"}, true, "ux"), "CREATE UNIQUE INDEX ux ON T(Name)");
    // Without columns or without a table the result is an empty text, not a broken statement, so
    // callers should test for it before running it.
    EXPECT_EQ(p.SQLAddIndex("T", {}, true), "");
    EXPECT_EQ(p.SQLAddIndex("", {"Name"}, true), "");
    EXPECT_EQ(p.SQLCreate("T", {}), "");
  }
  // The unknown dialect reads as the default one.
  TDialectProperties unknown(dUnknown);
  EXPECT_EQ(unknown.DBMS(), dDefault);
  EXPECT_EQ(unknown.SQLCreate("T", kColumns), kDialectGolden[0].create);
}

TEST(SqlDbDialects, WidthsIdentityColumnsAndSelections) {
  TDialectProperties p(dDefault);
  // The width decides the type: 0 gives CLOB, 1 to 1000 give NVARCHAR of that width, and 1001 is
  // over the default dialect's maximum and falls back to CLOB.
  EXPECT_EQ(p.SQLColumnDefinition(Column("A", ftUTF8, 0)), "A CLOB");
  EXPECT_EQ(p.SQLColumnDefinition(Column("A", ftUTF8, 1000)), "A NVARCHAR(1000)");
  EXPECT_EQ(p.SQLColumnDefinition(Column("A", ftUTF8, 1001)), "A CLOB");
  EXPECT_EQ(p.SQLColumnDefinition(Column("A", ftUTF8, 1)), "A NVARCHAR(1)");
  EXPECT_EQ(p.SQLCreate("T", {Column("Name", ftUTF8, 50)}), "CREATE TABLE T (ID  BIGINT PRIMARY KEY, Name NVARCHAR(50))");
  // A column named ID or RowID, whatever its case, stops SQLCreate from adding a key column. The
  // caller's column is then written like the others, without PRIMARY KEY.
  EXPECT_EQ(p.SQLCreate("T", {Column("id", ftInt64), Column("Name", ftUTF8)}), "CREATE TABLE T (id BIGINT,Name CLOB)");
  EXPECT_EQ(p.SQLCreate("T", {Column("RowID", ftInt64)}), "CREATE TABLE T (RowID BIGINT)");

  TSQLDBColumnDefineDynArray fields(3);
  fields[0].ColumnName = "ID";
  fields[0].ColumnType = ftInt64;
  fields[1].ColumnName = "Name";
  fields[1].ColumnType = ftUTF8;
  fields[2].ColumnName = "Data";
  fields[2].ColumnType = ftBlob;
  EXPECT_EQ(p.SQLSelectAll("T", fields, {}), "select * from T");
  // Leaving out a type forces the remaining columns to be named. When no column has the excluded
  // type, as with ftDate next, the shorter asterisk stays.
  EXPECT_EQ(p.SQLSelectAll("T", fields, {ftBlob}), "select ID,Name from T");
  EXPECT_EQ(p.SQLSelectAll("T", fields, {ftDate}), "select * from T");
  EXPECT_EQ(p.SQLSelectAll("", fields, {}), "");
  EXPECT_EQ(p.SQLSelectAll("T", {}, {}), "");

  // Oracle's other two WHERE positions; the owner of a name without one is the user.
  TDialectProperties oracle(dOracle);
  RawUTF8 sql = "select * from T;";
  // A WHERE position of 0 means the statement has no WHERE, so a whole clause is appended. The
  // first of the two spaces replaces the semicolon.
  EXPECT_TRUE(oracle.AdaptSQLLimitForEngineList(sql, 5, 0, 0, 0));
  EXPECT_EQ(sql, "select * from T  where rownum<=5");
  sql = "select * from T order by x";
  // A negative position also means there is no WHERE, but something follows: the new clause goes
  // in before character 17, the o of order.
  EXPECT_TRUE(oracle.AdaptSQLLimitForEngineList(sql, 5, 0, -17, 0));
  EXPECT_EQ(sql, "select * from T where rownum<=5 order by x");
  EXPECT_NE(oracle.SQLTableColumns("emp").find("c.owner like 'SCOTT' and c.table_name like 'EMP'"),
            std::string::npos);
  // A position past the end appends.
  TDialectProperties sqlite(dSQLite);
  sql = "select 1";
  EXPECT_TRUE(sqlite.AdaptSQLLimitForEngineList(sql, 3, 0, 0, 99));
  EXPECT_EQ(sql, "select 1 limit 3");
}

TEST(SqlDbDialects, SQLiteTextsRunInTheSqlite3Tool) {
  ASSERT_TRUE(qmtest::HaveTool("sqlite3"));
  qmtest::TempDir dir;
  const std::string file = (dir / "dialect.db3").string();
  TDialectProperties p(dSQLite);
  TSQLDBColumnPropertyDynArray columns(kColumns.begin(), kColumns.end());
  columns.erase(columns.begin() + 2);  // Notes is added afterwards
  RawUTF8 limited = "select ID, Name from T where ID>0;";
  // The limit belongs one past the semicolon, hence the size plus 1. Of the two rows inserted
  // below, only 1|a may come back.
  ASSERT_TRUE(p.AdaptSQLLimitForEngineList(limited, 1, 0, 0, static_cast<int>(limited.size()) + 1));
  // The order matters: Notes has to be added before the index that names it. The unique index on
  // Stamp accepts both inserted rows because their Stamp is null, and SQLite treats nulls as
  // distinct.
  const std::string script = p.SQLCreate("T", columns) + ";" + p.SQLAddColumn("T", kColumns[2]) + ";" +
                             p.SQLAddIndex("T", {"Age", "Notes"}, false) + ";" +
                             p.SQLAddIndex("T", {"Stamp"}, true, "UxStamp") + ";" +
                             "INSERT INTO T(Name, Age) VALUES('a', 1), ('b', 2);" + limited + ";" +
                             "SELECT sql FROM sqlite_master WHERE name='T';" + p.SQLTableList() + ";";
  qmtest::CommandResult r = ormtest::Sqlite3Tool(file, script);
  EXPECT_EQ(r.exitCode, 0);
  // SQLite numbers the rows 1 and 2 itself, as ID is an INTEGER PRIMARY KEY. It also writes an
  // added column at the end of the stored CREATE text, which is why Notes follows Data.
  EXPECT_EQ(r.output,
            "1|a\n"
            "CREATE TABLE T (ID  INTEGER PRIMARY KEY, Name TEXT NOT NULL UNIQUE,Age INTEGER NOT NULL,Price FLOAT,"
            "Stamp TEXT,Ratio FLOAT,Data BLOB, Notes TEXT)\n"
            "T\n");
  // Origin c keeps the indexes made by CREATE INDEX and leaves out the one SQLite makes itself for
  // the UNIQUE column Name.
  qmtest::CommandResult idx = ormtest::Sqlite3Tool(
      file, "SELECT name || ':' || (SELECT group_concat(name) FROM pragma_index_info(il.name)) || ':' || il.\"unique\" "
            "FROM pragma_index_list('T') il WHERE il.origin = 'c' ORDER BY 1");
  EXPECT_EQ(idx.output, "IndexTAgeNotes:Age,Notes:0\nUxStamp:Stamp:1\n");
}

TEST(SqlDbDialects, NativeTypes) {
  TDialectProperties sqlite(dSQLite);
  // Case and a width in brackets do not matter. A date column is created as TEXT COLLATE ISO8601,
  // so the collation must win over TEXT for the type to read back as a date. Names that fit no
  // rule, such as numeric and real, give ftUnknown.
  const std::pair<const char*, TSQLDBFieldType> common[] = {
      {"integer", ftInt64}, {"INT", ftInt64}, {"bigint", ftInt64}, {"datetime", ftDate},
      {"TEXT COLLATE ISO8601", ftDate}, {"text collate iso8601", ftDate}, {"TEXT COLLATE SYSTEMNOCASE", ftUTF8},
      {"numeric", ftUnknown}, {"varchar(20)", ftUTF8}, {"nvarchar", ftUTF8}, {"CLOB", ftUTF8}, {"double", ftDouble},
      {"FLOAT", ftDouble}, {"number", ftDouble}, {"currency", ftCurrency}, {"decimal(19,4)", ftCurrency},
      {"blob", ftBlob}, {"date", ftDate}, {"tinyint", ftInt64}, {"boolean", ftInt64}, {"smallint", ftInt64},
      {"mediumint", ftInt64}, {"serial", ftInt64}, {"year", ftInt64}, {"time", ftDate}, {"timestamp", ftDate},
      {"tinytext", ftUTF8}, {"mediumtext", ftUTF8}, {"enum('a')", ftUTF8}, {"set", ftUTF8}, {"money", ftCurrency},
      {"null", ftNull}, {"varraw", ftBlob}, {"raw", ftBlob}, {"long raw", ftBlob}, {"tinyblob", ftBlob},
      {"mediumblob", ftBlob}, {"", ftUnknown}, {"real", ftUnknown}};
  for (const auto& [native, type] : common) {
    SCOPED_TRACE(native);
    EXPECT_EQ(sqlite.NativeTypeToFieldType(native, 0), type);
  }
  TDialectProperties oracle(dOracle);
  // For NUMBER the scale decides: 0 gives an integer, 2 and 4 give currency, 5 and -127 give a
  // double. A name that matches nothing becomes text, as lower-case raw does, while LONG RAW is a
  // blob.
  const std::tuple<const char*, int, TSQLDBFieldType> ora[] = {
      {"NVARCHAR2", 0, ftUTF8},  {"VARCHAR2", 0, ftUTF8},      {"varchar2", 0, ftUTF8},  // containment is case-sensitive
      {"NUMBER", 0, ftInt64},    {"number", 2, ftCurrency},    {"NUMBER", 4, ftCurrency},
      {"NUMBER", 5, ftDouble},   {"NUMBER", -127, ftDouble},   {"LONG RAW", 0, ftBlob},
      {"blob", 0, ftBlob},       {"BFILE", 0, ftBlob},         {"BINARY_DOUBLE", 0, ftDouble},
      {"float", 0, ftDouble},    {"DATE", 0, ftDate},          {"TIMESTAMP(6)", 0, ftDate},
      {"CLOB", 0, ftUTF8},       {"raw", 0, ftUTF8}};
  for (const auto& [native, scale, type] : ora) {
    SCOPED_TRACE(native);
    EXPECT_EQ(oracle.NativeTypeToFieldType(native, scale), type);
  }
}

TEST(SqlDbDialects, EngineNames) {
  // The prefix TSQLDB or T is cut off in either case, then the suffix ConnectionProperties, then
  // OleDB. A part is kept if nothing would be left: TSQLDBOleDBOracleConnectionProperties gives
  // Oracle, but without the Oracle it gives OleDB.
  const std::pair<const char*, const char*> cases[] = {
      {"TSQLDBSQLite3ConnectionProperties", "SQLite3"}, {"TSQLDBOleDBOracleConnectionProperties", "Oracle"},
      {"TOleDBConnectionProperties", "OleDB"},          {"TSQLDBOleDBConnectionProperties", "OleDB"},
      {"tsqldbFooConnectionProperties", "Foo"},         {"TSQLDBConnectionProperties", "ConnectionProperties"},
      {"TMyEngine", "MyEngine"},                        {"MyEngine", "MyEngine"},
      {"", ""}};
  for (const auto& [name, engine] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TSQLDBConnectionProperties::EngineName(name), engine);
  }
  // The cast selects the overload that takes class information, where null gives an empty name.
  EXPECT_EQ(TSQLDBConnectionProperties::EngineName(static_cast<const plat::TClassInfo*>(nullptr)), "");
}

TEST(SqlDbDialects, FieldDefinitionsAndForeignKeys) {
  TDialectProperties p(dDefault);
  TSQLDBColumnDefine id;
  id.ColumnName = "ID";
  id.ColumnTypeNative = "INTEGER";
  id.ColumnIndexed = true;
  // The asterisk marks an indexed column.
  EXPECT_EQ(p.GetFieldDefinition(id), "ID [INTEGER] *");
  TSQLDBColumnDefine name;
  name.ColumnName = "Name";
  name.ColumnTypeNative = "NVARCHAR";
  name.ColumnLength = 50;
  // With a length set, the numbers follow the type, and those not set show as 0. A column without
  // them, like ID above, shows its type alone.
  EXPECT_EQ(p.GetFieldDefinition(name), "Name [NVARCHAR 50 0 0]");

  // The list is loaded once, on first use; its image round-trips into another object.
  EXPECT_EQ(p.GetForeignKey("orders", "CUSTOMER"), "Customer.ID");
  EXPECT_EQ(p.GetForeignKey("Orders", "Other"), "");
  // The failed lookup just before did not load the list again: a missing key is an answer, not a
  // reason to reload.
  EXPECT_EQ(p.Loads, 1);
  RawByteString image = p.ForeignKeysData();
  TDialectProperties q(dDefault);
  // Setting an image counts as loading, so q answers from it and its own LoadForeignKeys is not
  // called.
  q.SetForeignKeysData(image);
  EXPECT_EQ(q.Loads, 0);
  EXPECT_EQ(q.GetForeignKey("Orders", "Customer"), "Customer.ID");
  EXPECT_EQ(q.Loads, 0);
  EXPECT_EQ(q.ForeignKeysData(), image);
}

// ---- the schema of an event database -----------------------------------------------------------

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  // Only text that ends in a line break is taken: "a\nb\n" gives a and b, while "a\nb" gives just
  // a. The tool ends each row with one, and empty output gives no lines.
  for (size_t from = 0, nl; (nl = Text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(Text.substr(from, nl - from));
  return lines;
}

TEST(SqlDbSchema, FieldsAndTablesAgreeWithSqlite3) {
  ASSERT_TRUE(qmtest::HaveTool("sqlite3"));
  ormtest::EventFile f;
  TSQLDBSQLite3ConnectionProperties props(f.file(), "", "", "");
  TRawUTF8DynArray tables;
  props.GetTableNames(tables);
  qmtest::CommandResult t = ormtest::Sqlite3Tool(
      f.file(), "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // The tool sorts by name and the lists are compared in order, so GetTableNames has to return
  // sorted names.
  EXPECT_EQ(tables, Lines(t.output));
  // The fixed list keeps the comparison above from passing when both sides are empty.
  EXPECT_EQ(tables, (TRawUTF8DynArray{"AlarmRecord", "CycleRecord", "EventRecord"}));

  for (const RawUTF8& table : tables) {
    SCOPED_TRACE(table);
    TSQLDBColumnDefineDynArray fields;
    props.GetFields(table, fields);
    // name|type|indexed, where indexed means: named by an index of the table.
    qmtest::CommandResult r = ormtest::Sqlite3Tool(
        f.file(), "SELECT ti.name || '|' || ti.type || '|' || EXISTS(SELECT 1 FROM pragma_index_list('" + table +
                      "') il, pragma_index_info(il.name) ii WHERE ii.name = ti.name) FROM pragma_table_info('" +
                      table + "') ti ORDER BY ti.cid");
    std::vector<std::string> expected = Lines(r.output);
    // The sizes must agree before the loop, which indexes expected by the position in fields.
    ASSERT_EQ(fields.size(), expected.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].ColumnName + "|" + fields[i].ColumnTypeNative + "|" + (fields[i].ColumnIndexed ? "1" : "0"),
                expected[i]);
      EXPECT_EQ(fields[i].ColumnType, props.NativeTypeToFieldType(fields[i].ColumnTypeNative, 0));
    }
  }
  TSQLDBColumnDefineDynArray events;
  props.GetFields("EventRecord", events);
  ASSERT_EQ(events.size(), 9u);
  // ID is not marked as indexed although rows are found by it: the flag means an index of the
  // table names the column, and here that holds for Cycle alone.
  for (const TSQLDBColumnDefine& c : events) EXPECT_EQ(c.ColumnIndexed, c.ColumnName == "Cycle") << c.ColumnName;
  EXPECT_EQ(events[0].ColumnType, ftInt64);
  EXPECT_EQ(events[2].ColumnType, ftUTF8);
  EXPECT_EQ(events[6].ColumnType, ftDouble);

  TRawUTF8DynArray defs;
  props.GetFieldDefinitions("EventRecord", defs, true);
  ASSERT_EQ(defs.size(), 9u);
  EXPECT_EQ(defs[0], "ID [INTEGER]");
  EXPECT_EQ(defs[5], "Cycle [INTEGER] *");

  // A name that is not a table gives no fields; a failing listing gives no tables.
  props.GetFields("NoSuchTable", events);
  EXPECT_TRUE(events.empty());
}

TEST(SqlDbSchema, TableNamesOfAFileThatIsNotADatabaseAreEmpty) {
  qmtest::TempDir dir;
  // SQLite checks the file header when it first reads, not when it opens, so the failure comes
  // with the first query.
  qmtest::WriteFile(dir / "junk.db3", std::string(4096, 'x'));
  TSQLDBSQLite3ConnectionProperties props((dir / "junk.db3").string(), "", "", "");
  // The old entry proves that the array is emptied when the listing fails, and not left as it was.
  TRawUTF8DynArray tables = {"stale"};
  props.GetTableNames(tables);
  EXPECT_TRUE(tables.empty());
  TSQLDBColumnDefineDynArray fields;
  // Unlike GetTableNames, which hides the error behind an empty list, GetFields lets the engine's
  // exception through.
  EXPECT_THROW(props.GetFields("T", fields), ESQLite3Exception);
}

}  // namespace
