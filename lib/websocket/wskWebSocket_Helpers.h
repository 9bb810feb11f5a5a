#pragma once
// Small pieces the WebSocket library relies on: the byte streams that messages gather in, the
// delimited list of channels, extensions and protocols, hexadecimal and Base64 texts, GUID texts,
// quote escaping and the case-blind text tests. Pure functions and plain objects; no threads, no
// locks.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wsk {

// A failure of the WebSocket library (protocol errors, extension failures).
class TwskWSException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not a number or not hexadecimal where one is required.
class EConvertError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A growing block of bytes with a position; messages gather in it.
class TMemoryStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : FBytes(std::move(bytes)) {}
  virtual ~TMemoryStream() = default;

  size_t Size() const { return FBytes.size(); }
  void SetSize(size_t size) {
    FBytes.resize(size);
    if (FPosition > size) FPosition = size;
  }
  size_t Position() const { return FPosition; }
  void SetPosition(size_t position) { FPosition = position < FBytes.size() ? position : FBytes.size(); }
  // Writes at the position (growing the stream) and moves past the bytes written.
  void Write(std::string_view bytes);
  // Reads up to count bytes from the position.
  std::string Read(size_t count);
  void Clear() {
    FBytes.clear();
    FPosition = 0;
  }
  // Replaces the content and rewinds.
  void Assign(std::string bytes) {
    FBytes = std::move(bytes);
    FPosition = 0;
  }
  const std::string& Bytes() const { return FBytes; }
  std::string& Bytes() { return FBytes; }

 private:
  std::string FBytes;
  size_t FPosition = 0;
};

// The library's text stream: bytes are written as they come; one made from a text holds the
// text in the ANSI code page (Windows-1252).
class TwskStringStream : public TMemoryStream {
 public:
  TwskStringStream() = default;
  static TwskStringStream FromText(std::string_view utf8);
  // The stream's bytes read as ANSI text, as UTF-8.
  std::string DataString() const;
};

// A list split at its delimiter only; blanks stay inside the items.
class TwskDelimitedStringList {
 public:
  char Delimiter = ',';
  std::vector<std::string> Items;

  void SetDelimitedText(std::string_view text);
  std::string DelimitedText() const;
  int IndexOf(std::string_view item) const;
  size_t Count() const { return Items.size(); }
  const std::string& operator[](size_t i) const { return Items[i]; }
  void Add(std::string item) { Items.push_back(std::move(item)); }
  void Delete(size_t i) { Items.erase(Items.begin() + static_cast<ptrdiff_t>(i)); }
  void Clear() { Items.clear(); }
};

// Base64 of the bytes that the hexadecimal digit pairs stand for.
std::string GetBase64FromHex(std::string_view hex);
// One character per hexadecimal pair; a trailing odd digit is ignored; throws EConvertError.
std::string HexToString(std::string_view hex);
// A new random GUID as 32 upper-case hexadecimal digits.
std::string NewGuidText();
// All bytes of the stream decoded strictly as UTF-8; empty when any sequence is invalid.
std::string BytesStreamToString(const TMemoryStream& stream);
// Keeps the last count bytes of the stream (count not above its size) and rewinds it.
void KeepStreamTail(TMemoryStream& stream, size_t count);
// MIME Base64 of the text's bytes in the ANSI code page.
std::string EncodeBase64(std::string_view utf8);
std::string EscapeQuotes(std::string_view text);
std::string UnescapeQuotes(std::string_view text);

// Case-blind (ASCII) tests.
bool ContainsText(std::string_view text, std::string_view sub);
bool SameText(std::string_view a, std::string_view b);
// File-mask matching with '*' and '?', ignoring case.
bool MatchesMask(std::string_view name, std::string_view mask);
std::string StringReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string LowerCase(std::string_view text);
std::string Trim(std::string_view text);
// A decimal integer (optional sign, digits only, blanks around allowed); throws EConvertError.
int StrToInt(std::string_view text);

}  // namespace wsk
