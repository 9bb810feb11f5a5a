#pragma once
// Bytes that the process holds allocated now: the sanitizer's own count under a sanitizer (its
// allocator serves every block), else the C library's. Tests of memory that must not grow compare
// it before and after their rounds.

#include <malloc.h>

#include <cstddef>

// A sanitizer's runtime, when the program has one, defines this function.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace qmtest {

inline std::size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace qmtest
