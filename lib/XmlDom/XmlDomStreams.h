#pragma once
// The character streams between the XML tree and byte streams: the parser reads through an
// IUnicodeReadStream, nodes write themselves to an IUnicodeWriteStream, which lays out lines and
// indentation and encodes the characters.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDom.h"

namespace xmldom {

class IUnicodeReadStream {
 public:
  virtual ~IUnicodeReadStream() = default;
  virtual TEncodingPtr Encoding() const = 0;
  virtual void SetEncoding(TEncodingPtr encoding) = 0;
  virtual void UndoRead() = 0;
  virtual bool ReadChar(char16_t& aReadChar) = 0;
  // Reads `aLength` characters; false when the text ends first.
  virtual bool GetNextString(std::u16string& aReadString, int aLength) = 0;
  virtual void BlockFlushTempStream() = 0;
  virtual void UnblockFlushTempStream() = 0;
  virtual void WriteOutputChar(char16_t outChar) = 0;
  // The collected characters; the buffer is emptied and the text kept as the previous one.
  virtual std::u16string GetOutputBuffer() = 0;
  virtual int OutputBufferLen() const = 0;
  virtual void ClearOutputBuffer() = 0;
};

// The parser's stream: a text reader over the source with a buffer of 10240 bytes and no default
// encoding (ANSI unless a byte-order mark says otherwise, or UseUtf8WhenValid finds UTF-8).
class TXMLReadStream final : public IUnicodeReadStream {
 public:
  explicit TXMLReadStream(std::istream& stream);

  TEncodingPtr Encoding() const override { return fReader.Encoding(); }
  void SetEncoding(TEncodingPtr encoding) override { fReader.SetEncoding(std::move(encoding)); }
  void UndoRead() override { fReader.UndoRead(); }
  bool ReadChar(char16_t& aReadChar) override { return fReader.ReadNextChar(aReadChar); }
  bool GetNextString(std::u16string& aReadString, int aLength) override;
  void BlockFlushTempStream() override { fReader.BlockFlushTempString(); }
  void UnblockFlushTempStream() override { fReader.UnblockFlushTempString(); }
  void WriteOutputChar(char16_t outChar) override { fReader.WriteCharToBuffer(outChar); }
  void WriteOutputChars(const char16_t* chars, size_t count) { fReader.WriteCharsToBuffer(chars, count); }
  std::u16string GetOutputBuffer() override;
  int OutputBufferLen() const override { return fReader.CustomBufferLength(); }
  void ClearOutputBuffer() override { fReader.ClearCustomBuffer(); }
  std::u16string_view GetPreviousOutputBuffer() const {
    return std::u16string_view(fPrevious ? fPrevious : fPreviousOutBuffer.data(), fPreviousLength);
  }

  // Characters go to the output buffer until one for which stop(character) holds, which is read
  // into aReadChar; false at the end of the text.
  template <class Stop>
  bool ReadUntil(Stop stop, char16_t& aReadChar) {
    return fReader.ReadUntil(stop, aReadChar);
  }

  // The collected characters without taking them out of the buffer.
  std::u16string_view PeekOutputBuffer() const { return fReader.PeekCustomBuffer(); }
  void RemoveLastChars(int count) {
    for (int i = 0; i < count; ++i) fReader.RemoveLastCharFromBuffer();
  }
  // Takes the collected characters as the previous text and empties the buffer, like
  // GetOutputBuffer, for callers that read them with PeekOutputBuffer first. The two buffers trade
  // their storage: nothing is copied.
  void TakeOutputBuffer() {
    fPrevious = nullptr;
    fReader.SwapCustomBuffer(fPreviousOutBuffer, fPreviousLength);
  }
  // See TOTextReader: for reading a token straight from the decoded characters. A token read so
  // leaves the buffers as reading it character by character and taking it would: `previous` becomes
  // the previous text and the output buffer is empty.
  std::u16string_view Lookahead() const { return fReader.Lookahead(); }
  // `previous` lies in the decoded characters (or in storage that outlives the next token's
  // reading): it is only copied when the reader is about to decode over it.
  void SkipAsTaken(size_t count, std::u16string_view previous) {
    fPrevious = previous.empty() ? nullptr : previous.data();
    fPreviousLength = previous.size();
    fReader.ClearCustomBuffer();
    fReader.Skip(count);
  }
  // The same for a previous text that the caller writes itself into the room it is given: room
  // for n units, then the text's length.
  char16_t* PreviousRoom(size_t n) {
    if (fPreviousOutBuffer.size() < n) fPreviousOutBuffer.resize(n * 2);
    return fPreviousOutBuffer.data();
  }
  void SkipAsTakenInRoom(size_t count, size_t length) {
    fPrevious = nullptr;
    fPreviousLength = length;
    fReader.ClearCustomBuffer();
    fReader.Skip(count);
  }
  // Hands out `count` characters of the Lookahead after its first, leaving the buffers alone.
  void Skip(size_t count) { fReader.Skip(count); }
  // Switches to the encoding an XML declaration names and resumes after the characters read so
  // far, decoded again with the new encoding. Does nothing once the start of the text has been
  // discarded (the declaration then came too late to change the decoding).
  void SwitchEncoding(TEncodingPtr encoding);
  // Text without a byte-order mark is read as UTF-8 when it is valid UTF-8, else as ANSI.
  void UseUtf8WhenValid() { fReader.UseUtf8WhenValid(); }

 private:
  // The previous text, taken where it lies, into the buffer below.
  static void KeepPrevious(void* self);

  TOTextReader fReader;
  std::u16string fPreviousOutBuffer = std::u16string(256, u'\0');  // its first fPreviousLength units
  size_t fPreviousLength = 0;
  // The previous text where SkipAsTaken found it, until it is copied into the buffer; nullptr:
  // the buffer holds it.
  const char16_t* fPrevious = nullptr;
};

class IUnicodeWriteStream {
 public:
  virtual ~IUnicodeWriteStream() = default;
  virtual TOutputFormat OutputFormat() const = 0;
  virtual void SetOutputFormat(TOutputFormat value) = 0;
  virtual TEncodingPtr Encoding() const = 0;
  virtual void SetEncoding(TEncodingPtr value) = 0;
  virtual bool WriteBOM() const = 0;
  virtual void SetWriteBOM(bool value) = 0;
  virtual void IncreaseIndent() = 0;
  virtual void DecreaseIndent() = 0;
  virtual void WriteLineBreakAndIndent(bool aForceLineBreak) = 0;
  virtual void WriteString(std::u16string_view value) = 0;
};

// Lays out and encodes the characters of written nodes into a byte stream (not owned) through a
// text writer with a buffer of 10240 characters.
class TXMLWriteStream final : public IUnicodeWriteStream {
 public:
  explicit TXMLWriteStream(std::ostream& stream);

  TOutputFormat OutputFormat() const override { return fOutputFormat; }
  void SetOutputFormat(TOutputFormat value) override { fOutputFormat = value; }
  TEncodingPtr Encoding() const override { return fWriter.Encoding(); }
  // UTF-16 output starts with its byte-order mark; UTF-8 and single-byte output have none.
  void SetEncoding(TEncodingPtr value) override;
  bool WriteBOM() const override { return fWriter.WriteBOM(); }
  void SetWriteBOM(bool value) override { fWriter.SetWriteBOM(value); }
  void IncreaseIndent() override;
  void DecreaseIndent() override;
  void WriteLineBreakAndIndent(bool aForceLineBreak) override;
  void WriteString(std::u16string_view value) override { fWriter.WriteString(value); }

  // Writes out what is buffered; raises on a write error of the target.
  void Flush() { fWriter.EnsureEverythingWritten(); }
  int32_t IndentLevel() const { return fIndent; }

 private:
  TOTextWriter fWriter;
  TOutputFormat fOutputFormat = ofNone;
  int32_t fIndent = -1;
};

}  // namespace xmldom
