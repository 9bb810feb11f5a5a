/*
 * Converts between a long double and ten little-endian bytes by arithmetic alone, never through
 * the number's own memory. Encoding settles NaN, infinity and zero first, then splits the
 * magnitude into a 64-bit significand and a biased exponent for Store to lay out. Decoding gathers
 * both fields, scales the significand by a power of two and applies the sign last.
 */
#include "platform/typeinfo/Extended80.h"

#include <cmath>
#include <limits>

namespace plat {
namespace {
constexpr int kBias = 16383;
// A subnormal is significand x 2^(1 - bias - 63).
constexpr int kSubnormalShift = kBias - 1 + 63;

void Store(uint8_t out[10], uint64_t significand, uint16_t signAndExponent) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(significand >> (8 * i));
  out[8] = static_cast<uint8_t>(signAndExponent);
  out[9] = static_cast<uint8_t>(signAndExponent >> 8);
}
}  // namespace

void ExtendedToBytes10(long double value, uint8_t out[10]) {
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  if (std::isnan(value)) return Store(out, 0xC000000000000000ull, sign | 0x7FFF);
  if (std::isinf(value)) return Store(out, 0x8000000000000000ull, sign | 0x7FFF);
  if (value == 0) return Store(out, 0, sign);
  long double mag = std::fabs(value);
  int e = 0;
  long double m = std::frexp(mag, &e);  // mag = m x 2^e, m in [0.5, 1)
  // frexp's fraction is half the 1.x form, hence the minus one: 1.0 comes back as 0.5 with e = 1,
  // giving biased 16383 and significand 2^63.
  int biased = e - 1 + kBias;
  if (biased <= 0) {  // below the smallest normal: exponent field 0, no integer bit
    auto s = static_cast<uint64_t>(std::ldexp(mag, kSubnormalShift));
    return Store(out, s, sign);
  }
  if (biased >= 0x7FFF) return Store(out, 0x8000000000000000ull, sign | 0x7FFF);  // overflow
  auto s = static_cast<uint64_t>(std::ldexp(m, 64));  // the integer bit lands in bit 63
  Store(out, s, static_cast<uint16_t>(sign | biased));
}

long double Bytes10ToExtended(const uint8_t in[10]) {
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s |= static_cast<uint64_t>(in[i]) << (8 * i);
  const uint16_t se = static_cast<uint16_t>(in[8] | (in[9] << 8));
  const bool negative = (se & 0x8000) != 0;
  const int biased = se & 0x7FFF;
  long double v;
  if (biased == 0x7FFF) {
    // The shift drops the integer bit, so infinity is recognised whether or not that bit is set.
    v = (s << 1) == 0 ? std::numeric_limits<long double>::infinity()
                      : std::numeric_limits<long double>::quiet_NaN();
  } else if (biased == 0) {
    v = std::ldexp(static_cast<long double>(s), -kSubnormalShift);
  } else {
    v = std::ldexp(static_cast<long double>(s), biased - kBias - 63);
  }
  return negative ? -v : v;
}

}  // namespace plat
