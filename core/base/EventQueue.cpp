/*
 * Holds events in a locked deque until Take moves them out. Each method locks for itself, so a
 * Count may be outdated once returned.
 */
#include "core/base/EventQueue.h"

void TMemoryEventQueue::QueueEvent(std::unique_ptr<TWSEvent> aEvent) {
  if (!aEvent) return;
  // Declared before the guard, hence destroyed after it.
  std::unique_ptr<TWSEvent> dropped;  // freed outside the lock
  std::lock_guard lock(fLock);
  if (fEnabled) fEvents.push_back(std::move(aEvent));
  else dropped = std::move(aEvent);
}

bool TMemoryEventQueue::Enabled() const {
  std::lock_guard lock(fLock);
  return fEnabled;
}

// Disabling keeps what is already queued; Take still returns it.
void TMemoryEventQueue::SetEnabled(bool aEnabled) {
  std::lock_guard lock(fLock);
  fEnabled = aEnabled;
}

size_t TMemoryEventQueue::Count() const {
  std::lock_guard lock(fLock);
  return fEvents.size();
}

std::vector<std::unique_ptr<TWSEvent>> TMemoryEventQueue::Take() {
  std::lock_guard lock(fLock);
  std::vector<std::unique_ptr<TWSEvent>> out;
  out.reserve(fEvents.size());
  for (auto& e : fEvents) out.push_back(std::move(e));
  fEvents.clear();
  return out;
}
