#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorNameValue.h"

using namespace kor;

namespace {

// A non-expanded table of rows of (integer, text) written over a memory stream.
std::string TwoColumnTable(TJSONWriter& w, int rows, int32_t knownRows) {
  w.ColNames = {"ID", "Name"};
  w.AddColumns(knownRows);
  for (int i = 1; i <= rows; ++i) {
    w.Add(i);
    w.Add(',');
    w.Add('"');
    w.AddJSONEscape("n\"," + std::to_string(i));
    w.Add('"', ',');
  }
  return w.Text();
}

}  // namespace

TEST(KorJSONWriter, Layouts) {
  // Headers of the non-expanded layout, with and without a known row count.
  struct {
    int32_t rows;
    const char* header;
  } headers[] = {{0, "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\","},
                 {3, "{\"fieldCount\":2,\"rowCount\":3,\"values\":[\"ID\",\"Name\","},
                 {-1, "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\","}};
  for (auto& h : headers) {
    TJSONWriter w(nullptr, false, false, 0);
    w.ColNames = {"ID", "Name"};
    w.AddColumns(h.rows);
    EXPECT_EQ(w.Text(), h.header);
    EXPECT_EQ(w.StartDataPosition(), static_cast<int64_t>(std::strlen(h.header)) - 1);
  }
  // The expanded layout writes no header and prepares the prefixes; names are escaped.
  TJSONWriter e(nullptr, true, true, ~0ull);
  e.ColNames = {"ID", "a\"b"};
  e.AddColumns(5);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.ColNames[0], "\"ID\":");
  EXPECT_EQ(e.ColNames[1], "\"a\\\"b\":");
  EXPECT_TRUE(e.WithID());
  EXPECT_EQ(e.FieldMax(), 63);
  EXPECT_EQ(e.BufferSize(), 4096);

  // A whole expanded table through the prefixes.
  TJSONWriter t(nullptr, true, false, 3);
  t.ColNames = {"ID", "Name"};
  t.AddColumns();
  t.Add('[');
  for (int i = 1; i <= 2; ++i) {
    t.Add('{');
    t.AddString(t.ColNames[0]);
    t.Add(i);
    t.Add(',');
    t.AddString(t.ColNames[1]);
    t.Add('"');
    t.AddJSONEscape("x" + std::to_string(i));
    t.Add('"', '}');
    t.Add(',');
  }
  t.CancelLastComma();
  t.Add(']', '\n');
  EXPECT_EQ(t.Text(), "[{\"ID\":1,\"Name\":\"x1\"},{\"ID\":2,\"Name\":\"x2\"}]\n");

  // The void results, written after a rewind over whatever was there.
  struct {
    bool expand;
    const char* text;
  } voids[] = {{true, "[]\n"}, {false, "{\"FieldCount\":0}"}};
  for (auto& v : voids) {
    TMemoryStream m;
    TJSONWriter w(&m, v.expand, false, 0);
    EXPECT_EQ(w.BufferSize(), 8192);
    w.ColNames = {"ID", "Name"};
    w.AddColumns();
    w.AddShort(std::string(9000, 'v'));
    w.CancelAllVoid();
    EXPECT_EQ(w.Text(), v.text);
    EXPECT_EQ(m.Size(), static_cast<int64_t>(std::strlen(v.text)));
  }
}

TEST(KorJSONWriter, TrimFirstRow) {
  // Over a memory stream the first row goes, values with quotes and commas included.
  TMemoryStream m;
  TJSONWriter w(&m, false, false, 0);
  std::string before = TwoColumnTable(w, 3, 0);
  EXPECT_EQ(before, "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",1,\"n\\\",1\",2,\"n\\\",2\",3,\"n\\\",3\",");
  w.TrimFirstRow();
  EXPECT_EQ(w.Text(), "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",2,\"n\\\",2\",3,\"n\\\",3\",");
  EXPECT_EQ(m.Size(), m.Position());

  // A single row leaves the header alone; other streams, the expanded layout and a writer without
  // a header are left alone.
  TMemoryStream one;
  TJSONWriter w1(&one, false, false, 0);
  TwoColumnTable(w1, 1, 0);
  w1.TrimFirstRow();
  EXPECT_EQ(w1.Text(), "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\",");
  TJSONWriter owned(nullptr, false, false, 0);
  std::string ownedText = TwoColumnTable(owned, 2, 0);
  owned.TrimFirstRow();
  EXPECT_EQ(owned.Text(), ownedText);
  TMemoryStream none;
  TJSONWriter w2(&none, false, false, 0);
  w2.AddShort("1,2,");
  w2.TrimFirstRow();
  EXPECT_EQ(w2.Text(), "1,2,");
  // A row cut short: nothing happens.
  TMemoryStream cut;
  TJSONWriter w3(&cut, false, false, 0);
  w3.ColNames = {"A", "B", "C"};
  w3.AddColumns();
  w3.AddShort("1,\"x");
  w3.TrimFirstRow();
  EXPECT_EQ(w3.Text(), "{\"fieldCount\":3,\"values\":[\"A\",\"B\",\"C\",1,\"x");
}

TEST(KorJSONParse, DecodeObjects) {
  struct {
    const char* json;
    bool ok;
    std::vector<const char*> values;  // of "id", "name", "missing"; null when absent or null
    const char* rest;                 // what follows the object
  } cases[] = {
      {"{\"ID\":5,\"Name\":\"x\"}", true, {"5", "x", nullptr}, ""},
      {"  {\"nAmE\" : \"a\\\"b\\\\\" , \"id\":-1.5e3 } tail", true, {"-1.5e3", "a\"b\\", nullptr}, " tail"},
      {"{\"id\":null,\"name\":true}", true, {nullptr, "1", nullptr}, ""},
      {"{}", true, {nullptr, nullptr, nullptr}, ""},
      {"{\"id\":1,\"id\":2}", true, {"2", nullptr, nullptr}, ""},
      {"{\"name\":\"\\u00e9\\/\",\"other\":false}", true, {nullptr, "\xC3\xA9/", nullptr}, ""},
      {"{\"id\" 5}", false, {}, nullptr},
      {"{\"id\":5", false, {}, nullptr},
      {"{\"id\":5,", false, {}, nullptr},
      {"{\"id\":\"open}", false, {}, nullptr},
      {"{id:5}", false, {}, nullptr},
      {"{\"id\":[1]}", false, {}, nullptr},  // nested values need the flag
      {"no object", false, {}, nullptr},
  };
  for (auto& c : cases) {
    std::string text = c.json;
    TPUTF8CharDynArray values = {reinterpret_cast<char*>(1)};
    char* rest = JSONDecode(text, {"id", "name", "missing"}, values);
    if (!c.ok) {
      EXPECT_EQ(rest, nullptr) << c.json;
      continue;
    }
    ASSERT_NE(rest, nullptr) << c.json;
    EXPECT_STREQ(rest, c.rest) << c.json;
    ASSERT_EQ(values.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      if (c.values[i])
        EXPECT_STREQ(values[i], c.values[i]) << c.json << " #" << i;
      else
        EXPECT_EQ(values[i], nullptr) << c.json << " #" << i;
    }
  }
  TPUTF8CharDynArray none;
  EXPECT_EQ(JSONDecode(static_cast<char*>(nullptr), {"a"}, none), nullptr);

  // Nested arrays and objects as whole values, with escaped quotes and brackets inside strings.
  std::string nested = "{\"a\":[1,{\"x\":\"]\\\"}\"}] ,\"b\":{\"c\":[]},\"d\":3}";
  TPUTF8CharDynArray v;
  ASSERT_NE(JSONDecode(nested, {"a", "b", "d"}, v, true), nullptr);
  EXPECT_STREQ(v[0], "[1,{\"x\":\"]\\\"}\"}]");
  EXPECT_STREQ(v[1], "{\"c\":[]}");
  EXPECT_STREQ(v[2], "3");
  std::string broken = "{\"a\":[1,2}";
  EXPECT_EQ(JSONDecode(broken, {"a"}, v, true), nullptr);

  // One field; the caller's position is not moved.
  std::string doc = "{\"x\":1,\"Target\":\"v\\\\\",\"after\":2";
  char* start = doc.data();
  RawUTF8 value;
  bool wasString = false;
  EXPECT_TRUE(JSONDecodeField(start, "target", &wasString, value));
  EXPECT_EQ(value, "v\\");
  EXPECT_TRUE(wasString);
  EXPECT_EQ(start, doc.data());
  std::string doc2 = "{\"x\":1}";
  EXPECT_FALSE(JSONDecodeField(doc2.data(), "y", &wasString, value));
  EXPECT_EQ(value, "");

  // GetJSONFieldOrNested moves its position; a nested value ends at its bracket.
  std::string items = "[1,2] ,7";
  char* p = items.data();
  char sep = 0;
  EXPECT_STREQ(GetJSONFieldOrNested(p, &sep, nullptr, true), "[1,2]");
  EXPECT_EQ(sep, ',');
  EXPECT_STREQ(GetJSONFieldOrNested(p, &sep), "7");
  EXPECT_EQ(p, nullptr);
}

TEST(KorJSONParse, StringValuesAndSkipping) {
  struct {
    const char* text;
    bool isString;
  } values[] = {{" 123 ", false},  {" -0.5 ", false}, {" 1.5E+3 ", false}, {" null ", false}, {" true ", false},
                {"FALSE", false},  {"0", false},      {"-0", false},       {"2e-5", false},   {"00", true},
                {"12a", true},     {"abc", true},     {"-.5", true},       {".5", true},      {"1e", true},
                {"1.", true},      {"", true},        {"nullx", true},     {"- 1", true},     {"1 2", true}};
  for (auto& v : values) EXPECT_EQ(IsJSONStringValue(v.text), v.isString) << "[" << v.text << "]";
  EXPECT_FALSE(IsJSONStringValue(nullptr));

  // Skipping array items by the backslash parity of quotes: \" inside, \\ before the closing quote.
  struct {
    const char* items;
    int32_t count;
    int rest;  // bytes left after the skipped items, -1 for a failure
  } skips[] = {
      {"1,\"a\",3", 2, 1},
      {"\"a\\\"b,c\",2", 1, 1},
      {"\"a\\\\\",2", 1, 1},
      {"\"a\\\\\\\",b\",2", 1, 1},
      {"1,  2,3", 1, 3},
      {"1,2]", 2, 0},
      {"1]", 2, -1},
      {"\"open,2", 1, -1},
      {"1,2", 3, -1},
      {"x", 0, 1},
  };
  for (auto& s : skips) {
    const char* end = JSONSkipArrayItems(s.items, s.count);
    if (s.rest < 0) {
      EXPECT_EQ(end, nullptr) << s.items;
    } else {
      ASSERT_NE(end, nullptr) << s.items;
      EXPECT_EQ(static_cast<int>(std::strlen(end)), s.rest) << s.items;
    }
  }
  // The skip over whole arrays and objects, nested, with escaped quotes.
  const char* doc = "[12,{\"a\":[true,FALSE]},\"q\\\"\"] tail";
  const char* end = JSONSkipObjectOrArray(doc);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(end, " tail");
  EXPECT_EQ(JSONSkipObjectOrArray("{\"a\":1]"), nullptr);
  EXPECT_EQ(JSONSkipObjectOrArray("[\"a\\\\\\\"]"), nullptr);
  EXPECT_EQ(JSONSkipObjectOrArray("{\"a\":{\"b\":1}"), nullptr);
}
