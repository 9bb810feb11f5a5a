// The controller's scan thread: what the thread reads of the controller, its creation with every
// event wired to the controller's handlers, and its end.

#include <thread>

#include "control/QMControl_type.h"
#include "control/uScanThread.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"
#include "link/RelayList.h"
#include "platform/MainThreadCall.h"

// The controller as the scan thread sees it: atomics and the handlers the thread calls directly.
class TQMControlScanAccess final : public IScanControl {
 public:
  // Keeps a plain reference: the controller owns this object through fScanAccess, and it can be
  // used only while the controller exists.
  explicit TQMControlScanAccess(TQMControl& aControl) : c(aControl) {}
  TProcessState ScanState() const override { return c.fScanState.load(); }
  TProcessState RecordingState() const override { return c.fRecordingState.load(); }
  TProcessState RecordingTestState() const override { return c.fRecordingTestState.load(); }
  TQMScanMode ScanType() const override { return c.FScanType.load(); }
  TAlarmResetState AlarmResetState() const override { return c.fAlarmResetState.load(); }
  TUserScanType UserZScanRequest() const override { return c.fUserZScanRequest.load(); }
  TScanState UserZScanState() const override { return c.fUserZScanState.load(); }
  TOhmicScanPattern ScanStyle() const override { return c.fSettings.ScanStyle.load(); }
  uint8_t VScanInterval() const override { return c.fSchedule.VInterval.load(); }
  TChargeState DischargeState() const override { return c.fEpisodes.State(); }
  TChargeState RechargeState() const override {
    // The guard covers both the null test and the State() call, so a model writer cannot swap the
    // recharge data between them. Without recharge data the answer is csInactive.
    TModelReadGuard g;
    return c.fRechargeData ? c.fRechargeData->State() : csInactive;
  }
  double AlarmedVoltageCheckInterval() const override { return c.fSettings.AlarmedVoltageCheckInterval.load(); }
  double AlarmedVoltageCheckLimit() const override { return c.fSettings.AlarmedVoltageCheckLimit.load(); }
  bool VerboseErrorLog() const override { return c.fSettings.VerboseErrorLog.load(); }
  TRelays& Relays() const override { return *c.fRelays; }
  void CopyConfigGrid(TQMDataGrid& aTarget) const override {
    // Held until the last cell is copied, so the size and the contents belong to the same state of
    // the grid. The target is not locked here; the caller must have it to itself.
    auto lock = c.fGrid->Lock();
    const int cols = c.fGrid->ColCount(), rows = c.fGrid->RowCount();
    aTarget.SetColCount(cols);
    aTarget.SetRowCount(rows);
    for (int r = 0; r < rows; ++r)
      for (int col = 0; col < cols; ++col) aTarget.SetCells(col, r, c.fGrid->Cells(col, r));
  }
  int LastFullColumn() const override { return c.FLastFullColumn.load(); }
  int MinRecordingPeriod() const override { return c.fSettings.MinRecordingPeriod.load(); }
  // Copied without a lock. This relies on StartRecording, which writes the name before it sets
  // psStartRequested and refuses a new name unless the state is psStopped.
  std::string RecordingFilename() const override { return c.fRecordingFilename; }
  void AssertBatteryAlarmState(TBattery* aBattery) override { c.AssertBatteryAlarmState(aBattery); }
  void OnBatteryDataReady(TBattery* aBattery, int aScanType) override { c.OnBatteryDataReady(aBattery, aScanType); }
  void ActivateRelaysAndAudibleAlarm() override { c.ActivateRelaysAndAudibleAlarm(); }
  void WriteChargeData(TBattery* aBattery) override { c.WriteChargeData(aBattery); }
  int GetVSensitivity(bool aCharging) const override { return c.GetVSensitivity(aCharging); }
  int GetV_Sensitivity() const override { return c.V_Sensitivity(); }
  TDateTime Now() const override { return c.Now(); }

 private:
  TQMControl& c;
};

void TQMControl::CreateScanThread() {
  // Waits for an earlier thread to end, so two scan threads never work on the same controller.
  FreeScanThread();
  // Made once and used again by later threads; it holds no state of its own.
  if (!fScanAccess) fScanAccess = std::make_unique<TQMControlScanAccess>(*this);
  auto thread = std::make_unique<TScanThread>(*fConfig, fBms.get(), *fSystem, *fScanAccess);
  thread->SetParentHandle(fHwndParent);
  // Taken before the move below empties the local pointer. The end handler uses it only to tell
  // threads apart and never dereferences it.
  TScanThread* raw = thread.get();
  // The end handler runs on the main thread; the thread only queues it there.
  thread->OnTerminate = [this, raw] {
    // The local copy keeps the sink alive during the call. With no sink nothing is queued, and the
    // ended thread stays in fScanThread until FreeScanThread is next called.
    std::shared_ptr<plat::IMessageSink> sink = fHwndParent;
    if (sink)
      plat::QueueToMainThread(*sink, [raw] {
        // Looks the controller up again instead of capturing it, because it may be gone by the
        // time the main thread gets to this call.
        if (TQMControl* control = QMControl()) control->OnScanThreadTerminate(raw);
      });
  };
  thread->OnBeforeScanningStarts = [this] { OnBeforeScanningStarts(); };
  // The flag goes by reference, so what the handler decides about a restart gets back to the
  // thread.
  thread->OnAfterScanningStops = [this](bool& aAutoRestart) { OnAfterScanningStops(aAutoRestart); };
  thread->OnBeforeScanLoop = [this] { OnBeforeScanLoop(); };
  thread->OnAfterScanLoop = [this](TScanResult aResult) { OnAfterScanLoop(aResult); };
  thread->OnBeforeScanBattery = [this](TBattery* aBattery) { OnBeforeScanBattery(aBattery); };
  thread->OnBeforeScanString = [this](TBattery_string* aString) { OnBeforeScanString(aString); };
  thread->OnAfterScanString = [this](TBattery_string* aString, int aType) { OnAfterScanString(aString, aType); };
  thread->OnBeforeSystemCurrent = [this] { OnBeforeSystemCurrent(); };
  thread->OnAfterSystemCurrent = [this] { OnAfterSystemCurrent(); };
  thread->OnUserResetAlarms = [this] { OnUserResetAlarms(); };
  thread->OnAfterRecordingStart = [this] { OnAfterRecordingStart(); };
  thread->OnAfterRecordingStop = [this] { OnAfterRecordingStop(); };
  thread->OnAfterRecordingTest = [this] { OnAfterRecordingTest(); };
  thread->OnCellThermalStateChange = [this](TCell_panel* aCell, TThermalState aPrev, TThermalState aNew) {
    OnCellThermalStateChange(aCell, aPrev, aNew);
  };
  thread->OnStringThermalStateChange = [this](TBattery_string* aString, const TThermalObject& aObject,
                                              TThermalState aPrev, TThermalState aNew) {
    OnStringThermalStateChange(aString, aObject, aPrev, aNew);
  };
  // The system's change names no sender object here: the handler only reports the states.
  thread->OnSystemThermalStateChange = [this](TBattery_string*, TThermalState aPrev, TThermalState aNew) {
    OnSystemThermalStateChange(nullptr, aPrev, aNew);
  };
  // Stored before Start, and after every handler is set, so code reached from the running thread
  // finds fScanThread filled and no event unwired.
  fScanThread = std::move(thread);
  fScanThread->Start();
}

void TQMControl::FreeScanThread() {
  if (!fScanThread) return;
  fScanThread->Terminate();
  // Must not be reached from the scan thread, which would wait for itself, nor with a model guard
  // held, since the scan thread may need one to finish its pass.
  fScanThread->WaitFor();
  std::unique_ptr<TScanThread> ended = std::move(fScanThread);
  // What the end handler would do; the queued call then finds its thread gone.
  {
    // Taken only after the wait: the scan thread can no longer change a discharge while these are
    // ended.
    TModelWriteGuard g;
    fSystem->EndAllDischarges();
  }
  ended.reset();
}

void TQMControl::OnScanThreadTerminate(const TScanThread* aThread) {
  // Example: thread A ends and queues its call, then CreateScanThread puts B in its place. The
  // call for A finds B's pointer here and returns, leaving B running.
  if (!fScanThread || fScanThread.get() != aThread) return;
  FreeScanThread();
}

void TQMControl::DoScanException() {
  if (fScanThread) fScanThread->SetDoScanException();
}
