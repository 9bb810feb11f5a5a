// Surveillance recording on the scan thread: every cell voltage, current and temperature, sweep
// after sweep, into the recording file (the configuration grid rotated as its header, then one block
// of seven rows per completed sweep). A sweep stopped midway writes nothing.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "control/uScanController.h"
#include "control/uScanThread.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "link/RelayList.h"
#include "platform/Format.h"

namespace {

// Marks a value that was not read in this sweep. The two tests below use limits well above it
// instead of comparing doubles for equality. A value of -1500 passes ReadValue, used for currents
// and temperatures, but fails ReadVoltage.
constexpr double kNotRead = -9999.0;
constexpr int kRecordingRows = 7;
// The index is the row number that sweep passes to SetCells. Sweep leaves rows 4 and 5 empty, and
// row 6, labelled "Blank", receives the ripple.
const std::array<const char*, kRecordingRows> kRowLabels = {"Date/time", "Current", "Temp", "Volt",
                                                           "Imp",       "Hydgn",   "Blank"};

// One shape serves units and DCMs. In a unit's record the first two entries of V and R come from
// its voltage command and the last two from its extra data; in a DCM's record V holds the four
// cell voltages. The active flag outlives a sweep and decides who is asked.
struct TDCMRecord {
  bool active = false;
  std::array<double, 4> V{kNotRead, kNotRead, kNotRead, kNotRead};
  std::array<double, 4> R{kNotRead, kNotRead, kNotRead, kNotRead};
  std::array<double, 4> T{};
  double Ripple = 0;
  std::string HWVersion;
  bool read = false;  // answered in this sweep
};

bool ReadValue(double v) { return v > -9000; }
bool ReadVoltage(double v) { return v > -1000; }

// Succeeds when the number uses up the whole text: "12" passes, while "12a" fails because 2
// characters were used out of 3. Empty text and numbers too large for int throw inside stoi and
// give false. Use aValue after true alone, since "12a" has already stored 12.
bool ToInt(const std::string& aText, int& aValue) {
  try {
    size_t used = 0;
    aValue = std::stoi(aText, &used);
    return used == aText.size();
  } catch (const std::exception&) {
    return false;
  }
}

// The value of a control-unit probe channel from the unit's record.
double ChannelValue(const TDCMRecord& aUnit, int aChannel) {
  // Mirrors the order in which sweep stores a unit's answers: two values in V, then two in R, for
  // each of its two commands. Channel 4 is R[1], channel 5 is V[2] and channel 8 is R[3].
  switch (aChannel) {
    case 1: case 2: return aUnit.V[static_cast<size_t>(aChannel - 1)];
    case 3: case 4: return aUnit.R[static_cast<size_t>(aChannel - 3)];
    case 5: case 6: return aUnit.V[static_cast<size_t>(aChannel - 3)];
    case 7: case 8: return aUnit.R[static_cast<size_t>(aChannel - 5)];
    default: return 0;
  }
}

}  // namespace

// Holds the state of one recording. It lives on the stack of RecordingLoop, whose lambdas share it
// by reference, so each recording begins with a fresh table and counters.
struct TScanThread::TRecording {
  explicit TRecording(bool aUTF8) : grid(aUTF8) {}
  TQMDataGrid grid;
  // A unit number that the grid does not use has an empty inner vector, so its size must be tested
  // before record 0 is touched. The sizes are set in start and stay fixed afterwards, which keeps
  // references to records valid.
  std::vector<std::vector<TDCMRecord>> hw;  // [CU number - 1][0 = the unit, n = DCM n]
  std::vector<int> ports;
  // The place where probeNextUnit stopped last, kept between calls so that successive probes go
  // round the table.
  size_t probeCU = 0, probeRec = 0;
  // The recording is a record: each sweep's start names its rows, named after the sweep before it
  // (never before it, whatever the wall clock did since).
  plat::TTimeline sweeps;
  plat::TMoment sweepStart;
  plat::TTick sweepTick, noticeTick;  // time the period between sweeps and the notices
  int cuReadCount = 0, dcmReadCount = 0, total = 0, dcmCount = 0;
  // True once a unit or DCM has answered in the current sweep. It delays probing in waitTick; when
  // false, the main loop probes directly after the sweep.
  bool newDataReady = false;
  std::string filename;

  // Null means that the number lies outside the table, and callers treat it as nothing read. DCM
  // number 0 finds the unit's own record.
  TDCMRecord* Find(int aCUNo, int aDCMNo) {
    if (aCUNo < 1 || static_cast<size_t>(aCUNo) > hw.size()) return nullptr;
    auto& unit = hw[static_cast<size_t>(aCUNo - 1)];
    if (aDCMNo < 0 || static_cast<size_t>(aDCMNo) >= unit.size()) return nullptr;
    return &unit[static_cast<size_t>(aDCMNo)];
  }
  // T and Ripple keep their last values here, so code that uses them has to test read first.
  void ClearReadings() {
    for (auto& unit : hw)
      for (auto& r : unit) {
        r.V.fill(kNotRead);
        r.R.fill(kNotRead);
        r.read = false;
      }
  }
  // Emptying the columns keeps a value that is missing in the next sweep from repeating the last
  // one. Call it after the grid has been written, since it discards the block and the readings.
  void ResetRows() {
    grid.SetRowCount(kRecordingRows);
    for (int r = 0; r < kRecordingRows; ++r) {
      for (int c = 1; c < grid.ColCount(); ++c) grid.SetCells(c, r, "");
      grid.SetCells(0, r, kRowLabels[static_cast<size_t>(r)]);
    }
    ClearReadings();
  }
};

void TScanThread::RecordingLoop() {
  TRecording rec(UTF8.load());
  auto stopRequested = [this] {
    return Terminated() || fControl.RecordingState() == psStopRequested || fControl.ScanState() != psRunning;
  };

  // The next inactive record after the saved position; false when every record is active.
  auto advance = [&rec] {
    // Steps to the next record of the unit, then to record 0 of the next used unit, and wraps
    // round. If unit 1 has records 0 to 2 and unit 4 has record 0 alone, the order is 1/0, 1/1,
    // 1/2, 4/0 and 1/0 again.
    if (rec.hw.empty()) return;
    if (rec.probeCU < rec.hw.size() && rec.probeRec + 1 < rec.hw[rec.probeCU].size()) {
      ++rec.probeRec;
      return;
    }
    rec.probeRec = 0;
    // Control-unit numbers that the grid does not use have no records: they are stepped over.
    for (size_t i = 0; i < rec.hw.size(); ++i) {
      rec.probeCU = (rec.probeCU + 1) % rec.hw.size();
      if (!rec.hw[rec.probeCU].empty()) return;
    }
  };
  auto probeNextUnit = [&] {
    size_t total = 0;
    for (const auto& unit : rec.hw) total += unit.size();
    if (total == 0) return;
    bool found = false;
    // The bound ends the search when no record is inactive, and then nothing is sent. Because it
    // steps before it looks, a record that failed last time has its next turn after the other
    // inactive ones.
    for (size_t i = 0; i <= total && !found; ++i) {
      advance();
      if (rec.probeCU < rec.hw.size() && rec.probeRec < rec.hw[rec.probeCU].size() &&
          !rec.hw[rec.probeCU][rec.probeRec].active)
        found = true;
    }
    if (!found) return;
    PostRecording(5);
    const int cuNo = static_cast<int>(rec.probeCU) + 1;
    const int port = rec.ports[rec.probeCU];
    TDCMRecord& unit = rec.hw[rec.probeCU][0];
    int result = 1;
    TLinkValues values{};
    // The unit is asked first even when a DCM is the target: without its answer the DCM is not
    // tried. The answer also makes the unit active, which sweep requires before it looks at the
    // unit's DCMs.
    RequestVoltageData(port, cuNo, 0, result, values, unit.HWVersion);
    if (result != lrOK) return;
    unit.active = true;
    if (rec.probeRec == 0) return;
    result = 1;
    SnapshotVoltageData(port, cuNo, result);
    if (result != lrOK) return;
    TDCMRecord& dcm = rec.hw[rec.probeCU][rec.probeRec];
    result = 1;
    RequestVoltageData(port, cuNo, static_cast<int>(rec.probeRec), result, values, dcm.HWVersion);
    if (result == lrOK) dcm.active = true;
  };

  auto reportCUError = [&](int aCUNo, int aCode) {
    if (aCode == lrOK) return;
    LogIndentedFmt(5, "%s - error %d returned by CU %d", GetCommsErrorText(aCode, true), aCode, aCUNo);
    // Just a lost loopback takes the unit out of the following sweeps. After other errors it is
    // asked again next time. An inactive unit comes back through probeNextUnit.
    if (aCode == lrNoLoopBack) rec.hw[static_cast<size_t>(aCUNo - 1)][0].active = false;
  };
  auto reportDCMError = [&](int aCUNo, int aDCMNo, int aCode) {
    THWCmdError error;
    error.CU = aCUNo;
    error.DCM = aDCMNo;
    PostRecording(4, plat::MakePayload(error));
    LogIndentedFmt(5, "%s - error %d returned by CU %d, DCM %d", GetCommsErrorText(aCode, true), aCode, aCUNo, aDCMNo);
    auto& unit = rec.hw[static_cast<size_t>(aCUNo - 1)];
    int result = 1;
    // A new snapshot command shows whether the unit still responds. If it fails, the unit's DCMs
    // all become inactive; if it works, the named DCM does so for lrNoLoopBack alone. Record 0
    // stays active, so the unit's own values are still read.
    SnapshotVoltageData(rec.ports[static_cast<size_t>(aCUNo - 1)], aCUNo, result);
    if (result != lrOK) {
      for (size_t d = 1; d < unit.size(); ++d) unit[d].active = false;
    } else if (aCode == lrNoLoopBack) {
      unit[static_cast<size_t>(aDCMNo)].active = false;
    }
  };

  // ---- start
  auto start = [&] {
    if (OnAfterRecordingStart) OnAfterRecordingStart();
    rec.probeCU = rec.probeRec = 0;
    rec.total = 0;
    rec.filename = fControl.RecordingFilename();
    fControl.CopyConfigGrid(rec.grid);
    const int lastFull = fControl.LastFullColumn();
    // Moves the seven columns before lastFull to 28 to 34, where the width of 36 set below keeps
    // them. With lastFull 42, columns 35 to 41 are copied. Source columns below 0 are skipped.
    if (lastFull > 0) {
      for (int r = 0; r < rec.grid.RowCount(); ++r)
        for (int k = 0; k < 7; ++k) {
          const int from = lastFull - 7 + k;
          if (from >= 0) rec.grid.SetCells(28 + k, r, rec.grid.Cells(from, r));
        }
    }
    rec.grid.SetColCount(36);

    // The hardware table from the grid rows.
    std::vector<std::string> cuVersions;
    for (int r = 1; r < rec.grid.RowCount(); ++r) {
      int cu = 0, dcm = 0, port = 0;
      // A row without a numeric unit and DCM is passed over silently. A bad port is logged
      // instead, because that row names hardware which it then fails to add to the table.
      if (!ToInt(rec.grid.Cells(2, r), cu) || !ToInt(rec.grid.Cells(3, r), dcm)) continue;
      if (cu < 1 || cu > 255 || dcm < 0 || dcm > 255) continue;
      if (!ToInt(rec.grid.Cells(1, r), port)) {
        LogError(plat::Format("Recording: the port of row %d is no number: \"%s\"", r, rec.grid.Cells(1, r)));
        continue;
      }
      // Grows on demand: a first row for unit 3, DCM 4 creates three units, two of them empty, and
      // records 0 to 4 in the third. Records 1 to 3 then exist without rows of their own.
      if (rec.hw.size() < static_cast<size_t>(cu)) {
        rec.hw.resize(static_cast<size_t>(cu));
        rec.ports.resize(static_cast<size_t>(cu), 0);
      }
      auto& unit = rec.hw[static_cast<size_t>(cu - 1)];
      if (unit.size() < static_cast<size_t>(dcm) + 1) unit.resize(static_cast<size_t>(dcm) + 1);
      rec.ports[static_cast<size_t>(cu - 1)] = port;
      const std::string version = rec.grid.Cells(19, r);
      if (dcm > 0) unit[static_cast<size_t>(dcm)].HWVersion = version;
      else unit[0].HWVersion = version;
    }
    rec.dcmCount = 0;
    for (size_t c = 0; c < rec.hw.size(); ++c) {
      if (rec.hw[c].empty()) continue;
      if (rec.hw[c][0].HWVersion.empty()) {
        // A unit without a row of its own: its block is read with the current firmware's scaling.
        rec.hw[c][0].HWVersion = "02.20";
      }
      // Record 0 is the unit and is left out. The count follows the highest DCM number, so a unit
      // whose highest is 4 adds 4.
      rec.dcmCount += static_cast<int>(rec.hw[c].size()) - 1;
    }
    {
      TModelReadGuard g;
      for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
        TBattery* battery = fSystem.Batteries().Items(b);
        for (int s = 0; s < battery->StringCount(); ++s) {
          TBattery_string* string = battery->Strings(s);
          // An enabled string activates its unit and an enabled cell its DCM, provided the grid
          // listed them; Find gives null for the rest. Records left inactive are not swept until
          // probeNextUnit gets an answer from them.
          if (!string->disabled())
            if (TDCMRecord* unit = rec.Find(string->ctrl_number(), 0)) unit->active = true;
          for (int i = 0; i < string->CellCount(); ++i) {
            TCell_panel* cell = string->GetCells(i);
            if (cell->IsEnabled())
              if (TDCMRecord* dcm = rec.Find(cell->CUNo(), cell->DCMNo()); dcm && cell->DCMNo() > 0) dcm->active = true;
          }
        }
      }
    }
    // The order matters: the whole rotated grid is written once as the header, and then ResetRows
    // cuts the same grid to the seven rows that the sweeps fill.
    rec.grid.Rotate();
    rec.grid.WriteToFile(rec.filename);
    rec.ResetRows();
  };

  // ---- one sweep; false when a stop request ended it before its rows were written
  auto sweep = [&]() -> bool {
    rec.newDataReady = false;
    rec.cuReadCount = rec.dcmReadCount = 0;
    fControl.Relays().Reset();
    // The sweep sends its commands directly to the link, past the controller's memory of its last
    // SVD and reads, so that memory is dropped.
    fController->ResetCache();
    PostEvent(seClearStatusMessages);
    PostEvent(seInfoToStatusList);
    PostRecording(6);
    rec.sweepStart = rec.sweeps.Next();
    rec.sweepTick = rec.noticeTick = rec.sweepStart.Tick();

    auto unitActive = [&](size_t c) { return !rec.hw[c].empty() && rec.hw[c][0].active; };
    for (size_t c = 0; c < rec.hw.size(); ++c) {
      if (!unitActive(c)) continue;
      // Starting at begin() + 1 is valid because unitActive has already ruled out an empty unit.
      const bool anyDCM = std::any_of(rec.hw[c].begin() + 1, rec.hw[c].end(), [](const TDCMRecord& r) { return r.active; });
      if (anyDCM) {
        int result = 1;
        // The snapshots go out in one round before the other reads, so the voltages of different
        // units lie close together in time. The result is not used here; a failure shows when the
        // DCMs are read.
        SnapshotVoltageData(rec.ports[c], static_cast<int>(c) + 1, result);
      }
      PostAlive();
    }
    for (size_t c = 0; c < rec.hw.size(); ++c) {
      // Leaves just this loop. The loops below and the test before the file is written ask again
      // and return false.
      if (stopRequested()) break;
      if (!unitActive(c)) continue;
      const int cuNo = static_cast<int>(c) + 1;
      TDCMRecord& unit = rec.hw[c][0];
      int result = 1;
      TLinkValues values{};
      RequestVoltageData(rec.ports[c], cuNo, 0, result, values, unit.HWVersion);
      if (result != lrOK) {
        THWCmdError error;
        error.CU = cuNo;
        error.CMD = 1;
        PostRecording(3, plat::MakePayload(error));
        reportCUError(cuNo, result);
      } else {
        PostAlive();
        rec.newDataReady = true;
        ++rec.cuReadCount;
        unit.V[0] = values[0];
        unit.V[1] = values[1];
        unit.R[0] = values[2];
        unit.R[1] = values[3];
      }
      // A lost loopback has just cleared the flag, so the second command is not sent. Another
      // error leaves it set, and the extra data is still read: half of the unit's values can then
      // be present.
      if (!unit.active) continue;
      result = 1;
      if (!RequestExtraData(rec.ports[c], cuNo, values, result) || result != lrOK) {
        THWCmdError error;
        error.CU = cuNo;
        error.CMD = 2;
        PostRecording(3, plat::MakePayload(error));
        // The call can return false while result is lrOK. Passing that on would make reportCUError
        // return at once without a log line, so a code of its own takes its place.
        reportCUError(cuNo, result == lrOK ? lrIncompleteXTR : result);
      } else {
        PostAlive();
        rec.newDataReady = true;
        unit.V[2] = values[0];
        unit.V[3] = values[1];
        unit.R[2] = values[2];
        unit.R[3] = values[3];
      }
    }
    for (size_t c = 0; c < rec.hw.size(); ++c) {
      if (!unitActive(c)) continue;
      const int cuNo = static_cast<int>(c) + 1;
      for (size_t d = 1; d < rec.hw[c].size(); ++d) {
        if (stopRequested()) return false;
        TDCMRecord& record = rec.hw[c][d];
        if (!record.active) continue;
        const int dcmNo = static_cast<int>(d);
        TDCM* dcm = fSystem.ControlUnits().GetDCM(cuNo, dcmNo);
        int result = 1;
        // A DCM that the model knows and that supports GSD delivers voltages, temperatures and
        // ripple. The others, including those the model does not know, deliver voltages alone and
        // are read with the version from the grid.
        if (dcm && dcm->HasCommand(dcmcmd::GSD)) {
          TSnapshotResult snapshot;
          try {
            ReadSnapshotBlock(rec.ports[c], cuNo, dcmNo, snapshot, 1, 3);
            result = lrOK;
          } catch (const EQMCommsException& e) {
            result = e.ErrorNo;
          }
          if (result == lrOK) {
            {
              // Locked after the exchange, not during it. The model gets the values as well as the
              // record because the cell temperatures of row 2 are later taken from the DCM's model
              // data.
              TModelWriteGuard g;
              dcm->Data.Voltage = snapshot.Voltage;
              dcm->Data.Temp = snapshot.Temp;
              dcm->Data.Ripple = snapshot.Ripple;
            }
            record.V = snapshot.Voltage.values;
            if (dcm->Options.Contains(dcmOptTemperature)) record.T = snapshot.Temp.values;
            if (dcm->Options.Contains(dcmOptRipple)) record.Ripple = snapshot.Ripple;
          }
        } else {
          TLinkValues values{};
          ReadSnapshotData(rec.ports[c], cuNo, dcmNo, result, values, record.HWVersion);
          if (result == lrOK) record.V = values;
        }
        if (result != lrOK) {
          reportDCMError(cuNo, dcmNo, result);
        } else {
          PostAlive();
          rec.newDataReady = true;
          record.read = true;
          ++rec.dcmReadCount;
        }
      }
    }

    rec.grid.SetCells(1, 0, plat::FormatDateTime("hh:nn:ss", rec.sweepStart.Local()));
    const int ohmicAveraging = fConfig.General().OhmicAveraging();
    for (int b = 0; b < fSystem.Batteries().Count(); ++b) {
      TBattery* battery = fSystem.Batteries().Items(b);
      {
        TModelWriteGuard g;
        battery->reset_alarms(smVoltage, ohmicAveraging);
      }
      for (int s = 0; s < battery->StringCount(); ++s) {
        if (stopRequested()) return false;
        TBattery_string* string = battery->Strings(s);
        // Held for the whole string, so a reader does not see its new current beside old voltages.
        // OnAfterScanString runs under it too.
        TModelWriteGuard g;
        if (TCurrent_clamp* clamp = string->GetCurrentClamps(0)) {
          const TDCMRecord* unit = rec.Find(clamp->ctrl(), 0);
          const double v = unit ? ChannelValue(*unit, clamp->channel()) : kNotRead;
          // An unread current leaves the model alone and its column in row 1 empty. An unread
          // temperature below also leaves the model alone, but is written as "0".
          if (ReadValue(v)) {
            clamp->SetCurrent(v);
            string->SetCurrent(clamp->reading());
            rec.grid.SetCells(clamp->config_loc(), 1, clamp->reading_str());
          }
        }
        for (int t = 0; t < string->TemperatureCount(); ++t) {
          Ttemp_probe* probe = string->GetTemperatureProbes(t);
          if (!probe) continue;
          const TDCMRecord* unit = rec.Find(probe->ctrl(), 0);
          const double v = unit ? ChannelValue(*unit, probe->channel()) : kNotRead;
          if (ReadValue(v)) {
            probe->SetReading(v);
            string->SetTemperature(probe->reading());
            rec.grid.SetCells(probe->config_loc(), 2, probe->reading_str());
          } else {
            rec.grid.SetCells(probe->config_loc(), 2, "0");
          }
        }
        for (int i = 0; i < string->CellCount(); ++i) {
          TCell_panel* cell = string->GetCells(i);
          const int channel = cell->Unit_channel();
          const TDCMRecord* record = rec.Find(cell->CUNo(), cell->DCMNo());
          if (channel < 1 || channel > 4) continue;
          const bool dcmRead = record && record->read;
          // A DCM has one ripple value for its cells, so it is written once, at channel 1. The
          // test of dcmRead is needed because Ripple is not cleared between sweeps.
          if (channel == 1 && cell->CanMeasure(8) && dcmRead)
            rec.grid.SetCells(cell->config_loc(), 6, TDCM::FormatRippleForStorage(record->Ripple));
          if (cell->CanMeasure(2)) {
            const double v = record ? record->V[static_cast<size_t>(channel - 1)] : kNotRead;
            // V went back to -9999 before the sweep, so a DCM that did not answer fails this test.
            // Row 3 then gets "0" while the cell keeps its last voltage in the model.
            if (ReadVoltage(v)) {
              SetCellVoltage(cell, v);
              if (cell->isVAlarmed()) fControl.AssertBatteryAlarmState(battery);
              rec.grid.SetCells(cell->config_loc(), 3, TDCM::FormatVoltage(v));
            } else {
              rec.grid.SetCells(cell->config_loc(), 3, "0");
            }
          }
          if (cell->CanMeasure(4) && dcmRead && cell->DCM())
            rec.grid.SetCells(cell->config_loc(), 2,
                              TDCM::FormatTemperature(false, false, cell->DCM()->Data.Temp[static_cast<size_t>(channel - 1)]));
        }
        if (OnAfterScanString) OnAfterScanString(string, smVoltage);
      }
      TModelWriteGuard g;
      battery->ComputeTemperatureFigures();
      battery->ComputeCurrentFigures();
      fControl.OnBatteryDataReady(battery, fControl.ScanType());
    }
    // The last point where a stop discards the sweep's rows. Past it the relays, the file block
    // and both counters go together. The model may already hold new readings when the sweep ends
    // here.
    if (stopRequested()) return false;
    // Relays were reset at the start of the sweep and are switched here, after the batteries have
    // been evaluated, and not once per battery.
    fControl.ActivateRelaysAndAudibleAlarm();
    rec.grid.WriteToFile(rec.filename, {goAppend});
    ++rec.total;
    ++fSweepCount;
    rec.ResetRows();
    return true;
  };

  // ---- the wait between sweeps; true ends it
  auto waitTick = [&]() -> bool {
    if (fControl.RecordingState() != psRunning || fControl.ScanState() != psRunning || Terminated()) return true;
    const plat::TTick now = plat::TTick::Now();
    const double sinceSweep = now.SecondsSince(rec.sweepTick);
    // The period runs from the start of the sweep, so the sweep's own time is part of it: with a
    // minimum of 60 and a sweep of 20 seconds the wait lasts 40. A sweep longer than the period is
    // followed by the next at once.
    if (sinceSweep >= fControl.MinRecordingPeriod()) return true;
    // Ticks come far more often than the window needs news, so the notices are held to about one
    // round per second.
    if (now.SecondsSince(rec.noticeTick) > 1) {
      PostEvent(seClearStatusMessages);
      PostEvent(seInfoToStatusList);
      PostRecording(7);
      rec.noticeTick = now;
      PostAlive();
    }
    // After a sweep with data the link stays free of probes until 8 seconds from its start; from
    // then on each tick tries one inactive record. After a sweep without data, probing begins with
    // the first tick.
    if (rec.newDataReady && sinceSweep <= 8) return false;
    probeNextUnit();
    return false;
  };

  try {
    start();
    do {
      // The return value is not needed: a stopped sweep leaves total unchanged, and the conditions
      // below find the stop themselves.
      sweep();
      TRecordingStatus status;
      status.DCMCount = rec.dcmCount;
      status.CUReadCount = rec.cuReadCount;
      status.DCMReadCount = rec.dcmReadCount;
      status.TotalReadingCount = rec.total;
      status.NewDataReady = rec.newDataReady;
      // Seconds since the sweep began, so this is how long the sweep took and not a number of
      // readings per time.
      status.Rate = plat::TTick::Now().SecondsSince(rec.sweepTick);
      PostRecording(2, plat::MakePayload(status));
      if (fControl.RecordingState() == psStopRequested || Terminated()) break;
      if (fControl.RecordingTestState() == psStartRequested || !rec.newDataReady) {
        try {
          probeNextUnit();
        } catch (...) {
          if (OnAfterRecordingTest) OnAfterRecordingTest();
          throw;
        }
        if (OnAfterRecordingTest) OnAfterRecordingTest();
      }
      while (!waitTick()) Sleep(1);
    } while (fControl.RecordingState() != psStopRequested && fControl.ScanState() == psRunning && !Terminated());
  } catch (const std::exception& e) {
    // A std::exception from start, a sweep or a probe ends the recording but does not leave this
    // method. The stop callback and the final message below run either way, so listeners hear of
    // the end.
    LogException(e);
  }
  if (OnAfterRecordingStop) OnAfterRecordingStop();
  PostRecording(1);
  Log("Surveillance mode stopped");
}
