// The frame codec against a scripted raw peer (tests/raw_peer.py under Debian's Python): what we
// send is recorded byte for byte, what it sends is crafted, including every protocol error.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <regex>

#include "lib/websocket/tests/WsTestClient.h"
#include "platform/net/NetErrors.h"

using namespace wsk;
using wsktest::TestClientConnection;

namespace {

// Drives the client side of the frame codec through scripted exchanges and compares both
// directions in hex. Tests give RunPeer the peer's steps plus optional hooks; it starts a fresh
// peer process and connection, runs one hook before and one after the handshake, then reads until
// the connection ends or an exception stops it. The PeerRun it returns joins what our handlers
// received with the frames the peer printed. Writes made in a hook therefore go out before the
// first read, and no state passes from one run to the next.
std::string ToHex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Returns 40 hex digits: EVP_Digest sets size to the 20 bytes SHA-1 fills, and the rest of the
// larger buffer is left out. Long payloads are compared in this form.
std::string Sha1Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  return ToHex(std::string_view(reinterpret_cast<char*>(digest), size));
}

// The header of an unmasked server frame.
std::string Header(int first, uint64_t length) {
  // The first byte is passed whole, so callers set FIN, RSV and opcode themselves: 0x81 is a final
  // text frame, 0xC2 a final compressed binary one. The length takes the shortest form, most
  // significant byte first: 125 gives 7d, 126 gives 7e007e, 65536 gives 7f0000000000010000.
  std::string h(1, static_cast<char>(first));
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) h += static_cast<char>((length >> s) & 0xFF);
  }
  return ToHex(h);
}

struct PeerRun {
  std::string output;  // what the peer printed: our frames, "eof"
  std::string error;   // the exception that ended our reading
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  std::shared_ptr<TestClientConnection> conn;

  // The recorded frames in order.
  std::vector<std::string> Frames() const {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("frame ")) out.push_back(line);
    return out;
  }
  // Reads one name=value item of a frame line. The leading space in the pattern keeps a name from
  // matching the tail of a longer one. A missing field and an empty value both come back as an
  // empty string. The name enters the pattern unescaped, so it must hold no regex characters.
  static std::string Field(const std::string& frame, const std::string& name) {
    std::smatch m;
    if (std::regex_search(frame, m, std::regex(" " + name + "=([^ ]*)"))) return m[1];
    return {};
  }
};

// The defaults describe a plain run: no extension on either side. Compression needs both deflate,
// our offer, and ext, the peer's answer.
struct RunOptions {
  std::string ext;                                        // the peer's extensions answer
  bool deflate = false;                                   // we offer permessage-deflate
  bool validateUtf8 = false;
  bool errorIfNotMasked = false;
  std::function<void(TestClientConnection&)> beforeHandshake;
  std::function<void(TestClientConnection&)> afterHandshake;
};

PeerRun RunPeer(const std::vector<std::string>& steps, const RunOptions& o = {}) {
  std::string cmd = "/usr/bin/python3 " +
                    qmtest::ShellQuote((qmtest::SourceDir() / "lib/websocket/tests/raw_peer.py").string()) +
                    " PORTFILE";
  if (!o.ext.empty()) cmd += " --ext " + qmtest::ShellQuote(o.ext);
  for (const std::string& s : steps) cmd += " " + qmtest::ShellQuote(s);
  wsktest::PeerProcess peer(cmd);
  PeerRun run;
  EXPECT_NE(peer.port(), 0) << "the raw peer did not start";
  // ASSERT macros cannot be used in a function that returns a value, hence the check by hand. The
  // run returned here has a null conn and no output.
  if (peer.port() == 0) return run;
  run.conn = TestClientConnection::Open(peer.port(), o.deflate);
  run.conn->SetValidateUTF8(o.validateUtf8);
  run.conn->OnMessage = [&run](TwskWSConnection&, const std::string& t) { run.texts.push_back(t); };
  run.conn->OnBinary = [&run](TwskWSConnection&, TMemoryStream& s) { run.binaries.push_back(s.Bytes()); };
  if (o.beforeHandshake) o.beforeHandshake(*run.conn);
  EXPECT_TRUE(run.conn->Handshake()) << run.conn->handshakeError;
  if (o.afterHandshake) o.afterHandshake(*run.conn);
  // Ends in one of two ways: the connection turns inactive and error stays empty, or ReadData
  // throws and its text is kept for the test to compare. A peer that merely hangs up after its
  // last step counts as the first.
  try {
    while (run.conn->Active()) run.conn->ReadData(o.errorIfNotMasked);
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  run.conn->TCPConnection()->Close();
  run.output = peer.Output();
  return run;
}

class WsCodec : public ::testing::Test {
 protected:
  void SetUp() override { QM_REQUIRE_TOOL("/usr/bin/python3"); }
};

}  // namespace

TEST_F(WsCodec, LengthsBothWays) {
  // The values sit on both sides of each change of length form: 125 is the last in seven bits, 126
  // and 65535 are the ends of the 16-bit form, 65536 is the first that needs 64 bits.
  const size_t lengths[] = {125, 126, 65535, 65536};
  std::vector<std::string> steps;
  for (size_t n : lengths) steps.push_back("sendrep:" + Header(0x81, n) + ":61:" + std::to_string(n));
  steps.push_back("frames:4");
  RunOptions o;
  o.afterHandshake = [&](TestClientConnection& c) {
    for (size_t n : lengths) c.WriteData(std::string(n, 'b'));
  };
  const PeerRun run = RunPeer(steps, o);
  ASSERT_EQ(run.texts.size(), 4u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 64 KiB; the length
  // alone names the case.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(run.texts[i] == std::string(lengths[i], 'a')) << lengths[i];
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 4u) << run.output;
  // Client frames carry the mask bit in the second byte, so 125 (7d) becomes fd, 126 becomes fe
  // and 127 becomes ff.
  const char* heads[] = {"81fd", "81fe007e", "81feffff", "81ff0000000000010000"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(PeerRun::Field(frames[i], "head"), heads[i]);
    EXPECT_EQ(PeerRun::Field(frames[i], "len"), std::to_string(lengths[i]));
    const std::string expected = std::string(lengths[i], 'b');
    const std::string data = PeerRun::Field(frames[i], "data");
    // The peer prints payloads of up to 256 bytes as hex and longer ones as a SHA-1, so the first
    // two lengths are compared in full and the last two by digest.
    EXPECT_EQ(data, lengths[i] <= 256 ? ToHex(expected) : "sha1:" + Sha1Hex(expected));
  }
}

TEST_F(WsCodec, MaskedHelloLayoutAndKeys) {
  RunOptions o;
  int64_t sentAfterHello = 0;
  o.afterHandshake = [&](TestClientConnection& c) {
    const int64_t before = c.SendBytes();
    c.WriteData(std::string("Hello"));
    sentAfterHello = c.SendBytes() - before;
    for (int i = 0; i < 300; ++i) c.WriteData(std::string("x"));
  };
  const PeerRun run = RunPeer({"frames:301"}, o);
  // Two header bytes, four of masking key and five of payload: SendBytes counts the whole frame,
  // not just the text.
  EXPECT_EQ(sentAfterHello, 11);
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 301u) << run.output;
  EXPECT_EQ(PeerRun::Field(frames[0], "head"), "8185");
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), "48656c6c6f");
  std::set<std::string> keys;
  for (const auto& f : frames) {
    const std::string key = PeerRun::Field(f, "key");
    ASSERT_EQ(key.size(), 8u);
    // Steps by whole bytes, so that an ff formed by two neighbours, as in 0ff0, is not taken for a
    // byte of 255.
    for (size_t i = 0; i < 8; i += 2) EXPECT_NE(key.substr(i, 2), "ff") << "key byte 255 drawn";
    keys.insert(key);
  }
  // Keys are random, so a rare repeat is allowed: 301 frames may share at most five. A key fixed
  // per connection would leave a single entry.
  EXPECT_GT(keys.size(), 295u) << "masking keys repeat";
}

// The second Hello takes five bytes instead of seven because it refers back to the first. Both
// directions pass only if the inflater and the deflater each keep their window between messages; a
// reset would break the peer's second frame and lengthen ours.
TEST_F(WsCodec, CompressedHelloLayout) {
  RunOptions o;
  o.deflate = true;
  o.ext = "permessage-deflate";
  o.afterHandshake = [](TestClientConnection& c) {
    EXPECT_TRUE(c.Extensions().Compression());
    c.WriteData(std::string("Hello"));
    c.WriteData(std::string("Hello"));
  };
  // The peer sends the RFC 7692 example compressed, then the same again with context takeover.
  const PeerRun run = RunPeer({"send:c107f248cdc9c90700", "send:c105f200110000", "frames:2"}, o);
  EXPECT_EQ(run.texts, (std::vector<std::string>{"Hello", "Hello"}));
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 2u) << run.output;
  EXPECT_EQ(PeerRun::Field(frames[0], "head"), "c187");
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), "f248cdc9c90700");
  EXPECT_EQ(PeerRun::Field(frames[1], "data"), "f200110000");
}

TEST_F(WsCodec, FragmentsWithAPingBetween) {
  // The text arrives as "Hel", "lo " and "world", with a ping carrying "pp" before the last piece.
  // The ping must be answered at once without disturbing the partial message. The peer prints
  // opcodes in decimal, so the pong is 10.
  const PeerRun run = RunPeer({"send:010348656c", "send:00036c6f20", "send:89027070", "send:8005776f726c64",
                               "frames:1"});
  EXPECT_EQ(run.texts, std::vector<std::string>{"Hello world"});
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 1u) << run.output;
  EXPECT_EQ(PeerRun::Field(frames[0], "op"), "10");
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), "7070");
  EXPECT_EQ(run.error, "");
}

TEST_F(WsCodec, ProtocolErrorsAreClosedWithTheirCode) {
  // closePayload is the full body of our close frame, a big-endian code with no reason text: 03ea
  // is 1002, 03ef is 1007, 03f1 is 1009. error is the exception text that ReadData must raise as
  // well.
  struct Case {
    std::string send;
    const char* closePayload;
    const char* error;
    bool errorIfNotMasked = false;
  };
  // One byte over the control frame limit: the 16-bit length 007e says 126, and 252 hex digits
  // make 126 bytes.
  const std::string ping126 = "897e007e" + std::string(252, '7');
  // Close bodies hold a two-byte code and then a reason, so 880103 is too short to have a code,
  // while 880403e8c080 has a valid 1000 but a malformed reason and gets 1007. In the last case
  // each fragment is 9 MiB, under the cap alone; the sum of 18 MiB is what fails.
  const Case cases[] = {
      {"800548656c6c6f", "03ea", "Unfragmented message after continuation frame with FIN"},
      {"010348656c8103616263", "03ea", "OpCode error, received opText after Continuation not finished"},
      {"010348656c8203616263", "03ea", "OpCode error, received opBinary after Continuation not finished"},
      {"8300", "03ea", "Invalid Control OptCode"},
      {"8b00", "03ea", "Invalid Control OptCode"},
      {"c10548656c6c6f", "03ea", "Invalid value of RSV while no Extension Negotiated"},
      {"0900", "03ea", "Control Message must not be fragmented"},
      {"8105486f486f48", "03ea", "Message is not masked", true},
      {ping126, "03ea", "Control frames are only allowed to have payload up to and including 125 octets"},
      {"880103", "03ea", "Invalid Payload length for close code"},
      {"880203ed", "03ea", "Invalid close code"},  // 1005
      {"88020000", "03ea", "Invalid close code"},
      {"880203e7", "03ea", "Invalid close code"},  // 999
      {"880203ec", "03ea", "Invalid close code"},  // 1004
      {"88020bb7", "03ea", "Invalid close code"},  // 2999
      {"88021388", "03ea", "Invalid close code"},  // 5000
      {"8102c080", "03ef", "Invalid UTF8 message"},
      {"880403e8c080", "03ef", "Invalid UTF8 message"},
      // A declared length of 2^31 is refused before anything is allocated for it.
      {"817f0000000080000000", "03f1", "Message too big"},
      {"817fffffffffffffffff", "03f1", "Message too big"},
      // Fragments that together pass 16 MiB: the second header already exceeds the cap.
      {"017f0000000000900000" + std::string(2 * 0x900000, '6') + "807f0000000000900000", "03f1", "Message too big"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.errorIfNotMasked = c.errorIfNotMasked;
    // Long sends go through sendrep to keep the command line short.
    std::vector<std::string> steps;
    // This branch does not look at the contents of c.send: it sends the fixed pair of 9 MiB
    // fragments. Another case above 100000 digits would need its own steps.
    if (c.send.size() > 100000)
      steps = {"sendrep:017f0000000000900000:66:" + std::to_string(0x900000), "send:807f0000000000900000"};
    else
      steps = {"send:" + c.send};
    steps.push_back("frames:1");
    steps.push_back("rest");
    const PeerRun run = RunPeer(steps, o);
    const auto frames = run.Frames();
    // Exactly one frame means that the close was our only answer and that nothing followed it.
    ASSERT_EQ(frames.size(), 1u) << c.send.substr(0, 40) << "\n" << run.output;
    EXPECT_EQ(PeerRun::Field(frames[0], "op"), "8") << c.error;
    EXPECT_EQ(PeerRun::Field(frames[0], "data"), c.closePayload) << c.error;
    EXPECT_EQ(run.error, c.error);
    EXPECT_NE(run.output.find("eof"), std::string::npos) << "the connection stayed open: " << c.error;
    EXPECT_TRUE(run.texts.empty()) << c.error;
  }
}

TEST_F(WsCodec, CompressedMessageBeyondTheCapIsRefused) {
  // 17 MiB of zeros compress to a few KiB; the restored size passes the cap.
  std::string plain(17 * 1024 * 1024, '\0');
  z_stream z{};
  // Negative window bits give raw deflate without the zlib header and trailer, the format
  // permessage-deflate carries.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // A sync flush ends with 00 00 ff ff, which the extension requires the sender to drop. What
  // remains is the produced size, out.size() minus avail_out, less these four bytes.
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  RunOptions o;
  o.deflate = true;
  o.ext = "permessage-deflate";
  // The declared frame length is far below the cap, so the header check lets it through and the
  // refusal has to come while inflating.
  const PeerRun run = RunPeer({"send:" + Header(0xC2, out.size()) + ToHex(out), "frames:1", "rest"}, o);
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 1u) << run.output;
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), "03f1");
  EXPECT_EQ(run.error, "Message too big");
  EXPECT_TRUE(run.binaries.empty());
}

TEST_F(WsCodec, ClosesThatAreAnswered) {
  struct Case {
    const char* send;
    int errorCode;
  };
  // We answer 1000 whatever the peer sent, while ErrorCode keeps the peer's own code: 0bb8 yields
  // 3000, and a close without a body yields 0.
  const Case cases[] = {{"8800", 0}, {"88050bb8616263", 3000}, {"880203e8", 1000}};
  for (const Case& c : cases) {
    const PeerRun run = RunPeer({std::string("send:") + c.send, "frames:1", "rest"});
    const auto frames = run.Frames();
    ASSERT_EQ(frames.size(), 1u) << c.send << "\n" << run.output;
    EXPECT_EQ(PeerRun::Field(frames[0], "data"), "03e8") << c.send;
    EXPECT_EQ(run.error, "") << c.send;
    EXPECT_EQ(run.conn->ErrorCode(), c.errorCode) << c.send;
    EXPECT_FALSE(run.conn->Active());
    EXPECT_NE(run.output.find("eof"), std::string::npos);
  }
}

TEST_F(WsCodec, DisconnectSendsOneCloseAndEnds) {
  RunOptions o;
  bool writeRaised = false;
  // The second Disconnect must add no frame, and the write after it must raise instead of being
  // dropped silently as before the handshake.
  o.afterHandshake = [&](TestClientConnection& c) {
    c.Disconnect();
    c.Disconnect();
    try {
      c.WriteData(std::string("after"));
    } catch (const plat::net::SocketError&) {
      writeRaised = true;  // a write on a closed connection raises the transport's error
    }
  };
  const PeerRun run = RunPeer({"rest"}, o);
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 1u) << run.output;
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), "03e8");
  EXPECT_TRUE(writeRaised);
}

TEST_F(WsCodec, PongRules) {
  {  // An unmasked empty pong with no ping awaited completes after its second byte.
    // LastPong stays at 0 until a pong is accepted, as the last block shows, so a large value
    // proves that this one was recorded.
    const PeerRun run = RunPeer({"send:8a00", "sleep:300"});
    EXPECT_GT(run.conn->LastPong().Days(), 40000.0);
    EXPECT_EQ(run.error, "");
  }
  {  // The awaited pong.
    RunOptions o;
    o.afterHandshake = [](TestClientConnection& c) { c.Ping("abc"); };
    const PeerRun run = RunPeer({"frames:1", "send:8a03616263", "sleep:200"}, o);
    const auto frames = run.Frames();
    ASSERT_EQ(frames.size(), 1u) << run.output;
    EXPECT_EQ(PeerRun::Field(frames[0], "op"), "9");
    EXPECT_EQ(PeerRun::Field(frames[0], "data"), "616263");
    EXPECT_GT(run.conn->LastPong().Days(), 40000.0);
    EXPECT_EQ(run.error, "");
  }
  {  // A pong that differs from the ping sent.
    RunOptions o;
    o.afterHandshake = [](TestClientConnection& c) { c.Ping("x"); };
    // The ping "x" is 78 and the pong 79. The mismatch raises an error, yet the close carries
    // 1000, not the 1002 of the protocol errors, and LastPong is left unset.
    const PeerRun run = RunPeer({"frames:1", "send:8a0179", "frames:1", "rest"}, o);
    const auto frames = run.Frames();
    ASSERT_EQ(frames.size(), 2u) << run.output;
    EXPECT_EQ(PeerRun::Field(frames[1], "data"), "03e8");
    EXPECT_EQ(run.error, "Received Pong is different from Sent Ping");
    EXPECT_EQ(run.conn->LastPong().Days(), 0.0);
  }
}

TEST_F(WsCodec, Utf8Table) {
  // An empty delivered string is not the same as nullptr: the message must still arrive, with no
  // text. For 48f4 that means the leading H is not delivered either. Payloads listed with both
  // values of validate expect the same result for each.
  struct Case {
    const char* payload;
    bool validate;
    const char* delivered;  // hex of the text delivered; nullptr: refused with 1007
  };
  const Case cases[] = {
      {"c080", false, nullptr},        {"c080", true, nullptr},       // overlong NUL
      {"48f4", false, ""},             {"48f4", true, ""},            // a lone F4 at the end
      {"e282ac", true, "e282ac"},      {"f0908080", true, "f0908080"},  // euro sign, U+10000
      {"f4908080", true, nullptr},     {"f4908080", false, nullptr},  // above U+10FFFF
      {"eda080", true, nullptr},       {"e080", false, nullptr},      // surrogate, cut short
      {"c3", true, nullptr},           {"", true, ""},
      {"ff", false, nullptr},          {"f4", true, ""},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.validateUtf8 = c.validate;
    const std::string payload = c.payload;
    // Two hex digits make one byte: e282ac has six, so the header is 8103. The empty payload sends
    // just 8100.
    const std::string send = "send:" + Header(0x81, payload.size() / 2) + payload;
    // A delivered text gets no reply, so the peer only lingers briefly; a refused one makes it
    // collect our close frame.
    const PeerRun run = c.delivered ? RunPeer({send, "sleep:50"}, o) : RunPeer({send, "frames:1", "rest"}, o);
    const std::string what = std::string(c.payload) + (c.validate ? " validated" : "");
    if (c.delivered) {
      ASSERT_EQ(run.texts.size(), 1u) << what;
      EXPECT_EQ(ToHex(run.texts[0]), c.delivered) << what;
      EXPECT_EQ(run.error, "") << what;
    } else {
      EXPECT_TRUE(run.texts.empty()) << what;
      EXPECT_EQ(run.error, "Invalid UTF8 message") << what;
      const auto frames = run.Frames();
      ASSERT_EQ(frames.size(), 1u) << what;
      EXPECT_EQ(PeerRun::Field(frames[0], "data"), "03ef") << what;
    }
  }
}

TEST_F(WsCodec, WritesBeforeTheHandshakeSendNothing) {
  RunOptions o;
  o.beforeHandshake = [](TestClientConnection& c) {
    c.WriteData(std::string("early"));
    TMemoryStream s(std::string("bin"));
    c.WriteData(s);
    c.Ping("p");
    EXPECT_EQ(c.SendBytes(), 0);
  };
  o.afterHandshake = [](TestClientConnection& c) { c.WriteData(std::string("after")); };
  const PeerRun run = RunPeer({"frames:1"}, o);
  EXPECT_EQ(run.output.find("early="), std::string::npos) << run.output;
  const auto frames = run.Frames();
  // The single frame is the later write: the early ones are discarded, not held back until the
  // handshake is done.
  ASSERT_EQ(frames.size(), 1u) << run.output;
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), ToHex("after"));
}

TEST_F(WsCodec, BinaryMessagesBothWays) {
  std::string bin;
  // The cast keeps the low byte, and as 7 and 256 share no factor, each run of 256 bytes holds
  // every value once. 70000 bytes also need the 64-bit length.
  for (int i = 0; i < 70000; ++i) bin += static_cast<char>(i * 7);
  RunOptions o;
  o.afterHandshake = [&](TestClientConnection& c) { c.WriteData(TMemoryStream(bin)); };
  const PeerRun run = RunPeer({"sendrep:" + Header(0x82, 300) + ":00:300", "frames:1"}, o);
  ASSERT_EQ(run.binaries.size(), 1u);
  // A payload of zeros shows that the length comes from the header and that no NUL ends the data
  // early.
  EXPECT_EQ(run.binaries[0], std::string(300, '\0'));
  const auto frames = run.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(PeerRun::Field(frames[0], "op"), "2");
  EXPECT_EQ(PeerRun::Field(frames[0], "data"), "sha1:" + Sha1Hex(bin));
}
