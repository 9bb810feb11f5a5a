#include "lib/crashreport/qixReportView.h"

namespace qix {

namespace {

bool IsThreadSection(const std::u16string& name) { return name.find(u'$') != std::u16string::npos; }

// 1 plus the thread sections that follow the first one.
int ThreadSectionCount(IQEFields& sections) {
  const int n = sections.GetItemCount();
  if (n < 2) return 1;
  int t = 1;
  while (t < n && IsThreadSection(sections.GetItem(t))) ++t;
  return t;
}

}  // namespace

bool IsLeakReport(IQEFields& header) {
  return header.GetItemCount() > 0 && header.GetItem(0) == u"allocation number";
}

std::vector<std::u16string> ReportTabNames(IQEFields& header, IQEFields& sections) {
  std::vector<std::u16string> names;
  const int n = sections.GetItemCount();
  if (!IsLeakReport(header)) {
    names = {u"general", u"call stack"};
  } else {
    names = {n > 0 && sections.GetItem(0) == u"memory dump" ? u"memory dump" : u"call stack"};
  }
  if (n > 1 && IsThreadSection(sections.GetItem(1))) names.back() += u"s";
  int i = 1;
  while (i < n && IsThreadSection(sections.GetItem(i))) ++i;
  for (; i < n; ++i) {
    std::u16string name = sections.GetItem(i);
    if (name == u"cpu registers") name = u"cpu regs";
    if (name == u"disassembling") name = u"disasm";
    names.push_back(name);
  }
  return names;
}

std::u16string ReportTabText(IQEFields& header, IQEFields& sections, int selection) {
  if (selection < 0) return {};
  const int index = selection + (IsLeakReport(header) ? 1 : 0);
  const int n = sections.GetItemCount();
  const bool memoryFirst = n > 0 && sections.GetItem(0) == u"memory dump";
  std::u16string text;
  if (index == 0) {
    for (int i = 0; i < header.GetItemCount(); ++i) {
      if (i) text += u"\r\n";
      const std::u16string name = header.GetItem(i);
      text += name + u"\t" + header.GetContent(name);
    }
    return text;
  }
  const int t = ThreadSectionCount(sections);
  if (index == 1 && !memoryFirst) {
    for (int i = 0; i < t && i < n; ++i) {
      if (i) text += u"\r\n\r\n";
      const std::u16string name = sections.GetItem(i);
      text += u">> " + name + u"\r\n" + sections.GetContent(name);
    }
    return text;
  }
  const int s = index + t - 2;
  if (s < 0 || s >= n) return {};
  return sections.GetContent(sections.GetItem(s));
}

}  // namespace qix
