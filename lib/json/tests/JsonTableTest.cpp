#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "lib/json/Json.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;
using jt::W;

TEST(JsonTableTest, NameHashes) {
  EXPECT_EQ(JsonNameHash(u""), 0u);
  EXPECT_EQ(JsonNameHash(u"abc"), 0xED3E14A9u);
  EXPECT_EQ(JsonNameHash(u"voltage"), 0x338F9F79u);
}

TEST(JsonTableTest, MembersComeInDescendingHashOrder) {
  struct Case {
    std::vector<const char16_t*> inserted;
    const char* order;
  };
  const Case cases[] = {
      {{u"a", u"b", u"c"}, "c,b,a"},
      {{u"success", u"msg", u"data"}, "msg,success,data"},
      {{u"host", u"port", u"enabled", u"connected"}, "connected,port,host,enabled"},
      {{u"id", u"name", u"alarmed"}, "alarmed,id,name"},
  };
  for (const Case& c : cases) {
    // Insertion order must not matter.
    std::vector<const char16_t*> names = c.inserted;
    do {
      IJsonObject o = TJsonObject::Create(stObject);
      for (const char16_t* n : names) o->AsObject()->PutI(n, 1);
      std::string got;
      o->AsObject()->ForEach([&](const TJsonMember* e) { got += (got.empty() ? "" : ",") + U8(e->Name()); });
      EXPECT_EQ(got, c.order);
      IJsonObject names2 = o->AsObject()->GetNames();
      EXPECT_EQ(U8(names2->AsArray()->GetS(0)), std::string(c.order).substr(0, std::string(c.order).find(',')));
    } while (std::next_permutation(names.begin(), names.end(), [](auto a, auto b) {
      return std::u16string_view(a) < std::u16string_view(b);
    }));
  }
  // Equal hashes fall back to the names, ascending.
  std::u16string x = u"ab";
  uint32_t h = JsonNameHash(x);
  // One unit less in the first place and 129 more in the second gives the same hash.
  std::u16string y{static_cast<char16_t>(u'a' - 1), static_cast<char16_t>(u'b' + 129)};
  ASSERT_EQ(JsonNameHash(y), h);
  IJsonObject o = TJsonObject::Create(stObject);
  o->AsObject()->PutI(y, 2);
  o->AsObject()->PutI(x, 1);
  TJsonAvlIterator it(o->AsObject());
  it.First();
  EXPECT_EQ(it.Current()->Name(), y);  // "`\u00e3" sorts before "ab"
  it.Next();
  EXPECT_EQ(it.Current()->Name(), x);
}

TEST(JsonTableTest, PutOfAnExistingNameKeepsOneMemberInPlace) {
  // Built by hand, the old value is counted on its own; parsed, on its document, which the
  // table's link to it never counted.
  for (const bool parsed : {false, true}) {
    IJsonObject o = J("{\"host\":\"a\",\"port\":1,\"enabled\":true}");
    if (!parsed) o = o->Clone();
    IJsonObject old = o->GetO(u"port");
    EXPECT_EQ(old->RefCount(), 2);
    o->AsObject()->PutI(u"port", 2);
    EXPECT_EQ(o->AsObject()->count(), 3);
    EXPECT_EQ(W(o), "{\"port\":2,\"host\":\"a\",\"enabled\":true}");
    EXPECT_EQ(old->RefCount(), parsed ? 2 : 1);  // the table let go of the old value
    o.reset();
    EXPECT_EQ(old->AsInteger(), 1);
    EXPECT_EQ(old->RefCount(), 1);
  }
  IJsonObject o = J("{\"host\":\"a\",\"port\":1,\"enabled\":true}");

  TJsonTableString& t = *o->AsObject();
  EXPECT_FALSE(t.GetO(u"none"));
  EXPECT_EQ(t.GetN(u"none")->DataType(), stNull);
  EXPECT_EQ(t.GetS(u"none"), u"");
  EXPECT_EQ(t.GetI(u"none"), 0);
  EXPECT_FALSE(t.GetB(u"none"));
  EXPECT_FALSE(t.GetM(u"none"));
  t.PutN(u"z", IJsonObject());
  EXPECT_EQ(t.GetO(u"z")->DataType(), stNull);
}

// Heights and balance factors of the whole tree; false when the tree is not a valid AVL tree.
int CheckAvl(const TJsonAvlEntry* e, bool& ok) {
  if (!e) return 0;
  int l = CheckAvl(e->FLt, ok), g = CheckAvl(e->FGt, ok);
  if (e->FBf != g - l || std::abs(g - l) > 1) ok = false;
  return 1 + std::max(l, g);
}

TEST(JsonTableTest, RandomInsertsAndDeletesKeepOrderAndBalance) {
  std::mt19937 rng(7);
  auto before = [](const std::u16string& a, const std::u16string& b) {
    uint32_t ha = JsonNameHash(a), hb = JsonNameHash(b);
    return ha != hb ? ha > hb : a < b;
  };
  std::map<std::u16string, int64_t, decltype(before)> model(before);
  IJsonObject o = TJsonObject::Create(stObject);
  TJsonTableString& t = *o->AsObject();
  for (int step = 0; step < 4000; ++step) {
    std::u16string k = u"k" + U(std::to_string(rng() % 600));
    if (rng() % 3 == 0) {
      IJsonObject removed = t.Delete(k);
      auto it = model.find(k);
      if (it == model.end()) {
        EXPECT_FALSE(removed);
      } else {
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->AsInteger(), it->second);
        model.erase(it);
      }
    } else {
      t.PutI(k, step);
      model[k] = step;
    }
    if (step % 500 == 0) {
      bool ok = true;
      CheckAvl(t.Root(), ok);
      ASSERT_TRUE(ok) << "step " << step;
    }
  }
  bool ok = true;
  int height = CheckAvl(t.Root(), ok);
  EXPECT_TRUE(ok);
  EXPECT_LE(height, 15);
  ASSERT_EQ(t.count(), static_cast<int>(model.size()));
  auto m = model.begin();
  t.ForEach([&](const TJsonMember* e) {
    EXPECT_EQ(e->Name(), m->first);
    EXPECT_EQ(e->FPtr->AsInteger(), m->second);
    ++m;
  });
  // The iterator walks the same order both ways.
  TJsonAvlIterator it(&t);
  std::vector<std::u16string> fwd, back;
  for (it.First(); it.Current(); it.Next()) fwd.push_back(it.Current()->Name());
  for (it.Last(); it.Current(); it.Prior()) back.push_back(it.Current()->Name());
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, back);
  EXPECT_EQ(fwd.size(), model.size());
}

// An object's members taken at once (as the parser gives them) make the table that putting them
// one by one makes: the same members in the same order, of a repeated name the last value, and a
// tree that later puts and deletes keep balanced.
TEST(JsonTableTest, MembersTakenAtOnceAreTheMembersPutOneByOne) {
  std::mt19937 rng(11);
  // Names of equal hash ("ab" and "`\u00e3") and ones that differ only after a NUL among them.
  const std::u16string pool[] = {u"ab", std::u16string{u'a' - 1, u'b' + 129}, u"id", u"name", u"voltage",
                                 u"temperature", u"", std::u16string(u"a\0b", 3), std::u16string(u"a\0c", 3),
                                 u"limits", u"cell", u"k1", u"k2", u"k3", u"k4", u"k5", u"k6", u"k7"};
  for (int round = 0; round < 300; ++round) {
    // Up to 60 members: short lists and long ones, with and without repeated names.
    const int n = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 60 : 12));
    std::vector<std::u16string> names;
    for (int i = 0; i < n; ++i)
      names.push_back(rng() % 4 == 0 ? pool[rng() % std::size(pool)] : u"m" + U(std::to_string(rng() % 40)));
    IJsonObject byPuts = TJsonObject::Create(stObject);
    IJsonObject atOnce = TJsonObject::Create(stObject);
    std::vector<TJsonAvlEntry*> entries;
    for (int i = 0; i < n; ++i) {
      IJsonObject v = TJsonObject::Create(static_cast<long long>(i));
      byPuts->AsObject()->PutO(names[i], v);
      entries.push_back(new TJsonAvlEntry(names[i], v));
    }
    atOnce->AsObject()->InsertEntries(entries.data(), n);

    auto members = [](const IJsonObject& o) {
      std::vector<std::pair<std::u16string, TJsonObject*>> m;
      o->AsObject()->ForEach([&](const TJsonMember* e) { m.emplace_back(e->Name(), e->FPtr.get()); });
      return m;
    };
    ASSERT_EQ(members(atOnce), members(byPuts)) << "round " << round;
    ASSERT_EQ(atOnce->AsObject()->count(), byPuts->AsObject()->count());
    bool ok = true;
    CheckAvl(atOnce->AsObject()->Root(), ok);
    ASSERT_TRUE(ok) << "round " << round;
    // The values of the repeated names that lost went with their entries.
    for (const auto& [name, value] : members(atOnce)) EXPECT_EQ(value->RefCount(), 2) << U8(name);

    // Later changes find a sound tree.
    for (int step = 0; step < 20; ++step) {
      const std::u16string k = names[rng() % names.size()];
      if (step % 2) {
        atOnce->AsObject()->Delete(k);
        byPuts->AsObject()->Delete(k);
      } else {
        atOnce->AsObject()->PutI(k, step);
        byPuts->AsObject()->PutI(k, step);
      }
    }
    CheckAvl(atOnce->AsObject()->Root(), ok);
    ASSERT_TRUE(ok) << "round " << round;
    ASSERT_EQ(W(atOnce), W(byPuts));
  }
  // Into a table that has members already, the entries go in one by one.
  IJsonObject o = J("{\"a\":1,\"b\":2}");
  TJsonAvlEntry* more[] = {new TJsonAvlEntry(u"c", TJsonObject::Create(3)),
                           new TJsonAvlEntry(u"a", TJsonObject::Create(4))};
  o->AsObject()->InsertEntries(more, 2);
  EXPECT_EQ(W(o), "{\"c\":3,\"b\":2,\"a\":4}");
  EXPECT_EQ(o->AsObject()->count(), 3);
}

// Searches and walks over a parsed object's flat table and over the tree of its copy built by hand.
TEST(JsonTableTest, SearchForNeighbours) {
  const IJsonObject parsed = J("{\"a\":1,\"b\":2,\"c\":3,\"e\":5}");
  ASSERT_TRUE(parsed->AsObject()->IsFlat());
  for (const IJsonObject& o : {parsed, parsed->Clone()}) {
    SCOPED_TRACE(o->AsObject()->IsFlat() ? "flat" : "tree");
    TJsonTableString& t = *o->AsObject();
    std::vector<std::u16string> order;
    t.ForEach([&](const TJsonMember* e) { order.push_back(e->Name()); });
    ASSERT_EQ(order, (std::vector<std::u16string>{u"e", u"c", u"b", u"a"}));
    EXPECT_EQ(t.SearchEntry(order[1], stEQual)->Name(), order[1]);
    EXPECT_EQ(t.SearchEntry(order[1], stLess)->Name(), order[0]);
    EXPECT_EQ(t.SearchEntry(order[1], stGreater)->Name(), order[2]);
    EXPECT_EQ(t.SearchEntry(order[1], stLess | stGreater)->Name(), order[0]);
    EXPECT_EQ(t.SearchEntry(order[0], stLess), nullptr);
    EXPECT_EQ(t.SearchEntry(order[3], stGreater), nullptr);
    EXPECT_EQ(t.SearchEntry(u"zz", 0), nullptr);
    // An absent name: its neighbours in table order ("d" falls between "e" and "c").
    EXPECT_EQ(t.SearchEntry(u"d", stEQual), nullptr);
    EXPECT_EQ(t.SearchEntry(u"d", stEQual | stLess)->Name(), u"e");
    EXPECT_EQ(t.SearchEntry(u"d", stGreater)->Name(), u"c");
    TJsonAvlIterator it(&t);
    it.Search(order[2], stEQual);
    it.Next();
    EXPECT_EQ(it.Current()->Name(), order[3]);
    it.Next();
    EXPECT_EQ(it.Current(), nullptr);
    std::vector<std::u16string> back;
    for (it.Last(); it.Current(); it.Prior()) back.push_back(it.Current()->Name());
    EXPECT_EQ(back, (std::vector<std::u16string>{u"a", u"b", u"c", u"e"}));
    // MoveNext starts at the first entry.
    TJsonAvlIterator walk(&t);
    int n = 0;
    while (walk.MoveNext()) ++n;
    EXPECT_EQ(n, 4);
  }
}

TEST(JsonTableTest, ArrayIndexesAndCapacity) {
  IJsonObject v = TJsonObject::Create(stArray);
  TJsonArray& a = *v->AsArray();
  EXPECT_EQ(a.Capacity(), 32);
  a.PutI(5, 1);
  EXPECT_EQ(a.Length(), 6);
  EXPECT_EQ(W(v), "[null,null,null,null,null,1]");
  EXPECT_FALSE(a.GetO(6));
  EXPECT_FALSE(a.GetO(-1));
  a.PutI(-1, 9);
  EXPECT_EQ(a.Length(), 6);

  IJsonObject w = TJsonObject::Create(stArray);
  TJsonArray& b = *w->AsArray();
  for (int i = 0; i < 32; ++i) b.PutI(i, i);
  EXPECT_EQ(b.Capacity(), 32);
  b.Insert(0, TJsonObject::Create(-1));
  EXPECT_EQ(b.Capacity(), 64);
  EXPECT_EQ(b.Length(), 33);
  EXPECT_EQ(b.GetI(0), -1);
  EXPECT_EQ(b.GetI(32), 31);
  b.Add(TJsonObject::Create(99));
  EXPECT_EQ(b.Length(), 34);
  b.PutI(200, 1);  // far beyond: capacity becomes index + 1
  EXPECT_EQ(b.Capacity(), 201);
  b.Insert(500, TJsonObject::Create(1));  // beyond the length acts as a put
  EXPECT_EQ(b.Length(), 501);
  b.Insert(-1, TJsonObject::Create(1));
  EXPECT_EQ(b.Length(), 501);

  IJsonObject d = J("[1,2,3]");
  EXPECT_EQ(d->AsArray()->Delete(0)->AsInteger(), 1);
  EXPECT_EQ(W(d), "[2,3]");
  EXPECT_FALSE(d->AsArray()->Delete(2));

  IJsonObject p = J("[1,2]");
  p->AsArray()->Insert(1, IJsonObject());
  EXPECT_EQ(W(p), "[1,null,2]");
  p->AsArray()->Pack(false);
  EXPECT_EQ(W(p), "[1,2]");
  p->AsArray()->Clear();
  EXPECT_EQ(p->AsArray()->Length(), 0);
  EXPECT_EQ(p->AsArray()->Capacity(), 32);
}

}  // namespace
