// The chart functions: the moving average and the delta, driven by the chart as the history viewer
// drives them (a computed series over a source), checked by hand on the edge cases and against
// numpy on random series; and the axis steps after a zoom.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graphs/QMStatChar.h"
#include "graphs/UChartUtils.h"
#include "platform/Chart.h"
#include "testsupport/TestSupport.h"

namespace {

// A source series and a series computed from it by a function.
struct Computed {
  // The function is moved into the result series, so a test that wants to change or call it
  // afterwards takes its raw pointer before building a Computed and uses it only while that
  // Computed lives.
  template <class F>
  explicit Computed(std::unique_ptr<F> aFunction) {
    function = aFunction.get();
    result.SetFunction(std::move(aFunction));
    result.SetDataSource(&source);
  }
  // X is the index from 0, so under weighting by X the first point has weight 0. Handing over the
  // points makes the result series compute again, even when the values are the same as before.
  void Values(const std::vector<double>& ys) {
    plat::TChartPoints p;
    for (size_t i = 0; i < ys.size(); ++i) p.Add(static_cast<double>(i), ys[i]);
    source.SetPoints(p);
  }
  // Reads the points as they stand and starts no calculation, which lets a test see that a setter
  // left the series alone.
  std::vector<double> Result() const {
    std::vector<double> out;
    for (int i = 0; i < result.Count(); ++i) out.push_back(result.YValue(i));
    return out;
  }
  // Members are destroyed in reverse order, so the result series goes before the source it was
  // given a pointer to.
  plat::TFastLineSeries source, result;
  plat::TTeeFunction* function;
};

std::unique_ptr<TMovingAverageFunction> Average(int aPeriod, bool aIgnoreZeros) {
  auto f = std::make_unique<TMovingAverageFunction>(nullptr, aIgnoreZeros);
  f->SetPeriod(aPeriod);
  return f;
}

}  // namespace

TEST(TMovingAverageFunction, EdgeCasesOfTheWindow) {
  struct Case {
    const char* what;
    int period;
    bool ignoreZeros, weightedIndex;
    // One expected value per point. The window holds the point and up to `period` points before
    // it, cut off at the start: with period 3 the last of 1..5 is (2 + 3 + 4 + 5) / 4 = 3.5. With
    // zeros ignored, 4 and -2 give a sum of 2 over a count of 1, so 2.
    std::vector<double> values, expected;
  } cases[] = {
      {"period 3 reaches three points back", 3, false, false, {1, 2, 3, 4, 5}, {1, 1.5, 2, 2.5, 3.5}},
      {"period 0 is the value itself, zeros 0 / 1", 0, false, false, {4, 0, 7}, {4, 0, 7}},
      {"zeros ignored: 5, 0, 7 gives 6", 2, true, false, {5, 0, 7}, {5, 5, 6}},
      {"zeros ignored, all 0: 0", 2, true, false, {0, 0, 0}, {0, 0, 0}},
      {"a negative value is summed, not counted", 1, true, false, {4, -2}, {4, 2}},
      {"weighted by position: (a + 2b + 3c) / 6", 2, false, true, {6, 12, 18}, {6, 10, 14}},
  };
  for (const Case& c : cases) {
    auto f = Average(c.period, c.ignoreZeros);
    f->SetWeightedIndex(c.weightedIndex);
    Computed chart(std::move(f));
    chart.Values(c.values);
    // Exact comparison works because these averages are all exactly representable as doubles.
    EXPECT_EQ(chart.Result(), c.expected) << c.what;
  }
  // Point 10 of period 3 averages points 7 to 10 (four values); point 1 points 0 and 1.
  auto f = Average(3, false);
  TMovingAverageFunction* average = f.get();
  Computed chart(std::move(f));
  std::vector<double> values(12);
  // Squares make a window that is shifted or one point too short give a different average.
  for (size_t i = 0; i < values.size(); ++i) values[i] = double(i * i);
  chart.Values(values);
  EXPECT_DOUBLE_EQ(average->Calculate(chart.source, 10, 10), (49 + 64 + 81 + 100) / 4.0);
  EXPECT_DOUBLE_EQ(average->Calculate(chart.source, 1, 1), (0 + 1) / 2.0);
  // Weighted by X: the X values are the weights; all X 0 gives 0.
  average->SetWeighted(true);
  // The window is cut off at point 0, so X 0, 1, 2 weigh Y 0, 1, 4: 9 / 3 = 3.
  EXPECT_DOUBLE_EQ(average->Calculate(chart.source, 2, 2), (0 * 0 + 1 * 1 + 2 * 4) / 3.0);
  // Point 0 alone has a weight sum of 0; the result must be 0 and not the NaN of 0 / 0.
  EXPECT_EQ(average->Calculate(chart.source, 0, 0), 0);
}

TEST(TMovingAverageFunction, WeightingRecalculatesAndPeriodOnlyStores) {
  auto f = Average(1, false);
  TMovingAverageFunction* average = f.get();
  Computed chart(std::move(f));
  chart.Values({2, 4, 6});
  EXPECT_EQ(chart.Result(), (std::vector<double>{2, 3, 5}));
  EXPECT_EQ(average->GetEditorClass(), "TMovAveFuncEditor");
  EXPECT_EQ(average->FunctionPeriod(), 1);
  // A new period is only stored: the points stay until the source changes.
  average->SetPeriod(2);
  EXPECT_EQ(chart.Result(), (std::vector<double>{2, 3, 5}));
  chart.Values({2, 4, 6});
  // The last point now reaches back two: (2 + 4 + 6) / 3 = 4, where period 1 gave (4 + 6) / 2 = 5.
  EXPECT_EQ(chart.Result(), (std::vector<double>{2, 3, 4}));
  // Weighting by position computes the series again at once: (2 + 8 + 18) / 6 at the last point.
  average->SetWeightedIndex(true);
  EXPECT_EQ(chart.Result().back(), 28.0 / 6);
  average->SetWeightedIndex(false);
  average->SetWeighted(true);  // X 0, 1, 2: (0 + 4 + 12) / 3
  EXPECT_EQ(chart.Result().back(), 16.0 / 3);
}

TEST(TMovingAverageFunction, AgreesWithNumpyOnRandomSeries) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  std::mt19937 random(20240314);
  // Periods up to 12 with lengths from 1 make some windows longer than the whole series.
  std::uniform_int_distribution<int> period(0, 12), flag(0, 1), length(1, 60), kind(0, 9);
  std::uniform_real_distribution<double> value(-5, 120), x(-3, 50);
  struct Series {
    int period;
    bool ignoreZeros, weighted, weightedIndex;
    std::vector<double> xs, ys;
  };
  std::vector<Series> all;
  std::ostringstream input;
  // 17 significant digits carry a double through text unchanged, so both sides calculate from the
  // same numbers.
  input.precision(17);
  input << 100 << "\n";
  for (int n = 0; n < 100; ++n) {
    // Braced initialisers are evaluated left to right, which fixes the order of the draws. Both
    // weightings can be on in the same series.
    Series s{period(random), flag(random) == 1, kind(random) < 3, kind(random) < 3, {}, {}};
    const int count = length(random);
    for (int i = 0; i < count; ++i) {
      // Zeros and negative values are frequent: they are where the rules differ.
      const int k = kind(random);
      // One draw decides both coordinates: 0 makes X and Y zero, 1 only Y, and 2 gives a Y between
      // -12 and 0.5.
      s.xs.push_back(k == 0 ? 0 : x(random));
      s.ys.push_back(k < 2 ? 0 : k == 2 ? -value(random) / 10 : value(random));
    }
    // Three lines per series: the settings with flags as 0 or 1 and the point count, then the X
    // values, then the Y values. The script has to read them in this order.
    input << s.period << " " << s.ignoreZeros << " " << s.weighted << " " << s.weightedIndex << " " << count << "\n";
    for (double v : s.xs) input << v << " ";
    input << "\n";
    for (double v : s.ys) input << v << " ";
    input << "\n";
    all.push_back(std::move(s));
  }
  const std::string script = (qmtest::SourceDir() / "graphs/tests/moving_average.py").string();
  const qmtest::CommandResult numpy = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote(script), input.str());
  ASSERT_EQ(numpy.exitCode, 0) << numpy.output;
  std::istringstream lines(numpy.output);
  // The answer has one line per series in the order sent, so this loop must walk them in that
  // order too.
  for (const Series& s : all) {
    auto f = std::make_unique<TMovingAverageFunction>(nullptr, s.ignoreZeros);
    f->SetPeriod(s.period);
    f->SetWeighted(s.weighted);
    f->SetWeightedIndex(s.weightedIndex);
    plat::TFastLineSeries source, result;
    result.SetFunction(std::move(f));
    result.SetDataSource(&source);
    plat::TChartPoints points;
    for (size_t i = 0; i < s.xs.size(); ++i) points.Add(s.xs[i], s.ys[i]);
    source.SetPoints(points);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream values(line);
    ASSERT_EQ(result.Count(), static_cast<int>(s.ys.size()));
    for (int i = 0; i < result.Count(); ++i) {
      double expected = 0;
      ASSERT_TRUE(values >> expected);
      // The tolerance is relative above 1 and absolute below: 1e-10 at an expected 100, 1e-12 at
      // 0.
      EXPECT_NEAR(result.YValue(i), expected, 1e-12 * std::max(1.0, std::abs(expected)))
          << "period " << s.period << " ignore " << s.ignoreZeros << " weighted " << s.weighted << " by index "
          << s.weightedIndex << " point " << i;
    }
  }
}

TEST(TDeltaFunction, EachPointLessTheFirst) {
  Computed chart(std::make_unique<TDeltaFunction>());
  chart.Values({10, 12, 9});
  EXPECT_EQ(chart.Result(), (std::vector<double>{0, 2, -1}));
  TDeltaFunction delta;
  // Called directly, without a series of its own: 9 - 10 = -1.
  EXPECT_EQ(delta.Calculate(chart.source, 0, -1), -1);  // -1: the source's last point
  EXPECT_EQ(delta.Calculate(chart.source, 0, 1), 2);
}

TEST(AdjustAxisIncrements, StepFollowsTheSpanOfEachVerticalAxis) {
  struct Case {
    double lo, hi, increment;
  } cases[] = {{0, 5, 0.2}, {0, 2, 0.01}, {0, 5.0001, 1}, {1, 3.0001, 0.2}, {5, -1, 1}, {-0.05, 0.05, 0.01}};
  for (const Case& c : cases) {
    plat::TChart chart(nullptr);
    chart.LeftAxis().SetMinMax(c.lo, c.hi);
    chart.RightAxis().SetMinMax(0, 100);
    AdjustAxisIncrements(&chart);
    EXPECT_EQ(chart.LeftAxis().Increment(), c.increment) << c.lo << ".." << c.hi;
    // The right axis spans 100 in every case, so its step stays 1 whatever the left one gets.
    EXPECT_EQ(chart.RightAxis().Increment(), 1);
  }
  AdjustAxisIncrements(nullptr);  // no chart: nothing
}
