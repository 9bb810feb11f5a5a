#pragma once
// TControlStore: the controller's event store ("quellmark.db3"), the one road to it: the store
// under its lock for the program's calls, the bounded waits of readers that must answer in time,
// the store's writer and its attempts, the opening that waits for another program's lock, a file
// that another program put in the database's place, and the move of the database.
//
// Locks: fLock guards every use of the store against its swap: Move holds it for the whole move;
// the writer's attempts and every Access() user hold it while they use the store. Readers that
// find the store's file replaced let it go and wait on the swap condition (fSwapLock, a leaf) for
// the writer to open the new one, at most as long as they may. What the window polls (Waits,
// Recording, Replacements, the file's identity) is atomic and never waits for fLock; the news has
// a leaf lock of its own. In the controller's order: model, grid, store, event queue, log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/QMTypes.h"
#include "store/uDataStoreAccess.h"

class TDataStore;
class TStoreWriter;

class TControlStore {
 public:
  // How long the web handlers wait for the store: the store's own busy time-out.
  static constexpr std::chrono::milliseconds kStoreReadWait{5000};
  // How long the engine may wait for another program's lock on the window's thread: a wait that
  // another program decides must not freeze the window. What runs out is answered busy.
  static constexpr std::chrono::milliseconds kWindowBusyWait{100};
  // Longer than a batch of the writer keeps the store (TStoreWriter::kBatchTime), well under what
  // an operator takes for a frozen window.
  static constexpr std::chrono::milliseconds kStoreMoveWait{400};
  enum class TRecording { Recorded, StoreLocked, DiskFull, CannotWrite };

  TControlStore();
  ~TControlStore();
  TControlStore(const TControlStore&) = delete;
  TControlStore& operator=(const TControlStore&) = delete;

  // The database's path, set once before anything is opened.
  void SetFile(std::string aFile) { fFile = std::move(aFile); }
  const std::string& File() const { return fFile; }

  // At start: the store, or, when another program holds the database locked, a start without it
  // (said in the log and to the operator). Anything else raises.
  void OpenOrWait();
  // Opens the store now, waiting at most aBusyWait for another program's lock; raises.
  void Open(std::chrono::milliseconds aBusyWait);
  // The writer on aPendingFile, started: the rows an earlier run left waiting are written first.
  void StartWriter(const std::string& aPendingFile);
  // No more rows come: what waits is written or kept for the next start; the rows lost.
  size_t StopWriter(std::chrono::milliseconds aWait);
  // The store closed at the controller's end.
  void Close();
  TStoreWriter* Writer() const { return fWriter.get(); }

  TDataStoreAccess Access();
  TDataStoreAccess AccessFor(std::chrono::milliseconds aWait, std::chrono::milliseconds aBusyWait);
  static bool OnWindowThread();
  bool Waits() const { return fWaits.load(); }
  TRecording Recording() const;
  void WatchFile();
  uint64_t Replacements() const { return fReplacements.load(); }
  TDateTime ReplacedAt() const { return TDateTime(fReplacedAt.load()); }
  std::string News() const;
  bool Flush(std::chrono::milliseconds aTimeout);
  // The copy or move of the database (TQMControl::MoveDataStore says its rules).
  void Move(const std::string& aNewFilename, bool aKeepOriginal);

 private:
  // The store for one of the writer's attempts (aWait false: only at once, else nothing), opened
  // first, with its lock let go, when it waits or its file was replaced.
  TDataStoreAccess ForWriter(bool aWait);
  // A store on the database's file (waiting at most aBusyWait for another program's lock), wired
  // to the writer; and put in place, under fLock.
  std::unique_ptr<TDataStore> Make(std::chrono::milliseconds aBusyWait);
  void InstallLocked(std::unique_ptr<TDataStore> aStore);
  // The replacement of the database's file said in the log, on the console and in the news, with
  // what followed.
  void SayReplaced(const std::string& aAfter);
  void SetNews(const std::string& aNews);
  void NoteSwapped();
  // Under fLock: a store whose file is no longer the one at its path is closed and the path opened
  // anew (waiting at most aBusyWait for another program's lock; the store waits for the writer
  // when it cannot be opened), said in the log, on the console, in the news; true when it was
  // replaced. Never while the calling thread holds an access to the store.
  bool ReopenIfReplacedLocked(std::chrono::milliseconds aBusyWait);

  std::string fFile;
  mutable std::recursive_timed_mutex fLock;
  std::unique_ptr<TDataStore> fStore;
  // The database was locked by another program when the store was to be opened: the writer opens
  // it at its next attempt. Written under fLock, read without it (Recording).
  std::atomic<bool> fWaits{false};
  std::string fOpenError;  // the last failure to open it that was logged, other than a lock
  // The last attempt to open it met another program's lock (written under fLock, read without it).
  std::atomic<bool> fOpenLocked{false};
  bool fOpening = false;  // the writer opens the store, its lock let go (under fLock)
  // Readers that found the store's file replaced wait for the writer to open the new one: a count
  // of the store's changes, and its condition.
  std::mutex fSwapLock;
  std::condition_variable fSwapped;
  uint64_t fSwaps = 0;
  // The identity of the file the open store has (for WatchFile, without the store's lock).
  std::atomic<bool> fOpen{false};
  std::atomic<uint64_t> fDev{0}, fIno{0};
  std::atomic<uint64_t> fReplacements{0};
  std::atomic<double> fReplacedAt{0};
  mutable std::mutex fNewsLock;
  std::string fNews;
  // Every row the program writes goes through it; freed before the store.
  std::unique_ptr<TStoreWriter> fWriter;
};
