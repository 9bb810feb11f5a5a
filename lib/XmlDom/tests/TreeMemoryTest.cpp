// The lifetime of a parsed tree's nodes: the tree lives in memory of its own, which goes as a whole
// when the last reference into it goes. A node or list held from outside keeps it (after the
// document's release, after its parent's removal, after the document loaded something else), nodes
// made by hand stay counted one by one, and a document edited over and over does not grow.
//
// Under AddressSanitizer every block of a tree is a block of its own, freed with the tree: a node
// used after its memory went, or memory that never goes, is reported.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
#include "lib/json/JsonAlloc.h"
#include "testsupport/AllocatedBytes.h"

using namespace xmldom;
using xmltest::Dump;

namespace {

// Bytes the process holds now, the block store's pages with them.
size_t HeldBytes() { return qmtest::AllocatedBytes() + qmjson::pool::ReservedBytes(); }

const char* const kText =
    "<?xml version=\"1.0\"?>\r\n<system name=\"Main UPS\">\r\n"
    "  <battery number=\"1\"><string number=\"1\" a=\"1\" b=\"2\" c=\"3\" d=\"4\"><cell id=\"1\">2.125</cell>"
    "<cell id=\"2\">a text longer than the elements own room</cell><!-- c --><note><![CDATA[x <y>]]></note>"
    "</string></battery>\r\n"
    "  <battery number=\"2\">mixed <b>content</b> here</battery>\r\n</system>";

IXMLDocumentPtr Load(const char* text = kText) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  EXPECT_TRUE(doc->LoadXML_UTF8(text));
  return doc;
}

}  // namespace

TEST(TreeMemory, NodesAndListsHeldOutliveTheirDocumentAndParent) {
  struct Case {
    const char* what;
    // Takes something out of the document and reads it (as UTF-8 text) once the document is gone.
    std::function<std::function<std::string()>(const IXMLDocumentPtr&)> hold;
    std::string want;
  };
  const Case cases[] = {
      {"element",
       [](const IXMLDocumentPtr& d) {
         IXMLNodePtr n = d->SelectSingleNode("/system/battery/string");
         return [n] { return n->GetXML() + "|" + n->ParentNode()->NodeName(); };
       },
       "<string number=\"1\" a=\"1\" b=\"2\" c=\"3\" d=\"4\"><cell id=\"1\">2.125</cell><cell id=\"2\">a text "
       "longer than the elements own room</cell><!-- c --><note><![CDATA[x <y>]]></note></string>|battery"},
      {"held text",
       [](const IXMLDocumentPtr& d) {
         IXMLNodePtr n = d->SelectSingleNode("//cell[@id=2]")->FirstChild();
         return [n] { return n->NodeValue() + "|" + n->ParentNode()->GetAttribute("id"); };
       },
       "a text longer than the elements own room|2"},
      {"comment and CDATA",
       [](const IXMLDocumentPtr& d) {
         IXMLNodePtr c = d->SelectSingleNode("//string")->ChildNodes()->Item(2);
         IXMLNodePtr cdata = d->SelectSingleNode("//note")->FirstChild();
         return [c, cdata] { return c->NodeValue() + "|" + cdata->NodeValue(); };
       },
       " c |x <y>"},
      {"mixed content",
       [](const IXMLDocumentPtr& d) {
         IXMLNodePtr b = d->DocumentElement()->LastChild();
         return [b] { return b->Text() + "|" + std::to_string(b->ChildNodes()->Length()); };
       },
       "mixed content here|3"},
      {"attribute",
       [](const IXMLDocumentPtr& d) {
         IXMLAttrPtr a = d->SelectSingleElement("//string")->GetAttributeNode("c");
         return [a] { return a->Name() + "=" + a->Value(); };
       },
       "c=3"},
      {"child list",
       [](const IXMLDocumentPtr& d) {
         IXMLNodeListPtr l = d->SelectSingleNode("//string")->ChildNodes();
         return [l] { return std::to_string(l->Length()) + "|" + l->Item(1)->Text() + "|" + l->Item(3)->GetXML(); };
       },
       "4|a text longer than the elements own room|<note><![CDATA[x <y>]]></note>"},
      {"attribute list",
       [](const IXMLDocumentPtr& d) {
         IXMLAttrListPtr l = d->SelectSingleNode("//string")->Attributes();
         return [l] { return std::to_string(l->Length()) + "|" + l->GetValue("d"); };
       },
       "5|4"},
      {"selection",
       [](const IXMLDocumentPtr& d) {
         IXMLNodeListPtr l = d->DocumentElement()->SelectNodes("//cell");
         return [l] { return l->Item(0)->Text() + "|" + l->Item(1)->ParentNode()->NodeName(); };
       },
       "2.125|string"},
      {"enumerator",
       [](const IXMLDocumentPtr& d) {
         auto e = std::make_shared<TXMLNodeListEnumerator>(d->SelectSingleNode("//string")->ChildNodes()->GetEnumerator());
         return [e] {
           std::string names;
           while (e->MoveNext()) names += e->Current()->NodeName() + ",";
           return names;
         };
       },
       "cell,cell,#comment,note,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::function<std::string()> read;
    {
      IXMLDocumentPtr doc = Load();
      read = c.hold(doc);
      // The document loads something else: its tree goes, but what is held keeps it.
      ASSERT_TRUE(doc->LoadXML_UTF8("<other/>"));
      EXPECT_EQ(Dump(doc), "DOC(E:other)");
    }
    EXPECT_EQ(read(), c.want);
  }

  // After the parent's removal: the parent goes out of the tree and its reference is dropped.
  IXMLNodePtr cell;
  {
    IXMLDocumentPtr doc = Load();
    IXMLNodePtr string = doc->SelectSingleNode("//string");
    cell = string->FirstChild();
    string->ParentNode()->RemoveChild(string);
    EXPECT_EQ(string->ParentNode(), nullptr);
    EXPECT_EQ(doc->SelectNodes("//cell")->Length(), 0);
  }
  EXPECT_EQ(cell->Text(), "2.125");
  EXPECT_EQ(cell->ParentNode()->ParentNode(), nullptr);  // the string, taken out
  EXPECT_EQ(cell->NextSibling()->GetAttribute("id"), "2");
}

TEST(TreeMemory, NodesOfOneLoadMoveIntoTheNextAndNodesByHandStayCounted) {
  IXMLDocumentPtr doc = Load();
  IXMLNodePtr string = doc->SelectSingleNode("//string");
  IXMLElementPtr mine = doc->CreateElement("mine");
  mine->SetAttribute("x", "1");
  doc->DocumentElement()->AppendChild(mine);
  // The document loads again: the first tree's string moves into the second one, the element made
  // by hand too.
  ASSERT_TRUE(doc->LoadXML_UTF8("<system><battery number=\"9\"/></system>"));
  // The first tree's root lost the document, not its children: `string` keeps that tree.
  EXPECT_EQ(mine->ParentNode()->NodeName(), "system");
  EXPECT_EQ(mine->ParentNode()->ParentNode(), nullptr);
  IXMLNodePtr battery = doc->DocumentElement()->FirstChild();
  battery->AppendChild(string);
  battery->AppendChild(mine);
  string.reset();
  mine.reset();
  EXPECT_EQ(doc->DocumentElement()->SelectNodes("battery/string/cell")->Length(), 2);
  EXPECT_EQ(doc->SelectSingleNode("//mine/@x")->NodeValue(), "1");
  // Removed again: each goes with the last reference to it.
  battery->RemoveChildren("string");
  battery->RemoveChild(battery->LastChild());
  EXPECT_EQ(Dump(doc), "DOC(E:system(E:battery{number=9}))");

  // A node of another document is refused, parsed or not.
  IXMLDocumentPtr other = Load();
  for (const IXMLNodePtr& stranger : {IXMLNodePtr(other->DocumentElement()), IXMLNodePtr(other->CreateElement("e"))}) {
    try {
      battery->AppendChild(stranger);
      ADD_FAILURE() << "appended a node of another document";
    } catch (const EXMLException& e) {
      EXPECT_EQ(e.DOMCode(), 4);
    }
  }
}

// Rings of references through a parsed tree: a node made by hand that holds a node of the tree
// and is put back into it, two loads of a document whose nodes hold each other's. However the
// nodes hold each other, a document that no one holds goes with all its trees; what a caller
// still holds stays whole until the caller lets go too.
TEST(TreeMemory, RingsThroughATreeGoWhenNoOneHoldsTheDocument) {
  std::string text = "<system>";
  for (int b = 0; text.size() < 300'000; ++b) {
    text += "<battery number=\"" + std::to_string(b) + "\">";
    for (int c = 0; c < 8; ++c) text += "<cell id=\"" + std::to_string(c) + "\">2.1" + std::to_string(c) + "</cell>";
    text += "</battery>";
  }
  text += "</system>";
  struct Case {
    const char* what;
    // Loads and changes documents, and returns what a caller holds on past them (or nothing).
    std::function<std::function<void()>(const std::string&)> round;
  };
  auto load = [](const std::string& xml) {
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    EXPECT_TRUE(doc->LoadXML_UTF8(xml));
    return doc;
  };
  // An element made by hand takes a battery and is put back into the root.
  auto ring = [](const IXMLDocumentPtr& doc) {
    IXMLElementPtr mine = doc->CreateElement("mine");
    mine->AppendChild(doc->DocumentElement()->FirstChild());
    doc->DocumentElement()->AppendChild(mine);
    return mine;
  };
  const Case cases[] = {
      {"a node made by hand put back",
       [&](const std::string& xml) -> std::function<void()> {
         ring(load(xml));
         return nullptr;
       }},
      {"the same document loaded again",
       [&](const std::string& xml) -> std::function<void()> {
         IXMLDocumentPtr doc = load(xml);
         ring(doc);
         EXPECT_TRUE(doc->LoadXML_UTF8(xml));
         ring(doc);
         return nullptr;
       }},
      {"two loads holding each other's nodes",
       [&](const std::string& xml) -> std::function<void()> {
         IXMLDocumentPtr doc = load(xml);
         IXMLNodePtr first = doc->DocumentElement();
         EXPECT_TRUE(doc->LoadXML_UTF8(xml));
         first->AppendChild(doc->DocumentElement()->FirstChild());
         doc->DocumentElement()->AppendChild(first->FirstChild());
         return nullptr;
       }},
      {"the node made by hand held past the document",
       [&](const std::string& xml) -> std::function<void()> {
         IXMLElementPtr mine = ring(load(xml));
         return [mine] {
           // Out of the document's tree, it keeps what it holds.
           EXPECT_EQ(mine->ParentNode(), nullptr);
           EXPECT_EQ(mine->FirstChild()->ChildNodes()->Length(), 8);
           EXPECT_EQ(mine->SelectNodes("battery/cell")->Item(7)->Text(), "2.17");
         };
       }},
      {"a parsed node held past the document",
       [&](const std::string& xml) -> std::function<void()> {
         IXMLDocumentPtr doc = load(xml);
         ring(doc);
         IXMLNodePtr cell = doc->SelectSingleNode("/system/mine/battery/cell");
         return [cell] {
           // The tree stays as it was, the ring with it.
           EXPECT_EQ(cell->ParentNode()->ParentNode()->NodeName(), "mine");
           EXPECT_EQ(cell->ParentNode()->ParentNode()->ParentNode()->NodeName(), "system");
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.round(text);  // the first round's pages stay for the next ones
    const size_t warm = HeldBytes();
    for (int i = 0; i < 10; ++i) {
      std::function<void()> held = c.round(text);
      if (held) held();
    }
    EXPECT_LE(HeldBytes(), warm + (512u << 10)) << "warm " << warm;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a tree's blocks are blocks of the C++ allocator: a node reached without a
// reference after its tree went is reported, as a node made by hand is.
TEST(TreeMemory, ANodeUsedAfterItsTreeWentIsReported) {
  EXPECT_DEATH(
      {
        IXMLNode* raw;
        {
          IXMLDocumentPtr doc = Load();
          raw = doc->SelectSingleNode("//cell").get();
        }
        std::fprintf(stderr, "%s\n", raw->NodeName().c_str());
      },
      "heap-use-after-free");
}
#endif

// A document that lives long and is edited over and over: attributes set and removed, elements
// added, moved, replaced and removed, texts set, lists asked for and dropped, nodes cloned. What
// the edits take is given back when a later edit undoes them.
TEST(TreeMemory, ALongLivedDocumentEditedOverAndOverStaysFlat) {
  std::string text = "<system>";
  for (int b = 0; b < 20; ++b) {
    text += "<battery number=\"" + std::to_string(b) + "\">";
    for (int c = 0; c < 10; ++c)
      text += "<cell id=\"" + std::to_string(c) + "\" v=\"2.1\">cell " + std::to_string(c) + "</cell>";
    text += "<note>a</note></battery>";
  }
  text += "</system>";
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  ASSERT_TRUE(doc->LoadXML_UTF8(text));
  IXMLNodeListPtr batteries = doc->DocumentElement()->ChildNodes();
  const std::string values[] = {"1", "2", "3", "a longer value than most", "5", "6", "7"};
  auto edit = [&](int i) {
    // Each round of ten edits changes one battery.
    const IXMLNodePtr battery = batteries->Item((i / 10) % 20);
    const IXMLNodePtr cell = battery->ChildNodes()->Item((i / 200) % 10);
    const std::string& value = values[i % 7];
    switch (i % 10) {
      case 0: cell->SetAttribute("v", value); break;
      case 1: cell->SetAttribute("extra", value); cell->RemoveAttribute("extra"); break;
      case 2: battery->AddChild("added")->SetText(value); break;
      case 3: battery->RemoveChildren("added"); break;
      case 4: cell->SetText(value); break;
      case 5: battery->AppendChild(battery->FirstChild()); break;  // a parsed cell moves to the end
      case 6: {
        IXMLNodePtr note = battery->SelectSingleNode("note");
        IXMLNodePtr copy = note->CloneNode(true);
        battery->ReplaceChild(copy, note);
        break;
      }
      case 7: cell->AppendChild(doc->CreateTextNode(value)); cell->RemoveChild(cell->LastChild()); break;
      case 8: battery->InsertBefore(battery->LastChild(), battery->FirstChild()); break;
      default: {
        IXMLNodeListPtr held = cell->ChildNodes();
        if (held->Length()) held->Item(0)->SetNodeValue(value);
        break;
      }
    }
  };
  int i = 0;
  for (; i < 20000; ++i) edit(i);
  const size_t warm = HeldBytes();
  for (; i < 100000; ++i) edit(i);
  const size_t after = HeldBytes();
  EXPECT_LE(after, warm + warm / 10 + (256u << 10)) << "warm " << warm << ", after " << after;
  // Still a sound document, written and read back the same.
  IXMLDocumentPtr again = CreateEmptyXmlDocument();
  ASSERT_TRUE(again->LoadXML_UTF8(doc->GetXML()));
  EXPECT_EQ(again->GetXML(), doc->GetXML());
}
