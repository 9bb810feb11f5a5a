/*
 * Checks the checksum routines and the compressing stream against zlib itself and against fixed
 * values. Compress pushes input through a TKorZipCompressor into a memory stream, and Inflate
 * unpacks the result with zlib, so a round trip does not rely on the code under test for the way
 * back. Other tests cover what the stream does at its limits: seeking, writing after Flush, a
 * failed set-up and a destination that takes too few bytes. The last checks cover how zlib return
 * codes are turned into a result, a dialog or an exception.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorZip.h"
#include "platform/Dialogs.h"

using namespace kor;

namespace {
// Inflates raw (-15), zlib (15) or gzip (31) data with zlib itself.
std::string Inflate(const std::string& data, int windowBits) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, windowBits), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // The whole input is handed over at the start, so each round only makes room for more output.
  // Cut-off or damaged data ends the loop with another code than Z_STREAM_END, which the check
  // below reports.
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "nothing after the end of the data";
  inflateEnd(&s);
  return out;
}

std::string Compress(const std::string& input, TKorZipCompressorFormat format, size_t pieces = 1) {
  TRawByteStringStream dest;
  {
    TKorZipCompressor z(&dest, 6, format);
    // Adding 1 keeps the step above zero and the number of writes within pieces: 200000 bytes in 7
    // pieces give a step of 28572, six full writes and a last one of 28568.
    size_t step = input.size() / pieces + 1;
    for (size_t at = 0; at < input.size(); at += step)
      EXPECT_EQ(z.Write(input.data() + at, int64_t(std::min(step, input.size() - at))),
                int64_t(std::min(step, input.size() - at)));
    // Both CRC and SizeIn describe the uncompressed input, whatever the format, and the CRC is
    // already complete before Finish.
    EXPECT_EQ(z.CRC(), UpdateCrc32(0, input.data(), input.size()));
    z.Finish();
    EXPECT_EQ(z.SizeIn(), input.size());
  }
  return dest.DataString();
}

// memcpy allows an offset of any alignment. The bytes are taken in the host's order, which agrees
// with the gzip trailer on a little-endian machine.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A destination that accepts a number of bytes, then fails.
class TLimitedStream : public TStream {
 public:
  explicit TLimitedStream(int64_t limit) : limit_(limit) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    // With a limit of 20, a write of 100 bytes returns 20 and the next one returns 0: a short
    // count is the only sign of failure.
    int64_t n = std::min(Count, limit_ - written_);
    written_ += n;
    return n;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return written_; }

 private:
  int64_t limit_, written_ = 0;
};
}  // namespace

TEST(KorChecksums, KnownValues) {
  EXPECT_EQ(Crc32String("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32String(""), 0u);
  // Null data ignores the length. The CRC comes back unchanged, while Adler-32 goes back to its
  // starting value 1, even when 77 was passed in.
  EXPECT_EQ(UpdateCrc32(0x1234, nullptr, 10), 0x1234u);
  EXPECT_EQ(UpdateAdler32(1, "Wikipedia", 9), 0x11E60398u);
  EXPECT_EQ(UpdateAdler32(77, nullptr, 3), 1u);
  EXPECT_EQ(Crc32Tables()[0][1], 0x77073096u);
  // Continued in pieces at odd places equals one call; long runs reduce the Adler sums in time.
  std::string data(100000, '\xFF');
  std::mt19937 rng(5);
  for (size_t i = 0; i < data.size(); i += 3) data[i] = char(rng());
  uint32_t crc = 0, adler = 1;
  // The steps run 1, 4, 13, 40, 121, 364, 96 and so on, never above 997. The position moves by the
  // old step before the next one is computed.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 997 + 1) {
    size_t n = std::min(step, data.size() - at);
    crc = UpdateCrc32(crc, data.data() + at, n);
    adler = UpdateAdler32(adler, data.data() + at, n);
  }
  EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  EXPECT_EQ(adler, adler32(1, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

// Both routes of the checksum (the carry-less multiply where the processor has it, the tables
// where it has not) against zlib, over lengths around the folding steps and every alignment.
TEST(KorChecksums, FoldedAndTableRoutesAgreeWithZlib) {
  std::string data(1 << 20, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = char(rng());
  const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 127, 128, 129, 200, 1000, 4096 + 13,
                            (1 << 20) - 16};
  // Beyond 4096 bytes only the offsets 0, 7 and 14 are tried, which keeps the largest length
  // affordable. That length is 16 short of the buffer, so every offset fits.
  for (size_t len : lengths)
    for (size_t offset = 0; offset < 16; offset += len > 4096 ? 7 : 1) {
      const auto* p = reinterpret_cast<const Bytef*>(data.data() + offset);
      // Two offsets in three start from a random value, so continuing an earlier checksum is
      // covered as well as starting afresh.
      uint32_t prev = offset % 3 == 0 ? 0 : uint32_t(rng());
      uint32_t want = crc32(prev, p, uInt(len));
      EXPECT_EQ(UpdateCrc32(prev, p, len), want) << len << " bytes at " << offset;
      EXPECT_EQ(UpdateCrc32Portable(prev, p, len), want) << len << " bytes at " << offset;
    }
  EXPECT_EQ(UpdateCrc32Portable(0x1234, nullptr, 10), 0x1234u);
}

TEST(KorZipCompressor, FormatsAndFraming) {
  // The empty gzip file: header, an empty final block, CRC 0 and size 0.
  std::string empty = Compress("", TKorZipCompressorFormat::szcfGZ);
  // The length 20 is given because the literal contains NUL bytes: ten of header, two for the
  // block (03 00) and eight of trailer.
  EXPECT_EQ(empty, std::string("\x1F\x8B\x08\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0", 20));

  std::string input;
  for (int i = 0; i < 200000; ++i) input += char('a' + (i * 7919) % 26);
  std::string gz = Compress(input, TKorZipCompressorFormat::szcfGZ, 7);
  // The gzip trailer is eight bytes, the CRC of the input and then its length.
  EXPECT_EQ(Le32(gz, gz.size() - 8), crc32(0, reinterpret_cast<const Bytef*>(input.data()), uInt(input.size())));
  EXPECT_EQ(Le32(gz, gz.size() - 4), 200000u);
  EXPECT_EQ(Inflate(gz, 31), input);

  std::string raw = Compress(input, TKorZipCompressorFormat::szcfRaw, 3);
  EXPECT_EQ(Inflate(raw, -15), input);
  std::string zl = Compress(input, TKorZipCompressorFormat::szcfZip);
  EXPECT_EQ(uint8_t(zl[0]), 0x78);
  EXPECT_EQ(Inflate(zl, 15), input);

  // Data that does not compress spans several output buffers.
  std::string noise(300000, '\0');
  std::mt19937 rng(9);
  for (char& c : noise) c = char(rng());
  EXPECT_EQ(Inflate(Compress(noise, TKorZipCompressorFormat::szcfGZ, 2), 31), noise);
}

TEST(KorZipCompressor, PositionFailuresAndMisuse) {
  TRawByteStringStream dest;
  TKorZipCompressor z(&dest, 1, TKorZipCompressorFormat::szcfRaw);
  // Seeking to the beginning passes here only because nothing has been written; the same call
  // after five bytes must throw.
  EXPECT_EQ(z.Seek(0, soFromBeginning), 0);
  EXPECT_EQ(z.Write("abcde", 5), 5);
  EXPECT_EQ(z.Write("x", 0), 0);
  EXPECT_EQ(z.Seek(0, soFromCurrent), 5);
  EXPECT_EQ(z.Position(), 5);
  EXPECT_THROW(z.Seek(1, soFromCurrent), EAssertionFailed);
  EXPECT_THROW(z.Seek(0, soFromBeginning), EAssertionFailed);
  char buf[4];
  EXPECT_THROW(z.Read(buf, 4), EAssertionFailed);
  z.Flush();
  EXPECT_EQ(z.Write("more", 4), 0) << "nothing can be written after Flush";

  // A stream whose set-up failed writes nothing at all, not even gzip framing, and says so.
  TRawByteStringStream untouched;
  {
    // Level 42 lies outside the range zlib accepts, so the set-up fails. The block ends before the
    // size check so that the destructor's work is covered too.
    TKorZipCompressor bad(&untouched, 42, TKorZipCompressorFormat::szcfGZ);
    EXPECT_FALSE(bad.Initialized());
    EXPECT_EQ(bad.Write("abc", 3), 0);
    EXPECT_EQ(bad.Seek(0, soFromCurrent), 0);
    bad.Flush();
  }
  EXPECT_EQ(untouched.Size(), 0);
  TKorZipCompressor noDest(nullptr, 6, TKorZipCompressorFormat::szcfGZ);
  EXPECT_FALSE(noDest.Initialized());

  // A destination that fails is reported, never taken for success.
  TLimitedStream full(20);
  // Level 0 stores the data without shrinking it, so the output is sure to exceed the 20 bytes.
  // Write and Finish share the block because either may be the first to hand a full buffer on.
  TKorZipCompressor z2(&full, 0, TKorZipCompressorFormat::szcfGZ);
  std::string block(100000, 'q');
  EXPECT_THROW(
      {
        z2.Write(block.data(), int64_t(block.size()));
        z2.Finish();
      },
      EStreamError);

  plat::ScriptedDialogs dialogs;
  plat::SetDialogs(&dialogs);
  EXPECT_EQ(ZlibCheck(Z_OK, {Z_OK}), Z_OK);
  EXPECT_TRUE(dialogs.Take().empty());
  // A code outside the accepted list is still returned to the caller, after its number was shown
  // in a dialog.
  EXPECT_EQ(ZlibCheck(Z_STREAM_ERROR, {Z_OK, Z_STREAM_END}), Z_STREAM_ERROR);
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "-2");
  EXPECT_EQ(shown[0].caption, "KorZip");
  // The scripted dialogs are a local object, so they are unhooked before it goes away. Lack of
  // memory is then reported by an exception.
  plat::SetDialogs(nullptr);
  EXPECT_THROW(ZlibCheck(Z_MEM_ERROR, {Z_OK}), std::bad_alloc);
}
