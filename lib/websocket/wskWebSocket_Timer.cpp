#include "lib/websocket/wskWebSocket_Timer.h"

#include <chrono>

#include "platform/MainThreadCall.h"

namespace wsk {

struct TwskTimer::State {
  mutable std::mutex m;
  std::condition_variable_any cv;
  int interval = 60000;
  TwsNotifyEvent notify = neNoSync;
  bool enabled = false;
  TNotifyEvent onTimer;
  TwskTimer* owner = nullptr;  // cleared when the timer is freed
  // Held while a handler runs, so that freeing the timer waits for a running handler; recursive,
  // because a handler may stop and free its own timer.
  std::recursive_mutex call;
  std::thread::id callingThread;
};

TwskTimer::TwskTimer() : FState(std::make_shared<State>()) {}

TwskTimer::~TwskTimer() {
  {
    std::lock_guard call(FState->call);
    std::lock_guard lock(FState->m);
    FState->owner = nullptr;
  }
  Stop(true);
}

int TwskTimer::Interval() const {
  std::lock_guard lock(FState->m);
  return FState->interval;
}
void TwskTimer::SetInterval(int ms) {
  std::lock_guard lock(FState->m);
  FState->interval = ms;
}
bool TwskTimer::Enabled() const {
  std::lock_guard lock(FState->m);
  return FState->enabled;
}
TwsNotifyEvent TwskTimer::NotifyEvents() const {
  std::lock_guard lock(FState->m);
  return FState->notify;
}
void TwskTimer::SetNotifyEvents(TwsNotifyEvent mode) {
  std::lock_guard lock(FState->m);
  FState->notify = mode;
}
void TwskTimer::SetOnTimer(TNotifyEvent handler) {
  std::lock_guard lock(FState->m);
  FState->onTimer = std::move(handler);
}

void TwskTimer::SetEnabled(bool enabled) {
  if (enabled) {
    {
      std::lock_guard lock(FState->m);
      if (FState->enabled) return;
    }
    Stop(true);  // a thread that ended earlier is collected first
    {
      std::lock_guard lock(FState->m);
      FState->enabled = true;
      FState->owner = this;
    }
    FThread = std::jthread(&TwskTimer::Execute, FState);
  } else {
    Stop(false);
  }
}

void TwskTimer::Stop(bool wait) {
  {
    std::lock_guard lock(FState->m);
    FState->enabled = false;
  }
  if (!FThread.joinable()) return;
  FThread.request_stop();
  FState->cv.notify_all();
  if (!wait) return;
  // From inside its own synchronous or queued handler (the main thread) or on the timer's own
  // thread, joining would wait for ourselves: the thread ends by itself after the handler.
  bool inHandler;
  {
    std::lock_guard lock(FState->m);
    inHandler = FState->callingThread == std::this_thread::get_id() || FThread.get_id() == std::this_thread::get_id();
  }
  if (inHandler)
    FThread.detach();
  else
    FThread.join();
}

void TwskTimer::Execute(std::stop_token stop, std::shared_ptr<State> state) {
  auto fire = [state] {
    std::lock_guard call(state->call);
    TNotifyEvent handler;
    TwskTimer* owner;
    {
      std::lock_guard lock(state->m);
      if (!state->enabled || !state->owner) return;
      owner = state->owner;
      handler = state->onTimer;
      state->callingThread = std::this_thread::get_id();
    }
    struct Reset {
      State& s;
      ~Reset() {
        std::lock_guard lock(s.m);
        s.callingThread = {};
      }
    } reset{*state};
    if (handler) handler(*owner);
  };
  while (!stop.stop_requested()) {
    int interval;
    TwsNotifyEvent notify;
    {
      std::unique_lock lock(state->m);
      interval = state->interval;
      // Whole seconds, as the wait proceeds in steps of one second.
      const auto wait = std::chrono::seconds((std::max(interval, 1) + 999) / 1000);
      if (state->cv.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
      notify = state->notify;
    }
    switch (notify) {
      case neNoSync: fire(); break;
      case neAsynchronous: plat::QueueToMainThread(fire); break;
      case neSynchronous:
        try {
          plat::RunOnMainThread(fire, stop);
        } catch (const plat::MainThreadCallFailed&) {
          return;  // stopped or the program ends
        }
        break;
    }
  }
}

}  // namespace wsk
