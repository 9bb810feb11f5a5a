/*
 * Keeps the model's single process-wide lock, shared by readers or held by one writer, behind
 * plain functions.
 */
#include "core/ModelLock.h"

#include <shared_mutex>

#include "core/ModelLinks.h"

namespace modellock_detail {

namespace {
std::shared_mutex& Mutex() {
  static std::shared_mutex m;
  return m;
}
}  // namespace

void LockExclusive() { Mutex().lock(); }
void UnlockExclusive() { Mutex().unlock(); }
void LockShared() { Mutex().lock_shared(); }
void UnlockShared() { Mutex().unlock_shared(); }

// std::shared_mutex cannot upgrade: a reader waiting for the exclusive lock would wait for itself,
// so this throws instead.
void RefuseUpgrade() {
  throw EModelAssertion("the model is held for reading by this thread; a write needs the exclusive lock");
}

}  // namespace modellock_detail
