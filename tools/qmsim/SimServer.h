#pragma once
// The simulator's side of the serial line: one end of a pseudo-terminal pair (or an existing
// terminal device), read frame by frame and answered after the wire time the bytes would take at
// the loop's baud rate. Also the command interpreter that changes the installation, injects faults
// and reports counters while the simulator runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tools/qmsim/SimEngine.h"

namespace qmsim {

// The engine with its lock and the installation file it came from.
class SimControl {
 public:
  SimEngine engine;
  std::mutex lock;
  std::string file;

  // Runs one command line and returns its answer line ("ok ..." or "error: ..."):
  //   set <Section> <Key>=<Value>    get <Section> <Key>
  //   fault <target> <command> <kind>[:<value>] [count] [relay=<n>]    clear
  //   stats    reset-stats    reload    help    quit
  std::string Execute(const std::string& aLine, bool* aQuit = nullptr);
  // Re-reads the installation file; the running state is kept when the file is bad.
  bool Reload(std::string& aError);
};

class SimServer {
 public:
  explicit SimServer(SimControl& aControl) : fControl(aControl) {}
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Creates a pseudo-terminal pair; aPath is the end the program opens. The simulator keeps that
  // end open as well, so the pair lives while programs come and go on it.
  bool CreatePty(std::string& aPath, std::string& aError);
  // Answers on an existing terminal device (for example one end of a socat pair).
  bool OpenDevice(const std::string& aPath, std::string& aError);

  // Serves until aStop is set.
  void Run(const std::atomic<bool>& aStop);
  // Writes every frame and answer to standard error.
  void SetTrace(bool aOn) { fTrace = aOn; }

 private:
  void HandleFrame(const std::array<uint8_t, 4>& aFrame);
  bool WriteAll(const uint8_t* aBytes, size_t aCount);
  // The simulator's own wake-ups, early or late, set the scheduling slack the rest check allows.
  void NoteLateness(int64_t aNowMicros, int64_t aLateMicros);
  void SleepAndNote(int64_t aUntilMicros);

  SimControl& fControl;
  int fFd = -1;
  int fKeep = -1;
  bool fTrace = false;
  int64_t fSlack = 0, fSlackAt = 0;
};

// Microseconds of the monotonic clock.
int64_t MonotonicMicros();

}  // namespace qmsim
