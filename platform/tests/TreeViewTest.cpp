// The tree of text nodes and its text form, the hardware tree file: depth rules on reading, exact
// bytes on writing, files, and a seeded fuzz of the reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/Controls.h"
#include "platform/Exceptions.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {

using Shape = std::vector<std::pair<int, std::string>>;  // (level, text) in depth-first order

// Level and text in depth-first order describe a tree completely, so two trees with equal shapes
// have the same structure. Expansion is not part of it.
Shape ShapeOf(const TTreeViewBase& tree) {
  Shape out;
  for (const TTreeNode* n : tree.Nodes()) out.emplace_back(n->Level(), n->Text());
  return out;
}

// The hardware tree of a small search, built through the control.
void BuildSearchTree(TTreeViewBase& tree) {
  // Nodes are added in depth-first order, eight in all, from PC at level 0 down to the channels at
  // level 4. Other tests rely on that count and on this order.
  TTreeNode* pc = tree.AddChild(nullptr, "PC");
  TTreeNode* port = tree.AddChild(pc, "Port 2");
  TTreeNode* ctrl = tree.AddChild(port, "Ctrl 1");
  TTreeNode* cu = tree.AddChild(ctrl, "DCM 0 ( v01.01 )");
  tree.AddChild(cu, "Chan 1 ( Current & volt free )");
  TTreeNode* dcm = tree.AddChild(ctrl, "DCM 1 ( v02.20 )");
  tree.AddChild(dcm, "Chan 1 ( V & IR )");
  tree.AddChild(pc, "Port 3");
}

}  // namespace

TEST(TreeView, ReadingFollowsTheDepthRules) {
  const struct {
    const char* name;
    std::string text;
    Shape shape;
  } cases[] = {
      {"empty file", "", {}},
      {"tabs, CR LF",
       "PC\r\n\tPort 2\r\n\t\tCtrl 1\r\n\tPort 3\r\n",
       {{0, "PC"}, {1, "Port 2"}, {2, "Ctrl 1"}, {1, "Port 3"}}},
      {"blanks as indentation, LF",
       "PC\n Port 2\n  Ctrl 1\n   DCM 0\n Port 3\n",
       {{0, "PC"}, {1, "Port 2"}, {2, "Ctrl 1"}, {3, "DCM 0"}, {1, "Port 3"}}},
      {"tab and blank mixed count one level each", "A\n\tB\n \tC\n\t D\n", {{0, "A"}, {1, "B"}, {2, "C"}, {2, "D"}}},
      {"shallower by two goes to the ancestor's sibling",
       "A\n\tB\n\t\tC\n\tD\nE\n",
       {{0, "A"}, {1, "B"}, {2, "C"}, {1, "D"}, {0, "E"}}},
      {"CR line ends, no line end at the end", "A\r\tB\r\tC", {{0, "A"}, {1, "B"}, {1, "C"}}},
      {"an empty line is a node with an empty text", "A\r\n\r\n\tB\r\n", {{0, "A"}, {0, ""}, {1, "B"}}},
      {"trailing blanks stay in the text", "A \r\n\tB  \r\n", {{0, "A "}, {1, "B  "}}},
      {"Windows-1252 bytes become UTF-8", "Temp \xB0" "C\r\n\t\x80 5\r\n", {{0, "Temp \xC2\xB0" "C"}, {1, "\xE2\x82\xAC 5"}}},
  };
  // Each case loads into a fresh tree, so no nodes of an earlier case can hide a mistake.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTreeViewBase tree;
    tree.LoadFromText(c.text);
    EXPECT_EQ(ShapeOf(tree), c.shape);
    if (!c.shape.empty()) {
      EXPECT_EQ(tree.RootCount(), static_cast<int>(std::count_if(c.shape.begin(), c.shape.end(),
                                                                   [](const auto& n) { return n.first == 0; })));
    }
  }
}

// A line may be at most one level deeper than the line just before it. In the third case D has
// level 2 and follows C at level 0, so it is refused although B stood at level 1 earlier.
TEST(TreeView, AJumpOfTwoLevelsIsRejectedAndTheTreeKeepsItsNodes) {
  const struct {
    const char* name;
    std::string text;
    std::string where;
  } cases[] = {
      {"two tabs after a root", "PC\r\n\t\tCtrl 1\r\n", "line 2"},
      {"three blanks after level 1", "PC\n Port 2\n    Ctrl 1\n", "line 3"},
      {"a jump after a shallower line", "A\n\tB\nC\n\t\tD\n", "line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTreeViewBase tree;
    BuildSearchTree(tree);
    // Loading must be all or nothing: the lines before the bad one are valid, yet none of them may
    // replace the nodes already there.
    const Shape before = ShapeOf(tree);
    try {
      tree.LoadFromText(c.text);
      ADD_FAILURE() << "no error";
    } catch (const ETreeFileError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid level"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
    EXPECT_EQ(ShapeOf(tree), before);
  }
}

TEST(TreeView, WritesTabsCrLfAndWindows1252WithoutBom) {
  TTreeViewBase empty;
  EXPECT_EQ(empty.SaveToText(), "");

  TTreeViewBase tree;
  BuildSearchTree(tree);
  // The literals are split before the C because it is a hex digit and would otherwise be read as
  // part of the escape.
  tree.AddChild(tree.Root(0), "25 \xC2\xB0" "C \xCE\xA9");  // Ω has no Windows-1252 byte
  // One tab per level. The degree sign shrinks from two UTF-8 bytes to the single byte B0, and the
  // omega becomes a question mark, so this text does not read back as it was.
  EXPECT_EQ(tree.SaveToText(),
            "PC\r\n"
            "\tPort 2\r\n"
            "\t\tCtrl 1\r\n"
            "\t\t\tDCM 0 ( v01.01 )\r\n"
            "\t\t\t\tChan 1 ( Current & volt free )\r\n"
            "\t\t\tDCM 1 ( v02.20 )\r\n"
            "\t\t\t\tChan 1 ( V & IR )\r\n"
            "\tPort 3\r\n"
            "\t25 \xB0" "C ?\r\n");
}

// A line break would make one node into two lines, and a leading blank or tab would count as a
// level.
TEST(TreeView, TextsThatWouldReadBackOtherwiseAreRefused) {
  for (const char* text : {"two\r\nlines", "line\nbreak", " leading blank", "\tleading tab"}) {
    SCOPED_TRACE(text);
    TTreeViewBase tree;
    // The text sits at level 1, so " leading blank" would be written after one tab and read back
    // at level 2, directly below a level 0 line.
    tree.AddChild(tree.AddChild(nullptr, "PC"), text);
    EXPECT_THROW(tree.SaveToText(), ETreeFileError);
    qmtest::TempDir dir;
    std::string error;
    // Saving to a file reports the same refusal through its result and the error text instead of
    // throwing, and leaves no file behind.
    EXPECT_FALSE(tree.SaveToFile(dir / "HardwareTree.tvt", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "HardwareTree.tvt"));
  }
}

TEST(TreeView, FileRoundTrip) {
  qmtest::TempDir dir;
  TTreeViewBase tree;
  BuildSearchTree(tree);
  ASSERT_TRUE(tree.SaveToFile(dir / "HardwareTree.tvt"));
  TTreeViewBase read;
  read.LoadFromFile(dir / "HardwareTree.tvt");
  EXPECT_EQ(ShapeOf(read), ShapeOf(tree));
  // The file holds exactly the bytes of the text form, with no line end translated on the way.
  EXPECT_EQ(qmtest::ReadFile(dir / "HardwareTree.tvt"), tree.SaveToText());

  // An empty tree is an empty file, and reads back empty.
  TTreeViewBase empty;
  ASSERT_TRUE(empty.SaveToFile(dir / "empty.tvt"));
  EXPECT_EQ(qmtest::ReadFile(dir / "empty.tvt"), "");
  // The tree still holds the nodes of the first file, so a root count of 0 also shows that loading
  // replaces them.
  read.LoadFromFile(dir / "empty.tvt");
  EXPECT_EQ(read.RootCount(), 0);

  // Failures are reported in two ways: loading throws, while saving returns false and fills in the
  // error.
  EXPECT_THROW(read.LoadFromFile(dir / "missing.tvt"), ETreeFileError);
  std::string error;
  EXPECT_FALSE(tree.SaveToFile(dir / "no" / "folder" / "x.tvt", &error));
  EXPECT_FALSE(error.empty());
}

TEST(TreeView, ExpandingAndClearingAreAnnounced) {
  TTreeViewBase tree;
  int changes = 0;
  tree.SetOnChanged([&](TControlBase&) { ++changes; });
  BuildSearchTree(tree);
  // One announcement for each of the eight nodes added.
  EXPECT_EQ(changes, 8);
  tree.FullExpand();
  for (const TTreeNode* n : tree.Nodes()) EXPECT_TRUE(n->Expanded()) << n->Text();
  // With false only the node itself collapses; its child Port 2 stays expanded below it.
  tree.Root(0)->Collapse(false);
  EXPECT_FALSE(tree.Root(0)->Expanded());
  EXPECT_TRUE(tree.Root(0)->Item(0)->Expanded());
  tree.Clear();
  EXPECT_EQ(tree.Count(), 0);
  // The eight additions plus three for FullExpand, Collapse and Clear: expanding eight nodes is
  // not announced node by node.
  EXPECT_EQ(changes, 11);
  TTreeViewBase other;
  TTreeNode* foreign = other.AddChild(nullptr, "x");
  // A parent has to belong to the tree it is passed to.
  EXPECT_THROW(tree.AddChild(foreign, "y"), EAssertionFailed);
}

// Random bytes of the characters that matter to the reader: whatever it is given, it either reads a
// tree that writes and reads back to the same shape, or refuses with ETreeFileError.
TEST(TreeView, FuzzedInputReadsBackOrIsRefused) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240314);
  // Tabs, blanks and line feeds are repeated to make them more frequent, which gives many short
  // lines with varied indentation. The three high bytes all have a Windows-1252 meaning, so they
  // survive the way to UTF-8 and back.
  const std::string alphabet = std::string("\t\t\t   \r\n\n\n") + "abcPC 0( )" + "\xB0\xE9\x80";
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 120, '\0');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    TTreeViewBase tree;
    try {
      tree.LoadFromText(text);
    } catch (const ETreeFileError&) {
      continue;
    }
    ++accepted;
    TTreeViewBase again;
    // Whatever the reader accepted must also be writable: an exception from SaveToText fails here
    // too, since it runs inside the same assertion.
    ASSERT_NO_THROW(again.LoadFromText(tree.SaveToText())) << testing::PrintToString(text);
    ASSERT_EQ(ShapeOf(again), ShapeOf(tree)) << testing::PrintToString(text);
  }
  // Without this the test would also pass if the reader refused every input and nothing was ever
  // compared.
  EXPECT_GT(accepted, 100);
}
