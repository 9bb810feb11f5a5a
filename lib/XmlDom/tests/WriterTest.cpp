// The writer: layouts, escaping, refused content, and documents that other tools and the parser
// read back.

#include <gtest/gtest.h>

#include <functional>

#include <random>
#include <sstream>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
#include "testsupport/TestSupport.h"

using namespace xmldom;
using xmltest::Dump;

namespace {

// Joins with CR LF between lines and none after the last, as the writer's layouts end: {"<a>",
// "</a>"} gives "<a>\r\n</a>". The separator hangs on `text` being non-empty, so an empty first
// line would add no break.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += (text.empty() ? "" : "\r\n") + std::string(line);
  return text;
}

// Random documents of varied content. `local` is the one non-ASCII letter to use when the
// document's code page holds only some characters; empty for all of them.
class Generator {
 public:
  // One seed fixes the whole sequence of draws, and every choice takes from it. Adding, dropping
  // or reordering a draw anywhere below changes the document each seed gives.
  explicit Generator(unsigned seed, std::string local = {}) : fRandom(seed), fLocal(std::move(local)) {}

  // `mixed`: text may stand beside elements, comments, CDATA and instructions anywhere. Without
  // it, an element holds either one text or only other nodes, and texts have no white space at
  // their ends, so that the indented layout reads back the same.
  IXMLDocumentPtr Document(bool mixed, const char* encoding = "UTF-8") {
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    // The XML declaration has to be the very first node, so it goes in before the optional comment
    // and the root. `encoding` is only named here; the texts stay UTF-8 in memory.
    doc->AppendChild(doc->CreateProcessingInstruction(
        "xml", std::string("version=\"1.0\" encoding=\"") + encoding + "\""));
    if (Chance(3)) doc->AppendChild(doc->CreateComment(CommentText()));
    IXMLElementPtr root = doc->CreateElement(Name());
    doc->AppendChild(root);
    Fill(doc, root, 0, mixed);
    return doc;
  }

 private:
  bool Chance(int oneIn) { return fRandom() % oneIn == 0; }
  // Gives 0 to n - 1; n must be above zero, as must `oneIn` above.
  int Below(int n) { return static_cast<int>(fRandom() % n); }
  template <size_t N>
  std::string Pick(const char* const (&all)[N], size_t asciiCount) {
    // With a local letter only the first `asciiCount` entries are used, and one more index stands
    // for the letter itself. For `starts` with 5, the draw is 0 to 5: 0 to 4 take an entry, 5
    // takes `fLocal`. So each table must list its ASCII entries first, and the count passed must
    // match when either changes.
    if (!fLocal.empty()) {
      size_t i = static_cast<size_t>(Below(static_cast<int>(asciiCount) + 1));
      return i == asciiCount ? fLocal : all[i];
    }
    return all[Below(static_cast<int>(N))];
  }

  std::string Name() {
    static const char* const starts[] = {"a", "b", "battery", "string", "_x",
                                         "\xC3\xA9t\xC3\xA9", "\xD0\x96", "\xE6\x97\xA5"};
    // The middle dot stands only here because XML lets it continue a name but not begin one. A
    // local letter can be drawn from both tables, so it must be valid at the start of a name.
    static const char* const rest[] = {"", "1", ".2", "-x", "_y", ":z", "\xC2\xB7"};
    return Pick(starts, 5) + Pick(rest, 6);
  }
  // Text with markup characters, line ends, non-ASCII and characters beyond 16 bits.
  std::string Text(bool anyBlanks) {
    // The first 15 pieces are ASCII, the count handed to Pick. Some are halves of forbidden
    // sequences: "]]" followed by ">" closes a CDATA section, "?" followed by ">" closes an
    // instruction. Callers that build such nodes filter the result with Without.
    static const char* const pieces[] = {"x", "yz", " ", "&", "<", ">", "\"", "'", "\n", "\t", "\r\n", "]]",
                                         "--", "?", "-", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\x8B"};
    std::string text;
    int n = 1 + Below(6);
    for (int i = 0; i < n; ++i) text += Pick(pieces, 15);
    if (!anyBlanks) {
      while (!text.empty() && std::string(" \t\r\n").find(text.front()) != std::string::npos) text.erase(0, 1);
      while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos) text.pop_back();
      if (text.empty()) text = "t";
    }
    return text;
  }
  // Searches from the start again after each replacement, so a sequence that forms anew is caught
  // too: "a---b" without "--" becomes "ax-b". `bad` must not occur in "x", or the loop would never
  // end.
  std::string Without(std::string text, const std::string& bad) {
    for (size_t at; (at = text.find(bad)) != std::string::npos;) text.replace(at, bad.size(), "x");
    return text;
  }
  // Comments have no character references, so a carriage return cannot be written as &#13; the way
  // it is in text. A double dash or a dash at the end would make the writer refuse the comment.
  // The end is checked last, since a single dash can be left there by the replacement.
  std::string CommentText() {
    std::string t = Without(Without(Text(true), "\r"), "--");
    if (!t.empty() && t.back() == '-') t += "x";
    return t;
  }

  void Fill(const IXMLDocumentPtr& doc, const IXMLElementPtr& element, int depth, bool mixed) {
    int attributes = Below(4);
    // The index at the end keeps the names within one element distinct even when Name() repeats
    // itself; a second attribute of the same name would replace the first or break the file.
    for (int i = 0; i < attributes; ++i) element->SetAttribute(Name() + std::to_string(i), Text(true));
    // The root is depth 0, so elements at depth 4 get attributes only, which ends the recursion.
    // Above that, about one element in four is left empty as well.
    if (depth >= 4 || Chance(4)) return;
    if (!mixed && Chance(3)) {
      element->AddText(Text(false));
      return;
    }
    int children = 1 + Below(4);
    bool lastWasText = false;
    for (int i = 0; i < children; ++i) {
      // Without `mixed` the draw stops at 3, so the text case is out of reach. With it, 3 and 4
      // both add an element, making elements twice as likely as any other kind.
      switch (Below(mixed ? 6 : 4)) {
        case 0:
          element->AppendChild(doc->CreateComment(CommentText()));
          break;
        case 1:
          element->AppendChild(doc->CreateCDATASection(Without(Text(true), "]]>")));
          break;
        case 2: {
          // White space after an instruction's target only separates it from the data, so leading
          // blanks would be lost on reading; hence the trimmed text.
          std::string data = Without(Text(false), "?>");
          element->AppendChild(doc->CreateProcessingInstruction("pi" + std::to_string(i), data));
          break;
        }
        case 3:
        case 4: {
          IXMLElementPtr child = element->AddChild(Name());
          Fill(doc, child, depth + 1, mixed);
          break;
        }
        default:
          // Two texts side by side would be read back as one node and the trees would differ, so a
          // text straight after another is dropped. The `continue` goes on with the loop and skips
          // the reset below, which only the other kinds of node reach.
          if (!lastWasText) element->AppendChild(doc->CreateTextNode(Text(true)));
          lastWasText = true;
          continue;
      }
      lastWasText = false;
    }
  }

  std::mt19937 fRandom;
  std::string fLocal;
};

}  // namespace

TEST(Writer, Layouts) {
  IXMLDocumentPtr doc = CreateXmlDocument("system", true);
  doc->DocumentElement()->AddChild("battery")->AddChild("string");
  EXPECT_EQ(doc->GetXMLFormatted(ofIndent),
            Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", "<system>",
                   "  <battery>", "    <string />", "  </battery>", "</system>"}));
  EXPECT_EQ(doc->GetXMLFormatted(ofFlat),
            Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", "<system>",
                   "<battery>", "<string/>", "</battery>", "</system>"}));
  EXPECT_EQ(doc->GetXML(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
            "<system><battery><string/></battery></system>");

  IXMLDocumentPtr single = CreateXmlDocument("a", false);
  single->DocumentElement()->SetAttribute("x", "1");
  EXPECT_EQ(single->GetXMLFormatted(ofIndent), "<a x=\"1\" />");
  EXPECT_EQ(single->GetXMLFormatted(ofFlat), "<a x=\"1\"/>");
  EXPECT_EQ(single->GetXMLFormatted(ofNone), "<a x=\"1\"/>");

  // A node (not a document) starts one level up: the first two start tags share a line.
  IXMLDocumentPtr nested = CreateXmlDocument("a", false);
  nested->DocumentElement()->AddChild("b")->AddChild("c");
  EXPECT_EQ(nested->DocumentElement()->GetXMLFormatted(ofIndent),
            Lines({"<a><b>", "  <c />", "</b>", "</a>"}));

  // A single text child keeps the end tag on its line; comments and CDATA start new lines.
  IXMLDocumentPtr mixed = xmltest::Parse("<r><t>text</t><!--c--><![CDATA[d]]></r>");
  EXPECT_EQ(mixed->GetXMLFormatted(ofIndent),
            Lines({"<r>", "  <t>text</t>", "  <!--c-->", "  <![CDATA[d]]>", "</r>"}));
}

TEST(Writer, EscapingAndLineEnds) {
  IXMLDocumentPtr doc = CreateXmlDocument("a", false);
  IXMLElementPtr a = doc->DocumentElement();
  a->SetAttribute("v", "\"'<&>\n\r\t");
  a->AddText("1 < 2 & \"q\" 'p' >\nnext\rcr");
  // In text a line feed is written as CR LF and a lone carriage return as &#13;, so that a
  // parser's line end handling does not turn it into a line feed. In the attribute value both stay
  // as they were set.
  EXPECT_EQ(a->GetXML(),
            "<a v=\"&quot;&apos;&lt;&amp;&gt;\n\r\t\">"
            "1 &lt; 2 &amp; &quot;q&quot; &apos;p&apos; &gt;\r\nnext&#13;cr</a>");
  IXMLDocumentPtr other = CreateXmlDocument("a", false);
  IXMLNodePtr comment = other->DocumentElement()->AppendChild(other->CreateComment("x\ny<&"));
  EXPECT_EQ(comment->GetXML(), "<!--x\r\ny<&-->");
}

TEST(Writer, UnicodeAndUtf8Forms) {
  IXMLDocumentPtr doc = CreateXmlDocument("a", false);
  doc->DocumentElement()->AddText("\xE2\x82\xAC\xF0\x9F\x94\x8B");
  EXPECT_EQ(doc->GetXML_UTF8(), "<a>\xE2\x82\xAC\xF0\x9F\x94\x8B</a>");
  // The second character lies beyond 16 bits: four bytes in UTF-8, a surrogate pair in UTF-16.
  // Neither form falls back to character references.
  EXPECT_EQ(doc->GetXML_Unicode(), u"<a>\u20AC\U0001F50B</a>");
  EXPECT_EQ(doc->GetXMLFormatted_Unicode(ofIndent), u"<a>\u20AC\U0001F50B</a>");
}

TEST(Writer, RefusesCommentsAndInstructionsThatWouldBreak) {
  struct Case {
    const char* name;
    std::function<IXMLNodePtr(const IXMLDocumentPtr&)> make;
    int xmlCode;
  } cases[] = {
      {"comment with --", [](const IXMLDocumentPtr& d) { return d->CreateComment("a--b"); }, 8},
      {"comment ending in -", [](const IXMLDocumentPtr& d) { return d->CreateComment("a-"); }, 8},
      {"instruction data with ?>", [](const IXMLDocumentPtr& d) { return d->CreateProcessingInstruction("p", "a?>b"); }, 31},
  };
  for (const Case& c : cases) {
    IXMLDocumentPtr doc = CreateXmlDocument("a", false);
    // Creating and appending the node stands outside the `try`, so it must succeed: the refusal
    // comes only when the document is written.
    doc->DocumentElement()->AppendChild(c.make(doc));
    std::ostringstream out;
    try {
      doc->SaveToStream(out, ofIndent);
      ADD_FAILURE() << c.name << " was written";
    } catch (const EXMLException& e) {
      EXPECT_EQ(e.XMLCode(), c.xmlCode) << c.name;
    }
    // The root is named "a", so a "b" could come only from the part behind the forbidden
    // characters, as in "a--b" or "a?>b".
    EXPECT_EQ(out.str().find("b"), std::string::npos) << c.name;
  }
  // Single dashes and question marks are fine.
  IXMLDocumentPtr doc = CreateXmlDocument("a", false);
  doc->DocumentElement()->AppendChild(doc->CreateComment("-a-b"));
  doc->DocumentElement()->AppendChild(doc->CreateProcessingInstruction("p", "a?b?"));
  EXPECT_EQ(doc->GetXML(), "<a><!---a-b--><?p a?b?\?></a>");
  EXPECT_EQ(Dump(xmltest::Parse(doc->GetXML())), Dump(doc));
}

TEST(Writer, AutoTagWritesTheSpaceAttribute) {
  IXMLDocumentPtr doc = CreateXmlDocument("r", false);
  doc->SetWhiteSpaceHandling(wsAutoTag);
  IXMLElementPtr r = doc->DocumentElement();
  r->SetPreserveWhiteSpace(true);
  IXMLElementPtr same = r->AddChild("same");  // takes over its parent's flag
  IXMLElementPtr differs = r->AddChild("differs");
  differs->SetPreserveWhiteSpace(false);
  // Nothing sets a flag on `inner`; with its blank-edged text it is still expected to be written
  // with "preserve" under a parent marked "default".
  differs->AddChild("inner")->SetText(" x ");
  EXPECT_EQ(doc->GetXML(),
            "<r xml:space=\"preserve\"><same/><differs xml:space=\"default\">"
            "<inner xml:space=\"preserve\"> x </inner></differs></r>");
  IXMLDocumentPtr back = xmltest::Parse(doc->GetXML(), nullptr, wsAutoTag);
  EXPECT_EQ(back->GetXML(), doc->GetXML());
}

TEST(Writer, GeneratedDocumentsReadBackTheSame) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    bool mixed = seed % 2;
    IXMLDocumentPtr doc = gen.Document(mixed);
    // Odd seeds give mixed documents, written without layout and read with all white space kept.
    // Even seeds give unmixed ones: multiples of 4 indented, the rest flat. Layout adds white
    // space between nodes, which the reader's text-only setting has to drop again for the trees to
    // match.
    TOutputFormat format = mixed ? ofNone : (seed % 4 == 0 ? ofIndent : ofFlat);
    IXMLDocumentPtr back = CreateEmptyXmlDocument();
    back->SetWhiteSpaceHandling(mixed ? wsPreserveAll : wsPreserveInTextOnly);
    std::string written = doc->GetXMLFormatted_UTF8(format);
    ASSERT_TRUE(back->LoadXML_UTF8(written)) << seed << ": " << back->ParseError()->Reason();
    ASSERT_EQ(Dump(back), Dump(doc)) << "seed " << seed << "\n" << written;
    // Writing the read tree again must give the same bytes, which also catches differences that
    // Dump does not show.
    ASSERT_EQ(back->GetXMLFormatted_UTF8(format), written) << seed;
  }
}

TEST(Writer, SavedDocumentsPassXmllint) {
  QM_REQUIRE_TOOL("xmllint");
  qmtest::TempDir dir;
  struct Page {
    const char* encoding;
    const char* local;  // a letter the page holds; nullptr: every character
  } pages[] = {{"UTF-8", nullptr}, {"utf-16", nullptr}, {"ISO-8859-1", "\xC3\xA9"},
               {"windows-1251", "\xD0\x96"}, {"euc-jp", "\xE6\x97\xA5"}};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const Page& page = pages[seed % 5];
    const char* encoding = page.encoding;
    // The factor puts the seeds at 7919 and up, beyond the 1 to 300 of the test above, so these
    // are other documents.
    Generator gen(seed * 7919, page.local ? page.local : "");
    IXMLDocumentPtr doc = gen.Document(seed % 2, encoding);
    // The remainder runs from 0 to 2, so the cast relies on the formats having just these values.
    // Together with the page (seed % 5) and `mixed` (seed % 2), 30 seeds go through every
    // combination.
    TOutputFormat format = static_cast<TOutputFormat>(seed % 3);
    std::string file = (dir / ("doc" + std::to_string(seed) + ".xml")).string();
    doc->SaveToFile(file, format);
    auto r = qmtest::Run("xmllint --noout " + qmtest::ShellQuote(file) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << encoding << " seed " << seed << ": " << r.output;
    // What xmllint reads is what was saved: its canonical form of our file equals its
    // canonical form of our UTF-8 output for documents that the code page can hold.
    if (std::string(encoding) == "utf-16" || std::string(encoding) == "UTF-8") {
      std::string utf8 = (dir / "utf8.xml").string();
      std::string text = doc->GetXMLFormatted_UTF8(format);
      // The UTF-8 text still declares the document's own encoding, so "utf-16" has to be renamed
      // before xmllint can read the bytes. The first match is the one in the declaration, which
      // opens the text. The canonical form leaves the declaration out, so the name itself does not
      // affect the comparison.
      qmtest::WriteFile(utf8, text.replace(text.find(encoding), std::string(encoding).size(), "UTF-8"));
      auto a = qmtest::Run("xmllint --c14n " + qmtest::ShellQuote(file));
      auto b = qmtest::Run("xmllint --c14n " + qmtest::ShellQuote(utf8));
      EXPECT_EQ(a.output, b.output) << seed;
    }
  }
}
