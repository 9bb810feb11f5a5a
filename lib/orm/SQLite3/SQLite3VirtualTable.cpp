// The virtual-table glue between the SQLite engine and the table and cursor objects.

#include "lib/orm/SQLite3/SQLite3VirtualTable.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3.h"

namespace kor {

namespace {

// Lets SQLite run statements against TSQLVirtualTable objects by translating its virtual-table
// callbacks. Attach registers a module on a connection; xCreate then builds a table object and
// declares its structure to the engine. For a query, xBestIndex asks the table for a plan and
// hands it over as idxStr, xOpen makes a cursor, and xFilter fills a copy of that plan with the
// actual values before xNext, xEof, xColumn and xRowid walk the rows. Writes arrive through
// xUpdate and transaction steps through Transaction. Exceptions caught on the way become error
// codes, since the engine's C code cannot handle them.
struct TVTab {
  sqlite3_vtab base;  // first: the engine sees a sqlite3_vtab
  TSQLVirtualTable* Table;
};

// Same layout rule as TVTab: base must stay the first member, because CursorOf casts the engine's
// pointer straight back to this struct.
struct TVCursor {
  sqlite3_vtab_cursor base;
  TSQLVirtualTableCursor* Cursor;
};

// Valid only for pointers that xCreate handed out; the cast relies on base lying at offset zero.
TSQLVirtualTable* TableOf(sqlite3_vtab* p) { return reinterpret_cast<TVTab*>(p)->Table; }
TSQLVirtualTableCursor* CursorOf(sqlite3_vtab_cursor* p) { return reinterpret_cast<TVCursor*>(p)->Cursor; }

// Engine value -> value record (texts and blobs point into the engine's memory).
void ValueToVarData(sqlite3_value* v, TSQLVarData& d) {
  // Resetting first keeps a length or pointer of an earlier value out of the record.
  d = TSQLVarData{};
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      d.VType = plat::varInt64;
      d.VInt64 = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      d.VType = plat::varDouble;
      d.VDouble = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT:
      d.VType = plat::varString;
      // The text call comes before the byte count: it may convert the value to UTF-8, and the
      // count must be that of the converted text.
      d.VText = reinterpret_cast<const char*>(sqlite3_value_text(v));
      d.VLength = static_cast<size_t>(sqlite3_value_bytes(v));
      break;
    case SQLITE_BLOB:
      d.VType = varSQLBlob;
      d.VLength = static_cast<size_t>(sqlite3_value_bytes(v));
      d.VText = static_cast<const char*>(sqlite3_value_blob(v));
      break;
    case SQLITE_NULL:
      d.VType = plat::varNull;
      break;
    default:
      d.VType = plat::varUnknown;
      break;
  }
}

// Value record -> engine result; false for a type the engine has no form for.
bool VarDataToResult(const TSQLVarData& d, sqlite3_context* ctx) {
  switch (d.VType) {
    case plat::varEmpty:  // a value without content is NULL
    case plat::varNull: sqlite3_result_null(ctx); return true;
    case plat::varDouble: sqlite3_result_double(ctx, d.VDouble); return true;
    case plat::varInt64: sqlite3_result_int64(ctx, d.VInt64); return true;
    case plat::varString:
      // SQLITE_TRANSIENT makes the engine copy the bytes during the call, so the record may point
      // at memory that changes with the next row. A null pointer would produce SQL NULL, so an
      // empty text is passed as "" with length 0.
      sqlite3_result_text(ctx, d.VText ? d.VText : "", static_cast<int>(d.VLength), SQLITE_TRANSIENT);
      return true;
    case varSQLBlob:
      // SQLite reports a zero-length blob as a null pointer; passing "" instead keeps the result
      // an empty blob rather than NULL.
      sqlite3_result_blob(ctx, d.VText ? d.VText : "", static_cast<int>(d.VLength), SQLITE_TRANSIENT);
      return true;
    // xColumn turns this false into SQLITE_ERROR.
    default: return false;
  }
}

void SetError(sqlite3_vtab* vtab, const char* message) {
  if (!vtab) return;
  // The engine releases zErrMsg with sqlite3_free, so the text must come from its own allocator.
  // The "%s" keeps percent signs in the message from being read as format codes.
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%s", message);
}

int xCreate(sqlite3* db, void* pAux, int argc, const char* const* argv, sqlite3_vtab** ppVTab, char** pzErr) {
  auto* module = static_cast<TSQLVirtualTableModuleSQLite3*>(pAux);
  *ppVTab = nullptr;
  // pAux is the module given to Attach, and argv holds the module name, the database name, the
  // table name and then the arguments. The check for fewer than 3 entries comes before argv[0] is
  // read and also makes argv + 3 valid below.
  if (!module || !module->DB() || module->DB()->DB() != db || argc < 3 ||
      !plat::SameTextAscii(module->ModuleName(), argv[0]))
    return SQLITE_ERROR;
  auto* vtab = static_cast<TVTab*>(sqlite3_malloc(sizeof(TVTab)));
  if (!vtab) return SQLITE_NOMEM;
  // Zeroing gives the engine's part null fields to start from and leaves Table null until the
  // table is ready.
  std::memset(vtab, 0, sizeof(TVTab));
  try {
    // The unique_ptr owns the table until release below, so a refused structure or an exception
    // destroys it while the vtab block is freed separately.
    std::unique_ptr<TSQLVirtualTable> table = module->TableClass()->Create(module, argv[2], argc - 3, argv + 3);
    const RawUTF8 structure = table->Structure();
    if (structure.empty() || sqlite3_declare_vtab(db, structure.c_str()) != SQLITE_OK) {
      sqlite3_free(vtab);
      return SQLITE_ERROR;
    }
    vtab->Table = table.release();
  } catch (const std::exception& E) {
    if (pzErr) *pzErr = sqlite3_mprintf("%s", E.what());
    sqlite3_free(vtab);
    return SQLITE_ERROR;
  }
  *ppVTab = &vtab->base;
  return SQLITE_OK;
}

int xDisconnect(sqlite3_vtab* pVTab) {
  auto* vtab = reinterpret_cast<TVTab*>(pVTab);
  try {
    // The table came from a C++ class and is deleted, whereas the block around it came from
    // sqlite3_malloc and must go back through sqlite3_free.
    delete vtab->Table;
  } catch (...) {
  }
  sqlite3_free(vtab);
  return SQLITE_OK;
}

int xDestroy(sqlite3_vtab* pVTab) {
  bool dropped = false;
  try {
    dropped = TableOf(pVTab)->Drop();
  } catch (const std::exception& E) {
    SetError(pVTab, E.what());
  }
  xDisconnect(pVTab);
  return dropped ? SQLITE_OK : SQLITE_ERROR;
}

// 0xFF marks an operator without a counterpart here; xBestIndex then treats the constraint as
// unusable.
uint8_t OperatorOf(unsigned char op) {
  switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ: return soEqualTo;
    case SQLITE_INDEX_CONSTRAINT_GT: return soGreaterThan;
    case SQLITE_INDEX_CONSTRAINT_LE: return soLessThanOrEqualTo;
    case SQLITE_INDEX_CONSTRAINT_LT: return soLessThan;
    case SQLITE_INDEX_CONSTRAINT_GE: return soGreaterThanOrEqualTo;
    case SQLITE_INDEX_CONSTRAINT_MATCH: return soMatch;
    default: return 0xFF;
  }
}

int xBestIndex(sqlite3_vtab* pVTab, sqlite3_index_info* info) {
  if (info->nConstraint > 64 || info->nOrderBy > 64) return SQLITE_ERROR;
  // The plan travels as idxStr and the engine frees it with sqlite3_free, so it must be allocated
  // by SQLite and built in place. No destructor runs then, which is why the type has to be
  // trivially destructible.
  void* mem = sqlite3_malloc(sizeof(TSQLVirtualTablePrepared));
  if (!mem) return SQLITE_NOMEM;
  auto* prepared = new (mem) TSQLVirtualTablePrepared();
  static_assert(std::is_trivially_destructible_v<TSQLVirtualTablePrepared>);
  // The constraint of each slot of prepared->Where.
  std::vector<int> source(static_cast<size_t>(info->nConstraint));
  prepared->WhereCount = info->nConstraint;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    auto& w = prepared->Where[size_t(i)];
    const uint8_t op = OperatorOf(c.op);
    // SQLite uses column -1 for the rowid, so -2 can stand for neither a column nor the rowid. The
    // slot is kept rather than skipped so that slot i still matches constraint i.
    w.Column = c.usable && op != 0xFF ? c.iColumn : -2;
    w.Operation = op == 0xFF ? 0 : op;
    source[size_t(i)] = i;
  }
  prepared->OrderByCount = info->nOrderBy;
  for (int i = 0; i < info->nOrderBy; ++i) {
    prepared->OrderBy[size_t(i)].Column = info->aOrderBy[i].iColumn;
    prepared->OrderBy[size_t(i)].Desc = info->aOrderBy[i].desc != 0;
  }
  bool ok = false;
  try {
    // Prepare answers inside the same record: it marks each constraint it wants a value for with
    // varAny and sets the cost and the omit flags read below.
    ok = TableOf(pVTab)->Prepare(*prepared);
  } catch (const std::exception& E) {
    SetError(pVTab, E.what());
  }
  if (!ok) {
    sqlite3_free(mem);
    return SQLITE_ERROR;
  }
  // The accepted constraints move to the front: the k-th is the k-th argument of xFilter.
  int accepted = 0;
  for (int i = 0; i < prepared->WhereCount; ++i) {
    const auto& w = prepared->Where[size_t(i)];
    if (w.Value.VType != varAny) continue;
    auto& usage = info->aConstraintUsage[source[size_t(i)]];
    // argvIndex counts from 1, and 0 means the value is not passed. With three constraints of
    // which the first and third are accepted, they get 1 and 2, slot 2 is copied to slot 1, and
    // WhereCount becomes 2. As accepted never exceeds i, no unread slot is overwritten.
    usage.argvIndex = accepted + 1;
    // With omit set, the engine may skip its own test of the constraint, so the cursor must apply
    // it exactly.
    usage.omit = w.OmitCheck;
    prepared->Where[size_t(accepted)] = w;
    ++accepted;
  }
  prepared->WhereCount = accepted;
  info->orderByConsumed = prepared->OmitOrderBy;
  info->estimatedCost = prepared->EstimatedCost;
  info->idxStr = static_cast<char*>(mem);
  // Passes ownership of the plan to the engine; from here on this code must not free it.
  info->needToFreeIdxStr = 1;
  return SQLITE_OK;
}

int xOpen(sqlite3_vtab* pVTab, sqlite3_vtab_cursor** ppCursor) {
  TSQLVirtualTable* table = TableOf(pVTab);
  TSQLVirtualTableCursorClass make = table->Module()->CursorClass();
  if (!make) return SQLITE_ERROR;
  auto* cur = static_cast<TVCursor*>(sqlite3_malloc(sizeof(TVCursor)));
  if (!cur) return SQLITE_NOMEM;
  std::memset(cur, 0, sizeof(TVCursor));
  try {
    // Cursor stays null when the factory throws or returns nothing, and the test below catches
    // both cases. The engine fills in base.pVtab itself after a successful xOpen.
    cur->Cursor = make(table).release();
  } catch (const std::exception& E) {
    SetError(pVTab, E.what());
  }
  if (!cur->Cursor) {
    sqlite3_free(cur);
    return SQLITE_ERROR;
  }
  *ppCursor = &cur->base;
  return SQLITE_OK;
}

int xClose(sqlite3_vtab_cursor* pCursor) {
  delete CursorOf(pCursor);
  sqlite3_free(pCursor);
  return SQLITE_OK;
}

int xFilter(sqlite3_vtab_cursor* pCursor, int, const char* idxStr, int argc, sqlite3_value** argv) {
  const auto* prepared = reinterpret_cast<const TSQLVirtualTablePrepared*>(idxStr);
  // xBestIndex numbered exactly WhereCount arguments, so any other count means that plan and
  // values do not belong together.
  if (!prepared || argc != prepared->WhereCount) return SQLITE_ERROR;
  // The plan is shared by every run of the statement: the values go into a copy.
  auto query = std::make_unique<TSQLVirtualTablePrepared>(*prepared);
  // Texts and blobs still point into argv, and query itself ends with this call, so Search has to
  // take what it needs before it returns.
  for (int i = 0; i < argc; ++i) ValueToVarData(argv[i], query->Where[size_t(i)].Value);
  try {
    return CursorOf(pCursor)->Search(*query) ? SQLITE_OK : SQLITE_ERROR;
  } catch (const std::exception& E) {
    SetError(pCursor->pVtab, E.what());
    return SQLITE_ERROR;
  }
}

// False means failure, not the end of the rows; the end is reported by xEof.
int xNext(sqlite3_vtab_cursor* pCursor) { return CursorOf(pCursor)->Next() ? SQLITE_OK : SQLITE_ERROR; }

int xEof(sqlite3_vtab_cursor* pCursor) { return CursorOf(pCursor)->HasData() ? 0 : 1; }

int xColumn(sqlite3_vtab_cursor* pCursor, sqlite3_context* ctx, int N) {
  // Negative numbers are kept out because Column takes -1 as a request for the row id, as xRowid
  // does.
  if (N < 0) return SQLITE_ERROR;
  TSQLVarData v;
  if (!CursorOf(pCursor)->Column(N, v) || !VarDataToResult(v, ctx)) return SQLITE_ERROR;
  return SQLITE_OK;
}

int xRowid(sqlite3_vtab_cursor* pCursor, sqlite3_int64* pRowid) {
  TSQLVarData v;
  if (!CursorOf(pCursor)->Column(-1, v)) return SQLITE_ERROR;
  switch (v.VType) {
    case plat::varInt64: *pRowid = v.VInt64; return SQLITE_OK;
    // The fraction is cut off, so 12.9 gives 12.
    case plat::varDouble: *pRowid = static_cast<sqlite3_int64>(v.VDouble); return SQLITE_OK;
    // Currency is held as an integer scaled by 10000: 125000 stands for 12.5 and gives 12.
    case plat::varCurrency: *pRowid = v.VInt64 / 10000; return SQLITE_OK;
    case plat::varString: *pRowid = UTF8ToInt64(RawUTF8(v.VText ? v.VText : "", v.VLength).c_str()); return SQLITE_OK;
    default: return SQLITE_ERROR;
  }
}

int xUpdate(sqlite3_vtab* pVTab, int argc, sqlite3_value** argv, sqlite3_int64* pRowid) {
  // The argument count selects the operation: 1 is a delete, and otherwise a NULL argv[0] is an
  // insert and a row id there an update. argv[1] is the new row id and the columns follow, so an
  // update of a two-column table has argc 4 and fills two values.
  if (argc < 1) return SQLITE_ERROR;
  auto rowIdOf = [](sqlite3_value* v, int64_t& id, bool& isNull) {
    const int t = sqlite3_value_type(v);
    isNull = t == SQLITE_NULL;
    id = isNull ? 0 : sqlite3_value_int64(v);
    // Row ids must be integers or NULL; text or a float is refused instead of being converted.
    return isNull || t == SQLITE_INTEGER;
  };
  int64_t oldID = 0, newID = 0;
  bool oldNull = true, newNull = true;
  if (!rowIdOf(argv[0], oldID, oldNull)) return SQLITE_ERROR;
  if (argc > 1 && !rowIdOf(argv[1], newID, newNull)) return SQLITE_ERROR;
  TSQLVirtualTable* table = TableOf(pVTab);
  try {
    if (argc == 1) return table->Delete(oldID) ? SQLITE_OK : SQLITE_ERROR;
    std::vector<TSQLVarData> values(static_cast<size_t>(argc - 2));
    for (int i = 2; i < argc; ++i) ValueToVarData(argv[i], values[size_t(i - 2)]);
    // A NULL new row id leaves the row under its old one.
    if (!oldNull) return table->Update(oldID, newNull ? oldID : newID, values) ? SQLITE_OK : SQLITE_ERROR;
    int64_t inserted = 0;
    // newID is 0 when the statement named no row id. The id the table reports back is what the
    // engine then uses for the new row.
    if (!table->Insert(newID, values, inserted)) return SQLITE_ERROR;
    *pRowid = inserted;
    return SQLITE_OK;
  } catch (const std::exception& E) {
    SetError(pVTab, E.what());
    return SQLITE_ERROR;
  }
}

// SavePoint matters just for the three savepoint callbacks; the others pass the default 0.
int Transaction(sqlite3_vtab* pVTab, TSQLVirtualTableTransaction State, int SavePoint = 0) {
  return TableOf(pVTab)->Transaction(State, SavePoint) ? SQLITE_OK : SQLITE_ERROR;
}
int xBegin(sqlite3_vtab* p) { return Transaction(p, vttBegin); }
int xSync(sqlite3_vtab* p) { return Transaction(p, vttSync); }
int xCommit(sqlite3_vtab* p) { return Transaction(p, vttCommit); }
int xRollback(sqlite3_vtab* p) { return Transaction(p, vttRollBack); }
int xSavepoint(sqlite3_vtab* p, int n) { return Transaction(p, vttSavePoint, n); }
int xRelease(sqlite3_vtab* p, int n) { return Transaction(p, vttRelease, n); }
int xRollbackTo(sqlite3_vtab* p, int n) { return Transaction(p, vttRollBackTo, n); }

int xRename(sqlite3_vtab* pVTab, const char* zNew) {
  return TableOf(pVTab)->Rename(zNew ? zNew : "") ? SQLITE_OK : SQLITE_ERROR;
}

}  // namespace

// The connection frees a module it took; a module it refused stays with its creator.
void ReleaseVirtualTableModule(void* p) {
  auto* module = static_cast<TSQLVirtualTableModuleSQLite3*>(p);
  if (module->fAttached) delete module;
}

namespace {

}  // namespace

// ---- modules ---------------------------------------------------------------------------------------------

TSQLVirtualTableModuleSQLite3::~TSQLVirtualTableModuleSQLite3() {
  // The cast gives null for a missing server or one of another class, and then nobody needs
  // telling.
  if (auto* server = dynamic_cast<TSQLRestServerDB*>(fServer))
    server->ForgetVirtualTableModule(this);
}

void TSQLVirtualTableModuleSQLite3::Attach(TSQLDatabase* aDB) {
  // Set before registration because xCreate compares this database's handle with the connection
  // calling it.
  fDB = aDB;
  // The engine keeps a pointer to this struct instead of copying it, so it lives in the module
  // object. Callbacks left null count as not supported.
  fModule = sqlite3_module{};
  fModule.iVersion = 1;
  fModule.xCreate = &xCreate;
  // The same function serves a new table and one found again when the database is reopened, so the
  // table object is not told which case it is in.
  fModule.xConnect = &xCreate;
  fModule.xBestIndex = &xBestIndex;
  fModule.xDisconnect = &xDisconnect;
  fModule.xDestroy = &xDestroy;
  fModule.xOpen = &xOpen;
  fModule.xClose = &xClose;
  fModule.xFilter = &xFilter;
  fModule.xNext = &xNext;
  fModule.xEof = &xEof;
  fModule.xColumn = &xColumn;
  fModule.xRowid = &xRowid;
  const TSQLVirtualTableFeatures f = fFeatures.Features;
  // Without xUpdate the engine treats the table as read-only, and the transaction and savepoint
  // callbacks are left out as well.
  if (f.Contains(vtWrite)) {
    fModule.xUpdate = &xUpdate;
    fModule.xRename = &xRename;
    if (f.Contains(vtTransaction)) {
      fModule.xBegin = &xBegin;
      fModule.xSync = &xSync;
      fModule.xCommit = &xCommit;
      fModule.xRollback = &xRollback;
    }
    if (f.Contains(vtSavePoint)) {
      // The engine looks at the savepoint callbacks only from version 2 of the struct on.
      fModule.iVersion = 2;
      fModule.xSavepoint = &xSavepoint;
      fModule.xRelease = &xRelease;
      fModule.xRollbackTo = &xRollbackTo;
    }
  }
  // SQLite calls the release function even when registration fails. The flag is still false at
  // that moment, so the module is not deleted there and its creator can dispose of it once; it
  // turns true only after success.
  fAttached = false;
  SQLite3Check(aDB->DB(),
               sqlite3_create_module_v2(aDB->DB(), fModuleName.c_str(), &fModule, this, &ReleaseVirtualTableModule));
  fAttached = true;
}

std::string TSQLVirtualTableModuleSQLite3::FileName(const RawUTF8& aTableName) const {
  if (!fFilePath.empty()) return TSQLVirtualTableModule::FileName(aTableName);
  if (!fDB || fDB->FileName().empty() || plat::SameTextAscii(fDB->FileName(), ":memory:")) return std::string();
  // For a database "/data/main.db3", table "Log" and extension "csv" the result is
  // "/data/Log.csv"; a database name without a folder gives just "Log.csv".
  const std::filesystem::path folder = std::filesystem::path(fDB->FileName()).parent_path();
  const std::string name = aTableName + "." + fFeatures.FileExtension;
  return folder.empty() ? name : (folder / name).string();
}

TSQLVirtualTableModuleServerDB::TSQLVirtualTableModuleServerDB(const TSQLVirtualTableClass* aClass,
                                                               TSQLRestServer* aServer)
    : TSQLVirtualTableModuleSQLite3(aClass, aServer) {
  auto* server = dynamic_cast<TSQLRestServerDB*>(aServer);
  if (!server || !server->DB())
    throw EBusinessLayerException(FormatUTF8("%.Create expects a DB Server", {ObjectClassName(this)}));
  // Last step, since success hands the object to the connection. If it throws, the connection has
  // not taken the module and the unwinding constructor destroys the base part once.
  Attach(server->DB());
}

}  // namespace kor
