// Documents: creation, loading from files, streams and strings, saving in the declared encoding.

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "testsupport/TestSupport.h"

using namespace xmldom;
using xmltest::Dump;

namespace {

std::string Saved(const IXMLDocumentPtr& doc, TOutputFormat format = ofIndent) {
  std::ostringstream out;
  doc->SaveToStream(out, format);
  return out.str();
}

}  // namespace

TEST(Document, SettingsFileShape) {
  IXMLDocumentPtr doc = CreateXmlDocument("system", true);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<system />";
  EXPECT_EQ(Saved(doc), expected);  // no byte-order mark, no final line end

  std::istringstream in(expected);
  IXMLDocumentPtr back = CreateEmptyXmlDocument();
  EXPECT_TRUE(back->LoadFromStream(in, 65001));
  ASSERT_EQ(back->ChildNodes()->Length(), 2);
  EXPECT_EQ(back->DocumentElement()->NodeName(), "system");
  EXPECT_EQ(Dump(back), "DOC(P:xml\"version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"\" E:system)");

  EXPECT_EQ(Dump(CreateXmlDocument("system", false)), "DOC(E:system)");
  EXPECT_EQ(Dump(CreateXmlDocumentWithDeclaration("r", "version=\"1.0\"")), "DOC(P:xml\"version=\"1.0\"\" E:r)");
  EXPECT_EQ(Dump(CreateEmptyXmlDocument()), "DOC");
}

TEST(Document, LoadResults) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  EXPECT_FALSE(doc->LoadXML_UTF8("<a><b></a>"));
  EXPECT_EQ(doc->ParseError()->ErrorCode(), 67);

  // White space only: no child, false, the last error stays.
  EXPECT_FALSE(doc->LoadXML_UTF8(" \r\n\t "));
  EXPECT_FALSE(doc->HasChildNodes());
  EXPECT_EQ(doc->ParseError()->ErrorCode(), 67);

  EXPECT_FALSE(doc->LoadXML_UTF8("<a><b x='1'>"));
  EXPECT_EQ(doc->ParseError()->ErrorCode(), 41);
  EXPECT_EQ(Dump(doc), "DOC(E:a(E:b{x=1}))");

  // A load replaces everything; the old nodes lose their parent.
  IXMLNodePtr oldRoot = doc->DocumentElement();
  EXPECT_TRUE(doc->LoadXML(u"<?xml version=\"1.0\" encoding=\"windows-1252\"?><c>\u20AC</c>"));
  EXPECT_EQ(oldRoot->ParentNode(), nullptr);
  EXPECT_EQ(doc->DocumentElement()->Text(), "\xE2\x82\xAC");  // read as UTF-16 all the same
  EXPECT_EQ(doc->GetXML(), "<?xml version=\"1.0\" encoding=\"windows-1252\"?><c>\xE2\x82\xAC</c>");
  EXPECT_EQ(doc->ParseError()->URL(), "");
}

TEST(Document, DocumentElementAndFactories) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  EXPECT_EQ(doc->DocumentElement(), nullptr);
  EXPECT_EQ(doc->GetElementsByTagName("x")->Length(), 0);
  doc->AppendChild(doc->CreateComment("c"));
  IXMLElementPtr first = doc->CreateElement("first");
  doc->SetDocumentElement(first);  // no element yet: appended
  IXMLElementPtr second = doc->CreateElement("second");
  doc->SetDocumentElement(second);  // replaces the element in its place
  EXPECT_EQ(Dump(doc), "DOC(#\"c\" E:second)");
  EXPECT_EQ(first->ParentNode(), nullptr);
  EXPECT_EQ(second->OwnerDocument(), doc);

  second->AddChild("x")->AddChild("x");
  second->AddChild("y")->AddChild("x");
  EXPECT_EQ(doc->GetElementsByTagName("x")->Length(), 3);
  EXPECT_EQ(doc->GetElementsByTagName("second")->Length(), 0);  // the element itself is not included

  IXMLDocumentTypePtr docType = doc->CreateDocType("second");
  EXPECT_EQ(doc->DocType(), docType);
  EXPECT_EQ(docType->ParentNode(), nullptr);  // not put into the tree
  IXMLDocumentFragmentPtr fragment = doc->CreateDocumentFragment();
  fragment->AppendChild(doc->CreateTextNode("t"));
  EXPECT_EQ(fragment->NodeName(), "#document-fragment");
  EXPECT_EQ(fragment->GetXML(), "t");
  IXMLDocumentPtr parsed = xmltest::Parse("<!DOCTYPE r><r/>");
  ASSERT_TRUE(parsed->DocType());
  EXPECT_EQ(parsed->DocType()->NodeValue(), "r");
  EXPECT_EQ(parsed->GetXMLFormatted(ofIndent), "<!DOCTYPE r>\r\n<r />");
}

TEST(Document, SavedInTheDeclaredEncoding) {
  struct Case {
    const char* declaration;  // nullptr: no declaration
    const char* trailing;     // a processing instruction after the declaration, if any
    std::string start;        // the first bytes of the output
    std::string text;         // the bytes of the text "é€"
  } cases[] = {
      {"version=\"1.0\" encoding=\"utf-16\"", nullptr, "\xFF\xFE<\0?\0", std::string("\xE9\0\xAC\x20", 4)},
      {"version=\"1.0\" encoding=\"ISO-8859-1\"", nullptr, "<?xml", "\xE9?"},
      {"version=\"1.0\" encoding=\"iso-8859-1\"", nullptr, "<?xml", "\xE9?"},
      {"encoding='windows-1252'", nullptr, "<?xml", "\xE9\x80"},
      {"encoding='shift-jis'", nullptr, "<?xml", "??"},
      {"encoding='utf-8'", nullptr, "<?xml", "\xC3\xA9\xE2\x82\xAC"},
      {"encoding='unknown'", nullptr, "<?xml", "\xC3\xA9\xE2\x82\xAC"},
      {nullptr, nullptr, "<r>", "\xC3\xA9\xE2\x82\xAC"},
      {"encoding='ISO-8859-1'", "other", "<?xml", "\xE9?"},  // the declaration decides, not the last instruction
  };
  for (const Case& c : cases) {
    IXMLDocumentPtr doc = c.declaration ? CreateXmlDocumentWithDeclaration("r", c.declaration)
                                        : CreateXmlDocument("r", false);
    if (c.trailing) doc->InsertBefore(doc->CreateProcessingInstruction(c.trailing, "x"), doc->DocumentElement());
    doc->DocumentElement()->AddText("\xC3\xA9\xE2\x82\xAC");
    std::string bytes = Saved(doc);
    EXPECT_EQ(bytes.substr(0, c.start.size()), c.start) << (c.declaration ? c.declaration : "none");
    EXPECT_NE(bytes.find(c.text), std::string::npos) << (c.declaration ? c.declaration : "none");
    // What was saved loads back (as a file would, without a forced encoding).
    std::istringstream in(bytes);
    IXMLDocumentPtr back = CreateEmptyXmlDocument();
    ASSERT_TRUE(back->LoadFromStream(in));
    EXPECT_EQ(back->DocumentElement()->NodeName(), "r");
  }
}

TEST(Document, InstructionAfterTheRootKeepsTheDeclaredEncoding) {
  // A document declared UTF-16 with an instruction after its root element was written as UTF-8
  // under the UTF-16 declaration: xmllint refused the file and our own loader read garbage.
  QM_REQUIRE_TOOL("xmllint");
  qmtest::TempDir dir;
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B";  // two-, three- and four-byte UTF-8
  for (const char* declared : {"utf-16", "UTF-16", "iso-8859-1"}) {
    const bool utf16 = declared[0] != 'i';
    IXMLDocumentPtr doc =
        CreateXmlDocumentWithDeclaration("r", std::string("version=\"1.0\" encoding=\"") + declared + "\"");
    doc->DocumentElement()->AddText(utf16 ? text : "\xC3\xA9");
    doc->AppendChild(doc->CreateProcessingInstruction("after", "root"));
    doc->AppendChild(doc->CreateComment("end"));
    std::string file = (dir / "declared.xml").string();
    doc->SaveToFile(file, ofIndent);
    std::string bytes = qmtest::ReadFile(file);
    if (utf16) EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4)) << declared;
    else EXPECT_NE(bytes.find("<r>\xE9</r>"), std::string::npos) << declared;

    auto lint = qmtest::Run("xmllint --noout " + qmtest::ShellQuote(file) + " 2>&1");
    EXPECT_EQ(lint.exitCode, 0) << declared << ": " << lint.output;
    auto value = qmtest::Run("xmllint --xpath 'string(/r)' " + qmtest::ShellQuote(file));
    EXPECT_EQ(value.output, (utf16 ? text : "\xC3\xA9") + std::string("\n")) << declared;

    IXMLDocumentPtr back = CreateEmptyXmlDocument();
    ASSERT_TRUE(back->LoadFromFile(file)) << declared << ": " << back->ParseError()->Reason();
    EXPECT_EQ(back->ChildNodes()->Length(), 4) << declared;
    EXPECT_EQ(back->DocumentElement()->Text(), utf16 ? text : "\xC3\xA9") << declared;
    EXPECT_EQ(back->LastChild()->NodeValue(), "end") << declared;
  }
}

TEST(Document, EveryEncodingNameDecodesWhatPythonEncoded) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  struct Case {
    const char* name;    // as the declaration writes it
    const char* python;  // Python's codec
    std::string text;    // UTF-8 text the page holds
  } cases[] = {
      {"Shift-JIS", "cp932", "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1"},
      {"utf-16", "utf-16", "\xE2\x82\xAC\xF0\x9F\x94\x8B"},
      {"windows-1250", "cp1250", "\xC5\xA1\xC4\x8D"},
      {"Windows-1251", "cp1251", "\xD0\x96\xD1\x8F"},
      {"windows-1252", "cp1252", "\xE2\x82\xAC\xC3\xA9"},
      {"windows-1253", "cp1253", "\xCE\xB1\xCF\x89"},
      {"windows-1254", "cp1254", "\xC4\x9F\xC5\x9F"},
      {"windows-1255", "cp1255", "\xD7\x90\xD7\xAA"},
      {"windows-1256", "cp1256", "\xD8\xB9\xD8\xA8"},
      {"windows-1257", "cp1257", "\xC4\x81\xC5\xBE"},
      {"windows-1258", "cp1258", "\xC4\x83\xC6\xB0"},
      {"ISO-8859-1", "latin_1", "\xC3\xA9\xC3\xBF"},
      {"iso-8859-2", "iso8859_2", "\xC5\x91\xC5\xB1"},
      {"iso-8859-3", "iso8859_3", "\xC4\x9D\xC4\xA5"},
      {"iso-8859-4", "iso8859_4", "\xC4\x81\xC5\xAB"},
      {"iso-8859-5", "iso8859_5", "\xD0\x96\xD1\x8F"},
      {"iso-8859-6", "iso8859_6", "\xD8\xB9\xD8\xA8"},
      {"iso-8859-7", "iso8859_7", "\xCE\xB1\xCF\x89"},
      {"iso-8859-8", "iso8859_8", "\xD7\x90\xD7\xAA"},
      {"iso-8859-9", "iso8859_9", "\xC4\x9F\xC5\x9F"},
      {"ISO-2022-JP", "iso2022_jp", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"EUC-JP", "euc_jp", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"UTF-8", "utf-8", "\xE6\x97\xA5\xF0\x9F\x94\x8B"},
  };
  for (const Case& c : cases) {
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + c.name + "\"?>\n<r a=\"" + c.text +
                      "\">" + c.text + "</r>";
    auto r = qmtest::Run(std::string("/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
                                     ".decode(\"utf-8\").encode(\"") + c.python + "\"))'",
                         xml);
    ASSERT_EQ(r.exitCode, 0) << c.name;
    std::istringstream in(r.output);
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    ASSERT_TRUE(doc->LoadFromStream(in)) << c.name << ": " << doc->ParseError()->Reason();
    EXPECT_EQ(doc->ChildNodes()->Length(), 2) << c.name;
    EXPECT_EQ(doc->DocumentElement()->Text(), c.text) << c.name;
    EXPECT_EQ(doc->DocumentElement()->GetAttribute("a"), c.text) << c.name;
  }
}

TEST(Document, LongMultiByteTextAcrossReadBuffers) {
  // Long texts of characters of two or more bytes, read whole in every multi-byte encoding.
  QM_REQUIRE_TOOL("/usr/bin/python3");
  struct Case {
    const char* name;
    const char* python;
  } cases[] = {{"shift-jis", "cp932"}, {"euc-jp", "euc_jp"}, {"iso-2022-jp", "iso2022_jp"},
               {"utf-8", "utf-8"}, {"utf-16", "utf-16"}};
  std::string text, start;
  for (int i = 0; i < 9000; ++i) {
    text += i % 5 ? "\xE6\x97\xA5" : (i % 2 ? "a" : "bc");  // 日
    if (i == 999) start = text;
  }
  for (const Case& c : cases) {
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + c.name + "\"?><r>" + text +
                      "<x v=\"" + start + "\"/>" + text + "</r>";
    auto r = qmtest::Run(std::string("/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(sys.stdin.buffer.read()"
                                     ".decode(\"utf-8\").encode(\"") + c.python + "\"))'",
                         xml);
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream in(r.output);
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    ASSERT_TRUE(doc->LoadFromStream(in)) << c.name << ": " << doc->ParseError()->Reason();
    IXMLNodeListPtr children = doc->DocumentElement()->ChildNodes();
    ASSERT_EQ(children->Length(), 3) << c.name;
    EXPECT_EQ(children->Item(0)->NodeValue(), text) << c.name;
    EXPECT_EQ(children->Item(1)->GetAttribute("v"), start) << c.name;
    EXPECT_EQ(children->Item(2)->NodeValue(), text) << c.name;
  }
}

TEST(Document, FilesAreReplacedAtomically) {
  qmtest::TempDir dir;
  std::string file = (dir / "batconfig.xcfg").string();
  IXMLDocumentPtr doc = CreateXmlDocument("system", true);
  doc->DocumentElement()->AddChild("battery")->SetAttribute("number", "1");
  doc->SaveToFile(file, ofIndent);
  std::string first = qmtest::ReadFile(file);
  EXPECT_EQ(first,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<system>\r\n"
            "  <battery number=\"1\" />\r\n</system>");

  IXMLDocumentPtr loaded = CreateEmptyXmlDocument();
  EXPECT_TRUE(loaded->LoadFromFile(file));
  EXPECT_EQ(Dump(loaded), Dump(doc));
  EXPECT_EQ(loaded->ParseError()->URL(), "");

  // A save that cannot complete raises and leaves the old file whole.
  doc->DocumentElement()->AppendChild(doc->CreateComment("bad -- comment"));
  EXPECT_THROW(doc->SaveToFile(file, ofIndent), EXMLException);
  EXPECT_EQ(qmtest::ReadFile(file), first);
  doc->DocumentElement()->RemoveChildren("#comment");
  if (geteuid() != 0) {
    chmod(dir.str().c_str(), 0500);
    EXPECT_THROW(doc->SaveToFile(file, ofIndent), plat::EFileError);
    chmod(dir.str().c_str(), 0700);
    EXPECT_EQ(qmtest::ReadFile(file), first);
  }
  EXPECT_THROW(doc->SaveToFile((dir / "missing" / "x.xml").string(), ofIndent), plat::EFileError);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "batconfig.xcfg");  // no temporary file left behind

  // A file that cannot be opened is a file error, not a parse error.
  EXPECT_THROW(loaded->LoadFromFile((dir / "absent.xcfg").string()), plat::EFileError);
}

TEST(Document, SavedFileFailingToParseKeepsWhatWasRead) {
  qmtest::TempDir dir;
  std::string file = (dir / "broken.xcfg").string();
  qmtest::WriteFile(file, "<?xml version=\"1.0\"?>\r\n<system>\r\n  <battery number=\"1\">\r\n  <string");
  IXMLDocumentPtr doc = CreateXmlDocument("system", true);
  std::ifstream in(file, std::ios::binary);
  EXPECT_FALSE(doc->LoadFromStream(in, 65001));
  EXPECT_EQ(doc->ParseError()->ErrorCode(), 52);
  EXPECT_EQ(Dump(doc), "DOC(P:xml\"version=\"1.0\"\" E:system(E:battery{number=1}(E:string)))");
}

// What a load gives, a save and a second load give again: text without a declaration and without a
// byte-order mark is read as UTF-8 when it is valid UTF-8 and as ANSI otherwise, and saved as UTF-8
// (which libxml2 reads to the same text); a processing instruction cut off by the end of the input
// fails the load instead of becoming a node that no load accepts.
TEST(Document, SavedDocumentsLoadBackWithTheSameText) {
  const std::string eAcuteEuro = "\xC3\xA9\xE2\x82\xAC";
  // A character after a long run of ASCII, and a byte that is not UTF-8 far into the text.
  const std::string afterAscii = "<r>" + std::string(10236, 'x') + eAcuteEuro + "</r>";
  const std::string lateAnsi = "<r>" + std::string(20000, 'x') + "\xE9\x80</r>";
  struct Case {
    std::string name, input;
    bool ok;
    int errorCode;
    std::string text;  // of the document element, after every load
  } cases[] = {
      {"UTF-8 without declaration", "<r>" + eAcuteEuro + "</r>", true, 0, eAcuteEuro},
      {"ANSI without declaration", "<r>\xE9\x80</r>", true, 0, eAcuteEuro},
      {"declaration without encoding", "<?xml version=\"1.0\"?><r>" + eAcuteEuro + "</r>", true, 0, eAcuteEuro},
      {"UTF-8 after a long run of ASCII", afterAscii, true, 0, std::string(10236, 'x') + eAcuteEuro},
      {"ANSI far into the text", lateAnsi, true, 0, std::string(20000, 'x') + eAcuteEuro},
      {"UTF-8 with a stray lead byte", "<r>" + eAcuteEuro + "\xC3</r>", true, 0,
       plat::AnsiToUtf8(eAcuteEuro + "\xC3")},
      {"instruction cut after its target", "<r>a</r><?abc", false, 51, "a"},
      {"instruction cut after '<?'", "<r>a</r><?", false, 51, "a"},
      {"instruction cut in its data", "<r>a</r><?abc d", false, 51, "a"},
      {"instruction cut after '?'", "<r>a</r><?abc d?", false, 51, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IXMLDocumentPtr doc = CreateEmptyXmlDocument();
    std::istringstream in(c.input);
    EXPECT_EQ(doc->LoadFromStream(in), c.ok);
    if (!c.ok) {
      EXPECT_EQ(doc->ParseError()->ErrorCode(), c.errorCode);
      EXPECT_EQ(Dump(doc), "DOC(E:r(T\"a\"))");  // what was read before the cut stays
    }
    std::string saved = Saved(doc);
    for (int cycle = 0; cycle < 2; ++cycle) {
      ASSERT_TRUE(doc->DocumentElement());
      EXPECT_EQ(doc->DocumentElement()->Text(), c.text) << "cycle " << cycle;
      xmlDocPtr peer = xmlReadMemory(saved.data(), static_cast<int>(saved.size()), nullptr, nullptr, XML_PARSE_NONET);
      ASSERT_NE(peer, nullptr) << saved.substr(0, 200);
      xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(peer));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)), c.text);
      xmlFree(content);
      xmlFreeDoc(peer);
      std::istringstream again(saved);
      doc = CreateEmptyXmlDocument();
      ASSERT_TRUE(doc->LoadFromStream(again));
      std::string resaved = Saved(doc);
      EXPECT_EQ(resaved, saved);
      saved = resaved;
    }
  }
}
