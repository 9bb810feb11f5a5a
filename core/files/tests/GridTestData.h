#pragma once
// Grid files shared by the grid tests: the small configuration of one string of two channels, and
// a generated history year.

#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "platform/Format.h"

namespace gridtest {

inline const std::string kHeader =
    "PC,PT,CU,DCM,CH,TY,CT,TP,VF,VT,ZI,HY,Battlbl,Strlbl,Celllbl,Bat No,Str No,Blk Fr,Blk To,Ver,"
    "HV,LV,HZ,LZ,HT,LT,HC,LC,SP1";
inline const std::string kClampRow = "1,1,1,0,1,C,1,,1,,,,1,1,1,1,1,,,01.01,,,,,,,-300,50,";
inline const std::string kZRow = "1,1,1,1,1,Z,,,,1,1,ZVT,1,1,1,1,1,1,,02.20,2.400,1.900,0.800,,35.0,5.0,,,";

// Texts of limit cells and whether the grid takes them: within the range of their level (the
// alarm-limit form's and the REST API's), each bound, beyond it, huge, tiny, beyond a double, NaN,
// infinity, letters, blank and "not set" (0; -1 in a voltage or ohmic column); HC counts by its
// magnitude. For a refused one, what is said after the value.
struct TLimitCell {
  int col;
  const char* text;
  bool valid;
  const char* said = "";
};
inline const TLimitCell kLimitCells[] = {
    {gridcol::HV, "2.400", true},
    {gridcol::HV, "0.001", true},
    {gridcol::HV, "9999", true},
    {gridcol::HV, "9999.001", false, "is out of range: it cannot be higher than 9999."},
    {gridcol::HV, "99999", false, "is out of range: it cannot be higher than 9999."},
    {gridcol::HV, "0.0004", false, "is out of range: it cannot be less than 0.001."},
    {gridcol::HV, "1e300", false, "is out of range: it cannot be higher than 9999."},
    {gridcol::HV, "-1e300", false, "is out of range: it cannot be less than 0.001."},
    {gridcol::HV, "1e-300", false, "is out of range: it cannot be less than 0.001."},
    {gridcol::HV, "1e-400", false, "is out of range: it cannot be less than 0.001."},
    {gridcol::HV, "-5", false, "is out of range: it cannot be less than 0.001."},
    {gridcol::HV, "0x10", false, "is not a number."},
    {gridcol::HV, "13.8abc", false, "is not a number."},
    {gridcol::LV, "nan", false, "is not a number."},
    {gridcol::LV, "inf", false, "is not a number."},
    {gridcol::LV, "1e400", false, "is out of range: it cannot be higher than 9999."},
    {gridcol::LV, "low", false, "is not a number."},
    {gridcol::LV, "-1", true},
    {gridcol::LV, "0", true},
    {gridcol::LV, " ", true},
    {gridcol::HZ, "3.9003", true},
    {gridcol::HZ, "100", true},
    {gridcol::HZ, "100.001", false, "is out of range: it cannot be higher than 100."},
    {gridcol::LZ, "-1", true},
    {gridcol::HT, "80", true},
    {gridcol::HT, "80.1", false, "is out of range: it cannot be higher than 80."},
    {gridcol::LT, "2", true},
    {gridcol::LT, "1.9", false, "is out of range: it cannot be less than 2."},
    {gridcol::LT, "-1", false, "is out of range: it cannot be less than 2."},
    {gridcol::HC, "-300", true},
    {gridcol::HC, "50", true},
    {gridcol::HC, "0.4", false, "is out of range: it cannot be less than 1."},
    {gridcol::HC, "-1e300", false, "is out of range: it cannot be higher than 9999."},
    {gridcol::LC, "1", true},
    {gridcol::LC, "10000", false, "is out of range: it cannot be higher than 9999."},
    {gridcol::LC, "-5", false, "is out of range: it cannot be less than 1."},
};

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Every cell of a grid, row by row (loading on demand what is not loaded).
inline std::vector<std::vector<std::string>> Cells(const TQMDataGrid& g) {
  std::vector<std::vector<std::string>> out;
  for (int r = 0; r < g.RowCount(); ++r) {
    out.emplace_back();
    for (int c = 0; c < g.ColCount(); ++c) out.back().push_back(g.GetCells(c, r));
  }
  return out;
}

// The configuration before any scan, and after one voltage scan at 14:05:09.
inline std::string ConfigFile() { return Lines({kHeader, kClampRow, kZRow}); }
inline std::string ConfigFileAfterScan() {
  return Lines({kHeader + ",Date/time,Current,Temp,Volt,Res,Hydgn,Blank",
                kClampRow + ",14:05:09,-12.5,,,,,", kZRow + ",,,21.3,2.251,,,"});
}

// A history year: a clamp row and `cells` Z rows in two strings, one data set per day of 2019
// (or `days` of them), every reading filled.
inline void FillHistory(TQMDataGrid& g, int cells, int days) {
  g.SetColCount(29 + 7 * days);
  g.SetRowCount(2 + cells);
  for (int c = 0; c < 29; ++c) g.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
  std::vector<std::string> clamp = {"1", "1", "1", "0", "1", "C", "1", "", "1", "", "", "", "Bat A",
                                    "Str 1", "1", "1", "1", "", "", "01.01", "", "", "", "", "",
                                    "", "-300", "50", ""};
  for (int c = 0; c < 29; ++c) g.SetCells(c, 1, clamp[static_cast<size_t>(c)]);
  for (int i = 0; i < cells; ++i) {
    int r = 2 + i;
    int str = i < cells / 2 ? 1 : 2;
    std::vector<std::string> row = {
        "1", "1", "1", plat::IntToStr(i / 4 + 1), plat::IntToStr(i % 4 + 1), "Z", "", "", "",
        plat::IntToStr(i % 4 + 1), plat::IntToStr(i % 4 + 1), "ZVT", "Bat A",
        plat::Format("Str %d", str), "", "1", plat::IntToStr(str), plat::IntToStr(i + 1), "",
        "02.20", "2.400", "1.900", "0.800", "", "35.0", "5.0", "", "", ""};
    for (int c = 0; c < 29; ++c) g.SetCells(c, r, row[static_cast<size_t>(c)]);
  }
  TDateTime day = plat::EncodeDate(2019, 1, 1);
  for (int d = 0; d < days; ++d) {
    int col = 29 + 7 * d;
    const char* heads[] = {"Date/Time", "Current", "Temp", "Volt", "Imp", "Hydgn", "Blank"};
    for (int o = 0; o < 7; ++o) g.SetCells(col + o, 0, heads[o]);
    g.SetCells(col, 1, TDataSet::FormatDate(day + d));
    g.SetCells(col + 1, 1, plat::Format("%.1f", -10.0 - d % 7));
    for (int i = 0; i < cells; ++i) {
      int r = 2 + i;
      g.SetCells(col + 2, r, plat::Format("%.1f", 20.0 + (d + i) % 10));
      g.SetCells(col + 3, r, plat::Format("%.3f", 2.2 + ((d * 7 + i) % 50) / 1000.0));
      g.SetCells(col + 4, r, plat::Format("%.3f", 0.5 + ((d + i * 3) % 40) / 1000.0));
    }
  }
}

}  // namespace gridtest
