#pragma once
// What stack traces are made of: the running program's load address, the calling thread's stack
// bounds, the code segments of the loaded modules, the C library's stack capture and guarded reads
// of code bytes. Any thread; the stack capture and the reads are usable inside signal handlers
// once PrepareStackTrace has run on the thread (the first capture loads the unwinder).

#include <cstddef>
#include <cstdint>

namespace plat {

// The address the running program was loaded at (0 for a program linked at fixed addresses):
// ELF virtual addresses of the program plus this are run-time addresses.
uintptr_t ProgramLoadAddress();

struct StackBounds {
  uintptr_t Low = 0;   // lowest address of the thread's stack
  uintptr_t High = 0;  // one past the highest (the stack grows down from here)
};
// The calling thread's stack (cached per thread after the first call); {0, 0} when unknown.
StackBounds ThreadStackBounds();

// Loads the unwinder and reads the calling thread's stack bounds, so that later captures and scans
// on this thread allocate nothing.
void PrepareStackTrace();

// The return addresses of the calling thread, innermost first (the C library's backtrace): at most
// MaxFrames; the number captured.
int CaptureStackTrace(void** Frames, int MaxFrames);

// True when [Address, Address + Len) lies inside one executable segment of a loaded module.
bool IsLoadedCode(uintptr_t Address, size_t Len);

// Walks the stack from Position (inside the calling thread's stack) up to its top, 8 bytes at a
// time, and keeps every word that looks like a return address: it points outside the stack, the
// 12 bytes from 8 before it lie in loaded code, and the code before it is a call (E8 five bytes
// before, or FF with a ModRM reg field of 2 at 2 to 7 bytes before). Reads nothing outside the
// stack and loaded code, so it never faults. Returns the number of addresses stored.
int ScanStackForReturnAddresses(const void* Position, void** Frames, int MaxFrames);

}  // namespace plat
