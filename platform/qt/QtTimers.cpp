// TTimers on QTimers: one QTimer per running timer, ticking on the GUI thread's event loop.

#include <QTimer>
#include <map>

#include "platform/qt/QtFormKitParts.h"

namespace plat::qt::detail {

namespace {

class QtTimerDriver final : public ITimerDriver {
 public:
  void Start(TTimer& aTimer) override {
    QTimer*& q = timers_[&aTimer];
    if (!q) {
      q = new QTimer();
      TTimer* t = &aTimer;
      QObject::connect(q, &QTimer::timeout, [t] { t->Tick(); });
    }
    q->start(static_cast<int>(aTimer.Interval()));
  }
  void Stop(TTimer& aTimer) override {
    auto it = timers_.find(&aTimer);
    if (it == timers_.end()) return;
    QTimer* q = it->second;
    timers_.erase(it);
    q->stop();
    q->disconnect();
    // The timer may be stopped from its own tick: the QTimer goes once the tick is over.
    q->deleteLater();
  }

 private:
  std::map<TTimer*, QTimer*> timers_;
};

}  // namespace

ITimerDriver& QtTimers() {
  static QtTimerDriver driver;
  return driver;
}

}  // namespace plat::qt::detail
