#pragma once
// The view of a chart (platform/Chart.h) on Qt Charts. It draws what the model says and hands the
// operator's mouse back to it:
// - line series as one item of our own (Qt's chart lays every series' legend marker out again
//   whenever one comes or goes), a polyline per run of points between gaps (a run of one point,
//   which no line shows, as a dot of the line's colour); more points in view
//   than pixels are drawn as each pixel column's lowest and highest (one of them when they share a
//   pixel row; points in a row on one pixel row by the first and the last), so that what is drawn
//   is what the pixels show (the model keeps every point); date X values convert to Qt's time with
//   the local offset of their day, as the date axis places its labels;
// - bars as one item of our own at their X positions (QBarSeries places bars by category, not by
//   X), with the model's bar rectangles, so that what is drawn is what a click hits;
// - axes from the model's ranges, label steps no closer than the axis increment; point labels on
//   the bottom axis; one mark with an arrow for each point whose mark text is not empty;
// - the legend from the model's legend series; hints as tooltips; the zoom rectangle with the
//   model's zoom pen; with "3 D" the series get a drop shadow.
// The plot rectangle goes back to the model (TChart::SetChartRect), which works out zooms, pans and
// clicks from the mouse the view forwards. A print view (for PrintChart) draws the same chart at
// another size and tells the model nothing.
//
// GUI thread only.

#include <QChartView>
#include <QList>
#include <QPen>
#include <QPointF>
#include <memory>
#include <vector>

#include "platform/Chart.h"

class QAbstractAxis;
class QChart;
class QGraphicsItem;
class QLineSeries;
class QValueAxis;

namespace uiqt {
class ControlBinding;
}

namespace graphsqt {

class QmChartView : public QChartView {
 public:
  enum TMode { vmScreen, vmPrint };
  QmChartView(plat::TChart& aChart, QWidget* aParent, TMode aMode = vmScreen);
  ~QmChartView() override;

  plat::TChart& Chart() const { return chart_; }
  // Brings the Qt chart in line with the model now (the view does it by itself after changes).
  void Sync();
  // The plot rectangle in the view's pixels.
  plat::TRect PlotRect() const;
  // What is drawn of a line series: its runs between gaps as points in the axes' values (X in Qt's
  // milliseconds on a date axis), with its pen; not shown while the series is not (or for bars).
  struct TDrawnLine {
    std::vector<QList<QPointF>> runs;
    QPen pen;
    bool shown = false;
  };
  TDrawnLine DrawnLine(const plat::TChartSeries* aSeries) const;

 protected:
  void mousePressEvent(QMouseEvent* aEvent) override;
  void mouseReleaseEvent(QMouseEvent* aEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* aEvent) override;
  void mouseMoveEvent(QMouseEvent* aEvent) override;
  bool viewportEvent(QEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;

 private:
  struct TSeriesView;
  class BarItem;
  class LineItem;
  class OverlayItem;
  void ScheduleSync();
  void SyncAxes();
  void SyncSeries();
  void PlotAreaChanged(const QRectF& aArea);

  plat::TChart& chart_;
  TMode mode_;
  uiqt::ControlBinding* binding_ = nullptr;
  QChart* qchart_;
  QValueAxis* left_;
  QValueAxis* right_;
  QAbstractAxis* bottom_ = nullptr;
  int bottomKind_ = -1;
  BarItem* bars_;
  LineItem* lines_;
  OverlayItem* overlay_;
  std::vector<std::unique_ptr<TSeriesView>> series_;
  bool syncPending_ = false;
  bool legendShown_ = false;  // the legend's stand-in series exist
  bool syncing_ = false;
  std::string shownHint_;
};

// The widget of a chart control for the widget factory (ui/qt/widgets/WidgetFactory.h).
QWidget* CreateChartWidget(plat::TControlBase& aControl, QWidget* aParent);

}  // namespace graphsqt
