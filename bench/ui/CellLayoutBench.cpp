// The battery display on Qt (offscreen): DrawBatteries over 2,000 cells (10 strings of 200) whose
// panels are shown by bound widgets, the visible string alone and all strings, beside a QGridLayout
// that arranges the same number of widgets for the same page sizes; and a 240-cell string
// repainted (its panels' own drawing) beside 240 QFrames. Each iteration alternates between two
// window sizes, so every box moves. Goals: 16 ms for the visible string, 100 ms for all, and not
// slower than Qt's layout and frames.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QStackedWidget>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/BenchRatios.h"
#include "core/base/UiServices.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "platform/qt/QtFormKit.h"
#include "ui/Batt_display_type.h"
#include "ui/StatusImages.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

constexpr int kStrings = 10, kCells = 200;
constexpr int kSmall[] = {800, 500}, kLarge[] = {1000, 650};

// One battery of ten strings of 200 cells, each string on a control unit of its own.
std::vector<systest::Row> Rows(int strings, int cells) {
  std::vector<systest::Row> rows;
  for (int s = 1; s <= strings; ++s) {
    rows.push_back(systest::UnitRow(s));
    for (int c = 0; c < cells; ++c) rows.push_back(systest::CellRow(s, c / 4 + 1, c % 4 + 1, 1, s, c + 1));
  }
  return rows;
}

// The model on a system page control, shown by bound widgets.
struct Display {
  explicit Display(int strings, int cells) : model(Rows(strings, cells)) {
    model.Build();
    pc.SetTabWidth(50);
    pc.SetBounds(0, 0, kSmall[0], kSmall[1]);
    TBattery& battery = model.Battery(0);
    battery.SetPageControl(&pc);
    battery.ChildPageControl->SetBounds(0, 0, pc.Width(), pc.Height());
    battery.ChildPageControl->SetAnchors(plat::akAllSides);
    battery.ChildPageControl->SetActivePageIndex(0);
    pc.SetActivePageIndex(0);
    view.reset(uiqt::CreateControlWidget(pc, nullptr));
    view->resize(pc.Width(), pc.Height());
    view->show();
    display.DrawBatteries(model.S());
    QApplication::processEvents();
  }
  void Resize(int i) {
    const int* size = i % 2 ? kLarge : kSmall;
    pc.SetBounds(0, 0, size[0], size[1]);
  }
  systest::Model model;
  TQMSystemPageControl pc{nullptr};
  std::unique_ptr<QWidget> view;
  TBattery_display display{&pc};
};

void BM_DrawBatteries_All(benchmark::State& state) {
  Display d(kStrings, kCells);
  int i = 0;
  for (auto _ : state) {
    d.Resize(++i);
    d.display.DrawBatteries(d.model.S());
  }
  state.SetItemsProcessed(state.iterations() * kStrings * kCells);
}
BENCHMARK(BM_DrawBatteries_All)->Name("DrawBatteries/all")->Unit(benchmark::kMillisecond);

void BM_DrawBatteries_Visible(benchmark::State& state) {
  Display d(kStrings, kCells);
  TBattery_string& visible = d.model.String(0, 0);
  int i = 0;
  for (auto _ : state) {
    d.Resize(++i);
    d.display.LayoutStringCells(visible);
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_DrawBatteries_Visible)->Name("DrawBatteries/visible")->Unit(benchmark::kMillisecond);

// Qt's road: pages of QFrames in QGridLayouts (the same rows and columns), laid out again for the
// new size.
struct Grids {
  explicit Grids(int pages, int cells) {
    stack = std::make_unique<QStackedWidget>();
    int rows = 0, cols = 0;
    TBattery_display::CalcCellGrid(cells, 20, 25, kSmall[0] - 22, kSmall[1] - 70, rows, cols);
    for (int p = 0; p < pages; ++p) {
      auto* page = new QWidget;
      auto* grid = new QGridLayout(page);
      grid->setSpacing(TBattery_display::kGap);
      grid->setContentsMargins(0, 0, 0, 0);
      for (int c = 0; c < cells; ++c) {
        auto* frame = new QFrame;
        frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
        frame->setAutoFillBackground(true);
        grid->addWidget(frame, c / cols, c % cols);
      }
      layouts.push_back(grid);
      stack->addWidget(page);
    }
    stack->resize(kSmall[0], kSmall[1]);
    stack->show();
    QApplication::processEvents();
  }
  void Resize(int i, bool all) {
    const int* size = i % 2 ? kLarge : kSmall;
    const QRect r(0, 0, size[0] - 22, size[1] - 70);
    if (all)
      for (QGridLayout* g : layouts) g->setGeometry(r);
    else
      layouts.front()->setGeometry(r);
  }
  std::unique_ptr<QStackedWidget> stack;
  std::vector<QGridLayout*> layouts;
};

void BM_QGridLayout_All(benchmark::State& state) {
  Grids g(kStrings, kCells);
  int i = 0;
  for (auto _ : state) g.Resize(++i, true);
  state.SetItemsProcessed(state.iterations() * kStrings * kCells);
}
BENCHMARK(BM_QGridLayout_All)->Name("QGridLayout/all")->Unit(benchmark::kMillisecond);

void BM_QGridLayout_Visible(benchmark::State& state) {
  Grids g(kStrings, kCells);
  int i = 0;
  for (auto _ : state) g.Resize(++i, false);
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_QGridLayout_Visible)->Name("QGridLayout/visible")->Unit(benchmark::kMillisecond);

// A string of 240 cells painted into a picture: the panels' own drawing (bevel, fill, caption on
// two lines), beside 240 raised QFrames with a label each.
void BM_Repaint_Cells(benchmark::State& state) {
  Display d(1, 240);
  {
    TModelWriteGuard g;
    TBattery_string& s = d.model.String(0, 0);
    for (int c = 0; c < s.CellCount(); ++c) {
      s.GetCells(c)->SetVoltage(2.2, 1, 0);
      s.GetCells(c)->ApplyDisplay();
    }
  }
  QWidget* page = uiqt::FindControlWidget(d.view.get(), &d.model.String(0, 0));
  QPixmap target(page->size());
  for (auto _ : state) page->render(&target);
  state.SetItemsProcessed(state.iterations() * 240);
}
BENCHMARK(BM_Repaint_Cells)->Name("Repaint/cells240")->Unit(benchmark::kMillisecond);

void BM_Repaint_QFrames(benchmark::State& state) {
  Grids g(1, 240);
  QWidget* page = g.stack->widget(0);
  int c = 0;
  for (QFrame* f : page->findChildren<QFrame*>()) {
    QPalette p = f->palette();
    p.setColor(QPalette::Window, Qt::green);
    f->setPalette(p);
    auto* label = new QLabel(QString::number(++c) + "\n" + QString::number(c), f);
    label->move(2, 2);
  }
  g.Resize(0, false);
  QApplication::processEvents();
  QPixmap target(page->size());
  for (auto _ : state) page->render(&target);
  state.SetItemsProcessed(state.iterations() * 240);
}
BENCHMARK(BM_Repaint_QFrames)->Name("Repaint/QFrame240")->Unit(benchmark::kMillisecond);

// The offscreen platform's notice on every top-level resize says nothing about the figures.
void QuietHandler(QtMsgType aType, const QMessageLogContext& aContext, const QString& aText) {
  if (aText.contains(QLatin1String("propagateSizeHints"))) return;
  qt_message_output(aType, aContext, aText);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qInstallMessageHandler(&QuietHandler);
  QApplication app(argc, argv);
  plat::qt::InstallFormKit();
  uiqt::RegisterUiViews();
  const int result = qmbench::RunWithRatios(argc, argv,
                                            {{"layout, visible string", "DrawBatteries/visible", "QGridLayout/visible"},
                                             {"layout, all strings", "DrawBatteries/all", "QGridLayout/all"},
                                             {"repaint, 240 cells", "Repaint/cells240", "Repaint/QFrame240"}});
  plat::qt::UninstallFormKit();
  return result;
}
