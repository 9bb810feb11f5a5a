#include "lib/crashreport/tests/modules/BatchProbe.h"

namespace qixbatch {

// Both on one line: the function's first row carries the constant's line.
[[gnu::noinline]] int FirstProbe(int v) { return Scaled(v) + 1; } extern const int kFirstProbeLine = __LINE__;

[[gnu::noinline]] void* ResumeAddress() { return __builtin_return_address(0); }

}  // namespace qixbatch
