// Values live in one block with their payload and come from a shared block store: texts that grow
// past the room they were made with, values released on another thread than the one that made
// them, and threads that end while their values live on.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/JsonAlloc.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::W;

TEST(JsonBlockStoreTest, TextOutgrowsItsRoomAndShrinksAgain) {
  const std::u16string longer(300, u'x');
  struct Case {
    std::u16string start, merged;
  };
  const Case cases[] = {
      {u"", u"abc"},                      // empty value takes a text
      {u"abc", longer},                   // beyond the room the value was made with
      {longer, u"ab"},                    // back within it
      {u"abcdefgh", u"\u00e9\u20ac\"/"},  // same length, escapes still written
  };
  for (const Case& c : cases) {
    IJsonObject s = TJsonObject::Create(c.start);
    IJsonObject copy = s->Clone();
    s->Merge(TJsonObject::Create(c.merged));
    EXPECT_EQ(s->AsString(), c.merged);
    EXPECT_EQ(copy->AsString(), c.start);  // the clone has its own text
    EXPECT_EQ(s->CalcSize(), static_cast<int64_t>(s->AsJSon().size()));
    EXPECT_EQ(s->Compare(TJsonObject::Create(c.merged)), cpEqu);
    s->Merge(TJsonObject::Create(longer + u"y"));  // grows a second time
    EXPECT_EQ(s->AsString(), longer + u"y");
    s->Clear();
    EXPECT_EQ(s->AsString(), u"");
    EXPECT_FALSE(s->AsBoolean());
    s->Merge(TJsonObject::Create(c.start));
    EXPECT_EQ(s->AsString(), c.start);
  }
  // A text merged from itself.
  IJsonObject self = TJsonObject::Create(u"same");
  self->Merge(self);
  EXPECT_EQ(W(self), "\"same\"");
}

TEST(JsonBlockStoreTest, ArrayStorageComesWithTheFirstElement) {
  IJsonObject v = TJsonObject::Create(stArray);
  TJsonArray& a = *v->AsArray();
  EXPECT_EQ(a.Capacity(), 32);
  EXPECT_FALSE(a.GetO(0));
  EXPECT_FALSE(a.Delete(0));
  a.Pack(true);
  a.Clear(true);
  a.Insert(3, TJsonObject::Create(7));
  EXPECT_EQ(W(v), "[null,null,null,7]");
  IJsonObject big = TJsonObject::Create(stArray);
  big->AsArray()->PutI(40, 1);  // the first store already beyond the initial capacity
  EXPECT_EQ(big->AsArray()->Capacity(), 64);
  EXPECT_EQ(big->AsArray()->Length(), 41);
  EXPECT_EQ(big->AsArray()->GetI(40), 1);
}

std::string Document(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"cell number " + std::to_string(i) +
         "\",\"v\":2.125,\"limits\":{\"low\":1.8,\"high\":2.4},\"list\":[1,2,3]}";
  }
  return s + "]";
}

TEST(JsonBlockStoreTest, ValuesReleasedOnAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<IJsonObject> queue;
  bool done = false;
  const std::u16string text = U(Document(200));
  auto round = [&](int documents) {
    std::thread consumer([&] {
      for (;;) {
        IJsonObject v;
        {
          std::unique_lock<std::mutex> g(m);
          cv.wait(g, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          v = std::move(queue.front());
          queue.pop_front();
          cv.notify_all();
        }
        EXPECT_EQ(v->AsArray()->Length(), 200);
        EXPECT_EQ(v->AsArray()->GetO(199)->GetS(u"name"), u"cell number 199");
      }
    });
    for (int i = 0; i < documents; ++i) {
      IJsonObject v = ParseJson(text);
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return queue.size() < 4; });  // at most a few documents alive at once
      queue.push_back(std::move(v));
      cv.notify_all();
    }
    {
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    }
    consumer.join();
    done = false;
  };
  round(20);
  const std::size_t warm = pool::ReservedBytes();
  round(200);
  // Blocks released by the consumer are reused by the producer: memory stays at the first
  // round's level (a little more for the order in which pages empty).
  EXPECT_LE(pool::ReservedBytes(), warm * 2 + (1u << 20));
}

TEST(JsonBlockStoreTest, ValuesOutliveTheThreadThatMadeThem) {
  const std::u16string text = U(Document(100));
  std::vector<IJsonObject> kept;
  auto batch = [&] {
    std::vector<std::thread> threads;
    std::mutex m;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        IJsonObject v = ParseJson(text);
        for (int i = 0; i < 5; ++i) ParseJson(text);  // made and released on this thread
        std::lock_guard<std::mutex> g(m);
        kept.push_back(v);
      });
    for (auto& th : threads) th.join();
    for (const IJsonObject& v : kept) {
      EXPECT_EQ(v->AsArray()->Length(), 100);
      EXPECT_EQ(v->AsArray()->GetO(57)->GetI(u"id"), 57);
      EXPECT_EQ(W(v->AsArray()->GetO(3)->GetO(u"limits")), "{\"low\":1.8,\"high\":2.4}");
    }
    kept.clear();  // released here, after their threads ended
  };
  batch();
  const std::size_t warm = pool::ReservedBytes();
  for (int i = 0; i < 10; ++i) batch();
  // Ended threads hand over what they held: later threads reuse it.
  EXPECT_LE(pool::ReservedBytes(), warm * 2 + (1u << 20));
}

// More blocks than the store keeps when they are all released: the surplus pages wait and are
// lent back to the system in batches, and the next round takes them again with their blocks
// intact, whichever thread released or takes them.
TEST(JsonBlockStoreTest, PagesLentBackAreTakenAgain) {
  constexpr std::size_t kBlock = 64;
  constexpr std::size_t kPerThread = (48u << 20) / kBlock;  // two threads: past the 64 MB kept
  auto round = [&](unsigned seed) {
    std::vector<std::vector<uint64_t*>> made(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        made[t].reserve(kPerThread);
        for (std::size_t i = 0; i < kPerThread; ++i) {
          auto* b = static_cast<uint64_t*>(pool::Alloc(kBlock));
          b[0] = seed + i;
          b[7] = ~(seed + i);
          made[t].push_back(b);
        }
      });
    for (auto& th : threads) th.join();
    threads.clear();
    // Each thread releases what the other made.
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        std::size_t bad = 0;
        for (std::size_t i = 0; i < kPerThread; ++i) {
          uint64_t* b = made[1 - t][i];
          bad += b[0] != seed + i || b[7] != ~(seed + i);
          pool::Free(b, kBlock);
        }
        EXPECT_EQ(bad, 0u);
      });
    for (auto& th : threads) th.join();
  };
  round(1);
  const std::size_t warm = pool::ReservedBytes();
  for (unsigned r = 2; r < 5; ++r) round(r * 1000003u);
  // Lent pages come back into use: no round takes more memory from the system than the first.
  EXPECT_LE(pool::ReservedBytes(), warm + (8u << 20));
}

}  // namespace
