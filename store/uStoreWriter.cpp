// TStoreWriter: the queue of the event store's writes, its thread, the retries and what the pending
// file keeps.

#include "store/uStoreWriter.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "core/base/DiskFull.h"

namespace {

constexpr std::string_view kWriterName = "event store";
// Room for a note that a write landed, or for the row of an episode, in the pending file.
constexpr size_t kNoteRoom = 32;
// The most room the pending file keeps, whatever the labels.
constexpr off_t kMostReserve = off_t{256} << 20;

std::string LowerAscii(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

int32_t NextKey(int32_t aKey) { return aKey >= INT32_MAX ? 1 : aKey + 1; }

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
}

std::string RowLine(int32_t aEpisode, int32_t aRow) {
  return "R\t" + std::to_string(aEpisode) + "\t" + std::to_string(aRow);
}

}  // namespace

TStoreWriter::TStoreWriter(TStoreSource aStore, std::string aPendingFile, size_t aMaxWaiting)
    : fStore(std::move(aStore)), fPending(std::move(aPendingFile)), fMaxWaiting(std::max<size_t>(aMaxWaiting, 1)) {}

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

void TStoreWriter::Start() {
  if (fThread.joinable() || fStopped) return;
  TakePendingFile();
  fThread = std::thread([this] { Run(); });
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
    fNextSeq = taken.lastSeq + 1;
    fNextEpisode = NextKey(taken.lastEpisode);
    fEventIds = std::move(taken.episodeRows);
    const size_t waiting = taken.writes.size() + taken.beyond;
    for (TStoreWrite& w : taken.writes) fOld.push_back(std::move(w));
    fQueued = waiting;
    if (waiting) {
      fKeeping = !fPending.Stale() && taken.status.ok;
      fKeepWanted = !fKeeping;
      log.push_back(plat::Format("Event store: %d rows kept from the last run are written first",
                                 static_cast<int64_t>(waiting)));
      if (taken.beyond)
        log.push_back(plat::Format("Event store: %d of them wait in %s until the first %d are written",
                                   static_cast<int64_t>(taken.beyond), file, static_cast<int64_t>(fOld.size())));
    }
    if (!taken.status.ok) PendingFailedLocked(taken.status, log);
    ReserveLocked(log);
  }
  LogLines(log);
}

void TStoreWriter::Stop(std::chrono::milliseconds aGrace) {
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
  int unsynced = -1;
  {
    std::lock_guard g(fLock);
    if (fStopped) return;
    fStopped = true;
    if (!NothingWaitsLocked()) {
      // What still waits is written at the next start.
      if (!fKeeping && !KeepPendingLocked(log))
        log.push_back(plat::Format("Event store: %d waiting rows could not be kept for the next start; they are lost "
                                   "with this stop",
                                   static_cast<int64_t>(fOld.size() + fWaiting.size() + fPending.Beyond())));
      unsynced = fPending.TakeUnsynced();
    }
    if (unsynced >= 0) {
      const TPendingStatus synced = TPendingFile::SyncFd(unsynced, fPending.Path());
      if (!synced.ok) PendingFailedLocked(synced, log);
    }
    fPending.Close();
    fKeeping = false;
  }
  LogLines(log);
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
  Push(std::move(w));
}

void TStoreWriter::CloseActive(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog) {
  TStoreWrite w;
  w.Kind = TStoreWrite::wkCloseActive;
  w.Style = aStyle;
  w.Time = aUtcTime;
  // A log line that the pending file could not carry (another directive than one "%d") is dropped.
  w.LandedLog = IsCountLogLine(aLandedLog) ? std::move(aLandedLog) : std::string();
  Push(std::move(w));
}

int32_t TStoreWriter::ChargeStart(TChargeType aType, TDateTime aLocalStart, int32_t aBattNo,
                                  const std::string& aBattName) {
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeStart;
  w.ChargeType = aType;
  w.Time = aLocalStart;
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

void TStoreWriter::ChargeEnd(int32_t aEpisode, TChargeType aType, TDateTime aLocalStop, double aAmpHours,
                             double aWattHours) {
  if (aEpisode <= 0) return;
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeEnd;
  w.Episode = aEpisode;
  w.ChargeType = aType;
  w.Time = aLocalStop;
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

bool TStoreWriter::Push(TStoreWrite aWrite) {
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
      bool merged = false;
      if (aWrite.Kind == TStoreWrite::wkChargeTotals) {
        // The newest totals of an episode replace those still waiting (not the one being written).
        const auto it = fWaitingTotals.find(aWrite.Episode);
        if (it != fWaitingTotals.end()) {
          // The queue is in the order of its numbers.
          const auto at = std::lower_bound(fWaiting.begin(), fWaiting.end(), it->second,
                                           [](const TStoreWrite& w, uint64_t seq) { return w.Seq < seq; });
          if (at != fWaiting.end() && at->Seq == it->second && !(fApplying && fApplyingSeq == at->Seq)) {
            at->AmpHours = aWrite.AmpHours;
            at->WattHours = aWrite.WattHours;
            aWrite.Seq = at->Seq;
            merged = true;
            // The file's earlier line of this number no longer counts.
            if (fKeeping) ++fNotesSinceKeep;
          }
        }
      }
      if (!merged) {
        aWrite.Seq = fNextSeq++;
        if (aWrite.Kind == TStoreWrite::wkChargeTotals) fWaitingTotals[aWrite.Episode] = aWrite.Seq;
        ++fQueued;
        // The file's room is for the bound of the longest write this run makes; the writer takes
        // more while the disk has it.
        const size_t size = EncodedSizeBound(aWrite);
        if (size > fLongestLine) {
          fLongestLine = size;
          fReserveWanted = true;
        }
      }
      // A line of a number already in the file replaces that write when the file is read.
      if (fKeeping) AppendPendingLocked(EncodeStoreWrite(aWrite), log);
      if (!merged) fWaiting.push_back(std::move(aWrite));
      kept = true;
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

size_t TStoreWriter::Waiting() const {
  std::lock_guard g(fLock);
  return fOld.size() + fWaiting.size() + fPending.Beyond();
}

size_t TStoreWriter::InMemory() const {
  std::lock_guard g(fLock);
  return fOld.size() + fWaiting.size();
}

bool TStoreWriter::Failing() const {
  std::lock_guard g(fLock);
  return fFailing;
}

uint64_t TStoreWriter::Dropped() const {
  std::lock_guard g(fLock);
  return fDropped;
}

// ---- the thread ----

TStoreWriter::TOutcome TStoreWriter::Apply(const TStoreWrite& w, int32_t aEventRow, std::string& aMessage,
                                           bool& aDiskFull, int32_t& aCount) {
  aDiskFull = false;
  aCount = 0;
  try {
    TDataStoreAccess store = fStore ? fStore() : TDataStoreAccess({}, nullptr);
    if (!store) {
      aMessage = "Event store: the database is not open";
      return TOutcome::Retry;
    }
    switch (w.Kind) {
      case TStoreWrite::wkAlarmStart: {
        TAlarmStartEvent start;
        FillAlarmEvent(start, w);
        start.HighLimit = w.HighLimit;
        start.LowLimit = w.LowLimit;
        start.Value = w.Value;
        store->WriteAlarmStart(start, w.Once);
        break;
      }
      case TStoreWrite::wkAlarmEnd: {
        TAlarmEndEvent end;
        FillAlarmEvent(end, w);
        end.UserEnded = w.UserEnded;
        aCount = store->WriteAlarmEnd(end);
        break;
      }
      case TStoreWrite::wkCloseActive:
        aCount = store->WriteCloseActive(w.Style, w.Time);
        break;
      case TStoreWrite::wkChargeStart:
        aCount = store->WriteChargeStart(w.ChargeType, w.Time, w.BatteryNo, w.BatteryName, w.Once);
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
        const bool written =
            w.Kind == TStoreWrite::wkChargeEnd
                ? store->WriteChargeEnd(aEventRow, w.ChargeType, w.Time, w.AmpHours, w.WattHours)
                : store->WriteChargeTotals(aEventRow, w.AmpHours, w.WattHours);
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
  } catch (const EStoreWrite& e) {
    aMessage = e.what();
    aDiskFull = e.DiskFull();
    return e.Transient() ? TOutcome::Retry : TOutcome::GiveUp;
  } catch (const std::exception& e) {
    // The write itself cannot be made (a local time that does not exist, a faulty record).
    aMessage = e.what();
    return TOutcome::GiveUp;
  }
}

bool TStoreWriter::SyncLocked(std::unique_lock<std::mutex>& aLock) {
  const int fd = fPending.TakeUnsynced();
  if (fd < 0) return false;
  // Only this thread replaces or closes the descriptor, so it stays open while the mutex is free.
  aLock.unlock();
  const TPendingStatus synced = TPendingFile::SyncFd(fd, fPending.Path());
  aLock.lock();
  if (!synced.ok) {
    TLines log;
    PendingFailedLocked(synced, log);
    aLock.unlock();
    LogLines(log);
    aLock.lock();
  }
  return true;
}

const TStoreWrite* TStoreWriter::NextLocked(TLines& aLog) {
  if (fOld.empty() && fPending.Beyond() > 0) {
    TPendingStatus status;
    const size_t before = fPending.Beyond();
    std::vector<TStoreWrite> more = fPending.TakeBeyond(fMaxWaiting, status);
    for (TStoreWrite& w : more) fOld.push_back(std::move(w));
    const size_t lost = before - std::min(before, more.size()) - fPending.Beyond();
    if (lost) {
      fFinished += lost;
      aLog.push_back(plat::Format("Event store: %d rows kept from the last run could not be read back from %s; they "
                                  "are lost",
                                  static_cast<int64_t>(lost), fPending.Path()));
    }
    if (!status.ok) PendingFailedLocked(status, aLog);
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
  std::chrono::steady_clock::time_point spellStart;
  std::unique_lock g(fLock);
  auto logOffLock = [&](const TLines& aLines) {
    g.unlock();
    LogLines(aLines);
    g.lock();
  };
  while (!fStopRequested) {
    // What was appended to the pending file is durable before anything else lands: a note that a
    // write landed is on disk before the next write commits (so only the first write after the
    // last note can have landed without one), and a row kept while the database fails survives a
    // power cut.
    if (SyncLocked(g)) continue;
    TLines log;
    const uint64_t finishedBefore = fFinished;
    const TStoreWrite* next = NextLocked(log);
    if (fReserveWanted && !fFailing) {
      // Room for the longer lines, taken while the disk has it.
      fReserveWanted = false;
      ReserveLocked(log);
    }
    // The file holds every waiting write (and no landed one) before a write may land; a rewrite
    // that failed is tried again after a while.
    if (next && fKeepWanted && !fFailing && std::chrono::steady_clock::now() >= fNextKeepTry) KeepPendingLocked(log);
    if (!log.empty()) {
      if (fFinished != finishedBefore && fFlushers) fProgress.notify_all();
      logOffLock(log);
      continue;
    }
    if (!next) {
      fWriterIdle = true;
      fWork.wait(g, [&] {
        return fStopRequested || !fOld.empty() || !fWaiting.empty() || fPending.Beyond() > 0 || fPending.Unsynced() ||
               fReserveWanted;
      });
      fWriterIdle = false;
      continue;
    }
    // The write stays where it is while it is written: only this thread takes writes out of the
    // queue, and a merge of totals never touches the one being written.
    const TStoreWrite& write = *next;
    const bool fromOld = !fOld.empty();
    const TStoreWrite::TKind kind = write.Kind;
    const uint64_t seq = write.Seq;
    const int32_t episode = write.Episode;
    const bool step = kind == TStoreWrite::wkChargeTotals || kind == TStoreWrite::wkChargeEnd;
    int32_t row = 0;
    if (step) {
      const auto it = fEventIds.find(episode);
      if (it != fEventIds.end()) row = it->second;
    }
    // The steps of an episode whose row was said missing are not written, and not said again.
    const bool lost = step && row == 0 && fLostEpisodes.count(episode);
    fApplying = true;
    fApplyingSeq = seq;
    g.unlock();
    std::string message;
    bool diskFull = false;
    int32_t count = 0;
    const TOutcome outcome = lost ? TOutcome::Skip : Apply(write, row, message, diskFull, count);
    // What a write's landing says is in the log before Flush sees it landed.
    if (outcome == TOutcome::GiveUp) CallLog(OnLog, "%s; the row is given up", message);
    if (outcome == TOutcome::Landed && !write.LandedLog.empty()) CallLog(OnLog, write.LandedLog, int64_t{count});
    g.lock();
    fApplying = false;
    if (outcome == TOutcome::Retry) {
      const bool first = !fFailing;
      if (first) {
        fFailing = true;
        spellStart = std::chrono::steady_clock::now();
      }
      // From now on a program stopped or killed while the writes wait finds them at its next start.
      const bool kept = fKeeping || KeepPendingLocked(log);
      const size_t waiting = fOld.size() + fWaiting.size() + fPending.Beyond();
      g.unlock();
      LogLines(log);
      if (first || message != lastMessage)
        CallLog(OnLog,
                kept ? "%s; kept with %d waiting rows and written when the database takes them"
                     : "%s; %d waiting rows wait in memory only and are written when the database takes them",
                message, static_cast<int64_t>(waiting));
      lastMessage = message;
      if (diskFull && !reportedFull) ReportDiskFull(kWriterName, true, message);
      reportedFull = reportedFull || diskFull;
      g.lock();
      // The wait before the next try; the rows kept meanwhile are synced as they come.
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!fStopRequested) {
        if (SyncLocked(g)) continue;
        fWriterIdle = true;
        const bool woken = fWork.wait_until(g, until, [&] { return fStopRequested || fPending.Unsynced(); });
        fWriterIdle = false;
        if (!woken) break;
      }
      delay = std::min(delay * 2, fLongestRetry);
      continue;
    }
    // Landed, given up or skipped: either way it leaves the queue.
    if (fromOld)
      fOld.pop_front();
    else
      fWaiting.pop_front();
    ++fFinished;
    if (kind == TStoreWrite::wkChargeTotals) {
      const auto it = fWaitingTotals.find(episode);
      if (it != fWaitingTotals.end() && it->second == seq) fWaitingTotals.erase(it);
    }
    switch (kind) {
      case TStoreWrite::wkChargeStart:
        if (outcome == TOutcome::Landed && count > 0) {
          fEventIds[episode] = count;
          if (fKeeping) AppendPendingLocked(RowLine(episode, count), log);
        } else {
          fLostEpisodes.insert(episode);
        }
        break;
      case TStoreWrite::wkChargeTotals:
        if (outcome == TOutcome::GiveUp) fLostEpisodes.insert(episode);
        break;
      case TStoreWrite::wkChargeEnd:
        fEventIds.erase(episode);
        fLostEpisodes.erase(episode);
        break;
      default: break;
    }
    if (fKeeping || fKeepWanted || fPending.Stale()) {
      if (NothingWaitsLocked()) {
        DropPendingLocked(log);
      } else if (fKeeping) {
        AppendPendingLocked("D\t" + std::to_string(seq), log);
        ++fNotesSinceKeep;
        // Notes and replaced totals grow the file; past as many as wait, it is rewritten whole.
        if (fNotesSinceKeep > fOld.size() + fWaiting.size() + fPending.Beyond() + 1000) KeepPendingLocked(log);
      }
    }
    const bool wasFailing = fFailing && outcome == TOutcome::Landed;
    if (outcome == TOutcome::Landed) fFailing = false;
    const bool drained = NothingWaitsLocked();
    const uint64_t droppedInSpell = drained ? fDroppedInSpell : 0;
    if (drained) fDroppedInSpell = 0;
    if (wasFailing) delay = fFirstRetry;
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

// ---- the pending file ----

void TStoreWriter::PendingFailedLocked(const TPendingStatus& aStatus, TLines& aLog) {
  if (aStatus.what == fPendingFailure) return;
  fPendingFailure = aStatus.what;
  aLog.push_back(plat::Format("Event store: the pending file fails (%s); the rows that wait are kept in memory and "
                              "lost if the program stops before they are written",
                              aStatus.what));
}

void TStoreWriter::AppendPendingLocked(const std::string& aLine, TLines& aLog) {
  const TPendingStatus status = fPending.Append(aLine);
  if (status.ok) return;
  // The file no longer holds every waiting write: it is rewritten whole before the next attempt.
  fKeeping = false;
  fKeepWanted = true;
  PendingFailedLocked(status, aLog);
}

bool TStoreWriter::KeepPendingLocked(TLines& aLog) {
  std::string head, tail;
  for (const auto& [episode, row] : fEventIds) head += RowLine(episode, row) + "\n";
  for (const TStoreWrite& w : fOld) head += EncodeStoreWrite(w) + "\n";
  for (const TStoreWrite& w : fWaiting) tail += EncodeStoreWrite(w) + "\n";
  const TPendingStatus status = fPending.Rewrite(head, tail);
  if (!status.ok) {
    fKeeping = false;
    fKeepWanted = true;
    fNextKeepTry = std::chrono::steady_clock::now() + fFirstRetry;
    PendingFailedLocked(status, aLog);
    return false;
  }
  if (!fPendingFailure.empty())
    aLog.push_back(plat::Format("Event store: the pending file %s keeps the waiting rows again", fPending.Path()));
  fPendingFailure.clear();
  fKeeping = true;
  fKeepWanted = false;
  fNotesSinceKeep = 0;
  ReserveLocked(aLog);
  return true;
}

void TStoreWriter::DropPendingLocked(TLines& aLog) {
  fKeeping = false;
  fKeepWanted = false;
  fNotesSinceKeep = 0;
  const TPendingStatus status = fPending.Clear();
  if (!status.ok) {
    PendingFailedLocked(status, aLog);
    return;
  }
  // Room for the next spell, taken while the disk still has it.
  ReserveLocked(aLog);
}

void TStoreWriter::ReserveLocked(TLines& aLog) {
  // Every write of the bound at the longest line seen, with a note each; at least short labels.
  const size_t line = std::max<size_t>(fLongestLine, 256);
  const off_t wanted = std::min<off_t>(static_cast<off_t>(fMaxWaiting * (line + kNoteRoom)), kMostReserve);
  const TPendingStatus status = fPending.Reserve(wanted);
  if (!status.ok) PendingFailedLocked(status, aLog);
}
