#pragma once

#include <regex>
#include <string>

namespace qixtest {

// A thread's heading carries " <priority:N>" when its nice value is not 0, so a suite started
// under `nice` (a shared CI machine) names every thread so. Tests that look for a heading's text
// read the report without that tag.
inline std::string WithoutPriorityTags(const std::string& report) {
  static const std::regex tag(" <priority:-?[0-9]+>");
  return std::regex_replace(report, tag, "");
}

}  // namespace qixtest
