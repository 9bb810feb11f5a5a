#pragma once
// The cell storage of a grid and its limit gate's passes. Internal to the grid's sources (no other
// source includes it, but the tests that prove no write goes around the gate).
//
// A row is one text with the end offset of every cell (TCellRow). Cells never contain a comma, so
// a row's text is exactly its line in the file and rows are written without joining cells. A
// grid's cells (TGridCells) are read freely and written only with a pass of the grid's gate: a
// TGatedCell or a TGatedTable, which TQMDataGrid::GateCell and GateTable alone make after the gate
// has taken every limit cell, so that an operation that would write cells around the gate does not
// build. The grid's lock guards all of these; they take no lock of their own.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/QMDataGrid.h"

class TCellRow {
 public:
  static constexpr size_t kMaxRowBytes = 0xFFFFFF00u;  // offsets are 32-bit

  int Count() const { return static_cast<int>(fEnds.size()); }

  std::string_view Cell(int i) const {
    if (i < 0 || i >= Count()) return {};
    size_t b = i == 0 ? 0 : fEnds[i - 1] + 1;
    return std::string_view(fText).substr(b, fEnds[i] - b);
  }

  void Append(std::string_view v) {
    if (!fEnds.empty()) fText += ',';
    fText.append(v);
    CheckSize();
    fEnds.push_back(static_cast<uint32_t>(fText.size()));
  }

  void Set(int i, std::string_view v) {
    while (Count() < i) Append({});
    if (i == Count()) {
      Append(v);
      return;
    }
    size_t b = i == 0 ? 0 : fEnds[i - 1] + 1;
    size_t e = fEnds[i];
    if (fText.compare(b, e - b, v) == 0) return;
    fText.replace(b, e - b, v);
    CheckSize();
    int64_t delta = static_cast<int64_t>(v.size()) - static_cast<int64_t>(e - b);
    for (size_t j = static_cast<size_t>(i); j < fEnds.size(); ++j)
      fEnds[j] = static_cast<uint32_t>(static_cast<int64_t>(fEnds[j]) + delta);
  }

  void Truncate(int n) {
    if (n >= Count()) return;
    if (n <= 0) {
      fText.clear();
      fEnds.clear();
      return;
    }
    fText.resize(fEnds[n - 1]);
    fEnds.resize(static_cast<size_t>(n));
  }

  // Takes a decoded line whose cells are all kept.
  void AssignLine(std::string&& line) {
    const char* p = line.data();
    const size_t n = line.size();
    if (n > kMaxRowBytes) throw EGridCellText("A grid row cannot hold more than 4 GiB of text");
    fEnds.clear();
    fEnds.reserve(static_cast<size_t>(std::count(p, p + n, ',')) + 1);
    for (size_t i = 0; i < n; ++i)
      if (p[i] == ',') fEnds.push_back(static_cast<uint32_t>(i));
    fEnds.push_back(static_cast<uint32_t>(n));
    fText = std::move(line);
  }

  size_t TextSize() const { return fText.size(); }
  std::string_view Text() const { return fText; }

  // The row as a line of exactly `count` cells (count >= Count()).
  void AppendLine(std::string& out, int count) const {
    if (count <= 0) return;
    out += fText;
    int have = std::max(Count(), 1);
    if (count > have) out.append(static_cast<size_t>(count - have), ',');
  }

 private:
  void CheckSize() const {
    if (fText.size() > kMaxRowBytes) throw EGridCellText("A grid row cannot hold more than 4 GiB of text");
  }
  std::string fText;
  std::vector<uint32_t> fEnds;
};

struct TCellTable {
  std::vector<TCellRow> rows;
  int colCount = 0;
  std::map<std::pair<int, int>, void*> objects;  // (column, row)

  int RowCount() const { return static_cast<int>(rows.size()); }

  std::string_view Cell(int col, int row) const {
    if (row < 0 || row >= RowCount()) return {};
    return rows[static_cast<size_t>(row)].Cell(col);
  }

  void Set(int col, int row, std::string_view text) {
    if (row >= RowCount()) rows.resize(static_cast<size_t>(row) + 1);
    if (col >= colCount) colCount = col + 1;
    rows[static_cast<size_t>(row)].Set(col, text);
  }

  void SetColCount(int n) {
    if (n < colCount)
      for (auto& r : rows) r.Truncate(n);
    colCount = n;
    std::erase_if(objects, [n](const auto& e) { return e.first.first >= n; });
  }

  void SetRowCount(int n) {
    rows.resize(static_cast<size_t>(n));
    std::erase_if(objects, [n](const auto& e) { return e.first.second >= n; });
  }
};

// What a grid's cells take: a cell or a whole table that passed the grid's gate (TQMDataGrid::
// GateCell, GateTable), which alone make them, so that an operation that would write a grid's cells
// around the gate does not build. Blank cells of a new size need no pass: blank is "not set", which
// every limit cell takes.
class TGatedCell {
 public:
  int Col() const { return fCol; }
  int Row() const { return fRow; }
  std::string_view Text() const { return fText; }

 private:
  friend TGatedCell TQMDataGrid::GateCell(int, int, std::string_view) const;
  TGatedCell(int aCol, int aRow, std::string_view aText) : fCol(aCol), fRow(aRow), fText(aText) {}
  int fCol, fRow;
  std::string_view fText;
};

class TGatedTable {
 public:
  const TCellTable& Table() const { return fTable; }

 private:
  friend TGatedTable TQMDataGrid::GateTable(TCellTable, std::string_view) const;
  friend class TGridCells;
  explicit TGatedTable(TCellTable&& aTable) : fTable(std::move(aTable)) {}
  TCellTable fTable;
};

// The cells of a grid: read freely, written with the gate's passes alone.
class TGridCells {
 public:
  const TCellTable& Table() const { return fTable; }
  std::string_view Cell(int col, int row) const { return fTable.Cell(col, row); }
  int ColCount() const { return fTable.colCount; }
  int RowCount() const { return fTable.RowCount(); }
  std::map<std::pair<int, int>, void*>& Objects() { return fTable.objects; }
  const std::map<std::pair<int, int>, void*>& Objects() const { return fTable.objects; }

  void Set(const TGatedCell& aCell) { fTable.Set(aCell.Col(), aCell.Row(), aCell.Text()); }
  // The cells become the table's, with its objects, or with the objects kept beside these cells.
  void Replace(TGatedTable&& aTable, bool aKeepObjects = false) {
    if (aKeepObjects) aTable.fTable.objects = std::move(fTable.objects);
    fTable = std::move(aTable.fTable);
  }
  // Sizes; the cells a grid grows by are blank.
  void SetColCount(int n) { fTable.SetColCount(n); }
  void SetRowCount(int n) { fTable.SetRowCount(n); }
  void GrowColCount(int n) { fTable.colCount = std::max(fTable.colCount, n); }
  void BlankRow(int row) {
    if (row >= 0 && row < RowCount()) fTable.rows[static_cast<size_t>(row)] = TCellRow();
  }

 private:
  TCellTable fTable;
};

namespace gridimpl {
// Why each limit cell of rows 1 on of a table is no limit.
std::vector<std::string> TableLimitRefusals(const TCellTable& aTable);
}  // namespace gridimpl
