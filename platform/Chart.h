#pragma once
// Charts without a display: a chart control with its left, right and bottom axes, title, legend
// and zoom state, and the series it shows (lines, fast lines and bars). A series is a component of
// its form (so its title can be translated and it can be found by name); it joins and leaves charts
// and holds its points, each an X and a Y value with an optional label and colour, or a gap (null
// point). A series can compute its points from another series through a function (a moving
// average over the readings), recomputed when the source changes.
//
// The chart knows the rectangle in which its view plots (ChartRect, in the control's pixels), so
// that value and pixel positions, the bars' rectangles, clicks on series, the operator's zoom
// rectangle and panning are worked out here, where tests reach them; the Qt view (graphs/qt) only
// draws what this says and hands over the mouse. Printing goes through the installed chart
// printer (the Qt view's; headless, a text job that names the chart).
//
// What a picture needs is worked out once per picture: an axis keeps the range it found until
// its chart changes (a series' points, activity or axis, an axis' settings), so that placing every
// point, bar, label and click costs a constant each and a picture stays linear in its points.
//
// Main thread only; nothing here locks. Series are freed by their owner (or by whoever holds one
// without an owner); a freed series leaves its chart, its data source and the series drawn from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Controls.h"
#include "platform/Printers.h"

namespace plat {

class TChart;
class TChartSeries;

// The points the charts of the process walked to find the automatic ends of their axes and the
// slots of their bars: work that tests and benchmarks count (it grows with the points of a
// picture, not with their square). Main thread.
uint64_t ChartPointsWalked();

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psClear };
enum TSeriesKind { skLine, skFastLine, skBar };

struct TChartPen {
  TColor Color = clBlack;  // clDefault: the series colour
  int Width = 1;
  TPenStyle Style = psSolid;
  bool Visible = true;
};

// The points of a series. Labels, colours and null flags are kept only once a point has one, so
// that a million plain readings cost their two values.
class TChartPoints {
 public:
  int Count() const { return static_cast<int>(x_.size()); }
  bool Empty() const { return x_.empty(); }
  void Reserve(int aCount);
  void Clear();
  // A point; clDefault takes the series colour. A value that is no finite number (a reading no
  // scale can show) is a gap.
  void Add(double aX, double aY, const std::string& aLabel = {}, TColor aColor = clDefault);
  // A gap at X: drawn as nothing, its Y value 0.
  void AddNull(double aX, const std::string& aLabel = {});

  double X(int i) const { return x_[static_cast<size_t>(i)]; }
  double Y(int i) const { return y_[static_cast<size_t>(i)]; }
  const std::string& Label(int i) const;
  TColor Color(int i) const { return colors_.empty() ? clDefault : colors_[static_cast<size_t>(i)]; }
  bool IsNull(int i) const { return !nulls_.empty() && nulls_[static_cast<size_t>(i)] != 0; }
  bool HasLabels() const { return !labels_.empty(); }
  bool HasNulls() const { return !nulls_.empty(); }
  void SetColor(int i, TColor aColor);
  void SetY(int i, double aY) { y_[static_cast<size_t>(i)] = aY; }
  const std::vector<double>& XValues() const { return x_; }
  const std::vector<double>& YValues() const { return y_; }
  // X never falls from one point to the next.
  bool XAscending() const;
  bool operator==(const TChartPoints&) const = default;

 private:
  std::vector<double> x_, y_;
  std::vector<std::string> labels_;
  std::vector<TColor> colors_;
  std::vector<uint8_t> nulls_;
};

// ---------------------------------------------------------------------------------------------
// Functions: a series computed from its data source.

class TTeeFunction {
 public:
  virtual ~TTeeFunction() = default;
  TChartSeries* ParentSeries() const { return parent_; }
  // How many source points feed one result (the library's own period; 1: every point).
  int FunctionPeriod() const { return period_; }
  void SetFunctionPeriod(int aPeriod);
  // The parent series computes its points again from its source.
  void ReCalculate();
  // The name of the function's editor (a design-time name the functions report).
  virtual std::string GetEditorClass() const { return {}; }
  // The points of the result for the source's points.
  virtual void AddPoints(const TChartSeries& aSource, TChartPoints& aResult) = 0;

 private:
  friend class TChartSeries;
  friend void ChangeSeriesClass(TChartSeries*& aSeries, TSeriesKind aKind);
  TChartSeries* parent_ = nullptr;
  int period_ = 1;
};

// A function over a moving window of the source: Calculate runs for each source point with the
// window that ends there (with a period of 1: FirstIndex = LastIndex = the point), and its result
// stands at that point's X value with the point's label.
class TTeeMovingFunction : public TTeeFunction {
 public:
  virtual double Calculate(const TChartSeries& aSeries, int aFirstIndex, int aLastIndex) = 0;
  void AddPoints(const TChartSeries& aSource, TChartPoints& aResult) override;
};

// ---------------------------------------------------------------------------------------------
// Series

enum TVertAxis { aLeftAxis, aRightAxis };

struct TSeriesMarks {
  bool Visible = false;
  bool ArrowVisible = true;
  TColor ArrowColor = clBlack;
  int ArrowLength = 8;  // pixels from the point to the mark
};

using TGetMarkTextEvent = std::function<void(TChartSeries* Sender, int ValueIndex, std::string& MarkText)>;
using TSeriesClickEvent =
    std::function<void(TChartSeries* Sender, int ValueIndex, TMouseButton Button, TShiftState Shift, int X, int Y)>;

class TChartSeries : public TComponent {
 public:
  explicit TChartSeries(TComponent* AOwner = nullptr);
  // Leaves its chart and its data source; the series drawn from it keep their points and lose
  // their source.
  ~TChartSeries() override;
  TChartSeries(const TChartSeries&) = delete;
  TChartSeries& operator=(const TChartSeries&) = delete;

  virtual TSeriesKind Kind() const { return skFastLine; }

  // --- the chart it is shown in (nullptr: none); joining appends it to the chart's series
  TChart* ParentChart() const { return chart_; }
  void SetParentChart(TChart* aChart);

  // --- points
  int Count() const { return static_cast<int>(Points().Count()); }
  const TChartPoints& Points() const;
  // Replaces every point at once (one change for the views).
  void SetPoints(TChartPoints aPoints);
  // Removes every point.
  virtual void Clear();
  // A point at X = the number of points so far.
  int Add(double aY, const std::string& aLabel = {}, TColor aColor = clDefault);
  int AddXY(double aX, double aY, const std::string& aLabel = {}, TColor aColor = clDefault);
  int AddNull(const std::string& aLabel = {});
  int AddNullXY(double aX, const std::string& aLabel = {});
  double XValue(int i) const { return Points().X(i); }
  double YValue(int i) const { return Points().Y(i); }
  const std::string& Label(int i) const { return Points().Label(i); }
  bool IsNull(int i) const { return Points().IsNull(i); }
  // The point's own colour, else the series colour.
  TColor ValueColor(int i) const;
  void SetValueColor(int i, TColor aColor);
  // Over the points that are not null; 0 without such points.
  double MaxYValue() const;
  double MinYValue() const;
  double MaxXValue() const;
  double MinXValue() const;
  // Grows with every change of the points (views compare it).
  uint64_t DataVersion() const;

  // --- computed points: a function (owned) over a data source (not owned)
  TChartSeries* DataSource() const { return source_; }
  void SetDataSource(TChartSeries* aSource);
  TTeeFunction* FunctionType() const { return function_.get(); }
  void SetFunction(std::unique_ptr<TTeeFunction> aFunction);
  // The points are computed again from the source (when it changed or the function did).
  void CheckDataSource();

  // --- what it looks like
  const std::string& Title() const { return title_; }
  void SetTitle(std::string aTitle);
  std::string Identifier;
  intptr_t Tag = 0;
  TColor SeriesColor() const { return color_; }
  void SetSeriesColor(TColor aColor);
  bool Active() const { return active_; }
  void SetActive(bool aActive);
  bool ShowInLegend() const { return showInLegend_; }
  void SetShowInLegend(bool aShow);
  TVertAxis VertAxis() const { return vertAxis_; }
  void SetVertAxis(TVertAxis aAxis);
  // X values are date-times (days since 1899-12-30).
  bool XValuesDateTime = false;
  TSeriesMarks Marks;
  TGetMarkTextEvent OnGetMarkText;
  TSeriesClickEvent OnClick;
  // The text of a point's mark: OnGetMarkText when set, else its label or its value.
  std::string MarkText(int aValueIndex);

  // --- geometry in a plot rectangle of the chart (pixels)
  double CalcXPos(int aIndex, const TRect& aPlot) const;
  double CalcYPos(int aIndex, const TRect& aPlot) const;
  // The point under (X, Y) in the chart's ChartRect, -1 when none.
  virtual int Clicked(int aX, int aY) const;

  // The chart should show the change (repaint when it repaints automatically).
  void Repaint();
  // Copies the data and the settings every kind has (not the owner, name, chart or function).
  virtual void Assign(const TChartSeries& aSource);

 protected:
  void DataChanged();
  void Changed();

 private:
  friend class TChart;
  friend class TTeeFunction;
  friend void ChangeSeriesClass(TChartSeries*& aSeries, TSeriesKind aKind);
  void Recompute() const;

  TChart* chart_ = nullptr;
  mutable TChartPoints points_;
  mutable bool stale_ = false;
  bool notifying_ = false;
  uint64_t version_ = 0;
  TChartSeries* source_ = nullptr;
  std::vector<TChartSeries*> dependents_;
  std::unique_ptr<TTeeFunction> function_;
  std::string title_;
  TColor color_ = clRed;
  bool active_ = true;
  bool showInLegend_ = true;
  TVertAxis vertAxis_ = aLeftAxis;
};

// Lines through the points; a null point breaks the line.
class TCustomLineSeries : public TChartSeries {
 public:
  using TChartSeries::TChartSeries;
  TChartPen LinePen{clDefault, 1, psSolid, true};
  int Clicked(int aX, int aY) const override;
  void Assign(const TChartSeries& aSource) override;
};

// The line series with point markers and an area colour.
class TLineSeries : public TCustomLineSeries {
 public:
  using TCustomLineSeries::TCustomLineSeries;
  TSeriesKind Kind() const override { return skLine; }
  bool PointerVisible = true;
  TColor AreaColor = clDefault;
  void Assign(const TChartSeries& aSource) override;
};

// Lines without markers, for many points.
class TFastLineSeries : public TCustomLineSeries {
 public:
  using TCustomLineSeries::TCustomLineSeries;
  TSeriesKind Kind() const override { return skFastLine; }
};

// A bar from 0 to each value at its X position. The bar series of a chart stand side by side in
// each X slot (in chart order); BarWidthPercent is the share of the slot they fill together.
class TBarSeries : public TChartSeries {
 public:
  using TChartSeries::TChartSeries;
  TSeriesKind Kind() const override { return skBar; }
  TChartPen BarPen;
  TColor BarBrushColor = clDefault;  // clDefault: each point's colour
  int BarWidthPercent = 70;
  int CustomBarWidth = 0;  // pixels; 0: from BarWidthPercent
  // The bar of a point in a plot rectangle; empty for a null point.
  TRect BarBounds(int aIndex, const TRect& aPlot) const;
  // The bars of every point at once (empty rectangles for null points), laid out once.
  std::vector<TRect> BarRects(const TRect& aPlot) const;
  // The width of an X slot: the smallest step between the points, 0 with fewer than two points
  // (kept until the points change).
  double SlotStep() const;
  int Clicked(int aX, int aY) const override;
  void Assign(const TChartSeries& aSource) override;
  // The colour a bar is filled with.
  TColor BarColor(int aIndex) const;

 private:
  // What every bar of the series shares in one plot rectangle.
  struct TLayout {
    double xlo, xhi, ylo, yhi, base, slot, group, width;
    int k;  // the place of the series among the active bar series
    TRect plot;
  };
  TLayout Layout(const TRect& aPlot) const;
  TRect BarOf(const TLayout& aLayout, int aIndex) const;
  mutable uint64_t slotVersion_ = ~uint64_t(0);
  mutable double slot_ = 0;
};

// A new series of a kind.
TChartSeries* CreateChartSeries(TSeriesKind aKind, TComponent* AOwner);
// A series of the same kind with the same owner, data and settings, shown in the same chart.
TChartSeries* CloneChartSeries(TChartSeries& aSeries);
// Changes a series to another kind: a new series takes its owner, name, chart (at the same place),
// data source, function, the series drawn from it and its settings; the old one is freed and
// aSeries points at the new one. Nothing happens when the kind is already the one asked for.
void ChangeSeriesClass(TChartSeries*& aSeries, TSeriesKind aKind);

// ---------------------------------------------------------------------------------------------
// Axes

enum TAxisKind { axLeft, axRight, axBottom };

class TChartAxis {
 public:
  TChartAxis(TChart& aChart, TAxisKind aKind) : chart_(aChart), kind_(aKind) {}
  TAxisKind Kind() const { return kind_; }
  bool Horizontal() const { return kind_ == axBottom; }

  // Automatic ends follow the shown series; setting an end turns its automatic off.
  bool Automatic() const { return autoMin_ && autoMax_; }
  void SetAutomatic(bool aAutomatic);
  bool AutomaticMinimum() const { return autoMin_; }
  void SetAutomaticMinimum(bool aAutomatic);
  bool AutomaticMaximum() const { return autoMax_; }
  void SetAutomaticMaximum(bool aAutomatic);
  double Minimum() const { return min_; }
  double Maximum() const { return max_; }
  void SetMinimum(double aValue);
  void SetMaximum(double aValue);
  // Both ends (in either order), automatic off.
  void SetMinMax(double aMin, double aMax);
  // The range shown: set ends as set, automatic ones from the active series on the axis, made
  // drawable whatever the ends are: finite (within +-1e300), in order, and apart (a range that is
  // empty or narrower than its values can tell apart opens upwards, by 1 for ordinary values).
  // Views, clicks and labels all take this one range.
  void CalcMinMax(double& aMin, double& aMax) const;

  // The smallest step between labels (0: chosen from the span).
  double Increment() const { return increment_; }
  void SetIncrement(double aIncrement);
  // The step the labels take on an axis of aPixels: Increment, or the first of its multiples
  // (x2, x5, x10 ...) whose labels stand at least aMinSpacing pixels apart. Whatever the range and
  // the increment, the axis gets no more labels than its length has room for (one interval on an
  // axis of no length), and a step that its values can resolve: finite, positive, at least a
  // millionth of a millionth of the larger end.
  double LabelStep(int aPixels, int aMinSpacing) const;

  std::string Title() const { return title_; }
  void SetTitle(std::string aTitle);
  std::string DateTimeFormat;  // of date-time labels; empty: the short date format
  int LabelsAngle = 0;
  bool MinorTicksVisible = true;
  bool Visible = true;

  // Value to pixel and back in a plot rectangle, over the range shown.
  double CalcPosValue(double aValue, const TRect& aPlot) const;
  double CalcPosPoint(double aPixel, const TRect& aPlot) const;

  struct TScale {
    bool autoMin = true, autoMax = true;
    double min = 0, max = 0;
  };
  TScale Scale() const { return {autoMin_, autoMax_, min_, max_}; }
  void SetScale(const TScale& aScale);

 private:
  void Changed();
  // The automatic ends from the active series on the axis (nothing without points).
  void FollowSeries(double& aMin, double& aMax) const;
  TChart& chart_;
  // The range shown, as found at the chart's change count `rangeAt_`.
  mutable uint64_t rangeAt_ = ~uint64_t(0);
  mutable double rangeLo_ = 0, rangeHi_ = 1;
  TAxisKind kind_;
  bool autoMin_ = true, autoMax_ = true;
  double min_ = 0, max_ = 0;
  double increment_ = 0;
  std::string title_;
};

struct TChartTitle {
  std::string Text;
  TFont Font;
  bool Visible = true;
};

enum TLegendAlignment { laLeft, laRight, laTop, laBottom };
struct TChartLegend {
  bool Visible = true;
  TLegendAlignment Alignment = laRight;
};

struct TChartZoom {
  bool Allow = true;
  TChartPen Pen{clBlack, 1, psSolid, true};
  int MinimumPixels = 16;
};

// A label of the bottom axis: the text of a point at its X.
struct TAxisLabel {
  double X;
  std::string Text;
};

// ---------------------------------------------------------------------------------------------
// The chart

using TChartPrinter = std::function<bool(TChart& aChart, const TPrintJobOptions& aOptions)>;
// Installs the printer of charts (nullptr: the headless one, a text job with the chart's title).
void SetChartPrinter(TChartPrinter aPrinter);

class TChart : public TControlBase {
 public:
  explicit TChart(TComponent* AOwner);
  // Series it owns as a component are freed; the others leave it.
  ~TChart() override;

  // --- series, in drawing order
  int SeriesCount() const { return static_cast<int>(series_.size()); }
  TChartSeries* Series(int aIndex) const;
  int SeriesIndex(const TChartSeries* aSeries) const;
  void AddSeries(TChartSeries* aSeries) { aSeries->SetParentChart(this); }
  // Takes a series out of the chart without freeing it.
  void RemoveSeries(TChartSeries* aSeries);
  // Active bar series in chart order (they share each X slot).
  std::vector<const TBarSeries*> ActiveBarSeries() const;
  // The first active series with a point under (X, Y), in chart order; nullptr when none.
  TChartSeries* SeriesAt(int aX, int aY, int& aIndex) const;

  // --- axes, title, legend
  TChartAxis& LeftAxis() { return left_; }
  TChartAxis& RightAxis() { return right_; }
  TChartAxis& BottomAxis() { return bottom_; }
  const TChartAxis& LeftAxis() const { return left_; }
  const TChartAxis& RightAxis() const { return right_; }
  const TChartAxis& BottomAxis() const { return bottom_; }
  const TChartAxis& VertAxisOf(const TChartSeries& aSeries) const;
  const TChartTitle& Title() const { return title_; }
  void SetTitle(TChartTitle aTitle);
  void SetTitleText(std::string aText);
  const TChartLegend& Legend() const { return legend_; }
  void SetLegend(TChartLegend aLegend);
  // The series the legend lists: active ones shown in the legend, in chart order.
  std::vector<const TChartSeries*> LegendSeries() const;
  // The labels of the bottom axis in a plot rectangle: the labels of the active series' points,
  // left to right, each at least the axis increment and its text's width away from the last.
  std::vector<TAxisLabel> BottomLabels(const TRect& aPlot) const;
  bool HasPointLabels() const;

  bool View3D() const { return view3D_; }
  void SetView3D(bool aView3D);
  // Print margins in percent of the page (left, top, right, bottom).
  TRect PrintMargins{15, 15, 15, 15};
  bool PrintProportional = true;
  TChartZoom Zoom;
  bool AllowPanning = true;

  // --- where the view plots, in the control's pixels (set by the view; not a change)
  const TRect& ChartRect() const { return chartRect_; }
  void SetChartRect(const TRect& aRect) { chartRect_ = aRect; }

  // --- zoom and scroll. The scales before the first zoom or scroll are kept; UndoZoom brings
  // them back.
  bool Zoomed() const { return zoomed_; }
  // Every axis shows the values under a rectangle of the plot (pixels), then OnZoom.
  void ZoomRect(const TRect& aRect);
  // The kept scales come back, then OnUndoZoom.
  void UndoZoom();
  // Every axis moves by pixels (the picture follows the mouse), then OnScroll.
  void Pan(int aDX, int aDY);
  TNotifyEvent OnZoom, OnUndoZoom, OnScroll;
  // The operator's zoom rectangle while the left button is held (normalised); empty otherwise.
  bool ZoomDragging() const { return drag_ == dgZoom; }
  TRect ZoomRubberBand() const;

  // --- repainting
  bool AutoRepaint = true;
  void Refresh() { Invalidate(); }
  // Grows with every change of what the chart shows (its series, their points, activity and axes,
  // the axes' settings), whether it repaints automatically or not: what was worked out for a
  // picture holds while it stays the same.
  uint64_t ChangeCount() const { return changes_; }

  // --- printing: one job on the current printer through the installed chart printer
  bool Print(const TPrintJobOptions& aOptions);

  // --- the operator's mouse (the view hands it over): a press on a series clicks it; else the
  // left button draws the zoom rectangle and the right one pans.
  void MouseDown(TMouseButton aButton, TShiftState aShift, int aX, int aY) override;
  void MouseMove(TShiftState aShift, int aX, int aY) override;
  void MouseUp(TMouseButton aButton, TShiftState aShift, int aX, int aY) override;

 private:
  friend class TChartSeries;
  friend class TBarSeries;
  friend class TChartAxis;
  friend void ChangeSeriesClass(TChartSeries*& aSeries, TSeriesKind aKind);
  void SeriesChanged();
  void SaveScales();
  enum TDrag { dgNone, dgZoom, dgPan };

  std::vector<TChartSeries*> series_;
  uint64_t changes_ = 0;
  TChartAxis left_{*this, axLeft}, right_{*this, axRight}, bottom_{*this, axBottom};
  TChartTitle title_;
  TChartLegend legend_;
  bool view3D_ = false;
  TRect chartRect_{40, 30, 440, 270};
  bool zoomed_ = false;
  TChartAxis::TScale saved_[3];
  TDrag drag_ = dgNone;
  TPoint dragStart_, dragNow_;
};

QM_DECLARE_TYPEINFO(TChartSeries);
QM_DECLARE_TYPEINFO(TCustomLineSeries);
QM_DECLARE_TYPEINFO(TLineSeries);
QM_DECLARE_TYPEINFO(TFastLineSeries);
QM_DECLARE_TYPEINFO(TBarSeries);
QM_DECLARE_TYPEINFO(TChart);

}  // namespace plat
