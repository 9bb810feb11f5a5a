// Several threads on one link: every command must check and decode the reply of its own exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/QM_Calculator.h"
#include "link/tests/LinkFixture.h"

namespace {

class LinkLock : public LinkFixture {};

// Each unit answers with values of its own: taps 100 * unit apart, ohmic counts 10 * unit.
FakePort::Bytes Answer(const FakePort::Bytes& f) {
  // The fourth byte of a frame is the unit's address, and the reply carries it with 0x80 added.
  const int cu = f[3], a = cu + 0x80;
  const uint8_t cmd = f[0];
  if (cmd == 0x64 || cmd == 0x60) {
    const int step = cmd == 0x64 ? 100 * cu : 10 * cu;
    if (cmd == 0x64) {
      // Taps are cumulative and a channel is the difference between neighbours. Unit 3 answers
      // 1200, 900, 600 and 300, so each channel is 300 counts.
      return Join({Group(cmd, f[1], f[2], a), Value12(4 * step, a), Value12(3 * step, a), Value12(2 * step, a),
                   Value12(step, a), Group(0, 0, 0, a)});
    }
    return Join({Group(cmd, f[1], f[2], a), Value12(step, a), Value12(step, a), Value12(step, a), Value12(step, a),
                 Group(0, 0, 0, a)});
  }
  return Group(cmd, f[1], f[2], a);
}

}  // namespace

TEST_F(LinkLock, EachThreadDecodesItsOwnReply) {
  port->responder = Answer;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int cu = 1; cu <= 4; ++cu) {
    threads.emplace_back([cu, &wrong] {
      for (int i = 0; i < 200; ++i) {
        TLinkValues v{};
        // attempts takes the number of tries in and brings the result code out. A single try keeps
        // a retry from hiding a reply that went to the wrong thread.
        int attempts = 1;
        RequestVoltageData(2, cu, 1, attempts, v, "02.20");
        const double channel = 100.0 * cu / TDCM::GetVoltageMultiplier("02.20");
        if (attempts != 0 || std::abs(v[0] - channel) > 1e-3 || std::abs(v[3] - channel) > 1e-3) ++wrong;
        attempts = 1;
        const double z = RequestOhmicData(2, cu, 1, 100, attempts, "02.20", 1);
        // Unit 2 answers 20 counts, which makes 0.126. Neighbouring units lie 0.063 apart, far
        // more than the tolerance, so another unit's reply cannot pass.
        if (attempts != 0 || std::abs(z - 10 * cu * 0.0063) > 1e-5) ++wrong;
        attempts = 1;
        SetLedOnly(2, cu, 0, attempts, 1);
        if (attempts != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
