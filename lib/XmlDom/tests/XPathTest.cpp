// Node selection by path expressions.

#include <gtest/gtest.h>

#include <functional>

#include <random>
#include <set>
#include <sstream>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomXPath.h"
#include "lib/XmlDom/tests/XmlTestHelpers.h"
#include "testsupport/TestSupport.h"

using namespace xmldom;

namespace {

// "name|number" per selected node ("name|value" for attributes), joined by blanks.
std::string Selected(const IXMLNodeListPtr& list) {
  std::string out;
  for (const IXMLNodePtr& node : *list) {
    if (!out.empty()) out += " ";
    out += node->NodeName() + "|" +
           (node->NodeType() == TNodeType::ATTRIBUTE ? node->NodeValue() : node->GetAttribute("n"));
  }
  return out;
}

// The numeric n names the place of an element: 2 is the second battery, 21 the first string in it,
// 311 the string inside string 31. Battery 3 has no number and battery 2 an empty colour, so that
// tests for a missing, an empty and a filled attribute give different results.
const char* kSystem =
    "<system n='s'>"
    "<battery n='1' number='1'><string n='11'>x</string><string n='12'>y</string></battery>"
    "<battery n='2' number='2' colour=''><string n='21'>y</string><note n='t'/></battery>"
    "<battery n='3'><string n='31'><string n='311'>x</string></string></battery>"
    "</system>";

}  // namespace

// Runs a table of paths from several context nodes over one document and compares the selection as
// text, order included, then checks the calls that return a single node.
TEST(XPath, Selections) {
  IXMLDocumentPtr doc = xmltest::Parse(kSystem);
  IXMLNodePtr system = doc->DocumentElement();
  // Item counts from 0 while a position in a path counts from 1, so this is the node that
  // battery[2] selects.
  IXMLNodePtr battery2 = system->ChildNodes()->Item(1);
  IXMLNodePtr string311 = doc->SelectSingleNode("//string[@n=311]");
  struct Case {
    IXMLNodePtr from;
    const char* path;
    const char* selected;
  } cases[] = {
      {system, "battery", "battery|1 battery|2 battery|3"},
      {system, "battery[2]", "battery|2"},
      {system, "battery[ 2 ]", "battery|2"},
      {system, "battery[4]", ""},
      {system, "battery[@number=1]", "battery|1"},
      {system, "battery[@number='1']", "battery|1"},
      {system, "battery[@number = \"2\"]", "battery|2"},
      {system, "battery[@number]", "battery|1 battery|2"},
      {system, "battery[@colour]", "battery|2"},
      {system, "battery[@colour='']", "battery|2"},
      {system, "battery[@size]", ""},
      {system, "battery[string=x]", "battery|1"},  // the first string's first text
      {system, "battery[string='y']", "battery|2"},
      {system, "battery[note]", "battery|2"},
      {system, "battery[string=*]", "battery|1 battery|2 battery|3"},
      {system, "battery[string/string=x]", "battery|3"},
      {string311, "/system/battery", "battery|1 battery|2 battery|3"},
      {doc, "/system/battery", "battery|1 battery|2 battery|3"},
      {doc, "system/battery/string", "string|11 string|12 string|21 string|31"},
      {doc, "//string", "string|11 string|12 string|21 string|31 string|311"},
      {battery2, "//string", "string|11 string|12 string|21 string|31 string|311"},
      {system, "battery//string", "string|11 string|12 string|21 string|31 string|311"},
      {system, "battery/*", "string|11 string|12 string|21 note|t string|31"},
      {system, "*/string[1]", "string|11 string|21 string|31"},
      {system, "//string[2]", "string|12"},  // the position among everything collected
      {battery2, "..", "system|s"},
      {battery2, ".", "battery|2"},
      {battery2, "./string", "string|21"},
      {battery2, "../battery[3]/string/string", "string|311"},
      {system, "..", "#document|"},
      {doc, "..", ""},
      {battery2, "@number", "number|2"},
      {battery2, "@*", "n|2 number|2 colour|"},
      {system, "//@number", "number|1 number|2"},
      {system, "battery/@number", "number|1 number|2"},
      {system, "battery[1]/string/@n", "n|11 n|12"},
      {system, "", ""},
      {system, "nothing", ""},
      {system, "battery[last()]", ""},  // no functions: a name that matches nothing
  };
  for (const Case& c : cases) EXPECT_EQ(Selected(c.from->SelectNodes(c.path)), c.selected) << c.path;

  // battery/string matches 11, 12, 21 and 31; the single-node call gives the first.
  EXPECT_EQ(system->SelectSingleNode("battery/string")->GetAttribute("n"), "11");
  EXPECT_EQ(system->SelectSingleNode("absent"), nullptr);
  EXPECT_EQ(system->SelectSingleElement("battery/@number"), nullptr);  // not an element
  EXPECT_EQ(system->FindNode("battery[3]")->GetAttribute("n"), "3");
  IXMLElementPtr created = battery2->SelectSingleElementCreate("limits");
  EXPECT_EQ(created->ParentNode(), battery2);
  EXPECT_EQ(battery2->SelectSingleElementCreate("limits"), created);
}

// A malformed path must raise EXMLXPath with the exact message. Positions count from 1, and an
// empty last step is reported one past the end: a// has three characters and gives position 4.
TEST(XPath, MalformedExpressions) {
  IXMLDocumentPtr doc = xmltest::Parse(kSystem);
  IXMLNodePtr system = doc->DocumentElement();
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"battery[0]", "Invalid predicate [0]"},
      {"battery[-1]", "Invalid predicate [-1]"},
      {"a//", "Empty element at position 4"},
      {"/", "Empty element at position 2"},
      {"a/", "Empty element at position 3"},
      {"battery[1", "Invalid syntax at position 9"},
      {"a]", "Invalid syntax at position 2"},
      {"a/bc]/d", "Invalid syntax at position 3"},
  };
  for (const Case& c : cases) {
    // A try block instead of EXPECT_THROW, because the message is compared too; the line after the
    // call is reached only when nothing was thrown.
    try {
      system->SelectNodes(c.path);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const EXMLXPath& e) {
      EXPECT_STREQ(e.what(), c.message) << c.path;
    }
    EXPECT_THROW(system->SelectSingleNode(c.path), EXMLXPath) << c.path;
  }
}

namespace {

// Documents on which the subset means what XPath means: at most one "t" child per element, holding
// one text, so that [t='x'] tests the same text in both.
std::string GeneratedDocument(std::mt19937& random, int& next) {
  std::function<std::string(int)> element = [&](int depth) {
    static const char* names[] = {"a", "b", "c"};
    std::string name = depth == 0 ? "r" : names[random() % 3];
    // The number is taken before the children are generated, so n rises in document order and
    // identifies one element. The t children get no n.
    std::string xml = "<" + name + " n=\"" + std::to_string(next++) + "\"";
    if (random() % 3 == 0) xml += std::string(" k=\"v") + static_cast<char>('1' + random() % 2) + "\"";
    xml += ">";
    if (random() % 3 == 0) xml += std::string("<t>") + (random() % 2 ? "x" : "y") + "</t>";
    // Depth 4 ends the recursion, which leaves room for the longest path in the test below,
    // /r/b/c/a/b, whose last step lies at depth 4.
    int children = depth >= 4 ? 0 : static_cast<int>(random() % 4);
    for (int i = 0; i < children; ++i) xml += element(depth + 1);
    return xml + "</" + name + ">";
  };
  return element(0);
}

}  // namespace

TEST(XPath, AgreesWithXmlstarlet) {
  QM_REQUIRE_TOOL("xmlstarlet");
  // Expressions whose meaning the subset shares with XPath (no position after "//", no ".." on
  // siblings, no "//" after "//").
  const char* paths[] = {"/r/a", "/r/*", "//a", "//b/c", "/r/a/b", "//a[@k]", "//c[@k='v1']",
                         "/r/a[2]", "/r/*[1]", "/r/*/b[1]", "//c/@n", "//@k", "/r//c", "//a[t='x']",
                         "//b[t]", "//*[@k=\"v2\"]/@k", "/r/.", "//t", "/r/b/c/a/b"};
  qmtest::TempDir dir;
  // mt19937 yields the same sequence for a given seed on every platform, so the 25 documents are
  // the same in each run.
  std::mt19937 random(20240611);
  for (int round = 0; round < 25; ++round) {
    int next = 0;
    std::string xml = GeneratedDocument(random, next);
    std::string file = (dir / "doc.xml").string();
    qmtest::WriteFile(file, xml);
    // One run of the tool answers the whole list of paths, with one template per path. Each
    // template first prints a ### line, so a path without matches still leaves its empty group and
    // the groups stay aligned with paths.
    std::string command = "xmlstarlet sel";
    for (const char* path : paths) {
      std::string p(path);
      // Looks at the first character of the last step: //c/@n ends in an attribute, //a[@k] in an
      // element. The concat below then prints the same text as Selected, name|value or name|n.
      bool attribute = p[p.rfind('/') + 1] == '@';
      command += " -t -o '###' -n -m " + qmtest::ShellQuote(path) + " -v " +
                 qmtest::ShellQuote(attribute ? "concat(name(),'|',.)" : "concat(name(),'|',string(@n))") + " -n";
    }
    auto r = qmtest::Run(command + " " + qmtest::ShellQuote(file));
    // Multisets ignore the order but keep duplicates, so a node selected twice by mistake still
    // shows.
    std::vector<std::multiset<std::string>> expected;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line == "###")
        expected.emplace_back();
      else
        expected.back().insert(line);
    }
    // Has to be fatal, since expected[i] is read below for each path.
    ASSERT_EQ(expected.size(), std::size(paths)) << r.output;
    IXMLDocumentPtr doc = xmltest::Parse(xml);
    // The same nodes; the order differs where a step has several context nodes (XPath sorts
    // into document order, the subset keeps the order of the contexts), which the table of
    // selections above covers.
    for (size_t i = 0; i < std::size(paths); ++i) {
      std::multiset<std::string> selected;
      // Splitting at blanks works because no generated name or value holds one.
      std::istringstream words(Selected(doc->SelectNodes(paths[i])));
      for (std::string word; words >> word;) selected.insert(word);
      EXPECT_EQ(selected, expected[i]) << paths[i] << " in " << xml;
    }
  }
}
