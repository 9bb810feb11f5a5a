#include "platform/IniFile.h"

#include <sys/stat.h>

#include "platform/Files.h"
#include "platform/Format.h"

namespace plat {
namespace {

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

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
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// Key and value of a "key=value" line; comments and other lines give false.
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return !key.empty();
}

bool IsQuoted(std::string_view v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

std::string Unquote(std::string_view v) {
  if (IsQuoted(v)) return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A name as it appears in an error message: line breaks shown as \r and \n, so that the message
// stays one line.
std::string Shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

[[noreturn]] void Refuse(std::string_view what, std::string_view name, std::string_view reason) {
  throw EIniFileException(std::string(what) + " \"" + Shown(name) +
                          "\" cannot be stored in an ini file: " + std::string(reason));
}

}  // namespace

void IniDocument::CheckSectionName(std::string_view section) {
  if (HasLineBreak(section)) Refuse("The section name", section, "it holds a line break");
  if (section.find(']') != std::string_view::npos) Refuse("The section name", section, "it holds ']'");
}

void IniDocument::CheckKeyName(std::string_view key) {
  std::string_view k = Trim(key);
  if (HasLineBreak(key)) Refuse("The key name", key, "it holds a line break");
  if (k.empty()) Refuse("The key name", key, "it is empty");
  if (k.find('=') != std::string_view::npos) Refuse("The key name", key, "it holds '='");
  if (k.front() == ';' || k.front() == '[')
    Refuse("The key name", key, std::string("it starts with '") + k.front() + "'");
}

void IniDocument::CheckValue(std::string_view key, std::string_view value) {
  if (HasLineBreak(value)) Refuse("The value of key", Trim(key), "it holds a line break");
}

std::string IniDocument::StoredValue(std::string_view value) {
  // The reader trims blanks and takes off one pair of quotes: a value that would lose either is
  // put in a pair of double quotes, which the reader (and the platform's profile functions) take
  // off again.
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || IsQuoted(value)))
    return "\"" + std::string(value) + "\"";
  return std::string(value);
}

void IniDocument::Parse(std::string_view text) {
  lines_.clear();
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Lines end with CR LF, LF or a lone CR, as for the platform's profile functions: no value read
  // holds a line break.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines_.emplace_back(text.substr(pos));
      break;
    }
    lines_.emplace_back(text.substr(pos, end - pos));
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (const auto& l : lines_) {
    out += l;
    out += "\r\n";
  }
  return out;
}

size_t IniDocument::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (SectionName(lines_[i], name) && IniEqualsNoCase(name, Trim(section))) return i;
  }
  return std::string::npos;
}

size_t IniDocument::SectionEnd(size_t sectionLine) const {
  std::string_view name;
  for (size_t i = sectionLine + 1; i < lines_.size(); ++i)
    if (SectionName(lines_[i], name)) return i;
  return lines_.size();
}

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
      KeyLine(lines_[k], kk, v);
      if (found) *found = true;
      return Unquote(v);
    }
  }
  if (found) *found = false;
  return std::string(def);
}

void IniDocument::Write(std::string_view section, std::string_view key, std::string_view value) {
  CheckSectionName(section);
  CheckKeyName(key);
  CheckValue(key, value);
  std::string line = std::string(Trim(key)) + "=" + StoredValue(value);
  size_t s = FindSection(section);
  if (s == std::string::npos) {
    lines_.push_back("[" + std::string(Trim(section)) + "]");
    lines_.push_back(line);
    return;
  }
  size_t k = FindKey(s, key);
  if (k != std::string::npos) {
    lines_[k] = line;
    return;
  }
  // After the last non-blank line of the section.
  size_t end = SectionEnd(s);
  size_t at = end;
  while (at > s + 1 && Trim(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), line);
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  size_t s = FindSection(section);
  if (s == std::string::npos) return false;
  size_t k = FindKey(s, key);
  if (k == std::string::npos) return false;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k));
  return true;
}

bool IniDocument::EraseSection(std::string_view section) {
  size_t s = FindSection(section);
  if (s == std::string::npos) return false;
  size_t end = SectionEnd(s);
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(s),
               lines_.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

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
  BeforeAccess();
  return doc_.Read(section, key, def);
}

int32_t TCustomIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) {
  std::string s = ReadString(section, key, "");
  return s.empty() ? def : StrToIntDef(s, def);
}

bool TCustomIniFile::ReadBool(std::string_view section, std::string_view key, bool def) {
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
  doc_.Write(section, key, value);
  AfterChange();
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

TIniFile::TIniFile(std::filesystem::path fileName) : TCustomIniFile(std::move(fileName)) {}

TIniFile::Stamp TIniFile::StatFile() const {
  struct stat st {};
  Stamp s;
  if (stat(fileName_.c_str(), &st) == 0) {
    s.exists = true;
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.size = static_cast<int64_t>(st.st_size);
    s.inode = static_cast<uint64_t>(st.st_ino);
  }
  return s;
}

void TIniFile::BeforeAccess() {
  Stamp now = StatFile();
  if (everLoaded_ && now == loaded_) return;
  if (!now.exists) {
    doc_.Clear();
  } else if (auto text = ReadFileBytes(fileName_)) {
    doc_.Parse(*text);
  } else {
    doc_.Clear();
  }
  loaded_ = now;
  everLoaded_ = true;
}

void TIniFile::AfterChange() {
  std::string error;
  if (!TryAtomicWriteFile(fileName_, doc_.Serialize(), &error)) {
    everLoaded_ = false;  // re-read what is really on disk next time
    throw EIniFileException("Unable to write to " + fileName_.string() + ": " + error);
  }
  loaded_ = StatFile();
}

TMemIniFile::TMemIniFile(std::filesystem::path fileName) : TCustomIniFile(std::move(fileName)) {
  if (auto text = ReadFileBytes(fileName_)) doc_.Parse(*text);
}

void TMemIniFile::UpdateFile() {
  std::lock_guard lock(mutex_);
  if (!dirty_) return;
  std::string error;
  if (!TryAtomicWriteFile(fileName_, doc_.Serialize(), &error))
    throw EIniFileException("Unable to write to " + fileName_.string() + ": " + error);
  dirty_ = false;
}

}  // namespace plat
