#pragma once
// The details of the exception dialog: which tabs a bug report gets and the text each tab shows.
// Threads: any; the field lists lock themselves.

#include <string>
#include <vector>

#include "lib/crashreport/qixExcept.h"

namespace qix {

// A leak report: its first header field is "allocation number" (it has no "general" tab).
bool IsLeakReport(IQEFields& header);
// The tab names of a report: "general", "call stack" (or "call stacks" with several threads), then
// the sections after the thread sections ("cpu regs", "disasm" for the long names).
std::vector<std::u16string> ReportTabNames(IQEFields& header, IQEFields& sections);
// The text of the tab at `selection` (a leak report's tabs start after "general"); empty outside.
// `index` receives the tab's index counted with "general", `sectionName` the section it shows.
std::u16string ReportTabText(IQEFields& header, IQEFields& sections, int selection, int* index = nullptr,
                             std::u16string* sectionName = nullptr);

// How a tab shows its text: a list with columns found in the fixed-width text, or the text itself.
struct TQEListColumn {
  std::u16string caption;
  bool rightAligned = false;
  bool upperCase = false;
};
struct TQEListItem {
  std::u16string captions;   // the row's cells separated by TAB
  uint32_t forceColor = 0;   // 0x00BBGGRR, 0 for none
  bool title = false;        // a title row
};
struct TQETabView {
  bool list = false;  // false: the read-only text
  bool monospaced = false, headers = true;
  std::vector<TQEListColumn> columns;
  std::vector<TQEListItem> items;
  std::u16string text;
};
// Colours of the list.
inline constexpr uint32_t kLightBlue = 0xFFF8F0, kLightPink = 0xF4F4FF, kLightRed = 0xD0D0FF, kWhite = 0xFFFFFF;

// The view of a tab's text: `index` counted with "general" (0 the header, 1 the call stacks),
// `sectionName` the section it shows.
TQETabView PrepareTabView(const std::u16string& text, int index, const std::u16string& sectionName);
// The cells of a row as the list shows them: a ">>" row is one cell ">>", cells trimmed, upper-case
// columns upper-cased.
std::vector<std::u16string> ListCells(const TQETabView& view, const TQEListItem& item);
// The fill of a cell (0x00BBGGRR) on a screen of that colour depth.
uint32_t CellColor(const TQEListItem& item, int column, int columnCount, bool selected, int bitsPerPixel);
// Column boundaries of a text (1-based positions); the characters at accepted positions become
// spaces in `lines`. Title lines (">>") take no part.
std::vector<int> FindBoundaries(std::vector<std::u16string>& lines, bool multipleLines);

}  // namespace qix
