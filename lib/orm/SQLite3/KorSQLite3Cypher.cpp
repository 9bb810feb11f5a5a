/*
 * Derives a key table from a password and XORs it into a database's main file as the bytes pass
 * through a VFS layered over SQLite's default one. VfsOpen gives each file a wrapper around the
 * real one; reads are transformed after the real read and writes before the real write, since a
 * second XOR undoes the first. SQLite3CypherAttach turns this on for an open connection, so it has
 * to run before the first statement touches the file. Tables come from a registry that counts its
 * users per file, and each successful attach is to be paired with one SQLite3CypherRelease.
 */
#include "lib/orm/SQLite3/KorSQLite3Cypher.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kor {

RawByteString SQLite3CypherTable(const RawUTF8& aPassword) {
  RawByteString table;
  const size_t n = aPassword.size();
  if (n == 0) return table;
  table.resize(SQLite3CypherTableSize);
  const auto* p = reinterpret_cast<const uint8_t*>(aPassword.data());
  // For the password "ab", n is 2 and b starts at 97 x 1 + 5 = 102, so table[0] is 102 xor 97 = 7.
  // Then b becomes 306 mod 256 = 50 and table[1] is 50 xor 98 = 80. Existing files can only be
  // read if each step stays exactly as it is.
  uint32_t b = (static_cast<uint32_t>(p[0]) * static_cast<uint32_t>(n - 1) + 5) & 0xFF;
  for (size_t i = 0; i < SQLite3CypherTableSize; ++i) {
    table[i] = static_cast<char>(static_cast<uint8_t>(b ^ p[i % n]));
    b = (b * 3 + static_cast<uint32_t>(i)) & 0xFF;
  }
  return table;
}

// Applying it twice at the same offset restores the bytes, so the same routine serves reading and
// writing. The start of the transfer decides for all of it: with 4,096-byte pages the first page,
// at offset 0, is left plain to its end.
void SQLite3CypherTransform(const uint8_t* Table, uint8_t* Buffer, size_t Len, int64_t Offset) {
  if (!Table || Offset < SQLite3CypherPlainBytes) return;
  // The mask equals a modulo only because the table size is a power of two. A transfer of 16,384
  // bytes at offset 20,480 starts at index 4,096, takes 12,288 bytes up to the table's end, then
  // 4,096 more from index 0.
  size_t idx = static_cast<size_t>(Offset) & (SQLite3CypherTableSize - 1);
  while (Len > 0) {
    size_t n = std::min(Len, SQLite3CypherTableSize - idx);
    const uint8_t* t = Table + idx;
    for (size_t k = 0; k < n; ++k) Buffer[k] ^= t[k];
    Buffer += n;
    Len -= n;
    idx = 0;
  }
}

namespace {

// ---- registry ----------------------------------------------------------------------------------

// One encrypted file: its identity and its key table, with the number of connections using it.
struct TSQLCypher {
  TSQLCypherKey Handle;
  std::shared_ptr<const RawByteString> CypherBuf;
  int32_t Uses = 0;
};
using TSQLCypherDynArray = std::vector<TSQLCypher>;

// Lock guards both the list and the Uses counts inside it. Reads and writes of pages do not take
// it; they go through the pointer in CypherState.
struct Registry {
  std::mutex Lock;
  TSQLCypherDynArray Entries;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives to the end of the process: files may close late
  return *r;
}

bool SameKey(const TSQLCypherKey& a, const TSQLCypherKey& b) { return a.Device == b.Device && a.Inode == b.Inode; }

// ---- the wrapping file -------------------------------------------------------------------------

struct CypherState {
  // Set by VfsOpen for a main database file whose identity could be read. Without it the file
  // cannot be attached and stays plain.
  bool HasKey = false;
  TSQLCypherKey Key;
  std::shared_ptr<const RawByteString> Owner;  // keeps the table alive while the file is open
  // Points into the bytes held by Owner; null means that transfers pass unchanged.
  std::atomic<const uint8_t*> Table{nullptr};
  std::vector<uint8_t> Scratch;  // the transformed copy of a write
};

// Base has to be the first member: SQLite hands back a sqlite3_file pointer and CF casts it
// straight to this type.
struct CypherFile {
  sqlite3_file Base;
  CypherState* State;
  sqlite3_file* Real;
};

// The real file's structure lies in the same block, after the wrapper, at a multiple of 16. With
// 8-byte pointers the wrapper takes 24 bytes and this gives 32.
constexpr size_t RealOffset = (sizeof(CypherFile) + 15) & ~size_t(15);

sqlite3_vfs* BaseVFS(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
CypherFile* CF(sqlite3_file* f) { return reinterpret_cast<CypherFile*>(f); }
sqlite3_file* RealOf(sqlite3_file* f) { return CF(f)->Real; }

// Deleting the state drops only this file's share of the table. The registry's use count is
// separate and is lowered by SQLite3CypherRelease.
int FileClose(sqlite3_file* f) {
  CypherFile* cf = CF(f);
  int rc = cf->Real->pMethods ? cf->Real->pMethods->xClose(cf->Real) : SQLITE_OK;
  delete cf->State;
  cf->State = nullptr;
  return rc;
}

int FileRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  CypherFile* cf = CF(f);
  int rc = cf->Real->pMethods->xRead(cf->Real, buf, amt, off);
  const uint8_t* table = cf->State->Table.load(std::memory_order_acquire);
  if (!table || off < SQLite3CypherPlainBytes || amt <= 0) return rc;
  if (rc == SQLITE_OK) {
    SQLite3CypherTransform(table, static_cast<uint8_t*>(buf), static_cast<size_t>(amt), off);
  } else if (rc == SQLITE_IOERR_SHORT_READ) {
    // Only the bytes that were on disk are transformed; the engine reads the rest as zeros.
    sqlite3_int64 size = 0;
    // For 4,096 bytes asked at offset 8,192 of a 10,240-byte file, got is 2,048. Transforming the
    // zero-filled rest as well would turn its zeros into table bytes.
    if (cf->Real->pMethods->xFileSize(cf->Real, &size) == SQLITE_OK && size > off) {
      size_t got = static_cast<size_t>(std::min<sqlite3_int64>(size - off, amt));
      SQLite3CypherTransform(table, static_cast<uint8_t*>(buf), got, off);
    }
  }
  return rc;
}

int FileWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  CypherFile* cf = CF(f);
  const uint8_t* table = cf->State->Table.load(std::memory_order_acquire);
  if (!table || off < SQLite3CypherPlainBytes || amt <= 0)
    return cf->Real->pMethods->xWrite(cf->Real, buf, amt, off);
  // The engine keeps its plain page: the transform works on a copy.
  std::vector<uint8_t>& s = cf->State->Scratch;
  // The buffer grows to the largest write seen and is then reused, which spares an allocation per
  // page.
  if (s.size() < static_cast<size_t>(amt)) s.resize(static_cast<size_t>(amt));
  std::memcpy(s.data(), buf, static_cast<size_t>(amt));
  SQLite3CypherTransform(table, s.data(), static_cast<size_t>(amt), off);
  return cf->Real->pMethods->xWrite(cf->Real, s.data(), amt, off);
}

int FileTruncate(sqlite3_file* f, sqlite3_int64 size) { return RealOf(f)->pMethods->xTruncate(RealOf(f), size); }
int FileSync(sqlite3_file* f, int flags) { return RealOf(f)->pMethods->xSync(RealOf(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); }
int FileLock(sqlite3_file* f, int lock) { return RealOf(f)->pMethods->xLock(RealOf(f), lock); }
int FileUnlock(sqlite3_file* f, int lock) { return RealOf(f)->pMethods->xUnlock(RealOf(f), lock); }
int FileCheckReservedLock(sqlite3_file* f, int* out) {
  return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); }
int FileSectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int FileDeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
// The shared-memory calls, which WAL mode needs, exist from version 2 of the method table on, so
// the real file's version is checked before the pointer is read.
int FileShmMap(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** pp) {
  sqlite3_file* r = RealOf(f);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmMap) return SQLITE_IOERR;
  return r->pMethods->xShmMap(r, pg, pgsz, extend, pp);
}
int FileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = RealOf(f);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmLock) return SQLITE_IOERR;
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void FileShmBarrier(sqlite3_file* f) {
  sqlite3_file* r = RealOf(f);
  if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier) r->pMethods->xShmBarrier(r);
}
int FileShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* r = RealOf(f);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmUnmap) return SQLITE_OK;
  return r->pMethods->xShmUnmap(r, deleteFlag);
}

// Version 2: no memory-mapped access, so that every page goes through FileRead.
const sqlite3_io_methods CypherMethods = {
    2,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    FileShmMap,
    FileShmLock,
    FileShmBarrier,
    FileShmUnmap,
    nullptr,
    nullptr,
};

// ---- the VFS -----------------------------------------------------------------------------------

int VfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  CypherFile* cf = CF(file);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the wrapper
  // is complete. The same rule explains the close of the real file below when its own open fails.
  cf->Base.pMethods = nullptr;
  cf->State = nullptr;
  cf->Real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset);
  cf->Real->pMethods = nullptr;
  sqlite3_vfs* base = BaseVFS(vfs);
  int rc = base->xOpen(base, name, cf->Real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (cf->Real->pMethods) cf->Real->pMethods->xClose(cf->Real);
    cf->Real->pMethods = nullptr;
    return rc;
  }
  // The non-throwing form matters because the caller is C code, through which no exception may
  // pass.
  auto* state = new (std::nothrow) CypherState;
  if (!state) {
    cf->Real->pMethods->xClose(cf->Real);
    return SQLITE_NOMEM;
  }
  // The identity is read after the real open, since that is what creates a new file. Journals and
  // other kinds of file lack the flag and so never get a key.
  if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
    struct stat st;
    if (::stat(name, &st) == 0) {
      state->HasKey = true;
      state->Key.Device = static_cast<uint64_t>(st.st_dev);
      state->Key.Inode = static_cast<uint64_t>(st.st_ino);
    }
  }
  cf->State = state;
  cf->Base.pMethods = &CypherMethods;
  return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return BaseVFS(vfs)->xDelete(BaseVFS(vfs), name, syncDir);
}
int VfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return BaseVFS(vfs)->xAccess(BaseVFS(vfs), name, flags, out);
}
int VfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return BaseVFS(vfs)->xFullPathname(BaseVFS(vfs), name, n, out);
}
void* VfsDlOpen(sqlite3_vfs* vfs, const char* name) { return BaseVFS(vfs)->xDlOpen(BaseVFS(vfs), name); }
void VfsDlError(sqlite3_vfs* vfs, int n, char* msg) { BaseVFS(vfs)->xDlError(BaseVFS(vfs), n, msg); }
void (*VfsDlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return BaseVFS(vfs)->xDlSym(BaseVFS(vfs), h, sym);
}
void VfsDlClose(sqlite3_vfs* vfs, void* h) { BaseVFS(vfs)->xDlClose(BaseVFS(vfs), h); }
int VfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return BaseVFS(vfs)->xRandomness(BaseVFS(vfs), n, out); }
int VfsSleep(sqlite3_vfs* vfs, int us) { return BaseVFS(vfs)->xSleep(BaseVFS(vfs), us); }
int VfsCurrentTime(sqlite3_vfs* vfs, double* t) { return BaseVFS(vfs)->xCurrentTime(BaseVFS(vfs), t); }
int VfsGetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return BaseVFS(vfs)->xGetLastError(BaseVFS(vfs), n, out);
}
// A base VFS of version 1 offers only the time in days, which is converted to milliseconds: day
// 2440587.5 becomes 210866760000000.
int VfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* t) {
  sqlite3_vfs* base = BaseVFS(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64) return base->xCurrentTimeInt64(base, t);
  double d = 0;
  int rc = base->xCurrentTime(base, &d);
  *t = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

// The static initialiser runs once, even when threads race to it. The object is never freed
// because the engine keeps the pointer after registration.
sqlite3_vfs* TheVFS() {
  static sqlite3_vfs* vfs = [] {
    sqlite3_initialize();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    auto* v = new sqlite3_vfs;
    std::memset(v, 0, sizeof(*v));
    v->iVersion = 2;
    // SQLite allocates this many bytes per open file, so it must cover the wrapper and the real
    // file's structure behind it.
    v->szOsFile = static_cast<int>(RealOffset) + base->szOsFile;
    v->mxPathname = base->mxPathname;
    v->zName = "kor-cypher";
    v->pAppData = base;
    v->xOpen = VfsOpen;
    v->xDelete = VfsDelete;
    v->xAccess = VfsAccess;
    v->xFullPathname = VfsFullPathname;
    v->xDlOpen = VfsDlOpen;
    v->xDlError = VfsDlError;
    v->xDlSym = VfsDlSym;
    v->xDlClose = VfsDlClose;
    v->xRandomness = VfsRandomness;
    v->xSleep = VfsSleep;
    v->xCurrentTime = VfsCurrentTime;
    v->xGetLastError = VfsGetLastError;
    v->xCurrentTimeInt64 = VfsCurrentTimeInt64;
    // The 0 keeps the default VFS as it is: only connections that name this one are wrapped.
    sqlite3_vfs_register(v, 0);
    return v;
  }();
  return vfs;
}

CypherFile* MainFileOf(TSQLite3DB DB) {
  if (!DB) return nullptr;
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(DB, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f) return nullptr;
  // Comparing the method table proves that the file is a wrapper; without this check CF would cast
  // some other VFS's structure.
  if (f->pMethods != &CypherMethods) return nullptr;
  return CF(f);
}

}  // namespace

// Asking for the name is what registers the VFS, so the name should be obtained here before an
// open uses it.
const char* SQLite3CypherVFSName() { return TheVFS()->zName; }

TSQLCypherAttach SQLite3CypherAttach(TSQLite3DB DB, const RawByteString& Table) {
  CypherFile* cf = MainFileOf(DB);
  if (!cf || !cf->State || !cf->State->HasKey || Table.size() != SQLite3CypherTableSize)
    return TSQLCypherAttach::caNone;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.Lock);
  TSQLCypherAttach result = TSQLCypherAttach::caReused;
  // When the file is already registered, the caller's Table is ignored in favour of the stored
  // one, so all connections to the file transform alike.
  auto it = std::find_if(r.Entries.begin(), r.Entries.end(),
                         [&](const TSQLCypher& e) { return SameKey(e.Handle, cf->State->Key); });
  if (it == r.Entries.end()) {
    r.Entries.push_back(TSQLCypher{cf->State->Key, std::make_shared<const RawByteString>(Table), 0});
    it = r.Entries.end() - 1;
    result = TSQLCypherAttach::caAdded;
  }
  ++it->Uses;
  cf->State->Owner = it->CypherBuf;
  // Owner is set first so that the bytes outlive the pointer. The release store pairs with the
  // acquire loads in FileRead and FileWrite.
  cf->State->Table.store(reinterpret_cast<const uint8_t*>(it->CypherBuf->data()), std::memory_order_release);
  return result;
}

// Success means that the file has an identity, not that it has been attached.
bool SQLite3CypherKeyOf(TSQLite3DB DB, TSQLCypherKey& Key) {
  CypherFile* cf = MainFileOf(DB);
  if (!cf || !cf->State || !cf->State->HasKey) return false;
  Key = cf->State->Key;
  return true;
}

// With two connections on a file, the first call lowers Uses from 2 to 1 and returns false; the
// second removes the entry and returns true. An unknown key also returns false.
bool SQLite3CypherRelease(const TSQLCypherKey& Key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.Lock);
  auto it = std::find_if(r.Entries.begin(), r.Entries.end(), [&](const TSQLCypher& e) { return SameKey(e.Handle, Key); });
  if (it == r.Entries.end()) return false;
  if (--it->Uses > 0) return false;
  r.Entries.erase(it);
  return true;
}

size_t SQLite3CypherRegistryCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.Lock);
  return r.Entries.size();
}

// Files still open keep their table through Owner and go on working; a later release of their key
// finds nothing and returns false.
void SQLite3CypherClearRegistry() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.Lock);
  r.Entries.clear();
}

}  // namespace kor
