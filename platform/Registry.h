#pragma once
// The registry of the original platform, kept as a key file "registry.ini" in the program folder:
// one section per key, named by the root and the key path ("HKEY_LOCAL_MACHINE\Software\..."),
// names matched without regard to case. Strings are stored as they stand, integers as
// "dword:XXXXXXXX". Key paths and value names that the key file cannot hold (']' or a line break in
// a path, a path ending in a blank, an empty value name, '=' in a value name ...) and values with a
// line break are refused, and nothing is written. Used from one thread at a time.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RootKey {
  HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG, HKEY_DYN_DATA
};

class TIniFile;

class TRegistry {
 public:
  // The key file is "registry.ini" in the program folder unless another file is given.
  explicit TRegistry(RootKey root = RootKey::HKEY_CURRENT_USER, std::filesystem::path file = {});
  ~TRegistry();

  RootKey Root() const { return root_; }
  void SetRoot(RootKey root);
  // Opens a key: a path beginning with '\' is taken from the root, else from the open key.
  // Returns false when the key does not exist and may not be created, cannot be written, or has a
  // path the key file cannot hold (LastErrorMsg then says why).
  bool OpenKey(std::string_view key, bool canCreate);
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey();
  const std::string& CurrentPath() const { return current_; }
  // Why the last OpenKey or OpenKeyReadOnly failed; empty after a success.
  const std::string& LastErrorMsg() const { return lastError_; }

  bool KeyExists(std::string_view key);
  bool ValueExists(std::string_view name);
  std::vector<std::string> GetValueNames();
  // Reads of a missing value: an empty text for ReadString, ERegistryException for the others.
  // Writes raise ERegistryException when the key is read-only or the name or value cannot be
  // stored.
  std::string ReadString(std::string_view name);
  int32_t ReadInteger(std::string_view name);
  bool ReadBool(std::string_view name);
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteBool(std::string_view name, bool value);
  bool DeleteValue(std::string_view name);
  bool DeleteKey(std::string_view key);

 private:
  std::string SectionOf(std::string_view key) const;
  std::string Resolve(std::string_view key) const;
  // Why the key file cannot hold the key path; empty when it can.
  std::string Unrepresentable(const std::string& path) const;
  void RequireOpen() const;

  RootKey root_;
  std::unique_ptr<TIniFile> ini_;
  std::string current_;  // the open key's path without root, or empty
  bool open_ = false;
  bool readOnly_ = false;
  std::string lastError_;
};

}  // namespace plat
