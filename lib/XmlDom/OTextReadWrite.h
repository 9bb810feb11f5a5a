#pragma once
// Text encodings and the reader and writer that carry characters (UTF-16 code units) between byte
// streams and their users: the XML writer writes through the writer; the XML parser reads a whole
// text where it lies instead (XmlDomSource.h), with the encodings and byte-order marks here.

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace plat {
class CodePageDecoder;
}

namespace xmldom {

class TOBufferedReadStream;

// Copies n units. Tokens are mostly a few characters: up to 16 go in two overlapping moves of a
// fixed size, which cost less than the call of a block copy.
[[gnu::always_inline]] inline void CopyUnits(char16_t* out, const char16_t* in, size_t n) {
  auto move = [&](auto word) {
    const size_t k = sizeof word / sizeof(char16_t);
    decltype(word) head, tail;
    std::memcpy(&head, in, sizeof word);
    std::memcpy(&tail, in + n - k, sizeof word);
    std::memcpy(out, &head, sizeof word);
    std::memcpy(out + n - k, &tail, sizeof word);
  };
  struct Units8 {
    uint64_t a, b;
  };
  if (n >= 8 && n <= 16)
    move(Units8{});
  else if (n >= 4 && n < 8)
    move(uint64_t{});
  else if (n >= 2 && n < 4)
    move(uint32_t{});
  else if (n == 1)
    *out = *in;
  else if (n > 16)
    std::char_traits<char16_t>::copy(out, in, n);
}

// A text encoding: a code page with its byte-order mark. The four standard encodings are shared
// instances; an encoding made for another code page belongs to whoever holds it.
class TEncoding {
 public:
  static const std::shared_ptr<const TEncoding>& ANSI();  // the system ANSI code page
  static const std::shared_ptr<const TEncoding>& UTF8();
  static const std::shared_ptr<const TEncoding>& Unicode();  // UTF-16 little endian
  static const std::shared_ptr<const TEncoding>& BigEndianUnicode();
  // The encoding of a code page: a shared standard one for 1200 and 65001, else a new one.
  static std::shared_ptr<const TEncoding> GetEncoding(int codePage);

  explicit TEncoding(int codePage, bool standard = false);
  int CodePage() const { return fCodePage; }
  bool IsSingleByte() const { return fSingleByte; }
  bool IsStandardEncoding() const { return fStandard; }
  // The byte-order mark: EF BB BF, FF FE, FE FF, or nothing for code pages.
  std::string_view GetPreamble() const;
  std::string GetBytes(std::u16string_view text) const;
  // The same bytes in `out` (replacing its content, reusing its room).
  void GetBytes(std::u16string_view text, std::string& out) const;
  std::u16string GetString(std::string_view bytes) const;

 private:
  int fCodePage;
  bool fSingleByte;
  bool fStandard;
};

using TEncodingPtr = std::shared_ptr<const TEncoding>;

// Decodes a byte stream into characters a chunk at a time and hands them out one by one, with one
// character of undo and an output buffer in which a parser collects its current token.
class TOTextReader {
 public:
  TOTextReader(std::istream& aStream, TEncodingPtr aDefaultSingleByteEncoding, int aBufferSize);
  ~TOTextReader();
  TOTextReader(const TOTextReader&) = delete;
  TOTextReader& operator=(const TOTextReader&) = delete;

  // The next character; false (and character 0) at the end of the text.
  bool ReadNextChar(char16_t& outChar) {
    if (fReadFromUndo) return ReadUndoneChar(outChar);
    if (fTempStringPosition >= fTempStringLength && !DecodeChunk()) {
      outChar = 0;
      fCanUndo = false;
      return false;
    }
    outChar = fTempString[fTempStringPosition++];
    fPreviousChar = outChar;
    fCanUndo = true;
    return true;
  }
  // The next ReadNextChar hands out the previous character again.
  void UndoRead() { fReadFromUndo = true; }

  void WriteCharToBuffer(char16_t aChar) {
    if (fCustomBufferPosition == fCustomBuffer.size()) GrowCustomBuffer(fCustomBufferPosition + 1);
    fCustomBuffer[fCustomBufferPosition++] = aChar;
  }
  void WriteLastCharToBuffer();
  // The output buffer's content; the buffer is emptied.
  std::u16string GetCustomBuffer();
  int CustomBufferLength() const { return static_cast<int>(fCustomBufferPosition); }
  void ClearCustomBuffer() { fCustomBufferPosition = 0; }
  void RemoveLastCharFromBuffer() {
    if (fCustomBufferPosition > 0) --fCustomBufferPosition;
  }

  void BlockFlushTempString();
  void UnblockFlushTempString();

  const TEncodingPtr& Encoding() const { return fEncoding; }
  // A different encoding makes the reader decode the text again from its beginning.
  void SetEncoding(TEncodingPtr aEncoding);
  int64_t StreamSize() const { return fStreamSize; }
  int64_t ApproxPosition() const {
    return fStreamPosition + static_cast<int64_t>(fTempStringPosition) + 1 - fStreamStartPosition;
  }

 private:
  bool ReadUndoneChar(char16_t& outChar);
  // Twice the room: out of line, so that writing a character stays small enough to inline.
  [[gnu::noinline]] void GrowCustomBuffer(size_t need) {
    size_t room = fCustomBuffer.size();
    while (room < need) room *= 2;
    fCustomBuffer.resize(room);
  }
  bool DecodeChunk();
  // Appends the characters of one chunk of bytes to fTempString.
  void DecodeBytes(std::string_view bytes);
  // Decodes the well-formed UTF-8 sequences of two and three bytes from b[i] on, up to the first
  // ASCII byte or other sequence, into out[w], out[w + 1], ... (room for one character per byte);
  // returns where it stopped.
  size_t DecodeUtf8Run(const unsigned char* b, size_t i, size_t n, char16_t* out, size_t& w);
  void ResetDecoder();

  std::unique_ptr<TOBufferedReadStream> fStream;
  int64_t fStreamSize = 0;
  int64_t fStreamPosition = 0;
  int64_t fStreamStartPosition = 0;
  TEncodingPtr fEncoding;
  std::unique_ptr<plat::CodePageDecoder> fDecoder;
  bool fDecoderFinished = false;
  bool fDecoderPending = false;  // UTF-8: bytes given to the decoder may have left a character open
  // The decoded characters are the first fTempStringLength; the string's size is its room, kept
  // from chunk to chunk so that it is not filled with zeros each time it is made ready.
  std::u16string fTempString;
  size_t fTempStringLength = 0;
  std::u16string fDecoded;  // what the decoder gave for the bytes it was handed last
  size_t fTempStringPosition = 0;  // index of the next character to hand out
  int32_t fBlockFlushTempString = 0;
  int32_t fBufferSize;
  std::string fBytes;  // one chunk of bytes
  char16_t fPreviousChar = 0;
  bool fReadFromUndo = false;
  bool fCanUndo = false;
  std::u16string fCustomBuffer;
  size_t fCustomBufferPosition = 0;
};

// Collects written strings in a character buffer and encodes them into the target stream,
// preceded once by the encoding's byte-order mark.
class TOTextWriter {
 public:
  TOTextWriter(std::ostream& aStream, int aBufferSize);
  // Writes out what is buffered; errors there are lost, so call EnsureEverythingWritten first.
  ~TOTextWriter();
  TOTextWriter(const TOTextWriter&) = delete;
  TOTextWriter& operator=(const TOTextWriter&) = delete;

  void WriteString(std::u16string_view aString) {
    // Most strings are short and fit the room the buffer has: copied in place.
    const size_t n = aString.size();
    if (fTempLength < static_cast<size_t>(fBufferSize) && n <= static_cast<size_t>(fBufferSize) &&
        fTempLength + n <= fTempString.size()) {
      char16_t* d = fTempString.data() + fTempLength;
      for (char16_t c : aString) *d++ = c;
      fTempLength += n;
      return;
    }
    WriteStringSlow(aString);
  }
  // Writes out the buffered characters; fails when the stream reports a write error.
  void EnsureEverythingWritten();

  const TEncodingPtr& Encoding() const { return fEncoding; }
  void SetEncoding(TEncodingPtr aEncoding) { fEncoding = std::move(aEncoding); }
  bool WriteBOM() const { return fWriteBOM; }
  void SetWriteBOM(bool aWriteBOM) { fWriteBOM = aWriteBOM; }

 private:
  void WriteStringSlow(std::u16string_view aString);
  void WriteChars(std::u16string_view chars);

  std::u16string fTempString;  // its size is the buffer's room; fTempLength characters are used
  size_t fTempLength = 0;
  int32_t fBufferSize;
  std::ostream& fStream;
  TEncodingPtr fEncoding;
  bool fWriteBOM = true;
  bool fBOMWritten = false;
  std::string fBytes;
};

}  // namespace xmldom
