#pragma once
// Data files for the history viewer's tests, written by the grid's own writer: history years,
// discharge and surveillance recordings, with readings set per row and data set where a test needs
// them.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "core/files/tests/DataFileTestData.h"
#include "platform/Format.h"

namespace histtest {

using dftest::Config;
using dftest::FileBuilder;

// A file of one data set per entry of `when` (dates, times or both); `fill` may then change cells
// (row, the data set's first column, its index).
inline void Write(const std::filesystem::path& aFile, const std::vector<std::string>& aWhen,
                  const std::vector<std::string>& aRows = Config(),
                  const std::function<void(TQMDataGrid& g, int aSet, int aCol)>& aFill = {}) {
  FileBuilder b(aRows);
  for (const std::string& w : aWhen) b.Add(w);
  if (aFill)
    for (int k = 0; k < static_cast<int>(aWhen.size()); ++k) aFill(b.g, k, 29 + 7 * k);
  b.Write(aFile);
}

// Consecutive days from a date, leaving out the offsets in `skip`.
inline std::vector<std::string> Days(TDateTime aFirst, int aCount, const std::set<int>& aSkip = {}) {
  std::vector<std::string> out;
  for (int d = 0; d < aCount; ++d)
    if (!aSkip.count(d)) out.push_back(TDataSet::FormatDate(aFirst + d));
  return out;
}

// Times of one day and the next, every aStep seconds from aFirst ("d/m/yyyy hh:nn:ss").
inline std::vector<std::string> Times(TDateTime aFirst, int aCount, int aStep) {
  std::vector<std::string> out;
  for (int i = 0; i < aCount; ++i)
    out.push_back(plat::FormatDateTime("d/m/yyyy hh:nn:ss", aFirst + i * aStep / 86400.0));
  return out;
}

// A clamp and one string of two DCMs whose first channels measure ripple: the ripple series sums
// both.
inline std::vector<std::string> TwoRippleDcms() {
  return {
      "1,1,1,0,1,C,1,,1,,,,Bank A,1,CT1,1,1,,,01.01,,,,,,,-300,50,",
      "1,1,1,1,1,Z,,,,1,1,ZVR,Bank A,1,C1,1,1,1,,02.20,2.400,1.900,0.800,,,,,,",
      "1,1,1,1,2,Z,,,,2,2,ZV,Bank A,1,C2,1,1,2,,02.20,2.400,1.900,0.800,,,,,,",
      "1,1,1,2,1,Z,,,,1,1,ZVR,Bank A,1,C3,1,1,3,,02.20,2.400,1.900,0.800,,,,,,",
  };
}

}  // namespace histtest
