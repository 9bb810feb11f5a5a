#pragma once
// The data file of a discharge or recharge episode. While the episode lasts the file is a
// temporary file ("<yy-mm-dd_hh-nn-ss>_<battery>.tempdis" or ".temprch") in the row form, one
// line per grid column: it starts with the configuration and the readings before the episode, and
// every scanned pass appends the battery's readings as seven more lines. At the end it is deleted
// or turned into the final ".dis" or ".rch" file in the column form.
//
// Used on the scan thread only (the controller's charge handling). FillGrid reads the battery
// under the model's read lock; the files are written after it is released.

#include <cstdint>
#include <string>

#include "core/base/QMTypes.h"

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
  // Writes the configuration columns of aGrid with all its rows and, when aDataColIdx ends a data
  // set (35 or more), the seven columns ending there. Raises EGridFileError when writing fails.
  void Initialize(const std::string& aFilename, const TQMDataGrid& aGrid, int aDataColIdx) const;
  // Appends the battery's present readings as one data set of aRowCount rows; true, or
  // EGridFileError when writing fails.
  bool AddData(const TBattery& aBattery, const std::string& aFilename, int aRowCount) const;
  // The battery's present readings as one data set (seven columns and the header row).
  static void FillGrid(const TBattery& aBattery, TQMDataGrid& aGrid);
  // True when the file was deleted.
  static bool Delete(const std::string& aFilename);
  // Turns the temporary file of a discharge or recharge into its final file and returns its name.
  // Empty for the other types (the file is left alone) and when the final file cannot be made:
  // the failure is logged and the temporary file stays.
  std::string Finalize(TFileType aFileType, const std::string& aFileName) const;

  const std::string& OutputFolder() const { return fOutputFolder; }

 private:
  std::string fOutputFolder;
};
