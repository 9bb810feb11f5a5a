#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/typeinfo/Extended80.h"

namespace {

// The first 10 bytes of the compiler's own x86-64 long double: the reference the codec must match.
std::string NativeBytes(long double v) {
  unsigned char raw[sizeof(long double)] = {};
  std::memcpy(raw, &v, sizeof v);
  return std::string(reinterpret_cast<const char*>(raw), 10);
}

std::string CodecBytes(long double v) {
  uint8_t out[10];
  plat::ExtendedToBytes10(v, out);
  return std::string(reinterpret_cast<const char*>(out), 10);
}

TEST(Extended80Test, BytesAgreeWithTheNativeLongDouble) {
  static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended precision expected");
  using L = std::numeric_limits<long double>;
  const long double cases[] = {
      0.0L, -0.0L, 1.0L, -1.0L, 0.1L, 1.5e300L, -2.5e-300L,
      static_cast<long double>(std::numeric_limits<double>::max()),
      static_cast<long double>(std::numeric_limits<double>::denorm_min()),
      static_cast<long double>(std::numeric_limits<double>::min()),
      L::denorm_min(), -L::denorm_min(), L::min() / 2, L::min(), L::max(), -L::max(),
      L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(),
      3.14159265358979323846264338327950288L, 12345678901234567890.0L};
  for (long double v : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<double>(v));
    EXPECT_EQ(CodecBytes(v), NativeBytes(v));
    uint8_t bytes[10];
    plat::ExtendedToBytes10(v, bytes);
    long double back = plat::Bytes10ToExtended(bytes);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(back));
      EXPECT_EQ(std::signbit(back), std::signbit(v));
    } else {
      EXPECT_EQ(NativeBytes(back), NativeBytes(v));  // bit-exact, the sign of zero included
    }
  }
}

TEST(Extended80Test, EveryNativeEncodingReadsBack) {
  // Random bit patterns of the native format (valid exponents, integer bit as the format wants)
  // decode to the value the hardware sees in the same bytes.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 4000; ++i) {
    uint8_t bytes[10];
    uint64_t s = next();
    uint16_t se = static_cast<uint16_t>(next() % 0x7FFF);  // no infinities or NaNs
    if (se == 0) s &= ~(1ull << 63);                       // subnormal: no integer bit
    else s |= 1ull << 63;                                  // normal: integer bit set
    se |= (next() & 1) ? 0x8000 : 0;
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(s >> (8 * k));
    bytes[8] = static_cast<uint8_t>(se);
    bytes[9] = static_cast<uint8_t>(se >> 8);
    long double native = 0;
    std::memcpy(&native, bytes, 10);
    long double decoded = plat::Bytes10ToExtended(bytes);
    ASSERT_EQ(NativeBytes(decoded), NativeBytes(native)) << i;
    ASSERT_EQ(CodecBytes(native), std::string(reinterpret_cast<const char*>(bytes), 10)) << i;
  }
}

}  // namespace
