// Functions for the function analyser's x86-64 tests, compiled with optimisation and without
// sanitizers (see CMakeLists.txt) so that they have the shapes the compiler gives real code: a
// case table, landing pads with cleanups, a call that does not return.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lib/crashreport/tests/DisAsmFixtures.h"

namespace qix::fixture {

volatile int gSink;

int SwitchFixture(int x) {
  switch (x) {
    case 0: gSink = 3; return x + 17;
    case 1: gSink = 5; return x * 9;
    case 2: gSink = 7; return x - 4;
    case 3: gSink = 11; return x ^ 0x55;
    case 4: gSink = 13; return x << 3;
    case 5: gSink = 17; return x | 0x100;
    case 6: gSink = 19; return x / 3;
    case 7: gSink = 23; return -x;
    default: return 0;
  }
}

__attribute__((noinline)) void MayThrow(int x) {
  if (x == 3) throw std::runtime_error("three");
  gSink = x;
}

int TryCatchFixture(int x) {
  std::string s(size_t(x) + 20, 'a');
  try {
    MayThrow(x);
  } catch (const std::exception&) {
    return -1 - int(s.size());
  }
  return int(s.size());
}

int NoReturnFixture(int x) {
  if (x == 42) {
    gSink = 1;
    std::abort();
  }
  return x + 1;
}

}  // namespace qix::fixture
