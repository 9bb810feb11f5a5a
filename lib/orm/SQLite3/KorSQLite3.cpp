// Statements, the statement cache, engine errors and blob streams.

#include "lib/orm/SQLite3/KorSQLite3.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <boost/describe/class.hpp>

#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Wraps SQLite's C interface: it compiles SQL, binds values, steps through rows and turns columns
// into strings, streams or JSON. A TSQLRequest holds one compiled statement and a pointer to the
// rest of its text, so PrepareNext can work through several statements in one string. The Execute
// overloads that take SQL text join prepare, step and close in one call, while TSQLStatementCached
// keeps requests open under their SQL text for reuse. TSQLBlobStream reads and writes one stored
// blob in place. Engine failures become ESQLite3Exception, and the row loops count on this: a step
// returns only a row or the end.
BOOST_DESCRIBE_STRUCT(TSQLStatementCache, (), (StatementSQL))
QM_TYPEINFO_RECORD(TSQLStatementCache)

// ---- errors ------------------------------------------------------------------------------------

namespace {

// The engine overwrites its message on later calls, so the text is copied at once. Without a
// connection there is none to ask, and only the code is reported.
std::string EngineMessage(TSQLite3DB aDB, int aErrorCode) {
  if (aDB) {
    const char* msg = sqlite3_errmsg(aDB);
    return msg ? std::string(msg) : std::string();
  }
  return plat::Format("Invalid SQlite3 database handle (%d)", aErrorCode);
}

// The wrapper's own refusals (no statement, column out of range) carry the engine's text for their
// code rather than whatever the connection reported last.
[[noreturn]] void RaiseOwn(TSQLite3DB aDB, int aErrorCode) {
  ESQLite3Exception e(aDB ? std::string(sqlite3_errstr(aErrorCode)) : EngineMessage(nullptr, aErrorCode),
                      aErrorCode);
  // The constructor that takes a message does not receive a handle, so it is set here.
  e.DB = aDB;
  throw e;
}

}  // namespace

// The message is read during construction, so the exception must be built before another call on
// the same connection replaces it.
ESQLite3Exception::ESQLite3Exception(TSQLite3DB aDB, int aErrorCode)
    : EKorException(EngineMessage(aDB, aErrorCode)), DB(aDB), ErrorCode(aErrorCode) {}

ESQLite3Exception::ESQLite3Exception(const std::string& aMessage, int aErrorCode)
    : EKorException(aMessage), ErrorCode(aErrorCode) {}

// A null connection raises even when the result is SQLITE_OK. Row and done are normal answers of a
// step and pass through.
int SQLite3Check(TSQLite3DB DB, int aResult) {
  if (!DB || (aResult != SQLITE_OK && aResult != SQLITE_ROW && aResult != SQLITE_DONE))
    throw ESQLite3Exception(DB, aResult);
  return aResult;
}

// ---- TSQLRequest: preparing and stepping -------------------------------------------------------

int TSQLRequest::PrepareFrom(const char* SQL, int Bytes) {
  // Statements that hold only blanks or comments give no statement: the next piece is tried while
  // text remains.
  const char* tail = SQL;
  int rc = SQLITE_OK;
  for (;;) {
    fRequest = nullptr;
    // For "; SELECT 1" the first pass compiles nothing and leaves the tail after the semicolon;
    // the second pass compiles the SELECT.
    rc = sqlite3_prepare_v2(fDB, SQL, Bytes, &fRequest, &tail);
    if (rc != SQLITE_OK) {
      // The state is cleared before the check below throws, so a failed prepare leaves a request
      // without statement, columns or remaining text.
      if (fRequest) sqlite3_finalize(fRequest);
      fRequest = nullptr;
      fNextSQL = nullptr;
      fFieldCount = 0;
      return SQLite3Check(fDB, rc);
    }
    // A tail equal to SQL means that no text was consumed; stopping there prevents an endless
    // loop.
    if (fRequest || !tail || *tail == 0 || tail == SQL) break;
    // Bytes has to shrink along with the text: "; SELECT 1" starts with 11 including the zero
    // byte, and 10 remain after the semicolon. A negative value means up to the zero byte and
    // stays unchanged.
    if (Bytes >= 0) Bytes -= static_cast<int>(tail - SQL);
    SQL = tail;
  }
  // This points into the caller's text and is no copy, so the text must stay alive for as long as
  // PrepareNext is used.
  fNextSQL = tail;
  fFieldCount = fRequest ? sqlite3_column_count(fRequest) : 0;
  return SQLite3Check(fDB, rc);
}

int TSQLRequest::Prepare(TSQLite3DB DB, const RawUTF8& SQL) {
  // A request prepared again lets go of its previous statement.
  Close();
  fDB = DB;
  fNextSQL = nullptr;
  if (!DB) RaiseOwn(nullptr, SQLITE_CANTOPEN);
  // The length includes the terminating zero byte.
  return PrepareFrom(SQL.c_str(), static_cast<int>(SQL.size()) + 1);
}

int TSQLRequest::PrepareAnsi(TSQLite3DB DB, const WinAnsiString& SQL) {
  return Prepare(DB, WinAnsiEngine()->AnsiToUTF8(SQL));
}

// SQLITE_OK means that another statement is ready, SQLITE_DONE that the text is used up. A rest of
// only blanks or comments also ends as SQLITE_DONE, because it compiles to no statement.
int TSQLRequest::PrepareNext() {
  if (!fRequest || !fNextSQL || *fNextSQL == 0) return SQLITE_DONE;
  const char* next = fNextSQL;
  Close();
  // The length of the rest is not kept, so the engine reads up to the zero byte.
  PrepareFrom(next, -1);
  return fRequest ? SQLITE_OK : SQLITE_DONE;
}

// Returns SQLITE_ROW or SQLITE_DONE; any other result, a busy database included, is raised.
int TSQLRequest::Step() {
  if (!fRequest) RaiseOwn(fDB, SQLITE_MISUSE);
  return SQLite3Check(fDB, sqlite3_step(fRequest));
}

int TSQLRequest::Reset() {
  if (!fRequest) RaiseOwn(fDB, SQLITE_MISUSE);
  // The result is handed back unchecked because sqlite3_reset repeats the error of the last step,
  // which Step has already raised.
  return sqlite3_reset(fRequest);
}

// Can be called again without effect, which the nested Execute calls rely on. The connection
// handle and the remaining text are kept.
void TSQLRequest::Close() {
  if (fRequest) {
    sqlite3_finalize(fRequest);
    fRequest = nullptr;
  }
  fFieldCount = 0;
}

// Sets the parameters back to NULL, which Reset alone does not do.
void TSQLRequest::BindReset() {
  if (fRequest) sqlite3_clear_bindings(fRequest);
}

// ---- binding -----------------------------------------------------------------------------------

void TSQLRequest::BindInt64(int Param, int64_t Value) {
  // Parameters count from 1. SQLite refuses a bind while the statement is in the middle of its
  // rows, so Reset has to come first.
  SQLite3Check(fDB, sqlite3_bind_int64(fRequest, Param, Value));
}

void TSQLRequest::Bind(int Param, double Value) { SQLite3Check(fDB, sqlite3_bind_double(fRequest, Param, Value)); }

void TSQLRequest::Bind(int Param, const RawUTF8& Value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes during the call, so the caller may free or
  // change the value afterwards.
  SQLite3Check(fDB, sqlite3_bind_text64(fRequest, Param, Value.data(), Value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void TSQLRequest::Bind(int Param, const void* Data, int Size) {
  // A negative size counts as 0. SQLite binds NULL when the data pointer is null, whatever the
  // size.
  SQLite3Check(fDB, sqlite3_bind_blob(fRequest, Param, Data, Size < 0 ? 0 : Size, SQLITE_TRANSIENT));
}

void TSQLRequest::Bind(int Param, TCustomMemoryStream& Data) {
  SQLite3Check(fDB, sqlite3_bind_blob64(fRequest, Param, Data.Memory(), static_cast<sqlite3_uint64>(Data.Size()),
                                        SQLITE_TRANSIENT));
}

void TSQLRequest::BindNull(int Param) { SQLite3Check(fDB, sqlite3_bind_null(fRequest, Param)); }

// Reserves a blob of zero bytes. Its content can be written later through TSQLBlobStream, which
// cannot change a blob's size.
void TSQLRequest::BindZero(int Param, int Size) {
  SQLite3Check(fDB, sqlite3_bind_zeroblob(fRequest, Param, Size < 0 ? 0 : Size));
}

// ---- columns -----------------------------------------------------------------------------------

void TSQLRequest::CheckCol(int Col) const {
  // The unsigned cast lets one comparison catch both ends: -1 becomes 4294967295, which is above
  // any column count.
  if (static_cast<uint32_t>(Col) >= static_cast<uint32_t>(fFieldCount) || !fRequest) RaiseOwn(fDB, SQLITE_RANGE);
}

RawUTF8 TSQLRequest::FieldName(int Col) const {
  CheckCol(Col);
  const char* n = sqlite3_column_name(fRequest, Col);
  return n ? RawUTF8(n) : RawUTF8();
}

// Gives the first match when several columns share a name, and -1 when there is none.
int TSQLRequest::FieldIndex(const RawUTF8& aColumnName) const {
  if (!fRequest) RaiseOwn(fDB, SQLITE_MISUSE);
  for (int i = 0; i < fFieldCount; ++i) {
    const char* n = sqlite3_column_name(fRequest, i);
    if (n && SamePropNameU(aColumnName, n)) return i;
  }
  return -1;
}

int TSQLRequest::FieldType(int Col) const {
  CheckCol(Col);
  // Ask for the type before reading the value in another form: SQLite leaves it undefined once the
  // value has been converted.
  return sqlite3_column_type(fRequest, Col);
}

bool TSQLRequest::FieldNull(int Col) const { return FieldType(Col) == SQLITE_NULL; }

int64_t TSQLRequest::FieldInt(int Col) const {
  CheckCol(Col);
  return sqlite3_column_int64(fRequest, Col);
}

double TSQLRequest::FieldDouble(int Col) const {
  CheckCol(Col);
  return sqlite3_column_double(fRequest, Col);
}

// The engine converts numbers to text. NULL and an empty text both come back empty, so use
// FieldNull to tell them apart.
RawUTF8 TSQLRequest::FieldUTF8(int Col) const {
  CheckCol(Col);
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(fRequest, Col));
  // Up to the terminating zero byte.
  return p ? RawUTF8(p) : RawUTF8();
}

WinAnsiString TSQLRequest::FieldA(int Col) const {
  CheckCol(Col);
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(fRequest, Col));
  if (!p) return WinAnsiString();
  return WinAnsiString(static_cast<std::string>(WinAnsiEngine()->UTF8ToAnsi(p)));
}

RawUnicode TSQLRequest::FieldW(int Col) const {
  CheckCol(Col);
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(fRequest, Col));
  if (!p || !*p) return RawUnicode();
  return UTF8BufferToRawUnicode(p, std::strlen(p));
}

RawByteString TSQLRequest::FieldBlob(int Col) const {
  CheckCol(Col);
  const void* p = sqlite3_column_blob(fRequest, Col);
  // The length is asked after the pointer, because fetching the value can convert it and change
  // its size.
  int n = sqlite3_column_bytes(fRequest, Col);
  if (!p || n <= 0) return RawByteString();
  return RawByteString(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::unique_ptr<TStream> TSQLRequest::FieldBlobToStream(int Col) const {
  // The stream holds its own copy of the bytes, so it stays usable after the next step.
  return std::make_unique<TRawByteStringStream>(FieldBlob(Col));
}

TSQLite3Value TSQLRequest::FieldValue(int Col) const {
  CheckCol(Col);
  // The handle belongs to the statement and is valid only until the next step, reset or close.
  return sqlite3_column_value(fRequest, Col);
}

// SQLite reports the highest parameter number, so a text whose only parameter is ?5 gives 5.
int TSQLRequest::ParamCount() const { return fRequest ? sqlite3_bind_parameter_count(fRequest) : 0; }

// Writes the current row as an object when the writer expands, else as bare values between commas.
// The caller adds the array brackets and the comma between rows.
void TSQLRequest::FieldsToJSON(TJSONWriter& WR) const {
  if (!fRequest) RaiseOwn(fDB, SQLITE_MISUSE);
  const bool expand = WR.Expand();
  if (expand) WR.Add('{');
  for (int i = 0; i < fFieldCount; ++i) {
    if (expand && static_cast<size_t>(i) < WR.ColNames.size()) WR.AddString(WR.ColNames[static_cast<size_t>(i)]);
    switch (sqlite3_column_type(fRequest, i)) {
      case SQLITE_INTEGER:
        WR.Add(static_cast<int64_t>(sqlite3_column_int64(fRequest, i)));
        break;
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(fRequest, i);
        // JSON has no infinities: such a value is written as null rather than as a bare word.
        if (std::isfinite(d))
          WR.Add(d);
        else
          WR.AddShort("null");
        break;
      }
      case SQLITE_TEXT: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(fRequest, i));
        // Read after the text, so it is the byte length of the UTF-8 form.
        int n = sqlite3_column_bytes(fRequest, i);
        WR.Add('"');
        if (p && n > 0) WR.AddJSONEscape(p, n);
        WR.Add('"');
        break;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(fRequest, i);
        int n = sqlite3_column_bytes(fRequest, i);
        WR.WrBase64(p, p ? n : 0, true);
        break;
      }
      default:
        WR.AddShort("null");
        break;
    }
    WR.Add(',');
  }
  // Each value was followed by a comma, so the last one is removed before the row is closed.
  WR.CancelLastComma();
  if (expand) WR.Add('}');
}

// ---- whole statements --------------------------------------------------------------------------

namespace {

// Closes the request when the statement ends, by return or by exception.
struct CloseOnExit {
  TSQLRequest& R;
  ~CloseOnExit() { R.Close(); }
};

// A JSON writer that can restart its output in the non-expanded layout.
class TRequestJSONWriter : public TJSONWriter {
 public:
  using TJSONWriter::TJSONWriter;
  // Drops the output started for the expanded layout and writes the column header anew. The names
  // are assigned again so that AddColumns starts from the plain ones.
  void RestartNotExpanded(const std::vector<RawUTF8>& Names) {
    CancelAll();
    fExpand = false;
    ColNames = Names;
    AddColumns();
  }
};

}  // namespace

// Closes the statement at the end, so each run needs a new Prepare. With no statement prepared,
// Step raises SQLITE_MISUSE.
void TSQLRequest::Execute() {
  CloseOnExit closer{*this};
  if (!fDB) RaiseOwn(nullptr, SQLITE_CANTOPEN);
  while (Step() == SQLITE_ROW) {
  }
}

// Each statement is compiled only after the one before it has run, so "CREATE TABLE t(a); INSERT
// INTO t VALUES(1)" works. An error stops the rest, and what ran earlier stays in effect unless a
// transaction is rolled back.
void TSQLRequest::ExecuteAll() {
  CloseOnExit closer{*this};
  if (!fDB) RaiseOwn(nullptr, SQLITE_CANTOPEN);
  do {
    if (fRequest)
      while (Step() == SQLITE_ROW) {
      }
  } while (PrepareNext() != SQLITE_DONE);
}

void TSQLRequest::Execute(TSQLite3DB DB, const RawUTF8& SQL) {
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  Execute();
}

void TSQLRequest::ExecuteAll(TSQLite3DB DB, const RawUTF8& SQL) {
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  ExecuteAll();
}

void TSQLRequest::Execute(TSQLite3DB DB, const RawUTF8& SQL, int64_t& ID) {
  // Set first, so the caller sees 0 when there is no row or when an exception is raised.
  ID = 0;
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  if (fFieldCount > 0 && Step() == SQLITE_ROW) ID = sqlite3_column_int64(fRequest, 0);
}

void TSQLRequest::Execute(TSQLite3DB DB, const RawUTF8& SQL, RawUTF8& Value) {
  Value.clear();
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  if (fFieldCount > 0 && Step() == SQLITE_ROW) Value = FieldUTF8(0);
}

// Fills ID from the first column and returns the number of rows. The array grows by 256 and is not
// trimmed: 300 rows into an empty array leave its size at 512, and only the first 300 entries
// count.
int TSQLRequest::Execute(TSQLite3DB DB, const RawUTF8& SQL, TInt64DynArray& ID) {
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  int count = 0;
  if (fFieldCount > 0)
    while (Step() == SQLITE_ROW) {
      if (static_cast<size_t>(count) >= ID.size()) ID.resize(ID.size() + 256);
      ID[static_cast<size_t>(count++)] = sqlite3_column_int64(fRequest, 0);
    }
  return count;
}

int TSQLRequest::Execute(TSQLite3DB DB, const RawUTF8& SQL, TRawUTF8DynArray& Values) {
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  int count = 0;
  if (fFieldCount > 0)
    while (Step() == SQLITE_ROW) {
      // Grows by 16 up to 256 entries, then by 256: 20 rows give a size of 32.
      if (static_cast<size_t>(count) >= Values.size()) Values.resize(Values.size() + (Values.size() < 256 ? 16 : 256));
      Values[static_cast<size_t>(count++)] = FieldUTF8(0);
    }
  return count;
}

int TSQLRequest::Execute(TSQLite3DB DB, const RawUTF8& SQL, TStream& JSON, bool Expand) {
  // An empty SQL runs the statement already prepared and leaves it open.
  const bool own = !SQL.empty();
  struct MaybeClose {
    TSQLRequest& R;
    bool Own;
    ~MaybeClose() {
      if (Own) R.Close();
    }
  } closer{*this, own};
  if (own) Prepare(DB, SQL);
  TRequestJSONWriter W(&JSON, Expand, false, 0);
  int rows = 0;
  if (fFieldCount <= 0) {
    // A statement without result columns is still run: it was handed over to be executed.
    if (fRequest)
      while (Step() == SQLITE_ROW) {
      }
    W.CancelAllVoid();
    return 0;
  }
  std::vector<RawUTF8> names;
  names.reserve(static_cast<size_t>(fFieldCount));
  for (int i = 0; i < fFieldCount; ++i) names.push_back(FieldName(i));
  W.ColNames = names;
  W.AddColumns();
  if (Expand) W.Add('[');
  while (Step() == SQLITE_ROW) {
    FieldsToJSON(W);
    W.Add(',');
    ++rows;
  }
  // No row: the column names are kept by writing the non-expanded layout.
  if (rows == 0 && Expand) W.RestartNotExpanded(names);
  W.CancelLastComma();
  W.Add(']');
  // Asks the writer and not the Expand parameter, because the restart above may have switched the
  // layout.
  if (!W.Expand()) W.Add('}');
  W.Add('\n');
  W.Flush();
  return rows;
}

// An engine error gives an empty text and a count of 0, and partly written output is dropped. A
// query without rows also counts 0, but its text holds the column names. Exceptions of other types
// pass through.
RawUTF8 TSQLRequest::ExecuteJSON(TSQLite3DB DB, const RawUTF8& SQL, bool Expand, int* aResultCount) {
  TRawByteStringStream stream;
  int count = 0;
  try {
    count = Execute(DB, SQL, stream, Expand);
  } catch (const ESQLite3Exception&) {
    if (aResultCount) *aResultCount = 0;
    return RawUTF8();
  }
  if (aResultCount) *aResultCount = count;
  return static_cast<RawUTF8>(stream.TakeDataString());
}

void TSQLRequest::ExecuteDebug(TSQLite3DB DB, const RawUTF8& SQL, std::FILE* Text) {
  std::fputs("\n", stdout);
  CloseOnExit closer{*this};
  Prepare(DB, SQL);
  do {
    // In a do-while loop, continue goes to the condition, so PrepareNext decides whether the loop
    // ends.
    if (!fRequest) continue;
    while (Step() == SQLITE_ROW) {
      // Without an output file the rows are still stepped through, so the statements take full
      // effect.
      if (!Text) continue;
      for (int i = 0; i < fFieldCount; ++i) {
        WinAnsiString a = FieldA(i);
        std::fwrite(a.data(), 1, a.size(), Text);
        std::fputc('|', Text);
      }
      std::fputc('\n', Text);
    }
  } while (PrepareNext() != SQLITE_DONE);
}

// ---- TSQLStatementCached -----------------------------------------------------------------------

void TSQLStatementCached::Init(TSQLite3DB aDB) {
  // The hash wrapper works directly on Cache and Count, so adding or clearing through Caches
  // changes both.
  Caches.Init(Cache, nullptr, nullptr, nullptr, &Count, false);
  DB = aDB;
}

// The reference points into Cache and may not survive the next addition, so callers should copy
// the request or use it at once.
TSQLRequest& TSQLStatementCached::Prepare(const RawUTF8& GenericSQL) {
  if (Caches.IsVoid()) Init(DB);
  bool added = false;
  int32_t i = Caches.FindHashedForAdding(&GenericSQL, added);
  TSQLStatementCache& entry = Cache[static_cast<size_t>(i)];
  if (!added) {
    entry.Statement.BindReset();
    entry.Statement.Reset();
    return entry.Statement;
  }
  entry.StatementSQL = GenericSQL;
  // Prepare starts by closing what the request holds; a fresh request keeps it from finalizing a
  // handle left in a reused slot.
  entry.Statement = TSQLRequest();
  try {
    entry.Statement.Prepare(DB, GenericSQL);
  } catch (...) {
    // A text that does not prepare is not kept: the next use reports the engine's error again.
    entry.Statement.Close();
    entry.StatementSQL.clear();
    // The failed entry is the last one, so lowering the count removes it. The hash still knows the
    // entry and has to be rebuilt.
    Caches.SetCount(Count - 1);
    Caches.ReHash();
    throw;
  }
  return entry.Statement;
}

// Neither adds nor resets anything, so a caller can see whether a request is in use before
// touching it.
TSQLRequest* TSQLStatementCached::Find(const RawUTF8& GenericSQL) {
  if (Caches.IsVoid() || Count == 0) return nullptr;
  const int32_t i = Caches.FindHashed(&GenericSQL);
  return i < 0 ? nullptr : &Cache[static_cast<size_t>(i)].Statement;
}

void TSQLStatementCached::ReleaseAllDBStatements() {
  // The statements are finalized before their entries go, since clearing first would lose the
  // handles.
  for (int32_t i = 0; i < Count && static_cast<size_t>(i) < Cache.size(); ++i) Cache[static_cast<size_t>(i)].Statement.Close();
  if (!Caches.IsVoid()) {
    Caches.Clear();
    Caches.ReHash();
  } else {
    Cache.clear();
    Count = 0;
  }
}

// ---- TSQLBlobStream ----------------------------------------------------------------------------

TSQLBlobStream::TSQLBlobStream(TSQLite3DB aDB, const RawUTF8& DBName, const RawUTF8& TableName,
                               const RawUTF8& ColumnName, int64_t RowID, bool ReadWrite)
    : fDB(aDB), fWritable(ReadWrite) {
  if (!aDB) RaiseOwn(nullptr, SQLITE_CANTOPEN);
  int rc = sqlite3_blob_open(aDB, DBName.c_str(), TableName.c_str(), ColumnName.c_str(), RowID, ReadWrite ? 1 : 0,
                             &fBlob);
  if (rc != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the handle has to be closed here.
    if (fBlob) sqlite3_blob_close(fBlob);
    fBlob = nullptr;
    SQLite3Check(aDB, rc);
  }
  // The size is fixed while the handle is open; reading, writing and seeking all stay within it.
  fSize = sqlite3_blob_bytes(fBlob);
}

TSQLBlobStream::~TSQLBlobStream() {
  if (fBlob) sqlite3_blob_close(fBlob);
}

int64_t TSQLBlobStream::Read(void* Buffer, int64_t Count) {
  // With size 10 and position 8, a request for 5 bytes reads 2. At the end it returns 0.
  int64_t n = std::min<int64_t>(Count, fSize - fPosition);
  if (n <= 0) return 0;
  SQLite3Check(fDB, sqlite3_blob_read(fBlob, Buffer, static_cast<int>(n), fPosition));
  // Moved only after a successful read, so an exception leaves the position where it was.
  fPosition += static_cast<int32_t>(n);
  return n;
}

// Cannot make the blob longer: bytes past its end are not written, and the returned count shows
// how many were. On a stream opened for reading only, the engine refuses the write and the check
// raises it.
int64_t TSQLBlobStream::Write(const void* Buffer, int64_t Count) {
  int64_t n = std::min<int64_t>(Count, fSize - fPosition);
  if (n <= 0) return 0;
  SQLite3Check(fDB, sqlite3_blob_write(fBlob, Buffer, static_cast<int>(n), fPosition));
  fPosition += static_cast<int32_t>(n);
  return n;
}

int64_t TSQLBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t p = fPosition;
  switch (Origin) {
    case soFromBeginning: p = Offset; break;
    case soFromCurrent: p = fPosition + Offset; break;
    case soFromEnd: p = fSize + Offset; break;
  }
  // With size 100, -10 from the end gives 90, and -200 stops at 0. The clamp also makes the cast
  // to 32 bits lossless.
  p = std::clamp<int64_t>(p, 0, fSize);
  fPosition = static_cast<int32_t>(p);
  return p;
}

}  // namespace kor
