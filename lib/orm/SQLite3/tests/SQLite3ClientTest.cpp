// The URI client against our server over each transport (local socket, message window, in-process
// call): record operations, BLOBs, lists, statements, locks, transactions, refreshes, callbacks
// and batches, with the rows checked afterwards by the sqlite3 tool on the database file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "ClientTestSupport.h"
#include "lib/orm/KorParse.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

namespace clienttest {

namespace {

class ClientOver : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL("sqlite3");
    fx = std::make_unique<ServerFixture>();
    client = fx->Connect(GetParam());
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    client.reset();
    fx.reset();
  }
  int32_t AddItem(const RawUTF8& Name, int32_t Qty) {
    TClientItem i;
    i.Name = Name;
    i.Qty = Qty;
    return client->Add(&i, true);
  }
  bool LocalSQL() const { return GetParam() == Transport::InProcess; }

  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<TSQLRestClientURI> client;
};

TEST_P(ClientOver, AddRetrieveUpdateDelete) {
  const int32_t a = AddItem("alpha", 3);
  ASSERT_GT(a, 0);
  EXPECT_EQ(fx->Sql("SELECT Name,Qty FROM ClientItem WHERE ID=" + std::to_string(a)), "alpha|3");
  // Without data: an empty object is sent and the new ID still comes back into the record.
  TClientItem blank;
  const int32_t b = client->Add(&blank, false);
  EXPECT_GT(b, a);
  EXPECT_EQ(blank.ID(), b);
  EXPECT_EQ(fx->Sql("SELECT count(*) FROM ClientItem"), "2");
  // A forced ID is sent with the data.
  TClientItem forced;
  forced.SetID(100);
  forced.Name = "forced";
  EXPECT_EQ(client->Add(&forced, true, true), 100);
  EXPECT_EQ(fx->Sql("SELECT Name FROM ClientItem WHERE ID=100"), "forced");

  TClientItem r;
  ASSERT_TRUE(client->Retrieve(a, &r));
  EXPECT_EQ(r.Name, "alpha");
  EXPECT_EQ(r.Qty, 3);
  EXPECT_EQ(r.ID(), a);
  EXPECT_FALSE(client->Retrieve(0, &r));
  EXPECT_FALSE(client->Retrieve(-3, &r));
  EXPECT_FALSE(client->Retrieve(999, &r));

  r.Name = "beta";
  int updates = 0;
  client->OnRecordUpdate = [&](TSQLRecord*) { ++updates; };
  EXPECT_TRUE(client->Update(&r));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(fx->Sql("SELECT Name FROM ClientItem WHERE ID=" + std::to_string(a)), "beta");
  EXPECT_TRUE(client->Delete(Cls<TClientItem>(), a));
  EXPECT_EQ(fx->Sql("SELECT count(*) FROM ClientItem WHERE ID=" + std::to_string(a)), "0");
}

TEST_P(ClientOver, RetrieveFromTheCacheAndForUpdate) {
  client->Cache()->SetCache(Cls<TClientItem>());
  const int32_t a = AddItem("cached", 1);
  ASSERT_GT(a, 0);
  // The server's row changes behind the client's back: the cache still answers.
  ASSERT_TRUE(fx->server->EngineExecuteAll("UPDATE ClientItem SET Name='changed' WHERE ID=" + std::to_string(a)));
  TClientItem r;
  ASSERT_TRUE(client->Retrieve(a, &r));
  EXPECT_EQ(r.Name, "cached");
  // For update the server is asked and the record is locked on both sides until UnLock.
  ASSERT_TRUE(client->Retrieve(a, &r, true));
  EXPECT_EQ(r.Name, "changed");
  EXPECT_TRUE(client->Model()->isLocked(Cls<TClientItem>(), a));
  EXPECT_TRUE(fx->model->isLocked(Cls<TClientItem>(), a));
  EXPECT_FALSE(client->Retrieve(a, &r, true));  // already locked here: nothing sent
  EXPECT_TRUE(client->UnLock(Cls<TClientItem>(), a));
  EXPECT_FALSE(client->Model()->isLocked(Cls<TClientItem>(), a));
  EXPECT_FALSE(fx->model->isLocked(Cls<TClientItem>(), a));
  EXPECT_FALSE(client->UnLock(Cls<TClientItem>(), a));
  // A failed retrieval for update releases the local lock.
  EXPECT_FALSE(client->Retrieve(999, &r, true));
  EXPECT_FALSE(client->Model()->isLocked(Cls<TClientItem>(), 999));
  // A record left locked is released on the server when the client goes.
  ASSERT_TRUE(client->Retrieve(a, &r, true));
  client.reset();
  EXPECT_FALSE(fx->model->isLocked(Cls<TClientItem>(), a));
}

TEST_P(ClientOver, BlobsAndForceBlobTransfert) {
  const int32_t a = AddItem("blob", 0);
  const TSQLRawBlob bytes("\x00\x01\xFF\x7Fzz", 6);
  EXPECT_TRUE(client->UpdateBlob(Cls<TClientItem>(), a, "Data", bytes));
  EXPECT_EQ(fx->Sql("SELECT hex(Data) FROM ClientItem WHERE ID=" + std::to_string(a)), "0001FF7F7A7A");
  TSQLRawBlob back;
  EXPECT_TRUE(client->RetrieveBlob(Cls<TClientItem>(), a, "Data", back));
  EXPECT_EQ(back, bytes);
  EXPECT_FALSE(client->RetrieveBlob(Cls<TClientItem>(), a, "Name", back));  // not a BLOB field
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(client->UpdateBlob(Cls<TClientItem>(), 0, "Data", bytes));
  TClientNote note;
  EXPECT_TRUE(client->Add(&note, true) > 0);
  EXPECT_TRUE(client->RetrieveBlobFields(&note));  // no BLOB field: nothing to do

  client->SetForceBlobTransfert(true);
  TClientItem i;
  i.Name = "both";
  i.Data = TSQLRawBlob("\x10\x20", 2);
  const int32_t b = client->Add(&i, true);
  ASSERT_GT(b, 0);
  EXPECT_EQ(fx->Sql("SELECT Name,hex(Data) FROM ClientItem WHERE ID=" + std::to_string(b)), "both|1020");
  TClientItem r;
  ASSERT_TRUE(client->Retrieve(b, &r));
  EXPECT_EQ(r.Data, i.Data);
  r.Data = TSQLRawBlob("new");
  EXPECT_TRUE(client->Update(&r));
  EXPECT_EQ(fx->Sql("SELECT hex(Data) FROM ClientItem WHERE ID=" + std::to_string(b)), "6E6577");
}

TEST_P(ClientOver, RefreshAndUpdateFromServer) {
  const int32_t a = AddItem("one", 1);
  TClientItem r;
  ASSERT_TRUE(client->Retrieve(a, &r));
  bool refreshed = false;
  EXPECT_TRUE(client->Refresh(a, &r, refreshed));
  EXPECT_FALSE(refreshed);
  ASSERT_TRUE(fx->server->EngineExecuteAll("UPDATE ClientItem SET Qty=9 WHERE ID=" + std::to_string(a)));
  EXPECT_TRUE(client->Refresh(a, &r, refreshed));
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(r.Qty, 9);
  EXPECT_TRUE(client->Refresh(a, &r, refreshed));
  EXPECT_TRUE(refreshed);  // never set back
  EXPECT_FALSE(client->Refresh(999, &r, refreshed));

  std::unique_ptr<TSQLTableJSON> t = client->List({Cls<TClientItem>()}, "Name,Qty");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RowCount(), 1);
  std::vector<TOnTableUpdateState> events;
  client->OnTableUpdate = [&](TSQLTableJSON*, TOnTableUpdateState s) { events.push_back(s); };
  plat::TObject* objects[] = {t.get(), &r};
  bool changed = true;
  // Nothing changed since the list was read: nothing is asked.
  EXPECT_TRUE(client->UpdateFromServer(objects, changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(events.empty());
  // A row of the listed table: the table is read again and reports the change.
  AddItem("two", 2);
  EXPECT_TRUE(client->UpdateFromServer(objects, changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(t->RowCount(), 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], tusPrepare);
  EXPECT_EQ(events[1], tusChanged);
  // A change elsewhere moves the state; the table is read again but its rows are the same.
  events.clear();
  TClientNote n;
  ASSERT_GT(client->Add(&n, true), 0);
  EXPECT_TRUE(client->UpdateFromServer({objects, 1}, changed));
  EXPECT_FALSE(changed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], tusNoChange);
  EXPECT_EQ(client->ServerInternalState(), t->InternalState());
}

TEST_P(ClientOver, ListsAndStatements) {
  for (int i = 1; i <= 4; ++i) AddItem("n" + std::to_string(i), i);
  std::unique_ptr<TSQLTableJSON> t = client->List({Cls<TClientItem>()}, "Name,Qty", "Qty>2");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->RowCount(), 2);
  EXPECT_EQ(t->GetU(1, 0), "n3");
  EXPECT_EQ(t->GetU(2, 1), "4");
  t = client->List({Cls<TClientItem>()}, "rowid");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RowCount(), 4);
  t = client->ListFmt({Cls<TClientItem>()}, "Name", "Qty=?", {}, std::initializer_list<TVarRec>{1});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->RowCount(), 1);
  EXPECT_EQ(t->GetU(1, 0), "n1");
  // Several tables: the statement goes in the body.
  TClientNote note;
  note.Text = "x";
  client->Add(&note, true);
  t = client->List({Cls<TClientItem>(), Cls<TClientNote>()}, "ClientItem.Name,ClientNote.Text", "ClientItem.Qty=4");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->RowCount(), 1);
  EXPECT_EQ(t->GetU(1, 1), "x");
  t = client->ExecuteList({Cls<TClientItem>()}, "SELECT count(*) FROM ClientItem");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GetU(1, 0), "4");
  EXPECT_EQ(client->OneFieldValue(Cls<TClientItem>(), "Name", "Qty=2"), "n2");

  EXPECT_TRUE(client->EngineUpdateField(Cls<TClientItem>(), "Qty", "70", "Name", "'n1'"));
  EXPECT_EQ(fx->Sql("SELECT Qty FROM ClientItem WHERE ID=1"), "70");
  EXPECT_TRUE(client->Delete(Cls<TClientItem>(), "Qty>3"));
  EXPECT_EQ(fx->Sql("SELECT group_concat(Name) FROM ClientItem"), "n2,n3");

  // The local transports lack the right to run SQL statements.
  EXPECT_FALSE(client->EngineExecute("DELETE FROM ClientItem"));
  EXPECT_EQ(fx->Sql("SELECT count(*) FROM ClientItem"), "2");
  EXPECT_TRUE(client->ServerCacheFlush());
  EXPECT_TRUE(client->ServerCacheFlush(Cls<TClientItem>(), 2));
  EXPECT_EQ(client->ServerInternalState(), fx->server->InternalState.load());
}

TEST_P(ClientOver, TransactionsAndCallbacks) {
  ASSERT_TRUE(client->TransactionBegin(Cls<TClientItem>()));
  EXPECT_FALSE(client->TransactionBegin(nullptr));  // one at a time
  AddItem("kept", 1);
  client->Commit();
  EXPECT_EQ(fx->Sql("SELECT count(*) FROM ClientItem"), "1");
  ASSERT_TRUE(client->TransactionBeginRetry(nullptr, 0));
  AddItem("dropped", 2);
  client->RollBack();
  EXPECT_EQ(fx->Sql("SELECT group_concat(Name) FROM ClientItem"), "kept");

  RawUTF8 resp, head;
  EXPECT_EQ(client->CallBackGet("TimeStamp", {}, resp, nullptr, 0, &head), 200);
  EXPECT_GT(UTF8ToInt64(resp.c_str()), 0);
  if (GetParam() != Transport::Socket) {
    EXPECT_NE(head.find("text/plain"), RawUTF8::npos) << head;
  }
  EXPECT_EQ(client->CallBackGet("Stat", {}, resp), 200);
  EXPECT_NE(resp.find("Responses"), RawUTF8::npos);
  EXPECT_EQ(client->CallBackGet("NoSuchMethod", {}, resp), 400);
  EXPECT_EQ(client->CallBackPut("Batch", "[\"POST@ClientNote\":{\"Text\":\"put\"}]", resp), 200);
  EXPECT_EQ(fx->Sql("SELECT Text FROM ClientNote"), "put");
  // Without a session the login nonce is all the server gives.
  EXPECT_EQ(client->CallBackGetResult("Auth", std::initializer_list<TVarRec>{"UserName", "x"}).size(), 64u);
}

TEST_P(ClientOver, BatchesAndTheCache) {
  client->Cache()->SetCache(Cls<TClientItem>());
  const int32_t a = AddItem("a", 1);
  const int32_t b = AddItem("b", 2);
  ASSERT_TRUE(client->BatchStart(Cls<TClientItem>()));
  EXPECT_FALSE(client->BatchStart(nullptr));  // one open batch
  TClientItem add;
  add.Name = "added";
  EXPECT_EQ(client->BatchAdd(&add, true), 0);
  TClientItem upd;
  ASSERT_TRUE(client->Retrieve(a, &upd));
  upd.Qty = 11;
  EXPECT_EQ(client->BatchUpdate(&upd), 1);
  EXPECT_EQ(client->BatchDelete(b), 2);
  TClientNote other;
  EXPECT_EQ(client->BatchAdd(&other, true), -1);  // another class
  EXPECT_EQ(client->BatchCount(), 3);
  std::vector<int32_t> results;
  EXPECT_EQ(client->BatchSend(results), 200);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_GT(results[0], b);
  EXPECT_EQ(results[1], 200);
  EXPECT_EQ(results[2], 200);
  EXPECT_EQ(client->BatchCount(), 0);
  EXPECT_EQ(fx->Sql("SELECT group_concat(Name||'='||Qty) FROM ClientItem"), "a=11,added=0");
  TClientItem r;
  ASSERT_TRUE(client->Retrieve(a, &r));
  EXPECT_EQ(r.Qty, 11);
  EXPECT_FALSE(client->Retrieve(b, &r));

  // Over several tables, and ManyDelete-style deletes by class.
  ASSERT_TRUE(client->BatchStart(nullptr));
  TClientNote note;
  note.Text = "n";
  EXPECT_EQ(client->BatchAdd(&note, true), 0);
  EXPECT_EQ(client->BatchDelete(a), -1);  // needs a single-table batch
  EXPECT_EQ(client->BatchDelete(Cls<TClientItem>(), a), 1);
  EXPECT_EQ(client->BatchSend(results), 200);
  EXPECT_EQ(fx->Sql("SELECT count(*) FROM ClientItem WHERE ID=" + std::to_string(a)), "0");
  EXPECT_EQ(fx->Sql("SELECT Text FROM ClientNote"), "n");
  EXPECT_EQ(client->BatchSend(results), 400);  // nothing open
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientOver,
                         ::testing::Values(Transport::Socket, Transport::Message, Transport::InProcess),
                         [](const ::testing::TestParamInfo<Transport>& i) { return TransportName(i.param); });

// ---- behaviour that does not depend on the transport -----------------------------------------------------

class TRefusingClient : public TSQLRestClientURIInProcess {
 public:
  using TSQLRestClientURIInProcess::TSQLRestClientURIInProcess;
  bool ConfirmUpdate(TSQLRecord*) override { return false; }
  Int64Rec TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                            const RawUTF8& SendData) override {
    ++sent;
    return TSQLRestClientURIInProcess::TransportRequest(url, method, Resp, Head, SendData);
  }
  int sent = 0;
};

TEST(ClientInProcess, UpdateRefusedByConfirmUpdateSendsNothing) {
  ServerFixture fx;
  TRefusingClient client(fx.NewClientModel(), fx.server.get());
  client.Cache()->SetCache(Cls<TClientItem>());
  TClientItem i;
  i.Name = "kept";
  const int32_t id = client.Add(&i, true);
  ASSERT_GT(id, 0);
  const int sent = client.sent;
  i.Name = "refused";
  int events = 0;
  client.OnRecordUpdate = [&](TSQLRecord*) { ++events; };
  EXPECT_FALSE(client.Update(&i));
  EXPECT_EQ(client.sent, sent);
  EXPECT_EQ(events, 0);
  TClientItem r;
  ASSERT_TRUE(client.Retrieve(id, &r));  // from the cache, untouched
  EXPECT_EQ(r.Name, "kept");
  EXPECT_EQ(client.BatchUpdate(&i), -1);
}

TEST(ClientInProcess, SqlRightAndExportedServer) {
  QM_REQUIRE_TOOL("sqlite3");
  ServerFixture fx;
  // No server given and none exported: 503, nothing raised.
  TSQLRestClientURIInProcess none(fx.NewClientModel());
  if (!TSQLRestServer::ExportedServer()) {
    TClientItem i;
    EXPECT_EQ(none.Add(&i, true), 0);
    EXPECT_EQ(none.URI("root", "GET").Lo, 503u);
  }
  // The exported server of the process serves a client given none.
  if (fx.server->ExportServer()) {
    TClientNote exported;
    EXPECT_GT(none.Add(&exported, true), 0);
  }
  TSQLRestClientURIInProcess client(fx.NewClientModel(), fx.server.get());
  EXPECT_FALSE(client.EngineExecute("INSERT INTO ClientNote(Text) VALUES('no')"));
  client.SetRights(FULL_ACCESS_RIGHTS_SQL);
  EXPECT_TRUE(client.EngineExecute("INSERT INTO ClientNote(Text) VALUES('yes')"));
  EXPECT_TRUE(client.EngineExecuteFmt("INSERT INTO ClientNote(Text) VALUES('%')", std::initializer_list<TVarRec>{"fmt"}));
  EXPECT_EQ(fx.Sql("SELECT group_concat(Text,'/') FROM ClientNote WHERE length(Text)>0"), "yes/fmt");
}

TEST(ClientInProcess, TransactionBeginRetryPausesBetweenAttemptsOnly) {
  ServerFixture fx;
  TSQLRestClientURIInProcess holder(fx.NewClientModel(), fx.server.get());
  TSQLRestClientURIInProcess client(fx.NewClientModel(), fx.server.get());
  fx.server->SetAcquireWriteTimeOut(0);
  // Another client holds the server's transaction; both run under session 1 here, so the server
  // refuses the second BEGIN (one transaction at a time).
  ASSERT_TRUE(holder.TransactionBegin(nullptr));
  plat::ManualClock clock(1700000000000000LL, int64_t(1000) * 1'000'000'000);
  plat::ScopedClock scoped(clock);
  const uint64_t t0 = plat::GetTickCount64();
  EXPECT_FALSE(client.TransactionBeginRetry(nullptr, 0));
  EXPECT_EQ(plat::GetTickCount64(), t0);  // one attempt, no pause
  EXPECT_EQ(client.TransactionActiveSession(), 0u);  // the refused BEGIN left nothing open here
  EXPECT_FALSE(client.TransactionBeginRetry(nullptr, 3));
  EXPECT_GE(plat::GetTickCount64(), t0 + 200);  // three attempts, two pauses of 100 ms
  EXPECT_LT(plat::GetTickCount64(), t0 + 300);
  holder.Commit();
  EXPECT_TRUE(client.TransactionBeginRetry(nullptr, 3));
  client.RollBack();
}

TEST(ClientInProcess, RefusedAndAbortedBatchesForgetTheirCachedRows) {
  ServerFixture fx;
  TSQLRestClientURIInProcess client(fx.NewClientModel(), fx.server.get());
  client.Cache()->SetCache(Cls<TClientItem>());
  TClientItem i;
  i.Name = "stored";
  const int32_t id = client.Add(&i, true);
  ASSERT_GT(id, 0);
  TClientItem r;
  // An aborted batch: the update it told the cache about is forgotten, so the read goes to the
  // server, which still has the stored row.
  ASSERT_TRUE(client.BatchStart(Cls<TClientItem>()));
  i.Name = "never sent";
  EXPECT_EQ(client.BatchUpdate(&i), 0);
  TClientItem forced;
  forced.SetID(50);
  forced.Name = "forced";
  EXPECT_EQ(client.BatchAdd(&forced, true, true), 1);
  client.BatchAbort();
  ASSERT_TRUE(client.Retrieve(id, &r));
  EXPECT_EQ(r.Name, "stored");
  EXPECT_FALSE(client.Retrieve(50, &r));
  // A refused batch (no right to delete on that table): the same.
  TSQLAccessRights rights = FULL_ACCESS_RIGHTS_SERVICE;
  rights.Edit(0, true, true, true, false);
  client.SetRights(rights);
  ASSERT_TRUE(client.BatchStart(Cls<TClientItem>()));
  EXPECT_EQ(client.BatchUpdate(&i), 0);
  std::vector<int32_t> results;
  EXPECT_EQ(client.BatchSend(results), 403);
  ASSERT_TRUE(client.Retrieve(id, &r));
  EXPECT_EQ(r.Name, "stored");
}

TEST(ClientInProcess, ManyDeleteInBatchModeQueuesTheDelete) {
  QM_REQUIRE_TOOL("sqlite3");
  ServerFixture fx;
  TSQLRestClientURIInProcess client(fx.NewClientModel(), fx.server.get());
  TClientItem item;
  TClientNote note;
  ASSERT_GT(client.Add(&item, true), 0);
  ASSERT_GT(client.Add(&note, true), 0);
  TClientLink link;
  ASSERT_TRUE(link.ManyAdd(&client, item.ID(), note.ID()));
  // No open batch: nothing can be queued, and nothing is deleted at once either.
  EXPECT_FALSE(link.ManyDelete(&client, item.ID(), note.ID(), true));
  EXPECT_EQ(fx.Sql("SELECT count(*) FROM ClientLink"), "1");
  ASSERT_TRUE(client.BatchStart(nullptr));
  EXPECT_TRUE(link.ManyDelete(&client, item.ID(), note.ID(), true));
  EXPECT_EQ(fx.Sql("SELECT count(*) FROM ClientLink"), "1");  // queued, not sent
  EXPECT_EQ(client.BatchCount(), 1);
  std::vector<int32_t> results;
  EXPECT_EQ(client.BatchSend(results), 200);
  EXPECT_EQ(fx.Sql("SELECT count(*) FROM ClientLink"), "0");
  // Without batch mode the delete is immediate.
  ASSERT_TRUE(link.ManyAdd(&client, item.ID(), note.ID()));
  EXPECT_TRUE(link.ManyDelete(&client, item.ID(), note.ID(), false));
  EXPECT_EQ(fx.Sql("SELECT count(*) FROM ClientLink"), "0");
}

TEST(ClientInProcess, RTreeMatchReturnsTheOverlappingBoxes) {
  ServerFixture fx;
  TSQLRestClientURIInProcess client(fx.NewClientModel(), fx.server.get());
  const struct {
    const char* Name;
    double Box[4];
  } shapes[] = {{"inside", {0, 1, 0, 1}}, {"far", {5, 6, 5, 6}}, {"overlap", {0.5, 2, 0.5, 2}}, {"edge", {2.5, 4, 0, 1}}};
  client.SetForceBlobTransfert(true);  // the boxes are BLOB fields
  for (const auto& s : shapes) {
    TClientShape shape;
    shape.Name = s.Name;
    shape.Box = BoxBlob(s.Box[0], s.Box[1], s.Box[2], s.Box[3]);
    const int32_t id = client.Add(&shape, true);
    ASSERT_GT(id, 0);
    TClientBox box;
    box.SetID(id);
    box.MinX = s.Box[0], box.MaxX = s.Box[1], box.MinY = s.Box[2], box.MaxY = s.Box[3];
    ASSERT_EQ(client.Add(&box, true), id);
  }
  std::vector<int32_t> ids;
  ASSERT_TRUE(client.RTreeMatch(Cls<TClientShape>(), "Box", Cls<TClientBox>(), BoxBlob(0, 3, 0, 3), ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
  ids = {42};
  EXPECT_FALSE(client.RTreeMatch(Cls<TClientShape>(), "Box", Cls<TClientBox>(), BoxBlob(10, 11, 10, 11), ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{42}));
  EXPECT_FALSE(client.RTreeMatch(Cls<TClientShape>(), "Name", Cls<TClientBox>(), BoxBlob(0, 3, 0, 3), ids));
  EXPECT_FALSE(client.RTreeMatch(Cls<TClientShape>(), "Box", Cls<TClientBox>(), TSQLRawBlob(), ids));
}

}  // namespace

}  // namespace clienttest

namespace clienttest {

namespace {

TEST(ClientSocket, ABrokenConnectionIsOpenedAgainOnce) {
  ServerFixture fx;
  TSQLRestServerNamedPipe::SetIdleTimeout(150);
  auto client = fx.Connect(Transport::Socket);
  ASSERT_TRUE(client);
  TClientNote n;
  ASSERT_GT(client->Add(&n, true), 0);
  // The server drops the idle connection; the next request connects again.
  qmtest::WaitUntil([&] { return fx.server->Stats().ClientsCurrent() <= 0; });
  EXPECT_EQ(fx.server->Stats().ClientsCurrent(), 0u);
  EXPECT_GT(client->Add(&n, true), 0);
  EXPECT_EQ(fx.server->Stats().ClientsCurrent(), 1u);
  TSQLRestServerNamedPipe::SetIdleTimeout(0);
  // The server is gone: 503, nothing raised.
  fx.server->CloseServerNamedPipe();
  EXPECT_EQ(client->URI("root", "STATE").Lo, 503u);
}

}  // namespace

}  // namespace clienttest
