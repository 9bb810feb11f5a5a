// Different nodes of one parsed document changed by different threads, each node by one thread at a
// time: what the threads share beyond their nodes (the tree's notes for its release, its memory,
// the references callers hold on it, the look for parts nothing reaches) is theirs in turn, and
// the document goes when the last thread lets go, whichever that is.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/json/JsonAlloc.h"
#include "testsupport/AllocatedBytes.h"

using namespace xmldom;

namespace {

constexpr int kThreads = 6;

std::string Batteries() {
  std::string xml = "<system>";
  for (int b = 0; b < kThreads; ++b) {
    xml += "<battery number=\"" + std::to_string(b) + "\">";
    for (int c = 0; c < 12; ++c) xml += "<cell id=\"" + std::to_string(c) + "\">2.1" + std::to_string(c % 10) + "</cell>";
    xml += "<note>first</note><note>second</note></battery>";
  }
  return xml + "</system>";
}

// One round: each thread changes its own battery, the document is let go of by the main thread
// while they work, and each thread lets go of its battery when it is done.
void Round(const std::string& xml) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  ASSERT_TRUE(doc->LoadXML_UTF8(xml));
  // What names things is made before the threads start: the string table is the document's.
  std::vector<IXMLNodePtr> batteries, mine, texts;
  for (int b = 0; b < kThreads; ++b) {
    batteries.push_back(doc->DocumentElement()->ChildNodes()->Item(b));
    mine.push_back(doc->CreateElement("mine"));
    texts.push_back(doc->CreateTextNode("t" + std::to_string(b)));
  }
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int b = 0; b < kThreads; ++b) {
    threads.emplace_back([&seen, b, battery = std::move(batteries[b]), element = std::move(mine[b]),
                          text = std::move(texts[b])]() mutable {
      auto ring = [&] {
        // The element made by hand takes a note of the battery and goes into the battery.
        element->AppendChild(battery->SelectSingleNode("note"));
        battery->AppendChild(element);
      };
      for (int i = 0; i < 30; ++i) {
        IXMLNodePtr cell = battery->ChildNodes()->Item(i % 12);
        // The held text becomes a node in the tree's memory, the cell a list of its own.
        (void)cell->FirstChild()->NodeValue();
        cell->AppendChild(text);
        cell->RemoveChild(text);
        battery->SelectSingleNode("cell[@id=3]")->SetText("2." + std::to_string(i));
        battery->AppendChild(battery->FirstChild());
        ring();
        battery->AppendChild(element->FirstChild());
        battery->RemoveChild(element);
      }
      ring();
      seen[b] = battery->GetAttribute("number") + ":" + std::to_string(battery->ChildNodes()->Length()) + ":" +
                battery->SelectSingleNode("cell[@id=3]")->Text() + ":" +
                std::to_string(battery->SelectNodes("mine/note")->Length());
      battery.reset();  // the last thread to let go lets go of the tree
      element.reset();
    });
  }
  doc.reset();
  for (auto& thread : threads) thread.join();
  for (int b = 0; b < kThreads; ++b) EXPECT_EQ(seen[b], std::to_string(b) + ":14:2.29:1") << b;
}

}  // namespace

TEST(TreeThreads, ThreadsChangeTheirOwnNodesOfOneDocumentAndTheLastOneLetsItGo) {
  const std::string xml = Batteries();
  Round(xml);  // the block store's first pages
  const size_t warm = qmtest::AllocatedBytes() + qmjson::pool::ReservedBytes();
  for (int round = 0; round < 20; ++round) Round(xml);
  EXPECT_LE(qmtest::AllocatedBytes() + qmjson::pool::ReservedBytes(), warm + (256u << 10));
}
