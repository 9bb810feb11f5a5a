#pragma once
// The link on a manual clock with a fake port: every exchange is written byte by byte and the
// pacing sleeps move the clock instead of waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "link/QMComms.h"
#include "link/tests/FakePort.h"
#include "platform/Clock.h"

class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture() : scoped_(clock_) {
    InitializeLink();  // the link's stopwatch starts on the manual clock
    SetLinkPort(port);
    SetLinkTimeouts(nullptr);
    SetLinkCalculator(nullptr);
    SetRS485Mode(rsHalfDuplex);
    port->Connect();
    // Past the rests that count from the link's start (ILA 500 ms, SUA 2000 ms).
    clock_.Advance(std::chrono::seconds(3));
  }
  ~LinkFixture() override {
    SetLinkPort(nullptr);
    SetRS485Mode(rsHalfDuplex);
    InitializeLink();
  }

  int64_t NowNanos() const { return clock_.MonotonicNanos(); }
  // Milliseconds between a clock reading and the moment the last frame was written.
  double WaitedMs(int64_t since) const {
    return static_cast<double>(port->sent.back().atNanos - since) / 1e6;
  }

  plat::ManualClock clock_;
  plat::ScopedClock scoped_;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
};
