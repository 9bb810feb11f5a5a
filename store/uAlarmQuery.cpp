// The alarm list's statements from a client's query, and the engine's order of the alarm columns'
// values for a list sorted in memory.

#include "store/uAlarmQuery.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <numeric>
#include <stdexcept>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorDates.h"

namespace {

// The names here are the ones that go into SQL text: filters and orders are looked up in this
// table and its spelling is used, never the caller's string. ID must stay first, since
// FindAlarmColumn and AlarmOrderKeys know it by the address of entry 0.
constexpr TAlarmColumn kColumns[] = {
    {"ID", TAlarmColumn::ckInteger},          {"BatteryNo", TAlarmColumn::ckInteger},
    {"BatteryName", TAlarmColumn::ckText},    {"StartTime", TAlarmColumn::ckTime},
    {"EndTime", TAlarmColumn::ckTime},        {"AlarmType", TAlarmColumn::ckText},
    {"StringName", TAlarmColumn::ckText},     {"Value", TAlarmColumn::ckReal},
    {"DisplayName", TAlarmColumn::ckText},    {"Acknowledged", TAlarmColumn::ckInteger},
    {"StringNo", TAlarmColumn::ckInteger},    {"EndStyle", TAlarmColumn::ckInteger},
    {"DisplayNo", TAlarmColumn::ckInteger},   {"LowLimit", TAlarmColumn::ckReal},
    {"HighLimit", TAlarmColumn::ckReal},      {"BlkFr", TAlarmColumn::ckInteger},
    {"BlkTo", TAlarmColumn::ckInteger},
};

// Throws on an unknown name, so a query fails before any of its SQL is used. The reference is to a
// static entry, and order keys may keep its address.
const TAlarmColumn& Column(std::string_view aName) {
  const TAlarmColumn* c = FindAlarmColumn(aName);
  if (!c) throw std::invalid_argument("No column of the alarm list: " + std::string(aName));
  return *c;
}

const char* OperatorSql(TQueryCondition::TOperator aOperator) {
  switch (aOperator) {
    case TQueryCondition::qoGreater: return " > ";
    case TQueryCondition::qoLess: return " < ";
    case TQueryCondition::qoEqual: return " = ";
    case TQueryCondition::qoAtLeast: return " >= ";
    case TQueryCondition::qoAtMost: return " <= ";
    case TQueryCondition::qoLike: return " LIKE ";
    case TQueryCondition::qoIn: return " IN ";
  }
  throw std::invalid_argument("No operator of the alarm list's filter");
}

}  // namespace

const TAlarmColumn* FindAlarmColumn(std::string_view aName) {
  // The alias gives ID's own entry, so an order by RowID also passes AlarmOrderKeys' test for the
  // unique key.
  if (aName == "RowID") return &kColumns[0];
  for (const TAlarmColumn& c : kColumns)
    if (aName == c.Name) return &c;
  return nullptr;
}

std::string StoredTimeText(TDateTime aUtc) {
  const int64_t millis = plat::DateTimeToUnixMillis(aUtc);
  // Rounds down to the whole second before 1970 too, where plain division would round towards
  // zero: -1 ms gives -1 and -1001 ms gives -2. Adding 1 before negating keeps the lowest int64
  // from overflowing.
  const int64_t seconds = millis >= 0 ? millis / 1000 : -((-(millis + 1)) / 1000) - 1;
  const time_t t = static_cast<time_t>(seconds);
  tm u{};
  gmtime_r(&t, &u);
  char text[64];
  // Midnight is written as the date alone. "2024-05-01" is a prefix of "2024-05-01T00:00:01", so
  // in byte order it still comes first on its day. The fraction is already dropped, so half a
  // second past midnight is written this way too.
  if (u.tm_hour == 0 && u.tm_min == 0 && u.tm_sec == 0)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec);
  return text;
}

void BindQueryValue(sqlite3_stmt* aStatement, int aParam, const TQueryValue& aValue) {
  switch (aValue.Kind) {
    case TQueryValue::qvText:
      sqlite3_bind_text64(aStatement, aParam, aValue.Text.data(), aValue.Text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case TQueryValue::qvInteger: sqlite3_bind_int64(aStatement, aParam, aValue.Integer); break;
    case TQueryValue::qvReal: sqlite3_bind_double(aStatement, aParam, aValue.Real); break;
    case TQueryValue::qvInstant: {
      const std::string text = StoredTimeText(aValue.Instant);
      // The engine must copy this text, because the local string is gone before the statement is
      // stepped.
      sqlite3_bind_text64(aStatement, aParam, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
}

void TAlarmFilterSql::Bind(sqlite3_stmt* aStatement) const {
  for (size_t i = 0; i < Values.size(); ++i) BindQueryValue(aStatement, FirstParam + static_cast<int>(i), Values[i]);
}

// Values become numbered parameters and only column names and operators become text. With
// aFirstParam 1, AlarmType in two codes and BatteryNo equal to 5 give "(AlarmType IN (?1,?2)) AND
// (BatteryNo = ?3)".
TAlarmFilterSql AlarmFilterSql(const std::vector<TQueryCondition>& aFilter, int aFirstParam) {
  TAlarmFilterSql sql;
  sql.FirstParam = aFirstParam;
  std::string where;
  for (const TQueryCondition& c : aFilter) {
    const TAlarmColumn& column = Column(c.Column);
    const char* op = OperatorSql(c.Operator);
    // IN takes one or more values, every other operator exactly one; an empty IN list is refused,
    // not read as matching nothing.
    if (c.Values.empty() || (c.Operator != TQueryCondition::qoIn && c.Values.size() != 1))
      throw std::invalid_argument("A condition of the alarm list's filter without its value: " + c.Column);
    if (!where.empty()) where += " AND ";
    where += "(";
    where += column.Name;
    where += op;
    if (c.Operator == TQueryCondition::qoIn) where += "(";
    for (size_t i = 0; i < c.Values.size(); ++i) {
      if (i) where += ",";
      where += "?" + std::to_string(sql.NextParam());
      // Pushed in the order the numbers are written, since Bind gives the value at index i the
      // number FirstParam + i.
      sql.Values.push_back(c.Values[i]);
    }
    if (c.Operator == TQueryCondition::qoIn) where += ")";
    where += ")";
  }
  // Without conditions Where keeps its initial value.
  if (!where.empty()) sql.Where = std::move(where);
  return sql;
}

std::vector<TAlarmOrderKey> AlarmOrderKeys(const std::vector<TQueryOrder>& aOrder) {
  std::vector<TAlarmOrderKey> keys;
  for (const TQueryOrder& o : aOrder) {
    const TAlarmColumn& column = Column(o.Column);
    keys.push_back({&column, o.Descending});
    // Unique: the keys after it order nothing.
    if (&column == &kColumns[0]) return keys;
  }
  // ID closes the order so that no two rows tie. It takes the direction of the key before it:
  // StartTime descending becomes StartTime descending, ID descending; an empty order becomes ID
  // ascending.
  keys.push_back({&kColumns[0], !keys.empty() && keys.back().Desc});
  return keys;
}

std::string AlarmOrderSql(const std::vector<TAlarmOrderKey>& aKeys, bool aReversed) {
  std::string sql;
  for (const TAlarmOrderKey& k : aKeys) {
    if (!sql.empty()) sql += ", ";
    sql += k.Column->Name;
    // Reversing flips every key, the closing ID included, so the result is the exact opposite
    // order: "StartTime DESC, ID DESC" becomes "StartTime, ID".
    if (k.Desc != aReversed) sql += " DESC";
  }
  return sql;
}

int CompareSystemNoCase(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 0;
  return kor::UTF8ICompareLen(a.data(), b.data(), a.size(), b.size());
}

namespace {

// The instant the ISO8601 collation reads in a text; 0 when it reads none.
int64_t TimeLogOf(std::string_view a) {
  return a.size() < 4 ? 0 : static_cast<int64_t>(kor::Iso8601ToTimeLog(a.data(), a.size()));
}

}  // namespace

int CompareIso8601(std::string_view a, std::string_view b) {
  const int64_t v1 = TimeLogOf(a), v2 = TimeLogOf(b);
  // One unreadable side is enough to compare both as text without regard to case.
  if (v1 == 0 || v2 == 0) return CompareSystemNoCase(a, b);
  return v1 < v2 ? -1 : (v1 > v2 ? 1 : 0);
}

// Numbers each distinct value in order of first sight, so repeated texts are stored and compared
// once. The leading tag keeps a text and a blob of the same bytes apart. fDistinct holds addresses
// of the map's keys, so the map must not move them as it grows.
uint64_t TAlarmSortColumn::Entry(std::string_view aBytes, bool aBlob) {
  fLookup.assign(1, aBlob ? 'b' : 't');
  fLookup.append(aBytes);
  const auto [it, added] = fEntries.try_emplace(fLookup, fDistinct.size());
  if (added) fDistinct.push_back(&it->first);
  return it->second;
}

// Turns a value into a class and a 64-bit key, so rows can be sorted without the statement. Keys
// of numbers and of readable times are final; a key from Entry is only an index into fRanks and
// orders nothing until Rank has run.
void TAlarmSortColumn::Add(sqlite3_stmt* aStatement, int aColumn, uint8_t& aClass, uint64_t& aKey) {
  switch (sqlite3_column_type(aStatement, aColumn)) {
    case SQLITE_NULL:
      aClass = scNull;
      aKey = 0;
      return;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
      // The engine compares a whole number with a real by value: both as the double's bits, turned
      // so that they sort as unsigned numbers (whole numbers beyond 2^53 count as their double).
      double d = sqlite3_column_type(aStatement, aColumn) == SQLITE_INTEGER
                     ? static_cast<double>(sqlite3_column_int64(aStatement, aColumn))
                     : sqlite3_column_double(aStatement, aColumn);
      if (d == 0) d = 0;  // -0 is 0
      const uint64_t bits = std::bit_cast<uint64_t>(d);
      aClass = scNumber;
      // A negative number has all its bits inverted, so a larger magnitude sorts lower; others get
      // the top bit set, which puts them above. -2 gives 0x3FFFFFFFFFFFFFFF, -1 gives
      // 0x400FFFFFFFFFFFFF and 1 gives 0xBFF0000000000000.
      aKey = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
      return;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(aStatement, aColumn));
      const std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(aStatement, aColumn)));
      if (fKind == TAlarmColumn::ckTime) {
        if (const int64_t v = TimeLogOf(text); v != 0) {
          aClass = scText;
          aKey = static_cast<uint64_t>(v);
          return;
        }
        // A text with no instant has no place among the times' keys, so its class puts it on one
        // side of them, split at "0": "-" gets scTextBefore, "n/a" gets scTextAfter.
        aClass = CompareSystemNoCase(text, "0") < 0 ? scTextBefore : scTextAfter;
      } else {
        aClass = scText;
      }
      aKey = Entry(text, false);
      return;
    }
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(aStatement, aColumn));
      aClass = scBlob;
      aKey = Entry(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(aStatement, aColumn))), true);
    }
  }
}

// Run after the last Add: an entry made later has no rank.
void TAlarmSortColumn::Rank() {
  // The column's collation for its texts (byte order in a column of numbers), byte order for
  // blobs. Texts and blobs never meet in a sort of rows (their classes differ), but they are ranked
  // in one sort here, which needs one order of all of them: every blob after every text.
  auto compare = [this](const std::string* a, const std::string* b) {
    if ((*a)[0] != (*b)[0]) return (*a)[0] == 'b' ? 1 : -1;
    const std::string_view x = std::string_view(*a).substr(1), y = std::string_view(*b).substr(1);
    if ((*a)[0] == 'b' || fKind == TAlarmColumn::ckInteger || fKind == TAlarmColumn::ckReal) return x.compare(y);
    // Time texts that reach this point had no readable instant, so they all compare as plain text
    // and the sort has one consistent order.
    return fKind == TAlarmColumn::ckTime ? CompareIso8601(x, y) : CompareSystemNoCase(x, y);
  };
  std::vector<uint64_t> order(fDistinct.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(),
            [&](uint64_t a, uint64_t b) { return compare(fDistinct[a], fDistinct[b]) < 0; });
  fRanks.assign(fDistinct.size(), 0);
  uint64_t rank = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // Texts the collation takes as equal share their rank: their rows then follow in ID order.
    if (i > 0 && compare(fDistinct[order[i - 1]], fDistinct[order[i]]) != 0) ++rank;
    // Written back by entry number, so a row's key finds its rank directly. In a text column,
    // entries "b", "a", "B" get ranks 1, 0, 1.
    fRanks[order[i]] = rank;
  }
}
