// The collations and SQL functions every connection gets, and user SQL functions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "SQLiteTestSupport.h"

using namespace kor;

namespace {

// Runs SQL text against an in-memory database and compares what comes back, as text, with tables
// of expected answers. The helpers send an expression, a statement or a bound blob through the
// same connection, so a test needs only the SQL and the result it wants. Each test builds its own
// fixture object and with it an empty database, so tables and user functions made in one test are
// not seen by the next. Array images for the blob functions are made from C++ vectors in the test
// itself.
class FunctionsTest : public ::testing::Test {
 protected:
  // quote() of the value: NULL, numbers as such, texts between single quotes.
  RawUTF8 Quote(const RawUTF8& expr) {
    RawUTF8 v;
    // quote() keeps the SQL type visible in the text: NULL differs from an empty text, and the
    // integer 1 from the text '1'.
    db.Execute("SELECT quote(" + expr + ")", v);
    return v;
  }
  // Numbers arrive here as their text, so callers compare with "42" and not with 42.
  RawUTF8 Value(const RawUTF8& sql) {
    RawUTF8 v;
    db.Execute(sql, v);
    return v;
  }
  // The message of the engine error a statement raises, "" when it runs.
  std::string ErrorOf(const RawUTF8& sql) {
    // Just the engine's exception is turned into text; one of another type leaves the helper and
    // fails the test.
    try {
      RawUTF8 v;
      db.Execute(sql, v);
    } catch (const ESQLite3Exception& e) {
      return e.what();
    }
    return "";
  }
  // A one-column query with one blob parameter, column 0 as text.
  RawUTF8 WithBlob(const RawUTF8& sql, const std::string& blob) {
    TSQLRequest r;
    r.Prepare(db.DB(), sql);
    // The bytes go in as a parameter, so zero bytes and quotes inside an image need no SQL
    // escaping.
    r.Bind(1, blob.data(), static_cast<int>(blob.size()));
    // The text is taken before Close ends the statement. The "<no row>" text cannot be mistaken
    // for an expected "0" or "1".
    RawUTF8 v = r.Step() == SQLITE_ROW ? r.FieldUTF8(0) : RawUTF8("<no row>");
    r.Close();
    return v;
  }

  TSQLDatabase db{":memory:"};
};

// std::stoi throws on text that is not a number, so an empty answer fails the test instead of
// counting as 0.
int Sign(const RawUTF8& v) { return std::stoi(v); }

TEST_F(FunctionsTest, Collations) {
  struct Case {
    const char* collation;
    const char* a;
    const char* b;
    // -1 means a sorts before b, 0 that they are equal, 1 that a sorts after b.
    int sign;
  };
  const std::vector<Case> cases = {
      {"SYSTEMNOCASE", "abc", "ABC", 0},
      {"SYSTEMNOCASE", "\xC3\xA9", "E", 0},  // the accent of a Latin letter is ignored
      {"SYSTEMNOCASE", "\xC3\xA9t\xC3\xA9", "ETE", 0},
      {"SYSTEMNOCASE", "a", "B", -1},
      {"SYSTEMNOCASE", "b", "A", 1},
      {"SYSTEMNOCASE", "", "", 0},
      {"SYSTEMNOCASE", "", "a", -1},
      {"SYSTEMNOCASE", "abc", "abcd", -1},
      {"ISO8601", "2017-10-05T09:30:00", "2017-10-05T10:00:00", -1},
      {"ISO8601", "2017-10-05", "2017-10-05T09:30:00", -1},
      {"ISO8601", "2017-10-05", "2017-10-05T10:00:00", -1},
      {"ISO8601", "2017-10-05T10:00:00", "2017-10-05 10:00:00", 0},
      {"ISO8601", "2018-01-01", "2017-12-31T23:59:59", 1},
      {"ISO8601", "20171005", "2017-10-05", 0},
      {"ISO8601", "abc", "ABC", 0},  // not dates: compared ignoring case
      {"ISO8601", "abc", "2017-10-05", 1},
      {"ISO8601", "", "", 0},
      {"ISO8601", "", "2017-10-05", -1},
      {"WIN32CASE", "a", "B", -1},  // by the language's order, not by code
      {"WIN32CASE", "abc", "ABC", -1},
      {"WIN32CASE", "\xC3\xA9", "f", -1},
      {"WIN32CASE", "abc", "abc", 0},
      {"WIN32NOCASE", "abc", "ABC", 0},
      {"WIN32NOCASE", "a", "B", -1},
      {"WIN32NOCASE", "\xC3\xA9", "e", 1},  // accents still count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.collation) + " '" + c.a + "' '" + c.b + "'");
    // SQL has no three-way comparison, so equality is asked first, then less-than, and what
    // remains is 1: 'b' against 'A' without case is neither equal nor less. The texts are pasted
    // between single quotes, so a case must not contain one.
    RawUTF8 sql = "SELECT CASE WHEN '" + RawUTF8(c.a) + "' = '" + c.b + "' COLLATE " + c.collation +
                  " THEN 0 WHEN '" + c.a + "' < '" + c.b + "' COLLATE " + c.collation + " THEN -1 ELSE 1 END";
    EXPECT_EQ(Sign(Value(sql)), c.sign);
  }
}

TEST_F(FunctionsTest, ColumnsSortByTheirCollation) {
  // The collations are part of the column declarations, so the queries below name none and still
  // must use them.
  db.Execute("CREATE TABLE d(t TEXT COLLATE ISO8601, n TEXT COLLATE SYSTEMNOCASE)");
  db.ExecuteAll(
      "INSERT INTO d VALUES('2017-10-05T10:00:00', 'b');"
      "INSERT INTO d VALUES('2017-10-05', 'A');"
      "INSERT INTO d VALUES('2017-10-05T09:30:00', '\xC3\xA9');"
      "INSERT INTO d VALUES('2016-01-01T00:00:00', 'C');");
  // The inner query sorts and the outer one joins the rows as they arrive. A date without a time
  // comes before 09:30 of the same day.
  EXPECT_EQ(Value("SELECT group_concat(t, '|') FROM (SELECT t FROM d ORDER BY t)"),
            "2016-01-01T00:00:00|2017-10-05|2017-10-05T09:30:00|2017-10-05T10:00:00");
  // Byte order would put C before b; ignoring case gives A, b, C, and the accented letter follows
  // as an E.
  EXPECT_EQ(Value("SELECT group_concat(n, '|') FROM (SELECT n FROM d ORDER BY n)"), "A|b|C|\xC3\xA9");
  EXPECT_EQ(Value("SELECT count(*) FROM d WHERE n = 'E'"), "1");
}

TEST_F(FunctionsTest, ScalarFunctions) {
  struct Case {
    const char* expr;
    const char* quoted;
  };
  // The signs follow a division that truncates: -7 = -2 x 3 - 1 gives -1, and 7 = -2 x -3 + 1
  // gives 1. The lowest 64-bit integer by -1 has to give 0 although its quotient does not fit in
  // 64 bits, a case where the plain C++ remainder is undefined.
  const std::vector<Case> cases = {
      {"MOD(-7, 3)", "-1"},
      {"MOD(7, -3)", "1"},
      {"MOD(7, 3)", "1"},
      {"MOD(5, 0)", "NULL"},
      {"MOD(7.9, 2)", "1"},  // 64-bit integers, not the engine's floating remainder
      {"MOD(-9223372036854775808, -1)", "0"},
      {"mod(10, 4)", "2"},
      {"typeof(MOD(7, 3))", "'integer'"},
      {"SOUNDEX('Robert') = SOUNDEX('Rupert')", "1"},
      {"SOUNDEX('Robert') = SOUNDEX('Rubin')", "0"},
      {"typeof(SOUNDEX('Robert'))", "'integer'"},  // ours, not the engine's text code
      {"SOUNDEX(NULL)", "0"},
      {"SOUNDEX('')", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Quote(c.expr), c.quoted);
  }
  struct Lang {
    const char* fn;
    TKorSoundExPronunciation lang;
  };
  // The expected codes come from SoundExUTF8 itself, so this checks that each SQL name uses its
  // own language and passes the word on whole, not that the codes are right.
  for (const Lang& l : {Lang{"SOUNDEX", TKorSoundExPronunciation::sndxEnglish},
                        Lang{"SOUNDEXFR", TKorSoundExPronunciation::sndxFrench},
                        Lang{"SOUNDEXES", TKorSoundExPronunciation::sndxSpanish}})
    for (const char* word : {"Bonjour tout", "Quellmark", "G\xC3\xA9rard", "Xavier"}) {
      SCOPED_TRACE(std::string(l.fn) + " " + word);
      EXPECT_EQ(Value(RawUTF8("SELECT ") + l.fn + "('" + word + "')"),
                std::to_string(SoundExUTF8(word, nullptr, l.lang)));
    }
}

TEST_F(FunctionsTest, ConcatJoinsAGroupAndKeepsItsZeroByte) {
  db.Execute("CREATE TABLE c(g, v)");
  db.ExecuteAll("INSERT INTO c VALUES(1, 'a'); INSERT INTO c VALUES(1, 'b'); INSERT INTO c VALUES(1, 'c');"
                "INSERT INTO c VALUES(2, 'z'); INSERT INTO c VALUES(3, NULL); INSERT INTO c VALUES(3, 'y');"
                "INSERT INTO c VALUES(4, 'w');");
  // hex() makes the closing zero byte visible: 61 2C 62 2C 63 is "a,b,c", and 00 follows.
  EXPECT_EQ(Value("SELECT hex(CONCAT(v, ',')) FROM (SELECT v FROM c WHERE g = 1 ORDER BY rowid)"), "612C622C6300");
  // A NULL adds no text but still counts as an element, so the two separator bytes 2D 2D stand
  // before the y.
  EXPECT_EQ(Value("SELECT hex(CONCAT(v, '--')) FROM (SELECT v FROM c WHERE g = 3 ORDER BY rowid)"), "2D2D7900");
  // Two groups in one query show that each starts with an empty buffer: 7A00 and 7700 carry
  // nothing over from one another.
  EXPECT_EQ(Value("SELECT group_concat(hex(x), '|') FROM (SELECT CONCAT(v, '-') AS x FROM c WHERE g IN (2, 4) "
                  "GROUP BY g ORDER BY g)"),
            "7A00|7700");
  // A group without rows gives NULL, not a text holding just the zero byte.
  EXPECT_EQ(Quote("(SELECT CONCAT(v, ',') FROM c WHERE g = 9)"), "NULL");
  // A long group grows the buffer many times.
  db.Execute("CREATE TABLE big(v)");
  db.Execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO big SELECT "
      "printf('%05d', i) FROM n");
  // 5000 numbers of 5 digits, 4999 separators and one zero byte make 30000 bytes. The cast to BLOB
  // is needed because length() of a text stops at the first zero character.
  EXPECT_EQ(Value("SELECT length(CAST(CONCAT(v, ';') AS BLOB)) FROM big"), std::to_string(5000 * 6));
}

TEST_F(FunctionsTest, WrongArgumentCountsAreRefused) {
  // RANK takes the matchinfo blob and one weight for each column. This table has one column, so
  // both no weight and two weights must be refused.
  db.Execute("CREATE VIRTUAL TABLE f USING fts4(body)");
  db.Execute("INSERT INTO f VALUES('x')");
  for (const char* sql : {"SELECT MOD(1)", "SELECT MOD(1, 2, 3)", "SELECT SOUNDEX()", "SELECT SOUNDEXFR('a', 'b')",
                          "SELECT CONCAT('a')", "SELECT INTEGERDYNARRAYCONTAINS(x'00')",
                          "SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(x'00', 'a', 'b')",
                          "SELECT RANK(matchinfo(f)) FROM f WHERE f MATCH 'x'",
                          "SELECT RANK(matchinfo(f), 1, 2) FROM f WHERE f MATCH 'x'"}) {
    SCOPED_TRACE(sql);
    // The whole message is compared. The engine's own refusal would go on with "to function" and a
    // name, so a match shows that the function checks its count itself.
    EXPECT_EQ(ErrorOf(sql), "wrong number of arguments");
  }
}

TEST_F(FunctionsTest, RankWeighsHitsOfEveryColumn) {
  db.Execute("CREATE VIRTUAL TABLE docs USING fts4(title, body)");
  // The last query of this data, for both words, finds row 2 alone: cherry has 1 of 1 hits in its
  // title and apple 2 of 2 in its body, so with weights of 1.0 the rank is 1 + 1 = 2.
  db.ExecuteAll(
      "INSERT INTO docs VALUES('apple pie', 'banana');"
      "INSERT INTO docs VALUES('cherry', 'apple apple');"
      "INSERT INTO docs VALUES('plum', 'none');");
  // apple: title hits 1 of 1 in all rows, body hits 2 of 2: row 1 = 2 x 1/1, row 2 = 0.5 x 2/2.
  EXPECT_EQ(Value("SELECT group_concat(printf('%d:%.4f', rowid, r), ' ') FROM (SELECT rowid, "
                  "RANK(matchinfo(docs), 2.0, 0.5) AS r FROM docs WHERE docs MATCH 'apple' ORDER BY r DESC)"),
            "1:2.0000 2:0.5000");
  // Two phrases: each phrase's share is added.
  EXPECT_EQ(Value("SELECT printf('%.4f', RANK(matchinfo(docs), 1.0, 1.0)) FROM docs WHERE docs MATCH 'cherry apple'"),
            "2.0000");
  // A blob too short for the counts it announces is refused, not read past its end.
  for (const char* blob : {"x'0100'", "x'0100000001000000'", "x'01000000010000000100000001000000'"}) {
    SCOPED_TRACE(blob);
    // One phrase and one column need two counts and three numbers, 20 bytes in all. The blobs have
    // 2, 8 and 16 bytes: not even one count, the counts alone, and one number too few.
    EXPECT_EQ(ErrorOf(RawUTF8("SELECT RANK(") + blob + ", 1.0)"), "invalid matchinfo blob");
  }
  EXPECT_EQ(ErrorOf("SELECT RANK(NULL, 1.0)"), "invalid matchinfo blob");
}

template <class T>
std::string Image(std::vector<T> values) {
  // T must be named at the call, since a braced list cannot deduce it, and it sets the element
  // kind of the image. The vector is taken by value, so the wrapper works on a local copy.
  TDynArray da(values);
  return std::string(da.SaveTo());
}

TEST_F(FunctionsTest, DynArrayContainsFunctions) {
  const std::string ints = Image<int32_t>({1, 5, -3});
  const std::string bytes = Image<uint8_t>({7, 200});
  const std::string words = Image<uint16_t>({1, 65535});
  const std::string cards = Image<uint32_t>({4000000000u});
  const std::string int64s = Image<int64_t>({INT64_C(-5000000000), 3});
  // Currency values are scaled by 10000, so 15000 stands for 1.5 and -1 for -0.0001. A search for
  // 15000 must therefore find nothing.
  const std::string currs = Image<plat::TCurrency>({plat::TCurrency::FromScaled(15000), plat::TCurrency::FromScaled(-1)});
  const std::string texts = Image<RawUTF8>({"Alpha", "b\xC3\xA9ta"});
  struct Case {
    const char* fn;
    // Points at one of the local strings above, which have to outlive the table.
    const std::string* image;
    // Pasted into the statement as SQL, so text arguments bring their own single quotes.
    const char* arg;
    const char* result;
  };
  // Arguments are cut to the element's width: 456 = 256 + 200 matches the byte 200, and -1 matches
  // the word 65535. The 64-bit search must not be cut: -5000000000 + 4294967296 = -705032704
  // shares the low 32 bits and is still no match.
  const std::vector<Case> cases = {
      {"INTEGERDYNARRAYCONTAINS", &ints, "5", "1"},
      {"INTEGERDYNARRAYCONTAINS", &ints, "-3", "1"},
      {"INTEGERDYNARRAYCONTAINS", &ints, "4", "0"},
      {"INTEGERDYNARRAYCONTAINS", &bytes, "7", "0"},  // an image of another element kind
      {"BYTEDYNARRAYCONTAINS", &bytes, "200", "1"},
      {"BYTEDYNARRAYCONTAINS", &bytes, "456", "1"},  // compared on the low 8 bits
      {"BYTEDYNARRAYCONTAINS", &bytes, "8", "0"},
      {"WORDDYNARRAYCONTAINS", &words, "65535", "1"},
      {"WORDDYNARRAYCONTAINS", &words, "-1", "1"},
      {"WORDDYNARRAYCONTAINS", &words, "2", "0"},
      {"CARDINALDYNARRAYCONTAINS", &cards, "4000000000", "1"},
      {"CARDINALDYNARRAYCONTAINS", &cards, "0", "0"},
      {"INT64DYNARRAYCONTAINS", &int64s, "-5000000000", "1"},
      {"INT64DYNARRAYCONTAINS", &int64s, "-705032704", "0"},  // the same low 32 bits
      {"CURRENCYDYNARRAYCONTAINS", &currs, "1.5", "1"},
      {"CURRENCYDYNARRAYCONTAINS", &currs, "-0.0001", "1"},
      {"CURRENCYDYNARRAYCONTAINS", &currs, "15000", "0"},
      {"RAWUTF8DYNARRAYCONTAINSCASE", &texts, "'Alpha'", "1"},
      {"RAWUTF8DYNARRAYCONTAINSCASE", &texts, "'alpha'", "0"},
      {"RAWUTF8DYNARRAYCONTAINSNOCASE", &texts, "'ALPHA'", "1"},
      {"RAWUTF8DYNARRAYCONTAINSNOCASE", &texts, "'BETA'", "1"},
      {"RAWUTF8DYNARRAYCONTAINSNOCASE", &texts, "'gamma'", "0"},
      {"RAWUTF8DYNARRAYCONTAINSNOCASE", &texts, "''", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + "(" + c.arg + ")");
    EXPECT_EQ(WithBlob(RawUTF8("SELECT ") + c.fn + "(?, " + c.arg + ")", *c.image), c.result);
  }
  // Damaged or cut images and absent blobs never match and never read past their end.
  std::string damaged = ints;
  // One bit of the last byte changes and the size stays the same, so a check of the length alone
  // would not notice.
  damaged[damaged.size() - 1] ^= 1;
  for (const std::string& bad : {damaged, ints.substr(0, ints.size() - 1), ints.substr(0, 3), std::string("\x04")}) {
    // The intact image holds 5, so a 0 means that the image was refused as a whole.
    EXPECT_EQ(WithBlob("SELECT INTEGERDYNARRAYCONTAINS(?, 5)", bad), "0");
  }
  // BETA would match the last element of the whole image, the one hurt by the cut.
  std::string cutTexts = texts.substr(0, texts.size() - 2);
  EXPECT_EQ(WithBlob("SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(?, 'BETA')", cutTexts), "0");
  EXPECT_EQ(Value("SELECT INTEGERDYNARRAYCONTAINS(NULL, 5)"), "0");
}

// ---- user functions ----------------------------------------------------------------------------

void Twice(sqlite3_context* ctx, int, sqlite3_value** argv) { sqlite3_result_int64(ctx, 2 * sqlite3_value_int64(argv[0])); }
// A factor different from that of Twice lets the result tell which callback ran. Only the first
// argument is read, so it also serves the two-argument registration.
void Thrice(sqlite3_context* ctx, int, sqlite3_value** argv) { sqlite3_result_int64(ctx, 3 * sqlite3_value_int64(argv[0])); }

TEST_F(FunctionsTest, UserFunctionsAreKeptAcrossReopenAndRegisteredOnce) {
  db.RegisterSQLFunction(Twice, 1, "Twice");
  EXPECT_EQ(Value("SELECT twice(21)"), "42");
  // The same name (any case) and count again: the first stays.
  db.RegisterSQLFunction(Thrice, 1, "TWICE");
  EXPECT_EQ(Value("SELECT twice(21)"), "42");
  // Another count is another function.
  db.RegisterSQLFunction(Thrice, 2, "twice");
  // 63 is 3 x 21: the second callback was accepted under this name because its argument count
  // differs.
  EXPECT_EQ(Value("SELECT twice(21, 0)"), "63");
  // SQL functions belong to an engine connection and go with it, so the database object has to
  // register them again on the new one, the built-in MOD included.
  db.DBClose();
  ASSERT_EQ(db.DBOpen(), SQLITE_OK);
  EXPECT_EQ(Value("SELECT twice(5)"), "10");
  EXPECT_EQ(Value("SELECT MOD(-7, 3)"), "-1");
  // Without a name the class gives it.
  auto unnamed = std::make_unique<TSQLDataBaseSQLFunction>(Twice, 1);
  EXPECT_EQ(unnamed->FunctionName(), "SQLDataBaseSQLFunction");
  // The object moves into the database; the local pointer must not be used afterwards.
  db.RegisterSQLFunction(std::move(unnamed));
  EXPECT_EQ(Value("SELECT SQLDataBaseSQLFunction(4)"), "8");
}

TEST_F(FunctionsTest, DynArrayUserFunctionFindsAnElementByItsImage) {
  db.RegisterSQLFunction(plat::TypeInfoOf<TIntegerDynArray>(), SortDynArrayInteger, "HasInteger");
  const std::string array = Image<int32_t>({10, 20, 30});
  // The element is searched by its raw four bytes in the machine's own order, not as an SQL
  // integer.
  auto elem = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto query = [&](const std::string& a, const std::string* e) {
    TSQLRequest r;
    r.Prepare(db.DB(), "SELECT HasInteger(?, ?)");
    r.Bind(1, a.data(), static_cast<int>(a.size()));
    if (e)
      r.Bind(2, e->data(), static_cast<int>(e->size()));
    else
      r.BindNull(2);
    std::string out;
    // A value and an error message come back through the same string, and Close runs after either,
    // so a failed step leaves no statement behind.
    try {
      r.Step();
      out = r.FieldUTF8(0);
    } catch (const ESQLite3Exception& ex) {
      out = ex.what();
    }
    r.Close();
    return out;
  };
  const std::string e20 = elem(20), e25 = elem(25);
  EXPECT_EQ(query(array, &e20), "1");
  EXPECT_EQ(query(array, &e25), "0");
  EXPECT_EQ(query(array, nullptr), "0");
  // Unlike the built-in functions above, which answer 0, a cut array raises an error here. The
  // query after it shows that the registered function still works once it has failed.
  EXPECT_EQ(query(array.substr(0, array.size() - 3), &e20), "Invalid BLOB content");
  EXPECT_EQ(query(array, &e20), "1");
}

}  // namespace
