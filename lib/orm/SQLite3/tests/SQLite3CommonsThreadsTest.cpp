// Record metadata built on first use by several threads at once: every thread gets the one
// instance of each class, fully built.

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "OrmTestRecords.h"

using namespace kor;
using namespace ormtest;

namespace {

TEST(OrmThreadsTest, MetadataIsBuiltOncePerClassFromAnyThread) {
  const std::vector<TSQLRecordClass> classes = {
      plat::ClassInfoFor<TAllKinds>(), plat::ClassInfoFor<TEventRecord>(), plat::ClassInfoFor<TAlarmRecord>(),
      plat::ClassInfoFor<TPeople>(),   plat::ClassInfoFor<TStringCells>(), plat::ClassInfoFor<TStringRow>(),
      plat::ClassInfoFor<TBoxes>(),    plat::ClassInfoFor<TDocs>(),        plat::ClassInfoFor<TCycleRecord>()};
  constexpr int kThreads = 8;
  std::vector<std::vector<const TSQLRecordProperties*>> seen(kThreads);
  std::vector<std::vector<const TClassProp*>> tables(kThreads);
  std::vector<RawUTF8> json(kThreads);
  // The latch holds the threads back until all eight have arrived, so their first metadata calls
  // overlap. Without it the first thread could build everything before the last one had started.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread walks the classes in its own order.
      for (size_t i = 0; i < classes.size(); ++i) {
        // Thread t starts at class t and wraps round: of the nine classes, thread 7 takes 7, 8, 0
        // and so on up to 6. The checks after the join repeat this formula to pair each pointer
        // with its class.
        TSQLRecordClass c = classes[(i + static_cast<size_t>(t)) % classes.size()];
        seen[static_cast<size_t>(t)].push_back(TSQLRecord::RecordProps(c));
        tables[static_cast<size_t>(t)].push_back(ClassPublishedProperties(c));
      }
      TEventRecord e;
      e.SetID(t + 1);
      e.Cycle.SetID(t);
      // Each thread writes only to its own slot, and the outer vectors got their full size before
      // the threads started, so no lock is needed.
      json[static_cast<size_t>(t)] = e.GetJSONValues(true, false, soSelect);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < classes.size(); ++i) {
      TSQLRecordClass c = classes[(i + static_cast<size_t>(t)) % classes.size()];
      ASSERT_EQ(seen[static_cast<size_t>(t)][i], TSQLRecord::RecordProps(c)) << c->ClassName;
      ASSERT_EQ(tables[static_cast<size_t>(t)][i], ClassPublishedProperties(c)) << c->ClassName;
    }
    // The closing comma ends the number, so thread 1 cannot pass on a value such as 10.
    EXPECT_NE(json[static_cast<size_t>(t)].find("\"Cycle\":" + std::to_string(t) + ","), RawUTF8::npos);
  }
  EXPECT_EQ(TSQLRecord::RecordProps(plat::ClassInfoFor<TAllKinds>())->FieldCount(), 28);
}

}  // namespace
