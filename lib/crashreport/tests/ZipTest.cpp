// The reporter's deflate, inflate, CRC-32, packed strings and zip writer, checked against zlib,
// gzip, unzip, Python's zipfile and bsdtar.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <optional>
#include <random>

#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixZip.h"
#include "platform/Files.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

using qmtest::ShellQuote;

// Gives DeflateBuffer room for a tenth more than the input plus 12 bytes, so 300000 bytes get
// 330012 and empty input still gets 12. A result of 0 means failure and turns into an empty string
// here, which is why callers check the size before using it.
std::string Deflate(std::string_view data) {
  std::string out(data.size() * 11 / 10 + 12, '\0');
  int64_t n = DeflateBuffer(data.data(), out.data(), int32_t(data.size()), int32_t(out.size()));
  out.resize(size_t(n));
  return out;
}

// Raw inflate with zlib; nullopt when zlib refuses the stream.
std::optional<std::string> ZlibInflate(std::string_view raw, size_t expected) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum around it, over a 32
  // KB window.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  // The spare byte lets a stream that yields one byte too many show up as a difference in the
  // result.
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = uInt(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // Z_STREAM_END proves that the final block was reached; the second condition refuses streams
  // with bytes left over behind it.
  if (rc != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  out.resize(z.total_out);
  return out;
}

std::string ZlibDeflate(std::string_view data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  // deflateBound needs the initialised stream, as its answer depends on the parameters. With that
  // much room a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Samples that take every path of the compressor: empty, tiny, text with repeats, long runs,
// incompressible bytes, data beyond the 64 KB window and beyond one block of symbols.
std::vector<std::string> Samples() {
  // The order is a contract, because tests pick samples by index: 3 is the zeros, 4 the text, 5
  // the random bytes, 6 the mixture and 7 the runs. Append new samples at the end.
  std::vector<std::string> s = {"", "a", "ab", std::string(1000000, '\0')};
  // A fixed seed makes the samples the same on every call and every run.
  std::mt19937 rng(7);
  std::string text;
  const char* words[] = {"thread ", "exception ", "0x00401000 ", "qixExcept ", "cell voltage ", "\r\n", "stack "};
  while (text.size() < 400000) text += words[rng() % 7];
  s.push_back(text);
  std::string random(300000, '\0');
  for (char& c : random) c = char(rng());
  s.push_back(random);
  std::string mixed;
  // Twenty random pieces of 3000 bytes alternate with twenty text pieces of 5000, 160000 bytes in
  // all, so the statistics of the data keep changing within one stream.
  for (int i = 0; i < 40; ++i) mixed += i % 2 ? text.substr(size_t(i) * 997, 5000) : random.substr(size_t(i) * 3001, 3000);
  s.push_back(mixed);
  std::string runs;
  // Runs of 0 to 299 equal letters; the longer ones exceed 258, the greatest length of one deflate
  // match.
  for (int i = 0; i < 5000; ++i) runs += std::string(size_t(rng() % 300), char('a' + rng() % 3));
  s.push_back(runs);
  return s;
}

TEST(QixZip, DeflateOutputInflatesWithZlibAndOurInflater) {
  for (const std::string& data : Samples()) {
    const std::string packed = Deflate(data);
    ASSERT_GT(packed.size(), 0u);
    EXPECT_LE(packed.size(), data.size() * 11 / 10 + 12);
    auto z = ZlibInflate(packed, data.size());
    ASSERT_TRUE(z.has_value()) << "zlib refuses our stream of " << data.size() << " bytes";
    EXPECT_TRUE(*z == data);
    std::string back(data.size(), '\0');
    // For the empty sample the expected 0 equals the failure value, so there the zlib check above
    // is what proves the stream good.
    EXPECT_EQ(InflateBuffer(packed.data(), back.data(), int32_t(packed.size()), int32_t(back.size())),
              int64_t(data.size()));
    EXPECT_TRUE(back == data);
  }
}

TEST(QixZip, DeflateOutputAsGzipMemberPassesGzipTest) {
  qmtest::TempDir dir;
  const std::string data = Samples()[4];
  // The explicit length 10 is needed because the header contains zero bytes; taken as a C string
  // it would end after three.
  std::string gz = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + Deflate(data);
  const uint32_t crc = Crc32Of(data), size = uint32_t(data.size());
  // The gzip trailer is the CRC and then the length, low byte first: 0x12345678 is written as 78
  // 56 34 12.
  for (int i = 0; i < 4; ++i) gz += char(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) gz += char(size >> (8 * i));
  qmtest::WriteFile(dir / "report.gz", gz);
  // The shell's own exit status would be that of echo, so gzip's status is passed through the
  // text.
  auto r = qmtest::Run("gzip -t " + ShellQuote((dir / "report.gz").string()) + " 2>&1; echo rc=$?");
  EXPECT_NE(r.output.find("rc=0"), std::string::npos) << r.output;
  auto cat = qmtest::Run("gzip -dc " + ShellQuote((dir / "report.gz").string()));
  EXPECT_TRUE(cat.output == data);
}

TEST(QixZip, InflaterTakesZlibOutputOfEveryLevelAndStrategy) {
  const auto samples = Samples();
  // Level 0 yields stored blocks, Z_FIXED the fixed codes and Z_HUFFMAN_ONLY literals without
  // matches, so the inflater meets block kinds that our own compressor need not produce.
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
    for (int level = 0; level <= 9; ++level)
      for (size_t i : {size_t(1), size_t(4), size_t(6), size_t(7)}) {
        const std::string& data = samples[i];
        const std::string packed = ZlibDeflate(data, level, strategy);
        std::string back(data.size(), '\0');
        ASSERT_EQ(InflateBuffer(packed.data(), back.data(), int32_t(packed.size()), int32_t(back.size())),
                  int64_t(data.size()))
            << "level " << level << " strategy " << strategy << " sample " << i;
        ASSERT_TRUE(back == data);
      }
}

TEST(QixZip, EdgeCasesOfDeflateAndInflate) {
  // Nothing: one final fixed block with only its end code.
  char out[16];
  // Three header bits (final, fixed codes) and the seven zero bits of the end code make 10 bits,
  // hence two bytes: 0x03, 0x00.
  ASSERT_EQ(DeflateBuffer("", out, 0, sizeof out), 2);
  EXPECT_EQ(uint8_t(out[0]), 0x03);
  EXPECT_EQ(uint8_t(out[1]), 0x00);

  const std::string data = Samples()[4].substr(0, 50000);
  const std::string packed = Deflate(data);
  std::string dest(packed.size(), '\0');
  // A destination exactly as large as the stream keeps no byte free: failure.
  EXPECT_EQ(DeflateBuffer(data.data(), dest.data(), int32_t(data.size()), int32_t(dest.size())), 0);
  // One free byte is enough, and the stream comes out as long as before.
  dest.resize(packed.size() + 1);
  EXPECT_EQ(DeflateBuffer(data.data(), dest.data(), int32_t(data.size()), int32_t(dest.size())),
            int64_t(packed.size()));

  std::string back(data.size() + 1, '\0');
  // The destination size is the exact length expected, not a limit: one byte less and one byte
  // more both fail. The buffer has the extra byte so that the larger size is backed by real
  // memory.
  EXPECT_EQ(InflateBuffer(packed.data(), back.data(), int32_t(packed.size()), int32_t(data.size() - 1)), 0);
  EXPECT_EQ(InflateBuffer(packed.data(), back.data(), int32_t(packed.size()), int32_t(data.size() + 1)), 0);
  const std::string trailing = packed + "x";
  EXPECT_EQ(InflateBuffer(trailing.data(), back.data(), int32_t(trailing.size()), int32_t(data.size())), 0);
  EXPECT_EQ(InflateBuffer(packed.data(), back.data(), int32_t(packed.size() / 2), int32_t(data.size())), 0);
}

// Damaged streams give 0 and never touch memory outside the buffers (ASan watches).
TEST(QixZip, DamagedStreamsAreRefused) {
  std::mt19937 rng(1951);
  const auto samples = Samples();
  for (int iter = 0; iter < 3000; ++iter) {
    // The remainder by 4 picks both the sample and the kind of damage, the remainder by 3 the
    // compressor. As 3 and 4 share no factor, 12 rounds cover every pairing.
    const std::string& data = samples[4 + iter % 4];
    std::string s = iter % 3 == 0 ? ZlibDeflate(data.substr(0, 20000), int(rng() % 10), Z_DEFAULT_STRATEGY)
                                  : Deflate(data.substr(0, 20000));
    const size_t expected = std::min<size_t>(data.size(), 20000);
    switch (iter % 4) {
      case 0: s[rng() % s.size()] ^= char(1 << (rng() % 8)); break;
      case 1: s.resize(rng() % s.size()); break;
      case 2: for (int k = 0; k < 8; ++k) s[rng() % s.size()] = char(rng()); break;
      default: for (char& c : s) c = char(rng()); break;
    }
    // Cutting the stream can leave nothing of it; such rounds are passed over.
    if (s.empty()) continue;
    std::vector<char> out(expected);
    const int64_t n = InflateBuffer(s.data(), out.data(), int32_t(s.size()), int32_t(out.size()));
    // Raw deflate has no checksum, so a flipped bit may just change a literal and still give the
    // full length. The contents are therefore not compared; a partial length is what must not
    // occur.
    ASSERT_TRUE(n == 0 || n == int64_t(expected));
  }
}

TEST(QixZip, Crc32) {
  // AccumulateCrc32 works on the bare register: the caller starts it with all ones and inverts the
  // end value. Crc32Of below matches zlib without either step.
  EXPECT_EQ(~AccumulateCrc32(0xFFFFFFFF, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(AccumulateCrc32(0x1234, "x", 0), 0x1234u);
  EXPECT_EQ(AccumulateCrc32(0x1234, "x", -5), 0x1234u);
  const std::string data = Samples()[5];
  EXPECT_EQ(Crc32Of(data), uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
}

TEST(QixZip, PackedStrings) {
  // Eight bytes of length, four of CRC and the two-byte empty stream make 14.
  EXPECT_EQ(PackString("", false).size(), 14u);
  EXPECT_EQ(PackString("", true), "");
  EXPECT_EQ(UnpackString(PackString("", false)), "");
  EXPECT_EQ(PackString("abc", true), "");  // packing would not save anything
  // Up to 12 bytes there is at most the length and CRC with no stream behind them. Failure also
  // reads as an empty string, so callers cannot tell it from a packed empty one.
  for (int n = 0; n <= 12; ++n) EXPECT_EQ(UnpackString(std::string(size_t(n), 'x')), "");

  const std::string data = Samples()[4];
  const std::string packed = PackString(data, true);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(UnpackString(packed), data);
  for (int bit = 0; bit < 32; ++bit) {
    std::string bad = packed;
    // The CRC lies in bytes 8 to 11, behind the length; each of its 32 bits is flipped in turn.
    bad[8 + bit / 8] ^= char(1 << (bit % 8));
    EXPECT_EQ(UnpackString(bad), "") << "crc bit " << bit;
  }
}

// A stored length is checked before anything is allocated for it.
TEST(QixZip, UnpackRefusesImpossibleLengths) {
  const std::string good = PackString(std::string(1000, 'q'), false);
  // Replaces the stored length, low byte first, and leaves CRC and stream intact, so a refusal can
  // come from the length alone.
  auto withLength = [&](uint64_t len) {
    std::string s = good;
    for (int i = 0; i < 8; ++i) s[size_t(i)] = char(len >> (8 * i));
    return s;
  };
  // The control case: rewriting the true length still unpacks.
  EXPECT_EQ(UnpackString(withLength(1000)), std::string(1000, 'q'));
  EXPECT_EQ(UnpackString(withLength(0x80000000ULL)), "");          // above 2^31 - 1
  // The low half is the correct 1000, so code that cut the length to 32 bits would wrongly accept
  // this.
  EXPECT_EQ(UnpackString(withLength(0x100000000ULL + 1000)), "");  // a non-zero high half
  EXPECT_EQ(UnpackString(withLength(0x7FFFFFFFULL)), "");          // more than the bytes can hold
  EXPECT_EQ(UnpackString(withLength(uint64_t(-1000))), "");
}

struct ZipFixture : ::testing::Test {
  qmtest::TempDir dir;
  std::u16string W(const std::string& name) { return Utf8ToWide((dir / name).string()); }
  std::string Q(const std::string& name) { return ShellQuote((dir / name).string()); }
};

TEST_F(ZipFixture, ArchivePassesUnzipPythonAndBsdtar) {
  const std::string report = Samples()[4].substr(0, 100000);
  const std::string shot = Samples()[5].substr(0, 20000);
  qmtest::WriteFile(dir / "diagnostics.txt", report);
  qmtest::WriteFile(dir / "shot.bin", shot);
  ::chmod((dir / "shot.bin").c_str(), 0444);
  // Names pair with files by position. The missing file is skipped together with its empty name,
  // and the third name still goes to shot.bin.
  ASSERT_TRUE(WriteZipArchive(W("report.zip"), {W("diagnostics.txt"), W("missing.txt"), W("shot.bin")},
                              {u"bugreport.txt", u"", u"Bildschirm\u00E4\U0001F600.png"}));

  auto unzip = qmtest::Run("unzip -t " + Q("report.zip") + " 2>&1");
  EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
  auto py = qmtest::Run("/usr/bin/python3 -m zipfile -t " + Q("report.zip") + " 2>&1");
  EXPECT_EQ(py.exitCode, 0) << py.output;
  auto tar = qmtest::Run("bsdtar -tvf " + Q("report.zip") + " 2>&1");
  EXPECT_EQ(tar.exitCode, 0) << tar.output;
  EXPECT_NE(tar.output.find("Bildschirm\xC3\xA4\xF0\x9F\x98\x80.png"), std::string::npos) << tar.output;

  // Read back: names, contents, UTF-8 flag and DOS attributes as Python sees them.
  auto list = qmtest::Run("/usr/bin/python3 -c " +
                  ShellQuote("import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "for i in z.infolist():\n"
                             "    print(i.filename, i.flag_bits & 0x800, i.create_version, i.external_attr, "
                             "len(z.read(i)))\n") +
                  " " + Q("report.zip"));
  ASSERT_EQ(list.exitCode, 0);
  // 2048 is the UTF-8 name flag 0x800 and 20 stands for version 2.0. Attribute 32 is the archive
  // bit; 33 adds the read-only bit, from the file's mode 0444.
  EXPECT_EQ(list.output, "bugreport.txt 2048 20 32 100000\nBildschirm\xC3\xA4\xF0\x9F\x98\x80.png 2048 20 33 20000\n");
  auto content = qmtest::Run("unzip -p " + Q("report.zip") + " bugreport.txt");
  EXPECT_TRUE(content.output == report);
}

TEST_F(ZipFixture, LayoutOfTwoEntries) {
  qmtest::WriteFile(dir / "a.txt", "alpha alpha alpha");
  qmtest::WriteFile(dir / "b.txt", "beta");
  // With no names given, the entries take the files' own names, five bytes each, which the offsets
  // below count on.
  ASSERT_TRUE(WriteZipArchive(W("two.zip"), {W("a.txt"), W("b.txt")}, {}));
  const std::string z = qmtest::ReadFile(dir / "two.zip");
  // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the higher bits.
  auto u16 = [&](size_t o) { return uint32_t(uint8_t(z[o])) | uint32_t(uint8_t(z[o + 1])) << 8; };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  ASSERT_GE(z.size(), 22u);
  // The end record is 22 bytes when no archive comment follows it.
  const size_t end = z.size() - 22;
  ASSERT_EQ(u32(end), 0x06054B50u);
  EXPECT_EQ(u16(end + 8), 2u);
  EXPECT_EQ(u16(end + 10), 2u);
  const uint32_t dirSize = u32(end + 12), dirOffset = u32(end + 16);
  EXPECT_EQ(dirOffset + dirSize, end);
  // The second local header: after the first one's header, name and data.
  ASSERT_EQ(u32(0), 0x04034B50u);
  // A local header has 30 fixed bytes, with the compressed size at 18 and the name length at 26.
  // The sum holds because no extra field is written.
  const size_t second = 30 + u16(26) + u32(18);
  ASSERT_EQ(u32(second), 0x04034B50u);
  EXPECT_EQ(dirOffset, second + 30 + u16(second + 26) + u32(second + 18));
  EXPECT_EQ(u32(dirOffset), 0x02014B50u);
  EXPECT_EQ(u32(dirOffset + 42), 0u);
  // Skips the first directory entry (46 fixed bytes and 5 of name) to reach the local header
  // offset at 42 in the second.
  EXPECT_EQ(u32(dirOffset + 46 + 5 + 42), second);
  EXPECT_EQ(dirSize, 2 * 46 + 5 + 5u);
}

TEST_F(ZipFixture, NothingToArchiveLeavesNoFile) {
  EXPECT_FALSE(WriteZipArchive(W("none.zip"), {W("missing1"), W("missing2")}, {}));
  EXPECT_FALSE(plat::FileExists(dir / "none.zip"));
  // A file of 2 GiB or more is skipped (a sparse file costs nothing to make).
  const std::string big = (dir / "big.bin").string();
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 2147483648 bytes, one more than a signed 32-bit size can hold. The cast comes before the
    // shift so that it is done in 64 bits.
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 31), 0);
    ::close(fd);
  }
  EXPECT_FALSE(WriteZipArchive(W("big.zip"), {Utf8ToWide(big)}, {}));
  EXPECT_FALSE(plat::FileExists(dir / "big.zip"));
  // An archive that cannot be created.
  qmtest::WriteFile(dir / "a.txt", "x");
  EXPECT_FALSE(WriteZipArchive(W("no/such/folder.zip"), {W("a.txt")}, {}));
}

}  // namespace
}  // namespace qix
