#pragma once
// Calls from worker threads onto the main thread: run there while the caller waits (what the
// network library's TIdSync did), or queued to run there later (TThread.Queue). A call travels as
// a WM_MAIN_THREAD_CALL message through the main window's sink; the main loop hands every message
// to DispatchMainThreadCall, which runs the calls and leaves other messages alone.
//
// Threads: any thread calls RunOnMainThread and QueueToMainThread; the sink's receiver (the main
// thread) dispatches. Called on the receiver itself, RunOnMainThread runs the call at once.
// A waiting call fails at once with MainThreadCallFailed when the program is terminating, the sink
// is shut down or missing, or the caller's stop token asks to stop. A server thread carries its
// server's token (ScopedCallStopToken), so stopping a server never waits for a thread that waits
// for the main thread. A call already running on the main thread is waited for: it uses the
// caller's data.
// Locks: each waiting call has its own mutex, held only to hand its state over, never while the
// call runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/Messages.h"

namespace plat {

// WM_APP + 1: a private message of the main loop, outside the WM_USER numbers of the program.
inline constexpr uint32_t WM_MAIN_THREAD_CALL = 0x8000 + 1;

class MainThreadCallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The main thread did not take the call up within the caller's limit.
class MainThreadCallNotTakenUp : public MainThreadCallFailed {
 public:
  using MainThreadCallFailed::MainThreadCallFailed;
};

// Runs `fn` on the main thread and waits for it; an exception of `fn` is raised again here.
// Throws MainThreadCallFailed when the call cannot run (see above); `fn` then never runs.
void RunOnMainThread(IMessageSink& sink, const std::function<void()>& fn,
                     std::stop_token stop);
// The same with a limit for the main thread to take the call up: a call that has not begun to run
// within aTakeUpLimit is withdrawn (it never runs) and MainThreadCallNotTakenUp is raised, as when
// the main thread is held where it cannot serve its queue. A call that began runs to its end.
void RunOnMainThread(IMessageSink& sink, const std::function<void()>& fn, std::stop_token stop,
                     std::chrono::milliseconds aTakeUpLimit);
// The same through the main window's sink (plat::MainWindow()) with the thread's stop token.
void RunOnMainThread(const std::function<void()>& fn);
void RunOnMainThread(const std::function<void()>& fn, std::stop_token stop);

// Queues `fn` to run on the main thread later; false when it cannot be queued (no main window,
// shut down, terminating). An exception of `fn` leaves DispatchMainThreadCall on the main thread.
bool QueueToMainThread(IMessageSink& sink, std::function<void()> fn);
bool QueueToMainThread(std::function<void()> fn);

// For the main loop: runs the call that `message` carries and returns true; false for any other
// message. While the program terminates, queued calls are dropped and waiting callers released.
bool DispatchMainThreadCall(const Message& message);

// The stop token that RunOnMainThread uses on this thread when none is given.
std::stop_token CurrentCallStopToken();

// Gives the current thread a stop token for its main-thread calls while the object lives.
class ScopedCallStopToken {
 public:
  explicit ScopedCallStopToken(std::stop_token token);
  ~ScopedCallStopToken();
  ScopedCallStopToken(const ScopedCallStopToken&) = delete;
  ScopedCallStopToken& operator=(const ScopedCallStopToken&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace plat
