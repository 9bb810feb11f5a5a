#include "lib/crashreport/QEReport.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace {

// A report in progress on this thread: reporting must not recurse into itself.
thread_local bool t_reporting = false;

class TPlainException final : public IQEException {
 public:
  TPlainException(std::string cls, std::string msg) : cls_(std::move(cls)), msg_(std::move(msg)) {
    report_ = plat::Format(
        "date/time         : %s\r\n"
        "thread id         : %d\r\n"
        "exception class   : %s\r\n"
        "exception message : %s\r\n",
        plat::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", plat::Now()), static_cast<int>(gettid()),
        cls_, msg_);
  }
  std::string GetBugReport() const override { return report_; }
  std::string ExceptionClass() const override { return cls_; }
  std::string ExceptionMessage() const override { return msg_; }

 private:
  std::string cls_, msg_, report_;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

}  // namespace

std::string ExceptionClassName(const std::exception& e) {
  std::string name = Demangle(typeid(e).name());
  // Our own classes carry no namespace; show the library's ones without the "std::".
  if (name.rfind("std::", 0) == 0) name = name.substr(5);
  return name;
}

std::shared_ptr<IQEException> CreateExceptionObject() {
  std::exception_ptr p = std::current_exception();
  if (!p) return std::make_shared<TPlainException>("", "report of the current state");
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return std::make_shared<TPlainException>(ExceptionClassName(e), e.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return std::make_shared<TPlainException>(t ? Demangle(t->name()) : "unknown", "");
  }
}

void SaveBugReportText(const std::string& bugReport, const TQESettings* settings) {
  if (t_reporting) return;
  t_reporting = true;
  try {
    TQESettings defaults;
    const TQESettings& s = settings ? *settings : defaults;
    std::filesystem::path file = s.BugReportFile;
    if (file.is_relative()) file = plat::ProgramFolder() / file;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Several threads and processes may append; one report is written whole under the lock.
      flock(fd, LOCK_EX);
      std::string text = bugReport;
      if (!text.empty() && text.back() != '\n') text += "\r\n";
      text += "\r\n";
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      flock(fd, LOCK_UN);
      close(fd);
    }
  } catch (...) {
  }
  t_reporting = false;
}

namespace qix {
namespace {
std::atomic<TDisassembleFunctionProc> gDisassembler{nullptr};
}  // namespace
void SetDisassemblerSlot(TDisassembleFunctionProc proc) { gDisassembler.store(proc); }
TDisassembleFunctionProc DisassemblerSlot() { return gDisassembler.load(); }
}  // namespace qix
