#pragma once
// A day of readings at one-second steps as the program writes it, for the graph windows' tests, their
// screenshots and their benchmark: the discharge recorder's file of a battery of one string (a
// clamp, a probe, five cells), its first data sets recorded by the recorder itself and the rest of
// the day appended by the grid's writer (the writer the recorder's final file comes from) in the
// recorder's own forms; and the daily file the rollover writes of such a day. Every data set holds
// the times "h:nn:ss" from 0:00:00 on, a current, a temperature and five voltages.

#include <array>
#include <filesystem>
#include <string_view>
#include <functional>
#include <string>

#include "core/files/QMDataGrid.h"
#include "core/files/uDataRecorder.h"
#include "core/model/tests/BatteryTestModel.h"
#include "platform/Format.h"

namespace dayfile {

constexpr int kDay = 86400;
constexpr int kCells = 5;
// The rows of the recorder's battery: 1 the clamp, 2 the probe, 3 .. 7 the cells.
constexpr int kClampRow = 1, kProbeRow = 2, kFirstCellRow = 3;

// The voltage of a cell at a second of the day: a slow discharge with a ripple, so that a line
// drawn from it is never flat.
inline double Voltage(int aCell, int aSecond) {
  return 2.2 + aCell * 0.01 - aSecond * 2e-6 + ((aSecond * 7 + aCell) % 13) * 0.001;
}

// The discharge recorder's file of the first three data sets of the day (the scan before the
// discharge, two passes), in aFolder; empty when the recorder could not make it. The recorder's
// model sets a main window of its own: the caller sets its own again afterwards.
inline std::string RecordStart(const std::filesystem::path& aFolder) {
  battest::StringSpec layout;
  layout.cells = battest::Cells(kCells);
  layout.clamp = true;
  layout.probes = 1;
  battest::Model m({layout});
  TQMDataGrid& g = *m.grid;
  for (int o = 0; o < 7; ++o) g.SetCells(29 + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
  g.SetCells(29, 1, "0:00:00");
  g.SetCells(30, 1, "-60.0");
  for (int c = 0; c < kCells; ++c) g.SetCells(32, kFirstCellRow + c, plat::Format("%.3f", Voltage(c, 0)));
  TDataRecorder rec(aFolder.string());
  m.clock.Set(plat::EncodeDateTime(2024, 3, 14, 0, 0, 0, 0));
  const std::string temp = rec.CreateFile(TDataRecorder::TFileType::ftDischarge, m.B().battery_name());
  rec.Initialize(temp, g, 35);
  for (int second = 1; second < 3; ++second) {
    m.clock.AdvanceSeconds(1);
    m.S(0).GetCurrentClamps(0)->SetCurrent(-60);
    m.S(0).GetTemperatureProbes(0)->SetReading(25.0);
    for (int c = 0; c < kCells; ++c) m.Cell(0, c).SetVoltage(Voltage(c, second), 1, 0);
    if (!rec.AddData(m.B(), temp, g.RowCount())) return {};
  }
  return rec.Finalize(TDataRecorder::TFileType::ftDischarge, temp);
}

// The recorded start of the day in a grid, continued to aSets data sets in the recorder's forms,
// each data set's header texts those of aHeaders (nullptr: the recorder's own).
inline void ContinueDay(TQMDataGrid& g, int aSets, const std::array<std::string_view, kDataSetColCount>* aHeaders) {
  const int recorded = (g.ColCount() - 29) / 7;
  const int last = 29 + 7 * (recorded - 1);
  const std::string current = g.GetCells(last + 1, kClampRow), temperature = g.GetCells(last + 2, kProbeRow);
  std::array<std::string, kDataSetColCount> headers;
  for (int o = 0; o < 7; ++o)
    headers[static_cast<size_t>(o)] = aHeaders ? std::string((*aHeaders)[static_cast<size_t>(o)]) : g.GetCells(last + o, 0);
  g.SetColCount(29 + 7 * aSets);
  for (int k = 0; k < aSets; ++k) {
    const int col = 29 + 7 * k;
    for (int o = 0; o < 7; ++o) g.SetCells(col + o, 0, headers[static_cast<size_t>(o)]);
    if (k < recorded) continue;
    g.SetCells(col, 1, plat::Format("%d:%.2d:%.2d", k / 3600, k / 60 % 60, k % 60));
    g.SetCells(col + 1, kClampRow, current);
    g.SetCells(col + 2, kProbeRow, temperature);
    for (int c = 0; c < kCells; ++c) g.SetCells(col + 3, kFirstCellRow + c, plat::Format("%.3f", Voltage(c, k)));
  }
}

// Writes the discharge file of aSets data sets (aSets >= 3) into aFolder and returns its name
// (empty when the recorder could not make it). aEdit may change the cells of the finished grid
// (row, data set, its first column) before it is written: a stray reading, say. The recorder's
// model sets a main window of its own: the caller sets its own again afterwards.
inline std::string WriteDischarge(const std::filesystem::path& aFolder, int aSets = kDay,
                                  const std::function<void(TQMDataGrid&, int aRow, int aSet, int aCol)>& aEdit = {}) {
  const std::string file = RecordStart(aFolder);
  if (file.empty()) return {};
  TQMDataGrid g;
  g.LoadFromFile(file, false);
  ContinueDay(g, aSets, nullptr);
  if (aEdit)
    for (int k = 0; k < aSets; ++k)
      for (int r = 1; r < g.RowCount(); ++r) aEdit(g, r, k, 29 + 7 * k);
  g.WriteToFile(file);
  return file;
}

// The daily file of such a day, as the rollover writes the configuration grid: "daily/daily
// 20240314.dly" in aFolder, the data sets' headers those of the configuration grid.
inline std::string WriteDaily(const std::filesystem::path& aFolder, int aSets = kDay) {
  const std::string start = RecordStart(aFolder);
  if (start.empty()) return {};
  TQMDataGrid g;
  g.LoadFromFile(start, false);
  std::filesystem::remove(start);
  ContinueDay(g, aSets, &ConfigDataSetHeaders);
  const std::string daily = (aFolder / "daily" / "daily20240314.dly").string();
  g.WriteToFile(daily);
  return daily;
}

}  // namespace dayfile
