// The thermal-runaway state of a string: its states and their times, the cut-off countdown with
// pause, resume and guard period, the disconnected flag, the enable rule and the texts of the
// state. The scan thread decides the state a string should be in; the controller moves it here.

#include <algorithm>
#include <exception>

#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/ModelTexts.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "platform/Clock.h"
#include "platform/Format.h"

// -----------------------------------------------------------------------------------------------
// State moves

void TBattery_string::ThermalDetected() {
  TModelWriteGuard g;
  // Only a string still in trNotStarted moves, so a repeated call cannot pull a warning or a
  // cut-off back to trDetected.
  if (fThermalState != trNotStarted) return;
  fLastThermalState = fThermalState;
  fThermalState = trDetected;
}

// Starts the countdown from trNotStarted or trDetected. In any other state the call does nothing,
// so repeating it does not restart a running countdown. aTimeToCutoff is in days: 0.5 puts the
// cut-off 12 hours ahead.
void TBattery_string::ThermalWarn(double aTimeToCutoff, TThermalObject aThermalObject) {
  TModelWriteGuard g;
  if (fThermalState != trNotStarted && fThermalState != trDetected) return;
  // An earlier disconnect must be unflagged first: GetThermalStateText tests fDisconnected before
  // the state and would go on showing the disconnected text.
  if (fDisconnected) SetDisconnected(false);
  const TDateTime now = plat::Now();
  const plat::TTick tick = plat::TTick::Now();
  fLastThermalState = fThermalState;
  fThermalState = trWarn;
  fThermalStartTime = now;
  fThermalStartTick = tick;
  // -1 stands for no end yet; ThermalClear writes the real end.
  fThermalEndTime = TDateTime(-1);
  fThermalCutoffTime = now + aTimeToCutoff;
  fThermalCutoffTick = tick.After(aTimeToCutoff);
  fThermalStateLastLogged = now;
  fThermalObject = aThermalObject;
}

// Moves the state only, from whatever it was. The flag and the actual cut-off time belong to
// SetDisconnected, which looks at the state to decide whether to stamp a start, so the order of
// the two calls matters.
void TBattery_string::ThermalDisconnect() {
  TModelWriteGuard g;
  fLastThermalState = fThermalState;
  fThermalState = trCutoff;
}

void TBattery_string::ThermalClear() {
  TModelWriteGuard g;
  // Only an episode that reached trWarn or trCutoff gets an end time; a mere detection leaves the
  // old one. fDisconnected is not touched here.
  if (fThermalState == trWarn || fThermalState == trCutoff) fThermalEndTime = plat::Now();
  fLastThermalState = fThermalState;
  fThermalStateLastLogged = TDateTime(-1);
  fThermalState = trNotStarted;
}

// -----------------------------------------------------------------------------------------------
// Countdown

plat::TTick TBattery_string::GuardEndTick() const {
  TModelReadGuard g;
  if (!FBattery) return plat::TTick();
  const plat::TTick saved = FBattery->LastDischargeSaveTick();
  // An unset tick means there is no guard period, because no battery is attached or no discharge
  // has been saved.
  return saved.IsSet() ? saved.After(fConfig.Thermal().GuardPeriod()) : plat::TTick();
}

TDateTime TBattery_string::GuardEndTime() const {
  const plat::TTick end = GuardEndTick();
  return end.IsSet() ? end.AsLocal() : TDateTime(-1);
}

// The countdown counts as paused by the flag or by the guard period, its last tick included.
// Clearing the flag may therefore not end the pause: with a discharge saved at 10:00 and a guard
// of 30 minutes, this stays true through 10:30.
bool TBattery_string::ThermalPaused() const {
  TModelReadGuard g;
  if (fThermalPaused) return true;
  const plat::TTick guardEnd = GuardEndTick();
  return guardEnd.IsSet() && plat::TTick::Now() <= guardEnd;
}

// Shifts the cut-off by the time since the pause began, then makes sure that at least the guard
// period remains. Cut-off 12:00, pause 11:50 and resume 13:00 give 13:10; a guard of 30 minutes
// raises that to 13:30.
plat::TTick TBattery_string::CutoffAfterResume(plat::TTick aNow) const {
  const double guard = fConfig.Thermal().GuardPeriod();
  plat::TTick cutoff = fThermalCutoffTick.After(aNow.DaysSince(fThermalPauseTick));
  if (cutoff.DaysSince(aNow) < guard) cutoff = aNow.After(guard);
  return cutoff;
}

TDateTime TBattery_string::ThermalCutoffTime() const {
  TModelReadGuard g;
  if (fThermalState != trWarn || !fThermalCutoffTick.IsSet()) return fThermalCutoffTime;
  // While paused, the answer is the cut-off that a resume at this moment would give. It moves
  // along with the clock, so the remaining time stays constant.
  if (fThermalPaused) return CutoffAfterResume(plat::TTick::Now()).AsLocal();
  return fThermalCutoffTick.AsLocal(fThermalCutoffTime);
}

void TBattery_string::SetThermalPaused(bool aValue) {
  TModelWriteGuard g;
  try {
    const TDateTime now = plat::Now();
    const plat::TTick tick = plat::TTick::Now();
    // A repeated pause keeps the first pause tick; a later one would make the shift on resume too
    // short.
    if (aValue && !fThermalPaused) {
      fThermalPauseTime = now;
      fThermalPauseTick = tick;
    }
    if (fThermalPaused && !aValue && fThermalState == trWarn) {
      fThermalCutoffTick = CutoffAfterResume(tick);
      // The wall-clock time is rebuilt from the shifted tick, so that both forms name the same
      // instant.
      fThermalCutoffTime = now + fThermalCutoffTick.DaysSince(tick);
      fThermalStateLastLogged = now;
      LogFmt("Thermal warn countdown resumed: %s, %s will be disconnected in %s", BatteryNameEn(),
             GetStringName(true), FormatElapsedTime(fThermalCutoffTick.DaysSince(tick)));
    }
  } catch (...) {
    // The flag is stored even when the text or the log throws. A string left paused would have its
    // cut-off shifted a second time by the next resume.
    fThermalPaused = aValue;
    throw;
  }
  fThermalPaused = aValue;
}

// aTime is in days, so 0.25 postpones by six hours. Both forms of the cut-off move together, and
// the logged remainder is taken after the move.
void TBattery_string::DelayThermalCutoff(double aTime) {
  TModelWriteGuard g;
  fThermalCutoffTime += aTime;
  fThermalCutoffTick = fThermalCutoffTick.After(aTime);
  LogFmt("User delayed thermal disconnect on %s,%s for %s hours (disconnect in %s)", BatteryNameEn(),
         GetStringName(true), plat::FormatDateTime("H", TDateTime(aTime)),
         FormatElapsedTime(ThermalCutoffTime() - plat::Now()));
}

void TBattery_string::ThermalDemoCutoff() {
  TModelWriteGuard g;
  if (fThermalState != trWarn) return;
  fThermalCutoffTime = plat::Now() + 10 * plat::OneSecond;
  // The tick must move as well, because ThermalCutoffTime works from it during trWarn.
  fThermalCutoffTick = plat::TTick::Now().After(10 * plat::OneSecond);
}

void TBattery_string::LogThermalCountdown() {
  TModelWriteGuard g;
  const TDateTime now = plat::Now();
  fThermalStateLastLogged = now;
  LogFmt("Thermal warn countdown active: %s, %s will be disconnected in %s", BatteryNameEn(),
         GetStringName(true), FormatElapsedTime(ThermalCutoffTime() - now));
}

// -----------------------------------------------------------------------------------------------
// Disconnection and settings

void TBattery_string::SetDisconnected(bool aValue) {
  TModelWriteGuard g;
  // Only a string with a current clamp can be switched off.
  if (Cclamp_list.empty()) return;
  if (aValue) {
    const TDateTime now = plat::Now();
    const plat::TTick tick = plat::TTick::Now();
    // The planned cut-off is replaced by the moment of the actual disconnect.
    fThermalCutoffTime = now;
    fThermalCutoffTick = tick;
    // A string cut off before any warning has no start for this episode, so it starts now and the
    // log shows a duration of zero.
    if (fThermalState < trWarn) {
      fThermalStartTime = now;
      fThermalStartTick = tick;
    }
    LogFmt("Thermal disconnect of: %s (string in warn state for %s)",
           plat::Format("%s, %s", BatteryNameEn(), GetStringName(true)),
           FormatElapsedTime(tick.DaysSince(fThermalStartTick)));
  } else {
    LogFmt("String flagged as re-connected: %s, %s", FBattery ? FBattery->GetBatteryName(false) : std::string(),
           GetStringName(true));
  }
  fDisconnected = aValue;
}

bool TBattery_string::ThermalEnabled() const {
  TModelReadGuard g;
  // A missing control unit is a broken model, not a disabled supervision, so it throws instead of
  // returning false.
  if (!fControlUnit) throw EModelAssertion("a string without a control unit has no thermal supervision");
  return fControlUnit->UnitType == htThermalController && !Cclamp_list.empty() && !TProbe_list.empty() &&
         fThermalEnabled;
}

void TBattery_string::SetThermalEnabled(bool aValue) {
  TModelWriteGuard g;
  fThermalEnabled = aValue;
}

void TBattery_string::SetThermalTLimit(TLimit<limitkind::ThermalTemperature> aValue) {
  TModelWriteGuard g;
  fThermalTLimit = aValue;
}

void TBattery_string::SetThermalVLimit(TLimit<limitkind::ThermalVoltage> aValue) {
  TModelWriteGuard g;
  fThermalVLimit = aValue;
}

int TBattery_string::ThermalJarAlarmCount() const {
  TModelReadGuard g;
  int n = 0;
  for (const auto& cell : fCells)
    if (cell->ThermalState() == trWarn || cell->ThermalState() == trCutoff) ++n;
  return n;
}

// -----------------------------------------------------------------------------------------------
// Texts (current language)

std::string TBattery_string::GetThermalStateText(bool aScanning) const {
  using modeltext::FormatKey;
  using modeltext::Text;
  TModelReadGuard g;
  const std::string b = FBattery ? FBattery->FullName() : std::string();
  const std::string s = FullName();
  const TDateTime now = plat::Now();
  // The flag outranks the state, so this text remains after ThermalClear until the string is
  // flagged as re-connected.
  if (fDisconnected) {
    const TDateTime cutoff = ThermalCutoffTime();
    return FormatKey("lblThermalDisconnected", false, b, s, plat::FormatDateTime("tt", cutoff),
                     plat::FormatDateTime("ddddd", cutoff));
  }
  const TChargeState discharge = BatteryDischargeState();
  switch (fThermalState) {
    case trDetected: {
      if (discharge == csQualified) return plat::Format("%s, %s: %s", b, s, Text("alertThermalDisActive", false));
      const plat::TTick guardEnd = GuardEndTick();
      // A guard period that is already over shows as zero time left, not as a negative one.
      const double left = guardEnd.IsSet() ? std::max(0.0, guardEnd.DaysSince(plat::TTick::Now())) : 0.0;
      return plat::Format("%s, %s: %s", b, s, FormatKey("alertThermalDisGuard", false, FormatElapsedTime(left)));
    }
    case trWarn: {
      std::string text =
          FormatKey("lblThermalDisconnectWarn", false, b, s, FormatElapsedTime(ThermalCutoffTime() - now));
      // A stopped scan is tested first, so its note hides the one about a running discharge.
      if (!aScanning) return plat::Format("%s (%s)", text, Text("alertSuspended", false));
      if (discharge == csQualified) return plat::Format("%s (%s)", text, Text("alertInDischarge", false));
      return text;
    }
    default: return FormatKey("lblThermalWarnEnded", false, b, s);
  }
}

std::string TBattery_string::GetThermalHintText() const {
  using modeltext::FormatKey;
  TModelReadGuard g;
  if (fThermalState == trWarn)
    return FormatKey("strWarnDisconnect", false, FormatElapsedTime(ThermalCutoffTime() - plat::Now()));
  if (fThermalState == trCutoff) {
    const TDateTime cutoff = ThermalCutoffTime();
    return FormatKey("strNotifyDisconnect", false, plat::FormatDateTime("tt", cutoff),
                     plat::FormatDateTime("ddddd", cutoff));
  }
  return {};
}
