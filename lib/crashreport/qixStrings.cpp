/*
 * Turns 8-bit and UTF-16 text into changed text, positions, numbers and lists for the rest of the
 * program. The public functions are mostly thin wrappers around templates, so that both character
 * widths follow the same rules. Positions and item numbers count from 1 with 0 for "not found";
 * the raw pointer searches count from 0 and give -1. Case-blind work goes through one constant
 * folding table, while the upper and lower case conversions use a smaller set of letters of their
 * own. Nothing here keeps state between calls.
 */
#include "lib/crashreport/qixStrings.h"

#include <cstring>

#include "platform/CodePage.h"

namespace qix {
namespace {

// The folding table: a..z for A..Z, the Latin-1 capitals to their small forms (0xD7 stays), and
// the three Windows-1252 pairs Š/š, Œ/œ, Ž/ž plus Ÿ/ÿ.
constexpr std::array<uint8_t, 256> MakeFoldTable() {
  std::array<uint8_t, 256> t{};
  // Start from the identity, so that a byte not named below folds to itself.
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = uint8_t(c + 0x20);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x8E] = 0x9E;
  // This pair is set by hand because it does not follow the 0x20 distance: 0x9F + 0x20 would be
  // 0xBF.
  t[0x9F] = 0xFF;
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) t[c] = uint8_t(c + 0x20);
  return t;
}
// Built at compile time, so it is ready even for code that runs before the dynamic initialisers.
constexpr std::array<uint8_t, 256> kFold = MakeFoldTable();

// Widens through the unsigned type of the same size. Where char is signed, 0xE4 would otherwise
// become 0xFFFFFFE4 and miss the folding table and the blank test.
template <class C>
uint32_t Code(C c) {
  return static_cast<std::make_unsigned_t<C>>(c);
}

// The table covers codes below 256 only. A UTF-16 unit from 256 up folds to itself, so two such
// units match only when they are equal.
template <class C>
uint32_t Folded(C c) {
  uint32_t u = Code(c);
  return u < 256 ? kFold[u] : u;
}

template <class C>
bool SameFolded(C a, C b) {
  return Folded(a) == Folded(b);
}

// Cuts codes 0 to 32 from both ends, control characters included. In a text of nothing but blanks
// b runs up to e, and the result is empty.
template <class S>
void TrimImpl(S& text) {
  size_t b = 0, e = text.size();
  while (b < e && Code(text[b]) <= 32) ++b;
  while (e > b && Code(text[e - 1]) <= 32) --e;
  text = text.substr(b, e - b);
}

// 0-based position of the first match at or after `start` (forwards) or at or before it
// (backwards), considering only start positions within [lo, hi]; -1 when none.
template <class C>
int Search(std::basic_string_view<C> search, std::basic_string_view<C> text, int lo, int hi,
           bool backwards, bool folded) {
  // The caller must keep lo at 0 or more and hi at text.size() - search.size() or less: matchesAt
  // reads search.size() characters from p without checking the end.
  if (search.empty() || search.size() > text.size() || lo > hi) return -1;
  auto matchesAt = [&](size_t p) {
    for (size_t k = 0; k < search.size(); ++k) {
      C a = text[p + k], b = search[k];
      if (folded ? !SameFolded(a, b) : a != b) return false;
    }
    return true;
  };
  if (!backwards) {
    for (int p = lo; p <= hi; ++p)
      if (matchesAt(size_t(p))) return p;
  } else {
    for (int p = hi; p >= lo; --p)
      if (matchesAt(size_t(p))) return p;
  }
  return -1;
}

// The order of the bounds picks the direction: from <= to searches forwards, otherwise backwards
// from `from` down to `to`. The bounds limit where a match may start, not where it ends. For "ab"
// in "abcab", 1 to 5 gives 1, and 5 to 1 gives 4.
template <class C>
int FindBounded(std::basic_string_view<C> search, std::basic_string_view<C> text, int from, int to,
                bool folded) {
  if (from == 0 || to == 0 || search.empty() || text.empty() || search.size() > text.size())
    return 0;
  // With 5 characters of text and 2 to find this is 4. Cutting the upper bound to it keeps Search
  // inside the text; when the lower bound lies beyond it, the range is empty and the result is 0.
  const int last = int(text.size() - search.size()) + 1;  // last possible 1-based start
  int p;
  if (from <= to)
    p = Search(search, text, from - 1, std::min(to, last) - 1, false, folded);
  else
    p = Search(search, text, to - 1, std::min(from, last) - 1, true, folded);
  return p < 0 ? 0 : p + 1;
}

// Works from left to right in place and tells whether anything was replaced. `search` and
// `replacement` must not view into `text`, because the first replacement moves its characters.
// Turning two blanks into one in "a", four blanks, "b" leaves two blanks without rescan and one
// blank with it.
template <class S, class V>
bool ReplaceImpl(S& text, V search, V replacement, bool rescan, bool folded) {
  if (search.empty()) return false;
  bool found = false;
  size_t pos = 0;
  while (pos + search.size() <= text.size()) {
    // The view is made anew in each round, since the replacement below may have moved the buffer
    // or changed its length.
    V view(text);
    // The loop condition keeps this upper bound from going below 0. The search runs on the rest of
    // the text, so p counts from pos.
    int p = Search(search, view.substr(pos), 0, int(view.size() - pos - search.size()), false, folded);
    if (p < 0) break;
    size_t at = pos + size_t(p);
    text.replace(at, search.size(), replacement);
    found = true;
    // A rescan goes on inside the inserted text; it only ends when the text shrinks, so a
    // replacement that is not shorter continues after the inserted text.
    if (rescan && replacement.size() < search.size())
      pos = at;
    else
      pos = at + replacement.size();
  }
  return found;
}

// An index outside the text or a count of 0 or less leaves the text as it is; a count that runs
// past the end deletes up to the end.
template <class S, class V>
S DeleteRangeImpl(V text, int index, int count) {
  S out(text);
  if (index < 1 || count <= 0 || size_t(index) > out.size()) return out;
  out.erase(size_t(index - 1), size_t(count));
  return out;
}

// Unlike DeleteRangeImpl, an index below 1 is raised to 1 without shortening the count, so index
// -1 with count 3 keeps the first three characters. An index past the end or a count of 0 or less
// leaves nothing.
template <class S>
void KeepRangeImpl(S& text, int index, int count) {
  if (index < 1) index = 1;
  if (count <= 0 || size_t(index) > text.size()) {
    text.clear();
    return;
  }
  text = text.substr(size_t(index - 1), size_t(count));
}

// Finds the first character whose membership in the set equals `in`, backwards when from > to. A
// range that lies wholly outside the text gives 0; one that overlaps it is clamped, so 9 to 2 in a
// text of 5 looks at 5, 4, 3, 2.
template <class C>
int FindCharImpl(std::basic_string_view<C> text, const TCharSet& set, int from, int to, bool in) {
  const int n = int(text.size());
  if (n == 0) return 0;
  auto clamp = [&](int v) { return v < 1 ? 1 : (v > n ? n : v); };
  if (from <= to) {
    if (from > n || to < 1) return 0;
    for (int i = clamp(from); i <= clamp(to); ++i)
      if (set.Has(Code(text[size_t(i - 1)])) == in) return i;
  } else {
    if (to > n || from < 1) return 0;
    for (int i = clamp(from); i >= clamp(to); --i)
      if (set.Has(Code(text[size_t(i - 1)])) == in) return i;
  }
  return 0;
}

// Here n is the number of fill characters to add, not the final width. When digits are put on the
// left, a minus sign stays in front: "-5" with three zeros becomes "-0005".
template <class S, class V, class C>
S PadFillImpl(V text, int n, C fill, bool left) {
  S out(text);
  if (n <= 0) return out;
  if (!left) return out.append(size_t(n), fill);
  if (fill >= C('0') && fill <= C('9') && !out.empty() && out[0] == C('-'))
    return out.insert(1, size_t(n), fill);
  return out.insert(0, size_t(n), fill);
}

// A positive width fills on the left, a negative one on the right, and a text that is already long
// enough is never cut. "-5" with width 4 and fill '0' needs 2 and gives "-005"; "7" with width -3
// and a blank gives "7" and two blanks.
template <class S, class V, class C>
S PadTextImpl(V text, int width, C fill) {
  const int need = (width < 0 ? -width : width) - int(text.size());
  return PadFillImpl<S>(text, need, fill, width > 0);
}

// Copies each byte as one unit, which is right for ASCII only, such as the digits made below.
template <class S>
S Widen(const std::string& ascii) {
  return S(ascii.begin(), ascii.end());
}

std::string DecDigits(int64_t value) {
  if (value == 0) return "0";
  // The magnitude is taken in unsigned arithmetic, because the smallest int64_t has no positive
  // counterpart; it comes out as 2^63. Its 19 digits and the sign fit the buffer.
  uint64_t mag = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  char buf[24];
  int i = sizeof buf;
  while (mag) {
    buf[--i] = char('0' + mag % 10);
    mag /= 10;
  }
  if (value < 0) buf[--i] = '-';
  return std::string(buf + i, sizeof buf - size_t(i));
}

std::string HexDigits32(uint32_t v) {
  static const char kHex[] = "0123456789abcdef";
  char buf[8];
  int i = 8;
  // The test comes last so that 0 still gives one digit; no other value gets a leading zero.
  do {
    buf[--i] = kHex[v & 15];
    v >>= 4;
  } while (v);
  return std::string(buf + i, size_t(8 - i));
}

bool IsHexDigit(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The width counts the digits without the '$'. A blank fill goes before the sign: "1f" with width
// 4 gives two blanks and "$1f", hence width + 1. A fill that is itself a hexadecimal digit must go
// behind the '$', giving "$001f" for '0'. With a negative width the '$' leads in any case and the
// fill follows the digits.
template <class S, class C>
S FormatHexImpl(const std::string& digits, int width, C fill) {
  S d = Widen<S>(digits);
  if (width >= 0 && !IsHexDigit(Code(fill))) return PadTextImpl<S>(S(1, C('$')) + d, width + 1, fill);
  return S(1, C('$')) + PadTextImpl<S>(std::basic_string_view<C>(d), width, fill);
}

// Nothing is rejected: a character that is no digit counts as 0 but still takes up a place. Thus
// "$1f" in hexadecimal reads as 31, and "12x4" in decimal as 1204. Only a minus sign in first
// place is honoured.
template <class C>
int64_t DigitsImpl(bool hex, std::basic_string_view<C> text) {
  auto value = [](uint32_t c) -> int {
    // A wide character is judged by its low byte alone.
    c &= 0xFF;
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return 0;
  };
  size_t i = 0;
  bool neg = false;
  if (!text.empty() && text[0] == C('-')) {
    neg = true;
    i = 1;
  }
  // Unsigned, so that a number too long for 64 bits wraps round instead of overflowing a signed
  // type.
  uint64_t v = 0;
  for (; i < text.size(); ++i) v = v * (hex ? 16 : 10) + uint64_t(value(Code(text[i])));
  return neg ? int64_t(0 - v) : int64_t(v);
}

// Empty items count too: "a;;b" has three. Only an empty text has none.
template <class C>
int ItemCountImpl(std::basic_string_view<C> text, C delimiter) {
  if (text.empty()) return 0;
  int n = 1;
  for (C c : text)
    if (c == delimiter) ++n;
  return n;
}

// Skips n - 1 delimiters and takes what follows up to the next one or the end. A number out of
// range gives the same empty string as an empty item; ItemCountImpl tells the two apart.
template <class C>
std::basic_string<C> ItemAtImpl(std::basic_string_view<C> text, int n, C delimiter) {
  if (n < 1 || text.empty()) return {};
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t d = text.find(delimiter, start);
    if (d == text.npos) return {};
    start = d + 1;
  }
  size_t end = text.find(delimiter, start);
  return std::basic_string<C>(text.substr(start, end == text.npos ? text.npos : end - start));
}

// Compares in place without splitting the list: a match counts only when a delimiter or an end of
// the list stands on both sides. Blanks around items are not skipped, and an empty item is never
// found, even in a list that holds one.
bool InListImpl(std::u16string_view item, std::u16string_view list, char16_t delimiter, bool folded) {
  if (item.empty() || item.size() > list.size()) return false;
  for (size_t p = 0; p + item.size() <= list.size(); ++p) {
    if (p > 0 && list[p - 1] != delimiter) continue;
    const size_t e = p + item.size();
    if (e < list.size() && list[e] != delimiter) continue;
    bool eq = true;
    for (size_t k = 0; k < item.size() && eq; ++k)
      eq = folded ? SameFolded(list[p + k], item[k]) : list[p + k] == item[k];
    if (eq) return true;
  }
  return false;
}

// Lengths can be compared first because folding replaces one unit by exactly one unit.
template <class C>
bool EqualTextImpl(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameFolded(a[i], b[i])) return false;
  return true;
}

}  // namespace

// The same codes that TrimImpl cuts, as a set to which a caller can add.
TCharSet BlankSet() {
  TCharSet s;
  for (uint32_t c = 0; c <= 32; ++c) s.Add(c);
  return s;
}

TCharSet CharSetOf(std::string_view members) {
  TCharSet s;
  // The cast keeps members above 127 from turning into negative numbers where char is signed.
  for (char c : members) s.Add(uint8_t(c));
  return s;
}

uint8_t FoldAnsiChar(uint8_t c) { return kFold[c]; }
char16_t FoldChar(char16_t c) { return char16_t(Folded(c)); }

void TrimText(AnsiString& text) { TrimImpl(text); }
void TrimText(WideString& text) { TrimImpl(text); }
AnsiString TrimmedText(std::string_view text) {
  AnsiString s(text);
  TrimImpl(s);
  return s;
}
WideString TrimmedText(std::u16string_view text) {
  WideString s(text);
  TrimImpl(s);
  return s;
}

bool KillChar(WideString& text, char16_t c) {
  const size_t n = text.size();
  std::erase(text, c);
  // Erasing can only shorten the text, so a changed length is proof that something was removed.
  return text.size() != n;
}

bool KillChars(WideString& text, const TCharSet& set) {
  const size_t n = text.size();
  std::erase_if(text, [&](char16_t c) { return set.Has(c); });
  return text.size() != n;
}

// The rescan flag makes no difference for an empty replacement, as both ways go on at the place of
// the match. A match formed across the gap stays: "aabb" without "ab" leaves "ab".
bool KillStr(WideString& text, std::u16string_view sub) { return ReplaceStr(text, sub, u"", false); }

bool ReplaceStr(AnsiString& text, std::string_view s, std::string_view r, bool rescan) {
  return ReplaceImpl(text, s, r, rescan, false);
}
bool ReplaceStr(WideString& text, std::u16string_view s, std::u16string_view r, bool rescan) {
  return ReplaceImpl(text, s, r, rescan, false);
}
bool ReplaceText(AnsiString& text, std::string_view s, std::string_view r, bool rescan) {
  return ReplaceImpl(text, s, r, rescan, true);
}
bool ReplaceText(WideString& text, std::u16string_view s, std::u16string_view r, bool rescan) {
  return ReplaceImpl(text, s, r, rescan, true);
}

AnsiString DeleteRange(std::string_view text, int index, int count) {
  return DeleteRangeImpl<AnsiString>(text, index, count);
}
WideString DeleteRange(std::u16string_view text, int index, int count) {
  return DeleteRangeImpl<WideString>(text, index, count);
}
void KeepRange(AnsiString& text, int index, int count) { KeepRangeImpl(text, index, count); }
void KeepRange(WideString& text, int index, int count) { KeepRangeImpl(text, index, count); }

WideString RightChars(std::u16string_view text, int n) {
  if (n <= 0) return {};
  return WideString(text.substr(text.size() > size_t(n) ? text.size() - size_t(n) : 0));
}

// Knows a to z and the three umlauts 0xE4, 0xF6 and 0xFC only. The folding table covers more
// letters, so texts that EqualText calls equal may still differ after UpperText.
uint8_t UpperChar(uint8_t c) {
  if (c >= 'a' && c <= 'z') return uint8_t(c - 0x20);
  if (c == 0xE4 || c == 0xF6 || c == 0xFC) return uint8_t(c - 0x20);
  return c;
}

AnsiString UpperText(std::string_view text) {
  AnsiString s(text);
  for (char& c : s) c = char(UpperChar(uint8_t(c)));
  return s;
}

WideString UpperText(std::u16string_view text) {
  WideString s(text);
  // The test must come before the cast, which would cut a larger unit down to its low byte.
  for (char16_t& c : s)
    if (c < 256) c = UpperChar(uint8_t(c));
  return s;
}

// The counterpart of UpperChar: A to Z and the capital umlauts 0xC4, 0xD6 and 0xDC.
WideString LowerText(std::u16string_view text) {
  WideString s(text);
  for (char16_t& c : s)
    if ((c >= u'A' && c <= u'Z') || c == 0xC4 || c == 0xD6 || c == 0xDC) c = char16_t(c + 0x20);
  return s;
}

WideString BoolToSign(bool value) { return value ? u"+" : u"-"; }

bool EqualText(std::string_view a, std::string_view b) { return EqualTextImpl(a, b); }
bool EqualText(std::u16string_view a, std::u16string_view b) { return EqualTextImpl(a, b); }

// Only the sign of the result carries the order. The first differing folded character decides;
// when one text is the beginning of the other, the shorter comes first.
int CompareFolded(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = int(Folded(a[i])) - int(Folded(b[i]));
    if (d != 0) return d;
  }
  return int(a.size()) - int(b.size());
}

int FindSubText(std::string_view s, std::string_view t, int from, int to) { return FindBounded(s, t, from, to, false); }
int FindSubText(std::u16string_view s, std::u16string_view t, int from, int to) { return FindBounded(s, t, from, to, false); }
int FindText(std::string_view s, std::string_view t, int from, int to) { return FindBounded(s, t, from, to, true); }
int FindText(std::u16string_view s, std::u16string_view t, int from, int to) { return FindBounded(s, t, from, to, true); }

// A length of 0 or less means that the text ends at its NUL. A null pointer, an empty search text
// or no match gives -1.
int FindSubTextRaw(const char* search, int searchLen, const char* text, int textLen, bool folded) {
  if (!search || !text) return -1;
  std::string_view s(search, searchLen > 0 ? size_t(searchLen) : std::strlen(search));
  std::string_view t(text, textLen > 0 ? size_t(textLen) : std::strlen(text));
  if (s.size() > t.size()) return -1;
  return Search(s, t, 0, int(t.size() - s.size()), false, folded);
}

int FindSubTextRaw(const char16_t* search, int searchLen, const char16_t* text, int textLen, bool folded) {
  if (!search || !text) return -1;
  std::u16string_view s = searchLen > 0 ? std::u16string_view(search, size_t(searchLen)) : std::u16string_view(search);
  std::u16string_view t = textLen > 0 ? std::u16string_view(text, size_t(textLen)) : std::u16string_view(text);
  if (s.size() > t.size()) return -1;
  return Search(s, t, 0, int(t.size() - s.size()), false, folded);
}

// substr stops at the end of a short text, which then differs from the prefix by its length. An
// empty prefix fits any text.
bool StartsWithStr(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool StartsWithStr(std::u16string_view text, std::u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool StartsWithText(std::u16string_view text, std::u16string_view prefix) {
  return prefix.size() <= text.size() && EqualTextImpl(text.substr(0, prefix.size()), prefix);
}

int FindCharInSet(std::string_view text, const TCharSet& set, int from, int to) { return FindCharImpl(text, set, from, to, true); }
int FindCharInSet(std::u16string_view text, const TCharSet& set, int from, int to) { return FindCharImpl(text, set, from, to, true); }
int FindCharNotInSetW(std::u16string_view text, const TCharSet& set, int from, int to) { return FindCharImpl(text, set, from, to, false); }

AnsiString PadFill(std::string_view text, int n, char fill, bool left) { return PadFillImpl<AnsiString>(text, n, fill, left); }
WideString PadFill(std::u16string_view text, int n, char16_t fill, bool left) { return PadFillImpl<WideString>(text, n, fill, left); }
AnsiString PadText(std::string_view text, int width, char fill) { return PadTextImpl<AnsiString>(text, width, fill); }
WideString PadText(std::u16string_view text, int width, char16_t fill) { return PadTextImpl<WideString>(text, width, fill); }

AnsiString IntToDecText(int64_t value) { return DecDigits(value); }
WideString IntToDecTextW(int64_t value) { return Widen<WideString>(DecDigits(value)); }

// The low half must be padded to 8 digits once there is a high half: 0x100000002 gives "1" and
// "00000002", where unpadded digits would read "12". The temporary behind the view lives until the
// whole expression is done.
AnsiString CardToHex(uint64_t value) {
  const uint32_t hi = uint32_t(value >> 32), lo = uint32_t(value);
  if (hi == 0) return HexDigits32(lo);
  return HexDigits32(hi) + PadTextImpl<AnsiString>(std::string_view(HexDigits32(lo)), 8, '0');
}
WideString CardToHexW(uint64_t value) { return Widen<WideString>(CardToHex(value)); }

AnsiString FormatIntA(int32_t v, int width, char fill) { return PadText(DecDigits(v), width, fill); }
AnsiString FormatCardA(uint32_t v, int width, char fill) { return PadText(DecDigits(v), width, fill); }
AnsiString FormatInt64A(int64_t v, int width, char fill) { return PadText(DecDigits(v), width, fill); }
WideString FormatIntW(int32_t v, int width, char16_t fill) { return PadText(Widen<WideString>(DecDigits(v)), width, fill); }
WideString FormatCardW(uint32_t v, int width, char16_t fill) { return PadText(Widen<WideString>(DecDigits(v)), width, fill); }
WideString FormatInt64W(int64_t v, int width, char16_t fill) { return PadText(Widen<WideString>(DecDigits(v)), width, fill); }

// A negative number is shown as its 32-bit pattern, so -1 has the digits ffffffff.
AnsiString FormatHexA(int32_t v, int width, char fill) { return FormatHexImpl<AnsiString>(HexDigits32(uint32_t(v)), width, fill); }
AnsiString FormatCardHexA(uint32_t v, int width, char fill) { return FormatHexImpl<AnsiString>(HexDigits32(v), width, fill); }
AnsiString FormatInt64HexA(uint64_t v, int width, char fill) { return FormatHexImpl<AnsiString>(CardToHex(v), width, fill); }
WideString FormatHexW(int32_t v, int width, char16_t fill) { return FormatHexImpl<WideString>(HexDigits32(uint32_t(v)), width, fill); }
WideString FormatCardHexW(uint32_t v, int width, char16_t fill) { return FormatHexImpl<WideString>(HexDigits32(v), width, fill); }

int64_t DigitsToInt(bool hex, std::string_view text) { return DigitsImpl(hex, text); }
int64_t DigitsToInt(bool hex, std::u16string_view text) { return DigitsImpl(hex, text); }

// Removes empty items and the blanks around items, but keeps blanks within them. For " a ; ;b;"
// the ends are cut first, leaving "a ; ;b"; at the first delimiter the blank and the second
// delimiter behind it go, then the blank before it, which gives "a;b".
void CleanDelimitedList(WideString& text, char16_t delimiter) {
  TCharSet work = BlankSet();
  work.Add(delimiter);
  size_t b = 0, e = text.size();
  while (b < e && work.Has(text[b])) ++b;
  while (e > b && work.Has(text[e - 1])) --e;
  text = text.substr(b, e - b);
  size_t d = text.find(delimiter);
  while (d != text.npos) {
    size_t after = d + 1;
    while (after < text.size() && work.Has(text[after])) ++after;
    // The part behind the delimiter goes first, as that leaves d valid; erasing in front then
    // moves the delimiter to `before`, where the next search takes up.
    text.erase(d + 1, after - d - 1);
    size_t before = d;
    while (before > 0 && work.Has(text[before - 1])) --before;
    text.erase(before, d - before);
    d = before;
    d = text.find(delimiter, d + 1);
  }
}

int ItemCount(std::string_view text, char delimiter) { return ItemCountImpl(text, delimiter); }
int ItemCount(std::u16string_view text, char16_t delimiter) { return ItemCountImpl(text, delimiter); }
AnsiString ItemAt(std::string_view text, int n, char delimiter) { return ItemAtImpl(text, n, delimiter); }
WideString ItemAt(std::u16string_view text, int n, char16_t delimiter) { return ItemAtImpl(text, n, delimiter); }
bool ItemInList(std::u16string_view item, std::u16string_view list, char16_t d) { return InListImpl(item, list, d, false); }
bool TextInList(std::u16string_view item, std::u16string_view list, char16_t d) { return InListImpl(item, list, d, true); }

char16_t DecimalSeparatorW() { return u'.'; }

// Shows the magnitude only; a minus sign is dropped. The value is computed in hundredths of the
// unit and cut, not rounded: 1536 gives 150 and "1.50 KB", 2047 gives 199 and "1.99 KB". From 1024
// bytes up there are at least 100 hundredths, so a digit always stands before the separator.
WideString FormatByteSize(int64_t count) {
  const uint64_t n = count < 0 ? 0 - uint64_t(count) : uint64_t(count);
  uint64_t hundredths;
  const char16_t* unit;
  if (n < 1024) return IntToDecTextW(int64_t(n)) + u" Bytes";
  if (n < 1024ull * 1024) {
    hundredths = n * 100 / 1024;
    unit = u" KB";
  } else if (n < 1024ull * 1024 * 1024) {
    hundredths = (n / 1024) * 100 / 1024;
    unit = u" MB";
  } else {
    // Dividing before multiplying keeps the product within 64 bits even for the largest count.
    hundredths = ((n / 1024) / 1024) * 100 / 1024;
    unit = u" GB";
  }
  WideString text = IntToDecTextW(int64_t(hundredths)) + unit;
  // Two decimals: the separator goes before the last two digits (and the 3-character unit).
  text.insert(text.size() - 5, 1, DecimalSeparatorW());
  return text;
}

AnsiString SystemErrorTextA(uint32_t code) {
  char buf[256];
  // This form of strerror_r returns the text, which need not stand in buf, so only the returned
  // pointer may be used.
  const char* text = strerror_r(int(code), buf, sizeof buf);
  std::string s = text ? text : "";
  // The C library names numbers it does not know "Unknown error N": that is no text.
  if (s.empty() || s.rfind("Unknown error", 0) == 0) return "Unknown error " + FormatCardHexA(code);
  // The message is made a single line: a carriage return becomes a blank and a line feed
  // disappears.
  for (char& c : s)
    if (c == '\r') c = ' ';
  std::erase(s, '\n');
  return plat::Utf8ToAnsi(s);
}

WideString SystemErrorText(uint32_t code) { return AnsiToWide(SystemErrorTextA(code)); }

// Keeps the low byte of each unit without asking a code page, so 0x20AC becomes 0xAC. Only units
// below 256 survive unchanged; WideToAnsi is the way through the code page.
AnsiString WideToAnsiLow(std::u16string_view text) {
  AnsiString s(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) s[i] = char(text[i] & 0xFF);
  return s;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  // Three bytes for each unit are always enough: a single unit needs at most three, and a
  // surrogate pair needs four for its two units.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half of the pair brings 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
      // written as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form; the replacement character takes its
      // place.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Never fails: what is no complete sequence is taken byte by byte, so the loop moves on by at
// least one byte in each round. The output has no more units than the input has bytes, which is
// why the reserve suffices.
WideString Utf8ToWide(std::string_view utf8) {
  WideString out;
  out.reserve(utf8.size());
  // Checks the index as well, so a sequence cut off at the end of the text counts as incomplete
  // and is not read past.
  auto cont = [&](size_t i) { return i < utf8.size() && (uint8_t(utf8[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t b = uint8_t(utf8[i]);
    if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t c = (uint32_t(b & 0x07) << 18) | (uint32_t(uint8_t(utf8[i + 1]) & 0x3F) << 12) |
                   (uint32_t(uint8_t(utf8[i + 2]) & 0x3F) << 6) | (uint32_t(uint8_t(utf8[i + 3]) & 0x3F));
      // A four-byte form outside this range cannot be written as a surrogate pair; it falls
      // through to the single-byte case below.
      if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        // The reverse of WideToUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper 10 bits give D83D
        // and lower 10 bits DE00.
        out += char16_t(0xD800 + (c >> 10));
        out += char16_t(0xDC00 + (c & 0x3FF));
        i += 4;
        continue;
      }
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      out += char16_t(((b & 0x0F) << 12) | ((uint8_t(utf8[i + 1]) & 0x3F) << 6) | (uint8_t(utf8[i + 2]) & 0x3F));
      i += 3;
      continue;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      out += char16_t(((b & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    // ASCII, or a byte that starts no complete sequence: the character of its own value.
    out += char16_t(b);
    ++i;
  }
  return out;
}

WideString AnsiToWide(std::string_view ansi) { return plat::CodePageToUtf16(ansi, plat::CP_ACP); }
AnsiString WideToAnsi(std::u16string_view text) { return plat::Utf16ToCodePage(text, plat::CP_ACP); }

// Units from 256 up are accepted in any place. Below that only A to Z, a to z, the underscore and,
// after the first place, digits pass, so 0xE4 is refused.
bool IsIdentifierW(std::u16string_view text) {
  if (text.empty()) return false;
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
  if (!letter(text[0]) && text[0] < 256) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 256 && !letter(c) && !(c >= u'0' && c <= u'9')) return false;
  }
  return true;
}

// Without a slash the whole path is the file name; after a trailing slash it is empty.
WideString PathFileName(std::u16string_view path) {
  size_t p = path.rfind(u'/');
  return WideString(p == path.npos ? path : path.substr(p + 1));
}

// The slash stays with the folder, so that PathFolder followed by PathFileName gives the path
// again.
WideString PathFolder(std::u16string_view path) {
  size_t p = path.rfind(u'/');
  return p == path.npos ? WideString() : WideString(path.substr(0, p + 1));
}

WideString PathRoot(std::u16string_view path) {
  if (path.size() > 1 && path[0] == u'/') return u"/";
  return WideString(path);
}

// The dot belongs to the result; a text without a dot gives an empty string.
WideString PathExtension(std::u16string_view path) {
  size_t p = path.rfind(u'.');
  return p == path.npos ? WideString() : WideString(path.substr(p));
}

}  // namespace qix
