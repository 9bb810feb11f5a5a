/*
 * Converts text between UTF-8, UTF-16 and ANSI code pages. The UTF-8 rule used here spends one to
 * three bytes on each UTF-16 unit, so a surrogate pair becomes two three-byte sequences and
 * decodes to the same two units. Code-page engines, kept one per page for the whole process,
 * convert by way of UTF-16 units: the general engine hands text from the first non-ASCII character
 * on to the platform, while the fixed-width one uses two lookup tables filled by its constructor.
 * Routines writing through a pointer rely on the caller to size the destination for the worst
 * case.
 */
#include "lib/orm/KorUTF8.h"

#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "platform/CodePage.h"

namespace kor {
namespace {

// The top bit of eight bytes at once: when a loaded word has none of these bits, all eight bytes
// are ASCII, whatever the byte order.
constexpr uint64_t kHigh8 = 0x8080808080808080ull;
// Bits 7 to 15 of four UTF-16 units. U+0041 leaves nothing under the mask and U+00E9 leaves 0x80,
// so a zero result means four units of one UTF-8 byte each.
constexpr uint64_t kHighUnits4 = 0xFF80FF80FF80FF80ull;

inline size_t ZLen(const char* p) { return std::strlen(p); }

// Bytes of one UTF-16 unit in the framework's rule (surrogate halves take 3 bytes each).
inline int UnitBytes(uint32_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }

// Copies whole 8-byte runs of ASCII from s to d, moving both.
inline void CopyAsciiRun(char*& d, const uint8_t*& s, const uint8_t* end) {
  while (end - s >= 8) {
    // Loading through memcpy allows any address; a pointer cast would break the alignment and
    // aliasing rules.
    uint64_t w;
    std::memcpy(&w, s, 8);
    // The high byte may be any of these eight, so the caller still has to handle single ASCII
    // bytes before it reaches that one.
    if (w & kHigh8) return;
    std::memcpy(d, s, 8);
    d += 8;
    s += 8;
  }
}

// Writes one unit in the framework's rule; returns the position after it.
inline char* PutUnit(char* d, uint32_t u) {
  if (u < 0x80) {
    *d++ = static_cast<char>(u);
  } else if (u < 0x800) {
    d[0] = static_cast<char>(0xC0 | (u >> 6));
    d[1] = static_cast<char>(0x80 | (u & 0x3F));
    d += 2;
  } else {
    // U+20AC gives E2 82 AC. Surrogate halves come through here as well, each on its own.
    d[0] = static_cast<char>(0xE0 | (u >> 12));
    d[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (u & 0x3F));
    d += 3;
  }
  return d;
}

// Decodes [s, end) by the rule; returns the position after the last unit written.
char16_t* DecodeRule(char16_t* d, const uint8_t* s, const uint8_t* end) {
  // A unit consumes at least one byte, so the destination needs at most as many units as there are
  // source bytes.
  while (s < end) {
    while (end - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if (w & kHigh8) break;
      for (int k = 0; k < 8; ++k) d[k] = s[k];
      d += 8;
      s += 8;
    }
    if (s >= end) break;
    uint32_t c = *s;
    if (c < 0x80) {
      *d++ = static_cast<char16_t>(c);
      ++s;
    } else if ((c & 0x20) == 0) {
      // Bit 0x20 of the lead byte alone chooses between two and three bytes. The subtraction
      // removes the marker bits in one go, 0x3080 being (0xC0 << 6) + 0x80: C3 A9 gives 0x30C0 +
      // 0xA9 - 0x3080 = 0xE9.
      if (end - s < 2) break;  // cut sequence: dropped, decoding stops
      *d++ = static_cast<char16_t>((c << 6) + s[1] - 0x3080u);
      s += 2;
    } else {
      // 0xE2080 is (0xE0 << 12) + (0x80 << 6) + 0x80: E2 82 AC gives 0xE412C - 0xE2080 = 0x20AC.
      if (end - s < 3) break;
      *d++ = static_cast<char16_t>((((c << 6) + s[1]) << 6) + s[2] - 0xE2080u);
      s += 3;
    }
  }
  return d;
}

// Encodes all units, the destination having room for 3 bytes a unit.
char* EncodeRuleUnchecked(char* d, const char16_t* s, const char16_t* send) {
  while (s < send) {
    while (send - s >= 4) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if (w & kHighUnits4) break;
      d[0] = static_cast<char>(s[0]);
      d[1] = static_cast<char>(s[1]);
      d[2] = static_cast<char>(s[2]);
      d[3] = static_cast<char>(s[3]);
      d += 4;
      s += 4;
    }
    if (s >= send) break;
    d = PutUnit(d, *s++);
  }
  return d;
}

// Encodes units while they fit before dend; returns the position after the last byte.
char* EncodeRule(char* d, char* dend, const char16_t* s, const char16_t* send) {
  // Three free bytes per unit suffice for any text, so the checks can be dropped: 30 bytes for 10
  // units take the fast path, while 29 bytes (29 / 3 = 9) take the checked loop below.
  if (static_cast<size_t>(dend - d) / 3 >= static_cast<size_t>(send - s))
    return EncodeRuleUnchecked(d, s, send);
  while (s < send) {
    while (send - s >= 4 && dend - d >= 4) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if (w & kHighUnits4) break;
      d[0] = static_cast<char>(s[0]);
      d[1] = static_cast<char>(s[1]);
      d[2] = static_cast<char>(s[2]);
      d[3] = static_cast<char>(s[3]);
      d += 4;
      s += 4;
    }
    if (s >= send) break;
    uint32_t u = *s;
    // Stops before a unit that does not fit whole, so the output never ends inside a sequence:
    // with two bytes left, U+20AC is not written. A surrogate pair can still be split between its
    // halves.
    if (dend - d < UnitBytes(u)) break;
    d = PutUnit(d, u);
    ++s;
  }
  return d;
}

const uint8_t* U8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// Number of leading bytes below 0x80.
size_t AsciiPrefix(const char* s, size_t n) {
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & kHigh8) break;
    i += 8;
  }
  while (i < n && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

size_t AsciiUnitPrefix(const char16_t* s, size_t n) {
  size_t i = 0;
  while (n - i >= 4) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & kHighUnits4) break;
    i += 4;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Copies the bytes into real UTF-16 storage, because the data of a byte string need not be aligned
// for char16_t.
std::u16string LoadUnits(const std::string& bytes, size_t units) {
  std::u16string u(units, u'\0');
  if (units) std::memcpy(u.data(), bytes.data(), units * 2);
  return u;
}

}  // namespace

// ---- The UTF-8 rule -----------------------------------------------------------------------------

size_t UTF8ToWideChar(char16_t* Dest, const char* Source, size_t SourceBytes) {
  // Dest needs one unit per source byte plus one for the closing zero. A SourceBytes of 0 means
  // that Source is zero-terminated, so a caller holding an empty buffer without a terminator must
  // return before calling.
  if (!Source || !Dest) return 0;
  if (SourceBytes == 0) SourceBytes = ZLen(Source);
  char16_t* d = DecodeRule(Dest, U8(Source), U8(Source) + SourceBytes);
  *d = 0;
  // The result is in bytes without the closing zero; callers that want units halve it.
  return static_cast<size_t>(d - Dest) * 2;
}

size_t UTF8ToWideCharLimited(char16_t* Dest, const char* Source, size_t MaxDestChars,
                             size_t SourceBytes) {
  // Unlike in UTF8ToWideChar, a length of 0 means no text here, and Dest is then left untouched.
  // In the other cases Dest needs MaxDestChars + 1 units, as the closing zero comes on top of the
  // limit.
  if (!Dest || !Source || SourceBytes == 0) return 0;
  // The limit is checked before each unit so that Dest never receives more than MaxDestChars units.
  const uint8_t* s = U8(Source);
  const uint8_t* end = s + SourceBytes;
  char16_t* d = Dest;
  char16_t* dend = Dest + MaxDestChars;
  while (s < end && d < dend) {
    uint32_t c = *s;
    if (c < 0x80) {
      *d++ = static_cast<char16_t>(c);
      ++s;
    } else if ((c & 0x20) == 0) {
      if (end - s < 2) break;
      *d++ = static_cast<char16_t>((c << 6) + s[1] - 0x3080u);
      s += 2;
    } else {
      if (end - s < 3) break;
      *d++ = static_cast<char16_t>((((c << 6) + s[1]) << 6) + s[2] - 0xE2080u);
      s += 3;
    }
  }
  *d = 0;
  return static_cast<size_t>(d - Dest) * 2;
}

namespace {
// Walks the text by the same lead-byte rule as DecodeRule but only counts units, so the result can
// size a buffer, with one more unit for the closing zero.
size_t UnicodeLength(const char* Text, bool firstLine) {
  if (!Text) return 0;
  const uint8_t* p = U8(Text);
  size_t n = 0;
  for (;;) {
    uint8_t c = *p;
    if (c == 0 || (firstLine && (c == 13 || c == 10))) break;
    if (c < 0x80) {
      ++p;
    } else if ((c & 0x20) == 0) {
      if (p[1] == 0) break;
      p += 2;
    } else {
      // p[1] is tested before p[2], so a text cut inside a sequence is never read past its closing
      // zero.
      if (p[1] == 0 || p[2] == 0) break;
      p += 3;
    }
    ++n;
  }
  return n;
}
}  // namespace

size_t UTF8ToUnicodeLength(const char* Text) { return UnicodeLength(Text, false); }
size_t UTF8FirstLineToUnicodeLength(const char* Text) { return UnicodeLength(Text, true); }

// Dest needs DestBytes + 1 bytes: the closing zero is written even when the text fills the whole
// room. The returned length leaves it out.
size_t WideCharToUTF8(char* Dest, size_t DestBytes, const char16_t* Source, size_t SourceChars) {
  if (!Dest || !Source) return 0;
  char* d = EncodeRule(Dest, Dest + DestBytes, Source, Source + SourceChars);
  *d = 0;
  return static_cast<size_t>(d - Dest);
}

// The returned pointer stands on the closing zero, so a caller can append there. Dest needs 3 x
// Count + 1 bytes.
char* WideCharToUTF8End(char* Dest, const char16_t* Source, size_t Count) {
  return Dest + WideCharToUTF8(Dest, 3 * Count, Source, Count);
}

RawUTF8 UnicodeBufferToUTF8(const char16_t* Source, size_t SourceChars) {
  RawUTF8 r;
  if (!Source || SourceChars == 0) return r;
  r.resize(3 * SourceChars);  // std::string keeps room for the closing zero byte
  // Trims the worst case to the bytes written: U+00E9 followed by U+20AC reserves 6 bytes and
  // keeps 5.
  r.resize(WideCharToUTF8(r.data(), r.size(), Source, SourceChars));
  return r;
}

RawUTF8 RawUnicodeToUTF8(const RawUnicode& Unicode) {
  // The integer division drops the extra zero byte: 5 bytes hold 2 units.
  std::u16string u = LoadUnits(Unicode, Unicode.size() / 2);
  return UnicodeBufferToUTF8(u.data(), u.size());
}

RawUnicode UTF8BufferToRawUnicode(const char* Source, size_t SourceBytes) {
  RawUnicode r;
  if (!Source) return r;
  if (SourceBytes == 0) SourceBytes = ZLen(Source);
  if (SourceBytes == 0) return r;
  std::u16string u(SourceBytes, u'\0');
  size_t bytes = UTF8ToWideChar(u.data(), Source, SourceBytes);
  // Only the decoded part is kept, plus the extra zero byte: C3 A9 gives the three bytes E9 00 00.
  r.assign(reinterpret_cast<const char*>(u.data()), bytes);
  r.push_back('\0');
  return r;
}

RawUnicode UTF8ToRawUnicode(const RawUTF8& Text, size_t* UnicodeBytes) {
  RawUnicode r;
  if (Text.empty()) {
    if (UnicodeBytes) *UnicodeBytes = 0;
    return r;
  }
  std::u16string u(Text.size(), u'\0');
  size_t bytes = UTF8ToWideChar(u.data(), Text.data(), Text.size());
  // The result keeps the size of the worst case (2 x bytes + 1); the real length is reported.
  r.assign(2 * Text.size() + 1, '\0');
  // For C3 A9 the result is 5 bytes long while UnicodeBytes reports 2. Units() on it would say 2
  // instead of 1, so the text length has to be taken from UnicodeBytes.
  std::memcpy(r.data(), u.data(), bytes);
  if (UnicodeBytes) *UnicodeBytes = bytes;
  return r;
}

std::u16string UTF8BufferToString(const char* Source, size_t SourceBytes) {
  std::u16string r;
  if (!Source) return r;
  if (SourceBytes == 0) SourceBytes = ZLen(Source);
  if (SourceBytes == 0) return r;
  r.resize(SourceBytes);
  r.resize(UTF8ToWideChar(r.data(), Source, SourceBytes) / 2);
  return r;
}

std::u16string RawUTF8ToString(const RawUTF8& Text) {
  return UTF8BufferToString(Text.data(), Text.size());
}

std::u16string UTF8BufferToWideString(const char* Source, size_t SourceBytes) {
  return UTF8BufferToString(Source, SourceBytes);
}

std::string UTF8ToShortString(const char* Text) {
  std::string r;
  if (!Text) return r;
  const TKorAnsiFixedWidth* win = WinAnsiEngine();
  const uint8_t* p = U8(Text);
  // The result holds at most 255 bytes; longer text is cut between characters, since each one read
  // adds exactly one byte.
  while (r.size() < 255) {
    uint32_t c = *p;
    if (c == 0) break;
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    if ((c & 0x20) == 0) {
      if (p[1] == 0) break;
      c = ((c << 6) + p[1] - 0x3080u) & 0xFFFF;
      p += 2;
    } else {
      if (p[1] == 0 || p[2] == 0) break;
      // The mask gives the same 16-bit unit as the cast in DecodeRule.
      c = ((((c << 6) + p[1]) << 6) + p[2] - 0xE2080u) & 0xFFFF;
      p += 3;
    }
    int b = win->WideCharToAnsiChar(c);
    r.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return r;
}

std::u16string Ansi7ToString(std::string_view Text) { return Ansi7BufferToString(Text.data(), Text.size()); }

std::u16string Ansi7BufferToString(const char* Text, size_t Len) {
  std::u16string r;
  if (!Text || Len == 0) return r;
  r.resize(Len);
  // The cast to an unsigned byte prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
  for (size_t i = 0; i < Len; ++i) r[i] = static_cast<uint8_t>(Text[i]);
  return r;
}

RawByteString UnicodeStringToAnsi7(std::u16string_view Text) {
  RawByteString r;
  r.resize(Text.size());
  // Keeps the low byte of each unit, so characters from U+0100 up lose their identity: U+20AC
  // becomes 0xAC.
  for (size_t i = 0; i < Text.size(); ++i) r[i] = static_cast<char>(Text[i] & 0xFF);
  return r;
}

// ---- Code-page engines --------------------------------------------------------------------------

bool IsFixedWidthCodePage(int aCodePage) { return aCodePage >= 1250 && aCodePage <= 1257; }

TKorAnsiConvert::TKorAnsiConvert(int aCodePage) : fCodePage(aCodePage) {
  // When this is false, the general engine converts only the leading ASCII part of a text and
  // drops everything from the first other character on.
  fPlatformKnows = aCodePage != plat::CP_ACP && plat::IsCodePageSupported(aCodePage);
  if (aCodePage == plat::CP_UTF8)
    fMaxBytesPerUnit = 3;
  else if (plat::IsSingleByteCodePage(aCodePage) && aCodePage != plat::CP_ACP)
    fMaxBytesPerUnit = 1;
  else
    fMaxBytesPerUnit = 6;  // GB18030, UTF-7 and the shift sequences of the ISO-2022 pages
}

TKorAnsiConvert::~TKorAnsiConvert() = default;

size_t TKorAnsiConvert::MaxAnsiBytes(size_t SourceChars) const {
  // Ten units need 10 bytes on a single-byte page, 30 in UTF-8 and 10 x 6 + 8 = 68 on the
  // remaining pages.
  return SourceChars * fMaxBytesPerUnit + (fMaxBytesPerUnit > 3 ? 8 : 0);
}

char16_t* TKorAnsiConvert::AnsiBufferToUnicode(char16_t* Dest, const char* Source,
                                               size_t SourceChars) const {
  // Dest needs SourceChars + 1 units, and the returned pointer stands on the closing zero. The
  // fixed-width version writes no such zero, so shared callers must take the length from the
  // returned pointer.
  if (!Dest) return Dest;
  if (!Source) SourceChars = 0;
  size_t n = AsciiPrefix(Source, SourceChars);
  for (size_t i = 0; i < n; ++i) Dest[i] = static_cast<uint8_t>(Source[i]);
  char16_t* d = Dest + n;
  size_t rest = SourceChars - n;
  if (rest > 0 && fPlatformKnows) {
    std::u16string u = plat::CodePageToUtf16(std::string_view(Source + n, rest), fCodePage);
    // Clips the platform's result to what Dest was sized for, should it hold more units than there
    // were bytes.
    size_t take = std::min(u.size(), rest);  // room for one unit per byte
    std::memcpy(d, u.data(), take * 2);
    d += take;
  }
  *d = 0;
  return d;
}

char* TKorAnsiConvert::AnsiBufferToUTF8(char* Dest, const char* Source, size_t SourceChars) const {
  if (!Dest) return Dest;
  if (!Source) SourceChars = 0;
  size_t n = AsciiPrefix(Source, SourceChars);
  std::memcpy(Dest, Source, n);
  char* d = Dest + n;
  size_t rest = SourceChars - n;
  if (rest > 0) {
    std::vector<char16_t> u(rest + 1);
    char16_t* ue = AnsiBufferToUnicode(u.data(), Source + n, rest);
    size_t units = static_cast<size_t>(ue - u.data());
    // There are at most rest units, so a room of 3 x rest always holds them all. The caller's Dest
    // therefore needs 3 x SourceChars + 1 bytes.
    d += WideCharToUTF8(d, 3 * rest, u.data(), units);
  }
  *d = 0;
  return d;
}

RawUnicode TKorAnsiConvert::AnsiToRawUnicode(const char* Source, size_t SourceChars) const {
  RawUnicode r;
  if (!Source || SourceChars == 0) return r;
  std::u16string u(SourceChars, u'\0');
  char16_t* e = AnsiBufferToUnicode(u.data(), Source, SourceChars);
  size_t bytes = static_cast<size_t>(e - u.data()) * 2;
  r.assign(reinterpret_cast<const char*>(u.data()), bytes);
  r.push_back('\0');
  return r;
}

char* TKorAnsiConvert::UnicodeBufferToAnsi(char* Dest, const char16_t* Source,
                                           size_t SourceChars) const {
  if (!Dest) return Dest;
  if (!Source) SourceChars = 0;
  // ASCII units take one byte each and the rest is clipped to its own MaxAnsiBytes, so
  // MaxAnsiBytes(SourceChars) bytes are enough in total. No closing zero is written; the returned
  // pointer marks the end.
  size_t n = AsciiUnitPrefix(Source, SourceChars);
  for (size_t i = 0; i < n; ++i) Dest[i] = static_cast<char>(Source[i]);
  char* d = Dest + n;
  size_t rest = SourceChars - n;
  if (rest > 0 && fPlatformKnows) {
    std::string a = plat::Utf16ToCodePage(std::u16string_view(Source + n, rest), fCodePage);
    size_t take = std::min(a.size(), MaxAnsiBytes(rest));
    std::memcpy(d, a.data(), take);
    d += take;
  }
  return d;
}

char* TKorAnsiConvert::UTF8BufferToAnsi(char* Dest, const char* Source, size_t SourceChars) const {
  if (!Dest) return Dest;
  // The zero length has to be caught here, because UTF8ToWideChar would take it as a request to
  // measure Source up to its closing zero.
  if (!Source || SourceChars == 0) return Dest;
  std::vector<char16_t> u(SourceChars + 1);
  size_t units = UTF8ToWideChar(u.data(), Source, SourceChars) / 2;
  return UnicodeBufferToAnsi(Dest, u.data(), units);
}

namespace {
struct EngineCache {
  std::mutex lock;
  // Holding the engines by pointer keeps their addresses fixed when the vector grows, so engines
  // already handed out stay valid.
  std::vector<std::unique_ptr<TKorAnsiConvert>> list;
};
// Engines live for the whole process (never destroyed, so that objects destroyed at exit may still
// convert text).
EngineCache& Engines() {
  static EngineCache* cache = new EngineCache;
  return *cache;
}
}  // namespace

TKorAnsiConvert* TKorAnsiConvert::Engine(int aCodePage) {
  EngineCache& c = Engines();
  // The lock spans both search and creation, so two threads cannot add two engines for one page.
  // An engine constructor must not call Engine itself: the mutex is not recursive.
  std::lock_guard guard(c.lock);
  for (auto& e : c.list)
    if (e->CodePage() == aCodePage) return e.get();
  if (IsFixedWidthCodePage(aCodePage))
    c.list.push_back(std::make_unique<TKorAnsiFixedWidth>(aCodePage));
  else
    c.list.push_back(std::make_unique<TKorAnsiConvert>(aCodePage));
  return c.list.back().get();
}

RawUnicode TKorAnsiConvert::AnsiToRawUnicode(std::string_view AnsiText) const {
  return AnsiToRawUnicode(AnsiText.data(), AnsiText.size());
}

std::u16string TKorAnsiConvert::AnsiToUnicodeString(const char* Source, size_t SourceChars) const {
  std::u16string r;
  if (!Source || SourceChars == 0) return r;
  // The extra unit takes the closing zero of the general engine; the resize below removes it
  // together with any unused room.
  r.resize(SourceChars + 1);
  char16_t* e = AnsiBufferToUnicode(r.data(), Source, SourceChars);
  r.resize(static_cast<size_t>(e - r.data()));
  return r;
}

RawUTF8 TKorAnsiConvert::AnsiToUTF8(std::string_view AnsiText) const {
  return AnsiBufferToRawUTF8(AnsiText.data(), AnsiText.size());
}

RawUTF8 TKorAnsiConvert::AnsiBufferToRawUTF8(const char* Source, size_t SourceChars) const {
  RawUTF8 r;
  if (!Source || SourceChars == 0) return r;
  // One source byte can need three UTF-8 bytes: 0x80 in page 1252 is U+20AC, written as E2 82 AC.
  r.resize(3 * SourceChars);
  char* e = AnsiBufferToUTF8(r.data(), Source, SourceChars);
  r.resize(static_cast<size_t>(e - r.data()));
  return r;
}

RawByteString TKorAnsiConvert::UnicodeBufferToAnsi(const char16_t* Source, size_t SourceChars) const {
  RawByteString r;
  if (!Source || SourceChars == 0) return r;
  r.resize(MaxAnsiBytes(SourceChars));
  char* e = UnicodeBufferToAnsi(r.data(), Source, SourceChars);
  r.resize(static_cast<size_t>(e - r.data()));
  return r;
}

RawByteString TKorAnsiConvert::RawUnicodeToAnsi(const RawUnicode& Source) const {
  std::u16string u = LoadUnits(Source, Source.size() / 2);
  return UnicodeBufferToAnsi(u.data(), u.size());
}

RawByteString TKorAnsiConvert::UTF8BufferToAnsi(const char* Source, size_t SourceChars) const {
  RawByteString r;
  if (!Source || SourceChars == 0) return r;
  r.resize(MaxAnsiBytes(SourceChars));
  char* e = UTF8BufferToAnsi(r.data(), Source, SourceChars);
  r.resize(static_cast<size_t>(e - r.data()));
  return r;
}

RawByteString TKorAnsiConvert::UTF8ToAnsi(std::string_view UTF8) const {
  return UTF8BufferToAnsi(UTF8.data(), UTF8.size());
}

RawByteString TKorAnsiConvert::AnsiToAnsi(const TKorAnsiConvert* From, std::string_view Source) const {
  return AnsiToAnsi(From, Source.data(), Source.size());
}

RawByteString TKorAnsiConvert::AnsiToAnsi(const TKorAnsiConvert* From, const char* Source,
                                          size_t SourceChars) const {
  if (!Source || SourceChars == 0) return RawByteString();
  // Engine hands out one object per page, so equal pointers mean equal pages and the bytes are
  // copied as they are. A null From is treated the same way.
  if (From == this || !From) return RawByteString(Source, SourceChars);
  std::vector<char16_t> u(SourceChars + 1);
  // Goes through UTF-16: byte 0x80 of page 1252 becomes U+20AC, which page 1251 stores as 0x88.
  char16_t* e = From->AnsiBufferToUnicode(u.data(), Source, SourceChars);
  return UnicodeBufferToAnsi(u.data(), static_cast<size_t>(e - u.data()));
}

// ---- Fixed-width engine -------------------------------------------------------------------------

TKorAnsiFixedWidth::TKorAnsiFixedWidth(int aCodePage) : TKorAnsiConvert(aCodePage) {
  if (!IsFixedWidthCodePage(aCodePage))
    throw EKorException("%s.Create - Invalid code page %d", "TKorAnsiFixedWidth", aCodePage);
  fMaxBytesPerUnit = 1;
  char bytes[256];
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<char>(b);
  char16_t units[257];
  // The qualified call matters: this class's own version reads fAnsiToWide, which is still empty
  // at this point.
  char16_t* e = TKorAnsiConvert::AnsiBufferToUnicode(units, bytes, 256);
  if (e - units != 256)
    throw EKorException("%s.Create - code page %d does not map every byte", "TKorAnsiFixedWidth",
                        aCodePage);
  fAnsiToWide.assign(units, units + 256);
  // One entry for each 16-bit unit, so lookups need no range check. '?' marks a character the page
  // lacks, and WideCharToAnsiChar depends on that mark.
  fWideToAnsi.assign(65536, '?');
  fWideToAnsi[0] = 0;
  for (int b = 1; b < 256; ++b) {
    uint16_t w = fAnsiToWide[b];
    // U+FFFD stands for a byte the page leaves undefined: no character converts back to it.
    if (w != 0 && w != 0xFFFD) fWideToAnsi[w] = static_cast<uint8_t>(b);
  }
}

char16_t* TKorAnsiFixedWidth::AnsiBufferToUnicode(char16_t* Dest, const char* Source,
                                                  size_t SourceChars) const {
  // Writes exactly one unit per byte and no closing zero, so Dest needs only SourceChars units.
  if (!Dest || !Source) return Dest;
  const uint8_t* s = U8(Source);
  const uint16_t* t = fAnsiToWide.data();
  size_t i = 0;
  for (; i + 4 <= SourceChars; i += 4) {
    Dest[i] = t[s[i]];
    Dest[i + 1] = t[s[i + 1]];
    Dest[i + 2] = t[s[i + 2]];
    Dest[i + 3] = t[s[i + 3]];
  }
  for (; i < SourceChars; ++i) Dest[i] = t[s[i]];
  return Dest + SourceChars;
}

char* TKorAnsiFixedWidth::AnsiBufferToUTF8(char* Dest, const char* Source, size_t SourceChars) const {
  if (!Dest) return nullptr;
  if (!Source || SourceChars == 0) {
    *Dest = 0;
    return Dest;
  }
  const uint8_t* s = U8(Source);
  const uint8_t* end = s + SourceChars;
  char* d = Dest;
  while (s < end) {
    // Leaves either fewer than eight bytes or a block holding a non-ASCII byte; the code below
    // then takes one byte before the fast copy is tried again.
    CopyAsciiRun(d, s, end);
    if (s >= end) break;
    uint32_t c = *s++;
    if (c < 0x80) {
      *d++ = static_cast<char>(c);
      continue;
    }
    d = PutUnit(d, fAnsiToWide[c]);
  }
  *d = 0;
  return d;
}

RawUnicode TKorAnsiFixedWidth::AnsiToRawUnicode(const char* Source, size_t SourceChars) const {
  RawUnicode r;
  if (!Source || SourceChars == 0) return r;
  std::u16string u(SourceChars, u'\0');
  AnsiBufferToUnicode(u.data(), Source, SourceChars);
  r.assign(reinterpret_cast<const char*>(u.data()), SourceChars * 2);
  r.push_back('\0');
  return r;
}

char* TKorAnsiFixedWidth::UnicodeBufferToAnsi(char* Dest, const char16_t* Source,
                                              size_t SourceChars) const {
  // One byte comes out for each unit, so a surrogate pair turns into two question marks.
  if (!Dest || !Source) return Dest;
  const uint8_t* t = fWideToAnsi.data();
  size_t i = 0;
  for (; i + 4 <= SourceChars; i += 4) {
    Dest[i] = static_cast<char>(t[Source[i]]);
    Dest[i + 1] = static_cast<char>(t[Source[i + 1]]);
    Dest[i + 2] = static_cast<char>(t[Source[i + 2]]);
    Dest[i + 3] = static_cast<char>(t[Source[i + 3]]);
  }
  for (; i < SourceChars; ++i) Dest[i] = static_cast<char>(t[Source[i]]);
  return Dest + SourceChars;
}

// Decodes and maps in a single pass, without the UTF-16 buffer of the general engine. The output
// never exceeds SourceChars bytes, and no closing zero is written.
char* TKorAnsiFixedWidth::UTF8BufferToAnsi(char* Dest, const char* Source, size_t SourceChars) const {
  if (!Dest || !Source) return Dest;
  const uint8_t* s = U8(Source);
  const uint8_t* end = s + SourceChars;
  char* d = Dest;
  while (s < end) {
    CopyAsciiRun(d, s, end);
    if (s >= end) break;
    uint32_t c = *s;
    if (c < 0x80) {
      *d++ = static_cast<char>(c);
      ++s;
      continue;
    }
    if ((c & 0x20) == 0) {
      if (end - s < 2) break;
      c = ((c << 6) + s[1] - 0x3080u) & 0xFFFF;
      s += 2;
    } else {
      if (end - s < 3) break;
      // The mask keeps the index below inside the 65536-entry table, whatever the source bytes
      // are.
      c = ((((c << 6) + s[1]) << 6) + s[2] - 0xE2080u) & 0xFFFF;
      s += 3;
    }
    *d++ = static_cast<char>(fWideToAnsi[c]);
  }
  return d;
}

int TKorAnsiFixedWidth::WideCharToAnsiChar(uint32_t wc) const {
  // The reverse table decides for every unit, so that a Latin-1 character that the page keeps at
  // another byte (or lacks) is never mistaken for the byte of the same number.
  if (wc > 0xFFFF) return -1;
  // Must come before the lookup: a real question mark and the mark for a missing character are the
  // same table value, and only the latter may give -1.
  if (wc == '?') return '?';
  uint8_t b = fWideToAnsi[wc];
  return b == '?' ? -1 : b;
}

bool TKorAnsiFixedWidth::IsValidAnsi(const char16_t* WideText, size_t Length) const {
  if (!WideText) return true;
  // Stops at a zero unit even when Length is larger. Null and empty texts count as valid.
  for (size_t i = 0; i < Length && WideText[i] != 0; ++i)
    if (WideCharToAnsiChar(WideText[i]) < 0) return false;
  return true;
}

bool TKorAnsiFixedWidth::IsValidAnsi(const char16_t* WideText) const {
  // The largest size_t switches the length limit off, so the text must be zero-terminated.
  return IsValidAnsi(WideText, static_cast<size_t>(-1));
}

namespace {
// Reads one character by the rule at p (zero-terminated); false at the end or at a cut sequence.
bool NextRuleChar(const uint8_t*& p, uint32_t& c) {
  c = *p;
  if (c == 0) return false;
  if (c < 0x80) {
    ++p;
  } else if ((c & 0x20) == 0) {
    if (p[1] == 0) return false;
    c = ((c << 6) + p[1] - 0x3080u) & 0xFFFF;
    p += 2;
  } else {
    if (p[1] == 0 || p[2] == 0) return false;
    c = ((((c << 6) + p[1]) << 6) + p[2] - 0xE2080u) & 0xFFFF;
    p += 3;
  }
  return true;
}
}  // namespace

bool TKorAnsiFixedWidth::IsValidAnsiU(const char* UTF8Text) const {
  if (!UTF8Text) return true;
  const uint8_t* p = U8(UTF8Text);
  uint32_t c;
  // A sequence cut by the closing zero ends the loop, so the answer covers the characters before
  // it.
  while (NextRuleChar(p, c))
    if (c >= 0x80 && WideCharToAnsiChar(c) < 0) return false;
  return true;
}

bool TKorAnsiFixedWidth::IsValidAnsiU8Bit(const char* UTF8Text) const {
  if (!UTF8Text) return true;
  const uint8_t* p = U8(UTF8Text);
  uint32_t c;
  // Stricter than IsValidAnsiU: the character must sit at the byte of its own number. On page 1252
  // U+00E9 passes as byte 0xE9, while U+20AC fails although the page has it at 0x80.
  while (NextRuleChar(p, c))
    if (c >= 0x80 && (c > 255 || fAnsiToWide[c] != c)) return false;
  return true;
}

TKorAnsiFixedWidth* WinAnsiEngine() {
  // The engine is looked up once, and the language makes this initialisation thread-safe. If it
  // throws, the next call tries again.
  static TKorAnsiFixedWidth* engine = [] {
    auto* e = dynamic_cast<TKorAnsiFixedWidth*>(TKorAnsiConvert::Engine(1252));
    if (!e) throw std::bad_cast();
    return e;
  }();
  return engine;
}

TKorAnsiConvert* SystemAnsiEngine() {
  // The system code page is read on the first call and kept; a later change of it has no effect
  // here.
  static TKorAnsiConvert* engine = TKorAnsiConvert::Engine(plat::SystemAnsiCodePage());
  return engine;
}

}  // namespace kor
