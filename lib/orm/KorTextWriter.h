#pragma once
// TTextWriter: the buffered UTF-8 text and JSON writer under every JSON producer of the framework.
// Additions go into a memory buffer and reach the stream on Flush, when the buffer is full, or by the
// few operations that write straight to the stream (WrHex, large Base64 and large copies). A writer
// freed without Flush loses what it buffered.
//
// Buffer discipline: B points at the last byte written (one before the buffer when it is empty) and
// BEnd at the buffer start plus its size minus 2; an addition of N bytes fits when B + N < BEnd.
// Additions of bounded size (at most 64 bytes) check once and flush when needed; texts, hexadecimal
// and Base64 of any length are written in pieces, so no text is ever too long for the buffer.
//
// JSON escaping of UTF-8 text: 08 09 0A 0C 0D as \b \t \n \f \r; '"', '/' and '\' preceded by a
// backslash; other bytes 01..1F as \u00XX (upper-case digits); every other byte unchanged, so UTF-8
// sequences pass untouched. A zero byte ends the text. UTF-16 text follows the same rules for units
// 1..7E and is converted unit by unit (each surrogate on its own) by the framework's UTF-8 rule.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorTypes.h"
#include "platform/DateTime.h"

namespace kor {

enum TTextWriterKind : uint8_t {
  twNone,        // bytes copied unchanged
  twJSONEscape,  // JSON string escaping
  twOnSameLine,  // control characters replaced by spaces
};

// The registered class name of an object, else its C++ type name without namespaces; "" for null.
RawUTF8 ObjectClassName(const plat::TObject* Instance);
// The C++ type name of an exception without namespaces (EKorException, runtime_error).
RawUTF8 ExceptionClassName(const std::exception& E);

class TTextWriter : public plat::TObject {
 public:
  // A writer over aStream (which may be null, for a writer that only buffers) from its current
  // position; the buffer holds aBufSize bytes, at least 256.
  explicit TTextWriter(TStream* aStream, int32_t aBufSize = 8192);
  // A writer over its own TRawByteStringStream with a 4096-byte buffer.
  static std::unique_ptr<TTextWriter> CreateOwnedStream();
  // Frees an owned stream; does not flush.
  ~TTextWriter() override;
  TTextWriter(const TTextWriter&) = delete;
  TTextWriter& operator=(const TTextWriter&) = delete;

  // ---- output ---------------------------------------------------------------------------------
  // Writes the buffered bytes to the stream; raises the stream's EStreamError when it refuses them
  // (the bytes then stay buffered).
  void Flush();
  // Flush, then B at the buffer's first byte, which the caller fills; returns that position.
  char* FlushToStream();
  // Flushes, then the written text: the whole content of an owned or TRawByteStringStream (raises
  // "TTextWriter.Text with fInitialStreamPosition=%d" when the writer did not start at 0), the
  // bytes since the creation position of a memory stream, else empty.
  RawUTF8 Text();
  // Bytes written since creation (stream and buffer).
  int64_t WrittenLength();
  // Back to the creation position: the buffer is emptied, and the stream is rewound and cut there,
  // so that nothing written before survives behind shorter new output.
  void CancelAll();
  void CancelLastChar() {
    if (B >= fTempBuf) --B;
  }
  void CancelLastComma() {
    if (B >= fTempBuf && *B == ',') --B;
  }
  // Bytes held in the buffer.
  int32_t PendingBytes() const { return static_cast<int32_t>(B + 1 - fTempBuf); }
  // The last byte written into the buffer, 0 when the buffer is empty.
  char LastChar() const { return B >= fTempBuf ? *B : 0; }
  TStream* Stream() const { return fStream; }
  int32_t BufferSize() const { return fTempBufSize; }

  // ---- bytes and numbers ----------------------------------------------------------------------
  void Add(char c) {
    if (B + 1 >= BEnd) FlushBuffer();
    *++B = c;
  }
  void Add(char c1, char c2) {
    if (B + 2 >= BEnd) FlushBuffer();
    B[1] = c1;
    B[2] = c2;
    B += 2;
  }
  void AddCR() { Add('\r', '\n'); }
  // aCount copies of one byte; nothing for a count of 0 or less.
  void AddChars(char aChar, int32_t aCount);
  void Add(int32_t Value);
  void AddU(uint32_t Value);
  void Add(int64_t Value);
  // "0" for 0 and NaN, else 15 significant digits.
  void Add(double Value);
  // A currency amount in ten-thousandths: four decimals, ".0000" dropped, else a final "00" dropped.
  void AddCurr64(const int64_t* Value) { AddCurr64(*Value); }
  void AddCurr64(int64_t Value);
  void AddCurr64(Currency Value) { AddCurr64(Value.Value); }
  // A number already in text: "0" when empty, "-." written "-0.", "." written "0."; texts longer
  // than 28 bytes are a programming error (EAssertionFailed).
  void AddFloatStr(const char* P);
  // Expanded ISO 8601 with 'T' before the time.
  void AddTimeLog(TTimeLog Value);
  // Nothing for 0; the date when the day part is not 0; 'T' and the time (seconds truncated) when
  // the fraction is not 0. No quotes.
  void AddDateTime(TDateTime Value);
  // Nothing at all for 0; else QuoteChar (unless 0), the date and FirstChar and the time as above,
  // QuoteChar again.
  void AddDateTime(TDateTime Value, char FirstChar, char QuoteChar);
  // Two, three or four digits and ','; values too large give zeros ("00,", "000,", "0000,").
  void Add2(uint32_t Value);
  void Add3(uint32_t Value);
  void Add4(uint32_t Value);
  // The local time in 17 bytes: YYYYMMDD hhmmssCC, CC the milliseconds divided by 16; the clock is
  // read again only when the millisecond tick count changed since this thread's last call.
  void AddCurrentLogTime();
  // A duration in microseconds as SS.mmm.uuu (seconds above 99 written as 99).
  void AddMicroSec(uint32_t MS);

  // ---- texts ----------------------------------------------------------------------------------
  void AddLine(std::string_view Text);   // the text and CR LF
  void AddShort(std::string_view Text);  // unchanged
  void AddString(std::string_view Text) { AddBytes(Text.data(), Text.size()); }
  // "Name": ; nothing at all for an empty name.
  void AddPropName(std::string_view PropName);
  // "Name": (an empty name gives "":).
  void AddFieldName(std::string_view FieldName);
  void AddClassName(const plat::TClassInfo* aClass);
  // The address in upper-case hexadecimal with all the digits of a pointer (16 here).
  void AddPointer(const void* P);
  // "ClassName(address)" ("void" for null) then SepChar unless 0.
  void AddInstanceName(const plat::TObject* Instance, char SepChar);
  // ClassName(address) then SepChar unless 0; Instance must not be null.
  void AddInstancePointer(const plat::TObject* Instance, char SepChar);
  // Two upper-case digits per byte in memory order; nothing for Len <= 0.
  void AddBinToHex(const void* P, int64_t Len);
  // The bytes from last to first as upper-case hexadecimal; nothing for BinBytes <= 0.
  void AddBinToHexDisplay(const void* Bin, int64_t BinBytes);
  // Values separated by ','; texts JSON-escaped between double quotes.
  void AddCSV(std::span<const int32_t> Integers);
  void AddCSV(std::span<const double> Doubles);
  void AddCSV(std::span<const RawUTF8> Values);
  // Bytes unchanged; Len 0 means up to the zero byte; null or a negative length adds nothing.
  void AddNoJSONEscape(const char* P, int64_t Len = 0);
  // UTF-16 text as UTF-8 without escaping; a zero unit ends it; WideCharCount 0: up to it.
  void AddNoJSONEscapeW(const char16_t* P, int64_t WideCharCount);
  void AddNoJSONEscapeString(std::u16string_view s) {
    if (!s.empty()) AddNoJSONEscapeW(s.data(), static_cast<int64_t>(s.size()));
  }
  // JSON escaping of UTF-8; Len 0 means up to the zero byte (which ends the text in any case).
  void AddJSONEscape(const char* P, int64_t Len = 0);
  void AddJSONEscape(const RawUTF8& Text) {
    if (!Text.empty()) AddJSONEscape(Text.data(), static_cast<int64_t>(Text.size()));
  }
  // JSON escaping of UTF-16, converted to UTF-8; Len 0 means up to the zero unit.
  void AddJSONEscapeW(const char16_t* P, int64_t Len = 0);
  void AddJSONEscapeString(std::u16string_view s) {
    if (!s.empty()) AddJSONEscapeW(s.data(), static_cast<int64_t>(s.size()));
  }
  // One value as a JSON value: numbers unquoted, Booleans true/false, texts escaped between double
  // quotes; pointers, objects, classes, exceptions and zero-terminated UTF-16 texts write nothing.
  void AddJSONEscape(const TVarRec& V);
  // {"name":value,...} from name/value pairs; an odd last value is ignored; "{}" for none.
  void AddJSONEscape(std::initializer_list<TVarRec> NameValuePairs) {
    AddJSONEscapePairs(std::span<const TVarRec>(NameValuePairs.begin(), NameValuePairs.size()));
  }
  void AddJSONEscapePairs(std::span<const TVarRec> NameValuePairs);
  // A UTF-8 text up to its zero byte, one of Len bytes, or a UTF-16 text of Len units, written as
  // Escape says; null adds nothing.
  void Add(const char* P, TTextWriterKind Escape);
  void Add(const char* P, int64_t Len, TTextWriterKind Escape);
  void AddW(const char16_t* P, int64_t Len, TTextWriterKind Escape);
  // Control characters as spaces (the zero-terminated form stops at the zero byte, the counted form
  // turns it into a space; the UTF-16 form stops at a zero unit).
  void AddOnSameLine(const char* P);
  void AddOnSameLine(const char* P, int64_t Len);
  void AddOnSameLineW(const char16_t* P, int64_t Len);
  // Copies Format, taking one value for each '%' (written by its kind, texts as Escape says) and
  // for each '$' (a 32-bit integer written by Add2). CR writes CR LF. Once the values are used up
  // these bytes write nothing. Only ASCII bytes are commands: every other byte of a UTF-8 pattern
  // is text.
  void Add(const char* Format, std::span<const TVarRec> Values, TTextWriterKind Escape = twNone);
  void Add(const char* Format, std::initializer_list<TVarRec> Values, TTextWriterKind Escape = twNone) {
    Add(Format, std::span<const TVarRec>(Values.begin(), Values.size()), Escape);
  }

  // ---- binary ---------------------------------------------------------------------------------
  // Flushes, then writes upper-case hexadecimal straight to the stream.
  void WrHex(const void* P, int64_t Len);
  // Base64 (with padding); withMagic: between double quotes after the marker EF BF B0, and null
  // (unquoted) for no bytes.
  void WrBase64(const void* P, int64_t Len, bool withMagic);
  // The record's binary image as WrBase64 with the marker.
  void WrRecord(const void* Rec, const plat::TTypeInfo* aTypeInfo);
  // Through the writer registered for the record type, else WrRecord. Raises EKorException
  // "Invalid TTextWriter.AddRecordJSON call" for a null record, a null type or one that is no record.
  void AddRecordJSON(const void* Rec, const plat::TTypeInfo* aTypeInfo);
  // A dynamic array as a JSON array: through its registered writer, else by its element type
  // (numbers, quoted dates and texts), else one Base64 string of its binary image.
  void AddDynArrayJSON(const TDynArray& DynArray);
  // Null for null, a JSON array of texts for a TRawUTF8List, null for any other object at this level;
  // the storage layer's serialiser overrides it.
  virtual void WriteObject(const plat::TObject* Value, bool HumanReadable = false, bool DontStoreDefault = true,
                           bool FullExpand = false);

  // Registers or replaces the JSON reader and writer of a record or dynamic-array type.
  static void RegisterCustomJSONSerializer(const plat::TTypeInfo* aTypeInfo, TDynArrayJSONCustomReader aReader,
                                           TDynArrayJSONCustomWriter aWriter);

 protected:
  // Makes the writer own a new TRawByteStringStream (used by descendants built without a stream).
  void UseOwnedStream();
  // Writes the buffered bytes; the buffer is empty afterwards.
  void FlushBuffer();
  // The position where N more bytes (N at most 64) can be written, flushing first when they do not
  // fit; the caller writes k <= N bytes there and sets B to the last of them (Commit).
  char* Room(size_t N) {
    if (B + N >= BEnd) FlushBuffer();
    return B + 1;
  }
  void Commit(char* EndOfWritten) { B = EndOfWritten - 1; }
  // Free bytes before BEnd.
  size_t Free() const { return static_cast<size_t>(BEnd - B - 1); }
  // Len bytes unchanged (zero bytes included), in pieces or straight to the stream when long.
  void AddBytes(const char* P, size_t Len);
  void AddVarRec(const TVarRec& V, TTextWriterKind Escape);
  void AddEscaped(const char* P, size_t Len, TTextWriterKind Escape);

  char* B = nullptr;
  char* BEnd = nullptr;
  TStream* fStream = nullptr;
  int64_t fInitialStreamPosition = 0;
  bool fStreamIsOwned = false;
  int32_t fTempBufSize = 0;
  char* fTempBuf = nullptr;

 private:
  std::unique_ptr<char[]> fAlloc;  // one byte before the buffer, so that B may point there
};

}  // namespace kor
