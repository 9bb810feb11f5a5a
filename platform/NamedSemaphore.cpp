/*
 * Each count is one byte position of the lock file: TryAcquire tries to write-lock positions from
 * 0 up and keeps the first that succeeds as slot_, Release unlocks it, and FreeCount probes them
 * through a second descriptor.
 */
#include "platform/NamedSemaphore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace plat {
namespace {

bool LockByte(int fd, int index, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  // A lock may lie past the end of the file, so the file can stay empty.
  fl.l_start = index;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

std::string NamedSemaphore::LockFolder() {
  if (const char* d = std::getenv("QUELLMARK_LOCKDIR"); d && *d) return d;
  return std::filesystem::temp_directory_path().string();
}

NamedSemaphore::NamedSemaphore(std::string name, int maxCount) : max_(maxCount) {
  path_ = LockFolder() + "/" + name + ".sem";
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // The umask trims the mode given to open, so it is set again here.
  if (fd_ >= 0) fchmod(fd_, 0666);  // several users may share the guard
}

NamedSemaphore::~NamedSemaphore() {
  if (fd_ >= 0) close(fd_);
}

bool NamedSemaphore::TryAcquire() {
  // Locks on one open file description do not conflict with each other, so a second call would
  // lock the same byte again.
  if (fd_ < 0 || slot_ >= 0) return false;
  for (int i = 0; i < max_; ++i) {
    if (LockByte(fd_, i, F_WRLCK)) {
      slot_ = i;
      return true;
    }
  }
  return false;
}

void NamedSemaphore::Release() {
  if (fd_ < 0 || slot_ < 0) return;
  LockByte(fd_, slot_, F_UNLCK);
  slot_ = -1;
}

int NamedSemaphore::FreeCount() const {
  // A second open file description conflicts with every lock held, ours included.
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  int free = 0;
  for (int i = 0; i < max_; ++i)
    if (LockByte(fd, i, F_WRLCK)) ++free;
  close(fd);  // gives every probe lock back at once
  return free;
}

}  // namespace plat
