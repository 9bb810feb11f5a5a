/*
 * Checks the exact bytes a TTextWriter produces, and the lookup and duplicate rules of
 * TObjectHash. Most writer tests pass a lambda to Written, which runs it on a fresh writer over a
 * fresh string stream and returns Text, so cases share no output. The default buffer is only 256
 * bytes, so longer inputs force flushes in the middle of a value. Tests that depend on stream
 * positions, cancelling or failed writes build their own stream and writer instead. The hash tests
 * go through TTextHash, which supplies the items, their hashes and their equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorObjectHash.h"
#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/tests/KorTestRecords.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {

// What a writer with a buffer of BufSize bytes produces.
template <class F>
std::string Written(F&& f, int32_t BufSize = 256) {
  // The stream is declared before the writer that holds its address, so it is destroyed after it.
  // An exception thrown by F passes through, which the EXPECT_THROW cases rely on.
  TRawByteStringStream s;
  TTextWriter w(&s, BufSize);
  f(w);
  return w.Text();
}

TDateTime Date(int y, int m, int d, int hh = 0, int nn = 0, int ss = 0, int ms = 0) {
  return plat::EncodeDateTime(y, m, d, hh, nn, ss, ms);
}

// A stream that refuses every write.
class TFullStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  // Reports a short count instead of throwing, so the EStreamError expected in the tests has to
  // come from the writer's side noticing that fewer bytes were taken than offered.
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

}  // namespace

TEST(KorTextWriter, JSONEscapingOfUTF8) {
  const char bytes[] = "\x01\x08\x09\x0A\x0C\x0D\x1F\x22\x2F\x5C\x7F\xC3\xA9";
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddJSONEscape(bytes); }),
            "\\u0001\\b\\t\\n\\f\\r\\u001F\\\"\\/\\\\\x7F\xC3\xA9");
  // With a length, a zero byte still ends the text.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddJSONEscape("ab\0cd", 5); }), "ab");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddJSONEscape("abcdef", 3); }), "abc");

  // Texts much longer than the buffer, escapes falling on every buffer boundary: every byte
  // arrives once and in order.
  std::string text;
  // The test for 7 comes first, so i = 0 and i = 77 give a quote although 11 divides them too; i =
  // 11 gives the control byte and i = 1 gives 'b'. Escapes of two and six bytes thus start at
  // shifting offsets in the buffer.
  for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? '"' : (i % 11 == 0) ? '\x02' : char('a' + i % 26);
  std::string expected;
  for (char c : text) expected += c == '"' ? "\\\"" : c == '\x02' ? "\\u0002" : std::string(1, c);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddJSONEscape(text); }), expected);
}

TEST(KorTextWriter, JSONEscapingOfUTF16) {
  struct {
    std::u16string text;
    std::string json;
  } cases[] = {
      {u"\u00E9", "\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      // Surrogates are converted one by one (the framework's UTF-8 rule).
      {u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
      {u"\x7F\"/\\\t", "\x7F\\\"\\/\\\\\\t"},
      {u"a\x01" "b", "a\\u0001b"},
      {std::u16string(u"x\0y", 3), "x"},
  };
  // Each text goes through the counted form and the zero-terminated form with the same expected
  // result. The last case is passed with a count of 3, yet must stop at its zero unit like the
  // uncounted call.
  for (auto& c : cases) {
    EXPECT_EQ(Written([&](TTextWriter& w) { w.AddJSONEscapeW(c.text.data(), static_cast<int64_t>(c.text.size())); }),
              c.json);
    EXPECT_EQ(Written([&](TTextWriter& w) { w.AddJSONEscapeW(c.text.c_str()); }), c.json);
  }
  // Three bytes per unit through a small buffer: nothing is cut or lost at the boundaries.
  std::u16string euros(1000, u'\u20AC');
  // The 1000 units become 3000 bytes. As 256 is not a multiple of three, a three-byte character
  // cannot always end exactly where the buffer does.
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddJSONEscapeString(euros); }), expected);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddNoJSONEscapeString(euros); }), expected);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddOnSameLineW(euros.data(), 1000); }), expected);

  // A length of 0 means up to the terminator here, not an empty text: the whole string is
  // expected.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddNoJSONEscapeW(u"a\"\n\u00E9", 0); }), "a\"\n\xC3\xA9");
  // Each control character becomes one space of its own, with no merging: CR, LF and tab give
  // three spaces between a and b.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddOnSameLineW(u"a\r\n\tb ", 6); }), "a   b ");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddOnSameLine("a\r\nb"); }), "a  b");
  // With a length, AddOnSameLine turns a zero byte into a space and goes on, whereas AddJSONEscape
  // stops at it.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddOnSameLine("a\0b", 3); }), "a b");
}

TEST(KorTextWriter, Numbers) {
  EXPECT_EQ(Written([](TTextWriter& w) {
              // Both zeros and NaN come out as a plain 0, which keeps the output a valid JSON
              // number. One third shows the limit of 15 significant digits, and 1e20 the exponent
              // form without a plus sign.
              w.Add(0.0);
              w.Add(',');
              w.Add(-0.0);
              w.Add(',');
              w.Add(std::nan(""));
              w.Add(',');
              w.Add(-2.5);
              w.Add(',');
              w.Add(1.0 / 3);
              w.Add(',');
              w.Add(1e20);
            }),
            "0,0,0,-2.5,0.333333333333333,1E20");
  EXPECT_EQ(Written([](TTextWriter& w) {
              // The lowest signed values have no positive counterpart in their own type, so a
              // conversion that simply negates first would overflow on them.
              w.Add(std::numeric_limits<int32_t>::min());
              w.Add(',');
              w.AddU(4294967295u);
              w.Add(',');
              w.Add(std::numeric_limits<int64_t>::min());
              w.Add(',');
              // The integer holds ten-thousandths: 123400 is 12.34, -15 is -0.0015 and 120000 is
              // 12. Trailing zeros are dropped, and the decimal point with them when nothing
              // follows.
              w.AddCurr64(int64_t(123400));
              w.Add(',');
              w.AddCurr64(Currency{-15});
              w.Add(',');
              w.AddCurr64(int64_t(120000));
            }),
            "-2147483648,4294967295,-9223372036854775808,12.34,-0.0015,12");

  struct {
    const char* text;
    const char* written;
  } floats[] = {{"-.5", "-0.5"}, {".5", "0.5"}, {"", "0"}, {"12.5", "12.5"}, {"-3", "-3"}};
  // A missing digit before the point is filled in with 0, also after a minus sign, and an empty
  // text becomes 0, so the result can stand as a JSON number.
  for (auto& f : floats) EXPECT_EQ(Written([&](TTextWriter& w) { w.AddFloatStr(f.text); }), f.written) << f.text;
  EXPECT_THROW(Written([](TTextWriter& w) { w.AddFloatStr("12345678901234567890123456789"); }), EAssertionFailed);

  EXPECT_EQ(Written([](TTextWriter& w) {
              // Each call writes a fixed number of digits and then a comma. A value too large for
              // its width gives zeros rather than more digits: 123 in two places is 00, and 10000
              // in four is 0000.
              w.Add2(7);
              w.Add2(123);
              w.Add3(45);
              w.Add3(1000);
              w.Add4(987);
              w.Add4(10000);
            }),
            "07,00,045,000,0987,0000,");
  struct {
    uint32_t us;
    const char* text;
  } micro[] = {{42, "00.000.042"}, {1234567, "01.234.567"}, {123456789, "99.456.789"}, {0, "00.000.000"}};
  // The parts are seconds, milliseconds and microseconds. 123456789 is 123 seconds, which is held
  // at 99 to keep two digits, while the lower parts 456 and 789 stay as they are.
  for (auto& m : micro) EXPECT_EQ(Written([&](TTextWriter& w) { w.AddMicroSec(m.us); }), m.text);

  // Numbers, CSV and hexadecimal across many buffer flushes.
  std::vector<int32_t> ints;
  std::string csv;
  for (int32_t i = -5000; i < 5000; i += 7) {
    ints.push_back(i * 1000);
    csv += std::to_string(i * 1000) + ",";
  }
  // AddCSV puts commas between values only, so the comma after the last one is removed from the
  // expected text.
  csv.pop_back();
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddCSV(std::span<const int32_t>(ints)); }), csv);
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddCSV(std::span<const int32_t>()); }), "");
  // Texts in a CSV list are quoted and JSON-escaped, and an empty text still gives a pair of
  // quotes, so the number of values can be read back.
  std::vector<RawUTF8> texts = {"a\"b", "", "c"};
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddCSV(std::span<const RawUTF8>(texts)); }), "\"a\\\"b\",\"\",\"c\"");
}

TEST(KorTextWriter, DatesAndTimes) {
  plat::ManualClock clock;
  // Declared after the clock it refers to, so it is destroyed first.
  plat::ScopedClock scoped(clock);
  struct {
    TDateTime value;
    const char* plain;   // AddDateTime(Value)
    const char* quoted;  // AddDateTime(Value, 'T', '"')
  } cases[] = {
      {TDateTime(0.0), "", ""},
      {Date(2016, 3, 4), "2016-03-04", "\"2016-03-04\""},
      {TDateTime(0.75), "T18:00:00", "\"T18:00:00\""},
      {Date(2016, 3, 4, 5, 6, 7, 999), "2016-03-04T05:06:07", "\"2016-03-04T05:06:07\""},
      {Date(1899, 12, 29, 12), "1899-12-29T12:00:00", "\"1899-12-29T12:00:00\""},
  };
  // The zero date gives nothing at all, not even the quotes. A value with no day part is written
  // as a time alone (0.75 of a day is 18:00), and midnight as a date alone. The 999 milliseconds
  // are cut off, not rounded up to the next second. The 1899 case lies before day zero and so has
  // a negative value.
  for (auto& c : cases) {
    EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDateTime(c.value); }), c.plain) << c.value.value;
    EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDateTime(c.value, 'T', '"'); }), c.quoted) << c.value.value;
  }
  // A quote character of 0 means no quotes.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddDateTime(Date(2016, 3, 4, 5, 6, 7), ' ', 0); }), "2016-03-04 05:06:07");
  Iso8601 t;
  t.From(2016, 3, 4, 5, 6, 7);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddTimeLog(t.Value); }), "2016-03-04T05:06:07");

  // The log time: 17 bytes, milliseconds divided by 16, read again once the tick count moves.
  clock.SetLocal(Date(2016, 3, 4, 12, 0, 0, 500));
  clock.Advance(std::chrono::milliseconds(1));
  // Half a second plus the 1 ms just advanced is 501 ms, and 501 / 16 gives 31, the last two
  // digits. Dividing by 16 keeps this part to two digits, since 999 / 16 is 62.
  std::string first = Written([](TTextWriter& w) { w.AddCurrentLogTime(); });
  EXPECT_EQ(first, "20160304 12000031");
  // SetLocal changes the time of day but not the tick count, so the next call must still return
  // the earlier text. Only the Advance after it makes the new time visible, with 991 / 16 = 61.
  clock.SetLocal(Date(2016, 3, 4, 23, 59, 58, 990));
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddCurrentLogTime(); }), first);  // same tick
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddCurrentLogTime(); }), "20160304 23595861");
}

TEST(KorTextWriter, TextsAndNames) {
  // Short texts, names and lines longer than a small buffer are written whole.
  std::string longName(300, 'n');
  EXPECT_EQ(Written([&](TTextWriter& w) {
              w.Add('x');
              w.AddShort(longName);
            }),
            "x" + longName);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddLine(longName); }), longName + "\r\n");
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddPropName(longName); }), "\"" + longName + "\":");
  // AddPropName skips an empty name entirely, while AddFieldName still writes the quotes and the
  // colon.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddPropName(""); }), "");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddFieldName(""); }), "\"\":");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddFieldName("ID"); }), "\"ID\":");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddChars('-', 1000); }), std::string(1000, '-'));
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddChars('-', 0); }), "");

  std::string big(100000, 'q');
  big[50000] = '\0';  // counted texts keep their zero bytes
  // The 100000 bytes far exceed the buffer. The brackets check that what was buffered before the
  // long text goes out ahead of it, and that buffering resumes correctly behind it.
  EXPECT_EQ(Written([&](TTextWriter& w) {
              w.Add('<');
              w.AddString(big);
              w.Add('>');
            }),
            "<" + big + ">");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddNoJSONEscape("abc\0def"); }), "abc");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddNoJSONEscape("abcdef", 4); }), "abcd");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddNoJSONEscape(nullptr); }), "");

  // Pointers with all their digits; null instances are "void".
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddPointer(reinterpret_cast<void*>(0x1234ABCDull)); }), "000000001234ABCD");
  // AddInstanceName wraps the text in quotes before the separator, to serve as a JSON name;
  // AddInstancePointer writes the same kind of text without quotes.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddInstanceName(nullptr, ':'); }), "\"void(0000000000000000)\":");
  TRawUTF8List list;
  std::string name = Written([&](TTextWriter& w) { w.AddInstancePointer(&list, ' '); });
  EXPECT_EQ(name, "TRawUTF8List(" + PointerToHex(&list) + ") ");

  // Hexadecimal in memory order, and reversed for display, across buffer flushes.
  std::string bin;
  // As 37 is odd, the low bytes of i * 37 run through all 256 values before repeating, so each
  // possible byte is converted.
  for (int i = 0; i < 1000; ++i) bin += char(i * 37);
  std::string hex(2000, ' '), hexDisplay(2000, ' ');
  BinToHex(bin.data(), hex.data(), bin.size());
  BinToHexDisplay(bin.data(), hexDisplay.data(), bin.size());
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddBinToHex(bin.data(), 1000); }), hex);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddBinToHexDisplay(bin.data(), 1000); }), hexDisplay);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.WrHex(bin.data(), 1000); }), hex);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddBinToHex(bin.data(), 0); }), "");
}

TEST(KorTextWriter, JSONValuesAndPairs) {
  std::u16string wide = u"\u00E9\"";
  EXPECT_EQ(Written([&](TTextWriter& w) {
              // Arguments are read in pairs of name and value. Numbers and booleans stay bare,
              // while a character or a text is quoted and escaped. Currency{12500} counts
              // ten-thousandths and gives 1.25.
              w.AddJSONEscape({"id", 1, "ok", true, "no", false, "big", int64_t(1) << 40, "f", 2.5, "c", 'q',
                               "w", wide, "cur", Currency{12500}, "s", std::string("a\\b")});
            }),
            "{\"id\":1,\"ok\":true,\"no\":false,\"big\":1099511627776,\"f\":2.5,\"c\":\"q\",\"w\":\"\xC3\xA9\\\"\","
            "\"cur\":1.25,\"s\":\"a\\\\b\"}");
  // The type is spelled out because bare braces could also initialise the parameter of another
  // AddJSONEscape overload.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddJSONEscape(std::initializer_list<TVarRec>{}); }), "{}");
  // A name without a value is dropped, so an odd count cannot leave a half-written pair; with a
  // single argument only the empty object remains.
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddJSONEscape({"one"}); }), "{}");
  EXPECT_EQ(Written([](TTextWriter& w) { w.AddJSONEscape({"a", 1, "odd"}); }), "{\"a\":1}");
  // Kinds without a JSON form write nothing.
  TRawUTF8List list;
  EXPECT_EQ(Written([&](TTextWriter& w) {
              w.AddJSONEscape(TVarRec(static_cast<const void*>(&list)));
              w.AddJSONEscape(TVarRec(static_cast<const plat::TObject*>(&list)));
              w.AddJSONEscape(TVarRec(u"text"));
            }),
            "");
}

TEST(KorTextWriter, FormatPatterns) {
  TRawUTF8List list;
  EKorException error("bad \"thing\"");
  struct {
    const char* pattern;
    std::vector<TVarRec> values;
    TTextWriterKind escape;
    std::string written;
  } cases[] = {
      {"a=% b=% c=%", {1, "x", 2.5}, twNone, "a=1 b=x c=2.5"},
      {"% %", {true, false}, twNone, "1 0"},
      {"%", {int64_t(-7)}, twNone, "-7"},
      {"%|%|%", {std::string_view("q\"\n"), 'c', u"\u00E9\t"}, twJSONEscape, "q\\\"\\n|c|\xC3\xA9\\t"},
      {"%|%", {std::string_view("q\"\r\n"), u"\t!"}, twOnSameLine, "q\"  | !"},
      {"t=$h$m", {5, 7}, twNone, "t=05,h07,m"},
      {"$$", {"text", 3}, twNone, "03,"},  // a non-integer for '$' writes nothing but is used up
      {"line1\rline2", {}, twNone, "line1\r\nline2"},
      {"%+%+%", {1}, twNone, "1++"},  // values used up: the bytes write nothing
      {"%", {static_cast<const plat::TObject*>(nullptr)}, twNone, ""},
      {"%", {plat::ClassInfoFor<TFileVersion>()}, twNone, "TFileVersion"},
      {"%", {static_cast<const std::exception*>(&error)}, twJSONEscape, "EKorException(bad \\\"thing\\\")"},
      {"%", {Currency{-10000}}, twNone, "-1"},
      // Only ASCII bytes are commands: the pound, micro, section and currency signs of a UTF-8
      // pattern are text, whatever their bytes.
      {"\xC2\xA3% \xC2\xB5 \xC2\xA7, \xC2\xA4 \xC3\xA9", {12}, twNone, "\xC2\xA3" "12 \xC2\xB5 \xC2\xA7, \xC2\xA4 \xC3\xA9"},
  };
  // A % takes the next value as text; a $ takes the next value as an integer and writes two digits
  // and a comma; a CR becomes CR LF. The escape kind applies to the inserted texts, including an
  // exception's message, and not to numbers. Booleans come out as 1 and 0 here, unlike the true
  // and false of the JSON pairs.
  for (auto& c : cases)
    EXPECT_EQ(Written([&](TTextWriter& w) { w.Add(c.pattern, std::span<const TVarRec>(c.values), c.escape); }),
              c.written)
        << c.pattern;
  // The text contains the object's address, known only at run time, so the expected value is built
  // from the same pointer.
  std::string objectText = Written([&](TTextWriter& w) { w.Add("%", {static_cast<const plat::TObject*>(&list)}); });
  EXPECT_EQ(objectText, "TRawUTF8List(" + PointerToHex(&list) + ")");
  EXPECT_EQ(Written([](TTextWriter& w) { w.Add(static_cast<const char*>(nullptr), {1}); }), "");
}

TEST(KorTextWriter, Base64AndRecords) {
  struct {
    std::string data;
    bool magic;
    std::string written;
  } cases[] = {
      {"", true, "null"},
      {"", false, ""},
      {"a", false, "YQ=="},
      {"ab", false, "YWI="},
      {"abc", true, "\"\xEF\xBF\xB0YWJj\""},
  };
  // With the magic flag the result is a quoted JSON string starting with the UTF-8 bytes of
  // U+FFF0, and empty data becomes null. Without it only bare Base64 is written, so empty data
  // gives nothing.
  for (auto& c : cases)
    EXPECT_EQ(Written([&](TTextWriter& w) {
                w.WrBase64(c.data.data(), static_cast<int64_t>(c.data.size()), c.magic);
              }),
              c.written);
  // Lengths around the chunk size of a small buffer decode back to the same bytes.
  for (size_t len : {1u, 189u, 190u, 191u, 250u, 252u, 253u, 5000u, 5001u, 5002u}) {
    // 189 bytes fill 63 groups of three and give 252 characters without padding; 190 and 191 give
    // 256 characters with two and one padding signs. The longer lengths need several chunks, where
    // padding may appear only after the last.
    std::string data;
    for (size_t i = 0; i < len; ++i) data += char(i * 7 + 3);
    std::string out = Written([&](TTextWriter& w) {
      w.Add('[');
      w.WrBase64(data.data(), static_cast<int64_t>(len), true);
      w.Add(']');
    });
    // Stops here on a short output, because substr throws when its start lies past the end.
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out.substr(0, 5), "[\"\xEF\xBF\xB0");
    EXPECT_EQ(out.substr(out.size() - 2), "\"]");
    // Skips five bytes in front (bracket, quote and the three marker bytes) and two behind (quote
    // and bracket), hence the 7 taken off the length.
    EXPECT_EQ(Base64ToBin(out.substr(5, out.size() - 7)), data) << len;
  }

  // A record's image reads back through the record loader.
  kortest::TRecIntText rec{42, "forty \"two\""};
  const plat::TTypeInfo* recType = plat::TypeInfoOf<kortest::TRecIntText>();
  std::string json = Written([&](TTextWriter& w) { w.AddRecordJSON(&rec, recType); });
  kortest::TRecIntText back;
  char sep = 0;
  ASSERT_NE(RecordLoadJSON(&back, json.data(), recType, &sep), nullptr) << json;
  EXPECT_EQ(back.Id, 42);
  EXPECT_EQ(back.Name, rec.Name);
  // Neither a null record nor a type that is not a record gives partial JSON; both raise an
  // exception.
  EXPECT_THROW(Written([&](TTextWriter& w) { w.AddRecordJSON(nullptr, recType); }), EKorException);
  EXPECT_THROW(Written([&](TTextWriter& w) { w.AddRecordJSON(&rec, plat::TypeInfoOf<int32_t>()); }), EKorException);
}

TEST(KorTextWriter, DynamicArraysAndObjects) {
  std::vector<int32_t> ints;
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(ints)); }), "[]");
  ints = {1, 2};
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(ints)); }), "[1,2]");
  std::vector<RawUTF8> texts = {"say \"hi\"", "\xC3\xA9"};
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(texts)); }), "[\"say \\\"hi\\\"\",\"\xC3\xA9\"]");
  std::vector<double> doubles = {0.5, -1e-7};
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(doubles)); }), "[0.5,-1E-7]");
  std::vector<std::u16string> wide = {u"\u20AC"};
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(wide)); }), "[\"\xE2\x82\xAC\"]");
  // The array's element type decides the conversion: the WinAnsi byte E9 must arrive as the two
  // UTF-8 bytes of U+00E9.
  std::vector<WinAnsiString> ansi = {WinAnsiString("\xE9")};
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(ansi)); }), "[\"\xC3\xA9\"]");
  // A zero date stays a value, so that the array remains JSON; dates read back.
  std::vector<TDateTime> dates = {Date(2016, 3, 4, 5, 6, 7), TDateTime(0.0)};
  std::string datesJson = Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(dates)); });
  EXPECT_EQ(datesJson, "[\"2016-03-04T05:06:07\",\"\"]");
  std::vector<TDateTime> datesBack;
  // The wrapper works on the vector itself, so loading through it fills datesBack. The vector must
  // therefore outlive the wrapper.
  TDynArray datesArray(datesBack);
  ASSERT_NE(datesArray.LoadFromJSON(datesJson.data()), nullptr);
  ASSERT_EQ(datesBack.size(), 2u);
  EXPECT_DOUBLE_EQ(datesBack[0].value, dates[0].value);

  // Records: one Base64 image of the whole array, read back by the array loader.
  std::vector<kortest::TRecIntText> recs = {{1, "a"}, {2, "b,\"c\""}};
  std::string recsJson = Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(recs)); });
  EXPECT_EQ(recsJson.substr(0, 5), "[\"\xEF\xBF\xB0");
  std::vector<kortest::TRecIntText> recsBack;
  TDynArray recsArray(recsBack);
  ASSERT_NE(recsArray.LoadFromJSON(recsJson.data()), nullptr);
  ASSERT_EQ(recsBack.size(), 2u);
  EXPECT_EQ(recsBack[1].Name, "b,\"c\"");

  // A registered writer takes over; a registered reader alone gives an empty array.
  const plat::TTypeInfo* recType = plat::TypeInfoOf<kortest::TRecIntText>();
  TTextWriter::RegisterCustomJSONSerializer(recType, nullptr, [](TTextWriter& w, const void* v) {
    // The callback receives an untyped pointer to one record and writes that record alone; the
    // brackets and commas of the array come from AddDynArrayJSON.
    const auto* r = static_cast<const kortest::TRecIntText*>(v);
    w.AddJSONEscape({"id", r->Id, "name", r->Name});
  });
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(recs)); }),
            "[{\"id\":1,\"name\":\"a\"},{\"id\":2,\"name\":\"b,\\\"c\\\"\"}]");
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddRecordJSON(&recs[0], recType); }), "{\"id\":1,\"name\":\"a\"}");
  TTextWriter::RegisterCustomJSONSerializer(
      recType, [](char* P, void*, bool& aValid) { aValid = false; return P; }, nullptr);
  EXPECT_EQ(Written([&](TTextWriter& w) { w.AddDynArrayJSON(TDynArray(recs)); }), "[]");
  // Registrations belong to the type, not to a writer, so they would carry over into later tests
  // using this record. The checks since the first registration are EXPECT and not ASSERT, so a
  // failure there does not skip this reset.
  TTextWriter::RegisterCustomJSONSerializer(recType, nullptr, nullptr);

  // Objects at this level: null, a text list, anything else null.
  TRawUTF8List list;
  EXPECT_EQ(Written([&](TTextWriter& w) { w.WriteObject(&list); }), "[]");
  list.Add("a\"");
  list.Add("b");
  EXPECT_EQ(Written([&](TTextWriter& w) { w.WriteObject(&list); }), "[\"a\\\"\",\"b\"]");
  EXPECT_EQ(Written([](TTextWriter& w) { w.WriteObject(nullptr); }), "null");
  // A class without a JSON form here gives null rather than nothing, so a value is still present
  // in the surrounding JSON.
  TFileVersion version;
  EXPECT_EQ(Written([&](TTextWriter& w) { w.WriteObject(&version); }), "null");
}

TEST(KorTextWriter, StreamsPositionsAndCancel) {
  // Over a memory stream that already held 10 bytes, Text gives only what the writer wrote.
  TMemoryStream m;
  m.WriteBuffer("0123456789", 10);
  {
    // The writer takes the stream's position at its creation, 10, as its origin. WrittenLength
    // therefore counts 3 and not 13, including bytes that have not been flushed yet.
    TTextWriter w(&m, 256);
    w.AddShort("abc");
    EXPECT_EQ(w.WrittenLength(), 3);
    EXPECT_EQ(w.Text(), "abc");
  }
  // Over a string stream at position 10, Text refuses.
  TRawByteStringStream rs(RawByteString("0123456789"));
  // The position must be set before the writer is created, since that is when the writer records
  // it.
  rs.Seek(10, soFromBeginning);
  {
    TTextWriter w(&rs, 256);
    w.AddShort("abc");
    try {
      w.Text();
      ADD_FAILURE() << "no exception";
    } catch (const EKorException& e) {
      EXPECT_STREQ(e.what(), "TTextWriter.Text with fInitialStreamPosition=10");
    }
  }
  auto owned = TTextWriter::CreateOwnedStream();
  owned->AddShort("owned");
  EXPECT_EQ(owned->Text(), "owned");
  EXPECT_EQ(owned->BufferSize(), 4096);

  // CancelAll after a flush: back to the creation position, and the longer old output does not
  // survive behind the shorter new one, in memory and in a file.
  qmtest::TempDir dir;
  std::string path = (dir / "cancel.json").string();
  {
    TFileStream f(path, TFileStream::fmCreate);
    f.WriteBuffer("HEAD", 4);
    TTextWriter w(&f, 256);
    w.AddShort(std::string(1000, 'x'));
    // Puts 1004 bytes in the file, so CancelAll has to undo output that has already left the
    // buffer and go back to position 4, keeping HEAD.
    w.Flush();
    w.CancelAll();
    EXPECT_EQ(w.WrittenLength(), 0);
    w.AddShort("[]");
    w.Flush();
  }
  // Read only after the block has ended, when the writer and then the file stream have been
  // destroyed.
  EXPECT_EQ(qmtest::ReadFile(path), "HEAD[]");
  TMemoryStream m2;
  {
    TTextWriter w(&m2, 256);
    w.AddShort(std::string(600, 'y'));
    w.Flush();
    // Stays in the buffer while the 600 bytes before it are already in the stream, so CancelAll
    // has to discard both.
    w.AddShort("zz");
    w.CancelAll();
    w.AddShort("{}");
    EXPECT_EQ(w.Text(), "{}");
  }
  // Would still be 600 if the stream were only rewound and not shortened.
  EXPECT_EQ(m2.Size(), 2);

  std::string last = Written([](TTextWriter& w) {
    w.AddShort("1,2,");
    // The first call turns 1,2, into 1,2 and the second finds no comma at the end and changes
    // nothing. The x is then added and removed again by CancelLastChar, which does not look at
    // what it removes.
    w.CancelLastComma();
    w.CancelLastComma();
    w.Add('x');
    w.CancelLastChar();
  });
  EXPECT_EQ(last, "1,2");

  // A stream that refuses the bytes: the writer reports it and keeps them buffered.
  TFullStream full;
  TTextWriter w(&full, 256);
  w.AddShort("pending");
  EXPECT_THROW(w.Flush(), EStreamError);
  EXPECT_EQ(w.PendingBytes(), 7);
  // 500 bytes do not fit in the buffer, so this call has to flush and fails again. None of the new
  // text may be left behind: the count stays at the 7 bytes of the first text.
  EXPECT_THROW(w.AddShort(std::string(500, 'p')), EStreamError);
  EXPECT_EQ(w.PendingBytes(), 7);
}

namespace {

// An index over a list of texts, equal when the texts are.
class TTextHash : public TObjectHash {
 public:
  // Held by pointer so that an item keeps its address when the vector grows.
  std::vector<std::unique_ptr<TRawUTF8List>> Items;  // each holds one text
  int HashCalls = 0;

  // Changes the list only. The index learns of the new item when JustAdded is called, or when a
  // table is built.
  void Append(const std::string& Text) {
    Items.push_back(std::make_unique<TRawUTF8List>());
    Items.back()->Add(Text);
  }

 protected:
  uint32_t Hash(const plat::TObject* Item) override {
    ++HashCalls;
    // Requires a TRawUTF8List with at least one text; Compare makes the same assumption, and the
    // probes passed to Find must meet it too.
    const std::string& s = static_cast<const TRawUTF8List*>(Item)->ListPtr()[0];
    uint32_t h = Hash32(s.data(), s.size());
    // Zero is never returned: a text whose hash is 0 gets 1. Equal texts still get equal hashes,
    // as Compare requires.
    return h ? h : 1;
  }
  bool Compare(const plat::TObject* A, const plat::TObject* B) override {
    return static_cast<const TRawUTF8List*>(A)->ListPtr()[0] == static_cast<const TRawUTF8List*>(B)->ListPtr()[0];
  }
  const plat::TObject* Get(int32_t Index) override {
    // An index outside the list gives null instead of reading past the vector.
    return Index >= 0 && Index < static_cast<int32_t>(Items.size()) ? Items[static_cast<size_t>(Index)].get() : nullptr;
  }
  int32_t Count() override { return static_cast<int32_t>(Items.size()); }
};

}  // namespace

TEST(KorObjectHash, JustAddedAndFind) {
  // One size on each side of the limit: up to 32 items there is no hash table and Hashs stays
  // empty, while 100 items need one. The results must be the same either way.
  for (int size : {10, 100}) {
    TTextHash h;
    for (int i = 0; i < size; ++i) {
      h.Append("item" + std::to_string(i));
      ASSERT_TRUE(h.JustAdded()) << i;
    }
    EXPECT_EQ(h.Hashs().empty(), size <= 32) << size;
    // Copied so that the slots can be compared afterwards: a refused duplicate must leave the
    // table exactly as it was.
    std::vector<TKorHash> before = h.Hashs();
    h.Append("item" + std::to_string(size / 2));
    EXPECT_FALSE(h.JustAdded()) << size;
    std::vector<TKorHash> after = h.Hashs();
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i)
      ASSERT_TRUE(before[i].Hash == after[i].Hash && before[i].Index == after[i].Index) << size << " slot " << i;
    // JustAdded only reports the duplicate and leaves it in the list, so the caller has to remove
    // it to bring list and index back into step.
    h.Items.pop_back();

    TTextHash probe;
    probe.Append("item" + std::to_string(size - 1));
    // The probe is a different object with the same text, so the match must come from Hash and
    // Compare and not from the address.
    EXPECT_EQ(h.Find(probe.Items[0].get()), size - 1);
    probe.Items[0]->Put(0, "absent");
    EXPECT_LT(h.Find(probe.Items[0].get()), 0);
  }
  // A table built from a list that already holds an equal pair.
  TTextHash dup;
  // i = 39 gives d0 again, an equal pair among 40 items, which is enough for a table.
  for (int i = 0; i < 40; ++i) dup.Append("d" + std::to_string(i % 39));
  TTextHash probe;
  probe.Append("x");
  // The text sought is not in the list, so the exception comes from building the table and not
  // from the search.
  EXPECT_THROW(dup.Find(probe.Items[0].get()), EKorException);
  // The last item must exist.
  TTextHash empty;
  EXPECT_THROW(empty.JustAdded(), EKorException);
  // Invalidate drops the table; the next hashed use rebuilds it.
  TTextHash big;
  for (int i = 0; i < 50; ++i) big.Append("b" + std::to_string(i));
  big.Append("b7");
  // This is the first call on the index, with 51 items already in the list. A duplicate in last
  // place is answered with false, unlike the equal pair above, which makes Find throw.
  EXPECT_FALSE(big.JustAdded());
  big.Items.pop_back();
  big.Invalidate();
  EXPECT_TRUE(big.Hashs().empty());
  TTextHash probe2;
  probe2.Append("b49");
  EXPECT_EQ(big.Find(probe2.Items[0].get()), 49);
  // The 50 items left must get at least 256 slots, so the rebuilt table is mostly empty.
  EXPECT_GE(big.Hashs().size(), 256u);
}
