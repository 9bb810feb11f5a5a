#pragma once
// Number text, pattern formatting with inline SQL parameters, and small text primitives.
//
// Numbers are written without locale: "-" before negative values, no "+", no leading zeros, "."
// as decimal separator, no thousands separators.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/orm/KorTypes.h"

namespace plat {
struct TClassInfo;
}

namespace kor {

// "00" to "99": two decimal digits per step.
extern const char TwoDigitTable[100][2];

// ---- Integer writers: right to left, ending at P (the position just after the buffer); return the
// position of the first character. Room needed: 11, 10 and 20 bytes.
char* Int32ToTextBuffer(char* P, int32_t Value);
char* UInt32ToTextBuffer(char* P, uint32_t Value);
char* Int64ToTextBuffer(char* P, int64_t Value);

void Int32ToUTF8(int32_t Value, RawUTF8& Dest);
RawUTF8 Int32ToUTF8(int32_t Value);
void Int64ToUTF8(int64_t Value, RawUTF8& Dest);
RawUTF8 Int64ToUTF8(int64_t Value);
RawUTF8 UInt32ToUTF8(uint32_t Value);
std::u16string Int32ToString(int32_t Value);
std::u16string UInt32ToString(uint32_t Value);

// ---- Float writers: general format with at most Precision (1..18) significant digits, trailing
// zeros dropped; fixed notation when the value is at least 0.00001 and has no more integer digits
// than Precision, else scientific ("1E20", "1.5E-7"). "INF", "-INF", "NAN" for the special values.
// Writes into Buffer (256 bytes) and returns the length.
size_t ExtendedToBuffer(char* Buffer, long double Value, int Precision);
RawUTF8 ExtendedToUTF8(long double Value, int Precision);
// "0" for zero (and NaN, which takes the same path); else 15 significant digits.
RawUTF8 DoubleToUTF8(double Value);
// 10^n (n >= 0) in the extended type: the exact powers up to 10^27 from a table, the library's pow
// beyond (computed once up to the range of doubles), as the writers and the readers scale by them.
long double Pow10(int n);

// A currency amount in ten-thousandths (the 64-bit fixed-point currency type).
struct Currency {
  int64_t Value = 0;  // amount x 10000
};
// Writes the amount right to left ending at BufferEnd, with exactly four decimals ("0.0123",
// "12.3400", "-1.5000"; 0 gives "0"); returns the first character. Room needed: 26 bytes.
char* Curr64ToBuffer(char* BufferEnd, int64_t Value);
// The amount with four decimals, shortened: ".0000" dropped, else a final "00" dropped
// (12.3400 gives 12.34, 12.0000 gives 12, 12.3450 stays). Dest holds 26 bytes; returns the length.
size_t Curr64ToPChar(int64_t Value, char* Dest);
RawUTF8 Curr64ToUTF8(int64_t Value);
// Skips bytes 0x01..0x20, an optional sign followed by spaces and an optional "."; then digits and
// one "." with at most 4 decimals (more are ignored), scaled to ten-thousandths; 0 without a digit.
// With NoDecimal: a text without "." gives its plain integer and True.
int64_t StrToCurr64(const char* P, bool* NoDecimal = nullptr);

// ---- Tagged argument values of the pattern formatters ---------------------------------------------

enum class TVarKind : uint8_t {
  vtInteger,        // 32-bit integer
  vtBoolean,        // "1" or "0"
  vtChar,           // one byte, no conversion
  vtExtended,       // 15 significant digits
  vtPointer,        // the address in upper-case hexadecimal
  vtPChar,          // zero-terminated byte text, its bytes
  vtWideChar,       // one UTF-16 unit, encoded as UTF-8
  vtPWideChar,      // zero-terminated UTF-16 text, encoded as UTF-8
  vtAnsiString,     // byte string, its bytes unchanged
  vtCurrency,       // Curr64ToUTF8
  vtInt64,          // 64-bit integer
  vtUnicodeString,  // UTF-16 string, encoded as UTF-8
  vtObject,         // an instance of a registered class (plat::TObject): no text
  vtClass,          // a class of the registry: its name
  vtException,      // a raised exception (std::exception): no text
};

// One tagged value. Texts are referenced, not copied: a TVarRec lives no longer than its argument
// (as the argument lists of a call do).
struct TVarRec {
  TVarKind VType;
  union {
    int64_t VInt64 = 0;
    int32_t VInteger;
    bool VBoolean;
    char VChar;
    long double VExtended;
    const void* VPointer;
    const char* VPChar;
    char16_t VWideChar;
    const char16_t* VPWideChar;
    const plat::TObject* VObject;
    const plat::TClassInfo* VClass;
    const std::exception* VException;
  };
  std::string_view VString;
  std::u16string_view VUString;

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, bool> && sizeof(T) <= 4)
  TVarRec(T v) : VType(TVarKind::vtInteger), VInteger(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
             !std::is_same_v<T, char8_t> && sizeof(T) <= 2)
  TVarRec(T v) : VType(TVarKind::vtInteger), VInteger(v) {}
  // Unsigned 32-bit values keep their value as 64-bit integers.
  TVarRec(uint32_t v) : VType(TVarKind::vtInt64), VInt64(v) {}
  TVarRec(long v) : VType(TVarKind::vtInt64), VInt64(v) {}
  TVarRec(long long v) : VType(TVarKind::vtInt64), VInt64(v) {}
  TVarRec(bool v) : VType(TVarKind::vtBoolean), VBoolean(v) {}
  TVarRec(char v) : VType(TVarKind::vtChar), VChar(v) {}
  TVarRec(float v) : VType(TVarKind::vtExtended), VExtended(v) {}
  TVarRec(double v) : VType(TVarKind::vtExtended), VExtended(v) {}
  TVarRec(long double v) : VType(TVarKind::vtExtended), VExtended(v) {}
  TVarRec(const char* v) : VType(TVarKind::vtPChar), VPChar(v) {}
  TVarRec(const std::string& v) : VType(TVarKind::vtAnsiString), VString(v) {}
  TVarRec(std::string_view v) : VType(TVarKind::vtAnsiString), VString(v) {}
  TVarRec(char16_t v) : VType(TVarKind::vtWideChar), VWideChar(v) {}
  TVarRec(const char16_t* v) : VType(TVarKind::vtPWideChar), VPWideChar(v) {}
  TVarRec(const std::u16string& v) : VType(TVarKind::vtUnicodeString), VUString(v) {}
  TVarRec(std::u16string_view v) : VType(TVarKind::vtUnicodeString), VUString(v) {}
  TVarRec(Currency v) : VType(TVarKind::vtCurrency), VInt64(v.Value) {}
  TVarRec(const void* v) : VType(TVarKind::vtPointer), VPointer(v) {}
  // Pointers to objects and exceptions are taken as such rather than as addresses.
  TVarRec(const plat::TObject* v) : VType(TVarKind::vtObject), VObject(v) {}
  TVarRec(const plat::TClassInfo* v) : VType(TVarKind::vtClass), VClass(v) {}
  TVarRec(const std::exception* v) : VType(TVarKind::vtException), VException(v) {}
  TVarRec(std::nullptr_t) : VType(TVarKind::vtPointer), VPointer(nullptr) {}
};

RawUTF8 VarRecToUTF8(const TVarRec& V);

// Each "%" of the pattern takes the text of the next argument. A "%" with no argument left is dropped
// and the rest of the pattern is copied unchanged. With no arguments the pattern is returned as is.
RawUTF8 FormatUTF8(std::string_view Pattern, std::span<const TVarRec> Args);
inline RawUTF8 FormatUTF8(std::string_view Pattern, std::initializer_list<TVarRec> Args) {
  return FormatUTF8(Pattern, std::span<const TVarRec>(Args.begin(), Args.size()));
}
// As FormatUTF8, and each "?" takes the next parameter written inline as a bound-parameter marker
// ":(value):"; texts (anything but integers, Booleans, floats and currency) are single-quoted with
// inner quotes doubled: "Name=?" with Smith gives "Name=:('Smith'):".
RawUTF8 FormatUTF8WithParams(std::string_view Pattern, std::span<const TVarRec> Args,
                             std::span<const TVarRec> Params);
inline RawUTF8 FormatUTF8WithParams(std::string_view Pattern, std::initializer_list<TVarRec> Args,
                                    std::initializer_list<TVarRec> Params) {
  return FormatUTF8WithParams(Pattern, std::span<const TVarRec>(Args.begin(), Args.size()),
                              std::span<const TVarRec>(Params.begin(), Params.size()));
}

// ---- Text primitives ------------------------------------------------------------------------------

// Drops leading and trailing bytes up to 0x20.
RawUTF8 TrimRawUTF8(const RawUTF8& Text);
// 1-based position of SubStr in S at or after Offset (1-based); 0 when absent or either is empty.
size_t PosEx(std::string_view SubStr, std::string_view S, size_t Offset = 1);
// Left = text before the first Separator, Right = text after it (Right empty without a separator);
// with ToUpperCase both go through UpperCaseNormUTF8.
void SplitRawUTF8(const RawUTF8& Str, const RawUTF8& Separator, RawUTF8& Left, RawUTF8& Right,
                  bool ToUpperCase = false);
// First occurrence of Chr in a zero-terminated text; null when absent or Str is null.
const char* PosChar(const char* Str, char Chr);
// 1-based position where S, folded to ASCII upper case, starts with UpperSubStr; 0 when absent.
size_t PosIUpper(std::string_view UpperSubStr, std::string_view S);
// Byte offset just after the first character of the first place where the UTF-8 Text, read folded
// one character at a time, holds UpperValue (upper-case WinAnsi bytes); 0 when absent or null.
size_t ContainsUTF8Upper(const char* UpperValue, const char* Text);
// Quote + Text with every Quote doubled + Quote.
RawUTF8 QuotedStrUTF8(std::string_view Text, char Quote);
// P at an opening quote: the position after the closing quote (doubled quotes inside skipped), or of
// the zero byte when the text ends first.
const char* GotoEndOfQuotedText(const char* P);
// P at an opening quote: Value = the content with doubled quotes made single; returns the position
// after the closing quote, or null (Value empty) when the text ends first or P is null.
const char* UnQuoteText(const char* P, RawUTF8& Value);
// Skips bytes below "!", "--" line comments and "/* */" block comments.
const char* SkipSQLSpacesAndComments(const char* P);
// True for SELECT, VACUUM and PRAGMA statements (and for a null text).
bool IsSelectStatement(const char* SQL);

// Zero-terminated comparisons: the sign orders the texts.
int StrComp(const char* Str1, const char* Str2);   // a null first text gives 1, a null second -1
int StrIComp(const char* Str1, const char* Str2);  // as StrComp, a..z folded to A..Z
int StrCompW(const char16_t* Str1, const char16_t* Str2);  // a null first text gives -1
size_t StrLen(const char* S);
size_t StrLenW(const char16_t* S);
// Same name ignoring ASCII letter case (bit 0x20 of every byte).
bool SamePropNameU(std::string_view P1, std::string_view P2);

bool CompareMemFast(const void* P1, const void* P2, size_t Count);
void FillCharFast(void* Dest, ptrdiff_t Count, uint8_t Value);

}  // namespace kor
