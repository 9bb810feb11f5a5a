// What each scan pass is: the start-up and daily sequence (a voltage pass, then an ohmic pass, at the
// daily scan time), the user's voltage and ohmic requests with their permissions, cancellation and
// daily limit, and the voltage and ohmic schedule; the user's setters of that schedule; and the
// controller's side of surveillance recording.
//
// Two clocks: the wall clock names each pass and places the next one on the day's grid (the start
// of an hour plus the interval, the daily scan time); whether it is due is measured on the monotonic
// clock from the last pass, so that a step of the wall clock, back or forward, never stops or hurries
// a pass. The same holds for the daily rollover and the daily scan time after it.
//
// Threads: ChooseScanType (and through it SelectScanType and StartUserZScan) and the recording
// handlers run on the scan thread. The requests, cancellation and setters come from the main thread
// and later the HTTP and Modbus threads: they read and write atomics only; fRequestLock keeps two
// requesters from both passing the same check, and the scan thread never takes it. The state
// fields that both sides move (the user ohmic state) change by compare-and-swap where a move of the
// other side must not be lost.

#include <algorithm>
#include <cmath>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/ModelTexts.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "platform/Format.h"

namespace {

constexpr int kDailyZScanLimit = 5;

bool UserScanIdle(TScanState aState) { return aState == ssNotStarted || aState == ssAborted || aState == ssComplete; }

}  // namespace

// -----------------------------------------------------------------------------------------------
// Schedule

TDateTime TQMControl::NextVScanTime() const { return fSchedule.NextVScanTime(); }

TDateTime TQMControl::NextZScanTime() const { return NextZScanTime(Last_Z_Scan()); }

TDateTime TQMControl::NextZScanTime(TDateTime aLast) const { return fSchedule.NextZScanTime(aLast); }

TDateTime TQMControl::NextVScanDue(plat::TTick* aTick) const { return fSchedule.NextVScanDue(Now(), aTick); }

TQMScanMode TQMControl::SelectScanType(TDateTime aNow, plat::TTick aTick) {
  const TQMScanMode type = [&]() -> TQMScanMode {
    // The start-up and daily sequence: a voltage pass, then an ohmic pass, whatever is asked. After
    // a rollover it waits for the daily scan time of the rollover's day, counted from the rollover.
    TStartupScanState startup = fStartupScanState.load();
    if (startup == ssStartPending) {
      if (fSchedule.DailyTimePassed(aTick)) {
        startup = ssJustStarted;
        fStartupScanState = startup;
      }
    }
    switch (startup) {
      case ssJustStarted:
        fStartupScanState = ssVoltagePending;
        fSchedule.TookV(aNow, aTick);
        return smVoltage;
      case ssVoltagePending:
      case ssVoltageComplete:
        fStartupScanState = ssOhmicPending;
        fSchedule.TookZ(aNow, aTick);
        return smOhmic;
      case ssOhmicPending:
        // The ohmic pass of the sequence never completed.
        fStartupScanState = ssOhmicAborted;
        break;
      default:
        break;
    }

    // The user's requests.
    if (fVScanRequested.exchange(false)) return smVoltage;
    TScanState requested = ssStartRequested;
    if (fUserZScanState.load() == ssStartRequested) {
      fUserZScanRequest = static_cast<TUserScanType>(fUserZScanTarget.load() >> 32);
      StartUserZScan();
      fUserZScanState.compare_exchange_strong(requested, ssScanning);
      return smOhmic;
    }

    // The schedule. With a voltage interval of 0 every pass is a voltage pass and ohmic scans come
    // from the sequence and the requests only.
    if (fSchedule.VScanDue(aNow, aTick)) {
      fSchedule.TookV(aNow, aTick);
      return smVoltage;
    }
    if (fSchedule.ZScanDue(aNow, aTick)) {
      fSchedule.TookZ(aNow, aTick);
      return smOhmic;
    }
    return smBackground;
  }();
  // A cancel that came after the ohmic pass it was meant for had ended has nothing left to stop:
  // unless this pass is ohmic, the user's scan ends aborted now, instead of refusing every request
  // until the next voltage pass ends.
  if (type != smOhmic) {
    TScanState stop = ssStopRequested;
    fUserZScanState.compare_exchange_strong(stop, ssAborted);
  }
  return type;
}

// -----------------------------------------------------------------------------------------------
// The operator's setters

bool TQMControl::UserSetVScanFreq(int aValue) {
  try {
    if (aValue < 0 || aValue > 255) throw ERangeError("Unsupported V scan interval: " + plat::IntToStr(aValue));
    SetVScanInterval(static_cast<uint8_t>(aValue));
  } catch (const std::exception& e) {
    Log(e.what());
    return false;
  }
  LogFmt("User set V scan frequency to: %d hours", aValue);
  return true;
}

bool TQMControl::UserSetZScanFreq(int aValue) {
  if (aValue != 12 && aValue != 24) return false;
  LogFmt("User set Z scan frequency to: %d hours", aValue);
  SetZScanInterval(static_cast<uint8_t>(aValue));
  return true;
}

bool TQMControl::UserSetRescanDelay(int aMinutes) {
  if (aMinutes < 0 || aMinutes > 1439) return false;
  LogFmt("User set rescan delay to: %d minutes into day", aMinutes);
  SetRescanDelay(aMinutes);
  return true;
}

// -----------------------------------------------------------------------------------------------
// Requests

bool TQMControl::CanRequestVScan() const {
  return fRecordingState.load() == psStopped && fSchedule.VInterval.load() != 0 && UserScanIdle(fUserZScanState.load()) &&
         FScanType.load() == smBackground && fScanState.load() == psRunning;
}

bool TQMControl::CanRequestZScan() const {
  if (fRecordingState.load() != psStopped || !UserScanIdle(fUserZScanState.load()) || fScanState.load() != psRunning)
    return false;
  const TQMScanMode type = FScanType.load();
  return fSchedule.VInterval.load() != 0 ? type == smBackground : type != smOhmic;
}

bool TQMControl::RequestVScan() {
  std::lock_guard g(fRequestLock);
  if (!CanRequestVScan()) return false;
  Log("User requested system voltage scan");
  fVScanRequested = true;
  return true;
}

bool TQMControl::RequestSystemZScan(bool aTrackAndLimit) {
  std::lock_guard g(fRequestLock);
  if ((aTrackAndLimit && ZScanLimited()) || !CanRequestZScan()) return false;
  Log("User requested system ohmic scan");
  if (aTrackAndLimit) ++fDailyZScanCount;
  fUserZScanTarget = static_cast<uint64_t>(rtSystem) << 32;
  fUserZScanRequest = rtSystem;
  // Last: the scan thread takes the request when it sees this state.
  fUserZScanState = ssStartRequested;
  return true;
}

bool TQMControl::RequestStringZScan(const TBattery_string* aString) {
  if (!aString) return false;
  const uint64_t target = (static_cast<uint64_t>(rtString) << 32) |
                          (static_cast<uint64_t>(aString->BatteryNo() & 0xFFFF) << 16) |
                          static_cast<uint64_t>(aString->string_id() & 0xFFFF);
  std::lock_guard g(fRequestLock);
  if (!CanRequestZScan()) return false;
  fUserZScanTarget = target;
  fUserZScanRequest = rtString;
  fUserZScanState = ssStartRequested;
  return true;
}

bool TQMControl::ZScanLimited() const { return fDailyZScanCount.load() >= kDailyZScanLimit; }

bool TQMControl::ResetDailyZScanLimit() {
  // The text of the language data in the default language; the key itself without one.
  const std::string text = modeltext::Text("logDailyZScanLimitReset", true);
  Log(text.empty() ? std::string("logDailyZScanLimitReset") : text);
  fDailyZScanCount = 0;
  return true;
}

bool TQMControl::CancelZScan() {
  std::lock_guard g(fRequestLock);
  TScanState state = fUserZScanState.load();
  for (;;) {
    const TQMScanMode type = FScanType.load();
    const bool passRuns =
        type == smOhmic || (type == smVoltage && fStartupScanState.load() <= ssOhmicPending);
    if (state == ssStopRequested || !passRuns) {
      Log("Cannot cancel Z scan: either not scanning or already cancelled.");
      return false;
    }
    // The scan thread may end the user's scan meanwhile: cancel only the state seen.
    if (fUserZScanState.compare_exchange_weak(state, ssStopRequested)) break;
  }
  Log("User cancelled ohmic scan");
  return true;
}

TBattery_string* TQMControl::FindString(int aBatteryNo, int aStringNo) const {
  TModelReadGuard g;
  const TBatteryList& batteries = fSystem->Batteries();
  for (int b = 0; b < batteries.Count(); ++b) {
    TBattery* battery = batteries.Items(b);
    if (battery->battery_id() != aBatteryNo) continue;
    for (int s = 0; s < battery->StringCount(); ++s)
      if (TBattery_string* string = battery->Strings(s); string && string->string_id() == aStringNo) return string;
  }
  return nullptr;
}

void TQMControl::StartUserZScan() {
  TModelWriteGuard g;
  switch (fUserZScanRequest.load()) {
    case rtSystem: {
      const TBatteryList& batteries = fSystem->Batteries();
      for (int b = 0; b < batteries.Count(); ++b) {
        TBattery* battery = batteries.Items(b);
        for (int s = 0; s < battery->StringCount(); ++s) battery->Strings(s)->RequestZScan();
      }
      break;
    }
    case rtString: {
      // Looked up now: the model may have been rebuilt since the request.
      const uint64_t target = fUserZScanTarget.load();
      const int battery = static_cast<int>((target >> 16) & 0xFFFF), stringNo = static_cast<int>(target & 0xFFFF);
      if (TBattery_string* string = FindString(battery, stringNo))
        string->RequestZScan();
      else
        LogFmt("User ohmic scan: string %d of battery %d no longer exists", stringNo, battery);
      break;
    }
    default:
      break;
  }
}

// -----------------------------------------------------------------------------------------------
// Surveillance recording

void TQMControl::StartRecording(const std::string& aFilename) {
  std::lock_guard g(fRequestLock);
  // The scan thread reads the name only after it sees the request, and no name is written while
  // a recording is requested or runs.
  if (fRecordingState.load() != psStopped) return;
  fRecordingFilename = aFilename;
  fRecordingState = psStartRequested;
}

void TQMControl::StopRecording() { fRecordingState = psStopRequested; }

void TQMControl::TestRecordingCommunications() {
  if (fRecordingState.load() != psStopped) fRecordingTestState = psStartRequested;
}

void TQMControl::OnAfterRecordingStart() {
  fRecordingState = psRunning;
  fRecordingTestState = psStopped;
  Log("Surveillance mode started");
  PostToParent(WM_RECORDING_STATE, 0, 0);
}

void TQMControl::OnAfterRecordingStop() { fRecordingState = psStopped; }

void TQMControl::OnAfterRecordingTest() { fRecordingTestState = psStopped; }
