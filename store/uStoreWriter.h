#pragma once
// TStoreWriter: the event store's writer. The alarm path (the scan thread, inside the model's write
// lock), the charge handlers, the start-up and a user's reset hand it the rows to write and go on
// at once; a thread of its own writes them into the store in the order they came, each one
// transaction (TDataStore's Write... operations). A write that fails for a reason that passes
// (another program holds "quellmark.db3" locked, the file or its folder is read-only, the disk is
// full) is kept and tried again, after 1 s and then every 5 s at most, until it lands; the writes
// behind it wait, so an alarm's end always comes after its start and closes that row with its own
// time. A write that can never land (its table is gone, a time that does not exist) is logged and
// given up. While writes fail, the waiting ones are also kept in the pending file beside the
// database, which a program killed meanwhile writes first at its next start.
//
// At most kMaxWaiting rows wait. Beyond that, new alarm and charge starts are dropped (with their
// ends), logged once per spell with their count; ends of rows already written, closes and charge
// totals are always kept (charge totals replace the waiting ones of their episode).
//
// Threads: the queueing calls come from any thread and wait only for the writer's own mutex, held
// for the push and, while writes fail, an append of one line to the pending file (no database, no
// model lock). The writer thread takes the store through the access function for each attempt and
// holds it only for that attempt. Lock order: the caller's locks (model, grid), then the writer's
// mutex; the writer thread takes the store's lock, never the writer's mutex inside it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "core/base/AlarmEvent.h"
#include "core/base/QMTypes.h"
#include "platform/Format.h"
#include "store/qmAlarms.h"
#include "store/uDatastore.h"

// One write the writer keeps until it lands: the fields of an alarm event, a close of the active
// alarms, or one step of a charge episode.
struct TStoreWrite {
  enum TKind : uint8_t {
    wkAlarmStart,   // an alarm start event: a new active row
    wkAlarmEnd,     // an alarm end event: its active rows end
    wkCloseActive,  // every active alarm ends with Style at Time (UTC)
    wkChargeStart,  // a qualified episode's charge event from Time (local)
    wkChargeTotals, // the episode's totals
    wkChargeEnd,    // the episode's totals and its end at Time (local)
  };
  TKind Kind = wkAlarmStart;
  // The order in which the writes came; the pending file notes the writes that landed by it.
  uint64_t Seq = 0;
  // Alarm events.
  std::string BatteryLabel, StringLabel, CellLabel, AlarmType;
  int32_t BatteryNo = 0, StringNo = 0, BlkFr = 0, BlkTo = 0, ProbeNumber = 0;
  int64_t TimeStamp = 0;
  float HighLimit = 0, LowLimit = 0, Value = 0;
  bool UserEnded = false;
  // Closes: the end style, and the log line with the count ("%d") once it landed.
  TQmEndStyle Style = esEndedBySystem;
  std::string LandedLog;
  // Charge episodes: the writer's key of the episode, its battery, type and totals.
  int32_t Episode = 0;
  TChargeType ChargeType = ctDischarge;
  std::string BatteryName;
  double AmpHours = 0, WattHours = 0;
  // Closes and charge steps.
  TDateTime Time;
  // The write may have landed already (the first one replayed after the program was stopped).
  bool Once = false;
};

// One write as one line of the pending file (no line break in it), and back. Decode fails, with a
// reason, on anything that is not such a line; it never reads beyond the text.
std::string EncodeStoreWrite(const TStoreWrite& aWrite);
bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError);

class TStoreWriter {
 public:
  static constexpr size_t kMaxWaiting = 10000;
  // The store for one attempt, under its owner's lock; empty when the owner has none open.
  using TStoreSource = std::function<TDataStoreAccess()>;

  // aPendingFile: where the waiting writes are kept while writes fail ("quellmark.db3-pending"
  // beside the database). Nothing runs until Start.
  TStoreWriter(TStoreSource aStore, std::string aPendingFile);
  // Stop with no time to write: what waits stays in the pending file.
  ~TStoreWriter();
  TStoreWriter(const TStoreWriter&) = delete;
  TStoreWriter& operator=(const TStoreWriter&) = delete;

  // Takes the writes that a pending file from an earlier run holds (they go first) and starts the
  // thread.
  void Start();
  // Ends the thread after at most aGrace of writing what waits; what still waits is kept in the
  // pending file for the next start.
  void Stop(std::chrono::milliseconds aGrace);

  // ---- queueing (any thread; never waits for the database) ----
  // A copy of a start or end event; other events are not rows.
  void SaveAlarm(const TAlarmEvent& aEvent);
  // Every active alarm ends with aStyle at aUtcTime; aLandedLog ("...%d...") is logged with the
  // number of rows once the close landed.
  void CloseActive(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog);
  // The charge event of an episode that qualified; returns the episode's key for the steps below.
  int32_t ChargeStart(TChargeType aType, TDateTime aLocalStart, int32_t aBattNo, const std::string& aBattName);
  void ChargeTotals(int32_t aEpisode, double aAmpHours, double aWattHours);
  void ChargeEnd(int32_t aEpisode, TChargeType aType, TDateTime aLocalStop, double aAmpHours, double aWattHours);

  // Waits until every write queued before the call has landed or been given up, at most aTimeout;
  // true when it did.
  bool Flush(std::chrono::milliseconds aTimeout);
  // Writes waiting (the one being written included).
  size_t Waiting() const;
  // True while a write is failing (from its first failure until it lands).
  bool Failing() const;
  // Starts dropped since the writer started.
  uint64_t Dropped() const;

  // The log sink (the program's log); called only when assigned, on any thread.
  TLogProc OnLog;

 private:
  template <class... A>
  void Log(std::string_view aFormat, const A&... aArgs) {
    CallLog(OnLog, aFormat, aArgs...);
  }
  using TAlarmKey = std::tuple<int32_t, int32_t, int32_t, std::string>;  // battery, string, probe, type
  static TAlarmKey KeyOf(const TStoreWrite& aWrite);
  // Takes a write under fLock: numbers it, drops it when it must, appends it to the pending file
  // while that is kept. False when dropped.
  bool Push(TStoreWrite aWrite);
  // True when aWrite is dropped by the bound (or goes with a dropped start).
  bool DropLocked(const TStoreWrite& aWrite);
  void Run(std::stop_token aStop);
  // One attempt at aWrite; the result of the attempt.
  enum class TOutcome { Landed, Retry, GiveUp };
  TOutcome Apply(const TStoreWrite& aWrite, std::string& aMessage, bool& aDiskFull, int32_t& aCount);

  // ---- the pending file (under fLock) ----
  // Writes every waiting write to a fresh pending file; false when it could not.
  bool KeepPendingLocked();
  bool AppendPendingLocked(const std::string& aLine);
  // Empties the file once nothing waits.
  void DropPendingLocked();
  // Reads an earlier run's file into the queue.
  void ReplayPendingFile();

  TStoreSource fStore;
  std::string fPendingFile;
  int fPendingFd = -1;
  bool fKeeping = false;  // the pending file holds every waiting write

  mutable std::mutex fLock;
  std::condition_variable_any fChanged;
  std::deque<TStoreWrite> fWaiting;
  uint64_t fNextSeq = 1;
  uint64_t fLanded = 0;   // the highest Seq that landed or was given up
  bool fApplying = false; // the head is being written
  bool fFailing = false;
  int32_t fNextEpisode = 1;
  std::map<int32_t, int32_t> fEventIds;           // episode -> charge event row, once its start landed
  std::map<int32_t, uint64_t> fWaitingTotals;     // episode -> Seq of its waiting totals
  std::set<TAlarmKey> fDroppedStarts;             // starts dropped whose end has not come
  std::set<int32_t> fDroppedEpisodes;
  uint64_t fDropped = 0, fDroppedInSpell = 0;
  std::jthread fThread;
};
