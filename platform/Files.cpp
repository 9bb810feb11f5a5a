#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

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

WriteResult TryAtomicWriteFile(const fs::path& path, std::string_view data, std::string* error) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Failed(errno, "Cannot create a temporary file beside", path, error);
  // The error is taken before the clean-up, which may change errno.
  auto fail = [&](int e, const char* what, bool open) {
    WriteResult result = Failed(e, what, path, error);
    if (open) close(fd);
    unlink(tmpl.c_str());
    return result;
  };
  // Keep the permissions of the file being replaced (else the usual 0644 less the umask).
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO, "Cannot write", true);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errno, "Cannot flush", true);
  if (close(fd) != 0) return fail(errno, "Cannot close", false);
  if (rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno, "Cannot replace", false);
  // Make the rename itself durable.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

void AtomicWriteFile(const fs::path& path, std::string_view data) {
  std::string error;
  if (!TryAtomicWriteFile(path, data, &error)) throw EFileError(error);
}

namespace {

// A new name beside `path` that nothing holds ("." name "." what "-XXXXXX"), created as an empty
// file; empty when none could be made (errno says why).
fs::path NameBeside(const fs::path& path, const char* what) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + "." + what + "-XXXXXX")).string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return {};
  close(fd);
  return tmpl;
}

void SyncFolder(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return;
  fsync(dfd);
  close(dfd);
}

}  // namespace

FileSetWrite::~FileSetWrite() {
  for (const Staged& s : staged_) unlink(s.temp.c_str());
}

void FileSetWrite::Stage(const fs::path& path, const std::function<void(const fs::path&)>& write) {
  std::error_code ec;
  if (!path.parent_path().empty() && !fs::is_directory(path.parent_path(), ec))
    fs::create_directories(path.parent_path(), ec);
  const fs::path temp = NameBeside(path, "new");
  if (temp.empty()) throw EFileError(ErrnoText("Cannot create a temporary file beside", path));
  try {
    write(temp);
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
  staged_.push_back({path, temp});
}

WriteResult FileSetWrite::Commit(fs::path* failed, std::string* error) {
  // The files placed so far, each with its old file under a second name (none when it had none).
  struct Placed {
    fs::path target, kept;
  };
  std::vector<Placed> placed;
  const auto putBack = [&] {
    for (auto p = placed.rbegin(); p != placed.rend(); ++p) {
      if (p->kept.empty()) unlink(p->target.c_str());
      else rename(p->kept.c_str(), p->target.c_str());
      SyncFolder(p->target);
    }
  };
  WriteResult result;
  for (const Staged& s : staged_) {
    Placed p{s.target, {}};
    struct stat st {};
    const bool exists = lstat(s.target.c_str(), &st) == 0;
    const char* what = "Cannot replace";
    int e = 0;
    if (exists && !S_ISDIR(st.st_mode)) {
      // The old file under a second name: putting it back is a rename, which needs no room.
      p.kept = NameBeside(s.target, "old");
      if (p.kept.empty() || unlink(p.kept.c_str()) != 0 || link(s.target.c_str(), p.kept.c_str()) != 0) {
        e = errno;
        what = "Cannot keep the old file while replacing";
        p.kept.clear();
      }
    }
    if (e == 0 && rename(s.temp.c_str(), s.target.c_str()) != 0) {
      e = errno;
      if (!p.kept.empty()) unlink(p.kept.c_str());
    }
    if (e != 0) {
      result = Failed(e, what, s.target, error);
      if (failed) *failed = s.target;
      putBack();
      break;
    }
    SyncFolder(s.target);
    placed.push_back(std::move(p));
  }
  if (result)
    for (const Placed& p : placed)
      if (!p.kept.empty()) unlink(p.kept.c_str());
  // Placed files are no longer temporaries; the others the destructor removes.
  if (result) staged_.clear();
  return result;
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
