#include "lib/XmlDom/OTextReadWrite.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "lib/XmlDom/OBufferedStreams.h"
#include "platform/CodePage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xmldom {

// ---------------------------------------------------------------------------------------------
// TEncoding

TEncoding::TEncoding(int codePage, bool standard)
    : fCodePage(codePage == plat::CP_ACP ? plat::SystemAnsiCodePage() : codePage),
      fSingleByte(plat::IsSingleByteCodePage(fCodePage)),
      fStandard(standard) {}

const TEncodingPtr& TEncoding::ANSI() {
  static const TEncodingPtr e = std::make_shared<const TEncoding>(plat::CP_ACP, true);
  return e;
}
const TEncodingPtr& TEncoding::UTF8() {
  static const TEncodingPtr e = std::make_shared<const TEncoding>(plat::CP_UTF8, true);
  return e;
}
const TEncodingPtr& TEncoding::Unicode() {
  static const TEncodingPtr e = std::make_shared<const TEncoding>(plat::CP_UTF16LE, true);
  return e;
}
const TEncodingPtr& TEncoding::BigEndianUnicode() {
  static const TEncodingPtr e = std::make_shared<const TEncoding>(plat::CP_UTF16BE, true);
  return e;
}

TEncodingPtr TEncoding::GetEncoding(int codePage) {
  if (codePage == plat::CP_UTF16LE) return Unicode();
  if (codePage == plat::CP_UTF8) return UTF8();
  return std::make_shared<const TEncoding>(codePage);
}

std::string_view TEncoding::GetPreamble() const {
  switch (fCodePage) {
    case plat::CP_UTF8: return "\xEF\xBB\xBF";
    case plat::CP_UTF16LE: return "\xFF\xFE";
    case plat::CP_UTF16BE: return "\xFE\xFF";
    default: return {};
  }
}

std::string TEncoding::GetBytes(std::u16string_view text) const {
  std::string out;
  GetBytes(text, out);
  return out;
}

void TEncoding::GetBytes(std::u16string_view text, std::string& out) const {
  out.clear();
  if (fCodePage == plat::CP_UTF8) {
    plat::AppendUtf16AsUtf8(out, text);
    return;
  }
  if (fCodePage == plat::CP_UTF16LE || fCodePage == plat::CP_UTF16BE) {
    bool little = fCodePage == plat::CP_UTF16LE;
    out.resize(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      char lo = static_cast<char>(text[i] & 0xFF), hi = static_cast<char>(text[i] >> 8);
      out[2 * i] = little ? lo : hi;
      out[2 * i + 1] = little ? hi : lo;
    }
    return;
  }
  out = plat::Utf16ToCodePage(text, fCodePage);
}

std::u16string TEncoding::GetString(std::string_view bytes) const {
  return plat::CodePageToUtf16(bytes, fCodePage);
}

// ---------------------------------------------------------------------------------------------
// TOTextReader

TOTextReader::TOTextReader(std::istream& aStream, TEncodingPtr aDefaultSingleByteEncoding,
                           int aBufferSize)
    : fBufferSize(std::max(aBufferSize, 2)) {
  fStream = std::make_unique<TOBufferedReadStream>(&aStream, static_cast<uint32_t>(fBufferSize));
  fStreamPosition = fStream->Position();
  fStreamSize = fStream->Size();
  fCustomBuffer.resize(256);

  TEncodingPtr fallback = aDefaultSingleByteEncoding && aDefaultSingleByteEncoding->IsSingleByte()
                              ? std::move(aDefaultSingleByteEncoding)
                              : TEncoding::ANSI();
  fEncoding = fallback;
  int64_t start = fStreamPosition;
  if (fStreamSize - fStreamPosition > 2) {
    char head[32];
    int64_t n = fStream->Read(head, sizeof head);
    std::string_view bytes(head, static_cast<size_t>(n));
    for (const TEncodingPtr& e : {TEncoding::UTF8(), TEncoding::Unicode(), TEncoding::BigEndianUnicode()}) {
      if (bytes.starts_with(e->GetPreamble())) {
        fEncoding = e;
        start += static_cast<int64_t>(e->GetPreamble().size());
        break;
      }
    }
    fStream->Seek(start, soBeginning);
  }
  fStreamPosition = start;
  fStreamStartPosition = start;
  ResetDecoder();
}

TOTextReader::~TOTextReader() = default;

void TOTextReader::ResetDecoder() {
  fDecoder = std::make_unique<plat::CodePageDecoder>(fEncoding->CodePage());
  fDecoderFinished = false;
  fDecoderPending = false;
}

void TOTextReader::DecodeBytes(std::string_view bytes) {
  if (fEncoding->CodePage() != plat::CP_UTF8) {
    fTempString.resize(fTempStringLength);  // the decoder appends
    fDecoder->Decode(bytes, fTempString);
    fTempStringLength = fTempString.size();
    return;
  }
  // Runs of ASCII are the same characters in UTF-16 and are widened here; the bytes beyond ASCII
  // go to the decoder together with the ASCII byte after them, which closes whatever character
  // they left open, so that the decoder holds nothing when the next run is widened.
  // The characters are written straight into room for the chunk (a byte gives at most one
  // character), which stays from chunk to chunk: ASCII is checked and widened in the same pass,
  // sixteen bytes at a time.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t w = fTempStringLength;
  if (fTempString.size() < w + n) fTempString.resize(w + n);
  char16_t* out = fTempString.data();
  // Room for `more` characters at w (the decoder may give the characters of bytes it held back
  // from the chunk before, beyond one per byte of this one).
  auto ensure = [&](size_t more) {
    if (w + more > fTempString.size()) {
      fTempString.resize(w + more + n);
      out = fTempString.data();
    }
  };
  size_t i = 0;
  while (i < n) {
    if (!fDecoderPending && b[i] >= 0x80) {
      // Well-formed two- and three-byte sequences (the accented letters and symbols of texts)
      // are decoded here; the decoder's call costs many times one character. Anything else, cut
      // or not well-formed, from the first such byte on goes to the decoder, which decides what
      // it becomes.
      ensure(n - i);
      i = DecodeUtf8Run(b, i, n, out, w);
      if (i >= n || b[i] < 0x80) continue;
    }
    if (fDecoderPending || b[i] >= 0x80) {
      size_t j = i;
      while (j < n && b[j] >= 0x80) ++j;
      const size_t end = j < n ? j + 1 : n;
      fDecoded.clear();
      fDecoder->Decode(bytes.substr(i, end - i), fDecoded);
      ensure(fDecoded.size());
      std::char_traits<char16_t>::copy(out + w, fDecoded.data(), fDecoded.size());
      w += fDecoded.size();
      fDecoderPending = j == n;
      i = end;
      continue;
    }
    ensure(n - i);
    size_t k = i;
#if defined(__SSE2__)
    // Sixteen bytes widened and stored whether or not all are ASCII: only the ASCII ones count,
    // the rest is written over next.
    const __m128i zero = _mm_setzero_si128();
    while (k + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w + 8), _mm_unpackhi_epi8(v, zero));
      if (const int high = _mm_movemask_epi8(v)) {
        const auto ascii = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        k += ascii;
        w += ascii;
        break;
      }
      k += 16;
      w += 16;
    }
#endif
    while (k < n && b[k] < 0x80) out[w++] = b[k++];
    i = k;
  }
  fTempStringLength = w;
}

size_t TOTextReader::DecodeUtf8Run(const unsigned char* b, size_t i, size_t n, char16_t* out, size_t& w) {
  while (i < n && b[i] >= 0x80) {
    const unsigned lead = b[i];
    char16_t c;
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (i + 1 >= n || (b[i + 1] & 0xC0) != 0x80) break;
      c = static_cast<char16_t>(((lead & 0x1F) << 6) | (b[i + 1] & 0x3F));
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (i + 2 >= n || (b[i + 1] & 0xC0) != 0x80 || (b[i + 2] & 0xC0) != 0x80) break;
      const unsigned code = ((lead & 0x0F) << 12) | ((b[i + 1] & 0x3Fu) << 6) | (b[i + 2] & 0x3Fu);
      if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) break;  // overlong, or a surrogate
      c = static_cast<char16_t>(code);
      i += 3;
    } else {
      break;
    }
    out[w++] = c;
  }
  return i;
}

bool TOTextReader::ReadUndoneChar(char16_t& outChar) {
  if (!fCanUndo) throw std::runtime_error("You can't read previous char at this position.");
  fReadFromUndo = false;
  fCanUndo = false;
  outChar = fPreviousChar;
  return true;
}

bool TOTextReader::DecodeChunk() {
  while (fTempStringPosition >= fTempStringLength) {
    if (fStreamPosition >= fStreamSize) {
      if (fDecoderFinished) return false;
      // A character cut off by the end of the text still counts as one.
      fDecoderFinished = true;
      fTempString.resize(fTempStringLength);
      fDecoder->Finish(fTempString);
      fTempStringLength = fTempString.size();
      continue;
    }
    if (fBlockFlushTempString == 0 &&
        fTempStringPosition >= static_cast<size_t>(fBufferSize / 2)) {
      fTempStringLength = 0;
      fTempStringPosition = 0;
    }
    int64_t want = std::min<int64_t>(fBufferSize, fStreamSize - fStreamPosition);
    // Bytes in memory are decoded where they lie; others are copied a chunk at a time.
    const bool inPlace = fStream->InMemory();
    const char* bytes = nullptr;
    int64_t got;
    if (inPlace) {
      got = fStream->ReadInPlace(bytes, want);
    } else {
      fBytes.resize(static_cast<size_t>(want));
      got = fStream->Read(fBytes.data(), want);
      bytes = fBytes.data();
    }
    if (got > 0 && got == want && fEncoding->CodePage() == plat::CP_UTF8) {
      // Complete a multi-byte sequence that the chunk cuts: the lead byte among the last five
      // tells how many bytes belong to it.
      int64_t missing = 0;
      for (int64_t back = 1; back <= 5 && back <= got; ++back) {
        unsigned char b = static_cast<unsigned char>(bytes[static_cast<size_t>(got - back)]);
        if (b < 0x80) break;
        if ((b & 0xC0) == 0x80) continue;
        int length = b >= 0xFC ? 6 : b >= 0xF8 ? 5 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        missing = std::max<int64_t>(0, length - back);
        break;
      }
      missing = std::min(missing, fStreamSize - fStreamPosition - got);
      if (missing > 0) {
        if (inPlace) {
          const char* more;  // the bytes right after the chunk's
          got += fStream->ReadInPlace(more, missing);
        } else {
          fBytes.resize(static_cast<size_t>(got + missing));
          got += fStream->Read(fBytes.data() + got, missing);
          bytes = fBytes.data();
        }
      }
    }
    if (got <= 0) {
      fStreamSize = fStreamPosition;  // the source ended before its size said
      continue;
    }
    fStreamPosition += got;
    DecodeBytes(std::string_view(bytes, static_cast<size_t>(got)));
  }
  return true;
}

void TOTextReader::WriteLastCharToBuffer() {
  if (!fCanUndo) throw std::runtime_error("WriteLastCharToBuffer: can't read previous char.");
  WriteCharToBuffer(fPreviousChar);
}

std::u16string TOTextReader::GetCustomBuffer() {
  std::u16string result(fCustomBuffer.data(), fCustomBufferPosition);
  fCustomBufferPosition = 0;
  return result;
}

void TOTextReader::BlockFlushTempString() {
  ++fBlockFlushTempString;
  fStream->BlockFlushTempStream();
}

void TOTextReader::UnblockFlushTempString() {
  if (fBlockFlushTempString > 0) {
    --fBlockFlushTempString;
    fStream->UnblockFlushTempStream();
  }
}

void TOTextReader::SetEncoding(TEncodingPtr aEncoding) {
  if (!aEncoding || aEncoding->CodePage() == fEncoding->CodePage()) return;
  fEncoding = std::move(aEncoding);
  fStreamPosition = fStreamStartPosition;
  fStream->Seek(fStreamStartPosition, soBeginning);
  fTempStringLength = 0;
  fTempStringPosition = 0;
  fReadFromUndo = false;
  fCanUndo = false;
  ResetDecoder();
}

// ---------------------------------------------------------------------------------------------
// TOTextWriter

TOTextWriter::TOTextWriter(std::ostream& aStream, int aBufferSize)
    : fBufferSize(std::max(aBufferSize, 1)), fStream(aStream), fEncoding(TEncoding::ANSI()) {
  fTempString.resize(static_cast<size_t>(fBufferSize));
}

TOTextWriter::~TOTextWriter() {
  try {
    EnsureEverythingWritten();
  } catch (...) {
    // A destructor cannot report; SaveToStream writes out explicitly before this point.
  }
}

void TOTextWriter::WriteStringSlow(std::u16string_view aString) {
  if (fTempLength >= static_cast<size_t>(fBufferSize)) EnsureEverythingWritten();
  if (aString.size() > static_cast<size_t>(fBufferSize)) {
    EnsureEverythingWritten();
    WriteChars(aString);
    return;
  }
  size_t room = fTempString.size();
  while (fTempLength + aString.size() > room) room *= 2;
  if (room != fTempString.size()) fTempString.resize(room);
  std::copy(aString.begin(), aString.end(), fTempString.begin() + static_cast<std::ptrdiff_t>(fTempLength));
  fTempLength += aString.size();
}

void TOTextWriter::EnsureEverythingWritten() {
  if (fTempLength == 0) return;
  WriteChars(std::u16string_view(fTempString.data(), fTempLength));
  fTempLength = 0;
}

void TOTextWriter::WriteChars(std::u16string_view chars) {
  if (!fBOMWritten) {
    fBOMWritten = true;
    if (fWriteBOM) {
      std::string_view bom = fEncoding->GetPreamble();
      fStream.write(bom.data(), static_cast<std::streamsize>(bom.size()));
    }
  }
  fEncoding->GetBytes(chars, fBytes);
  fStream.write(fBytes.data(), static_cast<std::streamsize>(fBytes.size()));
  if (!fStream) throw std::runtime_error("Stream write error");
}

}  // namespace xmldom
