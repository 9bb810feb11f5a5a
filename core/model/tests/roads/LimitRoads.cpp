// Roads that would put a limit into the model or the configuration grid around the gate. Compiled by
// CheckLimitRoads.cmake once with QM_LIMIT_ROAD=0 (every limit through the gate: must build) and
// once for each road N (must not build, and the compiler must name the road's own line). A road
// that builds here is a road around the gate.
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/LimitGate.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"

#ifndef QM_LIMIT_ROAD
#define QM_LIMIT_ROAD 0
#endif

void Roads(TBattery_string& s, TCell_panel& c, Ttemp_probe& p, TQMDataGrid& g, double v) {
  const TLimit high = TLimitGate::Require(limitrange::kStringVoltage, v, "stringVoltage.highLimit");
  const TLimit cell = TLimitGate::Require(limitrange::kVoltage, v, "HV");
  (void)high;
  (void)cell;
#if QM_LIMIT_ROAD == 0
  TAlarmSetting& l = s.StringVoltageAlarm();
  l.SetHighLimit(high);
  s.Ripple().SetHighLimit(TLimitGate::Require(limitrange::kRippleVoltage, v, "rippleVoltage.highLimit"));
  c.SetHV_limit(cell);
  s.SetHC_limit(TLimitGate::Require(limitrange::kCurrent, v, "HC"));
  s.SetRechargeLimit(TLimitGate::Require(limitrange::kRecharge, v, "recharge"));
  s.SetThermalVLimit(TLimitGate::Require(limitrange::kThermalVoltage, v, "thermal voltage"));
  p.SetHighLimit(TLimitGate::Require(limitrange::kTemperature, v, "HT"));
  g.SetCells(gridcol::HV, 2, "13.8");
  const TLimit notSet;
  c.SetLV_limit(notSet);
#elif QM_LIMIT_ROAD == 1
  TAlarmSetting& l = s.StringVoltageAlarm();
  l.HighLimit = v;  // road 1
#elif QM_LIMIT_ROAD == 2
  TAlarmSetting& l = s.StringVoltageAlarm();
  l.SetHighLimit(v);  // road 2
#elif QM_LIMIT_ROAD == 3
  s.Ripple().SetHighLimit(v);  // road 3
#elif QM_LIMIT_ROAD == 4
  c.SetHV_limit(static_cast<float>(v));  // road 4
#elif QM_LIMIT_ROAD == 5
  s.SetHC_limit(static_cast<float>(v));  // road 5
#elif QM_LIMIT_ROAD == 6
  s.SetRechargeLimit(v);  // road 6
#elif QM_LIMIT_ROAD == 7
  s.SetThermalVLimit(v);  // road 7
#elif QM_LIMIT_ROAD == 8
  p.SetHighLimit(v);  // road 8
#elif QM_LIMIT_ROAD == 9
  const TLimit made(v);  // road 9
  c.SetHV_limit(made);
#elif QM_LIMIT_ROAD == 10
  c.SetHV_limit({v});  // road 10
#elif QM_LIMIT_ROAD == 11
  g.TQMStringGrid::SetCells(gridcol::HV, 2, "1e300");  // road 11
#endif
}
