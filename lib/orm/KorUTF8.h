#pragma once
// UTF-8 <-> UTF-16 by the framework's one fixed rule, and the code-page engines.
//
// Decoding (every UTF-8 reader of the framework follows it):
//  - a byte below 0x80 is one character;
//  - a lead byte 0x80..0xDF (bit 0x20 clear) starts a two-byte sequence:
//    (lead x 64 + second) - 0x3080;
//  - a lead byte with bit 0x20 set starts a three-byte sequence:
//    ((lead x 64 + second) x 64 + third) - 0xE2080, kept to 16 bits;
//  - continuation bytes are not checked, four-byte forms are not recognised (F0..F7 is read as a
//    three-byte lead), and every sequence gives exactly one UTF-16 unit;
//  - a sequence cut by the end of the input is dropped and decoding stops there.
// Encoding writes each UTF-16 unit on its own in 1, 2 or 3 bytes; surrogates are written one by one
// (a pair becomes six bytes) and decode back to the same two units.
//
// Buffers: a UTF-16 unit never takes more than 3 bytes of UTF-8, and a UTF-8 byte never gives more
// than one unit; the routines below state the room their destination needs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/orm/KorTypes.h"

namespace kor {

// ---- The UTF-8 rule -----------------------------------------------------------------------------

// Decodes SourceBytes bytes (0: up to the zero byte) into Dest, then writes a zero unit. Returns the
// number of BYTES written to Dest without the terminator (2 x units); 0 for a null source. Dest must
// hold SourceBytes + 1 units (for SourceBytes 0: StrLen(Source) + 1).
size_t UTF8ToWideChar(char16_t* Dest, const char* Source, size_t SourceBytes = 0);
// Decodes at most MaxDestChars units, then a zero unit; Dest must hold MaxDestChars + 1 units.
// Returns the bytes written without the terminator; 0 when a pointer is null or SourceBytes is 0.
size_t UTF8ToWideCharLimited(char16_t* Dest, const char* Source, size_t MaxDestChars,
                             size_t SourceBytes);
// Number of UTF-16 units that decoding a zero-terminated text gives; 0 for null.
size_t UTF8ToUnicodeLength(const char* Text);
// The same, stopping also at CR or LF.
size_t UTF8FirstLineToUnicodeLength(const char* Text);

// Encodes SourceChars units; never writes more than DestBytes bytes of text and then a zero byte, so
// Dest must hold DestBytes + 1 bytes (3 x SourceChars + 1 always suffices). Returns the bytes written
// without the terminator; 0 (nothing written) when Dest or Source is null.
size_t WideCharToUTF8(char* Dest, size_t DestBytes, const char16_t* Source, size_t SourceChars);
// WideCharToUTF8 with a capacity of 3 x Count; Dest must hold 3 x Count + 1 bytes. Returns the
// position after the last byte (where the zero byte is).
char* WideCharToUTF8End(char* Dest, const char16_t* Source, size_t Count);

RawUTF8 UnicodeBufferToUTF8(const char16_t* Source, size_t SourceChars);
inline RawUTF8 UnicodeBufferToUTF8(std::u16string_view s) { return UnicodeBufferToUTF8(s.data(), s.size()); }
RawUTF8 RawUnicodeToUTF8(const RawUnicode& Unicode);
// SourceBytes 0: up to the zero byte. The result holds the units and a zero 16-bit terminator.
RawUnicode UTF8BufferToRawUnicode(const char* Source, size_t SourceBytes = 0);
// The RawUnicode of a whole text, with the real UTF-16 byte length (0 for an empty text) in
// *UnicodeBytes when given.
RawUnicode UTF8ToRawUnicode(const RawUTF8& Text, size_t* UnicodeBytes = nullptr);
// SourceBytes 0: up to the zero byte.
std::u16string UTF8BufferToString(const char* Source, size_t SourceBytes = 0);
std::u16string RawUTF8ToString(const RawUTF8& Text);
std::u16string UTF8BufferToWideString(const char* Source, size_t SourceBytes = 0);
// At most 255 WinAnsi bytes: ASCII copied, other characters through the WinAnsi engine ("?" when it
// has no byte for them); stops at the zero byte or at a cut sequence.
std::string UTF8ToShortString(const char* Text);
// Each byte widened to the unit of the same value, and back (the low byte kept); no code page.
std::u16string Ansi7ToString(std::string_view Text);
std::u16string Ansi7BufferToString(const char* Text, size_t Len);
RawByteString UnicodeStringToAnsi7(std::u16string_view Text);
inline std::u16string KorUnicodeToString(const KorUnicode& s) { return s; }

// ---- Code-page engines --------------------------------------------------------------------------

bool IsFixedWidthCodePage(int aCodePage);  // 1250 to 1257

// A converter between one Ansi code page and UTF-16/UTF-8. The general engine hands non-ASCII text to
// the platform's conversions (platform/CodePage.h); pages the platform does not know give no
// characters for non-ASCII input.
class TKorAnsiConvert {
 public:
  explicit TKorAnsiConvert(int aCodePage);
  virtual ~TKorAnsiConvert();
  TKorAnsiConvert(const TKorAnsiConvert&) = delete;
  TKorAnsiConvert& operator=(const TKorAnsiConvert&) = delete;

  int CodePage() const { return fCodePage; }
  // Bytes of Ansi text that SourceChars UTF-16 units can need at most in this code page (text and
  // any shift sequences; 1 per unit for the fixed-width pages).
  size_t MaxAnsiBytes(size_t SourceChars) const;

  // Raw conversions. Dest sizes: AnsiBufferToUnicode SourceChars + 1 units; AnsiBufferToUTF8
  // 3 x SourceChars + 1 bytes; UnicodeBufferToAnsi MaxAnsiBytes(SourceChars) bytes;
  // UTF8BufferToAnsi MaxAnsiBytes(SourceChars) bytes.
  // Converts SourceChars bytes, stores a zero unit after the last unit (the fixed-width engine stores
  // none) and returns the position after the last unit.
  virtual char16_t* AnsiBufferToUnicode(char16_t* Dest, const char* Source, size_t SourceChars) const;
  // Writes UTF-8 and a zero byte; returns the position of that zero byte.
  virtual char* AnsiBufferToUTF8(char* Dest, const char* Source, size_t SourceChars) const;
  virtual RawUnicode AnsiToRawUnicode(const char* Source, size_t SourceChars) const;
  // No terminator; returns the position after the last byte.
  virtual char* UnicodeBufferToAnsi(char* Dest, const char16_t* Source, size_t SourceChars) const;
  // SourceChars is a byte count; no terminator; returns the position after the last byte.
  virtual char* UTF8BufferToAnsi(char* Dest, const char* Source, size_t SourceChars) const;

  // The cached engine of a code page, created on first use (a TKorAnsiFixedWidth for 1250..1257).
  // Engines live for the whole process; the same instance is returned on every call.
  static TKorAnsiConvert* Engine(int aCodePage);

  RawUnicode AnsiToRawUnicode(std::string_view AnsiText) const;
  std::u16string AnsiToUnicodeString(const char* Source, size_t SourceChars) const;
  std::u16string AnsiToUnicodeString(std::string_view AnsiText) const {
    return AnsiToUnicodeString(AnsiText.data(), AnsiText.size());
  }
  RawUTF8 AnsiToUTF8(std::string_view AnsiText) const;
  RawUTF8 AnsiBufferToRawUTF8(const char* Source, size_t SourceChars) const;
  RawByteString UnicodeBufferToAnsi(const char16_t* Source, size_t SourceChars) const;
  RawByteString UnicodeBufferToAnsi(std::u16string_view Text) const {
    return UnicodeBufferToAnsi(Text.data(), Text.size());
  }
  RawByteString RawUnicodeToAnsi(const RawUnicode& Source) const;
  RawByteString UTF8BufferToAnsi(const char* Source, size_t SourceChars) const;
  RawByteString UTF8ToAnsi(std::string_view UTF8) const;
  // Text of the code page of From converted to this engine's page; the same bytes when From is this
  // engine.
  RawByteString AnsiToAnsi(const TKorAnsiConvert* From, std::string_view Source) const;
  RawByteString AnsiToAnsi(const TKorAnsiConvert* From, const char* Source, size_t SourceChars) const;

 protected:
  int fCodePage;
  bool fPlatformKnows = false;
  size_t fMaxBytesPerUnit = 1;
};

// The engine of a single-byte page, converting by table look-up alone.
class TKorAnsiFixedWidth : public TKorAnsiConvert {
 public:
  // Raises EKorException "TKorAnsiFixedWidth.Create - Invalid code page %d" outside 1250..1257.
  explicit TKorAnsiFixedWidth(int aCodePage);

  using TKorAnsiConvert::AnsiBufferToUnicode;
  using TKorAnsiConvert::AnsiBufferToUTF8;
  using TKorAnsiConvert::AnsiToRawUnicode;
  using TKorAnsiConvert::UnicodeBufferToAnsi;
  using TKorAnsiConvert::UTF8BufferToAnsi;

  char16_t* AnsiBufferToUnicode(char16_t* Dest, const char* Source, size_t SourceChars) const override;
  char* AnsiBufferToUTF8(char* Dest, const char* Source, size_t SourceChars) const override;
  RawUnicode AnsiToRawUnicode(const char* Source, size_t SourceChars) const override;
  char* UnicodeBufferToAnsi(char* Dest, const char16_t* Source, size_t SourceChars) const override;
  char* UTF8BufferToAnsi(char* Dest, const char* Source, size_t SourceChars) const override;

  // The byte of a UTF-16 unit, -1 when the page has none.
  int WideCharToAnsiChar(uint32_t wc) const;
  bool IsValidAnsi(const char16_t* WideText, size_t Length) const;
  bool IsValidAnsi(const char16_t* WideText) const;  // up to the zero unit
  bool IsValidAnsiU(const char* UTF8Text) const;
  bool IsValidAnsiU8Bit(const char* UTF8Text) const;

  const TWordDynArray& AnsiToWide() const { return fAnsiToWide; }  // 256 units
  const TByteDynArray& WideToAnsi() const { return fWideToAnsi; }  // 65536 bytes, '?' when none

 private:
  TWordDynArray fAnsiToWide;
  TByteDynArray fWideToAnsi;
};

// The engine of Windows-1252, by which the framework folds and sorts text.
TKorAnsiFixedWidth* WinAnsiEngine();
// The engine of the system's Ansi code page (1252 for this program).
TKorAnsiConvert* SystemAnsiEngine();

}  // namespace kor
