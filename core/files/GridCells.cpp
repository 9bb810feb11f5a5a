// The cells of one line (TCellLine) and the grid's limit gate: on a gated grid every text put into
// a limit cell (HV to LC of rows 1 on) is a limit, or the operation raises EGridLimit naming each
// failing cell and the grid keeps what it held. The gate is read and set under the grid's lock.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/GridCells.h"
#include "platform/Format.h"

// ---------------------------------------------------------------------------------------------
// TCellLine

void TCellLine::AssignPlain(std::string_view aLine) {
  fText.assign(aLine);
  // Counted first (a loop the compiler widens), then filled without a check per cell: cells are
  // five bytes on average, too short for a search call each.
  const char* const p = fText.data();
  const size_t n = fText.size();
  fEnds.resize(static_cast<size_t>(std::count(p, p + n, ',')) + 1);
  size_t* end = fEnds.data();
  for (size_t i = 0; i < n; ++i)
    if (p[i] == ',') *end++ = i;
  *end = n;
}

void TCellLine::Set(int i, std::string_view aText) {
  if (i < 0) return;
  while (Count() < i) {
    OpenCell();
    CloseCell();
  }
  if (i == Count()) {
    OpenCell().append(aText);
    CloseCell();
    return;
  }
  const size_t at = static_cast<size_t>(i);
  const size_t b = at == 0 ? 0 : fEnds[at - 1] + 1;
  const size_t e = fEnds[at];
  fText.replace(b, e - b, aText);
  for (size_t j = at; j < fEnds.size(); ++j) fEnds[j] = fEnds[j] - (e - b) + aText.size();
}

TCellList TCellLine::Cells() const {
  TCellList cells;
  cells.reserve(fEnds.size());
  for (int i = 0; i < Count(); ++i) cells.emplace_back(Cell(i));
  return cells;
}

// ---------------------------------------------------------------------------------------------
// The limit gate

namespace gridimpl {

std::string JoinRefusals(const std::vector<std::string>& aRefusals, std::string_view aWhere) {
  std::string text = aWhere.empty() ? std::string("Alarm limits refused: ")
                                    : plat::Format("Alarm limits of %s refused: ", std::string(aWhere));
  for (size_t i = 0; i < aRefusals.size(); ++i) text += (i ? " " : "") + aRefusals[i];
  return text;
}

std::vector<std::string> TableLimitRefusals(const TCellTable& aTable) {
  std::vector<std::string> refusals;
  for (int r = 1; r < aTable.RowCount(); ++r)
    for (int c = gridcol::HV; c <= gridcol::LC && c < aTable.colCount; ++c) {
      const std::string_view text = aTable.Cell(c, r);
      if (text.empty()) continue;
      if (std::string refusal = LimitCellRefusal(c, text, LimitCellField(c, r)); !refusal.empty()) refusals.push_back(std::move(refusal));
    }
  return refusals;
}

}  // namespace gridimpl

EGridLimit::EGridLimit(std::vector<std::string> aRefusals, std::string_view aWhere)
    : std::invalid_argument(gridimpl::JoinRefusals(aRefusals, aWhere)), fRefusals(std::move(aRefusals)) {}

TGatedTable TQMDataGrid::GateTable(TCellTable aTable, std::string_view aWhere) const {
  if (fLimitGate)
    if (std::vector<std::string> refusals = gridimpl::TableLimitRefusals(aTable); !refusals.empty())
      throw EGridLimit(std::move(refusals), aWhere);
  return TGatedTable(std::move(aTable));
}

TGatedCell TQMDataGrid::GateCell(int aCol, int aRow, std::string_view aText) const {
  if (fLimitGate && aRow >= 1 && aCol >= gridcol::HV && aCol <= gridcol::LC)
    if (std::string refusal = LimitCellRefusal(aCol, aText, LimitCellField(aCol, aRow)); !refusal.empty())
      throw EGridLimit({refusal});
  return TGatedCell(aCol, aRow, aText);
}

void TQMDataGrid::SetLimitGate(bool aOn) {
  std::lock_guard g(fMutex);
  fLimitGate = aOn;
}

bool TQMDataGrid::LimitGate() const {
  std::lock_guard g(fMutex);
  return fLimitGate;
}

std::vector<std::string> TQMDataGrid::LimitRefusals() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return gridimpl::TableLimitRefusals(fTable->Table());
}
