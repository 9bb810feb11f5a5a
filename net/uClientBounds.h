#pragma once
// What a network client can make the program spend is bounded: the connections of each HTTP server
// and how long one may stay quiet (fixed bounds, named in the README: no setting holds them), the
// descriptors that the other servers leave to the local data-manager server, and the log lines that
// clients cause (TLogThrottle). The Modbus slave's connection bound and idle time-out are settings
// of its own (TModbusLimits).
// Threads: TLogThrottle is called from any thread (pool threads, accepting threads, the main
// thread); one mutex, held only to count, never while a line is written.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/DescriptorLimit.h"

// The web server (every interface) and the data-manager server (127.0.0.1) each serve at most this
// many connections at once; a connection beyond them is closed at once.
inline constexpr size_t kWebServerMaxConnections = 64;
inline constexpr size_t kDataManagerMaxConnections = 64;
// A connection of either HTTP server that begins no request, or does not complete a request's
// header, within this time is closed; so is one whose body stops arriving for this long.
inline constexpr std::chrono::seconds kHttpIdleTimeout{5};
// Descriptors that the web server and the Modbus slave leave free: the process's common reserve
// and room for every connection of the data-manager server, so that their clients, however many,
// never silence it.
inline constexpr int kOtherServersSpareDescriptors =
    plat::net::kFreeDescriptors + static_cast<int>(kDataManagerMaxConnections);

// Lines that clients can make the program write, at most one a period for each key (a client's
// address, a server): the first event of a key is told in full, its further events within the
// period are only counted, and the count is told once the period has passed: with the key's next
// event, with any later event of another key, or at Flush. At most a fixed number of keys are told
// apart; the events of further keys, while the table is full, share the key kOtherKey.
class TLogThrottle {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  struct THeld {
    std::string Key;
    int Count = 0;  // events not told one by one
  };
  static constexpr const char* kOtherKey = "other clients";

  // aClock: steady time (tests give their own); empty is the steady clock.
  TLogThrottle(std::chrono::steady_clock::duration aPeriod, size_t aMaxKeys, TClock aClock = {});

  // One event of aKey. Without a value, it is only counted. With one, the caller tells it in full
  // now; the value is the count of the key's events held back since its previous line (0 for none),
  // to be told before it. Events of a key beyond the table go to kOtherKey: aKey then names it.
  std::optional<int> Event(std::string& aKey);
  // The counts of other keys whose period has passed, taken (each to be told now).
  std::vector<THeld> TakeExpired();
  // Every count not yet told, taken (the program's end).
  std::vector<THeld> Flush();

 private:
  struct TEntry {
    std::chrono::steady_clock::time_point Told;  // the key's last line
    int Held = 0;
  };
  std::chrono::steady_clock::time_point Now() const;

  const std::chrono::steady_clock::duration fPeriod;
  const size_t fMaxKeys;
  const TClock fClock;
  std::mutex fLock;
  std::map<std::string, TEntry> fEntries;  // guarded by fLock
};

// A server's handler of refused connections that tells them at most once a minute: aTell gets
// the number closed since its previous call, this one included.
std::function<void()> ThrottledRefusals(std::function<void(int aClosed)> aTell);
