/*
 * Connects the rest of the program to the graph windows without the callers needing the window
 * classes. Two objects without state of their own pass interface calls on, one to the process-wide
 * alarm graph and the other to the form handed in with each call. RegisterGraphWindows installs
 * both and enters a factory for each window class name, so it has to run before a window is
 * requested by name.
 */
#include "graphs/GraphWindows.h"

#include "graphs/QMVZGraph.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qmGraphAlarms.h"
#include "platform/WindowRegistry.h"
#include "ui/AlarmGraph.h"
#include "ui/MainWindowGraphs.h"

namespace {

// The alarm-limit form reaches the process-wide graph window through this; before the window is
// made (or after it is gone) there is nothing to plot.
class ProcessAlarmGraph final : public IAlarmGraph {
 public:
  bool PlotAlarms(plat::TObject* aObject, const std::string& aAlarmType) override {
    // The pointer is tested on each call, because the window can be made after this object is
    // registered; without a window the answer is false.
    return frmGraphAlarms && frmGraphAlarms->PlotAlarms(aObject, aAlarmType);
  }
  void ShowModal() override {
    if (frmGraphAlarms) frmGraphAlarms->ShowModal();
  }
};
ProcessAlarmGraph gAlarmGraph;

// The main window's graph and history items reach the windows it made through this.
class MainGraphs final : public IMainWindowGraphs {
 public:
  bool PlotCell(plat::TForm& aGraph, TCell_panel& aCell, TQMDataGrid& aGrid) override {
    // The caller knows the window only as a form. One of another class makes the cast null, and
    // the call returns false as if nothing had been plotted.
    auto* graph = dynamic_cast<TFrm_VZGraph*>(&aGraph);
    return graph && graph->PlotCellGraph(&aCell, &aGrid);
  }
  bool PlotString(plat::TForm& aGraph, TBattery_string& aString) override {
    auto* graph = dynamic_cast<TFrm_VZGraph*>(&aGraph);
    return graph && graph->plot_str_graph(&aString);
  }
  void PrepareHistory(plat::TForm& aViewer, bool aTempInC, bool aReverseCurrent, int aDefaultRow) override {
    // Only passes settings on and loads nothing; a form of another class is left untouched without
    // any report.
    if (auto* viewer = dynamic_cast<TFrm_history*>(&aViewer)) {
      viewer->SetDisplayTempInC(aTempInC);
      viewer->ReverseCurrent = aReverseCurrent;
      viewer->DefaultDataRow = aDefaultRow;
    }
  }
  bool ViewHistoryFolder(plat::TForm& aViewer, const std::string& aFolder, int aSensitivity,
                         const std::string& aConfigFile) override {
    auto* viewer = dynamic_cast<TFrm_history*>(&aViewer);
    return viewer && viewer->ViewHistoryFolder(aFolder, aSensitivity, aConfigFile);
  }
  bool ViewFile(plat::TForm& aViewer, const std::string& aFile) override {
    auto* viewer = dynamic_cast<TFrm_history*>(&aViewer);
    return viewer && viewer->ViewFile(aFile);
  }
};
MainGraphs gMainGraphs;

}  // namespace

void RegisterGraphWindows() {
  SetAlarmGraph(&gAlarmGraph);
  SetMainWindowGraphs(&gMainGraphs);
  plat::WindowRegistry().Register("TFrm_VZGraph", [](plat::TComponent* AOwner) -> plat::TForm* {
    return new TFrm_VZGraph(AOwner);
  });
  plat::WindowRegistry().Register("TfrmGraphAlarms", [](plat::TComponent* AOwner) -> plat::TForm* {
    // The global is set here as well as returned, since gAlarmGraph finds the window through it
    // and not through the registry.
    frmGraphAlarms = new TfrmGraphAlarms(AOwner);
    return frmGraphAlarms;
  });
  plat::WindowRegistry().Register("TFrm_history", [](plat::TComponent* AOwner) -> plat::TForm* {
    return new TFrm_history(AOwner);
  });
  plat::WindowRegistry().Register("TFrmProgress", [](plat::TComponent* AOwner) -> plat::TForm* {
    return new TFrmProgress(AOwner);
  });
}
