#pragma once
// A counting semaphore shared by processes under a name, that a crashed holder does not leave
// held: each count is a byte of a lock file ("<name>.sem" in QUELLMARK_LOCKDIR, else the system's
// temporary folder) locked with an open-file-description lock, which the kernel releases when the
// holder's descriptor closes, also on a crash or kill.

#include <string>

namespace plat {

class NamedSemaphore {
 public:
  // Opens or creates the semaphore with `maxCount` counts. `ok()` is false when that failed.
  NamedSemaphore(std::string name, int maxCount);
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  bool ok() const { return fd_ >= 0; }
  int MaxCount() const { return max_; }
  // Takes one count without waiting; false when none is free.
  bool TryAcquire();
  // Gives the count taken by this object back.
  void Release();
  bool Holding() const { return slot_ >= 0; }
  // The count held (the first that was free, from 0), or -1.
  int Slot() const { return slot_; }
  // The counts that are free now (taken by nobody, this object included).
  int FreeCount() const;

  static std::string LockFolder();

 private:
  std::string path_;
  int max_;
  int fd_ = -1;
  int slot_ = -1;
};

}  // namespace plat
