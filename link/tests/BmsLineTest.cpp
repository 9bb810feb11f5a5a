// The BMS status line end to end: the program's end of a socat pair linked as dev/COM5, a pyserial
// BMS at 9600 8N1 on the other end. Polls are answered on the port's watcher thread while the
// test thread sets flags and switches the link.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "link/UBms.h"
#include "link/tests/BmsFixture.h"
#include "link/tests/SocatPair.h"
#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"

namespace {

class TBmsLine : public BmsFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmtest::HaveTool("socat")) << "socat not found";
    ASSERT_TRUE(std::filesystem::exists(kPython)) << kPython;
    std::filesystem::create_directories(home_ / "dev");
    std::string err;
    ASSERT_TRUE(socat_.Start(home_ / "dev" / "COM5", home_ / "bms-line", err)) << err;
    SetRegistryPort("5");
    bms_ = std::make_unique<TBms>();
    bms_->Setenabled(true);
    ASSERT_TRUE(bms_->enabled());
    ASSERT_TRUE(peer_.Start(kPython, {qmtest::InSource(BMS_PEER_SCRIPT), (home_ / "bms-line").string()}, err)) << err;
    ASSERT_EQ(peer_.Path(), "ready");
  }

  // One command to the BMS peer and its answer line.
  std::string Peer(const std::string& aLine) { return peer_.Command(aLine); }

  SocatPair socat_;
  std::unique_ptr<TBms> bms_;
  qmsim::SimProcess peer_;
};

}  // namespace

TEST_F(TBmsLine, PollsAreAnsweredAndEverythingElseIsRefused) {
  struct Step {
    const char* command;
    const char* answer;
  } steps[] = {
      {"poll S1", "ok O:1000010\\r"},
      {"poll X", "ok F:33\\r"},
      {"poll SAB", "ok F:33\\r"},
      // A poll whose two characters arrive apart is two refusals.
      {"send S", "ok"},
      {"pause 0.2", "ok"},
      {"send 1", "ok"},
      {"answer", "ok F:33\\r"},
      {"answer", "ok F:33\\r"},
      {"poll S?", "ok O:1000010\\r"},
      {"drain 0.3", "ok"},
  };
  for (const auto& s : steps) EXPECT_EQ(Peer(s.command), s.answer) << s.command;
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "\tSent to BMS - O:1000010\r\n"), 2) << log;
  EXPECT_EQ(CountOf(log, "\tSent to BMS - F:33\r\n"), 1) << log;
}

TEST_F(TBmsLine, AfterABurstAPollIsAnsweredAgain) {
  for (int size : {300, 5000}) {
    EXPECT_EQ(Peer("burst " + std::to_string(size)), "ok");
    const std::string refusals = Peer("drain 0.5");
    ASSERT_GT(refusals.size(), 3u) << size;
    // Every part of the burst is refused, however the line cut it into events.
    const std::string refusal = "F:33\\r", rest = refusals.substr(3);
    EXPECT_EQ(rest.size() % refusal.size(), 0u) << refusals;
    for (size_t i = 0; i + refusal.size() <= rest.size(); i += refusal.size())
      EXPECT_EQ(rest.substr(i, refusal.size()), refusal) << refusals;
    EXPECT_EQ(Peer("poll S?"), "ok O:1000010\\r") << size;
  }
}

TEST_F(TBmsLine, FlagsSetFromAnotherThreadShowInTheNextAnswer) {
  bms_->set_data(v_alarm, true);
  bms_->set_data(gen_alarm, false);
  EXPECT_EQ(Peer("poll S1"), "ok O:1100000\\r");
  EXPECT_EQ(bms_->SystemStatus(), 0x60);
  bms_->set_data(v_alarm, false);
  EXPECT_EQ(Peer("poll S1"), "ok O:0000000\\r");
  EXPECT_EQ(bms_->SystemStatus(), 0x00);
  bms_->set_data(com_alarm, true);
  EXPECT_EQ(Peer("poll SZ"), "ok O:1000001\\r");
}

TEST_F(TBmsLine, AThousandPollsAreEachAnsweredOnce) {
  EXPECT_EQ(Peer("polls 1000 S1"), "ok 1000 O:1000010\\r");
  EXPECT_EQ(Peer("drain 0.3"), "ok");
  EXPECT_EQ(CountOf(LogText(), "Sent to BMS"), 1) << LogText();
}

TEST_F(TBmsLine, DisablingClosesTheLineAndChoosingThePortOpensItAgain) {
  bms_->change_port(0);
  EXPECT_FALSE(bms_->enabled());
  EXPECT_FALSE(bms_->port_setup());
  EXPECT_EQ(RegistryPort(), "0");
  EXPECT_EQ(CountOf(LogText(), "BMS serial comms port changed from comm 5 to comm 0\r\n"), 1) << LogText();
  // With no port chosen, switching the link on opens nothing: polls stay unanswered.
  bms_->Setenabled(true);
  EXPECT_TRUE(bms_->enabled());
  EXPECT_EQ(Peer("send S1"), "ok");
  EXPECT_EQ(Peer("drain 0.3"), "ok");

  bms_->change_port(5);
  EXPECT_TRUE(bms_->enabled());
  EXPECT_TRUE(bms_->port_setup());
  EXPECT_EQ(RegistryPort(), "5");
  EXPECT_EQ(Peer("poll S1"), "ok O:1000010\\r");
  bms_->Setenabled(false);
  EXPECT_FALSE(bms_->enabled());
  EXPECT_EQ(Peer("send S1"), "ok");
  EXPECT_EQ(Peer("drain 0.3"), "ok");
  // The same port again only switches the link on.
  const size_t before = LogText().size();
  bms_->change_port(5);
  EXPECT_TRUE(bms_->enabled());
  EXPECT_EQ(LogText().substr(before).find("changed"), std::string::npos);
  EXPECT_EQ(Peer("poll S1"), "ok O:1000010\\r");
}

// ---------------------------------------------------------------------------------------------

namespace {

using TBmsConcurrency = BmsFixture;

// Reads one answer up to its CR from the far end of a pseudo-terminal (a minute at most, scaled).
std::string ReadAnswer(int aFd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (got.empty() || got.back() != '\r') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{aFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(aFd, &c, 1) == 1) got += c;
  }
  return got;
}

}  // namespace

TEST_F(TBmsConcurrency, SetDataOnOneThreadWhilePollsAreAnswered) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  LinkPort(6, line.path());
  SetRegistryPort("6");
  TBms bms;
  bms.Setenabled(true);
  ASSERT_TRUE(bms.enabled());

  std::atomic<bool> stop{false};
  std::thread scan([&] {
    std::mt19937 random(18);
    while (!stop.load()) {
      bms.set_data(static_cast<TBms_alarm>(1 + random() % 6), random() % 2 == 0);
      (void)bms.SystemStatus();
    }
  });
  int answered = 0, whole = 0;
  for (int i = 0; i < 500; ++i) {
    line.Send({'S', '1'});
    const std::string a = ReadAnswer(line.fd());
    if (a.size() != 10 || a.compare(0, 2, "O:") != 0) {
      ADD_FAILURE() << "poll " << i << " answered '" << a << "'";
      break;
    }
    ++answered;
    // Every answer shows a whole set of flags: the summary is set exactly when another flag is.
    const bool any = a.find('1', 3) < 9;
    if ((a[2] == '1') == any) ++whole;
  }
  stop = true;
  scan.join();
  EXPECT_EQ(answered, 500);
  EXPECT_EQ(whole, answered);
}
