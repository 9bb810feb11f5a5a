// TStoreWriter: the queue of the event store's writes. The queueing calls (any thread) number each
// write, drop the starts beyond the bound (with their ends) and keep ends, closes and totals, and
// append a write to the pending file while it keeps every waiting one; Start takes what an earlier
// run left, Stop keeps what still waits for the next start. The writer's thread is in
// uStoreWriterRun.cpp, a batch's way into the store in uStoreWriterBatch.cpp, what the pending file
// holds of the waiting writes in uStoreWriterPending.cpp; the rules are at the top of uStoreWriter.h.

#include "store/uStoreWriter.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

namespace {

std::string LowerAscii(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

int32_t NextKey(int32_t aKey) { return aKey >= INT32_MAX ? 1 : aKey + 1; }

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
          const TPendingStatus status = fPending.Append(aWrite, aWrite.IsEpisodeStep() ? RowOf(aWrite.Episode) : 0);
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
