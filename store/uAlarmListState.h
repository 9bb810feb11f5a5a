#pragma once
// The alarm list's own parts, shared by the event store's sources (uDatastore.cpp, uAlarmList.cpp,
// uAlarmSchema.cpp, uAlarmCsv.cpp) and by nothing else: one statement of the list (TRead), the
// list's schema, what the store knows of the file (TListState), a list of IDs kept in little room
// (TAlarmIdList), a long read of the list (TAlarmSnapshot), the rows of a part of an export
// (TAlarmCsvPart) and the store taken for one of its chunks (Take). Everything here but Take, which takes it, runs under the store's mutex.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/uAlarmQuery.h"
#include "store/uConnectionLock.h"
#include "store/uDatastore.h"

namespace alarmlist {

// A failed step of a list statement: EStoreBusy for another connection's lock, else the engine's
// exception.
[[noreturn]] void Fail(sqlite3* h, int aCode);

// One statement of the list, finalised when it goes: no read outlives the call that made it.
class TRead {
 public:
  // aSeen: told of the statement before it is finished (what a test reads of it).
  TRead(sqlite3* h, const std::string& aSQL, const std::function<void(sqlite3_stmt*)>* aSeen = nullptr);
  ~TRead();
  TRead(const TRead&) = delete;
  TRead& operator=(const TRead&) = delete;

  sqlite3_stmt* Statement() const { return fSt; }
  void Text(int aParam, std::string_view aText) {
    sqlite3_bind_text64(fSt, aParam, aText.data(), aText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void Int(int aParam, int64_t aValue) { sqlite3_bind_int64(fSt, aParam, aValue); }
  // Bound as it is, not copied: the bytes must outlive the statement.
  void Blob(int aParam, std::string_view aBytes) {
    sqlite3_bind_blob64(fSt, aParam, aBytes.data(), aBytes.size(), SQLITE_STATIC);
  }
  void Reset() { sqlite3_reset(fSt); }
  bool Step();
  int64_t Int(int aColumn) const { return sqlite3_column_int64(fSt, aColumn); }
  int Type(int aColumn) const { return sqlite3_column_type(fSt, aColumn); }
  double Real(int aColumn) const { return sqlite3_column_double(fSt, aColumn); }
  // The text of a column of the row, valid until the next step.
  std::string_view TextOf(int aColumn) const;

 private:
  sqlite3* fH;
  const std::function<void(sqlite3_stmt*)>* fSeen;
  sqlite3_stmt* fSt = nullptr;
};

// ---- the schema (uAlarmSchema.cpp) ----
// A start time stored otherwise than the store writes it (another ISO 8601 spelling: a blank or a
// lower-case "t" between date and time, a fraction, a zone, midnight written out, ...), whose bytes
// do not sort as its instant: such rows are indexed apart (IndexAlarmRecordOddStart), found at once,
// and the lists that compare or order start times read them in the column's own collation. The
// text is the index's condition, word for word, which a statement repeats to use that index.
extern const char* const kOddStart;
// True when every name of the list's schema is in the file.
bool ListSchemaComplete(sqlite3* h);
// Makes what is missing of the list's schema in a transaction the caller began (the counts of the
// rows there are with it, or all made again with aRecount).
void MakeListSchema(sqlite3* h, bool aRecount);
// The rows counted, and whether the counts agree with the table (one read, so one state of it);
// aWhy says how they disagree.
bool CountsAgree(sqlite3* h, std::string& aWhy, const std::function<void(sqlite3_stmt*)>* aSeen);

// Groups of AlarmRecordCounts: the block of 4096 IDs, the day of the start time, the type code.
enum TCountKind { ckBlock = 0, ckDay = 1, ckType = 2 };
constexpr int kBlockShift = 12;

// ---- a list of IDs in little room ----
// IDs kept as runs of equal steps (a run of the IDs of a chunk of the table, or of rows in start
// order that came one after another, is one entry), read back from any place.
class TAlarmIdList {
 public:
  void Add(int32_t aId);
  size_t Size() const { return fSize; }
  // Up to aCount IDs from place aFrom on, appended to aOut.
  void Read(size_t aFrom, size_t aCount, std::vector<int32_t>& aOut) const;
  size_t Bytes() const { return fBytes.size() + fMarks.size() * sizeof(TMark); }

 private:
  // A run: its first ID, its step and its length, as three variable-length numbers.
  struct TMark {
    size_t at = 0;     // where the run's entry begins
    size_t place = 0;  // the place of its first ID
  };
  void Flush();
  std::string fBytes;
  std::vector<TMark> fMarks;  // one run in every kMarkEvery, to start reading from
  size_t fSize = 0, fRuns = 0;
  // The run being made.
  int64_t fFirst = 0, fStep = 0, fLength = 0;
};

// The store from its owner for one chunk of a long read (a page, the export); EStoreBusy when it is
// not open.
TDataStoreAccess Take(const std::function<TDataStoreAccess()>& aStore);

}  // namespace alarmlist

// What the list knows of the file, checked again when the file changed otherwise than by this store.
struct TDataStore::TListState {
  int64_t SchemaVersion = -1;  // the file's schema version when the names were last looked at
  bool Ready = false;          // every name of the list's schema is in the file
  int64_t CheckedAt = -1;      // other connections' commits when counts and start times were last checked
  bool CountsTrusted = false;
  bool DaysPlain = false;      // the counts by day are all texts (no start time of another kind)
  bool OddStarts = false;      // start times of other spellings are stored
  std::string CountsWrong;     // why the counts were found wrong (empty: they agree)
  bool MaintenanceAsked = false;
  bool MaintenanceFailed = false;  // the file refused it (read-only): not asked again on this store
  // The last long read of a page no index serves, for the next pages while nothing changed.
  std::string CachedKey;
  TListVersion CachedVersion;
  std::shared_ptr<const alarmlist::TAlarmIdList> Cached;
};

// A long read of the list: the rows of a query in its order, read a chunk at a time.
class TDataStore::TAlarmSnapshot {
 public:
  TQueryArgs Query;
  std::string Key;  // the filter and order, for the list's memory of the last read
  TDataStore::TFileId File;
  TListVersion Began;
  // Where the rows come from: the table in chunks of IDs (after the last ID read, up to the highest
  // at the start), or the few rows an index finds, in one statement: the active alarms, the rows of
  // type codes, or of a range of start times (as stored; bounds taken in or not).
  enum TSource : uint8_t { ssTable, ssActive, ssType, ssRange } Source = ssTable;
  std::vector<std::string> Values;  // the codes, or the range's bounds
  bool HasLo = false, HasHi = false, LoIncl = false, HiIncl = false;
  int64_t After = 0, Highest = 0;
  // The candidates' condition, its values numbered from aParam on.
  std::string SourceSql(int aParam) const;
  // The table in chunks from the start (the few rows turned out to be many).
  void ReadTable();
  bool Descending = false;  // the chunks go down the IDs (the ID order, newest first)
  bool Sorted = false;      // the order is the ID order: the rows come in it
  bool Done = false;   // every row is read
  bool Ready = false;  // and the list made (SortSnapshot)
  // The rows read so far and their order keys (a class and a value per key), then the list.
  std::vector<TAlarmOrderKey> Order;
  std::vector<int32_t> Ids;
  std::vector<uint8_t> Classes;
  std::vector<uint64_t> Keys;
  std::vector<TAlarmSortColumn> Columns;
  std::shared_ptr<alarmlist::TAlarmIdList> List;
};

// The rows of a part of an export's list (up to kCsvPartRows of it), read a piece at a time
// (TDataStore::AlarmsCsvStep) and given as CSV lines in the list's order.
//
// A list in an order other than the ID's has its rows all over the table: read a thousand at a time
// in the list's order by their IDs, nearly every row cost a descent of the table's B-tree and a page
// read from the file (at 10^6 rows some 7 us a row, more than the rest of the export together). A
// part's rows are read in ID order instead, so that rows of one page come together, each piece a
// hold of the store: as plain ranges where they fill them (the ID order); as ranges of IDs with the
// part's rows marked where they are not too thinly spread over their IDs (kScanRowsPerLookup: a
// range costs some 0.15 us for each row it passes, and no column of an unmarked row is read); else
// by their IDs. The lines wait in memory until those before them in the list are given, so a part
// costs at most its lines' text.
namespace alarmlist {
constexpr size_t kCsvPartRows = size_t{1} << 17;
constexpr int64_t kScanRowsPerLookup = 32;  // about a row's read by its ID against one of a range
constexpr int64_t kScanIds = 16384;         // IDs a piece of a part read as ranges covers
constexpr size_t kCsvGiveBytes = size_t{1} << 20;  // text given at a time
// Rows a piece reads by their IDs: each may be a page read from the file (at 5x10^6 rows a piece of
// a thousand held the store up to 58 ms now and then; with a quarter of it the waits stayed under
// 15 ms).
constexpr int32_t kCsvRowsByIds = 250;
}  // namespace alarmlist

class TDataStore::TAlarmCsvPart {
 public:
  // aIds: the part's rows in the list's order.
  explicit TAlarmCsvPart(const std::vector<int32_t>& aIds);
  // Every row is read.
  bool Done() const { return fNextRead == fById.size(); }
  // Lines are ready to be given (those before them in the list are given or gone).
  bool Ready() const { return fNextGiven < fPlaces.size() && fPlaces[fNextGiven].State != psWaiting; }
  // Every line is given.
  bool Finished() const { return fNextGiven == fPlaces.size(); }
  // Ready lines appended to aOut in the list's order, until it has grown by aMostBytes or more (no
  // store needed: they were read). How many.
  int64_t Give(std::string& aOut, size_t aMostBytes);

 private:
  friend class TDataStore;
  enum TState : uint8_t { psWaiting, psRead, psGone };
  struct TPlace {
    size_t At = 0;  // its line in fBody
    uint32_t Size = 0;
    TState State = psWaiting;
  };
  // A row of the part that a piece read: its line waits in fBody.
  void Read(uint32_t aPlace, size_t aAt, size_t aSize);
  // The place of the row with this ID among fById[aFrom, aTo); -1 when it is none of the part's.
  int64_t Find(int32_t aId, size_t aFrom, size_t aTo) const;

  std::vector<std::pair<int32_t, uint32_t>> fById;  // (ID, place in the list), in the order read
  std::vector<TPlace> fPlaces;                      // by place in the list
  std::string fBody;                                // the lines read and not yet given
  std::string fMarks;                               // the part's rows in a piece's range of IDs
  size_t fNextRead = 0;                             // fById[fNextRead..] is not read yet
  size_t fNextGiven = 0;                            // fPlaces[..fNextGiven) is given
  size_t fWaiting = 0;                              // lines in fBody not yet given
  bool fDown = false;    // read down the IDs, as the list goes (newest first)
  bool fRanges = false;  // read as ranges of IDs with the rows marked, else by IDs
};
