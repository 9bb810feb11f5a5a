#pragma once
// The label step of a graph's vertical axes after its range changed: whole volts for wide spans,
// fifths for middling ones and hundredths when zoomed in close. Main thread.

namespace plat {
class TChart;
}

// For the left and then the right axis: span := |maximum - minimum| of the range shown; the
// increment becomes 1 when span > 5, else 0.2 when span > 2, else 0.01. Nothing for no chart.
void AdjustAxisIncrements(plat::TChart* aChart);
