#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FolderLock.h"
#include "testsupport/TestSupport.h"

using namespace plat;

// A second process finds the folder busy and learns the holder's id; a killed holder leaves no lock
// behind; a lock file that cannot exist is a failure with its reason.
TEST(FolderLock, OneHolderPerFolderNamedToTheSecondAndFreedWhenItDies) {
  qmtest::TempDir dir;
  const std::filesystem::path file = std::filesystem::path(dir.str()) / "quellmark.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FolderLock mine;
    char ok = mine.Acquire(file) == FolderLock::TResult::Held ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();  // holds the lock until killed
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  FolderLock second;
  EXPECT_EQ(second.Acquire(file), FolderLock::TResult::Busy);
  EXPECT_EQ(second.HolderPid(), child);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(qmtest::ReadFile(file), std::to_string(child) + "\n") << "the second wrote into the holder's file";

  kill(child, SIGKILL);  // a crashed program
  waitpid(child, nullptr, 0);
  EXPECT_EQ(second.Acquire(file), FolderLock::TResult::Held);
  EXPECT_EQ(qmtest::ReadFile(file), std::to_string(getpid()) + "\n");
  second.Release();
  EXPECT_FALSE(second.Held());

  FolderLock nowhere;
  qmtest::WriteFile(std::filesystem::path(dir.str()) / "a-file", "x");
  EXPECT_EQ(nowhere.Acquire(std::filesystem::path(dir.str()) / "a-file" / "quellmark.lock"), FolderLock::TResult::Failed);
  EXPECT_FALSE(nowhere.Error().empty());
  close(ready[0]);
  close(ready[1]);
}
