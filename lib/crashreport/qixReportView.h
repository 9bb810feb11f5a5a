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
std::u16string ReportTabText(IQEFields& header, IQEFields& sections, int selection);

}  // namespace qix
