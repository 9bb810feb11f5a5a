/*
 * Starts this test binary a second time to check that running instances are counted across
 * processes and that a killed one drops out of the count. The child reports its count through a
 * pipe and then waits to be killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/QMUtils.h"
#include "testsupport/TestSupport.h"

// Run as a second program start by the test below (a fresh process, as a real start is).
TEST(InstanceGuardChild, HoldsASlot) {
  const char* fd = std::getenv("QM_GUARD_CHILD_FD");
  if (!fd) GTEST_SKIP() << "started only by the instance-guard test";
  // A single character is sent, so the count must stay below 10; 'x' reports that no slot was
  // obtained.
  char n = AcquireInstanceSlot() ? static_cast<char>('0' + RunningInstancesAtStart()) : 'x';
  if (write(std::atoi(fd), &n, 1) != 1) _exit(2);
  pause();
}

TEST(InstanceGuard, SecondInstanceCountsTwoAndAKilledHolderIsForgotten) {
  qmtest::TempDir dir;
  qmtest::ScopedEnv lockDir("QUELLMARK_LOCKDIR", dir.str());
  ASSERT_TRUE(AcquireInstanceSlot());
  EXPECT_EQ(RunningInstancesAtStart(), 1);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    setenv("QM_GUARD_CHILD_FD", std::to_string(ready[1]).c_str(), 1);
    execl("/proc/self/exe", "guard-child", "--gtest_filter=InstanceGuardChild.HoldsASlot",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  close(ready[1]);
  char n = 0;
  ASSERT_EQ(read(ready[0], &n, 1), 1);
  EXPECT_EQ(n, '2');
  EXPECT_EQ(CountRunningInstances(), 2);
  kill(child, SIGKILL);  // a crashed instance
  waitpid(child, nullptr, 0);
  EXPECT_EQ(CountRunningInstances(), 1);
  ReleaseInstanceSlot();
  EXPECT_EQ(CountRunningInstances(), 0);
  close(ready[0]);
}
