// TStoreWriter: the queue of the event store's writes, its thread, the batches, the retries and
// what the pending file keeps.

#include "store/uStoreWriter.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "core/base/DiskFull.h"

namespace {

constexpr std::string_view kWriterName = "event store";
// Room for the row of an episode in the pending file, per write.
constexpr size_t kRowRoom = 32;
// The most room the pending file keeps, whatever the labels.
constexpr off_t kMostReserve = off_t{256} << 20;
// Lines of the pending file that no longer wait, beyond those that wait, before it is rewritten.
constexpr size_t kDeadLines = 1000;

std::string LowerAscii(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

int32_t NextKey(int32_t aKey) { return aKey >= INT32_MAX ? 1 : aKey + 1; }

bool IsEpisodeStep(const TStoreWrite& aWrite) {
  return aWrite.Kind == TStoreWrite::wkChargeTotals || aWrite.Kind == TStoreWrite::wkChargeEnd;
}

void FillAlarmEvent(TAlarmEvent& aEvent, const TStoreWrite& aWrite) {
  aEvent.BatteryLabel = aWrite.BatteryLabel;
  aEvent.BatteryNo = aWrite.BatteryNo;
  aEvent.StringLabel = aWrite.StringLabel;
  aEvent.StringNo = aWrite.StringNo;
  aEvent.BlkFr = aWrite.BlkFr;
  aEvent.BlkTo = aWrite.BlkTo;
  aEvent.CellLabel = aWrite.CellLabel;
  aEvent.ProbeNumber = aWrite.ProbeNumber;
  aEvent.AlarmType = aWrite.AlarmType;
  aEvent.TimeStamp = aWrite.TimeStamp;
  aEvent.UtcOffset = aWrite.UtcOffset;
}

TAlarmStartEvent StartOf(const TStoreWrite& aWrite) {
  TAlarmStartEvent start;
  FillAlarmEvent(start, aWrite);
  start.HighLimit = aWrite.HighLimit;
  start.LowLimit = aWrite.LowLimit;
  start.Value = aWrite.Value;
  return start;
}

// What a lone write's transaction says when its begin or commit fails.
std::string WhatOf(const TStoreWrite& aWrite) {
  switch (aWrite.Kind) {
    case TStoreWrite::wkAlarmStart: return "Error adding a AlarmRecord record";
    case TStoreWrite::wkAlarmEnd: return "Error updating alarm type: " + aWrite.AlarmType;
    case TStoreWrite::wkCloseActive: return "Error closing the active alarms";
    case TStoreWrite::wkChargeStart: return "Error adding a EventRecord record";
    case TStoreWrite::wkChargeTotals: return "SQL error while updating EventRecord";
    case TStoreWrite::wkChargeEnd: return "SQL error while ending a charge event";
  }
  return "Error writing a row";
}

// The notes of a batch could not be made: it is not committed.
struct TFlightFailed {
  TPendingStatus status;
};

}  // namespace

TStoreWriter::TStoreWriter(TStoreSource aStore, std::string aPendingFile, size_t aMaxWaiting)
    : fStore(std::move(aStore)), fPending(std::move(aPendingFile)), fMaxWaiting(std::max<size_t>(aMaxWaiting, 1)) {}

TStoreWriter::TStoreWriter(std::function<TDataStoreAccess()> aStore, std::string aPendingFile, size_t aMaxWaiting)
    : TStoreWriter(
          aStore ? TStoreSource([store = std::move(aStore)](bool) { return store(); }) : TStoreSource(),
          std::move(aPendingFile), aMaxWaiting) {}

TStoreWriter::~TStoreWriter() { Stop(std::chrono::milliseconds(0)); }

TStoreWriter::TAlarmKey TStoreWriter::KeyOf(const TStoreWrite& aWrite) {
  // The type column ignores case, so an end finds its start whatever the case.
  return {aWrite.BatteryNo, aWrite.StringNo, aWrite.ProbeNumber, LowerAscii(aWrite.AlarmType)};
}

void TStoreWriter::LogLines(const TLines& aLines) {
  for (const std::string& line : aLines) CallLog(OnLog, "%s", line);
}

void TStoreWriter::SetRetryDelays(std::chrono::milliseconds aFirst, std::chrono::milliseconds aLongest) {
  std::lock_guard g(fLock);
  fFirstRetry = aFirst;
  fLongestRetry = std::max(aFirst, aLongest);
}

void TStoreWriter::SetMaxBatch(size_t aWrites) {
  std::lock_guard g(fLock);
  fMaxBatch = std::max<size_t>(aWrites, 1);
}

void TStoreWriter::SetBatchTime(std::chrono::milliseconds aTime) {
  std::lock_guard g(fLock);
  fBatchTime = aTime;
}

void TStoreWriter::SetPendingFault(TPendingFault aFault) {
  std::lock_guard g(fLock);
  fPending.SetFault(std::move(aFault));
}

void TStoreWriter::Start() {
  if (fThread.joinable() || fStopped) return;
  TakePendingFile();
  fThread = std::thread([this] {
    pthread_setname_np(pthread_self(), "qmStoreWriter");
    Run();
  });
}

void TStoreWriter::TakePendingFile() {
  TLines log;
  {
    std::lock_guard g(fLock);
    TPendingFile::TTaken taken = fPending.Take(fMaxWaiting);
    const std::string& file = fPending.Path();
    if (taken.foreign)
      log.push_back(plat::Format("Event store: %s is no pending file of this program or cannot be read; it is left as "
                                 "%s.bad",
                                 file, file));
    if (taken.refused)
      log.push_back(plat::Format("Event store: %d lines of the pending file %s were refused (the first: %s)",
                                 static_cast<int64_t>(taken.refused), file, taken.firstRefusal));
    if (taken.missing)
      log.push_back(plat::Format("Event store: %d writes are missing from the pending file %s; the rows around them "
                                 "are written",
                                 static_cast<int64_t>(std::min<size_t>(taken.missing, INT64_MAX)), file));
    // The close of the last run's alarms takes the first number after its writes.
    fLastRunSeq = taken.lastSeq + 1;
    fNextSeq = fLastRunSeq + 1;
    fNextEpisode = NextKey(taken.lastEpisode);
    fEventIds = std::move(taken.episodeRows);
    const size_t waiting = taken.writes.size() + taken.beyond;
    for (TStoreWrite& w : taken.writes) fOld.push_back(std::move(w));
    fQueued = waiting;
    if (waiting) {
      // The file holds them, rewritten or as the last run left it; the rows that come follow them.
      fFile = fPending.Appendable() ? TFileState::Keeping : TFileState::Behind;
      fFileRetry = std::chrono::steady_clock::now();
      log.push_back(plat::Format("Event store: %d rows kept from the last run are written first",
                                 static_cast<int64_t>(waiting)));
      if (taken.beyond)
        log.push_back(plat::Format("Event store: %d of them wait in %s until the first %d are written",
                                   static_cast<int64_t>(taken.beyond), file, static_cast<int64_t>(fOld.size())));
    }
    if (!taken.status.ok) {
      std::string after;
      if (waiting && fPending.Appendable())
        after = "the rows it holds stay in it, and those that come follow them";
      else if (waiting)
        after = "the rows it holds stay in it; those that come wait in memory only until it takes them";
      else
        after = "rows that come wait in memory only until it takes them";
      PendingFailedLocked(taken.status, after, log);
    }
    ReserveLocked(log);
  }
  LogLines(log);
}

size_t TStoreWriter::Stop(std::chrono::milliseconds aGrace) {
  if (fThread.joinable()) {
    if (aGrace.count() > 0) Flush(aGrace);
    {
      std::lock_guard g(fLock);
      fStopRequested = true;
    }
    fWork.notify_all();
    fThread.join();
  }
  TLines log;
  size_t lost = 0;
  int unsynced = -1;
  {
    std::lock_guard g(fLock);
    if (fStopped) return 0;
    fStopped = true;
    if (!NothingWaitsLocked()) {
      // What still waits is written at the next start: the notes owed first (the next start judges
      // only the last batch), then what the file does not hold yet.
      if (fFile == TFileState::NotesOwed) SettleNotesLocked(log);
      if (OnlyInMemoryLocked() > 0) KeepPendingLocked(log);
      lost = OnlyInMemoryLocked();
      const size_t kept = WaitingLocked() - lost;
      if (lost)
        log.push_back(plat::Format("Event store: %d waiting rows could not be kept for the next start; they are lost "
                                   "with this stop (%d others are kept in %s and written at the next start)",
                                   static_cast<int64_t>(lost), static_cast<int64_t>(kept), fPending.Path()));
      else
        log.push_back(plat::Format("Event store: %d waiting rows are kept in %s and written at the next start",
                                   static_cast<int64_t>(kept), fPending.Path()));
      unsynced = fPending.TakeUnsynced();
    }
    if (unsynced >= 0) {
      const TPendingStatus synced = fPending.SyncFd(unsynced);
      if (!synced.ok) PendingFailedLocked(synced, "the rows it holds may be lost in a power cut", log);
    }
    fPending.Close();
    fFile = TFileState::Idle;
  }
  LogLines(log);
  return lost;
}

// ---- queueing ----

void TStoreWriter::SaveAlarm(const TAlarmEvent& aEvent) {
  TStoreWrite w;
  if (const auto* start = dynamic_cast<const TAlarmStartEvent*>(&aEvent)) {
    w.Kind = TStoreWrite::wkAlarmStart;
    w.HighLimit = start->HighLimit;
    w.LowLimit = start->LowLimit;
    w.Value = start->Value;
  } else if (const auto* end = dynamic_cast<const TAlarmEndEvent*>(&aEvent)) {
    w.Kind = TStoreWrite::wkAlarmEnd;
    w.UserEnded = end->UserEnded;
  } else {
    return;
  }
  w.BatteryLabel = aEvent.BatteryLabel;
  w.BatteryNo = aEvent.BatteryNo;
  w.StringLabel = aEvent.StringLabel;
  w.StringNo = aEvent.StringNo;
  w.BlkFr = aEvent.BlkFr;
  w.BlkTo = aEvent.BlkTo;
  w.CellLabel = aEvent.CellLabel;
  w.ProbeNumber = aEvent.ProbeNumber;
  w.AlarmType = aEvent.AlarmType;
  w.TimeStamp = aEvent.TimeStamp;
  w.UtcOffset = aEvent.UtcOffset;
  Push(std::move(w));
}

namespace {

TStoreWrite CloseOf(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog) {
  TStoreWrite w;
  w.Kind = TStoreWrite::wkCloseActive;
  w.Style = aStyle;
  w.Time = aUtcTime;
  // A log line that the pending file could not carry (another directive than one "%d") is dropped.
  w.LandedLog = IsCountLogLine(aLandedLog) ? std::move(aLandedLog) : std::string();
  return w;
}

}  // namespace

void TStoreWriter::CloseActive(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog) {
  Push(CloseOf(aStyle, aUtcTime, std::move(aLandedLog)));
}

void TStoreWriter::CloseLastRun(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog, TLastRunStep aStep) {
  {
    std::lock_guard g(fLock);
    if (!fLastRunStep) fLastRunStep = std::move(aStep);
  }
  Push(CloseOf(aStyle, aUtcTime, std::move(aLandedLog)), true);
}

int32_t TStoreWriter::ChargeStart(TChargeType aType, const plat::TLocalInstant& aStart, int32_t aBattNo,
                                  const std::string& aBattName) {
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeStart;
  w.ChargeType = aType;
  w.Time = aStart.local;
  w.UtcOffset = aStart.offset;
  w.BatteryNo = aBattNo;
  w.BatteryName = aBattName;
  {
    std::lock_guard g(fLock);
    // A key of its own, also after the keys came round.
    while (fEventIds.count(fNextEpisode) || fLostEpisodes.count(fNextEpisode)) fNextEpisode = NextKey(fNextEpisode);
    w.Episode = fNextEpisode;
    fNextEpisode = NextKey(fNextEpisode);
  }
  const int32_t episode = w.Episode;
  Push(std::move(w));
  return episode;
}

void TStoreWriter::ChargeTotals(int32_t aEpisode, double aAmpHours, double aWattHours) {
  if (aEpisode <= 0) return;
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeTotals;
  w.Episode = aEpisode;
  w.AmpHours = aAmpHours;
  w.WattHours = aWattHours;
  Push(std::move(w));
}

void TStoreWriter::ChargeEnd(int32_t aEpisode, TChargeType aType, const plat::TLocalInstant& aStop, double aAmpHours,
                             double aWattHours) {
  if (aEpisode <= 0) return;
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeEnd;
  w.Episode = aEpisode;
  w.ChargeType = aType;
  w.Time = aStop.local;
  w.UtcOffset = aStop.offset;
  w.AmpHours = aAmpHours;
  w.WattHours = aWattHours;
  Push(std::move(w));
}

bool TStoreWriter::DropLocked(const TStoreWrite& w) {
  const bool full = fWaiting.size() >= fMaxWaiting;
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
      if (full) {
        fDroppedStarts.insert(KeyOf(w));
        return true;
      }
      // A start that is kept owns the next end of its key: a dropped one before it ended without
      // an end event (a reset, a restart of the model).
      if (!fDroppedStarts.empty()) fDroppedStarts.erase(KeyOf(w));
      return false;
    case TStoreWrite::wkAlarmEnd: {
      // The end of a start that was dropped has no row to end.
      if (fDroppedStarts.empty()) return false;
      const auto it = fDroppedStarts.find(KeyOf(w));
      if (it == fDroppedStarts.end()) return false;
      fDroppedStarts.erase(it);
      return true;
    }
    case TStoreWrite::wkChargeStart:
      if (!full) return false;
      fDroppedEpisodes.insert(w.Episode);
      return true;
    case TStoreWrite::wkChargeTotals:
      return fDroppedEpisodes.count(w.Episode) != 0;
    case TStoreWrite::wkChargeEnd:
      return fDroppedEpisodes.erase(w.Episode) != 0;
    case TStoreWrite::wkCloseActive:
      // Every active alarm ends, with no end events: the ends of dropped starts will not come.
      fDroppedStarts.clear();
      return false;
  }
  return false;
}

bool TStoreWriter::Push(TStoreWrite aWrite, bool aLastRun) {
  // A label may hold any bytes; the row and the pending file keep UTF-8.
  for (std::string* text : {&aWrite.BatteryLabel, &aWrite.StringLabel, &aWrite.CellLabel, &aWrite.AlarmType,
                            &aWrite.BatteryName})
    MakeUtf8Text(*text);
  bool firstDrop = false, kept = false, wake = false;
  TLines log;
  {
    std::lock_guard g(fLock);
    if (DropLocked(aWrite)) {
      // Only starts are counted: an end or a step goes with its start.
      if (aWrite.Kind == TStoreWrite::wkAlarmStart || aWrite.Kind == TStoreWrite::wkChargeStart) {
        ++fDropped;
        firstDrop = fDroppedInSpell++ == 0;
      }
    } else {
      // The newest totals of an episode replace those still waiting (not those being written): in
      // place when only memory holds them, else as a write of their own after which the older one
      // no longer counts.
      TStoreWrite* older = nullptr;
      if (aWrite.Kind == TStoreWrite::wkChargeTotals) {
        const auto it = fWaitingTotals.find(aWrite.Episode);
        if (it != fWaitingTotals.end()) {
          // The queue is in the order of its numbers.
          const auto at = std::lower_bound(fWaiting.begin(), fWaiting.end(), it->second,
                                           [](const TStoreWrite& w, uint64_t seq) { return w.Seq < seq; });
          if (at != fWaiting.end() && at->Seq == it->second && !at->Superseded &&
              !(fApplying && at->Seq <= fApplyingLast)) {
            if (!fPending.Holds(at->Seq)) {
              at->AmpHours = aWrite.AmpHours;
              at->WattHours = aWrite.WattHours;
              kept = true;
            } else {
              older = &*at;
            }
          }
        }
      }
      if (!kept) {
        // The close of the last run takes the number kept for it, and its place in the queue before
        // every write of this run.
        const bool lastRun = aLastRun && fLastRunSeq != 0;
        aWrite.Seq = lastRun ? fLastRunSeq : fNextSeq++;
        if (lastRun) fLastRunSeq = 0;
        if (aLastRun && !fLastRunClose) fLastRunClose = aWrite.Seq;
        ++fQueued;
        // The file's room is for the bound of the longest write this run makes; the writer takes
        // more while the disk has it.
        const size_t size = EncodedSizeBound(aWrite);
        if (size > fLongestLine) {
          fLongestLine = size;
          fReserveWanted = true;
        }
        const auto at = std::lower_bound(fWaiting.begin(), fWaiting.end(), aWrite.Seq,
                                         [](const TStoreWrite& w, uint64_t seq) { return w.Seq < seq; });
        bool held = false;
        if (fFile == TFileState::Keeping && at != fWaiting.end()) {
          // Before writes of this run that the file holds (the close of the last run): the file
          // takes the queue's order by a rewrite.
          fFile = TFileState::Behind;
          fFileRetry = std::chrono::steady_clock::now();
        } else if (fFile == TFileState::Keeping) {
          const TPendingStatus status = fPending.Append(aWrite, IsEpisodeStep(aWrite) ? RowOf(aWrite.Episode) : 0);
          held = status.ok;
          if (!held) {
            // Rows after one that the file could not take wait in memory too, so that the file keeps
            // them in their order once it takes them again.
            fFile = TFileState::Behind;
            fFileRetry = std::chrono::steady_clock::now() + fFirstRetry;
            PendingFailedLocked(status, "rows that come wait in memory only until it takes them", log);
          } else if (fPending.Room() < RoomWantedLocked() / 2) {
            fReserveWanted = true;
          }
        }
        if (older && held) {
          older->Superseded = true;
          ++fSuperseded;
          // A note that fails changes nothing: at start only an episode's newest totals line counts.
          const uint64_t seq = older->Seq;
          fPending.Done({&seq, 1});
        }
        if (aWrite.Kind == TStoreWrite::wkChargeTotals) fWaitingTotals[aWrite.Episode] = aWrite.Seq;
        fWaiting.insert(at, std::move(aWrite));
        kept = true;
      }
      wake = fWriterIdle;
    }
  }
  if (wake) fWork.notify_one();
  LogLines(log);
  if (firstDrop)
    CallLog(OnLog,
            "Event store: %d rows wait for the database, the most it keeps; new alarm and charge starts are not kept "
            "until it takes rows again",
            static_cast<int64_t>(fMaxWaiting));
  return kept;
}

void TStoreWriter::WantStore() {
  fStoreWanted = true;
  // With the mutex free the writer either sees the flag before it waits, or is woken; with it taken
  // (a batch's end, a rewrite of the pending file) the writer is woken anyway, without waiting for it.
  std::unique_lock g(fLock, std::try_to_lock);
  if (g.owns_lock() && !fWriterIdle) return;
  if (g.owns_lock()) g.unlock();
  fWork.notify_one();
}

void TStoreWriter::WantMaintenance() {
  fMaintenanceWanted = true;
  std::unique_lock g(fLock, std::try_to_lock);
  if (g.owns_lock() && !fWriterIdle) return;
  if (g.owns_lock()) g.unlock();
  fWork.notify_one();
}

bool TStoreWriter::Flush(std::chrono::milliseconds aTimeout) {
  std::unique_lock g(fLock);
  const uint64_t target = fQueued;
  ++fFlushers;
  const bool done =
      fProgress.wait_for(g, aTimeout, [&] { return fFinished >= target || (NothingWaitsLocked() && !fApplying); });
  --fFlushers;
  return done;
}

bool TStoreWriter::NothingWaitsLocked() const {
  return fOld.empty() && fWaiting.empty() && fPending.Beyond() == 0;
}

size_t TStoreWriter::WaitingLocked() const {
  return fOld.size() + fWaiting.size() + fPending.Beyond() - fSuperseded;
}

size_t TStoreWriter::OnlyInMemoryLocked() const {
  size_t n = 0;
  for (const std::deque<TStoreWrite>* writes : {&fOld, &fWaiting})
    for (const TStoreWrite& w : *writes)
      if (!w.Superseded && !fPending.Holds(w.Seq)) ++n;
  return n;
}

size_t TStoreWriter::Waiting() const {
  std::lock_guard g(fLock);
  return WaitingLocked();
}

size_t TStoreWriter::InMemory() const {
  std::lock_guard g(fLock);
  return fOld.size() + fWaiting.size() - fSuperseded;
}

size_t TStoreWriter::OnlyInMemory() const {
  std::lock_guard g(fLock);
  return OnlyInMemoryLocked();
}

bool TStoreWriter::Failing() const { return Failure() != TFailure::None; }

uint64_t TStoreWriter::Dropped() const {
  std::lock_guard g(fLock);
  return fDropped;
}

uint64_t TStoreWriter::Batches() const {
  std::lock_guard g(fLock);
  return fBatches;
}

int32_t TStoreWriter::RowOf(int32_t aEpisode) const {
  const auto it = fEventIds.find(aEpisode);
  return it == fEventIds.end() ? 0 : it->second;
}

void TStoreWriter::ForgetEventRowsLocked(TLines& aLog) {
  for (const auto& [episode, row] : fEventIds) fLostEpisodes.insert(episode);
  aLog.push_back(plat::Format("Event store: the database is another file now (another program put its own in its "
                              "place, or it was reset); the charge events of %d episodes are not in it, and their "
                              "totals and ends are not written",
                              static_cast<int64_t>(fEventIds.size())));
  fEventIds.clear();
  // The file must not give them their rows again at the next start.
  if (fPending.HeldCount() == 0) return;
  const TPendingStatus status = fPending.Rewrite(fOld, fWaiting, fEventIds);
  if (!status.ok) {
    PendingFailedLocked(status, "the steps of those episodes it holds may be written at the next start", aLog);
    return;
  }
  fUnnoted.clear();
  fFile = TFileState::Keeping;
  ReserveLocked(aLog);
}

// ---- the thread ----

TStoreWriter::TOutcome TStoreWriter::SendOne(TDataStore& aStore, const TStoreWrite& w, bool aOnce, int32_t aEventRow,
                                             int32_t& aCount, int32_t& aRow, std::string& aMessage) {
  aCount = 0;
  aRow = 0;
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
      aRow = aStore.WriteAlarmStart(StartOf(w), aOnce);
      break;
    case TStoreWrite::wkAlarmEnd: {
      TAlarmEndEvent end;
      FillAlarmEvent(end, w);
      end.UserEnded = w.UserEnded;
      aCount = aStore.WriteAlarmEnd(end);
      break;
    }
    case TStoreWrite::wkCloseActive:
      aCount = aStore.WriteCloseActive(w.Style, w.Time);
      // Set before the close was queued, which this thread took under the mutex.
      if (w.Seq == fLastRunClose && fLastRunStep) fLastRunStep(aStore);
      break;
    case TStoreWrite::wkChargeStart:
      aRow = aStore.WriteChargeStart(w.ChargeType, UtcOf(w.Time, w.UtcOffset), w.BatteryNo, w.BatteryName, aOnce);
      break;
    case TStoreWrite::wkChargeTotals:
    case TStoreWrite::wkChargeEnd: {
      const char* step = w.Kind == TStoreWrite::wkChargeEnd ? "end" : "totals";
      if (aEventRow <= 0) {
        aMessage = plat::Format("Event store: the %s of charge episode %d find no event row (its start was not "
                                "written); they are not written",
                                std::string(step), w.Episode);
        return TOutcome::GiveUp;
      }
      const bool written = w.Kind == TStoreWrite::wkChargeEnd
                               ? aStore.WriteChargeEnd(aEventRow, w.ChargeType, UtcOf(w.Time, w.UtcOffset),
                                                       w.AmpHours, w.WattHours)
                               : aStore.WriteChargeTotals(aEventRow, w.AmpHours, w.WattHours);
      if (!written) {
        aMessage = plat::Format("Event store: the charge event %d of episode %d is no longer in the database; its %s "
                                "are not written",
                                aEventRow, w.Episode, std::string(step));
        return TOutcome::GiveUp;
      }
      break;
    }
  }
  return TOutcome::Landed;
}

void TStoreWriter::TakeBatchLocked(TBatch& aBatch) {
  const size_t limit = fOneByOne > 0 ? 1 : std::min(fMaxBatch, fMaxWaiting);
  if (fOneByOne > 0) --fOneByOne;
  aBatch.time = fBatchTime;
  auto take = [&](const TStoreWrite& w) {
    if (aBatch.writes.size() == limit) return false;
    // A batch that a stopped program may have landed goes on its own.
    if (!aBatch.writes.empty() && w.Once != aBatch.writes.front()->Once) return false;
    // A line of a first-version file carries no batch's notes: its write goes alone.
    const bool alone = !fPending.CanFly(w.Seq);
    if (alone && !aBatch.writes.empty()) return false;
    aBatch.writes.push_back(&w);
    aBatch.seqs.push_back(w.Seq);
    return !alone;
  };
  bool more = true;
  for (auto it = fOld.begin(); more && it != fOld.end(); ++it) more = take(*it);
  // This run's writes only once every write of the last run is in memory: none overtakes one that
  // still waits on disk.
  if (fPending.Beyond() == 0)
    for (auto it = fWaiting.begin(); more && it != fWaiting.end(); ++it) {
      const size_t before = aBatch.writes.size();
      more = take(*it);
      // This run's writes are under way: a close of the last run that comes now goes behind them.
      if (aBatch.writes.size() > before) fLastRunSeq = 0;
    }
  if (fPending.HeldCount() > 0) aBatch.flight = fPending.Flight(aBatch.seqs);
}

TStoreWriter::TJudged TStoreWriter::JudgeLastBatch(TDataStore& aStore, TBatch& b) {
  // Every start of it that made a row: a commit lands all of the batch or none of it, so one row
  // of its own there says it landed (the others may have been deleted since), and none says not.
  size_t starts = 0, found = 0;
  for (const TStoreWrite* w : b.writes) {
    if (w->Row <= 0) continue;
    if (w->Kind == TStoreWrite::wkAlarmStart) {
      TAlarmStartEvent start;
      FillAlarmEvent(start, *w);
      ++starts;
      if (aStore.AlarmRowIs(w->Row, start)) ++found;
    } else if (w->Kind == TStoreWrite::wkChargeStart) {
      ++starts;
      if (aStore.ChargeRowIs(w->Row, w->ChargeType, w->BatteryNo)) ++found;
    }
  }
  if (starts == 0) return TJudged::Unknown;
  if (found > 0 && found < starts)
    b.judged = plat::Format("Event store: %d of the %d rows that the batch sent before the last stop made are no "
                            "longer in the database; the batch landed, and is not written again",
                            static_cast<int64_t>(starts - found), static_cast<int64_t>(starts));
  return found > 0 ? TJudged::Landed : TJudged::NotLanded;
}

TDataStoreAccess TStoreWriter::TakeStore(std::unique_lock<std::mutex>& aLock, TBatch* aBatch) {
  aLock.unlock();
  if (!fStore) return TDataStoreAccess({}, nullptr);
  TDataStoreAccess store = fStore(false);
  if (store) return store;
  // The store cannot be had at once (a page or a copy holds it, or it is to be opened, maybe behind
  // another program's lock): the rows that wait, and those that come meanwhile, are kept in the
  // pending file before the writer waits for it.
  TLines log;
  aLock.lock();
  if (fFile == TFileState::Idle || fFile == TFileState::Behind) KeepPendingLocked(log);
  if (aBatch && fPending.HeldCount() > 0) aBatch->flight = fPending.Flight(aBatch->seqs);
  aLock.unlock();
  LogLines(log);
  return fStore(true);
}

void TStoreWriter::SendBatch(TBatch& b, TDataStoreAccess& store) {
  const size_t n = b.writes.size();
  b.outcomes.assign(n, TOutcome::Skip);
  b.counts.assign(n, 0);
  b.rows.assign(n, 0);
  b.messages.assign(n, std::string());
  b.applied = 0;
  if (!store) {
    b.result = TBatch::rRetry;
    b.message = "Event store: the database is not open";
    b.locked = store.LockedOut();
    return;
  }
  // Another file than the last batch's: the event rows the episodes know are not its own, and its
  // alarm list may want its indexes.
  b.file = store->FileId();
  if (!fStoreFile || *fStoreFile != b.file) fMaintenanceWanted = true;
  if (fStoreFile && *fStoreFile != b.file && !fEventIds.empty()) {
    b.result = TBatch::rFileChanged;
    return;
  }
  fStoreFile = b.file;
  const bool onceBatch = b.writes[0]->Once;
  bool landedBefore = false;
  try {
    const std::string what = n == 1 ? WhatOf(*b.writes[0]) : plat::Format("Error writing %d waiting rows",
                                                                           static_cast<int64_t>(n));
    store->WriteTogether(
        what,
        [&] {
          // A batch that a stopped program sent last is judged by the rows its starts made. Without
          // such a row a start that landed is the last row of its table (the first version's rule).
          const TJudged judged = onceBatch ? JudgeLastBatch(*store, b) : TJudged::Unknown;
          if (judged == TJudged::Landed) {
            landedBefore = true;
            for (size_t i = 0; i < n; ++i) {
              b.outcomes[i] = TOutcome::LandedBefore;
              b.rows[i] = b.writes[i]->Row;
            }
            b.applied = n;
            return;
          }
          const bool firstVersionRule = judged == TJudged::Unknown;
          const auto began = std::chrono::steady_clock::now();
          std::map<int32_t, int32_t> rows;  // episodes whose start landed in this batch
          std::set<int32_t> lost;           // and those whose start did not
          for (size_t i = 0; i < n; ++i) {
            if (i > 0 && std::chrono::steady_clock::now() - began >= b.time) break;
            const TStoreWrite& w = *b.writes[i];
            b.applied = i + 1;
            if (w.Superseded) continue;
            int32_t eventRow = 0;
            if (IsEpisodeStep(w)) {
              const auto it = rows.find(w.Episode);
              eventRow = it != rows.end() ? it->second : RowOf(w.Episode);
              // The steps of an episode whose row was said missing are not written, and not said again.
              if (eventRow == 0 && (lost.count(w.Episode) || fLostEpisodes.count(w.Episode))) continue;
            }
            b.outcomes[i] =
                SendOne(*store, w, w.Once && firstVersionRule, eventRow, b.counts[i], b.rows[i], b.messages[i]);
            if (w.Kind == TStoreWrite::wkChargeStart) {
              if (b.outcomes[i] == TOutcome::Landed && b.rows[i] > 0)
                rows[w.Episode] = b.rows[i];
              else
                lost.insert(w.Episode);
            }
            if (w.Kind == TStoreWrite::wkChargeTotals && b.outcomes[i] == TOutcome::GiveUp) lost.insert(w.Episode);
          }
        },
        [&] {
          if (landedBefore || b.flight.empty()) return;
          const TPendingStatus marked = TPendingFile::MarkFlight(b.flight, b.applied, b.rows);
          if (!marked.ok) throw TFlightFailed{marked};
        });
    // Committed: into the file at the path, unless another program put another one there since
    // the store opened it (a restore renamed over it while the batch was written). Then the rows
    // are in a file nobody reads any more, and go again into the one at the path.
    b.result = !landedBefore && store->FileReplaced() ? TBatch::rWrittenElsewhere : TBatch::rApplied;
  } catch (const TFlightFailed& f) {
    b.result = TBatch::rMarksFailed;
    b.pending = f.status;
    b.applied = 0;
  } catch (const EStoreWrite& e) {
    b.applied = 0;
    if (e.Transient()) {
      b.result = TBatch::rRetry;
      b.message = e.what();
      b.diskFull = e.DiskFull();
      b.locked = LockedByAnother(e);
    } else if (n > 1) {
      b.result = TBatch::rOneByOne;
    } else {
      b.result = TBatch::rApplied;
      b.applied = 1;
      b.outcomes[0] = TOutcome::GiveUp;
      b.messages[0] = e.what();
    }
  } catch (const std::exception& e) {
    // The write itself cannot be made (a local time that does not exist, a faulty record).
    b.applied = 0;
    if (n > 1) {
      b.result = TBatch::rOneByOne;
    } else {
      b.result = TBatch::rApplied;
      b.applied = 1;
      b.outcomes[0] = TOutcome::GiveUp;
      b.messages[0] = e.what();
    }
  }
}

void TStoreWriter::FinishBatchLocked(const TBatch& b, TLines& aLog) {
  std::vector<uint64_t> done;
  std::vector<std::pair<int32_t, int32_t>> rowNotes;  // starts of first-version lines: their rows
  bool landed = false;
  done.reserve(b.applied);
  for (size_t i = 0; i < b.applied; ++i) {
    std::deque<TStoreWrite>& queue = fOld.empty() ? fWaiting : fOld;
    const TStoreWrite& w = queue.front();
    const TOutcome outcome = b.outcomes[i];
    const int32_t episode = w.Episode;
    landed = landed || outcome == TOutcome::Landed;
    done.push_back(w.Seq);
    switch (w.Kind) {
      case TStoreWrite::wkChargeStart: {
        const int32_t row = b.rows[i];
        if ((outcome == TOutcome::Landed || outcome == TOutcome::LandedBefore) && row > 0) {
          fEventIds[episode] = row;
          if (!fPending.CanFly(w.Seq)) rowNotes.push_back({episode, row});
        } else {
          fLostEpisodes.insert(episode);
        }
        break;
      }
      case TStoreWrite::wkChargeTotals: {
        if (outcome == TOutcome::GiveUp) fLostEpisodes.insert(episode);
        const auto it = fWaitingTotals.find(episode);
        if (it != fWaitingTotals.end() && it->second == w.Seq) fWaitingTotals.erase(it);
        break;
      }
      case TStoreWrite::wkChargeEnd:
        fEventIds.erase(episode);
        fLostEpisodes.erase(episode);
        break;
      default: break;
    }
    if (w.Superseded) --fSuperseded;
    queue.pop_front();
    ++fFinished;
  }
  if (landed) ++fBatches;
  if (fPending.HeldCount() > 0) {
    const TPendingStatus noted = fPending.Done(done);
    if (!noted.ok) {
      // The next start could judge only one batch that landed without its notes: nothing more is
      // sent until the file takes these (or is rewritten without them).
      for (uint64_t seq : done)
        if (fPending.Holds(seq)) fUnnoted.push_back(seq);
      fFile = TFileState::NotesOwed;
      fFileRetry = std::chrono::steady_clock::now();
      PendingFailedLocked(noted,
                          "no row is written until it takes the notes of those that landed; the rows it holds stay in "
                          "it, and those that come wait in memory until then",
                          aLog);
    }
    for (const auto& [episode, row] : rowNotes) {
      const TPendingStatus status = fPending.NoteRow(episode, row);
      if (!status.ok) PendingFailedLocked(status, "an episode's steps it holds may find no row at the next start", aLog);
    }
  }
  if (NothingWaitsLocked()) {
    if (fFile != TFileState::Idle || fPending.HeldCount() > 0) DropPendingLocked(aLog);
  } else if (fFile == TFileState::Keeping && fPending.Dead() > WaitingLocked() + kDeadLines &&
             std::chrono::steady_clock::now() >= fFileRetry) {
    // Lines that no longer wait grow the file: past as many as wait, it is rewritten whole.
    const TPendingStatus status = fPending.Rewrite(fOld, fWaiting, fEventIds);
    if (status.ok)
      ReserveLocked(aLog);
    else
      fFileRetry = std::chrono::steady_clock::now() + fLongestRetry;
  }
}

bool TStoreWriter::SyncLocked(std::unique_lock<std::mutex>& aLock) {
  const int fd = fPending.TakeUnsynced();
  if (fd < 0) return false;
  // Only this thread replaces or closes the descriptor, so it stays open while the mutex is free.
  aLock.unlock();
  const TPendingStatus synced = fPending.SyncFd(fd);
  aLock.lock();
  if (!synced.ok) {
    TLines log;
    PendingFailedLocked(synced, "the rows it holds may be lost in a power cut", log);
    aLock.unlock();
    LogLines(log);
    aLock.lock();
  }
  return true;
}

const TStoreWrite* TStoreWriter::NextLocked(TLines& aLog) {
  // The last run's writes on disk come into memory as room frees there, so that batches take them
  // in their order and this run's come after the last of them.
  if (fOld.size() < fMaxWaiting && fPending.Beyond() > 0) {
    TPendingStatus status;
    const size_t before = fPending.Beyond();
    std::vector<TStoreWrite> more = fPending.TakeBeyond(fMaxWaiting - fOld.size(), status);
    for (TStoreWrite& w : more) fOld.push_back(std::move(w));
    const size_t lost = before - std::min(before, more.size()) - fPending.Beyond();
    if (lost) {
      fFinished += lost;
      aLog.push_back(plat::Format("Event store: %d rows kept from the last run could not be read back from %s; they "
                                  "are lost",
                                  static_cast<int64_t>(lost), fPending.Path()));
    }
    if (!status.ok) PendingFailedLocked(status, "the rows it holds beyond those in memory are lost", aLog);
  }
  if (!fOld.empty()) return &fOld.front();
  if (!fWaiting.empty()) return &fWaiting.front();
  return nullptr;
}

void TStoreWriter::Run() {
  std::string lastMessage;
  bool reportedFull = false;
  std::chrono::milliseconds delay;
  {
    std::lock_guard g(fLock);
    delay = fFirstRetry;
  }
  std::chrono::milliseconds lockDelay = kFirstLockRetry;
  std::chrono::steady_clock::time_point spellStart;
  std::unique_lock g(fLock);
  auto logOffLock = [&](const TLines& aLines) {
    g.unlock();
    LogLines(aLines);
    g.lock();
  };
  // Waits until aUntil (or a stop), syncing what is appended meanwhile.
  auto pause = [&](std::chrono::steady_clock::time_point aUntil) {
    while (!fStopRequested) {
      if (SyncLocked(g)) continue;
      fWriterIdle = true;
      const bool woken = fWork.wait_until(g, aUntil, [&] { return fStopRequested || fPending.Unsynced(); });
      fWriterIdle = false;
      if (!woken) break;
    }
  };
  // A failed attempt: the spell of failures begins or goes on, its line said when it changes.
  // aWhy: None when the database did not answer for itself (the pending file refused its marks):
  // the reason said before stays.
  auto failed = [&](const std::string& aMessage, TFailure aWhy, TLines& aLog) {
    const bool aDiskFull = aWhy == TFailure::DiskFull;
    const bool first = !fFailing;
    if (first) {
      fFailing = true;
      spellStart = std::chrono::steady_clock::now();
    }
    if (aWhy != TFailure::None)
      fFailure = aWhy;
    else if (fFailure == TFailure::None)
      fFailure = TFailure::CannotWrite;
    // From now on a program stopped or killed while the writes wait finds them at its next start.
    if (fFile == TFileState::Idle || (fFile == TFileState::Behind && std::chrono::steady_clock::now() >= fFileRetry))
      KeepPendingLocked(aLog);
    const size_t waiting = WaitingLocked(), onlyInMemory = OnlyInMemoryLocked();
    g.unlock();
    LogLines(aLog);
    if (!aMessage.empty() && (first || aMessage != lastMessage)) {
      if (onlyInMemory == 0)
        CallLog(OnLog, "%s; kept with %d waiting rows and written when the database takes them", aMessage,
                static_cast<int64_t>(waiting));
      else if (onlyInMemory >= waiting)
        CallLog(OnLog, "%s; %d waiting rows wait in memory only and are written when the database takes them",
                aMessage, static_cast<int64_t>(waiting));
      else
        CallLog(OnLog,
                "%s; %d waiting rows are written when the database takes them (%d of them kept in the pending "
                "file, the others in memory only)",
                aMessage, static_cast<int64_t>(waiting), static_cast<int64_t>(waiting - onlyInMemory));
    }
    if (!aMessage.empty()) lastMessage = aMessage;
    if (aDiskFull && !reportedFull) {
      // Where the rows wait, as it is: the pending file keeps them in its room while the disk is full.
      std::string where;
      if (onlyInMemory == 0)
        where = "the waiting rows are kept in " + fPending.Path();
      else if (onlyInMemory >= waiting)
        where = "the waiting rows wait in memory only";
      else
        where = plat::Format("%d of the %d waiting rows wait in memory only, the others are kept in %s",
                             static_cast<int64_t>(onlyInMemory), static_cast<int64_t>(waiting), fPending.Path());
      ReportDiskFull(kWriterName, true, aMessage + "; " + where);
    }
    reportedFull = reportedFull || aDiskFull;
    g.lock();
    // The wait before the next try; the rows kept meanwhile are synced as they come. After another
    // program's lock the attempt itself waited the engine's busy time-out: the next comes soon.
    if (aWhy == TFailure::Locked) {
      pause(std::chrono::steady_clock::now() + lockDelay);
      lockDelay = std::min(lockDelay * 2, kLockRetry);
    } else {
      pause(std::chrono::steady_clock::now() + delay);
      delay = std::min(delay * 2, fLongestRetry);
    }
  };
  while (!fStopRequested) {
    // What was appended to the pending file is durable before anything else lands (a row kept while
    // the database fails survives a power cut; a first-version line's note is on disk before the
    // next write commits).
    if (SyncLocked(g)) continue;
    TLines log;
    const uint64_t finishedBefore = fFinished;
    const TStoreWrite* next = NextLocked(log);
    const auto now = std::chrono::steady_clock::now();
    if (fReserveWanted && now >= fReserveRetry) ReserveLocked(log);
    if (next && fFile == TFileState::NotesOwed && now >= fFileRetry) SettleNotesLocked(log);
    if (next && fFile == TFileState::Behind && now >= fFileRetry) KeepPendingLocked(log);
    if (!log.empty()) {
      if (fFinished != finishedBefore && fFlushers) fProgress.notify_all();
      logOffLock(log);
      continue;
    }
    if (fMaintenanceWanted && now >= fMaintenanceRetry) {
      Maintain(g);
      continue;
    }
    if (!next && fStoreWanted) {
      // Nothing to write, but the store is wanted open (it waits, or its file was replaced).
      bool open = false, locked = false;
      {
        TDataStoreAccess store = TakeStore(g, nullptr);
        open = static_cast<bool>(store);
        locked = store.LockedOut();
        // A store opened now may be on another file, whose alarm list may want its indexes.
        if (open && (!fStoreFile || *fStoreFile != store->FileId())) fMaintenanceWanted = true;
      }
      g.lock();
      if (NothingWaitsLocked() && fFile != TFileState::Idle) {
        DropPendingLocked(log);
        logOffLock(log);
      }
      if (open)
        fStoreWanted = false;
      else
        pause(std::chrono::steady_clock::now() + (locked ? std::min(fFirstRetry, kLockRetry) : fLongestRetry));
      continue;
    }
    if (!next) {
      fWriterIdle = true;
      auto work = [&] {
        return fStopRequested || !fOld.empty() || !fWaiting.empty() || fPending.Beyond() > 0 || fPending.Unsynced() ||
               fStoreWanted || (fReserveWanted && std::chrono::steady_clock::now() >= fReserveRetry) ||
               (fMaintenanceWanted && std::chrono::steady_clock::now() >= fMaintenanceRetry);
      };
      if (fMaintenanceWanted) fWork.wait_until(g, fMaintenanceRetry, work);
      else fWork.wait(g, work);
      fWriterIdle = false;
      continue;
    }
    if (fFile == TFileState::NotesOwed) {
      // The notes of what landed are owed: nothing more lands until the file takes them.
      pause(fFileRetry);
      continue;
    }
    // The batch stays where it is while it is written: only this thread takes writes out of the
    // queue, and a newer write never replaces one of the batch.
    TBatch batch;
    TakeBatchLocked(batch);
    fApplying = true;
    fApplyingLast = batch.seqs.back();
    {
      TDataStoreAccess store = TakeStore(g, &batch);
      SendBatch(batch, store);
    }
    // What a write's landing says is in the log before Flush sees it landed.
    if (!batch.judged.empty()) CallLog(OnLog, "%s", batch.judged);
    for (size_t i = 0; i < batch.applied; ++i) {
      const TStoreWrite& w = *batch.writes[i];
      if (batch.outcomes[i] == TOutcome::GiveUp) CallLog(OnLog, "%s; the row is given up", batch.messages[i]);
      if (batch.outcomes[i] == TOutcome::Landed && !w.LandedLog.empty())
        CallLog(OnLog, w.LandedLog, int64_t{batch.counts[i]});
    }
    g.lock();
    fApplying = false;
    if (batch.result == TBatch::rWrittenElsewhere) {
      // Not landed where anyone reads: the writes wait again, and their batch is judged by the
      // rows its starts made in the file it went to, so that a copy taken after the commit (which
      // holds them) gets none of them twice.
      size_t again = 0;
      for (std::deque<TStoreWrite>* queue : {&fOld, &fWaiting})
        for (TStoreWrite& w : *queue) {
          const auto it = std::find(batch.seqs.begin(), batch.seqs.begin() + static_cast<long>(batch.applied), w.Seq);
          if (it == batch.seqs.begin() + static_cast<long>(batch.applied)) continue;
          w.Once = true;
          w.Row = batch.rows[static_cast<size_t>(it - batch.seqs.begin())];
          ++again;
        }
      // The rows go into the pending file too: they wait again.
      if (fFile == TFileState::Idle) KeepPendingLocked(log);
      log.push_back(plat::Format("Event store: %d rows were written into the database's file after another program "
                                 "had put another file in its place; they are written again into the file now at its "
                                 "path",
                                 static_cast<int64_t>(again)));
      logOffLock(log);
      continue;
    }
    if (batch.result == TBatch::rFileChanged) {
      ForgetEventRowsLocked(log);
      fStoreFile = batch.file;
      logOffLock(log);
      continue;
    }
    if (batch.result == TBatch::rOneByOne) {
      // One of them cannot be written: sent one by one, it is found and given up alone.
      fOneByOne = batch.writes.size();
      continue;
    }
    if (batch.result == TBatch::rMarksFailed) {
      // Not committed: nothing landed, the file stays as it is, and the batch is sent again (with its
      // marks) once the file takes them.
      PendingFailedLocked(batch.pending,
                          "no row is written until it takes the marks of the rows sent; the rows it holds stay in it",
                          log);
      failed(std::string(), TFailure::None, log);
      continue;
    }
    if (batch.result == TBatch::rRetry) {
      failed(batch.message,
             batch.diskFull ? TFailure::DiskFull : batch.locked ? TFailure::Locked : TFailure::CannotWrite, log);
      continue;
    }
    FinishBatchLocked(batch, log);
    const bool landed = std::find_if(batch.outcomes.begin(), batch.outcomes.begin() + static_cast<long>(batch.applied),
                                     [](TOutcome o) { return o == TOutcome::Landed || o == TOutcome::LandedBefore; }) !=
                        batch.outcomes.begin() + static_cast<long>(batch.applied);
    const bool wasFailing = fFailing && landed;
    if (landed) {
      fFailing = false;
      fFailure = TFailure::None;
    }
    const bool drained = NothingWaitsLocked();
    const uint64_t droppedInSpell = drained ? fDroppedInSpell : 0;
    if (drained) fDroppedInSpell = 0;
    if (wasFailing) delay = fFirstRetry;
    if (landed) lockDelay = kFirstLockRetry;
    const bool flushers = fFlushers > 0;
    g.unlock();
    if (flushers) fProgress.notify_all();
    LogLines(log);
    if (wasFailing) {
      lastMessage.clear();
      if (reportedFull) ReportDiskFull(kWriterName, false);
      reportedFull = false;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - spellStart).count();
      CallLog(OnLog, "Event store: the database takes rows again after %d s", static_cast<int64_t>(seconds));
    }
    if (droppedInSpell)
      CallLog(OnLog, "Event store: %d alarm or charge starts were not kept while the database could not be written",
              static_cast<int64_t>(droppedInSpell));
    g.lock();
  }
}

void TStoreWriter::Maintain(std::unique_lock<std::mutex>& g) {
  fMaintenanceWanted = false;
  std::optional<TDataStore::TListMaintenance> work;
  bool again = false;
  {
    TDataStoreAccess store = TakeStore(g, nullptr);
    try {
      if (store) work = store->ListMaintenanceDue();
    } catch (const std::exception&) {
      // The file could not be read now (another program's lock): asked again later.
      again = true;
    }
  }
  TLines log;
  g.lock();
  if (again) {
    fMaintenanceWanted = true;
    fMaintenanceRetry = std::chrono::steady_clock::now() + fLongestRetry;
  }
  if (work) {
    // The rows that wait, and those that come while it runs, are kept in the pending file first.
    if (fFile == TFileState::Idle || fFile == TFileState::Behind) KeepPendingLocked(log);
    g.unlock();
    LogLines(log);
    log.clear();
    if (OnMaintaining) OnMaintaining();
    const TDataStore::TMaintenanceResult result = TDataStore::RunListMaintenance(*work, OnLog);
    {
      TDataStoreAccess store = fStore ? fStore(true) : TDataStoreAccess({}, nullptr);
      if (store) store->ListMaintenanceEnded(result);
    }
    g.lock();
    if (result == TDataStore::TMaintenanceResult::Busy) {
      fMaintenanceWanted = true;
      fMaintenanceRetry = std::chrono::steady_clock::now() + fLongestRetry;
    }
  }
  if (NothingWaitsLocked() && fFile != TFileState::Idle) DropPendingLocked(log);
  g.unlock();
  LogLines(log);
  g.lock();
}

// ---- the pending file ----

void TStoreWriter::PendingFailedLocked(const TPendingStatus& aStatus, const std::string& aAfter, TLines& aLog) {
  if (aStatus.what == fPendingFailure) return;
  fPendingFailure = aStatus.what;
  aLog.push_back(plat::Format("Event store: the pending file fails (%s); %s", aStatus.what, aAfter));
}

void TStoreWriter::PendingWorksLocked(const std::string& aWhat, TLines& aLog) {
  if (fPendingFailure.empty()) return;
  fPendingFailure.clear();
  aLog.push_back(plat::Format("Event store: the pending file %s %s again", fPending.Path(), aWhat));
}

void TStoreWriter::KeepPendingLocked(TLines& aLog) {
  // Appended into the room the file holds; rewritten whole only when it cannot be appended to (a
  // line it could not cut back, numbers that ran out, a write it holds after one it does not).
  TPendingStatus status;
  if (fPending.Appendable()) status = fPending.KeepAll(fOld, fWaiting, fEventIds);
  const bool rewrite = !fPending.Appendable() || (!status.ok && (status.error == EINVAL || status.error == ERANGE));
  if (rewrite) status = fPending.Rewrite(fOld, fWaiting, fEventIds);
  if (!status.ok) {
    if (fFile != TFileState::NotesOwed) fFile = TFileState::Behind;
    fFileRetry = std::chrono::steady_clock::now() + fFirstRetry;
    PendingFailedLocked(status, "rows it does not hold wait in memory only until it takes them", aLog);
    return;
  }
  // A rewrite holds no line of what landed: no note is owed any more.
  if (rewrite) fUnnoted.clear();
  if (rewrite || fFile != TFileState::NotesOwed) fFile = TFileState::Keeping;
  PendingWorksLocked("keeps the waiting rows", aLog);
  ReserveLocked(aLog);
}

void TStoreWriter::SettleNotesLocked(TLines& aLog) {
  // The notes owed, made now; else a new file without what landed. The file is never emptied
  // while a write waits: it is the only copy of what it holds that the database lacks.
  const TPendingStatus noted = fPending.Done(fUnnoted);
  if (noted.ok) {
    fUnnoted.clear();
    fFile = TFileState::Behind;
    PendingWorksLocked("takes notes", aLog);
    KeepPendingLocked(aLog);
    return;
  }
  const TPendingStatus status = fPending.Rewrite(fOld, fWaiting, fEventIds);
  if (status.ok) {
    fUnnoted.clear();
    fFile = TFileState::Keeping;
    fPendingFailure.clear();
    aLog.push_back(plat::Format("Event store: the pending file %s is rewritten with the %d waiting rows",
                                fPending.Path(), static_cast<int64_t>(WaitingLocked())));
    ReserveLocked(aLog);
    return;
  }
  fFileRetry = std::chrono::steady_clock::now() + fFirstRetry;
  PendingFailedLocked(status, "no row is written until it takes the notes of those that landed, or can be rewritten",
                      aLog);
}

void TStoreWriter::DropPendingLocked(TLines& aLog) {
  // Nothing waits: every write the file holds is in the database, noted or not.
  const TPendingStatus status = fPending.Clear();
  if (!status.ok) {
    // What it holds landed; notes still owed stay owed until it takes them or is emptied.
    if (fFile != TFileState::NotesOwed) fFile = TFileState::Idle;
    PendingFailedLocked(status, "it still holds rows that landed", aLog);
    return;
  }
  fFile = TFileState::Idle;
  fUnnoted.clear();
  // Room for the next spell, taken while the disk still has it.
  ReserveLocked(aLog);
}

off_t TStoreWriter::RoomWantedLocked() const {
  // Every write of the bound at the longest line seen, with an episode's row each; at least short
  // labels.
  const size_t line = std::max<size_t>(fLongestLine, 256);
  return std::min<off_t>(static_cast<off_t>(fMaxWaiting * (line + kRowRoom)), kMostReserve);
}

void TStoreWriter::ReserveLocked(TLines& aLog) {
  fReserveWanted = false;
  const TPendingStatus status = fPending.Reserve(RoomWantedLocked());
  if (status.ok) {
    fReserveFailure.clear();
    return;
  }
  // Tried again while the file fills its room, at most as often as a failed write.
  fReserveWanted = true;
  fReserveRetry = std::chrono::steady_clock::now() + fLongestRetry;
  if (status.what == fReserveFailure) return;
  fReserveFailure = status.what;
  // The rows it holds stay in it; only more of them may find no room.
  aLog.push_back(plat::Format("Event store: no room could be reserved for the pending file (%s); the rows it holds "
                              "stay in it, and those that come are kept while the disk takes them",
                              status.what));
}
