// Values are handed between threads whole; one value may be written by several threads at once,
// since the writer's guard against cycles belongs to each call; values of one parsed document may
// be edited by different threads at once, each value by one thread.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/tests/JsonTestUtil.h"

namespace {
using namespace qmjson;

TEST(JsonConcurrencyTest, OneValueWrittenByManyThreads) {
  IJsonObject doc = jt::J("{\"system\":{\"batteries\":[{\"id\":1,\"v\":2.25},{\"id\":2,\"v\":2.5}]},\"ok\":true}");
  IJsonObject shared = doc->GetO(u"system");
  doc->AsObject()->PutO(u"again", shared);  // reached twice, written twice
  const std::u16string want = doc->AsJSon();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        IJsonObject mine = doc;  // references are counted atomically
        if (mine->AsJSon() != want || mine->CalcSize() != static_cast<int64_t>(want.size())) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(doc->RefCount(), 2);  // `doc` and `shared`, both counted on the parsed document
}

TEST(JsonConcurrencyTest, ParsesInParallelShareNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"a\":[1,2,{\"x\":null}]}";
        IJsonObject v = jt::J(text);
        if (!v || v->GetI(u"t") != t || v->GetI(u"i") != i || v->GetO(u"a[2].x")->DataType() != stNull) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Each thread edits a part of one parsed document as a user of it would: values replaced, members
// added and taken away, texts and lists grown past their room, values of another document and of
// its own part put in, then writes its part and lets it go. Those edits give the document's values
// parts of their own, which the document keeps count of; the document goes with whichever thread
// lets go of it last, while others still edit or after all of them.
TEST(JsonConcurrencyTest, ValuesOfOneDocumentEditedByDifferentThreads) {
  constexpr int kThreads = 4;
  constexpr int kCells = 30;
  std::string text = "{";
  for (int t = 0; t < kThreads; ++t) {
    text += std::string(t ? "," : "") + "\"part" + std::to_string(t) + "\":{\"cells\":[";
    for (int i = 0; i < kCells; ++i)
      text += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"name\":\"cell " + std::to_string(i) +
              "\",\"limits\":{\"low\":1.8,\"high\":2.4},\"list\":[1,2,3]}";
    text += "],\"state\":\"normal\"}";
  }
  text += "}";
  const auto edit = [](const IJsonObject& part, int t) {
    const IJsonObject elsewhere = jt::J("{\"x\":[1,2,3],\"y\":\"text of another document\"}");
    TJsonArray& cells = *part->GetA(u"cells");
    for (int i = 0; i < cells.Length(); ++i) {
      TJsonTableString& cell = *cells.GetO(i)->AsObject();
      cell.PutI(u"id", 1000 * t + i);
      cell.PutS(u"added", u"member");
      cell.Delete(u"limits");
      cell.GetO(u"name")->Merge(TJsonObject::Create(std::u16string(40 + i, u'n')));
      TJsonArray& list = *cell.GetO(u"list")->AsArray();
      for (int k = 0; k < 40; ++k) list.Add(TJsonObject::Create(k));
      list.Insert(0, cells.GetO((i + 1) % cells.Length())->GetO(u"name"));
      cell.PutO(u"other", i % 2 ? elsewhere->GetO(u"x") : elsewhere->GetO(u"y"));
    }
    part->AsObject()->PutS(u"state", u"edited by its thread");
  };
  for (int round = 0; round < 24; ++round) {
    IJsonObject doc = jt::J(text);
    ASSERT_TRUE(doc);
    // The same edits, one part after the other, on a copy built by hand.
    const IJsonObject copy = doc->Clone();
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
      const IJsonObject part = copy->GetO(u"part" + jt::U(std::to_string(t)));
      edit(part, t);
      want.push_back(jt::W(part));
    }
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t, part = doc->GetO(u"part" + jt::U(std::to_string(t)))]() mutable {
        edit(part, t);
        got[t] = jt::W(part);
        if (round % 2) part.reset();  // else the thread's end lets go of it
      });
    if (round % 3 == 0) doc.reset();  // while the threads edit
    for (auto& th : threads) th.join();
    EXPECT_EQ(got, want) << "round " << round;
    if (doc) {
      for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(jt::W(doc->GetO(u"part" + jt::U(std::to_string(t)))), want[t]) << "round " << round;
    }
  }
}

}  // namespace
