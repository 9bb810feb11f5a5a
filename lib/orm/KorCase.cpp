/*
 * Compares, searches and folds text without regard to letter case, and codes words by their sound.
 * Bytes and Latin-1 characters are folded through lookup tables; UTF-8 is decoded one character at
 * a time, and characters above Latin-1 are there compared as they are or folded to '?'. The word
 * searches go from word to word and accept one that merely begins with the text sought. A sound
 * code starts from a word's first letter and adds digits for the letters after it;
 * SoundExPrepareUTF8 must fill a TSoundExSearch before SoundExSearchUTF8 can use it.
 */
#include "lib/orm/KorCase.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

#include "lib/orm/KorUTF8.h"

namespace kor {
namespace {

using U8P = const uint8_t*;
inline U8P U8Case(const char* p) { return reinterpret_cast<U8P>(p); }

// WinAnsi's unit of each byte: a Latin-1 character c has the same byte in WinAnsi when entry c is at
// most 255.
const uint16_t* WinAnsiUnits() {
  // Looked up once and kept, so the engine's table must stay in place for the rest of the program.
  static const uint16_t* t = WinAnsiEngine()->AnsiToWide().data();
  return t;
}

// One subtraction removes the marker bits of both bytes: C3 A9 gives 30C0 + A9 - 3080 = E9. The
// caller makes sure that the second byte is there.
inline uint32_t Decode2(uint32_t c, uint32_t c1) { return ((c << 6) + c1 - 0x3080u) & 0xFFFF; }
// The same with three bytes: E2 82 AC gives E412C - E2080 = 20AC.
inline uint32_t Decode3(uint32_t c, uint32_t c1, uint32_t c2) {
  return ((((c << 6) + c1) << 6) + c2 - 0xE2080u) & 0xFFFF;
}

// One character of a zero-terminated text by the rule; false at the end or at a cut sequence.
inline bool NextChar(U8P& p, uint32_t& c) {
  c = *p;
  if (c == 0) return false;
  if (c < 0x80) {
    ++p;
  } else if ((c & 0x20) == 0) {
    if (p[1] == 0) return false;
    c = Decode2(c, p[1]);
    p += 2;
  } else {
    // Tested in this order so that nothing after the terminator is read; p stays on the lead byte
    // of the cut sequence.
    if (p[1] == 0 || p[2] == 0) return false;
    c = Decode3(c, p[1], p[2]);
    p += 3;
  }
  return true;
}

// The comparison value of a character: NormUpperTable below 256, the character itself above.
inline uint32_t CompareValue(uint32_t c) { return c <= 255 ? NormUpperTable[c] : c; }

// One character of a text of known length; 0 at the end, -1 for a cut sequence.
inline int NextCharLen(U8P& p, U8P end, uint32_t& c) {
  // The length alone marks the end, so a zero byte is an ordinary character here.
  if (p >= end) return 0;
  c = *p;
  if (c < 0x80) {
    ++p;
  } else if ((c & 0x20) == 0) {
    if (end - p < 2) return -1;
    c = Decode2(c, p[1]);
    p += 2;
  } else {
    if (end - p < 3) return -1;
    c = Decode3(c, p[1], p[2]);
    p += 3;
  }
  return 1;
}

// Indexed by letter minus 'B', as A never has a digit; 0 stands for a letter that adds nothing.
// Digits must stay below 16, because each takes four bits of the code.
constexpr TSoundExValues kSoundExEnglish = {1, 2, 3, 0, 1, 2, 0, 0, 2, 2, 4, 5, 5,
                                            0, 1, 2, 6, 2, 3, 0, 1, 0, 2, 0, 2};
constexpr TSoundExValues kSoundExFrench = {1, 2, 3, 0, 9, 7, 0, 0, 7, 2, 4, 5, 5,
                                           0, 1, 2, 6, 8, 3, 0, 9, 0, 8, 0, 8};
constexpr TSoundExValues kSoundExSpanish = {1, 2, 3, 0, 1, 2, 0, 0, 0, 2, 0, 5, 5,
                                            0, 1, 2, 6, 2, 3, 0, 1, 0, 2, 0, 2};

// H is left out, so a leading H is passed over: Hello starts at its E and gets the same code as
// Ello, 54 in hex.
inline bool IsSoundExFirst(uint32_t c) { return (c >= 'A' && c <= 'G') || (c >= 'I' && c <= 'Z'); }

// Adds the letter's digit unless it is 0 or repeats the last one added; letters without a digit do
// not reset last. Robert starts as 12 hex (R is letter 18) and gains 1 for B, 6 for R and 3 for T:
// 12163. Six digits at most, so that they and the first letter fit into 32 bits.
inline void AppendSoundEx(uint32_t c, uint32_t& value, uint32_t& last, int& count,
                          const TSoundExValues& v) {
  if (count >= 6 || c < 'B' || c > 'Z') return;
  uint32_t d = v[c - 'B'];
  if (d != 0 && d != last) {
    value = value * 16 + d;
    last = d;
    ++count;
  }
}

}  // namespace

// The tables are static, so a TSoundExSearch can keep the pointer without owning it.
const TSoundExValues* SoundExValues(TKorSoundExPronunciation Pronunciation) {
  switch (Pronunciation) {
    case TKorSoundExPronunciation::sndxFrench: return &kSoundExFrench;
    case TKorSoundExPronunciation::sndxSpanish: return &kSoundExSpanish;
    default: return &kSoundExEnglish;
  }
}

// ---- Comparisons -------------------------------------------------------------------------------

int StrICompW(const char16_t* Str1, const char16_t* Str2) {
  if (Str1 == Str2) return 0;
  if (!Str1) return -1;
  if (!Str2) return 1;
  for (;; ++Str1, ++Str2) {
    uint32_t a = *Str1, b = *Str2;
    if (a != b) {
      // The table is used only when both units are at most 255; otherwise the plain values decide,
      // and letters above Latin-1 keep their case.
      if (a > 255 || b > 255) return static_cast<int>(a) - static_cast<int>(b);
      int d = UpperAnsi7Table[a] - UpperAnsi7Table[b];
      if (d != 0) return d;
    } else if (a == 0) {
      return 0;
    }
  }
}

int StrICompNorm(const char* Str1, const char* Str2) {
  if (Str1 == Str2) return 0;
  if (!Str1) return -1;
  if (!Str2) return 1;
  U8P p1 = U8Case(Str1), p2 = U8Case(Str2);
  for (;; ++p1, ++p2) {
    uint8_t a = *p1, b = *p2;
    if (a == 0) return b == 0 ? 0 : -1;
    if (a != b) {
      int d = NormUpperTable[a] - NormUpperTable[b];
      if (d != 0) return d;
    }
  }
}

int UTF8ICompare(const char* P1, const char* P2) {
  if (P1 == P2) return 0;
  if (!P1) return -1;
  if (!P2) return 1;
  U8P p1 = U8Case(P1), p2 = U8Case(P2);
  for (;;) {
    uint32_t c1 = 0, c2 = 0;
    bool ok1 = NextChar(p1, c1);
    bool ok2 = NextChar(p2, c2);
    // A cut sequence counts as the end of its text: the text that stops first sorts first, and two
    // that stop together are equal.
    if (!ok1) return ok2 ? -1 : 0;
    if (!ok2) return 1;
    int d = static_cast<int>(CompareValue(c1)) - static_cast<int>(CompareValue(c2));
    if (d != 0) return d;
  }
}

int UTF8ICompareLen(const char* P1, const char* P2, size_t L1, size_t L2) {
  if (P1 == P2) return 0;
  if (L1 == 0 && L2 == 0) return 0;
  if (!P1 || L1 == 0) return -1;
  if (!P2 || L2 == 0) return 1;
  U8P p1 = U8Case(P1), e1 = p1 + L1, p2 = U8Case(P2), e2 = p2 + L2;
  for (;;) {
    if (p1 >= e1) return p2 >= e2 ? 0 : -1;
    if (p2 >= e2) return 1;
    uint32_t c1 = 0, c2 = 0;
    if (NextCharLen(p1, e1, c1) < 0) return -1;
    if (NextCharLen(p2, e2, c2) < 0) return 1;
    int d = static_cast<int>(CompareValue(c1)) - static_cast<int>(CompareValue(c2));
    if (d != 0) return d;
  }
}

// ---- Prefix tests and upper-cased copies -------------------------------------------------------

bool StartsWithUpper(const char* P, const char* Up) {
  // Up must already be upper-case, as only the bytes of P go through the table. A null or empty Up
  // is a prefix of any text except a null one.
  if (!P) return false;
  if (!Up) return true;
  for (U8P p = U8Case(P), u = U8Case(Up); *u; ++p, ++u)
    if (UpperAnsi7Table[*p] != *u) return false;  // the zero byte of P never matches
  return true;
}

// The first match wins, so a name that begins with another name of the list must stand before it:
// with SEL ahead of SELECT, SELECT is never returned. UpperMaxIndex is the last index, not the
// count, and null names are skipped.
int FindUpperPrefixIndex(const char* P, const char* const* Upper, int UpperMaxIndex) {
  if (!P || !Upper) return -1;
  for (int i = 0; i <= UpperMaxIndex; ++i) {
    const char* name = Upper[i];
    if (!name) continue;
    U8P p = U8Case(P), n = U8Case(name);
    bool match = true;
    int k = 0;
    for (; k < 2; ++k) {
      if (UpperAnsi7Table[p[k]] != n[k]) {
        match = false;
        break;
      }
      if (n[k] == 0) break;  // a name of fewer than two bytes: the text must end with it
    }
    if (!match) continue;
    // With k below 2 the name and the text ended together within two bytes; P + 2 could then lie
    // beyond the terminator, so it is not looked at.
    if (k < 2 || StartsWithUpper(P + 2, name + 2)) return i;
  }
  return -1;
}

// Returns 0 and leaves U in place at the end or at a cut sequence, which is what stops the
// callers' loops. Otherwise U moves past the character, and one that is not the same single byte
// in WinAnsi comes back as '?'.
uint32_t GetNextUTF8Upper(const char*& U) {
  U8P p = U8Case(U);
  uint32_t c = *p;
  if (c == 0) return 0;
  if (c < 0x80) {
    U = reinterpret_cast<const char*>(p + 1);
    return NormUpperTable[c];
  }
  if ((c & 0x20) == 0) {
    if (p[1] == 0) return 0;
    uint32_t u = Decode2(c, p[1]);
    U = reinterpret_cast<const char*>(p + 2);
    if (u <= 255 && WinAnsiUnits()[u] <= 255) return NormUpperTable[u];
    return '?';
  }
  if (p[1] == 0 || p[2] == 0) return 0;
  U = reinterpret_cast<const char*>(p + 3);
  return '?';
}

// UpperValue holds one folded byte per character. A '?' in it also matches each character that
// GetNextUTF8Upper folds to '?'. When Text ends first, the 0 returned differs from the byte still
// wanted.
bool UTF8StartsWithUpper(const char* Text, const char* UpperValue) {
  if (!Text || !UpperValue) return false;
  const char* t = Text;
  for (U8P u = U8Case(UpperValue); *u; ++u)
    if (GetNextUTF8Upper(t) != *u) return false;
  return true;
}

uint32_t GetUTF8Char(const char* P) {
  if (!P) return 0;
  U8P p = U8Case(P);
  uint32_t c = 0;
  return NextChar(p, c) ? c : 0;
}

// Works in place because no character grows: w never passes r, so unread bytes are not
// overwritten. The result can be shorter than Length, and no terminator is written.
size_t UpperCaseNormUTF8InPlace(char* Buffer, size_t Length) {
  if (!Buffer) return 0;
  uint8_t* b = reinterpret_cast<uint8_t*>(Buffer);
  size_t r = 0, w = 0;
  const uint16_t* units = WinAnsiUnits();
  while (r < Length) {
    uint32_t c = b[r];
    if (c < 0x80) {
      b[w++] = NormUpperTable[c];
      ++r;
    } else if ((c & 0x20) == 0) {
      if (Length - r < 2) break;
      uint32_t u = Decode2(c, b[r + 1]);
      // Only a character that folds to ASCII is replaced, two bytes becoming one. The others keep
      // both their bytes, case included.
      if (u <= 255 && units[u] <= 255 && NormUpperTable[u] < 0x80) {
        b[w++] = NormUpperTable[u];
      } else {
        b[w++] = b[r];
        b[w++] = b[r + 1];
      }
      r += 2;
    } else {
      if (Length - r < 3) break;
      b[w++] = b[r];
      b[w++] = b[r + 1];
      b[w++] = b[r + 2];
      r += 3;
    }
  }
  while (r < Length) b[w++] = b[r++];  // a cut sequence at the end stays as it was
  return w;
}

RawUTF8 UpperCaseNormUTF8(const RawUTF8& S) {
  RawUTF8 r(S);
  r.resize(UpperCaseNormUTF8InPlace(r.data(), r.size()));
  return r;
}

// Writes at most 250 bytes and no terminator: the caller provides that room and ends the text at
// the returned pointer.
char* UpperCopyBuffer(char* Dest, std::string_view Source) {
  size_t n = std::min<size_t>(Source.size(), 250);
  for (size_t i = 0; i < n; ++i) Dest[i] = static_cast<char>(UpperAnsi7Table[static_cast<uint8_t>(Source[i])]);
  return Dest + n;
}

char* UpperCopyWide(char* Dest, std::u16string_view Source) {
  size_t n = std::min<size_t>(Source.size(), 250);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = Source[i];
    Dest[i] = static_cast<char>(u > 254 ? '?' : UpperAnsi7Table[u]);
  }
  return Dest + n;
}

// No limit applies here: Dest needs room for the whole Source, and the caller adds the terminator.
char* UpperCopyPChar(char* Dest, const char* Source) {
  if (!Source) return Dest;
  for (U8P p = U8Case(Source); *p; ++p) *Dest++ = static_cast<char>(UpperAnsi7Table[*p]);
  return Dest;
}

// Returns the end of the copy, which is not terminated. Unlike UpperCaseNormUTF8InPlace, it also
// writes folded characters from 80 to FF hex, and it leaves out a cut sequence at the end.
char* UTF8UpperCopy(char* Dest, const char* Source, size_t SourceBytes) {
  if (!Dest || !Source) return Dest;
  U8P s = U8Case(Source);
  U8P end = s + SourceBytes;
  uint8_t* d = reinterpret_cast<uint8_t*>(Dest);
  while (s < end) {
    // Takes ASCII text four bytes at a time. A byte with its high bit set ends the run; the code
    // below then handles one character and the outer loop returns here. memcpy is used because s
    // may be unaligned.
    while (end - s >= 4) {
      uint32_t w;
      std::memcpy(&w, s, 4);
      if (w & 0x80808080u) break;
      d[0] = NormUpperTable[s[0]];
      d[1] = NormUpperTable[s[1]];
      d[2] = NormUpperTable[s[2]];
      d[3] = NormUpperTable[s[3]];
      d += 4;
      s += 4;
    }
    // Needed when the run above used up the text exactly, as with 8 ASCII bytes.
    if (s >= end) break;
    uint32_t c = *s;
    int len;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0x20) == 0) {
      if (end - s < 2) break;
      len = 2;
      c = Decode2(c, s[1]);
    } else {
      if (end - s < 3) break;
      len = 3;
      c = Decode3(c, s[1], s[2]);
    }
    if (c <= 255) {
      uint32_t f = NormUpperTable[c];
      if (f < 0x80) {
        *d++ = static_cast<uint8_t>(f);
      } else {
        // Encodes the folded character as UTF-8 again: D6 gives C3 96.
        d[0] = static_cast<uint8_t>(0xC0 | (f >> 6));
        d[1] = static_cast<uint8_t>(0x80 | (f & 0x3F));
        d += 2;
      }
    } else {
      std::memcpy(d, s, static_cast<size_t>(len));
      d += len;
    }
    s += len;
  }
  return reinterpret_cast<char*>(d);
}

// ---- Word search ---------------------------------------------------------------------------------

bool FindWinAnsiWordUpper(const char* Text, const char* UpperWord) {
  // UpperWord must already be folded. It has to match from the start of a word but need not reach
  // its end: TABLE is found in "two tables" but not in "timetable".
  if (!Text || !UpperWord) return false;
  U8P p = U8Case(Text);
  for (;;) {
    while (*p && !InWordCharSet(NormUpperTable[*p])) ++p;
    if (!*p) return false;
    // The comparison runs on q, so after a mismatch p still stands at the start of the word and
    // the rest of it can be skipped.
    U8P q = p;
    U8P w = U8Case(UpperWord);
    while (*w && NormUpperTable[*q] == *w) {
      ++q;
      ++w;
    }
    if (!*w) return true;
    while (*p && InWordCharSet(NormUpperTable[*p])) ++p;
  }
}

namespace {
// One character for FindUTF8WordUpper: its folded value and whether it is a word character;
// false at the end.
bool NextWordChar(U8P& p, uint32_t& folded, bool& word) {
  uint32_t c = *p;
  if (c == 0) return false;
  if (c < 0x80) {
    folded = NormUpperTable[c];
    ++p;
  } else if ((c & 0x20) == 0) {
    if (p[1] == 0) return false;
    uint32_t u = Decode2(c, p[1]);
    folded = u <= 255 ? NormUpperTable[u] : '?';
    p += 2;
    word = u <= 255 && InWordCharSet(folded);
    return true;
  } else {
    if (p[1] == 0 || p[2] == 0) return false;
    // Characters above Latin-1 separate words here, whatever they are, so word is set directly and
    // not asked of the table.
    folded = '?';
    p += 3;
    word = false;
    return true;
  }
  word = InWordCharSet(folded);
  return true;
}
}  // namespace

bool FindUTF8WordUpper(const char* Text, const char* UpperWord) {
  if (!Text || !UpperWord) return false;
  U8P p = U8Case(Text);
  uint32_t f;
  bool word;
  for (;;) {
    // Skip separators up to the start of a word.
    U8P start;
    for (;;) {
      // NextWordChar moves p past the first character of the word, so its position is kept for the
      // comparison, which has to begin there.
      start = p;
      if (!NextWordChar(p, f, word)) return false;
      if (word) break;
    }
    // Compare the word with UpperWord.
    U8P q = start;
    U8P w = U8Case(UpperWord);
    while (*w) {
      // At the end of the text f still holds an earlier character, so the result must be tested
      // before f.
      if (!NextWordChar(q, f, word) || f != *w) break;
      ++w;
    }
    if (!*w) return true;
    // Skip the rest of the word.
    for (;;) {
      if (!NextWordChar(p, f, word)) return false;
      if (!word) break;
    }
  }
}

// P may stand inside a word or between two. The first loop reads the rest of the word and the
// separator after it, the second the remaining separators: from the b of "ab, cd" the result is
// the c. Null when no further word starts.
const char* FindNextUTF8WordBegin(const char* P) {
  if (!P) return nullptr;
  const char* q = P;
  for (;;) {
    uint32_t c = GetNextUTF8Upper(q);
    if (c == 0) return nullptr;
    if (!InWordCharSet(c)) break;
  }
  for (;;) {
    const char* before = q;
    uint32_t c = GetNextUTF8Upper(q);
    if (c == 0) return nullptr;
    if (InWordCharSet(c)) return before;
  }
}

// Tries Text itself first, even when it does not stand at a word start, then each later word
// start: BLU is found at the second try in "the blue sky". An empty UpperWord finds nothing.
bool FindUTF8WordPrefixUpper(const char* Text, const char* UpperWord) {
  if (!Text || !UpperWord || !*UpperWord) return false;
  const char* p = Text;
  while (p) {
    if (UTF8StartsWithUpper(p, UpperWord)) return true;
    p = FindNextUTF8WordBegin(p);
  }
  return false;
}

namespace {
// Made once and kept for the life of the process. Null when the system cannot provide this locale,
// and SameUnitNoCase then ignores case for ASCII only. Passing it explicitly keeps the process's
// current locale out of the result.
locale_t UnicodeCaseLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool SameUnitNoCase(char16_t a, char16_t b) {
  if (a == b) return true;
  // Half of a surrogate pair is no character by itself, so it matches only the identical unit.
  if ((a >= 0xD800 && a <= 0xDFFF) || (b >= 0xD800 && b <= 0xDFFF)) return false;
  locale_t loc = UnicodeCaseLocale();
  if (!loc) return a < 128 && b < 128 && UpperAnsi7Table[a] == UpperAnsi7Table[b];
  // Both directions are tried because some letters share only one form: the Kelvin sign 212A and k
  // agree in lower case but not in upper case.
  return towupper_l(a, loc) == towupper_l(b, loc) || towlower_l(a, loc) == towlower_l(b, loc);
}

// Units above 126 are accepted before the table is asked, so letters of any script belong to
// words.
inline bool UnicodeWordStart(char16_t u) { return u > 126 || InWordCharSet(u); }
inline bool UnicodeWordPart(char16_t u) { return u >= 126 || InWordCharSet(u); }
}  // namespace

// Text ends at a zero unit, while Word is taken by its length alone. A word of Text matches when
// it begins with Word, so "table" is found in "Tables".
bool FindUnicodeWord(const char16_t* Text, const char16_t* Word, size_t WordLength) {
  if (!Text || !Word || WordLength == 0) return false;
  const char16_t* p = Text;
  for (;;) {
    while (*p && !UnicodeWordStart(*p)) ++p;
    if (!*p) return false;
    const char16_t* start = p;
    while (*p && UnicodeWordPart(*p)) ++p;
    // Shorter words are passed over, which keeps start[i] within the word during the comparison.
    if (static_cast<size_t>(p - start) >= WordLength) {
      size_t i = 0;
      while (i < WordLength && SameUnitNoCase(start[i], Word[i])) ++i;
      if (i == WordLength) return true;
    }
  }
}

// ---- Sound-alike codes ----------------------------------------------------------------------------

uint32_t SoundExFirstLetterAnsi(const char*& P) {
  // Leaves P just after the letter found, or on the terminator when there is none. Digits,
  // separators and H on the way are skipped.
  if (!P) return 0;
  for (;;) {
    uint8_t c = static_cast<uint8_t>(*P);
    if (c == 0) return 0;
    ++P;
    uint32_t f = NormUpperTable[c];
    if (IsSoundExFirst(f)) return f;
  }
}

// Value comes in holding the number of the first letter, and the digits are shifted in behind it.
// P is left on the byte that ended the word.
void SoundExComputeAnsi(const char*& P, uint32_t& Value, const TSoundExValues& Values) {
  if (!P) return;
  uint32_t last = 0;
  int count = 0;
  // The whole word is read, so that P ends after it even when six digits came first.
  for (;;) {
    uint32_t f = NormUpperTable[static_cast<uint8_t>(*P)];
    if (!InWordCharSet(f)) break;
    ++P;
    AppendSoundEx(f, Value, last, count, Values);
  }
}

uint32_t SoundExAnsi(const char* A, const char** Next, TKorSoundExPronunciation Lang) {
  if (!A) {
    if (Next) *Next = nullptr;
    return 0;
  }
  const char* p = A;
  uint32_t c = SoundExFirstLetterAnsi(p);
  uint32_t v = 0;
  if (c != 0) {
    // A to Z become 1 to 26, so a word with a usable letter never has the code 0, which is left to
    // mean that none was found.
    v = c - 64;
    SoundExComputeAnsi(p, v, *SoundExValues(Lang));
  }
  if (Next) *Next = p;
  return v;
}

uint32_t SoundExFirstLetterUTF8(const char*& U) {
  if (!U) return 0;
  for (;;) {
    uint32_t c = GetNextUTF8Upper(U);
    if (c == 0) return 0;
    if (IsSoundExFirst(c)) return c;
  }
}

void SoundExComputeUTF8(const char*& U, uint32_t& Value, const TSoundExValues& Values) {
  if (!U) return;
  uint32_t last = 0;
  int count = 0;
  for (;;) {
    uint32_t c = GetNextUTF8Upper(U);  // the character that ends the word is consumed
    if (!InWordCharSet(c)) break;
    AppendSoundEx(c, Value, last, count, Values);
  }
}

namespace {
// The first word start at or after U; null when none.
const char* WordStartFrom(const char* U) {
  // GetNextUTF8Upper moves U past the character it returns, so the position before each call is
  // kept to point at the word's first letter.
  for (;;) {
    const char* before = U;
    uint32_t c = GetNextUTF8Upper(U);
    if (c == 0) return nullptr;
    if (InWordCharSet(c)) return before;
  }
}
}  // namespace

// With "Robert Smith", Next is set to the S of Smith; after the last word it becomes null, which
// can end a loop over the words.
uint32_t SoundExUTF8(const char* U, const char** Next, TKorSoundExPronunciation Lang) {
  if (!U) {
    if (Next) *Next = nullptr;
    return 0;
  }
  const char* p = U;
  uint32_t c = SoundExFirstLetterUTF8(p);
  uint32_t v = 0;
  if (c != 0) {
    v = c - 64;
    SoundExComputeUTF8(p, v, *SoundExValues(Lang));
  }
  // The word and the character that ended it are consumed: the next word starts at or after p.
  if (Next) *Next = WordStartFrom(p);
  return v;
}

// UpperValue is read as single bytes, not as UTF-8. Its first letter is stored beside the code so
// that a search can reject most words without computing theirs. On failure Search is left
// unchanged.
bool SoundExPrepareUTF8(TSoundExSearch& Search, const char* UpperValue, TKorSoundExPronunciation Lang) {
  if (!UpperValue) return false;
  const char* p = UpperValue;
  uint32_t first = SoundExFirstLetterAnsi(p);
  uint32_t v = SoundExAnsi(UpperValue, nullptr, Lang);
  if (v == 0) return false;
  Search.Search = v;
  Search.FirstChar = first;
  Search.SoundEx = SoundExValues(Lang);
  return true;
}

// Looks for a word whose code equals the prepared one. The codes must agree entirely, but letters
// after the sixth digit no longer change them.
bool SoundExSearchUTF8(const TSoundExSearch& Search, const char* U) {
  if (!U || !Search.SoundEx || Search.Search == 0) return false;
  const char* p = U;
  for (;;) {
    uint32_t c = SoundExFirstLetterUTF8(p);
    if (c == 0) return false;
    // A code contains its first letter, so a word starting with another one cannot match and is
    // only skipped to its end.
    if (c == Search.FirstChar) {
      uint32_t v = c - 64;
      SoundExComputeUTF8(p, v, *Search.SoundEx);
      if (v == Search.Search) return true;
    } else {
      for (;;) {
        uint32_t f = GetNextUTF8Upper(p);
        if (f == 0) return false;
        if (!InWordCharSet(f)) break;
      }
    }
    for (;;) {
      // Reading a character consumes it, so p is set back to the start of the next word; otherwise
      // its first letter would be lost to the next round.
      const char* before = p;
      uint32_t f = GetNextUTF8Upper(p);
      if (f == 0) return false;
      if (InWordCharSet(f)) {
        p = before;
        break;
      }
    }
  }
}

}  // namespace kor
