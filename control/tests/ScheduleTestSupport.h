#pragma once
// What the scheduling, thermal and start-up tests need beyond the controller fixture: the peer that
// puts the controller into a running scan (no scan thread exists yet) and sets the fields a pass
// start reads, and one pass as the scan thread runs it without hardware.

#include "control/QMControl_type.h"
#include "core/base/QMTypes.h"

class TQMControlSchedulePeer {
 public:
  static void SetScanState(TQMControl& c, TProcessState aState) { c.fScanState = aState; }
  static void SetStartupScanState(TQMControl& c, TStartupScanState aState) { c.fStartupScanState = aState; }
  static void SetLastSave(TQMControl& c, TDateTime aTime) {
    c.fSchedule.LastSave.Store(plat::TMoment::Known(aTime, plat::TTick::AtLocal(aTime)));
  }
  static void SetUserZScanState(TQMControl& c, TScanState aState) { c.fUserZScanState = aState; }
  static uint64_t UserZScanTarget(const TQMControl& c) { return c.fUserZScanTarget.load(); }
  static std::string RecordingFilename(const TQMControl& c) { return c.fRecordingFilename; }
};

namespace scheduletest {

// A pass: its type chosen at its start, and its end as the scan thread reports it.
inline TQMScanMode Pass(TQMControl& c, TScanResult aResult = srScanComplete) {
  const TQMScanMode type = c.ChooseScanType();
  c.OnAfterScanLoop(aResult);
  return type;
}

}  // namespace scheduletest
