#pragma once
// A first-in, first-out list of owned items shared by threads: any thread adds, one thread (the
// main thread, for remote commands) takes. Items left in the queue are freed with it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

template <class T>
class TLockedQueue {
 public:
  TLockedQueue() = default;
  TLockedQueue(const TLockedQueue&) = delete;
  TLockedQueue& operator=(const TLockedQueue&) = delete;

  void Push(std::unique_ptr<T> aItem) {
    std::lock_guard g(fLock);
    fItems.push_back(std::move(aItem));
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

 private:
  mutable std::mutex fLock;
  std::deque<std::unique_ptr<T>> fItems;
};

// The base of the commands that the central server and the web API queue for the main thread.
class TRemoteCommandBase {
 public:
  virtual ~TRemoteCommandBase() = default;
};
