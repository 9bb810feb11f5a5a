#pragma once
// What the scan-event, output and rollover tests need beyond the controller fixture: the peer that
// sets the fields the schedule will set (pass type, user ohmic scan, start-up state, last
// rollover), one pass as the scan thread runs it, and small readers of posted messages.

#include <algorithm>
#include <string>
#include <vector>

#include "control/QMControl_type.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "platform/Messages.h"

class TQMControlScanPeer {
 public:
  static void SetScanType(TQMControl& c, TQMScanMode aType) { c.FScanType = aType; }
  static void SetUserZScan(TQMControl& c, TUserScanType aRequest, TScanState aState) {
    c.fUserZScanRequest = aRequest;
    c.fUserZScanState = aState;
  }
  static void SetStartupScanState(TQMControl& c, TStartupScanState aState) { c.fStartupScanState = aState; }
  static void SetLastSave(TQMControl& c, TDateTime aTime) {
    c.fSchedule.LastSave.Store(plat::TMoment::Known(aTime, plat::TTick::AtLocal(aTime)));
  }
  static bool LastVSaveSet(const TQMControl& c) { return c.fSchedule.LastVSaveTick.load().IsSet(); }
  static bool AllSystemsLastDisabled(const TQMControl& c) { return c.fAllSystemsLastDisabled.load(); }
  // Arranges the schedule so that ChooseScanType makes the next pass aType: the start-up sequence
  // over, no voltage request, and only that kind due. With a voltage interval of 0 every pass
  // that no sequence or request takes is a voltage pass.
  static void SteerNextPass(TQMControl& c, TQMScanMode aType) {
    if (c.fStartupScanState.load() < ssOhmicAborted) c.fStartupScanState = ssOhmicComplete;
    c.fVScanRequested = false;
    const TDateTime now = c.Now();
    c.SetLast_V_scan(aType == smVoltage ? now - 1.0 : now);
    c.SetLast_Z_Scan(aType == smOhmic ? now - 1.0 : now);
    c.FScanType = aType;
  }
};

namespace scantest {

// One pass of the given type as the scan thread runs it, without the link: the loop's start, every
// battery's outputs asserted, the loop's end.
inline void Pass(TQMControl& c, TQMScanMode aType, TScanResult aResult = srScanComplete) {
  TQMControlScanPeer::SteerNextPass(c, aType);
  c.OnBeforeScanLoop();
  for (int b = 0; b < c.System().BatteryCount(); ++b) c.AssertBatteryAlarmState(c.System().GetBatteryByID(b));
  c.OnAfterScanLoop(aResult);
}

// How many records of WM_SYSTEM_EVENT carry the event.
inline int CountEvents(const std::vector<plat::RecordingSink::Record>& aRecords, TSystemEvent aEvent) {
  return static_cast<int>(std::count_if(aRecords.begin(), aRecords.end(), [&](const auto& r) {
    return r.message.msg == WM_SYSTEM_EVENT && r.message.wParam == aEvent;
  }));
}

inline void SetVoltage(TQMControl& c, int b, int s, int cell, double v) {
  TModelWriteGuard g;
  c.System().GetCellByID(b, s, cell)->SetVoltage(v, 1, 0);
}
inline void SetOhmic(TQMControl& c, int b, int s, int cell, double v) {
  TModelWriteGuard g;
  c.System().GetCellByID(b, s, cell)->SetOhmicValue(v, 0);
}

}  // namespace scantest

namespace scantest {

// A link port that never opens: every command fails at once with "not sent", so passes without
// hardware do not wait for replies.
class ClosedPort final : public IConnectable {
 public:
  int GetComPort() const override { return port_; }
  void SetComPort(int aPort) override { port_ = aPort; }
  bool Connected() const override { return false; }
  bool Connect() override { return false; }
  int CountRX() const override { return 65535; }
  void Disconnect() override {}
  bool ReadByte(uint8_t&) override { return false; }
  bool SendByte(uint8_t) override { return false; }
  int ReadData(uint8_t*, int, int) override { return 0; }
  int SendData(const uint8_t*, int, int) override { return 0; }

 private:
  int port_ = 0;
};

// Installs a closed port as the link's port while it lives (before the controller is created, so
// that the controller keeps it).
class ScopedClosedLink {
 public:
  ScopedClosedLink() { SetLinkPort(std::make_shared<ClosedPort>()); }
  ~ScopedClosedLink() { SetLinkPort(nullptr); }
};

}  // namespace scantest
