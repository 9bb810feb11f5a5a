#pragma once
// Case folding by fixed Windows-1252 ("WinAnsi") tables, case-insensitive comparisons, prefix tests,
// upper-case copies, word search and sound-alike ("soundex") codes. No routine calls the locale
// except FindUnicodeWord.
//
// The folded reading of UTF-8: a byte below 0x80 gives NormUpperTable[byte]; a two-byte sequence
// gives NormUpperTable[c] when its character c is at most 255 and has the same byte in WinAnsi, else
// "?"; a three-byte sequence gives "?". The zero byte (or a sequence it cuts) ends the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/orm/KorTypes.h"

namespace kor {

using TNormTable = std::array<uint8_t, 256>;

namespace detail {
constexpr TNormTable MakeUpperAnsi7() {
  TNormTable t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  return t;
}
constexpr TNormTable MakeNormUpper() {
  TNormTable t = MakeUpperAnsi7();
  auto set = [&t](int from, int to, int v) {
    for (int i = from; i <= to; ++i) t[i] = static_cast<uint8_t>(v);
  };
  set(138, 138, 'S'); set(154, 154, 'S');
  set(142, 142, 'Z'); set(158, 158, 'Z');
  set(156, 156, 140);
  set(159, 159, 'Y');
  set(192, 197, 'A'); set(199, 199, 'C'); set(200, 203, 'E'); set(204, 207, 'I');
  set(208, 208, 'D'); set(209, 209, 'N'); set(210, 214, 'O'); set(216, 216, 'O');
  set(217, 220, 'U'); set(221, 221, 'Y');
  set(224, 229, 'A'); set(230, 230, 198); set(231, 231, 'C'); set(232, 235, 'E');
  set(236, 239, 'I'); set(240, 240, 'D'); set(241, 241, 'N'); set(242, 246, 'O');
  set(248, 248, 'O'); set(249, 252, 'U'); set(253, 253, 'Y'); set(255, 255, 'Y');
  set(254, 254, 222);
  return t;
}
constexpr TNormTable MakeHexValue() {
  TNormTable t{};
  for (int i = 0; i < 256; ++i) t[i] = 255;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<uint8_t>(10 + i);
    t['a' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
}  // namespace detail

// Identity, except a..z to A..Z.
inline constexpr TNormTable UpperAnsi7Table = detail::MakeUpperAnsi7();
// UpperAnsi7Table below 138, then the WinAnsi folding: letters lose their accents, oe and ae
// ligatures map to their capitals.
inline constexpr TNormTable NormUpperTable = detail::MakeNormUpper();
// Value of a hexadecimal digit (either case), 255 for every other byte.
inline constexpr TNormTable HexValueTable = detail::MakeHexValue();

// Bytes 0-9, A-Z, a-z. A byte is a word character when its NormUpperTable image is in the set.
inline constexpr bool InWordCharSet(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

using TUTF8Compare = int (*)(const char* P1, const char* P2);

enum class TKorSoundExPronunciation : uint8_t { sndxEnglish, sndxFrench, sndxSpanish, sndxNone };
// 25 digits for the letters B to Z.
using TSoundExValues = std::array<uint8_t, 25>;
const TSoundExValues* SoundExValues(TKorSoundExPronunciation Pronunciation);

struct TSoundExSearch {
  uint32_t Search = 0;       // the sound-alike value of the search word
  uint32_t FirstChar = 0;    // its first letter
  const TSoundExValues* SoundEx = nullptr;
};

// ---- Comparisons -------------------------------------------------------------------------------
int StrICompW(const char16_t* Str1, const char16_t* Str2);
int StrICompNorm(const char* Str1, const char* Str2);
int UTF8ICompare(const char* P1, const char* P2);
// Byte lengths, no terminator needed (a zero byte is an ordinary character).
int UTF8ICompareLen(const char* P1, const char* P2, size_t L1, size_t L2);

// ---- Prefix tests and upper-cased copies -------------------------------------------------------
// True when P, folded to ASCII upper case, begins with Up; False for a null P, True for a null Up.
bool StartsWithUpper(const char* P, const char* Up);
// Index of the first of Upper[0..UpperMaxIndex] that P starts with (folded); -1 when none.
int FindUpperPrefixIndex(const char* P, const char* const* Upper, int UpperMaxIndex);
bool UTF8StartsWithUpper(const char* Text, const char* UpperValue);
// The folded character at the cursor, advancing past its sequence; 0 at the end without advancing.
uint32_t GetNextUTF8Upper(const char*& U);
// The value of the first character by the UTF-8 rule; 0 for null.
uint32_t GetUTF8Char(const char* P);
RawUTF8 UpperCaseNormUTF8(const RawUTF8& S);
// Folds Length bytes in place (ASCII through NormUpperTable, a two-byte WinAnsi character that folds
// to ASCII replaced by that byte, other sequences kept); returns the new length.
size_t UpperCaseNormUTF8InPlace(char* Buffer, size_t Length);
// At most 250 bytes through UpperAnsi7Table; no terminator; returns Dest after the last byte.
char* UpperCopyBuffer(char* Dest, std::string_view Source);
// At most 250 units, each above 254 written as "?"; returns Dest after the last byte.
char* UpperCopyWide(char* Dest, std::u16string_view Source);
// Every byte of a zero-terminated text through UpperAnsi7Table; no terminator.
char* UpperCopyPChar(char* Dest, const char* Source);
// Characters up to 255 replaced by their NormUpperTable image (re-encoded), other sequences copied
// unchanged; never longer than the source. A sequence cut by SourceBytes ends the copy.
char* UTF8UpperCopy(char* Dest, const char* Source, size_t SourceBytes);

// ---- Word search ---------------------------------------------------------------------------------
bool FindWinAnsiWordUpper(const char* Text, const char* UpperWord);
bool FindUTF8WordUpper(const char* Text, const char* UpperWord);
bool FindUTF8WordPrefixUpper(const char* Text, const char* UpperWord);
const char* FindNextUTF8WordBegin(const char* P);
// True when a word of Text has at least WordLength units and its first units equal Word, compared
// without regard to case (full Unicode case mapping).
bool FindUnicodeWord(const char16_t* Text, const char16_t* Word, size_t WordLength);

// ---- Sound-alike codes ----------------------------------------------------------------------------
uint32_t SoundExFirstLetterAnsi(const char*& P);
void SoundExComputeAnsi(const char*& P, uint32_t& Value, const TSoundExValues& Values);
uint32_t SoundExAnsi(const char* A, const char** Next = nullptr,
                     TKorSoundExPronunciation Lang = TKorSoundExPronunciation::sndxEnglish);
uint32_t SoundExFirstLetterUTF8(const char*& U);
void SoundExComputeUTF8(const char*& U, uint32_t& Value, const TSoundExValues& Values);
uint32_t SoundExUTF8(const char* U, const char** Next = nullptr,
                     TKorSoundExPronunciation Lang = TKorSoundExPronunciation::sndxEnglish);
bool SoundExPrepareUTF8(TSoundExSearch& Search, const char* UpperValue,
                        TKorSoundExPronunciation Lang = TKorSoundExPronunciation::sndxEnglish);
bool SoundExSearchUTF8(const TSoundExSearch& Search, const char* U);

}  // namespace kor
