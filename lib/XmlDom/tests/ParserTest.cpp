// The parser: syntax, references, white space, encodings, errors, and its limits.

#include <gtest/gtest.h>

#include <libxml/chvalid.h>

#include <random>
#include <sstream>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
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
  // puts references, line ends and quotes at every distance from the 10240-byte read blocks.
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
