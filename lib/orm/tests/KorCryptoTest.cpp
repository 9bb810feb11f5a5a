// SHA-256 against the FIPS 180-4 vectors, sha256sum, openssl and Python's hashlib, with both
// block functions (the portable one and, where the processor has them, the SHA extensions).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCrypto.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {

// Finds the usable engines by switching to them, so the last one that was accepted stays active
// afterwards. Callers create an EngineGuard first and then select an engine explicitly for each
// round.
std::vector<TSha256Engine> Engines() {
  std::vector<TSha256Engine> e{TSha256Engine::sePortable};
  if (SetSha256Engine(TSha256Engine::seShaExtensions)) e.push_back(TSha256Engine::seShaExtensions);
  return e;
}

const char* EngineName(TSha256Engine e) { return e == TSha256Engine::sePortable ? "portable" : "SHA extensions"; }

// Restores the engine chosen at start-up.
struct EngineGuard {
  // Read when the guard is created, so the guard has to be declared before anything switches the
  // engine.
  TSha256Engine saved = Sha256Engine();
  // Runs on early returns as well, so a failed ASSERT does not leave another engine active for
  // later tests.
  ~EngineGuard() { SetSha256Engine(saved); }
};

// Lower-case hexadecimal, as sha256sum, openssl and hashlib print digests.
std::string LowerHex(const void* p, size_t n) {
  // Two characters per byte: a 32-byte digest fills 64.
  std::string h(n * 2, '\0');
  BinToHex(p, h.data(), n);
  for (char& c : h) c = char(std::tolower(uint8_t(c)));
  return h;
}

// The generator's sequence is fixed by the C++ standard, so the same length and seed give the same
// bytes in every run. Zero bytes and newlines can occur among them.
std::string Message(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Digests of files by a command printing "<hex> <name>" per line (sha256sum, openssl dgst -r).
std::map<std::string, std::string> ToolDigests(const std::string& command, const std::vector<std::string>& files) {
  // One command line takes all files, which starts the tool once instead of once per file.
  std::string line = command;
  for (const std::string& f : files) line += " " + qmtest::ShellQuote(f);
  auto r = qmtest::Run(line);
  EXPECT_EQ(r.exitCode, 0) << line;
  std::map<std::string, std::string> out;
  std::istringstream in(r.output);
  // A name may carry a leading star as the binary-mode mark. It is removed so that the results of
  // both tools can be looked up by the same path. Reading with >> splits at spaces, so paths must
  // not contain any.
  std::string hex, name;
  while (in >> hex >> name) out[name.starts_with("*") ? name.substr(1) : name] = hex;
  return out;
}

}  // namespace

TEST(KorSha256, FipsVectors) {
  EngineGuard guard;
  const struct {
    std::string message;
    const char* digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
       "tnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (TSha256Engine e : Engines()) {
    ASSERT_TRUE(SetSha256Engine(e));
    for (const auto& v : vectors) {
      EXPECT_EQ(Sha256Hex(v.message), v.digest) << EngineName(e) << ", " << v.message.size() << " bytes";
      // The same through Full and the digest bytes.
      TSHA256Digest d;
      TSHA256::Full(v.message.data(), v.message.size(), d);
      EXPECT_EQ(LowerHex(d.data(), d.size()), v.digest);
    }
  }
}

TEST(KorSha256, EveryLengthTo200And1MiBAgainstSha256sumAndOpenssl) {
  // A machine without the tool fails the test here instead of passing with nothing compared.
  ASSERT_TRUE(qmtest::HaveTool("sha256sum"));
  ASSERT_TRUE(qmtest::HaveTool("openssl"));
  EngineGuard guard;
  qmtest::TempDir dir;
  std::vector<std::string> files, messages;
  // Index 201 stands for the 1 MiB message, the others for their own length. Lengths up to 200
  // cross the padding limit of several 64-byte blocks: 55 bytes still leave room for the marker
  // byte and the 8-byte bit count, while 56 need another block.
  for (size_t n = 0; n <= 201; ++n) messages.push_back(Message(n == 201 ? 1 << 20 : n, uint32_t(n)));
  for (size_t i = 0; i < messages.size(); ++i) {
    files.push_back((dir / ("m" + std::to_string(i))).string());
    qmtest::WriteFile(files.back(), messages[i]);
  }
  auto sums = ToolDigests("sha256sum", files);
  auto ssl = ToolDigests("openssl dgst -sha256 -r", files);
  // Checked before the loop because operator[] on the map would quietly insert an empty digest for
  // a file the tool did not print.
  ASSERT_EQ(sums.size(), files.size());
  ASSERT_EQ(ssl.size(), files.size());
  for (TSha256Engine e : Engines()) {
    ASSERT_TRUE(SetSha256Engine(e));
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string ours = Sha256Hex(messages[i]);
      ASSERT_EQ(ours, sums[files[i]]) << EngineName(e) << ", " << messages[i].size() << " bytes";
      ASSERT_EQ(ours, ssl[files[i]]) << EngineName(e) << ", " << messages[i].size() << " bytes";
    }
  }
}

TEST(KorSha256, RandomSplitsIntoUpdatesAgainstHashlib) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3"));
  EngineGuard guard;
  std::mt19937 rng(256);
  std::vector<std::string> messages;
  // Forty messages shorter than 300 bytes and twenty shorter than 20000, each with its own seed.
  for (int i = 0; i < 60; ++i) messages.push_back(Message(rng() % (i < 40 ? 300 : 20000), uint32_t(i + 1000)));
  std::string input;
  // Hexadecimal keeps newlines and zero bytes of a message from breaking the one-line-per-message
  // format. An empty message still gets its line, and the script drops just the piece after the
  // last newline.
  for (const std::string& m : messages) input += LowerHex(m.data(), m.size()) + "\n";
  auto r = qmtest::Run(
      "/usr/bin/python3 -c 'import sys, hashlib\n"
      "for line in sys.stdin.read().split(\"\\n\")[:-1]:\n"
      "    print(hashlib.sha256(bytes.fromhex(line)).hexdigest())'",
      input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream expected(r.output);
  std::vector<std::string> digests(messages.size());
  // Digests arrive in the order of the input lines, so index i belongs to message i.
  for (auto& d : digests) expected >> d;
  for (TSha256Engine e : Engines()) {
    ASSERT_TRUE(SetSha256Engine(e));
    TSHA256 ctx;  // reused: Final starts it again
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string& m = messages[i];
      size_t at = 0;
      // The generator is not reseeded between engines, so each engine gets different cuts of the
      // same messages. The expected digest does not depend on where the cuts fall.
      while (at < m.size()) {
        // Pieces of 0 to 130 bytes, and now and then a long one, so blocks end everywhere.
        size_t n = std::min(m.size() - at, size_t(rng() % 8 == 0 ? rng() % 4000 : rng() % 131));
        ctx.Update(m.data() + at, n);
        // The 100 must not enter the message length either, because that length is part of the
        // final padding and would change the digest.
        if (rng() % 16 == 0) ctx.Update(nullptr, 100);  // a null pointer adds nothing
        at += n;
      }
      TSHA256Digest d;
      ctx.Final(d);
      ASSERT_EQ(LowerHex(d.data(), d.size()), digests[i]) << EngineName(e) << ", message " << i << " of " << m.size() << " bytes";
    }
  }
}

TEST(KorSha256, FinalWipesTheContext) {
  TSHA256 ctx;
  const std::string secret = "yarq" "correct horse battery staple";
  ctx.Update(secret);
  // The message has 32 bytes, less than one 64-byte block, so it is still waiting in the context.
  // Without this check the comparisons after Final could succeed on a context that had held
  // nothing.
  ASSERT_NE(ctx.Index, 0u);
  TSHA256Digest d;
  ctx.Final(d);
  // An unused context supplies the starting hash values to compare with.
  const TSHA256 fresh;
  EXPECT_EQ(ctx.Index, 0u);
  EXPECT_EQ(ctx.MLen, 0u);
  EXPECT_EQ(std::memcmp(ctx.Hash, fresh.Hash, sizeof ctx.Hash), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.Buffer), 64), std::string(64, '\0'));
  // The context is ready for the next message.
  ctx.Update("abc", 3);
  ctx.Final(d);
  // First and last byte of the "abc" digest listed in FipsVectors.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}
