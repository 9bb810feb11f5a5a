#pragma once
// TwskTimer: a thread that fires OnTimer every Interval (rounded up to whole seconds): on its own
// thread (neNoSync), queued to the main thread (neAsynchronous) or on the main thread while it
// waits (neSynchronous). Enabled := false ends the thread at once without firing (a condition
// variable wakes its wait); a synchronous call that has not started is abandoned, and the program's
// end releases it too. Freeing the timer waits for its thread, except from inside its own handler,
// where the thread is left to end by itself.
// Threads: any thread but the timer's own sets Enabled and frees the timer. The handler's state is
// shared with the thread, so a queued tick that arrives after the timer is gone does nothing.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/websocket/wskWebSocket_Types.h"

namespace wsk {

class TwskTimer {
 public:
  using TNotifyEvent = std::function<void(TwskTimer& Sender)>;

  TwskTimer();
  ~TwskTimer();
  TwskTimer(const TwskTimer&) = delete;
  TwskTimer& operator=(const TwskTimer&) = delete;

  int Interval() const;  // milliseconds
  void SetInterval(int ms);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  TwsNotifyEvent NotifyEvents() const;
  void SetNotifyEvents(TwsNotifyEvent mode);
  void SetOnTimer(TNotifyEvent handler);

 private:
  struct State;
  static void Execute(std::stop_token stop, std::shared_ptr<State> state);
  void Stop(bool wait);

  std::shared_ptr<State> FState;
  std::jthread FThread;
};

}  // namespace wsk
