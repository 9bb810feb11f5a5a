// The DNS client: MX answers against dnsmasq and dig, crafted replies from a hostile server, and
// the reply reader under seeded random edits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <random>
#include <string>
#include <thread>

#include "lib/crashreport/qixDns.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

using qixsend::Peer;
using qixsend::PeerScript;

TEST(DnsPeer, MailExchangerEqualsDigsLowestPreference) {
  QM_REQUIRE_TOOL("dig");
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/dnsmasq")) << "dnsmasq not found (scripts/install-deps installs it)";
  // The worse preference is listed first, 20 before 10, so the order expected below cannot come
  // from this list.
  qixsend::Dnsmasq dns({"quellmark.test,mx1.quellmark.test,20", "quellmark.test,mx0.quellmark.test,10",
                        "mail.quellmark.test,localhost,5"});
  ASSERT_NE(dns.port(), 0);
  qmtest::TempDir dir;
  // LookupMailExchangers takes no server argument, so it reaches this dnsmasq through a resolver
  // file; the port is only known at run time and follows the address.
  qmtest::WriteFile(dir / "resolv.conf", "# test\nnameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n");
  qmtest::ScopedEnv env("QIX_RESOLV_CONF", (dir / "resolv.conf").string());

  // dig prints the records in the order of the answer; ours come sorted by preference.
  std::vector<std::string> dig;
  std::istringstream lines(dns.Dig("quellmark.test"));
  for (std::string line; std::getline(lines, line);) dig.push_back(line);
  // Sorting as text agrees with the numbers because both preferences have two digits; 5 and 10
  // would come out the wrong way round.
  std::sort(dig.begin(), dig.end());
  ASSERT_EQ(dig, (std::vector<std::string>{"10 mx0.quellmark.test.", "20 mx1.quellmark.test."}));
  const qix::TDnsReply reply = qix::QueryDns("quellmark.test", {"127.0.0.1:" + std::to_string(dns.port())}, 15);
  ASSERT_EQ(reply.answers.size(), 2u);
  EXPECT_EQ(reply.answers[0] + ".", "mx0.quellmark.test.");
  EXPECT_EQ(reply.answers[1] + ".", "mx1.quellmark.test.");
  EXPECT_EQ(qix::LookupMailExchangers("Support <support@quellmark.test>"), "mx0.quellmark.test");
  // A deeper domain falls back to its last three labels.
  EXPECT_EQ(qix::LookupMailExchangers("x@a.b.mail.quellmark.test"), "localhost");
}

// A server per kind of reply. Each hostile one costs the client its whole 5 s wait, so the six are
// asked at once, each from a thread of its own.
TEST(DnsHostile, GivesNothingWithinTheWait) {
  const char* const modes[] = {"good", "wrongid", "wrongquestion", "loop", "bigcounts", "othersource"};
  struct Asked {
    std::unique_ptr<Peer> server;
    qix::TDnsReply reply;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Asked> asked;
  for (const char* mode : modes) {
    asked.emplace_back().server = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", PeerScript("dns_hostile.py"), "PORTFILE", mode});
    // A fatal assertion returns from the test, so it has to come before the first thread starts:
    // destroying a joinable std::thread ends the program.
    ASSERT_NE(asked.back().server->port(), 0) << mode;
  }
  std::vector<std::thread> threads;
  // The vector no longer grows here, so the references held by the threads stay valid. Each thread
  // writes its own element, and the joins come before the first read, so no lock is needed.
  for (Asked& a : asked)
    threads.emplace_back([&a] {
      const auto start = std::chrono::steady_clock::now();
      a.reply = qix::QueryDns("quellmark.test", {"127.0.0.1:" + std::to_string(a.server->port())}, 15);
      a.took = std::chrono::steady_clock::now() - start;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string mode = modes[i];
    SCOPED_TRACE(mode);
    const qix::TDnsReply& reply = asked[i].reply;
    if (mode == "good") {
      ASSERT_EQ(reply.answers.size(), 1u);
      EXPECT_EQ(reply.answers[0], "mx.hostile.test");
    } else {
      // The message is built only when the check fails, and then there is an element 0 to print.
      EXPECT_TRUE(reply.answers.empty()) << reply.answers[0];
      EXPECT_LT(asked[i].took, qmtest::Scaled(std::chrono::seconds(30)));  // bounded by the 5 s wait, generously
    }
  }
}

TEST(DnsReader, NamesAreBounded) {
  // The lengths are spelled out because the messages hold zero bytes, at which a plain literal
  // would be cut. In "pointer back" the name starts at 6: the label "mx", then a pointer to offset
  // 0, where "test" stands, giving "mx.test". 0x42 has the top bits 01, which is neither a plain
  // label (00) nor a pointer (11).
  const struct {
    const char* what;
    std::string message;
    size_t at;
    bool ok;
    const char* name;
  } cases[] = {
      {"plain", std::string("\x02mx\x04test\x00", 9), 0, true, "mx.test"},
      {"pointer back", std::string("\x04test\x00\x02mx\xC0\x00", 11), 6, true, "mx.test"},
      {"pointer to itself", std::string("\xC0\x00", 2), 0, false, ""},
      {"pointer forwards", std::string("\xC0\x02\x00", 3), 0, false, ""},
      {"label past the end", std::string("\x09mx", 3), 0, false, ""},
      {"no end", std::string("\x02mx", 3), 0, false, ""},
      {"reserved label bits", std::string("\x42mx\x00", 4), 0, false, ""},
  };
  for (const auto& c : cases) {
    size_t pos = c.at;
    std::string name;
    EXPECT_EQ(qix::ReadDnsName(c.message, pos, name), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.what;
    }
  }
  // A chain of 130 labels of 2 bytes is over 255 bytes.
  std::string longName;
  // Each label is acceptable alone, so only the total, 130 * 3 = 390 bytes, can cause the refusal.
  // The length byte is a literal of its own because "\x02ab" would read a and b as further hex
  // digits.
  for (int i = 0; i < 130; ++i) longName += std::string("\x02") + "ab";
  longName += '\0';
  size_t pos = 0;
  std::string name;
  EXPECT_FALSE(qix::ReadDnsName(longName, pos, name));
}

TEST(DnsReader, FuzzedRepliesNeverReadOutside) {
  const std::string query = qix::BuildDnsQuery(0x1234, "quellmark.test", 15);
  std::string good = query;
  // Turns the query into its own answer: 0x81 sets the response bit, and byte 7 is the low byte of
  // the answer count.
  good[2] = char(0x81);
  good[3] = char(0x80);
  good[7] = 2;
  for (const char* host : {"mx0", "mx1"}) {
    // Preference 10, the label, then a pointer to offset 12, the question's name right after the
    // header: 2 + 1 + 3 + 2 = 8 bytes. That 8 goes in as the low byte of the length that ends the
    // fixed part below.
    const std::string rdata = std::string("\x00\x0a", 2) + char(3) + host + std::string("\xC0\x0C", 2);
    good += std::string("\xC0\x0C\x00\x0F\x00\x01\x00\x00\x00\x3C\x00", 11) + char(rdata.size()) + rdata;
  }
  qix::TDnsReply reply;
  // The unedited reply has to parse, or the edits below would start from something refused at
  // once.
  ASSERT_TRUE(qix::ParseDnsReply(good, 0x1234, "quellmark.test", 15, reply));
  ASSERT_EQ(reply.answers, (std::vector<std::string>{"mx0.quellmark.test", "mx1.quellmark.test"}));
  std::mt19937 rng(qmtest::FuzzSeed(47));
  for (int i = 0; i < 20000; ++i) {
    const std::string bad = qmtest::Mutate(good, rng, std::string("\xC0\x00\x0F\xFF", 4));
    // The result is not checked, since an edit may leave a valid reply; what must hold is the
    // limit on the length of a name.
    qix::ParseDnsReply(bad, 0x1234, "quellmark.test", 15, reply);
    for (const std::string& a : reply.answers) EXPECT_LE(a.size(), 255u);
  }
}

}  // namespace
