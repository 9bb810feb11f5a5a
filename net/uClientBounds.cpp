#include "net/uClientBounds.h"

#include <memory>

TLogThrottle::TLogThrottle(std::chrono::steady_clock::duration aPeriod, size_t aMaxKeys, TClock aClock)
    : fPeriod(aPeriod), fMaxKeys(aMaxKeys), fClock(std::move(aClock)) {}

std::chrono::steady_clock::time_point TLogThrottle::Now() const {
  return fClock ? fClock() : std::chrono::steady_clock::now();
}

std::optional<int> TLogThrottle::Event(std::string& aKey) {
  const auto now = Now();
  std::lock_guard lock(fLock);
  auto it = fEntries.find(aKey);
  if (it == fEntries.end()) {
    if (fEntries.size() >= fMaxKeys) {
      // Keys whose period has passed with nothing held back are forgotten first.
      std::erase_if(fEntries, [&](const auto& e) { return e.second.Held == 0 && now - e.second.Told >= fPeriod; });
    }
    if (fEntries.size() >= fMaxKeys) {
      aKey = kOtherKey;
      it = fEntries.find(aKey);
    }
    if (it == fEntries.end()) {
      fEntries.emplace(aKey, TEntry{now, 0});
      return 0;
    }
  }
  TEntry& e = it->second;
  if (now - e.Told < fPeriod) {
    ++e.Held;
    return std::nullopt;
  }
  const int held = e.Held;
  e.Told = now;
  e.Held = 0;
  return held;
}

std::vector<TLogThrottle::THeld> TLogThrottle::TakeExpired() {
  const auto now = Now();
  std::vector<THeld> out;
  std::lock_guard lock(fLock);
  for (auto& [key, e] : fEntries) {
    if (e.Held == 0 || now - e.Told < fPeriod) continue;
    out.push_back({key, e.Held});
    e.Held = 0;
  }
  return out;
}

std::vector<TLogThrottle::THeld> TLogThrottle::Flush() {
  std::vector<THeld> out;
  std::lock_guard lock(fLock);
  for (auto& [key, e] : fEntries) {
    if (e.Held == 0) continue;
    out.push_back({key, e.Held});
    e.Held = 0;
  }
  return out;
}

std::function<void()> ThrottledRefusals(std::function<void(int aClosed)> aTell) {
  return [refusals = std::make_shared<TLogThrottle>(std::chrono::minutes(1), 1), tell = std::move(aTell)] {
    std::string key;
    if (const auto due = refusals->Event(key)) tell(*due + 1);
  };
}
