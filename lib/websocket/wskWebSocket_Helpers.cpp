/*
 * Implements the byte stream, the delimited list and the text conversions that the rest of the
 * library builds on. The stream keeps its position within its size, and both reading and
 * overwriting count on that. Text passes between UTF-8 and the ANSI code page only through the
 * platform helpers, while the case-blind tests compare lower-cased bytes. Malformed hexadecimal or
 * integer text raises EConvertError instead of giving a partial value.
 */
#include "lib/websocket/wskWebSocket_Helpers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "lib/orm/KorBase64.h"
#include "platform/CodePage.h"

namespace wsk {

void TMemoryStream::Write(std::string_view bytes) {
  if (FPosition == FBytes.size()) {
    FBytes.append(bytes);
  } else {
    // Writing inside the stream overwrites and grows it only by what is lacking: with "abcde" at
    // position 3, writing "XYZ" resizes to 6 and leaves "abcXYZ" at position 6.
    if (FPosition + bytes.size() > FBytes.size()) FBytes.resize(FPosition + bytes.size());
    std::copy(bytes.begin(), bytes.end(), FBytes.begin() + static_cast<ptrdiff_t>(FPosition));
  }
  FPosition += bytes.size();
}

std::string TMemoryStream::Read(size_t count) {
  // The subtraction needs a position not above the size. Code that shortens the content through
  // Bytes() must therefore reset the position, as KeepStreamTail does.
  count = std::min(count, FBytes.size() - FPosition);
  std::string out = FBytes.substr(FPosition, count);
  FPosition += count;
  return out;
}

TwskStringStream TwskStringStream::FromText(std::string_view utf8) {
  TwskStringStream s;
  s.Assign(plat::Utf8ToAnsi(utf8));
  return s;
}

std::string TwskStringStream::DataString() const { return plat::AnsiToUtf8(Bytes()); }

void TwskDelimitedStringList::SetDelimitedText(std::string_view text) {
  Items.clear();
  // An empty text gives no items, but empty parts of other texts are kept: "a,,b" gives three
  // items and "a," gives two, the last one empty.
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(Delimiter, start);
    if (at == std::string_view::npos) {
      Items.emplace_back(text.substr(start));
      break;
    }
    Items.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string TwskDelimitedStringList::DelimitedText() const {
  std::string out;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) out += Delimiter;
    out += Items[i];
  }
  return out;
}

int TwskDelimitedStringList::IndexOf(std::string_view item) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (SameText(Items[i], item)) return static_cast<int>(i);
  return -1;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string HexToString(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // The bound i + 1 drops a lone last digit. For "4A" the digits are 4 and 10, giving the byte 4 *
  // 16 + 10 = 74.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0)
      throw EConvertError("'" + std::string(hex.substr(i, 2)) + "' is not a valid hexadecimal value");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string GetBase64FromHex(std::string_view hex) {
  const std::string bytes = HexToString(hex);
  return std::string(kor::BinToBase64(bytes));
}

std::string NewGuidText() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; any other result must not go on, as the buffer would not
  // hold random bytes.
  if (RAND_bytes(b, sizeof b) != 1) throw TwskWSException("No random bytes for a GUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4 (random)
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string BytesStreamToString(const TMemoryStream& stream) {
  // Takes the whole content whatever the position. An empty result can mean either an empty stream
  // or invalid UTF-8.
  return plat::IsValidUtf8(stream.Bytes()) ? stream.Bytes() : std::string();
}

void KeepStreamTail(TMemoryStream& stream, size_t count) {
  std::string& b = stream.Bytes();
  // With 10 bytes and a count of 3, the first 7 are erased; a count at or above the size erases
  // nothing.
  if (count < b.size()) b.erase(0, b.size() - count);
  stream.SetPosition(0);
}

std::string EncodeBase64(std::string_view utf8) {
  return std::string(kor::BinToBase64(plat::Utf8ToAnsi(utf8)));
}

std::string StringReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty search text would be found at start each time without moving on, so the loop would
  // never end.
  if (from.empty()) return std::string(text);
  size_t start = 0;
  while (true) {
    const size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    // The search goes on behind the match in the source, so inserted text is never searched again
    // and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string EscapeQuotes(std::string_view text) { return StringReplaceAll(text, "\"", "\\\""); }
std::string UnescapeQuotes(std::string_view text) { return StringReplaceAll(text, "\\\"", "\""); }

std::string LowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters, because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ContainsText(std::string_view text, std::string_view sub) {
  return LowerCase(text).find(LowerCase(sub)) != std::string::npos;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerCase(a) == LowerCase(b);
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  // Iterative glob with one back-tracking point for the last '*'.
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    // A '*' in the mask is kept out of the literal comparison, so that it acts as a wildcard even
    // when the name has a '*' at that place.
    if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && eq(mask[m], name[n])))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching restarts behind it. For
      // "abcb" with "*b", the first 'b' uses up the mask too early, so the star grows until the
      // last 'b' matches.
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::string Trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && static_cast<unsigned char>(text[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(text[b - 1]) <= ' ') --b;
  return std::string(text.substr(a, b - a));
}

int StrToInt(std::string_view text) {
  const std::string t = Trim(text);
  int value = 0;
  const char* first = t.data();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (!t.empty() && t[0] == '+') ++first;
  const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
  // Checking end rejects trailing characters such as in "12a"; ec covers texts without digits and
  // values outside the range of int.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

}  // namespace wsk
