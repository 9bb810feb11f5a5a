#pragma once
// Profile (ini) files: "[section]" lines and "key=value" lines, section and key names matched
// without regard to case, key order, blank lines, comments and unknown lines kept as they stand,
// lines written with CR LF (read ending in CR LF, LF or CR). Values are read trimmed, without one
// pair of surrounding quotes; the writer quotes a value that would otherwise change on reading, and
// refuses (EIniFileException, nothing written) names and values that no reader would give back: a
// line break anywhere, ']' in a section name, '=' in a key name or a key name starting with ';'
// or '['. Booleans are stored as 1 and 0. Rewrites are atomic (temporary file and rename).
//
// A file is read in the encoding it is in, as the platform's profile functions read it: UTF-16
// little or big endian by its byte-order mark, or without one when its bytes say so (an editor's
// "Unicode" save of an older installation's file), UTF-8 with its mark, and any other file byte for
// byte (UTF-8 or the system's code page). It is written back in that encoding, every line that did
// not change byte for byte as it was (its line end too), so a file whose values are written again
// unchanged stays the same file. A file that is in none of these encodings (NUL bytes in a text that
// is not UTF-16, UTF-16 cut in half or holding an unpaired surrogate) or that cannot be read is
// never written over: it reads as empty, Unreadable says why, and every write raises
// EIniFileException.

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

// The encodings an ini file is read and written in.
enum class TIniEncoding : uint8_t {
  Bytes,       // 8-bit text as it stands: UTF-8 without a mark, or the system's code page
  Utf8Bom,     // UTF-8 after its byte-order mark
  Utf16LE,     // UTF-16 little endian without a byte-order mark
  Utf16LEBom,  // UTF-16 little endian after FF FE
  Utf16BE,     // UTF-16 big endian without a byte-order mark
  Utf16BEBom,  // UTF-16 big endian after FE FF
};
const char* IniEncodingName(TIniEncoding aEncoding);

// The text of an ini file held in memory.
class IniDocument {
 public:
  // The bytes of a file in the encoding they are in (see above); false, aWhy saying why and the
  // document empty, when they are in none the reader takes.
  bool Load(std::string_view bytes, std::string* aWhy = nullptr);
  // The document as bytes of the encoding it was loaded in.
  std::string Bytes() const;
  TIniEncoding Encoding() const { return encoding_; }
  // The text (UTF-8 or the bytes of an 8-bit file) as lines; a UTF-8 mark in front is dropped.
  void Parse(std::string_view text);
  // The lines with their line ends, as text.
  std::string Serialize() const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The raw value (text after '=', trimmed, one pair of quotes removed); `found` tells whether the
  // key exists.
  std::string Read(std::string_view section, std::string_view key, std::string_view def,
                   bool* found = nullptr) const;
  // Replaces the key's line or adds it after the section's last key (adding the section at the end
  // when it is missing); a line that already reads as the value stays as it is. False when nothing
  // changed. Raises EIniFileException, changing nothing, when the section, key or value cannot be
  // stored.
  bool Write(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;
  // "key=value" of every key of the section.
  std::vector<std::string> SectionValues(std::string_view section) const;
  void Clear() {
    lines_.clear();
    eols_.clear();
    encoding_ = TIniEncoding::Bytes;
  }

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
  void SplitLines(std::string_view text);
  // A new line at index `at`, ended as the file ends its lines.
  void InsertLine(size_t at, std::string line);
  std::vector<std::string> lines_;
  std::vector<std::string> eols_;  // each line's end as read ("\r\n", "\n", "\r"; "" for a last line without one)
  TIniEncoding encoding_ = TIniEncoding::Bytes;
};

// The operations every ini-file class offers.
class TCustomIniFile {
 public:
  explicit TCustomIniFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {}
  virtual ~TCustomIniFile() = default;

  const std::filesystem::path& FileName() const { return fileName_; }
  // Why the file cannot be read, and so is never written over; empty when it can be (or is not there).
  std::string Unreadable();
  TIniEncoding Encoding();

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
  // Loads the file's bytes into doc_, or notes why it cannot be read.
  void LoadFile();
  // Raises EIniFileException when the file cannot be read.
  void RefuseWriteOverUnreadable() const;
  std::filesystem::path fileName_;
  IniDocument doc_;
  std::string unreadable_;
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
