// Blowfish against its designer's published vectors and OpenSSL's BF_ecb_encrypt, Base64 against
// RFC 4648 and coreutils' base64, and the stored-password decoding of the settings.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <cstring>
#include <random>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixExcept.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

// Turns each pair of digits into one byte, "4EF9" into 4E F9; an odd last digit is dropped.
std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The reference result for one block. It reads exactly 8 bytes of block, so the caller must pass
// at least that many.
std::string OpenSslEcb(const std::string& key, const std::string& block, bool encrypt) {
  BF_KEY k;
  BF_set_key(&k, int(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  unsigned char out[8];
  BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(block.data()), out, &k, encrypt ? BF_ENCRYPT : BF_DECRYPT);
  return std::string(reinterpret_cast<char*>(out), 8);
}

// Works on its own copy, so callers keep their input. Counter 0 means plain ECB, and with the last
// argument true the result is the standard cipher that the vectors and OpenSSL give.
std::string Standard(std::string data, const std::string& key, bool encrypt) {
  BlowfishCryptBuffer(reinterpret_cast<uint8_t*>(data.data()), data.size(), encrypt, key, 0, true);
  return data;
}

// The designer's ECB vectors: key, plaintext, ciphertext.
const char* const kVectors[][3] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
};

TEST(QixCrypt, PublishedVectors) {
  for (const auto& v : kVectors) {
    const std::string key = Hex(v[0]), plain = Hex(v[1]), cipher = Hex(v[2]);
    EXPECT_EQ(Standard(plain, key, true), cipher) << v[0];
    EXPECT_EQ(Standard(cipher, key, false), plain) << v[0];
    // The padded decipherment in ECB gives the plaintext before its padding step.
    std::string d = cipher;
    BlowfishDecryptPadded(d, key, 0);
    const size_t n = uint8_t(plain.back());
    // Padding is n bytes of value n at the end. The last byte is n itself, so only the n - 1 bytes
    // before it are compared. The plaintext 1000000000000001 ends in 01 and keeps 7 bytes;
    // 1111111111111111 ends in 17, more than a block, and stays whole. The range test comes first
    // because 8 - n would wrap for a larger n and substr would throw.
    const bool padded = n == 1 || (n >= 2 && n <= 8 && plain.substr(8 - n, n - 1) == std::string(n - 1, char(n)));
    EXPECT_EQ(d, padded ? plain.substr(0, 8 - n) : plain) << v[0];
  }
}

TEST(QixCrypt, AgreesWithOpenSsl) {
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 rng(1993);
  for (int i = 0; i < 1000; ++i) {
    // Key lengths run from 1 to 72 bytes; 72 is the full size of Blowfish's 18 subkeys of 4 bytes.
    std::string key(1 + rng() % 72, '\0'), block(8, '\0');
    for (char& c : key) c = char(rng());
    for (char& c : block) c = char(rng());
    ASSERT_EQ(Standard(block, key, true), OpenSslEcb(key, block, true));
    // Any 8 bytes are a valid ciphertext, so the random block serves for deciphering as well.
    ASSERT_EQ(Standard(block, key, false), OpenSslEcb(key, block, false));
    // Little-endian word order is the standard cipher on the reversed block.
    std::string le = block;
    BlowfishEncryptStr(le, key);
    std::string rev(block.rbegin(), block.rend());
    std::string want = OpenSslEcb(key, rev, true);
    // OpenSSL's result is for the reversed block, so it is turned round again before comparing.
    ASSERT_EQ(le, std::string(want.rbegin(), want.rend()));
    BlowfishDecryptStr(le, key);
    ASSERT_EQ(le, block);
  }
}

TEST(QixCrypt, WholeBlocksOnly) {
  const std::string key = "secret";
  for (size_t len : {size_t(0), size_t(7), size_t(15)}) {
    std::string data(len, 'x'), e = data, d = data;
    BlowfishEncryptStr(e, key);
    BlowfishDecryptStr(d, key);
    // With 15 bytes, the 7 after the first block must be unchanged. The minimum keeps the start
    // position within the shorter strings, where substr would otherwise throw; there both sides
    // are empty and the checks below do the work.
    EXPECT_EQ(e.substr(std::min<size_t>(8, len)), data.substr(std::min<size_t>(8, len)));
    if (len < 8) {
      EXPECT_EQ(e, data);
      EXPECT_EQ(d, data);
      std::string p = data;
      // A nonzero counter must leave a part block alone too.
      BlowfishDecryptPadded(p, key, 5);
      EXPECT_EQ(p, data);
    } else {
      EXPECT_NE(e.substr(0, 8), data.substr(0, 8));
    }
  }
  // An empty password leaves the data alone instead of failing.
  std::string data = "12345678";
  BlowfishEncryptStr(data, "");
  EXPECT_EQ(data, "12345678");
}

TEST(QixCrypt, CounterModeAndPadding) {
  const std::string key = "server.example";
  // Counter 1: the first counter block is 01 00 00 00 00 00 00 01.
  std::string zeros(16, '\0');
  // Deciphering in counter mode XORs the data with the key stream, so zeros turn into the stream
  // itself.
  BlowfishDecryptPadded(zeros, key, 1);
  // The counter goes up by one per block: the second block enciphers the same bytes with 02 at the
  // end.
  const std::string stream = Standard(Hex("0100000000000001"), key, true) + Standard(Hex("0100000000000002"), key, true);
  // The padding step may cut the tail; the kept bytes are the key stream.
  EXPECT_EQ(zeros, stream.substr(0, zeros.size()));
  // Counter mode is its own inverse (checked with data that ends in no padding).
  std::string data = "counter mode text\x09\x09";
  std::string once = data;
  BlowfishCryptBuffer(reinterpret_cast<uint8_t*>(once.data()), once.size(), true, key, 0x1234, true);
  BlowfishDecryptPadded(once, key, 0x1234);
  EXPECT_EQ(once, data);

  // Each tail ends an 8-byte block, and kept is how much of the block must remain. 03 03 03 is cut
  // to 5 bytes, 02 03 03 is not since one of the three bytes differs, 00 and 09 are out of range,
  // and eight 08 leave nothing.
  struct Case {
    const char* tail;
    size_t kept;
  } cases[] = {{"\x01", 7}, {"\x03\x03\x03", 5}, {"\x02\x03\x03", 8}, {"\x09", 8}, {"\x00", 8}, {"\x08\x08\x08\x08\x08\x08\x08\x08", 0}};
  for (const auto& c : cases) {
    // strlen gives 0 for the tail that is a single zero byte, so its length is set to 1 by hand.
    const std::string tail(c.tail, c.tail[0] ? std::strlen(c.tail) : 1);
    const std::string plain = std::string(8 - tail.size(), 'p') + tail;
    std::string cipher = Standard(plain, key, true);
    BlowfishDecryptPadded(cipher, key, 0);
    EXPECT_EQ(cipher, plain.substr(0, c.kept));
  }
  std::string empty;
  BlowfishDecryptPadded(empty, key, 0);
  EXPECT_EQ(empty, "");
}

TEST(QixCrypt, Base64AgainstRfcAndCoreutils) {
  const char* const rfc[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : rfc) {
    EXPECT_EQ(Base64EncodeStr(v[0]), v[1]);
    EXPECT_EQ(Base64DecodeStr(v[1]), v[0]);
  }
  // The length decides, not the terminating zero of the text.
  EXPECT_EQ(Base64Encode("x", 0), "");
  // Lengths that are no multiple of four, "=" at the start or inside a group, more text after the
  // padding, and a foreign character: each gives an empty result, not a partly decoded one.
  for (const char* bad : {"abc", "Zm9", "Zm=v", "Zg==Zg==", "Zm9!", "=Zm9", "Z===", "Zm9vYg=a"})
    EXPECT_EQ(Base64DecodeStr(bad), "") << bad;

  std::mt19937 rng(4648);
  for (size_t len : {size_t(1), size_t(2), size_t(3), size_t(1000), size_t(65537)}) {
    std::string data(len, '\0');
    for (char& c : data) c = char(rng());
    // Without -w0 the tool would break its output into lines, and neither comparison below would
    // hold.
    auto r = qmtest::Run("base64 -w0", data);
    ASSERT_EQ(r.exitCode, 0) << "coreutils base64 is needed";
    EXPECT_EQ(Base64EncodeStr(data), r.output);
    EXPECT_EQ(Base64DecodeStr(r.output), data);
  }
}

// Base64 texts come from outside: whatever they hold, decoding gives bytes that encode back to
// the same text, or nothing.
TEST(QixCrypt, Base64DecodingOfArbitraryText) {
  std::mt19937 rng(64);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n -";
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 40, '\0');
    // Every fourth text is made of arbitrary bytes; the others draw mostly on valid characters, so
    // that more of them get past the first checks.
    for (char& c : text) c = i % 4 == 0 ? char(rng()) : alphabet[rng() % alphabet.size()];
    const std::string bytes = Base64DecodeStr(text);
    // Empty is the answer for refused text and for empty text alike, so there is nothing to encode
    // back.
    if (bytes.empty()) continue;
    // Only the lengths are compared. A decoder that skipped a line break or a space would give too
    // few bytes and fail here.
    ASSERT_EQ(Base64EncodeStr(bytes).size(), text.size()) << text;
  }
}

// What a tool that writes passwords into a settings resource does.
std::string EncodeStoredPassword(std::u16string_view password, std::u16string_view account, std::string_view server) {
  // Always adds 1 to 8 bytes: "s3cret" gets two bytes of value 2, and a text that already fills
  // its blocks gets eight of value 8. The decoder can therefore always tell padding from data.
  auto pad = [](std::string& s) { s.append(8 - s.size() % 8, char(8 - s.size() % 8)); };
  auto ctr = [](std::string& s, std::string_view key, uint64_t counter) {
    BlowfishCryptBuffer(reinterpret_cast<uint8_t*>(s.data()), s.size(), true, key, counter, true);
  };
  std::string s = WideToUtf8(password);
  pad(s);
  // The account is the key of the inner layer and the server that of the outer one, so decoding
  // has to undo the server's layer first. Each layer has its own padding: "s3cret" grows from 6 to
  // 8 and then to 16 bytes, which makes 24 Base64 characters.
  ctr(s, WideToUtf8(account), kPasswordCounter2);
  pad(s);
  ctr(s, server, kPasswordCounter1);
  return Base64EncodeStr(s);
}

TEST(QixCrypt, StoredPasswordsDecode) {
  // The cases cover a plain password, characters of two and four UTF-8 bytes in password and
  // account, and a password of exactly one block, which gets a whole block of padding in each
  // layer.
  struct Case {
    std::u16string password, account;
    std::string server;
  } cases[] = {{u"s3cret", u"reports", "smtp.example.org"},
               {u"p\u00E4ss w\u00F6rd \U0001F511", u"M\u00FCller", "mail.example"},
               {u"exactly8", u"a", "b"}};
  for (const auto& c : cases)
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(c.password, c.account, c.server), c.account, c.server),
              c.password);
  // The server name is part of the key, so the same stored text under another server must not give
  // the password.
  EXPECT_NE(DecodeStoredPassword(EncodeStoredPassword(u"s3cret", u"reports", "smtp"), u"reports", "other"), u"s3cret");
  // Without a server name there is no key: the text comes back undeciphered, nothing fails.
  EXPECT_NO_FATAL_FAILURE(DecodeStoredPassword("AAAAAAAAAAA=", u"", ""));
}

}  // namespace
}  // namespace qix
