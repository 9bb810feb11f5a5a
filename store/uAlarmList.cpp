// The alarm list of the event store: the count and the pages of a web query, and the rows of the CSV
// export (its loop and its text: uAlarmCsv.cpp).
//
// A page an index serves (unfiltered, by type, by a range of start times, or by both, in ID or
// start-time order) reads that index: the total from the file's counts or the index, the page from
// the counts (the block of IDs, the day of the start times it begins in) or from the nearer end of
// its rows. Every other list is read once (TAlarmSnapshot): its rows from an index that finds few
// (the active alarms, a type's, a range of start times), else the table in chunks of IDs; their keys
// are sorted in memory as the engine's ORDER BY would order them, and the list of their IDs kept,
// little as it is, for the next page while the table stays as it was. So no statement of a page
// scans or sorts the table, and a read of many rows lets the store go between its chunks.
//
// Start times: the file keeps them in the form the store writes ("YYYY-MM-DDThh:mm:ss", the date
// alone at midnight), whose bytes sort as their instants, and the indexes are in byte order. A row
// that another program stored in another spelling (SQLite's "YYYY-MM-DD hh:mm:ss", a lower-case
// "t", ...) is found by the index of such rows; while there are any, every list that compares or
// orders start times is read with the column's own collation (the ISO8601 one) rather than from
// the byte-order indexes, so that it gives what a plain query gives.
//
// The export takes its order once at the start, as such a read (whatever its order), and then reads
// the rows by their IDs, a part of the list at a time and a piece of it per hold of the store
// (AlarmsCsvStep, TAlarmCsvPart): a row whose keys change meanwhile (it ends, it is acknowledged,
// another program changes it) keeps its place, and no row comes twice or is lost.
//
// Reads run on the access layer's connection under the store's mutex, each statement finished
// before the store is let go.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <ostream>

#include "lib/orm/KorDates.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/KorDBSQLite3.h"
#include "platform/CodePage.h"
#include "store/uAlarmListState.h"

using kor::RawUTF8;
using alarmlist::TAlarmIdList;
using alarmlist::TRead;
using alarmlist::Take;

namespace alarmlist {

void Fail(sqlite3* h, int aCode) {
  if (StoreBusyCode(aCode)) throw EStoreBusy(std::string("The event database is busy: ") + sqlite3_errmsg(h));
  throw kor::ESQLite3Exception(h, aCode);
}

TRead::TRead(sqlite3* h, const std::string& aSQL, const std::function<void(sqlite3_stmt*)>* aSeen)
    : fH(h), fSeen(aSeen && *aSeen ? aSeen : nullptr) {
  const int rc = sqlite3_prepare_v2(h, aSQL.c_str(), static_cast<int>(aSQL.size()), &fSt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(fSt);
    fSt = nullptr;
    Fail(h, rc);
  }
}

TRead::~TRead() {
  if (fSeen && fSt) (*fSeen)(fSt);
  sqlite3_finalize(fSt);
}

bool TRead::Step() {
  const int rc = sqlite3_step(fSt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(fH, rc);
}

std::string_view TRead::TextOf(int aColumn) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(fSt, aColumn));
  const int n = sqlite3_column_bytes(fSt, aColumn);
  return p && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

// ---- TAlarmIdList ----

namespace {

constexpr size_t kMarkEvery = 64;

void PutNumber(std::string& aOut, uint64_t aValue) {
  while (aValue >= 0x80) {
    aOut += static_cast<char>((aValue & 0x7F) | 0x80);
    aValue >>= 7;
  }
  aOut += static_cast<char>(aValue);
}

uint64_t GetNumber(const std::string& aIn, size_t& aAt) {
  uint64_t v = 0;
  for (int shift = 0; aAt < aIn.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(aIn[aAt++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

}  // namespace

void TAlarmIdList::Add(int32_t aId) {
  ++fSize;
  if (fLength == 1) {
    fStep = int64_t{aId} - fFirst;
    fLength = 2;
    return;
  }
  if (fLength >= 2 && int64_t{aId} == fFirst + fStep * fLength) {
    ++fLength;
    return;
  }
  if (fLength > 0) Flush();
  fFirst = aId;
  fStep = 0;
  fLength = 1;
}

void TAlarmIdList::Flush() {
  if (fRuns % kMarkEvery == 0) fMarks.push_back({fBytes.size(), fSize - 1 - static_cast<size_t>(fLength)});
  PutNumber(fBytes, ZigZag(fFirst));
  PutNumber(fBytes, ZigZag(fStep));
  PutNumber(fBytes, static_cast<uint64_t>(fLength));
  ++fRuns;
}

void TAlarmIdList::Read(size_t aFrom, size_t aCount, std::vector<int32_t>& aOut) const {
  if (aFrom >= fSize || aCount == 0) return;
  const size_t end = std::min(fSize, aFrom + std::min(aCount, fSize));
  // The runs written, from the last mark at or before aFrom; the run being made last.
  size_t at = 0, place = 0;
  const auto mark = std::upper_bound(fMarks.begin(), fMarks.end(), aFrom,
                                     [](size_t aPlace, const TMark& m) { return aPlace < m.place; });
  if (mark != fMarks.begin()) {
    at = std::prev(mark)->at;
    place = std::prev(mark)->place;
  }
  auto take = [&](int64_t aFirst, int64_t aStep, int64_t aLength) {
    const auto length = static_cast<size_t>(aLength);
    for (size_t i = place < aFrom ? aFrom - place : 0; i < length && place + i < end; ++i)
      aOut.push_back(static_cast<int32_t>(aFirst + aStep * static_cast<int64_t>(i)));
    place += length;
  };
  while (at < fBytes.size() && place < end) {
    const int64_t first = UnZigZag(GetNumber(fBytes, at));
    const int64_t step = UnZigZag(GetNumber(fBytes, at));
    const auto length = static_cast<int64_t>(GetNumber(fBytes, at));
    take(first, step, length);
  }
  if (place < end && fLength > 0) take(fFirst, fStep, fLength);
}

}  // namespace alarmlist

// ---- the list's connection and versions ----

sqlite3* TDataStore::ListConnection() {
  kor::TSQLDatabase* db = AccessLayerDB();
  if (!db || !db->DB()) throw std::runtime_error("The event database is not open");
  return db->DB();
}

TDataStore::TListVersion TDataStore::ListVersion() {
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock lock(db);
  sqlite3* h = db->DB();
  TListVersion v;
  if (!h) return v;
  v.Own = sqlite3_total_changes64(h);
  if (!ReadDataVersion(h, v.Others)) v.Others = -2;
  return v;
}

// ---- the plan of a query ----

namespace {

// The most rows an index may find for a list that is then sorted in memory at once (the active
// alarms, a type, a range of start times); more are read from the table in chunks.
constexpr int64_t kMostCandidates = 100000;
// Rows a chunk of a long read takes from the table: a few milliseconds of the store.
constexpr int64_t kChunkRows = 20000;

bool IsColumn(const TAlarmColumn* aColumn, const char* aName) { return aColumn && std::string_view(aColumn->Name) == aName; }

// The filter and order of a query as a text of their own (the values with their kinds).
std::string QueryKey(const TQueryArgs& aQuery) {
  std::string key;
  for (const TQueryCondition& c : aQuery.Filter) {
    key += c.Column + '\x1f' + std::to_string(c.Operator);
    for (const TQueryValue& v : c.Values) {
      key += '\x1f' + std::to_string(v.Kind) + ':';
      switch (v.Kind) {
        case TQueryValue::qvText: key += std::to_string(v.Text.size()) + ':' + v.Text; break;
        case TQueryValue::qvInteger: key += std::to_string(v.Integer); break;
        case TQueryValue::qvReal: key += std::to_string(std::bit_cast<uint64_t>(v.Real)); break;
        case TQueryValue::qvInstant: key += StoredTimeText(v.Instant); break;
      }
    }
    key += '\x1e';
  }
  key += '\x1d';
  for (const TQueryOrder& o : aQuery.Order) key += o.Column + (o.Descending ? "\x1f-" : "\x1f+");
  return key;
}

}  // namespace

struct TDataStore::TListPlan {
  TAlarmFilterSql Filter;
  std::vector<TAlarmOrderKey> Order;
  int64_t Start = 0, Limit = -1;  // -1: every row from Start on
  enum TOrderKind { okId, okStart, okOther } OrderKind = okOther;
  bool Desc = false;
  // The filter's conditions that an index serves; Indexable when it has no other.
  bool Indexable = true;
  bool HasType = false, CodesKnown = false;
  std::vector<std::string> Codes;  // the type codes stored that the column's collation takes for the value
  int64_t TypeRows = 0;
  bool HasLo = false, HasHi = false, LoIncl = false, HiIncl = false;
  std::string Lo, Hi;  // start times as stored
  bool Active = false;
  std::string Key;

  bool Range() const { return HasLo || HasHi; }
  // The range's conditions in byte order (the indexes'), numbered from aParam; their values.
  std::string RangeSql(int& aParam, std::vector<std::string>& aValues) const {
    std::string sql;
    if (HasLo) {
      sql += std::string(" AND StartTime COLLATE BINARY ") + (LoIncl ? ">=" : ">") + " ?" + std::to_string(aParam++);
      aValues.push_back(Lo);
    }
    if (HasHi) {
      sql += std::string(" AND StartTime COLLATE BINARY ") + (HiIncl ? "<=" : "<") + " ?" + std::to_string(aParam++);
      aValues.push_back(Hi);
    }
    return sql;
  }
};

TDataStore::TListPlan TDataStore::PlanList(sqlite3* h, const TQueryArgs& aQuery) {
  PrepareList(h);
  TListPlan p;
  p.Filter = AlarmFilterSql(aQuery.Filter);
  p.Order = AlarmOrderKeys(aQuery.Order);
  p.Start = std::max<int64_t>(aQuery.Start, 0);
  p.Limit = aQuery.Limit > 0 ? aQuery.Limit : -1;
  p.Desc = p.Order.back().Desc;
  if (p.Order.size() == 1) p.OrderKind = TListPlan::okId;
  else if (p.Order.size() == 2 && IsColumn(p.Order[0].Column, "StartTime") && p.Order[0].Desc == p.Order[1].Desc)
    p.OrderKind = TListPlan::okStart;
  p.Key = QueryKey(aQuery);
  std::string type;
  for (const TQueryCondition& c : aQuery.Filter) {
    const TAlarmColumn* column = FindAlarmColumn(c.Column);
    const TQueryValue* v = c.Values.size() == 1 ? &c.Values[0] : nullptr;
    if (IsColumn(column, "AlarmType") && c.Operator == TQueryCondition::qoEqual && v &&
        v->Kind == TQueryValue::qvText && !p.HasType) {
      p.HasType = true;
      type = v->Text;
    } else if (IsColumn(column, "StartTime") && v && v->Kind == TQueryValue::qvInstant &&
               c.Operator != TQueryCondition::qoLike && c.Operator != TQueryCondition::qoIn) {
      // Stored texts of this form sort as their instants: the tightest bound of each side holds.
      const std::string t = StoredTimeText(v->Instant);
      const bool lo = c.Operator == TQueryCondition::qoGreater || c.Operator == TQueryCondition::qoAtLeast ||
                      c.Operator == TQueryCondition::qoEqual;
      const bool hi = c.Operator == TQueryCondition::qoLess || c.Operator == TQueryCondition::qoAtMost ||
                      c.Operator == TQueryCondition::qoEqual;
      const bool inclusive = c.Operator == TQueryCondition::qoAtLeast || c.Operator == TQueryCondition::qoAtMost ||
                             c.Operator == TQueryCondition::qoEqual;
      if (lo && (!p.HasLo || t > p.Lo || (t == p.Lo && !inclusive))) {
        p.HasLo = true;
        p.Lo = t;
        p.LoIncl = inclusive;
      }
      if (hi && (!p.HasHi || t < p.Hi || (t == p.Hi && !inclusive))) {
        p.HasHi = true;
        p.Hi = t;
        p.HiIncl = inclusive;
      }
    } else if (IsColumn(column, "EndStyle") && c.Operator == TQueryCondition::qoEqual && v &&
               ((v->Kind == TQueryValue::qvText && v->Text == "1") ||
                (v->Kind == TQueryValue::qvInteger && v->Integer == 1))) {
      p.Active = true;
      p.Indexable = false;
    } else {
      p.Indexable = false;
    }
  }
  if (p.HasType && fList->Ready && fList->CountsTrusted) {
    // The codes the file holds that the column's collation takes for this one, and their rows.
    TRead find(h,
               "SELECT Key, N FROM AlarmRecordCounts WHERE Kind = 2 AND N > 0 AND typeof(Key) = 'text' "
               "AND Key = ?1 COLLATE SYSTEMNOCASE",
               &OnListStatement);
    find.Text(1, type);
    while (find.Step()) {
      p.Codes.emplace_back(find.TextOf(0));
      p.TypeRows += find.Int(1);
    }
    p.CodesKnown = true;
  }
  return p;
}

// ---- pages an index serves ----

namespace {

// The count of a statement's one row.
int64_t CountOf(TRead& aRead) { return aRead.Step() ? aRead.Int(0) : 0; }

// The IDs of a statement's rows, the first column.
void ReadIds(TRead& aRead, std::vector<int32_t>& aIds) {
  while (aRead.Step()) {
    const int64_t id = aRead.Int(0);
    // An ID the records cannot hold is no alarm the store knows.
    if (aRead.Type(0) != SQLITE_INTEGER || id <= 0 || id > INT32_MAX) continue;
    aIds.push_back(static_cast<int32_t>(id));
  }
}

}  // namespace

int64_t TDataStore::StartsBefore(sqlite3* h, const std::string& aTime, bool aInclusive) {
  if (!fList->CountsTrusted || !fList->DaysPlain) return -1;
  const std::string day = aTime.substr(0, 10);
  int64_t before = 0;
  {
    TRead days(h, "SELECT coalesce(sum(N), 0) FROM AlarmRecordCounts WHERE Kind = 1 AND Key < ?1", &OnListStatement);
    days.Text(1, day);
    before = CountOf(days);
  }
  TRead inDay(h, std::string("SELECT count(*) FROM AlarmRecord WHERE StartTime COLLATE BINARY >= ?1 AND "
                             "StartTime COLLATE BINARY ") + (aInclusive ? "<=" : "<") + " ?2",
              &OnListStatement);
  inDay.Text(1, day);
  inDay.Text(2, aTime);
  return before + CountOf(inDay);
}

bool TDataStore::RowsFromCounts(sqlite3* h, bool aByStart, int64_t aAscFrom, int64_t aCount,
                                const std::string& aUpTo, std::vector<int32_t>& aIds) {
  if (!fList->CountsTrusted || (aByStart && !fList->DaysPlain)) return false;
  // The group of the row at aAscFrom and its place in it.
  TRead groups(h, "SELECT Key, N FROM AlarmRecordCounts WHERE Kind = ?1 ORDER BY Key", &OnListStatement);
  groups.Int(1, aByStart ? alarmlist::ckDay : alarmlist::ckBlock);
  const int want = aByStart ? SQLITE_TEXT : SQLITE_INTEGER;
  int64_t before = 0, sum = 0;
  bool found = false;
  int64_t block = 0;
  std::string day;
  while (groups.Step()) {
    if (groups.Type(0) != want) return false;
    const int64_t n = groups.Int(1);
    if (!found && sum + n > aAscFrom) {
      found = true;
      before = sum;
      if (aByStart) day = groups.TextOf(0);
      else block = groups.Int(0);
    }
    sum += n;
  }
  if (!found) return true;  // past the last row
  std::string sql = aByStart ? "SELECT ID FROM AlarmRecord WHERE StartTime COLLATE BINARY >= ?1" + aUpTo +
                                   " ORDER BY StartTime COLLATE BINARY, ID LIMIT ?2 OFFSET ?3"
                             : "SELECT ID FROM AlarmRecord WHERE ID >= ?1 ORDER BY ID LIMIT ?2 OFFSET ?3";
  TRead rows(h, sql, &OnListStatement);
  if (aByStart) rows.Text(1, day);
  else rows.Int(1, block << alarmlist::kBlockShift);
  rows.Int(2, aCount);
  rows.Int(3, aAscFrom - before);
  ReadIds(rows, aIds);
  return true;
}

bool TDataStore::IndexedPage(sqlite3* h, const TListPlan& p, int64_t& aTotal, std::vector<int32_t>& aIds) {
  const TListState& st = *fList;
  const bool starts = p.Range() || p.OrderKind == TListPlan::okStart;
  if (!st.Ready || !p.Indexable || p.OrderKind == TListPlan::okOther || (starts && st.OddStarts) ||
      (p.HasType && !p.CodesKnown))
    return false;
  if (p.HasType && p.Codes.size() > 1) return false;  // several spellings of one code: sorted in memory
  if (p.OrderKind == TListPlan::okId && p.Range()) return false;  // no index gives that order
  aIds.clear();
  if (p.HasType && p.Codes.empty()) {
    aTotal = 0;
    return true;
  }
  // The rows' statement: its condition and order (the order ascending), from parameter 1.
  std::string where = "1=1";
  std::vector<std::string> values;
  int param = 1;
  if (p.HasType) {
    where = "AlarmType COLLATE BINARY = ?" + std::to_string(param++);
    values.push_back(p.Codes[0]);
  }
  const std::string range = p.RangeSql(param, values);
  where += range;
  const char* order = p.OrderKind == TListPlan::okStart ? "StartTime COLLATE BINARY, ID" : "ID";
  auto bind = [&values](TRead& aRead) {
    for (size_t i = 0; i < values.size(); ++i) aRead.Text(static_cast<int>(i + 1), values[i]);
  };

  // The total: from the counts where they say it, else from the index.
  aTotal = -1;
  if (!p.HasType && !p.Range() && st.CountsTrusted) aTotal = CountedAlarms(h);
  if (p.HasType && !p.Range()) aTotal = p.TypeRows;
  if (!p.HasType && p.Range() && aTotal < 0) {
    const int64_t lo = p.HasLo ? StartsBefore(h, p.Lo, !p.LoIncl) : 0;
    const int64_t hi = p.HasHi ? StartsBefore(h, p.Hi, p.HiIncl) : (st.CountsTrusted ? CountedAlarms(h) : -1);
    if (lo >= 0 && hi >= 0) aTotal = std::max<int64_t>(hi - lo, 0);
  }
  if (aTotal < 0) {
    TRead count(h, "SELECT count(*) FROM AlarmRecord WHERE " + where, &OnListStatement);
    bind(count);
    aTotal = CountOf(count);
  }

  const int64_t start = p.Start;
  if (start >= aTotal || p.Limit == 0) return true;
  const int64_t n = p.Limit < 0 ? aTotal - start : std::min(p.Limit, aTotal - start);
  // The page's rows in ascending order, from aTotal's ascending place.
  const int64_t ascFrom = p.Desc ? aTotal - start - n : start;

  // Unfiltered, or a range of start times, in its own order: the counts find the place.
  if (!p.HasType && (p.OrderKind == TListPlan::okStart || !p.Range())) {
    int64_t before = 0;
    bool counted = true;
    if (p.HasLo) {
      before = StartsBefore(h, p.Lo, !p.LoIncl);
      counted = before >= 0;
    }
    std::string upTo;
    if (p.HasHi) upTo = std::string(" AND StartTime COLLATE BINARY ") + (p.HiIncl ? "<= " : "< ") + "'" + p.Hi + "'";
    if (counted &&
        RowsFromCounts(h, p.OrderKind == TListPlan::okStart, before + ascFrom, n, upTo, aIds)) {
      if (p.Desc) std::reverse(aIds.begin(), aIds.end());
      return true;
    }
    aIds.clear();
  }
  // From the nearer end of the index: an offset walks the rows it skips.
  const int64_t fromEnd = aTotal - ascFrom - n;
  const bool backwards = fromEnd < ascFrom;
  std::string sql = "SELECT ID FROM AlarmRecord WHERE " + where + " ORDER BY " +
                    (p.OrderKind == TListPlan::okStart ? std::string(backwards ? "StartTime COLLATE BINARY DESC, ID DESC"
                                                                                : order)
                                                        : std::string(backwards ? "ID DESC" : "ID")) +
                    " LIMIT ?" + std::to_string(param) + " OFFSET ?" + std::to_string(param + 1);
  TRead rows(h, sql, &OnListStatement);
  bind(rows);
  rows.Int(param, n);
  rows.Int(param + 1, backwards ? fromEnd : ascFrom);
  ReadIds(rows, aIds);
  if (backwards != p.Desc) std::reverse(aIds.begin(), aIds.end());
  return true;
}

// ---- long reads ----

std::shared_ptr<TDataStore::TAlarmSnapshot> TDataStore::BeginSnapshot(const TQueryArgs& aQuery) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3* h = ListConnection();
  TConnectionReadLock dbLock(AccessLayerDB());
  const TListPlan p = PlanList(h, aQuery);
  auto s = std::make_shared<TAlarmSnapshot>();
  s->Query = aQuery;
  s->Key = p.Key;
  s->File = fFileId;
  s->Began = ListVersion();
  s->Order = p.Order;
  s->List = std::make_shared<TAlarmIdList>();
  s->Sorted = p.OrderKind == TListPlan::okId;
  s->Descending = s->Sorted && p.Desc;
  for (size_t k = 0; k + 1 < p.Order.size(); ++k) s->Columns.emplace_back(p.Order[k].Column->Kind);
  {
    TRead max(h, "SELECT coalesce(max(ID), 0) FROM AlarmRecord", &OnListStatement);
    s->Highest = CountOf(max);
  }
  s->ReadTable();
  // Few rows that an index finds: read at once, and sorted.
  const TListState& st = *fList;
  if (!st.Ready) return s;
  int64_t few = kMostCandidates + 1;
  auto candidates = [&](TAlarmSnapshot::TSource aSource, std::vector<std::string> aValues, int64_t aRows) {
    if (aRows >= few) return;
    few = aRows;
    s->Source = aSource;
    s->Values = std::move(aValues);
    s->Sorted = false;
  };
  s->HasLo = p.HasLo;
  s->HasHi = p.HasHi;
  s->LoIncl = p.LoIncl;
  s->HiIncl = p.HiIncl;
  if (p.Active) {
    // The literal condition of the index of the active rows (a bound value would not use it).
    TRead count(h, "SELECT count(*) FROM (SELECT 1 FROM AlarmRecord WHERE EndStyle = 1 LIMIT ?1)", &OnListStatement);
    count.Int(1, kMostCandidates + 1);
    candidates(TAlarmSnapshot::ssActive, {}, CountOf(count));
  }
  if (p.HasType && p.CodesKnown) candidates(TAlarmSnapshot::ssType, p.Codes, p.TypeRows);
  if (p.Range() && !st.OddStarts) {
    int param = 1;
    std::vector<std::string> bounds;
    const std::string range = p.RangeSql(param, bounds);
    TRead count(h, "SELECT count(*) FROM (SELECT 1 FROM AlarmRecord WHERE 1=1" + range + " LIMIT ?" +
                       std::to_string(param) + ")",
                &OnListStatement);
    for (size_t i = 0; i < bounds.size(); ++i) count.Text(static_cast<int>(i + 1), bounds[i]);
    count.Int(param, kMostCandidates + 1);
    candidates(TAlarmSnapshot::ssRange, bounds, CountOf(count));
  }
  // Room for the keys at once, when the rows are known (no doubling of a million keys).
  if (!s->Sorted) {
    const int64_t rows = s->Source != TAlarmSnapshot::ssTable ? few : st.CountsTrusted ? CountedAlarms(h) : 0;
    const size_t keys = s->Columns.size();
    s->Ids.reserve(static_cast<size_t>(rows));
    s->Classes.reserve(static_cast<size_t>(rows) * keys);
    s->Keys.reserve(static_cast<size_t>(rows) * keys);
  }
  return s;
}

void TDataStore::TAlarmSnapshot::ReadTable() {
  Source = ssTable;
  Values.clear();
  // The ID order comes as the table is read; any other is sorted once every row is read.
  Sorted = Order.size() == 1;
  Descending = Sorted && Order.back().Desc;
  After = Descending ? Highest + 1 : INT64_MIN;
}

std::string TDataStore::TAlarmSnapshot::SourceSql(int aParam) const {
  switch (Source) {
    case ssActive: return "EndStyle = 1";
    case ssType: {
      if (Values.empty()) return "0";
      std::string in;
      for (size_t i = 0; i < Values.size(); ++i) in += (i ? ",?" : "?") + std::to_string(aParam++);
      return "AlarmType COLLATE BINARY IN (" + in + ")";
    }
    case ssRange: {
      std::string sql = "1=1";
      if (HasLo) sql += std::string(" AND StartTime COLLATE BINARY ") + (LoIncl ? ">=" : ">") + " ?" + std::to_string(aParam++);
      if (HasHi) sql += std::string(" AND StartTime COLLATE BINARY ") + (HiIncl ? "<=" : "<") + " ?" + std::to_string(aParam++);
      return sql;
    }
    case ssTable: break;
  }
  return "1=1";
}

bool TDataStore::SnapshotStep(TAlarmSnapshot& s) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (s.Done) return true;
  if (s.File != fFileId)
    throw EStoreBusy("The event database was moved or replaced during the read of the alarm list; read it again");
  sqlite3* h = ListConnection();
  TConnectionReadLock dbLock(AccessLayerDB());
  const TAlarmFilterSql filter = AlarmFilterSql(s.Query.Filter);
  const size_t keys = s.Columns.size();
  std::string columns = "ID";
  for (size_t k = 0; k < keys; ++k) columns += std::string(", ") + s.Order[k].Column->Name;
  columns += ", (" + filter.Where + ")";
  const int next = filter.NextParam();
  std::string sql;
  const bool few = s.Source != TAlarmSnapshot::ssTable;
  if (few) {
    sql = "SELECT " + columns + " FROM AlarmRecord WHERE " + s.SourceSql(next) + " LIMIT ?" +
          std::to_string(next + static_cast<int>(s.Values.size()));
  } else if (s.Descending) {
    sql = "SELECT " + columns + " FROM AlarmRecord WHERE ID < ?" + std::to_string(next) + " ORDER BY ID DESC LIMIT ?" +
          std::to_string(next + 1);
  } else {
    sql = "SELECT " + columns + " FROM AlarmRecord WHERE ID > ?" + std::to_string(next) + " AND ID <= ?" +
          std::to_string(next + 1) + " ORDER BY ID LIMIT ?" + std::to_string(next + 2);
  }
  TRead rows(h, sql, &OnListStatement);
  filter.Bind(rows.Statement());
  int64_t want = kChunkRows;
  if (few) {
    for (size_t i = 0; i < s.Values.size(); ++i) rows.Text(next + static_cast<int>(i), s.Values[i]);
    want = kMostCandidates + 1;
    rows.Int(next + static_cast<int>(s.Values.size()), want);
  } else if (s.Descending) {
    rows.Int(next, s.After);
    rows.Int(next + 1, want);
  } else {
    rows.Int(next, s.After);
    rows.Int(next + 1, s.Highest);
    rows.Int(next + 2, want);
  }
  const int filterColumn = static_cast<int>(keys) + 1;
  int64_t read = 0;
  while (rows.Step()) {
    ++read;
    const int64_t id = rows.Int(0);
    s.After = id;
    if (rows.Type(0) != SQLITE_INTEGER || id <= 0 || id > INT32_MAX) continue;
    // NULL is no match, as in a WHERE.
    if (rows.Type(filterColumn) == SQLITE_NULL || rows.Int(filterColumn) == 0) continue;
    if (s.Sorted) {
      s.List->Add(static_cast<int32_t>(id));
      continue;
    }
    s.Ids.push_back(static_cast<int32_t>(id));
    s.Classes.resize(s.Classes.size() + keys);
    s.Keys.resize(s.Keys.size() + keys);
    for (size_t k = 0; k < keys; ++k)
      s.Columns[k].Add(rows.Statement(), static_cast<int>(k + 1), s.Classes[s.Ids.size() * keys - keys + k],
                       s.Keys[s.Ids.size() * keys - keys + k]);
  }
  if (few) {
    if (read > kMostCandidates) {
      // More rows than the index was counted for meanwhile: the table in chunks after all.
      s.Ids.clear();
      s.Classes.clear();
      s.Keys.clear();
      for (TAlarmSortColumn& c : s.Columns) c = TAlarmSortColumn(c.Kind());
      s.ReadTable();
      return false;
    }
    s.Done = true;
  } else {
    s.Done = read < want;
  }
  return s.Done;
}

void TDataStore::SortSnapshot(TAlarmSnapshot& s) {
  if (!s.Done || s.Ready) return;
  s.Ready = true;
  if (s.Sorted) return;
  // The keys in the engine's order of each column, then the ID in the direction of the last key.
  const size_t keys = s.Columns.size();
  for (TAlarmSortColumn& c : s.Columns) c.Rank();
  for (size_t r = 0; r < s.Ids.size(); ++r)
    for (size_t k = 0; k < keys; ++k) {
      uint64_t& key = s.Keys[r * keys + k];
      if (s.Columns[k].Ranked(s.Classes[r * keys + k])) key = s.Columns[k].RankOf(key);
    }
  const bool idDesc = s.Order.back().Desc;
  if (keys <= 1) {
    // One key (or the ID alone): the rows' keys side by side, sorted in place.
    struct TRow {
      uint64_t key;
      int32_t id;
      uint8_t cls;
    };
    std::vector<TRow> rows(s.Ids.size());
    for (size_t r = 0; r < rows.size(); ++r)
      rows[r] = {keys ? s.Keys[r] : 0, s.Ids[r], keys ? s.Classes[r] : uint8_t{0}};
    std::vector<int32_t>().swap(s.Ids);
    std::vector<uint8_t>().swap(s.Classes);
    std::vector<uint64_t>().swap(s.Keys);
    const bool desc = keys ? s.Order[0].Desc : idDesc;
    std::sort(rows.begin(), rows.end(), [desc, idDesc](const TRow& a, const TRow& b) {
      if (a.cls != b.cls || a.key != b.key) return (a.cls != b.cls ? a.cls < b.cls : a.key < b.key) != desc;
      return idDesc ? a.id > b.id : a.id < b.id;
    });
    for (const TRow& r : rows) s.List->Add(r.id);
  } else {
    std::vector<uint32_t> order(s.Ids.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      for (size_t k = 0; k < keys; ++k) {
        const uint8_t ca = s.Classes[a * keys + k], cb = s.Classes[b * keys + k];
        const uint64_t ka = s.Keys[a * keys + k], kb = s.Keys[b * keys + k];
        if (ca != cb || ka != kb) {
          const bool less = ca != cb ? ca < cb : ka < kb;
          return s.Order[k].Desc ? !less : less;
        }
      }
      return idDesc ? s.Ids[a] > s.Ids[b] : s.Ids[a] < s.Ids[b];
    });
    for (uint32_t r : order) s.List->Add(s.Ids[r]);
  }
  // The keys go; the list of IDs stays.
  std::vector<int32_t>().swap(s.Ids);
  std::vector<uint8_t>().swap(s.Classes);
  std::vector<uint64_t>().swap(s.Keys);
  s.Columns.clear();
}

// ---- pages ----

std::unique_ptr<TPagingResult> TDataStore::PageOf(int64_t aTotal, const std::vector<int32_t>& aIds) {
  auto result = std::make_unique<TPagingResult>();
  result->Total = static_cast<int32_t>(std::min<int64_t>(aTotal, INT32_MAX));
  for (int32_t id : aIds) {
    if (std::unique_ptr<kor::TSQLRecord> one = LoadById(plat::ClassInfoFor<TAlarmRecord>(), id))
      result->Records->Add(one.release());
    else
      ThrowIfBusy();  // a page without its rows would be a wrong answer; a row removed meanwhile is not there
  }
  return result;
}

std::unique_ptr<TPagingResult> TDataStore::PageOfSnapshot(TAlarmSnapshot& s) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  SortSnapshot(s);
  if (!s.Done || !(ListVersion() == s.Began) || s.File != fFileId) return nullptr;
  // The list as the table is now: kept for the next page while nothing changes.
  fList->CachedKey = s.Key;
  fList->CachedVersion = s.Began;
  fList->Cached = s.List;
  const int64_t total = static_cast<int64_t>(s.List->Size());
  const int64_t start = std::max<int64_t>(s.Query.Start, 0);
  std::vector<int32_t> ids;
  if (start < total && s.Query.Limit >= 0)
    s.List->Read(static_cast<size_t>(start),
                 static_cast<size_t>(s.Query.Limit > 0 ? std::min(s.Query.Limit, total - start) : total - start), ids);
  return PageOf(total, ids);
}

std::unique_ptr<TPagingResult> TDataStore::QuickAlarmPage(const TQueryArgs& aQueryArgs) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  int64_t total = 0;
  std::vector<int32_t> ids;
  sqlite3* h = ListConnection();
  TConnectionReadLock dbLock(AccessLayerDB());
  const TListPlan p = PlanList(h, aQueryArgs);
  if (IndexedPage(h, p, total, ids)) return PageOf(total, ids);
  const TListState& st = *fList;
  if (!st.Cached || st.CachedKey != p.Key || !(st.CachedVersion == ListVersion())) return nullptr;
  total = static_cast<int64_t>(st.Cached->Size());
  if (p.Start < total)
    st.Cached->Read(static_cast<size_t>(p.Start),
                    static_cast<size_t>(p.Limit < 0 ? total - p.Start : std::min(p.Limit, total - p.Start)), ids);
  return PageOf(total, ids);
}

std::unique_ptr<TPagingResult> TDataStore::GetAlarms(const TQueryArgs& aQueryArgs) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (std::unique_ptr<TPagingResult> page = QuickAlarmPage(aQueryArgs)) return page;
  // Read whole under the lock the caller holds: only another program's commit can change the table
  // meanwhile, and then it is read again (a few times at most).
  std::shared_ptr<TAlarmSnapshot> s;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s = BeginSnapshot(aQueryArgs);
    while (!SnapshotStep(*s)) {
    }
    SortSnapshot(*s);
    if (std::unique_ptr<TPagingResult> page = PageOfSnapshot(*s)) return page;
  }
  s->Began = ListVersion();
  return PageOfSnapshot(*s);
}

TDataStoreAccess alarmlist::Take(const std::function<TDataStoreAccess()>& aStore) {
  TDataStoreAccess store = aStore();
  if (!store) throw EStoreBusy("The event store is not open; the alarm list cannot be read now");
  return store;
}

std::unique_ptr<TPagingResult> ReadAlarmPage(const std::function<TDataStoreAccess()>& aStore,
                                             const TQueryArgs& aQueryArgs) {
  // A few reads in chunks, the store let go between them; a table that changed meanwhile is read
  // again, the last time under one hold of the store, so that the answer comes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<TDataStore::TAlarmSnapshot> s;
    {
      TDataStoreAccess store = Take(aStore);
      if (std::unique_ptr<TPagingResult> page = store->QuickAlarmPage(aQueryArgs)) return page;
      s = store->BeginSnapshot(aQueryArgs);
    }
    for (bool done = false; !done;) {
      TDataStoreAccess store = Take(aStore);
      done = store->SnapshotStep(*s);
    }
    // Sorted with the store let go.
    TDataStore::SortSnapshot(*s);
    TDataStoreAccess store = Take(aStore);
    if (std::unique_ptr<TPagingResult> page = store->PageOfSnapshot(*s)) return page;
  }
  TDataStoreAccess store = Take(aStore);
  return store->GetAlarms(aQueryArgs);
}

int32_t TDataStore::GetAlarmCount() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  sqlite3* h = ListConnection();
  TConnectionReadLock dbLock(AccessLayerDB());
  PrepareList(h);
  if (fList->Ready && fList->CountsTrusted) return static_cast<int32_t>(std::min<int64_t>(CountedAlarms(h), INT32_MAX));
  TRead count(h, "SELECT count(*) FROM AlarmRecord", &OnListStatement);
  return static_cast<int32_t>(std::min<int64_t>(CountOf(count), INT32_MAX));
}

// ---- the CSV export ----

namespace {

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

TDataStore::TAlarmCsvPart::TAlarmCsvPart(const std::vector<int32_t>& aIds)
    : fById(aIds.size()), fPlaces(aIds.size()) {
  for (size_t i = 0; i < aIds.size(); ++i) fById[i] = {aIds[i], static_cast<uint32_t>(i)};
  // Read in the direction the list goes, so that a list in ID order is given as it is read.
  fDown = aIds.size() > 1 && aIds.front() > aIds.back();
  if (fDown) {
    if (!std::is_sorted(fById.begin(), fById.end(), std::greater<>())) std::sort(fById.begin(), fById.end(), std::greater<>());
  } else if (!std::is_sorted(fById.begin(), fById.end())) {
    std::sort(fById.begin(), fById.end());
  }
  if (fById.empty()) return;
  const int64_t span = std::abs(int64_t{fById.back().first} - fById.front().first) + 1;
  fRanges = span <= alarmlist::kScanRowsPerLookup * static_cast<int64_t>(fById.size());
}

int64_t TDataStore::TAlarmCsvPart::Find(int32_t aId, size_t aFrom, size_t aTo) const {
  const auto from = fById.begin() + static_cast<std::ptrdiff_t>(aFrom), to = fById.begin() + static_cast<std::ptrdiff_t>(aTo);
  const auto it = fDown ? std::lower_bound(from, to, aId, [](const auto& a, int32_t id) { return a.first > id; })
                        : std::lower_bound(from, to, aId, [](const auto& a, int32_t id) { return a.first < id; });
  return it == to || it->first != aId ? -1 : int64_t{it->second};
}

void TDataStore::TAlarmCsvPart::Read(uint32_t aPlace, size_t aAt, size_t aSize) {
  TPlace& place = fPlaces[aPlace];
  place.At = aAt;
  place.Size = static_cast<uint32_t>(aSize);
  place.State = psRead;
  ++fWaiting;
}

int64_t TDataStore::TAlarmCsvPart::Give(std::string& aOut, size_t aMostBytes) {
  const size_t before = aOut.size();
  int64_t given = 0;
  for (; fNextGiven < fPlaces.size() && fPlaces[fNextGiven].State != psWaiting && aOut.size() - before < aMostBytes;
       ++fNextGiven) {
    const TPlace& place = fPlaces[fNextGiven];
    if (place.State != psRead) continue;
    aOut.append(fBody, place.At, place.Size);
    --fWaiting;
    ++given;
  }
  if (fWaiting == 0) fBody.clear();
  if (Finished()) std::string().swap(fBody);
  return given;
}

void TDataStore::AlarmsCsvStep(TAlarmCsvPart& aPart, const std::string& aPrefix) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (aPart.Done()) return;
  TAlarmCsvPart& p = aPart;
  // This piece: fById[from, to), a chunk of rows (fewer by IDs), within kScanIds IDs when read as
  // ranges.
  const size_t from = p.fNextRead;
  const size_t most = std::min(p.fById.size(), from + static_cast<size_t>(p.fRanges ? kAlarmCsvChunkRows : alarmlist::kCsvRowsByIds));
  size_t to = from + 1;
  const int64_t first = p.fById[from].first;
  if (p.fRanges) {
    while (to < most && std::abs(int64_t{p.fById[to].first} - first) < alarmlist::kScanIds) ++to;
  } else {
    to = most;
  }
  const int64_t low = std::min<int64_t>(first, p.fById[to - 1].first), high = std::max<int64_t>(first, p.fById[to - 1].first);
  // The rows fill their range (a chunk of the list in ID order): the range alone; else the range
  // with the piece's rows marked, or their IDs.
  const bool filled = high - low < 2 * static_cast<int64_t>(to - from);
  std::string where;
  if (filled) {
    where = "ID BETWEEN ?1 AND ?2";
  } else if (p.fRanges) {
    p.fMarks.assign(static_cast<size_t>(high - low + 1), '\0');
    for (size_t i = from; i < to; ++i) p.fMarks[static_cast<size_t>(p.fById[i].first - low)] = 1;
    where = "ID BETWEEN ?1 AND ?2 AND substr(?3, ID - ?1 + 1, 1) = x'01'";
  } else {
    where = "ID IN (";
    for (size_t i = from; i < to; ++i) where += (i > from ? "," : "") + std::to_string(p.fById[i].first);
    where += ")";
  }
  // The rows' values as the framework reads a record: read straight from the row where each value
  // is of the kind the store writes (it would come back the same through the framework's JSON),
  // else through the framework's own read.
  std::string others;
  {
    sqlite3* h = ListConnection();
    TConnectionReadLock dbLock(AccessLayerDB());
    TRead rows(h,
               "SELECT ID, StartTime, EndTime, AlarmType, BatteryName, StringName, Value, DisplayName, Acknowledged, "
               "EndStyle FROM AlarmRecord WHERE " + where + (p.fDown ? " ORDER BY ID DESC" : " ORDER BY ID"),
               &OnListStatement);
    if (filled || p.fRanges) {
      rows.Int(1, low);
      rows.Int(2, high);
    }
    if (!filled && p.fRanges) rows.Blob(3, p.fMarks);
    // The rows come in the order of fById: each found by walking it.
    size_t at = from;
    TAlarmRecord rec;
    while (rows.Step()) {
      const int64_t id = rows.Int(0);
      if (rows.Type(0) != SQLITE_INTEGER) continue;
      while (at < to && (p.fDown ? p.fById[at].first > id : p.fById[at].first < id)) ++at;
      if (at == to || p.fById[at].first != id) continue;
      const uint32_t place = p.fById[at++].second;
      if (!PlainRow(rows, rec)) {
        others += (others.empty() ? "" : ",") + std::to_string(id);
        continue;
      }
      rec.SetID(static_cast<int32_t>(id));
      const size_t line = p.fBody.size();
      AppendAlarmCsvLine(p.fBody, rec, aPrefix);
      p.Read(place, line, p.fBody.size() - line);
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
    const int64_t place = p.Find(rec.ID(), from, to);
    if (place < 0 || p.fPlaces[static_cast<size_t>(place)].State != TAlarmCsvPart::psWaiting) continue;
    const size_t line = p.fBody.size();
    AppendAlarmCsvLine(p.fBody, rec, aPrefix);
    p.Read(static_cast<uint32_t>(place), line, p.fBody.size() - line);
  }
  // A row of the piece not found was removed meanwhile: left out.
  for (size_t i = from; i < to; ++i)
    if (TAlarmCsvPart::TPlace& place = p.fPlaces[p.fById[i].second]; place.State == TAlarmCsvPart::psWaiting)
      place.State = TAlarmCsvPart::psGone;
  p.fNextRead = to;
  // The list's first row is not among the first piece's: its lines will wait for others, so room
  // for the part's text at once, as the first piece's lines measure it, rather than a text doubled
  // again and again (a list read in its order gives its lines as they come).
  if (from == 0 && p.fWaiting > 0 && p.fPlaces[0].State == TAlarmCsvPart::psWaiting)
    p.fBody.reserve(p.fBody.size() / p.fWaiting * p.fById.size() * 9 / 8);
}
