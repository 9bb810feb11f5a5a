#pragma once
// Helpers of the event store's tests: a time zone for a scope, the sqlite3 tool and Python's sqlite3
// module (with stand-ins for the program's collations) on a database file, and alarm events; the alarm
// list's queries and rows (AlarmListSupport.h, which its benchmark shares).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/base/AlarmEvent.h"
#include "lib/orm/KorDates.h"
#include "store/tests/AlarmListSupport.h"
#include "store/uDatastore.h"
#include "store/uPendingFile.h"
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

// A file-size limit for this process while the object lives: no byte may be written at or beyond
// aBytes, in any file (as the project's stand-in for a full disk, at a size of the test's choosing).
class ScopedSizeLimit {
 public:
  explicit ScopedSizeLimit(off_t aBytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(aBytes);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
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

// A local wall-clock time (as WallSeconds) with the zone's offset at it, as the program names the
// moment of a charge episode; a time of the hour repeated in autumn is taken as standard time.
inline plat::TLocalInstant LocalAt(int64_t stamp) {
  const TDateTime local = TimeStampToLocal(stamp);
  return plat::LocalInstantOf(LocalToUtc(local));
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

// One write of each kind, with labels that need escapes and are not ASCII, numbers at the edges of
// their ranges, a value that the row keeps with fewer digits, and local times with the zone's
// offset (east, west) and one without (as an older build kept it).
inline std::vector<TStoreWrite> SampleWrites() {
  std::vector<TStoreWrite> writes;
  TStoreWrite start;
  start.Kind = TStoreWrite::wkAlarmStart;
  start.Seq = 7;
  start.BatteryNo = 2;
  start.BatteryLabel = "Bank\t\"A\"\\B\r\n";
  start.StringNo = -1;
  start.StringLabel = std::string("S\0x", 3);
  start.CellLabel = "Zelle Ü 12 电池";
  start.ProbeNumber = 17;
  start.AlarmType = "HV";
  start.TimeStamp = -86400;
  start.UtcOffset = 7200;
  start.HighLimit = 13.8f;
  start.LowLimit = 0.1f;
  start.Value = 14.1956024f;
  writes.push_back(start);
  TStoreWrite end = start;
  end.Kind = TStoreWrite::wkAlarmEnd;
  end.Seq = 8;
  end.UserEnded = true;
  end.UtcOffset = -18000;
  end.HighLimit = end.LowLimit = end.Value = 0;  // an end carries no values
  writes.push_back(end);
  TStoreWrite close;
  close.Kind = TStoreWrite::wkCloseActive;
  close.Seq = 9;
  close.Style = esEndedBySystem;
  close.Time = TDateTime(45000.123456789);
  close.LandedLog = "Auto closed %d active alarms in database.";
  writes.push_back(close);
  TStoreWrite charge;
  charge.Kind = TStoreWrite::wkChargeStart;
  charge.Seq = 10;
  charge.Episode = INT32_MAX;
  charge.ChargeType = ctRecharge;
  charge.Time = TDateTime(45001.5);
  charge.UtcOffset = 3600;
  charge.BatteryNo = 1;
  charge.BatteryName = "Main UPS";
  writes.push_back(charge);
  TStoreWrite totals;
  totals.Kind = TStoreWrite::wkChargeTotals;
  totals.Seq = 11;
  totals.Episode = INT32_MAX;
  totals.AmpHours = 1e-300;
  totals.WattHours = -123456.789;
  writes.push_back(totals);
  TStoreWrite stop = charge;
  stop.Kind = TStoreWrite::wkChargeEnd;
  stop.Seq = 12;
  stop.BatteryNo = 0;  // an end finds its battery through its episode
  stop.BatteryName.clear();
  stop.AmpHours = -0.368;
  stop.WattHours = -4.4;
  stop.UtcOffset.reset();
  writes.push_back(stop);
  return writes;
}

}  // namespace storetest
