/*
 * Checks Validate by its two outputs together: the boolean result and the ordered list of error
 * and path pairs that its callback delivers. Table rows go from rule, value and definition texts
 * through parsing and validation into a fresh collector, then both outputs are compared. A second
 * test edits a parsed object by hand, because a member holding an empty reference behaves
 * differently from one parsed from null.
 */
#include <gtest/gtest.h>

#include "lib/json/Json.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;

// The callback is a plain function and can't capture, so the collector travels through Validate as
// the untyped sender. The cast in Add is valid only while the pointer passed beside &Report::Add
// is that of a live Report.
struct Report {
  std::vector<std::pair<TJsonValidateError, std::string>> errors;
  static void Add(void* sender, TJsonValidateError e, const std::u16string& path) {
    static_cast<Report*>(sender)->errors.emplace_back(e, U8(path));
  }
};

using Errors = std::vector<std::pair<TJsonValidateError, std::string>>;

TEST(JsonValidateTest, Rules) {
  struct Case {
    const char* rules;
    const char* value;
    bool ok;
    Errors errors;
    // Stays last with a default so that rows with no definitions can leave it out.
    const char* defs = "";
  };
  // Exclusive bounds refuse the bound itself: maxex 10 fails 10, and a length maxex of 4 fails
  // "abcd" but accepts "abc". A repeated unique value is reported at the later position, so x, y,
  // x gives [2]; inside a mapping the field is compared across the sequence, so ids 1, 2, 1 give
  // [2].id. Empty texts don't count as duplicates. Checking goes on after a bad element, so 1,
  // "a", 2.5 gives two errors in index order.
  const Case cases[] = {
      {"{\"type\":\"int\",\"range\":{\"min\":1,\"max\":10}}", "5", true, {}},
      {"{\"type\":\"int\",\"range\":{\"min\":1,\"max\":10}}", "11", false, {{veInvalidRange, ""}}},
      {"{\"type\":\"int\",\"range\":{\"min\":1,\"max\":10}}", "\"5\"", false, {{veInvalidDataType, ""}}},
      {"{\"type\":\"int\",\"range\":{\"minex\":1,\"maxex\":10}}", "10", false, {{veInvalidRange, ""}}},
      {"{\"type\":\"map\",\"mapping\":{\"a\":{\"type\":\"str\"}}}", "{\"a\":\"x\",\"b\":1}", false,
       {{veUnexpectedField, ".b"}}},
      {"{\"type\":\"map\",\"mapping\":{\"a\":{\"type\":\"str\"}}}", "{}", false, {{veFieldNotFound, ".a"}}},
      {"{\"type\":\"map\",\"mapping\":{\"a\":{\"type\":\"str\"}}}", "null", true, {}},
      {"{\"type\":\"map\"}", "[1]", false, {{veRuleMalformated, ""}}},
      {"{\"type\":\"seq\",\"sequence\":{\"type\":\"str\",\"unique\":true}}", "[\"x\",\"y\",\"x\"]", false,
       {{veDuplicateEntry, "[2]"}}},
      {"{\"type\":\"seq\",\"sequence\":{\"type\":\"str\",\"unique\":true}}", "[\"\",\"\"]", true, {}},
      {"{\"type\":\"seq\",\"sequence\":{\"type\":\"int\"},\"length\":{\"max\":2}}", "[1,2,3]", false,
       {{veInvalidLength, ""}}},
      {"{\"type\":\"seq\",\"sequence\":{\"type\":\"int\"}}", "[1,\"a\",2.5]", false,
       {{veInvalidDataType, "[1]"}, {veInvalidDataType, "[2]"}}},
      {"{\"type\":\"seq\"}", "[1,\"a\"]", true, {}},
      {"{\"type\":\"seq\",\"sequence\":5}", "[1]", false, {{veRuleMalformated, ""}}},
      {"{\"type\":\"seq\",\"sequence\":{\"type\":\"map\",\"mapping\":{\"id\":{\"type\":\"int\",\"unique\":true}}}}",
       "[{\"id\":1},{\"id\":2},{\"id\":1}]", false, {{veDuplicateEntry, "[2].id"}}},
      {"{\"type\":\"str\",\"length\":{\"min\":2,\"maxex\":4}}", "\"abcd\"", false, {{veInvalidLength, ""}}},
      {"{\"type\":\"str\",\"length\":{\"min\":2,\"maxex\":4}}", "\"abc\"", true, {}},
      {"{\"type\":\"str\",\"length\":5}", "\"abc\"", false, {{veRuleMalformated, ""}}},
      {"{\"type\":\"str\",\"enum\":[\"on\",\"off\"]}", "\"on\"", true, {}},
      {"{\"type\":\"str\",\"enum\":[\"on\",\"off\"]}", "\"On\"", false, {{veValueNotInEnum, ""}}},
      {"{\"type\":\"text\",\"enum\":[1,\"2\"]}", "2", true, {}},
      {"{\"type\":\"number\"}", "2.5", true, {}},
      {"{\"type\":\"float\"}", "2", false, {{veInvalidDataType, ""}}},
      {"{\"type\":\"bool\"}", "false", true, {}},
      {"{\"type\":\"scalar\"}", "{}", false, {{veInvalidDataType, ""}}},
      {"{\"type\":\"any\"}", "{\"x\":[1]}", true, {}},
      {"{\"type\":\"nonsense\"}", "1", false, {{veRuleMalformated, ""}}},
      {"[1]", "1", false, {{veRuleMalformated, ""}}},
      // A required member that holds no value, and a malformed flag.
      {"{\"type\":\"map\",\"mapping\":{\"a\":{\"type\":\"int\",\"required\":true}}}", "{\"a\":null}", false,
       {{veInvalidDataType, ".a"}}},
      // Inheritance from a named rule of the definitions.
      {"{\"inherit\":\"cell\"}", "{\"v\":\"x\"}", false, {{veInvalidDataType, ".v"}},
       "[{\"name\":\"cell\",\"type\":\"map\",\"mapping\":{\"v\":{\"type\":\"float\"}}}]"},
      {"{\"inherit\":\"cell\",\"mapping\":{\"n\":{\"type\":\"int\"}}}", "{\"v\":1.5}", false,
       {{veFieldNotFound, ".n"}},
       "[{\"name\":\"cell\",\"type\":\"map\",\"mapping\":{\"v\":{\"type\":\"float\"}}}]"},
      {"{\"type\":\"int\"}", "1", false, {{veRuleMalformated, ""}}, "[5]"},
      // Inheritance that loops does not hang.
      {"{\"inherit\":\"a\"}", "1", false, {{veRuleMalformated, ""}},
       "[{\"name\":\"a\",\"inherit\":\"b\"},{\"name\":\"b\",\"inherit\":\"a\"}]"},
  };
  for (const Case& c : cases) {
    // A new collector per row, since Add appends and errors of an earlier row would otherwise stay
    // in the list.
    Report r;
    IJsonObject value = J(c.value);
    bool ok = value->Validate(U(c.rules), U(c.defs), &Report::Add, &r);
    EXPECT_EQ(ok, c.ok) << c.rules << " on " << c.value;
    EXPECT_EQ(r.errors, c.errors) << c.rules << " on " << c.value;
  }
}

TEST(JsonValidateTest, AbsentValuesAndFlags) {
  // The member exists with no value (an empty reference).
  IJsonObject value = J("{}");
  // J would turn null into a value of type stNull, which the table shows to give
  // veInvalidDataType; an empty reference is what reaches the required check.
  value->AsObject()->PutO(u"a", IJsonObject());
  Report r;
  EXPECT_FALSE(value->Validate(U("{\"type\":\"map\",\"mapping\":{\"a\":{\"type\":\"int\",\"required\":true}}}"),
                               u"", &Report::Add, &r));
  EXPECT_EQ(r.errors, (Errors{{veFieldIsRequired, ".a"}}));
  Report r2;
  // The flag has to be a boolean: the number 1 makes the rule malformed, and the reported path
  // then names the rule key instead of a place in the value.
  EXPECT_FALSE(value->Validate(U("{\"type\":\"map\",\"mapping\":{\"a\":{\"type\":\"int\",\"required\":1}}}"),
                              u"", &Report::Add, &r2));
  EXPECT_EQ(r2.errors, (Errors{{veRuleMalformated, "required"}}));
  // Without a callback only the result tells.
  EXPECT_FALSE(J("11")->Validate(U("{\"type\":\"int\",\"range\":{\"max\":10}}")));
}

}  // namespace
