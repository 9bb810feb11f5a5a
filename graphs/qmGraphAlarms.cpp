/*
 * Plots the low and high alarm limits of one battery string, one battery or the whole system as
 * bars or lines, with a text list and minimum and maximum figures beside them. PlotAlarms is the
 * way in: it turns the object and group name into a kind and a scope, then Plot clears the old
 * data, sets texts and axes, and walks the model, adding a point and a list row per item.
 * FAlarmsType, FString and FBattery outlive the plot, because BarClicked repeats the same walk to
 * turn a clicked bar's index back into its cell, probe or string. Model access in both runs under
 * a TModelReadGuard.
 */
#include "graphs/qmGraphAlarms.h"

#include <cmath>
#include <functional>

#include "core/base/QMUtils.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "graphs/GraphParts.h"
#include "graphs/UChartUtils.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/CodePage.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TfrmGraphAlarms, (TGraphForm), ())
QM_TYPEINFO_CLASS(TfrmGraphAlarms, "qmGraphAlarms")

TfrmGraphAlarms* frmGraphAlarms = nullptr;

using namespace graphparts;

namespace {

// The bottom-axis title, the window caption and the data-group caption of a kind and scope.
struct TScopeTexts {
  // The three fields hold language keys, not finished texts. Plot looks them up with Text, and
  // uses caption and group as format patterns that take the battery and string names the scope
  // provides.
  const char* bottom;
  const char* caption;
  const char* group;
};

// The degree sign as its two UTF-8 bytes, written as escapes so that the source file's own
// encoding does not matter.
const char* kDegree = "\xC2\xB0";

// The points one string adds for a kind.
int ItemCount(const TBattery_string& aString, TAlarmsType aKind) {
  // These counts must equal the number of points AddStringLimits adds for the same string and
  // kind. BarClicked subtracts them string by string, so a difference would shift every later bar
  // to the wrong item.
  switch (aKind) {
    case atVoltage:
    case atResistance: return aString.CellCount();
    case atTemperature: return aString.TemperatureCount();
    case atCurrent: return aString.HasCT() ? 1 : 0;
  }
  return 0;
}

}  // namespace

// Builds the window in code: menu, three chart pages, statistics box, list and status bar. Each
// chart gets a line and a bar series for the same limits, and the menu only switches which of them
// is active.
TfrmGraphAlarms::TfrmGraphAlarms(plat::TComponent* AOwner) : TGraphForm(AOwner) {
  SetName("frmGraphAlarms");
  FormStyle = plat::fsStayOnTop;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  // Wraps a member function as an event handler. The result captures this, so it may be called
  // only while the form exists.
  auto on = [this](void (TfrmGraphAlarms::*aHandler)(plat::TObject*)) {
    return [this, aHandler](plat::TObject* s) { (this->*aHandler)(s); };
  };
  MainMenu1 = new plat::TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  plat::TMenuItem* root = MainMenu1->Items();
  File1 = NewMenuItem(this, root, "File1", "&File");
  mnu_exit = NewMenuItem(this, File1, "mnu_exit", "E&xit", on(&TfrmGraphAlarms::mnu_exitClick));
  GraphOptions1 = NewMenuItem(this, root, "GraphOptions1", "&Graph Options");
  toggle_chart1 = NewMenuItem(this, GraphOptions1, "toggle_chart1", "Toggle line / Bar", on(&TfrmGraphAlarms::toggle_chart1Click));
  Toggle_3D = NewMenuItem(this, GraphOptions1, "Toggle_3D", "Toggle 3 D", on(&TfrmGraphAlarms::Toggle_3DClick));
  mnuUndoZoom = NewMenuItem(this, GraphOptions1, "mnuUndoZoom", "Undo zoom", on(&TfrmGraphAlarms::mnuUndoZoomClick));
  Print1 = NewMenuItem(this, root, "Print1", "&Print");
  // The print items share one handler, which tells them apart by comparing Sender with the item
  // pointers stored here.
  const auto print = on(&TfrmGraphAlarms::mnuPrintFormClick);
  mnuPrintLowHigh = NewMenuItem(this, Print1, "mnuPrintLowHigh", "Low and High Alarm Limits", print);
  mnuPrintLow = NewMenuItem(this, Print1, "mnuPrintLow", "Low limits", print);
  mnuPrintHigh = NewMenuItem(this, Print1, "mnuPrintHigh", "High limits", print);
  N1 = NewMenuItem(this, Print1, "N1", "-");
  mnuPrintAll = NewMenuItem(this, Print1, "mnuPrintAll", "Print all graphs", print);
  mnuPrintForm = NewMenuItem(this, Print1, "mnuPrintForm", "Print screen", print);

  graph_PageControl = new plat::TPageControl(this);
  graph_PageControl->SetName("graph_PageControl");
  graph_PageControl->SetParent(this);
  graph_PageControl->SetBounds(0, 0, kClientWidth, 392);
  graph_PageControl->SetAnchors(plat::akAllSides);
  graph_PageControl->OnChange = on(&TfrmGraphAlarms::graph_pagecontrolchange);
  auto page = [this](const char* aCaption) {
    auto* sheet = new plat::TTabSheet(this);
    sheet->SetCaption(aCaption);
    sheet->SetPageControl(graph_PageControl);
    return sheet;
  };
  tabBoth = page("Low and High Alarm Limits");
  tabBoth->SetName("tabBoth");
  tabLow = page("Low Limits");
  tabLow->SetName("tabLow");
  tabHigh = page("High Limits");
  tabHigh->SetName("tabHigh");

  chartBoth = NewChart(this, tabBoth, "chartBoth");
  chartLow = NewChart(this, tabLow, "chartLow");
  chartHigh = NewChart(this, tabHigh, "chartHigh");
  gsLowBothLine = NewSeries<plat::TLineSeries>(this, chartBoth, "gsLowBothLine", "Low limit", plat::clBlue);
  gsLowBothBar = NewSeries<plat::TBarSeries>(this, chartBoth, "gsLowBothBar", "Low limit", plat::clBlue);
  gsHighBothLine = NewSeries<plat::TLineSeries>(this, chartBoth, "gsHighBothLine", "High limit", plat::clYellow);
  gsHighBothBar = NewSeries<plat::TBarSeries>(this, chartBoth, "gsHighBothBar", "High limit", plat::clYellow);
  // Both bar series of the combined chart use the full width.
  gsLowBothBar->BarWidthPercent = 100;
  gsHighBothBar->BarWidthPercent = 100;
  gsLowOnlyLine = NewSeries<plat::TLineSeries>(this, chartLow, "gsLowOnlyLine", "Low alarm limit", plat::clBlue);
  gsLowOnlyBar = NewSeries<plat::TBarSeries>(this, chartLow, "gsLowOnlyBar", "Low alarm limit", plat::clBlue);
  gsHighOnlyLine = NewSeries<plat::TLineSeries>(this, chartHigh, "gsHighOnlyLine", "High alarm limit", plat::clYellow);
  gsHighOnlyBar = NewSeries<plat::TBarSeries>(this, chartHigh, "gsHighOnlyBar", "High alarm limit", plat::clYellow);
  // The chartBoth handlers serve all three charts here; they act on the chart passed as Sender,
  // not on chartBoth.
  for (plat::TChart* chart : {chartBoth, chartLow, chartHigh}) {
    chart->OnDblClick = on(&TfrmGraphAlarms::chartBothDblClick);
    chart->OnZoom = on(&TfrmGraphAlarms::chartBothZoom);
  }
  chartBoth->OnUndoZoom = on(&TfrmGraphAlarms::chartBothUndoZoom);

  Grpbox_celldata = new plat::TGroupBox(this);
  Grpbox_celldata->SetName("Grpbox_celldata");
  Grpbox_celldata->SetParent(this);
  Grpbox_celldata->SetCaption("Limit data");
  Grpbox_celldata->SetBounds(8, 398, 330, 176);
  Grpbox_celldata->SetAnchors(plat::akLeft | plat::akBottom);
  int row = 0;
  // Each call places a label one row lower, because row is incremented as it is used: the first is
  // at 20, the second at 38, the seventh at 20 + 18 * 6 = 128. The order of the calls is therefore
  // the order on screen.
  auto stat = [&](const char* aCaption) {
    return NewLabel(this, Grpbox_celldata, aCaption, plat::TRect::Bounds(12, 20 + 18 * row++, 306, 16));
  };
  Lbl_reading_qty = stat("Number of readings :");
  Lbl_reading_qty->SetName("Lbl_reading_qty");
  lblMaxLow = stat("Max low limit :");
  lblMaxLow->SetName("lblMaxLow");
  lblMinLow = stat("Min low limit :");
  lblMinLow->SetName("lblMinLow");
  lblMaxHigh = stat("Max high limit :");
  lblMaxHigh->SetName("lblMaxHigh");
  lblMinHigh = stat("Min high limit :");
  lblMinHigh->SetName("lblMinHigh");
  lblAveLow = stat("");
  lblAveLow->SetName("lblAveLow");
  lblAveHigh = stat("");
  lblAveHigh->SetName("lblAveHigh");
  lblAveLow->SetVisible(false);
  lblAveHigh->SetVisible(false);

  lblDataListBox = NewLabel(this, this, "Voltage limits", plat::TRect::Bounds(346, 398, 300, 16),
                            plat::akLeft | plat::akBottom);
  lblDataListBox->SetName("lblDataListBox");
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
  // Two panels are needed: FormResize, BarClicked and UpdateStatusHint address them as 0 and 1.
  VZGraph_statusbar->AddPanel({});
  VZGraph_statusbar->AddPanel({});

  // The window's texts in the active language: its one translation component.
  lxLang = CreateFormLanguage(*this, "lxLang");

  OnShow = on(&TfrmGraphAlarms::FormShow);
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  OnResize = on(&TfrmGraphAlarms::FormResize);
  DoCreate();
}

TfrmGraphAlarms::~TfrmGraphAlarms() {
  // Here rather than through OnDestroy: the form's own destructor runs when this part is gone.
  FormDestroy(this);
}

// While lxLang is null the key itself is returned, so callers still get a non-empty text for a
// non-empty key.
std::string TfrmGraphAlarms::Text(const char* aKey) const { return lxLang ? lxLang->GetTextOrDefault(aKey) : aKey; }

// ---------------------------------------------------------------------------------------------
// Plotting

bool TfrmGraphAlarms::PlotAlarms(plat::TObject* aObject, const std::string& aAlarmType) {
  // The group names must match exactly, including case. Any other name, not only one for current,
  // ends up as atCurrent.
  const TAlarmsType kind = aAlarmType == "VoltageGroup"     ? atVoltage
                           : aAlarmType == "ImpedanceGroup" ? atResistance
                           : aAlarmType == "TempGroup"      ? atTemperature
                                                            : atCurrent;
  // Taken before the casts and held until the plot is complete, since Plot and the methods it
  // calls follow model pointers throughout.
  TModelReadGuard g;
  auto* battery = dynamic_cast<TBattery*>(aObject);
  // A null aObject leaves both pointers null and means the whole system; an object of any other
  // class is refused below.
  auto* string = dynamic_cast<TBattery_string*>(aObject);
  // Decided before anything changes: a refused plot leaves the previous one whole.
  if (aObject && !battery && !string) return false;
  // A string has at most one current limit pair, and the text table in Plot has only blank keys
  // for this combination.
  if (string && kind == atCurrent) return false;
  // Both references are cleared first so that at most one is set afterwards. BarClicked reads the
  // scope from them: FString set means a string, FBattery set means a battery, neither means the
  // system.
  FBattery = {};
  FString = {};
  TScope scope = scSystem;
  if (string) {
    FString = RefOf(*string);
    scope = scString;
  } else if (battery) {
    FBattery = TModelRef{battery->battery_id(), 0, 0};
    scope = scBattery;
  }
  if (!Plot(kind, scope)) return false;
  // Exactly 200 points stay bars; 201 switch to lines. The inversion works because Plot has just
  // made every bar series active and every line series inactive, so it must run after Plot and
  // only once.
  if (gsLowBothBar->Count() > 200) {
    // Too many bars to read: the combined chart shows lines, the low and high charts keep bars.
    gsLowBothLine->SetActive(!gsLowBothLine->Active());
    gsLowBothBar->SetActive(!gsLowBothBar->Active());
    if (gsHighBothBar->Count() > 0) {
      gsHighBothLine->SetActive(!gsHighBothLine->Active());
      gsHighBothBar->SetActive(!gsHighBothBar->Active());
    }
  }
  graph_PageControl->SetActivePage(tabBoth);
  // AddBatteryLimits puts a blank row before each battery heading. The one before the first
  // heading separates nothing and is dropped; a string plot has no heading, so its first row
  // stays.
  if (Listbox_data->Count() > 0 && Listbox_data->Items().Get(0).empty()) Listbox_data->Items().Delete(0);
  return true;
}

bool TfrmGraphAlarms::PlotStringVoltageAlarms(TBattery_string* aString) {
  // Null has to be stopped here, because PlotAlarms would take it as a request for the whole
  // system.
  if (!aString) return false;
  return PlotAlarms(aString, "VoltageGroup");
}

bool TfrmGraphAlarms::PlotStringResistanceAlarms(TBattery_string* aString) {
  // As with the voltages, null must not reach PlotAlarms, where it would select the system scope.
  if (!aString) return false;
  return PlotAlarms(aString, "ImpedanceGroup");
}

// Applies what depends on the kind alone: decimals, left-axis title, list caption, click handlers
// and series titles. Plot calls it before adding points, since AddStringLimits reads FAlarmsType
// and FDecimalsToDisplay.
void TfrmGraphAlarms::Setup(TAlarmsType aKind) {
  FAlarmsType = aKind;
  using TClick = void (TfrmGraphAlarms::*)(plat::TChartSeries*, int, plat::TMouseButton, plat::TShiftState, int, int);
  struct TSetup {
    int decimals;
    const char* axisKey;
    const char* listKey;
    TClick low, high;
  };
  // Indexed directly by TAlarmsType, so the rows must stay in the order of the enumeration:
  // voltage, resistance, temperature, current. A new kind needs a row here and in the kTexts table
  // of Plot.
  static const TSetup kSetups[] = {
      {2, "IDS_500027", "IDS_500028", &TfrmGraphAlarms::gsLowVoltageBarClick, &TfrmGraphAlarms::gsHighVoltageBarClick},
      {4, "IDS_500036", "IDS_500037", &TfrmGraphAlarms::gsLowImpedanceBarClick, &TfrmGraphAlarms::gsHighImpedanceBarClick},
      {1, "IDS_500001", "IDS_500002", &TfrmGraphAlarms::gsLowTemperatureBarClick,
       &TfrmGraphAlarms::gsHighTemperatureBarClick},
      {1, "IDS_500015", "IDS_500016", &TfrmGraphAlarms::gsLowCurrentBarClick, &TfrmGraphAlarms::gsHighCurrentBarClick},
  };
  const TSetup& s = kSetups[aKind];
  FDecimalsToDisplay = s.decimals;
  std::string axis = Text(s.axisKey);
  // The code adds the unit letter and the closing bracket, so the translated temperature title has
  // to end with the bracket still open.
  if (aKind == atTemperature) axis += std::string(1, TemperatureUnitChar(true)) + ")";
  for (plat::TChart* chart : {chartBoth, chartLow, chartHigh}) chart->LeftAxis().SetTitle(axis);
  // Keeps the member pointer by value, so the handler does not depend on the local table reference
  // after Setup returns.
  auto bind = [this](TClick aClick) {
    return [this, aClick](plat::TChartSeries* x, int i, plat::TMouseButton b, plat::TShiftState sh, int px, int py) {
      (this->*aClick)(x, i, b, sh, px, py);
    };
  };
  // Assigning OnClick replaces the handler of the previous kind. Only the bars of the low and high
  // charts are bound here, not the lines or the combined chart.
  gsLowOnlyBar->OnClick = bind(s.low);
  gsHighOnlyBar->OnClick = bind(s.high);
  lblDataListBox->SetCaption(Text(s.listKey));
  // The series' titles in the language of this plot (the window lives for the whole run).
  gsLowBothLine->SetTitle(Text("titleLowLimit"));
  gsLowBothBar->SetTitle(Text("titleLowLimit"));
  gsHighBothLine->SetTitle(Text("titleHighLimit"));
  gsHighBothBar->SetTitle(Text("titleHighLimit"));
  gsLowOnlyLine->SetTitle(Text("titleLowAlarmLimit"));
  gsLowOnlyBar->SetTitle(Text("titleLowAlarmLimit"));
  gsHighOnlyLine->SetTitle(Text("titleHighAlarmLimit"));
  gsHighOnlyBar->SetTitle(Text("titleHighAlarmLimit"));
}

// Puts the axes of all three charts back to a common start, so that ranges left by the previous
// plot or a zoom do not carry over. Plot calls it before it fits the left axes to the new values.
void TfrmGraphAlarms::ResetAxes() {
  for (plat::TChart* chart : {chartBoth, chartLow, chartHigh}) {
    chart->LeftAxis().SetMinimum(0);
    ResetBottomAxis(chart->BottomAxis());
  }
}

// Adds one item to all eight series, shown or not, so that line and bar series hold the same
// points at the same indexes. Switching between them then needs no new plot, and the count of any
// one series gives the number of items.
void TfrmGraphAlarms::AddPoint(double aLow, double aHigh, const std::string& aLabel) {
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{gsLowBothLine, gsLowBothBar, gsLowOnlyLine, gsLowOnlyBar})
    s->Add(aLow, aLabel);
  for (plat::TChartSeries* s :
       std::initializer_list<plat::TChartSeries*>{gsHighBothLine, gsHighBothBar, gsHighOnlyLine, gsHighOnlyBar})
    s->Add(aHigh, aLabel);
}

std::string TfrmGraphAlarms::GetCellDescription(const std::string& aCaption, const std::string& aStringName) const {
  // Each prefix is added only when the text does not already begin with the corresponding word, so
  // a caption that contains it does not show it twice. The lengths are passed in UTF-16 units, not
  // in UTF-8 bytes, which differ for accented letters.
  std::string cell = FormatBarLabel(aCaption);
  const std::string cellWord = Text("IDS_12001");
  if (!StartsWithUpper(cell, cellWord, plat::Utf8ToUtf16(cellWord).size())) cell = Text("IDS_12000") + cell;
  std::string name = aStringName;
  if (!StartsWithUpper(name, Text("IDS_12003"), plat::Utf8ToUtf16(Text("IDS_12002")).size()))
    name = Text("IDS_12004") + name;
  return cell + ", " + name;
}

// Adds a point and a list row for each item of the string and returns how many points were added,
// taken as the growth of gsLowBothBar: 10 before and 34 after gives 24. The items must be added in
// index order, as BarClicked uses the position within the string as the index of the cell or
// probe.
int TfrmGraphAlarms::AddStringLimits(const TBattery_string& aString) {
  const std::string name = aString.string_user_name();
  const int before = gsLowBothBar->Count();
  auto decimals = [](int n, double v) { return plat::Format("%.*f", n, v); };
  switch (FAlarmsType) {
    case atVoltage:
    case atResistance: {
      const bool volts = FAlarmsType == atVoltage;
      // Voltage and resistance share the loop; only the limits read and the unit differ.
      const std::string unit = Text(volts ? "IDS_500029" : "IDS_500038");
      for (int i = 0; i < aString.CellCount(); ++i) {
        const TCell_panel* cell = aString.GetCells(i);
        const double low = volts ? cell->LV_limit() : cell->LZ_limit();
        const double high = volts ? cell->HV_limit() : cell->HZ_limit();
        // The axis label is the cell's first block number, while the list row below carries the
        // full cell and string description.
        AddPoint(low, high, plat::IntToStr(cell->BlockFrom()));
        Listbox_data->Items().Add(GetCellDescription(cell->Caption(), name) + Text("IDS_500004") +
                                  decimals(FDecimalsToDisplay, low) + unit + Text("IDS_500005") +
                                  decimals(FDecimalsToDisplay, high) + unit);
      }
      break;
    }
    case atTemperature: {
      const std::string unit = std::string(kDegree) + TemperatureUnitChar(true);
      for (int i = 0; i < aString.TemperatureCount(); ++i) {
        const Ttemp_probe* probe = aString.GetTemperatureProbes(i);
        // Limits are converted to the display unit before they are plotted, so the axis, the
        // statistics and the list all show the same figures.
        const double low = ToDisplayTemperature(probe->LowLimit()), high = ToDisplayTemperature(probe->HighLimit());
        // Read before AddPoint, so the number shown in the list is the zero-based index of the
        // point about to be added: the first probe of the plot is 0.
        const int position = gsLowBothBar->Count();
        AddPoint(low, high, probe->caption());
        // Probes without a caption get a number counted from one, so Index 0 reads as 1. The chart
        // point keeps the empty caption.
        const std::string label =
            probe->caption().empty() ? Text("IDS_500003") + plat::IntToStr(probe->Index() + 1) : probe->caption();
        Listbox_data->Items().Add(plat::Format("%d : %s:%s", position, name, label) + Text("IDS_500004") +
                                  decimals(1, low) + unit + Text("IDS_500005") + decimals(1, high) + unit);
      }
      break;
    }
    case atCurrent:
      // A string without a CT adds neither a point nor a row, in step with ItemCount returning 0
      // for it.
      if (aString.HasCT()) {
        const double low = aString.LC_limit(), high = std::abs(aString.HC_limit());
        const int position = gsLowBothBar->Count();
        AddPoint(low, high, name);
        const std::string amps = Text("IDS_500018");
        Listbox_data->Items().Add(plat::Format("%d : %s", position, name) + Text("IDS_500017") + decimals(1, low) +
                                  amps + Text("IDS_500019") + decimals(1, high) + amps);
      }
      break;
  }
  return gsLowBothBar->Count() - before;
}

// Adds the strings of one battery in index order, under a heading with the battery's name.
void TfrmGraphAlarms::AddBatteryLimits(const TBattery& aBattery) {
  bool header = false;
  for (int s = 0; s < aBattery.StringCount(); ++s) {
    const TBattery_string* string = aBattery.Strings(s);
    if (!string) continue;
    // The heading waits for the first string that has something to show, so a battery without any
    // item of this kind leaves no empty heading in the list.
    if (!header && ItemCount(*string, FAlarmsType) > 0) {
      Listbox_data->Items().Add("");
      Listbox_data->Items().Add(aBattery.battery_name());
      header = true;
    }
    AddStringLimits(*string);
  }
}

// Rebuilds the whole window content for a kind and scope. The caller must hold the model guard and
// have set FString or FBattery to match aScope. The result is false, with charts and list
// untouched, when the reference no longer leads to an object.
bool TfrmGraphAlarms::Plot(TAlarmsType aKind, TScope aScope) {
  // The first index is TAlarmsType, the second TScope, so both orders must follow the
  // enumerations. The blank entry is current for a single string, which PlotAlarms refuses.
  static const TScopeTexts kTexts[4][3] = {
      // string, battery, system
      {{"IDS_500030", "IDS_500031", "IDS_500008"}, {"IDS_500032", "IDS_500033", "IDS_500011"},
       {"IDS_500039", "IDS_500034", "IDS_500035"}},
      {{"IDS_500030", "IDS_500031", "IDS_500008"}, {"IDS_500032", "IDS_500033", "IDS_500011"},
       {"IDS_500039", "IDS_500040", "IDS_500041"}},
      {{"IDS_500006", "IDS_500007", "IDS_500008"}, {"IDS_500009", "IDS_500010", "IDS_500011"},
       {"IDS_500012", "IDS_500013", "IDS_500014"}},
      {{"", "", ""}, {"IDS_500022", "IDS_500023", "IDS_500011"}, {"IDS_500024", "IDS_500025", "IDS_500026"}},
  };
  // The objects are looked up again from the stored references. For a string, its battery is found
  // too, only for the name; if that fails the name stays empty and the plot goes on.
  const TBattery_string* string = aScope == scString ? FindString(FString) : nullptr;
  const TBattery* battery = aScope == scBattery ? FindBattery(FBattery.battery)
                            : string            ? FindBattery(string->BatteryNo())
                                                : nullptr;
  if ((aScope == scString && !string) || (aScope == scBattery && !battery)) return false;
  const TScopeTexts& texts = kTexts[aKind][aScope];
  const std::string batteryName = battery ? battery->battery_name() : std::string();
  const std::string stringName = string ? string->string_user_name() : std::string();
  // The number of arguments depends on the scope, so a translated pattern must fit its column:
  // battery and string name, battery name only, or none.
  auto scoped = [&](const char* aKey) {
    const std::string pattern = Text(aKey);
    switch (aScope) {
      case scString: return plat::Format(pattern, batteryName, stringName);
      case scBattery: return plat::Format(pattern, batteryName);
      case scSystem: break;
    }
    return plat::Format(pattern);
  };

  Setup(aKind);
  chartLow->BottomAxis().SetTitle(Text(texts.bottom));
  chartBoth->BottomAxis().SetTitle(chartLow->BottomAxis().Title());
  chartHigh->BottomAxis().SetTitle(chartLow->BottomAxis().Title());
  // All eight series are emptied together; if one kept old points, its indexes would no longer
  // agree with the others or with the walk in BarClicked.
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{
           gsLowBothLine, gsLowBothBar, gsHighBothLine, gsHighBothBar, gsLowOnlyLine, gsLowOnlyBar, gsHighOnlyLine,
           gsHighOnlyBar})
    s->Clear();
  // Undoes the fixed range that a plot with few bars sets further down, which would otherwise cut
  // off a longer plot that follows.
  chartBoth->BottomAxis().SetAutomaticMaximum(true);
  Listbox_data->Items().Clear();
  ResetAxes();
  SetCaption(scoped(texts.caption));
  // Each plot starts with bars, whatever the toggle menu had chosen for the one before. PlotAlarms
  // relies on this when it swaps to lines.
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{
           gsLowBothLine, gsLowBothBar, gsHighBothLine, gsHighBothBar, gsLowOnlyLine, gsLowOnlyBar, gsHighOnlyLine,
           gsHighOnlyBar})
    s->SetActive(s->Kind() == plat::skBar);

  if (aScope == scString) {
    AddStringLimits(*string);
  } else if (aScope == scBattery) {
    // A battery plot adds the strings in the order of their indexes, and a system plot does so
    // battery by battery. BarClicked must walk in the same order.
    AddBatteryLimits(*battery);
  } else if (TQMSystem* system = QMSystemRef()) {
    for (int b = 0; b < system->Batteries().Count(); ++b)
      if (const TBattery* each = system->Batteries().Items(b)) AddBatteryLimits(*each);
  }

  // The line series can be measured although they are inactive, because AddPoint fills them as
  // well. The bottom of the range takes the lower of both minimums, so low and high limits fit on
  // one axis.
  FitLeftAxis(chartBoth->LeftAxis(), gsHighBothLine->MaxYValue(),
              std::min(gsLowBothLine->MinYValue(), gsHighBothLine->MinYValue()), 3);
  FitLeftAxis(chartLow->LeftAxis(), *gsLowOnlyBar, 3);
  FitLeftAxis(chartHigh->LeftAxis(), *gsHighOnlyBar, 1);
  if ((aKind == atTemperature || aKind == atCurrent) && aScope != scString) {
    // A few bars stay narrow and centred.
    const double largest = gsHighBothBar->MaxXValue();
    // Half a unit is left on either side of the outer bars: with a largest position of 2, the axis
    // runs from -0.5 to 2.5. From position 5 on the range is left as it is.
    if (largest < 5) chartBoth->BottomAxis().SetMinMax(-0.5, largest + 0.5);
  }
  Grpbox_celldata->SetCaption(scoped(texts.group));
  ShowLimitStatistics();
  return true;
}

// Must run after the points are added and Setup has set the decimals. The minimum and maximum are
// asked only of a series that has points.
void TfrmGraphAlarms::ShowLimitStatistics() {
  const int n = FDecimalsToDisplay;
  if (gsLowOnlyBar->Count() > 0) {
    Lbl_reading_qty->SetCaption(Text("IDS_500042") + plat::IntToStr(gsLowOnlyBar->Count()));
    lblMaxLow->SetCaption(Text("IDS_500043") + plat::Format("%.*f", n, gsLowOnlyBar->MaxYValue()));
    lblMinLow->SetCaption(Text("IDS_500044") + plat::Format("%.*f", n, gsLowOnlyBar->MinYValue()));
  }
  if (gsHighOnlyBar->Count() > 0) {
    lblMaxHigh->SetCaption(Text("IDS_500045") + plat::Format("%.*f", n, gsHighOnlyBar->MaxYValue()));
    lblMinHigh->SetCaption(Text("IDS_500046") + plat::Format("%.*f", n, gsHighOnlyBar->MinYValue()));
  }
}

// ---------------------------------------------------------------------------------------------
// The window

void TfrmGraphAlarms::FormShow(plat::TObject*) {
  UpdateStatusHint();
  for (plat::TChart* chart : {chartBoth, chartLow, chartHigh}) {
    // GetChartHintText works on the string passed to it, so the hint is copied out, handed over
    // and set again.
    std::string hint = chart->Hint();
    GetChartHintText(hint);
    chart->SetHint(hint);
  }
  chartBoth->SetTitleText(Text("IDS_500053"));
  chartLow->SetTitleText(Text("IDS_500054"));
  chartHigh->SetTitleText(Text("IDS_500055"));
  graph_PageControl->SetActivePageIndex(0);
  // The monitor is the one nearest to the window's present position, and the size becomes nine
  // tenths of it: 1920 by 1080 gives 1728 by 972.
  const plat::TRect monitor = plat::MonitorRectNear(BoundsRect());
  SetBounds(Left(), Top(), static_cast<int>(std::lround(monitor.Width() * 0.9)),
            static_cast<int>(std::lround(monitor.Height() * 0.9)));
}

void TfrmGraphAlarms::FormClose(plat::TObject*, plat::TCloseAction& Action) {
  // The window is only hidden and can be shown again, so it drops its references to the model; the
  // next PlotAlarms sets them anew.
  FBattery = {};
  FString = {};
  Action = plat::caHide;
  SetModalResult(plat::mrOk);
}

void TfrmGraphAlarms::FormDestroy(plat::TObject*) {
  FBattery = {};
  FString = {};
  // The global is cleared only if it points to this window, so destroying another instance does
  // not lose the current one.
  if (frmGraphAlarms == this) frmGraphAlarms = nullptr;
}

void TfrmGraphAlarms::FormResize(plat::TObject*) {
  // Rounded to the nearest pixel, so a width of 1001 gives two panels of 501.
  const int half = static_cast<int>(std::lround(Width() / 2.0));
  for (int i = 0; i < 2; ++i) VZGraph_statusbar->Panel(i).Width = half;
  VZGraph_statusbar->Invalidate();
}

void TfrmGraphAlarms::graph_pagecontrolchange(plat::TObject*) { UpdateStatusHint(); }

void TfrmGraphAlarms::mnu_exitClick(plat::TObject*) { Close(); }

void TfrmGraphAlarms::toggle_chart1Click(plat::TObject*) {
  // The combined chart's low line decides for all charts. After a plot of more than 200 points it
  // is already a line while the other two show bars, so the first click turns the combined chart
  // back to bars and leaves the others; from then on all three change together.
  const bool l = gsLowBothLine->Active();
  gsLowOnlyLine->SetActive(!l);
  gsHighOnlyLine->SetActive(!l);
  gsLowOnlyBar->SetActive(l);
  gsHighOnlyBar->SetActive(l);
  if (gsLowBothBar->Count() > 0) {
    gsLowBothLine->SetActive(!l);
    gsLowBothBar->SetActive(l);
  }
  if (gsHighBothBar->Count() > 0) {
    gsHighBothLine->SetActive(!l);
    gsHighBothBar->SetActive(l);
  }
}

void TfrmGraphAlarms::Toggle_3DClick(plat::TObject*) {
  // Each chart flips its own state, so charts that differ stay different.
  for (plat::TChart* chart : {chartBoth, chartLow, chartHigh}) chart->SetView3D(!chart->View3D());
}

void TfrmGraphAlarms::mnuPrintFormClick(plat::TObject* Sender) {
  if (Sender == mnuPrintAll)
    PrintCharts({chartBoth, chartLow, chartHigh});
  else if (Sender == mnuPrintLowHigh)
    PrintCharts({chartBoth});
  else if (Sender == mnuPrintLow)
    PrintChart(chartLow);
  else if (Sender == mnuPrintHigh)
    PrintChart(chartHigh);
  else if (Sender == mnuPrintForm)
    PrintForm(*this);
}

void TfrmGraphAlarms::chartBothDblClick(plat::TObject* Sender) {
  if (auto* chart = dynamic_cast<plat::TChart*>(Sender)) chart->UndoZoom();
}

void TfrmGraphAlarms::mnuUndoZoomClick(plat::TObject*) {
  // Only charts that are zoomed are reset, so the others do not go through the undo at all.
  for (plat::TChart* chart : {chartBoth, chartLow, chartHigh})
    if (chart->Zoomed()) chart->UndoZoom();
}

void TfrmGraphAlarms::chartBothZoom(plat::TObject* Sender) {
  if (auto* chart = dynamic_cast<plat::TChart*>(Sender)) GuardZoom(*chart, Text("IDS_500052"));
}

void TfrmGraphAlarms::chartBothUndoZoom(plat::TObject* Sender) {
  AdjustAxisIncrements(dynamic_cast<plat::TChart*>(Sender));
}

// Shows the hint texts only for a string plot on the low or high page, and blanks both panels
// otherwise. As it also runs on a page change, it replaces whatever the last bar click had written
// there.
void TfrmGraphAlarms::UpdateStatusHint() {
  plat::TTabSheetBase* page = graph_PageControl->ActivePage();
  if (FString == TModelRef{} || page == tabBoth) {
    VZGraph_statusbar->SetPanelText(0, "");
    VZGraph_statusbar->SetPanelText(1, "");
    return;
  }
  VZGraph_statusbar->SetPanelText(0, Text(page == tabLow ? "IDS_500049" : "IDS_500050"));
  VZGraph_statusbar->SetPanelText(1, Text("IDS_500051"));
}

// ---------------------------------------------------------------------------------------------
// Bar clicks

void TfrmGraphAlarms::BarClicked(int aValueIndex, bool aHigh) {
  // A negative index stands for no bar, and would otherwise pass the comparison with the first
  // string's count.
  if (aValueIndex < 0) return;
  TModelReadGuard g;
  // The plot's order: the string; the battery's strings; every battery's strings.
  const TBattery* battery = nullptr;
  // found ends the search, item is the index within that string, and remaining counts down the
  // points still to be skipped.
  const TBattery_string* found = nullptr;
  int item = -1;
  bool batteryKnown = false;
  int remaining = aValueIndex;
  // Skips whole strings until the index falls inside one. With two strings of 24 cells and index
  // 30, the first leaves 30 - 24 = 6, and 6 is less than 24, so the result is cell 6 of the
  // second. Null strings are passed over, as they are in AddBatteryLimits, and calls after a hit
  // do nothing.
  auto walk = [&](const TBattery_string* s) {
    if (found || !s) return;
    const int n = ItemCount(*s, FAlarmsType);
    if (remaining < n) {
      found = s;
      item = remaining;
    } else {
      remaining -= n;
    }
  };
  if (FString != TModelRef{}) {
    walk(FindString(FString));
  } else if (FBattery != TModelRef{}) {
    if (const TBattery* b = FindBattery(FBattery.battery)) {
      for (int s = 0; s < b->StringCount(); ++s) walk(b->Strings(s));
      battery = b;
      // Within one battery its name is only worth showing for current, which has no hardware
      // address to put in the second panel.
      batteryKnown = FAlarmsType == atCurrent;
    }
  } else if (TQMSystem* system = QMSystemRef()) {
    for (int b = 0; b < system->Batteries().Count() && !found; ++b) {
      const TBattery* each = system->Batteries().Items(b);
      if (!each) continue;
      for (int s = 0; s < each->StringCount(); ++s) walk(each->Strings(s));
      if (found) battery = each;
    }
    // In a system plot the bar may belong to any battery, so the second panel names the battery
    // instead of the hardware address.
    batteryKnown = true;
  }
  if (!found) return;  // nothing behind the bar (the model changed since the plot)

  // Cleared before the item is fetched, so a cell or probe that cannot be found leaves empty
  // panels rather than the text of an earlier click.
  VZGraph_statusbar->SetPanelText(0, "");
  VZGraph_statusbar->SetPanelText(1, "");
  const std::string name = found->string_user_name();
  std::string hardware;
  switch (FAlarmsType) {
    case atVoltage:
    case atResistance: {
      const TCell_panel* cell = found->GetCells(item);
      if (!cell) return;
      const bool volts = FAlarmsType == atVoltage;
      const double limit = volts ? (aHigh ? cell->HV_limit() : cell->LV_limit())
                                 : (aHigh ? cell->HZ_limit() : cell->LZ_limit());
      // The unit becomes part of a format pattern here, so it goes through PatternText first. With
      // two decimals the number is written with %.2f, as in the list.
      const std::string pattern = "%s : %s = %." + plat::IntToStr(FDecimalsToDisplay) + "f" +
                                  PatternText(Text(volts ? "IDS_500029" : "IDS_500038"));
      VZGraph_statusbar->SetPanelText(0, plat::Format(pattern, name, cell->cell_label(), limit));
      hardware = plat::Format(Text("IDS_500048"), int(cell->PortNo()), int(cell->CUNo()), int(cell->DCMNo()),
                              int(cell->Unit_channel()));
      break;
    }
    case atTemperature: {
      const Ttemp_probe* probe = found->GetTemperatureProbes(item);
      if (!probe) return;
      const std::string label = probe->caption().empty() ? "T" + plat::IntToStr(probe->Index() + 1) : probe->caption();
      // Converted in the same way as for the plot, so the status bar agrees with the bar's height.
      const double limit = ToDisplayTemperature(aHigh ? probe->HighLimit() : probe->LowLimit());
      VZGraph_statusbar->SetPanelText(0, name + " : " + label + " = " + plat::Format("%.1f ", limit) + kDegree +
                                             TemperatureUnitChar(true));
      hardware = plat::Format(Text("IDS_500048"), int(probe->port()), int(probe->ctrl()), int(probe->unit_number()),
                              int(probe->channel()));
      break;
    }
    case atCurrent: {
      const double limit = aHigh ? found->HC_limit() : found->LC_limit();
      VZGraph_statusbar->SetPanelText(0, name + " : " + plat::Format("%.1f", limit) + Text("IDS_500018"));
      break;
    }
  }
  // The battery name takes precedence over the hardware text, which stays empty for current.
  if (batteryKnown && battery)
    VZGraph_statusbar->SetPanelText(1, plat::Format(Text("IDS_500047"), battery->battery_name()));
  else
    VZGraph_statusbar->SetPanelText(1, hardware);
}

// The click handlers of all kinds differ only in the low or high flag they pass on. BarClicked
// takes the kind from FAlarmsType, and Setup sets that together with the handlers, so the two
// match.
void TfrmGraphAlarms::gsLowVoltageBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton, plat::TShiftState,
                                           int, int) {
  BarClicked(ValueIndex, false);
}
void TfrmGraphAlarms::gsHighVoltageBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton, plat::TShiftState,
                                            int, int) {
  BarClicked(ValueIndex, true);
}
void TfrmGraphAlarms::gsLowImpedanceBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton,
                                             plat::TShiftState, int, int) {
  BarClicked(ValueIndex, false);
}
void TfrmGraphAlarms::gsHighImpedanceBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton,
                                              plat::TShiftState, int, int) {
  BarClicked(ValueIndex, true);
}
void TfrmGraphAlarms::gsLowTemperatureBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton,
                                               plat::TShiftState, int, int) {
  BarClicked(ValueIndex, false);
}
void TfrmGraphAlarms::gsHighTemperatureBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton,
                                                plat::TShiftState, int, int) {
  BarClicked(ValueIndex, true);
}
void TfrmGraphAlarms::gsLowCurrentBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton, plat::TShiftState,
                                           int, int) {
  BarClicked(ValueIndex, false);
}
void TfrmGraphAlarms::gsHighCurrentBarClick(plat::TChartSeries*, int ValueIndex, plat::TMouseButton, plat::TShiftState,
                                            int, int) {
  BarClicked(ValueIndex, true);
}
