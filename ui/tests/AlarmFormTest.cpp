// The alarm-limit form on a real controller: what each element shows, OK writing the limits (and
// leaving the string-level ones alone unless changed), the validation boxes in their order, range
// errors, making a family uniform behind the password, the graph links, and an element that is
// gone by the time OK is pressed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "control/tests/ControlTestSupport.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Forms.h"
#include "ui/AlarmGraph.h"
#include "ui/Frm_alarms.h"
#include "ui/OhmicAutoset.h"
#include "ui/passwordcheck.h"

namespace {

// Records the plots asked for and answers them with `answer`.
class RecordingGraph : public IAlarmGraph {
 public:
  bool PlotAlarms(plat::TObject* aObject, const std::string& aAlarmType) override {
    plots.push_back({aObject, aAlarmType});
    return answer;
  }
  void ShowModal() override { ++shows; }
  std::vector<std::pair<plat::TObject*, std::string>> plots;
  int shows = 0;
  bool answer = true;
};

// Battery 1: string 1 of four ohmic cells (one with a differing high voltage limit) with a clamp
// and a probe, string 2 of two voltage cells; battery 2: one string of three cells.
class TFrmAlarmTest : public controltest::Fixture {
 protected:
  TFrmAlarmTest() {
    rows = systest::TwoBatteries();
    for (systest::Row& r : rows)
      if (r.ty == "Z" && r.batno == "1" && r.strno == "1" && r.ch == "3") r.hv = "2.450";
    WriteGrid(rows);
    Create();
    Build();
    SetAlarmGraph(&graph);
  }
  ~TFrmAlarmTest() override { SetAlarmGraph(nullptr); }
  TBattery_string* String(int b, int s) { return control->System().GetStringByID(b - 1, s - 1); }
  // The form for an element, shown (nullptr: the system).
  std::unique_ptr<TFrmAlarm> Form(plat::TObject* aElement) {
    auto form = std::make_unique<TFrmAlarm>(nullptr, *control);
    form->SetAlarmObject(aElement);
    form->FormShow(form.get());
    return form;
  }
  std::vector<systest::Row> rows;
  RecordingGraph graph;
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
};

TEST_F(TFrmAlarmTest, RefusesToBeMadeWithoutTheController) {
  try {
    TFrmAlarm form(nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Please call Create() and pass in a QMDataGrid reference.");
  }
}

TEST_F(TFrmAlarmTest, EachElementShowsItsFamiliesAndLinks) {
  TBattery* battery = control->System().GetBatteryByID(0);
  TBattery_string* string = String(1, 2);
  TCell_panel* cell = String(1, 1)->GetCells(0);
  struct Case {
    const char* name;
    plat::TObject* element;
    std::string caption, status;
    bool voltage, temperature, current, stringVoltage;
    bool resetVisible, stringResetVisible, graphCurrent, graphVoltage;
  } cases[] = {
      // The system's cells differ in their high voltage limit: the voltage family is greyed.
      {"system", nullptr, "Edit global alarm settings", "", false, true, true, true, true, true, true, true},
      {"battery", battery, "Edit alarm settings : " + battery->battery_name(), "These values will be applied to this battery.", false,
       true, true, true, true, true, true, true},
      {"string", string, "Edit alarm settings : " + string->string_user_name(), "These values will be applied to this string.", true,
       false, false, true, true, false, false, true},
      {"cell", cell, "Edit alarm settings : " + cell->cell_label(), "These values will be applied to this cell.",
       true, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = Form(c.element);
    EXPECT_EQ(form->Caption(), c.caption);
    EXPECT_EQ(form->StatusBar1->Panel(0).Text, c.status);
    EXPECT_EQ(form->UseVoltage(), c.voltage);
    EXPECT_EQ(form->UseTemperature(), c.temperature);
    EXPECT_EQ(form->UseCurrent(), c.current);
    EXPECT_EQ(form->UseStringVoltage(), c.stringVoltage);
    EXPECT_EQ(form->VoltageGroup->Font().Color, c.voltage ? plat::clWindowText : plat::clInactiveCaption);
    EXPECT_EQ(form->lblResetVoltage->Enabled(), !c.voltage);
    EXPECT_EQ(form->lblResetVoltage->Visible(), c.resetVisible);
    EXPECT_EQ(form->lblResetStringVoltage->Visible(), c.stringResetVisible);
    EXPECT_EQ(form->lblResetRipple->Visible(), c.stringResetVisible);
    EXPECT_EQ(form->lblGraphCurrent->Visible(), c.graphCurrent);
    EXPECT_EQ(form->lblGraphVoltage->Visible(), c.graphVoltage);
  }
  auto system = Form(nullptr);
  EXPECT_EQ(system->TempGroup->Caption(), "Temperature  ( \xC2\xB0" "C )");
  EXPECT_EQ(system->lblResetTemp->Hint(), "Click to set all alarms levels on this system to the same value");
  EXPECT_EQ(system->edtOhmicHigh->Text(), "0.800");
}

TEST_F(TFrmAlarmTest, OkWritesTheLimitsAndLeavesUnchangedStringLimitsAlone) {
  const auto path = home / "batconfig.xcfg";
  const auto applyVoltage = [&](double aHigh, double aLow) {
    auto form = Form(nullptr);
    form->SetUseVoltage(true);
    form->edtVoltsHigh->SetValue(aHigh);
    form->edtVoltsLow->SetValue(aLow);
    form->edtOhmicLow->SetValue(0.1);
    ASSERT_TRUE(form->ApplyAlarmSettings());
    EXPECT_TRUE(dialogs.Take().empty());
  };
  applyVoltage(2.30, 1.85);
  const std::string before = qmtest::ReadFile(path);
  applyVoltage(2.35, 1.90);
  double high = 0, low = 0;
  EXPECT_TRUE(control->System().AlarmsTheSame(atHighVoltage, high));
  EXPECT_TRUE(control->System().AlarmsTheSame(atLowVoltage, low));
  EXPECT_NEAR(high, 2.35, 1e-6);
  EXPECT_NEAR(low, 1.90, 1e-6);
  // Every cell row carries the new limits; the differing one is gone.
  const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
  EXPECT_EQ(grid.find("2.450"), std::string::npos);
  EXPECT_EQ(grid.find("2.300"), std::string::npos);
  // String voltage, recharge and ripple were not touched: their file is as it was.
  EXPECT_EQ(qmtest::ReadFile(path), before);

  // Only the low string voltage changed: both limits are sent.
  auto again = Form(nullptr);
  const double oldHigh = again->edtStringVHigh->Value();
  again->edtStringVLow->SetValue(again->edtStringVLow->Value() + 1.5);
  again->edtOhmicLow->SetValue(0.1);
  const double newLow = again->edtStringVLow->Value();
  ASSERT_TRUE(again->ApplyAlarmSettings());
  double h = -1, l = -1;
  EXPECT_TRUE(String(1, 1)->AlarmsTheSame(atHighStringVoltage, h));
  EXPECT_TRUE(String(1, 1)->AlarmsTheSame(atLowStringVoltage, l));
  EXPECT_DOUBLE_EQ(h, oldHigh);
  EXPECT_NEAR(l, newLow, 1e-9);
}

TEST_F(TFrmAlarmTest, TemperatureInFahrenheitIsSentInCelsiusAndABlankLowStaysUnset) {
  control->Config().Temperature().SetDisplayInC(false);
  auto form = Form(String(1, 1)->ParentBattery());
  EXPECT_EQ(form->TempGroup->Caption(), "Temperature  ( \xC2\xB0" "F )");
  EXPECT_DOUBLE_EQ(form->edtTempHigh->MaxValue(), 176.0);
  EXPECT_DOUBLE_EQ(form->edtTempHigh->MinValue(), 35.6);
  form->SetUseTemperature(true);
  form->edtTempHigh->SetValue(113);
  form->edtTempLow->SetText("");
  dialogs.Answer(plat::mrYes);  // run without the low entry
  ASSERT_TRUE(form->ApplyAlarmSettings());
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  // The question names the limit that the operator emptied.
  EXPECT_EQ(shown[0].text, "Alarm data entry incomplete . . . .\r\rTemperature ( \xC2\xB0" "F ) - Low limit\r\r"
                           "Do you want to run Quellmark without these entries ?");
  double high = 0, low = -1;
  EXPECT_TRUE(control->System().GetBatteryByID(0)->AlarmsTheSame(atHighTemperature, high));
  control->System().GetBatteryByID(0)->AlarmsTheSame(atLowTemperature, low);
  EXPECT_NEAR(high, 45.0, 1e-6);
  EXPECT_DOUBLE_EQ(low, 0.0);
}

// A limit the operator does not touch is written back as it was read: an OK that changes only the
// temperature leaves a charge limit written by hand into "batconfig.cfg" as it is. (A hand-written
// limit outside the field's range, such as -5 A, no longer reaches the form: the configuration is
// refused as it is loaded.) What the operator types keeps the field's range and decimals, the REST
// API's too: 0.4 A would be stored as 0 ("not set"), so it is refused.
TEST_F(TFrmAlarmTest, UntouchedLimitsAreWrittenBackAsReadAndTypedOnesKeepTheirRange) {
  rows[1].lc = "5";  // the clamp of battery 1, string 1
  WriteGrid(rows);
  control.reset();
  Create();
  Build();
  const auto limit = [&](int aCol) {
    TQMDataGrid grid;
    grid.LoadFromFile((home / "batconfig.cfg").string(), false);
    return grid.Cells(aCol, 2);
  };
  ASSERT_EQ(limit(gridcol::LC), "5");
  auto form = Form(String(1, 1));
  ASSERT_TRUE(form->UseCurrent());
  EXPECT_EQ(form->edtLowCharge->Text(), "5");
  form->edtTempHigh->SetValue(46);
  ASSERT_TRUE(form->ApplyAlarmSettings());
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_EQ(limit(gridcol::LC), "5");
  EXPECT_EQ(limit(gridcol::HT), "46.0");
  EXPECT_FLOAT_EQ(String(1, 1)->LC_limit(), 5.0f);

  auto again = Form(String(1, 1));
  again->edtLowCharge->SetText("0.4");
  EXPECT_FALSE(again->ApplyAlarmSettings());
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Current ( A ) - Charge alarm\rThe value you just entered (0.4) was out of range.\rIt cannot be less than 1.");
  EXPECT_EQ(limit(gridcol::LC), "5");
}

// OK while "batconfig.cfg" cannot be written (a folder in its place; a read-only program folder is
// the same to the program): the box says why, the form stays open with the entry, and grid, model
// and file keep the old limit. Once the file can be written again, OK on another cell's form with
// nothing changed writes that form's limits only. Before, the failed OK left HV 13.9 in the live
// grid, and the next OK wrote it to the file and into the model.
TEST_F(TFrmAlarmTest, AnOkWhoseWriteFailsChangesNothing) {
  const std::filesystem::path cfg = home / "batconfig.cfg";
  const std::string before = qmtest::ReadFile(cfg);
  TCell_panel* first = String(1, 1)->GetCells(0);
  TCell_panel* second = String(1, 1)->GetCells(1);
  const float held = first->HV_limit();
  const std::string heldText = control->Grid().Cells(gridcol::HV, first->config_loc());
  std::filesystem::remove(cfg);
  std::filesystem::create_directory(cfg);
  auto form = Form(first);
  form->edtVoltsHigh->SetValue(13.9);
  EXPECT_FALSE(form->ApplyAlarmSettings());
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("Error writing grid file"), std::string::npos) << shown[0].text;
  EXPECT_EQ(form->edtVoltsHigh->Text(), "13.900");
  EXPECT_FLOAT_EQ(first->HV_limit(), held);
  EXPECT_EQ(control->Grid().Cells(gridcol::HV, first->config_loc()), heldText);
  EXPECT_EQ(LogText().find("HV=13.900"), std::string::npos) << LogText();
  std::filesystem::remove(cfg);
  qmtest::WriteFile(cfg, before);
  auto other = Form(second);
  EXPECT_TRUE(other->ApplyAlarmSettings());
  EXPECT_EQ(qmtest::ReadFile(cfg).find("13.900"), std::string::npos) << qmtest::ReadFile(cfg);
  EXPECT_FLOAT_EQ(first->HV_limit(), held);
}

TEST_F(TFrmAlarmTest, ValidationAsksInOrderAndRefusesInconsistentEntries) {
  struct Case {
    const char* name;
    double dischargeA, voltsHigh, voltsLow;
    std::vector<int> answers;
    bool result;
    std::vector<std::tuple<std::string, plat::TMsgDlgType, unsigned>> boxes;
  } cases[] = {
      {"discharge 0, No", 0, 2.4, 1.9, {plat::mrNo}, false,
       {{"No discharge current defined, so discharges will NOT be monitored.\r\rDo you really want to run Quellmark "
         "without discharge monitoring?",
         plat::TMsgDlgType::mtWarning, plat::mbYesNo}}},
      {"discharge 0, Yes, then low above high", 0, 1.9, 2.4, {plat::mrYes}, false,
       {{"No discharge current defined, so discharges will NOT be monitored.\r\rDo you really want to run Quellmark "
         "without discharge monitoring?",
         plat::TMsgDlgType::mtWarning, plat::mbYesNo},
        {"Inconsistent entries in the following field(s) : \r\rVoltage values \r", plat::TMsgDlgType::mtWarning,
         plat::mbOK}}},
      {"low above high", 300, 1.9, 2.4, {}, false,
       {{"Inconsistent entries in the following field(s) : \r\rVoltage values \r", plat::TMsgDlgType::mtWarning,
         plat::mbOK}}},
  };
  const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = Form(nullptr);
    form->SetUseVoltage(true);
    form->edtDischarge->SetValue(c.dischargeA);
    form->edtVoltsHigh->SetValue(c.voltsHigh);
    form->edtVoltsLow->SetValue(c.voltsLow);
    form->edtOhmicLow->SetValue(0.1);
    for (int a : c.answers) dialogs.Answer(a);
    EXPECT_EQ(form->ApplyAlarmSettings(), c.result);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), c.boxes.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].text, std::get<0>(c.boxes[i]));
      EXPECT_EQ(shown[i].type, std::get<1>(c.boxes[i]));
      EXPECT_EQ(shown[i].buttons, std::get<2>(c.boxes[i]));
    }
  }
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), grid);
}

TEST_F(TFrmAlarmTest, RangeErrorsQuoteValueAndLimitUnlessTheOperatorIsOnCancel) {
  struct Case {
    const char* name;
    TQMSpinEdit* TFrmAlarm::*edit;
    const char* entry;
    bool onCancel;
    std::string text;
    plat::TMsgDlgType type;
  } cases[] = {
      {"ohmic above", &TFrmAlarm::edtOhmicHigh, "150", false,
       "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (150) was out of range.\rIt cannot be higher "
       "than 100.",
       plat::TMsgDlgType::mtError},
      {"temperature below", &TFrmAlarm::edtTempLow, "1.5", false,
       "Temperature ( \xC2\xB0" "C ) - Low limit\rThe value you just entered (1.5) was out of range.\rIt cannot be "
       "less than 2.",
       plat::TMsgDlgType::mtError},
      {"negative current", &TFrmAlarm::edtLowCharge, "-5", false,
       "Current ( A ) - Charge alarm\rCurrent values must be positive numbers.", plat::TMsgDlgType::mtWarning},
      {"current above", &TFrmAlarm::edtDischarge, "12000", false,
       "Current ( A ) - Discharge\rThe value you just entered (12000) was out of range.\rIt cannot be higher than "
       "9999.",
       plat::TMsgDlgType::mtError},
      {"ripple below", &TFrmAlarm::edtRipple, "-5", false,
       "Ripple voltage (V) - High limit\rThe value you just entered (-5) was out of range.\rIt cannot be less than 0.001.",
       plat::TMsgDlgType::mtError},
      {"on Cancel", &TFrmAlarm::edtOhmicHigh, "150", true, "", plat::TMsgDlgType::mtError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = Form(nullptr);
    TQMSpinEdit* edit = (*form).*c.edit;
    if (c.onCancel) form->onMouseEnterCancel(form->Btn_cancel);
    edit->SetText(c.entry);
    edit->DoExit();
    const auto shown = dialogs.Take();
    if (c.text.empty()) {
      EXPECT_TRUE(shown.empty());
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].type, c.type);
    EXPECT_EQ(shown[0].buttons, plat::mbOK);
    EXPECT_EQ(edit->Text(), c.entry);  // the entry stays for the operator to correct
  }
}

// Careless entries confirmed with OK without leaving the field (Enter presses OK from inside it):
// one box names the field and what is wrong, the entry stays, and nothing reaches the configuration
// grid or the per-string settings. Before the mend letters were read as a blank limit, 12000 V and
// 1e300 V were stored (1e300 then read back as 0: no alarm), the ripple limit took -5, and the only
// box was the incomplete-entry question, naming nothing.
TEST_F(TFrmAlarmTest, CarelessEntriesAreRefusedNamingTheField) {
  struct Case {
    TQMSpinEdit* TFrmAlarm::*edit;
    const char* entry;
    std::string text;
    int answer = plat::mrNone;
  } cases[] = {
      {&TFrmAlarm::edtVoltsHigh, "abc", "Voltage ( V ) - High limit\rThe value you just entered (abc) is not a number."},
      {&TFrmAlarm::edtVoltsHigh, "12000",
       "Voltage ( V ) - High limit\rThe value you just entered (12000) was out of range.\rIt cannot be higher than 9999."},
      {&TFrmAlarm::edtVoltsHigh, "1e300",
       "Voltage ( V ) - High limit\rThe value you just entered (1E300) was out of range.\rIt cannot be higher than 9999."},
      {&TFrmAlarm::edtVoltsLow, "-1",
       "Voltage ( V ) - Low limit\rThe value you just entered (-1) was out of range.\rIt cannot be less than 0.001."},
      {&TFrmAlarm::edtVoltsLow, "0.0004",
       "Voltage ( V ) - Low limit\rThe value you just entered (0.0004) was out of range.\rIt cannot be less than 0.001."},
      {&TFrmAlarm::edtVoltsHigh, "-1e300",
       "Voltage ( V ) - High limit\rThe value you just entered (-1E300) was out of range.\rIt cannot be less than 0.001."},
      {&TFrmAlarm::edtOhmicLow, "1e-300",
       "Ohmic-value ( mOhm ) - Low limit\rThe value you just entered (1E-300) was out of range.\rIt cannot be less than "
       "0.001."},
      {&TFrmAlarm::edtOhmicHigh, "nan", "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (nan) is not a number."},
      {&TFrmAlarm::edtOhmicHigh, "inf", "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (inf) is not a number."},
      {&TFrmAlarm::edtTempHigh, "1e400",
       "Temperature ( \xC2\xB0" "C ) - High limit\rThe value you just entered (1e400) is not a number."},
      {&TFrmAlarm::edtTempLow, "100000",
       "Temperature ( \xC2\xB0" "C ) - Low limit\rThe value you just entered (100000) was out of range.\rIt cannot be "
       "higher than 80."},
      {&TFrmAlarm::edtDischarge, "-5", "Current ( A ) - Discharge\rCurrent values must be positive numbers."},
      {&TFrmAlarm::edtLowCharge, "1e300",
       "Current ( A ) - Charge alarm\rThe value you just entered (1E300) was out of range.\rIt cannot be higher than "
       "9999."},
      {&TFrmAlarm::edtOhmicHigh, " 7x ", "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (7x) is not a number."},
      {&TFrmAlarm::edtStringVHigh, "10000",
       "String voltage (V) - High limit\rThe value you just entered (10000) was out of range.\rIt cannot be higher than "
       "9999."},
      {&TFrmAlarm::edtRechargeLimit, "-1", "Recharge (A) - Recharges greater than\rCurrent values must be positive numbers."},
      {&TFrmAlarm::edtRipple, "-5",
       "Ripple voltage (V) - High limit\rThe value you just entered (-5) was out of range.\rIt cannot be less than 0.001."},
      {&TFrmAlarm::edtRipple, "1e300",
       "Ripple voltage (V) - High limit\rThe value you just entered (1E300) was out of range.\rIt cannot be higher than "
       "9999."},
      // A limit the configuration holds, emptied: the question names it; No keeps everything.
      {&TFrmAlarm::edtOhmicHigh, "",
       "Alarm data entry incomplete . . . .\r\rOhmic-value ( mOhm ) - High limit\r\rDo you want to run Quellmark without "
       "these entries ?",
       plat::mrNo},
  };
  const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
  const std::string xcfg = qmtest::ReadFile(home / "batconfig.xcfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto form = Form(nullptr);
    ASSERT_TRUE(form->UseTemperature() && form->UseCurrent() && form->UseResistance() && form->UseRippleLimit());
    form->SetUseVoltage(true);
    form->edtVoltsHigh->SetValue(2.4);
    form->edtVoltsLow->SetValue(1.9);
    TQMSpinEdit* edit = (*form).*c.edit;
    edit->SetText(c.entry);
    if (c.answer != plat::mrNone) dialogs.Answer(c.answer);
    form->Btn_OK->Click();
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(edit->Text(), c.entry) << "the entry stays for the operator to correct";
  }
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), grid);
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.xcfg"), xcfg);
}

// What the form takes is what it shows again after a restart: each limit as the configuration keeps
// it, from each bound of its range to within it. An entry with more decimals than its limit keeps is
// shown as it is kept and said before anything is applied: before, a recharge limit of 12.6 was
// taken without a word, logged as 13.0 and shown as 13 the next time.
TEST_F(TFrmAlarmTest, TakenEntriesAreShownAsKeptAfterARestart) {
  struct Case {
    TQMSpinEdit* TFrmAlarm::*edit;
    const char* entry;
    const char* kept;   // the field's text once said (nullptr: taken as typed)
    const char* shown;  // the field after a restart
    const char* field = "";  // the field as the box names it
  } cases[] = {
      {&TFrmAlarm::edtVoltsHigh, "9999", nullptr, "9999.000"},
      {&TFrmAlarm::edtVoltsLow, "0.001", nullptr, "0.001"},
      {&TFrmAlarm::edtVoltsHigh, "2.5", nullptr, "2.500"},
      {&TFrmAlarm::edtOhmicHigh, "100", nullptr, "100.000"},
      {&TFrmAlarm::edtOhmicHigh, "0.8126", "0.813", "0.813", "Ohmic-value ( mOhm ) - High limit"},
      {&TFrmAlarm::edtTempHigh, "80", nullptr, "80.0"},
      {&TFrmAlarm::edtTempLow, "2", nullptr, "2.0"},
      {&TFrmAlarm::edtDischarge, "9999", nullptr, "9999"},
      {&TFrmAlarm::edtLowCharge, "1", nullptr, "1"},
      {&TFrmAlarm::edtLowCharge, "49.6", "50", "50", "Current ( A ) - Charge alarm"},
      {&TFrmAlarm::edtStringVHigh, "57.66", "57.7", "57.7", "String voltage (V) - High limit"},
      {&TFrmAlarm::edtRechargeLimit, "12.6", "13", "13", "Recharge (A) - Recharges greater than"},
      {&TFrmAlarm::edtRipple, "0.12345", "0.123", "0.123", "Ripple voltage (V) - High limit"},
  };
  // Every family of the string editable: its cells' voltage limits made the same.
  for (systest::Row& r : rows)
    if (r.hv == "2.450") r.hv = "2.400";
  WriteGrid(rows);
  control.reset();
  Create();
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto form = Form(String(1, 1));
    ASSERT_TRUE(form->UseVoltage() && form->UseResistance() && form->UseTemperature() && form->UseCurrent())
        << form->UseVoltage() << form->UseResistance() << form->UseTemperature() << form->UseCurrent();
    ASSERT_TRUE(form->UseStringVoltage() && form->UseRechargeLimit() && form->UseRippleLimit());
    TQMSpinEdit* edit = (*form).*c.edit;
    edit->SetText(c.entry);
    form->Btn_OK->Click();
    if (c.kept) {
      const auto shown = dialogs.Take();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, std::string(c.field) + "\rThe value you just entered (" + c.entry + ") is kept as " +
                                   c.kept + ", the limit as it is stored.");
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtInformation);
      EXPECT_EQ(edit->Text(), c.kept);
      form->Btn_OK->Click();
    }
    EXPECT_TRUE(dialogs.Take().empty());
    form.reset();
    control.reset();
    Create();
    Build();
    control->System().LoadXmlConfig(home / "batconfig.xcfg");
    auto again = Form(String(1, 1));
    EXPECT_EQ(((*again).*c.edit)->Text(), c.shown);
  }
  EXPECT_NE(LogText().find("User set recharge limit on Battery: Bank A, String: S1 to 13.0\r\n"), std::string::npos)
      << LogText();
}

// Autoset at 0 % over cells reading 3.90021 mOhm writes their limits with four decimals on the safe
// side of the readings (3.9003 and 3.9002; three decimals would round the high one below them), the
// string's form shows them, and OK with nothing touched keeps them: the next reading raises no
// alarm. Before, OK wrote "3.900" (the grid's three decimals) and the next reading put every cell in
// ohmic alarm, the log saying "HZ=3.900 LZ=3.900".
TEST_F(TFrmAlarmTest, OkWithNothingTouchedAfterAutosetKeepsItsLimits) {
  QM_REQUIRE_TOOL("mlr");
  TBattery_string* string = String(1, 1);
  const auto read = [&](double aValue) {
    TModelWriteGuard g;
    for (int c = 0; c < string->CellCount(); ++c) string->GetCells(c)->SetOhmicValue(aValue, 0);
  };
  read(3.90021);
  TOhmicAutoset autoset(&control->System(), control->Config().AutoSet());
  autoset.UseController();
  autoset.WriteLimitsToConfig(autoset.GetStringOhmicAverages(*string, 0));
  // The string's cells' limits, read by Miller.
  const auto limits = [&] {
    return qmtest::Run("mlr --icsv --ocsv --headerless-csv-output filter '${Bat No} == 1 && ${Str No} == 1 && "
                       "$TY == \"Z\"' then cut -o -f HZ,LZ " +
                       qmtest::ShellQuote((home / "batconfig.cfg").string()))
        .output;
  };
  ASSERT_EQ(limits(), "3.9003,3.9002\n3.9003,3.9002\n3.9003,3.9002\n3.9003,3.9002\n");

  auto form = Form(string);
  ASSERT_TRUE(form->UseResistance());
  EXPECT_EQ(form->edtOhmicHigh->Text(), "3.9003");
  EXPECT_EQ(form->edtOhmicLow->Text(), "3.9002");
  ASSERT_TRUE(form->ApplyAlarmSettings());
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_EQ(limits(), "3.9003,3.9002\n3.9003,3.9002\n3.9003,3.9002\n3.9003,3.9002\n");
  EXPECT_NE(LogText().find("HZ=3.9003 LZ=3.9002\r\n"), std::string::npos) << LogText();
  read(3.90021);
  TModelReadGuard g;
  for (int c = 0; c < string->CellCount(); ++c) EXPECT_FALSE(string->GetCells(c)->isZAlarmed()) << c;
}

// A field left while the pointer is on Cancel raises no range box, and the pointer then leaves
// Cancel for OK: the entry is still as typed and OK refuses it with its range. Before, the field
// was moved to the end of its range on leaving (150 mOhm became 100.000) and OK stored that.
TEST_F(TFrmAlarmTest, AFieldLeftTowardsCancelKeepsItsEntryForOksCheck) {
  const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
  auto form = Form(nullptr);
  form->SetUseVoltage(true);
  form->edtVoltsHigh->SetValue(2.4);
  form->edtVoltsLow->SetValue(1.9);
  form->edtOhmicHigh->SetText("150");
  form->onMouseEnterCancel(form->Btn_cancel);
  form->edtOhmicHigh->DoExit();
  form->onMouseLeaveCancel(form->Btn_cancel);
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_EQ(form->edtOhmicHigh->Text(), "150");
  form->Btn_OK->Click();
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (150) was out of range.\r"
                           "It cannot be higher than 100.");
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), grid);
}

// A field left for a box of the form's own (the incomplete question took the focus, or a reset's
// password) raises no range box on top of it: before the mend a huge number gave the range box
// stacked on the incomplete question.
TEST_F(TFrmAlarmTest, AFieldLeftForTheFormsOwnBoxAddsNoSecondBox) {
  // Every box takes the focus from the field, as a real one does.
  class FocusTakingDialogs : public plat::IDialogs {
   public:
    TQMSpinEdit* field = nullptr;
    std::vector<std::string> texts;
    int answer = plat::mrNo;
    int MessageDlg(const std::string& text, plat::TMsgDlgType, unsigned, const std::string&) override {
      texts.push_back(text);
      if (field && texts.size() == 1) field->DoExit();
      return answer;
    }
  } boxes;
  plat::SetDialogs(&boxes);
  auto form = Form(nullptr);
  boxes.field = form->edtOhmicHigh;
  form->edtOhmicHigh->SetText("1e300");
  form->Btn_OK->Click();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (1E300) was out of range.\r"
                            "It cannot be higher than 100.");
  EXPECT_EQ(form->edtOhmicHigh->Text(), "1e300");
  plat::SetDialogs(&dialogs);
}

TEST_F(TFrmAlarmTest, ResetAllNeedsThePasswordAndAYes) {
  TFrm_pw_edit processWide(nullptr);
  Frm_pw_edit = &processWide;
  auto form = Form(nullptr);
  ASSERT_FALSE(form->UseVoltage());
  // Password cancelled: nothing asked, nothing changed.
  form->lblResetVoltage->Click();
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_FALSE(form->UseVoltage());
  host.Play("TFrm_pw_edit", [](plat::TForm& f) {
    auto& d = static_cast<TFrm_pw_edit&>(f);
    d.Edt_pw_entry->SetText("quibfen");
    d.Btn_ok->Click();
  });
  dialogs.Answer(plat::mrNo);
  form->lblResetVoltage->Click();
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "These limits are set at different values.\rAre you sure you want to set all these limits to the "
                           "same value?");
  EXPECT_EQ(shown[0].caption, "Configuration");
  EXPECT_EQ(shown[0].buttons, plat::mbYesNo);
  EXPECT_FALSE(form->UseVoltage());
  // Still within the password's window: Yes makes the family editable with the common value.
  dialogs.Answer(plat::mrYes);
  form->lblResetVoltage->Click();
  EXPECT_TRUE(form->UseVoltage());
  EXPECT_FALSE(form->lblResetVoltage->Enabled());
  EXPECT_FALSE(form->edtVoltsHigh->Text().empty());

  // Ctrl+click on a greyed temperature box, with no common temperature limits: row 1 of the
  // configuration gives them, in the display unit.
  control->Config().Temperature().SetDisplayInC(false);
  {
    auto lock = control->Grid().Lock();
    control->Grid().SetCells(gridcol::HT, 1, "40");
    control->Grid().SetCells(gridcol::LT, 1, "0");
  }
  auto battery = Form(String(2, 1)->ParentBattery());
  battery->SetUseTemperature(false);
  battery->edtTempHigh->SetText("");
  dialogs.Answer(plat::mrYes);
  const plat::TRect box = battery->TempGroup->BoundsRect();
  battery->FormMouseDown(battery.get(), plat::mbLeft, plat::ssCtrl, box.Left + 5, box.Top + 5);
  dialogs.Take();
  EXPECT_TRUE(battery->UseTemperature());
  EXPECT_TRUE(graph.plots.empty());
  Frm_pw_edit = nullptr;
}

TEST_F(TFrmAlarmTest, GraphLinksPlotTheGroupAndShowOnlyWhenPlotted) {
  TBattery_string* string = String(1, 1);
  auto form = Form(string);
  form->lblGraphOhmic->Click();
  graph.answer = false;
  form->lblGraphTemp->Click();
  ASSERT_EQ(graph.plots.size(), 2u);
  EXPECT_EQ(graph.plots[0].first, string);
  EXPECT_EQ(graph.plots[0].second, "ImpedanceGroup");
  EXPECT_EQ(graph.plots[1].second, "TempGroup");
  EXPECT_EQ(graph.shows, 1);
  // A plain click on a greyed box opens its graph; on an editable box nothing happens.
  auto system = Form(nullptr);
  ASSERT_FALSE(system->UseVoltage());
  const plat::TRect v = system->VoltageGroup->BoundsRect();
  system->FormMouseDown(system.get(), plat::mbLeft, 0, v.Left + 4, v.Top + 4);
  const plat::TRect i = system->ImpedanceGroup->BoundsRect();
  system->FormMouseDown(system.get(), plat::mbLeft, 0, i.Left + 4, i.Top + 4);
  ASSERT_EQ(graph.plots.size(), 3u);
  EXPECT_EQ(graph.plots[2].first, nullptr);
  EXPECT_EQ(graph.plots[2].second, "VoltageGroup");
  EXPECT_EQ(system->GroupAt(v.Left + 4, v.Top + 4), system->VoltageGroup);
  // A cell's form has no current or temperature box to hit.
  auto cell = Form(string->GetCells(0));
  const plat::TRect t = cell->TempGroup->BoundsRect();
  EXPECT_EQ(cell->GroupAt(t.Left + 4, t.Top + 4), nullptr);
}

TEST_F(TFrmAlarmTest, AnElementGoneSinceOpeningIsRefusedAndNothingChanges) {
  auto form = Form(String(2, 1));
  form->SetUseVoltage(true);
  form->edtVoltsHigh->SetValue(2.5);
  form->edtVoltsLow->SetValue(1.8);
  form->edtOhmicLow->SetValue(0.1);
  // The configuration is reloaded without battery 2 while the form is open.
  std::vector<systest::Row> kept;
  for (const systest::Row& r : rows)
    if (r.batno != "2") kept.push_back(r);
  WriteGrid(kept);
  Build();
  const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
  EXPECT_EQ(form->AlarmObject(), nullptr);
  EXPECT_FALSE(form->ApplyAlarmSettings());
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "There was an internal error setting alarms. The alarm settings were not changed. Please try again.");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), grid);
}

TEST_F(TFrmAlarmTest, OkClosesAndTheOpenerForgetsTheForm) {
  TFrmAlarm* open = new TFrmAlarm(nullptr, *control);
  open->OnFreed = [&open] { open = nullptr; };
  open->Show();
  open->edtDischarge->SetValue(300);
  // The ohmic low limit is not set in the configuration: left blank, it is asked about no more.
  open->Btn_OK->Click();
  EXPECT_TRUE(dialogs.Take().empty());
  host.FreeReleased();
  EXPECT_EQ(open, nullptr);
}

}  // namespace
