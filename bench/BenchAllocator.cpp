// Linked into every benchmark program.
//
// The C library's allocator hands large blocks back to the system when they are freed, and how soon
// depends on what the process freed before: a benchmark run alone pays the kernel's cost of fresh
// pages for each document that one run among others does not (pugixml parsed in 284 ms filtered
// and 16-19 ms in the whole run). Keeping freed memory in the process before main, for every
// contender, measures the libraries, whatever runs before them and whatever filter is given.

#include <malloc.h>

namespace {

[[maybe_unused]] const bool kFreedMemoryStays = [] {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  return true;
}();

}  // namespace
