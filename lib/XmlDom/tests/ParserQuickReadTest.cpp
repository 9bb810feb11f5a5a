// Most tokens (names, plain attributes and texts, end tags, white space between tags, the five
// references of XML itself, CDATA sections) are read at once where they lie, sixteen bytes at a
// time where the text goes on far enough, and character by character otherwise. Every road must
// give the same tree, the same error and the same reported source text: each fragment is loaded
// at every alignment and at every short distance from the end of the text.
// Attributes read by the parser stay name and value ids until a node of their list is needed, and
// an element's only child stays without a child list (a text: without a node) until one is needed.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_Dictionary.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
#include "testsupport/Fuzz.h"

using namespace xmldom;

namespace {

// Long enough for a text to hold several steps of sixteen bytes and more.
constexpr size_t kLong = 10240;

struct Outcome {
  std::string tree;
  int code = 0;
  std::string reason, source;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << o.tree << " / " << o.code << " " << o.reason << " [" << o.source << "]";
  }
};

Outcome Describe(const IXMLDocumentPtr& doc, bool ok) {
  Outcome o;
  o.tree = xmltest::Dump(doc);
  if (!ok) {
    o.code = doc->ParseError()->ErrorCode();
    o.reason = doc->ParseError()->Reason();
    o.source = doc->ParseError()->SrcText();
  }
  return o;
}

// The fragment inside <r>, after a comment that puts its start `padding` characters further on;
// the comment is left out of the tree.
// `tail` follows the root element.
Outcome Load(const std::string& fragment, size_t padding, const std::string& tail = {}) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  const bool ok = doc->LoadXML_UTF8("<r><!--" + std::string(padding, 'x') + "-->" + fragment + "</r>" + tail);
  IXMLElementPtr root = doc->DocumentElement();
  if (root && root->HasChildNodes() && root->FirstChild()->NodeType() == TNodeType::COMMENT)
    root->RemoveChild(root->FirstChild());
  Outcome o = Describe(doc, ok);
  // An error before any token of the fragment was taken reports the comment's text.
  if (!ok && o.source.find_first_not_of('x') == std::string::npos) o.source = "<the comment>";
  return o;
}

// Each fragment read at every alignment, and with the text ending at every short distance after
// it (blanks after the root change nothing), gives what it gives well inside a long text.
template <size_t N>
void ExpectSameWhereverItLies(const char* const (&fragments)[N], const std::string& tail = {}) {
  const std::string far(200, ' ');
  for (const char* fragment : fragments) {
    const std::string f = fragment;
    const Outcome within = Load(f, 100, tail + far);
    for (size_t padding = 0; padding <= 16; ++padding)
      EXPECT_EQ(Load(f, padding, tail + far), within) << f << " after " << padding;
    for (size_t after = 0; after <= 40; ++after)
      EXPECT_EQ(Load(f, 100, tail + std::string(after, ' ')), within) << f << " with " << after << " after it";
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(ParserQuickRead, TokensReadAlikeWhereverTheyLie) {
  const char* const fragments[] = {
      "<cell id=\"1\" voltage='2.125' ohm = \"0.5\">ok &amp; more</cell>",
      "<a x=\"1\"/><b\ty=''\n/><c></c  ><d/>",
      "<a xml:space=\"preserve\" x=\"1\">  kept  </a><b xml:space='default'> dropped </b>",
      "<a x=\"a&amp;b\" y=\"&#65;\" z=\"<\"/>",  // references and '<' go the long way
      "<a x=\"1\" !>",
      "<a x y=\"1\"/>",
      "<a x=1/>",
      "<a x=\"1\"/ >",
      "<a@b x=\"1\"/>",
      "<a x@=\"1\"/>",
      "<a x=\"1\" y=\"2",
      "<a></b>",
      "<a> \r\n\t <b/>\r\n</a>",  // white space only between tags is dropped, as text would be
      "<a>\r \r\n<!x",            // the error reports that white space as the text last read
      "<a>  \n<b>\r</b>x \r\n</a>",
      "<a x=\"1\" x=\"2\"/>",
  };
  ExpectSameWhereverItLies(fragments);
}

// The five references of XML itself and CDATA sections are read at once too, and white space
// between tags without a CR is taken as it stands; anything else about a reference (cut, unknown,
// numeric, at the end of the text) goes the long way with the same outcome.
TEST(ParserQuickRead, ReferencesCDataAndWhiteSpaceReadAlikeWhereverTheyLie) {
  const char* const fragments[] = {
      "<a>x&lt;y&gt;z&quot;&apos;&amp;</a>",
      "<a>&amp;&amp;\r\n&lt;\r</a>",
      "<a>&#60;&lt;&#x3e;&gt;</a>",
      "<a>&amp</a>",
      "<a>&ampx;</a>",
      "<a>&am;p</a>",
      "<a>&quot",
      "<a>&",
      "<a>  \t <b/> \n</a>",
      "<a> \t\n",
      "<a><![CDATA[x <y> & ]]z]]]>w</a>",
      "<a><![CDATA[]]><![CDATA[\r\n]]></a>",
      "<a><![CDATA[cut ]]",
  };
  ExpectSameWhereverItLies(fragments);
  EXPECT_EQ(Load("<a>x&lt;y&gt;z&quot;&apos;&amp;</a>", 0).tree, Load("<a>x&#60;y&#62;z&#34;&#39;&#38;</a>", 0).tree);
}

// Bytes in memory are read where they lie, the bytes of other streams are read into memory first.
// Mutated documents give the same tree, the same error and the same reported source text both
// ways.
TEST(ParserQuickRead, BytesInMemoryReadAsTheSameBytesFromAStream) {
  std::string sample = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>";
  for (int i = 0; sample.size() < 3 * kLong; ++i)
    sample += "<cell id=\"" + std::to_string(i) + "\" v=\"2.\xC3\xA9" + std::string(i % 11, 'q') +
              "\">ok &amp; \xE2\x9C\x93\r\n" + std::string(i % 5, ' ') + "</cell>\r\n" + std::string(i % 9, ' ');
  sample += "</r>";
  std::mt19937 rng(qmtest::FuzzSeed(6203));
  for (int round = 0; round < 200; ++round) {
    const std::string input = round == 0 ? sample : qmtest::Mutate(sample, rng, "<>&;\"'\r\n =/");
    IXMLDocumentPtr inMemory = CreateEmptyXmlDocument();
    const bool memoryOk = inMemory->LoadXML_UTF8(input);
    IXMLDocumentPtr fromStream = CreateEmptyXmlDocument();
    std::istringstream in(input);
    const bool streamOk = fromStream->LoadFromStream(in, 65001);
    ASSERT_TRUE(memoryOk || round > 0);
    ASSERT_EQ(Describe(inMemory, memoryOk), Describe(fromStream, streamOk)) << "round " << round;
  }
}

// A token read at once stays the reported source text of an error right after it, however much
// text follows.
TEST(ParserQuickRead, TokenTakenLastIsTheSourceTextOfTheNextError) {
  const char* const fragments[] = {
      "<a x=\"1\" !>", "<a x=\"12345678901234567\" y>", "<abcdefgh!>", "<a>\r\n  <!x", "<a>  \n<!x",
      "<a></abc >", "<a><![CDATA[cdata]]><!x", "<a>plain text<!x", "<a>ok &amp; &lt;more&gt;<!x",
  };
  ExpectSameWhereverItLies(fragments, "<!--" + std::string(2 * kLong, 'y') + "-->");
}

// Values and the written text come from the ids; the first use of a node makes all of them, in
// order, and from then on the list behaves as one built node by node.
TEST(ParserQuickRead, AttributesBecomeNodesWhenANodeIsAskedFor) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  ASSERT_TRUE(doc->LoadXML_UTF8("<r><a x=\"1\" y='2&amp;' x=\"3\" xml:space=\"preserve\"/><b v=\"&lt;\"/></r>"));
  IXMLElementPtr a = doc->DocumentElement()->SelectSingleElement("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetAttribute("x"), "1");  // the first of two
  EXPECT_EQ(a->Attributes()->GetValue("y"), "2&");
  EXPECT_TRUE(a->HasAttribute("y"));
  EXPECT_FALSE(a->HasAttribute("xml:space"));
  EXPECT_EQ(doc->DocumentElement()->GetXML(), "<r><a x=\"1\" y=\"2&amp;\" x=\"3\"/><b v=\"&lt;\"/></r>");

  IXMLAttrPtr y = a->GetAttributeNode("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Value(), "2&");
  EXPECT_EQ(a->GetAttributeNode("y"), y);  // made once
  EXPECT_EQ(a->Attributes()->Length(), 3);
  EXPECT_EQ(a->Attributes()->Item(2)->NodeName(), "x");
  y->SetValue("two");
  a->SetAttribute("z", "4");
  a->RemoveAttribute("x");
  EXPECT_EQ(a->GetAttribute("x"), "3");
  EXPECT_EQ(a->GetXML(), "<a y=\"two\" x=\"3\" z=\"4\"/>");
  // A list that has not made its nodes takes a new attribute after the read ones.
  IXMLElementPtr b = doc->DocumentElement()->SelectSingleElement("b");
  b->Attributes()->SetValue("w", "5");
  EXPECT_EQ(b->GetXML(), "<b v=\"&lt;\" w=\"5\"/>");
  EXPECT_EQ(xmltest::Dump(doc), "DOC(E:r(E:a{y=two,x=3,z=4} E:b{v=<,w=5}))");
}

// Whatever reaches a read element's attributes first (a lookup, a change, a copy, a path, the
// writer) sees the attributes as read, in their order, duplicates and all.
TEST(ParserQuickRead, ReadAttributesReachedFirstByAnyRoad) {
  struct Case {
    const char* road;
    std::function<std::string(const IXMLElementPtr&)> act;
    std::string expected;
  };
  const Case cases[] = {
      {"value", [](const IXMLElementPtr& a) { const std::string x = a->GetAttribute("x"); return x + a->GetAttributeDef("n", "-"); }, "1-"},
      {"has", [](const IXMLElementPtr& a) { return std::to_string(a->HasAttribute("y") + 2 * a->HasAttribute("n")); }, "1"},
      {"node", [](const IXMLElementPtr& a) { const std::string v = a->GetAttributeNode("y")->Value(); return v + a->GetXML(); },
       "2<a x=\"1\" y=\"2\" x=\"3\">t</a>"},
      {"set", [](const IXMLElementPtr& a) { return a->SetAttribute("y", "9")->GetXML(); }, "<a x=\"1\" y=\"9\" x=\"3\">t</a>"},
      {"remove", [](const IXMLElementPtr& a) { return a->RemoveAttribute("x")->GetXML(); }, "<a y=\"2\" x=\"3\">t</a>"},
      {"remove node",
       [](const IXMLElementPtr& a) {
         IXMLAttrPtr y = a->Attributes()->GetNamedItem("y");
         const std::string removed = a->RemoveAttributeNode(y) ? "y " : "none ";
         return removed + a->GetXML();
       },
       "y <a x=\"1\" x=\"3\">t</a>"},
      {"clone", [](const IXMLElementPtr& a) { return a->CloneNode(true)->GetXML(); }, "<a x=\"1\" y=\"2\" x=\"3\">t</a>"},
      {"path", [](const IXMLElementPtr& a) { return std::to_string(a->SelectNodes("@x")->Length()); }, "2"},
      {"predicate", [](const IXMLElementPtr& a) { return std::to_string(a->ParentNode()->SelectNodes("a[@y=2]")->Length()); }, "1"},
      {"list", [](const IXMLElementPtr& a) { return a->Attributes()->Item(2)->NodeValue(); }, "3"},
      {"write", [](const IXMLElementPtr& a) { return a->GetXML(); }, "<a x=\"1\" y=\"2\" x=\"3\">t</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    ASSERT_TRUE(doc->LoadXML_UTF8("<r><a x=\"1\" y='2' xml:space=\"default\" x=\"3\">t</a></r>"));
    IXMLElementPtr a = doc->DocumentElement()->SelectSingleElement("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(c.act(a), c.expected);
  }
}

// An element's only child is kept without a child list until the children change, and a text
// read as the only child is kept as characters until its node is asked for. Every road to the
// children, reading or changing, sees that one child in its place: a text held as characters
// (first column) and a section kept as a node (second).
TEST(ParserQuickRead, SoleChildReachedByAnyRoad) {
  struct Case {
    const char* road;
    std::function<std::string(const IXMLElementPtr&)> act;
    std::string heldText, keptNode;
  };
  const Case cases[] = {
      {"first and last",
       [](const IXMLElementPtr& a) {
         const std::string first = a->FirstChild()->NodeValue();
         return first + (a->FirstChild() == a->LastChild() ? " same" : " differ");
       },
       "t same", "t same"},
      {"siblings",
       [](const IXMLElementPtr& a) {
         IXMLNodePtr t = a->FirstChild();
         return std::string(t->NextSibling() || t->PreviousSibling() ? "some" : "none") + " " + t->ParentNode()->NodeName();
       },
       "none a", "none a"},
      {"list", [](const IXMLElementPtr& a) { return std::to_string(a->ChildNodes()->Length()) + a->ChildNodes()->Item(0)->NodeValue(); },
       "1t", "1t"},
      {"append", [](const IXMLElementPtr& a) { a->AddChild("b"); return a->GetXML(); }, "<a>t<b/></a>", "<a><![CDATA[t]]><b/></a>"},
      {"insert", [](const IXMLElementPtr& a) { a->InsertChild("b", a->FirstChild()); return a->GetXML(); },
       "<a><b/>t</a>", "<a><b/><![CDATA[t]]></a>"},
      {"add text", [](const IXMLElementPtr& a) { a->AddText("u"); return a->GetXML() + std::to_string(a->ChildNodes()->Length()); },
       "<a>tu</a>1", "<a><![CDATA[tu]]></a>1"},
      {"remove",
       [](const IXMLElementPtr& a) {
         IXMLNodePtr t = a->RemoveChild(a->FirstChild());
         return std::string(a->HasChildNodes() ? "children " : "empty ") + (t->ParentNode() ? "linked" : "free");
       },
       "empty free", "empty free"},
      {"replace",
       [](const IXMLElementPtr& a) {
         IXMLNodePtr t = a->FirstChild();
         a->ReplaceChild(a->OwnerDocument()->CreateElement("c"), t);
         return a->GetXML() + (t->ParentNode() ? " linked" : " free");
       },
       "<a><c/></a> free", "<a><c/></a> free"},
      {"moved away",
       [](const IXMLElementPtr& a) {
         a->ParentNode()->AppendChild(a->FirstChild());
         return a->ParentNode()->GetXML();
       },
       "<r><a/>t</r>", "<r><a/><![CDATA[t]]></r>"},
      {"remove by name", [](const IXMLElementPtr& a) { a->RemoveChildren(a->FirstChild()->NodeName()); return a->GetXML(); },
       "<a/>", "<a/>"},
      {"text", [](const IXMLElementPtr& a) { a->SetText("v"); return a->GetXML() + a->Text(); }, "<a>v</a>v", "<a>v</a>v"},
      {"clone", [](const IXMLElementPtr& a) { return a->CloneNode(true)->GetXML(); }, "<a>t</a>", "<a><![CDATA[t]]></a>"},
      {"text of a found element", [](const IXMLElementPtr& a) { return a->ParentNode()->SelectSingleElement("a")->Text(); }, "t", "t"},
      {"path by text", [](const IXMLElementPtr& a) { return std::to_string(a->ParentNode()->SelectNodes("a[.='t']")->Length()); },
       "1", "1"},
      {"written indented", [](const IXMLElementPtr& a) { return a->GetXMLFormatted(ofIndent); },
       "<a>t</a>", "<a>\r\n<![CDATA[t]]></a>"},
      {"outlives its element",
       [](const IXMLElementPtr& a) {
         IXMLNodePtr t = a->FirstChild();
         a->ParentNode()->RemoveChild(a);
         return std::string(t->ParentNode() ? "linked" : "free");
       },
       "linked", "linked"},
  };
  for (const Case& c : cases) {
    for (bool held : {true, false}) {
      SCOPED_TRACE(std::string(c.road) + (held ? ", text held" : ", node kept"));
      IXMLDocumentPtr doc = CreateEmptyXmlDocument();
      ASSERT_TRUE(doc->LoadXML_UTF8(held ? "<r><a>t</a></r>" : "<r><a><![CDATA[t]]></a></r>"));
      IXMLElementPtr a = doc->DocumentElement()->SelectSingleElement("a");
      ASSERT_TRUE(a);
      EXPECT_EQ(c.act(a), held ? c.heldText : c.keptNode);
    }
  }
  // A child kept only by a reference keeps the tree it was read into, its element with it; the
  // element, whose parent was the document, has none any more.
  IXMLNodePtr t;
  {
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    ASSERT_TRUE(doc->LoadXML_UTF8("<a>t</a>"));
    t = doc->DocumentElement()->FirstChild();
  }
  ASSERT_TRUE(t->ParentNode());
  EXPECT_EQ(t->ParentNode()->NodeName(), "a");
  EXPECT_EQ(t->ParentNode()->ParentNode(), nullptr);
  EXPECT_EQ(t->NodeValue(), "t");
}

// An element keeps a few attributes and a short text in room of its own, and longer ones in blocks
// that take that room's place. Around each limit (text lengths and attribute counts just within,
// at and past it, the room left while attributes are read, an xml:space taken out again at any
// count) the element holds what was read: values, order, text and the written element, also once
// its nodes are made, and again after its copy.
TEST(ParserQuickRead, HeldTextAndAttributesAroundTheElementsOwnRoom) {
  for (size_t textLength : {1, 11, 12, 13, 40}) {
    for (int attributes : {0, 1, 2, 3, 4, 5, 8, 9, 17}) {
      for (int spaceAt : {-1, 0, attributes}) {
        SCOPED_TRACE(std::to_string(textLength) + " units, " + std::to_string(attributes) + " attributes, xml:space at " +
                     std::to_string(spaceAt));
        std::string text;
        for (size_t i = 0; i < textLength; ++i) text += static_cast<char>('a' + i % 26);
        std::string tag = "<a", written = "<a";
        for (int i = 0; i <= attributes; ++i) {
          if (i == spaceAt) tag += " xml:space=\"preserve\"";
          if (i == attributes) break;
          const std::string pair = " n" + std::to_string(i) + "=\"v" + std::to_string(i * 7) + "\"";
          tag += pair;
          written += pair;
        }
        const std::string xml = tag + ">" + text + "</a>";
        written += ">" + text + "</a>";
        IXMLDocumentPtr doc = CreateEmptyXmlDocument();
        ASSERT_TRUE(doc->LoadXML_UTF8("<r>" + xml + "<b/></r>"));
        IXMLElementPtr a = doc->DocumentElement()->SelectSingleElement("a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->GetXML(), written);
        EXPECT_EQ(a->PreserveWhiteSpace(), spaceAt >= 0);
        for (int i = 0; i < attributes; ++i) EXPECT_EQ(a->GetAttribute("n" + std::to_string(i)), "v" + std::to_string(i * 7));
        EXPECT_EQ(a->Text(), text);
        IXMLNodePtr copy = a->CloneNode(true);
        // Nodes made from what the element held.
        ASSERT_TRUE(a->FirstChild());
        EXPECT_EQ(a->FirstChild()->NodeValue(), text);
        ASSERT_EQ(a->Attributes()->Length(), attributes);
        if (attributes > 0) {
          EXPECT_EQ(a->Attributes()->Item(attributes - 1)->NodeValue(), "v" + std::to_string((attributes - 1) * 7));
        }
        EXPECT_EQ(a->GetXML(), written);
        EXPECT_EQ(copy->GetXML(), written);
      }
    }
  }
}

// The string table tries the text last found in a slot of recent texts before its buckets: texts
// keep their own ids whatever slot they share, and a cleared table forgets them.
TEST(ParserQuickRead, StringTableRecentTexts) {
  TDictionary table;
  const std::u16string texts[] = {u"a1b", u"a2b", u"a1b", u"", u"a2b", u"x"};
  const uint32_t ids[] = {0, 1, 0, 2, 1, 3};
  for (size_t i = 0; i < std::size(texts); ++i) {
    bool isNew = false;
    EXPECT_EQ(table.Add(texts[i], isNew), ids[i]) << i;
    EXPECT_EQ(isNew, i == 0 || i == 1 || i == 3 || i == 5) << i;
  }
  // More texts than slots: many share one, each keeps its id.
  for (int i = 0; i < 5000; ++i) table.Add(u"v" + ToU16(std::to_string(i)));
  for (int i = 4999; i >= 0; --i) ASSERT_EQ(table.Add(u"v" + ToU16(std::to_string(i))), 4u + static_cast<uint32_t>(i));
  EXPECT_EQ(table.Add(u"a2b"), 1u);
  table.Clear();
  EXPECT_EQ(table.Add(u"x"), 0u);
  EXPECT_EQ(table.Add(u"a2b"), 1u);
  EXPECT_EQ(table.Get(1), u"a2b");
  uint32_t id = 0;
  EXPECT_FALSE(table.Find(u"a1b", id));
}

}  // namespace
