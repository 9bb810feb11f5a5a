#include "core/model/ModelLock.h"

#include <condition_variable>
#include <mutex>

#include "core/model/ModelLinks.h"

namespace modellock_detail {

namespace {

// A reader/writer lock that lets a waiting writer in before new readers. The standard shared
// mutex of the C library prefers readers: the API, Modbus and publishing threads taking turns
// could keep the scan thread from ever writing. Here readers wait while a writer waits, so the
// scan thread waits at most for the readers already inside, and readers for one battery pass.
class TWriterFirstLock {
 public:
  void lock() {
    std::unique_lock l(fMutex);
    ++fWaitingWriters;
    fWriters.wait(l, [this] { return !fWriter && fReaders == 0; });
    --fWaitingWriters;
    fWriter = true;
  }
  void unlock() {
    {
      std::lock_guard l(fMutex);
      fWriter = false;
    }
    fWriters.notify_one();
    fReadersCv.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(fMutex);
    fReadersCv.wait(l, [this] { return !fWriter && fWaitingWriters == 0; });
    ++fReaders;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(fMutex);
      last = --fReaders == 0;
    }
    if (last) fWriters.notify_one();
  }

 private:
  std::mutex fMutex;
  std::condition_variable fWriters, fReadersCv;
  int fReaders = 0;
  int fWaitingWriters = 0;
  bool fWriter = false;
};

TWriterFirstLock& Lock() {
  static TWriterFirstLock lock;
  return lock;
}

}  // namespace

void LockExclusive() { Lock().lock(); }
void UnlockExclusive() { Lock().unlock(); }
void LockShared() { Lock().lock_shared(); }
void UnlockShared() { Lock().unlock_shared(); }

void RefuseUpgrade() {
  throw EModelAssertion("the model is held for reading by this thread; a write needs the exclusive lock");
}

}  // namespace modellock_detail
