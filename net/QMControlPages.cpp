#include "net/QMControlPages.h"

#include "control/QMControl_type.h"
#include "link/UBms.h"

TqmControllerState ControllerStateOf(const TQMControl& aControl) {
  TqmControllerState state;
  state.Scanning = aControl.Scanning();
  state.ScanStartTime = aControl.StartTime();
  state.ScanStartTick = aControl.StartTick();
  state.ScanStopTime = aControl.ScanStopTime();
  state.LastDischargeSaveTime = aControl.LastDischargeSaveTime();
  state.LastDischargeSaveTick = aControl.LastDischargeSaveTick();
  state.LastDischargeDuration = aControl.LastDischargeDuration();
  state.LastDischargeFileName = aControl.LastDischargeFileName();
  state.LastVScan = aControl.Last_V_scan();
  state.LastVScanTick = aControl.LastVScanTick();
  state.NextVScanTime = aControl.NextVScanDue(&state.NextVScanTick);
  const TBms& bms = aControl.Bms();
  state.BmsAlarmed = bms.isAlarmed();
  state.BmsIAlarmed = bms.isIAlarmed();
  state.BmsTAlarmed = bms.isTAlarmed();
  state.BmsVAlarmed = bms.isVAlarmed();
  state.BmsZAlarmed = bms.isZAlarmed();
  return state;
}
