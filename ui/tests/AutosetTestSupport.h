#pragma once
// A controller on a temporary folder with two strings of battery 1 (string 1: three ohmic cells
// on rows 2..4, string 2: two on rows 5..6), its "Autoset" settings, and history files of daily
// ohmic readings, for the autoset's timer and dialog tests.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/tests/ControlTestSupport.h"
#include "core/base/QMConfig.h"
#include "platform/DateTime.h"
#include "platform/Format.h"

namespace autosettest {

inline std::vector<systest::Row> TwoStrings() {
  using systest::CellRow;
  std::vector<systest::Row> rows{systest::UnitRow(1),     CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2),
                                 CellRow(1, 1, 3, 1, 1, 3), CellRow(1, 2, 1, 1, 2, 1), CellRow(1, 2, 2, 1, 2, 2)};
  for (auto& r : rows) {
    if (r.batno == "1") r.battlbl = "Bank A";
    if (r.strno == "1") r.strlbl = "North";
    if (r.strno == "2") r.strlbl = "South";
  }
  rows[1].hz = rows[2].hz = rows[3].hz = "1.600";
  rows[4].hz = rows[5].hz = "2.200";
  return rows;
}

// "yyyy-mm-dd hh:nn:ss" as the settings store dates.
inline std::string IniDate(TDateTime t) { return plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

class AutosetFixture : public controltest::Fixture {
 public:
  TQMControl& Ctl() { return *control; }
  // Today (the manual clock): 14 March 2024 10:00.
  TDateTime Today() const { return plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0); }

  void Start(const std::string& aAutoset, const std::vector<systest::Row>& aRows = TwoStrings()) {
    WriteIni("[Autoset]\r\n" + aAutoset);
    WriteGrid(aRows);
    Create();
    Build();
    control->SetVerboseErrorLog(true);
    sink->Take();
  }

  // A history file "history<year>.his" of the configuration file's rows with one data set a day
  // from aFirst for aDays days; aOhmic gives each row's ohmic text (rows not named stay empty).
  void WriteHistory(TDateTime aFirst, int aDays, const std::map<int, std::string>& aOhmic,
                    const std::string& aName = "history2024.his") {
    TQMDataGrid h;
    h.LoadFromFile(control->full_config_filename(), false);
    static const char* kHeaders[] = {"Date/Time", "Current", "Temp", "Volt", "Imp", "Hydgn", "Blank"};
    for (int d = 0; d < aDays; ++d) {
      const int c = h.ColCount();
      h.SetColCount(c + 7);
      for (int o = 0; o < 7; ++o) h.SetCells(c + o, 0, kHeaders[o]);
      const auto date = plat::DecodeDate(aFirst + d);
      h.SetCells(c, 1, plat::Format("%d/%d/%d", date.day, date.month, date.year));
      for (const auto& [row, text] : aOhmic) h.SetCells(c + 4, row, text);
    }
    h.WriteToFile((home / aName).string());
  }

  // Every day's log file.
  std::string AllLogs() const {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(home / "logfiles")) text += qmtest::ReadFile(e.path());
    return text;
  }

  std::string Config(int aCol, int aRow) {
    TQMDataGrid g;
    g.LoadFromFile(control->full_config_filename(), false);
    return g.Cells(aCol, aRow);
  }
};

}  // namespace autosettest
