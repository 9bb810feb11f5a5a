#pragma once
// The data file of a discharge or recharge episode. While the episode lasts the file is a
// temporary file ("<yy-mm-dd_hh-nn-ss>_<battery>.tempdis" or ".temprch") in the row form, one
// line per grid column: it starts with the configuration and the readings before the episode, and
// every scanned pass appends the battery's readings as seven more lines. The file is a record on a
// timeline of its own: each data set is named after the one before it (by the local time of its
// pass; when the wall clock went back since, from the one before plus the time that passed). At
// the end it is deleted or turned into the final ".dis" or ".rch" file in the column form.
//
// A file that cannot be written for now (a full disk, a file-size limit, a read-only program
// folder) loses nothing: what it should have received waits in memory, in order, and is written
// before the episode's next data set, before the file is finished, or when the controller tries
// the waiting files again after a pass. At most kMaxWaitingSets data sets wait in all; beyond that
// new ones are dropped, logged once. A final file that cannot be made is logged once for as long
// as it fails the same way, however often it is tried.
//
// Used on the scan thread only (the controller's charge handling). FillGrid reads the battery
// under the model's read lock; the files are written after it is released.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"

class TBattery;
class TQMDataGrid;

class TDataRecorder {
 public:
  // The kinds of recording file; their own scope, since the grid's file types use the same names.
  enum class TFileType : uint8_t { ftRecharge, ftDischarge, ftSurveillance, ftHistory };

  explicit TDataRecorder(std::string aOutputFolder) : fOutputFolder(std::move(aOutputFolder)) {}

  // "rch", "dis", "qmd", "his"; empty for any other value.
  static std::string Extension(TFileType aFileType);
  // ftRecharge for ctRecharge, ftDischarge for ctDischarge.
  static TFileType GetFileType(TChargeType aChargeType);

  // The name of a new temporary file in the output folder: the local time as
  // "yy-mm-dd_hh-nn-ss_", the battery name made safe as a file name, ".temp" and the type's
  // extension. A name that already exists gets "_2", "_3" ... before the extension, so two
  // batteries with the same name never share a file. The file is not created here.
  std::string CreateFile(TFileType aFileType, const std::string& aBatteryName) const;
  // The same named after the local time of the episode's start, the moment its row in the event
  // store names too.
  std::string CreateFile(TFileType aFileType, const std::string& aBatteryName, TDateTime aLocal) const;
  static constexpr size_t kMaxWaitingSets = 20000;

  TDataRecorder(const TDataRecorder&) = delete;
  TDataRecorder& operator=(const TDataRecorder&) = delete;
  ~TDataRecorder();

  // Writes the configuration columns of aGrid with all its rows and, when aDataColIdx ends a data
  // set (35 or more), the seven columns ending there. False when the file cannot be written now
  // (no room, a read-only folder): the columns then wait in memory. Any other failure raises
  // EGridFileError.
  bool Initialize(const std::string& aFilename, const TQMDataGrid& aGrid, int aDataColIdx);
  // Appends the battery's present readings as one data set of aRowCount rows, after what waits for
  // the file; false when they wait in memory (no room, a read-only folder), EGridFileError on any
  // other failure.
  bool AddData(const TBattery& aBattery, const std::string& aFilename, int aRowCount);
  // Writes what waits for the file; true when nothing waits any more.
  bool WriteWaiting(const std::string& aFilename);
  // Writes what waits for every file; true when nothing waits any more.
  bool WriteAllWaiting();
  bool HasWaiting(const std::string& aFilename) const;
  // The files with data waiting, and how many data sets wait for each.
  std::map<std::string, size_t> WaitingFiles() const;
  // Forgets what waits for the file (its episode was discarded).
  void Discard(const std::string& aFilename);
  // The battery's present readings as one data set (seven columns and the header row), named by the
  // local time aLocal (the present one without it).
  static void FillGrid(const TBattery& aBattery, TQMDataGrid& aGrid);
  static void FillGrid(const TBattery& aBattery, TQMDataGrid& aGrid, TDateTime aLocal);
  // True when the file was deleted.
  static bool Delete(const std::string& aFilename);
  // Turns the temporary file of a discharge or recharge into its final file and returns its name,
  // after writing what waits for it. Empty for the other types (the file is left alone) and when
  // the final file cannot be made: the failure is logged and the temporary file (and what waits
  // for it) stays.
  std::string Finalize(TFileType aFileType, const std::string& aFileName);

  const std::string& OutputFolder() const { return fOutputFolder; }

  // What the data file of an episode tells of it, read back: a temporary file that a stopped
  // program left (".tempdis", ".temprch": killed during the episode, or a recharge that ran when it
  // stopped) or the final file made of one (".dis", ".rch").
  struct TEpisodeFile {
    std::string Path;
    TFileType Type = TFileType::ftDischarge;
    bool Temporary = true;
    // The local time of the episode's start and the battery's label, as the name carries them.
    TDateTime Start;
    std::string Label;
    // The data sets taken during the episode (those named at or after its start), and the last
    // one's local time (the start when there is none). A set carries its time of day alone: the
    // day is counted on from the start, the sets running forward.
    int Sets = 0;
    TDateTime LastSet;
  };
  // Reads one; false, with the reason, for a name that is no episode file's or a file that cannot
  // be read as one.
  static bool ReadEpisodeFile(const std::string& aPath, TEpisodeFile& aFile, std::string& aError);

 private:
  // What a file should have received: its first part (Initialize) and data sets, in order.
  struct TWaiting {
    std::unique_ptr<TQMDataGrid> Start;
    std::deque<std::unique_ptr<TQMDataGrid>> Sets;
  };
  // Appends aSet to the waiting ones of the file (dropped beyond the bound).
  void Keep(const std::string& aFilename, std::unique_ptr<TQMDataGrid> aSet, bool aStart, const std::string& aError);
  size_t WaitingSets() const;

  std::string fOutputFolder;
  std::map<std::string, TWaiting> fWaiting;
  bool fToldBound = false;
  // Each open file's timeline: its start, then its data sets.
  std::map<std::string, plat::TTimeline> fFiles;
  // The last failure to make the final file of a temporary file, as logged.
  std::map<std::string, std::string> fToldFinalize;
};
