// The parser: syntax, references, white space, encodings, errors, and its limits.

#include <gtest/gtest.h>

#include <libxml/chvalid.h>

#include <random>
#include <sstream>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
#include "platform/CodePage.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace xmldom;
using xmltest::Dump;
using xmltest::Parse;

TEST(Parser, DocumentsAndTheirTrees) {
  struct Case {
    const char* name;
    std::string xml;
    TXMLWhiteSpaceHandling ws;
    std::string tree;
  } cases[] = {
      {"attributes in both quotes, in order", "<a x='1' y=\"2\"/>", wsPreserveInTextOnly,
       "DOC(E:a{x=1,y=2})"},
      {"the other quote is text, no normalisation", "<a x='\"\t\n' y=\"'\"/>", wsPreserveInTextOnly,
       "DOC(E:a{x=\"\t\n,y='})"},
      {"references in text", "<a>&lt;&#65;&#x42;&Auml;&amp;&quot;&apos;&gt;</a>", wsPreserveInTextOnly,
       "DOC(E:a(T\"<AB\xC3\x84&\"'>\"))"},
      {"references in an attribute", "<a v='&lt;&#x20AC;&nbsp;'/>", wsPreserveInTextOnly,
       "DOC(E:a{v=<\xE2\x82\xAC\xC2\xA0})"},
      {"references beyond 16 bits", "<a>&#x1F50B;&#128267;</a>", wsPreserveInTextOnly,
       "DOC(E:a(T\"\xF0\x9F\x94\x8B\xF0\x9F\x94\x8B\"))"},
      {"white space only text is dropped", "<a>\r\n  <b/>\r\n</a>", wsPreserveInTextOnly, "DOC(E:a(E:b))"},
      {"everything kept, CR LF as LF", "<a>\r\n  <b/>\r\n</a>", wsPreserveAll,
       "DOC(E:a(T\"\n  \" E:b T\"\n\"))"},
      {"lone CR as LF", "<a>x\ry</a>", wsPreserveAll, "DOC(E:a(T\"x\ny\"))"},
      {"trimmed", "<a> x y </a>", wsTrim, "DOC(E:a(T\"x y\"))"},
      {"xml:space preserve under auto tag", "<a xml:space='preserve'> x </a>", wsAutoTag,
       "DOC(E:a(T\" x \"))"},
      {"stripped under auto tag", "<a> x </a>", wsAutoTag, "DOC(E:a(T\"x\"))"},
      {"CDATA with brackets", "<a><![CDATA[x]]y]]><![CDATA[]]]></a>", wsPreserveInTextOnly,
       "DOC(E:a(C\"x]]y\" C\"]\"))"},
      {"CDATA keeps CR LF and markup", "<a><![CDATA[<b>&amp;\r\n]]></a>", wsPreserveInTextOnly,
       "DOC(E:a(C\"<b>&amp;\r\n\"))"},
      {"comment up to the double dash", "<!-- a -- b --><a/>", wsPreserveInTextOnly, "DOC(#\" a \" E:a)"},
      {"comment with single dashes", "<a><!--x-y\r\nz--></a>", wsPreserveInTextOnly, "DOC(E:a(#\"x-y\nz\"))"},
      {"processing instruction", "<?xml version=\"1.0\"?><?target  some data ?><a/>", wsPreserveInTextOnly,
       "DOC(P:xml\"version=\"1.0\"\" P:target\"some data \" E:a)"},
      {"question marks before the end", "<?pi x?\?><?pi ?a?><a/>", wsPreserveInTextOnly,
       "DOC(P:pi\"x?\" P:pi\"?a\" E:a)"},
      {"document type with subset", "<!DOCTYPE a [<!ENTITY e \">\">]><a/>", wsPreserveInTextOnly,
       "DOC(D\"a [<!ENTITY e \">\">]\" E:a)"},
      {"text after the root, a second root", "<a/>tail<b/>", wsPreserveInTextOnly, "DOC(E:a T\"tail\" E:b)"},
      {"text up to the end of the input", "<a/> tail", wsPreserveInTextOnly, "DOC(E:a T\" tail\")"},
      {"end tag with blanks before >", "<a><b></b ></a\n>", wsPreserveInTextOnly, "DOC(E:a(E:b))"},
      {"names with every name character", "<_a.b-c:d _1.x-y:z=''/><1a/>", wsPreserveInTextOnly,
       "DOC(E:_a.b-c:d{_1.x-y:z=} E:1a)"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    IXMLDocumentPtr doc = Parse(c.xml, &ok, c.ws);
    EXPECT_TRUE(ok) << c.name << ": " << doc->ParseError()->Reason();
    EXPECT_EQ(Dump(doc), c.tree) << c.name;
  }
}

TEST(Parser, AutoTagRemembersTheSpaceAttribute) {
  IXMLDocumentPtr doc = Parse("<r><a xml:space='preserve'> x </a><b xml:space='default'/></r>", nullptr, wsAutoTag);
  IXMLElementPtr a = std::dynamic_pointer_cast<IXMLElement>(doc->DocumentElement()->FirstChild());
  EXPECT_TRUE(a->PreserveWhiteSpace());
  EXPECT_FALSE(a->HasAttribute("xml:space"));
  EXPECT_EQ(a->Text(), " x ");
  EXPECT_EQ(doc->DocumentElement()->GetXML(), "<r><a xml:space=\"preserve\"> x </a><b/></r>");
}

TEST(Parser, ErrorsAndTheirCodes) {
  struct Case {
    std::string xml;
    int xmlCode;
    int domCode;
    std::string message;  // empty: not checked
  } cases[] = {
      {"<a x 1/>", 4, 5, "Missing equals sign between attribute and attribute value."},
      {"<a x=1/>", 7, 5, ""},
      {"<-a/>", 9, 5, "A name started with an invalid character."},
      {"<a -x='1'/>", 9, 5, ""},
      {"<a>&#;</a>", 19, 5, ""},
      {"<a>&-x;</a>", 9, 5, ""},
      {"<a$/>", 10, 5, "A name contained an invalid character."},
      {"<a x$='1'/>", 10, 5, ""},
      {"<?pi?><a/>", 10, 5, ""},
      {"<?pi x\x01?><a/>", 10, 5, ""},
      {"<a x='<'/>", 11, 5, ""},
      {"<a/ >", 24, 5, ""},
      {"<a/x>", 15, 5, ""},
      {"<a>&amp </a>", 18, 5, ""},
      {"<a>&# 1;</a>", 24, 5, ""},
      {"<a>& x;</a>", 24, 5, ""},
      {"<a>&#1 ;</a>", 24, 5, ""},
      {"<a>&#X41;</a>", 19, 5, "An invalid character was found inside an entity reference."},
      {"<a>&#1a;</a>", 34, 5, ""},
      {"<a>&#x4g;</a>", 35, 5, ""},
      {"<a>&#x110000;</a>", 36, 5, "Invalid Unicode character value for this platform."},
      {"<a>&#x1;</a>", 36, 5, ""},
      {"<a>&#xFFFE;</a>", 36, 5, ""},
      {"<a x='1'", 52, 5, "Element was not closed."},
      {"<a", 52, 5, ""},
      {"<a>&Foo;</a>", 92, 5, "Reference to undefined entity Foo."},
      {"<a>&auml;&AUML;</a>", 92, 5, "Reference to undefined entity AUML."},
      {"<a><?xml version='1.0'?></a>", 45, 3, "Invalid XML declaration."},
      {"<a><b></a></b>", 67, 3, "End tag a does not match the start tag b."},
      {"</a>", 67, 3, "End tag a does not match the start tag #document."},
      {"<a><b>", 41, 3, "The following tags were not closed: a, b."},
      {"<a><b></b", 41, 3, ""},
  };
  for (const Case& c : cases) {
    bool ok = true;
    IXMLDocumentPtr doc = Parse(c.xml, &ok);
    EXPECT_FALSE(ok) << c.xml;
    EXPECT_EQ(doc->ParseError()->ErrorCode(), c.xmlCode) << c.xml;
    if (!c.message.empty()) {
      EXPECT_EQ(doc->ParseError()->Reason(), c.message) << c.xml;
    }
  }
}

TEST(Parser, NodesReadBeforeAnErrorStay) {
  bool ok = true;
  IXMLDocumentPtr doc = Parse("<!--c--><a><b x='1'/><c>", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(doc->ParseError()->ErrorCode(), 41);
  EXPECT_EQ(Dump(doc), "DOC(#\"c\" E:a(E:b{x=1} E:c))");
  // The last token taken is kept as the source text of the error.
  IXMLDocumentPtr bad = Parse("<a><b/></c>", &ok);
  EXPECT_EQ(bad->ParseError()->SrcText(), "c");
}

TEST(Parser, UnknownDeclarationsAreParseErrors) {
  // Declarations of a document type definition outside DOCTYPE, and broken comments, CDATA or
  // DOCTYPE openings end the load with a parse error instead of being skipped or escaping.
  for (const char* xml : {"<!ELEMENT a ANY><a/>", "<a><!-x--></a>", "<a><!-", "<!DOCTYP a><a/>",
                          "<a><![CDAT[x]]></a>", "<a><![CDATA", "<!x><a/>"}) {
    bool ok = true;
    IXMLDocumentPtr doc;
    EXPECT_NO_THROW(doc = Parse(xml, &ok)) << xml;
    EXPECT_FALSE(ok) << xml;
    EXPECT_EQ(doc->ParseError()->Reason().rfind("Invalid node <!", 0), 0u) << doc->ParseError()->Reason();
  }
}

TEST(Parser, CharacterReferencesSaturate) {
  struct Case {
    const char* xml;
    std::string text;
    int error;
  } cases[] = {
      {"<a>&#99999999999999999999999999999999;</a>", "\xEF\xBF\xBD", 0},  // no character
      {"<a>&#4294967361;</a>", "\xEF\xBF\xBD", 0},  // 2^32 + 65 must not wrap to "A"
      {"<a>&#1114111;</a>", "\xF4\x8F\xBF\xBF", 0},
      {"<a>&#0;&#55296;</a>", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},  // never a NUL or a lone surrogate
      {"<a>&#x0000000000000041;</a>", "A", 0},
      {"<a>&#xFFFFFFFFFFFFFFFFFF41;</a>", "", 36},
  };
  for (const Case& c : cases) {
    bool ok = false;
    IXMLDocumentPtr doc = Parse(c.xml, &ok);
    if (c.error) {
      EXPECT_EQ(doc->ParseError()->ErrorCode(), c.error) << c.xml;
    } else {
      ASSERT_TRUE(ok) << c.xml;
      EXPECT_EQ(doc->DocumentElement()->Text(), c.text) << c.xml;
    }
  }
}

TEST(Parser, NestingIsLimited) {
  auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<e>";
    for (int i = 0; i < depth; ++i) xml += "</e>";
    return xml;
  };
  bool ok = false;
  Parse(nested(1024), &ok);
  EXPECT_TRUE(ok);
  IXMLDocumentPtr doc = Parse(nested(1025), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(doc->ParseError()->Reason(), "Elements are nested deeper than 1024 levels.");
  // Far deeper input fails the same way instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<e>";
  doc = Parse(deep, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(doc->ParseError()->ErrorCode(), 0);
}

TEST(Parser, DeclaredEncodingSwitchesTheDecoding) {
  // Read as UTF-8 when the bytes are valid UTF-8, else as ANSI, until the declaration, then again
  // as the declared page.
  struct Case {
    std::string xml;
    std::string text;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE2\x82\xAC</a>", "\xE2\x82\xAC"},
      {"<?xml version='1.0' encoding='windows-1251'?><a>\xC6</a>", "\xD0\x96"},
      {"<?XML encoding=\"ISO-8859-7\"?><a>\xE1</a>", "\xCE\xB1"},  // any case of the target
      {"<?xml encoding = \"utf-8\"?><a>\xE2\x82\xAC</a>", "\xE2\x82\xAC"},  // not matched: valid UTF-8
      {"<?xml encoding = \"utf-8\"?><a>\xE9</a>", "\xC3\xA9"},             // not matched, not UTF-8: ANSI
      {"<?xml encoding=\"klingon\"?><a>\xE9</a>", "\xC3\xA9"},  // unknown: stays ANSI
      {"<?xml encoding=\"utf-8?><a>\xE9</a>", "\xC3\xA9"},  // no closing quote: nothing changes
      {"<a>\xE9</a><?xml encoding=\"utf-8\"?>", "\xC3\xA9"},  // too late to change anything
  };
  for (const Case& c : cases) {
    bool ok = false;
    IXMLDocumentPtr doc = Parse(c.xml, &ok);
    ASSERT_TRUE(ok) << c.xml;
    EXPECT_EQ(doc->DocumentElement()->Text(), c.text) << c.xml;
    // The declaration is one node, read once.
    EXPECT_EQ(doc->ChildNodes()->Length(), 2) << c.xml;
  }
}

TEST(Parser, TextIsReadOnFromTheRightByte) {
  // After a declaration the text is read from the byte after it, whatever the bytes before it
  // were (a byte that is no UTF-8 counts as the one byte it is) and whatever width the declared
  // encoding has (a UTF-16 text may start at an odd byte).
  std::string toUtf16 = "<?xml encoding=\"utf-16\"?>";
  for (char c : std::string("<a>x</a>")) toUtf16 += std::string{c, '\0'};
  struct Case {
    std::string bytes;
    std::string text;
    int children;
  } cases[] = {
      {"\xEF\xBB\xBF<!--\xFF--><?xml version='1.0' encoding='windows-1251'?><a>\xC6</a>", "\xD0\x96", 3},
      {toUtf16, "x", 2},
  };
  for (const Case& c : cases) {
    bool ok = false;
    IXMLDocumentPtr doc = Parse(c.bytes, &ok);
    ASSERT_TRUE(ok) << doc->ParseError()->Reason();
    EXPECT_EQ(doc->ChildNodes()->Length(), c.children);
    EXPECT_EQ(doc->DocumentElement()->Text(), c.text);
  }
  // UTF-16 units are taken as they are: a lone surrogate is one unit (written as U+FFFD), and the
  // units after it are read as they were, not a byte off.
  std::u16string units = u"<a>x";
  units += static_cast<char16_t>(0xD800);
  units += u"y\u20AC</a>";
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  ASSERT_TRUE(doc->LoadXML(units));
  EXPECT_EQ(doc->DocumentElement()->Text(), "x\xEF\xBF\xBDy\xE2\x82\xAC");
  std::string bytes = "\xFF\xFE";
  for (char16_t u : units) bytes += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  bool ok = false;
  doc = Parse(bytes, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(doc->DocumentElement()->Text(), "x\xEF\xBF\xBDy\xE2\x82\xAC");
}

TEST(Parser, CharacterClassesAgreeWithLibxml2) {
  const uint8_t* table = CharClassTable();
  int runs = 1;
  for (uint32_t c = 0; c < 65536; ++c) {
    uint8_t expected = 0;
    if (xmlIsBaseChar(c)) expected |= ccBaseChar | ccLetter;
    if (xmlIsCombining(c)) expected |= ccCombiningChar;
    if (xmlIsDigit(c)) expected |= ccDigit;
    if (xmlIsIdeographic(c)) expected |= ccIdeographic | ccLetter;
    if (xmlIsExtender(c)) expected |= ccExtender;
    if (xmlIsChar(c)) expected |= ccChar;
    if ((expected & (ccLetter | ccDigit | ccCombiningChar | ccExtender)) || c == '.' || c == '-' ||
        c == '_' || c == ':')
      expected |= ccNameChar;
    ASSERT_EQ(table[c], expected) << "code unit " << c;
    if (c > 0 && c < 65534 && table[c] != table[c - 1]) ++runs;
  }
  EXPECT_EQ(runs, 613);  // the run-length form of the table
}

TEST(Parser, NamedReferencesAgreeWithPython) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  auto r = qmtest::Run(
      "/usr/bin/python3 -c 'import html.entities as h\n"
      "for n in [\"quot\",\"amp\",\"apos\",\"lt\",\"gt\"]+[k for k,v in h.name2codepoint.items() if 160<=v<=255]:"
      " print(n, h.name2codepoint.get(n, 39))'");
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.output);
  std::string name;
  int code, count = 0;
  while (lines >> name >> code) {
    ++count;
    EXPECT_EQ(FindCharRef(ToU16(name)), code) << name;
  }
  EXPECT_EQ(count, 101);
  EXPECT_EQ(CharRefs().size(), 101u);
  EXPECT_EQ(FindCharRef(u"AUML"), -1);
}

TEST(Parser, Utf16BigEndianKeepsItsByteOrder) {
  // The declaration's "utf-16" does not turn big-endian text into little-endian.
  std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u20AC</a>";
  std::string bytes = "\xFE\xFF";
  for (char16_t c : text) {
    bytes += static_cast<char>(c >> 8);
    bytes += static_cast<char>(c & 0xFF);
  }
  bool ok = false;
  IXMLDocumentPtr doc = Parse(bytes, &ok);
  ASSERT_TRUE(ok) << doc->ParseError()->Reason();
  EXPECT_EQ(doc->DocumentElement()->Text(), "\xE2\x82\xAC");
}

TEST(Parser, DamagedInputNeverEscapesTheLoad) {
  // Whatever the bytes, a load ends with true or false: no exception, no crash.
  const std::string seeds[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<system>\r\n  <battery number=\"1\">\r\n"
      "    <string number=\"2\" rechargeLimit=\"13\"><stringVoltage lowLimit=\"52.800\" />"
      "<!-- c --><![CDATA[x]]><?pi d?>t&amp;&#65;&#x42;</string>\r\n  </battery>\r\n</system>",
      "<!DOCTYPE a [<!ENTITY e 'x'>]><a xml:space='preserve'> &Auml; <b/></a>",
      "\xEF\xBB\xBF<?xml encoding='shift-jis'?><a>\x93\xFA</a>",
  };
  const std::string inserts[] = {"<", ">", "&", "&#", "&#x", ";", "]]>", "<!", "<!--", "<?", "?>", "'",
                                 "\"", "=", "/", "\xFF\xFE", "\xC3", "\0", "<![CDATA[", "&#1114112;"};
  std::mt19937 random(4711);
  for (int round = 0; round < 3000; ++round) {
    std::string xml = seeds[round % 3];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = random() % (xml.size() + 1);
      switch (random() % 4) {
        case 0: xml.insert(at, inserts[random() % std::size(inserts)]); break;
        case 1: xml.erase(at, random() % 8); break;
        case 2: if (at < xml.size()) xml[at] = static_cast<char>(random()); break;
        default: xml.resize(at); break;
      }
    }
    for (TXMLWhiteSpaceHandling ws : {wsPreserveInTextOnly, wsAutoTag}) {
      IXMLDocumentPtr doc = CreateEmptyXmlDocument();
      doc->SetWhiteSpaceHandling(ws);
      std::istringstream in(xml);
      bool ok = false;
      ASSERT_NO_THROW(ok = doc->LoadFromStream(in)) << xml;
      // What was read can be walked and written (or refused with an EXMLException).
      if (ok) {
        try {
          (void)doc->GetXMLFormatted(ofIndent);
        } catch (const EXMLException&) {
        }
      }
    }
  }
}

TEST(Parser, MutatedInputNeverCrashesAndWhatLoadsWritesBackTheSame) {
  // Texts and attribute values are read in runs up to the next special character; the sample
  // puts references, line ends and quotes at every distance from one another.
  std::string sample = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE r>\n<r a=\"1 &amp; 'x'\" b='\"y\"'>";
  for (int i = 0; i < 900; ++i)
    sample += "<c id=\"" + std::to_string(i) + "\" v=\"\xC3\xA9&lt;" + std::string(i % 7, 'q') + "\">t\r\n" +
              std::string(i % 13, 'z') + " &#x20AC;&#65;\r</c>\n";
  sample += "<!-- note --><![CDATA[raw <b> & ]]]></r>\n";
  std::mt19937 rng(qmtest::FuzzSeed(4912));
  for (int round = 0; round < 300; ++round) {
    std::string input = qmtest::Mutate(sample, rng, "<>&;\"'\r\n]-?!");
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    if (!doc->LoadXML_UTF8(input)) continue;
    std::string written, indented;
    try {
      written = doc->GetXML_UTF8();
      indented = doc->GetXMLFormatted_UTF8(ofIndent);
    } catch (const EXMLException&) {
      continue;  // a comment or instruction that cannot be written back as it was read
    }
    IXMLDocumentPtr back = CreateEmptyXmlDocument();
    ASSERT_TRUE(back->LoadXML_UTF8(written)) << round << ": " << back->ParseError()->Reason();
    ASSERT_EQ(xmltest::Dump(back), xmltest::Dump(doc)) << round;
    ASSERT_EQ(back->GetXML_UTF8(), written) << round;
    // Written again once the walk has made every text and attribute a node: the same bytes as
    // from what the elements held as read.
    ASSERT_EQ(doc->GetXMLFormatted_UTF8(ofIndent), indented) << round;
  }
}

namespace {

// What a load gave: the tree, and for a failed load the error and its source text.
std::string LoadOutcome(const IXMLDocumentPtr& doc, bool ok) {
  std::string out = (ok ? "ok " : "failed ") + Dump(doc);
  if (!ok)
    out += " | " + std::to_string(doc->ParseError()->ErrorCode()) + " " + doc->ParseError()->Reason() + " [" +
           doc->ParseError()->SrcText() + "]";
  return out;
}

std::string LoadBytes(const std::string& bytes, uint16_t forceCodePage = 0) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  std::istringstream in(bytes);
  const bool ok = doc->LoadFromStream(in, forceCodePage);
  return LoadOutcome(doc, ok);
}

std::string LoadUnits(std::u16string_view units) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  const bool ok = doc->LoadXML(units);
  return LoadOutcome(doc, ok);
}

std::string Utf16Bytes(std::u16string_view units, bool little) {
  std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : units) {
    const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    bytes += little ? lo : hi;
    bytes += little ? hi : lo;
  }
  return bytes;
}

}  // namespace

TEST(Parser, BytesThatAreNoUtf8ReadAsTheDecoderReadsThem) {
  // Every token reads its bytes as the decoder of the whole text does: a bad sequence is one
  // U+FFFD for its longest valid start, a sequence the end of the text cuts is one U+FFFD, in
  // short tokens (one step of sixteen bytes), long ones, and at the very end.
  const std::string bad[] = {"\xE2\x9C", "\xE2\x9C\xC3", "\xE2\x9C" "A", "\xF0\x80", "\xF4\x90\x80", "\xED\xA0\x80",
                             "\xC0\xAF", "\xC3\xC3", "\xFF", "\x80", "\xF0\x9F\x98", "\xE2\x9C\x93"};
  const std::string pad(20, 'p');
  for (const std::string& b : bad) {
    for (const std::string& xml :
         {"<r v=\"a" + b + "z\">t" + b + "u</r>", "<r v=\"" + pad + b + "\">" + pad + b + pad + "</r>",
          "<r>" + b + "</r>" + pad, "<r/>t" + b, "<r/>" + b, "<r/>" + pad + b, "<r/>" + b + "a"}) {
      IXMLDocumentPtr inPlace = CreateEmptyXmlDocument();
      const bool ok = inPlace->LoadXML_UTF8(xml);
      IXMLDocumentPtr decoded = CreateEmptyXmlDocument();
      const bool decodedOk = decoded->LoadXML(plat::CodePageToUtf16(xml, plat::CP_UTF8));
      EXPECT_EQ(ok, decodedOk) << xml;
      EXPECT_EQ(Dump(inPlace), Dump(decoded)) << xml;
    }
  }
  // At the end of the text the bytes a lead byte opens count as one character, as many as they are.
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  ASSERT_TRUE(doc->LoadXML_UTF8("<r/>a\xF4\x90\x80"));
  EXPECT_EQ(doc->LastChild()->NodeValue(), "a\xEF\xBF\xBD");
}

TEST(Parser, EveryEncodingReadsAMutatedTextAlike) {
  // UTF-8 is read where it lies, UTF-16 units in memory as they are, other bytes decoded once: the
  // same text gives the same document, error and source text every way. Mutated bytes that are no
  // UTF-8 (a bad or cut sequence, a cut at the very end) are read as the platform's decoder reads
  // them; a UTF-16 text cut after an odd byte ends in U+FFFD. Short tokens with one accented letter
  // or symbol, long ones, and all of them close to the end of the text take every road.
  std::string sample = "<r a=\"\xC3\xA9t\xC3\xA9\" b='x &amp; \xE2\x9C\x93'>\r\n";
  for (int i = 0; i < 40; ++i)
    sample += "<c id=\"" + std::to_string(i) + "\" v=\"\xC2\xB5" + std::string(i % 17, 'q') + "\">ok &lt; \xE2\x9C\x93 " +
              std::string(i % 13, 'z') + "\r\n\xF0\x9F\x94\x8B&#233;</c>" + std::string(i % 5, ' ') + "\n";
  sample += "<!-- n\xC3\xB6te --><![CDATA[raw <\xC3\xA9> ]]><?pi d\xC3\xA4ta?></r>";
  std::mt19937 rng(qmtest::FuzzSeed(8317));
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes = round == 0 ? sample : qmtest::Mutate(sample, rng, "<>&;\"'\r\n=/\xC3\xE2\x9C\x80\xF0");
    // Sequences that are no UTF-8 (cut, a bad byte after the lead, overlong, a surrogate, a byte
    // that never starts one) in tokens and at the very end.
    static const char* const kBad[] = {"\xE2\x9C", "\xE2\x9C" "A", "\xE2\x9C\xC3", "\xE2" "A\x93", "\xF0\x80", "\xF4\x90\x80",
                                       "\xED\xA0\x80", "\xC0\xAF", "\xC3", "\xC3\xC3", "\xFF", "\x80\x80", "\xF0\x9F\x98",
                                       "\xEF\xBF\xBE"};
    for (int bad = round % 4; bad > 0; --bad) bytes.insert(rng() % (bytes.size() + 1), kBad[rng() % std::size(kBad)]);
    if (round % 5 == 2) bytes += kBad[rng() % std::size(kBad)];
    if (round % 3 == 1) bytes.resize(rng() % (bytes.size() + 1));  // cut anywhere, also inside a sequence
    // The decoder's reading of the bytes is the text every other encoding carries.
    const std::u16string text = plat::CodePageToUtf16(bytes, plat::CP_UTF8);
    const std::string expected = LoadUnits(text);
    IXMLDocumentPtr inPlace = CreateEmptyXmlDocument();
    const bool inPlaceOk = inPlace->LoadXML_UTF8(bytes);
    ASSERT_EQ(LoadOutcome(inPlace, inPlaceOk), expected) << "UTF-8 in memory";
    ASSERT_EQ(LoadBytes(bytes, 65001), expected) << "UTF-8 from a stream";
    const std::string valid = plat::Utf16ToUtf8(text);
    ASSERT_EQ(LoadBytes("\xEF\xBB\xBF" + valid), expected) << "UTF-8 with its mark";
    ASSERT_EQ(LoadBytes(Utf16Bytes(text, true)), expected) << "UTF-16 LE";
    ASSERT_EQ(LoadBytes(Utf16Bytes(text, false)), expected) << "UTF-16 BE";
    if (!text.empty()) {
      const std::string cut = Utf16Bytes(text, true);
      ASSERT_EQ(LoadBytes(cut.substr(0, cut.size() - 1)), LoadUnits(text.substr(0, text.size() - 1) + u"\uFFFD"))
          << "UTF-16 cut inside its last unit";
    }
    // A single-byte page carries what it can of the text.
    const std::string ansi = plat::Utf16ToCodePage(text, 1252);
    ASSERT_EQ(LoadBytes(ansi, 1252), LoadUnits(plat::CodePageToUtf16(ansi, 1252))) << "windows-1252";

    // What loads, written in the encoding its declaration names, loads back the same.
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    if (!doc->LoadXML(text)) continue;
    for (const char* declared : {"UTF-8", "utf-16", "windows-1252", "ISO-8859-1"}) {
      SCOPED_TRACE(declared);
      IXMLDocumentPtr copy = CreateEmptyXmlDocument();
      ASSERT_TRUE(copy->LoadXML(text));
      copy->InsertBefore(copy->CreateProcessingInstruction("xml", std::string("version=\"1.0\" encoding=\"") + declared + "\""),
                         copy->FirstChild());
      std::ostringstream saved;
      try {
        copy->SaveToStream(saved, ofNone);
      } catch (const EXMLException&) {
        continue;  // a comment or instruction that cannot be written back as it was read
      }
      IXMLDocumentPtr back = CreateEmptyXmlDocument();
      std::istringstream in(saved.str());
      ASSERT_TRUE(back->LoadFromStream(in)) << back->ParseError()->Reason();
      std::ostringstream again;
      back->SaveToStream(again, ofNone);
      ASSERT_EQ(again.str(), saved.str());
      // UTF-8 and UTF-16 hold every character of the text.
      if (std::string_view(declared).starts_with("utf") || std::string_view(declared) == "UTF-8") {
        ASSERT_EQ(Dump(back), Dump(copy));
      }
    }
  }
}
