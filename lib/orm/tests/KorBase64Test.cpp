/*
 * Checks the hexadecimal, Base64, case-folding and whole-file helpers against fixed expected
 * values. Most tests feed literals or small tables to one helper and then its inverse, so that a
 * writer and its reader are held to the same format. Bad input is expected to come back as false,
 * an empty string or -1, not as an exception. The file tests work in a temporary folder of their
 * own and share no state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <cstring>
#include <string>

#include "lib/orm/KorBase64.h"
#include "platform/DateTime.h"
#include "testsupport/TestSupport.h"

using namespace kor;

TEST(KorHex, WritersAndReaders) {
  const uint8_t bin[] = {0x0A, 0x1B, 0xFF, 0x00};
  char hex[9] = {};
  BinToHex(bin, hex, 4);
  EXPECT_STREQ(hex, "0A1BFF00");
  // The display form starts with the last byte, as a little-endian number is read: 0A 1B FF 00
  // becomes 00FF1B0A.
  BinToHexDisplay(bin, hex, 4);
  EXPECT_STREQ(hex, "00FF1B0A");

  uint8_t out[4] = {};
  EXPECT_TRUE(HexToBin("0a1B", out, 2));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  // Without an output buffer the call only validates the digits.
  EXPECT_TRUE(HexToBin("0a1B", nullptr, 2));

  // The count is in output bytes, so 2 needs four digits and "ab" is too short, while a count of 0
  // accepts even an empty text.
  struct {
    const char* hex;
    size_t bytes;
    bool ok;
  } cases[] = {{"0G", 1, false}, {"G0", 1, false}, {"abcd", 2, true}, {"ab", 2, false},  // text too short
               {"", 1, false},   {"", 0, true}};
  for (auto& c : cases) EXPECT_EQ(HexToBin(c.hex, out, c.bytes), c.ok) << c.hex;

  // The first digit pair lands in the last byte: 12 goes to out[3] and 78 to out[0].
  EXPECT_TRUE(HexDisplayToBin("12345678", out, 4));
  EXPECT_EQ(out[0], 0x78);
  EXPECT_EQ(out[3], 0x12);
  EXPECT_FALSE(HexDisplayToBin("123", out, 2));

  EXPECT_EQ(CardinalToHex(255), "000000FF");
  EXPECT_EQ(CardinalToHex(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(PointerToHex(nullptr), "0000000000000000");
  EXPECT_EQ(PointerToHex(reinterpret_cast<void*>(uintptr_t(0x7F0012345678))), "00007F0012345678");
}

TEST(KorBase64, EncodeAndLengths) {
  EXPECT_EQ(BinToBase64("", 0), "");
  EXPECT_EQ(BinToBase64(std::string(1, '\0')), "AA==");
  EXPECT_EQ(BinToBase64("abc", 3), "YWJj");
  EXPECT_EQ(BinToBase64("ab", 2), "YWI=");
  EXPECT_EQ(BinToBase64WithMagic("abc"), "\xEF\xBF\xB0YWJj");
  EXPECT_EQ(BinToBase64WithMagic(""), "");
  // The standard alphabet would give "+/8="; the URI form writes - and _ for + and / and drops the
  // padding.
  EXPECT_EQ(BinToBase64URI("\xFB\xFF", 2), "-_8");

  // The length is worked out without a full check of the text: "QQ==QUJD" is invalid yet yields 8
  // / 4 * 3 = 6. A nonzero length is therefore no proof of valid input.
  struct {
    const char* text;
    bool valid;
    size_t length;
  } cases[] = {
      {"QUJD", true, 3}, {"QQ==", true, 1}, {"QUI=", true, 2}, {"QUJ", false, 0},
      {"", false, 0},    {"QQ==QUJD", false, 6},  // "=" before the last four bytes
      {"QU!D", false, 1}, {"QUJDQQ==", true, 4},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsBase64(c.text, std::strlen(c.text)), c.valid) << c.text;
    EXPECT_EQ(Base64ToBinLength(c.text, std::strlen(c.text)), c.length) << c.text;
  }
}

TEST(KorBase64, DecodeFailsCleanlyOnBadInput) {
  EXPECT_EQ(Base64ToBin("QUJD"), "ABC");
  EXPECT_EQ(Base64ToBin("QUJDQQ=="), "ABCA");
  EXPECT_EQ(Base64ToBin(""), "");

  // Text that is not Base64 decodes to nothing rather than to a partly filled buffer.
  const char* bad[] = {"QUJ", "QU!D", "QQ==QUJD", "=QUJ", "Q=JD", "QQ=A", "QUJD\n"};
  for (const char* t : bad) {
    // Starts non-empty, so that a failed decode which left the old content in place would be
    // noticed.
    RawByteString bin("stale");
    EXPECT_FALSE(Base64ToBin(t, bin)) << t;
    EXPECT_TRUE(bin.empty()) << t;
    EXPECT_EQ(Base64ToBin(t), "") << t;
  }
  RawByteString bin;
  // Empty text succeeds with an empty result; only the Boolean form tells this from a failure.
  EXPECT_TRUE(Base64ToBin("", bin));

  uint8_t out[6];
  // The last argument counts groups of four characters, each giving up to three bytes, hence
  // out[6] for 2 groups.
  EXPECT_TRUE(Base64Decode("QUJDQQ==", out, 2));
  EXPECT_FALSE(Base64Decode("QQ==QUJD", out, 2));  // padding before the last group
  EXPECT_FALSE(Base64Decode("Q!JD", out, 1));

  // All 256 byte values and every length modulo 3 round-trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string data = all.substr(0, n);
    RawByteString b64 = BinToBase64(data);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(b64.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64ToBin(b64), data);
  }
}

TEST(KorBase64, CaseCopies) {
  EXPECT_EQ(UpperCaseRawUTF8("abc \xC3\xA9 Z"), "ABC \xC3\xA9 Z");
  EXPECT_EQ(LowerCaseRawUTF8("ABC \xC3\x89 z"), "abc \xC3\x89 z");
  // An accented Latin letter matches its base letter here, but U+0100 does not match A. A null
  // text fails, whereas a null prefix matches.
  EXPECT_TRUE(StartsWithUpperW(u"\u00E9cole", "ECO"));
  EXPECT_FALSE(StartsWithUpperW(u"\u0100", "A"));
  EXPECT_FALSE(StartsWithUpperW(u"ec", "ECO"));
  EXPECT_FALSE(StartsWithUpperW(nullptr, "A"));
  EXPECT_TRUE(StartsWithUpperW(u"x", nullptr));
  EXPECT_TRUE(RawUTF8DynArrayEquals({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(RawUTF8DynArrayEquals({"a", "b"}, {"a"}));
  EXPECT_FALSE(RawUTF8DynArrayEquals({"a", "b"}, {"a", "c"}));
}

TEST(KorFiles, WholeFiles) {
  qmtest::TempDir dir;
  std::string name = (dir / "data.bin").string();
  EXPECT_EQ(StringFromFile((dir / "missing").string()), "");
  EXPECT_EQ(StringFromFile(""), "");
  EXPECT_EQ(StringFromFile(dir.str()), "");  // a folder is not a file

  // The explicit length keeps the embedded zero byte, which a plain literal would end at.
  std::string data("a\0b\xFF", 4);
  EXPECT_TRUE(FileFromString(data, name, true));
  EXPECT_EQ(StringFromFile(name), data);
  // Writing nothing truncates the existing file to 0 bytes and does not delete it.
  EXPECT_TRUE(FileFromString("", name));
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_EQ(std::filesystem::file_size(name), 0u);
  EXPECT_EQ(StringFromFile(name), "");
  EXPECT_FALSE(FileFromString("x", (dir / "no-such-folder" / "f").string()));

  // The result is the zero-based place in the comma list, without regard to case. A dot in a
  // folder name is no extension, and "db" must not match the start of "db3".
  EXPECT_EQ(GetFileNameExtIndex("dir.x/file.DB3", "json,db3,txt"), 1);
  EXPECT_EQ(GetFileNameExtIndex("file.txt", "json,db3,txt"), 2);
  EXPECT_EQ(GetFileNameExtIndex("file", "json,db3"), -1);
  EXPECT_EQ(GetFileNameExtIndex("dir.x/file", "x"), -1);
  EXPECT_EQ(GetFileNameExtIndex("file.db", "json,db3"), -1);
  EXPECT_EQ(GetFileNameExtIndex("file.db", ""), -1);

  EXPECT_EQ(FileAgeToDateTime((dir / "missing").string()).Days(), 0);
  TDateTime age = FileAgeToDateTime(name);
  EXPECT_GT(age.Days(), 40000);
}

TEST(KorFiles, FilesOf4GiBAreRefused) {
  // A sparse file of exactly 4 GiB: its size no longer fits the 32-bit sizes of the stored formats.
  qmtest::TempDir dir;
  std::string name = (dir / "big.bin").string();
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Extends the file without writing data. Cut to 32 bits, a size of 1 << 32 would read as 0.
  int rc = ftruncate(fileno(f), int64_t(1) << 32);
  std::fclose(f);
  // Tested after fclose, so that skipping does not leave the file open.
  if (rc != 0) GTEST_SKIP() << "no sparse files here";
  EXPECT_EQ(StringFromFile(name), "");
}
