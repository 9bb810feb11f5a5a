// The parser: a lenient, non-validating reader that builds the node tree from the whole text,
// reading its code units where they lie (UTF-8 bytes or UTF-16 units, see TXMLSource). What it
// reads is what reading the text decoded to UTF-16 character by character gives: the same tree,
// the same errors, the same source text of an error. Markup is ASCII in both widths, so tokens are
// found by scanning for the few characters that end them, many units at a time; a token becomes
// UTF-16 only where the tree keeps it (names and values in the string table, texts in nodes).

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDomSource.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "platform/CodePage.h"

namespace xmldom {
namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr size_t kMaxNesting = 1024;
// Character references saturate here: anything at or above is no character.
constexpr uint32_t kRefLimit = 0x110000;
// As a view of known length: compared with a literal, every attribute's name would first have the
// literal's length counted.
constexpr std::u16string_view kXmlSpace = u"xml:space";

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

#if defined(__SSE2__)
// Comparisons of units many at a time: sixteen bytes or eight UTF-16 units a step. A mask has a
// bit per byte (two per UTF-16 unit).
template <class Unit>
struct TLanes;
template <>
struct TLanes<char> {
  static constexpr ptrdiff_t kStep = 16;
  static __m128i Set(char c) { return _mm_set1_epi8(c); }
  static __m128i Equal(__m128i v, __m128i c) { return _mm_cmpeq_epi8(v, c); }
  static size_t Index(unsigned mask) { return static_cast<size_t>(__builtin_ctz(mask)); }
};
template <>
struct TLanes<char16_t> {
  static constexpr ptrdiff_t kStep = 8;
  static __m128i Set(char c) { return _mm_set1_epi16(static_cast<short>(c)); }
  static __m128i Equal(__m128i v, __m128i c) { return _mm_cmpeq_epi16(v, c); }
  static size_t Index(unsigned mask) { return static_cast<size_t>(__builtin_ctz(mask)) / 2; }
};
#endif

// The first of p[0], ..., end[-1] that is A, B or C (ASCII); `end` when none is. Many units at a
// time, the characters known when it is compiled.
template <char A, char B, char C, class Unit>
[[gnu::always_inline]] inline const Unit* FindAny(const Unit* p, const Unit* end) {
#if defined(__SSE2__)
  using L = TLanes<Unit>;
  const __m128i va = L::Set(A), vb = L::Set(B), vc = L::Set(C);
  for (; end - p >= L::kStep; p += L::kStep) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = L::Equal(v, va);
    if constexpr (B != A) hit = _mm_or_si128(hit, L::Equal(v, vb));
    if constexpr (C != B && C != A) hit = _mm_or_si128(hit, L::Equal(v, vc));
    if (const int mask = _mm_movemask_epi8(hit)) return p + L::Index(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p)
    if (*p == A || *p == B || *p == C) return p;
  return end;
}

// The first of p[0], ..., end[-1] that is no XML white space; `cr` is set when a CR comes before
// it. The indentation between tags, many units at a time.
template <class Unit>
const Unit* SkipWhite(const Unit* p, const Unit* end, bool& cr) {
#if defined(__SSE2__)
  using L = TLanes<Unit>;
  const __m128i space = L::Set(' '), tab = L::Set('\t'), lf = L::Set('\n'), cret = L::Set('\r');
  for (; end - p >= L::kStep; p += L::kStep) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i isCR = L::Equal(v, cret);
    const __m128i white =
        _mm_or_si128(_mm_or_si128(L::Equal(v, space), L::Equal(v, tab)), _mm_or_si128(L::Equal(v, lf), isCR));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(isCR));
    if (other) {
      cr |= (crs & ((other & (0u - other)) - 1)) != 0;  // the CRs before the first other unit
      return p + L::Index(other);
    }
    cr |= crs != 0;
  }
#endif
  for (; p < end && IsXmlWhiteSpace(static_cast<char16_t>(*p)); ++p) cr |= *p == '\r';
  return p;
}

// One of the five references of XML itself at p (after its '&'), with the units it takes up to
// and with its ';'; 0 for anything else.
template <class Unit>
char16_t PredefinedReferenceAt(const Unit* p, const Unit* end, size_t& length) {
  const size_t left = static_cast<size_t>(end - p);
  if (left < 3) return 0;
  switch (p[0]) {
    case 'a':
      if (left >= 4 && p[1] == 'm' && p[2] == 'p' && p[3] == ';') return length = 4, u'&';
      if (left >= 5 && p[1] == 'p' && p[2] == 'o' && p[3] == 's' && p[4] == ';') return length = 5, u'\'';
      return 0;
    case 'l': return p[1] == 't' && p[2] == ';' ? (length = 3, u'<') : 0;
    case 'g': return p[1] == 't' && p[2] == ';' ? (length = 3, u'>') : 0;
    case 'q':
      if (left >= 5 && p[1] == 'u' && p[2] == 'o' && p[3] == 't' && p[4] == ';') return length = 5, u'"';
      return 0;
    default: return 0;
  }
}

// The ASCII name characters (letters, digits, '.', '-', '_', ':'), 1 each; every other byte 0.
constexpr std::array<uint8_t, 256> kAsciiName = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 128; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  return t;
}();

// A character of the text: its first UTF-16 unit (what the character tables are asked about), the
// second of a surrogate pair (0 when there is none) and the code units it takes in the text.
struct TChar {
  char16_t unit;
  char16_t low;
  uint32_t length;
};

// Room for a token built in UTF-16 (references resolved, line ends made LF). Two of them trade
// their rooms as a token is taken, so that the one before stays for the source text of an error.
class TBuilt {
 public:
  TBuilt() : fUnits(new char16_t[256]), fRoom(256) {}
  void Clear() { fLength = 0; }
  size_t Length() const { return fLength; }
  std::u16string_view View() const { return {fUnits.get(), fLength}; }
  void Put(char16_t c) {
    if (fLength == fRoom) Grow(fLength + 1);
    fUnits[fLength++] = c;
  }
  void Put(const TChar& c) {
    Put(c.unit);
    if (c.low) Put(c.low);
  }
  void PutUnits(const char16_t* units, size_t n) {
    if (fLength + n > fRoom) Grow(fLength + n);
    CopyUnits(fUnits.get() + fLength, units, n);
    fLength += n;
  }
  // Room for n more units at the end, which the caller writes and then counts with Added.
  char16_t* Room(size_t n) {
    if (fLength + n > fRoom) Grow(fLength + n);
    return fUnits.get() + fLength;
  }
  void Added(size_t n) { fLength += n; }
  // Room for 32 units at the start, which an empty token always has.
  char16_t* Room32() { return fUnits.get(); }
  void Swap(TBuilt& other) noexcept {
    fUnits.swap(other.fUnits);
    std::swap(fRoom, other.fRoom);
    std::swap(fLength, other.fLength);
  }

 private:
  [[gnu::noinline]] void Grow(size_t need) {
    size_t room = fRoom;
    while (room < need) room *= 2;
    std::unique_ptr<char16_t[]> units(new char16_t[room]);
    std::copy(fUnits.get(), fUnits.get() + fLength, units.get());
    fUnits = std::move(units);
    fRoom = room;
  }
  std::unique_ptr<char16_t[]> fUnits;
  size_t fRoom;
  size_t fLength = 0;
};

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

// ---------------------------------------------------------------------------------------------
// TXMLParser

// Reads the text in code units of type Unit: char for UTF-8 bytes, char16_t for UTF-16 units.
template <class Unit>
class TXMLParser {
 public:
  TXMLParser(TXMLDocument& document, TXMLTreeMemory& tree, TXMLSource& source, std::basic_string_view<Unit> text,
             size_t tail)
      : fDocument(document),
        fCore(document.Core()),
        fTree(tree),
        fSource(source),
        fBegin(text.data()),
        fEnd(text.data() + text.size()),
        fTail(text.data() + tail),
        fP(text.data()),
        fClasses(CharClassTable()) {}

  // Reads the document's content up to the end of the text; true when an XML declaration switched
  // the text to another encoding first (the rest is another parser's).
  bool ReadDocument(std::u16string_view previous) {
    if (!previous.empty()) {
      fPrevious.PutUnits(previous.data(), previous.size());
      fPreviousKind = kBuilt;
    }
    ReadContent(fDocument);
    return fSwitched;
  }

  // The text taken last: the source text of an error.
  std::u16string PreviousText() const {
    switch (fPreviousKind) {
      case kNone: return {};
      case kBuilt: return std::u16string(fPrevious.View());
      case kRaw:
      case kRawFoldingCR: {
        std::u16string units;
        if constexpr (sizeof(Unit) == 2) {
          units.assign(fPreviousFrom, fPreviousTo);
        } else {
          units.resize(static_cast<size_t>(fPreviousTo - fPreviousFrom) + 16);
          units.resize(Widen(fPreviousFrom, fPreviousTo, units.data()));
        }
        if (fPreviousKind == kRaw) return std::u16string(units);
        std::u16string folded;
        for (size_t i = 0; i < units.size(); ++i) {
          folded += units[i] == u'\r' ? u'\n' : units[i];
          if (units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') ++i;
        }
        return folded;
      }
    }
    return {};
  }

 private:
  enum TPreviousKind { kNone, kRaw, kRawFoldingCR, kBuilt };

  bool IsElementNameStart(char16_t c) const { return (fClasses[c] & (ccLetter | ccDigit)) || c == u'_'; }
  bool IsReferenceNameStart(char16_t c) const { return (fClasses[c] & ccLetter) || c == u'_' || c == u':'; }
  bool IsNameChar(char16_t c) const { return fClasses[c] & ccNameChar; }
  bool IsValidChar(char16_t c) const { return fClasses[c] & ccChar; }
  static bool IsWhite(Unit c) {
    // One test of a bit instead of four comparisons.
    constexpr uint64_t kWhite = (uint64_t{1} << ' ') | (uint64_t{1} << '\n') | (uint64_t{1} << '\r') | (uint64_t{1} << '\t');
    const auto u = static_cast<std::make_unsigned_t<Unit>>(c);
    return u <= ' ' && ((kWhite >> u) & 1);
  }

  // An ASCII name character (the characters beyond ASCII go the long way).
  static bool IsAsciiNameChar(Unit c) {
    if constexpr (sizeof(Unit) == 1)
      return kAsciiName[static_cast<uint8_t>(c)];
    else
      return c < 0x80 && kAsciiName[c];
  }

  // The character at p (p < fEnd).
  TChar At(const Unit* p) const {
    if constexpr (sizeof(Unit) == 2) {
      return {*p, 0, 1};
    } else {
      const auto b = static_cast<unsigned char>(*p);
      if (b < 0x80) return {b, 0, 1};
      return DecodeAt(p);
    }
  }
  // A UTF-8 sequence as a decoder of the whole text reads it: a character, or U+FFFD for an
  // invalid sequence (its longest valid start) and for a sequence that the end of the text cuts.
  TChar DecodeAt(const Unit* p) const {
    if (p >= fTail) return {u'\uFFFD', 0, static_cast<uint32_t>(fEnd - p)};
    const std::string_view text(reinterpret_cast<const char*>(fBegin), static_cast<size_t>(fEnd - fBegin));
    size_t i = static_cast<size_t>(p - fBegin);
    const int32_t code = plat::NextUtf8(text, i);
    const auto length = static_cast<uint32_t>(i - static_cast<size_t>(p - fBegin));
    if (code < 0) return {u'\uFFFD', 0, length};
    if (code >= 0x10000) {
      const int32_t c = code - 0x10000;
      return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF)), length};
    }
    return {static_cast<char16_t>(code), 0, length};
  }

  // The UTF-16 units of the text from p to q: where they lie, or written into the parser's room
  // for a token (valid until the next token is widened).
  [[gnu::always_inline]] std::u16string_view Widen(const Unit* p, const Unit* q) { return WidenInto(p, q, fWide); }
  [[gnu::always_inline]] std::u16string_view WidenInto(const Unit* p, const Unit* q, TBuilt& wide) {
    if constexpr (sizeof(Unit) == 2) {
      return {p, static_cast<size_t>(q - p)};
    } else {
      char16_t* room = wide.Room(static_cast<size_t>(q - p) + 16);  // a run of sixteen is written whole
      return {room, Widen(p, q, room)};
    }
  }
  // A name or value for the string table: its UTF-16 units (as Widen) and its key, made from the
  // bytes themselves where they are ASCII (reading the units back from the room just written would
  // wait for the writes).
  struct TToken {
    std::u16string_view units;
    TDictionary::TKey key;
  };
  [[gnu::always_inline]] TToken WidenKeyed(const Unit* p, const Unit* q, TBuilt& wide) {
    if constexpr (sizeof(Unit) == 2) {
      const std::u16string_view units(p, static_cast<size_t>(q - p));
      return {units, TDictionary::KeyOf(units)};
    } else {
      const size_t n = static_cast<size_t>(q - p);
#if defined(__SSE2__)
      if (n <= 16 && fEnd - p >= 16) {
        char16_t* const out = wide.Room32();
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (!(static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << n) - 1))) {
          const __m128i zero = _mm_setzero_si128();
          const __m128i low = _mm_unpacklo_epi8(v, zero);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
          TDictionary::TKey key;
          const auto first = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
          if (n >= 4) {
            uint32_t last;
            std::memcpy(&last, p + n - 4, sizeof last);
            key.first = first;
            key.last = static_cast<uint64_t>(
                _mm_cvtsi128_si64(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(last)), zero)));
          } else {
            key.first = first & ((uint64_t{1} << (16 * n)) - 1);
            key.last = 0;
          }
          return {{out, n}, key};
        }
      }
#endif
      char16_t* const out = wide.Room(n + 16);
      const std::u16string_view units(out, WidenRuns(p, q, out));
      return {units, TDictionary::KeyOf(units)};
    }
  }
  // The same appended to a built token.
  [[gnu::always_inline]] void AppendWide(TBuilt& to, const Unit* p, const Unit* q) {
    if constexpr (sizeof(Unit) == 2) {
      to.PutUnits(p, static_cast<size_t>(q - p));
    } else {
      to.Added(Widen(p, q, to.Room(static_cast<size_t>(q - p) + 16)));
    }
  }
  // UTF-8 bytes as UTF-16 units into out (room for one unit per byte and sixteen more); their
  // number. Most tokens are a few ASCII bytes: those in one step of sixteen, whose units beyond
  // the token are written over later.
  [[gnu::always_inline]] size_t Widen(const Unit* p, const Unit* q, char16_t* out) const {
#if defined(__SSE2__)
    const size_t n = static_cast<size_t>(q - p);
    if (n <= 16 && fEnd - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i zero = _mm_setzero_si128();
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << n) - 1);
      if (!high) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
        return n;
      }
      // One accented letter or symbol among ASCII (a sequence of two or three bytes and no other
      // byte beyond ASCII): the units after it are written again one place on.
      const unsigned k = static_cast<unsigned>(__builtin_ctz(high));
      const auto* b = reinterpret_cast<const unsigned char*>(p + k);
      const unsigned length = b[0] >= 0xC2 && b[0] <= 0xDF ? 2 : b[0] >= 0xE0 && b[0] <= 0xEF ? 3 : 0;
      if (length && (high >> k) == (1u << length) - 1 && fEnd - (p + k + length) >= 16 &&
          (b[1] & 0xC0) == 0x80) {
        unsigned code;
        if (length == 2) {
          code = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
        } else {
          code = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
          if ((b[2] & 0xC0) != 0x80 || code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return WidenRuns(p, q, out);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
        out[k] = static_cast<char16_t>(code);
        const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + length));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 1), _mm_unpacklo_epi8(rest, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 9), _mm_unpackhi_epi8(rest, zero));
        return n - length + 1;
      }
    }
#endif
    return WidenRuns(p, q, out);
  }
  [[gnu::noinline]] size_t WidenRuns(const Unit* p, const Unit* q, char16_t* out) const {
    size_t w = 0;
    while (p < q) {
#if defined(__SSE2__)
      if (q - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w + 8), _mm_unpackhi_epi8(v, zero));
        const int high = _mm_movemask_epi8(v);
        const size_t ascii = high ? static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high))) : 16;
        p += ascii;
        w += ascii;
        if (ascii == 16) continue;
      }
#endif
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      if (b[0] < 0x80) {
        out[w++] = b[0];
        ++p;
        continue;
      }
      if (b[0] >= 0xC2 && b[0] <= 0xDF && q - p >= 2 && (b[1] & 0xC0) == 0x80) {
        out[w++] = static_cast<char16_t>(((b[0] & 0x1F) << 6) | (b[1] & 0x3F));
        p += 2;
        continue;
      }
      if (b[0] >= 0xE0 && b[0] <= 0xEF && q - p >= 3 && (b[1] & 0xC0) == 0x80 && (b[2] & 0xC0) == 0x80) {
        const unsigned code = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
        if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) {
          out[w++] = static_cast<char16_t>(code);
          p += 3;
          continue;
        }
      }
      const TChar c = DecodeAt(p);
      out[w++] = c.unit;
      if (c.low) out[w++] = c.low;
      p += std::min<size_t>(c.length, static_cast<size_t>(q - p));
    }
    return w;
  }

  // Whether the units from p to q are `name` (a UTF-16 name of the string table).
  bool Equals(const Unit* p, const Unit* q, std::u16string_view name) {
    if constexpr (sizeof(Unit) == 1) {
      if (static_cast<size_t>(q - p) == name.size()) {
        size_t i = 0;
        while (i < name.size() && static_cast<unsigned char>(p[i]) < 0x80 && static_cast<char16_t>(p[i]) == name[i]) ++i;
        if (i == name.size()) return true;
        if (static_cast<unsigned char>(p[i]) < 0x80) return false;
      }
      return Widen(p, q) == name;
    } else {
      return std::u16string_view(p, static_cast<size_t>(q - p)) == name;
    }
  }

  // The closing quote of an attribute value from fP on, or the first '&' or '<' before it.
  const Unit* FindValueEnd(char quote) const {
    return quote == '"' ? FindAny<'"', '&', '<'>(fP, fEnd) : FindAny<'\'', '&', '<'>(fP, fEnd);
  }

  // Past the name whose first character (checked by the caller) fP is at.
  [[gnu::always_inline]] void SkipName() {
    // Names are mostly ASCII: a unit below 0x80 is a character of its own.
    const Unit* const end = fEnd;
    const Unit* p = fP + At(fP).length;
    while (p < end && IsAsciiNameChar(*p)) ++p;
    while (p < end) {
      const TChar ch = At(p);
      if (!IsNameChar(ch.unit)) break;
      p += ch.length;
    }
    fP = p;
  }

  // The id of an element or attribute name. A document has few names, which come again and again;
  // the string table's own slots of recent texts are shared with the many values and are mostly
  // out of the cache by the time a name comes again, these few stay in it.
  [[gnu::always_inline]] uint32_t NameId(const TToken& name) {
    const size_t n = name.units.size();
    const uint64_t mix = (name.key.first * 0x9E3779B97F4A7C15ull) ^ ((name.key.last + n) * 0xC2B2AE3D27D4EB4Full);
    TNameSlot& slot = fNames[mix >> (64 - kNameSlotsLog)];
    if (slot.length == n && slot.first == name.key.first && slot.last == name.key.last &&
        (n <= 8 || SameMiddle(slot.units, name.units.data(), n)))
      return slot.id;
    TDictionary& dictionary = fCore->Dictionary;
    const uint32_t id = dictionary.Add(name.units, name.key);
    slot = {name.key.first, name.key.last, dictionary.View(id).data(), static_cast<uint32_t>(n), id};
    return id;
  }

  // Whether two texts of n units (more than eight) whose first and last four units are equal are
  // equal: names are mostly up to sixteen units, compared in two words that may overlap.
  static bool SameMiddle(const char16_t* a, const char16_t* b, size_t n) {
    if (n > 16) return std::memcmp(a + 4, b + 4, (n - 8) * sizeof(char16_t)) == 0;
    uint64_t x, y, z, w;
    std::memcpy(&x, a + 4, sizeof x);
    std::memcpy(&y, b + 4, sizeof y);
    std::memcpy(&z, a + n - 8, sizeof z);
    std::memcpy(&w, b + n - 8, sizeof w);
    return x == y && z == w;
  }

  // The next character, read; the end of the text is the XML code `atEnd`.
  TChar Next(int atEnd) {
    if (fP >= fEnd) Fail(atEnd);
    const TChar ch = At(fP);
    fP += ch.length;
    return ch;
  }

  // The token taken last, kept for the source text of an error.
  void TakeRaw(const Unit* p, const Unit* q, TPreviousKind kind = kRaw) {
    fPreviousKind = kind;
    fPreviousFrom = p;
    fPreviousTo = q;
  }
  // The built token becomes the previous one; the room of the one before is the next token's.
  std::u16string_view TakeBuilt() {
    fPrevious.Swap(fOut);
    fOut.Clear();
    fPreviousKind = kBuilt;
    return fPrevious.View();
  }

  // Appends a node the parser made to `parent`: by a link within the tree, counted on the tree
  // from the document (a slot's reference, see TXMLTreeMemory).
  void Attach(TXMLNode& parent, TXMLNode* child) {
    if (parent.InTree())
      parent.AppendParsedChild(child);
    else
      parent.AppendNewChild(fTree.Own(child));
  }

  [[noreturn]] static void Fail(int xmlCode, std::initializer_list<std::string_view> args = {}, int domCode = 5) {
    throw EXMLException::CreateParseError(domCode, args, xmlCode);
  }
  [[noreturn]] static void InvalidNode(std::u16string_view text) {
    throw EXMLException::CreateParseError(5, {"Invalid node " + ToU8(text)}, 0);
  }

  void ReadContent(TXMLNode& parent);
  void ReadText(TXMLNode& parent);
  void ReadEndTag(TXMLNode& parent);
  void ReadMarkupDeclaration(TXMLNode& parent);
  void ReadElement(TXMLNode& parent);
  void ReadAttribute(TXMLElement& element);
  bool ReadPlainAttribute(TXMLElement& element, const Unit* name);
  void ReadReference(TBuilt& to);
  void PutCharacter(TBuilt& to, uint32_t code, bool decimal);
  // What the text read does: the white-space policy, then the element's held text or a node.
  void TakeText(TXMLNode& parent, std::u16string_view text);
  void ReadProcessingInstruction(TXMLNode& parent);
  void ReadCDATASection(TXMLNode& parent);
  void ReadComment(TXMLNode& parent);
  void ReadDocumentType(TXMLNode& parent);

  TXMLDocument& fDocument;
  TXMLDocumentCore* fCore;
  TXMLTreeMemory& fTree;  // where the nodes are made
  TXMLSource& fSource;
  const Unit* const fBegin;
  const Unit* const fEnd;
  const Unit* const fTail;  // UTF-8: where an incomplete sequence at the end begins
  const Unit* fP;           // the next unit to read
  const uint8_t* fClasses;
  bool fElementSeen = false;
  bool fSwitched = false;
  TBuilt fOut;       // the token being built
  TBuilt fPrevious;  // the built token taken last
  TPreviousKind fPreviousKind = kNone;
  const Unit* fPreviousFrom = nullptr;
  const Unit* fPreviousTo = nullptr;
  struct TNameSlot {
    uint64_t first = 0, last = 0;  // the key of the string table (TDictionary::TKey)
    const char16_t* units = nullptr;  // the table's copy
    uint32_t length = UINT32_MAX;     // no name
    uint32_t id = 0;
  };
  static constexpr unsigned kNameSlotsLog = 6;
  std::array<TNameSlot, size_t{1} << kNameSlotsLog> fNames{};
  // The names of the open elements as they lie in the text, beside UnclosedElementList.
  std::vector<std::pair<const Unit*, size_t>> fOpenNames;
  TBuilt fWide;       // UTF-8: room for a token's UTF-16 units
  TBuilt fWideValue;  // and for an attribute's value beside its name
};

template <class Unit>
void TXMLParser<Unit>::ReadContent(TXMLNode& parent) {
  while (fP < fEnd) {
    if (*fP != '<') {
      ReadText(parent);
      continue;
    }
    do {
      if (++fP >= fEnd) return;
    } while (IsWhite(*fP));
    const Unit c = *fP;
    if (c == '!') {
      ++fP;
      ReadMarkupDeclaration(parent);
    } else if (c == '/') {
      ++fP;
      ReadEndTag(parent);
      return;
    } else if (c == '?') {
      ++fP;
      ReadProcessingInstruction(parent);
      if (fSwitched) return;
    } else {
      fElementSeen = true;
      if (!IsElementNameStart(At(fP).unit)) Fail(9);
      ReadElement(parent);
    }
  }
}

// Text up to the next '<' or the end of the text; CR LF and a lone CR become LF.
template <class Unit>
void TXMLParser<Unit>::ReadText(TXMLNode& parent) {
  const Unit* const start = fP;
  // White space only: in this mode it makes no node, whatever its line ends.
  if (IsWhite(*fP) && fCore->WhiteSpaceHandling == wsPreserveInTextOnly) {
    bool cr = false;
    const Unit* q = SkipWhite(fP, fEnd, cr);
    if (q == fEnd || *q == '<') {
      fP = q;
      TakeRaw(start, q, cr ? kRawFoldingCR : kRaw);
      return;
    }
  }
  // Mostly plain characters up to the next tag: taken as they lie.
  const Unit* q = FindAny<'<', '&', '\r'>(fP, fEnd);
  if (q == fEnd || *q == '<') {
    fP = q;
    TakeRaw(start, q);
    TakeText(parent, Widen(start, q));
    return;
  }
  fOut.Clear();
  AppendWide(fOut, fP, q);
  fP = q;
  while (fP < fEnd) {
    const Unit c = *fP;
    if (c == '<') break;
    ++fP;
    if (c == '&') {
      size_t length = 0;
      if (const char16_t code = PredefinedReferenceAt(fP, fEnd, length)) {
        fOut.Put(code);
        fP += length;
      } else {
        ReadReference(fOut);
      }
    } else {  // a CR: an LF right after it belongs to it
      fOut.Put(u'\n');
      if (fP < fEnd && *fP == '\n') ++fP;
    }
    q = FindAny<'<', '&', '\r'>(fP, fEnd);
    AppendWide(fOut, fP, q);
    fP = q;
  }
  if (fOut.Length() == 0) return;
  TakeText(parent, TakeBuilt());
}

template <class Unit>
void TXMLParser<Unit>::ReadEndTag(TXMLNode& parent) {
  const Unit* const start = fP;
  const Unit* const close = FindAny<'>', '>', '>'>(fP, fEnd);
  if (close == fEnd) {  // cut off: the unclosed elements are reported at the end
    fP = fEnd;
    return;
  }
  fP = close + 1;
  TakeRaw(start, close);
  // White space before ">" belongs to the syntax, not to the name.
  const Unit* end = close;
  while (end > start && IsWhite(end[-1])) --end;
  auto& unclosed = fDocument.UnclosedElementList;
  // The parent is mostly the innermost open element itself, whose start tag this parser read:
  // the names are compared as the units of the text (a name is valid, so equal units are equal
  // characters and the other way round).
  if (!unclosed.empty() && unclosed.back() == &parent && !fOpenNames.empty()) {
    const auto [name, length] = fOpenNames.back();
    if (static_cast<size_t>(end - start) == length && std::equal(start, end, name)) {
      unclosed.pop_back();
      fOpenNames.pop_back();
      return;
    }
  }
  const std::u16string_view parentName = parent.NodeNameView();
  if (!unclosed.empty() && Equals(start, end, parentName) &&
      (unclosed.back() == &parent || unclosed.back()->NodeNameView() == parentName)) {
    unclosed.pop_back();
    if (!fOpenNames.empty()) fOpenNames.pop_back();
    return;
  }
  Fail(67, {ToU8(Widen(start, end)), ToU8(parentName)}, 3);
}

template <class Unit>
void TXMLParser<Unit>::ReadMarkupDeclaration(TXMLNode& parent) {
  if (fP >= fEnd) return;
  const Unit c = *fP++;
  // The six units after "<!D" or "<!["; fewer at the end of the text.
  auto word = [&] {
    std::u16string units;
    while (units.size() < 6 && fP < fEnd) {
      const TChar ch = At(fP);
      fP += ch.length;
      units += ch.unit;
      if (ch.low && units.size() < 6) units += ch.low;
    }
    return units;
  };
  if (c == '-') {
    if (fP >= fEnd) InvalidNode(u"<!-");
    if (*fP != '-') InvalidNode(std::u16string(u"<!-") + At(fP).unit);
    ++fP;
    ReadComment(parent);
  } else if (c == 'D') {
    const std::u16string w = word();
    if (w != u"OCTYPE") InvalidNode(u"<!D" + w);
    ReadDocumentType(parent);
  } else if (c == '[') {
    const std::u16string w = word();
    if (w != u"CDATA[") InvalidNode(u"<![" + w);
    ReadCDATASection(parent);
  } else {
    // Declarations of a document type definition (<!ELEMENT ...>) and anything else are not read.
    InvalidNode(std::u16string(u"<!") + At(fP - 1).unit);
  }
}

template <class Unit>
void TXMLParser<Unit>::ReadElement(TXMLNode& parent) {
  // The name: name characters up to white space, '/' or '>'.
  const Unit* const start = fP;
  SkipName();
  const Unit* const nameEnd = fP;
  const bool more = fP < fEnd;
  if (more && !IsWhite(*fP) && *fP != '/' && *fP != '>') Fail(10);
  TakeRaw(start, fP);
  // As TXMLDocument::NewElement, made here where the string table's lookup is inlined.
  TXMLElement* const element = fTree.New<TXMLElement>(NameId(WidenKeyed(start, fP, fWide)));
  Attach(parent, element);
  if (!more) Fail(52);

  Unit c = *fP++;
  if (IsWhite(c)) {
    for (;;) {
      if (fP >= fEnd) Fail(52);
      c = *fP;
      if (IsWhite(c)) {
        ++fP;
        continue;
      }
      if (c == '/' || c == '>') {
        ++fP;
        break;
      }
      if (!IsElementNameStart(At(fP).unit)) Fail(9);
      // Mostly read at once; anything else the long way from its name on.
      const Unit* const name = fP;
      SkipName();
      if (ReadPlainAttribute(*element, name)) continue;
      fP = name;
      ReadAttribute(*element);
    }
  }
  if (c == '/') {
    if (fP >= fEnd) Fail(52);
    c = *fP++;
    if (c == '>') return;
    Fail(IsWhite(c) ? 24 : 15);
  }
  if (c != '>') Fail(52);
  auto& unclosed = fDocument.UnclosedElementList;
  if (unclosed.size() >= kMaxNesting)
    Fail(0, {"Elements are nested deeper than " + std::to_string(kMaxNesting) + " levels."});
  unclosed.push_back(element);
  fOpenNames.push_back({start, static_cast<size_t>(nameEnd - start)});
  ReadContent(*element);
}

// An attribute whose name (from `name` to fP), '=', quotes and value without a reference lie as
// they should, read at once: the string table's lines for the name and the value are asked for
// together. False, having read nothing more, for any other.
template <class Unit>
[[gnu::always_inline]] inline bool TXMLParser<Unit>::ReadPlainAttribute(TXMLElement& element, const Unit* name) {
  const Unit* const nameEnd = fP;
  const Unit* p = nameEnd;
  while (p < fEnd && IsWhite(*p)) ++p;
  if (p >= fEnd || *p != '=') return false;
  do {
    ++p;
  } while (p < fEnd && IsWhite(*p));
  if (p >= fEnd || (*p != '"' && *p != '\'')) return false;
  const char quote = static_cast<char>(*p);
  const Unit* const value = p + 1;
  const Unit* const close = quote == '"' ? FindAny<'"', '&', '<'>(value, fEnd) : FindAny<'\'', '&', '<'>(value, fEnd);
  if (close >= fEnd || *close != quote) return false;
  const TToken name16 = WidenKeyed(name, nameEnd, fWide);
  const TToken value16 = WidenKeyed(value, close, fWideValue);
  TDictionary& dictionary = fCore->Dictionary;
  dictionary.Prefetch(value16.key, value16.units.size());
  // As ReadAttribute: the name, then the value into the string table; xml:space is no attribute.
  const uint32_t nameId = NameId(name16);
  element.AppendReadAttr(nameId, dictionary.Add(value16.units, value16.key));
  if (name16.units == kXmlSpace) {
    element.RemoveLastReadAttr();
    if (value16.units == u"preserve")
      element.FPreserveWhiteSpace = true;
    else if (value16.units == u"default")
      element.FPreserveWhiteSpace = false;
  }
  TakeRaw(value, close);
  fP = close + 1;
  return true;
}

// One attribute, up to its closing quote; fP is at the first character of its name.
template <class Unit>
void TXMLParser<Unit>::ReadAttribute(TXMLElement& element) {
  const Unit* const start = fP;
  SkipName();
  const bool more = fP < fEnd;
  if (more && !IsWhite(*fP) && *fP != '=') Fail(10);
  TakeRaw(start, fP);
  const std::u16string_view name = Widen(start, fP);
  const bool xmlSpace = name == kXmlSpace;
  // Kept as ids until a node of the list is asked for; without a value until it is read.
  element.AppendReadAttr(fCore->Dictionary.Add(name), kNoValueId);
  if (!more) Fail(52);
  Unit c = *fP++;
  while (IsWhite(c)) {
    if (fP >= fEnd) Fail(52);
    c = *fP++;
  }
  if (c != '=') Fail(4);
  do {
    if (fP >= fEnd) Fail(52);
    c = *fP++;
  } while (IsWhite(c));
  if (c != '"' && c != '\'') Fail(7);
  const char quote = static_cast<char>(c);
  const Unit* const valueStart = fP;
  const Unit* q = FindValueEnd(quote);
  std::u16string_view value;
  if (q < fEnd && *q == quote) {
    // Mostly a plain value: taken as it lies.
    fP = q + 1;
    TakeRaw(valueStart, q);
    value = Widen(valueStart, q);
  } else {
    fOut.Clear();
    for (;;) {
      AppendWide(fOut, fP, q);
      fP = q;
      if (fP >= fEnd) {
        // The value runs to the end of the text: the start tag is not closed.
        fOut.Clear();
        Fail(52);
      }
      c = *fP++;
      if (c == quote) break;
      if (c != '&') Fail(11);
      ReadReference(fOut);
      q = FindValueEnd(quote);
    }
    value = TakeBuilt();
  }
  element.SetLastReadValueId(fCore->Dictionary.Add(value));
  if (xmlSpace) {
    element.RemoveLastReadAttr();
    if (value == u"preserve")
      element.FPreserveWhiteSpace = true;
    else if (value == u"default")
      element.FPreserveWhiteSpace = false;
  }
}

template <class Unit>
void TXMLParser<Unit>::PutCharacter(TBuilt& to, uint32_t code, bool decimal) {
  if (code >= 0x10000 && code < kRefLimit) {
    code -= 0x10000;
    to.Put(static_cast<char16_t>(0xD800 + (code >> 10)));
    to.Put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  } else if (code < 0x10000 && (!decimal || IsValidChar(static_cast<char16_t>(code)))) {
    to.Put(static_cast<char16_t>(code));
  } else {
    to.Put(u'\uFFFD');  // a decimal reference to no character
  }
}

// A reference, after its '&'; its character goes to `to`.
template <class Unit>
void TXMLParser<Unit>::ReadReference(TBuilt& to) {
  // The next character; the end of the text is XML code 47.
  auto next = [&] { return Next(47).unit; };
  char16_t c = next();
  if (IsXmlWhiteSpace(c)) Fail(24);
  if (c == u'#') {
    c = next();
    if (IsXmlWhiteSpace(c)) Fail(24);
    uint32_t value = 0;
    if (c >= u'0' && c <= u'9') {
      value = c - u'0';
      for (;;) {
        c = next();
        if (c == u';') break;
        if (IsXmlWhiteSpace(c)) Fail(24);
        if (c < u'0' || c > u'9') Fail(34);
        value = std::min<uint32_t>(value * 10 + (c - u'0'), kRefLimit);
      }
      PutCharacter(to, value, true);
    } else if (c == u'x') {
      for (;;) {
        c = next();
        if (c == u';') break;
        if (IsXmlWhiteSpace(c)) Fail(24);
        uint32_t digit;
        if (c >= u'0' && c <= u'9')
          digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
          digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
          digit = c - u'a' + 10;
        else
          Fail(35);
        value = value * 16 + digit;
        if (value >= kRefLimit) Fail(36);
      }
      // Characters above the 16-bit range are characters of their own (written as surrogate
      // pairs); below it the character classes decide.
      if (value < 0x10000 && !IsValidChar(static_cast<char16_t>(value))) Fail(36);
      PutCharacter(to, value, false);
    } else {
      Fail(19);
    }
    return;
  }
  if (!IsReferenceNameStart(c)) Fail(9);
  std::u16string name(1, c);
  for (;;) {
    c = next();
    if (c == u';') break;
    if (!IsNameChar(c)) Fail(18);
    name += c;
  }
  const int code = FindCharRef(name);
  if (code < 0) Fail(92, {ToU8(name)});
  to.Put(static_cast<char16_t>(code));
}

template <class Unit>
void TXMLParser<Unit>::TakeText(TXMLNode& parent, std::u16string_view text) {
  TXMLElement* element =
      parent.NodeType() == TNodeType::ELEMENT ? static_cast<TXMLElement*>(&parent) : nullptr;
  auto strip = [&] {
    while (!text.empty() && IsXmlWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsXmlWhiteSpace(text.back())) text.remove_suffix(1);
    if (element) element->FPreserveWhiteSpace = false;
  };
  bool kept = true;
  switch (fCore->WhiteSpaceHandling) {
    case wsPreserveAll: break;
    case wsPreserveInTextOnly: {
      bool allWhite = true;
      for (char16_t ch : text)
        if (!IsXmlWhiteSpace(ch)) {
          allWhite = false;
          break;
        }
      if (allWhite) {
        text = {};
        kept = false;
      }
      break;
    }
    case wsTrim:
      strip();
      kept = false;
      break;
    case wsAutoTag:
      if (!element || !element->FPreserveWhiteSpace) {
        strip();
        kept = false;
      }
      break;
  }
  if (kept && element && !text.empty() &&
      (IsXmlWhiteSpace(text.front()) || IsXmlWhiteSpace(text.back())))
    element->FPreserveWhiteSpace = true;
  if (text.empty()) return;
  if (element) {
    // Mostly a short text that the element just read holds in its own room.
    if (!element->FChildNodes && !element->fSoleChild && !element->fHeldTextLength &&
        text.size() <= TXMLElement::kInlineText) {
      CopyUnits(element->fInlineText, text.data(), text.size());
      element->fHeldTextLength = static_cast<uint32_t>(text.size());
      return;
    }
    if (element->HoldText(text)) return;
  }
  Attach(parent, fTree.New<TXMLText>(text));
}

template <class Unit>
void TXMLParser<Unit>::ReadProcessingInstruction(TXMLNode& parent) {
  // A processing instruction cut off by the end of the text is truncated markup: its node could
  // only be written as one that no load accepts.
  auto next = [&] { return Next(51); };
  const Unit* const start = fP;
  TChar c = next();
  if (!IsReferenceNameStart(c.unit)) Fail(9);
  const Unit* end;
  for (;;) {
    end = fP;
    c = next();
    if (IsXmlWhiteSpace(c.unit)) break;
    if (!IsNameChar(c.unit)) Fail(10);  // also a target directly followed by "?>"
  }
  TakeRaw(start, end);
  const std::u16string target(Widen(start, end));
  if (IsXmlDeclarationTarget(target) && &parent != &fDocument) Fail(45, {}, 3);

  fOut.Clear();
  int state = 2;
  for (;;) {
    c = next();
    if (state == 2) {
      if (IsXmlWhiteSpace(c.unit)) continue;
      if (c.unit == u'?') {
        state = 4;
      } else {
        fOut.Put(c);
        state = 3;
      }
    } else if (state == 3) {
      if (c.unit == u'?')
        state = 4;
      else if (IsValidChar(c.unit) || (c.unit >= 0xD800 && c.unit <= 0xDFFF))  // surrogates form characters
        fOut.Put(c);
      else
        Fail(10);
    } else {  // after "?"
      if (c.unit == u'>') break;
      fOut.Put(u'?');
      if (c.unit != u'?') {  // "??>" ends the instruction at the second "?"
        fOut.Put(c);
        state = 3;
      }
    }
  }
  auto pi = MakeNode<TXMLProcessingInstruction>(fCore, target, std::u16string(TakeBuilt()));
  parent.AppendNewChild(pi);
  if (fDocument.FTextStreamForceEncoding == 0 && !fElementSeen) {
    if (const uint16_t codePage = DeclaredCodePage(pi->NodeNameView(), pi->DataW()))
      fSwitched = fSource.Switch(TEncoding::GetEncoding(codePage)->CodePage(), static_cast<size_t>(fP - fBegin));
  }
}

template <class Unit>
void TXMLParser<Unit>::ReadCDATASection(TXMLNode& parent) {
  // Up to "]]>"; in a run of three or more ']' before '>' all but the last two belong to the text.
  const Unit* q = fP;
  for (;;) {
    q = FindAny<']', ']', ']'>(q, fEnd);
    if (fEnd - q < 3) {
      // Not closed: the node keeps an empty value.
      fP = fEnd;
      Attach(parent, fTree.New<TXMLCDATASection>(std::u16string_view()));
      return;
    }
    if (q[1] == ']' && q[2] == '>') break;
    ++q;
  }
  const Unit* const start = fP;
  fP = q + 3;
  TakeRaw(start, q);
  Attach(parent, fTree.New<TXMLCDATASection>(Widen(start, q)));
}

template <class Unit>
void TXMLParser<Unit>::ReadComment(TXMLNode& parent) {
  // Up to "--"; everything after it up to the next ">" is dropped. CR LF and a lone CR become LF.
  fOut.Clear();
  bool closed = false;
  for (;;) {
    const Unit* q = FindAny<'-', '\r', '\r'>(fP, fEnd);
    AppendWide(fOut, fP, q);
    fP = q;
    if (fP >= fEnd) break;
    if (*fP == '\r') {
      fOut.Put(u'\n');
      if (++fP < fEnd && *fP == '\n') ++fP;
      continue;
    }
    if (++fP >= fEnd) break;  // a '-' at the end of the text
    if (*fP == '-') {
      const Unit* gt = FindAny<'>', '>', '>'>(fP + 1, fEnd);
      fP = gt < fEnd ? gt + 1 : fEnd;
      closed = true;
      break;
    }
    fOut.Put(u'-');
  }
  std::u16string_view value;
  if (closed)
    value = TakeBuilt();
  else
    fOut.Clear();
  Attach(parent, fTree.New<TXMLComment>(value));
}

template <class Unit>
void TXMLParser<Unit>::ReadDocumentType(TXMLNode& parent) {
  while (fP < fEnd && IsWhite(*fP)) ++fP;
  // Up to a '>' outside quotes and square brackets; a quoted run is copied as it is.
  fOut.Clear();
  int depth = 0;
  Unit quote = 0;
  bool closed = false;
  while (fP < fEnd) {
    const Unit c = *fP;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      ++fP;
      closed = true;
      break;
    }
    const TChar ch = At(fP);
    fOut.Put(ch);
    fP += ch.length;
  }
  std::u16string value;
  if (closed)
    value = TakeBuilt();
  else
    fOut.Clear();
  auto docType = MakeNode<TXMLDocumentType>(fCore, std::move(value));
  parent.AppendNewChild(docType);
  fDocument.SetDocTypeNode(docType);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Reads with a parser of the source's width; true when a declaration switched the encoding.
template <class Unit>
bool ReadWith(TXMLDocument& document, TXMLTreeMemory& tree, TXMLSource& source, std::u16string& previous) {
  std::basic_string_view<Unit> text;
  size_t tail;
  if constexpr (sizeof(Unit) == 1) {
    text = source.Utf8();
    tail = source.Utf8Tail();
  } else {
    text = source.Utf16();
    tail = text.size();
  }
  TXMLParser<Unit> parser(document, tree, source, text, tail);
  try {
    const bool switched = parser.ReadDocument(previous);
    previous = parser.PreviousText();
    return switched;
  } catch (...) {
    previous = parser.PreviousText();
    throw;
  }
}

}  // namespace

void ParseInto(TXMLDocument& document, TXMLSource& source, std::u16string& previous) {
  // The tree goes into memory of its own, kept by the references to its nodes (the document's
  // first of all).
  const std::shared_ptr<TXMLTreeMemory> tree = TXMLTreeMemory::Make(*document.Core());
  previous.clear();
  try {
    // An XML declaration may switch the text to another encoding: the rest is read again from
    // after it, in the new encoding's units.
    while (source.IsUtf8() ? ReadWith<char>(document, *tree, source, previous)
                           : ReadWith<char16_t>(document, *tree, source, previous)) {
    }
    auto& unclosed = document.UnclosedElementList;
    if (!unclosed.empty()) {
      std::string names;
      for (const auto& element : unclosed) {
        if (!names.empty()) names += ", ";
        names += element->TagName();
      }
      throw EXMLException::CreateParseError(3, {names}, 41);
    }
  } catch (...) {
    tree->DoneBuilding();  // the nodes read so far stay
    throw;
  }
  tree->DoneBuilding();
}

}  // namespace xmldom
