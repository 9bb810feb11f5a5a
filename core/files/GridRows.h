#pragma once
// The views of a grid's rows and data sets: TDataSet (one data set, seven columns, of a grid),
// TRowDataset (one data set within one row) and TDataRow (a typed view of one row, of a grid or of
// cells held elsewhere, with its limit cells and filters).
//
// A view names a grid and an index, or cells it is bound to; it is used by one thread at a time,
// and each of its operations that reads a grid reads it under the grid's lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/GridTypes.h"

// ---------------------------------------------------------------------------------------------
// One data set (seven columns) of a grid. A value that names a grid and an index.

class TDataSet {
 public:
  TDataSet(const TQMDataGrid* aGrid, int aIndex) : fGrid(aGrid), Index(aIndex) {}

  // The date and time in row 1; EInvalidGridOperation when the grid has fewer than 7 x Index + 36
  // columns, the conversion error when the cell does not parse.
  TDateTime DateTime() const;
  int StartCol() const { return 29 + 7 * Index; }
  int EndCol() const { return 35 + 7 * Index; }
  // A row of this data set's grid matching the battery and string, of type "Z", is in ohmic alarm
  // against the limits of the configuration grid's row of the same index.
  bool InOhmicAlarm(int aBattNo, int aStrNo, const TQMDataGrid& aConfigGrid) const;

  // A date, a time or a date followed by a time ("dd/m/yyyy", "hh:nn:ss"); EConvertError otherwise.
  static TDateTime ParseDateTime(std::string_view text);
  static std::string FormatDate(TDateTime date);  // "d/m/yyyy"
  static int GetEndCol(int i) { return 7 * i + 35; }

  const TQMDataGrid* Grid() const { return fGrid; }

 private:
  const TQMDataGrid* fGrid;

 public:
  int Index;
};

// ---------------------------------------------------------------------------------------------
// One data set within one row.

class TRowDataset {
 public:
  TRowDataset(const TDataRow* aRow, int aIndex) : fRow(aRow), Index(aIndex) {}
  bool HasCurrent() const;
  bool HasTemperature() const;
  bool HasVoltage() const;
  bool HasOhmic() const;
  // The cell's number; 0 when empty.
  double Current() const;
  double Temperature() const;
  double Voltage() const;
  double Ohmic() const;

 private:
  bool Has(int offset) const;
  double Value(int offset) const;
  const TDataRow* fRow;

 public:
  int Index;
};

// ---------------------------------------------------------------------------------------------
// A typed view of one row: of a grid row (bound by Index) or of any cell list (Items).

class TDataRow {
 public:
  // A row without grid or cells.
  TDataRow();
  // A row of the grid; the index is set later (or given).
  explicit TDataRow(TQMDataGrid* aGrid, int aIndex = 0);
  TDataRow(const TDataRow& other);
  TDataRow& operator=(const TDataRow& other);
  TDataRow(TDataRow&& other) noexcept;
  TDataRow& operator=(TDataRow&& other) noexcept;
  ~TDataRow();

  // Binding. Setting Index binds the view to that grid row (without a grid only the index is
  // kept). Setting Items binds it to any cell list, owned by the view when OwnsItems is set.
  int Index() const { return fIndex; }
  void SetIndex(int aIndex);
  TCellList* Items() const { return fItems; }
  void SetItems(TCellList* aItems);
  bool OwnsItems() const { return fOwnsItems; }
  void SetOwnsItems(bool aOwns) { fOwnsItems = aOwns; }
  // Binds the view to its own copy of the cells.
  void AssignItems(TCellList aItems);
  // Binds the view to a line of cells held elsewhere (a file reader's present line), or to its
  // own copy of one.
  TCellLine* Line() const { return fLine; }
  void SetLine(TCellLine* aLine);
  void AssignLine(TCellLine aLine);
  TQMDataGrid* Grid() const { return fGrid; }
  TQMFileType FileType() const { return fFileType; }
  void SetFileType(TQMFileType aType) { fFileType = aType; }
  // Moves to the next grid row; false (nothing changes) without a grid or at the last row.
  bool Next();

  // Cells: the cell count of a grid row is the grid's column count.
  int CellCount() const;
  std::string Cell(int col) const;
  // The number a cell holds, read in place as SafeStrToFloat reads it (a text that is no number is
  // 0); nullopt for an empty cell.
  std::optional<double> CellValue(int col) const;
  void SetCell(int col, std::string_view text);

  // Filters: "Bat No" / "Str No" equal to the text of n (0 removes the filter); the hardware type
  // in the set (the empty set removes the filter).
  void MatchBattery(int n);
  void MatchString(int n);
  void MatchUnitType(THardwareTypeSet aTypes);
  void ResetMatchFilter();
  bool Matches() const;

  // Row kinds.
  THardwareType HardwareType() const;
  void SetHardwareType(THardwareType aType);
  TProbeType ProbeType() const;
  TDCMOptionSet Options() const;
  void SetOptions(TDCMOptionSet aOptions);
  bool AssignedToString() const;
  std::string CellLabel() const;
  void SetCellLabel(std::string_view aLabel);
  int BattNo() const;
  void SetBattNo(int n);
  int StrNo() const;
  void SetStrNo(int n);
  int CUNo() const;
  int DCMNo() const;
  int PortNumber() const;
  int Channel() const;
  std::string BatteryName() const;
  void SetBatteryName(std::string_view aName);
  std::string StringName() const;
  void SetStringName(std::string_view aName);
  std::string Version() const;

  // Data sets of the row.
  int DatasetCount() const;
  bool HasDataset(int i) const;
  // ERangeError unless the data set ends inside the row; the conversion error for a bad date.
  TDateTime GetDatasetDate(int i) const;
  // Every data set's date as GetDatasetDate reads it, NaN where it raises: read in one pass.
  std::vector<double> GetDatasetDates() const;
  // What GetEarliestDatasetIndex and GetLatestDatasetIndex give, from such dates.
  static int EarliestDatasetIndex(const std::vector<double>& aDates, TDateTime aDate);
  static int LatestDatasetIndex(const std::vector<double>& aDates, TDateTime aDate);
  TDateTime GetStartDate() const;
  TDateTime GetEndDate() const;
  int GetEarliestDatasetIndex(TDateTime aDate) const;
  int GetLatestDatasetIndex(TDateTime aDate) const;
  bool InOhmicAlarm(int aDatasetIdx, const TDataRow& aConfigRow) const;
  void RepairDates();
  TRowDataset GetRowDataset(int i) const { return TRowDataset(this, i); }

  // Limits (columns 20 to 27). Reading: empty or unconvertible gives 0; HC is always negative.
  // Writing: 0 clears the cell, other values are written with their column's decimals
  // (LimitColumnRange: 3 for V and Z, 1 for T, 0 for C), rounded to the nearest.
  double HV() const { return GetAlarmValue(gridcol::HV); }
  double LV() const { return GetAlarmValue(gridcol::LV); }
  double HZ() const { return GetAlarmValue(gridcol::HZ); }
  double LZ() const { return GetAlarmValue(gridcol::LZ); }
  double HT() const { return GetAlarmValue(gridcol::HT); }
  double LT() const { return GetAlarmValue(gridcol::LT); }
  double HC() const { return GetAlarmValue(gridcol::HC); }
  double LC() const { return GetAlarmValue(gridcol::LC); }
  void SetHV(double v) { SetAlarmValue(gridcol::HV, v); }
  void SetLV(double v) { SetAlarmValue(gridcol::LV, v); }
  void SetHZ(double v) { SetAlarmValue(gridcol::HZ, v); }
  void SetLZ(double v) { SetAlarmValue(gridcol::LZ, v); }
  void SetHT(double v) { SetAlarmValue(gridcol::HT, v); }
  void SetLT(double v) { SetAlarmValue(gridcol::LT, v); }
  void SetHC(double v) { SetAlarmValue(gridcol::HC, v); }
  void SetLC(double v) { SetAlarmValue(gridcol::LC, v); }
  // Any limit cell converts (unconvertible text reads as 0), so these are always true.
  bool HVSet() const { return true; }
  bool LVSet() const { return true; }
  bool HZSet() const { return true; }
  bool LZSet() const { return true; }
  bool HTSet() const { return true; }
  bool LTSet() const { return true; }
  bool HCSet() const { return true; }
  bool LCSet() const { return true; }
  double GetAlarmValue(int aCol) const;
  // ERangeError "Invalid alarm column index: n" for a column outside 20..27.
  void SetAlarmValue(int aCol, double aValue);
  // A limit is set when it is neither 0 nor -1.
  static bool AlarmIsSet(double aValue);

 private:
  friend class TRowDataset;
  struct Access;
  Access Read() const;
  void FreeItems();

  TQMDataGrid* fGrid = nullptr;
  int fIndex = 0;
  TCellList* fItems = nullptr;
  bool fOwnsItems = false;
  TCellLine* fLine = nullptr;
  bool fOwnsLine = false;
  TQMFileType fFileType = ftHistory;
  std::string fMatchBattery;
  std::string fMatchString;
  THardwareTypeSet fMatchUnitType;
};
