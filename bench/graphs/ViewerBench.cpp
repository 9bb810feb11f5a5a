// The history viewer as the operator meets it (offscreen, its window at 1011 x 600), on files the
// program writes: the discharge file of a day at one-second steps (86,400 data sets of five cells,
// a clamp and a probe) and the daily file of such a day, each opened to its first picture; the
// clicks on the day's discharge (the time scale ticked and unticked, another cell, every cell, the
// currents, bars, the series' names, the mouse across the chart, undo zoom); and a year of history
// of 998 cells opened, then with every date and every cell shown. Beside them Qt Charts alone
// draws the same day (five QLineSeries of 86,400 points) to its first picture, and a quarter of the
// day shows how each open grows with the points (in proportion: about 4).
//
// The counter "longest_ms" is the window's longest answer: the longest time the window's thread did
// not come back to its event loop (a 1 ms heartbeat measures it) while the benchmark ran; a window
// answers the operator within that. Goals: a day opens within a second, a year within two, and no
// click keeps the window longer than a tenth of a second.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QElapsedTimer>
#include <QLineSeries>
#include <QPixmap>
#include <QTimer>
#include <QValueAxis>
#include <QtTest/QTest>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "bench/graphs/GraphBenchMain.h"
#include "core/files/tests/GridTestData.h"
#include "graphs/history.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/QmChartView.h"
#include "graphs/tests/DayFileTestData.h"
#include "platform/Dialogs.h"
#include "platform/MainThreadCall.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

// The longest time between two turns of the window thread's event loop.
class Heartbeat {
 public:
  Heartbeat() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Beat(); });
    timer_.start();
  }
  void Reset() {
    longest_ = 0;
    clock_.start();
  }
  double LongestMs() {
    Beat();
    return static_cast<double>(longest_) / 1e6;
  }

 private:
  void Beat() {
    const qint64 gap = clock_.nsecsElapsed();
    if (gap > longest_) longest_ = gap;
    clock_.start();
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

struct Files {
  Files() {
    const std::filesystem::path folder = qmbench::BenchFolder("qm-bench-viewer-");
    for (const auto& [name, sets] : {std::pair{"day", dayfile::kDay}, std::pair{"quarter", dayfile::kDay / 4}}) {
      std::filesystem::create_directories(folder / name);
      discharge[name] = dayfile::WriteDischarge(folder / name, sets);
      daily[name] = dayfile::WriteDaily(folder / name, sets);
    }
    year = folder / "year";
    std::filesystem::create_directories(year);
    TQMDataGrid g;
    gridtest::FillHistory(g, 998, 365);
    g.WriteToFile((year / "history2019.his").string());
  }
  std::map<std::string, std::string> discharge, daily;
  std::filesystem::path year;
};

// The viewer's world: the main thread's queue the loading threads hand their results to, boxes
// answered, the heartbeat.
struct World {
  World() {
    plat::SetDialogs(&dialogs);
    plat::SetMainWindow(queue);
  }
  void Pump() {
    QApplication::processEvents();
    queue->WaitAndProcess(1);
  }
  void Settle(TFrm_history& aForm) {
    do Pump();
    while (!aForm.Enabled() || aForm.fLoadingData);
    for (int i = 0; i < 3; ++i) Pump();
  }
  // The viewer on a file (or a folder of history), shown and settled, its chart drawn once.
  std::unique_ptr<TFrm_history> Open(const std::string& aFile, bool aFolder) {
    auto form = std::make_unique<TFrm_history>(nullptr);
    if (aFolder)
      form->ViewHistoryFolder(aFile, 0, "");
    else
      form->ViewFile(aFile);
    form->Show();
    QWidget* view = plat::qt::FormView(*form);
    view->resize(1011, 600);
    Settle(*form);
    Picture(*form);
    return form;
  }
  void Picture(TFrm_history& aForm) {
    auto* chart = static_cast<graphsqt::QmChartView*>(uiqt::FindControlWidget(plat::qt::FormView(aForm), aForm.Chart));
    chart->Sync();
    const QPixmap picture = chart->grab();
    benchmark::DoNotOptimize(picture.cacheKey());
  }

  std::shared_ptr<plat::MessageQueue> queue =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::ScriptedDialogs dialogs;
  Heartbeat heartbeat;
};

Files& TheFiles() {
  static Files* f = new Files();
  return *f;
}
World& TheWorld() {
  TheFiles();  // first: the recorder's model sets a main window of its own
  static World* w = new World();  // lives to the end: Qt's objects go with the application
  return *w;
}

void Open(benchmark::State& state, const std::string& aFile, bool aFolder) {
  World& w = TheWorld();
  double longest = 0;
  for (auto _ : state) {
    w.heartbeat.Reset();
    auto form = w.Open(aFile, aFolder);
    longest = std::max(longest, w.heartbeat.LongestMs());
    state.PauseTiming();
    form.reset();
    for (int i = 0; i < 3; ++i) w.Pump();
    state.ResumeTiming();
  }
  state.counters["longest_ms"] = longest;
}

void BM_OpenDischarge(benchmark::State& state, const char* aSize) { Open(state, TheFiles().discharge[aSize], false); }
void BM_OpenDaily(benchmark::State& state, const char* aSize) { Open(state, TheFiles().daily[aSize], false); }
BENCHMARK_CAPTURE(BM_OpenDischarge, day, "day")->Name("OpenDischarge/day")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_OpenDischarge, quarter, "quarter")->Name("OpenDischarge/quarter")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_OpenDaily, day, "day")->Name("OpenDaily/day")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_OpenDaily, quarter, "quarter")->Name("OpenDaily/quarter")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenYear(benchmark::State& state) { Open(state, TheFiles().year.string(), true); }
BENCHMARK(BM_OpenYear)->Name("OpenYear")->Unit(benchmark::kMillisecond)->Iterations(3);

// A year with every date and every cell shown: the dates' "Show all", then the cells' "Show all".
void BM_YearEveryCell(benchmark::State& state) {
  World& w = TheWorld();
  double longest = 0;
  int64_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto form = w.Open(TheFiles().year.string(), true);
    state.ResumeTiming();
    w.heartbeat.Reset();
    form->LblShowAll->Click();
    w.Settle(*form);
    form->mnuShowAll->Click();
    w.Settle(*form);
    w.Picture(*form);
    longest = std::max(longest, w.heartbeat.LongestMs());
    state.PauseTiming();
    points = 0;
    for (int i = 0; i < form->Chart->SeriesCount(); ++i) points += form->Chart->Series(i)->Count();
    form.reset();
    for (int i = 0; i < 3; ++i) w.Pump();
    state.ResumeTiming();
  }
  state.counters["longest_ms"] = longest;
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_YearEveryCell)->Name("YearEveryCell")->Unit(benchmark::kMillisecond)->Iterations(2);

// Each click on the day's discharge, on one open viewer, to its next picture.
struct Click {
  const char* name;
  std::function<void(TFrm_history&)> run;
};
const std::vector<Click>& Clicks() {
  static const std::vector<Click> clicks = {
      {"TimeScale", [](TFrm_history& f) { f.cbTimeScaleX->Toggle(); }},
      {"AnotherCell", [](TFrm_history& f) { f.Lstb_cells->ClickItem(2); }},
      {"EveryCell", [](TFrm_history& f) { f.mnuShowAll->Click(); }},
      {"Currents", [](TFrm_history& f) { f.RadioCurrent->SetChecked(true); }},
      {"Voltages", [](TFrm_history& f) { f.RadioVoltage->SetChecked(true); }},
      {"Bars", [](TFrm_history& f) { f.mnuToggleLineBar->Click(); }},
      {"Names", [](TFrm_history& f) { f.mnuShowMarkers->Click(); }},
      {"MouseAcross",
       [](TFrm_history& f) {
         QWidget* chart =
             static_cast<QAbstractScrollArea*>(uiqt::FindControlWidget(plat::qt::FormView(f), f.Chart))->viewport();
         const plat::TRect r = f.Chart->ChartRect();
         for (int x = r.Left; x < r.Right; x += 40) QTest::mouseMove(chart, QPoint(x, (r.Top + r.Bottom) / 2));
       }},
      {"UndoZoom", [](TFrm_history& f) { f.mnuUndoZoom->Click(); }},
  };
  return clicks;
}

void BM_Click(benchmark::State& state, size_t aClick) {
  World& w = TheWorld();
  static TFrm_history* form = nullptr;  // lives to the end, as the world
  if (!form) form = w.Open(TheFiles().discharge["day"], false).release();
  double longest = 0;
  for (auto _ : state) {
    w.heartbeat.Reset();
    Clicks()[aClick].run(*form);
    w.Settle(*form);
    w.Picture(*form);
    longest = std::max(longest, w.heartbeat.LongestMs());
  }
  state.counters["longest_ms"] = longest;
}

// Qt Charts alone: five lines of a day's 86,400 points each, a value axis under and beside them,
// to the first picture of a 1011 x 600 view.
void BM_QtChartsDay(benchmark::State& state, int aPoints) {
  TheWorld();
  std::vector<QList<QPointF>> lines(dayfile::kCells);
  for (int c = 0; c < dayfile::kCells; ++c)
    for (int k = 0; k < aPoints; ++k) lines[static_cast<size_t>(c)].append(QPointF(k, dayfile::Voltage(c, k)));
  double longest = 0;
  for (auto _ : state) {
    TheWorld().heartbeat.Reset();
    auto* chart = new QChart();
    auto* x = new QValueAxis();
    auto* y = new QValueAxis();
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    x->setRange(0, aPoints);
    y->setRange(0, 5.2);
    for (const QList<QPointF>& points : lines) {
      auto* s = new QLineSeries();
      chart->addSeries(s);
      s->attachAxis(x);
      s->attachAxis(y);
      s->replace(points);
    }
    QChartView view(chart);
    view.resize(1011, 600);
    view.show();
    QApplication::processEvents();
    const QPixmap picture = view.grab();
    benchmark::DoNotOptimize(picture.cacheKey());
    longest = std::max(longest, TheWorld().heartbeat.LongestMs());
  }
  state.counters["longest_ms"] = longest;
}
BENCHMARK_CAPTURE(BM_QtChartsDay, day, dayfile::kDay)->Name("QtChartsDay/day")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_QtChartsDay, quarter, dayfile::kDay / 4)
    ->Name("QtChartsDay/quarter")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::RunGraphBench(
      argc, argv, {{"a day's first picture", "OpenDischarge/day/iterations:3", "QtChartsDay/day/iterations:3"}},
      {{"discharge, x4 points", "OpenDischarge/quarter/iterations:3", "OpenDischarge/day/iterations:3", 4},
       {"daily, x4 points", "OpenDaily/quarter/iterations:3", "OpenDaily/day/iterations:3", 4},
       {"Qt Charts, x4 points", "QtChartsDay/quarter/iterations:3", "QtChartsDay/day/iterations:3", 4}},
      [] {
        for (size_t i = 0; i < Clicks().size(); ++i)
          benchmark::RegisterBenchmark((std::string("DayClick/") + Clicks()[i].name).c_str(), BM_Click, i)
              ->Unit(benchmark::kMillisecond)
              ->Iterations(4);
      });
}
