#pragma once
// Data files for the tests of data files, date ranges and charge files: a configuration with
// every kind of row, and a builder that adds data sets and writes the file in the layout of its
// type (rotated for the types that keep their data in rows).

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "platform/Debug.h"
#include "platform/Format.h"

namespace dftest {

// One battery of two strings. Rows (file row = index + 1):
//   1 current clamp, 2 temperature probe, 3 Z cell with T and R on DCM channel 1, 4 Z cell,
//   5 V cell (its "TR" letters mean nothing on a V row), 6 a control unit row of no string,
//   7 string 2: Z cell with R, 8 a row of an unknown type in string 2.
inline std::vector<std::string> Config(const std::string& battery = "Battery 1", const std::string& string1 = "String 1") {
  const std::string b = battery, s1 = string1;
  return {
      "1,1,1,0,1,C,1,,1,,,," + b + "," + s1 + ",CT1,1,1,,,01.01,,,,,,,-300,50,",
      "1,1,1,0,2,T,,1,2,,,," + b + "," + s1 + ",TP1,1,1,,,01.01,,,,,40.0,5.0,,,",
      "1,1,1,1,1,Z,,,,1,1,ZVTR," + b + "," + s1 + ",J1,1,1,1,,02.20,2.400,1.900,0.800,0.200,35.0,5.0,,,",
      "1,1,1,1,2,Z,,,,2,2,ZV," + b + "," + s1 + ",,1,1,2,3,02.20,2.410,1.910,0.810,,,,,,",
      "1,1,1,1,3,V,,,,3,,TR," + b + "," + s1 + ",J4,1,1,4,,02.20,2.420,1.920,,,,,,,",
      "1,1,2,0,1,C,,,,,,,,,,,,,,01.01,,,,,,,,,",
      "1,1,1,2,1,Z,,,,1,1,ZVR," + b + ",String 2,K1,1,2,1,,02.20,2.430,1.930,0.830,0.230,,,,,",
      "1,1,1,2,2,X,,,,,,," + b + ",String 2,K2,1,2,2,,,,,,,,,,,",
  };
}

inline std::vector<std::string> SplitCells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

// A grid of the configuration header and rows, to which data sets are added.
class FileBuilder {
 public:
  explicit FileBuilder(const std::vector<std::string>& rows = Config()) {
    g.SetColCount(kConfigColCount);
    g.SetRowCount(static_cast<int>(rows.size()) + 1);
    for (int c = 0; c < kConfigColCount; ++c) g.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
    for (size_t r = 0; r < rows.size(); ++r) {
      auto cells = SplitCells(rows[r]);
      for (int c = 0; c < kConfigColCount && c < static_cast<int>(cells.size()); ++c)
        g.SetCells(c, static_cast<int>(r) + 1, cells[static_cast<size_t>(c)]);
    }
  }

  // A data set dated `when` (a date, a time, or both): row 1 holds the date and a current, the
  // other rows readings, except the rows in `empty`, which stay without readings.
  FileBuilder& Add(const std::string& when, const std::set<int>& empty = {}) {
    const int col = g.ColCount();
    const int n = col > kConfigColCount ? (col - kConfigColCount) / 7 : 0;
    static const char* heads[] = {"Date/Time", "Current", "Temp", "Volt", "Imp", "Hydgn", "Blank"};
    for (int o = 0; o < 7; ++o) g.SetCells(col + o, 0, heads[o]);
    g.SetCells(col, 1, when);
    for (int r = 1; r < g.RowCount(); ++r) {
      if (empty.count(r)) continue;
      if (r == 1) g.SetCells(col + 1, r, plat::Format("%.1f", -10.0 - n));
      if (r > 1) {
        g.SetCells(col + 2, r, plat::Format("%.1f", 20.0 + r));
        g.SetCells(col + 3, r, plat::Format("%.3f", 2.2 + n / 1000.0 + r / 100.0));
        g.SetCells(col + 4, r, plat::Format("%.3f", 0.5 + r / 100.0));
      }
    }
    return *this;
  }

  // Writes the grid in the layout of the file's type.
  void Write(const std::filesystem::path& file) {
    TFileAssociation a = GetFileAssociation(file.string());
    TQMGridOptionSet options;
    if (a.dataInRows) options = {goRotate};
    g.WriteToFile(file.string(), options);
  }

  TQMDataGrid g;
};

// "d/m/yyyy" of a day.
inline std::string Day(int year, int month, int day) {
  return TDataSet::FormatDate(plat::EncodeDate(year, month, day));
}

// A history file of `days` consecutive days from a date.
inline void WriteHistory(const std::filesystem::path& file, TDateTime first, int days,
                         const std::vector<std::string>& rows = Config()) {
  FileBuilder b(rows);
  for (int d = 0; d < days; ++d) b.Add(TDataSet::FormatDate(first + d));
  b.Write(file);
}

// Captures the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    plat::SetDebugOutputSink([this](std::string_view s) {
      std::lock_guard g(m_);
      lines_.emplace_back(s);
    });
  }
  ~DebugCapture() { plat::SetDebugOutputSink({}); }
  int Count(const std::string& text) const {
    std::lock_guard g(m_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace dftest
