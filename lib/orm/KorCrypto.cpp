/*
 * Computes SHA-256 digests, their hexadecimal text and HMAC-SHA-256. Update gathers message bytes
 * into 64-byte blocks and Final adds the padding; both pass whole blocks to a block function
 * reached through one process-wide atomic pointer, which can be switched at run time. Both block
 * functions take and leave the eight state words in the same order, so a hash begun with one may
 * go on with the other. Final re-initialises the context, which lets HmacSha256 run its two passes
 * on one object.
 */
#include "lib/orm/KorCrypto.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kor {

namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The alignment is required: CompressShaNi reads four constants at a time with _mm_load_si128,
// which faults on an address that is not a multiple of 16.
alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void CompressPortable(uint32_t* H, const uint8_t* Data, size_t Blocks) {
  for (; Blocks; --Blocks, Data += 64) {
    uint32_t W[64];
    for (int i = 0; i < 16; ++i) W[i] = GetBE32(Data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Ror(W[i - 15], 7) ^ Ror(W[i - 15], 18) ^ (W[i - 15] >> 3);
      uint32_t s1 = Ror(W[i - 2], 17) ^ Ror(W[i - 2], 19) ^ (W[i - 2] >> 10);
      W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + W[i];
      uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // t1 and t2 already hold what is needed from the old values; the shift then runs from h to a
      // so that no variable is overwritten before its neighbour has taken it.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
  }
}

#if defined(__x86_64__)

// The SHA extensions work on the state as the two halves ABEF and CDGH and do two rounds per
// instruction; the message schedule advances four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(uint32_t* H, const uint8_t* Data, size_t Blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0xB1);  // CDAB
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H + 4)), 0x1B);  // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; Blocks; --Blocks, Data += 64) {
    const __m128i abefSave = state0, cdghSave = state1;
    __m128i m[4];
#pragma GCC unroll 16
    // Each pass does four rounds. m is a ring of the last 16 schedule words, four per vector, so
    // m[i & 3] holds W[4i] to W[4i + 3].
    for (int i = 0; i < 16; ++i) {
      if (i < 4)
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * i)), byteSwap);
      __m128i msg = _mm_add_epi32(m[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * i)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Finishes the four words of the next pass: i = 3 makes W[16] to W[19], i = 14 the last
      // ones, W[60] to W[63].
      if (i >= 3 && i <= 14) {
        __m128i& next = m[(i + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[i & 3], m[(i + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, m[i & 3]);
      }
      // The instruction reads only the two low words of its message operand, so 0x0E moves the
      // upper two down for the third and fourth round.
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
      // Must follow the step above, which still reads this vector unchanged for the words seven
      // places back; from here on it is a partial sum for the pass three ahead.
      if (i >= 1 && i <= 12) m[(i + 3) & 3] = _mm_sha256msg1_epu32(m[(i + 3) & 3], m[i & 3]);
    }
    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H + 4), state1);
}

// Besides SHA itself, CompressShaNi needs SSSE3 for the byte shuffle and alignment and SSE4.1 for
// the blend, so all three are tested; a CPUID leaf that the processor does not offer counts as no.
bool HaveShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

#else

void CompressShaNi(uint32_t* H, const uint8_t* Data, size_t Blocks) { CompressPortable(H, Data, Blocks); }
bool HaveShaExtensions() { return false; }

#endif

using TCompress = void (*)(uint32_t*, const uint8_t*, size_t);

// The static is set on the first call, so hashing also works from another file's static
// initialiser. Relaxed loads are enough, since the pointer publishes no data.
std::atomic<TCompress>& Compress() {
  static std::atomic<TCompress> fn{HaveShaExtensions() ? &CompressShaNi : &CompressPortable};
  return fn;
}

}  // namespace

void TSHA256::Init() {
  std::memcpy(Hash, kInit, sizeof Hash);
  MLen = 0;
  Index = 0;
  // Not a plain memset: the wipe at the end of Final must stay even for a context about to die.
  explicit_bzero(Buffer, sizeof Buffer);
}

// Tops up a partly filled buffer, hashes whole blocks straight from the caller's memory and keeps
// the rest, so Index is below 64 on return. With Index 60 and 100 new bytes, 4 complete the block,
// 64 go directly and 32 stay buffered.
void TSHA256::Update(const void* Data, size_t Len) {
  if (!Data || !Len) return;
  const auto* p = static_cast<const uint8_t*>(Data);
  MLen += uint64_t(Len) * 8;
  const TCompress compress = Compress().load(std::memory_order_relaxed);
  if (Index) {
    size_t n = std::min<size_t>(64 - Index, Len);
    std::memcpy(Buffer + Index, p, n);
    Index += uint32_t(n);
    p += n;
    Len -= n;
    if (Index < 64) return;
    compress(Hash, Buffer, 1);
    Index = 0;
  }
  if (size_t blocks = Len / 64) {
    compress(Hash, p, blocks);
    p += blocks * 64;
    Len -= blocks * 64;
  }
  std::memcpy(Buffer, p, Len);
  Index = uint32_t(Len);
}

void TSHA256::Final(TSHA256Digest& Digest) {
  const TCompress compress = Compress().load(std::memory_order_relaxed);
  const uint64_t bits = MLen;
  Buffer[Index++] = 0x80;
  // The bit length takes the last 8 bytes of a block. A 55-byte message plus 0x80 ends at 56 and
  // fits one block; with 56 bytes Index is 57, so this block is zero-filled and the length goes
  // into another.
  if (Index > 56) {
    std::memset(Buffer + Index, 0, 64 - Index);
    compress(Hash, Buffer, 1);
    Index = 0;
  }
  std::memset(Buffer + Index, 0, 56 - Index);
  for (int i = 0; i < 8; ++i) Buffer[56 + i] = uint8_t(bits >> (56 - 8 * i));
  compress(Hash, Buffer, 1);
  for (int i = 0; i < 8; ++i) {
    Digest[size_t(4 * i)] = uint8_t(Hash[i] >> 24);
    Digest[size_t(4 * i + 1)] = uint8_t(Hash[i] >> 16);
    Digest[size_t(4 * i + 2)] = uint8_t(Hash[i] >> 8);
    Digest[size_t(4 * i + 3)] = uint8_t(Hash[i]);
  }
  Init();
}

void TSHA256::Full(const void* Data, size_t Len, TSHA256Digest& Digest) {
  TSHA256 ctx;
  ctx.Update(Data, Len);
  ctx.Final(Digest);
}

RawUTF8 Sha256Hex(std::string_view Data) {
  TSHA256Digest d;
  TSHA256::Full(Data.data(), Data.size(), d);
  static constexpr char kDigits[] = "0123456789abcdef";
  RawUTF8 hex(64, '\0');
  for (size_t i = 0; i < d.size(); ++i) {
    hex[2 * i] = kDigits[d[i] >> 4];
    hex[2 * i + 1] = kDigits[d[i] & 15];
  }
  return hex;
}

void HmacSha256(std::string_view Key, std::string_view Data, TSHA256Digest& Digest) {
  uint8_t k[64] = {};
  if (Key.size() > sizeof k) {
    TSHA256Digest kd;
    TSHA256::Full(Key.data(), Key.size(), kd);
    std::memcpy(k, kd.data(), kd.size());
  } else if (!Key.empty()) {
    std::memcpy(k, Key.data(), Key.size());
  }
  uint8_t pad[64];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
  TSHA256 h;
  h.Update(pad, sizeof pad);
  h.Update(Data);
  TSHA256Digest inner;
  h.Final(inner);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
  h.Update(pad, sizeof pad);
  h.Update(inner.data(), inner.size());
  h.Final(Digest);
}

TSha256Engine Sha256Engine() {
  return Compress().load() == &CompressPortable ? TSha256Engine::sePortable : TSha256Engine::seShaExtensions;
}

// The switch applies to the whole process; an Update already running finishes with the pointer it
// loaded.
bool SetSha256Engine(TSha256Engine Engine) {
  if (Engine == TSha256Engine::sePortable) {
    Compress().store(&CompressPortable);
    return true;
  }
  if (!HaveShaExtensions()) return false;
  Compress().store(&CompressShaNi);
  return true;
}

}  // namespace kor
