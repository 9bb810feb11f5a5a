#pragma once
// Profile (ini) files: "[section]" lines and "key=value" lines, section and key names matched
// without regard to case, key order, blank lines, comments and unknown lines kept as they stand,
// lines written with CR LF (read ending in CR LF, LF or CR). Values are read trimmed, without one
// pair of surrounding quotes; the writer quotes a value that would otherwise change on reading, and
// refuses (EIniFileException, nothing written) names and values that no reader would give back: a
// line break anywhere, ']' in a section name, '=' in a key name or a key name starting with ';'
// or '['. Booleans are stored as 1 and 0. Rewrites are atomic (temporary file and rename).

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of an ini file held in memory.
class IniDocument {
 public:
  void Parse(std::string_view text);
  std::string Serialize() const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The raw value (text after '=', trimmed, one pair of quotes removed); `found` tells whether the
  // key exists.
  std::string Read(std::string_view section, std::string_view key, std::string_view def,
                   bool* found = nullptr) const;
  // Replaces the key's line or adds it after the section's last key (adding the section at the end
  // when it is missing). Raises EIniFileException, changing nothing, when the section, key or
  // value cannot be stored.
  void Write(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;
  // "key=value" of every key of the section.
  std::vector<std::string> SectionValues(std::string_view section) const;
  void Clear() { lines_.clear(); }

  // Each raises EIniFileException naming the text and the reason when it cannot be stored.
  static void CheckSectionName(std::string_view section);
  static void CheckKeyName(std::string_view key);
  static void CheckValue(std::string_view key, std::string_view value);
  // The text after '=' that reads back as the value.
  static std::string StoredValue(std::string_view value);

 private:
  // Index of the section's header line, or npos.
  size_t FindSection(std::string_view section) const;
  // Index of the key's line within the section, or npos.
  size_t FindKey(size_t sectionLine, std::string_view key) const;
  size_t SectionEnd(size_t sectionLine) const;  // first line after the section
  std::vector<std::string> lines_;
};

// The operations every ini-file class offers.
class TCustomIniFile {
 public:
  explicit TCustomIniFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {}
  virtual ~TCustomIniFile() = default;

  const std::filesystem::path& FileName() const { return fileName_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def);
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def);
  bool ReadBool(std::string_view section, std::string_view key, bool def);
  double ReadFloat(std::string_view section, std::string_view key, double def);
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void WriteFloat(std::string_view section, std::string_view key, double value);

  bool SectionExists(std::string_view section);
  bool ValueExists(std::string_view section, std::string_view key);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);
  std::vector<std::string> ReadSections();
  std::vector<std::string> ReadSection(std::string_view section);
  std::vector<std::string> ReadSectionValues(std::string_view section);
  // Writes pending changes to disk (TIniFile writes at once; this is then a no-op).
  virtual void UpdateFile() = 0;

 protected:
  // Loads or refreshes `doc_` before a read or change; saves after a change.
  virtual void BeforeAccess() = 0;
  virtual void AfterChange() = 0;
  std::filesystem::path fileName_;
  IniDocument doc_;
  std::recursive_mutex mutex_;
};

// Reads the file afresh when it changed on disk and writes every change at once, like the
// platform's profile functions. A failed write raises EIniFileException.
class TIniFile final : public TCustomIniFile {
 public:
  explicit TIniFile(std::filesystem::path fileName);
  void UpdateFile() override {}

 protected:
  void BeforeAccess() override;
  void AfterChange() override;

 private:
  struct Stamp {
    bool exists = false;
    int64_t mtimeNs = 0, size = 0;
    uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp StatFile() const;
  Stamp loaded_;
  bool everLoaded_ = false;
};

// Reads the file once; changes stay in memory until UpdateFile.
class TMemIniFile final : public TCustomIniFile {
 public:
  explicit TMemIniFile(std::filesystem::path fileName);
  void UpdateFile() override;

 protected:
  void BeforeAccess() override {}
  void AfterChange() override { dirty_ = true; }

 private:
  bool dirty_ = false;
};

}  // namespace plat
