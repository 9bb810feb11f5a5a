/*
 * Keeps an in-memory table of simulated raw readings and a list of the strings whose demonstration
 * is running. Single writes go through SetSlot and reads through Values; both find their place
 * with Record, which rejects a position outside the table. ThermalAdvance and ThermalEnd first
 * collect a string's numbers and table positions with Qualifies, then look for it in the list by
 * those numbers. Restoring uses the stored entry, so ending every demonstration needs nothing from
 * the model.
 */
#include "link/DemoSystem.h"

#include <algorithm>

#include "core/base/ControlUnit.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"

namespace {

// Where a string's demonstration values went: the first probe's temperature slot and the first
// cell's voltage slot.
struct TDemoString {
  int BatteryNo = 0, StringNo = 0;
  // A channel of -1 is refused by SetSlot, so a position that was never filled in writes nothing.
  int ProbeCU = 0, ProbeChannel = -1;
  bool HasCell = false;
  int CellCU = 0, CellEntry = 0, CellChannel = -1;
};

// One control unit with two entries (the control unit and DCM 1); the size never changes.
std::vector<std::vector<TDemoValues>> MakeTable() {
  std::vector<std::vector<TDemoValues>> table(1, std::vector<TDemoValues>(2));
  TDemoValues& cu = table[0][0];
  TDemoValues& dcm = table[0][1];
  for (size_t i = 0; i < 4; ++i) {
    // The currents start at 0 and take DefaultCurrent only once InitializeSystemValues runs.
    cu.Values[i] = 0;
    cu.Values[4 + i] = TDemoSystem::DefaultTemperature;
    dcm.Values[i] = TDemoSystem::DefaultVoltage;
    dcm.Values[4 + i] = TDemoSystem::DefaultOhmic;
  }
  return table;
}

std::vector<std::vector<TDemoValues>> gTable = MakeTable();
std::vector<TDemoString> gDemoStrings;

// The unit number counts from 1 and the entry from 0: (1, 1) is DCM 1, while unit 2 or entry 2
// lies outside the table and gives null.
TDemoValues* Record(int aCUNo, int aEntry) {
  if (aCUNo < 1 || aCUNo > static_cast<int>(gTable.size())) return nullptr;
  auto& entries = gTable[static_cast<size_t>(aCUNo - 1)];
  if (aEntry < 0 || aEntry >= static_cast<int>(entries.size())) return nullptr;
  return &entries[static_cast<size_t>(aEntry)];
}

// aOffset picks the half of the record, so channel 2 with offset 4 lands in slot 6. The channel
// check keeps a write from spilling into the other half.
void SetSlot(int aCUNo, int aEntry, int aChannel, int aOffset, double aValue) {
  TDemoValues* r = Record(aCUNo, aEntry);
  if (!r || aChannel < 0 || aChannel > 3) return;
  r->Values[static_cast<size_t>(aOffset + aChannel)] = aValue;
}

// The demonstration positions of a string that may take part (a thermal controller and a
// temperature probe); false for any other string.
bool Qualifies(const TBattery_string& aString, TDemoString& aDemo) {
  // Held until the function returns, because the unit, probe and cell are read through model
  // pointers; only plain numbers leave in aDemo.
  TModelReadGuard g;
  const TControlUnit* unit = aString.ControlUnit();
  const Ttemp_probe* probe = aString.GetTemperatureProbes(0);
  if (!unit || unit->UnitType != htThermalController || !probe) return false;
  aDemo.BatteryNo = aString.BatteryNo();
  aDemo.StringNo = aString.string_id();
  aDemo.ProbeCU = probe->ctrl();
  // The model's port counts from 1 and the table's channel from 0: port 1 becomes channel 0.
  aDemo.ProbeChannel = probe->MeasurementPort() - 1;
  if (const TCell_panel* cell = aString.GetCells(0)) {
    aDemo.HasCell = true;
    aDemo.CellCU = cell->CUNo();
    aDemo.CellEntry = cell->DCMNo();
    aDemo.CellChannel = cell->Unit_channel() - 1;
  }
  return true;
}

// Compares the battery and string numbers only, so a string rebuilt under the same numbers is
// still found.
std::vector<TDemoString>::iterator Find(const TDemoString& aDemo) {
  return std::find_if(gDemoStrings.begin(), gDemoStrings.end(), [&](const TDemoString& d) {
    return d.BatteryNo == aDemo.BatteryNo && d.StringNo == aDemo.StringNo;
  });
}

void SetDemoValues(const TDemoString& aDemo, double aTemperature, double aVoltage) {
  TDemoSystem::SetRawTemperature(aDemo.ProbeCU, aDemo.ProbeChannel, aTemperature);
  if (aDemo.HasCell) TDemoSystem::SetRawVoltage(aDemo.CellCU, aDemo.CellEntry, aVoltage, aDemo.CellChannel);
}

void Restore(const TDemoString& aDemo) {
  SetDemoValues(aDemo, TDemoSystem::DefaultTemperature, TDemoSystem::DefaultVoltage);
}

}  // namespace

void TDemoSystem::InitializeSystemValues() {
  for (auto& entries : gTable) {
    for (size_t e = 0; e < entries.size(); ++e) {
      auto& v = entries[e].Values;
      const double low = e == 0 ? DefaultCurrent : DefaultVoltage;
      const double high = e == 0 ? DefaultTemperature : DefaultOhmic;
      std::fill(v.begin(), v.begin() + 4, low);
      std::fill(v.begin() + 4, v.end(), high);
    }
  }
}

void TDemoSystem::SetRawVoltage(int aCUNo, int aEntry, double aValue, int aChannel) {
  SetSlot(aCUNo, aEntry, aChannel, 0, aValue);
}

void TDemoSystem::SetRawResistance(int aCUNo, int aEntry, double aValue, int aChannel) {
  SetSlot(aCUNo, aEntry, aChannel, 4, aValue);
}

void TDemoSystem::SetRawTemperature(int aCUNo, int aChannel, double aValue) {
  SetSlot(aCUNo, 0, aChannel, 4, aValue);
}

const TDemoValues* TDemoSystem::Values(int aCUNo, int aEntry) { return Record(aCUNo, aEntry); }

void TDemoSystem::EndAllAlarms() {
  InitializeSystemValues();
  // Ends each demonstration by what the list recorded, never through the string, which a
  // rebuild of the model may have freed.
  while (!gDemoStrings.empty()) {
    Restore(gDemoStrings.back());
    gDemoStrings.pop_back();
  }
}

void TDemoSystem::ThermalAdvance(TBattery_string* aString) {
  TDemoString demo;
  if (!aString || !Qualifies(*aString, demo)) return;
  if (Find(demo) == gDemoStrings.end()) {
    gDemoStrings.push_back(demo);
    // One above each limit, so a temperature limit of 40 puts 41 in the table. Qualifies has
    // released its read guard by now, which leaves the string free to take the model lock itself.
    SetDemoValues(demo, aString->ThermalTLimit() + 1.0, aString->ThermalVLimit() + 1.0);
    return;
  }
  aString->ThermalDemoCutoff();
}

void TDemoSystem::ThermalEnd(TBattery_string* aString) {
  TDemoString demo;
  if (!aString || !Qualifies(*aString, demo)) return;
  auto it = Find(demo);
  if (it == gDemoStrings.end()) return;
  // Uses the positions recorded at the start, not those just read into demo, because the string's
  // probe or cell may have changed since. It must come before the erase, which invalidates the
  // iterator.
  Restore(*it);
  gDemoStrings.erase(it);
}

int TDemoSystem::DemoStringCount() { return static_cast<int>(gDemoStrings.size()); }

bool TDemoSystem::IsDemoString(const TBattery_string* aString) {
  TDemoString demo;
  return aString && Qualifies(*aString, demo) && Find(demo) != gDemoStrings.end();
}
