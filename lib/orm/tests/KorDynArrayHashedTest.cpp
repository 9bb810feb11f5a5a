#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorZip.h"
#include "lib/orm/tests/KorTestRecords.h"

using namespace kor;
using kortest::TRecIntText;
using kortest::TRecTextFirst;

TEST(KorDynArrayHashed, AddFindAndGrowTheTable) {
  std::vector<int32_t> v;
  int32_t count = 0;
  TDynArrayHashed h;
  h.Init(v, nullptr, nullptr, nullptr, &count);
  for (int32_t i = 0; i < 300; ++i) {
    int32_t value = i * 7 - 1000;
    bool added = false;
    int32_t at = h.FindHashedForAdding(&value, added);
    ASSERT_TRUE(added);
    ASSERT_EQ(at, i);
    v[size_t(at)] = value;  // the caller fills the slot
  }
  EXPECT_GE(h.HashTable().size(), 512u);
  EXPECT_GE(h.HashTable().size(), size_t(h.Capacity()) + 1);
  for (int32_t i = 0; i < 300; ++i) {
    int32_t value = i * 7 - 1000;
    EXPECT_EQ(h.FindHashed(&value), i);
  }
  int32_t again = 13 * 7 - 1000;
  bool added = true;
  EXPECT_EQ(h.FindHashedForAdding(&again, added), 13);
  EXPECT_FALSE(added);
  EXPECT_EQ(count, 300);
  int32_t absent = 5;
  EXPECT_EQ(h.FindHashed(&absent), -1);
  EXPECT_EQ(h.UpdateOrAddHashed(&absent, false), -1);
  EXPECT_EQ(count, 300) << "nothing added without the flag";
  EXPECT_EQ(h.UpdateOrAddHashed(&absent, true), 300);
  EXPECT_EQ(v[300], 5);
  EXPECT_EQ(h.FindHashed(&absent), 300);
}

TEST(KorDynArrayHashed, TableMustBeBuilt) {
  std::vector<int32_t> v{0, 3, 0};
  TDynArrayHashed h;
  h.Init(v);
  int32_t zero = 0;
  EXPECT_EQ(h.FindHashed(&zero), -1) << "no table before ReHash";
  h.ReHash();
  EXPECT_EQ(h.FindHashed(&zero), 0) << "0 hashes as 1; the duplicate is left out";
  EXPECT_EQ(h.HashElement(&zero), 1u);

  std::vector<std::string> t{"x", ""};
  TDynArrayHashed ht;
  ht.Init(t);
  ht.ReHash();
  std::string empty;
  EXPECT_EQ(ht.FindHashed(&empty), 1);
  // Changes made behind the table's back are seen only after ReHash.
  t[0] = "y";
  std::string y = "y";
  EXPECT_EQ(ht.FindHashed(&y), -1);
  ht.ReHash();
  EXPECT_EQ(ht.FindHashed(&y), 0);
}

TEST(KorDynArrayHashed, KindsAndCase) {
  for (bool insensitive : {false, true}) {
    std::vector<std::string> t;
    TDynArrayHashed h;
    h.Init(t, nullptr, nullptr, nullptr, nullptr, insensitive);
    std::string abc = "abc";
    h.UpdateOrAddHashed(&abc, true);
    std::string upper = "ABC";
    EXPECT_EQ(h.FindHashed(&upper), insensitive ? 0 : -1);
    std::vector<std::u16string> w;
    TDynArrayHashed hw;
    hw.Init(w, nullptr, nullptr, nullptr, nullptr, insensitive);
    std::u16string e = u"caf\u00e9";
    hw.UpdateOrAddHashed(&e, true);
    std::u16string eUpper = u"CAF\u00e9";  // ASCII letters fold, others compare as they are
    EXPECT_EQ(hw.FindHashed(&eUpper), insensitive ? 0 : -1);
  }

  // 64-bit values that differ in the upper half only are different keys, in numeric order.
  std::vector<int64_t> big{int64_t(1) << 32 | 1, 1};
  TDynArrayHashed h64;
  h64.Init(big);
  h64.ReHash();
  int64_t one = 1;
  EXPECT_EQ(h64.FindHashed(&one), 1);
  h64.Sort();
  EXPECT_EQ(big[0], 1);
  std::vector<uint32_t> cards{4294967295u, 0};
  TDynArrayHashed hc;
  hc.Init(cards);
  hc.Sort();
  EXPECT_EQ(cards, (std::vector<uint32_t>{0, 4294967295u}));
  std::vector<double> dbl{2.5, -1.0, 0.5};
  TDynArrayHashed hd;
  hd.Init(dbl);
  hd.Sort();
  EXPECT_EQ(dbl, (std::vector<double>{-1.0, 0.5, 2.5}));

  // Records are keyed by their first field: the text, or the leading number.
  std::vector<TRecTextFirst> byText;
  TDynArrayHashed hr;
  hr.Init(byText, nullptr, nullptr, nullptr, nullptr, true);
  for (const char* k : {"Volts", "Amps", "Ohms"}) {
    bool added;
    RawUTF8 key = k;
    int32_t i = hr.FindHashedForAdding(&key, added);
    byText[size_t(i)] = {key, i * 10};
  }
  RawUTF8 probe = "AMPS";
  ASSERT_EQ(hr.FindHashed(&probe), 1);
  EXPECT_EQ(byText[1].Value, 10);
  std::vector<TRecIntText> byId{{4, "four"}, {9, "nine"}};
  TDynArrayHashed hi;
  hi.Init(byId);
  hi.ReHash();
  TRecIntText nine{9, "other name"};
  EXPECT_EQ(hi.FindHashed(&nine), 1);

  // A comparing method takes the place of the compare function.
  std::vector<int32_t> mod;
  TDynArrayHashed hm;
  hm.Init(mod, [](const void* e, THasher) { return uint32_t(*static_cast<const int32_t*>(e) % 10); });
  hm.SetEventCompare([](const void* a, const void* b) {
    return *static_cast<const int32_t*>(a) % 10 - *static_cast<const int32_t*>(b) % 10;
  });
  int32_t seven = 7, seventeen = 17;
  hm.UpdateOrAddHashed(&seven, true);
  EXPECT_EQ(hm.FindHashed(&seventeen), 0);
}

TEST(KorDynArrayHashed, HashersAndLargeSets) {
  const char text[] = "battery";
  uint32_t h31 = 0;
  for (const char* p = text; *p; ++p) h31 = h31 * 31 + uint8_t(*p);
  std::string key = text;
  EXPECT_EQ(HashAnsiString(&key, &MultiplyBy31Hash), h31);
  std::string up = "BATTERY";
  EXPECT_EQ(HashAnsiStringI(&key, &MultiplyBy31Hash), HashAnsiString(&up, &MultiplyBy31Hash));

  // Arrays initialised after the default hasher changes use it; earlier ones keep theirs.
  std::vector<std::string> before;
  TDynArrayHashed hb;
  hb.Init(before);
  SetDefaultHasher(&UpdateCrc32);
  std::vector<std::string> after;
  TDynArrayHashed ha;
  ha.Init(after);
  SetDefaultHasher(nullptr);
  EXPECT_EQ(hb.Hasher(), &MultiplyBy31Hash);
  EXPECT_EQ(ha.Hasher(), &UpdateCrc32);
  EXPECT_EQ(ha.HashElement(&key), UpdateCrc32(0, text, 7));

  // Many keys, with duplicates, against the standard map.
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  int32_t count = 0;
  TDynArrayHashed h;
  h.Init(keys, nullptr, nullptr, nullptr, &count);
  std::unordered_map<std::string, int32_t> oracle;
  for (int i = 0; i < 30000; ++i) {
    std::string k = "k" + std::to_string(rng() % 20000);
    bool added;
    int32_t at = h.FindHashedForAdding(&k, added);
    if (added) keys[size_t(at)] = k;
    auto [it, inserted] = oracle.emplace(k, at);
    ASSERT_EQ(inserted, added) << k;
    ASSERT_EQ(it->second, at);
  }
  EXPECT_EQ(size_t(count), oracle.size());
  for (auto& [k, at] : oracle) ASSERT_EQ(h.FindHashed(&k), at);
  std::string none = "k20000";
  EXPECT_EQ(h.FindHashed(&none), -1);
  // After a delete the table is rebuilt by the owner.
  h.Delete(0);
  h.ReHash();
  for (int32_t i = 0; i < count; ++i) ASSERT_EQ(h.FindHashed(&keys[size_t(i)]), i);
}

// Text keys of every length around the word and copy sizes, with pairs whose x31 hashes are
// equal ("Aa" and "BB"), found at their own index and not mistaken for each other; in a
// case-insensitive array also in upper case.
TEST(KorDynArrayHashed, TextKeysOfEveryLength) {
  std::vector<std::string> keys;
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 29, 30, 31, 32, 33, 64, 300}) {
    std::string k;
    for (size_t i = 0; i < len; ++i) k += char('a' + i % 26);
    keys.push_back(k);
  }
  for (const std::string& stem : {std::string(), std::string(29, 'q'), std::string(30, 'q')})
    for (const char* tail : {"Aa", "BB"}) keys.push_back(stem + tail);
  ASSERT_EQ(HashAnsiString(&keys[keys.size() - 1], &MultiplyBy31Hash),
            HashAnsiString(&keys[keys.size() - 2], &MultiplyBy31Hash));
  for (bool insensitive : {false, true}) {
    SCOPED_TRACE(insensitive ? "case-insensitive" : "case-sensitive");
    std::vector<std::string> v;
    int32_t count = 0;
    TDynArrayHashed h;
    h.Init(v, nullptr, nullptr, &MultiplyBy31Hash, &count, insensitive);
    for (size_t i = 0; i < keys.size(); ++i) {
      bool added = false;
      int32_t at = h.FindHashedForAdding(&keys[i], added);
      ASSERT_TRUE(added) << keys[i];
      v[size_t(at)] = keys[i];
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& k = keys[i];
      EXPECT_EQ(h.FindHashed(&k), int32_t(i)) << k;
      if (k.empty()) continue;
      std::string other = k;
      other.back() = '#';
      EXPECT_EQ(h.FindHashed(&other), -1) << other;
      std::string upper = k;
      for (char& c : upper) c = char(std::toupper(uint8_t(c)));
      if (upper != k) {
        EXPECT_EQ(h.FindHashed(&upper), insensitive ? int32_t(i) : -1) << upper;
      }
    }
    std::string colliding = std::string(29, 'q') + "C#";  // 'C' * 31 + '#' == 'A' * 31 + 'a'
    EXPECT_EQ(h.FindHashed(&colliding), -1);
    // Rebuilt from the elements, the table knows what they hold now.
    v[0] = "changed";
    h.ReHash();
    std::string changed = "changed";
    EXPECT_EQ(h.FindHashed(&changed), 0);
    EXPECT_EQ(h.FindHashed(&keys[0]), -1);
  }
}

// An element changed behind the table's back is then added, through its own address or as a
// separate text, just when the storage moves and the table is rebuilt: the rebuilt table already
// holds the key (at the changed element); the new element still gets a free slot of its own, and
// the key is not read from the storage that moved.
TEST(KorDynArrayHashed, AddingAChangedElementWhileTheTableGrows) {
  const std::string changed = "changed behind the table's back and longer than a short text";
  for (bool ownAddress : {true, false}) {
    SCOPED_TRACE(ownAddress ? "key at the element's address" : "separate key");
    std::vector<std::string> v;
    int32_t count = 0;
    TDynArrayHashed h;
    h.Init(v, nullptr, nullptr, nullptr, &count);
    int32_t n = 0;
    // Fill up to the last element before both the storage and the table grow.
    while (n < 1000) {
      size_t cap = v.size();
      if (n == int32_t(cap) && !h.HashTable().empty() && cap + cap / 4 + 1 >= h.HashTable().size()) break;
      std::string k = "element number " + std::to_string(n);
      bool added;
      int32_t at = h.FindHashedForAdding(&k, added);
      v[size_t(at)] = k;
      ++n;
    }
    ASSERT_LT(n, 1000);
    v[0] = changed;
    bool added = false;
    int32_t at = h.FindHashedForAdding(ownAddress ? &v[0] : &changed, added);
    ASSERT_TRUE(added);
    EXPECT_EQ(at, n);
    v[size_t(at)] = changed;
    EXPECT_EQ(h.FindHashed(&changed), 0) << "the first of equal elements, as a rebuild keeps it";
    h.ReHash();
    EXPECT_EQ(h.FindHashed(&changed), 0);
  }
}
