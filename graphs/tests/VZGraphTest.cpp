// The cell graph window on the core's test installation: a cell's stored data sets and the readings
// not stored yet, a string's present readings, the pages, bars and lines, the status bar, and the
// window after a configuration reload freed what it shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/ControlUnit.h"
#include "core/model/tests/SystemTestModel.h"
#include "graphs/GraphWindows.h"
#include "graphs/QMVZGraph.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Printers.h"
#include "platform/WindowRegistry.h"

namespace {

// Bank A: S1 with four cells on DCM 1 of CU 1 (temperature measured) and S2 with two voltage cells
// on DCM 2 (none); Bank B: three cells. The system reference points at it, dialogs and the form
// host are scripted.
class TFrm_VZGraphWindow : public ::testing::Test {
 protected:
  TFrm_VZGraphWindow() : model(systest::TwoBatteries()) {
    model.Build();
    model.S().GetDCM(0, 0)->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptTemperature};
    model.S().GetDCM(0, 1)->Options = TDCMOptionSet{dcmOptVoltage};
    SetQMSystemRef(&model.S());
    plat::SetDialogs(&dialogs);
  }
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  ~TFrm_VZGraphWindow() override {
    plat::SetDialogs(nullptr);
    SetQMSystemRef(nullptr);
  }
  // Data sets appended to the configuration grid: per set the date (row 1) and the cell's texts.
  struct Set {
    std::string date, temperature, voltage, ohmic;
  };
  void AddSets(const TCell_panel& cell, const std::vector<Set>& sets, int extraColumns = 0) {
    TQMDataGrid& g = *model.grid;
    const int first = g.ColCount();
    g.SetColCount(first + 7 * static_cast<int>(sets.size()) + extraColumns);
    for (size_t k = 0; k < sets.size(); ++k) {
      const int c = first + 7 * static_cast<int>(k);
      g.SetCells(c, 1, sets[k].date);
      g.SetCells(c + 2, cell.config_loc(), sets[k].temperature);
      g.SetCells(c + 3, cell.config_loc(), sets[k].voltage);
      g.SetCells(c + 4, cell.config_loc(), sets[k].ohmic);
    }
  }
  static std::vector<double> Xs(const plat::TChartSeries& s) {
    std::vector<double> out;
    for (int i = 0; i < s.Count(); ++i) out.push_back(s.XValue(i));
    return out;
  }
  static std::vector<std::string> Labels(const plat::TChartSeries& s) {
    std::vector<std::string> out;
    for (int i = 0; i < s.Count(); ++i) out.push_back(s.Label(i));
    return out;
  }
  static std::vector<double> Ys(const plat::TChartSeries& s) {
    std::vector<double> out;
    for (int i = 0; i < s.Count(); ++i) out.push_back(s.YValue(i));
    return out;
  }
  std::vector<std::string> Lines(const TFrm_VZGraph& f) const {
    std::vector<std::string> out;
    for (int i = 0; i < f.Listbox_data->Count(); ++i) out.push_back(f.Listbox_data->Items().Get(i));
    return out;
  }
  TCell_panel& Cell(int b, int s, int c) { return model.Cell(b, s, c); }

  systest::Model model;
  plat::ScriptedDialogs dialogs;
};

}  // namespace

TEST_F(TFrm_VZGraphWindow, CellGraphOfStoredSetsThenTheNewerReadings) {
  TCell_panel& cell = Cell(0, 0, 1);
  AddSets(cell, {{"14/3/2024 06:00:00", "21.5", "2.210", "0.512"},
                 {"14/3/2024 07:00:00", "", "2.215", ""},
                 {"14/3/2024 08:00:00", "22.0", "2.220", "0.520"}});
  {
    TModelWriteGuard g;
    cell.SetVoltage(2.235, 1, 0);  // 10:00, after the last save (never)
  }
  TFrm_VZGraph f(nullptr);
  ASSERT_TRUE(f.PlotCellGraph(&cell, model.grid.get()));
  // Four voltage samples, the fourth labelled with the reading's time.
  EXPECT_EQ(Xs(*f.fCellVLineSeries), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(Labels(*f.fCellVLineSeries),
            (std::vector<std::string>{"14/3/2024 06:00:00", "14/3/2024 07:00:00", "14/3/2024 08:00:00", "10:00:00"}));
  EXPECT_EQ(Xs(*f.fCellVBarSeries), (std::vector<double>{0, 1, 2, 3}));  // bars: one after the other
  // The set without an ohmic value: 0 on the combined chart, nothing on the ohmic chart.
  EXPECT_EQ(Ys(*f.fZComboBarSeries), (std::vector<double>{0.512, 0, 0.520, 0}));
  EXPECT_EQ(Ys(*f.fCellZBarSeries), (std::vector<double>{0.512, 0.520}));
  EXPECT_EQ(Xs(*f.fCellZLineSeries), (std::vector<double>{1, 3}));
  EXPECT_EQ(Xs(*f.fCellTBarSeries), (std::vector<double>{1, 3}));
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"1: - 2.210 Volts", "1: -  0.512 mOhms", "2: - 2.215 Volts",
                                                "3: - 2.220 Volts", "3: -  0.520 mOhms", "4: - 2.235 Volts"}));
  EXPECT_EQ(f.Caption(), "Today's voltage & ohmic-value data for Cell 2, String: S1, Battery: Bank A");
  EXPECT_EQ(f.Grpbox_celldata->Caption(), " Cell data : Battery: Bank A String: S1 Cell 2");
  EXPECT_EQ(f.Lbl_reading_qty->Caption(), "Number of readings : 4");
  EXPECT_EQ(f.Lbl_maxV->Caption(), "Max voltage : 2.235 volts");
  EXPECT_EQ(f.Lbl_aveV->Caption(), "Ave voltage : 2.220 volts");
  EXPECT_EQ(f.Lbl_minZ->Caption(), "Min ohmic-value : 0.512 mOhms");
  EXPECT_TRUE(f.lblMaxCellTemp->Enabled());
  EXPECT_EQ(f.lblMaxCellTemp->Caption(), "Max cell temp: 22.0 C");
  EXPECT_TRUE(f.tsCellTemp->Enabled());
  // Bars on, lines off; the maxima with their margins.
  EXPECT_TRUE(f.fCellVBarSeries->Active());
  EXPECT_FALSE(f.fCellVLineSeries->Active());
  double lo, hi;
  f.fVZChart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_DOUBLE_EQ(lo, 0);
  EXPECT_DOUBLE_EQ(hi, 2.235 + 3);
  f.fVZChart->RightAxis().CalcMinMax(lo, hi);
  EXPECT_DOUBLE_EQ(hi, 0.520 + 1);
  EXPECT_EQ(f.fVZChart->LegendSeries(), (std::vector<const plat::TChartSeries*>{f.fVComboBarSeries, f.fZComboBarSeries}));
}

TEST_F(TFrm_VZGraphWindow, EdgeCasesOfTheSampleNumbers) {
  struct Case {
    const char* what;
    std::vector<Set> sets;
    int extraColumns;
    bool live;                       // a voltage reading at 08:00:00 not stored yet
    std::vector<double> voltageXs;   // sample numbers of the voltage points
  } cases[] = {
      {"a live reading at the last set's time keeps its sample", {{"14/3/2024 07:00:00", "", "2.2", ""}, {"14/3/2024 08:00:00", "", "2.3", ""}}, 0, true, {1, 2, 2}},
      {"a last set of fewer than 7 columns is not read", {{"14/3/2024 07:00:00", "", "2.2", ""}, {"14/3/2024 08:00:00", "", "2.3", ""}}, -1, false, {1}},
      {"an unreadable number is left out", {{"14/3/2024 07:00:00", "", "n/a", ""}, {"14/3/2024 08:00:00", "", "2.3", ""}}, 0, false, {2}},
      {"an unreadable date counts the live reading as new", {{"yesterday", "", "2.3", ""}}, 0, true, {1, 2}},
  };
  for (const Case& c : cases) {
    model.SetRows(systest::TwoBatteries());
    TCell_panel& cell = Cell(0, 0, 0);
    AddSets(cell, c.sets, 0);
    if (c.extraColumns) model.grid->SetColCount(model.grid->ColCount() + c.extraColumns);
    model.clock.Set(plat::EncodeDateTime(2024, 3, 14, 8, 0, 0, 0));
    {
      TModelWriteGuard g;
      cell.SetVoltage(2.4, 1, 0);
      if (c.live) cell.SetLastVSaveTime(TDateTime{}, plat::TTick{});
      else cell.SetLastVSaveTime(cell.LastVReadingTime(), cell.LastVReadingTick());
    }
    TFrm_VZGraph f(nullptr);
    ASSERT_TRUE(f.PlotCellGraph(&cell, model.grid.get())) << c.what;
    EXPECT_EQ(Xs(*f.fCellVLineSeries), c.voltageXs) << c.what;
  }
}

// Whether the latest readings are stored yet follows the order of the reading and the save, whatever
// the wall clock showed at either: stepped back after a save, a new reading still comes after it;
// stepped forward and set right again before a save, a reading taken before it is not shown twice.
TEST_F(TFrm_VZGraphWindow, TheReadingsNotStoredYetAreThoseAfterTheSaveWhateverTheWallClockDid) {
  constexpr double kHour = 3600, kDay = 86400;
  struct Case {
    const char* what;
    double beforeReading, beforeSave, afterSave;  // steps of the wall clock alone, in seconds
    bool newReading;                              // a reading after the save (and its step)
  } cases[] = {
      {"back an hour after the save, then a reading", 0, 0, -kHour, true},
      {"back a day after the save, then a reading", 0, 0, -kDay, true},
      {"forward an hour after the save, then a reading", 0, 0, kHour, true},
      {"forward a day after the save, then a reading", 0, 0, kDay, true},
      {"back a day after the save, no reading since", 0, 0, -kDay, false},
      {"forward a day after the save, no reading since", 0, 0, kDay, false},
      {"forward an hour before the reading, set right before the save", kHour, -kHour, 0, false},
      {"forward a day before the reading, set right before the save", kDay, -kDay, 0, false},
      {"forward an hour between the reading and the save", 0, kHour, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model.SetRows(systest::TwoBatteries());
    TCell_panel& cell = Cell(0, 0, 1);
    model.clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    auto read = [&](double v, double t, double z) {
      TModelWriteGuard g;
      cell.SetVoltage(v, 1, 0);
      cell.SetTemperature(t);
      cell.SetOhmicValue(z, 0);
    };
    model.clock.StepSeconds(c.beforeReading);
    read(2.21, 21.5, 0.5);
    model.clock.AdvanceSeconds(60);
    model.clock.StepSeconds(c.beforeSave);
    model.S().SaveToGrid(true, *model.grid, plat::Now());
    model.clock.AdvanceSeconds(60);
    model.clock.StepSeconds(c.afterSave);
    std::string name;
    if (c.newReading) {
      read(2.25, 23.0, 0.52);
      name = plat::FormatDateTime("h:nn:ss", plat::Now());
    }
    TFrm_VZGraph f(nullptr);
    ASSERT_TRUE(f.PlotCellGraph(&cell, model.grid.get()));
    // The stored set, then the new reading under its wall-clock name.
    const std::vector<double> v = c.newReading ? std::vector<double>{2.21, 2.25} : std::vector<double>{2.21};
    const std::vector<double> z = c.newReading ? std::vector<double>{0.5, 0.52} : std::vector<double>{0.5};
    EXPECT_EQ(Ys(*f.fCellVLineSeries), v);
    EXPECT_EQ(Ys(*f.fCellZLineSeries), z);
    EXPECT_EQ(f.fCellTLineSeries->Count(), c.newReading ? 2 : 1);
    if (c.newReading) {
      EXPECT_EQ(Labels(*f.fCellVLineSeries).back(), name);
      EXPECT_EQ(Labels(*f.fCellZLineSeries).back(), name);
      EXPECT_EQ(Labels(*f.fCellTLineSeries).back(), name);
    }
  }
}

TEST_F(TFrm_VZGraphWindow, CellWithoutDataShowsTheMessageAndGivesFalse) {
  TFrm_VZGraph f(nullptr);
  EXPECT_FALSE(f.PlotCellGraph(&Cell(0, 0, 0), model.grid.get()));
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "No data available to graph\r\nfor today yet");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtInformation);
  // A live reading alone is enough to plot.
  {
    TModelWriteGuard g;
    Cell(0, 0, 0).SetOhmicValue(0.6, 0);
  }
  EXPECT_TRUE(f.PlotCellGraph(&Cell(0, 0, 0), model.grid.get()));
  EXPECT_EQ(Ys(*f.fCellZBarSeries), (std::vector<double>{0.6}));
  EXPECT_EQ(Ys(*f.fVComboBarSeries), (std::vector<double>{0}));
}

TEST_F(TFrm_VZGraphWindow, StringGraphWithGapsTheDisabledPageAndBarClicks) {
  {
    TModelWriteGuard g;
    for (int c = 0; c < 2; ++c) {
      model.String(0, 1).GetCells(c)->SetVoltage(2.1 + c / 10.0, 1, 0);
      model.String(0, 1).GetCells(c)->SetOhmicValue(0.4 + c / 10.0, 0);
    }
  }
  TFrm_VZGraph f(nullptr);
  EXPECT_TRUE(f.plot_str_graph(&model.String(0, 1)));
  EXPECT_EQ(f.Caption(), "Last readings for all cells on Battery: Bank A, String: S2");
  EXPECT_EQ(Labels(*f.fCellVBarSeries), (std::vector<std::string>{"1", "2"}));
  // No temperature on this DCM: gaps, and the page stays disabled.
  ASSERT_EQ(f.fCellTBarSeries->Count(), 2);
  EXPECT_TRUE(f.fCellTBarSeries->IsNull(0));
  EXPECT_FALSE(f.tsCellTemp->Enabled());
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"Cell 1 = 2.100 v       0.400 mOhms", "Cell 2 = 2.200 v       0.500 mOhms"}));
  // Selecting the disabled page returns to the last page.
  f.Show();
  f.graph_PageControl->SelectTab(2);
  EXPECT_EQ(f.graph_PageControl->ActivePage(), f.R_TabSheet);
  EXPECT_EQ(f.VZGraph_statusbar->Panel(0).Text, "Click on a bar to display cell ohmic-value here . . .");
  EXPECT_EQ(f.VZGraph_statusbar->Panel(1).Text, "Cell hardware displayed here . . .");
  f.graph_PageControl->SelectTab(3);
  EXPECT_EQ(f.graph_PageControl->ActivePage(), f.R_TabSheet);
  // Bar clicks name the cell and its hardware; a temperature bar shows the ohmic value.
  f.fCellTBarSeries->OnClick(f.fCellTBarSeries, 1, plat::mbLeft, 0, 0, 0);
  EXPECT_EQ(f.VZGraph_statusbar->Panel(0).Text, "String: S2 : Cell 2 = 0.500 mOhms");
  EXPECT_EQ(f.VZGraph_statusbar->Panel(1).Text, "Port 1, Ctrl 1, DCM 2, Chan 2");
  f.fCellVBarSeries->OnClick(f.fCellVBarSeries, 0, plat::mbRight, 0, 0, 0);
  EXPECT_EQ(f.VZGraph_statusbar->Panel(0).Text, "String: S2 : Cell 1 = 2.100 v");
  f.Hide();
}

TEST_F(TFrm_VZGraphWindow, BarsFirstTheToggleSwitchesAllChartsAndTheDisabledTabIsGrey) {
  {
    TModelWriteGuard g;
    model.String(0, 0).GetCells(0)->SetVoltage(2.2, 1, 0);
  }
  TFrm_VZGraph f(nullptr);
  f.plot_str_graph(&model.String(0, 0));
  auto active = [&](bool bars) {
    for (plat::TChartSeries* s : f.fSeries)
      if (s->Active() != ((s->Kind() == plat::skBar) == bars)) return false;
    return true;
  };
  EXPECT_TRUE(active(true));
  f.mnuToggleLineBar->Click();
  EXPECT_TRUE(active(false));
  EXPECT_TRUE(f.fShowLineChart);
  // A new plot starts with bars again, the flag as it was; the next toggle shows lines.
  f.plot_str_graph(&model.String(0, 0));
  EXPECT_TRUE(active(true));
  f.mnuToggleLineBar->Click();
  EXPECT_TRUE(active(true));  // fShowLineChart was on: bars := true
  // 3-D on all four charts.
  f.mnuToggle3D->Click();
  for (plat::TChart* c : f.fCharts) EXPECT_TRUE(c->View3D());
  // The tab of a disabled page in the inactive-caption colour, centred 4 pixels down.
  TFrm_VZGraph cell(nullptr);
  plat::TRecordingCanvas canvas;
  cell.graph_PageControl->DrawTab(canvas, 3, plat::TRect{0, 0, 120, 22}, false);
  cell.graph_PageControl->DrawTab(canvas, 0, plat::TRect{0, 0, 120, 22}, false);
  const auto texts = canvas.OfKind(plat::TRecordingCanvas::okText);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]->Text, "Cell temperatures");
  EXPECT_EQ(texts[0]->Color, plat::clInactiveCaption);
  EXPECT_EQ(texts[0]->Rect, (plat::TRect{0, 4, 120, 26}));
  EXPECT_EQ(texts[0]->Flags, plat::DT_CENTER | plat::DT_VCENTER);
  EXPECT_NE(texts[1]->Color, plat::clInactiveCaption);
}

TEST_F(TFrm_VZGraphWindow, ZoomBelowATenthOfAVoltOpensToATenthAroundTheCentre) {
  TFrm_VZGraph f(nullptr);
  f.fVChart->LeftAxis().SetMinMax(2.0, 2.5);
  f.fVChart->SetChartRect(plat::TRect{0, 0, 1000, 500});
  f.fVChart->ZoomRect(plat::TRect{0, 200, 1000, 250});  // 2.25 .. 2.30
  double lo, hi;
  f.fVChart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_NEAR(lo, 2.225, 1e-9);
  EXPECT_NEAR(hi, 2.325, 1e-9);
  EXPECT_EQ(f.fVChart->LeftAxis().Increment(), 0.01);
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Zoom limits have been exceeded.");
  // A double click undoes it.
  f.fVChart->DblClick();
  f.fVChart->LeftAxis().CalcMinMax(lo, hi);
  EXPECT_EQ(lo, 2.0);
  EXPECT_EQ(hi, 2.5);
}

// The mend: the window keeps numbers, so after a reload that freed its cells and strings, clicks
// and closing look them up again and skip what is gone (ASan would see any use of a freed one).
TEST_F(TFrm_VZGraphWindow, AReloadWhileOpenLeavesNothingTouched) {
  {
    TModelWriteGuard g;
    model.String(0, 1).GetCells(1)->SetVoltage(2.2, 1, 0);
    model.String(0, 1).Setgraph_showing(true);
    Cell(0, 0, 2).SetOhmicValue(0.5, 0);
    Cell(0, 0, 2).Setgraph_showing(true);
  }
  auto* strings = new TFrm_VZGraph(nullptr);
  strings->plot_str_graph(&model.String(0, 1));
  strings->Show();
  RegisterGraphWindows();
  Frm_VZGraph = static_cast<TFrm_VZGraph*>(plat::WindowRegistry().Create("TFrm_VZGraph", nullptr));
  ASSERT_NE(Frm_VZGraph, nullptr);
  ASSERT_TRUE(Frm_VZGraph->PlotCellGraph(&Cell(0, 0, 2), model.grid.get()));
  Frm_VZGraph->Show();
  // The reload: one battery with one string of one cell.
  std::vector<systest::Row> rows{systest::UnitRow(1), systest::CellRow(1, 1, 1, 1, 1, 1)};
  model.SetRows(rows);
  model.Build();
  strings->fCellVBarSeries->OnClick(strings->fCellVBarSeries, 1, plat::mbLeft, 0, 0, 0);
  EXPECT_EQ(strings->VZGraph_statusbar->Panel(0).Text, "");
  strings->Close();
  Frm_VZGraph->Close();
  host.FreeReleased();
  EXPECT_EQ(Frm_VZGraph, nullptr);
  // What stands at the same numbers now keeps its flags; closing a graph clears only its own.
  EXPECT_FALSE(model.Cell(0, 0, 0).graph_showing());
}

TEST_F(TFrm_VZGraphWindow, ClosingClearsTheShowingFlagAndOnlyItsOwnReference) {
  {
    TModelWriteGuard g;
    Cell(1, 0, 0).SetVoltage(2.2, 1, 0);
    Cell(1, 0, 0).Setgraph_showing(true);
    model.String(0, 0).Setgraph_showing(true);
  }
  Frm_VZGraph = new TFrm_VZGraph(nullptr);
  ASSERT_TRUE(Frm_VZGraph->PlotCellGraph(&Cell(1, 0, 0), model.grid.get()));
  Frm_VZGraph->Show();
  auto* strings = new TFrm_VZGraph(nullptr);
  strings->plot_str_graph(&model.String(0, 0));
  strings->Show();
  strings->mnu_exit->Click();
  host.FreeReleased();
  EXPECT_FALSE(model.String(0, 0).graph_showing());
  EXPECT_TRUE(Cell(1, 0, 0).graph_showing());
  EXPECT_NE(Frm_VZGraph, nullptr);  // a string graph going leaves the cell graph known
  Frm_VZGraph->Close();
  host.FreeReleased();
  EXPECT_FALSE(Cell(1, 0, 0).graph_showing());
  EXPECT_EQ(Frm_VZGraph, nullptr);
}

TEST_F(TFrm_VZGraphWindow, PrintAllGivesFourLandscapeJobsInChartOrder) {
  plat::ScriptedPrinters printers;
  plat::SetPrinters(&printers);
  TFrm_VZGraph f(nullptr);
  f.Show();
  f.SetCaption("Cell graph");
  f.mnuPrintAll->Click();
  f.Printform->Click();
  plat::SetPrinters(nullptr);
  std::vector<std::string> titles;
  for (const auto& job : printers.Jobs()) {
    titles.push_back(job.Options.Title);
    EXPECT_EQ(job.Options.Orientation, plat::poLandscape);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Cell graph - Voltage/Ohmic-value graph", "Cell graph - Voltage only",
                                              "Cell graph - Ohmic-value only", "Cell graph - Cell temperatures only",
                                              "Cell graph"}));
  f.Hide();
}
