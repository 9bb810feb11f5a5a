#include "link/PComm.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"

namespace {

// A pseudo-terminal reached as port n through "dev/COMn" in a temporary program folder.
class PCommOnPty : public ::testing::Test {
 protected:
  PCommOnPty() {
    std::filesystem::create_directories(home_ / "dev");
    std::filesystem::create_symlink(pty2_.path(), home_ / "dev" / "COM2");
    std::filesystem::create_symlink(pty5_.path(), home_ / "dev" / "COM5");
  }
  qmtest::ScopedHome home_;
  PtyPair pty2_, pty5_;
};

}  // namespace

TEST(PComm, DefaultsAndAClosedPort) {
  TPComm p;
  EXPECT_EQ(p.GetComPort(), 2);
  EXPECT_EQ(p.BaudRate(), br9600);
  EXPECT_EQ(p.DataBits(), db8BITS);
  EXPECT_EQ(p.StopBits(), sb1BITS);
  EXPECT_EQ(p.Parity(), ptNONE);
  EXPECT_EQ(p.HwFlowControl(), hhNONERTSON);
  EXPECT_EQ(p.SwFlowControl(), shNONE);
  EXPECT_EQ(p.InBufSize(), 2000);
  EXPECT_EQ(p.OutBufSize(), 2000);
  EXPECT_FALSE(p.Connected());
  EXPECT_EQ(p.CountRX(), 65535);
  EXPECT_EQ(p.OutFreeSpace(), 65535);
  uint8_t b[4] = {};
  EXPECT_EQ(p.ReadData(b, 4, 10), 0);
  EXPECT_EQ(p.SendData(b, 4, 10), 0);
  EXPECT_FALSE(p.ReadByte(b[0]));
  EXPECT_FALSE(p.SendByte(1));
  const uint32_t rates[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600};
  for (int r = br1200; r <= br57600; ++r) EXPECT_EQ(BaudRateValue(static_cast<TBaudRate>(r)), rates[r]);
}

TEST_F(PCommOnPty, PortNumberChangesOnlyWhileClosed) {
  TPComm p;
  ASSERT_TRUE(p.Connect());
  p.SetComPort(5);
  EXPECT_EQ(p.GetComPort(), 2);
  p.SetInBufSize(100);
  EXPECT_EQ(p.InBufSize(), 2000);
  p.Disconnect();
  EXPECT_FALSE(p.Connected());
  p.SetComPort(5);
  EXPECT_EQ(p.GetComPort(), 5);
  p.SetOutBufSize(100);
  EXPECT_EQ(p.OutBufSize(), 100);
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.OutFreeSpace(), 100);
  // Bytes go to port 5's line.
  ASSERT_TRUE(p.SendByte(0x42));
  EXPECT_EQ(pty5_.Receive(1), (std::vector<uint8_t>{0x42}));
  p.SetComPort(7);
  p.Disconnect();
  p.SetComPort(7);
  EXPECT_FALSE(p.Connect());  // no dev/COM7 and no /dev/ttyS6 to be had
}

TEST_F(PCommOnPty, ReadsWaitForTheirTimeOutAtMost) {
  TPComm p;
  ASSERT_TRUE(p.Connect());
  uint8_t b[8] = {};
  EXPECT_EQ(p.ReadData(b, 8, 0), 0);
  EXPECT_EQ(p.ReadData(b, 8, 30), 0);
  pty2_.Send({1, 2, 3});
  EXPECT_EQ(p.ReadData(b, 3, 5000), 3);
  EXPECT_EQ(b[2], 3);
  pty2_.Send({9});
  qmtest::WaitUntil([&] { return p.CountRX() >= 1; });
  EXPECT_EQ(p.CountRX(), 1);
  uint8_t one = 0;
  EXPECT_TRUE(p.ReadByte(one));
  EXPECT_EQ(one, 9);
  // Connecting an open port closes and opens it again.
  EXPECT_TRUE(p.Connect());
  EXPECT_TRUE(p.Connected());
  p.SetBaudRate(br14400);
  p.SetParity(ptEVEN);
  EXPECT_EQ(p.BaudRate(), br14400);
  EXPECT_TRUE(p.SendByte(7));
  EXPECT_EQ(pty2_.Receive(1), (std::vector<uint8_t>{7}));
}
