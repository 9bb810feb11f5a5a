// The simple SELECT parser: the accepted forms, the rejected ones (trailing conditions and clauses
// included), unquoting checked against the sqlite3 tool, and random input.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorTableStatement.h"
#include "SQLiteTestSupport.h"

using namespace kor;

namespace {

// People(Name, Age, Picture): Picture is not a "simple" field.
int PeopleField(std::string_view Name) {
  // The position in this list is the field's index, and it has to match both the bits of kSimple
  // and the expected WhereField values, which are this index plus one.
  static const char* const kFields[] = {"Name", "Age", "Picture"};
  for (int i = 0; i < 3; ++i)
    if (plat::SameTextAscii(Name, kFields[i])) return i;
  // A name outside the list gives -1, and that is how SELECT Color and WHERE Color=1 come to be
  // rejected.
  return -1;
}
// Bit 0 is Name and bit 1 is Age. Bit 2, Picture, stays clear, so SELECT * yields 0b011, while
// naming Picture outright still yields 0b100.
constexpr TSQLFieldBits kSimple = 0b011;

TKorTableStatement Parse(std::string_view SQL) { return TKorTableStatement(SQL, PeopleField, kSimple); }

struct Accepted {
  const char* sql;
  TSQLFieldBits fields;
  bool withID;
  const char* table;
  // 0 means the ID and a field counts from 1, so Age, index 1, is 2. Without a condition it is -1,
  // and for COUNT(*) it is -2.
  int32_t whereField;
  const char* whereValue;
  // Set only for an unquoted number, bare or inside :( ):. The quoted '12' keeps its text "12" but
  // expects 0 here.
  int32_t whereInteger;
};

TEST(TableStatement, AcceptedForms) {
  const Accepted cases[] = {
      {"select * from People", kSimple, true, "People", -1, "*", 0},
      {"  SELECT *  FROM People ;", kSimple, true, "People", -1, "*", 0},
      {"SELECT Name,Age FROM People WHERE ID=12", 0b011, false, "People", 0, "12", 12},
      {"SELECT Name,Age,RowID FROM People WHERE Age=-3;", 0b011, true, "People", 2, "-3", -3},
      {"SELECT Picture FROM People WHERE Name=abc", 0b100, false, "People", 1, "abc", 0},
      {"SELECT COUNT(*) FROM People", 0, false, "People", -2, "COUNT", 0},
      {"select count(*) from People;  ", 0, false, "People", -2, "COUNT", 0},
      {"SELECT Name FROM People WHERE Name='O''Brien'", 0b001, false, "People", 1, "O'Brien", 0},
      {"SELECT Name FROM People WHERE Name=\"say \"\"hi\"\"\"", 0b001, false, "People", 1, "say \"hi\"", 0},
      {"SELECT Name FROM People WHERE Name=:('Bob'):", 0b001, false, "People", 1, "Bob", 0},
      {"SELECT Name FROM People WHERE Age=:(42):", 0b001, false, "People", 2, "42", 42},
      {"SELECT Name FROM People WHERE Name='12'", 0b001, false, "People", 1, "12", 0},
      {"SELECT Name FROM People WHERE Name = 'a b' ;", 0b001, false, "People", 1, "a b", 0},
      {"SELECT Name FROM People WHERE Name=NULLS", 0b001, false, "People", 1, "NULLS", 0},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.sql);
    TKorTableStatement s = Parse(c.sql);
    EXPECT_EQ(s.WhereValue, c.whereValue);
    EXPECT_EQ(s.Fields, c.fields);
    EXPECT_EQ(s.WithID, c.withID);
    EXPECT_EQ(s.TableName, c.table);
    EXPECT_EQ(s.WhereField, c.whereField);
    EXPECT_EQ(s.WhereValueInteger, c.whereInteger);
    // None of these forms fills in the blob function or creates a writer.
    EXPECT_TRUE(s.WhereValueSBF.empty());
    EXPECT_EQ(s.Writer, nullptr);
  }
  // A zero byte ends the text.
  const std::string zero("SELECT * FROM People WHERE ID=5\0 OR 1=1", 40);
  // The length of 40 keeps the bytes behind the zero in the string; built from the pointer alone
  // it would end at the 5. The same tail without the zero byte is rejected in the next test.
  EXPECT_EQ(Parse(zero).WhereValue, "5");
}

TEST(TableStatement, RejectedForms) {
  for (const char* sql : {
           // not this form at all
           "", "UPDATE People SET Age=1", "SELECT", "SELECT* FROM People", "SELECT Name People",
           "SELECT Name , Age FROM People", "SELECT Color FROM People", "SELECT Name FROM",
           // conditions this parser cannot answer
           "SELECT * FROM People WHERE Color=1", "SELECT * FROM People WHERE Name=NULL",
           "SELECT * FROM People WHERE Name=null;", "SELECT * FROM People WHERE Name=''",
           "SELECT * FROM People WHERE Name='open", "SELECT * FROM People WHERE Age>5",
           "SELECT * FROM People WHERE Age=", "SELECT * FROM People WHERE",
           // something after the value, the table or the count: never dropped silently
           "SELECT * FROM People WHERE ID=1 OR 1=1", "SELECT * FROM People WHERE ID=1 AND Age=2",
           "SELECT * FROM People WHERE Name='a' OR Name='b'", "SELECT * FROM People WHERE ID=1 ORDER BY Age",
           "SELECT * FROM People WHERE ID=1 LIMIT 1", "SELECT * FROM People WHERE ID=1; DROP TABLE People",
           "SELECT * FROM People ORDER BY Age", "SELECT * FROM People LIMIT 1", "SELECT Name FROM People, Other",
           "SELECT COUNT(*) FROM People WHERE Age=3", "SELECT COUNT(*) FROM People LIMIT 1", "SELECT COUNT(*) FROM "}) {
    SCOPED_TRACE(sql);
    // An empty WhereValue is the only sign of rejection. That is why statements without a
    // condition carry "*" or "COUNT", and why a comparison with '' has to be refused: its value
    // would look like a rejection.
    EXPECT_TRUE(Parse(sql).WhereValue.empty());
  }
}

TEST(TableStatement, UnquotingAgreesWithSqlite3) {
  ASSERT_TRUE(qmtest::HaveTool("sqlite3"));
  const std::vector<std::string> literals = {"'O''Brien'", "'a''''b'", "''''", "'x'", "'Grüße ''quoted'' €'",
                                             "'semi;colon'", "'  spaced  '", "'it''s (a) :(test):'"};
  std::string sql;
  // One statement per literal makes the tool print one line for each, in the same order.
  for (const std::string& l : literals) sql += "SELECT " + l + ";";
  qmtest::CommandResult r = ormtest::Sqlite3Tool(":memory:", sql);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> expected;
  // Cuts the output at each newline and drops whatever follows the last one. A literal holding a
  // newline would spread over two lines and break the pairing by index.
  for (size_t from = 0, nl; (nl = r.output.find('\n', from)) != std::string::npos; from = nl + 1)
    expected.push_back(r.output.substr(from, nl - from));
  // This must stop the test, since the loop below indexes expected by the literal's position.
  ASSERT_EQ(expected.size(), literals.size()) << r.output;
  for (size_t i = 0; i < literals.size(); ++i) {
    SCOPED_TRACE(literals[i]);
    EXPECT_EQ(Parse("SELECT Name FROM People WHERE Name=" + literals[i]).WhereValue, expected[i]);
    // The last literal contains "):" inside its quotes, so the wrapper's end may only be looked
    // for after the closing quote.
    EXPECT_EQ(Parse("SELECT Name FROM People WHERE Name=:(" + literals[i] + "):").WhereValue, expected[i]);
  }
}

// Random bytes, and valid statements with bytes changed, dropped or appended: the parser never
// fails, and what it accepts is one of its forms.
TEST(TableStatement, FuzzedInputIsAcceptedOnlyInItsForms) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(20240522);
  const std::vector<std::string> seeds = {"SELECT * FROM People WHERE ID=12", "SELECT Name,Age FROM People",
                                          "SELECT COUNT(*) FROM People", "SELECT Name FROM People WHERE Name=:('x'):",
                                          "SELECT Age FROM People WHERE Name='a''b'"};
  // The last two bytes form one UTF-8 character but are drawn singly, so edits can also leave
  // broken UTF-8.
  const std::string alphabet = "SELECTFROMWHERIDNameAg*,;:()='\" \t\r\n01-_x\xC3\xA9";
  for (int iter = 0; iter < 5000; ++iter) {
    std::string sql;
    // One round in four, 1250 in all, uses 0 to 47 raw bytes, zero bytes included; the others
    // change a seed one to three times.
    if (iter % 4 == 0) {
      const size_t n = rng() % 48;
      for (size_t i = 0; i < n; ++i) sql += static_cast<char>(rng() % 256);
    } else {
      sql = seeds[rng() % seeds.size()];
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        // The position may equal the size. An insert then appends, while the erase and the
        // overwrite check for it and leave the text as it is.
        const size_t at = sql.empty() ? 0 : rng() % (sql.size() + 1);
        switch (rng() % 3) {
          case 0: sql.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          case 1: if (at < sql.size()) sql.erase(at, 1); break;
          default: if (at < sql.size()) sql[at] = alphabet[rng() % alphabet.size()]; break;
        }
      }
    }
    SCOPED_TRACE(sql);
    TKorTableStatement s = Parse(sql);
    // Rejection is a valid outcome for any input, so only accepted statements are checked further.
    if (s.WhereValue.empty()) continue;
    EXPECT_FALSE(s.TableName.empty());
    if (s.WhereField == -2) {
      EXPECT_EQ(s.WhereValue, "COUNT");
    } else if (s.WhereField == -1) {
      EXPECT_EQ(s.WhereValue, "*");
    } else {
      EXPECT_GE(s.WhereField, 0);
      // 3 is Picture, index 2 plus one; 0 is the ID.
      EXPECT_LE(s.WhereField, 3);
    }
  }
}

}  // namespace
