#include "platform/qt/QtMessagePump.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <vector>

namespace plat::qt {

namespace {
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

// Shared with the hooks of the queues, so that a hook that runs while the pump goes finds no
// receiver rather than a freed one.
struct QtMessagePump::State {
  std::mutex mutex;
  QObject* receiver = nullptr;  // GUI thread's; cleared before it is deleted
  QTimer* noticeTimer = nullptr;  // GUI thread only; a child of the receiver
  std::atomic<bool> pending{false};
  std::atomic<uint64_t> wakeUps{0};
  std::vector<std::shared_ptr<MessageQueue>> queues;  // GUI thread only
  std::function<void()> onException;                  // GUI thread only

  void Wake() {
    if (pending.exchange(true)) return;
    std::lock_guard lock(mutex);
    if (!receiver) return;
    ++wakeUps;
    QCoreApplication::postEvent(receiver, new QEvent(kWakeEvent));
  }
};

namespace {

class Receiver final : public QObject {
 public:
  explicit Receiver(QtMessagePump& aPump) : pump_(aPump) {}
  bool event(QEvent* aEvent) override {
    if (aEvent->type() != kWakeEvent) return QObject::event(aEvent);
    pump_.Drain();
    return true;
  }

 private:
  QtMessagePump& pump_;
};

}  // namespace

QtMessagePump::QtMessagePump() : state_(std::make_shared<State>()) {
  state_->receiver = new Receiver(*this);
  // Notices held back by a queue wake nobody when they come: the pump drains them when they are due.
  state_->noticeTimer = new QTimer(state_->receiver);
  state_->noticeTimer->setSingleShot(true);
  state_->noticeTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(state_->noticeTimer, &QTimer::timeout, state_->receiver, [this] { Drain(); });
}

QtMessagePump::~QtMessagePump() {
  for (const auto& q : state_->queues) q->SetPostHook(nullptr);
  QObject* receiver;
  {
    std::lock_guard lock(state_->mutex);
    receiver = state_->receiver;
    state_->receiver = nullptr;
  }
  delete receiver;  // Qt drops the events still posted to it
}

void QtMessagePump::Attach(std::shared_ptr<MessageQueue> aQueue) {
  if (!aQueue) return;
  aQueue->SetOwnerThread(std::this_thread::get_id());
  std::weak_ptr<State> weak = state_;
  aQueue->SetPostHook([weak] {
    if (auto s = weak.lock()) s->Wake();
  });
  state_->queues.push_back(aQueue);
  // Messages queued before the pump took over are handled at the first turn of the loop.
  if (aQueue->Pending() > 0) state_->Wake();
}

void QtMessagePump::SetExceptionHandler(std::function<void()> aHandler) { state_->onException = std::move(aHandler); }

size_t QtMessagePump::Drain() {
  // Cleared first: a post during the handlers (or a nested loop of a modal box) wakes us again.
  state_->pending.store(false);
  size_t handled = 0;
  for (size_t i = 0; i < state_->queues.size(); ++i) {
    const auto queue = state_->queues[i];
    // Messages that wait behind the first get a wake-up of their own: a handler that runs a nested
    // loop (a modal dialog) then still sees them handled there. Their posts were coalesced into the
    // event being handled, so nothing else would wake that loop for them.
    if (queue->Pending() > 1) state_->Wake();
    try {
      handled += queue->ProcessMessages();
    } catch (...) {
      // The rest of the queue waits for the next event, so one failing handler stops nothing.
      if (queue->Pending() > 0) state_->Wake();
      if (!state_->onException) {
        ArmNoticeTimer();
        throw;
      }
      state_->onException();
    }
  }
  // Every queued notice has a wake-up or a timer on its way (platform/Messages.h): one that a post
  // did not wake for waits under a hold, which lasts until the notice is handled and which this
  // timer ends.
  ArmNoticeTimer();
  return handled;
}

void QtMessagePump::ArmNoticeTimer() {
  int due = -1;
  for (const auto& queue : state_->queues)
    if (const int ms = queue->NoticesDueInMs(); ms >= 0 && (due < 0 || ms < due)) due = ms;
  if (due < 0)
    state_->noticeTimer->stop();
  else
    state_->noticeTimer->start(due);
}

uint64_t QtMessagePump::WakeUps() const { return state_->wakeUps.load(); }

bool QtMessagePump::NoticeTimerActive() const { return state_->noticeTimer->isActive(); }

}  // namespace plat::qt
