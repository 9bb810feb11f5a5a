#pragma once
// Helpers of the event store's tests: a time zone for a scope, the sqlite3 tool and Python's sqlite3
// module (with stand-ins for the program's collations) on a database file, and alarm events.

#include <gtest/gtest.h>
#include <time.h>

#include <memory>
#include <string>

#include "core/base/AlarmEvent.h"
#include "testsupport/TestSupport.h"

namespace storetest {

inline const char* const kPython = "/usr/bin/python3";

// The process time zone set to a POSIX TZ text for the lifetime of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) : env_(std::make_unique<qmtest::ScopedEnv>("TZ", tz)) { tzset(); }
  ~ScopedTZ() {
    env_.reset();
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::unique_ptr<qmtest::ScopedEnv> env_;
};

// The sqlite3 tool's output (standard error folded in) for one command on a file; it waits for a
// lock the program holds, as another program would.
inline qmtest::CommandResult Sqlite3Tool(const std::string& file, const std::string& command) {
  return qmtest::Run("sqlite3 -cmd '.timeout 60000' " + qmtest::ShellQuote(file) + " " + qmtest::ShellQuote(command) +
                     " 2>&1");
}

// Runs a Python script with `db`, a connection to `file` that knows the program's collations.
inline qmtest::CommandResult PythonOnDb(const std::string& file, const std::string& body) {
  const std::string script = R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.create_collation("SYSTEMNOCASE", lambda a, b: (a.lower() > b.lower()) - (a.lower() < b.lower()))
db.create_collation("ISO8601", lambda a, b: (a > b) - (a < b))
)PY" + body;
  qmtest::TempDir d;
  qmtest::WriteFile(d / "s.py", script);
  return qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((d / "s.py").string()) + " " +
                     qmtest::ShellQuote(file) + " 2>&1");
}

// Seconds since 1970 of a local wall-clock time, as alarm events carry it (no zone applied).
inline int64_t WallSeconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t));
}

inline std::unique_ptr<TAlarmStartEvent> StartEvent(int32_t battery, int32_t string, int32_t probe,
                                                    const std::string& type, int64_t stamp, float value = 1.5f) {
  auto e = std::make_unique<TAlarmStartEvent>();
  e->BatteryNo = battery;
  e->BatteryLabel = "Bank " + std::to_string(battery);
  e->StringNo = string;
  e->StringLabel = "S" + std::to_string(string);
  e->ProbeNumber = probe;
  e->CellLabel = "C " + std::to_string(probe);
  e->BlkFr = probe;
  e->BlkTo = probe + 1;
  e->AlarmType = type;
  e->TimeStamp = stamp;
  e->Value = value;
  e->LowLimit = 1.0f;
  e->HighLimit = 2.25f;
  return e;
}

inline std::unique_ptr<TAlarmEndEvent> EndEvent(int32_t battery, int32_t string, int32_t probe,
                                                const std::string& type, int64_t stamp) {
  auto e = std::make_unique<TAlarmEndEvent>();
  e->BatteryNo = battery;
  e->StringNo = string;
  e->ProbeNumber = probe;
  e->AlarmType = type;
  e->TimeStamp = stamp;
  return e;
}

}  // namespace storetest
