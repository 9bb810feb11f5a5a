#pragma once
// TDataStore: the event history of the installation in "quellmark.db3". The scan thread stores alarm
// starts and ends and the charge cycles and episodes it sees; the web handlers list cycles and
// events, page, count and acknowledge alarms and export them as CSV; the main thread closes the
// alarms left active at start-up and on a user's reset.
//
// Two accesses share the file: the object-relational server (records added, loaded, updated and
// listed, and every write of the store's, acknowledgements included) and the SQL access layer (the
// alarm list's reads: counts, pages, exports). Both connections wait up to 5 s for a busy file (a
// caller that must not freeze, the window's thread, bounds that wait while it holds the store:
// SetBusyWait); the writer's transactions (WriteTogether) do not wait at all, so that the writer
// never holds the store through another program's lock. Every operation runs under the store's one
// mutex, taken before the server's database lock and never inside it, so the two connections never
// interleave their statements; a list's statement is finished before the store is let go. The
// alarm list's indexes and counts of an older file, and counts another program left wrong, are made
// apart, on a connection of their own (RunListMaintenance).
//
// Times: what the store stores is UTC. An event's time reaches it as local wall-clock time with the
// zone's offset at the event, from which UTC follows without a guess; only a local time kept
// without its offset (by an older build) is converted by the zone, the repeated hour of autumn
// taken as standard time. Engine errors that the server answers with False, 0 or an empty result
// are logged through OnLog (when assigned); SQL errors of the access layer, a local time without
// offset in the hour skipped at the start of daylight saving, and faulty records propagate as
// exceptions.
//
// Writes of the program's own rows (the Write... operations, which the store's writer runs) are
// each one transaction, applied whole or not at all, and say why they failed (EStoreWrite): the
// writer keeps a write that failed for a reason that passes (another program's lock, a read-only
// file, a full disk) and runs it again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/api/uQueryArgs.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/AlarmEvent.h"
#include "core/base/QMTypes.h"
#include "core/model/uChargeData.h"
#include "lib/orm/KorDB.h"
#include "lib/orm/SQLite3/SQLite3.h"
#include "platform/Format.h"
#include "store/qmAlarms.h"
#include "store/uDataStoreAccess.h"
#include "store/uSQLRecords.h"

// A local time that does not exist: it lies in the hour skipped when daylight saving starts.
class ELocalTimeInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Local wall-clock time to UTC by the process time zone (TZ), daylight saving included, to the
// millisecond. A time in the hour repeated when daylight saving ends is taken as standard time; a
// time in the skipped hour raises ELocalTimeInvalid "The given "<time>" local time is invalid
// (situated within the missing period prior to DST)."
TDateTime LocalToUtc(TDateTime aLocal);
// The local date-time of an alarm event's TimeStamp (seconds since 1970 of the local wall clock).
TDateTime TimeStampToLocal(int64_t aTimeStamp);
// The UTC of a local time: by the zone's offset at it when that was kept with it (no guess, also in
// the hour repeated in autumn), else by LocalToUtc (a time kept without it by an older build).
TDateTime UtcOf(TDateTime aLocal, std::optional<int32_t> aUtcOffset);
// The UTC of an alarm event's time.
TDateTime UtcOf(const TAlarmEvent& aEvent);

// Text as the store keeps and hands it out: UTF-8, every sequence that is not UTF-8 as U+FFFD.
void MakeUtf8Text(std::string& aText);
// The same for every text column of a record read from the file.
void MakeTextsUtf8(kor::TSQLRecord& aRecord);
// The texts of a list, in its order (a query's arguments, for binding).
std::vector<std::string> TextsOf(const plat::TStrings& aList);

// The alarm vocabulary: type code to source and unit label, end style to its display name. Lookups
// are exact and case-sensitive.
extern const std::map<std::string, std::string> AlarmSources;
extern const std::map<std::string, std::string> AlarmUnits;
extern const std::map<int32_t, std::string> EndStyleNames;

// A write that the database did not take, with the engine's result code (SQLITE_NOTFOUND for a
// refusal that was not the engine's, such as a row that is gone; SQLITE_CANTOPEN when the store is
// not open). The message is the log line that tells it.
class EStoreWrite : public std::runtime_error {
 public:
  // aSystemError: the operating system's error behind the engine's, when there was one.
  EStoreWrite(const std::string& aMessage, int aCode, int aSystemError = 0)
      : std::runtime_error(aMessage), fCode(aCode), fSystemError(aSystemError) {}
  int Code() const { return fCode; }
  // True when the same write may land later: the file is locked by another connection, cannot be
  // written now (read-only, full, an I/O failure, not reachable) or the store is not open. False
  // when the write itself is at fault (no such table, a constraint), which no retry mends.
  bool Transient() const;
  // True for the engine's "database or disk is full", and for a write that the system refused for
  // want of space or because the file may grow no further (a file-size limit).
  bool DiskFull() const;

 private:
  int fCode;
  int fSystemError;
};

// True when opening or writing the store failed because another program holds the database
// locked, which passes (the engine's "database is locked").
bool LockedByAnother(const std::exception& aError);

// A read that the database did not answer: another connection held it locked past the busy
// time-out. The web handlers answer it with 503 and the message.
class EStoreBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDataStore {
 public:
  // How long the store's connections wait for another program's lock on the file (the engine's
  // busy time-out), unless a caller bounds it (SetBusyWait).
  static constexpr std::chrono::milliseconds kBusyWait{kor::SQLite3DefaultBusyTimeout};

  // Opens (or creates) the file, creates missing tables, columns and the index, and opens the SQL
  // access layer on the same file. The opening waits at most aBusyWait for another program's lock
  // (the engine's "database is locked" when it runs out). Errors propagate.
  // aOnLog: OnLog from the start, so that what the opening does to an older file (which may take a
  // while) is said before it starts.
  explicit TDataStore(const std::string& aFilename, std::chrono::milliseconds aBusyWait = kBusyWait,
                      TLogProc aOnLog = nullptr);
  ~TDataStore();
  TDataStore(const TDataStore&) = delete;
  TDataStore& operator=(const TDataStore&) = delete;

  // "quellmark_yyyy-mm-dd_hh-nn-ss.db3" of the present local time; only the name.
  static std::string GetBackupFilename();

  const std::string& Filename() const { return fFilename; }
  kor::TSQLRest* Database() const { return fDatabase.get(); }

  // ---- the file and another program ----
  // The file the store opened: its device and inode then (0 and 0 when they could not be read).
  struct TFileId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const TFileId&) const = default;
  };
  TFileId FileId() const { return fFileId; }
  // The file now at aPath; nullopt when there is none (or it cannot be read).
  static std::optional<TFileId> FileIdAt(const std::string& aPath);
  // True when the file at the store's path is no longer the one the store has open (by device and
  // inode, and by the engine's own check of each connection's file): another program put another
  // file in its place (a restore: a copy renamed over it) or removed it. The engine refuses every
  // write to the file the store has open then ("attempt to write a readonly database"), and what
  // the store reads is no longer what the path holds: its owner opens the path anew.
  bool FileReplaced();
  // How long the engine waits for another program's lock, on both connections, from now on; the
  // wait before. A caller on a thread that must not freeze (the window's) bounds it while it holds
  // the store (its owner's lock) and sets the old one back before it lets the store go: its reads
  // then raise EStoreBusy when the wait runs out.
  std::chrono::milliseconds SetBusyWait(std::chrono::milliseconds aWait);
  // A copy of the database as committed into aTarget, a new file that replaces it whole, through
  // the engine's backup (one read transaction: never a copy of a file that another program is
  // changing). The store stays open. Another program's lock is waited for at most aBusyWait:
  // EStoreBusy when it stayed; std::runtime_error "Error copying file to location. <why>" for any
  // other failure, and no file at aTarget is then touched.
  void CopyTo(const std::string& aTarget, std::chrono::milliseconds aBusyWait);
  // Keeps every other connection from writing the file from now on until the store closes or
  // ReleaseWrites: the file's write lock, waited for at most aBusyWait (EStoreBusy when another
  // program keeps it). A CopyTo meanwhile reads through the store's other connection.
  void HoldWrites(std::chrono::milliseconds aBusyWait);
  void ReleaseWrites();

  // ---- generic operations on cycles and events ----
  // Update when the record has an ID, else Add (true when a row ID came back).
  bool Save(TBaseRecord* aRecord);
  // The record of that ID; null when no row has it.
  template <class T>
  std::unique_ptr<T> FindById(int32_t aId) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return std::unique_ptr<T>(static_cast<T*>(LoadById(plat::ClassInfoFor<T>(), aId).release()));
  }

  // ---- alarms ----
  // A start event adds an active alarm row; an end event ends every active row with the same
  // battery, string, probe and type (type compared without regard to case). Other events: nothing.
  void SaveAlarm(const TAlarmEvent* aAlarm);
  // Ends every active alarm with that style and the present time (never before its start); returns
  // how many.
  int32_t CloseActivealarms(TQmEndStyle aStyle);
  // The filtered count and one page of alarms, as a plain query of the table gives them (the
  // filter in the columns' own collations; rows of equal keys in ID order, in the direction of the
  // last key); the records belong to the result. The reads (these, ExecuteQuery and the lists) raise
  // EStoreBusy when another connection keeps the file locked past the busy time-out, rather than
  // answer without the rows. The records they hand out hold UTF-8 text whatever the file holds
  // (bytes that are not UTF-8 read as U+FFFD), so that their JSON is JSON a client can parse.
  // A page that an index serves (unfiltered, or by type and start times, in ID or start-time order)
  // reads that index from the counts the file keeps or from the nearer end of the list; any other
  // reads the list's rows once, in chunks, sorts them in memory and keeps the sorted list for the
  // next pages until the table changes (ReadAlarmPage, below, lets the store go between chunks).
  // Nothing of it scans or sorts the table in a statement. Raises std::invalid_argument for a
  // column or operator that the alarm record does not have.
  std::unique_ptr<TPagingResult> GetAlarms(const TQueryArgs& aQueryArgs);
  int32_t GetAlarmCount();
  // The acknowledgements, each one UPDATE of one row, in one transaction; the rows they changed.
  int32_t ExecuteQuery(const TUpdateArgs& aQuery);
  // Told of each statement of the alarm list (pages, counts, export) before it is finished, on the
  // caller's thread under the store's lock: what a test reads of its plan and its work.
  std::function<void(sqlite3_stmt*)> OnListStatement;

  // ---- long reads of the alarm list, in chunks (uAlarmList.cpp) ----
  // The rows of a query in its order, read a chunk at a time (TAlarmSnapshot): each row once, with
  // its keys as they were when its chunk was read; rows added after the read began are not in it.
  // Opaque to its holder.
  class TAlarmSnapshot;
  // A page answered at once: one an index serves, or one of the list read last while the table
  // stayed as it was; null when a long read must make it.
  std::unique_ptr<TPagingResult> QuickAlarmPage(const TQueryArgs& aQueryArgs);
  std::shared_ptr<TAlarmSnapshot> BeginSnapshot(const TQueryArgs& aQueryArgs);
  // Reads the next chunk; true once the snapshot holds every row of its query. EStoreBusy when the
  // store's file is no longer the one the snapshot began on.
  bool SnapshotStep(TAlarmSnapshot& aSnapshot);
  // Once every row is read: the rows in the query's order, sorted in memory (no store needed: its
  // caller lets the store go first, as the sort of a million keys takes a moment).
  static void SortSnapshot(TAlarmSnapshot& aSnapshot);
  // The page of a whole snapshot (its query's start and limit), with the records as they are now;
  // null when the table changed while it was read, so that it is not the table as it is (a page
  // is read again then).
  std::unique_ptr<TPagingResult> PageOfSnapshot(TAlarmSnapshot& aSnapshot);
  // The rows of a part of an export's list, read a piece at a time. Opaque to its holder.
  class TAlarmCsvPart;
  // Reads the next piece of aPart (a few milliseconds of the store): the CSV lines of its rows (as
  // AlarmsToCsv writes them, without the header) wait in it to be given in the list's order; a row
  // another program removed meanwhile is left out.
  void AlarmsCsvStep(TAlarmCsvPart& aPart, const std::string& aPrefix);

  // ---- the alarm list's indexes and counts ----
  // True once the file has the alarm list's indexes and row counts.
  bool AlarmIndexesReady();
  // What the file needs for the alarm list, made by the store's writer on a connection of its own
  // (RunListMaintenance), never on a page's thread nor under the store's lock: the indexes and
  // counts of an older file (taken once), or counts made again after another program changed the
  // table without them (a REPLACE, which deletes the row it replaces without telling the counts).
  struct TListMaintenance {
    std::string File;
    bool Recount = false;  // only the counts, found wrong
    std::string Why;       // why the counts were found wrong
  };
  std::optional<TListMaintenance> ListMaintenanceDue();
  // Runs it on the file (its own connection, which waits for other programs' locks) and says what
  // it did in the log; the store sees the result at its next read. Any thread but the store's users.
  // Busy: another program kept the file locked (tried again later); Refused: the file cannot take
  // it (read-only), which the store's owner tells it (ListMaintenanceEnded) so that it asks no more.
  enum class TMaintenanceResult { Done, Busy, Refused };
  static TMaintenanceResult RunListMaintenance(const TListMaintenance& aWork, const TLogProc& aLog);
  void ListMaintenanceEnded(TMaintenanceResult aResult);
  // Called (under the store's lock, on any thread) when the list finds something for
  // RunListMaintenance to do: its owner has the writer take it up. Must not wait.
  std::function<void()> OnMaintenanceWanted;

  // ---- the writer's writes: each one transaction, raising EStoreWrite when it did not land ----
  // aOnce: the write may have landed already (it is the first one replayed after the program was
  // stopped between its commit and the note that it landed, and no row of it is known): a start
  // whose row is the last one of its table as it landed (the values as the row keeps them, still
  // active, no end) is not added again, and a charge start takes the event it made.
  // The alarm row of a start; its ID.
  int32_t WriteAlarmStart(const TAlarmStartEvent& aStart, bool aOnce = false);
  // Ends the active rows of an end event's battery, string, probe and type; how many.
  int32_t WriteAlarmEnd(const TAlarmEvent& aEnd);
  // Ends every active alarm with aStyle at aUtcTime, or at its start when that is later (the clock
  // was set back since it started); how many.
  int32_t WriteCloseActive(TQmEndStyle aStyle, TDateTime aUtcTime);
  // A qualified episode's charge event (and its cycle), from the episode's start (UTC); the event's
  // ID.
  int32_t WriteChargeStart(TChargeType aType, TDateTime aUtcStart, int32_t aBattNo, const std::string& aBattName,
                           bool aOnce = false);
  // The totals of the event; false (nothing written) when the event is no longer there.
  bool WriteChargeTotals(int32_t aEventId, double aAmpHours, double aWattHours);
  // The totals and the end time of the event, and for a recharge the end time of its cycle; false
  // when the event is no longer there.
  bool WriteChargeEnd(int32_t aEventId, TChargeType aType, TDateTime aUtcStop, double aAmpHours,
                      double aWattHours);
  // Runs aWrites, in which the Write... operations above run, as one transaction: they land together
  // or none of them does (an exception from aWrites or aBeforeCommit leaves nothing written and goes
  // on to the caller). aBeforeCommit runs once the writes are made, right before the commit. A begin
  // or commit that fails raises EStoreWrite "<aWhat>: <the engine's error>"; one that meets another
  // program's lock fails at once (the engine's "database is locked"), for the writer to try again
  // with the store let go.
  void WriteTogether(const std::string& aWhat, const std::function<void()>& aWrites,
                     const std::function<void()>& aBeforeCommit);
  // Whether row aRow is the one that a start of a batch which a stopped program sent last made:
  // the row with that ID is there with the start's numbers (battery, string, probe and blocks; an
  // episode's battery and type). The ID says it, as the database never gives an ID twice once its
  // row was committed; the numbers guard against a row that another program added. Its texts and
  // times are not compared: they may be stored otherwise than they came (a label cut at a NUL, a
  // time beyond what the framework reads back, a start converted in another time zone) and its end
  // may differ (a later write of the batch may have ended it).
  bool AlarmRowIs(int32_t aRow, const TAlarmEvent& aStart);
  bool ChargeRowIs(int32_t aRow, TChargeType aType, int32_t aBattNo);

  // ---- episodes an earlier run left open (the start's close) ----
  struct TOpenEpisode {
    int32_t Id = 0;
    TChargeType Type = ctDischarge;
    int32_t BatteryNo = 0;
    std::string BatteryName;
    TDateTime UtcStart;
  };
  // The charge events without an end, in the order of their IDs (an earlier run's: a kill leaves a
  // discharge or a recharge open, and the program's own end leaves a recharge open). EStoreWrite
  // when they cannot be read.
  std::vector<TOpenEpisode> OpenEpisodes();
  // Ends such an event at aUtcEnd, never before its start, and closes its cycle (ended, at the
  // event's end, never before the cycle's start), so that a later episode of the battery opens a
  // cycle of its own; the end it took. False when the event is gone or has an end already.
  bool WriteEndLeftOpen(int32_t aEventId, TDateTime aUtcEnd, TDateTime& aUtcEnded);

  // ---- charge cycles and episodes ----
  std::unique_ptr<TCycleRecord> CreateNewCycle(const TChargeData& aData, int32_t aBattNo, const std::string& aBattName);
  std::unique_ptr<TEventRecord> CreateNewEvent(const TChargeData& aData, int32_t aBattNo, const std::string& aBattName,
                                               int32_t aCycleId);
  // Ends every recharging cycle of the battery (EndTime unchanged); returns how many.
  int32_t EndAllRechargeCycles(int32_t aBatteryNo);
  // A recharge takes a recharging or discharging cycle, a discharge a discharging one; null: none.
  std::unique_ptr<TCycleRecord> FindOpenCycle(TChargeType aChargeType, int32_t aBatteryNo);
  // Stores a qualified episode's start in its cycle and sets the tracker's EventId.
  void StartEvent(TChargeData& gChargeData, int32_t gBattNo, const std::string& gBattName);
  // Writes the tracker's totals into its event row.
  void UpdateEvent(const TChargeData& aChargeData);
  // Stores the end time of the episode (and of its cycle for a recharge).
  void EndEvent(const TChargeData& aChargeData);

  // ---- lists ----
  // The cycles of a battery (all batteries for 0 or below), highest ID first; the list owns them.
  std::unique_ptr<plat::TObjectList> FindAllCycles(int32_t aBattId);
  // The events of a cycle (all events for 0), highest ID first; the list owns them.
  std::unique_ptr<plat::TObjectList> FindEventsByCycle(int32_t aCycleId);
  // Deletes every row of that class's table.
  void DeleteAll(kor::TSQLRecordClass aClass);

  // The log sink; called only when assigned.
  TLogProc OnLog;

 private:
  template <class... A>
  void Log(std::string_view aFormat, const A&... aArgs) {
    CallLog(OnLog, aFormat, aArgs...);
  }
  // Logs the server's engine error of the last statement, when there was one; true when logged.
  bool LogEngineError(std::string_view aWhat);
  std::unique_ptr<kor::TSQLRecord> LoadById(kor::TSQLRecordClass aClass, int32_t aId);
  bool SaveLocked(kor::TSQLRecord* aRecord);
  // Adds or updates the record; EStoreWrite with the log line when the engine refused it.
  void SaveOrThrow(kor::TSQLRecord* aRecord);
  // Runs aBody in one immediate transaction on the server's connection: committed when it returns,
  // rolled back (only when the engine has not rolled it back itself) when it or the commit fails.
  // aWhat makes the message of a failed begin or commit from the engine's error text.
  using TWhatFailed = std::function<std::string(const std::string& aError)>;
  template <class F>
  auto InTransaction(const TWhatFailed& aWhat, F&& aBody);
  // FillPrepare that raises EStoreWrite "SQL error while <aWhat>: ..." when the query failed.
  void FillPrepareOrThrow(kor::TSQLRecord& aRecord, const kor::RawUTF8& aWhere, std::span<const kor::TVarRec> aBounds,
                          const std::string& aWhat);
  // EStoreWrite with aMessage and the connection's last result code.
  [[noreturn]] void ThrowEngine(const std::string& aMessage);
  // The logic of the writes, inside a transaction.
  // aEndedRecharges: the recharging cycles a discharge ended (-1 for a recharge).
  int32_t StartEventLocked(TChargeType aType, TDateTime aUtcStart, int32_t aBattNo, const std::string& aBattName,
                           int32_t& aEndedRecharges);
  // False when the event is not there.
  bool ChargeTotalsLocked(int32_t aEventId, double aAmpHours, double aWattHours);
  bool EndEventLocked(int32_t aEventId, TChargeType aType, TDateTime aUtcStop);
  std::unique_ptr<TCycleRecord> FindOpenCycleLocked(TChargeType aChargeType, int32_t aBatteryNo);
  int32_t EndAllRechargeCyclesLocked(int32_t aBatteryNo);
  // Prepares aRecord's fill with the rows of its table matching aWhere, each '?' taking the next of
  // aBounds; a text without bounds runs as it is. False when there are no rows (an engine error
  // is logged).
  bool FillPrepare(kor::TSQLRecord& aRecord, const kor::RawUTF8& aWhere, std::span<const kor::TVarRec> aBounds,
                   std::string_view aWhat);
  // EStoreBusy when the server's last statement failed because the file was locked.
  void ThrowIfBusy();

  // ---- the alarm list (uAlarmList.cpp, uAlarmSchema.cpp) ----
  // A file made at this opening takes the list's indexes and counts at once (it has no rows); an
  // older one is read without them until RunListMaintenance made them.
  void MakeListSchemaOfNewFile();
  // What the list knows of the file: whether its indexes and counts are there and the counts
  // right, whether start times of other spellings are stored, and the list read last (a page no
  // index serves); checked again whenever the file changed otherwise than by this store.
  struct TListState;
  std::unique_ptr<TListState> fList;
  // Brings fList up to date with the file (on the list's read connection h); at most a look at the
  // file's versions when nothing changed.
  void PrepareList(sqlite3* h);
  // Asks for RunListMaintenance, once until it ran.
  void WantListMaintenance();
  // The table's changes as the store sees them: its own, and other connections' commits.
  struct TListVersion {
    int64_t Own = 0, Others = 0;
    bool operator==(const TListVersion&) const = default;
  };
  TListVersion ListVersion();
  // A query as the list runs it (uAlarmList.cpp).
  struct TListPlan;
  TListPlan PlanList(sqlite3* h, const TQueryArgs& aQueryArgs);
  // The page of a query that an index serves in its order: true with aTotal and aIds; false when no
  // index does.
  bool IndexedPage(sqlite3* h, const TListPlan& aPlan, int64_t& aTotal, std::vector<int32_t>& aIds);
  // The rows [aAscFrom, aAscFrom + aCount) of the whole list in ID or start-time order, from the
  // file's counts (false when they cannot say: not trusted, or keys of other kinds counted).
  bool RowsFromCounts(sqlite3* h, bool aByStart, int64_t aAscFrom, int64_t aCount, const std::string& aUpTo,
                      std::vector<int32_t>& aIds);
  // The rows of the start-time order before a start time (or up to it, aInclusive), from the counts;
  // -1 when they cannot say.
  int64_t StartsBefore(sqlite3* h, const std::string& aTime, bool aInclusive);
  // The alarm rows counted by the file's row counts.
  int64_t CountedAlarms(sqlite3* h);
  // The records of a page's IDs, as the framework reads them.
  std::unique_ptr<TPagingResult> PageOf(int64_t aTotal, const std::vector<int32_t>& aIds);
  // The read connection of the alarm list (the access layer's); EStoreBusy-ready errors.
  sqlite3* ListConnection();

  // ---- the active alarms, remembered ----
  // An alarm's end would otherwise scan every alarm ever stored (the table has no index but its
  // key). The set is only a shortcut: whenever it cannot be trusted, the end scans as before, and
  // the next end reads the set again from the file.
  struct TOpenAlarm {
    int32_t ID;
    kor::RawUTF8 AlarmType;
  };
  using TOpenKey = std::tuple<int32_t, int32_t, int32_t>;  // battery, string, probe
  // Reads the active alarms from the file; false (the set untrusted) when it could not.
  bool LoadOpenAlarms();
  // True when nothing but this store has written since the set was last made right: the same
  // connection, no change on it that the store did not make, no commit by another connection.
  bool OpenAlarmsCurrent();
  // Before the store's own write: a change on the connection that the store did not make
  // leaves the set untrusted. After it: the connection's change count is taken as the store's.
  void CheckOwnChanges();
  void NoteOwnChanges();
  // Ends the remembered alarms of an end event, each by one UPDATE that holds only while the row is
  // still active with the remembered key and type; false when a row was not (the set turned out
  // wrong), with aEnded the rows ended before it.
  bool EndOpenAlarms(const TAlarmEvent& aAlarm, TDateTime aEndTime, int32_t& aEnded);
  // Ends the matching active rows by a scan of the table.
  int32_t EndAlarmsByScan(const TAlarmEvent& aAlarm, TDateTime aEndTime);
  // Writes one row as ended; EStoreWrite when it was not written.
  void EndAlarmRow(TAlarmRecord& aRec, TDateTime aEndTime);
  // Adds a new alarm row by the store's own INSERT, each column stored as the framework's add
  // stores it, and sets the record's ID; what the INSERT cannot write in that form goes through
  // the framework's add. EStoreWrite when the row was not added.
  void AddAlarmRow(TAlarmRecord& aRec);

  // Inside WriteTogether: the writes join its transaction.
  bool fTogether = false;
  // WriteTogether's transaction begins and commits without waiting for another program's lock.
  bool fWriterNoWait = false;
  // After a write of this store inside a transaction it began: the connection's change count is
  // taken as the store's (a rollback leaves the set untrusted).
  void NoteOwnChangesInside();

  std::map<TOpenKey, std::vector<TOpenAlarm>> fOpenAlarms;
  bool fOpenTrusted = false;
  sqlite3* fOpenConnection = nullptr;
  int64_t fOpenChanges = -1;
  int64_t fOpenDataVersion = -1;

  // The store's own statements on the server's connection, prepared once for it and reset after
  // each use: a write's transaction and its alarm end cost no parse. A reopened connection gets
  // statements of its own; the store finalises them before it closes the connection.
  enum TOwnStatement {
    osBegin, osCommit, osRollback, osDataVersion, osEndAlarm, osEndRow, osAddAlarm, osAcknowledge, osCount
  };
  // The statement on the connection h, its bindings cleared; null when it could not be prepared
  // (the engine's error is on the connection).
  sqlite3_stmt* Statement(sqlite3* h, TOwnStatement aWhich);
  void FinalizeStatements();
  // Runs a statement without result rows; the engine's result code (SQLITE_OK when done). The
  // statement is reset afterwards, the connection's error message kept.
  int Run(sqlite3* h, TOwnStatement aWhich);
  // Counts the commits of other connections to the file (not this connection's own).
  bool ReadDataVersion(sqlite3* h, int64_t& aVersion);
  sqlite3* fStatementsConnection = nullptr;
  sqlite3_stmt* fStatements[osCount] = {};

  // The SQL access layer's database, connected; null when it cannot be.
  kor::TSQLDatabase* AccessLayerDB();
  TFileId fFileId;
  // The opening numbers of the connections (the server's, the access layer's) whose file
  // FileReplaced found to be the store's.
  uint64_t fCheckedSerial[2] = {};
  std::chrono::milliseconds fBusyWait = kBusyWait;
  bool fHoldingWrites = false;

  mutable std::recursive_mutex fLock;
  std::unique_ptr<kor::TSQLModel> fModel;
  std::unique_ptr<kor::TSQLRestServerDB> fDatabase;
  std::string fFilename;
  std::unique_ptr<kor::TSQLDBConnectionProperties> fProps;
};

// The alarms of a page as CSV text: a header line and one line per record, each ended by CR LF,
// without byte-order mark. aPrefix goes in front of the zero-padded ID in the Serial column. A
// record whose EndStyle has no name ends the export with an exception.
std::string AlarmsToCsv(const TPagingResult& aResult, const std::string& aPrefix);
// The header line of the alarm CSV, CR LF included.
std::string AlarmsCsvHeader();
// One alarm's CSV line, CR LF included, appended to aText; a record whose EndStyle has no name
// raises.
void AppendAlarmCsvLine(std::string& aText, const TAlarmRecord& aRecord, const std::string& aPrefix);

// Rows an export reads at a time by their IDs, or as a range of IDs they fill: the store is held
// for one chunk, a few milliseconds.
inline constexpr int32_t kAlarmCsvChunkRows = 1000;

// A page of the alarm list as GetAlarms answers it, the store taken from aStore for each chunk of a
// long read (a page no index serves) and let go in between, so that alarms and other pages go on
// meanwhile. A page read while the table changed is read again (at last with the store held, so
// that it ends). Raises what the store raises.
std::unique_ptr<TPagingResult> ReadAlarmPage(const std::function<TDataStoreAccess()>& aStore,
                                             const TQueryArgs& aQueryArgs);

// The CSV of every alarm a query selects (its filter, order, start and limit), made as it is read:
// the header first, then the rows in chunks. The order is taken once at the start, in chunks (the
// keys of each row as its chunk read them), and the rows are then read by their IDs, a part of the
// list at a time: every row present throughout comes once, in the order asked, whatever ends, is
// acknowledged or is changed meanwhile, and rows added after the start are not waited for. aStore
// hands out the store for one chunk and it is let go before the next, so alarms and pages go on
// meanwhile; what memory holds grows by a few bytes a row (the order's IDs), by the order's keys
// while they are sorted, and by the text of one part at most. Nothing is read before the first call
// of Next; once its holder lets it go, nothing more is read.
class TAlarmCsvExport {
 public:
  TAlarmCsvExport(std::function<TDataStoreAccess()> aStore, TQueryArgs aQueryArgs, std::string aPrefix);
  ~TAlarmCsvExport();
  TAlarmCsvExport(const TAlarmCsvExport&) = delete;
  TAlarmCsvExport& operator=(const TAlarmCsvExport&) = delete;
  // Takes the store for the first chunk of the order now (Next does it otherwise): what the store
  // raises then comes before any text.
  void Begin();
  // Appends the next piece of the text (the header, then the rows a chunk made ready, which may be
  // none) to aOut; false when every row was given. Raises what the store raises (EStoreBusy when it cannot be had, or its
  // file changed, between two chunks).
  bool Next(std::string& aOut);
  // The rows given so far.
  int64_t Rows() const { return fRows; }

 private:
  std::function<TDataStoreAccess()> fStore;
  TQueryArgs fQuery;
  std::string fPrefix;
  std::shared_ptr<TDataStore::TAlarmSnapshot> fSnapshot;
  bool fHeader = false, fDone = false;
  int64_t fNext = 0, fRows = 0;
  std::vector<int32_t> fIds;
  std::unique_ptr<TDataStore::TAlarmCsvPart> fPart;  // the part of the list being read
};

// The whole export written to aOut; std::runtime_error when aOut refuses the text. The rows written.
int64_t ExportAlarmsCsv(const std::function<TDataStoreAccess()>& aStore, const TQueryArgs& aQueryArgs,
                        const std::string& aPrefix, std::ostream& aOut);
// A stored UTC time as local "yyyy-mm-dd hh:nn:ss"; empty for 0.
std::string FormatUtcAsLocal(TDateTime aTime);
