/*
 * Takes and returns counts of a named semaphore through several objects, one of them in a forked
 * child. Objects with the same name share one count, whichever process they are in. Each test sets
 * its own lock directory before it creates the first semaphore.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/NamedSemaphore.h"
#include "testsupport/TestSupport.h"

using namespace plat;

TEST(NamedSemaphore, CountsHoldersAcrossProcessesAndSurvivesAKilledHolder) {
  qmtest::TempDir dir;
  qmtest::ScopedEnv lockDir("QUELLMARK_LOCKDIR", dir.str());
  NamedSemaphore mine("quellmark", 99);
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine.TryAcquire());
  EXPECT_EQ(99 - mine.FreeCount(), 1);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedSemaphore other("quellmark", 99);
    char ok = other.TryAcquire() ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();  // hold the count until killed
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has tried its acquire, so the next check sees both holders: 99 - 97 =
  // 2.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(99 - mine.FreeCount(), 2);

  // SIGKILL leaves the child no chance to release; waitpid makes sure it is gone before counting.
  kill(child, SIGKILL);  // a crashed instance
  waitpid(child, nullptr, 0);
  EXPECT_EQ(99 - mine.FreeCount(), 1);

  mine.Release();
  EXPECT_EQ(mine.FreeCount(), 99);
  close(ready[0]);
  close(ready[1]);
}

TEST(NamedSemaphore, AllCountsTaken) {
  qmtest::TempDir dir;
  qmtest::ScopedEnv lockDir("QUELLMARK_LOCKDIR", dir.str());
  NamedSemaphore a("s", 2), b("s", 2), c("s", 2);
  EXPECT_TRUE(a.TryAcquire());
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_FALSE(c.TryAcquire());
  b.Release();
  EXPECT_TRUE(c.TryAcquire());
}
