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
//
// This header holds the grid classes: TQMStringGrid (the text table), TQMDataGrid (the grid of one
// file) and TGridCellEdit (an edit taken back unless committed). The words they use (columns, limit
// columns, load levels, errors, file types) are in GridTypes.h, the row and data-set views in
// GridRows.h; both come with this header.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/GridRows.h"
#include "core/files/GridTypes.h"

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
