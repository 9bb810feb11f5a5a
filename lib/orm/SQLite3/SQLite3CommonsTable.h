#pragma once
// SQLite3Commons, the result table: every query result of the object-relational layer as a grid of
// UTF-8 cells, row 0 holding the field names and a null cell standing for SQL NULL. TSQLTable does
// not parse: a descendant points the cells into memory it owns (TSQLTableJSON points them into its
// private copy of a JSON result). On the grid it gives field lookup, per-column type detection,
// typed getters, the ID column and row selections as bit arrays, in-place sorting, word search, the
// display-width means and export as JSON (both result layouts) and CSV.
//
// Threads: a table belongs to one thread at a time; even reading computes lazy members (column
// types, width means), so two threads never share one table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"

namespace kor {

class TStream;

using TClasses = std::vector<TSQLRecordClass>;

// One column's content kind, as TSQLTable detects it.
struct TSQLTableFieldType {
  TSQLFieldType ContentType = sftUnknown;
  // The enumeration of an sftEnumerate column (or of the set of an sftSet one), else null.
  const plat::TTypeInfo* EnumTypeInfo = nullptr;
  // Index into the query classes; -1 when the column comes from none of them.
  int32_t TableIndex = -1;
};

// The parameters of the last sort; FieldCount 0 means never sorted.
struct TSQLTableSortParams {
  int32_t FieldCount = 0;
  int32_t FieldIndex = 0;
  TSQLFieldType FieldType = sftUnknown;
  bool Asc = true;
};

// The cell comparer of each column kind; null for kinds that cannot be sorted.
extern const TUTF8Compare SQLFieldTypeComp[sftCreateTime + 1];

// Which model a REST object works with: filled by the REST layer so that a table can show record
// references and IDs of a client's model; until then (or for an object it does not know) null.
using TSQLRestModelGetter = const TSQLModel* (*)(const plat::TObject* Client);
void SetSQLRestModelGetter(TSQLRestModelGetter aGetter);

// The bytes of a BLOB cell: X'..' hexadecimal or the Base64 marker and Base64 decoded, any other
// text as its own bytes; empty for a null or empty cell.
TSQLRawBlob BlobToTSQLRawBlob(const char* Cell);
std::vector<uint8_t> BlobToBytes(const char* Cell);
// A new string stream over those bytes; the caller frees it.
std::unique_ptr<TStream> BlobToStream(const char* Cell);

class TSQLTable : public plat::TObject {
 public:
  // Tables: the record classes the query ran on (first = main class), empty when unknown.
  TSQLTable(const TClasses& Tables, const RawUTF8& SQL);
  ~TSQLTable() override;
  TSQLTable(const TSQLTable&) = delete;
  TSQLTable& operator=(const TSQLTable&) = delete;

  const TClasses& QueryTables() const { return fQueryTables; }
  const RawUTF8& QuerySQL() const { return fQuerySQL; }
  int32_t RowCount() const { return fRowCount; }
  int32_t FieldCount() const { return fFieldCount; }
  uint32_t InternalState() const { return fInternalState; }
  void SetInternalState(uint32_t Value) { fInternalState = Value; }
  bool OwnerMustFree() const { return fOwnerMustFree; }
  void SetOwnerMustFree(bool Value) { fOwnerMustFree = Value; }
  const TSQLTableSortParams& SortParams() const { return fSortParams; }

  // Shares the grid of Source (the cells are not copied; Source must outlive the use).
  void Assign(const TSQLTable& Source);
  TSQLRecordClass QueryRecordType() const;
  // A new record of RecordType (or of QueryRecordType when null), freed with the table; null when
  // no class is known.
  TSQLRecord* NewRecord(TSQLRecordClass RecordType = nullptr);

  // ---- fields -------------------------------------------------------------------------------------
  // ID and RowID (any case) give FieldIndexID; other names compare with accents folded; -1 when none.
  int32_t FieldIndex(const char* FieldName) const;
  int32_t FieldIndex(const RawUTF8& FieldName) const { return FieldIndex(FieldName.c_str()); }
  int32_t FieldIndexID() const;
  // The cell of that field in data row Row (1..RowCount); null when unknown or out of range.
  const char* FieldValue(const char* FieldName, int32_t Row) const;
  TSQLFieldType FieldType(int32_t Field, const plat::TTypeInfo** EnumTypeInfo = nullptr);
  TSQLRecordClass FieldTable(int32_t Field);

  // ---- cells --------------------------------------------------------------------------------------
  // Row 0 is the header. Out of range gives an empty text, never null; a NULL cell gives null.
  const char* Get(int32_t Row, int32_t Field) const;
  RawUTF8 GetU(int32_t Row, int32_t Field) const;
  WinAnsiString GetA(int32_t Row, int32_t Field) const;
  int32_t GetAsInteger(int32_t Row, int32_t Field) const;
  std::string GetS(int32_t Row, int32_t Field) const;
  std::u16string GetString(int32_t Row, int32_t Field) const;
  std::u16string GetCaption(int32_t Row, int32_t Field) const;
  RawUnicode GetW(int32_t Row, int32_t Field) const;
  // At most MaxDestChars UTF-16 units and a zero unit into Dest; the units written.
  int32_t GetWP(int32_t Row, int32_t Field, char16_t* Dest, int32_t MaxDestChars) const;
  int32_t LengthW(int32_t Row, int32_t Field) const;
  TDateTime GetDateTime(int32_t Row, int32_t Field) const;
  RawUTF8 GetTimeLog(int32_t Row, int32_t Field, bool Expanded = true, char FirstTimeChar = 'T') const;
  TSQLRawBlob GetBlob(int32_t Row, int32_t Field) const;
  std::vector<uint8_t> GetBytes(int32_t Row, int32_t Field) const;
  std::unique_ptr<TStream> GetStream(int32_t Row, int32_t Field) const;
  TSQLFieldType GetVariant(int32_t Row, int32_t Field, plat::TVariant& Value, const plat::TObject* Client = nullptr);
  TSQLFieldType ExpandAsString(int32_t Row, int32_t Field, const plat::TObject* Client, std::u16string& Text);
  TSQLFieldType ExpandAsKorUnicode(int32_t Row, int32_t Field, const plat::TObject* Client, KorUnicode& Text);
  void GetRowValues(int32_t Field, std::vector<RawUTF8>& Values) const;
  void GetRowValues(int32_t Field, std::vector<int32_t>& Values) const;
  RawUTF8 GetRowValues(int32_t Field, char Sep) const;

  // ---- ID column and selections (bit r-1 for data row r) ------------------------------------------
  bool IDColumnHide();
  bool IDColumnHidden() const { return !fIDColumn.empty(); }
  int32_t IDColumnHiddenValue(int32_t Row) const;
  void IDColumnHiddenValues(std::vector<int32_t>& IDs) const;
  void IDArrayFromBits(const uint32_t* Bits, std::vector<int32_t>& IDs) const;
  // Bits must hold RowCount div 8 + 1 bytes (rounded up to whole 32-bit words). IDs gets sorted.
  void IDArrayToBits(uint32_t* Bits, std::vector<int32_t>& IDs) const;
  int32_t RowFromID(int32_t aID) const;
  void SortBitsFirst(uint32_t* Bits);

  // ---- editing ------------------------------------------------------------------------------------
  void DeleteRow(int32_t Row);
  void DeleteColumnValues(int32_t Field);

  // ---- sorting and searching ------------------------------------------------------------------------
  // FieldType sftUnknown: the column's detected type. PCurrentRow, when given, follows its row.
  void SortFields(int32_t Field, bool Asc = true, int32_t* PCurrentRow = nullptr, TSQLFieldType FieldType = sftUnknown);
  TUTF8Compare SortCompare(int32_t Field);
  int32_t SearchValue(const char* aUpperValue, int32_t StartRow, int32_t FieldIndex, const plat::TObject* Client = nullptr,
                      TKorSoundExPronunciation Lang = TKorSoundExPronunciation::sndxNone, bool UnicodeComparison = false);
  int32_t SearchValue(const char* aUpperValue, int32_t StartRow, int32_t* FieldIndex, const plat::TObject* Client = nullptr,
                      TKorSoundExPronunciation Lang = TKorSoundExPronunciation::sndxNone, bool UnicodeComparison = false);
  int32_t SearchFieldEquals(const char* aValue, int32_t FieldIndex) const;

  // ---- width means ------------------------------------------------------------------------------------
  int32_t FieldLengthMean(int32_t Field);
  int32_t FieldLengthMeanSum();
  int32_t CalculateFieldLengthMean(std::vector<int32_t>& aResult, bool FromDisplay = false);
  int32_t FieldLengthMax(int32_t Field, bool NeverReturnsZero = false) const;
  void SetFieldLengthMean(const std::vector<int32_t>& Lengths);
  void FieldLengthMeanIncrease(int32_t aField, int32_t aIncrease);

  // ---- export -------------------------------------------------------------------------------------
  void GetJSONValues(TStream& Dest, bool Expand, int32_t RowFirst = 0, int32_t RowLast = 0) const;
  RawUTF8 GetJSONValues(bool Expand) const;
  // Fields containing a character that JSON would need quoted are quoted with inner quotes doubled
  // (RFC 4180); with Tab nothing is quoted.
  void GetCSVValues(TStream& Dest, bool Tab, char CommaSep = ',', bool AddBOM = false) const;

 protected:
  // The ID of a data row: its hidden ID, else the first column's integer.
  int32_t RowID(int32_t Row) const;
  void InitFieldTypes();
  // Forgets what was computed on a previous grid (used by descendants that refill it).
  void ClearHiddenID();

  TClasses fQueryTables;
  RawUTF8 fQuerySQL;
  std::vector<int32_t> fFieldLengthMean;
  int32_t fFieldLengthMeanSum = 0;
  int32_t fRowCount = 0;
  int32_t fFieldCount = 0;
  char** fResults = nullptr;
  std::vector<TSQLTableFieldType> fFieldType;
  uint32_t fFieldParsedAsString[8] = {};
  std::vector<char*> fIDColumn;
  std::vector<char*> fNotIDColumn;
  uint32_t fInternalState = 0;
  TSQLTableSortParams fSortParams;
  std::unique_ptr<std::vector<std::unique_ptr<TSQLRecord>>> fOwnedRecords;
  bool fOwnerMustFree = false;

 private:
  void QuickSort(int32_t L, int32_t R, int32_t Field, bool Asc, TUTF8Compare Comp, int32_t& Current);
  void ExchangeRows(int32_t A, int32_t B);
};
QM_DECLARE_TYPEINFO(TSQLTable);

}  // namespace kor
