/*
 * Calls the folding tables, comparisons, upper-case copies, word searches and phonetic codes of
 * KorCase.h with fixed texts and compares the results with literal values. The inputs mix
 * single-byte Windows text, UTF-8 and UTF-16, because the same letter is folded by different
 * routines depending on its encoding. Tests share no data and can run in any order. Within a test,
 * order matters where a call moves a text pointer, refills the common buffer or prepares a search
 * that later calls use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/orm/KorCase.h"

using namespace kor;

TEST(KorCaseTables, WinAnsiFolding) {
  EXPECT_EQ(UpperAnsi7Table['a'], 'A');
  // The 7-bit table leaves an accented byte as it is, while the other table also folds accents
  // away.
  EXPECT_EQ(UpperAnsi7Table[0xE9], 0xE9);
  EXPECT_EQ(NormUpperTable['z'], 'Z');
  EXPECT_EQ(NormUpperTable[137], 137);
  struct {
    // Accented letters fold to their base letter, so 192 and 229 both give 'A'. Ligatures have no
    // single base letter and go to their capital instead, 156 to 140 and 230 to 198. The last five
    // rows are bytes that must map to themselves.
    int byte, folded;
  } folding[] = {{138, 'S'}, {154, 'S'}, {142, 'Z'}, {158, 'Z'}, {156, 140}, {159, 'Y'},
                 {192, 'A'}, {197, 'A'}, {199, 'C'}, {203, 'E'}, {207, 'I'}, {208, 'D'},
                 {209, 'N'}, {214, 'O'}, {216, 'O'}, {220, 'U'}, {221, 'Y'}, {229, 'A'},
                 {230, 198}, {231, 'C'}, {235, 'E'}, {239, 'I'}, {240, 'D'}, {241, 'N'},
                 {246, 'O'}, {248, 'O'}, {252, 'U'}, {253, 'Y'}, {254, 222}, {255, 'Y'},
                 {198, 198}, {215, 215}, {222, 222}, {223, 223}, {247, 247}};
  for (auto& f : folding) EXPECT_EQ(NormUpperTable[f.byte], f.folded) << f.byte;
  EXPECT_EQ(HexValueTable['f'], 15);
  EXPECT_EQ(HexValueTable['F'], 15);
  EXPECT_EQ(HexValueTable['9'], 9);
  // 255 lies outside 0 to 15, so a caller can tell a byte that is no hex digit from a digit's
  // value.
  EXPECT_EQ(HexValueTable['g'], 255);
}

TEST(KorCaseCompare, UTF8AndByteComparisons) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"\xC3\xA9", "E", 0},            {"\xC3\xA9", "F", -1},         {"abc", "ABC", 0},
      {"abc", "abcd", -1},             {"abcd", "abc", 1},            {"", "", 0},
      {"caf\xC3\xA9", "CAFE", 0},      {"\xE2\x82\xAC", "z", 1},      {"a", "b", -1},
      {"a\xC3", "a", 0},  // a sequence cut by the zero byte ends the text
  };
  // Reduces a result to -1, 0 or 1, since these cases fix the direction of the difference and not
  // its size.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (auto& c : cases) EXPECT_EQ(sign(UTF8ICompare(c.a, c.b)), c.sign) << c.a << " / " << c.b;
  EXPECT_GT(UTF8ICompare("x", nullptr), 0);
  EXPECT_LT(UTF8ICompare(nullptr, "x"), 0);

  // Two arrays have two addresses, so equality here cannot come from comparing the same pointer
  // with itself.
  const char e1[] = "", e2[] = "";
  EXPECT_EQ(UTF8ICompareLen(e1, e2, 0, 0), 0);
  EXPECT_EQ(UTF8ICompareLen("", "a", 0, 1), -1);
  EXPECT_EQ(UTF8ICompareLen("a", "", 1, 0), 1);
  EXPECT_EQ(UTF8ICompareLen("abc", "ABCD", 3, 4), -1);
  EXPECT_EQ(sign(UTF8ICompareLen("abX", "ABc", 2, 2)), 0);  // only the given lengths count
  // The accented letter takes bytes 1 and 2, so a length of 2 ends between them. The copy has its
  // own storage, which keeps the two addresses different.
  std::string e1a = "a\xC3\xA9", e1b = e1a;
  EXPECT_EQ(UTF8ICompareLen(e1a.data(), e1b.data(), 2, 3), -1);  // cut in the first text
  EXPECT_EQ(UTF8ICompareLen(e1a.data(), e1b.data(), 3, 2), 1);   // cut in the second text
  EXPECT_EQ(UTF8ICompareLen("a\xC3\xA9", "AE", 3, 2), 0);
  // With explicit lengths a zero byte does not end the text: the first one still has two bytes
  // after "a" and therefore sorts later.
  EXPECT_EQ(sign(UTF8ICompareLen(std::string("a\0b", 3).c_str(), "a", 3, 1)), 1);

  // The literal is split because C is a hex digit and would otherwise be read as part of the \xC9
  // escape.
  EXPECT_EQ(StrICompNorm("\xC9" "COLE", "ecole"), 0);
  EXPECT_EQ(StrICompNorm("abc", "abcd"), -1);
  EXPECT_GT(StrICompNorm("abcd", "abc"), 0);
  EXPECT_EQ(StrICompNorm(nullptr, "a"), -1);
  EXPECT_EQ(StrICompW(u"Hello", u"hELLO"), 0);
  EXPECT_LT(StrICompW(u"a", u"\u0100"), 0);
  EXPECT_LT(StrICompW(u"ab", u"abc"), 0);
  EXPECT_EQ(StrICompW(nullptr, u"a"), -1);
}

TEST(KorCaseFolding, PrefixesAndUpperCopies) {
  EXPECT_TRUE(StartsWithUpper("selectx", "SELECT"));
  EXPECT_FALSE(StartsWithUpper("sel", "SELECT"));
  EXPECT_FALSE(StartsWithUpper(nullptr, "A"));
  // A null prefix counts as a match, whereas a null text matches nothing, as the line before
  // shows.
  EXPECT_TRUE(StartsWithUpper("x", nullptr));

  const char* names[] = {"SELECT", "INSERT", "UPDATE", "I"};
  // The last argument is the highest index and not the number of names: 3 covers all four entries,
  // and "i" below is found at index 3.
  EXPECT_EQ(FindUpperPrefixIndex("update t", names, 3), 2);
  EXPECT_EQ(FindUpperPrefixIndex("Insert", names, 3), 1);
  EXPECT_EQ(FindUpperPrefixIndex("delete", names, 3), -1);
  EXPECT_EQ(FindUpperPrefixIndex("i", names, 3), 3);  // a one-byte name matches the text "i" only
  EXPECT_EQ(FindUpperPrefixIndex("", names, 3), -1);
  EXPECT_EQ(FindUpperPrefixIndex(nullptr, names, 3), -1);

  EXPECT_TRUE(UTF8StartsWithUpper("\xC3\xA9t\xC3\xA9 x", "ETE"));
  EXPECT_FALSE(UTF8StartsWithUpper("\xD0\x96", "Z"));
  EXPECT_FALSE(UTF8StartsWithUpper(nullptr, "A"));

  const char* p = "a\xC3\xA9\xE2\x82\xAC\xC3\xA6";
  // Each call moves p past one character, here by 1, 2, 3 and 2 bytes, so these lines depend on
  // their order. The euro sign has no single-byte folding and comes back as '?'.
  EXPECT_EQ(GetNextUTF8Upper(p), 'A');
  EXPECT_EQ(GetNextUTF8Upper(p), 'E');
  EXPECT_EQ(GetNextUTF8Upper(p), '?');
  EXPECT_EQ(GetNextUTF8Upper(p), 198u);
  const char* end = p;
  EXPECT_EQ(GetNextUTF8Upper(p), 0u);
  // At the zero byte the pointer stays put, so a further call cannot run past the end of the text.
  EXPECT_EQ(p, end);
  EXPECT_EQ(GetUTF8Char("\xE2\x82\xAC"), 0x20ACu);
  EXPECT_EQ(GetUTF8Char(nullptr), 0u);

  EXPECT_EQ(UpperCaseNormUTF8("caf\xC3\xA9"), "CAFE");
  // This function keeps the small ligature, while UTF8UpperCopy below turns the same two bytes
  // into the capital one.
  EXPECT_EQ(UpperCaseNormUTF8("\xC3\xA6x"), "\xC3\xA6X");
  EXPECT_EQ(UpperCaseNormUTF8("\xE2\x82\xAC\xC3"), "\xE2\x82\xAC\xC3");
  EXPECT_EQ(UpperCaseNormUTF8(""), "");

  char buf[300];
  // The copy stops at 250 characters, so 260 letters give 250. The return value bounds the string
  // built from buf, and as an argument it is evaluated before the constructor reads the buffer.
  EXPECT_EQ(std::string(buf, UpperCopyBuffer(buf, std::string(260, 'a'))), std::string(250, 'A'));
  EXPECT_EQ(std::string(buf, UpperCopyWide(buf, u"ab\u00E9\u20AC")), "AB\xE9?");
  EXPECT_EQ(std::string(buf, UpperCopyPChar(buf, "abc\xE9")), "ABC\xE9");

  std::string src = "h\xC3\xA9llo \xC3\xA6 \xE2\x82\xAC";
  EXPECT_EQ(std::string(buf, UTF8UpperCopy(buf, src.data(), src.size())), "HELLO \xC3\x86 \xE2\x82\xAC");
  EXPECT_EQ(std::string(buf, UTF8UpperCopy(buf, src.data(), 2)), "H");  // cut sequence ends it
}

TEST(KorWordSearch, WordsAndPrefixes) {
  EXPECT_TRUE(FindWinAnsiWordUpper("the \xC9" "cole is", "ECO"));
  // A match has to begin where a word begins; "CHOOL" sits inside "school" and is refused.
  EXPECT_FALSE(FindWinAnsiWordUpper("the school", "CHOOL"));
  EXPECT_FALSE(FindWinAnsiWordUpper(nullptr, "A"));
  EXPECT_TRUE(FindUTF8WordUpper("l'\xC3\xA9" "cole", "ECOLE"));
  EXPECT_TRUE(FindUTF8WordUpper("\xE2\x82\xAC" "cole", "COLE"));  // three-byte characters separate words
  EXPECT_FALSE(FindUTF8WordUpper("xcole", "COLE"));
  EXPECT_TRUE(FindUTF8WordPrefixUpper("one two", "TW"));
  EXPECT_TRUE(FindUTF8WordPrefixUpper(" two", " TW"));  // the first attempt is at the first byte
  EXPECT_FALSE(FindUTF8WordPrefixUpper("one two", ""));
  EXPECT_FALSE(FindUTF8WordPrefixUpper("one two", "WO"));

  const char* t = "ab, cd";
  // The rest of "ab" is skipped first, then the comma and the space, which leads to offset 4.
  EXPECT_EQ(FindNextUTF8WordBegin(t), t + 4);
  EXPECT_EQ(FindNextUTF8WordBegin("last"), nullptr);
  EXPECT_EQ(FindNextUTF8WordBegin(nullptr), nullptr);

  EXPECT_TRUE(FindUnicodeWord(u"Stra\u00DFe and \u00C9COLE", u"\u00E9co", 3));
  // Folding reaches Cyrillic too: the text starts with a capital letter and the searched word with
  // the small one.
  EXPECT_TRUE(FindUnicodeWord(u"\u041C\u043E\u0441\u043A\u0432\u0430", u"\u043C\u043E\u0441", 3));
  EXPECT_FALSE(FindUnicodeWord(u"an ab", u"abc", 3));  // the matching word has only 2 units
  EXPECT_FALSE(FindUnicodeWord(u"xabc", u"abc", 3));
  EXPECT_FALSE(FindUnicodeWord(nullptr, u"a", 1));
}

TEST(KorSoundEx, Codes) {
  struct {
    const char* word;
    TKorSoundExPronunciation lang;
    // The first letter's place in the alphabet, followed by one hex digit per coded consonant. R
    // is letter 18, or 0x12, and B, R, T add 1, 6, 3, giving 0x12163. Vowels add nothing and
    // neighbours with the same code count once. Six digits take 24 bits and the letter at most 5,
    // so the value fits in 32 bits.
    uint32_t value;
  } cases[] = {
      {"ROBERT", TKorSoundExPronunciation::sndxEnglish, 0x12163},
      {"Rupert", TKorSoundExPronunciation::sndxEnglish, 0x12163},
      {"Pfister", TKorSoundExPronunciation::sndxEnglish, 0x10123 * 16 + 6},  // P, F=1, S=2, T=3, R=6
      {"Hello", TKorSoundExPronunciation::sndxEnglish, 0x54},               // H is never first
      {"Ello", TKorSoundExPronunciation::sndxEnglish, 0x54},
      {"Fabre", TKorSoundExPronunciation::sndxFrench, 0x616},
      {"Jose", TKorSoundExPronunciation::sndxSpanish, 0xA2},
      {"Jose", TKorSoundExPronunciation::sndxFrench, 0xA8},
      {"Bcdfgklmnpqr", TKorSoundExPronunciation::sndxEnglish, 0x2231245},  // six digits at most
      {"123 ", TKorSoundExPronunciation::sndxEnglish, 0},
  };
  for (auto& c : cases) EXPECT_EQ(SoundExAnsi(c.word, nullptr, c.lang), c.value) << c.word;

  const char* next = nullptr;
  EXPECT_EQ(SoundExAnsi("Robert Smith", &next), 0x12163u);
  // The ANSI version stops right after the word, while the UTF-8 version below moves on to the
  // start of the next one.
  EXPECT_STREQ(next, " Smith");
  EXPECT_EQ(SoundExUTF8("Robert Smith", &next), 0x12163u);
  EXPECT_STREQ(next, "Smith");
  EXPECT_EQ(SoundExUTF8("\xC3\x89mile", nullptr), SoundExAnsi("EMILE"));
}

TEST(KorSoundEx, Search) {
  TSoundExSearch s;
  // Preparing fills s with the code and first letter that the searches below compare against, so
  // it has to succeed first.
  ASSERT_TRUE(SoundExPrepareUTF8(s, "ROBERT"));
  EXPECT_EQ(s.Search, 0x12163u);
  EXPECT_EQ(s.FirstChar, static_cast<uint32_t>('R'));
  EXPECT_TRUE(SoundExSearchUTF8(s, "meet Rupert today"));
  EXPECT_TRUE(SoundExSearchUTF8(s, "r\xC3\xBB" "pert"));
  // Both words start with R, but the S and N of "Roberson" give other digits than the T of
  // "ROBERT".
  EXPECT_FALSE(SoundExSearchUTF8(s, "Richard Roberson"));
  EXPECT_FALSE(SoundExSearchUTF8(s, ""));
  // Without a letter there is no code to look for, and preparing reports failure.
  EXPECT_FALSE(SoundExPrepareUTF8(s, "123"));
}
