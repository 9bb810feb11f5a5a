#pragma once
// TStoreWriter: the event store's writer. The alarm path (the scan thread, inside the model's write
// lock), the charge handlers, the start-up and a user's reset hand it the rows to write and go on
// at once; a thread of its own writes them into the store in the order they came. What waits is
// written in batches, many writes to a transaction (TDataStore::WriteTogether), so that a backlog
// (the rows an earlier run left) drains in seconds; one write alone when only one waits. A write
// that fails for a reason that passes (another program holds "quellmark.db3" locked, the file or
// its folder is read-only, the disk is full, the store could not be opened yet) is kept and tried
// again, after 1 s and then every 5 s at most, until it lands; the writes behind it wait, so an
// alarm's end always comes after its start and closes that row with its own time. A write that can
// never land (its table is gone, a time that does not exist, a charge step whose event row is not
// there) is logged and given up, never counted as landed; in a batch it is found by sending the
// batch's writes one by one.
//
// While writes fail, every waiting write is also kept in the pending file beside the database
// (TPendingFile, which owns its lines), together with the event row of each charge episode, so
// that a program stopped or killed meanwhile writes them, each once, at its next start, and an
// episode's totals and end find their row. A write kept there is noted there once it landed, and a
// batch of kept writes carries its marks before it commits, so that none is written twice. The file
// is the durable copy of what it holds: it is emptied only when nothing waits, and replaced only by
// a rewrite that holds every waiting write. When it takes no more lines (a full disk, a file-size
// limit), the rows that come wait in memory only and the log says so; what it holds stays in it.
// When it takes no marks or notes, no batch is sent until it does (or is rewritten), as the next
// start could not tell what landed. A stop keeps what waits, says what it could not keep (Stop's
// result; the program says it on the console and in its exit code), and a second stop changes
// nothing.
//
// At most aMaxWaiting rows of this run wait in memory. Beyond that, new alarm and charge starts are
// dropped (with their ends), logged once per spell with their count; ends of rows already kept,
// closes and charge totals are always kept (charge totals replace the waiting ones of their
// episode). Rows an earlier run left come first, all of them before any of this run, whether they
// wait in memory or in the file: at most the bound of them in memory, the rest read from the
// pending file as room frees. The start's close of the last run's active alarms (CloseLastRun)
// goes right behind them, before every write of this run.
//
// A row that waits for any reason is in the pending file before it waits: whenever the writer
// cannot have the store at once (a page or a copy holds it, it is to be opened, maybe behind another
// program's lock), while it makes an older file's list indexes, and while writes fail, the file
// keeps every waiting row and takes those that come as they come. A batch committed into a file
// that another program put aside meanwhile (a restore renamed over the database) is written again
// into the file at the path, judged by the rows its starts made, and said.
//
// Threads: the queueing calls come from any thread and wait only for the writer's own mutex, held
// for the push and, while the file keeps the rows, an append of one line to the pending file (no
// database, no model lock, no sync). The writer thread takes the store through the access function
// for each batch and holds it only for that batch, and never through another program's lock (its
// transactions do not wait for one; it waits with the store let go); it syncs the pending file and
// writes a batch's notes off the mutex. Lock order: the caller's locks (model, grid), then the writer's mutex; the writer
// thread takes the store's lock, never the writer's mutex inside it; nothing is logged under the
// writer's mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/AlarmEvent.h"
#include "core/base/QMTypes.h"
#include "platform/Format.h"
#include "platform/WakeCondition.h"
#include "store/qmAlarms.h"
#include "store/uDatastore.h"
#include "store/uPendingFile.h"

class TStoreWriter {
 public:
  static constexpr size_t kMaxWaiting = 10000;
  // The most writes in one transaction, and the longest a batch keeps the store before it commits
  // (readers of the store wait for it meanwhile).
  static constexpr size_t kMaxBatch = 10000;
  static constexpr std::chrono::milliseconds kBatchTime{250};
  // The pauses before the next attempt after one that met another program's lock, from the first
  // to the longest: an attempt does not wait for that lock while it holds the store (the pages
  // read meanwhile), so the writer waits with the store let go, as the engine's own busy wait
  // would, and lands its rows soon after the lock goes (what the window says of the store follows
  // it within a second).
  static constexpr std::chrono::milliseconds kFirstLockRetry{5};
  static constexpr std::chrono::milliseconds kLockRetry{250};
  // The store for one attempt, under its owner's lock; empty when the owner has none open. With
  // aWait false, only when it can be had at once (its lock free, the store open on the file at its
  // path): else an empty one, and the writer keeps every waiting row in the pending file before it
  // asks again with aWait true (which may wait for the lock, and open the store).
  using TStoreSource = std::function<TDataStoreAccess(bool aWait)>;

  // aPendingFile: where the waiting writes are kept while writes fail ("quellmark.db3-pending"
  // beside the database). Nothing runs until Start.
  TStoreWriter(TStoreSource aStore, std::string aPendingFile, size_t aMaxWaiting = kMaxWaiting);
  // A source that always may wait (a store held by no one else).
  TStoreWriter(std::function<TDataStoreAccess()> aStore, std::string aPendingFile, size_t aMaxWaiting = kMaxWaiting);
  // Stops with no time to write (Stop(0)), unless stopped already.
  ~TStoreWriter();
  TStoreWriter(const TStoreWriter&) = delete;
  TStoreWriter& operator=(const TStoreWriter&) = delete;

  // Takes the writes that a pending file from an earlier run holds (they go first) and starts the
  // thread.
  void Start();
  // Ends the thread after at most aGrace of writing what waits; what still waits is kept in the
  // pending file for the next start. Only the first call acts; it returns the waiting rows that
  // could not be kept (lost with this stop, and logged), later calls 0.
  size_t Stop(std::chrono::milliseconds aGrace);

  // ---- queueing (any thread; never waits for the database) ----
  // A copy of a start or end event; other events are not rows.
  void SaveAlarm(const TAlarmEvent& aEvent);
  // Every active alarm ends with aStyle at aUtcTime; aLandedLog ("...%d...") is logged with the
  // number of rows once the close landed.
  void CloseActive(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog);
  // The same for the alarms the last run left active, at the start: the close goes behind every
  // write of the last run and before every write of this run, whenever it is called (once; a
  // second call is a CloseActive). aStep, when given, closes the rest of what the last run left
  // open (its episodes): it runs on the writer's thread in the close's transaction, after the
  // alarms are closed, with the store, and again when the close is tried again (so it finds what is
  // still open, and raises EStoreWrite to have the close tried again). It is not kept in the
  // pending file: a start after a stop that came before the close landed runs its own.
  using TLastRunStep = std::function<void(TDataStore& aStore)>;
  void CloseLastRun(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog, TLastRunStep aStep = nullptr);
  // The charge event of an episode that qualified; returns the episode's key for the steps below.
  int32_t ChargeStart(TChargeType aType, const plat::TLocalInstant& aStart, int32_t aBattNo,
                      const std::string& aBattName);
  void ChargeTotals(int32_t aEpisode, double aAmpHours, double aWattHours);
  void ChargeEnd(int32_t aEpisode, TChargeType aType, const plat::TLocalInstant& aStop, double aAmpHours,
                 double aWattHours);

  // The store is wanted open although no write may wait: the writer takes it through the access
  // function (which opens a store that waits, or the file put in place of the one it had open) as
  // soon as it is free, and again after a pause while it gets none (short after another program's
  // lock, the longest retry after another failure). Any thread, the window's among them: it never
  // waits, for the database or for the writer's mutex (a wake-up that finds the writer just about
  // to wait may be missed: the window asks again every second while the store is not open).
  void WantStore();
  // The store's alarm list wants its indexes or counts made (TDataStore::ListMaintenanceDue): the
  // writer makes them between two batches, on a connection of their own, with the waiting rows
  // kept in the pending file meanwhile (an older file's indexes take seconds for millions of rows).
  // Any thread, under the store's lock too; never waits.
  void WantMaintenance();
  // Waits until every write queued before the call has landed or been given up, at most aTimeout;
  // true when it did.
  bool Flush(std::chrono::milliseconds aTimeout);
  // Writes waiting (the ones being written and those an earlier run left on disk included).
  size_t Waiting() const;
  // Writes waiting in memory.
  size_t InMemory() const;
  // Waiting writes that the pending file does not hold (lost if the program stopped now).
  size_t OnlyInMemory() const;
  // True while a write is failing (from its first failure until it lands).
  bool Failing() const;
  // Why writes fail now: another program holds the database locked (the engine's busy or locked
  // answer), the disk is full, or anything else that passes (a read-only file or folder, the store
  // not open, the pending file refusing its marks). Read without the writer's mutex, so that a
  // caller that must answer at once (the window's status) never waits behind a batch or a rewrite
  // of the pending file.
  enum class TFailure : uint8_t { None, Locked, DiskFull, CannotWrite };
  TFailure Failure() const { return fFailure.load(); }
  // Starts dropped since the writer started.
  uint64_t Dropped() const;
  // Transactions that landed (each a batch of one write or more).
  uint64_t Batches() const;
  // The waits before the retries of a failed write (1 s, doubling up to 5 s); before Start.
  void SetRetryDelays(std::chrono::milliseconds aFirst, std::chrono::milliseconds aLongest);
  // The most writes in one transaction (kMaxBatch), and the longest a batch keeps the store
  // (kBatchTime; 0: every batch is cut after its first write); before Start.
  void SetMaxBatch(size_t aWrites);
  void SetBatchTime(std::chrono::milliseconds aTime);
  // Faults of the pending file's steps (tests); before Start.
  void SetPendingFault(TPendingFault aFault);

  // The log sink (the program's log); called only when assigned, on any thread, never under the
  // writer's mutex.
  TLogProc OnLog;
  // Called on the writer's thread as the alarm list's indexes or counts begin to be made, with the
  // waiting rows kept in the pending file (what a test does meanwhile); set before Start.
  std::function<void()> OnMaintaining;

 private:
  using TAlarmKey = std::tuple<int32_t, int32_t, int32_t, std::string>;  // battery, string, probe, type
  static TAlarmKey KeyOf(const TStoreWrite& aWrite);
  // Lines to log once the mutex is released.
  using TLines = std::vector<std::string>;
  void LogLines(const TLines& aLines);
  // Takes a write: numbers it, drops it when it must, appends it to the pending file while that
  // keeps every waiting write. aLastRun: the close of the last run (behind its writes, before this
  // run's). False when dropped.
  bool Push(TStoreWrite aWrite, bool aLastRun = false);
  // True when aWrite is dropped by the bound (or goes with a dropped start).
  bool DropLocked(const TStoreWrite& aWrite);

  // Reads more of an earlier run's writes from the pending file as room frees; the first waiting
  // write, null when none waits.
  const TStoreWrite* NextLocked(TLines& aLog);
  bool NothingWaitsLocked() const;
  size_t WaitingLocked() const;
  size_t OnlyInMemoryLocked() const;
  // Syncs what was appended to the pending file, off the mutex; true when it did.
  bool SyncLocked(std::unique_lock<std::mutex>& aLock);

  // ---- a batch: the first writes of the queue, sent in one transaction ----
  enum class TOutcome { Landed, LandedBefore, GiveUp, Skip };
  struct TBatch {
    std::vector<const TStoreWrite*> writes;
    std::vector<uint64_t> seqs;
    TPendingFile::TFlight flight;
    std::chrono::milliseconds time{0};   // the longest it keeps the store
    // The result.
    // rFileChanged: the store is on another file than the last batch's; nothing was sent.
    // rWrittenElsewhere: committed into a file that another program had put aside meanwhile (a
    // copy renamed over the database): written again into the file at the path.
    enum TResult { rApplied, rRetry, rOneByOne, rMarksFailed, rFileChanged, rWrittenElsewhere } result = rApplied;
    size_t applied = 0;                  // writes sent (the first ones; the time bound may stop early)
    std::vector<TOutcome> outcomes;
    std::vector<int32_t> counts;         // rows an end or a close ended
    std::vector<int32_t> rows;           // rows the starts made
    std::vector<std::string> messages;   // why a write was given up
    std::string message;                 // why the batch did not land
    bool diskFull = false;
    bool locked = false;                 // another program holds the database locked
    TPendingStatus pending;              // the marks that failed
    std::string judged;                  // what the judgment of a batch a stopped program sent says
    TDataStore::TFileId file;            // the store's file (rFileChanged)
  };
  // The next batch, under the mutex.
  void TakeBatchLocked(TBatch& aBatch);
  // Sends it into the store, off the mutex.
  void SendBatch(TBatch& aBatch, TDataStoreAccess& aStore);
  // The store for the next attempt, off the mutex: had at once, or else with every waiting row
  // kept in the pending file first (and the batch's marks taken again), then waited for.
  TDataStoreAccess TakeStore(std::unique_lock<std::mutex>& aLock, TBatch* aBatch);
  // The alarm list's indexes or counts, made while the waiting rows are kept in the pending file.
  void Maintain(std::unique_lock<std::mutex>& aLock);
  // Whether the batch that a stopped program sent last landed, by the rows its starts made: Landed
  // (then all of it did), NotLanded, or Unknown when none of its starts made a row.
  enum class TJudged { Landed, NotLanded, Unknown };
  TJudged JudgeLastBatch(TDataStore& aStore, TBatch& aBatch);
  // One write inside the batch's transaction; EStoreWrite and other errors go on to the batch.
  TOutcome SendOne(TDataStore& aStore, const TStoreWrite& aWrite, bool aOnce, int32_t aEventRow, int32_t& aCount,
                   int32_t& aRow, std::string& aMessage);
  // What landed leaves the queue, with its notes.
  void FinishBatchLocked(const TBatch& aBatch, TLines& aLog);

  // ---- the thread: Run's steps, each with its rule ----
  // A spell of failed attempts, the writer thread's own: when it began, the waits before the next
  // attempt, and what was said of it (said again only when it changes).
  struct TSpell {
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds delay{0};                     // after other failures: fFirstRetry, doubling
    std::chrono::milliseconds lockDelay = kFirstLockRetry;  // after another program's lock: doubling
    std::string lastMessage;
    bool reportedFull = false;  // the disk full was reported
  };
  // The loop, until a stop: sync, take the rows, make the list's indexes when wanted, open a store
  // that is wanted, wait for work, or write a batch and settle it. Each step is taken with the
  // mutex held and returns with it held.
  void Run();
  void LogOffLock(std::unique_lock<std::mutex>& aLock, const TLines& aLines);
  // Waits until aUntil (or a stop), syncing what is appended to the pending file meanwhile.
  void PauseLocked(std::unique_lock<std::mutex>& aLock, std::chrono::steady_clock::time_point aUntil);
  // Takes the rows: the first waiting write (aNext, null when none; an earlier run's writes read
  // from the pending file as room frees), the time it looked (aNow), and the file tended before
  // a batch: its room, the notes owed, the writes it is behind on. False when it had something to
  // say (logged off the mutex, flushers woken if writes were given up): the loop looks again.
  bool TakeRowsLocked(std::unique_lock<std::mutex>& aLock, const TStoreWrite*& aNext,
                      std::chrono::steady_clock::time_point& aNow);
  // Nothing to write, but the store is wanted open (it waits, or its file was replaced): taken and
  // let go at once; a store on another file has its list's indexes looked at, a pending file that
  // holds nothing waiting is emptied, and while none is had it is asked again after a pause.
  void OpenWantedStore(std::unique_lock<std::mutex>& aLock);
  // Nothing to do: waits for a write, a stop, an append to sync, the store or the room wanted, or
  // the time of a maintenance asked again.
  void WaitForWorkLocked(std::unique_lock<std::mutex>& aLock);
  // Takes the next batch, sends it with the store held off the mutex, says what its writes' landing
  // says (before Flush can see them landed), and settles its result.
  void WriteBatch(std::unique_lock<std::mutex>& aLock, TSpell& aSpell);
  // After a batch: written elsewhere, its writes wait again as a batch that may have landed; on
  // another file, the episodes' rows are forgotten; one write's fault, sent one by one; marks or
  // the database failed, a failure of the spell; else it landed.
  void SettleBatchLocked(std::unique_lock<std::mutex>& aLock, const TBatch& aBatch, TSpell& aSpell);
  // A failed attempt: the spell of failures begins or goes on, its line said when it changes; the
  // waiting writes are kept in the pending file; then the pause before the next attempt (short and
  // doubling after another program's lock, else from the first retry to the longest). aWhy: None
  // when the database did not answer for itself (the pending file refused its marks): the reason
  // said before stays.
  void FailedLocked(std::unique_lock<std::mutex>& aLock, TSpell& aSpell, const std::string& aMessage, TFailure aWhy,
                    TLines& aLog);
  // A batch that was applied: what landed leaves the queue; a landing ends the spell (said, with
  // the starts dropped in it once nothing waits) and resets the waits; flushers are woken.
  void LandedLocked(std::unique_lock<std::mutex>& aLock, const TBatch& aBatch, TSpell& aSpell, TLines& aLog);

  // ---- the pending file (under fLock) ----
  // What the file holds of the waiting writes, and so what the writer does with it: one state,
  // changed only by the steps below. The file is the durable copy of what it holds: it is emptied
  // only when nothing waits, and replaced only by a rewrite of every waiting write.
  enum class TFileState : uint8_t {
    // It holds no waiting write: the writes that come are not kept (the database takes them).
    // A batch that fails makes it keep all that waits (Keeping, or Behind).
    Idle,
    // It holds every waiting write; the writes that come are appended as they come. A write it
    // does not take makes it Behind; notes it does not take make it NotesOwed.
    Keeping,
    // It holds the waiting writes up to one it could not take; that one and those after it wait in
    // memory only until it takes them (appended, or the whole file rewritten), tried at fFileRetry.
    Behind,
    // Writes landed whose lines still say they wait (fUnnoted): the next start would write them
    // again after the one batch it can judge, so no batch is sent until the file takes their notes
    // or is rewritten without them (tried at fFileRetry). Writes that come wait in memory only
    // until then, as in Behind.
    NotesOwed,
  };
  // Behind or Idle: the file takes every waiting write (appended, or rewritten whole when it takes
  // no more lines or its numbers run out); Keeping when it did.
  void KeepPendingLocked(TLines& aLog);
  // NotesOwed: the notes, else a rewrite without what landed; never an emptied file while a write
  // waits.
  void SettleNotesLocked(TLines& aLog);
  // Nothing waits: the file is emptied and its room kept.
  void DropPendingLocked(TLines& aLog);
  // A failure of the file, said once until the file works again; aAfter says what follows from it.
  void PendingFailedLocked(const TPendingStatus& aStatus, const std::string& aAfter, TLines& aLog);
  // The file works again after a failure: said once.
  void PendingWorksLocked(const std::string& aWhat, TLines& aLog);
  // Room past the file's end for the bound of writes at the longest line seen; a refusal is said
  // once until room is reserved again.
  void ReserveLocked(TLines& aLog);
  off_t RoomWantedLocked() const;
  void TakePendingFile();
  // The event row of an episode whose start landed (0: none known).
  int32_t RowOf(int32_t aEpisode) const;
  // The store is on another file (another program put its own in the database's place, or the
  // database was reset): the event rows the episodes know are not of that file, and their steps
  // are not written (rather than into whatever row of the new file has that number); the pending
  // file is rewritten without them.
  void ForgetEventRowsLocked(TLines& aLog);

  TStoreSource fStore;
  TPendingFile fPending;
  const size_t fMaxWaiting;
  size_t fMaxBatch = kMaxBatch;
  std::chrono::milliseconds fBatchTime = kBatchTime;
  std::chrono::milliseconds fFirstRetry{1000}, fLongestRetry{5000};

  mutable std::mutex fLock;
  // The hand-over is on the alarm path: the writer is woken only while it waits for work, and a
  // flusher only while one waits (each wake-up is a futex call and a switch of threads); a waiter
  // that woke unlocks the mutex without a futex call of its own.
  plat::TWakeCondition fWork;      // the writer's: a write came, a stop, an append to sync
  plat::TWakeCondition fProgress;  // the flushers': a write landed or was given up
  bool fWriterIdle = false;           // the writer waits on fWork for a write
  size_t fFlushers = 0;               // threads waiting on fProgress
  bool fStopRequested = false;
  TFileState fFile = TFileState::Idle;
  std::chrono::steady_clock::time_point fFileRetry;  // Behind, NotesOwed: the next try
  std::vector<uint64_t> fUnnoted;                    // NotesOwed: writes that landed without their note
  std::string fPendingFailure;  // the file's last failure, as logged
  bool fReserveWanted = false;  // a longer line came, or the room ran low: more room is taken
  std::chrono::steady_clock::time_point fReserveRetry;
  std::string fReserveFailure;  // the last refusal of room, as logged
  size_t fLongestLine = 0;      // the longest line a write of this run needs
  std::deque<TStoreWrite> fOld;      // an earlier run's writes, in memory
  std::deque<TStoreWrite> fWaiting;  // this run's
  size_t fSuperseded = 0;            // writes in the queues that a newer one replaced
  uint64_t fNextSeq = 1;
  uint64_t fLastRunSeq = 0;          // the number kept for the close of the last run (0: used)
  uint64_t fLastRunClose = 0;        // the number the close of the last run took
  TLastRunStep fLastRunStep;         // what it closes besides the alarms (set once, before it is queued)
  uint64_t fQueued = 0, fFinished = 0;  // writes taken, and those landed or given up
  bool fApplying = false;     // a batch is being written
  uint64_t fApplyingLast = 0; // the number of its last write
  size_t fOneByOne = 0;       // writes still to send alone (a batch failed for one write's fault)
  bool fFailing = false;
  // Set beside fFailing by the writer thread; read by anyone without the mutex.
  std::atomic<TFailure> fFailure{TFailure::None};
  bool fStopped = false;
  int32_t fNextEpisode = 1;
  uint64_t fBatches = 0;
  // The writer thread's (changed under the mutex, read by it also off the mutex):
  std::map<int32_t, int32_t> fEventIds;  // episode -> its charge event row, once its start landed
  std::set<int32_t> fLostEpisodes;       // episodes whose row is not there: their steps are not written
  std::map<int32_t, uint64_t> fWaitingTotals;     // episode -> Seq of its waiting totals
  std::set<TAlarmKey> fDroppedStarts;             // starts dropped whose end has not come
  std::set<int32_t> fDroppedEpisodes;
  uint64_t fDropped = 0, fDroppedInSpell = 0;
  std::atomic<bool> fStoreWanted{false};  // WantStore: the store is taken even with no write waiting
  std::atomic<bool> fMaintenanceWanted{false};  // WantMaintenance, or a store on another file
  std::chrono::steady_clock::time_point fMaintenanceRetry;  // a maintenance that met a lock: when again
  // The writer thread's alone: the file of the store the last batch was sent to.
  std::optional<TDataStore::TFileId> fStoreFile;
  std::thread fThread;
};
