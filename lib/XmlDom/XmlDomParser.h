#pragma once
// The parser's class (TXMLParser): its state, and the reading of the text below the grammar: the
// character at a place, UTF-8 widened to the UTF-16 units the tree keeps, a token's key for the
// string table, names and their ids, the token kept for the source text of an error. The grammar
// (the Read functions) and the making of the parsers are in XmlDomParser.cpp, the only source that
// includes this: the parser's hot functions are inlined into its loops within that one unit.

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDomParserUnits.h"
#include "lib/XmlDom/XmlDomSource.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "platform/CodePage.h"

namespace xmldom {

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

}  // namespace xmldom
