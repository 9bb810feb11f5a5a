#include "lib/orm/KorJSONParse.h"

#include <cstdint>

#include "lib/orm/KorCase.h"

namespace kor {

namespace {

inline bool IsWhite(char c) { return c >= 1 && c <= 32; }
inline bool IsEndByte(char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ']' || c == '}';
}
inline uint8_t Up(char c) { return UpperAnsi7Table[static_cast<uint8_t>(c)]; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
    if (WasString) *WasString = true;
    result = P + 1;
    P = UnescapeInPlace(P + 1);
    if (!P) return result;
  } else if (*P == '-' || (*P >= '1' && *P <= '9') || (*P == '0' && !IsDigit(P[1]))) {
    result = P++;
    while (IsDigit(*P) || *P == '+' || *P == '-' || *P == '.') ++P;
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
        while (IsDigit(*P) || *P == '.' || *P == 'E' || *P == 'e') ++P;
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
