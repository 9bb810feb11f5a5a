/*
 * Exercises the name/value list, the string stream, the cache, the elapsed-time texts and the
 * filters, comparing results with values worked out by hand. The cache tests depend on call order:
 * a Find that misses reserves an entry for its name, and the next Add fills it. Each name/value
 * list gets its case rule through Init before names are added, and one list is carried through a
 * blob image into a second one to compare count, lookups and tags.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/orm/KorCache.h"
#include "lib/orm/KorNameValue.h"

using namespace kor;

TEST(KorNameValue, AddFindAndImage) {
  TKorNameValue nv;
  EXPECT_FALSE(nv.Initialized());
  EXPECT_EQ(nv.Find("a"), -1);
  nv.Init(false);
  EXPECT_TRUE(nv.Initialized());
  nv.Add("a", "1");
  // An existing name is updated in place, value and tag together, so Count stays 1.
  nv.Add("a", "2", 7);
  EXPECT_EQ(nv.Count, 1);
  EXPECT_EQ(nv.Value("a"), "2");
  EXPECT_EQ(nv.List[0].Tag, 7);
  nv.Add("key", "v");
  EXPECT_EQ(nv.Find("KEY"), 1);
  EXPECT_EQ(nv.Value("missing"), "");
  EXPECT_EQ(nv.Find("missing"), -1);
  // "a" and "key" hold indexes 0 and 1, so name i lands at i + 2: name499 at 501, and 502 entries
  // in all.
  for (int i = 0; i < 500; ++i) nv.Add("name" + std::to_string(i), std::to_string(i * i), i);

  RawByteString image = nv.GetBlobData();
  TKorNameValue copy;
  copy.Init(false);
  EXPECT_TRUE(copy.SetBlobData(image));
  EXPECT_EQ(copy.Count, 502);
  EXPECT_EQ(copy.Find("NAME499"), 501) << "hashed at once";
  EXPECT_EQ(copy.Value("name12"), "144");
  EXPECT_EQ(copy.List[size_t(copy.Find("name12"))].Tag, 12);

  RawByteString bad = image;
  // One changed byte in the middle must make the load fail, and the failed load leaves the list
  // empty rather than with its earlier content.
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_FALSE(copy.SetBlobData(bad));
  EXPECT_EQ(copy.Count, 0);
  EXPECT_EQ(copy.Find("a"), -1);

  TKorNameValue sensitive;
  sensitive.Init(true);
  sensitive.Add("Key", "x");
  EXPECT_EQ(sensitive.Find("key"), -1);
  EXPECT_EQ(sensitive.Find("Key"), 0);
}

TEST(KorRawByteStringStream, ReadWriteSeek) {
  TRawByteStringStream s;
  EXPECT_EQ(s.Write("abc", 3), 3);
  EXPECT_EQ(s.Seek(1, soFromBeginning), 1);
  s.Write("X", 1);
  EXPECT_EQ(s.DataString(), "aX") << "a write ends the data";
  EXPECT_EQ(s.Write("y", 0), 0);
  // The data is two bytes long and the rows run in order, because soFromCurrent starts where the
  // row before ended. soFromEnd subtracts its offset: 1 gives 2 - 1 = 1, while -5 would give 7 and
  // is held at 2.
  struct {
    int64_t offset;
    TSeekOrigin origin;
    int64_t position;
  } seeks[] = {{0, soFromEnd, 2}, {-5, soFromEnd, 2}, {1, soFromEnd, 1}, {9, soFromBeginning, 2},
               {-9, soFromCurrent, 0}, {1, soFromCurrent, 1}};
  for (auto& c : seeks) EXPECT_EQ(s.Seek(c.offset, c.origin), c.position) << c.offset << " " << int(c.origin);

  TRawByteStringStream r(RawByteString("0123456789"));
  r.Seek(8, soFromBeginning);
  char buf[10];
  EXPECT_EQ(r.Read(buf, 10), 2);
  EXPECT_EQ(r.Read(buf, 10), 0);
  EXPECT_EQ(r.Read(buf, -1), 0);
  // The reads left the position at 10, so cutting the data to 4 bytes must pull it back to 4.
  r.SetSize(4);
  EXPECT_EQ(r.Position(), 4);
  EXPECT_EQ(r.DataString(), "0123");
  EXPECT_EQ(r.Size(), 4);
  EXPECT_EQ(r.TakeDataString(), "0123");
  EXPECT_EQ(r.Size(), 0);
}

TEST(KorCache, FindAddAndLimits) {
  TKorCache cache(10);
  int64_t tag = -1;
  EXPECT_EQ(cache.Find("a", &tag), "");
  cache.Add("four", 4);
  EXPECT_EQ(cache.Find("A", &tag), "four");
  EXPECT_EQ(tag, 4);
  EXPECT_EQ(cache.Find("b"), "");
  cache.Add("sevenxx");  // 11 bytes in all: the cache is emptied, the value not kept
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_EQ(cache.ValueSize(), 0u);
  EXPECT_EQ(cache.Find("a"), "");
  cache.Add("x");
  EXPECT_EQ(cache.Find("a"), "x");

  TKorCache c2(1000);
  c2.Add("nothing reserved");
  EXPECT_EQ(c2.Count(), 0);
  EXPECT_EQ(c2.Find(""), "");
  EXPECT_EQ(c2.Count(), 0);
  EXPECT_FALSE(c2.Reset());
  c2.Find("k");
  c2.Add("v");
  EXPECT_TRUE(c2.Reset());
  EXPECT_EQ(c2.Find("k"), "");
  // A reused slot shows nothing of the entry that held it before.
  EXPECT_EQ(c2.Find("k"), "") << "reserved and found empty, not the old value";
  // The second Find above hit the entry that the first one reserved, which ended the reservation,
  // so this text is dropped.
  c2.Add("late");  // nothing reserved any more
  EXPECT_EQ(c2.Find("k"), "");

  // Two misses in a row: the first entry keeps its name and an empty value.
  TKorCache c3(1000);
  c3.Find("first");
  c3.Find("second");
  c3.Add("2");
  EXPECT_EQ(c3.Find("second"), "2");
  EXPECT_EQ(c3.Find("first"), "");
  EXPECT_EQ(c3.Count(), 2);
  for (int i = 0; i < 20; ++i) {
    c3.Find("k" + std::to_string(i));
    c3.Add("v");
  }
  EXPECT_TRUE(c3.Reset());
  EXPECT_EQ(c3.Count(), 0);
  EXPECT_EQ(c3.Find("k3"), "");
}

TEST(KorCache, ElapsedTimeTexts) {
  struct {
    int64_t us;
    const char* text;
  } cases[] = {{0, "0us"}, {-3, "0us"}, {5, "5us"}, {999, "999us"}, {1000, "1.00ms"}, {1234, "1.23ms"},
               {999999, "999.99ms"}, {1234567, "1.23s"}, {86400000000ll, "86400.00s"}};
  // Fractions are cut, not rounded: 999999 gives 999.99ms. Negative times read as 0us.
  for (auto& c : cases) EXPECT_EQ(MicroSecToText(c.us), c.text) << c.us;
  struct {
    int64_t v;
    const char* text;
  } hundredths[] = {{5, "0.05"}, {42, "0.42"}, {123, "1.23"}, {0, "0.00"}, {100000, "1000.00"}};
  for (auto& c : hundredths) {
    RawUTF8 t;
    HundredthsToText(c.v, t);
    EXPECT_EQ(t, c.text);
  }
}

TEST(KorFilters, TrimAndParameters) {
  auto trim = TKorFilterOrValidate::Create<TKorFilterTrim>("params");
  EXPECT_EQ(trim->Parameters(), "params");
  RawUTF8 v = " \t value \r\n";
  trim->Process(0, v);
  EXPECT_EQ(v, "value");

  // Descendants see their parameters through the virtual operation.
  struct TMinLength : TKorValidate {
    size_t min = 0;
    void AssignParameters(const RawUTF8& Value) override {
      TKorValidate::AssignParameters(Value);
      // The minimum is parsed once, when Create hands over "3"; std::stoul throws on a text
      // without a number.
      min = std::stoul(Value);
    }
    bool Process(int32_t, const RawUTF8& Value, std::u16string& ErrorMsg) override {
      if (Value.size() >= min) return true;
      ErrorMsg = u"too short";
      return false;
    }
  };
  auto rule = TKorFilterOrValidate::Create<TMinLength>("3");
  std::u16string msg;
  EXPECT_TRUE(rule->Process(0, "abc", msg));
  EXPECT_FALSE(rule->Process(0, "ab", msg));
  EXPECT_EQ(msg, u"too short");
}
