#pragma once
// A small fixed list of (function, context) observers for the process-wide hooks (throw, fault):
// added and removed under a mutex at start-up, read without a lock from any thread and from signal
// handlers (atomic slots, no allocation while reading). Internal to platform/.

#include <atomic>
#include <mutex>

namespace plat::detail {

template <class Fn>
class ObserverList {
 public:
  static constexpr int kSlots = 8;

  bool Add(Fn Observer, void* Context) {
    std::lock_guard<std::mutex> l(fLock);
    int free = -1;
    for (int i = 0; i < kSlots; ++i) {
      Node* n = fSlots[i].load(std::memory_order_relaxed);
      if (n && n->fn == Observer && n->ctx == Context) return true;
      if (!n && free < 0) free = i;
    }
    if (free < 0 || fUsedNodes == kNodes) return false;
    // Nodes are never reused, so a reader that loaded a slot keeps a consistent pair.
    Node* n = &fNodes[fUsedNodes++];
    n->fn = Observer;
    n->ctx = Context;
    fSlots[free].store(n, std::memory_order_release);
    return true;
  }

  void Remove(Fn Observer, void* Context) {
    std::lock_guard<std::mutex> l(fLock);
    for (auto& slot : fSlots) {
      Node* n = slot.load(std::memory_order_relaxed);
      if (n && n->fn == Observer && n->ctx == Context) slot.store(nullptr, std::memory_order_release);
    }
  }

  bool Empty() const {
    for (const auto& slot : fSlots)
      if (slot.load(std::memory_order_acquire)) return false;
    return true;
  }

  template <class Call>
  void ForEach(Call&& call) const {
    for (const auto& slot : fSlots)
      if (const Node* n = slot.load(std::memory_order_acquire)) call(n->fn, n->ctx);
  }

 private:
  struct Node {
    Fn fn = nullptr;
    void* ctx = nullptr;
  };
  static constexpr int kNodes = 64;  // additions over the process's life
  std::mutex fLock;
  std::atomic<Node*> fSlots[kSlots] = {};
  Node fNodes[kNodes];
  int fUsedNodes = 0;
};

}  // namespace plat::detail
