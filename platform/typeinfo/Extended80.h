#pragma once
// The 10-byte extended-precision float of stored binary forms (the 80-bit x87 layout: a 64-bit
// significand with its integer bit, a 15-bit biased exponent and the sign, little-endian), encoded
// and decoded field by field so that the bytes do not depend on how this compiler lays out
// `long double`. Pure functions, any thread.

#include <cstdint>

namespace plat {

// Zeros, infinities and subnormals keep their sign; a NaN becomes the quiet NaN of its sign (its
// payload is not kept).
void ExtendedToBytes10(long double value, uint8_t out[10]);
// Unnormal encodings (integer bit clear with a non-zero exponent) read by the same formula as
// normal ones; a NaN reads as a quiet NaN of its sign.
long double Bytes10ToExtended(const uint8_t in[10]);

}  // namespace plat
