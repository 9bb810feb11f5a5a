#pragma once
// The quick graph of the battery display: today's readings of one cell (the data sets the
// controller stored in the configuration grid for the cell's row, then the cell's readings not yet
// stored), or the present readings of every cell of a string. Four pages, each with a chart:
// voltage and ohmic value together (ohmic value on the right-hand axis), voltage, ohmic value, and
// cell temperatures (enabled only when the cell or string measures temperature). Bars by default,
// lines on request; statistics, a list of the readings, and the clicked cell in the status bar.
//
// A window serves one graph and is freed when closed; it is not modal. It keeps the numbers of the
// cell or string it shows (TModelRef), never the objects: the model is read under its read guard,
// the grid's data sets are copied under the grid's lock and then plotted, and an object that a
// configuration reload removed is skipped. Main thread.

#include <string>
#include <vector>

#include "core/base/QMTypes.h"
#include "graphs/uGraphForm.h"
#include "platform/Chart.h"
#include "platform/ExtCtrls.h"
#include "platform/Menus.h"
#include "platform/StdCtrls.h"

class TBattery_string;
class TCell_panel;
class TQMDataGrid;
class TlxLangLinked;

class TFrm_VZGraph : public TGraphForm {
 public:
  static constexpr int kClientWidth = 1011;
  static constexpr int kClientHeight = 600;

  explicit TFrm_VZGraph(plat::TComponent* AOwner);
  ~TFrm_VZGraph() override;

  // One cell: false, after the information box, when there is nothing to plot (the caller then
  // does not show the window).
  bool PlotCellGraph(TCell_panel* aCell, TQMDataGrid* aGrid);
  // The cells of a string; always true.
  bool plot_str_graph(TBattery_string* string_id);

  // --- what the window shows (numbers; a cell graph has no string and a string graph no cell)
  TModelRef FString_ptr;
  TModelRef FCell_ptr;
  bool fShowLineChart = false;
  std::vector<plat::TChart*> fCharts;         // fVZChart, fVChart, fZChart, fTChart
  std::vector<plat::TChartSeries*> fSeries;   // the ten series, bars and lines
  plat::TTabSheet* fLastPage = nullptr;

  // --- components
  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *File1, *mnu_exit, *GraphOptions1, *mnuToggleLineBar, *mnuToggle3D, *mnuUndoZoom, *Print1,
      *mnuPrintVoltageOnly, *mnuPrintOhmicOnly, *mnuPrintVoltageOhmic, *mnuPrintCellTemps, *N1, *mnuPrintAll,
      *Printform;
  plat::TPageControl* graph_PageControl;
  plat::TTabSheet *VR_TabSheet, *V_TabSheet, *R_TabSheet, *tsCellTemp;
  plat::TChart *fVZChart, *fVChart, *fZChart, *fTChart;
  plat::TBarSeries *fCellVBarSeries, *fCellZBarSeries, *fCellTBarSeries, *fVComboBarSeries, *fZComboBarSeries;
  plat::TLineSeries *fCellVLineSeries, *fCellZLineSeries, *fCellTLineSeries, *fVComboLineSeries, *fZComboLineSeries;
  plat::TGroupBox* Grpbox_celldata;
  plat::TLabel *Lbl_reading_qty, *Lbl_maxV, *Lbl_MinV, *Lbl_aveV, *Lbl_maxZ, *Lbl_minZ, *Lbl_aveZ;
  plat::TLabel *lblMaxCellTemp, *lblMinCellTemp, *lblAvgCellTemp;
  plat::TLabel* Lbl_datalistbox;
  plat::TListBox* Listbox_data;
  plat::TStatusBar* VZGraph_statusbar;
  TlxLangLinked* lxLang;

  // --- handlers
  void onFormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void onDestroyForm(plat::TObject* Sender);
  void FormResize(plat::TObject* Sender);
  void onChangePageControl(plat::TObject* Sender);
  void OnDrawPageControlTab(plat::TPageControlBase* Control, plat::TCanvas& Canvas, int TabIndex,
                            const plat::TRect& Rect, bool Active);
  void onClickExit(plat::TObject* Sender);
  void onClickToggleLineBar(plat::TObject* Sender);
  void onClickToggle3D(plat::TObject* Sender);
  void onClickPrintForm(plat::TObject* Sender);
  void OnChartDoubleClick(plat::TObject* Sender);
  void mnuUndoZoomClick(plat::TObject* Sender);
  void onChartVZUndoZoom(plat::TObject* Sender);
  void OnZoomChart(plat::TObject* Sender);
  void fCellVBarSeriesClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                            plat::TShiftState Shift, int X, int Y);
  void onClickZBarSeries(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                         plat::TShiftState Shift, int X, int Y);

  void UpdateStatusHint();

 private:
  // The window's own text of a key; the key itself without the translation component.
  std::string Text(const char* aKey) const;
  void AddVoltagePoint(int aSample, double aVoltage, const std::string& aLabel);
  void AddOhmicPoint(int aSample, double aOhmic, const std::string& aLabel);
  void ClearAll();
  void ShowBars();
  void SetAxisMaxima(const plat::TChartSeries& aV, const plat::TChartSeries& aZ);
  void ShowSeriesStatistics(const plat::TChartSeries& aV, const plat::TChartSeries& aZ);
  void ShowTemperatureStatistics();
  // The cell or string flags of the graph shown: off, and the numbers forgotten.
  void ForgetShown();
  void BarClicked(int aValueIndex, bool aVoltage);
};
QM_DECLARE_TYPEINFO(TFrm_VZGraph);

// The open cell graph (one at a time; the main window releases the previous one before it makes
// the next). A graph window clears it when it is destroyed.
extern TFrm_VZGraph* Frm_VZGraph;
