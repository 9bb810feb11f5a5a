// The DCM loop start-up at every start of scanning: every control unit takes its address and
// reports its type and the number of DCMs behind it, which are checked against the configuration
// grid; every DCM reports its firmware version and type, from which its model and abilities
// follow; what changed goes back into "batconfig.cfg", and this year's history file is brought
// into line with the configuration.
//
// Runs on the thread that calls StartScanning (the main thread, also for remote starts) while the
// scan thread idles. The link commands go out with no lock held; the model changes (unit types,
// versions, models, options, ripple enable) under short write guards; the grid changes under the
// grid's lock, taken after the model's. The main window's callbacks decide at the decision points;
// a remote start calls none of them and never waits for an operator. A stop of scanning or of the
// program during the start-up ends it after the command in progress (whose waits the program's
// stop cuts short), with nothing written.

#include <string>
#include <vector>

#include "control/QMControl_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "platform/Format.h"

namespace {

// The cells of a configuration row: the model keeps a row's cell or probe beside its label.
constexpr int kObjectCol = gridcol::Celllbl;
constexpr int kDCMChannels = 4;
constexpr int kRippleKind = dcmOptRipple;

// The loop's port: the port cell of the first row; 0 (no port) when the grid has none.
int LoopPort(const TQMDataGrid& aGrid) {
  int32_t port = 0;
  return plat::TryStrToInt(aGrid.Cells(gridcol::PT, 1), port) ? port : 0;
}

}  // namespace

bool TQMControl::StartupStopped() const { return LinkStopRequested() || fScanState.load() == psStopRequested; }

void TQMControl::WriteChangedGrid() {
  auto gridLock = fGrid->Lock();
  if (!fGrid->Dirty()) return;
  try {
    CheckRunningGridMayBeSaved();
  } catch (const EGridFileError& e) {
    LogIndentedFmt(4, "The configuration file was not written: %s", std::string(e.what()));
    return;
  }
  fGrid->WriteToFile(fSettings.ConfigFile);
}

bool TQMControl::InitializeDCMLoop(bool aRemote) {
  fInitializedLoop = false;
  std::vector<int> failed;
  const int port = LoopPort(*fGrid);

  int ilaResult = 1;
  InitialiseLoopAddress(port, ilaResult);  // nothing answers a broadcast: the result says nothing

  int units = 0;
  {
    TModelReadGuard g;
    units = fSystem->ControlUnits().Count();
  }
  for (int n = units; n >= 1; --n) {
    {
      TModelReadGuard g;
      if (!fSystem->ControlUnits().Items(n - 1)) continue;
    }
    if (!aRemote && OnStartup_BeforeCheckCU) OnStartup_BeforeCheckCU();
    int dcmCount = 0, attempts = 2;
    SetUnitAddress(port, n, dcmCount, attempts);
    // Told to stop: the start-up ends here, with nothing written and nothing reported.
    if (StartupStopped()) return false;
    if (attempts != 0) {
      failed.push_back(n);
      continue;
    }
    if (!aRemote && OnStartup_AfterCheckCU) OnStartup_AfterCheckCU(n, dcmCount);
    RequestCUInfo(n);
    // A stop leaves the configuration file and the history file as they are.
    if (!CheckDCMCount(n, dcmCount, aRemote)) return false;
  }

  WriteChangedGrid();

  if (failed.empty()) {
    if (Check_DCM_Versions(aRemote) && !StartupStopped()) {
      fInitializedLoop = true;
      WriteChangedGrid();
    }
  } else {
    bool ignore = false;
    if (!aRemote && OnStartup_CUsInError) OnStartup_CUsInError(failed, ignore);
    for (int n : failed)
      LogIndentedFmt(4, "Start up initialisation failed : %s", plat::Format("CU %d - Set Unit Address failed", n));
    if (aRemote) throw ERemoteCommand("Error sending SUA to one or more CUs");
    if (ignore) {
      LogIndented(4, "Start up error ignored");
      fInitializedLoop = true;
    }
  }

  if (fInitializedLoop) {
    ++fInitializationCount;
    try {
      RenameHistoryFile();
    } catch (const std::exception& e) {
      LogException(e);
    }
  }
  return fInitializedLoop;
}

void TQMControl::RequestCUInfo(int aCUNo) {
  const int port = LoopPort(*fGrid);
  std::string typeText;
  int attempts = 2;
  const int type = RequestUnitType(port, aCUNo, 0, attempts, typeText);
  if (type != htControlUnit && type != htThermalController) return;
  if (attempts != 0) {
    LogFmt("Error requesting RTU from CU #%d", aCUNo);
  } else {
    const auto reported = static_cast<TControlUnitTypes>(type);
    bool differs = false;
    {
      TModelWriteGuard g;
      if (TControlUnit* unit = fSystem->ControlUnits().Items(aCUNo - 1); unit && unit->UnitType != reported) {
        unit->UnitType = reported;
        differs = true;
      }
    }
    if (differs) fGrid->SetControlUnitType(aCUNo, reported);
  }
  if (fInitializationCount == 0) {
    // The thermal warn output and the thermal alarm relay start cleared after the program starts.
    ClearVoltFreeContact(port, aCUNo, 0, 1, 14);
    ClearVoltFreeContact(port, aCUNo, 0, 1, 10);
  }
}

bool TQMControl::CheckDCMCount(int aCUNo, int aDCMCount, bool aRemote) {
  const int expected = fGrid->GetDCMCount(aCUNo);
  if (expected == aDCMCount) return true;
  LogFmt("Startup error: [CU #%d] Expected %d DCMs found %d", aCUNo, expected, aDCMCount);
  bool goOn = true;
  if (!aRemote && OnStartup_IncorrectDCMCount) OnStartup_IncorrectDCMCount(aCUNo, expected, aDCMCount, goOn);
  if (goOn) {
    LogFmt("User ignored incorrect DCM count on CU#%d (proceeding with system startup)", aCUNo);
    return true;
  }
  LogFmt("User aborted startup due to incorrect DCM count on CU#%d", aCUNo);
  return false;
}

bool TQMControl::Check_DCM_Versions(bool aRemote) {
  {
    TModelReadGuard g;
    if (fSystem->Batteries().Count() == 0) return false;
  }
  fAtexDcmFound = false;
  bool abort = false, asked = false, changed = false;
  int dcm3sCount = 0;
  if (!aRemote && OnStartup_BeforeCheckDCMVersion) OnStartup_BeforeCheckDCMVersion(0, 0);
  const int port = LoopPort(*fGrid);

  const int rows = fGrid->RowCount();
  for (int r = 1; r < rows && !abort; ++r) {
    TDataRow row(fGrid.get(), r);
    const THardwareType hardware = row.HardwareType();
    if (!row.AssignedToString() || (hardware != htDCMV && hardware != htDCMZ)) continue;
    auto* cell = static_cast<TCell_panel*>(fGrid->GetObject(kObjectCol, r));
    if (!cell) continue;
    int cu = 0, dcmNo = 0;
    TDCM* dcm = nullptr;
    std::string stored;
    {
      TModelReadGuard g;
      cu = cell->CUNo();
      dcmNo = cell->DCMNo();
      dcm = cell->DCM();
      stored = cell->DCMVersion();
    }

    if (row.Channel() == 1) {
      if (!aRemote && OnStartup_BeforeCheckDCMVersion) OnStartup_BeforeCheckDCMVersion(cu, dcmNo);
      std::string version, unitText;
      int versionResult = 2, typeResult = 2;
      RequestUnitVersion(port, cu, dcmNo, versionResult, version);
      RequestUnitType(port, cu, dcmNo, typeResult, unitText);
      if (StartupStopped()) return false;
      LogDebugFmt("Port:COM%d CU:%d DCM:%d - DCM Version: %s", port, cu, dcmNo, version);

      if (dcm) {
        TDCMModel model = dcm2;
        TDCMOptionSet options{dcmOptOhmic, dcmOptVoltage};
        {
          TModelReadGuard g;
          model = dcm->Model;
        }
        if (unitText == "3Z") {
          LogDebugFmt("Detected DCM3S unit at Port:COM%d CU:%d DCM:%d", port, cu, dcmNo);
          model = dcm3s;
          ++dcm3sCount;
        } else if (unitText == "4Z") {
          LogDebugFmt("Detected DCM5 unit at Port:COM%d CU:%d DCM:%d", port, cu, dcmNo);
          try {
            options = GetUnitOptions(port, cu, dcmNo, 1);
            model = DCM5;
          } catch (const EQMCommsException& e) {
            // The DCM keeps the model it had.
            LogFmt("Error: Sending GTU to CU %d DCM %d (%s)", cu, dcmNo, std::string(e.what()));
          }
        } else {
          LogDebugFmt("Detected DCM2 or 3 unit at Port:COM%d CU:%d DCM:%d", port, cu, dcmNo);
          model = dcm2;
        }
        {
          TModelWriteGuard g;
          dcm->Options = options;
          dcm->Model = model;
        }
        if (options.Contains(dcmOptAtex)) fAtexDcmFound = true;
      }

      // A version that could not be read is no change: the stored one is kept.
      if (versionResult == 0 && !version.empty() && version != stored) {
        if (!asked && !aRemote && OnStartup_DCMVersionChange)
          OnStartup_DCMVersionChange(cu, dcmNo, stored, version, abort);
        asked = true;
        if (abort) break;
        changed = true;
        // The four rows of this DCM take the new version; a row that is missing or belongs to
        // another DCM is left alone.
        TModelWriteGuard g;
        auto gridLock = fGrid->Lock();
        for (int k = 0; k < kDCMChannels && r + k < fGrid->RowCount(); ++k) {
          TDataRow channel(fGrid.get(), r + k);
          const THardwareType t = channel.HardwareType();
          if ((t != htDCMV && t != htDCMZ) || channel.CUNo() != cu || channel.DCMNo() != dcmNo ||
              channel.PortNumber() != row.PortNumber())
            continue;
          if (auto* c = static_cast<TCell_panel*>(fGrid->GetObject(kObjectCol, r + k)))
            if (c->CUNo() == cu && c->DCMNo() == dcmNo) c->SetDCMVersion(version);
          fGrid->SetCells(gridcol::Ver, r + k, version);
        }
      }
    }

    if (dcm) {
      TDCMOptionSet options;
      {
        TModelReadGuard g;
        if (dcm->Model == DCM5) options = dcm->Options;
      }
      row.SetOptions(options);
    }
  }

  if (fAtexDcmFound) {
    LogFmt("ATEX DCM unit detected (per-DCM ohmic scan rate limited to %d seconds)", fConfig->Timeouts().AtexDelay());
    if (fSchedule.VInterval.load() < 1) {
      Log("ATEX DCM has caused voltage scan interval to be set to hourly");
      ApplyVScanInterval(1);
    }
  }
  if (dcm3sCount > 0) LogFmt("Detected %d DCM-3S units on this loop", dcm3sCount);

  bool result = true;
  if (asked) {
    result = changed;
    if (changed) Log("Configuration file updated with new DCM version.");
  } else if (!aRemote && OnStartup_AfterCheckDCMVersions) {
    OnStartup_AfterCheckDCMVersions();
  }

  // Ripple is supervised on strings whose every cell can measure it.
  {
    TModelWriteGuard g;
    const TBatteryList& batteries = fSystem->Batteries();
    for (int b = 0; b < batteries.Count(); ++b) {
      TBattery* battery = batteries.Items(b);
      for (int s = 0; s < battery->StringCount(); ++s) {
        TBattery_string* string = battery->Strings(s);
        bool all = true;
        for (int c = 0; c < string->CellCount() && all; ++c) all = string->GetCells(c)->CanMeasure(kRippleKind);
        string->Ripple().SetEnabled(all);
      }
    }
  }
  return result;
}
