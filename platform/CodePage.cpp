/*
 * Converts text between UTF-8, UTF-16 and numbered code pages, replacing what cannot be carried
 * over by U+FFFD or '?'. A page number is resolved first, then takes one of three paths: the UTF-8
 * code written here, a lookup for pages that have a single-byte table, or a pooled iconv converter
 * with UTF-16LE on its other side. One-shot decoding to UTF-16 runs through the same incremental
 * decoder that streams use, so both treat bad and cut-off bytes alike. The converter pool, the
 * reverse tables and the availability answers are shared between threads, each behind its own
 * mutex.
 */
#include "platform/CodePage.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/CodePageTables.h"

namespace plat {
namespace {

// Turns the CP_ACP alias (0) into a real page number. The table search and the iconv names know
// nothing of the alias, so this has to run before either is used.
int Resolve(int codePage) { return codePage == CP_ACP ? SystemAnsiCodePage() : codePage; }

// A nullptr result is the sign for callers to go to iconv instead. Index a found table with byte -
// 0x80.
const char16_t* FindTable(int codePage) {
  for (int i = 0; i < detail::kSingleByteTableCount; ++i)
    if (detail::kSingleByteTables[i].codePage == codePage) return detail::kSingleByteTables[i].high;
  return nullptr;
}

// Reverse map of a single-byte table (Unicode -> byte), built once per page.
const std::unordered_map<char16_t, char>& ReverseTable(int codePage) {
  // The lock covers lookup and building, so two threads asking for a new page cannot fill it at
  // once. The returned reference outlives the lock: a finished entry is neither changed nor
  // erased, and an unordered_map does not move its elements when it grows.
  static std::mutex m;
  static std::unordered_map<int, std::unordered_map<char16_t, char>> cache;
  std::lock_guard lock(m);
  auto it = cache.find(codePage);
  if (it != cache.end()) return it->second;
  auto& rev = cache[codePage];
  // The page must have a table; both callers test FindTable before they come here.
  const char16_t* high = FindTable(codePage);
  for (int b = 0; b < 128; ++b) {
    char16_t c = high[b];
    // U+FFFD marks a byte without a character and is left out, so encoding U+FFFD itself gives
    // '?'. If two bytes shared a character, emplace would keep the lower one. Example: with U+2026
    // in high[5], the map gives byte 0x85.
    if (c != 0xFFFD) rev.emplace(c, static_cast<char>(0x80 + b));
  }
  return rev;
}

std::string IconvName(int cp) {
  switch (cp) {
    case CP_UTF8: return "UTF-8";
    case CP_UTF7: return "UTF-7";
    case CP_UTF16LE: return "UTF-16LE";
    case CP_UTF16BE: return "UTF-16BE";
    case CP_UTF32LE: return "UTF-32LE";
    case CP_UTF32BE: return "UTF-32BE";
    case CP_ASCII: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 10000: return "MACINTOSH";
    case 20932:
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 50220:
    case 50221:
    case 50222: return "ISO-2022-JP";
    case 936: return "CP936";
    case 51936: return "EUC-CN";
    case 51950: return "EUC-TW";
    case 950: return "CP950";
    default:
      // The part number is the offset from 28590: page 28605 gives ISO-8859-15.
      if (cp >= 28591 && cp <= 28606) return "ISO-8859-" + std::to_string(cp - 28590);
      return "CP" + std::to_string(cp);
  }
}

// Opening a converter loads and links its module, which costs far more than converting a line of
// text: converters are kept in a pool once opened, each lent to one user at a time and reset before
// it is lent again.
class IconvPool {
 public:
  iconv_t Take(const std::string& to, const std::string& from) {
    // The line break keeps the two names apart, so different pairs cannot run together into one
    // key.
    const std::string key = to + '\n' + from;
    {
      std::lock_guard lock(mutex_);
      auto it = free_.find(key);
      if (it != free_.end() && !it->second.empty()) {
        iconv_t h = it->second.back();
        it->second.pop_back();
        return h;
      }
    }
    // The lock is already released, so a slow open does not hold up other threads. The result can
    // be (iconv_t)-1, which a caller must test before converting.
    return iconv_open(to.c_str(), from.c_str());
  }
  // Takes ownership of h back. The names must be those given to Take, or a later user would be
  // lent a converter for another pair.
  void Give(const std::string& to, const std::string& from, iconv_t h) {
    // A failed open is ignored, so a decoder can hand back its handle without looking at it.
    if (h == reinterpret_cast<iconv_t>(-1)) return;
    iconv(h, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    std::lock_guard lock(mutex_);
    auto& free = free_[to + '\n' + from];
    // A handful per code page covers the threads that convert at once; more are closed.
    if (free.size() < 8) {
      free.push_back(h);
      return;
    }
    iconv_close(h);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<iconv_t>> free_;
};

IconvPool& Pool() {
  // Never destroyed: a decoder that is itself a static object may give its converter back late.
  static IconvPool* const pool = new IconvPool;
  return *pool;
}

// Asks iconv once per page and remembers the answer, a refusal included. The direction tried is
// from the page to UTF-16LE.
bool IconvAvailable(int cp) {
  static std::mutex m;
  static std::unordered_map<int, bool> known;
  std::lock_guard lock(m);
  auto it = known.find(cp);
  if (it != known.end()) return it->second;
  iconv_t h = iconv_open("UTF-16LE", IconvName(cp).c_str());
  bool ok = h != reinterpret_cast<iconv_t>(-1);
  if (ok) iconv_close(h);
  known[cp] = ok;
  return ok;
}


void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 less 0x10000 is 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
    // give 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

}  // namespace

// The lead byte sets the length and its first bits, then each continuation byte adds six: E2 82 AC
// goes 0x2, 0x82, 0x20AC. i advances by at least one byte whatever the result, which is what ends
// the loops of the callers.
int32_t NextUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  int32_t cp;
  // Range allowed for the second byte. Narrowing it for four lead bytes rejects overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4) without a check on the finished code
  // point.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return -1;
    }
    unsigned char cc = static_cast<unsigned char>(s[j]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      // i stops on the offending byte without consuming it, since it may start a character of its
      // own: E2 41 gives -1, then 'A'.
      i = j;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i = j;
  return cp;
}

int SystemAnsiCodePage() { return 1252; }

int CodePageOfCharset(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    // Upper-cased by hand, so the result does not depend on the process's locale.
    key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static const std::pair<std::string_view, int> kNamed[] = {
      {"UTF8", CP_UTF8},      {"ANSIX3.41968", CP_ASCII}, {"ASCII", CP_ASCII},   {"USASCII", CP_ASCII},
      {"EUCJP", 51932},       {"EUCKR", 51949},           {"GB18030", 54936},    {"GBK", 936},
      {"CP936", 936},         {"GB2312", 51936},          {"EUCCN", 51936},      {"BIG5", 950},
      {"CP950", 950},         {"EUCTW", 51950},           {"KOI8R", 20866},      {"KOI8U", 21866},
      {"SHIFTJIS", 932},      {"SJIS", 932},              {"CP932", 932},        {"TIS620", 874},
  };
  for (const auto& [n, cp] : kNamed)
    if (key == n) return cp;
  // ISO-8859-n, and the Windows pages by their two names.
  auto number = [&](std::string_view prefix, int& value) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
    value = 0;
    for (size_t i = prefix.size(); i < key.size(); ++i) {
      // The limit is tested before the multiplication, so value stays near a million at most and
      // cannot overflow, however many digits follow.
      if (key[i] < '0' || key[i] > '9' || value > 100000) return false;
      value = value * 10 + (key[i] - '0');
    }
    return true;
  };
  int n = 0;
  // ISO-8859 has no part 12. "ISO-8859-15" has become "ISO885915" by now, so n is 15 and the
  // result 28605.
  if (number("ISO8859", n) && n >= 1 && n <= 16 && n != 12) return 28590 + n;
  if ((number("CP", n) || number("WINDOWS", n)) && n >= 1250 && n <= 1258) return n;
  return 0;
}

int LocaleCodePage() {
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    // The string belongs to loc, so it must be turned into a number before freelocale.
    const char* set = nl_langinfo_l(CODESET, loc);
    const int cp = set ? CodePageOfCharset(set) : 0;
    freelocale(loc);
    return cp ? cp : CP_ASCII;
  }
  // The locale the environment names is not installed: its name still says the set meant.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset. The first one with a value decides alone, even when it
    // names no charset, because LC_ALL outranks LC_CTYPE and that outranks LANG.
    if (!value || !*value) continue;
    std::string_view name(value);
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) break;
    name = name.substr(dot + 1);
    // Drops a modifier: "UTF-8@euro" becomes "UTF-8". Without an '@', find gives npos and the
    // whole name stays.
    name = name.substr(0, name.find('@'));
    const int cp = CodePageOfCharset(name);
    return cp ? cp : CP_ASCII;
  }
  return CP_ASCII;
}

bool IsSingleByteCodePage(int codePage) {
  int cp = Resolve(codePage);
  // Pages with a table qualify by having one; the numbers listed are single-byte pages that may be
  // left to iconv.
  return FindTable(cp) != nullptr || cp == CP_ASCII || (cp >= 28591 && cp <= 28606) ||
         cp == 20866 || cp == 21866 || cp == 437 || cp == 850 || cp == 866 || cp == 10000;
}

bool IsCodePageSupported(int codePage) {
  int cp = Resolve(codePage);
  return cp == CP_UTF8 || FindTable(cp) != nullptr || IconvAvailable(cp);
}

// Expects a real character: surrogates and values above U+10FFFF are not filtered here. U+20AC
// gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result: no sequence, valid or not, yields more units than it has bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp = NextUtf8(s, i);
    AppendUtf16(out, cp < 0 ? 0xFFFD : static_cast<char32_t>(cp));
  }
  return out;
}

void AppendUtf16AsUtf8(std::string& out, std::u16string_view s) {
  // Written through a pointer into room for the worst case (3 bytes per unit; a surrogate pair
  // takes 4 bytes for 2 units), then cut to what was written.
  const size_t start = out.size();
  out.resize(start + s.size() * 3);
  char* o = out.data() + start;
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of ASCII four units at a time.
    while (i + 4 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask is zero just where a unit below 0x80 has zeros, so one test clears four units. On
      // a little-endian machine the first unit is in the lowest 16 bits, and the shifts below take
      // them in text order.
      if (w & 0xFF80FF80FF80FF80ull) break;
      o[0] = static_cast<char>(w);
      o[1] = static_cast<char>(w >> 16);
      o[2] = static_cast<char>(w >> 32);
      o[3] = static_cast<char>(w >> 48);
      o += 4;
      i += 4;
    }
    // The fast loop may have reached the end, and s[i] would then be out of range.
    if (i >= s.size()) break;
    char32_t c = s[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i passes over the
      // low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
    } else {
      if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
      } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      }
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  AppendUtf16AsUtf8(out, s);
  return out;
}

bool IsAscii(std::string_view s) {
  // One pass without an early exit, which the compiler turns into wide loads (a day's file has
  // lines of megabytes).
  unsigned char acc = 0;
  for (char c : s) acc = static_cast<unsigned char>(acc | static_cast<unsigned char>(c));
  // OR keeps the top bit once any byte has set it. Empty text counts as ASCII.
  return acc < 0x80;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (NextUtf8(s, i) < 0) return false;
  return true;
}

std::u16string CodePageToUtf16(std::string_view bytes, int codePage) {
  CodePageDecoder dec(codePage);
  std::u16string out;
  dec.Decode(bytes, out);
  // Without this, a character cut off at the end of the input would vanish instead of becoming
  // U+FFFD.
  dec.Finish(out);
  return out;
}

std::string CodePageToUtf8(std::string_view bytes, int codePage) {
  int cp = Resolve(codePage);
  if (cp == CP_UTF8) {
    // Valid text is copied as it is; otherwise the trip through UTF-16 puts U+FFFD in place of the
    // bad sequences.
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return Utf16ToUtf8(Utf8ToUtf16(bytes));
  }
  if (const char16_t* high = FindTable(cp)) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) {
      if (b < 0x80) out += static_cast<char>(b);
      else AppendUtf8(out, high[b - 0x80]);
    }
    return out;
  }
  return Utf16ToUtf8(CodePageToUtf16(bytes, cp));
}

std::string Utf16ToCodePage(std::u16string_view text, int codePage, bool* lossless) {
  int cp = Resolve(codePage);
  bool kept = true;
  std::string out;
  if (cp == CP_UTF8) {
    out = Utf16ToUtf8(text);
  } else if (FindTable(cp)) {
    const auto& rev = ReverseTable(cp);
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      auto it = rev.find(c);
      if (it != rev.end()) {
        out += it->second;
      } else {
        out += '?';
        kept = false;
        // A surrogate pair is one character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
          ++i;
      }
    }
  } else {
    // The text is laid out low byte first below to match "UTF-16LE", whatever the machine's byte
    // order. Naming the order also keeps iconv from writing a byte order mark.
    const std::string name = IconvName(cp);
    iconv_t h = Pool().Take(name, "UTF-16LE");
    if (h == reinterpret_cast<iconv_t>(-1)) {
      // Without a converter the result is one '?' per UTF-16 unit.
      if (lossless) *lossless = false;
      return std::string(text.size(), '?');
    }
    std::string in;
    in.reserve(text.size() * 2);
    for (char16_t c : text) {
      in += static_cast<char>(c & 0xFF);
      in += static_cast<char>(c >> 8);
    }
    char* ip = in.data();
    size_t il = in.size();
    std::array<char, 4096> buf;
    while (il > 0) {
      char* op = buf.data();
      size_t ol = buf.size();
      size_t r = iconv(h, &ip, &il, &op, &ol);
      out.append(buf.data(), static_cast<size_t>(op - buf.data()));
      if (r == static_cast<size_t>(-1)) {
        // Just the output buffer was full. iconv has moved ip and il past what it converted, so
        // the loop resumes there.
        if (errno == E2BIG) continue;
        // Unmappable or broken: one '?' for the character (a pair counts as one).
        out += '?';
        kept = false;
        size_t skip = 2;
        if (il >= 4) {
          char16_t c = static_cast<char16_t>(static_cast<unsigned char>(ip[0]) |
                                             (static_cast<unsigned char>(ip[1]) << 8));
          if (c >= 0xD800 && c <= 0xDBFF) skip = 4;
        }
        skip = std::min(skip, il);
        ip += skip;
        il -= skip;
      }
    }
    char* op = buf.data();
    size_t ol = buf.size();
    // A null input makes iconv write what a stateful set needs to end in its initial state, such
    // as the escape sequence that returns ISO-2022-JP to ASCII. This must come before Give, whose
    // reset discards that output.
    iconv(h, nullptr, nullptr, &op, &ol);
    out.append(buf.data(), static_cast<size_t>(op - buf.data()));
    Pool().Give(name, "UTF-16LE", h);
  }
  if (lossless) *lossless = kept;
  return out;
}

std::string Utf8ToCodePage(std::string_view utf8, int codePage, bool* lossless) {
  int cp = Resolve(codePage);
  if (cp == CP_UTF8) {
    // The bytes are returned unchanged even when they are invalid; the flag then reports false.
    if (lossless) *lossless = IsValidUtf8(utf8);
    return std::string(utf8);
  }
  if (FindTable(cp)) {
    const auto& rev = ReverseTable(cp);
    bool kept = true;
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
      int32_t c = NextUtf8(utf8, i);
      if (c >= 0 && c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      // The range test comes before the cast, which would cut U+120AC down to U+20AC and find the
      // wrong character. Invalid sequences (-1) also end up as '?'.
      auto it = c >= 0 && c < 0x10000 ? rev.find(static_cast<char16_t>(c)) : rev.end();
      if (it != rev.end()) {
        out += it->second;
      } else {
        out += '?';
        kept = false;
      }
    }
    if (lossless) *lossless = kept;
    return out;
  }
  return Utf16ToCodePage(Utf8ToUtf16(utf8), cp, lossless);
}

// ---------------------------------------------------------------------------------------------

struct CodePageDecoder::Impl {
  // The decoder's mode: utf8 set, table set, or neither, in which case conv is used. conv stays -1
  // in the first two modes and when iconv has no converter for the page.
  const char16_t* table = nullptr;
  bool utf8 = false;
  iconv_t conv = reinterpret_cast<iconv_t>(-1);
  std::string pending;  // bytes of an incomplete character
};

CodePageDecoder::CodePageDecoder(int codePage) : codePage_(Resolve(codePage)), impl_(new Impl) {
  if (codePage_ == CP_UTF8) {
    impl_->utf8 = true;
  } else if (const char16_t* t = FindTable(codePage_)) {
    impl_->table = t;
  } else {
    impl_->conv = Pool().Take("UTF-16LE", IconvName(codePage_));
  }
}

// The names repeat those of the constructor, so the converter returns to the list it came from.
CodePageDecoder::~CodePageDecoder() { Pool().Give("UTF-16LE", IconvName(codePage_), impl_->conv); }

bool CodePageDecoder::ok() const {
  return impl_->utf8 || impl_->table || impl_->conv != reinterpret_cast<iconv_t>(-1);
}

void CodePageDecoder::Decode(std::string_view bytes, std::u16string& out) {
  Impl& m = *impl_;
  if (m.table) {
    for (unsigned char b : bytes) out += b < 0x80 ? static_cast<char16_t>(b) : m.table[b - 0x80];
    return;
  }
  // The bytes held back from the previous buffer come first; without any, the new bytes are
  // decoded in place.
  std::string joined;
  std::string_view data = bytes;
  if (!m.pending.empty()) {
    joined = std::move(m.pending);
    joined.append(bytes);
    data = joined;
  }
  // A moved-from string has no defined content, so it is cleared before it is used again. data may
  // now point into joined, which therefore has to live until the end of the call.
  m.pending.clear();
  if (m.utf8) {
    // Keep an incomplete sequence at the end for the next buffer.
    size_t end = data.size();
    // Steps back over at most three continuation bytes to the last lead byte. For a buffer ending
    // in E2 82, back is 1 and the lead needs 3 bytes, more than the 2 present, so both are held. A
    // complete E2 82 AC gives back 2 and nothing is held.
    size_t k = end;
    int back = 0;
    while (k > 0 && back < 3 && (static_cast<unsigned char>(data[k - 1]) & 0xC0) == 0x80) {
      --k;
      ++back;
    }
    if (k > 0) {
      unsigned char lead = static_cast<unsigned char>(data[k - 1]);
      int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && need > back + 1 && lead <= 0xF4) end = k - 1;
    }
    m.pending.assign(data.substr(end));
    // At most one unit per byte (four bytes make at most two), so the room is reserved once and
    // runs of ASCII are copied eight bytes at a time.
    std::string_view sv = data.substr(0, end);
    const size_t start = out.size();
    out.resize(start + end);
    char16_t* o = out.data() + start;
    const auto* p = reinterpret_cast<const unsigned char*>(sv.data());
    size_t i = 0;
    while (i < end) {
      while (i + 8 <= end) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
        for (int b = 0; b < 8; ++b) o[b] = p[i + b];
        o += 8;
        i += 8;
      }
      if (i >= end) break;
      if (p[i] < 0x80) {
        *o++ = p[i++];
        continue;
      }
      int32_t cp = NextUtf8(sv, i);
      if (cp < 0) {
        *o++ = u'\uFFFD';
      } else if (cp >= 0x10000) {
        cp -= 0x10000;
        *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        *o++ = static_cast<char16_t>(cp);
      }
    }
    // Cuts off the units reserved but not written, since longer sequences give fewer units than
    // bytes.
    out.resize(static_cast<size_t>(o - out.data()));
    return;
  }
  if (m.conv == reinterpret_cast<iconv_t>(-1)) {
    // Keeps the output as long as the input, one U+FFFD per byte, when no converter could be
    // opened.
    out.append(data.size(), u'\uFFFD');
    return;
  }
  char* ip = const_cast<char*>(data.data());  // iconv does not write its input
  size_t il = data.size();
  std::array<char, 8192> buf;
  while (il > 0) {
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(m.conv, &ip, &il, &op, &ol);
    for (char* p = buf.data(); p + 1 < op; p += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                   (static_cast<unsigned char>(p[1]) << 8));
    if (r == static_cast<size_t>(-1)) {
      // A full buffer is no error: its units were appended above, and the next round goes on from
      // the updated ip and il.
      if (errno == E2BIG) continue;
      if (errno == EINVAL) {  // incomplete character at the end
        // Decode puts these bytes in front of the next buffer; if none comes, Finish reports them.
        m.pending.assign(ip, il);
        return;
      }
      out += u'\uFFFD';  // EILSEQ: skip one byte
      ++ip;
      --il;
    }
  }
}

void CodePageDecoder::Finish(std::u16string& out) {
  if (!impl_->pending.empty()) {
    // One U+FFFD stands for the whole held sequence, however many bytes it has.
    out += u'\uFFFD';
    impl_->pending.clear();
  }
  // Clears the shift state left by this stream, so the decoder can start on another.
  if (impl_->conv != reinterpret_cast<iconv_t>(-1)) iconv(impl_->conv, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace plat
