#pragma once
// The controller hands every event for the central server to a queue that the publishing side
// drains (the central-server connection of the network subsystem implements it). The in-memory
// queue keeps the events for whoever takes them, which is what tests and a program without a
// central server use.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/AlarmEvent.h"

class IEventQueue {
 public:
  virtual ~IEventQueue() = default;
  // Takes ownership of the event: it is queued when the queue is enabled, else freed.
  virtual void QueueEvent(std::unique_ptr<TWSEvent> aEvent) = 0;
};

// A locked list of events, filled from any thread.
class TMemoryEventQueue final : public IEventQueue {
 public:
  void QueueEvent(std::unique_ptr<TWSEvent> aEvent) override;

  bool Enabled() const;
  void SetEnabled(bool aEnabled);
  size_t Count() const;
  // Takes every queued event out, oldest first.
  std::vector<std::unique_ptr<TWSEvent>> Take();

 private:
  mutable std::mutex fLock;
  std::deque<std::unique_ptr<TWSEvent>> fEvents;
  bool fEnabled = true;
};
