// Two threads send on the one link, as the scan thread and the main thread do: each must get and
// decode the reply to its own command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/tests/SimulatorFixture.h"

TEST_F(SimulatorFixture, TwoThreadsShareTheLink) {
  StartLoop({"--strict-gaps"}, "Baud=38400\nIlaRest=20\nSuaRest=50\n");
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  auto fail = [&](const std::string& what) {
    ++failures;
    ADD_FAILURE() << what;
  };

  std::thread scan([&] {
    for (int i = 0; i < 12; ++i) {
      TLinkValues v{};
      int attempts = 1;
      RequestVoltageData(2, 1, 1, attempts, v, "02.03");
      if (attempts != 0 || std::abs(v[0] - 2.101) > 0.02) fail("RVD " + std::to_string(attempts));
      TSnapshotResult snap;
      try {
        ReadSnapshotBlock(2, 1, 3, snap, 1, 3);
        if (std::abs(snap.Temp[0] - 23.5) > 1e-9 || std::abs(snap.Ripple - 0.015) > 1e-9) fail("GSD values");
      } catch (const EQMCommsException& e) {
        fail("GSD " + std::to_string(e.ErrorNo));
      }
      attempts = 1;
      double z = RequestOhmicData(2, 1, 1, -1, attempts, "02.03", 2);
      if (attempts != 0 || std::abs(z - 3.9) > 0.002) fail("RZD " + std::to_string(attempts));
    }
    ++done;
  });
  std::thread main([&] {
    for (int i = 0; i < 12; ++i) {
      TLinkValues v{};
      int attempts = 1;
      if (!RequestExtraData(2, 1, v, attempts) || v != TLinkValues{12.5, -30, 24.5, 26}) fail("XTR");
      std::string version;
      attempts = 1;
      if (RequestUnitVersion(2, 2, 0, attempts, version) != 1.01 || version != "01.01") fail("RVU " + version);
      attempts = 1;
      SetLedOnly(2, 1, 2, attempts, 2);
      if (attempts != 0) fail("LED " + std::to_string(attempts));
      TErrorCounters words{};
      if (!RequestErrorCounters(2, 1, words) || words[6] != 2) fail("MSG");
    }
    ++done;
  });
  scan.join();
  main.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(failures.load(), 0);
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
}
