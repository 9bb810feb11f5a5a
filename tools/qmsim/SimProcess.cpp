/*
 * Starts a child program with its standard input and output on two pipes and talks to it line by
 * line. Start takes the first line the child prints as the terminal path; after that Command
 * writes one line and reads one back. ReadLine serves both and keeps surplus bytes in fBuffered.
 * Stop ends the child and resets the pipes and buffer, and also runs before each Start and on
 * destruction.
 */
#include "tools/qmsim/SimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qmsim {

SimProcess::~SimProcess() { Stop(); }

bool SimProcess::Start(const std::string& aProgram, const std::vector<std::string>& aArgs, std::string& aError,
                       int aTimeoutMs) {
  Stop();
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    aError = std::strerror(errno);
    return false;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    aError = std::strerror(errno);
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }
  // Built before the fork, since allocating memory in the child is not async-signal-safe. cargv
  // points into argv's strings, so argv must stay unchanged until exec.
  std::vector<std::string> argv{aProgram};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    aError = std::strerror(errno);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would never come; a changed
    // parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::execv(aProgram.c_str(), cargv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  fPid = pid;
  fIn = toChild[1];
  fOut = fromChild[0];
  // If exec fails, the child's exit closes the pipe and this returns early, without using up the
  // time-out.
  if (!ReadLine(fPath, aTimeoutMs) || fPath.empty()) {
    aError = "qmsim did not start (no terminal path)";
    Stop();
    return false;
  }
  return true;
}

bool SimProcess::ReadLine(std::string& aLine, int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    size_t nl = fBuffered.find('\n');
    if (nl != std::string::npos) {
      aLine = fBuffered.substr(0, nl);
      fBuffered.erase(0, nl + 1);
      return true;
    }
    // Rounded up, so 0.4 ms left polls for 1 ms instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fOut < 0) return false;
    pollfd p{fOut, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    ssize_t n = ::read(fOut, buf, sizeof buf);
    if (n <= 0) return false;
    fBuffered.append(buf, static_cast<size_t>(n));
  }
}

std::string SimProcess::Command(const std::string& aLine, int aTimeoutMs) {
  if (fIn < 0) return {};
  std::string l = aLine + "\n";
  if (::write(fIn, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
  std::string answer;
  return ReadLine(answer, aTimeoutMs) ? answer : std::string();
}

int SimProcess::Stop() {
  if (fPid <= 0) return -1;
  if (fIn >= 0) {
    static const char kQuit[] = "quit\n";
    [[maybe_unused]] auto n = ::write(fIn, kQuit, sizeof kQuit - 1);
  }
  int status = 0;
  pid_t done = 0;
  // 6000 waits of 10 ms make the minute; waitpid returns 0 while the child still runs.
  for (int i = 0; i < 6000 && (done = ::waitpid(fPid, &status, WNOHANG)) == 0; ++i) ::usleep(10'000);
  if (done == 0) {
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, &status, 0);
  }
  fPid = -1;
  if (fIn >= 0) ::close(fIn);
  if (fOut >= 0) ::close(fOut);
  fIn = fOut = -1;
  // Leftover output must not pass for the path line of the next Start.
  fBuffered.clear();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qmsim
