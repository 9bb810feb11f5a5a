// The alarm-limit graph window on the core's test installations: captions and list lines of every
// kind and scope, the refused plots, the edge cases of many cells, currents, Fahrenheit and few
// bars, bar clicks, the toggle, and the window made once and hidden when closed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/dmLanguage.h"
#include "core/model/tests/SystemTestModel.h"
#include "graphs/GraphWindows.h"
#include "graphs/qmGraphAlarms.h"
#include "platform/Dialogs.h"
#include "platform/WindowRegistry.h"
#include "ui/AlarmGraph.h"

namespace {

// Checks the alarm-limit graph form against a small in-memory installation instead of live
// hardware. The fixture builds the model from rows, publishes it as the global system reference
// and puts scripted dialogs in place; each test then calls a plot method on the form and reads the
// result back from its captions, list box, chart series, axes and status bar. Bar clicks go
// straight to the series' handlers, and they depend on the plot made before them. The derived
// fixtures change just the rows. A test may replace the rows and build the model again under the
// same form, so what the form remembers can outlive the objects it was plotted from.
class TfrmGraphAlarmsWindow : public ::testing::Test {
 protected:
  // The default argument gives the fixture the default constructor TEST_F needs, while derived
  // fixtures pass their own rows. The members, the form included, are constructed before this body
  // runs, so the form is created before the system reference is set.
  explicit TfrmGraphAlarmsWindow(const std::vector<systest::Row>& rows = systest::TwoBatteries()) : model(rows) {
    model.Build();
    SetQMSystemRef(&model.S());
    plat::SetDialogs(&dialogs);
  }
  // A destructor's body runs before its members are destroyed, so both global pointers are cleared
  // while the model and the dialogs they point to still exist. The form is destroyed after that,
  // with no system set.
  ~TfrmGraphAlarmsWindow() override {
    plat::SetDialogs(nullptr);
    SetQMSystemRef(nullptr);
  }
  // Returns copies, so a test can keep the list of one plot and compare it after a later call has
  // had its chance to change the list box.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 0; i < form.Listbox_data->Count(); ++i) out.push_back(form.Listbox_data->Items().Get(i));
    return out;
  }
  static std::vector<double> Ys(const plat::TChartSeries& s) {
    std::vector<double> out;
    for (int i = 0; i < s.Count(); ++i) out.push_back(s.YValue(i));
    return out;
  }
  // Calls the handler directly with a bar index, with no mouse position to resolve. The index
  // therefore need not belong to a bar, which lets a test click index 99.
  void Click(plat::TChartSeries* bar, int index) { bar->OnClick(bar, index, plat::mbLeft, 0, 0, 0); }
  std::string Panel(int i) const { return form.VZGraph_statusbar->Panel(i).Text; }

  // The order of these members matters: scopedHost takes host by reference and must follow it, and
  // the form comes last so that it is destroyed first, while the host, the dialogs and the model
  // are still there.
  systest::Model model;
  plat::ScriptedDialogs dialogs;
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  TfrmGraphAlarms form{nullptr};
};

struct TfrmGraphAlarmsManyCells : TfrmGraphAlarmsWindow {
  // Static because it supplies the base constructor's argument, before the fixture exists. The
  // second and third arguments count in fours so that no two cells share a place: i = 5 gives 2
  // and 2, i = 200 gives 51 and 1. The fourth and fifth stay 1, which keeps all the cells in one
  // string.
  static std::vector<systest::Row> Rows(int n) {
    std::vector<systest::Row> rows{systest::UnitRow(1)};
    for (int i = 0; i < n; ++i) rows.push_back(systest::CellRow(1, i / 4 + 1, i % 4 + 1, 1, 1, i + 1));
    return rows;
  }
  // 201 is the smallest count above the limit of 200 at which the combined chart changes from bars
  // to lines.
  TfrmGraphAlarmsManyCells() : TfrmGraphAlarmsWindow(Rows(201)) {}
};

// One battery of three strings, only the second with a current clamp (discharge limit 100 A).
struct TfrmGraphAlarmsThreeStrings : TfrmGraphAlarmsWindow {
  // The clamp's discharge limit is stored as a negative number, -100, and its charge limit as 20.
  // The test relies on that sign: the bar is drawn upwards while the click shows the stored value.
  static std::vector<systest::Row> Rows() {
    return {systest::UnitRow(1), systest::CellRow(1, 1, 1, 1, 1, 1), systest::ClampRow(1, 1, 2, "-100", "20"),
            systest::CellRow(1, 1, 2, 1, 2, 2), systest::CellRow(1, 1, 3, 1, 3, 3)};
  }
  TfrmGraphAlarmsThreeStrings() : TfrmGraphAlarmsWindow(Rows()) {}
};

}  // namespace

// One form goes through the whole table, so each plot must fully replace the captions, axis titles
// and list of the one before. The last row passes a kind that matches none of the others and
// expects the plot of currents.
TEST_F(TfrmGraphAlarmsWindow, EveryKindAndScopeNamesItsPlotAndListsItsLimits) {
  struct Case {
    const char* kind;
    int battery, string;  // -1: the whole system / the whole battery
    const char *caption, *group, *bottom, *axis, *listCaption;
    // An empty list means that the row's lines are not compared, not that the list box must be
    // empty.
    std::vector<std::string> lines;
  } cases[] = {
      {"VoltageGroup", 0, 0, "Alarm limits for all cells on Battery: Bank A, String: S1",
       " String data : Battery: Bank A String: S1", "All cells in this string", "Voltage (V)", "Voltage limits",
       {"Cell1, String: S1  Low =1.90 V  High=2.40 V", "Cell2, String: S1  Low =1.90 V  High=2.40 V",
        "Cell3, String: S1  Low =1.90 V  High=2.40 V", "Cell4, String: S1  Low =1.90 V  High=2.40 V"}},
      {"ImpedanceGroup", 1, -1, "Alarm limits for all cells on Battery: Bank B", " Battery data : Battery: Bank B",
       "All cells in this battery", "Ohmic-value (mOhms)", "Ohmic-value limits",
       {"Battery: Bank B", "Cell1, String: 1  Low =0.0000 mOhms  High=0.8000 mOhms",
        "Cell2, String: 1  Low =0.0000 mOhms  High=0.8000 mOhms", "Cell3, String: 1  Low =0.0000 mOhms  High=0.8000 mOhms"}},
      {"VoltageGroup", -1, -1, "Voltage alarm limits for all cells", " Voltage data", "All cells in the system ",
       "Voltage (V)", "Voltage limits", {}},
      {"ImpedanceGroup", -1, -1, "Ohmic-value alarm limits for all cells", " Ohmic-value data : ",
       "All cells in the system ", "Ohmic-value (mOhms)", "Ohmic-value limits", {}},
      {"TempGroup", 0, 0, "Alarm limits for all temperatures on Battery: Bank A, String: S1",
       " String data : Battery: Bank A String: S1", "All temperatures in this string", "Temperature (\xC2\xB0" "C)",
       "Temperature limits", {"0 : String: S1:TP5  Low =5.0\xC2\xB0" "C  High=45.0\xC2\xB0" "C"}},
      {"TempGroup", 0, -1, "Alarm limits for all temperatures on Battery: Bank A", " Battery data : Battery: Bank A",
       "All temperatures on this battery", "Temperature (\xC2\xB0" "C)", "Temperature limits",
       {"Battery: Bank A", "0 : String: S1:TP5  Low =5.0\xC2\xB0" "C  High=45.0\xC2\xB0" "C"}},
      {"TempGroup", -1, -1, "Alarm limits for all temperatures", " Temperature data", "All temperatures",
       "Temperature (\xC2\xB0" "C)", "Temperature limits",
       {"Battery: Bank A", "0 : String: S1:TP5  Low =5.0\xC2\xB0" "C  High=45.0\xC2\xB0" "C"}},
      {"CurrentGroup", 0, -1, "Alarm limits for all currents on Battery: Bank A", " Battery data : Battery: Bank A",
       "All currents on this battery", "Current (Amps)", "Current limits",
       {"Battery: Bank A", "0 : String: S1  Low Charge =50.0 Amps  Discharge  =300.0 Amps"}},
      {"anything", -1, -1, "Alarm limits for all currents", " Current data", "All currents", "Current (Amps)",
       "Current limits", {"Battery: Bank A", "0 : String: S1  Low Charge =50.0 Amps  Discharge  =300.0 Amps"}},
  };
  // The scope is chosen by the type of the object passed: a string, a battery, or nullptr for the
  // whole system. Battery and string are indexes from 0 here, so battery 1 is Bank B.
  for (const Case& c : cases) {
    plat::TObject* object = nullptr;
    if (c.string >= 0) {
      object = &model.String(c.battery, c.string);
    } else if (c.battery >= 0) {
      object = &model.Battery(c.battery);
    }
    const std::string what = std::string(c.kind) + " " + std::to_string(c.battery) + "/" + std::to_string(c.string);
    ASSERT_TRUE(form.PlotAlarms(object, c.kind)) << what;
    EXPECT_EQ(form.Caption(), c.caption) << what;
    EXPECT_EQ(form.Grpbox_celldata->Caption(), c.group) << what;
    for (plat::TChart* chart : {form.chartBoth, form.chartLow, form.chartHigh}) {
      EXPECT_EQ(chart->BottomAxis().Title(), c.bottom) << what;
      EXPECT_EQ(chart->LeftAxis().Title(), c.axis) << what;
    }
    EXPECT_EQ(form.lblDataListBox->Caption(), c.listCaption) << what;
    if (!c.lines.empty()) {
      EXPECT_EQ(Lines(), c.lines) << what;
    }
    EXPECT_EQ(form.graph_PageControl->ActivePage(), form.tabBoth) << what;
    // The three charts hold the same points.
    EXPECT_EQ(Ys(*form.gsLowBothBar), Ys(*form.gsLowOnlyLine)) << what;
    // The low limits are compared above and the high limits here, each time a bar series against a
    // line series, so the hidden form of a chart must be filled as well as the visible one.
    EXPECT_EQ(Ys(*form.gsHighBothLine), Ys(*form.gsHighOnlyBar)) << what;
  }
  // The system's cells: nine, with each battery's name before its strings.
  ASSERT_TRUE(form.PlotAlarms(nullptr, "VoltageGroup"));
  // Four cells in S1 and two in S2 of Bank A, and three in Bank B. The list has three lines more
  // than the chart has bars: the two battery names and the empty line between the batteries, so 9
  // + 3 = 12.
  EXPECT_EQ(form.gsLowOnlyBar->Count(), 9);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "Battery: Bank A");
  EXPECT_EQ(lines[5], "Cell1, String: S2  Low =1.90 V  High=2.40 V");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Battery: Bank B");
  EXPECT_EQ(form.Lbl_reading_qty->Caption(), "Number of readings : 9");
  EXPECT_EQ(form.lblMaxHigh->Caption(), "Max high limit : 2.40");
}

// A refused plot must return false before it touches anything. The test makes a valid plot first
// and then checks the texts as well as the remembered scope, type and number format.
TEST_F(TfrmGraphAlarmsWindow, AnotherObjectOrOneStringsCurrentsKeepThePreviousPlot) {
  ASSERT_TRUE(form.PlotAlarms(&model.String(1, 0), "ImpedanceGroup"));
  const std::string caption = form.Caption();
  const std::vector<std::string> lines = Lines();
  plat::TComponent other;
  EXPECT_FALSE(form.PlotAlarms(&other, "VoltageGroup"));
  EXPECT_FALSE(form.PlotAlarms(&model.Cell(0, 0, 0), "VoltageGroup"));
  // A string is a valid scope for voltages, ohmic values and temperatures, but currents are
  // plotted for a battery or the system only.
  EXPECT_FALSE(form.PlotAlarms(&model.String(0, 0), "CurrentGroup"));
  EXPECT_EQ(form.Caption(), caption);
  EXPECT_EQ(Lines(), lines);
  // The scope is kept as numbers counted from 1: the string at indexes 1 and 0 reads back as 2 and
  // 1, with 0 for the cell.
  EXPECT_EQ(form.FString, (TModelRef{2, 1, 0}));
  EXPECT_EQ(form.FAlarmsType, atResistance);
  // Four decimals belong to ohmic values, as in 0.8000; voltages show two. A refused voltage plot
  // that had already set its format would show up here.
  EXPECT_EQ(form.FDecimalsToDisplay, 4);
  // The public string plots: false for no string.
  EXPECT_FALSE(form.PlotStringVoltageAlarms(nullptr));
  EXPECT_TRUE(form.PlotStringVoltageAlarms(&model.String(0, 1)));
  EXPECT_EQ(form.gsHighOnlyBar->Count(), 2);
}

TEST_F(TfrmGraphAlarmsManyCells, MoreThan200CellsShowLinesOnTheCombinedChartOnly) {
  ASSERT_TRUE(form.PlotAlarms(&model.String(0, 0), "VoltageGroup"));
  EXPECT_EQ(form.gsLowBothBar->Count(), 201);
  EXPECT_TRUE(form.gsLowBothLine->Active());
  EXPECT_FALSE(form.gsLowBothBar->Active());
  EXPECT_TRUE(form.gsHighBothLine->Active());
  EXPECT_TRUE(form.gsLowOnlyBar->Active());
  EXPECT_FALSE(form.gsLowOnlyLine->Active());
  // "Toggle line / Bar": L is true, so every chart shows bars again.
  form.toggle_chart1->Click();
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{
           form.gsLowBothBar, form.gsHighBothBar, form.gsLowOnlyBar, form.gsHighOnlyBar})
    EXPECT_TRUE(s->Active()) << s->Name();
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{
           form.gsLowBothLine, form.gsHighBothLine, form.gsLowOnlyLine, form.gsHighOnlyLine})
    EXPECT_FALSE(s->Active()) << s->Name();
  // With 200 cells every page shows bars.
  model.SetRows(Rows(200));
  model.Build();
  ASSERT_TRUE(form.PlotAlarms(&model.String(0, 0), "VoltageGroup"));
  EXPECT_TRUE(form.gsLowBothBar->Active());
  EXPECT_FALSE(form.gsLowBothLine->Active());
}

TEST_F(TfrmGraphAlarmsThreeStrings, TheOneClampOfABatteryAndItsDischargeLimitClicked) {
  ASSERT_TRUE(form.PlotAlarms(&model.Battery(0), "CurrentGroup"));
  // Strings 1 and 3 have no clamp and get no bar, not even an empty one, so bar 0 stands for
  // string 2. A click must map the bar's index to the string by the same skipping.
  ASSERT_EQ(form.gsHighBothBar->Count(), 1);
  EXPECT_EQ(form.gsHighBothBar->Label(0), "String: 2");
  EXPECT_EQ(form.gsHighOnlyBar->YValue(0), 100);  // the bar's height
  EXPECT_EQ(form.gsLowOnlyBar->YValue(0), 20);
  EXPECT_EQ(Lines()[0], "Battery: 1");  // the leading empty line is gone
  // One bar: the combined chart's bottom axis narrows around it.
  double lo, hi;
  form.chartBoth->BottomAxis().CalcMinMax(lo, hi);
  // The single bar stands at 0, and the axis reaches half a unit to either side of it.
  EXPECT_EQ(lo, -0.5);
  EXPECT_EQ(hi, 0.5);
  // The high bar shows the stored discharge limit with its sign; in battery scope the battery.
  Click(form.gsHighOnlyBar, 0);
  EXPECT_EQ(Panel(0), "String: 2 : -100.0 Amps");
  EXPECT_EQ(Panel(1), "Battery : Battery: 1");
  Click(form.gsLowOnlyBar, 0);
  EXPECT_EQ(Panel(0), "String: 2 : 20.0 Amps");
}

TEST_F(TfrmGraphAlarmsWindow, FahrenheitConvertsEveryTemperatureLimit) {
  // Set before the plot, because the limits are converted as they are plotted: 5 * 9 / 5 + 32 = 41
  // and 45 * 9 / 5 + 32 = 113. Axis title, list, labels and click text must all follow the same
  // setting.
  model.settings->Temperature().SetDisplayInC(false);
  ASSERT_TRUE(form.PlotAlarms(&model.String(0, 0), "TempGroup"));
  EXPECT_EQ(Ys(*form.gsLowOnlyBar), (std::vector<double>{41}));
  EXPECT_EQ(Ys(*form.gsHighOnlyBar), (std::vector<double>{113}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 : String: S1:TP5  Low =41.0\xC2\xB0" "F  High=113.0\xC2\xB0" "F"}));
  EXPECT_EQ(form.chartLow->LeftAxis().Title(), "Temperature (\xC2\xB0" "F)");
  EXPECT_EQ(form.lblMaxLow->Caption(), "Max low limit : 41.0");
  EXPECT_EQ(form.lblMinHigh->Caption(), "Min high limit : 113.0");
  Click(form.gsHighOnlyBar, 0);
  EXPECT_EQ(Panel(0), "String: S1 : TP5 = 113.0 \xC2\xB0" "F");
  EXPECT_EQ(Panel(1), "Port 1, Ctrl 1, DCM 0, Chan 5");
}

TEST_F(TfrmGraphAlarmsWindow, FewTemperatureBarsStayNarrowAndCentred) {
  // Four bars get a fixed bottom axis and six an automatic one. Both go through the same form in
  // this order, so the second plot also proves that the fixed range of the first is taken off
  // again.
  for (int probes : {4, 6}) {
    std::vector<systest::Row> rows{systest::UnitRow(1), systest::CellRow(1, 1, 1, 1, 1, 1)};
    for (int ch = 1; ch <= probes; ++ch) {
      rows.push_back(systest::ProbeRow(1, ch, 1, 1, "5.0", "40.0"));
      rows.back().celllbl = "";  // probes without labels
    }
    model.SetRows(rows);
    model.Build();
    ASSERT_TRUE(form.PlotAlarms(&model.Battery(0), "TempGroup"));
    EXPECT_EQ(form.gsHighBothBar->Count(), probes);
    const plat::TChartAxis& bottom = form.chartBoth->BottomAxis();
    if (probes == 4) {
      EXPECT_FALSE(bottom.Automatic());
      EXPECT_EQ(bottom.Minimum(), -0.5);
      // Four bars stand at 0 to 3, and half a unit is added at each end.
      EXPECT_EQ(bottom.Maximum(), 3.5);
    } else {
      EXPECT_TRUE(bottom.Automatic());
    }
    // The low chart starts at 0 and reaches 3 above the highest low limit.
    double lo, hi;
    form.chartLow->LeftAxis().CalcMinMax(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 8);
    form.chartHigh->LeftAxis().CalcMinMax(lo, hi);
    EXPECT_EQ(lo, 0);
    // The high chart leaves a margin of 1 above the highest high limit, 40 + 1, where the low
    // chart leaves 3, 5 + 3 = 8.
    EXPECT_EQ(hi, 41);
    // The probes have no labels: "T" and their number in the click, "T#" in the list.
    Click(form.gsLowOnlyBar, 1);
    EXPECT_EQ(Panel(0), "String: 1 : T2 = 5.0 \xC2\xB0" "C");
    EXPECT_EQ(Lines()[2], "1 : String: 1:T#2  Low =5.0\xC2\xB0" "C  High=40.0\xC2\xB0" "C");
  }
}

TEST_F(TfrmGraphAlarmsWindow, BarClicksWalkThePlotsOrder) {
  // System scope: the battery is known for every kind.
  ASSERT_TRUE(form.PlotAlarms(nullptr, "VoltageGroup"));
  Click(form.gsLowOnlyBar, 5);  // Bank A S1 has four cells, S2 two: the second of S2
  EXPECT_EQ(Panel(0), "String: S2 : Cell 2 = 1.90 V");
  EXPECT_EQ(Panel(1), "Battery : Battery: Bank A");
  // Bars 0 to 5 are Bank A's six cells, so bar 7 is the second cell of Bank B. The walk must carry
  // on across batteries without counting the list's heading and empty lines.
  Click(form.gsHighOnlyBar, 7);
  EXPECT_EQ(Panel(0), "String: 1 : Cell 2 = 2.40 V");
  EXPECT_EQ(Panel(1), "Battery : Battery: Bank B");
  // String scope: the hardware; battery scope of cells too.
  ASSERT_TRUE(form.PlotAlarms(&model.String(1, 0), "ImpedanceGroup"));
  Click(form.gsHighOnlyBar, 2);
  EXPECT_EQ(Panel(0), "String: 1 : Cell 3 = 0.8000 mOhms");
  EXPECT_EQ(Panel(1), "Port 1, Ctrl 2, DCM 1, Chan 3");
  ASSERT_TRUE(form.PlotAlarms(&model.Battery(0), "VoltageGroup"));
  Click(form.gsLowOnlyBar, 0);
  EXPECT_EQ(Panel(1), "Port 1, Ctrl 1, DCM 1, Chan 1");
  // Past the last bar, or after a reload that removed the string: nothing changes.
  Click(form.gsLowOnlyBar, 99);
  EXPECT_EQ(Panel(1), "Port 1, Ctrl 1, DCM 1, Chan 1");
  ASSERT_TRUE(form.PlotAlarms(&model.String(0, 1), "VoltageGroup"));
  // The chart still holds the bars of S2 while the rebuilt model has only one string. Bar 0
  // exists, but its string can no longer be found, so the handler must leave the panels with their
  // earlier text.
  model.SetRows({systest::UnitRow(1), systest::CellRow(1, 1, 1, 1, 1, 1)});
  model.Build();
  Click(form.gsLowOnlyBar, 0);
  EXPECT_EQ(Panel(1), "Port 1, Ctrl 1, DCM 1, Chan 1");
}

TEST_F(TfrmGraphAlarmsWindow, StatusPromptZoomGuardAndTheWindowKeptForTheRun) {
  ASSERT_TRUE(form.PlotAlarms(&model.String(0, 0), "VoltageGroup"));
  // The pages with a single chart take clicks on their bars, so selecting one shows the prompts;
  // going back to the combined page clears the first panel.
  form.graph_PageControl->SelectTab(1);
  EXPECT_EQ(Panel(0), "Click on a bar to display cell voltage here . . .");
  EXPECT_EQ(Panel(1), "Cell hardware displayed here . . .");
  form.graph_PageControl->SelectTab(0);
  EXPECT_EQ(Panel(0), "");
  // A 0.05 V zoom opens to 0.1 V with the message.
  form.chartBoth->SetChartRect(plat::TRect{0, 0, 1000, 540});  // left axis 0 .. 5.4
  // 5.4 V over 540 pixels is 0.01 V a pixel, so the five pixels from 100 to 105 ask for 0.05 V,
  // below the smallest span of 0.1 V.
  form.chartBoth->ZoomRect(plat::TRect{0, 100, 1000, 105});
  double lo, hi;
  form.chartBoth->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_NEAR(hi - lo, 0.1, 1e-9);
  EXPECT_EQ(dialogs.Take().at(0).text, "Zoom limits have been exceeded.");
  form.mnuUndoZoom->Click();
  EXPECT_FALSE(form.chartBoth->Zoomed());

  // Made once through the registry; closing hides it with OK and forgets the scope.
  RegisterGraphWindows();
  // The registry hands over ownership, and frmGraphAlarms merely points to the same window. The
  // window therefore lives until the reset further down.
  std::unique_ptr<plat::TForm> made(plat::WindowRegistry().Create("TfrmGraphAlarms", nullptr));
  ASSERT_EQ(made.get(), frmGraphAlarms);
  ASSERT_TRUE(frmGraphAlarms->PlotAlarms(&model.Battery(1), "VoltageGroup"));
  // The action is queued before ShowModal, which would otherwise have nothing to close the window.
  // It is used up by one showing, so the second one below queues its own.
  host.Play("TfrmGraphAlarms", [](plat::TForm& f) { static_cast<TfrmGraphAlarms&>(f).mnu_exit->Click(); });
  EXPECT_EQ(frmGraphAlarms->ShowModal(), plat::mrOk);
  EXPECT_EQ(frmGraphAlarms->FBattery, TModelRef{});
  EXPECT_FALSE(frmGraphAlarms->Visible());
  // The alarm-limit form's way in: the same window.
  ASSERT_NE(AlarmGraph(), nullptr);
  ASSERT_TRUE(AlarmGraph()->PlotAlarms(&model.String(0, 0), "ImpedanceGroup"));
  EXPECT_EQ(frmGraphAlarms->FAlarmsType, atResistance);
  host.Play("TfrmGraphAlarms", [](plat::TForm& f) { static_cast<TfrmGraphAlarms&>(f).mnu_exit->Click(); });
  AlarmGraph()->ShowModal();
  EXPECT_EQ(host.Take().back().ClassName, "TfrmGraphAlarms");
  // Deleting the window must also clear the global pointer. AlarmGraph() still returns an object
  // that can be called afterwards, and its plot answers false instead of reaching for the deleted
  // window.
  made.reset();
  EXPECT_EQ(frmGraphAlarms, nullptr);
  EXPECT_FALSE(AlarmGraph()->PlotAlarms(&model.String(0, 0), "ImpedanceGroup"));
}

TEST_F(TfrmGraphAlarmsWindow, APlotSpeaksTheActiveLanguage) {
  // The language belongs to a singleton shared by every test in the process, so the last line sets
  // it back to 1 for the tests that follow.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  ASSERT_TRUE(form.PlotAlarms(&model.Battery(1), "ImpedanceGroup"));
  EXPECT_EQ(form.Caption(), "Seuils d'alarme de tous les éléments de Batterie : Bank B");
  EXPECT_EQ(form.lblDataListBox->Caption(), "Seuils de valeur ohmique");
  EXPECT_EQ(form.gsLowOnlyBar->Title(), "Seuil d'alarme bas");
  EXPECT_EQ(form.gsHighBothBar->Title(), "Seuil haut");
  // Words, and the unit too, come from the active language, while names from the model such as
  // "Bank B" stay as they are. The numbers keep their decimal point.
  EXPECT_EQ(Lines()[1], "Élément1, Chaîne : 1  Bas =0.0000 mΩ  Haut=0.8000 mΩ");
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
}
