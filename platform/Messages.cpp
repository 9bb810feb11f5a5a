#include "platform/Messages.h"

#include <algorithm>
#include <chrono>
#include <future>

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
  }
  cv_.notify_one();
  RunPostHook();
  return true;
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

size_t MessageQueue::ProcessMessages() {
  size_t handled = 0;
  for (;;) {
    Entry e;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    Handle(e);
    ++handled;
  }
  return handled;
}

size_t MessageQueue::WaitAndProcess(int timeoutMs) {
  size_t queued;
  {
    std::unique_lock lock(mutex_);
    // A negative time-out waits without a limit.
    const auto ready = [&] { return !queue_.empty() || shutdown_.load(); };
    if (timeoutMs < 0)
      cv_.wait(lock, ready);
    else
      cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    queued = queue_.size();
  }
  // Only what was queued when it woke: messages that keep coming (a peer that floods a worker
  // thread with work for this one) wait for the next call, so the loop around it keeps its turn.
  size_t handled = 0;
  for (; handled < queued; ++handled) {
    Entry e;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    Handle(e);
  }
  return handled;
}

void MessageQueue::Shutdown() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    shutdown_.store(true);
    dropped.swap(queue_);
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

namespace {
std::atomic<SyncExceptionHook> g_syncExceptionHook{nullptr};
}  // namespace

void SetSyncExceptionHook(SyncExceptionHook hook) { g_syncExceptionHook.store(hook); }
SyncExceptionHook GetSyncExceptionHook() { return g_syncExceptionHook.load(); }

bool ApplicationTerminating() { return g_terminating.load(); }
void SetApplicationTerminating(bool terminating) { g_terminating.store(terminating); }

}  // namespace plat
