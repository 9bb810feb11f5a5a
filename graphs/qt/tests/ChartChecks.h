#pragma once
// What the graph tests check of a chart view, by counting and never by timing: the ticks Qt lays
// out on a value axis at any moment (each setting of an axis is laid out at once, so the count is
// watched at every change of range, interval and tick kind, not only at the end), the labels of a
// category axis, and the runs and points of each line the view draws.

#include <gtest/gtest.h>

#include <QCategoryAxis>
#include <QChart>
#include <QImage>
#include <QObject>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "graphs/qt/QmChartView.h"
#include "platform/Chart.h"

namespace chartcheck {

// The most ticks a value axis had at any moment of its life while watched.
class TickWatch {
 public:
  explicit TickWatch(graphsqt::QmChartView& aView) {
    for (QAbstractAxis* a : aView.chart()->axes())
      if (auto* v = qobject_cast<QValueAxis*>(a)) Watch(v);
  }
  void Watch(QValueAxis* aAxis) {
    auto note = [this, aAxis] { Note(*aAxis); };
    QObject::connect(aAxis, &QValueAxis::rangeChanged, aAxis, note);
    QObject::connect(aAxis, &QValueAxis::tickIntervalChanged, aAxis, note);
    QObject::connect(aAxis, &QValueAxis::tickTypeChanged, aAxis, note);
    QObject::connect(aAxis, &QValueAxis::tickCountChanged, aAxis, note);
    Note(*aAxis);
  }
  // The ticks of an axis as laid out now.
  static double Ticks(const QValueAxis& aAxis) {
    if (aAxis.tickType() != QValueAxis::TicksDynamic) return aAxis.tickCount();
    const double interval = aAxis.tickInterval();
    if (!(interval > 0)) return 1e300;
    return (aAxis.max() - aAxis.min()) / interval + 1;
  }
  double Most() const { return most_; }

 private:
  void Note(const QValueAxis& aAxis) { most_ = std::max(most_, Ticks(aAxis)); }
  double most_ = 0;
};

// The view as it stands: every value axis with no more ticks than its length has room for (a
// label per 20 pixels, the least spacing the view keeps), as many category labels, lines of
// finite points, at most aMostPoints each (by default two per pixel column and the two beyond the
// plot, which is what a line of points in X order gets), and lines at all: aMinLines.
inline void ExpectBounded(graphsqt::QmChartView& aView, const std::string& aWhat, int aMinLines = 1,
                          int64_t aMostPoints = -1) {
  aView.Sync();
  const plat::TRect plot = aView.PlotRect();
  if (aMostPoints < 0) aMostPoints = 2 * std::max(plot.Width(), 1) + 4;
  const int longest = std::max({plot.Width(), plot.Height(), 1});
  int lines = 0;
  for (QAbstractAxis* a : aView.chart()->axes()) {
    if (auto* v = qobject_cast<QValueAxis*>(a); v && v->isVisible()) {
      EXPECT_LE(TickWatch::Ticks(*v), longest / 20 + 2) << aWhat << ": " << v->min() << ".." << v->max() << " by "
                                                        << v->tickInterval();
    }
    if (auto* c = qobject_cast<QCategoryAxis*>(a)) {
      EXPECT_LE(c->count(), longest / 4 + 1) << aWhat;
    }
  }
  for (int i = 0; i < aView.Chart().SeriesCount(); ++i) {
    const graphsqt::QmChartView::TDrawnLine line = aView.DrawnLine(aView.Chart().Series(i));
    if (!line.shown) continue;
    ++lines;
    // A run a pixel column at most.
    EXPECT_LE(line.runs.size(), static_cast<size_t>(std::max(plot.Width(), 1)) + 1) << aWhat;
    for (const QList<QPointF>& run : line.runs) {
      EXPECT_LE(run.size(), aMostPoints) << aWhat;
      for (const QPointF& p : run) {
        ASSERT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y())) << aWhat;
      }
    }
  }
  EXPECT_GE(lines, aMinLines) << aWhat;
}

// The pixels of a colour in the view's picture.
inline int PixelsOf(graphsqt::QmChartView& aView, QColor aColour) {
  const QImage image = aView.grab().toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == aColour;
  return n;
}

}  // namespace chartcheck
