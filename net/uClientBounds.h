#pragma once
// What a network client can make the program spend is bounded: the connections of each HTTP server
// and of one client address, how long one may stay quiet and how slowly it may send a request or
// take an answer (fixed bounds, named in the README: no setting holds them), the descriptors that
// the other servers leave to the local data-manager server, and the log lines that clients cause
// (TLogThrottle, TRefusalLog). The Modbus slave's connection bound and idle time-out are settings
// of its own (TModbusLimits).
// Threads: TLogThrottle and TRefusalLog are called from any thread (pool threads, accepting
// threads, the main thread); one mutex each, held only to count, never while a line is written.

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
// One client address holds at most this share of the web server's connections, so that one host
// cannot hold them all (the data-manager server's clients all come from this computer).
inline constexpr size_t kWebServerConnectionsPerAddress = kWebServerMaxConnections / 4;
// A connection of either HTTP server that begins no request, or does not complete a request's
// header, within this time is closed; so is one whose body stops arriving for this long.
inline constexpr std::chrono::seconds kHttpIdleTimeout{5};
// After a first idle time-out of grace, a request's body must arrive at this rate at the least
// (bytes a second), and an answer must be taken at it, each over the last kHttpRateWindow: a
// client that sends or reads a byte now and then holds no connection, nor one that took much at
// first and trickles afterwards.
inline constexpr size_t kHttpLeastRate = 1024;
inline constexpr std::chrono::seconds kHttpRateWindow{20};
// The longest that a client of either HTTP server may take nothing of an answer.
inline constexpr std::chrono::seconds kHttpAnswerPause{20};
// Descriptors that the program takes for a moment beside its connections, and that must not come
// out of the data-manager server's room: a connection that a server closes as soon as it has
// accepted it, the files and folders that the handlers of the pool threads read while they answer,
// a write of the log.
inline constexpr int kPassingDescriptors = 16;
// Descriptors that the web server and the Modbus slave leave free: the process's common reserve,
// room for every connection of the data-manager server and for what is taken in passing, so that
// their clients, however many, never silence it. Every descriptor a connection holds counts against
// its server's room, the file an HTTP answer sends as well as the socket
// (plat::net::HttpResponse::ServeFile).
inline constexpr int kOtherServersSpareDescriptors =
    plat::net::kFreeDescriptors + static_cast<int>(kDataManagerMaxConnections) + kPassingDescriptors;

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
  // The counts of other keys whose period has passed, taken (each to be told now). With
  // aNewPeriod, a key told so begins a new period: its next event is only counted.
  std::vector<THeld> TakeExpired(bool aNewPeriod = false);
  // Every count not yet told, taken (the program's end).
  std::vector<THeld> Flush();
  // Whether a count waits to be told.
  bool Holding();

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

// A server's connections refused at once, told at most once a minute for each key (the server at
// its limit: the empty key; a client address at its share: the address): the first of a key at
// once, the count of the rest when its minute ends (the server's tick) and, whatever is held then,
// at the server's stop. Keys beyond a table of 16 share TLogThrottle::kOtherKey.
class TRefusalLog {
 public:
  // aTell gets the key and the number closed since the key's previous line.
  using TTell = std::function<void(const std::string& aKey, int aClosed)>;
  explicit TRefusalLog(TTell aTell, TLogThrottle::TClock aClock = {});
  // A connection of aKey closed at once (the server's accepting thread).
  void Refused(std::string aKey);
  // The server's tick: the counts whose minute has ended; with aStopping, every count held. Returns
  // whether a count is still held (the server ticks again).
  bool Tick(bool aStopping);

 private:
  TLogThrottle fThrottle;
  TTell fTell;
};
