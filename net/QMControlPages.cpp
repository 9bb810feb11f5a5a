#include "net/QMControlPages.h"

#include "control/QMControl_type.h"
#include "link/UBms.h"

TqmControllerState ControllerStateOf(const TQMControl& aControl) {
  TqmControllerState state;
  state.Scanning = aControl.Scanning();
  // Each moment read whole: a name with its own tick.
  const plat::TMoment start = aControl.ScanStartAt(), lastVScan = aControl.LastVScanAt();
  state.ScanStartTime = start.Local();
  state.ScanStartTick = start.tick;
  state.ScanStopTime = aControl.ScanStopTime();
  state.LastDischargeSaveTime = aControl.LastDischargeSaveTime();
  state.LastDischargeSaveTick = aControl.LastDischargeSaveTick();
  state.LastDischargeDuration = aControl.LastDischargeDuration();
  state.LastDischargeFileName = aControl.LastDischargeFileName();
  state.LastVScan = lastVScan.Local();
  state.LastVScanTick = lastVScan.tick;
  state.NextVScanTime = aControl.NextVScanDue(&state.NextVScanTick);
  const TBms& bms = aControl.Bms();
  state.BmsAlarmed = bms.isAlarmed();
  state.BmsIAlarmed = bms.isIAlarmed();
  state.BmsTAlarmed = bms.isTAlarmed();
  state.BmsVAlarmed = bms.isVAlarmed();
  state.BmsZAlarmed = bms.isZAlarmed();
  return state;
}
