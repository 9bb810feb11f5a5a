#pragma once
// TChargeEpisodes: what the controller keeps of the charge episodes beyond each battery's tracker:
// the system-wide discharge (its state, its timeline, its start and end), the last recorded
// discharge (length, stop, file), and the episode files still waiting to be finished.
//
// Locks: the handlers that change it run on the scan thread inside the model's write lock; the
// readers below take the model's read guard, except State, an atomic any thread polls. The list
// of unfinished files is the scan thread's alone (and the stop's, once no scan thread is left).

#include <atomic>
#include <string>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"

class TChargeEpisodes {
 public:
  // An episode file that could not be finished when its episode ended (scan thread only).
  struct TUnfinishedFile {
    TChargeType Type;
    std::string TempName;
  };
  std::vector<TUnfinishedFile> Unfinished;

  // The system's discharge. Under the model's write lock: Detected and Qualified move the state on
  // when it is behind (true when they did), Ended closes the discharge on its timeline.
  TChargeState State() const { return fState.load(); }
  bool Detected();
  bool Qualified();
  void Ended();
  // The last recorded discharge (under the model's write lock); Forget at a construction.
  void Recorded(double aDuration, const plat::TMoment& aStop, const std::string& aFile);
  void Forget();
  // A waiting discharge file was finished under its final name (takes the model's write guard).
  void Renamed(const std::string& aTempName, const std::string& aFinalName);

  // Readers under the model's read guard (any thread).
  TDateTime StartTime() const;
  TDateTime EndTime() const;
  double TimerSpan() const;
  double LastDuration() const;
  plat::TMoment LastSaveAt() const;
  TDateTime LastSaveTime() const;
  std::string LastFileName() const;

  // The same without a guard, for the caller that holds the model's lock or reads a snapshot
  // (the controller's JSON form).
  double LastDurationUnlocked() const { return fLastDuration; }
  const std::string& LastFileNameUnlocked() const { return fLastFileName; }

 private:
  std::atomic<TChargeState> fState{csInactive};
  // The timeline of the last discharge and its start and end (unset: none).
  plat::TTimeline fTimeline;
  plat::TMoment fStart, fEnd;
  // The last recorded discharge: its length, its stop as its rows name it (unset: none), its file.
  double fLastDuration = -1;
  plat::TMoment fLastSave;
  std::string fLastFileName;
};
