#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/Files.h"
#include "testsupport/TestSupport.h"

using namespace plat;
namespace fs = std::filesystem;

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
      FileSetWrite files;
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
