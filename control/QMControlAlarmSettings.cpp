// Alarm limits from the alarm-level form and the remote API into the grid, its file and the model;
// the JSON writer of a charge cycle for the cycles API.

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "core/files/ConfigFiles.h"
#include "core/files/QMDataGrid.h"
#include "core/files/uXConfig.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "store/uDatastore.h"
#include "store/uSQLRecords.h"

// Settings that name a battery, string or cell the model does not have are refused before
// anything is written: otherwise an elBattery request for a missing battery would select no rows
// yet still rewrite the file, and an elCell request could not find its first block at all.
void TQMControl::CheckAlarmTarget(const TQMAlarmSettings& aAlarms) const {
  const TQMElement element = aAlarms.Element();
  if (element == elSystem) return;
  TModelReadGuard g;
  if (!fSystem->GetBatteryByID(aAlarms.BatteryNo() - 1))
    throw EAlarmSettings(plat::Format("Alarm settings name battery %d, which does not exist", aAlarms.BatteryNo()));
  if (element == elBattery) return;
  if (!fSystem->GetStringByID(aAlarms.BatteryNo() - 1, aAlarms.StringNo() - 1))
    throw EAlarmSettings(plat::Format("Alarm settings name string %d of battery %d, which does not exist",
                                      aAlarms.StringNo(), aAlarms.BatteryNo()));
  if (element == elString) return;
  if (!fSystem->GetCellByID(aAlarms.BatteryNo() - 1, aAlarms.StringNo() - 1, aAlarms.CellNo() - 1))
    throw EAlarmSettings(plat::Format("Alarm settings name cell %d of string %d of battery %d, which does not exist",
                                      aAlarms.CellNo(), aAlarms.StringNo(), aAlarms.BatteryNo()));
}

std::string TQMControl::AlarmSettingsLogText(const TQMAlarmSettings& aAlarms) const {
  // The limits a level names; one it leaves out keeps its value and is not said to be set.
  const auto pair = [](const TQMAlarmLevel& aLevel, const char* aHigh, const char* aLow, const std::string& aHighText,
                       const std::string& aLowText) {
    std::string text;
    if (aLevel.HighNamed()) text += std::string(" ") + aHigh + "=" + aHighText;
    if (aLevel.LowNamed()) text += std::string(" ") + aLow + "=" + aLowText;
    return text;
  };
  std::string text;
  const TQMAlarmLevel& current = aAlarms.Current();
  if (current.HasData()) text += pair(current, "HI", "LI", current.HighString(), current.LowString());
  const TQMAlarmLevel& temperature = aAlarms.Temperature();
  if (temperature.HasData()) {
    try {
      text += pair(temperature, "HT", "LT", temperature.HighStringWithUnits(), temperature.LowStringWithUnits());
    } catch (const std::exception& e) {
      Log(std::string("Exception: ") + e.what());
    }
  }
  const TQMAlarmLevel& voltage = aAlarms.Voltage();
  if (voltage.HasData()) text += pair(voltage, "HV", "LV", voltage.HighString(), voltage.LowString());
  const TQMAlarmLevel& ohmic = aAlarms.Ohmic();
  if (ohmic.HasData()) text += pair(ohmic, "HZ", "LZ", ohmic.HighString(), ohmic.LowString());
  return text;
}

namespace {

// The levels a request writes into the configuration grid, with their columns.
struct TGridLevel {
  std::string_view name;
  const TQMAlarmLevel& (TQMAlarmSettings::*level)() const;
  int high, low;
};
constexpr TGridLevel kGridLevels[] = {
    {"voltage", &TQMAlarmSettings::Voltage, gridcol::HV, gridcol::LV},
    {"ohmic", &TQMAlarmSettings::Ohmic, gridcol::HZ, gridcol::LZ},
    {"temperature", &TQMAlarmSettings::Temperature, gridcol::HT, gridcol::LT},
    {"current", &TQMAlarmSettings::Current, gridcol::HC, gridcol::LC},
};

// The rows a request names: every row for the system, else those of its battery, string and the
// cell's first block. The caller holds the grid lock.
struct TRowSelection {
  TQMElement element = elSystem;
  std::string battery, string, block;
  bool Selects(const TQMDataGrid& aGrid, int aRow) const {
    if (element != elSystem && aGrid.Cells(gridcol::BatNo, aRow) != battery) return false;
    if ((element == elString || element == elCell) && aGrid.Cells(gridcol::StrNo, aRow) != string) return false;
    return element != elCell || aGrid.Cells(gridcol::BlkFr, aRow) == block;
  }
};

std::string Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

// Whether a limit cell holds the limit aValue: the same number (HC by its magnitude, as it is read
// as a discharge), or "not set" both (blank or 0; -1 too for voltage and ohmic limits).
bool CellHolds(int aCol, const std::string& aText, double aValue) {
  // The cell as the gate's one reader reads it; a text that is no limit holds none.
  const std::optional<TLimitVerdict> verdict = LimitCellVerdict(aCol, aText);
  if (!verdict || !verdict->Taken()) return false;
  const double held = verdict->value;
  if (aCol == gridcol::HC) return std::fabs(held) == std::fabs(aValue);
  if (held == aValue) return true;
  return NotSetByMinusOne(aCol) && !TDataRow::AlarmIsSet(held) && !TDataRow::AlarmIsSet(aValue);
}

// The text of the first selected row whose cell holds aValue, when one does.
std::optional<std::string> HeldText(const TQMDataGrid& aGrid, const TRowSelection& aRows, int aCol, double aValue) {
  for (int r = 1; r < aGrid.RowCount(); ++r) {
    if (!aRows.Selects(aGrid, r)) continue;
    const std::string text = aGrid.Cells(aCol, r);
    if (CellHolds(aCol, text, aValue)) return Trimmed(text);
  }
  return std::nullopt;
}

// The text of a limit as its column writes it (TDataRow::SetAlarmValue's form).
std::string ColumnText(int aCol, double aValue) {
  TDataRow row;
  row.AssignItems(TCellList(kConfigColCount));
  row.SetAlarmValue(aCol, aValue);
  return row.Cell(aCol);
}

// The limits a request names into the selected rows, through aEdit (taken back unless the file is
// written). A row that holds a limit already keeps its cell as it is (a limit autoset wrote with
// four decimals is not rounded to three); the others take the text of a selected row that holds it,
// or the limit written with its column's decimals. Every cell passes the grid's gate.
void WriteLimits(const TQMAlarmSettings& aAlarms, TQMDataGrid& aGrid, TGridCellEdit& aEdit, const TRowSelection& aRows) {
  for (const TGridLevel& g : kGridLevels) {
    const TQMAlarmLevel& level = (aAlarms.*g.level)();
    if (!level.HasData()) continue;
    const struct {
      int col;
      double value;
      bool named;
    } sides[] = {{g.high, level.High(), level.HighNamed()}, {g.low, level.Low(), level.LowNamed()}};
    for (const auto& side : sides) {
      if (!side.named) continue;
      const std::optional<std::string> held = HeldText(aGrid, aRows, side.col, side.value);
      const std::string text = held ? *held : ColumnText(side.col, side.value);
      for (int r = 1; r < aGrid.RowCount(); ++r) {
        if (!aRows.Selects(aGrid, r) || CellHolds(side.col, aGrid.Cells(side.col, r), side.value)) continue;
        aEdit.Set(side.col, r, text);
      }
    }
  }
}

}  // namespace

namespace {

TRowSelection AlarmRows(const TQMAlarmSettings& aAlarms, const TQMSystem& aSystem) {
  TRowSelection rows;
  rows.element = aAlarms.Element();
  rows.battery = plat::IntToStr(aAlarms.BatteryNo());
  rows.string = plat::IntToStr(aAlarms.StringNo());
  if (rows.element == elCell) {
    TModelReadGuard g;
    const TCell_panel* cell =
        aSystem.GetCellByID(aAlarms.BatteryNo() - 1, aAlarms.StringNo() - 1, aAlarms.CellNo() - 1);
    // No such cell selects no row.
    rows.block = cell ? plat::IntToStr(cell->BlockFrom()) : "-";
  }
  return rows;
}

}  // namespace

void TQMControl::ApplyAndSaveAlarmSettings(const TQMAlarmSettings& aAlarms) {
  CheckAlarmTarget(aAlarms);
  // The element's names for the log line and the rows it selects, read under the model's guard
  // before the grid is held.
  std::string who;
  // The change as its record names it, should it have to be put back.
  std::string about;
  {
    TModelReadGuard g;
    const int b = aAlarms.BatteryNo() - 1, s = aAlarms.StringNo() - 1, c = aAlarms.CellNo() - 1;
    switch (aAlarms.Element()) {
      case elSystem:
        who = "system";
        about = DescribeConfigChange(TConfigChangeKind::SystemLevels, {});
        break;
      case elBattery:
        who = plat::Format("battery (%s)", fSystem->GetBatteryByID(b)->FullName());
        about = DescribeConfigChange(TConfigChangeKind::BatteryLevels, {fSystem->GetBatteryByID(b)->FullName()});
        break;
      case elString:
        who = plat::Format("string (%s, %s)", fSystem->GetBatteryByID(b)->FullName(),
                           fSystem->GetStringByID(b, s)->FullName());
        about = DescribeConfigChange(TConfigChangeKind::StringLevels,
                                     {fSystem->GetBatteryByID(b)->FullName(), fSystem->GetStringByID(b, s)->FullName()});
        break;
      case elCell:
        who = plat::Format("cell (%s, %s, %s)", fSystem->GetBatteryByID(b)->FullName(),
                           fSystem->GetStringByID(b, s)->FullName(), fSystem->GetCellByID(b, s, c)->cell_label());
        about = DescribeConfigChange(TConfigChangeKind::CellLevels,
                                     {fSystem->GetBatteryByID(b)->FullName(), fSystem->GetStringByID(b, s)->FullName(),
                                      fSystem->GetCellByID(b, s, c)->cell_label()});
        break;
    }
  }
  const TRowSelection rows = AlarmRows(aAlarms, *fSystem);
  try {
    CheckRunningGridMayBeSaved();
  } catch (const std::exception& e) {
    LogIndentedFmt(0, "The alarm levels of %s were not set: %s", who, std::string(e.what()));
    throw;
  }
  // The gate of the request: every limit it names within its level's range, whatever the rows hold
  // already (a value is a limit by its range, not by being found in a row).
  aAlarms.CheckLimits();

  // The string-level limits with the per-string settings document that holds them: "batconfig.cfg"
  // and "batconfig.xcfg" are written both or neither. The document holds that file's lock until
  // both stand (taken before the grid's, as every user of the file does).
  std::unique_ptr<TStagedStringLimits> strings;
  try {
    // A change before this one whose files could not be put back goes back first: the new files
    // are made from the files as they stood before it, never from what it left half written.
    SettleConfigFiles(fSettings.WorkingDirectory);
    strings = fSystem->StageExtendedAlarms(aAlarms);
  } catch (const std::exception& e) {
    LogIndentedFmt(0, "The alarm levels of %s were not set: %s", who, std::string(e.what()));
    throw;
  }
  {
    // The limits, the file and the log line are one step for the other threads.
    auto lock = fGrid->Lock();
    // A new limit is applied as its column stores it; one the rows hold already is written back as
    // it was read.
    const auto held = [&](std::string_view aLevel, bool aHigh, double aValue) {
      for (const TGridLevel& g : kGridLevels)
        if (g.name == aLevel) return HeldText(*fGrid, rows, aHigh ? g.high : g.low, aValue).has_value();
      return false;
    };
    TQMAlarmSettings kept;
    kept.AssignLimits(aAlarms);
    for (const TGridLevel& g : kGridLevels) {
      TQMAlarmLevel& level = *kept.LevelByName(g.name);
      if (!level.HasData()) continue;
      const TLimitRange& range = *LimitRangeOf(g.name);
      if (!held(g.name, true, level.High())) level.SetHigh(range.Stored(level.High()));
      if (!held(g.name, false, level.Low())) level.SetLow(range.Stored(level.Low()));
    }
    // The grid takes the limits, both files are written whole beside their places and then put in
    // them, and only then does the change stand and the log say it: a write that fails, of either
    // file (a full disk between the two, a settings file that cannot be read, a folder in its
    // place), takes the cells back and leaves both files as they were, and the log says what failed.
    TGridCellEdit edit(*fGrid);
    try {
      WriteLimits(kept, *fGrid, edit, rows);
      plat::FileSetWrite files(ConfigSetRecord(fSettings.WorkingDirectory));
      files.Describe(about);
      files.Stage(fSettings.ConfigFile, [&](const std::filesystem::path& aTemp) {
        try {
          fGrid->WriteToFile(aTemp.string());
        } catch (const EGridFileError& e) {
          // Named by the file it was to become.
          std::string text = e.what();
          if (const size_t at = text.find(aTemp.string()); at != std::string::npos)
            text.replace(at, aTemp.string().size(), fSettings.ConfigFile);
          throw EGridFileError(text, e.SystemError());
        }
      });
      if (strings) files.Stage(strings->Filename(), [&](const std::filesystem::path& aTemp) { strings->SaveTo(aTemp); });
      std::filesystem::path failed;
      std::string error;
      if (const plat::WriteResult placed = files.Commit(&failed, &error); !placed) {
        if (failed == std::filesystem::path(fSettings.ConfigFile))
          throw EGridFileError(plat::Format("Error writing grid file \"%s\": %s", fSettings.ConfigFile, error), placed.error);
        if (strings && failed == strings->Filename())
          throw EXConfig(plat::Format("The per-string settings are not saved to %s: %s", failed.string(), error));
        throw EGridFileError(error, placed.error);
      }
    } catch (const std::exception& e) {
      LogIndentedFmt(0, "The alarm levels of %s were not set: %s", who, std::string(e.what()));
      throw;
    }
    edit.Commit();
    if (const std::string text = AlarmSettingsLogText(kept); !text.empty())
      LogIndentedFmt(0, "User set %s alarm levels to %s", who, text);
  }
  // The settings file's lock goes before the model's is taken.
  if (strings) strings->Release();
  // 4. The model reloads every limit (the grid lock is taken inside, after the model's).
  {
    TModelWriteGuard g;
    fSystem->LoadAlarmsFromGrid(*fGrid);
  }
  // 5. The strings take their string-level limits, which their file holds already.
  if (strings) fSystem->TakeExtendedAlarms(*strings);
}

void TQMControl::SetDefaultReplacedBy(const std::string& aFile) {
  std::lock_guard g(fDefaultReplacedMutex);
  fDefaultReplacedBy = aFile;
}

std::string TQMControl::DefaultReplacedBy() const {
  std::lock_guard g(fDefaultReplacedMutex);
  return fDefaultReplacedBy;
}

void TQMControl::CheckRunningGridMayBeSaved() const {
  if (std::string why = RunningGridRefusal(); !why.empty()) throw EDefaultReplaced(why);
}

std::string TQMControl::RunningGridRefusal(bool aOperatorLanguage) const {
  const std::string chosen = DefaultReplacedBy();
  if (chosen.empty()) return {};
  const std::string english =
      "%s was saved as the default configuration, which the program takes when it restarts; until then the "
      "configuration it runs with is not written over it. Restart the program to change the configuration.";
  std::string pattern = english;
  if (aOperatorLanguage) GetLangText("errRestartForDefault", false, pattern);
  try {
    return plat::Format(pattern.empty() ? english : pattern, chosen);
  } catch (const plat::EConvertError&) {
    return plat::Format(english, chosen);
  }
}

void TQMControl::WriteAlarmSettingsToGrid(const TQMAlarmSettings& aAlarms, TQMDataGrid& aGrid) {
  aAlarms.CheckLimits();
  const TRowSelection rows = AlarmRows(aAlarms, *fSystem);
  auto lock = aGrid.Lock();
  TGridCellEdit edit(aGrid);
  WriteLimits(aAlarms, aGrid, edit, rows);
  edit.Commit();
}

// -----------------------------------------------------------------------------------------------
// Cycle JSON

namespace {

const char* CycleStateName(TChargeCycleState aState) {
  switch (aState) {
    case ccsDischarging: return "Discharging";
    case ccsRecharging: return "Recharging";
    case ccsEnded: return "Ended";
  }
  return "";
}

}  // namespace

void SerializeCycleRecord(kor::TJSONSerializer& aWriter, const plat::TObject* aValue, bool aHumanReadable,
                          bool aDontStoreDefault, bool aFullExpand) {
  const auto* cycle = dynamic_cast<const TCycleRecord*>(aValue);
  if (!cycle) {
    aWriter.AddString("null");
    return;
  }
  aWriter.Add('{');
  aWriter.AddFieldName("ID");
  aWriter.Add(cycle->ID());
  aWriter.Add(',');
  aWriter.AddFieldName("State");
  aWriter.Add('"');
  aWriter.AddString(CycleStateName(cycle->State));
  aWriter.Add('"');
  aWriter.Add(',');
  aWriter.AddFieldName("BatteryNo");
  aWriter.Add(static_cast<int32_t>(cycle->BatteryNo));
  aWriter.Add(',');
  aWriter.AddFieldName("BatteryName");
  aWriter.Add('"');
  aWriter.AddJSONEscape(cycle->BatteryName);
  aWriter.Add('"');
  aWriter.Add(',');
  aWriter.AddFieldName("StartTime");
  aWriter.Add('"');
  aWriter.AddDateTime(cycle->StartTime);
  aWriter.Add('"');
  aWriter.Add(',');
  aWriter.AddFieldName("EndTime");
  aWriter.Add('"');
  aWriter.AddDateTime(cycle->EndTime);
  aWriter.Add('"');
  aWriter.Add(',');
  aWriter.AddFieldName("Events");
  std::unique_ptr<plat::TObjectList> events;
  if (TQMControl* control = QMControl())
    if (auto store = control->DataStore()) events = store->FindEventsByCycle(cycle->ID());
  if (!events || events->Count() == 0)
    aWriter.AddString("[]");
  else
    aWriter.WriteObject(events.get(), aHumanReadable, aDontStoreDefault, aFullExpand);
  aWriter.Add('}');
}

void RegisterCycleRecordSerializer() {
  kor::TJSONSerializer::RegisterCustomSerializer(plat::ClassInfoFor<TCycleRecord>(), SerializeCycleRecord, nullptr);
}
