/*
 * Turns zero-terminated text into numbers, list items and decoded URL values, and back, and hashes
 * raw bytes. The functions keep no state between calls: a caller walks a CSV list by passing the
 * same pointer again until it becomes null, and walks URL parameters through Next. Number parsers
 * accumulate in unsigned variables and apply the sign at the end, while checked ones also report
 * through Err. URL decoding goes through UrlDecodePart, whose status lets the callers treat a cut
 * escape and an invalid one differently. The hashes wrap modulo 2^32, and MultiplyBy31Hash gives
 * the same result on its vector and scalar paths.
 */
#include "lib/orm/KorParse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorText.h"

namespace kor {
namespace {

using U8P = const uint8_t*;
// Unsigned bytes matter here: as signed chars, bytes from 0x80 up would be negative, pass for less
// than a space, and index the lookup tables out of range.
inline U8P ParseU8(const char* p) { return reinterpret_cast<U8P>(p); }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Skips bytes 0x01..0x20, then an optional sign followed by spaces.
U8P SkipBlanksAndSign(U8P p, bool& neg) {
  while (*p >= 1 && *p <= 0x20) ++p;
  neg = false;
  if (*p == '-' || *p == '+') {
    neg = *p == '-';
    ++p;
    while (*p == ' ') ++p;
  }
  return p;
}

long double ScaleByPow10(long double v, int n) {
  // A zero mantissa stays zero whatever the exponent, without asking for a power of ten.
  if (n == 0 || v == 0) return v;
  if (n > 0) return v * Pow10(n);
  // Dividing by the exact power keeps the result correctly rounded for the usual lengths.
  return v / Pow10(-n);
}

}  // namespace

// ---- Integer and float parsers -------------------------------------------------------------------

int32_t UTF8ToInteger(const char* P) {
  if (!P) return 0;
  bool neg;
  U8P p = SkipBlanksAndSign(ParseU8(P), neg);
  // Unsigned, because overflow then wraps by definition where a signed sum would be undefined. The
  // sign is a subtraction from 0 in the same arithmetic: for "-5", 0 - 5 is 0xFFFFFFFB, which
  // converts to -5.
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  return static_cast<int32_t>(neg ? 0u - v : v);
}

int32_t UTF8ToIntegerChecked(const char* P, int& Err) {
  // Err starts as failure and is cleared only when the digits run up to the zero byte, so "12 "
  // and "12a" both return 12 with Err at 1.
  Err = 1;
  if (!P) return 0;
  bool neg;
  U8P p = SkipBlanksAndSign(ParseU8(P), neg);
  if (!IsDigit(*p)) return 0;
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  if (*p == 0) Err = 0;
  return static_cast<int32_t>(neg ? 0u - v : v);
}

uint32_t UTF8ToCardinal(const char* P) {
  if (!P) return 0;
  U8P p = ParseU8(P);
  while (*p >= 1 && *p <= 0x20) ++p;
  // With no sign step, "-5" stops at the "-" and gives 0.
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  return v;
}

int64_t UTF8ToInt64(const char* P) {
  int64_t v;
  SetInt64FromUTF8(P, v);
  return v;
}

void SetInt64FromUTF8(const char* P, int64_t& Value) {
  Value = 0;
  if (!P) return;
  bool neg;
  U8P p = SkipBlanksAndSign(ParseU8(P), neg);
  uint64_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  Value = static_cast<int64_t>(neg ? 0ull - v : v);
}

int64_t ValInt64UTF8(const char* P, int& Err) {
  if (!P) {
    Err = 1;
    return 0;
  }
  U8P start = ParseU8(P);
  U8P p = start;
  while (*p == ' ') ++p;
  bool neg = false;
  if (*p == '-' || *p == '+') {
    neg = *p == '-';
    ++p;
  }
  // any records that a digit was read. A leading 0 counts as one at once, because it may be the
  // whole number or the start of "0x".
  bool any = false, bad = false, hex = false;
  uint64_t v = 0;
  U8P lastDigit = nullptr;
  if (*p == '$') {
    hex = true;
    ++p;
  } else if (*p == '0') {
    any = true;
    lastDigit = p;
    ++p;
    if (*p == 'x' || *p == 'X') {
      hex = true;
      ++p;
    }
  } else if (*p == 'x' || *p == 'X') {
    hex = true;
    ++p;
  }
  if (hex) {
    for (;;) {
      uint8_t h = HexValueTable[*p];
      // The limit is tested before the shift by four bits, so 16 significant digits still fit:
      // after 15 F's v is 2^60 - 1, one more is taken, and "$FFFFFFFFFFFFFFFF" gives -1. A 17th
      // digit ends reading.
      if (h > 15 || v >= (1ull << 60)) break;
      v = v * 16 + h;
      any = true;
      ++p;
    }
  } else {
    for (; IsDigit(*p); ++p) {
      if (v > 0x0CCCCCCCCCCCCCCCull) break;  // one more digit would overflow
      v = v * 10 + (*p - '0');
      any = true;
      lastDigit = p;
    }
    // The loop's limit is 2^63 / 10 rounded down, so a last digit can still bring v to 2^63 or
    // just above without wrapping 64 bits. Only "-9223372036854775808" may reach 2^63. Without the
    // minus, p goes back to the last digit and Err becomes 19.
    constexpr uint64_t kMin = 1ull << 63;
    if (v >= kMin && !(neg && v == kMin)) {
      p = lastDigit;
      bad = true;
    }
  }
  // Positions count from 1 and include leading spaces: "12a" stops at offset 2 and gives Err 3.
  Err = (any && !bad && *p == 0) ? 0 : static_cast<int>(p - start) + 1;
  return static_cast<int64_t>(neg ? 0ull - v : v);
}

long double UTF8ToExtendedChecked(const char* P, int& Err) {
  if (!P) {
    Err = 1;
    return 0;
  }
  U8P start = ParseU8(P);
  U8P p = start;
  while (*p == ' ') ++p;
  bool neg = false;
  if (*p == '-' || *p == '+') {
    neg = *p == '-';
    ++p;
  }
  // Digits on both sides of the point build one whole number, and power counts the decimals:
  // "12.5e-1" gives v = 125 and power -1, then -2 with the exponent, so 1.25. Scaling once at the
  // end avoids a rounding error per decimal.
  long double v = 0;
  int power = 0;
  bool digits = false;
  for (; IsDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    digits = true;
  }
  if (*p == '.') {
    ++p;
    for (; IsDigit(*p); ++p) {
      v = v * 10 + (*p - '0');
      --power;
      digits = true;
    }
  }
  bool ok = digits;
  if (ok && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (*p == '-' || *p == '+') {
      eneg = *p == '-';
      ++p;
    }
    if (!IsDigit(*p)) {
      ok = false;
    } else {
      // Further exponent digits are read but ignored once e reaches 100000, so e stays below
      // 1000000 and cannot overflow however long the text is.
      int e = 0;
      for (; IsDigit(*p); ++p)
        if (e < 100000) e = e * 10 + (*p - '0');
      power += eneg ? -e : e;
    }
  }
  if (ok && *p != 0) ok = false;
  v = ScaleByPow10(v, power);
  if (neg) v = -v;
  // Without a digit Err is 1 wherever reading stopped. Otherwise it is the stop position: "1e"
  // lacks its exponent digits and gives 3, with the value 1 still returned.
  Err = ok ? 0 : digits ? static_cast<int>(p - start) + 1 : 1;
  return v;
}

long double UTF8ToExtended(const char* P) {
  int err;
  long double v = UTF8ToExtendedChecked(P, err);
  return err == 0 ? v : 0;
}

// ---- Integer arrays --------------------------------------------------------------------------------

bool IntegerInArray(const int32_t* Values, int Count, int32_t Value) {
  if (!Values) return false;
  for (int i = 0; i < Count; ++i)
    if (Values[i] == Value) return true;
  return false;
}

void* const* ObjectPtrScan(void* const* Objects, int Count, const void* Object) {
  if (!Objects) return nullptr;
  for (int i = 0; i < Count; ++i)
    if (Objects[i] == Object) return Objects + i;
  return nullptr;
}

int ObjectPtrIndex(void* const* Objects, int Count, const void* Object) {
  void* const* p = ObjectPtrScan(Objects, Count, Object);
  return p ? static_cast<int>(p - Objects) : -1;
}

bool AddInteger(TIntegerDynArray& Values, int& Count, int32_t Value, bool NoDuplicates) {
  // Count is the number of items in use and Values.size() the capacity. Count is brought into that
  // range first, since the search and the store below both rely on it.
  if (Count < 0) Count = 0;
  if (static_cast<size_t>(Count) > Values.size()) Count = static_cast<int>(Values.size());
  if (NoDuplicates && IntegerInArray(Values.data(), Count, Value)) return false;
  // Growing in proportion keeps repeated appends cheap: capacity goes from 0 to 256, then to 256 +
  // 32 + 256 = 544. The new places beyond Count hold zeros, not items.
  if (static_cast<size_t>(Count) == Values.size()) Values.resize(Count + Count / 8 + 256);
  Values[Count++] = Value;
  return true;
}

void QuickSortInteger(int32_t* Values, int L, int R) {
  if (!Values || L >= R) return;
  // R is the last index, included in the sort, whereas std::sort takes an end one past it.
  // FindIntegerSorted needs this ascending order and takes the same kind of R.
  std::sort(Values + L, Values + R + 1);
}

int FindIntegerSorted(const int32_t* Values, int R, int32_t Value) {
  if (!Values) return -1;
  // An empty array is passed as R = -1, which skips the loop. Among equal values, the index found
  // may be that of any of them.
  int L = 0;
  while (L <= R) {
    int m = L + (R - L) / 2;
    if (Values[m] == Value) return m;
    if (Values[m] < Value)
      L = m + 1;
    else
      R = m - 1;
  }
  return -1;
}

RawUTF8 IntegerArrayToCSV(const int32_t* Values, int Count, std::string_view Prefix,
                          std::string_view Suffix) {
  RawUTF8 r;
  if (!Values || Count <= 0) return r;
  // Twelve bytes hold the longest item, the 11 characters of "-2147483648", and its comma, so the
  // appends below need no reallocation.
  r.reserve(Prefix.size() + Suffix.size() + static_cast<size_t>(Count) * 12);
  r.append(Prefix);
  char buf[12];
  for (int i = 0; i < Count; ++i) {
    // The digits are written backwards from the end of buf, and b is where the text starts.
    char* e = buf + sizeof buf;
    char* b = Int32ToTextBuffer(e, Values[i]);
    r.append(b, static_cast<size_t>(e - b));
    if (i + 1 < Count) r.push_back(',');
  }
  r.append(Suffix);
  return r;
}

// ---- CSV -------------------------------------------------------------------------------------------

void GetNextCSVItem(const char*& P, RawUTF8& Item, char Sep) {
  if (!P) {
    Item.clear();
    return;
  }
  const char* q = P;
  while (*q && *q != Sep) ++q;
  Item.assign(P, static_cast<size_t>(q - P));
  // Null, not an empty text, marks the end. A trailing separator leaves P on the zero byte, so
  // "a," gives "a", then one empty item, and only then null.
  P = *q ? q + 1 : nullptr;
}

RawUTF8 GetNextCSVItem(const char*& P, char Sep) {
  RawUTF8 r;
  GetNextCSVItem(P, r, Sep);
  return r;
}

void GetNextCSVItemW(const char16_t*& P, std::u16string& Item, char16_t Sep) {
  if (!P) {
    Item.clear();
    return;
  }
  const char16_t* q = P;
  while (*q && *q != Sep) ++q;
  Item.assign(P, static_cast<size_t>(q - P));
  P = *q ? q + 1 : nullptr;
}

void GetNextCSVItemShort(const char*& P, std::string& Item, char Sep) {
  GetNextCSVItem(P, Item, Sep);
  if (Item.size() > 255) Item.resize(255);
}

uint32_t GetNextCSVCardinal(const char*& P, char Sep) {
  if (!P) return 0;
  U8P p = ParseU8(P);
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  while (*p && *p != static_cast<uint8_t>(Sep)) ++p;
  P = *p ? reinterpret_cast<const char*>(p + 1) : nullptr;
  return v;
}

void SetBitCSV(uint32_t* Bits, int BitsCount, const char*& P) {
  if (!Bits) return;
  // Bits already set are kept, so the caller clears them beforehand if needed. P ends up after the
  // value that stopped the loop: "1,3,0,x" sets bits 0 and 2 and leaves P at "x".
  while (P) {
    uint32_t v = GetNextCSVCardinal(P, ',');
    if (v == 0 || v > static_cast<uint32_t>(std::max(BitsCount, 0))) break;
    SetBit(Bits, v - 1);
  }
}

RawUTF8 GetBitCSV(const uint32_t* Bits, int BitsCount) {
  RawUTF8 r;
  if (!Bits) return r;
  char buf[12];
  for (int i = 0; i < BitsCount; ++i) {
    if (!GetBit(Bits, static_cast<uint32_t>(i))) continue;
    char* e = buf + sizeof buf;
    char* b = UInt32ToTextBuffer(e, static_cast<uint32_t>(i) + 1);
    r.append(b, static_cast<size_t>(e - b));
    r.push_back(',');
  }
  // The closing 0 lets SetBitCSV stop at the end of this list when other text follows. Bits 0 and
  // 2 give "1,3,0".
  if (!r.empty()) r.push_back('0');
  return r;
}

RawUTF8 AddPrefixToCSV(const char* CSV, std::string_view Prefix, char Sep) {
  RawUTF8 r;
  const char* p = CSV;
  RawUTF8 item;
  GetNextCSVItem(p, item, Sep);
  // An empty first item ends the work with an empty result, while later empty items are merely
  // skipped: "a,,b" with prefix "t." gives "t.a,t.b". The output is joined by commas whatever Sep
  // is.
  if (item.empty()) return r;
  r.append(Prefix).append(item);
  while (p) {
    GetNextCSVItem(p, item, Sep);
    if (item.empty()) continue;
    r.push_back(',');
    r.append(Prefix).append(item);
  }
  return r;
}

RawUTF8 RawUTF8ArrayToCSV(std::span<const RawUTF8> Values, std::string_view Sep) {
  RawUTF8 r;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i) r.append(Sep);
    r.append(Values[i]);
  }
  return r;
}

RawUTF8 RawUTF8ArrayToQuotedCSV(std::span<const RawUTF8> Values, std::string_view Sep, char Quote) {
  RawUTF8 r;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i) r.append(Sep);
    r.append(QuotedStrUTF8(Values[i], Quote));
  }
  return r;
}

// ---- URL coding ------------------------------------------------------------------------------------

namespace {
// UrlEncodedLength and UrlEncode must sort bytes alike through this test, as the first sizes the
// buffer that the second fills.
inline bool UrlKept(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Ok means the end was reached, Cut that an escape lacks its two bytes and the text before it
// stands, Invalid that the callers must drop the text.
enum class UrlStatus { Ok, Cut, Invalid };

// Decodes from p up to the zero byte or Stop (0: none). Returns where decoding ended.
UrlStatus UrlDecodePart(const char* p, char Stop, RawUTF8& out) {
  out.clear();
  U8P s = ParseU8(p);
  // Stop is compared with the raw bytes, so an escaped "%26" becomes an "&" within the value
  // instead of ending it.
  auto ends = [Stop](uint8_t c) { return c == 0 || (Stop != 0 && c == static_cast<uint8_t>(Stop)); };
  while (!ends(*s)) {
    uint8_t c = *s;
    if (c == '+') {
      out.push_back(' ');
      ++s;
    } else if (c == '%') {
      // s[1] is tested before s[2] is read; when s[1] is the zero byte, s[2] would lie beyond the
      // text.
      if (ends(s[1]) || ends(s[2])) return UrlStatus::Cut;
      uint8_t hi = HexValueTable[s[1]], lo = HexValueTable[s[2]];
      if (hi > 15 || lo > 15) return UrlStatus::Invalid;
      uint8_t b = static_cast<uint8_t>(hi << 4 | lo);
      // A zero byte would cut every zero-terminated use of the text.
      if (b == 0) return UrlStatus::Invalid;
      out.push_back(static_cast<char>(b));
      s += 3;
    } else {
      out.push_back(static_cast<char>(c));
      ++s;
    }
  }
  return UrlStatus::Ok;
}

// Position after the next "&" at or after p, null when none.
const char* AfterNextAmp(const char* p) {
  const char* a = std::strchr(p, '&');
  return a ? a + 1 : nullptr;
}
}  // namespace

size_t UrlEncodedLength(const char* Text) {
  if (!Text) return 0;
  size_t n = 0;
  for (U8P p = ParseU8(Text); *p; ++p) n += (UrlKept(*p) || *p == ' ') ? 1 : 3;
  return n;
}

RawUTF8 UrlEncode(const char* Text) {
  RawUTF8 r;
  if (!Text) return r;
  // Sized exactly once, because the loop writes through a raw pointer without checks: "a b&" needs
  // 1 + 1 + 1 + 3 = 6 bytes for "a+b%26".
  r.resize(UrlEncodedLength(Text));
  char* d = r.data();
  for (U8P p = ParseU8(Text); *p; ++p) {
    uint8_t c = *p;
    if (UrlKept(c)) {
      *d++ = static_cast<char>(c);
    } else if (c == ' ') {
      *d++ = '+';
    } else {
      d[0] = '%';
      d[1] = b64enc[64 + (c >> 4)];
      d[2] = b64enc[64 + (c & 15)];
      d += 3;
    }
  }
  return r;
}

bool UrlDecode(const char* Text, RawUTF8& Value) {
  Value.clear();
  if (!Text) return true;
  // A cut escape still counts as success: "ab%4" gives "ab" and True.
  if (UrlDecodePart(Text, 0, Value) == UrlStatus::Invalid) {
    Value.clear();
    return false;
  }
  return true;
}

RawUTF8 UrlDecode(const char* Text) {
  RawUTF8 r;
  UrlDecode(Text, r);
  return r;
}

bool UrlDecodeValue(const char* U, const char* Upper, RawUTF8& Value, const char** Next) {
  if (!U) {
    if (Next) *Next = nullptr;
    return false;
  }
  // When the name does not match, Value and Next stay untouched, so a caller can try other names
  // on the same U.
  if (!Upper || !StartsWithUpper(U, Upper)) return false;
  const char* p = U + std::strlen(Upper);
  UrlStatus st = UrlDecodePart(p, '&', Value);
  // Next is searched from the start of the value, not from where decoding stopped, so a rejected
  // or cut value is stepped over too. For "SELECT=a%20b&X=1", Value is "a b" and Next points at
  // "X=1".
  if (Next) *Next = AfterNextAmp(p);
  if (st == UrlStatus::Invalid) {
    Value.clear();
    return false;
  }
  return true;
}

bool UrlDecodeInteger(const char* U, const char* Upper, int32_t& Value, const char** Next) {
  if (!U) {
    if (Next) *Next = nullptr;
    return false;
  }
  if (!Upper || !StartsWithUpper(U, Upper)) return false;
  U8P p = ParseU8(U + std::strlen(Upper));
  bool neg = *p == '-';
  if (neg) ++p;
  // Value and Next are set only once a digit is found. Text between the last digit and the next
  // "&" is passed over.
  if (!IsDigit(*p)) return false;
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  Value = static_cast<int32_t>(neg ? 0u - v : v);
  if (Next) *Next = AfterNextAmp(reinterpret_cast<const char*>(p));
  return true;
}

bool UrlDecodeCardinal(const char* U, const char* Upper, uint32_t& Value, const char** Next) {
  if (!U) {
    if (Next) *Next = nullptr;
    return false;
  }
  if (!Upper || !StartsWithUpper(U, Upper)) return false;
  U8P p = ParseU8(U + std::strlen(Upper));
  if (!IsDigit(*p)) return false;
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  Value = v;
  if (Next) *Next = AfterNextAmp(reinterpret_cast<const char*>(p));
  return true;
}

bool UrlHasParameters(const char* U, const char* CSVNames) {
  if (!CSVNames) return true;
  const char* names = CSVNames;
  RawUTF8 name;
  while (names) {
    GetNextCSVItem(names, name, ',');
    // The 32-byte limit keeps the name, its "=" and the zero byte, 34 bytes at most, within up. A
    // trailing comma in the list yields an empty name and so gives False.
    if (name.empty() || name.size() > 32) return false;
    char up[40];
    size_t n = 0;
    for (char c : name) up[n++] = static_cast<char>(NormUpperTable[static_cast<uint8_t>(c)]);
    up[n++] = '=';
    up[n] = 0;
    if (!U) return false;
    // Matching only at the start or right after an "&" keeps "ID=" from being found inside "XID=".
    // Each name is searched from the start of U, so their order is free.
    bool found = StartsWithUpper(U, up);
    for (const char* a = std::strchr(U, '&'); !found && a; a = std::strchr(a + 1, '&'))
      found = StartsWithUpper(a + 1, up);
    if (!found) return false;
  }
  return true;
}

// ---- Other helpers --------------------------------------------------------------------------------

bool IsZeroBuffer(const void* P, size_t Count) {
  const uint8_t* p = static_cast<const uint8_t*>(P);
  size_t i = 0;
  for (; i + 16 <= Count; i += 16) {
    uint64_t a, b;
    // memcpy reads eight bytes at any alignment. The tail loop takes the remaining 15 or fewer,
    // and a Count of 0 gives True.
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    if (a | b) return false;
  }
  for (; i < Count; ++i)
    if (p[i]) return false;
  return true;
}

size_t GetBitsCount(const uint32_t* Bits, size_t Count) {
  if (!Bits) return 0;
  size_t n = 0;
  size_t words = Count / 32;
  for (size_t i = 0; i < words; ++i) n += static_cast<size_t>(std::popcount(Bits[i]));
  size_t rest = Count % 32;
  // The last partial word is read only when it has bits to count, as it may lie beyond the array
  // otherwise. For 40 bits, rest is 8 and the mask 0xFF drops the bits above.
  if (rest) n += static_cast<size_t>(std::popcount(Bits[words] & ((1u << rest) - 1)));
  return n;
}

uint32_t Hash32(const void* P, size_t Len) {
  if (!P) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(P);
  uint32_t s1 = 0, s2 = 0;
  size_t words = Len / 4;
  for (size_t i = 0; i < words; ++i, p += 4) {
    // Words are built byte by byte, low byte first, so the hash depends neither on alignment nor
    // on the processor's byte order.
    uint32_t w = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    s1 += w;
    // s2 sums the running totals, which makes the order of the words count; s1 alone would not
    // change if they were swapped.
    s2 += s1;
  }
  switch (Len & 3) {
    case 1: s1 += p[0]; break;
    case 2: s1 += static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; break;
    case 3:
      s1 += static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16;
      break;
    default: break;
  }
  // This runs for whole-word lengths too. A single byte 1 gives s1 = s2 = 1 and the hash 0x10001.
  s2 += s1;
  return s1 ^ (s2 << 16);
}

#if defined(__SSE2__)
namespace {
// The factors of a block of 16 bytes whose last Tail bytes are hashed (the others weigh 0): byte j
// weighs 31^(15 - j), split as Lo + Hi x 65536 with Lo a signed 16-bit value, so that the 16-bit
// multiply-and-add of the vector unit gives each term modulo 2^32 (the high halves only matter
// modulo 2^16, where the sign of Hi does not).
struct TBlockFactors {
  alignas(16) int16_t Lo[17][16];
  alignas(16) int16_t Hi[17][16];
  uint32_t Step[17];  // 31^Tail
  constexpr TBlockFactors() : Lo(), Hi(), Step() {
    for (int tail = 0; tail <= 16; ++tail) {
      // Weights are assigned from the last byte backwards. For tail 2, byte 15 weighs 1, byte 14
      // weighs 31, the others 0, and w ends as 961, the Step that moves the earlier hash past two
      // bytes.
      uint32_t w = 1;
      for (int j = 15; j >= 0; --j) {
        uint32_t f = j >= 16 - tail ? w : 0;
        if (j >= 16 - tail) w *= 31u;
        int32_t lo = static_cast<int32_t>(f & 0xFFFF);
        // Making Lo negative adds one to Hi: 31^5 = 28629151 has the low half 55455, so Lo is
        // -10081 and Hi 437, and 437 x 65536 - 10081 is 31^5 again.
        if (lo >= 0x8000) lo -= 0x10000;
        Lo[tail][j] = static_cast<int16_t>(lo);
        Hi[tail][j] = static_cast<int16_t>(static_cast<uint16_t>((f - static_cast<uint32_t>(lo)) >> 16));
      }
      Step[tail] = w;
    }
  }
};
constexpr TBlockFactors kBlock;

// The sum over the 16 bytes at p of byte x factor, modulo 2^32.
inline uint32_t BlockSum(const uint8_t* p, int tail) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Widened with zeros, the bytes stay within 0..255 and so are valid operands for the signed
  // 16-bit multiply.
  const __m128i b0 = _mm_unpacklo_epi8(bytes, zero), b1 = _mm_unpackhi_epi8(bytes, zero);
  const auto* lo = reinterpret_cast<const __m128i*>(kBlock.Lo[tail]);
  const auto* hi = reinterpret_cast<const __m128i*>(kBlock.Hi[tail]);
  __m128i l = _mm_add_epi32(_mm_madd_epi16(b0, _mm_load_si128(lo)), _mm_madd_epi16(b1, _mm_load_si128(lo + 1)));
  __m128i h = _mm_add_epi32(_mm_madd_epi16(b0, _mm_load_si128(hi)), _mm_madd_epi16(b1, _mm_load_si128(hi + 1)));
  __m128i t = _mm_add_epi32(l, _mm_slli_epi32(h, 16));
  // The two shuffles add the upper half to the lower, then the neighbouring lane, leaving the sum
  // of all four lanes in the lowest one.
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}
}  // namespace
#endif

uint32_t MultiplyBy31Hash(uint32_t Seed, const void* P, size_t Len) {
  if (!P) return Seed;
  const uint8_t* p = static_cast<const uint8_t*>(P);
  uint32_t h = Seed;
#if defined(__SSE2__)
  // Texts of 16 bytes and more: 16 bytes a step with one multiply on the chain, the last step over
  // the final 16 bytes with only the ones not yet hashed weighing.
  if (Len >= 16) {
    size_t i = 0;
    for (; i + 16 <= Len; i += 16) h = h * kBlock.Step[16] + BlockSum(p + i, 16);
    // The final load overlaps bytes already hashed, which avoids reading past the end; their
    // weight of 0 leaves them out. With Len 20, it covers bytes 4..19, of which only 16..19 count.
    if (const int tail = static_cast<int>(Len - i)) h = h * kBlock.Step[tail] + BlockSum(p + Len - 16, tail);
    return h;
  }
#endif
  // The same sum as one byte at a time (h x 31 + b, wrapping), eight bytes a step: only h x 31^8
  // carries from one step to the next, the bytes' terms are computed side by side.
  constexpr uint32_t k2 = 31u * 31u, k3 = k2 * 31u, k4 = k3 * 31u, k5 = k4 * 31u, k6 = k5 * 31u,
                     k7 = k6 * 31u, k8 = k7 * 31u;
  // Since the result is just h x 31 + b repeated, passing the hash of one piece as Seed for the
  // next equals hashing them joined. From Seed 0, "ab" gives 97 x 31 + 98 = 3105.
  size_t i = 0;
  for (; i + 8 <= Len; i += 8) {
    uint32_t a = p[i] * k7 + p[i + 1] * k6 + p[i + 2] * k5 + p[i + 3] * k4;
    uint32_t b = p[i + 4] * k3 + p[i + 5] * k2 + p[i + 6] * 31u + p[i + 7];
    h = h * k8 + (a + b);
  }
  // At most one step of four is left, then up to three single bytes: a length of 15 goes as 8 + 4
  // + 3.
  if (i + 4 <= Len) {
    h = h * k4 + (p[i] * k3 + p[i + 1] * k2) + (p[i + 2] * 31u + p[i + 3]);
    i += 4;
  }
  for (; i < Len; ++i) h = h * 31u + p[i];
  return h;
}

}  // namespace kor
