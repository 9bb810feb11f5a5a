// The views of a grid's rows and data sets (TDataSet, TRowDataset, TDataRow) and the limit cells:
// how the text of a limit column's cell is read (through the gate's reader, so every reader of a
// limit cell reads it alike) and written with its column's decimals. A view reads a grid's cells
// under the grid's lock, one operation at a time; a view bound to cells of its own takes no lock.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/QMUtils.h"
#include "core/files/GridCells.h"
#include "core/files/GridFile.h"
#include "core/files/GridText.h"
#include "core/model/LimitGate.h"
#include "platform/Debug.h"
#include "platform/Format.h"

namespace gridimpl {

// A blank cell is no measurement and raises no alarm. Both comparisons are strict: with a high
// limit of 5, a value of 5 is in range and 5.1 is in alarm.
bool OhmicValueInAlarm(std::string_view resCell, double hz, double lz) {
  if (resCell.empty()) return false;
  double v = SafeStrToFloat(resCell);
  // AlarmIsSet comes first because an unset limit arrives here as 0 or -1. Compared as a plain
  // number, a high limit of 0 would put every positive value in alarm.
  return (TDataRow::AlarmIsSet(hz) && hz < v) || (TDataRow::AlarmIsSet(lz) && v < lz);
}

// Gives 0 both for a column that holds no limit and for a cell the gate does not take. AlarmIsSet
// reads 0 as not set, so such a cell causes no alarm.
double LimitFromCell(int col, std::string_view cell) {
  const std::optional<TLimitVerdict> verdict = LimitCellVerdict(col, cell);
  return verdict && verdict->Taken() ? verdict->value : 0.0;
}

}  // namespace gridimpl

// ---------------------------------------------------------------------------------------------
// TDataSet

TDateTime TDataSet::ParseDateTime(std::string_view text) {
  TDateTime t;
  // The format settings are fixed, so the same cell text parses alike whatever the machine's
  // regional settings are.
  if (!plat::TryStrToDateTime(text, t, plat::FixedFormatSettings()))
    throw plat::EConvertError(plat::Format("'%s' is not a valid date and time", text));
  return t;
}

// Day first and without leading zeros, so 1 January 2025 becomes "1/1/2025". RepairDateCells
// writes its repaired date through this.
std::string TDataSet::FormatDate(TDateTime date) { return plat::FormatDateTime("d/m/yyyy", date); }

// Reads the date from row 1. Throws EInvalidGridOperation when the grid is too narrow for the data
// set, and EConvertError when the cell is no date.
TDateTime TDataSet::DateTime() const {
  std::lock_guard g(fGrid->fMutex);
  // A data set fills seven columns from 29 + 7 * Index, so its last one is 35 + 7 * Index and the
  // grid needs one column more than that: 36 for index 0, 50 for index 2.
  if (fGrid->RawColCount() < 7 * Index + 36)
    throw EInvalidGridOperation(plat::Format("Data set index beyond range of grid: %d", Index));
  return ParseDateTime(fGrid->RawCell(StartCol(), 1));
}

// True as soon as one ohmic row of the given battery and string is in alarm. The measurements come
// from this data set's grid and the limits from the same row number of aConfigGrid, so the rows of
// the two grids must correspond.
bool TDataSet::InOhmicAlarm(int aBattNo, int aStrNo, const TQMDataGrid& aConfigGrid) const {
  // Both locks are taken in one step, so two threads that name the same two grids in opposite
  // order cannot deadlock. The mutexes are recursive, which also lets both be the same grid.
  std::scoped_lock g(fGrid->fMutex, aConfigGrid.fMutex);
  const std::string bat = plat::IntToStr(aBattNo), str = plat::IntToStr(aStrNo);
  for (int r = 1; r < fGrid->RawRowCount(); ++r) {
    // Numbers are compared as text, so a cell holding "07" does not match battery 7.
    if (fGrid->RawCell(gridcol::BatNo, r) != bat || fGrid->RawCell(gridcol::StrNo, r) != str) continue;
    if (gridimpl::TypeOfLetter(fGrid->RawCell(gridcol::TY, r)) != htDCMZ) continue;
    double hz = gridimpl::LimitFromCell(gridcol::HZ, aConfigGrid.RawCell(gridcol::HZ, r));
    double lz = gridimpl::LimitFromCell(gridcol::LZ, aConfigGrid.RawCell(gridcol::LZ, r));
    // Column 33 + 7 * Index is the resistance cell, the fifth of the set: 33 for index 0, 47 for
    // index 2.
    if (gridimpl::OhmicValueInAlarm(fGrid->RawCell(33 + 7 * Index, r), hz, lz)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// TDataRow

// The cells a row view reads, with the grid's lock held while they are read.
struct TDataRow::Access {
  // Held for as long as the Access lives, and empty for a line or list of the view's own. The
  // views that Cell returns point into the cells, so they must not be used after the Access is
  // gone.
  std::unique_lock<std::recursive_mutex> lock;
  const TCellRow* row = nullptr;
  const TCellList* items = nullptr;
  const TCellLine* line = nullptr;
  // For a grid row this is the column count of the table, which may be more than the cells the row
  // itself stores.
  int count = 0;

  // An index outside the cells reads as blank. A row shorter than the table's column count also
  // gives blanks for the rest, because TCellRow::Cell checks its own bounds.
  std::string_view Cell(int i) const {
    if (line) return line->Cell(i);
    if (items) return i >= 0 && i < count ? std::string_view((*items)[static_cast<size_t>(i)]) : std::string_view();
    if (row && i < count) return row->Cell(i);
    return {};
  }
  bool Empty(int i) const { return Cell(i).empty(); }
};

// Picks the source in a fixed order: line, then list, then grid row. SetCell follows the same
// order, so a write lands where the next read looks.
TDataRow::Access TDataRow::Read() const {
  Access a;
  if (fLine) {
    a.line = fLine;
    a.count = fLine->Count();
  } else if (fItems) {
    a.items = fItems;
    a.count = static_cast<int>(fItems->size());
  } else if (fGrid) {
    a.lock = std::unique_lock(fGrid->fMutex);
    const TCellTable& t = fGrid->fTable->Table();
    // An index outside the grid leaves the row null and the count 0, so the cells read as blank
    // instead of failing.
    if (fIndex >= 0 && fIndex < t.RowCount()) {
      a.row = &t.rows[static_cast<size_t>(fIndex)];
      a.count = t.colCount;
    }
  }
  return a;
}

TDataRow::TDataRow() = default;
TDataRow::TDataRow(TQMDataGrid* aGrid, int aIndex) : fGrid(aGrid), fIndex(aIndex) {}

// Lists the source owns are copied, so that each view deletes its own. Borrowed lists and the grid
// are shared by pointer and must outlive the copy too.
TDataRow::TDataRow(const TDataRow& o)
    : fGrid(o.fGrid),
      fIndex(o.fIndex),
      fItems(o.fOwnsItems && o.fItems ? new TCellList(*o.fItems) : o.fItems),
      fOwnsItems(o.fOwnsItems && o.fItems),
      fLine(o.fOwnsLine && o.fLine ? new TCellLine(*o.fLine) : o.fLine),
      fOwnsLine(o.fOwnsLine && o.fLine),
      fFileType(o.fFileType),
      fMatchBattery(o.fMatchBattery),
      fMatchString(o.fMatchString),
      fMatchUnitType(o.fMatchUnitType) {}

TDataRow& TDataRow::operator=(const TDataRow& o) {
  if (this != &o) {
    // The copy is made before anything of this view is freed, so an exception while copying leaves
    // the view as it was.
    TDataRow copy(o);
    *this = std::move(copy);
  }
  return *this;
}

TDataRow::TDataRow(TDataRow&& o) noexcept
    : fGrid(o.fGrid),
      fIndex(o.fIndex),
      fItems(o.fItems),
      fOwnsItems(o.fOwnsItems),
      fLine(o.fLine),
      fOwnsLine(o.fOwnsLine),
      fFileType(o.fFileType),
      fMatchBattery(std::move(o.fMatchBattery)),
      fMatchString(std::move(o.fMatchString)),
      fMatchUnitType(o.fMatchUnitType) {
  // The source must let go of its lists, or both destructors would delete them. It keeps its grid
  // and index and goes on as a view of that grid row.
  o.fItems = nullptr;
  o.fOwnsItems = false;
  o.fLine = nullptr;
  o.fOwnsLine = false;
}

TDataRow& TDataRow::operator=(TDataRow&& o) noexcept {
  if (this != &o) {
    // Frees this view's own lists first; the pointers taken over below would otherwise overwrite
    // the last reference to them.
    FreeItems();
    fGrid = o.fGrid;
    fIndex = o.fIndex;
    fItems = o.fItems;
    fOwnsItems = o.fOwnsItems;
    fLine = o.fLine;
    fOwnsLine = o.fOwnsLine;
    fFileType = o.fFileType;
    fMatchBattery = std::move(o.fMatchBattery);
    fMatchString = std::move(o.fMatchString);
    fMatchUnitType = o.fMatchUnitType;
    o.fItems = nullptr;
    o.fOwnsItems = false;
    o.fLine = nullptr;
    o.fOwnsLine = false;
  }
  return *this;
}

TDataRow::~TDataRow() { FreeItems(); }

// Deletes what the view owns and merely forgets what it borrows. The pointers and flags are reset,
// so a second call does nothing.
void TDataRow::FreeItems() {
  if (fOwnsItems) delete fItems;
  fItems = nullptr;
  fOwnsItems = false;
  if (fOwnsLine) delete fLine;
  fLine = nullptr;
  fOwnsLine = false;
}

void TDataRow::SetIndex(int aIndex) {
  fIndex = aIndex;
  // A list or line would hide the grid row in Read, so moving a grid view drops it. A view without
  // a grid keeps its cells and changes its index alone.
  if (fGrid) FreeItems();
}

// Ownership carries over to the new list: if the view owned its old one, it will delete aItems as
// well, so the caller must then hand over a list made with new. Otherwise aItems stays the
// caller's and must outlive its use here.
void TDataRow::SetItems(TCellList* aItems) {
  bool owns = fOwnsItems;
  if (aItems != fItems || fLine) {
    FreeItems();
    fItems = aItems;
  }
  fOwnsItems = owns && fItems;
}

// The line is borrowed: the caller keeps it alive and deletes it.
void TDataRow::SetLine(TCellLine* aLine) {
  // Setting the line already held must stop here, since FreeItems would delete an owned line and
  // leave aLine dangling.
  if (aLine == fLine && !fItems) return;
  FreeItems();
  fLine = aLine;
}

// The argument is taken by value, so a copy of the view's own line is complete before FreeItems
// deletes the original. AssignItems relies on the same.
void TDataRow::AssignLine(TCellLine aLine) {
  FreeItems();
  fLine = new TCellLine(std::move(aLine));
  fOwnsLine = true;
}

void TDataRow::AssignItems(TCellList aItems) {
  FreeItems();
  fItems = new TCellList(std::move(aItems));
  fOwnsItems = true;
}

// Steps to the next grid row and gives false at the last one, leaving the index there. In a grid
// of 4 rows, index 2 moves to 3 and the next call fails. A view without a grid has nowhere to go.
bool TDataRow::Next() {
  if (!fGrid) return false;
  if (fIndex >= fGrid->RowCount() - 1) return false;
  SetIndex(fIndex + 1);
  return true;
}

int TDataRow::CellCount() const { return Read().count; }

// The temporary Access lives to the end of the full expression, so the text is copied while the
// lock is still held.
std::string TDataRow::Cell(int col) const { return std::string(Read().Cell(col)); }

// Blank gives nullopt, which keeps "not measured" apart from a measured 0.
std::optional<double> TDataRow::CellValue(int col) const {
  const Access a = Read();
  const std::string_view text = a.Cell(col);
  if (text.empty()) return std::nullopt;
  return SafeStrToFloat(text);
}

// The checks for a line or a list run before the write, so a refused index or text changes
// nothing. A grid row goes through the grid's SetCells instead.
void TDataRow::SetCell(int col, std::string_view text) {
  if (fLine) {
    gridimpl::CheckIndex(col, 0);
    TQMStringGrid::CheckCellText(text);
    fLine->Set(col, text);
  } else if (fItems) {
    gridimpl::CheckIndex(col, 0);
    TQMStringGrid::CheckCellText(text);
    // The cells between the old end and col become blank: writing column 8 of a list of 5 makes it
    // 9 long, with 5 to 7 empty.
    if (static_cast<size_t>(col) >= fItems->size()) fItems->resize(static_cast<size_t>(col) + 1);
    (*fItems)[static_cast<size_t>(col)] = std::string(text);
  } else if (fGrid) {
    fGrid->SetCells(col, fIndex, text);
  } else {
    throw EInvalidGridOperation("The row has no cells to write");
  }
}

// 0 turns the filter off, as an empty text is not compared in Matches. Other numbers are kept as
// text because the cells are compared as text.
void TDataRow::MatchBattery(int n) { fMatchBattery = n == 0 ? std::string() : plat::IntToStr(n); }
void TDataRow::MatchString(int n) { fMatchString = n == 0 ? std::string() : plat::IntToStr(n); }
void TDataRow::MatchUnitType(THardwareTypeSet aTypes) { fMatchUnitType = aTypes; }

void TDataRow::ResetMatchFilter() {
  fMatchBattery.clear();
  fMatchString.clear();
  fMatchUnitType = {};
}

// The filters that are set must all agree; with none set, every row matches.
bool TDataRow::Matches() const {
  if (!fMatchUnitType.Empty() && !fMatchUnitType.Contains(HardwareType())) return false;
  Access a = Read();
  if (!fMatchBattery.empty() && a.Cell(gridcol::BatNo) != fMatchBattery) return false;
  if (!fMatchString.empty() && a.Cell(gridcol::StrNo) != fMatchString) return false;
  return true;
}

THardwareType TDataRow::HardwareType() const { return gridimpl::TypeOfLetter(Read().Cell(gridcol::TY)); }

void TDataRow::SetHardwareType(THardwareType aType) {
  // Indexed by the enumerator, so the letters must stay in the order of THardwareType up to
  // htDCMZ. A type beyond that writes a blank cell.
  static constexpr std::string_view letters[] = {"", "C", "T", "V", "Z"};
  SetCell(gridcol::TY, aType <= htDCMZ ? letters[aType] : std::string_view());
}

// For control units and thermal controllers the filled cell decides, and CT wins when both CT and
// TP are filled. For the other types the letter alone decides.
TProbeType TDataRow::ProbeType() const {
  Access a = Read();
  switch (gridimpl::TypeOfLetter(a.Cell(gridcol::TY))) {
    case htControlUnit:
    case htThermalController:
      if (!a.Empty(gridcol::CT)) return ptCurrent;
      if (!a.Empty(gridcol::TP)) return ptTemperature;
      return ptUnknown;
    case htDCMV: return ptVoltage;
    case htDCMZ: return ptVoltageOhmic;
    default: return ptUnknown;
  }
}

// The letter in TY fixes the base options, and the HY cell can add temperature and ripple to an
// ohmic row alone.
TDCMOptionSet TDataRow::Options() const {
  Access a = Read();
  switch (gridimpl::TypeOfLetter(a.Cell(gridcol::TY))) {
    case htDCMV: return TDCMOptionSet{dcmOptVoltage};
    case htDCMZ: {
      TDCMOptionSet s{dcmOptOhmic, dcmOptVoltage};
      std::string_view hy = a.Cell(gridcol::HY);
      if (hy.find('T') != std::string_view::npos) s.Include(dcmOptTemperature);
      if (hy.find('R') != std::string_view::npos) s.Include(dcmOptRipple);
      return s;
    }
    default: return {};
  }
}

// Writes the letters in the fixed order Z, V, T, R. Options takes just T and R back from this
// cell, so changing ohmic or voltage here does not change what it reports; that needs
// SetHardwareType.
void TDataRow::SetOptions(TDCMOptionSet aOptions) {
  std::string letters;
  if (aOptions.Contains(dcmOptOhmic)) letters += 'Z';
  if (aOptions.Contains(dcmOptVoltage)) letters += 'V';
  if (aOptions.Contains(dcmOptTemperature)) letters += 'T';
  if (aOptions.Contains(dcmOptRipple)) letters += 'R';
  SetCell(gridcol::HY, letters);
}

bool TDataRow::AssignedToString() const {
  Access a = Read();
  return a.count >= 18 && !a.Empty(gridcol::BatNo) && !a.Empty(gridcol::StrNo);
}

// A label given in the cell wins. Without one it is derived from the type: CT or else TP for a
// controller, the block range for a DCM, such as "5 - 6", or "5" when BlkTo is blank. Other types
// give an empty label.
std::string TDataRow::CellLabel() const {
  Access a = Read();
  if (!a.Empty(gridcol::Celllbl)) return std::string(a.Cell(gridcol::Celllbl));
  THardwareType t = gridimpl::TypeOfLetter(a.Cell(gridcol::TY));
  if (t == htControlUnit || t == htThermalController) {
    if (!a.Empty(gridcol::CT)) return std::string(a.Cell(gridcol::CT));
    if (!a.Empty(gridcol::TP)) return std::string(a.Cell(gridcol::TP));
    return {};
  }
  if (t == htDCMV || t == htDCMZ) {
    if (a.Empty(gridcol::BlkTo)) return std::string(a.Cell(gridcol::BlkFr));
    return plat::Format("%s - %s", a.Cell(gridcol::BlkFr), a.Cell(gridcol::BlkTo));
  }
  return {};
}

void TDataRow::SetCellLabel(std::string_view aLabel) { SetCell(gridcol::Celllbl, aLabel); }

namespace gridimpl {
// Blank or unreadable text gives 0, so callers cannot tell it from a cell that holds 0.
int IntOrZero(std::string_view cell) {
  int32_t v;
  return plat::TryStrToInt(cell, v) ? v : 0;
}
}  // namespace gridimpl

int TDataRow::BattNo() const { return gridimpl::IntOrZero(Read().Cell(gridcol::BatNo)); }
void TDataRow::SetBattNo(int n) { SetCell(gridcol::BatNo, plat::IntToStr(n)); }
int TDataRow::StrNo() const { return gridimpl::IntOrZero(Read().Cell(gridcol::StrNo)); }
void TDataRow::SetStrNo(int n) { SetCell(gridcol::StrNo, plat::IntToStr(n)); }
int TDataRow::CUNo() const { return gridimpl::IntOrZero(Read().Cell(gridcol::CU)); }
int TDataRow::DCMNo() const { return gridimpl::IntOrZero(Read().Cell(gridcol::DCM)); }
int TDataRow::PortNumber() const { return gridimpl::IntOrZero(Read().Cell(gridcol::PT)); }

// Gives 0 for an unreadable cell like IntOrZero, but also reports the row and column to the debug
// output.
int TDataRow::Channel() const {
  int32_t v;
  if (plat::TryStrToInt(Read().Cell(gridcol::CH), v)) return v;
  plat::OutputDebugString(
      plat::Format("Exception parsing to int row %d col %d of config grid", fIndex, gridcol::CH));
  return 0;
}

std::string TDataRow::BatteryName() const { return Cell(gridcol::Battlbl); }
void TDataRow::SetBatteryName(std::string_view aName) { SetCell(gridcol::Battlbl, aName); }
std::string TDataRow::StringName() const { return Cell(gridcol::Strlbl); }
void TDataRow::SetStringName(std::string_view aName) { SetCell(gridcol::Strlbl, aName); }
std::string TDataRow::Version() const { return Cell(gridcol::Ver); }

int TDataRow::DatasetCount() const {
  Access a = Read();
  // A view with no cells, or with an index outside its grid, has count 0, and the division below
  // would make that negative.
  if (!a.row && !a.items && !a.line) return 0;
  // The first 29 columns are configuration and each data set takes 7: 36 columns hold one set, 50
  // hold three.
  return gridimpl::FloorDiv7(a.count - 29);
}

// True when something besides the date is filled. For i = 1 the date is in column 36 and the cells
// looked at are 37 to 42.
bool TDataRow::HasDataset(int i) const {
  Access a = Read();
  if (i < 0 || a.count < 29 + 7 * i) return false;
  for (int c = 30 + 7 * i; c <= 35 + 7 * i; ++c)
    if (!a.Empty(c)) return true;
  return false;
}

TDateTime TDataRow::GetDatasetDate(int i) const {
  std::string cell;
  {
    Access a = Read();
    // The last column of the set. All seven must be there, or the index is refused even though the
    // date is in the first.
    int end = 35 + 7 * i;
    if (i < 0 || end >= a.count)
      throw ERangeError(plat::Format("Index %d does is greater than length of items (%d)", end, a.count));
    // Copied inside the block so that the parsing, which may throw, runs after the lock is
    // released.
    cell = std::string(a.Cell(29 + 7 * i));
  }
  return TDataSet::ParseDateTime(cell);
}

// Reads the dates under one lock, so they belong to the same state of the row. Entry i is data set
// i.
std::vector<double> TDataRow::GetDatasetDates() const {
  std::vector<double> dates;
  const Access a = Read();
  if (!a.row && !a.items && !a.line) return dates;
  const int n = gridimpl::FloorDiv7(a.count - 29);
  // A row with few cells gives a negative count, which would become a huge size without the max.
  dates.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    TDateTime t;
    const bool read = 35 + 7 * i < a.count && plat::TryStrToDateTime(a.Cell(29 + 7 * i), t, plat::FixedFormatSettings());
    // An unreadable date becomes NaN instead of being left out, so that the later entries keep
    // their data set's index. The two searches below skip NaN.
    dates.push_back(read ? t.value : std::numeric_limits<double>::quiet_NaN());
  }
  return dates;
}

// Index of the first readable date on or after aDate, or -1. The dates are expected in ascending
// order: {10, 20, 30} gives 1 for 15 and also for 20.
int TDataRow::EarliestDatasetIndex(const std::vector<double>& aDates, TDateTime aDate) {
  for (size_t i = 0; i < aDates.size(); ++i)
    if (!std::isnan(aDates[i]) && aDates[i] >= aDate.value) return static_cast<int>(i);
  return -1;
}

// Index just before the first readable date later than aDate: {10, 20, 30} gives 1 for 25. With no
// later date it is the last index, and -1 when the first date is already later or the list is
// empty.
int TDataRow::LatestDatasetIndex(const std::vector<double>& aDates, TDateTime aDate) {
  for (size_t i = 0; i < aDates.size(); ++i)
    if (!std::isnan(aDates[i]) && aDates[i] > aDate.value) return static_cast<int>(i) - 1;
  return static_cast<int>(aDates.size()) - 1;
}

// Tries the sets from the front and passes over those whose date does not parse, so one bad cell
// does not hide the rest. A default TDateTime means that no date could be read; GetEndDate does
// the same from the back.
TDateTime TDataRow::GetStartDate() const {
  int n = DatasetCount();
  for (int i = 0; i < n; ++i) {
    try {
      return GetDatasetDate(i);
    } catch (const std::exception& e) {
      plat::OutputDebugString(std::string("TDataRow.GetStartDate: ") + e.what());
    }
  }
  return TDateTime();
}

TDateTime TDataRow::GetEndDate() const {
  for (int i = DatasetCount() - 1; i >= 0; --i) {
    try {
      return GetDatasetDate(i);
    } catch (const std::exception& e) {
      plat::OutputDebugString(std::string("TDataRow.GetStartDate: ") + e.what());
    }
  }
  return TDateTime();
}

int TDataRow::GetEarliestDatasetIndex(TDateTime aDate) const { return EarliestDatasetIndex(GetDatasetDates(), aDate); }

int TDataRow::GetLatestDatasetIndex(TDateTime aDate) const { return LatestDatasetIndex(GetDatasetDates(), aDate); }

bool TDataRow::InOhmicAlarm(int aDatasetIdx, const TDataRow& aConfigRow) const {
  std::string res;
  {
    Access a = Read();
    if (gridimpl::TypeOfLetter(a.Cell(gridcol::TY)) != htDCMZ) return false;
    // The value is copied and the lock released before the limits are read from the other row, so
    // this row's lock is not held while another grid's may be taken.
    res = std::string(a.Cell(33 + 7 * aDatasetIdx));
  }
  if (res.empty()) return false;
  return gridimpl::OhmicValueInAlarm(res, aConfigRow.HZ(), aConfigRow.LZ());
}

// Works through Cell and SetCell and so on whatever cells the view has. If the last two sets are
// dated 31/12/2024 and 1/1/2024, the last becomes 1/1/2025. Both dates are parsed before anything
// is set, so one that does not parse leaves the row as it was.
void TDataRow::RepairDates() {
  try {
    gridimpl::RepairDateCells(
        DatasetCount(), [&](int col) { return Cell(col); },
        [&](int col, const std::string& text) { SetCell(col, text); });
  } catch (const std::exception&) {
  }
}

double TDataRow::GetAlarmValue(int aCol) const { return gridimpl::LimitFromCell(aCol, Read().Cell(aCol)); }

void TDataRow::SetAlarmValue(int aCol, double aValue) {
  const TLimitRange* range = LimitColumnRange(aCol);
  if (!range) throw ERangeError(plat::Format("Invalid alarm column index: %d", aCol));
  // 0 is stored as a blank cell, which reads back as not set. Other values get the column's number
  // of decimals: with two, 2.5 is written "2.50".
  SetCell(aCol, aValue == 0 ? std::string() : plat::FloatToStrFixed(aValue, range->Decimals));
}

bool TDataRow::AlarmIsSet(double aValue) { return aValue != 0 && aValue != -1; }

// ---------------------------------------------------------------------------------------------
// Limit cells

namespace gridimpl {

// Calls aRead with the limit column of aCol (limitcol); false for a column that holds no limit.
template <class Read>
bool WithLimitColumn(int aCol, Read&& aRead) {
  // The one place that ties grid columns to limit columns. The three functions below go through
  // it, so a new limit column needs a case here to be known to them. Callers pass a generic lambda
  // because the column objects may differ in type.
  switch (aCol) {
    case gridcol::HV: aRead(limitcol::HV); return true;
    case gridcol::LV: aRead(limitcol::LV); return true;
    case gridcol::HZ: aRead(limitcol::HZ); return true;
    case gridcol::LZ: aRead(limitcol::LZ); return true;
    case gridcol::HT: aRead(limitcol::HT); return true;
    case gridcol::LT: aRead(limitcol::LT); return true;
    case gridcol::HC: aRead(limitcol::HC); return true;
    case gridcol::LC: aRead(limitcol::LC); return true;
    default: return false;
  }
}

}  // namespace gridimpl

// Null tells that the column holds no limit. The range belongs to the limit column, so the caller
// must not delete it.
const TLimitRange* LimitColumnRange(int aCol) {
  const TLimitRange* range = nullptr;
  gridimpl::WithLimitColumn(aCol, [&](const auto& aColumn) { range = &aColumn.Kind(); });
  return range;
}

bool NotSetByMinusOne(int aCol) {
  bool minusOne = false;
  gridimpl::WithLimitColumn(aCol, [&](const auto& aColumn) { minusOne = aColumn.Form().minusOneNotSet; });
  return minusOne;
}

// Nullopt means that the column is no limit column. A refused text still gives a verdict, whose
// Taken is false.
std::optional<TLimitVerdict> LimitCellVerdict(int aCol, std::string_view aText) {
  std::optional<TLimitVerdict> verdict;
  gridimpl::WithLimitColumn(aCol, [&](const auto& aColumn) { verdict = TLimitGate::Judge(aColumn.Kind(), aText, aColumn.Form()); });
  return verdict;
}

// Nullopt has two meanings: with an empty aRefusal the column holds no limit, otherwise the text
// was refused for the reason given.
std::optional<double> ReadLimitCell(int aCol, std::string_view aText, std::string_view aField, std::string& aRefusal) {
  aRefusal.clear();
  const std::optional<TLimitVerdict> verdict = LimitCellVerdict(aCol, aText);
  if (!verdict) return std::nullopt;
  // The range cannot be null here, since a verdict exists just for the columns that have one.
  aRefusal = TLimitGate::Refusal(*LimitColumnRange(aCol), *verdict, aField);
  if (!verdict->Taken()) return std::nullopt;
  return verdict->value;
}

std::string LimitCellRefusal(int aCol, std::string_view aText, std::string_view aField) {
  std::string refusal;
  ReadLimitCell(aCol, aText, aField, refusal);
  return refusal;
}

// Column 20 and row 3 give "HV of row 3". The index is not checked, so aCol must be one of the
// configuration columns.
std::string LimitCellField(int aCol, int aRow) {
  return plat::Format("%s of row %d", std::string(ConfigColumnHeaders[static_cast<size_t>(aCol)]), aRow);
}

// ---------------------------------------------------------------------------------------------
// TRowDataset

bool TRowDataset::Has(int offset) const {
  // Offset 0 is the date and 1 to 6 are the cells after it: index 2 and offset 4 give column 47.
  return !fRow->Read().Empty(29 + 7 * Index + offset);
}

// A blank cell gives 0, so a caller that must tell it from a measured 0 asks the matching Has
// function first.
double TRowDataset::Value(int offset) const {
  std::string cell = fRow->Cell(29 + 7 * Index + offset);
  return cell.empty() ? 0.0 : SafeStrToFloat(cell);
}

bool TRowDataset::HasCurrent() const { return Has(dsoff::Current); }
bool TRowDataset::HasTemperature() const { return Has(dsoff::Temp); }
bool TRowDataset::HasVoltage() const { return Has(dsoff::Volt); }
bool TRowDataset::HasOhmic() const { return Has(dsoff::Res); }
double TRowDataset::Current() const { return Value(dsoff::Current); }
double TRowDataset::Temperature() const { return Value(dsoff::Temp); }
double TRowDataset::Voltage() const { return Value(dsoff::Volt); }
double TRowDataset::Ohmic() const { return Value(dsoff::Res); }
