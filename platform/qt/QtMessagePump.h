#pragma once
// Drives message queues (platform/Messages.h) from the Qt event loop of the GUI thread. Every post
// from another thread wakes the loop with one event, however many posts arrive before the loop
// takes it; that event runs ProcessMessages on each queue of the pump, and wakes the loop once more
// when messages wait behind the first, so that a handler's nested loop (a modal dialog) handles
// them instead of waiting for its own handler to return. Notices a queue holds back wake the loop
// by a timer when they are due. The queues stay ordinary
// MessageQueues, so Send, SendTimeout and Shutdown keep their meaning, and a caller that only knows
// the queue (a crash reporter that waits for the main thread) waits as before.
//
// Create it on the GUI thread after the QApplication, before other threads post.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Messages.h"

namespace plat::qt {

class QtMessagePump {
 public:
  QtMessagePump();
  // Removes its hooks; events already on their way are dropped with the pump.
  ~QtMessagePump();
  QtMessagePump(const QtMessagePump&) = delete;
  QtMessagePump& operator=(const QtMessagePump&) = delete;

  // The queue is drained on the GUI thread from now on (it becomes the queue's owner thread).
  void Attach(std::shared_ptr<MessageQueue> aQueue);
  // Where an exception goes that a handler raises; without one it goes on to Qt. The other
  // messages of the queue are handled at the next event.
  void SetExceptionHandler(std::function<void()> aHandler);
  // Drains every queue now (the event's work); returns how many messages were handled.
  size_t Drain();
  // How many wake-up events were posted so far (coalescing makes it at most the number of posts).
  uint64_t WakeUps() const;
  // Whether the timer for notices held back is set (tests).
  bool NoticeTimerActive() const;

  struct State;

 private:
  // Wakes the loop when the notices a queue holds back are due (platform/Messages.h): set after
  // every drain, so that a notice queued under a hold, which wakes nobody, has this timer on its way.
  void ArmNoticeTimer();
  std::shared_ptr<State> state_;
};

}  // namespace plat::qt
