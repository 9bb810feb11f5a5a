#pragma once
// Text encodings and the reader and writer that carry characters (UTF-16 code units) between byte
// streams and the XML parser and writer.

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plat {
class CodePageDecoder;
}

namespace xmldom {

class TOBufferedReadStream;

// Copies n units. Tokens are mostly a few characters: up to 16 go in two overlapping moves of a
// fixed size, which cost less than the call of a block copy.
inline void CopyUnits(char16_t* out, const char16_t* in, size_t n) {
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

// The index of the first of p[i], ..., p[n - 1] that is a, b or c; n when none is. Attribute
// values, texts and end tags are scanned for their end this way eight units at a time.
inline size_t FindAnyOf3(const char16_t* p, size_t i, size_t n, char16_t a, char16_t b, char16_t c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi16(static_cast<short>(a));
  const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
  const __m128i vc = _mm_set1_epi16(static_cast<short>(c));
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, va), _mm_cmpeq_epi16(v, vb)), _mm_cmpeq_epi16(v, vc));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)) / 2);
  }
#endif
  for (; i < n; ++i)
    if (p[i] == a || p[i] == b || p[i] == c) return i;
  return n;
}

// A stop condition for TOTextReader::ReadUntil: one of three units, found eight at a time.
struct TStopAtAnyOf3 {
  char16_t a, b, c;
  bool operator()(char16_t ch) const { return ch == a || ch == b || ch == c; }
  size_t Scan(const char16_t* p, size_t i, size_t n) const { return FindAnyOf3(p, i, n, a, b, c); }
};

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

  // The character handed out last followed by the decoded characters not handed out yet, for a
  // caller that reads a token at once; empty when the last character came from the undo.
  std::u16string_view Lookahead() const {
    if (fReadFromUndo || fTempStringPosition == 0) return {};
    return std::u16string_view(fTempString.data() + fTempStringPosition - 1,
                               fTempStringLength - fTempStringPosition + 1);
  }
  // Hands out `count` characters of the Lookahead after its first, as that many ReadNextChar calls.
  void Skip(size_t count) {
    if (count == 0) return;
    fTempStringPosition += count;
    fPreviousChar = fTempString[fTempStringPosition - 1];
    fCanUndo = true;
  }

  // As ReadNextChar in a loop that appends each character to the output buffer until one for which
  // stop(character) holds, which is handed out (not appended); false at the end of the text. Runs
  // of decoded characters are copied at once.
  template <class Stop>
  bool ReadUntil(Stop stop, char16_t& outChar) {
    if (fReadFromUndo) {
      if (!ReadUndoneChar(outChar)) return false;
      if (stop(outChar)) return true;
      WriteCharToBuffer(outChar);
    }
    for (;;) {
      if (fTempStringPosition >= fTempStringLength && !DecodeChunk()) {
        outChar = 0;
        fCanUndo = false;
        return false;
      }
      const char16_t* data = fTempString.data();
      const size_t end = fTempStringLength;
      size_t i = fTempStringPosition;
      if constexpr (requires { stop.Scan(data, i, end); })
        i = stop.Scan(data, i, end);
      else
        while (i < end && !stop(data[i])) ++i;
      const size_t run = i - fTempStringPosition;
      if (run > 0) {
        if (fCustomBufferPosition + run > fCustomBuffer.size()) {
          size_t room = fCustomBuffer.size();
          while (fCustomBufferPosition + run > room) room *= 2;
          fCustomBuffer.resize(room);
        }
        CopyUnits(fCustomBuffer.data() + fCustomBufferPosition, data + fTempStringPosition, run);
        fCustomBufferPosition += run;
        fPreviousChar = data[i - 1];
        fCanUndo = true;
      }
      fTempStringPosition = i;
      if (i < end) {
        outChar = data[fTempStringPosition++];
        fPreviousChar = outChar;
        fCanUndo = true;
        return true;
      }
    }
  }

  void WriteCharToBuffer(char16_t aChar) {
    if (fCustomBufferPosition == fCustomBuffer.size()) GrowCustomBuffer(fCustomBufferPosition + 1);
    fCustomBuffer[fCustomBufferPosition++] = aChar;
  }
  void WriteCharsToBuffer(const char16_t* chars, size_t count) {
    if (fCustomBufferPosition + count > fCustomBuffer.size()) GrowCustomBuffer(fCustomBufferPosition + count);
    CopyUnits(fCustomBuffer.data() + fCustomBufferPosition, chars, count);
    fCustomBufferPosition += count;
  }
  void WriteLastCharToBuffer();
  // The output buffer's content; the buffer is emptied.
  std::u16string GetCustomBuffer();
  // Hands the output buffer's storage to `other` (its content being the first `length` units) and
  // takes other's storage as the new, empty output buffer: no character is copied.
  void SwapCustomBuffer(std::u16string& other, size_t& length) {
    length = fCustomBufferPosition;
    fCustomBuffer.swap(other);
    if (fCustomBuffer.size() < 256) fCustomBuffer.resize(256);
    fCustomBufferPosition = 0;
  }
  // The output buffer's content without emptying it.
  std::u16string_view PeekCustomBuffer() const {
    return std::u16string_view(fCustomBuffer.data(), fCustomBufferPosition);
  }
  int CustomBufferLength() const { return static_cast<int>(fCustomBufferPosition); }
  void ClearCustomBuffer() { fCustomBufferPosition = 0; }
  void RemoveLastCharFromBuffer() {
    if (fCustomBufferPosition > 0) --fCustomBufferPosition;
  }

  void BlockFlushTempString();
  void UnblockFlushTempString();

  // `hook(arg)` is called before the decoded characters change (more are decoded, or the text is
  // decoded again), for a caller that keeps views of them.
  void SetBeforeChange(void (*hook)(void*), void* arg) {
    fBeforeChange = hook;
    fBeforeChangeArg = arg;
  }

  const TEncodingPtr& Encoding() const { return fEncoding; }
  // A different encoding makes the reader decode the text again from its beginning.
  void SetEncoding(TEncodingPtr aEncoding);
  // Without a byte-order mark, reads the text as UTF-8 when all of it is valid UTF-8 (the XML
  // default), and keeps the single-byte default otherwise. Called before the first character is
  // read.
  void UseUtf8WhenValid();

  int64_t StreamSize() const { return fStreamSize; }
  int64_t ApproxPosition() const {
    return fStreamPosition + static_cast<int64_t>(fTempStringPosition) + 1 - fStreamStartPosition;
  }
  // The characters handed out since the text began, when none of them has been discarded yet.
  bool HandedOutSinceStart(std::u16string_view& text) const;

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
  bool fHadBOM = false;
  std::unique_ptr<plat::CodePageDecoder> fDecoder;
  bool fDecoderFinished = false;
  bool fDecoderPending = false;  // UTF-8: bytes given to the decoder may have left a character open
  // The decoded characters are the first fTempStringLength; the string's size is its room, kept
  // from chunk to chunk so that it is not filled with zeros each time it is made ready.
  std::u16string fTempString;
  size_t fTempStringLength = 0;
  std::u16string fDecoded;  // what the decoder gave for the bytes it was handed last
  size_t fTempStringPosition = 0;  // index of the next character to hand out
  bool fTempStringDiscarded = false;
  int32_t fBlockFlushTempString = 0;
  int32_t fBufferSize;
  std::string fBytes;  // one chunk of bytes
  char16_t fPreviousChar = 0;
  bool fReadFromUndo = false;
  bool fCanUndo = false;
  std::u16string fCustomBuffer;
  size_t fCustomBufferPosition = 0;
  void (*fBeforeChange)(void*) = nullptr;
  void* fBeforeChangeArg = nullptr;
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
