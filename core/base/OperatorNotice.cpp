#include "core/base/OperatorNotice.h"

#include <mutex>

namespace {

struct TOperatorNotices {
  std::mutex lock;
  TOperatorObserver observer;
};

TOperatorNotices& Notices() {
  static TOperatorNotices notices;
  return notices;
}

}  // namespace

void TellOperator(std::string_view aText) {
  TOperatorObserver observer;
  {
    std::lock_guard g(Notices().lock);
    observer = Notices().observer;
  }
  if (observer) observer(std::string(aText));
}

void SetOperatorObserver(TOperatorObserver aObserver) {
  std::lock_guard g(Notices().lock);
  Notices().observer = std::move(aObserver);
}
