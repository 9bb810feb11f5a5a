/*
 * Edits ini text as a list of lines, so that comments, spacing and line ends outside an edit are
 * written back as they were. IniDocument searches lines_ from the top on each call; eols_ holds
 * the line end at the same index, so the two must grow and shrink together. TCustomIniFile guards
 * a document with a mutex: its calls lock, run BeforeAccess, use the document and call AfterChange
 * if it changed. TIniFile reloads when the file's stamp differs and writes changes at once, while
 * TMemIniFile loads in its constructor and writes in UpdateFile.
 */
#include "platform/IniFile.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace plat {
namespace {

// The result is a view into the caller's text and must not outlive it. Line breaks are not
// trimmed, which is why the name checks can still find them.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Folds ASCII letters alone; bytes from 0x80 up must match exactly, so accented letters that
// differ in case make different names.
bool IniEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The name of a "[section]" line, or false.
bool SectionName(std::string_view line, std::string_view& name) {
  std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  // The first ']' ends the name and the rest of the line is ignored: "[ Main ] x" gives "Main".
  // "[]" is a section with an empty name.
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// Key and value of a "key=value" line; comments and other lines give false.
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  // A line starting with '[' is no key line even without a closing bracket, so "[a=b" is neither a
  // section nor a key.
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  // The first '=' splits the line: "url=a=b" gives the key "url" and the value "a=b".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return !key.empty();
}

bool IsQuoted(std::string_view v) {
  // The length test keeps a single quote character from counting as both ends of a pair.
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

std::string Unquote(std::string_view v) {
  if (IsQuoted(v)) return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A name as it appears in an error message: line breaks shown as \r and \n, so that the message
// stays one line.
std::string Shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

[[noreturn]] void Refuse(std::string_view what, std::string_view name, std::string_view reason) {
  throw EIniFileException(std::string(what) + " \"" + Shown(name) +
                          "\" cannot be stored in an ini file: " + std::string(reason));
}

}  // namespace

// A name with ']' would be cut when read back: "a]b" would be found as "a". An empty name passes,
// since "[]" reads back as one.
void IniDocument::CheckSectionName(std::string_view section) {
  if (HasLineBreak(section)) Refuse("The section name", section, "it holds a line break");
  if (section.find(']') != std::string_view::npos) Refuse("The section name", section, "it holds ']'");
  if (HasNul(section)) Refuse("The section name", section, "it holds a NUL character");
}

void IniDocument::CheckKeyName(std::string_view key) {
  // Emptiness and the first character are judged on the trimmed name, because that is what Write
  // stores. The empty test has to come before k.front(), which needs at least one character.
  std::string_view k = Trim(key);
  if (HasLineBreak(key)) Refuse("The key name", key, "it holds a line break");
  if (k.empty()) Refuse("The key name", key, "it is empty");
  if (HasNul(key)) Refuse("The key name", key, "it holds a NUL character");
  if (k.find('=') != std::string_view::npos) Refuse("The key name", key, "it holds '='");
  // KeyLine skips lines that start with these characters, so such a key could be written but not
  // found again.
  if (k.front() == ';' || k.front() == '[')
    Refuse("The key name", key, std::string("it starts with '") + k.front() + "'");
}

// '=', brackets and quotes are allowed in a value, since the value is everything after the first
// '='. A line break would split it into two lines.
void IniDocument::CheckValue(std::string_view key, std::string_view value) {
  if (HasLineBreak(value)) Refuse("The value of key", Trim(key), "it holds a line break");
  if (HasNul(value)) Refuse("The value of key", Trim(key), "it holds a NUL character");
}

// A value that is itself quoted gets a second pair: "x" with its quotes is stored as ""x"", and
// Unquote takes off just the outer pair. Blanks or quotes in the middle need no such help.
std::string IniDocument::StoredValue(std::string_view value) {
  // The reader trims blanks and takes off one pair of quotes: a value that would lose either is
  // put in a pair of double quotes, which the reader (and the platform's profile functions) take
  // off again.
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || IsQuoted(value)))
    return "\"" + std::string(value) + "\"";
  return std::string(value);
}

const char* IniEncodingName(TIniEncoding aEncoding) {
  switch (aEncoding) {
    case TIniEncoding::Bytes: return "8-bit text";
    case TIniEncoding::Utf8Bom: return "UTF-8 with a byte-order mark";
    case TIniEncoding::Utf16LE: return "UTF-16 little endian without a byte-order mark";
    case TIniEncoding::Utf16LEBom: return "UTF-16 little endian with a byte-order mark";
    case TIniEncoding::Utf16BE: return "UTF-16 big endian without a byte-order mark";
    case TIniEncoding::Utf16BEBom: return "UTF-16 big endian with a byte-order mark";
  }
  // Reached just for a number outside the enumeration.
  return "?";
}

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF", kUtf16LEMark = "\xFF\xFE", kUtf16BEMark = "\xFE\xFF";

bool BigEndian(TIniEncoding e) { return e == TIniEncoding::Utf16BE || e == TIniEncoding::Utf16BEBom; }

// The UTF-16 code units of the bytes; false (aWhy) for half a unit at the end or a surrogate
// without its pair, which no editor writes and which would not come back as they were.
bool Utf16Units(std::string_view aBytes, bool aBigEndian, std::u16string& aUnits, std::string& aWhy) {
  if (aBytes.size() % 2 != 0) {
    aWhy = "its UTF-16 text ends in half a character";
    return false;
  }
  // Sizing and then filling every unit replaces what an earlier attempt left in aUnits, so Load
  // can use one buffer for both byte orders.
  aUnits.resize(aBytes.size() / 2);
  for (size_t i = 0; i < aUnits.size(); ++i) {
    const auto a = static_cast<unsigned char>(aBytes[2 * i]), b = static_cast<unsigned char>(aBytes[2 * i + 1]);
    // The bytes 41 00 give 0x0041 in little endian and 0x4100 in big endian.
    aUnits[i] = static_cast<char16_t>(aBigEndian ? (a << 8) | b : (b << 8) | a);
  }
  for (size_t i = 0; i < aUnits.size(); ++i) {
    const char16_t u = aUnits[i];
    // A high surrogate followed by a low one is a whole pair and both are stepped over. A
    // surrogate that reaches the next branch stands alone.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < aUnits.size() && aUnits[i + 1] >= 0xDC00 && aUnits[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // The position counts from the start of aBytes, which Load passes without the byte-order
      // mark.
      aWhy = Format("its UTF-16 text holds half of a character pair at byte %d", static_cast<int>(2 * i));
      return false;
    }
  }
  return true;
}

// How many units are ASCII characters other than NUL: the keys, sections and line ends of an ini
// file are, so the byte order that reads most of the text as ASCII is the file's.
size_t AsciiUnits(const std::u16string& aUnits) {
  return static_cast<size_t>(std::count_if(aUnits.begin(), aUnits.end(), [](char16_t u) { return u >= 1 && u < 0x80; }));
}

}  // namespace

// Decides the encoding by byte-order mark first, then by the absence of NUL bytes, then by trying
// UTF-16 in both orders. The text is held as UTF-8 or as the 8-bit bytes it came in, and encoding_
// tells Bytes how to turn it back. On failure the document is empty and the reason goes to aWhy if
// given; on success aWhy is left as it was.
bool IniDocument::Load(std::string_view bytes, std::string* aWhy) {
  Clear();
  std::string why;
  std::u16string units;
  const auto take16 = [&](std::string_view aText, TIniEncoding aEncoding) {
    if (!Utf16Units(aText, BigEndian(aEncoding), units, why)) return false;
    SplitLines(Utf16ToUtf8(units));
    encoding_ = aEncoding;
    return true;
  };
  bool loaded;
  // Taking the beginning with substr also works for shorter or empty input, which then just
  // compares unequal.
  if (bytes.substr(0, 3) == kUtf8Mark) {
    SplitLines(bytes.substr(3));
    encoding_ = TIniEncoding::Utf8Bom;
    loaded = true;
  } else if (bytes.substr(0, 2) == kUtf16LEMark) {
    loaded = take16(bytes.substr(2), TIniEncoding::Utf16LEBom);
  } else if (bytes.substr(0, 2) == kUtf16BEMark) {
    loaded = take16(bytes.substr(2), TIniEncoding::Utf16BEBom);
  } else if (bytes.find('\0') == std::string_view::npos) {
    // No 8-bit text holds a NUL byte; every UTF-16 text of ASCII keys does.
    SplitLines(bytes);
    loaded = true;
  } else {
    loaded = false;
    for (const TIniEncoding e : {TIniEncoding::Utf16LE, TIniEncoding::Utf16BE}) {
      std::string whyNot;
      // More than half the units must be ASCII. "[A]" and CR LF in little endian are 5 such units
      // of 5, and none when read as big endian. A unit that counts in one order cannot count in
      // the other, so at most one order passes and the order of trying does not matter.
      if (Utf16Units(bytes, BigEndian(e), units, whyNot) && 2 * AsciiUnits(units) > units.size()) {
        SplitLines(Utf16ToUtf8(units));
        encoding_ = e;
        loaded = true;
        break;
      }
    }
    if (!loaded)
      why = bytes.size() % 2 != 0 ? "it holds NUL bytes, which no 8-bit text holds, and an odd number of bytes, which "
                                    "no UTF-16 text has"
                                  : "it holds NUL bytes, which no 8-bit text holds, and does not read as UTF-16 text "
                                    "either";
  }
  if (!loaded) {
    Clear();
    if (aWhy) *aWhy = why;
  }
  return loaded;
}

// The reverse of Load: joins the lines and puts them back into the encoding they were read from,
// with the mark if there was one.
std::string IniDocument::Bytes() const {
  const std::string text = Serialize();
  if (encoding_ == TIniEncoding::Bytes) return text;
  if (encoding_ == TIniEncoding::Utf8Bom) return std::string(kUtf8Mark) + text;
  const std::u16string units = Utf8ToUtf16(text);
  const bool big = BigEndian(encoding_);
  std::string out;
  if (encoding_ == TIniEncoding::Utf16LEBom) out = kUtf16LEMark;
  if (encoding_ == TIniEncoding::Utf16BEBom) out = kUtf16BEMark;
  out.reserve(out.size() + units.size() * 2);
  for (const char16_t u : units) {
    // 'A' is 0x0041, so it goes out as 41 00 in little endian and 00 41 in big endian.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? hi : lo;
    out += big ? lo : hi;
  }
  return out;
}

void IniDocument::Parse(std::string_view text) {
  // The mark is dropped without being noted: encoding_ is not touched here, unlike in Load.
  if (text.substr(0, 3) == kUtf8Mark) text.remove_prefix(3);
  SplitLines(text);
}

// Leaves lines_ and eols_ equally long, with an empty line end possible just for the last line.
// Text that ends in a line break gets no extra empty line, and empty text gives no lines.
void IniDocument::SplitLines(std::string_view text) {
  lines_.clear();
  eols_.clear();
  // Lines end with CR LF, LF or a lone CR, as for the platform's profile functions: no value read
  // holds a line break. Each keeps its end, so that what is written back unchanged is the same.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines_.emplace_back(text.substr(pos));
      eols_.emplace_back();
      break;
    }
    lines_.emplace_back(text.substr(pos, end - pos));
    // CR LF counts as one end of two characters: in "a", CR, LF, "b" the end is found at 1 and the
    // next line starts at 3.
    const size_t eol = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
    eols_.emplace_back(text.substr(end, eol));
    pos = end + eol;
  }
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    out += eols_[i];
  }
  return out;
}

void IniDocument::InsertLine(size_t at, std::string line) {
  // New lines end as the file's first line ends (CR LF in a new file).
  std::string eol = "\r\n";
  // The first line end that is not empty decides; a sole line without an end leaves the CR LF
  // default.
  for (const std::string& e : eols_)
    if (!e.empty()) {
      eol = e;
      break;
    }
  // Appending after a last line without an end would join the two: "a=1" and "b=2" would become
  // "a=1b=2". So that line gets its end first.
  if (at == lines_.size() && !eols_.empty() && eols_.back().empty()) eols_.back() = eol;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  eols_.insert(eols_.begin() + static_cast<std::ptrdiff_t>(at), eol);
}

// The first section of that name wins; keys in a later section of the same name are not found
// through it.
size_t IniDocument::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (SectionName(lines_[i], name) && IniEqualsNoCase(name, Trim(section))) return i;
  }
  return std::string::npos;
}

// The index one past the section's last line: the next header, or the line count when there is
// none.
size_t IniDocument::SectionEnd(size_t sectionLine) const {
  std::string_view name;
  for (size_t i = sectionLine + 1; i < lines_.size(); ++i)
    if (SectionName(lines_[i], name)) return i;
  return lines_.size();
}

// With a key repeated in the section, the first one wins.
size_t IniDocument::FindKey(size_t sectionLine, std::string_view key) const {
  size_t end = SectionEnd(sectionLine);
  std::string_view k, v;
  for (size_t i = sectionLine + 1; i < end; ++i)
    if (KeyLine(lines_[i], k, v) && IniEqualsNoCase(k, Trim(key))) return i;
  return std::string::npos;
}

bool IniDocument::SectionExists(std::string_view section) const {
  return FindSection(section) != std::string::npos;
}

bool IniDocument::ValueExists(std::string_view section, std::string_view key) const {
  size_t s = FindSection(section);
  return s != std::string::npos && FindKey(s, key) != std::string::npos;
}

std::string IniDocument::Read(std::string_view section, std::string_view key, std::string_view def,
                              bool* found) const {
  size_t s = FindSection(section);
  if (s != std::string::npos) {
    size_t k = FindKey(s, key);
    if (k != std::string::npos) {
      std::string_view kk, v;
      // FindKey gives just the line number, so the line is split again; it is known to be a key
      // line, so v is set.
      KeyLine(lines_[k], kk, v);
      if (found) *found = true;
      // A key that is present with an empty value gives an empty string, not the default.
      return Unquote(v);
    }
  }
  if (found) *found = false;
  return std::string(def);
}

// Returns whether the document changed, which decides if the file is written. The checks run
// before any edit, so a refused write leaves the document as it was.
bool IniDocument::Write(std::string_view section, std::string_view key, std::string_view value) {
  CheckSectionName(section);
  CheckKeyName(key);
  CheckValue(key, value);
  std::string line = std::string(Trim(key)) + "=" + StoredValue(value);
  size_t s = FindSection(section);
  if (s == std::string::npos) {
    // The header goes in first; the second call takes the new line count and so lands right below
    // it.
    InsertLine(lines_.size(), "[" + std::string(Trim(section)) + "]");
    InsertLine(lines_.size(), std::move(line));
    return true;
  }
  size_t k = FindKey(s, key);
  if (k != std::string::npos) {
    // A line that reads as the value already stays as the operator wrote it.
    std::string_view kk, v;
    KeyLine(lines_[k], kk, v);
    // The comparison is on the value as read, so a line such as key = "a" already holds a and
    // keeps its spacing and quotes.
    if (Unquote(v) == value) return false;
    // The line end in eols_ is kept, while the key takes the caller's spelling and old blanks
    // around '=' are lost.
    lines_[k] = line;
    return true;
  }
  // After the last non-blank line of the section.
  size_t end = SectionEnd(s);
  // Steps back over blank lines so that they still separate the sections: with the header at 0, a
  // key at 1, a blank at 2 and the next header at 3, the line goes in at 2. The bound s + 1 keeps
  // it below the header of a section that holds nothing but blanks.
  size_t at = end;
  while (at > s + 1 && Trim(lines_[at - 1]).empty()) --at;
  InsertLine(at, std::move(line));
  return true;
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  size_t s = FindSection(section);
  if (s == std::string::npos) return false;
  size_t k = FindKey(s, key);
  if (k == std::string::npos) return false;
  // Just the first line with this key goes; a repeated key further down is then the one that Read
  // finds.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k));
  eols_.erase(eols_.begin() + static_cast<std::ptrdiff_t>(k));
  return true;
}

bool IniDocument::EraseSection(std::string_view section) {
  size_t s = FindSection(section);
  if (s == std::string::npos) return false;
  size_t end = SectionEnd(s);
  // The range runs from the header up to the next header, so comments and blank lines in between
  // go too. A second section of the same name stays.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(s), lines_.begin() + static_cast<std::ptrdiff_t>(end));
  eols_.erase(eols_.begin() + static_cast<std::ptrdiff_t>(s), eols_.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

// Names come in file order as they are spelled there, and a repeated section appears again.
std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> out;
  std::string_view name;
  for (const auto& l : lines_)
    if (SectionName(l, name)) out.emplace_back(name);
  return out;
}

std::vector<std::string> IniDocument::Keys(std::string_view section) const {
  std::vector<std::string> out;
  size_t s = FindSection(section);
  if (s == std::string::npos) return out;
  size_t end = SectionEnd(s);
  std::string_view k, v;
  for (size_t i = s + 1; i < end; ++i)
    if (KeyLine(lines_[i], k, v)) out.emplace_back(k);
  return out;
}

// Values come without their quotes and blanks, so an entry can differ from the line in the file.
std::vector<std::string> IniDocument::SectionValues(std::string_view section) const {
  std::vector<std::string> out;
  size_t s = FindSection(section);
  if (s == std::string::npos) return out;
  size_t end = SectionEnd(s);
  std::string_view k, v;
  for (size_t i = s + 1; i < end; ++i)
    if (KeyLine(lines_[i], k, v)) out.push_back(std::string(k) + "=" + Unquote(v));
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string TCustomIniFile::ReadString(std::string_view section, std::string_view key,
                                       std::string_view def) {
  std::lock_guard lock(mutex_);
  // Has to run under the lock, because it may replace the document that is read next.
  BeforeAccess();
  return doc_.Read(section, key, def);
}

int32_t TCustomIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) {
  // ReadString does the locking, so none is taken here. A missing key, an empty value and text
  // that is not a number all give the default.
  std::string s = ReadString(section, key, "");
  return s.empty() ? def : StrToIntDef(s, def);
}

bool TCustomIniFile::ReadBool(std::string_view section, std::string_view key, bool def) {
  // Any number other than 0 is true. A word such as "yes" is not a number and gives the default.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TCustomIniFile::ReadFloat(std::string_view section, std::string_view key, double def) {
  std::string s = ReadString(section, key, "");
  return s.empty() ? def : StrToFloatDef(s, def);
}

void TCustomIniFile::WriteString(std::string_view section, std::string_view key,
                                 std::string_view value) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  // Must follow BeforeAccess, which may load the file and so set unreadable_, and come before the
  // edit, so that a refused write changes nothing.
  RefuseWriteOverUnreadable();
  // Writing a value that is already there skips AfterChange, so a TIniFile does not rewrite its
  // file.
  if (doc_.Write(section, key, value)) AfterChange();
}

// The reason the file could not be loaded; empty when it was read or does not exist.
std::string TCustomIniFile::Unreadable() {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return unreadable_;
}

TIniEncoding TCustomIniFile::Encoding() {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return doc_.Encoding();
}

void TCustomIniFile::LoadFile() {
  doc_.Clear();
  unreadable_.clear();
  std::string error;
  // A missing file is an empty document and no error, so the first write can create it.
  if (!FileExists(fileName_)) return;
  if (const std::optional<std::string> bytes = ReadFileBytes(fileName_, &error)) {
    // A failed load leaves the document empty. The reason kept here stops WriteString from
    // replacing the file's real content with that nearly empty document.
    if (!doc_.Load(*bytes, &error)) unreadable_ = error;
  } else {
    unreadable_ = "it cannot be read: " + error;
  }
}

void TCustomIniFile::RefuseWriteOverUnreadable() const {
  if (!unreadable_.empty())
    throw EIniFileException(fileName_.string() + " is not written over: the program cannot read it (" + unreadable_ +
                            ")");
}

void TCustomIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TCustomIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TCustomIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, FloatToStr(value));
}

bool TCustomIniFile::SectionExists(std::string_view section) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return doc_.SectionExists(section);
}

bool TCustomIniFile::ValueExists(std::string_view section, std::string_view key) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return doc_.ValueExists(section, key);
}

void TCustomIniFile::DeleteKey(std::string_view section, std::string_view key) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  // After a failed load the document is empty, so nothing is found here and the file is not
  // written.
  if (doc_.DeleteKey(section, key)) AfterChange();
}

void TCustomIniFile::EraseSection(std::string_view section) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  if (doc_.EraseSection(section)) AfterChange();
}

std::vector<std::string> TCustomIniFile::ReadSections() {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return doc_.Sections();
}

std::vector<std::string> TCustomIniFile::ReadSection(std::string_view section) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return doc_.Keys(section);
}

std::vector<std::string> TCustomIniFile::ReadSectionValues(std::string_view section) {
  std::lock_guard lock(mutex_);
  BeforeAccess();
  return doc_.SectionValues(section);
}

// The file is not read here; BeforeAccess does that when it is needed.
TIniFile::TIniFile(std::filesystem::path fileName) : TCustomIniFile(std::move(fileName)) {}

TIniFile::Stamp TIniFile::StatFile() const {
  struct stat st {};
  Stamp s;
  // If the call fails, as for a missing file, the stamp keeps its default values, which differ
  // from those of a file that is there.
  if (stat(fileName_.c_str(), &st) == 0) {
    s.exists = true;
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.size = static_cast<int64_t>(st.st_size);
    // A file replaced by renaming another over it usually has a new inode, which shows the change
    // even when size and time agree.
    s.inode = static_cast<uint64_t>(st.st_ino);
  }
  return s;
}

void TIniFile::BeforeAccess() {
  // The stamp is taken before the load. If the file changes in between, the older stamp no longer
  // matches and the next access loads again; taken afterwards, it would hide that change.
  Stamp now = StatFile();
  if (everLoaded_ && now == loaded_) return;
  LoadFile();
  loaded_ = now;
  everLoaded_ = true;
}

void TIniFile::AfterChange() {
  std::string error;
  if (!TryAtomicWriteFile(fileName_, doc_.Bytes(), &error)) {
    everLoaded_ = false;  // re-read what is really on disk next time
    // The change was made in memory but not on disk, and the reload forced above drops it at the
    // next access.
    throw EIniFileException("Unable to write to " + fileName_.string() + ": " + error);
  }
  // Without the new stamp, the next access would take this write for a change from outside and
  // load the file again.
  loaded_ = StatFile();
}

TMemIniFile::TMemIniFile(std::filesystem::path fileName) : TCustomIniFile(std::move(fileName)) { LoadFile(); }

void TMemIniFile::UpdateFile() {
  std::lock_guard lock(mutex_);
  // With nothing to save, the file is left alone, even if it has changed on disk since it was
  // loaded.
  if (!dirty_) return;
  std::string error;
  if (!TryAtomicWriteFile(fileName_, doc_.Bytes(), &error))
    throw EIniFileException("Unable to write to " + fileName_.string() + ": " + error);
  // Reached just after a successful write; a failure throws first and leaves the mark set, so that
  // a later call tries again.
  dirty_ = false;
}

}  // namespace plat
