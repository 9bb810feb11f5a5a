// The controller's record of the system's discharge and of the last recorded one (see
// QMControlEpisodes.h for its locks).

#include "control/QMControlEpisodes.h"

#include "core/model/ModelLock.h"

namespace {
TDateTime EpisodeNameOr(const plat::TMoment& aMoment, TDateTime aNone) {
  return aMoment.IsSet() ? aMoment.Local() : aNone;
}
}  // namespace

bool TChargeEpisodes::Detected() {
  // A further battery joining a running discharge changes nothing: the start stays the first
  // one's, and a qualified state is not moved back.
  if (fState.load() != csInactive) return false;
  fState = csDetected;
  fTimeline = plat::TTimeline();
  fStart = fTimeline.Begin();
  fEnd = plat::TMoment();
  return true;
}

bool TChargeEpisodes::Qualified() {
  // True only for the first battery to qualify, so OnChargeQualified posts seDischargeStart once
  // per system discharge.
  if (fState.load() >= csQualified) return false;
  fState = csQualified;
  return true;
}

void TChargeEpisodes::Ended() {
  fState = csInactive;
  // Taken from the timeline that gave fStart; a discharge detected but never qualified gets an end
  // too.
  fEnd = fTimeline.Next();
}

void TChargeEpisodes::Recorded(double aDuration, const plat::TMoment& aStop, const std::string& aFile) {
  fLastDuration = aDuration;
  fLastSave = aStop;
  fLastFileName = aFile;
}

void TChargeEpisodes::Forget() {
  // fLastSave is left alone, so LastSaveTime can still name a stop afterwards.
  fLastDuration = -1.0;
  fLastFileName.clear();
}

void TChargeEpisodes::Renamed(const std::string& aTempName, const std::string& aFinalName) {
  TModelWriteGuard g;
  // A discharge recorded in the meantime has put its own file here, and that name must stay.
  if (fLastFileName == aTempName) fLastFileName = aFinalName;
}

TDateTime TChargeEpisodes::StartTime() const {
  TModelReadGuard g;
  return EpisodeNameOr(fStart, TDateTime(-1.0));
}

TDateTime TChargeEpisodes::EndTime() const {
  TModelReadGuard g;
  return EpisodeNameOr(fEnd, TDateTime(-1.0));
}

double TChargeEpisodes::TimerSpan() const {
  TModelReadGuard g;
  if (!fStart.IsSet()) return 0;
  // In days: grows while the discharge runs, then holds its length from Ended until the next
  // Detected clears fEnd.
  return (fEnd.IsSet() ? fEnd.Tick() : plat::TTick::Now()).DaysSince(fStart.Tick());
}

double TChargeEpisodes::LastDuration() const {
  TModelReadGuard g;
  return fLastDuration;
}

plat::TMoment TChargeEpisodes::LastSaveAt() const {
  TModelReadGuard g;
  return fLastSave;
}

TDateTime TChargeEpisodes::LastSaveTime() const {
  TModelReadGuard g;
  return EpisodeNameOr(fLastSave, TDateTime(-1.0));
}

std::string TChargeEpisodes::LastFileName() const {
  TModelReadGuard g;
  return fLastFileName;
}
