// The controller's event store: its opening, the accesses and their waits, the writer's attempts,
// a replaced file and the database's move (see QMControlStore.h for its locks).

#include "control/QMControlStore.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/base/DiskFull.h"
#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
#include "lib/crashreport/qixTools.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"

namespace fs = std::filesystem;

TControlStore::TControlStore() = default;
TControlStore::~TControlStore() = default;

void TControlStore::StartWriter(const std::string& aPendingFile) {
  fWriter = std::make_unique<TStoreWriter>([this](bool aWait) { return ForWriter(aWait); }, aPendingFile);
  fWriter->OnLog = GlobalLogProc();
  // An older file's alarm list takes its indexes from the writer, beside the monitoring.
  fWriter->WantMaintenance();
  fWriter->Start();
}

size_t TControlStore::StopWriter(std::chrono::milliseconds aWait) { return fWriter ? fWriter->Stop(aWait) : 0; }

void TControlStore::Close() {
  std::lock_guard g(fLock);
  fStore.reset();
}

TDataStoreAccess TControlStore::Access() {
  std::unique_lock lock(fLock);
  TDataStore* store = fStore.get();
  return TDataStoreAccess(std::move(lock), store);
}

TDataStoreAccess TControlStore::AccessFor(std::chrono::milliseconds aWait, std::chrono::milliseconds aBusyWait) {
  const auto until = std::chrono::steady_clock::now() + aWait;
  for (;;) {
    // Polled rather than try_lock_for, which waits where ThreadSanitizer cannot see the lock taken.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!qix::TryLockWithin(fLock, std::max(left, std::chrono::milliseconds(0))))
      return TDataStoreAccess(std::unique_lock(fLock, std::defer_lock), nullptr);
    TDataStoreAccess::TLock lock(fLock, std::adopt_lock);
    if (!fOpening && (!fStore || !fStore->FileReplaced())) {
      TDataStoreAccess access(std::move(lock), fStore.get());
      if (aBusyWait != kStoreReadWait) access.LimitBusyWait(aBusyWait);
      return access;
    }
    // Another program put another file in the database's place: the writer opens it (its opening
    // may wait for that program's lock, which a reader must not do while it holds the store), and
    // the reader waits for it as long as it may; so while the writer opens it.
    uint64_t seen = 0;
    {
      std::lock_guard g(fSwapLock);
      seen = fSwaps;
    }
    lock.unlock();
    if (fWriter) fWriter->WantStore();
    std::unique_lock g(fSwapLock);
    if (!fSwapped.wait_until(g, until, [&] { return fSwaps != seen; }))
      return TDataStoreAccess(std::unique_lock(fLock, std::defer_lock), nullptr);
  }
}

void TControlStore::NoteSwapped() {
  {
    std::lock_guard g(fSwapLock);
    ++fSwaps;
  }
  fSwapped.notify_all();
}

bool TControlStore::OnWindowThread() {
  const std::shared_ptr<plat::IMessageSink> window = plat::MainWindow();
  return window && window->IsReceiverThread();
}


bool TControlStore::Flush(std::chrono::milliseconds aTimeout) {
  return !fWriter || fWriter->Flush(aTimeout);
}

std::unique_ptr<TDataStore> TControlStore::Make(std::chrono::milliseconds aBusyWait) {
  // Through the global routines, so that the store never reaches a log manager already freed.
  auto store = std::make_unique<TDataStore>(File(), aBusyWait, GlobalLogProc());
  // What the alarm list wants made (an older file's indexes, counts another program put wrong),
  // the writer makes beside the monitoring.
  store->OnMaintenanceWanted = [this] {
    if (fWriter) fWriter->WantMaintenance();
  };
  return store;
}

void TControlStore::InstallLocked(std::unique_ptr<TDataStore> aStore) {
  const TDataStore::TFileId file = aStore->FileId();
  fStore = std::move(aStore);
  fDev = file.dev;
  fIno = file.ino;
  fOpen = true;
  fWaits = false;
  fOpenLocked = false;
  NoteSwapped();
}

void TControlStore::Open(std::chrono::milliseconds aBusyWait) {
  std::unique_ptr<TDataStore> store = Make(aBusyWait);
  std::lock_guard g(fLock);
  InstallLocked(std::move(store));
}

void TControlStore::OpenOrWait() {
  try {
    // The start runs on the window's thread: another program's lock is waited for only a moment,
    // and the writer opens the store once it goes.
    Open(kWindowBusyWait);
  } catch (const std::exception& e) {
    // Anything but another program's lock (a file that is no database, a folder in its place)
    // ends the start.
    if (!LockedByAnother(e)) throw;
    {
      std::lock_guard g(fLock);
      fOpenLocked = true;
      fWaits = true;
    }
    const std::string why =
        plat::Format("waits: %s is locked by another program (%s); the program runs, and its rows wait until the "
                     "database can be opened",
                     File(), std::string(e.what()));
    Log("The event store " + why);
    TellOperator("the event store " + why);
  }
}

TControlStore::TRecording TControlStore::Recording() const {
  // Atomics only: the store's lock may be held for seconds by the writer, inside the engine's busy
  // wait on another program's lock, and the window asks every second.
  // A store that waits to be opened: for another program's lock, or for a file it cannot open (one
  // that another program put in its place that is no database).
  if (Waits()) return fOpenLocked ? TRecording::StoreLocked : TRecording::CannotWrite;
  const TStoreWriter::TFailure failure = fWriter ? fWriter->Failure() : TStoreWriter::TFailure::None;
  if (failure == TStoreWriter::TFailure::Locked) return TRecording::StoreLocked;
  if (failure == TStoreWriter::TFailure::DiskFull || IsDiskFull()) return TRecording::DiskFull;
  if (failure != TStoreWriter::TFailure::None) return TRecording::CannotWrite;
  return TRecording::Recorded;
}

void TControlStore::WatchFile() {
  if (!fWriter) return;
  // A store that waits is opened by the writer (asked again, in case it missed the last call).
  if (fWaits) {
    fWriter->WantStore();
    return;
  }
  if (!fOpen) return;
  const std::optional<TDataStore::TFileId> now = TDataStore::FileIdAt(File());
  if (now && now->dev == fDev.load() && now->ino == fIno.load()) return;
  // The writer looks closer (the engine's own check) and opens the path anew.
  fWriter->WantStore();
}

std::string TControlStore::News() const {
  std::lock_guard g(fNewsLock);
  return fNews;
}

void TControlStore::SetNews(const std::string& aNews) {
  std::lock_guard g(fNewsLock);
  fNews = plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", plat::Now()) + ": " + aNews;
}

void TControlStore::SayReplaced(const std::string& aAfter) {
  const std::string news =
      plat::Format("the event database %s was replaced by another program (or removed); the store opened the file "
                   "now at its path",
                   File()) +
      aAfter;
  fReplacedAt = plat::Now().Days();
  ++fReplacements;
  SetNews(news);
  Log("Event store: " + news);
  TellOperator(news);
}

bool TControlStore::ReopenIfReplacedLocked(std::chrono::milliseconds aBusyWait) {
  if (!fStore || !fStore->FileReplaced()) return false;
  // Its writes would be refused ("attempt to write a readonly database") or lost with the old file,
  // and its reads would not be what the path holds.
  fStore.reset();
  fOpen = false;
  NoteSwapped();
  std::string after;
  try {
    Open(aBusyWait);
    after = ", and the rows that wait are written into it";
  } catch (const std::exception& e) {
    fOpenLocked = LockedByAnother(e);
    fWaits = true;
    fOpenError = e.what();
    after = plat::Format(", which cannot be opened yet (%s); the rows wait until it can be", std::string(e.what()));
    if (fWriter) fWriter->WantStore();
  }
  SayReplaced(after);
  return true;
}

TDataStoreAccess TControlStore::ForWriter(bool aWait) {
  std::unique_lock lock(fLock, std::defer_lock);
  if (!aWait) {
    // At once, or not now: the writer keeps its rows in the pending file before it waits.
    if (lock.try_lock() && fStore && !fStore->FileReplaced())
      return TDataStoreAccess(std::move(lock), fStore.get());
    if (lock.owns_lock()) lock.unlock();
    return TDataStoreAccess(std::move(lock), nullptr);
  }
  lock.lock();
  const bool replaced = fStore && fStore->FileReplaced();
  if (replaced || (!fStore && fWaits)) {
    if (replaced) {
      // Its writes would be refused ("attempt to write a readonly database") or lost with the old
      // file, and its reads would not be what the path holds.
      fStore.reset();
      fOpen = false;
    }
    // Opened with the store's lock let go: the opening may wait for another program's lock, which
    // the pages must not wait behind (they wait for the opening's end instead).
    fOpening = true;
    lock.unlock();
    std::unique_ptr<TDataStore> fresh;
    std::string error;
    bool locked = false;
    try {
      fresh = Make(kStoreReadWait);
    } catch (const std::exception& e) {
      error = e.what();
      locked = LockedByAnother(e);
    }
    lock.lock();
    fOpening = false;
    // Unless another store took its place meanwhile (a move of the database from the window).
    if (!fStore) {
      if (fresh) {
        InstallLocked(std::move(fresh));
        if (replaced) {
          SayReplaced(", and the rows that wait are written into it");
        } else {
          Log("The event store is open; the rows that waited are written");
          TellOperator("the event store is open; the rows that waited are written");
        }
      } else {
        fOpenLocked = locked;
        fWaits = true;
        if (replaced) {
          fOpenError = error;
          SayReplaced(plat::Format(", which cannot be opened yet (%s); the rows wait until it can be", error));
        } else if (!locked && fOpenError != error) {
          // Still locked: the writer tries again. Another failure is said once, and tried again too.
          fOpenError = error;
          LogFmt("Event store: the database cannot be opened yet: %s", fOpenError);
        }
        NoteSwapped();
      }
    }
  }
  TDataStore* store = fStore.get();
  const bool lockedOut = !store && fWaits && fOpenLocked;
  return TDataStoreAccess(std::move(lock), store, lockedOut);
}


void TControlStore::Move(const std::string& aNewFilename, bool aKeepOriginal) {
  const bool window = OnWindowThread();
  const std::chrono::milliseconds busyWait = window ? kWindowBusyWait : kStoreReadWait;
  std::unique_lock g(fLock, std::defer_lock);
  if (!window)
    g.lock();
  else if (qix::TryLockWithin(fLock, kStoreMoveWait))
    g = std::unique_lock(fLock, std::adopt_lock);
  else
    throw EStoreBusy("The event database is busy (its writer waits for another program's lock); nothing was "
                     "copied or moved, try again later");
  // The copy is of the database at the path, also when another program put its own there.
  ReopenIfReplacedLocked(busyWait);
  if (!fStore) throw std::runtime_error("DataStore does not exist, cannot backup.");
  const fs::path live(fFile);
  const fs::path target(aNewFilename);
  if (aNewFilename.empty()) throw std::runtime_error("No file name given for the copy of the event database.");
  std::error_code ec;
  const bool same = fs::exists(target, ec) ? fs::equivalent(live, target, ec)
                                            : fs::weakly_canonical(live, ec) == fs::weakly_canonical(target, ec);
  if (same) throw std::runtime_error("Cannot copy the event database onto itself: " + aNewFilename);

  const fs::path folder = target.parent_path();
  if (!folder.empty() && !plat::ForceDirectories(folder))
    throw std::runtime_error("Could not create directory: " + folder.string());
  // The store stays open: the engine copies the database as committed, from one read transaction,
  // so never a file that another program is changing, and a copy that would have to wait longer
  // for another program's lock than busyWait is refused (EStoreBusy) with nothing copied.
  if (aKeepOriginal) {
    fStore->CopyTo(aNewFilename, busyWait);
    return;
  }
  // A move: nobody else writes the file from the copy to its deletion, so that the copy holds all
  // the deleted file held.
  fStore->HoldWrites(busyWait);
  try {
    fStore->CopyTo(aNewFilename, busyWait);
  } catch (...) {
    fStore->ReleaseWrites();
    throw;
  }
  if (!fs::remove(live, ec)) {
    fStore->ReleaseWrites();
    throw std::runtime_error("Error deleting original file. " + (ec ? ec.message() : std::string("not found")));
  }
  fStore.reset();
  fOpen = false;
  // A new, empty database.
  try {
    Open(busyWait);
  } catch (const std::exception& e) {
    // The store's writer opens it, as after a start that met another program's lock; the rows
    // wait until then.
    fOpenLocked = LockedByAnother(e);
    fWaits = true;
    if (!fOpenLocked) LogException(e);
    LogFmt("The event store could not be opened again after the copy (%s); its rows wait until it can be",
           std::string(e.what()));
    if (fWriter) fWriter->WantStore();
  }
}
