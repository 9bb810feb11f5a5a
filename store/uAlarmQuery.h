#pragma once
// The alarm list's statements from a client's query (TQueryArgs of core/api/uQueryArgs.h): the one
// place where a filter and an order become SQL, and where the engine's order of a column's values
// is known, so that a list the store sorts in memory comes out as the same ORDER BY would give it.
//
// A filter becomes its conditions joined by AND, each "(Column op ?n)" with the column's own
// collation, every value a numbered parameter: the statement a plain query of the table runs. An
// order becomes its keys, then the ID in the direction of the last key (the order of rows with
// equal keys). Columns are the alarm record's; any other name, operator or an empty "in" list is
// refused (std::invalid_argument), never written into a statement.
//
// Any thread; no state.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/api/uQueryArgs.h"
#include "platform/DateTime.h"

// A column of AlarmRecord and how the engine compares its values: numbers (texts among them in byte
// order), texts in the program's case-blind collation (SYSTEMNOCASE), or times in its ISO 8601
// collation (ISO8601).
struct TAlarmColumn {
  enum TKind : uint8_t { ckInteger, ckReal, ckText, ckTime };
  const char* Name;
  TKind Kind;
};
// The column of that name (exact; "RowID" is the ID); null for any other.
const TAlarmColumn* FindAlarmColumn(std::string_view aName);

// The text a time is stored as: "YYYY-MM-DDThh:mm:ss" of its whole second, the date alone at
// midnight. The texts of this form compare as their instants compare, byte for byte.
std::string StoredTimeText(TDateTime aUtc);

// A query's filter as SQL: its WHERE text ("1=1" without conditions), with the values that its
// numbered parameters take, from the first number given on.
struct TAlarmFilterSql {
  std::string Where = "1=1";
  std::vector<TQueryValue> Values;
  int FirstParam = 1;
  // The parameter after the last one of the filter.
  int NextParam() const { return FirstParam + static_cast<int>(Values.size()); }
  // Binds every value of the filter to a statement made with its text.
  void Bind(sqlite3_stmt* aStatement) const;
};
TAlarmFilterSql AlarmFilterSql(const std::vector<TQueryCondition>& aFilter, int aFirstParam = 1);

// One value bound as a condition compares it: a text as a text, a number as a number, an instant as
// the text its time is stored as.
void BindQueryValue(sqlite3_stmt* aStatement, int aParam, const TQueryValue& aValue);

// The keys of a query's order, the ID last (in the direction of the key before it; the keys after
// an ID are left out, as nothing is left to order).
struct TAlarmOrderKey {
  const TAlarmColumn* Column;
  bool Desc = false;
};
std::vector<TAlarmOrderKey> AlarmOrderKeys(const std::vector<TQueryOrder>& aOrder);
// "k1 [DESC], ..., ID [DESC]", every direction turned round with aReversed.
std::string AlarmOrderSql(const std::vector<TAlarmOrderKey>& aKeys, bool aReversed = false);

// The values of one order column, read from the rows of a list, as keys that sort as the engine
// orders that column's values: NULL first, then numbers by value, texts in the column's collation,
// blobs byte by byte (each key a class and a 64-bit value; texts get their rank once every row is
// read, as the distinct texts of a column are few). A time that the ISO8601 collation reads counts
// by its instant; a text it cannot read compares as text, before every time when it sorts before
// "0" and after them otherwise (the collation itself compares such texts with times as texts, an
// order that is no order at all when both kinds are many).
class TAlarmSortColumn {
 public:
  enum TClass : uint8_t { scNull, scNumber, scTextBefore, scText, scTextAfter, scBlob };
  explicit TAlarmSortColumn(TAlarmColumn::TKind aKind) : fKind(aKind) {}
  TAlarmColumn::TKind Kind() const { return fKind; }
  // The key of column aColumn of the statement's row.
  void Add(sqlite3_stmt* aStatement, int aColumn, uint8_t& aClass, uint64_t& aKey);
  // Once every row is added: the texts' and blobs' keys become their ranks (RankOf).
  void Rank();
  // Whether a key of that class is an entry that ranks (a time read as its instant is not).
  bool Ranked(uint8_t aClass) const {
    return aClass == scTextBefore || aClass == scTextAfter || aClass == scBlob ||
           (aClass == scText && fKind != TAlarmColumn::ckTime);
  }
  uint64_t RankOf(uint64_t aKey) const { return fRanks[static_cast<size_t>(aKey)]; }

 private:
  // The entry of a distinct text or blob.
  uint64_t Entry(std::string_view aBytes, bool aBlob);
  TAlarmColumn::TKind fKind;
  // Distinct texts and blobs (a blob's bytes behind a "b", a text's behind a "t") to their entry.
  std::unordered_map<std::string, uint64_t> fEntries;
  std::vector<const std::string*> fDistinct;
  std::vector<uint64_t> fRanks;
  std::string fLookup;
};

// The program's collations of the alarm columns, as the engine calls them (texts of the given
// lengths): SYSTEMNOCASE and ISO8601.
int CompareSystemNoCase(std::string_view a, std::string_view b);
int CompareIso8601(std::string_view a, std::string_view b);
