/*
 * Carries a function to the thread that receives a sink's messages, either waiting for its end or
 * leaving it queued. The caller posts a payload, and the receiving thread must hand the message to
 * DispatchMainThreadCall, which runs the function. A waiting call shares a mutex-guarded state
 * with its message, through which completion, an exception or cancellation passes between the
 * threads. A queued call owns its function and reports nothing back.
 */
#include "platform/MainThreadCall.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace plat {

namespace {

thread_local std::stop_token t_stopToken;

// The state of one waiting call, shared by the caller and the message that carries it.
struct SyncCall {
  // Leaves kPending once, under the mutex: to kRunning and then kDone, or straight to kCancelled
  // or kDropped, after which the function does not run.
  enum class State { kPending, kRunning, kDone, kCancelled, kDropped };
  std::mutex mutex;
  std::condition_variable cv;
  State state = State::kPending;
  const std::function<void()>* fn = nullptr;  // the caller's; valid while it waits
  std::exception_ptr error;

  void Finish(State s) {
    {
      std::lock_guard lock(mutex);
      state = s;
    }
    cv.notify_all();
  }
};

struct SyncCallPayload final : MessagePayload {
  explicit SyncCallPayload(std::shared_ptr<SyncCall> c) : call(std::move(c)) {}
  // A message freed without being dispatched (the queue shut down) releases its caller.
  ~SyncCallPayload() override {
    // After a dispatched or cancelled call the state is no longer kPending, so this changes
    // nothing. The shared pointer keeps the state alive even when the caller has already left.
    std::lock_guard lock(call->mutex);
    if (call->state == SyncCall::State::kPending) {
      call->state = SyncCall::State::kDropped;
      call->cv.notify_all();
    }
  }
  std::shared_ptr<SyncCall> call;
};

struct QueuedCallPayload final : MessagePayload {
  explicit QueuedCallPayload(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
};

void RunSync(SyncCall& call) {
  {
    std::lock_guard lock(call.mutex);
    // This check and the step to kRunning share one lock with the caller's cancellation, so only
    // one side wins. A cancelled call must not touch fn, which may be gone with the caller's
    // stack.
    if (call.state != SyncCall::State::kPending) return;  // the caller gave up
    if (ApplicationTerminating()) {
      call.state = SyncCall::State::kDropped;
      call.cv.notify_all();
      return;
    }
    call.state = SyncCall::State::kRunning;
  }
  try {
    (*call.fn)();
  } catch (...) {
    // A hook that returns true has dealt with the exception, and the caller then returns as if fn
    // had succeeded.
    SyncExceptionHook hook = GetSyncExceptionHook();
    if (!hook || !hook()) call.error = std::current_exception();
  }
  call.Finish(SyncCall::State::kDone);
}

}  // namespace

void RunOnMainThread(IMessageSink& sink, const std::function<void()>& fn, std::stop_token stop) {
  RunOnMainThread(sink, fn, std::move(stop), std::chrono::milliseconds::max());
}

void RunOnMainThread(IMessageSink& sink, const std::function<void()>& fn, std::stop_token stop,
                     std::chrono::milliseconds aTakeUpLimit) {
  const auto now = std::chrono::steady_clock::now();
  // A limit of a year or more means no deadline; adding milliseconds::max() to the clock's present
  // time would overflow.
  const auto takeUpBy = aTakeUpLimit >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max()
                                                                     : now + aTakeUpLimit;
  // Posting and waiting here would block the very thread that has to dispatch the message. The
  // direct call comes before the shutdown and stop checks, so fn runs regardless of them and its
  // exceptions bypass the hook.
  if (sink.IsReceiverThread()) {
    fn();
    return;
  }
  if (ApplicationTerminating()) throw MainThreadCallFailed("The program is shutting down");
  if (stop.stop_requested())
    throw MainThreadCallFailed("Stopping: the main-thread call was not made");

  auto call = std::make_shared<SyncCall>();
  call->fn = &fn;
  if (!sink.Post(WM_MAIN_THREAD_CALL, 0, 0, std::make_unique<SyncCallPayload>(call)))
    throw MainThreadCallFailed("The main thread takes no more calls");

  // Wakes the wait below when the caller's stop token is triggered.
  std::stop_callback wake(stop, [&call] {
    std::lock_guard lock(call->mutex);
    call->cv.notify_all();
  });
  // Locked only after the stop callback is registered, because a stop already requested runs the
  // callback at once on this thread, and it takes the same mutex. On leaving, the lock is released
  // before the callback's destructor waits for a callback still running elsewhere.
  std::unique_lock lock(call->mutex);
  for (;;) {
    switch (call->state) {
      case SyncCall::State::kDone:
        if (call->error) {
          // The caller takes the only reference, so the exception dies on its own thread.
          std::exception_ptr error = std::move(call->error);
          call->error = nullptr;
          lock.unlock();
          std::rethrow_exception(error);
        }
        return;
      case SyncCall::State::kDropped:
      case SyncCall::State::kCancelled:
        throw MainThreadCallFailed("The program is shutting down");
      case SyncCall::State::kPending:
        // The limit covers only the wait for a start. With 100 ms, a function taken up after 90 ms
        // and running for 5 s is still waited for.
        if (std::chrono::steady_clock::now() >= takeUpBy) {
          call->state = SyncCall::State::kCancelled;
          throw MainThreadCallNotTakenUp("The main thread did not take the call up in time");
        }
        if (stop.stop_requested() || ApplicationTerminating()) {
          call->state = stop.stop_requested() ? SyncCall::State::kCancelled
                                              : SyncCall::State::kDropped;
          throw MainThreadCallFailed(stop.stop_requested()
                                         ? "Stopping: the main-thread call was cancelled"
                                         : "The program is shutting down");
        }
        break;
      case SyncCall::State::kRunning:
        break;  // it uses the caller's data: wait for its end
    }
    // The terminating flag has no notification of its own; look at it now and then.
    call->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void RunOnMainThread(const std::function<void()>& fn, std::stop_token stop) {
  auto sink = MainWindow();
  if (!sink) throw MainThreadCallFailed("There is no main window");
  RunOnMainThread(*sink, fn, std::move(stop));
}

void RunOnMainThread(const std::function<void()>& fn) {
  RunOnMainThread(fn, CurrentCallStopToken());
}

// True means only that the message was posted: the function is discarded if the program is
// terminating by the time it is dispatched.
bool QueueToMainThread(IMessageSink& sink, std::function<void()> fn) {
  if (ApplicationTerminating()) return false;
  return sink.Post(WM_MAIN_THREAD_CALL, 0, 0, std::make_unique<QueuedCallPayload>(std::move(fn)));
}

bool QueueToMainThread(std::function<void()> fn) {
  auto sink = MainWindow();
  return sink && QueueToMainThread(*sink, std::move(fn));
}

bool DispatchMainThreadCall(const Message& message) {
  if (message.msg != WM_MAIN_THREAD_CALL) return false;
  if (auto* sync = dynamic_cast<const SyncCallPayload*>(message.payload.get())) {
    RunSync(*sync->call);
  } else if (auto* queued = dynamic_cast<const QueuedCallPayload*>(message.payload.get())) {
    // Unlike in a waiting call, an exception from here goes on to whoever dispatches the message.
    if (!ApplicationTerminating() && queued->fn) queued->fn();
  }
  return true;
}

std::stop_token CurrentCallStopToken() { return t_stopToken; }

// The token belongs to the current thread, so the object must be destroyed on the thread that
// created it, and nested scopes in reverse order.
ScopedCallStopToken::ScopedCallStopToken(std::stop_token token) : previous_(t_stopToken) {
  t_stopToken = std::move(token);
}

ScopedCallStopToken::~ScopedCallStopToken() { t_stopToken = std::move(previous_); }

}  // namespace plat
