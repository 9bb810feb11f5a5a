// The scan thread: its life, the passes and the readings they feed into the model.

#include "control/uScanThread.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "control/uScanController.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/crashreport/QEReport.h"
#include "link/QMComms.h"
#include "link/RelayList.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

namespace {

// The scan thread's own test exception.
class EUserScanException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rejects a null cell and a cell whose BatteryString() is some other type by throwing, so callers
// can use the result without a null check.
TBattery_string* StringOf(TCell_panel* aCell) {
  TBattery_string* string = aCell ? dynamic_cast<TBattery_string*>(aCell->BatteryString()) : nullptr;
  if (!string) throw plat::EAssertionFailed("Assertion failure");
  return string;
}

// Channels are numbered from 1, while the reading arrays are indexed with channel - 1. Code that
// indexes those arrays tests this first; channel 0 would otherwise become a huge index after the
// cast to size_t.
bool ChannelOK(int aChannel) { return aChannel >= 1 && aChannel <= 4; }

// How long after its disabling a string is checked again (CommsCheckDue), and the pause between
// the passes of a scan whose every string is disabled.
constexpr double kCommsCheckWindow = 60 * plat::OneMinute;
// Ten steps of 100 ms make the one-second pause. ScanLoop tests for a stop before each step, so a
// stop request waits for about one step at most, not for the whole second.
constexpr int kDisabledPassPauseSteps = 10;
constexpr uint32_t kDisabledPassPauseStepMs = 100;

}  // namespace

// The controller's callbacks capture this, so the object has to stay at one address while the
// controller lives. Pause looks up Sleep at the time of the call, which is why it can be set
// before Sleep has a value and follows any later replacement of Sleep.
TScanThread::TScanThread(TQMConfig& aConfig, TBms* aBms, TQMSystem& aSystem, IScanControl& aControl)
    : fConfig(aConfig), fBms(aBms), fSystem(aSystem), fControl(aControl) {
  fController = std::make_unique<TScanController>(aConfig, aSystem);
  fController->OnGetParentHandle = [this] { return ParentHandle(); };
  fController->Terminated = [this] { return StopRequested(); };
  fController->Pause = [this](uint32_t ms) { Sleep(ms); };
  fController->Now = [this] { return fControl.Now(); };
  // Shares its lock and condition variable with the idle wait in Execute. Wake notifies here too,
  // but the predicate looks only at fTerminated, so a Wake does not shorten the sleep and
  // Terminate ends it at once.
  Sleep = [this](uint32_t ms) {
    std::unique_lock<std::mutex> lock(fWakeLock);
    fWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return fTerminated.load(); });
  };
}

// Order matters: the stop is requested first, then the thread is joined, then the controller goes.
// Joining without Terminate could wait forever on a thread that is idle in Execute.
TScanThread::~TScanThread() {
  Terminate();
  WaitFor();
  // The scan controller goes only now that the thread cannot use it any more.
  fController.reset();
}

void TScanThread::Start() {
  // A thread that has finished but was not joined is still joinable, so a second Start does
  // nothing until WaitFor has joined the first one.
  if (fThread.joinable()) return;
  fThread = std::thread([this] {
    pthread_setname_np(pthread_self(), "ScanThread");
    // An exception that left the thread function would end the whole program through
    // std::terminate, so what escapes Execute is reported here and the thread then ends in the
    // normal way.
    try {
      Execute();
    } catch (const std::exception& e) {
      HandleScanException(e);
    }
    // Set before OnTerminate runs, so a handler that looks at the flag already finds the thread
    // finished, although it is still running on it.
    fFinished = true;
    if (OnTerminate) {
      try {
        OnTerminate();
      } catch (const std::exception& e) {
        LogException(e);
      }
    }
  });
}

void TScanThread::Terminate() {
  {
    // The flag is atomic, yet it is set under the lock: otherwise it could change between a
    // waiter's test of the predicate and its going to sleep, and the notification would be lost.
    std::lock_guard<std::mutex> lock(fWakeLock);
    fTerminated = true;
  }
  fWake.notify_all();
}

// Counts instead of setting a flag, so no waiter has to clear anything. Execute compares the count
// with the value it took earlier; several Wakes during one pass lead to a single new look at the
// state.
void TScanThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(fWakeLock);
    ++fWakeCount;
  }
  fWake.notify_all();
}

void TScanThread::WaitFor() {
  // Called from the scan thread itself it returns without joining, since a thread cannot join
  // itself.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TScanThread::SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle) {
  std::lock_guard<std::mutex> lock(fParentLock);
  fParentHandle = std::move(aHandle);
}

// Hands out a copy of the shared pointer, so the sink stays alive through a Post even if
// SetParentHandle replaces it meanwhile, and fParentLock is not held while posting.
std::shared_ptr<plat::IMessageSink> TScanThread::ParentHandle() const {
  std::lock_guard<std::mutex> lock(fParentLock);
  return fParentHandle;
}

// With no sink set, the event and its payload are dropped without an error.
void TScanThread::PostEvent(TSystemEvent aEvent, int64_t aLParam, std::unique_ptr<plat::MessagePayload> aPayload) {
  if (auto sink = ParentHandle()) sink->Post(WM_SYSTEM_EVENT, aEvent, aLParam, std::move(aPayload));
}

void TScanThread::PostAlive() {
  // The window's animation goes one frame on: beats that come faster than it draws are one beat.
  if (auto sink = ParentHandle()) sink->PostNotice(WM_SYSTEM_EVENT, seAlive, 0);
}

void TScanThread::PostRecording(int aCode, std::unique_ptr<plat::MessagePayload> aPayload) {
  if (auto sink = ParentHandle()) sink->Post(WM_RECORDING_STATE, static_cast<uint64_t>(aCode), 0, std::move(aPayload));
}

// Each state other than psRunning counts as a stop, so the long loops leave early both when the
// thread ends and when only the scan is stopped.
bool TScanThread::StopRequested() const { return Terminated() || fControl.ScanState() != psRunning; }

// True from the first state beyond csInactive, so it covers the time before a charge or discharge
// is qualified. SetCellVoltage uses the stricter csQualified test for its sensitivity.
bool TScanThread::ChargeActive() const {
  return fControl.DischargeState() != csInactive || fControl.RechargeState() != csInactive;
}

// -----------------------------------------------------------------------------------------------
// Thread body

void TScanThread::Execute() {
  while (!Terminated()) {
    // Taken before the state is read: a change made after this read comes with a Wake that the
    // wait below sees, however late the thread gets there.
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(fWakeLock);
      seen = fWakeCount;
    }
    CheckAlarmReset();
    const TProcessState state = fControl.ScanState();
    if (state == psStopRequested) {
      // Stopped before this thread took the start up: scanning ends without a pass, and the
      // controller still learns that it stopped.
      bool restart = false;
      try {
        if (OnAfterScanningStops) OnAfterScanningStops(restart);
      } catch (const std::exception& e) {
        HandleScanException(e);
      }
    } else if (state == psRunning) {
      bool restart = false;
      try {
        if (OnBeforeScanningStarts) OnBeforeScanningStarts();
        ScanLoop();
      } catch (const std::exception& e) {
        HandleScanException(e);
        // A restart is asked for only if the failure, not a user's stop, ended the scan: the state
        // still says running and the thread is not ending. The handler below receives that answer.
        if (fControl.ScanState() == psRunning && !Terminated()) restart = true;
      }
      // Has its own try because it must run after a failed scan as well as a normal one, and a
      // failure in the clean-up must not end the thread.
      try {
        RestoreMeasuringCells();
        if (OnAfterScanningStops) OnAfterScanningStops(restart);
      } catch (const std::exception& e) {
        HandleScanException(e);
      }
    }
    std::unique_lock<std::mutex> lock(fWakeLock);
    // If a Wake came during the pass, the count already differs from seen and the wait returns at
    // once, so the loop reads the new state without delay.
    fWake.wait(lock, [&] { return fTerminated.load() || fWakeCount != seen; });
  }
}

// Called from the idle loop, for each cell and during ohmic waits, so a reset by the user takes
// effect in the middle of a long pass. It takes the model's write lock itself, so callers must not
// hold that lock.
void TScanThread::CheckAlarmReset() {
  if (fControl.AlarmResetState() != arRequested) return;
  Log("Alarms manually reset by user");
  {
    // Discharges end and alarms clear under one write lock, so readers of the model see no
    // half-reset state. The block closes before OnUserResetAlarms and the controller are called.
    TModelWriteGuard g;
    fSystem.EndAllDischarges();
    for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
      TBattery* battery = fSystem.Batteries().Items(b);
      battery->ResetAllAlarms();
      fControl.AssertBatteryAlarmState(battery);
    }
  }
  if (OnUserResetAlarms) OnUserResetAlarms();
  // The reset ended every alarm's row, a lost loop's too; a unit that still does not answer is
  // still an alarm, as a cell still out of its limits is again at its next reading.
  fController->RestartCommsAlarms();
}

// Runs passes until the state leaves psRunning, the thread ends or every string is disabled with
// none left to check. Exceptions are not caught here: they reach Execute, which cleans up and
// decides on a restart.
void TScanThread::ScanLoop() {
  while (!Terminated() && fControl.ScanState() == psRunning) {
    // A requested recording runs between passes, never inside one. It can last long, so the stop
    // test is repeated before a new pass begins.
    if (fControl.RecordingState() == psStartRequested) {
      RecordingLoop();
      if (StopRequested()) break;
    }
    if (OnBeforeScanLoop) OnBeforeScanLoop();
    // The exchange clears the request as it reads it, so one request throws once and the restarted
    // scan does not fail again.
    if (fDoScanException.exchange(false)) throw EUserScanException("User initiated exception (for testing purposes)");
    const TScanResult result = ScanSystem(fControl.ScanType());
    // An aborted pass, or a cell whose read failed, can leave cells shown as measuring. They are
    // put right before OnAfterScanLoop is told of the result.
    RestoreMeasuringCells();
    ClearUserZScanRequests();
    if (OnAfterScanLoop) OnAfterScanLoop(result);
    ++fPassCount;
    if (fSystem.GetDisabled()) {
      // Every string is disabled. Those the system disabled after a lost loop are checked again
      // for an hour (CommsCheckDue), which only a running scan does: scanning goes on for them, a
      // pass a second, and ends when none can come back any more.
      if (!LostStringsAwaitCheck()) break;
      for (int i = 0; i < kDisabledPassPauseSteps && !StopRequested(); ++i) Sleep(kDisabledPassPauseStepMs);
      continue;
    }
    Sleep(1);
  }
}

// Looks only for strings inside the hour window and leaves the five-minute spacing to
// CommsCheckDue. A string the system disabled 20 minutes ago keeps the scan alive even if its next
// check is not due yet; one disabled 61 minutes ago, or by the user, does not.
bool TScanThread::LostStringsAwaitCheck() const {
  TModelReadGuard g;
  const plat::TTick now = plat::TTick::Now();
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      const TBattery_string* string = battery->Strings(s);
      if (string->disabled() && !string->UserDisabled() && now.DaysSince(string->DisabledTick()) < kCommsCheckWindow)
        return true;
    }
  }
  return false;
}

TScanResult TScanThread::ScanSystem(TQMScanMode aType) {
  // Cached controller data must not outlive a pass, or a new pass could take up the readings of
  // the one before.
  fController->ResetCache();
  // Stays the answer if there are no batteries to scan.
  TScanResult result = srScanAborted;
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    if (StopRequested()) return srScanAborted;
    if (OnBeforeScanBattery) {
      TModelWriteGuard g;
      OnBeforeScanBattery(battery);
    }
    result = ScanBattery(battery, aType);
    // Background results are left out because ScanSystemCurrents reports them to
    // OnBatteryDataReady itself.
    if (result == srScanComplete && aType != smBackground) {
      TModelWriteGuard g;
      fControl.OnBatteryDataReady(battery, aType);
      if (aType == smVoltage) battery->LogVScanStop();
    }
  }
  return result;
}

TScanResult TScanThread::ScanBattery(TBattery* aBattery, TQMScanMode aType) {
  for (int s = 0; s < aBattery->StringCount(); ++s) {
    TBattery_string* string = aBattery->Strings(s);
    // When the user asked for single strings, those without a start request are skipped. Test and
    // change to ssScanning happen under one write lock, so a request cannot change between the
    // two.
    if (aType == smOhmic && fControl.UserZScanRequest() == rtString) {
      TModelWriteGuard g;
      if (string->UserZScanRequest() != ssStartRequested) continue;
      string->SetUserZScanRequest(ssScanning);
    }
    if (OnBeforeScanString) OnBeforeScanString(string);
    const bool complete = (aType == smOhmic && fControl.ScanStyle() == ssNonSequential)
                              ? ScanStringNonSequential(string)
                              : ScanString(string, aType);
    if (!complete) return srScanAborted;
    if ((aType == smVoltage || aType == smOhmic) && OnAfterScanString) {
      TModelWriteGuard g;
      OnAfterScanString(string, aType);
    }
  }
  return srScanComplete;
}

// Requests still at ssStartRequested are kept: they came in while the pass was running and belong
// to the next one. Finished, running and aborted ones go back to ssNotStarted.
void TScanThread::ClearUserZScanRequests() {
  TModelWriteGuard g;
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      TBattery_string* string = battery->Strings(s);
      if (string->UserZScanRequest() != ssStartRequested) string->SetUserZScanRequest(ssNotStarted);
    }
  }
}

// -----------------------------------------------------------------------------------------------
// Strings and cells

bool TScanThread::ScanString(TBattery_string* aString, TQMScanMode aType) {
  const int count = aString->CellCount();
  for (int i = 0; i < count; ++i) {
    TCell_panel* cell = aString->GetCells(i);
    if (StopRequested()) return false;
    CheckAlarmReset();
    // Channel 1 marks the start of a module, so currents, alarm rechecks and comms checks run once
    // for a module, not for each cell. This also keeps currents fresh in a long pass, and a charge
    // or discharge they reveal is followed at once by DischargeVoltageLoop.
    if (cell->Unit_channel() == 1) {
      PostAlive();
      // ScanSystemCurrents covers all batteries by itself, so a background pass calls it from the
      // string with id 1 and not again for each string.
      if (aType != smBackground || aString->string_id() == 1) {
        if (ScanSystemCurrents()) DischargeVoltageLoop();
      }
      if (aType == smBackground && aString->AlarmCheckDue()) RecheckAlarmedCells(aString);
      // Comes before the IsEnabled test below, because the strings checked here are disabled and
      // their cells would otherwise be skipped before the check.
      if (CommsCheckDue(aString, aType)) {
        fController->CheckCommStatus(*aString);
        if (aType == smBackground && aString->string_id() > 1 && ScanSystemCurrents()) DischargeVoltageLoop();
      }
      if (aType == smBackground) return true;
    }
    // A background pass reads no cells.
    if (aType == smBackground) continue;
    if (!cell->IsEnabled()) continue;
    if (Terminated()) return false;
    CheckAlarmReset();
    if (aType == smVoltage) {
      // The CanMeasure argument names the quantity: 1 guards ohmic reads, 2 voltage and 4
      // temperature throughout this code.
      if (cell->CanMeasure(2)) {
        if (cell->Unit_channel() == 1) MarkDCMCellsMeasuring(aString, i);
        MeasureCellVoltage(cell);
      }
    } else if (aType == smOhmic) {
      if (!MeasureCellOhmic(cell)) return false;
    }
  }
  return true;
}

// Reads one channel from each module in turn, so a module can rest while the others are read. It
// gives up only on a stop or a cancelled ohmic scan.
bool TScanThread::ScanStringNonSequential(TBattery_string* aString) {
  const int count = aString->CellCount();
  std::vector<bool> handled(static_cast<size_t>(count), false);
  int left = count;
  while (left > 0) {
    if (Terminated()) return false;
    // Each sweep takes the first unhandled cell whatever its channel, so left falls on every sweep
    // and the outer loop ends even with gaps in the channel numbers.
    bool first = true;
    int lastChannel = 0;
    for (int i = 0; i < count; ++i) {
      if (handled[static_cast<size_t>(i)]) continue;
      TCell_panel* cell = aString->GetCells(i);
      const int channel = cell->Unit_channel();
      // Skips the rest of the module just read. With two modules of channels 1 to 4 at indexes 0
      // to 7, the first sweep takes cells 0 and 4, the second 1 and 5, and four sweeps take them
      // all.
      if (!first && channel > lastChannel) continue;
      CheckAlarmReset();
      if (StopRequested()) return false;
      if (!MeasureCellOhmic(cell)) return false;
      handled[static_cast<size_t>(i)] = true;
      --left;
      lastChannel = channel;
      first = false;
    }
  }
  return true;
}

// UpdateState lets each cell work out its proper state again in place of clCellMeasuring. The
// method takes the write lock, so it has to be called without the model locked.
void TScanThread::RestoreMeasuringCells() {
  TModelWriteGuard g;
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      TBattery_string* string = battery->Strings(s);
      for (int c = 0; c < string->CellCount(); ++c)
        if (TCell_panel* cell = string->GetCells(c); cell && cell->State() == clCellMeasuring) cell->UpdateState();
    }
  }
}

void TScanThread::MarkDCMCellsMeasuring(TBattery_string* aString, int aIndex) {
  TModelWriteGuard g;
  TCell_panel* first = aString->GetCells(aIndex);
  if (!first) return;
  int lastChannel = 0;
  for (int i = aIndex; i < aString->CellCount(); ++i) {
    TCell_panel* cell = aString->GetCells(i);
    // A module's cells are the run with rising channels and the same DCM. For channels 1, 2, 3, 4,
    // 1 the run ends at the second 1. Disabled cells keep their state but do not end the run.
    if (cell->Unit_channel() <= lastChannel || cell->DCM() != first->DCM()) break;
    lastChannel = cell->Unit_channel();
    if (cell->State() != clCellDisabled) cell->SetState(clCellMeasuring);
  }
}

// Tests raw module voltages before they are stored in the cells. It starts at aIndex and runs
// through the rising channels that follow, so cells before aIndex are not looked at. An index past
// the end gives false.
bool TScanThread::voltage_in_alarm(TBattery_string* aString, int aIndex, const std::array<double, 4>& aVoltages) const {
  TModelReadGuard g;
  const bool thermal = aString->ThermalEnabledSetting() && aString->ThermalVLimit() > 0;
  int lastChannel = 0;
  for (int i = aIndex; i < aString->CellCount() && i < aIndex + 4; ++i) {
    TCell_panel* cell = aString->GetCells(i);
    const int channel = cell->Unit_channel();
    if (channel <= lastChannel || !ChannelOK(channel)) break;
    lastChannel = channel;
    if (!cell->IsEnabled()) continue;
    const float v = static_cast<float>(aVoltages[static_cast<size_t>(channel - 1)]);
    // A limit of zero or less is switched off. With a high limit of 14.5 and a low limit of 0, a
    // reading of 14.7 is an alarm and 0.2 is not. A reading equal to its limit is still within it.
    if (cell->HV_limit() > 0 && v > cell->HV_limit()) return true;
    if (cell->LV_limit() > 0 && v < cell->LV_limit()) return true;
    if (thermal && v > aString->ThermalVLimit()) return true;
  }
  return false;
}

// Callers hold the model's write lock, as this changes the cell without taking one.
void TScanThread::SetCellVoltage(TCell_panel* aCell, double aVolts) {
  TBattery* battery = dynamic_cast<TBattery*>(aCell->Battery());
  if (!battery) throw std::runtime_error("TScanThread.SetCellVoltage: TCell_Panel.Battery is not of type TBattery");
  const bool charging = fControl.DischargeState() >= csQualified || fControl.RechargeState() >= csQualified;
  aCell->SetVoltage(aVolts, fControl.GetVSensitivity(charging), StringOf(aCell)->ThermalVLimit());
}

bool TScanThread::MeasureCellVoltage(TCell_panel* aCell) {
  TBattery_string* string = StringOf(aCell);
  TDCM* dcm = aCell->DCM();
  const int channel = aCell->Unit_channel();
  if (!dcm || !ChannelOK(channel)) return false;
  bool ok;
  // Modules with the GSD command deliver a snapshot. The others get a plain voltage read, which is
  // repeated with the second argument true when sensitivity is at most 1 and a value is outside
  // its limits, so an alarm there rests on the second read.
  if (dcm->HasCommand(dcmcmd::GSD)) {
    ok = fController->RequestSnapshot(*dcm);
  } else {
    ok = fController->MeasureVoltage(*dcm, false);
    if (ok && fControl.GetV_Sensitivity() <= 1) {
      int index = 0;
      while (index < string->CellCount() && string->GetCells(index) != aCell) ++index;
      std::array<double, 4> voltages;
      {
        TModelReadGuard g;
        voltages = dcm->Data.Voltage.values;
      }
      if (voltage_in_alarm(string, index, voltages)) ok = fController->MeasureVoltage(*dcm, true);
    }
  }
  // After a failed first or second read, the cell keeps its previous values.
  if (!ok) return false;
  bool alarmed;
  {
    // Values are copied, judged and the battery's alarm state asserted under one write lock, so
    // readers do not see a new voltage without its alarm.
    TModelWriteGuard g;
    if (aCell->CanMeasure(2)) SetCellVoltage(aCell, dcm->Data.Voltage[static_cast<size_t>(channel - 1)]);
    if (aCell->CanMeasure(4)) aCell->SetTemperature(dcm->Data.Temp[static_cast<size_t>(channel - 1)]);
    alarmed = aCell->isVAlarmed() || aCell->isTAlarmed();
    if (alarmed) fControl.AssertBatteryAlarmState(dynamic_cast<TBattery*>(aCell->Battery()));
  }
  return true;
}

// Marks the string ssAborted as a side effect; the mark lasts until ClearUserZScanRequests runs
// after the pass.
bool TScanThread::ZScanCancelled(TBattery_string* aString) {
  if (fControl.UserZScanState() != ssStopRequested) return false;
  TModelWriteGuard g;
  aString->SetUserZScanRequest(ssAborted);
  return true;
}

// Ohmic scans can take very long, so each cell and each step of a wait passes through here to
// serve stops, alarm resets and currents. It must be called without the model lock:
// ScanSystemCurrents has a handler that waits for the window.
bool TScanThread::CheckCellContinue(TCell_panel* aCell) {
  if (ZScanCancelled(StringOf(aCell)) || StopRequested()) return false;
  CheckAlarmReset();
  PostAlive();
  if (ScanSystemCurrents()) DischargeVoltageLoop();
  return true;
}

// True also covers a skipped cell and a failed read, so the scan moves on to the next cell. False
// is kept for a stop or a cancelled scan.
bool TScanThread::MeasureCellOhmic(TCell_panel* aCell) {
  if (!aCell->IsEnabled() || !aCell->CanMeasure(1)) return true;
  if (!CheckCellContinue(aCell)) return false;
  auto measuring = [aCell] {
    TModelWriteGuard g;
    aCell->SetState(clCellMeasuring);
  };
  measuring();
  TDCM* dcm = aCell->DCM();
  const int channel = aCell->Unit_channel();
  if (!dcm || !ChannelOK(channel)) return true;
  // An ATEX DCM rests between ohmic reads, unless the command line asked for fast ohmic scans.
  if (dcm->Options.Contains(dcmOptAtex) && !fConfig.Demo().FastZScan()) {
    // The configured rest can lengthen the pause but not shorten it below 120 seconds: 60 becomes
    // 120, and 300 stays 300.
    const int delay = std::max(fConfig.Timeouts().AtexDelay(), 120);
    auto since = [&] {
      plat::TTick last;
      {
        TModelReadGuard g;
        last = dcm->LastZScan;
      }
      return plat::TTick::Now().SecondsSince(last);
    };
    // Rounds to whole seconds and never goes below zero. With a delay of 120 and a last read 75.4
    // seconds ago, 44.6 becomes 45; with 0.4 seconds left the wait is already over.
    auto remaining = [&] { return std::max(0, static_cast<int>(std::nearbyint(delay - since()))); };
    int wait = remaining();
    if (wait > 0) {
      LogAtLevelFmt(TQMLogConfig::llNotice, "CU %d DCM %d CH %d Delaying %d seconds as ATEX DCM last polled %.0f seconds ago",
                    dcm->CUNo, dcm->Number, channel, wait, since());
      while (wait > 0) {
        // Waits in short steps so CheckCellContinue runs between them. The time left is then
        // computed afresh, because the current scan or discharge loop inside that call may itself
        // have taken many seconds.
        Sleep(wait == 1 ? 1000 : 2000);
        if (!CheckCellContinue(aCell)) return false;
        // CheckCellContinue can run a discharge loop that stores a new voltage in this very cell,
        // so its measuring state is set again.
        measuring();
        wait = remaining();
      }
    }
  }
  measuring();
  if (!fController->RequestOhmicData(*dcm, channel - 1)) return true;
  {
    TModelWriteGuard g;
    aCell->SetOhmicValue(dcm->Data.Ohmic[static_cast<size_t>(channel - 1)], fConfig.General().OhmicAveraging());
    if (aCell->isZAlarmed()) fControl.AssertBatteryAlarmState(dynamic_cast<TBattery*>(aCell->Battery()));
  }
  return true;
}

// -----------------------------------------------------------------------------------------------
// Currents, temperatures and thermal runaway

bool TScanThread::ScanSystemCurrents() {
  if (OnBeforeSystemCurrent) OnBeforeSystemCurrent();
  fController->ResetCurrentTempCache();
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      TBattery_string* string = battery->Strings(s);
      if (!string->disabled()) {
        // A comms failure is caught for each string, so the remaining strings are still read and
        // their handlers still run.
        try {
          if (string->HasCT()) ReadStringCurrent(string);
          if (string->HasTP()) {
            ReadStringTemperatures(string);
            UpdateStringThermalState(string);
          }
        } catch (const EQMCommsException& e) {
          if (!LinkStopRequested()) LogError(e.what());
        }
        if (OnAfterScanString) {
          TModelWriteGuard g;
          OnAfterScanString(string, smBackground);
        }
      } else if (string->ThermalState() != trNotStarted) {
        UpdateStringThermalState(string);
      }
    }
    // The guard lives for one turn of the battery loop, so the lock is free again before
    // OnAfterSystemCurrent below.
    TModelWriteGuard g;
    fControl.OnBatteryDataReady(battery, smBackground);
  }
  // The one handler that waits for the window: never under the model lock.
  if (OnAfterSystemCurrent) OnAfterSystemCurrent();
  return ChargeActive();
}

void TScanThread::ReadStringCurrent(TBattery_string* aString) {
  TCurrent_clamp* clamp = aString->GetCurrentClamps(0);
  if (!clamp) return;
  try {
    const double value = fController->GetDataForProbe(*clamp);
    TModelWriteGuard g;
    clamp->SetCurrent(value);
    // The string takes the clamp's reading() after SetCurrent, not the raw value, so both show the
    // same figure.
    aString->SetCurrent(clamp->reading());
  } catch (const EQMCommsException& e) {
    // The program is stopping: the link refused the read.
    if (LinkStopRequested()) return;
    LogIndentedFmt(5, "%s - error %d returned by CU %d DCM %d", GetCommsErrorText(e.ErrorNo, true), e.ErrorNo,
                   int(clamp->ctrl()), int(clamp->unit_number()));
    // The window says it too, as it does for a cell's module, before the loop repair that follows.
    PostEvent(seCellReadError, 0,
              plat::MakePayload(TCellReadError{clamp->port(), clamp->ctrl(), clamp->unit_number(), e.ErrorNo, smBackground}));
    if (fControl.VerboseErrorLog()) {
      TReplyGroups groups;
      int last = -1;
      GetReplyGroups(groups, last);
      for (int i = 0; i <= last && i < 8; ++i) LogIndented(5, groups[static_cast<size_t>(i)]);
    }
    // A clamp on a channel its block does not have is a configuration fault, not a broken loop.
    if (clamp->channel() >= 1 && clamp->channel() <= 8)
      fController->TryRepairDCMLoop(clamp->port(), clamp->ctrl(), e.ErrorNo);
  }
}

void TScanThread::ReadStringTemperatures(TBattery_string* aString) {
  TBattery* battery = aString->ParentBattery();
  for (int i = 0; i < aString->TemperatureCount(); ++i) {
    Ttemp_probe* probe = aString->GetTemperatureProbes(i);
    if (!probe) continue;
    try {
      const double value = fController->GetDataForProbe(*probe);
      TModelWriteGuard g;
      probe->SetReading(value);
      // Only the first probe sets the string's own temperature, while thermal checks use
      // HighestTP().
      if (i == 0) aString->SetTemperature(probe->reading());
      if (battery) battery->OnAfterTemperatureReading(probe);
    } catch (const EQMCommsException&) {
      // A probe that does not answer is read again in the next pass.
    }
  }
}

// Gives 0 for no condition, 2 for warning and 3 for cutoff. Both limits must be set and the cell
// must be in thermal voltage alarm; heat alone is not enough. It takes no lock, and
// UpdateStringThermalState calls it under a read lock.
int TScanThread::CellThermalState(TCell_panel* aCell, TBattery_string* aString, double aHysteresis,
                                  double aTemperature) const {
  if (!aString->ThermalEnabled() || aString->ThermalVLimit() <= 0 || aString->ThermalTLimit() <= 0 ||
      aCell->UserDisabled() || !aCell->ThermalVAlarm())
    return 0;
  const bool warned = aCell->ThermalState() == trWarn || aCell->ThermalState() == trCutoff;
  const double limit = aString->ThermalTLimit();
  // Hysteresis applies only to a cell already warned. With a limit of 40 and a hysteresis of 5, a
  // cell at 37 stays warned because 37 is above 35, while a cell not yet warned gives 0 at the
  // same temperature.
  if (aTemperature > limit || (warned && aTemperature > limit - aHysteresis)) {
    const TDateTime cutoff = aString->ThermalCutoffTime();
    // Cutoff needs an earlier warning and a cutoff time that is set and reached, so a cell cannot
    // go from no condition straight to cutoff.
    return warned && cutoff.value > 0 && plat::Now() >= cutoff ? 3 : 2;
  }
  return 0;
}

// Finds each cell's condition, lets the string take the worst and reports changes of cell, string
// and system through handlers. The states are not set here, and the handlers are called after the
// read lock is released.
void TScanThread::UpdateStringThermalState(TBattery_string* aString) {
  const TThermalState systemBefore = fSystem.GetThermalState();
  try {
    int stringState = 0;
    for (int i = 0; i < aString->CellCount(); ++i) {
      TCell_panel* cell = aString->GetCells(i);
      int result = 0;
      TThermalObject object;
      {
        TModelReadGuard g;
        Ttemp_probe* probe = aString->HighestTP();
        // The warmer source decides and brings its own hysteresis: with the probe at 31 and the
        // cell at 33, the cell is used. On a tie the probe wins, and with neither source the
        // result stays 0.
        const bool cellWarmer = cell->CanMeasure(4) && (!probe || cell->Temperature() > probe->reading());
        if (cellWarmer) {
          result = CellThermalState(cell, aString, cell->TempHysteresis(), cell->Temperature());
          object = TThermalObject(cell);
        } else if (probe) {
          result = CellThermalState(cell, aString, probe->Hysteresis(), probe->reading());
          object = TThermalObject(probe);
        }
        // A pause lowers warning and cutoff to 1. That matches none of the changes below, so a
        // cell keeps its state while paused.
        if (aString->ThermalPaused() && result > 1) result = 1;
      }
      stringState = std::max(stringState, result);
      const TThermalState previous = cell->ThermalState();
      TThermalState next = previous;
      if (previous == trNotStarted && result == 2) next = trWarn;
      else if (previous == trWarn && result == 3) next = trCutoff;
      else if ((previous == trWarn || previous == trCutoff) && result == 0) next = trNotStarted;
      if (next != previous && OnCellThermalStateChange) OnCellThermalStateChange(cell, previous, next);
      const TThermalState current = aString->ThermalState();
      // Within the cell loop the string's state is only raised. It falls back to trNotStarted
      // after the loop, once every cell has given 0, so one cool cell cannot end a condition
      // another cell still has.
      if (current < stringState && OnStringThermalStateChange)
        OnStringThermalStateChange(aString, object, current, static_cast<TThermalState>(stringState));
    }
    const TThermalState current = aString->ThermalState();
    if (stringState == 0 && current != trNotStarted && OnStringThermalStateChange)
      OnStringThermalStateChange(aString, TThermalObject(), current, trNotStarted);
  } catch (const std::exception& e) {
    LogException(e);
  }
  try {
    // Compared with the value taken before the string's handlers ran, and done in a separate try
    // so that an exception above does not hide a change of the system state.
    const TThermalState systemAfter = fSystem.GetThermalState();
    if (systemAfter != systemBefore && OnSystemThermalStateChange)
      OnSystemThermalStateChange(aString, systemBefore, systemAfter);
  } catch (const std::exception& e) {
    LogException(e);
  }
}

// -----------------------------------------------------------------------------------------------
// Fast voltage loop, alarmed cells, comms checks

void TScanThread::DischargeVoltageLoop() {
  // Starts the five-minute count at entry, so the first round reads only batteries that are
  // charging or discharging. Idle ones join once five minutes have passed inside the loop.
  fLastDischargeVScan = plat::TTick::Now();
  do {
    if (StopRequested()) return;
    bool systemWide = false;
    const plat::TTick now = plat::TTick::Now();
    if (now.DaysSince(fLastDischargeVScan) >= 5 * plat::OneMinute) {
      const int64_t ms = std::llround(now.DaysSince(fLastDischargeVScan) * plat::MSecsPerDay);
      fLastDischargeVScan = now;
      systemWide = true;
      // The milliseconds are split for the log: 305250 gives 05m:05s:250ms.
      LogDebugFmt("Discharge: System V scan due (time since last system V scan %.2dm:%.2ds:%.3dms)",
                  static_cast<int>(ms / 60000), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    }
    fControl.ActivateRelaysAndAudibleAlarm();
    fControl.Relays().Reset();
    // The loop can start in the middle of a pass and repeats many times, so each round clears the
    // cache to get fresh values from the modules.
    fController->ResetCache();
    for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
      TBattery* battery = fSystem.Batteries().Items(b);
      const bool discharging = battery->DischargeState() != csInactive;
      if (!discharging && battery->GetRechargeState() == csInactive && !systemWide) continue;
      for (int s = 0; s < battery->StringCount(); ++s) {
        TBattery_string* string = battery->Strings(s);
        if (discharging) {
          TModelWriteGuard g;
          string->ResetAlarmCheckInterval(fControl.AlarmedVoltageCheckInterval(), fControl.AlarmedVoltageCheckLimit());
        }
        for (int i = 0; i < string->CellCount(); ++i) {
          TCell_panel* cell = string->GetCells(i);
          if (cell->Unit_channel() == 1) {
            PostAlive();
            // The stop test runs once for each module, at its channel 1 cell, and leaves the loop
            // without the battery reports below.
            if (StopRequested()) return;
          }
          TDCM* dcm = cell->DCM();
          const int channel = cell->Unit_channel();
          if (!cell->IsEnabled() || !dcm || !ChannelOK(channel) || !fController->RequestSnapshot(*dcm)) continue;
          TModelWriteGuard g;
          SetCellVoltage(cell, dcm->Data.Voltage[static_cast<size_t>(channel - 1)]);
          if (cell->CanMeasure(4)) cell->SetTemperature(dcm->Data.Temp[static_cast<size_t>(channel - 1)]);
          if (cell->isVAlarmed() || cell->isTAlarmed()) fControl.AssertBatteryAlarmState(battery);
        }
        if (OnAfterScanString) {
          TModelWriteGuard g;
          OnAfterScanString(string, smVoltage);
        }
      }
    }
    // All batteries are reported, including those not read in this round, and the lock is taken
    // anew for each one so that readers get a turn between them.
    for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
      TBattery* battery = fSystem.Batteries().Items(b);
      PostAlive();
      TModelWriteGuard g;
      fControl.OnBatteryDataReady(battery, smVoltage);
      fControl.WriteChargeData(battery);
    }
  } while (ScanSystemCurrents());
}

void TScanThread::RecheckAlarmedCells(TBattery_string* aString) {
  PostEvent(seBeforeRecheckStringV);
  {
    TModelWriteGuard g;
    // The next check is scheduled before any cell is read, so a recheck that fails waits for the
    // interval as well and is not repeated in every pass.
    aString->SetNextVCheckTime(fControl.AlarmedVoltageCheckInterval());
  }
  try {
    for (int i = 0; i < aString->CellCount(); ++i) {
      TCell_panel* cell = aString->GetCells(i);
      if (!cell->IsEnabled() || !cell->CanMeasure(2)) continue;
      if (cell->Unit_channel() == 1) MarkDCMCellsMeasuring(aString, i);
      MeasureCellVoltage(cell);
    }
  } catch (const std::exception& e) {
    // Swallowed here so that the closing event below still follows the opening one and the
    // background pass goes on.
    LogError(std::string("Exception checking alarmed cells: ") + e.what());
  }
  PostEvent(seAfterRecheckStringV);
}

bool TScanThread::CommsCheckDue(TBattery_string* aString, TQMScanMode aType) const {
  // Background passes make these checks. Voltage passes do so only when their interval is 0.
  if (!(aType == smBackground || (aType == smVoltage && fControl.VScanInterval() == 0))) return false;
  if (!aString->disabled() || aString->UserDisabled()) return false;
  // Measured on the monotonic clock: a step of the wall clock neither ends the hour of checks nor
  // checks at once.
  const plat::TTick now = plat::TTick::Now();
  const double sinceCheck = now.DaysSince(aString->LastCommsCheckTick());
  const double sinceDisabled = now.DaysSince(aString->DisabledTick());
  // A string disabled 30 minutes ago and last checked 6 minutes ago is due; with the last check 4
  // minutes ago it waits, and from 60 minutes after its disabling it is not checked again.
  return sinceCheck > 5 * plat::OneMinute && sinceDisabled > 5 * plat::OneMinute && sinceDisabled < kCommsCheckWindow;
}

// Logs first and tells the window before building the report, so both happen even if the report
// fails. Callers go on after it returns, and the decision to restart stays with Execute.
void TScanThread::HandleScanException(const std::exception& E) {
  Log("Scan thread exception - see diagnostics.txt for details.");
  LogFmt("[%s] %s", ExceptionClassName(E), std::string_view(E.what()));
  PostEvent(seScanThreadException);
  try {
    auto report = CreateExceptionObject();
    if (report) SaveReportOrKeep(report->GetBugReport());
  } catch (const std::exception&) {
    // The report is a help, never a reason to stop scanning.
  }
}
