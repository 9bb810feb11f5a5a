#pragma once
// A first-in, first-out list of owned items shared by threads: any thread adds, one thread (the
// main thread, for remote commands) takes. Items left in the queue are freed with it.
// The queue holds at most its capacity, and it takes items only while a consumer has announced
// itself (the main window, for remote commands): a program that never takes items off (a headless
// run) would otherwise keep everything its clients send. One lock, held only to add, take, count
// or switch the consumer.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

template <class T>
class TLockedQueue {
 public:
  enum class TPushResult { Queued, NoConsumer, Full };

  explicit TLockedQueue(size_t aCapacity) : fCapacity(aCapacity) {}
  TLockedQueue(const TLockedQueue&) = delete;
  TLockedQueue& operator=(const TLockedQueue&) = delete;

  // Appends the item unless no consumer takes items or the queue holds its capacity; a refused
  // item is freed (after the lock).
  TPushResult Push(std::unique_ptr<T> aItem) {
    std::lock_guard g(fLock);
    if (!fConsumer) return TPushResult::NoConsumer;
    if (fItems.size() >= fCapacity) return TPushResult::Full;
    fItems.push_back(std::move(aItem));
    return TPushResult::Queued;
  }
  // The oldest item, or nullptr when the queue is empty.
  std::unique_ptr<T> Pop() {
    std::lock_guard g(fLock);
    if (fItems.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(fItems.front());
    fItems.pop_front();
    return item;
  }
  size_t Count() const {
    std::lock_guard g(fLock);
    return fItems.size();
  }

  // The taker announces that it takes items from now on (true), or no longer (false); items
  // already queued stay for whoever takes them.
  void SetConsumer(bool aPresent) {
    std::lock_guard g(fLock);
    fConsumer = aPresent;
  }

 private:
  const size_t fCapacity;
  mutable std::mutex fLock;
  std::deque<std::unique_ptr<T>> fItems;
  bool fConsumer = false;
};

// The base of the commands that the central server and the web API queue for the main thread.
class TRemoteCommandBase {
 public:
  virtual ~TRemoteCommandBase() = default;
};
