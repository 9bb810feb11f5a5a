// Record operations that ask a REST object: the loading constructors, fills prepared from a
// query, full-text index optimisation and the many-to-many pivot queries.

#include <algorithm>
#include <memory>

#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsClient.h"
#include "lib/orm/SQLite3/SQLite3CommonsRest.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

namespace kor {

// ---- loading constructors -----------------------------------------------------------------------------

std::unique_ptr<TSQLRecord> TSQLRecord::Create(TSQLRecordClass aClass, TSQLRest* aClient, int32_t aID,
                                               bool ForUpdate) {
  // The outcome of Retrieve is not passed on: the caller gets a record whether or not a row was
  // loaded, and null just when NewRecord yields none. A null aClient gives a blank record.
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r && aClient) aClient->Retrieve(aID, r.get(), ForUpdate);
  return r;
}

// Loads the first row that matches the WHERE text. As with the ID constructor, a query without a
// match still returns the record object.
std::unique_ptr<TSQLRecord> TSQLRecord::Create(TSQLRecordClass aClass, TSQLRest* aClient, const RawUTF8& aSQLWhere) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r && aClient) aClient->Retrieve(aSQLWhere, r.get());
  return r;
}

// The format is expanded first, "%" taking the next of aArgs and "?" the next of aBounds, then the
// plain WHERE constructor does the loading.
std::unique_ptr<TSQLRecord> TSQLRecord::Create(TSQLRecordClass aClass, TSQLRest* aClient,
                                               const RawUTF8& aSQLWhereFormat, std::span<const TVarRec> aArgs,
                                               std::span<const TVarRec> aBounds) {
  return Create(aClass, aClient, FormatUTF8WithParams(aSQLWhereFormat, aArgs, aBounds));
}

// ---- fills prepared from a query ----------------------------------------------------------------------

bool TSQLRecord::FillPrepare(TSQLRest* aClient, const RawUTF8& aSQLWhere, const RawUTF8& aCustomFieldsCSV,
                             TSQLCheckTableName aCheckTableName) {
  // The former fill is closed before the arguments are checked, so a call that returns False also
  // leaves the record without its earlier rows.
  FillClose();
  const TSQLRecordProperties* props = RecordProps();
  if (!aClient || !props) return false;
  std::unique_ptr<TSQLTableJSON> t;
  // An empty list selects all fields. A text with a comma is passed on unchecked, while a single
  // name must be a field of this record; otherwise t stays null and the method returns False
  // without running a query.
  if (aCustomFieldsCSV.empty())
    t = aClient->SelectAll(RecordClass(), aSQLWhere);
  else if (aCustomFieldsCSV.find(',') != RawUTF8::npos || props->IsFieldName(aCustomFieldsCSV))
    t = aClient->SelectFields(RecordClass(), aCustomFieldsCSV, aSQLWhere);
  if (!t) return false;
  // The table must be marked as owned before release() gives up the unique_ptr, since from then on
  // the fill is what frees it. Without the flag nobody would.
  t->SetOwnerMustFree(true);
  FillPrepare(t.release(), aCheckTableName);
  return true;
}

// Refuses an empty format, and also a format with neither arguments nor bound values; plain text
// belongs to the overload above. The refusal comes before FillClose, so an earlier fill stays open
// in that case.
bool TSQLRecord::FillPrepare(TSQLRest* aClient, const RawUTF8& aSQLWhereFormat, std::span<const TVarRec> aArgs,
                             std::span<const TVarRec> aBounds, const RawUTF8& aCustomFieldsCSV) {
  if (aSQLWhereFormat.empty() || (aArgs.empty() && aBounds.empty())) return false;
  return FillPrepare(aClient, FormatUTF8WithParams(aSQLWhereFormat, aArgs, aBounds), aCustomFieldsCSV, ctnNoCheck);
}

// Builds one query for the whole list: {3, 7} becomes "ID in (3,7)". The rows come in the order
// the database returns them, not in that of aIDs, and an ID listed twice yields one row. An empty
// list is refused before the former fill is closed.
bool TSQLRecord::FillPrepare(TSQLRest* aClient, const std::vector<int32_t>& aIDs, const RawUTF8& aCustomFieldsCSV) {
  if (aIDs.empty()) return false;
  RawUTF8 where = "ID in (";
  for (size_t i = 0; i < aIDs.size(); ++i) {
    if (i) where += ',';
    where += std::to_string(aIDs[i]);
  }
  where += ')';
  return FillPrepare(aClient, where, aCustomFieldsCSV, ctnNoCheck);
}

// The result of FillPrepare is dropped, so a failed query gives a record with no table attached
// rather than null.
std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                             const RawUTF8& aSQLWhere,
                                                             const RawUTF8& aCustomFieldsCSV) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepare(aClient, aSQLWhere, aCustomFieldsCSV, ctnNoCheck);
  return r;
}

// Goes through the format overload of FillPrepare, which refuses a format without any value; the
// record then comes back with no fill.
std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                             const RawUTF8& aSQLWhereFormat,
                                                             std::span<const TVarRec> aArgs,
                                                             std::span<const TVarRec> aBounds,
                                                             const RawUTF8& aCustomFieldsCSV) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepare(aClient, aSQLWhereFormat, aArgs, aBounds, aCustomFieldsCSV);
  return r;
}

// An empty ID list also gives a record, but one without a fill.
std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepare(TSQLRecordClass aClass, TSQLRest* aClient,
                                                             const std::vector<int32_t>& aIDs,
                                                             const RawUTF8& aCustomFieldsCSV) {
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepare(aClient, aIDs, aCustomFieldsCSV);
  return r;
}

// ---- joined fill ---------------------------------------------------------------------------------------

void TSQLRecordFill::MapJoined(TSQLTable* aTable, const std::vector<TMapEntry>& aMap,
                               std::vector<TSQLRecordMany*> aPivots) {
  // Must come before the fields are replaced, because UnMap cleans up after the former fill. The
  // new pivots are stored further down, so the destination instances FillPrepareMany has just put
  // into them are not freed here.
  UnMap();
  fTable = aTable;
  fTableMapCount = 0;
  for (const TMapEntry& e : aMap) {
    // Further columns would be dropped silently; FillPrepareMany refuses such a map beforehand.
    if (fTableMapCount >= MaxMap) break;
    fTableMap[static_cast<size_t>(fTableMapCount++)] = e;
  }
  fTableMapRecordManyInstances = std::move(aPivots);
  // Row 0 of the table holds the column names, so the data starts at row 1.
  fFillCurrentRow = 1;
}

namespace {

// Plain ASCII tests, independent of the locale. Digits count, so a number such as 10 is scanned as
// one word, matches no field and is copied unchanged.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// These words are tested before the field names, so a field with such a name is not aliased. Other
// SQL words need no entry: they match no field and are copied as they are.
const char* const kKeywords[] = {"AND", "OR", "LIKE", "NOT", "NULL"};

// One numbered table of a joined fill: the object its columns fill and its letter.
struct TJoinedTable {
  // Borrowed: the filled record itself, one of its pivot objects, or a destination that dests in
  // FillPrepareMany still owns. The column map keeps the same pointer, which stays valid when
  // dests releases the object.
  TSQLRecord* Object;
  const TSQLRecordProperties* Props;
  char Letter;
  bool Pivot;
};

// Field names of the record become aliased columns: ID and other fields get "A.", a many-to-many
// field followed by ".Dest.x" the destination's letter, followed by ".x" the pivot's letter.
// Quoted texts and keywords stay as written.
RawUTF8 RewriteJoinWhere(const RawUTF8& Text, const TSQLRecordProperties* Props) {
  // A single pass from left to right, i being the next unread character. With a plain field Name
  // and Links as the first many-to-many field, "Name=? and Links.Dest.City=? and Links.Kind=2"
  // becomes "A.Name=? and C.City=? and B.Kind=2".
  RawUTF8 out;
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n) {
    const char c = Text[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < n; ++j)
        if (Text[j] == c) {
          // A doubled quote is an escaped one and does not end the text: 'it''s' is copied as one
          // piece. Ending at the first inner quote would treat the rest of the literal as field
          // names.
          if (j + 1 < n && Text[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      // When the closing quote is absent, j has reached n and j + 1 would lie past the end; the
      // rest of the text is then copied.
      const size_t end = std::min(j + 1, n);
      out.append(Text, i, end - i);
      i = end;
      continue;
    }
    // Operators, blanks and the "%" and "?" markers pass through, so the format can still be
    // expanded after the rewrite.
    if (!IsIdentChar(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && IsIdentChar(Text[j])) ++j;
    const RawUTF8 ident = Text.substr(i, j - i);
    // From here on i points just behind the word, which lets the many-to-many test below look at
    // the next character for a dot.
    i = j;
    const bool keyword = std::any_of(std::begin(kKeywords), std::end(kKeywords),
                                     [&](const char* k) { return SamePropNameU(ident, k); });
    if (keyword) {
      out += ident;
      continue;
    }
    if (SamePropNameU(ident, "ID") || SamePropNameU(ident, "RowID")) {
      out += "A." + ident;
      continue;
    }
    {
      const int32_t f = Props->FieldIndex(ident);
      // Numbers, function names and other SQL words end up here and are kept.
      if (f < 0) {
        out += ident;
        continue;
      }
      // Without a following dot, a many-to-many field is treated like a plain one and gets "A.".
      if (Props->FieldType[static_cast<size_t>(f)] == sftMany && i < n && Text[i] == '.') {
        int32_t k = 0;
        // The position in ManyFields decides the letters: index 0 gives B and C, index 1 gives D
        // and E. FillPrepareMany assigns its letters by the same formula, and both must change
        // together.
        for (size_t m = 0; m < Props->ManyFields.size(); ++m)
          if (SamePropNameU(Props->ManyFields[m]->Name(), ident)) k = static_cast<int32_t>(m);
        const char pivot = static_cast<char>('B' + 2 * k), dest = static_cast<char>('C' + 2 * k);
        size_t p = i + 1;
        size_t q = p;
        while (q < n && IsIdentChar(Text[q])) ++q;
        const RawUTF8 first = Text.substr(p, q - p);
        // Dest leads to the destination table just when another dot follows. "Links.Dest.City"
        // becomes "C.City", whereas "Links.Dest=5" becomes "B.Dest=5" and compares the pivot's own
        // column.
        if (SamePropNameU(first, "Dest") && q < n && Text[q] == '.') {
          size_t r = q + 1;
          while (r < n && IsIdentChar(Text[r])) ++r;
          out += RawUTF8(1, dest) + "." + Text.substr(q + 1, r - q - 1);
          i = r;
        } else {
          out += RawUTF8(1, pivot) + "." + first;
          i = q;
        }
        continue;
      }
      out += "A." + ident;
    }
  }
  return out;
}

}  // namespace

bool TSQLRecord::FillPrepareMany(TSQLRest* aClient, const RawUTF8& aJoinWhereFormat, std::span<const TVarRec> aArgs,
                                 std::span<const TVarRec> aBounds) {
  // Ends any former fill first, even if a later check makes this call return False.
  FillClose();
  const TSQLRecordProperties* props = RecordProps();
  // A class without many-to-many fields has nothing to join.
  if (!aClient || !props || props->ManyFields.empty()) return false;
  // The order of this list fixes the order of the selected columns, and with it the column numbers
  // in the map: this record, then pivot and destination of each many-to-many field.
  std::vector<TJoinedTable> tables{{this, props, 'A', false}};
  std::vector<TSQLRecordMany*> pivots;
  // Owns the new destination records until the query has succeeded, so that each early return
  // frees them.
  std::vector<std::unique_ptr<TSQLRecord>> dests;
  TClasses classes{RecordClass()};
  for (size_t i = 0; i < props->ManyFields.size(); ++i) {
    auto* pivot = dynamic_cast<TSQLRecordMany*>(props->ManyFields[i]->GetObjectValue(this));
    const TSQLRecordProperties* pp = pivot ? pivot->RecordProps() : nullptr;
    // One field without a usable pivot refuses the whole join, as a partial one would leave its
    // letters without a table.
    if (!pp || !pivot->HasSourceDest()) return false;
    std::unique_ptr<TSQLRecord> dest = NewRecord(pp->RecordManyDestClass());
    if (!dest) return false;
    tables.push_back({pivot, pp, static_cast<char>('B' + 2 * i), true});
    tables.push_back({dest.get(), dest->RecordProps(), static_cast<char>('C' + 2 * i), false});
    classes.push_back(pivot->RecordClass());
    classes.push_back(dest->RecordClass());
    pivots.push_back(pivot);
    dests.push_back(std::move(dest));
  }
  // map, aliases and select grow in step: entry n of the map describes column n of the result, and
  // aliases[n] is the name expected there. Adding a column to one of them alone would shift the
  // values into wrong fields.
  std::vector<TSQLRecordFill::TMapEntry> map;
  std::vector<RawUTF8> aliases;
  RawUTF8 select, from;
  for (const TJoinedTable& t : tables) {
    const RawUTF8 letter(1, t.Letter);
    if (!select.empty()) select += ',';
    select += letter + ".RowID " + letter + "ID";
    // The null property marks the row ID column, which has no field of its own among the simple
    // fields.
    map.push_back({t.Object, nullptr, static_cast<int32_t>(map.size())});
    aliases.push_back(letter + "ID");
    for (size_t j = 0; j < t.Props->SimpleFields.size(); ++j) {
      const TSQLPropInfo* f = t.Props->SimpleFields[j];
      // The join condition already fixes both values, and during the fill these two slots hold
      // instances instead of IDs. Since j still counts them, the alias numbers of a pivot can have
      // gaps.
      if (t.Pivot && (SamePropNameU(f->Name(), "Source") || SamePropNameU(f->Name(), "Dest"))) continue;
      // Letter plus a number of at least two digits: field 3 of table A becomes "A03" and field 12
      // "A12". The aliases keep columns of the same name in different tables apart.
      const RawUTF8 alias = letter + (j < 10 ? "0" : "") + std::to_string(j);
      select += "," + letter + "." + f->Name() + " " + alias;
      map.push_back({t.Object, f, static_cast<int32_t>(map.size())});
      aliases.push_back(alias);
    }
    if (!from.empty()) from += ',';
    from += t.Props->SQLTableName + " " + letter;
  }
  // Refused as a whole, because MapJoined would cut the surplus columns off.
  if (map.size() > static_cast<size_t>(TSQLRecordFill::MaxMap)) return false;
  RawUTF8 join;
  for (size_t i = 0; i < pivots.size(); ++i) {
    const RawUTF8 p(1, static_cast<char>('B' + 2 * i)), d(1, static_cast<char>('C' + 2 * i));
    if (!join.empty()) join += " and ";
    // Two many-to-many fields give "B.Source=A.RowID and B.Dest=C.RowID and D.Source=A.RowID and
    // D.Dest=E.RowID". These are inner joins: a source without a pivot row in one of them does not
    // appear, and one with 2 and 3 links appears in 6 rows.
    join += p + ".Source=A.RowID and " + p + ".Dest=" + d + ".RowID";
  }
  RawUTF8 sql = "select " + select + " from " + from + " where " + join;
  // The parentheses keep an OR in the caller's condition from bypassing the join. The rewrite runs
  // before the format is expanded, so argument values are never taken for field names; a field
  // name passed through "%" gets no letter either.
  if (!aJoinWhereFormat.empty())
    sql += " and (" + FormatUTF8WithParams(RewriteJoinWhere(aJoinWhereFormat, props), aArgs, aBounds) + ")";
  std::unique_ptr<TSQLTableJSON> t = aClient->ExecuteList(classes, sql);
  // Columns are assigned by position, so their count and then their names in row 0 must match the
  // plan before any pivot is touched.
  if (!t || t->FieldCount() != static_cast<int32_t>(map.size())) return false;
  for (size_t c = 0; c < aliases.size(); ++c)
    if (!SamePropNameU(t->GetU(0, static_cast<int32_t>(c)), aliases[c])) return false;
  // The pivots borrow their slots for the time of the fill: Source this record, Dest a new
  // destination instance that UnMap frees.
  for (size_t i = 0; i < pivots.size(); ++i) {
    const TSQLRecordProperties* pp = pivots[i]->RecordProps();
    const TSQLPropInfo* src = pp->RecordManySourceProp();
    const TSQLPropInfo* dst = pp->RecordManyDestProp();
    if (src->PropType()->WriteObject) src->PropType()->WriteObject(src->GetFieldAddr(pivots[i]), this);
    // release() hands the destination to the pivot's slot. No early return may follow this loop,
    // as the slots are restored through the fill that MapJoined sets up next.
    dst->PropType()->WriteObject(dst->GetFieldAddr(pivots[i]), dests[i].release());
  }
  if (!fFill) fFill = new TSQLRecordFill();
  t->SetOwnerMustFree(true);
  fFill->MapJoined(t.release(), map, std::move(pivots));
  return true;
}

std::unique_ptr<TSQLRecord> TSQLRecord::CreateAndFillPrepareMany(TSQLRecordClass aClass, TSQLRest* aClient,
                                                                 const RawUTF8& aJoinWhereFormat,
                                                                 std::span<const TVarRec> aArgs,
                                                                 std::span<const TVarRec> aBounds) {
  // The record is returned even when the join could not be prepared; it then has no rows to step
  // through.
  std::unique_ptr<TSQLRecord> r = NewRecord(aClass);
  if (r) r->FillPrepareMany(aClient, aJoinWhereFormat, aArgs, aBounds);
  return r;
}

// ---- full text ------------------------------------------------------------------------------------------

bool TSQLRecordFTS3::OptimizeFTS3Index(TSQLRecordClass aClass, TSQLRestServer* Server) {
  // The statement names the table as its own column, which is the full-text engine's command form:
  // it merges the index structures and adds no row.
  if (!Server || !aClass) return false;
  const RawUTF8 name = TSQLRecord::SQLTableName(aClass);
  return Server->EngineExecuteAll(FormatUTF8("INSERT INTO %(%) VALUES('optimize');", {name, name}));
}

// ---- many-to-many ---------------------------------------------------------------------------------------

namespace {

// The pivot row of a source and destination pair; 0 when none.
int32_t PivotRowID(TSQLRest* aClient, TSQLRecordClass Pivot, int32_t aSourceID, int32_t aDestID) {
  // For source 12 and destination 5 the condition reads "Source=:(12): AND Dest=:(5):". With no
  // matching row the text is empty and converts to 0, which the callers read as not found.
  return UTF8ToInteger(
      aClient->OneFieldValue(Pivot, "RowID", FormatUTF8("Source=:(%): AND Dest=:(%):", {aSourceID, aDestID}))
          .c_str());
}

}  // namespace

bool TSQLRecordMany::ManyAdd(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID, bool NoDuplicates) {
  // An ID of 0 stands for no record, so a link with an unset end is refused.
  if (!aClient || aSourceID == 0 || aDestID == 0 || !HasSourceDest()) return false;
  if (NoDuplicates && PivotRowID(aClient, RecordClass(), aSourceID, aDestID) != 0) return false;
  // The IDs go into this object because Add sends the object itself. Its other fields are stored
  // with the link, and both IDs stay set even if Add fails.
  SetSourceID(aSourceID);
  SetDestID(aDestID);
  return aClient->Add(this, true) != 0;
}

bool TSQLRecordMany::ManyAdd(TSQLRest* aClient, int32_t aDestID, bool NoDuplicates) {
  // Uses the source this record already holds; if that is 0, the full overload refuses.
  return ManyAdd(aClient, SourceID(), aDestID, NoDuplicates);
}

bool TSQLRecordMany::ManyDelete(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID, bool aUseBatchMode) {
  if (!aClient || aSourceID == 0 || aDestID == 0 || !HasSourceDest()) return false;
  // The delete works by row ID, so the pair is looked up first. One row is removed per call, and
  // this object's own fields stay unchanged.
  const int32_t id = PivotRowID(aClient, RecordClass(), aSourceID, aDestID);
  if (id == 0) return false;
  // Batches belong to the URI client; any other REST object deletes at once.
  if (auto* uri = aUseBatchMode ? dynamic_cast<TSQLRestClientURI*>(aClient) : nullptr)
    return uri->BatchDelete(RecordClass(), id) >= 0;
  return aClient->Delete(RecordClass(), id);
}

bool TSQLRecordMany::ManyDelete(TSQLRest* aClient, int32_t aDestID, bool aUseBatchMode) {
  return ManyDelete(aClient, SourceID(), aDestID, aUseBatchMode);
}

bool TSQLRecordMany::ManySelect(TSQLRest* aClient, int32_t aSourceID, int32_t aDestID) {
  if (!aClient || aSourceID == 0 || aDestID == 0 || !HasSourceDest()) return false;
  // A match overwrites this record with the stored link, its additional fields included.
  return aClient->Retrieve(FormatUTF8("Source=:(%): AND Dest=:(%):", {aSourceID, aDestID}), this);
}

bool TSQLRecordMany::ManySelect(TSQLRest* aClient, int32_t aDestID) {
  return ManySelect(aClient, SourceID(), aDestID);
}

bool TSQLRecordMany::DestGet(TSQLRest* aClient, int32_t aSourceID, TIntegerDynArray& DestIDs) {
  // Emptied first, so that the caller never sees old IDs after a failure. OneFieldValues is False
  // when no row matches, hence a source without destinations gives False and an empty array.
  DestIDs.clear();
  const RawUTF8 where = IDWhereSQL(aClient, aSourceID, false);
  if (where.empty()) return false;
  std::vector<int32_t> ids;
  const bool ok = aClient->OneFieldValues(RecordClass(), "Dest", where, ids);
  DestIDs.assign(ids.begin(), ids.end());
  return ok;
}

bool TSQLRecordMany::DestGet(TSQLRest* aClient, TIntegerDynArray& DestIDs) {
  return DestGet(aClient, SourceID(), DestIDs);
}

bool TSQLRecordMany::SourceGet(TSQLRest* aClient, int32_t aDestID, TIntegerDynArray& SourceIDs) {
  SourceIDs.clear();
  // The True flag makes aDestID the destination side of the condition; otherwise this mirrors
  // DestGet.
  const RawUTF8 where = IDWhereSQL(aClient, aDestID, true);
  if (where.empty()) return false;
  std::vector<int32_t> ids;
  const bool ok = aClient->OneFieldValues(RecordClass(), "Source", where, ids);
  SourceIDs.assign(ids.begin(), ids.end());
  return ok;
}

int32_t TSQLRecordMany::FillMany(TSQLRest* aClient, int32_t aSourceID, const RawUTF8& aAndWhereSQL) {
  FillClose();
  // 0 stands for the source this record holds.
  if (aSourceID == 0) aSourceID = SourceID();
  const RawUTF8 where = IDWhereSQL(aClient, aSourceID, false, aAndWhereSQL);
  // A return of 0 covers both a failed query and one without rows.
  if (where.empty() || !FillPrepare(aClient, where, RawUTF8(), ctnNoCheck)) return 0;
  return FillTable() ? FillTable()->RowCount() : 0;
}

int32_t TSQLRecordMany::FillManyFromDest(TSQLRest* aClient, int32_t aDestID, const RawUTF8& aAndWhereSQL) {
  FillClose();
  // Unlike FillMany, a 0 here is not replaced by the record's own value.
  const RawUTF8 where = IDWhereSQL(aClient, aDestID, true, aAndWhereSQL);
  if (where.empty() || !FillPrepare(aClient, where, RawUTF8(), ctnNoCheck)) return 0;
  return FillTable() ? FillTable()->RowCount() : 0;
}

std::unique_ptr<TSQLTable> TSQLRecordMany::DestGetJoinedTable(TSQLRest* aClient, const RawUTF8& aDestWhereSQL,
                                                              int32_t aSourceID, TSQLRecordManyJoinKind JoinKind,
                                                              const RawUTF8& aCustomFieldsCSV) {
  const TSQLRecordProperties* props = RecordProps();
  if (!aClient || !props || !HasSourceDest()) return nullptr;
  // 0 again falls back to the record's own source; if that is 0 too, no query is run.
  if (aSourceID == 0) aSourceID = SourceID();
  if (aSourceID == 0) return nullptr;
  TSQLRecordClass destClass = props->RecordManyDestClass();
  const TSQLRecordProperties* dest = TSQLRecord::RecordProps(destClass);
  if (!dest) return nullptr;
  const RawUTF8& pivotName = props->SQLTableName;
  const RawUTF8& destName = dest->SQLTableName;
  auto prefixed = [&](const RawUTF8& table, const TSQLRecordProperties* p) {
    // Without a custom list, the class's prepared list of simple fields is used. A custom list
    // gets the table name before each entry: "Name, City" for table T gives "T.Name,T.City".
    if (aCustomFieldsCSV.empty()) return p->SQLTableSimpleFields[1][1];
    RawUTF8 out;
    size_t start = 0;
    while (start <= aCustomFieldsCSV.size()) {
      size_t comma = aCustomFieldsCSV.find(',', start);
      if (comma == RawUTF8::npos) comma = aCustomFieldsCSV.size();
      if (!out.empty()) out += ',';
      out += table + "." + TrimRawUTF8(aCustomFieldsCSV.substr(start, comma - start));
      // After the last entry comma equals the size, so start becomes size + 1 and ends the loop.
      start = comma + 1;
    }
    return out;
  };
  RawUTF8 select;
  switch (JoinKind) {
    case jkDestID: select = destName + ".RowID"; break;
    case jkPivotID: select = pivotName + ".RowID"; break;
    case jkDestFields: select = prefixed(destName, dest); break;
    case jkPivotFields: select = prefixed(pivotName, props); break;
    case jkPivotAndDestFields:
      // A custom list is taken as written, since its fields may come from either table; the caller
      // has to qualify names that exist in both.
      select = aCustomFieldsCSV.empty() ? props->SQLTableSimpleFields[1][1] + "," + dest->SQLTableSimpleFields[1][1]
                                        : aCustomFieldsCSV;
      break;
  }
  // With a condition of its own, the source ID follows the caller's style: marked with ":(" and
  // "):" when the condition contains such marks, plain otherwise.
  const char* pattern;
  if (aDestWhereSQL.empty())
    pattern = "SELECT % FROM %,% WHERE %.Source=:(%): AND %.Dest=%.RowID";
  else if (aDestWhereSQL.find(":(") != RawUTF8::npos)
    pattern = "SELECT % FROM %,% WHERE %.Source=:(%): AND %.Dest=%.RowID AND %";
  else
    pattern = "SELECT % FROM %,% WHERE %.Source=% AND %.Dest=%.RowID AND %";
  // The arguments serve the three patterns alike; the one without a condition has one "%" fewer
  // and leaves the last argument unused. With tables D and P, source 12 and jkDestID it gives
  // "SELECT D.RowID FROM D,P WHERE P.Source=:(12): AND P.Dest=D.RowID".
  const RawUTF8 sql =
      FormatUTF8(pattern, {select, destName, pivotName, pivotName, aSourceID, pivotName, destName, aDestWhereSQL});
  return aClient->ExecuteList({RecordClass(), destClass}, sql);
}

bool TSQLRecordMany::DestGetJoined(TSQLRest* aClient, const RawUTF8& aDestWhereSQL, int32_t aSourceID,
                                   TIntegerDynArray& DestIDs) {
  // Unlike DestGet, a query that ran but matched nothing returns True with an empty array; False
  // means that no table came back.
  DestIDs.clear();
  std::unique_ptr<TSQLTable> t = DestGetJoinedTable(aClient, aDestWhereSQL, aSourceID, jkDestID);
  if (!t) return false;
  std::vector<int32_t> ids;
  // jkDestID selects a single column, the destination's row ID, so column 0 holds the result.
  t->GetRowValues(0, ids);
  DestIDs.assign(ids.begin(), ids.end());
  return true;
}

std::unique_ptr<TSQLRecord> TSQLRecordMany::DestGetJoined(TSQLRest* aClient, const RawUTF8& aDestWhereSQL,
                                                          int32_t aSourceID) {
  const TSQLRecordProperties* props = RecordProps();
  if (!props) return nullptr;
  // The result is a record of the destination class, not of the pivot, with the joined rows
  // attached for stepping through. Null means that the query or the creation failed.
  std::unique_ptr<TSQLTable> t = DestGetJoinedTable(aClient, aDestWhereSQL, aSourceID, jkDestFields);
  if (!t) return nullptr;
  std::unique_ptr<TSQLRecord> r = TSQLRecord::NewRecord(props->RecordManyDestClass());
  if (!r) return nullptr;
  // The flag goes on before release(), as in FillPrepare, so that the new record's fill frees the
  // table.
  t->SetOwnerMustFree(true);
  r->FillPrepare(t.release(), ctnTrimExisting);
  return r;
}

}  // namespace kor
