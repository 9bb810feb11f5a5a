// qmsim: the hardware simulator. Stands in for the control units and DCMs of an RS-485 loop on a
// pseudo-terminal (or an existing terminal device) and takes commands on standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/qmsim/SimServer.h"

namespace {

// The handlers do nothing but set these flags. Reloading reads a file and handles strings, which a
// signal handler may not do, so the command loop in main does that work when it next looks at the
// flags.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;

void OnStop(int) { g_stop = 1; }
void OnReload(int) { g_reload = 1; }

void Usage() {
  std::fputs(
      "usage: qmsim [options] INSTALLATION-FILE\n"
      "  --pty             create a pseudo-terminal pair and print the path of the end to open\n"
      "                    (the default)\n"
      "  --link PATH       also make PATH a symbolic link to that end, e.g. <program folder>/dev/COM2\n"
      "  --device PATH     answer on an existing terminal device instead (e.g. one end of socat)\n"
      "  --baud N          line speed for the wire time (overrides [Loop] Baud)\n"
      "  --full-duplex     echo every frame before the answer (overrides [Loop] Duplex)\n"
      "  --half-duplex\n"
      "  --strict-gaps     leave commands that come before their unit's rest unanswered\n"
      "  --trace           write every frame and answer to standard error\n"
      "QM_TEST_TIME_SCALE (a factor from 1 up, the tests' time scale) widens the 5 ms by which a\n"
      "rest may look short before it counts as broken.\n"
      "The first line written is the path the program opens. Then one command a line on standard\n"
      "input (set, get, fault, clear, stats, reset-stats, reload, help, quit), each answered with\n"
      "one line \"ok ...\" or \"error: ...\". SIGHUP re-reads the installation file; SIGTERM ends.\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, link, file;
  long baud = 0;
  int duplex = -1;
  bool strict = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves `i`, captured by reference, past it, so the loop does not
    // read the value as an option or as the installation file. With no argument left the program
    // ends with status 2.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qmsim: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    // Clearing the device makes the later of --pty and --device win: "--device X --pty" ends up on
    // a pseudo-terminal.
    if (a == "--pty") device.clear();
    else if (a == "--link") link = value("--link");
    else if (a == "--device") device = value("--device");
    else if (a == "--baud") {
      std::string v = value("--baud");
      char* end = nullptr;
      baud = std::strtol(v.c_str(), &end, 10);
      // `*end` refuses trailing text such as "9600x"; an empty value parses as 0 and fails the
      // lower bound. An accepted rate is therefore never 0, which is free to mean "not given"
      // further down.
      if (!end || *end || baud < 50 || baud > 4000000) {
        std::fprintf(stderr, "qmsim: bad baud rate '%s'\n", v.c_str());
        return 2;
      }
    } else if (a == "--full-duplex") duplex = 1;
    else if (a == "--half-duplex") duplex = 0;
    else if (a == "--strict-gaps") strict = true;
    else if (a == "--trace") trace = true;
    else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "qmsim: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    } else if (file.empty()) file = a;
    else {
      Usage();
      return 2;
    }
  }
  if (file.empty()) {
    Usage();
    return 2;
  }
  // Checked after the loop so that the order of the options does not matter.
  if (!link.empty() && !device.empty()) {
    std::fputs("qmsim: --link goes with a pseudo-terminal, not with --device\n", stderr);
    return 2;
  }

  qmsim::SimControl control;
  control.file = file;
  std::string err;
  if (!control.Reload(err)) {
    std::fprintf(stderr, "qmsim: %s\n", err.c_str());
    return 1;
  }
  // These override what the file said, so they must follow the load. 0 and -1 leave the file's
  // value alone. No lock is taken because the serving thread does not exist yet.
  auto& loop = control.engine.Installation().loop;
  if (baud) loop.baud = static_cast<uint32_t>(baud);
  if (duplex >= 0) loop.fullDuplex = duplex == 1;
  if (strict) loop.strictGaps = true;
  // On a machine the tests know to be slower or busier, the program's frames and this process's
  // reading of them are held up by as much more: the tolerance of the rests grows with the factor.
  if (const char* scale = std::getenv("QM_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double factor = std::strtod(scale, &end);
    // Refuses empty text, trailing text, NaN (its comparisons are false) and infinity. A factor of
    // 3 turns the 5 ms tolerance into 15 ms.
    if (end != scale && !*end && factor >= 1 && factor < 1000)
      control.engine.SetRestTolerance(static_cast<int64_t>(qmsim::SimEngine::kRestToleranceMicros * factor));
  }

  qmsim::SimServer server(control);
  server.SetTrace(trace);
  std::string path;
  if (device.empty()) {
    if (!server.CreatePty(path, err)) {
      std::fprintf(stderr, "qmsim: %s\n", err.c_str());
      return 1;
    }
  } else {
    if (!server.OpenDevice(device, err)) {
      std::fprintf(stderr, "qmsim: %s\n", err.c_str());
      return 1;
    }
    path = device;
  }
  if (!link.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path l(link);
    if (l.has_parent_path()) fs::create_directories(l.parent_path(), ec);
    // symlink_status looks at the link itself and not at its target, so a dangling link left by a
    // killed run still counts as a link and is replaced, while a plain file or folder at that path
    // stops the program.
    auto st = fs::symlink_status(l, ec);
    if (fs::exists(st) && !fs::is_symlink(st)) {
      std::fprintf(stderr, "qmsim: %s exists and is no link; not replaced\n", link.c_str());
      return 1;
    }
    // The result of the removal is not looked at: create_symlink overwrites `ec`, and it fails by
    // itself when the old name is still there or the folder could not be made.
    fs::remove(l, ec);
    fs::create_symlink(path, l, ec);
    if (ec) {
      std::fprintf(stderr, "qmsim: %s: %s\n", link.c_str(), ec.message().c_str());
      return 1;
    }
  }

  // The handlers stand before the path is printed, because a caller may send a signal as soon as
  // it has read that line, and an unhandled SIGHUP would end the process.
  struct sigaction sa{};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnReload;
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<bool> stop{false};
  std::thread serving([&] { server.Run(stop); });

  std::printf("%s\n", path.c_str());
  // Standard output is fully buffered on a pipe; without the flush a caller waiting for the path
  // would not get it.
  std::fflush(stdout);

  std::string pending;
  bool inputOpen = true;
  bool quit = false;
  while (!g_stop && !quit) {
    if (g_reload) {
      g_reload = 0;
      if (!control.Reload(err)) std::fprintf(stderr, "qmsim: reload: %s\n", err.c_str());
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The 100 ms limit bounds how long a flag set outside the wait goes unseen. Once input has
    // ended no descriptor is passed and the call is a plain pause; polling a closed input would
    // return at once and spin.
    int r = ::poll(&p, inputOpen ? 1 : 0, 100);
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      inputOpen = false;  // no more commands; go on answering the line
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may end in the middle of a line, so the remainder stays in `pending`: "sta" followed
    // by "ts\nhelp\n" runs "stats" and then "help". Blank lines get no answer.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::printf("%s\n", control.Execute(line, &quit).c_str());
      std::fflush(stdout);
      if (quit) break;
    }
  }
  // The flag has to be set before the join, since Run serves until it sees it. The link goes last,
  // when nothing answers behind it any more.
  stop = true;
  serving.join();
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  return 0;
}
