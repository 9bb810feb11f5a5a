#pragma once
// SQLite3Commons, server statistics: the request counters of one server (clients, invalid
// requests, responses, modifications, bytes, service calls, time spent routing), which the
// published method Stat answers and the server's destructor logs.
//
// Threads: every transport thread updates the counters while requests run; they are relaxed
// atomics, so a reader sees each counter whole but not a snapshot of all of them together.

#include <atomic>
#include <cstdint>

#include "lib/orm/KorTypes.h"
#include "platform/rtl/Classes.h"

namespace kor {

class TSQLRestServerStats : public plat::TPersistent {
 public:
  // ClientsCurrent + 1 (and ClientsMax follows it); 4 incoming bytes.
  void ClientConnect();
  // ClientsCurrent - 1 when above 0; 4 incoming bytes.
  void ClientDisconnect();
  // True when IncomingBytes differs from its value at the previous call.
  bool Changed();
  // Modified x 100 div Responses; 0 without responses.
  int32_t ModifPercent() const;
  // The published properties as human-readable JSON, defaults included.
  RawUTF8 DebugMessage() const;

  uint64_t ClientsCurrent() const { return fClientsCurrent.load(std::memory_order_relaxed); }
  uint64_t ClientsMax() const { return fClientsMax.load(std::memory_order_relaxed); }
  uint64_t Invalid() const { return fInvalid.load(std::memory_order_relaxed); }
  uint64_t Responses() const { return fResponses.load(std::memory_order_relaxed); }
  uint64_t Modified() const { return fModified.load(std::memory_order_relaxed); }
  uint64_t IncomingBytes() const { return fIncomingBytes.load(std::memory_order_relaxed); }
  uint64_t OutcomingBytes() const { return fOutcomingBytes.load(std::memory_order_relaxed); }
  uint64_t ServiceCalls() const { return fServices.load(std::memory_order_relaxed); }
  // The routing time with its unit ("us", "ms" with two decimals, "s" with two decimals).
  RawUTF8 ProcessTime() const;

  void AddInvalid() { fInvalid.fetch_add(1, std::memory_order_relaxed); }
  void AddResponse() { fResponses.fetch_add(1, std::memory_order_relaxed); }
  void AddModified() { fModified.fetch_add(1, std::memory_order_relaxed); }
  void AddIncoming(uint64_t Bytes) { fIncomingBytes.fetch_add(Bytes, std::memory_order_relaxed); }
  void AddOutcoming(uint64_t Bytes) { fOutcomingBytes.fetch_add(Bytes, std::memory_order_relaxed); }
  void AddServiceCall() { fServices.fetch_add(1, std::memory_order_relaxed); }
  // Nanoseconds of the monotonic clock (its frequency is 10^9 per second).
  void AddProcessTime(int64_t Ticks) { ProcessTimeCounter.fetch_add(Ticks, std::memory_order_relaxed); }
  static constexpr int64_t ProcessTimeFrequency = 1000000000;

  std::atomic<int64_t> ProcessTimeCounter{0};

 protected:
  std::atomic<uint64_t> fLastIncomingBytes{0};
  std::atomic<uint64_t> fClientsCurrent{0};
  std::atomic<uint64_t> fClientsMax{0};
  std::atomic<uint64_t> fInvalid{0};
  std::atomic<uint64_t> fResponses{0};
  std::atomic<uint64_t> fModified{0};
  std::atomic<uint64_t> fIncomingBytes{0};
  std::atomic<uint64_t> fOutcomingBytes{0};
  std::atomic<uint64_t> fServices{0};
};
QM_DECLARE_TYPEINFO(TSQLRestServerStats);

}  // namespace kor
