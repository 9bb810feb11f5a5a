// The graphs on the offscreen platform: the chart view under the operator's mouse (rubber band,
// double click, right button on a bar, bar clicks), lines split at gaps and thinned to pixel
// columns, the 3-D shadow, the cell graph's disabled page, and the printer's PDFs read back with
// pdfinfo and pdftoppm.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTimeAxis>
#include <QImage>
#include <QLineSeries>
#include <QValueAxis>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/ControlUnit.h"
#include "core/model/tests/SystemTestModel.h"
#include "graphs/QMVZGraph.h"
#include "graphs/qmGraphAlarms.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/QmChartView.h"
#include "platform/Dialogs.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

void Settle() {
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

QPoint Centre(const plat::TRect& r) { return QPoint((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2); }

// The installation of the core's tests with readings on Bank A's strings; scripted dialogs.
class GraphsQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    graphsqt::RegisterGraphViews();
  }
  GraphsQt() : model(systest::TwoBatteries()) {
    model.Build();
    model.S().GetDCM(0, 0)->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature};
    model.S().GetDCM(0, 1)->Options = TDCMOptionSet{dcmOptVoltage};
    SetQMSystemRef(&model.S());
    plat::SetDialogs(&dialogs);
    TModelWriteGuard g;
    for (int c = 0; c < 4; ++c) {
      TCell_panel* cell = model.String(0, 0).GetCells(c);
      cell->SetVoltage(2.20 + c / 100.0, 1, 0);
      cell->SetOhmicValue(0.50 + c / 100.0, 0);
      cell->SetTemperature(21 + c);
    }
    for (int c = 0; c < 2; ++c) model.String(0, 1).GetCells(c)->SetVoltage(2.1, 1, 0);
  }
  ~GraphsQt() override {
    plat::SetDialogs(nullptr);
    SetQMSystemRef(nullptr);
  }
  // Shows a form through the Qt host and waits for its window.
  QWidget* ShowForm(plat::TForm& f) {
    f.Show();
    QWidget* view = plat::qt::FormView(f);
    EXPECT_NE(view, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    Settle();
    return view;
  }
  static graphsqt::QmChartView* ChartView(QWidget* root, plat::TChart* chart) {
    return dynamic_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(root, chart));
  }
  // The rubber band of the operator: press, two moves, release.
  static void Drag(QWidget* w, Qt::MouseButton b, QPoint from, QPoint to) {
    QTest::mousePress(w, b, {}, from);
    QTest::mouseMove(w, (from + to) / 2);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, b, {}, to);
  }
  static int Pixel(const plat::TChartAxis& axis, double value, const plat::TRect& plot) {
    return static_cast<int>(std::lround(axis.CalcPosValue(value, plot)));
  }

  systest::Model model;
  plat::ScriptedDialogs dialogs;
};

}  // namespace

TEST_F(GraphsQt, TheDisabledTemperatureTabReturnsToTheLastPage) {
  TFrm_VZGraph f(nullptr);
  ASSERT_TRUE(f.plot_str_graph(&model.String(0, 1)));  // no temperatures on this string
  QWidget* view = ShowForm(f);
  QWidget* tabs = uiqt::FindControlWidget(view, f.graph_PageControl);
  ASSERT_NE(tabs, nullptr);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, Centre(f.graph_PageControl->TabRect(2)));
  EXPECT_EQ(f.graph_PageControl->ActivePage(), f.R_TabSheet);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, Centre(f.graph_PageControl->TabRect(3)));
  EXPECT_EQ(f.graph_PageControl->ActivePage(), f.R_TabSheet);
  Settle();
  EXPECT_TRUE(uiqt::FindControlWidget(view, f.R_TabSheet)->isVisible());
  EXPECT_FALSE(uiqt::FindControlWidget(view, f.tsCellTemp)->isVisible());
  f.Hide();
}

TEST_F(GraphsQt, ARubberBandUnderATenthOfAVoltOpensToATenthAndADoubleClickUndoesIt) {
  TFrm_VZGraph f(nullptr);
  ASSERT_TRUE(f.plot_str_graph(&model.String(0, 0)));
  QWidget* view = ShowForm(f);
  f.graph_PageControl->SelectTab(1);
  Settle();
  graphsqt::QmChartView* chart = ChartView(view, f.fVChart);
  ASSERT_NE(chart, nullptr);
  QWidget* port = chart->viewport();
  plat::TRect plot = f.fVChart->ChartRect();
  ASSERT_EQ(plot, chart->PlotRect());
  const plat::TChartAxis& left = f.fVChart->LeftAxis();
  // First 2.0 .. 2.5 V, above the bars (their tops are below 2.24 V).
  Drag(port, Qt::LeftButton, {plot.Left + 5, Pixel(left, 2.5, plot)}, {plot.Right - 5, Pixel(left, 2.0, plot)});
  double lo, hi;
  left.CalcMinMax(lo, hi);
  EXPECT_NEAR(lo, 2.0, 0.02);
  EXPECT_NEAR(hi, 2.5, 0.02);
  EXPECT_TRUE(dialogs.Take().empty());
  Settle();
  // Then 2.30 .. 2.25 V: refused with the message, 0.1 V around the centre.
  plot = f.fVChart->ChartRect();
  Drag(port, Qt::LeftButton, {plot.Left + 3, Pixel(left, 2.30, plot)}, {plot.Right - 3, Pixel(left, 2.25, plot)});
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Zoom limits have been exceeded.");
  left.CalcMinMax(lo, hi);
  EXPECT_NEAR(hi - lo, 0.1, 1e-9);
  EXPECT_NEAR((lo + hi) / 2, 2.275, 0.02);
  Settle();
  // The double click undoes the zoom: the plot's own range again.
  QTest::mouseDClick(port, Qt::LeftButton, {}, QPoint(plot.Left + 3, plot.Top + 3));
  EXPECT_FALSE(f.fVChart->Zoomed());
  left.CalcMinMax(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_NEAR(hi, 2.23 + 3, 1e-9);
  f.Hide();
}

TEST_F(GraphsQt, BarClicksFillBothPanelsAndARightClickOnABarDoesNotPan) {
  TFrm_VZGraph f(nullptr);
  ASSERT_TRUE(f.plot_str_graph(&model.String(0, 0)));
  QWidget* view = ShowForm(f);
  f.graph_PageControl->SelectTab(1);
  Settle();
  QWidget* port = ChartView(view, f.fVChart)->viewport();
  const plat::TRect plot = f.fVChart->ChartRect();
  QTest::mouseClick(port, Qt::LeftButton, {}, Centre(f.fCellVBarSeries->BarBounds(2, plot)));
  EXPECT_EQ(f.VZGraph_statusbar->Panel(0).Text, "String: S1 : Cell 3 = 2.220 v");
  EXPECT_EQ(f.VZGraph_statusbar->Panel(1).Text, "Port 1, Ctrl 1, DCM 1, Chan 3");
  // The right button on a bar: the bar's click, no panning.
  double lo, hi;
  f.fVChart->LeftAxis().CalcMinMax(lo, hi);
  const QPoint bar = Centre(f.fCellVBarSeries->BarBounds(0, plot));
  Drag(port, Qt::RightButton, bar, bar - QPoint(0, 60));
  EXPECT_EQ(f.VZGraph_statusbar->Panel(0).Text, "String: S1 : Cell 1 = 2.200 v");
  EXPECT_FALSE(f.fVChart->Zoomed());
  double lo2, hi2;
  f.fVChart->LeftAxis().CalcMinMax(lo2, hi2);
  EXPECT_EQ(lo2, lo);
  EXPECT_EQ(hi2, hi);
  // The right button on empty space pans.
  Drag(port, Qt::RightButton, {plot.Left + 3, plot.Top + 10}, {plot.Left + 3, plot.Top + 70});
  EXPECT_TRUE(f.fVChart->Zoomed());
  f.Hide();
}

TEST_F(GraphsQt, LinesBreakAtGapsAndAMillionPointsDrawByPixelColumn) {
  plat::TComponent owner;
  auto* chart = new plat::TChart(&owner);
  chart->SetBounds(0, 0, 600, 400);
  auto* line = new plat::TFastLineSeries(&owner);
  line->SetParentChart(chart);
  plat::TChartPoints points;
  points.Reserve(1'000'001);
  for (int i = 0; i <= 1'000'000; ++i) {
    if (i == 500'000)
      points.AddNull(i);
    else
      points.Add(i, std::sin(i / 1000.0) + (i % 7) / 10.0);
  }
  line->SetPoints(std::move(points));
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(*chart, nullptr));
  auto* view = dynamic_cast<graphsqt::QmChartView*>(w.get());
  ASSERT_NE(view, nullptr);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  Settle();
  const std::vector<QList<QPointF>> runs = view->DrawnLine(line).runs;
  ASSERT_EQ(runs.size(), 2u);
  const int columns = view->PlotRect().Width();
  for (const QList<QPointF>& run : runs) {
    EXPECT_GT(run.size(), columns / 2);
    EXPECT_LE(run.size(), 2 * columns + 4);
  }
  EXPECT_LT(runs[0].back().x(), 500'000);
  EXPECT_GT(runs[1].front().x(), 500'000);
  // Each column keeps its extremes: the highest reading is drawn.
  double top = -10;
  for (const QList<QPointF>& run : runs)
    for (const QPointF& p : run) top = std::max(top, p.y());
  EXPECT_DOUBLE_EQ(top, line->MaxYValue());
  EXPECT_EQ(line->Count(), 1'000'001);  // the model keeps every point
  // Zoomed in to fewer points than columns: every point, no thinning.
  chart->BottomAxis().SetMinMax(1000, 1100);
  Settle();
  EXPECT_EQ(view->DrawnLine(line).runs[0].size(), 103);  // 1000 .. 1100 and one beyond each side
}

// The view draws the model's range and label step: an axis handed nothing to show (a discharge
// file's chart before its load ends: no points, a one-second increment) or ends that are no
// numbers gets a few labels, and the chart is drawn and plots the points once they come. Qt lays
// out every label it is given: 86,400 of them once kept the window from ever drawing again.
TEST_F(GraphsQt, AnAxisWithNothingToShowGetsFewLabelsAndPlotsWhenPointsCome) {
  plat::TComponent owner;
  auto* chart = new plat::TChart(&owner);
  chart->BottomAxis().SetIncrement(1.0 / 86400);
  chart->LeftAxis().SetMinimum(std::numeric_limits<double>::quiet_NaN());
  chart->LeftAxis().SetMaximum(std::numeric_limits<double>::infinity());
  auto* line = new plat::TFastLineSeries(&owner);
  line->SetParentChart(chart);
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(*chart, nullptr));
  auto* view = dynamic_cast<graphsqt::QmChartView*>(w.get());
  ASSERT_NE(view, nullptr);
  auto labels = [&](Qt::Orientation aOrientation, int aLength) {
    for (QAbstractAxis* a : view->chart()->axes(aOrientation)) {
      auto* axis = qobject_cast<QValueAxis*>(a);
      if (!axis || !axis->isVisible()) continue;
      const double span = axis->max() - axis->min();
      EXPECT_TRUE(std::isfinite(span) && span > 0) << axis->min() << ".." << axis->max();
      EXPECT_GT(axis->tickInterval(), 0);
      // At most one label per 20 pixels of the axis (the closest spacing of the view), and two
      // on an axis that is not laid out yet.
      EXPECT_LE(span / axis->tickInterval(), std::max(2, aLength / 20) + 1)
          << axis->min() << ".." << axis->max() << " by " << axis->tickInterval();
    }
  };
  // Checked before the view has a size to lay out its axes in (which, with too many labels, takes
  // it beyond any test's time).
  labels(Qt::Horizontal, view->PlotRect().Width());
  labels(Qt::Vertical, view->PlotRect().Height());
  ASSERT_FALSE(HasFailure());
  chart->SetBounds(0, 0, 600, 400);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  Settle();
  labels(Qt::Horizontal, view->PlotRect().Width());
  labels(Qt::Vertical, view->PlotRect().Height());
  // The readings arrive, a point every quarter second: the line is drawn.
  chart->LeftAxis().SetMinMax(0, 20);
  plat::TChartPoints points;
  for (int i = 0; i < 144; ++i) points.Add(i, 12.8 - i / 1000.0);
  line->SetPoints(std::move(points));
  Settle();
  const std::vector<QList<QPointF>> runs = view->DrawnLine(line).runs;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size(), 144);
}

// Dates on the bottom axis stand no closer than its increment: a history of two days shows each
// day's date once, not the first day's date on every label but the last.
TEST_F(GraphsQt, DateLabelsStandNoCloserThanTheIncrement) {
  plat::TComponent owner;
  auto* chart = new plat::TChart(&owner);
  chart->SetBounds(0, 0, 800, 400);
  auto* line = new plat::TFastLineSeries(&owner);
  line->XValuesDateTime = true;
  line->SetParentChart(chart);
  const double day = plat::EncodeDate(2026, 12, 16).value;
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(*chart, nullptr));
  auto* view = dynamic_cast<graphsqt::QmChartView*>(w.get());
  ASSERT_NE(view, nullptr);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const struct {
    const char* what;
    double increment, span;
    int most;  // labels at most
  } cases[] = {
      {"two days by the day", 1, 1, 2},
      {"ten days by the day", 1, 9, 10},
      {"a minute by the second: as many as fit", 1.0 / 86400, 60.0 / 86400, 12},
  };
  for (const auto& c : cases) {
    chart->BottomAxis().SetIncrement(c.increment);
    plat::TChartPoints points;
    points.Add(day, 12.8);
    points.Add(day + c.span, 12.8);
    line->SetPoints(std::move(points));
    Settle();
    view->Sync();
    auto* dates = qobject_cast<QDateTimeAxis*>(view->chart()->axes(Qt::Horizontal).value(0));
    ASSERT_NE(dates, nullptr) << c.what;
    EXPECT_GE(dates->tickCount(), 2) << c.what;
    EXPECT_LE(dates->tickCount(), c.most) << c.what;
    // Consecutive labels at least one increment apart.
    EXPECT_GE(c.span / (dates->tickCount() - 1), c.increment * (1 - 1e-9)) << c.what;
  }
}

TEST_F(GraphsQt, ToggleThreeDGivesTheBarsADropShadow) {
  plat::TComponent owner;
  auto* chart = new plat::TChart(&owner);
  chart->SetBounds(0, 0, 500, 300);
  chart->SetLegend({false, plat::laTop});
  chart->LeftAxis().SetMinMax(0, 10);
  auto* bars = new plat::TBarSeries(&owner);
  bars->SetSeriesColor(plat::clBlue);
  bars->SetParentChart(chart);
  bars->Add(5);
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(*chart, nullptr));
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  Settle();
  const plat::TRect r = bars->BarBounds(0, chart->ChartRect());
  const QPoint beside(r.Right + 2, (r.Top + r.Bottom) / 2);
  EXPECT_EQ(w->grab().toImage().pixelColor(Centre(r)), QColor(0, 0, 255));
  EXPECT_EQ(w->grab().toImage().pixelColor(beside), QColor(255, 255, 255));
  chart->SetView3D(true);
  Settle();
  const QColor shadow = w->grab().toImage().pixelColor(beside);
  EXPECT_LT(shadow.value(), 200) << shadow.name().toStdString();
  EXPECT_EQ(shadow.red(), shadow.blue());  // grey, not the bar's blue
}

TEST_F(GraphsQt, OneMarkWithAnArrowWhereTheMarkTextIsNotEmpty) {
  plat::TComponent owner;
  auto* chart = new plat::TChart(&owner);
  chart->SetBounds(0, 0, 500, 300);
  chart->LeftAxis().SetMinMax(0, 10);
  auto* line = new plat::TFastLineSeries(&owner);
  line->SetParentChart(chart);
  for (int i = 0; i < 5; ++i) line->Add(5);
  line->Marks.Visible = true;
  line->Marks.ArrowLength = 20;
  int asked = 0;
  std::string text = "Cell 3";
  line->OnGetMarkText = [&](plat::TChartSeries*, int i, std::string& t) {
    ++asked;
    t = i == 2 ? text : "";
  };
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(*chart, nullptr));
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  Settle();
  EXPECT_GE(asked, 5);
  auto markPixels = [&] {
    const QImage shot = w->grab().toImage();
    int n = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) n += shot.pixelColor(x, y) == QColor(255, 255, 225);
    return n;
  };
  const int one = markPixels();
  EXPECT_GT(one, 100);
  // The box stands above the point, over the arrow's length.
  const plat::TRect plot = chart->ChartRect();
  const QImage shot = w->grab().toImage();
  const int x = static_cast<int>(line->CalcXPos(2, plot)), y = static_cast<int>(line->CalcYPos(2, plot));
  EXPECT_EQ(shot.pixelColor(x + 1, y - 20 - 8), QColor(255, 255, 225));
  text.clear();
  line->Repaint();
  Settle();
  EXPECT_EQ(markPixels(), 0);
}

// ---------------------------------------------------------------------------------------------
// The PDF printer

class GraphsPrint : public GraphsQt {
 protected:
  static std::filesystem::path Folder() { return qmtest::BinaryDir() / "ui-prints"; }
  static std::filesystem::path Pdf(const std::string& title) {
    std::string name = title;
    std::replace(name.begin(), name.end(), '/', '_');
    return Folder() / (name + ".pdf");
  }
  static std::string Info(const std::filesystem::path& pdf, const std::string& field) {
    const auto r = qmtest::Run("pdfinfo " + qmtest::ShellQuote(pdf.string()) + " | grep '^" + field + ":'");
    std::string v = r.output.substr(r.output.find(':') + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  static bool Landscape(const std::filesystem::path& pdf) {
    const std::string size = Info(pdf, "Page size");
    return std::stod(size) > std::stod(size.substr(size.find('x') + 1));
  }
  // Pixels of exactly one colour on the first page, rendered by pdftoppm.
  static int Count(const std::filesystem::path& pdf, QColor colour) {
    const std::filesystem::path png = pdf.parent_path() / (pdf.stem().string() + "-page");
    const auto r = qmtest::Run("pdftoppm -png -r 40 -singlefile " + qmtest::ShellQuote(pdf.string()) + " " +
                               qmtest::ShellQuote(png.string()));
    EXPECT_EQ(r.exitCode, 0);
    QImage image(QString::fromStdString(png.string() + ".png"));
    std::filesystem::remove(png.string() + ".png");
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == colour;
    return n;
  }
  qmtest::ScopedEnv pdf{"QUELLMARK_PRINT_TO_PDF", Folder().string()};
};

TEST_F(GraphsPrint, AllGraphsOfACellGraphAreFourLandscapeJobsAndTheWindowOnePage) {
  QM_REQUIRE_TOOL("pdfinfo");
  QM_REQUIRE_TOOL("pdftoppm");
  TFrm_VZGraph f(nullptr);
  ASSERT_TRUE(f.PlotCellGraph(&model.Cell(0, 0, 0), model.grid.get()));
  ShowForm(f);
  std::vector<std::filesystem::path> files;
  for (plat::TChart* chart : f.fCharts) files.push_back(Pdf(f.Caption() + " - " + chart->Title().Text));
  files.push_back(Pdf(f.Caption()));
  for (const auto& file : files) std::filesystem::remove(file);
  f.mnuPrintAll->Click();
  f.Printform->Click();
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(std::filesystem::exists(files[i])) << files[i];
    EXPECT_EQ(Info(files[i], "Pages"), "1") << files[i];
    EXPECT_TRUE(Landscape(files[i])) << files[i];
    // In the order of fCharts.
    if (i > 0 && i < 4) {
      EXPECT_LE(std::filesystem::last_write_time(files[i - 1]), std::filesystem::last_write_time(files[i]));
    }
  }
  EXPECT_NE(Info(files[1], "Title").find("Voltage only"), std::string::npos);
  // The voltage job shows the blue bar; the ohmic job has blue only in its title.
  const int voltage = Count(files[1], QColor(0, 0, 255)), ohmic = Count(files[2], QColor(0, 0, 255));
  EXPECT_GT(voltage, 2000);
  EXPECT_LT(ohmic, 200);
  f.Hide();
}

TEST_F(GraphsPrint, TheAlarmGraphsHighLimitsPrintYellow) {
  QM_REQUIRE_TOOL("pdftoppm");
  TfrmGraphAlarms f(nullptr);
  ASSERT_TRUE(f.PlotAlarms(nullptr, "VoltageGroup"));
  ShowForm(f);
  const std::filesystem::path high = Pdf(f.Caption() + " - " + f.chartHigh->Title().Text);
  const std::filesystem::path low = Pdf(f.Caption() + " - " + f.chartLow->Title().Text);
  std::filesystem::remove(high);
  std::filesystem::remove(low);
  f.mnuPrintAll->Click();
  ASSERT_TRUE(std::filesystem::exists(high));
  EXPECT_GT(Count(high, QColor(255, 255, 0)), 200);
  EXPECT_GT(Count(low, QColor(0, 0, 255)), 200);
  EXPECT_EQ(Count(low, QColor(255, 255, 0)), 0);
  f.Hide();
}

