/*
 * Checks the runtime helpers: currency texts, captions and class names, MIME detection, sorted
 * arrays, variable-length integers, binary record images and a group of system services. Many
 * expectations are exact bytes or texts, because the stored forms must not change. Records are
 * saved and loaded through their type information, with the length computed first and the returned
 * end pointer compared with it. Some tests set process-wide state, such as the caption hook and a
 * class slot, and put it back to null before they end.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "lib/orm/tests/KorTestRecords.h"
#include "platform/typeinfo/TypeInfo.h"
#include "testsupport/TestSupport.h"

using namespace kor;
using kortest::TRecIntText;
using kortest::TRecMixed;
using kortest::TRecPlain;
using kortest::TRecReference;
using kortest::TRecVariant;

namespace {
std::string Hex(const void* p, size_t n) {
  std::string h(n * 2, '\0');
  BinToHex(p, h.data(), n);
  return h;
}
std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }
template <class T>
std::string Image(const T& rec) {
  // The length comes from a separate pass and sizes the buffer, so both passes must agree on each
  // field. The end pointer shows that the save filled exactly that length.
  const plat::TTypeInfo* ti = plat::TypeInfoOf<T>();
  std::string s(RecordSaveBinaryLength(&rec, ti), '\0');
  uint8_t* end = RecordSaveBinary(&rec, reinterpret_cast<uint8_t*>(s.data()), ti);
  EXPECT_EQ(end, reinterpret_cast<uint8_t*>(s.data()) + s.size());
  return s;
}
}  // namespace

TEST(KorCurrency, TextBothWays) {
  struct {
    int64_t value;
    const char* text;
  } writes[] = {{15000, "1.50"}, {10000, "1"}, {123, "0.0123"}, {-5, "-0.0005"}, {0, "0"},
                {123400, "12.34"}, {123450, "12.3450"}, {-15000, "-1.50"}, {INT64_MIN, "-922337203685477.5808"}};
  // Values count ten-thousandths. Decimals come as none, two or four: 123400 gives 12.34, but
  // 123450 needs a third decimal and is written 12.3450. The lowest 64-bit value has no positive
  // counterpart and is tested for that reason.
  for (auto& c : writes) {
    EXPECT_EQ(Curr64ToUTF8(c.value), c.text) << c.value;
    char buf[32];
    EXPECT_EQ(std::string(buf, Curr64ToPChar(c.value, buf)), c.text);
  }
  char buf[32];
  char* end = buf + sizeof buf;
  // The digits are written backwards from the end of the buffer and the returned pointer is their
  // start. This form keeps all four decimals, except that zero is a bare "0".
  EXPECT_EQ(std::string(Curr64ToBuffer(end, 123400), end), "12.3400");
  EXPECT_EQ(std::string(Curr64ToBuffer(end, 0), end), "0");

  struct {
    const char* text;
    int64_t value;
  } reads[] = {{"1.5", 15000}, {"-0.25", -2500}, {"1.23456", 12345}, {" \t+ 7", 70000}, {".5", 5000},
               {"- 3.1", -31000}, {"abc", 0}, {"-", 0}, {"", 0}, {"12.", 120000}, {"1.2.3", 12000}};
  // Decimals beyond the fourth are cut: 1.23456 gives 12345. Blanks may stand between sign and
  // digits, and a second point ends the reading.
  for (auto& c : reads) EXPECT_EQ(StrToCurr64(c.text), c.value) << c.text;
  bool noDecimal = false;
  // With the flag passed, a text without a point comes back unscaled as 3 instead of 30000, so the
  // caller must look at the flag before using the value.
  EXPECT_EQ(StrToCurr64("3", &noDecimal), 3);
  EXPECT_TRUE(noDecimal);
  EXPECT_EQ(StrToCurr64("3.0", &noDecimal), 30000);
  EXPECT_FALSE(noDecimal);
}

TEST(KorNames, CaptionsAndPrefixes) {
  struct {
    const char* in;
    const char* out;
  } uncamel[] = {{"FirstName", "First name"}, {"Main_Value", "Main - Value"},
                 {"ValueType_Name", "Value type - name"}, {"A__B", "A: B"}, {"ID", "ID"},
                 {"URLName", "Urlname"}, {"a", "a"}, {"", ""}, {"_", "_"}, {"A_", "A -"}};
  // One underscore becomes " - " and two become ": ", which is how a short name can grow.
  for (auto& c : uncamel) EXPECT_EQ(UnCamelCase(c.in), c.out) << c.in;

  // The worst case doubles the text: each "a_" gives "a - "; a long identifier never overruns.
  std::string worst;
  // 401 characters become 801, so an output buffer of the input's size would be overrun.
  for (int i = 0; i < 200; ++i) worst += "a_";
  worst += "a";
  std::string expect;
  for (int i = 0; i < 200; ++i) expect += "a - ";
  expect += "a";
  EXPECT_EQ(UnCamelCase(worst), expect);
  EXPECT_EQ(GetCaptionFromText(worst.c_str()), UTF8BufferToString(expect.data(), expect.size()));
  EXPECT_EQ(GetCaptionFromText(nullptr), u"");

  struct {
    const char* in;
    const char* out;
  } prefixes[] = {{"TSQLRecordPeople", "People"}, {"TSQLFoo", "Foo"}, {"TMyClass", "MyClass"},
                  {"Foo", "Foo"}, {"tsqlrecordX1234", "X1234"}, {"TSQLRecord", "Record"},
                  {"TKorLog", "Log"}, {"TSQL", "SQL"}, {"T", ""}};
  // The longest matching prefix goes first, in either case, but not when nothing would remain:
  // TSQLRecord loses only "TSQL". A lone "T" is the exception and gives an empty text.
  for (auto& c : prefixes) EXPECT_EQ(ClassNameWithoutPrefix(c.in), c.out) << c.in;

  EXPECT_EQ(TrimLeftLowerCaseShort("sftInteger"), "Integer");
  // A text without an upper-case letter stays whole instead of being emptied.
  EXPECT_EQ(TrimLeftLowerCaseShort("lower"), "lower");
  EXPECT_EQ(GetCaptionFromClass(plat::ClassInfoFor<TFileVersion>()), u"File version");

  CaptionTranslateHook = [](std::u16string& s) { s = u"[" + s + u"]"; };
  EXPECT_EQ(GetCaptionFromText("FirstName"), u"[First name]");
  // The hook is global and would put brackets round the captions of later tests in the same
  // process.
  CaptionTranslateHook = nullptr;

  const plat::TTypeInfo* boolType = plat::TypeInfoOf<bool>();
  EXPECT_EQ(GetEnumNameByIndex(boolType, 1), "True");
  EXPECT_EQ(GetEnumNameByIndex(boolType, 2), "");
  // A type that is no enumeration gives an empty name, as does an index out of range.
  EXPECT_EQ(GetEnumNameByIndex(plat::TypeInfoOf<int32_t>(), 0), "");
}

TEST(KorMime, ByContentThenName) {
  // The samples are padded with zeros to 8 bytes because content of only 4 bytes is not examined,
  // as one case below shows.
  auto bytes = [](std::initializer_list<uint8_t> b, size_t total = 8) {
    std::string s(total, '\0');
    std::copy(b.begin(), b.end(), s.begin());
    return s;
  };
  // The content must reach beyond index 516, where the byte lies that separates the kinds sharing
  // the same start.
  std::string ole(700, '\0');
  ole[0] = '\xD0', ole[1] = '\xCF', ole[2] = '\x11', ole[3] = '\xE0';
  std::string word = ole, excel = ole, powerpoint = ole, other = ole;
  word[512] = '\xEC', word[513] = '\xA5';
  excel[512] = powerpoint[512] = other[512] = '\xFD';
  excel[513] = powerpoint[513] = other[513] = '\xFF';
  // 16 and 67 choose the type by content; with 1 the content decides nothing and the file name
  // does.
  excel[516] = 16, powerpoint[516] = 67, other[516] = 1;
  struct {
    std::string content;
    const char* name;
    const char* type;
  } cases[] = {
      {bytes({0x89, 0x50, 0x4E, 0x47}), "", "image/png"},
      {bytes({0x49, 0x20, 0x49}), "", "image/tiff"},
      {bytes({0x4D, 0x4D, 0x00, 0x2B}), "", "image/tiff"},
      {bytes({0x1F, 0x8B, 0x08}), "x.png", "application/gzip"},
      {bytes({0xFF, 0xD8, 0xFF}), "", "image/jpeg"},
      {bytes({0x42, 0x4D}), "", "image/bmp"},
      {bytes({0x89, 0x50, 0x4E, 0x47}, 4), "", "application/octet-stream"},  // 4 bytes: not enough
      {word, "", "application/msword"},
      {excel, "", "application/vnd.ms-excel"},
      {powerpoint, "", "application/vnd.ms-powerpoint"},
      {other, "a.doc", "application/msword"},
      {"abc", "a.JPG", "image/jpeg"},
      {"", "a.xyz", "application/xyz"},
      {"", "dir.v2/file", "application/octet-stream"},
      {"", "", "application/octet-stream"},
      {"", "page.HTM", "text/html"},
  };
  // Content goes before the name, so gzip bytes named x.png stay gzip. An unlisted extension is
  // used as the subtype, and the dot in "dir.v2/file" belongs to a directory and gives no
  // extension.
  for (auto& c : cases)
    EXPECT_EQ(GetMimeContentType(c.content.empty() ? nullptr : c.content.data(), c.content.size(), c.name), c.type)
        << c.name << " " << Hex(c.content.substr(0, 4));
}

TEST(KorSortedArrays, FindInsertAndSort) {
  TRawUTF8DynArray v{"a", "c"};
  int count = 2;
  TIntegerDynArray co{10, 30};
  EXPECT_EQ(AddSortedRawUTF8(v, count, "b", &co), 1);
  // The insertion moved the co-value 30 up to index 2, but the new slot at 1 is left for the
  // caller to fill.
  co[1] = 20;
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.begin() + 3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(std::vector<int>(co.begin(), co.begin() + 3), (std::vector<int>{10, 20, 30}));
  // A text already present gives -1 and moves nothing.
  EXPECT_EQ(AddSortedRawUTF8(v, count, "b", &co), -1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(v.size(), 2u + 0u + 256u);  // grown by an eighth plus 256 when full
  EXPECT_EQ(co.size(), v.size());

  // The second argument is the last valid index, not the count.
  EXPECT_EQ(FastFindSorted(v.data(), count - 1, "c", &StrComp), 2);
  EXPECT_EQ(FastFindSorted(v.data(), count - 1, "bb", &StrComp), -1);
  EXPECT_EQ(FastFindSorted(v.data(), count - 1, "c", nullptr), -1);
  // "bb" belongs between "b" at 1 and "c" at 2, so it would be inserted at 2.
  EXPECT_EQ(SortedInsertIndex(v.data(), count - 1, "bb"), 2);
  EXPECT_EQ(SortedInsertIndex(v.data(), count - 1, "0"), 0);
  EXPECT_EQ(SortedInsertIndex(v.data(), count - 1, "z"), 3);
  EXPECT_EQ(SortedInsertIndex(v.data(), -1, "z"), 0);
  EXPECT_EQ(SortedInsertIndexWith(v.data(), count - 1, "z", nullptr), 0);

  // Case-insensitive order through another compare routine, with co-values moved along.
  TRawUTF8DynArray w{"delta", "Alpha", "charlie", "Bravo", "echo", "alpha2"};
  // The co-values are the original positions, so after the sort they show where each text came
  // from.
  TIntegerDynArray wco{0, 1, 2, 3, 4, 5};
  QuickSortRawUTF8(w, 6, &wco, &StrIComp);
  EXPECT_EQ(w, (TRawUTF8DynArray{"Alpha", "alpha2", "Bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(wco, (TIntegerDynArray{1, 5, 3, 2, 0, 4}));
}

TEST(KorVarints, GoldenBytesAndBounds) {
  struct {
    uint64_t value;
    const char* hex;
  } unsignedCases[] = {{0, "00"}, {127, "7F"}, {128, "8001"}, {300, "AC02"}, {16383, "FF7F"},
                       {16384, "808001"}, {0xFFFFFFFF, "FFFFFFFF0F"}, {0x100000000ull, "8080808010"},
                       {UINT64_MAX, "FFFFFFFFFFFFFFFFFF01"}};
  // Each byte holds seven bits, lowest first, with the high bit set when more follow. 300 is 2 *
  // 128 + 44, so it is written as AC (44 + 128) and 02.
  for (auto& c : unsignedCases) {
    uint8_t buf[16];
    size_t n = static_cast<size_t>(ToVarUInt64(c.value, buf) - buf);
    EXPECT_EQ(Hex(buf, n), c.hex) << c.value;
    const uint8_t* p = buf;
    uint64_t back = 0;
    ASSERT_TRUE(ReadVarUInt64(p, buf + n, back));
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(p, buf + n);
    p = buf;
    EXPECT_FALSE(ReadVarUInt64(p, buf + n - 1, back)) << "cut short";
    // A failed read leaves the pointer at the start, so the caller can try again once it has more
    // data.
    EXPECT_EQ(p, buf);
    if (c.value <= UINT32_MAX) {
      // The 32-bit writer must produce the same bytes as the 64-bit one, since the 32-bit reader
      // is then used on them.
      EXPECT_EQ(static_cast<size_t>(ToVarUInt32(static_cast<uint32_t>(c.value), buf) - buf), n);
      p = buf;
      EXPECT_EQ(ReadVarUInt32(p), c.value);
      EXPECT_EQ(VarUInt32Length(static_cast<uint32_t>(c.value)), n);
    }
  }
  struct {
    int32_t value;
    const char* hex;
  } signedCases[] = {{1, "01"}, {-1, "02"}, {0, "00"}, {2, "03"}, {-2, "04"},
                     {INT32_MAX, "FDFFFFFF0F"}, {-INT32_MAX, "FEFFFFFF0F"},
                     // The one value the 32-bit mapping has no even code for reads back as itself.
                     {INT32_MIN, "FFFFFFFF0F"}};
  // A positive v is stored as 2v - 1 and the others as -2v, so 1, -1, 2 and -2 become 1, 2, 3 and
  // 4. Small values of either sign therefore stay short.
  for (auto& c : signedCases) {
    uint8_t buf[8];
    size_t n = static_cast<size_t>(ToVarInt32(c.value, buf) - buf);
    EXPECT_EQ(Hex(buf, n), c.hex) << c.value;
    const uint8_t* p = buf;
    int32_t back = 0;
    ASSERT_TRUE(ReadVarInt32(p, buf + n, back));
    EXPECT_EQ(back, c.value);
  }
  for (int64_t v : {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(1) << 40}) {
    uint8_t buf[16];
    size_t n = static_cast<size_t>(ToVarInt64(v, buf) - buf);
    const uint8_t* p = buf;
    // 1 is not among the tested values, so a read that stores nothing would be noticed.
    int64_t back = 1;
    ASSERT_TRUE(ReadVarInt64(p, buf + n, back));
    EXPECT_EQ(back, v);
  }
  // The continuation reader after a first byte, and text.
  const uint8_t two[] = {0xAC, 0x02};
  const uint8_t* p = two + 1;
  // The caller has taken the first byte and adds its low seven bits: 44 + 2 * 128 = 300.
  EXPECT_EQ((two[0] & 0x7F) + FromVarUInt32(p), 300u);
  const uint8_t abc[] = {0x03, 'a', 'b', 'c', 0xFF};
  RawUTF8 s;
  p = abc;
  EXPECT_TRUE(FromVarString(p, abc + 5, s));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(p, abc + 4);
  p = abc;
  // The text claims three bytes, but only two lie before the given end.
  EXPECT_FALSE(FromVarString(p, abc + 3, s)) << "length beyond the data";
  EXPECT_EQ(p, abc);
}

TEST(KorRecordImage, LayoutGoldenBytesAndRoundTrip) {
  // The integer takes four bytes, low byte first; the text follows as a length byte and its
  // characters.
  TRecIntText r{5, "abc"};
  EXPECT_EQ(Hex(Image(r)), "0500000003616263");
  r.Name.clear();
  EXPECT_EQ(Hex(Image(r)), "0500000000");

  // Plain fields keep their 32-bit offsets with zero padding.
  TRecPlain plain{0xAB, -2, 1.5};
  EXPECT_EQ(Hex(Image(plain)), "AB000000FEFFFFFF000000000000F83F");

  // Object references are stored as zeros and read back as null.
  TRecReference ref{7, reinterpret_cast<plat::TObject*>(0x1234), 9};
  std::string refImage = Image(ref);
  EXPECT_EQ(Hex(refImage), "070000000000000009000000");
  // The fields start with other values, so the checks below show that the load overwrote them, the
  // reference included.
  TRecReference refBack{1, reinterpret_cast<plat::TObject*>(0x99), 1};
  auto* rb = reinterpret_cast<const uint8_t*>(refImage.data());
  EXPECT_EQ(RecordLoadBinary(&refBack, rb, rb + refImage.size(), plat::TypeInfoOf<TRecReference>()),
            rb + refImage.size());
  EXPECT_EQ(refBack.Id, 7);
  EXPECT_EQ(refBack.Owner, nullptr);
  EXPECT_EQ(refBack.Next, 9);

  TRecMixed m;
  m.Title = "t";
  m.Flag = 3;
  m.Inner = {42, "in"};
  m.Values = {1, 2, 3};
  m.Wide = u"\u00e9z";
  m.Ratio = 0.25;
  m.Children = {{1, "one"}, {2, ""}};
  std::string image = Image(m);
  // Title, flag with its padding, the nested record, the array, the wide text, the double, the
  // array of records.
  uint32_t h = Hash32("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00", 12);
  // The length is given because the text contains zero bytes and would otherwise end at the first
  // one.
  std::string children = std::string("\x01\x00\x00\x00\x03one\x02\x00\x00\x00\x00", 13);
  uint32_t hc = Hash32(children.data(), children.size());
  // A checksum of the element bytes stands before them in both arrays. The wide text is measured
  // in bytes, so two characters have the length 04.
  std::string expect = std::string("0174") + "03000000" + "2A000000" "02696E" + "040003" + Hex(&h, 4) +
                       "010000000200000003000000" + "04E9007A00" + "000000000000D03F" + "080E02" +
                       Hex(&hc, 4) + Hex(children) + "00000000";  // padding to the 8-byte alignment
  EXPECT_EQ(Hex(image), expect);

  TRecMixed back;
  // The array starts longer than the stored one, so the load has to shrink it to three elements.
  back.Values = {9, 9, 9, 9, 9};
  auto* b = reinterpret_cast<const uint8_t*>(image.data());
  const plat::TTypeInfo* ti = plat::TypeInfoOf<TRecMixed>();
  EXPECT_EQ(RecordLoadBinary(&back, b, b + image.size(), ti), b + image.size());
  EXPECT_EQ(back.Title, "t");
  EXPECT_EQ(back.Flag, 3);
  EXPECT_EQ(back.Inner.Id, 42);
  EXPECT_EQ(back.Inner.Name, "in");
  EXPECT_EQ(back.Values, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(back.Wide, m.Wide);
  EXPECT_EQ(back.Ratio, 0.25);
  ASSERT_EQ(back.Children.size(), 2u);
  EXPECT_EQ(back.Children[0].Name, "one");
  EXPECT_EQ(back.Children[1].Id, 2);

  // Every shorter prefix of the image is refused, never read beyond.
  for (size_t n = 0; n < image.size(); ++n) {
    // Each prefix gets its own allocation of exactly n bytes, so a read past its end would leave
    // the block instead of finding the rest of the image.
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<ptrdiff_t>(n));
    TRecMixed tmp;
    EXPECT_EQ(RecordLoadBinary(&tmp, cut.data(), cut.data() + n, ti), nullptr) << n;
  }
  // A null source empties the texts and arrays and keeps plain fields.
  EXPECT_EQ(RecordLoadBinary(&back, nullptr, nullptr, ti), nullptr);
  EXPECT_TRUE(back.Title.empty() && back.Values.empty() && back.Children.empty() && back.Inner.Name.empty());
  EXPECT_EQ(back.Ratio, 0.25);

  TRecVariant var;
  // A record with a field that cannot be stored gives length 0 and a null end pointer, which a
  // caller must check before using the buffer.
  EXPECT_EQ(RecordSaveBinaryLength(&var, plat::TypeInfoOf<TRecVariant>()), 0u);
  uint8_t dummy[64];
  EXPECT_EQ(RecordSaveBinary(&var, dummy, plat::TypeInfoOf<TRecVariant>()), nullptr);
  EXPECT_EQ(RecordSaveBinaryLength(&r, plat::TypeInfoOf<int32_t>()), 0u) << "not a record";
}

TEST(KorRecordImage, EqualityAndClear) {
  const plat::TTypeInfo* ti = plat::TypeInfoOf<TRecIntText>();
  TRecIntText a{1, "x"}, b{1, "x"}, c{1, "y"}, d{2, "x"};
  EXPECT_TRUE(RecordBinaryEquals(&a, &b, ti));
  EXPECT_FALSE(RecordBinaryEquals(&a, &c, ti));
  EXPECT_FALSE(RecordBinaryEquals(&a, &d, ti));
  EXPECT_FALSE(RecordBinaryEquals(&a, &b, plat::TypeInfoOf<int32_t>()));
  // A record holding a nested record with texts or an array never equals another one.
  TRecMixed m1, m2;
  // The same address counts as equal, though two empty records of this type do not.
  EXPECT_TRUE(RecordBinaryEquals(&m1, &m1, plat::TypeInfoOf<TRecMixed>()));
  EXPECT_FALSE(RecordBinaryEquals(&m1, &m2, plat::TypeInfoOf<TRecMixed>()));
  // Padding does not take part.
  TRecPlain p1, p2;
  // The fill sets the padding bytes to CC and must come before the fields are assigned, because it
  // overwrites them too.
  std::memset(static_cast<void*>(&p1), 0xCC, sizeof p1);
  p1.A = 1, p1.B = 2, p1.C = 3;
  p2.A = 1, p2.B = 2, p2.C = 3;
  EXPECT_TRUE(RecordBinaryEquals(&p1, &p2, plat::TypeInfoOf<TRecPlain>()));

  m1.Title = "t";
  m1.Flag = 4;
  m1.Values = {1};
  m1.Inner.Name = "n";
  RecordClear(&m1, plat::TypeInfoOf<TRecMixed>());
  EXPECT_TRUE(m1.Title.empty() && m1.Values.empty() && m1.Inner.Name.empty());
  // Clearing releases texts and arrays but leaves plain fields with their values.
  EXPECT_EQ(m1.Flag, 4);
}

namespace {
struct Echo : IKorMessageHandler {
  // The answer depends on all three message values, so a lost or swapped one shows: (2 + 3) * 4 =
  // 20 in the test below.
  void Dispatch(TKorMessage& m) override { m.Result = static_cast<int64_t>(m.Msg + m.WParam) * m.LParam; }
};
}  // namespace

TEST(KorRuntimeServices, InternalWindowsPatchingVersionAndHeapStream) {
  Echo echo;
  std::string name = "KorTestWindow";
  HWND w = CreateInternalWindow(name, &echo);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(CreateInternalWindow(name, &echo), 0u) << "the class name is taken";
  EXPECT_EQ(InternalWindowProc(w, 2, 3, 4), 20);
  // A handle that belongs to no window gets the answer 0.
  EXPECT_EQ(InternalWindowProc(w + 1000, 2, 3, 4), 0);
  // The release clears both the name and the handle through their references, which is why
  // releasing them again returns false.
  EXPECT_TRUE(ReleaseInternalWindow(name, w));
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(w, 0u);
  EXPECT_FALSE(ReleaseInternalWindow(name, w));
  std::string again = "KorTestWindow";
  HWND w2 = CreateInternalWindow(again, nullptr);
  EXPECT_NE(w2, 0u) << "released names can be used again";
  EXPECT_EQ(InternalWindowProc(w2, 1, 1, 1), 0) << "no object: default answer";
  EXPECT_TRUE(ReleaseInternalWindow(again, w2));

  // Patching a read-only page: the new bytes land, the old ones are kept.
  long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::memcpy(mem, "old!", 4);
  // From here a plain write to the page would fault, so PatchCode has to lift the protection
  // itself.
  ASSERT_EQ(mprotect(mem, size_t(page), PROT_READ), 0);
  char backup[4];
  EXPECT_TRUE(PatchCode(mem, "new!", 4, backup));
  EXPECT_EQ(std::memcmp(mem, "new!", 4), 0);
  EXPECT_EQ(std::memcmp(backup, "old!", 4), 0);
  munmap(mem, size_t(page));

  int slotValue = 1;
  const plat::TClassInfo* cls = plat::ClassInfoFor<TFileVersion>();
  EXPECT_EQ(GetClassSlot(cls), nullptr);
  SetClassSlot(cls, &slotValue);
  EXPECT_EQ(GetClassSlot(cls), &slotValue);
  // The slot outlives this test while slotValue does not, so the pointer must be taken out again.
  SetClassSlot(cls, nullptr);

  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "plain.bin", "not an executable");
  // The file carries no version information, so the given major number supplies 7.0 and 7.0.0.0.
  TFileVersion v((dir / "plain.bin").string(), 7);
  EXPECT_EQ(v.Major, 7);
  EXPECT_EQ(v.Main, u"7.0");
  EXPECT_EQ(v.fDetailed, u"7.0.0.0");
  EXPECT_EQ(v.Version32(), 7u << 16);
  EXPECT_GT(v.fBuildDateTime.value, 40000) << "the file's last write time";
  // Without a file name the major number is kept but the version text stays empty.
  TFileVersion none("", 3);
  EXPECT_EQ(none.Major, 3);
  EXPECT_TRUE(none.Main.empty());
  const plat::TClassInfo* fv = plat::ClassInfoFor<TFileVersion>();
  ASSERT_NE(fv->FindProp("Detailed"), nullptr);
  // Reading the property by name through the class information must reach the same field as the
  // direct access above.
  EXPECT_EQ(fv->FindProp("Detailed")->Get<std::u16string>(static_cast<plat::TObject*>(&v)), u"7.0.0.0");

  THeapMemoryStream heap;
  heap.Write("x", 1);
  // The first byte already reserves 32768. The second write needs 40001 bytes in all and brings
  // the capacity to twice that.
  EXPECT_EQ(heap.Capacity(), 32768);
  std::string big(40000, 'b');
  heap.Write(big.data(), int64_t(big.size()));
  EXPECT_EQ(heap.Capacity(), 65536);
  heap.SetSize(10);
  heap.SetCapacity(100);
  EXPECT_EQ(heap.Capacity(), 65536) << "never shrinks";
  EXPECT_EQ(heap.Size(), 10);
  EXPECT_EQ(heap.DataString(), "x" + std::string(9, 'b'));

  EXPECT_FALSE(RunningUnderWow64);
  EXPECT_GT(SystemInfo().dwPageSize, 0u);
  EXPECT_GT(SystemInfo().dwNumberOfProcessors, 0u);
  FinalizationObjectList().Add(std::make_unique<TFileVersion>());
  // The list is shared by the whole process and takes ownership of the object, so other entries
  // may be present and only a lower bound can be tested.
  EXPECT_GE(FinalizationObjectList().Count(), 1u);
}
