#pragma once
// Lines of the program's log that a test's own log manager writes, in a program folder of the
// test's own, while the capture lives. Threads: the lines may come from any thread; read them on
// the test's.

#include <string>

#include "core/base/Log.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

class LogCapture {
 public:
  LogCapture() {
    log_.SetLevel(TQMLogConfig::llVerbose);
    SetLogManager(&log_);
  }
  ~LogCapture() { SetLogManager(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return qmtest::ReadFile(log_.GetLogFileName(plat::Now())); }
  int Count(const std::string& aPiece) const {
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(aPiece); at != std::string::npos; at = text.find(aPiece, at + 1)) ++n;
    return n;
  }

 private:
  qmtest::ScopedHome home_;
  TLogfile_manager log_;
};
