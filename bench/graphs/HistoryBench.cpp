// The history viewer on the ten-year folder of bench/files (offscreen): the voltages of 274 cells
// over every date (274 x 3,650 = 1,000,100 points) read into point lists (Load), the series made
// and each filled with one replace (Fill, the viewer's LoadingDone), the chart drawn for the first
// time (FirstPaint, QWidget::grab of the chart's view), against one cell's 3,650 points appended
// one by one to a shown QLineSeries (AppendOneCell) and gnuplot drawing the same million points
// from CSV into a 1011 x 600 pngcairo picture. Goals: Load under 2 s, Fill under 100 ms,
// FirstPaint under 1 s and faster than gnuplot.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPixmap>
#include <QValueAxis>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/graphs/GraphBenchMain.h"
#include "bench/files/HistoryFolder.h"
#include "core/files/uDataFile.h"
#include "graphs/history.h"
#include "graphs/qt/GraphViews.h"
#include "platform/Dialogs.h"
#include "platform/MainThreadCall.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

constexpr int kChannels = 274;

// The viewer on the folder, the plan of 274 cells' voltages and the points read once.
struct Viewer {
  Viewer() {
    plat::SetMainWindow(queue);
    plat::SetDialogs(&dialogs);
    form = std::make_unique<TFrm_history>(nullptr);
    form->ViewHistoryFolder(qmbench::TenYearFolder().folder.string(), 0, "");
    Settle();
    TDataFile* newest = form->NewestFile();
    plan.resize(static_cast<size_t>(newest->Channels().Count()));
    int planned = 0;
    for (int i = 0; i < newest->Channels().Count() && planned < kChannels; ++i) {
      TGridChannel* c = newest->Channels()[i];
      if (!c || !c->Abilities().Contains(gtVoltage)) continue;
      plan[static_cast<size_t>(i)] = {c, {gtVoltage}, true, nullptr, false};
      ++planned;
    }
    loaded = Load();
  }
  void Settle() {
    while (!form->Enabled() || form->fLoadingData) queue->WaitAndProcess(10);
    queue->ProcessMessages();
  }
  // A load of every date of the range (as the viewer starts it, null dates included).
  std::unique_ptr<TLoadingThread> Thread() const {
    auto t = std::make_unique<TLoadingThread>();
    t->Plan = plan;
    t->DateRange = form->fDateRange;
    t->FromDate = form->fDateRange->StartDate();
    t->ToDate = form->fDateRange->EndDate() + 0.99999;
    t->AddNullDates = true;
    return t;
  }
  std::vector<TLoadedSeries> Load() const {
    auto t = Thread();
    t->LoadHistory();
    return std::move(t->Loaded);
  }
  // The series made from the points read, shown: LoadingDone with every planned cell selected.
  void Fill() {
    form->NewestFile()->Batteries().FreeAllSeries();
    auto t = Thread();
    t->Loaded = loaded;
    for (int i = 0; i < form->Lstb_cells->Count(); ++i) form->Lstb_cells->SetSelected(i, i < kChannels);
    form->fLoadingThread = std::move(t);
    form->fLoadingData = true;
    form->LoadingDone(nullptr);
  }
  int64_t Points() const {
    int64_t n = 0;
    for (const auto& l : loaded) n += l.Points.Count();
    return n;
  }

  std::shared_ptr<plat::MessageQueue> queue =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::ScriptedDialogs dialogs;
  std::unique_ptr<TFrm_history> form;
  std::vector<TLoadPlanRow> plan;
  std::vector<TLoadedSeries> loaded;
};

Viewer& TheViewer() {
  static Viewer* v = new Viewer();  // lives to the end: Qt's objects go with the application
  return *v;
}

void BM_Load(benchmark::State& state) {
  Viewer& v = TheViewer();
  int64_t points = 0;
  for (auto _ : state) {
    auto loaded = v.Load();
    points = 0;
    for (const auto& l : loaded) points += l.Points.Count();
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["series"] = static_cast<double>(v.loaded.size());
}
BENCHMARK(BM_Load)->Name("Load")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Fill(benchmark::State& state) {
  Viewer& v = TheViewer();
  for (auto _ : state) {
    state.PauseTiming();
    v.form->NewestFile()->Batteries().FreeAllSeries();
    state.ResumeTiming();
    v.Fill();
  }
  state.counters["series"] = static_cast<double>(v.form->Chart->SeriesCount());
}
BENCHMARK(BM_Fill)->Name("Fill")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstPaint(benchmark::State& state) {
  Viewer& v = TheViewer();
  v.Fill();
  for (auto _ : state) {
    std::unique_ptr<QWidget> view(uiqt::CreateControlWidget(*v.form->Chart, nullptr));
    view->resize(1011, 600);
    view->show();
    QApplication::processEvents();
    const QPixmap picture = view->grab();
    benchmark::DoNotOptimize(picture.cacheKey());
  }
  state.counters["points"] = static_cast<double>(v.Points());
}
BENCHMARK(BM_FirstPaint)->Name("FirstPaint")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppendOneCell(benchmark::State& state) {
  Viewer& v = TheViewer();
  const plat::TChartPoints& cell = v.loaded.front().Points;
  for (auto _ : state) {
    auto* chart = new QChart();
    auto* series = new QLineSeries();
    chart->addSeries(series);
    auto* x = new QValueAxis();
    auto* y = new QValueAxis();
    x->setRange(cell.X(0), cell.X(cell.Count() - 1));
    y->setRange(0, 5);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    QChartView view(chart);
    view.resize(1011, 600);
    view.show();
    QApplication::processEvents();
    for (int i = 0; i < cell.Count(); ++i) {
      series->append(cell.X(i), cell.Y(i));
      QApplication::processEvents();
    }
    benchmark::DoNotOptimize(series->count());
  }
  state.counters["points"] = static_cast<double>(cell.Count());
}
BENCHMARK(BM_AppendOneCell)->Name("AppendOneCell")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_gnuplot(benchmark::State& state) {
  Viewer& v = TheViewer();
  if (std::system("command -v gnuplot > /dev/null 2>&1") != 0) {
    state.SkipWithError("gnuplot not found (scripts/install-deps installs gnuplot-nox)");
    return;
  }
  // The same points as CSV: the day, then one column per cell (an empty field for a gap).
  const std::filesystem::path csv = qmbench::BenchFolder("qm-bench-history-") / "points.csv";
  const std::filesystem::path png = qmbench::BenchFolder("qm-bench-history-") / "points.png";
  {
    std::ofstream out(csv);
    const plat::TChartPoints& first = v.loaded.front().Points;
    char buf[32];
    for (int i = 0; i < first.Count(); ++i) {
      std::snprintf(buf, sizeof buf, "%.0f", first.X(i));
      out << buf;
      for (const auto& l : v.loaded) {
        out << ',';
        if (i < l.Points.Count() && !l.Points.IsNull(i)) {
          std::snprintf(buf, sizeof buf, "%.3f", l.Points.Y(i));
          out << buf;
        }
      }
      out << '\n';
    }
  }
  const std::string cmd = "gnuplot -e \"set terminal pngcairo size 1011,600; set output '" + png.string() +
                          "'; set datafile separator ','; set datafile missing ''; unset key; plot for [i=2:" +
                          std::to_string(v.loaded.size() + 1) + "] '" + csv.string() +
                          "' using 1:i with lines lc rgb 'blue'\"";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gnuplot failed");
  state.counters["points"] = static_cast<double>(v.Points());
}
BENCHMARK(BM_gnuplot)->Name("gnuplot")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::RunGraphBench(argc, argv, {{"first paint, 1 M points", "FirstPaint/iterations:3", "gnuplot/iterations:1"}});
}
