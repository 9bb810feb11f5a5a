// The chart model without a display: points with gaps, labels and colours; axes that follow the
// series or keep the ends they were given; bars side by side; clicks on bars and lines; the
// operator's zoom rectangle, undo and panning; series computed from a source; class changes that
// keep everything; printing through the printer seam.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/Chart.h"
#include "platform/Printers.h"
#include "platform/rtl/Classes.h"

namespace {

using plat::TChart;
using plat::TChartSeries;
using plat::TRect;

// A chart plotting into 0..1000 x 0..500 (pixels), owned by a form stand-in with its series.
struct Plot {
  Plot() {
    chart = new TChart(&form);
    chart->SetBounds(0, 0, 1100, 600);
    chart->SetChartRect(kPlot);
  }
  template <class S>
  S* Series(const std::string& name = {}) {
    auto* s = new S(&form);
    s->SetName(name);
    chart->AddSeries(s);
    return s;
  }
  static constexpr TRect kPlot{0, 0, 1000, 500};
  plat::TComponent form;
  TChart* chart;
};

// A running mean of the last two points, to see recomputation.
class PairMean : public plat::TTeeMovingFunction {
 public:
  double Calculate(const TChartSeries& s, int, int last) override {
    ++calls;
    return last == 0 ? s.YValue(0) : (s.YValue(last) + s.YValue(last - 1)) / 2;
  }
  int calls = 0;
};

}  // namespace

TEST(TChartSeries, PointsKeepGapsLabelsAndColoursOnlyWhereGiven) {
  Plot p;
  auto* s = p.Series<plat::TFastLineSeries>();
  s->Add(1.5, "first");
  s->AddNull("gap");
  s->AddXY(7, 2.5, "", plat::clBlue);
  ASSERT_EQ(s->Count(), 3);
  EXPECT_EQ(s->XValue(1), 1);
  EXPECT_EQ(s->XValue(2), 7);
  EXPECT_TRUE(s->IsNull(1));
  EXPECT_FALSE(s->IsNull(0));
  EXPECT_EQ(s->Label(0), "first");
  EXPECT_EQ(s->Label(1), "gap");
  EXPECT_EQ(s->Label(2), "");
  EXPECT_EQ(s->ValueColor(0), s->SeriesColor());
  EXPECT_EQ(s->ValueColor(2), plat::clBlue);
  // Extremes leave the gap's 0 out.
  EXPECT_EQ(s->MinYValue(), 1.5);
  EXPECT_EQ(s->MaxYValue(), 2.5);
  // A million plain readings carry no label, colour or null vectors.
  plat::TChartPoints plain;
  for (int i = 0; i < 1000; ++i) plain.Add(i, i * 0.5);
  EXPECT_FALSE(plain.HasLabels());
  EXPECT_FALSE(plain.HasNulls());
  EXPECT_EQ(plain.Color(5), plat::clDefault);
  // Set whole: one version step; an empty series has extremes 0.
  const uint64_t before = s->DataVersion();
  s->SetPoints(plain);
  EXPECT_EQ(s->DataVersion(), before + 1);
  EXPECT_EQ(s->Points(), plain);
  s->Clear();
  EXPECT_EQ(s->MaxYValue(), 0);
  EXPECT_EQ(s->MinXValue(), 0);
}

TEST(TChartAxis, AutomaticEndsFollowTheActiveSeriesOfTheAxis) {
  Plot p;
  auto* bars = p.Series<plat::TBarSeries>();
  auto* right = p.Series<plat::TLineSeries>();
  right->SetVertAxis(plat::aRightAxis);
  for (double v : {2.0, 2.5, 2.25}) bars->Add(v);
  right->AddXY(0, -4);
  right->AddXY(8, 6);
  double lo, hi;
  struct Case {
    const char* what;
    const plat::TChartAxis& axis;
    double lo, hi;
  } cases[] = {
      {"bars stand on 0", p.chart->LeftAxis(), 0, 2.5},
      {"the right axis has only its own series", p.chart->RightAxis(), -4, 6},
      {"bars keep half a slot at each end", p.chart->BottomAxis(), -0.5, 8.5},
  };
  for (const Case& c : cases) {
    c.axis.CalcMinMax(lo, hi);
    EXPECT_DOUBLE_EQ(lo, c.lo) << c.what;
    EXPECT_DOUBLE_EQ(hi, c.hi) << c.what;
  }
  // An end set by hand stays; the other follows the data.
  p.chart->LeftAxis().SetMinimum(1);
  EXPECT_FALSE(p.chart->LeftAxis().AutomaticMinimum());
  EXPECT_TRUE(p.chart->LeftAxis().AutomaticMaximum());
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2.5);
  // Inactive series do not count; with nothing left the stored ends show.
  bars->SetActive(false);
  p.chart->LeftAxis().SetMaximum(10);
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(hi, 10);
  // Value and pixel agree both ways.
  p.chart->LeftAxis().SetMinMax(0, 5);
  EXPECT_DOUBLE_EQ(p.chart->LeftAxis().CalcPosValue(1, Plot::kPlot), 400);
  EXPECT_DOUBLE_EQ(p.chart->LeftAxis().CalcPosPoint(400, Plot::kPlot), 1);
}

TEST(TChartAxis, LabelStepGrowsFromTheIncrementUntilLabelsFit) {
  Plot p;
  plat::TChartAxis& axis = p.chart->LeftAxis();
  struct Case {
    double lo, hi, increment;
    int pixels;
    double step;
  } cases[] = {
      {0, 5, 1, 500, 1},       // 5 labels on 500 pixels
      {0, 5, 0.01, 500, 0.2},  // 500 labels would not fit: x2, x5, x10, x20 of 0.01
      {0, 100, 1, 100, 20},    // 6 labels 20 pixels apart
      {2, 2.1, 0.01, 500, 0.01},
  };
  for (const Case& c : cases) {
    axis.SetMinMax(c.lo, c.hi);
    axis.SetIncrement(c.increment);
    EXPECT_NEAR(axis.LabelStep(c.pixels, 20), c.step, 1e-12) << c.lo << ".." << c.hi << " by " << c.increment;
  }
}

// Whatever range and increment an axis is handed, a view gets a range it can draw and a label step
// that gives no more labels than the axis's length has room for. A view lays out every label it is
// given: a bottom axis with no points yet (a discharge file while it loads) and a one-second
// increment once gave 86,400 labels on 0..1 day, and the window never drew again.
TEST(TChartAxis, EveryRangeAndIncrementGivesADrawableRangeAndLabelsThatFit) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  constexpr double kSecond = 1.0 / 86400;
  constexpr double kAuto = -12345;  // both ends follow the series (there are none)
  struct Case {
    const char* what;
    double min, max, increment;
    int pixels;
    double lo, hi;  // the range shown; NaN: only its soundness is checked
  } cases[] = {
      {"no points yet, one-second increment", kAuto, kAuto, kSecond, 1000, 0, 1},
      {"an empty range", 3, 3, 0.01, 500, 3, 4},
      {"a reversed range", 5, 2, 0.01, 500, 2, 5},
      {"one representable step wide", 1, std::nextafter(1.0, 2.0), 1e-20, 500, nan, nan},
      {"tiny values near zero", 0, 1e-300, 1e-310, 500, 0, 1e-300},
      {"an increment below the smallest double", 0, 1e6, 5e-324, 500, 0, 1e6},
      {"huge ends", -1e308, 1e308, 1, 500, -1e300, 1e300},
      {"a huge empty range", 1e20, 1e20, 1, 500, nan, nan},
      {"ends that are no numbers", nan, nan, 1, 500, 0, 1},
      {"infinite ends", -inf, inf, 1, 500, 0, 1},
      {"one infinite end", 2, inf, 0.5, 500, 2, 3},
      {"an increment that is no number", 0, 10, nan, 500, 0, 10},
      {"an infinite increment", 0, 10, inf, 500, 0, 10},
      {"an axis of no length", 0, 100, 1, 0, 0, 100},
  };
  for (const bool horizontal : {true, false}) {
    for (const Case& c : cases) {
      Plot p;
      plat::TChartAxis& axis = horizontal ? p.chart->BottomAxis() : p.chart->LeftAxis();
      if (c.min != kAuto) {
        axis.SetMinimum(c.min);
        axis.SetMaximum(c.max);
      }
      axis.SetIncrement(c.increment);
      const std::string what = std::string(c.what) + (horizontal ? " (bottom)" : " (left)");
      double lo, hi;
      axis.CalcMinMax(lo, hi);
      ASSERT_TRUE(std::isfinite(lo) && std::isfinite(hi) && std::isfinite(hi - lo)) << what << ": " << lo << ".." << hi;
      ASSERT_LT(lo, hi) << what;
      if (!std::isnan(c.lo)) {
        EXPECT_EQ(lo, c.lo) << what;
        EXPECT_EQ(hi, c.hi) << what;
      }
      // The ends are the plot's edges.
      const TRect& plot = Plot::kPlot;
      EXPECT_NEAR(axis.CalcPosValue(lo, plot), horizontal ? plot.Left : plot.Bottom, 1e-6) << what;
      EXPECT_NEAR(axis.CalcPosValue(hi, plot), horizontal ? plot.Right : plot.Top, 1e-6) << what;

      constexpr int kSpacing = 20;
      const double step = axis.LabelStep(c.pixels, kSpacing);
      ASSERT_TRUE(std::isfinite(step) && step > 0) << what << ": step " << step;
      // A step moves every value of the range, so that counting labels by it comes to an end ...
      EXPECT_NE(lo + step, lo) << what;
      EXPECT_NE(hi + step, hi) << what;
      // ... and the labels a view puts from the first multiple of the step on fit the axis.
      const int room = std::max(1, std::max(c.pixels, 0) / kSpacing);
      int labels = 0;
      for (double v = std::ceil(lo / step) * step; v <= hi && labels <= room + 1; v += step) ++labels;
      EXPECT_LE(labels, room + 1) << what << ": step " << step << " on " << lo << ".." << hi;
    }
  }
}

// The bottom axis keeps half a bar slot beside the outer bars, the slot being the bars' own step:
// bars a second apart on a time scale (a discharge's readings shown as bars) fill the axis, as
// day bars do; a lone bar has a slot of 1.
TEST(TBarSeries, TheBottomAxisKeepsHalfTheBarsOwnSlotAtEachEnd) {
  const double second = 1.0 / 86400, start = 45640 + 10.0 / 24;
  struct Case {
    const char* what;
    std::vector<double> xs;
    double lo, hi;
  } cases[] = {
      {"days", {45640, 45641, 45643}, 45639.5, 45643.5},
      {"seconds", {start, start + second, start + 30 * second}, start - second / 2, start + 30.5 * second},
      {"one bar", {start}, start - 0.5, start + 0.5},
  };
  for (const Case& c : cases) {
    Plot p;
    auto* bars = p.Series<plat::TBarSeries>();
    bars->XValuesDateTime = true;
    bars->BarWidthPercent = 100;
    for (double x : c.xs) bars->AddXY(x, 2);
    double lo, hi;
    p.chart->BottomAxis().CalcMinMax(lo, hi);
    EXPECT_NEAR(lo, c.lo, 1e-9) << c.what;
    EXPECT_NEAR(hi, c.hi, 1e-9) << c.what;
    // The first bar starts at the plot's left edge and the last ends at its right.
    p.chart->LeftAxis().SetMinMax(0, 5);
    EXPECT_NEAR(bars->BarBounds(0, Plot::kPlot).Left, Plot::kPlot.Left, 1) << c.what;
    EXPECT_NEAR(bars->BarBounds(bars->Count() - 1, Plot::kPlot).Right, Plot::kPlot.Right, 1) << c.what;
  }
}

TEST(TBarSeries, BarsShareTheirSlotAndClicksFindThem) {
  Plot p;
  auto* low = p.Series<plat::TBarSeries>("low");
  auto* high = p.Series<plat::TBarSeries>("high");
  low->BarWidthPercent = high->BarWidthPercent = 100;
  for (double v : {1.0, 2.0, 3.0, 4.0}) {
    low->Add(v);
    high->Add(v + 1);
  }
  p.chart->LeftAxis().SetMinMax(0, 10);
  // Bottom axis -0.5 .. 3.5: 250 pixels a slot, shared by two series: 125 each.
  EXPECT_EQ(low->BarBounds(0, Plot::kPlot), (TRect{0, 450, 125, 500}));
  EXPECT_EQ(high->BarBounds(0, Plot::kPlot), (TRect{125, 400, 250, 500}));
  EXPECT_EQ(high->BarBounds(3, Plot::kPlot), (TRect{875, 250, 1000, 500}));
  int index = -1;
  EXPECT_EQ(p.chart->SeriesAt(880, 300, index), high);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(p.chart->SeriesAt(870, 280, index), nullptr);  // above the low bar
  EXPECT_EQ(p.chart->SeriesAt(870, 480, index), low);
  // A lone active bar series takes its share of the slot alone; null points have no bar.
  high->SetActive(false);
  low->BarWidthPercent = 70;
  EXPECT_EQ(low->BarBounds(1, Plot::kPlot), (TRect{288, 400, 463, 500}));
  low->AddNull();
  EXPECT_TRUE(low->BarBounds(4, Plot::kPlot).IsEmpty());
  // Negative values hang from 0.
  p.chart->LeftAxis().SetMinMax(-5, 5);
  low->SetPoints({});
  low->Add(-2.5);
  EXPECT_EQ(low->BarBounds(0, Plot::kPlot), (TRect{150, 250, 850, 375}));
}

TEST(TCustomLineSeries, ClicksHitPointsAndSegmentsWithinThreePixels) {
  Plot p;
  auto* line = p.Series<plat::TFastLineSeries>();
  p.chart->BottomAxis().SetMinMax(0, 10);
  p.chart->LeftAxis().SetMinMax(0, 10);
  for (int x = 0; x <= 10; ++x) line->AddXY(x, x % 2 ? 10 : 0);  // zig-zag
  struct Case {
    int x, y, index;
  } cases[] = {
      {0, 500, 0},    // on the first point
      {98, 2, 1},     // beside the second point (100, 0)
      {25, 375, 0},   // on the segment 0-1, nearer point 0
      {75, 125, 1},   // nearer point 1
      {50, 200, -1},  // 10 pixels away from the line
  };
  for (const Case& c : cases) {
    int index = -1;
    TChartSeries* hit = p.chart->SeriesAt(c.x, c.y, index);
    EXPECT_EQ(hit ? index : -1, c.index) << c.x << "," << c.y;
  }
  // A gap breaks the line: no segment across it.
  line->SetPoints({});
  line->AddXY(0, 0);
  line->AddNullXY(5);
  line->AddXY(10, 0);
  int index = -1;
  EXPECT_EQ(p.chart->SeriesAt(250, 500, index), nullptr);
  // Many ascending points: found among the neighbours of the mouse only.
  plat::TChartPoints many;
  for (int i = 0; i <= 100000; ++i) many.Add(i / 10000.0, 5);
  line->SetPoints(many);
  EXPECT_EQ(p.chart->SeriesAt(500, 250, index), line);
  EXPECT_EQ(index, 50000);
}

TEST(TChart, RubberBandZoomsUndoesAndPansAsTheOperatorDrags) {
  Plot p;
  auto* bars = p.Series<plat::TBarSeries>();
  for (double v : {2.0, 2.2, 2.4}) bars->Add(v);
  p.chart->LeftAxis().SetMinMax(0, 5);
  std::vector<std::string> events;
  p.chart->OnZoom = [&](plat::TObject*) { events.push_back("zoom"); };
  p.chart->OnUndoZoom = [&](plat::TObject*) { events.push_back("undo"); };
  p.chart->OnScroll = [&](plat::TObject*) { events.push_back("scroll"); };
  const auto drag = [&](plat::TMouseButton b, plat::TPoint from, plat::TPoint to) {
    p.chart->MouseDown(b, 0, from.X, from.Y);
    p.chart->MouseMove(0, (from.X + to.X) / 2, (from.Y + to.Y) / 2);
    p.chart->MouseMove(0, to.X, to.Y);
    p.chart->MouseUp(b, 0, to.X, to.Y);
  };
  double lo, hi;
  // Top left to bottom right over empty space: 4 V .. 2 V (pixels 100 .. 300).
  drag(plat::mbLeft, {10, 100}, {500, 300});
  EXPECT_TRUE(p.chart->Zoomed());
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_DOUBLE_EQ(lo, 2);
  EXPECT_DOUBLE_EQ(hi, 4);
  p.chart->BottomAxis().CalcMinMax(lo, hi);
  EXPECT_DOUBLE_EQ(lo, -0.5 + 0.03);
  EXPECT_DOUBLE_EQ(hi, 1);
  // Smaller than 16 pixels either way: nothing.
  drag(plat::mbLeft, {10, 10}, {300, 20});
  // Dragged back up and left: the first scales again.
  drag(plat::mbLeft, {600, 400}, {100, 100});
  EXPECT_FALSE(p.chart->Zoomed());
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 5);
  EXPECT_TRUE(p.chart->BottomAxis().Automatic());
  // The right button pans over empty space: 100 pixels up = 1 V.
  drag(plat::mbRight, {900, 100}, {900, 0});
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_DOUBLE_EQ(lo, -1);
  EXPECT_DOUBLE_EQ(hi, 4);
  EXPECT_TRUE(p.chart->Zoomed());
  p.chart->UndoZoom();
  EXPECT_EQ(events, (std::vector<std::string>{"zoom", "undo", "scroll", "scroll", "undo"}));
}

TEST(TChart, APressOnASeriesIsItsClickNeverAZoomOrPan) {
  Plot p;
  auto* bars = p.Series<plat::TBarSeries>();
  bars->Add(4);
  p.chart->LeftAxis().SetMinMax(0, 5);
  std::vector<std::pair<int, plat::TMouseButton>> clicks;
  bars->OnClick = [&](TChartSeries*, int i, plat::TMouseButton b, plat::TShiftState, int, int) {
    clicks.push_back({i, b});
  };
  int scrolls = 0;
  p.chart->OnScroll = [&](plat::TObject*) { ++scrolls; };
  // The bar spans pixels 150..850 and 100..500.
  p.chart->MouseDown(plat::mbRight, plat::ssRight, 500, 300);
  p.chart->MouseMove(plat::ssRight, 500, 100);
  p.chart->MouseUp(plat::mbRight, 0, 500, 100);
  p.chart->MouseDown(plat::mbLeft, plat::ssLeft, 500, 300);
  p.chart->MouseMove(plat::ssLeft, 900, 450);
  p.chart->MouseUp(plat::mbLeft, 0, 900, 450);
  EXPECT_EQ(clicks, (std::vector<std::pair<int, plat::TMouseButton>>{{0, plat::mbRight}, {0, plat::mbLeft}}));
  EXPECT_EQ(scrolls, 0);
  EXPECT_FALSE(p.chart->Zoomed());
  // The press of a double click starts nothing either.
  p.chart->MouseDown(plat::mbLeft, plat::ssLeft | plat::ssDouble, 50, 50);
  EXPECT_FALSE(p.chart->ZoomDragging());
}

TEST(TChartSeries, ComputedSeriesFollowTheirSourceAndOutliveIt) {
  Plot p;
  auto* source = p.Series<plat::TFastLineSeries>("source");
  auto* mean = p.Series<plat::TFastLineSeries>("mean");
  auto fn = std::make_unique<PairMean>();
  PairMean* function = fn.get();
  mean->SetFunction(std::move(fn));
  mean->SetDataSource(source);
  for (double v : {10.0, 12.0, 9.0}) source->Add(v, "L");
  // Computed when read, at the source's X values, with its labels.
  ASSERT_EQ(mean->Count(), 3);
  EXPECT_EQ(mean->YValue(1), 11);
  EXPECT_EQ(mean->YValue(2), 10.5);
  EXPECT_EQ(mean->XValue(2), 2);
  EXPECT_EQ(mean->Label(2), "L");
  const int calls = function->calls;
  EXPECT_EQ(mean->Count(), 3);
  EXPECT_EQ(function->calls, calls);  // not again while the source stands still
  source->SetPoints({});
  source->Add(4);
  EXPECT_EQ(mean->Count(), 1);
  EXPECT_EQ(mean->YValue(0), 4);
  // A chain that comes back to itself is walked once.
  source->SetDataSource(mean);
  source->Add(6);
  EXPECT_EQ(mean->Count(), 2);
  source->SetDataSource(nullptr);
  // The source freed: the computed series keeps its points and loses its source.
  delete source;
  EXPECT_EQ(mean->DataSource(), nullptr);
  EXPECT_EQ(mean->Count(), 2);
  EXPECT_EQ(p.chart->SeriesCount(), 1);
}

TEST(TChartSeries, ClassChangeKeepsDataPlaceSourceAndDependents) {
  Plot p;
  auto* first = p.Series<plat::TFastLineSeries>("first");
  TChartSeries* readings = p.Series<plat::TFastLineSeries>("readings");
  auto* average = p.Series<plat::TFastLineSeries>("average");
  average->SetFunction(std::make_unique<PairMean>());
  average->SetDataSource(readings);
  readings->SetTitle("Cell 1");
  readings->SetSeriesColor(plat::clFuchsia);
  readings->Tag = 42;
  readings->AddXY(1, 2, "a");
  readings->AddXY(2, 4, "b", plat::clGreen);
  TChartSeries* before = readings;
  plat::ChangeSeriesClass(readings, plat::skBar);
  ASSERT_NE(readings, before);
  EXPECT_EQ(readings->Kind(), plat::skBar);
  EXPECT_EQ(readings->Name(), "readings");
  EXPECT_EQ(p.form.FindComponent("readings"), readings);
  EXPECT_EQ(p.chart->SeriesIndex(readings), 1);
  EXPECT_EQ(p.chart->Series(0), first);
  EXPECT_EQ(readings->Title(), "Cell 1");
  EXPECT_EQ(readings->SeriesColor(), plat::clFuchsia);
  EXPECT_EQ(readings->Tag, 42);
  EXPECT_EQ(readings->Label(0), "a");
  EXPECT_EQ(readings->ValueColor(1), plat::clGreen);
  EXPECT_EQ(average->DataSource(), readings);
  readings->Add(8);
  EXPECT_EQ(average->YValue(2), 6);
  // The same kind again changes nothing; back to lines is another new series.
  TChartSeries* bar = readings;
  plat::ChangeSeriesClass(readings, plat::skBar);
  EXPECT_EQ(readings, bar);
  plat::ChangeSeriesClass(readings, plat::skFastLine);
  EXPECT_EQ(readings->Kind(), plat::skFastLine);
  EXPECT_EQ(readings->Count(), 3);
  // A clone is shown beside its original with the same points.
  TChartSeries* clone = plat::CloneChartSeries(*readings);
  EXPECT_EQ(clone->ParentChart(), p.chart);
  EXPECT_EQ(clone->Points(), readings->Points());
  EXPECT_EQ(p.chart->SeriesCount(), 4);
}

TEST(TChart, SeriesItOwnsGoWithItOthersStay) {
  plat::TComponent form;
  auto* chart = new TChart(&form);
  auto* own = new plat::TBarSeries(chart);
  auto* formOwned = new plat::TBarSeries(&form);
  own->SetParentChart(chart);
  formOwned->SetParentChart(chart);
  delete chart;
  EXPECT_EQ(formOwned->ParentChart(), nullptr);
  EXPECT_EQ(form.ComponentCount(), 1);
  // A series freed first leaves its chart.
  auto* second = new TChart(&form);
  formOwned->SetParentChart(second);
  delete formOwned;
  EXPECT_EQ(second->SeriesCount(), 0);
}

TEST(TChart, BottomLabelsKeepTheIncrementAndDoNotOverlap) {
  Plot p;
  plat::TScopedTextWidthHook widths([](std::string_view t, const plat::TFont&) { return int(t.size()) * 7; });
  auto* bars = p.Series<plat::TBarSeries>();
  for (int i = 0; i < 10; ++i) bars->Add(1, "C" + std::to_string(i));
  // 100 pixels a slot: every label fits.
  EXPECT_EQ(p.chart->BottomLabels(Plot::kPlot).size(), 10u);
  // Increment 3: every third.
  p.chart->BottomAxis().SetIncrement(3);
  std::vector<std::string> shown;
  for (const plat::TAxisLabel& l : p.chart->BottomLabels(Plot::kPlot)) shown.push_back(l.Text);
  EXPECT_EQ(shown, (std::vector<std::string>{"C0", "C3", "C6", "C9"}));
  // 10 pixels a slot and 14-pixel labels: every other one.
  p.chart->BottomAxis().SetIncrement(1);
  EXPECT_EQ(p.chart->BottomLabels(TRect{0, 0, 100, 500}).size(), 5u);
}

// Series in X order (readings in time) have their labels placed by a walk that jumps over the
// points whose labels would be left out; any other order gathers and sorts every labelled point.
// Both give the same labels for the same points: random series of repeated and empty labels, equal
// X across series and within one, inactive series, ranges and increments, walked in order and
// again beside a series out of order whose one label lies off the axis.
TEST(TChart, BottomLabelsOfSeriesInOrderAreThoseOfTheSameSeriesSorted) {
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<std::string>> shown;
    for (bool addDisorder : {false, true}) {
      std::mt19937 same(static_cast<unsigned>(round));  // the same series both times
      const auto pick = [&](int aMax) { return std::uniform_int_distribution<int>(0, aMax)(same); };
      Plot p;
      plat::TScopedTextWidthHook widths([](std::string_view t, const plat::TFont&) { return int(t.size()) * 6; });
      for (int n = 1 + pick(3); n > 0; --n) {
        auto* s = p.Series<plat::TFastLineSeries>();
        plat::TChartPoints points;
        double x = pick(20) - 10;
        for (int i = pick(400); i > 0; --i) {
          x += pick(3) == 0 ? 0 : pick(4) * 0.5;
          const int kind = pick(5);
          points.Add(x, 1, kind == 0 ? std::string() : "L" + std::to_string(pick(kind == 1 ? 99999 : 9)));
        }
        s->SetPoints(points);
        s->SetActive(pick(5) != 0);
      }
      if (addDisorder) {
        auto* s = p.Series<plat::TFastLineSeries>();
        plat::TChartPoints points;
        for (double x : {5.0, 1.0, 3.0}) points.Add(x, 1);
        points.Add(1e9, 1, "far");
        s->SetPoints(points);
      }
      p.chart->BottomAxis().SetMinMax(pick(10) - 5, 50 + pick(200));
      p.chart->BottomAxis().SetIncrement(pick(2) == 0 ? pick(4) * 0.5 : 0);
      const TRect plot{0, 0, 100 + pick(900), 400};
      std::vector<std::string> labels;
      for (const plat::TAxisLabel& l : p.chart->BottomLabels(plot)) labels.push_back(std::to_string(l.X) + " " + l.Text);
      shown.push_back(labels);
    }
    ASSERT_EQ(shown[0], shown[1]);
  }
}

// What a picture needs is worked out once. With 20,000 labelled points as a line and as bars (a
// discharge's readings, a second apart), the bottom axis's labels, every bar, every point's place
// and a sweep of clicks across the plot read each point a few times in all: the range of an axis
// was found again for every label, bar and point (400 million reads for the labels alone, a minute
// of a window for a day's file). Labels are measured only where one could stand.
TEST(TChart, APictureReadsEachPointAFewTimesNotOncePerLabelBarOrClick) {
  Plot p;
  int measured = 0;
  plat::TScopedTextWidthHook widths([&](std::string_view t, const plat::TFont&) {
    ++measured;
    return int(t.size()) * 7;
  });
  constexpr int kPoints = 20000;
  auto* line = p.Series<plat::TFastLineSeries>();
  auto* bars = p.Series<plat::TBarSeries>();
  plat::TChartPoints points;
  for (int i = 0; i < kPoints; ++i) points.Add(i, 2 + (i % 7) * 0.01, std::to_string(i / 3600) + ":" + std::to_string(i % 3600));
  line->SetPoints(points);
  bars->SetPoints(points);
  const uint64_t before = plat::ChartPointsWalked();

  const std::vector<plat::TAxisLabel> labels = p.chart->BottomLabels(Plot::kPlot);
  EXPECT_GT(labels.size(), 10u);
  EXPECT_LE(labels.size(), static_cast<size_t>(Plot::kPlot.Width() / 4));
  EXPECT_LE(measured, Plot::kPlot.Width() + static_cast<int>(labels.size()));
  const std::vector<TRect> rects = bars->BarRects(Plot::kPlot);
  ASSERT_EQ(rects.size(), static_cast<size_t>(kPoints));
  for (int i : {0, 123, kPoints - 1}) EXPECT_EQ(rects[static_cast<size_t>(i)], bars->BarBounds(i, Plot::kPlot)) << i;
  double places = 0;
  for (int i = 0; i < kPoints; ++i) places += line->CalcXPos(i, Plot::kPlot) + line->CalcYPos(i, Plot::kPlot);
  EXPECT_GT(places, 0);
  int index = -1;
  for (int x = 0; x < 1000; x += 20) p.chart->SeriesAt(x, 250, index);
  EXPECT_LE(plat::ChartPointsWalked() - before, 8u * 2 * kPoints);

  // A change is seen at once, whether the chart repaints at every change or not.
  double lo, hi;
  line->AddXY(kPoints, 100);
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(hi, 100);
  p.chart->AutoRepaint = false;
  line->AddXY(kPoints + 1, 200);
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(hi, 200);
  line->SetActive(false);
  bars->SetVertAxis(plat::aRightAxis);
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(hi, 1);  // nothing left on it
}

// A reading that is no finite number (a stray value of a file, a division by nothing) is a gap: it
// leaves the axes' ranges and the bars alone, and a value far beyond the plot gives a bar cut to a
// band around the plot, never a pixel an integer cannot hold.
TEST(TChartSeries, ValuesThatAreNoNumbersAreGapsAndHugeOnesStayDrawable) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  Plot p;
  auto* bars = p.Series<plat::TBarSeries>();
  for (double v : {2.0, nan, inf, -inf, 3.0}) bars->Add(v);
  for (int i : {1, 2, 3}) EXPECT_TRUE(bars->IsNull(i)) << i;
  EXPECT_FALSE(bars->IsNull(4));
  double lo, hi;
  p.chart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
  EXPECT_TRUE(bars->BarBounds(1, Plot::kPlot).IsEmpty());
  bars->Add(1.7976931348623157e308);
  p.chart->LeftAxis().SetMinMax(0, 5);
  const TRect huge = bars->BarBounds(5, Plot::kPlot);
  EXPECT_EQ(huge.Bottom, Plot::kPlot.Bottom);
  EXPECT_LT(huge.Top, Plot::kPlot.Top);
  EXPECT_GE(huge.Top, Plot::kPlot.Top - 4 * (Plot::kPlot.Width() + Plot::kPlot.Height() + 1));
}

TEST(TChart, PrintsThroughThePrinterSeam) {
  plat::ScriptedPrinters printers;
  plat::SetPrinters(&printers);
  Plot p;
  p.chart->SetTitleText("Voltage only");
  EXPECT_TRUE(p.chart->Print({"Cell graph - Voltage only", plat::poLandscape}));
  std::vector<std::string> seen;
  plat::SetChartPrinter([&](TChart& c, const plat::TPrintJobOptions& o) {
    seen.push_back(o.Title + "|" + c.Title().Text);
    return false;
  });
  EXPECT_FALSE(p.chart->Print({"second", plat::poPortrait}));
  plat::SetChartPrinter(nullptr);
  plat::SetPrinters(nullptr);
  ASSERT_EQ(printers.Jobs().size(), 1u);
  EXPECT_EQ(printers.Jobs()[0].Options.Title, "Cell graph - Voltage only");
  EXPECT_EQ(printers.Jobs()[0].Options.Orientation, plat::poLandscape);
  EXPECT_TRUE(printers.Jobs()[0].Ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"second|Voltage only"}));
  // Without a printer there is no job.
  EXPECT_FALSE(p.chart->Print({"none", plat::poPortrait}));
}
