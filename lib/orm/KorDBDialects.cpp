// The SQL dialects of the access layer: column types and widths, time queries, table and column
// listings, native type mapping, row limits and the schema SQL built from them.

#include <algorithm>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDB.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"

namespace kor {

namespace {

// Everything engine-specific that is plain data sits in one such row: the column type texts, the
// widest sized text column, the server time query and the row limit clause. The texts are patterns
// whose % is filled in later by FormatUTF8. LimitKind tells AdaptSQLLimitForEngineList which of
// its position arguments says where Limit goes.
struct TDialect {
  // Each text starts with a space, so it can be appended straight to a column name. The first slot
  // holds the sized text pattern; unlimited text uses the slot of ftUTF8.
  std::array<const char*, 7> Fields;  // ftNull (width pattern) .. ftBlob
  // Largest width that still gets a sized text column. With 0, as for SQLite, no width qualifies
  // and text columns use the plain text type.
  uint64_t FieldMax;
  const char* ServerTimeStamp;
  enum TLimit : uint8_t { lNone, lWhere, lSelect, lLimit } LimitKind;
  // Carries its own spacing, because InsertAt adds none: "top(%) " ends with a space and " limit
  // %" starts with one.
  const char* Limit;
};

// Indexed by TSQLDBDefinition.
const TDialect kDialects[] = {
    // dUnknown
    {{" NVARCHAR(%)", " BIGINT", " DOUBLE", " NUMERIC(19,4)", " TIMESTAMP", " CLOB", " BLOB"}, 1000, "",
     TDialect::lNone, ""},
    // dDefault
    {{" NVARCHAR(%)", " BIGINT", " DOUBLE", " NUMERIC(19,4)", " TIMESTAMP", " CLOB", " BLOB"}, 1000, "",
     TDialect::lNone, ""},
    // dOracle
    {{" NVARCHAR2(%)", " NUMBER(22,0)", " BINARY_DOUBLE", " NUMBER(19,4)", " DATE", " NCLOB", " BLOB"}, 1333,
     "select sysdate from dual", TDialect::lWhere, "rownum<=%"},
    // dMSSQL
    {{" nvarchar(%)", " bigint", " float", " money", " datetime", " nvarchar(max)", " varbinary(max)"}, 4000,
     "select GETDATE()", TDialect::lSelect, "top(%) "},
    // dJet
    {{" VarChar(%)", " Decimal(19,0)", " Double", " Currency", " DateTime", " LongText", " LongBinary"}, 255, "",
     TDialect::lSelect, "top % "},
    // dMySQL
    {{" varchar(%) character set UTF8", " bigint", " double", " decimal(19,4)", " datetime",
      " mediumtext character set UTF8", " mediumblob"},
     4000, "SELECT NOW()", TDialect::lLimit, " limit %"},
    // dSQLite
    {{" TEXT", " INTEGER", " FLOAT", " FLOAT", " TEXT", " TEXT", " BLOB"}, 0, "", TDialect::lLimit, " limit %"},
};

// A value past dSQLite, the last row, falls back to the dDefault row instead of reading beyond the
// table. A new engine needs its row at the matching index and this bound moved.
const TDialect& DialectOf(TSQLDBDefinition DBMS) {
  return kDialects[DBMS <= dSQLite ? DBMS : dDefault];
}

// Native type prefixes of every dialect but Oracle, tried in this order.
struct TNativePrefix {
  const char* Prefix;
  TSQLDBFieldType Type;
};
// The first match wins, so "TEXT COLLATE ISO8601" has to stay ahead of "TEXT", or such date
// columns would be taken for text. Prefixes also cover longer names: "INT" matches INTEGER, "DATE"
// matches DATETIME and "TIME" matches TIMESTAMP.
const TNativePrefix kNativePrefixes[] = {
    {"TEXT COLLATE ISO8601", ftDate},
    {"TEXT", ftUTF8}, {"CHAR", ftUTF8}, {"NCHAR", ftUTF8}, {"VARCHAR", ftUTF8}, {"NVARCHAR", ftUTF8},
    {"CLOB", ftUTF8}, {"NCLOB", ftUTF8},
    {"INT", ftInt64}, {"BIGINT", ftInt64},
    {"DOUBLE", ftDouble}, {"NUMBER", ftDouble}, {"FLOAT", ftDouble},
    {"CURR", ftCurrency}, {"DECIMAL", ftCurrency},
    {"BLOB", ftBlob},
    {"DATE", ftDate},
    {"TINYINT", ftInt64}, {"BOOL", ftInt64}, {"SMALLINT", ftInt64}, {"MEDIUMINT", ftInt64}, {"SERIAL", ftInt64},
    {"YEAR", ftInt64},
    {"TIME", ftDate},
    {"TINYTEXT", ftUTF8}, {"MEDIUMTEXT", ftUTF8}, {"ENUM", ftUTF8}, {"SET", ftUTF8},
    {"MONEY", ftCurrency},
    {"NULL", ftNull},
    {"VARRAW", ftBlob}, {"RAW", ftBlob}, {"LONG RAW", ftBlob}, {"LONG VARRAW", ftBlob}, {"TINYBLOB", ftBlob},
    {"MEDIUMBLOB", ftBlob},
};

bool StartsWithText(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && plat::SameTextAscii(S.substr(0, Prefix.size()), Prefix);
}

// The size test comes first because S.size() - Suffix.size() is unsigned and would wrap for a text
// shorter than the suffix.
bool EndsWithText(std::string_view S, std::string_view Suffix) {
  return S.size() >= Suffix.size() && plat::SameTextAscii(S.substr(S.size() - Suffix.size()), Suffix);
}

// Inserts Text before the 1-based position Pos (clamped to the text, as a string insertion does).
void InsertAt(RawUTF8& S, std::string_view Text, int Pos) {
  // Position 1 is the start of the text; anything below 1 also goes there, and a position past the
  // end appends.
  size_t at = Pos < 1 ? 0 : std::min(static_cast<size_t>(Pos - 1), S.size());
  S.insert(at, Text);
}

// The ISO 8601 text with its 11th character (the 'T' before the time) made a space.
RawUTF8 DateWithSpace(const RawUTF8& Iso8601) {
  RawUTF8 s = Iso8601;
  // A bare date such as 2024-01-31 has exactly 10 characters and is left as it is.
  if (s.size() > 10) s[10] = ' ';
  return s;
}

}  // namespace

namespace dialect {
void FillDefaults(TSQLDBDefinition DBMS, TSQLDBFieldTypeDefinition& Fields, uint64_t& FieldMax,
                  RawUTF8& ServerTimeStamp) {
  const TDialect& d = DialectOf(DBMS);
  // The loop runs over the caller's array, which must not hold more entries than the dialect row.
  for (size_t i = 0; i < Fields.size(); ++i) Fields[i] = d.Fields[i];
  FieldMax = d.FieldMax;
  ServerTimeStamp = d.ServerTimeStamp;
}
}  // namespace dialect

// Builds the catalog query whose six result columns GetFields reads by position: name, type,
// length, precision, scale, index count. Keep that order in each dialect. Engines without a query
// here yield an empty text, which GetFields takes as no columns.
RawUTF8 TSQLDBConnectionProperties::SQLTableColumns(const RawUTF8& aTableName) {
  const char* pattern = nullptr;
  switch (DBMS()) {
    case dOracle:
      pattern =
          "select c.column_name, c.data_type, c.data_length, c.data_precision, c.data_scale,  (select count(*) "
          "from sys.all_indexes a, sys.all_ind_columns b  where a.table_owner=c.owner and a.table_name=c.table_name "
          "and b.column_name=c.column_name  and a.owner=b.index_owner and a.index_name=b.index_name and  "
          "a.table_owner=b.table_owner and a.table_name=b.table_name) index_count from sys.all_tab_columns c where "
          "c.owner like '%' and c.table_name like '%';";
      break;
    case dMSSQL:
    case dMySQL:
      // The index count is a constant 0, so columns read through this query are never marked as
      // indexed.
      pattern =
          "select COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, 0 INDEX_COUNT "
          "from INFORMATION_SCHEMA.COLUMNS where TABLE_SCHEMA = '%' and TABLE_NAME = '%'";
      break;
    default:
      return RawUTF8();
  }
  // "SALES.ORDERS" splits at its first dot into owner SALES and table ORDERS; a name without a dot
  // is looked up under the connection's user ID.
  RawUTF8 owner, table;
  size_t dot = aTableName.find('.');
  if (dot == RawUTF8::npos) {
    owner = fUserID;
    table = aTableName;
  } else {
    owner = aTableName.substr(0, dot);
    table = aTableName.substr(dot + 1);
  }
  // Both names are upper-cased, which is how Oracle stores unquoted identifiers. The owner must
  // come first, since the arguments fill the % marks in order.
  return FormatUTF8(pattern, {UpperCaseRawUTF8(owner), UpperCaseRawUTF8(table)});
}

TSQLDBFieldType TSQLDBConnectionProperties::NativeTypeToFieldType(const RawUTF8& aNativeType, int64_t aScale) {
  if (DBMS() == dOracle) {
    const std::string_view t = aNativeType;
    // A substring search catches CHAR, VARCHAR2, NCHAR and NVARCHAR2 alike. Unlike the other
    // comparisons here it is case-sensitive.
    if (t.find("CHAR") != std::string_view::npos) return ftUTF8;
    // Only Oracle uses the scale: 0 gives an integer, 1 to 4 fit the four decimals of a currency,
    // and the rest, negative scales included, become a double. NUMBER with scale 2 is thus
    // ftCurrency and with scale 6 ftDouble.
    if (plat::SameTextAscii(t, "NUMBER")) {
      if (aScale == 0) return ftInt64;
      if (aScale >= 1 && aScale <= 4) return ftCurrency;
      return ftDouble;
    }
    if (t.find("RAW") != std::string_view::npos || plat::SameTextAscii(t, "BLOB") || plat::SameTextAscii(t, "BFILE"))
      return ftBlob;
    if (StartsWithText(t, "BINARY_") || plat::SameTextAscii(t, "FLOAT")) return ftDouble;
    if (plat::SameTextAscii(t, "DATE") || StartsWithText(t, "TIMESTAMP")) return ftDate;
    // Whatever is left, such as CLOB, NCLOB or LONG, is read as text, so Oracle never yields
    // ftUnknown.
    return ftUTF8;
  }
  for (const TNativePrefix& p : kNativePrefixes)
    if (StartsWithText(aNativeType, p.Prefix)) return p.Type;
  return ftUnknown;
}

RawUTF8 TSQLDBConnectionProperties::SQLTableList() {
  switch (DBMS()) {
    case dOracle:
      return "select owner||'.'||table_name name from sys.all_tables order by owner, table_name";
    case dMSSQL:
    case dMySQL:
      return "select TABLE_SCHEMA + '.' + TABLE_NAME Name from INFORMATION_SCHEMA.TABLES where "
             "TABLE_TYPE='BASE TABLE' order by Name";
    case dSQLite:
      return "select name from sqlite_master where type='table' and name not like 'sqlite_%'";
    default:
      return RawUTF8();
  }
}

RawUTF8 TSQLDBConnectionProperties::SQLColumnDefinition(const TSQLDBColumnProperty& Column) {
  // With a maximum of 4000, a text of width 4000 passes as 3999 < 4000 and is sized, while 4001
  // gets the unlimited text type. A type outside ftNull to ftBlob adds no type text at all.
  RawUTF8 result = Column.ColumnName;
  // Width 0 wraps to the largest value, so an unlimited text never takes the width pattern.
  if (Column.ColumnType == ftUTF8 && Column.ColumnAttr - 1 < fSQLCreateFieldMax)
    result += FormatUTF8(fSQLCreateField[0], {static_cast<int64_t>(Column.ColumnAttr)});
  else if (Column.ColumnType >= ftNull && Column.ColumnType <= ftBlob)
    result += fSQLCreateField[Column.ColumnType - ftNull];
  // A unique column is also declared NOT NULL, even if ColumnNonNullable is false.
  if (Column.ColumnNonNullable || Column.ColumnUnique) result += " NOT NULL";
  if (Column.ColumnUnique) result += " UNIQUE";
  return result;
}

RawUTF8 TSQLDBConnectionProperties::SQLCreate(const RawUTF8& aTableName, const TSQLDBColumnPropertyDynArray& aFields) {
  if (aFields.empty()) return RawUTF8();
  RawUTF8 defs;
  for (const TSQLDBColumnProperty& f : aFields) {
    if (!defs.empty()) defs += ',';
    defs += SQLColumnDefinition(f);
  }
  const RawUTF8& first = aFields.front().ColumnName;
  // If the caller's first column is already ID or ROWID, in any case, the table is created from
  // the given definitions alone. Otherwise an integer ID primary key is put in front; only the
  // first column is checked.
  if (plat::SameTextAscii(first, "ID") || plat::SameTextAscii(first, "ROWID"))
    return "CREATE TABLE " + aTableName + " (" + defs + ")";
  return FormatUTF8("CREATE TABLE % (ID % PRIMARY KEY, %)", {aTableName, fSQLCreateField[ftInt64 - ftNull], defs});
}

RawUTF8 TSQLDBConnectionProperties::SQLAddColumn(const RawUTF8& aTableName, const TSQLDBColumnProperty& aField) {
  return FormatUTF8("ALTER TABLE % ADD %", {aTableName, SQLColumnDefinition(aField)});
}

RawUTF8 TSQLDBConnectionProperties::SQLAddIndex(const RawUTF8& aTableName, const TRawUTF8DynArray& aFieldNames,
                                                bool aUnique, const RawUTF8& aIndexName) {
  if (aTableName.empty() || aFieldNames.empty()) return RawUTF8();
  RawUTF8 name = aIndexName;
  // The default name joins the table and its fields, so table Customer with Name and City gives
  // IndexCustomerNameCity.
  if (name.empty()) {
    name = "Index" + aTableName;
    for (const RawUTF8& f : aFieldNames) name += f;
  }
  return FormatUTF8("CREATE %INDEX % ON %(%)",
                    {aUnique ? "UNIQUE " : "", name, aTableName, RawUTF8ArrayToCSV(aFieldNames, ",")});
}

RawUTF8 TSQLDBConnectionProperties::SQLSelectAll(const RawUTF8& aTableName, const TSQLDBColumnDefineDynArray& aFields,
                                                 TSQLDBFieldTypes aExcluded) {
  if (aTableName.empty() || aFields.empty()) return RawUTF8();
  RawUTF8 list = "*";
  if (!aExcluded.Empty()) {
    RawUTF8 names;
    bool leftOut = false;
    for (const TSQLDBColumnDefine& f : aFields) {
      if (aExcluded.Contains(f.ColumnType)) {
        leftOut = true;
        continue;
      }
      if (!names.empty()) names += ',';
      names += f.ColumnName;
    }
    // The star stays unless a column was really dropped, so excluding blobs from a table that has
    // none still gives "select *".
    if (leftOut) list = names;
  }
  return "select " + list + " from " + aTableName;
}

RawUTF8 TSQLDBConnectionProperties::SQLIso8601ToDate(const RawUTF8& Iso8601) {
  // For Oracle, 2024-01-31T10:20:30 becomes to_date('2024-01-31 10:20:30',...), as the format mask
  // has a space where ISO 8601 has the T. Elsewhere the text is only quoted.
  if (DBMS() == dOracle) return "to_date('" + DateWithSpace(Iso8601) + "','YYYY-MM-DD HH24:MI:SS')";
  return "'" + Iso8601 + "'";
}

// Exceptions from the query pass to the caller, unlike in GetTableNames, and Fields has been
// cleared by then.
void TSQLDBConnectionProperties::GetFields(const RawUTF8& aTableName, TSQLDBColumnDefineDynArray& Fields) {
  Fields.clear();
  const RawUTF8 sql = SQLTableColumns(aTableName);
  if (sql.empty()) return;
  std::shared_ptr<ISQLDBRows> rows = Execute(sql, {});
  while (rows->Step()) {
    TSQLDBColumnDefine f;
    f.ColumnName = rows->ColumnUTF8(0);
    f.ColumnTypeNative = rows->ColumnUTF8(1);
    f.ColumnLength = rows->ColumnInt(2);
    f.ColumnPrecision = rows->ColumnInt(3);
    f.ColumnScale = rows->ColumnInt(4);
    // Needs the native type and the scale read above, since the scale decides how an Oracle NUMBER
    // is mapped.
    f.ColumnType = NativeTypeToFieldType(f.ColumnTypeNative, f.ColumnScale);
    f.ColumnIndexed = rows->ColumnInt(5) > 0;
    Fields.push_back(std::move(f));
  }
}

void TSQLDBConnectionProperties::GetTableNames(TRawUTF8DynArray& Tables) {
  Tables.clear();
  const RawUTF8 sql = SQLTableList();
  if (sql.empty()) return;
  // AddSortedRawUTF8 tracks the used entries in count, so the array is cut to that length once the
  // rows are read.
  int count = 0;
  try {
    std::shared_ptr<ISQLDBRows> rows = Execute(sql, {});
    while (rows->Step()) AddSortedRawUTF8(Tables, count, rows->ColumnUTF8(0));
    Tables.resize(static_cast<size_t>(count));
  } catch (const std::exception&) {
    // A failed listing is reported as an empty one, dropping the names gathered before the error.
    Tables.clear();
  }
}

// Adds the engine's row limit to SQL in place and returns whether it could. Positions are 1-based
// and refer to the text as passed in; only the one that suits the dialect is used. For MSSQL,
// "select a from t" with AfterSelectPos 8 and 10 rows becomes "select top(10) a from t".
bool TSQLDBConnectionProperties::AdaptSQLLimitForEngineList(RawUTF8& SQL, int LimitRowCount, int AfterSelectPos,
                                                            int WhereClausePos, int LimitPos) {
  // A closing semicolon would cut off a clause added at the end. Overwriting it with a space keeps
  // the length, so the caller's positions still hold; this happens even when false is returned.
  if (!SQL.empty() && SQL.back() == ';') SQL.back() = ' ';
  const TDialect& d = DialectOf(DBMS());
  const RawUTF8 limit = FormatUTF8(d.Limit, {LimitRowCount});
  switch (d.LimitKind) {
    // The sign of WhereClausePos carries the case: 0 appends a where clause, a negative value
    // inserts a new one at that position, and a positive value points just behind an existing
    // "where". With -17, "select a from t order by a" becomes "select a from t where rownum<=10
    // order by a".
    case TDialect::lWhere:
      if (WhereClausePos == 0)
        SQL += " where " + limit;
      else if (WhereClausePos < 0)
        InsertAt(SQL, "where " + limit + " ", -WhereClausePos);
      else
        InsertAt(SQL, limit + " and ", WhereClausePos);
      return true;
    case TDialect::lSelect:
      InsertAt(SQL, limit, AfterSelectPos);
      return true;
    case TDialect::lLimit:
      InsertAt(SQL, limit, LimitPos);
      return true;
    case TDialect::lNone:
      break;
  }
  return false;
}

RawUTF8 TSQLDBConnectionProperties::GetFieldDefinition(const TSQLDBColumnDefine& Column) {
  // The bracket is left open so that the sizes can follow: an indexed column gives "NAME [VARCHAR2
  // 40 0 0] *", one with all sizes zero "BORN [DATE]".
  RawUTF8 result = FormatUTF8("% [%", {Column.ColumnName, Column.ColumnTypeNative});
  if (Column.ColumnLength != 0 || Column.ColumnPrecision != 0 || Column.ColumnScale != 0)
    result = FormatUTF8("% % % %]", {result, Column.ColumnLength, Column.ColumnPrecision, Column.ColumnScale});
  else
    result += ']';
  if (Column.ColumnIndexed) result += " *";
  return result;
}

void TSQLDBConnectionProperties::GetFieldDefinitions(const RawUTF8& aTableName, TRawUTF8DynArray& Fields,
                                                     bool WithForeignKeys) {
  TSQLDBColumnDefineDynArray columns;
  GetFields(aTableName, columns);
  Fields.clear();
  for (const TSQLDBColumnDefine& c : columns) {
    RawUTF8 text = GetFieldDefinition(c);
    if (WithForeignKeys) {
      RawUTF8 key = GetForeignKey(aTableName, c.ColumnName);
      // This % is literal output, joined without FormatUTF8, and separates the column text from
      // its foreign key.
      if (!key.empty()) text += " % " + key;
    }
    Fields.push_back(std::move(text));
  }
}

// Strips the class prefix, then the suffix, then OleDB: TOleDBMSSQLConnectionProperties gives
// MSSQL. The leading T must go first, or the OleDB test would not match.
RawUTF8 TSQLDBConnectionProperties::EngineName(std::string_view aClassName) {
  RawUTF8 result(aClassName);
  if (StartsWithText(result, "TSQLDB"))
    result.erase(0, 6);
  else if (!result.empty() && result[0] == 'T')
    result.erase(0, 1);
  // The suffix has 20 letters, and the strict size test keeps a name made of nothing else from
  // becoming empty: TSQLDBConnectionProperties gives ConnectionProperties.
  if (result.size() > 20 && EndsWithText(result, "ConnectionProperties")) result.resize(result.size() - 20);
  if (result.size() > 5 && StartsWithText(result, "OleDB")) result.erase(0, 5);
  return result;
}

RawUTF8 TSQLDBConnectionProperties::EngineName(const plat::TClassInfo* aClass) {
  return aClass ? EngineName(aClass->ClassName) : RawUTF8();
}

}  // namespace kor
