/*
 * Passes a notice to the takers held in one process-wide record: a console observer, a window
 * observer and a collector. Telling copies the observer under the record's lock and calls the copy
 * after the lock is released, so an observer may itself tell or set one without a deadlock. Where
 * both locks are needed, the record's is taken before the collector's own.
 */
#include "core/base/OperatorNotice.h"

#include <mutex>
#include <utility>

namespace {

struct TOperatorNotices {
  std::mutex lock;
  TOperatorObserver observer;
  TWindowNoticeObserver window;
  TNoticeCollector* collector = nullptr;
};

TOperatorNotices& Notices() {
  static TOperatorNotices notices;
  return notices;
}

}  // namespace

void TellOperator(std::string_view aText) { TellOperator(AsIs(std::string(aText))); }

void TellOperator(const TOperatorText& aText) {
  TOperatorObserver observer;
  {
    std::lock_guard g(Notices().lock);
    observer = Notices().observer;
    // Kept under the notices' lock, which the collector's end takes too: it never goes while kept into.
    if (Notices().collector) Notices().collector->Keep(aText);
  }
  if (observer) observer(aText.English());
}

void TellOperatorInWindow(const TOperatorText& aText) {
  TWindowNoticeObserver window;
  {
    std::lock_guard g(Notices().lock);
    if (!Notices().collector) window = Notices().window;
  }
  TellOperator(aText);
  if (window) window(aText);
}

void SetWindowNoticeObserver(TWindowNoticeObserver aObserver) {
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
  // A collector made while another lived was not registered, so its end must leave the other's
  // registration alone.
  if (Notices().collector == this) Notices().collector = nullptr;
}

void TNoticeCollector::Keep(TOperatorText aText) {
  std::lock_guard g(fLock);
  fNotices.push_back(std::move(aText));
}

std::vector<TOperatorText> TNoticeCollector::Take() {
  std::lock_guard g(fLock);
  // The exchange leaves an empty list behind, so a second call returns only what was told since.
  return std::exchange(fNotices, {});
}
