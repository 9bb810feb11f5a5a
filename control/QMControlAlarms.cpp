// Alarm handling: every alarm change of the model becomes an event-store row and an event for the
// central server; battery, string and system changes become information events. The handlers run
// on the scan thread inside the model's write lock and touch only the store's writer and the event
// queue.

#include <cmath>
#include <utility>

#include "control/QMControl_type.h"
#include "control/uScanThread.h"
#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/AlarmEvent.h"
#include "core/base/DiskFull.h"
#include "core/base/EventQueue.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Clock.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"

void TQMControl::QueueEvent(std::unique_ptr<TWSEvent> aEvent) {
  if (fEventQueue) fEventQueue->QueueEvent(std::move(aEvent));
}

void TQMControl::HandleCellAlarm(TReadingType aReadingType, TAlarmDirection aPrevState, TAlarmDirection aNewState,
                                 TCell_panel* aCell) {
  if (!aCell || aPrevState == aNewState) return;
  const TAlarmCellSource source = aCell->AlarmSource();
  if (!source.String.HasBattery) return;
  // A move straight from one direction to the other ends the old alarm first, so that its stored
  // row is closed and the central server sees the end before the new start.
  if (aPrevState != adNone)
    SaveAndPublishAlarm(TAlarmEventFactory::ProduceAlarm(aReadingType, aPrevState, adNone, source));
  if (aNewState != adNone)
    SaveAndPublishAlarm(TAlarmEventFactory::ProduceAlarm(aReadingType, adNone, aNewState, source));
}

void TQMControl::NameOnItsRows(TAlarmEvent& aEvent) {
  const bool start = dynamic_cast<const TAlarmStartEvent*>(&aEvent) != nullptr;
  if (!start && !dynamic_cast<const TAlarmEndEvent*>(&aEvent)) return;
  // An event made from a time alone (no moment read) keeps it.
  if (!aEvent.At.IsSet()) return;
  auto key = std::make_tuple(aEvent.BatteryNo, aEvent.StringNo, aEvent.ProbeNumber, aEvent.AlarmType);
  std::lock_guard<std::mutex> g(fAlarmRowsLock);
  TAlarmRows& rows = fAlarmRows[std::move(key)];
  // A start begins the key's next row, an end continues the row it ends.
  const plat::TMoment named = start ? rows.Rows.Begin(aEvent.At) : rows.Rows.Next(aEvent.At);
  if (!(named == aEvent.At)) aEvent.SetTime(TAlarmEventFactory::LocalTimeStamp(named.Instant()), named);
  // Whole seconds of two moments may round apart: the row's are never before the last ones.
  const int64_t early = rows.UtcSeconds - aEvent.UTCTimeStamp();
  if (early > 0) aEvent.TimeStamp += early;
  rows.UtcSeconds = aEvent.UTCTimeStamp();
}

void TQMControl::SaveAndPublishAlarm(std::unique_ptr<TAlarmEvent> aEvent) {
  if (!aEvent) return;
  NameOnItsRows(*aEvent);
  // The writer takes a copy and writes it in its own time: a database that another program holds,
  // or that cannot be written, delays the row (which waits for it) but never this pass.
  fStore.Writer()->SaveAlarm(*aEvent);
  QueueEvent(std::move(aEvent));
}

void TQMControl::OnBatteryChange(TBattery* aBattery) {
  if (!aBattery) throw std::invalid_argument("TQMControl.OnBatteryChange argument is not of type TBattery");
  TModelWriteGuard g;
  fSystem->QueryAndDispatchAlarmState();
  std::unique_ptr<TSimpleBattery> summary = aBattery->GetSimpleData(false);
  QueueEvent(std::make_unique<TInfoEvent>(etBatteryChange, TQmJSONSerializer::Serialize(*summary, true)));
}

void TQMControl::OnStringChange(TBattery_string* aString) {
  if (!aString) throw std::invalid_argument("TQMControl.OnStringChange argument is not of type TBattery_String");
  std::unique_ptr<TSimpleString> summary = aString->GetSimpleData();
  QueueEvent(std::make_unique<TInfoEvent>(etStringChange, TQmJSONSerializer::Serialize(*summary, true)));
}

void TQMControl::OnSystemAlarmed(bool /*aValue*/) {
  QueueEvent(std::make_unique<TInfoEvent>(etSystemChange, GetSimpleSystemJSON()));
}

std::string TQMControl::GetSimpleSystemJSON() {
  std::unique_ptr<TSimpleSystem> summary = GetSimpleSystem(false);
  return TQmJSONSerializer::Serialize(*summary, true);
}

std::unique_ptr<TSimpleSystem> TQMControl::GetSimpleSystem(bool aWithBatteries) {
  auto result = std::make_unique<TSimpleSystem>();
  bool changed = false;
  {
    // A reader: the web server's threads read the summary side by side, and the scan thread
    // waits for none of them longer than one summary.
    TModelReadGuard g;
    result->channelCount = fSystem->ChannelCount();
    result->alarmed = fSystem->ReadAlarmState(changed);
    // A lost loop is an alarm for whoever reads the summary, as it is for the building management
    // system (its communication alarm).
    for (int b = 0; b < fSystem->Batteries().Count(); ++b)
      if (fSystem->Batteries().Items(b)->CommError()) result->alarmed = true;
    if (aWithBatteries) {
      // Moved, not copied: each battery's summary holds its strings' and cells' texts.
      result->batteries.reserve(static_cast<size_t>(fSystem->Batteries().Count()));
      for (int b = 0; b < fSystem->Batteries().Count(); ++b)
        result->batteries.push_back(std::move(*fSystem->Batteries().Items(b)->GetSimpleData(true)));
    }
  }
  // The flag changed since it was last told (a change that its writer left untold): it is stored
  // and its event sent now, under the exclusive lock, once whichever readers see it.
  if (changed && !(TModelLock::Held() && !TModelLock::HeldExclusive())) fSystem->QueryAndDispatchAlarmState();
  result->version = GetVersionString();
  result->scanning = Scanning();
  switch (FScanType.load()) {
    case smBackground: result->scanType = "current"; break;
    case smVoltage: result->scanType = "voltage"; break;
    case smOhmic: result->scanType = "ohmic"; break;
    default: break;
  }
  result->time = static_cast<int64_t>(std::floor((Now().Days() - plat::UnixDateDelta) * plat::SecsPerDay + 1e-6));
  result->config.httpPort = fSettings.HTTPPort;
  result->config.httpEnabled = fSettings.HTTPEnabled;
  result->config.httpAuthRequired = fSettings.HTTPAuthorizationRequired;
  result->config.httpRemoteControl = fConfig->AppServer().RemoteControl();
  result->config.reverseCurrent = fConfig->General().ReverseCurrent();
  result->config.language = fConfig->General().LangaugeCode();
  result->diskFull = IsDiskFull();
  switch (AlarmRecording()) {
    case TRecording::Recorded: result->eventStore = "recorded"; break;
    case TRecording::StoreLocked: result->eventStore = "locked"; break;
    case TRecording::DiskFull: result->eventStore = "diskFull"; break;
    case TRecording::CannotWrite: result->eventStore = "cannotWrite"; break;
  }
  result->eventStoreNews = StoreNews();
  for (const TSettingRefusal& r : fConfig->Refusals()) result->refusedSettings.push_back(r.Line);
  for (std::string& line : fSettings.StringNoteLines()) result->refusedSettings.push_back(std::move(line));
  return result;
}

void TQMControl::ResetAllAlarms() {
  fConfig->SetAudibleAlarmReset(true);
  fAlarmResetState = arRequested;
  // The scan thread carries the reset out, also while nothing scans.
  if (fScanThread) fScanThread->Wake();
}

void TQMControl::OnUserResetAlarms() {
  fAlarmResetState = arNotRequested;
  try {
    // The close follows the alarm rows handed to the writer before it; the line comes once it landed.
    fStore.Writer()->CloseActive(esUserEnded, plat::TMoment::Now().Instant().Utc(),
                              "User manually ended %d alarms on server");
  } catch (const std::exception& e) {
    Log(std::string("Exception on sending user reset alarms to server: ") + e.what());
  }
}
