#pragma once
// TDataStoreAccess: the event store handed out together with its owner's lock.

#include <mutex>

class TDataStore;

// The event store held under its owner's lock (the controller's), so that the owner can neither
// close nor swap it while this lives: a user meets the store before a swap or the one after it,
// never a closed one. The lock may be taken again by the thread that holds it. Empty when the owner
// has no open store, or when the lock was not had within the time a reader may wait (Busy).
class TDataStoreAccess {
 public:
  using TLock = std::unique_lock<std::recursive_timed_mutex>;
  TDataStoreAccess(TLock aLock, TDataStore* aStore) : fLock(std::move(aLock)), fStore(fLock.owns_lock() ? aStore : nullptr) {}
  TDataStore* operator->() const { return fStore; }
  TDataStore& operator*() const { return *fStore; }
  explicit operator bool() const { return fStore != nullptr; }
  // The lock was not had in time (another user kept the store, typically the writer waiting for a
  // database that another program holds).
  bool Busy() const { return !fLock.owns_lock(); }

 private:
  TLock fLock;
  TDataStore* fStore;
};
