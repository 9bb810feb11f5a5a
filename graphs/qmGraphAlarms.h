#pragma once
// The alarm-limit graph: the configured low and high alarm limits of every cell, temperature probe
// or current clamp of a string, a battery or the whole installation side by side, so that an
// operator spots an item whose limits differ from its neighbours. Three pages: both limits, the low
// ones, the high ones; a list of the limit pairs, statistics, and the clicked item in the status bar.
//
// One window for the whole run, made at start and hidden when closed; the alarm-limit settings form
// calls PlotAlarms with the object whose limits it edits and shows the window modally when it
// returns true. The window keeps the numbers of the battery or string shown (TModelRef) and looks
// them up under the model's read guard at each use. Main thread.

#include <string>

#include "core/base/QMTypes.h"
#include "graphs/uGraphForm.h"
#include "platform/Chart.h"
#include "platform/ExtCtrls.h"
#include "platform/Menus.h"
#include "platform/StdCtrls.h"

class TBattery;
class TBattery_string;
class TlxLangLinked;

enum TAlarmsType { atVoltage, atResistance, atTemperature, atCurrent };

class TfrmGraphAlarms : public TGraphForm {
 public:
  static constexpr int kClientWidth = 1011;
  static constexpr int kClientHeight = 600;

  explicit TfrmGraphAlarms(plat::TComponent* AOwner);
  ~TfrmGraphAlarms() override;

  // aAlarmType: "VoltageGroup", "ImpedanceGroup", "TempGroup", anything else the currents; aObject:
  // nullptr the system, a TBattery, a TBattery_string. Another object, or the currents of one
  // string, give false and keep the previous plot.
  bool PlotAlarms(plat::TObject* aObject, const std::string& aAlarmType);
  // The string-scope voltage and ohmic plots; false for no string.
  bool PlotStringVoltageAlarms(TBattery_string* aString);
  bool PlotStringResistanceAlarms(TBattery_string* aString);

  TAlarmsType FAlarmsType = atVoltage;
  TModelRef FBattery;  // the battery shown (battery number), or none
  TModelRef FString;   // the string shown, or none; neither: the whole system
  int FDecimalsToDisplay = 2;

  // --- components
  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *File1, *mnu_exit, *GraphOptions1, *toggle_chart1, *Toggle_3D, *mnuUndoZoom, *Print1,
      *mnuPrintLowHigh, *mnuPrintLow, *mnuPrintHigh, *N1, *mnuPrintAll, *mnuPrintForm;
  plat::TPageControl* graph_PageControl;
  plat::TTabSheet *tabBoth, *tabLow, *tabHigh;
  plat::TChart *chartBoth, *chartLow, *chartHigh;
  plat::TLineSeries *gsLowBothLine, *gsHighBothLine, *gsLowOnlyLine, *gsHighOnlyLine;
  plat::TBarSeries *gsLowBothBar, *gsHighBothBar, *gsLowOnlyBar, *gsHighOnlyBar;
  plat::TGroupBox* Grpbox_celldata;
  plat::TLabel *Lbl_reading_qty, *lblMaxLow, *lblMinLow, *lblMaxHigh, *lblMinHigh, *lblAveLow, *lblAveHigh;
  plat::TLabel* lblDataListBox;
  plat::TListBox* Listbox_data;
  plat::TStatusBar* VZGraph_statusbar;
  TlxLangLinked* lxLang;

  // --- handlers
  void FormShow(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void FormDestroy(plat::TObject* Sender);
  void FormResize(plat::TObject* Sender);
  void graph_pagecontrolchange(plat::TObject* Sender);
  void mnu_exitClick(plat::TObject* Sender);
  void toggle_chart1Click(plat::TObject* Sender);
  void Toggle_3DClick(plat::TObject* Sender);
  void mnuPrintFormClick(plat::TObject* Sender);
  void chartBothDblClick(plat::TObject* Sender);
  void mnuUndoZoomClick(plat::TObject* Sender);
  void chartBothZoom(plat::TObject* Sender);
  void chartBothUndoZoom(plat::TObject* Sender);
  void gsLowVoltageBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                            plat::TShiftState Shift, int X, int Y);
  void gsHighVoltageBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                             plat::TShiftState Shift, int X, int Y);
  void gsLowImpedanceBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                              plat::TShiftState Shift, int X, int Y);
  void gsHighImpedanceBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                               plat::TShiftState Shift, int X, int Y);
  void gsLowTemperatureBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                                plat::TShiftState Shift, int X, int Y);
  void gsHighTemperatureBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                                 plat::TShiftState Shift, int X, int Y);
  void gsLowCurrentBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                            plat::TShiftState Shift, int X, int Y);
  void gsHighCurrentBarClick(plat::TChartSeries* Sender, int ValueIndex, plat::TMouseButton Button,
                             plat::TShiftState Shift, int X, int Y);

  void UpdateStatusHint();

 private:
  enum TScope { scString, scBattery, scSystem };
  std::string Text(const char* aKey) const;
  void Setup(TAlarmsType aKind);
  // The twelve plot routines in one: kind and scope.
  bool Plot(TAlarmsType aKind, TScope aScope);
  void ResetAxes();
  void AddPoint(double aLow, double aHigh, const std::string& aLabel);
  // A string's points; returns how many it added (the list's battery header is the caller's).
  int AddStringLimits(const TBattery_string& aString);
  void AddBatteryLimits(const TBattery& aBattery);
  std::string GetCellDescription(const std::string& aCaption, const std::string& aStringName) const;
  void ShowLimitStatistics();
  // The clicked item of a bar: walks the plot's order to point aValueIndex.
  void BarClicked(int aValueIndex, bool aHigh);
};
QM_DECLARE_TYPEINFO(TfrmGraphAlarms);

// The one alarm-limit graph of the run (made at start through the window registry).
extern TfrmGraphAlarms* frmGraphAlarms;
