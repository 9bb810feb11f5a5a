// The store's writer on a real file while the database cannot be written: another connection holds
// a RESERVED or an EXCLUSIVE lock, the folder is read-only, the file may grow no further (a full
// disk as a file-size limit). Alarms start and end and a charge episode runs before, during and
// after the fault; once it is over every alarm has exactly one row with its true start and end, the
// episode one event with its last totals, and the log says what waited. A writer stopped during a
// retry (a program killed) leaves its rows in the pending file, and the next one writes them once;
// the bound of waiting rows drops new starts with their ends; the pending file's lines read back
// and survive damage.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DiskFull.h"
#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"
#include "testsupport/Fuzz.h"

namespace {

using namespace storetest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Polls aCondition until it holds, at most aLimit.
bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + aLimit;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Another program's connection to the file.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_busy_timeout(db_, 60000);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string Error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// A folder that refuses new files even to the superuser: read-only for anyone else, immutable for
// root (where the file system has the flag), else a folder in the place of the journal.
class ReadOnlyFolder {
 public:
  ReadOnlyFolder(const fs::path& dir, const std::string& file) : dir_(dir), file_(file) {
    if (geteuid() != 0) {
      chmod(dir_.c_str(), 0555);
      how_ = kChmod;
    } else if (qmtest::Run("chattr +i " + qmtest::ShellQuote(dir_.string()) + " 2>/dev/null").exitCode == 0) {
      how_ = kImmutable;
    } else {
      fs::create_directory(file_ + "-journal");
      how_ = kJournalFolder;
    }
  }
  ~ReadOnlyFolder() { End(); }
  void End() {
    if (how_ == kChmod) chmod(dir_.c_str(), 0755);
    if (how_ == kImmutable) qmtest::Run("chattr -i " + qmtest::ShellQuote(dir_.string()));
    if (how_ == kJournalFolder) fs::remove(file_ + "-journal");
    how_ = kNone;
  }

 private:
  enum { kNone, kChmod, kImmutable, kJournalFolder } how_ = kNone;
  fs::path dir_;
  std::string file_;
};

// A store and its writer on one file, as the controller wires them, logging into a list.
class Writer : public ::testing::Test {
 public:  // the fault table reaches in
  void SetUp() override {
    file = (dir / "quellmark.db3").string();
    pending = file + "-pending";
    Open();
  }
  void TearDown() override {
    writer.reset();
    store.reset();
  }
  void Open() {
    store = std::make_unique<TDataStore>(file);
    store->OnLog = Sink();
    // Each attempt waits for a lock a little while, not the program's 5 s: the order and the count
    // of what lands do not depend on it.
    static_cast<kor::TSQLRestServerDB*>(store->Database())->DB()->SetBusyTimeout(100);
    writer = std::make_unique<TStoreWriter>([this] { return TDataStoreAccess(TDataStoreAccess::TLock(lock), store.get()); },
                                            pending);
    writer->OnLog = Sink();
    writer->Start();
  }
  TLogProc Sink() {
    return [this](std::string_view format, std::span<const plat::FormatArg> args) {
      std::lock_guard g(logLock);
      log.push_back(plat::FormatV(format, args));
    };
  }
  std::string Log() {
    std::lock_guard g(logLock);
    std::string all;
    for (const auto& l : log) all += l + "\n";
    return all;
  }
  // "type|start|end|style" of every alarm row in ID order, and "start|end|Ah|Wh" of every charge
  // event, read by the sqlite3 tool.
  std::string Alarms() {
    return Sqlite3Tool(file, "select AlarmType||'|'||StartTime||'|'||EndTime||'|'||EndStyle from AlarmRecord order by ID")
        .output;
  }
  std::string Events() {
    return Sqlite3Tool(file, "select StartTime||'|'||EndTime||'|'||AmpHours||'|'||WattHours from EventRecord order by ID")
        .output;
  }

  ScopedTZ tz{"UTC"};
  qmtest::TempDir dir;
  std::string file, pending;
  std::recursive_timed_mutex lock;
  std::unique_ptr<TDataStore> store;
  std::unique_ptr<TStoreWriter> writer;
  std::mutex logLock;
  std::vector<std::string> log;
  const int64_t t = WallSeconds(2024, 5, 6, 7, 0, 0);
};

TEST_F(Writer, EveryAlarmGetsOneRowWithItsTrueTimesWhateverTheDatabaseWasDoing) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Fault {
    const char* what;
    std::function<std::function<void()>(Writer&)> begin;  // returns the end of the fault
    bool diskFull;
    bool pendingOnDisk;  // a file-size limit holds for the pending file too
  };
  const Fault faults[] = {
      {"another connection holds a RESERVED lock",
       [](Writer& w) {
         auto other = std::make_shared<OtherConnection>(w.file);
         EXPECT_TRUE(other->Exec("BEGIN IMMEDIATE")) << other->Error();
         return std::function<void()>([other] { other->Exec("ROLLBACK"); });
       },
       false, true},
      {"another connection holds an EXCLUSIVE lock",
       [](Writer& w) {
         auto other = std::make_shared<OtherConnection>(w.file);
         EXPECT_TRUE(other->Exec("BEGIN EXCLUSIVE")) << other->Error();
         return std::function<void()>([other] { other->Exec("ROLLBACK"); });
       },
       false, true},
      {"the folder is read-only",
       [](Writer& w) {
         auto fault = std::make_shared<ReadOnlyFolder>(w.dir.path(), w.file);
         return std::function<void()>([fault] { fault->End(); });
       },
       false, true},
      {"the file may grow no further (full)",
       [](Writer& w) {
         auto fault = std::make_shared<qmtest::ScopedFullDisk>();
         return std::function<void()>([fault] { fault->End(); });
       },
       true, false},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    TearDown();
    fs::remove(file);
    fs::remove(pending);
    log.clear();
    Open();
    const int64_t m = 60;
    // A starts before the fault and ends during it; B starts and ends during it; C starts during it
    // and ends after; a discharge qualifies during it and ends after, its totals growing.
    writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
    ASSERT_TRUE(writer->Flush(seconds(60)));
    std::function<void()> end = f.begin(*this);
    writer->SaveAlarm(*EndEvent(1, 1, 1, "HV", t + 1 * m));
    writer->SaveAlarm(*StartEvent(1, 1, 2, "LV", t + 2 * m));
    writer->SaveAlarm(*EndEvent(1, 1, 2, "LV", t + 3 * m));
    writer->SaveAlarm(*StartEvent(1, 1, 3, "HZ", t + 4 * m));
    const int32_t episode = writer->ChargeStart(ctDischarge, TimeStampToLocal(t + 5 * m), 1, "Bank 1");
    for (int i = 1; i <= 3; ++i) writer->ChargeTotals(episode, -1.5 * i, -20.0 * i);
    ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
    if (f.diskFull) {
      EXPECT_TRUE(WaitFor([] { return IsDiskFull(); }));
    }
    // What waits is also on disk, for a program that would be stopped now.
    if (f.pendingOnDisk) {
      EXPECT_TRUE(WaitFor([&] { return qmtest::ReadFile(pending).find("\nS\t") != std::string::npos; }));
    }
    end();
    writer->SaveAlarm(*EndEvent(1, 1, 3, "hz", t + 6 * m));
    writer->ChargeEnd(episode, ctDischarge, TimeStampToLocal(t + 7 * m), -5.0, -70.0);
    ASSERT_TRUE(writer->Flush(seconds(60))) << Log();
    EXPECT_EQ(Alarms(),
              "HV|2024-05-06T07:00:00|2024-05-06T07:01:00|2\n"
              "LV|2024-05-06T07:02:00|2024-05-06T07:03:00|2\n"
              "HZ|2024-05-06T07:04:00|2024-05-06T07:06:00|2\n");
    EXPECT_EQ(Events(), "2024-05-06T07:05:00|2024-05-06T07:07:00|-5.0|-70.0\n");
    EXPECT_FALSE(writer->Failing());
    EXPECT_FALSE(IsDiskFull());
    EXPECT_THAT(Log(), HasSubstr("kept with"));
    EXPECT_THAT(Log(), HasSubstr("the database takes rows again"));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("cannot commit")));
    EXPECT_EQ(qmtest::ReadFile(pending), "");  // nothing waits
  }
}

// A start on a file that cannot be written, with ends and closes that must not overtake it.
TEST_F(Writer, AnEndClosesItsOwnRowWithItsOwnTimeAfterAFailure) {
  QM_REQUIRE_TOOL("sqlite3");
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  // A 16 s alarm, then another of the same cell and type: the first end closes the first row only.
  writer->SaveAlarm(*StartEvent(2, 1, 5, "HV", t));
  writer->SaveAlarm(*EndEvent(2, 1, 5, "HV", t + 16));
  writer->SaveAlarm(*StartEvent(2, 1, 5, "HV", t + 400));
  writer->CloseActive(esUserEnded, LocalToUtc(TimeStampToLocal(t + 424)), "User manually ended %d alarms on server");
  writer->SaveAlarm(*StartEvent(2, 1, 6, "HV", t + 500));
  ASSERT_TRUE(WaitFor([&] { return writer->Failing(); }));
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  ASSERT_TRUE(writer->Flush(seconds(60))) << Log();
  EXPECT_EQ(Alarms(),
            "HV|2024-05-06T07:00:00|2024-05-06T07:00:16|2\n"
            "HV|2024-05-06T07:06:40|2024-05-06T07:07:04|3\n"
            "HV|2024-05-06T07:08:20||1\n");
  EXPECT_THAT(Log(), HasSubstr("User manually ended 1 alarms on server"));
}

// A program killed while its writes wait: the next one writes them first, each once, also the one
// that landed without its note.
TEST_F(Writer, AWriterStoppedDuringARetryLeavesItsRowsForTheNext) {
  QM_REQUIRE_TOOL("sqlite3");
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    writer->SaveAlarm(*StartEvent(1, 2, 1, "LV", t));
    writer->SaveAlarm(*EndEvent(1, 2, 1, "LV", t + 30));
    writer->SaveAlarm(*StartEvent(1, 2, 2, "CHT", t + 40));
    const int32_t episode = writer->ChargeStart(ctRecharge, TimeStampToLocal(t + 50), 1, "Bank 1");
    writer->ChargeTotals(episode, 2.0, 25.0);
    ASSERT_TRUE(WaitFor([&] { return writer->Failing(); }));
    // Stopped at once: nothing more is tried.
    writer->Stop(std::chrono::milliseconds(0));
    writer.reset();
    store.reset();
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  EXPECT_EQ(Alarms(), "");
  // The first write landed just before the stop, without its note in the file.
  {
    TDataStore direct(file);
    direct.WriteAlarmStart(*StartEvent(1, 2, 1, "LV", t));
  }
  Open();
  ASSERT_TRUE(writer->Flush(seconds(60))) << Log();
  EXPECT_EQ(Alarms(),
            "LV|2024-05-06T07:00:00|2024-05-06T07:00:30|2\n"
            "CHT|2024-05-06T07:00:40||1\n");
  EXPECT_EQ(Events(), "2024-05-06T07:00:50||2.0|25.0\n");
  EXPECT_THAT(Log(), HasSubstr("rows kept from the last run are written first"));
  EXPECT_EQ(qmtest::ReadFile(pending), "");
}

TEST_F(Writer, BeyondItsBoundNewStartsAreDroppedWithTheirEndsAndSaidOnce) {
  QM_REQUIRE_TOOL("sqlite3");
  static_cast<kor::TSQLRestServerDB*>(store->Database())->DB()->SetSynchronous(kor::smOff);
  writer->SaveAlarm(*StartEvent(9, 9, 9, "HV", t));  // in the file before the spell
  ASSERT_TRUE(writer->Flush(seconds(60)));
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  const size_t limit = TStoreWriter::kMaxWaiting;
  for (size_t i = 0; i < limit; ++i) writer->SaveAlarm(*StartEvent(1, 1, static_cast<int32_t>(i), "HV", t + 1));
  ASSERT_EQ(writer->Waiting(), limit);
  // Past the bound: a new start and its end go; an end of a waiting start and a close stay.
  writer->SaveAlarm(*StartEvent(3, 3, 3, "HV", t + 2));
  writer->SaveAlarm(*EndEvent(3, 3, 3, "HV", t + 3));
  writer->SaveAlarm(*EndEvent(9, 9, 9, "HV", t + 4));
  writer->CloseActive(esUserEnded, LocalToUtc(TimeStampToLocal(t + 5)), "");
  EXPECT_EQ(writer->Waiting(), limit + 2);
  EXPECT_EQ(writer->Dropped(), 1u);
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  ASSERT_TRUE(writer->Flush(seconds(300))) << Log();
  EXPECT_EQ(Sqlite3Tool(file, "select count(*), sum(EndStyle = 3), sum(BatteryNo = 3) from AlarmRecord").output,
            std::to_string(limit + 1) + "|" + std::to_string(limit) + "|0\n");
  EXPECT_EQ(Sqlite3Tool(file, "select EndStyle || EndTime from AlarmRecord where BatteryNo = 9").output,
            "22024-05-06T07:00:04\n");
  const std::string all = Log();
  EXPECT_THAT(all, HasSubstr("the most it keeps"));
  EXPECT_THAT(all, HasSubstr("1 alarm or charge starts were not kept"));
}

// ---- the pending file --------------------------------------------------------------------------------

std::vector<TStoreWrite> SampleWrites() {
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
  start.HighLimit = 13.8f;
  start.LowLimit = 0.1f;
  start.Value = 14.25f;
  writes.push_back(start);
  TStoreWrite end = start;
  end.Kind = TStoreWrite::wkAlarmEnd;
  end.Seq = 8;
  end.UserEnded = true;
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
  charge.Episode = 3;
  charge.ChargeType = ctRecharge;
  charge.Time = TDateTime(45001.5);
  charge.BatteryNo = 1;
  charge.BatteryName = "Main UPS";
  writes.push_back(charge);
  TStoreWrite totals;
  totals.Kind = TStoreWrite::wkChargeTotals;
  totals.Seq = 11;
  totals.Episode = 3;
  totals.AmpHours = 1e-300;
  totals.WattHours = -123456.789;
  writes.push_back(totals);
  TStoreWrite stop = charge;
  stop.Kind = TStoreWrite::wkChargeEnd;
  stop.Seq = 12;
  stop.AmpHours = 3;
  stop.WattHours = 4;
  writes.push_back(stop);
  return writes;
}

TEST(PendingFile, EveryKindOfWriteReadsBackAsItWas) {
  for (const TStoreWrite& w : SampleWrites()) {
    const std::string line = EncodeStoreWrite(w);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    TStoreWrite back;
    std::string error;
    ASSERT_TRUE(DecodeStoreWrite(line, back, error)) << line << ": " << error;
    EXPECT_EQ(EncodeStoreWrite(back), line);
    EXPECT_EQ(back.BatteryLabel, w.BatteryLabel);
    EXPECT_EQ(back.StringLabel, w.StringLabel);
    EXPECT_EQ(back.Time.value, w.Time.value);
    EXPECT_EQ(back.AmpHours, w.AmpHours);
  }
  // Lines that are no writes, or carry a pattern that would read more than the count.
  for (const char* bad : {"", "X\t1", "A\t1\t2", "C\t1\t4\t1.0\tclosed %s", "C\t1\t9\t1.0\t", "S\t0\t1\t0\t1\t1\tx",
                          "T\t1\t1\tnan\t1", "A\t1\t1\tb\\q\t1\ts\t1\t1\tc\t1\tHV\t1\t1\t1\t1"}) {
    TStoreWrite w;
    std::string error;
    EXPECT_FALSE(DecodeStoreWrite(bad, w, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// A damaged pending file: whatever is left of it is read without a crash, and what can be read is
// written.
TEST_F(Writer, ADamagedPendingFileIsReadAsFarAsItGoes) {
  qmtest::FuzzTempFolders memory;
  std::string text = "quellmark pending rows 1\n";
  for (const TStoreWrite& w : SampleWrites()) text += EncodeStoreWrite(w) + "\n";
  text += "D\t8\n";
  std::mt19937 rng(qmtest::FuzzSeed(85));
  for (int i = 0; i < 200; ++i) {
    TearDown();
    fs::remove(file);
    qmtest::WriteFile(pending, i == 0 ? text : qmtest::Mutate(text, rng, "\t\n\\%ACD0123456789"));
    Open();
    // Whatever it held, the writer comes to rest and the file is left as nothing waits or as the
    // waiting writes that remain.
    writer->Flush(seconds(60));
  }
  SUCCEED();
}

}  // namespace
