// TStoreWriter and its pending file: what the file holds of the waiting writes (TFileState) and the
// steps that alone change it: keep every waiting write (appended, or the file rewritten whole), settle
// the notes owed, empty it when nothing waits, reserve its room, forget the event rows of another
// file, and say a failure of the file once until it works again. The file is the durable copy of
// what it holds: emptied only when nothing waits, replaced only by a rewrite of every waiting write.
// All of it runs under the writer's mutex.

#include <algorithm>
#include <cerrno>

#include "store/uStoreWriter.h"

namespace {

// Room for the row of an episode in the pending file, per write.
constexpr size_t kRowRoom = 32;
// The most room the pending file keeps, whatever the labels.
constexpr off_t kMostReserve = off_t{256} << 20;

}  // namespace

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
