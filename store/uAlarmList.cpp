// The alarm list of the event store: the indexes and row counts the file keeps for it, the count and
// the pages of a web query, and the CSV export in chunks.
//
// A page, a count or an end of an alarm must not cost the whole table, which a site fills over the
// years (millions of rows). So the file keeps:
// - an index of the start times and one of the type codes, both in the engine's own byte order
//   (COLLATE BINARY): an index in a collation that only this program registers would stop the
//   sqlite3 shell and every other program from writing the table;
// - an index of the active rows by battery, string and probe (EndStyle 1 only: a handful of rows);
// - AlarmRecordCounts, the rows counted by blocks of 4096 IDs, by day of the start time and by type
//   code, kept by triggers in the same transaction as the rows, whoever writes them.
// The stored times are UTC texts of one form (YYYY-MM-DDThh:mm:ss, the date alone at midnight), in
// which the order of the bytes is the order of the times: a time filter is compared in that form
// and served by the index; a sort by start time reads the index. A type filter compares the type
// codes the file holds (a few, from the counts) without regard to case, as the column's collation
// does, and then reads the index for those. A page is found from the counts (unfiltered lists in ID
// or start-time order) or from the nearer end of the list; rows of the same start time keep the
// ID order of the sort's direction. Filters and sorts that no index serves (text matches, other
// columns) still read the rows they must.
//
// Reads run on the access layer's connection under the store's mutex, each statement finished
// before the store is let go; an export reads one chunk a call and goes on after the last row it
// handed out.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>

#include "lib/orm/KorDates.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/KorDBSQLite3.h"
#include "platform/CodePage.h"
#include "platform/Format.h"
#include "store/uConnectionLock.h"
#include "store/uDatastore.h"

using kor::RawUTF8;
using TKey = TDataStore::TAlarmCursor::TKey;

namespace {

// The names this file adds; a file that has them all is taken as done.
constexpr const char* kSchemaNames =
    "('IndexAlarmRecordStartTime','IndexAlarmRecordAlarmType','IndexAlarmRecordActive','AlarmRecordCounts',"
    "'AlarmRecordCountsAdd','AlarmRecordCountsRemove','AlarmRecordCountsChange')";
constexpr int kSchemaCount = 7;

// The group keys of a row in AlarmRecordCounts: kind 0 the block of 4096 IDs (ID >> 12, so that a
// block is [key << 12, (key + 1) << 12) for any ID), kind 1 the day of the start time (its first
// ten bytes: groups in the order of the texts), kind 2 the type code as stored. A start time or a
// type that is no text (NULL or a blob, only ever another program's) counts under -1, which turns
// the counts' positioning off.
#define QM_DAY(x) "CASE WHEN typeof(" x ") = 'text' THEN substr(" x ", 1, 10) ELSE -1 END"
#define QM_TYPE(x) "CASE WHEN typeof(" x ") = 'text' THEN " x " COLLATE BINARY ELSE -1 END"
#define QM_COUNT_ADD(r)                                                                                    \
  "INSERT INTO AlarmRecordCounts VALUES (0, " r ".ID >> 12, 1) ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; " \
  "INSERT INTO AlarmRecordCounts VALUES (1, " QM_DAY(r ".StartTime") ", 1) "                                \
  "ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; "                                                       \
  "INSERT INTO AlarmRecordCounts VALUES (2, " QM_TYPE(r ".AlarmType") ", 1) "                               \
  "ON CONFLICT(Kind, Key) DO UPDATE SET N = N + 1; "
#define QM_COUNT_KEYS(r)                                                                                   \
  "((Kind = 0 AND Key = " r ".ID >> 12) OR (Kind = 1 AND Key = (" QM_DAY(r ".StartTime") ")) OR "           \
  "(Kind = 2 AND Key = (" QM_TYPE(r ".AlarmType") ")))"
#define QM_COUNT_REMOVE(r)                                                                        \
  "UPDATE AlarmRecordCounts SET N = N - 1 WHERE " QM_COUNT_KEYS(r) "; "                            \
  "DELETE FROM AlarmRecordCounts WHERE N <= 0 AND " QM_COUNT_KEYS(r) "; "

constexpr const char* kAddSchema =
    "CREATE INDEX IF NOT EXISTS IndexAlarmRecordStartTime ON AlarmRecord(StartTime COLLATE BINARY);"
    "CREATE INDEX IF NOT EXISTS IndexAlarmRecordAlarmType ON AlarmRecord(AlarmType COLLATE BINARY);"
    "CREATE INDEX IF NOT EXISTS IndexAlarmRecordActive ON AlarmRecord(EndStyle, BatteryNo, StringNo, DisplayNo) "
    "WHERE EndStyle = 1;"
    // Counts are made anew whenever a part was missing: counts without their triggers are stale.
    "DROP TRIGGER IF EXISTS AlarmRecordCountsAdd;"
    "DROP TRIGGER IF EXISTS AlarmRecordCountsRemove;"
    "DROP TRIGGER IF EXISTS AlarmRecordCountsChange;"
    "DROP TABLE IF EXISTS AlarmRecordCounts;"
    "CREATE TABLE AlarmRecordCounts(Kind INTEGER NOT NULL, Key NOT NULL, N INTEGER NOT NULL, "
    "PRIMARY KEY (Kind, Key)) WITHOUT ROWID;";
// Then the counts of the rows there are (CountAlarmRows), then the triggers that keep them.
constexpr const char* kAddTriggers =
    "CREATE TRIGGER AlarmRecordCountsAdd AFTER INSERT ON AlarmRecord BEGIN " QM_COUNT_ADD("NEW") "END;"
    "CREATE TRIGGER AlarmRecordCountsRemove AFTER DELETE ON AlarmRecord BEGIN " QM_COUNT_REMOVE("OLD") "END;"
    "CREATE TRIGGER AlarmRecordCountsChange AFTER UPDATE OF ID, StartTime, AlarmType ON AlarmRecord BEGIN "
    QM_COUNT_REMOVE("OLD") QM_COUNT_ADD("NEW") "END;";

enum TCountKind { ckBlock = 0, ckDay = 1, ckType = 2 };
constexpr int kBlockShift = 12;

[[noreturn]] void Fail(sqlite3* h, int aCode) {
  if (StoreBusyCode(aCode)) throw EStoreBusy(std::string("The event database is busy: ") + sqlite3_errmsg(h));
  throw kor::ESQLite3Exception(h, aCode);
}

// One statement of the list, finalised when it goes: no read outlives the call that made it.
class TRead {
 public:
  // aSeen: told of the statement before it is finished (what a test reads of it).
  TRead(sqlite3* h, const std::string& aSQL, const std::function<void(sqlite3_stmt*)>* aSeen = nullptr)
      : fH(h), fSeen(aSeen && *aSeen ? aSeen : nullptr) {
    const int rc = sqlite3_prepare_v2(h, aSQL.c_str(), static_cast<int>(aSQL.size()), &fSt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(fSt);
      fSt = nullptr;
      Fail(h, rc);
    }
  }
  ~TRead() {
    if (fSeen && fSt) (*fSeen)(fSt);
    sqlite3_finalize(fSt);
  }
  TRead(const TRead&) = delete;
  TRead& operator=(const TRead&) = delete;

  void Text(int aParam, const std::string& aText) {
    sqlite3_bind_text64(fSt, aParam, aText.data(), aText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void Int(int aParam, int64_t aValue) { sqlite3_bind_int64(fSt, aParam, aValue); }
  void Key(int aParam, const TKey& aKey) {
    switch (aKey.Type) {
      case SQLITE_INTEGER: sqlite3_bind_int64(fSt, aParam, aKey.Int); break;
      case SQLITE_FLOAT: sqlite3_bind_double(fSt, aParam, aKey.Real); break;
      case SQLITE_TEXT: Text(aParam, aKey.Bytes); break;
      case SQLITE_BLOB:
        sqlite3_bind_blob64(fSt, aParam, aKey.Bytes.data(), aKey.Bytes.size(), SQLITE_TRANSIENT);
        break;
      default: sqlite3_bind_null(fSt, aParam);
    }
  }
  void Reset() { sqlite3_reset(fSt); }
  bool Step() {
    const int rc = sqlite3_step(fSt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(fH, rc);
  }
  int64_t Int(int aColumn) const { return sqlite3_column_int64(fSt, aColumn); }
  int Type(int aColumn) const { return sqlite3_column_type(fSt, aColumn); }
  double Real(int aColumn) const { return sqlite3_column_double(fSt, aColumn); }
  // The text of a column of the row, valid until the next step.
  std::string_view TextOf(int aColumn) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(fSt, aColumn));
    const int n = sqlite3_column_bytes(fSt, aColumn);
    return p && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  }
  TKey KeyOf(int aColumn) const {
    TKey k;
    KeyInto(aColumn, k);
    return k;
  }
  // The same into a key that may hold another (its text's room kept).
  void KeyInto(int aColumn, TKey& k) const {
    k.Type = sqlite3_column_type(fSt, aColumn);
    k.Int = 0;
    k.Real = 0;
    k.Bytes.clear();
    if (k.Type == SQLITE_INTEGER) k.Int = sqlite3_column_int64(fSt, aColumn);
    else if (k.Type == SQLITE_FLOAT) k.Real = sqlite3_column_double(fSt, aColumn);
    else if (k.Type == SQLITE_TEXT || k.Type == SQLITE_BLOB) {
      const void* p = k.Type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(fSt, aColumn))
                                            : sqlite3_column_blob(fSt, aColumn);
      const int n = sqlite3_column_bytes(fSt, aColumn);
      if (p && n > 0) k.Bytes.assign(static_cast<const char*>(p), static_cast<size_t>(n));
    }
  }

 private:
  sqlite3* fH;
  const std::function<void(sqlite3_stmt*)>* fSeen;
  sqlite3_stmt* fSt = nullptr;
};

// "LIMIT n[ OFFSET m]" as the filter parser writes it (n -1: no limit); empty: all rows.
void ReadLimit(const std::string& aText, int64_t& aStart, int64_t& aLimit) {
  aStart = 0;
  aLimit = -1;
  if (aText.find_first_not_of(' ') == std::string::npos) return;
  long long limit = -1, start = 0;
  int used = 0;
  if (std::sscanf(aText.c_str(), " LIMIT %lld%n", &limit, &used) != 1)
    throw std::invalid_argument("Unreadable limit of an alarm query: " + aText);
  const std::string rest = aText.substr(static_cast<size_t>(used));
  if (rest.find_first_not_of(' ') != std::string::npos &&
      (std::sscanf(rest.c_str(), " OFFSET %lld%n", &start, &used) != 1 ||
       rest.find_first_not_of(' ', static_cast<size_t>(used)) != std::string::npos))
    throw std::invalid_argument("Unreadable limit of an alarm query: " + aText);
  aLimit = limit < 0 ? -1 : limit;
  aStart = std::max<long long>(start, 0);
}

bool PlainName(const std::string& aName) {
  if (aName.empty()) return false;
  for (char c : aName)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The stored form of a UTC time that the filter parser wrote "yyyy-mm-dd hh:nn:ss"; empty when it
// is not one.
std::string StoredTime(const std::string& aText) {
  if (aText.size() != 19 || aText[10] != ' ') return {};
  const TDateTime t = kor::Iso8601ToDateTime(aText);
  if (t.value == 0) return {};
  const RawUTF8 stored = kor::DateTimeToIso8601(t, 'T');
  // The same instant, to the second, or nothing (a text the reader would take otherwise).
  std::string back = stored.size() == 10 ? stored + " 00:00:00" : stored;
  if (back.size() == 19) back[10] = ' ';
  return back == aText ? std::string(stored) : std::string();
}

// The first aCount characters of a text as the engine's substr counts them: a byte from 0xC0 up
// with the continuation bytes after it is one character, any other byte one; the text ends at a
// zero byte.
std::string_view FirstCharacters(std::string_view aText, int aCount) {
  size_t i = 0;
  while (i < aText.size() && aText[i] != 0 && aCount > 0) {
    const auto lead = static_cast<unsigned char>(aText[i++]);
    if (lead >= 0xC0)
      while (i < aText.size() && (static_cast<unsigned char>(aText[i]) & 0xC0) == 0x80) ++i;
    --aCount;
  }
  return aText.substr(0, i);
}

// Fills AlarmRecordCounts with the rows the table holds, grouped as the triggers count them (the
// block of the ID, the day of a start time that is a text, the type code that is a text, -1 for a
// start time or a type of another kind), from one read of each new index in its order: a day's or
// a type's rows come one after another, and nothing is sorted (grouping the table by each key
// sorted all its rows three times over: 3.4 of the 5.7 s that a file of 10^6 rows took).
void CountAlarmRows(sqlite3* h) {
  std::map<int64_t, int64_t> blocks;
  std::map<std::string, int64_t, std::less<>> days, types;
  int64_t otherDays = 0, otherTypes = 0;
  // A run of rows of one group is counted without looking it up again.
  auto add = [](auto& aGroups, auto& aKey, int64_t*& aLast, const auto& aNew) {
    if (!aLast || aKey != aNew) {
      aKey = aNew;
      aLast = &aGroups.try_emplace(typename std::decay_t<decltype(aGroups)>::key_type(aNew)).first->second;
    }
    ++*aLast;
  };
  {
    TRead rows(h, "SELECT ID, StartTime FROM AlarmRecord ORDER BY StartTime COLLATE BINARY");
    int64_t block = 0, *inBlock = nullptr, *inDay = nullptr;
    std::string day;
    while (rows.Step()) {
      add(blocks, block, inBlock, rows.Int(0) >> kBlockShift);
      if (rows.Type(1) == SQLITE_TEXT) add(days, day, inDay, FirstCharacters(rows.TextOf(1), 10));
      else ++otherDays;
    }
  }
  {
    TRead rows(h, "SELECT AlarmType FROM AlarmRecord ORDER BY AlarmType COLLATE BINARY");
    std::string type;
    int64_t* inType = nullptr;
    while (rows.Step()) {
      if (rows.Type(0) == SQLITE_TEXT) add(types, type, inType, rows.TextOf(0));
      else ++otherTypes;
    }
  }
  TRead put(h, "INSERT INTO AlarmRecordCounts VALUES (?1, ?2, ?3)");
  auto row = [&](int aKind, const std::function<void()>& aKey, int64_t aN) {
    if (aN == 0) return;
    put.Int(1, aKind);
    aKey();
    put.Int(3, aN);
    put.Step();
    put.Reset();
  };
  for (const auto& [key, n] : blocks) row(ckBlock, [&] { put.Int(2, key); }, n);
  for (const auto& [key, n] : days) row(ckDay, [&] { put.Text(2, key); }, n);
  row(ckDay, [&] { put.Int(2, -1); }, otherDays);
  for (const auto& [key, n] : types) row(ckType, [&] { put.Text(2, key); }, n);
  row(ckType, [&] { put.Int(2, -1); }, otherTypes);
}

}  // namespace

// A web query as the list runs it: its WHERE text with the values of its '?' in order, its order
// (each key an expression and a direction, the ID last, so that the order is total) and its start
// and limit.
struct TDataStore::TAlarmQuery {
  struct TOrderKey {
    std::string Expr;
    bool Desc = false;
  };
  std::string Where = "1=1";
  std::vector<std::string> Args;
  std::vector<TOrderKey> Order;
  bool Unfiltered = true;
  // The counts that give a row's place in this order: ckBlock (by ID), ckDay (by start time), -1.
  int CountsKind = -1;
  // The rows of a filter on the type alone, from the counts by type (-1: counted by the index).
  int64_t CountedRows = -1;
  int64_t Start = 0;
  int64_t Limit = -1;

  // "ID, key1, ...": the ID first, then the keys before it.
  std::string Columns() const {
    std::string s = "ID";
    for (size_t i = 0; i + 1 < Order.size(); ++i) s += ", " + Order[i].Expr;
    return s;
  }
  // aSortMatches: the ID order is made by sorting the rows the filter's index finds ("+ID", which
  // the engine cannot take from the table's key), rather than by reading the table in ID order
  // until they turn up.
  std::string OrderBy(bool aReversed, bool aSortMatches = false) const {
    std::string s;
    for (const TOrderKey& k : Order) {
      if (!s.empty()) s += ", ";
      s += (aSortMatches && k.Expr == "ID" ? "+ID" : k.Expr) + ((k.Desc != aReversed) ? " DESC" : "");
    }
    return s;
  }
};

void TDataStore::EnsureAlarmIndexes(bool aNewFile) {
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  sqlite3* h = db->DB();
  if (!h) return;
  {
    TRead names(h, std::string("SELECT count(*) FROM sqlite_master WHERE name IN ") + kSchemaNames);
    if (names.Step() && names.Int(0) == kSchemaCount) {
      fIndexesReady = true;
      return;
    }
  }
  // A file made now takes them with its tables, and has nothing to say of it.
  if (!aNewFile) {
    // Said before it starts: on years of rows the start waits for it (seconds for millions).
    TRead last(h, "SELECT coalesce(max(ID), 0) FROM AlarmRecord");
    Log("The event database %s is taking the alarm list's indexes and row counts (alarm IDs up to %d); this is "
        "done once and may take a while",
        fFilename, last.Step() ? last.Int(0) : int64_t{0});
  }
  const auto began = std::chrono::steady_clock::now();
  char* error = nullptr;
  int rc = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, &error);
  if (rc == SQLITE_OK) rc = sqlite3_exec(h, kAddSchema, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    try {
      CountAlarmRows(h);
    } catch (const kor::ESQLite3Exception& e) {
      rc = e.ErrorCode != SQLITE_OK ? e.ErrorCode : SQLITE_ERROR;
      error = sqlite3_mprintf("%s", e.what());
    } catch (const EStoreBusy& e) {
      rc = SQLITE_BUSY;
      error = sqlite3_mprintf("%s", e.what());
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(h, kAddTriggers, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) rc = sqlite3_exec(h, "COMMIT", nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string why = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if (!sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    // Another program's lock at the start is the store's opening failure, as any other.
    if (StoreBusyCode(rc)) throw kor::ESQLite3Exception("database is locked (" + why + ")", rc);
    fOpeningNews = plat::Format(
        "The event database %s could not take the alarm list's indexes (%s): the alarm list reads it without them",
        fFilename, why);
    return;
  }
  fIndexesReady = true;
  if (aNewFile) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  fOpeningNews = plat::Format(
      "The event database %s took the alarm list's indexes and row counts (%d alarm rows, %d ms); this is done once",
      fFilename, CountedAlarms(h), static_cast<int64_t>(ms.count()));
}

int64_t TDataStore::CountedAlarms(sqlite3* h) {
  TRead sum(h, "SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 0", &OnListStatement);
  return sum.Step() ? sum.Int(0) : 0;
}

sqlite3* TDataStore::ListConnection() {
  kor::TSQLDatabase* db = AccessLayerDB();
  if (!db || !db->DB()) throw std::runtime_error("The event database is not open");
  return db->DB();
}

TDataStore::TAlarmQuery TDataStore::BuildAlarmQuery(sqlite3* h, const TQueryArgs& aQueryArgs) {
  TAlarmQuery q;
  ReadLimit(aQueryArgs.LimitSQL, q.Start, q.Limit);

  // The order: the client's keys, then the ID in the direction of the last of them.
  std::string order = aQueryArgs.OrderBySQL;
  while (!order.empty() && order.front() == ' ') order.erase(0, 1);
  bool hasId = false;
  if (!order.empty()) {
    static constexpr std::string_view kOrderBy = "ORDER BY ";
    if (!order.starts_with(kOrderBy)) throw std::invalid_argument("Unreadable order of an alarm query: " + order);
    std::string items = order.substr(kOrderBy.size()) + ",";
    for (size_t at = 0, comma; !hasId && (comma = items.find(',', at)) != std::string::npos; at = comma + 1) {
      std::string item = items.substr(at, comma - at);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      const size_t blank = item.find(' ');
      const std::string name = item.substr(0, blank);
      const std::string dir = blank == std::string::npos ? std::string() : item.substr(blank + 1);
      if (!PlainName(name) || !(dir.empty() || dir == "ASC" || dir == "DESC"))
        throw std::invalid_argument("Unreadable order of an alarm query: " + order);
      TAlarmQuery::TOrderKey key{name, dir == "DESC"};
      if (name == "ID" || name == "RowID") {
        key.Expr = "ID";
        hasId = true;  // unique: keys after it change nothing
      } else if (name == "StartTime") {
        key.Expr = "StartTime COLLATE BINARY";
      }
      q.Order.push_back(key);
    }
  }
  if (!hasId) q.Order.push_back({"ID", !q.Order.empty() && q.Order.back().Desc});

  // The filter, its time and type comparisons in the forms the indexes serve.
  const std::string& in = aQueryArgs.WhereSQL;
  const std::vector<std::string> args = TextsOf(aQueryArgs.Args);
  size_t next = 0;
  auto arg = [&]() -> const std::string& {
    if (next >= args.size()) throw std::invalid_argument("An alarm query has fewer values than placeholders");
    return args[next++];
  };
  static constexpr std::string_view kTimes[] = {"(StartTime > ?)", "(StartTime < ?)", "(StartTime >= ?)",
                                                "(StartTime <= ?)"};
  static constexpr std::string_view kType = "(AlarmType = ?)";
  std::string where;
  int64_t typeRows = 0;
  int types = 0;
  for (size_t i = 0; i < in.size();) {
    const std::string_view rest = std::string_view(in).substr(i);
    bool done = false;
    for (std::string_view t : kTimes) {
      if (!rest.starts_with(t)) continue;
      const std::string& value = arg();
      const std::string stored = fIndexesReady ? StoredTime(value) : std::string();
      if (stored.empty()) {
        where += t;
        q.Args.push_back(value);
      } else {
        // "(StartTime" + " COLLATE BINARY" + " > ?)".
        where += std::string(t.substr(0, 10)) + " COLLATE BINARY" + std::string(t.substr(10));
        q.Args.push_back(stored);
      }
      i += t.size();
      done = true;
      break;
    }
    if (done) continue;
    if (rest.starts_with(kType)) {
      const std::string& value = arg();
      i += kType.size();
      if (!fIndexesReady) {
        where += kType;
        q.Args.push_back(value);
        continue;
      }
      // The codes the file holds that the column's collation takes for this one.
      std::vector<std::string> codes;
      TRead find(h, "SELECT Key, N FROM AlarmRecordCounts WHERE Kind = 2 AND N > 0 AND typeof(Key) = 'text' "
                    "AND Key = ?1 COLLATE SYSTEMNOCASE", &OnListStatement);
      find.Text(1, value);
      int64_t rows = 0;
      while (find.Step()) {
        codes.push_back(find.KeyOf(0).Bytes);
        rows += find.Int(1);
      }
      // A filter on the type alone counts its rows from the counts (at five million rows the
      // index's entries of one type took 40 ms to count).
      typeRows = rows;
      ++types;
      if (codes.empty()) {
        where += "(0)";
      } else {
        where += codes.size() == 1 ? "(AlarmType COLLATE BINARY = ?" : "(AlarmType COLLATE BINARY IN (?";
        for (size_t k = 1; k < codes.size(); ++k) where += ",?";
        where += codes.size() == 1 ? ")" : "))";
        for (std::string& c : codes) q.Args.push_back(std::move(c));
      }
      continue;
    }
    if (in[i] == '?') q.Args.push_back(arg());
    where += in[i++];
  }
  if (next != args.size()) throw std::invalid_argument("An alarm query has more values than placeholders");
  const bool unfiltered = where.find_first_not_of(' ') == std::string::npos || where == "1=1";
  q.Where = unfiltered ? std::string("1=1") : where;
  q.Unfiltered = unfiltered;
  const size_t first = in.find_first_not_of(' '), last = in.find_last_not_of(' ');
  if (types == 1 && first != std::string::npos && std::string_view(in).substr(first, last + 1 - first) == kType)
    q.CountedRows = typeRows;
  if (unfiltered && fIndexesReady) {
    if (q.Order.size() == 1) q.CountsKind = ckBlock;
    else if (q.Order.size() == 2 && q.Order[0].Expr == "StartTime COLLATE BINARY" && q.Order[0].Desc == q.Order[1].Desc)
      q.CountsKind = ckDay;
  }
  return q;
}

int64_t TDataStore::CountQuery(sqlite3* h, const TAlarmQuery& aQuery) {
  if (aQuery.Unfiltered && fIndexesReady) return CountedAlarms(h);
  if (aQuery.CountedRows >= 0) return aQuery.CountedRows;
  TRead count(h, "SELECT count(*) FROM AlarmRecord WHERE " + aQuery.Where, &OnListStatement);
  for (size_t i = 0; i < aQuery.Args.size(); ++i) count.Text(static_cast<int>(i + 1), aQuery.Args[i]);
  return count.Step() ? count.Int(0) : 0;
}

namespace {

// Reads the rows of a list statement: the ID first, then the order keys before it (the ID last).
// Of the keys only the first row's and the last row's are kept (a list read backwards ends at its
// first row), where the next chunk goes on from.
void ReadRows(TRead& aRead, size_t aOrderKeys, std::vector<int32_t>& aIds, std::vector<std::vector<TKey>>* aKeys) {
  while (aRead.Step()) {
    const int64_t id = aRead.Int(0);
    // An ID the records cannot hold is no alarm the store knows.
    if (aRead.Type(0) != SQLITE_INTEGER || id <= 0 || id > INT32_MAX) continue;
    aIds.push_back(static_cast<int32_t>(id));
    if (!aKeys) continue;
    std::vector<TKey>& keys = aKeys->size() < 2 ? aKeys->emplace_back() : aKeys->back();
    keys.resize(aOrderKeys);
    for (size_t k = 1; k < aOrderKeys; ++k) aRead.KeyInto(static_cast<int>(k), keys[k - 1]);
    aRead.KeyInto(0, keys[aOrderKeys - 1]);
  }
}

// A text as the framework's read gives it back unchanged: valid UTF-8 without control characters
// or backslashes (which its JSON would escape).
bool PlainText(const TRead& aRead, int aColumn, std::string_view& aText) {
  if (aRead.Type(aColumn) != SQLITE_TEXT) return false;
  aText = aRead.TextOf(aColumn);
  bool ascii = true;
  for (unsigned char c : aText) {
    if (c < 0x20 || c == '\\' || c == 0x7F) return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || plat::IsValidUtf8(aText);
}

// A whole number that the record's 32-bit field takes as it is.
bool PlainInt(const TRead& aRead, int aColumn, int32_t& aValue) {
  if (aRead.Type(aColumn) != SQLITE_INTEGER) return false;
  const int64_t v = aRead.Int(aColumn);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  aValue = static_cast<int32_t>(v);
  return true;
}

// The columns of an alarm's CSV line (ID, StartTime, EndTime, AlarmType, BatteryName, StringName,
// Value, DisplayName, Acknowledged, EndStyle) into aRecord, each as the framework's read would set
// it from its JSON (a number written with 15 digits and read back, a time read from its text);
// false when a value is of another kind (NULL, a blob, a text where a number belongs, text the
// JSON would escape), which the framework's read then takes.
bool PlainRow(const TRead& aRead, TAlarmRecord& aRecord) {
  int32_t acknowledged = 0;
  std::string_view start, end, alarmType, battery, string, display;
  if (!PlainText(aRead, 1, start) || !PlainText(aRead, 2, end) || !PlainText(aRead, 3, alarmType) ||
      !PlainText(aRead, 4, battery) || !PlainText(aRead, 5, string) || !PlainText(aRead, 7, display) ||
      !PlainInt(aRead, 8, acknowledged) || (acknowledged != 0 && acknowledged != 1) ||
      !PlainInt(aRead, 9, aRecord.EndStyle))
    return false;
  // Into the record's own texts, whose room the next row uses again.
  aRecord.AlarmType.assign(alarmType);
  aRecord.BatteryName.assign(battery);
  aRecord.StringName.assign(string);
  aRecord.DisplayName.assign(display);
  const int type = aRead.Type(6);
  if (type == SQLITE_INTEGER) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(aRead.Int(6)));
    aRecord.Value = static_cast<double>(kor::UTF8ToExtended(text));
  } else if (type == SQLITE_FLOAT) {
    const double d = aRead.Real(6);
    if (d == 0 || !std::isfinite(d)) {
      aRecord.Value = 0;  // written "0" or null
    } else {
      char text[256];
      const size_t n = kor::ExtendedToBuffer(text, d, 15);
      text[n] = 0;
      aRecord.Value = static_cast<double>(kor::UTF8ToExtended(text));
    }
  } else {
    return false;
  }
  aRecord.StartTime = kor::Iso8601ToDateTime(start);
  aRecord.EndTime = kor::Iso8601ToDateTime(end);
  aRecord.Acknowledged = acknowledged == 1;
  return true;
}

}  // namespace

bool TDataStore::PositionFromCounts(sqlite3* h, const TAlarmQuery& aQuery, int64_t aTotal, int64_t aAscStart,
                                    int64_t aCount, std::vector<int32_t>& aIds,
                                    std::vector<std::vector<TKey>>& aKeys) {
  // The group of the row at aAscStart and its place in it; the counts must add up to the total
  // and be of the kind's type, else the list goes the general way.
  TRead groups(h, "SELECT Key, N FROM AlarmRecordCounts WHERE Kind = ?1 ORDER BY Key", &OnListStatement);
  groups.Int(1, aQuery.CountsKind);
  const int want = aQuery.CountsKind == ckBlock ? SQLITE_INTEGER : SQLITE_TEXT;
  int64_t before = 0, sum = 0;
  std::optional<TKey> group;
  while (groups.Step()) {
    if (groups.Type(0) != want) return false;
    const int64_t n = groups.Int(1);
    if (!group && sum + n > aAscStart) {
      group = groups.KeyOf(0);
      before = sum;
    }
    sum += n;
  }
  if (!group || sum != aTotal) return false;
  const std::string sql =
      aQuery.CountsKind == ckBlock
          ? "SELECT ID FROM AlarmRecord WHERE ID >= ?1 ORDER BY ID LIMIT ?2 OFFSET ?3"
          : "SELECT ID, StartTime COLLATE BINARY FROM AlarmRecord WHERE StartTime COLLATE BINARY >= ?1 "
            "ORDER BY StartTime COLLATE BINARY, ID LIMIT ?2 OFFSET ?3";
  TRead rows(h, sql, &OnListStatement);
  if (aQuery.CountsKind == ckBlock) rows.Int(1, group->Int << kBlockShift);
  else rows.Key(1, *group);
  rows.Int(2, aCount);
  rows.Int(3, aAscStart - before);
  ReadRows(rows, aQuery.Order.size(), aIds, &aKeys);
  return true;
}

std::vector<int32_t> TDataStore::RowsAt(sqlite3* h, const TAlarmQuery& aQuery, int64_t aTotal, int64_t aStart,
                                        int64_t aCount, std::vector<TKey>* aLast) {
  std::vector<int32_t> ids;
  std::vector<std::vector<TKey>> keys;
  if (aStart >= aTotal || aCount == 0) return ids;
  const int64_t n = aCount < 0 ? aTotal - aStart : std::min(aCount, aTotal - aStart);
  const bool desc = aQuery.Order.back().Desc;
  bool reversed = false;
  bool found = false;
  if (aQuery.CountsKind >= 0) {
    // The page in ascending order, found from the counts; a descending list reads it backwards.
    found = PositionFromCounts(h, aQuery, aTotal, desc ? aTotal - aStart - n : aStart, n, ids, keys);
    reversed = found && desc;
  }
  if (!found) {
    ids.clear();
    keys.clear();
    // An offset walks the rows it skips: it is taken from the nearer end of the list.
    const int64_t fromEnd = aTotal - aStart - n;
    reversed = fromEnd < aStart;
    // A time filter that keeps a small part of the table (the last days of years of rows) in ID
    // order: its rows come from the time index and are sorted, rather than found by reading the
    // table from one end.
    const bool sortMatches = fIndexesReady && aQuery.Order.size() == 1 &&
                             aQuery.Where.find("StartTime COLLATE BINARY") != std::string::npos &&
                             aTotal <= CountedAlarms(h) / 8;
    TRead rows(h, "SELECT " + aQuery.Columns() + " FROM AlarmRecord WHERE " + aQuery.Where + " ORDER BY " +
                      aQuery.OrderBy(reversed, sortMatches) + " LIMIT ?" + std::to_string(aQuery.Args.size() + 1) + " OFFSET ?" +
                      std::to_string(aQuery.Args.size() + 2), &OnListStatement);
    for (size_t i = 0; i < aQuery.Args.size(); ++i) rows.Text(static_cast<int>(i + 1), aQuery.Args[i]);
    rows.Int(static_cast<int>(aQuery.Args.size() + 1), n);
    rows.Int(static_cast<int>(aQuery.Args.size() + 2), reversed ? fromEnd : aStart);
    ReadRows(rows, aQuery.Order.size(), ids, &keys);
  }
  if (reversed) {
    std::reverse(ids.begin(), ids.end());
    std::reverse(keys.begin(), keys.end());
  }
  if (aLast && !keys.empty()) *aLast = keys.back();
  return ids;
}

std::vector<int32_t> TDataStore::RowsAfter(sqlite3* h, const TAlarmQuery& aQuery, const std::vector<TKey>& aAfter,
                                           int64_t aCount, std::vector<TKey>* aLast) {
  if (aAfter.size() != aQuery.Order.size()) throw std::logic_error("An alarm export's cursor does not fit its query");
  // The rows after the last one in the list's order. A key (start time) with the ID in the same
  // direction is a range of the index and a tie on it; any other order the general condition.
  int param = static_cast<int>(aQuery.Args.size());
  std::vector<const TKey*> bound;
  auto p = [&](const TKey& aKey) {
    bound.push_back(&aKey);
    return "?" + std::to_string(++param);
  };
  const auto& o = aQuery.Order;
  std::string after;
  if (o.size() == 1) {
    after = std::string("ID ") + (o[0].Desc ? "<" : ">") + " " + p(aAfter[0]);
  } else if (o.size() == 2 && o[0].Desc == o[1].Desc && aAfter[0].Type != SQLITE_NULL) {
    const std::string v = p(aAfter[0]), id = p(aAfter[1]);
    const char* cmp = o[0].Desc ? "<" : ">";
    after = o[0].Expr + " " + cmp + "= " + v + " AND (" + o[0].Expr + " " + cmp + " " + v + " OR ID " + cmp + " " +
            id + ")";
  } else {
    // (k1 after v1) OR (k1 IS v1 AND k2 after v2) OR ...; NULL comes first ascending, last
    // descending, as the engine sorts it.
    std::string same;
    for (size_t i = 0; i < o.size(); ++i) {
      const TKey& v = aAfter[i];
      std::string step;
      if (v.Type == SQLITE_NULL) step = o[i].Desc ? "0" : o[i].Expr + " IS NOT NULL";
      else if (o[i].Desc) step = "(" + o[i].Expr + " < " + p(v) + " OR " + o[i].Expr + " IS NULL)";
      else step = o[i].Expr + " > " + p(v);
      after += (after.empty() ? "(" : " OR (") + same + step + ")";
      same += o[i].Expr + " IS " + p(v) + " AND ";
    }
  }
  TRead rows(h, "SELECT " + aQuery.Columns() + " FROM AlarmRecord WHERE (" + aQuery.Where + ") AND (" + after +
                    ") ORDER BY " + aQuery.OrderBy(false) + " LIMIT ?" + std::to_string(param + 1), &OnListStatement);
  for (size_t i = 0; i < aQuery.Args.size(); ++i) rows.Text(static_cast<int>(i + 1), aQuery.Args[i]);
  for (size_t i = 0; i < bound.size(); ++i) rows.Key(static_cast<int>(aQuery.Args.size() + i + 1), *bound[i]);
  rows.Int(param + 1, aCount);
  std::vector<int32_t> ids;
  std::vector<std::vector<TKey>> keys;
  ReadRows(rows, o.size(), ids, &keys);
  if (aLast && !keys.empty()) *aLast = keys.back();
  return ids;
}

std::unique_ptr<TPagingResult> TDataStore::GetAlarms(const TQueryArgs& aQueryArgs) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto result = std::make_unique<TPagingResult>();
  std::vector<int32_t> ids;
  {
    sqlite3* h = ListConnection();
    kor::TSQLDatabase* db = AccessLayerDB();
    TConnectionReadLock dbLock(db);
    const TAlarmQuery q = BuildAlarmQuery(h, aQueryArgs);
    // The count and the page take one road with the same values, so they agree.
    const int64_t total = CountQuery(h, q);
    result->Total = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    ids = RowsAt(h, q, total, q.Start, q.Limit, nullptr);
  }
  for (int32_t id : ids) {
    if (std::unique_ptr<kor::TSQLRecord> one = LoadById(plat::ClassInfoFor<TAlarmRecord>(), id))
      result->Records->Add(one.release());
    else
      ThrowIfBusy();  // a page without its rows would be a wrong answer
  }
  return result;
}

int32_t TDataStore::GetAlarmCount() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3* h = ListConnection();
  TConnectionReadLock dbLock(AccessLayerDB());
  if (fIndexesReady) return static_cast<int32_t>(std::min<int64_t>(CountedAlarms(h), INT32_MAX));
  TRead count(h, "SELECT count(*) FROM AlarmRecord", &OnListStatement);
  return count.Step() ? static_cast<int32_t>(count.Int(0)) : 0;
}

int32_t TDataStore::AlarmsCsvChunk(const TQueryArgs& aQueryArgs, TAlarmCursor& aCursor, int32_t aMaxRows,
                                   const std::string& aPrefix, std::string& aOut) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (aCursor.Done) return 0;
  if (aCursor.Started && aCursor.File != fFileId)
    throw EStoreBusy("The event database was moved or replaced during the export; export again");
  std::vector<int32_t> ids;
  {
    sqlite3* h = ListConnection();
    TConnectionReadLock dbLock(AccessLayerDB());
    const TAlarmQuery q = BuildAlarmQuery(h, aQueryArgs);
    if (!aCursor.Started) {
      aCursor.Started = true;
      aCursor.File = fFileId;
      aCursor.Left = q.Limit;
    }
    int64_t n = std::max<int32_t>(aMaxRows, 1);
    if (aCursor.Left >= 0) n = std::min(n, aCursor.Left);
    if (n > 0 && aCursor.Last.empty()) {
      // The first chunk starts at the query's start; the count only when the place needs it.
      const int64_t total = q.Start > 0 || q.CountsKind >= 0 ? CountQuery(h, q) : INT64_MAX;
      ids = RowsAt(h, q, total, q.Start, n, &aCursor.Last);
    } else if (n > 0) {
      ids = RowsAfter(h, q, aCursor.Last, n, &aCursor.Last);
    }
  }
  if (ids.empty()) {
    aCursor.Done = true;
    return 0;
  }
  if (aCursor.Left >= 0) aCursor.Left -= static_cast<int64_t>(ids.size());
  // The rows' values as the framework reads a record: read straight from the row where each value
  // is of the kind the store writes (it would come back the same through the framework's JSON),
  // else through the framework's own read. The lines go into one text as the rows come, each
  // row's place in the list found by its ID; in the list's order at the end.
  std::vector<std::pair<int32_t, uint32_t>> places(ids.size());  // (ID, place in the list) by ID
  for (size_t i = 0; i < ids.size(); ++i) places[i] = {ids[i], static_cast<uint32_t>(i)};
  const bool ascending = std::is_sorted(ids.begin(), ids.end());
  if (!ascending) std::sort(places.begin(), places.end());
  struct TSpan {
    size_t At = 0, Size = 0;
    bool Read = false;
  };
  std::vector<TSpan> spans(ids.size());
  std::string body;
  bool inOrder = true;
  int64_t next = 0;
  // The place of a row of the chunk not yet written; -1 for any other.
  auto place = [&](int32_t aId) -> int64_t {
    const auto it = std::lower_bound(places.begin(), places.end(), std::pair<int32_t, uint32_t>(aId, 0));
    return it == places.end() || it->first != aId || spans[it->second].Read ? -1 : int64_t{it->second};
  };
  auto line = [&](int64_t aPlace, const TAlarmRecord& aRecord) {
    TSpan& span = spans[static_cast<size_t>(aPlace)];
    span.At = body.size();
    AppendAlarmCsvLine(body, aRecord, aPrefix);
    span.Size = body.size() - span.At;
    span.Read = true;
    inOrder = inOrder && aPlace == next++;
  };
  std::string others;
  {
    sqlite3* h = ListConnection();
    TConnectionReadLock dbLock(AccessLayerDB());
    // The rows of an ascending run of IDs that leaves out few others (every row of a chunk of the
    // whole list) are read as a range of the key, a statement of the same length for any chunk;
    // others by their IDs.
    const bool range = ascending && int64_t{ids.back()} - ids.front() < 2 * static_cast<int64_t>(ids.size());
    std::string in;
    if (!range)
      for (size_t i = 0; i < ids.size(); ++i) in += (i ? "," : "") + std::to_string(ids[i]);
    TRead rows(h,
               "SELECT ID, StartTime, EndTime, AlarmType, BatteryName, StringName, Value, DisplayName, Acknowledged, "
               "EndStyle FROM AlarmRecord WHERE " + (range ? std::string("ID BETWEEN ?1 AND ?2") : "ID IN (" + in + ")"),
               &OnListStatement);
    if (range) {
      rows.Int(1, ids.front());
      rows.Int(2, ids.back());
    }
    TAlarmRecord rec;
    while (rows.Step()) {
      const int32_t id = static_cast<int32_t>(rows.Int(0));
      const int64_t at = place(id);
      if (at < 0) continue;
      if (!PlainRow(rows, rec)) {
        others += (others.empty() ? "" : ",") + std::to_string(id);
        continue;
      }
      rec.SetID(id);
      line(at, rec);
    }
  }
  TAlarmRecord rec;
  if (!others.empty() && !FillPrepare(rec, "ID IN (" + others + ")", {}, "exporting the alarms")) {
    ThrowIfBusy();
    if (!fDatabase->LastEngineError().empty())
      throw std::runtime_error("SQL error while exporting the alarms: " + fDatabase->LastEngineError());
  }
  while (!others.empty() && rec.FillOne()) {
    MakeTextsUtf8(rec);
    if (const int64_t at = place(rec.ID()); at >= 0) line(at, rec);
  }
  // In the list's order; a row another program removed since is left out.
  if (inOrder) {
    aOut += body;
  } else {
    for (const TSpan& span : spans)
      if (span.Read) aOut.append(body, span.At, span.Size);
  }
  return static_cast<int32_t>(ids.size());
}

int64_t ExportAlarmsCsv(const std::function<TDataStoreAccess()>& aStore, const TQueryArgs& aQueryArgs,
                        const std::string& aPrefix, std::ostream& aOut) {
  auto write = [&aOut](const std::string& aText) {
    aOut.write(aText.data(), static_cast<std::streamsize>(aText.size()));
    if (!aOut) throw std::runtime_error("The alarm export could not be written (the disk may be full)");
  };
  write(AlarmsCsvHeader());
  TDataStore::TAlarmCursor cursor;
  int64_t rows = 0;
  std::string chunk;
  for (;;) {
    chunk.clear();
    int32_t got = 0;
    {
      // The store only for the read of one chunk; it is let go before the chunk is written.
      TDataStoreAccess store = aStore();
      if (!store) throw EStoreBusy("The event store is not open; the export stopped");
      got = store->AlarmsCsvChunk(aQueryArgs, cursor, kAlarmCsvChunkRows, aPrefix, chunk);
    }
    write(chunk);
    rows += got;
    if (got == 0 || cursor.Done) break;
  }
  return rows;
}
