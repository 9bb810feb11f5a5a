// URI routing: root forms, method words, list parameters, rights, "Location", batches, the high
// word, error bodies checked with jq, the SQL rights, published methods and statistics.

#include <gtest/gtest.h>

#include "UriTestSupport.h"
#include "lib/orm/KorParse.h"
#include "testsupport/Fuzz.h"
#include "lib/orm/KorText.h"
#include "platform/typeinfo/Describe.h"

namespace uritest {

// The descriptions list the fields that the type information is built from. Boost.Describe needs
// them in the namespace of the described type.
BOOST_DESCRIBE_STRUCT(TUriItem, (TSQLRecord), (Name, Qty, Data))
QM_TYPEINFO_CLASS(TUriItem, "uUriTest")
BOOST_DESCRIBE_STRUCT(TUriMem, (TSQLRecord), (Code, Qty))
QM_TYPEINFO_CLASS(TUriMem, "uUriTest")

namespace {

// Refuses every change with a reason full of characters that JSON must escape.
class TPickyServer : public TSQLRestServerDB {
 public:
  using TSQLRestServerDB::TSQLRestServerDB;
  // Puts the refusal text into ErrorMsg only when the caller passed a pointer; the server then
  // sends that text in the error body.
  bool CanModifyRecord(TSQLRecordClass aTable, int32_t aID, TSQLEvent Action, RawUTF8* ErrorMsg) override {
    if (!Refuse) return true;
    if (ErrorMsg) *ErrorMsg = "no \"way\" \\ here\t\x01 caf\xC3\xA9";
    return false;
  }
  // Off at first, so that a test can add its row before the changes are refused.
  bool Refuse = false;
};

}  // namespace

// A server class that publishes methods of its own.
class TPublishingServer : public TSQLRestServerDB {
 public:
  using TSQLRestServerDB::TSQLRestServerDB;
  // A published method: it returns the HTTP status and puts the body into Resp. B is searched from
  // where the reading of A stopped, so "A=2&B=40" gives 42, and a missing parameter gives 400.
  static int32_t Sum(TSQLRestServer* Server, TSQLRestServerCallBackParams& aParams) {
    int32_t a = 0, b = 0;
    const char* next = nullptr;
    if (!aParams.Parameters || !UrlDecodeInteger(aParams.Parameters, "A=", a, &next) ||
        !UrlDecodeInteger(next, "B=", b))
      return 400;
    aParams.Resp = Int32ToUTF8(a + b);
    return 200;
  }
  // Throws on purpose, to show what the router answers when a method fails this way.
  static int32_t Boom(TSQLRestServer*, TSQLRestServerCallBackParams&) { throw EORMException("boom"); }
};

}  // namespace uritest

// Stands at global scope with the qualified name, which is why the namespace is closed before it
// and opened again after it.
QM_DECLARE_TYPEINFO(uritest::TPublishingServer);
namespace uritest {
BOOST_DESCRIBE_STRUCT(TPublishingServer, (TSQLRestServerDB), ())
QM_TYPEINFO_CLASS_WITH(TPublishingServer, "uUriTest", [](auto& b) {
  // The names given here become the last part of the URL, matched without regard to case: root/sum
  // reaches Sum.
  b.Method("Sum", &TPublishingServer::Sum);
  b.Method("Boom", &TPublishingServer::Boom);
})

TEST(UriWords, MethodWordsAndStatusTexts) {
  const struct {
    const char* Text;
    TSQLURIMethod Method;
  } words[] = {{"GET", mGET}, {"get", mGET}, {"Post", mPOST}, {"PUT", mPUT}, {"delete", mDELETE}, {"BEGIN", mBEGIN},
               {"END", mEND}, {"ABORT", mABORT}, {"LOCK", mLOCK}, {"UNLOCK", mUNLOCK}, {"STATE", mSTATE},
               {"OPTIONS", mNone}, {"HEAD", mNone}, {"", mNone}, {"GETX", mNone}};
  // The whole word has to match, in any case: "Post" is a method, while "GETX" is none although it
  // starts with one.
  for (const auto& w : words) EXPECT_EQ(StringToMethod(w.Text), w.Method) << w.Text;
  EXPECT_EQ(StatusCodeToText(201), "Created");
  EXPECT_EQ(StatusCodeToText(404), "Not Found");
  // A status without a text of its own gets the general one, so 408 and the unknown 999 read the
  // same.
  EXPECT_EQ(StatusCodeToText(408), "Invalid Request");
  EXPECT_EQ(StatusCodeToText(999), "Invalid Request");
}

TEST(UriRights, TextFormReadsBack) {
  TSQLAccessRights r;
  r.AllowRemoteExecute = {reService};
  r.Edit(0, false, true, false, false);
  // The 2 is the flag value of reService. Then come the sets for GET, POST, PUT and DELETE: table
  // numbers counted from 1, with a 0 closing a set that is not empty. Here GET holds table 0,
  // written as 1, and the other three are empty.
  EXPECT_EQ(r.ToString(), "2,1,0,,,");
  const RawUTF8 all = FULL_ACCESS_RIGHTS_SQL.ToString();
  EXPECT_TRUE(all.starts_with("11,1,2,3,")) << all.substr(0, 20);
  // One full set ends with 256 and its closing 0, and the next begins again at 1.
  EXPECT_NE(all.find(",255,256,0,1,2,"), RawUTF8::npos);
  TSQLAccessRights back;
  back.FromString(all.c_str());
  EXPECT_EQ(back.ToString(), all);
  // Reads into an object that still holds all rights. The refusals below show that FromString
  // replaces the old sets and does not add to them.
  back.FromString("2,1,0,,,");
  EXPECT_TRUE(TSQLAccessRights::Allowed(back.GET, 0));
  EXPECT_FALSE(TSQLAccessRights::Allowed(back.GET, 1));
  EXPECT_FALSE(TSQLAccessRights::Allowed(back.POST, 0));
  // Table indexes run from 0 to 255, so 256 is the first one outside.
  r.Edit(256, true, true, true, true);  // beyond the sets: nothing
  EXPECT_EQ(r.ToString(), "2,1,0,,,");
  // Stored texts read back whatever they hold: what is read writes the same text again.
  std::mt19937 rng(qmtest::FuzzSeed(2401));
  for (int i = 0; i < 300; ++i) {
    TSQLAccessRights f;
    // Odd rounds mutate the full text, even ones a short text with gaps. The mutated text itself
    // need not come back: f may read it in its own way, but what f writes must survive another
    // reading.
    f.FromString(qmtest::Mutate(i % 2 ? all : RawUTF8("10,1,2,5,0,3,0,,7,0"), rng, ",0123456789").c_str());
    TSQLAccessRights g;
    g.FromString(f.ToString().c_str());
    ASSERT_EQ(g.ToString(), f.ToString());
  }
}

TEST_F(UriServer, RootFormsAndSplit) {
  const struct {
    const char* Url;
    int32_t Status;
  } cases[] = {{"root", 400},          {"/root", 400},       {"root/", 400},       {"root?x=1", 400},
               {"ROOT/UriItem", 200},  {"rootx/UriItem", 404}, {"ro", 404},        {"", 404},
               {"root/UriItem/abc", 200}, {"root/Nothing", 400}, {"root/Stat", 200}, {"/root/uriitem/1", 200}};
  // Needed by the last case, /root/uriitem/1, which reads this row and also shows that a leading
  // slash and the letter case do not matter.
  AddItem("one", 1);
  for (const auto& c : cases) {
    const Answer a = Call(*server, c.Url, "GET");
    EXPECT_EQ(a.Status, c.Status) << c.Url;
    // Only an address that does not begin with the root name gives 404. A known root with nothing
    // usable behind it gives 400.
    if (c.Status == 404) {
      EXPECT_TRUE(JqTrue(a.Resp, ".ErrorCode == 404 and .ErrorText == \"Invalid Root\"")) << a.Resp;
    }
  }
  // The bare root, refused as a GET without SQL above, is valid with STATE.
  EXPECT_EQ(Call(*server, "root", "STATE").Status, 200);
  // A method text of 7 characters or an unknown one is no method: 400.
  EXPECT_EQ(Call(*server, "root/UriItem/1", "get").Status, 200);
  EXPECT_EQ(Call(*server, "root/UriItem/1", "OPTIONS").Status, 400);
  EXPECT_EQ(Call(*server, "root/UriItem/1", "HEAD").Status, 400);
}

TEST_F(UriServer, ListParametersBuildTheSelect) {
  for (int i = 1; i <= 30; ++i) AddItem(FormatUTF8("n%", {100 + i}), i);
  // Qty>1 leaves n102 to n130. In descending order the start index skips n130 and n129, so three
  // results are n128, n127 and n126. The names all have three digits, so text order equals number
  // order.
  const Answer a = Call(*server, "root/UriItem?SELECT=ID,Name&SORT=Name&DIR=desc&RESULTS=3&STARTINDEX=2&WHERE=Qty%3E1",
                        "GET");
  ASSERT_EQ(a.Status, 200);
  EXPECT_TRUE(JqTrue(a.Resp, "map(.Name) == [\"n128\",\"n127\",\"n126\"]")) << a.Resp;
  // A WHERE that already orders or limits is left alone.
  const Answer b = Call(*server, "root/UriItem?SORT=Name&RESULTS=1&WHERE=Qty%3C3%20ORDER%20BY%20Qty%20LIMIT%205", "GET");
  ASSERT_EQ(b.Status, 200);
  EXPECT_TRUE(JqTrue(b.Resp, "map(.ID) == [1,2]")) << b.Resp;
  // Names that would become SQL must be fields (or ID/RowID).
  const struct {
    const char* Url;
    int32_t Status;
  } names[] = {{"root/UriItem?SORT=Qty", 200},
               {"root/UriItem?SORT=RowID", 200},
               {"root/UriItem?SORT=Qty;DROP%20TABLE%20UriItem", 400},
               {"root/UriItem?SELECT=Name,Qty", 200},
               {"root/UriItem?SELECT=Name,(SELECT%201)", 400},
               {"root/UriItem?SELECT=Nope", 400}};
  for (const auto& n : names) {
    const Answer c = Call(*server, n.Url, "GET");
    EXPECT_EQ(c.Status, n.Status) << n.Url;
    if (c.Status != 200) {
      EXPECT_TRUE(JqTrue(c.Resp, ".ErrorCode == 400")) << c.Resp;
    }
  }
  // All 30 rows are still there, so the DROP TABLE in the SORT parameter was refused and not run.
  EXPECT_EQ(server->TableRowCount(Cls<TUriItem>()), 30);
}

TEST_F(UriServer, RightsPostLocationAndErrors) {
  TSQLAccessRights none;
  EXPECT_EQ(Call(*server, "root/UriItem", "GET", "", &none).Status, 403);
  EXPECT_EQ(Call(*server, "root/UriItem", "POST", "{\"Name\":\"x\"}", &none).Status, 403);
  // Missing rights count as no rights: a null pointer is refused just like an empty set.
  EXPECT_EQ(Call(*server, "root/UriItem", "GET", "", nullptr).Status, 403);
  // Published methods need no table right.
  EXPECT_EQ(Call(*server, "root/Stat", "GET", "", &none).Status, 200);
  EXPECT_EQ(Call(*server, "root/UNLOCK", "UNLOCK", "", &FULL_ACCESS_RIGHTS_SQL).Status, 403);

  // The counter is compared with a snapshot, because the requests above went through the same
  // server.
  const uint64_t responses = server->Stats().Responses();
  const Answer a = Call(*server, "root/UriItem", "POST", "{\"Name\":\"first\",\"Qty\":3}");
  EXPECT_EQ(a.Status, 201);
  // The header names table and new ID without the root.
  EXPECT_EQ(a.Head, "Location: UriItem/1");
  EXPECT_EQ(server->Stats().Responses(), responses + 1);
  // EngineAdd failing (an unknown column): 400 with the JSON error object.
  const Answer b = Call(*server, "root/UriItem", "POST", "{\"Nope\":1}");
  EXPECT_EQ(b.Status, 400);
  EXPECT_TRUE(JqTrue(b.Resp, ".ErrorCode == 400 and .ErrorText == \"Bad Request\"")) << b.Resp;
  // Read, update, BLOB field, delete.
  EXPECT_EQ(Call(*server, "root/UriItem/1", "PUT", "{\"Qty\":9}").Status, 200);
  EXPECT_EQ(Call(*server, "root/UriItem/1/Data", "PUT", "GIF89a....").Status, 200);
  const Answer blob = Call(*server, "root/UriItem/1/Data", "GET");
  EXPECT_EQ(blob.Status, 200);
  // The PUT above gave no content type; the answer's type is found from the first bytes of the
  // BLOB, here a GIF signature.
  EXPECT_EQ(blob.Head, "Content-Type: image/gif");
  EXPECT_EQ(blob.Resp, "GIF89a....");
  EXPECT_EQ(Call(*server, "root/UriItem/1/Nothing", "GET").Status, 400);
  EXPECT_TRUE(JqTrue(Call(*server, "root/UriItem/1", "GET").Resp, ".Qty == 9"));
  EXPECT_EQ(Call(*server, "root/UriItem/1", "DELETE").Status, 200);
  // Reading a deleted row gives 400, not 404, which in these tests stands for an invalid root.
  EXPECT_EQ(Call(*server, "root/UriItem/1", "GET").Status, 400);
}

TEST_F(UriServer, ErrorBodiesAreJsonWhateverTheText) {
  // The fixture's server is closed first, because the next one opens the same database file.
  server.reset();
  auto picky = std::make_unique<TPickyServer>(model.get(), (dir / "uri.db3").string());
  TUriItem i;
  i.Name = "x";
  ASSERT_EQ(picky->Add(&i, true), 1);
  picky->Refuse = true;
  const Answer a = Call(*picky, "root/UriItem/1", "PUT", "{\"Qty\":1}");
  EXPECT_EQ(a.Status, 403);
  // The backslashes are escaped twice, once for C++ and once for the jq string, so that jq
  // compares with the decoded text.
  EXPECT_TRUE(JqTrue(a.Resp, ".ErrorCode == 403 and .ErrorText == \"no \\\"way\\\" \\\\ here\\t\\u0001 caf\u00e9\""))
      << a.Resp;
  // The form of a text without quotes, backslashes or control characters is unchanged.
  EXPECT_EQ(Call(*picky, "rootx", "GET").Resp, "{\r\n\"ErrorCode\":404,\r\n\"ErrorText\":\"Invalid Root\"\r\n}");
}

TEST_F(UriServer, BatchesAnswerTheirResults) {
  for (int i = 1; i <= 8; ++i) AddItem(FormatUTF8("b%", {i}), i);
  // When every command succeeds and none of them adds a row, the results shrink to a single "OK".
  EXPECT_EQ(Call(*server, "root/UriItem/0", "POST", "{\"UriItem\":[\"PUT\":{\"ID\":5,\"Qty\":50},\"DELETE\":7]}").Resp,
            "[\"OK\"]");
  const Answer mixed =
      Call(*server, "root/UriItem/0", "POST",
           "{\"UriItem\":[\"PUT\":{\"ID\":6,\"Qty\":60},\"POST\":{\"Name\":\"new\"},\"DELETE\":8]}");
  EXPECT_EQ(mixed.Status, 200);
  // A POST answers with the new ID, so the results are listed one by one: 200 for the PUT, 9 for
  // the new row, 200 for the DELETE.
  EXPECT_EQ(mixed.Resp, "[200,9,200]");
  // A quoted or zero DELETE value, an unknown command, a wrong table name: 400.
  for (const char* body : {"{\"UriItem\":[\"DELETE\":\"3\"]}", "{\"UriItem\":[\"DELETE\":0]}",
                           "{\"UriItem\":[\"MERGE\":3]}", "{\"Other\":[\"DELETE\":3]}", "no object"}) {
    const Answer a = Call(*server, "root/UriItem/0", "POST", body);
    EXPECT_EQ(a.Status, 400) << body;
    EXPECT_TRUE(JqTrue(a.Resp, ".ErrorCode == 400")) << a.Resp;
  }
  // Eight rows, less 7 and 8, plus the new row 9 make seven. None of the refused bodies changed
  // the table.
  EXPECT_EQ(server->TableRowCount(Cls<TUriItem>()), 7);
  // The table-less form through the published method Batch, each command naming its table.
  const Answer t = Call(*server, "root/Batch", "PUT", "[\"POST@UriItem\":{\"Name\":\"t\"},\"POST@UriMem\":{\"Code\":\"m\"}]");
  EXPECT_EQ(t.Status, 200);
  // Each table counts its own IDs: the tenth row in UriItem, the first in UriMem.
  EXPECT_EQ(t.Resp, "[10,1]");
  EXPECT_EQ(Call(*server, "root/Batch", "GET", "[]").Status, 400);
  // A command naming a table the caller may not change fails the batch with 403; earlier ones stay.
  TSQLAccessRights rights = FULL_ACCESS_RIGHTS_SERVICE;
  rights.Edit(1, false, true, false, false);  // UriMem: read only
  const Answer refused = Call(*server, "root/Batch", "PUT",
                              "[\"POST@UriItem\":{\"Name\":\"kept\"},\"DELETE@UriMem\":1]", &rights);
  EXPECT_EQ(refused.Status, 403);
  // A refused batch is not rolled back. The POST before the refused DELETE has already created row
  // 11, so a caller must expect partly applied batches.
  EXPECT_EQ(server->OneFieldValue(Cls<TUriItem>(), "Name", 11), "kept");
  EXPECT_EQ(server->TableRowCount(Cls<TUriMem>()), 1);
  // A batch on a table needs its PUT and DELETE bits as well.
  rights.Edit(0, true, true, false, false);
  EXPECT_EQ(Call(*server, "root/UriItem/0", "POST", "{\"UriItem\":[\"DELETE\":1]}", &rights).Status, 403);
}

TEST_F(UriServer, HighWordMarksStaticTables) {
  AddItem("a", 1);
  // Tables kept outside the database file answer with this marker in place of a state, whether
  // they are written, read by ID or read by SQL. A database table answers with the server's
  // InternalState, as checked last.
  EXPECT_EQ(Call(*server, "root/UriMem", "POST", "{\"Code\":\"c\",\"Qty\":2}").State, 0xFFFFFFFFu);
  EXPECT_EQ(Call(*server, "root/UriMem/1", "GET").State, 0xFFFFFFFFu);
  EXPECT_EQ(Call(*server, "root", "GET", "SELECT * FROM UriMem").State, 0xFFFFFFFFu);
  const Answer db = Call(*server, "root/UriItem/1", "GET");
  EXPECT_EQ(db.Status, 200);
  EXPECT_EQ(db.State, server->InternalState.load());
}

TEST_F(UriServer, SqlWithoutTheSqlRightOnlyReads) {
  AddItem("a", 1);
  const TSQLAccessRights* service = &FULL_ACCESS_RIGHTS_SERVICE;
  TSQLAccessRights itemsHidden = FULL_ACCESS_RIGHTS_SERVICE;
  // Takes away only the right to read; creating, updating and deleting stay allowed. A 403 with
  // these rights thus comes from reading.
  itemsHidden.Edit(0, true, false, true, true);
  const struct {
    const char* Sql;
    const TSQLAccessRights* Rights;
    int32_t Status;
  } cases[] = {
      {"SELECT Name FROM UriItem", service, 200},
      {"SELECT Name FROM UriItem", &itemsHidden, 403},
      {"SELECT (SELECT count(*) FROM UriItem) AS n", &itemsHidden, 403},
      {"PRAGMA table_info(UriItem)", service, 403},
      {"PRAGMA table_info(UriItem)", &FULL_ACCESS_RIGHTS_SQL, 200},
      {"SELECT Name FROM UriItem; DELETE FROM UriItem", service, 403},
      {"SELECT name FROM sqlite_master", service, 403},
      {"VACUUM", service, 403},
      {"DELETE FROM UriItem", service, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(*server, "root", "GET", c.Sql, c.Rights).Status, c.Status) << c.Sql;
  // The list's WHERE is checked the same way; a plain one still works.
  EXPECT_EQ(Call(*server, "root/UriItem?WHERE=Qty%3D1", "GET", "", service).Status, 200);
  // A static table parses its own statements: one it does not understand reads nothing.
  EXPECT_EQ(Call(*server, "root/UriMem?WHERE=ID%20IN%20(SELECT%20ID%20FROM%20UriItem)", "GET", "", &itemsHidden).Status,
            400);
  TSQLAccessRights memHidden = FULL_ACCESS_RIGHTS_SERVICE;
  memHidden.Edit(1, true, false, true, true);
  EXPECT_EQ(Call(*server, "root/UriItem?WHERE=ID%20IN%20(SELECT%20ID%20FROM%20UriMem)", "GET", "", &memHidden).Status,
            403);
  // The row is still there, so neither the DELETE behind the semicolon nor the one on its own was
  // run.
  EXPECT_EQ(server->TableRowCount(Cls<TUriItem>()), 1);
  // A URL-encoded DELETE: its WHERE text is checked like any other SQL from the caller.
  AddItem("b", 2);
  // The deletion itself is allowed. It is refused because its condition reads UriMem, and from the
  // rows deleted a caller could learn what that table holds.
  EXPECT_EQ(Call(*server, "root/UriItem?Name%3D%27b%27%20AND%20ID%20IN%20(SELECT%20ID%20FROM%20UriMem)", "DELETE", "",
                 &memHidden)
                .Status,
            403);
  EXPECT_EQ(Call(*server, "root/UriItem?Name%3D%27b%27", "DELETE", "", service).Status, 200);
  EXPECT_EQ(server->TableRowCount(Cls<TUriItem>()), 1);
  // Field updates by parameters take field names only.
  EXPECT_EQ(Call(*server, "root/UriItem?SETNAME=Qty&SET=5&WHERENAME=Name&WHERE=%27a%27", "PUT").Status, 200);
  // The name goes into the statement as text, so anything that is not a field, such as Qty=1--, is
  // refused.
  EXPECT_EQ(Call(*server, "root/UriItem?SETNAME=Qty%3D1--&SET=5&WHERENAME=Name&WHERE=%27a%27", "PUT").Status, 400);
}

TEST_F(UriServer, WriteWaitsForAnotherSessionsTransaction) {
  // A short limit, so that the refused write below does not hold up the test.
  server->SetAcquireWriteTimeOut(30);
  // Session 5 holds the transaction while the request runs under another session. The write waits
  // for its turn and gives up with 408 when the limit is reached.
  ASSERT_TRUE(server->TransactionBegin(Cls<TUriItem>(), 5));
  const Answer a = Call(*server, "root/UriItem", "POST", "{\"Name\":\"x\"}");
  EXPECT_EQ(a.Status, 408);
  EXPECT_TRUE(JqTrue(a.Resp, ".ErrorCode == 408 and .ErrorText == \"Invalid Request\"")) << a.Resp;
  // Has to name the session that began the transaction; the same POST then goes through.
  server->Commit(5);
  EXPECT_EQ(Call(*server, "root/UriItem", "POST", "{\"Name\":\"x\"}").Status, 201);
  // BEGIN/END through the router itself.
  EXPECT_EQ(Call(*server, "root/UriItem", "BEGIN").Status, 200);
  EXPECT_EQ(Call(*server, "root/UriItem", "POST", "{\"Name\":\"y\"}").Status, 201);
  EXPECT_EQ(Call(*server, "root/UriItem", "ABORT").Status, 200);
  // Only "x" is left, because the ABORT took back "y", although its POST had been answered with
  // 201.
  EXPECT_EQ(server->TableRowCount(Cls<TUriItem>()), 1);
}

TEST_F(UriServer, PublishedMethodsOfTheClassAndItsAncestors) {
  server.reset();
  auto s = std::make_unique<TPublishingServer>(model.get(), (dir / "uri.db3").string());
  // Five methods come from the ancestor and two from this class.
  EXPECT_EQ(s->PublishedMethods().Count, 7);
  for (const char* name : {"Stat", "Auth", "TimeStamp", "CacheFlush", "Batch", "Sum", "boom"})
    EXPECT_GE(s->PublishedMethodIndex(name), 0) << name;
  const Answer sum = Call(*s, "root/sum?A=2&B=40", "GET");
  EXPECT_EQ(sum.Status, 200);
  EXPECT_EQ(sum.Resp, "42");
  const uint64_t calls = s->Stats().ServiceCalls();
  // An exception in the method is no crash: the status stays 400.
  EXPECT_EQ(Call(*s, "root/Boom", "GET").Status, 400);
  // A call that ends in an exception is not counted as a service call.
  EXPECT_EQ(s->Stats().ServiceCalls(), calls);
  const Answer ts = Call(*s, "root/TimeStamp", "GET");
  EXPECT_EQ(ts.Status, 200);
  EXPECT_EQ(ts.Head, "Content-Type: text/plain; charset=\"UTF-8\"");
  EXPECT_GT(std::stoll(ts.Resp), 0);
  EXPECT_EQ(Call(*s, "root/CacheFlush", "GET").Status, 200);
}

TEST(UriStats, CountersRatioTimeAndText) {
  QM_REQUIRE_TOOL("jq");
  TSQLRestServerStats stats;
  // Without any response there is nothing to divide by, so the ratio is 0.
  EXPECT_EQ(stats.ModifPercent(), 0);
  stats.AddResponse();
  stats.AddResponse();
  stats.AddModified();
  EXPECT_EQ(stats.ModifPercent(), 50);
  EXPECT_EQ(stats.ProcessTime(), "0us");
  stats.AddProcessTime(1500000);  // 1500 microseconds in nanoseconds
  EXPECT_EQ(stats.ProcessTime(), "1.50ms");
  stats.ClientConnect();
  stats.ClientConnect();
  stats.ClientDisconnect();
  // The current number falls when a client leaves, while the maximum keeps the highest value
  // reached.
  EXPECT_EQ(stats.ClientsCurrent(), 1u);
  EXPECT_EQ(stats.ClientsMax(), 2u);
  // Asking resets the answer: the second call gives false because nothing was counted in between.
  EXPECT_TRUE(stats.Changed());
  EXPECT_FALSE(stats.Changed());
  EXPECT_TRUE(JqTrue(stats.DebugMessage(), ".[] | .Responses == 2 and .Modified == 1 and .ProcessTime == \"1.50ms\" and "
                                           ".ClientsMax == 2 and .Invalid == 0"))
      << stats.DebugMessage();
}

TEST_F(UriServer, StatAnswersTheCountersAsJson) {
  QM_REQUIRE_TOOL("jq");
  AddItem("a", 1);
  Call(*server, "root/UriItem/1", "GET");
  Call(*server, "rootx", "GET");
  const Answer a = Call(*server, "root/Stat", "GET");
  EXPECT_EQ(a.Status, 200);
  // The one response is the read of UriItem/1, and the wrong root counts as invalid. The Stat
  // request does not see itself, because it is counted only after its text has been made.
  EXPECT_TRUE(JqTrue(a.Resp, ".[] | .Responses == 1 and .Invalid == 1 and .ServiceCalls == 0 and (.ProcessTime|type) == \"string\""))
      << a.Resp;
}

TEST_F(UriServer, FuzzedRequestsAnswerWithAStatus) {
  for (int i = 1; i <= 5; ++i) AddItem(FormatUTF8("f%", {i}), i);
  std::mt19937 rng(qmtest::FuzzSeed(3735));
  const struct {
    const char* Url;
    const char* Method;
    const char* Body;
  } seeds[] = {{"root/UriItem?SORT=Name&DIR=desc&RESULTS=2&STARTINDEX=1&WHERE=Qty%3E1", "GET", ""},
               {"root/UriItem/0", "POST", "{\"UriItem\":[\"PUT\":{\"ID\":2,\"Qty\":5},\"DELETE\":3,\"POST\":{\"Name\":\"z\"}]}"},
               {"root/Batch", "PUT", "[\"POST@UriMem\":{\"Code\":\"q\"},\"DELETE@UriItem\":4]"},
               {"root/UriItem?SETNAME=Qty&SET=5&WHERENAME=Name&WHERE=%27f1%27", "PUT", ""},
               {"root", "GET", "SELECT Name FROM UriItem WHERE Qty>1"}};
  int statuses = 0;
  for (int i = 0; i < 400; ++i) {
    // The five seeds take turns, so each gets 80 of the 400 rounds. URL and body are mutated
    // separately, while the method stays as it is.
    const auto& seed = seeds[static_cast<size_t>(i) % std::size(seeds)];
    const RawUTF8 url = qmtest::Mutate(seed.Url, rng, "/?&=%'\"");
    const RawUTF8 body = qmtest::Mutate(seed.Body, rng, "{}[]\":,@");
    const Answer a = Call(*server, url, seed.Method, body, &FULL_ACCESS_RIGHTS_SERVICE);
    // 408 is not in the list, since no other session holds a transaction here that a write would
    // have to wait for.
    ASSERT_TRUE(a.Status == 200 || a.Status == 201 || a.Status == 400 || a.Status == 403 || a.Status == 404)
        << a.Status << " " << url;
    if (a.Status >= 400 && a.Resp.starts_with("{\r\n\"ErrorCode\"")) ++statuses;
  }
  // Makes sure that the mutations did produce refused requests with the JSON error body, and not
  // only valid ones.
  EXPECT_GT(statuses, 0);
  // After all the rounds the server must still answer an ordinary request.
  EXPECT_EQ(Call(*server, "root/Stat", "GET").Status, 200);
}

}  // namespace uritest
