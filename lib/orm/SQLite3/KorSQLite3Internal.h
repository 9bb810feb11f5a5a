#pragma once
// What the units of the SQLite layer share among themselves.

#include "lib/orm/SQLite3/KorSQLite3.h"

namespace kor {

// Registers the collations SYSTEMNOCASE, ISO8601, WIN32CASE, WIN32NOCASE and the SQL functions
// MOD, SOUNDEX, SOUNDEXFR, SOUNDEXES, RANK, CONCAT and the *DYNARRAYCONTAINS family on a
// connection. Returns 0 or the first engine error code.
int SQLite3RegisterBuiltIns(TSQLite3DB DB);

}  // namespace kor
