#include "lib/orm/KorZip.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "platform/Dialogs.h"

namespace kor {

// ---- CRC-32 ----------------------------------------------------------------------------------------

namespace {

struct Crc32TableSet {
  uint32_t t[8][256];
};

constexpr Crc32TableSet MakeCrc32Tables() {
  Crc32TableSet s{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    s.t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t prev = s.t[k - 1][i];
      s.t[k][i] = s.t[0][prev & 0xFF] ^ (prev >> 8);
    }
  return s;
}

constexpr Crc32TableSet kCrc32 = MakeCrc32Tables();

}  // namespace

const uint32_t (&Crc32Tables())[8][256] { return kCrc32.t; }

uint32_t UpdateCrc32(uint32_t PreviousCrc, const void* Buffer, size_t Len) {
  if (!Buffer) return PreviousCrc;
  const auto& t = kCrc32.t;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  uint32_t c = ~PreviousCrc;
  while (Len && (reinterpret_cast<uintptr_t>(p) & 3)) {
    c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    --Len;
  }
  while (Len >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    a ^= c;
    c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
        t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    Len -= 8;
  }
  while (Len--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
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
