#pragma once
// Stored data files as the history viewer and the autoset dialog see them: TDataFile is the grid
// of one file that also knows its equipment (the tree of uDataGridTypes), its date span and its
// data-set count without loading every reading. TDataFileList reads a folder of such files,
// reports its progress to a window and drops older copies of files. Row iterators walk the rows of
// a file from its loaded grid or straight from the file.
//
// A folder is read on the viewer's discovery thread: nothing here touches shared state (progress
// goes to the message sink given, debug lines to the platform's debug output). The files and
// lists read there are handed over whole to the main thread afterwards; they carry no lock of
// their own beyond the grid's, and a file's own for the dates it counts by.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "core/files/uDataGridTypes.h"
#include "platform/Messages.h"

// A data file that cannot be discovered ("File not found: ").
class EDataFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TDiscoverSetting : uint8_t { dsAlarmLevels };

class TDiscoverSettings {
 public:
  constexpr TDiscoverSettings() = default;
  constexpr TDiscoverSettings(std::initializer_list<TDiscoverSetting> settings) {
    for (auto s : settings) bits_ = static_cast<uint8_t>(bits_ | (1u << s));
  }
  constexpr bool Contains(TDiscoverSetting s) const { return (bits_ >> s) & 1u; }

 private:
  uint8_t bits_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Row iteration

class IIteratable {
 public:
  virtual ~IIteratable() = default;
  // The current row view (valid until the next Next or Reset).
  virtual TDataRow& GetRow() = 0;
  virtual int GetRowIdx() const = 0;
  virtual bool Next() = 0;
  // Back before the first row.
  virtual void Reset() = 0;
};

class TDataIterator : public IIteratable {
 public:
  TDataRow& GetRow() override { return fRow; }
  int GetRowIdx() const override { return fRowIdx; }

 protected:
  int fRowIdx = -1;
  TDataRow fRow;
};

// The rows of a loaded grid.
class TGridIterator : public TDataIterator {
 public:
  explicit TGridIterator(TQMDataGrid& aGrid);
  bool Next() override;
  void Reset() override { fRowIdx = -1; }

 private:
  TQMDataGrid& fGrid;
};

// The lines of a file, each split at commas with comma-text rules: a cell in double quotes may
// hold commas and doubled quotes, and the quotes are removed. The file is opened at the first Next
// and closed by Reset and by the destructor.
class TFileIterator : public TDataIterator {
 public:
  TFileIterator(std::string aFilename, bool aUTF8);
  ~TFileIterator() override;
  TFileIterator(const TFileIterator&) = delete;
  TFileIterator& operator=(const TFileIterator&) = delete;
  // False when the file does not exist, at its end, and on any read failure.
  bool Next() override;
  void Reset() override;

  // The cells of one line under comma-text rules.
  static TCellList SplitCommaText(std::string_view aLine);
  // The same into aCells, whose room is reused: a row of a day's file has 600,000 cells, and the
  // rows of a file are read one after the other.
  static void SplitCommaText(std::string_view aLine, TCellLine& aCells);

 private:
  void Close();
  bool ReadLine(std::string_view& aLine);

  TCellLine fCells;  // the present line's cells, which the row reads
  std::string fFilename;
  std::FILE* fTextFile = nullptr;
  std::string fBuf;  // bytes read ahead from fPos on
  size_t fPos = 0;
  bool fEof = false;
  bool fUTF8;
  bool fFileUTF8 = false;  // fUTF8, or true for a file that starts with a byte-order mark
  bool fOpened = false;
};

// ---------------------------------------------------------------------------------------------

class TDataFile : public TQMDataGrid {
 public:
  // A grid for the file with LoadOnDemand as given; with aAutoDiscover, Discover runs with the
  // default settings (and raises what it raises).
  TDataFile(const std::string& aFilename, bool aUTF8, bool aAutoDiscover, bool aLoadOnDemand);
  ~TDataFile() override;

  // Reads the equipment, the date span and the size of the file without keeping its readings.
  // EDataFile "File not found: <name>" when the file does not exist; EGridFileError when it is
  // no grid file. A row that fails (a battery or string number outside 1 .. 255, say) is skipped
  // with a line to the debug output.
  void Discover(TDiscoverSettings aSettings = {});

  // The discovered dates when discovery ran at construction, else the grid's.
  TDateTime GetEndDate() const override;
  TDateTime GetStartDate() const override;
  // The data sets of the header row dated from aFrom to aTo, walking in order and stopping at the
  // first one dated after aTo; 0 without a header row. The dates are read once per discovery (a
  // window counts again at each of its clicks).
  int GetDatasetCount(TDateTime aFrom, TDateTime aTo) const;
  // The grid's DataSetCount, known from discovery while the grid has loaded nothing: the window
  // asks at each open and click, and the grid would read the file's first two rows again for it.
  int DataSetCount() const;
  // A grid iterator over the loaded grid for files that keep their data in rows (loading
  // everything), else an iterator over the file's lines.
  std::shared_ptr<IIteratable> GetIterator();
  // Every chart series of every string of every battery.
  void EachSeries(const TSeriesProc& aSeriesProc) const;

  TGridBatteryList& Batteries() { return fBatteries; }
  const TGridBatteryList& Batteries() const { return fBatteries; }
  // Slot i: the channel of file row i, or empty.
  TGridChannelList& Channels() { return fChannels; }
  const TGridChannelList& Channels() const { return fChannels; }
  // The rows discovery took in (the last row that belongs to a string, + 1), known without
  // loading the file again.
  int DiscoveredRowCount() const { return fDiscoveredRowCount; }

  // The extension of the first file type entry of the type; empty when none.
  static std::string GetExt(TQMFileType aFileType);
  // The file type of a name's extension (ftHistory for an unknown one).
  static TQMFileType GetFileType(const std::string& aFilename);
  // Turns a file stored with its data in rows into the column layout, replacing it (atomically);
  // false when the file does not exist. Grid file errors are raised.
  static bool Rotate(const std::string& aFilename);

 private:
  void AddChannel(const TDataRow& aRow, TGridString& aString, TDiscoverSettings aSettings);

  bool fAutoDiscover = false;
  TDateTime fStartDate, fEndDate;
  std::unique_ptr<TDataRow> fHeaderRow;  // own copy of row 1's cells
  // The header row's data-set dates (NaN where one does not read), read on first use.
  mutable std::mutex fDatesMutex;
  mutable std::optional<std::vector<double>> fDatasetDates;
  TGridChannelList fChannels{false};     // not owning: the channels belong to the strings
  TGridBatteryList fBatteries;
  int fDiscoveredRowCount = 0;
  int fDatesColCount = -1;  // the columns of the file's first two rows; -1 before discovery
};

// ---------------------------------------------------------------------------------------------

// File names with their sizes.
class TFilenameList {
 public:
  struct TEntry {
    std::string Name;
    int64_t Size = 0;
  };
  void Add(std::string aName, int64_t aSize) { fItems.push_back({std::move(aName), aSize}); }
  int Count() const { return static_cast<int>(fItems.size()); }
  const TEntry& operator[](int aIndex) const { return fItems[static_cast<size_t>(aIndex)]; }
  int64_t GetTotalFileSize() const;
  // By name, letter case ignored (then byte order, so that the order is always the same).
  void Sort();

 private:
  std::vector<TEntry> fItems;
};

// A list of data files with the encoding flag passed to every file it opens. It owns its files;
// a date range takes them over with Extract.
class TDataFileList {
 public:
  explicit TDataFileList(bool aUTF8) : fUTF8(aUTF8) {}
  TDataFileList(const TDataFileList&) = delete;
  TDataFileList& operator=(const TDataFileList&) = delete;

  int Count() const { return static_cast<int>(fItems.size()); }
  TDataFile* Items(int aIndex) const;
  TDataFile* operator[](int aIndex) const { return Items(aIndex); }
  void Add(std::unique_ptr<TDataFile> aFile) { fItems.push_back(std::move(aFile)); }
  std::unique_ptr<TDataFile> Extract(int aIndex);
  void Clear() { fItems.clear(); }
  bool UTF8() const { return fUTF8; }

  // Opens every file of the folder that matches the mask (discovery at construction), posts
  // WM_LOAD_PROGRESS to the sink after each file (wParam: percent of the bytes read, 0 to 100;
  // lParam: estimated seconds still needed, never negative; an empty folder posts 100 once),
  // drops files that fail, older copies of files and files that lie within another, and appends
  // the rest, oldest end day first. aNotify may be nullptr.
  void ReadFolder(const std::string& aFolder, const std::string& aFileMask, bool aLoadOnDemand,
                  plat::IMessageSink* aNotify);

 private:
  std::vector<std::unique_ptr<TDataFile>> fItems;
  bool fUTF8;
};
