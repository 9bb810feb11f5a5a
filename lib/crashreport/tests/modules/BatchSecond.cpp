#include "lib/crashreport/tests/modules/BatchProbe.h"

namespace qixbatch {

[[gnu::noinline]] long SecondScaled(long v) { return Scaled(v) - 1; }

// Both on one line: the function's first row carries the constant's line.
[[gnu::noinline]] int SecondProbe(int v) { return FirstProbe(v) * 2; } extern const int kSecondProbeLine = __LINE__;

// Both on one line: the header's code put into the function answers for this line.
[[gnu::noinline]] void* ThirdProbe() { return ResumeThroughHeader(); } extern const int kThirdProbeLine = __LINE__;

}  // namespace qixbatch
