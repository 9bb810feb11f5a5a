// The text table under every grid (TQMStringGrid): cells read by column and row, empty outside
// the grid, and objects kept beside cells. Its writes are for the grid class above it alone, which
// passes them through its gate. Every operation takes the grid's lock.

#include <memory>
#include <string>
#include <string_view>

#include "core/files/GridCells.h"
#include "core/files/GridText.h"
#include "platform/Format.h"

TQMStringGrid::TQMStringGrid() : fTable(std::make_unique<TGridCells>()) {}
TQMStringGrid::~TQMStringGrid() = default;

void TQMStringGrid::CheckCellText(std::string_view text) {
  if (text.find_first_of(",\"\r\n") != std::string_view::npos)
    throw EGridCellText(plat::Format(
        "A grid cell cannot hold a comma, a double quote or a line break: \"%s\"", text));
}

std::string TQMStringGrid::GetCells(int col, int row) const {
  std::lock_guard g(fMutex);
  return std::string(fTable->Cell(col, row));
}

int TQMStringGrid::GetColCount() const {
  std::lock_guard g(fMutex);
  return fTable->ColCount();
}

int TQMStringGrid::GetRowCount() const {
  std::lock_guard g(fMutex);
  return fTable->RowCount();
}

void TQMStringGrid::SetColCount(int n) {
  gridimpl::CheckIndex(n, 0);
  std::lock_guard g(fMutex);
  fTable->SetColCount(n);
}

void TQMStringGrid::SetRowCount(int n) {
  gridimpl::CheckIndex(0, n);
  std::lock_guard g(fMutex);
  fTable->SetRowCount(n);
}

void* TQMStringGrid::GetObject(int col, int row) const {
  std::lock_guard g(fMutex);
  auto it = fTable->Objects().find({col, row});
  return it == fTable->Objects().end() ? nullptr : it->second;
}

void TQMStringGrid::SetObject(int col, int row, void* object) {
  gridimpl::CheckIndex(col, row);
  std::lock_guard g(fMutex);
  if (!object) {
    fTable->Objects().erase({col, row});
    return;
  }
  if (row >= fTable->RowCount()) fTable->SetRowCount(row + 1);
  fTable->GrowColCount(col + 1);
  fTable->Objects()[{col, row}] = object;
}
