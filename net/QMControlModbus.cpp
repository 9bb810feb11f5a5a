/*
 * Builds the set of callbacks through which the Modbus register map reads the controller and
 * passes requests to it. The callbacks hold a plain pointer to the controller and fetch their
 * value at each call, while the connection limits and the program version are copied once, when
 * the set is built.
 */
#include "net/QMControlModbus.h"

#include "control/QMControl_type.h"
#include "core/base/QMConfig.h"
#include "link/UBms.h"
#include "platform/Clock.h"
#include "platform/FileVersion.h"

TModbusModelAccess ModbusAccessOf(TQMControl& c) {
  TModbusModelAccess a;
  TQMControl* p = &c;
  a.System = &c.System();
  a.Scanning = [p] { return p->Scanning(); };
  a.ScanType = [p] { return p->ScanType(); };
  a.Now = [] { return plat::Now(); };
  a.ScanningFor = [p] { return p->ScanningFor(); };
  a.LastDischargeSave = [p] { return p->LastDischargeSaveAt(); };
  a.LastVScan = [p] { return p->LastVScanAt(); };
  a.LastZScan = [p] { return p->LastZScanAt(); };
  a.StartTick = [p] { return p->StartTick(); };
  a.VScanHours = [p] { return static_cast<int>(p->VScanInterval()); };
  a.ZScanHours = [p] { return static_cast<int>(p->ZScanInterval()); };
  // Minutes become a fraction of days: 720 minutes give 0.5.
  a.ZScanDelayDays = [p] { return p->RescanDelayMinutes() / 1440.0; };
  // Packs the alarm states into one word, a bit for each test. With only isVAlarmed and isAlarmed
  // true the word is 0x20 | 0x40 = 0x60.
  a.BmsStatus = [p] {
    const TBms& b = p->Bms();
    uint16_t w = 0;
    if (b.isComAlarmed()) w |= 0x01;
    if (b.isGenAlarmed()) w |= 0x02;
    if (b.isTAlarmed()) w |= 0x04;
    if (b.isIAlarmed()) w |= 0x08;
    if (b.isZAlarmed()) w |= 0x10;
    if (b.isVAlarmed()) w |= 0x20;
    if (b.isAlarmed()) w |= 0x40;
    return w;
  };
  a.ZScanLimited = [p] { return p->ZScanLimited(); };
  a.RequestVScan = [p] { return p->RequestVScan(); };
  a.RequestSystemZScan = [p] { return p->RequestSystemZScan(true); };
  a.CancelZScan = [p] { return p->CancelZScan(); };
  a.ResetDailyZScanLimit = [p] { return p->ResetDailyZScanLimit(); };
  a.UserSetVScanFreq = [p](int v) { return p->UserSetVScanFreq(v); };
  a.UserSetZScanFreq = [p](int v) { return p->UserSetZScanFreq(v); };
  a.UserSetRescanDelay = [p](int v) { return p->UserSetRescanDelay(v); };
  a.WriteEnabled = [p] { return p->Config().Modbus().WriteEnabled(); };
  a.ReverseCurrent = [p] { return p->Config().General().ReverseCurrent(); };
  // Plain values, not callbacks: a later change of these settings does not reach an access already
  // built.
  a.Limits.MaxConnections = c.Config().Modbus().MaxConnections();
  a.Limits.IdleTimeoutSeconds = c.Config().Modbus().IdleTimeout();
  const plat::FileVersionInfo v = plat::BuildVersion();
  a.VersionMajor = v.major, a.VersionMinor = v.minor, a.VersionRelease = v.release;
  return a;
}
