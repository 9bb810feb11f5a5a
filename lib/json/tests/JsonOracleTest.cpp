// Checks against independent parsers: Python's json and jq read what the writers produce, and
// nlohmann-json parses the same generated documents as the tokenizer.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "lib/json/Json.h"
#include "lib/json/tests/JsonTestUtil.h"
#include "testsupport/TestSupport.h"

namespace {
using namespace qmjson;
using jt::DeepEqual;
using jt::U;
using jt::U8;

// One seeded generator feeds the three tests in two ways: Value builds model values directly, for
// checking what the writers produce, and Document writes JSON text, for comparing parsers. All
// draws come from rng_ in sequence, so a seed repeats a run, and an added or removed draw changes
// everything generated after it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::u16string Text(int maxLen = 12) {
    std::u16string s;
    // The + 1 makes maxLen itself reachable. It counts steps, not units: the surrogate pair adds
    // two units in one step, so a text can reach twice maxLen units.
    int n = Pick(maxLen + 1);
    for (int i = 0; i < n; ++i) {
      switch (Pick(8)) {
        case 0: s.push_back(static_cast<char16_t>(Pick(32))); break;            // controls, NUL
        case 1: s.push_back(static_cast<char16_t>(128 + Pick(128))); break;     // Latin-1
        // The highest unit is 0x100 + 0xD6FF = 0xD7FF, one below the first surrogate, so no lone
        // surrogate is made here.
        case 2: s.push_back(static_cast<char16_t>(0x100 + Pick(0xD700))); break;  // rest of the BMP
        case 3: s += u"\U0001F50B"; break;                                      // a pair
        case 4: s.push_back(u"\"\\/'"[Pick(4)]); break;
        default: s.push_back(static_cast<char16_t>(32 + Pick(95))); break;
      }
    }
    return s;
  }

  // A finite double with at most 15 significant digits (it survives the writer's format).
  double Double() {
    char buf[64];
    long long mant = static_cast<long long>(rng_() % 1000000000000000ULL);
    int exp = Pick(60) - 30;
    // Going through decimal text keeps the digits few: mant 1234 with exp -3 gives "1234e-3", read
    // as 1.234.
    std::snprintf(buf, sizeof buf, "%s%llde%d", Pick(2) ? "-" : "", mant, exp);
    return std::strtod(buf, nullptr);
  }

  // Kinds 7 and 8 are the containers. At depth 0 the draw stops at 6, so only scalars are left and
  // the recursion ends; Value(4) therefore nests at most four containers.
  IJsonObject Value(int depth) {
    int kind = Pick(depth > 0 ? 9 : 7);
    switch (kind) {
      case 0: return TJsonObject::Create(stNull);
      case 1: return TJsonObject::Create(Pick(2) == 1);
      case 2: {
        // Two 32-bit draws fill all 64 bits, so values of either sign and near the limits occur. A
        // third of them are cut to -999 to 999, the remainder keeping its sign.
        int64_t v = static_cast<int64_t>((static_cast<uint64_t>(rng_()) << 32) | rng_());
        if (Pick(3) == 0) v %= 1000;
        return TJsonObject::Create(static_cast<long long>(v));
      }
      case 3: return TJsonObject::CreateCurrency(static_cast<int64_t>(rng_() % 2000000000000LL) - 1000000000000LL);
      case 4: return TJsonObject::Create(Double());
      case 5:
      case 6: return TJsonObject::Create(Text());
      case 7: {
        IJsonObject o = TJsonObject::Create(stObject);
        int n = Pick(6);
        // Names may be empty or repeat, since Text(6) draws a length from 0 to 6.
        for (int i = 0; i < n; ++i) o->AsObject()->PutO(Text(6), Value(depth - 1));
        return o;
      }
      default: {
        IJsonObject a = TJsonObject::Create(stArray);
        int n = Pick(6);
        // About one element in eight is an empty reference instead of a value object, so the round
        // trips cover elements that have no object behind them.
        for (int i = 0; i < n; ++i) a->AsArray()->Add(Pick(8) == 0 ? IJsonObject() : Value(depth - 1));
        return a;
      }
    }
  }

  // Standard JSON text (UTF-8) with blanks, escapes and raw characters.
  std::string Document(int depth) {
    std::string s;
    WriteDoc(s, depth);
    return s;
  }

 private:
  void Blank(std::string& s) {
    // Only the white space that standard JSON allows, because nlohmann has to accept every
    // undamaged document.
    static const char* blanks[] = {"", "", " ", "\n", "\t", "\r\n  "};
    s += blanks[Pick(6)];
  }
  void Str(std::string& s) {
    s += '"';
    int n = Pick(8);
    for (int i = 0; i < n; ++i) {
      switch (Pick(6)) {
        case 0: {
          // NUL appears only in its escaped form: a raw one would end the text for our tokenizer.
          static const char* esc[] = {"\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t", "\\u00e9",
                                      "\\u20AC", "\\ud83d\\ude00", "\\u0000"};
          s += esc[Pick(12)];
          break;
        }
        case 1: s += "\xC3\xA9"; break;
        case 2: s += "\xE2\x82\xAC"; break;
        case 3: s += "\xF0\x9F\x94\x8B"; break;
        // Brackets, colons and commas inside a string must be read as text, not structure. The
        // quote and the backslash are left to the escapes above, as raw ones would break the
        // string. The 17 is the length of the literal and must change with it.
        default: s += static_cast<char>("abcxyz 019#:,[]{}"[Pick(17)]); break;
      }
    }
    s += '"';
  }
  void Number(std::string& s) {
    // The list sits on the borders between number types: both ends of the signed 64-bit range, the
    // largest unsigned 64-bit integer, and decimals with up to four places beside longer ones. The
    // 17 in the draw below is its length.
    static const char* nums[] = {"0",     "-0",   "12",    "-7",      "1.5",    "0.25",  "2.50",
                                 "1e3",   "1E-7", "-2.5e+2", "123456.789012", "9223372036854775807",
                                 "-9223372036854775808", "18446744073709551615", "3.14159265358979",
                                 "0.0001", "1.23456"};
    s += nums[Pick(17)];
  }
  void WriteDoc(std::string& s, int depth) {
    Blank(s);
    // As in Value, depth 0 leaves out the two container kinds, which bounds the nesting.
    int kind = Pick(depth > 0 ? 8 : 6);
    switch (kind) {
      case 0: s += "null"; break;
      case 1: s += Pick(2) ? "true" : "false"; break;
      case 2:
      case 3: Number(s); break;
      case 4:
      case 5: Str(s); break;
      case 6: {
        s += '{';
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) s += ',';
          Blank(s);
          // The index keeps names distinct within an object, so an undamaged document has no
          // repeated names.
          s += "\"k" + std::to_string(i) + (Pick(3) == 0 ? "\xC3\xA9" : "") + "\"";
          Blank(s);
          s += ':';
          WriteDoc(s, depth - 1);
        }
        Blank(s);
        s += '}';
        break;
      }
      default: {
        s += '[';
        int n = Pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) s += ',';
          WriteDoc(s, depth - 1);
        }
        Blank(s);
        s += ']';
        break;
      }
    }
    Blank(s);
  }

  std::mt19937 rng_;
};

TEST(JsonOracleTest, EscapedTextIsAsciiAndParsesBackEqual) {
  Gen g(1234);
  for (int i = 0; i < 400; ++i) {
    IJsonObject v = g.Value(4);
    for (bool indent : {false, true}) {
      std::u16string text = v->AsJSon(indent, true);
      for (char16_t c : text) ASSERT_LT(c, 128) << U8(text);
      // Strict and not partial: the whole text must be one value, so stray output after it fails
      // the test.
      IJsonObject back = TJsonObject::ParseString(text, true, false);
      ASSERT_TRUE(back) << U8(text);
      ASSERT_TRUE(DeepEqual(v, back)) << U8(text) << "\n" << U8(back->AsJSon());
    }
    // Without escaping the text still parses back equal.
    IJsonObject raw = ParseJson(v->AsJSon(false, false));
    ASSERT_TRUE(raw && DeepEqual(v, raw)) << U8(v->AsJSon(false, false));
  }
}

TEST(JsonOracleTest, PythonAndJqReadWhatIsWritten) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  Gen g(99);
  IJsonObject all = TJsonObject::Create(stArray);
  // A single array holds all 300 values, so each outside tool has to be started only once per
  // text.
  for (int i = 0; i < 300; ++i) all->AsArray()->Add(g.Value(4));
  std::string text = all->AsJSonUtf8(false, true);
  // Python parses the text and writes it again; what it writes parses back equal to the original.
  qmtest::CommandResult r = qmtest::Run(
      "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), ensure_ascii=True))'", text);
  ASSERT_EQ(r.exitCode, 0);
  // Python's print ends its output with a newline; white space after the value is accepted even
  // when the whole text must match.
  IJsonObject back = TJsonObject::ParseString(U(r.output), true, false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(DeepEqual(all, back));

  std::string indented = all->AsJSonUtf8(true, true);
  // The indented form is only checked for being accepted: json.load raises on bad input, which
  // gives a non-zero exit code.
  r = qmtest::Run("/usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)'", indented);
  EXPECT_EQ(r.exitCode, 0);
  if (qmtest::HaveTool("jq")) {
    r = qmtest::Run("jq -c 'length'", text);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "300\n");
  }
}

// Structural equality with nlohmann's reading of the same text. With `rounded`, doubles need only
// agree to the 15 significant digits that the writer keeps.
bool Same(const nlohmann::json& n, const IJsonObject& v, std::string& why, bool rounded = false) {
  // Equality comes first, so equal infinities pass, and 0 equals -0. Rounding to 15 significant
  // digits moves a value by at most 5 parts in 10^15, which 1e-14 leaves room for.
  auto close = [&](double a, double b) {
    return a == b || (rounded && std::fabs(a - b) <= 1e-14 * std::max(std::fabs(a), std::fabs(b)));
  };
  TJsonType t = ValueTypeOf(v);
  // Written text can change a number's kind: 1e2 is a double here but is written as 100, which
  // nlohmann reads as an integer. So in rounded mode numbers are compared by value before the
  // kinds are looked at. In the returns here and below, the comma expression stores the reason and
  // yields false.
  if (rounded && n.is_number() && (t == stInt || t == stDouble || t == stCurrency))
    return close(v->AsDouble(), n.get<double>()) || (why = "number " + n.dump(), false);
  switch (n.type()) {
    case nlohmann::json::value_t::null: return t == stNull || (why = "null", false);
    case nlohmann::json::value_t::boolean:
      return (t == stBoolean && v->AsBoolean() == n.get<bool>()) || (why = "bool", false);
    case nlohmann::json::value_t::number_integer:
      if (t == stInt) return v->AsInteger() == n.get<int64_t>() || (why = "int", false);
      return (t != stString && v && close(v->AsDouble(), static_cast<double>(n.get<int64_t>()))) ||
             (why = "int", false);
    // nlohmann gives this kind to integers without a minus sign. 18446744073709551615 fits it but
    // not our signed integer, so ours is a double and both sides are compared as doubles.
    case nlohmann::json::value_t::number_unsigned:
      if (t == stInt) return static_cast<uint64_t>(v->AsInteger()) == n.get<uint64_t>() || (why = "uint", false);
      return (t == stDouble && close(v->AsDouble(), static_cast<double>(n.get<uint64_t>()))) || (why = "uint", false);
    case nlohmann::json::value_t::number_float:
      // Decimals with up to four places may be held as currency, so 2.50 is accepted as either
      // type as long as the value matches.
      return ((t == stDouble || t == stCurrency || (rounded && t == stInt)) && close(v->AsDouble(), n.get<double>())) ||
             (why = "float " + n.dump(), false);
    case nlohmann::json::value_t::string:
      return (t == stString && U8(v->AsString()) == n.get<std::string>()) || (why = "string " + n.dump(), false);
    case nlohmann::json::value_t::array: {
      if (t != stArray || v->AsArray()->Length() != static_cast<int>(n.size())) return why = "array", false;
      for (size_t i = 0; i < n.size(); ++i)
        if (!Same(n[i], v->AsArray()->GetO(static_cast<int>(i)), why, rounded)) return false;
      return true;
    }
    case nlohmann::json::value_t::object: {
      // Equal counts, together with finding each of nlohmann's names below, mean that neither side
      // has a member the other lacks.
      if (t != stObject || v->AsObject()->count() != static_cast<int>(n.size())) return why = "object", false;
      for (auto& [k, item] : n.items()) {
        std::u16string key = U(k);
        // Looking for the entry itself tells a missing member from one whose value is null.
        if (!v->AsObject()->SearchEntry(key, stEQual)) return why = "member " + k, false;
        if (!Same(item, v->AsObject()->GetO(key), why, rounded)) return false;
      }
      return true;
    }
    default: return why = "kind", false;
  }
}

TEST(JsonOracleTest, SameReadingAsNlohmannJson) {
  Gen g(2024);
  int compared = 0, mutated = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string doc = g.Document(5);
    std::vector<std::string> texts = {doc};
    // Damaged copies: whatever nlohmann still accepts, we must read the same way.
    for (int m = 0; m < 3 && !doc.empty(); ++m) {
      // Each copy starts from the intact document and gets one byte edit. Many copies break, but
      // some stay valid with another meaning: "[1,2]" without its comma is "[12]".
      std::string d = doc;
      size_t at = static_cast<size_t>(g.Pick(static_cast<int>(d.size())));
      switch (g.Pick(3)) {
        case 0: d.erase(at, 1); break;
        case 1: d.insert(at, 1, "{}[],:\"0-e. a\\"[g.Pick(14)]); break;
        default: d[at] = "{}[],:\"0-e. a\\"[g.Pick(14)]; break;
      }
      texts.push_back(d);
    }
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string& text = texts[k];
      // No callback and no exceptions: a refused text comes back as a discarded value.
      nlohmann::json n = nlohmann::json::parse(text, nullptr, false);
      // Our parser runs before the discard check, so it also has to get through the texts that
      // nlohmann refuses.
      IJsonObject ours = TJsonObject::ParseString(U(text), true, false);
      if (n.is_discarded()) continue;  // (our grammar is wider: no check)
      ASSERT_TRUE(ours) << "refused valid JSON: " << text;
      std::string why;
      ASSERT_TRUE(Same(n, ours, why)) << why << " in " << text;
      ++compared;
      if (k > 0) ++mutated;
      // What we write is read by nlohmann as the same document.
      nlohmann::json again = nlohmann::json::parse(ours->AsJSonUtf8(false, true), nullptr, false);
      ASSERT_FALSE(again.is_discarded()) << ours->AsJSonUtf8(false, true);
      // Rounded, because the writer keeps 15 significant digits of a double.
      ASSERT_TRUE(Same(again, ours, why, true)) << why;
    }
  }
  // The undamaged documents account for at most 1500, so passing needs damaged copies too. Both
  // floors keep the test from passing with little compared.
  EXPECT_GT(compared, 1500);
  EXPECT_GT(mutated, 50);
}

}  // namespace
