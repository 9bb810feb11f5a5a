/*
 * Runs SerialPort against pseudo-terminals: the port opens the near end by its path, while the
 * test plays the device at the far end through PtyPair. Tests that need a line build their own
 * pair, so neither queued bytes nor a lock carry over between them. Failures show in return values
 * and a port that stays closed, timed transfers in the byte count they give back.
 */
#include "platform/serial/SerialPort.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"

using plat::SerialLineSettings;
using plat::SerialPort;

TEST(SerialPortDevice, PortNumbersNameTheLinkInTheProgramFolderElseTheSystemPort) {
  qmtest::ScopedHome home;
  std::filesystem::create_directories(home / "dev");
  // The existence of the entry decides, not what it points to, so a target that is no terminal
  // will do.
  std::filesystem::create_symlink("/dev/null", home / "dev" / "COM3");
  struct Case {
    int port;
    std::filesystem::path device;
  } cases[] = {
      {3, home / "dev" / "COM3"},
      {4, "/dev/ttyS3"},
      {1, "/dev/ttyS0"},
      {0, {}},
      {-2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialPort::DeviceForPort(c.port), c.device) << c.port;
}

TEST(SerialPortOpen, OnlyOneOpenerAtATime) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialPort first, second;
  std::string error;
  ASSERT_TRUE(first.Open(pty.path(), {}, &error)) << error;
  // Both openers live in one process, so the claim must hold between two ports of the same process
  // too.
  EXPECT_FALSE(second.Open(pty.path(), {}, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_TRUE(second.Open(pty.path(), {}, &error)) << error;
}

TEST(SerialPortOpen, WhatIsNoTerminalStaysClosedAndReadsNothing) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "plain", "data");
  // The empty path is what DeviceForPort gives for numbers below 1.
  for (const auto& device : {dir / "plain", dir / "missing", std::filesystem::path()}) {
    SerialPort port;
    std::string error;
    EXPECT_FALSE(port.Open(device, {}, &error)) << device;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(port.IsOpen());
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(port.Read(b, 4, 10), 0u);
    EXPECT_EQ(port.Write(b, 4, 10), 0u);
    EXPECT_EQ(port.InQueue(), -1);
  }
}

TEST(SerialPortSettings, EveryRateIsSetWithOrWithoutATermiosConstant) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), {}));
  // Linux has no B constant for 14400 and 250000, so these two take the BOTHER route.
  for (uint32_t baud : {1200u, 2400u, 4800u, 9600u, 14400u, 19200u, 38400u, 57600u, 115200u, 250000u}) {
    SerialLineSettings s;
    s.baud = baud;
    EXPECT_TRUE(port.Apply(s)) << baud;
    EXPECT_EQ(port.CurrentBaud(), baud);
  }
  SerialLineSettings bad;
  bad.dataBits = 9;
  EXPECT_FALSE(port.Apply(bad));
}

TEST(SerialPortSettings, BytesPassUntranslatedBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port;
  SerialLineSettings s;
  s.dataBits = 8;
  ASSERT_TRUE(port.Open(pty.path(), s));
  // Carriage return, line feed, interrupt, XON, XOFF, erase, end of file and 0xFF are data here.
  const std::vector<uint8_t> bytes = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04, 0xFF, 0x00, 0x1A};
  pty.Send(bytes);
  std::vector<uint8_t> in(bytes.size());
  ASSERT_EQ(port.Read(in.data(), in.size(), 2000), bytes.size());
  EXPECT_EQ(in, bytes);
  ASSERT_EQ(port.Write(bytes.data(), bytes.size(), 500), bytes.size());
  // The master still blocks here, so Receive asks for exactly the ten bytes written; with a larger
  // count its next read() would hang.
  EXPECT_EQ(pty.Receive(bytes.size()), bytes);
}

TEST(SerialPortRead, QueueStatusAndTimeOutOfZero) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), {}));
  uint8_t b[8] = {};
  EXPECT_EQ(port.Read(b, 8, 0), 0u);  // nothing waiting: back at once
  EXPECT_EQ(port.Read(b, 8, 30), 0u);  // nothing arriving: back after the time-out
  pty.Send({1, 2, 3});
  // Bytes sent to the master reach the near end with a delay, so the test waits for all three
  // before a read that does not wait itself.
  qmtest::WaitUntil([&] { return port.InQueue() >= 3; });
  EXPECT_EQ(port.InQueue(), 3);
  EXPECT_EQ(port.Read(b, 8, 0), 3u);  // takes what waits, without waiting for more
  EXPECT_EQ(b[2], 3);
  pty.Send({4, 5});
  qmtest::WaitUntil([&] { return port.InQueue() >= 2; });
  port.DiscardInput();
  EXPECT_EQ(port.InQueue(), 0);
}

TEST(SerialPortRead, AHangUpOfTheOtherEndEndsTheWait) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), {}));
  // Closing the master hangs up the near end, which must wake the read below.
  pty.CloseFarEnd();
  uint8_t b[4];
  // A wait of ten minutes would outlast the test's own time-out.
  EXPECT_EQ(port.Read(b, 4, 600'000), 0u);
}

TEST(SerialPortWrite, AWriteThatFindsNoRoomStopsAtItsTimeOut) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), {}));
  // Nobody reads the far end, so the terminal's queues fill up.
  std::vector<uint8_t> big(1 << 20, 0x55);
  // 1 << 20 is 1048576 bytes, more than the queues take, so the count ends between the two bounds.
  size_t written = port.Write(big.data(), big.size(), 200);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}
