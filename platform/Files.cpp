#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/FileCallHook.h"

namespace plat {
namespace fs = std::filesystem;

namespace {

int ToLowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(static_cast<unsigned char>(a[i])) != ToLowerAscii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string ErrnoText(const std::string& what, const fs::path& p) {
  return what + " \"" + p.string() + "\": " + std::strerror(errno);
}

// A failed write: the error number of the call that failed, and its text in `error`.
WriteResult Failed(int aError, const std::string& what, const fs::path& p, std::string* error) {
  if (aError == 0) aError = EIO;  // a call that failed without saying why still failed
  if (error) *error = what + " \"" + p.string() + "\": " + std::strerror(aError);
  return WriteResult{aError};
}

TDateTime ToLocal(const struct stat& st) {
  TDateTime t = UnixToLocal(st.st_mtim.tv_sec);
  return TDateTime(t.value + st.st_mtim.tv_nsec / 1e9 / SecsPerDay);
}

}  // namespace

fs::path ProgramFile() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path ProgramFolder() {
  if (const char* home = std::getenv("QUELLMARK_HOME"); home && *home) {
    fs::path p(home);
    if (p.has_filename()) return p;
    return p.parent_path();
  }
  static const fs::path folder = ProgramFile().parent_path();
  return folder;
}

namespace {

// The file calls of the writers below. Each asks the test's hook first (platform/FileCallHook.h)
// and returns 0 or the error number of the call.
int Denied(FileCall aCall, const fs::path& aPath) { return AskFileCallHook(aCall, aPath.c_str()); }

// errno of a call that failed (EIO when it says nothing).
int LastError() { return errno ? errno : EIO; }

fs::path FolderOf(const fs::path& aPath) {
  fs::path dir = aPath.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The file name of aPath hidden: with one dot before it.
std::string HiddenName(const fs::path& aPath) {
  std::string name = aPath.filename().string();
  if (name.empty() || name[0] != '.') name.insert(0, ".");
  return name;
}

// A name beside aPath: the hidden name, "." what "-" and six letters or digits, so that every file
// a write leaves beside aPath is found by its name.
fs::path NameBeside(const fs::path& aPath, const char* aWhat) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = HiddenName(aPath) + "." + aWhat + "-";
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return FolderOf(aPath) / name;
}

// A name beside aPath that nothing has.
fs::path FreeNameBeside(const fs::path& aPath, const char* aWhat) {
  for (;;) {
    fs::path name = NameBeside(aPath, aWhat);
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
}

// A new, empty file beside aPath with the mode the umask gives (0666 less the umask), open for
// writing in aFd, its name in aName.
int CreateBeside(const fs::path& aPath, const char* aWhat, fs::path& aName, int& aFd) {
  for (int tries = 0; tries < 100; ++tries) {
    aName = NameBeside(aPath, aWhat);
    if (int e = Denied(FileCall::Create, aName)) return e;
    aFd = open(aName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (aFd >= 0) return 0;
    if (errno != EEXIST) return LastError();
  }
  return EEXIST;
}

int WriteAll(int aFd, const fs::path& aPath, std::string_view aData) {
  if (int e = Denied(FileCall::Write, aPath)) return e;
  size_t done = 0;
  while (done < aData.size()) {
    const ssize_t n = write(aFd, aData.data() + done, aData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? LastError() : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int SyncFile(int aFd, const fs::path& aPath) {
  if (int e = Denied(FileCall::Sync, aPath)) return e;
  return fsync(aFd) == 0 ? 0 : LastError();
}

// Closes the file in any case; the error of the close or the hook's.
int CloseFile(int aFd, const fs::path& aPath) {
  const int denied = Denied(FileCall::Close, aPath);
  const int e = close(aFd) == 0 ? 0 : LastError();
  return denied ? denied : e;
}

int RenameName(const fs::path& aFrom, const fs::path& aTo) {
  if (int e = Denied(FileCall::Rename, aTo)) return e;
  return rename(aFrom.c_str(), aTo.c_str()) == 0 ? 0 : LastError();
}

// A name that is not there counts as removed.
int UnlinkName(const fs::path& aPath) {
  if (int e = Denied(FileCall::Unlink, aPath)) return e;
  return unlink(aPath.c_str()) == 0 || errno == ENOENT ? 0 : LastError();
}

// The names of aPath's folder to the disk. A file system that syncs no folders has nothing to wait for.
int SyncFolderOf(const fs::path& aPath) {
  const fs::path dir = FolderOf(aPath);
  if (int e = Denied(FileCall::SyncFolder, dir)) return e;
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return LastError();
  int e = fsync(dfd) == 0 ? 0 : LastError();
  if (e == EINVAL || e == ENOTSUP) e = 0;
  close(dfd);
  return e;
}

// Gives the open file aFd (named aName) the mode of aOld, and its owner and group where the process
// may (the superuser, or a group of its own; otherwise the file stays the process's own, as any
// file it makes).
int KeepModeAndOwner(int aFd, const fs::path& aName, const struct stat& aOld) {
  struct stat now {};
  if (fstat(aFd, &now) != 0) return LastError();
  if (now.st_uid != aOld.st_uid || now.st_gid != aOld.st_gid) {
    int e = Denied(FileCall::Chown, aName);
    if (e == 0 && fchown(aFd, aOld.st_uid, aOld.st_gid) != 0) e = LastError();
    if (e != 0 && e != EPERM) return e;
  }
  if (int e = Denied(FileCall::Chmod, aName)) return e;
  return fchmod(aFd, aOld.st_mode & 07777) == 0 ? 0 : LastError();
}

std::string ErrorText(int aError, const std::string& aWhat, const fs::path& aPath) {
  return aWhat + " \"" + aPath.string() + "\": " + std::strerror(aError);
}

}  // namespace

WriteResult TryAtomicWriteFile(const fs::path& path, std::string_view data, std::string* error) {
  fs::path temp;
  int fd = -1;
  if (int e = CreateBeside(path, "tmp", temp, fd)) return Failed(e, "Cannot create a temporary file beside", path, error);
  // The error is taken before the clean-up, which may change errno.
  auto fail = [&](int e, const char* what, bool open) {
    WriteResult result = Failed(e, what, path, error);
    if (open) close(fd);
    unlink(temp.c_str());
    return result;
  };
  // The mode and owner of the file it replaces; a new file has the mode the umask gives.
  struct stat old {};
  if (stat(path.c_str(), &old) == 0)
    if (int e = KeepModeAndOwner(fd, temp, old)) return fail(e, "Cannot keep the mode and owner of", true);
  if (int e = WriteAll(fd, temp, data)) return fail(e, "Cannot write", true);
  if (int e = SyncFile(fd, temp)) return fail(e, "Cannot flush", true);
  if (int e = CloseFile(fd, temp)) return fail(e, "Cannot close", false);
  if (int e = RenameName(temp, path)) return fail(e, "Cannot replace", false);
  // The rename itself to the disk; the file is replaced, whatever this answers.
  SyncFolderOf(path);
  return {};
}

void AtomicWriteFile(const fs::path& path, std::string_view data) {
  std::string error;
  if (!TryAtomicWriteFile(path, data, &error)) throw EFileError(error);
}

WriteResult TryAtomicCopyFile(const fs::path& from, const fs::path& to, std::string* error) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failed(errno, "Cannot open", from, error);
  struct stat source {};
  if (fstat(in, &source) != 0) {
    WriteResult result = Failed(errno, "Cannot read", from, error);
    close(in);
    return result;
  }
  fs::path temp;
  int fd = -1;
  if (int e = CreateBeside(to, "tmp", temp, fd)) {
    close(in);
    return Failed(e, "Cannot create a temporary file beside", to, error);
  }
  auto fail = [&](int e, const char* what, const fs::path& p, bool open) {
    WriteResult result = Failed(e, what, p, error);
    if (open) close(fd);
    close(in);
    unlink(temp.c_str());
    return result;
  };
  if (int e = Denied(FileCall::Chmod, temp); e || fchmod(fd, source.st_mode & 07777) != 0)
    return fail(e ? e : LastError(), "Cannot set the mode of the copy", to, true);
  std::string buffer(size_t(1) << 16, '\0');
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(LastError(), "Cannot read", from, true);
    if (n == 0) break;
    if (int e = WriteAll(fd, temp, std::string_view(buffer.data(), size_t(n)))) return fail(e, "Cannot write", to, true);
  }
  if (int e = SyncFile(fd, temp)) return fail(e, "Cannot flush", to, true);
  if (int e = CloseFile(fd, temp)) return fail(e, "Cannot close", to, false);
  close(in);
  if (int e = RenameName(temp, to)) {
    unlink(temp.c_str());
    return Failed(e, "Cannot replace", to, error);
  }
  SyncFolderOf(to);
  return {};
}

// -----------------------------------------------------------------------------------------------
// Files that stand or fall together

namespace {

// One file of a set as its record names it: names within the record's folder.
struct SetEntry {
  bool existed = false;  // its place had a file, moved aside as `old`
  FileSetWrite::Identity id;  // of the new file
  std::string fresh, old, target;  // fresh empty: the place holds no file once the set stands
};

// What a record says: its files and what the change was.
struct SetRecord {
  std::vector<SetEntry> files;
  std::string about;
};

constexpr std::string_view kRecordHeader = "quellmark file set 1\n";
// The error of a record that is not one.
constexpr int kDamaged = EBADMSG;

uint64_t Fnv1a(std::string_view aBytes) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : aBytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// A removal is written "R", a place emptied, with the name its file is moved aside to.
std::string RecordText(const std::vector<SetEntry>& aSet, std::string_view aAbout) {
  std::string text(kRecordHeader);
  for (const SetEntry& s : aSet) {
    if (s.fresh.empty())
      text += fmt::format("R\t{}\t{}\n", s.old, s.target);
    else
      text += fmt::format("F\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", s.existed ? 1 : 0, s.id.size, s.id.mtimeSec,
                          s.id.mtimeNsec, s.fresh, s.old, s.target);
  }
  if (!aAbout.empty()) {
    // One field of one line.
    std::string about(aAbout);
    for (char& c : about)
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    text += fmt::format("A\t{}\n", about);
  }
  return text + fmt::format("end\t{:016x}\n", Fnv1a(text));
}

// A name a record may give: one name of its folder, not a path.
bool PlainName(std::string_view aName) {
  return !aName.empty() && aName != "." && aName != ".." && aName.find('/') == std::string_view::npos;
}

template <class T>
bool ParseNumber(std::string_view aText, T& aValue) {
  const auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc() && end == aText.data() + aText.size();
}

// The files of a record; false (aWhy saying why) when it is not a whole record of a set.
bool ParseRecord(std::string_view aText, SetRecord& aRecord, std::string& aWhy) {
  std::vector<SetEntry>& aSet = aRecord.files;
  const size_t endAt = aText.rfind("end\t");
  if (aText.substr(0, kRecordHeader.size()) != kRecordHeader || endAt == std::string_view::npos ||
      aText.substr(endAt) != fmt::format("end\t{:016x}\n", Fnv1a(aText.substr(0, endAt)))) {
    aWhy = "it is not a whole record of a set of files";
    return false;
  }
  std::string_view lines = aText.substr(kRecordHeader.size(), endAt - kRecordHeader.size());
  while (!lines.empty()) {
    const size_t eol = lines.find('\n');
    if (eol == std::string_view::npos) {
      aWhy = "its last line is cut short";
      return false;
    }
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 1);
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (f.size() == 2 && f[0] == "A") {
      aRecord.about = f[1];
      continue;
    }
    SetEntry s;
    if (f.size() == 3 && f[0] == "R" && PlainName(f[1]) && PlainName(f[2])) {
      s.existed = true;
      s.old = f[1];
      s.target = f[2];
      aSet.push_back(std::move(s));
      continue;
    }
    if (f.size() != 8 || f[0] != "F" || (f[1] != "0" && f[1] != "1") || !ParseNumber(f[2], s.id.size) ||
        !ParseNumber(f[3], s.id.mtimeSec) || !ParseNumber(f[4], s.id.mtimeNsec) || !PlainName(f[5]) ||
        !PlainName(f[7]) || (f[1] == "1") != PlainName(f[6]) || (f[1] == "0" && !f[6].empty())) {
      aWhy = fmt::format("its line \"{}\" names no file of a set", line);
      return false;
    }
    s.existed = f[1] == "1";
    s.fresh = f[5];
    s.old = f[6];
    s.target = f[7];
    aSet.push_back(std::move(s));
  }
  return true;
}

// Writes the record whole under its name, synced: 0, or the error (the record is then not there,
// unless removing it failed too).
int WriteRecord(const fs::path& aRecord, const std::string& aText, std::string& aWhy) {
  fs::path temp;
  int fd = -1;
  int e = CreateBeside(aRecord, "new", temp, fd);
  if (e) {
    aWhy = ErrorText(e, "Cannot create the record of a set of files beside", aRecord);
    return e;
  }
  const char* what = "Cannot write the record of a set of files";
  if (!(e = WriteAll(fd, temp, aText)) && !(e = SyncFile(fd, temp))) {
    e = CloseFile(fd, temp);
  } else {
    close(fd);
  }
  if (e || (e = RenameName(temp, aRecord))) {
    unlink(temp.c_str());
  } else if ((e = SyncFolderOf(aRecord))) {
    UnlinkName(aRecord);
  }
  if (e) aWhy = ErrorText(e, what, aRecord);
  return e;
}

// 0 with the record's files, kDamaged (aWhy saying why) for a record that is not one, or the error
// of the read.
int ReadRecord(const fs::path& aRecord, SetRecord& aSet, std::string& aWhy) {
  if (int e = Denied(FileCall::Open, aRecord)) {
    aWhy = ErrorText(e, "Cannot read", aRecord);
    return e;
  }
  std::string error;
  const std::optional<std::string> text = ReadFileBytes(aRecord, &error);
  if (!text) {
    aWhy = error;
    return LastError();
  }
  return ParseRecord(*text, aSet, aWhy) ? 0 : kDamaged;
}

// Whether aPath is the file aId names (also once a copy of the folder has given it another inode).
bool Holds(const fs::path& aPath, const FileSetWrite::Identity& aId) {
  struct stat st {};
  return lstat(aPath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == aId.size &&
         st.st_mtim.tv_sec == aId.mtimeSec && st.st_mtim.tv_nsec == aId.mtimeNsec;
}

bool Exists(const fs::path& aPath) {
  struct stat st {};
  return lstat(aPath.c_str(), &st) == 0;
}

// Puts every file of a set back as it was before its write, whichever calls of the write were made,
// and removes the record; a step already made is not made again, and a place that a later write
// has replaced keeps that write. 0, or the error of the call that failed (aWhy saying which); the
// record then stays, and the same call can be made again.
int PutBack(const fs::path& aRecord, const std::vector<SetEntry>& aSet, std::string& aWhy) {
  const fs::path folder = FolderOf(aRecord);
  const auto failed = [&](int e, const char* what, const fs::path& p) {
    aWhy = ErrorText(e, what, p);
    return e;
  };
  for (auto s = aSet.rbegin(); s != aSet.rend(); ++s) {
    const fs::path target = folder / s->target;
    const fs::path old = s->existed ? folder / s->old : fs::path();
    if (s->fresh.empty()) {
      // A place emptied: its file comes back when it was moved aside and nothing took the place since.
      if (Exists(old)) {
        if (!Exists(target)) {
          if (int e = RenameName(old, target)) return failed(e, "Cannot put back", target);
        } else if (int e = UnlinkName(old)) {
          return failed(e, "Cannot remove", old);
        }
      }
      continue;
    }
    const fs::path fresh = folder / s->fresh;
    if (Exists(fresh)) {
      // Never placed: the old file comes back if it was moved aside; the new one goes.
      if (s->existed && Exists(old))
        if (int e = RenameName(old, target)) return failed(e, "Cannot put back", target);
      if (int e = UnlinkName(fresh)) return failed(e, "Cannot remove", fresh);
    } else if (Holds(target, s->id)) {
      // Placed and still in its place: the old file takes it again, or a place that had none is
      // emptied.
      if (!s->existed) {
        if (int e = UnlinkName(target)) return failed(e, "Cannot remove", target);
      } else if (Exists(old)) {
        if (int e = RenameName(old, target)) return failed(e, "Cannot put back", target);
      }
    } else if (s->existed) {
      // Placed, then replaced or removed by a later write, which stands (or already put back).
      if (int e = UnlinkName(old)) return failed(e, "Cannot remove", old);
    }
  }
  // The files are back on the disk before the record that brings them back goes.
  if (int e = SyncFolderOf(aRecord)) return failed(e, "Cannot sync the folder of", aRecord);
  if (int e = UnlinkName(aRecord)) return failed(e, "Cannot remove", aRecord);
  SyncFolderOf(aRecord);
  return 0;
}

// Carries out a record left in place: its set put back. 0, kDamaged for a record that is not one,
// or the error of the call that failed; aWhy says why.
int UndoRecorded(const fs::path& aRecord, std::string& aWhy, std::string* aAbout = nullptr) {
  SetRecord set;
  if (int e = ReadRecord(aRecord, set, aWhy)) return e;
  if (aAbout) *aAbout = set.about;
  return PutBack(aRecord, set.files, aWhy);
}

bool SameFolder(const fs::path& aA, const fs::path& aB) {
  std::error_code ec;
  return fs::equivalent(FolderOf(aA), FolderOf(aB), ec);
}

// Held by every write and every putting back of a set, so that no thread puts back a set whose
// write another thread has under way. Nothing is taken inside it but the file calls.
std::mutex& FileSetLock() {
  static std::mutex lock;
  return lock;
}

// SettleFileSet under the lock.
FileSetRecovery Settle(const fs::path& aRecord) {
  FileSetRecovery r;
  if (!Exists(aRecord)) return r;
  std::string why;
  const int e = UndoRecorded(aRecord, why, &r.about);
  if (e == kDamaged) {
    r.setAside = aRecord.string() + ".bad";
    const int moved = RenameName(aRecord, r.setAside);
    r.error = moved ? why + "; " + ErrorText(moved, "it cannot be moved aside to", r.setAside)
                    : why + "; it was moved aside to \"" + r.setAside.string() + "\"";
    if (moved) r.setAside.clear();
    return r;
  }
  if (e) {
    r.error = why;
    return r;
  }
  r.putBack = true;
  return r;
}

}  // namespace

FileSetWrite::FileSetWrite(fs::path aRecord) : record_(std::move(aRecord)) {}

FileSetWrite::~FileSetWrite() {
  for (const Staged& s : staged_)
    if (!s.temp.empty()) UnlinkName(s.temp);
}

void FileSetWrite::Stage(const fs::path& path, const std::function<void(const fs::path&)>& write) {
  std::error_code ec;
  if (!path.parent_path().empty() && !fs::is_directory(path.parent_path(), ec))
    fs::create_directories(path.parent_path(), ec);
  if (!SameFolder(path, record_))
    throw EFileError("\"" + path.string() + "\" is not in the folder of \"" + record_.string() + "\"");
  if (path.filename().string().find_first_of("\t\r\n") != std::string::npos)
    throw EFileError("\"" + path.string() + "\" has a tab or a line break in its name");
  fs::path temp;
  int fd = -1;
  if (int e = CreateBeside(path, "new", temp, fd))
    throw EFileError(ErrorText(e, "Cannot create a temporary file beside", path));
  if (int e = CloseFile(fd, temp)) {
    UnlinkName(temp);
    throw EFileError(ErrorText(e, "Cannot close", temp));
  }
  Staged staged{path, temp, {}};
  try {
    write(temp);
    // The mode and owner of the file it replaces (a new file keeps what the umask gave it), and
    // its bytes and mode on the disk before any record names it.
    int e = Denied(FileCall::Open, temp);
    const int rfd = e ? -1 : open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (!e && rfd < 0) e = LastError();
    struct stat old {}, st {};
    if (!e && stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) e = KeepModeAndOwner(rfd, temp, old);
    if (!e) e = SyncFile(rfd, temp);
    if (!e && fstat(rfd, &st) != 0) e = LastError();
    if (rfd >= 0) close(rfd);
    if (e) throw EFileError(ErrorText(e, "Cannot make the new file ready beside", path));
    staged.id = {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec)};
  } catch (...) {
    UnlinkName(temp);
    throw;
  }
  staged_.push_back(std::move(staged));
}

void FileSetWrite::StageRemoval(const fs::path& path) {
  if (!SameFolder(path, record_))
    throw EFileError("\"" + path.string() + "\" is not in the folder of \"" + record_.string() + "\"");
  if (path.filename().string().find_first_of("\t\r\n") != std::string::npos)
    throw EFileError("\"" + path.string() + "\" has a tab or a line break in its name");
  staged_.push_back(Staged{path, {}, {}});
}

WriteResult FileSetWrite::Commit(fs::path* failed, std::string* error) {
  const fs::path folder = FolderOf(record_);
  const auto fail = [&](int e, const char* what, const fs::path& file) {
    if (failed) *failed = file;
    return Failed(e, what, file, error);
  };
  std::lock_guard lock(FileSetLock());
  // A set that an earlier write could not put back goes back first (it names these files). What
  // the caller staged was made while that write stood half done, from files it may have read as
  // that write left them (a file moved aside read as none): none of it is placed, and the caller
  // stages again from the files as they now are.
  if (Exists(record_)) {
    std::string why;
    if (const int e = UndoRecorded(record_, why)) {
      WriteResult result = fail(e, "Cannot put back the files an earlier write left half written, named in", record_);
      if (error) *error = "The files an earlier write left half written are not put back yet: " + why;
      return result;
    }
    WriteResult result = fail(EAGAIN, "Cannot write", record_);
    if (error)
      *error = "The files an earlier write left half written were put back as they were before it; this write was "
               "made ready while they stood half written and is not placed: write them again";
    return result;
  }
  std::vector<SetEntry> set;
  std::vector<fs::path> targets;
  for (const Staged& s : staged_) {
    SetEntry entry{false, s.id, s.temp.empty() ? std::string() : s.temp.filename().string(), {},
                   s.target.filename().string()};
    struct stat st {};
    if (lstat(s.target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(EISDIR, "Cannot replace", s.target);
      entry.existed = true;
      entry.old = FreeNameBeside(s.target, "old").filename().string();
    } else if (s.temp.empty()) {
      continue;  // a place to empty that is empty already
    }
    targets.push_back(s.target);
    set.push_back(std::move(entry));
  }
  // Once the record stands it answers for the staged files: putting back finds them by it.
  const auto undo = [&](int e, const char* what, const fs::path& file) {
    staged_.clear();
    WriteResult result = fail(e, what, file);
    std::string why;
    if (PutBack(record_, set, why) == 0) {
      if (error) *error += "; the files are as they were";
    } else if (error) {
      *error += "; they could not be put back as they were yet (" + why +
                "), which is done before they are written again and at the next start";
    }
    return result;
  };
  {
    std::string why;
    if (const int e = WriteRecord(record_, RecordText(set, about_), why)) {
      if (Exists(record_)) return undo(e, "Cannot write the record of a set of files", record_);
      if (failed) *failed = record_;
      if (error) *error = why;
      return WriteResult{e};
    }
  }
  staged_.clear();
  for (size_t i = 0; i < set.size(); ++i) {
    const SetEntry& s = set[i];
    if (s.existed)
      if (int e = RenameName(targets[i], folder / s.old)) return undo(e, "Cannot move aside the old file of", targets[i]);
    if (s.fresh.empty()) continue;
    if (int e = RenameName(folder / s.fresh, targets[i])) return undo(e, "Cannot replace", targets[i]);
  }
  if (int e = SyncFolderOf(record_)) return undo(e, "Cannot sync the folder of", record_);
  // The moment the new set stands.
  if (int e = UnlinkName(record_)) return undo(e, "Cannot remove the record of a set of files", record_);
  SyncFolderOf(record_);
  // An old file that cannot be removed now is removed at the next start.
  for (const SetEntry& s : set)
    if (s.existed) UnlinkName(folder / s.old);
  return {};
}

FileSetRecovery SettleFileSet(const fs::path& aRecord) {
  std::lock_guard lock(FileSetLock());
  return Settle(aRecord);
}

FileSetRecovery RecoverFileSet(const fs::path& aRecord, const std::vector<fs::path>& aTargets) {
  std::lock_guard lock(FileSetLock());
  FileSetRecovery r = Settle(aRecord);
  if (!r.error.empty()) return r;
  // What writes of the files left beside them, by the names they give (NameBeside, and those of
  // earlier versions, which gave a staged file's temporary file a second dot).
  std::vector<std::string> masks{HiddenName(aRecord) + ".new-*"};
  for (const fs::path& t : aTargets)
    for (const char* what : {"new", "old", "tmp"})
      for (const char* dot : {"", "."}) masks.push_back(dot + HiddenName(t) + "." + what + "-*");
  for (const DirEntry& d : ListDirectory(FolderOf(aRecord))) {
    if (d.isDirectory) continue;
    if (std::none_of(masks.begin(), masks.end(), [&](const std::string& m) { return MatchesMask(d.name, m); })) continue;
    if (UnlinkName(FolderOf(aRecord) / d.name) == 0) r.removed.push_back(d.name);
  }
  if (!r.removed.empty()) SyncFolderOf(aRecord);
  return r;
}

WriteResult TryAppendFile(const fs::path& path, std::string_view data, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Failed(errno, "Cannot open", path, error);
  off_t oldSize = lseek(fd, 0, SEEK_END);
  if (oldSize < 0) {
    WriteResult result = Failed(errno, "Cannot seek in", path, error);
    close(fd);
    return result;
  }
  WriteResult result;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = Failed(n < 0 ? errno : EIO, "Cannot append to", path, error);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result && fsync(fd) != 0) result = Failed(errno, "Cannot append to", path, error);
  // Cutting back and closing come after the failure was taken: whatever they leave in errno (a
  // file that cannot be truncated, say) is not the write's error.
  if (!result && ftruncate(fd, oldSize) != 0) {
    // Nothing more can be done; the error above is reported.
  }
  if (close(fd) != 0 && result) result = Failed(errno, "Cannot close", path, error);
  return result;
}

std::optional<std::string> ReadFileBytes(const fs::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = ErrnoText("Cannot open", path);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    if (error) *error = ErrnoText("Cannot read", path);
    return std::nullopt;
  }
  return s.str();
}

bool SameNameNoCase(std::string_view a, std::string_view b) { return EqualsNoCase(a, b); }

std::optional<fs::path> FindFileNoCase(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::path exact = folder / fs::path(std::string(name));
  if (fs::exists(exact, ec)) return exact;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  }
  return std::nullopt;
}

fs::path ResolveNoCase(const fs::path& base, std::string_view relative) {
  fs::path current = base;
  fs::path rel{std::string(relative)};
  bool missing = false;
  for (const auto& part : rel) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (missing) {
      current /= part;
      continue;
    }
    if (auto found = FindFileNoCase(current, s)) {
      current = *found;
    } else {
      current /= part;
      missing = true;
    }
  }
  return current;
}

bool FileExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool DirectoryExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool ForceDirectories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec);
}

bool DeleteFile(const fs::path& path) { return unlink(path.c_str()) == 0; }

bool RenameFile(const fs::path& from, const fs::path& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

TDateTime FileDateTime(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return TDateTime(0);
  return ToLocal(st);
}

int64_t FileSize(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string ExtractFileExt(std::string_view fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(fileName.substr(dot));
}

std::string ChangeFileExt(std::string_view fileName, std::string_view ext) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  std::string base(fileName);
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    base.resize(dot);
  return base + std::string(ext);
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  // Iterative wildcard match with backtracking to the last '*'.
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' ||
                            ToLowerAscii(static_cast<unsigned char>(mask[m])) ==
                                ToLowerAscii(static_cast<unsigned char>(name[n])))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // "*.*" also matches names without a dot, as on the original platform.
  if (m < mask.size() && mask.substr(m) == ".*") m = mask.size();
  return m == mask.size();
}

std::vector<DirEntry> ListDirectory(const fs::path& folder, std::string_view mask) {
  std::vector<DirEntry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!MatchesMask(name, mask)) continue;
    struct stat st {};
    if (stat(it->path().c_str(), &st) != 0) continue;
    DirEntry e;
    e.name = name;
    e.isDirectory = S_ISDIR(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.modified = ToLocal(st);
    e.modifiedSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    e.modifiedNsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace plat
