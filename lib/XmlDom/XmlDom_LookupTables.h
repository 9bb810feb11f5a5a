#pragma once
// Fixed tables of the XML library: the class of every UTF-16 code unit, the named character
// references, the encoding names a declaration may use, and the texts of the error codes.

#include <cstdint>
#include <span>
#include <string_view>

namespace xmldom {

// Bits of a character class byte.
enum TCharClass : uint8_t {
  ccBaseChar = 0x01,
  ccCombiningChar = 0x02,
  ccDigit = 0x04,
  ccIdeographic = 0x08,
  ccLetter = 0x10,  // BaseChar or Ideographic
  ccExtender = 0x20,
  ccChar = 0x40,
  ccNameChar = 0x80,  // Letter, Digit, '.', '-', '_', ':', CombiningChar or Extender
};

// The 65536 class bytes, one per UTF-16 code unit; built on first use and kept for the life of
// the process.
const uint8_t* CharClassTable();

inline bool IsXmlWhiteSpace(char16_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// A named character reference.
struct TCharRef {
  char16_t Code;
  std::u16string_view Name;
};
std::span<const TCharRef> CharRefs();  // 101 rows
// The character of a named reference (compared case-sensitively); -1 when the name is unknown.
int FindCharRef(std::u16string_view name);

// An encoding name as an XML declaration writes it.
struct TCodePage {
  uint16_t CodePage;
  std::string_view Name;
};
std::span<const TCodePage> CodePages();  // 23 rows
// The code page of an encoding name, compared ignoring case; 0 when the name is unknown.
uint16_t FindCodePage(std::u16string_view name);

// The text of an error code (0 to 131); "%s" marks where arguments go.
struct TErrorInfo {
  int Code;
  std::string_view Text;
};
std::span<const TErrorInfo> ErrorInfos();  // 132 rows
std::string_view ErrorText(int xmlCode);

}  // namespace xmldom
