// Two threads send on the one link, as the scan thread and the main thread do: each must get and
// decode the reply to its own command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "link/tests/SimulatorFixture.h"
#include "testsupport/TestSupport.h"
#include "testsupport/ThreadWait.h"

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

// The program's stop, requested from another thread (as the signal handler does) while the link
// waits: the wait ends, the attempt counts as not sent (11, never "no loop back"), and no further
// frame reaches the loop. The time-outs are the defaults (2 s): without the stop the first row
// would send two frames and end with 4.
TEST_F(SimulatorFixture, AStopRequestEndsTheLinksWaitsAndSendsNothingMore) {
  StartLoop({}, "Baud=38400\nIlaRest=20\nSuaRest=50\n", "SUA=2000\nDefault=2000\n");
  struct Case {
    const char* what;
    const char* fault;   // injected before the SUA under test
    int suasBefore;      // answered SUAs to the unit just before it
    bool stopFirst;      // the stop comes before the SUA is called
    int framesSent;      // frames of the SUA under test that reached the simulator
  } cases[] = {
      {"while the reply is awaited", "fault CU1 SUA noreply", 0, false, 1},
      {"while the rest after the previous SUA runs", nullptr, 1, false, 0},
      {"before the exchange", nullptr, 0, true, 0},
  };
  auto suaFrames = [&] {
    const std::string stats = sim_.Command("stats");
    const size_t at = stats.find(" SUA=");
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 5));
  };
  for (const Case& c : cases) {
    ClearLinkStop();
    sim_.Command("clear");
    int count = 0, attempts = 1;
    for (int i = 0; i < c.suasBefore; ++i) {
      attempts = 1;
      SetUnitAddress(2, 1, count, attempts);
      ASSERT_EQ(attempts, 0) << c.what;
    }
    sim_.Command("reset-stats");
    if (c.fault) sim_.Command(c.fault);
    std::thread stopper;
    std::atomic<bool> sawTheWait{true};
    if (c.stopFirst) {
      RequestLinkStop();
    } else {
      const pid_t caller = qmtest::KernelThreadId();
      // caller by value: this block ends while the stopper still reads it.
      stopper = std::thread([&, caller] {
        // Once the link waits: for the reply, with the frame under test on the wire (the port's
        // ppoll), or in the rest after the previous SUA (the clock's sleep).
        const int wanted = c.suasBefore == 0 ? 1 : 0;
        const std::vector<long> waits = c.suasBefore == 0 ? std::vector<long>{SYS_ppoll, SYS_poll}
                                                          : std::vector<long>{SYS_clock_nanosleep, SYS_nanosleep};
        sawTheWait = qmtest::WaitUntil([&] { return suaFrames() >= wanted && qmtest::ThreadBlockedIn(caller, waits); },
                                       qmtest::kWaitLimit, std::chrono::milliseconds(1));
        RequestLinkStop();
      });
    }
    attempts = 2;
    SetUnitAddress(2, 1, count, attempts);
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(sawTheWait) << c.what << ": the link was never seen waiting";
    EXPECT_EQ(attempts, lrNotSent) << c.what;
    EXPECT_EQ(suaFrames(), c.framesSent) << c.what;
    EXPECT_TRUE(LinkStopRequested());
  }
  ClearLinkStop();
  // Started over, the link talks again.
  sim_.Command("clear");
  int count = 0, attempts = 1;
  SetUnitAddress(2, 1, count, attempts);
  EXPECT_EQ(attempts, 0);
}
