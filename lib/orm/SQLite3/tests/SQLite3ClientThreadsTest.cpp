// Four clients on four threads against one server over the local socket: each writes, reads,
// updates and batches its own rows while the others do the same.

#include <gtest/gtest.h>

#include <thread>

#include "ClientTestSupport.h"

namespace clienttest {

namespace {

// Per client the order is: add, read back and update 25 items, then send one batch of notes, then
// list the items. The totals are checked with plain SQL once every thread has ended.
TEST(ClientThreads, FourSocketClientsAgainstOneServer) {
  QM_REQUIRE_TOOL("sqlite3");
  ServerFixture fx;
  constexpr int kThreads = 4, kRows = 25;
  std::vector<std::unique_ptr<TSQLRestClientURI>> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.push_back(fx.Connect(Transport::Socket));
    ASSERT_TRUE(clients.back());
  }
  // Workers only count problems here, so a failed step doesn't stop the remaining ones, and the
  // main thread checks the sum once after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it. The clients are shared by
  // reference, and their vector is complete before the first thread starts.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TSQLRestClientURI& c = *clients[static_cast<size_t>(t)];
      const RawUTF8 name = "t" + std::to_string(t);
      for (int i = 0; i < kRows; ++i) {
        TClientItem item;
        item.Name = name;
        item.Qty = i;
        if (c.Add(&item, true) <= 0) ++failures;
        TClientItem back;
        if (!c.Retrieve(item.ID(), &back) || back.Qty != i || back.Name != name) ++failures;
        back.Qty = i + 1000;
        if (!c.Update(&back)) ++failures;
      }
      // One batch of notes per client.
      if (!c.BatchStart(Cls<TClientNote>())) ++failures;
      for (int i = 0; i < 5; ++i) {
        TClientNote n;
        n.Text = name;
        if (c.BatchAdd(&n, true) != i) ++failures;
      }
      std::vector<int32_t> results;
      if (c.BatchSend(results) != 200 || results.size() != 5) ++failures;
      // The list can also hold rows the other threads have already updated, so 25 is a lower
      // bound.
      std::unique_ptr<TSQLTableJSON> mine = c.List({Cls<TClientItem>()}, "Qty", "Qty>=1000");
      if (!mine || mine->RowCount() < kRows) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  clients.clear();
  // 4 clients x 25 rows give 100. Qty starts as 0..24 and each update adds 1000, hence 1000 to
  // 1024.
  EXPECT_EQ(fx.Sql("SELECT count(*),min(Qty),max(Qty) FROM ClientItem"), "100|1000|1024");
  EXPECT_EQ(fx.Sql("SELECT count(DISTINCT hex(Text)),count(*) FROM ClientNote"), "4|20");
}

}  // namespace

}  // namespace clienttest
