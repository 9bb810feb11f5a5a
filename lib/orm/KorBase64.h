#pragma once
// Hexadecimal and Base64 text of binary values, ASCII case copies, and whole-file helpers.
//
// Binary data inside a JSON string is announced by the three bytes EF BF B0 (U+FFF0) followed by the
// Base64 text of the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/orm/KorTypes.h"
#include "platform/DateTime.h"

namespace kor {

// The Base64 alphabet followed by the 16 upper-case hexadecimal digits.
extern const char b64enc[81];
inline constexpr std::string_view JSON_BASE64_MAGIC = "\xEF\xBF\xB0";

// ---- Hexadecimal ---------------------------------------------------------------------------------
// Each byte as two upper-case digits, high nibble first; no terminator. Hex must hold 2 x BinBytes.
void BinToHex(const void* Bin, char* Hex, size_t BinBytes);
// The same with the bytes taken from last to first (a little-endian number reads naturally).
void BinToHexDisplay(const void* Bin, char* Hex, size_t BinBytes);
// Reads 2 x BinBytes digits (either case); with a null Bin only checks them. False at the first byte
// that is not a hexadecimal digit (the zero byte of a shorter text included).
bool HexToBin(const char* Hex, void* Bin, size_t BinBytes);
// The reverse of BinToHexDisplay: the first pair goes into the last byte.
bool HexDisplayToBin(const char* Hex, void* Bin, size_t BinBytes);
RawUTF8 CardinalToHex(uint32_t Value);  // 8 digits
// The pointer value with all its digits (16 on this 64-bit program), most significant first.
RawUTF8 PointerToHex(const void* Pointer);

// ---- Base64 ----------------------------------------------------------------------------------------
// Writes ((Len + 2) / 3) x 4 characters to Dest (no terminator).
void Base64Encode(char* Dest, const void* Source, size_t Len);
RawByteString BinToBase64(const void* Source, size_t Len);
inline RawByteString BinToBase64(std::string_view Data) { return BinToBase64(Data.data(), Data.size()); }
// The URI-safe form: "-" for "+", "_" for "/", and no "=" padding.
RawByteString BinToBase64URI(const void* Source, size_t Len);
// The marker EF BF B0 followed by the Base64 text; empty for empty data.
RawByteString BinToBase64WithMagic(std::string_view Data);
// True only for a non-zero multiple of 4 bytes of the alphabet, with "=" allowed in the last 4 only.
// (A "=" may be followed by another character: the last group's rules are checked by Base64Decode.)
bool IsBase64(const char* Text, size_t Len);
inline bool IsBase64(std::string_view Text) { return IsBase64(Text.data(), Text.size()); }
// The decoded length from the padding; 0 for a length that is 0 or not a multiple of 4.
size_t Base64ToBinLength(const char* Text, size_t Len);
// Decodes Groups groups of four characters into Dest (which must hold 3 x Groups bytes). True when
// every group was valid: padding ends the data only in the last group; a character outside the
// alphabet, or padding before the last group, stops decoding and gives False.
bool Base64Decode(const char* Source, void* Dest, size_t Groups);
// The decoded bytes; empty when the text is not valid Base64.
RawByteString Base64ToBin(const char* Text, size_t Len);
inline RawByteString Base64ToBin(std::string_view Text) { return Base64ToBin(Text.data(), Text.size()); }
// The same with the outcome: False (and Bin empty) when the text is not valid Base64. Empty text
// decodes to empty data.
bool Base64ToBin(std::string_view Text, RawByteString& Bin);

// ---- Case copies and comparisons -------------------------------------------------------------------
RawUTF8 UpperCaseRawUTF8(std::string_view S);  // a..z to A..Z only
RawUTF8 LowerCaseRawUTF8(std::string_view S);  // A..Z to a..z only
// True when each unit, folded through NormUpperTable, equals the prefix byte at the same place until
// the prefix ends; a unit above 255 never matches. False for a null text, True for a null prefix.
bool StartsWithUpperW(const char16_t* Text, const char* UpperPrefix);
bool RawUTF8DynArrayEquals(const TRawUTF8DynArray& A, const TRawUTF8DynArray& B);

// ---- Files (UTF-8 names) ---------------------------------------------------------------------------
// The whole file; empty when it cannot be read or is 4 GiB or larger.
RawByteString StringFromFile(const std::string& FileName);
// Writes the content to a temporary file beside FileName and renames it over the old file, so that a
// crash leaves the old or the new file; False when the file cannot be written completely.
// FlushOnDisk is accepted for callers: the content always reaches the disk before the rename.
bool FileFromString(std::string_view Content, const std::string& FileName, bool FlushOnDisk = false);
// 0-based index of the file's extension (without its dot, ASCII case ignored) in a comma-separated
// list; -1 when absent.
int GetFileNameExtIndex(std::string_view FileName, std::string_view CSVExt);
// Last write time (local, links followed); 0 when it cannot be read.
TDateTime FileAgeToDateTime(const std::string& FileName);

}  // namespace kor
