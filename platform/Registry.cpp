/*
 * Stores a registry tree in an ini file, where a key is a section named by its root and path, such
 * as "HKEY_CURRENT_USER\a\b", and its values are the section's entries. Resolve turns a caller's
 * key into a normalized path, SectionOf turns that into the section name, and ini_ does the
 * storage. Value methods work on the key opened last, kept in current_, open_ and readOnly_. A
 * failed open returns false and leaves its reason in lastError_, while reads without an open key
 * and refused writes throw ERegistryException.
 */
#include "platform/Registry.h"

#include <cstdio>

#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/IniFile.h"

namespace plat {
namespace {

const char* RootName(RootKey r) {
  switch (r) {
    case RootKey::HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case RootKey::HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case RootKey::HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case RootKey::HKEY_USERS: return "HKEY_USERS";
    case RootKey::HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case RootKey::HKEY_DYN_DATA: return "HKEY_DYN_DATA";
  }
  return "HKEY_CURRENT_USER";
}

// Collapses separators: "\a\\b\" -> "a\b".
std::string Normalize(std::string_view path) {
  std::string out;
  bool sep = false;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      // A separator is only noted here and written before the next ordinary character, so trailing
      // ones vanish; leading ones are dropped because out is still empty.
      sep = !out.empty();
      continue;
    }
    if (sep) {
      out += '\\';
      sep = false;
    }
    out += c;
  }
  return out;
}

// Changes ASCII letters only and keeps the length, so other bytes must match exactly.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

TRegistry::TRegistry(RootKey root, std::filesystem::path file) : root_(root) {
  if (file.empty()) file = ProgramFolder() / "registry.ini";
  ini_ = std::make_unique<TIniFile>(std::move(file));
}

TRegistry::~TRegistry() = default;

void TRegistry::SetRoot(RootKey root) {
  // The open path belongs to the old root and would name a different key under the new one.
  CloseKey();
  root_ = root;
}

// A leading separator means a path from the root; otherwise the key is relative to the open one.
// With "a\b" open, "c" gives "a\b\c", "\c" gives "c", and an empty key gives "a\b" itself.
std::string TRegistry::Resolve(std::string_view key) const {
  if (!key.empty() && (key.front() == '\\' || key.front() == '/') ) return Normalize(key);
  if (!open_ || current_.empty()) return Normalize(key);
  return Normalize(current_ + "\\" + std::string(key));
}

std::string TRegistry::SectionOf(std::string_view path) const {
  std::string s = RootName(root_);
  if (!path.empty()) s += "\\" + std::string(path);
  return s;
}

// Returns the reason why the path cannot be a section name, or an empty string when it can.
std::string TRegistry::Unrepresentable(const std::string& path) const {
  try {
    IniDocument::CheckSectionName(SectionOf(path));
  } catch (const EIniFileException& e) {
    return e.what();
  }
  // The section header is trimmed on reading: a path ending in a blank would name another key.
  if (!path.empty() && (path.back() == ' ' || path.back() == '\t'))
    return "The registry key \"" + path + "\" cannot be stored in the key file: it ends with a blank";
  return {};
}

bool TRegistry::KeyExists(std::string_view key) {
  std::string path = Resolve(key);
  if (!Unrepresentable(path).empty()) return false;
  std::string want = Lower(SectionOf(path));
  for (const auto& sec : ini_->ReadSections()) {
    // A key exists if it has a section or if a deeper key has one: "a\b\c" alone makes "a\b"
    // exist. Testing for the backslash after the prefix keeps "a\bc" from counting as "a\b".
    std::string l = Lower(sec);
    if (l == want || (l.size() > want.size() && l.compare(0, want.size(), want) == 0 &&
                      l[want.size()] == '\\'))
      return true;
  }
  // The root itself exists even when the file has no section for it.
  return path.empty();
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  std::string path = Resolve(key);
  lastError_ = Unrepresentable(path);
  if (!lastError_.empty()) return false;
  // The path is already resolved; the leading backslash stops KeyExists from putting the open key
  // in front a second time.
  bool exists = KeyExists("\\" + path);
  if (!exists) {
    if (!canCreate) {
      lastError_ = "The registry key \"" + path + "\" does not exist";
      return false;
    }
    // A key is created by giving it a section of its own.
    try {
      std::string section = SectionOf(path);
      // Writing an entry brings the section into being, and deleting it again relies on the
      // emptied section staying.
      ini_->WriteString(section, "@created", "1");
      ini_->DeleteKey(section, "@created");
    } catch (const EIniFileException& e) {
      lastError_ = e.what();
      return false;
    }
  }
  // State changes only after every check has passed, so a failed open leaves the previous key
  // open.
  current_ = path;
  open_ = true;
  readOnly_ = false;
  return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
  std::string path = Resolve(key);
  lastError_ = Unrepresentable(path);
  if (!lastError_.empty()) return false;
  if (!KeyExists("\\" + path)) {
    lastError_ = "The registry key \"" + path + "\" does not exist";
    return false;
  }
  current_ = path;
  open_ = true;
  readOnly_ = true;
  return true;
}

void TRegistry::CloseKey() {
  open_ = false;
  readOnly_ = false;
  current_.clear();
}

void TRegistry::RequireOpen() const {
  if (!open_) throw ERegistryException("No registry key is open");
}

bool TRegistry::ValueExists(std::string_view name) {
  if (!open_) return false;
  return ini_->ValueExists(SectionOf(current_), name);
}

std::vector<std::string> TRegistry::GetValueNames() {
  if (!open_) return {};
  return ini_->ReadSection(SectionOf(current_));
}

std::string TRegistry::ReadString(std::string_view name) {
  RequireOpen();
  return ini_->ReadString(SectionOf(current_), name, "");
}

int32_t TRegistry::ReadInteger(std::string_view name) {
  RequireOpen();
  // A missing value throws, with the same text as one that is not a number; it does not read as 0.
  if (!ValueExists(name))
    throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
  std::string v = ini_->ReadString(SectionOf(current_), name, "");
  int32_t out;
  if (v.rfind("dword:", 0) == 0) {
    // Going through uint32_t keeps the bit pattern, so "dword:ffffffff" reads as -1.
    unsigned long long u = std::strtoull(v.c_str() + 6, nullptr, 16);
    return static_cast<int32_t>(static_cast<uint32_t>(u));
  }
  // Plain decimal text, as WriteString may have stored it, is accepted too.
  if (TryStrToInt(v, out)) return out;
  throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
}

bool TRegistry::ReadBool(std::string_view name) { return ReadInteger(name) != 0; }

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  RequireOpen();
  if (readOnly_) throw ERegistryException("Failed to set data for '" + std::string(name) + "'");
  try {
    ini_->WriteString(SectionOf(current_), name, value);
  } catch (const EIniFileException& e) {
    throw ERegistryException("Failed to set data for '" + std::string(name) + "': " + e.what());
  }
}

void TRegistry::WriteInteger(std::string_view name, int32_t value) {
  char buf[32];
  // Eight hex digits of the two's complement form, which ReadInteger reverses: 5 becomes
  // "dword:00000005". Passing it to WriteString also applies the checks for an open, writable key.
  std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<uint32_t>(value));
  WriteString(name, buf);
}

void TRegistry::WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

bool TRegistry::DeleteValue(std::string_view name) {
  if (!open_ || readOnly_ || !ValueExists(name)) return false;
  ini_->DeleteKey(SectionOf(current_), name);
  return true;
}

bool TRegistry::DeleteKey(std::string_view key) {
  std::string path = Resolve(key);
  std::string want = Lower(SectionOf(path));
  bool any = false;
  for (const auto& sec : ini_->ReadSections()) {
    std::string l = Lower(sec);
    // Subkeys go with their key, by the same prefix test as in KeyExists; the result is false when
    // no section matched.
    if (l == want || (l.size() > want.size() && l.compare(0, want.size(), want) == 0 &&
                      l[want.size()] == '\\')) {
      ini_->EraseSection(sec);
      any = true;
    }
  }
  return any;
}

}  // namespace plat
