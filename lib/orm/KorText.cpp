/*
 * Writes integers, floats and currency amounts as text, expands "%" and "?" patterns, and scans,
 * quotes and compares short texts. The integer writers fill a buffer from its end and return the
 * first character, so callers derive the length from two pointers; the float and currency writers
 * build on them. Floats first become decimal digits plus an exponent, and only then a layout. The
 * pattern formatters turn each tagged argument into a piece of text and join the pieces in one
 * allocation. Apart from constant tables nothing is shared between calls.
 */
#include "lib/orm/KorText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorUTF8.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

const char TwoDigitTable[100][2] = {
    {'0', '0'}, {'0', '1'}, {'0', '2'}, {'0', '3'}, {'0', '4'}, {'0', '5'}, {'0', '6'}, {'0', '7'},
    {'0', '8'}, {'0', '9'}, {'1', '0'}, {'1', '1'}, {'1', '2'}, {'1', '3'}, {'1', '4'}, {'1', '5'},
    {'1', '6'}, {'1', '7'}, {'1', '8'}, {'1', '9'}, {'2', '0'}, {'2', '1'}, {'2', '2'}, {'2', '3'},
    {'2', '4'}, {'2', '5'}, {'2', '6'}, {'2', '7'}, {'2', '8'}, {'2', '9'}, {'3', '0'}, {'3', '1'},
    {'3', '2'}, {'3', '3'}, {'3', '4'}, {'3', '5'}, {'3', '6'}, {'3', '7'}, {'3', '8'}, {'3', '9'},
    {'4', '0'}, {'4', '1'}, {'4', '2'}, {'4', '3'}, {'4', '4'}, {'4', '5'}, {'4', '6'}, {'4', '7'},
    {'4', '8'}, {'4', '9'}, {'5', '0'}, {'5', '1'}, {'5', '2'}, {'5', '3'}, {'5', '4'}, {'5', '5'},
    {'5', '6'}, {'5', '7'}, {'5', '8'}, {'5', '9'}, {'6', '0'}, {'6', '1'}, {'6', '2'}, {'6', '3'},
    {'6', '4'}, {'6', '5'}, {'6', '6'}, {'6', '7'}, {'6', '8'}, {'6', '9'}, {'7', '0'}, {'7', '1'},
    {'7', '2'}, {'7', '3'}, {'7', '4'}, {'7', '5'}, {'7', '6'}, {'7', '7'}, {'7', '8'}, {'7', '9'},
    {'8', '0'}, {'8', '1'}, {'8', '2'}, {'8', '3'}, {'8', '4'}, {'8', '5'}, {'8', '6'}, {'8', '7'},
    {'8', '8'}, {'8', '9'}, {'9', '0'}, {'9', '1'}, {'9', '2'}, {'9', '3'}, {'9', '4'}, {'9', '5'},
    {'9', '6'}, {'9', '7'}, {'9', '8'}, {'9', '9'},
};

// ---- Integer writers ------------------------------------------------------------------------------

char* UInt32ToTextBuffer(char* P, uint32_t Value) {
  // Pairs are written only while at least 100 remains, so the top one or two digits are left for
  // the end and get no leading zero: 1234 writes "34", then 12 writes "12"; 0 falls through to the
  // single digit.
  while (Value >= 100) {
    uint32_t q = Value / 100;
    P -= 2;
    std::memcpy(P, TwoDigitTable[Value - q * 100], 2);
    Value = q;
  }
  if (Value >= 10) {
    P -= 2;
    std::memcpy(P, TwoDigitTable[Value], 2);
  } else {
    *--P = static_cast<char>('0' + Value);
  }
  return P;
}

char* Int32ToTextBuffer(char* P, int32_t Value) {
  if (Value >= 0) return UInt32ToTextBuffer(P, static_cast<uint32_t>(Value));
  // The magnitude is taken in unsigned arithmetic because -2147483648 has no positive counterpart
  // in int32_t; here it becomes 2147483648 without signed overflow.
  P = UInt32ToTextBuffer(P, 0u - static_cast<uint32_t>(Value));
  *--P = '-';
  return P;
}

namespace {
char* UInt64ToTextBuffer(char* P, uint64_t v) {
  // 64-bit divisions run only while the value needs more than 32 bits. The quotient handed on is
  // then still far above zero, so the 32-bit writer continues the number without inserting a stray
  // "0".
  while (v >> 32) {
    uint64_t q = v / 100;
    P -= 2;
    std::memcpy(P, TwoDigitTable[v - q * 100], 2);
    v = q;
  }
  return UInt32ToTextBuffer(P, static_cast<uint32_t>(v));
}
}  // namespace

char* Int64ToTextBuffer(char* P, int64_t Value) {
  if (Value >= 0) return UInt64ToTextBuffer(P, static_cast<uint64_t>(Value));
  P = UInt64ToTextBuffer(P, 0ull - static_cast<uint64_t>(Value));
  *--P = '-';
  return P;
}

void Int32ToUTF8(int32_t Value, RawUTF8& Dest) {
  // The longest result, "-2147483648", takes 11 bytes. No zero byte is written; the length comes
  // from the two pointers.
  char buf[12];
  char* e = buf + sizeof buf;
  char* b = Int32ToTextBuffer(e, Value);
  Dest.assign(b, static_cast<size_t>(e - b));
}

RawUTF8 Int32ToUTF8(int32_t Value) {
  RawUTF8 r;
  Int32ToUTF8(Value, r);
  return r;
}

void Int64ToUTF8(int64_t Value, RawUTF8& Dest) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = Int64ToTextBuffer(e, Value);
  Dest.assign(b, static_cast<size_t>(e - b));
}

RawUTF8 Int64ToUTF8(int64_t Value) {
  RawUTF8 r;
  Int64ToUTF8(Value, r);
  return r;
}

RawUTF8 UInt32ToUTF8(uint32_t Value) {
  char buf[12];
  char* e = buf + sizeof buf;
  char* b = UInt32ToTextBuffer(e, Value);
  return RawUTF8(b, static_cast<size_t>(e - b));
}

std::u16string Int32ToString(int32_t Value) {
  char buf[12];
  char* e = buf + sizeof buf;
  char* b = Int32ToTextBuffer(e, Value);
  return Ansi7BufferToString(b, static_cast<size_t>(e - b));
}

std::u16string UInt32ToString(uint32_t Value) {
  char buf[12];
  char* e = buf + sizeof buf;
  char* b = UInt32ToTextBuffer(e, Value);
  return Ansi7BufferToString(b, static_cast<size_t>(e - b));
}

// ---- Float writer ---------------------------------------------------------------------------------

namespace {

constexpr int kMaxDigits = 18;

struct Pow10Table {
  long double v[28];
  constexpr Pow10Table() : v() {
    long double p = 1;
    for (int i = 0; i < 28; ++i) {
      v[i] = p;
      p *= 10;
    }
  }
};
constexpr Pow10Table kPow10;  // exact: 10^27 still fits the 64-bit mantissa

// Powers of ten beyond the exact ones, computed once: the range of doubles and a margin.
constexpr int kPow10Max = 360;
const long double* WidePow10() {
  // A local static is initialised once even when several threads arrive together. Entries below 28
  // are copied from the exact table, so both paths of Pow10 agree on them.
  static const long double* table = [] {
    static long double t[kPow10Max + 1];
    for (int i = 0; i <= kPow10Max; ++i)
      t[i] = i < 28 ? kPow10.v[i] : std::pow(10.0L, static_cast<long double>(i));
    return t;
  }();
  return table;
}

}  // namespace

long double Pow10(int n) {
  // The index is used as it is, so n must not be negative; Scale10 flips the sign first and
  // divides instead.
  if (n < 28) return kPow10.v[n];
  if (n <= kPow10Max) return WidePow10()[n];
  return std::pow(10.0L, static_cast<long double>(n));
}

namespace {

// v x 10^n, dividing by exact powers for negative n.
long double Scale10(long double v, int n) {
  // Large exponents go in steps of 10^4000 because a single power beyond about 10^4932 would
  // overflow the extended type, and the smallest denormals need more than that. A value near
  // 10^-4940 asks for n = 4957: one step, then Pow10(957).
  if (n >= 0) {
    while (n > 4000) {
      v *= 1e4000L;
      n -= 4000;
    }
    return v * Pow10(n);
  }
  // Dividing by 10^n is more accurate than multiplying by 10^-n, since negative powers of ten have
  // no exact binary form.
  n = -n;
  while (n > 4000) {
    v /= 1e4000L;
    n -= 4000;
  }
  return v / Pow10(n);
}

// Correctly rounded digits from the exact binary value: the slow path for near-halves.
int ExactDecimal(long double v, int precision, char* digits, int& exp) {
  char buf[80];
  // Scientific format puts one digit before the point, so precision - 1 decimals give exactly the
  // wanted number of significant digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1);
  const char* e = std::find(buf, res.ptr, 'e');
  int n = 0;
  for (const char* p = buf; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  int e10 = 0;
  // from_chars accepts a "-" but not a "+", so a plus sign after the "e" is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), res.ptr, e10);
  while (n > 1 && digits[n - 1] == '0') --n;
  // The caller expects 0.digits x 10^exp, one place further left than scientific notation:
  // "1.5e+00" becomes digits "15" with exp 1.
  exp = e10 + 1;
  return n;
}

// The 18 significant digits of v (> 0, finite), rounded to Precision digits the decimal way (halves
// up), trailing zeros dropped. Value = 0.digits x 10^exp.
int ToDecimal(long double v, int precision, char* digits, int& exp) {
  // The binary exponent straight from the 80-bit value: 15 bits after the 64-bit mantissa.
  static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended precision expected");
  uint16_t se;
  std::memcpy(&se, reinterpret_cast<const char*>(&v) + 8, sizeof se);
  int e2 = (se & 0x7FFF) - 16383;
  // frexp returns a fraction from 0.5 up to 1, while the normal path counts from a mantissa of 1
  // up to 2, hence the decrement.
  if ((se & 0x7FFF) == 0) std::frexp(v, &e2), --e2;  // denormal: ask the library
  // Multiplying by log10(2) estimates the decimal exponent from the binary one alone. It can be
  // too low because the mantissa is ignored: 12 has e2 = 3, which gives 0 instead of 1. The loop
  // below corrects it.
  int e10 = static_cast<int>(std::floor(e2 * 0.30102999566398119521));
  constexpr uint64_t lo = 100000000000000000ull;  // 10^17
  constexpr uint64_t hi = 1000000000000000000ull;  // 10^18
  uint64_t m = 0;
  // Each try scales the original v again, so rounding errors do not pile up. For 12 the first try
  // gives 1.2 x 10^18, which is not below hi; e10 rises to 1 and the second try gives 1.2 x 10^17,
  // exactly 18 digits.
  for (int tries = 0; tries < 4; ++tries) {
    long double s = Scale10(v, 17 - e10);
    m = static_cast<uint64_t>(s + 0.5L);  // a unit off in the last place is caught below
    if (m >= hi) {
      ++e10;
    } else if (m < lo) {
      --e10;
    } else {
      break;
    }
  }
  if (m >= hi) {
    m /= 10;
    ++e10;
  } else if (m < lo) {
    m = lo;
  }
  char d[kMaxDigits];
  // m has 18 digits here, so nine pairs fill d completely and d[0] is not '0'.
  for (int i = kMaxDigits - 2; i >= 0; i -= 2) {
    uint64_t q = m / 100;
    std::memcpy(d + i, TwoDigitTable[m - q * 100], 2);
    m = q;
  }
  int n = precision;
  if (n < kMaxDigits) {
    // The 18 digits come from long double arithmetic and may be one unit off in their last place.
    // When the digits after the kept ones lie that close to a half, the rounding is decided on the
    // exact binary value instead (halves to even).
    uint64_t tail = 0;
    // tail holds the digits that will be cut and half the midpoint of their range. With precision
    // 15 three digits are cut, half is 500, and tails from 498 to 502 go to ExactDecimal; outside
    // that band an error of one unit cannot change the rounding.
    for (int i = n; i < kMaxDigits; ++i) tail = tail * 10 + static_cast<uint64_t>(d[i] - '0');
    uint64_t half = 5;
    for (int i = n + 1; i < kMaxDigits; ++i) half *= 10;
    if (tail + 2 >= half && tail <= half + 2) return ExactDecimal(v, precision, digits, exp);
  }
  // Rounding up carries through nines. When all kept digits are nines the number gains a place:
  // 999.96 at precision 4 turns "9999" into "1000" and raises e10 from 2 to 3. The trailing zeros
  // are dropped afterwards, leaving "1" with exp 4.
  if (n < kMaxDigits && d[n] >= '5') {
    int i = n - 1;
    while (i >= 0 && d[i] == '9') d[i--] = '0';
    if (i < 0) {
      d[0] = '1';
      ++e10;
    } else {
      ++d[i];
    }
  }
  while (n > 1 && d[n - 1] == '0') --n;
  std::memcpy(digits, d, static_cast<size_t>(n));
  exp = e10 + 1;
  return n;
}

}  // namespace

size_t ExtendedToBuffer(char* Buffer, long double Value, int Precision) {
  char* p = Buffer;
  if (std::isnan(Value)) {
    std::memcpy(p, "NAN", 3);
    return 3;
  }
  if (std::isinf(Value)) {
    if (Value < 0) *p++ = '-';
    std::memcpy(p, "INF", 3);
    return static_cast<size_t>(p + 3 - Buffer);
  }
  // Negative zero compares equal to 0 too, so it is written without a sign. ToDecimal needs a
  // value above zero, which is why zero, the special values and the sign are dealt with before it
  // is called.
  if (Value == 0) {
    *p = '0';
    return 1;
  }
  if (Precision < 1) Precision = 1;
  if (Precision > kMaxDigits) Precision = kMaxDigits;
  if (Value < 0) {
    *p++ = '-';
    Value = -Value;
  }
  char digits[kMaxDigits];
  int exp;
  int n = ToDecimal(Value, Precision, digits, exp);
  // exp is the number of digits before the decimal point. 0.00001 is 0.1 x 10^-4 and stays in
  // fixed notation; 0.000001 has exp -5 and becomes "1E-6".
  if (exp > Precision || exp < -4) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'E';
    char tmp[12];
    char* e = tmp + sizeof tmp;
    // Scientific notation keeps one digit before the point, so its exponent is one less than exp:
    // 10^20 is 0.1 x 10^21 and prints "1E20".
    char* b = Int32ToTextBuffer(e, exp - 1);
    std::memcpy(p, b, static_cast<size_t>(e - b));
    p += e - b;
  } else if (exp <= 0) {
    *p++ = '0';
    *p++ = '.';
    // A negative exp counts the zeros between the point and the first digit: 0.00123 has digits
    // "123" and exp -2, so two zeros come first.
    std::memset(p, '0', static_cast<size_t>(-exp));
    p += -exp;
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
  } else if (exp >= n) {
    // An integer whose trailing zeros ToDecimal dropped gets them back: 1200 arrives as "12" with
    // exp 4, so two zeros are appended.
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
    std::memset(p, '0', static_cast<size_t>(exp - n));
    p += exp - n;
  } else {
    // The point falls inside the digits: "12345" with exp 4 gives "1234.5".
    std::memcpy(p, digits, static_cast<size_t>(exp));
    p += exp;
    *p++ = '.';
    std::memcpy(p, digits + exp, static_cast<size_t>(n - exp));
    p += n - exp;
  }
  return static_cast<size_t>(p - Buffer);
}

RawUTF8 ExtendedToUTF8(long double Value, int Precision) {
  char buf[256];
  // The buffer is filled while the constructor's arguments are evaluated, so its text is complete
  // before the constructor reads it.
  return RawUTF8(buf, ExtendedToBuffer(buf, Value, Precision));
}

RawUTF8 DoubleToUTF8(double Value) {
  if (Value == 0 || std::isnan(Value)) return "0";
  return ExtendedToUTF8(Value, 15);
}

char* Curr64ToBuffer(char* BufferEnd, int64_t Value) {
  char* p = BufferEnd;
  if (Value == 0) {
    *--p = '0';
    return p;
  }
  uint64_t m = Value < 0 ? 0ull - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  uint32_t frac = static_cast<uint32_t>(m % 10000);
  // A fixed count of four keeps the leading zeros of the fraction: 123 writes "0123" from the
  // right, then the point, then the whole part 0, giving "0.0123".
  for (int i = 0; i < 4; ++i) {
    *--p = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  *--p = '.';
  p = UInt64ToTextBuffer(p, m / 10000);
  if (Value < 0) *--p = '-';
  return p;
}

size_t Curr64ToPChar(int64_t Value, char* Dest) {
  char buf[32];
  char* e = buf + sizeof buf;
  char* p = Curr64ToBuffer(e, Value);
  size_t len = static_cast<size_t>(e - p);
  // Zero comes back as a lone "0" and must not be shortened; any other amount has at least six
  // characters. Zeros go in pairs only, so 1.5 is written "1.50" and 12.34 as "12.34".
  if (len > 5) {
    if (std::memcmp(e - 4, "0000", 4) == 0)
      len -= 5;
    else if (std::memcmp(e - 2, "00", 2) == 0)
      len -= 2;
  }
  std::memcpy(Dest, p, len);
  return len;
}

RawUTF8 Curr64ToUTF8(int64_t Value) {
  char buf[32];
  return RawUTF8(buf, Curr64ToPChar(Value, buf));
}

int64_t StrToCurr64(const char* P, bool* NoDecimal) {
  if (NoDecimal) *NoDecimal = false;
  if (!P) return 0;
  while (*P >= 1 && *P <= ' ') ++P;
  bool neg = false;
  if (*P == '-' || *P == '+') {
    neg = *P == '-';
    ++P;
    while (*P == ' ') ++P;
  }
  // Doubles as state and counter: -1 while the whole part is read, then the number of decimals
  // taken so far.
  int decimals = -1;  // no "." yet
  if (*P == '.') {
    decimals = 0;
    ++P;
  }
  // Without a digit at this point the result is 0 and NoDecimal stays false.
  if (*P < '0' || *P > '9') return 0;
  uint64_t v = 0;
  for (;; ++P) {
    char c = *P;
    if (c >= '0' && c <= '9') {
      // Whole digits and the first four decimals build one integer. Further decimals are passed
      // over without rounding, so "1.23456" gives 12345. A second point ends the number.
      if (decimals < 0) {
        v = v * 10 + static_cast<uint32_t>(c - '0');
      } else if (decimals < 4) {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        ++decimals;
      }
    } else if (c == '.' && decimals < 0) {
      decimals = 0;
    } else {
      break;
    }
  }
  if (decimals < 0) {
    if (NoDecimal) {
      *NoDecimal = true;
    } else {
      v *= 10000;
    }
  } else {
    // The missing decimals are made up by scaling: "12.5" has read 125 with one decimal, and 125 x
    // 1000 = 125000 ten-thousandths.
    static const uint32_t kScale[5] = {10000, 1000, 100, 10, 1};
    v *= kScale[decimals];
  }
  return neg ? static_cast<int64_t>(0ull - v) : static_cast<int64_t>(v);
}

// ---- Tagged values and the pattern formatters ----------------------------------------------------

RawUTF8 VarRecToUTF8(const TVarRec& V) {
  // VType tells which union member is valid; reading another one would be meaningless. The two
  // string views lie outside the union. Objects and exceptions give an empty text but still use up
  // their placeholder.
  switch (V.VType) {
    case TVarKind::vtInteger: return Int32ToUTF8(V.VInteger);
    case TVarKind::vtBoolean: return V.VBoolean ? "1" : "0";
    case TVarKind::vtChar: return RawUTF8(1, V.VChar);
    case TVarKind::vtExtended: return ExtendedToUTF8(V.VExtended, 15);
    case TVarKind::vtPointer: return PointerToHex(V.VPointer);
    case TVarKind::vtPChar: return V.VPChar ? RawUTF8(V.VPChar) : RawUTF8();
    case TVarKind::vtWideChar: return UnicodeBufferToUTF8(&V.VWideChar, 1);
    case TVarKind::vtPWideChar: return UnicodeBufferToUTF8(V.VPWideChar, StrLenW(V.VPWideChar));
    case TVarKind::vtAnsiString: return RawUTF8(V.VString);
    case TVarKind::vtCurrency: return Curr64ToUTF8(V.VInt64);
    case TVarKind::vtInt64: return Int64ToUTF8(V.VInt64);
    case TVarKind::vtUnicodeString: return UnicodeBufferToUTF8(V.VUString.data(), V.VUString.size());
    case TVarKind::vtObject: return RawUTF8();
    case TVarKind::vtClass: return V.VClass ? V.VClass->ClassName : RawUTF8();
    case TVarKind::vtException: return RawUTF8();
  }
  return RawUTF8();
}

namespace {

bool IsUnquotedParam(TVarKind k) {
  return k == TVarKind::vtInteger || k == TVarKind::vtBoolean || k == TVarKind::vtExtended ||
         k == TVarKind::vtCurrency || k == TVarKind::vtInt64;
}

// The pieces of the result, measured first and copied into one allocation.
class Fragments {
 public:
  // Callers pass an upper bound on the arguments they will add. Were texts_ to grow, its strings
  // would move, and a short string may carry its bytes along, leaving the views in parts_
  // dangling.
  explicit Fragments(size_t args) { texts_.reserve(args); }
  void Add(std::string_view s) {
    // Empty pieces are left out, so Join never copies from a view whose data pointer may be null.
    if (!s.empty()) parts_.push_back(s);
    total_ += s.size();
  }
  // The text of an argument: byte texts are referenced, others converted once.
  void AddArg(const TVarRec& v) {
    if (v.VType == TVarKind::vtAnsiString) {
      // Only a view is kept, so the argument's text must stay alive until Join has run.
      Add(v.VString);
    } else if (v.VType == TVarKind::vtPChar) {
      Add(v.VPChar ? std::string_view(v.VPChar) : std::string_view());
    } else {
      texts_.push_back(VarRecToUTF8(v));
      Add(texts_.back());
    }
  }
  // For text built by the caller, such as a quoted parameter: the local string would be gone
  // before Join, so it is moved into texts_ first.
  void AddOwned(RawUTF8 s) {
    texts_.push_back(std::move(s));
    Add(texts_.back());
  }
  RawUTF8 Join() const {
    RawUTF8 r;
    // total_ is the sum of the piece lengths, so the copies below fill the string exactly.
    r.resize(total_);
    char* d = r.data();
    for (std::string_view s : parts_) {
      std::memcpy(d, s.data(), s.size());
      d += s.size();
    }
    return r;
  }

 private:
  std::vector<std::string_view> parts_;
  std::vector<RawUTF8> texts_;  // reserved up front, so the views into it stay valid
  size_t total_ = 0;
};

}  // namespace

RawUTF8 FormatUTF8(std::string_view Pattern, std::span<const TVarRec> Args) {
  if (Pattern.empty() || Args.empty()) return RawUTF8(Pattern);
  // Every fragment is kept, however many placeholders the pattern has.
  Fragments f(Args.size());
  // i is the next pattern byte to copy and a the next argument. "a%b%c" with the single argument X
  // gives "aXb" for the first part; the second "%" finds no argument, is dropped, and "c" is
  // copied. Surplus arguments are ignored.
  size_t i = 0, a = 0;
  while (i < Pattern.size()) {
    size_t j = Pattern.find('%', i);
    if (j == std::string_view::npos) {
      f.Add(Pattern.substr(i));
      break;
    }
    f.Add(Pattern.substr(i, j - i));
    i = j + 1;
    if (a < Args.size()) {
      f.AddArg(Args[a++]);
    } else {
      f.Add(Pattern.substr(i));
      break;
    }
  }
  return f.Join();
}

RawUTF8 FormatUTF8WithParams(std::string_view Pattern, std::span<const TVarRec> Args,
                             std::span<const TVarRec> Params) {
  if (Pattern.empty() || (Args.empty() && Params.empty())) return RawUTF8(Pattern);
  Fragments f(Args.size() + Params.size());
  size_t i = 0, a = 0, p = 0;
  while (i < Pattern.size()) {
    // Only the pattern is searched. A "%" or "?" inside an inserted text is never taken for a
    // placeholder.
    size_t j = Pattern.find_first_of("%?", i);
    if (j == std::string_view::npos) {
      f.Add(Pattern.substr(i));
      break;
    }
    f.Add(Pattern.substr(i, j - i));
    char marker = Pattern[j];
    i = j + 1;
    if (marker == '%') {
      // Either list running out ends all replacement: later markers of both kinds are copied
      // literally, even if the other list still has values.
      if (a >= Args.size()) {
        f.Add(Pattern.substr(i));
        break;
      }
      f.AddArg(Args[a++]);
    } else {
      if (p >= Params.size()) {
        f.Add(Pattern.substr(i));
        break;
      }
      const TVarRec& v = Params[p++];
      RawUTF8 text = VarRecToUTF8(v);
      // Doubling the inner quotes keeps the text inside its literal: O'Brien becomes
      // :('O''Brien'):. Pointers and class names are quoted as well.
      if (!IsUnquotedParam(v.VType)) text = QuotedStrUTF8(text, '\'');
      f.Add(":(");
      f.AddOwned(std::move(text));
      f.Add("):");
    }
  }
  return f.Join();
}

// ---- Text primitives ------------------------------------------------------------------------------

RawUTF8 TrimRawUTF8(const RawUTF8& Text) {
  // b and e enclose the kept range. The bytes are compared as unsigned, since with a signed char
  // the UTF-8 bytes from 0x80 up would count as blanks.
  size_t b = 0, e = Text.size();
  while (b < e && static_cast<uint8_t>(Text[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(Text[e - 1]) <= ' ') --e;
  if (b == 0 && e == Text.size()) return Text;
  return Text.substr(b, e - b);
}

size_t PosEx(std::string_view SubStr, std::string_view S, size_t Offset) {
  if (SubStr.empty() || S.empty() || Offset == 0 || Offset > S.size()) return 0;
  size_t r = S.find(SubStr, Offset - 1);
  return r == std::string_view::npos ? 0 : r + 1;
}

void SplitRawUTF8(const RawUTF8& Str, const RawUTF8& Separator, RawUTF8& Left, RawUTF8& Right,
                  bool ToUpperCase) {
  // An empty separator counts as absent; find would otherwise match it at position 0.
  size_t i = Separator.empty() ? RawUTF8::npos : Str.find(Separator);
  if (i == RawUTF8::npos) {
    Left = Str;
    Right.clear();
  } else {
    // Only the first separator splits: "a=b=c" gives "a" and "b=c". Left is assigned before Str is
    // read again, so it must not be the same object as Str.
    Left = Str.substr(0, i);
    Right = Str.substr(i + Separator.size());
  }
  if (ToUpperCase) {
    Left = UpperCaseNormUTF8(Left);
    Right = UpperCaseNormUTF8(Right);
  }
}

const char* PosChar(const char* Str, char Chr) {
  if (!Str) return nullptr;
  for (; *Str; ++Str)
    if (*Str == Chr) return Str;
  return nullptr;
}

size_t PosIUpper(std::string_view UpperSubStr, std::string_view S) {
  if (UpperSubStr.empty() || S.size() < UpperSubStr.size()) return 0;
  // Only S is folded. A lower-case letter in UpperSubStr can never match, so the caller must pass
  // it in upper case.
  for (size_t i = 0; i + UpperSubStr.size() <= S.size(); ++i) {
    size_t k = 0;
    while (k < UpperSubStr.size() &&
           UpperAnsi7Table[static_cast<uint8_t>(S[i + k])] == static_cast<uint8_t>(UpperSubStr[k]))
      ++k;
    if (k == UpperSubStr.size()) return i + 1;
  }
  return 0;
}

size_t ContainsUTF8Upper(const char* UpperValue, const char* Text) {
  if (!UpperValue || !Text || !*UpperValue) return 0;
  const uint8_t first = static_cast<uint8_t>(*UpperValue);
  const char* p = Text;
  for (;;) {
    uint32_t c = GetNextUTF8Upper(p);
    if (c == 0) return 0;
    if (c != first) continue;
    // p already stands after the first matched character, and the rest is compared through q. A
    // failed attempt therefore resumes right after that character and misses no overlapping start.
    // Since p has moved, a match returns at least 1, which leaves 0 free for "absent".
    const char* q = p;
    const char* u = UpperValue + 1;
    while (*u && GetNextUTF8Upper(q) == static_cast<uint8_t>(*u)) ++u;
    if (!*u) return static_cast<size_t>(p - Text);
  }
}

RawUTF8 QuotedStrUTF8(std::string_view Text, char Quote) {
  RawUTF8 r;
  // Room for a text without inner quotes; doubled ones may make the string grow.
  r.reserve(Text.size() + 2);
  r.push_back(Quote);
  for (char c : Text) {
    r.push_back(c);
    if (c == Quote) r.push_back(Quote);
  }
  r.push_back(Quote);
  return r;
}

const char* GotoEndOfQuotedText(const char* P) {
  if (!P || !*P) return P;
  // Whatever character P points at is the quote, so single and double quotes both work.
  const char q = *P++;
  for (;;) {
    if (*P == 0) return P;
    if (*P == q) {
      // Looking one byte ahead stays within the text, because *P is not the final zero. In
      // 'O''Brien' the pair is jumped over as content, and the last quote, followed by something
      // else, ends the literal.
      if (P[1] == q) {
        P += 2;
        continue;
      }
      return P + 1;
    }
    ++P;
  }
}

const char* UnQuoteText(const char* P, RawUTF8& Value) {
  Value.clear();
  if (!P || !*P) return nullptr;
  const char q = *P++;
  for (;;) {
    if (*P == 0) {
      // The part collected so far is discarded, so a literal without a closing quote leaves no
      // half value behind.
      Value.clear();
      return nullptr;
    }
    if (*P == q) {
      if (P[1] == q) {
        Value.push_back(q);
        P += 2;
        continue;
      }
      return P + 1;
    }
    Value.push_back(*P++);
  }
}

const char* SkipSQLSpacesAndComments(const char* P) {
  if (!P) return P;
  // Blanks and comments may alternate, so after each comment the scan starts over and returns only
  // at a byte that begins neither.
  for (;;) {
    while (*P != 0 && static_cast<uint8_t>(*P) < '!') ++P;
    if (P[0] == '-' && P[1] == '-') {
      P += 2;
      while (*P != 0 && *P != '\n') ++P;
      continue;
    }
    if (P[0] == '/' && P[1] == '*') {
      P += 2;
      while (*P != 0 && !(P[0] == '*' && P[1] == '/')) ++P;
      // A block comment that is never closed stops on the zero byte; stepping two further would
      // leave the text.
      if (*P != 0) P += 2;
      continue;
    }
    return P;
  }
}

bool IsSelectStatement(const char* SQL) {
  if (!SQL) return true;
  const char* p = SkipSQLSpacesAndComments(SQL);
  if (!(StartsWithUpper(p, "SELECT") || StartsWithUpper(p, "VACUUM") || StartsWithUpper(p, "PRAGMA")))
    return false;
  // Six letters have matched, so p[6] exists and is at worst the final zero, which passes as below
  // "!". The test rejects longer words such as SELECTED.
  uint8_t seventh = static_cast<uint8_t>(p[6]);
  return seventh < '!' || seventh == ';';
}

int StrComp(const char* Str1, const char* Str2) {
  // Covers two null texts as well, so the tests below see at most one null.
  if (Str1 == Str2) return 0;
  if (!Str1) return 1;
  if (!Str2) return -1;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(Str1);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(Str2);
  // Bytes are compared as unsigned, which puts UTF-8 texts in code point order. A shorter text
  // meets its zero byte first and sorts before the longer one.
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

int StrIComp(const char* Str1, const char* Str2) {
  if (Str1 == Str2) return 0;
  if (!Str1) return 1;
  if (!Str2) return -1;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(Str1);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(Str2);
  for (;; ++a, ++b) {
    int ca = UpperAnsi7Table[*a], cb = UpperAnsi7Table[*b];
    // Equal and zero means that both texts ended together. Otherwise the first differing folded
    // pair decides.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int StrCompW(const char16_t* Str1, const char16_t* Str2) {
  if (Str1 == Str2) return 0;
  if (!Str1) return -1;
  if (!Str2) return 1;
  while (*Str1 && *Str1 == *Str2) {
    ++Str1;
    ++Str2;
  }
  return static_cast<int>(*Str1) - static_cast<int>(*Str2);
}

size_t StrLen(const char* S) { return S ? std::strlen(S) : 0; }

size_t StrLenW(const char16_t* S) {
  if (!S) return 0;
  const char16_t* p = S;
  while (*p) ++p;
  return static_cast<size_t>(p - S);
}

bool SamePropNameU(std::string_view P1, std::string_view P2) {
  if (P1.empty() || P2.empty()) return P1.empty() && P2.empty();
  // Flipping bit 0x20 never changes the length, so names of different sizes cannot match. The mask
  // applies to every byte and not just to letters: "[" and "{" also count as equal.
  if (P1.size() != P2.size()) return false;
  for (size_t i = 0; i < P1.size(); ++i)
    if ((static_cast<uint8_t>(P1[i]) ^ static_cast<uint8_t>(P2[i])) & ~0x20u) return false;
  return true;
}

bool CompareMemFast(const void* P1, const void* P2, size_t Count) {
  // A zero Count is answered before either pointer is read.
  if (P1 == P2 || Count == 0) return true;
  return std::memcmp(P1, P2, Count) == 0;
}

void FillCharFast(void* Dest, ptrdiff_t Count, uint8_t Value) {
  // Count is signed so that a negative length does nothing; converted to size_t it would be
  // enormous.
  if (Count <= 0 || !Dest) return;
  std::memset(Dest, Value, static_cast<size_t>(Count));
}

}  // namespace kor
