// A kept moment (the last voltage scan: its wall-clock name and its tick) read by the pages' thread
// while the scan thread writes it: every read pairs a name with its own tick.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "../../control/tests/ControlTestSupport.h"
#include "net/QMControlPages.h"
#include "platform/Clock.h"

using systest::CellRow;
using systest::UnitRow;

namespace {

class KeptMoment : public controltest::Fixture {
 protected:
  void SetUp() override {
    WriteGrid({UnitRow(1), CellRow(1, 1, 1, 1, 1, 1)});
    Create();
    Build();
  }
};

}  // namespace

// The scan thread's stand-in sets the last voltage scan to one of two moments an hour apart, over
// and over, while the pages' thread reads the controller's state: each state read names one of the
// two moments with its own tick. Before, the name and the tick were two fields written one after
// the other and read one after the other, and a reader could take the new name with the old tick
// (then a page shows or hides the line by the other moment).
TEST_F(KeptMoment, AReaderNeverPairsOneMomentsNameWithAnothersTick) {
  const TDateTime a = plat::EncodeDateTime(2024, 3, 14, 9, 0, 0, 0), b = plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0);
  control->SetLast_V_scan(a);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread scan([&] {
    for (int i = 0; !stop; ++i) {
      control->SetLast_V_scan(i % 2 ? a : b);
      ++writes;
    }
  });
  // Where the monotonic clock stood at a name, as the clocks stand (both move together here, and a
  // tick more or less is not another moment).
  const auto ownTick = [](TDateTime aName, plat::TTick aTick) {
    return std::fabs(aTick.DaysSince(plat::TTick::AtLocal(aName))) < plat::OneSecond;
  };
  int torn = 0, reads = 0;
  // Reads while the writer writes: at least a few thousand, and until it has written as often.
  while (reads < 5000 || writes.load() < 5000) {
    const TqmControllerState state = ControllerStateOf(*control);
    if (reads > 200000) break;
    ++reads;
    if (!(state.LastVScan == a || state.LastVScan == b) || !ownTick(state.LastVScan, state.LastVScanTick)) ++torn;
  }
  stop = true;
  scan.join();
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}
