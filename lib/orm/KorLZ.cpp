#include "lib/orm/KorLZ.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/orm/KorTypes.h"

namespace kor {

namespace {

constexpr int kSlots = 4096;
constexpr int32_t kEmpty = -1;
// A match is at most 273 bytes; its length t counts the bytes after the first two (1 .. 271).
constexpr uint32_t kMaxT = 271;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t Load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
// Only bits 0..23 of v take part, so three known bytes are enough.
inline uint32_t Slot(uint32_t v) { return (v ^ (v >> 12)) & 0xFFF; }
inline uint32_t Slot3(const uint8_t* p) { return Slot(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16); }

// The bytes equal at a[t..] and b[t..] counted on from t, t staying below limit.
inline uint32_t ExtendMatch(const uint8_t* a, const uint8_t* b, uint32_t t, uint32_t limit) {
  while (limit - t >= 8) {
    uint64_t x = Load64(a + t) ^ Load64(b + t);
    if (x) return t + uint32_t(std::countr_zero(x) >> 3);
    t += 8;
  }
  while (t < limit && a[t] == b[t]) ++t;
  return t;
}

}  // namespace

int KorLZCompress(const void* Src, int64_t Size, void* Dest) {
  if (Size < 0 || Size > KorLZMaxPlainLen) throw EKorException("KorLZCompress: plain size %d out of range", Size);
  const auto* src = static_cast<const uint8_t*>(Src);
  auto* dst = static_cast<uint8_t*>(Dest);
  const uint32_t n = uint32_t(Size);
  uint8_t* out = dst;
  if (n < 0x8000) {
    Store16(out, n);
    out += 2;
  } else {
    Store16(out, (n & 0x7FFF) | 0x8000);
    Store16(out + 2, n >> 15);
    out += 4;
  }
  if (n == 0) return 2;

  uint8_t* ctrlAt = out;
  out += 4;
  uint32_t ctrl = 0, ctrlBit = 1;
  auto nextToken = [&] {
    if (ctrlBit == 0x80000000u) {
      Store32(ctrlAt, ctrl);
      ctrlAt = out;
      out += 4;
      ctrl = 0;
      ctrlBit = 1;
    } else {
      ctrlBit <<= 1;
    }
  };

  int32_t offsets[kSlots];
  uint32_t values[kSlots];
  std::fill_n(offsets, kSlots, kEmpty);

  uint32_t i = 0;
  // Tokens are searched while 11 bytes remain, so a match never reaches the last byte.
  if (n >= 11) {
    const uint32_t lastStart = n - 11;
    while (i <= lastStart) {
      const uint32_t v = Load32(src + i);
      const uint32_t s = Slot(v);
      const int32_t o = offsets[s];
      const uint32_t c = values[s];
      offsets[s] = int32_t(i);
      values[s] = v;
      if (o == kEmpty || ((v ^ c) & 0xFFFFFF) != 0 || i - uint32_t(o) <= 2) {
        *out++ = src[i++];
      } else {
        ctrl |= ctrlBit;
        const uint32_t limit = std::min(n - i - 3, kMaxT);
        const uint32_t t = ExtendMatch(src + o + 2, src + i + 2, 1, limit);
        i += t + 2;
        if (t <= 15) {
          Store16(out, (s << 4) | t);
          out += 2;
        } else {
          Store16(out, s << 4);
          out[2] = uint8_t(t - 16);
          out += 3;
        }
      }
      nextToken();
    }
  }
  while (i < n) {
    *out++ = src[i++];
    nextToken();
  }
  Store32(ctrlAt, ctrl);
  return int(out - dst);
}

int KorLZDecompressDestLen(const void* Comp, int64_t CompLen) {
  const auto* in = static_cast<const uint8_t*>(Comp);
  if (!in || CompLen < 2) return -1;
  uint32_t n = Load16(in);
  if (n & 0x8000) {
    if (CompLen < 4) return -1;
    n = (n & 0x7FFF) | Load16(in + 2) << 15;
  }
  return int(n);
}

int KorLZDecompress(const void* Comp, int64_t CompLen, void* Dest, int64_t DestLen) {
  const int plain = KorLZDecompressDestLen(Comp, CompLen);
  if (plain <= 0) return plain;
  if (!Dest || plain > DestLen) return -1;
  const auto* in = static_cast<const uint8_t*>(Comp);
  const uint8_t* const inEnd = in + CompLen;
  in += (Load16(in) & 0x8000) ? 4 : 2;
  auto* dst = static_cast<uint8_t*>(Dest);
  uint8_t* out = dst;
  uint8_t* const outEnd = dst + plain;

  int32_t offsets[kSlots];
  std::fill_n(offsets, kSlots, kEmpty);
  // The last position entered: the decoder enters a position once its first three bytes are
  // known, so it lags two bytes behind, and skips the positions inside matches as the compressor did.
  int32_t last = -1;

  while (in < inEnd) {
    if (inEnd - in < 4) return -1;
    uint32_t ctrl = Load32(in);
    in += 4;
    int k = 0;
    while (k < 32 && in < inEnd) {
      if (!(ctrl & 1)) {
        // A run of literals is copied at once; then every position whose first three bytes are
        // now known is entered, one per literal as a byte-wise decoder would.
        uint32_t run = std::min<uint32_t>(ctrl ? std::countr_zero(ctrl) : 32, uint32_t(32 - k));
        run = std::min<uint32_t>(run, uint32_t(inEnd - in));
        if (run > uint32_t(outEnd - out)) return -1;
        if (outEnd - out >= 32 && inEnd - in >= 32) {
          // Fixed-size copies; the bytes beyond the run are written again by what follows.
          std::memcpy(out, in, 16);
          std::memcpy(out + 16, in + 16, 16);
        } else {
          std::memcpy(out, in, run);
        }
        out += run;
        in += run;
        k += int(run);
        ctrl = run < 32 ? ctrl >> run : 0;
        const int32_t known = int32_t(out - dst) - 3;
        int32_t x = last + 1;
        for (; x < known; ++x) offsets[Slot(Load32(dst + x))] = x;  // four bytes written
        if (x == known) offsets[Slot3(dst + x)] = x;
        last = std::max(last, known);
        continue;
      }
      ++k;
      ctrl >>= 1;
      if (inEnd - in < 2) return -1;
      const uint32_t w = Load16(in);
      in += 2;
      uint32_t len = w & 15;
      if (len == 0) {
        if (in == inEnd) return -1;
        len = uint32_t(*in++) + 18;
      } else {
        len += 2;
      }
      const int32_t o = offsets[w >> 4];
      if (o == kEmpty || len > uint32_t(outEnd - out)) return -1;
      const int32_t pos = int32_t(out - dst);
      const uint8_t* from = dst + o;
      const uint32_t distance = uint32_t(pos - o);
      // Copied forward in steps no longer than the distance, so a source that overlaps what this
      // match writes repeats the output with that period. Steps of 16 bytes may write past the
      // match while the destination has room; what follows writes those bytes again.
      if (distance >= 16 && uint32_t(outEnd - out) >= ((len + 15) & ~15u)) {
        for (uint32_t j = 0; j < len; j += 16) std::memcpy(out + j, from + j, 16);
      } else if (distance >= len) {
        std::memcpy(out, from, len);
      } else {
        uint32_t j = 0;
        if (distance >= 8)
          for (; j + 8 <= len; j += 8) std::memcpy(out + j, from + j, 8);
        for (; j < len; ++j) out[j] = from[j];
      }
      for (int32_t x = last + 1; x <= pos; ++x) offsets[Slot3(dst + x)] = x;
      out += len;
      last = int32_t(out - dst) - 1;
    }
  }
  return out == outEnd ? plain : -1;
}

}  // namespace kor
