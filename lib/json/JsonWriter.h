#pragma once
// The writers that WriteJson writes through: text in memory, a byte stream (one or two bytes per
// UTF-16 unit), a counter and a socket. An Append result below 0 reports a failure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/json/Json.h"

namespace qmjson {

class TJsonBaseWriter {
 public:
  virtual ~TJsonBaseWriter() = default;
  virtual int Append(const char16_t* buf, int Size) = 0;
  // Appends up to the first NUL.
  int Append(const char16_t* buf);
  virtual void Reset() = 0;
};

class TJsonWriterString : public TJsonBaseWriter {
 public:
  TJsonWriterString();
  ~TJsonWriterString() override;
  TJsonWriterString(const TJsonWriterString&) = delete;
  TJsonWriterString& operator=(const TJsonWriterString&) = delete;
  using TJsonBaseWriter::Append;
  int Append(const char16_t* buf, int Size) override;
  void Reset() override;
  std::u16string GetString() const { return std::u16string(FBuf, static_cast<size_t>(FBPos)); }
  std::u16string_view View() const { return std::u16string_view(FBuf, static_cast<size_t>(FBPos)); }
  // Removes trailing LF, CR and space units.
  void TrimRight();
  int Length() const { return FBPos; }
  int Capacity() const { return FSize; }

 private:
  char16_t* FBuf;
  int FBPos = 0;
  int FSize;
};

class TJsonWriterStream : public TJsonBaseWriter {
 public:
  explicit TJsonWriterStream(TStream& stream) : FStream(stream) {}
  void Reset() override;

 protected:
  TStream& FStream;
};

// One byte per unit: its low 8 bits.
class TJsonAnsiWriterStream : public TJsonWriterStream {
 public:
  using TJsonWriterStream::TJsonWriterStream;
  using TJsonBaseWriter::Append;
  int Append(const char16_t* buf, int Size) override;
};

// UTF-16LE, two bytes per unit, no byte-order mark.
class TJsonUnicodeWriterStream : public TJsonWriterStream {
 public:
  using TJsonWriterStream::TJsonWriterStream;
  using TJsonBaseWriter::Append;
  int Append(const char16_t* buf, int Size) override;
};

// Counts units.
class TJsonWriterFake : public TJsonBaseWriter {
 public:
  using TJsonBaseWriter::Append;
  int Append(const char16_t* buf, int Size) override;
  void Reset() override { FSize = 0; }
  int64_t Size() const { return FSize; }

 private:
  int64_t FSize = 0;
};

// One byte per unit (low 8 bits) on a connected socket.
class TJsonWriterSock : public TJsonBaseWriter {
 public:
  explicit TJsonWriterSock(TSocketHandle socket) : FSocket(socket) {}
  using TJsonBaseWriter::Append;
  int Append(const char16_t* buf, int Size) override;
  void Reset() override { FSize = 0; }
  int64_t Size() const { return FSize; }

 private:
  TSocketHandle FSocket;
  int64_t FSize = 0;
};

// JSON text written value by value, without indenting, in the layout, escapes and number forms
// of AsJSonUtf8: the typed writer's way to text without building the values first. With
// escaping the text is pure ASCII; without, texts are UTF-8.
class TJsonTextWriter {
 public:
  explicit TJsonTextWriter(bool escape);
  ~TJsonTextWriter();
  TJsonTextWriter(const TJsonTextWriter&) = delete;
  TJsonTextWriter& operator=(const TJsonTextWriter&) = delete;

  void Put(char c);
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Double(double v);
  void Currency(int64_t v);  // scaled by 10,000
  // A quoted text; `before` (',' or 0) goes in front and `after` (':' or 0) behind.
  void String(std::u16string_view s, char before = 0, char after = 0);
  void StringUtf8(std::string_view s, char before = 0, char after = 0);
  // A value as AsJSonUtf8 writes it; null for none.
  void Value(const TJsonObject* v);
  // Text already in this writer's JSON form, all ASCII, written as it is.
  void Raw(std::string_view ascii);
  // Whether '/' and the characters beyond ASCII are written as escapes (the constructor's flag).
  bool Escapes() const;
  // The text so far; the writer is spent.
  std::string Take();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace qmjson
