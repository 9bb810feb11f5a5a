#pragma once
// Runs the qmsim program as a child process for tests and benchmarks: starts it, reads the path
// of its terminal, sends command lines and reads their answers, and ends it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qmsim {

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts `program` with `args` and waits (up to aTimeoutMs) for the path line. The child ends
  // with this process. The time-outs here only end a wait for a simulator that hangs: a busy
  // machine (the sanitizer build, more programs than cores) may hold an answer up for seconds.
  bool Start(const std::string& aProgram, const std::vector<std::string>& aArgs, std::string& aError,
             int aTimeoutMs = 60000);
  const std::string& Path() const { return fPath; }
  pid_t Pid() const { return fPid; }
  bool Running() const { return fPid > 0; }

  // Sends one command line; returns the answer line ("ok ...", "error: ...", or "" when none came
  // within the time-out).
  std::string Command(const std::string& aLine, int aTimeoutMs = 60000);
  // Asks the simulator to quit, then makes sure it has ended (killed after a minute); returns its
  // exit status.
  int Stop();

 private:
  bool ReadLine(std::string& aLine, int aTimeoutMs);

  pid_t fPid = -1;
  int fIn = -1, fOut = -1;
  std::string fBuffered;
  std::string fPath;
};

}  // namespace qmsim
