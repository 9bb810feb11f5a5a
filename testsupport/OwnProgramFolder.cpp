// Every test program runs on a program folder of its own. Without one, the program folder is the
// executable's folder (platform/Files.h), which the test programs of a build folder share: one
// program's settings (the language kept in "quellmark.ini", a log, a database) reached another
// that ran at the same time. Before main, a program that finds QUELLMARK_HOME unset or empty (CTest
// sets it empty for every test program) gets a fresh temporary folder there, removed when it ends;
// a program started with a folder (by a script, or by a test program as its child) keeps it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class OwnProgramFolder {
 public:
  OwnProgramFolder() {
    if (const char* home = std::getenv("QUELLMARK_HOME"); home && *home) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmtest-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    folder_ = tmpl;
    owner_ = getpid();
    setenv("QUELLMARK_HOME", folder_.c_str(), 1);
  }
  ~OwnProgramFolder() {
    // A forked child that exits through the destructors leaves its parent's folder alone.
    if (folder_.empty() || getpid() != owner_) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(folder_, ec);
  }
  OwnProgramFolder(const OwnProgramFolder&) = delete;
  OwnProgramFolder& operator=(const OwnProgramFolder&) = delete;

 private:
  std::string folder_;
  pid_t owner_ = 0;
};

// Constructed before the test program's own globals: the program folder is settled before
// anything reads it.
OwnProgramFolder gOwnProgramFolder __attribute__((init_priority(101)));

}  // namespace
