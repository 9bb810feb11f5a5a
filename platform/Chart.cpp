/*
 * Keeps chart data, works out axis ranges from it, maps values to pixels and turns mouse input
 * into clicks, zooms and pans. A series holds its points in a TChartPoints; with a function and a
 * source it derives them from the source, lazily, when Points() is asked. Changes to data and axes
 * raise the chart's changes_ counter, and an axis works out its range again when that counter
 * differs from the one it remembers. Bars, clicks and labels take their geometry from these
 * ranges. Zoom and pan overwrite the axis scales and keep the earlier ones for UndoZoom.
 */
#include "platform/Chart.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TChartSeries, (TComponent), ())
QM_TYPEINFO_CLASS_WITH(TChartSeries, "Chart", [](auto& b) {
  b.template Property<&TChartSeries::Title, &TChartSeries::SetTitle>("Title");
})
BOOST_DESCRIBE_STRUCT(TCustomLineSeries, (TChartSeries), ())
QM_TYPEINFO_CLASS(TCustomLineSeries, "Chart")
BOOST_DESCRIBE_STRUCT(TLineSeries, (TCustomLineSeries), ())
QM_TYPEINFO_CLASS(TLineSeries, "Series")
BOOST_DESCRIBE_STRUCT(TFastLineSeries, (TCustomLineSeries), ())
QM_TYPEINFO_CLASS(TFastLineSeries, "Series")
BOOST_DESCRIBE_STRUCT(TBarSeries, (TChartSeries), ())
QM_TYPEINFO_CLASS(TBarSeries, "Series")
BOOST_DESCRIBE_STRUCT(TChart, (TControlBase), ())
QM_TYPEINFO_CLASS(TChart, "Chart")

namespace {

const std::string kNoLabel;
constexpr int kClickTolerance = 3;  // pixels around a line or a point that still hit it

// Built on first use, so a printer can be installed even while other static objects are still
// being initialised.
TChartPrinter& InstalledChartPrinter() {
  static TChartPrinter printer;
  return printer;
}

// Counts the points read by the range, bar-slot and X-order scans. Relaxed order is enough because
// no other data is published through this counter.
std::atomic<uint64_t> gPointsWalked{0};
void Walked(int aPoints) { gPointsWalked.fetch_add(static_cast<uint64_t>(aPoints), std::memory_order_relaxed); }

// The finest difference an axis shows, relative to its larger end: far above a double's precision,
// so that a range and a label step of that size are always told apart from their values.
constexpr double kResolvable = 1e-12;
// The largest end an axis shows: the difference of two such ends is still a finite number.
constexpr double kLargestEnd = 1e300;

// 1, 2 or 5 times a power of ten, at least x.
double NiceStep(double x) {
  // Written as a negation so that NaN, which fails every comparison, also ends here with step 1.
  if (!(x > 0)) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  // For x = 0.03 the power is 0.01 and the factors 1 and 2 fall short, so the result is 0.05. The
  // slack of 1e-9 keeps an x that is already such a step from jumping to the next one through
  // rounding.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= x * (1 - 1e-9)) return m * p;
  return 10 * p;
}

// Distance of p to the segment a-b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  // The share of the way from a to b at which the perpendicular from p meets the line; the clamp
  // below keeps it between the two ends. When a and b coincide it is 0, and the result is the
  // distance to that one point.
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

// A range made drawable: finite ends within +-kLargestEnd (a missing end one unit from the other),
// in order, and apart by more than their values can resolve (an empty range opens upwards by 1, or
// by what the values resolve when that is more).
void Drawable(double& aLo, double& aHi) {
  const bool lo = std::isfinite(aLo), hi = std::isfinite(aHi);
  if (!lo && !hi) {
    aLo = 0;
    aHi = 1;
  } else if (!lo) {
    aLo = aHi - 1;
  } else if (!hi) {
    aHi = aLo + 1;
  }
  aLo = std::clamp(aLo, -kLargestEnd, kLargestEnd);
  aHi = std::clamp(aHi, -kLargestEnd, kLargestEnd);
  if (aLo > aHi) std::swap(aLo, aHi);
  // With ends 5 and 5 the range becomes 5 to 6. With ends 1e15 and 1e15 + 100 the values resolve
  // about 1000, so the range opens to that width. Everything that divides by hi - lo afterwards
  // relies on this difference being positive.
  const double resolvable = std::max(std::abs(aLo), std::abs(aHi)) * kResolvable;
  if (aHi - aLo <= resolvable) aHi = aLo + std::max(1.0, resolvable);
}

}  // namespace

uint64_t ChartPointsWalked() { return gPointsWalked.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Points

void TChartPoints::Reserve(int aCount) {
  x_.reserve(static_cast<size_t>(aCount));
  y_.reserve(static_cast<size_t>(aCount));
}

// Starting from a fresh object also drops the optional lists of labels, colours and null marks, so
// the next points build them only when they need them.
void TChartPoints::Clear() { *this = TChartPoints(); }

// Labels, colours and null marks are each either an empty list or one exactly as long as the X and
// Y lists. Each append has to keep that rule, since the readers index them by point number.
void TChartPoints::Add(double aX, double aY, const std::string& aLabel, TColor aColor) {
  // A coordinate that is NaN or infinite makes a null point, so the stored X and Y values are
  // finite and the axis and pixel arithmetic needs no check per point.
  if (!std::isfinite(aX) || !std::isfinite(aY)) {
    AddNull(aX, aLabel);
    return;
  }
  const size_t n = x_.size();
  x_.push_back(aX);
  y_.push_back(aY);
  // The first label or colour makes the list, blank for the points before it.
  if (!aLabel.empty() || !labels_.empty()) {
    labels_.resize(n);
    labels_.push_back(aLabel);
  }
  if (aColor != clDefault || !colors_.empty()) {
    colors_.resize(n, clDefault);
    colors_.push_back(aColor);
  }
  if (!nulls_.empty()) nulls_.push_back(0);
}

void TChartPoints::AddNull(double aX, const std::string& aLabel) {
  const size_t n = x_.size();
  // Both coordinates are finite here, so Add stores the point and does not call back into AddNull.
  Add(std::isfinite(aX) ? aX : 0, 0, aLabel);
  // If the list of marks exists, Add has already appended a 0 for this point. Otherwise it is made
  // now: with two ordinary points before it, n is 2, three zeros are written and the last one
  // becomes 1.
  if (nulls_.empty()) nulls_.assign(n + 1, 0);
  nulls_.back() = 1;
}

// Without labels the shared empty string is returned, so the result is a valid reference in both
// cases. It refers into the list, so it must not be kept across a change of the points.
const std::string& TChartPoints::Label(int i) const {
  return labels_.empty() ? kNoLabel : labels_[static_cast<size_t>(i)];
}

void TChartPoints::SetColor(int i, TColor aColor) {
  if (colors_.empty()) {
    // The default colour on a series without point colours changes nothing, so no list is made for
    // it.
    if (aColor == clDefault) return;
    colors_.assign(x_.size(), clDefault);
  }
  colors_[static_cast<size_t>(i)] = aColor;
}

bool TChartPoints::XAscending() const { return std::is_sorted(x_.begin(), x_.end()); }

// ---------------------------------------------------------------------------------------------
// Functions

void TTeeFunction::SetFunctionPeriod(int aPeriod) {
  if (aPeriod < 1) aPeriod = 1;
  if (aPeriod == period_) return;
  period_ = aPeriod;
  ReCalculate();
}

void TTeeFunction::ReCalculate() {
  // Nothing is computed here: the series that owns the function is marked stale, and the work is
  // done when its points are next read.
  if (parent_) parent_->CheckDataSource();
}

void TTeeMovingFunction::AddPoints(const TChartSeries& aSource, TChartPoints& aResult) {
  const TChartPoints& src = aSource.Points();
  const int period = FunctionPeriod();
  aResult.Reserve(src.Count());
  // One result per full window, placed at the X and label of the window's last point. With period
  // 3 and five source points, last runs over 2, 3 and 4 and the first window covers points 0 to 2.
  // A source shorter than the period gives no points.
  for (int last = period - 1; last < src.Count(); ++last)
    aResult.Add(src.X(last), Calculate(aSource, last - period + 1, last), src.Label(last));
}

// ---------------------------------------------------------------------------------------------
// Series

TChartSeries::TChartSeries(TComponent* AOwner) : TComponent(AOwner) {}

// Unhooks the series from its chart, its source and the series that read from it, since all of
// them hold plain pointers to it.
TChartSeries::~TChartSeries() {
  SetParentChart(nullptr);
  SetDataSource(nullptr);
  // The loop runs over a copy because SetDataSource(nullptr) erases the dependent from
  // dependents_. A dependent whose points are already worked out keeps them; one that is still
  // stale finds no source at its next read and becomes empty.
  for (TChartSeries* d : std::vector<TChartSeries*>(dependents_)) d->SetDataSource(nullptr);
}

// Keeps chart_ and the chart's list in step. The series joins at the end of the new chart's list,
// and both the chart it leaves and the one it enters are told to work out their ranges again.
void TChartSeries::SetParentChart(TChart* aChart) {
  if (aChart == chart_) return;
  if (chart_) {
    auto& list = chart_->series_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    chart_->SeriesChanged();
  }
  chart_ = aChart;
  if (chart_) {
    chart_->series_.push_back(this);
    chart_->SeriesChanged();
  }
}

// The gate to the points: results of a function are brought up to date here, so code that touches
// points_ directly has to call this first or clear stale_ itself.
const TChartPoints& TChartSeries::Points() const {
  if (stale_) Recompute();
  return points_;
}

void TChartSeries::Recompute() const {
  // Cleared before the function runs: if the sources form a ring, the request that comes back to
  // this series returns its present points instead of recursing without end. For the same reason
  // the result is built aside and moved in last.
  stale_ = false;
  TChartPoints result;
  if (function_ && source_) function_->AddPoints(*source_, result);
  points_ = std::move(result);
}

void TChartSeries::SetPoints(TChartPoints aPoints) {
  // The given points replace a pending computation, which would otherwise overwrite them at the
  // next read. Dependents and chart get one notice for the whole list, where AddXY sends one per
  // point.
  stale_ = false;
  points_ = std::move(aPoints);
  DataChanged();
}

void TChartSeries::Clear() {
  stale_ = false;
  points_.Clear();
  DataChanged();
}

int TChartSeries::Add(double aY, const std::string& aLabel, TColor aColor) {
  // X is the number of points so far, so a series filled this way gets 0, 1, 2 and so on.
  return AddXY(Count(), aY, aLabel, aColor);
}

int TChartSeries::AddXY(double aX, double aY, const std::string& aLabel, TColor aColor) {
  // Called for its effect: a function's pending points are worked out before the new one is
  // appended. Left for later, that computation would replace the list and lose the addition.
  Points();
  points_.Add(aX, aY, aLabel, aColor);
  DataChanged();
  return points_.Count() - 1;
}

int TChartSeries::AddNull(const std::string& aLabel) { return AddNullXY(Count(), aLabel); }

int TChartSeries::AddNullXY(double aX, const std::string& aLabel) {
  Points();
  points_.AddNull(aX, aLabel);
  DataChanged();
  return points_.Count() - 1;
}

TColor TChartSeries::ValueColor(int i) const {
  const TColor c = Points().Color(i);
  // clDefault marks a point without a colour of its own, which then follows the series colour,
  // later changes of it included.
  return c == clDefault ? color_ : c;
}

void TChartSeries::SetValueColor(int i, TColor aColor) {
  Points();
  points_.SetColor(i, aColor);
  DataChanged();
}

namespace {
// The pick of all points that are not null, or 0 when there are none. Nulls have to be skipped
// because they are stored with Y 0: for 5, null, 7 the minimum is 5, not 0.
template <class Pick>
double Extreme(const TChartPoints& p, const std::vector<double>& values, Pick pick) {
  bool any = false;
  double v = 0;
  for (int i = 0; i < p.Count(); ++i) {
    if (p.IsNull(i)) continue;
    const double x = values[static_cast<size_t>(i)];
    v = any ? pick(v, x) : x;
    any = true;
  }
  return v;
}
double Larger(double a, double b) { return std::max(a, b); }
double Smaller(double a, double b) { return std::min(a, b); }
}  // namespace

double TChartSeries::MaxYValue() const { return Extreme(Points(), Points().YValues(), Larger); }
double TChartSeries::MinYValue() const { return Extreme(Points(), Points().YValues(), Smaller); }
double TChartSeries::MaxXValue() const { return Extreme(Points(), Points().XValues(), Larger); }
double TChartSeries::MinXValue() const { return Extreme(Points(), Points().XValues(), Smaller); }

uint64_t TChartSeries::DataVersion() const { return version_; }

// source_ here and dependents_ over there describe the same link and change together; the
// destructors rely on that to leave no dangling pointer.
void TChartSeries::SetDataSource(TChartSeries* aSource) {
  if (aSource == source_) return;
  if (source_) {
    auto& d = source_->dependents_;
    d.erase(std::remove(d.begin(), d.end(), this), d.end());
  }
  source_ = aSource;
  if (source_) source_->dependents_.push_back(this);
  // A series without a function keeps its own points whatever its source is, and one that loses
  // its source keeps the points it has already worked out.
  if (function_ && source_) CheckDataSource();
}

void TChartSeries::SetFunction(std::unique_ptr<TTeeFunction> aFunction) {
  if (function_) function_->parent_ = nullptr;
  function_ = std::move(aFunction);
  if (function_) function_->parent_ = this;
  CheckDataSource();
}

// Reached from a source that changed, from the function's period and from a new function. It marks
// the points stale and passes the news on, so several source changes in a row cost one computation
// if the points are read once after them.
void TChartSeries::CheckDataSource() {
  // notifying_ breaks rings: when A feeds B and B feeds A, a change in A reaches B, and B's notice
  // back to A ends here.
  if (!function_ || !source_ || notifying_) return;
  stale_ = true;
  DataChanged();
}

void TChartSeries::DataChanged() {
  // Raised before others are told, so that a bar series asked for its slot during the notices
  // already sees its cached value as outdated.
  ++version_;
  // A chain of sources that comes back to itself is walked once.
  notifying_ = true;
  for (TChartSeries* d : std::vector<TChartSeries*>(dependents_)) d->CheckDataSource();
  notifying_ = false;
  Changed();
}

void TChartSeries::Changed() {
  if (!chart_) return;
  // The counter rises even with AutoRepaint off: axis ranges are then worked out anew when next
  // asked for, but no redraw is requested until Repaint is called or something else invalidates
  // the chart.
  ++chart_->changes_;
  if (chart_->AutoRepaint) chart_->SeriesChanged();
}

void TChartSeries::Repaint() {
  if (chart_) chart_->SeriesChanged();
}

void TChartSeries::SetTitle(std::string aTitle) {
  if (aTitle == title_) return;
  title_ = std::move(aTitle);
  Changed();
}

void TChartSeries::SetSeriesColor(TColor aColor) {
  color_ = aColor;
  Changed();
}

void TChartSeries::SetActive(bool aActive) {
  if (aActive == active_) return;
  active_ = aActive;
  Changed();
}

void TChartSeries::SetShowInLegend(bool aShow) {
  showInLegend_ = aShow;
  Changed();
}

void TChartSeries::SetVertAxis(TVertAxis aAxis) {
  vertAxis_ = aAxis;
  Changed();
}

// The label comes first, then the value in "%g" form; a null point without a label gives an empty
// text. The handler runs last, with the text chosen so far.
std::string TChartSeries::MarkText(int aValueIndex) {
  std::string text;
  if (!Label(aValueIndex).empty())
    text = Label(aValueIndex);
  else if (!IsNull(aValueIndex))
    text = Format("%g", YValue(aValueIndex));
  if (OnGetMarkText) OnGetMarkText(this, aValueIndex, text);
  return text;
}

double TChartSeries::CalcXPos(int aIndex, const TRect& aPlot) const {
  return chart_ ? chart_->BottomAxis().CalcPosValue(XValue(aIndex), aPlot) : 0;
}

double TChartSeries::CalcYPos(int aIndex, const TRect& aPlot) const {
  return chart_ ? chart_->VertAxisOf(*this).CalcPosValue(YValue(aIndex), aPlot) : 0;
}

int TChartSeries::Clicked(int aX, int aY) const {
  if (!chart_) return -1;
  const TRect& plot = chart_->ChartRect();
  for (int i = 0; i < Count(); ++i) {
    if (IsNull(i)) continue;
    // A square of 3 pixels to each side: a click at (100, 50) hits a point at (103, 47). The first
    // such point in index order is returned, not the nearest.
    if (std::abs(CalcXPos(i, plot) - aX) <= kClickTolerance && std::abs(CalcYPos(i, plot) - aY) <= kClickTolerance)
      return i;
  }
  return -1;
}

void TChartSeries::Assign(const TChartSeries& aSource) {
  // Reading through Points() takes a function's results as plain points. Function, data source,
  // name, owner and chart are not copied, so the copy does not follow the other series' source.
  points_ = aSource.Points();
  stale_ = false;
  title_ = aSource.title_;
  Identifier = aSource.Identifier;
  Tag = aSource.Tag;
  color_ = aSource.color_;
  active_ = aSource.active_;
  showInLegend_ = aSource.showInLegend_;
  vertAxis_ = aSource.vertAxis_;
  XValuesDateTime = aSource.XValuesDateTime;
  Marks = aSource.Marks;
  OnGetMarkText = aSource.OnGetMarkText;
  OnClick = aSource.OnClick;
  DataChanged();
}

int TCustomLineSeries::Clicked(int aX, int aY) const {
  TChart* chart = ParentChart();
  if (!chart) return -1;
  const TRect& plot = chart->ChartRect();
  const TChartPoints& p = Points();
  int from = 0, to = p.Count();
  // Ascending X (the usual case, a million readings): only the points near the mouse.
  if (p.Count() > 64 && p.XAscending()) {
    const TChartAxis& axis = chart->BottomAxis();
    double a = axis.CalcPosPoint(aX - kClickTolerance, plot), b = axis.CalcPosPoint(aX + kClickTolerance, plot);
    if (a > b) std::swap(a, b);
    const auto& xs = p.XValues();
    // One point more on either side than the mouse band holds, because a line may cross the band
    // with both its ends outside. With X values 0, 10, 20, 30 and a band from 13 to 15, from is 1
    // and to is 3, so the segment from 10 to 20 is tested.
    from = static_cast<int>(std::lower_bound(xs.begin(), xs.end(), a) - xs.begin()) - 1;
    to = static_cast<int>(std::upper_bound(xs.begin(), xs.end(), b) - xs.begin()) + 1;
    from = std::max(from, 0);
    to = std::min(to, p.Count());
  }
  int best = -1;
  // A hit has to be nearer than 3.5 pixels. The comparisons below are strict, so among equally
  // near candidates the first one found stays.
  double bestDistance = kClickTolerance + 0.5;
  for (int i = from; i < to; ++i) {
    if (p.IsNull(i)) continue;
    const double x = CalcXPos(i, plot), y = CalcYPos(i, plot);
    double d = std::hypot(x - aX, y - aY);
    // A null point interrupts the line, so the point before the gap is tested by its own distance
    // alone, as the last point is.
    if (i + 1 < p.Count() && !p.IsNull(i + 1)) {
      const double x2 = CalcXPos(i + 1, plot), y2 = CalcYPos(i + 1, plot);
      const double s = SegmentDistance(aX, aY, x, y, x2, y2);
      if (s < bestDistance && s <= d) {
        // On the segment: the nearer of its two points.
        bestDistance = s;
        // A click on the middle of a long segment still names a point. From (0, 0) to (10, 0), a
        // click at (8, 1) is 1 pixel off the line and nearer to the second end, so i + 1 is
        // returned.
        best = std::hypot(x2 - aX, y2 - aY) < d ? i + 1 : i;
        continue;
      }
    }
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

void TCustomLineSeries::Assign(const TChartSeries& aSource) {
  // The source may be of another kind, in which case this class's own fields stay as they are.
  // They are set before the base call because that one ends by sending the change notice.
  if (auto* s = dynamic_cast<const TCustomLineSeries*>(&aSource)) LinePen = s->LinePen;
  TChartSeries::Assign(aSource);
}

void TLineSeries::Assign(const TChartSeries& aSource) {
  if (auto* s = dynamic_cast<const TLineSeries*>(&aSource)) {
    PointerVisible = s->PointerVisible;
    AreaColor = s->AreaColor;
  }
  TCustomLineSeries::Assign(aSource);
}

TColor TBarSeries::BarColor(int aIndex) const {
  // The point's own colour goes before the bar brush, and the brush before the series colour.
  const TColor own = Points().Color(aIndex);
  if (own != clDefault) return own;
  return BarBrushColor != clDefault ? BarBrushColor : SeriesColor();
}

double TBarSeries::SlotStep() const {
  // The version also rises when a function's points turn stale, so the cached slot is not used
  // past a change of the source.
  if (slotVersion_ == DataVersion()) return slot_;
  const TChartPoints& p = Points();
  Walked(p.Count());
  double step = 0;
  for (int i = 1; i < p.Count(); ++i) {
    const double d = std::abs(p.X(i) - p.X(i - 1));
    // Compares neighbours in stored order and counts null points too. Equal X values are passed
    // over: 0, 5, 7, 7 has the steps 5, 2 and 0 and gives 2. The result is 0 when no two
    // neighbours differ.
    if (d > 0 && (step == 0 || d < step)) step = d;
  }
  slot_ = step;
  slotVersion_ = DataVersion();
  return step;
}

// Everything the bars of one series share, so that BarRects works it out once and BarOf adds what
// depends on the point.
TBarSeries::TLayout TBarSeries::Layout(const TRect& aPlot) const {
  TLayout l{};
  l.plot = aPlot;
  TChart* chart = ParentChart();
  if (!chart) return l;
  int n = 0, k = -1;
  // n counts the active bar series of the chart and k is this one's place among them, in list
  // order; they stand side by side within one slot.
  for (const TChartSeries* s : chart->series_) {
    if (!s->Active() || s->Kind() != skBar) continue;
    if (s == this) k = n;
    ++n;
  }
  // An inactive series was not counted; it is laid out as if it were the only one, which also
  // keeps n from being 0 in the division below.
  if (k < 0) {
    n = 1;
    k = 0;
  }
  // The X slot: the smallest step between this series' points, 1 when it has one point.
  l.slot = SlotStep();
  if (l.slot == 0) l.slot = 1;
  chart->BottomAxis().CalcMinMax(l.xlo, l.xhi);
  chart->VertAxisOf(*this).CalcMinMax(l.ylo, l.yhi);
  // Ten points at X 0 to 9 give the axis -0.5 to 9.5; on a plot 500 pixels wide a slot of 1 is
  // then 50 pixels. With BarWidthPercent 70 the group takes 35 of them, and each of two series
  // gets bars 17.5 wide. CustomBarWidth is the width of one bar, so the group is n times that.
  const double slotPixels = l.slot / (l.xhi - l.xlo) * aPlot.Width();
  l.group = CustomBarWidth > 0 ? double(CustomBarWidth) * n : std::abs(slotPixels) * BarWidthPercent / 100.0;
  l.width = l.group / n;
  l.k = k;
  // Bars grow from zero, or from the nearest end of the axis when zero is not on it: from 10 on an
  // axis from 10 to 50.
  l.base = std::clamp(0.0, l.ylo, l.yhi);
  return l;
}

TRect TBarSeries::BarOf(const TLayout& l, int aIndex) const {
  const TChartPoints& p = Points();
  if (!ParentChart() || aIndex < 0 || aIndex >= p.Count() || p.IsNull(aIndex)) return {};
  const TRect& plot = l.plot;
  const double centre = plot.Left + (p.X(aIndex) - l.xlo) / (l.xhi - l.xlo) * plot.Width();
  // The group is centred on the X value and this series moves k bars to the right within it. With
  // centre 100, group 35 and width 17.5, the second series starts at 100.
  const double left = centre - l.group / 2 + l.k * l.width;
  auto y = [&](double v) { return plot.Bottom - (v - l.ylo) / (l.yhi - l.ylo) * plot.Height(); };
  const double y0 = y(l.base), y1 = y(p.Y(aIndex));
  // Far outside the plot a bar is cut to a band around it, so that its pixels stay integers.
  const double far = 4.0 * (std::abs(plot.Width()) + std::abs(plot.Height()) + 1);
  auto pixel = [&](double v, double lo, double hi) {
    return static_cast<int>(std::lround(std::clamp(v, lo - far, hi + far)));
  };
  // A negative value ends below the base, so top and bottom are sorted. A bar whose value equals
  // the base gets no height here; Clicked allows for that.
  TRect r{pixel(left, plot.Left, plot.Right), pixel(std::min(y0, y1), plot.Top, plot.Bottom),
          pixel(left + l.width, plot.Left, plot.Right), pixel(std::max(y0, y1), plot.Top, plot.Bottom)};
  // However dense the points are, a bar keeps one pixel of width and can be drawn and clicked.
  if (r.Right <= r.Left) r.Right = r.Left + 1;
  return r;
}

TRect TBarSeries::BarBounds(int aIndex, const TRect& aPlot) const {
  if (!ParentChart() || aIndex < 0 || aIndex >= Count() || IsNull(aIndex)) return {};
  return BarOf(Layout(aPlot), aIndex);
}

std::vector<TRect> TBarSeries::BarRects(const TRect& aPlot) const {
  std::vector<TRect> out;
  if (!ParentChart()) return out;
  const TLayout l = Layout(aPlot);
  out.reserve(static_cast<size_t>(Count()));
  // Null points add an empty rectangle instead of being left out, so a position in the result is
  // also the point's index; Clicked returns it as such.
  for (int i = 0; i < Count(); ++i) out.push_back(BarOf(l, i));
  return out;
}

int TBarSeries::Clicked(int aX, int aY) const {
  TChart* chart = ParentChart();
  if (!chart) return -1;
  const std::vector<TRect> bars = BarRects(chart->ChartRect());
  for (int i = 0; i < static_cast<int>(bars.size()); ++i) {
    TRect r = bars[static_cast<size_t>(i)];
    if (r.IsEmpty() && r.Right > r.Left) r.Bottom = r.Top + 1;  // a zero bar: its line
    // One pixel of slack above and below makes flat bars easier to hit. The empty rectangle of a
    // null point has no width and therefore cannot match.
    if (aX >= r.Left && aX < r.Right && aY >= r.Top - 1 && aY <= r.Bottom) return i;
  }
  return -1;
}

void TBarSeries::Assign(const TChartSeries& aSource) {
  if (auto* s = dynamic_cast<const TBarSeries*>(&aSource)) {
    BarPen = s->BarPen;
    BarBrushColor = s->BarBrushColor;
    BarWidthPercent = s->BarWidthPercent;
    CustomBarWidth = s->CustomBarWidth;
  }
  TChartSeries::Assign(aSource);
}

TChartSeries* CreateChartSeries(TSeriesKind aKind, TComponent* AOwner) {
  switch (aKind) {
    case skLine: return new TLineSeries(AOwner);
    case skBar: return new TBarSeries(AOwner);
    case skFastLine: break;
  }
  // Also the answer for a value outside the enumeration, so the result is not null.
  return new TFastLineSeries(AOwner);
}

// The copy shares owner and chart and comes last in the chart's list. It has no name, and the
// points of a function series become plain points in it.
TChartSeries* CloneChartSeries(TChartSeries& aSeries) {
  TChartSeries* s = CreateChartSeries(aSeries.Kind(), aSeries.Owner());
  s->Assign(aSeries);
  if (aSeries.ParentChart()) s->SetParentChart(aSeries.ParentChart());
  return s;
}

// Replaces the series by one of another kind and updates the caller's pointer. The old object is
// deleted, so other pointers to it must not be used afterwards. A null pointer or an unchanged
// kind leaves everything as it is.
void ChangeSeriesClass(TChartSeries*& aSeries, TSeriesKind aKind) {
  TChartSeries* old = aSeries;
  if (!old || old->Kind() == aKind) return;
  TChartSeries* s = CreateChartSeries(aKind, old->Owner());
  // The old series goes: its points (a day of readings, each with its label) move over instead of
  // being copied.
  old->Points();  // a function's points worked out first
  TChartPoints points = std::move(old->points_);
  old->points_ = TChartPoints();
  // Copies the settings along with the now empty point list; the real points are put in
  // afterwards, followed by a second notice because the first one announced an empty series.
  s->Assign(*old);
  s->points_ = std::move(points);
  s->DataChanged();
  if (old->function_) {
    s->function_ = std::move(old->function_);
    s->function_->parent_ = s;
  }
  s->SetDataSource(old->source_);
  // The dependents move over before the old series is deleted, whose destructor would otherwise
  // leave them without a source. The copy is needed because each call removes an entry from the
  // old list.
  for (TChartSeries* d : std::vector<TChartSeries*>(old->dependents_)) d->SetDataSource(s);
  if (TChart* chart = old->chart_) {
    // Swapped in place to keep the position in the list, which decides bar order and which series
    // a click finds first. SetParentChart would append it at the end. Clearing old->chart_ keeps
    // the old destructor from touching the chart.
    std::replace(chart->series_.begin(), chart->series_.end(), old, s);
    s->chart_ = chart;
    old->chart_ = nullptr;
    chart->SeriesChanged();
  }
  const std::string name = old->Name();
  delete old;
  // The name is set after the old holder is gone, so the two series do not carry it at the same
  // time.
  s->SetName(name);
  aSeries = s;
}

// ---------------------------------------------------------------------------------------------
// Axes

void TChartAxis::Changed() {
  // The counter belongs to the chart, so a change on one axis makes all three work out their
  // ranges again.
  ++chart_.changes_;
  chart_.Invalidate();
}

void TChartAxis::SetAutomatic(bool aAutomatic) {
  autoMin_ = autoMax_ = aAutomatic;
  Changed();
}

void TChartAxis::SetAutomaticMinimum(bool aAutomatic) {
  autoMin_ = aAutomatic;
  Changed();
}

void TChartAxis::SetAutomaticMaximum(bool aAutomatic) {
  autoMax_ = aAutomatic;
  Changed();
}

void TChartAxis::SetMinimum(double aValue) {
  min_ = aValue;
  // A fixed minimum ends automatic scaling at this end alone; the maximum goes on following the
  // data if it did so before.
  autoMin_ = false;
  Changed();
}

void TChartAxis::SetMaximum(double aValue) {
  max_ = aValue;
  autoMax_ = false;
  Changed();
}

void TChartAxis::SetMinMax(double aMin, double aMax) {
  // The ends may come in either order, as from a rectangle converted pixel by pixel.
  min_ = std::min(aMin, aMax);
  max_ = std::max(aMin, aMax);
  autoMin_ = autoMax_ = false;
  Changed();
}

// Puts back the flags and both ends together. The single setters would not do, since each of them
// switches its automatic flag off.
void TChartAxis::SetScale(const TScale& aScale) {
  autoMin_ = aScale.autoMin;
  autoMax_ = aScale.autoMax;
  min_ = aScale.min;
  max_ = aScale.max;
  Changed();
}

void TChartAxis::SetIncrement(double aIncrement) {
  // 0 stands for no fixed step: LabelStep then chooses one itself.
  increment_ = aIncrement < 0 ? 0 : aIncrement;
  Changed();
}

void TChartAxis::SetTitle(std::string aTitle) {
  title_ = std::move(aTitle);
  Changed();
}

void TChartAxis::CalcMinMax(double& aMin, double& aMax) const {
  // Once per picture: every point, bar, label and click of it asks again.
  if (rangeAt_ != chart_.changes_) {
    // The stored ends go in first, and FollowSeries overwrites the automatic ones. When the active
    // series have no points, an automatic end therefore keeps the stored value. Drawable comes
    // last because the mix of a fixed and an automatic end may be empty or reversed.
    rangeLo_ = min_;
    rangeHi_ = max_;
    FollowSeries(rangeLo_, rangeHi_);
    Drawable(rangeLo_, rangeHi_);
    rangeAt_ = chart_.changes_;
  }
  aMin = rangeLo_;
  aMax = rangeHi_;
}

void TChartAxis::FollowSeries(double& aMin, double& aMax) const {
  if (!autoMin_ && !autoMax_) return;
  bool any = false, bars = false;
  double lo = 0, hi = 0;
  // The narrowest bar slot: the smallest step between the points of a bar series (as the bars are
  // drawn), 1 when none has two points.
  double slot = 0;
  for (const TChartSeries* s : chart_.series_) {
    if (!s->Active()) continue;
    // A vertical axis follows the series attached to it, while the bottom axis takes in every
    // active series.
    if (!Horizontal() && s->VertAxis() != (kind_ == axRight ? aRightAxis : aLeftAxis)) continue;
    const TChartPoints& p = s->Points();
    const bool bar = s->Kind() == skBar;
    if (bar && Horizontal()) {
      const double d = static_cast<const TBarSeries*>(s)->SlotStep();
      if (d > 0 && (slot == 0 || d < slot)) slot = d;
    }
    Walked(p.Count());
    for (int i = 0; i < p.Count(); ++i) {
      if (p.IsNull(i)) continue;
      const double v = Horizontal() ? p.X(i) : p.Y(i);
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
      bars = bars || bar;
    }
  }
  if (!any) return;
  if (bars) {
    if (Horizontal()) {
      // Half a slot beside the outer bars: bars a second apart on a time scale keep a time scale
      // of seconds (half a day each side squeezed them into a sliver of a day-long axis).
      if (slot == 0 || !std::isfinite(slot)) slot = 1;
      lo -= slot / 2;
      hi += slot / 2;
    } else {
      // Bars start at zero, so it has to be on the axis: values from 20 to 50 give 0 to 50.
      lo = std::min(lo, 0.0);
      hi = std::max(hi, 0.0);
    }
  }
  // With one value, or all values equal, there is no width to scale by: 5 becomes 4 to 6, which
  // puts the line in the middle.
  if (lo == hi) {
    lo -= 1;
    hi += 1;
  }
  if (autoMin_) aMin = lo;
  if (autoMax_) aMax = hi;
}

double TChartAxis::LabelStep(int aPixels, int aMinSpacing) const {
  double lo, hi;
  CalcMinMax(lo, hi);
  const double span = hi - lo;  // finite and positive
  // The labels the axis has room for (one interval at least), and the finest step its values can
  // tell apart: below that, adding the step leaves a label where it was.
  const double room = std::max(1.0, std::max(aPixels, 1) / static_cast<double>(std::max(aMinSpacing, 1)));
  // The smallest step allowed. An axis from 0 to 100 over 300 pixels with 60 pixels per label has
  // room for 5 intervals, so least is 20. The automatic step of 10 is too fine; its factor of 2
  // gives 20. A set increment of 15 needs the factor 1.33, which is rounded up to 2, and becomes
  // 30.
  const double least = std::max(span / room, std::max(std::abs(lo), std::abs(hi)) * kResolvable);
  double step = increment_ > 0 && std::isfinite(increment_) ? increment_ : NiceStep(span / 10);
  if (step >= least) return step;
  // The first multiple x1, x2, x5, x10 ... that fits; an increment too fine to be multiplied up
  // gives way to a step of its own.
  const double factor = least / step;
  return std::isfinite(factor) ? step * NiceStep(factor) : NiceStep(least);
}

double TChartAxis::CalcPosValue(double aValue, const TRect& aPlot) const {
  double lo, hi;
  CalcMinMax(lo, hi);
  // CalcMinMax guarantees hi > lo. Values outside the range are not clamped and give pixels
  // outside the plot. Vertical pixels count downwards: on an axis from 0 to 50 and a plot from 10
  // to 210, the value 25 lies at 110.
  const double share = (aValue - lo) / (hi - lo);
  return Horizontal() ? aPlot.Left + share * aPlot.Width() : aPlot.Bottom - share * aPlot.Height();
}

// The inverse of CalcPosValue. A plot without width or height has no scale, and the lower end is
// returned instead of dividing by zero.
double TChartAxis::CalcPosPoint(double aPixel, const TRect& aPlot) const {
  double lo, hi;
  CalcMinMax(lo, hi);
  if (Horizontal()) return aPlot.Width() > 0 ? lo + (aPixel - aPlot.Left) / aPlot.Width() * (hi - lo) : lo;
  return aPlot.Height() > 0 ? lo + (aPlot.Bottom - aPixel) / aPlot.Height() * (hi - lo) : lo;
}

// ---------------------------------------------------------------------------------------------
// The chart

void SetChartPrinter(TChartPrinter aPrinter) { InstalledChartPrinter() = std::move(aPrinter); }

TChart::TChart(TComponent* AOwner) : TControlBase(AOwner, nullptr) {
  SetColor(clWhite);
  title_.Font.Color = clBlue;
}

TChart::~TChart() {
  for (TChartSeries* s : std::vector<TChartSeries*>(series_)) {
    // The series forgets the chart first, so its destructor does not call back into a chart that
    // is being taken down. Series with another owner live on without a chart.
    s->chart_ = nullptr;
    if (s->Owner() == this) delete s;
  }
  series_.clear();
}

TChartSeries* TChart::Series(int aIndex) const {
  if (aIndex < 0 || aIndex >= SeriesCount()) return nullptr;
  return series_[static_cast<size_t>(aIndex)];
}

int TChart::SeriesIndex(const TChartSeries* aSeries) const {
  const auto it = std::find(series_.begin(), series_.end(), aSeries);
  return it == series_.end() ? -1 : static_cast<int>(it - series_.begin());
}

void TChart::RemoveSeries(TChartSeries* aSeries) {
  // A series of another chart is left where it is. The removed one is detached, not deleted.
  if (aSeries && aSeries->chart_ == this) aSeries->SetParentChart(nullptr);
}

std::vector<const TBarSeries*> TChart::ActiveBarSeries() const {
  std::vector<const TBarSeries*> out;
  for (const TChartSeries* s : series_)
    if (s->Active() && s->Kind() == skBar) out.push_back(static_cast<const TBarSeries*>(s));
  return out;
}

TChartSeries* TChart::SeriesAt(int aX, int aY, int& aIndex) const {
  aIndex = -1;
  // The first active series in list order that reports a hit wins, even if a later one has a
  // nearer point.
  for (TChartSeries* s : series_) {
    if (!s->Active()) continue;
    const int i = s->Clicked(aX, aY);
    if (i >= 0) {
      aIndex = i;
      return s;
    }
  }
  return nullptr;
}

const TChartAxis& TChart::VertAxisOf(const TChartSeries& aSeries) const {
  return aSeries.VertAxis() == aRightAxis ? right_ : left_;
}

void TChart::SetTitle(TChartTitle aTitle) {
  // Title, legend and 3D view do not affect the ranges, so they ask for a redraw without raising
  // changes_.
  title_ = std::move(aTitle);
  Invalidate();
}

void TChart::SetTitleText(std::string aText) {
  title_.Text = std::move(aText);
  Invalidate();
}

void TChart::SetLegend(TChartLegend aLegend) {
  legend_ = aLegend;
  Invalidate();
}

std::vector<const TChartSeries*> TChart::LegendSeries() const {
  std::vector<const TChartSeries*> out;
  for (const TChartSeries* s : series_)
    if (s->Active() && s->ShowInLegend()) out.push_back(s);
  return out;
}

bool TChart::HasPointLabels() const {
  for (const TChartSeries* s : series_)
    if (s->Active() && s->Points().HasLabels()) return true;
  return false;
}

namespace {

// Points whose X never falls (and is a number): the labels of such series are walked in order
// without being gathered and sorted.
bool XInOrder(const TChartPoints& aPoints) {
  Walked(aPoints.Count());
  for (int i = 0; i < aPoints.Count(); ++i)
    if (std::isnan(aPoints.X(i)) || (i > 0 && aPoints.X(i) < aPoints.X(i - 1))) return false;
  return true;
}

}  // namespace

std::vector<TAxisLabel> TChart::BottomLabels(const TRect& aPlot) const {
  double lo, hi;
  bottom_.CalcMinMax(lo, hi);
  std::vector<TAxisLabel> out;
  double lastRight = -1e300, lastX = 0, refusedPixel = -1e300;
  const TFont font;
  const double scale = aPlot.Width() / (hi - lo);
  const auto Pos = [&](double x) { return aPlot.Left + (x - lo) * scale; };
  // Whether a label at x is left out without being measured: it comes too soon after the last
  // label, or overlaps it, or stands on the pixel of one that was refused. True for the points up
  // to some X, false after it.
  const auto Skipped = [&](double x) {
    // With nothing placed yet, nothing is left out: the first label offered is placed whatever its
    // width.
    if (out.empty()) return false;
    // A fixed increment is also the least distance between labels; the slack accepts points that
    // rounding puts just short of it.
    if (bottom_.Increment() > 0 && x - lastX < bottom_.Increment() * (1 - 1e-9)) return true;
    const double pos = Pos(x);
    return pos < lastRight + 4 || std::floor(pos) == refusedPixel;
  };
  // The labelled point at x (the first series' label where several have one) is measured, and
  // placed unless it overlaps the last label.
  const auto Offer = [&](double x, const std::string& text) {
    if (Skipped(x)) return;
    const double pos = Pos(x);
    const int width = TextWidth(text, font);
    // If the last label ends at 120, one centred on 130 and 20 wide would start at 120, inside the
    // 4 pixel gap, and is refused. Its pixel is remembered so that further points on pixel 130 are
    // passed over without measuring their texts.
    if (!out.empty() && pos - width / 2.0 < lastRight + 4) {
      refusedPixel = std::floor(pos);
      return;
    }
    out.push_back({x, text});
    lastRight = pos + width / 2.0;
    lastX = x;
  };

  std::vector<const TChartPoints*> labelled;
  bool inOrder = true;
  for (const TChartSeries* s : series_) {
    if (!s->Active() || !s->Points().HasLabels()) continue;
    labelled.push_back(&s->Points());
    inOrder = inOrder && XInOrder(s->Points());
  }

  if (inOrder) {
    // Points in X order (readings in time): each series is walked with a cursor, and a cursor
    // jumps over the points whose labels would be left out anyway, so the labels measured and the
    // points read are bounded by the axis's pixels, not by its points.
    std::vector<int> at(labelled.size(), 0);
    // A binary search from the cursor onwards: aBefore has to hold for the points up to some X and
    // for none after it. Cursors move forward only.
    const auto Seek = [&](size_t k, const std::function<bool(double)>& aBefore) {
      const TChartPoints& p = *labelled[k];
      int a = at[k], b = p.Count();
      while (a < b) {
        const int m = a + (b - a) / 2;
        if (aBefore(p.X(m)))
          a = m + 1;
        else
          b = m;
      }
      at[k] = a;
    };
    // Cursors start at the first point that is not left of the axis range.
    for (size_t k = 0; k < labelled.size(); ++k) Seek(k, [&](double x) { return x < lo; });
    for (;;) {
      // The next X with a label in range, and the first series' label there.
      double x = 0;
      const std::string* text = nullptr;
      for (size_t k = 0; k < labelled.size(); ++k) {
        const TChartPoints& p = *labelled[k];
        int& i = at[k];
        while (i < p.Count() && p.X(i) <= hi && p.Label(i).empty()) ++i;
        if (i >= p.Count() || p.X(i) > hi) continue;
        // The strict comparison lets the earlier series keep its label where two have one at the
        // same X.
        if (!text || p.X(i) < x) {
          x = p.X(i);
          text = &p.Label(i);
        }
      }
      if (!text) break;
      Offer(x, *text);
      // Past this X, and past what the label just placed or refused leaves out.
      for (size_t k = 0; k < labelled.size(); ++k) {
        // Moves every cursor past x even if the label was refused, so each round makes progress
        // and the loop ends. The second search then jumps over what Skipped rules out.
        Seek(k, [&](double v) { return v <= x; });
        Seek(k, Skipped);
      }
    }
    return out;
  }

  // Points in any order: the labelled points in range, left to right; at one X the first series'
  // label wins.
  struct TCandidate {
    double x;
    int order;
    const std::string* text;
  };
  std::vector<TCandidate> candidates;
  int order = 0;
  for (const TChartPoints* p : labelled)
    for (int i = 0; i < p->Count(); ++i, ++order) {
      if (p->Label(i).empty() || p->X(i) < lo || p->X(i) > hi) continue;
      candidates.push_back({p->X(i), order, &p->Label(i)});
    }
  // std::sort does not keep equal elements in order, so order, which counts on through all series,
  // decides between labels at the same X.
  std::sort(candidates.begin(), candidates.end(), [](const TCandidate& a, const TCandidate& b) {
    return a.x < b.x || (a.x == b.x && a.order < b.order);
  });
  // Of several candidates at one X the first is offered; the others are dropped even when that one
  // is refused, as in the walk with cursors.
  for (size_t c = 0; c < candidates.size(); ++c)
    if (c == 0 || candidates[c].x != candidates[c - 1].x) Offer(candidates[c].x, *candidates[c].text);
  return out;
}

void TChart::SetView3D(bool aView3D) {
  view3D_ = aView3D;
  Invalidate();
}

void TChart::SeriesChanged() {
  ++changes_;
  Invalidate();
}

void TChart::SaveScales() {
  saved_[0] = left_.Scale();
  saved_[1] = right_.Scale();
  saved_[2] = bottom_.Scale();
}

void TChart::ZoomRect(const TRect& aRect) {
  const TRect& plot = chartRect_;
  double x0 = bottom_.CalcPosPoint(aRect.Left, plot), x1 = bottom_.CalcPosPoint(aRect.Right, plot);
  // Pixels grow downwards, so the rectangle's bottom gives the lower value. Across, a bottom axis
  // from 0 to 100 on a plot from pixel 0 to 500 turns a rectangle from 100 to 300 into 20 to 60.
  double l0 = left_.CalcPosPoint(aRect.Bottom, plot), l1 = left_.CalcPosPoint(aRect.Top, plot);
  double r0 = right_.CalcPosPoint(aRect.Bottom, plot), r1 = right_.CalcPosPoint(aRect.Top, plot);
  // Saved at the first zoom or pan only: after several in a row, UndoZoom returns to the scales
  // from before the first, not to the previous step.
  if (!zoomed_) SaveScales();
  zoomed_ = true;
  bottom_.SetMinMax(x0, x1);
  left_.SetMinMax(l0, l1);
  right_.SetMinMax(r0, r1);
  if (OnZoom) OnZoom(this);
}

void TChart::UndoZoom() {
  if (zoomed_) {
    zoomed_ = false;
    // The saved automatic flags come back too, so an automatic end again follows the data,
    // including points added during the zoom.
    left_.SetScale(saved_[0]);
    right_.SetScale(saved_[1]);
    bottom_.SetScale(saved_[2]);
  }
  // Called even if there was no zoom to undo.
  if (OnUndoZoom) OnUndoZoom(this);
}

void TChart::Pan(int aDX, int aDY) {
  const TRect& plot = chartRect_;
  auto shifted = [&](const TChartAxis& axis, double pixels) {
    double lo, hi;
    axis.CalcMinMax(lo, hi);
    const double origin = axis.Horizontal() ? plot.Left : plot.Bottom;
    // The range moves against the mouse so that the picture moves with it. Dragging 50 pixels to
    // the right on an axis from 0 to 100 over 500 pixels gives d = -10 and the range -10 to 90.
    const double d = axis.CalcPosPoint(origin, plot) - axis.CalcPosPoint(origin + pixels, plot);
    return std::pair{lo + d, hi + d};
  };
  const auto b = shifted(bottom_, aDX), l = shifted(left_, aDY), r = shifted(right_, aDY);
  if (!zoomed_) SaveScales();
  // A pan counts as a zoom, so UndoZoom takes it back as well.
  zoomed_ = true;
  bottom_.SetMinMax(b.first, b.second);
  left_.SetMinMax(l.first, l.second);
  right_.SetMinMax(r.first, r.second);
  if (OnScroll) OnScroll(this);
}

TRect TChart::ZoomRubberBand() const {
  if (drag_ != dgZoom) return {};
  // Sorted corners, so the band shows for a drag in any direction, also one that will undo the
  // zoom.
  return TRect{std::min(dragStart_.X, dragNow_.X), std::min(dragStart_.Y, dragNow_.Y),
               std::max(dragStart_.X, dragNow_.X), std::max(dragStart_.Y, dragNow_.Y)};
}

bool TChart::Print(const TPrintJobOptions& aOptions) {
  if (const TChartPrinter& printer = InstalledChartPrinter()) return printer(*this, aOptions);
  // Without an installed printer function the page carries the title text alone. False means that
  // no job was begun or that it did not end well.
  std::unique_ptr<TPrintJob> job = Printers().BeginDoc(aOptions);
  if (!job) return false;
  job->TextOut(0, 0, title_.Text);
  return job->EndDoc();
}

void TChart::MouseDown(TMouseButton aButton, TShiftState aShift, int aX, int aY) {
  TControlBase::MouseDown(aButton, aShift, aX, aY);
  // The second press of a double click starts neither a series click nor a drag.
  if (aShift & ssDouble) return;
  int index = -1;
  if (TChartSeries* s = SeriesAt(aX, aY, index)) {
    // A press on a series is its click: no zoom, no pan.
    if (s->OnClick) s->OnClick(s, index, aButton, aShift, aX, aY);
    return;
  }
  if (!chartRect_.Contains({aX, aY})) return;
  if (aButton == mbLeft && Zoom.Allow)
    drag_ = dgZoom;
  else if (aButton == mbRight && AllowPanning)
    drag_ = dgPan;
  else
    return;
  dragStart_ = dragNow_ = {aX, aY};
}

void TChart::MouseMove(TShiftState aShift, int aX, int aY) {
  TControlBase::MouseMove(aShift, aX, aY);
  if (drag_ == dgZoom) {
    dragNow_ = {aX, aY};
    Invalidate();
  } else if (drag_ == dgPan) {
    const TPoint last = dragNow_;
    dragNow_ = {aX, aY};
    // Each step is measured from the last mouse position, not from the press, because Pan has
    // already moved the axes by the earlier steps.
    if (aX != last.X || aY != last.Y) Pan(aX - last.X, aY - last.Y);
  }
}

void TChart::MouseUp(TMouseButton aButton, TShiftState aShift, int aX, int aY) {
  TControlBase::MouseUp(aButton, aShift, aX, aY);
  // The drag is over before anything else runs, so zoom handlers and the redraw no longer see a
  // rubber band.
  const TDrag drag = drag_;
  drag_ = dgNone;
  if (drag != dgZoom) return;
  Invalidate();
  const int dx = aX - dragStart_.X, dy = aY - dragStart_.Y;
  // A drag too short in either direction is taken as a slip of the hand: it neither zooms nor
  // undoes a zoom.
  if (std::abs(dx) < Zoom.MinimumPixels || std::abs(dy) < Zoom.MinimumPixels) return;
  if (dx > 0 && dy > 0) {
    TRect r{dragStart_.X, dragStart_.Y, aX, aY};
    // The button may be released outside the plot. Cutting the rectangle to it keeps the new
    // ranges within what was visible.
    r.Left = std::max(r.Left, chartRect_.Left);
    r.Top = std::max(r.Top, chartRect_.Top);
    r.Right = std::min(r.Right, chartRect_.Right);
    r.Bottom = std::min(r.Bottom, chartRect_.Bottom);
    ZoomRect(r);
  } else {
    // Dragged back up or to the left: the operator undoes the zoom.
    UndoZoom();
  }
}

}  // namespace plat
