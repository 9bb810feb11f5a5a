// TStoreWriter's batches: the first waiting writes taken under the writer's mutex (TakeBatchLocked),
// sent into the store in one transaction off it (SendBatch: a batch that a stopped program may have
// landed judged first by the rows its starts made, the pending file's marks made before the commit,
// a batch that fails for one write's fault sent again one by one), and what landed taken out of the
// queue with its notes in the pending file (FinishBatchLocked). Only the writer's thread runs these.

#include <algorithm>
#include <map>
#include <set>

#include "store/uStoreWriter.h"

namespace {

// Lines of the pending file that no longer wait, beyond those that wait, before it is rewritten.
constexpr size_t kDeadLines = 1000;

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
  // A write that can never land: in a batch of more, the batch is sent again one by one to find it;
  // alone, it is given up.
  auto giveUp = [&](const char* aWhy) {
    if (n > 1) {
      b.result = TBatch::rOneByOne;
      return;
    }
    b.result = TBatch::rApplied;
    b.applied = 1;
    b.outcomes[0] = TOutcome::GiveUp;
    b.messages[0] = aWhy;
  };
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
            if (w.IsEpisodeStep()) {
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
    } else {
      giveUp(e.what());
    }
  } catch (const std::exception& e) {
    // The write itself cannot be made (a local time that does not exist, a faulty record).
    b.applied = 0;
    giveUp(e.what());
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
