// Values are handed between threads whole; one value may be written by several threads at once,
// since the writer's guard against cycles belongs to each call.

#include <gtest/gtest.h>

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

}  // namespace
