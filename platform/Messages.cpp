#include "platform/Messages.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

namespace plat {

MessageQueue::MessageQueue(MessageHandler handler)
    : handler_(std::move(handler)), owner_(std::this_thread::get_id()) {}

MessageQueue::~MessageQueue() { Shutdown(); }

bool MessageQueue::Post(uint32_t msg, uint64_t wParam, int64_t lParam,
                        std::unique_ptr<MessagePayload> payload) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_.load()) return false;
    queue_.push_back(Entry{Message{msg, wParam, lParam, std::move(payload)}, nullptr});
    ++waitingMessages_;
  }
  cv_.notify_one();
  RunPostHook();
  return true;
}

bool MessageQueue::PostNotice(uint32_t msg, uint64_t wParam, uint64_t key, std::unique_ptr<MessagePayload> payload) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_.load()) return false;
    // The waiting one will show this change too.
    if (!waitingNotices_.emplace(msg, wParam, key).second) return true;
    queue_.push_back(Entry{Message{msg, wParam, 0, std::move(payload)}, nullptr, true, key});
    // Held back: the owner wakes for them when the hold is over.
    if (noticeHold_) return true;
  }
  cv_.notify_one();
  RunPostHook();
  return true;
}

void MessageQueue::SetNoticeDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  noticeDelay_ = delay;
}

int MessageQueue::NoticesDueInMs() const {
  std::lock_guard lock(mutex_);
  if (!noticeHold_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(holdEnd_ - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

bool MessageQueue::PopLocked(Entry& e) {
  if (queue_.empty()) return false;
  e = std::move(queue_.front());
  queue_.pop_front();
  if (e.notice)
    waitingNotices_.erase(NoticeId{e.message.msg, e.message.wParam, e.key});
  else
    --waitingMessages_;
  return true;
}

bool MessageQueue::DueLocked(Clock::time_point now) const {
  return waitingMessages_ > 0 || (!queue_.empty() && (!noticeHold_ || now >= holdEnd_));
}

void MessageQueue::EndRound(bool handledNotices) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (handledNotices) {
    noticeHold_ = true;
    holdEnd_ = now + noticeDelay_;
  } else if (noticeHold_ && now >= holdEnd_ && waitingNotices_.empty()) {
    // A hold in which no notice came: the next one wakes the owner at once. A notice that came
    // after this round's last take woke nobody: the hold stays, over, and the owner's timer takes it
    // now (NoticesDueInMs 0).
    noticeHold_ = false;
  }
}

void MessageQueue::SetPostHook(std::function<void()> hook) {
  std::lock_guard lock(hookMutex_);
  postHook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void MessageQueue::RunPostHook() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(hookMutex_);
    hook = postHook_;
  }
  if (hook) (*hook)();
}

bool MessageQueue::Send(uint32_t msg, uint64_t wParam, int64_t lParam,
                        std::unique_ptr<MessagePayload> payload) {
  return SendTimeout(msg, wParam, lParam, -1, nullptr, std::move(payload));
}

bool MessageQueue::SendTimeout(uint32_t msg, uint64_t wParam, int64_t lParam, int timeoutMs,
                               int64_t* result, std::unique_ptr<MessagePayload> payload) {
  auto done = std::make_shared<std::promise<int64_t>>();
  std::future<int64_t> f = done->get_future();
  if (std::this_thread::get_id() == owner_.load()) {
    if (shutdown_.load()) return false;
    Entry e{Message{msg, wParam, lParam, std::move(payload)}, done};
    Handle(e);
    if (result) *result = f.get();
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (shutdown_.load()) return false;
    queue_.push_back(Entry{Message{msg, wParam, lParam, std::move(payload)}, done});
    ++waitingMessages_;
  }
  cv_.notify_one();
  RunPostHook();
  return Wait(f, timeoutMs, result);
}

// Waits for the owner thread (timeoutMs < 0: without limit), but never past shutdown.
bool MessageQueue::Wait(std::future<int64_t>& f, int timeoutMs, int64_t* result) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    auto step = milliseconds(20);
    if (timeoutMs >= 0) step = std::min(step, std::max(duration_cast<milliseconds>(deadline - steady_clock::now()), milliseconds(0)));
    if (f.wait_for(step) == std::future_status::ready) {
      const int64_t r = f.get();
      if (result) *result = r;
      return true;
    }
    // A message still queued at shutdown is dropped; the sender stops waiting.
    if (shutdown_.load() || (timeoutMs >= 0 && steady_clock::now() >= deadline)) {
      if (f.wait_for(seconds(0)) != std::future_status::ready) return false;
      const int64_t r = f.get();
      if (result) *result = r;
      return true;
    }
  }
}

void MessageQueue::Handle(Entry& e) {
  int64_t result = 0;
  try {
    if (handler_) handler_(e.message);
    // The numbered handlers run on a copy of the list, outside its lock, so that a handler may
    // add or remove handlers.
    std::vector<std::shared_ptr<NumberedMessageHandler>> calls;
    {
      std::lock_guard lock(handlersMutex_);
      for (const Numbered& n : handlers_)
        if (n.msg == e.message.msg) calls.push_back(n.handler);
    }
    for (const auto& h : calls) (*h)(e.message, result);
  } catch (...) {
    if (e.done) e.done->set_value(result);
    if (SyncExceptionHook hook = GetSyncExceptionHook(); e.done && hook && hook()) return;
    throw;
  }
  if (e.done) e.done->set_value(result);
}

uint32_t MessageQueue::AddMessageHandler(const void* key, uint32_t msg, NumberedMessageHandler handler) {
  std::lock_guard lock(handlersMutex_);
  auto used = [&](uint32_t m, bool anyKey) {
    return std::any_of(handlers_.begin(), handlers_.end(),
                       [&](const Numbered& n) { return n.msg == m && (anyKey || n.key == key); });
  };
  if (msg == 0) {
    msg = WM_USER;
    while (used(msg, true)) ++msg;
  } else if (used(msg, false)) {
    return 0;
  }
  handlers_.push_back(Numbered{key, msg, std::make_shared<NumberedMessageHandler>(std::move(handler))});
  return msg;
}

size_t MessageQueue::RemoveMessageHandler(const void* key, uint32_t msg) {
  std::lock_guard lock(handlersMutex_);
  std::erase_if(handlers_, [&](const Numbered& n) { return n.key == key && (msg == 0 || n.msg == msg); });
  return handlers_.size();
}

size_t MessageQueue::HandlerCount() const {
  std::lock_guard lock(handlersMutex_);
  return handlers_.size();
}

// One round of the owner: takes the queued messages out one at a time, at most `limit` of them, and
// handles each outside the queue's lock; then ends the round, also when a handler throws.
size_t MessageQueue::RunRound(size_t limit) {
  size_t handled = 0;
  bool notices = false;
  try {
    for (; handled < limit; ++handled) {
      Entry e;
      {
        std::lock_guard lock(mutex_);
        if (!PopLocked(e)) break;
      }
      Probe(TRoundStep::Taken);
      notices = notices || e.notice;
      Handle(e);
      Probe(TRoundStep::Handled);
    }
  } catch (...) {
    EndRound(notices);
    throw;
  }
  Probe(TRoundStep::TakesOver);
  EndRound(notices);
  Probe(TRoundStep::Ended);
  return handled;
}

size_t MessageQueue::ProcessMessages() { return RunRound(std::numeric_limits<size_t>::max()); }

size_t MessageQueue::WaitAndProcess(int timeoutMs) {
  size_t queued;
  {
    std::unique_lock lock(mutex_);
    // A negative time-out waits without a limit; notices held back wake it when they are due.
    const auto limit = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      const auto now = Clock::now();
      if (shutdown_.load() || DueLocked(now)) break;
      // Over, and nothing came (nothing is due, so no notice is queued).
      if (noticeHold_ && now >= holdEnd_) noticeHold_ = false;
      if (timeoutMs >= 0 && now >= limit) break;
      if (noticeHold_)
        cv_.wait_until(lock, timeoutMs >= 0 ? std::min(limit, holdEnd_) : holdEnd_);
      else if (timeoutMs >= 0)
        cv_.wait_until(lock, limit);
      else
        cv_.wait(lock);
    }
    queued = DueLocked(Clock::now()) ? queue_.size() : 0;
  }
  // Only what was queued when it woke: messages that keep coming (a peer that floods a worker
  // thread with work for this one) wait for the next call, so the loop around it keeps its turn.
  return RunRound(queued);
}

void MessageQueue::Shutdown() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    shutdown_.store(true);
    dropped.swap(queue_);
    waitingNotices_.clear();
    waitingMessages_ = 0;
  }
  cv_.notify_all();
  // Payloads of dropped messages are freed here; senders see shutdown and stop waiting.
}

size_t MessageQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool RecordingSink::Post(uint32_t msg, uint64_t wParam, int64_t lParam,
                         std::unique_ptr<MessagePayload> payload) {
  if (refusing_.load()) return false;
  std::lock_guard lock(mutex_);
  records_.push_back(Record{Message{msg, wParam, lParam, std::move(payload)}, false});
  return true;
}

bool RecordingSink::Send(uint32_t msg, uint64_t wParam, int64_t lParam,
                         std::unique_ptr<MessagePayload> payload) {
  if (refusing_.load()) return false;
  std::lock_guard lock(mutex_);
  records_.push_back(Record{Message{msg, wParam, lParam, std::move(payload)}, true});
  return true;
}

std::vector<RecordingSink::Record> RecordingSink::Take() {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  out.swap(records_);
  return out;
}

size_t RecordingSink::Count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

namespace {
std::mutex g_mainMutex;
std::shared_ptr<IMessageSink> g_main;
std::atomic<bool> g_terminating{false};
}  // namespace

std::shared_ptr<IMessageSink> MainWindow() {
  std::lock_guard lock(g_mainMutex);
  return g_main;
}

void SetMainWindow(std::shared_ptr<IMessageSink> sink) {
  std::lock_guard lock(g_mainMutex);
  g_main = std::move(sink);
}

bool PostToMainWindow(uint32_t msg, uint64_t wParam, int64_t lParam,
                      std::unique_ptr<MessagePayload> payload) {
  auto sink = MainWindow();
  return sink && sink->Post(msg, wParam, lParam, std::move(payload));
}

bool PostNoticeToMainWindow(uint32_t msg, uint64_t wParam, uint64_t key, std::unique_ptr<MessagePayload> payload) {
  auto sink = MainWindow();
  return sink && sink->PostNotice(msg, wParam, key, std::move(payload));
}

namespace {
std::atomic<SyncExceptionHook> g_syncExceptionHook{nullptr};
}  // namespace

void SetSyncExceptionHook(SyncExceptionHook hook) { g_syncExceptionHook.store(hook); }
SyncExceptionHook GetSyncExceptionHook() { return g_syncExceptionHook.load(); }

bool ApplicationTerminating() { return g_terminating.load(); }
void SetApplicationTerminating(bool terminating) { g_terminating.store(terminating); }

}  // namespace plat
