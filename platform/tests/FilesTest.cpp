#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "platform/FileCallHook.h"
#include "platform/Files.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace plat;
namespace fs = std::filesystem;

// A file system without hard links, for this program: while gNoHardLinks is set, every hard link
// the program asks for is refused as such a file system refuses it.
namespace {
bool gNoHardLinks = false;
int gLinksAsked = 0;
}  // namespace
extern "C" int link(const char* aOld, const char* aNew) {
  if (gNoHardLinks) {
    ++gLinksAsked;
    errno = EPERM;
    return -1;
  }
  return linkat(AT_FDCWD, aOld, AT_FDCWD, aNew, 0);
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  qmtest::TempDir dir;
  fs::path f = dir / "batconfig.cfg";
  qmtest::WriteFile(f, "old");
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(TryAtomicWriteFile(f, "new contents"));
  EXPECT_EQ(qmtest::ReadFile(f), "new contents");
  struct stat st {};
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // permissions kept
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
  qmtest::TempDir dir;
  fs::path f = dir / "data.his";
  qmtest::WriteFile(f, "old");
  // A disk that fills up half way through the write (also fails for root).
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  bool ok = TryAtomicWriteFile(f, std::string(100000, 'x'), &error);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("data.his"), std::string::npos);
  EXPECT_EQ(qmtest::ReadFile(f), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, AWriteIntoADirectoryFails) {
  qmtest::TempDir dir;
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(TryAtomicWriteFile(dir / "taken", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

// Files written as one stand or fall together: a file that cannot be written, or one that cannot
// be put in its place (a folder there), leaves every file with its old bytes (a file that was not
// there is not there), the result names the file and its error, and no temporary file stays.
TEST(Files, AFileSetIsWrittenWholeOrNotAtAll) {
  const auto writeText = [](std::string aText) {
    return [aText](const fs::path& aTemp) { AtomicWriteFile(aTemp, aText); };
  };
  const auto fails = [](const fs::path&) { throw EFileError("no room"); };
  struct Case {
    const char* name;
    bool secondWriteFails, secondIsAFolder, firstIsNew;
  } cases[] = {
      {"both land", false, false, false},
      {"the first is new", false, false, true},
      {"the second cannot be written", true, false, false},
      {"a folder in the second's place", false, true, false},
      {"a folder in the second's place, the first new", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const fs::path first = dir / "batconfig.cfg", second = dir / "batconfig.xcfg";
    if (!c.firstIsNew) qmtest::WriteFile(first, "old grid");
    if (c.secondIsAFolder) {
      fs::create_directory(second);
      qmtest::WriteFile(second / "inside", "x");
    } else {
      qmtest::WriteFile(second, "old settings");
    }
    const auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = entries();
    bool landed = false;
    fs::path failed;
    std::string error;
    {
      FileSetWrite files(dir / ".batconfig.set");
      files.Stage(first, writeText("new grid"));
      if (c.secondWriteFails) {
        EXPECT_THROW(files.Stage(second, fails), EFileError);
      } else {
        files.Stage(second, writeText("new settings"));
        landed = files.Commit(&failed, &error);
      }
    }
    const bool expectLanded = !c.secondWriteFails && !c.secondIsAFolder;
    EXPECT_EQ(landed, expectLanded);
    if (expectLanded) {
      EXPECT_EQ(qmtest::ReadFile(first), "new grid");
      EXPECT_EQ(qmtest::ReadFile(second), "new settings");
      std::vector<std::string> after = before;
      if (c.firstIsNew) after.insert(after.begin(), "batconfig.cfg");
      EXPECT_EQ(entries(), after);
      continue;
    }
    EXPECT_EQ(fs::exists(first), !c.firstIsNew);
    if (!c.firstIsNew) {
      EXPECT_EQ(qmtest::ReadFile(first), "old grid");
    }
    if (c.secondIsAFolder) {
      EXPECT_EQ(failed, second);
      EXPECT_NE(error.find("batconfig.xcfg"), std::string::npos) << error;
      EXPECT_TRUE(fs::is_directory(second));
    } else {
      EXPECT_EQ(qmtest::ReadFile(second), "old settings");
    }
    EXPECT_EQ(entries(), before);
  }
}

// The pair of a change of alarm limits, each file with a mode of its own, written as a set with a
// fault or a stop at one of its file calls; what the next start finds (RecoverFileSet).
class FileSetFaults : public ::testing::Test {
 public:
  struct Calls {
    int count = 0;
    int failAt = 0;       // the call that fails with EIO (0: none)
    bool failOn = false;  // and every call after it
    int endAt = 0;        // the call before which the process ends (0: none)
    std::vector<std::pair<FileCall, std::string>> seen;
  };
  static int Hook(FileCall aCall, const char* aPath, void* aContext) {
    Calls& c = *static_cast<Calls*>(aContext);
    ++c.count;
    c.seen.emplace_back(aCall, fs::path(aPath).filename().string());
    if (c.count == c.endAt) _exit(0);
    if (c.failAt != 0 && (c.count == c.failAt || (c.failOn && c.count > c.failAt))) return EIO;
    return 0;
  }

  explicit FileSetFaults(bool aSecondIsNew = false) : secondIsNew(aSecondIsNew) {}
  void SetUp() override {
    qmtest::WriteFile(cfg, "old grid");
    chmod(cfg.c_str(), 0644);
    if (!secondIsNew) {
      qmtest::WriteFile(xcfg, "old settings");
      chmod(xcfg.c_str(), 0640);
    }
    before = Names();
  }
  void TearDown() override { SetFileCallHook(nullptr, nullptr); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes the new pair with the hook on; whether Commit said it landed (false when a call raised).
  bool Write(Calls& aCalls) {
    SetFileCallHook(&Hook, &aCalls);
    bool landed = false;
    try {
      FileSetWrite files(record);
      files.Stage(cfg, [](const fs::path& t) { AtomicWriteFile(t, "new grid"); });
      files.Stage(xcfg, [](const fs::path& t) { AtomicWriteFile(t, "new settings"); });
      landed = files.Commit();
    } catch (const EFileError&) {
    }
    SetFileCallHook(nullptr, nullptr);
    return landed;
  }
  // The next start: the half-done set put back and what was left removed; then the pair is whole,
  // old or new, with its modes, and nothing else stands beside it. Returns true for the new set.
  bool NextStartFindsOneWholeSet() {
    const FileSetRecovery r = RecoverFileSet(record, {cfg, xcfg});
    EXPECT_EQ(r.error, "");
    const bool isNew = qmtest::ReadFile(cfg) == "new grid";
    EXPECT_EQ(qmtest::ReadFile(cfg), isNew ? "new grid" : "old grid");
    if (isNew || !secondIsNew) EXPECT_EQ(qmtest::ReadFile(xcfg), isNew ? "new settings" : "old settings");
    else EXPECT_FALSE(fs::exists(xcfg));
    std::vector<std::string> expected = before;
    if (isNew && secondIsNew) expected.push_back("batconfig.xcfg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
    struct stat st {};
    stat(cfg.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (fs::exists(xcfg)) {
      stat(xcfg.c_str(), &st);
      const mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(st.st_mode & 07777, secondIsNew ? (0666 & ~mask) : 0640u);
    }
    return isNew;
  }
  // The calls of a write that meets no fault, and the one that removes the record (from 1).
  std::vector<std::pair<FileCall, std::string>> CleanCalls(int& aRecordRemoval) {
    qmtest::TempDir other;
    qmtest::WriteFile(other / "batconfig.cfg", "old grid");
    if (!secondIsNew) qmtest::WriteFile(other / "batconfig.xcfg", "old settings");
    Calls calls;
    SetFileCallHook(&Hook, &calls);
    {
      FileSetWrite files(other / ".batconfig.set");
      files.Stage(other / "batconfig.cfg", [](const fs::path& t) { AtomicWriteFile(t, "new grid"); });
      files.Stage(other / "batconfig.xcfg", [](const fs::path& t) { AtomicWriteFile(t, "new settings"); });
      EXPECT_TRUE(files.Commit());
    }
    SetFileCallHook(nullptr, nullptr);
    for (size_t i = 0; i < calls.seen.size(); ++i)
      if (calls.seen[i] == std::make_pair(FileCall::Unlink, std::string(".batconfig.set"))) aRecordRemoval = int(i) + 1;
    return calls.seen;
  }

  // A write whose placement of the second file and every call after it fail, so that putting back
  // fails too: the record stays, the first file stands new and the second moved aside.
  void FailLeavingTheRecord() {
    int removal = 0;
    const auto clean = CleanCalls(removal);
    Calls calls;
    calls.failOn = true;
    for (size_t i = 0; i < clean.size(); ++i)
      if (clean[i] == std::make_pair(FileCall::Rename, std::string("batconfig.xcfg"))) calls.failAt = int(i) + 1;
    ASSERT_GT(calls.failAt, 0);
    ASSERT_FALSE(Write(calls));
    ASSERT_TRUE(fs::exists(record));
    ASSERT_EQ(qmtest::ReadFile(cfg), "new grid");
    ASSERT_FALSE(fs::exists(xcfg));
  }

  bool secondIsNew;
  qmtest::TempDir dir;
  const fs::path cfg = dir / "batconfig.cfg", xcfg = dir / "batconfig.xcfg", record = dir / ".batconfig.set";
  std::vector<std::string> before;
};

class FileSetFaultsFirstTime : public FileSetFaults {
 protected:
  FileSetFaultsFirstTime() : FileSetFaults(true) {}
};

// A fault at any one call, or at one and every call after it (so that putting back fails too): the
// write lands exactly when Commit says so, and the next start finds that set whole, old or new.
// Both files of a clean write keep their modes (0644 and 0640; a new file the umask's); its calls
// make every change with a rename, never a hard link, and sync the new files before the record,
// the record before any place changes, and the folder before the record goes.
void FaultAtEveryCall(FileSetFaults& aTest, std::vector<std::pair<FileCall, std::string>> aClean) {
  for (const bool failOn : {false, true}) {
    for (int k = 1; k <= int(aClean.size()); ++k) {
      SCOPED_TRACE(testing::Message() << (failOn ? "from " : "at ") << "call " << k << ": "
                                      << FileCallName(aClean[size_t(k - 1)].first) << " "
                                      << aClean[size_t(k - 1)].second);
      FileSetFaults::Calls calls;
      calls.failAt = k;
      calls.failOn = failOn;
      const bool landed = aTest.Write(calls);
      EXPECT_EQ(aTest.NextStartFindsOneWholeSet(), landed);
      // The next write starts from the old set.
      if (landed) {
        qmtest::WriteFile(aTest.cfg, "old grid");
        if (aTest.secondIsNew) fs::remove(aTest.xcfg);
        else qmtest::WriteFile(aTest.xcfg, "old settings");
      }
    }
  }
}

TEST_F(FileSetFaults, AFaultAtAnyCallLeavesTheSetItSays) {
  int removal = 0;
  const auto clean = CleanCalls(removal);
  ASSERT_GT(removal, 0);
  // The order that makes every stop safe: the new files synced before the record lands, the record
  // before any place changes, the folder after the last place changed and before the record goes.
  const auto at = [&](FileCall c, std::string_view name, bool last) {
    int found = -1;
    for (size_t i = 0; i < clean.size(); ++i)
      if (clean[i].first == c && clean[i].second.find(name) != std::string::npos && (last || found < 0)) found = int(i);
    return found + 1;
  };
  const int recordLands = at(FileCall::Rename, ".batconfig.set", false);
  EXPECT_LT(at(FileCall::Sync, ".batconfig.xcfg.new-", true), recordLands);
  EXPECT_LT(recordLands, at(FileCall::Rename, ".batconfig.cfg.old-", false));
  const int lastPlaced = at(FileCall::Rename, "batconfig.xcfg", true);
  EXPECT_TRUE(std::any_of(clean.begin() + lastPlaced, clean.begin() + removal - 1,
                          [](const auto& c) { return c.first == FileCall::SyncFolder; }));
  FaultAtEveryCall(*this, clean);
}

TEST_F(FileSetFaultsFirstTime, AFaultAtAnyCallLeavesTheSetItSays) {
  int removal = 0;
  FaultAtEveryCall(*this, CleanCalls(removal));
}

// The process ends before any one of the calls (a kill, a power cut after the syncs): the next
// start finds the old set up to the record's removal and the new one after it.
void StopBeforeEveryCall(FileSetFaults& aTest, int aCalls, int aRecordRemoval) {
  for (int k = 1; k <= aCalls + 1; ++k) {
    SCOPED_TRACE(testing::Message() << "stopped before call " << k);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileSetFaults::Calls calls;
      calls.endAt = k;
      aTest.Write(calls);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(aTest.NextStartFindsOneWholeSet(), k > aRecordRemoval);
    qmtest::WriteFile(aTest.cfg, "old grid");
    if (aTest.secondIsNew) fs::remove(aTest.xcfg);
    else qmtest::WriteFile(aTest.xcfg, "old settings");
  }
}

TEST_F(FileSetFaults, AStopAtAnyCallLeavesOneWholeSet) {
  int removal = 0;
  const int calls = int(CleanCalls(removal).size());
  StopBeforeEveryCall(*this, calls, removal);
}

TEST_F(FileSetFaultsFirstTime, AStopAtAnyCallLeavesOneWholeSet) {
  int removal = 0;
  const int calls = int(CleanCalls(removal).size());
  StopBeforeEveryCall(*this, calls, removal);
}

// A set whose putting back failed goes back before its files are read or written again. The second
// placement and every call after it fail: the first file stands new, the second moved aside (no
// file at its place). A write made ready in that state read the second file as none; Commit puts the
// old set back and places nothing of it, so the caller makes it again from the files as they are
// (before, Commit put the old set back and then placed the files made from the half-written ones:
// a settings file made from none stood in place of the old one). SettleFileSet, which a caller runs
// before it reads the files, puts the set back at once. A file that a later write replaced
// meanwhile keeps that write.
TEST_F(FileSetFaults, ASetNotPutBackGoesBackBeforeTheNextWrite) {
  FailLeavingTheRecord();
  {
    FileSetWrite files(record);
    files.Stage(cfg, [](const fs::path& t) { AtomicWriteFile(t, "newer grid"); });
    files.Stage(xcfg, [](const fs::path& t) { AtomicWriteFile(t, "settings made from none"); });
    fs::path failed;
    std::string error;
    EXPECT_FALSE(files.Commit(&failed, &error));
    EXPECT_EQ(failed, record);
    EXPECT_NE(error.find("write them again"), std::string::npos) << error;
  }
  EXPECT_EQ(qmtest::ReadFile(cfg), "old grid");
  EXPECT_EQ(qmtest::ReadFile(xcfg), "old settings");
  EXPECT_EQ(Names(), before);

  // Settled before the files are read: the old set, then a write made from it lands.
  FailLeavingTheRecord();
  const FileSetRecovery settled = SettleFileSet(record);
  EXPECT_TRUE(settled.putBack);
  EXPECT_EQ(settled.error, "");
  EXPECT_EQ(qmtest::ReadFile(cfg), "old grid");
  EXPECT_EQ(qmtest::ReadFile(xcfg), "old settings");
  EXPECT_EQ(Names(), before);
  EXPECT_FALSE(SettleFileSet(record).putBack);
  {
    FileSetWrite files(record);
    files.Stage(cfg, [](const fs::path& t) { AtomicWriteFile(t, "newer grid"); });
    files.Stage(xcfg, [](const fs::path& t) { AtomicWriteFile(t, "newer settings"); });
    std::string error;
    EXPECT_TRUE(files.Commit(nullptr, &error)) << error;
  }
  EXPECT_EQ(qmtest::ReadFile(cfg), "newer grid");
  EXPECT_EQ(qmtest::ReadFile(xcfg), "newer settings");
  EXPECT_EQ(Names(), before);

  // Again, and this time the grid alone is written meanwhile (as a writer that does not settle
  // would write it): the next start puts the settings back and keeps that grid.
  qmtest::WriteFile(cfg, "old grid");
  qmtest::WriteFile(xcfg, "old settings");
  FailLeavingTheRecord();
  ASSERT_TRUE(TryAtomicWriteFile(cfg, "edited grid"));
  const FileSetRecovery r = RecoverFileSet(record, {cfg, xcfg});
  EXPECT_TRUE(r.putBack);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(qmtest::ReadFile(cfg), "edited grid");
  EXPECT_EQ(qmtest::ReadFile(xcfg), "old settings");
  EXPECT_EQ(Names(), before);
}

// Settling the set that a failed putting back left, stopped before any one of its calls (a kill, a
// power cut): the record stays until the set is back, and the next start finds the old set whole.
TEST_F(FileSetFaults, ASettleStoppedAtAnyCallLeavesTheOldSet) {
  FailLeavingTheRecord();
  Calls counted;
  SetFileCallHook(&Hook, &counted);
  ASSERT_TRUE(SettleFileSet(record).putBack);
  SetFileCallHook(nullptr, nullptr);
  ASSERT_GT(counted.count, 2);
  for (int k = 1; k <= counted.count + 1; ++k) {
    SCOPED_TRACE(testing::Message() << "stopped before call " << k << " of " << counted.count);
    FailLeavingTheRecord();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Calls calls;
      calls.endAt = k;
      SetFileCallHook(&Hook, &calls);
      SettleFileSet(record);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(fs::exists(record), k <= counted.count - 1) << "the record goes with the last calls";
    EXPECT_FALSE(NextStartFindsOneWholeSet());
  }
}

// A file system without hard links takes every change of the set.
TEST_F(FileSetFaults, NoHardLinkIsNeeded) {
  gNoHardLinks = true;
  gLinksAsked = 0;
  Calls calls;
  const bool landed = Write(calls);
  gNoHardLinks = false;
  EXPECT_TRUE(landed);
  EXPECT_EQ(gLinksAsked, 0);
  EXPECT_EQ(qmtest::ReadFile(cfg), "new grid");
  EXPECT_EQ(qmtest::ReadFile(xcfg), "new settings");
  EXPECT_EQ(Names(), before);
}

// The owner and group of each file stay (a file the superuser gives away, or a group of the
// process's own otherwise), and so do modes with special bits.
TEST_F(FileSetFaults, OwnerAndModeAreKept) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    uid = 4321;
    gid = 8765;
  } else {
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)));
    getgroups(int(groups.size()), groups.data());
    for (gid_t g : groups)
      if (g != gid) gid = g;
  }
  ASSERT_EQ(chown(cfg.c_str(), uid, gid), 0);
  ASSERT_EQ(chown(xcfg.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(xcfg.c_str(), 02660), 0);
  Calls calls;
  ASSERT_TRUE(Write(calls));
  for (const auto& [file, mode] : {std::pair{cfg, 0644u}, std::pair{xcfg, 02660u}}) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << file;
    EXPECT_EQ(st.st_gid, gid) << file;
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  }
}

// At start, what writes of the set's files left beside them goes (also the names earlier versions
// gave), and nothing else; a record that is not one is moved aside and the files stay as they are.
TEST_F(FileSetFaults, TheStartRemovesWhatWritesLeftAndOnlyThat) {
  const std::vector<std::string> left = {
      ".batconfig.cfg.new-a1B2c3",  ".batconfig.cfg.new-a1B2c3.tmp-Zz9yY8", "..batconfig.cfg.new-q1w2e3.tmp-r4t5y6",
      ".batconfig.xcfg.old-XyZ123", ".batconfig.cfg.tmp-000000",            ".batconfig.set.new-abcdef",
  };
  const std::vector<std::string> kept = {"batconfig.bak", ".quellmark.ini.tmp-abcdef", "batconfig.cfg.old",
                                         "batconfig.xcfg.bak"};
  for (const auto& n : left) qmtest::WriteFile(dir / n, "x");
  for (const auto& n : kept) qmtest::WriteFile(dir / n, "x");
  const FileSetRecovery r = RecoverFileSet(record, {cfg, xcfg});
  EXPECT_FALSE(r.putBack);
  EXPECT_EQ(r.error, "");
  std::vector<std::string> removed = r.removed, expected = left;
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  expected = before;
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);

  for (const std::string& text : {std::string("garbage"), std::string("quellmark file set 1\nend\t0000000000000000\n")}) {
    SCOPED_TRACE(text);
    qmtest::WriteFile(record, text);
    qmtest::WriteFile(dir / ".batconfig.cfg.old-keptIt", "old grid");
    const FileSetRecovery bad = RecoverFileSet(record, {cfg, xcfg});
    EXPECT_NE(bad.error, "");
    EXPECT_EQ(bad.setAside, fs::path(record.string() + ".bad"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(dir / ".batconfig.cfg.old-keptIt"));
    EXPECT_EQ(qmtest::ReadFile(cfg), "old grid");
  }
}

// The record of a set is read from the disk at every start, whatever a stop or a damaged disk left
// there: mutated records (their check sum made right again half of the time, so that the reader of
// the lines sees them) never crash a start, never reach outside their folder, and are taken whole
// or not at all (bounded, seeded).
TEST(Files, AnyRecordOfASetIsReadWithoutHarm) {
  // A record a write left: its second placement and all after it failed.
  qmtest::TempDir source;
  const fs::path cfg = source / "batconfig.cfg", xcfg = source / "batconfig.xcfg", record = source / ".batconfig.set";
  qmtest::WriteFile(cfg, "old grid");
  qmtest::WriteFile(xcfg, "old settings");
  struct Fail {
    bool on = false;
  } fail;
  SetFileCallHook(
      [](FileCall aCall, const char* aPath, void* aContext) {
        Fail& f = *static_cast<Fail*>(aContext);
        if (aCall == FileCall::Rename && fs::path(aPath).filename() == "batconfig.xcfg") f.on = true;
        return f.on ? EIO : 0;
      },
      &fail);
  {
    FileSetWrite files(record);
    files.Stage(cfg, [](const fs::path& t) { AtomicWriteFile(t, "new grid"); });
    files.Stage(xcfg, [](const fs::path& t) { AtomicWriteFile(t, "new settings"); });
    EXPECT_FALSE(files.Commit());
  }
  SetFileCallHook(nullptr, nullptr);
  const std::string valid = qmtest::ReadFile(record);
  ASSERT_NE(valid.find("batconfig.xcfg"), std::string::npos) << valid;
  const auto fnv = [](std::string_view aBytes) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : aBytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  };
  qmtest::FuzzTempFolders fast;
  std::mt19937 random(qmtest::FuzzSeed(115));
  qmtest::TempDir outer;
  int whole = 0;
  for (int round = 0; round < 1500; ++round) {
    const fs::path folder = outer / "start";
    fs::remove_all(folder);
    fs::create_directory(folder);
    for (const auto& e : fs::directory_iterator(source.path()))
      fs::copy(e.path(), folder / e.path().filename(), fs::copy_options::overwrite_existing);
    // Every fourth round the record as the write left it, which is carried out.
    std::string text = valid.substr(0, valid.rfind("end\t"));
    if (round % 4) text = qmtest::Mutate(text, random, "\t\n/.01F");
    text += random() % 2 ? fmt::format("end\t{:016x}\n", fnv(text)) : std::string("end\t0\n");
    qmtest::WriteFile(folder / ".batconfig.set", text);
    const FileSetRecovery r = RecoverFileSet(folder / ".batconfig.set", {folder / "batconfig.cfg", folder / "batconfig.xcfg"});
    if (r.putBack) ++whole;
    EXPECT_TRUE(r.putBack || !r.error.empty()) << text;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outer.path())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"start"}) << text;
  }
  EXPECT_GT(whole, 0);
}

// A copy lands whole with the mode of its source, or leaves the file it was to replace as it was
// and nothing beside it (a disk that fills up half way).
TEST(Files, ACopyIsWholeOrNotThere) {
  qmtest::TempDir dir;
  const fs::path from = dir / "quellmark.db3", to = dir / "backup.db3";
  qmtest::WriteFile(from, std::string(100000, 'd'));
  chmod(from.c_str(), 0640);
  qmtest::WriteFile(to, "an earlier copy");
  {
    qmtest::ScopedFullDisk disk(4096);
    std::string error;
    EXPECT_FALSE(TryAtomicCopyFile(from, to, &error));
    EXPECT_NE(error.find("backup.db3"), std::string::npos) << error;
  }
  EXPECT_EQ(qmtest::ReadFile(to), "an earlier copy");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  ASSERT_TRUE(TryAtomicCopyFile(from, to));
  EXPECT_EQ(qmtest::ReadFile(to), std::string(100000, 'd'));
  struct stat st {};
  stat(to.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Files, CaseInsensitiveLookup) {
  qmtest::TempDir dir;
  fs::create_directory(dir / "Daily");
  qmtest::WriteFile(dir / "Daily" / "daily20261212.DLY", "x");
  qmtest::WriteFile(dir / "BatConfig.cfg", "y");
  auto found = FindFileNoCase(dir.path(), "batconfig.CFG");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "BatConfig.cfg");
  EXPECT_FALSE(FindFileNoCase(dir.path(), "batconfig.xcfg"));
  EXPECT_EQ(ResolveNoCase(dir.path(), "daily/DAILY20261212.dly"),
            dir / "Daily" / "daily20261212.DLY");
  EXPECT_EQ(ResolveNoCase(dir.path(), "daily/new.dly"), dir / "Daily" / "new.dly");
}

TEST(Files, ProgramFolderFollowsTheEnvironment) {
  {
    qmtest::ScopedEnv home("QUELLMARK_HOME", "/tmp/qm-home/");
    EXPECT_EQ(ProgramFolder(), fs::path("/tmp/qm-home"));
  }
  qmtest::ScopedEnv home("QUELLMARK_HOME", std::nullopt);
  EXPECT_EQ(ProgramFolder(), ProgramFile().parent_path());
}

// A test program never runs on the folder of its executable, which the other test programs of its
// build folder share (one of them kept the language it chose in "quellmark.ini" there, and another
// test program read it), but on a fresh folder of its own that its child processes inherit.
TEST(Files, ATestProgramRunsOnAProgramFolderOfItsOwn) {
  const fs::path folder = ProgramFolder();
  EXPECT_NE(folder, ProgramFile().parent_path());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  const auto child = qmtest::Run("printf %s \"$QUELLMARK_HOME\"");
  EXPECT_EQ(child.output, folder.string());
}

TEST(Files, MaskMatching) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"QM20261212.log", "QM*.log", true}, {"qm20261212.LOG", "QM*.log", true},
      {"QM20261212.log1", "QM*.log", false}, {"history2026.his", "history????.his", true},
      {"history26.his", "history????.his", false}, {"README", "*.*", true},
      {"a.b.c", "*.c", true}, {"", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
  EXPECT_EQ(ExtractFileExt("dir.x/file"), "");
  EXPECT_EQ(ChangeFileExt("a/b.temp", ".dis"), "a/b.dis");
}

TEST(Files, AppendIsWholeOrNothing) {
  qmtest::TempDir dir;
  fs::path f = dir / "daily.dly";
  ASSERT_TRUE(TryAppendFile(f, "line 1\r\n"));
  ASSERT_TRUE(TryAppendFile(f, "line 2\r\n"));
  EXPECT_EQ(qmtest::ReadFile(f), "line 1\r\nline 2\r\n");
  // A disk that fills up half way through: the file is cut back to its old length.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  bool ok = TryAppendFile(f, std::string(10000, 'x'), &error);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("daily.dly"), std::string::npos);
  EXPECT_EQ(qmtest::ReadFile(f), "line 1\r\nline 2\r\n");
}

// A failed write carries the error of the call that failed, whatever the clean-up after it left in
// errno: appending to a device that has no space (/dev/full) fails with ENOSPC, and cutting that
// device back then fails with EINVAL, which the caller must not take for the write's error (a full
// disk would go unrecognised).
TEST(Files, AFailedWriteCarriesTheErrorOfTheCallThatFailed) {
  // An append creates a file that is missing: without the device it would write one in its place.
  ASSERT_TRUE(fs::is_character_file("/dev/full")) << "/dev/full is not the device that has no space";
  qmtest::TempDir dir;
  fs::create_directory(dir / "locked");
  qmtest::ScopedReadOnlyFolder readOnly(dir / "locked");
  ASSERT_TRUE(readOnly.ok()) << "the folder could not be made read-only";
  struct Case {
    const char* what;
    std::function<WriteResult(std::string*)> write;
    std::vector<int> errors;  // any of these
  } cases[] = {
      {"append to a device without space", [](std::string* e) { return TryAppendFile("/dev/full", "x\r\n", e); }, {ENOSPC}},
      {"append in a missing folder",
       [&](std::string* e) { return TryAppendFile(dir / "none" / "a.dly", "x", e); }, {ENOENT}},
      {"rewrite in a missing folder",
       [&](std::string* e) { return TryAtomicWriteFile(dir / "none" / "a.his", "x", e); }, {ENOENT}},
      {"rewrite in a read-only folder",
       [&](std::string* e) { return TryAtomicWriteFile(dir / "locked" / "a.his", "x", e); }, {EACCES, EPERM}},
      {"new file in a read-only folder",
       [&](std::string* e) { return TryAppendFile(dir / "locked" / "a.tempdis", "x", e); }, {EACCES, EPERM}},
      {"rewrite in place of a folder", [&](std::string* e) { return TryAtomicWriteFile(dir / "locked", "x", e); },
       {EISDIR, EACCES, EPERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    errno = 0;
    const WriteResult r = c.write(&error);
    EXPECT_FALSE(r);
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), r.error), c.errors.end()) << r.error << " " << error;
    EXPECT_NE(error.find(std::strerror(r.error)), std::string::npos) << error;
  }
  // A write that lands carries no error.
  const WriteResult landed = TryAppendFile(dir / "a.dly", "x");
  EXPECT_TRUE(landed);
  EXPECT_EQ(landed.error, 0);
}

// A set that empties a place (Load configuration's: the new grid, the settings file's copy as its
// backup, and the settings file's place emptied) ended by a kill before each of its file calls in
// turn (a child process that ends there), then the next start: one whole set, old or new, nothing
// else beside it, and a set put back names the change its writer described (tabs and line breaks
// of the description made blanks, so that the record stays one line of it).
TEST(Files, ASetThatEmptiesAPlaceStandsOrFallsWhole) {
  qmtest::TempDir dir;
  const fs::path record = dir / ".set", grid = dir / "g.cfg", settings = dir / "s.xcfg", backup = dir / "s.xcfg.bak";
  struct Count {
    int n = 0, at = 0;
  };
  int kills = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed before file call " + std::to_string(at));
    ASSERT_LT(at, 100);
    qmtest::WriteFile(grid, "old grid");
    qmtest::WriteFile(settings, "settings");
    Count count{0, at};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetFileCallHook(
          [](FileCall, const char*, void* aCount) {
            Count& c = *static_cast<Count*>(aCount);
            if (++c.n == c.at) _exit(9);
            return 0;
          },
          &count);
      FileSetWrite set(record);
      set.Describe("load\tof\nx");
      set.Stage(grid, [](const fs::path& t) { AtomicWriteFile(t, "new grid"); });
      set.Stage(backup, [](const fs::path& t) { AtomicWriteFile(t, "settings"); });
      set.StageRemoval(settings);
      _exit(set.Commit() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const FileSetRecovery r = RecoverFileSet(record, {grid, settings, backup});
    EXPECT_EQ(r.error, "");
    if (r.putBack) {
      EXPECT_EQ(r.about, "load of x");
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    if (qmtest::ReadFile(grid) == "new grid") {
      EXPECT_EQ(names, (std::set<std::string>{"g.cfg", "s.xcfg.bak"}));
      EXPECT_EQ(qmtest::ReadFile(backup), "settings");
    } else {
      EXPECT_EQ(names, (std::set<std::string>{"g.cfg", "s.xcfg"}));
      EXPECT_EQ(qmtest::ReadFile(settings), "settings");
    }
    if (WEXITSTATUS(status) != 9) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(qmtest::ReadFile(grid), "new grid");
      break;
    }
    ++kills;
    fs::remove(backup);
  }
  EXPECT_GT(kills, 8);
}
