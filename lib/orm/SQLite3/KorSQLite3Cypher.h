#pragma once
// Page encryption of database files opened with a password.
//
// The key table (16,384 bytes) is derived from the password P of n >= 1 bytes:
//   b := (P[0] x (n - 1) + 5) mod 256;
//   for i := 0 to 16383: table[i] := b xor P[i mod n]; b := (b x 3 + i) mod 256.
// Every transfer of the main database file that starts at file offset 1,024 or later has each byte
// at offset o XORed with table[o mod 16384]; a transfer starting below 1,024 is left plain, so the
// first page stays readable. Journals, WAL and temporary files are never transformed.
//
// The transform sits in a VFS that wraps the default one; a connection opened through it reads and
// writes plainly until its main file is attached to a key table. The process-wide registry keeps
// one table per file (device and inode): a second connection with a password to a file already
// registered uses the first table.

#include <cstddef>
#include <cstdint>

#include "lib/orm/KorTypes.h"
#include "lib/orm/SQLite3/KorSQLite3.h"

namespace kor {

inline constexpr size_t SQLite3CypherTableSize = 16384;
inline constexpr int64_t SQLite3CypherPlainBytes = 1024;

// The key table of a password; empty for an empty password.
RawByteString SQLite3CypherTable(const RawUTF8& aPassword);
// XORs Len bytes that lie at file offset Offset with the table (nothing below 1,024).
void SQLite3CypherTransform(const uint8_t* Table, uint8_t* Buffer, size_t Len, int64_t Offset);

// The name of the wrapping VFS, registered with the engine on first use.
const char* SQLite3CypherVFSName();

// The identity of a connection's main database file in the registry.
struct TSQLCypherKey {
  uint64_t Device = 0;
  uint64_t Inode = 0;
};

enum class TSQLCypherAttach { caNone, caAdded, caReused };
// Attaches the main database file of DB (opened through the VFS) to Table, or to the table already
// registered for that file. caNone when the file was not opened through the VFS.
TSQLCypherAttach SQLite3CypherAttach(TSQLite3DB DB, const RawByteString& Table);
// The registry key of DB's main file; false when it has none (not opened through the VFS).
bool SQLite3CypherKeyOf(TSQLite3DB DB, TSQLCypherKey& Key);
// Drops one use of the entry; true when it was the last and the entry is gone.
bool SQLite3CypherRelease(const TSQLCypherKey& Key);
// Entries in the registry.
size_t SQLite3CypherRegistryCount();
// Empties the registry (at unit end).
void SQLite3CypherClearRegistry();

}  // namespace kor
