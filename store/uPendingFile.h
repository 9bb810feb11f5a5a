#pragma once
// TPendingFile: the file beside the event database ("quellmark.db3-pending") that keeps the writes
// the store's writer has not landed yet, so that a program stopped, killed or cut from its power
// meanwhile writes them at its next start. A header line, then one line a write (TStoreWrite), the
// notes of writes that landed since they were kept ("D"), and the event row of every charge
// episode whose steps may wait ("R"), so that a step finds its row across a stop.
//
// Every call says what it did (TPendingStatus); a keep that did not land is never taken as one.
// The file is rewritten whole (a temporary file beside it, synced and renamed over it; an empty
// one in place, into its reserved room), so a line that a stop cut short is never followed by new
// ones, and a rewrite that fails leaves the old file as it was. Room for the writer's bound is
// reserved while the disk has it, so that a full disk still takes the waiting rows. Appends are
// made durable by a sync (Unsynced/SyncFd), which the writer runs off its mutex.
//
// At start, Take reads what an earlier run left: at most its bound of waiting writes in memory; the
// rest waits on disk and comes with TakeBeyond as room frees. A line is taken only when it is whole,
// every field is in its range and its text is UTF-8; the rest is refused and counted, as are notes
// of writes the file does not hold and writes missing between those it holds.
//
// Threads: none of its own, no lock of its own. Its one owner (the writer) calls it under the
// writer's mutex; SyncFd only touches a descriptor the owner took under that mutex, which only the
// owner's own thread replaces or closes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Format.h"
#include "store/qmAlarms.h"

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
  // The order in which the writes came; the pending file notes the writes that landed by it. A file
  // holds numbers up to kMaxSeq, so that the writer that reads it numbers on (up to twice that)
  // without ever coming round.
  uint64_t Seq = 0;
  static constexpr uint64_t kMaxSeq = uint64_t{1} << 52;
  // Alarm events.
  std::string BatteryLabel, StringLabel, CellLabel, AlarmType;
  int32_t BatteryNo = 0, StringNo = 0, BlkFr = 0, BlkTo = 0, ProbeNumber = 0;
  int64_t TimeStamp = 0;
  float HighLimit = 0, LowLimit = 0, Value = 0;
  bool UserEnded = false;
  // Closes: the end style, and the log line with the count ("%d") once it landed.
  TQmEndStyle Style = esEndedBySystem;
  std::string LandedLog;
  // Charge episodes: the writer's key of the episode (1 up), its battery, type and totals.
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
// reason, on anything that is not such a line (a field out of its range, text that is not UTF-8);
// it never reads beyond the text.
std::string EncodeStoreWrite(const TStoreWrite& aWrite);
bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError);
// At least the length of EncodeStoreWrite(aWrite), without making the line.
size_t EncodedSizeBound(const TStoreWrite& aWrite);
// A close's log line that the file carries: at most one "%d" and no other directive.
bool IsCountLogLine(std::string_view aText);

// What a call on the file did: ok, or the system's error and what failed.
struct TPendingStatus {
  bool ok = true;
  int error = 0;         // errno of the call that failed
  std::string what;      // "writing ...: No space left on device"
  static TPendingStatus Failed(std::string aWhat, int aError);
};

class TPendingFile {
 public:
  static constexpr std::string_view kHeader = "quellmark pending rows 1";
  // The longest line read; a longer one is refused (and skipped up to its end).
  static constexpr size_t kMaxLine = 1 << 20;

  explicit TPendingFile(std::string aPath);
  ~TPendingFile();
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  const std::string& Path() const { return fPath; }

  // ---- at start ----
  struct TTaken {
    TPendingStatus status;            // opening, reading and rewriting the file
    std::vector<TStoreWrite> writes;  // the first writes that wait, at most the bound, in order;
                                      // the first one is marked Once
    std::map<int32_t, int32_t> episodeRows;  // episode -> its charge event row
    size_t beyond = 0;     // waiting writes beyond the bound, left on disk
    size_t refused = 0;    // lines not taken
    size_t missing = 0;    // writes missing between those the file holds
    std::string firstRefusal;  // why the first refused line was refused
    uint64_t lastSeq = 0;      // the highest write number the file holds
    int32_t lastEpisode = 0;   // the highest episode key it names
    bool foreign = false;      // no pending file of this program: left aside as <file>.bad
  };
  // Opens (creating) the file and takes what an earlier run left in it (see the top). The file is
  // then rewritten whole with the waiting writes and the rows of their episodes; when that fails
  // the old file stays as it was (Stale) and the status says why.
  TTaken Take(size_t aBound);
  // Up to aCount of the writes that wait on disk beyond the bound, in order.
  std::vector<TStoreWrite> TakeBeyond(size_t aCount, TPendingStatus& aStatus);
  // Writes beyond the bound still on disk.
  size_t Beyond() const { return fBeyond.count; }

  // ---- keeping ----
  // The file holds rows that no longer are all its owner's (a rewrite failed): nothing may be
  // appended until Rewrite lands.
  bool Stale() const { return fStale; }
  // Rewrites the whole file: aHead (lines, each ending in "\n"), then the writes beyond the bound
  // still on disk, then aTail. On failure the old file is left as it was.
  TPendingStatus Rewrite(std::string_view aHead, std::string_view aTail);
  // Appends one line (without its "\n"); a line cut short is cut back. Refused while Stale.
  TPendingStatus Append(std::string_view aLine);
  // Nothing waits any more: the file is emptied and its room reserved again.
  TPendingStatus Clear();
  // Keeps aBytes of room for the file (with its size unchanged) while the disk has it.
  TPendingStatus Reserve(off_t aBytes);
  off_t Reserved() const { return fReserved; }
  // The file's size, as this object wrote it.
  off_t Size() const { return fSize; }

  // ---- durability ----
  // The descriptor whose appends are not yet synced (-1: none), and clears the mark. The owner
  // calls it under its mutex and syncs with SyncFd off it.
  int TakeUnsynced();
  bool Unsynced() const { return fUnsynced && fFd >= 0; }
  static TPendingStatus SyncFd(int aFd, const std::string& aPath);

  void Close();

 private:
  struct TBeyond {
    int fd = -1;       // fFd (the earlier run's file while Stale)
    off_t offset = 0;  // where the next line beyond the bound begins
    off_t end = 0;
    size_t count = 0;
    uint64_t landed = 0;     // lines of writes up to this number are no longer waiting
    uint64_t maxSeq = 0;     // the highest write number before offset
  };
  TPendingStatus OpenFile();
  TPendingStatus WriteWhole(int aFd, std::string_view aText);

  std::string fPath;
  int fFd = -1;
  off_t fSize = 0;
  off_t fReserved = 0;
  bool fStale = false;
  bool fUnsynced = false;
  TBeyond fBeyond;
};
