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
// A copy of the file `from` as `to`, made as TryAtomicWriteFile makes a file (a temporary file beside
// `to`, synced and renamed over it), with the mode of `from`: a stop leaves `to` as it was or the
// whole copy. Failures as TryAtomicWriteFile's.
WriteResult TryAtomicCopyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::string* error = nullptr);

// Files that stand or fall together, one durable unit (the configuration grid and the per-string
// settings of one change of alarm limits). Each new file is written whole beside its place first
// (Stage), takes the mode and owner of the file it replaces and is synced. Commit then syncs a
// record of the set under the record's own name beside them (which names were staged, where the
// old files go, which places had a file), puts the files in their places, each old file moved aside
// by a rename (no hard link, no copy: any file system that renames takes it), and removes the
// record: that removal is the moment the new set stands, and the old files go after it. A call
// that fails before it puts every file back as it was and removes the record; a process that ends
// before it (a kill, a power cut) leaves the record, and RecoverFileSet puts the files back at the
// next start. So whatever fails or ends the process, the files are all old or all new, and what
// Commit answers is what the disk holds: at once, or, when putting back fails too, once
// SettleFileSet or RecoverFileSet has run. While a record stands the files are half written (one
// may be moved aside): a caller settles the set before it reads either file to make its new ones.
// A Commit that still finds a record puts that set back and places nothing of its own, since what
// it staged was made from the half-written files. The caller holds whatever guards the files
// against other writers from the first Stage to Commit. Every file of a set lies in the record's
// folder. Commit, SettleFileSet and RecoverFileSet take one process-wide lock, so that no thread
// puts back a set that another is writing.
class FileSetWrite {
 public:
  explicit FileSetWrite(std::filesystem::path aRecord);
  ~FileSetWrite();  // removes what was staged and not placed
  FileSetWrite(const FileSetWrite&) = delete;
  FileSetWrite& operator=(const FileSetWrite&) = delete;

  // Hands `write` a temporary file beside `path` (the folder is made when missing); it writes the
  // whole new file there and raises when it cannot, which Stage passes on after removing the
  // temporary file. EFileError when no temporary file can be made there, when its mode cannot be
  // set or its bytes synced, and for a path outside the record's folder.
  void Stage(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& write);
  // A place that holds no file once the set stands: its file is moved aside by Commit, and put back
  // with the others when the set does not stand. Nothing for a place that has no file.
  void StageRemoval(const std::filesystem::path& path);
  // What the change is, as its caller names it (who asked for it and when): kept in the record, so
  // that a change that has to be put back can be named (FileSetRecovery::about). One line of text.
  void Describe(std::string aAbout) { about_ = std::move(aAbout); }
  // Puts every staged file in its place. On failure the result carries the error of the call that
  // failed, `failed` the file it failed on (the record, when the record could not be written or
  // removed) and `error` its text, which also says whether the files are as they were or wait for
  // the next RecoverFileSet to be put back.
  WriteResult Commit(std::filesystem::path* failed = nullptr, std::string* error = nullptr);

  // The identity of a staged file, by which putting back knows whether a place still holds it or a
  // later write replaced it: its size and the instant it was last written.
  struct Identity {
    uint64_t size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0;
  };

 private:
  struct Staged {
    std::filesystem::path target, temp;  // temp empty: the place is emptied
    Identity id;
  };
  std::filesystem::path record_;
  std::vector<Staged> staged_;
  std::string about_;
};

// What RecoverFileSet found and did.
struct FileSetRecovery {
  bool putBack = false;              // a write cut short was found, and its files put back as they were
  std::vector<std::string> removed;  // the names that writes of the set's files left beside them
  // Why the files are left as they are: the record of a write cut short that could not be carried
  // out (the record stays for the next try), or one that cannot be read (moved aside as
  // "<record>.bad", named in `setAside`). Empty when there was nothing to do or all of it was done.
  std::string error;
  std::filesystem::path setAside;
  // What the change put back was, as its writer described it (FileSetWrite::Describe); empty for a
  // record that says nothing of it (also one of an earlier version of the program).
  std::string about;
};
// Before a caller reads the files of a set while the program runs: a write that left its record (a
// stop, or a failure whose putting back failed too) is undone as RecoverFileSet undoes it, and
// nothing else of the folder is touched (other writers' temporary files may be under way). The
// result says what was done; `error` not empty: the record stays (or was moved aside, when it is no
// record), and the files are not known to be whole.
FileSetRecovery SettleFileSet(const std::filesystem::path& aRecord);
// Before anything reads the files of a set: the write that a stop cut short, which left its record,
// is undone (every file of its set put back as it was before that write, the files it staged and
// moved aside removed, then the record), and what other writes of `targets` left beside them (files
// staged and never placed, old files never removed, TryAtomicWriteFile's temporary files, also of
// earlier versions of the program) is removed. Nothing of the folder is touched while a record that
// cannot be carried out or read stays.
FileSetRecovery RecoverFileSet(const std::filesystem::path& aRecord, const std::vector<std::filesystem::path>& aTargets);

// Appends `data` to a file (created when missing) and flushes it to disk. When it cannot be
// written whole, the file is cut back to its old length, so no partial line stays behind. On
// failure the result carries the error of the call that failed and `error` the text.
WriteResult TryAppendFile(const std::filesystem::path& path, std::string_view data,
                          std::string* error = nullptr);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path, std::string* error = nullptr);

// Whether two names are the same without regard to the case of their ASCII letters, as the lookups
// below and the names inside the program's own files match them.
bool SameNameNoCase(std::string_view a, std::string_view b);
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
