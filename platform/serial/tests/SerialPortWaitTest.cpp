/*
 * Checks that one Read call keeps collecting across several arrivals until its buffer is full.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/serial/SerialPort.h"
#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"

TEST(SerialPortWait, AReadGathersBytesThatArriveInPiecesWithinItsTimeOut) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  plat::SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), {}));
  std::thread far([&] {
    // b takes 1, 3, 5 and 7, so four pairs sent 20 ms apart carry the values 1 to 8.
    for (uint8_t b = 1; b <= 8; b += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pty.Send({b, static_cast<uint8_t>(b + 1)});
    }
  });
  uint8_t in[8] = {};
  size_t n = port.Read(in, 8, qmtest::ScaledMs(60'000));
  far.join();
  ASSERT_EQ(n, 8u);
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(in[i], i + 1);
}
