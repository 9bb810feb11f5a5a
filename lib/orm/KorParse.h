#pragma once
// Number parsing without locale or allocation, integer arrays, CSV lists, bit sets, URL coding of
// URI parameters, and the two checksums used as hash keys.
//
// The parsers read zero-terminated text. The unchecked ones wrap silently on overflow (modulo 2^32
// or 2^64); the checked ones report the 1-based position where reading stopped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/orm/KorTypes.h"

namespace kor {

// ---- Integer and float parsers -------------------------------------------------------------------
// Skips bytes 0x01..0x20, an optional "-" or "+" followed by spaces, then decimal digits.
int32_t UTF8ToInteger(const char* P);
// Err = 0 when at least one digit follows the sign and the digits end at the zero byte, else 1.
int32_t UTF8ToIntegerChecked(const char* P, int& Err);
uint32_t UTF8ToCardinal(const char* P);  // no sign accepted
int64_t UTF8ToInt64(const char* P);
void SetInt64FromUTF8(const char* P, int64_t& Value);
// Full validation: decimal, or hexadecimal after "$", "0x" or "x"; overflow stops reading.
// Err = 0 when valid, else the 1-based position where reading stopped.
int64_t ValInt64UTF8(const char* P, int& Err);
// Decimal float with optional "." and exponent. Err = 0 when valid, 1 when no digit was read, else
// the 1-based position of the byte where reading stopped (the value read so far is returned).
long double UTF8ToExtendedChecked(const char* P, int& Err);
long double UTF8ToExtended(const char* P);  // 0 when not valid

// ---- Integer arrays --------------------------------------------------------------------------------
bool IntegerInArray(const int32_t* Values, int Count, int32_t Value);
void* const* ObjectPtrScan(void* const* Objects, int Count, const void* Object);
int ObjectPtrIndex(void* const* Objects, int Count, const void* Object);
// Appends Value at index Count (growing the array by about one eighth plus 256 items when full);
// False when NoDuplicates is set and Value is already among the Count items.
bool AddInteger(TIntegerDynArray& Values, int& Count, int32_t Value, bool NoDuplicates = false);
void QuickSortInteger(int32_t* Values, int L, int R);
// Index of Value among the ascending items 0..R; -1 when absent.
int FindIntegerSorted(const int32_t* Values, int R, int32_t Value);
// Prefix + items joined by "," + Suffix; empty when Count is 0.
RawUTF8 IntegerArrayToCSV(const int32_t* Values, int Count, std::string_view Prefix = {},
                          std::string_view Suffix = {});

// ---- CSV -------------------------------------------------------------------------------------------
// Item = bytes up to the next Sep or the zero byte; P moves past Sep, or becomes null at the end.
void GetNextCSVItem(const char*& P, RawUTF8& Item, char Sep = ',');
RawUTF8 GetNextCSVItem(const char*& P, char Sep = ',');
void GetNextCSVItemW(const char16_t*& P, std::u16string& Item, char16_t Sep = u',');
// Items of at most 255 bytes (longer items are cut; P still moves past the whole item).
void GetNextCSVItemShort(const char*& P, std::string& Item, char Sep = ',');
uint32_t GetNextCSVCardinal(const char*& P, char Sep = ',');
// Bits holds BitsCount bits; for each value v in 1..BitsCount of the list sets bit v - 1, stopping at
// the first value outside that range.
void SetBitCSV(uint32_t* Bits, int BitsCount, const char*& P);
// "i," for every set bit i - 1, then "0" when any bit is set; empty otherwise.
RawUTF8 GetBitCSV(const uint32_t* Bits, int BitsCount);
RawUTF8 AddPrefixToCSV(const char* CSV, std::string_view Prefix, char Sep = ',');
RawUTF8 RawUTF8ArrayToCSV(std::span<const RawUTF8> Values, std::string_view Sep = ",");
RawUTF8 RawUTF8ArrayToQuotedCSV(std::span<const RawUTF8> Values, std::string_view Sep = ",",
                                char Quote = '\'');

// ---- URL coding ------------------------------------------------------------------------------------
// A-Z a-z 0-9 - . _ ~ kept, space as "+", every other byte as "%XX".
RawUTF8 UrlEncode(const char* Text);
inline RawUTF8 UrlEncode(const std::string& Text) { return UrlEncode(Text.c_str()); }
size_t UrlEncodedLength(const char* Text);
// "+" becomes a space and "%XX" its byte. Decoding stops at a "%" that is not followed by two bytes
// (the text before it is kept). An escape that is not two hexadecimal digits, or that gives the zero
// byte, rejects the whole text: the result is empty.
RawUTF8 UrlDecode(const char* Text);
inline RawUTF8 UrlDecode(const std::string& Text) { return UrlDecode(Text.c_str()); }
// The same with the outcome: False (and Value empty) for an invalid escape or "%00".
bool UrlDecode(const char* Text, RawUTF8& Value);
// True when U starts with Upper (for example "SELECT=", ASCII case ignored): Value = the decoded text
// up to "&" or the end. Next = the position after the next "&", null when none. A value holding an
// invalid escape is rejected: False with Value empty (Next still moves on).
bool UrlDecodeValue(const char* U, const char* Upper, RawUTF8& Value, const char** Next = nullptr);
// The value must be an optional "-" and at least one decimal digit.
bool UrlDecodeInteger(const char* U, const char* Upper, int32_t& Value, const char** Next = nullptr);
bool UrlDecodeCardinal(const char* U, const char* Upper, uint32_t& Value, const char** Next = nullptr);
// True when every name of the comma-separated list (upper-cased, followed by "=") starts the text or
// follows an "&" in it; False when a name is empty or longer than 32 bytes.
bool UrlHasParameters(const char* U, const char* CSVNames);

// ---- Other helpers --------------------------------------------------------------------------------
bool IsZeroBuffer(const void* P, size_t Count);
inline bool GetBit(const uint32_t* Bits, uint32_t Bit) { return (Bits[Bit >> 5] >> (Bit & 31)) & 1; }
inline void SetBit(uint32_t* Bits, uint32_t Bit) { Bits[Bit >> 5] |= 1u << (Bit & 31); }
size_t GetBitsCount(const uint32_t* Bits, size_t Count);
uint32_t Hash32(const void* P, size_t Len);
uint32_t MultiplyBy31Hash(uint32_t Seed, const void* P, size_t Len);

}  // namespace kor
