#pragma once
// Messages from worker threads to the main window. A worker posts a message number, a wParam, an
// integer lParam and, where a message carries more, an owned payload; the main thread takes the
// messages from its queue one at a time. Payloads carry identifiers (battery, string, cell numbers),
// never pointers to model objects that the main thread may free.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace plat {

inline constexpr uint32_t WM_USER = 0x0400;

struct MessagePayload {
  virtual ~MessagePayload() = default;
};

template <class T>
struct Payload final : MessagePayload {
  explicit Payload(T v) : value(std::move(v)) {}
  T value;
};

struct Message {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  std::unique_ptr<MessagePayload> payload;

  // The payload when it is a Payload<T>, else nullptr.
  template <class T>
  const T* As() const {
    auto* p = dynamic_cast<const Payload<T>*>(payload.get());
    return p ? &p->value : nullptr;
  }
};

template <class T>
std::unique_ptr<MessagePayload> MakePayload(T value) {
  return std::make_unique<Payload<T>>(std::move(value));
}

class IMessageSink {
 public:
  virtual ~IMessageSink() = default;
  // Queues a message; false when the receiver is gone or shutting down (the payload is freed).
  virtual bool Post(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                    std::unique_ptr<MessagePayload> payload = nullptr) = 0;
  // Queues a message and waits until the main thread has handled it; gives up (false) when the
  // receiver shuts down. Called from the main thread itself it handles the message at once.
  virtual bool Send(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                    std::unique_ptr<MessagePayload> payload = nullptr) = 0;
  // True on the thread that handles this sink's messages (a caller there must not wait for them).
  virtual bool IsReceiverThread() const { return false; }
  // Queues a notice that something the receiver shows has changed; its handler reads the state it
  // shows as it is then, so one notice stands for any number of changes. A notice already waiting
  // with the same msg, wParam and key is not queued again, and a receiver may hold notices back a
  // short while to take them together. Without that, a plain Post.
  virtual bool PostNotice(uint32_t msg, uint64_t wParam, uint64_t key, std::unique_ptr<MessagePayload> payload = nullptr) {
    (void)key;
    return Post(msg, wParam, 0, std::move(payload));
  }
};

using MessageHandler = std::function<void(const Message&)>;
// A handler of one message number; `result` is what a Send returns to its caller (0 before the
// first handler).
using NumberedMessageHandler = std::function<void(const Message&, int64_t& result)>;

// The main window's queue. The thread that constructs it (or calls SetOwnerThread) is the main
// thread; it drains the queue with ProcessMessages or WaitAndProcess.
class MessageQueue final : public IMessageSink {
 public:
  explicit MessageQueue(MessageHandler handler);
  ~MessageQueue() override;

  bool Post(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
            std::unique_ptr<MessagePayload> payload = nullptr) override;
  bool Send(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
            std::unique_ptr<MessagePayload> payload = nullptr) override;

  // Queues a message and waits at most `timeoutMs` for the owner thread to handle it; `result`
  // receives what the handlers answered. False on time-out or shutdown (a timed-out message is
  // still handled later). Called from the owner thread it handles the message at once.
  bool SendTimeout(uint32_t msg, uint64_t wParam, int64_t lParam, int timeoutMs, int64_t* result = nullptr,
                   std::unique_ptr<MessagePayload> payload = nullptr);

  // Notices (see IMessageSink): once the owner thread has handled notices, the notices that come in
  // the next NoticeDelay wake nobody; they are handled together when the delay is over (or with the
  // next message that wakes the owner). A window that readings change many times a second is then
  // woken a few times a second and still shows each change within the delay.
  //
  // Every queued notice has a wake-up or a timer on its way. A notice queued while no hold is on
  // runs the post hook (the owner's wake-up). One queued under a hold wakes nobody: it is due when
  // the hold ends, and the owner asks NoticesDueInMs after every round and sets its timer for then
  // (WaitAndProcess waits for it itself). So a hold is lifted only at the end of a round that finds
  // no notice queued (EndRound; WaitAndProcess before it waits), under the lock under which a post
  // looks at the hold: a notice that came after the round's last take, under a hold that is over,
  // keeps the hold, and NoticesDueInMs says it is due now.
  bool PostNotice(uint32_t msg, uint64_t wParam, uint64_t key, std::unique_ptr<MessagePayload> payload = nullptr) override;
  static constexpr std::chrono::milliseconds kNoticeDelay{250};
  void SetNoticeDelay(std::chrono::milliseconds delay);
  // How long until notices held back are due (0: due now), or -1 when none are held back: a loop that
  // drains the queue itself (ProcessMessages) wakes then.
  int NoticesDueInMs() const;

  // The steps of a round of the owner (ProcessMessages, WaitAndProcess): a message taken out (before
  // its handler), handled, the round's takes over (the queue found empty, or what was queued when it
  // woke all taken), the round ended (the hold of notices settled; the loop asks NoticesDueInMs
  // next). A probe set here is called on the owner thread at each step, outside the queue's lock,
  // so that a test can post at every point of a round. Set it before the owner runs; nullptr
  // removes it.
  enum class TRoundStep { Taken, Handled, TakesOver, Ended };
  void SetRoundProbe(std::function<void(TRoundStep)> aProbe) { roundProbe_ = std::move(aProbe); }

  // Handlers of single message numbers, called on the owner thread after the queue's own handler,
  // in the order they were added. `key` names the party that adds them (an object, a routine).
  // With msg 0 the lowest number from WM_USER that no handler of this queue uses is chosen.
  // Returns the number, or 0 when `key` already handles that number.
  uint32_t AddMessageHandler(const void* key, uint32_t msg, NumberedMessageHandler handler);
  // Removes the handlers of `key` (for `msg` only, unless it is 0); returns how many handlers of
  // any key are left.
  size_t RemoveMessageHandler(const void* key, uint32_t msg = 0);
  size_t HandlerCount() const;

  void SetOwnerThread(std::thread::id id) { owner_ = id; }
  // Called after every message queued from another thread (a Post, or a Send that waits), on the
  // posting thread and outside the queue's lock: a window loop uses it to wake up and drain the
  // queue on its own thread. Set it before other threads post; nullptr removes it.
  void SetPostHook(std::function<void()> hook);
  // Handles every queued message; returns how many.
  size_t ProcessMessages();
  // Waits up to `timeoutMs` for a message (negative: no limit) or for held notices to be due, then
  // handles the messages queued at that moment (not those that their handling or other threads
  // queue meanwhile); returns how many.
  size_t WaitAndProcess(int timeoutMs);
  // From now on posts are refused and waiting senders are released; queued payloads are freed.
  void Shutdown();
  bool IsShutDown() const { return shutdown_.load(); }
  bool IsReceiverThread() const override { return std::this_thread::get_id() == owner_.load(); }
  size_t Pending() const;

 private:
  struct Entry {
    Message message;
    std::shared_ptr<std::promise<int64_t>> done;  // set for Send: the handlers' result
    bool notice = false;
    uint64_t key = 0;
  };
  using NoticeId = std::tuple<uint32_t, uint64_t, uint64_t>;
  using Clock = std::chrono::steady_clock;
  void Handle(Entry& e);
  // Takes the front entry out (under mutex_); false when the queue is empty.
  bool PopLocked(Entry& e);
  // After the owner handled a round: notices handled start a hold; a hold past its end goes, unless
  // a notice waits under it (then it is due now: see PostNotice).
  void EndRound(bool handledNotices);
  // The loop of ProcessMessages and WaitAndProcess: handles at most `limit` queued messages, then
  // ends the round; returns how many it handled.
  size_t RunRound(size_t limit);
  void Probe(TRoundStep aStep) {
    if (roundProbe_) roundProbe_(aStep);
  }
  // Something to handle now: a message, or notices whose hold is over (under mutex_).
  bool DueLocked(Clock::time_point now) const;
  bool Wait(std::future<int64_t>& f, int timeoutMs, int64_t* result);
  struct Numbered {
    const void* key;
    uint32_t msg;
    std::shared_ptr<NumberedMessageHandler> handler;
  };

  MessageHandler handler_;
  std::atomic<std::thread::id> owner_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::set<NoticeId> waitingNotices_;
  size_t waitingMessages_ = 0;  // entries that are not notices
  bool noticeHold_ = false;  // notices queued meanwhile wake nobody (PostNotice says how they go)
  Clock::time_point holdEnd_;
  std::function<void(TRoundStep)> roundProbe_;  // owner thread
  Clock::duration noticeDelay_ = kNoticeDelay;
  std::atomic<bool> shutdown_{false};
  // Senders waiting for their message to be handled.
  std::condition_variable doneCv_;
  uint64_t handledSerial_ = 0;
  mutable std::mutex handlersMutex_;
  std::vector<Numbered> handlers_;
  mutable std::mutex hookMutex_;
  std::shared_ptr<const std::function<void()>> postHook_;
  void RunPostHook();
};

// A sink for tests: records every message; Send counts as handled at once.
class RecordingSink final : public IMessageSink {
 public:
  bool Post(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
            std::unique_ptr<MessagePayload> payload = nullptr) override;
  bool Send(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
            std::unique_ptr<MessagePayload> payload = nullptr) override;

  struct Record {
    Message message;
    bool sent = false;  // Send rather than Post
  };
  // Takes the recorded messages out.
  std::vector<Record> Take();
  size_t Count() const;
  void SetRefusing(bool refuse) { refusing_ = refuse; }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::atomic<bool> refusing_{false};
};

// The application's main window, looked up at the moment of posting. Null before the window exists
// and after it is gone.
std::shared_ptr<IMessageSink> MainWindow();
void SetMainWindow(std::shared_ptr<IMessageSink> sink);
// Posts to the main window when there is one.
bool PostToMainWindow(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                      std::unique_ptr<MessagePayload> payload = nullptr);
// Posts a notice (IMessageSink::PostNotice) to the main window when there is one.
bool PostNoticeToMainWindow(uint32_t msg, uint64_t wParam, uint64_t key, std::unique_ptr<MessagePayload> payload = nullptr);

// Where an exception goes that a handler raises on the receiving thread while another thread waits
// for that handler (a Send, a RunOnMainThread call): the hook runs inside the catch and answers
// true when it took the exception (a crash reporter reported it); the waiting thread then goes on
// as if the handler had returned. Without a hook, or when it answers false, the exception goes its
// usual way. Any thread may set it.
using SyncExceptionHook = bool (*)();
void SetSyncExceptionHook(SyncExceptionHook hook);
SyncExceptionHook GetSyncExceptionHook();

// Set once the application starts to close: message handlers then do nothing.
bool ApplicationTerminating();
void SetApplicationTerminating(bool terminating);

}  // namespace plat
