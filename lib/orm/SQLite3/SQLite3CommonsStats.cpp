// Server statistics: counters, the modification ratio, the routing time and the JSON text.

#include "lib/orm/SQLite3/SQLite3CommonsStats.h"

#include "lib/orm/KorCache.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Registers the counters' getters as published properties, which DebugMessage then serializes to
// JSON, and implements the updates and readings that need more than one atomic add. Counters are
// read one at a time, so figures derived from two of them can be slightly out of step while
// requests run.
BOOST_DESCRIBE_STRUCT(TSQLRestServerStats, (plat::TPersistent), ())
QM_TYPEINFO_CLASS_WITH(TSQLRestServerStats, "SQLite3Commons", [](auto& b) {
  b.template Property<&TSQLRestServerStats::ClientsCurrent>("ClientsCurrent");
  b.template Property<&TSQLRestServerStats::ClientsMax>("ClientsMax");
  b.template Property<&TSQLRestServerStats::Invalid>("Invalid");
  b.template Property<&TSQLRestServerStats::Responses>("Responses");
  b.template Property<&TSQLRestServerStats::Modified>("Modified");
  b.template Property<&TSQLRestServerStats::IncomingBytes>("IncomingBytes");
  b.template Property<&TSQLRestServerStats::OutcomingBytes>("OutcomingBytes");
  b.template Property<&TSQLRestServerStats::ServiceCalls>("ServiceCalls");
  b.template Property<&TSQLRestServerStats::ProcessTime>("ProcessTime");
})

void TSQLRestServerStats::ClientConnect() {
  const uint64_t now = fClientsCurrent.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t max = fClientsMax.load(std::memory_order_relaxed);
  // A failed exchange reloads max, so the loop ends once this thread stores its peak or another
  // has stored one at least as high.
  while (now > max && !fClientsMax.compare_exchange_weak(max, now, std::memory_order_relaxed)) {
  }
  AddIncoming(4);
}

void TSQLRestServerStats::ClientDisconnect() {
  uint64_t cur = fClientsCurrent.load(std::memory_order_relaxed);
  // A plain subtraction at 0 would wrap the unsigned counter to a huge value; the loop rechecks
  // cur after each lost race.
  while (cur > 0 && !fClientsCurrent.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
  AddIncoming(4);
}

bool TSQLRestServerStats::Changed() {
  const uint64_t now = IncomingBytes();
  // The exchange also stores the new baseline, so a second call without traffic in between returns
  // false.
  return fLastIncomingBytes.exchange(now, std::memory_order_relaxed) != now;
}

int32_t TSQLRestServerStats::ModifPercent() const {
  const uint64_t responses = Responses();
  // Division truncates: 1 modification in 3 responses gives 33.
  return responses == 0 ? 0 : static_cast<int32_t>(Modified() * 100 / responses);
}

RawUTF8 TSQLRestServerStats::ProcessTime() const {
  if (ProcessTimeFrequency == 0) return "0";
  const int64_t ticks = ProcessTimeCounter.load(std::memory_order_relaxed);
  // The frequency is a whole number of ticks per microsecond: no product that could overflow.
  return MicroSecToText(ticks / (ProcessTimeFrequency / 1000000));
}

RawUTF8 TSQLRestServerStats::DebugMessage() const {
  TJSONSerializer W(nullptr, false, false, 0);
  W.WriteObject(this, true, false, true);
  return W.Text();
}

}  // namespace kor
