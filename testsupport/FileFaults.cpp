// Faults of the file system for the end-to-end tests, loaded into the real program with LD_PRELOAD:
// the program's rename, unlink and link calls pass through here, and QM_FILE_FAULTS names those
// that stop the process or fail. It is a list of items separated by commas, each
//   stop:CALL:NAME[@N]   the process stops (SIGSTOP) before the N-th call that matches, so that a
//                        test can kill it exactly there;
//   fail:CALL:NAME[@N]   from the N-th call that matches on, every one fails: rename and unlink
//                        with EIO (a disk that fails), link with EPERM (a file system without hard
//                        links);
//   fail:CALL:NAME@N-M   the N-th to the M-th calls that match fail, and the later ones run (a disk
//                        that fails for a while);
// where CALL is rename, unlink or link and NAME a pattern (fnmatch) of the file name the call makes
// or removes (a rename's and a link's new name, an unlink's name); N is 1 when not given. Every
// other call runs as it would.

#include <dlfcn.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Rule {
  bool stop = false;
  std::string call, pattern;
  int from = 1;
  int to = 0;  // the last call that fails; 0: every one after `from`
  int matched = 0;
};

std::mutex gLock;

std::vector<Rule>& Rules() {
  static std::vector<Rule> rules = [] {
    std::vector<Rule> list;
    const char* text = std::getenv("QM_FILE_FAULTS");
    std::string all = text ? text : "";
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find(',', at);
      if (end == std::string::npos) end = all.size();
      const std::string item = all.substr(at, end - at);
      at = end + 1;
      const size_t c1 = item.find(':'), c2 = item.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) continue;
      Rule r;
      r.stop = item.substr(0, c1) == "stop";
      r.call = item.substr(c1 + 1, c2 - c1 - 1);
      r.pattern = item.substr(c2 + 1);
      if (const size_t n = r.pattern.rfind('@'); n != std::string::npos) {
        r.from = std::atoi(r.pattern.c_str() + n + 1);
        if (const size_t dash = r.pattern.find('-', n); dash != std::string::npos)
          r.to = std::atoi(r.pattern.c_str() + dash + 1);
        r.pattern.resize(n);
      }
      list.push_back(r);
    }
    return list;
  }();
  return rules;
}

// Whether the call fails; stops the process first when a rule says so.
bool Fails(const char* aCall, const char* aPath) {
  const char* slash = std::strrchr(aPath, '/');
  const char* name = slash ? slash + 1 : aPath;
  bool stop = false, fail = false;
  {
    std::lock_guard g(gLock);
    for (Rule& r : Rules()) {
      if (r.call != aCall || fnmatch(r.pattern.c_str(), name, 0) != 0) continue;
      ++r.matched;
      if (r.stop && r.matched == r.from) stop = true;
      if (!r.stop && r.matched >= r.from && (r.to == 0 || r.matched <= r.to)) fail = true;
    }
  }
  if (stop) raise(SIGSTOP);
  return fail;
}

template <class F>
F Next(const char* aName) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, aName));
}

}  // namespace

extern "C" int rename(const char* aOld, const char* aNew) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  if (Fails("rename", aNew)) {
    errno = EIO;
    return -1;
  }
  return next(aOld, aNew);
}

extern "C" int unlink(const char* aPath) {
  static const auto next = Next<int (*)(const char*)>("unlink");
  if (Fails("unlink", aPath)) {
    errno = EIO;
    return -1;
  }
  return next(aPath);
}

extern "C" int link(const char* aOld, const char* aNew) {
  static const auto next = Next<int (*)(const char*, const char*)>("link");
  if (Fails("link", aNew)) {
    errno = EPERM;
    return -1;
  }
  return next(aOld, aNew);
}
