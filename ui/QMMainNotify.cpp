// What worker threads post to the main window, the remote commands it runs, and the actions of the
// alerts it shows.

#include <algorithm>
#include <cmath>

#include "control/QMControl_type.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/AlarmEvent.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "link/RelayList.h"
#include "net/uAppServerConnection.h"
#include "net/uRestApiObjects.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/Menus.h"
#include "ui/AlertsView.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/QMMainForm.h"
#include "ui/StatusImages.h"
#include "ui/frmQmDialog.h"
#include "ui/frmThermalAlert.h"
#include "ui/uSystemAlert.h"
#include "ui/uThermalAlert.h"
#include "ui/uUnitAlert.h"

namespace {

// The relay that the thermal warning trips on a control unit.
constexpr int kThermalWarnRelay = 10;
// How far past now a thermal disconnect may be delayed, in hours.
constexpr int kMaxThermalDelayHours = 24;

TBattery* FindBatteryByNo(const TQMSystem* aSystem, int aBatteryNo) {
  if (!aSystem || aBatteryNo < 1) return nullptr;
  const TBatteryList& list = aSystem->Batteries();
  for (int i = 0; i < list.Count(); ++i)
    if (TBattery* b = list.Items(i); b && b->battery_id() == aBatteryNo) return b;
  return nullptr;
}

TBattery_string* FindStringByRef(const TQMSystem* aSystem, const TModelRef& aRef) {
  TBattery* battery = FindBatteryByNo(aSystem, aRef.battery);
  if (!battery || aRef.string < 1) return nullptr;
  for (int i = 0; i < battery->StringCount(); ++i)
    if (TBattery_string* s = battery->Strings(i); s && s->string_id() == aRef.string) return s;
  return nullptr;
}

}  // namespace

TBattery* TFrmQMMain::BatteryOf(const plat::Message& aMessage) const {
  const TModelRef* ref = aMessage.As<TModelRef>();
  // A reference to a battery that a rebuilt model no longer has is ignored.
  return ref ? FindBatteryByNo(fSystem, ref->battery) : nullptr;
}

TBattery_string* TFrmQMMain::StringOf(const plat::Message& aMessage) const {
  const TModelRef* ref = aMessage.As<TModelRef>();
  return ref ? FindStringByRef(fSystem, *ref) : nullptr;
}

void TFrmQMMain::WndProc(const plat::Message& aMessage) {
  if (plat::DispatchMainThreadCall(aMessage)) return;
  // While the application ends, handlers do nothing; the payloads go with the messages.
  if (plat::ApplicationTerminating() || fTerminated) return;
  switch (aMessage.msg) {
    case WM_REMOTE_COMMAND: WMRemoteCommand(aMessage); break;
    case WM_SYSTEM_EVENT: WMSystemEvent(aMessage); break;
    case WM_AUTOSET_RESULT: WMAutosetResult(aMessage); break;
    case WM_RECORDING_STATE: WMRecordingState(aMessage); break;
    case WM_AUTOSTART_CHANGED: WMAutoStartChanged(aMessage); break;
    case WM_APP_SERVER_STATE: WMAppServerState(aMessage); break;
    case WM_STRING_THERMAL_STATE: WMStringThermalState(aMessage); break;
    case WM_SYSTEM_THERMAL_STATE: WMSystemThermalState(aMessage); break;
    case WM_THERMAL_HARDWARE_ALERT: WMThermalHardwareAlert(aMessage); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// WM_SYSTEM_EVENT

void TFrmQMMain::ShowScanningState(int aState) {
  switch (aState) {
    case 0:
      // A stopped scan heals no loop (the healing's own end came before, unless a fault ended it).
      fLoopsHealing.clear();
      // The lines of the last pass (its operation, the battery and string it scanned) say nothing
      // of a stopped system: the list keeps what stands.
      RestartStatusList();
      ShowDischargeStop();
      SetRunningTimeText("");
      imRunning->SetVisible(false);
      AddNotScanningAlert();
      break;
    case 1:
      // A start that ended before its notification came through (refused without a box that
      // drains the queue) has shown its outcome already; the late "initialising" would stay on
      // the status bar of a stopped system.
      if (fControl && fControl->ScanState() != psStartRequested) break;
      SetStatusText(TextOf("IDS_20096"));
      AlertsPanel->DisableAlertType(alNotScanning);
      fWindow->ProcessMessages();
      break;
    case 2:
      UpdateCaption();
      // A start over a loop that is still lost says so: its notice came before and the next one
      // is that the systems are back.
      SetStatusText([this] { return RunStateText(true); });
      imRunning->SetVisible(!fAllSystemsLost);
      AlertsPanel->ClearNotScanning();
      break;
    default: break;
  }
}

void TFrmQMMain::WMSystemEvent(const plat::Message& aMessage) {
  const auto event = static_cast<TSystemEvent>(aMessage.wParam & 0xFF);
  const int64_t lParam = aMessage.lParam;
  plat::TStrings& lines = Lstb_system_status->Items();
  switch (event) {
    case seScanningState: ShowScanningState(static_cast<int>(lParam)); break;
    case seScanEndStyle:
      if (lParam == 0) SetInfoText(TextOf("IDS_20013"));
      if (lParam == 1) SetInfoText("");
      if (lParam == 0 || lParam == 1) ShowIdleStatus();
      break;
    case seAfterRecheckStringV:
      while (lines.Count() < 2) lines.Add("");
      lines.Put(1, fLastStatusString);
      break;
    case seScanThreadException:
      plat::Dialogs().MessageDlg(Text("dlgScanThreadException"), plat::TMsgDlgType::mtError, plat::mbOK,
                                 Text("dlgTitleError"));
      break;
    case seBeforeRecheckStringV:
      if (lines.Count() > 1) {
        fLastStatusString = lines.Get(1);
        lines.Put(1, Text("IDS_20026"));
      }
      break;
    case seBeforeScanLoop: {
      // The units the system disabled, as the model has them (a unit the start could not set up
      // included).
      ShowUnitsDisabled();
      RestartStatusList();
      // A pass over a lost loop only asks for the lost units again: under "inoperative" the list
      // names them (their notices), not an operation that measures nothing.
      if (!fAllSystemsLost) AddTimedStatusLine(ScanOperationText(*fControl));
      break;
    }
    case seAfterScanLoop: RefreshRunningTime(); break;
    case seAlive:
      // The next frame of the running animation, back to the first after the last.
      FRunningImageIndex = (FRunningImageIndex + 1) % std::max(1, ilRunning->Count());
      imRunning->SetPicture(plat::TIcon{ilRunning->Image(FRunningImageIndex)});
      break;
    case seBatteryDischargeDetected:
    case seBatteryDischargeEnd:
    case seBatteryRechargeDetected:
    case seBatteryRechargeEnd: {
      const TModelRef* ref = aMessage.As<TModelRef>();
      if (!ref) break;
      const char* key = event == seBatteryDischargeDetected ? "IDS_20051"
                        : event == seBatteryDischargeEnd    ? "IDS_20053"
                        : event == seBatteryRechargeDetected ? "statusRechargeDetected"
                                                             : "statusRechargeEnded";
      AddSystemStatusLine(plat::Format(Text(key), ref->battery));
      break;
    }
    case seBeforeScanBattery: {
      if (fAllSystemsLost) break;
      // A real check: an index from a model that changed meanwhile is logged and ignored.
      const int count = fSystem ? fSystem->Batteries().Count() : 0;
      if (lParam < 0 || lParam >= count) {
        LogError(plat::Format("Scanning notice for battery index %d ignored: the system has %d batteries",
                              static_cast<int>(lParam), count));
        break;
      }
      const TBattery* battery = fSystem->Batteries().Items(static_cast<int>(lParam));
      if (battery) AddSystemStatusLine(Text("IDS_20012") + battery->battery_name());
      break;
    }
    case seBeforeScanString: {
      TBattery_string* string = StringOf(aMessage);
      if (!string || fAllSystemsLost) break;
      SetInfoText("");
      if (fControl->ScanType() == smOhmic || fControl->VScanInterval() != 0) {
        TBattery* battery = string->ParentBattery();
        const TBatteryList& list = fSystem->Batteries();
        for (int b = 0; b < list.Count(); ++b) {
          if (list.Items(b) != battery) continue;
          for (int s = 0; s < battery->StringCount(); ++s)
            if (battery->Strings(s) == string) SystemPageControl->SwitchToString(b, s);
        }
      }
      AddSystemStatusLine(Text("statBeforeScanString") + string->string_user_name());
      break;
    }
    case seBuzzerError:
      if (const TBuzzerError* e = aMessage.As<TBuzzerError>()) {
        const std::string text = plat::Format(Text("IDS_20010"), e->port, e->controlUnit, static_cast<int>(e->resultCode));
        if (lines.Count() == 0) lines.Add(text);
        else lines.Put(0, text);
      }
      break;
    // The tabs whose values or icons the pass changed (the pages under them did not change).
    case seAfterCurrentTempScan: SystemPageControl->RefreshTabs(); break;
    case seBatteryDataReady: ShowBatteryDataReady(BatteryOf(aMessage)); break;
    case seCellStateChange:
      if (const TModelRef* ref = aMessage.As<TModelRef>()) {
        if (TBattery_string* string = FindStringByRef(fSystem, *ref); string && ref->cell >= 1) {
          // A new colour repaints the cell; the same colour (the notice stood for a change and
          // its way back, say a cell measured) repaints nothing.
          if (TCell_panel* cell = string->GetCells(ref->cell - 1)) cell->SetColor(cell->State());
        }
      }
      break;
    case seStringDataReady: ShowStringDataReady(StringOf(aMessage)); break;
    case seAllSystemsDisabled: ShowAllSystemsDisabled(); break;
    case seAllSystemsRestored: ShowAllSystemsRestored(); break;
    case seClearStatusMessages: lines.Clear(); break;
    case seInfoToStatusList: AddSystemStatusLine(StatusText()); break;
    case seCellReadError:
      if (const TCellReadError* e = aMessage.As<TCellReadError>()) {
        if (e->ScanType == 2 || e->ScanType == 3)
          SetInfoText([this, cu = e->CUNo, dcm = e->DCMNo, error = e->ErrorNo, type = e->ScanType] {
            return plat::Format(Text("IDS_20015"), cu, dcm, error, std::string(type == 2 ? "V" : "Ri"));
          });
        AddSystemStatusLine(plat::Format(Text("statusDCMDataError"), e->CUNo, e->DCMNo));
      }
      break;
    case seCUError:
      if (const TLoopRepair* repair = aMessage.As<TLoopRepair>()) ShowLoopRepair(*repair);
      break;
    case seCUDisabled: {
      const int unit = static_cast<int>(lParam);
      ShowTabStatuses();
      // The healing given up (its own notice follows): the unit is disabled, not being healed.
      fLoopsHealing.erase(unit);
      ShowUnitsDisabled();
      // A unit without strings has nothing that stands disabled: the notice is a line of its own.
      if (!fUnitsDisabled.count(unit)) AddTimedStatusLine(plat::Format(Text("IDS_20041"), unit));
      ShowCellsDisabled(unit);
      break;
    }
    case seCommsStringEnabled:
      ShowTabStatuses();
      ShowUnitsDisabled();
      // The notice goes once no string is left that the link lost (a string the operator disabled
      // does not count).
      if (fCellsDisabledDialog && fSystem && !fSystem->AnyStringLost()) fCellsDisabledDialog->Close();
      break;
    case seDischargeStart: ShowDischargeStart(); break;
    case seDischargeStop: ShowDischargeStop(); break;
    case seModbusThread: AddSystemStatusLine(Text(lParam == 1 ? "IDS_20158" : "IDS_20160")); break;
    case seModbusRequest: StatusBar->SetPanelText(3, lParam == 1 ? "M" : ""); break;
    default: break;
  }
}

void TFrmQMMain::ShowAllSystemsDisabled() {
  // Scanning goes on to find the loop again, but nothing is measured: the status bar, the status
  // list's status line and the running animation say that together until the systems are back.
  fAllSystemsLost = true;
  // The lines of the pass that found the loss (its operation, the battery and string it scanned)
  // go: the list says what the status says, and which units are lost (their notices).
  ShowUnitsDisabled();
  RestartStatusList();
  ShowIdleStatus();
  imRunning->SetVisible(false);
  SetRunningTimeText("");
  // One warning, kept: seAllSystemsRestored closes it while it is open. Its texts are those of the
  // language of the moment.
  if (!fAllSystemsDialog) {
    fAllSystemsDialog = new TFrmQmDialog(this, "", "");
    fAllSystemsDialog->Image1->SetPicture({plat::kSystemWarningIcon});
  }
  fAllSystemsDialog->SetTitle(Text("dlgWarning"));
  fAllSystemsDialog->SetText(Text("IDS_20019") + "\n" + Text("IDS_20020") + "\n\n" + Text("IDS_20021"));
  if (!fAllSystemsDialog->Visible()) fAllSystemsDialog->ShowModal();
}

void TFrmQMMain::ShowAllSystemsRestored() {
  fAllSystemsLost = false;
  ShowUnitsDisabled();
  if (fAllSystemsDialog) fAllSystemsDialog->Close();
  // The status of the scan as it is now, where the loss had written "stopped".
  ShowIdleStatus();
  imRunning->SetVisible(fControl && fControl->Scanning());
}

void TFrmQMMain::ShowBatteryDataReady(TBattery* aBattery) {
  // The battery's tab (drawn by the page control that holds it) shows the new status and value:
  // the tabs that look otherwise now are drawn again, nothing else.
  if (!aBattery) return;
  // The battery tabs only: the system's page control would also go through every string tab, which
  // the strings' own notices keep.
  if (auto* pages = dynamic_cast<TQMPageControl*>(aBattery->PageControl())) pages->TQMPageControl::RefreshTabs();
  aBattery->SetDisplayStatus(aBattery->GetStatus());
}

void TFrmQMMain::ShowStringDataReady(TBattery_string* aString) {
  if (!aString) return;
  if (auto* pages = dynamic_cast<TQMPageControl*>(aString->PageControl())) pages->RefreshTabs();
}

void TFrmQMMain::ShowTabStatuses() {
  if (!fSystem) return;
  const TBatteryList& list = fSystem->Batteries();
  for (int b = 0; b < list.Count(); ++b) {
    TBattery* battery = list.Items(b);
    if (!battery) continue;
    for (int s = 0; s < battery->StringCount(); ++s) ShowStringDataReady(battery->Strings(s));
    ShowBatteryDataReady(battery);
  }
}

void TFrmQMMain::ShowUnitsDisabled() {
  if (!fSystem) return;
  const std::vector<int> lost = fSystem->LostControlUnits();
  const auto name = [](int aUnit) { return "unit " + std::to_string(aUnit); };
  // Answering again: its line and its alert go.
  for (auto it = fUnitsDisabled.begin(); it != fUnitsDisabled.end();) {
    if (std::find(lost.begin(), lost.end(), it->first) != lost.end()) {
      ++it;
      continue;
    }
    DropStatusNotice(name(it->first));
    AlertsPanel->RemoveAlert<TUnitDisabledAlert>(TAlertTarget::ControlUnit(it->first));
    it = fUnitsDisabled.erase(it);
  }
  // Newly disabled: from now until it answers again, with the time it was learnt.
  for (int unit : lost) {
    if (fUnitsDisabled.count(unit)) continue;
    const TDateTime at = plat::Now();
    fUnitsDisabled[unit] = at;
    PutStatusNotice(name(unit), [this, unit] { return plat::Format(Text("IDS_20041"), unit); }, at, std::nullopt);
    AlertsPanel->Add(std::make_unique<TUnitDisabledAlert>(unit));
  }
  ShowIdleStatus();
}

void TFrmQMMain::ShowLoopRepair(const TLoopRepair& aRepair) {
  const std::string healed = "healed " + std::to_string(aRepair.CUNo);
  switch (aRepair.Stage) {
    case lsHealing:
      fLoopsHealing[aRepair.CUNo] = aRepair.Attempts;
      DropStatusNotice(healed);
      break;
    case lsHealed:
      fLoopsHealing.erase(aRepair.CUNo);
      // Said for a minute: the passes that start the list again meanwhile keep it.
      PutStatusNotice(healed, [this, unit = aRepair.CUNo] { return plat::Format(Text("statLoopHealed"), unit); },
                      plat::Now(), plat::TTick::Now().After(plat::OneMinute));
      break;
    case lsGivenUp: fLoopsHealing.erase(aRepair.CUNo); break;
  }
  // Healing a loop takes a minute and more at the usual rests, and nothing is read meanwhile: the
  // status bar and the list's status line say so while it lasts (GetRunStateText), every cell shows
  // it is not read and the tabs of the unit's strings that they are not monitored. A healing given
  // up came with the notice of the unit's disabled strings.
  ShowTabStatuses();
  ShowIdleStatus();
}

void TFrmQMMain::ShowCellsDisabled(int aCUNo) {
  // One notice, kept: a later unit only changes its text while it is open; seCommsStringEnabled
  // closes it once no string is lost any more. (The status list has the unit's line.)
  if (!fCellsDisabledDialog) fCellsDisabledDialog = new TFrmQmDialog(this, "", "");
  fCellsDisabledDialog->SetTitle(Text("dlgTitleCellsDisabled"));
  fCellsDisabledDialog->SetText(plat::Format(Text("dlgCellsDisabled"), aCUNo, aCUNo));
  if (!fCellsDisabledDialog->Visible()) fCellsDisabledDialog->ShowModal();
}

void TFrmQMMain::ShowDischargeStart() {
  if (!fConfig->Discharge().ShowTimer()) return;
  SetRunTimeCaption(lblDischargeTimer, TextOf("lblDischargeDuration"));
  DischargeTimer->SetEnabled(true);
  pnlDischargeTimer->SetCursor(plat::crDefault);
}

void TFrmQMMain::ShowDischargeStop() {
  if (!fControl || !fConfig->Discharge().ShowTimer()) return;
  SetRunTimeCaption(lblDischargeTimer, TextOf("lblLastDischargeDuration"));
  pnlDischargeTimer->SetCursor(plat::crHandPoint);
  lblHideDischargeTimer->SetEnabled(true);
}

// ---------------------------------------------------------------------------------------------
// The other notifications

void TFrmQMMain::WMRecordingState(const plat::Message& aMessage) {
  switch (aMessage.wParam & 0xFF) {
    case 0:
      SetRunTimeCaption(lblRecordingError, {});
      SetRunTimeCaption(lblRecordingStart, [this, time = plat::FormatDateTime("c", plat::Now())] {
        return Text("IDS_20060") + time;
      });
      for (auto* l : {lblRecordingStart, lblHWRead, lblRecordingCount, lblRecordingError}) l->SetVisible(true);
      // The running image stays beside the alerts, which the surveillance page does not cover.
      mnuSurveillance->Checked = true;
      tsSurveillance->SetVisible(true);
      Lstb_system_status->SetVisible(false);
      break;
    case 1:
      for (auto* l : {lblRecordingStart, lblHWRead, lblRecordingCount, lblRecordingError}) l->SetVisible(false);
      mnuSurveillance->Checked = false;
      tsSurveillance->SetVisible(false);
      Lstb_system_status->SetVisible(true);
      break;
    case 2:
      if (const TRecordingStatus* s = aMessage.As<TRecordingStatus>()) {
        SetRunTimeCaption(lblHWRead, [this, cu = s->CUReadCount, dcm = s->DCMReadCount, rate = s->Rate] {
          return plat::Format(Text("IDS_20065"), cu, dcm, std::string("\n"), rate);
        });
        lblHWRead->SetColor(s->DCMCount == s->DCMReadCount ? grpSystemStatus->Color() : plat::clRed);
        SetRunTimeCaption(lblRecordingCount, [this, count = s->TotalReadingCount] {
          return Text("IDS_20066") + std::to_string(count);
        });
        SetRunTimeCaption(lblRecordingError, s->NewDataReady ? TTextMaker{} : TextOf("IDS_20067"));
      }
      break;
    case 3:
      if (const THWCmdError* e = aMessage.As<THWCmdError>()) {
        if (e->CMD == 1 || e->CMD == 2)
          SetRunTimeCaption(lblRecordingError, [this, key = e->CMD == 1 ? "IDS_20062" : "IDS_20063", cu = e->CU] {
            return plat::Format(Text(key), cu);
          });
      }
      break;
    case 4:
      if (const THWCmdError* e = aMessage.As<THWCmdError>())
        SetRunTimeCaption(lblRecordingError, [this, cu = e->CU, dcm = e->DCM] {
          return plat::Format(Text("IDS_20064"), cu, dcm);
        });
      break;
    case 5: SetRunTimeCaption(lblRecordingError, {}); break;
    case 6: AddTimedStatusLine(Text("IDS_20061")); break;
    case 7: AddTimedStatusLine(Text("IDS_20068")); break;
    default: break;
  }
}

void TFrmQMMain::WMAutosetResult(const plat::Message& aMessage) {
  // Seconds since 1970 of the local clock: no time-zone shift.
  const TDateTime when = plat::UnixToDateTime(aMessage.lParam);
  const std::string time = plat::FormatDateTime("c", when);
  switch (aMessage.wParam) {
    case 0:
      plat::Dialogs().MessageDlg(plat::Format(Text("dlgAutosetRunComplete"), time), plat::TMsgDlgType::mtInformation,
                                 plat::mbOK, Text("dlgInformation"));
      break;
    case 1:
      plat::Dialogs().MessageDlg(plat::Format(Text("dlgAutosetRunPartial"), time), plat::TMsgDlgType::mtWarning,
                                 plat::mbOK, Text("dlgWarning"));
      break;
    case 2:
      plat::Dialogs().MessageDlg(plat::Format(Text("dlgAutosetRunFail"), time), plat::TMsgDlgType::mtError, plat::mbOK,
                                 Text("dlgError"));
      break;
    default: break;
  }
}

void TFrmQMMain::WMAutoStartChanged(const plat::Message& aMessage) {
  if (aMessage.wParam == 0) ShowAutoStartState(aMessage.lParam != 0);
}

void TFrmQMMain::ShowAutoStartState(bool aOn) {
  if (aOn)
    AlertsPanel->ClearNotAutostart();
  else
    AlertsPanel->Add(std::make_unique<TSystemAlert>(lxLang1, [this](TAlert* a) { OnAutoStartAlertClick(a); },
                                                    alNotAutostart));
}

void TFrmQMMain::WMAppServerState(const plat::Message& aMessage) {
  // The queue length (wParam 1) is the dialog's alone.
  if ((aMessage.wParam & 0xFF) == 0) ShowConnectionState(static_cast<TConnectState>(aMessage.lParam & 0xFF));
  if (TFrmRemoteConnect* dialog = RemoteConnectForm()) dialog->WMAppServerState(aMessage);
}

void TFrmQMMain::ShowConnectionState(TConnectState aState) {
  RefreshConnectionIcon();
  if (!fControl) return;
  const char* key = aState == csDisconnected ? "lblNotConnected"
                    : aState == csConnecting ? "lblConnecting"
                    : aState == csConnected  ? "lblConnected"
                                             : nullptr;
  if (!key) return;
  // A server that cannot be reached is tried every few seconds, each try told as "connecting" and
  // only the first failure as "disconnected": a try that repeats the state told last says nothing
  // new (while nothing scans, the list, which only the passes start again, grew by a line at each).
  if (aState == fToldConnectState) return;
  fToldConnectState = aState;
  AddSystemStatusLine(Text(key));
  if (!fControl->Scanning()) SetStatusText(TextOf(key));
}

void TFrmQMMain::RefreshConnectionStatus() {
  // The later tries' failures are not told: once the try that the status bar calls "connecting"
  // has ended without a connection, the bar says so, rather than "connecting" for good.
  if (!fControl || fControl->Scanning() || StatusText() != Text("lblConnecting")) return;
  TAppServerConnection* server = fServices ? fServices->AppServer() : nullptr;
  if (server && server->GetConnectState() == csDisconnected) SetStatusText(TextOf("lblNotConnected"));
}

void TFrmQMMain::WMStringThermalState(const plat::Message& aMessage) {
  TBattery_string* string = StringOf(aMessage);
  if (!string) return;
  const auto state = static_cast<TThermalState>(aMessage.wParam & 0xFF);
  const TAlertTarget target = TAlertTarget::String(string->BatteryNo(), string->string_id());
  // The string's tab: its thermal icon, and the blink of a string the protection disconnected.
  if (auto* pages = dynamic_cast<TQMPageControl*>(string->PageControl())) pages->RefreshTabs();
  if (state == trNotStarted) {
    if (string->LastThermalState() == trDetected) AlertsPanel->RemoveAlert<TThermalAlert>(target);
    AlertsPanel->Invalidate();
    return;
  }
  AlertsPanel->Add(std::make_unique<TThermalAlert>(*fSystem, *string, [this](TAlert* a) { OnThermalAlertClick(a); }));
  AlertsPanel->Invalidate();
  if (state != trWarn && state != trCutoff) return;
  if (!fThermalAlert) {
    // Centred on the window that owns it; freed and forgotten when it closes.
    fThermalAlert = new TFormThermalAlert(this);
    fThermalAlert->OnClose = [this](plat::TObject*, plat::TCloseAction& aAction) { ThermalDialogClose(aAction); };
  }
  if (state >= fThermalAlert->fState || !fThermalAlert->Visible()) fThermalAlert->SetState(state);
  // SetState may have closed it (and so forgotten it).
  if (fThermalAlert && !fThermalAlert->Visible()) fThermalAlert->ShowModal();
}

void TFrmQMMain::ThermalDialogClose(plat::TCloseAction& aAction) {
  aAction = plat::caFree;
  if (!fThermalAlert) return;
  // A modal run ends without the free its close action asks for: released here, after the event.
  TFormThermalAlert* dialog = fThermalAlert;
  fThermalAlert = nullptr;
  if (dialog->Modal()) dialog->Release();
}

void TFrmQMMain::WMSystemThermalState(const plat::Message& aMessage) {
  const auto now = static_cast<TThermalState>(aMessage.wParam & 0xFF);
  const auto before = static_cast<TThermalState>(aMessage.lParam & 0xFF);
  if (now == trNotStarted && before == trWarn && fThermalAlert) fThermalAlert->Close();
}

void TFrmQMMain::WMThermalHardwareAlert(const plat::Message& aMessage) {
  const int cu = static_cast<int>(aMessage.lParam);
  if (aMessage.wParam == 1)
    AlertsPanel->Add(std::make_unique<TThermalHardwareAlert>(cu, [this](TAlert* a) { ClearThermalWarnRelay(a); }));
  else if (aMessage.wParam == 0)
    AlertsPanel->RemoveAlert<TThermalHardwareAlert>(TAlertTarget::ControlUnit(cu));
}

// ---------------------------------------------------------------------------------------------
// Remote commands

void TFrmQMMain::WMRemoteCommand(const plat::Message&) {
  TResponseObject answer;
  for (;;) {
    std::unique_ptr<TRemoteCommandBase> base = fControl->RemoteCommands().Pop();
    if (!base) break;
    auto* command = dynamic_cast<TRemoteCommand*>(base.get());
    if (!command) continue;
    if (LogManager()) LogManager()->SetRemoteUser(command->CommandEmail);
    answer.success = true;
    answer.msg.clear();
    answer.id = command->CommandId;
    try {
      switch (command->CommandType) {
        case cmdSetScanning: {
          Log("Remote command to change scanning state");
          const bool* start = std::get_if<bool>(&command->Arg);
          if (start && *start)
            answer.success = StartScanning(true);
          else
            StopScanning(true);
          break;
        }
        case cmdSetAlarmLevels:
          Log("Remote command to set alarm levels");
          if (auto* settings = dynamic_cast<TAlarmSettingsCommand*>(command))
            fControl->ApplyAndSaveAlarmSettings(settings->AlarmSettings());
          break;
        case cmdManualScan: {
          const std::string* arg = std::get_if<std::string>(&command->Arg);
          if (arg && *arg == "v") {
            answer.success = fControl->RequestVScan();
          } else if (arg && *arg == "z") {
            answer.success = fControl->RequestSystemZScan(false);
          } else {
            answer.success = false;
            std::string text;
            if (arg) text = *arg;
            else if (const bool* b = std::get_if<bool>(&command->Arg)) text = *b ? "True" : "False";
            answer.msg = "Remote scan request, unknown or missing argument: " + text;
          }
          break;
        }
        case cmdCancelZScan:
          Log("Remote command to cancel ohmic (Z) scan");
          fControl->CancelZScan();
          break;
        default:
          answer.success = false;
          Log("Unrecognized command received, ignoring.");
          break;
      }
    } catch (const std::exception& e) {
      answer.success = false;
      answer.msg = e.what();
    } catch (...) {
      if (LogManager()) LogManager()->ClearRemoteUser();
      throw;
    }
    try {
      if (TAppServerConnection* server = fServices->AppServer())
        server->QueueEvent(std::make_unique<TInfoEvent>(etCommandResult, TQmJSONSerializer::Serialize(answer, true)));
    } catch (...) {
      if (LogManager()) LogManager()->ClearRemoteUser();
      throw;
    }
    if (LogManager()) LogManager()->ClearRemoteUser();
  }
}

// ---------------------------------------------------------------------------------------------
// Alert actions

void TFrmQMMain::AddNotScanningAlert() {
  AlertsPanel->Add(std::make_unique<TSystemAlert>(lxLang1, [this](TAlert* a) { OnNotScanningAlertClick(a); },
                                                  alNotScanning));
}

void TFrmQMMain::OnNotScanningAlertClick(TAlert*) { StartScanning(false); }

void TFrmQMMain::OnAutoStartAlertClick(TAlert*) {
  if (plat::Dialogs().MessageDlg(Text("dlgFixAutoStart"), plat::TMsgDlgType::mtInformation, plat::mbYesNo,
                                 Text("dlgAutoStartCaption")) != plat::mrYes)
    return;
  fControl->Setauto_start(true);
  fControl->write_ini_file();
  if (fControl->ScanState() != psStopped) return;
  if (plat::Dialogs().MessageDlg(Text("dlgStartScanningLine"), plat::TMsgDlgType::mtWarning, plat::mbYesNo,
                                 Text("dlgStartScanningCaption")) == plat::mrYes)
    StartScanning(false);
}

void TFrmQMMain::ClearThermalWarnRelay(TAlert* aAlert) {
  if (!aAlert) return;
  const int cu = aAlert->Target().CUNo;
  int port = 0;
  const TCUList& units = fSystem->ControlUnits();
  for (int i = 0; i < units.Count(); ++i)
    if (const TControlUnit* u = units.Items(i); u && u->Number == cu) port = u->PortNumber;
  fControl->Relays().SetRelayState(false, port, cu, 0, kThermalWarnRelay);
  Log(plat::Format("User cleared thermal warn relay on CU #%d", cu));
  AlertsPanel->RemoveAlert<TThermalHardwareAlert>(TAlertTarget::ControlUnit(cu));
}

void TFrmQMMain::OnThermalAlertClick(TAlert* aAlert) {
  if (!aAlert || aAlert->Target().Kind != TAlertTarget::atString)
    throw std::runtime_error("String alert click handler: TAlert.Target is not of type TBattery_String");
  const TAlertTarget target = aAlert->Target();
  TBattery_string* string = FindStringByRef(fSystem, TModelRef{target.BatteryNo, target.StringNo, 0});
  if (!string) return;
  switch (string->ThermalState()) {
    case trNotStarted:
      if (string->Disconnected()) {
        if (plat::Dialogs().MessageDlg(Text("dlgPromptReconnectString"), plat::TMsgDlgType::mtInformation,
                                       plat::mbOKCancel) != plat::mrOk)
          return;
        fControl->ReconnectString(string);
      }
      AlertsPanel->RemoveAlert<TThermalAlert>(target);
      break;
    case trDetected: AlertsPanel->RemoveAlert<TThermalAlert>(target); break;
    case trWarn: {
      const TDateTime now = plat::Now();
      double delay = fConfig->Thermal().Interval();
      const TDateTime latest = now + kMaxThermalDelayHours / 24.0;
      // The disconnect never moves more than a day past now.
      if (string->ThermalCutoffTime() + delay > latest) delay = latest - string->ThermalCutoffTime();
      if (delay < plat::OneMinute) {
        plat::Dialogs().ShowMessage(plat::Format(Text("dlgThermalDelayLimitReached"), kMaxThermalDelayHours));
        return;
      }
      const int minutes = static_cast<int>(std::floor(delay / plat::OneMinute + 1e-9));
      const std::string text = plat::Format(Text("dlgConfirmThermalDelay"), std::to_string(minutes / 60),
                                            std::to_string(minutes % 60), kMaxThermalDelayHours);
      if (plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtConfirmation, plat::mbOKCancel) != plat::mrOk) return;
      string->DelayThermalCutoff(delay);
      AlertsPanel->Invalidate();
      break;
    }
    default: break;
  }
}
