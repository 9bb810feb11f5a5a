/*
 * Plots battery history over time on one chart with two vertical axes. A folder search on a
 * thread, or a single file, yields date ranges; ShowDateRanges takes them over and opens the
 * first. Opening a range checks the voltage button, whose handler fills the lists and picks
 * default cells; OnCellsClick then starts a loading thread if a channel lacks points, or goes
 * straight to LoadingDone, which fills and shows the series. The range's newest file holds
 * selection, flags and series for the whole range. Lists and entry vectors share their indexes,
 * and threads must end before the ranges are freed.
 */
#include "graphs/history.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/uDataFile.h"
#include "graphs/GraphParts.h"
#include "graphs/QMStatChar.h"
#include "graphs/frmProgress.h"
#include "graphs/uGraphForm.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Debug.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TFrm_history, (TBaseGraphForm), ())
QM_TYPEINFO_CLASS(TFrm_history, "history")

using graphparts::NewLabel;
using graphparts::NewMenuItem;

namespace {

// The types that draw a series. gtNone is left out, so the loop in EnableRadioButtonsForAxis does
// not touch the None button, whose state is set by ResetToDefaults and OnAxisTabChange.
constexpr TGraphType kSeriesTypes[] = {gtVoltage, gtOhmic, gtCurrent, gtTemperature, gtRippleVoltage};

// Every channel of a file's tree (ripple channels too, which have no row of their own).
void EachChannel(const TGridBatteryList& aBatteries, const std::function<void(TGridChannel&)>& aProc) {
  for (int b = 0; b < aBatteries.Count(); ++b) {
    const TGridBattery* battery = aBatteries.Items(b);
    if (!battery) continue;
    for (int s = 0; s < battery->Strings().Count(); ++s) {
      const TGridString* str = battery->Strings().Items(s);
      if (!str) continue;
      for (const TGridChannelList* list : {&str->Ripples(), &str->CTs(), &str->TPs(), &str->Jars()})
        list->Each([&](int, TGridChannel* c) { aProc(*c); });
    }
  }
}

// Strips spaces and tabs at both ends. A text of blanks alone returns early as an empty one,
// because there would be no first character to cut from.
std::string Trim(std::string s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSeriesSelector

TSeriesSelector::TSeriesSelector(const TSeriesButtonArray& aButtons, plat::TTabSet* aTabSet)
    : fGraphTypeButtons(aButtons),
      fTabSetAxes(aTabSet),
      fOnRadioChange(aButtons[gtVoltage]->OnClick),
      fOnTabChange(aTabSet->OnChange) {}

// Lets the window move the tab or a button without its own handlers running. The constructor
// copied the handlers, so the selector must be made after they are assigned, or EnableEvents would
// put back empty ones; the voltage button's handler stands for those of all the buttons. Calls do
// not nest: one EnableEvents undoes any number of these.
void TSeriesSelector::DisableEvents() {
  fTabSetAxes->OnChange = nullptr;
  for (plat::TRadioButton* b : fGraphTypeButtons) b->OnClick = nullptr;
}

void TSeriesSelector::EnableEvents() {
  fTabSetAxes->OnChange = fOnTabChange;
  for (plat::TRadioButton* b : fGraphTypeButtons) b->OnClick = fOnRadioChange;
}

// Takes the type from both axes, goes back to the left tab and checks None, which is disabled at
// the same time. Discharge and recharge files offer no ohmic values. Call it between DisableEvents
// and EnableEvents, or the window would treat these settings as choices of the user.
void TSeriesSelector::ResetToDefaults(TQMFileType aFileType) {
  fAxisGraphTypes = {gtNone, gtNone};
  SetActiveAxisTab(0);
  SetActiveButton(gtNone);
  for (plat::TRadioButton* b : fGraphTypeButtons) b->SetEnabled(true);
  fGraphTypeButtons[gtNone]->SetEnabled(false);
  if (aFileType == ftDischarge || aFileType == ftRecharge) fGraphTypeButtons[gtOhmic]->SetEnabled(false);
}

// The button array is indexed by graph type, so the position of the checked button is the answer.
// With no button checked the result is gtNone.
TGraphType TSeriesSelector::GetGraphTypeFromButton() const {
  for (int t = 0; t < kGraphTypeCount; ++t)
    if (fGraphTypeButtons[static_cast<size_t>(t)]->Checked()) return static_cast<TGraphType>(t);
  return gtNone;
}

// Any index other than 1 counts as the left axis, so a tab set without a current tab (-1) also
// gives 0.
int TSeriesSelector::GetActiveAxis() const { return fTabSetAxes->TabIndex() == 1 ? 1 : 0; }

TGraphType TSeriesSelector::GetGraphTypeByAxis(int aAxis) const { return fAxisGraphTypes[aAxis == 1 ? 1 : 0]; }

void TSeriesSelector::SetGraphTypeForAxis(int aAxis, TGraphType aGraphType) {
  fAxisGraphTypes[aAxis == 1 ? 1 : 0] = aGraphType;
}

void TSeriesSelector::SetActiveAxisTab(int aAxis) { fTabSetAxes->SetTabIndex(aAxis); }

void TSeriesSelector::SetActiveButton(TGraphType aGraphType) {
  fGraphTypeButtons[aGraphType]->SetChecked(true);
}

bool TSeriesSelector::IsSelected(TGraphType aGraphType) const {
  return fAxisGraphTypes[0] == aGraphType || fAxisGraphTypes[1] == aGraphType;
}

// The left axis is asked first, so a type found on both gives 0. A type on neither throws; ask
// IsSelected before, as LoadingDone does.
int TSeriesSelector::GetAxis(TGraphType aGraphType) const {
  if (fAxisGraphTypes[0] == aGraphType) return 0;
  if (fAxisGraphTypes[1] == aGraphType) return 1;
  throw std::runtime_error("Graph type found on neither axis.");
}

// Bars the type drawn on the other axis, so that one type is not put on both: with voltage on the
// left and the right tab in front, the voltage button is disabled. The rule for discharge and
// recharge files must come after the loop, which would otherwise enable the ohmic button again.
void TSeriesSelector::EnableRadioButtonsForAxis(TQMFileType aFileType, int aAxis) {
  const TGraphType other = GetGraphTypeByAxis(aAxis == 1 ? 0 : 1);
  for (TGraphType t : kSeriesTypes) fGraphTypeButtons[t]->SetEnabled(t != other);
  if (aFileType == ftDischarge || aFileType == ftRecharge) fGraphTypeButtons[gtOhmic]->SetEnabled(false);
}

// ---------------------------------------------------------------------------------------------
// The window

TFrm_history::TFrm_history(plat::TComponent* AOwner) : TBaseGraphForm(AOwner) {
  SetName("Frm_history");
  SetCaption("History data");
  FormStyle = plat::fsStayOnTop;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);
  // Turns a member function into an event handler bound to this window. The handlers keep the bare
  // pointer, unlike the thread completions, which go through fSelf because they can arrive after
  // the window has gone.
  auto on = [this](void (TFrm_history::*aHandler)(plat::TObject*)) {
    return [this, aHandler](plat::TObject* s) { (this->*aHandler)(s); };
  };
  auto named = [](auto* aComponent, const char* aName) {
    aComponent->SetName(aName);
    return aComponent;
  };
  auto group = [&](const char* aName, const char* aCaption, plat::TRect aBounds, plat::TAnchors aAnchors) {
    auto* g = named(new plat::TGroupBox(this), aName);
    g->SetParent(this);
    g->SetCaption(aCaption);
    g->SetBounds(aBounds.Left, aBounds.Top, aBounds.Width(), aBounds.Height());
    g->SetAnchors(aAnchors);
    return g;
  };
  auto link = [&](plat::TControlBase* aParent, const char* aCaption, plat::TRect aBounds) {
    auto* l = new plat::TLinkLabel(this);
    l->SetParent(aParent);
    l->SetCaption(aCaption);
    l->SetBounds(aBounds.Left, aBounds.Top, aBounds.Width(), aBounds.Height());
    // Links start disabled. ShowCounts enables the one that shows all data when some is left out,
    // and OnPickerChange enables Apply once a date has been changed.
    l->SetEnabled(false);
    return l;
  };
  auto check = [&](plat::TControlBase* aParent, const char* aName, const char* aCaption, plat::TRect aBounds,
                   plat::TAnchors aAnchors = plat::akDefaultAnchors) {
    auto* c = named(new plat::TCheckBox(this), aName);
    c->SetParent(aParent);
    c->SetCaption(aCaption);
    c->SetBounds(aBounds.Left, aBounds.Top, aBounds.Width(), aBounds.Height());
    c->SetAnchors(aAnchors);
    return c;
  };
  constexpr plat::TAnchors kRight = plat::akTop | plat::akRight;
  constexpr plat::TAnchors kBottom = plat::akLeft | plat::akBottom;

  // The chart fills the top left.
  Chart = named(new plat::TChart(this), "Chart");
  Chart->SetParent(this);
  Chart->SetBounds(0, 0, 788, 432);
  Chart->SetAnchors(plat::akAllSides);
  Chart->SetColor(plat::clWhite);
  Chart->SetLegend({false, plat::laRight});
  Chart->SetView3D(false);
  Chart->SetTitleText("");
  Chart->BottomAxis().SetTitle("Days");
  // The vertical axes do not scale themselves; LoadingDone calls ScaleVerticalAxis for the active
  // one whenever the series shown may have changed.
  Chart->LeftAxis().SetAutomatic(false);
  Chart->RightAxis().SetAutomatic(false);
  Chart->Zoom.Pen = plat::TChartPen{plat::clBlack, 1, plat::psDash, true};
  Chart->PrintMargins = plat::TRect{15, 25, 15, 25};
  Chart->SetShowHint(true);

  // The right column.
  GroupBox1 = group("GroupBox1", "Information:", plat::TRect::Bounds(794, 2, 211, 60), kRight);
  lblShowing = NewLabel(this, GroupBox1, "Showing", plat::TRect::Bounds(8, 18, 44, 15));
  lblShowing->SetName("lblShowing");
  Lbl_record_qty = NewLabel(this, GroupBox1, "0", plat::TRect::Bounds(57, 18, 40, 15));
  Lbl_record_qty->SetName("Lbl_record_qty");
  lblShowing_of = NewLabel(this, GroupBox1, "of", plat::TRect::Bounds(100, 18, 12, 15));
  lblShowing_of->SetName("lblShowing_of");
  lblRangeTotal = NewLabel(this, GroupBox1, "0", plat::TRect::Bounds(117, 18, 40, 15));
  lblRangeTotal->SetName("lblRangeTotal");
  Lbl_records = NewLabel(this, GroupBox1, "data points.", plat::TRect::Bounds(8, 36, 90, 15));
  Lbl_records->SetName("Lbl_records");
  LblShowAll = link(GroupBox1, "Show all", plat::TRect::Bounds(150, 36, 55, 15));
  LblShowAll->SetName("LblShowAll");
  grpConfigurations = group("grpConfigurations", "Configurations:", plat::TRect::Bounds(794, 66, 211, 112), kRight);
  LstbDateRanges = named(new plat::TListBox(this), "LstbDateRanges");
  LstbDateRanges->SetParent(grpConfigurations);
  LstbDateRanges->SetBounds(8, 18, 195, 86);
  GrpDateSpan = group("GrpDateSpan", "Select dates:", plat::TRect::Bounds(794, 182, 211, 92), kRight);
  lblFrom = NewLabel(this, GrpDateSpan, "From:", plat::TRect::Bounds(8, 22, 40, 15));
  lblFrom->SetName("lblFrom");
  PickerFrom = named(new plat::TDateTimePicker(this), "PickerFrom");
  PickerFrom->SetParent(GrpDateSpan);
  PickerFrom->SetBounds(50, 18, 153, 22);
  lblTo = NewLabel(this, GrpDateSpan, "To:", plat::TRect::Bounds(8, 48, 40, 15));
  lblTo->SetName("lblTo");
  PickerTo = named(new plat::TDateTimePicker(this), "PickerTo");
  PickerTo->SetParent(GrpDateSpan);
  PickerTo->SetBounds(50, 44, 153, 22);
  lblApply = link(GrpDateSpan, "Apply", plat::TRect::Bounds(163, 70, 40, 15));
  lblApply->SetName("lblApply");
  grpAlarmLevels = group("grpAlarmLevels", "Alarm Levels", plat::TRect::Bounds(794, 278, 211, 104), kRight);
  grpAlarmLevels->SetVisible(false);
  cbAlarmLevels = check(grpAlarmLevels, "cbAlarmLevels", "Show &alarm levels", plat::TRect::Bounds(8, 18, 195, 18));
  lblAlarmLevelInfo = NewLabel(this, grpAlarmLevels, "", plat::TRect::Bounds(8, 38, 195, 62));
  lblAlarmLevelInfo->SetName("lblAlarmLevelInfo");
  lblAlarmLevelInfo->WordWrap = true;
  grpDischargeInfo = group("grpDischargeInfo", "Discharge information:", plat::TRect::Bounds(794, 386, 211, 70), kRight);
  grpDischargeInfo->SetVisible(false);
  lblStartTime = NewLabel(this, grpDischargeInfo, "Start time :", plat::TRect::Bounds(8, 18, 195, 15));
  lblStartTime->SetName("lblStartTime");
  lblEndTime = NewLabel(this, grpDischargeInfo, "End time :", plat::TRect::Bounds(8, 34, 195, 15));
  lblEndTime->SetName("lblEndTime");
  lblReadingCount = NewLabel(this, grpDischargeInfo, "Number of readings :", plat::TRect::Bounds(8, 50, 195, 15));
  lblReadingCount->SetName("lblReadingCount");

  // Bottom left: the graph type of the axis chosen below it.
  auto radio = [&](const char* aName, const char* aCaption, int aRow) {
    auto* r = named(new plat::TRadioButton(this), aName);
    r->SetParent(this);
    r->SetCaption(aCaption);
    // Row 0 starts at 440 and each further row lies 20 pixels lower, so None in row 5 is at 540
    // and ends at 558, just above the axis tabs at 560.
    r->SetBounds(8, 440 + 20 * aRow, 170, 18);
    r->SetAnchors(kBottom);
    r->OnClick = on(&TFrm_history::OnClickGraphRadio);
    return r;
  };
  RadioVoltage = radio("RadioVoltage", "Voltage", 0);
  RadioOhmic = radio("RadioOhmic", "Ohmic value", 1);
  RadioCurrent = radio("RadioCurrent", "Current", 2);
  RadioTemp = radio("RadioTemp", "Temperature", 3);
  RadioRipple = radio("RadioRipple", "Ripple voltage", 4);
  RadioNone = radio("RadioNone", "None", 5);
  RadioNone->SetEnabled(false);
  TabSetAxis = named(new plat::TTabSet(this), "TabSetAxis");
  TabSetAxis->SetParent(this);
  TabSetAxis->SetBounds(8, 560, 172, 24);
  TabSetAxis->SetAnchors(kBottom);
  TabSetAxis->Tabs().Add("Left Axis");
  TabSetAxis->Tabs().Add("Right Axis");
  // Set before OnChange is assigned, so this first change does not reach OnAxisTabChange, which
  // needs the selector that FormCreate makes later.
  TabSetAxis->SetTabIndex(0);
  TabSetAxis->OnChange = [this](plat::TObject* s, int t, bool& allow) { OnAxisTabChange(s, t, allow); };
  cbTimeScaleX =
      check(this, "cbTimeScaleX", "Scale X axis for date / time values.", plat::TRect::Bounds(794, 460, 211, 18), kRight);
  cbTimeScaleX->SetVisible(false);
  // Checked although hidden, because StartLoading reads the box for each load. ViewFile shows it
  // and clears it for a file recorded by the second.
  cbTimeScaleX->SetChecked(true);

  // Bottom middle: cells and probes, strings, batteries.
  auto heading = [&](const char* aCaption, int aLeft, int aWidth) {
    return NewLabel(this, this, aCaption, plat::TRect::Bounds(aLeft, 438, aWidth, 15), kBottom);
  };
  auto list = [&](const char* aName, int aLeft, int aWidth, const char* aHint) {
    auto* l = named(new plat::TListBox(this), aName);
    l->SetParent(this);
    l->SetBounds(aLeft, 455, aWidth, 118);
    l->SetAnchors(kBottom);
    l->SetMultiSelect(true);
    // Until the advanced mode turns ExtendedSelect on, a plain click toggles one row and leaves
    // the others as they are. The hints about CTRL and SHIFT stay hidden for as long.
    l->ExtendedSelect = false;
    l->SetHint(aHint);
    l->SetShowHint(false);
    l->OnMouseDown = [this](plat::TObject* s, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
      ListsMouseDown(s, b, sh, x, y);
    };
    return l;
  };
  lblCells = heading("Select cell to plot", 186, 240);
  lblCells->SetName("lblCells");
  Lstb_cells = list("Lstb_cells", 186, 240, "Hold CTRL to select an individual cell, hold SHIFT to select a range of cells.");
  lblStrings = heading("..or...select a string to plot:", 434, 176);
  lblStrings->SetName("lblStrings");
  lstbStrings = list("lstbStrings", 434, 176,
                     "Hold CTRL to select an individual string, hold SHIFT to select a range of strings.");
  lblBatteries = heading("..or...select a battery to plot:", 618, 170);
  lblBatteries->SetName("lblBatteries");
  lstbBatteries = list("lstbBatteries", 618, 170,
                       "Hold CTRL to select an individual battery, hold SHIFT to select a range of batteries.");
  Lstb_cells->OnClick = on(&TFrm_history::OnCellsClick);
  lstbStrings->OnClick = on(&TFrm_history::lstbStringsClick);
  lstbBatteries->OnClick = on(&TFrm_history::lstbBatteriesClick);
  cbAdvancedSelect =
      check(this, "cbAdvancedSelect", "Advanced select mode enabled", plat::TRect::Bounds(186, 578, 200, 18), kBottom);
  lblAdvancedSelect = NewLabel(this, this, "Hold CTRL to choose individual cells, hold SHIFT to select a range of cells.",
                               plat::TRect::Bounds(390, 580, 400, 15), kBottom);
  lblAdvancedSelect->SetName("lblAdvancedSelect");
  lblAdvancedSelect->SetVisible(false);

  // Menus.
  MainMenu1 = named(new plat::TMainMenu(this), "MainMenu1");
  plat::TMenuItem* root = MainMenu1->Items();
  mnuFile = NewMenuItem(this, root, "mnuFile", "&File");
  mnuPlotAllFiles = NewMenuItem(this, mnuFile, "mnuPlotAllFiles", "Plot all files in folder",
                                on(&TFrm_history::mnuPlotAllFilesClick));
  mnuPlotAllFiles->Visible = false;
  mnuExit = NewMenuItem(this, mnuFile, "mnuExit", "Exit", on(&TFrm_history::mnuExitClick));
  mnuOptions = NewMenuItem(this, root, "mnuOptions", "&Options", on(&TFrm_history::mnuOptionsClick));
  mnuShowMarkers =
      NewMenuItem(this, mnuOptions, "mnuShowMarkers", "Show series markers", on(&TFrm_history::mnuShowMarkersClick));
  mnuFahrenheit =
      NewMenuItem(this, mnuOptions, "mnuFahrenheit", "Temperature in Fahrenheit", on(&TFrm_history::mnuFahrenheitClick));
  mnuFahrenheit->Visible = false;
  mnuToggleLineBar =
      NewMenuItem(this, mnuOptions, "mnuToggleLineBar", "Toggle line/bar", on(&TFrm_history::mnuToggleLineBarClick));
  mnuToggle3D = NewMenuItem(this, mnuOptions, "mnuToggle3D", "Toggle 3D", on(&TFrm_history::mnuToggle3DClick));
  mnuToggle3D->Visible = false;
  mnuUndoZoom = NewMenuItem(this, mnuOptions, "mnuUndoZoom", "Undo zoom", on(&TFrm_history::mnuUndoZoomClick));
  mnuClearGraphs = NewMenuItem(this, mnuOptions, "mnuClearGraphs", "Clear graphs", on(&TFrm_history::mnuClearGraphsClick));
  mnuOhmicAveraging =
      NewMenuItem(this, mnuOptions, "mnuOhmicAveraging", "Ohmic averaging", on(&TFrm_history::mnuOhmicAveragingClick));
  mnuRelativeOhmic = NewMenuItem(this, mnuOptions, "mnuRelativeOhmic", "Relative ohmic values (beta)",
                                 on(&TFrm_history::mnuRelativeOhmicClick));
  mnuInterpolate =
      NewMenuItem(this, mnuOptions, "mnuInterpolate", "Interpolate missing data", on(&TFrm_history::mnuInterpolateClick));
  mnuPrint = NewMenuItem(this, root, "mnuPrint", "&Print");
  mnuPrintGraph = NewMenuItem(this, mnuPrint, "mnuPrintGraph", "Print graph", on(&TFrm_history::mnuPrintGraphClick));
  mnuPrintWindow = NewMenuItem(this, mnuPrint, "mnuPrintWindow", "Print window", on(&TFrm_history::mnuPrintWindowClick));
  mnuHelp = NewMenuItem(this, root, "mnuHelp", "&Help");
  mnuHelp->Visible = false;
  mnuAbout = NewMenuItem(this, mnuHelp, "mnuAbout", "About", on(&TFrm_history::mnuAboutClick));
  pmCells = named(new plat::TPopupMenu(this), "pmCells");
  pmCells->OnPopup = on(&TFrm_history::pmCellsPopup);
  mnuColor = NewMenuItem(this, pmCells->Items(), "mnuColor", "Color", on(&TFrm_history::mnuColorClick));
  mnuShowAll = NewMenuItem(this, pmCells->Items(), "mnuShowAll", "Show all", on(&TFrm_history::mnuShowAllClick));
  mnuHideAll = NewMenuItem(this, pmCells->Items(), "mnuHideAll", "Hide all", on(&TFrm_history::mnuHideAllClick));
  mnuColorAll =
      NewMenuItem(this, pmCells->Items(), "mnuColorAll", "Color all displayed ...", on(&TFrm_history::mnuColorAllClick));
  Lstb_cells->SetPopupMenu(pmCells);

  LoadProgressTimer = named(new plat::TTimer(this), "LoadProgressTimer");
  LoadProgressTimer->SetEnabled(false);
  LoadProgressTimer->OnTimer = on(&TFrm_history::OnTimerLoadProgress);

  // Handlers of the controls.
  PickerFrom->OnChange = on(&TFrm_history::OnPickerChange);
  PickerTo->OnChange = on(&TFrm_history::OnPickerChange);
  PickerFrom->OnCloseUp = on(&TFrm_history::OnChangeDatePicker);
  PickerTo->OnCloseUp = on(&TFrm_history::OnChangeDatePicker);
  lblApply->OnClick = on(&TFrm_history::OnChangeDatePicker);
  LblShowAll->OnClick = on(&TFrm_history::LblShowAllClick);
  LstbDateRanges->OnClick = on(&TFrm_history::OnChangeConfiguration);
  cbAlarmLevels->OnClick = on(&TFrm_history::cbAlarmLevelsClick);
  cbAdvancedSelect->OnClick = on(&TFrm_history::cbAdvancedSelectClick);
  cbTimeScaleX->OnClick = on(&TFrm_history::cbTimeScaleXClick);
  Chart->OnMouseMove = [this](plat::TObject* s, plat::TShiftState sh, int x, int y) { Chart_vMouseMove(s, sh, x, y); };
  Chart->OnZoom = on(&TFrm_history::CheckChartZoom);
  Chart->OnUndoZoom = on(&TFrm_history::Chart_zUndoZoom);
  Chart->OnDblClick = on(&TFrm_history::Chart_vDblClick);

  // Thread completions hold this pointer weakly. FormDestroy resets it, after which a completion
  // still in the queue fails to lock it and does nothing.
  fSelf = std::make_shared<TFrm_history*>(this);
  lxLang1 = CreateFormLanguage(*this, "lxLang1");

  OnCreate = on(&TFrm_history::FormCreate);
  OnShow = on(&TFrm_history::FormShow);
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  OnResize = on(&TFrm_history::FormResize);
  // Must stay last: FormCreate runs from here through OnCreate, and it reads the radio buttons,
  // the tab set and their handlers, all of which have to exist by then.
  DoCreate();
}

TFrm_history::~TFrm_history() {
  // Here rather than through OnDestroy: the form's own destructor runs when this part is gone.
  FormDestroy(this);
}

std::string TFrm_history::Text(const char* aKey) const { return lxLang1 ? lxLang1->GetTextOrDefault(aKey) : aKey; }

// Runs the work under the hourglass. The cursor afterwards is the default one, not the one shown
// before, and it is put back after an exception too, which is then passed on to the caller.
void TFrm_history::WithHourGlass(const std::function<void()>& aWork) {
  plat::SetScreenCursor(plat::crHourGlass);
  try {
    aWork();
  } catch (...) {
    plat::SetScreenCursor(plat::crDefault);
    throw;
  }
  plat::SetScreenCursor(plat::crDefault);
}

void TFrm_history::EnableWindow(bool aEnabled) { SetEnabled(aEnabled); }

void TFrm_history::SetAlarmInfo(const char* aKey, plat::TColor aColor) {
  lblAlarmLevelInfo->SetCaption(Text(aKey));
  plat::TFont f = lblAlarmLevelInfo->Font();
  f.Color = aColor;
  lblAlarmLevelInfo->SetFont(f);
}

// File 0 stands for the whole range: the channels of this file carry the selection, the flags and
// the series, whichever file a reading came from. Null when no range is open or the range has no
// files.
TDataFile* TFrm_history::NewestFile() const {
  return fDateRange && fDateRange->DataFiles().Count() > 0 ? fDateRange->DataFiles()[0] : nullptr;
}

// Row numbers of the list box are indexes into fCellEntries. A number outside the vector, such as
// the -1 of a list without a current row, gives null; the two lookups below follow the same rule.
TGridChannel* TFrm_history::CellChannel(int aIndex) const {
  return aIndex >= 0 && aIndex < static_cast<int>(fCellEntries.size()) ? fCellEntries[static_cast<size_t>(aIndex)]
                                                                       : nullptr;
}
TGridString* TFrm_history::ListedString(int aIndex) const {
  return aIndex >= 0 && aIndex < static_cast<int>(fStringEntries.size()) ? fStringEntries[static_cast<size_t>(aIndex)]
                                                                         : nullptr;
}
TGridBattery* TFrm_history::ListedBattery(int aIndex) const {
  return aIndex >= 0 && aIndex < static_cast<int>(fBatteryEntries.size())
             ? fBatteryEntries[static_cast<size_t>(aIndex)]
             : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Life of the window

void TFrm_history::FormCreate(plat::TObject*) {
  fFileType = ftHistory;
  fAutoLabelXAxis = true;
  fMinIncrement = diDays;
  SetBounds(Left(), Top(), 800, 500);
  fShowMarks = false;
  fDisplayTempInC = true;
  // -1 means that no row is preset: OpenDateRange then skips its check, and
  // SelectDefaultCellsOrProbes chooses by graph type instead.
  DefaultDataRow = -1;
  fDefaultLineSeries = plat::skFastLine;
  fPresentChartSeriesClass = plat::skFastLine;
  fIRSensitivity = 0;
  Chart->BottomAxis().DateTimeFormat = plat::FixedFormatSettings().ShortDateFormat;
  // The order must be that of TGraphType, since the selector and OnClickGraphRadio turn a position
  // in this array into a type and back.
  fGraphTypeButtons = {RadioNone, RadioVoltage, RadioOhmic, RadioCurrent, RadioTemp, RadioRipple};
  fSeriesSelector = std::make_unique<TSeriesSelector>(fGraphTypeButtons, TabSetAxis);
  for (plat::TLineSeries** line : {&fHAlarmSeries, &fLAlarmSeries}) {
    auto* s = new plat::TLineSeries(this);
    s->SetSeriesColor(plat::clRed);
    s->LinePen = plat::TChartPen{plat::clRed, 2, plat::psDash, true};
    s->PointerVisible = false;
    s->XValuesDateTime = cbTimeScaleX->Checked();
    *line = s;
  }
  fHAlarmSeries->SetName("fHAlarmSeries");
  fLAlarmSeries->SetName("fLAlarmSeries");
  SetAlarmInfo("lblAlarmInfoDefault", plat::clWindowText);
  // The progress dialog appears only for work that lasts longer than a quarter of a second:
  // DiscoverDone and LoadingDone switch the timer off, and if they come first the dialog is not
  // shown.
  LoadProgressTimer->SetInterval(250);
  fProgressDialog = new TFrmProgress(this);
  fProgressDialog->OnCancel = [this](plat::TObject* s) { CancelLoading(s); };
  ShowNoData();
}

void TFrm_history::ShowNoData() {
  Chart->SetTitleText("");
  for (plat::TChartAxis* axis : {&Chart->LeftAxis(), &Chart->RightAxis(), &Chart->BottomAxis()}) axis->Visible = false;
  Chart->Invalidate();
  // A picker at day zero shows no date.
  for (plat::TDateTimePicker* p : {PickerFrom, PickerTo}) {
    // The limit drops first, because day zero lies below any MinDate left over from an earlier
    // range.
    p->SetMinDate(plat::TDateTime(0));
    p->SetDateTime(plat::TDateTime(0));
    p->SetEnabled(false);
  }
  lblApply->SetEnabled(false);
  LblShowAll->SetEnabled(false);
  cbAlarmLevels->SetEnabled(false);
  for (plat::TRadioButton* b : fGraphTypeButtons)
    if (b) b->SetEnabled(false);
  TabSetAxis->SetEnabled(false);
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) {
    l->Items().Clear();
    l->SetEnabled(false);
  }
  cbAdvancedSelect->SetEnabled(false);
}

// Undoes only a part of ShowNoData. The radio buttons come back with ResetToDefaults, the lists
// with FillEquipmentLists, and the alarm box when OpenDateRange finds a matching configuration.
void TFrm_history::ShowData() {
  for (plat::TChartAxis* axis : {&Chart->LeftAxis(), &Chart->RightAxis(), &Chart->BottomAxis()}) axis->Visible = true;
  Chart->Invalidate();
  for (plat::TDateTimePicker* p : {PickerFrom, PickerTo}) p->SetEnabled(true);
  TabSetAxis->SetEnabled(true);
  cbAdvancedSelect->SetEnabled(true);
}

void TFrm_history::FormShow(plat::TObject*) {
  std::string hint = Chart->Hint();
  GetChartHintText(hint);
  Chart->SetHint(hint);
  Chart->BottomAxis().LabelsAngle = 90;
  // The size set in FormCreate gives way to nine tenths of the monitor the window is on: 1920 by
  // 1080 makes 1728 by 972.
  const plat::TRect monitor = plat::MonitorRectNear(BoundsRect());
  SetBounds(Left(), Top(), static_cast<int>(std::lround(monitor.Width() * 0.9)),
            static_cast<int>(std::lround(monitor.Height() * 0.9)));
  grpDischargeInfo->SetLeft(ClientWidth() - grpDischargeInfo->Width() - 15);
  if (ReverseCurrent) SetCaption(plat::Format("%s - %s", Caption(), std::string("REVERSE CURRENT MODE")));
}

// Closing frees the window, so its destructor runs and FormDestroy ends the threads.
void TFrm_history::FormClose(plat::TObject*, plat::TCloseAction& Action) { Action = plat::caFree; }

void TFrm_history::FormDestroy(plat::TObject*) {
  // The threads end first: they read the ranges, channels and dialog freed below. A completion
  // they queued meanwhile finds the window gone.
  if (fLoadingThread) fLoadingThread->Terminate();
  fLoadingThread.reset();
  fDiscoverThread.reset();
  fSelf.reset();
  LoadProgressTimer->SetEnabled(false);
  fSeriesSelector.reset();
  delete fProgressDialog;
  fProgressDialog = nullptr;
  FreeRanges();
  delete fHAlarmSeries;
  fHAlarmSeries = nullptr;
  delete fLAlarmSeries;
  fLAlarmSeries = nullptr;
  fConfigGrid.reset();
}

void TFrm_history::FormResize(plat::TObject*) {
  // Each label as wide as its text, each count 5 pixels right of its label.
  int left = lblShowing->Left();
  for (plat::TLabel* l : {lblShowing, Lbl_record_qty, lblShowing_of, lblRangeTotal}) {
    const int width = plat::TextWidth(l->Caption(), l->Font()) + 2;
    l->SetBounds(left, l->Top(), width, l->Height());
    // With the first label at 8 and its text 44 pixels wide, the label gets a width of 46 and the
    // count after it starts at 8 + 46 + 3 = 57.
    left += width + 3;
  }
}

// Changes the unit in the titles only. Points already plotted keep the unit they were loaded with,
// so a caller has to reload afterwards, as mnuFahrenheitClick does.
void TFrm_history::SetDisplayTempInC(bool aValue) {
  fDisplayTempInC = aValue;
  UpdateTitles(*Chart, fSeriesSelector->GetGraphTypeByAxis(0), fSeriesSelector->GetGraphTypeByAxis(1));
}

// ---------------------------------------------------------------------------------------------
// Opening

bool TFrm_history::ViewHistoryFolder(const std::string& aFolder, int aIRSensitivity, const std::string& aConfigFilename) {
  fIRSensitivity = aIRSensitivity;
  fDefaultIRSensitivity = aIRSensitivity;
  fFolder = aFolder;
  fConfigGrid.reset();
  std::string config = aConfigFilename;
  if (config.empty()) config = (std::filesystem::path(aFolder) / "batconfig.cfg").string();
  if (plat::FileExists(config)) {
    try {
      // The grid is built in a local pointer and handed to fConfigGrid only when Discover has
      // succeeded, so a failed read leaves fConfigGrid null and not half filled. OpenDateRange
      // takes null as having no alarm limits.
      auto grid = std::make_unique<TDataFile>(config, UTF8.load(), false, true);
      grid->Discover({dsAlarmLevels});
      fConfigGrid = std::move(grid);
      grpAlarmLevels->SetVisible(true);
    } catch (const std::exception& e) {
      // A configuration that cannot be read gives no alarm levels; the history still shows.
      LogException(e);
    }
  }
  plat::SetScreenCursor(plat::crHourGlass);
  fDiscoverThread.reset();
  EnableWindow(false);
  fProgressDialog->SetAction(laDiscover);
  LoadProgressTimer->SetEnabled(true);
  fDiscoverThread = std::make_unique<TDiscoverThread>(aFolder, &fProgressDialog->NotifyTarget(), UTF8.load());
  std::weak_ptr<TFrm_history*> self = fSelf;
  // The pointer serves only for comparison in the completion. If another search has replaced this
  // one by the time its completion runs, the pointers differ and the late result is dropped.
  TDiscoverThread* thread = fDiscoverThread.get();
  fDiscoverThread->OnTerminate = [self, thread] {
    const auto alive = self.lock();
    if (alive && (*alive)->fDiscoverThread.get() == thread) (*alive)->DiscoverDone(nullptr);
  };
  fDiscoverThread->Start();
  // True says only that the search has started. Its result, even an empty one, arrives later in
  // DiscoverDone.
  return true;
}

void TFrm_history::DiscoverDone(plat::TObject*) {
  plat::SetScreenCursor(plat::crDefault);
  EnableWindow(true);
  LoadProgressTimer->SetEnabled(false);
  fProgressDialog->Close();
  std::unique_ptr<TDateRangeList> ranges;
  if (fDiscoverThread) {
    // DateRanges may be moved out only when the thread has finished with it, hence the wait.
    // Without a thread the pointer stays null, and ShowDateRanges reports that there is no data.
    fDiscoverThread->WaitFor();
    ranges = std::move(fDiscoverThread->DateRanges);
  }
  ShowDateRanges(std::move(ranges));
}

bool TFrm_history::ViewFile(const std::string& aFilename) {
  // A missing file returns false without a message, while one that TDataFile rejects shows the
  // reason first.
  if (!plat::FileExists(aFilename)) return false;
  fFolder = std::filesystem::path(aFilename).parent_path().string();
  std::unique_ptr<TDataFile> file;
  try {
    file = std::make_unique<TDataFile>(aFilename, UTF8.load(), true, true);
  } catch (const std::exception& e) {
    plat::Dialogs().MessageDlg(e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return false;
  }
  fFileType = file->FileType();
  fMinIncrement = file->FileInfo().minIncrement;
  // The single file is wrapped in a range and a list of its own, so that from here on it goes the
  // same way as the result of a folder search.
  auto range = std::make_unique<TDateRange>();
  range->Add(std::move(file));
  auto ranges = std::make_unique<TDateRangeList>(UTF8.load());
  ranges->Add(std::move(range));
  // For a file recorded by the second, the date and configuration groups disappear and the alarm
  // group moves up into the freed place, from 278 to 66.
  if (fMinIncrement == diSeconds) {
    cbTimeScaleX->SetVisible(true);
    // Should this run cbTimeScaleXClick, nothing is loaded while no range is open:
    // OnChangeDatePicker returns at once.
    cbTimeScaleX->SetChecked(false);
    fAutoLabelXAxis = false;
    GrpDateSpan->SetVisible(false);
    grpAlarmLevels->SetTop(grpConfigurations->Top());
    grpConfigurations->SetVisible(false);
  }
  if (fFileType == ftDischarge || fFileType == ftRecharge) {
    grpDischargeInfo->SetVisible(true);
    grpDischargeInfo->SetCaption(Text(fFileType == ftDischarge ? "grpDischargeInfo" : "grpRechargeInfo"));
  }
  return ShowDateRanges(std::move(ranges));
}

bool TFrm_history::ShowDateRanges(std::unique_ptr<TDateRangeList> aRanges) {
  if (!aRanges || aRanges->Count() == 0) {
    plat::Dialogs().MessageDlg(Text("IDS_323005"), plat::TMsgDlgType::mtInformation, plat::mbOK);
    // A window that shows a range keeps it; an empty one stays empty.
    if (fRanges.empty()) ShowNoData();
    return false;
  }
  // This frees the ranges shown so far, so pointers to their files, strings or channels must not
  // be used after it.
  FillDateRangeList(std::move(aRanges));
  return OpenDateRange(fRanges.front().get());
}

// Series are kept in the channels of the newest file only, so freeing them there clears the whole
// range. A null range or one without files is left alone.
void TFrm_history::FreeRangeSeries(TDateRange* aRange) {
  if (!aRange || aRange->DataFiles().Count() == 0) return;
  aRange->DataFiles()[0]->Batteries().FreeAllSeries();
}

void TFrm_history::FreeRanges() {
  // The series of a range go with it: they name its channels.
  for (auto& r : fRanges) FreeRangeSeries(r.get());
  // fDateRange and the entry vectors merely point into what fRanges owns, so they are emptied
  // before the ranges are destroyed.
  fDateRange = nullptr;
  fCellEntries.clear();
  fStringEntries.clear();
  fBatteryEntries.clear();
  fRanges.clear();
}

void TFrm_history::FillDateRangeList(std::unique_ptr<TDateRangeList> aRanges) {
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) l->Items().Clear();
  FreeRanges();
  LstbDateRanges->Items().Clear();
  // Taking the first range each time keeps their order, and row i of the list box belongs to
  // fRanges[i]. OnChangeConfiguration relies on that.
  while (aRanges->Count() > 0) {
    std::unique_ptr<TDateRange> range = aRanges->Extract(0);
    // The dates of the files can lie some days after the readings they hold. With a shift of 1, a
    // range dated 2 to 11 March is listed as 1 to 10 March.
    const int shift = range->LabelDaysAfterReadings();
    LstbDateRanges->Items().Add(plat::Format(Text("lblFormatDateSpan"),
                                             plat::FormatDateTime("ddddd", range->StartDate() - shift),
                                             plat::FormatDateTime("ddddd", range->EndDate() - shift)));
    fRanges.push_back(std::move(range));
  }
}

bool TFrm_history::OpenDateRange(TDateRange* aRange) {
  fDateRange = aRange;
  TDataFile* newest = NewestFile();
  if (!newest) return true;
  // A preset row must exist in this file: with 60 channels, rows 0 to 59 are accepted, while 60
  // brings the message and returns false.
  if (DefaultDataRow != -1 && DefaultDataRow >= newest->Channels().Count()) {
    plat::Dialogs().MessageDlg(Text("IDS_323002") + "\r" + Text("IDS_323003") + "\r" + Text("IDS_323004"),
                               plat::TMsgDlgType::mtError, plat::mbOK);
    return false;
  }
  for (int i = 0; i < static_cast<int>(fRanges.size()); ++i)
    if (fRanges[static_cast<size_t>(i)].get() == aRange) LstbDateRanges->SetItemIndex(i);
  ShowData();

  // The newest 120 days, with the pickers' limits out of the way first.
  for (plat::TDateTimePicker* p : {PickerFrom, PickerTo}) {
    p->SetMinDate(plat::TDateTime(0));
    p->SetMaxDate(plat::EncodeDate(3000, 1, 1));
  }
  // The pickers show and take the days of the readings.
  const int shift = aRange->LabelDaysAfterReadings();
  const TDateTime end = newest->GetEndDate() - shift;
  // Both ends count, so going back 119 days makes 120: an end on 30 April of a common year gives a
  // start on 1 January.
  PickerFrom->SetDateTime(end - 119);
  PickerTo->SetDateTime(end);
  ShowCounts();

  // Alarm limits are copied into the newest file only when its batteries match those of the
  // configuration. Otherwise the limits could land on other cells, so the alarm box is cleared and
  // disabled and the label says why.
  if (fConfigGrid && fConfigGrid->Batteries().MatchesConfig(newest->Batteries())) {
    fHistoryMatchesConfig = true;
    cbAlarmLevels->SetEnabled(true);
    SetAlarmInfo("lblAlarmInfoDefault", plat::clWindowText);
    fConfigGrid->Batteries().CopyAlarmLimits(&newest->Batteries());
    TryPlotAlarmLimits();
  } else {
    fHistoryMatchesConfig = false;
    cbAlarmLevels->SetChecked(false);
    cbAlarmLevels->SetEnabled(false);
    SetAlarmInfo("lblAlarmInfoWarnHeaders", plat::clWindowText);
  }

  // The real limits are set only now that the pickers hold their dates. A limit the picker refuses
  // gives a message, and the range still opens.
  const std::pair<plat::TDateTimePicker*, const char*> limits[] = {{PickerFrom, "errPickerFromLimits"},
                                                                    {PickerTo, "errPickerToLimits"}};
  for (const auto& [picker, key] : limits) {
    try {
      picker->SetMinDate(aRange->StartDate() - shift);
      picker->SetMaxDate(aRange->EndDate() - shift);
    } catch (const std::exception& e) {
      plat::Dialogs().MessageDlg(Text(key) + "\r" + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    }
  }
  ShowChargeInfo();

  // The reset runs without handlers, since moving the tab and checking None would refill the lists
  // for a state that lasts only until the next lines.
  fSeriesSelector->DisableEvents();
  fSeriesSelector->ResetToDefaults(fFileType);
  fSeriesSelector->EnableEvents();
  // With the handlers back on, checking voltage acts like a click of the user: OnClickGraphRadio
  // fills the lists, selects a default cell and starts the first load.
  fSeriesSelector->SetActiveButton(gtVoltage);
  if (Chart->Zoomed()) Chart->UndoZoom();
  return true;
}

void TFrm_history::ShowChargeInfo() {
  TDataFile* file = NewestFile();
  // Data set 0 is not counted as a reading: the start time comes from set 1, and a file of 61 sets
  // shows 60 readings. With fewer than two sets there is nothing to tell, and the group is hidden.
  if (!file || (fFileType != ftDischarge && fFileType != ftRecharge) || file->DataSetCount() < 2) {
    grpDischargeInfo->SetVisible(false);
    return;
  }
  std::string start;
  try {
    start = plat::TimeToStr(file->GetDataSet(1).DateTime());
  } catch (const std::exception& e) {
    plat::OutputDebugString(e.what());
  }
  grpDischargeInfo->SetVisible(true);
  lblStartTime->SetCaption(plat::Format("%s %s", Text("lblStartTime"), start));
  lblEndTime->SetCaption(plat::Format("%s %s", Text("lblEndTime"), plat::TimeToStr(file->GetEndDate())));
  lblReadingCount->SetCaption(plat::Format("%s %d", Text("lblReadingCount"), file->DataSetCount() - 1));
}

// ---------------------------------------------------------------------------------------------
// Dates and counts

int TFrm_history::LabelDays() const { return fDateRange ? fDateRange->LabelDaysAfterReadings() : 0; }

// The first moment to load, as the files date it. The picker holds a day of readings, so the shift
// is added back and the time of day dropped: 10 March 14:30 with a shift of 1 gives 11 March
// 00:00.
TDateTime TFrm_history::GetFromDate() const {
  return TDateTime(std::floor(PickerFrom->DateTime().value)) + LabelDays();
}

// The last moment to load: the fraction is 23:59:59.999, one millisecond short of the next day, so
// that every data set of the chosen day falls within the range and none of the following day does.
TDateTime TFrm_history::GetToDate() const {
  return TDateTime(std::floor(PickerTo->DateTime().value)) + LabelDays() + (86399999.0 / 86400000.0);
}

void TFrm_history::ShowCounts() {
  if (!fDateRange) return;
  const int shown = fDateRange->GetDatasetCount(GetFromDate(), GetToDate());
  const int total = fDateRange->DataSetCount();
  Lbl_record_qty->SetCaption(plat::IntToStr(shown));
  lblRangeTotal->SetCaption(plat::IntToStr(total));
  // Showing all makes sense only while some data sets are left out: 120 of 300 enables the link,
  // 300 of 300 disables it.
  LblShowAll->SetEnabled(shown < total);
  // The new numbers can be wider or narrower than the old ones, so the labels are laid out again.
  FormResize(this);
}

void TFrm_history::OnPickerChange(plat::TObject*) {
  if (fPickerEventsOn) lblApply->SetEnabled(true);
}

// Frees the series of the open range and loads them again for the dates in the pickers. The
// options that change how points are made come here too: ohmic averaging, relative values,
// interpolation, temperature unit and time scale. A start after the end gives a warning and leaves
// the chart as it was.
void TFrm_history::OnChangeDatePicker(plat::TObject*) {
  if (!fDateRange) return;
  plat::SetScreenCursor(plat::crHourGlass);
  if (PickerFrom->DateTime() > PickerTo->DateTime()) {
    plat::Dialogs().MessageDlg(Text("dlgWarnInvalidDates"), plat::TMsgDlgType::mtWarning, plat::mbOK);
    plat::SetScreenCursor(plat::crDefault);
    return;
  }
  FreeRangeSeries(fDateRange);
  const int inactive = fSeriesSelector->GetActiveAxis() == 0 ? 1 : 0;
  const TGraphType inactiveType = fSeriesSelector->GetGraphTypeByAxis(inactive);
  TDataFile* newest = NewestFile();
  // The cell list holds only channels that give the type of the active axis. Selected channels of
  // the other axis have just lost their series as well, so they are marked here; otherwise
  // OnCellsClick might find no reason to load them again.
  EachChannel(newest->Batteries(), [&](TGridChannel& c) {
    if (c.Selected() && c.Abilities().Contains(inactiveType)) c.SetUpdateRequired(true);
  });
  // Once the load has ended, the inactive axis shows its type again.
  fAfterLoad = [this, inactive, inactiveType] {
    TDataFile* file = NewestFile();
    if (!file || inactiveType == gtNone) return;
    EachChannel(file->Batteries(), [&](TGridChannel& c) {
      plat::TChartSeries* s = c.GetSeries(inactiveType);
      if (!s || !c.Selected()) return;
      if (s->ParentChart() != Chart) s->SetParentChart(Chart);
      s->SetVertAxis(inactive == 1 ? plat::aRightAxis : plat::aLeftAxis);
      s->SetActive(true);
    });
  };
  // The counts come from the files' own dates, read before the load starts.
  ShowCounts();
  lblApply->SetEnabled(false);
  OnCellsClick(nullptr);
}

void TFrm_history::LblShowAllClick(plat::TObject*) {
  // Both pickers change below, and each change would enable Apply. The dates are applied right
  // here, so the picker handler is silenced for the moment.
  fPickerEventsOn = false;
  PickerFrom->SetDateTime(PickerFrom->MinDate());
  PickerTo->SetDateTime(PickerTo->MaxDate());
  fPickerEventsOn = true;
  OnChangeDatePicker(nullptr);
}

void TFrm_history::OnChangeConfiguration(plat::TObject*) {
  const int i = LstbDateRanges->ItemIndex();
  if (i < 0 || i >= static_cast<int>(fRanges.size())) throw std::runtime_error("No date range selected");
  TDateRange* range = fRanges[static_cast<size_t>(i)].get();
  // Choosing the range already open changes nothing and keeps the series loaded so far.
  if (range == fDateRange) return;
  // A preset row counts for the range opened first. In another range the same number could belong
  // to another cell or lie past the last channel.
  DefaultDataRow = -1;
  FreeRangeSeries(fDateRange);
  OpenDateRange(range);
}

// ---------------------------------------------------------------------------------------------
// Graph types

void TFrm_history::OnClickGraphRadio(plat::TObject* Sender) {
  TDataFile* newest = NewestFile();
  if (!newest) return;
  WithHourGlass([&] {
    TGraphType type = gtNone;
    for (int t = 0; t < kGraphTypeCount; ++t)
      if (fGraphTypeButtons[static_cast<size_t>(t)] == Sender) type = static_cast<TGraphType>(t);
    const int axis = fSeriesSelector->GetActiveAxis();
    // Compares with the type the axis has had until now, so it must come before
    // SetGraphTypeForAxis stores the new one. Choosing the same type again keeps the series on the
    // chart.
    if (type != fSeriesSelector->GetGraphTypeOnActiveAxis()) RemoveSeriesOfAxis(*Chart, axis);
    fSeriesSelector->SetGraphTypeForAxis(axis, type);
    UpdateTitles(*Chart, fSeriesSelector->GetGraphTypeByAxis(0), fSeriesSelector->GetGraphTypeByAxis(1));
    FillEquipmentLists(type, newest->Batteries());
    for (TGridChannel* c : fCellEntries) AttachSeriesToAxis(*c, type, fPresentChartSeriesClass, axis, *Chart);
    SelectDefaultCellsOrProbes(type);
  });
  // Outside WithHourGlass, because this may start a load, whose hourglass should stay until
  // LoadingDone; leaving WithHourGlass would put the default cursor back at once.
  OnCellsClick(nullptr);
}

void TFrm_history::OnAxisTabChange(plat::TObject*, int NewTab, bool&) {
  TDataFile* newest = NewestFile();
  WithHourGlass([&] {
    // None can be chosen for the right axis only. NewTab is used throughout this handler instead
    // of GetActiveAxis: the event can still refuse the change, so the tab set may still report the
    // old tab.
    RadioNone->SetEnabled(NewTab == 1);
    const TGraphType type = fSeriesSelector->GetGraphTypeByAxis(NewTab);
    // The button only follows the tab here. With its handler on, the change would count as the
    // choice of a new type and could start a load.
    fSeriesSelector->DisableEvents();
    fSeriesSelector->SetActiveButton(type);
    fSeriesSelector->EnableEvents();
    if (newest) FillEquipmentLists(type, newest->Batteries());
    SyncGroupSelection(type);
    fSeriesSelector->EnableRadioButtonsForAxis(fFileType, NewTab);
  });
}

// ---------------------------------------------------------------------------------------------
// Equipment lists

std::string TFrm_history::GetBatteryCaption(const TGridBattery& aBattery) const {
  // A battery without a name, or named by nothing but its own number, is shown as the translated
  // text and the number. For number 3 that means no name or "3"; "03" differs from "3" and is
  // shown as it stands.
  if (aBattery.Name.empty() || aBattery.Name == plat::IntToStr(aBattery.Number))
    return Text("IDS_323010") + " " + plat::IntToStr(aBattery.Number);
  return aBattery.Name;
}

std::string TFrm_history::GetStringCaption(const TGridString& aString) const {
  // Only a name that survives the way to a number and back gets the translated text in front: "2"
  // does, while "02" comes back as "2" and therefore stays as it is.
  int32_t n = 0;
  if (plat::TryStrToInt(aString.Name, n) && plat::IntToStr(n) == aString.Name)
    return Trim(Text("IDS_323011") + " " + aString.Name);
  return Trim(aString.Name);
}

std::string TFrm_history::GetChannelCaption(const TGridChannel& aChannel, TGraphType aGraphType) const {
  // Ripple channels are recognised by what they can measure, before their hardware is looked at.
  // For a control unit or thermal controller the caption depends on the type plotted: name 1 gives
  // CT 1 for current and TP 1 for temperature, and an empty caption for other types.
  if (aChannel.Abilities().Contains(gtRippleVoltage)) return Trim(Text("probeLabelRipple"));
  switch (aChannel.Hardware()) {
    case htControlUnit:
    case htThermalController:
      if (aGraphType == gtCurrent) return Trim(plat::Format("CT %s", aChannel.Name));
      if (aGraphType == gtTemperature) return Trim(plat::Format("TP %s", aChannel.Name));
      return {};
    case htDCMV:
    case htDCMZ: return Trim(Text("IDS_323014") + aChannel.Name);
    default: return Trim(aChannel.Name);
  }
}

// Rebuilds the three lists from the channels that can give the graph type. A string is listed when
// at least one of its channels is, and a battery when at least one of its strings is. Each added
// row gets its entry in the matching vector in the same step; a row without one would shift all
// later lookups. For gtNone the lists stay empty and disabled.
void TFrm_history::FillEquipmentLists(TGraphType aGraphType, const TGridBatteryList& aBatteries) {
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) l->Items().Clear();
  fCellEntries.clear();
  fStringEntries.clear();
  fBatteryEntries.clear();
  if (aGraphType == gtNone) {
    for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) l->SetEnabled(false);
    return;
  }
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) l->Items().BeginUpdate();
  for (int b = 0; b < aBatteries.Count(); ++b) {
    TGridBattery* battery = aBatteries.Items(b);
    if (!battery) continue;
    bool batteryListed = false;
    for (int s = 0; s < battery->Strings().Count(); ++s) {
      TGridString* str = battery->Strings().Items(s);
      if (!str) continue;
      const std::string prefix = GetBatteryCaption(*battery) + " " + GetStringCaption(*str);
      bool stringListed = false;
      for (const TGridChannelList* list : {&str->Ripples(), &str->CTs(), &str->TPs(), &str->Jars()}) {
        list->Each([&](int, TGridChannel* c) {
          if (!c->Abilities().Contains(aGraphType)) return;
          Lstb_cells->Items().Add(prefix + " " + GetChannelCaption(*c, aGraphType));
          fCellEntries.push_back(c);
          stringListed = true;
        });
      }
      if (!stringListed) continue;
      lstbStrings->Items().Add(prefix);
      fStringEntries.push_back(str);
      batteryListed = true;
    }
    if (!batteryListed) continue;
    lstbBatteries->Items().Add(GetBatteryCaption(*battery));
    fBatteryEntries.push_back(battery);
  }
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) l->Items().EndUpdate();
  // The selection lives in the channels and outlasts the lists, so it is put back into the new
  // rows here. A cell chosen for voltage is thus still chosen when the list is refilled for ohmic
  // values.
  for (int i = 0; i < static_cast<int>(fCellEntries.size()); ++i)
    Lstb_cells->SetSelected(i, fCellEntries[static_cast<size_t>(i)]->Selected());
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) l->SetEnabled(true);
}

void TFrm_history::lstbBatteriesClick(plat::TObject*) {
  WithHourGlass([&] {
    for (int i = 0; i < static_cast<int>(fBatteryEntries.size()); ++i) {
      TGridBattery* b = fBatteryEntries[static_cast<size_t>(i)];
      const bool selected = lstbBatteries->Selected(i);
      // Compared before the new state is stored. Only a battery whose state has changed passes it
      // on: when battery 1 is clicked, strings picked one by one in battery 2 keep their
      // selection.
      b->SelectionChanged = b->Selected != selected;
      b->Selected = selected;
    }
    for (int i = 0; i < static_cast<int>(fStringEntries.size()); ++i) {
      TGridBattery* b = fStringEntries[static_cast<size_t>(i)]->Parent();
      if (b && b->SelectionChanged) lstbStrings->SetSelected(i, b->Selected);
    }
    // The marks have done their work once the string rows are set. Left standing, they would
    // overrule the strings again at a later click.
    for (TGridBattery* b : fBatteryEntries) b->SelectionChanged = false;
    // The string rows have been changed from code, so the next level is run by hand: it compares
    // them with the stored state and carries the differences down to the cells.
    lstbStringsClick(nullptr);
  });
}

// Does for strings and cells what lstbBatteriesClick does for batteries and strings, and also
// finishes the work of that handler. Only strings whose state has changed set the rows of their
// cells, and OnCellsClick then makes the chart follow.
void TFrm_history::lstbStringsClick(plat::TObject*) {
  for (int i = 0; i < static_cast<int>(fStringEntries.size()); ++i) {
    TGridString* s = fStringEntries[static_cast<size_t>(i)];
    const bool selected = lstbStrings->Selected(i);
    s->SelectionChanged = s->Selected != selected;
    s->Selected = selected;
  }
  for (int i = 0; i < static_cast<int>(fCellEntries.size()); ++i) {
    TGridString* s = fCellEntries[static_cast<size_t>(i)]->Parent();
    if (s && s->SelectionChanged) Lstb_cells->SetSelected(i, s->Selected);
  }
  for (TGridString* s : fStringEntries) s->SelectionChanged = false;
  OnCellsClick(nullptr);
}

// Copies the selection of the list into the channels and brings the chart in line with it. If a
// channel still needs points a load starts and LoadingDone follows when the thread ends; otherwise
// LoadingDone runs at once, without a thread, and just switches series on and off.
void TFrm_history::OnCellsClick(plat::TObject*) {
  TDataFile* newest = NewestFile();
  if (!newest) return;
  plat::SetScreenCursor(plat::crHourGlass);
  bool needsData = false;
  for (int i = 0; i < static_cast<int>(fCellEntries.size()); ++i) {
    TGridChannel* c = fCellEntries[static_cast<size_t>(i)];
    c->SetSelected(Lstb_cells->Selected(i));
    needsData = needsData || c->UpdateRequired();
  }
  // Channels of the other axis marked by the dates applied count too.
  EachChannel(newest->Batteries(), [&](TGridChannel& c) { needsData = needsData || c.UpdateRequired(); });
  if (needsData)
    StartLoading(newest->Channels(), fDateRange, GetFromDate(), GetToDate(), fIRSensitivity);
  else
    LoadingDone(nullptr);
}

void TFrm_history::SelectDefaultCellsOrProbes(TGraphType aGraphType) {
  // A selection already there is kept. Otherwise DefaultDataRow is tried, compared with RowIdx
  // because the row in the file is not the row in the list. If that finds nothing, voltage, ohmic
  // value and temperature start with the first entry, current and ripple voltage with all entries.
  const int n = static_cast<int>(fCellEntries.size());
  if (Lstb_cells->SelCount() == 0 && DefaultDataRow >= 0)
    for (int i = 0; i < n; ++i)
      if (fCellEntries[static_cast<size_t>(i)]->RowIdx == DefaultDataRow) Lstb_cells->SetSelected(i, true);
  if (Lstb_cells->SelCount() > 0 || n == 0) return;
  switch (aGraphType) {
    case gtVoltage:
    case gtOhmic:
    case gtTemperature: Lstb_cells->SetSelected(0, true); break;
    case gtCurrent:
    case gtRippleVoltage:
      for (int i = 0; i < n; ++i) Lstb_cells->SetSelected(i, true);
      break;
    default: break;
  }
}

// Sets the string and battery rows from what the chart shows, the opposite direction to the click
// handlers. A string counts as selected when all its series of the type are active. Strings go
// first, since each battery is then judged by its strings.
void TFrm_history::SyncGroupSelection(TGraphType aGraphType) {
  for (int i = 0; i < static_cast<int>(fStringEntries.size()); ++i) {
    TGridString* s = fStringEntries[static_cast<size_t>(i)];
    s->Selected = s->GetAllSeriesAreActive(aGraphType);
    lstbStrings->SetSelected(i, s->Selected);
  }
  for (int i = 0; i < static_cast<int>(fBatteryEntries.size()); ++i) {
    TGridBattery* b = fBatteryEntries[static_cast<size_t>(i)];
    b->Selected = b->Strings().AllSelected();
    lstbBatteries->SetSelected(i, b->Selected);
  }
}

// Sets the cell rows from the series that are active for the type of the active axis, so that the
// list again agrees with the chart.
void TFrm_history::SyncCellSelection() {
  const TGraphType type = fSeriesSelector->GetGraphTypeOnActiveAxis();
  for (int i = 0; i < static_cast<int>(fCellEntries.size()); ++i)
    Lstb_cells->SetSelected(i, fCellEntries[static_cast<size_t>(i)]->GetSeriesActive(type));
}

void TFrm_history::cbAdvancedSelectClick(plat::TObject*) {
  const bool advanced = cbAdvancedSelect->Checked();
  for (plat::TListBox* l : {Lstb_cells, lstbStrings, lstbBatteries}) {
    l->ExtendedSelect = advanced;
    l->SetShowHint(advanced);
  }
  lblAdvancedSelect->SetVisible(advanced);
  SyncCellSelection();
}

void TFrm_history::cbAlarmLevelsClick(plat::TObject*) {
  TryPlotAlarmLimits();
  cbAdvancedSelect->SetChecked(cbAlarmLevels->Checked());
}

void TFrm_history::ListsMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X,
                                  int Y) {
  ListMouseDown(Sender, Button, Shift, X, Y);
}

// ---------------------------------------------------------------------------------------------
// Menus

void TFrm_history::mnuOptionsClick(plat::TObject*) {
  mnuShowMarkers->Checked = fShowMarks;
  mnuFahrenheit->Checked = !fDisplayTempInC;
  mnuOhmicAveraging->Caption = plat::Format(Text("mnuOhmicAveraging"), fIRSensitivity);
  mnuOhmicAveraging->Checked = fIRSensitivity > 0;
  // The three special entries appear while CTRL is held, and stay visible as long as one of them
  // is in use, so that it can be switched back. With a default period of 5, for example, a period
  // of 3 keeps them in the menu.
  const bool advanced = fCtrlHeld || mnuRelativeOhmic->Checked || mnuInterpolate->Checked ||
                        fIRSensitivity != fDefaultIRSensitivity;
  for (plat::TMenuItem* i : {mnuOhmicAveraging, mnuRelativeOhmic, mnuInterpolate}) i->Visible = advanced;
}

void TFrm_history::mnuOhmicAveragingClick(plat::TObject*) {
  const std::string entry = plat::Dialogs().InputBox(Text("dlgOhmicSensitivityCaption"), Text("lblOhmicSensitivityPrompt"),
                                                     plat::IntToStr(fIRSensitivity));
  int32_t period = 0;
  // Only a whole number is accepted; for anything else the period stays, and the message names it.
  // A period of 0 or less turns averaging off, because LoadingDone averages only when it is above
  // 0.
  if (plat::TryStrToInt(entry, period)) {
    fIRSensitivity = period;
    OnChangeDatePicker(nullptr);
  } else {
    plat::Dialogs().ShowMessage(Text("dlgInvalidOhmicSensitivity") + plat::IntToStr(fIRSensitivity));
  }
}

void TFrm_history::mnuRelativeOhmicClick(plat::TObject*) {
  mnuRelativeOhmic->Checked = !mnuRelativeOhmic->Checked;
  fRelativeOhmic = mnuRelativeOhmic->Checked;
  OnChangeDatePicker(nullptr);
}

void TFrm_history::mnuInterpolateClick(plat::TObject*) {
  mnuInterpolate->Checked = !mnuInterpolate->Checked;
  OnChangeDatePicker(nullptr);
}

void TFrm_history::cbTimeScaleXClick(plat::TObject*) { OnChangeDatePicker(nullptr); }

void TFrm_history::mnuShowMarkersClick(plat::TObject*) {
  fShowMarks = !fShowMarks;
  if (TDataFile* f = NewestFile()) SetMarksVisible(f->Channels(), fShowMarks);
}

void TFrm_history::mnuUndoZoomClick(plat::TObject*) { Chart->UndoZoom(); }

void TFrm_history::mnuClearGraphsClick(plat::TObject*) {
  for (int i = 0; i < Lstb_cells->Count(); ++i) Lstb_cells->SetSelected(i, false);
  // The rows cleared above are only those of the active axis. Going through all channels also
  // deselects those that only the other axis shows and hides their series.
  if (TDataFile* f = NewestFile()) EachChannel(f->Batteries(), [](TGridChannel& c) {
      c.SetSelected(false);
      c.SetAllSeriesActive(false);
    });
  OnCellsClick(nullptr);
}

void TFrm_history::pmCellsPopup(plat::TObject*) {
  const int i = Lstb_cells->ItemIndex();
  // The entry names the cell it would colour, so it needs a current row that is also selected.
  if (i >= 0 && Lstb_cells->Selected(i)) {
    mnuColor->Enabled = true;
    mnuColor->Caption = Text("IDS_323017") + Lstb_cells->Items().Get(i);
  } else {
    mnuColor->Enabled = false;
    mnuColor->Caption = Text("IDS_323018");
  }
}

void TFrm_history::mnuColorClick(plat::TObject*) {
  if (TGridChannel* c = CellChannel(Lstb_cells->ItemIndex()))
    PickSeriesColor(c->GetSeries(fSeriesSelector->GetGraphTypeOnActiveAxis()));
}

void TFrm_history::mnuShowAllClick(plat::TObject*) {
  fShowMarks = false;
  if (TDataFile* f = NewestFile()) SetMarksVisible(f->Channels(), false);
  for (int i = 0; i < Lstb_cells->Count(); ++i) Lstb_cells->SetSelected(i, true);
  OnCellsClick(nullptr);
}

void TFrm_history::mnuHideAllClick(plat::TObject*) {
  for (int i = 0; i < Lstb_cells->Count(); ++i) Lstb_cells->SetSelected(i, false);
  OnCellsClick(nullptr);
  SyncCellSelection();
}

void TFrm_history::mnuPrintGraphClick(plat::TObject*) { PrintCharts({Chart}); }
void TFrm_history::mnuPrintWindowClick(plat::TObject*) { PrintForm(*this); }
void TFrm_history::mnuExitClick(plat::TObject*) { Close(); }

void TFrm_history::mnuFahrenheitClick(plat::TObject*) {
  // The unit must change before the reload, since StartLoading copies it into the thread.
  SetDisplayTempInC(!fDisplayTempInC);
  OnChangeDatePicker(nullptr);
}

void TFrm_history::mnuToggle3DClick(plat::TObject*) { Chart->SetView3D(!Chart->View3D()); }

void TFrm_history::mnuPlotAllFilesClick(plat::TObject*) {
  ViewHistoryFolder(fFolder, 0, "");
  mnuPlotAllFiles->Checked = true;
  mnuPlotAllFiles->Enabled = false;
}

void TFrm_history::mnuAboutClick(plat::TObject*) { ShowAboutBox(); }

// ---------------------------------------------------------------------------------------------
// Loading: the viewer's side

void TFrm_history::StartLoading(TGridChannelList& aChannels, TDateRange* aRange, TDateTime aFromDate, TDateTime aToDate,
                                int aOhmicPeriod) {
  // One load at a time: the flag stays set until LoadingDone has ended. A second request is
  // refused with a message and not kept for later.
  if (fLoadingData) {
    plat::Dialogs().ShowMessage(Text("dlgAlreadyLoading"));
    return;
  }
  plat::SetScreenCursor(plat::crHourGlass);
  EnableWindow(false);
  fLoadingThread.reset();
  auto thread = std::make_unique<TLoadingThread>();
  fLoadingData = true;
  // The plan: what each row of the files is to give, taken now so that the thread reads no channel.
  int64_t channels = 0;
  std::vector<const TGridChannel*> ripples;
  // One plan row for each row of the files, under the same index. A missing channel leaves its row
  // empty, with a null Channel, which LoadingDone skips.
  thread->Plan.resize(static_cast<size_t>(aChannels.Count()));
  for (int i = 0; i < aChannels.Count(); ++i) {
    TGridChannel* c = aChannels[i];
    if (!c) continue;
    TLoadPlanRow& row = thread->Plan[static_cast<size_t>(i)];
    row.Channel = c;
    row.Abilities = c->Abilities();
    row.NeedsData = c->UpdateRequired();
    if (row.NeedsData) ++channels;
    // Ripple channels have no row in the files, so each cell's row also names the first ripple
    // channel of its string. Many rows therefore point to the same one, and the list of ripples
    // makes sure it is counted once: 60 waiting cells of one string and its waiting ripple channel
    // make 61.
    if (c->Parent()) row.Ripple = c->Parent()->Ripples().Items(0);
    row.RippleNeedsData = row.Ripple && row.Ripple->UpdateRequired();
    if (row.RippleNeedsData && std::find(ripples.begin(), ripples.end(), row.Ripple) == ripples.end())
      ripples.push_back(row.Ripple);
  }
  channels += static_cast<int64_t>(ripples.size());
  thread->NotifyHandle = &fProgressDialog->NotifyTarget();
  thread->DateRange = aRange;
  thread->FromDate = aFromDate;
  thread->ToDate = aToDate;
  thread->LabelDays = aRange->LabelDaysAfterReadings();
  thread->OhmicPeriod = aOhmicPeriod;
  // The window's settings are copied before the thread starts, so it works with one fixed set of
  // them and reads none from the controls.
  thread->AutoLabelXAxis = fAutoLabelXAxis;
  thread->TimeScaleXAxis = cbTimeScaleX->Checked();
  thread->NewSeriesClass = fPresentChartSeriesClass;
  // Applies to ranges in steps of a day only, and the Interpolate entry switches it off.
  thread->AddNullDates = aRange->MinIncrement() == diDays && !mnuInterpolate->Checked;
  thread->PlotRelativeOhmicValues = fRelativeOhmic;
  thread->DisplayInC = fDisplayTempInC;
  thread->ReverseCurrent = ReverseCurrent;
  thread->LabelFormat = Chart->BottomAxis().DateTimeFormat.empty() ? plat::FixedFormatSettings().ShortDateFormat
                                                                   : Chart->BottomAxis().DateTimeFormat;
  // The size of the job, data sets times channels: 120 sets for 61 channels make 7320. The cast
  // comes before the multiplication, so a long range with many channels does not overflow int.
  thread->Total = static_cast<int64_t>(aRange->GetDatasetCount(aFromDate, aToDate)) * channels;
  std::weak_ptr<TFrm_history*> self = fSelf;
  TLoadingThread* raw = thread.get();
  thread->OnTerminate = [self, raw] {
    const auto alive = self.lock();
    if (alive && (*alive)->fLoadingThread.get() == raw) (*alive)->LoadingDone(nullptr);
  };
  // The chart does not repaint by itself until LoadingDone has filled and switched all series; it
  // then repaints once.
  Chart->AutoRepaint = false;
  fProgressDialog->SetAction(laLoad);
  LoadProgressTimer->SetEnabled(true);
  // Stored before it starts, because its completion is accepted only while fLoadingThread holds
  // this very thread.
  fLoadingThread = std::move(thread);
  fLoadingThread->Start();
}

void TFrm_history::OnTimerLoadProgress(plat::TObject*) {
  // The timer fires once for each piece of work; ViewHistoryFolder and StartLoading arm it again.
  LoadProgressTimer->SetEnabled(false);
  if (fProgressDialog->lxLang1 && lxLang1) fProgressDialog->lxLang1->SetLanguage(lxLang1->Language());
  // Modal without a nested event loop: this window is disabled meanwhile and the dialog's view
  // blocks the others.
  fProgressDialog->Show();
}

void TFrm_history::CancelLoading(plat::TObject*) {
  // Cancelling only asks the thread to stop. Its completion still runs LoadingDone, which closes
  // the dialog and keeps the points already delivered. If no thread is running any more, the
  // message appears and the dialog closes here.
  if (fLoadingThread && !fLoadingThread->Finished()) {
    fLoadingThread->Terminate();
    return;
  }
  plat::Dialogs().ShowMessage(Text("dlgLoadingTerminated"));
  fProgressDialog->Close();
}

// Ends a load, and also runs without one when OnCellsClick finds that all points are there. It
// gives the window back first, then moves the loaded points into series, and last makes series,
// lists, axis and alarm lines agree with the selection.
void TFrm_history::LoadingDone(plat::TObject*) {
  EnableWindow(true);
  LoadProgressTimer->SetEnabled(false);
  plat::SetScreenCursor(plat::crDefault);
  fProgressDialog->Close();
  // fLoadingData falls when this ends, also after a failure; then what the dates applied wanted.
  struct TDone {
    TFrm_history* f;
    ~TDone() {
      f->fLoadingData = false;
      // Moved out and cleared before the call, so it runs once and a later load without new dates
      // does not repeat it.
      std::function<void()> after = std::move(f->fAfterLoad);
      f->fAfterLoad = nullptr;
      if (!after) return;
      // This runs in a destructor, which an exception must not leave, so a failure is logged here.
      try {
        after();
      } catch (const std::exception& e) {
        LogException(e);
      }
    }
  } done{this};

  // Taking the thread out of the member leaves fLoadingThread empty. The thread object lives until
  // the end of this block, since Loaded and Plan belong to it.
  if (std::unique_ptr<TLoadingThread> thread = std::move(fLoadingThread)) {
    thread->WaitFor();
    // The series in the order the thread met them, each filled with one replace.
    for (TLoadedSeries& l : thread->Loaded) {
      plat::TChartSeries* s = l.Channel->GetSeries(l.Type);
      if (!s) {
        s = CreateNewSeries(l.Type, thread->NewSeriesClass, l.Channel);
        // A type on neither axis gets no vertical axis here, because GetAxis would throw for it.
        if (fSeriesSelector->IsSelected(l.Type))
          s->SetVertAxis(fSeriesSelector->GetAxis(l.Type) == 1 ? plat::aRightAxis : plat::aLeftAxis);
        s->SetParentChart(Chart);
        // New series start hidden; ActivateSelectedSeries below shows those whose cells are
        // selected.
        s->SetActive(false);
        l.Channel->SetSeries(l.Type, s);
      }
      s->SetPoints(std::move(l.Points));
    }
    // Only a complete load clears the flags here. After a cancelled one they stay set, and
    // ActivateSelectedSeries uses them to find the channels whose points are incomplete.
    if (thread->Success) {
      for (const TLoadPlanRow& row : thread->Plan) {
        if (!row.Channel) continue;
        if (row.Ripple) row.Ripple->SetUpdateRequired(false);
        if (!row.NeedsData) continue;
        row.Channel->SetUpdateRequired(false);
        if (!row.Abilities.Contains(gtOhmic)) continue;
        // Averaging comes before relative values. It puts its result in the channel's ohmic place,
        // where AddRelativeOhmic looks for its source, so with both options on the relative values
        // are those of the average.
        if (thread->OhmicPeriod > 0) AddOhmicAveraging(thread->OhmicPeriod, *row.Channel, thread->NewSeriesClass);
        if (thread->PlotRelativeOhmicValues) AddRelativeOhmic(*row.Channel, thread->NewSeriesClass);
      }
    }
  }

  const TGraphType type = fSeriesSelector->GetGraphTypeOnActiveAxis();
  // The series are switched before SyncGroupSelection, which judges the strings by the series that
  // are active.
  ActivateSelectedSeries(type);
  SyncGroupSelection(type);
  if (TDataFile* f = NewestFile()) SetMarksVisible(f->Channels(), fShowMarks);
  ScaleVerticalAxis(*Chart, fSeriesSelector->GetActiveAxis(), type);
  TryPlotAlarmLimits();
  Chart->AutoRepaint = true;
  Chart->Refresh();
}

void TFrm_history::ActivateSelectedSeries(TGraphType aGraphType) {
  const TGraphType other = fSeriesSelector->GetGraphTypeByAxis(fSeriesSelector->GetActiveAxis() == 0 ? 1 : 0);
  for (int i = 0; i < static_cast<int>(fCellEntries.size()); ++i) {
    TGridChannel* c = fCellEntries[static_cast<size_t>(i)];
    // The flag is read before the row's selection, so a cell whose load was cut short is already
    // deselected when its series are switched below and shows no partial curve.
    if (c->UpdateRequired()) {
      // A cancelled load: the channel goes unselected.
      Lstb_cells->SetSelected(i, false);
      c->SetUpdateRequired(false);
    }
    const bool selected = Lstb_cells->Selected(i);
    c->SetSelected(selected);
    c->SetUpdateRequired(false);
    c->SetSeriesActive(aGraphType, selected);
    // A cell's selection governs both axes: with voltage on the left and ohmic value on the right,
    // deselecting a cell in either list hides both its curves.
    if (other != gtNone) c->SetSeriesActive(other, selected);
  }
  // Channels of the other axis that a cancelled load left without their points.
  if (TDataFile* f = NewestFile())
    EachChannel(f->Batteries(), [](TGridChannel& c) {
      if (c.UpdateRequired()) {
        c.SetUpdateRequired(false);
        c.SetSelected(false);
      }
    });
}

// Puts a moving average in place of the measured ohmic series. The measured one stays as the data
// source of the new series and is only hidden, so it must not be freed while the average is in
// use. A channel without ohmic values, or a period below 1, is left as it is.
void TFrm_history::AddOhmicAveraging(int aPeriod, TGridChannel& aChannel, plat::TSeriesKind aClass) {
  plat::TChartSeries* source = aChannel.GetSeries(gtOhmic);
  if (aPeriod < 1 || !source) return;
  plat::TChartSeries* average = CreateNewSeries(gtOhmic, aClass, &aChannel);
  auto function = std::make_unique<TMovingAverageFunction>(nullptr, true);
  function->SetPeriod(aPeriod);
  average->SetFunction(std::move(function));
  average->SetDataSource(source);
  average->SetParentChart(source->ParentChart());
  average->SetVertAxis(source->VertAxis());
  // The state is copied before the source is switched off; in the other order the average would be
  // hidden too.
  average->SetActive(source->Active());
  source->SetActive(false);
  aChannel.SetSeries(gtOhmic, average);
}

// Works like AddOhmicAveraging, but with TDeltaFunction and without a period. When averaging has
// run before, the source is the average, which gives a chain of measured, averaged and relative
// series of which only the last can be visible.
void TFrm_history::AddRelativeOhmic(TGridChannel& aChannel, plat::TSeriesKind aClass) {
  plat::TChartSeries* source = aChannel.GetSeries(gtOhmic);
  if (!source) return;
  plat::TChartSeries* relative = CreateNewSeries(gtOhmic, aClass, &aChannel);
  relative->SetFunction(std::make_unique<TDeltaFunction>());
  relative->SetDataSource(source);
  relative->SetParentChart(source->ParentChart());
  relative->SetVertAxis(source->VertAxis());
  relative->SetActive(source->Active());
  source->SetActive(false);
  aChannel.SetSeries(gtOhmic, relative);
}
