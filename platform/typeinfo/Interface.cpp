/*
 * Converts GUIDs between text and fields, and picks one method's parameter names and marks out of
 * an interface's signature text. The two jobs share no state. MethodOf in the header calls
 * SignatureParams and matches the returned entries by position with the C++ parameters, so order
 * and count matter.
 */
#include "platform/typeinfo/Interface.h"

#include <cstdio>

namespace plat {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool TextToGUID(std::string_view Text, TGUID& GUID) {
  // Braces come off only as a pair; with just one the length is 37 and the next test rejects it.
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}') Text = Text.substr(1, 36);
  if (Text.size() != 36) return false;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (Text[i] != '-') return false;
      i++;
      continue;
    }
    // The groups between hyphens have even lengths, so a pair never straddles a hyphen and i + 1
    // stays within the 36 characters.
    const int hi = HexValue(Text[i]), lo = HexValue(Text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // GUID is written only after the whole text has parsed, so a failure leaves it unchanged.
  GUID.D1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  GUID.D2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  GUID.D3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(GUID.D4, bytes + 8, 8);
  return true;
}

std::string GUIDToText(const TGUID& G) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3, G.D4[0],
                G.D4[1], G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
  return buf;
}

namespace typeinfo_detail {

// "Add(n1, n2) Swap(var a, out b)": the entries of one method, found by its exact name.
std::vector<std::pair<std::string, TParamDirection>> SignatureParams(std::string_view S, std::string_view Method,
                                                                     bool& Found) {
  std::vector<std::pair<std::string, TParamDirection>> result;
  Found = false;
  size_t i = 0;
  while (i < S.size()) {
    while (i < S.size() && (IsBlank(S[i]) || S[i] == ';')) i++;
    const size_t nameStart = i;
    while (i < S.size() && S[i] != '(') i++;
    if (i >= S.size()) break;
    std::string_view name = S.substr(nameStart, i - nameStart);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    const size_t close = S.find(')', i);
    if (close == std::string_view::npos) break;
    std::string_view list = S.substr(i + 1, close - i - 1);
    i = close + 1;
    // i is already past the closing parenthesis, so scanning resumes at the next method.
    if (name != Method) continue;
    Found = true;
    size_t p = 0;
    // For "n1, n2" p goes 0, 3, 7 and the loop ends; an empty list gets one pass that adds
    // nothing, with Found still true.
    while (p <= list.size()) {
      size_t comma = list.find(',', p);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view item = list.substr(p, comma - p);
      p = comma + 1;
      while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
      while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
      if (item.empty()) continue;
      TParamDirection dir = pdConst;
      // The trailing space is part of the test, so a parameter named "output" keeps its whole
      // name.
      if (item.starts_with("out ")) dir = pdOut, item.remove_prefix(4);
      else if (item.starts_with("var ")) dir = pdVar, item.remove_prefix(4);
      while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
      result.emplace_back(std::string(item), dir);
    }
    return result;
  }
  return result;
}

}  // namespace typeinfo_detail
}  // namespace plat
