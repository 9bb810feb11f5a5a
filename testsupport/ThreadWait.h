#pragma once
// Whether another thread of a test has reached its wait: blocked in the kernel in the system call
// that the wait makes (a condition variable's or a lock's futex, a poll, a sleep), not merely about
// to make it. A test waits for this (qmtest::WaitUntil) where it must know that a thread waits
// before it acts on it, in place of a pause that only makes it likely.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qmtest {

// The calling thread's id in the kernel, as /proc names it.
inline pid_t KernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread aTid of this process is blocked in one of the system calls aCalls (the first
// number of /proc/self/task/TID/syscall; "running" when it is not in one). False for 0.
inline bool ThreadBlockedIn(pid_t aTid, const std::vector<long>& aCalls) {
  if (aTid == 0) return false;
  std::ifstream f("/proc/self/task/" + std::to_string(aTid) + "/syscall");
  long call = -1;
  return f >> call && std::find(aCalls.begin(), aCalls.end(), call) != aCalls.end();
}

}  // namespace qmtest
