#pragma once
// The crash reporter's cipher and Base64: Blowfish (64-bit blocks, 16 rounds) as its designer
// published it, used to decipher passwords stored in the settings and the debug information, and
// RFC 4648 Base64 for the mail and upload transports.
//
// Every call runs the key schedule on tables of its own, so any thread may call these at any time;
// no lock is taken and no key is kept.

#include <cstdint>
#include <string>
#include <string_view>

namespace qix {

// The shared worker: enciphers or deciphers the whole 8-byte blocks of `data` in place (a shorter
// tail stays as it is). With a non-zero counter the blocks are combined with the enciphered
// counter (counter mode, its own inverse); `standardOrder` reads each half big-endian (the byte
// order of the published vectors), else the block is taken little-endian. An empty password leaves
// the data unchanged.
void BlowfishCryptBuffer(uint8_t* data, size_t length, bool encipher, std::string_view password,
                         uint64_t counter, bool standardOrder);

// ECB in little-endian word order, in place.
void BlowfishEncryptStr(std::string& data, std::string_view password);
void BlowfishDecryptStr(std::string& data, std::string_view password);
// Deciphers in standard byte order (ECB for counter 0, counter mode otherwise), then removes a
// valid padding (n = last byte, 1..8, the n - 1 bytes before it equal to n).
void BlowfishDecryptPadded(std::string& data, std::string_view password, uint64_t counter);

std::string Base64Encode(const void* data, int64_t length);
std::string Base64EncodeStr(std::string_view data);
// Empty for a length that is 0 or not a multiple of 4, a character outside the alphabet, or
// padding anywhere but at the end of the last group.
std::string Base64DecodeStr(std::string_view text);

}  // namespace qix
