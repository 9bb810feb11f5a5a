#include "core/base/OperatorNotice.h"

#include <mutex>
#include <utility>

namespace {

struct TOperatorNotices {
  std::mutex lock;
  TOperatorObserver observer, window;
  TNoticeCollector* collector = nullptr;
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
    // Kept under the notices' lock, which the collector's end takes too: it never goes while kept into.
    if (Notices().collector) Notices().collector->Keep(std::string(aText));
  }
  if (observer) observer(std::string(aText));
}

void TellOperatorInWindow(std::string_view aText) {
  TOperatorObserver window;
  {
    std::lock_guard g(Notices().lock);
    if (!Notices().collector) window = Notices().window;
  }
  TellOperator(aText);
  if (window) window(std::string(aText));
}

void SetWindowNoticeObserver(TOperatorObserver aObserver) {
  std::lock_guard g(Notices().lock);
  Notices().window = std::move(aObserver);
}

void SayOnConsole(std::string_view aText) {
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

TNoticeCollector::TNoticeCollector() {
  std::lock_guard g(Notices().lock);
  if (!Notices().collector) Notices().collector = this;
}

TNoticeCollector::~TNoticeCollector() {
  std::lock_guard g(Notices().lock);
  if (Notices().collector == this) Notices().collector = nullptr;
}

void TNoticeCollector::Keep(std::string aText) {
  std::lock_guard g(fLock);
  fNotices.push_back(std::move(aText));
}

std::vector<std::string> TNoticeCollector::Take() {
  std::lock_guard g(fLock);
  return std::exchange(fNotices, {});
}
