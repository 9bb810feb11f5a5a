// Relay passes against the qmsim program: what each pass sends shows in the contacts the
// simulated control unit keeps ("get CU1 Switches").
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "link/RelayList.h"
#include "link/tests/SimulatorFixture.h"

namespace {

class TRelaysOnSimulator : public SimulatorFixture {
 protected:
  void SetUp() override { StartLoop(); }

  // One pass as the scan thread runs it: every relay of the list asserted in order.
  static void AssertAll(TRelays& relays) {
    for (int i = 0; i < relays.count(); ++i) relays.GetItems(i)->AssertState();
  }
  // The Switches entry of one contact of CU1 unit 0 ("closed:1/0/1"), empty when never addressed.
  std::string Switch(int relay) {
    std::istringstream in(sim_.Command("get CU1 Switches"));
    const std::string prefix = "0/" + std::to_string(relay) + "=";
    for (std::string entry; in >> entry;) {
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    }
    return "";
  }
};

}  // namespace

TEST_F(TRelaysOnSimulator, PassesSendWhatTheLatchingRuleAsks) {
  using Step = std::function<void(TRelays&)>;
  auto set = [](bool on, int relay) { return Step([=](TRelays& r) { r.SetRelayState(on, 2, 1, 0, relay); }); };
  const Step reset = [](TRelays& r) { r.Reset(); };
  const Step pass = [](TRelays& r) { AssertAll(r); };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<int, const char*>> switches;  // relay, its Switches entry afterwards
  } scenarios[] = {
      {"relay 2 on, off, Reset: off is ignored until Reset, then one CDC",
       {set(true, 2), pass, set(false, 2), pass, reset, pass},
       {{2, "open:2/1/2"}}},
      {"relay 10 on, off: one SDC, one CDC, then nothing",
       {set(true, 10), pass, set(false, 10), pass, pass, pass},
       {{10, "open:1/1/2"}}},
      {"relay 1 on is switched on again in every pass",
       {reset, set(true, 1), pass, reset, set(true, 1), pass, reset, set(true, 1), pass},
       {{1, "closed:3/0/1"}}},
      {"a new relay above 4 that is never switched on sends nothing; one of 1 to 4 sends CDC",
       {set(false, 11), pass, reset, pass, set(false, 3), reset, pass},
       {{11, ""}, {3, "open:0/1/0"}}},
      {"Reset leaves relays 5 and up as they are",
       {set(true, 5), set(true, 12), pass, reset, pass, reset, pass},
       {{5, "closed:1/0/1"}, {12, "closed:1/0/1"}}},
  };
  for (const auto& s : scenarios) {
    TRelays relays;
    for (const auto& step : s.steps) step(relays);
    for (const auto& [relay, entry] : s.switches) EXPECT_EQ(Switch(relay), entry) << s.what << ", relay " << relay;
    for (int i = 0; i < relays.count(); ++i) {
      const TRelay* r = relays.GetItems(i);
      EXPECT_EQ(r->PhysicalState(), r->Active()) << s.what << ", relay " << r->relayNumber();
    }
  }
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
}

TEST_F(TRelaysOnSimulator, AFailedSdcKeepsThePhysicalStateAndTheNextPassSendsAgain) {
  // Both attempts of relay 10's next SDC get a wrong echo; relay 1 is not affected.
  ASSERT_EQ(sim_.Command("fault CU1 SDC echo 2 relay=10"), "ok");
  TRelays relays;
  relays.SetRelayState(true, 2, 1, 0, 1);
  relays.SetRelayState(true, 2, 1, 0, 10);
  AssertAll(relays);
  TRelay* one = relays.GetItems(0);
  TRelay* ten = relays.GetItems(1);
  EXPECT_TRUE(one->PhysicalState());
  EXPECT_TRUE(ten->Active());
  EXPECT_FALSE(ten->PhysicalState());
  // The unit heard both frames and closed its contact; only the acknowledgements were lost.
  EXPECT_EQ(Switch(10), "closed:2/0/1");
  AssertAll(relays);
  EXPECT_TRUE(ten->PhysicalState());
  EXPECT_EQ(Switch(10), "closed:3/0/1");
  AssertAll(relays);
  EXPECT_EQ(Switch(10), "closed:3/0/1");
  EXPECT_EQ(Switch(1), "closed:3/0/1");
}

TEST_F(TRelaysOnSimulator, RelaysOutsideTheNibbleSendNothing) {
  TRelays relays;
  EXPECT_EQ(relays.SetRelayState(true, 2, 1, 0, 17), TRelays::kRelayRefused);
  EXPECT_EQ(relays.count(), 0);
  const std::string before = sim_.Command("stats");
  // A relay built by hand with such a number: its commands are never sent.
  for (int number : {17, 0}) {
    TRelay relay(2, 1, 0, number);
    relay.SetActive(true);
    relay.AssertState();
    EXPECT_FALSE(relay.PhysicalState()) << number;
  }
  EXPECT_EQ(sim_.Command("stats"), before);
  EXPECT_EQ(sim_.Command("get CU1 Switches"), "ok ");
}
