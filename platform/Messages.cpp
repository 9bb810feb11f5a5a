#include "platform/Messages.h"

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
  return true;
}

bool MessageQueue::Send(uint32_t msg, uint64_t wParam, int64_t lParam,
                        std::unique_ptr<MessagePayload> payload) {
  if (std::this_thread::get_id() == owner_.load()) {
    if (shutdown_.load()) return false;
    Entry e{Message{msg, wParam, lParam, std::move(payload)}, nullptr};
    Handle(e);
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (shutdown_.load()) return false;
    queue_.push_back(Entry{Message{msg, wParam, lParam, std::move(payload)}, done});
  }
  cv_.notify_one();
  // Wait for the main thread, but never past shutdown.
  for (;;) {
    if (f.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
      f.get();
      return true;
    }
    if (shutdown_.load()) {
      // The entry may still be handled or dropped; either way the sender stops waiting.
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
  }
}

void MessageQueue::Handle(Entry& e) {
  try {
    if (handler_) handler_(e.message);
  } catch (...) {
    if (e.done) e.done->set_value();
    throw;
  }
  if (e.done) e.done->set_value();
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
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                 [&] { return !queue_.empty() || shutdown_.load(); });
  }
  return ProcessMessages();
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

bool ApplicationTerminating() { return g_terminating.load(); }
void SetApplicationTerminating(bool terminating) { g_terminating.store(terminating); }

}  // namespace plat
