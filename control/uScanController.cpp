// Reading DCMs and control units for the scan thread, with the per-pass cache, read-error reports
// and the loop repair.

#include "control/uScanController.h"

#include "core/base/AlarmEvent.h"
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
#include "link/QMComms.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Format.h"

namespace {
// TryRepairDCMLoop uses this as its loop limit and also puts it into its log lines and the
// TLoopRepair payload, so the number announced and the number of tries stay equal when it changes.
constexpr int kRepairAttempts = 30;
// RequestOhmicData hands this to Pause after lrUnitTooWarm. The log text there carries its own 30,
// in seconds, so the two have to be changed together.
constexpr uint32_t kOverheatPauseMs = 30000;
}  // namespace

// Fills the gap up to the wanted unit with empty entries: asking an empty cache for unit 4 creates
// four. Zero and negative numbers land on index 0, the entry of unit 1. The entries sit behind
// unique_ptr, so a reference handed out earlier stays valid when the vector grows.
TCUData& TCUDataCache::Unit(int aCUNo) {
  const size_t index = static_cast<size_t>(aCUNo > 0 ? aCUNo - 1 : 0);
  while (fItems.size() <= index) fItems.push_back(std::make_unique<TCUData>());
  return *fItems[index];
}

// Clears the entries in place instead of emptying the vector. The valid flags drop to false, so
// the next probe of a unit causes a new read, while Count and references to the entries stay as
// they were.
void TCUDataCache::Reset() {
  for (auto& unit : fItems) unit->Reset();
}

// Now and Pause get working defaults, so the controller runs without its owner setting them. The
// default Pause sleeps its full time; an owner that needs to wake early has to replace it.
// Terminated and OnGetParentHandle start empty, which IsTerminated and Post test for.
TScanController::TScanController(TQMConfig& aConfig, TQMSystem& aSystem) : fConfig(aConfig), fSystem(aSystem) {
  Now = [] { return plat::Now(); };
  Pause = [](uint32_t ms) { plat::Sleep(ms); };
}

TScanController::~TScanController() = default;

// Asks for the sink again at each message and holds it by shared_ptr during the call, so the
// window may go away between two messages. Without a callback or a sink the payload is destroyed
// on return and the result is false. The callers here ignore the result: a missing window does not
// stop a read.
bool TScanController::Post(uint32_t aMsg, uint64_t aWParam, int64_t aLParam,
                           std::unique_ptr<plat::MessagePayload> aPayload) {
  if (!OnGetParentHandle) return false;
  std::shared_ptr<plat::IMessageSink> sink = OnGetParentHandle();
  return sink && sink->Post(aMsg, aWParam, aLParam, std::move(aPayload));
}

// Wider than IsTerminated, because it also sees a stop requested on the link. The error paths ask
// this before they log or report, since a command that fails during a stop looks like a real
// fault.
bool TScanController::Stopping() const { return IsTerminated() || LinkStopRequested(); }

// Begins a new pass. Until then a repeated request for the same unit or DCM is answered from these
// three fields without a link command. The two pointers are compared and not dereferenced. Zero
// stands for no unit, which works because units count from 1.
void TScanController::ResetCache() {
  fLastSVD = 0;
  fLastRVD = nullptr;
  fLastSnapshot = nullptr;
  ResetCurrentTempCache();
}

// Drops the analogue blocks alone: currents and temperatures are read again, while the remembered
// SVD and DCM reads stay.
void TScanController::ResetCurrentTempCache() { fCUCache.Reset(); }

// -----------------------------------------------------------------------------------------------
// Control-unit probes

double TScanController::GetDataForProbe(const TProbe& aProbe) {
  // The model build refuses such channels; a probe that got past it is still never read outside
  // its block.
  const int channel = aProbe.channel();
  // Tested before the cache is touched, so a bad channel neither creates an entry nor sends a
  // command. Channel 9 would otherwise index values[4], one past the end.
  if (channel < 1 || channel > 8) throw EQMCommsException(lrDCMDataIncorrect);
  // A command other than 1 counts as 2, here and in ReadCUAnalogBlock. The two tests must agree,
  // or a block would be kept in the other command's slot.
  const int command = aProbe.ctrl_command() == 1 ? 1 : 2;
  TCUData::TSlot& slot = fCUCache.Unit(aProbe.ctrl()).Commands[command - 1];
  if (!slot.valid) {
    // A failed read throws before valid is set, so the slot stays open and the next probe of this
    // unit tries again.
    ReadCUAnalogBlock(aProbe, slot.values);
    slot.valid = true;
  }
  // Both halves of the channel range fall on the same four positions, because the control command
  // has already chosen the block: channel 6 gives values[1], just as channel 2 does.
  return channel <= 4 ? slot.values[channel - 1] : slot.values[channel - 5];
}

void TScanController::ReadCUAnalogBlock(const TProbe& aProbe, std::array<double, 4>& aValues) {
  int result = 2;
  TLinkValues values{};
  if (aProbe.ctrl_command() == 1)
    RequestVoltageData(aProbe.port(), aProbe.ctrl(), aProbe.unit_number(), result, values, aProbe.version());
  else
    RequestExtraData(aProbe.port(), aProbe.ctrl(), values, result);
  // The caller's array is written after this check, so a failed read leaves it as it was.
  if (result != lrOK) throw EQMCommsException(result);
  aValues = values;
}

// -----------------------------------------------------------------------------------------------
// Voltages

int TScanController::SVD(int aPortNo, int aCUNo) {
  // The DCMs of a unit share one SVD, so the second DCM of unit 3 sends nothing when it follows
  // the first. Just the latest unit is remembered: the order 3, 4, 3 sends three commands.
  if (fLastSVD == aCUNo) {
    LogDebugFmt("SVD: Same CU (%d) so not sending new SVD", aCUNo);
    return lrOK;
  }
  LogDebugFmt("SVD: Different CU (%d), sending command..", aCUNo);
  int result = lrOK;
  bool failedBefore = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    result = 2;
    SnapshotVoltageData(aPortNo, aCUNo, result);
    if (result == lrOK || Stopping()) break;
    failedBefore = true;
    LogAtLevelFmt(TQMLogConfig::llNotice, "%s failed to CU %d (%d attempts)", std::string("SVD"), aCUNo, 2);
    // A missing loopback needs the repair before another try; other errors go straight to the
    // second attempt. When the repair follows the second attempt, result stays lrNoLoopBack even
    // if the loop healed, since no SVD was sent afterwards.
    if (result == lrNoLoopBack) {
      if (!TryRepairDCMLoop(aPortNo, aCUNo, result)) {
        LogDebug("SVD: Could not re-establish comms with SUA");
        break;
      }
      LogDebug("SVD: Comms re-established will attempt SVD again");
    }
  }
  if (result != lrOK) {
    if (!Stopping()) LogErrorCode(result, "Sending SVD (%d attempts) to CU (%d)", {2, aCUNo});
  } else {
    // Set on success alone. After a failure the field still names the earlier unit, so the next
    // call for this one sends the command again.
    fLastSVD = aCUNo;
    if (failedBefore) LogAtLevelFmt(TQMLogConfig::llNotice, "%s successful CU %d", std::string("SVD"), aCUNo);
    LogDebug("SVD: Successful (no error returned)");
  }
  return result;
}

bool TScanController::RequestSnapshot(TDCM& aDCM) {
  if (fLastSnapshot == &aDCM) return true;
  bool failedBefore = false;
  std::string name;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Other SVD errors do not end the call; the read below goes ahead and its own result decides.
    // lrNoLoopBack ends it without ReportReadError, because SVD has already run the repair. On the
    // second attempt an SVD that succeeded is answered from fLastSVD, so just the read is
    // repeated.
    if (SVD(aDCM.PortNo, aDCM.CUNo) == lrNoLoopBack) return false;
    int result = 2;
    TSnapshotResult snapshot;
    bool gsd = false;
    {
      // The command test and the copy share one short read lock, which is released before the link
      // exchange so that the model is not blocked while the DCM answers.
      TModelReadGuard g;
      gsd = aDCM.HasCommand(dcmcmd::GSD);
      snapshot = aDCM.Data;
    }
    TLinkValues voltages{};
    if (gsd) {
      name = "GSD";
      try {
        ReadSnapshotBlock(aDCM.PortNo, aDCM.CUNo, aDCM.Number, snapshot, 2, 3);
        result = lrOK;
      } catch (const EQMCommsException& e) {
        result = e.ErrorNo;
      }
    } else {
      name = "RSD";
      ReadSnapshotData(aDCM.PortNo, aDCM.CUNo, aDCM.Number, result, voltages, aDCM.Version);
    }
    if (result == lrOK) {
      {
        // Three fields are copied, not the whole snapshot. It began as a copy of aDCM.Data taken
        // before the exchange, and storing it whole would put older values back into other fields
        // such as Ohmic. An RSD brings the voltages alone.
        TModelWriteGuard g;
        if (gsd) {
          aDCM.Data.Voltage = snapshot.Voltage;
          aDCM.Data.Temp = snapshot.Temp;
          aDCM.Data.Ripple = snapshot.Ripple;
        } else {
          aDCM.Data.Voltage.values = voltages;
        }
      }
      fLastSnapshot = &aDCM;
      if (failedBefore)
        LogAtLevelFmt(TQMLogConfig::llNotice, "%s successful CU %d DCM %d", name, aDCM.CUNo, aDCM.Number);
      return true;
    }
    if (Stopping()) break;
    failedBefore = true;
    LogErrorCode(result, "%s failed to CU %d DCM %d (%d attempts)", {name, aDCM.CUNo, aDCM.Number, 2});
    // False means that another attempt has no point: a stop, or a loop that could not be healed. A
    // healed loop and other error codes give true and lead to the next attempt.
    if (!ReportReadError(aDCM, result, smVoltage)) break;
    if (IsTerminated()) break;
  }
  return false;
}

bool TScanController::MeasureVoltage(TDCM& aDCM, bool aForceScan) {
  if (fLastRVD == &aDCM && !aForceScan) return true;
  bool ok = false, failedBefore = false;
  TLinkValues values{};
  for (int attempt = 1; attempt <= 2 && !ok; ++attempt) {
    int result = 2;
    try {
      RequestVoltageData(aDCM.PortNo, aDCM.CUNo, aDCM.Number, result, values, aDCM.Version);
    } catch (const EQMCommsException& e) {
      // The link reports a failure through result or by an exception. Both end up in result, so
      // one path below logs, reports and repairs.
      result = e.ErrorNo;
    }
    if (result == lrOK) {
      ok = true;
      fLastRVD = &aDCM;
      break;
    }
    if (Stopping()) break;
    failedBefore = true;
    LogErrorCode(result, "%s failed to CU %d DCM %d (%d attempts)", {std::string("RVD"), aDCM.CUNo, aDCM.Number, 2});
    if (!ReportReadError(aDCM, result, smVoltage)) break;
    if (IsTerminated()) break;
  }
  {
    TModelWriteGuard g;
    // A failed read, also one cut short by a stop, stores zeros so that an earlier voltage does
    // not pass for a new one. RequestSnapshot differs: it leaves the record untouched on failure.
    aDCM.Data.Voltage.values = ok ? values : TLinkValues{};
  }
  if (ok && failedBefore)
    LogAtLevelFmt(TQMLogConfig::llNotice, "%s successful CU %d DCM %d", std::string("RVD"), aDCM.CUNo, aDCM.Number);
  return ok;
}

// -----------------------------------------------------------------------------------------------
// Ohmic values

int TScanController::SetOhmicMode(TDCM& aDCM, int aValue) {
  LogDebugFmt("SSF: Setting ohmic mode on CU%d DCM%d to %s", aDCM.CUNo, aDCM.Number, fConfig.General().OhmicMode());
  int result = lrOK;
  SetOhmicFrequency(aDCM.PortNo, aDCM.CUNo, aDCM.Number, 2, static_cast<uint16_t>(aValue), result);
  if (result != lrOK) {
    if (!Stopping())
      LogErrorCode(result, "%s failed to CU %d DCM %d (%d attempts)", {std::string("SSF"), aDCM.CUNo, aDCM.Number, 2});
    return result;
  }
  // Read back because an accepted SSF does not prove that the DCM took the value. If 225 was sent
  // and another number comes back, the result is lrDCMDataIncorrect and RequestOhmicData counts
  // the attempt as failed without measuring.
  const int value = GetOhmicFrequency(aDCM.PortNo, aDCM.CUNo, aDCM.Number, 2, result);
  if (result == lrOK && value != aValue) {
    LogErrorFmt("GSF: Failure unexpected value returned from CU%d DCM%d", aDCM.CUNo, aDCM.Number);
    return lrDCMDataIncorrect;
  }
  return result;
}

bool TScanController::RequestOhmicData(TDCM& aDCM, int aChIdx) {
  const int timeout = fConfig.Timeouts().RZD();
  TDCMCommand command;
  plat::TTick lastZScan;
  {
    TModelReadGuard g;
    command = aDCM.GetZCmd();
    lastZScan = aDCM.LastZScan;
  }
  const std::string name = DcmCommandName(command);
  bool ok = false, failedBefore = false;
  double value = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Attempts 1 and 2 log their failure as a warning, since another try may still succeed; the
    // third logs it as an error.
    const TQMLogConfig::TLevel level = attempt < 3 ? TQMLogConfig::llWarn : TQMLogConfig::llError;
    const plat::TTick now = plat::TTick::Now();
    LogDebugFmt("Time since last ohmic on CU %d DCM %d = %.3f ms", aDCM.CUNo, aDCM.Number,
                now.DaysSince(lastZScan) * plat::MSecsPerDay);
    {
      TModelWriteGuard g;
      // Zeroed before the command goes out, so a failure leaves 0 and not the previous value. The
      // new value is stored after the loop. The index counts from 0 but the link calls take the
      // cell from 1: index 2 asks for cell 3.
      aDCM.Data.Ohmic[aChIdx] = 0;
      aDCM.LastZScan = now;
    }
    lastZScan = now;
    LogDebugFmt("Sending ohmic request to CU %d DCM %d attempt %d", aDCM.CUNo, aDCM.Number, attempt);
    int result = lrOK;
    if (command == dcmcmd::GZH) {
      const auto& general = fConfig.General();
      // GZH needs its frequency set first, so this is repeated at each attempt, with 225 when the
      // configuration sets none. If it fails, the measurement is skipped and the code takes the
      // same report and retry path as a failed read.
      result = SetOhmicMode(aDCM, general.OhmicModeSet() ? general.OhmicModFreq() : 225);
    }
    if (result == lrOK) {
      if (command == dcmcmd::GZH || command == dcmcmd::RZN) {
        try {
          value = command == dcmcmd::GZH
                      ? ReadOhmicValueGZH(aDCM.PortNo, aDCM.CUNo, aDCM.Number, -1, 1, aChIdx + 1)
                      : RequestOhmicValueRZN(aDCM.PortNo, aDCM.CUNo, aDCM.Number, -1, 1, aChIdx + 1);
        } catch (const EQMCommsException& e) {
          result = e.ErrorNo;
        }
      } else {
        result = 1;
        // The leading :: reaches the link function. Without it the name would find this class's
        // own method, which hides the global one.
        value = ::RequestOhmicData(aDCM.PortNo, aDCM.CUNo, aDCM.Number, timeout, result, aDCM.Version, aChIdx + 1);
      }
      if (result != lrOK && !Stopping())
        LogErrorCode(result, "%s failed to CU %d DCM %d (%d attempts)", {name, aDCM.CUNo, aDCM.Number, attempt},
                     level);
    }
    if (result == lrOK) {
      ok = true;
      break;
    }
    if (Stopping()) break;
    failedBefore = true;
    if (!ReportReadError(aDCM, result, smOhmic)) break;
    // Rests after the third attempt too, so the next command, whoever sends it, also waits.
    // IsTerminated is asked right after, so a pause cut short by a stop does not lead to another
    // try.
    if (result == lrUnitTooWarm) {
      LogErrorFmt("DCM overheat code received, sleeping for %d seconds", 30);
      Pause(kOverheatPauseMs);
    }
    if (IsTerminated()) break;
  }
  if (ok) {
    if (failedBefore)
      LogAtLevelFmt(TQMLogConfig::llWarn, "%s successful CU %d DCM %d", name, aDCM.CUNo, aDCM.Number);
    TModelWriteGuard g;
    aDCM.Data.Ohmic[aChIdx] = value;
  }
  return ok;
}

// -----------------------------------------------------------------------------------------------
// Errors, loop repair, strings of a control unit

bool TScanController::ReportReadError(const TDCM& aDCM, int aErrorNo, int aScanType) {
  if (Stopping()) return false;
  TCellReadError error{aDCM.PortNo, aDCM.CUNo, aDCM.Number, aErrorNo, aScanType};
  if (aScanType == smVoltage) {
    // Trouble with building or writing the log text must not keep the event below from reaching
    // the window.
    try {
      LogIndentedFmt(5, "%s - error %d returned by CU %d DCM %d", CommsErrorText(aErrorNo), aErrorNo, aDCM.CUNo,
                     aDCM.Number);
    } catch (const std::exception& e) {
      LogError(e.what());
    }
  }
  Post(WM_SYSTEM_EVENT, seCellReadError, 0, plat::MakePayload(error));
  // The return value says whether another attempt makes sense. On lrNoLoopBack the whole repair
  // runs inside this call, so it can last for many link exchanges.
  return aErrorNo == lrNoLoopBack ? TryRepairDCMLoop(aDCM.PortNo, aDCM.CUNo, aErrorNo) : true;
}

bool TScanController::TryRepairDCMLoop(int aPortNo, int aCUNo, int /*aErrorNo*/) {
  LogAtLevelFmt(TQMLogConfig::llNotice, "Attempting to heal broken fiber: SUA to CU %d (will make %d attempts)", aCUNo,
                kRepairAttempts);
  // The window learns it at once, not once the healing is over (a minute and more at the usual
  // SUA rest): the unit's cells are not read from now on, and the loop is being healed. The attempts
  // run here, on the scan thread: no other cell is read meanwhile either.
  SetLoopLost(aPortNo, aCUNo, true);
  PostLoopRepair(aPortNo, aCUNo, lsHealing);
  // One attempt at a time, so that a thread told to end stops within one attempt (the link keeps
  // the SUA gap between them).
  int result = lrNoLoopBack;
  for (int attempt = 1; attempt <= kRepairAttempts; ++attempt) {
    int count = 0;
    result = 1;
    SetUnitAddress(aPortNo, aCUNo, count, result);
    // The stop is asked after the exchange: at least one SUA is sent, and an answer that arrives
    // together with a stop still counts as healed.
    if (result == lrOK || Stopping()) break;
  }
  const bool healed = result == lrOK;
  // A repair cut short by a stop proves nothing about the loop: its strings stay as they are.
  if (!healed && !Stopping()) {
    LogErrorCode(result, "SUA fail after %d attempts", {kRepairAttempts});
    SetCUStringsEnabled(aCUNo, false);
  }
  // Disabled strings keep their cells grey; the others are read again. The window hears the end of
  // the healing once the model says how it ended: never a moment with the unit neither healed nor
  // disabled.
  SetLoopLost(aPortNo, aCUNo, false);
  PostLoopRepair(aPortNo, aCUNo, healed ? lsHealed : lsGivenUp);
  return healed;
}

// One lock spans the walk, so readers see the marks change together. The call that clears must
// name the same port and unit as the one that set, or cells would keep the mark the other branch
// gave them.
void TScanController::SetLoopLost(int aPortNo, int aCUNo, bool aLost) {
  TModelWriteGuard g;
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      TBattery_string* string = battery->Strings(s);
      for (int c = 0; c < string->CellCount(); ++c) {
        TCell_panel* cell = string->GetCells(c);
        if (!cell) continue;
        if (cell->PortNo() == aPortNo && cell->CUNo() == aCUNo)
          cell->SetLoopLost(aLost);
        else
          cell->SetReadingHeld(aLost);
      }
    }
  }
}

void TScanController::PostLoopRepair(int aPortNo, int aCUNo, TLoopRepairStage aStage) {
  Post(WM_SYSTEM_EVENT, seCUError, aCUNo, plat::MakePayload(TLoopRepair{aPortNo, aCUNo, kRepairAttempts, aStage}));
}

// Both callers hold the model write lock, which keeps the record in step with the string's state.
// A string without a publishing callback or without a battery gets no record.
void TScanController::PublishCommsAlarm(TBattery_string& aString, int aCUNo, bool aLost) {
  if (!aString.SaveAndPublishAlarm) return;
  const TAlarmStringSource source = aString.AlarmSource();
  if (!source.HasBattery) return;
  std::unique_ptr<TAlarmEvent> event;
  if (aLost)
    event = std::make_unique<TAlarmStartEvent>();
  else
    event = std::make_unique<TAlarmEndEvent>();
  event->AlarmType = std::string(alarmcode::COM);
  event->BatteryLabel = source.BatteryLabel;
  event->BatteryNo = source.BatteryNo;
  event->StringLabel = source.StringLabel;
  event->StringNo = source.StringNo;
  // The record concerns a unit and not a cell, so the cell fields carry the unit's number: unit 7
  // gives "CU 7" and probe number 7, in the start and in the end record alike.
  event->CellLabel = plat::Format("CU %d", aCUNo);
  event->ProbeNumber = aCUNo;
  const plat::TMoment now = plat::TMoment::Now();
  event->SetTime(SecondsSinceStart(now.Local()), now);
  try {
    aString.SaveAndPublishAlarm(std::move(event));
  } catch (const std::exception& e) {
    // The record is a help; the strings' state is what counts.
    LogException(e);
  }
}

void TScanController::SetCUStringsEnabled(int aCUNo, bool aEnable) {
  // Collected under the lock and posted after it is released, as numbers, so the receiver looks
  // the string up for itself.
  std::vector<TModelRef> changed;
  {
    TModelWriteGuard g;
    for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
      TBattery* battery = fSystem.Batteries().Items(b);
      for (int s = 0; s < battery->StringCount(); ++s) {
        TBattery_string* string = battery->Strings(s);
        // A string counts as belonging to the unit of its first cell; one without a first cell is
        // skipped.
        TCell_panel* first = string->GetCells(0);
        if (!first || first->CUNo() != aCUNo) continue;
        // A lost loop is recorded like an alarm (event store, central server), once per loss.
        const bool lostBefore = string->disabled() && !string->UserDisabled();
        if (aEnable) {
          string->EnableAllCells();
          LogIndentedFmt(5, "System re-enabled %S %S", battery->GetBatteryName(true), string->GetStringName(true));
          changed.push_back(TModelRef{string->BatteryNo(), string->string_id(), 0});
          if (lostBefore) PublishCommsAlarm(*string, aCUNo, false);
        } else {
          string->disable_all_cells();
          LogFmt("System disabled %S %S", battery->GetBatteryName(true), string->GetStringName(true));
          if (!lostBefore && !string->UserDisabled()) PublishCommsAlarm(*string, aCUNo, true);
        }
        // The statuses and the battery's communication flag follow at once, not at the next reading.
        string->UpdateStatus();
        battery->CheckPresentStatus();
      }
    }
  }
  for (const TModelRef& ref : changed) Post(WM_SYSTEM_EVENT, seCommsStringEnabled, 0, plat::MakePayload(ref));
  // Sent once per call, however many strings matched, whereas enabling sends one message per
  // string.
  if (!aEnable) Post(WM_SYSTEM_EVENT, seCUDisabled, aCUNo, nullptr);
}

void TScanController::RestartCommsAlarms() {
  TModelWriteGuard g;
  for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
    TBattery* battery = fSystem.Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      TBattery_string* string = battery->Strings(s);
      if (string->disabled() && !string->UserDisabled()) PublishCommsAlarm(*string, string->ctrl_number(), true);
    }
  }
}

void TScanController::CheckCommStatus(TBattery_string& lScanString) {
  const int count = lScanString.CellCount();
  for (int i = 0; i < count; ++i) {
    TCell_panel* cell = lScanString.GetCells(i);
    if (!cell || cell->UserDisabled()) continue;
    std::string batteryName;
    {
      TModelWriteGuard g;
      // Stamped before the exchange, so a check that fails counts as a check too.
      lScanString.SetLastCommsCheck(plat::TTick::Now());
      if (TBattery* battery = lScanString.ParentBattery()) batteryName = battery->GetBatteryName(true);
    }
    LogAtLevelFmt(TQMLogConfig::llNotice, "Attempting to re-establish communications (RVD) with %S %S..", batteryName,
                  lScanString.GetStringName(true));
    int result = 1;
    TLinkValues values{};
    RequestVoltageData(cell->PortNo(), cell->CUNo(), cell->DCMNo(), result, values, cell->DCMVersion());
    if (Stopping()) return;
    // One answering cell is enough: it re-enables the strings of its whole unit, which can be more
    // than this one, and ends the check. A missing loopback ends it as well. Other errors move on
    // to the next cell.
    if (result == lrOK) {
      SetCUStringsEnabled(cell->CUNo(), true);
      return;
    }
    if (result == lrNoLoopBack) {
      LogIndentedFmt(5, "%S %S still disabled by system", batteryName, lScanString.GetStringName(true));
      return;
    }
  }
}
