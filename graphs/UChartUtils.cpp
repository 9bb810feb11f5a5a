/*
 * Reads the range each vertical axis shows at the moment of the call and derives its label step
 * from that.
 */
#include "graphs/UChartUtils.h"

#include <cmath>

#include "platform/Chart.h"

void AdjustAxisIncrements(plat::TChart* aChart) {
  if (!aChart) return;
  for (plat::TChartAxis* axis : {&aChart->LeftAxis(), &aChart->RightAxis()}) {
    double lo, hi;
    axis->CalcMinMax(lo, hi);
    const double span = std::abs(hi - lo);
    axis->SetIncrement(span > 5 ? 1 : span > 2 ? 0.2 : 0.01);
  }
}
