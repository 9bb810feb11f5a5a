#pragma once
// The text a document loads, whole, in the code units the parser reads it in: UTF-8 bytes where
// they lie, UTF-16 units as they are, and the bytes of any other encoding decoded to UTF-16 once.
// The encoding is the one the text reader of a byte stream would choose (byte-order mark, forced
// code page, UTF-8 when the bytes are valid UTF-8, else ANSI), and an XML declaration may switch it
// for the rest of the text.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace xmldom {

class TXMLDocument;

class TXMLSource {
 public:
  // The bytes of the stream from its position to its end: where they lie for bytes in memory
  // (TMemoryStreamBuf), else read at once.
  explicit TXMLSource(std::istream& stream);
  // UTF-16 units in memory, read in place.
  explicit TXMLSource(std::u16string_view units);
  TXMLSource(const TXMLSource&) = delete;
  TXMLSource& operator=(const TXMLSource&) = delete;

  // Chooses the encoding: the byte-order mark (when the text has more than two bytes; its bytes
  // are skipped), overruled by `forceCodePage` when that is not 0; without either, UTF-8 when the
  // bytes are valid UTF-8, else ANSI.
  void Open(uint16_t forceCodePage);

  int CodePage() const { return fCodePage; }
  bool IsUtf8() const { return fUtf8; }
  // The text from the current start, as UTF-8 bytes (IsUtf8) or as UTF-16 units.
  std::string_view Utf8() const { return fUnits8; }
  std::u16string_view Utf16() const { return fUnits16; }
  // Where the bytes of an incomplete sequence at the end of UTF-8 text begin (the end of the text
  // when there is none): they make one U+FFFD together.
  size_t Utf8Tail() const { return fTail; }

  // An XML declaration named `codePage` after the first `consumed` units of the text: the bytes
  // after those units are read with that code page from now on. False when the text stays as it
  // is ("utf-16" also names big-endian UTF-16; a code page that is already the one).
  bool Switch(int codePage, size_t consumed);

 private:
  // Makes the units of fBytes[fStart...] in fCodePage.
  void MakeUnits();

  std::string_view fBytes;
  std::string fRead;  // the bytes of a stream that are not in memory
  std::u16string_view fInPlace16;  // UTF-16 units handed in as such (a view of fBytes)
  size_t fStart = 0;              // bytes before the text (a byte-order mark)
  int fCodePage = 0;
  bool fUtf8 = false;
  std::string_view fUnits8;
  std::u16string_view fUnits16;
  std::u16string fDecoded;
  size_t fTail = 0;
};

// Reads the document's content from the text (the parser); raises EXMLException on an error, with
// the text the parser took last in `previous` (the source text of a parse error).
void ParseInto(TXMLDocument& document, TXMLSource& source, std::u16string& previous);

}  // namespace xmldom
