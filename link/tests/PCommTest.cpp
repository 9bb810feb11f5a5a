#include "link/PComm.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/Log.h"
#include "link/QMComms.h"
#include "platform/Clock.h"
#include "platform/serial/SerialPort.h"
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

// A port that does not open says why: the device's path and the system's reason. A port that opens
// has nothing to say.
TEST_F(PCommOnPty, APortThatDoesNotOpenSaysWhy) {
  const std::filesystem::path dev = home_ / "dev";
  qmtest::WriteFile(home_ / "plain", "x");
  std::filesystem::create_symlink(home_ / "plain", dev / "COM3");
  std::filesystem::create_symlink(home_ / "none", dev / "COM4");
  // Another program has port 5: it holds the port's lock, as every opener of the program does.
  plat::SerialPort holder;
  std::string error;
  ASSERT_TRUE(holder.Open(pty5_.path(), {}, &error)) << error;
  struct Case {
    int port;
    std::string path, reason;
  } cases[] = {
      {3, (dev / "COM3").string(), "not a terminal"},
      {4, (dev / "COM4").string(), std::strerror(ENOENT)},
      {5, (dev / "COM5").string(), "in use by another program"},
      {0, "", "no device for this port number"},
  };
  TPComm p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    p.SetComPort(c.port);
    EXPECT_FALSE(p.Connect());
    EXPECT_NE(p.OpenError().find(c.path), std::string::npos) << p.OpenError();
    EXPECT_NE(p.OpenError().find(c.reason), std::string::npos) << p.OpenError();
  }
  holder.Close();
  p.SetComPort(5);
  if (geteuid() != 0) {
    // A terminal held open exclusively (TIOCEXCL, as a killed program can leave it while the far
    // end stays open) refuses everyone but the superuser.
    const int fd = ::open(pty5_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    EXPECT_FALSE(p.Connect());
    EXPECT_NE(p.OpenError().find((dev / "COM5").string() + ": " + std::strerror(EBUSY)), std::string::npos)
        << p.OpenError();
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
  }
  EXPECT_TRUE(p.Connect());
  EXPECT_EQ(p.OpenError(), "");
}

// The link says once in the log why a port does not open, however many attempts its commands
// make, and again once it failed anew after it had opened. The command itself fails as before.
TEST_F(PCommOnPty, TheLinkLogsWhyAPortDoesNotOpenOnceForEachSpell) {
  TLogfile_manager log;
  SetLogManager(&log);
  InitializeLink();
  auto port = std::make_shared<TPComm>();
  SetLinkPort(port);
  plat::SerialPort holder;
  ASSERT_TRUE(holder.Open(pty5_.path(), {}));
  const std::string line = "Error: Port COM5 could not be opened: " + (home_ / "dev" / "COM5").string() +
                           ": in use by another program";
  auto said = [&] {
    const std::string text = qmtest::ReadFile(log.GetLogFileName(plat::Now()));
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    int units = -1, attempts = 2;
    SetUnitAddress(5, 1, units, attempts);
    EXPECT_EQ(attempts, lrNotSent);
  }
  EXPECT_EQ(said(), 1);
  // Free again: it opens (nothing answers on this line) and nothing more is said.
  holder.Close();
  SelectPort(5);
  EXPECT_TRUE(PortConnected());
  EXPECT_EQ(said(), 1);
  DisconnectPort();
  ASSERT_TRUE(holder.Open(pty5_.path(), {}));
  SelectPort(5);
  EXPECT_FALSE(PortConnected());
  EXPECT_EQ(said(), 2);
  SetLinkPort(nullptr);
  SetLogManager(nullptr);
}
