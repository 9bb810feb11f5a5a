// The controller's side of every scan pass: progress lines and posted messages, the alarm relays,
// the audible alarm and the BMS flags driven by the batteries' alarms, and each pass's readings
// stored into the configuration grid.
//
// Every handler runs on the scan thread. Those that the scan thread may call while it holds the
// model's write lock (OnAfterScanString, OnBatteryDataReady, AssertBatteryAlarmState,
// SetBatteryAlarmOutputs) only set wanted relay states and BMS flags and post; the link commands
// (SDC, CDC, ALB) go out in ActivateRelaysAndAudibleAlarm, and the one message that waits for the
// main window (seAfterCurrentTempScan) in OnAfterSystemCurrent, both with no lock held.

#include <vector>

#include "control/QMControl_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "link/RelayList.h"
#include "link/UBms.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"

namespace {
// Relays of a control unit: 1 voltage, 2 ohmic, 3 temperature, 4 current.
constexpr int kVoltageRelay = 1, kOhmicRelay = 2, kTemperatureRelay = 3, kCurrentRelay = 4;
// Constant voltage scanning stores a data set at most this often.
constexpr double kConstantVSaveSeconds = 300;
}  // namespace

// -----------------------------------------------------------------------------------------------
// Names and rules

std::string TQMControl::GetScanName() const {
  switch (FScanType.load()) {
    case smBackground: return "system current";
    case smVoltage: return "system voltage";
    case smOhmic: return "system ohmic-value";
    default: return "";
  }
}

std::string TQMControl::GetCurrentScanName() const {
  if (fUserZScanState.load() == ssScanning && FScanType.load() == smOhmic) return "user requested ohmic scan";
  return GetScanName();
}

bool TQMControl::ProgressRule() const {
  const TQMScanMode type = FScanType.load();
  if (type != smVoltage && type != smOhmic) return false;
  if (fUserZScanState.load() == ssScanning && fUserZScanRequest.load() == rtString) return false;
  if (type == smVoltage && fSchedule.VInterval.load() == 0) return false;
  return true;
}

bool TQMControl::ScanVoltageDue() const {
  if (fSchedule.VInterval.load() != 0) return true;
  return plat::TTick::Now().SecondsSince(fSchedule.LastVSaveTick.load()) >= kConstantVSaveSeconds;
}

double TQMControl::ScanningFor() const {
  const plat::TTick start = StartTick();
  return start.IsSet() ? plat::TTick::Now().DaysSince(start) : -1.0;
}

int TQMControl::GetVSensitivity(bool aInDischarge) const { return aInDischarge ? 1 : V_Sensitivity(); }

void TQMControl::PostModelRef(TSystemEvent aEvent, int aBattery, int aString) {
  PostToParent(WM_SYSTEM_EVENT, aEvent, 0, plat::MakePayload(TModelRef{aBattery, aString, 0}));
}

void TQMControl::PostModelNotice(TSystemEvent aEvent, int aBattery, int aString) {
  std::shared_ptr<plat::IMessageSink> sink = fHwndParent;
  const TModelRef ref{aBattery, aString, 0};
  if (sink) sink->PostNotice(WM_SYSTEM_EVENT, aEvent, ref.Key(), plat::MakePayload(ref));
}

TQMScanMode TQMControl::ChooseScanType() {
  const TDateTime now = Now();
  const plat::TTick tick = plat::TTick::Now();
  fSchedule.Trigger = plat::TMoment::Now();
  // Dates, not weekdays: a gap of a whole number of weeks still closes the day.
  if (fSchedule.RolloverDue(now, tick)) OnDailyRollover();
  fSchedule.LastPassTime = now;
  FScanType = SelectScanType(now, tick);
  return FScanType.load();
}

// -----------------------------------------------------------------------------------------------
// Scanning starts and stops

void TQMControl::OnBeforeScanningStarts() {
  fSchedule.LastVSaveTick = plat::TTick();
  // A run of scanning is a record of its own: it starts by the wall clock, and its stop is named
  // after its start.
  fSchedule.ScanStop.Store(plat::TMoment());
  fSchedule.ScanRecord = plat::TTimeline();
  fSchedule.ScanStart.Store(fSchedule.ScanRecord.Begin());
  fBms->set_data(gen_alarm, false);
  fStartupScanState = ssJustStarted;
  fRolloverCount = 0;
  fSystem->ResetVScanStats();
  PostToParent(WM_SYSTEM_EVENT, seScanningState, psRunning);
  Log("System started.");
  if (fSchedule.VInterval.load() == 0) Log("Constant voltage scanning started.");
  fSystem->ThermalResume();
  OnSystemAlarmed(false);  // the summary recomputes the flag
}

void TQMControl::OnAfterScanningStops(bool& aAutoRestart) {
  try {
    fSchedule.ScanStop.Store(fSchedule.ScanRecord.Next());
    fBms->set_data(gen_alarm, true);
    if (fSchedule.VInterval.load() == 0) Log("Constant voltage scanning ended.");
    fSystem->ThermalPause();
    fScanState = psStopped;
    PostToParent(WM_SYSTEM_EVENT, seScanEndStyle, fSystem->Disabled() ? 2 : 0);
    PostToParent(WM_SYSTEM_EVENT, seScanningState, psStopped);
    OnSystemAlarmed(false);
  } catch (const std::exception& e) {
    LogException(e);
  }
  if (aAutoRestart) {
    aAutoRestart = false;
    Log("Resuming scanning automatically");
    // The start waits for the DCM loop start-up and for this very scan thread to end: it runs on
    // the main thread, which looks the controller up when the message arrives.
    std::shared_ptr<plat::IMessageSink> sink = fHwndParent;
    const bool queued = sink && plat::QueueToMainThread(*sink, [] {
                          if (TQMControl* control = QMControl()) control->StartScanning(false);
                        });
    if (!queued) Log("Automatic restart not possible: the main window is gone.");
  }
}

// -----------------------------------------------------------------------------------------------
// A pass

void TQMControl::OnBeforeScanLoop() {
  fRelays->Reset();
  ChooseScanType();
  const TQMScanMode type = FScanType.load();
  if (type == smOhmic) {
    if (fAtexDcmFound.load())
      LogFmt("ATEX DCM unit detected (per-DCM ohmic scan rate limited to %d seconds)", fConfig->Timeouts().AtexDelay());
    if (fConfig->General().OhmicModeSet())
      LogFmt("INI File: Ohmic mode override detected: %s", fConfig->General().OhmicMode());
    else
      Log("INI File: No ohmic mode detected, using default.");
  }
  PostToParent(WM_SYSTEM_EVENT, seBeforeScanLoop, type);
}

void TQMControl::OnBeforeScanBattery(TBattery* aBattery) {
  if (!aBattery) return;
  const TQMScanMode type = FScanType.load();
  const TDateTime now = Now();
  if (fSchedule.VInterval.load() == 0) {
    const TDateTime last = aBattery->LastVStatsLogged();
    const bool newHour = plat::FormatDateTime("h", now) != plat::FormatDateTime("h", last);
    const bool verboseDue =
        fSettings.VerboseErrorLog.load() && plat::TTick::Now().SecondsSince(aBattery->LastVStatsTick()) >= 5;
    if (newHour || verboseDue) aBattery->LogVScanStats();
  }
  if (type == smVoltage) aBattery->LogVScanStart();
  aBattery->reset_alarms(type, fConfig->General().OhmicAveraging());
  if (ProgressRule()) LogIndented(1, aBattery->GetBatteryName(true) + " " + GetCurrentScanName());
  PostToParent(WM_SYSTEM_EVENT, seBeforeScanBattery, aBattery->battery_id() - 1);
}

void TQMControl::OnBeforeScanString(TBattery_string* aString) {
  if (!aString) return;
  const TQMScanMode type = FScanType.load();
  if (type == smOhmic && fUserZScanState.load() == ssScanning && fUserZScanRequest.load() == rtString) {
    TBattery* battery = aString->ParentBattery();
    LogIndentedFmt(1, "%s %s %s", battery ? battery->GetBatteryName(true) : std::string(),
                   aString->GetStringName(true), GetCurrentScanName());
  }
  if (type == smVoltage || type == smOhmic) PostModelRef(seBeforeScanString, aString->BatteryNo(), aString->string_id());
}

void TQMControl::OnAfterScanString(TBattery_string* aString, int aScanType) {
  if (!aString) return;
  TBattery* battery = aString->ParentBattery();
  if (!battery) return;
  try {
    if (aScanType == smBackground || aScanType == smVoltage) {
      if (battery->isIAlarmed() || battery->TestForDelayedTAlarm()) {
        SetBatteryAlarmOutputs(battery);
        battery->CheckPresentStatus();
        PostModelNotice(seBatteryDataReady, battery->battery_id(), 0);
      }
    }
    aString->OnDataReady(aScanType, fUserZScanState.load(), GetVSensitivity(battery->DischargeState() == csQualified));
  } catch (...) {
    PostModelNotice(seStringDataReady, aString->BatteryNo(), aString->string_id());
    throw;
  }
  PostModelNotice(seStringDataReady, aString->BatteryNo(), aString->string_id());
}

void TQMControl::OnBatteryDataReady(TBattery* aBattery, int aScanType) {
  try {
    if (!aBattery) return;
    aBattery->SumPowerAfterScan(aScanType);
    AssertBatteryAlarmState(aBattery);
  } catch (const std::exception& e) {
    LogException(e);
  }
}

void TQMControl::OnAfterSystemCurrent() {
  fSystem->SetMinMaxCurrentTemp();
  // The one message that waits for the main window: never under the model lock (the main thread
  // may be waiting for it), and the send gives up when the window's queue shuts down.
  SendToParent(WM_SYSTEM_EVENT, seAfterCurrentTempScan, 0);
}

void TQMControl::OnAfterScanLoop(TScanResult aResult) {
  ActivateRelaysAndAudibleAlarm();
  FinishWaitingChargeFiles();
  const TQMScanMode type = FScanType.load();
  const bool progress = ProgressRule();
  if (type == smVoltage || type == smOhmic) {
    SaveReadingsToGrid(aResult);
    if (fUserZScanState.load() == ssScanning || fUserZScanState.load() == ssStopRequested) {
      // Strings whose own request was never taken up were not scanned: their requests end aborted,
      // and so does the user's scan. A pass that reached its end with every string taken up is
      // complete.
      bool missed = false;
      {
        TModelWriteGuard g;
        for (int b = 0; b < fSystem->Batteries().Count(); ++b) {
          TBattery* battery = fSystem->Batteries().Items(b);
          for (int s = 0; s < battery->StringCount(); ++s) {
            TBattery_string* string = battery->Strings(s);
            if (string->UserZScanRequest() == ssStartRequested) {
              string->SetUserZScanRequest(ssAborted);
              missed = true;
            }
          }
        }
      }
      const bool complete = aResult == srScanComplete && !missed && fUserZScanState.load() == ssScanning;
      fUserZScanState = complete ? ssComplete : ssAborted;
    }
  }
  PostToParent(WM_SYSTEM_EVENT, seAfterScanLoop, type);
  if (progress) LogIndented(1, GetScanName() + " finished");
  if (type == smOhmic) {
    TScanState expected = ssStopRequested;
    fUserZScanState.compare_exchange_strong(expected, ssAborted);
    fUserZScanRequest = rtNone;
  }

  const bool disabled = fSystem->Disabled();
  if (!disabled && fAllSystemsLastDisabled.load()) {
    fAllSystemsLastDisabled = false;
    // Scanning went on through the loss (the comms checks brought a string back): the building
    // management system sees the general alarm end and the communication alarm follow the strings.
    fBms->set_data(gen_alarm, false);
    SetBmsAlarmOutputs();
    PostToParent(WM_SYSTEM_EVENT, seAllSystemsRestored, 0);
  } else if (disabled && !fAllSystemsLastDisabled.load()) {
    fAllSystemsLastDisabled = true;
    fBms->set_data(gen_alarm, true);
    fBms->set_data(com_alarm, true);
    LogIndented(5, "Critical Error: Quellmark systems no longer responding.");
    PostToParent(WM_SYSTEM_EVENT, seAllSystemsDisabled, 0);
  }
}

// -----------------------------------------------------------------------------------------------
// Storing the readings

void TQMControl::StoreReadings(bool aIncludeOhmic) {
  // The data set is named by the pass's start on the day's timeline: never before the day's data set
  // before it, whatever the wall clock did since.
  FLastFullColumn = fSystem->SaveToGrid(aIncludeOhmic, *fGrid, fSchedule.DayRecord.Next(fSchedule.Trigger).Local());
  fSchedule.LastVSaveTick = plat::TTick::Now();
  if (aIncludeOhmic) fSystem->SetHasOhmicData(true);
}

void TQMControl::SaveReadingsToGrid(TScanResult aResult) {
  const TQMScanMode type = FScanType.load();
  const TStartupScanState startup = fStartupScanState.load();
  if (aResult == srScanComplete) {
    if (startup == ssVoltagePending) {
      // The start-up voltage readings wait for the ohmic pass and are stored with it.
      fStartupScanState = ssVoltageComplete;
    } else if (startup == ssOhmicPending) {
      fStartupScanState = ssOhmicComplete;
      StoreReadings(true);
    } else if (type == smVoltage) {
      if (ScanVoltageDue()) StoreReadings(false);
    } else if (type == smOhmic) {
      const TScanState user = fUserZScanState.load();
      const bool singleString = (user == ssScanning || user == ssStopRequested) && fUserZScanRequest.load() == rtString;
      if (!singleString) StoreReadings(true);
    }
  } else if (startup == ssVoltageComplete || startup == ssOhmicPending) {
    fStartupScanState = ssOhmicAborted;
    StoreReadings(false);
  }
}

// -----------------------------------------------------------------------------------------------
// Outputs

void TQMControl::AssertBatteryAlarmState(TBattery* aBattery) {
  if (!aBattery) return;
  SetBatteryAlarmOutputs(aBattery);
  aBattery->CheckPresentStatus();
  PostModelNotice(seBatteryDataReady, aBattery->battery_id(), 0);
}

void TQMControl::SetBatteryAlarmOutputs(TBattery* aBattery) {
  if (!aBattery) return;
  TModelWriteGuard g;
  aBattery->QueryAlarmState();
  TBattery_string* first = aBattery->Strings(0);
  if (!first || first->disabled()) return;
  const int cu = first->ctrl_number();
  if (cu > 0) {
    const int port = first->port_number();
    // Latching relays take only a set flag; they were all released at the start of the pass, so a
    // relay that several batteries share stays on while any of them is alarmed.
    fRelays->SetRelayState(aBattery->isVAlarmed(), port, cu, 0, kVoltageRelay);
    fRelays->SetRelayState(aBattery->isZAlarmed(), port, cu, 0, kOhmicRelay);
    fRelays->SetRelayState(aBattery->isTAlarmed(), port, cu, 0, kTemperatureRelay);
    fRelays->SetRelayState(aBattery->isIAlarmed(), port, cu, 0, kCurrentRelay);
  }
  SetBmsAlarmOutputs();
}

void TQMControl::SetBmsAlarmOutputs() {
  bool v = false, z = false, i = false, t = false, com = false;
  {
    TModelReadGuard g;
    const TBatteryList& batteries = fSystem->Batteries();
    for (int b = 0; b < batteries.Count(); ++b) {
      const TBattery* battery = batteries.Items(b);
      v = v || battery->isVAlarmed();
      z = z || battery->isZAlarmed();
      i = i || battery->isIAlarmed();
      t = t || battery->isTAlarmed();
      com = com || battery->CommError();
    }
  }
  fBms->set_data(v_alarm, v);
  fBms->set_data(z_alarm, z);
  fBms->set_data(i_alarm, i);
  fBms->set_data(t_alarm, t);
  fBms->set_data(com_alarm, com);
}

void TQMControl::ActivateRelaysAndAudibleAlarm() {
  if (TModelLock::Held())
    throw EModelAssertion("relays and the audible alarm are switched while the model lock is held");
  struct TMarked {
    int port, cu;
  };
  std::vector<TMarked> marked;
  bool anyActive = false;
  for (int i = 0; i < fRelays->count(); ++i) {
    TRelay* relay = fRelays->GetItems(i);
    relay->AssertState();
    if (!relay->Active()) continue;
    anyActive = true;
    TModelReadGuard g;
    const TCUList& units = fSystem->ControlUnits();
    const int cu = relay->controlUnit();
    const TControlUnit* unit = cu >= 1 && cu <= units.Count() ? units.Items(cu - 1) : nullptr;
    if (!unit) continue;
    bool seen = false;
    for (const TMarked& m : marked) seen = seen || (m.port == unit->PortNumber && m.cu == unit->Number);
    if (!seen) marked.push_back({unit->PortNumber, unit->Number});
  }
  if (!anyActive || !fSettings.AudibleAlarm.load()) {
    fConfig->SetAudibleAlarmReset(false);
    return;
  }
  if (fConfig->AudibleAlarmReset()) return;  // silenced by the user
  plat::MessageBeep(plat::MB_ICONEXCLAMATION);
  for (const TMarked& m : marked) {
    int attempts = 1;
    try {
      SetLedAndBuzzer(m.port, m.cu, 0, attempts, 1);
    } catch (const std::exception& e) {
      // A unit that cannot be reached must not keep the others silent.
      LogException(e);
      attempts = lrNotSent;
    }
    if (attempts != 0) {
      PostToParent(WM_SYSTEM_EVENT, seBuzzerError, 0,
                   plat::MakePayload(TBuzzerError{m.port, m.cu, static_cast<uint8_t>(attempts)}));
      plat::Sleep(1);
    }
  }
}
