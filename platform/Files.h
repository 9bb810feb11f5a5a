#pragma once
// Files and folders: the program folder, atomic rewrites, and names matched without regard to
// case inside the program's own folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace plat {

class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder of the executable, or the folder that QUELLMARK_HOME names. Always ends without '/'.
std::filesystem::path ProgramFolder();
// The path of the running executable.
std::filesystem::path ProgramFile();

// What a write did: it landed, or the system's error number of the call that failed. That number
// is taken where the call failed: the clean-up after it (closing, cutting back, removing the
// temporary file) may change errno, so a caller never reads errno after the write. Callers that
// only ask whether the write landed read the result as a bool.
struct WriteResult {
  int error = 0;  // 0: the data landed
  operator bool() const { return error == 0; }
};

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so that a crash leaves either the old or the new file. On failure the result carries the error
// and `error` the text (the old file is then untouched and no temporary file is left).
WriteResult TryAtomicWriteFile(const std::filesystem::path& path, std::string_view data,
                               std::string* error = nullptr);
// The same, raising EFileError on failure.
void AtomicWriteFile(const std::filesystem::path& path, std::string_view data);

// Files that stand or fall together (the configuration grid and the per-string settings of one
// change of alarm limits). Each is written whole to a temporary file beside its place first; only
// when every one is written are they renamed into place, in the order staged, and when a rename
// fails the files placed before it are put back as they were (the old file is kept under a second
// name until then, which takes no room on the disk). So a write that fails, of any of the files,
// leaves every file as it was, and no temporary file stays behind. The caller holds whatever
// guards the files against other writers from the first Stage to Commit.
class FileSetWrite {
 public:
  FileSetWrite() = default;
  ~FileSetWrite();  // removes what was staged and not placed
  FileSetWrite(const FileSetWrite&) = delete;
  FileSetWrite& operator=(const FileSetWrite&) = delete;

  // Hands `write` a temporary file beside `path` (the folder is made when missing); it writes the
  // whole new file there and raises when it cannot, which Stage passes on after removing the
  // temporary file. EFileError when no temporary file can be made there.
  void Stage(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& write);
  // Renames every staged file into place. On failure every file is as it was before Commit, the
  // result carries the error of the call that failed, `failed` the file it failed on and `error`
  // its text.
  WriteResult Commit(std::filesystem::path* failed = nullptr, std::string* error = nullptr);

 private:
  struct Staged {
    std::filesystem::path target, temp;
  };
  std::vector<Staged> staged_;
};

// Appends `data` to a file (created when missing) and flushes it to disk. When it cannot be
// written whole, the file is cut back to its old length, so no partial line stays behind. On
// failure the result carries the error of the call that failed and `error` the text.
WriteResult TryAppendFile(const std::filesystem::path& path, std::string_view data,
                          std::string* error = nullptr);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path, std::string* error = nullptr);

// Looks up `name` in `folder` without regard to case; an exact match wins. Returns the path of the
// existing entry, or nullopt.
std::optional<std::filesystem::path> FindFileNoCase(const std::filesystem::path& folder,
                                                    std::string_view name);
// Resolves a relative path below `base` one component at a time without regard to case. When an
// entry does not exist the rest is appended as given (so the result can name a file to create).
std::filesystem::path ResolveNoCase(const std::filesystem::path& base, std::string_view relative);

bool FileExists(const std::filesystem::path& path);
bool DirectoryExists(const std::filesystem::path& path);
bool ForceDirectories(const std::filesystem::path& path);
bool DeleteFile(const std::filesystem::path& path);
bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Last write time as a local date-time; 0 when the file does not exist.
TDateTime FileDateTime(const std::filesystem::path& path);
int64_t FileSize(const std::filesystem::path& path);  // -1 when missing
std::string ExtractFileExt(std::string_view fileName);  // ".ext" or empty
std::string ChangeFileExt(std::string_view fileName, std::string_view ext);

// Matches a file name against a mask with '*' and '?', without regard to case (as the file
// searches of the original platform do).
bool MatchesMask(std::string_view name, std::string_view mask);

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  int64_t size = 0;
  TDateTime modified;  // local time
  // The last write as UTC seconds and nanoseconds since 1970: an order of files that daylight
  // saving cannot confuse.
  int64_t modifiedSec = 0;
  int32_t modifiedNsec = 0;
};
// Entries of a folder whose names match the mask (files and folders; "." and ".." left out).
std::vector<DirEntry> ListDirectory(const std::filesystem::path& folder, std::string_view mask = "*");

}  // namespace plat
