/*
 * Lifts the process's soft descriptor limit and judges from a new descriptor's number how close
 * the table is to full.
 */
#include "platform/net/DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace plat::net {

long RaiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return -1;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur > static_cast<rlim_t>(std::numeric_limits<long>::max()))
    return std::numeric_limits<long>::max();
  return static_cast<long>(l.rlim_cur);
}

bool TakesLastDescriptors(int fd, int spare) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // With a limit of 1024 and a spare of 10, kFreeDescriptors counts instead: 992 gives true, 991
  // false.
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(std::max(spare, kFreeDescriptors)) >= limit.rlim_cur;
}

}  // namespace plat::net
