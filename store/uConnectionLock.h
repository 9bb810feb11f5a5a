#pragma once
// The lock of one of the store's connections (the framework's database lock), for statements of the
// store's own on it beside the framework's. Taken under the store's mutex, never the other way.

#include "lib/orm/SQLite3/KorSQLite3.h"

class TConnectionReadLock {
 public:
  explicit TConnectionReadLock(kor::TSQLDatabase* aDB) : fDB(aDB) { fDB->Lock(kor::RawUTF8("SELECT")); }
  ~TConnectionReadLock() { fDB->UnLock(); }
  TConnectionReadLock(const TConnectionReadLock&) = delete;
  TConnectionReadLock& operator=(const TConnectionReadLock&) = delete;

 private:
  kor::TSQLDatabase* fDB;
};
