#pragma once
// The units the parser reads and the tokens it builds: comparisons of many code units at a time
// (the few characters that end a token, the white space between tags), the references of XML
// itself, the ASCII name characters, a character read from the text (TChar) and the room a token is
// built in (TBuilt). Small and hot: included by the parser's own source alone (through
// XmlDomParser.h), so that they are inlined where the parser reads. They stay in an anonymous
// namespace: the parser's class, whose fields are of these types, is then local to that source,
// and the compiler inlines and clones its functions as for a class of the source itself (made
// external, the 20 MB document of xml_bench took 1% more instructions to parse).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"

namespace xmldom {
namespace {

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
}  // namespace xmldom
