/*
 * Parses INI text into sorted sections of sorted keys, answers string and typed reads from that
 * copy in memory, and writes it back as one file. On loading, bytes are decoded to UTF-8, split
 * into lines and fed by SetStrings into sections; saving takes the opposite path through
 * GetStrings. Typed reads and writes go through the virtual ReadString and WriteString, so they
 * work with whatever storage a subclass provides. Sections and keys are found by binary search
 * with IniCompareText, so an insertion must go exactly where that search points. Edits made
 * through the file object stay in memory and set Changed until UpdateFile has written them.
 */
#include "lib/localisation/MemIni.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <mutex>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Format.h"

// ---- field access ---------------------------------------------------------------------------------

std::string GetDelimitedField(std::string_view Text, char Delimiter, int Index) {
  if (Index < 0) return {};
  size_t start = 0;
  for (int n = 0;; ++n) {
    const size_t end = Text.find(Delimiter, start);
    // Running out of delimiters ends the search even if text remains: with '|', field 1 of
    // "OK|Gut" is empty, while field 1 of "OK|Gut|" is "Gut".
    if (end == std::string_view::npos) return {};
    if (n == Index) return std::string(Text.substr(start, end - start));
    start = end + 1;
  }
}

// Same walk as GetDelimitedField, over UTF-16 units; a change to the field rule has to be made in
// both.
std::u16string GetDelimitedFieldW(std::u16string_view Text, char16_t Delimiter, int Index) {
  if (Index < 0) return {};
  size_t start = 0;
  for (int n = 0;; ++n) {
    const size_t end = Text.find(Delimiter, start);
    if (end == std::u16string_view::npos) return {};
    if (n == Index) return std::u16string(Text.substr(start, end - start));
    start = end + 1;
  }
}

// Counts bytes, not characters: in UTF-8 text a two-byte letter before the match moves the result
// by two. An empty SubText is found at once and gives 1.
int TextPosition(std::string_view SubText, std::string_view Text) {
  const size_t p = Text.find(SubText);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

// ---- ordering -------------------------------------------------------------------------------------

namespace {

// One collator for the process: ICU's root rules at secondary strength ignore case (a tertiary
// difference) but keep accents apart. ucol_strcollUTF8 on a shared collator is thread-safe.
const UCollator* Collator() {
  // Initialised once, on first use, even when threads race for it. A failed open is remembered as
  // null, so the process then stays with the ASCII comparison and does not try ICU again. The
  // collator is never closed.
  static UCollator* collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &status);
    if (U_FAILURE(status)) return static_cast<UCollator*>(nullptr);
    ucol_setStrength(c, UCOL_SECONDARY);
    return c;
  }();
  return collator;
}

int AsciiCompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes of 0x80 and above sort after ASCII whether or not plain char is
    // signed.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

int IniCompareText(std::string_view a, std::string_view b) {
  const UCollator* c = Collator();
  if (!c) return AsciiCompareNoCase(a, b);
  UErrorCode status = U_ZERO_ERROR;
  // Explicit lengths are passed because a string_view need not end in a null byte.
  const UCollationResult r = ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                              static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return AsciiCompareNoCase(a, b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// ---- typed access ---------------------------------------------------------------------------------

int32_t TlxCustomIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) {
  std::string text = ReadString(Section, Ident, "");
  // "0x1F" becomes "$1F", the Pascal spelling of hexadecimal, before it is parsed. A bare "0x" has
  // no digits and is left alone, as is a signed "-0x1F", which does not start with '0'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = "$" + text.substr(2);
  if (text.empty()) return Default;
  int32_t v = 0;
  return plat::TryStrToInt(text, v) ? v : Default;
}

void TlxCustomIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

// Goes by number, not by word: "0" is false and any other integer is true, while text that does
// not parse as an integer gives Default.
bool TlxCustomIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TlxCustomIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

plat::TDateTime TlxCustomIniFile::ReadDate(const std::string& Section, const std::string& Name,
                                           plat::TDateTime Default) {
  // The empty default makes a missing key and an empty value look alike, and both give the
  // caller's Default, as does text that does not parse. The other date, time and float reads
  // follow the same pattern.
  const std::string text = ReadString(Section, Name, "");
  plat::TDateTime t;
  return !text.empty() && plat::TryStrToDate(text, t) ? t : Default;
}

plat::TDateTime TlxCustomIniFile::ReadDateTime(const std::string& Section, const std::string& Name,
                                               plat::TDateTime Default) {
  const std::string text = ReadString(Section, Name, "");
  plat::TDateTime t;
  return !text.empty() && plat::TryStrToDateTime(text, t) ? t : Default;
}

double TlxCustomIniFile::ReadFloat(const std::string& Section, const std::string& Name, double Default) {
  const std::string text = ReadString(Section, Name, "");
  double v = 0;
  return !text.empty() && plat::TryStrToFloat(text, v) ? v : Default;
}

plat::TDateTime TlxCustomIniFile::ReadTime(const std::string& Section, const std::string& Name,
                                           plat::TDateTime Default) {
  const std::string text = ReadString(Section, Name, "");
  plat::TDateTime t;
  return !text.empty() && plat::TryStrToTime(text, t) ? t : Default;
}

void TlxCustomIniFile::WriteDate(const std::string& Section, const std::string& Name, plat::TDateTime Value) {
  WriteString(Section, Name, plat::DateToStr(Value));
}
void TlxCustomIniFile::WriteDateTime(const std::string& Section, const std::string& Name,
                                     plat::TDateTime Value) {
  WriteString(Section, Name, plat::DateTimeToStr(Value));
}
void TlxCustomIniFile::WriteFloat(const std::string& Section, const std::string& Name, double Value) {
  WriteString(Section, Name, plat::FloatToStr(Value));
}
void TlxCustomIniFile::WriteTime(const std::string& Section, const std::string& Name, plat::TDateTime Value) {
  WriteString(Section, Name, plat::TimeToStr(Value));
}

// Judged by its keys: a section that has a header but no keys counts as absent here, although
// SectionKeys would still return it.
bool TlxCustomIniFile::SectionExists(const std::string& Section) {
  plat::TStringList s;
  ReadSection(Section, s);
  return s.Count() > 0;
}

// Compares with IniCompareText, so case is ignored just as in Find, but it walks a copy of all the
// keys because the base class has no search of its own.
bool TlxCustomIniFile::ValueExists(const std::string& Section, const std::string& Ident) {
  plat::TStringList s;
  ReadSection(Section, s);
  for (int32_t i = 0; i < s.Count(); ++i)
    if (IniCompareText(s.Get(i), Ident) == 0) return true;
  return false;
}

// ---- one section ----------------------------------------------------------------------------------

std::string TMemIniEntry::getKey(int32_t I) const {
  return I >= 0 && I < Count() ? FKeys[static_cast<size_t>(I)].Key : std::string();
}
std::string TMemIniEntry::GetValue(int32_t I) const {
  return I >= 0 && I < Count() ? FKeys[static_cast<size_t>(I)].FValue : std::string();
}
// Changes the value alone, so the key order holds and nothing has to be moved. An index out of
// range is ignored.
void TMemIniEntry::SetValue(int32_t I, const std::string& S) {
  if (I >= 0 && I < Count()) FKeys[static_cast<size_t>(I)].FValue = S;
}
// For an index out of range both parts are empty and the result is "=".
std::string TMemIniEntry::getEntry(int32_t I) const { return getKey(I) + "=" + GetValue(I); }

bool TMemIniEntry::Find(std::string_view S, int32_t& Index) const {
  // Lower bound: the first key not below S, so among equal keys the first one.
  auto it = std::lower_bound(FKeys.begin(), FKeys.end(), S, [](const TMemIniValue& v, std::string_view s) {
    return IniCompareText(v.Key, s) < 0;
  });
  // Set on failure too, since Add inserts there: with keys "a" and "c", a search for "b" gives
  // false and Index 1.
  Index = static_cast<int32_t>(it - FKeys.begin());
  return it != FKeys.end() && IniCompareText(it->Key, S) == 0;
}

int32_t TMemIniEntry::Add(const std::string& Key, const std::string& Value) {
  int32_t at = 0;
  Find(Key, at);  // in front of equal keys: the one added last is found first
  FKeys.insert(FKeys.begin() + at, TMemIniValue{Key, Value});
  return at;
}

void TMemIniEntry::SplitKeyValue(std::string_view Line, std::string& Key, std::string& Value) {
  // Later "=" signs belong to the value: "A=B=C" gives key "A" and value "B=C". Spaces are not
  // trimmed, so "A = B" gives the key "A " with its trailing space.
  const size_t eq = Line.find('=');
  if (eq == std::string_view::npos) {
    Key.assign(Line);
    Value.clear();
  } else {
    Key.assign(Line.substr(0, eq));
    Value.assign(Line.substr(eq + 1));
  }
}

int32_t TMemIniEntry::Add(const std::string& KeyValue) {
  std::string k, v;
  SplitKeyValue(KeyValue, k, v);
  return Add(k, v);
}

void TMemIniEntry::Assign(const plat::TPersistent& Source) {
  const auto* list = dynamic_cast<const plat::TStrings*>(&Source);
  // Thrown before Clear, so a source of the wrong type leaves the existing keys as they were.
  if (!list) throw plat::EConvertError("Cannot assign to a TMemIniEntry");
  Clear();
  // Add sorts each line in, so the list may come in any order; of lines with equal keys, Find then
  // returns the last one.
  for (int32_t i = 0; i < list->Count(); ++i) Add(list->Get(i));
}

void TMemIniEntry::Delete(int32_t I) {
  if (I >= 0 && I < Count()) FKeys.erase(FKeys.begin() + I);
}

// ---- the whole file -------------------------------------------------------------------------------

TlxMemIniFile::TlxMemIniFile(const std::string& FileName) : TlxCustomIniFile(FileName), FFileName(FileName) {
  LoadValues();
  // Loading goes through Clear, which sets Changed; a freshly opened file has nothing to save, so
  // the flag is reset afterwards.
  Changed = false;
}

TlxMemIniFile::~TlxMemIniFile() = default;

// A missing or unreadable file, or an empty name, is no error here: the object simply ends up with
// no sections.
void TlxMemIniFile::LoadValues() {
  if (!FFileName.empty() && plat::FileExists(FFileName)) {
    if (!LoadFromFile(FFileName)) Clear();
  } else {
    Clear();
  }
}

void TlxMemIniFile::Clear() {
  // Destroys the entries as well, so pointers obtained earlier from SectionKeys are dead after
  // this, and therefore after every load.
  FSections.clear();
  Changed = true;
}

int32_t TlxMemIniFile::FindSection(std::string_view Name, int32_t* insertAt) const {
  auto it = std::lower_bound(FSections.begin(), FSections.end(), Name,
                             [](const Section& s, std::string_view n) { return IniCompareText(s.Name, n) < 0; });
  const auto pos = static_cast<int32_t>(it - FSections.begin());
  // Filled in whether or not the name is found; AddSection relies on it to insert a new section
  // without breaking the sort order.
  if (insertAt) *insertAt = pos;
  return it != FSections.end() && IniCompareText(it->Name, Name) == 0 ? pos : -1;
}

TMemIniEntry& TlxMemIniFile::AddSection(const std::string& Name) {
  int32_t at = 0;
  const int32_t found = FindSection(Name, &at);
  if (found >= 0) return *FSections[static_cast<size_t>(found)].Entry;
  auto it = FSections.insert(FSections.begin() + at, Section{Name, std::make_unique<TMemIniEntry>()});
  // The entry lives behind a unique_ptr, so the reference stays valid when later insertions move
  // the elements of FSections. It ends when the section is erased or the content is cleared.
  return *it->Entry;
}

// The entry does not know its file: changes made through this pointer do not set Changed, so the
// caller has to set it.
TMemIniEntry* TlxMemIniFile::SectionKeys(std::string_view SectionName) {
  const int32_t s = FindSection(SectionName);
  return s < 0 ? nullptr : FSections[static_cast<size_t>(s)].Entry.get();
}

std::string TlxMemIniFile::ReadString(const std::string& SectionName, const std::string& Ident,
                                      const std::string& Default) {
  const int32_t s = FindSection(SectionName);
  if (s < 0) return Default;
  const TMemIniEntry& e = *FSections[static_cast<size_t>(s)].Entry;
  int32_t k = 0;
  // Default is for a missing section or key only; a key that is present with an empty value
  // returns the empty string.
  return e.Find(Ident, k) ? e.GetValue(k) : Default;
}

void TlxMemIniFile::WriteString(const std::string& SectionName, const std::string& Ident,
                                const std::string& Value) {
  TMemIniEntry& e = AddSection(SectionName);
  // Joined and split again so that memory holds what a reload of the written line would give:
  // Ident "a=b" with Value "c" is stored as key "a" with value "b=c".
  const std::string line = Ident + "=" + Value;
  std::string key, value;
  TMemIniEntry::SplitKeyValue(line, key, value);
  int32_t k = 0;
  // Removes the key that ReadString would find, and Add puts the new one in that same place in
  // front of equal keys. The new spelling replaces the old one if they differ in case.
  if (e.Find(key, k)) e.Delete(k);
  e.Add(key, value);
  Changed = true;
}

void TlxMemIniFile::ReadSection(const std::string& SectionName, plat::TStrings& Strings) {
  Strings.Clear();
  const int32_t s = FindSection(SectionName);
  if (s < 0) return;
  const TMemIniEntry& e = *FSections[static_cast<size_t>(s)].Entry;
  for (int32_t i = 0; i < e.Count(); ++i) Strings.Add(e.getKey(i));
}

// Gives the values alone, without "key=", in the same order as ReadSection, so position i in both
// lists belongs to the same key.
void TlxMemIniFile::ReadSectionValues(const std::string& SectionName, plat::TStrings& Strings) {
  Strings.Clear();
  const int32_t s = FindSection(SectionName);
  if (s < 0) return;
  const TMemIniEntry& e = *FSections[static_cast<size_t>(s)].Entry;
  for (int32_t i = 0; i < e.Count(); ++i) Strings.Add(e.GetValue(i));
}

void TlxMemIniFile::ReadSections(plat::TStrings& Strings) {
  Strings.Clear();
  for (const Section& s : FSections) Strings.Add(s.Name);
}

void TlxMemIniFile::EraseSection(const std::string& SectionName) {
  const int32_t s = FindSection(SectionName);
  if (s < 0) return;
  // Frees the section's keys too; a pointer to them from SectionKeys must not be used afterwards.
  FSections.erase(FSections.begin() + s);
  Changed = true;
}

void TlxMemIniFile::DeleteKey(const std::string& SectionName, const std::string& Ident) {
  const int32_t s = FindSection(SectionName);
  if (s < 0) return;
  TMemIniEntry& e = *FSections[static_cast<size_t>(s)].Entry;
  int32_t k = 0;
  // Drops one key, the first of equal ones; if a duplicate remains, ReadString returns that one
  // from now on.
  if (e.Find(Ident, k)) e.Delete(k);
  Changed = true;
}

// Produces the sorted order, not that of the loaded text. Comment lines are not there either,
// because SetStrings does not keep them.
void TlxMemIniFile::GetStrings(plat::TStrings& List) const {
  for (const Section& s : FSections) {
    List.Add("[" + s.Name + "]");
    for (int32_t i = 0; i < s.Entry->Count(); ++i) List.Add(s.Entry->getEntry(i));
    List.Add("");
  }
}

void TlxMemIniFile::SetStrings(const plat::TStrings& List) {
  Clear();
  // The section that key lines currently go to. It is null before the first header and after a
  // repeated one, and lines met meanwhile are dropped.
  TMemIniEntry* current = nullptr;
  for (int32_t i = 0; i < List.Count(); ++i) {
    const std::string line = List.Get(i);
    // Only a ';' in the very first column makes a comment; a line with leading spaces is treated
    // as a key.
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Strips the brackets: "[abc]" has five characters, so three are taken from position 1. "[]"
      // gives a section with an empty name.
      const std::string name = line.substr(1, line.size() - 2);
      // A section named a second time keeps the keys of its first occurrence.
      current = FindSection(name) >= 0 ? nullptr : &AddSection(name);
      continue;
    }
    if (current) current->Add(line);
  }
  Changed = true;
}

std::string TlxMemIniFile::DecodeFileText(std::string_view Bytes) {
  if (Bytes.size() >= 3 && Bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    std::string_view body = Bytes.substr(3);
    // Bytes that are not UTF-8 after a UTF-8 mark are read as Windows-1252 rather than dropped.
    return plat::IsValidUtf8(body) ? std::string(body) : plat::AnsiToUtf8(body);
  }
  if (Bytes.size() >= 2 && Bytes.substr(0, 2) == "\xFF\xFE")
    return plat::CodePageToUtf8(Bytes.substr(2), plat::CP_UTF16LE);
  if (Bytes.size() >= 2 && Bytes.substr(0, 2) == "\xFE\xFF")
    return plat::CodePageToUtf8(Bytes.substr(2), plat::CP_UTF16BE);
  // Without a mark there is no guessing: an "é" stored as the UTF-8 bytes C3 A9 is read as the two
  // characters "Ã©". That is why UpdateFile puts a mark in front when it writes UTF-8.
  return plat::AnsiToUtf8(Bytes);
}

void TlxMemIniFile::LoadFromBytes(std::string_view Bytes) {
  plat::TStringList lines;
  lines.SetText(DecodeFileText(Bytes));
  SetStrings(lines);
}

bool TlxMemIniFile::LoadFromFile(const std::string& AFileName) {
  // Cleared before the read, so a failed load does not leave the previous file's sections behind.
  Clear();
  const auto bytes = plat::ReadFileBytes(AFileName);
  if (!bytes) return false;
  LoadFromBytes(*bytes);
  return true;
}

void TlxMemIniFile::Rename(const std::string& FileName, bool Reload) {
  // The name is held twice: loading and saving use this class's field, while FileName() returns
  // the base class's. Both must change together. Without Reload the content stays, and the next
  // UpdateFile writes it under the new name.
  FFileName = FileName;
  TlxCustomIniFile::FFileName = FileName;
  if (Reload) LoadValues();
}

void TlxMemIniFile::UpdateFile() {
  plat::TStringList lines;
  GetStrings(lines);
  const std::string text = lines.Text();
  bool lossless = true;
  std::string bytes = plat::Utf8ToAnsi(text, &lossless);
  // Goes back to the UTF-8 text, since the converted bytes have already lost characters. A file
  // with "é" stays Windows-1252; a single "ő", which has no place there, turns the whole file into
  // UTF-8.
  if (!lossless) bytes = "\xEF\xBB\xBF" + text;
  plat::AtomicWriteFile(FFileName, bytes);
  // Reached only if the write did not throw, so unsaved changes stay marked.
  Changed = false;
}
