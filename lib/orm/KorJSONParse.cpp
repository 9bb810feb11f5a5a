#include "lib/orm/KorJSONParse.h"

#include <cstdint>
#include <string>

#include "lib/orm/KorCase.h"

namespace kor {

namespace {

inline bool IsWhite(char c) { return c >= 1 && c <= 32; }
inline bool IsEndByte(char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ']' || c == '}';
}
inline uint8_t Up(char c) { return UpperAnsi7Table[static_cast<uint8_t>(c)]; }
inline bool JsonIsDigit(char c) { return c >= '0' && c <= '9'; }

// Unescapes the string whose first byte after the opening quote is at P, in place. Returns the
// position after the closing quote, or null when the text ends first; the unescaped text is ended
// by a zero byte either way.
char* UnescapeInPlace(char* P) {
  char* D = P;
  for (;;) {
    char c = *P;
    if (c == 0) {
      *D = 0;
      return nullptr;
    }
    if (c == '"') {
      *D = 0;
      return P + 1;
    }
    if (c != '\\') {
      *D++ = c;
      ++P;
      continue;
    }
    c = P[1];
    switch (c) {
      case 0:
        *D = 0;
        return nullptr;
      case 'b': *D++ = 8; P += 2; break;
      case 't': *D++ = 9; P += 2; break;
      case 'n': *D++ = 10; P += 2; break;
      case 'f': *D++ = 12; P += 2; break;
      case 'r': *D++ = 13; P += 2; break;
      case 'u': {
        uint32_t u = 0;
        bool ok = true;
        for (int i = 2; i < 6; ++i) {
          uint8_t h = HexValueTable[static_cast<uint8_t>(P[i])];
          if (h > 15) {
            ok = false;
            break;
          }
          u = u << 4 | h;
        }
        if (!ok) {
          // Not an escape: a '?' and the characters after the 'u' as they are.
          *D++ = '?';
          P += 2;
          break;
        }
        if (u <= 0x7F) {
          *D++ = static_cast<char>(u);
        } else if (u <= 0x7FF) {
          *D++ = static_cast<char>(0xC0 | (u >> 6));
          *D++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
          *D++ = static_cast<char>(0xE0 | (u >> 12));
          *D++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          *D++ = static_cast<char>(0x80 | (u & 0x3F));
        }
        P += 6;
        break;
      }
      default:
        *D++ = c;
        P += 2;
        break;
    }
  }
}

}  // namespace

char* GetJSONFieldOrEnd(char* P, char** After, bool* WasString, char* EndOfObject) {
  if (WasString) *WasString = false;
  if (After) *After = nullptr;
  if (EndOfObject) *EndOfObject = 0;
  if (!P) return nullptr;
  while (IsWhite(*P)) ++P;
  if (!*P) return nullptr;
  char* result = nullptr;
  if (Up(P[0]) == 'N' && Up(P[1]) == 'U' && Up(P[2]) == 'L' && Up(P[3]) == 'L' && IsEndByte(P[4])) {
    P += 4;
  } else if (Up(P[0]) == 'F' && Up(P[1]) == 'A' && Up(P[2]) == 'L' && Up(P[3]) == 'S' && Up(P[4]) == 'E' &&
             IsEndByte(P[5])) {
    result = P;
    P += 5;
    result[0] = '0';
    result[1] = 0;
  } else if (Up(P[0]) == 'T' && Up(P[1]) == 'R' && Up(P[2]) == 'U' && Up(P[3]) == 'E' && IsEndByte(P[4])) {
    result = P;
    P += 4;
    result[0] = '1';
    result[1] = 0;
  } else if (*P == '"') {
    result = P + 1;
    P = UnescapeInPlace(P + 1);
    if (!P) return nullptr;  // no closing quote: not a value
    if (WasString) *WasString = true;
  } else if (*P == '-' || (*P >= '1' && *P <= '9') || (*P == '0' && !JsonIsDigit(P[1]))) {
    result = P++;
    // Exponents included, so that white space after any number ends its text.
    while (JsonIsDigit(*P) || *P == '+' || *P == '-' || *P == '.' || *P == 'e' || *P == 'E') ++P;
    if (IsWhite(*P)) *P++ = 0;
    if (!*P) return result;
  } else {
    return nullptr;
  }
  while (*P && *P != ',' && *P != ':' && *P != ']' && *P != '}') ++P;
  if (!*P) return result;
  if (EndOfObject) *EndOfObject = *P;
  *P++ = 0;
  if (After) *After = P;
  return result;
}

char* GetJSONField(char* P, char** Next, bool* WasString, char* EndOfObject) {
  char* after = nullptr;
  char* result = GetJSONFieldOrEnd(P, &after, WasString, EndOfObject);
  if (Next) *Next = after && *after ? after : nullptr;
  return result;
}

namespace {

// The next value at P, nested arrays and objects taken whole when Nested. After: the byte after the
// separator (null when none was found); Sep: the separator (0 when none).
char* NextValue(char* P, bool Nested, char** After, bool* WasString, char* Sep) {
  *After = nullptr;
  *Sep = 0;
  *WasString = false;
  if (Nested && P) {
    char* v = P;
    while (IsWhite(*v)) ++v;
    if (*v == '[' || *v == '{') {
      char* end = const_cast<char*>(JSONSkipObjectOrArray(v));
      if (!end) return nullptr;
      // The nested text ends at the byte after its closing bracket; blanks before the separator
      // are passed over.
      char* s = end;
      while (IsWhite(*s)) ++s;
      char c = *s;
      *end = 0;
      if (c) {
        *Sep = c;
        *s = 0;
        *After = s + 1;
      }
      return v;
    }
  }
  return GetJSONFieldOrEnd(P, After, WasString, Sep);
}

// Same property name: the same bytes with ASCII letters folded.
bool SameName(const char* A, std::string_view Name) {
  size_t i = 0;
  for (; i < Name.size(); ++i)
    if (!A[i] || Up(A[i]) != Up(Name[i])) return false;
  return A[i] == 0;
}

// Walks the members of the object at (or after) P, handing each to OnMember(name, value,
// wasString), which returns False to stop. Returns the position after the object (the empty text
// at its end when the text ends there), the position after the member where OnMember stopped, or
// null when the object is malformed or ends before its closing brace.
template <class F>
char* DecodeMembers(char* P, bool Nested, F&& OnMember) {
  if (!P) return nullptr;
  while (*P && *P != '{') ++P;
  if (!*P) return nullptr;
  ++P;
  while (IsWhite(*P)) ++P;
  if (*P == '}') return P + 1;  // the empty object
  for (;;) {
    char* after = nullptr;
    bool wasString = false;
    char sep = 0;
    char* name = GetJSONFieldOrEnd(P, &after, &wasString, &sep);
    if (!name || !wasString || sep != ':') return nullptr;
    P = after;
    char* value = NextValue(P, Nested, &after, &wasString, &sep);
    if (sep != ',' && sep != '}') return nullptr;
    bool goOn = OnMember(name, value, wasString);
    if (sep == '}') return after;
    if (!*after) return nullptr;  // a ',' that ends the text leaves the object open
    if (!goOn) return after;
    P = after;
  }
}

}  // namespace

char* GetJSONFieldOrNested(char*& P, char* EndOfObject, bool* WasString, bool HandleValuesAsObjectOrArray) {
  char* after = nullptr;
  bool wasString = false;
  char sep = 0;
  char* result = NextValue(P, HandleValuesAsObjectOrArray, &after, &wasString, &sep);
  if (WasString) *WasString = wasString;
  if (EndOfObject) *EndOfObject = sep;
  P = after && *after ? after : nullptr;
  return result;
}

char* JSONDecode(char* P, std::span<const std::string_view> Names, TPUTF8CharDynArray& Values,
                 bool HandleValuesAsObjectOrArray) {
  Values.assign(Names.size(), nullptr);
  return DecodeMembers(P, HandleValuesAsObjectOrArray, [&](char* name, char* value, bool) {
    for (size_t i = 0; i < Names.size(); ++i)
      if (SameName(name, Names[i])) {
        Values[i] = value;
        break;
      }
    return true;
  });
}

char* JSONDecode(std::string& JSON, std::span<const std::string_view> Names, TPUTF8CharDynArray& Values,
                 bool HandleValuesAsObjectOrArray) {
  // The caller's own buffer is decoded: data() of a non-const string is never shared.
  return JSONDecode(JSON.data(), Names, Values, HandleValuesAsObjectOrArray);
}

bool JSONDecodeField(char* P, std::string_view FieldName, bool* WasString, std::string& Value,
                     bool HandleValuesAsObjectOrArray) {
  Value.clear();
  if (WasString) *WasString = false;
  bool found = false;
  DecodeMembers(P, HandleValuesAsObjectOrArray, [&](char* name, char* value, bool wasString) {
    if (!SameName(name, FieldName)) return true;
    found = true;
    if (value) Value = value;
    if (WasString) *WasString = wasString;
    return false;
  });
  return found;
}

bool IsJSONStringValue(const char* P) {
  if (!P) return false;
  while (IsWhite(*P)) ++P;
  if (Up(P[0]) == 'N' && Up(P[1]) == 'U' && Up(P[2]) == 'L' && Up(P[3]) == 'L' && IsEndByte(P[4])) return false;
  if (Up(P[0]) == 'T' && Up(P[1]) == 'R' && Up(P[2]) == 'U' && Up(P[3]) == 'E' && IsEndByte(P[4])) return false;
  if (Up(P[0]) == 'F' && Up(P[1]) == 'A' && Up(P[2]) == 'L' && Up(P[3]) == 'S' && Up(P[4]) == 'E' &&
      IsEndByte(P[5]))
    return false;
  if (*P == '-' && JsonIsDigit(P[1])) {
    ++P;
  } else if (!((*P >= '1' && *P <= '9') || (*P == '0' && !JsonIsDigit(P[1])))) {
    return true;
  }
  while (JsonIsDigit(*P)) ++P;
  if (*P == '.') {
    if (!JsonIsDigit(P[1])) return true;
    ++P;
    while (JsonIsDigit(*P)) ++P;
  }
  if (*P == 'E' || *P == 'e') {
    ++P;
    if (*P == '+' || *P == '-') ++P;
    if (!JsonIsDigit(*P)) return true;
    while (JsonIsDigit(*P)) ++P;
  }
  while (IsWhite(*P)) ++P;
  return *P != 0;
}

const char* JSONSkipArrayItems(const char* P, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i) {
    if (!P) return nullptr;
    if (*P == '"') {
      P = GotoEndOfJSONString(P);
      if (!P) return nullptr;
      ++P;
    }
    while (*P && *P != ',' && *P != ']') ++P;
    if (!*P) return nullptr;
    if (*P == ']' && i + 1 < Count) return nullptr;  // the array ends before Count items
    ++P;
    while (*P == ' ') ++P;
  }
  return P;
}

const char* GotoEndOfJSONString(const char* P) {
  if (!P || *P != '"') return nullptr;
  ++P;
  for (;;) {
    char c = *P;
    if (c == 0) return nullptr;
    if (c == '\\') {
      if (P[1] == 0) return nullptr;
      P += 2;
      continue;
    }
    if (c == '"') return P;
    ++P;
  }
}

const char* JSONSkipObjectOrArray(const char* P) {
  if (!P) return nullptr;
  while (IsWhite(*P)) ++P;
  char closer = *P == '[' ? ']' : *P == '{' ? '}' : 0;
  if (!closer) return nullptr;
  ++P;
  auto word = [&P](const char* up) {
    size_t i = 0;
    for (; up[i]; ++i)
      if (Up(P[i]) != static_cast<uint8_t>(up[i])) return false;
    P += i;
    return true;
  };
  for (;;) {
    while (IsWhite(*P)) ++P;
    char c = *P;
    if (c == closer) return P + 1;
    switch (c) {
      case '"':
        P = GotoEndOfJSONString(P);
        if (!P) return nullptr;
        ++P;
        break;
      case '+': case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        ++P;
        while (JsonIsDigit(*P) || *P == '.' || *P == 'E' || *P == 'e') ++P;
        break;
      case ':':
        if (closer != '}') return nullptr;
        ++P;
        break;
      case ',': ++P; break;
      case '[':
      case '{':
        P = JSONSkipObjectOrArray(P);
        if (!P) return nullptr;
        break;
      case 'f': case 'F':
        if (!word("FALSE")) return nullptr;
        break;
      case 't': case 'T':
        if (!word("TRUE")) return nullptr;
        break;
      case 'n': case 'N':
        if (!word("NULL")) return nullptr;
        break;
      default: return nullptr;
    }
  }
}

}  // namespace kor
