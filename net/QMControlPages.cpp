#include "net/QMControlPages.h"

#include "control/QMControl_type.h"
#include "core/model/ModelLock.h"
#include "link/UBms.h"

TqmControllerState ControllerStateOf(const TQMControl& aControl) {
  TqmControllerState state;
  state.Scanning = aControl.Scanning();
  // Each moment read whole: a name with its own tick (the last discharge's with its file too).
  const plat::TMoment start = aControl.ScanStartAt(), lastVScan = aControl.LastVScanAt();
  state.ScanStartTime = start.Local();
  state.ScanStartTick = start.Tick();
  state.ScanStopTime = aControl.ScanStopTime();
  {
    // The engine sets the four under the model's lock at a discharge's end.
    TModelReadGuard g;
    const plat::TMoment discharge = aControl.LastDischargeSaveAt();
    state.LastDischargeSaveTime = discharge.Local();
    state.LastDischargeSaveTick = discharge.Tick();
    state.LastDischargeDuration = aControl.LastDischargeDuration();
    state.LastDischargeFileName = aControl.LastDischargeFileName();
  }
  state.LastVScan = lastVScan.Local();
  state.LastVScanTick = lastVScan.Tick();
  state.NextVScanTime = aControl.NextVScanDue(&state.NextVScanTick);
  const TBms& bms = aControl.Bms();
  state.BmsAlarmed = bms.isAlarmed();
  state.BmsIAlarmed = bms.isIAlarmed();
  state.BmsTAlarmed = bms.isTAlarmed();
  state.BmsVAlarmed = bms.isVAlarmed();
  state.BmsZAlarmed = bms.isZAlarmed();
  return state;
}
