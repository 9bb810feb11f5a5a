#pragma once
// The crash reporter's own text toolbox: trimming, searching with 256-bit character sets,
// replacing, delimited lists, padded decimal and hexadecimal numbers, byte sizes, UTF-8 and error
// texts, and the parts of a path. The reporter uses these instead of the platform's formatting, so
// that a report reads the same whatever the locale.
//
// Two kinds of text: Ansi (one byte a character, Windows-1252, std::string) and wide (UTF-16 code
// units, std::u16string). Positions are 1-based, lengths count characters. Every routine is
// reentrant, keeps no state and takes no lock; any thread may call it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qix {

using AnsiString = std::string;
using WideString = std::u16string;

// Bit n (byte n / 8, bit n % 8) is set when character n is a member. Wide characters at or above
// 256 are never members.
struct TCharSet {
  std::array<uint8_t, 32> bits{};
  constexpr bool Has(uint32_t c) const { return c < 256 && (bits[c >> 3] & (1u << (c & 7))) != 0; }
  constexpr void Add(uint32_t c) {
    if (c < 256) bits[c >> 3] = uint8_t(bits[c >> 3] | (1u << (c & 7)));
  }
};
// Characters 0 to 32: the controls and the space.
TCharSet BlankSet();
TCharSet CharSetOf(std::string_view members);

// The form of a character that every case-ignoring operation uses.
uint8_t FoldAnsiChar(uint8_t c);
char16_t FoldChar(char16_t c);

void TrimText(AnsiString& text);
void TrimText(WideString& text);
AnsiString TrimmedText(std::string_view text);
WideString TrimmedText(std::u16string_view text);

// Remove every occurrence (of a character, of any character of a set, of a substring); true when
// something was removed.
bool KillChar(WideString& text, char16_t c);
bool KillChars(WideString& text, const TCharSet& set);
bool KillStr(WideString& text, std::u16string_view sub);

// Replace every occurrence, left to right; case-sensitive (Str) or folded (Text). With `rescan` and
// a replacement shorter than the search text, the search continues at the inserted text, so
// neighbours that share a delimiter are all found. True when the search text occurred.
bool ReplaceStr(AnsiString& text, std::string_view search, std::string_view replacement, bool rescan = false);
bool ReplaceStr(WideString& text, std::u16string_view search, std::u16string_view replacement, bool rescan = false);
bool ReplaceText(AnsiString& text, std::string_view search, std::string_view replacement, bool rescan = false);
bool ReplaceText(WideString& text, std::u16string_view search, std::u16string_view replacement, bool rescan = false);

// A copy without `count` characters from `index`; the text cut to its characters from `index`.
AnsiString DeleteRange(std::string_view text, int index, int count);
WideString DeleteRange(std::u16string_view text, int index, int count);
void KeepRange(AnsiString& text, int index, int count);
void KeepRange(WideString& text, int index, int count);
WideString RightChars(std::u16string_view text, int n);

// Upper-cases a..z and the three umlauts ä ö ü; lower-cases the reverse.
uint8_t UpperChar(uint8_t c);
AnsiString UpperText(std::string_view text);
WideString UpperText(std::u16string_view text);
WideString LowerText(std::u16string_view text);

WideString BoolToSign(bool value);

bool EqualText(std::string_view a, std::string_view b);
bool EqualText(std::u16string_view a, std::u16string_view b);
// Difference of the first pair of folded characters that differ, else the length difference.
int CompareFolded(std::u16string_view a, std::u16string_view b);

// Position of `search` in `text` between positions `from` and `to`: forwards when from <= to,
// backwards (last occurrence first) otherwise; 0 when absent.
int FindSubText(std::string_view search, std::string_view text, int from = 1, int to = 0x7FFFFFFF);
int FindSubText(std::u16string_view search, std::u16string_view text, int from = 1, int to = 0x7FFFFFFF);
int FindText(std::string_view search, std::string_view text, int from = 1, int to = 0x7FFFFFFF);
int FindText(std::u16string_view search, std::u16string_view text, int from = 1, int to = 0x7FFFFFFF);
// The search core over buffers with explicit lengths (0 = up to the terminating zero): 0-based
// position, -1 when absent.
int FindSubTextRaw(const char* search, int searchLen, const char* text, int textLen, bool folded);
int FindSubTextRaw(const char16_t* search, int searchLen, const char16_t* text, int textLen, bool folded);

bool StartsWithStr(std::string_view text, std::string_view prefix);
bool StartsWithStr(std::u16string_view text, std::u16string_view prefix);
bool StartsWithText(std::u16string_view text, std::u16string_view prefix);

// First character in (not in) the set between two positions, backwards when from > to; 0 when none.
int FindCharInSet(std::string_view text, const TCharSet& set, int from, int to);
int FindCharInSet(std::u16string_view text, const TCharSet& set, int from, int to);
int FindCharNotInSetW(std::u16string_view text, const TCharSet& set, int from, int to);

// Adds n fill characters on the left or right; a digit fill on the left goes after a leading '-'.
AnsiString PadFill(std::string_view text, int n, char fill, bool left);
WideString PadFill(std::u16string_view text, int n, char16_t fill, bool left);
// Width > 0 right-justifies, width < 0 left-justifies to the absolute width.
AnsiString PadText(std::string_view text, int width, char fill);
WideString PadText(std::u16string_view text, int width, char16_t fill);

AnsiString IntToDecText(int64_t value);
WideString IntToDecTextW(int64_t value);
// Lower-case digits without prefix; a 64-bit value with a high half gives its digits and the low
// half padded to 8 digits.
AnsiString CardToHex(uint64_t value);
WideString CardToHexW(uint64_t value);

AnsiString FormatIntA(int32_t value, int width = 0, char fill = ' ');
AnsiString FormatCardA(uint32_t value, int width = 0, char fill = ' ');
AnsiString FormatInt64A(int64_t value, int width = 0, char fill = ' ');
WideString FormatIntW(int32_t value, int width = 0, char16_t fill = u' ');
WideString FormatCardW(uint32_t value, int width = 0, char16_t fill = u' ');
WideString FormatInt64W(int64_t value, int width = 0, char16_t fill = u' ');

// "$" and lower-case hexadecimal digits. With width >= 0 and a fill that is not a hex digit the
// "$" goes before the digits and the fill before the "$"; else the digits alone are padded. The
// "$" never counts towards the width.
AnsiString FormatHexA(int32_t value, int width = 1, char fill = '0');
AnsiString FormatCardHexA(uint32_t value, int width = 1, char fill = '0');
AnsiString FormatInt64HexA(uint64_t value, int width = 1, char fill = '0');
WideString FormatHexW(int32_t value, int width = 1, char16_t fill = u'0');
WideString FormatCardHexW(uint32_t value, int width = 1, char16_t fill = u'0');

// Value of a run of digits (decimal or hexadecimal) with an optional leading '-'; characters
// that are not digits count as 0. Nothing is validated.
int64_t DigitsToInt(bool hex, std::string_view text);
int64_t DigitsToInt(bool hex, std::u16string_view text);

// No blanks around items, no empty items, no delimiter at either end.
void CleanDelimitedList(WideString& text, char16_t delimiter);
int ItemCount(std::string_view text, char delimiter);
int ItemCount(std::u16string_view text, char16_t delimiter);
// Item n (from 1); empty for 0, beyond the last item or an empty list.
AnsiString ItemAt(std::string_view text, int n, char delimiter);
WideString ItemAt(std::u16string_view text, int n, char16_t delimiter);
// The item occurs bounded by delimiters or the list's ends; case-sensitive or folded.
bool ItemInList(std::u16string_view item, std::u16string_view list, char16_t delimiter);
bool TextInList(std::u16string_view item, std::u16string_view list, char16_t delimiter);

// Reports use the fixed '.' whatever the locale.
char16_t DecimalSeparatorW();
// "1023 Bytes", "1.50 KB", "1.00 MB": two decimals, truncated; the sign is dropped.
WideString FormatByteSize(int64_t count);

// The system's text of an error number (errno); "Unknown error $<hex>" when it has none.
WideString SystemErrorText(uint32_t code);
AnsiString SystemErrorTextA(uint32_t code);

// The low byte of every character, no code-page conversion.
AnsiString WideToAnsiLow(std::u16string_view text);
// Real UTF-8: a surrogate pair becomes one 4-byte sequence, an unpaired surrogate U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// 1- to 4-byte sequences; a lead byte whose continuation bytes are missing is taken as the
// character of its own value.
WideString Utf8ToWide(std::string_view utf8);
// Windows-1252 <-> UTF-16 (the system code page of the reporter's Ansi texts).
WideString AnsiToWide(std::string_view ansi);
AnsiString WideToAnsi(std::u16string_view text);

bool IsIdentifierW(std::u16string_view text);

// Path parts; the separator is '/'.
WideString PathFileName(std::u16string_view path);
WideString PathFolder(std::u16string_view path);
WideString PathRoot(std::u16string_view path);
WideString PathExtension(std::u16string_view path);

}  // namespace qix
