// Eight threads register custom serialisers (as the web handlers do on every request) while they
// write objects of registered and plain classes: every output is the expected text.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SerializerTestClasses.h"

using namespace kor;
using namespace sertest;

TEST(JSONSerializerThreads, RegisterAndWriteAtOnce) {
  auto writer = [](TJSONSerializer& W, const plat::TObject* v, bool, bool, bool) {
    const auto* ver = static_cast<const TVersion*>(v);
    W.Add('"');
    W.Add(ver->Major);
    W.Add('.');
    W.Add(ver->Minor);
    W.Add('"');
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      TVersion v;
      v.Major = t;
      v.Minor = 1;
      TPoint3 p;
      p.X = t;
      for (int i = 0; i < 300; ++i) {
        TJSONSerializer::RegisterCustomSerializer(plat::ClassInfoFor<TVersion>(), writer, nullptr);
        if (ObjectToJsonText(&v) != "\"" + std::to_string(t) + ".1\"") ++wrong;
        if (ObjectToJsonText(&p) != "{\"X\":" + std::to_string(t) + ",\"Y\":0}") ++wrong;
        TShape s;
        s.Title = std::to_string(i);
        if (ObjectToJsonText(&s).find("\"Title\":\"" + std::to_string(i) + "\"") == std::string::npos) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
