#pragma once
// TDataStoreAccess: the event store handed out together with its owner's lock.

#include <chrono>
#include <mutex>
#include <optional>

class TDataStore;

// The event store held under its owner's lock (the controller's), so that the owner can neither
// close nor swap it while this lives: a user meets the store before a swap or the one after it,
// never a closed one. The lock may be taken again by the thread that holds it. Empty when the owner
// has no open store, or when the lock was not had within the time a reader may wait (Busy).
class TDataStoreAccess {
 public:
  using TLock = std::unique_lock<std::recursive_timed_mutex>;
  // aLockedOut: the owner has no store open because another program holds the database locked.
  TDataStoreAccess(TLock aLock, TDataStore* aStore, bool aLockedOut = false)
      : fLock(std::move(aLock)), fStore(fLock.owns_lock() ? aStore : nullptr), fLockedOut(aLockedOut) {}
  TDataStoreAccess(TDataStoreAccess&& aOther) noexcept
      : fLock(std::move(aOther.fLock)), fStore(aOther.fStore), fLockedOut(aOther.fLockedOut),
        fRestore(aOther.fRestore) {
    aOther.fStore = nullptr;
    aOther.fRestore.reset();
  }
  TDataStoreAccess& operator=(TDataStoreAccess&&) = delete;
  // Sets the store's wait for another program's lock back, when LimitBusyWait bounded it.
  ~TDataStoreAccess();

  TDataStore* operator->() const { return fStore; }
  TDataStore& operator*() const { return *fStore; }
  explicit operator bool() const { return fStore != nullptr; }
  // The lock was not had in time (another user kept the store, typically the writer waiting for a
  // database that another program holds).
  bool Busy() const { return !fLock.owns_lock(); }
  bool LockedOut() const { return fLockedOut; }
  // The engine waits at most aWait for another program's lock in this holder's calls, until the
  // access ends (the window's thread: a wait that another program decides must not freeze it; a
  // read that runs out raises EStoreBusy). Nothing without a store.
  void LimitBusyWait(std::chrono::milliseconds aWait);

 private:
  TLock fLock;
  TDataStore* fStore;
  bool fLockedOut;
  std::optional<std::chrono::milliseconds> fRestore;  // the store's wait before LimitBusyWait
};
