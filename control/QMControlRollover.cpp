// The close of a day: the whole grid as the day's daily file, one averaged data set for the day in
// the year's history file, the cells' ohmic averages from the history, and the day's data cleared
// from the grid; the names of the history and daily files, the check of an existing history file
// against the configuration, and the event database's file moved or copied.
//
// The rollover runs on the scan thread (inside ChooseScanType). Every grid is written through its
// atomic writer. Where cell averages are set the model's write lock is taken before the grid's.
// MoveDataStore runs on the main or an HTTP thread under the store's lock (QMControlStore.cpp), the
// lock that every use of the store takes: the copy is taken by the engine while the store stays
// open, and a move swaps the store for a new, empty one, so that alarms saved meanwhile wait for it.

#include <filesystem>
#include <system_error>

#include "control/QMControl_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/UiServices.h"
#include "core/files/HistoryLinksCache.h"
#include "core/files/QMDataGrid.h"
#include "core/files/uDataFolder.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/crashreport/qixTools.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"

namespace fs = std::filesystem;

namespace {

// Header texts of a history data set, left to right.
constexpr const char* kHistoryHeaders[kDataSetColCount] = {"Date/Time", "Current", "Temp", "Volt",
                                                           "Imp",       "Hydgn",   "Blank"};
constexpr int kFirstDataSetEnd = kConfigColCount + kDataSetColCount - 1;  // 35

// A number of a grid cell; false when the cell does not hold one.
bool CellNumber(const std::string& aCell, double& aValue) {
  return !aCell.empty() && plat::TryStrToFloat(aCell, aValue);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Names

std::string TQMControl::MakeHistoryFilename(int aYear) const {
  return fSettings.WorkingDirectory + "/" + "history" + std::to_string(aYear) + ".his";
}

std::string TQMControl::MakeHistoryFilename(TDateTime aDate) const {
  return MakeHistoryFilename(plat::DecodeDate(aDate).year);
}

std::string TQMControl::MakeDailyFilename(TDateTime aDate) const {
  return fSettings.WorkingDirectory + "/" + "daily" + "/" + "daily" + plat::FormatDateTime("yyyymmdd", aDate) + ".dly";
}

uint16_t TQMControl::get_days_in_history(uint16_t aColumnCount) {
  return static_cast<uint16_t>((aColumnCount - kConfigColCount) / kDataSetColCount);
}

// -----------------------------------------------------------------------------------------------
// The rollover

void TQMControl::OnDailyRollover() {
  fDailyZScanCount = 0;
  ++fRolloverCount;
  fStartupScanState = ssStartPending;
  fSystem->LogBatteriesAlarmState();

  // The close is named and timed where it begins (the pass that found it due), however long its
  // files take.
  const TDateTime now = Now();
  const plat::TTick tick = plat::TTick::Now();
  const TDateTime lastSave = Last_save();

  try {
    const int keep = fConfig->General().DaysDailyData();
    const std::string folder = fSettings.WorkingDirectory + "/" + "daily";
    if (keep > 0 || keep == -1) {
      // The grid holds the data of the day of the last rollover, however many days have passed
      // since: the file is named after that day.
      TQMDataGrid day(fGrid->SaveInUTF8());
      fGrid->CopyTo(day);
      day.SetSaveInUTF8(fGrid->SaveInUTF8());
      if (!plat::ForceDirectories(folder)) throw std::runtime_error("Could not create directory: " + folder);
      day.WriteToFile(MakeDailyFilename(plat::DateOf(lastSave)));
    }
    TDataFolder::LimitFileCount(folder, ".dly", keep);
  } catch (const std::exception& e) {
    Log("Exception: Writing today's data to daily data file");
    Log(e.what());
  }

  try {
    RenameHistoryFile();
  } catch (const std::exception& e) {
    LogException(e);
  }

  try {
    // The grid holds the readings of the day of the last rollover, however many days have passed
    // since (and whatever the clock did meanwhile).
    save_todays_data(plat::DateOf(lastSave));
  } catch (const std::exception& e) {
    Log("Exception: Adding today's data to history file");
    Log(e.what());
  }

  try {
    TriggerAutosetTimer(*fGrid, fHwndParent.get(), fConfig->AutoSet());
  } catch (const std::exception& e) {
    LogException(e);
  }

  fSchedule.LastSave.Store(plat::TMoment::Known(now, tick));
  // The grid holds the next day's data sets from now on: a record of their own.
  fSchedule.DayRecord = plat::TTimeline();
}

void TQMControl::save_todays_data(TDateTime aReadingsDay) {
  // The day's data as one copy, taken under the grid's lock.
  TQMDataGrid day(fGrid->SaveInUTF8());
  fGrid->CopyTo(day);
  if (day.ColCount() < kFirstDataSetEnd + 1) return;

  const std::string historyName = MakeHistoryFilename(aReadingsDay);
  TQMDataGrid history(fGrid->SaveInUTF8());
  if (plat::FileExists(historyName)) {
    history.LoadFromFile(historyName, false, fGrid->SaveInUTF8(), ldAll);
  } else {
    history.LoadFromFile(fSettings.ConfigFile, false, fGrid->SaveInUTF8(), ldConfig);
    history.SetColCount(kConfigColCount);
    THistoryLinksCache::Clear();
  }

  const int start = history.ColCount();
  history.SetColCount(start + kDataSetColCount);
  if (history.RowCount() < day.RowCount()) history.SetRowCount(day.RowCount());
  for (int o = kDataSetColCount - 1; o >= 0; --o) history.SetCells(start + o, 0, kHistoryHeaders[o]);
  // The label is the day after the readings, the day the rollover runs (the history files and
  // their readers rely on this one-day shift), with its own year: the readings of 31 December are
  // labelled 1 January of the next year, in the file of theirs, so a file's labels only go forward.
  const plat::DateParts label = plat::DecodeDate(plat::DateOf(aReadingsDay) + 1);
  history.SetCells(start + dsoff::DateTime, 1, plat::Format("%d/%d/%d", label.day, label.month, label.year));

  const int sets = (day.ColCount() - kConfigColCount) / kDataSetColCount;
  const int averageDays = fConfig->General().OhmicAveraging();
  TDataRow row(&day);
  for (int r = 1; r < day.RowCount(); ++r) {
    row.SetIndex(r);
    int mainOffset = dsoff::Current;
    switch (row.ProbeType()) {
      case ptCurrent: mainOffset = dsoff::Current; break;
      case ptTemperature: mainOffset = dsoff::Temp; break;
      case ptVoltage:
      case ptVoltageOhmic: mainOffset = dsoff::Volt; break;
      default: mainOffset = dsoff::Current; break;
    }
    const bool ohmicRow = day.Cells(gridcol::TY, r) == "Z";
    const bool cellRow = row.ProbeType() == ptVoltage || row.ProbeType() == ptVoltageOhmic;
    double mainSum = 0, ohmicSum = 0, rippleSum = 0, tempSum = 0;
    int ohmicCount = 0, rippleCount = 0, tempCount = 0;
    bool cellTemperature = false;
    if (cellRow) cellTemperature = row.Options().Contains(dcmOptTemperature);
    for (int k = 0; k < sets; ++k) {
      const int c = kConfigColCount + kDataSetColCount * k;
      double v;
      if (CellNumber(day.Cells(c + mainOffset, r), v)) mainSum += v;
      if (ohmicRow && CellNumber(day.Cells(c + dsoff::Res, r), v)) {
        ohmicSum += v;
        ++ohmicCount;
      }
      if (cellRow) {
        if (CellNumber(day.Cells(c + dsoff::Blank, r), v)) {
          rippleSum += v;
          ++rippleCount;
        }
        if (cellTemperature && CellNumber(day.Cells(c + dsoff::Temp, r), v)) {
          tempSum += v;
          ++tempCount;
        }
      }
    }
    // Every row gets its main average, 0.000 when the day held no value.
    history.SetCells(start + mainOffset, r, TDCM::FormatVoltage(mainSum / sets));
    if (ohmicRow && ohmicCount > 0) history.SetCells(start + dsoff::Res, r, TDCM::FormatOhmic(ohmicSum / ohmicCount));
    if (tempCount > 0) history.SetCells(start + dsoff::Temp, r, TDCM::FormatTemperature(false, false, tempSum / tempCount));
    if (rippleCount > 0) history.SetCells(start + dsoff::Blank, r, TDCM::FormatRippleForStorage(rippleSum / rippleCount));
    if (ohmicRow && averageDays > 0) {
      TDataRow configRow(fGrid.get(), r);
      ApplyOhmicAverages(configRow, history);
    }
  }

  history.WriteToFile(historyName);
  Log("History file updated @ " + plat::FormatDateTime("tt", Now()));

  {
    // The day's data leave the grid; a data set stored meanwhile cannot come (this is the scan
    // thread), but the main thread's edits of limits wait for the whole change.
    auto lock = fGrid->Lock();
    for (int c = kConfigColCount; c < fGrid->ColCount(); ++c)
      for (int r = 0; r < fGrid->RowCount(); ++r) fGrid->SetCells(c, r, "");
    fGrid->SetColCount(kConfigColCount);
  }
  FLastFullColumn = -1;
  Fdays_history = get_days_in_history(static_cast<uint16_t>(history.ColCount()));
}

void TQMControl::ApplyOhmicAverages(const TDataRow& aRow, const TQMDataGrid& aHistory) {
  const int battNo = aRow.BattNo(), strNo = aRow.StrNo();
  if (battNo <= 0 || strNo <= 0) return;
  const int limit = fConfig->General().OhmicAveraging();
  const int r = aRow.Index();
  double sum = 0;
  int count = 0;
  for (int k = (aHistory.ColCount() - kConfigColCount) / kDataSetColCount - 1; k >= 0 && count < limit; --k) {
    const TDataSet set(&aHistory, k);
    if (set.EndCol() < kFirstDataSetEnd) break;
    double v;
    if (CellNumber(aHistory.Cells(set.StartCol() + dsoff::Res, r), v)) {
      sum += v;
      ++count;
    }
  }
  if (count == 0) return;

  TModelWriteGuard g;
  TBattery_string* string = fSystem->GetStringByID(battNo - 1, strNo - 1);
  if (!string) return;
  TCell_panel* cell = nullptr;
  for (int i = 0; i < string->CellCount() && !cell; ++i)
    if (string->GetCells(i)->config_loc() == r) cell = string->GetCells(i);
  if (!cell || !cell->IsEnabled()) return;
  cell->SetOhmicAverage(sum / count);
  if (cell->isZAlarmed()) {
    if (TBattery* battery = string->ParentBattery()) {
      SetBatteryAlarmOutputs(battery);
      PostModelRef(seBatteryDataReady, battery->battery_id(), 0);
    }
  }
}

// -----------------------------------------------------------------------------------------------
// History file checks

void TQMControl::RenameHistoryFile() {
  const std::string name = MakeHistoryFilename(Now());
  if (!plat::FileExists(name)) return;
  TQMDataGrid history(fGrid->SaveInUTF8());
  bool fits = false;
  try {
    history.LoadFromFile(name, false, fGrid->SaveInUTF8(), ldAll);
    fits = fGrid->HeadersMatch(history);
  } catch (const EGridFileError& e) {
    // A file that cannot be read is kept aside like one that no longer fits; otherwise every
    // later day would fail to be added and the day's data would pile up in the grid.
    Log(e.what());
  }
  if (fits) {
    fGrid->CopyTo(history, 0, kConfigColCount, false, false);
    history.WriteToFile(name);
    return;
  }
  std::string renamed;
  if (BackupHistoryFile(name, renamed))
    LogFmt("History file renamed to: %s", renamed);
  else
    LogFmt("Error renaming history file: %s", name);
}

bool TQMControl::BackupHistoryFile(const std::string& aExisting, std::string& aNew) {
  const fs::path existing(aExisting);
  const std::string stem = existing.stem().string();
  const std::string ext = existing.extension().string();
  const fs::path folder = existing.parent_path();
  for (int n = 1;; ++n) {
    aNew = (folder / plat::Format("%s[%d]%s", stem, n, ext)).string();
    if (!plat::FileExists(aNew)) {
      if (n > 998) return false;
      return plat::RenameFile(existing, aNew);
    }
  }
}

// -----------------------------------------------------------------------------------------------
// The event database's file

void TQMControl::MoveDataStore(const std::string& aNewFilename, bool aKeepOriginal) {
  fStore.Move(aNewFilename, aKeepOriginal);
}
