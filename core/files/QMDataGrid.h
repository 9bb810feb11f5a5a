#pragma once
// The configuration grid "batconfig.cfg" and the in-memory form of every data file (".his", ".dly",
// ".dis", ".rch", ".qmd", ".tempdis"): a rectangle of text cells, one file line per row (or per
// column for the files that keep their data in rows), cells separated by commas, CR LF line ends,
// ANSI (Windows-1252) or UTF-8.
//
// Columns 0..28 describe the measuring channels, one row per channel; from column 29 on, every
// scan or day adds a data set of seven columns (date or time, current, temperature, voltage,
// ohmic value, hydrogen, ripple). Row 0 is the header row, row 1 also carries the data-set dates.
//
// TQMDataGrid is shared by the scan thread and the main and HTTP threads: every public operation
// takes the grid's own lock. TDataRow and TDataSet are small views bound to a grid; a view is used
// by one thread at a time, and each of its operations reads the grid under the grid's lock.

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ControlUnit.h"
#include "core/base/Limit.h"
#include "core/base/QMTypes.h"
#include "core/model/LimitGate.h"

// ---------------------------------------------------------------------------------------------
// Layout

// The 29 configuration columns.
namespace gridcol {
inline constexpr int PC = 0, PT = 1, CU = 2, DCM = 3, CH = 4, TY = 5, CT = 6, TP = 7, VF = 8, VT = 9,
                     ZI = 10, HY = 11, Battlbl = 12, Strlbl = 13, Celllbl = 14, BatNo = 15,
                     StrNo = 16, BlkFr = 17, BlkTo = 18, Ver = 19, HV = 20, LV = 21, HZ = 22, LZ = 23,
                     HT = 24, LT = 25, HC = 26, LC = 27, SP1 = 28;
}  // namespace gridcol

// Offsets of the seven columns of a data set from its start column.
namespace dsoff {
inline constexpr int DateTime = 0, Current = 1, Temp = 2, Volt = 3, Res = 4, Hydgn = 5, Blank = 6;
}  // namespace dsoff

inline constexpr int kConfigColCount = 29;
inline constexpr int kDataSetColCount = 7;
// Battery, string, control-unit and DCM numbers are bytes; larger numbers read from cells are not
// taken as counts.
inline constexpr int kMaxGridNumber = 255;

// Header texts of row 0: the configuration columns, and the data-set columns as the configuration
// grid and the daily files write them (history, discharge and recharge files write "Date/Time" and
// "Imp").
extern const std::array<std::string_view, kConfigColCount> ConfigColumnHeaders;
extern const std::array<std::string_view, kDataSetColCount> ConfigDataSetHeaders;

// The limit columns of the grid, HV to LC: each with its kind (the voltage, ohmic value, temperature
// and current limits of the range table) and how its text is read (-1 is "not set" in a cell's
// voltage and ohmic columns, HC counts by its magnitude and is held negative, as a discharge).
struct TLimitColumnTable {
  static constexpr TLimitColumn<limitkind::Voltage> kHV{gridcol::HV, limitrange::kVoltage, {true, false}};
  static constexpr TLimitColumn<limitkind::Voltage> kLV{gridcol::LV, limitrange::kVoltage, {true, false}};
  static constexpr TLimitColumn<limitkind::Ohmic> kHZ{gridcol::HZ, limitrange::kOhmic, {true, false}};
  static constexpr TLimitColumn<limitkind::Ohmic> kLZ{gridcol::LZ, limitrange::kOhmic, {true, false}};
  static constexpr TLimitColumn<limitkind::Temperature> kHT{gridcol::HT, limitrange::kTemperature, {}};
  static constexpr TLimitColumn<limitkind::Temperature> kLT{gridcol::LT, limitrange::kTemperature, {}};
  static constexpr TLimitColumn<limitkind::Current> kHC{gridcol::HC, limitrange::kCurrent, {false, true}};
  static constexpr TLimitColumn<limitkind::Current> kLC{gridcol::LC, limitrange::kCurrent, {}};
};
namespace limitcol {
inline constexpr const TLimitColumn<limitkind::Voltage>& HV = TLimitColumnTable::kHV;
inline constexpr const TLimitColumn<limitkind::Voltage>& LV = TLimitColumnTable::kLV;
inline constexpr const TLimitColumn<limitkind::Ohmic>& HZ = TLimitColumnTable::kHZ;
inline constexpr const TLimitColumn<limitkind::Ohmic>& LZ = TLimitColumnTable::kLZ;
inline constexpr const TLimitColumn<limitkind::Temperature>& HT = TLimitColumnTable::kHT;
inline constexpr const TLimitColumn<limitkind::Temperature>& LT = TLimitColumnTable::kLT;
inline constexpr const TLimitColumn<limitkind::Current>& HC = TLimitColumnTable::kHC;
inline constexpr const TLimitColumn<limitkind::Current>& LC = TLimitColumnTable::kLC;
}  // namespace limitcol

// The range and stored decimals of a limit column (HV to LC: those of the voltage, ohmic,
// temperature and current limits, LimitRangeOf); nullptr for any other column.
const TLimitRange* LimitColumnRange(int aCol);
// A column of a cell's voltage or ohmic limit (HV, LV, HZ, LZ), where -1 means "not set" as 0 does.
bool NotSetByMinusOne(int aCol);
// What the gate's reader (TLimitGate::Judge) finds in the text of a limit column's cell: a number
// within the column's range, 0 or blank ("not set"), or -1 in a voltage or ohmic column ("not set"
// there too) is a limit; HC counts by its magnitude. Every reader of a limit cell reads it so. A
// column that holds no limit gives no verdict.
std::optional<TLimitVerdict> LimitCellVerdict(int aCol, std::string_view aText);
// Why the text of a limit column's cell is no limit, the field named first (aField: "HV", "HZ of
// row 3"). Empty when the text is a limit, or the column holds none.
std::string LimitCellRefusal(int aCol, std::string_view aText, std::string_view aField);
// The number a limit column's cell holds, as the gate reads it (HC negative); nullopt, and why,
// for a text that is no limit or a column that holds none.
std::optional<double> ReadLimitCell(int aCol, std::string_view aText, std::string_view aField, std::string& aRefusal);
// The field of a limit cell in the gate's refusals: "HV of row 5".
std::string LimitCellField(int aCol, int aRow);

// ---------------------------------------------------------------------------------------------
// Types

enum TQMLoadedData : uint8_t { ldNone, ldDates, ldConfig, ldConfigDates, ldAll };
enum TQMGridOptions : uint8_t { goRotate, goAppend, goHeadersOnly };
enum TWarnType : uint8_t { wNoWarn, wHigh, wLow };

class TQMGridOptionSet {
 public:
  constexpr TQMGridOptionSet() = default;
  constexpr TQMGridOptionSet(std::initializer_list<TQMGridOptions> options) {
    for (auto o : options) bits_ |= static_cast<uint8_t>(1u << o);
  }
  constexpr bool Contains(TQMGridOptions o) const { return (bits_ >> o) & 1u; }

 private:
  uint8_t bits_ = 0;
};

// The mean ohmic value of one DCM-Z row over recent data sets.
struct TDataValue {
  int32_t RowIdx = 0;
  double Avg = 0;
  int32_t AvgCount = 0;
  double High = 0;
  double Low = 0;
  TWarnType Warn = wNoWarn;
};
using TDataValueList = std::vector<TDataValue>;

// The cells of one row, owned by whoever holds it.
using TCellList = std::vector<std::string>;

// The cells of one line as one text and the end of each cell in it. A row of a day's file has
// 600,000 cells: a reader that holds them so makes no string per cell, and a line without quotes
// is its own text. Cells follow one another with one separator between them, which may also
// stand inside a cell (a quoted comma): the ends alone say where a cell stops.
class TCellLine {
 public:
  int Count() const { return static_cast<int>(fEnds.size()); }
  // The cell's text; empty for an index outside the line.
  std::string_view Cell(int i) const {
    if (i < 0 || i >= Count()) return {};
    const size_t b = i == 0 ? 0 : fEnds[static_cast<size_t>(i) - 1] + 1;
    return std::string_view(fText).substr(b, fEnds[static_cast<size_t>(i)] - b);
  }
  void Clear() {
    fText.clear();
    fEnds.clear();
  }
  // A line of cells separated by commas, none of them quoted: the text is taken as it is.
  void AssignPlain(std::string_view aLine);
  // Builds a line cell by cell: OpenCell gives the text to append the new cell's characters to,
  // CloseCell ends the cell there.
  std::string& OpenCell() {
    if (!fEnds.empty()) fText += ',';
    return fText;
  }
  void CloseCell() { fEnds.push_back(fText.size()); }
  // Replaces cell i (cells up to it are added blank).
  void Set(int i, std::string_view aText);
  // The cells as strings of their own.
  TCellList Cells() const;

 private:
  std::string fText;
  std::vector<size_t> fEnds;
};

// A row, column or data-set index outside the grid or the row.
class ERangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};
// A data-set operation on a grid too small for it.
class EInvalidGridOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A cell text the file format cannot hold (a comma, a double quote, CR or LF).
class EGridCellText : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A grid file that cannot be read, is not a grid file, or cannot be written.
class EGridFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  EGridFileError(const std::string& aMessage, int aSystemError) : std::runtime_error(aMessage), fSystemError(aSystemError) {}
  // The write failed for want of room: no space left, or a file that may grow no further.
  bool NoRoom() const { return fSystemError == ENOSPC || fSystemError == EFBIG || fSystemError == EDQUOT; }
  // The folder or the file refused the write: a read-only file system, a folder without write
  // permission, an immutable folder.
  bool ReadOnly() const { return fSystemError == EROFS || fSystemError == EACCES || fSystemError == EPERM; }
  // A write that may land later as it is, once the disk has room or the folder takes files again.
  bool MayLandLater() const { return NoRoom() || ReadOnly(); }
  // The system's error number of the write that failed (0 when none was given).
  int SystemError() const { return fSystemError; }

 private:
  int fSystemError = 0;
};

// Alarm limits that a gated grid refuses (TQMDataGrid::SetLimitGate): each failing cell with why,
// as LimitCellRefusal says it ("HV of row 5 1E300 is out of range: it cannot be higher than 9999.").
class EGridLimit : public std::invalid_argument {
 public:
  // aWhere names what brought the cells (a file), or is empty.
  EGridLimit(std::vector<std::string> aRefusals, std::string_view aWhere = {});
  const std::vector<std::string>& Refusals() const { return fRefusals; }

 private:
  std::vector<std::string> fRefusals;
};

// The limit of a limit column's cell for the model's readers of row aRow, through the gate's reader:
// EGridLimit naming the cell when it holds no limit.
template <class Tag>
TLimit<Tag> GridLimit(const TLimitColumn<Tag>& aColumn, int aRow, std::string_view aText) {
  const std::string field = LimitCellField(aColumn.Col(), aRow);
  std::string refusal;
  std::optional<TLimit<Tag>> limit = TLimitGate::Read(aColumn, aText, field, refusal);
  if (!limit) throw EGridLimit({refusal.empty() ? field + " holds no limit." : refusal});
  return *limit;
}

// ---------------------------------------------------------------------------------------------
// File types

// The six known data-file extensions with their types.
const std::array<TFileAssociation, 6>& FileAssociations();
// The entry of a file name's extension, compared in lower case; an all-zero entry (ftHistory,
// empty texts) for any other name.
TFileAssociation GetFileAssociation(std::string_view aFilename);
// The extension of the first entry of the type (".qmd" for ftSurveillance); empty when none.
std::string GetFileTypeExtension(TQMFileType aFileType);

class TQMDataGrid;
class TDataRow;
struct TCellTable;
class TGridCells;
class TGatedCell;
class TGatedTable;

// ---------------------------------------------------------------------------------------------
// The text table

class TQMStringGrid {
 public:
  TQMStringGrid();
  virtual ~TQMStringGrid();
  TQMStringGrid(const TQMStringGrid&) = delete;
  TQMStringGrid& operator=(const TQMStringGrid&) = delete;

  // A cell outside the grid reads as empty.
  virtual std::string GetCells(int col, int row) const;
  virtual int GetColCount() const;
  virtual int GetRowCount() const;

  std::string Cells(int col, int row) const { return GetCells(col, row); }
  int ColCount() const { return GetColCount(); }
  int RowCount() const { return GetRowCount(); }

  // An object kept beside a cell (the model keeps the cell or probe of a row at column 14). Not
  // owned; dropped when the cell leaves the grid or the grid is loaded again.
  void* GetObject(int col, int row) const;
  void SetObject(int col, int row, void* object);

  // Raises EGridCellText when the text cannot be stored in a cell.
  static void CheckCellText(std::string_view text);

 protected:
  // The writes, for the grid class above alone, whose public writes override them and pass its
  // gate: a call through the base (grid.TQMStringGrid::SetCells) would write a limit cell around
  // the gate, so it does not build, and the cells take nothing but the gate's passes (TGridCells).
  // Writing a cell outside the grid grows the grid to hold it; a negative index raises ERangeError,
  // a text with ',', '"', CR or LF raises EGridCellText.
  virtual void SetCells(int col, int row, std::string_view text) = 0;
  virtual void SetColCount(int n);
  virtual void SetRowCount(int n);

  std::unique_ptr<TGridCells> fTable;
  mutable std::recursive_mutex fMutex;
};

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

// ---------------------------------------------------------------------------------------------
// The grid of one file.

class TQMDataGrid : public TQMStringGrid {
 public:
  // An empty grid; the name (may be empty) becomes Filename, which decides the file type.
  explicit TQMDataGrid(bool aFileFormatUTF8 = false, const std::string& aFilename = {});
  ~TQMDataGrid() override;

  // Cell and size access, loading on demand what the access needs.
  std::string GetCells(int col, int row) const override;
  void SetCells(int col, int row, std::string_view text) override;
  int GetColCount() const override;
  int GetRowCount() const override;
  void SetColCount(int n) override;
  void SetRowCount(int n) override;

  // First and last data-set date (0 when none); a data file may know them without loading.
  virtual TDateTime GetEndDate() const;
  virtual TDateTime GetStartDate() const;
  TDateTime StartDate() const { return GetStartDate(); }
  TDateTime EndDate() const { return GetEndDate(); }

  // Files. Loading reads the file at the level given (rotated: one line per column). Every line of
  // a data file is a row; a file of no data-file type (the configuration) skips blank lines after
  // its header. The grid is replaced only when the whole file was read, otherwise it keeps its
  // cells, name and level and EGridFileError names the file and the reason. A file with a UTF-8
  // byte-order mark is read as UTF-8 whatever aUTF8 says, and SaveInUTF8 becomes the encoding the
  // file was read in, so that it is written back in it (with its byte-order mark). Writing replaces
  // the file atomically (or, with goAppend, appends and takes the appended part back on failure); a
  // failure raises EGridFileError and leaves Dirty set. An ANSI grid whose cells hold characters
  // that ANSI cannot hold is written in UTF-8 with a byte-order mark (appending such cells fails).
  // aRowColumns > 0 keeps at most that many columns of the rows from row 2 on, whatever the level
  // (rows 0 and 1 as the level says): what the discovery of a data file needs of its readings.
  void LoadFromFile(const std::string& aFilename, bool aRotate, bool aUTF8, TQMLoadedData aLoadData,
                    int aRowColumns = 0);
  void LoadFromFile(const std::string& aFilename, bool aRotate);
  void WriteToFile(const std::string& aFilename, TQMGridOptionSet aOptions = {});
  // aSource's cells become this grid's once they are written to aFilename in this grid's encoding:
  // a write that fails raises EGridFileError and leaves the grid as it was, and a gated grid
  // refuses aSource's limit cells first (EGridLimit). Objects kept beside cells are dropped, as a
  // copy into the grid drops them.
  void ReplaceAndWrite(const TQMDataGrid& aSource, const std::string& aFilename);
  static TFileAssociation GetFileAssoc(std::string_view aFilename) {
    return GetFileAssociation(aFilename);
  }

  // Transposes the grid in place.
  void Rotate();
  void CopyTo(TQMDataGrid& aDest) const;
  // This grid becomes aSource: its cells, file name, encoding and loaded level (a gated grid
  // refuses aSource's limit cells first, EGridLimit). Objects kept beside cells are dropped.
  void Assign(const TQMDataGrid& aSource);
  void CopyTo(TQMDataGrid& aDest, int aStartIdx, int aEndIdx, bool aAppend, bool aShrinkTarget) const;
  int CopyDaysFromEndTo(TQMDataGrid& aDest, int aDaysFromEnd, int aDaysToCopy) const;

  // Properties.
  std::string Filename() const;
  void SetFilename(const std::string& aFilename);
  // When on, an access that needs more of the file than is loaded reads the file again at the
  // level it needs; a change of cells or sizes first loads the rest, so that nothing set is read
  // over later.
  bool LoadOnDemand() const;
  void SetLoadOnDemand(bool aOn);
  bool Dirty() const;
  // true marks the grid; false has no effect (only a successful write clears it).
  void SetDirty(bool aDirty);
  bool SaveInUTF8() const;
  void SetSaveInUTF8(bool aUTF8);
  TQMLoadedData LoadedData() const;
  TQMFileType FileType() const;
  TFileAssociation FileInfo() const;
  int DataSetCount() const;
  // The data sets of a grid of aColCount columns.
  static int DataSetCountOf(int aColCount);
  bool HasData() const;
  int FirstVDataRow();
  int MaxBatteryNo() const;
  int MaxCUNumber() const;
  int MaxDCMNumber() const;
  int PortNumber() const;
  bool ValidVersion() const;

  // The gate of the configuration's alarm limits. On a gated grid (the controller's: the grid the
  // model takes its limits from and "batconfig.cfg" is written from) every operation that puts text
  // into a limit cell (HV to LC of rows 1 on) takes only a limit (LimitCellRefusal): a cell write, a
  // load, a copy into it, a rotation. Anything else raises EGridLimit naming every failing cell, and
  // the grid keeps what it held. Other grids (the editor's, a file being looked at) hold any text.
  void SetLimitGate(bool aOn);
  bool LimitGate() const;
  // Why each limit cell of rows 1 on is no limit, in row order; empty when every one is.
  std::vector<std::string> LimitRefusals() const;

  // Holds the grid for a sequence of operations that other threads must see whole (a data set
  // appended by the scan thread, limits written before the file is saved). The grid's operations
  // may be called while it is held, except those that involve a second grid (copies, alarms
  // against a configuration grid). The grid lock is taken after any lock of the model and no other
  // lock is taken while it is held (the log writes under its own lock inside it).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> Lock() const {
    return std::unique_lock<std::recursive_mutex>(fMutex);
  }

  // Lookups over rows 1 .. RowCount - 1.
  int GetBatteryCount() const;
  std::string GetBatteryName(int aBattery) const;
  int GetStringCount(int aBattery) const;
  std::string GetStringName(int aBattery, int aString) const;
  int GetDCMCount(int aControlUnit) const;
  bool HeadersMatch(const TQMDataGrid& aOther) const;
  bool HWAssigned(int aRow) const;
  int GetDCMStartRow(int aBattery, int aString) const;
  bool OhmicAlarmsTheSame(int aBattery, int aString) const;
  bool InOhmicAlarm(int aBattNo, int aStrNo, int aDataSetCount, const TQMDataGrid& aConfig) const;
  // One entry per DCM-Z row of the string: the mean "Res" over the newest aCount data sets (empty
  // or unreadable cells are left out of the mean). aCount <= 0 raises; nullopt on other failures.
  std::optional<TDataValueList> CalculateZAverages(int aBattNo, int aStrNo, int aCount) const;
  void SetControlUnitType(int aIndex, TControlUnitTypes aHardwareType);
  // Trims the cell (writing the trimmed text back) and checks it: the version column a supported
  // firmware version ("00.00" form), integer columns an integer, the limit columns a limit
  // (LimitCellRefusal); false on any failure.
  bool ValidateCell(int aRow, int aCol);
  TDataSet GetDataSet(int aDataIdx) const;
  TCellList GetRow(int i) const;
  // The same cells as one line, without a string per cell.
  TCellLine GetRowLine(int i) const;
  // The cells row i was read with (the column count pads shorter rows with blanks); 0 for a row
  // the grid does not hold.
  int RowCellCount(int i) const;
  TDataRow GetDataRow(int i);
  // Days covered by the data sets (0 when unknown).
  double GetTimeSpan(bool aIgnoreFirst) const;

 protected:
  // Gives the grid the size of its file without any of the file's cells: a data file knows its
  // size from discovery before it needs its readings. Nothing counts as loaded and the grid is not
  // dirty; the blank cells never stand for the file's: with load on demand, a reading access loads
  // what it needs, and an edit or a write loads the whole file first.
  void SetFileSize(int aColCount, int aRowCount);

 private:
  friend class TDataRow;
  friend class TDataSet;
  void Need(TQMLoadedData aLevel) const;
  // Called before every change of cells or sizes: a grid that loads on demand and holds only part
  // of its file, or only its size, loads the rest first.
  void BeforeEdit();
  void MarkDirty();
  void RepairGridDates() const;
  int MaxInColumn(int aCol) const;
  std::string_view RawCell(int col, int row) const;
  int RawColCount() const;
  int RawRowCount() const;
  TDateTime RawDataSetDate(int i) const;

  TFileAssociation fFileAssociation;
  bool fLoadOnDemand = false;
  bool fDirty = false;
  // The encoding of reading on demand and of writing; loading sets it to the file's.
  mutable bool fSaveInUTF8 = false;
  mutable bool fWriteBom = false;  // the file was read with a UTF-8 byte-order mark
  std::string fFilename;
  TQMFileType fFileType = ftHistory;
  mutable TQMLoadedData fLoadedData = ldNone;
  // The cells are blank and only the sizes are the file's (SetFileSize); a load or an edit ends it.
  mutable bool fSizeOnly = false;
  uint64_t fEditCount = 0;  // every edit counts; a write clears Dirty only when none came since
  bool fLimitGate = false;
  // The gate's passes, which alone the grid's cells take (an operation that writes cells around
  // the gate does not build): a table about to become this grid's, or one cell about to be
  // written. On a gated grid a limit cell that is no limit raises EGridLimit, and nothing changes.
  friend class TGatedCell;
  friend class TGatedTable;
  TGatedTable GateTable(TCellTable aTable, std::string_view aWhere) const;
  TGatedCell GateCell(int aCol, int aRow, std::string_view aText) const;
};

// One change of a grid's cells that is taken back unless it is committed: the cells set through it
// get their old texts again when it ends uncommitted (a write of the file that failed), so that a
// failure leaves the grid as it was. The caller holds the grid's lock for the whole change.
class TGridCellEdit {
 public:
  explicit TGridCellEdit(TQMDataGrid& aGrid) : fGrid(aGrid) {}
  ~TGridCellEdit();
  TGridCellEdit(const TGridCellEdit&) = delete;
  TGridCellEdit& operator=(const TGridCellEdit&) = delete;
  void Set(int aCol, int aRow, std::string_view aText);
  void Commit() { fOld.clear(); }

 private:
  TQMDataGrid& fGrid;
  struct TOld {
    int col, row;
    std::string text;
  };
  std::vector<TOld> fOld;
};
