// One change of a grid's cells that is taken back unless it is committed (TGridCellEdit): each cell
// set through it gets its old text again, newest first, when the change ends uncommitted. The
// caller holds the grid's lock for the whole change.

#include <exception>
#include <string>

#include "core/base/Log.h"
#include "core/files/QMDataGrid.h"

void TGridCellEdit::Set(int aCol, int aRow, std::string_view aText) {
  const std::string old = fGrid.Cells(aCol, aRow);
  if (old == aText) return;
  fGrid.SetCells(aCol, aRow, aText);
  fOld.push_back({aCol, aRow, old});
}

TGridCellEdit::~TGridCellEdit() {
  // Newest first, so that a cell set twice ends with the text it had before the first.
  for (auto it = fOld.rbegin(); it != fOld.rend(); ++it) {
    try {
      fGrid.SetCells(it->col, it->row, it->text);
    } catch (const std::exception& e) {
      LogErrorFmt("Grid cell (%d, %d) could not be set back: %s", it->col, it->row, std::string(e.what()));
    }
  }
}
