// Charge episodes: when a battery's discharge or recharge tracker changes state the controller
// records the episode. A detected episode gets a temporary data file that starts with the
// configuration and the last complete data set; a qualified one gets a charge event in the event
// store and an "HC" or "RC" alarm; an ended one is either discarded (never qualified: the file is
// deleted) or recorded (the event ends, the file becomes a ".dis" or ".rch" file). The controller
// also keeps the system-wide discharge state and recharge tracker and tells the main window.
//
// Everything here runs on the scan thread inside the model's write lock (a tracker changes state
// while a reading is applied): the files are written under the grid lock, the store's writer is
// handed the event rows, messages are posted; nothing here touches the link, waits for the
// database or waits for the main thread. A step that
// fails is logged and the others still run, so that one bad file or store call never leaves the
// model's own reading half applied.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include "control/QMControl_type.h"
#include "core/base/AlarmEvent.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/files/QMDataGrid.h"
#include "core/files/uDataRecorder.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"

namespace {

// Runs one step of the episode handling; a failure is logged and does not stop the next step.
template <class F>
void Step(F&& aStep) {
  try {
    aStep();
  } catch (const std::exception& e) {
    LogException(e);
  }
}

std::string LowerCase(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

std::string WithoutFolder(const std::string& aFileName) {
  return std::filesystem::path(aFileName).filename().string();
}

}  // namespace

std::string TQMControl::ChargeTypeName(TChargeType aType) {
  return std::string(ChargeTypeNames[aType == ctRecharge ? ctRecharge : ctDischarge]);
}

void TQMControl::OnChargeStateChange(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState) {
  auto* data = dynamic_cast<TChargeData*>(aSender);
  auto* battery = data ? dynamic_cast<TBattery*>(data->Battery) : nullptr;
  if (!battery) throw EModelAssertion("a charge state change must come from a battery's tracker");
  // The handlers change the controller's episode fields, which readers take under the read guard.
  TModelWriteGuard g;
  switch (aNewState) {
    case csInactive: OnChargeEnded(*battery, *data, aOldState); break;
    case csDetected: OnChargeDetected(*battery, *data); break;
    case csQualified: OnChargeQualified(*battery, *data); break;
  }
}

void TQMControl::OnChargeDetected(TBattery& aBattery, TChargeData& aData) {
  const TChargeType type = aData.ChargeType();
  // 1. The episode's file, with the configuration and the readings before it.
  Step([&] {
    const TDataRecorder::TFileType fileType = TDataRecorder::GetFileType(type);
    aData.SetFilename(fDataRecorder->CreateFile(fileType, aBattery.UserLabel(), aData.StartTime()));
    // A file that cannot be written now (no room on the disk, a read-only folder) keeps its name:
    // its start waits in the recorder with the readings that follow.
    try {
      auto lock = fGrid->Lock();
      fDataRecorder->Initialize(aData.Filename(), *fGrid, FLastFullColumn.load());
    } catch (...) {
      // No file to append to or to record later: a half-written one is removed.
      TDataRecorder::Delete(aData.Filename());
      aData.SetFilename(std::string());
      throw;
    }
  });
  // 2.
  LogIndentedFmt(2, "%s detected on %s", ChargeTypeName(type), aBattery.GetBatteryName(true));
  // 3.
  if (type == ctRecharge) {
    fRechargeData->UpdateState(true);
  } else {
    fEpisodes.Detected();
  }
  // 4.
  PostToParent(WM_SYSTEM_EVENT, aData.SystemEvent(), 0,
               plat::MakePayload(TModelRef{aBattery.battery_id(), 0, 0}));
}

void TQMControl::OnChargeQualified(TBattery& aBattery, TChargeData& aData) {
  const TChargeType type = aData.ChargeType();
  // 1. The charge event (and its cycle), written by the store's writer; the tracker takes the
  // writer's key of the episode, by which its totals and its end find the event.
  Step([&] {
    aData.SetEventId(
        fStore.Writer()->ChargeStart(aData.ChargeType(), aData.StartInstant(), aBattery.battery_id(), aBattery.battery_name()));
  });
  // 2.
  LogIndentedFmt(2, "%s commenced on %S", ChargeTypeName(type), aBattery.GetBatteryName(true));
  // 3.
  if (type == ctRecharge) {
    fRechargeData->UpdateState(true);
  } else if (fEpisodes.Qualified()) {
    plat::PostToMainWindow(WM_SYSTEM_EVENT, seDischargeStart, 0);
  }
  // 4.
  PublishChargeAlarm(true, aData);
}

void TQMControl::OnChargeEnded(TBattery& aBattery, TChargeData& aData, TChargeState aOldState) {
  const TChargeType type = aData.ChargeType();
  // 1. The last battery's episode of this type ended the system's.
  if (fSystem->GetMaxChargeState(type) == csInactive) {
    if (type == ctRecharge) {
      fRechargeData->UpdateState(false);
    } else {
      fEpisodes.Ended();
      plat::PostToMainWindow(WM_SYSTEM_EVENT, seDischargeStop, 0);
    }
  }

  if (aOldState == csDetected) {
    // 2. Too short: no file, no event, no alarm.
    if (!aData.Filename().empty()) {
      fDataRecorder->Discard(aData.Filename());
      TDataRecorder::Delete(aData.Filename());
    }
    const double minSeconds = fConfig->Discharge().MinPeriod() * plat::SecsPerDay;
    LogIndentedFmt(2, "%s discarded. Duration (%.3f seconds) not long enough to write data file (%d seconds required).",
                   ChargeTypeName(type), static_cast<double>(aData.DurationMS()) / 1000.0,
                   static_cast<int>(std::lround(minSeconds)));
    return;
  }
  if (aOldState != csQualified) return;

  // 3. Recorded.
  PostToParent(WM_SYSTEM_EVENT, aData.SystemEvent(), 0,
               plat::MakePayload(TModelRef{aBattery.battery_id(), 0, 0}));
  LogIndentedFmt(2, "%s finished on %s", ChargeTypeName(type), aBattery.GetBatteryName(true));
  Step([&] {
    // The totals of the whole episode, also when readings came after the last pass's update.
    fStore.Writer()->ChargeEnd(aData.EventId(), aData.ChargeType(), aData.StopInstant(), aData.TotalAmpHours(),
                            aData.TotalWattHours());
  });
  std::string fileName = aData.Filename();
  if (!fileName.empty()) {
    std::string finalName;
    Step([&] { finalName = fDataRecorder->Finalize(TDataRecorder::GetFileType(type), fileName); });
    if (finalName.empty() && fDataRecorder->HasWaiting(fileName)) {
      // The disk has no room or the folder is read-only: the readings wait, and the file is
      // finished after a later pass.
      LogIndentedFmt(2, "%s data waits until it can be written; %s is finished then", ChargeTypeName(type),
                     WithoutFolder(fileName));
      fEpisodes.Unfinished.push_back({type, fileName});
    } else if (finalName.empty() && plat::FileExists(fileName)) {
      // The final file could not be made (the recorder logged why): the episode keeps its
      // temporary file, which exists, rather than naming a file that does not. A full disk is
      // tried again after the passes that follow.
      LogIndentedFmt(2, "%s data kept in the temporary file %s", ChargeTypeName(type), WithoutFolder(fileName));
      fEpisodes.Unfinished.push_back({type, fileName});
    } else if (finalName.empty()) {
      LogIndentedFmt(2, "%s data file %s could not be written", ChargeTypeName(type), WithoutFolder(fileName));
      fileName.clear();
      aData.SetFilename(fileName);
    } else {
      fileName = finalName;
      aData.SetFilename(fileName);
    }
  }
  const std::string lowerName = LowerCase(ChargeTypeName(type));
  LogIndentedFmt(2, "%s recorded on %S", lowerName, aBattery.GetBatteryName(true));
  LogIndentedFmt(2, "%s filename : %s", lowerName, WithoutFolder(fileName));
  if (type == ctDischarge) {
    fEpisodes.Recorded(aData.Duration(), aData.Stop(), fileName);
  }
  PublishChargeAlarm(false, aData);
}

void TQMControl::FinishWaitingChargeFiles() {
  if (fEpisodes.Unfinished.empty()) return;
  std::vector<TChargeEpisodes::TUnfinishedFile> left;
  for (const TChargeEpisodes::TUnfinishedFile& f : fEpisodes.Unfinished) {
    std::string finalName;
    Step([&] { finalName = fDataRecorder->Finalize(TDataRecorder::GetFileType(f.Type), f.TempName); });
    if (finalName.empty()) {
      // Still no room: tried again after the next pass. A final name that another file took is
      // not worth another try (the recorder said so; the temporary file stays).
      const std::string target = plat::ChangeFileExt(
          f.TempName, "." + TDataRecorder::Extension(TDataRecorder::GetFileType(f.Type)));
      if (fDataRecorder->HasWaiting(f.TempName) || (plat::FileExists(f.TempName) && !plat::FileExists(target)))
        left.push_back(f);
      continue;
    }
    LogIndentedFmt(2, "%s data file %s written", ChargeTypeName(f.Type), WithoutFolder(finalName));
    if (f.Type == ctDischarge) fEpisodes.Renamed(f.TempName, finalName);
  }
  fEpisodes.Unfinished = std::move(left);
}

void TQMControl::PublishChargeAlarm(bool aStart, const TChargeData& aData) {
  try {
    auto* string = dynamic_cast<TBattery_string*>(aData.BatteryString);
    auto* battery = dynamic_cast<TBattery*>(aData.Battery);
    if (!string || !battery) return;
    const TCurrent_clamp* clamp = string->GetCurrentClamps(0);
    if (!clamp) return;
    const bool discharge = aData.ChargeType() == ctDischarge;
    std::unique_ptr<TAlarmEvent> event;
    if (aStart) {
      auto start = std::make_unique<TAlarmStartEvent>();
      start->Value = static_cast<float>(string->Current());
      start->HighLimit = discharge ? string->HC_limit() : static_cast<float>(string->RechargeLimit());
      start->LowLimit = discharge ? string->LC_limit() : 0.0f;
      start->SetTime(SecondsSinceStart(aData.StartTime()), aData.Start());
      event = std::move(start);
    } else {
      event = std::make_unique<TAlarmEndEvent>();
      event->SetTime(SecondsSinceStart(aData.StopTime()), aData.Stop());
    }
    event->BatteryLabel = battery->UserLabel();
    event->BatteryNo = battery->battery_id();
    event->StringLabel = string->UserLabel();
    event->StringNo = string->string_id();
    event->CellLabel = clamp->UserLabel();
    event->ProbeNumber = 1;
    event->AlarmType = std::string(discharge ? alarmcode::HC : alarmcode::RC);
    SaveAndPublishAlarm(std::move(event));
  } catch (const std::exception&) {
    // The charge alarm is a report; the episode stands without it.
  }
}

void TQMControl::WriteChargeData(TBattery* aBattery) {
  if (!aBattery) return;
  // The readings are the model's; the file is written under the grid lock, which comes after it.
  TModelReadGuard g;
  for (TChargeData* data : {&aBattery->DischargeData(), &aBattery->RechargeData()}) {
    if (data->State() == csInactive) continue;
    if (!data->Filename().empty()) {
      Step([&] {
        auto lock = fGrid->Lock();
        fDataRecorder->AddData(*aBattery, data->Filename(), fGrid->RowCount());
      });
    }
    if (data->State() == csQualified)
      Step([&] { fStore.Writer()->ChargeTotals(data->EventId(), data->TotalAmpHours(), data->TotalWattHours()); });
  }
}

// -----------------------------------------------------------------------------------------------
// Episodes the last run left open

namespace {

// What the start's close of the last run's episodes keeps between its tries (the store's writer
// runs it again when its transaction did not land).
struct TLeftOpen {
  std::string Folder;
  double MinPeriod = 0;
  // The last run's temporary files, listed at the start and read by the first try (on the writer's
  // thread: a long recharge's file is large), and which are finished.
  std::vector<std::string> Paths;
  bool Read = false;
  std::vector<TDataRecorder::TEpisodeFile> Files;
  std::vector<bool> Finished;
  std::set<int32_t> Told;  // the charge events whose end was said
  std::unique_ptr<TDataRecorder> Recorder;
};

// The file of an open charge event among the last run's temporary files not taken by another: its
// type, its start to the second (the row keeps whole seconds), the one with the battery's name when
// several; -1 when none.
int TemporaryFileOf(const TLeftOpen& aState, const std::vector<bool>& aTaken, const TDataStore::TOpenEpisode& aEvent,
                    TDateTime aStart) {
  const TDataRecorder::TFileType type = TDataRecorder::GetFileType(aEvent.Type);
  const std::string label = MakeIdentifier(aEvent.BatteryName);
  int found = -1;
  for (size_t i = 0; i < aState.Files.size(); ++i) {
    const TDataRecorder::TEpisodeFile& f = aState.Files[i];
    if (aTaken[i] || f.Type != type || std::fabs(f.Start.value - aStart.value) * plat::SecsPerDay > 1.0) continue;
    if (found < 0 || f.Label == label) found = static_cast<int>(i);
  }
  return found;
}

// The final file made of it by an earlier try (or an earlier start), read back; false when none.
bool FinalFileOf(const std::string& aFolder, const TDataStore::TOpenEpisode& aEvent, TDateTime aStart,
                 TDataRecorder::TEpisodeFile& aFile) {
  const std::string ext = "." + TDataRecorder::Extension(TDataRecorder::GetFileType(aEvent.Type));
  for (int s = -1; s <= 1; ++s) {
    const std::string prefix =
        plat::FormatDateTime("yy-mm-dd_hh-nn-ss_", TDateTime(aStart.value + s * plat::OneSecond));
    for (const plat::DirEntry& e : plat::ListDirectory(aFolder, prefix + "*" + ext)) {
      std::string error;
      if (!e.isDirectory && TDataRecorder::ReadEpisodeFile(aFolder + "/" + e.name, aFile, error)) return true;
    }
  }
  return false;
}

// A local time in UTC by the zone; a name the zone skips (which no wall clock shows) by the span
// from a known instant.
TDateTime UtcOfName(TDateTime aLocal, TDateTime aKnownLocal, TDateTime aKnownUtc) {
  try {
    return LocalToUtc(aLocal);
  } catch (const ELocalTimeInvalid&) {
    return TDateTime(aKnownUtc.value + (aLocal.value - aKnownLocal.value));
  }
}

}  // namespace

std::function<void(TDataStore&)> TQMControl::LeftOpenEpisodesStep() {
  auto state = std::make_shared<TLeftOpen>();
  state->Folder = fSettings.WorkingDirectory;
  state->MinPeriod = fConfig->Discharge().MinPeriod();
  state->Recorder = std::make_unique<TDataRecorder>(fSettings.WorkingDirectory);
  for (const char* mask : {"*.tempdis", "*.temprch"})
    for (const plat::DirEntry& e : plat::ListDirectory(fSettings.WorkingDirectory, mask))
      if (!e.isDirectory) state->Paths.push_back(fSettings.WorkingDirectory + "/" + e.name);

  return [state](TDataStore& aStore) {
    TLeftOpen& s = *state;
    if (!s.Read) {
      s.Read = true;
      for (const std::string& path : s.Paths) {
        TDataRecorder::TEpisodeFile file;
        std::string error;
        if (TDataRecorder::ReadEpisodeFile(path, file, error))
          s.Files.push_back(std::move(file));
        else
          LogErrorFmt("Charge data: %s, left by the last run, cannot be read (%s); it stays as it is",
                      std::filesystem::path(path).filename().string(), error);
      }
      s.Finished.assign(s.Files.size(), false);
    }
    std::vector<bool> ofEvent(s.Files.size(), false);
    struct TEnded {
      TDataStore::TOpenEpisode Event;
      TDateTime UtcEnd;
      std::string File;  // the data file it ended by (empty: none)
    };
    std::vector<TEnded> ended;
    // The rows first: the files are read back as they were.
    for (const TDataStore::TOpenEpisode& e : aStore.OpenEpisodes()) {
      const TDateTime start = plat::UTCToLocal(e.UtcStart);
      TDataRecorder::TEpisodeFile final;
      const int index = TemporaryFileOf(s, ofEvent, e, start);
      const TDataRecorder::TEpisodeFile* file = nullptr;
      if (index >= 0) {
        ofEvent[static_cast<size_t>(index)] = true;
        file = &s.Files[static_cast<size_t>(index)];
      } else if (FinalFileOf(s.Folder, e, start, final)) {
        file = &final;
      }
      // At its last data set (named on the file's own timeline from the episode's start), on the
      // row's timeline known by its stored start: never before it.
      plat::TTimeline row = plat::TTimeline::After(plat::LocalInstantOf(e.UtcStart));
      const TDateTime lastSet = file ? UtcOfName(file->LastSet, file->Start, e.UtcStart) : e.UtcStart;
      const TDateTime end = row.Next(plat::LocalInstantOf(lastSet)).Utc();
      TDateTime took;
      if (aStore.WriteEndLeftOpen(e.Id, end, took))
        ended.push_back({e, took, file ? file->Path : std::string()});
    }
    // The files as the program's own end finishes them: an episode that has a charge event, or
    // whose data sets show it lasted past the minimum, becomes its final file; one that never
    // qualified is deleted.
    std::vector<std::string> lines;
    for (size_t i = 0; i < s.Files.size(); ++i) {
      if (s.Finished[i]) continue;
      const TDataRecorder::TEpisodeFile& f = s.Files[i];
      const std::string type = TQMControl::ChargeTypeName(f.Type == TDataRecorder::TFileType::ftRecharge ? ctRecharge
                                                                                                          : ctDischarge);
      const std::string name = std::filesystem::path(f.Path).filename().string();
      const double lasted = f.LastSet.value - f.Start.value;
      if (ofEvent[i] || (f.Sets > 0 && lasted > s.MinPeriod)) {
        const std::string finalName = s.Recorder->Finalize(f.Type, f.Path);
        if (finalName.empty()) continue;  // the recorder said why; the file stays for the next start
        s.Finished[i] = true;
        lines.push_back(plat::Format("%s data of the last run written to %s", type,
                                     std::filesystem::path(finalName).filename().string()));
      } else {
        if (!TDataRecorder::Delete(f.Path) && plat::FileExists(f.Path)) {
          LogErrorFmt("Could not delete the temporary file %s", f.Path);
          continue;
        }
        s.Finished[i] = true;
        lines.push_back(plat::Format("%s of the last run discarded (%s). Duration (%.3f seconds) not long enough to "
                                     "write data file (%d seconds required).",
                                     type, name, std::max(0.0, lasted) * plat::SecsPerDay,
                                     static_cast<int>(std::lround(s.MinPeriod * plat::SecsPerDay))));
      }
    }
    for (const TEnded& e : ended) {
      if (!s.Told.insert(e.Event.Id).second) continue;
      const std::string at = plat::FormatDateTime("dd/mm/yyyy hh:nn:ss", plat::UTCToLocal(e.UtcEnd));
      if (e.File.empty())
        LogIndentedFmt(2, "%s on %s left open by the last run: ended at its start, %s (no data file)",
                       TQMControl::ChargeTypeName(e.Event.Type), e.Event.BatteryName, at);
      else
        LogIndentedFmt(2, "%s on %s left open by the last run: ended at its last data set, %s",
                       TQMControl::ChargeTypeName(e.Event.Type), e.Event.BatteryName, at);
    }
    for (const std::string& line : lines) LogIndented(2, line);
  };
}
