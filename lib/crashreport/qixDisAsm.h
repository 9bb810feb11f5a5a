#pragma once
// Reads of memory that may not be there: stack slots, code of other modules, cells that hold
// branch targets. A read never faults: the bytes are copied with process_vm_readv on the own
// process, which answers EFAULT for unmapped or inaccessible pages instead of raising SIGSEGV. A
// caller that reads often takes a snapshot of the address space once (from /proc/self/maps) and
// lets every read be tested against it by binary search first.
//
// The snapshot belongs to its caller; the routines keep no state and take no lock, so any thread,
// including a signal handler's report thread, may call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qix {

// One area of the address space: [areaBegin, areaEnd), flags 0 not readable, 1 executable only,
// 2 readable.
struct TTryRead {
  uintptr_t areaBegin = 0;
  uintptr_t areaEnd = 0;
  uint8_t flags = 0;
};
// Ordered by address, without gaps, neighbours of the same kind merged; covers the whole address
// space (unmapped stretches are entries of kind 0).
using TDATryRead = std::vector<TTryRead>;

// The areas of the process now; empty when /proc/self/maps cannot be read.
TDATryRead TakeReadSnapshot();
// The kind of the one entry that holds all of [address, address + length); 0 when none does.
uint8_t SnapshotReadKind(const TDATryRead& snapshot, uintptr_t address, size_t length);
// Copies `count` bytes when they can be read (with a snapshot: when one readable entry of it
// holds them all). On failure the destination is left unchanged.
bool GuardedRead(const void* source, void* destination, size_t count, const TDATryRead* snapshot = nullptr);
// A zero-terminated text of at most `max` bytes at address p, read with a guard in pieces (near
// an unreadable page byte by byte, since a text may end just before one); what could be read.
std::string GuardedCString(uintptr_t p, size_t max);
// Linux thread ids are not obfuscated: 0, and not the first layout.
uint32_t ThreadIdObfuscator();
bool ThreadIdObfuscatorIs95();

}  // namespace qix
