#pragma once
// The character stream between the XML tree and byte streams: nodes write themselves to an
// IUnicodeWriteStream, which lays out lines and indentation and encodes the characters. (The
// parser reads the whole text where it lies, see XmlDomSource.h.)

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDom.h"

namespace xmldom {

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
