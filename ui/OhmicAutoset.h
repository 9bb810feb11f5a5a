#pragma once
// The ohmic autoset without a window: limits from cell values (the latest ohmic readings of the
// model, or the means of the daily history), the dated backup of the configuration file, the
// writing of the limits into the configuration grid and file, and the timer that recalculates the
// limits of the armed strings some days after an operator's run. The calculate-alarms dialog uses
// it on the main thread; the daily rollover runs the timer on the scan thread, where no window and
// no translation component may be created.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/QMTypes.h"
#include "core/files/QMDataGrid.h"

class TQMSystem;
class TBattery_string;
class TAutosetConfig;
namespace plat {
class IMessageSink;
}

// A limit autoset would write that the configuration grid would refuse or read as "not set". Its
// message is the English text the log of a timer run keeps; the parts let the dialog say it in the
// operator's language.
class EAutosetLimit : public std::runtime_error {
 public:
  enum TKind { lkTooLow, lkTooHigh, lkZero, lkOther };
  EAutosetLimit(TKind aKind, std::string aColumn, int aRow, std::string aCell, std::string aValue, std::string aBound,
                const std::string& aMessage)
      : std::runtime_error(aMessage),
        Kind(aKind),
        Column(std::move(aColumn)),
        Row(aRow),
        Cell(std::move(aCell)),
        Value(std::move(aValue)),
        Bound(std::move(aBound)) {}
  TKind Kind;
  std::string Column;  // "HZ" or "LZ"
  int Row;             // of the configuration grid
  std::string Cell;    // the cell's label
  std::string Value;   // the limit as refused ("%.10g")
  std::string Bound;   // the bound it crosses ("%.10g")
};

class TOhmicAutoset {
 public:
  // Days after the due day on which the timer still tries to run.
  static constexpr int kGraceDays = 10;
  // A high limit never goes above this (mOhm).
  static constexpr double kMaxHighLimit = 39.5;

  TOhmicAutoset(TQMSystem* aSystem, TAutosetConfig& aAutosetConfig);

  // What the run works on; the controller's values by default (see UseController).
  TQMDataGrid* ConfigGrid = nullptr;
  TQMDataGrid* DataGrid = nullptr;
  std::string WorkingDirectory;  // where the backups go and the history files are read
  std::string ConfigFilename;    // the configuration file the grid is written to
  std::function<TDateTime()> Now;
  bool VerboseErrorLog = false;
  plat::IMessageSink* NotifyHandle = nullptr;

  // Takes folder, file name, clock, log switch and grid from the process's controller (none:
  // nothing changes).
  void UseController();

  // Mean and minimum of the averages, one common low limit (never below 0), a high limit per
  // entry (capped at 39.5) and the anomaly marks against AlarmPercent (not aPercent).
  static void CalculateOhmicLimits(TDataValueList& aList, double aPercent, int aAlarmPercent);
  void CalculateOhmicLimits(TDataValueList& aList, double aPercent) const;
  // One entry per cell of the string from its latest ohmic reading; limits calculated.
  TDataValueList GetStringOhmicAverages(const TBattery_string& aString, double aPercent) const;
  // The means of the newest min(aCount, data sets) data sets of DataGrid; limits calculated.
  // "Unable to find any jars in batt:%d, str:%d" when the string has no ohmic rows.
  TDataValueList GetHistoryOhmicAverages(int aBattNo, int aStrNo, int aCount, double aPercent) const;
  static bool HasMissingAverages(const std::vector<TDataValueList>& aLists, int aCount);
  static bool HasAnomalies(const std::vector<TDataValueList>& aLists);

  // Copies the configuration file to "batconfig.yyyy-mm-dd.bak" (or the first free
  // "batconfig.yyyy-mm-dd[n].bak"), never over an existing file. The path written; empty when
  // the copy failed (logged, the run goes on).
  std::string BackupConfigFile() const;
  // The HZ and LZ texts of the list's rows: 4 decimals, never on the wrong side of the readings (a
  // high limit that would round below its cell's reading is rounded up, a low limit that would
  // round above the lowest reading down). A limit that the configuration grid would refuse
  // (LimitCellRefusal: outside the ohmic range) or that reads 0 raises EAutosetLimit, "Autoset: "
  // and the refusal, naming the column, the row and the cell.
  std::vector<std::pair<std::string, std::string>> LimitTexts(const TDataValueList& aList) const;
  // The limits checked (LimitTexts: a refusal raises before anything is written), then the backup,
  // HZ/LZ of the list's rows, the grid written to the configuration file, and the model's limits
  // reloaded.
  void WriteLimitsToConfig(const TDataValueList& aList);
  // "Autoset: Run successfully on battery: ..." for the list's first row of ConfigGrid.
  void LogStringDone(const std::string& aFormat, const TDataValueList& aList) const;

  // Timer.
  int DaysPastAutosetDue() const;
  bool CanRunAutosetTimer() const;
  // The strings of the timer target, from DataGrid (history); false when one was skipped or none
  // was set.
  bool RunAutosetOnTargets();
  // The daily attempt: reads the history files, runs when enough days were gathered, posts
  // WM_AUTOSET_RESULT; true when it ran.
  bool OnTimerAutoset();

  TQMSystem* System() const { return fQMSystem; }
  TAutosetConfig& AutosetConfig() const { return fAutosetConfig; }

 private:
  // The history rows still describe the configuration's cells: battery, string and first block.
  bool HistoryRowsMatch(const TDataValueList& aList, std::string& aWhy) const;
  void PostResult(uint64_t aWParam) const;

  TQMSystem* fQMSystem;
  TAutosetConfig& fAutosetConfig;
};

// The daily rollover's hook: runs the timer on the model of the process's controller (none:
// nothing). EModelAssertion when the calling thread holds the model lock (the run reads files and
// reloads the model's limits).
void RunAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                     TAutosetConfig& aAutosetConfig);
