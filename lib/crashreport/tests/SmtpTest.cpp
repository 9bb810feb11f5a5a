// The SMTP client and the mail it writes, against aiosmtpd (plain, STARTTLS, AUTH LOGIN, PLAIN
// only) and a scripted server for the order of the exchange and odd replies; Python's email parser
// reads every message back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixSmtp.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qixsend::Peer;
using qixsend::PeerScript;

// A file that does not exist reads as empty, so a comparison with the expected text fails and
// shows the difference.
std::string Slurp(const fs::path& p) { return fs::exists(p) ? qmtest::ReadFile(p) : std::string(); }

TEST(MailMessage, HeaderValuesAndPorts) {
  // A port that is set wins, even with ssl on (2525). With port 0, ssl gives 465 whatever else is
  // set, tls gives 587 once a user or a password is present, and the rest falls to 25.
  const struct {
    uint16_t port;
    bool ssl, tls;
    const char *user, *password;
    uint16_t expected;
  } ports[] = {
      {0, false, false, "", "", 25},   {0, false, true, "", "", 25},    {0, false, true, "me", "", 587},
      {0, false, true, "", "pw", 587}, {0, true, false, "", "", 465},   {0, true, true, "me", "pw", 465},
      {2525, true, false, "", "", 2525},
  };
  for (const auto& p : ports)
    EXPECT_EQ(qix::SmtpPortFor(p.port, p.ssl, p.tls, p.user, p.password), p.expected) << p.ssl << p.tls << p.user;

  // Even a plain ASCII subject is written as an encoded word, with the blank as =20.
  EXPECT_EQ(qix::EncodedSubject("bug report"), "=?ISO-8859-1?Q?bug=20report?=");
  // The UTF-8 bytes C3 A4 are U+00E4, which ISO-8859-1 holds as the single byte E4. The euro sign
  // below has no place in that set, so the subject switches to UTF-8 in Base64.
  EXPECT_EQ(qix::EncodedSubject("\xC3\xA4"), "=?ISO-8859-1?Q?=E4?=");
  EXPECT_EQ(qix::EncodedSubject("\xE2\x82\xAC"), "=?UTF-8?B?" + qix::Base64EncodeStr("\xE2\x82\xAC") + "?=");

  // Without withName only the bracketed address is left. With it, a name holding a comma or quotes
  // is quoted and its inner quotes are escaped, since a bare comma would split the address list. A
  // name that fits ISO-8859-1 goes out as raw bytes, any other as an encoded word.
  const struct {
    const char* address;
    bool withName;
    std::string expected;
  } addresses[] = {
      {"a@b.test", true, "<a@b.test>"},
      {"Support <a@b.test>", false, "<a@b.test>"},
      {"Support  <a@b.test>", true, "Support <a@b.test>"},
      {"Doe, John <a@b.test>", true, "\"Doe, John\" <a@b.test>"},
      {"J. \"Q\" <a@b.test>", true, "\"J. \\\"Q\\\"\" <a@b.test>"},
      {"\xC3\xA4rger <a@b.test>", true, "\xE4rger <a@b.test>"},
      {"\xE2\x82\xAC <a@b.test>", true, "=?UTF-8?B?4oKs?= <a@b.test>"},
  };
  for (const auto& a : addresses) EXPECT_EQ(qix::MailAddressText(a.address, a.withName), a.expected) << a.address;

  // Semicolons and commas both separate. Empty pieces are dropped, the list is rewritten in place
  // with single commas, and the count of addresses is returned, 0 for a list of separators alone.
  std::string list = " a@b.test ;; c@d.test,  ;";
  EXPECT_EQ(qix::NormalizeMailList(list), 2);
  EXPECT_EQ(list, "a@b.test,c@d.test");
  std::string empty = " ; ";
  EXPECT_EQ(qix::NormalizeMailList(empty), 0);

  // The extension is matched without regard to letter case; a name without one falls back to the
  // general binary type.
  for (const auto& [name, type] : {std::pair{"R.TXT", "text/plain"}, {"x.qbr", "text/plain"}, {"s.PNG", "image/png"},
                                   {"p.jpeg", "image/jpeg"}, {"a.zip", "application/zip"},
                                   {"noext", "application/octet-stream"}})
    EXPECT_EQ(qix::MimeTypeOf(name), type) << name;
  // The day carries no leading zero and the zone is the literal UT.
  EXPECT_TRUE(std::regex_match(qix::MailDateText(), std::regex(R"([1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] UT)")));
  EXPECT_TRUE(std::regex_match(qix::NewMessageId(), std::regex("<[0-9a-f]{16}@qixExcept>")));
}

class SmtpPeer : public ::testing::Test {
 protected:
  void SetUp() override { QM_REQUIRE_TOOL("openssl"); }

  // Extra arguments follow the mail folder on the peer's command line. A server that does not
  // start is reported as a failure here, but the peer is still returned, with port 0.
  std::unique_ptr<Peer> StartServer(std::vector<std::string> extra = {}) {
    fs::create_directories(out_ / "mail");
    std::vector<std::string> args = {"/usr/bin/python3", PeerScript("smtp_peer.py"), "PORTFILE", (out_ / "mail").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<Peer>(args);
    EXPECT_NE(peer->port(), 0) << "aiosmtpd did not start (python3-aiosmtpd installed?)";
    return peer;
  }
  // The parts of message n as Python's parser sees them.
  fs::path Parts(int n) {
    const fs::path dir = out_ / ("parts" + std::to_string(n));
    const auto r = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote(PeerScript("mail_parts.py")) + " " +
                               qmtest::ShellQuote((out_ / "mail" / (std::to_string(n) + ".eml")).string()) + " " +
                               qmtest::ShellQuote(dir.string()));
    EXPECT_EQ(r.exitCode, 0);
    return dir;
  }
  // The sender carries a display name, so tests can tell the bare envelope address from the full
  // From header.
  qix::TMailTransfer Transfer(uint16_t port) {
    qix::TMailTransfer t;
    t.server = "127.0.0.1";
    t.port = port;
    t.sender = "Quellmark <reporter@quellmark.test>";
    t.subject = "bug report";
    t.body = "A report.\nSecond line.";
    return t;
  }
  qmtest::TempDir out_;
};

TEST_F(SmtpPeer, DeliversBodyAndAttachmentsThatParseBackEqual) {
  auto server = StartServer();
  const fs::path report = out_ / "bugreport.txt", shot = out_ / "screenshot.png";
  // Lines made of dots, or starting with one, matter because a line holding a single dot ends the
  // message in SMTP.
  std::string reportBytes = "date/time : 2026-12-12\r\n.\r\n..\r\n.x\r\n";
  for (int i = 0; i < 300; ++i) reportBytes += "line " + std::to_string(i) + " of the report\r\n";
  std::string shotBytes;
  // 131 is odd, so any 256 consecutive steps run through all byte values; the attachment therefore
  // covers NUL, CR, LF and the high bytes.
  for (int i = 0; i < 5000; ++i) shotBytes += char((i * 131) & 0xFF);
  qmtest::WriteFile(report, reportBytes);
  qmtest::WriteFile(shot, shotBytes);

  qix::TMailTransfer t = Transfer(server->port());
  // The second line would end the message early if its dot went out unescaped, and a doubled dot
  // that is not undone would show up in the comparison below.
  t.body = ".starts with a dot\n.\n..\n.x\nlast";
  // The path in the middle does not exist. It is skipped without failing the send, and the
  // screenshot still has to keep its own name from the parallel sendAs list.
  t.files = {report.string(), (out_ / "missing.txt").string(), shot.string()};
  t.sendAs = {"bugreport.txt", "missing.txt", "screenshot.png"};
  std::string error;
  ASSERT_TRUE(qix::SendViaSmtp("support@quellmark.test; second@quellmark.test", t, &error)) << error;

  // The envelope holds bare addresses: the sender first, then both recipients, although the To
  // header below names just one.
  EXPECT_EQ(Slurp(out_ / "mail" / "0.env"), "reporter@quellmark.test\nsupport@quellmark.test\nsecond@quellmark.test\n");
  const fs::path parts = Parts(0);
  EXPECT_EQ(Slurp(parts / "subject"), "bug report");
  EXPECT_EQ(Slurp(parts / "body"), t.body);
  EXPECT_EQ(Slurp(parts / "to"), "support@quellmark.test");  // only the first recipient
  EXPECT_EQ(Slurp(parts / "from"), "Quellmark <reporter@quellmark.test>");
  // Attachments are numbered by what was sent, so the screenshot is 1 and not 2 after the skipped
  // file.
  EXPECT_EQ(Slurp(parts / "attachment-0-bugreport.txt"), reportBytes);
  EXPECT_EQ(Slurp(parts / "attachment-1-screenshot.png"), shotBytes);
  EXPECT_FALSE(fs::exists(parts / "attachment-2-missing.txt"));
  // 998 characters is the mail format's limit for a line, not counting CR LF.
  EXPECT_LE(std::stoi(Slurp(parts / "lines")), 998);
}

TEST_F(SmtpPeer, UnicodeTextsAndLongLinesComeBackEqual) {
  auto server = StartServer();
  qix::TMailTransfer t = Transfer(server->port());
  // "€" is 0x80 in Windows-1252 but no ISO-8859-1 character; "ä" is.
  const struct {
    const char* subject;
    std::string body;
  } cases[] = {
      {"Fehler \xC3\xA4 <&>", "\xC3\xA4rger"},
      {"Preis \xE2\x82\xAC", "10 \xE2\x82\xAC\n."},
      {"long", std::string(3000, 'x') + "\n" + std::string(10, 'y')},
  };
  // The one server numbers its messages from 0 across the loop, so the counter has to advance once
  // for each send.
  int n = 0;
  for (const auto& c : cases) {
    t.subject = c.subject;
    t.body = c.body;
    std::string error;
    ASSERT_TRUE(qix::SendViaSmtp("support@quellmark.test", t, &error)) << error;
    const fs::path parts = Parts(n++);
    EXPECT_EQ(Slurp(parts / "subject"), c.subject);
    EXPECT_EQ(Slurp(parts / "body"), c.body);
    // The body line of 3000 characters is over the limit, so it must travel encoded or folded and
    // still come back whole in the comparison above.
    EXPECT_LE(std::stoi(Slurp(parts / "lines")), 998);
  }
}

TEST_F(SmtpPeer, StartTlsAndImplicitTlsWithLoginAndTlsRefusedWithoutOffer) {
  const fs::path cert = out_ / "cert.pem", key = out_ / "key.pem";
  // The certificate is self-signed for localhost, so the TLS checks below pass only if the client
  // accepts a certificate without a known issuer.
  ASSERT_EQ(qmtest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                        qmtest::ShellQuote(key.string()) + " -out " + qmtest::ShellQuote(cert.string()) + " 2>/dev/null")
                .exitCode,
            0);
  {
    auto server = StartServer({"--starttls", cert.string(), key.string(), "--auth", "LOGIN"});
    // The two flags are implicit TLS and STARTTLS, in that order; this block uses the second and
    // the next block the first.
    qix::TSmtp smtp("127.0.0.1", server->port(), false, true, "reporter", "s3cret");
    EXPECT_TRUE(smtp.SslOk()) << smtp.LastError();
    EXPECT_TRUE(smtp.AuthNeeded());
    ASSERT_TRUE(smtp.AuthOk()) << smtp.LastError();
    ASSERT_TRUE(smtp.SendMail("reporter@quellmark.test", "support@quellmark.test", "tls", "over TLS"));
    EXPECT_TRUE(smtp.Finalize()) << smtp.LastError();
    // The peer logs the mechanism and the credentials it received, which shows that the login
    // really took place.
    EXPECT_EQ(Slurp(out_ / "mail" / "auth"), "LOGIN reporter s3cret\n");
  }
  {
    // Implicit TLS: the handshake comes before the greeting.
    fs::remove_all(out_ / "mail");
    auto server = StartServer({"--implicit", cert.string(), key.string(), "--auth", "LOGIN"});
    qix::TSmtp smtp("127.0.0.1", server->port(), true, false, "reporter", "s3cret");
    EXPECT_TRUE(smtp.SslOk()) << smtp.LastError();
    ASSERT_TRUE(smtp.AuthOk()) << smtp.LastError();
    ASSERT_TRUE(smtp.SendMail("reporter@quellmark.test", "support@quellmark.test", "tls", "implicit"));
    EXPECT_TRUE(smtp.Finalize()) << smtp.LastError();
    // The folder was emptied before this server started, so a first message found here cannot be
    // left over from the STARTTLS block.
    EXPECT_TRUE(fs::exists(out_ / "mail" / "0.eml"));
  }
  // TLS asked for but not offered: no login and no message in clear.
  fs::remove_all(out_ / "mail");
  auto plain = StartServer({"--auth", "LOGIN"});
  qix::TSmtp smtp("127.0.0.1", plain->port(), false, true, "reporter", "s3cret");
  // The error is already set before any mail call, because the constructor connects and
  // negotiates. The later SendMail has to refuse rather than go on over the plain connection.
  EXPECT_EQ(smtp.LastError(), "TLS failed");
  EXPECT_FALSE(smtp.SendMail("reporter@quellmark.test", "support@quellmark.test", "tls", "secret"));
  EXPECT_FALSE(fs::exists(out_ / "mail" / "auth"));
  EXPECT_FALSE(fs::exists(out_ / "mail" / "0.eml"));
}

TEST_F(SmtpPeer, PlainOnlyServerGetsNoLoginAndTheMessage) {
  auto server = StartServer({"--auth", "PLAIN"});
  qix::TSmtp smtp("127.0.0.1", server->port(), false, false, "reporter", "s3cret");
  // Credentials were given, but the client logs in with LOGIN alone. A server that offers only
  // PLAIN therefore counts as needing no login, and the message goes out without one.
  EXPECT_FALSE(smtp.AuthNeeded());
  ASSERT_TRUE(smtp.SendMail("reporter@quellmark.test", "support@quellmark.test", "plain", "text"));
  EXPECT_TRUE(smtp.Finalize());
  EXPECT_FALSE(fs::exists(out_ / "mail" / "auth"));
  EXPECT_TRUE(fs::exists(out_ / "mail" / "0.eml"));
}

// The scripted server: the exchange in order, replies of three digits alone, the old AUTH= form,
// a refused login (no message; the dialogue is reset and ended), a connection closed before the
// final reply.
struct ScriptCase {
  const char* mode;
  // An empty user means no credentials at all: the test then passes an empty password too.
  const char* user;
  bool ok;
};

// Found by GoogleTest through the argument's type, so a failing case is shown by its mode instead
// of as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.mode; }
// Declared ahead because the definition uses the constants that follow the test.
std::string ExpectedExchange(const ScriptCase& c);

class SmtpScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SmtpScript, ExchangesInOrder) {
  const ScriptCase& c = GetParam();
  qmtest::TempDir dir;
  const fs::path log = dir / "log", a = dir / "a.txt", b = dir / "b.bin";
  // 1000 bytes become 1336 Base64 characters, or 18 lines of up to 76. With its 5 head lines the
  // part takes 23, the small part takes 6, and 15 + 23 + 6 + 2 gives the 46 data lines expected in
  // kMessage.
  qmtest::WriteFile(a, std::string(1000, 'a'));
  qmtest::WriteFile(b, "bb");
  Peer server({"/usr/bin/python3", PeerScript("smtp_script.py"), "PORTFILE", log.string(), c.mode});
  ASSERT_NE(server.port(), 0);
  bool ok = false;
  {
    qix::TSmtp smtp("127.0.0.1", server.port(), false, false, c.user, c.user[0] ? "pw" : "");
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    // The chain stops at the first failure. After a refused login SendMail returns false, so no
    // file and no final step follows, and the sizes passed must match the files written above.
    ok = smtp.SendMail("reporter@quellmark.test", "support@quellmark.test", "s", "text") &&
         smtp.SendFile(fa, 1000, "a.txt") && smtp.SendFile(fb, 2, "b.bin") && smtp.Finalize();
    close(fa);
    close(fb);
  }
  // The client has gone out of scope by now. Waiting for the script to end makes sure the log is
  // complete before it is compared.
  server.Wait();
  EXPECT_EQ(ok, c.ok);
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if the name
  // is cut.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(Slurp(log), std::string("EHLO ") + host + "\n" + ExpectedExchange(c));
}

// The script logs the credentials as they arrive, in Base64, so the expected text is encoded the
// same way.
const std::string kUser = "user " + qix::Base64EncodeStr("me") + "\npass " + qix::Base64EncodeStr("pw") + "\n";
const std::string kAuthExchange = "AUTH LOGIN\n" + kUser;
// Head and text (15 lines), a part of 1000 bytes (5 head lines, 18 Base64 lines of 76 or less),
// a part of 2 bytes (5 + 1), the closing boundary and the CR LF before ".".
const std::string kMessage =
    "MAIL FROM:<reporter@quellmark.test>\nRCPT TO:<support@quellmark.test>\nDATA\n<46 data lines>\n.\n";

// A connection closed after the data leaves no chance for QUIT, and a refused login ends in RSET
// and QUIT without MAIL FROM. The other modes exchange the full message, oldauth with the login in
// front.
std::string ExpectedExchange(const ScriptCase& c) {
  const std::string mode = c.mode;
  if (mode == "closeafterdata") return kMessage;
  if (mode == "badauth") return kAuthExchange + "RSET\nQUIT\n";
  return (mode == "oldauth" ? kAuthExchange : std::string()) + kMessage + "QUIT\n";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SmtpScript,
    ::testing::Values(ScriptCase{"plain", "", true}, ScriptCase{"bare", "", true}, ScriptCase{"oldauth", "me", true},
                      ScriptCase{"badauth", "me", false},
                      ScriptCase{"closeafterdata", "", false}),
    [](const auto& info) { return std::string(info.param.mode); });

}  // namespace


namespace {

// Replies are outside bytes: a server sending damaged replies and closing gets no crash and no
// hang from the client, only a failure or a completed exchange.
TEST(SmtpReplies, FuzzedServerRepliesEndCleanly) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and the system picks a free one; getsockname reads it back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  // The replies of a whole successful session, login included, so that damage can strike at any
  // stage of it.
  const std::string script =
      "220 fuzz ESMTP\r\n250-fuzz\r\n250-AUTH=LOGIN PLAIN\r\n250-STARTTLS\r\n250 8BITMIME\r\n334 VXNlcg==\r\n"
      "334 UGFzcw==\r\n235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n";
  // Both loops must run the same number of rounds, or the server would wait in accept for a client
  // that never comes and join would hang.
  constexpr int kRounds = 300;
  std::thread server([&] {
    std::mt19937 rng(qmtest::FuzzSeed(1109));
    for (int i = 0; i < kRounds; ++i) {
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) break;
      const std::string bytes = qmtest::Mutate(script, rng, "\r\n- 0123456789");
      // All replies go out at once, without waiting for commands. MSG_NOSIGNAL keeps a client that
      // has already hung up from ending the test process with SIGPIPE.
      send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Ends the replies while still reading, so a client waiting for a line that the damage
      // removed sees the end of the stream instead of blocking.
      shutdown(c, SHUT_WR);
      char sink[4096];
      // Drains the commands until the client closes. Closing with unread data could reset the
      // connection and lose replies still on their way.
      while (recv(c, sink, sizeof sink, 0) > 0) {
      }
      close(c);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    qix::TSmtp smtp("127.0.0.1", port, false, false, "me", "pw");
    // The result is ignored, since damaged replies may lead to either outcome; the test asks only
    // that each round returns.
    if (smtp.SendMail("a@b.test", "c@d.test", "s", "b")) smtp.Finalize();
  }
  server.join();
  close(listener);
}

}  // namespace
