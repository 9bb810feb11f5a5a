#pragma once
// One program per folder: an exclusive lock (flock) on a lock file in the folder, held for the life
// of the process. The kernel drops it when the holder's descriptor closes, also when the process
// crashes or is killed, so a stale file never locks anybody out. The holder writes its process id
// into the file, so that a second program can name the one it found. A second program only opens
// the file: it neither truncates nor writes it.
//
// Threads: used on the main thread at start and at exit. The flock(1) tool takes the same lock, so
// scripts can ask whether a folder is in use.

#include <filesystem>
#include <string>

namespace plat {

class FolderLock {
 public:
  enum class TResult { Held, Busy, Failed };

  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of aLockFile (created when missing). Busy: another process holds it (HolderPid()
  // names it when the file tells, else 0). Failed: the file cannot be opened (Error() says why).
  TResult Acquire(const std::filesystem::path& aLockFile);
  void Release();
  bool Held() const { return fd_ >= 0 && held_; }
  int HolderPid() const { return holder_; }
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  int holder_ = 0;
  std::string error_;
};

}  // namespace plat
