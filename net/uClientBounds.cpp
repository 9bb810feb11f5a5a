/*
 * Counts events in a table of keys; each entry holds when its key was last told and how many
 * events were held back since. TRefusalLog puts such a throttle, with a period of one minute and
 * 16 keys, before its callback: Refused feeds it and Tick drains it. Counts are handed out as
 * copies, so the callback runs after the lock is released.
 */
#include "net/uClientBounds.h"

#include <algorithm>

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
    // The shared key is added even to a full table, so 16 keys can become 17 entries.
    if (it == fEntries.end()) {
      fEntries.emplace(aKey, TEntry{now, 0});
      return 0;
    }
  }
  TEntry& e = it->second;
  // An event exactly one period after the last line is told, not held.
  if (now - e.Told < fPeriod) {
    ++e.Held;
    return std::nullopt;
  }
  const int held = e.Held;
  e.Told = now;
  e.Held = 0;
  return held;
}

std::vector<TLogThrottle::THeld> TLogThrottle::TakeExpired(bool aNewPeriod) {
  const auto now = Now();
  std::vector<THeld> out;
  std::lock_guard lock(fLock);
  for (auto& [key, e] : fEntries) {
    if (e.Held == 0 || now - e.Told < fPeriod) continue;
    out.push_back({key, e.Held});
    e.Held = 0;
    if (aNewPeriod) e.Told = now;
  }
  return out;
}

bool TLogThrottle::Holding() {
  std::lock_guard lock(fLock);
  return std::any_of(fEntries.begin(), fEntries.end(), [](const auto& e) { return e.second.Held > 0; });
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

TRefusalLog::TRefusalLog(TTell aTell, TLogThrottle::TClock aClock)
    : fThrottle(std::chrono::minutes(1), 16, std::move(aClock)), fTell(std::move(aTell)) {}

void TRefusalLog::Refused(std::string aKey) {
  // The held count leaves out the present event, hence the one added: four held back and this one
  // are told as 5.
  if (const auto due = fThrottle.Event(aKey)) fTell(aKey, *due + 1);
}

bool TRefusalLog::Tick(bool aStopping) {
  // A count told when its minute ends starts the key's next minute: one line a minute at most.
  for (const auto& held : aStopping ? fThrottle.Flush() : fThrottle.TakeExpired(true)) fTell(held.Key, held.Count);
  return fThrottle.Holding();
}
