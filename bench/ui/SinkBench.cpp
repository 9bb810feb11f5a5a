// The main window's message sink on the Qt event loop beside Qt's own roads between threads: a
// worker's Send round trip (the queue, woken through the pump) beside QMetaObject::invokeMethod with
// a BlockingQueuedConnection, and 10^5 posts drained on the GUI thread beside as many
// QCoreApplication::postEvent calls. Offscreen.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/BenchRatios.h"
#include "platform/Messages.h"
#include "platform/qt/QtMessagePump.h"

namespace {

constexpr int kRoundTrips = 1000;
constexpr int kPosts = 100000;
constexpr uint32_t kMessage = plat::WM_USER + 900;
const QEvent::Type kEventType = static_cast<QEvent::Type>(QEvent::User + 900);

// Counts what reaches the GUI thread and ends the loop at the expected count.
class Counter final : public QObject {
 public:
  int count = 0;
  int until = 0;
  QEventLoop* loop = nullptr;
  void Hit() {
    if (++count == until && loop) loop->quit();
  }

 protected:
  bool event(QEvent* aEvent) override {
    if (aEvent->type() != kEventType) return QObject::event(aEvent);
    Hit();
    return true;
  }
};

// Runs the GUI loop while a worker does its part; returns once the counter reached its goal.
template <class Work>
void RunWithWorker(Counter& aCounter, int aUntil, Work aWork) {
  QEventLoop loop;
  aCounter.count = 0;
  aCounter.until = aUntil;
  aCounter.loop = &loop;
  std::thread worker(aWork);
  loop.exec();
  worker.join();
  aCounter.loop = nullptr;
}

// The main window's queue as the window program runs it: served on the GUI thread by the Qt pump,
// counting the benchmark's messages; shut down when the case ends.
struct PumpedQueue {
  explicit PumpedQueue(Counter& aCounter)
      : queue(std::make_shared<plat::MessageQueue>([&aCounter](const plat::Message& m) {
          if (m.msg == kMessage) aCounter.Hit();
        })) {
    pump.Attach(queue);
  }
  ~PumpedQueue() { queue->Shutdown(); }
  std::shared_ptr<plat::MessageQueue> queue;
  plat::qt::QtMessagePump pump;
};

void BM_Send_MessageQueue(benchmark::State& state) {
  Counter counter;
  PumpedQueue pumped(counter);
  auto& queue = pumped.queue;
  for (auto _ : state)
    RunWithWorker(counter, kRoundTrips, [&queue] {
      for (int i = 0; i < kRoundTrips; ++i) queue->Send(kMessage, static_cast<uint64_t>(i));
    });
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_Send_MessageQueue)->Name("Send/MessageQueue")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Send_BlockingQueued(benchmark::State& state) {
  Counter counter;
  for (auto _ : state)
    RunWithWorker(counter, kRoundTrips, [&counter] {
      for (int i = 0; i < kRoundTrips; ++i)
        QMetaObject::invokeMethod(&counter, [&counter] { counter.Hit(); }, Qt::BlockingQueuedConnection);
    });
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_Send_BlockingQueued)->Name("Send/BlockingQueuedConnection")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Post_MessageQueue(benchmark::State& state) {
  Counter counter;
  PumpedQueue pumped(counter);
  auto& queue = pumped.queue;
  for (auto _ : state)
    RunWithWorker(counter, kPosts, [&queue] {
      for (int i = 0; i < kPosts; ++i) queue->Post(kMessage, static_cast<uint64_t>(i));
    });
  state.SetItemsProcessed(state.iterations() * kPosts);
}
BENCHMARK(BM_Post_MessageQueue)->Name("Post/MessageQueue")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Post_PostEvent(benchmark::State& state) {
  Counter counter;
  for (auto _ : state)
    RunWithWorker(counter, kPosts, [&counter] {
      for (int i = 0; i < kPosts; ++i) QCoreApplication::postEvent(&counter, new QEvent(kEventType));
    });
  state.SetItemsProcessed(state.iterations() * kPosts);
}
BENCHMARK(BM_Post_PostEvent)->Name("Post/QCoreApplication::postEvent")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QCoreApplication app(argc, argv);
  return qmbench::RunWithRatios(
      argc, argv,
      {{"send round trip x1000", "Send/MessageQueue/real_time", "Send/BlockingQueuedConnection/real_time"},
       {"posts x100000", "Post/MessageQueue/real_time", "Post/QCoreApplication::postEvent/real_time"}});
}
