// The LZ compressor against golden bytes built token by token from the format, round trips of many
// sizes and kinds of data, an independent Python decoder, the checked decompressor on damaged
// buffers, and the self-checking stream blocks (layout, search through the trailer, every changed
// byte refused, files written and read back).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorLZ.h"
#include "lib/orm/KorLZStream.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorStreams.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {

std::string Hex(const std::string& s) {
  std::string h(s.size() * 2, '\0');
  BinToHex(s.data(), h.data(), s.size());
  return h;
}

std::string Compress(const std::string& plain) {
  std::string out(size_t(KorLZCompressDestLen(int64_t(plain.size()))), '\0');
  int n = KorLZCompress(plain.data(), int64_t(plain.size()), out.data());
  EXPECT_GE(n, 2);
  EXPECT_LE(n, int64_t(out.size()));
  out.resize(size_t(n));
  return out;
}

// Decodes from a heap block of exactly the compressed size into one of exactly DestLen bytes, so
// that the address sanitizer sees any access outside either. Returns the result code in Code.
std::string Decompress(const std::string& comp, int64_t destLen, int& code) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[comp.size() ? comp.size() : 1]);
  std::memcpy(in.get(), comp.data(), comp.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(destLen ? destLen : 1)]);
  code = KorLZDecompress(in.get(), int64_t(comp.size()), out.get(), destLen);
  return code > 0 ? std::string(reinterpret_cast<char*>(out.get()), size_t(code)) : std::string();
}

std::string RoundTrip(const std::string& plain) {
  std::string comp = Compress(plain);
  EXPECT_EQ(KorLZDecompressDestLen(comp.data(), int64_t(comp.size())), int(plain.size()));
  int code;
  std::string back = Decompress(comp, int64_t(plain.size()), code);
  EXPECT_EQ(code, int(plain.size()));
  return back;
}

// The hash slot of the three bytes at p, written out from the format description.
uint32_t SlotOf(const char* p) {
  uint32_t v = uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16;
  return (v ^ (v >> 12)) & 0xFFF;
}

// Builds an expected compressed buffer token by token.
class Golden {
 public:
  explicit Golden(uint32_t plainSize) {
    if (plainSize < 0x8000) {
      Put16(plainSize);
    } else {
      Put16((plainSize & 0x7FFF) | 0x8000);
      Put16(plainSize >> 15);
    }
    if (plainSize == 0) return;
    fCtrlAt = fOut.size();
    fOut.append(4, '\0');
  }
  Golden& Lit(const std::string& bytes) {
    for (char c : bytes) {
      fOut.push_back(c);
      Next();
    }
    return *this;
  }
  Golden& Match(uint32_t slot, uint32_t len) {
    fCtrl |= 1u << fBit;
    if (len <= 17) {
      Put16(slot << 4 | (len - 2));
    } else {
      Put16(slot << 4);
      fOut.push_back(char(len - 18));
    }
    Next();
    return *this;
  }
  std::string Bytes() const {
    std::string s = fOut;
    if (fCtrlAt != std::string::npos)
      for (int i = 0; i < 4; ++i) s[fCtrlAt + size_t(i)] = char(fCtrl >> (8 * i));
    return s;
  }

 private:
  void Put16(uint32_t w) {
    fOut.push_back(char(w));
    fOut.push_back(char(w >> 8));
  }
  void Next() {
    if (++fBit < 32) return;
    for (int i = 0; i < 4; ++i) fOut[fCtrlAt + size_t(i)] = char(fCtrl >> (8 * i));
    fCtrlAt = fOut.size();
    fOut.append(4, '\0');
    fCtrl = 0;
    fBit = 0;
  }
  std::string fOut;
  size_t fCtrlAt = std::string::npos;
  uint32_t fCtrl = 0;
  int fBit = 0;
};

std::string Repeat(const std::string& unit, size_t len) {
  std::string s;
  while (s.size() < len) s += unit;
  s.resize(len);
  return s;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Log-like text: repeated words and numbers, the kind of data the blocks hold.
std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"cell", "string", "battery", "voltage", "ohmic", "alarm", "12.804", "\n",
                                "2024-05-17T12:00:00", "probe", "DCM", "ok", ",", "\"value\":"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 14], s += ' ';
  s.resize(n);
  return s;
}

}  // namespace

// ---- golden bytes -----------------------------------------------------------------------------

TEST(KorLZ, GoldenBytesOfTheEdgeCases) {
  const std::string abc24 = Repeat("ABC", 24);
  const std::string abc14 = Repeat("ABC", 14);
  struct Case {
    const char* what;
    std::string plain;
    std::string expected;
  } cases[] = {
      {"nothing", "", std::string("\0\0", 2)},
      {"a run of one byte stays literal", std::string(40, 'x'), Golden(40).Lit(std::string(40, 'x')).Bytes()},
      // Three literals, then one match whose source overlaps what it writes, then the byte the
      // match may not reach.
      {"ABC repeated", abc24, std::string("\x18\x00\x08\x00\x00\x00" "ABC", 9) + "\x50\x67\x02" "C"},
      {"ABC repeated, golden writer", abc24, Golden(24).Lit("ABC").Match(SlotOf("ABC"), 20).Lit("C").Bytes()},
      {"14 bytes: the first size with a match", abc14, Golden(14).Lit("ABC").Match(SlotOf("ABC"), 10).Lit("B").Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(Compress(c.plain)), Hex(c.expected));
    EXPECT_EQ(RoundTrip(c.plain), c.plain);
  }
  EXPECT_EQ(SlotOf("ABC"), 0x675u);
}

TEST(KorLZ, SizeHeaderTakesTwoWordsFrom0x8000) {
  for (uint32_t size : {0x7FFFu, 0x8000u, 0x8001u, 0x12345u}) {
    std::string plain = Text(size, size);
    std::string comp = Compress(plain);
    std::string expected = size < 0x8000 ? Golden(size).Bytes().substr(0, 2) : Golden(size).Bytes().substr(0, 4);
    EXPECT_EQ(Hex(comp.substr(0, expected.size())), Hex(expected)) << size;
    EXPECT_EQ(RoundTrip(plain), plain) << size;
  }
  EXPECT_EQ(Hex(Compress(std::string(0x7FFF, 'q')).substr(0, 2)), "FF7F");
  EXPECT_EQ(Hex(Compress(std::string(0x8000, 'q')).substr(0, 4)), "00800100");
}

TEST(KorLZ, InputsUnder14BytesAreAllLiterals) {
  for (const std::string unit : {"A", "AB", "ABC", "ABCD"})
    for (uint32_t n = 0; n < 14; ++n) {
      std::string plain = Repeat(unit, n);
      std::string expected = n ? Golden(n).Lit(plain).Bytes() : std::string("\0\0", 2);
      EXPECT_EQ(Hex(Compress(plain)), Hex(expected)) << unit << " x " << n;
    }
}

TEST(KorLZ, MatchLengthsAtTheCodeBoundaries) {
  // P, P again, then Q: P is literal, its repetition is one match of P's length, Q is literal.
  struct Case {
    uint32_t len;
    uint32_t seed;
    size_t tokenBytes;  // 2-byte form up to 17, then the extra length byte
  } cases[] = {{3, 1, 2}, {17, 2, 2}, {18, 3, 3}, {19, 4, 3}, {273, 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string p = RandomBytes(c.len, c.seed), q = RandomBytes(20, c.seed + 100);
    const std::string plain = p + p + q;
    const std::string expected = Golden(uint32_t(plain.size())).Lit(p).Match(SlotOf(p.data()), c.len).Lit(q).Bytes();
    const std::string comp = Compress(plain);
    EXPECT_EQ(Hex(comp), Hex(expected));
    EXPECT_EQ(RoundTrip(plain), plain);
    // The match token, after the literals and the control words before it.
    size_t at = 2 + 4 * (c.len / 32 + 1) + c.len;
    uint32_t word = uint8_t(comp[at]) | uint32_t(uint8_t(comp[at + 1])) << 8;
    EXPECT_EQ(word >> 4, SlotOf(p.data()));
    if (c.tokenBytes == 2) {
      EXPECT_EQ(word & 15, c.len - 2);
    } else {
      EXPECT_EQ(word & 15, 0u);
      EXPECT_EQ(uint8_t(comp[at + 2]), c.len - 18);
    }
  }
}

TEST(KorLZ, ControlWordsAfterEvery32Tokens) {
  const std::string distinct = RandomBytes(33, 9);
  // 32 tokens: the group is full and an empty control word follows.
  std::string c32 = Compress(distinct.substr(0, 32));
  ASSERT_EQ(c32.size(), 2u + 4 + 32 + 4);
  EXPECT_EQ(Hex(c32.substr(38)), "00000000");
  // The 33rd token comes after the second control word.
  std::string c33 = Compress(distinct);
  ASSERT_EQ(c33.size(), 2u + 4 + 32 + 4 + 1);
  EXPECT_EQ(c33.substr(42), distinct.substr(32));
  // A match as the 33rd token sets bit 0 of the second control word.
  const std::string p = RandomBytes(32, 10), q = RandomBytes(12, 11);
  std::string plain = p + p.substr(0, 5) + q;
  std::string comp = Compress(plain);
  EXPECT_EQ(Hex(comp), Hex(Golden(uint32_t(plain.size())).Lit(p).Match(SlotOf(p.data()), 5).Lit(q).Bytes()));
  EXPECT_EQ(Hex(comp.substr(2 + 4 + 32, 4)), "01000000");
  int code;
  EXPECT_EQ(Decompress(c32, 32, code), distinct.substr(0, 32));
  EXPECT_EQ(code, 32);
}

// ---- round trips --------------------------------------------------------------------------------

TEST(KorLZ, RoundTripsOfManySizesAndKinds) {
  // Every size up to 300 in three kinds of content.
  for (size_t n = 0; n <= 300; ++n) {
    for (const std::string& plain : {Text(n, uint32_t(n)), RandomBytes(n, uint32_t(n)), Repeat("ABCD", n)})
      ASSERT_EQ(RoundTrip(plain), plain) << n;
  }
  // Around the size-header change and the 16-bit boundary.
  for (size_t base : {size_t(0x7FFF), size_t(0x8000), size_t(65536)})
    for (size_t n = base - 2; n <= base + 2; ++n) {
      ASSERT_EQ(RoundTrip(Text(n, uint32_t(n))), Text(n, uint32_t(n))) << n;
      ASSERT_EQ(RoundTrip(RandomBytes(n, 3)), RandomBytes(n, 3)) << n;
    }
  // A run of one byte never matches (its slot always holds the position just before), so a
  // megabyte of zeros is all literals: the worst case, within the bound.
  const std::string zeros(1 << 20, '\0');
  EXPECT_EQ(RoundTrip(zeros), zeros);
  EXPECT_EQ(Compress(zeros).size(), 4 + zeros.size() + 4 * (zeros.size() / 32 + 1));
  const std::string noise = RandomBytes(300000, 4);
  EXPECT_EQ(RoundTrip(noise), noise);
  const std::string text = Text(500000, 5);
  EXPECT_EQ(RoundTrip(text), text);
  EXPECT_LT(Compress(text).size(), text.size() / 2);
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/sqlite3"));
  const std::string binary = qmtest::ReadFile("/usr/bin/sqlite3");
  EXPECT_EQ(RoundTrip(binary), binary);
}

TEST(KorLZ, IndependentPythonDecoderReadsOurBuffers) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3"));
  const std::string decoder = (qmtest::SourceDir() / "lib/orm/tests/kor_lz_decode.py").string();
  qmtest::TempDir dir;
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/sqlite3"));
  std::vector<std::string> inputs = {"", "x", Repeat("ABC", 24), Repeat("ABC", 1000), std::string(70000, 'z'),
                                     Text(0x8000, 1), Text(200000, 2), RandomBytes(5000, 3),
                                     RandomBytes(273, 5) + RandomBytes(273, 5) + "tail of the input",
                                     qmtest::ReadFile("/usr/bin/sqlite3")};
  std::string args;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string in = (dir / ("c" + std::to_string(i))).string();
    qmtest::WriteFile(in, Compress(inputs[i]));
    args += " " + qmtest::ShellQuote(in) + " " + qmtest::ShellQuote(in + ".out");
  }
  auto r = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote(decoder) + args + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string back = qmtest::ReadFile(dir / ("c" + std::to_string(i) + ".out"));
    EXPECT_TRUE(back == inputs[i]) << "input " << i << ": " << back.size() << " of " << inputs[i].size() << " bytes";
  }
}

// ---- the checked decompressor ------------------------------------------------------------------

TEST(KorLZ, DamagedBuffersFailCleanly) {
  const std::string abc14 = Repeat("ABC", 14);
  const std::string good = Compress(abc14);  // 0E 00 | ctrl | A B C | match | B
  struct Case {
    const char* what;
    std::string comp;
    int64_t destLen;
  } cases[] = {
      {"header cut short", std::string("\x05", 1), 16},
      {"two-word header cut short", std::string("\x00\x80\x01", 3), 0x10000},
      {"plain size above the destination", good, 13},
      {"match from an empty slot", std::string("\x05\x00\x01\x00\x00\x00\x13\x00", 8), 5},
      {"match beyond the destination", Golden(5).Lit("ABC").Match(SlotOf("ABC"), 3).Bytes(), 5},
      {"match beyond the destination, long form", Golden(40).Lit("ABCD").Match(SlotOf("ABC"), 100).Bytes(), 40},
      {"control word cut short", good.substr(0, 4), 14},
      {"match word cut short", good.substr(0, 2 + 4 + 3 + 1), 14},
      {"extra length byte missing", Golden(40).Lit("ABCD").Match(SlotOf("ABC"), 30).Bytes().substr(0, 12), 40},
      {"fewer bytes than the header says", good.substr(0, good.size() - 1), 14},
      {"more bytes than the header says", Golden(3).Lit("ABCD").Bytes(), 4},
      {"header larger than the tokens", Golden(20).Lit("ABC").Bytes(), 20},
  };
  for (const Case& c : cases) {
    int code;
    Decompress(c.comp, c.destLen, code);
    EXPECT_EQ(code, -1) << c.what;
  }
  int code;
  EXPECT_EQ(Decompress(good, 14, code), abc14);
  EXPECT_EQ(KorLZDecompress(nullptr, 10, nullptr, 10), -1);
  EXPECT_EQ(KorLZDecompressDestLen("\x05", 1), -1);
  EXPECT_THROW(KorLZCompress("", -1, nullptr), EKorException);
  EXPECT_THROW(KorLZCompress("", KorLZMaxPlainLen + 1, nullptr), EKorException);
}

TEST(KorLZ, RandomMutationsAndTruncationsFailCleanly) {
  std::mt19937 rng(2024);
  const std::vector<std::string> sources = {Text(3000, 1), Repeat("ABC", 500), RandomBytes(700, 2),
                                            Text(40000, 3), std::string(5000, '\0')};
  std::vector<std::string> comps;
  for (const std::string& s : sources) comps.push_back(Compress(s));
  int refused = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    const size_t k = rng() % comps.size();
    std::string c = comps[k];
    switch (rng() % 3) {
      case 0: c.resize(rng() % c.size()); break;
      case 1:
        for (int e = 1 + int(rng() % 4); e > 0; --e) c[rng() % c.size()] = char(rng());
        break;
      default: c[2 + rng() % (c.size() - 2)] ^= char(1 << (rng() % 8)); break;
    }
    int code;
    // The destination is the size the source had; the header may now say anything.
    std::string out = Decompress(c, int64_t(sources[k].size()), code);
    ASSERT_TRUE(code == -1 || code == KorLZDecompressDestLen(c.data(), int64_t(c.size()))) << iter;
    refused += code == -1;
  }
  EXPECT_GT(refused, 1000);
}

// ---- stream blocks ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kMagic = 0xA5ABA5A5;

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

std::string Block(const std::string& plain, uint32_t magic = kMagic) {
  TKorMemoryStream src(plain);
  TMemoryStream dst;
  int n = StreamKorLZ(&src, &dst, magic);
  EXPECT_EQ(n, dst.Size());
  return dst.DataString();
}

// StreamUnKorLZ over a memory stream positioned at At; the plain data, or "<nil>".
std::string Unpack(const std::string& stored, int64_t at = 0, uint32_t magic = kMagic) {
  TKorMemoryStream s(stored);
  s.SetPosition(at);
  auto r = StreamUnKorLZ(&s, magic);
  if (!r) return "<nil>";
  EXPECT_EQ(r->Position(), 0);
  return r->DataString();
}

}  // namespace

TEST(KorLZStream, BlockLayoutAndRoundTrip) {
  const std::string plain = Text(5000, 7);
  const std::string block = Block(plain);
  const std::string comp = Compress(plain);
  ASSERT_EQ(block.size(), comp.size() + 28);
  EXPECT_EQ(Get32(block, 0), kMagic);
  EXPECT_EQ(Get32(block, 4), comp.size());
  EXPECT_EQ(Get32(block, 8), Hash32(comp.data(), comp.size()));
  EXPECT_EQ(Get32(block, 12), plain.size());
  EXPECT_EQ(Get32(block, 16), Hash32(plain.data(), plain.size()));
  EXPECT_EQ(block.substr(20, comp.size()), comp);
  EXPECT_EQ(Get32(block, 20 + comp.size()), comp.size() + 28);
  EXPECT_EQ(Get32(block, 24 + comp.size()), kMagic);

  // Two blocks one after the other: each read leaves the position after its trailer.
  const std::string two = block + Block("second");
  TKorMemoryStream s(two);
  auto first = StreamUnKorLZ(&s, kMagic);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DataString(), plain);
  EXPECT_EQ(s.Position(), int64_t(block.size()));
  auto second = StreamUnKorLZ(&s, kMagic);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DataString(), "second");

  // Nothing to compress, nowhere to write, nothing to read.
  TMemoryStream empty;
  EXPECT_EQ(StreamKorLZ(nullptr, &empty, kMagic), 30);
  EXPECT_EQ(Unpack(empty.DataString()), "");
  EXPECT_EQ(StreamKorLZ(nullptr, nullptr, kMagic), 0);
  EXPECT_FALSE(StreamUnKorLZ(nullptr, kMagic));
  EXPECT_EQ(Unpack(block, 0, kMagic ^ 1), "<nil>");
  EXPECT_EQ(Unpack(block.substr(0, 19)), "<nil>");
}

TEST(KorLZStream, BlockAtTheEndIsFoundThroughItsTrailer) {
  const std::string plain = Text(3000, 8);
  const std::string stored = RandomBytes(1000, 9) + Block(plain);
  EXPECT_EQ(Unpack(stored, 0), plain);
  EXPECT_EQ(Unpack(stored, 500), plain);
  EXPECT_EQ(Unpack(stored, 1000), plain);
  // A block followed by other bytes can only be read where it stands.
  const std::string followed = Block(plain) + "more";
  EXPECT_EQ(Unpack(followed, 0), plain);
  EXPECT_EQ(Unpack("junk before" + followed, 0), "<nil>");
}

TEST(KorLZStream, EveryChangedByteIsRefused) {
  const std::string plain = Text(600, 10) + Repeat("ABC", 90);
  const std::string block = Block(plain);
  const std::string prefix = RandomBytes(64, 11);
  for (size_t i = 0; i < block.size(); ++i)
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      std::string bad = block;
      bad[i] = char(bad[i] ^ x);
      ASSERT_EQ(Unpack(bad, 0), "<nil>") << "byte " << i << " ^ " << int(x);
      ASSERT_EQ(Unpack(prefix + bad, 0), "<nil>") << "through the trailer: byte " << i << " ^ " << int(x);
    }
  EXPECT_EQ(Unpack(block, 0), plain);
  EXPECT_EQ(Unpack(prefix + block, 0), plain);
}

TEST(KorLZStream, TruncatedBlocks) {
  const std::string plain = Text(2000, 12);
  const std::string block = Block(plain);
  for (size_t n = 0; n < block.size(); ++n) {
    // A block without its trailer, or with part of it, is still read where it stands.
    std::string expected = n >= block.size() - 8 ? plain : "<nil>";
    ASSERT_EQ(Unpack(block.substr(0, n), 0), expected) << n;
  }
}

TEST(KorLZStream, ForgedSizesAreRefusedBeforeUse) {
  const std::string plain = Text(500, 13);
  const std::string block = Block(plain);
  auto trailer = [](uint32_t blockSize) {
    std::string t(8, '\0');
    std::memcpy(t.data(), &blockSize, 4);
    std::memcpy(t.data() + 4, &kMagic, 4);
    return t;
  };
  // A trailer whose block size reaches before the stream or into the trailer itself.
  for (uint32_t size : {0u, 7u, 27u, 0x7FFFFFFFu, 0xFFFFFFFFu, uint32_t(block.size() + 64 + 9)})
    EXPECT_EQ(Unpack(RandomBytes(64, 14) + trailer(size), 0), "<nil>") << size;

  // A well-formed block whose size header claims 2 GiB - 1 bytes from a few tokens: its hashes
  // match, but it is refused before anything is allocated for it.
  std::string comp = std::string("\xFF\xFF\xFF\xFF", 4) + std::string("\x00\x00\x00\x00" "ABCD", 8);
  std::string forged(20, '\0');
  const uint32_t fields[5] = {kMagic, uint32_t(comp.size()), Hash32(comp.data(), comp.size()), 0x7FFFFFFF, 0};
  std::memcpy(forged.data(), fields, 20);
  forged += comp + trailer(uint32_t(comp.size() + 28));
  EXPECT_EQ(Unpack(forged, 0), "<nil>");
}

TEST(KorLZStream, FilesWrittenAndReadBack) {
  qmtest::TempDir dir;
  const std::string file = (dir / "table.data").string();
  const std::string plain = Text(100000, 15) + RandomBytes(5000, 16);
  {
    TFileStream f(file, TFileStream::fmCreate);
    f.WriteBuffer("header", 6);
    TKorMemoryStream src(plain);
    EXPECT_GT(StreamKorLZ(&src, &f, 0xA5A5A5A5), 28);
  }
  // Through a file stream (the buffer is read) and a mapped file (the buffer is used in place);
  // both start before the block and find it through the trailer.
  TFileStream f(file, TFileStream::fmOpenRead);
  auto a = StreamUnKorLZ(&f, 0xA5A5A5A5);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->DataString() == plain);
  EXPECT_EQ(f.Position(), f.Size());
  TKorMemoryStreamMapped m(file);
  auto b = StreamUnKorLZ(&m, 0xA5A5A5A5);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->DataString() == plain);
  f.SetPosition(6);
  EXPECT_TRUE(StreamUnKorLZ(&f, 0xA5A5A5A5));
  f.SetPosition(0);
  EXPECT_FALSE(StreamUnKorLZ(&f, 0x12345678));
}

TEST(KorLZStream, RandomMutationsOfStoredBlocksFailCleanly) {
  std::mt19937 rng(77);
  const std::vector<std::string> plains = {Text(2000, 17), "", RandomBytes(300, 18), Repeat("ABC", 400)};
  std::vector<std::string> blocks;
  for (const std::string& p : plains) blocks.push_back(Block(p));
  blocks.back() = RandomBytes(50, 19) + blocks.back();
  int accepted = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const size_t k = rng() % blocks.size();
    std::string s = blocks[k];
    for (int e = 1 + int(rng() % 3); e > 0 && !s.empty(); --e) {
      if (rng() % 4 == 0)
        s.resize(rng() % s.size());
      else
        s[rng() % s.size()] = char(rng());
    }
    // Each stream sits in a heap block of exactly its size.
    std::unique_ptr<char[]> heap(new char[s.size() + 1]);
    std::memcpy(heap.get(), s.data(), s.size());
    TKorMemoryStream stream(heap.get(), int64_t(s.size()));
    // Only a change that spared the block (a cut trailer, bytes before it) may still be read, and
    // then it gives back exactly what was stored.
    if (auto r = StreamUnKorLZ(&stream, kMagic)) {
      ASSERT_TRUE(r->DataString() == plains[k]) << iter;
      ++accepted;
    }
  }
  EXPECT_LT(accepted, 600);
}
