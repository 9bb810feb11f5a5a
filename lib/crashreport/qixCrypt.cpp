/*
 * Enciphers and deciphers byte buffers in place with Blowfish and converts bytes to and from
 * Base64. BlowfishCryptBuffer does the ciphering: it expands the password into a key schedule on
 * each call, then either runs the 8-byte blocks through the cipher or, with a counter other than
 * 0, XORs them with enciphered counter values. The string functions around it fix its options, and
 * BlowfishDecryptPadded also removes padding.
 */
#include "lib/crashreport/qixCrypt.h"

#include <cstring>

#include "lib/crashreport/qixCryptTables.h"

namespace qix {
namespace {

struct Blowfish {
  uint32_t P[18];
  uint32_t S[4][256];

  uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xFF]) ^ S[2][(x >> 8) & 0xFF]) + S[3][x & 0xFF];
  }
  void Encipher(uint32_t& l, uint32_t& r) const {
    // Two rounds per pass with the halves trading roles, which saves the swap after each round.
    // The P entries run from 0 up; Decipher takes them from 17 down.
    for (int i = 0; i < 16; i += 2) {
      l ^= P[i];
      r ^= F(l);
      r ^= P[i + 1];
      l ^= F(r);
    }
    l ^= P[16];
    r ^= P[17];
    std::swap(l, r);
  }
  void Decipher(uint32_t& l, uint32_t& r) const {
    for (int i = 17; i > 1; i -= 2) {
      l ^= P[i];
      r ^= F(l);
      r ^= P[i - 1];
      l ^= F(r);
    }
    l ^= P[1];
    r ^= P[0];
    std::swap(l, r);
  }
  explicit Blowfish(std::string_view key) {
    std::memcpy(P, kBlowfishInitP, sizeof P);
    std::memcpy(S, kBlowfishInitS, sizeof S);
    // The key bytes repeat until the 18 words are filled: abc gives abca, bcab and so on. The key
    // must not be empty because of the modulo; BlowfishCryptBuffer returns before that.
    size_t j = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t w = 0;
      for (int k = 0; k < 4; ++k) {
        w = (w << 8) | uint8_t(key[j]);
        j = (j + 1) % key.size();
      }
      P[i] ^= w;
    }
    // Each result is the input of the next step and replaces table entries that step already uses,
    // so the order, P and then the S boxes, is part of the key schedule.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
      Encipher(l, r);
      P[i] = l;
      P[i + 1] = r;
    }
    for (auto& box : S)
      for (int i = 0; i < 256; i += 2) {
        Encipher(l, r);
        box[i] = l;
        box[i + 1] = r;
      }
  }
};

uint32_t LoadBE(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t LoadLE(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
void StoreBE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void StoreLE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void BlowfishCryptBuffer(uint8_t* data, size_t length, bool encipher, std::string_view password, uint64_t counter,
                         bool standardOrder) {
  if (password.empty() || length < 8) return;
  const Blowfish bf(password);
  uint8_t ctr[8];
  // The lowest byte of counter goes first, but the step below counts up from the last byte and
  // before use: counter 1 enciphers 01 00 00 00 00 00 00 01 for the first block.
  for (int i = 0; i < 8; ++i) ctr[i] = uint8_t(counter >> (8 * i));
  // A tail of fewer than 8 bytes stays as it is: of 20 bytes 16 are processed.
  for (size_t off = 0; off + 8 <= length; off += 8) {
    uint8_t* block = data + off;
    if (counter != 0) {
      // The counter block counts as a big-endian number over its eight bytes.
      for (int i = 7; i >= 0 && ++ctr[i] == 0; --i) {
      }
      uint32_t l = LoadBE(ctr), r = LoadBE(ctr + 4);
      bf.Encipher(l, r);
      uint8_t key[8];
      StoreBE(key, l);
      StoreBE(key + 4, r);
      // XOR undoes itself, so this mode ignores encipher and standardOrder.
      for (int i = 0; i < 8; ++i) block[i] ^= key[i];
      continue;
    }
    uint32_t l, r;
    if (standardOrder) {
      l = LoadBE(block);
      r = LoadBE(block + 4);
    } else {
      // The block is taken as one little-endian 64-bit number, with the upper half as l.
      l = LoadLE(block + 4);
      r = LoadLE(block);
    }
    encipher ? bf.Encipher(l, r) : bf.Decipher(l, r);
    if (standardOrder) {
      StoreBE(block, l);
      StoreBE(block + 4, r);
    } else {
      StoreLE(block + 4, l);
      StoreLE(block, r);
    }
  }
}

void BlowfishEncryptStr(std::string& data, std::string_view password) {
  BlowfishCryptBuffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), true, password, 0, false);
}

void BlowfishDecryptStr(std::string& data, std::string_view password) {
  BlowfishCryptBuffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), false, password, 0, false);
}

void BlowfishDecryptPadded(std::string& data, std::string_view password, uint64_t counter) {
  if (data.empty()) return;
  BlowfishCryptBuffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), false, password, counter, true);
  const size_t n = uint8_t(data.back());
  if (n == 1) {
    data.pop_back();
  } else if (n >= 2 && n <= 8 && data.size() >= n) {
    // The last byte is n already; the n - 1 before it must match, or the data stays whole. An end
    // of 03 03 03 loses three bytes.
    for (size_t i = data.size() - n; i + 1 < data.size(); ++i)
      if (uint8_t(data[i]) != n) return;
    data.resize(data.size() - n);
  }
}

std::string Base64Encode(const void* data, int64_t length) {
  if (!data || length <= 0) return {};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(size_t((length + 2) / 3 * 4));
  int64_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes become four 6-bit indexes: 01 02 03 gives 0, 16, 8, 3 and so AQID.
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (length - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64EncodeStr(std::string_view data) { return Base64Encode(data.data(), int64_t(data.size())); }

std::string Base64DecodeStr(std::string_view text) {
  // Empty and malformed text both give an empty string.
  if (text.empty() || text.size() % 4 != 0) return {};
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool lastGroup = g + 4 == text.size();
    int pad = 0;
    // An equals sign counts as padding only at the end of the last group; elsewhere value gives -1
    // and the text is refused. AQ== has pad 2 and yields the one byte 01.
    if (lastGroup) pad = (text[g + 3] == '=') + (text[g + 3] == '=' && text[g + 2] == '=');
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : value(text[g + size_t(k)]);
      if (d < 0) return {};
      v = (v << 6) | uint32_t(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

}  // namespace qix
