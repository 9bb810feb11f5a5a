#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "lib/orm/KorUTF8.h"

using namespace kor;

// Engines are created on first use by whichever thread asks first; every thread must get the same
// engine of a page, and conversions on it may run at the same time.
TEST(KorAnsiEngineThreads, FirstUseFromManyThreads) {
  const int pages[] = {1250, 1251, 1253, 1254, 1255, 1256, 1258, 874, 65001};
  std::vector<std::vector<TKorAnsiConvert*>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (int cp : pages) {
          TKorAnsiConvert* e = TKorAnsiConvert::Engine(cp);
          if (round == 0) seen[t].push_back(e);
          RawUTF8 u = e->AnsiToUTF8("abc\xE9");
          EXPECT_EQ(u.substr(0, 3), "abc");
        }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < std::size(pages); ++i) {
    std::set<TKorAnsiConvert*> distinct;
    for (auto& s : seen) distinct.insert(s[i]);
    EXPECT_EQ(distinct.size(), 1u) << pages[i];
    EXPECT_EQ(TKorAnsiConvert::Engine(pages[i]), *distinct.begin());
  }
}
