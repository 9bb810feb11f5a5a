/*
 * Holds a query result as one flat array of pointers to UTF-8 cell texts: row 0 carries the column
 * names, data rows run from 1 to fRowCount, and a cell sits at Row * fFieldCount + Field. A
 * column's kind is worked out on first need, from the queried classes or else from the cell text,
 * and then steers sorting, searching, display, variants and width estimates. Sorting, deleting
 * rows and hiding the ID column move pointers and never copy text. Once the ID column is hidden
 * its pointers live in fIDColumn, indexed by the same row number, so code that moves rows must
 * move both arrays together.
 */
#include "lib/orm/SQLite3/SQLite3CommonsTable.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/KorUTF8.h"
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_STRUCT(TSQLTable, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLTable, "SQLite3Commons")

namespace {

// Get answers with this for a cell outside the table, which keeps that case apart from a NULL
// cell, answered with nullptr.
const char kEmpty[1] = {0};

// One hook for the whole process. While it is null ClientModel yields no model, and record
// references are then shown and searched as plain numbers.
TSQLRestModelGetter gRestModelGetter = nullptr;

const TSQLModel* ClientModel(const plat::TObject* Client) {
  return Client && gRestModelGetter ? gRestModelGetter(Client) : nullptr;
}

// "ID" or "RowID" in any letter case, nothing after it.
bool IsIDName(const char* P) {
  if (!P) return false;
  // Masking with 0xDF clears the bit that separates lower from upper case, so 'i' (0x69) becomes
  // 'I' (0x49). The && chain stops at the terminator, so a short name is not read past its end.
  if ((P[0] & 0xDF) == 'I' && (P[1] & 0xDF) == 'D' && P[2] == 0) return true;
  return (P[0] & 0xDF) == 'R' && (P[1] & 0xDF) == 'O' && (P[2] & 0xDF) == 'W' && (P[3] & 0xDF) == 'I' &&
         (P[4] & 0xDF) == 'D' && P[5] == 0;
}

// ---- the comparers --------------------------------------------------------------------------------

int CompareUTF8Text(const char* A, const char* B) {
  // The pointer test also settles the case where both cells are NULL, before any text is read.
  if (A == B) return 0;
  return UTF8ICompare(A, B);
}
int CompareAnsiText(const char* A, const char* B) {
  if (A == B) return 0;
  return StrICompNorm(A, B);
}
int CompareCardinalText(const char* A, const char* B) {
  if (A == B) return 0;
  const uint32_t a = UTF8ToCardinal(A), b = UTF8ToCardinal(B);
  // Compared rather than subtracted: the difference of two unsigned values could not come out
  // negative.
  return a < b ? -1 : a > b ? 1 : 0;
}
int CompareInt64Text(const char* A, const char* B) {
  if (A == B) return 0;
  int64_t a = 0, b = 0;
  SetInt64FromUTF8(A, a);
  SetInt64FromUTF8(B, b);
  return a < b ? -1 : a > b ? 1 : 0;
}
int CompareRecordRefText(const char* A, const char* B) {
  if (A == B) return 0;
  const uint32_t a = UTF8ToCardinal(A), b = UTF8ToCardinal(B);
  // The low six bits rank first, then the whole value. 129 is 2 * 64 + 1 and 66 is 64 + 2, so 129
  // sorts before 66 because 1 is less than 2.
  const uint32_t ta = a & 63, tb = b & 63;
  if (ta != tb) return ta < tb ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}
int CompareBooleanText(const char* A, const char* B) {
  if (A == B) return 0;
  if (!A) return 1;  // NULL after everything
  if (!B) return -1;
  // Only an empty text and exactly "0" count as false; any other text, even "00", counts as true.
  // False sorts before true.
  const bool a = !(*A == 0 || (A[0] == '0' && A[1] == 0));
  const bool b = !(*B == 0 || (B[0] == '0' && B[1] == 0));
  return a == b ? 0 : (a ? 1 : -1);
}
int CompareFloatText(const char* A, const char* B) {
  if (A == B) return 0;
  // The error codes start at 1 so that a NULL side, which is never parsed, counts as unreadable.
  int errA = 1, errB = 1;
  const long double a = A ? UTF8ToExtendedChecked(A, errA) : 0;
  const long double b = B ? UTF8ToExtendedChecked(B, errB) : 0;
  // One unreadable side is enough to compare the pair as text, since a number and a word have no
  // common numeric order.
  if (errA != 0 || errB != 0) return UTF8ICompare(A, B);
  return a < b ? -1 : a > b ? 1 : 0;
}
int CompareIso8601Text(const char* A, const char* B) {
  if (A == B) return 0;
  const int64_t a = A ? static_cast<int64_t>(Iso8601ToTimeLog(A)) : 0;
  const int64_t b = B ? static_cast<int64_t>(Iso8601ToTimeLog(B)) : 0;
  // Zero stands for NULL or for text that gave no date, and such a pair is compared as text
  // instead.
  if (a == 0 || b == 0) return UTF8ICompare(A, B);
  return a < b ? -1 : a > b ? 1 : 0;
}
int CompareCurrencyText(const char* A, const char* B) {
  if (A == B) return 0;
  // Amounts are compared as scaled integers, so no floating point rounding can change the order.
  // NULL counts as zero and ties with "0".
  const int64_t a = A ? StrToCurr64(A) : 0, b = B ? StrToCurr64(B) : 0;
  return a < b ? -1 : a > b ? 1 : 0;
}

// A value that reads as a number but holds a character that would end or split a CSV field (a
// number text with a line break after it).
bool NeedsCSVQuotes(const char* P, char Sep) {
  for (; *P; ++P)
    if (*P == '"' || *P == Sep || *P == '\r' || *P == '\n') return true;
  return false;
}

// The caption of an enumeration value as UTF-8.
RawUTF8 EnumCaptionUTF8(const plat::TTypeInfo* EnumType, int64_t Value) {
  return UnicodeBufferToUTF8(TEnumType(EnumType).GetCaption(Value));
}

}  // namespace

// Indexed directly by TSQLFieldType, so the entries must stay in the order of that enumeration. A
// nullptr entry means the kind has no order, and SortFields then leaves the rows as they are.
const TUTF8Compare SQLFieldTypeComp[sftCreateTime + 1] = {
    nullptr,               // sftUnknown
    CompareAnsiText,       // sftAnsiText
    CompareUTF8Text,       // sftUTF8Text
    CompareCardinalText,   // sftEnumerate
    CompareCardinalText,   // sftSet
    CompareInt64Text,      // sftInteger
    CompareCardinalText,   // sftID
    CompareRecordRefText,  // sftRecord
    CompareBooleanText,    // sftBoolean
    CompareFloatText,      // sftFloat
    CompareIso8601Text,    // sftDateTime
    CompareInt64Text,      // sftTimeLog
    CompareCurrencyText,   // sftCurrency
    CompareUTF8Text,       // sftObject
    nullptr,               // sftBlob
    nullptr,               // sftBlobDynArray
    nullptr,               // sftMany
    CompareInt64Text,      // sftModTime
    CompareInt64Text,      // sftCreateTime
};

void SetSQLRestModelGetter(TSQLRestModelGetter aGetter) { gRestModelGetter = aGetter; }

TSQLRawBlob BlobToTSQLRawBlob(const char* Cell) {
  // NULL and empty cells both give an empty blob, and the test must precede strlen, which cannot
  // take a null pointer.
  if (!Cell || !*Cell) return TSQLRawBlob();
  return BlobToTSQLRawBlob(Cell, std::strlen(Cell));
}

std::vector<uint8_t> BlobToBytes(const char* Cell) {
  const TSQLRawBlob b = BlobToTSQLRawBlob(Cell);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::unique_ptr<TStream> BlobToStream(const char* Cell) {
  return std::make_unique<TRawByteStringStream>(BlobToTSQLRawBlob(Cell));
}

// ---- construction ---------------------------------------------------------------------------------

TSQLTable::TSQLTable(const TClasses& Tables, const RawUTF8& SQL) : fQueryTables(Tables), fQuerySQL(SQL) {}

TSQLTable::~TSQLTable() = default;

void TSQLTable::Assign(const TSQLTable& Source) {
  // Only the pointer and the two counts are taken, so both tables then use the same cell array.
  // Source must outlive this table, and a sort or row move made through one shows in the other.
  fResults = Source.fResults;
  fRowCount = Source.fRowCount;
  fFieldCount = Source.fFieldCount;
}

TSQLRecordClass TSQLTable::QueryRecordType() const {
  // The first class of the query is the default record type, used by NewRecord when the caller
  // names none.
  return fQueryTables.empty() ? nullptr : fQueryTables[0];
}

TSQLRecord* TSQLTable::NewRecord(TSQLRecordClass RecordType) {
  if (!RecordType) RecordType = QueryRecordType();
  if (!RecordType) return nullptr;
  std::unique_ptr<TSQLRecord> r = TSQLRecord::NewRecord(RecordType);
  if (!r) return nullptr;
  if (!fOwnedRecords) fOwnedRecords = std::make_unique<std::vector<std::unique_ptr<TSQLRecord>>>();
  // The table keeps ownership and the caller gets a borrowed pointer. Each record has its own
  // allocation, so growth of the vector does not move records handed out earlier.
  fOwnedRecords->push_back(std::move(r));
  return fOwnedRecords->back().get();
}

// ---- fields -----------------------------------------------------------------------------------------

int32_t TSQLTable::FieldIndexID() const {
  if (!fResults) return -1;
  for (int32_t i = 0; i < fFieldCount; ++i)
    if (IsIDName(fResults[i])) return i;
  return -1;
}

int32_t TSQLTable::FieldIndex(const char* FieldName) const {
  if (!fResults || !FieldName) return -1;
  // Any spelling of the ID name finds the ID column, so asking for "RowID" also finds a column
  // headed "ID".
  if (IsIDName(FieldName)) return FieldIndexID();
  for (int32_t i = 0; i < fFieldCount; ++i)
    if (fResults[i] && StrICompNorm(fResults[i], FieldName) == 0) return i;
  return -1;
}

const char* TSQLTable::FieldValue(const char* FieldName, int32_t Row) const {
  // Row 0 is refused because it holds names, not values. A nullptr result can mean a bad row, an
  // unknown field or a NULL cell. A table without results stops at FieldIndex, which returns -1.
  if (Row < 1 || Row > fRowCount) return nullptr;
  const int32_t f = FieldIndex(FieldName);
  if (f < 0) return nullptr;
  return fResults[Row * fFieldCount + f];
}

TSQLFieldType TSQLTable::FieldType(int32_t Field, const plat::TTypeInfo** EnumTypeInfo) {
  if (Field < 0 || Field >= fFieldCount) {
    if (EnumTypeInfo) *EnumTypeInfo = nullptr;
    return sftUnknown;
  }
  // Kinds are computed once for all columns and kept until the list is emptied, as IDColumnHide
  // does when column numbers shift.
  if (fFieldType.empty()) InitFieldTypes();
  if (EnumTypeInfo) *EnumTypeInfo = fFieldType[Field].EnumTypeInfo;
  return fFieldType[Field].ContentType;
}

TSQLRecordClass TSQLTable::FieldTable(int32_t Field) {
  if (Field < 0 || Field >= fFieldCount || fQueryTables.empty()) return nullptr;
  if (fFieldType.empty()) InitFieldTypes();
  const int32_t t = fFieldType[Field].TableIndex;
  // A column that no queried class claims has index -1 and so no table, for example a computed
  // expression.
  return t < 0 || t >= static_cast<int32_t>(fQueryTables.size()) ? nullptr : fQueryTables[t];
}

namespace {

// The kind of a column named Name in one class; sftUnknown when the class has no such field.
TSQLFieldType GetFieldTypeFromClass(TSQLRecordClass aClass, const std::string& Name,
                                    const plat::TTypeInfo*& EnumType) {
  // Cleared first, so a failed lookup never leaves the type found in a class tried earlier.
  EnumType = nullptr;
  // The ID name is answered before the class's properties are consulted. With several queried
  // tables, an unqualified ID therefore goes to the first one.
  if (IsIDName(Name.c_str())) return sftInteger;
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(aClass);
  if (!props) return sftUnknown;
  const int32_t f = props->FieldIndex(Name);
  if (f < 0) return sftUnknown;
  const TSQLFieldType t = props->FieldType[f];
  const plat::TTypeInfo* pt = props->Fields[f]->PropType();
  if (t == sftEnumerate) EnumType = pt;
  // For a set the element type is handed out, since that is the type whose values have names.
  if (t == sftSet && pt) EnumType = pt->SetElement;
  return t;
}

}  // namespace

void TSQLTable::InitFieldTypes() {
  // The list gets its full size even when there are no results, so FieldType can index it after
  // this call.
  fFieldType.assign(fFieldCount, TSQLTableFieldType());
  if (!fResults) return;
  for (int32_t i = 0; i < fFieldCount; ++i) {
    TSQLTableFieldType& ft = fFieldType[i];
    const char* head = fResults[i];
    if (!fQueryTables.empty() && head) {
      // The header read as a ShortString: at most 255 bytes.
      const std::string name(head, std::min<size_t>(std::strlen(head), 255));
      const plat::TTypeInfo* enumType = nullptr;
      // With a single class the header is looked up as it stands; with several, it may carry a
      // class name in front of the field name.
      if (fQueryTables.size() == 1) {
        ft.ContentType = GetFieldTypeFromClass(fQueryTables[0], name, enumType);
        if (ft.ContentType != sftUnknown) ft.TableIndex = 0;
      } else {
        // The split is at the last dot: "Invoice.Total" gives class "Invoice" and field "Total".
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
          const std::string cls = name.substr(0, dot), field = name.substr(dot + 1);
          for (size_t t = 0; t < fQueryTables.size(); ++t)
            if (fQueryTables[t] && SamePropNameU(fQueryTables[t]->ClassName, cls)) {
              ft.ContentType = GetFieldTypeFromClass(fQueryTables[t], field, enumType);
              if (ft.ContentType != sftUnknown) ft.TableIndex = static_cast<int32_t>(t);
              // The named class settles the search even if it lacks the field; the column then
              // falls through to the guess from its cells.
              break;
            }
        } else {
          // Without a class name the first queried class that has such a field wins, so the order
          // of fQueryTables matters when names repeat.
          for (size_t t = 0; t < fQueryTables.size(); ++t) {
            ft.ContentType = GetFieldTypeFromClass(fQueryTables[t], name, enumType);
            if (ft.ContentType != sftUnknown) {
              ft.TableIndex = static_cast<int32_t>(t);
              break;
            }
          }
        }
      }
      ft.EnumTypeInfo = enumType;
    }
    // From here on the kind is guessed from content, for columns that no class could explain.
    if (ft.ContentType != sftUnknown) continue;
    ft.TableIndex = -1;
    ft.EnumTypeInfo = nullptr;
    if (IsIDName(head)) {
      ft.ContentType = sftInteger;
      continue;
    }
    // The first cell that is not NULL decides for the whole column. A column of NULLs alone stays
    // sftUnknown, which has no comparer.
    for (int32_t r = 1; r <= fRowCount; ++r) {
      const char* cell = fResults[r * fFieldCount + i];
      if (!cell) continue;
      TSQLFieldType t = SQLFieldTypeOfText(cell);
      // The bit array is consulted for the first 256 columns only; beyond that, a column counts as
      // not parsed from a string.
      const bool parsedAsString = i < 256 && GetBit(fFieldParsedAsString, static_cast<uint32_t>(i));
      // A number that arrived as a string stays text. Other whole numbers become currency, because
      // one cell cannot prove the rest are whole: after a first "12", a later "12.5" still sorts
      // and converts with its decimals.
      if ((t == sftInteger || t == sftFloat) && parsedAsString)
        t = sftUTF8Text;
      else if (t == sftInteger)
        t = sftCurrency;
      ft.ContentType = t;
      break;
    }
  }
}

// ---- cells ------------------------------------------------------------------------------------------

const char* TSQLTable::Get(int32_t Row, int32_t Field) const {
  // Row 0 is accepted and gives the column name. Callers must still expect nullptr, which is how a
  // NULL cell inside the table comes back.
  if (!fResults || Row < 0 || Row > fRowCount || Field < 0 || Field >= fFieldCount) return kEmpty;
  return fResults[Row * fFieldCount + Field];
}

RawUTF8 TSQLTable::GetU(int32_t Row, int32_t Field) const {
  const char* p = Get(Row, Field);
  return p ? RawUTF8(p) : RawUTF8();
}

WinAnsiString TSQLTable::GetA(int32_t Row, int32_t Field) const {
  const char* p = Get(Row, Field);
  if (!p) return WinAnsiString();
  return WinAnsiString(WinAnsiEngine()->UTF8ToAnsi(p));
}

int32_t TSQLTable::GetAsInteger(int32_t Row, int32_t Field) const { return UTF8ToInteger(Get(Row, Field)); }

std::string TSQLTable::GetS(int32_t Row, int32_t Field) const { return UTF8ToShortString(Get(Row, Field)); }

std::u16string TSQLTable::GetString(int32_t Row, int32_t Field) const {
  const char* p = Get(Row, Field);
  return p && *p ? UTF8BufferToString(p) : std::u16string();
}

std::u16string TSQLTable::GetCaption(int32_t Row, int32_t Field) const {
  const char* p = Get(Row, Field);
  return p && *p ? GetCaptionFromText(p) : std::u16string();
}

RawUnicode TSQLTable::GetW(int32_t Row, int32_t Field) const {
  const char* p = Get(Row, Field);
  return UTF8BufferToRawUnicode(p ? p : kEmpty, 0);
}

int32_t TSQLTable::GetWP(int32_t Row, int32_t Field, char16_t* Dest, int32_t MaxDestChars) const {
  // Dest needs room for at least one character even when MaxDestChars is 0, because an empty or
  // NULL cell still writes a terminator.
  if (!Dest || MaxDestChars < 0) return 0;
  const char* p = Get(Row, Field);
  if (!p || !*p) {
    *Dest = 0;
    return 0;
  }
  // The conversion reports bytes, and halving gives the number of 16-bit characters.
  return static_cast<int32_t>(UTF8ToWideCharLimited(Dest, p, static_cast<size_t>(MaxDestChars), std::strlen(p)) / 2);
}

int32_t TSQLTable::LengthW(int32_t Row, int32_t Field) const {
  return static_cast<int32_t>(UTF8ToUnicodeLength(Get(Row, Field)));
}

TDateTime TSQLTable::GetDateTime(int32_t Row, int32_t Field) const {
  const char* p = Get(Row, Field);
  // A zero date stands for "no date"; GetVariant relies on this to fall back to the cell's text.
  if (!p || !*p) return TDateTime();
  return Iso8601ToDateTimeBuffer(p, std::strlen(p));
}

RawUTF8 TSQLTable::GetTimeLog(int32_t Row, int32_t Field, bool Expanded, char FirstTimeChar) const {
  Iso8601 t;
  int64_t v = 0;
  // The cell is read as the integer form of a time stamp, not as date text; GetDateTime is the one
  // that reads ISO 8601 text.
  SetInt64FromUTF8(Get(Row, Field), v);
  t.Value = TTimeLog(v);
  return t.Text(Expanded, FirstTimeChar);
}

TSQLRawBlob TSQLTable::GetBlob(int32_t Row, int32_t Field) const { return BlobToTSQLRawBlob(Get(Row, Field)); }
std::vector<uint8_t> TSQLTable::GetBytes(int32_t Row, int32_t Field) const { return BlobToBytes(Get(Row, Field)); }
std::unique_ptr<TStream> TSQLTable::GetStream(int32_t Row, int32_t Field) const {
  return BlobToStream(Get(Row, Field));
}

TSQLFieldType TSQLTable::GetVariant(int32_t Row, int32_t Field, plat::TVariant& Value, const plat::TObject* Client) {
  const plat::TTypeInfo* enumType = nullptr;
  // The header row has no typed values, so its caption is returned with sftUnknown before any
  // column kind is looked up.
  if (Row == 0) {
    Value = plat::TVariant::Of(GetCaption(0, Field));
    return sftUnknown;
  }
  const TSQLFieldType t = FieldType(Field, &enumType);
  const char* cell = Get(Row, Field);
  auto asString = [&] { Value = plat::TVariant::Of(cell ? UTF8BufferToString(cell) : std::u16string()); };
  switch (t) {
    case sftEnumerate: case sftSet: case sftInteger: case sftID: case sftRecord: case sftBoolean:
    case sftTimeLog: case sftModTime: case sftCreateTime: {
      // Starting at 1 sends NULL cells down the same path as unreadable numbers, and asString then
      // yields an empty string.
      int err = 1;
      const int64_t v = cell ? ValInt64UTF8(cell, err) : 0;
      // A cell that does not parse keeps its text, so "abc" in an integer column arrives as a
      // string and not as 0.
      if (err != 0) {
        asString();
        break;
      }
      if (t == sftEnumerate) {
        Value = plat::TVariant::Of(TEnumType(enumType).GetCaption(v));
      } else if (t == sftRecord) {
        const TSQLModel* model = ClientModel(Client);
        // The reference is spelled out only when it is set and a model is known; otherwise the
        // caller gets the raw number.
        if (v != 0 && model)
          Value = plat::TVariant::Of(UTF8BufferToString(
              RecordReferenceText(TRecordReference(static_cast<int32_t>(v)), model).c_str()));
        else
          Value = plat::TVariant::Of(v);
      } else if (t == sftBoolean) {
        Value = plat::TVariant::Of(v != 0);
      } else if (t == sftTimeLog || t == sftModTime || t == sftCreateTime) {
        Iso8601 tl;
        tl.Value = TTimeLog(v);
        Value = plat::TVariant::Of(tl.ToDateTime());
      } else {
        Value = plat::TVariant::Of(v);
      }
      break;
    }
    case sftFloat: {
      int err = 1;
      const long double d = cell ? UTF8ToExtendedChecked(cell, err) : 0;
      if (err == 0)
        Value = plat::TVariant::Of(static_cast<double>(d));
      else
        asString();
      break;
    }
    case sftDateTime: {
      // A zero date covers NULL, empty and unreadable cells, and these are delivered as text.
      const TDateTime d = GetDateTime(Row, Field);
      if (d.value == 0)
        asString();
      else
        Value = plat::TVariant::Of(d);
      break;
    }
    case sftCurrency:
      // Unlike the other numeric kinds, a NULL amount becomes zero and not an empty string. The
      // scaled integer is passed on directly, without a detour through floating point.
      Value = plat::TVariant::Of(plat::TCurrency::FromScaled(cell ? StrToCurr64(cell) : 0));
      break;
    default:
      asString();
  }
  // This is the kind of the column, not of Value: after a fallback the variant holds a string
  // while the result may still say sftInteger.
  return t;
}

TSQLFieldType TSQLTable::ExpandAsString(int32_t Row, int32_t Field, const plat::TObject* Client, std::u16string& Text) {
  Text.clear();
  if (Row == 0) {
    Text = GetCaption(0, Field);
    return sftUnknown;
  }
  const plat::TTypeInfo* enumType = nullptr;
  TSQLFieldType t = FieldType(Field, &enumType);
  const char* cell = Get(Row, Field);
  switch (t) {
    // Integers, booleans, floats and currency are absent here because their cell text is shown
    // unchanged by the default branch.
    case sftEnumerate: case sftSet: case sftID: case sftRecord: case sftTimeLog: case sftModTime:
    case sftCreateTime: {
      int err = 1;
      const int64_t v = cell ? ValInt64UTF8(cell, err) : 0;
      if (err != 0) {
        Text = GetString(Row, Field);
        // The result drops to sftUTF8Text, telling the caller that Text is the raw cell and not an
        // expanded form.
        return sftUTF8Text;
      }
      if (t == sftEnumerate) {
        Text = TEnumType(enumType).GetCaption(v);
      } else if (t == sftRecord) {
        const TSQLModel* model = ClientModel(Client);
        // A zero reference points to no record, and without a model the table cannot be named; the
        // raw number is shown in both cases.
        if (v == 0 || !model) {
          Text = GetString(Row, Field);
          return sftUTF8Text;
        }
        Text = UTF8BufferToString(RecordReferenceText(TRecordReference(static_cast<int32_t>(v)), model).c_str());
      } else if (t == sftTimeLog || t == sftModTime || t == sftCreateTime) {
        // A zero time stamp leaves Text empty, as cleared at the start, and still reports the
        // column's own kind.
        if (v != 0) {
          Iso8601 tl;
          tl.Value = TTimeLog(v);
          Text = UTF8BufferToString(tl.Text(true, ' ').c_str());
        }
      } else {
        Text = GetString(Row, Field);
      }
      return t;
    }
    case sftDateTime: {
      const TTimeLog v = cell ? Iso8601ToTimeLog(cell) : TTimeLog(0);
      // Text that gives no date is shown as stored. The kind stays sftDateTime here, unlike the
      // number fallback above.
      if (static_cast<int64_t>(v) == 0) {
        Text = GetString(Row, Field);
      } else {
        Iso8601 tl;
        tl.Value = v;
        Text = UTF8BufferToString(tl.Text(true, ' ').c_str());
      }
      return t;
    }
    case sftBlob:
      // Blob content is not shown; a fixed marker takes its place, for NULL blobs too.
      Text = u"???";
      return t;
    default:
      Text = GetString(Row, Field);
      return t;
  }
}

TSQLFieldType TSQLTable::ExpandAsKorUnicode(int32_t Row, int32_t Field, const plat::TObject* Client, KorUnicode& Text) {
  // All the expansion rules stay in ExpandAsString; only the string type differs here.
  std::u16string s;
  const TSQLFieldType t = ExpandAsString(Row, Field, Client, s);
  Text = KorUnicode(s);
  return t;
}

void TSQLTable::GetRowValues(int32_t Field, std::vector<RawUTF8>& Values) const {
  // A bad column or a table without results leaves Values untouched, so old content remains.
  // Otherwise row r lands at index r - 1 and NULL becomes an empty string.
  if (Field < 0 || Field >= fFieldCount || !fResults) return;
  Values.resize(fRowCount);
  for (int32_t r = 1; r <= fRowCount; ++r) {
    const char* c = fResults[r * fFieldCount + Field];
    Values[r - 1] = c ? RawUTF8(c) : RawUTF8();
  }
}

void TSQLTable::GetRowValues(int32_t Field, std::vector<int32_t>& Values) const {
  if (Field < 0 || Field >= fFieldCount || !fResults) return;
  Values.resize(fRowCount);
  for (int32_t r = 1; r <= fRowCount; ++r) Values[r - 1] = UTF8ToInteger(fResults[r * fFieldCount + Field]);
}

RawUTF8 TSQLTable::GetRowValues(int32_t Field, char Sep) const {
  RawUTF8 result;
  if (Field < 0 || Field >= fFieldCount || !fResults || fRowCount == 0) return result;
  bool any = false;
  for (int32_t r = 1; r <= fRowCount; ++r) {
    const char* c = fResults[r * fFieldCount + Field];
    // Tracks whether at least one cell has text. Three cells "a", NULL, "b" give "a,,b", while
    // three blank cells give an empty string and not ",,".
    if (c && *c) any = true;
    if (r > 1) result += Sep;
    if (c) result += c;
  }
  if (!any) result.clear();
  return result;
}

// ---- ID column --------------------------------------------------------------------------------------

bool TSQLTable::IDColumnHide() {
  // Refuses a second hiding, and also a table whose only column would vanish.
  if (!fIDColumn.empty() || fFieldCount <= 1 || !fResults) return false;
  const int32_t n = FieldIndexID();
  if (n < 0) return false;
  const int32_t newCount = fFieldCount - 1;
  // Both arrays include the header row, so a row number indexes them without an offset. With 3
  // columns and 2 data rows, the 9 pointers split into 3 for ids and 6 for rest.
  std::vector<char*> ids(static_cast<size_t>(fRowCount) + 1);
  std::vector<char*> rest(static_cast<size_t>(fRowCount + 1) * newCount);
  size_t k = 0;
  for (int32_t r = 0; r <= fRowCount; ++r)
    for (int32_t f = 0; f < fFieldCount; ++f) {
      char* c = fResults[r * fFieldCount + f];
      if (f == n)
        ids[r] = c;
      else
        rest[k++] = c;
    }
  // The members change only after the loop has finished, since it reads through the old fResults
  // and fFieldCount. From then on fResults points into this table's own vector, and every column
  // after the ID has moved down by one.
  fIDColumn = std::move(ids);
  fNotIDColumn = std::move(rest);
  fFieldCount = newCount;
  fResults = fNotIDColumn.data();
  // Column types and widths were computed on the old columns.
  fFieldType.clear();
  fFieldLengthMean.clear();
  fFieldLengthMeanSum = 0;
  return true;
}

void TSQLTable::ClearHiddenID() {
  // fResults may point into fNotIDColumn, so after this call it must be set to a new array before
  // any cell is read.
  fIDColumn.clear();
  fNotIDColumn.clear();
}

int32_t TSQLTable::RowID(int32_t Row) const {
  // No range check is made here: Row must lie in 0 to fRowCount and results must be present.
  if (!fIDColumn.empty()) return UTF8ToInteger(fIDColumn[Row]);
  // With no hidden column the first column is taken to be the ID, without looking at its name.
  // QuickSort calls this for every comparison, so it avoids a search.
  return UTF8ToInteger(fResults[Row * fFieldCount]);
}

int32_t TSQLTable::IDColumnHiddenValue(int32_t Row) const {
  // The checked counterpart of RowID: it finds the ID column by name and answers 0 for a bad row
  // or a table without IDs.
  if (!fResults || Row < 1 || Row > fRowCount) return 0;
  if (!fIDColumn.empty()) return UTF8ToInteger(fIDColumn[Row]);
  const int32_t f = FieldIndexID();
  return f < 0 ? 0 : UTF8ToInteger(fResults[Row * fFieldCount + f]);
}

void TSQLTable::IDColumnHiddenValues(std::vector<int32_t>& IDs) const {
  IDs.clear();
  if (!fResults || fRowCount <= 0) return;
  // The column is looked up once, ahead of the loop. A value of -1 is harmless while fIDColumn is
  // in use, as the index is then never applied.
  const int32_t f = fIDColumn.empty() ? FieldIndexID() : -1;
  if (fIDColumn.empty() && f < 0) return;
  IDs.resize(fRowCount);
  for (int32_t r = 1; r <= fRowCount; ++r)
    IDs[r - 1] = UTF8ToInteger(fIDColumn.empty() ? fResults[r * fFieldCount + f] : fIDColumn[r]);
}

void TSQLTable::IDArrayFromBits(const uint32_t* Bits, std::vector<int32_t>& IDs) const {
  if (!fResults || !Bits) return;
  const int32_t f = fIDColumn.empty() ? FieldIndexID() : -1;
  if (fIDColumn.empty() && f < 0) return;
  const size_t n = GetBitsCount(Bits, static_cast<size_t>(fRowCount));
  // When every row is marked, the whole column is copied in one go and the bits are not tested one
  // by one.
  if (n == static_cast<size_t>(fRowCount)) {
    IDColumnHiddenValues(IDs);
    return;
  }
  IDs.clear();
  IDs.reserve(n);
  for (int32_t r = 1; r <= fRowCount; ++r)
    if (GetBit(Bits, static_cast<uint32_t>(r - 1))) IDs.push_back(IDColumnHiddenValue(r));
}

void TSQLTable::IDArrayToBits(uint32_t* Bits, std::vector<int32_t>& IDs) const {
  // Bit r - 1 stands for row r. The caller's buffer must have at least fRowCount / 8 + 1 bytes, so
  // 40 rows need 6.
  if (!Bits) return;
  // A list with as many IDs as rows is not taken as "all rows" without looking: an ID may repeat
  // or name no row.
  std::memset(Bits, 0, static_cast<size_t>(fRowCount) / 8 + 1);
  if (IDs.empty() || !fResults) return;
  // Sorted for the binary search below, which means the caller's list comes back in ascending
  // order.
  std::sort(IDs.begin(), IDs.end());
  const int32_t f = fIDColumn.empty() ? FieldIndexID() : -1;
  if (fIDColumn.empty() && f < 0) return;
  for (int32_t r = 1; r <= fRowCount; ++r) {
    const int32_t id = UTF8ToInteger(fIDColumn.empty() ? fResults[r * fFieldCount + f] : fIDColumn[r]);
    if (std::binary_search(IDs.begin(), IDs.end(), id)) SetBit(Bits, static_cast<uint32_t>(r - 1));
  }
}

int32_t TSQLTable::RowFromID(int32_t aID) const {
  // Every failure returns fRowCount, which is also the answer when the ID sits in the last row.
  if (!fResults || aID <= 0) return fRowCount;
  const int32_t f = fIDColumn.empty() ? FieldIndexID() : -1;
  if (fIDColumn.empty() && f < 0) return fRowCount;
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%d", aID);
  for (int32_t r = 1; r <= fRowCount; ++r) {
    const char* c = fIDColumn.empty() ? fResults[r * fFieldCount + f] : fIDColumn[r];
    // The ID is turned into text once and compared as text, so no cell is parsed. Including the
    // terminator in the length keeps "12" from matching "123".
    if (c && std::strncmp(c, text, static_cast<size_t>(len) + 1) == 0) return r;
  }
  return fRowCount;
}

void TSQLTable::SortBitsFirst(uint32_t* Bits) {
  if (!fResults || !Bits || fRowCount <= 0) return;
  const size_t w = static_cast<size_t>(fFieldCount);
  // A copy of the data rows' pointers is the source, because rows are written back over the same
  // array. The header stays in place and is not copied.
  std::vector<char*> copy(fResults + w, fResults + w * (fRowCount + 1));
  std::vector<char*> idCopy;
  if (!fIDColumn.empty()) idCopy.assign(fIDColumn.begin() + 1, fIDColumn.end());
  int32_t dest = 1, selected = 0;
  // The first pass takes the marked rows and the second the others, each in their present order.
  // With rows 2 and 4 of 4 marked, the new order is 2, 4, 1, 3.
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t r = 1; r <= fRowCount; ++r) {
      const bool sel = GetBit(Bits, static_cast<uint32_t>(r - 1));
      if (sel != (pass == 0)) continue;
      std::copy_n(copy.begin() + static_cast<ptrdiff_t>((r - 1) * w), w, fResults + dest * w);
      if (!idCopy.empty()) fIDColumn[dest] = idCopy[r - 1];
      if (pass == 0) ++selected;
      ++dest;
    }
  // Each row belongs to exactly one pass, so dest must end one past the last row.
  if (dest - 1 != fRowCount) throw EORMException("TSQLTable.SortBitsFirst: %d rows copied back for %d", dest - 1, fRowCount);
  std::memset(Bits, 0, static_cast<size_t>(fRowCount) / 8 + 1);
  // The marks follow their rows: after the move, the selected rows are the first ones.
  for (int32_t i = 0; i < selected; ++i) SetBit(Bits, static_cast<uint32_t>(i));
}

// ---- editing ----------------------------------------------------------------------------------------

void TSQLTable::DeleteRow(int32_t Row) {
  if (!fResults || Row < 1 || Row > fRowCount) return;
  const size_t w = static_cast<size_t>(fFieldCount);
  // The last row needs no move, only the smaller count. Deleting row 2 of 5 shifts rows 3 to 5 up
  // by one, which is fRowCount - Row = 3 rows.
  if (Row < fRowCount) {
    std::memmove(fResults + Row * w, fResults + (Row + 1) * w, (fRowCount - Row) * w * sizeof(char*));
    if (!fIDColumn.empty())
      std::memmove(fIDColumn.data() + Row, fIDColumn.data() + Row + 1, (fRowCount - Row) * sizeof(char*));
  }
  --fRowCount;
}

void TSQLTable::DeleteColumnValues(int32_t Field) {
  if (!fResults || Field < 0 || Field >= fFieldCount) return;
  for (int32_t r = 1; r <= fRowCount; ++r) {
    char* c = fResults[r * fFieldCount + Field];
    // The terminator is written into the cell's text itself, so everything that points at this
    // text sees it emptied. NULL cells stay NULL.
    if (c) *c = 0;
  }
}

// ---- sorting ----------------------------------------------------------------------------------------

TUTF8Compare TSQLTable::SortCompare(int32_t Field) { return SQLFieldTypeComp[FieldType(Field)]; }

void TSQLTable::ExchangeRows(int32_t A, int32_t B) {
  char** a = fResults + A * fFieldCount;
  char** b = fResults + B * fFieldCount;
  // Swaps pointers only, so the cost depends on the number of columns and not on text length.
  for (int32_t f = 0; f < fFieldCount; ++f) std::swap(a[f], b[f]);
  if (!fIDColumn.empty()) std::swap(fIDColumn[A], fIDColumn[B]);
}

void TSQLTable::QuickSort(int32_t L, int32_t R, int32_t Field, bool Asc, TUTF8Compare Comp, int32_t& Current) {
  // Hoare partition on whole rows; the smaller part is sorted by recursion and the larger one by the
  // loop, so the depth stays logarithmic whatever the data.
  while (L < R) {
    int32_t I = L, J = R, P = (L + R) >> 1;
    do {
      // Read again on each pass, because an exchange in the previous pass may have moved the pivot
      // row to another index.
      const char* pv = fResults[P * fFieldCount + Field];
      const int32_t pid = RowID(P);
      auto cmp = [&](int32_t X) {
        int c = Comp(fResults[X * fFieldCount + Field], pv);
        if (c == 0) {
          // Equal cells are ordered by row ID, which makes the result repeatable though the
          // partition itself is not stable. The subtraction is done in 64 bits, as two distant
          // 32-bit IDs could overflow.
          const int64_t d = static_cast<int64_t>(RowID(X)) - pid;
          c = d < 0 ? -1 : d > 0 ? 1 : 0;
        }
        return c;
      };
      // The sort direction reverses the tests, and with them the tie-break: equal cells come in
      // descending ID order when Asc is false.
      if (Asc) {
        while (cmp(I) < 0) ++I;
        while (cmp(J) > 0) --J;
      } else {
        while (cmp(I) > 0) ++I;
        while (cmp(J) < 0) --J;
      }
      if (I <= J) {
        // An exchange may move the caller's current row or the pivot row. Both indexes are
        // corrected here, so Current still names the same record and P the same pivot.
        if (I != J) {
          ExchangeRows(I, J);
          if (Current == I)
            Current = J;
          else if (Current == J)
            Current = I;
          if (P == I)
            P = J;
          else if (P == J)
            P = I;
        }
        // Both indexes advance even when they meet on one row; without that the loop would not
        // end.
        ++I;
        --J;
      }
    } while (I <= J);
    if (J - L < R - I) {
      if (L < J) QuickSort(L, J, Field, Asc, Comp, Current);
      L = I;
    } else {
      if (I < R) QuickSort(I, R, Field, Asc, Comp, Current);
      R = J;
    }
  }
}

void TSQLTable::SortFields(int32_t Field, bool Asc, int32_t* PCurrentRow, TSQLFieldType FieldType) {
  if (fFieldCount == 0 || Field < 0 || Field >= fFieldCount) return;
  // A kind given by the caller overrides the detected one; sftUnknown asks for detection.
  if (FieldType == sftUnknown) FieldType = this->FieldType(Field);
  const TUTF8Compare comp = SQLFieldTypeComp[FieldType];
  // Kinds without an order, such as blobs, end here, with fSortParams and the caller's row
  // unchanged.
  if (!comp) return;
  fSortParams.FieldType = FieldType;
  fSortParams.FieldCount = fFieldCount;
  fSortParams.FieldIndex = Field;
  fSortParams.Asc = Asc;
  // The value -1 matches no row, so without a current row the tracking in QuickSort has no effect.
  int32_t current = PCurrentRow ? *PCurrentRow : -1;
  if (fRowCount >= 2 && fResults) QuickSort(1, fRowCount, Field, Asc, comp, current);
  if (PCurrentRow) *PCurrentRow = current;
}

// ---- searching --------------------------------------------------------------------------------------

int32_t TSQLTable::SearchValue(const char* aUpperValue, int32_t StartRow, int32_t FieldIndex, const plat::TObject* Client,
                               TKorSoundExPronunciation Lang, bool UnicodeComparison) {
  // Row 0 is the header, which leaves 0 free to mean "not found". StartRow itself is searched too,
  // so a repeated search should pass the last hit plus one.
  if (!fResults || !aUpperValue || StartRow < 1 || StartRow > fRowCount || FieldIndex < 0 ||
      FieldIndex >= fFieldCount)
    return 0;
  // Leading '%' marks choose the sound-alike rules: English, French, Spanish.
  if (aUpperValue[0] == '%') {
    // The marks are skipped and override Lang: "%%SMITH" searches for SMITH with the French rules.
    ++aUpperValue;
    Lang = TKorSoundExPronunciation::sndxEnglish;
    if (*aUpperValue == '%') {
      ++aUpperValue;
      Lang = TKorSoundExPronunciation::sndxFrench;
      if (*aUpperValue == '%') {
        ++aUpperValue;
        Lang = TKorSoundExPronunciation::sndxSpanish;
      }
    }
  }
  TSoundExSearch sound;
  const bool soundAlike = Lang != TKorSoundExPronunciation::sndxNone;
  if (soundAlike && !SoundExPrepareUTF8(sound, aUpperValue, Lang)) return 0;
  std::u16string upperW;
  // The searched text is converted once here, not for every cell.
  if (!soundAlike && UnicodeComparison) upperW = UTF8BufferToString(aUpperValue);
  // One test for all column kinds: by sound, by Unicode word, or by UTF-8 word, in that priority.
  // NULL never matches.
  auto matches = [&](const char* text) -> bool {
    if (!text) return false;
    if (soundAlike) return SoundExSearchUTF8(sound, text);
    if (UnicodeComparison) {
      const std::u16string w = UTF8BufferToString(text);
      return FindUnicodeWord(w.c_str(), upperW.c_str(), upperW.size());
    }
    return FindUTF8WordUpper(text, aUpperValue);
  };
  const plat::TTypeInfo* enumType = nullptr;
  const TSQLFieldType t = FieldType(FieldIndex, &enumType);
  const char* const* cells = fResults + FieldIndex;
  // The user searches captions while the cells hold numbers, so each caption is tested once and
  // the rows are then checked against the set of matching values.
  if (t == sftEnumerate && enumType) {
    TEnumType e(enumType);
    uint64_t marked = 0;
    // The set is a 64-bit mask, so values from 0 to 63 can take part.
    const int64_t maxV = std::min<int64_t>(e.MaxValue(), 63);
    for (int64_t v = 0; v <= maxV; ++v)
      if (matches(EnumCaptionUTF8(enumType, v).c_str())) marked |= uint64_t(1) << v;
    if (marked == 0) return 0;
    for (int32_t r = StartRow; r <= fRowCount; ++r) {
      const char* c = cells[r * fFieldCount];
      int err = 1;
      const int32_t v = c ? UTF8ToIntegerChecked(c, err) : 0;
      // If captions 1 and 3 match, marked is 10, binary 1010; a cell "3" gives 10 >> 3 & 1 = 1 and
      // its row is returned.
      if (err == 0 && v >= 0 && v < 64 && (marked >> v & 1)) return r;
    }
    return 0;
  }
  // Time stamps are stored as integers, so the search runs on the same expanded text that
  // ExpandAsString displays.
  if (t == sftTimeLog || t == sftModTime || t == sftCreateTime) {
    for (int32_t r = StartRow; r <= fRowCount; ++r) {
      int64_t v = 0;
      SetInt64FromUTF8(cells[r * fFieldCount], v);
      if (v == 0) continue;
      Iso8601 tl;
      tl.Value = TTimeLog(v);
      if (FindWinAnsiWordUpper(tl.Text(true, ' ').c_str(), aUpperValue)) return r;
    }
    return 0;
  }
  const TSQLModel* model = ClientModel(Client);
  // With a model, a reference is searched by its readable text and a plain ID by its digits; zero
  // is skipped in both. Without a model these columns use the general loop at the end.
  if ((t == sftID || t == sftRecord) && model) {
    for (int32_t r = StartRow; r <= fRowCount; ++r) {
      const char* c = cells[r * fFieldCount];
      int64_t v = 0;
      SetInt64FromUTF8(c, v);
      if (v == 0) continue;
      if (t == sftRecord) {
        if (matches(RecordReferenceText(TRecordReference(static_cast<int32_t>(v)), model).c_str())) return r;
      } else if (matches(c)) {
        return r;
      }
    }
    return 0;
  }
  for (int32_t r = StartRow; r <= fRowCount; ++r)
    if (matches(cells[r * fFieldCount])) return r;
  return 0;
}

int32_t TSQLTable::SearchValue(const char* aUpperValue, int32_t StartRow, int32_t* FieldIndex, const plat::TObject* Client,
                               TKorSoundExPronunciation Lang, bool UnicodeComparison) {
  int32_t best = 0, bestField = -1;
  for (int32_t f = 0; f < fFieldCount; ++f) {
    const int32_t r = SearchValue(aUpperValue, StartRow, f, Client, Lang, UnicodeComparison);
    // The topmost row wins, and the strict comparison leaves ties to the leftmost column. Hits at
    // row 7 in column 0 and row 4 in columns 2 and 3 give row 4, column 2.
    if (r != 0 && (best == 0 || r < best)) {
      best = r;
      bestField = f;
    }
  }
  if (FieldIndex) *FieldIndex = best ? bestField : -1;
  return best;
}

int32_t TSQLTable::SearchFieldEquals(const char* aValue, int32_t FieldIndex) const {
  if (!fResults || !aValue || FieldIndex < 0 || FieldIndex >= fFieldCount) return 0;
  for (int32_t r = 1; r <= fRowCount; ++r) {
    const char* c = fResults[r * fFieldCount + FieldIndex];
    // The whole cell must equal the value apart from letter case; this is no word search, and NULL
    // cells are skipped.
    if (c && UTF8ICompare(c, aValue) == 0) return r;
  }
  return 0;
}

// ---- width means --------------------------------------------------------------------------------------

int32_t TSQLTable::CalculateFieldLengthMean(std::vector<int32_t>& aResult, bool FromDisplay) {
  // The stored widths are reused only if they match the current number of columns. They may
  // include changes made by SetFieldLengthMean or FieldLengthMeanIncrease.
  if (FromDisplay && fFieldLengthMean.size() == static_cast<size_t>(fFieldCount) && fFieldCount > 0) {
    aResult = fFieldLengthMean;
    return fFieldLengthMeanSum;
  }
  aResult.assign(fFieldCount, 0);
  if (!fResults) return 0;
  if (fFieldType.empty()) InitFieldTypes();
  std::vector<int64_t> total(fFieldCount, 0);
  int64_t divisor = 1;
  if (fRowCount > 0) {
    divisor = fRowCount;
    for (int32_t r = 1; r <= fRowCount; ++r)
      for (int32_t f = 0; f < fFieldCount; ++f) {
        switch (fFieldType[f].ContentType) {
          // These kinds count as a flat 8 characters per cell, which spares measuring them.
          case sftSet: case sftInteger: case sftID: case sftRecord: case sftCurrency: case sftBlob:
            total[f] += 8;
            break;
          default:
            total[f] += static_cast<int64_t>(UTF8FirstLineToUnicodeLength(fResults[r * fFieldCount + f]));
        }
      }
    if (!fQueryTables.empty())
      for (int32_t f = 0; f < fFieldCount; ++f) {
        // Enumerations are displayed as captions, so the digit lengths gathered above are
        // replaced. Rows are counted per value first, so that each caption is fetched once:
        // lengths 4 and 10 with 3 rows and 1 row sum to 22, a mean of 5.
        const TSQLTableFieldType& ft = fFieldType[f];
        if (ft.ContentType != sftEnumerate || !ft.EnumTypeInfo) continue;
        TEnumType e(ft.EnumTypeInfo);
        const int64_t maxV = std::max<int64_t>(e.MaxValue(), 0);
        std::vector<int64_t> counts(static_cast<size_t>(maxV) + 1, 0);
        for (int32_t r = 1; r <= fRowCount; ++r) {
          int64_t v = UTF8ToInteger(fResults[r * fFieldCount + f]);
          // NULL and out-of-range values count as value 0, which keeps the index within counts.
          if (v < 0 || v > maxV) v = 0;
          ++counts[static_cast<size_t>(v)];
        }
        int64_t sum = 0;
        for (int64_t v = 0; v <= maxV; ++v)
          if (counts[v]) sum += static_cast<int64_t>(e.GetCaption(v).size()) * counts[v];
        total[f] = sum;
      }
  } else {
    // With no data rows the column names give the widths, and the divisor stays 1.
    for (int32_t f = 0; f < fFieldCount; ++f) total[f] = static_cast<int64_t>(UTF8FirstLineToUnicodeLength(fResults[f]));
  }
  int32_t sum = 0;
  for (int32_t f = 0; f < fFieldCount; ++f) {
    int32_t m = static_cast<int32_t>(total[f] / divisor);
    // No column gets width zero, so the sum is at least the number of columns.
    if (m == 0) m = 1;
    aResult[f] = m;
    sum += m;
  }
  return sum;
}

int32_t TSQLTable::FieldLengthMean(int32_t Field) {
  if (!fResults || Field < 0 || Field >= fFieldCount) return 0;
  // A size mismatch marks the widths as not yet computed, for instance after IDColumnHide.
  // FromDisplay is false because the list passed in is the stored one itself and must be filled.
  if (fFieldLengthMean.size() != static_cast<size_t>(fFieldCount))
    fFieldLengthMeanSum = CalculateFieldLengthMean(fFieldLengthMean, false);
  return fFieldLengthMean[Field];
}

int32_t TSQLTable::FieldLengthMeanSum() {
  if (!fResults) return 0;
  if (fFieldLengthMean.size() != static_cast<size_t>(fFieldCount))
    fFieldLengthMeanSum = CalculateFieldLengthMean(fFieldLengthMean, false);
  return fFieldLengthMeanSum;
}

int32_t TSQLTable::FieldLengthMax(int32_t Field, bool NeverReturnsZero) const {
  if (!fResults || Field < 0 || Field >= fFieldCount) return NeverReturnsZero ? 1 : 0;
  size_t m = 0;
  for (int32_t r = 1; r <= fRowCount; ++r) {
    const char* c = fResults[r * fFieldCount + Field];
    // Measured in UTF-8 bytes, not characters, and without the column name.
    if (c) m = std::max(m, std::strlen(c));
  }
  if (m == 0 && NeverReturnsZero) m = 1;
  return static_cast<int32_t>(m);
}

void TSQLTable::SetFieldLengthMean(const std::vector<int32_t>& Lengths) {
  // A list of the wrong size is ignored as a whole, since partial widths would not fit the
  // columns.
  if (Lengths.size() != static_cast<size_t>(fFieldCount)) return;
  fFieldLengthMean = Lengths;
  fFieldLengthMeanSum = 0;
  for (int32_t& l : fFieldLengthMean) {
    if (l == 0) l = 1;
    fFieldLengthMeanSum += l;
  }
}

void TSQLTable::FieldLengthMeanIncrease(int32_t aField, int32_t aIncrease) {
  // Does nothing until widths have been computed or set. The sum is adjusted along with the
  // column, so the two stay consistent.
  if (aField < 0 || static_cast<size_t>(aField) >= fFieldLengthMean.size()) return;
  fFieldLengthMean[aField] += aIncrease;
  fFieldLengthMeanSum += aIncrease;
}

// ---- export -----------------------------------------------------------------------------------------

void TSQLTable::GetJSONValues(TStream& Dest, bool Expand, int32_t RowFirst, int32_t RowLast) const {
  TJSONWriter W(&Dest, Expand, false, 0);
  if (!fResults || fFieldCount <= 0 || fRowCount <= 0) {
    W.CancelAllVoid();
    return;
  }
  // RowLast of 0 means up to the last row, and both limits are clamped to the data rows, which
  // keeps the header out.
  if (RowLast == 0 || RowLast > fRowCount) RowLast = fRowCount;
  if (RowFirst < 1) RowFirst = 1;
  W.ColNames.resize(fFieldCount);
  for (int32_t f = 0; f < fFieldCount; ++f) W.ColNames[f] = fResults[f] ? fResults[f] : "";
  // The names must be in ColNames before this call, and the expanded form writes them again in
  // front of every value.
  W.AddColumns(RowLast - RowFirst + 1);
  if (Expand) W.Add('[');
  for (int32_t r = RowFirst; r <= RowLast; ++r) {
    if (Expand) W.Add('{');
    const char* const* row = fResults + r * fFieldCount;
    for (int32_t f = 0; f < fFieldCount; ++f) {
      if (Expand) W.AddString(W.ColNames[f]);
      const char* c = row[f];
      // NULL becomes the JSON null, text is quoted and escaped, and what reads as a number goes
      // out bare.
      if (!c) {
        W.AddShort("null");
      } else if (IsJSONStringValue(c)) {
        W.Add('"');
        W.AddJSONEscape(c);
        W.Add('"');
      } else {
        W.AddNoJSONEscape(c);
      }
      W.Add(',');
    }
    // Each value is followed by a comma, so the last one is taken back before the row is closed.
    W.CancelLastComma();
    if (Expand) {
      W.Add('}', ',');
      if (r != RowLast) W.AddCR();
    } else {
      // The compact form has no row brackets: all values form one flat list, so a comma also joins
      // one row to the next.
      W.Add(',');
    }
  }
  W.CancelLastComma();
  // The expanded form is a plain array of objects, while the compact form has an enclosing object
  // to close as well.
  W.Add(']');
  if (!Expand) W.Add('}');
  W.Add('\n');
  W.Flush();
}

RawUTF8 TSQLTable::GetJSONValues(bool Expand) const {
  TRawByteStringStream s;
  // Row limits 1 and 0 select all data rows.
  GetJSONValues(s, Expand, 1, 0);
  return s.DataString();
}

void TSQLTable::GetCSVValues(TStream& Dest, bool Tab, char CommaSep, bool AddBOM) const {
  // A table without data rows produces no output at all, neither names nor byte order mark.
  if (!fResults || fFieldCount <= 0 || fRowCount <= 0) return;
  TTextWriter W(&Dest, 8196);
  if (AddBOM) W.AddShort("\xEF\xBB\xBF");
  // Starts at row 0, so the column names form the first line.
  for (int32_t r = 0; r <= fRowCount; ++r) {
    const char* const* row = fResults + r * fFieldCount;
    for (int32_t f = 0; f < fFieldCount; ++f) {
      const char* c = row[f];
      if (c) {
        // Tab output is never quoted. A number with a trailing line break is not seen as text, so
        // the second test catches it before it could split the record.
        if (!Tab && (IsJSONStringValue(c) || NeedsCSVQuotes(c, CommaSep))) {
          // Quoted fields double their inner quotes, so that a CSV reader gets the text back.
          W.Add('"');
          for (const char* p = c; *p; ++p) {
            // A cell a"b is written as "a""b".
            if (*p == '"') W.Add('"');
            W.Add(*p);
          }
          W.Add('"');
        } else {
          W.AddNoJSONEscape(c);
        }
      }
      // The separator is written after a NULL cell too, leaving an empty field so that later
      // columns keep their place.
      if (f + 1 < fFieldCount) W.Add(Tab ? '\t' : CommaSep);
    }
    W.AddCR();
  }
  W.Flush();
}

}  // namespace kor
