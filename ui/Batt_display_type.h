#pragma once
// The battery display: arranges the cell panels of every string in a grid of equal boxes that fills
// the string's tab sheet, for the size of the main window's system page control. The main window
// calls DrawBatteries after the model was built and whenever its cell-drawing timer fires, so the
// cells follow the window's size; the string on screen is arranged first.
//
// Main thread. The lists of batteries, strings and cells are read under the model's read guard;
// only the panels' bounds and visibility change.

class TQMSystem;
class TQMSystemPageControl;
class TBattery_string;

class TBattery_display {
 public:
  // The gap between boxes, the margins the page control keeps, and the grid's limits.
  static constexpr int kGap = 7;
  static constexpr int kMarginWidth = 22;
  static constexpr int kMarginHeight = 70;
  static constexpr int kMaxRows = 20;
  static constexpr int kMaxPerRow = 25;

  explicit TBattery_display(TQMSystemPageControl* aPageControl) : fSystemPageControl(aPageControl) {}

  // Lays out every string of every battery: first the string on screen, then the others. Nothing
  // without a battery or a page control.
  void DrawBatteries(const TQMSystem& aSystem);
  // One string's cells in rows of FNumber_cells_per_row boxes from the sheet's top-left corner; a
  // string without cells is skipped.
  void LayoutStringCells(TBattery_string& aString);
  // Rows and columns for N cells in a usable area of W x H: one row up to 9 cells, else the first
  // k rows (2 .. min(R, N)) that divide N into at most P per row with fewer rows than columns, or
  // whose boxes would be wider than tall, or the last k tried. 0 x 0 for no cells.
  static void CalcCellGrid(int N, int R, int P, int W, int H, int& aRows, int& aCols);

  int FNumber_cells_per_row = 0;
  int FCell_width = 0, FCell_height = 0;
  int FCell_left = 0;  // not used by the layout (cells are placed by column)
  int FCell_top = 0;

 private:
  TQMSystemPageControl* fSystemPageControl;
};
