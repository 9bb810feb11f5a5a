#include "core/base/UiServices.h"

#include <cmath>
#include <mutex>

bool FloatsEqual(double a, double b) { return std::fabs(a - b) < 1e-5; }

namespace {
std::mutex gAutosetLock;
TTriggerAutosetTimerFunc gTriggerAutoset;
}  // namespace

void SetTriggerAutosetTimer(TTriggerAutosetTimerFunc aFunc) {
  std::lock_guard g(gAutosetLock);
  gTriggerAutoset = std::move(aFunc);
}

void TriggerAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                         TAutosetConfig& aAutosetConfig) {
  TTriggerAutosetTimerFunc f;
  {
    std::lock_guard g(gAutosetLock);
    f = gTriggerAutoset;
  }
  if (f) f(aConfigGrid, aNotificationHandle, aAutosetConfig);
}
