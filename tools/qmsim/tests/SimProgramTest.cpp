// The qmsim program on its pseudo-terminal, driven as ./run and the link tests drive it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "link/QMFrame.h"
#include "platform/serial/SerialPort.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests send frames back to back, so the ILA and SUA rests are set to 0. At 115200 baud and
// ten bits a byte the longest reply, 44 bytes, takes about 4 ms.
const char* kInstallation = R"([Loop]
Baud=115200
IlaRest=0
SuaRest=0
[CU1]
DCMs=4
[CU1.DCM2]
Model=dcm3s
[CU1.DCM3]
Model=DCM5
)";

class QmsimProgram : public ::testing::Test {
 protected:
  // The installation file goes after the options as the last argument. A failed ASSERT leaves this
  // function but not the calling test, which then runs on with a closed port.
  void Start(std::vector<std::string> extra = {}, const std::string& installation = kInstallation) {
    qmtest::WriteFile(file_, installation);
    extra.push_back(file_.string());
    std::string err;
    ASSERT_TRUE(sim_.Start(QMSIM_PROGRAM, extra, err)) << err;
    ASSERT_TRUE(port_.Open(sim_.Path(), {})) << sim_.Path();
  }
  // The reply to a frame: up to `expected` bytes within `timeoutMs` (scaled; a short limit where
  // no reply is expected).
  Bytes Exchange(const Bytes& frame, size_t expected, int timeoutMs = 60000) {
    // Drops bytes left from an earlier exchange, which would otherwise be taken for the start of
    // this reply.
    port_.DiscardInput();
    EXPECT_EQ(port_.Write(frame.data(), frame.size(), 500), frame.size());
    Bytes in(expected + 8);
    // Cut to the number of bytes that came, so silence gives an empty vector and a short reply
    // shows in its size.
    in.resize(port_.Read(in.data(), expected, qmtest::ScaledMs(timeoutMs)));
    return in;
  }

  // The order counts: `file_` is built from `dir_`, and destruction runs backwards, so the port
  // and the simulator go before the folder that holds their file.
  qmtest::TempDir dir_;
  std::filesystem::path file_ = dir_ / "installation.ini";
  qmsim::SimProcess sim_;
  plat::SerialPort port_;
};

}  // namespace

TEST_F(QmsimProgram, AnswersRawFramesWithTheReplyLayout) {
  Start();
  struct Case {
    Bytes frame;
    size_t length;
  } cases[] = {
      {{0x4C, 1, 0, 0}, 0},     {{0x4E, 0x55, 0xAA, 0}, 0}, {{0x61, 1, 0, 1}, 4},     {{0x50, 1, 0, 1}, 4},
      {{0x6A, 1, 1, 1}, 24},    {{0x64, 1, 1, 1}, 24},      {{0x64, 1, 0, 1}, 24},    {{0x60, 0x30, 1, 1}, 24},
      {{0x66, 1, 1, 1}, 8},     {{0x68, 1, 1, 1}, 8},       {{0x67, 0, 0, 1}, 32},    {{0x6B, 1, 0, 1}, 24},
      {{0x40, 0x10, 0, 1}, 4},  {{0x42, 0x10, 0, 1}, 4},    {{0x44, 0x00, 0, 1}, 4},  {{0x46, 0x30, 1, 1}, 4},
      {{0x4A, 1, 1, 1}, 4},     {{0x8C, 0, 2, 1}, 24},      {{0x8E, 0x10, 2, 1}, 8},  {{0x94, 1, 2, 1}, 8},
      {{0xB0, 0, 3, 1}, 12},    {{0xB2, 1, 3, 1}, 12},      {{0xB8, 0, 3, 1}, 24},    {{0xBA, 0x20, 3, 1}, 12},
      {{0xBC, 0, 3, 1}, 24},    {{0xBC, 1, 3, 1}, 12},      {{0xBC, 2, 3, 1}, 24},    {{0xBC, 3, 3, 1}, 44},
      {{0xC0, 0, 3, 1}, 4},     {{0x02, 0, 200, 1}, 4},     {{0xC2, 0, 3, 1}, 12},
  };
  for (const auto& c : cases) {
    if (c.length == 0) {
      EXPECT_TRUE(Exchange(c.frame, 4, 200).empty()) << std::hex << int(c.frame[0]);
      continue;
    }
    Bytes r = Exchange(c.frame, c.length);
    ASSERT_EQ(r.size(), c.length) << std::hex << int(c.frame[0]);
    EXPECT_EQ(r[0], c.frame[0]);
    // Every group of four ends with the unit's number with the top bit set: 1 | 0x80 = 0x81.
    for (size_t g = 3; g < r.size(); g += 4) EXPECT_EQ(r[g], 0x81) << std::hex << int(c.frame[0]) << " byte " << g;
    if (IsCrcCommand(c.frame[0])) {
      EXPECT_EQ(r[r.size() - 4], 4) << std::hex << int(c.frame[0]);
      TQMResponse resp(r);
      EXPECT_EQ(resp.CalculateCRC(), resp.CRC()) << std::hex << int(c.frame[0]);
    }
  }
  // Depends on the order of the table: 0xC0 names DCM 3, then the 0x02 frame carries 0 and 200,
  // which is stored as 200.
  EXPECT_EQ(sim_.Command("get CU1.DCM3 OhmicFrequency"), "ok 200");
  // The high nibble of 0x10 is 1, meaning relay 2. The table opens it with 0x40 and then closes it
  // with 0x42; the reset, 0x4E, comes earlier and so does not undo this.
  EXPECT_EQ(sim_.Command("get CU1 Contacts"), "ok 0/2");
  EXPECT_EQ(sim_.Stop(), 0);
}

TEST_F(QmsimProgram, FullDuplexEchoesTheFrameFirst) {
  Start({"--full-duplex"});
  Bytes r = Exchange({0x50, 1, 0, 1}, 8);
  // Four bytes of echo, then the four of the reply; they differ in the last byte, 1 against 0x81.
  EXPECT_EQ(r, (Bytes{0x50, 1, 0, 1, 0x50, 1, 0, 0x81}));
  // Nothing to answer: the echo alone, and nothing after it.
  EXPECT_EQ(Exchange({0x4C, 1, 0, 0}, 4), (Bytes{0x4C, 1, 0, 0}));
  Bytes more(8);
  // Read directly and not through Exchange, which would first discard the very bytes this check
  // looks for.
  EXPECT_EQ(port_.Read(more.data(), 4, 300), 0u);
}

TEST_F(QmsimProgram, CommandsOnStandardInput) {
  Start();
  EXPECT_EQ(sim_.Command("get CU1 DCMs"), "ok 4");
  EXPECT_EQ(sim_.Command("set CU1.DCM1 Voltage=1.95"), "ok");
  EXPECT_EQ(sim_.Command("get CU1.DCM1 Voltage"), "ok 1.95,1.95,1.95,1.95");
  // rfind with position 0 matches at the start alone, so this tests for a prefix.
  EXPECT_EQ(sim_.Command("set CU1.DCM1 Voltage=low").rfind("error: ", 0), 0u);
  EXPECT_EQ(sim_.Command("fault CU1.DCM1 RVD noreply 1"), "ok");
  // The fault has a count of 1: this frame uses it up, and the same frame is answered on the next
  // line.
  EXPECT_TRUE(Exchange({0x64, 1, 1, 1}, 24, 300).empty());
  EXPECT_EQ(Exchange({0x64, 1, 1, 1}, 24).size(), 24u);
  EXPECT_EQ(sim_.Command("fault CU1 RVD melt").rfind("error: ", 0), 0u);
  // Both frames above are counted, but the silenced one gave no reply. Another Exchange added
  // before this line would change the numbers.
  EXPECT_EQ(sim_.Command("stats").rfind("ok frames=2 replies=1 ", 0), 0u);
  EXPECT_EQ(sim_.Command("frobnicate").rfind("error: unknown command", 0), 0u);
  EXPECT_EQ(sim_.Command("help").rfind("ok ", 0), 0u);

  // SIGHUP reads the file again.
  qmtest::WriteFile(file_, "[CU1]\nDCMs=2\n");
  ::kill(sim_.Pid(), SIGHUP);
  std::string answer;
  // The signal only sets a flag in the program, so a command may still be answered from the old
  // file. The question is repeated until the new count shows.
  qmtest::WaitUntil([&] { return (answer = sim_.Command("get CU1 DCMs")) == "ok 2"; }, qmtest::kWaitLimit,
                    std::chrono::milliseconds(10));
  EXPECT_EQ(answer, "ok 2");
  // A bad file keeps what runs.
  qmtest::WriteFile(file_, "[CU1]\nDCMs=many\n");
  EXPECT_EQ(sim_.Command("reload").rfind("error: ", 0), 0u);
  EXPECT_EQ(sim_.Command("get CU1 DCMs"), "ok 2");
}

TEST_F(QmsimProgram, LinkInTheProgramFolderComesAndGoes) {
  qmtest::ScopedHome home;
  const auto link = home / "dev" / "COM2";
  Start({"--link", link.string()});
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), sim_.Path());
  EXPECT_EQ(plat::SerialPort::DeviceForPort(2), link);
  // Two open readers on the same terminal would compete for the reply bytes, so the fixture's port
  // is closed before the link is opened.
  port_.Close();
  plat::SerialPort viaLink;
  ASSERT_TRUE(viaLink.Open(link, {}));
  Bytes frame{0x61, 1, 0, 1};
  viaLink.Write(frame.data(), 4, 500);
  uint8_t reply[4] = {};
  EXPECT_EQ(viaLink.Read(reply, 4, 5000), 4u);
  // The unit reports its DCMs plus one: 4 + 1.
  EXPECT_EQ(reply[2], 5);
  EXPECT_EQ(sim_.Stop(), 0);
  // symlink_status is needed here: a plain exists() follows the link and would also say false for
  // one left dangling.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(QmsimCommandLine, BadArgumentsAndFilesAreRefusedWithAReason) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "bad.ini", "[CU1]\nDCMs=2\nCurrent=1,2,3\n");
  qmtest::WriteFile(dir / "plain", "x");
  const std::string program = qmtest::ShellQuote(QMSIM_PROGRAM);
  // Status 2 stands for a bad command line, found before any file is read, so x.ini need not
  // exist. Status 1 stands for a file that cannot be used. In the last case the bad installation
  // is reported before the link's path is looked at.
  struct Case {
    std::string args;
    int exitCode;
    const char* message;
  } cases[] = {
      {"", 2, "usage: qmsim"},
      {"--baud 12 x.ini", 2, "bad baud rate"},
      {"--colour x.ini", 2, "unknown option --colour"},
      {qmtest::ShellQuote((dir / "missing.ini").string()), 1, "cannot be read"},
      {qmtest::ShellQuote((dir / "bad.ini").string()), 1, "line 3: expected 1 or 2 values"},
      {"--link " + qmtest::ShellQuote((dir / "plain").string()) + " " + qmtest::ShellQuote((dir / "bad.ini").string()), 1,
       "line 3"},
  };
  for (const auto& c : cases) {
    // The messages go to standard error, so it is merged into the captured output.
    auto r = qmtest::Run(program + " " + c.args + " 2>&1 </dev/null");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
  // An existing file is never replaced by the link.
  qmtest::WriteFile(dir / "good.ini", "[CU1]\n");
  // The installation must be valid here, or the program would stop before it reaches the link. It
  // ends by itself because it refuses the path; the end of its input alone would leave it serving.
  auto r = qmtest::Run(program + " --link " + qmtest::ShellQuote((dir / "plain").string()) + " " +
                       qmtest::ShellQuote((dir / "good.ini").string()) + " 2>&1 </dev/null");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("not replaced"), std::string::npos) << r.output;
  EXPECT_EQ(qmtest::ReadFile(dir / "plain"), "x");
}

TEST(QmsimDevice, AnswersOnOneEndOfASocatPair) {
  QM_REQUIRE_TOOL("socat");
  qmtest::TempDir dir;
  const auto a = dir / "a", b = dir / "b";
  // Raw mode without echo keeps the terminals from altering the bytes or sending them back.
  // socat's own output is redirected so that the shell's output is just the process number, and so
  // that the background process does not hold the captured pipe open.
  auto started = qmtest::Run("socat pty,raw,echo=0,link=" + qmtest::ShellQuote(a.string()) + " pty,raw,echo=0,link=" +
                             qmtest::ShellQuote(b.string()) + " >/dev/null 2>&1 & echo $!");
  const int socat = std::atoi(started.output.c_str());
  // atoi gives 0 for unreadable output, and kill with 0 at the end would signal the test's own
  // process group.
  ASSERT_GT(socat, 0);
  // socat makes its links some time after the shell has returned; the simulator can open its end
  // only once they exist.
  qmtest::WaitUntil([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); });
  qmtest::WriteFile(dir / "i.ini", "[CU3]\nDCMs=7\n");
  qmsim::SimProcess sim;
  std::string err;
  ASSERT_TRUE(sim.Start(QMSIM_PROGRAM, {"--device", a.string(), (dir / "i.ini").string()}, err)) << err;
  EXPECT_EQ(sim.Path(), a.string());
  plat::SerialPort port;
  ASSERT_TRUE(port.Open(b, {}));
  const uint8_t frame[4] = {0x61, 1, 0, 3};
  port.Write(frame, 4, 500);
  uint8_t reply[4] = {};
  EXPECT_EQ(port.Read(reply, 4, 5000), 4u);
  // Seven DCMs plus one; the last byte is unit 3 with the top bit set, 0x83.
  EXPECT_EQ(reply[2], 8);
  EXPECT_EQ(reply[3], 0x83);
  sim.Stop();
  ::kill(socat, SIGTERM);
}
