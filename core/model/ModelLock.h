#pragma once
// One reader/writer lock over the whole installation model (system, batteries, strings, cells,
// probes). The scan thread writes a battery's readings under the exclusive lock; the HTTP, Modbus
// and publishing threads read under the shared lock, so that what they send is one consistent
// picture and never a half-written one. The main thread takes the exclusive lock when it builds or
// edits the model. A writer that waits goes before readers that arrive after it, so a steady stream
// of readers cannot keep the scan thread out.
//
// The guards are re-entrant per thread: a thread that holds the lock (shared or exclusive) may take
// a read guard again, and a thread that holds it exclusively may take a write guard again, at the
// cost of a thread-local counter. So the model's own public operations take their guard, and a
// caller may still hold the lock around a whole battery pass or a whole summary.
//
// A thread that holds only the shared lock cannot take the exclusive one (two readers waiting for
// each other would never return): such a write guard raises EModelAssertion. Operations that
// recompute and store alarm flags are writers; callers that mean to run them take a write guard.
//
// Rules for the holders:
// - no link I/O under the lock (an exchange can take seconds);
// - no call that waits for the main thread (plat::IMessageSink::Send) under the lock, because the
//   main thread may be waiting for the lock; posting is fine.

namespace modellock_detail {
// Depths of the calling thread's guards.
inline thread_local int tExclusive = 0;
inline thread_local int tShared = 0;
void LockExclusive();
void UnlockExclusive();
void LockShared();
void UnlockShared();
[[noreturn]] void RefuseUpgrade();
}  // namespace modellock_detail

class TModelLock {
 public:
  // What the calling thread holds.
  static bool HeldExclusive() { return modellock_detail::tExclusive > 0; }
  static bool Held() { return modellock_detail::tExclusive > 0 || modellock_detail::tShared > 0; }
};

// Exclusive access for the lifetime of the guard.
class TModelWriteGuard {
 public:
  TModelWriteGuard() {
    using namespace modellock_detail;
    if (tExclusive == 0) {
      if (tShared > 0) RefuseUpgrade();
      LockExclusive();
    }
    ++tExclusive;
  }
  ~TModelWriteGuard() {
    using namespace modellock_detail;
    if (--tExclusive == 0) UnlockExclusive();
  }
  TModelWriteGuard(const TModelWriteGuard&) = delete;
  TModelWriteGuard& operator=(const TModelWriteGuard&) = delete;
};

// Shared access for the lifetime of the guard (nothing more to take when the thread already holds
// the lock in either mode).
class TModelReadGuard {
 public:
  TModelReadGuard() {
    using namespace modellock_detail;
    if (tExclusive > 0) return;
    if (tShared == 0) LockShared();
    ++tShared;
    fCounted = true;
  }
  ~TModelReadGuard() {
    using namespace modellock_detail;
    if (fCounted && --tShared == 0) UnlockShared();
  }
  TModelReadGuard(const TModelReadGuard&) = delete;
  TModelReadGuard& operator=(const TModelReadGuard&) = delete;

 private:
  bool fCounted = false;
};
