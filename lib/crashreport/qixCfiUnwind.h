#pragma once
// Call frames from the unwind tables (".eh_frame") of the loaded modules: from the registers of a
// stopped thread, the stack slots that hold its return addresses, also through code built without
// frame pointers (the C library, the C++ runtime), where the frame-pointer chain breaks off. The
// stack tracer takes these slots as sure frames beside the frame-pointer chain.
//
// Any thread may call it; it keeps no state. Stack and table bytes are read through the guarded
// reads, so damaged tables or a stack pointer into nowhere end the walk instead of faulting.

#include <cstdint>
#include <vector>

#include "lib/crashreport/qixDisAsm.h"

namespace qix {

struct TCfiRegisters {
  uintptr_t rip = 0, rsp = 0, rbp = 0;
};

struct TCfiFrame {
  uintptr_t slot = 0;        // stack address of the return address
  uintptr_t returnAddr = 0;  // its value: an address after a call in the caller
};

// Unwinds from `regs` (rip: the instruction the thread stopped at) while the tables describe the
// frame, the stack pointer climbs inside [stackLo, stackHi) and at most maxFrames frames; the frames
// innermost first. On return `regs` holds the registers of the outermost frame reached (its rbp
// restored where a frame saved it), from where a frame-pointer chain may go on.
std::vector<TCfiFrame> UnwindByCfi(TCfiRegisters& regs, const TDATryRead* snapshot, uintptr_t stackLo,
                                   uintptr_t stackHi, int maxFrames = 256);

}  // namespace qix
