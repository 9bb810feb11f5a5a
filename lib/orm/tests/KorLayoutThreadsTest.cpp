// Type layouts, the custom serialiser registry, the default hasher and internal windows are shared
// by the whole process: several threads using them at once, from the first use on.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorZip.h"
#include "lib/orm/tests/KorTestRecords.h"

using namespace kor;

TEST(KorSharedTables, ThreadsUseLayoutsAndRegistriesAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::string> images(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counting in and then spinning until all 8 threads have arrived makes the first use of the
      // shared tables happen at nearly the same moment. Without it, an early thread could fill the
      // tables before the last one has started.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int round = 0; round < 50; ++round) {
        std::vector<kortest::TRecMixed> recs(3);
        recs[1].Title = "t" + std::to_string(t);
        recs[2].Children = {{t, "child"}};
        TDynArray a(recs);
        if (a.KnownType() != djRawUTF8) ++failures;
        std::string image = a.SaveTo();
        std::vector<kortest::TRecMixed> back;
        if (!TDynArray(back).LoadFrom(image) || back[1].Title != recs[1].Title) ++failures;
        // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
        // The image of the last round is the one that remains.
        images[size_t(t)] = image;

        std::vector<kortest::TRecTextFirst> keyed;
        TDynArrayHashed h;
        h.Init(keyed);
        RawUTF8 key = "k" + std::to_string(round);
        bool added;
        h.FindHashedForAdding(&key, added);
        // Thread 0 alone swaps the process-wide hasher while the others may be hashing:
        // UpdateCrc32 in odd rounds, null in even ones.
        if (t == 0) SetDefaultHasher(round % 2 ? &UpdateCrc32 : nullptr);

        RegisterCustomJSONSerializer(plat::TypeInfoOf<kortest::TRecReference>(),
                                     [](char* P, void*, bool& valid) {
                                       valid = true;
                                       return P;
                                     },
                                     nullptr);
        TJSONCustomParser entry;
        if (!FindCustomJSONSerializer(plat::TypeInfoOf<kortest::TRecReference>(), entry)) ++failures;

        std::string name = "KorThreadWindow" + std::to_string(t);
        HWND w = CreateInternalWindow(name, nullptr);
        if (!w || !ReleaseInternalWindow(name, w)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Round 49 is odd, so the loop leaves UpdateCrc32 installed; null is put back once no thread can
  // be using it.
  SetDefaultHasher(nullptr);
  EXPECT_EQ(failures.load(), 0);
  // Lengths are compared rather than bytes, since the title and the child hold the thread's
  // number; "t0" to "t7" are equally long.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(images[size_t(t)].size(), images[0].size());
}
