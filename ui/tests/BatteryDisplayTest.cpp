// The battery display: the shape of the cell grid, the boxes of one string for the size of the
// system page control, and the order in which the strings are laid out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/UiServices.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "ui/Batt_display_type.h"
#include "ui/tests/UiTestSupport.h"

using plat::TRect;

namespace {

TEST(CalcCellGrid, ShapesForAPageOf685By284) {
  struct Case {
    int cells, rows, cols;
  };
  const Case cases[] = {
      {1, 1, 1},   {8, 1, 8},    {9, 1, 9},     {10, 2, 5},    {11, 3, 4},     {24, 2, 12},
      {60, 3, 20}, {100, 4, 25}, {600, 16, 38}, {1000, 20, 50}, {240, 10, 24},
  };
  for (const Case& c : cases) {
    int rows = -1, cols = -1;
    TBattery_display::CalcCellGrid(c.cells, 20, 25, 685, 284, rows, cols);
    EXPECT_EQ(rows, c.rows) << c.cells << " cells";
    EXPECT_EQ(cols, c.cols) << c.cells << " cells";
    EXPECT_GE(rows * cols, c.cells);
  }
}

TEST(CalcCellGrid, NoCellsAndPagesTooSmallForTheirMargins) {
  int rows = -1, cols = -1;
  TBattery_display::CalcCellGrid(0, 20, 25, 685, 284, rows, cols);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 0);
  // A page far taller than wide: no row count up to 20 gives wide boxes. Rows stop at the number
  // of cells instead of going on to rows without cells (a division by zero columns).
  for (int n = 10; n <= 19; ++n) {
    TBattery_display::CalcCellGrid(n, 20, 25, 1, 1000, rows, cols);
    EXPECT_LE(rows, n) << n;
    EXPECT_GE(cols, 1) << n;
    EXPECT_GE(rows * cols, n) << n;
  }
  TBattery_display::CalcCellGrid(13, 20, 25, 1, 1000, rows, cols);
  EXPECT_EQ(rows, 13);
  EXPECT_EQ(cols, 1);
  // A page under 22 x 70 has no usable area at all; the shape is still found.
  TBattery_display::CalcCellGrid(11, 20, 25, -12, -60, rows, cols);
  EXPECT_GE(rows * cols, 11);
}

// One battery with strings of the given cell counts, the batteries on a system page control.
class DisplayTest : public ::testing::Test {
 protected:
  static std::vector<systest::Row> Rows(const std::vector<std::vector<int>>& batteries) {
    std::vector<systest::Row> rows{systest::UnitRow(1)};
    int dcm = 0;
    for (size_t b = 0; b < batteries.size(); ++b)
      for (size_t s = 0; s < batteries[b].size(); ++s) {
        for (int c = 0; c < batteries[b][s]; ++c) {
          if (c % 4 == 0) ++dcm;
          rows.push_back(systest::CellRow(1, dcm, c % 4 + 1, static_cast<int>(b) + 1, static_cast<int>(s) + 1, c + 1));
        }
      }
    return rows;
  }
  void Build(const std::vector<std::vector<int>>& batteries) {
    model = std::make_unique<systest::Model>(Rows(batteries));
    model->Build();
    for (int b = 0; b < model->S().BatteryCount(); ++b) {
      model->Battery(b).SetPageControl(&pc);
      model->Battery(b).ChildPageControl->SetActivePageIndex(0);
    }
    pc.SetActivePageIndex(0);
  }
  std::vector<TRect> Boxes(int b, int s) {
    std::vector<TRect> out;
    for (int c = 0; c < model->S().GetCellCount(b, s); ++c) out.push_back(model->Cell(b, s, c).BoundsRect());
    return out;
  }

  TQMSystemPageControl pc{nullptr};
  std::unique_ptr<systest::Model> model;
  TBattery_display display{&pc};
};

TEST_F(DisplayTest, BoxesFillTheUsableAreaRowByRow) {
  Build({{9, 10}});
  pc.SetBounds(0, 0, 685 + 22, 284 + 70);
  display.DrawBatteries(model->S());
  // 9 cells: one row of boxes W / 9 - 7 wide and H - 7 high.
  const auto nine = Boxes(0, 0);
  ASSERT_EQ(nine.size(), 9u);
  for (int c = 0; c < 9; ++c) EXPECT_EQ(nine[c], TRect::Bounds(76 * c, 0, 69, 277)) << c;
  // 10 cells: two rows of five, 130 x 135, the second row 142 down.
  const auto ten = Boxes(0, 1);
  for (int c = 0; c < 10; ++c) EXPECT_EQ(ten[c], TRect::Bounds(137 * (c % 5), 142 * (c / 5), 130, 135)) << c;
  EXPECT_EQ(display.FNumber_cells_per_row, 5);
  for (int c = 0; c < 10; ++c) EXPECT_TRUE(model->Cell(0, 1, c).Visible());

  // A smaller window: every box shrinks with W / cols - 7.
  pc.SetBounds(0, 0, 350 + 22, 200 + 70);
  display.DrawBatteries(model->S());
  EXPECT_EQ(Boxes(0, 0)[1], TRect::Bounds(39, 0, 32, 193));
  EXPECT_EQ(Boxes(0, 1)[6], TRect::Bounds(70, 100, 63, 93));
}

TEST_F(DisplayTest, TinyPagesGetBoxesOfAPixel) {
  Build({{10}});
  pc.SetBounds(0, 0, 30, 80);  // usable 8 x 10
  display.DrawBatteries(model->S());
  const auto boxes = Boxes(0, 0);
  for (int c = 0; c < 10; ++c) EXPECT_EQ(boxes[c], TRect::Bounds(8 * (c % 5), 8 * (c / 5), 1, 1)) << c;
  pc.SetBounds(0, 0, 10, 10);  // no usable area at all
  display.DrawBatteries(model->S());
  for (const TRect& r : Boxes(0, 0)) EXPECT_EQ(r.Width(), 1);
}

TEST_F(DisplayTest, StringOnScreenIsArrangedFirstAndStringsWithoutCellsAreSkipped) {
  Build({{4, 2}, {3}});
  pc.SetBounds(0, 0, 707, 354);
  pc.SetActivePageIndex(1);
  std::vector<std::string> order;
  struct Watch final : plat::IControlObserver {
    std::vector<std::string>* order;
    std::string name;
    void ControlChanged(plat::TControlBase& c, unsigned what) override {
      if ((what & plat::chVisible) && !c.Visible()) order->push_back(name);
    }
    void ControlDestroying(plat::TControlBase&) override {}
  };
  std::vector<std::unique_ptr<Watch>> watches;
  for (auto [b, s] : {std::pair{0, 0}, {0, 1}, {1, 0}}) {
    auto w = std::make_unique<Watch>();
    w->order = &order;
    w->name = std::to_string(b + 1) + "." + std::to_string(s + 1);
    model->String(b, s).AddObserver(w.get());
    watches.push_back(std::move(w));
  }
  display.DrawBatteries(model->S());
  EXPECT_EQ(order, (std::vector<std::string>{"2.1", "1.1", "1.2"}));
  const std::pair<int, int> strings[] = {{0, 0}, {0, 1}, {1, 0}};
  for (size_t i = 0; i < watches.size(); ++i) {
    TBattery_string& string = model->String(strings[i].first, strings[i].second);
    EXPECT_TRUE(string.Visible());
    string.RemoveObserver(watches[i].get());
  }

  // No battery: nothing happens.
  TQMSystem empty;
  display.DrawBatteries(empty);
}

}  // namespace
