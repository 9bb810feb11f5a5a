// Alarm limits from the alarm-level form and the remote API into the grid, its file and the model;
// the JSON writer of a charge cycle for the cycles API.

#include <string>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/files/QMDataGrid.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"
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
  std::string text;
  if (aAlarms.Current().HasData())
    text += " HI=" + aAlarms.Current().HighString() + " LI=" + aAlarms.Current().LowString();
  if (aAlarms.Temperature().HasData()) {
    try {
      const std::string pair = " HT=" + aAlarms.Temperature().HighStringWithUnits() + " LT=" +
                               aAlarms.Temperature().LowStringWithUnits();
      text += pair;
    } catch (const std::exception& e) {
      Log(std::string("Exception: ") + e.what());
    }
  }
  if (aAlarms.Voltage().HasData())
    text += " HV=" + aAlarms.Voltage().HighString() + " LV=" + aAlarms.Voltage().LowString();
  if (aAlarms.Ohmic().HasData())
    text += " HZ=" + aAlarms.Ohmic().HighString() + " LZ=" + aAlarms.Ohmic().LowString();
  return text;
}

void TQMControl::ApplyAndSaveAlarmSettings(const TQMAlarmSettings& aAlarms) {
  CheckAlarmTarget(aAlarms);

  // 1. The log line.
  const std::string text = AlarmSettingsLogText(aAlarms);
  if (!text.empty()) {
    TModelReadGuard g;
    const int b = aAlarms.BatteryNo() - 1, s = aAlarms.StringNo() - 1, c = aAlarms.CellNo() - 1;
    switch (aAlarms.Element()) {
      case elSystem: LogIndentedFmt(0, "User set system alarm levels to %s", text); break;
      case elBattery:
        LogIndentedFmt(0, "User set battery (%s) alarm levels to %s", fSystem->GetBatteryByID(b)->FullName(), text);
        break;
      case elString:
        LogIndentedFmt(0, "User set string (%s, %s) alarm levels to %s", fSystem->GetBatteryByID(b)->FullName(),
                       fSystem->GetStringByID(b, s)->FullName(), text);
        break;
      case elCell:
        LogIndentedFmt(0, "User set cell (%s, %s, %s) alarm levels to %s", fSystem->GetBatteryByID(b)->FullName(),
                       fSystem->GetStringByID(b, s)->FullName(), fSystem->GetCellByID(b, s, c)->cell_label(), text);
        break;
    }
  }

  // 2 and 3. The limits into the grid and its file, seen whole by the scan thread's readers.
  {
    auto lock = fGrid->Lock();
    WriteAlarmSettingsToGrid(aAlarms, *fGrid);
    fGrid->WriteToFile(FConfig_filename);
  }
  // 4. The model reloads every limit (the grid lock is taken inside, after the model's).
  {
    TModelWriteGuard g;
    fSystem->LoadAlarmsFromGrid(*fGrid);
  }
  // 5. The string-level limits; the per-string settings file is written outside the model lock.
  fSystem->ApplyExtendedAlarms(aAlarms);
}

void TQMControl::WriteAlarmSettingsToGrid(const TQMAlarmSettings& aAlarms, TQMDataGrid& aGrid) {
  const TQMElement element = aAlarms.Element();
  const std::string battery = plat::IntToStr(aAlarms.BatteryNo());
  const std::string string = plat::IntToStr(aAlarms.StringNo());
  std::string block;
  if (element == elCell) {
    TModelReadGuard g;
    const TCell_panel* cell =
        fSystem->GetCellByID(aAlarms.BatteryNo() - 1, aAlarms.StringNo() - 1, aAlarms.CellNo() - 1);
    if (!cell) return;
    block = plat::IntToStr(cell->BlockFrom());
  }
  auto lock = aGrid.Lock();
  for (int r = 1; r < aGrid.RowCount(); ++r) {
    if (element != elSystem && aGrid.Cells(gridcol::BatNo, r) != battery) continue;
    if ((element == elString || element == elCell) && aGrid.Cells(gridcol::StrNo, r) != string) continue;
    if (element == elCell && aGrid.Cells(gridcol::BlkFr, r) != block) continue;
    TDataRow row(&aGrid, r);
    if (aAlarms.Voltage().HasData()) {
      row.SetHV(aAlarms.Voltage().High());
      row.SetLV(aAlarms.Voltage().Low());
    }
    if (aAlarms.Ohmic().HasData()) {
      row.SetHZ(aAlarms.Ohmic().High());
      row.SetLZ(aAlarms.Ohmic().Low());
    }
    if (aAlarms.Temperature().HasData()) {
      row.SetHT(aAlarms.Temperature().High());
      row.SetLT(aAlarms.Temperature().Low());
    }
    if (aAlarms.Current().HasData()) {
      row.SetHC(aAlarms.Current().High());
      row.SetLC(aAlarms.Current().Low());
    }
  }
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
