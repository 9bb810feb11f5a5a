#include "lib/XmlDom/XmlDomSource.h"

#include <cstring>
#include <istream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/XmlDom/OBufferedStreams.h"
#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "platform/CodePage.h"

namespace xmldom {
namespace {

// Whether the bytes are valid UTF-8; runs of ASCII are passed sixteen bytes at a time.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    while (i + 16 <= s.size() &&
           !_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))))
      i += 16;
#endif
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (plat::NextUtf8(s, i) < 0) return false;
  }
  return true;
}

// The start of the bytes that a decoder of UTF-8 that is handed the text in pieces keeps back at
// the end as the start of a character (a lead byte whose sequence the text cuts off, with up to
// three bytes after it), s.size() when there are none: at the end of the text they become one
// U+FFFD, not one per invalid byte as inside the text.
size_t IncompleteTail(std::string_view s) {
  size_t k = s.size();
  int back = 0;
  while (k > 0 && back < 3 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) {
    --k;
    ++back;
  }
  if (k == 0) return s.size();
  const unsigned char lead = static_cast<unsigned char>(s[k - 1]);
  const int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > 1 && need > back + 1 && lead <= 0xF4 ? k - 1 : s.size();
}

}  // namespace

TXMLSource::TXMLSource(std::istream& stream) {
  std::streambuf* buf = stream.rdbuf();
  if (!buf) return;
  const std::streamoff here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (auto* memory = dynamic_cast<TMemoryStreamBuf*>(buf); memory && memory->Data() && here >= 0) {
    fBytes = std::string_view(memory->Data(), memory->Size()).substr(static_cast<size_t>(here));
    return;
  }
  char chunk[65536];
  for (std::streamsize n; (n = buf->sgetn(chunk, sizeof chunk)) > 0;) fRead.append(chunk, static_cast<size_t>(n));
  fBytes = fRead;
}

TXMLSource::TXMLSource(std::u16string_view units)
    : fBytes(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t)), fInPlace16(units) {}

void TXMLSource::Open(uint16_t forceCodePage) {
  int codePage = plat::SystemAnsiCodePage();
  bool marked = false;
  fStart = 0;
  // With two bytes or fewer there is no looking for a mark.
  if (fBytes.size() > 2) {
    for (int marking : {plat::CP_UTF8, plat::CP_UTF16LE, plat::CP_UTF16BE}) {
      const std::string_view mark = TEncoding::GetEncoding(marking)->GetPreamble();
      if (fBytes.starts_with(mark)) {
        codePage = marking;
        fStart = mark.size();
        marked = true;
        break;
      }
    }
  }
  if (forceCodePage != 0)
    codePage = TEncoding::GetEncoding(forceCodePage)->CodePage();
  else if (!marked && IsValidUtf8(fBytes))
    codePage = plat::CP_UTF8;
  fCodePage = codePage;
  MakeUnits();
}

void TXMLSource::MakeUnits() {
  const std::string_view bytes = fBytes.substr(std::min(fStart, fBytes.size()));
  fUtf8 = fCodePage == plat::CP_UTF8;
  fUnits8 = {};
  fUnits16 = {};
  fDecoded.clear();
  if (fUtf8) {
    fUnits8 = bytes;
    fTail = IncompleteTail(bytes);
    return;
  }
  if (fCodePage == plat::CP_UTF16LE || fCodePage == plat::CP_UTF16BE) {
    // The units as they are (a lone surrogate stays one); an odd last byte is one U+FFFD.
    const size_t n = bytes.size() / 2;
    if (fCodePage == plat::CP_UTF16LE && !fInPlace16.empty() && fStart % 2 == 0) {
      fUnits16 = fInPlace16.substr(fStart / 2);
      return;
    }
    fDecoded.resize(n);
    const bool little = fCodePage == plat::CP_UTF16LE;
    for (size_t i = 0; i < n; ++i) {
      const auto lo = static_cast<unsigned char>(bytes[2 * i + (little ? 0 : 1)]);
      const auto hi = static_cast<unsigned char>(bytes[2 * i + (little ? 1 : 0)]);
      fDecoded[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    if (bytes.size() % 2) fDecoded += u'\uFFFD';
  } else {
    fDecoded = plat::CodePageToUtf16(bytes, fCodePage);
  }
  fUnits16 = fDecoded;
}

bool TXMLSource::Switch(int codePage, size_t consumed) {
  if (codePage == fCodePage) return false;
  // "utf-16" names both byte orders; the byte-order mark has told which one.
  if (codePage == plat::CP_UTF16LE && fCodePage == plat::CP_UTF16BE) return false;
  // The bytes the units read so far came from.
  size_t bytes;
  if (fUtf8)
    bytes = consumed;
  else if (fCodePage == plat::CP_UTF16LE || fCodePage == plat::CP_UTF16BE)
    bytes = 2 * consumed;
  else
    bytes = TEncoding::GetEncoding(fCodePage)->GetBytes(fUnits16.substr(0, consumed)).size();
  fStart += bytes;
  fCodePage = codePage;
  fInPlace16 = {};  // odd or even, the rest is decoded
  MakeUnits();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The XML declaration, which may name another encoding for the rest of the text

namespace {

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool IsXmlDeclarationTarget(std::u16string_view target) { return EqualsIgnoringCase(target, u"xml"); }

uint16_t DeclaredCodePage(std::u16string_view target, std::u16string_view data) {
  if (!IsXmlDeclarationTarget(target)) return 0;
  size_t at = data.find(u"encoding=");
  if (at == std::u16string_view::npos) return 0;
  size_t open = at + 9;
  if (open >= data.size() || (data[open] != u'"' && data[open] != u'\'')) return 0;
  size_t close = data.find(data[open], open + 1);
  if (close == std::u16string_view::npos) return 0;
  return FindCodePage(data.substr(open + 1, close - open - 1));
}

}  // namespace xmldom
