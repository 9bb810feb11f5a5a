// The details tabs of the exception dialog: tab names of real reports, and how each kind of text
// becomes columns and rows.

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixReportView.h"
#include "lib/crashreport/qixStrings.h"

namespace qix {
namespace {

// Builds a header or section list from pairs of name and content. The order of the pairs matters,
// because the tabs follow the order of the sections.
std::shared_ptr<IQEFields> Fields(std::vector<std::pair<std::u16string, std::u16string>> items) {
  auto f = std::make_shared<TIQEFields>();
  f->AcceptData();
  for (auto& [name, content] : items) f->Add(name, content);
  return f;
}

// Cuts one row into its cells by the view's columns. at() throws on a missing row, so a short list
// fails the test instead of being read past its end.
std::vector<std::u16string> Cells(const TQETabView& v, size_t row) { return ListCells(v, v.items.at(row)); }

TEST(ReportView, TabNamesOfNormalLeakAndEmptyReports) {
  // The header's fields tell the two kinds of report apart: the one with "allocation number" is
  // treated as a leak and gets no "general" tab.
  auto normalHeader = Fields({{u"date/time", u"now"}, {u"exception message", u"boom."}});
  auto leakHeader = Fields({{u"allocation number", u"12"}});
  // Thread sections share one tab, called "call stacks" if there are two and "call stack" if there
  // is none. That tab is missing from the leak that has a memory dump. Two long section names are
  // shortened: "cpu registers" to "cpu regs" and "disassembling" to "disasm".
  struct Case {
    const char* name;
    std::shared_ptr<IQEFields> header, sections;
    std::vector<std::u16string> tabs;
  } cases[] = {
      {"no sections", normalHeader, Fields({}), {u"general", u"call stack"}},
      {"threads, registers, disassembling", normalHeader,
       Fields({{u"main thread ($1)", u"a"}, {u"worker ($2)", u"b"}, {u"modules", u"m"}, {u"cpu registers", u"r"},
               {u"disassembling", u"d"}}),
       {u"general", u"call stacks", u"modules", u"cpu regs", u"disasm"}},
      {"leak with a memory dump", leakHeader, Fields({{u"memory dump", u"x"}, {u"modules", u"m"}}),
       {u"memory dump", u"modules"}},
      {"leak without sections", leakHeader, Fields({}), {u"call stack"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportTabNames(*c.header, *c.sections), c.tabs);
  }
  // The call-stack tab joins the thread sections; later tabs show one section each.
  auto sections = Fields({{u"main thread ($1)", u"a"}, {u"worker ($2)", u"b"}, {u"modules", u"m"}});
  EXPECT_EQ(ReportTabText(*normalHeader, *sections, 0), u"date/time\tnow\r\nexception message\tboom.");
  // Each section's name goes in front of its text as a ">> " line, and a blank line separates two
  // threads.
  EXPECT_EQ(ReportTabText(*normalHeader, *sections, 1), u">> main thread ($1)\r\na\r\n\r\n>> worker ($2)\r\nb");
  std::u16string name;
  EXPECT_EQ(ReportTabText(*normalHeader, *sections, 2, nullptr, &name), u"m");
  EXPECT_EQ(name, u"modules");
  // An index after the last tab gives an empty text and no failure.
  EXPECT_EQ(ReportTabText(*normalHeader, *sections, 3), u"");
  // A leak report's first tab is its index 1.
  auto leakSections = Fields({{u"memory dump", u"x"}, {u"modules", u"m"}});
  int index = 0;
  EXPECT_EQ(ReportTabText(*leakHeader, *leakSections, 0, &index, &name), u"x");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(name, u"memory dump");
}

TEST(ReportView, TabsOfARealReport) {
  // The exception is handed over as an exception_ptr, so the test needs no throw of its own.
  auto e = CreateExceptionObject(etNormal, nullptr, 0, true, 0, 0, 0, nullptr, nullptr, esManual, nullptr, 0, {},
                                 true, std::make_exception_ptr(std::runtime_error("real")));
  e->Settings().SetPropStr("Plugins", u"");
  auto tabs = ReportTabNames(*e->GetBugReportHeader(), *e->GetBugReportSections());
  ASSERT_GE(tabs.size(), 2u);
  EXPECT_EQ(tabs[0], u"general");
  auto general = PrepareTabView(ReportTabText(*e->GetBugReportHeader(), *e->GetBugReportSections(), 0), 0, u"");
  ASSERT_TRUE(general.list);
  EXPECT_EQ(general.columns.size(), 2u);
  bool found = false;
  // The place of the message among the header rows is not fixed, so all rows are searched. The
  // full stop after "real" was added by the report.
  for (size_t i = 0; i < general.items.size(); ++i)
    found |= Cells(general, i) == std::vector<std::u16string>{u"exception message", u"real."};
  EXPECT_TRUE(found);
}

TEST(ReportView, ProcessesColumnsFollowTheirBoundaries) {
  // Columns of the processes section by their number; two spaces in every line make one boundary.
  struct Case {
    std::u16string text;
    size_t columns;
  } cases[] = {
      {u"0001  init     normal  /sbin/init\r\n0002  bash     normal  /bin/bash\r\n0003  sshd     high    /usr/sbin/sshd", 4},
      {u"0001  init     0  normal  /sbin/init\r\n0002  bash     1  normal  /bin/bash\r\n0003  sshd     0  high    /usr/sbin/sshd", 5},
      {u"0001  init  /sbin/init\r\n0002  bash  /bin/bash\r\n0003  sshd  /usr/sbin/sshd", 0},
  };
  // Lines that split into four or five fields become a list. Three fields are not accepted as a
  // process table: the view then has no columns and is not a list.
  for (const Case& c : cases) {
    auto v = PrepareTabView(c.text, 4, u"processes");
    EXPECT_EQ(v.columns.size(), c.columns);
    EXPECT_EQ(v.list, c.columns > 0);
    if (c.columns == 4) {
      EXPECT_EQ(Cells(v, 1), (std::vector<std::u16string>{u"0002", u"bash", u"normal", u"/bin/bash"}));
      EXPECT_TRUE(v.columns[0].upperCase);
    }
  }
  std::vector<std::u16string> lines{u"ab  cd", u"ef  gh", u"ij  kl"};
  // 4 is where the second field starts, after two letters and two blanks.
  EXPECT_EQ(FindBoundaries(lines, true), std::vector<int>{4});
  // Two lines cannot confirm a separator under the multiple-lines rule; a title line takes no part.
  std::vector<std::u16string> two{u"ab  cd", u">> title line", u"ef  gh"};
  // Without the title two lines are left. That is too few when the second argument is true, but
  // enough to find the boundary at 4 when it is false.
  EXPECT_EQ(FindBoundaries(two, true), std::vector<int>{});
  EXPECT_EQ(FindBoundaries(two, false), std::vector<int>{4});
}

TEST(ReportView, CallStackColumnsWithRelativeAddressesLinesAndFunctions) {
  const std::u16string text =
      u">> main thread ($1):\r\n"
      u"0000555500001000 +1a0 quellmark  main.cpp    120 +3 main\r\n"
      u"0000555500002000 +2b  quellmark  control.cpp 45  +0 TQMControl::Run\r\n"
      u"\r\n"
      u">> worker ($2):\r\n"
      u"00007f0000003000 +10  libc.so.6  clone";
  auto v = PrepareTabView(text, 1, u"");
  ASSERT_TRUE(v.list);
  std::vector<std::u16string> captions;
  for (auto& c : v.columns) captions.push_back(c.caption);
  EXPECT_EQ(captions, (std::vector<std::u16string>{u"address", u"rel.", u"module", u"unit", u"line", u"rel.",
                                                   u"function"}));
  // Hexadecimal columns are shown in capitals, so "+2b" turns into "+2B", while module and
  // function names keep their case.
  EXPECT_TRUE(v.columns[1].upperCase && v.columns[1].rightAligned);
  EXPECT_TRUE(v.columns[4].rightAligned);
  // Two titles, three stack lines and the empty row between the threads make six.
  ASSERT_EQ(v.items.size(), 6u);
  EXPECT_TRUE(v.items[0].title);
  EXPECT_EQ(v.items[0].forceColor, kWhite);
  EXPECT_EQ(Cells(v, 0)[0], u">>");
  EXPECT_EQ(Cells(v, 2), (std::vector<std::u16string>{u"0000555500002000", u"+2B", u"quellmark", u"control.cpp",
                                                      u"45", u"+0", u"TQMControl::Run"}));
  EXPECT_FALSE(v.items[3].title);  // the empty row after data
  EXPECT_TRUE(v.items[4].title);   // the next thread's name
  // The worker's piece has no lines: its last column is its function.
  auto worker = Cells(v, 5);
  EXPECT_EQ(worker[0], u"00007F0000003000");
  // The worker's line has four fields, yet its function stands in cell 6 and not in cell 3: the
  // fields are placed by their meaning, under the captions of the longer lines.
  EXPECT_EQ(worker[6], u"clone");
}

TEST(ReportView, DisassemblyMarksTheCurrentInstruction) {
  const std::u16string text =
      u"00401000      push rbp              ; entry\r\n"
      u"00401001   >  mov rax, [rbx]       ; --abcdefghijklmnopqrstuvwxyzx\r\n"
      u"00401004      ret";
  auto v = PrepareTabView(text, 5, u"disassembling");
  ASSERT_TRUE(v.list);
  EXPECT_TRUE(v.monospaced);
  EXPECT_EQ(v.columns.size(), 4u);  // the ">" at 12 makes a line column
  EXPECT_EQ(v.items[1].forceColor, kLightRed);
  EXPECT_EQ(v.items[0].forceColor, 0u);
  // An ordinary note is moved out of the code into the last column.
  EXPECT_EQ(Cells(v, 0)[3], u"; entry");
  // The marker's place keeps the indent; a "; --" note stays in the code, less its 28 characters.
  EXPECT_EQ(Cells(v, 1)[2], u"\u00A0  mov rax, [rbx]       ; x");
  // The note's "--" and the 26 letters make up the 28 characters that are dropped, so just the
  // final "x" stays, in the code cell. The note's own column is empty for this row.
  EXPECT_EQ(Cells(v, 1)[3], u"");
}

TEST(ReportView, AutomaticTablesTakeHeadersFromACaretAndKeepAmpersands) {
  // The first row turns into captions and its "^" is cut off, which leaves two rows of data.
  auto v = PrepareTabView(u"^name\t value\r\nR&D\t12\r\nsales\t3", 6, u"custom");
  ASSERT_TRUE(v.list);
  EXPECT_TRUE(v.headers);
  ASSERT_EQ(v.columns.size(), 2u);
  EXPECT_EQ(v.columns[0].caption, u"name");
  EXPECT_FALSE(v.columns[0].upperCase);  // the "^" marks the header row
  // Both values below this caption, 12 and 3, are numbers, which puts the column on the right.
  EXPECT_TRUE(v.columns[1].rightAligned);
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(Cells(v, 0), (std::vector<std::u16string>{u"R&D", u"12"}));
  // A text of long lines is no table.
  EXPECT_FALSE(PrepareTabView(std::u16string(90, u'x') + u"\r\n" + std::u16string(90, u'y'), 6, u"notes").list);
  // Monospaced "+" and "!" rows get their colours.
  auto diff = PrepareTabView(u"!first\r\n+added\r\n-removed", 6, u"changes");
  ASSERT_TRUE(diff.list);
  // The "!" sets the colour and is then taken off the text.
  EXPECT_EQ(diff.items[0].captions, u"first");
  EXPECT_EQ(diff.items[0].forceColor, kLightPink);
  EXPECT_EQ(diff.items[1].forceColor, kLightBlue);
}

TEST(ReportView, CellColours) {
  TQEListItem plain, red{u"", kLightRed, false}, separator{u"", kWhite, true};
  // In a list of several columns, plain cells are blue, white or pink by their column; a list of
  // one column stays white. A selected cell is darker by hex 10 in each colour part, so kLightRed
  // becomes kLightRed - 0x101010. The separator stays white even when selected. With 8 bits the
  // colours are fixed values instead, such as 0xFF for red and 0x80 for red selected.
  struct Case {
    TQEListItem item;
    int column, columns;
    bool selected;
    int bits;
    uint32_t colour;
  } cases[] = {
      {plain, 0, 4, false, 24, kLightBlue}, {plain, 1, 4, false, 24, kWhite}, {plain, 2, 4, false, 24, kLightPink},
      {plain, 0, 1, false, 24, kWhite},     {plain, 0, 4, true, 24, kLightBlue - 0x101010},
      {red, 3, 4, true, 24, kLightRed - 0x101010}, {separator, 0, 4, true, 24, kWhite},
      {red, 0, 4, false, 8, 0xFF},          {red, 0, 4, true, 8, 0x80},     {plain, 2, 4, false, 8, 0xFFFF80},
      {plain, 0, 4, true, 8, 0x8080},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CellColor(c.item, c.column, c.columns, c.selected, c.bits), c.colour)
        << c.column << " " << c.selected << " " << c.bits;
}

}  // namespace
}  // namespace qix
