#pragma once
// TScanThread: the one thread ("ScanThread") that scans the hardware. It idles until the
// controller's scan state is psRunning, then runs pass after pass as the controller chooses them
// (background currents and temperatures, voltage, ohmic), walks batteries, strings and cells
// through its TScanController, feeds every reading into the model, evaluates thermal runaway per
// cell, runs the fast voltage loop while a charge is active, re-checks voltage-alarmed cells, tries
// to bring system-disabled strings back, and runs the surveillance recording when asked. While a
// lost loop has left every string disabled, passes go on (one a second) as long as the comms
// checks may still bring one back.
//
// Threads and locks: everything here runs on the scan thread, except construction, Terminate and
// destruction (main thread). Link I/O runs with no model lock; the readings of one DCM (or one
// string's probes) are written under the model write lock at a time; the controller's handlers that
// talk to the link or wait for the window (ActivateRelaysAndAudibleAlarm, OnAfterSystemCurrent, the
// thermal handlers, OnAfterScanLoop) are called with no lock held. What the thread reads of the
// controller goes through IScanControl, whose state reads are atomics.
//
// Not scanning, the thread sleeps until the controller wakes it (Wake: a start, a stop, an alarm
// reset) or Terminate; nothing is due while it idles, so it has no time-out.
//
// Shut-down: Terminate() wakes every pause; the owner shuts the window's queue down before joining,
// so a send in progress returns; the destructor terminates and joins, then frees the scan controller.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Messages.h"

class TBattery;
class TBattery_string;
class TBms;
class TCell_panel;
class TDCM;
class TQMConfig;
class TQMDataGrid;
class TQMSystem;
class TRelays;
class TScanController;
struct TThermalObject;

// What the scan thread reads of the controller and calls on it (filled by the controller).
class IScanControl {
 public:
  virtual ~IScanControl() = default;
  virtual TProcessState ScanState() const = 0;
  virtual TProcessState RecordingState() const = 0;
  virtual TProcessState RecordingTestState() const = 0;
  virtual TQMScanMode ScanType() const = 0;
  virtual TAlarmResetState AlarmResetState() const = 0;
  virtual TUserScanType UserZScanRequest() const = 0;
  virtual TScanState UserZScanState() const = 0;
  virtual TOhmicScanPattern ScanStyle() const = 0;
  virtual uint8_t VScanInterval() const = 0;
  virtual TChargeState DischargeState() const = 0;
  virtual TChargeState RechargeState() const = 0;
  virtual double AlarmedVoltageCheckInterval() const = 0;
  virtual double AlarmedVoltageCheckLimit() const = 0;
  virtual bool VerboseErrorLog() const = 0;
  virtual TRelays& Relays() const = 0;
  // The configuration grid with its lock (the recording copies it).
  virtual void CopyConfigGrid(TQMDataGrid& aTarget) const = 0;
  virtual int LastFullColumn() const = 0;
  virtual int MinRecordingPeriod() const = 0;
  virtual std::string RecordingFilename() const = 0;
  virtual void AssertBatteryAlarmState(TBattery* aBattery) = 0;
  virtual void OnBatteryDataReady(TBattery* aBattery, int aScanType) = 0;
  virtual void ActivateRelaysAndAudibleAlarm() = 0;
  virtual void WriteChargeData(TBattery* aBattery) = 0;
  virtual int GetVSensitivity(bool aCharging) const = 0;
  virtual int GetV_Sensitivity() const = 0;
  // The controller's clock: the names of what the thread reports (the recording's sweeps). Its
  // waits and periods run on the monotonic clock (plat::TTick).
  virtual TDateTime Now() const = 0;
};

class TScanThread {
 public:
  using TEvent = std::function<void()>;
  using TNotifyScanningStopped = std::function<void(bool& aAutoRestart)>;
  using TScanResultNotify = std::function<void(TScanResult aResult)>;
  using TBatteryEvent = std::function<void(TBattery* aBattery)>;
  using TStringEvent = std::function<void(TBattery_string* aString)>;
  using TStringScanResult = std::function<void(TBattery_string* aString, int aScanType)>;
  using TCellThermalNotify = std::function<void(TCell_panel* aCell, TThermalState aPrev, TThermalState aNew)>;
  using TThermalStringCellNotify =
      std::function<void(TBattery_string* aString, const TThermalObject& aAlarmObject, TThermalState aPrev,
                         TThermalState aNew)>;
  using TSystemThermalNotify = std::function<void(TBattery_string* aString, TThermalState aPrev, TThermalState aNew)>;

  // Created suspended: assign the events and ParentHandle, then Start.
  TScanThread(TQMConfig& aConfig, TBms* aBms, TQMSystem& aSystem, IScanControl& aControl);
  virtual ~TScanThread();
  TScanThread(const TScanThread&) = delete;
  TScanThread& operator=(const TScanThread&) = delete;

  void Start();
  // Asks the thread to end and wakes its pauses; returns at once.
  void Terminate();
  // Wakes the idle thread to look at the controller's state again. Whoever changes what the idle
  // thread waits for (the scan state, an alarm reset) calls it after the change: the thread does
  // not look for such changes on its own.
  void Wake();
  bool Terminated() const { return fTerminated.load(); }
  // Waits for the thread to end (not from the thread itself).
  void WaitFor();
  bool Finished() const { return fFinished.load(); }

  // Sets the request to raise the test exception in the next pass.
  void SetDoScanException() { fDoScanException = true; }

  TScanController& Controller() { return *fController; }

  // The window that receives WM_SYSTEM_EVENT and WM_RECORDING_STATE.
  void SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle);
  std::shared_ptr<plat::IMessageSink> ParentHandle() const;

  // Pauses of the thread (ms); tests replace it. The default waits on the clock and wakes on Terminate.
  std::function<void(uint32_t aMilliseconds)> Sleep;

  // Events; each is called only when assigned, all on the scan thread.
  TEvent OnBeforeScanningStarts;
  TNotifyScanningStopped OnAfterScanningStops;
  TEvent OnBeforeScanLoop;
  TScanResultNotify OnAfterScanLoop;
  TBatteryEvent OnBeforeScanBattery;
  TStringEvent OnBeforeScanString;
  TStringScanResult OnAfterScanString;
  TEvent OnBeforeSystemCurrent, OnAfterSystemCurrent;
  TEvent OnUserResetAlarms;
  TCellThermalNotify OnCellThermalStateChange;
  TThermalStringCellNotify OnStringThermalStateChange;
  TSystemThermalNotify OnSystemThermalStateChange;
  TEvent OnAfterRecordingStart, OnAfterRecordingStop, OnAfterRecordingTest;
  // Called on the thread as its last act (the controller queues its end handler to the main thread).
  TEvent OnTerminate;

  // Counts of what the thread did (tests and benchmarks).
  int PassCount() const { return fPassCount.load(); }
  int SweepCount() const { return fSweepCount.load(); }

 protected:
  virtual void Execute();

 private:
  friend class TScanThreadPeer;
  bool StopRequested() const;
  void CheckAlarmReset();
  void ScanLoop();
  TScanResult ScanSystem(TQMScanMode aType);
  TScanResult ScanBattery(TBattery* aBattery, TQMScanMode aType);
  void ClearUserZScanRequests();
  bool ScanString(TBattery_string* aString, TQMScanMode aType);
  bool ScanStringNonSequential(TBattery_string* aString);
  void MarkDCMCellsMeasuring(TBattery_string* aString, int aIndex);
  // Cells still in the measuring colour when a pass ends (stopped or cancelled before their DCM was
  // read, or a read that failed) get the colour of their state back, so that none stays "being
  // measured" while nothing measures it.
  void RestoreMeasuringCells();
  bool MeasureCellVoltage(TCell_panel* aCell);
  bool voltage_in_alarm(TBattery_string* aString, int aIndex, const std::array<double, 4>& aVoltages) const;
  void SetCellVoltage(TCell_panel* aCell, double aVolts);
  bool MeasureCellOhmic(TCell_panel* aCell);
  bool CheckCellContinue(TCell_panel* aCell);
  bool ZScanCancelled(TBattery_string* aString);
  bool ScanSystemCurrents();
  void ReadStringCurrent(TBattery_string* aString);
  void ReadStringTemperatures(TBattery_string* aString);
  void UpdateStringThermalState(TBattery_string* aString);
  int CellThermalState(TCell_panel* aCell, TBattery_string* aString, double aHysteresis, double aTemperature) const;
  void DischargeVoltageLoop();
  void RecheckAlarmedCells(TBattery_string* aString);
  bool CommsCheckDue(TBattery_string* aString, TQMScanMode aType) const;
  // Some string disabled by the system is still within the hour in which it is checked again.
  bool LostStringsAwaitCheck() const;
  void HandleScanException(const std::exception& E);
  bool ChargeActive() const;
  void PostEvent(TSystemEvent aEvent, int64_t aLParam = 0, std::unique_ptr<plat::MessagePayload> aPayload = nullptr);
  void PostAlive();
  void PostRecording(int aCode, std::unique_ptr<plat::MessagePayload> aPayload = nullptr);

  // Surveillance recording (uScanRecording.cpp).
  struct TRecording;
  void RecordingLoop();

  TQMConfig& fConfig;
  TBms* fBms;
  TQMSystem& fSystem;
  IScanControl& fControl;
  std::unique_ptr<TScanController> fController;
  plat::TTick fLastDischargeVScan;
  std::atomic<bool> fDoScanException{false};

  mutable std::mutex fParentLock;
  std::shared_ptr<plat::IMessageSink> fParentHandle;

  std::thread fThread;
  std::atomic<bool> fTerminated{false}, fFinished{false};
  std::mutex fWakeLock;
  std::condition_variable fWake;
  std::atomic<int> fPassCount{0}, fSweepCount{0};
  // Bumped by Wake under fWakeLock; the idle thread waits until it differs from what it last saw.
  uint64_t fWakeCount = 0;
};
