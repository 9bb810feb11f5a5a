// Page encryption of database files opened with a password.

#include <gtest/gtest.h>

#include <string>

#include "lib/orm/KorLog.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "lib/orm/SQLite3/KorSQLite3Cypher.h"
#include "SQLiteTestSupport.h"

using namespace kor;

namespace {

// The key table written out from its definition, independently of the layer.
std::string KeyTable(const std::string& p) {
  std::string t(16384, '\0');
  // The password must not be empty, as its first byte seeds the sequence. For "w" (119) the seed
  // is 119 * 0 + 5 = 5, so the table starts with 5 ^ 119 = 114. The next b is 5 * 3 + 0 = 15,
  // giving 15 ^ 119 = 120. Bytes are read as unsigned, which matters for the accented letter used
  // below.
  unsigned b = (static_cast<unsigned char>(p[0]) * (p.size() - 1) + 5) % 256;
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<char>(b ^ static_cast<unsigned char>(p[i % p.size()]));
    b = (b * 3 + i) % 256;
  }
  return t;
}

// The same statements on a plain file and on one with a password give the same pages.
void Fill(TSQLDatabase& db) {
  db.ExecuteAll(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
      "CREATE INDEX tn ON t(name);");
  // One transaction spares a disk sync for each of the 400 inserts. The contents depend only on i,
  // so two files filled this way can be compared byte by byte.
  db.TransactionBegin();
  for (int i = 0; i < 400; ++i)
    db.Execute("INSERT INTO t(name, data) VALUES('row " + std::to_string(i) + "', zeroblob(" +
               std::to_string(50 + i % 300) + "))");
  db.Commit();
}

// GoogleTest builds a new fixture for each test, so two tests can use the same file name without
// meeting.
class CypherTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return (dir / name).string(); }
  qmtest::TempDir dir;
};

TEST_F(CypherTest, PagesFromOffset1024AreXoredWithTheKeyTable) {
  {
    // The inner block closes both databases, so their pages are complete on disk before the files
    // are read.
    TSQLDatabase plain(File("plain.db3"));
    Fill(plain);
    TSQLDatabase secret(File("secret.db3"), "s3cr\xC3\xA9t");
    EXPECT_TRUE(secret.Encrypted());
    Fill(secret);
  }
  const std::string p = qmtest::ReadFile(File("plain.db3"));
  const std::string s = qmtest::ReadFile(File("secret.db3"));
  ASSERT_EQ(p.size(), s.size());
  ASSERT_GT(p.size(), 8 * 4096u);  // long enough for the table to repeat
  const std::string key = KeyTable("s3cr\xC3\xA9t");
  EXPECT_EQ(RawByteString(key), SQLite3CypherTable("s3cr\xC3\xA9t"));
  // The first page is written from offset 0 and stays plain, the first 1,024 bytes in particular.
  EXPECT_EQ(s.substr(0, 4096), p.substr(0, 4096));
  size_t differing = 0;
  for (size_t o = 4096; o < p.size(); ++o) {
    // The key byte depends on the absolute offset in the file, not on the position in the page,
    // and repeats after 16,384 bytes.
    ASSERT_EQ(static_cast<char>(p[o] ^ key[o % 16384]), s[o]) << "offset " << o;
    differing += p[o] != s[o];
  }
  // A byte stays the same where the key byte is 0, so the check asks for more than nine tenths and
  // not for every byte.
  EXPECT_GT(differing, (p.size() - 4096) * 9 / 10);
  // The same plain page at offsets 4,096 and 20,480 gives the same bytes on disk.
  std::string page(4096, 'Q');
  std::string at4096 = page, at20480 = page;
  SQLite3CypherTransform(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<uint8_t*>(at4096.data()),
                         page.size(), 4096);
  SQLite3CypherTransform(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<uint8_t*>(at20480.data()),
                         page.size(), 20480);
  EXPECT_EQ(at4096, at20480);
  EXPECT_NE(at4096, page);
  // Below 1,024 nothing changes; a transfer across the table's end wraps to its start.
  std::string low = page;
  // Offsets 512 to 1,023, the last stretch that stays plain.
  SQLite3CypherTransform(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<uint8_t*>(low.data()), 512, 512);
  EXPECT_EQ(low, page);
  // XOR with zeros yields the key bytes themselves, which makes the wrap directly visible.
  std::string wrap(100, '\0');
  SQLite3CypherTransform(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<uint8_t*>(wrap.data()), 100,
                         16384 * 3 - 50);
  EXPECT_EQ(wrap, key.substr(16384 - 50) + key.substr(0, 50));
}

TEST_F(CypherTest, TheToolCannotReadItButTheLayerCan) {
  QM_REQUIRE_TOOL("sqlite3");
  const std::string f = File("secret.db3");
  {
    TSQLDatabase db(f, "password");
    Fill(db);
  }
  // Closing the last database on a file removes its registry entry.
  EXPECT_EQ(SQLite3CypherRegistryCount(), 0u);
  auto check = ormtest::Sqlite3Tool(f, "PRAGMA integrity_check");
  EXPECT_NE(check.output, "ok\n");
  auto rows = ormtest::Sqlite3Tool(f, "SELECT count(*), max(name) FROM t");
  // row 99 is the highest name because text is compared by character, so it sorts after row 399.
  EXPECT_EQ(rows.output.find("400|row 99"), std::string::npos) << rows.output;
  {
    TSQLDatabase db(f, "password");
    RawUTF8 v;
    db.Execute("SELECT count(*) || '|' || max(name) FROM t", v);
    EXPECT_EQ(v, "400|row 99");
    db.Execute("PRAGMA integrity_check", v);
    EXPECT_EQ(v, "ok");
    // A backup is encrypted like the file.
    ASSERT_TRUE(db.Backup(File("copy.db3")));
  }
  EXPECT_NE(ormtest::Sqlite3Tool(File("copy.db3"), "PRAGMA integrity_check").output, "ok\n");
  {
    TSQLDatabase copy(File("copy.db3"), "password");
    RawUTF8 v;
    copy.Execute("SELECT count(*) FROM t", v);
    EXPECT_EQ(v, "400");
  }
  // Another password reads garbage: the engine refuses the pages.
  TSQLDatabase wrong(f, "other");
  EXPECT_THROW(wrong.Execute("SELECT count(*), max(name) FROM t"), ESQLite3Exception);
}

TEST_F(CypherTest, WalModeAndItsCheckpointsGoThroughTheKeyTable) {
  const std::string f = File("wal.db3");
  {
    TSQLDatabase db(f, "w");
    db.SetWALMode(true);
    EXPECT_TRUE(db.WALMode());
    Fill(db);
    // Moves the pages from the log into the database file and empties the log. The update that
    // follows then starts a new log, which is written back when the database closes.
    db.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
    db.Execute("UPDATE t SET name = 'x' || name WHERE id % 2 = 0");
  }
  TSQLDatabase db(f, "w");
  RawUTF8 v;
  // The update changed the even IDs from 1 to 400, so 200 rows.
  db.Execute("SELECT count(*) FROM t WHERE name LIKE 'xrow%'", v);
  EXPECT_EQ(v, "200");
  db.Execute("PRAGMA integrity_check", v);
  EXPECT_EQ(v, "ok");
}

TEST_F(CypherTest, ASecondPasswordOnARegisteredFileUsesTheFirstTable) {
  TKorLogFamily* family = SQLite3LogFamily();
  ASSERT_NE(family, nullptr);
  family->SetDestinationPath(dir.str());
  family->SetLevel({sllError, sllDB});
  const std::string f = File("shared.db3");
  {
    TSQLDatabase first(f, "first");
    Fill(first);
    EXPECT_EQ(SQLite3CypherRegistryCount(), 1u);
    // The file is still registered by the first database, so the second password has no effect
    // while that one is open.
    TSQLDatabase second(f, "second");
    RawUTF8 v;
    second.Execute("SELECT count(*) FROM t", v);
    EXPECT_EQ(v, "400");
    second.Execute("INSERT INTO t(name) VALUES('by second')");
    EXPECT_EQ(SQLite3CypherRegistryCount(), 1u);
    // The log has to be flushed before its file is read, or the messages could still be in memory.
    second.Log()->Flush(true);
    const std::string log = qmtest::ReadFile(second.Log()->FileName());
    EXPECT_NE(log.find("encryption enabled"), std::string::npos) << log;
    EXPECT_NE(log.find("Handle reused for " + f), std::string::npos) << log;
  }
  // Logging is switched off again because the family outlives this test and its directory.
  family->SetLevel({});
  EXPECT_EQ(SQLite3CypherRegistryCount(), 0u);
  // The registry is empty now, so the table is built anew from "first". Reading 401 rows shows
  // that the second database wrote its row with that table.
  TSQLDatabase again(f, "first");
  RawUTF8 v;
  again.Execute("SELECT count(*) FROM t", v);
  EXPECT_EQ(v, "401");
}

}  // namespace
