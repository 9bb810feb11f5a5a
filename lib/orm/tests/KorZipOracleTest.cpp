// Checksums, varints and gzip output checked by independent tools: Python's zlib and a few lines of
// Python for the variable-length integers, gzip for the files.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorZip.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {
// BinToHex writes two digits per byte, so the result gets its full length before the call. The
// digits have to be upper case, since the varint test compares them with Python output passed
// through upper().
std::string HexOf(const std::string& s) {
  std::string h(s.size() * 2, '\0');
  BinToHex(s.data(), h.data(), s.size());
  return h;
}
}  // namespace

TEST(KorChecksumOracle, Crc32AndAdler32AgainstPythonAtEveryAlignment) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  std::string data(5000, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = char(rng());
  // Every start offset within two words, lengths around the 8-byte steps and the Adler reduction.
  std::vector<std::pair<size_t, size_t>> pieces;
  // The furthest piece starts at 15 and is 4984 long, so it ends at 4999, inside the 5000 bytes.
  for (size_t off = 0; off < 16; ++off)
    for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 1023, 4096, 4984})
      pieces.emplace_back(off, len);
  // One Python process checks all the pieces: its first input line is the whole buffer in hex,
  // each further line an offset and a length.
  std::ostringstream in;
  in << HexOf(data) << "\n";
  for (auto& [off, len] : pieces) in << off << " " << len << "\n";
  auto r = qmtest::Run(
      "/usr/bin/python3 -c 'import sys, zlib\n"
      "lines = sys.stdin.read().split(\"\\n\")\n"
      "data = bytes.fromhex(lines[0])\n"
      "for l in lines[1:]:\n"
      "    if not l: continue\n"
      "    o, n = map(int, l.split())\n"
      "    b = data[o:o+n]\n"
      "    print(\"%08X %08X\" % (zlib.crc32(b), zlib.adler32(b)))'",
      in.str());
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream out(r.output);
  // Python prints one pair per piece in the order sent, so walking the same vector again lines the
  // results up.
  for (auto& [off, len] : pieces) {
    std::string crc, adler;
    out >> crc >> adler;
    char ours[2][9];
    // Eight digits and the closing NUL fill the nine characters. The starting values 0 and 1 are
    // zlib's defaults, so a piece of length 0 must give 00000000 and 00000001.
    std::snprintf(ours[0], 9, "%08X", UpdateCrc32(0, data.data() + off, len));
    std::snprintf(ours[1], 9, "%08X", UpdateAdler32(1, data.data() + off, len));
    ASSERT_EQ(crc, ours[0]) << off << "+" << len;
    ASSERT_EQ(adler, ours[1]) << off << "+" << len;
  }
}

TEST(KorVarintOracle, AgainstAnIndependentEncoder) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  // Pairs such as 127 and 128 or 16383 and 16384 stand on either side of a step in length, since
  // each byte carries seven bits. UINT64_MAX needs ten bytes.
  std::vector<uint64_t> unsignedValues{0, 1, 127, 128, 255, 300, 16383, 16384, 2097151, 2097152,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, UINT64_MAX};
  std::vector<int32_t> signedValues{0, 1, -1, 2, -2, 63, -64, 64, INT32_MAX, -INT32_MAX};
  std::mt19937_64 rng(13);
  for (int i = 0; i < 200; ++i) {
    unsignedValues.push_back(rng() >> (rng() % 64));
    signedValues.push_back(static_cast<int32_t>(rng() >> (32 + rng() % 32)) * (i % 2 ? 1 : -1));
  }
  std::ostringstream in, ours;
  for (uint64_t v : unsignedValues) {
    in << "u " << v << "\n";
    // The encoder returns the position after its last byte, so the distance from buf is the
    // encoded length.
    uint8_t buf[16];
    ours << HexOf(std::string(reinterpret_cast<char*>(buf), size_t(ToVarUInt64(v, buf) - buf))) << "\n";
  }
  // -64 maps to 128 and takes two bytes, 8001, while 64 maps to 127 and takes one, 7F.
  for (int32_t v : signedValues) {
    in << "s " << v << "\n";
    uint8_t buf[16];
    ours << HexOf(std::string(reinterpret_cast<char*>(buf), size_t(ToVarInt32(v, buf) - buf))) << "\n";
  }
  // Base-128 groups, least significant first; the signed mapping 2n - 1 for n > 0, -2n for n < 0.
  auto r = qmtest::Run(
      "/usr/bin/python3 -c 'import sys\n"
      "def enc(u):\n"
      "    out = bytearray()\n"
      "    while True:\n"
      "        b = u & 0x7F\n"
      "        u >>= 7\n"
      "        out.append(b | (0x80 if u else 0))\n"
      "        if not u: return bytes(out)\n"
      "for l in sys.stdin:\n"
      "    k, v = l.split()\n"
      "    v = int(v)\n"
      "    if k == \"s\": v = 2 * v - 1 if v > 0 else -2 * v\n"
      "    print(enc(v).hex().upper())'",
      in.str());
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, ours.str());
}

TEST(KorGzipOracle, FilesPassGzipAndDecompressToTheInput) {
  QM_REQUIRE_TOOL("gzip");
  qmtest::TempDir dir;
  std::mt19937 rng(17);
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(10) << 20}) {
    // Text with runs and random stretches, so that deflate uses every kind of block.
    std::string input(size, '\0');
    for (size_t i = 0; i < size; ++i) input[i] = (i / 4096) % 3 == 0 ? char(rng()) : char('a' + (i * i) % 23);
    std::string raw = (dir / ("in" + std::to_string(size))).string();
    std::string gz = raw + ".gz";
    qmtest::WriteFile(raw, input);
    {
      // The inner block destroys the compressor first and then the file stream, both before gzip
      // opens the file.
      TFileStream out(gz, TFileStream::fmCreate);
      TKorZipCompressor z(&out, 6, TKorZipCompressorFormat::szcfGZ);
      // An empty input makes no Write call, so Finish alone must give a valid file; 10 MiB goes in
      // as 105 pieces.
      for (size_t at = 0; at < size; at += 100000) z.Write(input.data() + at, int64_t(std::min<size_t>(100000, size - at)));
      z.Finish();
    }
    auto test = qmtest::Run("gzip -t " + qmtest::ShellQuote(gz) + " && echo ok");
    EXPECT_EQ(test.output, "ok\n") << size;
    // The status of the pipeline is that of cmp, so the word is printed only when the unpacked
    // bytes equal the raw file.
    auto same = qmtest::Run("gzip -dc " + qmtest::ShellQuote(gz) + " | cmp - " + qmtest::ShellQuote(raw) +
                            " && echo same");
    EXPECT_EQ(same.output, "same\n") << size;
  }
}
