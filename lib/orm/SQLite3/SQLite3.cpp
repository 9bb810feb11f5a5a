// TSQLRestServerDB: the object-relational server over one SQLite database.

#include "lib/orm/SQLite3/SQLite3.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/SQLite3/SQLite3VirtualTable.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorZip.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Runs the server's reads and writes as SQL on one SQLite connection. Values written inline as
// ":(value):" are taken out and bound, so statements differing only in values share one cached
// statement. Statement work follows one pattern: lock the database, prepare, step, release the
// statement, unlock. Engine errors are logged, remembered per thread and turned into a false or
// empty result, while other exceptions mostly release the lock and go on to the caller. Cached
// statements, SQL functions and virtual table modules belong to the open connection, so Restore
// has to close them and set them up again.
BOOST_DESCRIBE_STRUCT(TSQLRestServerDB, (TSQLRestServer), ())
QM_TYPEINFO_CLASS(TSQLRestServerDB, "SQLite3")

namespace {

// Null when the level is switched off, so callers skip formatting a message that nobody would see.
TKorLog* SQLLog(TKorLogInfo Level) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  if (!f || !f->Level().Contains(Level)) return nullptr;
  return f->KorLog();
}

// The last engine error of the calling thread and the server that met it.
struct TThreadEngineError {
  const plat::TObject* Server = nullptr;
  RawUTF8 Message;
};
// One slot per thread, shared by all servers: an error of a second server on the same thread
// replaces that of the first, whose LastEngineError then turns empty.
thread_local TThreadEngineError tEngineError;

void LogError(const std::exception& E, const RawUTF8& SQL, const plat::TObject* Instance) {
  // Recorded before the log is consulted, so LastEngineError works with logging switched off.
  tEngineError.Server = Instance;
  tEngineError.Message = E.what();
  if (TKorLog* log = SQLLog(sllError)) log->Log(sllError, "% for %", {E.what(), SQL}, Instance);
}

void LogText(TKorLogInfo Level, const RawUTF8& Text, const plat::TObject* Instance) {
  if (TKorLog* log = SQLLog(Level)) log->Log(Level, Text, Instance);
}

// Lets callers drop the cached statements first, since the engine refuses to vacuum while a
// statement is running. Only leading blanks are skipped, so a comment in front hides the keyword.
bool StartsWithVacuum(const RawUTF8& SQL) {
  const char* p = SQL.c_str();
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  return StartsWithUpper(p, "VACUUM");
}

// Whether Value is one whole inline value (a quoted text, a number or null) as ":(...):" takes it.
bool IsInlineValue(const RawUTF8& Value) {
  if (Value.empty()) return false;
  // The closing mark is added so that the reader meets the end it expects. "5" is read to the end
  // and accepted; "5):,B=:(6" stops after the first mark with text left over and is refused.
  const RawUTF8 text = Value + "):";
  TSQLFieldType kind = sftUnknown;
  RawUTF8 parsed;
  const char* next = ReadInlinedParameter(text.c_str(), kind, parsed);
  return next && kind != sftUnknown && *next == '\0';
}

// Binds the values that the inlined-value reader gave, in order, to the parameters of r.
void BindInlinedValues(TSQLRequest& r, const TSQLInlinedTypes& types, const std::vector<RawUTF8>& values,
                       int32_t count) {
  // Engine parameters count from 1, hence i + 1 for the value at i.
  for (int32_t i = 0; i < count; ++i) {
    const RawUTF8& v = values[static_cast<size_t>(i)];
    switch (types[static_cast<size_t>(i)]) {
      case sftUTF8Text:
      case sftDateTime: r.Bind(i + 1, v); break;
      case sftInteger: r.BindInt64(i + 1, UTF8ToInt64(v.c_str())); break;
      case sftFloat: r.Bind(i + 1, static_cast<double>(UTF8ToExtended(v.c_str()))); break;
      case sftBlob:
        if (v.empty())
          r.BindNull(i + 1);
        else
          r.Bind(i + 1, v.data(), static_cast<int>(v.size()));
        break;
      default: break;  // left NULL
    }
  }
}

// The INSERT of the decoded fields with "?" for each value, as the inlined text of the same
// fields gives it once its values are taken out (so both roads share one cached statement), and
// the values read as that text's reader reads them. False when a value would not read back as one
// whole inlined value: the caller then takes the inlined text, which fails or succeeds as before.
bool DecodedInsert(const RawUTF8& aTableName, const TJSONObjectDecoder& D, RawUTF8& aGeneric,
                   TSQLInlinedTypes& aTypes, std::vector<RawUTF8>& aValues) {
  // aTypes has a fixed size of MaxInlinedParams, so a longer field list has to go the inlined way.
  if (D.FieldCount <= 0 || D.FieldCount > MaxInlinedParams) return false;
  aValues.resize(static_cast<size_t>(D.FieldCount));
  RawUTF8 text;
  for (int32_t i = 0; i < D.FieldCount; ++i) {
    text = D.FieldValues[i];
    text += "):";
    TSQLFieldType kind = sftUnknown;
    const char* next = ReadInlinedParameter(text.c_str(), kind, aValues[static_cast<size_t>(i)]);
    // Compares with the real end of the text instead of looking for a zero byte, so a value with a
    // zero byte inside cannot pass as complete.
    if (!next || kind == sftUnknown || next != text.c_str() + text.size()) return false;
    aTypes[static_cast<size_t>(i)] = kind;
  }
  // For a table People with Name and Age this builds "INSERT INTO People (Name,Age) VALUES
  // (?,?);". The text is the key of the statement cache, so any change in spacing must be made on
  // the inlined road too.
  aGeneric.clear();
  aGeneric.reserve(aTableName.size() + static_cast<size_t>(D.FieldLen) + static_cast<size_t>(D.FieldCount) * 2 + 32);
  aGeneric += "INSERT INTO ";
  aGeneric += aTableName;
  aGeneric += " (";
  for (int32_t i = 0; i < D.FieldCount; ++i) {
    if (i) aGeneric += ',';
    aGeneric += D.DecodedFieldNames[i];
  }
  aGeneric += ") VALUES (";
  for (int32_t i = 0; i < D.FieldCount; ++i) aGeneric += i ? ",?" : "?";
  aGeneric += ");";
  return true;
}

// The R-tree containment function of one class: 1 when the two coordinate blobs overlap.
class TSQLDataBaseSQLFunctionRTree : public TSQLDataBaseSQLFunction {
 public:
  TSQLDataBaseSQLFunctionRTree(TSQLRecordClass aClass, const RawUTF8& aName)
      : TSQLDataBaseSQLFunction(&Call, 2, aName), fInstance(TSQLRecord::NewRecord(aClass)) {}

 private:
  static void Call(sqlite3_context* Context, int argc, sqlite3_value** argv) {
    auto* self = static_cast<TSQLDataBaseSQLFunctionRTree*>(sqlite3_user_data(Context));
    auto* rtree = self ? dynamic_cast<TSQLRecordRTree*>(self->fInstance.get()) : nullptr;
    // NULL or text arguments are an error here rather than a 0, as is a class that is no
    // TSQLRecordRTree.
    if (argc != 2 || !rtree || sqlite3_value_type(argv[0]) != SQLITE_BLOB ||
        sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
      sqlite3_result_error(Context, "invalid call", -1);
      return;
    }
    auto blob = [&](int i) {
      // A view into the engine's memory, valid only until this call returns.
      return std::string_view(static_cast<const char*>(sqlite3_value_blob(argv[i])),
                              static_cast<size_t>(sqlite3_value_bytes(argv[i])));
    };
    sqlite3_result_int(Context, rtree->ContainedIn(blob(0), blob(1)) ? 1 : 0);
  }

  std::unique_ptr<TSQLRecord> fInstance;
};

// Holds a database's lock for a scope.
class TDBLock {
 public:
  explicit TDBLock(TSQLDatabase& aDB) : fDB(aDB) { fDB.Lock(RawUTF8("SELECT")); }
  ~TDBLock() { fDB.UnLock(); }
  TDBLock(const TDBLock&) = delete;
  TDBLock& operator=(const TDBLock&) = delete;

 private:
  TSQLDatabase& fDB;
};

std::atomic<uint32_t> gTempCounter{0};

// A name beside aFileName that no other backup of this process uses.
std::string TempNameBeside(const std::string& aFileName, const char* aSuffix) {
  // The process ID keeps processes apart and the counter keeps calls apart: "data.db" becomes, for
  // instance, "data.db.4711-1.backup".
  return aFileName + "." + std::to_string(::getpid()) + "-" + std::to_string(++gTempCounter) + aSuffix;
}

bool ReadWholeFile(const std::string& aFileName, RawByteString& Data) {
  std::ifstream in(aFileName, std::ios::binary);
  if (!in) return false;
  Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; only a real read error counts as failure.
  return !in.bad();
}

// Writes the whole content and flushes it to the disk.
bool WriteWholeFile(const std::string& aFileName, const RawByteString& Data) {
  FILE* f = std::fopen(aFileName.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(Data.data(), 1, Data.size(), f) == Data.size();
  // The order matters: fflush hands the buffer to the system and fsync then puts it on the disk.
  // Each call stands before "&& ok" so that it runs even after a failure and the file is closed in
  // any case.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// The suffixes of the files that belong to a database file.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

}  // namespace

// ---- life ----------------------------------------------------------------------------------------------

TSQLRestServerDB::TSQLRestServerDB(TSQLModel* aModel, TSQLDatabase* aDB, bool aHandleUserAuthentication)
    : TSQLRestServerDB(aModel, aDB, nullptr, aHandleUserAuthentication) {}

// The other constructors end here. fDB is the database in use, and fOwnedDB is set only when this
// server made it and has to free it.
TSQLRestServerDB::TSQLRestServerDB(TSQLModel* aModel, TSQLDatabase* aDB, std::unique_ptr<TSQLDatabase> aOwnedDB,
                                   bool aHandleUserAuthentication)
    : TSQLRestServer(aModel, aHandleUserAuthentication), fOwnedDB(std::move(aOwnedDB)), fDB(aDB) {
  if (!fDB) fDB = fOwnedDB.get();
  if (!fDB) throw EBusinessLayerException("TSQLRestServerDB.Create: no database");
  aDB = fDB;
  // The cache is tied to this connection handle; ReopenDatabase has to do the same for a new one.
  fStatementCache.Init(aDB->DB());
  aDB->SetUseCache(true);
  // A database that already has a counter, for instance from another server on it, keeps that one.
  // The destructor takes back only its own.
  if (!aDB->InternalState()) {
    InternalState.store(1);
    aDB->SetInternalState(&InternalState);
  }
  InitializeEngine();
}

TSQLRestServerDB::TSQLRestServerDB(TSQLModel* aModel, const std::string& aDBFileName, bool aHandleUserAuthentication,
                                   const RawUTF8& aPassword)
    : TSQLRestServerDB(aModel, nullptr, std::make_unique<TSQLDatabase>(aDBFileName, aPassword),
                       aHandleUserAuthentication) {}

TSQLRestServerDB::~TSQLRestServerDB() {
  // No transport thread may call into this object once its database goes.
  ShutdownTransports();
  // The modules belong to the connection, which may outlive this server.
  for (TSQLVirtualTableModuleServerDB* m : fRegisteredVirtualTableModule)
    if (m) m->SetServer(nullptr);
  fRegisteredVirtualTableModule.clear();
  if (fDB) {
    TDBLock l(*fDB);
    // Before the connection can close, as open statements would hold it open.
    fStatementCache.ReleaseAllDBStatements();
    fStaticStatement.Close();
    if (fDB->InternalState() == &InternalState) fDB->SetInternalState(nullptr);
  }
  // After the scope above, because TDBLock unlocks the database on leaving and needs it alive.
  fOwnedDB.reset();
}

// Puts the R-tree functions and virtual table modules of the model on the current connection. It
// runs at construction and again after each reopening, since a new connection starts without them.
void TSQLRestServerDB::InitializeEngine() {
  if (!fDB || !fModel) return;
  for (TSQLRecordClass cls : fModel->Tables()) {
    const RawUTF8 name = TSQLRecordRTree::RTreeSQLFunctionName(cls);
    if (!name.empty()) fDB->RegisterSQLFunction(std::make_unique<TSQLDataBaseSQLFunctionRTree>(cls, name));
  }
  // Modules of the virtual tables: one per implementation on this connection (registering a name
  // again would make the engine free the first module while tables still use it).
  for (size_t i = 0; i < fModel->Tables().size(); ++i) {
    const TSQLVirtualTableClass* tableClass = FindVirtualTableClass(fModel->VirtualTableModule(fModel->Tables()[i]));
    if (!tableClass) continue;
    // One slot per table of the model, at the table's own index; tables that are not virtual leave
    // theirs null.
    if (fRegisteredVirtualTableModule.size() < fModel->Tables().size())
      fRegisteredVirtualTableModule.resize(fModel->Tables().size());
    TSQLVirtualTableModuleServerDB* module = nullptr;
    for (TSQLVirtualTableModuleServerDB* m : fRegisteredVirtualTableModule)
      if (m && m->TableClass() == tableClass && m->DB() == fDB) module = m;
    if (!module) {
      auto created = std::make_unique<TSQLVirtualTableModuleServerDB>(tableClass, this);
      module = created.release();  // the connection owns it now
    }
    fRegisteredVirtualTableModule[i] = module;
  }
}

void TSQLRestServerDB::ForgetVirtualTableModule(const TSQLVirtualTableModuleSQLite3* aModule) {
  // Several tables can share a module, so all slots are searched. They are nulled and not erased,
  // to keep each slot at its table's index.
  for (auto& m : fRegisteredVirtualTableModule)
    if (m == aModule) m = nullptr;
}

// ---- statements ----------------------------------------------------------------------------------------

TSQLRequest* TSQLRestServerDB::PrepareInlinedStatement(const RawUTF8& SQL, bool& Cached) {
  TSQLInlinedTypes types{};
  std::vector<RawUTF8> values;
  RawUTF8 generic;
  // "SELECT Name FROM People WHERE ID=:(12):;" becomes "SELECT Name FROM People WHERE ID=?;" with
  // one value, 12.
  const int32_t count = ExtractInlineParameters(SQL, types, values, generic);
  // Text without inlined values is prepared afresh each time in the single fStaticStatement, so
  // only one such statement can be open at once; the database lock held by the callers ensures it.
  if (count == 0) {
    if (TKorLog* log = SQLLog(sllSQL)) log->Log(sllSQL, "% is no prepared statement", {SQL}, this);
    Cached = false;
    fStaticStatement.Prepare(fDB->DB(), SQL);
    return &fStaticStatement;
  }
  if (TKorLog* log = SQLLog(sllSQL))
    log->Log(sllSQL, "% prepared as % with % param", {SQL, generic, count}, this);
  Cached = true;
  return &PrepareBound(generic, types, values, count);
}

TSQLRequest& TSQLRestServerDB::PrepareBound(const RawUTF8& GenericSQL, const TSQLInlinedTypes& Types,
                                            const std::vector<RawUTF8>& Values, int32_t Count) {
  TSQLRequest& r = fStatementCache.Prepare(GenericSQL);
  // The counts differ when the SQL has a "?" of its own: "A=? AND B=:(3):" has 2 parameters for 1
  // value. Running it would leave a parameter unbound, so it is refused.
  if (r.ParamCount() != Count) {
    r.Reset();
    throw EORMException(FormatUTF8("% has % parameters, % inlined values", {GenericSQL, r.ParamCount(), Count}));
  }
  BindInlinedValues(r, Types, Values, Count);
  return r;
}

void TSQLRestServerDB::ReleaseStatement(TSQLRequest* Request, bool Cached) {
  if (!Request) return;
  // A cached statement is reset at once: one left mid-way would keep a read transaction open and
  // hold off writers on other connections.
  if (Cached) {
    // There is no engine statement to reset when the SQL held nothing to run.
    if (Request->Request()) Request->Reset();
  } else {
    Request->Close();
  }
}

// Rebuilds the readable text with its values for the error log, so the normal bound road never
// pays for it.
RawUTF8 TSQLRestServerDB::TBoundStatement::InlinedSQL() const {
  return "INSERT INTO " + (TableName ? *TableName : RawUTF8()) + Decoder.EncodeAsSQL(false) + ";";
}

RawUTF8 TSQLRestServerDB::LastEngineError() const {
  // The message belongs to whichever server failed last on this thread; for any other the answer
  // is empty.
  return tEngineError.Server == this ? tEngineError.Message : RawUTF8();
}

void TSQLRestServerDB::ClearLastEngineError() const {
  if (tEngineError.Server == this) {
    tEngineError.Server = nullptr;
    tEngineError.Message.clear();
  }
}

bool TSQLRestServerDB::ExecuteStatement(const RawUTF8& aSQL, int64_t* LastIntID, RawUTF8* LastValue) {
  return ExecuteLocked(aSQL, LastIntID, LastValue, nullptr);
}

bool TSQLRestServerDB::ExecuteLocked(const RawUTF8& aSQL, int64_t* LastIntID, RawUTF8* LastValue,
                                     int64_t* InsertedID) {
  return ExecuteLocked(aSQL, nullptr, LastIntID, LastValue, InsertedID);
}

// Runs aBound when given, otherwise aSQL. With LastIntID or LastValue the first row's first column
// is wanted, and no row means false without an engine error. Without them the statement runs to
// its end, and true means that nothing failed.
bool TSQLRestServerDB::ExecuteLocked(const RawUTF8& aSQL, const TBoundStatement* aBound, int64_t* LastIntID,
                                     RawUTF8* LastValue, int64_t* InsertedID) {
  if (!fDB) return false;
  ClearLastEngineError();
  fDB->Lock(aBound ? aBound->GenericSQL : aSQL);
  bool ok = false;
  TSQLRequest* r = nullptr;
  bool cached = false;
  try {
    if (aBound) {
      cached = true;
      r = &PrepareBound(aBound->GenericSQL, aBound->Types, aBound->Values, aBound->Count);
    } else {
      // Cached statements are dropped first so that none stands in the way of VACUUM; they are
      // prepared again when next needed.
      if (StartsWithVacuum(aSQL)) fStatementCache.ReleaseAllDBStatements();
      r = PrepareInlinedStatement(aSQL, cached);
    }
    if (!LastIntID && !LastValue) {
      // Rows are stepped over and discarded, so a SELECT passed here also runs to its end.
      if (r->Request())
        while (r->Step() == SQLITE_ROW) {
        }
      ok = true;
    } else if (r->Request() && r->Step() == SQLITE_ROW) {
      if (LastIntID) *LastIntID = r->FieldInt(0);
      if (LastValue) *LastValue = r->FieldUTF8(0);
      ok = true;
    }
    // Read under the same lock as the insert; after unlocking, another thread's insert could have
    // replaced it.
    if (ok && InsertedID) *InsertedID = fDB->LastInsertRowID();
    ReleaseStatement(r, cached);
  } catch (const ESQLite3Exception& E) {
    // Resetting a failed statement can report the same error once more. It is swallowed here, so
    // that the first exception is the one logged.
    try {
      ReleaseStatement(r, cached);
    } catch (...) {
    }
    LogError(E, aBound ? aBound->InlinedSQL() : aSQL, this);
    ok = false;
  } catch (...) {
    try {
      ReleaseStatement(r, cached);
    } catch (...) {
    }
    // Errors that are not the engine's, such as the parameter mismatch of PrepareBound, go on to
    // the caller, but only after the lock is released.
    fDB->UnLock();
    throw;
  }
  fDB->UnLock();
  return ok;
}

bool TSQLRestServerDB::ExecuteStatementFmt(const RawUTF8& SQLFormat, std::span<const TVarRec> Args) {
  // Arguments are written into the text, so they are bound only where the format puts them inside
  // ":(%):".
  return ExecuteStatement(FormatUTF8(SQLFormat, Args));
}

// ---- engine ----------------------------------------------------------------------------------------------

RawUTF8 TSQLRestServerDB::EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount) {
  RawUTF8 result;
  int32_t count = 0;
  if (ResultCount) *ResultCount = 0;
  if (!fDB || SQL.empty()) return result;
  ClearLastEngineError();
  const bool expand = ForceAJAX || !NoAJAXJSON();
  // Either fills result from the cache and holds no lock, or leaves it empty and keeps the lock
  // until UnLockJSON. Each path past a miss therefore has to unlock.
  fDB->LockJSON(SQL, &count, result, expand);
  if (!result.empty()) {  // from the cache; the lock is already released
    if (ResultCount) *ResultCount = count;
    return result;
  }
  TSQLRequest* r = nullptr;
  bool cached = false;
  try {
    r = PrepareInlinedStatement(SQL, cached);
    TRawByteStringStream json;
    count = r->Execute(fDB->DB(), RawUTF8(), json, expand);
    // The full text is taken before the statement is released; a failure in either step clears it
    // below, so no partial JSON is returned.
    result = json.TakeDataString();
    ReleaseStatement(r, cached);
  } catch (const ESQLite3Exception& E) {
    try {
      ReleaseStatement(r, cached);
    } catch (...) {
    }
    LogError(E, SQL, this);
    result.clear();
    count = 0;
  } catch (...) {
    try {
      ReleaseStatement(r, cached);
    } catch (...) {
    }
    fDB->UnLockJSON(RawUTF8(), 0);
    throw;
  }
  // Gives the lock back together with the finished result and its row count, which the next
  // LockJSON for the same SQL may answer from.
  fDB->UnLockJSON(result, count);
  if (ResultCount) *ResultCount = count;
  return result;
}

int32_t TSQLRestServerDB::EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props) return 0;
  RawUTF8 sql = "INSERT INTO " + props->SQLTableName;
  // Every add of a record comes this way (the alarm store adds one row per alarm): the decoded
  // values are bound straight to the statement kept for the table and its field list, without
  // writing them into an inlined text and reading them back out of it.
  TBoundStatement bound;
  bool direct = false;
  try {
    // Names are checked against the class and values inlined, so only bound values reach the
    // engine.
    if (TrimRawUTF8(SentData).empty()) {
      sql += " DEFAULT VALUES;";
    } else {
      // Tables whose ID column is named ID (plain and R-tree tables) take a given row ID under
      // that name: an R-tree ignores the rowid alias.
      bound.Decoder.Decode(SentData, nullptr, pInlined, 0, SQLIDColumn(props->Kind()) == "ID,", Table);
      // Only a pointer is kept: the name belongs to the class properties, which outlive this call.
      bound.TableName = &props->SQLTableName;
      // The statement log shows each statement's inlined text, so it is written while that log is on.
      direct = !SQLLog(sllSQL) &&
               DecodedInsert(props->SQLTableName, bound.Decoder, bound.GenericSQL, bound.Types, bound.Values);
      // On the direct road sql stays incomplete and unused, as ExecuteLocked then works from
      // bound. Otherwise the inlined text is completed here and its values are extracted again
      // later.
      if (direct)
        bound.Count = bound.Decoder.FieldCount;
      else
        sql += bound.Decoder.EncodeAsSQL(false) + ";";
    }
  } catch (const EORMException& E) {
    // Data that cannot be decoded ends here with ID 0, before the database is locked.
    LogError(E, sql, this);
    return 0;
  }
  int64_t id = 0;
  if (!ExecuteLocked(sql, direct ? &bound : nullptr, nullptr, nullptr, &id)) return 0;
  // Called after the insert succeeded and the lock was released, so the handler may query the new
  // row.
  if (OnUpdateEvent) OnUpdateEvent(this, seAdd, Table, static_cast<int32_t>(id));
  return static_cast<int32_t>(id);
}

bool TSQLRestServerDB::EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props || ID < 1) return false;
  RawUTF8 set;
  bool ok = false;
  try {
    // Gives the assignments with inlined values, in the form Name=:('x'):, which ExecuteStatement
    // turns into bound parameters.
    set = GetJSONObjectAsSQL(SentData, true, true, Table);
  } catch (const EORMException& E) {
    LogError(E, SentData, this);
  }
  // After a decoding error, or when the object names no field, there is nothing to set: no UPDATE
  // runs and the result is false.
  if (!set.empty())
    ok = ExecuteStatement(FormatUTF8("UPDATE % SET % WHERE RowID=:(%):;", {props->SQLTableName, set, ID}));
  if (OnUpdateEvent) OnUpdateEvent(this, seUpdate, Table, ID);
  return ok;
}

bool TSQLRestServerDB::EngineDelete(TSQLRecordClass Table, int32_t ID) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!props || ID < 1) return false;
  // Called before the DELETE, while the handler can still read the row.
  if (OnUpdateEvent) OnUpdateEvent(this, seDelete, Table, ID);
  return ExecuteStatement(FormatUTF8("DELETE FROM % WHERE RowID=:(%):;", {props->SQLTableName, ID}));
}

bool TSQLRestServerDB::EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere,
                                         const std::vector<int32_t>& IDs) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  // An empty condition is refused, as there would be no WHERE to limit the DELETE. IDs only feed
  // the events below; SQLWhere alone picks the rows, so both must describe the same ones.
  if (!props || SQLWhere.empty() || IDs.empty()) return false;
  if (OnUpdateEvent)
    for (int32_t id : IDs) OnUpdateEvent(this, seDelete, Table, id);
  return ExecuteStatement(FormatUTF8("DELETE FROM % WHERE %", {props->SQLTableName, SQLWhere}));
}

bool TSQLRestServerDB::EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                                          TSQLRawBlob& BlobData) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!fDB || aID <= 0 || !props || !BlobField || !BlobField->IsBlob()) return false;
  const RawUTF8 sql = FormatUTF8("SELECT % FROM % WHERE RowID=?;", {BlobField->Name(), props->SQLTableName});
  bool ok = false;
  fDB->Lock(sql);
  TSQLRequest* r = nullptr;
  try {
    r = &fStatementCache.Prepare(sql);
    r->Bind(1, aID);
    if (r->FieldCount() == 1 && r->Step() == SQLITE_ROW) {
      // Has to be filled before Reset, which ends the row that the blob is read from.
      BlobData = r->FieldBlob(0);
      ok = true;
    }
    r->Reset();
  } catch (const ESQLite3Exception& E) {
    // r is still null when preparing the statement was what failed.
    if (r && r->Request()) r->Reset();
    LogError(E, sql, this);
  } catch (...) {
    fDB->UnLock();
    throw;
  }
  fDB->UnLock();
  return ok;
}

bool TSQLRestServerDB::EngineUpdateBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                                        const TSQLRawBlob& BlobData) {
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  if (!fDB || aID <= 0 || !props || !BlobField || !BlobField->IsBlob()) return false;
  const RawUTF8 sql = FormatUTF8("UPDATE % SET %=? WHERE RowID=?;", {props->SQLTableName, BlobField->Name()});
  bool ok = false;
  fDB->Lock(sql);
  TSQLRequest* r = nullptr;
  try {
    r = &fStatementCache.Prepare(sql);
    // An empty blob is stored as NULL, not as a blob of length zero.
    if (BlobData.empty())
      r->BindNull(1);
    else
      r->Bind(1, BlobData.data(), static_cast<int>(BlobData.size()));
    r->Bind(2, aID);
    while (r->Step() == SQLITE_ROW) {
    }
    r->Reset();
    // True means that the statement ran; an ID without a row changes nothing and still gives true.
    ok = true;
  } catch (const ESQLite3Exception& E) {
    if (r && r->Request()) r->Reset();
    LogError(E, sql, this);
  } catch (...) {
    fDB->UnLock();
    throw;
  }
  fDB->UnLock();
  return ok;
}

bool TSQLRestServerDB::EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                                         const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) {
  // A table kept by another engine is not in this database, so the call is passed on before any
  // SQL is built.
  if (TSQLRestServer* engine = GetStaticEngine(Table))
    return engine->EngineUpdateField(Table, SetFieldName, SetValue, WhereFieldName, WhereValue);
  const TSQLRecordProperties* props = TSQLRecord::RecordProps(Table);
  // Field names are written into the SQL as they come, so only names known to the class may go on.
  if (!props || props->FieldIndex(SetFieldName) < 0) return false;
  // Both values are written inline and bound: anything but a whole inline value is refused.
  if (!IsInlineValue(SetValue) || !IsInlineValue(WhereValue)) return false;
  // Stays 0 unless the condition is on the row ID. Only then is a single record known, so only
  // then are its access check and its update event possible.
  int32_t whereID = 0;
  if (SamePropNameU(WhereFieldName, "ID") || SamePropNameU(WhereFieldName, "ROWID")) {
    whereID = UTF8ToInteger(WhereValue.c_str());
    if (whereID < 1 || !CanModifyRecord(Table, whereID, seUpdate, nullptr)) return false;
  } else if (props->FieldIndex(WhereFieldName) < 0) {
    return false;
  }
  const bool ok = ExecuteStatement(FormatUTF8(
      "UPDATE % SET %=:(%): WHERE %=:(%):", {props->SQLTableName, SetFieldName, SetValue, WhereFieldName, WhereValue}));
  if (whereID > 0 && OnUpdateEvent) OnUpdateEvent(this, seUpdate, Table, whereID);
  return ok;
}

RawUTF8 TSQLRestServerDB::EngineRetrieve(int32_t TableModelIndex, int32_t ID) {
  if (!fModel || ID <= 0) return RawUTF8();
  const TSQLRecordProperties* props = fModel->TableProps(TableModelIndex);
  if (!props) return RawUTF8();
  // "*" leaves out the row ID of full-text tables: they always get the column list.
  const RawUTF8 columns =
      props->Kind() == rSQLite3 && !props->HasNotSimpleFields ? RawUTF8("*") : props->SQLTableSimpleFields[1][0];
  // ForceAJAX is true because the cut below relies on an array of objects, whatever the server's
  // JSON setting.
  const RawUTF8 json =
      EngineListJSON(FormatUTF8("SELECT % FROM % WHERE RowID=:(%):;", {columns, props->SQLTableName, ID}), true);
  // The opening bracket and the last two characters are cut off, leaving the single object. A
  // result of just 3 characters, an array without rows, becomes an empty text.
  if (json.size() < 3 || IsNotExpandedBuffer(json.c_str())) return RawUTF8();
  return json.substr(1, json.size() - 3);
}

namespace {

// What the authorizer collects while a caller's statement is prepared.
struct TReadCheck {
  const TSQLModel* Model;
  const TSQLAccessRights* Rights;
  // Set on the first refusal and never cleared, so SQLReadAllowed can tell even apart from the
  // prepare result.
  bool Refused = false;
};

int ReadOnlyAuthorizer(void* aContext, int aAction, const char* aArg1, const char* aArg2, const char* aDB,
                       const char* aTrigger) {
  (void)aArg2, (void)aTrigger;
  // The engine calls this for each action that it meets while compiling, so a single denied action
  // refuses the whole statement.
  auto* c = static_cast<TReadCheck*>(aContext);
  switch (aAction) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ: {
      // Only the main database's model tables that the caller may read.
      const int32_t t = aArg1 ? c->Model->GetTableIndex(aArg1) : -1;
      // count(*) reads its table without naming the database.
      if ((!aDB || std::strcmp(aDB, "main") == 0) && TSQLAccessRights::Allowed(c->Rights->GET, t)) return SQLITE_OK;
      break;
    }
    default:
      break;
  }
  c->Refused = true;
  return SQLITE_DENY;
}

}  // namespace

// Compiles the statement under ReadOnlyAuthorizer without running it, then also requires that the
// engine calls it read-only and that nothing follows it.
bool TSQLRestServerDB::SQLReadAllowed(const RawUTF8& SQL, const TSQLAccessRights& Rights) {
  if (!fDB || !fModel) return false;
  // Inlined values (":(value):") are checked as the parameters the statement will bind.
  TSQLInlinedTypes types;
  std::vector<RawUTF8> values;
  RawUTF8 generic;
  try {
    ExtractInlineParameters(SQL, types, values, generic);
  } catch (const EParsingException&) {
    return false;
  }
  TReadCheck check{fModel, &Rights};
  // The authorizer is set for the whole connection, so the lock keeps other threads from preparing
  // their statements under it.
  TDBLock l(*fDB);
  sqlite3* db = fDB->DB();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  sqlite3_set_authorizer(db, &ReadOnlyAuthorizer, &check);
  // Compiles only the first statement and points tail at what follows. "SELECT 1; ;" passes the
  // loop below; "SELECT 1; SELECT 2" does not.
  const int rc = sqlite3_prepare_v2(db, generic.c_str(), static_cast<int>(generic.size()), &stmt, &tail);
  // Removed at once: check lives on this stack frame, and the server's own statements must not be
  // judged by it.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  // stmt is null without an error when the text holds only blanks or a comment, so it is tested
  // too.
  bool ok = rc == SQLITE_OK && stmt && !check.Refused && sqlite3_stmt_readonly(stmt);
  // One statement only: nothing but blanks and semicolons may follow it.
  for (const char* p = tail; ok && p && *p; ++p)
    if (static_cast<unsigned char>(*p) > ' ' && *p != ';') ok = false;
  sqlite3_finalize(stmt);
  return ok;
}

bool TSQLRestServerDB::EngineExecuteAll(const RawUTF8& aSQL) {
  if (!fDB) return false;
  try {
    if (StartsWithVacuum(aSQL)) {
      // The lock covers only the release of the cached statements and ends with this block, before
      // ExecuteAll starts.
      TDBLock l(*fDB);
      fStatementCache.ReleaseAllDBStatements();
    }
    fDB->ExecuteAll(aSQL);
    return true;
  } catch (const ESQLite3Exception& E) {
    LogError(E, aSQL, this);
    return false;
  }
}

// ---- transactions and caches -------------------------------------------------------------------------------

bool TSQLRestServerDB::TransactionBegin(TSQLRecordClass aTable, uint32_t SessionID) {
  // The base class decides whether this session may start; if not, the database is left alone.
  if (!TSQLRestServer::TransactionBegin(aTable, SessionID)) return false;
  try {
    // A deferred transaction takes no file lock until its first read or write.
    fDB->TransactionBegin(tbDeferred);
    return true;
  } catch (const ESQLite3Exception& E) {
    LogError(E, "BEGIN TRANSACTION", this);
    // Undoes only the session's record. The call names the base class because this class's own
    // RollBack would also act on a database transaction that never began.
    TSQLRestServer::RollBack(SessionID);
    return false;
  }
}

bool TSQLRestServerDB::OwnsTransaction(uint32_t SessionID) const {
  // Only the owner ends the database's transaction: another session's call must not commit or
  // roll back work that is not its own. Session 0 opens a transaction without recording itself.
  const uint32_t active = fTransactionActive.load();
  // With session 7 recorded, only 7 owns the transaction. With none recorded, session 0 owns it,
  // provided the database really has one open.
  return active != 0 ? active == SessionID : SessionID == 0 && fDB && fDB->TransactionActive();
}

void TSQLRestServerDB::Commit(uint32_t SessionID) {
  // Asked before the base class call, which may clear the recorded session that the answer depends
  // on.
  const bool owner = OwnsTransaction(SessionID);
  TSQLRest::Commit(SessionID);
  if (owner) {
    try {
      fDB->Commit();
    } catch (const ESQLite3Exception& E) {
      LogError(E, "COMMIT", this);
    }
  }
  // The files of the virtual tables after the database: a failed write cannot leave the
  // transaction open.
  UpdateVirtualTableFiles();
}

void TSQLRestServerDB::RollBack(uint32_t SessionID) {
  // Taken first for the same reason as in Commit.
  const bool owner = OwnsTransaction(SessionID);
  TSQLRestServer::RollBack(SessionID);
  if (!owner) return;
  try {
    fDB->RollBack();
  } catch (const ESQLite3Exception& E) {
    LogError(E, "ROLLBACK", this);
  }
}

void TSQLRestServerDB::SetNoAJAXJSON(bool Value) {
  if (Value == NoAJAXJSON()) return;
  TSQLRestServer::SetNoAJAXJSON(Value);
  // Cached results were written in the previous JSON layout and would otherwise still be returned.
  if (fDB) fDB->CacheFlush();
}

void TSQLRestServerDB::FlushInternalDBCache() {
  TSQLRestServer::FlushInternalDBCache();
  if (fDB) fDB->CacheFlush();
}

// ---- tables --------------------------------------------------------------------------------------------------

void TSQLRestServerDB::CreateMissingTables(uint32_t user_version) {
  if (!fDB || !fModel) return;
  // This method begins and commits a transaction of its own, which cannot be nested in one already
  // open.
  if (fDB->TransactionActive()) throw EBusinessLayerException("CreateMissingTables: Transaction");
  TRawUTF8DynArray names;
  fDB->GetTableNames(names);
  auto has = [](const TRawUTF8DynArray& list, const RawUTF8& name) {
    return std::any_of(list.begin(), list.end(), [&](const RawUTF8& n) { return SamePropNameU(n, name); });
  };
  std::vector<int32_t> created;
  bool began = false;
  // Begins the transaction at the first real change, so a database that is already complete is
  // only read.
  auto begin = [&] {
    if (!began && !fDB->TransactionActive()) {
      fDB->TransactionBegin(tbDeferred);
      began = true;
    }
  };
  try {
    for (int32_t t = 0; t <= fModel->TablesMax(); ++t) {
      // Tables served by a static engine have no table of their own to create here.
      if (GetStaticEngine(t)) continue;
      TSQLRecordProperties* props = fModel->TableProps(t);
      if (!props) continue;
      if (!has(names, props->SQLTableName)) {
        begin();
        fDB->Execute(fModel->GetSQLCreate(t));
        // Only noted for now: the first records are added after the loop, when all tables exist
        // and may refer to each other.
        created.push_back(t);
        // A table just created has its columns already, so the check for missing ones is skipped.
        continue;
      }
      TRawUTF8DynArray columns;
      fDB->GetFieldNames(columns, props->SQLTableName);
      std::unique_ptr<TSQLRecord> rec;
      for (const TSQLPropInfo* f : props->SimpleFields) {
        if (has(columns, f->Name())) continue;
        const int32_t fi = props->FieldIndex(f->Name());
        const RawUTF8 alter = fModel->GetSQLAddField(t, fi);
        if (!alter.empty()) {
          begin();
          fDB->Execute(alter);
        }
        // One record object per table is made at the first missing field and reused for the
        // others.
        if (!rec) rec = TSQLRecord::NewRecord(props->Table);
        if (rec) rec->InitializeTable(this, f->Name());
      }
    }
    if (began) {
      // Written inside the transaction, so the version changes only together with the tables.
      if (user_version != 0) fDB->Setuser_version(user_version);
      for (int32_t t : created)
        if (std::unique_ptr<TSQLRecord> rec = TSQLRecord::NewRecord(fModel->Tables()[static_cast<size_t>(t)]))
          rec->InitializeTable(this, RawUTF8());
      fDB->Commit();
    }
  } catch (...) {
    // A failure in any table undoes all of them. An error of the rollback itself is swallowed, so
    // that the caller gets the first one.
    if (began) {
      try {
        fDB->RollBack();
      } catch (...) {
      }
    }
    throw;
  }
}

// ---- backups -------------------------------------------------------------------------------------------------

bool TSQLRestServerDB::Backup(TStream& Dest) {
  if (!fDB || fDB->DB() == nullptr) return false;
  // The copy would have to roll back an open transaction first: refuse instead of losing it.
  if (fDB->TransactionActive()) {
    LogText(sllError, "Backup refused: a transaction is open", this);
    return false;
  }
  // Beside the file (same file system, same permissions); an in-memory database has no folder.
  const std::string& name = fDB->FileName();
  const bool inMemory = name.empty() || SamePropNameU(name, ":memory:");
  const std::string temp = TempNameBeside(
      inMemory ? (std::filesystem::temp_directory_path() / "quellmark-memory").string() : name, ".backup");
  bool ok = false;
  try {
    {
      // The lock covers only the copy into the temporary file. Writing to Dest comes after it, so
      // a slow stream does not hold up the database.
      TDBLock l(*fDB);
      fStatementCache.ReleaseAllDBStatements();
      ok = fDB->Backup(temp);
    }
    if (ok) {
      TFileStream copy(temp, TFileStream::fmOpenRead);
      const int64_t size = copy.Size();
      // A short copy counts as failure, because the receiver would hold a truncated database.
      ok = size <= 0 || Dest.CopyFrom(copy, size) == size;
    }
  } catch (const std::exception& E) {
    LogError(E, "Backup", this);
    ok = false;
  }
  // Removal runs after success and failure alike, and the error code form keeps it from throwing.
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  return ok;
}

bool TSQLRestServerDB::BackupGZ(const std::string& DestFileName, int CompressionLevel) {
  // Built under another name and renamed when complete, so a failed run leaves an earlier backup
  // in DestFileName untouched.
  const std::string temp = DestFileName + ".part";
  bool ok = false;
  try {
    {
      TFileStream file(temp, TFileStream::fmCreate);
      // Declared after file and so destroyed before it, while the stream that it writes to still
      // exists. Both are closed before the rename below.
      TKorZipCompressor gz(&file, CompressionLevel, TKorZipCompressorFormat::szcfGZ);
      ok = gz.Initialized() && Backup(gz);
      // Completes the compressed data, which cannot be unpacked whole without its end; a failed
      // backup is deleted anyway.
      if (ok) gz.Finish();
    }
    if (ok) {
      std::filesystem::rename(temp, DestFileName);
    }
  } catch (const std::exception& E) {
    LogError(E, "BackupGZ", this);
    ok = false;
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return ok;
}

// Expects the database to be closed. Everything bound to the former connection is set up again:
// the statement cache, the functions and modules, and the cached results, which may come from
// other content.
bool TSQLRestServerDB::ReopenDatabase() {
  if (fDB->DBOpen() != 0) {
    LogText(sllError, "Restore: the database could not be opened again", this);
    return false;
  }
  fStatementCache.Init(fDB->DB());
  InitializeEngine();
  fDB->CacheFlush();
  return true;
}

bool TSQLRestServerDB::Restore(const RawByteString& ContentToRestore) {
  // A SQLite file starts with the 15 characters "SQLite format 3"; anything shorter or different
  // is turned away before the running database is closed.
  if (!fDB || ContentToRestore.size() < 15 || !StartsWithUpper(ContentToRestore.c_str(), "SQLITE FORMAT 3"))
    return false;
  try {
    return RestoreLocked(ContentToRestore);
  } catch (const std::exception& E) {
    LogError(E, "Restore", this);
    return false;
  }
}

bool TSQLRestServerDB::RestoreLocked(const RawByteString& ContentToRestore) {
  namespace fs = std::filesystem;
  // Held through the whole exchange, so no other thread meets the database while it is closed or
  // half replaced.
  TDBLock l(*fDB);
  if (fDB->TransactionActive()) {
    LogText(sllError, "Restore refused: a transaction is open", this);
    return false;
  }
  const std::string db = fDB->FileName();
  const std::string bak = db + ".bak";
  std::error_code ec;
  // Both kinds of statement must go first, since an open one would keep the connection from
  // closing.
  fStatementCache.ReleaseAllDBStatements();
  fStaticStatement.Close();
  fDB->DBClose();
  // Still open means that the file is in use: stop before anything on the disk has been touched.
  if (fDB->DB() != nullptr) return false;
  // The database moves aside with its journal files, so that none of them can roll into the
  // restored content; older copies go first.
  fs::remove(bak, ec);
  for (const char* s : kCompanions) fs::remove(bak + s, ec);
  ec.clear();
  fs::rename(db, bak, ec);
  bool moved = !ec;
  if (moved) {
    for (const char* s : kCompanions) {
      std::error_code e2;
      if (fs::exists(db + s, e2)) fs::rename(db + s, bak + s, e2);
      // A companion that cannot be moved is deleted, because the engine would apply a leftover
      // journal to the new content on opening it.
      if (e2) {
        fs::remove(db + s, e2);
      }
    }
  }
  bool ok = false;
  if (moved) {
    RawByteString back;
    // The file is read back and compared, so a damaged write is noticed while the old database is
    // still in reach.
    ok = WriteWholeFile(db, ContentToRestore) && ReadWholeFile(db, back) && back == ContentToRestore;
    ok = ok && ReopenDatabase();
    if (ok) {
      // The restored file must be readable as a database, not only carry its header.
      try {
        RawUTF8 check;
        fDB->Execute("PRAGMA quick_check;", check);
        ok = SamePropNameU(check, "ok");
      } catch (const ESQLite3Exception& E) {
        LogError(E, "PRAGMA quick_check;", this);
        ok = false;
      }
      if (!ok) {
        // The connection has to be closed again before its file is replaced by the old one below.
        fStatementCache.ReleaseAllDBStatements();
        fDB->DBClose();
      }
    }
    if (ok) {
      // The old copy is given up only here, once the new content has been written, opened and
      // checked.
      fs::remove(bak, ec);
      for (const char* s : kCompanions) fs::remove(bak + s, ec);
    } else {
      LogText(sllError, "Restore failed: the previous database is put back", this);
      // The order matters: first the files of the failed restore go, then the old database returns
      // with its own journals, and only then is it opened, so that the engine finds a matching
      // set.
      for (const char* s : kCompanions) fs::remove(db + s, ec);
      fs::remove(db, ec);
      fs::rename(bak, db, ec);
      for (const char* s : kCompanions) {
        std::error_code e2;
        if (fs::exists(bak + s, e2)) fs::rename(bak + s, db + s, e2);
      }
      // The server goes on with its previous data, but ok stays false to tell the caller that the
      // restore failed.
      ReopenDatabase();
    }
  } else {
    LogText(sllError, "Restore failed: the database file could not be moved aside", this);
    // The original file is still in its place, so it only needs opening again.
    ReopenDatabase();
  }
  return ok;
}

}  // namespace kor
