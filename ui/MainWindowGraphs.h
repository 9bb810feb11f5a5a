#pragma once
// The graph windows as the main window drives them. The windows live in a layer above the operator
// interface: the main window makes them through the window registry by class name ("TFrm_VZGraph",
// "TFrm_history") and plots or opens them through this interface, which that layer registers at
// start-up. Main thread.

#include <string>

namespace plat {
class TForm;
}
class TBattery_string;
class TCell_panel;
class TQMDataGrid;

class IMainWindowGraphs {
 public:
  virtual ~IMainWindowGraphs() = default;
  // A cell graph window plots one cell against the grid, or the cells of a string; false when there
  // is nothing to show (the window is then not shown).
  virtual bool PlotCell(plat::TForm& aGraph, TCell_panel& aCell, TQMDataGrid& aGrid) = 0;
  virtual bool PlotString(plat::TForm& aGraph, TBattery_string& aString) = 0;
  // A history viewer before it opens anything: temperature unit, reverse-current mode and the data
  // row picked at first (-1 none).
  virtual void PrepareHistory(plat::TForm& aViewer, bool aTempInC, bool aReverseCurrent, int aDefaultRow) = 0;
  // Opens the history files of a folder, or one data file; false when there is nothing to show.
  virtual bool ViewHistoryFolder(plat::TForm& aViewer, const std::string& aFolder, int aSensitivity,
                                 const std::string& aConfigFile) = 0;
  virtual bool ViewFile(plat::TForm& aViewer, const std::string& aFile) = 0;
};

// The registered interface; nullptr when none is (the graph items then open nothing).
IMainWindowGraphs* MainWindowGraphs();
// aGraphs stays the caller's; nullptr removes it.
void SetMainWindowGraphs(IMainWindowGraphs* aGraphs);
