#pragma once
// TScanController: reads one DCM or one control unit for the scan thread. It picks the command the
// DCM's model supports, runs the attempts, keeps what was read within one pass (the four cells of a
// DCM and the probes of a control unit cost one command), reports read errors to the main window,
// tries to heal a broken loop (SUA) and disables or re-enables the strings of a control unit that
// stops or starts answering. While a loop is healed, the window knows it (seCUError) and the
// unit's cells show that they are not read.
//
// Threads and locks: used only on the scan thread, which owns it. Link commands run with no model
// lock held; the DCM's record and the strings are written under the model write lock, one DCM at a
// time. Messages to the window are posted with numbers (TCellReadError, TLoopRepair), never model pointers.
// The pauses (an overheated DCM, the repair's attempts) end early when Terminated() says so. A read
// that fails because scanning or the program is stopping is no fault of the loop: it is neither
// logged nor reported, and never disables a string.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Messages.h"

class TBattery_string;
class TDCM;
class TProbe;
class TQMConfig;
class TQMSystem;

// One control unit's analogue blocks: slot 0 for control command 1 (RVD of the unit), slot 1 for
// control command 2 (XTR). Each holds current 1, current 2, temperature 1, temperature 2.
struct TCUData {
  struct TSlot {
    std::array<double, 4> values{};
    bool valid = false;
  };
  std::array<TSlot, 2> Commands;
  void Reset() { Commands = {}; }
};

class TCUDataCache {
 public:
  // The unit with number n (from 1) at index n - 1, grown on demand.
  TCUData& Unit(int aCUNo);
  void Reset();
  int Count() const { return static_cast<int>(fItems.size()); }

 private:
  std::vector<std::unique_ptr<TCUData>> fItems;
};

class TScanController {
 public:
  using THandleNotify = std::function<std::shared_ptr<plat::IMessageSink>()>;

  TScanController(TQMConfig& aConfig, TQMSystem& aSystem);
  ~TScanController();
  TScanController(const TScanController&) = delete;
  TScanController& operator=(const TScanController&) = delete;

  void ResetCache();
  void ResetCurrentTempCache();

  // The probe's value from its control unit's analogue block (read once per cache reset). Raises
  // EQMCommsException on a link failure and for a probe channel outside 1 to 8.
  double GetDataForProbe(const TProbe& aProbe);
  bool RequestSnapshot(TDCM& aDCM);
  bool MeasureVoltage(TDCM& aDCM, bool aForceScan);
  bool RequestOhmicData(TDCM& aDCM, int aChIdx);
  int SVD(int aPortNo, int aCUNo);
  // Heals a loop that returned nothing (30 SUA attempts); a failure disables the unit's strings.
  // The window hears of the start and of the end, and the unit's cells show meanwhile that they are
  // not read. True when the unit answers again.
  bool TryRepairDCMLoop(int aPortNo, int aCUNo, int aErrorNo);
  void CheckCommStatus(TBattery_string& lScanString);

  bool ReportReadError(const TDCM& aDCM, int aErrorNo, int aScanType);
  void SetCUStringsEnabled(int aCUNo, bool aEnable);
  // A new "COM" record for every string that the link lost: the operator's reset of all alarms
  // ended the old one while the unit still does not answer.
  void RestartCommsAlarms();
  void ReadCUAnalogBlock(const TProbe& aProbe, std::array<double, 4>& aValues);
  int SetOhmicMode(TDCM& aDCM, int aValue);

  // The window that receives the system events; none: nothing is posted.
  THandleNotify OnGetParentHandle;
  // True when the owning thread is told to end or scanning to stop: the pauses and the loop repair
  // stop early.
  std::function<bool()> Terminated;
  // Pauses the scan thread (ms); the thread supplies one that wakes when it is told to end.
  std::function<void(uint32_t aMilliseconds)> Pause;
  // The wall clock that names the events the controller builds (the ATEX rest and the comms checks
  // are timed on the monotonic clock).
  std::function<TDateTime()> Now;

  // What the last pass read (tests).
  int LastSVD() const { return fLastSVD; }

 private:
  bool Post(uint32_t aMsg, uint64_t aWParam, int64_t aLParam, std::unique_ptr<plat::MessagePayload> aPayload);
  // Marks the cells of a control unit as not read (aLost) while its loop is healed, or no longer,
  // and every other cell as held (nothing else is read while the loop is healed).
  void SetLoopLost(int aPortNo, int aCUNo, bool aLost);
  // Tells the window how the healing of a unit's loop stands (seCUError).
  void PostLoopRepair(int aPortNo, int aCUNo, TLoopRepairStage aStage);
  // The start (aLost) or end of a string's "COM" record: its control unit stopped or started answering.
  void PublishCommsAlarm(TBattery_string& aString, int aCUNo, bool aLost);
  bool IsTerminated() const { return Terminated && Terminated(); }
  // Scanning or the program is stopping (the link refuses further exchanges once the program stops).
  bool Stopping() const;

  TCUDataCache fCUCache;
  TQMConfig& fConfig;
  TQMSystem& fSystem;
  int fLastSVD = 0;
  const TDCM* fLastRVD = nullptr;
  const TDCM* fLastSnapshot = nullptr;
};
