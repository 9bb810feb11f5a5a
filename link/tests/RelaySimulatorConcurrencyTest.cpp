// The relay list shared by the scan thread, which resets and asserts it in passes, and the main
// thread, which names relays and switches them meanwhile: after the last pass the contacts of the
// simulated unit are exactly the relays wanted on.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "link/RelayList.h"
#include "link/tests/SimulatorFixture.h"

TEST_F(SimulatorFixture, SetRelayStateFromASecondThreadDuringPasses) {
  StartLoop({}, "Baud=115200\nIlaRest=20\nSuaRest=50\n");
  TRelays relays;
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread scan([&] {
    while (!stop.load() || passes.load() < 5) {
      relays.Reset();
      relays.SetRelayState(true, 2, 1, 0, 1);
      for (int i = 0; i < relays.count(); ++i) relays.GetItems(i)->AssertState();
      ++passes;
    }
  });
  // The main thread names relays 5 to 13 one by one and switches them on and off.
  for (int round = 0; round < 40; ++round) {
    const int relay = 5 + round % 9;
    relays.SetRelayState(round % 3 != 0, 2, 1, 0, relay);
    relays.SetRelayState(round % 2 == 0, 2, 1, 0, 10);
  }
  stop = true;
  scan.join();
  EXPECT_GE(passes.load(), 5);

  // One more pass with nobody else switching brings every contact into line.
  for (int i = 0; i < relays.count(); ++i) relays.GetItems(i)->AssertState();
  std::set<std::pair<int, int>> wanted;
  for (int i = 0; i < relays.count(); ++i) {
    const TRelay* r = relays.GetItems(i);
    EXPECT_EQ(r->PhysicalState(), r->Active()) << r->relayNumber();
    if (r->Active()) wanted.insert({r->unitNumber(), r->relayNumber()});
  }
  std::string contacts;
  for (const auto& [unit, relay] : wanted)
    contacts += (contacts.empty() ? "" : ",") + std::to_string(unit) + "/" + std::to_string(relay);
  EXPECT_EQ(sim_.Command("get CU1 Contacts"), "ok " + contacts);
  EXPECT_EQ(relays.count(), 10);
}
