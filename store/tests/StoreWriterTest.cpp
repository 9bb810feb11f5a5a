// The store's writer on a real file while the database cannot be written: another connection holds
// a RESERVED or an EXCLUSIVE lock, the folder is read-only, the file may grow no further (a full
// disk as a file-size limit). Alarms start and end and a charge episode runs before, during and
// after the fault; once it is over every alarm has exactly one row with its true start and end, the
// episode one event with its last totals, and the log says what waited. A writer stopped during a
// retry (a program stopped or killed) leaves its rows in the pending file, and the next one writes
// them once, an episode's steps into its own row; a second stop under a file-size limit changes
// nothing; the bound of waiting rows drops new starts with their ends, and a reset frees their keys;
// a pending file from outside is taken only as far as it is sound, a huge one up to the bound; and
// a seeded fuzz of steps with the store closed, locked, stopped and killed in between comes to rest
// with every row as it happened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DiskFull.h"
#include "lib/orm/SQLite3/KorSQLite3.h"
#include "platform/Clock.h"
#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"
#include "testsupport/Fuzz.h"

namespace {

using namespace storetest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Polls aCondition until it holds, at most aLimit (scaled).
bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = seconds(60)) {
  return qmtest::WaitUntil(aCondition, aLimit, std::chrono::milliseconds(20));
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
  // The rows of a query, each its columns joined by '|' (NULL as empty).
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"error: " + Error()};
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c) row += '|';
        if (const unsigned char* text = sqlite3_column_text(st, c)) row += reinterpret_cast<const char*>(text);
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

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
  // A case of a table on a new database and pending file, with nothing logged yet.
  void StartAfresh() {
    TearDown();
    fs::remove(file);
    fs::remove(pending);
    log.clear();
  }
  void Open() {
    if (!locked) OpenStore();
    StartWriter();
  }
  void StartWriter() {
    // As the controller does: a store that another program's lock kept from opening is opened by
    // the writer's next attempt; a closed store is none.
    writer = std::make_unique<TStoreWriter>(
        [this](bool aWait) {
          TDataStoreAccess::TLock held(lock, std::defer_lock);
          // Had at once, or not now (then the writer asks again, ready to wait).
          if (!aWait) {
            if (held.try_lock() && store && !closed && attempts != 0) {
              if (attempts > 0) --attempts;
              return TDataStoreAccess(std::move(held), store.get());
            }
            if (held.owns_lock()) held.unlock();
            return TDataStoreAccess(std::move(held), nullptr);
          }
          // Waited for, unless the store is closed meanwhile (a test that holds it ends the wait so).
          while (!held.try_lock()) {
            if (closed) return TDataStoreAccess(TDataStoreAccess::TLock(), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // A count of attempts left, after which the store is closed (-1: no count).
          if (attempts == 0) closed = true;
          if (attempts > 0) --attempts;
          if (closed) return TDataStoreAccess(TDataStoreAccess::TLock(), nullptr);
          if (!store && !locked) OpenStore();
          return TDataStoreAccess(std::move(held), store.get());
        },
        pending, bound);
    writer->OnMaintaining = onMaintaining;
    // As the controller does: the store's alarm list is looked at once the writer runs.
    writer->WantMaintenance();
    writer->OnLog = Sink();
    writer->SetRetryDelays(firstRetry, longestRetry);
    if (fault) writer->SetPendingFault(fault);
    if (maxBatch) writer->SetMaxBatch(*maxBatch);
    if (batchTime) writer->SetBatchTime(*batchTime);
    writer->Start();
  }
  void OpenStore() {
    try {
      store = std::make_unique<TDataStore>(file);
    } catch (const kor::ESQLite3Exception& e) {
      if ((e.ErrorCode & 0xFF) != SQLITE_BUSY) throw;
      return;
    }
    store->OnLog = Sink();
    // Each attempt waits for a lock a little while, not the program's 5 s: the order and the count
    // of what lands do not depend on it.
    static_cast<kor::TSQLRestServerDB*>(store->Database())->DB()->SetBusyTimeout(100);
  }
  // A kill -9: the pending file stays as it is now, whatever the writer would still do to it.
  void Kill() {
    const std::string killed = qmtest::ReadFile(pending);
    StopLikeTheProgram(std::chrono::milliseconds(0));
    qmtest::WriteFile(pending, killed);
  }
  // The writer and its store gone as a program's end takes them: the controller's stop with time
  // to write, then the destructor's.
  void StopLikeTheProgram(std::chrono::milliseconds aGrace) {
    writer->Stop(aGrace);
    writer.reset();
    std::lock_guard g(lock);
    store.reset();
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
  std::atomic<bool> closed{false};
  std::atomic<int> attempts{-1};
  TPendingFault fault;
  std::thread::id tester = std::this_thread::get_id();
  // Another program holds the database locked: the store is not tried (its opening would wait the
  // program's 5 s each time).
  std::atomic<bool> locked{false};
  size_t bound = TStoreWriter::kMaxWaiting;
  std::optional<size_t> maxBatch;
  std::optional<std::chrono::milliseconds> batchTime;
  std::function<void()> onMaintaining;
  std::chrono::milliseconds firstRetry{1000}, longestRetry{5000};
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
    // Why the writer says its writes fail, for the window (which must not call a lock "cannot be
    // written": before, every failure but a full disk was one and the same).
    TStoreWriter::TFailure failure;
  };
  const Fault faults[] = {
      {"another connection holds a RESERVED lock",
       [](Writer& w) {
         auto other = std::make_shared<OtherConnection>(w.file);
         EXPECT_TRUE(other->Exec("BEGIN IMMEDIATE")) << other->Error();
         return std::function<void()>([other] { other->Exec("ROLLBACK"); });
       },
       false, true, TStoreWriter::TFailure::Locked},
      {"another connection holds an EXCLUSIVE lock",
       [](Writer& w) {
         auto other = std::make_shared<OtherConnection>(w.file);
         EXPECT_TRUE(other->Exec("BEGIN EXCLUSIVE")) << other->Error();
         return std::function<void()>([other] { other->Exec("ROLLBACK"); });
       },
       false, true, TStoreWriter::TFailure::Locked},
      {"the folder is read-only",
       [](Writer& w) {
         auto fault = std::make_shared<ReadOnlyFolder>(w.dir.path(), w.file);
         return std::function<void()>([fault] { fault->End(); });
       },
       false, true, TStoreWriter::TFailure::CannotWrite},
      {"the file may grow no further (full)",
       [](Writer& w) {
         auto fault = std::make_shared<qmtest::ScopedFullDisk>();
         return std::function<void()>([fault] { fault->End(); });
       },
       true, false, TStoreWriter::TFailure::DiskFull},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    StartAfresh();
    Open();
    const int64_t m = 60;
    // A starts before the fault and ends during it; B starts and ends during it; C starts during it
    // and ends after; a discharge qualifies during it and ends after, its totals growing.
    writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60))));
    std::function<void()> end = f.begin(*this);
    writer->SaveAlarm(*EndEvent(1, 1, 1, "HV", t + 1 * m));
    writer->SaveAlarm(*StartEvent(1, 1, 2, "LV", t + 2 * m));
    writer->SaveAlarm(*EndEvent(1, 1, 2, "LV", t + 3 * m));
    writer->SaveAlarm(*StartEvent(1, 1, 3, "HZ", t + 4 * m));
    const int32_t episode = writer->ChargeStart(ctDischarge, LocalAt(t + 5 * m), 1, "Bank 1");
    for (int i = 1; i <= 3; ++i) writer->ChargeTotals(episode, -1.5 * i, -20.0 * i);
    ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
    EXPECT_EQ(writer->Failure(), f.failure) << Log();
    if (f.diskFull) {
      EXPECT_TRUE(WaitFor([] { return IsDiskFull(); }));
    }
    // What waits is also on disk, for a program that would be stopped now.
    if (f.pendingOnDisk) {
      EXPECT_TRUE(WaitFor([&] { return qmtest::ReadFile(pending).find("\nS\t") != std::string::npos; }));
    }
    end();
    writer->SaveAlarm(*EndEvent(1, 1, 3, "hz", t + 6 * m));
    writer->ChargeEnd(episode, ctDischarge, LocalAt(t + 7 * m), -5.0, -70.0);
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    EXPECT_EQ(Alarms(),
              "HV|2024-05-06T07:00:00|2024-05-06T07:01:00|2\n"
              "LV|2024-05-06T07:02:00|2024-05-06T07:03:00|2\n"
              "HZ|2024-05-06T07:04:00|2024-05-06T07:06:00|2\n");
    EXPECT_EQ(Events(), "2024-05-06T07:05:00|2024-05-06T07:07:00|-5.0|-70.0\n");
    EXPECT_FALSE(writer->Failing());
    EXPECT_EQ(writer->Failure(), TStoreWriter::TFailure::None);
    EXPECT_FALSE(IsDiskFull());
    // A file that may not grow keeps nothing, and says so rather than "kept".
    EXPECT_THAT(Log(), HasSubstr(f.pendingOnDisk ? "kept with" : "wait in memory only"));
    if (!f.pendingOnDisk) {
      EXPECT_THAT(Log(), HasSubstr("the pending file fails"));
    }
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
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(),
            "HV|2024-05-06T07:00:00|2024-05-06T07:00:16|2\n"
            "HV|2024-05-06T07:06:40|2024-05-06T07:07:04|3\n"
            "HV|2024-05-06T07:08:20||1\n");
  EXPECT_THAT(Log(), HasSubstr("User manually ended 1 alarms on server"));
}

// A program stopped while its writes wait: the next one writes them first, each once.
TEST_F(Writer, AWriterStoppedDuringARetryLeavesItsRowsForTheNext) {
  QM_REQUIRE_TOOL("sqlite3");
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    writer->SaveAlarm(*StartEvent(1, 2, 1, "LV", t));
    writer->SaveAlarm(*EndEvent(1, 2, 1, "LV", t + 30));
    writer->SaveAlarm(*StartEvent(1, 2, 2, "CHT", t + 40));
    const int32_t episode = writer->ChargeStart(ctRecharge, LocalAt(t + 50), 1, "Bank 1");
    writer->ChargeTotals(episode, 2.0, 25.0);
    ASSERT_TRUE(WaitFor([&] { return writer->Failing(); }));
    // Stopped at once: nothing more is tried.
    writer->Stop(std::chrono::milliseconds(0));
    writer.reset();
    store.reset();
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  EXPECT_EQ(Alarms(), "");
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(),
            "LV|2024-05-06T07:00:00|2024-05-06T07:00:30|2\n"
            "CHT|2024-05-06T07:00:40||1\n");
  EXPECT_EQ(Events(), "2024-05-06T07:00:50||2.0|25.0\n");
  EXPECT_THAT(Log(), HasSubstr("rows kept from the last run are written first"));
  EXPECT_EQ(qmtest::ReadFile(pending), "");
}

// An alarm raised in the first 02:xx of the autumn change (summer time) and cleared 22 s later in
// the second (standard time) is stored at the instants it happened, its end after its start, also
// when its rows waited in the pending file across a kill. A line that an older build kept (its
// local second alone) still lands, once, where that build would have stored it.
TEST_F(Writer, AnAlarmOfTheRepeatedAutumnHourIsStoredAtItsInstantsThroughAKill) {
  QM_REQUIRE_TOOL("sqlite3");
  ScopedTZ berlin("Europe/Berlin");
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  const auto utc = [&](int h, int mi, int s) {
    clock.SetUnixMicros(plat::DateTimeToUnix(plat::EncodeDateTime(2026, 10, 25, h, mi, s, 0)) * 1'000'000);
  };
  TAlarmCellSource cell;
  cell.String = {true, "Bank 1", 1, "S1", 1};
  cell.CellLabel = "7";
  cell.Position = 6;
  cell.LowVoltage = 1.9, cell.HighVoltage = 2.4, cell.Voltage = 2.5;

  StartAfresh();
  TStoreWrite older;  // an older build's start of 02:30 local on that night
  older.Kind = TStoreWrite::wkAlarmStart;
  older.Seq = 1;
  older.BatteryNo = 1;
  older.StringNo = 1;
  older.ProbeNumber = 3;
  older.AlarmType = "HZ";
  older.TimeStamp = WallSeconds(2026, 10, 25, 2, 30, 0);
  const std::string olderLine = EncodeStoreWrite(older);
  ASSERT_EQ(olderLine.find("\t7200\t"), std::string::npos);
  qmtest::WriteFile(pending, std::string(TPendingFile::kHeader) + "\n" + olderLine + "\n");
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    Open();
    utc(0, 59, 48);  // 02:59:48 summer time
    writer->SaveAlarm(*TAlarmEventFactory::ProduceAlarm(rtVoltage, adNone, adHigh, cell));
    utc(1, 0, 10);  // 02:00:10 standard time
    writer->SaveAlarm(*TAlarmEventFactory::ProduceAlarm(rtVoltage, adHigh, adNone, cell));
    ASSERT_TRUE(WaitFor([&] { return qmtest::ReadFile(pending).find("\nE\t") != std::string::npos; })) << Log();
    Kill();
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  const std::string rows =
      "HZ|2026-10-25T01:30:00||1\n"  // the repeated hour taken as standard time, as the older build did
      "HV|2026-10-25T00:59:48|2026-10-25T01:00:10|2\n";
  EXPECT_EQ(Alarms(), rows);
  StopLikeTheProgram(std::chrono::milliseconds(0));
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), rows);
}

// Past the bound a start is dropped with its end; a user's reset (a close without end events) frees
// the key of a dropped start, so the end of a later start of that key ends its own row.
TEST_F(Writer, BeyondItsBoundNewStartsAreDroppedWithTheirEndsAndSaidOnce) {
  QM_REQUIRE_TOOL("sqlite3");
  static_cast<kor::TSQLRestServerDB*>(store->Database())->DB()->SetSynchronous(kor::smOff);
  writer->SaveAlarm(*StartEvent(9, 9, 9, "HV", t));  // in the file before the spell
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60))));
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  const size_t limit = TStoreWriter::kMaxWaiting;
  for (size_t i = 0; i < limit; ++i) writer->SaveAlarm(*StartEvent(1, 1, static_cast<int32_t>(i), "HV", t + 1));
  ASSERT_EQ(writer->Waiting(), limit);
  // Past the bound: a new start and its end go; an end of a waiting start and a close stay.
  writer->SaveAlarm(*StartEvent(3, 3, 3, "HV", t + 2));
  writer->SaveAlarm(*EndEvent(3, 3, 3, "HV", t + 3));
  writer->SaveAlarm(*StartEvent(4, 4, 4, "LV", t + 3));  // its alarm is ended by the reset below
  writer->SaveAlarm(*EndEvent(9, 9, 9, "HV", t + 4));
  writer->CloseActive(esUserEnded, LocalToUtc(TimeStampToLocal(t + 5)), "");
  EXPECT_EQ(writer->Waiting(), limit + 2);
  EXPECT_EQ(writer->Dropped(), 2u);
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(300)))) << Log();
  EXPECT_EQ(Sqlite3Tool(file, "select count(*), sum(EndStyle = 3), sum(BatteryNo = 3) from AlarmRecord").output,
            std::to_string(limit + 1) + "|" + std::to_string(limit) + "|0\n");
  EXPECT_EQ(Sqlite3Tool(file, "select EndStyle || EndTime from AlarmRecord where BatteryNo = 9").output,
            "22024-05-06T07:00:04\n");
  const std::string all = Log();
  EXPECT_THAT(all, HasSubstr("the most it keeps"));
  EXPECT_THAT(all, HasSubstr("2 alarm or charge starts were not kept"));
  writer->SaveAlarm(*StartEvent(4, 4, 4, "LV", t + 6));
  writer->SaveAlarm(*EndEvent(4, 4, 4, "LV", t + 7));
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Sqlite3Tool(file, "select EndStyle || '|' || EndTime from AlarmRecord where BatteryNo = 4").output,
            "2|2024-05-06T07:00:07\n");
}

// ---- the pending file --------------------------------------------------------------------------------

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
    writer->Flush(qmtest::Scaled(seconds(60)));
  }
  SUCCEED();
}

// A discharge whose event landed before another program locked the database, and whose totals and
// end wait when the program is stopped (with time to write, at once) or killed: the next start
// writes them into that episode's own row.
TEST_F(Writer, AnEpisodesTotalsAndEndFindItsRowAcrossAStop) {
  QM_REQUIRE_TOOL("sqlite3");
  enum TStop { kStopWithTime, kStopAtOnce, kKill };
  for (const TStop how : {kStopWithTime, kStopAtOnce, kKill}) {
    SCOPED_TRACE(how);
    StartAfresh();
    Open();
    const int32_t episode = writer->ChargeStart(ctDischarge, LocalAt(t), 1, "Bank 1");
    writer->ChargeTotals(episode, -0.161, -2.0);
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    ASSERT_EQ(Events(), "2024-05-06T07:00:00||-0.161|-2.0\n");
    {
      OtherConnection other(file);
      ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
      writer->ChargeTotals(episode, -0.25, -3.0);
      ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
      writer->ChargeEnd(episode, ctDischarge, LocalAt(t + 300), -0.368, -4.4);
      ASSERT_TRUE(WaitFor([&] { return qmtest::ReadFile(pending).find("\nF\t") != std::string::npos; }));
      // A kill leaves the file as it is now; a stop may still write it.
      const std::string killed = qmtest::ReadFile(pending);
      StopLikeTheProgram(how == kStopWithTime ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0));
      if (how == kKill) qmtest::WriteFile(pending, killed);
      ASSERT_TRUE(other.Exec("ROLLBACK"));
    }
    Open();
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    EXPECT_EQ(Events(), "2024-05-06T07:00:00|2024-05-06T07:05:00|-0.368|-4.4\n");
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("find no event row")));
  }
}

// A pending file of the first version, whose first waiting start landed before the program was
// killed, without its note: the next start finds it as the row keeps its values, still active, and
// writes it once.
TEST_F(Writer, AStartThatLandedWithoutItsNoteInAFirstVersionFileIsWrittenOnce) {
  QM_REQUIRE_TOOL("sqlite3");
  const float values[] = {1.5f, 14.1956024f, 12.3456789f, -0.1f, 3.4e38f, 1e-30f};
  for (const float value : values) {
    SCOPED_TRACE(value);
    TearDown();
    fs::remove(file);
    auto start = StartEvent(1, 2, 1, "HV", t, value);
    start->HighLimit = 13.8f;
    start->LowLimit = value / 3;
    TStoreWrite w;
    w.Kind = TStoreWrite::wkAlarmStart;
    w.Seq = 5;
    w.BatteryNo = 1;
    w.BatteryLabel = start->BatteryLabel;
    w.StringNo = 2;
    w.StringLabel = start->StringLabel;
    w.ProbeNumber = 1;
    w.CellLabel = start->CellLabel;
    w.BlkFr = start->BlkFr;
    w.BlkTo = start->BlkTo;
    w.AlarmType = "HV";
    w.TimeStamp = t;
    w.Value = value;
    w.HighLimit = 13.8f;
    w.LowLimit = value / 3;
    const std::string line = EncodeStoreWrite(w);
    qmtest::WriteFile(pending, std::string(TPendingFile::kHeaderV1) + "\n" + line.substr(0, line.size() - 28) + "\n");
    {
      TDataStore direct(file);
      direct.WriteAlarmStart(*start);
    }
    Open();
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00||1\n");
  }
}

// A batch of kept writes whose commit came, and then a kill before its notes that they landed (the
// file refused the notes at the moment of the kill): the next start finds the batch by the notes it
// carries from before its commit, asks the database, and writes none of it again - also an end
// that came before a start of the same alarm in that batch. A batch whose commit did not come is
// written whole.
TEST_F(Writer, ABatchKilledBetweenItsCommitAndItsNotesLandsOnce) {
  QM_REQUIRE_TOOL("sqlite3");
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed);
    TearDown();
    fs::remove(file);
    fs::remove(pending);
    // On the writer's thread, the kill: the file as it is at the batch's first note after its
    // commit, or at the sync of its notes before the commit (which then fails). Nothing lands after
    // it.
    std::atomic<bool> armed{false}, killed{false};
    std::string snapshot;
    int notes = 0;
    const std::thread::id tester = std::this_thread::get_id();
    fault = [&](TPendingStep aStep) {
      if (!armed || std::this_thread::get_id() == tester) return 0;
      if (killed) return EIO;
      if (aStep == TPendingStep::Mark) ++notes;
      const bool kill = committed ? aStep == TPendingStep::Note : aStep == TPendingStep::Sync && notes == 1;
      if (!kill) return 0;
      snapshot = qmtest::ReadFile(pending);
      closed = true;
      killed = true;
      return EIO;
    };
    Open();
    const int32_t episode = writer->ChargeStart(ctDischarge, LocalAt(t), 1, "Bank 1");
    writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t + 1));
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    {
      OtherConnection other(file);
      ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
      writer->SaveAlarm(*EndEvent(1, 1, 1, "HV", t + 2));
      writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t + 3));
      writer->ChargeTotals(episode, -0.2, -2.5);
      writer->SaveAlarm(*StartEvent(1, 1, 2, "LV", t + 4));
      writer->ChargeEnd(episode, ctDischarge, LocalAt(t + 5), -0.3, -3.5);
      ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
      armed = true;
      ASSERT_TRUE(other.Exec("ROLLBACK"));
      ASSERT_TRUE(WaitFor([&] { return killed.load(); })) << Log();
    }
    StopLikeTheProgram(std::chrono::milliseconds(0));
    qmtest::WriteFile(pending, snapshot);
    fault = nullptr;
    closed = false;
    Open();
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    EXPECT_EQ(Alarms(),
              "HV|2024-05-06T07:00:01|2024-05-06T07:00:02|2\n"
              "HV|2024-05-06T07:00:03||1\n"
              "LV|2024-05-06T07:00:04||1\n");
    EXPECT_EQ(Events(), "2024-05-06T07:00:00|2024-05-06T07:00:05|-0.3|-3.5\n");
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("refused")));
  }
}

// Rows that land while the pending file takes no more lines: a file-size limit (the project's
// stand-in for a full disk) that the file reached first, and the database a few rows later. The
// file still notes each row it holds as it lands, so the next start writes none of them again; the
// rows it could not hold are said lost at the stop. (Before, the rows landed without their notes,
// and the next start wrote them a second time.)
TEST_F(Writer, RowsThatLandWhileThePendingFileTakesNoMoreLinesAreNotWrittenAgain) {
  QM_REQUIRE_TOOL("sqlite3");
  auto labelled = [&](int32_t aProbe) {
    auto e = StartEvent(1, 1, aProbe, "HV", t + aProbe);
    e->BatteryLabel = std::string(100, 'b');
    e->StringLabel = std::string(100, 's');
    e->CellLabel = std::string(100, 'c');
    return e;
  };
  // Earlier alarms, so that the database fills the room up to the limit after some thirty rows.
  for (int32_t probe = 1000; probe < 1040; ++probe) writer->SaveAlarm(*labelled(probe));
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  const off_t limit = static_cast<off_t>(fs::file_size(file)) + 8192;
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  int32_t probe = 1;
  int32_t firstRefused = 0;
  {
    ScopedSizeLimit full(limit);
    while (firstRefused == 0 || probe < firstRefused + 50) {
      writer->SaveAlarm(*labelled(probe));
      if (probe == 1) {
        ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
      }
      if (firstRefused == 0 && writer->OnlyInMemory() > 0) firstRefused = probe;
      ASSERT_LT(++probe, 2000) << "the pending file took every row";
    }
    ASSERT_TRUE(other.Exec("ROLLBACK"));
    // The database takes rows until it meets the limit too, and the writer says why it waits again.
    ASSERT_TRUE(WaitFor([&] {
      const std::string said = Log();
      size_t retries = 0;
      for (size_t at = said.find("when the database takes them"); at != std::string::npos;
           at = said.find("when the database takes them", at + 1))
        ++retries;
      return retries >= 2;
    })) << Log();
    Kill();
  }
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Sqlite3Tool(file, "select DisplayNo from AlarmRecord group by DisplayNo having count(*) > 1").output, "");
  EXPECT_EQ(Sqlite3Tool(file, "select count(*) from AlarmRecord where DisplayNo < " + std::to_string(firstRefused))
                .output,
            std::to_string(firstRefused - 1) + "\n");
}

// An episode's newer totals while its row waits: the pending file holds one write of them, the
// newest, so that a stop in the middle of the next start's replay leaves the row with the newest
// totals. (Before, every newer total was another line of the same number, each taken as a write of
// its own, and the note of the first covered them all.)
TEST_F(Writer, TheNewestTotalsOfAnEpisodeSurviveAStopDuringTheReplay) {
  QM_REQUIRE_TOOL("sqlite3");
  const int32_t episode = writer->ChargeStart(ctDischarge, LocalAt(t), 1, "Bank 1");
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    writer->ChargeTotals(episode, -0.1, -1.2);
    ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
    for (int i = 2; i <= 16; ++i) writer->ChargeTotals(episode, -0.1 * i, -1.2 * i);
    ASSERT_TRUE(WaitFor([&] { return qmtest::ReadFile(pending).find("\t-1.6\t") != std::string::npos; }));
    Kill();
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  // The next start makes one attempt, and is stopped before another.
  attempts = 1;
  Open();
  ASSERT_TRUE(WaitFor([&] { return attempts == 0 && (writer->Failing() || writer->Waiting() == 0); })) << Log();
  StopLikeTheProgram(std::chrono::milliseconds(0));
  attempts = -1;
  closed = false;
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Events(), "2024-05-06T07:00:00||-1.6|-19.2\n");
}

// A pending file whose numbers reach the bound that the reader takes (edited, or damaged), two trips
// kept behind a lock, a kill: the next start writes all three, none refused. (Before, the rows of
// the run in between were numbered on above the bound and refused.)
TEST_F(Writer, APendingFileNumberedAtItsBoundKeepsTheRowsThatCome) {
  QM_REQUIRE_TOOL("sqlite3");
  TearDown();
  TStoreWrite w;
  w.Kind = TStoreWrite::wkAlarmStart;
  w.Seq = TStoreWrite::kMaxSeq;
  w.BatteryNo = w.StringNo = w.ProbeNumber = 1;
  w.AlarmType = "HV";
  w.TimeStamp = t;
  qmtest::WriteFile(pending, std::string(TPendingFile::kHeader) + "\n" + EncodeStoreWrite(w) + "\n");
  OpenStore();
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    StartWriter();
    writer->SaveAlarm(*StartEvent(1, 1, 2, "HV", t + 60));
    writer->SaveAlarm(*StartEvent(1, 1, 3, "HV", t + 120));
    ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
    Kill();
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  log.clear();
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00||1\nHV|2024-05-06T07:01:00||1\nHV|2024-05-06T07:02:00||1\n");
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("refused")));
}

// A start where the pending file cannot be rewritten through a new file (here a folder that takes
// no new file; so a full disk, which has no blocks for a new file) while an earlier run's rows wait
// in it: this run's rows follow them in the same file, the stop says they are kept, and the next
// start writes all of them. (Before, the old file refused every row that came, and the stop said
// all were lost, also those the old file still held.)
TEST_F(Writer, AStartThatCannotRewriteThePendingFileKeepsItsRowsInIt) {
  QM_REQUIRE_TOOL("sqlite3");
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
    ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
    StopLikeTheProgram(std::chrono::milliseconds(0));
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  {
    ReadOnlyFolder readOnly(dir.path(), file);
    log.clear();
    Open();
    writer->SaveAlarm(*StartEvent(1, 1, 2, "HV", t + 60));
    writer->SaveAlarm(*StartEvent(1, 1, 3, "HV", t + 120));
    ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
    StopLikeTheProgram(std::chrono::milliseconds(0));
    EXPECT_THAT(Log(), HasSubstr("3 waiting rows are kept in"));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("lost")));
  }
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00||1\nHV|2024-05-06T07:01:00||1\nHV|2024-05-06T07:02:00||1\n");
}

// Room that cannot be reserved for the pending file is said as that: the rows the file holds stay
// in it; nothing claims they wait in memory only.
TEST_F(Writer, ARefusedReservationIsSaidForWhatItIs) {
  TearDown();
  fault = [](TPendingStep aStep) { return aStep == TPendingStep::Reserve ? ENOSPC : 0; };
  Open();
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
  // The writer is failing before it says why (the line is written after its lock is let go).
  ASSERT_TRUE(WaitFor([&] {
    return writer->Failing() && writer->OnlyInMemory() == 0 && Log().find("kept with") != std::string::npos;
  })) << Log();
  EXPECT_THAT(Log(), HasSubstr("no room could be reserved for the pending file"));
  EXPECT_THAT(Log(), HasSubstr("kept with 1 waiting rows"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("memory")));
  ASSERT_TRUE(other.Exec("ROLLBACK"));
}

// Stopped twice (the controller's stop, then the writer's destructor) while the file may not grow:
// the kept rows stay as they were, and the next start writes all of them.
TEST_F(Writer, ASecondStopChangesNothingUnderAFileSizeLimit) {
  QM_REQUIRE_TOOL("sqlite3");
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  for (int i = 1; i <= 20; ++i) writer->SaveAlarm(*StartEvent(1, 1, i, "HV", t + i));
  auto lines = [&] {
    const std::string text = qmtest::ReadFile(pending);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(WaitFor([&] { return lines() == 21; })) << qmtest::ReadFile(pending);
  const std::string kept = qmtest::ReadFile(pending);
  {
    qmtest::ScopedFullDisk full;
    StopLikeTheProgram(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(qmtest::ReadFile(pending), kept);
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Sqlite3Tool(file, "select count(*) from AlarmRecord").output, "20\n");
  EXPECT_THAT(Log(), HasSubstr("20 rows kept from the last run are written first"));
}

// A line that a kill cut short: the next run reads what is whole, and the rows it keeps itself are
// whole lines of their own, which the run after it reads when that run is killed too.
TEST_F(Writer, NothingIsAppendedAfterALineAKillCut) {
  QM_REQUIRE_TOOL("sqlite3");
  TearDown();
  TStoreWrite first = storetest::SampleWrites()[0];
  first.Seq = 1;
  first.BatteryNo = 1;
  first.StringNo = 1;
  first.ProbeNumber = 1;
  first.TimeStamp = t;
  first.UtcOffset = 0;  // the zone of the test
  const std::string line = EncodeStoreWrite(first);
  qmtest::WriteFile(pending, std::string(TPendingFile::kHeader) + "\n" + line + "\n" + line.substr(0, 30));
  OpenStore();
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  StartWriter();
  EXPECT_THAT(Log(), HasSubstr("1 lines of the pending file"));
  writer->SaveAlarm(*StartEvent(1, 1, 2, "LV", t + 60));
  ASSERT_TRUE(WaitFor([&] { return qmtest::ReadFile(pending).find("\tLV\t") != std::string::npos; }));
  // This run is killed as well: the file stays as it is now.
  const std::string killed = qmtest::ReadFile(pending);
  StopLikeTheProgram(std::chrono::milliseconds(0));
  qmtest::WriteFile(pending, killed);
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  log.clear();
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00||1\nLV|2024-05-06T07:01:00||1\n");
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("refused")));
}

// The room the file keeps holds the bound of rows at the longest labels the program writes.
TEST_F(Writer, ThePendingFileKeepsRoomForItsBoundAtTheLongestLabels) {
  auto start = StartEvent(1, 1, 1, "HV", t);
  start->BatteryLabel = std::string(300, 'b');
  start->StringLabel = std::string(300, 's');
  start->CellLabel = std::string(300, 'c');
  writer->SaveAlarm(*start);
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60))));
  TStoreWrite w;
  w.Kind = TStoreWrite::wkAlarmStart;
  w.BatteryLabel = start->BatteryLabel;
  w.StringLabel = start->StringLabel;
  w.CellLabel = start->CellLabel;
  w.AlarmType = "HV";
  w.Seq = 1;
  const off_t needed = static_cast<off_t>(TStoreWriter::kMaxWaiting * (EncodeStoreWrite(w).size() + 8));
  auto allocated = [&] {
    struct stat st {};
    return stat(pending.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : 0;
  };
  EXPECT_TRUE(WaitFor([&] { return allocated() >= needed; })) << allocated() << " bytes for " << needed;
  EXPECT_EQ(fs::file_size(pending), 0u);
}

// A pending file that no writer of this program made as it is: what is sound is written, in order
// and into its episode's row, the rest is refused and said; an episode key at the top of its range
// does not overflow, and the next episode takes a key of its own.
TEST_F(Writer, APendingFileIsTakenOnlyAsFarAsItIsSound) {
  QM_REQUIRE_TOOL("sqlite3");
  TearDown();
  // An earlier run's discharge: its event row, and its end waiting.
  {
    TDataStore direct(file);
    ASSERT_EQ(direct.WriteChargeStart(ctDischarge, LocalToUtc(TimeStampToLocal(t)), 1, "Bank 1"), 1);
  }
  auto line = [&](TStoreWrite w, uint64_t seq) {
    w.Seq = seq;
    return EncodeStoreWrite(w) + "\n";
  };
  TStoreWrite alarm = storetest::SampleWrites()[0];
  alarm.TimeStamp = t + 10;
  alarm.UtcOffset = 0;  // the zone of the test
  alarm.AlarmType = "LV";
  TStoreWrite end;
  end.Kind = TStoreWrite::wkChargeEnd;
  end.Episode = INT32_MAX;
  end.Time = TimeStampToLocal(t + 20);
  end.AmpHours = -1.25;
  end.WattHours = -15;
  TStoreWrite orphan = end;
  orphan.Episode = 5;
  std::string notUtf8 = line(alarm, 3);
  notUtf8.replace(notUtf8.find("Zelle"), 5, "Z\xE4lle");
  std::string beyond64 = line(alarm, 4);
  beyond64.replace(beyond64.find("\t4\t"), 3, "\t18446744073709551615\t");
  qmtest::WriteFile(pending, std::string(TPendingFile::kHeader) + "\nR\t" + std::to_string(INT32_MAX) + "\t1\n" +
                                 line(alarm, 2) + notUtf8 + beyond64 + line(end, 6) + line(orphan, 7) + "D\t99\n");
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  const std::string said = Log();
  EXPECT_THAT(said, HasSubstr("3 lines of the pending file"));
  EXPECT_THAT(said, HasSubstr("3 writes are missing from the pending file"));
  EXPECT_THAT(said, HasSubstr("the end of charge episode 5 find no event row"));
  EXPECT_EQ(Alarms(), "LV|2024-05-06T07:00:10||1\n");
  EXPECT_EQ(Events(), "2024-05-06T07:00:00|2024-05-06T07:00:20|-1.25|-15.0\n");
  // The next episode: a key of its own, after the top of the range.
  const int32_t next = writer->ChargeStart(ctRecharge, LocalAt(t + 30), 1, "Bank 1");
  EXPECT_GT(next, 0);
  writer->ChargeEnd(next, ctRecharge, LocalAt(t + 40), 2, 30);
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Sqlite3Tool(file, "select EndTime || '|' || AmpHours from EventRecord where ID = 2").output,
            "2024-05-06T07:00:40|2.0\n");
}

// Ten times the bound of writes an earlier run left: the bound of them in memory, the rest on disk,
// and the alarms of this run are kept behind them rather than dropped (all of them in memory, every
// start of this run dropped, before).
TEST_F(Writer, AHugePendingFileWaitsOnDiskAndThisRunsStartsAreKept) {
  TearDown();
  TStoreWrite w = storetest::SampleWrites()[0];
  std::string text = std::string(TPendingFile::kHeader) + "\n";
  const size_t count = 10 * TStoreWriter::kMaxWaiting;
  for (size_t seq = 1; seq <= count; ++seq) {
    w.Seq = seq;
    w.ProbeNumber = static_cast<int32_t>(seq);
    text += EncodeStoreWrite(w) + "\n";
  }
  qmtest::WriteFile(pending, text);
  OpenStore();
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  StartWriter();
  EXPECT_LE(writer->InMemory(), TStoreWriter::kMaxWaiting);
  EXPECT_EQ(writer->Waiting(), count);
  writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
  EXPECT_EQ(writer->Dropped(), 0u);
  EXPECT_EQ(writer->Waiting(), count + 1);
  EXPECT_THAT(Log(), HasSubstr("wait in " + pending));
  StopLikeTheProgram(std::chrono::milliseconds(0));
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  // All of them, this run's last, are still kept for the next start.
  TPendingFile again(pending);
  const TPendingFile::TTaken taken = again.Take(TStoreWriter::kMaxWaiting);
  EXPECT_EQ(taken.writes.size() + taken.beyond, count + 1);
  EXPECT_EQ(taken.lastSeq, count + 1);
}

// ---- the durable copy ---------------------------------------------------------------------------------

// A kill that takes effect at the writer's aAt-th call of aStep on its own thread: the pending file
// as it is then, and nothing written to it or to the database after (the store closed, every step of
// the file failing).
struct TKillAt {
  TKillAt(Writer& aWriter, TPendingStep aStep, int aAt = 1) : w(aWriter), step(aStep), at(aAt) {}
  Writer& w;
  TPendingStep step;
  int at;
  std::atomic<bool> armed{false}, killed{false};
  int seen = 0;
  std::string snapshot;
  int operator()(TPendingStep aStep) {
    if (!armed || std::this_thread::get_id() == w.tester) return 0;
    if (killed) return EIO;
    if (aStep != step || ++seen < at) return 0;
    snapshot = qmtest::ReadFile(w.pending);
    w.closed = true;
    killed = true;
    return EIO;
  }
  void Arm(TPendingStep aStep, int aAt) {
    step = aStep;
    at = aAt;
    seen = 0;
    killed = false;
    snapshot.clear();
    armed = true;
  }
  // The program ends as a kill ended it, and the file is what the kill left.
  void Finish() {
    w.StopLikeTheProgram(std::chrono::milliseconds(0));
    qmtest::WriteFile(w.pending, snapshot);
    w.fault = nullptr;
    w.closed = false;
  }
};

// Lines of the pending file that wait, of the kind letter aKind.
size_t WaitingLines(const std::string& aFile, char aKind) {
  const std::string text = qmtest::ReadFile(aFile);
  size_t n = 0;
  for (size_t at = text.find(std::string("\n") + aKind + "\t"); at != std::string::npos;
       at = text.find(std::string("\n") + aKind + "\t", at + 1))
    ++n;
  return n;
}

// Forty alarms wait in the pending file while another program holds the database; then the file
// refuses the marks of the batch that would write them (a file-size limit below the file's size, as
// a disk that filled up; or I/O errors that take its rewrites and new lines too, not its emptying),
// and the program is stopped or killed. The file still holds all forty, and the next start writes
// each once. (Before, the refused marks were taken for notes owed; the file, which could not be
// rewritten, was emptied, and the stop lost all forty.)
TEST_F(Writer, AFileThatRefusesABatchsMarksKeepsEveryRowItHolds) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    bool sizeLimit;  // else I/O errors
    bool kill;
  };
  const Case cases[] = {{"a file-size limit, a stop", true, false},
                        {"a file-size limit, a kill", true, true},
                        {"I/O errors, a stop", false, false},
                        {"I/O errors, a kill", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    std::atomic<bool> refusing{false};
    fault = [&](TPendingStep aStep) { return refusing && aStep != TPendingStep::Clear ? EIO : 0; };
    Open();
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    for (int32_t probe = 1; probe <= 40; ++probe) {
      auto e = StartEvent(1, 1, probe, "HV", t + probe);
      e->BatteryLabel = std::string(700, 'b');
      e->CellLabel = std::string(700, 'c');
      writer->SaveAlarm(*e);
    }
    ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
    ASSERT_EQ(WaitingLines(pending, 'A'), 40u);
    // The limit leaves room for the database's journal of the batch (the pages it changes: the
    // table's, its indexes' and its counts'), not for the pending file's marks.
    constexpr off_t kLimit = 48 * 1024;
    ASSERT_GT(fs::file_size(pending), static_cast<uintmax_t>(kLimit));
    std::string killed;
    {
      std::optional<ScopedSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(kLimit);
      refusing = !c.sizeLimit;
      ASSERT_TRUE(other.Exec("ROLLBACK"));
      ASSERT_TRUE(WaitFor([&] {
        const std::string said = Log();
        return said.find("takes the marks of the rows sent") != std::string::npos ||
               said.find("is emptied") != std::string::npos;
      })) << Log();
      // A kill leaves the file as it is now (put back once the test may write it whole again).
      if (c.kill) killed = qmtest::ReadFile(pending);
      StopLikeTheProgram(std::chrono::milliseconds(0));
    }
    refusing = false;
    if (c.kill) qmtest::WriteFile(pending, killed);
    EXPECT_EQ(WaitingLines(pending, 'A'), 40u) << qmtest::ReadFile(pending).substr(0, 2000);
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("emptied")));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("lost with this stop")));
    fault = nullptr;
    Open();
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    EXPECT_EQ(Sqlite3Tool(file, "select count(*), count(distinct DisplayNo) from AlarmRecord").output, "40|40\n");
  }
}

// A batch that committed, its program killed before its notes that it landed, whose first start the
// database keeps otherwise than it came: a label with a NUL (kept up to it), a start in the year 5000
// (which the framework reads back as no time) or in 1600, or a charge start written in another time
// zone than the next start's. The next start judges the batch by the rows its starts made and
// writes none of it again, and every start is stored at the time it came. (Before, the batch's first
// start was compared with its row by its values, found different, and all of the batch written a
// second time.)
TEST_F(Writer, ABatchKilledAfterItsCommitIsJudgedByTheRowsItMade) {
  QM_REQUIRE_TOOL("sqlite3");
  struct Case {
    const char* what;
    std::string label;
    int64_t stamp;
    const char* zone;    // the time zone of the killed run (a charge start first), else UTC
    const char* stored;  // the first start's time in its row
  };
  const Case cases[] = {
      {"a NUL in its label", std::string("Bank\0 1", 7), t, nullptr, "2024-05-06T07:00:00"},
      {"the year 5000", "Bank 1", WallSeconds(5000, 6, 15, 10, 0, 0), nullptr, "5000-06-15T10:00:00"},
      {"the year 1600", "Bank 1", WallSeconds(1600, 6, 15, 10, 0, 0), nullptr, "1600-06-15T10:00:00"},
      {"a charge start in another time zone", "Bank 1", t, "CET-1", "2024-05-06T06:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    TKillAt kill(*this, TPendingStep::Note);
    fault = std::ref(kill);
    {
      std::optional<ScopedTZ> zone;
      if (c.zone) zone.emplace(c.zone);
      Open();
      OtherConnection other(file);
      ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
      if (c.zone) {
        writer->ChargeStart(ctDischarge, LocalAt(c.stamp), 1, c.label);
      } else {
        auto first = StartEvent(1, 1, 1, "HV", c.stamp);
        first->BatteryLabel = c.label;
        writer->SaveAlarm(*first);
      }
      for (int32_t probe = 2; probe <= 20; ++probe) writer->SaveAlarm(*StartEvent(1, 1, probe, "HV", t + probe));
      ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
      kill.armed = true;
      ASSERT_TRUE(other.Exec("ROLLBACK"));
      ASSERT_TRUE(WaitFor([&] { return kill.killed.load(); })) << Log();
      kill.Finish();
    }
    Open();
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
    EXPECT_EQ(Sqlite3Tool(file, "select count(*), count(distinct DisplayNo) from AlarmRecord").output,
              c.zone ? "19|19\n" : "20|20\n");
    EXPECT_EQ(Sqlite3Tool(file, c.zone ? "select group_concat(StartTime) from EventRecord"
                                       : "select StartTime from AlarmRecord where DisplayNo = 1")
                  .output,
              std::string(c.stored) + "\n");
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("given up")));
  }
}

// The last run left more writes than the bound of memory, the first of them sent and committed
// before a kill (a batch that then goes alone), or the next start cuts its batches by time after
// their first write: every write of the last run lands before the start's close of its active
// alarms, and the close before every write of this run. Each old alarm keeps its own end, the one
// left on at the stop is closed by the close, and the same cell's alarm of this run is a row of its
// own that its clear ends. (Before, a batch topped up with this run's writes while older ones still
// waited on disk: old ends came after the close, the alarm left on stayed open for good, and the
// clear of this run ended both.)
TEST_F(Writer, EveryWriteOfTheLastRunLandsBeforeAnyOfThisRun) {
  QM_REQUIRE_TOOL("sqlite3");
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "a first batch that goes alone" : "batches cut by time");
    StartAfresh();
    // The last run: cells 1 to 20 over their limit, 1 to 9 back again, cell 50 low at the stop.
    bound = 100;
    TKillAt kill(*this, TPendingStep::Note);
    if (alone) {
      maxBatch = 5;
      fault = std::ref(kill);
    }
    Open();
    {
      OtherConnection other(file);
      ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
      for (int32_t probe = 1; probe <= 20; ++probe) writer->SaveAlarm(*StartEvent(1, 1, probe, "HV", t + probe));
      for (int32_t probe = 1; probe <= 9; ++probe) writer->SaveAlarm(*EndEvent(1, 1, probe, "HV", t + 100 + probe));
      writer->SaveAlarm(*StartEvent(1, 1, 50, "LV", t + 200));
      ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
      if (alone) {
        kill.armed = true;
        ASSERT_TRUE(other.Exec("ROLLBACK"));
        ASSERT_TRUE(WaitFor([&] { return kill.killed.load(); })) << Log();
        kill.Finish();
      } else {
        Kill();
        ASSERT_TRUE(other.Exec("ROLLBACK"));
      }
    }
    // This run keeps at most 20 writes in memory: the start's close, then cell 50 low and back.
    bound = 20;
    maxBatch.reset();
    if (!alone) batchTime = std::chrono::milliseconds(0);
    Open();
    writer->SaveAlarm(*StartEvent(1, 1, 50, "LV", t + 301));
    writer->CloseLastRun(esEndedBySystem, LocalToUtc(TimeStampToLocal(t + 300)),
                         "Auto closed %d active alarms in database.");
    writer->SaveAlarm(*EndEvent(1, 1, 50, "LV", t + 302));
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(120)))) << Log();
    batchTime.reset();
    std::string expected;
    char row[96];
    for (int probe = 1; probe <= 20; ++probe) {
      std::snprintf(row, sizeof row, "HV|2024-05-06T07:00:%02d|2024-05-06T07:%s|%d\n", probe,
                    probe <= 9 ? ("01:4" + std::to_string(probe)).c_str() : "05:00", probe <= 9 ? 2 : 4);
      expected += row;
    }
    expected += "LV|2024-05-06T07:03:20|2024-05-06T07:05:00|4\nLV|2024-05-06T07:05:01|2024-05-06T07:05:02|2\n";
    EXPECT_EQ(Alarms(), expected) << Log();
    EXPECT_THAT(Log(), HasSubstr("Auto closed 12 active alarms in database."));
  }
  bound = TStoreWriter::kMaxWaiting;
}

// The start's close of what the last run left open runs its step (where the controller ends the last
// run's episodes) in the close's transaction, behind every write of the last run and before any of
// this run, and again when the close is tried again: a discharge that the last run began while
// another program held the database gets its row from the pending file first, and is the one open
// episode the step finds, on both tries; this run's discharge then opens a cycle of its own.
TEST_F(Writer, TheStartsCloseEndsTheLastRunsEpisodesBehindItsWritesAndBeforeThisRuns) {
  QM_REQUIRE_TOOL("sqlite3");
  {
    OtherConnection other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    const int32_t episode = writer->ChargeStart(ctDischarge, plat::TLocalInstant{TimeStampToLocal(t), 0}, 1, "Bank A");
    writer->ChargeTotals(episode, -1.5, -300);
    ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
    Kill();
    ASSERT_TRUE(other.Exec("ROLLBACK"));
  }
  firstRetry = std::chrono::milliseconds(50);
  Open();
  std::mutex seenLock;
  std::vector<std::string> seen;
  writer->CloseLastRun(esEndedBySystem, LocalToUtc(TimeStampToLocal(t + 600)), "Auto closed %d active alarms in database.",
                       [&](TDataStore& aStore) {
                         const auto open = aStore.OpenEpisodes();
                         bool first = false;
                         {
                           std::lock_guard g(seenLock);
                           for (const auto& e : open)
                             seen.push_back(plat::Format("%d ", e.Id) + plat::FormatDateTime("hh:nn:ss", e.UtcStart));
                           first = seen.size() == open.size();
                         }
                         if (first) throw EStoreWrite("the database is busy", SQLITE_BUSY);
                         TDateTime ended;
                         for (const auto& e : open)
                           aStore.WriteEndLeftOpen(e.Id, TDateTime(e.UtcStart.value + 30 * plat::OneSecond), ended);
                       });
  writer->ChargeStart(ctDischarge, plat::TLocalInstant{TimeStampToLocal(t + 700), 0}, 1, "Bank A");
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  {
    std::lock_guard g(seenLock);
    EXPECT_EQ(seen, (std::vector<std::string>{"1 07:00:00", "1 07:00:00"}));
  }
  EXPECT_EQ(Events(), "2024-05-06T07:00:00|2024-05-06T07:00:30|-1.5|-300.0\n2024-05-06T07:11:40||0.0|0.0\n");
  EXPECT_EQ(Sqlite3Tool(file, "select group_concat(ID || ':' || State, ' ') from CycleRecord").output, "1:2 2:0\n");
  EXPECT_EQ(Sqlite3Tool(file, "select group_concat(Cycle, ' ') from EventRecord").output, "1 2\n");
}

// A pending file numbered one short of the bound that the reader takes, which the start could not
// rewrite (its folder took no new file): the first row that comes takes the last number, and the
// next finds the numbers used up. The file is rewritten whole, numbered from 1, as soon as it can
// be, so that it keeps the rows, and a kill loses none. (Before, only EINVAL led to a rewrite: every
// keep failed with ERANGE and the rows waited in memory only.)
TEST_F(Writer, AFileWhoseNumbersRunOutIsRewrittenToKeepTheRows) {
  QM_REQUIRE_TOOL("sqlite3");
  TearDown();
  TStoreWrite w;
  w.Kind = TStoreWrite::wkAlarmStart;
  w.Seq = TStoreWrite::kMaxSeq - 1;
  w.BatteryNo = w.StringNo = w.ProbeNumber = 1;
  w.AlarmType = "HV";
  w.TimeStamp = t;
  qmtest::WriteFile(pending, std::string(TPendingFile::kHeader) + "\n" + EncodeStoreWrite(w) + "\n");
  firstRetry = std::chrono::milliseconds(50);
  OpenStore();
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  {
    ReadOnlyFolder readOnly(dir.path(), file);
    StartWriter();
    writer->SaveAlarm(*StartEvent(1, 1, 2, "HV", t + 60));
    writer->SaveAlarm(*StartEvent(1, 1, 3, "HV", t + 120));
    ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
  }
  EXPECT_TRUE(WaitFor([&] { return writer->OnlyInMemory() == 0; })) << Log();
  Kill();
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00||1\nHV|2024-05-06T07:01:00||1\nHV|2024-05-06T07:02:00||1\n");
}

// Room that cannot be reserved while the pending file fails to take a line and then keeps the
// waiting rows again: the refusal is said once, not again after "keeps the waiting rows again".
TEST_F(Writer, ARefusedReservationIsSaidOnce) {
  TearDown();
  std::atomic<int> appendFaults{1};
  fault = [&](TPendingStep aStep) {
    if (aStep == TPendingStep::Reserve) return ENOSPC;
    return aStep == TPendingStep::Append && appendFaults.fetch_sub(1) > 0 ? EIO : 0;
  };
  firstRetry = std::chrono::milliseconds(20);
  Open();
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
  ASSERT_TRUE(WaitFor([&] { return writer->Failing() && writer->OnlyInMemory() == 0; })) << Log();
  writer->SaveAlarm(*StartEvent(1, 1, 2, "HV", t + 1));
  ASSERT_TRUE(WaitFor([&] { return Log().find("keeps the waiting rows again") != std::string::npos; })) << Log();
  ASSERT_TRUE(WaitFor([&] { return writer->OnlyInMemory() == 0; })) << Log();
  StopLikeTheProgram(std::chrono::milliseconds(0));
  const std::string said = Log();
  size_t refusals = 0;
  for (size_t at = said.find("no room could be reserved"); at != std::string::npos;
       at = said.find("no room could be reserved", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 1u) << said;
  ASSERT_TRUE(other.Exec("ROLLBACK"));
}

// While the writer waits for the store (a page, a copy or another thread holds it), the rows that
// wait and those that come are in the pending file before it waits: a program killed meanwhile
// writes them at its next start. (Before, the file kept rows only after a failed write; a writer
// that merely waited held them in memory, and a kill lost them.)
TEST_F(Writer, RowsWaitingForTheStoreAreInThePendingFileBeforeTheyWait) {
  QM_REQUIRE_TOOL("sqlite3");
  {
    std::unique_lock held(lock);
    writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
    writer->SaveAlarm(*StartEvent(1, 1, 2, "LV", t + 1));
    ASSERT_TRUE(WaitFor([&] { return writer->Waiting() == 2 && writer->OnlyInMemory() == 0; })) << Log();
    writer->SaveAlarm(*EndEvent(1, 1, 1, "HV", t + 2));
    EXPECT_EQ(writer->OnlyInMemory(), 0u);
    // Killed with nothing written: the store closes under the waiting writer.
    closed = true;
    Kill();
  }
  closed = false;
  EXPECT_EQ(Alarms(), "");
  Open();
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00|2024-05-06T07:00:02|2\nLV|2024-05-06T07:00:01||1\n");
  EXPECT_EQ(qmtest::ReadFile(pending), "");
}

// The writer does not wait for another program's lock while it holds the store: between its
// attempts the store is free for the pages, at once (before, each attempt held it through the
// engine's busy wait, and pages waited for it and answered busy).
TEST_F(Writer, TheStoreIsFreeWhileAnotherProgramsLockKeepsTheRowsWaiting) {
  QM_REQUIRE_TOOL("sqlite3");
  // A busy wait far longer than the test's limit below, which an attempt must not spend holding the
  // store (with the program's own 5 s, a slow machine's scaled limit would let an attempt that waits
  // it pass).
  static_cast<kor::TSQLRestServerDB*>(store->Database())->DB()->SetBusyTimeout(30 * 60 * 1000);
  OtherConnection other(file);
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
  ASSERT_TRUE(WaitFor([&] { return writer->Failing(); })) << Log();
  EXPECT_EQ(writer->Failure(), TStoreWriter::TFailure::Locked);
  // Thirty pages, each taking the store within a moment (a few retries of the writer meanwhile).
  for (int page = 0; page < 30; ++page) {
    TDataStoreAccess::TLock held(lock, std::defer_lock);
    ASSERT_TRUE(qmtest::WaitUntil([&] { return held.try_lock(); }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(1)))
        << "page " << page << ": the writer held the store";
    EXPECT_EQ(store->GetAlarms(TQueryArgs())->Total, 0);
  }
  ASSERT_TRUE(other.Exec("ROLLBACK"));
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00||1\n");
}

// A restore renamed over the database (the engine's backup of another file, put in place without a
// lock) while a batch is written: the batch commits into the file that is no longer at the path, and
// is written again into the one that is, and the log says so. (Before, the batch stayed in the old
// file, and the log said only that the rows that wait are written into the new one.)
TEST_F(Writer, ABatchCommittedIntoAFileNoLongerAtThePathIsWrittenAgainIntoTheOneThatIs) {
  QM_REQUIRE_TOOL("sqlite3");
  StartAfresh();
  // The store reopens the file at its path as the controller does when it finds it replaced.
  auto source = [this](bool aWait) {
    TDataStoreAccess::TLock held(lock, std::defer_lock);
    if (!aWait && !held.try_lock()) return TDataStoreAccess(std::move(held), nullptr);
    if (aWait) held.lock();
    if (store && store->FileReplaced()) {
      if (!aWait) {
        held.unlock();
        return TDataStoreAccess(std::move(held), nullptr);
      }
      store.reset();
      OpenStore();
    }
    return TDataStoreAccess(std::move(held), store.get());
  };
  OpenStore();
  writer = std::make_unique<TStoreWriter>(source, pending, bound);
  writer->OnLog = Sink();
  writer->Start();
  writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  const std::string copy = (dir / "restored.db3").string();
  ASSERT_EQ(Sqlite3Tool(file, ".backup " + copy).exitCode, 0);
  // At the commit of the next batch the copy is renamed over the file: the batch goes into the file
  // that the path no longer names.
  struct THook {
    std::string copy, file;
    std::atomic<bool> armed{true};
    static int AtCommit(void* aHook) {
      auto* hook = static_cast<THook*>(aHook);
      if (hook->armed.exchange(false)) std::filesystem::rename(hook->copy, hook->file);
      return 0;
    }
  } hook{copy, file};
  {
    std::lock_guard held(lock);
    sqlite3_commit_hook(static_cast<kor::TSQLRestServerDB*>(store->Database())->DB()->DB(), THook::AtCommit, &hook);
  }
  writer->SaveAlarm(*EndEvent(1, 1, 1, "HV", t + 10));
  writer->SaveAlarm(*StartEvent(1, 1, 2, "LV", t + 20));
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_FALSE(hook.armed);
  EXPECT_EQ(Alarms(), "HV|2024-05-06T07:00:00|2024-05-06T07:00:10|2\nLV|2024-05-06T07:00:20||1\n");
  EXPECT_THAT(Log(), HasSubstr("rows were written into the database's file after another program had put another "
                               "file in its place; they are written again into the file now at its path"));
  writer.reset();
  std::lock_guard held(lock);
  store.reset();
}

// An older file's alarm list takes its indexes and counts from the writer, beside the monitoring
// (not in the store's opening): the rows that wait while they are made, and those that come, are in
// the pending file first, and land afterwards.
TEST_F(Writer, AnOlderFilesIndexesAreMadeByTheWriterWithTheWaitingRowsKept) {
  QM_REQUIRE_TOOL("sqlite3");
  StartAfresh();
  // The older layout: the alarm table alone, with rows.
  ASSERT_EQ(Sqlite3Tool(file, "CREATE TABLE AlarmRecord(ID INTEGER PRIMARY KEY AUTOINCREMENT, BatteryNo INTEGER, "
                              "BatteryName TEXT, StartTime TEXT, EndTime TEXT, AlarmType TEXT, StringName TEXT, "
                              "Value FLOAT, DisplayName TEXT, Acknowledged INTEGER, StringNo INTEGER, EndStyle INTEGER, "
                              "DisplayNo INTEGER, LowLimit FLOAT, HighLimit FLOAT, BlkFr INTEGER, BlkTo INTEGER); "
                              "INSERT INTO AlarmRecord(BatteryNo, StartTime, EndTime, AlarmType, EndStyle) VALUES "
                              "(1, '2020-01-01T10:00:00', '2020-01-01T10:00:05', 'HV', 2);")
                .output,
            "");
  std::atomic<size_t> inMemory{99};
  onMaintaining = [&] {
    // The indexes are being made: a row that comes now is in the pending file at once.
    writer->SaveAlarm(*StartEvent(1, 1, 1, "HV", t));
    inMemory = writer->OnlyInMemory();
  };
  Open();
  ASSERT_TRUE(WaitFor([&] { return inMemory != 99u; })) << Log();
  EXPECT_EQ(inMemory.load(), 0u);
  ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
  EXPECT_EQ(Alarms(), "HV|2020-01-01T10:00:00|2020-01-01T10:00:05|2\nHV|2024-05-06T07:00:00||1\n");
  EXPECT_THAT(Log(), HasSubstr("took the alarm list's indexes and row counts (1 alarm rows"));
  {
    std::lock_guard held(lock);
    EXPECT_TRUE(store->AlarmIndexesReady());
  }
  EXPECT_EQ(qmtest::ReadFile(pending), "");
}

// A seeded random walk of alarm starts and ends, users' resets and charge episodes, with the store
// closed, the database locked by another program (no batch begins) or read by one (no batch
// commits), the pending file refusing one of its steps a few times (keeping, appending, a note, a
// batch's marks, a sync, a rewrite, emptying it, reserving its room), and the program stopped (with
// time to write, at once) or killed in between: at a quiet moment, or at a step of the file once the
// database takes rows again (a batch's marks or their sync before its commit, its notes after it, a
// keep, a rewrite, the emptying, the room). After every step the pending file still holds every
// write it held that the database lacks (the durable copy; checked for alarm starts and ends and
// charge starts and ends, each with a time of its own). At rest every alarm has its one row with its
// own start, end and end style (a reset's, or the close at the next start's), and every episode its
// row with its own start, its end and its final totals (an episode that a stop cut off: the last
// totals it had).
TEST_F(Writer, AnyWalkOfStepsAndFaultsComesToRestWithEveryRowAsItHappened) {
  QM_REQUIRE_TOOL("sqlite3");
  firstRetry = std::chrono::milliseconds(20);
  longestRetry = std::chrono::milliseconds(100);
  TKillAt kill(*this, TPendingStep::Note);
  std::atomic<int> faultLeft{0}, faultStep{0};
  fault = [&](TPendingStep aStep) {
    if (const int killedBy = kill(aStep)) return killedBy;
    return static_cast<int>(aStep) == faultStep && faultLeft.fetch_sub(1) > 0 ? EIO : 0;
  };
  auto iso = [](int64_t aSeconds) {
    if (aSeconds == 0) return std::string();
    const time_t s = static_cast<time_t>(aSeconds);
    struct tm u {};
    gmtime_r(&s, &u);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec);
    return std::string(text);
  };
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 rng(qmtest::FuzzSeed(9300 + round));
    TearDown();
    fs::remove(file);
    fs::remove(pending);
    closed = false;
    locked = false;
    Open();
    struct Alarm {
      int32_t probe;
      std::string type;
      int64_t start, end = 0;
      int style = esActive;
    };
    struct Episode {
      int32_t battery;
      int32_t key;
      TChargeType type;
      int64_t start, end = 0;
      double ah = 0, wh = 0;
    };
    std::vector<Alarm> alarms;
    std::map<std::pair<int32_t, std::string>, size_t> active;
    std::vector<Episode> episodes;
    std::map<int32_t, size_t> running;  // battery -> its episode
    std::unique_ptr<OtherConnection> other, reading;
    int64_t now = t;
    std::string walk;
    auto endActive = [&](int aStyle) {
      for (const auto& [key, index] : active) {
        alarms[index].end = now;
        alarms[index].style = aStyle;
      }
      active.clear();
    };
    // The writes that wait in the pending file, by what they are; read before the database, so that
    // one which lands in between counts as held.
    auto held = [&] {
      std::set<std::string> names;
      const std::string text = qmtest::ReadFile(pending);
      for (size_t at = text.find('\n'), end; at != std::string::npos; at = end) {
        end = text.find('\n', at + 1);
        if (end == std::string::npos) break;  // a line being appended
        TStoreWrite w;
        std::string error;
        bool done = false;
        if (!DecodeStoreWrite(std::string_view(text).substr(at + 1, end - at - 1), w, error, &done) || done) continue;
        const std::string alarm = w.AlarmType + " " + std::to_string(w.ProbeNumber) + " ";
        if (w.Kind == TStoreWrite::wkAlarmStart) names.insert("start " + alarm + iso(w.TimeStamp));
        if (w.Kind == TStoreWrite::wkAlarmEnd) names.insert("end " + alarm + iso(w.TimeStamp));
        if (w.Kind == TStoreWrite::wkChargeStart)
          names.insert("charge " + std::to_string(w.BatteryNo) + " " + iso(plat::DateTimeToUnix(w.Time)));
        if (w.Kind == TStoreWrite::wkChargeEnd) names.insert("charge end " + iso(plat::DateTimeToUnix(w.Time)));
      }
      return names;
    };
    // The same writes as the database holds them (through the lock another program holds, if any).
    auto landed = [&] {
      std::unique_ptr<OtherConnection> own;
      OtherConnection* db = other ? other.get() : (own = std::make_unique<OtherConnection>(file)).get();
      std::set<std::string> names;
      for (const std::string& row : db->Rows("select AlarmType || ' ' || DisplayNo || ' ', StartTime, EndTime, "
                                             "EndStyle from AlarmRecord")) {
        const size_t a = row.find('|'), b = row.find('|', a + 1), c = row.find('|', b + 1);
        names.insert("start " + row.substr(0, a) + row.substr(a + 1, b - a - 1));
        if (row.substr(c + 1) == "2") names.insert("end " + row.substr(0, a) + row.substr(b + 1, c - b - 1));
      }
      for (const std::string& row : db->Rows("select BatteryNo, StartTime, EndTime from EventRecord")) {
        const size_t a = row.find('|'), b = row.find('|', a + 1);
        names.insert("charge " + row.substr(0, a) + " " + row.substr(a + 1, b - a - 1));
        if (b + 1 < row.size()) names.insert("charge end " + row.substr(b + 1));
      }
      return names;
    };
    std::set<std::string> lastHeld;
    auto checkDurable = [&] {
      const std::set<std::string> now = held();
      const std::set<std::string> there = landed();
      for (const std::string& name : lastHeld)
        if (!now.count(name) && !there.count(name))
          ADD_FAILURE() << "the pending file gave up " << name << " (" << walk << ")";
      lastHeld = now;
    };
    auto lockGoes = [&] {
      if (!other) return;
      ASSERT_TRUE(other->Exec("ROLLBACK"));
      other.reset();
      locked = false;
      walk += "U";
    };
    auto readingEnds = [&] {
      if (!reading) return;
      ASSERT_TRUE(reading->Exec("ROLLBACK"));
      reading.reset();
      walk += "r";
    };
    for (int step = 0; step < 120; ++step) {
      now += 1 + rng() % 30;
      // Out of twenty-four: alarms, a reset, charge steps, a lock taken or let go, a reader's lock
      // taken or let go, the store closed or opened, a stop, a fault of the pending file. While a
      // fault lasts, programs stop more often: that is where rows wait.
      const bool spell = other || reading || closed;
      const uint32_t what = rng() % 24;
      const uint32_t lockTo = spell ? 16 : 17, readTo = spell ? 17 : 19, closedTo = spell ? 18 : 20;
      if (what < 7) {
        const int32_t probe = 1 + static_cast<int32_t>(rng() % 3);
        const std::string type = rng() % 2 ? "HV" : "LV";
        const auto it = active.find({probe, type});
        if (it != active.end()) {
          writer->SaveAlarm(*EndEvent(1, 1, probe, type, now));
          alarms[it->second].end = now;
          alarms[it->second].style = esEnded;
          active.erase(it);
          walk += "e";
        } else {
          writer->SaveAlarm(*StartEvent(1, 1, probe, type, now, 12.0f + static_cast<float>(rng() % 3000) / 1000.0f));
          active[{probe, type}] = alarms.size();
          alarms.push_back({probe, type, now});
          walk += "s";
        }
      } else if (what < 8) {
        writer->CloseActive(esUserEnded, LocalToUtc(TimeStampToLocal(now)), "");
        endActive(esUserEnded);
        walk += "x";
      } else if (what < 15) {
        // A running episode's step more often than a new one.
        const int32_t battery = !running.empty() && rng() % 3 != 0 ? running.begin()->first
                                                                  : 1 + static_cast<int32_t>(rng() % 2);
        const auto it = running.find(battery);
        if (it == running.end()) {
          const TChargeType type = rng() % 2 ? ctDischarge : ctRecharge;
          const int32_t key = writer->ChargeStart(type, LocalAt(now), battery, "Bank");
          running[battery] = episodes.size();
          episodes.push_back({battery, key, type, now});
          walk += "c";
        } else {
          Episode& e = episodes[it->second];
          e.ah += (e.type == ctDischarge ? -1 : 1) * static_cast<double>(1 + rng() % 500) / 1000.0;
          e.wh = e.ah * 12;
          if (rng() % 3 < (spell ? 2u : 1u)) {
            writer->ChargeEnd(e.key, e.type, LocalAt(now), e.ah, e.wh);
            e.end = now;
            running.erase(it);
            walk += "f";
          } else {
            writer->ChargeTotals(e.key, e.ah, e.wh);
            walk += "t";
          }
        }
      } else if (what < lockTo) {
        // Another program's lock, taken or let go: no batch begins meanwhile.
        if (other) {
          lockGoes();
        } else {
          // Half the spells begin after what came has landed (an episode's start among it).
          readingEnds();
          if (!closed && rng() % 2 == 0) {
            ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
          }
          locked = true;
          other = std::make_unique<OtherConnection>(file);
          ASSERT_TRUE(other->Exec("BEGIN EXCLUSIVE")) << other->Error();
          walk += "L";
        }
      } else if (what < readTo) {
        // Another program reads and keeps its read lock: batches are made and marked, and their
        // commits fail.
        if (reading) {
          readingEnds();
        } else if (!other) {
          reading = std::make_unique<OtherConnection>(file);
          ASSERT_TRUE(reading->Exec("BEGIN")) << reading->Error();
          ASSERT_TRUE(reading->Exec("SELECT count(*) FROM AlarmRecord")) << reading->Error();
          walk += "R";
        }
      } else if (what >= 21) {
        // The pending file refuses one of its steps, one to three times.
        faultStep = static_cast<int>(rng() % 8);
        faultLeft = 1 + static_cast<int>(rng() % 3);
        walk += "P" + std::to_string(faultStep.load());
      } else if (what < closedTo) {
        if (!closed && !other && !reading && rng() % 2 == 0) {
          ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(60)))) << Log();
        }
        closed = !closed;
        walk += closed ? "C" : "O";
      } else {
        // The program ends and starts again, once the pending file's faults are over and it holds
        // every waiting row again. A kill takes nothing more to disk: at a quiet moment (everything
        // landed, or a write fails and waits), or at a step of the file once the database takes
        // rows again (its killAt-th call of the step; at rest when none comes).
        faultLeft = 0;
        ASSERT_TRUE(WaitFor([&] { return writer->OnlyInMemory() == 0; })) << Log();
        const uint32_t how = rng() % 4;
        if (how == 3) {
          static constexpr TPendingStep kSteps[] = {TPendingStep::Mark,    TPendingStep::Sync,  TPendingStep::Note,
                                                    TPendingStep::Keep,    TPendingStep::Rewrite, TPendingStep::Clear,
                                                    TPendingStep::Reserve};
          const TPendingStep at = kSteps[rng() % std::size(kSteps)];
          kill.Arm(at, 1 + static_cast<int>(rng() % 2));
          readingEnds();
          lockGoes();
          if (closed) {
            closed = false;
            walk += "O";
          }
          ASSERT_TRUE(WaitFor([&] { return kill.killed || writer->Waiting() == 0; })) << Log();
          const bool inFlight = kill.killed;
          if (!inFlight) kill.snapshot = qmtest::ReadFile(pending);
          kill.armed = false;
          StopLikeTheProgram(std::chrono::milliseconds(0));
          qmtest::WriteFile(pending, kill.snapshot);
          closed = false;
          walk += inFlight ? "K" + std::to_string(static_cast<int>(at)) : std::string("K");
        } else if (how >= 2 && (other || reading || closed)) {
          ASSERT_TRUE(WaitFor([&] { return writer->Failing() || writer->Waiting() == 0; })) << Log();
          Kill();
          walk += "K";
        } else {
          StopLikeTheProgram(std::chrono::milliseconds(how == 0 ? 2000 : 0));
          walk += how == 0 ? "S" : "X";
        }
        // The next program's start: the rows the last one left first, then its close.
        readingEnds();
        checkDurable();
        Open();
        checkDurable();
        writer->CloseLastRun(esEndedBySystem, LocalToUtc(TimeStampToLocal(now)),
                             "Auto closed %d active alarms in database.");
        endActive(esEndedBySystem);
        running.clear();
      }
      checkDurable();
    }
    SCOPED_TRACE(walk);
    readingEnds();
    lockGoes();
    closed = false;
    ASSERT_TRUE(writer->Flush(qmtest::Scaled(seconds(120)))) << Log();
    std::string expectedAlarms, expectedEvents;
    for (const Alarm& a : alarms)
      expectedAlarms += a.type + "|" + std::to_string(a.probe) + "|" + iso(a.start) + "|" + iso(a.end) + "|" +
                        std::to_string(a.style) + "\n";
    for (const Episode& e : episodes) {
      char totals[64];
      std::snprintf(totals, sizeof totals, "%.3f|%.3f", e.ah, e.wh);
      expectedEvents += std::to_string(e.battery) + "|" + iso(e.start) + "|" + iso(e.end) + "|" + totals + "\n";
    }
    EXPECT_EQ(Sqlite3Tool(file, "select AlarmType || '|' || DisplayNo || '|' || StartTime || '|' || EndTime || '|' || "
                                "EndStyle from AlarmRecord order by ID")
                  .output,
              expectedAlarms)
        << Log();
    EXPECT_EQ(Sqlite3Tool(file, "select BatteryNo || '|' || StartTime || '|' || EndTime || '|' || "
                                "printf('%.3f|%.3f', AmpHours, WattHours) from EventRecord order by ID")
                  .output,
              expectedEvents)
        << Log();
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("given up")));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("refused")));
  }
}

}  // namespace
