#pragma once
// KorCrypto: SHA-256 (FIPS 180-4) and its lower-case hexadecimal text, used for users' password
// hashes and for session and sign-in exchanges. A context belongs to one thread at a time; the
// functions take no lock. The block function uses the processor's SHA extensions when it has them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/orm/KorTypes.h"

namespace kor {

using TSHA256Digest = std::array<uint8_t, 32>;

// A hash in progress: the eight hash words, the message length in bits, and the bytes of a block
// not yet processed (Index of them in Buffer).
struct TSHA256 {
  uint32_t Hash[8];
  uint64_t MLen;
  uint8_t Buffer[64];
  uint32_t Index;

  TSHA256() { Init(); }
  // The standard initial hash words; length and buffer cleared.
  void Init();
  // Appends Len bytes, processing every full block; a null Data does nothing.
  void Update(const void* Data, size_t Len);
  void Update(std::string_view Data) { Update(Data.data(), Data.size()); }
  // Pads (0x80, zeros, the 64-bit big-endian bit length), writes the digest as big-endian words and
  // starts again with Init, which also wipes the buffered message bytes.
  void Final(TSHA256Digest& Digest);
  // Init, Update and Final on a context of its own.
  static void Full(const void* Data, size_t Len, TSHA256Digest& Digest);
};

// SHA-256 of the whole text as 64 lower-case hexadecimal digits, most significant nibble first.
RawUTF8 Sha256Hex(std::string_view Data);

// HMAC-SHA-256 (RFC 2104) of Data under Key; a key longer than a block is hashed first.
void HmacSha256(std::string_view Key, std::string_view Data, TSHA256Digest& Digest);

// The block function in use. Tests select the portable one to check it on a processor that has the
// extensions; selecting the extensions where the processor lacks them is refused (false).
enum class TSha256Engine : uint8_t { sePortable, seShaExtensions };
TSha256Engine Sha256Engine();
bool SetSha256Engine(TSha256Engine Engine);

}  // namespace kor
