// TStoreWriter's thread: Run is the loop of a few steps, each a function below that states its
// rule: sync what was appended to the pending file, take the rows that wait (and tend the file), make
// the alarm list's indexes when wanted, open a store that is wanted, wait for work, write a batch,
// and settle its result (a failure begins or goes on a spell of retries; a landing ends it). The
// store is taken for each batch and let go after it; nothing is logged under the writer's mutex.

#include <algorithm>

#include "core/base/DiskFull.h"
#include "store/uStoreWriter.h"

namespace {

constexpr std::string_view kWriterName = "event store";

}  // namespace

void TStoreWriter::Run() {
  TSpell spell;
  std::unique_lock g(fLock);
  spell.delay = fFirstRetry;
  while (!fStopRequested) {
    // What was appended to the pending file is durable before anything else lands (a row kept while
    // the database fails survives a power cut; a first-version line's note is on disk before the
    // next write commits).
    if (SyncLocked(g)) continue;
    const TStoreWrite* next = nullptr;
    std::chrono::steady_clock::time_point now;
    if (!TakeRowsLocked(g, next, now)) continue;
    if (fMaintenanceWanted && now >= fMaintenanceRetry) {
      Maintain(g);
      continue;
    }
    if (!next) {
      if (fStoreWanted)
        OpenWantedStore(g);
      else
        WaitForWorkLocked(g);
      continue;
    }
    if (fFile == TFileState::NotesOwed) {
      // The notes of what landed are owed: nothing more lands until the file takes them.
      PauseLocked(g, fFileRetry);
      continue;
    }
    WriteBatch(g, spell);
  }
}

void TStoreWriter::LogOffLock(std::unique_lock<std::mutex>& aLock, const TLines& aLines) {
  aLock.unlock();
  LogLines(aLines);
  aLock.lock();
}

void TStoreWriter::PauseLocked(std::unique_lock<std::mutex>& aLock, std::chrono::steady_clock::time_point aUntil) {
  while (!fStopRequested) {
    if (SyncLocked(aLock)) continue;
    fWriterIdle = true;
    const bool woken = fWork.wait_until(aLock, aUntil, [&] { return fStopRequested || fPending.Unsynced(); });
    fWriterIdle = false;
    if (!woken) break;
  }
}

bool TStoreWriter::TakeRowsLocked(std::unique_lock<std::mutex>& aLock, const TStoreWrite*& aNext,
                                  std::chrono::steady_clock::time_point& aNow) {
  TLines log;
  const uint64_t finishedBefore = fFinished;
  aNext = NextLocked(log);
  aNow = std::chrono::steady_clock::now();
  if (fReserveWanted && aNow >= fReserveRetry) ReserveLocked(log);
  if (aNext && fFile == TFileState::NotesOwed && aNow >= fFileRetry) SettleNotesLocked(log);
  if (aNext && fFile == TFileState::Behind && aNow >= fFileRetry) KeepPendingLocked(log);
  if (log.empty()) return true;
  if (fFinished != finishedBefore && fFlushers) fProgress.notify_all();
  LogOffLock(aLock, log);
  return false;
}

void TStoreWriter::OpenWantedStore(std::unique_lock<std::mutex>& aLock) {
  bool open = false, locked = false;
  {
    TDataStoreAccess store = TakeStore(aLock, nullptr);
    open = static_cast<bool>(store);
    locked = store.LockedOut();
    // A store opened now may be on another file, whose alarm list may want its indexes.
    if (open && (!fStoreFile || *fStoreFile != store->FileId())) fMaintenanceWanted = true;
  }
  aLock.lock();
  if (NothingWaitsLocked() && fFile != TFileState::Idle) {
    TLines log;
    DropPendingLocked(log);
    LogOffLock(aLock, log);
  }
  if (open)
    fStoreWanted = false;
  else
    PauseLocked(aLock, std::chrono::steady_clock::now() + (locked ? std::min(fFirstRetry, kLockRetry) : fLongestRetry));
}

void TStoreWriter::WaitForWorkLocked(std::unique_lock<std::mutex>& aLock) {
  fWriterIdle = true;
  auto work = [&] {
    return fStopRequested || !fOld.empty() || !fWaiting.empty() || fPending.Beyond() > 0 || fPending.Unsynced() ||
           fStoreWanted || (fReserveWanted && std::chrono::steady_clock::now() >= fReserveRetry) ||
           (fMaintenanceWanted && std::chrono::steady_clock::now() >= fMaintenanceRetry);
  };
  if (fMaintenanceWanted)
    fWork.wait_until(aLock, fMaintenanceRetry, work);
  else
    fWork.wait(aLock, work);
  fWriterIdle = false;
}

void TStoreWriter::WriteBatch(std::unique_lock<std::mutex>& aLock, TSpell& aSpell) {
  // The batch stays where it is while it is written: only this thread takes writes out of the
  // queue, and a newer write never replaces one of the batch.
  TBatch batch;
  TakeBatchLocked(batch);
  fApplying = true;
  fApplyingLast = batch.seqs.back();
  {
    TDataStoreAccess store = TakeStore(aLock, &batch);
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
  aLock.lock();
  fApplying = false;
  SettleBatchLocked(aLock, batch, aSpell);
}

void TStoreWriter::SettleBatchLocked(std::unique_lock<std::mutex>& aLock, const TBatch& aBatch, TSpell& aSpell) {
  TLines log;
  switch (aBatch.result) {
    case TBatch::rWrittenElsewhere: {
      // Not landed where anyone reads: the writes wait again, and their batch is judged by the
      // rows its starts made in the file it went to, so that a copy taken after the commit (which
      // holds them) gets none of them twice.
      const auto appliedEnd = aBatch.seqs.begin() + static_cast<long>(aBatch.applied);
      size_t again = 0;
      for (std::deque<TStoreWrite>* queue : {&fOld, &fWaiting})
        for (TStoreWrite& w : *queue) {
          const auto it = std::find(aBatch.seqs.begin(), appliedEnd, w.Seq);
          if (it == appliedEnd) continue;
          w.Once = true;
          w.Row = aBatch.rows[static_cast<size_t>(it - aBatch.seqs.begin())];
          ++again;
        }
      // The rows go into the pending file too: they wait again.
      if (fFile == TFileState::Idle) KeepPendingLocked(log);
      log.push_back(plat::Format("Event store: %d rows were written into the database's file after another program "
                                 "had put another file in its place; they are written again into the file now at its "
                                 "path",
                                 static_cast<int64_t>(again)));
      LogOffLock(aLock, log);
      return;
    }
    case TBatch::rFileChanged:
      ForgetEventRowsLocked(log);
      fStoreFile = aBatch.file;
      LogOffLock(aLock, log);
      return;
    case TBatch::rOneByOne:
      // One of them cannot be written: sent one by one, it is found and given up alone.
      fOneByOne = aBatch.writes.size();
      return;
    case TBatch::rMarksFailed:
      // Not committed: nothing landed, the file stays as it is, and the batch is sent again (with its
      // marks) once the file takes them.
      PendingFailedLocked(aBatch.pending,
                          "no row is written until it takes the marks of the rows sent; the rows it holds stay in it",
                          log);
      FailedLocked(aLock, aSpell, std::string(), TFailure::None, log);
      return;
    case TBatch::rRetry:
      FailedLocked(aLock, aSpell, aBatch.message,
                   aBatch.diskFull ? TFailure::DiskFull : aBatch.locked ? TFailure::Locked : TFailure::CannotWrite,
                   log);
      return;
    case TBatch::rApplied:
      LandedLocked(aLock, aBatch, aSpell, log);
      return;
  }
}

void TStoreWriter::FailedLocked(std::unique_lock<std::mutex>& aLock, TSpell& aSpell, const std::string& aMessage,
                                TFailure aWhy, TLines& aLog) {
  const bool diskFull = aWhy == TFailure::DiskFull;
  const bool first = !fFailing;
  if (first) {
    fFailing = true;
    aSpell.start = std::chrono::steady_clock::now();
  }
  if (aWhy != TFailure::None)
    fFailure = aWhy;
  else if (fFailure == TFailure::None)
    fFailure = TFailure::CannotWrite;
  // From now on a program stopped or killed while the writes wait finds them at its next start.
  if (fFile == TFileState::Idle || (fFile == TFileState::Behind && std::chrono::steady_clock::now() >= fFileRetry))
    KeepPendingLocked(aLog);
  const size_t waiting = WaitingLocked(), onlyInMemory = OnlyInMemoryLocked();
  aLock.unlock();
  LogLines(aLog);
  if (!aMessage.empty() && (first || aMessage != aSpell.lastMessage)) {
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
  if (!aMessage.empty()) aSpell.lastMessage = aMessage;
  if (diskFull && !aSpell.reportedFull) {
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
  aSpell.reportedFull = aSpell.reportedFull || diskFull;
  aLock.lock();
  // The wait before the next try; the rows kept meanwhile are synced as they come. After another
  // program's lock the attempt itself waited the engine's busy time-out: the next comes soon.
  if (aWhy == TFailure::Locked) {
    PauseLocked(aLock, std::chrono::steady_clock::now() + aSpell.lockDelay);
    aSpell.lockDelay = std::min(aSpell.lockDelay * 2, kLockRetry);
  } else {
    PauseLocked(aLock, std::chrono::steady_clock::now() + aSpell.delay);
    aSpell.delay = std::min(aSpell.delay * 2, fLongestRetry);
  }
}

void TStoreWriter::LandedLocked(std::unique_lock<std::mutex>& aLock, const TBatch& aBatch, TSpell& aSpell,
                                TLines& aLog) {
  FinishBatchLocked(aBatch, aLog);
  const auto appliedEnd = aBatch.outcomes.begin() + static_cast<long>(aBatch.applied);
  const bool landed = std::find_if(aBatch.outcomes.begin(), appliedEnd, [](TOutcome o) {
                        return o == TOutcome::Landed || o == TOutcome::LandedBefore;
                      }) != appliedEnd;
  const bool wasFailing = fFailing && landed;
  if (landed) {
    fFailing = false;
    fFailure = TFailure::None;
  }
  const bool drained = NothingWaitsLocked();
  const uint64_t droppedInSpell = drained ? fDroppedInSpell : 0;
  if (drained) fDroppedInSpell = 0;
  if (wasFailing) aSpell.delay = fFirstRetry;
  if (landed) aSpell.lockDelay = kFirstLockRetry;
  const bool flushers = fFlushers > 0;
  aLock.unlock();
  if (flushers) fProgress.notify_all();
  LogLines(aLog);
  if (wasFailing) {
    aSpell.lastMessage.clear();
    if (aSpell.reportedFull) ReportDiskFull(kWriterName, false);
    aSpell.reportedFull = false;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - aSpell.start).count();
    CallLog(OnLog, "Event store: the database takes rows again after %d s", static_cast<int64_t>(seconds));
  }
  if (droppedInSpell)
    CallLog(OnLog, "Event store: %d alarm or charge starts were not kept while the database could not be written",
            static_cast<int64_t>(droppedInSpell));
  aLock.lock();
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
