#pragma once
// An installation built from configuration rows the way the controller builds it: CreateControlUnits,
// ResetGlobalAlarmData, RemoveAllBatteries, then per battery a TBattery added to the system and per
// string AddProbesToString, AddCellsToString, the string's control unit and
// AddStringGlobalAlarmData. The program folder (log, per-string settings file) is a temporary
// folder, the wall clock a manual clock on UTC and the main window a recording sink.

#include <cmath>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "CellTestModel.h"
#include "core/base/AlarmEvent.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/files/uXConfig.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"

namespace systest {

// One configuration row; the defaults make a cell of battery 1, string 1 on CU 1, DCM 1, channel 1.
struct Row {
  std::string pc = "1", pt = "1", cu = "1", dcm = "1", ch = "1", ty = "Z", ct, tp, vf, vt, zi, hy = "ZV",
              battlbl, strlbl, celllbl, batno = "1", strno = "1", blkfr = "1", blkto, ver = "02.20", hv = "2.400",
              lv = "1.900", hz = "0.800", lz, ht, lt, hc, lc, sp1;
  std::string Text() const {
    const std::string* cells[] = {&pc,     &pt,     &cu,      &dcm,   &ch,    &ty,    &ct,    &tp,  &vf,  &vt,
                                  &zi,     &hy,     &battlbl, &strlbl, &celllbl, &batno, &strno, &blkfr, &blkto, &ver,
                                  &hv,     &lv,     &hz,      &lz,    &ht,    &lt,    &hc,    &lc,  &sp1};
    std::string line = *cells[0];
    for (size_t i = 1; i < std::size(cells); ++i) line += "," + *cells[i];
    return line;
  }
};

// A control unit's own row ("C" or "T"), assigned to no string.
inline Row UnitRow(int cu, const std::string& type = "C") {
  Row r;
  r.cu = std::to_string(cu), r.dcm = "0", r.ch = "", r.ty = type, r.hy = "", r.batno = "", r.strno = "";
  r.blkfr = "", r.ver = "01.01", r.hv = r.lv = r.hz = "";
  return r;
}
inline Row ClampRow(int cu, int batt, int str, const std::string& hc, const std::string& lc, const std::string& type = "C") {
  Row r = UnitRow(cu, type);
  r.ch = "1", r.ct = "1", r.batno = std::to_string(batt), r.strno = std::to_string(str), r.celllbl = "CT";
  r.hc = hc, r.lc = lc, r.sp1 = "1000";
  return r;
}
inline Row ProbeRow(int cu, int ch, int batt, int str, const std::string& lt, const std::string& ht,
                    const std::string& type = "C") {
  Row r = UnitRow(cu, type);
  r.ch = std::to_string(ch), r.tp = std::to_string(ch), r.batno = std::to_string(batt), r.strno = std::to_string(str);
  r.celllbl = "TP" + std::to_string(ch), r.lt = lt, r.ht = ht;
  return r;
}
inline Row CellRow(int cu, int dcm, int ch, int batt, int str, int block, const std::string& type = "Z",
                   const std::string& hy = "ZV") {
  Row r;
  r.cu = std::to_string(cu), r.dcm = std::to_string(dcm), r.ch = std::to_string(ch), r.ty = type, r.hy = hy;
  r.batno = std::to_string(batt), r.strno = std::to_string(str), r.blkfr = std::to_string(block);
  return r;
}

// Two batteries: "Bank A" on thermal controller 1 with string "S1" (a clamp, a probe on channel 5,
// four ohmic cells with temperature and ripple on DCM 1) and string "S2" (two voltage cells on DCM
// 2); "Bank B" on control unit 2 with one string of three ohmic cells.
inline std::vector<Row> TwoBatteries() {
  std::vector<Row> rows{UnitRow(1, "T"), ClampRow(1, 1, 1, "-300", "50", "T"), ProbeRow(1, 5, 1, 1, "5.0", "45.0", "T")};
  for (int c = 1; c <= 4; ++c) rows.push_back(CellRow(1, 1, c, 1, 1, c, "Z", "ZVTR"));
  for (int c = 1; c <= 2; ++c) rows.push_back(CellRow(1, 2, c, 1, 2, c, "V", ""));
  rows.push_back(UnitRow(2));
  for (int c = 1; c <= 3; ++c) rows.push_back(CellRow(2, 1, c, 2, 1, c));
  rows[1].battlbl = "Bank A";
  rows[1].strlbl = "S1";
  rows[7].strlbl = "S2";
  rows[10].battlbl = "Bank B";
  return rows;
}

// An alarm request with the three string-level kinds; a NaN high limit leaves a kind without data.
inline std::unique_ptr<TQMAlarmSettings> Request(TQMElement aElement, int aBattNo, int aStrNo, double aRecharge,
                                          double aHigh, double aLow, double aRipple) {
  auto r = std::make_unique<TQMAlarmSettings>();
  r->SetElement(aElement);
  r->SetBatteryNo(aBattNo);
  r->SetStringNo(aStrNo);
  for (auto [level, high, low] : {std::tuple{&r->Charge(), aRecharge, 0.0},
                                  std::tuple{&r->StringVoltage(), aHigh, aLow},
                                  std::tuple{&r->RippleVoltage(), aRipple, 0.0}}) {
    if (std::isnan(high)) continue;
    level->SetHigh(high);
    level->SetLow(low);
    level->SetHasData(true);
  }
  return r;
}

class Model {
 public:
  explicit Model(const std::vector<Row>& rows) {
    SetLogManager(&log);
    SetRows(rows);
  }
  ~Model() {
    system.reset();
    SetLogManager(nullptr);
  }

  void SetRows(const std::vector<Row>& rows) {
    std::vector<std::string> texts;
    for (const Row& r : rows) texts.push_back(r.Text());
    grid = celltest::Grid(texts);
  }

  // The controller's build; throws what the system's operations throw.
  void Build() {
    system->CreateControlUnits(*grid);
    system->ResetGlobalAlarmData();
    system->RemoveAllBatteries();
    if (afterRemove) afterRemove();
    bool firstTemperature = true, firstCurrent = true, firstVoltage = true, firstResistance = true;
    for (int b = 1; b <= grid->GetBatteryCount(); ++b) {
      auto owned = std::make_unique<TBattery>(nullptr, b, grid->GetBatteryName(b), *settings);
      TBattery* battery = owned.get();
      battery->SaveAndPublishAlarm = Recorder();
      system->AddBattery(std::move(owned));
      battery->CreateChildPageControl();
      for (int s = 1; s <= grid->GetStringCount(b); ++s) {
        auto string = std::make_unique<TBattery_string>(b, s, *settings);
        string->SetParentBattery(battery);
        string->Setstring_user_name(grid->GetStringName(b, s));
        string->SaveAndPublishAlarm = Recorder();
        for (TChargeData* t : {&string->DischargeData(), &string->RechargeData()})
          t->OnChangeState = [battery](TBaseChargeData* d, TChargeState o, TChargeState n) {
            battery->OnStringChargeStateChange(d, o, n);
          };
        system->AddProbesToString(*grid, *string, Recorder(), *settings);
        system->AddCellsToString(*grid, *settings, *string, *battery, firstVoltage, firstResistance);
        if (system->ControlUnits().Count() >= string->ctrl_number())
          string->SetControlUnit(system->ControlUnits().Items(string->ctrl_number() - 1));
        TBattery_string& added = *string;
        battery->AddString(std::move(string));
        system->AddStringGlobalAlarmData(added, firstTemperature, firstCurrent);
      }
    }
  }

  TAlarmNotify Recorder() {
    return [this](std::unique_ptr<TAlarmEvent> e) { events.push_back(std::move(e)); };
  }

  TQMSystem& S() { return *system; }
  TBattery& Battery(int b) { return *system->GetBatteryByID(b); }
  TBattery_string& String(int b, int s) { return *system->GetStringByID(b, s); }
  TCell_panel& Cell(int b, int s, int c) { return *system->GetCellByID(b, s, c); }

  std::string LogText() const { return qmtest::ReadFile(log.GetLogFileName(plat::Now())); }
  std::filesystem::path XcfgFile() const { return home / "batconfig.xcfg"; }

  celltest::Clock clock;
  qmtest::ScopedHome home;
  TLogfile_manager log;
  celltest::MainWindow window;
  celltest::Settings settings;
  std::unique_ptr<TQMDataGrid> grid;
  std::unique_ptr<TQMSystem> system = std::make_unique<TQMSystem>();
  std::vector<std::unique_ptr<TAlarmEvent>> events;
  std::function<void()> afterRemove;
};

}  // namespace systest
