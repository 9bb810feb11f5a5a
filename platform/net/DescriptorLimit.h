#pragma once
// The number of descriptors the process may hold. Every connection of every server holds one, so
// the program raises its soft limit to the hard one at start: the usual soft limit of 1024 would
// let a few hundred idle clients of one server starve the others of descriptors.
// Threads: call once at start, before the servers run. No locks.

namespace plat::net {

// Raises the soft RLIMIT_NOFILE to the hard one; the soft limit in force afterwards (-1 when it
// cannot be read).
long RaiseDescriptorLimit();

}  // namespace plat::net
