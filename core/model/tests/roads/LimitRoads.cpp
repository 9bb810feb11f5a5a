// Roads that would put a limit into the model or the configuration grid around the gate, "not set"
// or a limit of another kind included. Compiled by CheckLimitRoads.cmake once with QM_LIMIT_ROAD=0
// (every limit through the gate, each of its field's kind: must build), once with QM_LIMIT_ROAD=-1
// (every road at once, each in a block of its own: the compiler must name each road's own line) and
// alone with QM_LIMIT_ROAD=N for a road whose line got no error there (it must not build either). A
// road that builds here is a road around the gate.
#include <bit>
#include <utility>

#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/LimitGate.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"

#ifndef QM_LIMIT_ROAD
#define QM_LIMIT_ROAD 0
#endif
// Road n is compiled when it is the one asked for or when all are.
#define QM_ROAD(n) (QM_LIMIT_ROAD == (n) || QM_LIMIT_ROAD == -1)

// The grid's cell storage, for the roads that would write its cells from inside the grid.
#if QM_LIMIT_ROAD == 0 || QM_ROAD(25) || QM_ROAD(26) || QM_ROAD(27)
#include "core/files/GridCells.h"
#endif

void Roads(TBattery_string& s, TCell_panel& c, Ttemp_probe& p, TQMDataGrid& g, double v) {
  const auto high = TLimitGate::Require(limitrange::kStringVoltage, v, "stringVoltage.highLimit");
  const auto cell = TLimitGate::Require(limitrange::kVoltage, v, "HV");
  (void)high;
  (void)cell;
#if QM_LIMIT_ROAD == 0
  auto& l = s.StringVoltageAlarm();
  l.SetHighLimit(high);
  l.SetLowLimit(TLimitGate::NotSet(limitrange::kStringVoltage));
  s.Ripple().SetHighLimit(TLimitGate::Require(limitrange::kRippleVoltage, v, "rippleVoltage.highLimit"));
  c.SetHV_limit(cell);
  s.SetHC_limit(TLimitGate::Require(limitrange::kCurrent, v, "HC"));
  s.SetRechargeLimit(TLimitGate::Require(limitrange::kRecharge, v, "recharge"));
  s.SetThermalVLimit(TLimitGate::Require(limitrange::kThermalVoltage, v, "thermal voltage"));
  s.SetThermalTLimit(TLimitGate::Require(limitrange::kThermalTemperature, v, "thermal temperature"));
  p.SetHighLimit(TLimitGate::Require(limitrange::kTemperature, v, "HT"));
  p.SetLowLimit(GridLimit(limitcol::LT, 2, g.Cells(gridcol::LT, 2)));
  g.SetCells(gridcol::HV, 2, "13.8");
  c.SetLV_limit(TLimitGate::NotSet(limitrange::kVoltage));
  std::string refusal;
  if (const auto read = TLimitGate::Read(limitrange::kThermalTemperature, "45.0", "temperature", refusal))
    s.SetThermalTLimit(*read);
#endif
#if QM_ROAD(1)
  {
    auto& l = s.StringVoltageAlarm();
    l.HighLimit = v;  // road 1
  }
#endif
#if QM_ROAD(2)
  {
    auto& l = s.StringVoltageAlarm();
    l.SetHighLimit(v);  // road 2
  }
#endif
#if QM_ROAD(3)
  {
    s.Ripple().SetHighLimit(v);  // road 3
  }
#endif
#if QM_ROAD(4)
  {
    c.SetHV_limit(static_cast<float>(v));  // road 4
  }
#endif
#if QM_ROAD(5)
  {
    s.SetHC_limit(static_cast<float>(v));  // road 5
  }
#endif
#if QM_ROAD(6)
  {
    s.SetRechargeLimit(v);  // road 6
  }
#endif
#if QM_ROAD(7)
  {
    s.SetThermalVLimit(v);  // road 7
  }
#endif
#if QM_ROAD(8)
  {
    p.SetHighLimit(v);  // road 8
  }
#endif
#if QM_ROAD(9)
  {
    const TLimit<limitkind::Voltage> made(v);  // road 9
    c.SetHV_limit(made);
  }
#endif
#if QM_ROAD(10)
  {
    c.SetHV_limit({v});  // road 10
  }
#endif
#if QM_ROAD(11)
  {
    g.TQMStringGrid::SetCells(gridcol::HV, 2, "1e300");  // road 11
  }
#endif
#if QM_ROAD(12)
  {
    // "Not set" without the gate: the alarm switched off.
    c.SetHV_limit(TLimit<limitkind::Voltage>());  // road 12
  }
#endif
#if QM_ROAD(13)
  {
    c.SetHV_limit({});  // road 13
  }
#endif
#if QM_ROAD(14)
  {
    // The string's alarm settings and ripple put back to "not set" through their accessors.
    s.StringVoltageAlarm() = TAlarmSetting();  // road 14
  }
#endif
#if QM_ROAD(15)
  {
    s.Ripple() = TAlarmable(rtRippleVoltage);  // road 15
  }
#endif
#if QM_ROAD(16)
  {
    TAlarmableOf<limitkind::RippleVoltage> fresh(rtRippleVoltage);
    std::swap(s.Ripple(), fresh);  // road 16
  }
#endif
#if QM_ROAD(17)
  {
    // A limit of another kind: a cell's voltage range (up to 9999 V) for a string's thermal voltage
    // (up to 60 V).
    s.SetThermalVLimit(TLimitGate::Require(limitrange::kVoltage, 5000, "thermal voltage"));  // road 17
  }
#endif
#if QM_ROAD(18)
  {
    p.SetHighLimit(TLimitGate::Require(limitrange::kCurrent, 5000, "HT"));  // road 18
  }
#endif
#if QM_ROAD(19)
  {
    s.SetThermalTLimit(cell);  // road 19
  }
#endif
#if QM_ROAD(20)
  {
    s.SetLT_limit(GridLimit(limitcol::LV, 2, "-1"));  // road 20
  }
#endif
#if QM_ROAD(21)
  {
    // A range or a column of one's own, for the gate to check against.
    static constexpr TLimitKind<limitkind::ThermalVoltage> wide{0, 1e9, 3};  // road 21
  }
#endif
#if QM_ROAD(22)
  {
    TLimitKind<limitkind::ThermalVoltage> copy = limitrange::kThermalVoltage;  // road 22
  }
#endif
#if QM_ROAD(23)
  {
    static constexpr TLimitColumn<limitkind::Temperature> lt{gridcol::LT, limitrange::kTemperature, {true, false}};  // road 23
  }
#endif
#if QM_ROAD(24)
  {
    // A limit made of a double's bytes.
    c.SetHV_limit(std::bit_cast<TLimit<limitkind::Voltage>>(v));  // road 24
  }
#endif
}

#if QM_LIMIT_ROAD == 0 || QM_ROAD(25) || QM_ROAD(26) || QM_ROAD(27)
// Inside the grid: its cells take the passes of its gate alone.
void GridRoads(TGridCells& cells) {
  (void)cells.Cell(gridcol::HV, 2);
#if QM_ROAD(25)
  {
    cells.Set(TGatedCell(gridcol::HV, 2, "1e300"));  // road 25
  }
#endif
#if QM_ROAD(26)
  {
    TCellTable table;
    cells.Replace(TGatedTable(std::move(table)));  // road 26
  }
#endif
#if QM_ROAD(27)
  {
    cells.Table().Set(gridcol::HV, 2, "1e300");  // road 27
  }
#endif
}
#endif
