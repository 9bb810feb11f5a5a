// The grid of one file (TQMDataGrid): its cells and sizes, copies between grids, rotation, its
// properties, and the lookups over its rows (batteries, strings, DCMs, ohmic alarms and means).
// Beside it: the text table under it (StringGrid.cpp), the cell storage and the limit gate
// (GridCells.cpp), reading and writing its files (GridFile.cpp), row views and limit cells
// (GridRows.cpp), the file types (GridFileTypes.cpp) and the undoable edit (GridCellEdit.cpp).
// Every public operation takes the grid's lock, and loads on demand what it needs first.

#include "core/files/QMDataGrid.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/QMUtils.h"
#include "core/files/GridCells.h"
#include "core/files/GridFile.h"
#include "core/files/GridText.h"
#include "core/model/AlarmSettings.h"
#include "platform/Debug.h"
#include "platform/Format.h"

namespace gridimpl {

// Two decimals with the whole part padded to two digits: 2.2 gives "2.20", whose point at index 1
// brings the extra zero, so the result is "02.20", while 12.5 stays "12.50". The sign is taken off
// first and put back last, and a value that rounds to zero gets none: -0.001 gives "00.00".
// FirstVDataRow compares with this exact form.
std::string FormatVersion(double v) {
  std::string s = plat::FloatToStrFixed(std::fabs(v), 2);
  if (s.find('.') == 1) s.insert(0, 1, '0');
  if (v < 0 && s != "00.00") s.insert(0, 1, '-');
  return s;
}

}  // namespace gridimpl

// ---------------------------------------------------------------------------------------------
// TQMDataGrid

TQMDataGrid::TQMDataGrid(bool aFileFormatUTF8, const std::string& aFilename)
    : fSaveInUTF8(aFileFormatUTF8) {
  // An empty name equals the initial fFilename, so SetFilename returns at once and the file type
  // stays at its default, ftHistory.
  SetFilename(aFilename);
}

TQMDataGrid::~TQMDataGrid() = default;

// The Raw accessors neither lock nor load. The caller holds fMutex and has called Need or
// BeforeEdit for the level it reads. The view refers to the grid's own text, so take a copy of it
// before changing the grid.
std::string_view TQMDataGrid::RawCell(int col, int row) const { return fTable->Cell(col, row); }
int TQMDataGrid::RawColCount() const { return fTable->ColCount(); }
int TQMDataGrid::RawRowCount() const { return fTable->RowCount(); }

// Counts even when the grid is dirty already, so that an edit made while a write is under way can
// be told from the edits that write covers.
void TQMDataGrid::MarkDirty() {
  fDirty = true;
  ++fEditCount;
}

std::string TQMDataGrid::GetCells(int col, int row) const {
  std::lock_guard g(fMutex);
  // The header row comes with the dates, the channel columns 0 to 28 with the configuration, and a
  // later column of another row needs the whole file. The date lookups below read row 1 through
  // RawCell instead, so that ldDates is enough for them.
  Need(row <= 0 ? ldDates : col > 28 ? ldAll : ldConfig);
  return std::string(RawCell(col, row));
}

// Index and text are checked before the lock is taken and before BeforeEdit may read the file, so
// a bad argument costs no load. Writing the text a cell already holds leaves the grid clean.
void TQMDataGrid::SetCells(int col, int row, std::string_view text) {
  gridimpl::CheckIndex(col, row);
  CheckCellText(text);
  std::lock_guard g(fMutex);
  BeforeEdit();
  // A cell outside the grid reads as empty, so writing "" there would look like no change. The
  // size is tested first because such a write still has to enlarge the grid.
  bool grows = row >= RawRowCount() || col >= RawColCount();
  if (!grows && RawCell(col, row) == text) return;
  fTable->Set(GateCell(col, row, text));
  MarkDirty();
}

int TQMDataGrid::GetColCount() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  return RawColCount();
}

// The number of rows needs a higher level than the number of columns: ldConfig here, ldDates in
// GetColCount.
int TQMDataGrid::GetRowCount() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return RawRowCount();
}

void TQMDataGrid::SetColCount(int n) {
  // The count goes through the check for cell indexes, which refuses a negative one.
  gridimpl::CheckIndex(n, 0);
  std::lock_guard g(fMutex);
  BeforeEdit();
  if (n == RawColCount()) return;
  fTable->SetColCount(n);
  MarkDirty();
}

void TQMDataGrid::SetRowCount(int n) {
  gridimpl::CheckIndex(0, n);
  std::lock_guard g(fMutex);
  BeforeEdit();
  if (n == RawRowCount()) return;
  fTable->SetRowCount(n);
  MarkDirty();
}

// Cell (c, r) moves to (r, c): 3 columns by 5 rows become 5 columns by 3 rows. The new table is
// built completely beside the old one, which is read by reference until Replace. The gate judges
// the cells at their new positions, and a refusal leaves the grid unrotated.
void TQMDataGrid::Rotate() {
  std::lock_guard g(fMutex);
  BeforeEdit();
  const TCellTable& old = fTable->Table();
  TCellTable t;
  t.colCount = old.RowCount();
  t.rows.resize(static_cast<size_t>(old.colCount));
  for (int c = 0; c < old.colCount; ++c) {
    TCellRow& row = t.rows[static_cast<size_t>(c)];
    for (int r = 0; r < old.RowCount(); ++r) row.Append(old.Cell(c, r));
  }
  // Objects are keyed by column and row, so the pair is swapped for them to stay beside their
  // cells. The copies between grids below take rows and column count alone and leave the objects
  // behind.
  for (const auto& [key, obj] : old.objects) t.objects[{key.second, key.first}] = obj;
  fTable->Replace(GateTable(std::move(t), {}));
  MarkDirty();
}

// Copies the cells only: the destination keeps its own file name, file type and encoding. Assign
// is the operation that takes those over too.
void TQMDataGrid::CopyTo(TQMDataGrid& aDest) const {
  if (&aDest == this) return;
  // Both locks are taken in one step that avoids deadlock, so two threads copying between the same
  // two grids in opposite directions cannot block each other.
  std::scoped_lock g(fMutex, aDest.fMutex);
  Need(ldAll);
  TCellTable t;
  t.rows = fTable->Table().rows;
  t.colCount = fTable->ColCount();
  // The gate comes before BeforeEdit, so a refused copy does not even make the destination load
  // its file.
  TGatedTable gated = aDest.GateTable(std::move(t), {});
  // Needed although the old cells are about to go: with its file fully loaded, the destination has
  // no reason to read it again on demand over the copied cells.
  aDest.BeforeEdit();
  aDest.fTable->Replace(std::move(gated));
  aDest.MarkDirty();
}

// Takes the source as it stands, without loading more of it. Cells, file name and load level must
// therefore travel together: a partly loaded copy that loads on demand finds the rest under the
// same name. This grid keeps its own load-on-demand and gate settings.
void TQMDataGrid::Assign(const TQMDataGrid& aSource) {
  if (&aSource == this) return;
  std::scoped_lock g(fMutex, aSource.fMutex);
  TCellTable t;
  t.rows = aSource.fTable->Table().rows;
  t.colCount = aSource.fTable->ColCount();
  fTable->Replace(GateTable(std::move(t), {}));
  fFilename = aSource.fFilename;
  fFileAssociation = aSource.fFileAssociation;
  fFileType = aSource.fFileType;
  fLoadedData = aSource.fLoadedData;
  fSaveInUTF8 = aSource.fSaveInUTF8;
  fWriteBom = aSource.fWriteBom;
  fSizeOnly = aSource.fSizeOnly;
  // The source's state is taken over instead of calling MarkDirty, so a copy of a clean grid is
  // clean. The edit is still counted.
  fDirty = aSource.fDirty;
  ++fEditCount;
}

// Copies columns aStartIdx up to but not including aEndIdx, where 0 or a value past the end means
// up to the last column. From 50 columns, 29 and 36 copy columns 29 to 35, and 29 and 0 copy 29 to
// 49. An empty range changes no cell.
void TQMDataGrid::CopyTo(TQMDataGrid& aDest, int aStartIdx, int aEndIdx, bool aAppend,
                         bool aShrinkTarget) const {
  // For a copy into itself this names one mutex twice, which works only because the mutex is
  // recursive.
  std::scoped_lock g(fMutex, aDest.fMutex);
  Need(ldAll);
  aDest.BeforeEdit();
  // Copy from a snapshot so that a grid may copy into itself.
  const TCellTable src = &aDest == this ? fTable->Table() : TCellTable();
  const TCellTable& s = &aDest == this ? src : fTable->Table();
  int cols = s.colCount;
  int start = std::max(aStartIdx, 0);
  if (start >= cols) return;
  int end = (aEndIdx == 0 || aEndIdx >= cols) ? cols : aEndIdx;
  int n = end - start;
  if (n <= 0) return;
  TGridCells& d = *aDest.fTable;
  // The gate must see the column a cell will land in, not the one it comes from, so the target
  // offset is needed before the grid is resized. Row 0 holds titles and is left out of the check.
  int base = aAppend ? d.ColCount() : 0;
  // Every cell first, so that a refusal leaves the destination as it was.
  for (int r = 1; r < s.RowCount(); ++r)
    for (int k = 0; k < n; ++k) aDest.GateCell(base + k, r, s.Cell(start + k, r));
  // Appending adds n columns on the right and adds rows where the source has more, but removes
  // none: 36 columns and n = 7 give 43.
  if (aAppend) {
    base = d.ColCount();
    d.GrowColCount(base + n);
    if (d.RowCount() < s.RowCount()) d.SetRowCount(s.RowCount());
  } else {
    // Without aShrinkTarget a larger destination keeps its size, and the cells beyond the copied
    // block keep their texts.
    if (aShrinkTarget || d.ColCount() < n) d.SetColCount(n);
    if (aShrinkTarget || d.RowCount() < s.RowCount()) d.SetRowCount(s.RowCount());
  }
  for (int r = 0; r < s.RowCount(); ++r)
    for (int k = 0; k < n; ++k) {
      std::string_view cell = s.Cell(start + k, r);
      // A blank is written only where it has to wipe out a text; blank over blank is skipped.
      if (!cell.empty() || d.Cell(base + k, r) != cell) d.Set(aDest.GateCell(base + k, r, cell));
    }
  aDest.MarkDirty();
}

// Copies whole days of seven columns, counted from the right edge of both grids, and returns how
// many were copied, which may be fewer than asked for. aDaysFromEnd leaves that many days free at
// the destination's right edge.
int TQMDataGrid::CopyDaysFromEndTo(TQMDataGrid& aDest, int aDaysFromEnd, int aDaysToCopy) const {
  std::scoped_lock g(fMutex, aDest.fMutex);
  Need(ldAll);
  aDest.BeforeEdit();
  const TCellTable src = &aDest == this ? fTable->Table() : TCellTable();
  const TCellTable& s = &aDest == this ? src : fTable->Table();
  TGridCells& d = *aDest.fTable;
  // The destination is not widened here, so it must already have room for the channel columns and
  // the days asked for: 3 days need 29 + 21 = 50 columns.
  if (d.ColCount() < 29 + 7 * aDaysToCopy)
    throw EInvalidGridOperation("No enough cols in destination grid.");
  // The days' source and destination end columns, the destination's limit cells checked before
  // anything is copied.
  std::vector<std::pair<int, int>> days;
  for (int k = 0; static_cast<int>(days.size()) < aDaysToCopy; ++k) {
    // With 50 source columns, 64 destination columns and aDaysFromEnd = 1, the first pass pairs
    // source columns 43 to 49 with destination columns 50 to 56, and the next pairs 36 to 42 with
    // 43 to 49.
    int srcEnd = s.colCount - 1 - 7 * k;
    int destEnd = d.ColCount() - 7 * aDaysFromEnd - 7 * k - 1;
    // Stops once the source has no more days: 50 columns give end columns 49, 42 and 35, and the
    // next, 28, belongs to the channel columns.
    if (srcEnd < 30 || destEnd - 6 < 0) break;
    for (int r = 1; r < s.RowCount(); ++r)
      for (int o = 0; o < 7; ++o) aDest.GateCell(destEnd - 6 + o, r, s.Cell(srcEnd - 6 + o, r));
    days.emplace_back(srcEnd, destEnd);
  }
  if (d.RowCount() < s.RowCount()) d.SetRowCount(s.RowCount());
  int copied = 0;
  for (const auto& [srcEnd, destEnd] : days) {
    for (int r = 0; r < s.RowCount(); ++r)
      for (int o = 0; o < 7; ++o) {
        std::string_view cell = s.Cell(srcEnd - 6 + o, r);
        if (!cell.empty() || d.Cell(destEnd - 6 + o, r) != cell) d.Set(aDest.GateCell(destEnd - 6 + o, r, cell));
      }
    ++copied;
  }
  if (copied) aDest.MarkDirty();
  return copied;
}

// -- properties

std::string TQMDataGrid::Filename() const {
  std::lock_guard g(fMutex);
  return fFilename;
}

void TQMDataGrid::SetFilename(const std::string& aFilename) {
  std::lock_guard g(fMutex);
  if (aFilename == fFilename) return;
  fFilename = aFilename;
  fFileAssociation = GetFileAssociation(aFilename);
  fFileType = fFileAssociation.fileType;
  // The cells stay, but none of them counts as read from the newly named file, so with load on
  // demand the next access reads that file. Setting the same name again returns above and keeps
  // the level.
  fLoadedData = ldNone;
  // Blank cells sized after another file are no one's but the program's now.
  fSizeOnly = false;
}

bool TQMDataGrid::LoadOnDemand() const {
  std::lock_guard g(fMutex);
  return fLoadOnDemand;
}
void TQMDataGrid::SetLoadOnDemand(bool aOn) {
  std::lock_guard g(fMutex);
  fLoadOnDemand = aOn;
}
bool TQMDataGrid::Dirty() const {
  std::lock_guard g(fMutex);
  return fDirty;
}
void TQMDataGrid::SetDirty(bool aDirty) {
  if (!aDirty) return;
  std::lock_guard g(fMutex);
  MarkDirty();
}
bool TQMDataGrid::SaveInUTF8() const {
  std::lock_guard g(fMutex);
  return fSaveInUTF8;
}
void TQMDataGrid::SetSaveInUTF8(bool aUTF8) {
  std::lock_guard g(fMutex);
  fSaveInUTF8 = aUTF8;
  // An ANSI file has no byte-order mark. Switching back to UTF-8 later does not bring the mark
  // back.
  if (!aUTF8) fWriteBom = false;
}
TQMLoadedData TQMDataGrid::LoadedData() const {
  std::lock_guard g(fMutex);
  return fLoadedData;
}
TQMFileType TQMDataGrid::FileType() const {
  std::lock_guard g(fMutex);
  return fFileType;
}
TFileAssociation TQMDataGrid::FileInfo() const {
  std::lock_guard g(fMutex);
  return fFileAssociation;
}

int TQMDataGrid::DataSetCount() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  return DataSetCountOf(RawColCount());
}

// The 29 channel columns come off first, then seven columns make a set: 50 columns hold 21 / 7 = 3
// sets.
int TQMDataGrid::DataSetCountOf(int aColCount) { return gridimpl::FloorDiv7(aColCount - 29); }

// True from 36 columns on, the 29 channel columns and one complete data set.
bool TQMDataGrid::HasData() const { return ColCount() > 35; }

// Not a plain lookup: a readable version in row 1 is rewritten in its padded form, so "2.2"
// becomes "02.20" and the grid becomes dirty. An unreadable version stays as it is and gives 9,
// like any version other than 02.20. GetCells and SetCells lock again inside this lock, which the
// recursive mutex allows.
int TQMDataGrid::FirstVDataRow() {
  std::lock_guard g(fMutex);
  std::string ver = GetCells(gridcol::Ver, 1);
  double v;
  if (plat::TryStrToFloat(ver, v)) {
    SetCells(gridcol::Ver, 1, gridimpl::FormatVersion(v));
  } else {
    plat::OutputDebugString(plat::Format("'%s' is not a valid floating point value", ver));
  }
  return GetCells(gridcol::Ver, 1) == "02.20" ? 5 : 9;
}

// The highest number (0..255) in a column of rows 1..; -1 when none. Cells that are not such a
// number are skipped with a line to the debugger output.
int TQMDataGrid::MaxInColumn(int aCol) const {
  // Starting at -1 keeps "no number found" apart from a highest number of 0; each caller then
  // applies its own lower bound.
  int best = -1;
  for (int r = 1; r < RawRowCount(); ++r) {
    std::string_view cell = RawCell(aCol, r);
    if (cell.empty()) continue;
    int32_t v;
    if (!plat::TryStrToInt(cell, v)) {
      plat::OutputDebugString(plat::Format("'%s' is not a valid integer value", cell));
    } else if (v < 0 || v > kMaxGridNumber) {
      plat::OutputDebugString(plat::Format("%d is out of range (0 to %d) in row %d col %d of grid", v,
                                           kMaxGridNumber, r, aCol));
    } else {
      best = std::max(best, v);
    }
  }
  return best;
}

// The highest number, not the number of different ones: batteries 1 and 4 give 4. A column without
// a usable number gives 1 here, while GetBatteryCount gives 0.
int TQMDataGrid::MaxBatteryNo() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::BatNo), 1);
}

int TQMDataGrid::MaxCUNumber() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::CU), 1);
}

int TQMDataGrid::MaxDCMNumber() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::DCM), 1);
}

int TQMDataGrid::PortNumber() const { return plat::StrToInt(GetCells(gridcol::PT, 1)); }

// Looks at the title in the header row and not at the version number in row 1, so it tells whether
// the grid has the expected header.
bool TQMDataGrid::ValidVersion() const { return GetCells(gridcol::Ver, 0) == "Ver"; }

// -- lookups

int TQMDataGrid::GetBatteryCount() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::BatNo), 0);
}

// Only the first unbroken run of the battery's rows is searched for a label; rows of the same
// battery further down, after another battery's, are not reached. Numbers are compared as text, so
// a cell "01" does not match battery 1.
std::string TQMDataGrid::GetBatteryName(int aBattery) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery);
  int r = 1;
  while (r < RawRowCount() && RawCell(gridcol::BatNo, r) != bat) ++r;
  for (; r < RawRowCount() && RawCell(gridcol::BatNo, r) == bat; ++r) {
    std::string_view name = gridimpl::TrimView(RawCell(gridcol::Battlbl, r));
    if (!name.empty()) return std::string(name);
  }
  return {};
}

// The highest string number of the battery, so strings 1, 2 and 4 give 4. Cells that are not
// numbers from 0 to kMaxGridNumber are passed over without a debugger line, and 0 means none was
// found.
int TQMDataGrid::GetStringCount(int aBattery) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery);
  int best = 0;
  for (int r = 1; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat) continue;
    int32_t v;
    if (plat::TryStrToInt(RawCell(gridcol::StrNo, r), v) && v >= 0 && v <= kMaxGridNumber)
      best = std::max(best, v);
  }
  return best;
}

// Searches all the rows, not just one run as GetBatteryName does, and takes the first label that
// is not blank.
std::string TQMDataGrid::GetStringName(int aBattery, int aString) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery), str = plat::IntToStr(aString);
  for (int r = 1; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
    std::string_view name = gridimpl::TrimView(RawCell(gridcol::Strlbl, r));
    if (!name.empty()) return std::string(name);
  }
  return {};
}

// The highest DCM number of the control unit. 0 is a valid number, so -1 stands for a unit without
// one. The unit is compared as a number here, not as text.
int TQMDataGrid::GetDCMCount(int aControlUnit) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  if (RawRowCount() < 2) return -1;
  int best = -1;
  for (int r = 1; r < RawRowCount(); ++r) {
    int32_t cu, dcm;
    if (!plat::TryStrToInt(RawCell(gridcol::CU, r), cu) || cu != aControlUnit) continue;
    if (plat::TryStrToInt(RawCell(gridcol::DCM, r), dcm) && dcm >= 0 && dcm <= kMaxGridNumber)
      best = std::max(best, dcm);
  }
  return best;
}

// Compares the row count and the battery and string numbers and names, but no types, limits or
// readings. Counts are compared before the names, so that one loop covers both grids. Each call
// locks just the grid it reads, so the two locks are not held together and a concurrent edit can
// fall between two calls.
bool TQMDataGrid::HeadersMatch(const TQMDataGrid& aOther) const {
  if (RowCount() != aOther.RowCount()) return false;
  int batteries = GetBatteryCount();
  if (batteries != aOther.GetBatteryCount()) return false;
  for (int b = 1; b <= batteries; ++b) {
    if (gridimpl::UpperAscii(GetBatteryName(b)) != gridimpl::UpperAscii(aOther.GetBatteryName(b))) return false;
    int strings = GetStringCount(b);
    if (strings != aOther.GetStringCount(b)) return false;
    for (int s = 1; s <= strings; ++s)
      if (gridimpl::UpperAscii(GetStringName(b, s)) != gridimpl::UpperAscii(aOther.GetStringName(b, s))) return false;
  }
  return true;
}

bool TQMDataGrid::HWAssigned(int aRow) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return !RawCell(gridcol::BatNo, aRow).empty() && !RawCell(gridcol::StrNo, aRow).empty();
}

// The first row of the string whose type is DCM-V or DCM-Z, or -1; rows of other types before it
// are skipped.
int TQMDataGrid::GetDCMStartRow(int aBattery, int aString) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery), str = plat::IntToStr(aString);
  for (int r = 0; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
    THardwareType t = gridimpl::TypeOfLetter(RawCell(gridcol::TY, r));
    if (t == htDCMV || t == htDCMZ) return r;
  }
  return -1;
}

// The first DCM-Z row of the string sets the reference, and each later one must have the same two
// limits. A string with no such row, or just one, counts as the same.
bool TQMDataGrid::OhmicAlarmsTheSame(int aBattery, int aString) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery), str = plat::IntToStr(aString);
  bool first = true;
  double hz = 0, lz = 0;
  for (int r = 1; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
    if (gridimpl::TypeOfLetter(RawCell(gridcol::TY, r)) != htDCMZ) continue;
    double h = gridimpl::LimitFromCell(gridcol::HZ, RawCell(gridcol::HZ, r));
    double l = gridimpl::LimitFromCell(gridcol::LZ, RawCell(gridcol::LZ, r));
    if (first) {
      hz = h;
      lz = l;
      first = false;
    } else if (h != hz || l != lz) {
      return false;
    }
  }
  return true;
}

bool TQMDataGrid::InOhmicAlarm(int aBattNo, int aStrNo, int aDataSetCount,
                               const TQMDataGrid& aConfig) const {
  std::scoped_lock g(fMutex, aConfig.fMutex);
  Need(ldAll);
  // A count larger than the grid's is cut down to the sets present. Sets are tested from index 0,
  // the left end, unlike CalculateZAverages, which starts at the newest.
  int n = std::min(aDataSetCount, gridimpl::FloorDiv7(RawColCount() - 29));
  for (int i = 0; i < n; ++i)
    if (TDataSet(this, i).InOhmicAlarm(aBattNo, aStrNo, aConfig)) return true;
  return false;
}

std::optional<TDataValueList> TQMDataGrid::CalculateZAverages(int aBattNo, int aStrNo,
                                                              int aCount) const {
  // Raised outside the try block, so a bad count reaches the caller as an exception, while a
  // failure further down becomes nullopt.
  if (aCount <= 0)
    throw EInvalidGridOperation(
        plat::Format("Number of datapoints to average must be greater than 0 (was %d)", aCount));
  try {
    std::lock_guard g(fMutex);
    Need(ldAll);
    const std::string bat = plat::IntToStr(aBattNo), str = plat::IntToStr(aStrNo);
    // The rows are collected once, and the walk over the data sets then visits just these. A
    // string without DCM-Z rows gives an empty list, not nullopt.
    TDataValueList list;
    for (int r = 1; r < RawRowCount(); ++r) {
      if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
      if (gridimpl::TypeOfLetter(RawCell(gridcol::TY, r)) != htDCMZ) continue;
      TDataValue v;
      v.RowIdx = r;
      list.push_back(v);
    }
    int walked = 0;
    // Goes from the newest set backwards. walked counts sets, not readings, so a set with blank
    // cells still uses up one of aCount.
    for (int i = gridimpl::FloorDiv7(RawColCount() - 29) - 1; i >= 0 && walked < aCount; --i, ++walked) {
      if (TDataSet::GetEndCol(i) <= 34) break;
      // The ohmic value is the fifth column of a set, and set i starts at 29 + 7 * i: set 2 starts
      // at 43 and has its value in column 47.
      const int col = 33 + 7 * i;
      for (auto& v : list) {
        std::string_view cell = RawCell(col, v.RowIdx);
        // An empty cell means "no reading": it is not a zero and stays out of the mean.
        if (cell.empty()) continue;
        double value;
        if (!plat::TryStrToFloat(cell, value)) {
          plat::OutputDebugString(plat::Format(
              "CalculateZAverages - Error: parsing floating point value in cell:[%d,%d]", col,
              v.RowIdx));
          continue;
        }
        // A running mean that needs no stored sum: after a first reading of 4, a reading of 6
        // gives (1 * 4 + 6) / 2 = 5.
        v.Avg = (v.AvgCount * v.Avg + value) / (v.AvgCount + 1);
        ++v.AvgCount;
      }
    }
    return list;
  } catch (const std::exception& e) {
    plat::OutputDebugString(std::string("CalculateZAverages: ") + e.what());
    return std::nullopt;
  }
}

// Changes the type letter in those rows of the unit that are already typed as control unit or
// thermal controller; its other rows keep theirs. Any other type is refused before the grid is
// touched.
void TQMDataGrid::SetControlUnitType(int aIndex, TControlUnitTypes aHardwareType) {
  std::string_view letter;
  if (aHardwareType == htControlUnit) letter = "C";
  else if (aHardwareType == htThermalController) letter = "T";
  else throw ERangeError(plat::Format("Invalid control unit type: %d", static_cast<int>(aHardwareType)));
  std::lock_guard g(fMutex);
  Need(ldConfig);
  for (int r = 1; r < RawRowCount(); ++r) {
    int32_t cu;
    if (!plat::TryStrToInt(RawCell(gridcol::CU, r), cu) || cu != aIndex) continue;
    std::string_view ty = RawCell(gridcol::TY, r);
    THardwareType t = gridimpl::TypeOfLetter(ty);
    // ty is not used after this test: BeforeEdit may load the file again and replace the text the
    // view refers to. The rest of the file is loaded only once a row really has to change.
    if ((t == htControlUnit || t == htThermalController) && ty != letter) {
      BeforeEdit();
      fTable->Set(GateCell(gridcol::TY, r, letter));
      MarkDirty();
    }
  }
}

// The row comes first here, the reverse of GetCells and SetCells.
bool TQMDataGrid::ValidateCell(int aRow, int aCol) {
  try {
    std::lock_guard g(fMutex);
    // The copy is needed: TrimView refers into the temporary string from GetCells, which is gone
    // at the end of this statement.
    std::string text(gridimpl::TrimView(GetCells(aCol, aRow)));
    SetCells(aCol, aRow, text);
    // A blank cell is valid in any column, the version included.
    if (text.empty()) return true;
    if (aCol == gridcol::Ver) {
      double v;
      if (!plat::TryStrToFloat(text, v)) return false;
      std::string ver = gridimpl::FormatVersion(v);
      // The padded form is stored before the version is looked up, so an unsupported version such
      // as "1" stays in the grid as "01.00" although the result is false. Text that is no number
      // has only been trimmed.
      SetCells(aCol, aRow, ver);
      return IsSupportedFirmwareVersion(ver);
    }
    switch (aCol) {
      case 0: case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 9: case 10: case 15:
      case 16: {
        int32_t i;
        // Any integer passes, without a range check, and the cell keeps its text as typed.
        return plat::TryStrToInt(text, i);
      }
      case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 27:
        // A number within the range of its limit, the alarm-limit form's and the REST API's.
        return LimitCellRefusal(aCol, text, ConfigColumnHeaders[aCol]).empty();
      default: return true;
    }
  } catch (const std::exception&) {
    // Also reached when a gated grid refuses the trimmed text on writing it back, so the caller
    // gets false and no exception.
    return false;
  }
}

TDataSet TQMDataGrid::GetDataSet(int aDataIdx) const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  if (aDataIdx < 0)
    throw ERangeError(plat::Format("TQMDataGrid.GetDataSet out of bounds: %d", aDataIdx));
  if (aDataIdx > (RawColCount() - 29) / 7.0)
    throw ERangeError(plat::Format("TQMDataGrid.GetDataSet out of bounds:%d", aDataIdx));
  return TDataSet(this, aDataIdx);
}

// A row outside the grid gives an empty list. A row inside it gives one entry per grid column,
// with blanks where its own text is shorter.
TCellList TQMDataGrid::GetRow(int i) const {
  std::lock_guard g(fMutex);
  Need(i > 1 ? ldAll : ldDates);
  TCellList cells;
  if (i < 0 || i >= RawRowCount()) return cells;
  cells.reserve(static_cast<size_t>(RawColCount()));
  for (int c = 0; c < RawColCount(); ++c) cells.emplace_back(RawCell(c, i));
  return cells;
}

TCellLine TQMDataGrid::GetRowLine(int i) const {
  std::lock_guard g(fMutex);
  Need(i > 1 ? ldAll : ldDates);
  TCellLine line;
  const int count = RawColCount();
  if (i < 0 || i >= RawRowCount() || count <= 0) return line;
  const TCellRow& row = fTable->Table().rows[static_cast<size_t>(i)];
  // A row may hold more cells than the grid has columns. Its whole text would then show the
  // surplus, so the cells are copied one by one up to the column count.
  if (row.Count() > count) {
    for (int c = 0; c < count; ++c) line.Set(c, row.Cell(c));
    return line;
  }
  // No cell of a grid holds a comma: the row's text is its line.
  line.AssignPlain(row.Text());
  // Setting the last cell to blank stretches a short line to the full width: a row of 30 cells in
  // a grid of 50 columns gets cell 49.
  if (line.Count() < count) line.Set(count - 1, {});
  return line;
}

// Loads nothing: it reports the row as it is held now, so the answer depends on the level loaded
// so far.
int TQMDataGrid::RowCellCount(int i) const {
  std::lock_guard g(fMutex);
  const TCellTable& t = fTable->Table();
  return i >= 0 && i < t.RowCount() ? t.rows[static_cast<size_t>(i)].Count() : 0;
}

TDataRow TQMDataGrid::GetDataRow(int i) {
  std::lock_guard g(fMutex);
  Need(i > 1 ? ldAll : ldDates);
  return TDataRow(this, i);
}

TDateTime TQMDataGrid::RawDataSetDate(int i) const { return TDataSet(this, i).DateTime(); }

TDateTime TQMDataGrid::GetEndDate() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  int n = gridimpl::FloorDiv7(RawColCount() - 29);
  if (n <= 0) return TDateTime();
  if (n == 1) return RawDataSetDate(0);
  // Walks back from the newest pair until a date is later than the one before it, which passes
  // over trailing sets with no usable date. For the 3rd, the 4th and an empty date, the first pair
  // fails and the second returns the 4th.
  for (int i = n - 2; i >= 0; --i) {
    TDateTime a = RawDataSetDate(i), b = RawDataSetDate(i + 1);
    int year = plat::DecodeDate(a).year;
    // A set dated 1 January of the year its predecessor lies in is taken as the turn of the year:
    // after 31 December 2023, a date of 1 January 2023 gives 1 January 2024.
    if (b == plat::EncodeDate(year, 1, 1)) return plat::EncodeDate(year + 1, 1, 1);
    if (b > a) return b;
  }
  // No date was later than the one before it, so the first set's date stands for the end.
  return RawDataSetDate(0);
}

TDateTime TQMDataGrid::GetStartDate() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  // The first date is in column 29, so it takes at least 30 columns to have one.
  if (RawColCount() < 30) return TDateTime();
  TDateTime t;
  if (!plat::TryStrToDateTime(RawCell(29, 1), t, plat::FixedFormatSettings())) return TDateTime();
  return t;
}

double TQMDataGrid::GetTimeSpan(bool aIgnoreFirst) const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  int n = gridimpl::FloorDiv7(RawColCount() - 29);
  // s and e become the first and last data sets with a text in the date row, so blank dates at
  // either end do not spoil the span.
  int s = aIgnoreFirst ? 1 : 0;
  while (s < n - 1 && RawCell(29 + 7 * s, 1).empty()) ++s;
  int e = n - 1;
  while (e > 0 && RawCell(29 + 7 * e, 1).empty()) --e;
  if (e < 0) return 0;
  std::string_view st = RawCell(29 + 7 * s, 1), et = RawCell(29 + 7 * e, 1);
  // Also covers aIgnoreFirst on a grid with a single set: for 36 columns s is 1, and column 36
  // lies outside the grid and reads as empty.
  if (st.empty() || et.empty() || st == et) return 0;
  // A slash tells a date from a time of day. The two ends must be of the same kind; a mix falls
  // through to 0 at the end.
  bool sDate = st.find('/') != std::string_view::npos, eDate = et.find('/') != std::string_view::npos;
  TDateTime a, b;
  if (!sDate && !eDate) {
    if (!plat::TryStrToTime(st, a) || !plat::TryStrToTime(et, b)) return 0;
    double span = b - a;
    // Times carry no day, so an end before the start is taken as past midnight: 23:00 to 01:00
    // gives -22 hours, and one day added makes it 2 hours, about 0.083 days.
    return b < a ? span + 1 : span;
  }
  if (sDate && eDate) {
    plat::FormatSettings dmy = plat::FixedFormatSettings();
    // Dates are read day first, so "3/4/2024" is 3 April.
    dmy.ShortDateFormat = "d/m/y";
    if (!plat::TryStrToDate(st, a, dmy) || !plat::TryStrToDate(et, b, dmy)) return 0;
    return b - a;
  }
  return 0;
}
