// Eight threads load and unload the socket library at once while reading its entries; the count
// ends where it started and the library stays bound throughout.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/orm/KorSockLoader.h"

using namespace kor;

TEST(KorSockLoaderThreads, EightThreadsLoadAndUnloadAtOnce) {
  const int32_t base = KorSockLoadCount();
  ASSERT_GE(base, 1);
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (!KorSockLoad(t % 2 ? "" : "libquellmark-no-such-library.so")) ++missing;
        if (!KorSockFunction("socket") || !KorSockLibraryHasNameResolution()) ++missing;
        KorSockUnload();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(KorSockLoadCount(), base);

  // From zero: every thread's first load may be the one that opens the library.
  KorSockCleanup();
  ASSERT_EQ(KorSockLoadCount(), 0);
  threads.clear();
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!KorSockLoad()) ++failed;
        KorSockUnload();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(KorSockLoadCount(), 0);
  EXPECT_EQ(KorSockFunction("socket"), nullptr);
}
