// Threads adding and updating rows of a JSON virtual table through the server's object methods
// (straight to its in-memory engine) while others read it through SQL: no deadlock between the
// storage lock and the database lock, every read sees whole rows, and the count ends right.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StaticTestClasses.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using namespace stattest;

TEST(VirtualTableThreads, ObjectWritesAndSQLReadsAtOnce) {
  qmtest::TempDir dir;
  TSQLModel model({Cls<TVirtualItem>()});
  model.VirtualTableRegister(Cls<TVirtualItem>(), plat::ClassInfoFor<TSQLVirtualTableJSON>());
  TSQLRestServerDB server(&model, (dir / "threads.db3").string());
  server.CreateMissingTables();
  std::atomic<int> bad{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        TVirtualItem r;
        r.Code = "w" + std::to_string(w) + "-" + std::to_string(i);
        r.Qty = i;
        if (server.Add(&r, true) <= 0) ++bad;
        r.Note = "updated";
        if (!server.Update(&r)) ++bad;
      }
    });
  for (int rd = 0; rd < 2; ++rd)
    threads.emplace_back([&] {
      while (writing.load()) {
        const std::string json = server.EngineListJSON("SELECT RowID,Code,Qty FROM VirtualItem", true);
        if (json.empty() || json.back() != '\n') ++bad;
      }
    });
  for (int w = 0; w < 4; ++w) threads[size_t(w)].join();
  writing = false;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(server.EngineListJSON("SELECT COUNT(*) FROM VirtualItem", true), "[{\"COUNT(*)\":200}]\n");
  EXPECT_EQ(server.EngineListJSON("SELECT COUNT(*) FROM VirtualItem WHERE Note='updated'", true),
            "[{\"COUNT(*)\":200}]\n");
}
