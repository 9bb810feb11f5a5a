// The relay list without the link: the latching rule, Reset, identities and refused numbers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/Log.h"
#include "link/RelayList.h"
#include "link/tests/LinkFixture.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

TEST(TRelays, RelaysOneToFourLatchUntilReset) {
  struct Case {
    int relay;
    bool latching;
  } cases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {10, false}, {14, false}, {16, false}};
  for (const auto& c : cases) {
    TRelays relays;
    EXPECT_EQ(relays.SetRelayState(true, 2, 1, 0, c.relay), 0);
    ASSERT_EQ(relays.count(), 1);
    TRelay* r = relays.GetItems(0);
    EXPECT_EQ(r->ManualReset(), !c.latching) << c.relay;
    EXPECT_TRUE(r->Active()) << c.relay;
    // Off is ignored by a latching relay ...
    EXPECT_EQ(relays.SetRelayState(false, 2, 1, 0, c.relay), 0);
    EXPECT_EQ(r->Active(), c.latching) << c.relay;
    // ... which only Reset clears; the others keep their state through it, on or off.
    relays.Reset();
    EXPECT_FALSE(r->Active()) << c.relay;
    relays.SetRelayState(true, 2, 1, 0, c.relay);
    relays.Reset();
    EXPECT_EQ(r->Active(), !c.latching) << c.relay;
    // ResetState clears any relay; nothing here was sent.
    r->SetActive(true);
    r->ResetState();
    EXPECT_FALSE(r->Active()) << c.relay;
    EXPECT_FALSE(r->PhysicalState()) << c.relay;
    EXPECT_EQ(relays.count(), 1);
  }
}

TEST(TRelays, OneRelayPerIdentityInTheOrderFirstNamed) {
  TRelays relays;
  struct Named {
    int port, cu, unit, relay;
  } named[] = {{2, 1, 0, 1}, {2, 1, 0, 2}, {2, 2, 0, 1}, {3, 1, 0, 1}, {2, 1, 4, 1}, {2, 1, 0, 1}, {2, 2, 0, 1}};
  for (const auto& n : named) relays.SetRelayState(true, n.port, n.cu, n.unit, n.relay);
  ASSERT_EQ(relays.count(), 5);
  for (int i = 0; i < 5; ++i) {
    const TRelay* r = relays.GetItems(i);
    EXPECT_EQ(r->port(), named[i].port);
    EXPECT_EQ(r->controlUnit(), named[i].cu);
    EXPECT_EQ(r->unitNumber(), named[i].unit);
    EXPECT_EQ(r->relayNumber(), named[i].relay);
  }
  EXPECT_THROW(relays.GetItems(5), std::out_of_range);
  EXPECT_THROW(relays.GetItems(-1), std::out_of_range);
  // Numbers written through the properties make another identity.
  relays.GetItems(4)->SetrelayNumber(10);
  relays.SetRelayState(true, 2, 1, 4, 1);
  EXPECT_EQ(relays.count(), 6);
  EXPECT_TRUE(relays.GetItems(4)->ManualReset());
}

TEST(TRelays, NumbersTheFrameCannotCarryAreRefusedWithALogLine) {
  qmtest::ScopedHome home;
  TLogfile_manager log;
  SetLogManager(&log);
  TRelays relays;
  for (int relay : {0, 17, -1, 32}) {
    EXPECT_EQ(relays.SetRelayState(true, 2, 1, 0, relay), TRelays::kRelayRefused) << relay;
  }
  EXPECT_EQ(relays.count(), 0);
  SetLogManager(nullptr);
  const std::string text = qmtest::ReadFile(log.GetLogFileName(plat::Now()));
  EXPECT_NE(text.find("Error: Relay 17 of CU 1 unit 0 not set: relay numbers run from 1 to 16\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Error: Relay 0 of CU 1 unit 0 not set"), std::string::npos) << text;
}

namespace {

class TRelaysOnFakeLink : public LinkFixture {};

}  // namespace

TEST_F(TRelaysOnFakeLink, WhatTheUnitAcknowledgedIsRecordedEvenWhenTheWishChangedMeanwhile) {
  TRelays relays;
  relays.SetRelayState(true, 2, 1, 0, 10);
  TRelay* ten = relays.GetItems(0);
  // The operator clears the relay while its SDC is on the line (the list is not locked then).
  port->responder = [&](const FakePort::Bytes& f) {
    if (f[0] == 0x42) relays.SetRelayState(false, 2, 1, 0, 10);
    return Group(f[0], f[1], f[2], 0x81);
  };
  ten->AssertState();
  ASSERT_EQ(port->sent.size(), 1u);
  EXPECT_EQ(port->sent[0].frame, (FakePort::Bytes{0x42, 0x90, 0, 1}));
  // The contact is closed and the wish is off: the next pass opens it.
  EXPECT_TRUE(ten->PhysicalState());
  EXPECT_FALSE(ten->Active());
  ten->AssertState();
  ASSERT_EQ(port->sent.size(), 2u);
  EXPECT_EQ(port->sent[1].frame, (FakePort::Bytes{0x40, 0x90, 0, 1}));
  EXPECT_FALSE(ten->PhysicalState());
  ten->AssertState();
  EXPECT_EQ(port->sent.size(), 2u);
}
