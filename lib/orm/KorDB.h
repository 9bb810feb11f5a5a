#pragma once
// KorDB: the engine-neutral SQL access layer beside the object-relational core.
//
// - TSQLDBConnectionProperties: the settings of one database, the SQL dialect of its engine (column
//   types, widths, time query, table and column listings, row limits, schema SQL) and the one main
//   connection it hands to every caller, whatever the thread.
// - TSQLDBConnection: one connection with a transaction counter.
// - TSQLDBStatement: a prepared statement with '?' parameters that is also its own row cursor;
//   rows are read by column index, by column name, through a late-bound row variant whose
//   properties are the column names, or written out at once as JSON or CSV.
// - ISQLDBRows: the reference-counted face of a statement (std::shared_ptr): the statement lives
//   while a reference exists.
//
// An engine derives from the three classes and fills their abstract operations; the SQLite one is
// lib/orm/SQLite3/KorDBSQLite3.h. Engines set their own dialect fields in their constructor, after
// the base constructor has filled the dialect's defaults, so what an engine sets wins.
//
// Threads: the properties object creates its main connection once, under its own lock, and then
// hands the same connection to every thread; how that connection is shared is the engine's
// business (the SQLite engine guards it). A statement belongs to one caller at a time and takes no
// lock. Connections and statements must not outlive their properties object.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/orm/KorDates.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorTypes.h"
#include "lib/orm/KorVariants.h"
#include "platform/DateTime.h"

namespace kor {

class TJSONWriter;
class TTextWriter;
class TSQLDBConnection;
class TSQLDBStatement;

// ---- types -------------------------------------------------------------------------------------

enum TSQLDBFieldType : uint8_t { ftUnknown, ftNull, ftInt64, ftDouble, ftCurrency, ftDate, ftUTF8, ftBlob };
QM_DECLARE_TYPEINFO(TSQLDBFieldType);
using TSQLDBFieldTypes = plat::TSet<TSQLDBFieldType>;

enum TSQLDBParamInOutType : uint8_t { paramIn, paramOut, paramInOut };
// State of a column value kept by engines in TSQLDBColumnProperty; this layer does not use it.
enum TSQLDBStatementGetCol : uint8_t { colNone, colNull, colWrongType, colTmpUsed, colTmpUsedTruncated };

enum TSQLDBDefinition : uint8_t { dUnknown, dDefault, dOracle, dMSSQL, dJet, dMySQL, dSQLite };
QM_DECLARE_TYPEINFO(TSQLDBDefinition);

enum TSQLDBStatementCRUD : uint8_t { cCreate, cRead, cUpdate, cDelete };
QM_DECLARE_TYPEINFO(TSQLDBStatementCRUD);
using TSQLDBStatementCRUDs = plat::TSet<TSQLDBStatementCRUD>;

// One text per type ftNull .. ftBlob (index = type - ftNull). The ftNull entry is the pattern of
// width-limited texts, one '%' for the width.
using TSQLDBFieldTypeDefinition = std::array<RawUTF8, 7>;

// A column to create, or a column of a result to insert elsewhere.
struct TSQLDBColumnProperty {
  RawUTF8 ColumnName;
  uint64_t ColumnAttr = 0;  // ftUTF8: the width in characters, 0 for unlimited
  TSQLDBFieldType ColumnType = ftUnknown;
  bool ColumnNonNullable = false;
  bool ColumnUnique = false;
  // For engines; this layer reads only the fields above.
  bool ColumnValueInlined = false;
  uint32_t ColumnValueDBSize = 0;
  int32_t ColumnValueDBCharSet = 0;
  int16_t ColumnValueDBType = 0;
  uint8_t ColumnValueDBForm = 0;
  TSQLDBStatementGetCol ColumnValueState = colNone;
};
using TSQLDBColumnPropertyDynArray = std::vector<TSQLDBColumnProperty>;

// A column as read from the database schema.
struct TSQLDBColumnDefine {
  RawUTF8 ColumnName;
  RawUTF8 ColumnTypeNative;  // the type as the engine names it
  TSQLDBFieldType ColumnType = ftUnknown;
  int64_t ColumnLength = 0;
  int64_t ColumnPrecision = 0;
  int64_t ColumnScale = 0;
  bool ColumnIndexed = false;  // the column takes part in at least one index
};
using TSQLDBColumnDefineDynArray = std::vector<TSQLDBColumnDefine>;

// The 16-byte variant record: a type code, three reserved words, an 8-byte value. Codes used here:
// 1 null, 5 double, 7 date, 0x14 Int64, 0x100 UTF-8 text (zero-terminated, pointer in the value),
// 0x101 raw bytes (pointer in the value, byte length in record bytes 4 to 7).
struct TVarData {
  uint16_t VType = 0;
  uint16_t Reserved1 = 0, Reserved2 = 0, Reserved3 = 0;
  union {
    int64_t VInt64 = 0;
    double VDouble;
    const char* VText;
    const void* VBytes;
  };
  // The length of 0x101 bytes, kept in record bytes 4 to 7 (Reserved2 and Reserved3).
  uint32_t BytesLength() const { return Reserved2 | (static_cast<uint32_t>(Reserved3) << 16); }
  void SetBytesLength(uint32_t Length) {
    Reserved2 = static_cast<uint16_t>(Length);
    Reserved3 = static_cast<uint16_t>(Length >> 16);
  }
};
static_assert(sizeof(TVarData) == 16, "the variant record is 16 bytes");
inline constexpr uint16_t varTextUTF8 = 0x100;
inline constexpr uint16_t varBytes = 0x101;

// The error of this layer. Messages are built from "%s" and "%d" patterns.
class ESQLDBException : public std::runtime_error {
 public:
  explicit ESQLDBException(const std::string& Message) : std::runtime_error(Message) {}
  template <class A, class... R>
  ESQLDBException(std::string_view Pattern, const A& First, const R&... Rest)
      : std::runtime_error(plat::Format(Pattern, First, Rest...)) {}
};

// The type's name without its two-letter prefix ("Int64", "UTF8"); the number for one above ftBlob.
RawUTF8 SQLDBFieldTypeName(int Type);

// ---- rows --------------------------------------------------------------------------------------

// What a caller that does not own a statement reads of it. Columns are numbered from 0; the
// by-name forms look the column up first (ColumnIndex) and then read it by number.
class ISQLDBRows {
 public:
  virtual ~ISQLDBRows() = default;
  // The next row (the first one with SeekFirst); false when there is none.
  virtual bool Step(bool SeekFirst = false) = 0;
  virtual int32_t ColumnCount() const = 0;
  virtual RawUTF8 ColumnName(int Col) = 0;
  // -1 for a name that is not a column.
  virtual int ColumnIndex(const RawUTF8& aColumnName) = 0;
  // The type of the current value; *FieldSize, when asked, is the engine's size of it.
  virtual TSQLDBFieldType ColumnType(int Col, int32_t* FieldSize = nullptr) = 0;
  virtual int64_t ColumnInt(int Col) = 0;
  virtual double ColumnDouble(int Col) = 0;
  virtual TDateTime ColumnDateTime(int Col) = 0;
  virtual TTimeLog ColumnTimeStamp(int Col) = 0;
  virtual Currency ColumnCurrency(int Col) = 0;
  virtual RawUTF8 ColumnUTF8(int Col) = 0;
  virtual std::u16string ColumnString(int Col) = 0;
  virtual RawByteString ColumnBlob(int Col) = 0;
  virtual TByteDynArray ColumnBlobBytes(int Col) = 0;
  virtual plat::TVariant ColumnVariant(int Col) = 0;
  virtual int64_t ColumnInt(const RawUTF8& ColName) = 0;
  virtual double ColumnDouble(const RawUTF8& ColName) = 0;
  virtual TDateTime ColumnDateTime(const RawUTF8& ColName) = 0;
  virtual TTimeLog ColumnTimeStamp(const RawUTF8& ColName) = 0;
  virtual Currency ColumnCurrency(const RawUTF8& ColName) = 0;
  virtual RawUTF8 ColumnUTF8(const RawUTF8& ColName) = 0;
  virtual std::u16string ColumnString(const RawUTF8& ColName) = 0;
  virtual RawByteString ColumnBlob(const RawUTF8& ColName) = 0;
  virtual TByteDynArray ColumnBlobBytes(const RawUTF8& ColName) = 0;
  virtual plat::TVariant ColumnVariant(const RawUTF8& ColName) = 0;
  virtual plat::TVariant ColumnByName(const RawUTF8& ColName) = 0;
  virtual TSQLDBStatement* StatementObject() = 0;
  virtual RawUTF8 FetchAllAsJSON(bool Expanded, int32_t* ReturnedRowCount = nullptr) = 0;
  // The late-bound row variant: its properties are the columns of the current row. It refers to
  // the statement without keeping it alive.
  virtual plat::TVariant RowData() = 0;
};

// The custom variant type of row variants: the value's p is the statement (not counted). Reading a
// property reads that column of the current row (ColumnToVariant); writing raises
// "SQLDBRowVariant is read-only"; a variant without statement raises "Invalid SQLDBRowVariant call".
class TSQLDBRowVariantType : public TKorInvokeableVariantType {
 public:
  // The process-wide type, registered on first use.
  static const TSQLDBRowVariantType& Instance();

  void Clear(plat::TVariant& V) const override;
  void Copy(plat::TVariant& Dest, const plat::TVariant& Source, bool Indirect) const override;
  void GetPropertyUTF8(plat::TVariant& Dest, const plat::TVariant& V, const RawUTF8& Name) const override;
  void SetPropertyUTF8(const plat::TVariant& V, const plat::TVariant& Value, const RawUTF8& Name) const override;
};

// ---- statements --------------------------------------------------------------------------------

class TSQLDBStatement : public plat::TObject, public ISQLDBRows {
 public:
  explicit TSQLDBStatement(TSQLDBConnection* aConnection);
  ~TSQLDBStatement() override;
  TSQLDBStatement(const TSQLDBStatement&) = delete;
  TSQLDBStatement& operator=(const TSQLDBStatement&) = delete;

  // Rows changed by the last execution; 0 in the base.
  virtual int32_t UpdateCount();
  // The text of a parameter for the SQL log (see SQLWithInlinedParams).
  virtual RawUTF8 ParamValueAsText(int Param);
  virtual void AppendParamValueAsText(int Param, TTextWriter& Dest);

  // ---- binding (parameters from 1) ----
  virtual void BindNull(int Param, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void Bind(int Param, int64_t Value, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void Bind(int Param, double Value, TSQLDBParamInOutType IO = paramIn) = 0;
  template <class T>
    requires std::is_integral_v<T>
  void Bind(int Param, T Value, TSQLDBParamInOutType IO = paramIn) {
    Bind(Param, static_cast<int64_t>(Value), IO);
  }
  virtual void BindDateTime(int Param, TDateTime Value, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindCurrency(int Param, Currency Value, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindTextU(int Param, const RawUTF8& Value, TSQLDBParamInOutType IO = paramIn) = 0;
  // Zero-terminated UTF-8; null binds the empty text.
  virtual void BindTextP(int Param, const char* Value, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindTextS(int Param, const std::u16string& Value, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindTextW(int Param, const WideString& Value, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindBlob(int Param, const void* Data, int64_t Size, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindBlob(int Param, const RawByteString& Data, TSQLDBParamInOutType IO = paramIn) = 0;
  virtual void BindVariant(int Param, const plat::TVariant& Data, bool DataIsBlob,
                           TSQLDBParamInOutType IO = paramIn);
  // Parameter i + 1 from Params[i]; codes other than those of TVarData raise.
  virtual void Bind(const std::vector<TVarData>& Params, TSQLDBParamInOutType IO = paramIn);
  // Parameter i + 1 from Params[i], by the value's kind.
  virtual void Bind(std::span<const TVarRec> Params, TSQLDBParamInOutType IO = paramIn);
  void Bind(std::initializer_list<TVarRec> Params, TSQLDBParamInOutType IO = paramIn) {
    Bind(std::span<const TVarRec>(Params.begin(), Params.size()), IO);
  }
  // Array binding: the base only checks (engines with array binding call it first) and raises
  // "Invalid call to %s.BindArray(Param=%d,Type=%s)"; the typed forms always raise in the base.
  virtual void BindArray(int Param, TSQLDBFieldType ParamType, const TRawUTF8DynArray& Values, int32_t ValuesCount);
  virtual void BindArray(int Param, const TInt64DynArray& Values);
  virtual void BindArray(int Param, const TDoubleDynArray& Values);
  virtual void BindArrayDateTime(int Param, const std::vector<TDateTime>& Values);
  virtual void BindArrayCurrency(int Param, const std::vector<Currency>& Values);
  virtual void BindArray(int Param, const TRawUTF8DynArray& Values);

  // ---- execution ----
  // Stores both and connects the connection when it is not connected; engines then prepare.
  virtual void Prepare(const RawUTF8& aSQL, bool ExpectResults = false);
  virtual void ExecutePrepared() = 0;
  // Rewinds and clears the bindings (engines); empty in the base.
  virtual void Reset();
  // The value of an output parameter; the base only checks the number ("ParamToVariant(%d)") and
  // answers ftUnknown.
  virtual TSQLDBFieldType ParamToVariant(int Param, plat::TVariant& Value, bool CheckIsOutParameter = true);
  void Execute(const RawUTF8& aSQL, bool ExpectResults);
  void Execute(const RawUTF8& aSQL, bool ExpectResults, std::span<const TVarRec> Params);
  void Execute(const RawUTF8& aSQL, bool ExpectResults, std::initializer_list<TVarRec> Params) {
    Execute(aSQL, ExpectResults, std::span<const TVarRec>(Params.begin(), Params.size()));
  }
  // The pattern expanded with FormatUTF8 first.
  void Execute(std::string_view SQLFormat, std::span<const TVarRec> Args, bool ExpectResults,
               std::span<const TVarRec> Params);

  // ---- rows ----
  bool Step(bool SeekFirst = false) override = 0;
  int32_t ColumnCount() const override { return fColumnCount; }
  RawUTF8 ColumnName(int Col) override = 0;
  int ColumnIndex(const RawUTF8& aColumnName) override = 0;
  TSQLDBFieldType ColumnType(int Col, int32_t* FieldSize = nullptr) override = 0;
  virtual bool ColumnNull(int Col) = 0;
  int64_t ColumnInt(int Col) override = 0;
  double ColumnDouble(int Col) override = 0;
  TDateTime ColumnDateTime(int Col) override = 0;
  Currency ColumnCurrency(int Col) override = 0;
  RawUTF8 ColumnUTF8(int Col) override = 0;
  std::u16string ColumnString(int Col) override;
  RawByteString ColumnBlob(int Col) override = 0;
  TByteDynArray ColumnBlobBytes(int Col) override;
  TTimeLog ColumnTimeStamp(int Col) override;
  plat::TVariant ColumnVariant(int Col) override;
  // Value := the column as a Variant; returns the column's type.
  virtual TSQLDBFieldType ColumnToVariant(int Col, plat::TVariant& Value);
  // Value := the column as a variant record whose texts and bytes live in Temp (which must outlive
  // it); returns the column's type.
  virtual TSQLDBFieldType ColumnToVarData(int Col, TVarData& Value, RawByteString& Temp);
  plat::TVariant RowData() override;
  // The current row as JSON, in the writer's layout.
  virtual void ColumnsToJSON(TJSONWriter& WR);
  // "insert into T (a,b) values (?,?)" for the result's columns; Fields gets their names and types.
  virtual RawUTF8 ColumnsToSQLInsert(const RawUTF8& TableName, TSQLDBColumnPropertyDynArray& Fields);

  int64_t ColumnInt(const RawUTF8& ColName) final { return ColumnInt(ColumnIndex(ColName)); }
  double ColumnDouble(const RawUTF8& ColName) final { return ColumnDouble(ColumnIndex(ColName)); }
  TDateTime ColumnDateTime(const RawUTF8& ColName) final { return ColumnDateTime(ColumnIndex(ColName)); }
  TTimeLog ColumnTimeStamp(const RawUTF8& ColName) final { return ColumnTimeStamp(ColumnIndex(ColName)); }
  Currency ColumnCurrency(const RawUTF8& ColName) final { return ColumnCurrency(ColumnIndex(ColName)); }
  RawUTF8 ColumnUTF8(const RawUTF8& ColName) final { return ColumnUTF8(ColumnIndex(ColName)); }
  std::u16string ColumnString(const RawUTF8& ColName) final { return ColumnString(ColumnIndex(ColName)); }
  RawByteString ColumnBlob(const RawUTF8& ColName) final { return ColumnBlob(ColumnIndex(ColName)); }
  TByteDynArray ColumnBlobBytes(const RawUTF8& ColName) final { return ColumnBlobBytes(ColumnIndex(ColName)); }
  plat::TVariant ColumnVariant(const RawUTF8& ColName) final { return ColumnVariant(ColumnIndex(ColName)); }
  plat::TVariant ColumnByName(const RawUTF8& ColName) final { return ColumnVariant(ColumnIndex(ColName)); }
  TSQLDBStatement* StatementObject() final { return this; }

  // Parameter i + 1 := column i of the current row of Rows, by Fields[i].ColumnType.
  void BindFromRows(const TSQLDBColumnPropertyDynArray& Fields, TSQLDBStatement* Rows);
  // Every remaining row as JSON (expanded: an array of objects; else the fieldCount/values
  // object), then LF; returns the row count.
  int64_t FetchAllToJSON(TStream& JSON, bool Expanded);
  RawUTF8 FetchAllAsJSON(bool Expanded, int32_t* ReturnedRowCount = nullptr) final;
  // Every remaining row as separated values: TAB-separated raw values with Tab, else CSV (RFC 4180
  // quoting) with CommaSep; a header line of the column names; lines end with CR LF. Returns the
  // row count (0 without destination or columns).
  int64_t FetchAllToCSVValues(TStream* Dest, bool Tab, char CommaSep = ',', bool AddBOM = false);

  // The SQL with each '?' outside quotes replaced by the text of its parameter.
  RawUTF8 SQLWithInlinedParams();
  TSQLDBConnection* Connection() const { return fConnection; }
  const RawUTF8& SQL() const { return fSQL; }
  bool ExpectResults() const { return fExpectResults; }
  int32_t ParamCount() const { return fParamCount; }
  int32_t CurrentRow() const { return fCurrentRow; }
  int32_t TotalRowsRetrieved() const { return fTotalRowsRetrieved; }

 protected:
  TSQLDBConnection* fConnection;
  RawUTF8 fSQL;
  bool fExpectResults = false;
  int32_t fParamCount = 0;
  int32_t fColumnCount = 0;
  int32_t fTotalRowsRetrieved = 0;
  int32_t fCurrentRow = 0;
};
QM_DECLARE_TYPEINFO(TSQLDBStatement);

// ---- connections -------------------------------------------------------------------------------

class TSQLDBConnectionProperties;

class TSQLDBConnection : public plat::TObject {
 public:
  explicit TSQLDBConnection(TSQLDBConnectionProperties* aProperties);
  // Engines disconnect in their own destructor (DisconnectLogged): a base destructor cannot reach
  // the engine's Disconnect.
  ~TSQLDBConnection() override;
  TSQLDBConnection(const TSQLDBConnection&) = delete;
  TSQLDBConnection& operator=(const TSQLDBConnection&) = delete;

  // The server's date and time: the local time plus the offset measured once with the dialect's
  // time query (none for SQLite: the local time).
  virtual TTimeLog ServerTimeStamp();
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() = 0;
  // A statement of the engine on this connection, neither prepared nor connected.
  virtual std::unique_ptr<TSQLDBStatement> NewStatement() = 0;
  // NewStatement, then Prepare; null (nothing raised) when either fails.
  virtual std::unique_ptr<TSQLDBStatement> NewStatementPrepared(const RawUTF8& aSQL, bool ExpectResults);
  // The same, raising what connecting or preparing raises (NewStatementPrepared is this with the
  // failure made null). Engines with a cache of prepared statements lend a cached request here.
  virtual std::unique_ptr<TSQLDBStatement> PrepareStatement(const RawUTF8& aSQL, bool ExpectResults);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();

  // Raises "%s on %s/%s should be connected" when not connected.
  void EnsureConnected();
  // Connects when not connected; several threads may ask at once, one connects.
  void ConnectIfNeeded();
  TSQLDBConnectionProperties* Properties() const { return fProperties; }
  bool Connected() { return IsConnected(); }
  const std::string& LastErrorMessage() const { return fErrorMessage; }
  const std::string& InfoMessage() const { return fInfoMessage; }
  int32_t TransactionCount() const { return fTransactionCount; }
  bool InTransaction() const { return fTransactionCount > 0; }

 protected:
  // Disconnect, with a failure written to the default log at sllError instead of raised.
  void DisconnectLogged() noexcept;

  TSQLDBConnectionProperties* fProperties;
  std::string fErrorMessage;
  std::string fInfoMessage;
  int32_t fTransactionCount = 0;
  std::atomic<double> fServerTimeStampOffset{0};
  std::atomic<bool> fServerTimeStampMeasured{false};
  std::recursive_mutex fConnectLock;  // connecting and disconnecting
};
QM_DECLARE_TYPEINFO(TSQLDBConnection);

class TSQLDBConnectionProperties : public plat::TObject {
 public:
  // Stores the four texts and fills the dialect fields of aDBMS (Engine's DBMS, dUnknown reading
  // as dDefault).
  TSQLDBConnectionProperties(const RawUTF8& aServerName, const RawUTF8& aDatabaseName, const RawUTF8& aUserID,
                             const RawUTF8& aPassWord, TSQLDBDefinition aDBMS = dUnknown);
  // Frees the main connection.
  ~TSQLDBConnectionProperties() override;
  TSQLDBConnectionProperties(const TSQLDBConnectionProperties&) = delete;
  TSQLDBConnectionProperties& operator=(const TSQLDBConnectionProperties&) = delete;

  // ---- connections ----
  virtual TSQLDBDefinition DBMS() const;
  // The connection of every caller, created on first use; null for a null properties object.
  virtual TSQLDBConnection* MainConnection();
  static TSQLDBConnection* MainConnectionOf(TSQLDBConnectionProperties* aProperties) {
    return aProperties ? aProperties->MainConnection() : nullptr;
  }
  // A new, not yet connected connection of the engine, owned by the caller.
  virtual std::unique_ptr<TSQLDBConnection> NewConnection() = 0;
  virtual TSQLDBConnection* ThreadSafeConnection();
  // Drops the main connection (the next request creates a new one) and frees it.
  virtual void ClearConnectionPool();
  std::unique_ptr<TSQLDBStatement> NewThreadSafeStatement();
  std::unique_ptr<TSQLDBStatement> NewThreadSafeStatementPrepared(const RawUTF8& aSQL, bool ExpectResults);
  std::unique_ptr<TSQLDBStatement> NewThreadSafeStatementPrepared(std::string_view SQLFormat,
                                                                  std::span<const TVarRec> Args, bool ExpectResults);
  // Prepares, binds Params to 1, 2, ... and executes; the rows are read through the result, which
  // keeps the statement alive. *RowDataVariant, when given, becomes the row variant.
  std::shared_ptr<ISQLDBRows> Execute(const RawUTF8& aSQL, std::span<const TVarRec> Params,
                                      plat::TVariant* RowDataVariant = nullptr);
  std::shared_ptr<ISQLDBRows> Execute(const RawUTF8& aSQL, std::initializer_list<TVarRec> Params,
                                      plat::TVariant* RowDataVariant = nullptr) {
    return Execute(aSQL, std::span<const TVarRec>(Params.begin(), Params.size()), RowDataVariant);
  }
  // Runs a statement that returns no rows; returns its UpdateCount. The statement comes from the
  // connection's PrepareStatement, so an engine's cache of prepared statements serves it.
  int32_t ExecuteNoResult(const RawUTF8& aSQL, std::span<const TVarRec> Params);
  int32_t ExecuteNoResult(const RawUTF8& aSQL, std::initializer_list<TVarRec> Params) {
    return ExecuteNoResult(aSQL, std::span<const TVarRec>(Params.begin(), Params.size()));
  }

  // ---- dialect and schema SQL ----
  // Rows: name, native type, length, precision, scale, index count per column; empty when the
  // dialect has no such query.
  virtual RawUTF8 SQLTableColumns(const RawUTF8& aTableName);
  virtual TSQLDBFieldType NativeTypeToFieldType(const RawUTF8& aNativeType, int64_t aScale);
  virtual RawUTF8 SQLTableList();
  // Fills fForeignKeys: "table.column" names, the referenced column as value.
  virtual void LoadForeignKeys() = 0;
  virtual RawUTF8 SQLColumnDefinition(const TSQLDBColumnProperty& Column);
  virtual RawUTF8 SQLCreate(const RawUTF8& aTableName, const TSQLDBColumnPropertyDynArray& aFields);
  virtual RawUTF8 SQLAddColumn(const RawUTF8& aTableName, const TSQLDBColumnProperty& aField);
  virtual RawUTF8 SQLAddIndex(const RawUTF8& aTableName, const TRawUTF8DynArray& aFieldNames, bool aUnique,
                              const RawUTF8& aIndexName = RawUTF8());
  virtual RawUTF8 SQLSelectAll(const RawUTF8& aTableName, const TSQLDBColumnDefineDynArray& aFields,
                               TSQLDBFieldTypes aExcluded);
  virtual RawUTF8 SQLIso8601ToDate(const RawUTF8& Iso8601);
  // Query errors propagate.
  virtual void GetFields(const RawUTF8& aTableName, TSQLDBColumnDefineDynArray& Fields);
  // Sorted byte-wise; query errors leave the list empty.
  virtual void GetTableNames(TRawUTF8DynArray& Tables);
  // Adds a row limit to SQL by the dialect's rule; positions are 1-based. False (SQL unchanged but
  // for a final ';' made a blank) for a dialect without rule.
  virtual bool AdaptSQLLimitForEngineList(RawUTF8& SQL, int LimitRowCount, int AfterSelectPos, int WhereClausePos,
                                          int LimitPos);
  // "Name [TYPE]", "Name [TYPE length precision scale]", " *" after an indexed column.
  RawUTF8 GetFieldDefinition(const TSQLDBColumnDefine& Column);
  void GetFieldDefinitions(const RawUTF8& aTableName, TRawUTF8DynArray& Fields, bool WithForeignKeys);
  RawUTF8 GetForeignKey(const RawUTF8& aTableName, const RawUTF8& aColumnName);
  RawByteString ForeignKeysData();
  void SetForeignKeysData(const RawByteString& Value);

  // The engine name of a properties class: "TSQLDBSQLite3ConnectionProperties" gives "SQLite3".
  static RawUTF8 EngineName(const plat::TClassInfo* aClass);
  static RawUTF8 EngineName(std::string_view aClassName);

  RawUTF8 Engine() const;
  const RawUTF8& ServerName() const { return fServerName; }
  const RawUTF8& DatabaseName() const { return fDatabaseName; }
  const RawUTF8& UserID() const { return fUserID; }
  const RawUTF8& PassWord() const { return fPassWord; }
  TSQLDBStatementCRUDs BatchSendingAbilities() const { return fBatchSendingAbilities; }
  int32_t BatchMaxSentAtOnce() const { return fBatchMaxSentAtOnce; }
  void SetBatchMaxSentAtOnce(int32_t Value) { fBatchMaxSentAtOnce = Value; }
  const TSQLDBFieldTypeDefinition& SQLCreateField() const { return fSQLCreateField; }
  uint64_t SQLCreateFieldMax() const { return fSQLCreateFieldMax; }
  const RawUTF8& SQLGetServerTimeStamp() const { return fSQLGetServerTimeStamp; }

 protected:
  void EnsureForeignKeys();

  RawUTF8 fServerName;
  RawUTF8 fDatabaseName;
  RawUTF8 fPassWord;
  RawUTF8 fUserID;
  std::atomic<TSQLDBConnection*> fMainConnection{nullptr};  // owned
  TSQLDBStatementCRUDs fBatchSendingAbilities;
  int32_t fBatchMaxSentAtOnce = 0;
  TKorNameValue fForeignKeys;
  TSQLDBFieldTypeDefinition fSQLCreateField;
  uint64_t fSQLCreateFieldMax = 0;
  RawUTF8 fSQLGetServerTimeStamp;
  TSQLDBDefinition fDBMS;
  std::mutex fConnectionLock;   // creating and dropping the main connection
  std::mutex fForeignKeysLock;  // the foreign-key list
};
QM_DECLARE_TYPEINFO(TSQLDBConnectionProperties);

}  // namespace kor
