// The shared nil element may be reached from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/XmlDom/XmlDom.h"

using namespace xmldom;

TEST(NilElement, CreatedOnceAndReadFromManyThreads) {
  std::atomic<bool> go{false};
  std::vector<IXMLElementPtr> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread works on its own document; only the nil element is shared.
      IXMLDocumentPtr doc = CreateXmlDocument("system", true);
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        IXMLElementPtr nil = doc->DocumentElement()->SelectSingleElementNil("battery");
        EXPECT_EQ(nil->NodeName(), "nil");
        EXPECT_EQ(nil->GetAttribute("number"), "");
        EXPECT_EQ(nil->SelectNodes("x")->Length(), 0);
        EXPECT_EQ(nil->Attributes()->Length(), 0);
        EXPECT_ANY_THROW(nil->SetAttribute("number", "1"));
        seen[t] = nil;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const auto& nil : seen) EXPECT_EQ(nil, seen[0]);
}
