#pragma once
// The lock of one of the store's connections (the framework's database lock), for statements of the
// store's own on it beside the framework's. Taken under the store's mutex, never the other way.

#include "lib/orm/SQLite3/KorSQLite3.h"

// The engine's "database is busy or locked" result codes (extended codes included).
inline bool StoreBusyCode(int aCode) { return (aCode & 0xFF) == SQLITE_BUSY || (aCode & 0xFF) == SQLITE_LOCKED; }

class TConnectionReadLock {
 public:
  explicit TConnectionReadLock(kor::TSQLDatabase* aDB) : fDB(aDB) { fDB->Lock(kor::RawUTF8("SELECT")); }
  ~TConnectionReadLock() { fDB->UnLock(); }
  TConnectionReadLock(const TConnectionReadLock&) = delete;
  TConnectionReadLock& operator=(const TConnectionReadLock&) = delete;

 private:
  kor::TSQLDatabase* fDB;
};
