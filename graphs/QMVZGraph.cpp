/*
 * Plots either the readings of one cell over time or the present values of the cells of one
 * string, on four chart pages with bars or lines. PlotCellGraph joins the data sets stored in the
 * grid with readings not saved yet, while plot_str_graph reads the model directly. Both empty the
 * series, fill them, fit the axes and then refresh the statistics. The loops over charts and
 * series depend on fCharts and fSeries, which onFormCreate fills. FString_ptr and FCell_ptr
 * remember by number what is shown; ForgetShown uses them to reset the showing flags, and the
 * status bar uses the first to recognise a string graph.
 */
#include "graphs/QMVZGraph.h"

#include <cmath>

#include "core/base/ControlUnit.h"
#include "core/base/QMUtils.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "graphs/GraphParts.h"
#include "graphs/UChartUtils.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TFrm_VZGraph, (TGraphForm), ())
QM_TYPEINFO_CLASS(TFrm_VZGraph, "QMVZGraph")

TFrm_VZGraph* Frm_VZGraph = nullptr;

using namespace graphparts;

namespace {

// The first data set's first column and the width of a data set in the grid.
constexpr int kFirstDataColumn = 29;
// Set k starts at column 29 + 7 * k, so set 0 covers columns 29 to 35 and set 1 columns 36 to 42.
constexpr int kDataSetColumns = 7;

// What a cell graph reads of its cell, taken under the model's read guard.
struct TCellSnapshot {
  // The cell's row in the grid, taken from config_loc; the texts of its data sets are read from
  // this row.
  uint16_t row = 0;
  bool canMeasureTemperature = false, hasVoltage = false, hasOhmic = false;
  std::string label, stringName, batteryName;
  double voltage = 0, ohmic = 0, temperature = 0;
  // The wall-clock names of the latest readings; the ticks of the readings and of the last saves.
  TDateTime vTime, tTime, zTime;
  // The ticks alone decide whether a reading is plotted as unsaved; the times above only label it
  // and decide whether it opens a new sample.
  plat::TTick vTick, vSaved, tTick, tSaved, zTick, zSaved;
};

// A reading is not stored yet when it came after the last save, by the monotonic clock: the wall
// clock set back after a save would hide every new reading, set right after it had run ahead would
// show a stored one twice. An unset save is before every reading; an unset reading is none.
bool NotStoredYet(plat::TTick aReading, plat::TTick aSaved) { return aReading.IsSet() && aReading > aSaved; }

// The texts of one data set of the cell's row: date and time (from row 1), voltage, ohmic value and
// temperature.
struct TDataSetTexts {
  std::string date, voltage, ohmic, temperature;
};

// A number of the grid in the fixed format; false for an empty text, and for a text that holds no
// number (logged: the reading is left out).
bool GridNumber(const std::string& aText, double& aValue) {
  aValue = 0;
  if (aText.empty()) return false;
  if (plat::TryStrToFloat(aText, aValue)) return true;
  // Zero again, whatever the failed conversion left behind: PlotCellGraph adds the value to the
  // combined bars even when this function returns false.
  aValue = 0;
  plat::FormLog(plat::Format("Cell graph: \"%s\" is not a number; the reading is left out", aText));
  return false;
}

std::string Decimal(double v) { return plat::Format("%.0f", v); }

// Null points count neither in the sum nor in the divisor: 2.0, null and 2.2 give 2.1. A series
// without values gives 0 instead of a division by zero.
double Mean(const plat::TChartSeries& s) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < s.Count(); ++i)
    if (!s.IsNull(i)) sum += s.YValue(i), ++n;
  return n ? sum / n : 0;
}

}  // namespace

TFrm_VZGraph::TFrm_VZGraph(plat::TComponent* AOwner) : TGraphForm(AOwner) {
  SetName("Frm_VZGraph");
  FormStyle = plat::fsStayOnTop;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  MainMenu1 = new plat::TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  plat::TMenuItem* root = MainMenu1->Items();
  // Wraps a member function as an event handler bound to this window, so the menu, page, chart and
  // form events can be assigned in one short form.
  auto on = [this](void (TFrm_VZGraph::*aHandler)(plat::TObject*)) {
    return [this, aHandler](plat::TObject* s) { (this->*aHandler)(s); };
  };
  File1 = NewMenuItem(this, root, "File1", "&File");
  mnu_exit = NewMenuItem(this, File1, "mnu_exit", "E&xit", on(&TFrm_VZGraph::onClickExit));
  GraphOptions1 = NewMenuItem(this, root, "GraphOptions1", "&Graph Options");
  mnuToggleLineBar =
      NewMenuItem(this, GraphOptions1, "mnuToggleLineBar", "Toggle line / Bar", on(&TFrm_VZGraph::onClickToggleLineBar));
  mnuToggle3D = NewMenuItem(this, GraphOptions1, "mnuToggle3D", "Toggle 3 D", on(&TFrm_VZGraph::onClickToggle3D));
  mnuUndoZoom = NewMenuItem(this, GraphOptions1, "mnuUndoZoom", "Undo zoom", on(&TFrm_VZGraph::mnuUndoZoomClick));
  Print1 = NewMenuItem(this, root, "Print1", "&Print");
  // The print items share one handler, which tells them apart by comparing Sender with the menu
  // item pointers.
  const auto print = on(&TFrm_VZGraph::onClickPrintForm);
  mnuPrintVoltageOnly = NewMenuItem(this, Print1, "mnuPrintVoltageOnly", "Voltage only", print);
  mnuPrintOhmicOnly = NewMenuItem(this, Print1, "mnuPrintOhmicOnly", "Ohmic-value only", print);
  mnuPrintVoltageOhmic = NewMenuItem(this, Print1, "mnuPrintVoltageOhmic", "Voltage and ohmic-value", print);
  mnuPrintCellTemps = NewMenuItem(this, Print1, "mnuPrintCellTemps", "Cell temperatures only", print);
  N1 = NewMenuItem(this, Print1, "N1", "-");
  mnuPrintAll = NewMenuItem(this, Print1, "mnuPrintAll", "Print all graphs", print);
  Printform = NewMenuItem(this, Print1, "Printform", "Print window", print);

  graph_PageControl = new plat::TPageControl(this);
  graph_PageControl->SetName("graph_PageControl");
  graph_PageControl->SetParent(this);
  graph_PageControl->SetBounds(0, 0, kClientWidth, 392);
  graph_PageControl->SetAnchors(plat::akAllSides);
  graph_PageControl->SetOwnerDraw(true);
  graph_PageControl->OnDrawTab = [this](plat::TPageControlBase* c, plat::TCanvas& canvas, int i, const plat::TRect& r,
                                        bool active) { OnDrawPageControlTab(c, canvas, i, r, active); };
  graph_PageControl->OnChange = on(&TFrm_VZGraph::onChangePageControl);
  auto page = [this](const char* aCaption) {
    auto* sheet = new plat::TTabSheet(this);
    sheet->SetCaption(aCaption);
    sheet->SetPageControl(graph_PageControl);
    return sheet;
  };
  VR_TabSheet = page("Voltage && Ohmic-value");
  VR_TabSheet->SetName("VR_TabSheet");
  V_TabSheet = page("Voltage");
  V_TabSheet->SetName("V_TabSheet");
  R_TabSheet = page("Ohmic-value");
  R_TabSheet->SetName("R_TabSheet");
  tsCellTemp = page("Cell temperatures");
  tsCellTemp->SetName("tsCellTemp");
  // The temperature page starts disabled. A plot enables it once the cell or string can measure
  // temperature, and until then onChangePageControl turns the user back.
  tsCellTemp->SetEnabled(false);

  fVZChart = NewChart(this, VR_TabSheet, "fVZChart");
  fVChart = NewChart(this, V_TabSheet, "fVChart");
  fZChart = NewChart(this, R_TabSheet, "fZChart");
  fTChart = NewChart(this, tsCellTemp, "fTChart");
  // Each quantity has a line series and a bar series on its chart. Plots fill both kinds, so
  // switching between them only changes which is active and needs no new plot.
  fVComboLineSeries = NewSeries<plat::TLineSeries>(this, fVZChart, "fVComboLineSeries", "Cell voltage", plat::clBlue);
  fVComboBarSeries = NewSeries<plat::TBarSeries>(this, fVZChart, "fVComboBarSeries", "Cell voltage", plat::clBlue);
  // Ohmic values go to the right axis of the combined chart, so their scale is fitted separately
  // from that of the voltages.
  fZComboLineSeries = NewSeries<plat::TLineSeries>(this, fVZChart, "fZComboLineSeries", "Cell ohmic-value",
                                                   plat::clYellow, plat::aRightAxis);
  fZComboBarSeries = NewSeries<plat::TBarSeries>(this, fVZChart, "fZComboBarSeries", "Cell ohmic-value", plat::clYellow,
                                                 plat::aRightAxis);
  fVComboBarSeries->BarWidthPercent = 100;
  fZComboBarSeries->BarWidthPercent = 100;
  fCellVLineSeries = NewSeries<plat::TLineSeries>(this, fVChart, "fCellVLineSeries", "Cell voltage", plat::clBlue);
  fCellVBarSeries = NewSeries<plat::TBarSeries>(this, fVChart, "fCellVBarSeries", "Cell voltage", plat::clBlue);
  fCellZLineSeries = NewSeries<plat::TLineSeries>(this, fZChart, "fCellZLineSeries", "Cell ohmic-value", plat::clYellow);
  fCellZBarSeries = NewSeries<plat::TBarSeries>(this, fZChart, "fCellZBarSeries", "Cell ohmic-value", plat::clYellow);
  fCellTLineSeries = NewSeries<plat::TLineSeries>(this, fTChart, "fCellTLineSeries", "Cell temperatures", plat::clRed);
  fCellTBarSeries = NewSeries<plat::TBarSeries>(this, fTChart, "fCellTBarSeries", "Cell temperatures", plat::clRed);
  // The charts are listed by hand because fCharts is still empty here; it is filled in
  // onFormCreate, which runs at the end of this constructor.
  for (plat::TChart* chart : {fVZChart, fVChart, fZChart, fTChart}) {
    chart->OnDblClick = on(&TFrm_VZGraph::OnChartDoubleClick);
    chart->OnZoom = on(&TFrm_VZGraph::OnZoomChart);
  }
  fVZChart->OnUndoZoom = on(&TFrm_VZGraph::onChartVZUndoZoom);
  // Bar clicks are connected for the single-quantity charts only. The series of the combined chart
  // get no click handler, which is why UpdateStatusHint shows no hint on that page.
  fCellVBarSeries->OnClick = [this](plat::TChartSeries* s, int i, plat::TMouseButton b, plat::TShiftState sh, int x,
                                    int y) { fCellVBarSeriesClick(s, i, b, sh, x, y); };
  const auto zClick = [this](plat::TChartSeries* s, int i, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
    onClickZBarSeries(s, i, b, sh, x, y);
  };
  fCellZBarSeries->OnClick = zClick;
  fCellTBarSeries->OnClick = zClick;

  Grpbox_celldata = new plat::TGroupBox(this);
  Grpbox_celldata->SetName("Grpbox_celldata");
  Grpbox_celldata->SetParent(this);
  Grpbox_celldata->SetCaption("Cell data");
  Grpbox_celldata->SetBounds(8, 398, 330, 176);
  Grpbox_celldata->SetAnchors(plat::akLeft | plat::akBottom);
  plat::TFont bold = Grpbox_celldata->Font();
  bold.Bold = true;
  Grpbox_celldata->SetFont(bold);
  int row = 0;
  auto stat = [&](const char* aCaption) {
    // row is captured by reference and advances with each call, so labels stack in the order they
    // are made: tops at 18, 33, 48 and so on. Moving a call moves its label.
    return NewLabel(this, Grpbox_celldata, aCaption, plat::TRect::Bounds(12, 18 + 15 * row++, 306, 15));
  };
  Lbl_reading_qty = stat("Number of readings :");
  Lbl_reading_qty->SetName("Lbl_reading_qty");
  Lbl_maxV = stat("Max voltage :");
  Lbl_maxV->SetName("Lbl_maxV");
  Lbl_MinV = stat("Min voltage :");
  Lbl_MinV->SetName("Lbl_MinV");
  Lbl_aveV = stat("Ave voltage :");
  Lbl_aveV->SetName("Lbl_aveV");
  Lbl_maxZ = stat("Max ohmic-value :");
  Lbl_maxZ->SetName("Lbl_maxZ");
  Lbl_minZ = stat("Min ohmic-value :");
  Lbl_minZ->SetName("Lbl_minZ");
  Lbl_aveZ = stat("Ave ohmic-value :");
  Lbl_aveZ->SetName("Lbl_aveZ");
  lblMaxCellTemp = stat("Max cell temp:");
  lblMaxCellTemp->SetName("lblMaxCellTemp");
  lblMinCellTemp = stat("Min cell temp:");
  lblMinCellTemp->SetName("lblMinCellTemp");
  lblAvgCellTemp = stat("Ave cell temp:");
  lblAvgCellTemp->SetName("lblAvgCellTemp");
  // These stay disabled until ShowTemperatureStatistics finds at least one real temperature.
  for (plat::TLabel* l : {lblMaxCellTemp, lblMinCellTemp, lblAvgCellTemp}) l->SetEnabled(false);

  Lbl_datalistbox = NewLabel(this, this, "Readings", plat::TRect::Bounds(346, 398, 300, 16), plat::akLeft | plat::akBottom);
  Lbl_datalistbox->SetName("Lbl_datalistbox");
  Lbl_datalistbox->SetFont(bold);
  Listbox_data = new plat::TListBox(this);
  Listbox_data->SetName("Listbox_data");
  Listbox_data->SetParent(this);
  Listbox_data->SetColor(plat::clSilver);
  Listbox_data->SetBounds(346, 416, 657, 158);
  Listbox_data->SetAnchors(plat::akLeft | plat::akRight | plat::akBottom);

  VZGraph_statusbar = new plat::TStatusBar(this);
  VZGraph_statusbar->SetName("VZGraph_statusbar");
  VZGraph_statusbar->SetParent(this);
  VZGraph_statusbar->SetBounds(0, kClientHeight - 20, kClientWidth, 20);
  VZGraph_statusbar->SetAnchors(plat::akLeft | plat::akRight | plat::akBottom);
  // Two panels must exist before the window is resized or a hint is written, since FormResize and
  // the status methods address panels 0 and 1 directly.
  VZGraph_statusbar->AddPanel({});
  VZGraph_statusbar->AddPanel({});

  // The window's texts in the active language: its one translation component.
  lxLang = CreateFormLanguage(*this, "lxLang");

  OnCreate = on(&TFrm_VZGraph::onFormCreate);
  OnShow = on(&TFrm_VZGraph::FormShow);
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  OnResize = on(&TFrm_VZGraph::FormResize);
  // Has to stay last: onFormCreate uses the charts, the series, the start page and the translated
  // texts, and it is reached through the OnCreate handler assigned above.
  DoCreate();
}

TFrm_VZGraph::~TFrm_VZGraph() {
  // Here rather than through OnDestroy: the form's own destructor runs when this part is gone.
  onDestroyForm(this);
}

// Without a translation component the key itself serves as the text, so captions are never left
// without a source.
std::string TFrm_VZGraph::Text(const char* aKey) const { return lxLang ? lxLang->GetTextOrDefault(aKey) : aKey; }

// ---------------------------------------------------------------------------------------------
// Life of the window

void TFrm_VZGraph::onFormCreate(plat::TObject*) {
  const plat::TRect screen = plat::ScreenRect();
  // Nine tenths of the screen: 1920 by 1080 gives 1728 by 972. FormShow sizes the window again,
  // then by the monitor it is on.
  SetBounds(Left(), Top(), static_cast<int>(std::lround(screen.Width() * 0.9)),
            static_cast<int>(std::lround(screen.Height() * 0.9)));
  fCharts = {fVZChart, fVChart, fZChart, fTChart};
  // The order does not matter, as the loops tell bars from lines by Kind. A series missing from
  // this list would be neither cleared nor toggled.
  fSeries = {fCellVBarSeries,   fCellZBarSeries,  fCellVLineSeries,  fCellZLineSeries,   fCellTLineSeries,
             fCellTBarSeries,   fVComboBarSeries, fZComboBarSeries,  fVComboLineSeries,  fZComboLineSeries};
  fCellTLineSeries->SetTitle(Text("titleCellTemperatures"));
  fCellTBarSeries->SetTitle(Text("titleCellTemperatures"));
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{fCellVBarSeries, fCellVLineSeries, fVComboBarSeries,
                                                                          fVComboLineSeries})
    s->SetTitle(Text("titleCellVoltage"));
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{fCellZBarSeries, fCellZLineSeries, fZComboBarSeries,
                                                                          fZComboLineSeries})
    s->SetTitle(Text("titleCellOhmicValue"));
  // Gives onChangePageControl a page to return to before the user has opened another one.
  fLastPage = VR_TabSheet;
}

void TFrm_VZGraph::FormShow(plat::TObject*) {
  UpdateStatusHint();
  for (plat::TChart* chart : fCharts) {
    std::string hint = chart->Hint();
    GetChartHintText(hint);
    chart->SetHint(hint);
  }
  fVZChart->SetTitleText(Text("IDS_350028"));
  fVZChart->LeftAxis().SetTitle(plat::Format("%s (V)", Text("IDS_350029")));
  fVZChart->RightAxis().SetTitle(plat::Format("%s (m Ohms)", Text("IDS_350030")));
  fVChart->SetTitleText(Text("IDS_350026"));
  fVChart->LeftAxis().SetTitle(plat::Format("%s (V)", Text("IDS_350029")));
  fZChart->SetTitleText(Text("IDS_350027"));
  fZChart->LeftAxis().SetTitle(plat::Format("%s (m Ohms)", Text("IDS_350030")));
  fTChart->SetTitleText(Text("titleCellTempsOnly"));
  fTChart->LeftAxis().SetTitle(plat::Format("%s (%s)", Text("lblAxisTemp"), std::string(1, TemperatureUnitChar(true))));
  // Each showing starts on the combined page, whichever page was open before.
  graph_PageControl->SetActivePageIndex(0);
  const plat::TRect monitor = plat::MonitorRectNear(BoundsRect());
  SetBounds(Left(), Top(), static_cast<int>(std::lround(monitor.Width() * 0.9)),
            static_cast<int>(std::lround(monitor.Height() * 0.9)));
}

void TFrm_VZGraph::ForgetShown() {
  // Returns before taking the write lock when nothing is remembered. This is the normal case for
  // the second call, made by the destructor after FormClose has already been here.
  if (FString_ptr == TModelRef{} && FCell_ptr == TModelRef{}) return;
  // The string's flag takes the model's write lock; the cell's is the main thread's.
  TModelWriteGuard g;
  // The lookup goes by number, so a string or cell that a reload has removed is passed over and no
  // stale pointer is touched.
  if (TBattery_string* s = FindString(FString_ptr)) s->Setgraph_showing(false);
  if (TCell_panel* c = FindCell(FCell_ptr)) c->Setgraph_showing(false);
  // Clearing both references makes a repeated call harmless and keeps a later one from resetting
  // the flag of an object another window may be showing.
  FString_ptr = {};
  FCell_ptr = {};
}

void TFrm_VZGraph::FormClose(plat::TObject*, plat::TCloseAction& Action) {
  // Resets the flags at closing time already; caFree then has the form destroyed, and the
  // destructor's own call finds nothing left to do.
  ForgetShown();
  Action = plat::caFree;
}

void TFrm_VZGraph::onDestroyForm(plat::TObject*) {
  fCharts.clear();
  fSeries.clear();
  ForgetShown();
  // Only this window's own reference: a string graph closing leaves the open cell graph known.
  if (Frm_VZGraph == this) Frm_VZGraph = nullptr;
}

void TFrm_VZGraph::FormResize(plat::TObject*) {
  // Both panels get half the width, rounded to the nearest pixel: 1001 gives 501 each.
  const int half = static_cast<int>(std::lround(Width() / 2.0));
  for (int i = 0; i < 2; ++i) VZGraph_statusbar->Panel(i).Width = half;
  VZGraph_statusbar->Invalidate();
}

void TFrm_VZGraph::onChangePageControl(plat::TObject*) {
  UpdateStatusHint();
  auto* page = static_cast<plat::TTabSheet*>(graph_PageControl->ActivePage());
  // fLastPage moves on only to enabled pages, so it is a valid target when a disabled one has been
  // chosen.
  if (page && page->Enabled())
    fLastPage = page;
  else if (fLastPage)
    graph_PageControl->SetActivePage(fLastPage);  // a disabled page cannot be opened
}

void TFrm_VZGraph::OnDrawPageControlTab(plat::TPageControlBase* Control, plat::TCanvas& Canvas, int TabIndex,
                                        const plat::TRect& Rect, bool) {
  const plat::TTabSheetBase* page = Control->Page(TabIndex);
  if (!page) return;
  Canvas.Font = Control->Font();
  // The control is owner-drawn, so the greyed look of a disabled page has to be produced here.
  if (!page->Enabled()) Canvas.Font.Color = plat::clInactiveCaption;
  Canvas.Brush.Color = Control->Color();
  Canvas.Brush.Style = plat::bsSolid;
  Canvas.FillRect(Rect);
  plat::TRect r = Rect;
  r.Offset(0, 4);
  // The background is already filled; a clear brush lets the text be drawn without painting a box
  // of its own over it.
  Canvas.Brush.Style = plat::bsClear;
  Canvas.DrawText(page->Caption(), r, plat::DT_CENTER | plat::DT_VCENTER);
}

void TFrm_VZGraph::onClickExit(plat::TObject*) { Close(); }

void TFrm_VZGraph::onClickToggleLineBar(plat::TObject*) {
  // o holds the state before the click. If lines were showing, o is true, so bars become active
  // and lines inactive; otherwise the reverse.
  const bool o = fShowLineChart;
  fShowLineChart = !o;
  for (plat::TChartSeries* s : fSeries) s->SetActive(s->Kind() == plat::skBar ? o : !o);
}

void TFrm_VZGraph::onClickToggle3D(plat::TObject*) {
  for (plat::TChart* chart : fCharts) chart->SetView3D(!chart->View3D());
}

void TFrm_VZGraph::onClickPrintForm(plat::TObject* Sender) {
  // Each branch compares the sender with a known item, and a sender that matches none prints
  // nothing.
  if (Sender == mnuPrintAll)
    PrintCharts(fCharts);
  else if (Sender == mnuPrintVoltageOhmic)
    PrintChart(fVZChart);
  else if (Sender == mnuPrintVoltageOnly)
    PrintChart(fVChart);
  else if (Sender == mnuPrintOhmicOnly)
    PrintChart(fZChart);
  else if (Sender == mnuPrintCellTemps)
    PrintChart(fTChart);
  else if (Sender == Printform)
    PrintForm(*this);
}

void TFrm_VZGraph::OnChartDoubleClick(plat::TObject* Sender) {
  if (auto* chart = dynamic_cast<plat::TChart*>(Sender)) chart->UndoZoom();
}

void TFrm_VZGraph::mnuUndoZoomClick(plat::TObject*) {
  for (plat::TChart* chart : fCharts)
    if (chart->Zoomed()) chart->UndoZoom();
}

void TFrm_VZGraph::onChartVZUndoZoom(plat::TObject* Sender) {
  AdjustAxisIncrements(dynamic_cast<plat::TChart*>(Sender));
}

void TFrm_VZGraph::OnZoomChart(plat::TObject* Sender) {
  if (auto* chart = dynamic_cast<plat::TChart*>(Sender)) GuardZoom(*chart, Text("IDS_350025"));
}

// ---------------------------------------------------------------------------------------------
// Plotting

void TFrm_VZGraph::ClearAll() {
  // Clears inactive series too, as they would otherwise keep points of the previous plot and show
  // them after the next toggle.
  for (plat::TChartSeries* s : fSeries) s->Clear();
  Listbox_data->Items().Clear();
}

void TFrm_VZGraph::ShowBars() {
  for (plat::TChartSeries* s : fSeries) {
    // A new plot shows bars first; the line series are filled as well but stay inactive until
    // toggled.
    s->SetActive(s->Kind() == plat::skBar);
    s->SetShowInLegend(s == fVComboBarSeries || s == fZComboBarSeries || s == fCellTLineSeries || s == fCellTBarSeries);
  }
}

// Leaves fVComboBarSeries out on purpose of pairing: PlotCellGraph fills the combined bars itself,
// with 0 where one of the two values is missing, so that both bar series get the same number of
// entries.
void TFrm_VZGraph::AddVoltagePoint(int aSample, double aVoltage, const std::string& aLabel) {
  Listbox_data->Items().Add(plat::Format(Text("IDS_350004"), aSample, TDCM::FormatVoltage(aVoltage)));
  fVComboLineSeries->AddXY(aSample, aVoltage, aLabel);
  fCellVLineSeries->AddXY(aSample, aVoltage, aLabel);
  fCellVBarSeries->Add(aVoltage, aLabel);
}

void TFrm_VZGraph::AddOhmicPoint(int aSample, double aOhmic, const std::string& aLabel) {
  Listbox_data->Items().Add(plat::Format(Text("IDS_350005"), aSample, TDCM::FormatOhmic(aOhmic)));
  fZComboLineSeries->AddXY(aSample, aOhmic, aLabel);
  fCellZLineSeries->AddXY(aSample, aOhmic, aLabel);
  fCellZBarSeries->Add(aOhmic, aLabel);
}

// The combined chart is fitted to the series passed in, the other charts to their own bars. The
// margin is 3 for voltage and temperature and 1 for ohmic values: a highest voltage of 13.2 puts
// the top at 16.2.
void TFrm_VZGraph::SetAxisMaxima(const plat::TChartSeries& aV, const plat::TChartSeries& aZ) {
  FitLeftAxis(fVZChart->LeftAxis(), aV, 3);
  FitLeftAxis(fVZChart->RightAxis(), aZ, 1);
  FitLeftAxis(fVChart->LeftAxis(), *fCellVBarSeries, 3);
  FitLeftAxis(fZChart->LeftAxis(), *fCellZBarSeries, 1);
  FitLeftAxis(fTChart->LeftAxis(), *fCellTBarSeries, 3);
}

bool TFrm_VZGraph::PlotCellGraph(TCell_panel* aCell, TQMDataGrid* aGrid) {
  if (!aCell) return false;
  // The cell's values under the model's read guard, then the grid's texts under its lock.
  TCellSnapshot cell;
  {
    // Everything needed from the cell is copied inside this block. The guard is released before
    // the grid is locked, so the two are not held together, and the message box below opens with
    // neither held.
    TModelReadGuard g;
    // Remembered before the check for data, so ForgetShown resets the cell's showing flag even
    // when this plot ends without a graph.
    FCell_ptr = RefOf(*aCell);
    cell.row = aCell->config_loc();
    cell.canMeasureTemperature = aCell->CanMeasure(dcmOptTemperature);
    cell.hasVoltage = aCell->HasVoltageData();
    cell.hasOhmic = aCell->HasOhmicData();
    cell.label = aCell->cell_label();
    // If the parent is not a TBattery_string, or the string has no battery, the names stay empty
    // and the plot goes on.
    if (auto* s = dynamic_cast<TBattery_string*>(aCell->BatteryString())) {
      cell.stringName = s->string_user_name();
      if (TBattery* b = s->ParentBattery()) cell.batteryName = b->battery_name();
    }
    cell.voltage = aCell->Voltage();
    cell.ohmic = aCell->OhmicValue();
    cell.temperature = aCell->Temperature();
    cell.vTime = aCell->LastVReadingTime();
    cell.tTime = aCell->LastTReadingTime();
    cell.zTime = aCell->LastZReadingTime();
    cell.vTick = aCell->LastVReadingTick();
    cell.vSaved = aCell->LastVSaveTick();
    cell.tTick = aCell->LastTReadingTick();
    cell.tSaved = aCell->LastTSaveTick();
    cell.zTick = aCell->LastZReadingTick();
    cell.zSaved = aCell->LastZSaveTick();
  }
  bool hasData = false;
  std::vector<TDataSetTexts> sets;
  if (aGrid) {
    auto lock = aGrid->Lock();
    hasData = aGrid->HasData();
    const int columns = aGrid->ColCount();
    // Only complete sets are read. With 43 columns the sets ending at columns 35 and 42 fit and
    // two are taken; with 42 columns the second would end outside the grid and only one is.
    for (int k = 0; kFirstDataColumn + kDataSetColumns * k + (kDataSetColumns - 1) < columns; ++k) {
      const int c = kFirstDataColumn + kDataSetColumns * k;
      // The date comes from row 1, which serves all cells, the values from the cell's own row. For
      // set 0 that means date in column 29, voltage in 32, ohmic value in 33 and temperature in
      // 31, in the field order of TDataSetTexts.
      sets.push_back({aGrid->Cells(c, 1), aGrid->Cells(c + 3, cell.row), aGrid->Cells(c + 4, cell.row),
                      aGrid->Cells(c + 2, cell.row)});
    }
  }
  if (cell.canMeasureTemperature) tsCellTemp->SetEnabled(true);
  // A grid with data is enough to go on, as is a voltage or ohmic reading of the cell. On the way
  // out the previous plot is still intact, because nothing has been cleared yet.
  if (!hasData && !cell.hasOhmic && !cell.hasVoltage) {
    plat::Dialogs().MessageDlg(Text("IDS_350000") + "\r\n" + Text("IDS_350001"), plat::TMsgDlgType::mtInformation,
                               plat::mbOK);
    return false;
  }

  SetCaption(plat::Format(Text("IDS_350002"), cell.label, cell.stringName, cell.batteryName));
  for (plat::TChart* chart : fCharts) chart->BottomAxis().SetTitle(Text("IDS_350003"));
  ClearAll();
  ShowBars();
  for (plat::TChart* chart : fCharts) ResetBottomAxis(chart->BottomAxis());

  // The stored data sets: set k is sample k + 1, its date and time the label of its points.
  int sample = 0;
  for (const TDataSetTexts& set : sets) {
    // Counts empty sets as well, so the X value stays the number of the data set: if set 2 has no
    // values, set 3 still stands at 3.
    ++sample;
    // The combined bars get both entries or neither. With voltage "2.23" and no ohmic text, the
    // bars receive 2.23 and 0, while only the voltage is added to the lines and the list.
    if (!set.voltage.empty() || !set.ohmic.empty()) {
      double v = 0, z = 0;
      if (GridNumber(set.voltage, v)) AddVoltagePoint(sample, v, set.date);
      fVComboBarSeries->Add(v, set.date);
      if (GridNumber(set.ohmic, z)) AddOhmicPoint(sample, z, set.date);
      fZComboBarSeries->Add(z, set.date);
    }
    double t = 0;
    if (GridNumber(set.temperature, t)) {
      fCellTLineSeries->AddXY(sample, ToDisplayTemperature(t), set.date);
      fCellTBarSeries->AddXY(sample, ToDisplayTemperature(t), set.date);
    }
  }

  // The readings not stored yet: a reading at another time than the last one counts a new sample.
  TDateTime last{};
  // Starting from the date of the last stored set lets an unsaved reading with that same time join
  // its sample instead of opening a new one.
  if (!sets.empty()) {
    try {
      last = TDataSet::ParseDateTime(sets.back().date);
    } catch (const std::exception&) {
      last = TDateTime{};  // an unreadable date: the next reading is a new sample
    }
  }
  auto next = [&](TDateTime aTime) {
    // Say three sets are stored, the last at 10:00:00. An unsaved voltage at 10:05:00 becomes
    // sample 4, a temperature at 10:05:00 stays on 4, and an ohmic value at 10:06:00 becomes 5.
    // Only the time handled just before is compared, so the result depends on the order of the
    // blocks below.
    if (aTime != last) {
      ++sample;
      last = aTime;
    }
    return plat::FormatDateTime("h:nn:ss", aTime);
  };
  if (NotStoredYet(cell.vTick, cell.vSaved)) {
    // next may advance sample, so it has to run before sample is used for the point.
    const std::string label = next(cell.vTime);
    AddVoltagePoint(sample, cell.voltage, label);
    fVComboBarSeries->Add(cell.voltage, label);
    // The 0 stands in for the missing ohmic value and keeps the two combined bar series at equal
    // length.
    fZComboBarSeries->Add(0, label);
  }
  if (NotStoredYet(cell.tTick, cell.tSaved)) {
    const std::string label = next(cell.tTime);
    fCellTLineSeries->AddXY(sample, ToDisplayTemperature(cell.temperature), label);
    fCellTBarSeries->AddXY(sample, ToDisplayTemperature(cell.temperature), label);
  }
  if (NotStoredYet(cell.zTick, cell.zSaved)) {
    const std::string label = next(cell.zTime);
    AddOhmicPoint(sample, cell.ohmic, label);
    fVComboBarSeries->Add(0, label);
    fZComboBarSeries->Add(cell.ohmic, label);
  }

  // These series hold real readings only; the combined bars also contain the 0 entries added as
  // placeholders.
  SetAxisMaxima(*fCellVBarSeries, *fCellZBarSeries);
  Grpbox_celldata->SetCaption(plat::Format(Text("IDS_350006"), cell.batteryName, cell.stringName, cell.label));
  // The line series are used for the same reason: the placeholder zeros among the combined bars
  // would pull down the minimum and the average.
  ShowSeriesStatistics(*fVComboLineSeries, *fZComboLineSeries);
  return true;
}

bool TFrm_VZGraph::plot_str_graph(TBattery_string* string_id) {
  if (!string_id) return false;
  // Held to the end of the method, because names, captions and values are read from the live
  // objects throughout and FindBattery requires it.
  TModelReadGuard g;
  FString_ptr = RefOf(*string_id);
  if (string_id->CanMeasure(dcmOptTemperature)) tsCellTemp->SetEnabled(true);
  for (plat::TChart* chart : fCharts) chart->BottomAxis().SetTitle(Text("IDS_350014"));
  ClearAll();
  fVZChart->BottomAxis().SetAutomaticMaximum(true);
  for (plat::TChart* chart : fCharts) ResetBottomAxis(chart->BottomAxis());
  // If the battery is not found, its name is left empty in the captions and the string is still
  // plotted.
  const TBattery* battery = FindBattery(string_id->BatteryNo());
  const std::string batteryName = battery ? battery->battery_name() : std::string();
  const std::string stringName = string_id->string_user_name();
  SetCaption(plat::Format(Text("IDS_350015"), batteryName, stringName));
  ShowBars();

  for (int i = 0; i < string_id->CellCount(); ++i) {
    const TCell_panel* cell = string_id->GetCells(i);
    // Line breaks in the panel's caption become hyphens, so a bar's label stays on one line.
    const std::string label = FormatBarLabel(cell->Caption());
    using TList = std::initializer_list<plat::TChartSeries*>;
    // Each cell adds exactly one entry to each series, in cell order. The index of a bar is
    // therefore the index of its cell, which the list below and BarClicked rely on.
    for (plat::TChartSeries* s : TList{fCellVLineSeries, fCellVBarSeries, fVComboLineSeries, fVComboBarSeries})
      s->Add(cell->Voltage(), label);
    for (plat::TChartSeries* s : TList{fCellZLineSeries, fCellZBarSeries, fZComboLineSeries, fZComboBarSeries})
      s->Add(cell->OhmicValue(), label);
    for (plat::TChartSeries* s : TList{fCellTLineSeries, fCellTBarSeries}) {
      if (cell->CanMeasure(dcmOptTemperature))
        s->Add(ToDisplayTemperature(cell->Temperature()), label);
      else
        s->AddNull(label);  // a gap
    }
  }

  SetAxisMaxima(*fVComboLineSeries, *fZComboLineSeries);
  Grpbox_celldata->SetCaption(plat::Format(Text("IDS_350016"), batteryName, stringName));
  ShowSeriesStatistics(*fCellVLineSeries, *fCellZLineSeries);
  // Values come from the plotted series and not from the cell again, so the list agrees with the
  // chart.
  for (int i = 0; i < fCellVLineSeries->Count(); ++i) {
    const TCell_panel* cell = string_id->GetCells(i);
    std::string line = plat::Format(Text("IDS_350017"), cell ? cell->cell_label() : std::string(),
                                    TDCM::FormatVoltage(fCellVLineSeries->YValue(i)));
    if (fCellZLineSeries->Count() > i) line += plat::Format(Text("IDS_350018"), TDCM::FormatOhmic(fCellZLineSeries->YValue(i)));
    Listbox_data->Items().Add(line);
  }
  return true;
}

void TFrm_VZGraph::ShowSeriesStatistics(const plat::TChartSeries& aV, const plat::TChartSeries& aZ) {
  // The number of readings is that of the voltage series. Each group of labels is written only if
  // its series has points, so no maximum or minimum is taken from an empty one.
  if (aV.Count() > 0) {
    Lbl_reading_qty->SetCaption(Text("IDS_350007") + Decimal(aV.Count()));
    Lbl_maxV->SetCaption(plat::Format(Text("IDS_350008"), TDCM::FormatVoltage(aV.MaxYValue())));
    Lbl_MinV->SetCaption(plat::Format(Text("IDS_350009"), TDCM::FormatVoltage(aV.MinYValue())));
    Lbl_aveV->SetCaption(plat::Format(Text("IDS_350010"), TDCM::FormatVoltage(Mean(aV))));
  }
  if (aZ.Count() > 0) {
    Lbl_maxZ->SetCaption(plat::Format(Text("IDS_350011"), TDCM::FormatOhmic(aZ.MaxYValue())));
    Lbl_minZ->SetCaption(plat::Format(Text("IDS_350012"), TDCM::FormatOhmic(aZ.MinYValue())));
    Lbl_aveZ->SetCaption(plat::Format(Text("IDS_350013"), TDCM::FormatOhmic(Mean(aZ))));
  }
  ShowTemperatureStatistics();
}

void TFrm_VZGraph::ShowTemperatureStatistics() {
  const plat::TChartSeries& t = *fCellTLineSeries;
  bool any = false;
  // A string whose cells cannot measure temperature still has null points here, so the count alone
  // does not tell whether there is anything to show.
  for (int i = 0; i < t.Count() && !any; ++i) any = !t.IsNull(i);
  if (!any) return;
  const std::pair<plat::TLabel*, double> labels[] = {
      {lblMaxCellTemp, t.MaxYValue()}, {lblMinCellTemp, t.MinYValue()}, {lblAvgCellTemp, Mean(t)}};
  for (const auto& [label, value] : labels) {
    label->SetEnabled(true);
    // The label's component name doubles as its translation key; renaming the component would lose
    // the text.
    label->SetCaption(plat::Format("%s %s", Text(label->Name().c_str()), TDCM::FormatTemperatureWithUnits(value)));
  }
}

// ---------------------------------------------------------------------------------------------
// Status bar

void TFrm_VZGraph::UpdateStatusHint() {
  plat::TTabSheetBase* page = graph_PageControl->ActivePage();
  // The hints belong to string graphs on pages other than the combined one. An empty FString_ptr
  // means a cell graph, where a click on a bar has no effect.
  if (FString_ptr == TModelRef{} || page == VR_TabSheet) {
    VZGraph_statusbar->SetPanelText(0, "");
    VZGraph_statusbar->SetPanelText(1, "");
    return;
  }
  if (page == V_TabSheet)
    VZGraph_statusbar->SetPanelText(0, Text("IDS_350022"));
  else if (page == R_TabSheet)
    VZGraph_statusbar->SetPanelText(0, Text("IDS_350023"));
  VZGraph_statusbar->SetPanelText(1, Text("IDS_350024"));
}

void TFrm_VZGraph::BarClicked(int aValueIndex, bool aVoltage) {
  if (FString_ptr == TModelRef{}) return;  // a cell graph: nothing to show
  // Guards the lookup and the reads that follow. The figures are the cell's present ones, so they
  // can differ from the height of the bar if a reading has arrived since the plot.
  TModelReadGuard g;
  const TBattery_string* string = FindString(FString_ptr);
  // The bar's index counts from 0 like GetCells, so it is passed on unchanged.
  const TCell_panel* cell = string ? string->GetCells(aValueIndex) : nullptr;
  if (!cell) return;  // the model was rebuilt without it
  VZGraph_statusbar->SetPanelText(0, "");
  VZGraph_statusbar->SetPanelText(1, "");
  // The second panel tells where the cell is connected, whichever value was clicked; aVoltage
  // affects only the text of the first.
  VZGraph_statusbar->SetPanelText(1, plat::Format(Text("IDS_350020"), int(cell->PortNo()), int(cell->CUNo()),
                                                  int(cell->DCMNo()), int(cell->Unit_channel())));
  if (aVoltage)
    VZGraph_statusbar->SetPanelText(0, plat::Format(Text("IDS_350019"), string->string_user_name(), cell->cell_label(),
                                                    TDCM::FormatVoltage(cell->Voltage())));
  else
    VZGraph_statusbar->SetPanelText(0, plat::Format(Text("IDS_350021"), string->string_user_name(), cell->cell_label(),
                                                    TDCM::FormatOhmic(cell->OhmicValue())));
}

void TFrm_VZGraph::fCellVBarSeriesClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton, plat::TShiftState, int,
                                        int) {
  BarClicked(ValueIndex, true);
}

void TFrm_VZGraph::onClickZBarSeries(plat::TChartSeries*, int ValueIndex, plat::TMouseButton, plat::TShiftState, int,
                                     int) {
  BarClicked(ValueIndex, false);
}
