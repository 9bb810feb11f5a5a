/*
 * Works out a grid shape from the cell count and the page size, then moves each string's cell
 * panels into it. DrawBatteries holds the model's read guard while it walks the strings, and
 * LayoutStringCells sizes the boxes with CalcCellGrid. The public layout fields hold the values of
 * the string arranged last.
 */
#include "ui/Batt_display_type.h"

#include <algorithm>
#include <cmath>

#include "core/base/UiServices.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"

void TBattery_display::CalcCellGrid(int N, int R, int P, int W, int H, int& aRows, int& aCols) {
  if (N <= 0) {
    aRows = aCols = 0;
    return;
  }
  if (N <= 9) {
    aRows = 1;
    aCols = N;
    return;
  }
  // A page smaller than its margins still gets a shape: the area counts as at least 1 x 1.
  const double ratio = static_cast<double>(std::max(W, 1)) / static_cast<double>(std::max(H, 1));
  // More rows than cells would leave rows without a cell (and divide by no columns).
  const int last = std::max(2, std::min(R, N));
  // For 60 cells on a square area, 2 rows would need 30 per row, above 25, so 3 rows of 20 are
  // taken. For 23 cells with W twice H nothing divides evenly; at k = 4, 4 / 5 * 2 = 1.6 ends the
  // search with 4 rows of 6 columns.
  int k = 2;
  for (;; ++k) {
    const int perRow = N / k;
    if (N % k == 0 && perRow < P + 1 && k < perRow) break;
    if (static_cast<double>(k) / perRow * ratio > 1) break;
    if (k >= last) break;
  }
  aRows = k;
  aCols = N / k + (N % k != 0 ? 1 : 0);
}

// Reads the page control without a check, so one must be set. DrawBatteries makes sure of that and
// holds the read guard.
void TBattery_display::LayoutStringCells(TBattery_string& aString) {
  const int W = fSystemPageControl->Width() - kMarginWidth;
  const int H = fSystemPageControl->Height() - kMarginHeight;
  const int N = aString.CellCount();
  if (N <= 0) return;
  int rows = 0, cols = 0;
  CalcCellGrid(N, kMaxRows, kMaxPerRow, W, H, rows, cols);
  FNumber_cells_per_row = cols;
  // Boxes of at least a pixel, however small the page.
  FCell_width = std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(W) / cols - kGap)));
  FCell_height = std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(H) / rows - kGap)));
  FCell_top = 0;

  aString.SetVisible(false);
  int c = 0;
  for (int i = 0; i < N; ++i) {
    TCell_panel* cell = aString.GetCells(i);
    // A missing cell takes no place in the grid; the next one moves up.
    if (!cell) continue;
    cell->SetBounds((FCell_width + kGap) * c, FCell_top, FCell_width, FCell_height);
    cell->SetVisible(true);
    if (++c == cols) {
      c = 0;
      FCell_top += FCell_height + kGap;
    }
  }
  aString.SetVisible(true);
}

void TBattery_display::DrawBatteries(const TQMSystem& aSystem) {
  if (!fSystemPageControl) return;
  TModelReadGuard guard;
  const TBatteryList& batteries = aSystem.Batteries();
  if (batteries.Count() == 0) return;
  const int activeBattery = fSystemPageControl->ActivePageIndex();
  const auto visible = [&](int b, const TBattery& battery, int s) {
    return b == activeBattery && battery.ChildPageControl && s == battery.ChildPageControl->ActivePageIndex();
  };
  // The first pass takes the string on screen, the second all the others, so each is laid out
  // once.
  for (int pass = 0; pass < 2; ++pass) {
    for (int b = 0; b < batteries.Count(); ++b) {
      TBattery* battery = batteries.Items(b);
      for (int s = 0; s < battery->StringCount(); ++s)
        if (visible(b, *battery, s) == (pass == 0)) LayoutStringCells(*battery->Strings(s));
    }
  }
}
