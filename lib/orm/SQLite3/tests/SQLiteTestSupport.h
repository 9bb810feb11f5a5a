#pragma once
// Helpers of the SQLite layer's tests: raw engine access for checks that must not go through the
// layer, and the sqlite3 command-line tool.

#include <sqlite3.h>

#include <string>

#include "testsupport/TestSupport.h"

namespace ormtest {

// Column 0 of the first row as text through the raw engine ("<null>" for NULL, "<error: ...>" when
// the statement fails).
inline std::string RawQuery(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return "<error: " + std::string(sqlite3_errmsg(db)) + ">";
  std::string out = "<no row>";
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "<null>";
  } else if (rc != SQLITE_DONE) {
    out = "<error: " + std::string(sqlite3_errmsg(db)) + ">";
  }
  sqlite3_finalize(st);
  return out;
}

// Number of statements of a connection that are not finalised.
inline int OpenStatements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

// The sqlite3 tool's output for one statement on a file (standard error folded in).
inline qmtest::CommandResult Sqlite3Tool(const std::string& file, const std::string& sql) {
  return qmtest::Run("sqlite3 " + qmtest::ShellQuote(file) + " " + qmtest::ShellQuote(sql) + " 2>&1");
}

}  // namespace ormtest
