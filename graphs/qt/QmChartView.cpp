#include "graphs/qt/QmChartView.h"

#include <QCategoryAxis>
#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <QGraphicsItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QToolTip>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/ControlBinding.h"

namespace graphsqt {

namespace {

enum TBottomKind { bkValue, bkCategory, bkDateTime };
constexpr int kShadowOffset = 4;        // pixels of the 3-D drop shadow, right and down
constexpr int kVerticalLabelSpacing = 22;
constexpr int kHorizontalLabelSpacing = 70;
// Labels of finer values would show only zeros.
constexpr int kMostDecimals = 15;
// 1 January of the year 1 and 31 December 9999.
constexpr double kFirstDay = -693593, kLastDay = 2958465;

QColor Colour(plat::TColor aColor) { return plat::qt::ToQColor(aColor, QPalette()); }

QPen PenOf(const plat::TChartPen& aPen, plat::TColor aDefault) {
  if (!aPen.Visible || aPen.Style == plat::psClear) return QPen(Qt::NoPen);
  QPen pen(Colour(aPen.Color == plat::clDefault ? aDefault : aPen.Color));
  pen.setWidth(std::max(aPen.Width, 1));
  switch (aPen.Style) {
    case plat::psDash: pen.setStyle(Qt::DashLine); break;
    case plat::psDot: pen.setStyle(Qt::DotLine); break;
    case plat::psDashDot: pen.setStyle(Qt::DashDotLine); break;
    default: pen.setStyle(Qt::SolidLine); break;
  }
  return pen;
}

QRectF ToQRect(const plat::TRect& r) { return QRectF(r.Left, r.Top, r.Width(), r.Height()); }

// The labels of a value axis: as many decimals as its step needs; ends beyond a billion in
// exponent form with the digits the step needs, so that no label is wider than the plot.
QString LabelFormat(double aLo, double aHi, double aStep) {
  const double largest = std::max(std::abs(aLo), std::abs(aHi));
  if (largest >= 1e9) {
    const int digits = std::clamp(static_cast<int>(std::ceil(std::log10(largest / aStep) - 1e-9)) + 1, 1, 15);
    return QString("%.%1g").arg(digits);
  }
  const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(aStep) - 1e-9)), 0, kMostDecimals);
  return QString("%.%1f").arg(decimals);
}

// A date-time of the chart (local wall time in days) as Qt's milliseconds, and back.
double ExactMsecs(double aDays) {
  plat::DateParts d;
  plat::TimeParts t;
  plat::DecodeDateTime(plat::TDateTime(aDays), d, t);
  return double(QDateTime(QDate(d.year, d.month, d.day), QTime(t.hour, t.minute, t.second, t.msec)).toMSecsSinceEpoch());
}

// The same from the local time's offset of the day: the time-zone database (a file check per
// question on this system) is asked twice per day, not once per point; a day whose offset changes
// within it is converted point by point. GUI thread only.
double ToMsecs(double aDays) {
  constexpr double kUnixDay = 25569;  // 1 January 1970
  constexpr int64_t kChanges = INT64_MIN;
  static std::unordered_map<int64_t, int64_t> offsets;
  const double day = std::floor(aDays);
  if (!std::isfinite(day) || std::abs(day) > 3e6) return ExactMsecs(aDays);
  auto it = offsets.find(static_cast<int64_t>(day));
  if (it == offsets.end()) {
    if (offsets.size() > 100000) offsets.clear();
    auto offsetAt = [&](double aTime) {
      return std::llround(ExactMsecs(aTime) - std::nearbyint((aTime - kUnixDay) * 86400000.0));
    };
    const int64_t first = offsetAt(day), last = offsetAt(day + 86399.0 / 86400);
    it = offsets.emplace(static_cast<int64_t>(day), first == last ? first : kChanges).first;
  }
  if (it->second == kChanges) return ExactMsecs(aDays);
  return std::nearbyint((aDays - kUnixDay) * 86400000.0) + static_cast<double>(it->second);
}

// The points of one run (first .. last; gaps within it are left out) as Qt points; with more
// points in the X range than the plot has pixel columns, each column's lowest and highest, in X
// order, one of them when both fall on the same pixel row (aRows over aYLo .. aYHi), and of points
// in a row on one pixel row only the first and the last. One point on each side beyond the range
// keeps the line running to the plot's edges. A value far beyond the plot (a stray reading of
// 1e300 V) is drawn at the edge of a band a thousand plots wide around it: the line still leaves
// the plot where it would, and Qt's pixels stay in the range it can draw.
QList<QPointF> RunPoints(const plat::TChartPoints& p, int aFirst, int aLast, double aLo, double aHi, int aColumns,
                         double aYLo, double aYHi, int aRows, bool aDateTime, bool aAscending) {
  QList<QPointF> out;
  const double farX = 1000 * (aHi - aLo), farY = 1000 * (aYHi - aYLo);
  auto x = [&](int i) {
    double v = std::clamp(p.X(i), aLo - farX, aHi + farX);
    if (aDateTime) v = ToMsecs(std::clamp(v, kFirstDay, kLastDay));
    return v;
  };
  auto y = [&](int i) { return std::clamp(p.Y(i), aYLo - farY, aYHi + farY); };
  auto add = [&](int i) { out.append(QPointF(x(i), y(i))); };
  int from = aFirst, to = aLast;
  if (aAscending) {
    const auto& xs = p.XValues();
    from = std::max(aFirst, static_cast<int>(std::lower_bound(xs.begin() + aFirst, xs.begin() + aLast + 1, aLo) - xs.begin()) - 1);
    to = std::min(aLast, static_cast<int>(std::upper_bound(xs.begin() + aFirst, xs.begin() + aLast + 1, aHi) - xs.begin()));
  }
  const int count = to - from + 1;
  if (count <= 0) return out;
  if (aColumns <= 0 || count <= 2 * aColumns || !(aHi > aLo)) {
    out.reserve(count);
    for (int i = from; i <= to; ++i)
      if (!p.IsNull(i)) add(i);
    return out;
  }
  out.reserve(2 * aColumns + 4);
  const bool rowsKnown = aRows > 0 && aYHi > aYLo;
  auto row = [&](int i) { return rowsKnown ? std::floor((p.Y(i) - aYLo) / (aYHi - aYLo) * aRows) : p.Y(i); };
  // The rows of the last two points added: a third on the same row only moves the second.
  double rows[2] = {std::nan(""), std::nan("")};
  auto addThinned = [&](int i) {
    const double r = row(i);
    if (out.size() >= 2 && rows[0] == r && rows[1] == r) {
      out.back() = QPointF(x(i), y(i));
      return;
    }
    add(i);
    rows[0] = rows[1];
    rows[1] = r;
  };
  int column = -1, lowIndex = -1, highIndex = -1;
  auto flush = [&] {
    if (lowIndex < 0) return;
    const int a = std::min(lowIndex, highIndex), b = std::max(lowIndex, highIndex);
    addThinned(a);
    if (b != a && row(b) != row(a)) addThinned(b);
  };
  for (int i = from; i <= to; ++i) {
    if (p.IsNull(i)) continue;
    // The points beyond the range count to a column just outside it.
    const double share = std::clamp((p.X(i) - aLo) / (aHi - aLo) * aColumns, -1.0, aColumns + 1.0);
    const int c = static_cast<int>(std::floor(share));
    // (The point before the range is in column -1: the first point starts a column whatever it is.)
    if (lowIndex < 0 || c != column) {
      flush();
      column = c;
      lowIndex = highIndex = i;
      continue;
    }
    if (p.Y(i) < p.Y(lowIndex)) lowIndex = i;
    if (p.Y(i) > p.Y(highIndex)) highIndex = i;
  }
  flush();
  return out;
}

// The runs of points between the gaps of a series that the plot shows. Of points in X order, runs
// wholly beyond the range are left out; and when the runs outnumber the plot's pixel columns (gaps
// and readings that alternate), a gap narrower than a column (which no pixel shows) joins its
// neighbours, so that a series has at most a run per column.
std::vector<std::pair<int, int>> Runs(const plat::TChartPoints& p, bool aAscending, double aLo, double aHi,
                                      int aColumns) {
  auto split = [&](double aJoinBelow) {
    std::vector<std::pair<int, int>> runs;
    for (int i = 0; i < p.Count();) {
      while (i < p.Count() && p.IsNull(i)) ++i;
      if (i >= p.Count()) break;
      int j = i;
      while (j + 1 < p.Count() && !p.IsNull(j + 1)) ++j;
      if (!runs.empty() && p.X(i) - p.X(runs.back().second) < aJoinBelow)
        runs.back().second = j;
      else
        runs.emplace_back(i, j);
      i = j + 1;
    }
    if (aAscending)
      std::erase_if(runs, [&](const std::pair<int, int>& r) {
        // A run that ends before the range or starts after it: its line cannot cross the plot.
        return p.X(r.second) < aLo || p.X(r.first) > aHi;
      });
    return runs;
  };
  std::vector<std::pair<int, int>> runs = split(0);
  if (aAscending && aColumns > 0 && aHi > aLo && static_cast<int>(runs.size()) > aColumns)
    runs = split((aHi - aLo) / aColumns);
  return runs;
}

}  // namespace

// What draws one model series.
struct QmChartView::TSeriesView {
  plat::TChartSeries* series = nullptr;
  plat::TSeriesKind kind = plat::skFastLine;
  // The state the runs were made for (none while the series is not shown).
  uint64_t version = ~uint64_t(0);
  double lo = 0, hi = 0, ylo = 0, yhi = 0;
  int columns = -1, rows = -1, bottomKind = -1;
  // The runs of a line between its gaps, in the axes' values (X in Qt's milliseconds on a date
  // axis, from dlo to dhi), and how they are drawn.
  std::vector<QList<QPointF>> runs;
  double dlo = 0, dhi = 1;
  QPen pen;
  bool points = false;
  // Whether the series shows, as of the last sync (the view never reads a series between a change
  // of the chart's series, which may free it, and its next sync).
  bool shown = false;
  QLineSeries* legend = nullptr;  // an empty series that stands for it in the legend
};

// The bars of every active bar series, with their shadows in 3-D.
class QmChartView::BarItem final : public QGraphicsItem {
 public:
  explicit BarItem(QmChartView& aView) : view_(aView) { setZValue(2); }
  QRectF boundingRect() const override { return view_.chart()->geometry(); }
  void Resized() { prepareGeometryChange(); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    const plat::TChart& chart = view_.Chart();
    const plat::TRect plot = view_.PlotRect();
    painter->save();
    painter->setClipRect(ToQRect(plot).adjusted(0, 0, 1, 1));
    for (const plat::TBarSeries* bars : chart.ActiveBarSeries()) {
      const QPen pen = PenOf(bars->BarPen, plat::clBlack);
      // Bars of one colour on the same pixel columns (a day's readings a second apart, many to a
      // column) are drawn as one.
      QRectF box;
      QColor colour;
      bool pending = false;
      auto flush = [&] {
        if (!pending) return;
        pending = false;
        if (chart.View3D()) painter->fillRect(box.translated(kShadowOffset, kShadowOffset), QColor(0, 0, 0, 90));
        painter->fillRect(box, colour);
        // A bar too narrow for its outline to leave room for its colour is drawn in its colour
        // alone.
        if (pen.style() != Qt::NoPen && box.width() > 2 * pen.width()) {
          painter->setPen(pen);
          painter->drawRect(box.adjusted(0, 0, -1, -1));
        }
      };
      const std::vector<plat::TRect> rects = bars->BarRects(plot);
      plat::TColor modelColour = plat::clDefault;
      QColor c;
      for (int i = 0; i < static_cast<int>(rects.size()); ++i) {
        const plat::TRect& r = rects[static_cast<size_t>(i)];
        // Bars beyond the plot are not drawn (the clip would hide them).
        if (r.Right <= r.Left || r.Right < plot.Left || r.Left > plot.Right) continue;
        const QRectF next = ToQRect(r);
        if (i == 0 || bars->BarColor(i) != modelColour) {
          modelColour = bars->BarColor(i);
          c = Colour(modelColour);
        }
        if (pending && next.left() == box.left() && next.right() == box.right() && c == colour &&
            box.width() <= 2 * std::max(pen.width(), 1)) {
          box = box.united(next);
          continue;
        }
        flush();
        box = next;
        colour = c;
        pending = true;
      }
      flush();
    }
    painter->restore();
  }

 private:
  QmChartView& view_;
};

// The lines of every active line series, in chart order, with their shadows in 3-D: one item, not a
// Qt series each (Qt's chart gives every series a legend marker, and adding or removing one lays
// all the others out again: a thousand cells of a history took seconds each way).
class QmChartView::LineItem final : public QGraphicsItem {
 public:
  explicit LineItem(QmChartView& aView) : view_(aView) { setZValue(3); }
  QRectF boundingRect() const override { return view_.chart()->geometry(); }
  void Resized() { prepareGeometryChange(); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    const plat::TRect plot = view_.PlotRect();
    if (plot.Width() <= 0 || plot.Height() <= 0) return;
    painter->save();
    painter->setClipRect(ToQRect(plot).adjusted(0, 0, 1, 1));
    const bool shadow = view_.Chart().View3D();
    for (const auto& v : view_.series_) {
      if (v->kind == plat::skBar || !v->shown || v->runs.empty()) continue;
      const double sx = plot.Width() / (v->dhi - v->dlo), sy = plot.Height() / (v->yhi - v->ylo);
      QPen shadowPen(QColor(0, 0, 0, 90));
      shadowPen.setWidth(v->pen.width() + 1);
      for (const QList<QPointF>& run : v->runs) {
        QPolygonF line;
        line.reserve(run.size());
        for (const QPointF& p : run) line.append(QPointF(plot.Left + (p.x() - v->dlo) * sx, plot.Bottom - (p.y() - v->ylo) * sy));
        // A run of one point (one day of history, a reading between two gaps) is no line: it is
        // drawn as a point, a dot of the line's colour.
        const bool alone = line.size() == 1;
        const double dot = std::max(4.0, v->pen.widthF() + 2);
        auto draw = [&](const QPolygonF& aLine, const QPen& aPen) {
          if (!alone) {
            painter->setPen(aPen);
            painter->drawPolyline(aLine);
            return;
          }
          painter->setPen(Qt::NoPen);
          painter->setBrush(aPen.color());
          painter->drawEllipse(aLine.front(), dot, dot);
          painter->setBrush(Qt::NoBrush);
        };
        if (shadow) draw(line.translated(kShadowOffset, kShadowOffset), shadowPen);
        draw(line, v->pen);
        painter->setPen(v->pen);
        if (v->points && !alone) {
          painter->setBrush(v->pen.color());
          for (const QPointF& p : line) painter->drawEllipse(p, 3, 3);
          painter->setBrush(Qt::NoBrush);
        }
      }
    }
    painter->restore();
  }

 private:
  QmChartView& view_;
};

// Marks with their arrows, and the operator's zoom rectangle.
class QmChartView::OverlayItem final : public QGraphicsItem {
 public:
  struct Mark {
    QPointF at;
    QString text;
    QColor arrow;
    int length;
  };
  explicit OverlayItem(QmChartView& aView) : view_(aView) { setZValue(100); }
  QRectF boundingRect() const override { return view_.chart()->geometry(); }
  void Resized() { prepareGeometryChange(); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    const QFontMetrics metrics(painter->font());
    for (const Mark& m : marks) {
      const QPointF tip(m.at.x(), m.at.y() - m.length);
      painter->setPen(m.arrow);
      painter->drawLine(m.at, tip);
      painter->drawLine(m.at, m.at + QPointF(-3, -4));
      painter->drawLine(m.at, m.at + QPointF(3, -4));
      QRectF box(0, 0, metrics.horizontalAdvance(m.text) + 8, metrics.height() + 4);
      box.moveCenter(QPointF(tip.x(), tip.y() - box.height() / 2));
      painter->fillRect(box, QColor(255, 255, 225));
      painter->setPen(Qt::black);
      painter->drawRect(box);
      painter->drawText(box, Qt::AlignCenter, m.text);
    }
    const plat::TChart& chart = view_.Chart();
    if (chart.ZoomDragging()) {
      painter->setPen(PenOf(chart.Zoom.Pen, plat::clBlack));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(ToQRect(chart.ZoomRubberBand()));
    }
  }
  std::vector<Mark> marks;

 private:
  QmChartView& view_;
};

QmChartView::QmChartView(plat::TChart& aChart, QWidget* aParent, TMode aMode)
    // The view owns the chart it is made with (a chart set later would leave the first one).
    : QChartView(new QChart(), aParent), chart_(aChart), mode_(aMode), qchart_(chart()) {
  setFrameShape(QFrame::NoFrame);
  setRenderHint(QPainter::Antialiasing, false);
  setRubberBand(QChartView::NoRubberBand);
  setDragMode(QGraphicsView::NoDrag);
  viewport()->setMouseTracking(true);
  qchart_->setAnimationOptions(QChart::NoAnimation);
  qchart_->legend()->setMarkerShape(QLegend::MarkerShapeRectangle);
  left_ = new QValueAxis();
  right_ = new QValueAxis();
  qchart_->addAxis(left_, Qt::AlignLeft);
  qchart_->addAxis(right_, Qt::AlignRight);
  bars_ = new BarItem(*this);
  lines_ = new LineItem(*this);
  overlay_ = new OverlayItem(*this);
  scene()->addItem(bars_);
  scene()->addItem(lines_);
  scene()->addItem(overlay_);
  QObject::connect(qchart_, &QChart::plotAreaChanged, this, [this](const QRectF& r) { PlotAreaChanged(r); });
  if (mode_ == vmScreen) {
    binding_ = new uiqt::ControlBinding(this, &chart_);
    binding_->ForwardClicks = false;  // the view forwards the viewport's mouse itself
    binding_->OnChanged = [this](unsigned) { ScheduleSync(); };
    // The first lines for the control's own size: each line is laid out again (its path stroked)
    // whenever the plot's size changes.
    if (chart_.Width() > 0 && chart_.Height() > 0) {
      resize(chart_.Width(), chart_.Height());
      qchart_->resize(chart_.Width(), chart_.Height());
    }
  }
  Sync();
}

QmChartView::~QmChartView() = default;

plat::TRect QmChartView::PlotRect() const {
  const QRectF a = qchart_->plotArea();
  return plat::TRect{static_cast<int>(std::lround(a.left())), static_cast<int>(std::lround(a.top())),
                     static_cast<int>(std::lround(a.right())), static_cast<int>(std::lround(a.bottom()))};
}

QmChartView::TDrawnLine QmChartView::DrawnLine(const plat::TChartSeries* aSeries) const {
  for (const auto& v : series_)
    if (v->series == aSeries && v->kind != plat::skBar) return {v->runs, v->pen, v->shown && !v->runs.empty()};
  return {};
}

void QmChartView::ScheduleSync() {
  if (syncPending_) return;
  syncPending_ = true;
  QTimer::singleShot(0, this, [this] {
    syncPending_ = false;
    Sync();
  });
}

void QmChartView::PlotAreaChanged(const QRectF&) {
  if (mode_ == vmScreen && (!binding_ || !binding_->Control())) return;
  if (mode_ == vmScreen) chart_.SetChartRect(PlotRect());
  bars_->Resized();
  lines_->Resized();
  overlay_->Resized();
  bars_->update();
  lines_->update();
  overlay_->update();
  // Label steps and pixel columns depend on the plot's size.
  if (!syncing_) ScheduleSync();
}

void QmChartView::Sync() {
  // A chart freed with its form (its series freed first ask for a sync) is not read again.
  if (syncing_ || (mode_ == vmScreen && (!binding_ || !binding_->Control()))) return;
  syncing_ = true;
  if (mode_ == vmScreen) chart_.SetChartRect(PlotRect());
  qchart_->setBackgroundBrush(Colour(chart_.Color()));
  qchart_->setBackgroundRoundness(0);
  const plat::TChartTitle& title = chart_.Title();
  qchart_->setTitle(title.Visible ? QString::fromStdString(title.Text).replace('\r', "").replace('\n', ' ') : QString());
  qchart_->setTitleFont(plat::qt::ToQFont(title.Font));
  qchart_->setTitleBrush(Colour(title.Font.Color == plat::clWindowText ? plat::clBlack : title.Font.Color));
  QLegend* legend = qchart_->legend();
  legend->setVisible(chart_.Legend().Visible);
  switch (chart_.Legend().Alignment) {
    case plat::laLeft: legend->setAlignment(Qt::AlignLeft); break;
    case plat::laRight: legend->setAlignment(Qt::AlignRight); break;
    case plat::laTop: legend->setAlignment(Qt::AlignTop); break;
    case plat::laBottom: legend->setAlignment(Qt::AlignBottom); break;
  }
  SyncAxes();
  SyncSeries();
  bars_->update();
  lines_->update();
  overlay_->update();
  syncing_ = false;
}

void QmChartView::SyncAxes() {
  int kind = bkValue;
  for (int i = 0; i < chart_.SeriesCount(); ++i)
    if (chart_.Series(i)->Active() && chart_.Series(i)->XValuesDateTime) kind = bkDateTime;
  if (kind == bkValue && chart_.HasPointLabels()) kind = bkCategory;
  if (kind != bottomKind_) {
    QAbstractAxis* axis = kind == bkCategory   ? static_cast<QAbstractAxis*>(new QCategoryAxis())
                          : kind == bkDateTime ? static_cast<QAbstractAxis*>(new QDateTimeAxis())
                                               : static_cast<QAbstractAxis*>(new QValueAxis());
    if (bottom_) {
      qchart_->removeAxis(bottom_);
      delete bottom_;
    }
    bottom_ = axis;
    bottomKind_ = kind;
    qchart_->addAxis(bottom_, Qt::AlignBottom);
    for (auto& v : series_) {
      if (v->legend) v->legend->attachAxis(bottom_);
      v->columns = -1;  // X values are drawn anew for the new axis
    }
  }
  const plat::TRect plot = PlotRect();
  // A value axis takes the model's range and label step as they are: the model keeps both within
  // what the axis's length has room for. Qt lays the axis out again at each of these settings, and
  // the new range with the old interval (or the old range with the new one) can mean millions of
  // ticks: the axis keeps a fixed few while both change.
  auto ticks = [](QValueAxis* axis, const plat::TChartAxis& model, int aPixels, int aSpacing) {
    double lo, hi;
    model.CalcMinMax(lo, hi);
    const double step = model.LabelStep(aPixels, aSpacing);
    axis->setTickType(QValueAxis::TicksFixed);
    axis->setRange(lo, hi);
    axis->setTickAnchor(std::ceil(lo / step) * step);
    axis->setTickInterval(step);
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setLabelFormat(LabelFormat(lo, hi, step));
    axis->setMinorTickCount(model.MinorTicksVisible ? 1 : 0);
  };
  auto vertical = [&](QValueAxis* axis, const plat::TChartAxis& model) {
    ticks(axis, model, plot.Height(), kVerticalLabelSpacing);
    axis->setMinorGridLineVisible(false);
    axis->setTitleText(QString::fromStdString(model.Title()));
    axis->setVisible(model.Visible);
  };
  vertical(left_, chart_.LeftAxis());
  vertical(right_, chart_.RightAxis());
  bool rightUsed = false;
  for (int i = 0; i < chart_.SeriesCount(); ++i)
    rightUsed = rightUsed || chart_.Series(i)->VertAxis() == plat::aRightAxis;
  right_->setVisible(rightUsed && chart_.RightAxis().Visible);
  right_->setGridLineVisible(false);  // the left axis' grid is the plot's

  const plat::TChartAxis& model = chart_.BottomAxis();
  double lo, hi;
  model.CalcMinMax(lo, hi);
  bottom_->setTitleText(QString::fromStdString(model.Title()));
  bottom_->setLabelsAngle(model.LabelsAngle);
  bottom_->setVisible(model.Visible);
  // A category axis is a value axis too: it goes first.
  if (auto* category = dynamic_cast<QCategoryAxis*>(bottom_)) {
    for (const QString& label : category->categoriesLabels()) category->remove(label);
    category->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    category->setStartValue(lo);
    // The axis keys its labels by text: equal texts at other X values get invisible suffixes.
    QStringList used;
    for (const plat::TAxisLabel& l : chart_.BottomLabels(plot)) {
      QString text = QString::fromStdString(l.Text);
      while (used.contains(text)) text += QChar(0x200B);
      used.append(text);
      category->append(text, l.X);
    }
    category->setRange(lo, hi);
    category->setGridLineVisible(false);
  } else if (auto* value = dynamic_cast<QValueAxis*>(bottom_)) {
    ticks(value, model, plot.Width(), kHorizontalLabelSpacing);
  } else if (auto* dates = dynamic_cast<QDateTimeAxis*>(bottom_)) {
    // Dates of the years 1 to 9999, as the program's own.
    lo = std::clamp(lo, kFirstDay, kLastDay - 1);
    hi = std::clamp(hi, lo + 1.0 / 86400, kLastDay);
    dates->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ToMsecs(lo))),
                    QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ToMsecs(hi))));
    dates->setFormat(plat::qt::ToQtDateFormat(model.DateTimeFormat.empty() ? plat::FixedFormatSettings().ShortDateFormat
                                                                            : model.DateTimeFormat));
    // Labels 110 pixels apart at least, and no closer than the increment: each day's date once.
    double ticks = std::max(plot.Width() / 110, 2);
    if (model.Increment() > 0) ticks = std::min(ticks, std::floor((hi - lo) / model.Increment()) + 1);
    dates->setTickCount(static_cast<int>(std::clamp(ticks, 2.0, 12.0)));
  }
}

void QmChartView::SyncSeries() {
  // The model's series, in order: a different set starts the Qt series again.
  bool same = static_cast<int>(series_.size()) == chart_.SeriesCount() && legendShown_ == chart_.Legend().Visible;
  for (int i = 0; same && i < chart_.SeriesCount(); ++i)
    same = series_[static_cast<size_t>(i)]->series == chart_.Series(i) &&
           series_[static_cast<size_t>(i)]->kind == chart_.Series(i)->Kind();
  if (!same) {
    qchart_->removeAllSeries();
    series_.clear();
    // Stand-ins only while a legend shows: a chart of many lines has no legend.
    legendShown_ = chart_.Legend().Visible;
    for (int i = 0; i < chart_.SeriesCount(); ++i) {
      auto v = std::make_unique<TSeriesView>();
      v->series = chart_.Series(i);
      v->kind = v->series->Kind();
      if (legendShown_) {
        v->legend = new QLineSeries();
        qchart_->addSeries(v->legend);
        v->legend->attachAxis(bottom_);
        v->legend->attachAxis(v->series->VertAxis() == plat::aRightAxis ? right_ : left_);
      }
      series_.push_back(std::move(v));
    }
  }
  const plat::TRect plot = PlotRect();
  double lo, hi;
  chart_.BottomAxis().CalcMinMax(lo, hi);
  std::vector<OverlayItem::Mark> marks;
  const std::vector<const plat::TChartSeries*> legendSeries = chart_.LegendSeries();
  for (auto& v : series_) {
    plat::TChartSeries* s = v->series;
    const plat::TChartAxis& vaxis = chart_.VertAxisOf(*s);
    double ylo, yhi;
    vaxis.CalcMinMax(ylo, yhi);
    const bool line = v->kind != plat::skBar;
    const int columns = plot.Width();
    if (line && !s->Active()) {
      // Worked out when it shows.
      v->runs.clear();
      v->version = ~uint64_t(0);
    } else if (line && (v->version != s->DataVersion() || v->lo != lo || v->hi != hi || v->columns != columns ||
                        v->bottomKind != bottomKind_ || v->ylo != ylo || v->yhi != yhi || v->rows != plot.Height())) {
      v->version = s->DataVersion();
      v->lo = lo, v->hi = hi, v->ylo = ylo, v->yhi = yhi, v->columns = columns;
      v->rows = plot.Height();
      v->bottomKind = bottomKind_;
      const plat::TChartPoints& p = s->Points();
      const bool ascending = p.XAscending();
      const std::vector<std::pair<int, int>> runs = Runs(p, ascending, lo, hi, columns);
      const bool dates = bottomKind_ == bkDateTime;
      v->dlo = dates ? ToMsecs(lo) : lo;
      v->dhi = dates ? ToMsecs(hi) : hi;
      if (!(v->dhi > v->dlo)) v->dhi = v->dlo + 1;
      v->runs.clear();
      for (const auto& [first, last] : runs) {
        QList<QPointF> points = RunPoints(p, first, last, lo, hi, columns, ylo, yhi, plot.Height(), dates, ascending);
        if (!points.empty()) v->runs.push_back(std::move(points));
      }
    }
    // Looks.
    v->shown = line && s->Active();
    v->pen = QPen(Colour(s->SeriesColor()));
    v->points = false;
    if (auto* l = dynamic_cast<plat::TCustomLineSeries*>(s)) v->pen = PenOf(l->LinePen, s->SeriesColor());
    if (auto* l = dynamic_cast<plat::TLineSeries*>(s)) v->points = l->PointerVisible;
    if (v->legend) {
      const bool inLegend = std::find(legendSeries.begin(), legendSeries.end(), s) != legendSeries.end();
      v->legend->setName(QString::fromStdString(s->Title()));
      v->legend->setColor(Colour(v->kind == plat::skBar
                                     ? static_cast<plat::TBarSeries*>(s)->BarBrushColor != plat::clDefault
                                           ? static_cast<plat::TBarSeries*>(s)->BarBrushColor
                                           : s->SeriesColor()
                                     : s->SeriesColor()));
      v->legend->setVisible(inLegend && !s->Title().empty());
    }
    // Marks: one arrow and box for each point with a text, in the range shown.
    if (s->Active() && s->Marks.Visible) {
      for (int i = 0; i < s->Count(); ++i) {
        if (s->IsNull(i) || s->XValue(i) < std::min(lo, hi) || s->XValue(i) > std::max(lo, hi)) continue;
        const std::string text = s->MarkText(i);
        if (text.empty()) continue;
        double y = s->CalcYPos(i, plot);
        if (v->kind == plat::skBar) y = static_cast<plat::TBarSeries*>(s)->BarBounds(i, plot).Top;
        marks.push_back({QPointF(s->CalcXPos(i, plot), y), QString::fromStdString(text),
                         s->Marks.ArrowVisible ? Colour(s->Marks.ArrowColor) : QColor(Qt::transparent),
                         s->Marks.ArrowLength});
      }
    }
  }
  overlay_->marks = std::move(marks);
  // Only the stand-ins show in the legend.
  if (!legendShown_) return;
  std::unordered_map<const QAbstractSeries*, bool> standIns;
  for (const auto& v : series_)
    if (v->legend) standIns[v->legend] = v->legend->isVisible();
  for (QLegendMarker* m : qchart_->legend()->markers()) {
    const auto it = standIns.find(m->series());
    const bool show = it != standIns.end() && it->second;
    if (m->isVisible() != show) m->setVisible(show);
  }
}

void QmChartView::resizeEvent(QResizeEvent* aEvent) {
  QChartView::resizeEvent(aEvent);
  ScheduleSync();
}

namespace {
plat::TMouseButton ButtonOf(Qt::MouseButton b) {
  return b == Qt::RightButton ? plat::mbRight : b == Qt::MiddleButton ? plat::mbMiddle : plat::mbLeft;
}
}  // namespace

void QmChartView::mousePressEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  chart_.MouseDown(ButtonOf(e->button()), uiqt::ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
  e->accept();
}

void QmChartView::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  chart_.MouseUp(ButtonOf(e->button()), uiqt::ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
  overlay_->update();
  e->accept();
}

void QmChartView::mouseDoubleClickEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  chart_.MouseDown(ButtonOf(e->button()), uiqt::ShiftOf(e->modifiers(), e->buttons()) | plat::ssDouble, p.x(), p.y());
  chart_.DblClick();
  e->accept();
}

void QmChartView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  chart_.MouseMove(uiqt::ShiftOf(e->modifiers(), e->buttons()), p.x(), p.y());
  overlay_->update();
  // A hint that changed under the mouse shows at once where the mouse is.
  if (chart_.ShowHint() && QToolTip::isVisible() && chart_.Hint() != shownHint_) {
    shownHint_ = chart_.Hint();
    QToolTip::showText(e->globalPosition().toPoint(), QString::fromStdString(shownHint_).replace('\r', '\n'), this);
  }
  e->accept();
}

bool QmChartView::viewportEvent(QEvent* aEvent) {
  if (aEvent->type() == QEvent::ToolTip) {
    shownHint_ = chart_.ShowHint() ? chart_.Hint() : std::string();
    const auto* h = static_cast<QHelpEvent*>(aEvent);
    if (shownHint_.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(h->globalPos(), QString::fromStdString(shownHint_).replace('\r', '\n'), this);
    return true;
  }
  return QChartView::viewportEvent(aEvent);
}

QWidget* CreateChartWidget(plat::TControlBase& aControl, QWidget* aParent) {
  auto* chart = dynamic_cast<plat::TChart*>(&aControl);
  return chart ? new QmChartView(*chart, aParent) : nullptr;
}

}  // namespace graphsqt
