#include "ui/OhmicAutoset.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/UiServices.h"
#include "core/files/ConfigFiles.h"
#include "core/files/uDateRange.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Messages.h"

namespace fs = std::filesystem;

namespace {
std::string Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// A limit as the grid takes it (4 decimals, at most 8 significant digits) that never lands on the
// wrong side of the reading it was calculated from: the nearest value, unless that crosses the
// reading, then one unit further out (a high limit rounded up, a low limit down). At 0 % a high limit
// is the cell's own reading, and 3.80050588 written as 3.8005 put the cell in alarm at once.
std::string AutosetLimitText(double aValue, double aReading, bool aHigh) {
  constexpr double kStep = 1e-4;
  std::string text = FormatFloatFixed(aValue, 8, 4);
  double written = 0;
  const bool inside = aHigh ? aValue >= aReading : aValue <= aReading;
  if (inside && plat::TryStrToFloat(text, written) && (aHigh ? written < aReading : written > aReading))
    text = FormatFloatFixed(written + (aHigh ? kStep : -kStep), 8, 4);
  return text;
}
}  // namespace

TOhmicAutoset::TOhmicAutoset(TQMSystem* aSystem, TAutosetConfig& aAutosetConfig)
    : Now([] { return plat::Now(); }), fQMSystem(aSystem), fAutosetConfig(aAutosetConfig) {}

void TOhmicAutoset::UseController() {
  TQMControl* c = QMControl();
  if (!c) return;
  WorkingDirectory = c->working_directory();
  ConfigFilename = c->full_config_filename();
  Now = [c] { return c->CurrentTime(); };
  VerboseErrorLog = c->VerboseErrorLog();
  ConfigGrid = &c->Grid();
  DataGrid = &c->Grid();
}

// ---------------------------------------------------------------------------------------------
// Calculation

void TOhmicAutoset::CalculateOhmicLimits(TDataValueList& aList, double aPercent, int aAlarmPercent) {
  double mean = 0, minimum = DBL_MAX;
  for (size_t i = 0; i < aList.size(); ++i) {
    const double avg = aList[i].Avg;
    mean = (static_cast<double>(i) * mean + avg) / static_cast<double>(i + 1);
    if (minimum >= avg) minimum = avg;
  }
  const double d = aPercent / 100.0 * mean;
  double low = minimum - d;
  if (low < 0) low = 0;
  for (TDataValue& v : aList) {
    v.High = v.Avg + d;
    if (v.High > kMaxHighLimit) v.High = kMaxHighLimit;
    v.Low = low;
  }
  const double a = aAlarmPercent / 100.0;
  for (TDataValue& v : aList) {
    v.Warn = wNoWarn;
    if (v.Avg > mean * (1 + a)) v.Warn = wHigh;
    if (a * mean > v.Avg) v.Warn = wLow;
  }
}

void TOhmicAutoset::CalculateOhmicLimits(TDataValueList& aList, double aPercent) const {
  CalculateOhmicLimits(aList, aPercent, fAutosetConfig.AlarmPercent());
}

TDataValueList TOhmicAutoset::GetStringOhmicAverages(const TBattery_string& aString, double aPercent) const {
  TDataValueList list;
  {
    TModelReadGuard g;
    for (int i = 0; i < aString.CellCount(); ++i) {
      const TCell_panel* cell = aString.GetCells(i);
      if (!cell) continue;
      TDataValue v;
      v.RowIdx = cell->config_loc();
      if (cell->HasOhmicData()) {
        v.AvgCount = 1;
        v.Avg = cell->OhmicValue();
      }
      list.push_back(v);
    }
  }
  CalculateOhmicLimits(list, aPercent);
  return list;
}

TDataValueList TOhmicAutoset::GetHistoryOhmicAverages(int aBattNo, int aStrNo, int aCount, double aPercent) const {
  const int count = std::min(aCount, DataGrid->DataSetCount());
  std::optional<TDataValueList> list;
  if (count > 0) list = DataGrid->CalculateZAverages(aBattNo, aStrNo, count);
  if (!list || list->empty())
    throw std::runtime_error(plat::Format("Unable to find any jars in batt:%d, str:%d", aBattNo, aStrNo));
  CalculateOhmicLimits(*list, aPercent);
  return *list;
}

bool TOhmicAutoset::HasMissingAverages(const std::vector<TDataValueList>& aLists, int aCount) {
  for (const auto& list : aLists)
    for (const TDataValue& v : list)
      if (v.AvgCount < aCount) return true;
  return false;
}

bool TOhmicAutoset::HasAnomalies(const std::vector<TDataValueList>& aLists) {
  for (const auto& list : aLists)
    for (const TDataValue& v : list)
      if (v.Warn != wNoWarn) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string TOhmicAutoset::BackupConfigFile() const {
  const std::string date = plat::FormatDateTime("yyyy-mm-dd", Now());
  const fs::path folder(WorkingDirectory);
  fs::path target = folder / plat::Format("batconfig.%s.bak", date);
  for (int n = 1; plat::FileExists(target); ++n) target = folder / plat::Format("batconfig.%s[%d].bak", date, n);
  // Written whole under a name no file has, or not at all: a stop leaves no part of a backup. A
  // change of alarm levels left half written goes back first, so the copy is of a whole file.
  std::string error;
  try {
    SettleConfigFilesFor(ConfigFilename);
  } catch (const EConfigFiles& e) {
    error = e.what();
  }
  if (!error.empty() || !plat::TryAtomicCopyFile(ConfigFilename, target, &error)) {
    LogFmt("Autoset: Could not back up %s to %s: %s", ConfigFilename, target.string(), error);
    return {};
  }
  return target.string();
}

std::vector<std::pair<std::string, std::string>> TOhmicAutoset::LimitTexts(const TDataValueList& aList) const {
  // The common low limit stays at or below the lowest reading, each high limit at or above its own.
  double lowest = DBL_MAX;
  for (const TDataValue& v : aList) lowest = std::min(lowest, v.Avg);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const TDataValue& v : aList) {
    texts.emplace_back(AutosetLimitText(v.High, v.Avg, true), AutosetLimitText(v.Low, lowest, false));
    // A limit outside the ohmic range (a reading of 0.00002 mOhm at 0 %) would leave the
    // configuration with a cell that the next start refuses, or switch the alarm off: nothing of
    // the string is written.
    for (const auto& [col, text] : {std::pair{gridcol::HZ, texts.back().first}, std::pair{gridcol::LZ, texts.back().second}}) {
      const std::string column(ConfigColumnHeaders[col]);
      const std::string cell = ConfigGrid->GetDataRow(v.RowIdx).CellLabel();
      const std::string field = plat::Format("%s of row %d (cell %s)", column, v.RowIdx, cell);
      const TLimitRange* range = LimitColumnRange(col);
      // The text as the gate's one reader reads it, as the model will.
      const TLimitVerdict verdict = *LimitCellVerdict(col, text);
      const double written = verdict.number;
      if (!verdict.Taken()) {
        const auto kind = verdict.check == TLimitRange::TCheck::lcTooLow    ? EAutosetLimit::lkTooLow
                          : verdict.check == TLimitRange::TCheck::lcTooHigh ? EAutosetLimit::lkTooHigh
                                                                            : EAutosetLimit::lkOther;
        throw EAutosetLimit(kind, column, v.RowIdx, cell, plat::Format("%.10g", written),
                            plat::Format("%.10g", verdict.bound),
                            "Autoset: " + TLimitGate::Refusal(*range, verdict, field));
      }
      // A limit that reads 0 is "not set": autoset never switches an alarm off (a low limit below
      // the lowest reading by more than it holds, at a large percentage, comes out at 0).
      if (!verdict.text.empty() && written == 0) {
        const std::string lowest = plat::Format("%.10g", range->Lowest());
        throw EAutosetLimit(
            EAutosetLimit::lkZero, column, v.RowIdx, cell, "0", lowest,
            plat::Format("Autoset: %s would be 0, which means no alarm: it cannot be less than %s.", field, lowest));
      }
    }
  }
  return texts;
}

void TOhmicAutoset::WriteLimitsToConfig(const TDataValueList& aList) {
  // The controller's grid is not written over another file saved as the default (the timer's
  // autoset after a rollover comes here too); the caller says the refusal.
  if (TQMControl* c = QMControl(); c && ConfigGrid == &c->Grid()) c->CheckRunningGridMayBeSaved();
  const auto texts = LimitTexts(aList);
  BackupConfigFile();
  {
    // The limits and the file are one step for the other threads: nobody reads half a string's
    // limits or writes the grid in between. Released before the model reloads (model lock first).
    // A write of the file that fails takes the cells back.
    auto lock = ConfigGrid->Lock();
    TGridCellEdit edit(*ConfigGrid);
    for (size_t i = 0; i < aList.size(); ++i) {
      edit.Set(gridcol::HZ, aList[i].RowIdx, texts[i].first);
      edit.Set(gridcol::LZ, aList[i].RowIdx, texts[i].second);
    }
    ConfigGrid->WriteToFile(ConfigFilename);
    edit.Commit();
  }
  if (fQMSystem) fQMSystem->LoadAlarmsFromGrid(*ConfigGrid);
}

void TOhmicAutoset::LogStringDone(const std::string& aFormat, const TDataValueList& aList) const {
  if (aList.empty()) return;
  TDataRow row = ConfigGrid->GetDataRow(aList.front().RowIdx);
  LogFmt(aFormat, row.BatteryName(), row.BattNo(), row.StringName(), row.StrNo());
}

// ---------------------------------------------------------------------------------------------
// Timer

int TOhmicAutoset::DaysPastAutosetDue() const {
  return static_cast<int>(
      std::floor(Now() - (fAutosetConfig.TimerSet() + fAutosetConfig.TimerInterval())));
}

bool TOhmicAutoset::CanRunAutosetTimer() const {
  if (fAutosetConfig.TimerLastRun() > fAutosetConfig.TimerSet()) {
    if (VerboseErrorLog) Log("Autoset cannot run: TimerLastRun is later than TimerSet (has already been run).");
    return false;
  }
  const int days = DaysPastAutosetDue();
  if (days > kGraceDays) {
    if (VerboseErrorLog) LogFmt("Autoset cannot run: We are %d days after grace period (%d days)", days, kGraceDays);
    return false;
  }
  if (days < 0) {
    if (VerboseErrorLog)
      LogFmt("Autoset cannot run:  Less than %d days have passed since the timer was set.",
             fAutosetConfig.TimerInterval() + 1);
    return false;
  }
  return true;
}

bool TOhmicAutoset::HistoryRowsMatch(const TDataValueList& aList, std::string& aWhy) const {
  static constexpr int kColumns[] = {gridcol::BatNo, gridcol::StrNo, gridcol::BlkFr};
  for (const TDataValue& v : aList) {
    for (int col : kColumns) {
      const std::string history = Trimmed(DataGrid->Cells(col, v.RowIdx));
      const std::string config = Trimmed(ConfigGrid->Cells(col, v.RowIdx));
      if (v.RowIdx >= ConfigGrid->RowCount() || history != config) {
        aWhy = plat::Format("row %d of the history is %s \"%s\", the configuration has \"%s\"", v.RowIdx,
                            std::string(ConfigColumnHeaders[col]), history, config);
        return false;
      }
    }
  }
  return true;
}

bool TOhmicAutoset::RunAutosetOnTargets() {
  bool result = true;
  int matched = 0, set = 0;
  const int interval = fAutosetConfig.TimerInterval();
  auto finish = [&] {
    LogFmt("Autoset timer: Alarms set on %d strings (out of %d that were matched from target).", set, matched);
  };
  try {
    const int batteries = DataGrid->GetBatteryCount();
    for (int b = 1; b <= batteries; ++b) {
      const int strings = DataGrid->GetStringCount(b);
      for (int s = 1; s <= strings; ++s) {
        if (!fAutosetConfig.TimerTarget().Matches(b, s)) continue;
        ++matched;
        const std::string batName = DataGrid->GetBatteryName(b), strName = DataGrid->GetStringName(b, s);
        if (DataGrid->InOhmicAlarm(b, s, interval, *ConfigGrid)) {
          result = false;
          LogFmt("Autoset timer: Skipping battery: %s(#%d) string: %s(#%d) (Z alarms found)", batName, b, strName, s);
          continue;
        }
        TDataValueList list = GetHistoryOhmicAverages(b, s, DataGrid->DataSetCount(), fAutosetConfig.TimerPercent());
        if (list.empty()) throw std::runtime_error(plat::Format("Unable to retrieve averages for batt %d, str %d", b, s));
        // A jar without history data would get the limits of a zero reading.
        if (HasMissingAverages({list}, 1)) {
          result = false;
          LogFmt("Autoset timer: Skipping battery: %s(#%d) string: %s(#%d) (jars without history data)", batName, b,
                 strName, s);
          continue;
        }
        // The history rows are taken as the configuration's rows: a configuration edited since
        // would receive another string's limits.
        std::string why;
        if (!HistoryRowsMatch(list, why)) {
          result = false;
          LogFmt("Autoset timer: Skipping battery: %s(#%d) string: %s(#%d) (configuration changed: %s)", batName, b,
                 strName, s, why);
          continue;
        }
        WriteLimitsToConfig(list);
        ++set;
        LogStringDone("Autoset timer: Run successfully on battery: %s (%d), string: %s (%d)", list);
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (set == 0) result = false;
  return result;
}

void TOhmicAutoset::PostResult(uint64_t aWParam) const {
  if (NotifyHandle) NotifyHandle->Post(WM_AUTOSET_RESULT, aWParam, plat::DateTimeToUnix(Now()));
}

bool TOhmicAutoset::OnTimerAutoset() {
  bool done = false;
  TDateRangeList ranges(UTF8.load());
  // Load on demand: discovery knows only the files' sizes until a data set is read.
  ranges.ReadFolder(WorkingDirectory, "*.his", true, nullptr);
  if (ranges.Count() == 0) {
    Log("Autoset timer: Insufficient data: no history files found.");
  } else {
    const TDateTime now = Now();
    std::unique_ptr<TQMDataGrid> history =
        ranges.Latest()->GetGrid(plat::DateOf(fAutosetConfig.TimerSet()) + 2, plat::DateOf(now));
    const int count = history->DataSetCount();
    const int interval = fAutosetConfig.TimerInterval();
    if (count < interval) {
      LogFmt("Autoset timer: Insufficient data: %d days required, %d found.", interval, count);
    } else {
      LogFmt("Autoset timer: Found %d data points, will attempt to run.", count);
      TQMDataGrid* previous = DataGrid;
      DataGrid = history.get();
      bool ok;
      try {
        ok = RunAutosetOnTargets();
      } catch (...) {
        DataGrid = previous;
        throw;
      }
      DataGrid = previous;
      PostResult(ok ? 0 : 1);
      fAutosetConfig.TimerTarget().Clear();
      fAutosetConfig.SetTimerLastRun(Now());
      done = true;
    }
  }
  if (!done) {
    const int remaining = kGraceDays - DaysPastAutosetDue();
    if (remaining <= 0) {
      Log("Autoset timer: Final attempt to run failed due to lack of data.  Will not try again.");
      PostResult(2);
    } else {
      LogFmt("Autoset timer: Will attempt to run for %d additional days.", remaining);
    }
  }
  return done;
}

void RunAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                     TAutosetConfig& aAutosetConfig) {
  if (TModelLock::Held())
    throw EModelAssertion("The autoset timer reads files and reloads limits: it cannot run under the model lock");
  TQMControl* control = QMControl();
  if (!control) return;
  TOhmicAutoset autoset(&control->System(), aAutosetConfig);
  autoset.UseController();
  autoset.ConfigGrid = &aConfigGrid;
  autoset.NotifyHandle = aNotificationHandle;
  if (!autoset.CanRunAutosetTimer()) return;
  // While another file waits as the default for the restart, no limit is written: a refusal, said
  // once, not a fault with its report. The timer tries again the next day.
  if (const std::string why = &aConfigGrid == &control->Grid() ? control->RunningGridRefusal() : std::string();
      !why.empty()) {
    LogFmt("Autoset timer: the limits were not set: %s", why);
    return;
  }
  try {
    autoset.OnTimerAutoset();
  } catch (const EDefaultReplaced& e) {
    // Saved as the default while the timer ran.
    LogFmt("Autoset timer: the limits were not set: %s", std::string(e.what()));
  }
}

