#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace plat {
namespace {

// The process id written in the lock file; 0 when there is none (yet).
int ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 && pid <= 0x7fffffff ? static_cast<int>(pid) : 0;
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

FolderLock::TResult FolderLock::Acquire(const std::filesystem::path& aLockFile) {
  Release();
  error_.clear();
  holder_ = 0;
  fd_ = ::open(aLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return TResult::Failed;
  }
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error_ = std::strerror(errno);
      Release();
      return TResult::Failed;
    }
    // The holder writes its id right after it took the lock: give it a moment.
    for (int i = 0; i < 25 && holder_ == 0; ++i) {
      holder_ = ReadHolder(fd_);
      if (holder_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Release();
    return TResult::Busy;
  }
  held_ = true;
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    // The lock is what counts; the id only helps a second program name this one.
    error_ = std::strerror(errno);
  }
  return TResult::Held;
}

void FolderLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock
  fd_ = -1;
  held_ = false;
}

}  // namespace plat
