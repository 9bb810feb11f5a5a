#pragma once
// The history viewer: the yearly history files of an installation (one point per cell and day) or
// one recorded file (discharge, recharge, surveillance) on one chart with a left and a right axis,
// each showing one kind of reading (graph type). The operator picks a configuration period (date
// range), dates, batteries, strings, cells and probes; alarm limits are laid over the data when the
// files match the present configuration; averaging and relative ohmic values, lines or bars,
// zooming and printing.
//
// The files are read on worker threads (graphs/historyLoading.h) behind the progress dialog
// (graphs/frmProgress.h): the window disables itself, starts the thread and gets the result in the
// thread's completion handler on the main thread, where the series are created and filled. A
// completion that arrives after the window is gone does nothing; destroying the window ends its
// threads before the ranges and channels they read are freed.
//
// Opening: create the window, set DisplayTempInC, ReverseCurrent and DefaultDataRow, call
// ViewHistoryFolder or ViewFile, show the window when it returned true, else free it. The window is
// freed when closed. Main thread.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/uDataGridTypes.h"
#include "core/files/uDateRange.h"
#include "graphs/historyLoading.h"
#include "graphs/uBaseGraphForm.h"
#include "platform/Chart.h"
#include "platform/ComCtrls.h"
#include "platform/ExtCtrls.h"
#include "platform/Menus.h"
#include "platform/StdCtrls.h"
#include "platform/Tabs.h"
#include "platform/Timers.h"

class TDataFile;
class TFrmProgress;
class TlxLangLinked;

using TSeriesButtonArray = std::array<plat::TRadioButton*, kGraphTypeCount>;

// The graph type of each axis, with the six radio buttons (indexed by TGraphType) and the axis tab
// set ("Left Axis" / "Right Axis") that choose them. Axes are numbered 0 (left) and 1 (right).
class TSeriesSelector {
 public:
  // Keeps the buttons and the tab set, and their handlers (the tab set's change handler and the
  // Voltage button's click handler) as the ones EnableEvents restores.
  TSeriesSelector(const TSeriesButtonArray& aButtons, plat::TTabSet* aTabSet);

  void DisableEvents();
  void EnableEvents();
  // Both axes gtNone; the left tab active; "None" checked and disabled, the others enabled (not
  // "Ohmic value" for discharge and recharge files).
  void ResetToDefaults(TQMFileType aFileType);
  // The type of the first checked button; gtNone when none is.
  TGraphType GetGraphTypeFromButton() const;
  int GetActiveAxis() const;
  int ActiveAxis() const { return GetActiveAxis(); }
  TGraphType GetGraphTypeOnActiveAxis() const { return GetGraphTypeByAxis(GetActiveAxis()); }
  TGraphType GetGraphTypeByAxis(int aAxis) const;
  void SetGraphTypeForAxis(int aAxis, TGraphType aGraphType);
  void SetActiveAxisTab(int aAxis);
  // Checks exactly that button (with events enabled its click handler runs).
  void SetActiveButton(TGraphType aGraphType);
  // The type is shown on either axis.
  bool IsSelected(TGraphType aGraphType) const;
  // The axis showing the type; Exception "Graph type found on neither axis." for neither.
  int GetAxis(TGraphType aGraphType) const;
  // Each of the five type buttons enabled unless its type is on the other axis ("None" as it is;
  // "Ohmic value" disabled for discharge and recharge files).
  void EnableRadioButtonsForAxis(TQMFileType aFileType, int aAxis);

 private:
  TSeriesButtonArray fGraphTypeButtons;
  std::array<TGraphType, 2> fAxisGraphTypes{gtNone, gtNone};
  plat::TTabSet* fTabSetAxes;
  plat::TNotifyEvent fOnRadioChange;
  plat::TTabChangeEvent fOnTabChange;
};

class TFrm_history : public TBaseGraphForm {
 public:
  static constexpr int kClientWidth = 1011;
  static constexpr int kClientHeight = 600;

  explicit TFrm_history(plat::TComponent* AOwner);
  ~TFrm_history() override;

  // --- opening
  // True once discovery of the folder's history files started; the ranges appear when it ends.
  bool ViewHistoryFolder(const std::string& aFolder, int aIRSensitivity, const std::string& aConfigFilename);
  // One data file: false when it does not exist, else ShowDateRanges.
  bool ViewFile(const std::string& aFilename);
  bool DisplayTempInC() const { return fDisplayTempInC; }
  // Also the axis titles of the two axes' types.
  void SetDisplayTempInC(bool aValue);
  int DefaultDataRow = -1;
  bool ReverseCurrent = false;

  // --- state
  std::unique_ptr<TDiscoverThread> fDiscoverThread;
  std::unique_ptr<TLoadingThread> fLoadingThread;
  bool fLoadingData = false;
  bool fAutoLabelXAxis = true;
  TDateIncrement fMinIncrement = diDays;
  bool fDisplayTempInC = true;
  plat::TPoint fLastHintPos{-1, -1};
  // Where the name mark of a series stands, worked out once per picture of the chart (the mark
  // text is asked for each of its points).
  struct TMarkTarget {
    uint64_t changes = ~uint64_t(0);
    const plat::TChart* chart = nullptr;
    const plat::TChartSeries* series = nullptr;
    double x = 0;
  } fMarkTarget;
  bool fShowMarks = false;
  std::unique_ptr<TDataFile> fConfigGrid;
  int fIRSensitivity = 0;
  int fDefaultIRSensitivity = 0;
  TDateRange* fDateRange = nullptr;  // owned by its entry in the range list
  std::string fFolder;
  TQMFileType fFileType = ftHistory;
  plat::TSeriesKind fDefaultLineSeries = plat::skFastLine;
  plat::TSeriesKind fPresentChartSeriesClass = plat::skFastLine;
  plat::TLineSeries* fHAlarmSeries = nullptr;
  plat::TLineSeries* fLAlarmSeries = nullptr;
  TSeriesButtonArray fGraphTypeButtons{};
  bool fRelativeOhmic = false;
  std::unique_ptr<TSeriesSelector> fSeriesSelector;
  bool fHistoryMatchesConfig = false;
  TFrmProgress* fProgressDialog = nullptr;  // owned (a component of the window)
  // Whether Ctrl is held as "Options" opens (the view tells).
  bool fCtrlHeld = false;

  // --- components
  plat::TChart* Chart;
  plat::TGroupBox* GroupBox1;
  plat::TLabel *lblShowing, *Lbl_record_qty, *lblShowing_of, *lblRangeTotal, *Lbl_records;
  plat::TLinkLabel* LblShowAll;
  plat::TGroupBox* grpConfigurations;
  plat::TListBox* LstbDateRanges;
  plat::TGroupBox* GrpDateSpan;
  plat::TLabel *lblFrom, *lblTo;
  plat::TDateTimePicker *PickerFrom, *PickerTo;
  plat::TLinkLabel* lblApply;
  plat::TGroupBox* grpAlarmLevels;
  plat::TCheckBox* cbAlarmLevels;
  plat::TLabel* lblAlarmLevelInfo;
  plat::TGroupBox* grpDischargeInfo;
  plat::TLabel *lblStartTime, *lblEndTime, *lblReadingCount;
  plat::TRadioButton *RadioNone, *RadioVoltage, *RadioOhmic, *RadioCurrent, *RadioTemp, *RadioRipple;
  plat::TTabSet* TabSetAxis;
  plat::TCheckBox* cbTimeScaleX;
  plat::TLabel *lblCells, *lblStrings, *lblBatteries;
  plat::TListBox *Lstb_cells, *lstbStrings, *lstbBatteries;
  plat::TCheckBox* cbAdvancedSelect;
  plat::TLabel* lblAdvancedSelect;
  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *mnuFile, *mnuPlotAllFiles, *mnuExit, *mnuOptions, *mnuShowMarkers, *mnuFahrenheit,
      *mnuToggleLineBar, *mnuToggle3D, *mnuUndoZoom, *mnuClearGraphs, *mnuOhmicAveraging, *mnuRelativeOhmic,
      *mnuInterpolate, *mnuPrint, *mnuPrintGraph, *mnuPrintWindow, *mnuHelp, *mnuAbout;
  plat::TPopupMenu* pmCells;
  plat::TMenuItem *mnuColor, *mnuShowAll, *mnuHideAll, *mnuColorAll;
  plat::TTimer* LoadProgressTimer;
  TlxLangLinked* lxLang1;

  // --- the window (history.cpp)
  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void FormDestroy(plat::TObject* Sender);
  void FormResize(plat::TObject* Sender);
  void DiscoverDone(plat::TObject* Sender);
  bool ShowDateRanges(std::unique_ptr<TDateRangeList> aRanges);
  void FillDateRangeList(std::unique_ptr<TDateRangeList> aRanges);
  bool OpenDateRange(TDateRange* aRange);
  void ShowChargeInfo();
  // The dates of the data sets the pickers choose: from the start of the From day to the end of
  // the To day, the pickers showing the days of the readings (LabelDays before the data sets'
  // own dates).
  TDateTime GetFromDate() const;
  TDateTime GetToDate() const;
  int LabelDays() const;
  void ShowCounts();
  void OnChangeDatePicker(plat::TObject* Sender);
  void OnPickerChange(plat::TObject* Sender);
  void LblShowAllClick(plat::TObject* Sender);
  void OnChangeConfiguration(plat::TObject* Sender);
  void OnClickGraphRadio(plat::TObject* Sender);
  void OnAxisTabChange(plat::TObject* Sender, int NewTab, bool& AllowChange);
  void FillEquipmentLists(TGraphType aGraphType, const TGridBatteryList& aBatteries);
  void lstbBatteriesClick(plat::TObject* Sender);
  void lstbStringsClick(plat::TObject* Sender);
  void OnCellsClick(plat::TObject* Sender);
  void SelectDefaultCellsOrProbes(TGraphType aGraphType);
  void SyncGroupSelection(TGraphType aGraphType);
  void SyncCellSelection();
  void cbAdvancedSelectClick(plat::TObject* Sender);
  void cbAlarmLevelsClick(plat::TObject* Sender);
  void ListsMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X, int Y);
  void mnuOptionsClick(plat::TObject* Sender);
  void mnuOhmicAveragingClick(plat::TObject* Sender);
  void mnuRelativeOhmicClick(plat::TObject* Sender);
  void mnuInterpolateClick(plat::TObject* Sender);
  void cbTimeScaleXClick(plat::TObject* Sender);
  void mnuShowMarkersClick(plat::TObject* Sender);
  void mnuUndoZoomClick(plat::TObject* Sender);
  void mnuClearGraphsClick(plat::TObject* Sender);
  void pmCellsPopup(plat::TObject* Sender);
  void mnuColorClick(plat::TObject* Sender);
  void mnuShowAllClick(plat::TObject* Sender);
  void mnuHideAllClick(plat::TObject* Sender);
  void mnuPrintGraphClick(plat::TObject* Sender);
  void mnuPrintWindowClick(plat::TObject* Sender);
  void mnuExitClick(plat::TObject* Sender);
  void mnuFahrenheitClick(plat::TObject* Sender);
  void mnuToggle3DClick(plat::TObject* Sender);
  void mnuPlotAllFilesClick(plat::TObject* Sender);
  void mnuAboutClick(plat::TObject* Sender);
  // Captions of the equipment lists and series names.
  std::string GetBatteryCaption(const TGridBattery& aBattery) const;
  std::string GetStringCaption(const TGridString& aString) const;
  std::string GetChannelCaption(const TGridChannel& aChannel, TGraphType aGraphType) const;
  // The channel of a cell-list entry, of a string-list and a battery-list entry.
  TGridChannel* CellChannel(int aIndex) const;
  TGridString* ListedString(int aIndex) const;
  TGridBattery* ListedBattery(int aIndex) const;
  // The newest file of the range shown; nullptr without one.
  TDataFile* NewestFile() const;

  // --- loading (historyLoading.cpp's counterpart in history.cpp)
  void StartLoading(TGridChannelList& aChannels, TDateRange* aRange, TDateTime aFromDate, TDateTime aToDate,
                    int aOhmicPeriod);
  void LoadingDone(plat::TObject* Sender);
  void CancelLoading(plat::TObject* Sender);
  void OnTimerLoadProgress(plat::TObject* Sender);
  void ActivateSelectedSeries(TGraphType aGraphType);
  void AddOhmicAveraging(int aPeriod, TGridChannel& aChannel, plat::TSeriesKind aClass);
  void AddRelativeOhmic(TGridChannel& aChannel, plat::TSeriesKind aClass);

  // --- the chart (historyChart.cpp)
  plat::TChartSeries* CreateNewSeries(TGraphType aDataType, plat::TSeriesKind aSeriesClass, TGridChannel* aChannel);
  std::string GetSeriesName(const TGridChannel& aChannel, TGraphType aGraphType) const;
  void GetSeriesMarkText(plat::TChartSeries* Sender, int ValueIndex, std::string& MarkText);
  void Chart_vMouseMove(plat::TObject* Sender, plat::TShiftState Shift, int X, int Y);
  void SeriesClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button, plat::TShiftState Shift,
                   int X, int Y);
  void HideSeries(plat::TChartSeries* aSeries);
  void PickSeriesColor(plat::TChartSeries* aSeries);
  void mnuColorAllClick(plat::TObject* Sender);
  void mnuToggleLineBarClick(plat::TObject* Sender);
  void ChangeSeriesClass(plat::TChartSeries*& aSeries, plat::TSeriesKind aClass);
  void AttachSeriesToAxis(TGridChannel& aChannel, TGraphType aGraphType, plat::TSeriesKind aClass, int aAxis,
                          plat::TChart& aChart);
  void RemoveSeriesOfAxis(plat::TChart& aChart, int aAxis);
  void SetMarksVisible(const TGridChannelList& aChannels, bool aVisible);
  void UpdateTitles(plat::TChart& aChart, TGraphType aLeft, TGraphType aRight);
  std::string GetFileTitle(const TDataFile& aFile) const;
  std::string GetGraphTypeName(TGraphType aType) const;
  std::string GetAxisTitle(TGraphType aType) const;
  void ScaleVerticalAxis(plat::TChart& aChart, int aAxis, TGraphType aGraphType);
  void CheckChartZoom(plat::TObject* Sender);
  void Chart_zUndoZoom(plat::TObject* Sender);
  void Chart_vDblClick(plat::TObject* Sender);
  void TryPlotAlarmLimits();
  bool GetCommonAlarmLimits(const TGridChannelList& aChannels, TGraphType aGraphType, double& aHigh,
                            double& aLow) const;
  plat::TChartSeries* GetFirstActiveSeries(const TGridChannelList& aChannels, TGraphType aGraphType) const;
  std::string GetLimitHint(TGraphType aGraphType, double aValue, bool aHigh) const;

  // The window's text of a key (the key itself without the translation component).
  std::string Text(const char* aKey) const;

 private:
  // Runs aWork with the hourglass cursor, the default one afterwards (also after a failure).
  void WithHourGlass(const std::function<void()>& aWork);
  // Every series of the range's newest file freed.
  void FreeRangeSeries(TDateRange* aRange);
  void EnableWindow(bool aEnabled);
  void SetAlarmInfo(const char* aKey, plat::TColor aColor);
  void FreeRanges();
  // No range to show (at creation, and when discovery found none): no title, no scale, no dates and
  // nothing to pick. ShowData undoes it when a range opens.
  void ShowNoData();
  void ShowData();

  std::vector<std::unique_ptr<TDateRange>> fRanges;  // the entries of LstbDateRanges, in order
  std::vector<TGridChannel*> fCellEntries;
  std::vector<TGridString*> fStringEntries;
  std::vector<TGridBattery*> fBatteryEntries;
  // What the dates applied last want done once their load has ended.
  std::function<void()> fAfterLoad;
  // The window's own life, for completions queued to the main thread.
  std::shared_ptr<TFrm_history*> fSelf;
  bool fPickerEventsOn = true;
};
QM_DECLARE_TYPEINFO(TFrm_history);
