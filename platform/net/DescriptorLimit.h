#pragma once
// The number of descriptors the process may hold, and how many of the last ones its servers leave
// free. Every connection of every server holds one, so the program raises its soft limit to the hard
// one at start: the usual soft limit of 1024 would let a few hundred idle clients of one server
// starve the others of descriptors.
// Threads: call RaiseDescriptorLimit once at start, before the servers run; TakesLastDescriptors
// from any thread. No locks.

namespace plat::net {

// Descriptors that every server leaves free at the least: a connection that would take one of the
// last of them is closed at once. A process with a full descriptor table cannot open a file or a
// pipe (the sanitizer builds check some calls through a pipe of their own, and report a fault that
// ends the program when they cannot make one), so the servers' clients must never fill it. A server
// may leave more (HttpServerOptions::spareDescriptors, TcpServer::SetSpareDescriptors), so that
// the clients of one server cannot take the room another one needs.
inline constexpr int kFreeDescriptors = 32;

// Raises the soft RLIMIT_NOFILE to the hard one; the soft limit in force afterwards (-1 when it
// cannot be read).
long RaiseDescriptorLimit();

// True when the descriptor `fd`, just opened, leaves fewer than `spare` free (at least
// kFreeDescriptors): descriptors are given lowest first, so every number below it is taken.
bool TakesLastDescriptors(int fd, int spare);

}  // namespace plat::net
