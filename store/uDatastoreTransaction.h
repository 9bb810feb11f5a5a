#pragma once
// The event store's one transaction for a write (TDataStore::InTransaction), shared by the sources of
// its writes (uDatastore.cpp, uDatastoreAlarms.cpp, uDatastoreCharges.cpp) and by nothing else: an
// immediate transaction on the server's connection, committed when the write's body returns, rolled
// back when it or the commit fails, and joined by the writes inside WriteTogether's. Runs under the
// store's mutex, taking the connection's lock inside it.

#include <sqlite3.h>

#include "store/uConnectionLock.h"
#include "store/uDatastore.h"

template <class F>
auto TDataStore::InTransaction(const TWhatFailed& aWhat, F&& aBody) {
  if (fTogether) {
    // Inside WriteTogether's transaction, which commits or rolls back all of its writes.
    auto result = aBody();
    NoteOwnChangesInside();
    return result;
  }
  kor::TSQLDatabase* db = fDatabase->DB();
  TConnectionReadLock dbLock(db);
  sqlite3* const h = db->DB();
  if (!h) throw EStoreWrite(aWhat("the event store is not open"), SQLITE_CANTOPEN);
  auto failed = [&](int aCode) {
    return EStoreWrite(aWhat(sqlite3_errmsg(h)), aCode == SQLITE_OK ? SQLITE_ERROR : aCode, sqlite3_system_errno(h));
  };
  // A transaction that someone else began on the connection would take this write with it.
  if (!sqlite3_get_autocommit(h)) throw EStoreWrite(aWhat("a transaction is open on the connection"), SQLITE_BUSY);
  // The writer's transactions do not wait for another program's lock while they hold the store:
  // they fail at once and the writer tries again with the store let go.
  struct TNoWait {
    sqlite3* h;
    int32_t restore;
    ~TNoWait() {
      if (h) sqlite3_busy_timeout(h, restore);
    }
  } noWait{fWriterNoWait ? h : nullptr, db->BusyTimeout()};
  if (fWriterNoWait) sqlite3_busy_timeout(h, 0);
  CheckOwnChanges();
  if (Run(h, osBegin) != SQLITE_OK) throw failed(sqlite3_extended_errcode(h));
  // Ends the transaction without this write. The engine rolls back by itself after some failures
  // (a full disk, an I/O error); a second rollback, or a commit, would only fail again.
  auto rollBack = [&] {
    if (!sqlite3_get_autocommit(h)) Run(h, osRollback);
    // The remembered alarms may hold what the rollback took back.
    fOpenTrusted = false;
  };
  try {
    auto result = aBody();
    if (sqlite3_get_autocommit(h)) throw EStoreWrite(aWhat("the engine ended the transaction"), SQLITE_ABORT);
    if (Run(h, osCommit) != SQLITE_OK) {
      const EStoreWrite e = failed(sqlite3_extended_errcode(h));
      rollBack();
      throw e;
    }
    NoteOwnChanges();
    return result;
  } catch (...) {
    rollBack();
    throw;
  }
}
