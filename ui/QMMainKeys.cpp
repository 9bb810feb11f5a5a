// The main window's keyboard commands for the operator and for service staff, and the continuous
// ping of one cell's LED and buzzer so that a technician can find it on the racks. Main thread; the
// ping goes through the link, which serialises it with the scan thread's exchanges (the ping item
// is disabled while scanning and every start of scanning stops the ping first).

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "link/DemoSystem.h"
#include "link/QMComms.h"
#include "net/uAppServerConnection.h"
#include "platform/KeyState.h"
#include "platform/Menus.h"
#include "ui/QMMainForm.h"

namespace {
constexpr uint16_t kKeyT = 0x54;
constexpr uint16_t kKeyE = 0x45;
constexpr uint16_t kKeyQ = 0x51;
}  // namespace

void TFrmQMMain::FormKeyDown(plat::TObject*, uint16_t& aKey, plat::TShiftState aShift) {
  const plat::IKeyState& keys = plat::KeyState();
  const bool shift = (aShift & plat::ssShift) != 0 || keys.ShiftDown();
  const bool ctrl = (aShift & plat::ssCtrl) != 0 || keys.CtrlDown();
  const bool alt = (aShift & plat::ssAlt) != 0 || keys.AltDown();

  // The central server's test message; the key goes on to the commands below.
  if (ctrl && shift && (aKey == kKeyT || aKey == plat::VK_F5)) {
    if (TAppServerConnection* server = fServices ? fServices->AppServer() : nullptr) server->SendTestMessage();
  }

  // The thermal-runaway demonstration of string n of the battery shown: Alt, F2 or Q with a digit.
  if ((alt || keys.KeyDown(plat::VK_F2) || keys.KeyDown(kKeyQ)) && aKey >= '1' && aKey <= '9') {
    const int n = aKey - '0';
    aKey = 0;
    auto* battery = dynamic_cast<TBattery*>(SystemPageControl->ActivePage());
    if (!battery || n > battery->StringCount()) return;
    TBattery_string* string = battery->Strings(n - 1);
    if (!string || !string->ThermalEnabled()) return;
    if (shift)
      TDemoSystem::ThermalEnd(string);
    else
      TDemoSystem::ThermalAdvance(string);
    return;
  }

  if (ctrl && alt && shift && (aKey == kKeyE || keys.KeyDown(kKeyE))) {
    // A service aid: the scan thread raises an exception in its next pass, so that the whole
    // scan-thread failure path can be seen working on a live system.
    if (fControl) fControl->DoScanException();
    return;
  }

  // The controller logs when there is no ohmic scan to cancel.
  if (aKey == plat::VK_ESCAPE && fControl) fControl->CancelZScan();
}

void TFrmQMMain::SetPingChecked(bool aChecked) {
  if (pmPingCell) pmPingCell->Checked = aChecked;
  if (OnPingCheckChanged) OnPingCheckChanged(aChecked);
}

bool TFrmQMMain::PingContinuousChecked() const { return pmPingCell && pmPingCell->Checked; }

void TFrmQMMain::TogglePingCell(TCell_panel* aCell) {
  if (!aCell) return;
  CellBeingPinged = aCell;
  const bool on = !cellPingTimer->Enabled();
  cellPingTimer->SetEnabled(on);
  SetPingChecked(on);
  TModelWriteGuard g;
  aCell->Setbeing_pinged(on);
}

void TFrmQMMain::OnTimer_PingCell(plat::TObject*) {
  TCell_panel* cell = PopupCell;
  if (CellBeingPinged && cell && CellBeingPinged != cell) {
    // The pop-up was opened on another cell meanwhile: the ping follows it.
    TModelWriteGuard g;
    CellBeingPinged->Setbeing_pinged(false);
    cell->Setbeing_pinged(true);
    CellBeingPinged = cell;
  }
  TCell_panel* target = CellBeingPinged ? CellBeingPinged : cell;
  if (!target) return;
  int port = 0, cu = 0, dcm = 0, channel = 0;
  {
    TModelReadGuard g;
    port = target->PortNo();
    cu = target->CUNo();
    dcm = target->DCMNo();
    channel = target->Unit_channel();
  }
  // One attempt; whether the unit answered is not looked at, the next tick tries again.
  int attempts = 1;
  try {
    SetLedAndBuzzer(port, cu, dcm, attempts, channel);
  } catch (const std::exception& e) {
    LogException(e);
  }
}
