// The statement base of the SQL access layer: binding by kind, execution, column conversions, the
// parameter texts of the SQL log and the late-bound row variant.

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDB.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/KorUTF8.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Only the base class is described; the member list is left empty.
BOOST_DESCRIBE_STRUCT(TSQLDBStatement, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLDBStatement, "KorDB")

namespace {

// The marker of an ISO 8601 date inside a JSON or bound text (U+FFF1).
constexpr std::string_view kDateMagic = "\xEF\xBF\xB1";

// The length is tested first, so a text shorter than the prefix is simply no match.
bool StartsWith(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && S.compare(0, Prefix.size(), Prefix) == 0;
}

}  // namespace

// ---- the row variant ---------------------------------------------------------------------------

const TSQLDBRowVariantType& TSQLDBRowVariantType::Instance() {
  // Registered once, on first use, whichever thread comes first; never unregistered.
  static const TSQLDBRowVariantType* type = new TSQLDBRowVariantType;
  return *type;
}

// Only the variant is reset; the statement it pointed to is not released here.
void TSQLDBRowVariantType::Clear(plat::TVariant& V) const { V = plat::TVariant(); }

void TSQLDBRowVariantType::Copy(plat::TVariant& Dest, const plat::TVariant& Source, bool Indirect) const {
  // The value is a plain reference to the statement: both kinds of copy copy it as it is.
  if (Indirect)
    TKorInvokeableVariantType::Copy(Dest, Source, Indirect);
  else
    Dest = Source;
}

// The name is resolved to a column index and the value is read from the statement at that moment.
// The same variant therefore gives other values once the statement has stepped to another row.
void TSQLDBRowVariantType::GetPropertyUTF8(plat::TVariant& Dest, const plat::TVariant& V, const RawUTF8& Name) const {
  auto* stmt = static_cast<TSQLDBStatement*>(V.p);
  if (!stmt) throw ESQLDBException("Invalid SQLDBRowVariant call");
  stmt->ColumnToVariant(stmt->ColumnIndex(Name), Dest);
}

void TSQLDBRowVariantType::SetPropertyUTF8(const plat::TVariant&, const plat::TVariant&, const RawUTF8&) const {
  throw ESQLDBException("SQLDBRowVariant is read-only");
}

// ---- TSQLDBStatement ---------------------------------------------------------------------------

TSQLDBStatement::TSQLDBStatement(TSQLDBConnection* aConnection) : fConnection(aConnection) {}

TSQLDBStatement::~TSQLDBStatement() = default;

int32_t TSQLDBStatement::UpdateCount() { return 0; }

// The base only stores the text and the flag and makes sure the connection is open; a statement
// without a connection is accepted. ParamValueAsText and SQLWithInlinedParams work later from what
// is kept here and in the parameters.
void TSQLDBStatement::Prepare(const RawUTF8& aSQL, bool ExpectResults) {
  fSQL = aSQL;
  fExpectResults = ExpectResults;
  if (fConnection) fConnection->ConnectIfNeeded();
}

void TSQLDBStatement::Reset() {}

void TSQLDBStatement::Execute(const RawUTF8& aSQL, bool ExpectResults) {
  Prepare(aSQL, ExpectResults);
  ExecutePrepared();
}

// Values are bound after Prepare and before ExecutePrepared, and all of them as input parameters.
void TSQLDBStatement::Execute(const RawUTF8& aSQL, bool ExpectResults, std::span<const TVarRec> Params) {
  Prepare(aSQL, ExpectResults);
  Bind(Params, paramIn);
  ExecutePrepared();
}

// Two separate lists: Args are formatted into the SQL text itself, while Params are bound to the ?
// marks of the resulting text.
void TSQLDBStatement::Execute(std::string_view SQLFormat, std::span<const TVarRec> Args, bool ExpectResults,
                              std::span<const TVarRec> Params) {
  Execute(FormatUTF8(SQLFormat, Args), ExpectResults, Params);
}

// ---- binding -----------------------------------------------------------------------------------

void TSQLDBStatement::Bind(std::span<const TVarRec> Params, TSQLDBParamInOutType IO) {
  // Parameter numbers start at 1, so the counter is raised before each bind and the first value
  // goes to parameter 1.
  int param = 0;
  for (const TVarRec& v : Params) {
    ++param;
    switch (v.VType) {
      case TVarKind::vtInteger: Bind(param, static_cast<int64_t>(v.VInteger), IO); break;
      case TVarKind::vtBoolean: Bind(param, static_cast<int64_t>(v.VBoolean ? 1 : 0), IO); break;
      case TVarKind::vtChar: BindTextU(param, RawUTF8(1, v.VChar), IO); break;
      case TVarKind::vtExtended: Bind(param, static_cast<double>(v.VExtended), IO); break;
      case TVarKind::vtPChar: BindTextP(param, v.VPChar, IO); break;
      case TVarKind::vtWideChar: BindTextU(param, UnicodeBufferToUTF8(&v.VWideChar, 1), IO); break;
      case TVarKind::vtPWideChar:
        // A null pointer binds an empty text, not an SQL NULL.
        BindTextU(param, v.VPWideChar ? UnicodeBufferToUTF8(v.VPWideChar, StrLenW(v.VPWideChar)) : RawUTF8(), IO);
        break;
      case TVarKind::vtAnsiString: {
        // A RawUTF8 text; the markers of binary and date values bind those as such.
        const std::string_view s = v.VString;
        // The marker is cut off before decoding, so only the part behind it is read as Base64. In
        // the same way U+FFF1 followed by 2024-05-06 binds a date and not a text.
        if (StartsWith(s, JSON_BASE64_MAGIC))
          BindBlob(param, Base64ToBin(s.substr(JSON_BASE64_MAGIC.size())), paramIn);
        else if (StartsWith(s, kDateMagic))
          BindDateTime(param, Iso8601ToDateTime(s.substr(kDateMagic.size())), paramIn);
        else
          BindTextU(param, RawUTF8(s), IO);
        break;
      }
      case TVarKind::vtCurrency: BindCurrency(param, Currency{v.VInt64}, IO); break;
      case TVarKind::vtInt64: Bind(param, v.VInt64, IO); break;
      case TVarKind::vtUnicodeString: BindTextS(param, std::u16string(v.VUString), IO); break;
      // Pointers, objects and classes have no SQL value. The exception names the parameter number,
      // and the parameters before it are already bound.
      case TVarKind::vtPointer:
      case TVarKind::vtObject:
      case TVarKind::vtClass:
      case TVarKind::vtException:
        throw ESQLDBException("TSQLDBStatement.BindArrayOfConst(Param=%d,Type=%d)", param,
                              static_cast<int>(v.VType));
    }
  }
}

// VText and VBytes are plain pointers, so the memory behind them, such as the Temp filled by
// ColumnToVarData, must still be alive during this call.
void TSQLDBStatement::Bind(const std::vector<TVarData>& Params, TSQLDBParamInOutType IO) {
  int param = 0;
  for (const TVarData& v : Params) {
    ++param;
    switch (v.VType) {
      case plat::varNull: BindNull(param, IO); break;
      case plat::varDouble: Bind(param, v.VDouble, IO); break;
      case plat::varDate: BindDateTime(param, TDateTime(v.VDouble), IO); break;
      case plat::varInt64: Bind(param, v.VInt64, IO); break;
      case varTextUTF8: BindTextP(param, v.VText, IO); break;
      case varBytes: BindBlob(param, v.VBytes, v.BytesLength(), IO); break;
      default:
        throw ESQLDBException("TSQLDBStatement.BindTVarDataDynArray(Param=%d,Type=%d)", param,
                              static_cast<int>(v.VType));
    }
  }
}

// The variant's kind picks the bind method. DataIsBlob matters only for the two string kinds
// handled below: varString is then bound as binary and varUString is refused.
void TSQLDBStatement::BindVariant(int Param, const plat::TVariant& Data, bool DataIsBlob, TSQLDBParamInOutType IO) {
  using namespace plat;
  switch (Data.VType) {
    case varNull: BindNull(Param, IO); break;
    case varSmallint:
    case varShortInt:
    case varInteger:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      // The value is held with its own sign or zero extension.
      Bind(Param, Data.i, IO);
      break;
    case varBoolean:
      // A true Boolean binds 1, whatever bits it was stored with, so that a flag reads back as 1.
      Bind(Param, static_cast<int64_t>(Data.i != 0 ? 1 : 0), IO);
      break;
    case varSingle:
    case varDouble: Bind(Param, Data.d, IO); break;
    // The integer is already scaled by 10000 and is passed on without conversion, so 1.5 travels
    // as 15000 and is not rounded.
    case varCurrency: BindCurrency(Param, Currency{Data.i}, IO); break;
    case varDate: BindDateTime(Param, TDateTime(Data.d), IO); break;
    case varOleStr: BindTextW(Param, WideString(Data.s), IO); break;
    case varString: {
      // An ANSI string holds one byte per unit.
      RawByteString bytes = UnicodeStringToAnsi7(Data.s);
      // ColumnToVariant stores a blob in this same form, one byte per unit, so such a value can be
      // bound again with DataIsBlob set. Without the flag the bytes are taken as system ANSI text
      // and converted to UTF-8.
      if (DataIsBlob)
        BindBlob(Param, bytes, IO);
      else
        BindTextU(Param, SystemAnsiEngine()->AnsiToUTF8(bytes), IO);
      break;
    }
    case varUString:
      if (DataIsBlob) throw ESQLDBException("BLOB should not be UnicodeString");
      BindTextU(Param, UnicodeBufferToUTF8(Data.s), IO);
      break;
    // Kinds not listed above are bound as their text form.
    default: BindTextU(Param, UnicodeBufferToUTF8(VarToStr(Data)), IO); break;
  }
}

// The base method only checks the call and keeps none of the values. It returns quietly when the
// arguments are usable and the connection can batch at least one of create, update or delete;
// otherwise it throws.
void TSQLDBStatement::BindArray(int Param, TSQLDBFieldType ParamType, const TRawUTF8DynArray& Values,
                                int32_t ValuesCount) {
  // With no connection or no properties the set stays empty, and the call ends in the exception.
  const TSQLDBStatementCRUDs abilities =
      fConnection && fConnection->Properties() ? fConnection->Properties()->BatchSendingAbilities()
                                               : TSQLDBStatementCRUDs();
  const bool batched = abilities.Contains(cCreate) || abilities.Contains(cUpdate) || abilities.Contains(cDelete);
  // The type test relies on the order of the enumeration: kinds placed before ftInt64 are refused.
  // ValuesCount may be smaller than the list but not larger, so 3 values with a count of 5 throw.
  if (Param > 0 && ParamType >= ftInt64 && ValuesCount > 0 && Values.size() >= static_cast<size_t>(ValuesCount) &&
      batched)
    return;
  throw ESQLDBException("Invalid call to %s.BindArray(Param=%d,Type=%s)", ClassName(), Param,
                        SQLDBFieldTypeName(ParamType));
}

// These typed forms pass an empty list and a count of 0, which the check above refuses. In the
// base they therefore end in its exception, which names the column type.
void TSQLDBStatement::BindArray(int Param, const TInt64DynArray&) { BindArray(Param, ftInt64, {}, 0); }
void TSQLDBStatement::BindArray(int Param, const TDoubleDynArray&) { BindArray(Param, ftDouble, {}, 0); }
void TSQLDBStatement::BindArrayDateTime(int Param, const std::vector<TDateTime>&) { BindArray(Param, ftDate, {}, 0); }
void TSQLDBStatement::BindArrayCurrency(int Param, const std::vector<Currency>&) {
  BindArray(Param, ftCurrency, {}, 0);
}
void TSQLDBStatement::BindArray(int Param, const TRawUTF8DynArray&) { BindArray(Param, ftUTF8, {}, 0); }

// Copies the current row of Rows into this statement's parameters: column 0 goes to parameter 1,
// column 1 to parameter 2 and so on. The getter is chosen by the type in Fields, not by the type
// the row reports. Fields made by ColumnsToSQLInsert have the same order as the ? marks of its
// statement.
void TSQLDBStatement::BindFromRows(const TSQLDBColumnPropertyDynArray& Fields, TSQLDBStatement* Rows) {
  if (!Rows || Fields.empty()) return;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const int param = static_cast<int>(i) + 1;
    const int col = static_cast<int>(i);
    switch (Fields[i].ColumnType) {
      case ftNull: BindNull(param); break;
      case ftInt64: Bind(param, Rows->ColumnInt(col)); break;
      case ftDouble: Bind(param, Rows->ColumnDouble(col)); break;
      case ftCurrency: BindCurrency(param, Rows->ColumnCurrency(col)); break;
      case ftDate: BindDateTime(param, Rows->ColumnDateTime(col)); break;
      case ftUTF8: BindTextU(param, Rows->ColumnUTF8(col)); break;
      case ftBlob: BindBlob(param, Rows->ColumnBlob(col)); break;
      // The parameter is left unbound. Lists made by ColumnsToSQLInsert do not hold this type, as
      // it throws on such a column.
      case ftUnknown: break;
    }
  }
}

// ---- parameters as text ------------------------------------------------------------------------

TSQLDBFieldType TSQLDBStatement::ParamToVariant(int Param, plat::TVariant& Value, bool) {
  // One unsigned comparison covers both ends: parameter 0 becomes 4294967295 and fails, and with 3
  // parameters only 1 to 3 pass.
  if (static_cast<uint32_t>(Param - 1) >= static_cast<uint32_t>(fParamCount))
    throw ESQLDBException("ParamToVariant(%d)", Param - 1);
  Value = plat::TVariant();
  return ftUnknown;
}

// Gives a parameter as it would look in SQL. A number out of range gives a marker text instead of
// the exception of ParamToVariant, so that writing a log line does not fail on it.
RawUTF8 TSQLDBStatement::ParamValueAsText(int Param) {
  if (static_cast<uint32_t>(Param - 1) >= static_cast<uint32_t>(fParamCount)) return "?OOR?";
  plat::TVariant v;
  const TSQLDBFieldType t = ParamToVariant(Param, v, false);
  switch (t) {
    case ftUnknown: return "???";
    case ftNull: return "NULL";
    case ftInt64: return Int64ToUTF8(v.i);
    // A zero date gives a pair of quotes with nothing between them, since DateTimeToIso8601
    // returns an empty text for it.
    case ftDate: return "'" + DateTimeToIso8601(TDateTime(v.d), ' ') + "'";
    case ftUTF8: {
      RawUTF8 text = UnicodeBufferToUTF8(v.s);
      // The limit counts UTF-16 units, not UTF-8 bytes. A text of 5000 units keeps its first 4096,
      // and the dots are added before quoting, so they stand inside the quotes.
      if (v.s.size() > 4096) text = UnicodeBufferToUTF8(v.s.data(), 4096) + "...";
      return QuotedStrUTF8(text, '\'');
    }
    case ftBlob: return "*BLOB*";
    case ftDouble:
    case ftCurrency: return UnicodeBufferToUTF8(plat::VarToStr(v));
  }
  return UnicodeBufferToUTF8(plat::VarToStr(v));
}

void TSQLDBStatement::AppendParamValueAsText(int Param, TTextWriter& Dest) { Dest.AddString(ParamValueAsText(Param)); }

// Works in two passes: the first notes the position of each ? outside a quoted literal, the second
// joins the pieces between them with the parameter texts. fSQL itself is not changed.
RawUTF8 TSQLDBStatement::SQLWithInlinedParams() {
  if (fSQL.empty()) return RawUTF8();
  // Control characters read as spaces, so that the logged statement stays on one line.
  RawUTF8 sql = fSQL;
  // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would count as below 0x20 and
  // be blanked as well.
  for (char& c : sql)
    if (static_cast<uint8_t>(c) < 0x20) c = ' ';
  std::vector<size_t> marks;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\'') {
      // A literal ends at the next quote that is not doubled; an open literal ends the scan.
      size_t j = i + 1;
      for (;;) {
        j = sql.find('\'', j);
        if (j == RawUTF8::npos) break;
        // In 'it''s ?' the doubled quote is stepped over as a pair and the search goes on, so the
        // ? stays inside the literal and is not taken as a parameter.
        if (j + 1 < sql.size() && sql[j + 1] == '\'') {
          j += 2;
          continue;
        }
        break;
      }
      // The marks found before the open literal are kept and still replaced.
      if (j == RawUTF8::npos) break;
      i = j;
    } else if (sql[i] == '?') {
      marks.push_back(i);
    }
  }
  if (marks.empty()) return sql;
  auto w = TTextWriter::CreateOwnedStream();
  size_t from = 0;
  int param = 0;
  for (size_t m : marks) {
    // The first mark takes parameter 1, the second parameter 2. With the values 1 and x, a=? and
    // b=? becomes a=1 and b='x'. A mark beyond the last parameter shows as ?OOR?.
    w->AddString(std::string_view(sql).substr(from, m - from));
    AppendParamValueAsText(++param, *w);
    from = m + 1;
  }
  w->AddString(std::string_view(sql).substr(from));
  return w->Text();
}

// ---- columns -----------------------------------------------------------------------------------

std::u16string TSQLDBStatement::ColumnString(int Col) { return RawUTF8ToString(ColumnUTF8(Col)); }

TByteDynArray TSQLDBStatement::ColumnBlobBytes(int Col) {
  RawByteString b = ColumnBlob(Col);
  return TByteDynArray(b.begin(), b.end());
}

// An integer column is taken to hold a packed TTimeLog already and is returned as it is, while a
// date is packed through Iso8601. Other kinds are parsed from their text, which gives 0 when it
// does not start with a readable date or time.
TTimeLog TSQLDBStatement::ColumnTimeStamp(int Col) {
  switch (ColumnType(Col)) {
    case ftNull: return 0;
    case ftInt64: return ColumnInt(Col);
    case ftDate: {
      Iso8601 t;
      t.From(ColumnDateTime(Col));
      return t.Value;
    }
    default: return Iso8601TextToTimeLog(ColumnUTF8(Col));
  }
}

plat::TVariant TSQLDBStatement::ColumnVariant(int Col) {
  plat::TVariant v;
  ColumnToVariant(Col, v);
  return v;
}

// Returns the type of the value and not of the column: a NULL in an integer column returns ftNull.
TSQLDBFieldType TSQLDBStatement::ColumnToVariant(int Col, plat::TVariant& Value) {
  using namespace plat;
  if (ColumnNull(Col)) {
    Value = TVariant::Null();
    return ftNull;
  }
  const TSQLDBFieldType t = ColumnType(Col);
  switch (t) {
    case ftNull: Value = TVariant::Null(); break;
    case ftInt64: Value = TVariant::Of(ColumnInt(Col)); break;
    case ftDouble: Value = TVariant::Of(ColumnDouble(Col)); break;
    // The scaled integer is handed over directly, with no step through a double that could round
    // it.
    case ftCurrency: Value = TVariant::Of(TCurrency::FromScaled(ColumnCurrency(Col).Value)); break;
    case ftDate: Value = TVariant::Of(ColumnDateTime(Col)); break;
    case ftUTF8: Value = TVariant::Of(RawUTF8ToString(ColumnUTF8(Col))); break;
    case ftBlob:
      // An ANSI string variant holding the raw bytes, one per unit.
      Value = TVariant::Make(varString);
      Value.s = Ansi7ToString(ColumnBlob(Col));
      break;
    default: throw ESQLDBException("TSQLDBStatement.ColumnToVariant: Invalid ColumnType()=%d", static_cast<int>(t));
  }
  return t;
}

// For dates, texts and blobs Value only points into Temp, which owns the bytes. Value is good
// until Temp is changed or destroyed, so a caller keeping several columns at once needs one Temp
// for each.
TSQLDBFieldType TSQLDBStatement::ColumnToVarData(int Col, TVarData& Value, RawByteString& Temp) {
  const TSQLDBFieldType t = ColumnNull(Col) ? ftNull : ColumnType(Col);
  Value = TVarData();
  switch (t) {
    // An unknown type gives a null value here instead of an exception, though ftUnknown is still
    // returned.
    case ftUnknown:
    case ftNull: Value.VType = plat::varNull; break;
    case ftInt64:
      Value.VType = plat::varInt64;
      Value.VInt64 = ColumnInt(Col);
      break;
    case ftDouble:
      Value.VType = plat::varDouble;
      Value.VDouble = ColumnDouble(Col);
      break;
    case ftCurrency:
      Value.VType = plat::varDouble;
      // Currency is held in ten-thousandths: 12345 becomes 1.2345.
      Value.VDouble = static_cast<double>(ColumnCurrency(Col).Value) / 10000.0;
      break;
    case ftDate:
      Value.VType = varTextUTF8;
      // Unlike ColumnToVariant, a date is handed over as ISO 8601 text, with T before the time.
      Temp = RawByteString(DateTimeToIso8601(ColumnDateTime(Col), 'T'));
      Value.VText = Temp.c_str();
      break;
    case ftUTF8:
      Value.VType = varTextUTF8;
      Temp = RawByteString(ColumnUTF8(Col));
      Value.VText = Temp.c_str();
      break;
    case ftBlob:
      Value.VType = varBytes;
      Temp = ColumnBlob(Col);
      Value.VBytes = Temp.data();
      // The length goes with the pointer because binary data may contain zero bytes.
      Value.SetBytesLength(static_cast<uint32_t>(Temp.size()));
      break;
  }
  return t;
}

// The variant holds a plain pointer and keeps nothing alive: the statement must outlive it.
// Columns are then read by name through GetPropertyUTF8.
plat::TVariant TSQLDBStatement::RowData() {
  plat::TVariant v;
  v.VType = TSQLDBRowVariantType::Instance().VarType();
  v.p = this;
  return v;
}

// Builds an insert statement with one ? for each column and fills Fields with the matching names
// and types, ready for BindFromRows. An empty table name returns an empty text and leaves Fields
// untouched.
RawUTF8 TSQLDBStatement::ColumnsToSQLInsert(const RawUTF8& TableName, TSQLDBColumnPropertyDynArray& Fields) {
  if (TableName.empty()) return RawUTF8();
  const int count = ColumnCount();
  Fields.assign(static_cast<size_t>(count), TSQLDBColumnProperty());
  RawUTF8 names, marks;
  for (int i = 0; i < count; ++i) {
    TSQLDBColumnProperty& f = Fields[static_cast<size_t>(i)];
    f.ColumnName = ColumnName(i);
    f.ColumnType = ColumnType(i);
    // A null tells nothing about the column's type, so it is recorded as text; otherwise
    // BindFromRows would bind NULL for this column on every row.
    if (f.ColumnType == ftNull) f.ColumnType = ftUTF8;
    if (f.ColumnType == ftUnknown) throw ESQLDBException("Invalid column %s", f.ColumnName);
    names += f.ColumnName + ",";
    marks += "?,";
  }
  // The comma after the last entry becomes the closing bracket. For table t with columns id and
  // name the result is: insert into t (id,name) values (?,?).
  if (!names.empty()) {
    names.back() = ')';
    marks.back() = ')';
  }
  return "insert into " + TableName + " (" + names + " values (" + marks;
}

}  // namespace kor
