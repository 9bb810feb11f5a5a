#pragma once
// TPendingFile: the file beside the event database ("quellmark.db3-pending") that keeps the writes
// the store's writer has not landed yet, so that a program stopped, killed or cut from its power
// meanwhile writes them, each once, at its next start. This part owns the file's lines and their
// rules whole: it keeps a write, notes that one landed, replaces a write by a newer one and
// renumbers; the writer hands it writes and never makes a line itself.
//
// The durable copy: the file is the copy of every row it holds that the database lacks. It is never
// emptied, truncated or replaced by a file that holds less until those rows are in the database: a
// rewrite replaces it only by a new file that holds every write that still waits (those in memory
// and those beyond the bound on disk), whole and synced before the rename; it is emptied (Clear) only
// when nothing waits; a line is cut back only when it is a line cut short, never a whole one. When
// it cannot take a mark or a note, it is left as it is (the writer sends nothing more until it
// takes them).
//
// The lines: a header ("quellmark pending rows 2"), then
//  - a write (TStoreWrite): its kind letter, its number, its fields, for a write with a local time
//    (an alarm event, a charge start or end) the zone's offset at it when known (a line without it,
//    as the builds before it wrote, is read with the offset unknown), and two fields of fixed width
//    at its end: the number of the last write of the batch it was last sent to the database in
//    (16 digits, 0 while it was not sent) and the row that it made there (10 digits; alarm and
//    charge starts). A capital letter waits; the small letter says the write landed or no longer
//    waits (a newer one took its place, or it was given up);
//  - "R <episode> <row>": the event row of an episode whose steps wait;
//  - "D <number>", from files of the first version only: every write up to it landed.
//
// The rules, which hold whatever fails in between:
//  - Writes come with rising numbers; a rewrite of the whole file numbers them from 1 again, so
//    every line a run writes stays within what the next start takes (kMaxSeq).
//  - A write that landed is noted in place, in its own line (its letter), never by a new line: a
//    disk that takes no more bytes still takes the note, so the next start never writes it again.
//  - Before a batch of kept writes commits, its lines carry the batch's last number and the rows
//    its starts made, synced (Flight, MarkFlight). A program stopped between the commit and the
//    notes finds the batch so at its next start (TStoreWrite::Once and Row), and the writer asks the
//    database whether it landed by the rows its starts made: the IDs are in the marks, and the
//    database never gives an ID twice once a row with it was committed.
//  - A newer write of an episode's totals is appended and the older one's letter changed; at start
//    only the newest totals line of an episode is taken (when it waits), whatever else the file
//    holds: an older one whose note failed never comes after a newer one that landed.
//  - Nothing is appended after a line a stop cut short: the cut is trimmed first.
//  - What a stop leaves is read at start, at most a bound of waiting writes into memory and the rest
//    later from the file (TakeBeyond); a line is taken only when it is whole, every field is in its
//    range and its text is UTF-8; the rest is refused and counted, as are writes missing between
//    those the file holds. Files of the first version (header "... 1") are read as well: there the
//    first waiting write after the last note may have landed without one (Once, no row).
//
// Room for the writer's bound is reserved past the file's end while the disk has it, so that a full
// disk still takes the waiting rows. Every call says what it did (TPendingStatus); a keep that did
// not land is never taken as one, and a write the file does not hold is said so (Holds).
//
// Threads: none of its own, no lock of its own. Its one owner (the writer) calls it under the
// writer's mutex; MarkFlight and SyncFd only touch a descriptor that the owner took under that
// mutex and that only the owner's own thread replaces or closes.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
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
    wkChargeStart,  // a qualified episode's charge event from Time (local, UtcOffset)
    wkChargeTotals, // the episode's totals
    wkChargeEnd,    // the episode's totals and its end at Time (local, UtcOffset)
  };
  TKind Kind = wkAlarmStart;
  // The order in which the writes came (the writer's; the file keeps numbers of its own). A file
  // holds numbers up to kMaxSeq.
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
  // Alarm events and charge starts and ends: the zone's offset from UTC (seconds east) at the local
  // TimeStamp or Time, which names its instant also in the hour repeated in autumn. Unknown for a
  // write that an older build kept: its UTC is then the local time's as the zone gives it.
  std::optional<int32_t> UtcOffset;
  // The write may have landed already: it was sent in the batch that a stopped program sent last.
  // Row: the row a start of that batch made (0: not known; then a first-version file's rule holds:
  // a start that landed is the last row of its table, as it landed).
  bool Once = false;
  int32_t Row = 0;
  // The writer's: a newer write took its place (it is not written, and leaves in its turn).
  bool Superseded = false;
  // A step of a charge episode after its start (its totals or its end): it names the episode's row.
  bool IsEpisodeStep() const { return Kind == wkChargeTotals || Kind == wkChargeEnd; }
};

// One write as one line of the pending file (no line break in it), and back. aBatch: the number of
// the last write of the batch it was sent in (0: none). Decode fails, with a reason, on anything
// that is not such a line (a field out of its range, text that is not UTF-8); it never reads beyond
// the text. aDone: the line says the write no longer waits (may be null).
std::string EncodeStoreWrite(const TStoreWrite& aWrite, uint64_t aBatch = 0);
bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError, bool* aDone = nullptr,
                      uint64_t* aBatch = nullptr);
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

// The file's steps that touch the disk, for tests that make one of them fail: keeping every waiting
// write at once, appending one, a note in place that writes landed, the marks of a batch before its
// commit, a sync, a rewrite of the whole file through a new one, emptying it, the reservation of its
// room. The function returns the errno to fail with (0: go on); it runs on the owner's threads, with
// or without the owner's mutex held.
enum class TPendingStep : uint8_t { Keep, Append, Note, Mark, Sync, Rewrite, Clear, Reserve };
using TPendingFault = std::function<int(TPendingStep)>;

class TPendingFile {
 public:
  static constexpr std::string_view kHeader = "quellmark pending rows 2";
  static constexpr std::string_view kHeaderV1 = "quellmark pending rows 1";
  // The longest line read; a longer one is refused (and skipped up to its end).
  static constexpr size_t kMaxLine = 1 << 20;

  explicit TPendingFile(std::string aPath);
  ~TPendingFile();
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  const std::string& Path() const { return fPath; }
  // Set before the owner starts (tests).
  void SetFault(TPendingFault aFault) { fFault = std::move(aFault); }

  // ---- at start ----
  struct TTaken {
    TPendingStatus status;            // opening, reading and rewriting the file
    std::vector<TStoreWrite> writes;  // the first writes that wait, at most the bound (and the whole
                                      // batch that may have landed), in order, numbered from 1
    std::map<int32_t, int32_t> episodeRows;  // episode -> its charge event row
    size_t beyond = 0;     // waiting writes beyond the bound, left on disk
    size_t refused = 0;    // lines not taken
    size_t missing = 0;    // writes missing between those the file holds
    std::string firstRefusal;  // why the first refused line was refused
    uint64_t lastSeq = 0;      // the last number given to a waiting write (those beyond included)
    int32_t lastEpisode = 0;   // the highest episode key it names
    bool foreign = false;      // no pending file of this program: left aside as <file>.bad
  };
  // Opens (creating) the file and takes what an earlier run left in it (see the top). The file is
  // then rewritten whole (Rewrite) with the waiting writes (numbered from 1) and the rows of their
  // episodes; when that fails the old file stays as it was, holds its writes and takes new ones
  // after them. A file in which nothing waits is emptied.
  TTaken Take(size_t aBound);
  // Up to aCount of the writes that wait on disk beyond the bound, in order, numbered on.
  std::vector<TStoreWrite> TakeBeyond(size_t aCount, TPendingStatus& aStatus);
  // Writes beyond the bound still on disk.
  size_t Beyond() const { return fBeyond.count; }

  // ---- keeping ----
  // Whether the file holds the write (waiting); writes it does not hold are kept in memory only.
  bool Holds(uint64_t aSeq) const { return fHeld.count(aSeq) != 0; }
  size_t HeldCount() const { return fHeld.size(); }
  // New lines may go at its end (it is sound up to there and its numbers allow more).
  bool Appendable() const { return fAppendable; }
  // Appends aWrite after what the file holds; aRow: the event row of a charge step's episode when
  // the writer knows it (an "R" line goes first when the file does not name that row yet).
  TPendingStatus Append(const TStoreWrite& aWrite, int32_t aRow);
  // Every write of aOld, then aNew (in order, superseded ones left out) that the file does not hold
  // yet is appended (an empty file begins with the header and aRows); those it does not hold must
  // come after those it holds. On failure the file is as it was.
  TPendingStatus KeepAll(const std::deque<TStoreWrite>& aOld, const std::deque<TStoreWrite>& aNew,
                         const std::map<int32_t, int32_t>& aRows);
  // Rewrites the whole file through a new one: aRows, the writes of aOld, those beyond the bound
  // still on disk, those of aNew, numbered from 1. The new file takes the old one's place only
  // whole and synced; on failure the old file is left as it was. The owner passes every write that
  // waits, so that the new file holds at least what the old one held of them.
  TPendingStatus Rewrite(const std::deque<TStoreWrite>& aOld, const std::deque<TStoreWrite>& aNew,
                         const std::map<int32_t, int32_t>& aRows);
  // The writes no longer wait (landed, replaced or given up): their lines are noted in place (a
  // charge start sent in a batch carries its row). Writes the file does not hold are passed over.
  TPendingStatus Done(std::span<const uint64_t> aSeqs);
  // The row of an episode whose start landed without a batch's notes (a first-version line): an "R"
  // line, unless the file names it already.
  TPendingStatus NoteRow(int32_t aEpisode, int32_t aRow);
  // Lines that no longer wait (a whole rewrite leaves them out).
  size_t Dead() const { return fDead; }
  // Nothing waits any more (every write it holds is in the database): the file is emptied, which
  // takes no room. The owner never calls it while a write it holds waits.
  TPendingStatus Clear();
  // Keeps room for aBytes more past the file's end (with its size unchanged) while the disk has
  // it: the lines that come then land in blocks the file holds already, also on a full disk.
  TPendingStatus Reserve(off_t aBytes);
  // The room reserved past the end that the file has not filled yet.
  off_t Room() const { return std::max<off_t>(fReservedEnd - fSize, 0); }
  off_t Size() const { return fSize; }

  // ---- a batch sent to the database ----
  // Where the batch's lines take their notes; empty when the file holds none of the batch's writes.
  struct TFlight {
    int fd = -1;
    std::vector<off_t> at;           // per write of the batch: where its two fields begin (-1: not held)
    std::vector<uint64_t> numbers;   // per write of the batch: its line's number
    const TPendingFault* fault = nullptr;
    std::string path;
    bool empty() const { return fd < 0; }
  };
  // False when a write of aSeqs is held in a line without the two fields (a first-version file):
  // such a write is sent alone, and its landing is synced before the next (TakeUnsynced).
  bool CanFly(uint64_t aSeq) const;
  TFlight Flight(std::span<const uint64_t> aSeqs) const;
  // Off the owner's mutex, before the batch commits: the first aCount writes' lines carry the
  // batch's last number and aRows (0 where none), synced. A failure leaves the batch unsent: it is
  // not committed.
  static TPendingStatus MarkFlight(const TFlight& aFlight, size_t aCount, std::span<const int32_t> aRows);

  // ---- durability ----
  // The descriptor whose appends are not yet synced (-1: none), and clears the mark. The owner
  // calls it under its mutex and syncs with SyncFd off it.
  int TakeUnsynced();
  bool Unsynced() const { return fUnsynced && fFd >= 0; }
  TPendingStatus SyncFd(int aFd) const;

  void Close();

 private:
  // A waiting write's line.
  struct TLineAt {
    off_t offset = 0;
    uint32_t length = 0;  // without its line end
    uint64_t number = 0;  // the file's number of the write
    bool fields = false;  // it carries the two fields (the second version)
    int32_t episode = 0;  // a charge start's episode (its row comes with the batch's notes)
    char letter = 0;      // its kind letter (the note changes it)
  };
  // Where the waiting writes beyond the bound are read from, and what says a line there no longer
  // waits.
  struct TBeyond {
    int fd = -1;       // fFd
    off_t offset = 0;  // where the next line beyond the bound begins
    off_t end = 0;
    size_t count = 0;
    uint64_t landed = 0;     // lines of writes up to this number are no longer waiting (first version)
    uint64_t maxSeq = 0;     // the file's highest number before offset
    uint64_t nextSeq = 0;    // the writer's number of the next one
    std::map<int32_t, off_t> newestTotals;  // episode -> where its newest totals line is (an older file's)
  };
  TPendingStatus OpenFile();
  // The fault a test asked for at this step (0: none).
  int Fault(TPendingStep aStep) const { return fFault ? fFault(aStep) : 0; }
  // Writes aText at the end of the file: all of it, or nothing (a part written is cut back).
  TPendingStatus AppendText(const std::string& aText, TPendingStep aStep);
  // The lines of aWrites at the end of aText, as held from aOffset on; returns the held lines.
  void AddLines(std::string& aText, off_t aBase, const std::deque<TStoreWrite>& aWrites,
                std::vector<std::pair<uint64_t, TLineAt>>& aHeld, uint64_t& aNumber, bool aOnlyNew) const;

  std::string fPath;
  int fFd = -1;
  off_t fSize = 0;         // where the next line goes
  off_t fReservedEnd = 0;  // the file holds blocks up to here
  bool fAppendable = false;
  bool fUnsynced = false;
  uint64_t fLastNumber = 0;  // the file's highest number
  std::map<uint64_t, TLineAt> fHeld;  // the writer's number -> the line of a write that waits
  std::set<int32_t> fRows;            // episodes whose row the file names
  size_t fDead = 0;
  TBeyond fBeyond;
  TPendingFault fFault;
};
