#pragma once
// Series computed from another series for the graphs: a moving average of the readings (the
// history viewer's "Ohmic averaging") and each reading's difference from the first one (its
// "Relative ohmic values"). The chart drives both with its own period of 1: Calculate runs once
// for every source point and its result stands at that point. Main thread, as the charts.

#include <string>

#include "platform/Chart.h"
#include "platform/rtl/Classes.h"

class TMovingAverageFunction : public plat::TTeeMovingFunction {
 public:
  // The chart's own period becomes 1. The history loader passes no owner and aIgnoreZeros true.
  TMovingAverageFunction(plat::TComponent* Owner, bool aIgnoreZeros);

  // How many points before the present one the average reaches back; setting it only stores it.
  int Period() const { return fPeriod; }
  void SetPeriod(int aPeriod) { fPeriod = aPeriod; }
  // Weight each value by its X value / by its position in the window (1 for the oldest); a new
  // value computes the series again.
  bool Weighted() const { return FWeighted; }
  void SetWeighted(bool aValue);
  bool WeightedIndex() const { return FWeightedIndex; }
  void SetWeightedIndex(bool aValue);
  bool IgnoreZeros() const { return fIgnoreZeros; }

  std::string GetEditorClass() const override { return "TMovAveFuncEditor"; }
  // The value for the point at LastIndex; FirstIndex is not used.
  double Calculate(const plat::TChartSeries& Series, int FirstIndex, int LastIndex) override;

 private:
  int fPeriod = 0;
  bool FWeighted = false;
  bool FWeightedIndex = false;
  bool fIgnoreZeros;
};

class TDeltaFunction : public plat::TTeeMovingFunction {
 public:
  TDeltaFunction() = default;
  // The value at Last (or at the source's last point for -1) minus the value of the first point.
  double Calculate(const plat::TChartSeries& Series, int First, int Last) override;
};
