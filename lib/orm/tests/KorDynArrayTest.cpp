/*
 * Exercises a wrapper that manipulates ordinary vectors through runtime type information, from
 * counting, sorting and searching up to binary images and JSON. A TDynArray binds to a caller's
 * vector, optionally with a separate int32_t count, and its changes show in that vector, so many
 * checks read the vector directly. Images produced by SaveTo are then fed to LoadFrom, to the
 * readers that work on the raw bytes, and, wrapped in Base64, to the JSON loader. The last test
 * covers the JSON scanning functions on their own. JSON input is first copied into a std::string
 * when the parser takes a mutable char pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/tests/KorTestRecords.h"

using namespace kor;
using kortest::TRecIntText;
using kortest::TRecMixed;
using kortest::TRecPlain;
using kortest::TRecTextFirst;
using kortest::TRecVariant;

namespace {
// BinToHex fills a buffer the caller has sized, hence two characters for each input byte. The
// golden strings below rely on upper-case digits.
std::string ArrayHex(const std::string& s) {
  std::string h(s.size() * 2, '\0');
  BinToHex(s.data(), h.data(), s.size());
  return h;
}
// Takes the hash bytes in memory order, as they lie in an image, so the golden strings can embed a
// computed hash instead of a constant.
std::string HashHex(const std::string& data) {
  uint32_t h = Hash32(data.data(), data.size());
  return ArrayHex(std::string(reinterpret_cast<const char*>(&h), 4));
}
// The vector is taken by value because the wrapper needs a named, mutable vector to bind to;
// literals can then be passed straight in.
template <class T>
std::string ImageOf(std::vector<T> v) {
  return TDynArray(v).SaveTo();
}
// Both pointers borrow the string's buffer, so the string must outlive them and stay unmodified.
// End is one past the last byte.
const uint8_t* Begin(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
const uint8_t* End(const std::string& s) { return Begin(s) + s.size(); }
}  // namespace

TEST(KorDynArray, BindingCountAndGrowth) {
  std::vector<int32_t> v{7, 8};
  // Starts at 5 to prove that binding writes the count. The elements 7 and 8 then become spare
  // capacity: count 0, capacity 2.
  int32_t count = 5;
  TDynArray a(v, &count);
  EXPECT_EQ(count, 0) << "binding resets the external count";
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Capacity(), 2);

  // Without a vector behind it the wrapper does nothing quietly. Add still returns 0, which looks
  // like a valid index, so the count is what shows that nothing was stored.
  TDynArray unbound;
  int32_t x = 1;
  EXPECT_EQ(unbound.Add(&x), 0);
  EXPECT_EQ(unbound.Count(), 0);
  EXPECT_EQ(unbound.Find(&x), -1);
  EXPECT_EQ(unbound.SaveToLength(), 0u);
  int notArray = 0;
  try {
    TDynArray bad(plat::TypeInfoOf<int32_t>(), &notArray);
    FAIL();
  } catch (const EKorException& e) {
    EXPECT_STREQ(e.what(), "Integer is not a dynamic array");
  }

  // Growth and shrinking with an external count: the capacity is the vector's length.
  std::vector<int32_t> w;
  int32_t n = 0;
  // With an external count the vector is kept longer than the elements in use, and the first Add
  // on empty storage jumps to 64 slots.
  TDynArray g(w, &n);
  g.Add(&x);
  EXPECT_EQ(g.Capacity(), 64);
  struct {
    int32_t capacity, from, to, expectCapacity;
  } steps[] = {{100, 100, 101, 125}, {125, 125, 120, 125}, {125, 125, 100, 100}, {0, 0, 3, 64}, {64, 3, 70, 80}};
  // Growth adds a quarter: 100 + 25 = 125 and 64 + 16 = 80, with 64 as the smallest step from
  // empty. Going from 125 to 120 keeps the storage, while going down to 100 trims it to exactly
  // 100.
  for (auto& s : steps) {
    g.SetCapacity(s.capacity);
    // Written directly so that SetCount starts from the row's own count rather than from what the
    // previous row left. It must follow SetCapacity to hold for the call below.
    n = s.from;
    g.SetCount(s.to);
    EXPECT_EQ(g.Capacity(), s.expectCapacity) << s.capacity << " " << s.from << "->" << s.to;
    EXPECT_EQ(g.Count(), s.to);
  }

  // A slot that leaves use and comes back is empty, whatever it held.
  std::vector<std::string> texts;
  int32_t tn = 0;
  TDynArray t(texts, &tn);
  std::string hello = "hello";
  t.Add(&hello);
  t.Add(&hello);
  // Slot 1 held "hello"; dropping to one element and growing again must not bring that text back.
  t.SetCount(1);
  t.SetCount(2);
  EXPECT_EQ(texts[1], "");
  // This bypasses the wrapper, so slot 0 still holds "hello" at this point. The clearing therefore
  // has to happen when SetCount grows the range, not just when it shrinks it.
  tn = 0;  // an owner lowering the count directly
  t.SetCount(1);
  EXPECT_EQ(texts[0], "");

  // Adding an element of the array itself while the storage moves.
  std::vector<std::string> self{"a"};
  TDynArray s(self);
  // The argument points into the storage that Add may reallocate. Unless the value is secured
  // before the old block goes, the copy would read freed memory. One element plus 40 additions
  // gives 41.
  for (int i = 0; i < 40; ++i) s.Add(&self[0]);
  EXPECT_EQ(self.size(), 41u);
  EXPECT_EQ(self[40], "a");

  std::vector<int64_t> huge{1, 2};
  TDynArray h(huge);
  try {
    h.SetCount(67108864);  // 8 x 2^26 + 8 bytes: above 512 MiB
    FAIL();
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "SetLength(array of Int64,67108864)");
  }
  // The refusal must come before the storage is touched, so the two original elements are still
  // there after the exception.
  EXPECT_EQ(huge.size(), 2u);
  h.Clear();
  EXPECT_EQ(huge.capacity(), 0u) << "a count of 0 frees the storage";
}

TEST(KorDynArray, DeleteEdges) {
  // Indexes -1 and 3 lie just outside a three-element array and must change nothing; 2, 0 and 1
  // cover the last, first and middle element.
  struct {
    int32_t index;
    std::vector<std::string> after;
  } cases[] = {{-1, {"a", "b", "c"}}, {3, {"a", "b", "c"}}, {2, {"a", "b"}}, {0, {"b", "c"}}, {1, {"a", "c"}}};
  // Both ways of counting are run, because deletion shortens the vector itself in one case and
  // just lowers n in the other.
  for (bool external : {false, true}) {
    for (auto& c : cases) {
      std::vector<std::string> v;
      int32_t n = 0;
      TDynArray a;
      a.Init(v, external ? &n : nullptr);
      for (const char* s : {"a", "b", "c"}) {
        std::string t = s;
        a.Add(&t);
      }
      a.Delete(c.index);
      ASSERT_EQ(a.Count(), static_cast<int32_t>(c.after.size()));
      for (int32_t i = 0; i < a.Count(); ++i) EXPECT_EQ(v[size_t(i)], c.after[size_t(i)]) << c.index;
      // Reading at index Count() is valid just in this mode, where the vector stays longer than
      // the count. Without an external count that index is past the end.
      if (external) {
        EXPECT_EQ(v[size_t(a.Count())], "") << "the vacated slot is empty";
      }
      std::string d = "d";
      // Adding after the deletion shows that the count is still right: the new element must land
      // directly behind the survivors. With an external count the vector's own last slot is not
      // that place.
      int32_t at = a.Add(&d);
      EXPECT_EQ(at, a.Count() - 1);
      EXPECT_EQ(v[size_t(a.Count() - 1)], "d");
    }
  }
}

TEST(KorDynArray, FindSortAndEquality) {
  // From 12 elements a sorted array is searched by halves: an element out of place is then missed,
  // while 11 elements are scanned one by one.
  for (int n : {11, 12}) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(i * 10);
    TDynArray a(v);
    a.SetCompare(&SortDynArrayInteger);
    a.Sort();
    EXPECT_TRUE(a.Sorted());
    for (int i = 0; i < n; ++i) EXPECT_EQ(a.Find(&v[size_t(i)]), i);
    // Falls between 50 and 60, so the search has to end between two neighbours instead of running
    // off either end.
    int32_t missing = 55;
    EXPECT_EQ(a.Find(&missing), -1);
    // With 12 elements a search for 1000 starts near the middle, finds smaller values there and
    // keeps going right, so it never visits index 1. Code that edits elements directly has to sort
    // again before relying on Find.
    v[1] = 1000;  // breaks the order behind the wrapper's back
    int32_t moved = 1000;
    EXPECT_EQ(a.Find(&moved), n == 11 ? 1 : -1) << n;
  }

  std::vector<std::string> words{"pear", "apple", "fig", "banana", "apple"};
  TDynArray w(words);
  std::string apple = "apple";
  // Find depends on a compare function for these texts, while FindExact compares the content
  // itself and returns the first match, index 1 rather than 4.
  EXPECT_EQ(w.Find(&apple), -1) << "no compare function";
  EXPECT_EQ(w.FindExact(&apple), 1);
  w.SetCompare(&SortDynArrayAnsiString);
  w.Sort();
  EXPECT_EQ(words, (std::vector<std::string>{"apple", "apple", "banana", "fig", "pear"}));

  std::vector<std::string> copy;
  TDynArray c(copy);
  c.Copy(w);
  EXPECT_EQ(copy, words);
  EXPECT_TRUE(c.Equals(w));
  copy[2] = "BANANA";
  EXPECT_FALSE(c.Equals(w));
  // The comparer set on c, the left side, decides the result; w is unchanged between the failing
  // and the succeeding call.
  c.SetCompare(&SortDynArrayAnsiStringI);
  EXPECT_TRUE(c.Equals(w)) << "equal through the compare function";
  std::vector<int32_t> other;
  EXPECT_FALSE(TDynArray(other).Equals(w)) << "another type";

  std::vector<TRecIntText> recs{{1, "x"}, {2, "y"}};
  TDynArray r(recs);
  TRecIntText probe{2, "y"};
  EXPECT_EQ(r.FindExact(&probe), 1);
  // The Id still matches 2, so a miss here proves that FindExact looks beyond the leading field.
  probe.Name = "z";
  EXPECT_EQ(r.FindExact(&probe), -1);
  EXPECT_TRUE(r.ElemEqual(&recs[0], &recs[0]));

  std::vector<TRecMixed> mixed(2);
  // Default-built just like both elements, so a field-by-field comparison would have matched at
  // index 0.
  TRecMixed sameContent;
  EXPECT_EQ(TDynArray(mixed).FindExact(&sameContent), -1) << "records holding arrays never match";

  // Larger sorts match std::sort, ties included.
  std::vector<int32_t> big;
  uint32_t seed = 7;
  // A fixed seed makes the run repeatable, and unsigned arithmetic wraps without undefined
  // behaviour. The shift leaves 12 bits, 0 to 4095, and the remainder 0 to 299, so 5000 values
  // must contain many ties.
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<int32_t>((seed = seed * 1103515245u + 12345u) >> 20) % 300);
  std::vector<int32_t> expect = big;
  std::sort(expect.begin(), expect.end());
  TDynArray b(big);
  b.SetCompare(&SortDynArrayInteger);
  b.Sort();
  EXPECT_EQ(big, expect);
}

TEST(KorDynArray, KnownTypes) {
  // The vectors stay empty because the classification comes from type information, not from
  // elements. They are declared before the table since its wrappers refer to them.
  std::vector<int32_t> i32;
  std::vector<uint8_t> u8;
  std::vector<uint32_t> u32;
  std::vector<double> dbl;
  std::vector<std::string> utf8;
  std::vector<RawByteString> bytes;
  std::vector<WinAnsiString> ansi;
  std::vector<std::u16string> wide;
  std::vector<TDateTime> dates;
  std::vector<plat::TCurrency> money;
  std::vector<int16_t> i16;
  std::vector<float> f32;
  std::vector<TRecIntText> intText;
  std::vector<TRecTextFirst> textFirst;
  std::vector<TRecPlain> plain;
  std::vector<TRecMixed> mixed;
  std::vector<plat::TObject*> objects;
  // byType is the answer for the array type alone, known is what the wrapper settles on after
  // looking at the element. The second can name a different type of the same width: float, 4
  // bytes, reports djInteger, so it says nothing about numeric meaning.
  struct {
    TDynArray a;
    uint8_t byType, known;
  } cases[] = {{TDynArray(i32), djInteger, djInteger},   {TDynArray(u8), djByte, djByte},
               {TDynArray(u32), djCardinal, djCardinal}, {TDynArray(dbl), djDouble, djDouble},
               {TDynArray(utf8), djRawUTF8, djRawUTF8},  {TDynArray(bytes), djRawUTF8, djRawUTF8},
               {TDynArray(ansi), djWinAnsi, djWinAnsi},  {TDynArray(wide), djKorUnicode, djKorUnicode},
               {TDynArray(dates), djDateTime, djDateTime}, {TDynArray(money), djCurrency, djCurrency},
               {TDynArray(i16), djNone, djWord},         {TDynArray(f32), djNone, djInteger},
               {TDynArray(intText), djNone, djInteger},  {TDynArray(textFirst), djNone, djRawUTF8},
               {TDynArray(plain), djNone, djNone},       {TDynArray(mixed), djNone, djRawUTF8},
               {TDynArray(objects), djNone, djInt64}};
  // The table has no labels, so the row number identifies a failing case.
  int row = 0;
  for (auto& c : cases) {
    EXPECT_EQ(DynArrayKnownTypeOf(c.a.ArrayType()), c.byType) << row;
    EXPECT_EQ(c.a.KnownType(), c.known) << row;
    ++row;
  }
  // Null means the elements can be handled as raw bytes, which holds for integers and for
  // TRecPlain. TRecIntText owns a text and therefore yields its type.
  EXPECT_EQ(DynArrayElementType(plat::TypeInfoOf<std::vector<int32_t>>()), nullptr);
  EXPECT_EQ(DynArrayElementType(plat::TypeInfoOf<std::vector<TRecIntText>>()), plat::TypeInfoOf<TRecIntText>());
  EXPECT_EQ(DynArrayElementType(plat::TypeInfoOf<std::vector<TRecPlain>>()), nullptr);
}

TEST(KorDynArrayImage, GoldenBytes) {
  // An image is the element size, a kind byte, the count, four hash bytes and the data; an empty
  // array stops after the count. Texts carry a length in bytes, so u"A" is stored as 2, 'A', 0.
  // The literals with zero bytes pass an explicit length, since construction from a plain char
  // pointer would stop at the first zero.
  struct {
    std::string image;
    std::string hex;
  } cases[] = {
      {ImageOf(std::vector<int32_t>{1, 2, 3}),
       "040003" + HashHex(std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12)) + "010000000200000003000000"},
      {ImageOf(std::vector<int32_t>{}), "040000"},
      {ImageOf(std::vector<std::string>{"ab", ""}),
       "040A02" + HashHex(std::string("\2ab\0", 4)) + "02616200"},
      {ImageOf(std::vector<std::u16string>{u"A"}), "041201" + HashHex(std::string("\2A\0", 3)) + "024100"},
      {ImageOf(std::vector<uint8_t>{9, 8}), "010002" + HashHex("\x09\x08") + "0908"},
      {ImageOf(std::vector<TRecIntText>{{5, "abc"}}),
       "080E01" + HashHex(std::string("\5\0\0\0\3abc", 8)) + "0500000003616263"},
      {ImageOf(std::vector<TRecPlain>{{1, 2, 0}}),
       "100001" + HashHex(std::string("\1\0\0\0\2\0\0\0\0\0\0\0\0\0\0\0", 16)) + "01000000020000000000000000000000"},
  };
  for (auto& c : cases) EXPECT_EQ(ArrayHex(c.image), c.hex);

  // With an external count only the elements in use are stored.
  std::vector<int32_t> v{1, 2, 3, 4};
  int32_t n = 0;
  TDynArray a(v, &n);
  // Set after binding, because binding resets it to 0. The third image byte must then be 02,
  // although the vector holds four elements.
  n = 2;
  EXPECT_EQ(ArrayHex(a.SaveTo()).substr(0, 6), "040002");
  // The predicted length must match exactly, as callers may size a buffer from it.
  EXPECT_EQ(a.SaveToLength(), a.SaveTo().size());

  std::vector<TRecVariant> variants(1);
  // An element that cannot be stored raises an exception instead of yielding an incomplete image.
  EXPECT_THROW(TDynArray(variants).SaveTo(), EKorException);
}

TEST(KorDynArrayImage, LoadChecksAndRoundTrips) {
  std::vector<int32_t> ints{1, 2, 3};
  std::string image = TDynArray(ints).SaveTo();
  std::vector<int32_t> back{9};
  TDynArray b(back);
  // Success is reported as the position just behind the image, which lets a caller continue with
  // whatever follows; null means refusal.
  EXPECT_EQ(b.LoadFrom(image), End(image));
  EXPECT_EQ(back, ints);

  std::string badHash = image;
  // Size, kind and count take one byte each here, so index 3 is the first hash byte. Flipping a
  // bit there, or one in the data below, breaks the match between the two.
  badHash[3] ^= 1;
  EXPECT_EQ(b.LoadFrom(badHash), nullptr);
  std::string badData = image;
  badData.back() ^= 1;
  EXPECT_EQ(b.LoadFrom(badData), nullptr);
  std::vector<int64_t> longs;
  EXPECT_EQ(TDynArray(longs).LoadFrom(image), nullptr) << "another element size";
  std::vector<std::string> texts;
  EXPECT_EQ(TDynArray(texts).LoadFrom(std::string("\x04\x00\x00", 3)), nullptr) << "kind byte 0 for texts";
  // Counts beyond the data are refused before anything is allocated.
  std::string liar = std::string("\x04\x00\xFF\xFF\xFF\xFF\x07", 7) + "\0\0\0\0" + std::string(12, '\0');
  EXPECT_EQ(b.LoadFrom(liar), nullptr);
  // Null is returned for a refused image as well as for this clearing call, so the return value
  // alone does not tell them apart.
  EXPECT_EQ(b.LoadFrom(nullptr, nullptr), nullptr);
  EXPECT_EQ(b.Count(), 0) << "a null image clears";

  // Round trips keep content and leave nothing of the previous elements.
  std::vector<TRecMixed> recs(3);
  recs[0].Title = "zero";
  recs[0].Children = {{1, "c"}};
  recs[1].Values = {4, 5};
  recs[2].Wide = u"\u20ac";
  recs[2].Inner = {3, "three"};
  std::string recImage = TDynArray(recs).SaveTo();
  // Five old slots receive three records. The planted Values of slot 0 must vanish, since the
  // stored record has none, while the external count reports 3.
  std::vector<TRecMixed> recBack(5);
  recBack[0].Values = {99};
  int32_t count = 0;
  TDynArray rb(recBack, &count);
  EXPECT_EQ(rb.LoadFrom(recImage), End(recImage));
  ASSERT_EQ(count, 3);
  EXPECT_EQ(recBack[0].Title, "zero");
  EXPECT_TRUE(recBack[0].Values.empty());
  EXPECT_EQ(recBack[0].Children[0].Name, "c");
  EXPECT_EQ(recBack[1].Values, (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(recBack[2].Wide, u"\u20ac");
  EXPECT_EQ(recBack[2].Inner.Name, "three");

  // The 300 characters take 600 bytes in UTF-16, more than a one-byte length can express, and the
  // empty text covers the other extreme.
  std::vector<std::u16string> wide{u"", u"x", std::u16string(300, u'\u00e9')};
  std::string wideImage = TDynArray(wide).SaveTo();
  std::vector<std::u16string> wideBack;
  EXPECT_EQ(TDynArray(wideBack).LoadFrom(wideImage), End(wideImage));
  EXPECT_EQ(wideBack, wide);
}

TEST(KorDynArrayImage, BlobsReadInPlace) {
  std::vector<std::string> texts{"ab", "", "Caf\xC3\xA9"};
  std::string image = TDynArray(texts).SaveTo();
  // An empty search text gives -1 even though element 1 is empty. "abc" must not match "ab", so
  // the lengths have to agree as well as the leading bytes.
  struct {
    const char* text;
    bool caseSensitive;
    int32_t index;
  } finds[] = {{"AB", false, 0}, {"AB", true, -1}, {"ab", true, 0}, {"CAF\xC3\xA9", false, 2},
               {"abc", false, -1}, {"", false, -1}};
  for (auto& f : finds)
    EXPECT_EQ(RawUTF8DynArrayBlobFind(Begin(image), End(image), f.text, std::strlen(f.text), f.caseSensitive),
              f.index)
        << f.text;
  // The header takes 7 bytes: three for size, kind and count, four for the hash. An end at 8
  // leaves just the length byte of "ab", so the scan must stop before reading its text.
  EXPECT_EQ(RawUTF8DynArrayBlobFind(Begin(image), Begin(image) + 8, "Caf\xC3\xA9", 5, true), -1) << "cut short";

  std::vector<int32_t> ints{10, 20, 30};
  std::string intImage = TDynArray(ints).SaveTo();
  int32_t count = 0;
  const uint8_t* items = IntegerDynArrayBlobItems(Begin(intImage), End(intImage), count);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(count, 3);
  int32_t third;
  // The items begin 7 bytes into the image and so are not aligned for int32_t, which is why the
  // value is copied out. Offset 8 is two elements of 4 bytes.
  std::memcpy(&third, items + 8, 4);
  EXPECT_EQ(third, 30);
  EXPECT_EQ(IntegerDynArrayBlobItems(Begin(intImage), End(intImage) - 1, count), nullptr);
  // Works on a copy so that items, which points into intImage, stays valid for the comparison
  // below. The change turns 30 into 16777246 and leaves the length alone, so nothing but the hash
  // can reveal it.
  std::string tampered = intImage;
  tampered.back() = 1;
  EXPECT_EQ(IntegerDynArrayBlobItems(Begin(tampered), End(tampered), count), nullptr) << "hash checked";
  int32_t size = 0;
  EXPECT_EQ(DynArrayBlobItems(Begin(intImage), End(intImage), plat::TypeInfoOf<std::vector<uint32_t>>(), count, size),
            items)
      << "any 4-byte plain element";
  EXPECT_EQ(size, 4);
  // Texts vary in length, so there is no fixed element size with which a caller could step through
  // them.
  EXPECT_EQ(DynArrayBlobItems(Begin(image), End(image), plat::TypeInfoOf<std::vector<std::string>>(), count, size),
            nullptr);
}

TEST(KorDynArrayImage, ElementImages) {
  std::vector<std::string> texts{"one", "two"};
  TDynArray t(texts);
  // A lone text element has a four-byte length, unlike the one-byte length it gets inside an array
  // image.
  std::string two = std::string("\3\0\0\0", 4) + "two";
  EXPECT_EQ(t.ElemLoadFind(Begin(two), End(two)), 1);
  EXPECT_EQ(t.ElemLoadFind(Begin(two), End(two) - 1), -1) << "cut short";
  // Reads as length -1, which must be rejected before it is used as a size or an offset.
  std::string negative = std::string("\xFF\xFF\xFF\xFF", 4);
  EXPECT_EQ(t.ElemLoadFind(Begin(negative), End(negative)), -1);
  // The wrapper holds the loaded element, so its text is read before ClearLoadedElement is called.
  void* loaded = t.LoadElement(Begin(two), End(two));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(*static_cast<std::string*>(loaded), "two");
  t.ClearLoadedElement();

  std::vector<std::u16string> wide{u"ab"};
  // The length here counts characters: 2, followed by four bytes. In an array image the same text
  // would have a byte length of 4.
  std::string ab = std::string("\2\0\0\0a\0b\0", 8);
  EXPECT_EQ(TDynArray(wide).ElemLoadFind(Begin(ab), End(ab)), 0);

  std::vector<TRecIntText> recs{{1, "a"}, {2, "b"}};
  TDynArray r(recs);
  // Inside a record the text keeps the short length form: four bytes of Id, then 1 and 'b'.
  std::string rec = std::string("\2\0\0\0\1b", 6);
  EXPECT_EQ(r.ElemLoadFind(Begin(rec), End(rec)), 1);
  // From here on the comparer looks at the first four bytes alone, so a record {2, "z"} finds {2,
  // "b"} at index 1.
  r.SetCompare(&SortDynArrayInteger);  // by the leading Id
  std::string recOtherName = std::string("\2\0\0\0\1z", 6);
  EXPECT_EQ(r.ElemLoadFind(Begin(recOtherName), End(recOtherName)), 1);

  std::vector<int32_t> ints{5, 6};
  std::string six = std::string("\6\0\0\0", 4);
  EXPECT_EQ(TDynArray(ints).ElemLoadFind(Begin(six), End(six)), 1);
}

TEST(KorDynArrayJSON, LoadFromJSON) {
  struct {
    const char* json;
    bool ok;
    std::vector<int32_t> values;
  } intCases[] = {{"[1,2,3]", true, {1, 2, 3}},   {" [ 1 , -2 ,3 ] ", true, {1, -2, 3}},
                  {"[\"1\"]", false, {}},          {"[]", true, {}},
                  {"[ ]", true, {}},               {"[true,false]", true, {1, 0}},
                  {"[1,2", false, {}},             {"[null]", false, {}},
                  {"{}", false, {}},               {"[1,[2]]", false, {}}};
  for (auto& c : intCases) {
    std::string text = c.json;
    // Starts with two unrelated values so that success on "[]" proves the old content was removed.
    std::vector<int32_t> v{42, 43};
    char* end = TDynArray(v).LoadFromJSON(text.data());
    EXPECT_EQ(end != nullptr, c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(v, c.values) << c.json;
      // Parsing stops right behind the closing bracket and leaves trailing blanks to the caller.
      EXPECT_EQ(*end == 0 || *end == ' ', true) << c.json;
    }
  }

  std::string texts = "[\"a\\\"b\",\"\\u00e9\",\"\"],next";
  std::vector<std::string> t;
  char* after = TDynArray(t).LoadFromJSON(texts.data());
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(after, ",next");
  EXPECT_EQ(t, (std::vector<std::string>{"a\"b", "\xC3\xA9", ""}));
  std::string numbersAsText = "[1]";
  // The mirror of the refused ["1"] above: numbers are not converted to text, nor quoted text to
  // numbers.
  EXPECT_EQ(TDynArray(t).LoadFromJSON(numbersAsText.data()), nullptr);

  std::string dates = "[\"2024-02-29T12:30:00\"]";
  std::vector<TDateTime> d;
  ASSERT_NE(TDynArray(d).LoadFromJSON(dates.data()), nullptr);
  // 45351 whole days plus 12.5 / 24 = 0.520833 of a day. The tolerance is needed because the
  // fraction has no exact binary form.
  EXPECT_NEAR(d[0].value, 45351.520833, 1e-6);
  std::string money = "[1.5,-0.25]";
  std::vector<plat::TCurrency> m;
  ASSERT_NE(TDynArray(m).LoadFromJSON(money.data()), nullptr);
  // Amounts are held as integers scaled by 10000, so 1.5 gives exactly 15000 and no tolerance is
  // needed.
  EXPECT_EQ(m[0].scaled, 15000);
  EXPECT_EQ(m[1].scaled, -2500);
  std::string wide = "[\"\\u20ac\"]";
  std::vector<std::u16string> w;
  ASSERT_NE(TDynArray(w).LoadFromJSON(wide.data()), nullptr);
  EXPECT_EQ(w[0], u"\u20ac");

  // An array of records comes back from its Base64 image with the marker.
  std::vector<TRecIntText> recs{{1, "x"}, {2, "y"}};
  // The whole array travels as a single quoted item; the marker in front of the Base64 text is
  // what separates it from ordinary text.
  std::string b64 = "[\"" + std::string(BinToBase64WithMagic(TDynArray(recs).SaveTo())) + "\"]";
  std::vector<TRecIntText> back;
  ASSERT_NE(TDynArray(back).LoadFromJSON(b64.data()), nullptr);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Name, "y");
  std::vector<int32_t> ints{4, 5};
  std::string intB64 = "[\"" + std::string(BinToBase64WithMagic(TDynArray(ints).SaveTo())) + "\"]";
  std::vector<int32_t> intBack;
  ASSERT_NE(TDynArray(intBack).LoadFromJSON(intB64.data()), nullptr);
  EXPECT_EQ(intBack, ints);
  std::string noRecords = "[1,2]";
  EXPECT_EQ(TDynArray(back).LoadFromJSON(noRecords.data()), nullptr) << "records need a reader or an image";
}

TEST(KorDynArrayJSON, CustomReadersAndRecords) {
  // "[id:name]" pairs read by a registered reader.
  auto reader = [](char* P, void* value, bool& valid) -> char* {
    auto& rec = *static_cast<kortest::TRecTextFirst*>(value);
    while (*P == ' ') ++P;
    char* colon = std::strchr(P, ':');
    valid = colon != nullptr;
    if (!colon) return P;
    rec.Key.assign(P, colon);
    rec.Value = std::atoi(colon + 1);
    char* end = colon + 1;
    while (*end && *end != ',' && *end != ']' && *end != '}') ++end;
    return end;
  };
  const plat::TTypeInfo* recType = plat::TypeInfoOf<kortest::TRecTextFirst>();
  // The registration outlives this call, so it has to be removed again further down or later code
  // would still find the reader.
  RegisterCustomJSONSerializer(recType, reader, nullptr);
  TJSONCustomParser entry;
  EXPECT_TRUE(FindCustomJSONSerializer(recType, entry));
  EXPECT_TRUE(FindCustomJSONSerializer(plat::TypeInfoOf<std::vector<kortest::TRecTextFirst>>(), entry))
      << "an array of the record finds the record's entry";

  std::string json = "[a:1, bb:22]";
  std::vector<kortest::TRecTextFirst> v;
  ASSERT_NE(TDynArray(v).LoadFromJSON(json.data()), nullptr);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].Key, "bb");
  EXPECT_EQ(v[1].Value, 22);

  std::string one = "k:5}tail";
  kortest::TRecTextFirst r;
  char sep = 0;
  // RecordLoadJSON consumes the separator that the reader left in place: it reports '}' through
  // sep and returns the position behind it.
  char* next = RecordLoadJSON(&r, one.data(), recType, &sep);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(sep, '}');
  EXPECT_STREQ(next, "tail");
  EXPECT_EQ(r.Key, "k");

  RegisterCustomJSONSerializer(recType, nullptr, nullptr);
  EXPECT_FALSE(FindCustomJSONSerializer(recType, entry)) << "nil callbacks unregister";
  std::string again = "k:5}";
  // With the reader gone, unquoted text is no longer acceptable for this record.
  EXPECT_EQ(RecordLoadJSON(&r, again.data(), recType), nullptr);
  // The type is checked even when both callbacks are null, so unregistering something that is not
  // a record is an error too.
  EXPECT_THROW(RegisterCustomJSONSerializer(plat::TypeInfoOf<int32_t>(), nullptr, nullptr), EKorException);

  TRecIntText rec{7, "seven"};
  // RecordSaveBinary is given no buffer size, so the exact length has to be asked for first.
  std::string image(RecordSaveBinaryLength(&rec, plat::TypeInfoOf<TRecIntText>()), '\0');
  RecordSaveBinary(&rec, reinterpret_cast<uint8_t*>(image.data()), plat::TypeInfoOf<TRecIntText>());
  std::string b64 = "\"" + std::string(BinToBase64WithMagic(image)) + "\",";
  TRecIntText recBack;
  next = RecordLoadJSON(&recBack, b64.data(), plat::TypeInfoOf<TRecIntText>(), &sep);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(sep, ',');
  EXPECT_EQ(recBack.Name, "seven");
  // A missing target for a real record type raises an exception, whereas a call with nothing at
  // all just returns null.
  EXPECT_THROW(RecordLoadJSON(nullptr, b64.data(), plat::TypeInfoOf<TRecIntText>()), EKorException);
  EXPECT_EQ(RecordLoadJSON(nullptr, nullptr, nullptr), nullptr);
}

TEST(KorJSONParse, ValuesInPlace) {
  struct {
    const char* json;
    const char* value;  // null: no value
    bool wasString;
    char sep;
  } cases[] = {{"null,", nullptr, false, ','},
               {"TRUE}", "1", false, '}'},
               {"False ,", "0", false, ','},
               {"\"\\u00e9\"]", "\xC3\xA9", true, ']'},
               {"\"\\uzzzz\",", "?zzzz", true, ','},
               {"\"a\\\\\",", "a\\", true, ','},
               {"\"tab\\tq\\\"\"}", "tab\tq\"", true, '}'},
               {"012", nullptr, false, 0},
               {"-12.5e3,", "-12.5e3", false, ','},
               {"7 ]", "7", false, ']'},
               {"[1]", nullptr, false, 0},
               {"", nullptr, false, 0}};
  for (auto& c : cases) {
    // The field is decoded inside this buffer and v is checked against it, so the copy must live
    // until the end of the iteration.
    std::string text = c.json;
    char* next = nullptr;
    bool wasString = false;
    char sep = 0;
    char* v = GetJSONField(text.data(), &next, &wasString, &sep);
    if (c.value) {
      ASSERT_NE(v, nullptr) << c.json;
      EXPECT_STREQ(v, c.value) << c.json;
    } else {
      EXPECT_EQ(v, nullptr) << c.json;
    }
    EXPECT_EQ(wasString, c.wasString) << c.json;
    EXPECT_EQ(sep, c.sep) << c.json;
  }
  // A string without its closing quote is no value.
  std::string unterminated = "\"abc";
  // A non-null marker that is never dereferenced; finding null afterwards proves that the function
  // wrote to it.
  char* next = reinterpret_cast<char*>(1);
  EXPECT_EQ(GetJSONField(unterminated.data(), &next), nullptr);
  EXPECT_EQ(next, nullptr);

  // Skipping: an escaped backslash before the closing quote does not escape it.
  struct {
    const char* json;
    int rest;  // bytes left after the skipped value, -1 for a failure
  } skips[] = {{"[1,{\"a\":[true,FALSE]},\"q\\\"\"] x", 2}, {"{\"a\":1]", -1}, {"[\"a\\\\\"] x", 2},
               {"[\"a\\\\\\\"] x\"] y", 2}, {"[1:2]", -1}, {"[nul]", -1}, {"[[[[]]]]", 0}, {"[\"open", -1}};
  for (auto& s : skips) {
    const char* end = JSONSkipObjectOrArray(s.json);
    if (s.rest < 0) {
      EXPECT_EQ(end, nullptr) << s.json;
    } else {
      ASSERT_NE(end, nullptr) << s.json;
      EXPECT_EQ(static_cast<int>(std::strlen(end)), s.rest) << s.json;
    }
  }
  // Counting starts behind the opening bracket. Commas inside texts or nested values do not count,
  // so the third row gives 3, and a missing closing bracket gives -1 instead of a partial count.
  struct {
    const char* items;
    int32_t count;
  } counts[] = {{"]", 0}, {"1,2,3]", 3}, {"\"a,b\",[1,2],{\"x\":\"]\"}]", 3}, {"1,2", -1}, {"\"a\\\\\"]", 1},
                {"[1,2", -1}};
  for (auto& c : counts) EXPECT_EQ(CountJSONArrayItems(c.items), c.count) << c.items;
}
