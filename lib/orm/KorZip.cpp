#include "lib/orm/KorZip.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "platform/Dialogs.h"

namespace kor {

// ---- CRC-32 ----------------------------------------------------------------------------------------

namespace {

// Table k gives the register's change for a byte followed by k zero bytes.
struct Crc32TableSet {
  uint32_t t[16][256];
};

constexpr Crc32TableSet MakeCrc32Tables() {
  Crc32TableSet s{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    s.t[0][i] = c;
  }
  for (int k = 1; k < 16; ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t prev = s.t[k - 1][i];
      s.t[k][i] = s.t[0][prev & 0xFF] ^ (prev >> 8);
    }
  return s;
}

constexpr Crc32TableSet kCrc32 = MakeCrc32Tables();

// The register (already inverted) over the bytes, sixteen at a time.
uint32_t Slice16(uint32_t c, const uint8_t* p, size_t Len) {
  const auto& t = kCrc32.t;
  while (Len >= 16) {
    uint32_t a, b, d, e;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    std::memcpy(&d, p + 8, 4);
    std::memcpy(&e, p + 12, 4);
    a ^= c;
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    p += 16;
    Len -= 16;
  }
  while (Len--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)

// Folding with the carry-less multiply. A 16-byte block loaded into a register is the polynomial
// whose highest coefficient is bit 0 of its first byte (the bit order of this CRC). A block A that
// lies S bytes before a block B adds A * x^(8S) to the message; A = Q0 * x^64 + Q1 (Q0 the low
// qword), so A * x^(8S) = Q0 * (x^(8S+64) mod P) + Q1 * (x^(8S) mod P), a value of under 96
// coefficients that is added to B instead. Both the message and the folded one leave the same
// remainder, so the last folded block continues through the tables like the bytes it replaces.
//
// The multiply of two such reflected qwords yields the product times x, hence the constants
// x^(n-1) mod P; a 32-bit remainder r sits in the high half of its qword, bit-reversed.
constexpr uint64_t FoldConstant(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n - 1; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= 0x104C11DB7ull;
  }
  uint32_t rev = 0;
  for (int b = 0; b < 32; ++b)
    if (r & (uint64_t{1} << b)) rev |= 1u << (31 - b);
  return uint64_t{rev} << 32;
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The register (already inverted) over at least 64 bytes.
__attribute__((target("pclmul,sse2"))) uint32_t FoldClmul(uint32_t c, const uint8_t* p, size_t Len) {
  const __m128i k64 = _mm_set_epi64x(static_cast<long long>(FoldConstant(8 * 64)),
                                     static_cast<long long>(FoldConstant(8 * 64 + 64)));
  const __m128i k16 = _mm_set_epi64x(static_cast<long long>(FoldConstant(8 * 16)),
                                     static_cast<long long>(FoldConstant(8 * 16 + 64)));
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // The register's start value is the same as these bits added to the first four bytes.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  Len -= 64;
  while (Len >= 64) {
    x0 = _mm_xor_si128(Fold(x0, k64), load(p));
    x1 = _mm_xor_si128(Fold(x1, k64), load(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k64), load(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k64), load(p + 48));
    p += 64;
    Len -= 64;
  }
  __m128i x = _mm_xor_si128(Fold(x0, k16), x1);
  x = _mm_xor_si128(Fold(x, k16), x2);
  x = _mm_xor_si128(Fold(x, k16), x3);
  while (Len >= 16) {
    x = _mm_xor_si128(Fold(x, k16), load(p));
    p += 16;
    Len -= 16;
  }
  uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  return Slice16(Slice16(0, last, 16), p, Len);
}

bool HaveClmul() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  return have;
}

#endif

}  // namespace

const uint32_t (&Crc32Tables())[8][256] {
  return *reinterpret_cast<const uint32_t(*)[8][256]>(&kCrc32.t[0]);
}

uint32_t UpdateCrc32Portable(uint32_t PreviousCrc, const void* Buffer, size_t Len) {
  if (!Buffer) return PreviousCrc;
  return ~Slice16(~PreviousCrc, static_cast<const uint8_t*>(Buffer), Len);
}

uint32_t UpdateCrc32(uint32_t PreviousCrc, const void* Buffer, size_t Len) {
  if (!Buffer) return PreviousCrc;
  const auto* p = static_cast<const uint8_t*>(Buffer);
#if defined(__x86_64__)
  if (Len >= 64 && HaveClmul()) return ~FoldClmul(~PreviousCrc, p, Len);
#endif
  return ~Slice16(~PreviousCrc, p, Len);
}

uint32_t Crc32String(std::string_view Text) {
  return Text.empty() ? 0 : UpdateCrc32(0, Text.data(), Text.size());
}

uint32_t UpdateAdler32(uint32_t Previous, const void* Buffer, size_t Len) {
  if (!Buffer) return 1;
  constexpr uint32_t kBase = 65521;
  constexpr size_t kNMax = 5552;  // the most bytes before the sums can overflow 32 bits
  uint32_t s1 = Previous & 0xFFFF, s2 = Previous >> 16;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  while (Len) {
    size_t n = Len < kNMax ? Len : kNMax;
    Len -= n;
    while (n--) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= kBase;
    s2 %= kBase;
  }
  return s2 << 16 | s1;
}

// ---- zlib glue ----------------------------------------------------------------------------------------

struct TZStreamRec {
  z_stream s;
};

namespace {
voidpf ZAlloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void ZFree(voidpf, voidpf address) { std::free(address); }
}  // namespace

bool DeflateInitChecked(TZStreamRec& Stream, int Level, bool ZlibHeader) {
  Stream.s.zalloc = &ZAlloc;
  Stream.s.zfree = &ZFree;
  Stream.s.opaque = nullptr;
  return deflateInit2(&Stream.s, Level, Z_DEFLATED, ZlibHeader ? MAX_WBITS : -MAX_WBITS, 8,
                      Z_DEFAULT_STRATEGY) >= 0;
}

int ZlibCheck(int Code, std::initializer_list<int> Accepted) {
  if (Code == Z_MEM_ERROR) throw std::bad_alloc();
  for (int a : Accepted)
    if (a == Code) return Code;
  plat::Dialogs().MessageDlg(RawUTF8(Int32ToUTF8(Code)), plat::TMsgDlgType::mtError, plat::mbOK, "KorZip");
  return Code;
}

// ---- compressor ----------------------------------------------------------------------------------------

namespace {
constexpr size_t kBufferOut = 65536;
const uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};
}  // namespace

TKorZipCompressor::TKorZipCompressor(TStream* outStream, int CompressionLevel, TKorZipCompressorFormat Format)
    : fDestStream(outStream),
      fStrm(std::make_unique<TZStreamRec>()),
      fGZFormat(Format == TKorZipCompressorFormat::szcfGZ),
      fBufferOut(new uint8_t[kBufferOut]) {
  std::memset(&fStrm->s, 0, sizeof fStrm->s);
  fStrm->s.next_out = fBufferOut.get();
  fStrm->s.avail_out = kBufferOut;
  if (!fDestStream) return;
  fInitialized = DeflateInitChecked(*fStrm, CompressionLevel, Format == TKorZipCompressorFormat::szcfZip);
  if (fInitialized && fGZFormat) {
    try {
      fDestStream->WriteBuffer(kGzipHeader, sizeof kGzipHeader);
    } catch (...) {
      deflateEnd(&fStrm->s);
      throw;
    }
  }
}

TKorZipCompressor::~TKorZipCompressor() {
  try {
    Finish();
  } catch (...) {
    // Destruction cannot report; callers that must know call Finish.
  }
}

void TKorZipCompressor::WriteOut(size_t Bytes) {
  if (Bytes) fDestStream->WriteBuffer(fBufferOut.get(), static_cast<int64_t>(Bytes));
  fStrm->s.next_out = fBufferOut.get();
  fStrm->s.avail_out = kBufferOut;
}

int64_t TKorZipCompressor::Write(const void* Buffer, int64_t Count) {
  if (!fInitialized || fFlushed || Count <= 0 || !Buffer) return 0;
  fCRC = UpdateCrc32(fCRC, Buffer, static_cast<size_t>(Count));
  const auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t left = Count;
  z_stream& s = fStrm->s;
  while (left > 0) {
    uInt piece = static_cast<uInt>(left < (1 << 30) ? left : (1 << 30));
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = piece;
    while (s.avail_in > 0) {
      if (ZlibCheck(deflate(&s, Z_NO_FLUSH), {Z_OK}) != Z_OK) throw EKorException("ZCompress");
      if (s.avail_out == 0) WriteOut(kBufferOut);
    }
    p += piece;
    left -= piece;
  }
  s.next_in = nullptr;
  s.avail_in = 0;
  return Count;
}

int64_t TKorZipCompressor::Read(void*, int64_t) { throw EAssertionFailed("TKorZipCompressor.Read"); }

int64_t TKorZipCompressor::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!fInitialized) return 0;
  if (Offset == 0 && Origin == soFromCurrent) return static_cast<int64_t>(fStrm->s.total_in);
  if (Offset == 0 && Origin == soFromBeginning && fStrm->s.total_in == 0) return 0;
  throw EAssertionFailed("TKorZipCompressor.Seek");
}

void TKorZipCompressor::Flush() {
  if (!fInitialized || fFlushed) return;
  fFlushed = true;
  z_stream& s = fStrm->s;
  for (;;) {
    int code = ZlibCheck(deflate(&s, Z_FINISH), {Z_OK, Z_STREAM_END});
    if (code == Z_STREAM_END || s.avail_out != 0) break;
    WriteOut(kBufferOut);
  }
  WriteOut(kBufferOut - s.avail_out);
}

void TKorZipCompressor::Finish() {
  if (fFinished) return;
  fFinished = true;
  if (!fInitialized) return;
  struct EndDeflate {
    z_stream* s;
    ~EndDeflate() { deflateEnd(s); }
  } end{&fStrm->s};
  Flush();
  if (fGZFormat) {
    uint32_t size = static_cast<uint32_t>(fStrm->s.total_in);
    uint8_t trailer[8];
    std::memcpy(trailer, &fCRC, 4);
    std::memcpy(trailer + 4, &size, 4);
    fDestStream->WriteBuffer(trailer, sizeof trailer);
  }
}

uint64_t TKorZipCompressor::SizeIn() const { return fStrm->s.total_in; }
uint64_t TKorZipCompressor::SizeOut() const { return fStrm->s.total_out; }

}  // namespace kor
