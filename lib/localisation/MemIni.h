#pragma once
// The INI-file model under the text language files: TlxCustomIniFile turns typed reads and writes
// into string access; TlxMemIniFile keeps a whole file in memory as sections of keys, both kept in
// the order of a locale-aware comparison that ignores case (ICU's root collation at secondary
// strength). Also the field splitter that every entry line of a translation list goes through.
//
// Nothing here touches the disk except Create, LoadFromFile, Rename(..., true) and UpdateFile.
// An object belongs to one thread at a time; it takes no lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/rtl/Classes.h"

// Field Index of a text whose fields each end with Delimiter: field 0 is the text before the first
// delimiter, field n the text between the n-th and the (n+1)-th. Empty when the text has fewer than
// Index + 1 delimiters (text after the last delimiter is never a field) or Index is negative.
std::string GetDelimitedField(std::string_view Text, char Delimiter, int Index);
std::u16string GetDelimitedFieldW(std::u16string_view Text, char16_t Delimiter, int Index);
// 1-based position of SubText in Text, 0 when absent.
int TextPosition(std::string_view SubText, std::string_view Text);

// The comparison that orders sections and keys: locale-aware, ignoring case (negative, 0, positive).
int IniCompareText(std::string_view a, std::string_view b);

class TlxCustomIniFile {
 public:
  explicit TlxCustomIniFile(const std::string& FileName) : FFileName(FileName) {}
  virtual ~TlxCustomIniFile() = default;
  TlxCustomIniFile(const TlxCustomIniFile&) = delete;
  TlxCustomIniFile& operator=(const TlxCustomIniFile&) = delete;

  virtual std::string ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) = 0;
  virtual void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) = 0;
  virtual int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default);
  virtual void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
  virtual bool ReadBool(const std::string& Section, const std::string& Ident, bool Default);
  virtual void WriteBool(const std::string& Section, const std::string& Ident, bool Value);
  virtual plat::TDateTime ReadDate(const std::string& Section, const std::string& Name, plat::TDateTime Default);
  virtual plat::TDateTime ReadDateTime(const std::string& Section, const std::string& Name, plat::TDateTime Default);
  virtual double ReadFloat(const std::string& Section, const std::string& Name, double Default);
  virtual plat::TDateTime ReadTime(const std::string& Section, const std::string& Name, plat::TDateTime Default);
  virtual void WriteDate(const std::string& Section, const std::string& Name, plat::TDateTime Value);
  virtual void WriteDateTime(const std::string& Section, const std::string& Name, plat::TDateTime Value);
  virtual void WriteFloat(const std::string& Section, const std::string& Name, double Value);
  virtual void WriteTime(const std::string& Section, const std::string& Name, plat::TDateTime Value);
  virtual void ReadSection(const std::string& Section, plat::TStrings& Strings) = 0;
  virtual void ReadSections(plat::TStrings& Strings) = 0;
  virtual void ReadSectionValues(const std::string& Section, plat::TStrings& Strings) = 0;
  virtual void EraseSection(const std::string& Section) = 0;
  virtual void DeleteKey(const std::string& Section, const std::string& Ident) = 0;
  virtual void UpdateFile() = 0;

  bool SectionExists(const std::string& Section);
  bool ValueExists(const std::string& Section, const std::string& Ident);
  const std::string& FileName() const { return FFileName; }

 protected:
  std::string FFileName;
};

// The keys of one section: sorted, duplicates kept; among equal keys the one added last comes first.
class TMemIniEntry : public plat::TPersistent {
 public:
  int32_t Count() const { return static_cast<int32_t>(FKeys.size()); }
  std::string getKey(int32_t I) const;
  std::string GetValue(int32_t I) const;
  void SetValue(int32_t I, const std::string& S);
  // Key + "=" + value.
  std::string getEntry(int32_t I) const;
  int32_t Add(const std::string& Key, const std::string& Value);
  // Splits at the first "="; a line without one is a key with an empty value.
  int32_t Add(const std::string& KeyValue);
  // A string list replaces every key by its lines; anything else is not assignable.
  void Assign(const plat::TPersistent& Source);
  void Clear() { FKeys.clear(); }
  void Delete(int32_t I);
  // The first of the keys equal to S; false with the insertion position when none is.
  bool Find(std::string_view S, int32_t& Index) const;

  static void SplitKeyValue(std::string_view Line, std::string& Key, std::string& Value);

 private:
  struct TMemIniValue {
    std::string Key, FValue;
  };
  std::vector<TMemIniValue> FKeys;
};

class TlxMemIniFile : public TlxCustomIniFile {
 public:
  // Loads FileName when it is not empty and exists.
  explicit TlxMemIniFile(const std::string& FileName);
  ~TlxMemIniFile() override;

  std::string ReadString(const std::string& Section, const std::string& Ident,
                         const std::string& Default) override;
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) override;
  void ReadSection(const std::string& Section, plat::TStrings& Strings) override;
  void ReadSections(plat::TStrings& Strings) override;
  void ReadSectionValues(const std::string& Section, plat::TStrings& Strings) override;
  void EraseSection(const std::string& Section) override;
  void DeleteKey(const std::string& Section, const std::string& Ident) override;
  // Writes the whole content to the file atomically: in Windows-1252 when every character has a
  // place there, else as UTF-8 with a byte-order mark so that nothing is lost. Raises EFileError
  // when the file cannot be written; Changed then stays set.
  void UpdateFile() override;

  void Clear();
  // The keys of a section, for changes by position; null when there is no such section.
  TMemIniEntry* SectionKeys(std::string_view Section);
  // Appends "[name]", key=value lines and an empty line per section.
  void GetStrings(plat::TStrings& List) const;
  void SetStrings(const plat::TStrings& List);
  // Bytes of a file: encoding by byte-order mark (UTF-8, UTF-16LE/BE), else Windows-1252.
  void LoadFromBytes(std::string_view Bytes);
  // False (content cleared) when the file cannot be read; the object's file name does not change.
  bool LoadFromFile(const std::string& AFileName);
  void Rename(const std::string& FileName, bool Reload);

  bool Changed = false;

  // The text of file bytes as UTF-8 (the same rule as loading).
  static std::string DecodeFileText(std::string_view Bytes);

 private:
  struct Section {
    std::string Name;
    std::unique_ptr<TMemIniEntry> Entry;
  };
  void LoadValues();
  // The section's position, or -1 with the insertion point in `insertAt`.
  int32_t FindSection(std::string_view Name, int32_t* insertAt = nullptr) const;
  TMemIniEntry& AddSection(const std::string& Name);

  std::vector<Section> FSections;
  std::string FFileName;  // what LoadValues and UpdateFile use
};
