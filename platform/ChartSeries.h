#pragma once
// The series of a chart: the points that show one channel's readings of one kind. The charting
// layer implements it (on Qt Charts, in graphs/); the layers below only hold references to series,
// clear them, switch them on and off and free them. A series belongs to its chart (its owner),
// which removes it from the chart and deletes it when the series is freed.
//
// Series are made, changed and freed on the main thread only; nothing here locks.

namespace plat {

class TChartSeries;

// The chart that holds series.
class IChartSeriesOwner {
 public:
  virtual ~IChartSeriesOwner() = default;
  // Removes the series from the chart and deletes it.
  virtual void FreeSeries(TChartSeries* aSeries) = 0;
};

class TChartSeries {
 public:
  explicit TChartSeries(IChartSeriesOwner* aOwner = nullptr) : fOwner(aOwner) {}
  virtual ~TChartSeries() = default;
  TChartSeries(const TChartSeries&) = delete;
  TChartSeries& operator=(const TChartSeries&) = delete;

  // Removes every point.
  virtual void Clear() = 0;
  // Whether the series is shown.
  virtual bool Active() const { return fActive; }
  virtual void SetActive(bool aActive) { fActive = aActive; }

  // The series this one computes its points from (a moving average drawn over the readings), or
  // nullptr when it holds its own points. Not owned.
  TChartSeries* DataSource() const { return fDataSource; }
  void SetDataSource(TChartSeries* aSource) { fDataSource = aSource; }

  IChartSeriesOwner* Owner() const { return fOwner; }

  // Frees a series through its owner; one without an owner is deleted directly.
  static void Free(TChartSeries* aSeries) {
    if (!aSeries) return;
    if (aSeries->fOwner) aSeries->fOwner->FreeSeries(aSeries);
    else delete aSeries;
  }

 private:
  IChartSeriesOwner* fOwner;
  TChartSeries* fDataSource = nullptr;
  bool fActive = true;
};

}  // namespace plat
