#pragma once
// The words of the grid and of its files, apart from the grid itself (QMDataGrid.h): the layout of
// the columns (the 29 configuration columns, the seven of a data set, the header texts), the limit
// columns and how a limit cell's text is read, the load levels and write options, the cells of one
// line (TCellLine), the grid's errors, and the file types by extension.
//
// Nothing here holds a grid or takes a lock: these are values and plain functions, safe on any
// thread.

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
