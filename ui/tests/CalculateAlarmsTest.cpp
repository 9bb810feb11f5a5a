// The ohmic autoset as the operator runs it: the calculation and the backups of the plain autoset,
// the calculate-alarms dialog's checks for a string and for the system (messages with text and
// buttons), a string run read back by Miller, diff, cmp and crudini, and the review of anomalies
// with its log lines and its checklist on the desktop (read back through iconv).

#include <filesystem>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "AutosetTestSupport.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Files.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Forms.h"
#include "ui/OhmicAutoset.h"
#include "ui/frmAnomalies.h"
#include "ui/frmCalculateAlarms.h"

using autosettest::AutosetFixture;
using autosettest::IniDate;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// TOhmicAutoset

TDataValueList Values(std::initializer_list<double> aAverages) {
  TDataValueList list;
  for (double a : aAverages) {
    TDataValue v;
    v.Avg = a;
    v.AvgCount = 1;
    list.push_back(v);
  }
  return list;
}

TEST(TOhmicAutoset, CalculateOhmicLimits) {
  struct Case {
    const char* what;
    std::initializer_list<double> averages;
    double percent;
    std::vector<double> high;
    double low;
    std::vector<TWarnType> warn;
  } cases[] = {
      {"the mean's share above each, the minimum less it below", {1.0, 1.2, 1.4}, 25, {1.3, 1.5, 1.7}, 0.7,
       {wNoWarn, wNoWarn, wNoWarn}},
      {"a high limit never above 39.5", {39.4, 0.2, 0.3}, 2.3, {39.5, 0.5059, 0.6059}, 0, {wHigh, wLow, wLow}},
      {"a low limit never below 0", {1.0, 1.2, 1.4}, 100, {2.2, 2.4, 2.6}, 0, {wNoWarn, wNoWarn, wNoWarn}},
      // Mean 1.2 with AlarmPercent 25: above 1.5 is high, below 0.3 is low (whatever the percentage).
      {"marks against AlarmPercent", {1.51, 0.29, 1.8}, 10, {1.63, 0.41, 1.92}, 0.17, {wHigh, wLow, wHigh}},
      {"every entry counts, read or not", {0, 2.0}, 50, {0.5, 2.5}, 0, {wLow, wHigh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDataValueList list = Values(c.averages);
    TOhmicAutoset::CalculateOhmicLimits(list, c.percent, 25);
    ASSERT_EQ(list.size(), c.high.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_NEAR(list[i].High, c.high[i], 1e-9) << i;
      EXPECT_NEAR(list[i].Low, c.low, 1e-9) << i;
      EXPECT_EQ(list[i].Warn, c.warn[i]) << i;
    }
  }
}

TEST(TOhmicAutoset, MissingAveragesAndAnomalies) {
  TDataValueList read = Values({1.0, 1.2}), unread = read;
  unread[1].AvgCount = 0;
  EXPECT_FALSE(TOhmicAutoset::HasMissingAverages({read, read}, 1));
  EXPECT_TRUE(TOhmicAutoset::HasMissingAverages({read, unread}, 1));
  EXPECT_TRUE(TOhmicAutoset::HasMissingAverages({read}, 2));
  EXPECT_FALSE(TOhmicAutoset::HasAnomalies({read}));
  read[0].Warn = wLow;
  EXPECT_TRUE(TOhmicAutoset::HasAnomalies({unread, read}));
}

class Autoset : public AutosetFixture {};

TEST_F(Autoset, BackupsAreNumberedAndNeverOverwritten) {
  Start("");
  TOhmicAutoset autoset(&control->System(), control->Config().AutoSet());
  autoset.UseController();
  const std::string original = qmtest::ReadFile(home / "batconfig.cfg");
  qmtest::WriteFile(home / "batconfig.2024-03-14[1].bak", "kept");
  EXPECT_EQ(autoset.BackupConfigFile(), (home / "batconfig.2024-03-14.bak").string());
  EXPECT_EQ(autoset.BackupConfigFile(), (home / "batconfig.2024-03-14[2].bak").string());
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.2024-03-14[1].bak"), "kept");
  EXPECT_EQ(qmtest::Run("cmp " + qmtest::ShellQuote((home / "batconfig.cfg").string()) + " " +
                        qmtest::ShellQuote((home / "batconfig.2024-03-14[2].bak").string()))
                .exitCode,
            0);
  // A copy that fails is logged and the run goes on: no part of a backup stays under its name (a
  // disk that fills up half way left one that no later backup replaced).
  autoset.ConfigFilename = (home / "missing.cfg").string();
  EXPECT_EQ(autoset.BackupConfigFile(), "");
  EXPECT_NE(LogText().find("Autoset: Could not back up"), std::string::npos);
  autoset.ConfigFilename = (home / "batconfig.cfg").string();
  {
    qmtest::ScopedFullDisk disk(16);
    EXPECT_EQ(autoset.BackupConfigFile(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "batconfig.2024-03-14[3].bak"));
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), original);
}

// ---------------------------------------------------------------------------------------------
// TCalculateAlarmsForm

class CalculateAlarms : public AutosetFixture {
 public:
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};

  TBattery_string& String(int aIndex) { return *control->System().Batteries().Items(0)->Strings(aIndex); }
  // Latest ohmic readings of string 1's cells (and string 2's when given).
  void Readings(std::vector<double> aFirst, std::vector<double> aSecond = {2.0, 2.0}, int aSensitivity = 1) {
    TModelWriteGuard g;
    for (size_t i = 0; i < aFirst.size(); ++i)
      control->System().GetCellByID(0, 0, static_cast<int>(i))->SetOhmicValue(aFirst[i], aSensitivity);
    for (size_t i = 0; i < aSecond.size(); ++i)
      control->System().GetCellByID(0, 1, static_cast<int>(i))->SetOhmicValue(aSecond[i], 1);
    control->System().SetHasOhmicData(true);
  }
  std::unique_ptr<TCalculateAlarmsForm> Dialog() {
    auto form = std::make_unique<TCalculateAlarmsForm>(nullptr, control->Config().AutoSet(), &control->System());
    form->ConfigGrid = form->DataGrid = &control->Grid();
    return form;
  }
  void PressContinue() {
    host.Play("TCalculateAlarmsForm", [](plat::TForm& f) {
      static_cast<TCalculateAlarmsForm&>(f).btnContinue->Click();
    });
  }
  std::string ConfigText() { return qmtest::ReadFile(home / "batconfig.cfg"); }
};

TEST_F(CalculateAlarms, EveryCheckOfBothScopesStopsWithItsMessage) {
  using plat::TMsgDlgType;
  struct Case {
    const char* what;
    bool system;
    std::string autoset;
    std::function<void(CalculateAlarms&)> arrange;
    std::string text;
    TMsgDlgType type;
    unsigned buttons;
  } cases[] = {
      {"more history than the interval", true, "TimerInterval=30\r\n",
       [](CalculateAlarms& t) { t.WriteHistory(t.Today() - 40, 31, {{2, "1.0"}}); },
       "You cannot run this tool with more than 30 days of data.\n\nPlease run autoset on a per string basis by "
       "right clicking\non that string.",
       TMsgDlgType::mtError, plat::mbAbort},
      {"already run", true, "TimerSet=2024-02-01 13:05:00\r\n", nullptr,
       "This function has already been run on this system.\n\nIt was last run on: 2024-02-01 1:05:00 pm",
       TMsgDlgType::mtError, plat::mbOK},
      {"limits differ within a string", true, "", [](CalculateAlarms& t) { t.Ctl().Grid().SetCells(gridcol::HZ, 3, "1.700"); },
       "We have detected unique (per jar) alarm settings on one or more jars.", TMsgDlgType::mtWarning, plat::mbOK},
      {"no ohmic data", true, "", nullptr, "Please perform an ohmic scan before running this tool.",
       TMsgDlgType::mtInformation, plat::mbOK},
      {"string: no ohmic data", false, "", nullptr, "Please perform an ohmic scan before running this tool.",
       TMsgDlgType::mtInformation, plat::mbOK},
      {"string: its limits differ", false, "",
       [](CalculateAlarms& t) {
         t.Readings({1.0, 1.2, 1.4});
         t.Ctl().Grid().SetCells(gridcol::HZ, 4, "1.700");
       },
       "We have detected unique (per jar) alarm settings on one or more jars.", TMsgDlgType::mtWarning, plat::mbOK},
      {"string: in ohmic alarm", false, "", [](CalculateAlarms& t) { t.Readings({1.0, 1.2, 1.9}, {2.0, 2.0}, 0); },
       "This tool cannot be used if there are active ohmic alarms.", TMsgDlgType::mtWarning, plat::mbAbort},
      {"string: run before, the operator aborts", false, "TimerSet=2024-02-01 13:05:00\r\n",
       [](CalculateAlarms& t) { t.Readings({1.0, 1.2, 1.4}); },
       "This tool has already been run once on this system.\nRunning this tool again may mask cells that are "
       "beginning to fail.",
       TMsgDlgType::mtWarning, plat::mbOK | plat::mbAbort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control.reset();
    for (const auto& e : fs::directory_iterator(home.path()))
      if (e.path().extension() == ".his") fs::remove(e.path());
    Start(c.autoset);
    if (c.arrange) c.arrange(*this);
    const std::string before = ConfigText();
    auto form = Dialog();
    dialogs.Answer(plat::mrAbort);
    EXPECT_EQ(c.system ? form->ShowSystemModal() : form->ShowStringModal(String(0)), plat::mrAbort);
    auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text.substr(0, c.text.size()), c.text);
    EXPECT_EQ(shown[0].type, c.type);
    EXPECT_EQ(shown[0].buttons, c.buttons);
    EXPECT_TRUE(host.Take().empty()) << "the dialog is not shown";
    EXPECT_EQ(ConfigText(), before);
  }
}

TEST_F(CalculateAlarms, AStringRunSetsItsLimitsBacksUpAndArmsTheTimer) {
  Start("");
  Readings({1.0, 1.2, 1.4});
  const std::string before = ConfigText();
  auto form = Dialog();
  PressContinue();
  EXPECT_EQ(form->ShowStringModal(String(0)), plat::mrOk);
  EXPECT_EQ(form->lblTargetHardware->Caption(), "Battery: Bank A(#1), String: North(#1)");

  const std::string cfg = (home / "batconfig.cfg").string();
  EXPECT_EQ(qmtest::Run("mlr --icsv --ocsv --headerless-csv-output filter '${Str No} == 1' then cut -o -f HZ,LZ " +
                        qmtest::ShellQuote(cfg))
                .output,
            "1.3000,0.7000\n1.5000,0.7000\n1.7000,0.7000\n");
  // Nothing else changed: the old file and the new one differ in those three lines' HZ and LZ.
  qmtest::WriteFile(home / "expected.cfg", before);
  const std::string diff =
      qmtest::Run("diff " + qmtest::ShellQuote((home / "batconfig.2024-03-14.bak").string()) + " " +
                  qmtest::ShellQuote(cfg) + " | grep -c '^>'").output;
  EXPECT_EQ(diff, "3\n");
  EXPECT_EQ(qmtest::Run("cmp " + qmtest::ShellQuote((home / "expected.cfg").string()) + " " +
                        qmtest::ShellQuote((home / "batconfig.2024-03-14.bak").string()))
                .exitCode,
            0);
  EXPECT_EQ(Ini("Autoset", "TimerSet"), "2024-03-14 10:00:00");
  EXPECT_EQ(Ini("Autoset", "TimerLastRun"), "");
  EXPECT_EQ(Ini("Autoset", "TimerPercent"), "25");
  EXPECT_EQ(Ini("Autoset", "TimerTarget"), "1,1");
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.substr(0, 42), "Ohmic levels have been calculated and set.");
  EXPECT_NE(shown[0].text.find("in 35 days"), std::string::npos);
  const std::string log = LogText();
  for (const char* line : {"Autoset: User requested autoset on individual string",
                           "Autoset: Run successfully on battery: Bank A (1), string: North (1)",
                           "Autoset: String level autoset successful"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_FLOAT_EQ(String(0).GetCells(2)->HZ_limit(), 1.7f);

  // A string already covered by the target adds nothing.
  control->Config().AutoSet().TimerTarget().AddSystem();
  auto again = Dialog();
  dialogs.Answer(plat::mrOk);  // the rerun warning
  PressContinue();
  EXPECT_EQ(again->ShowStringModal(String(1)), plat::mrOk);
  EXPECT_EQ(Ini("Autoset", "TimerTarget"), "*,*");
}

// A limit calculated from a reading never lands on the wrong side of it once written with four
// decimals: a high limit is rounded up, the common low limit down. At 0 % every high limit is the
// cell's own reading; 3.80050588 written as 3.8005 put the cell in ohmic alarm at the next scan, and
// autoset then refused to run on the string again.
TEST_F(CalculateAlarms, AtZeroPercentTheWrittenLimitsKeepTheReadingsInside) {
  Start("");
  const std::vector<double> readings{3.80050588, 3.70046, 3.9};
  Readings(readings);
  auto form = Dialog();
  host.Play("TCalculateAlarmsForm", [](plat::TForm& f) {
    auto& d = static_cast<TCalculateAlarmsForm&>(f);
    d.cbDefaultPercent->SetChecked(false);
    d.spnPercent->SetText("0");
    d.btnContinue->Click();
  });
  ASSERT_EQ(form->ShowStringModal(String(0)), plat::mrOk);
  dialogs.Take();
  const std::string cfg = (home / "batconfig.cfg").string();
  EXPECT_EQ(qmtest::Run("mlr --icsv --ocsv --headerless-csv-output filter '${Str No} == 1' then cut -o -f HZ,LZ " +
                        qmtest::ShellQuote(cfg))
                .output,
            "3.8006,3.7004\n3.7005,3.7004\n3.9000,3.7004\n");
  // The next scan reads the same values (each judged at once): no cell of the string is in ohmic alarm.
  Readings(readings, {2.0, 2.0}, 0);
  EXPECT_FALSE(String(0).ZAlarmed());
  {
    TModelReadGuard g;
    for (int i = 0; i < 3; ++i) {
      const TCell_panel* cell = control->System().GetCellByID(0, 0, i);
      EXPECT_LE(cell->OhmicValue(), cell->HZ_limit()) << i;
      EXPECT_GE(cell->OhmicValue(), cell->LZ_limit()) << i;
    }
  }
}

// Autoset's limits are limits like any other: what the configuration grid would refuse at the next
// start (the ohmic range, 0.001 to 100 mOhm) is refused naming the column, the row and the cell,
// before anything of the run is written; what is written is what a restart reads. Readings that
// three decimals would round onto the wrong side (3.90021 mOhm at 0 %) keep their four, and the
// next reading raises no alarm. Before, 0.00002 mOhm at 0 % wrote a high limit of 0.0001 (the next
// start refused the grid), and 150 mOhm a low limit of 150 above the high limit of 39.5. A low limit
// that comes out at 0 (the lowest reading less a large percentage of the mean is negative) would
// read as "not set" and switch the string's low ohmic alarm off: it is refused as the form refuses a
// limit it would keep as 0; before, 100 % and 90 % of small readings wrote LZ 0.0000 without a word.
TEST_F(CalculateAlarms, LimitsOutsideTheOhmicRangeAreRefusedAndWrittenOnesAreWhatARestartReads) {
  struct Case {
    std::vector<double> readings;
    const char* percent;
    const char* written;  // HZ,LZ of the string's rows as written, or nullptr
    const char* refusal;  // the box, or nullptr
  } cases[] = {
      {{1.0, 1.2, 1.4}, "25", "1.3000,0.7000\n1.5000,0.7000\n1.7000,0.7000\n", nullptr},
      {{3.90021, 3.90021, 3.90021}, "0", "3.9003,3.9002\n3.9003,3.9002\n3.9003,3.9002\n", nullptr},
      {{1.0, 1.2, 1.4}, "100", nullptr,
       "Autoset: LZ of row 2 (cell 1) would be 0, which means no alarm: it cannot be less than 0.001."},
      {{0.01, 0.012, 0.014}, "90", nullptr,
       "Autoset: LZ of row 2 (cell 1) would be 0, which means no alarm: it cannot be less than 0.001."},
      {{1.0, 1.2, 1.4}, "75", "1.9000,0.1000\n2.1000,0.1000\n2.3000,0.1000\n", nullptr},
      {{39.4, 39.4, 39.4}, "25", "39.5000,29.5500\n39.5000,29.5500\n39.5000,29.5500\n", nullptr},
      {{0.00002, 0.00002, 0.00002}, "0", nullptr,
       "Autoset: HZ of row 2 (cell 1) 0.0001 is out of range: it cannot be less than 0.001."},
      {{150, 150, 150}, "0", nullptr, "Autoset: LZ of row 2 (cell 1) 150 is out of range: it cannot be higher than 100."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    control.reset();
    Start("");
    Readings(c.readings);
    const std::string before = ConfigText();
    auto form = Dialog();
    host.Play("TCalculateAlarmsForm", [&](plat::TForm& f) {
      auto& d = static_cast<TCalculateAlarmsForm&>(f);
      d.cbDefaultPercent->SetChecked(false);
      d.spnPercent->SetText(c.percent);
      d.btnContinue->Click();
      if (c.refusal) d.btnAbort->Click();
    });
    const int result = form->ShowStringModal(String(0));
    const auto shown = dialogs.Take();
    const std::string cfg = (home / "batconfig.cfg").string();
    if (c.refusal) {
      EXPECT_EQ(result, plat::mrCancel);
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, c.refusal);
      EXPECT_EQ(ConfigText(), before);
      EXPECT_FALSE(plat::FileExists(home / "batconfig.2024-03-14.bak"));
      continue;
    }
    ASSERT_EQ(result, plat::mrOk);
    form.reset();
    control.reset();
    Create();
    Build();
    EXPECT_EQ(qmtest::Run("mlr --icsv --ocsv --headerless-csv-output filter '${Str No} == 1' then cut -o -f HZ,LZ " +
                          qmtest::ShellQuote(cfg))
                  .output,
              c.written);
    // The same readings again, each judged at once: no cell of the string is in ohmic alarm.
    Readings(c.readings, {2.0, 2.0}, 0);
    EXPECT_FALSE(String(0).ZAlarmed());
    std::filesystem::remove(home / "batconfig.2024-03-14.bak");
  }
}

// A refused limit is said in the operator's language and the log keeps what the box said (in the
// ANSI log, its characters as escapes that read back). Before, the box was English in every
// language and the log had no line of it.
TEST_F(CalculateAlarms, ARefusalIsSaidInTheOperatorsLanguageAndLogged) {
  struct Case {
    int language;
    const char* percent;
    std::vector<double> readings;
    std::string refusal;
  } cases[] = {
      {1, "100", {1.0, 1.2, 1.4},
       "Autoset: LZ of row 2 (cell 1) would be 0, which means no alarm: it cannot be less than 0.001."},
      {3, "100", {1.0, 1.2, 1.4}, "自动设置：LZ（第 2 行，单体 1）将为 0，即没有报警：不能小于 0.001。"},
      {2, "0", {150, 150, 150},
       "Réglage automatique : LZ de la ligne 2 (élément 1) 150 est hors plage : il ne peut pas être supérieur à 100."},
      {4, "0", {0.00002, 0.00002, 0.00002},
       "자동 설정: HZ(2행, 셀 1) 0.0001은(는) 범위를 벗어났습니다: 0.001 미만일 수 없습니다."},
  };
  struct EnglishAgain {
    ~EnglishAgain() { TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1); }
  } englishAgain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    control.reset();
    Start("");
    Readings(c.readings);
    TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(c.language);
    const std::string before = ConfigText();
    auto form = Dialog();
    host.Play("TCalculateAlarmsForm", [&](plat::TForm& f) {
      auto& d = static_cast<TCalculateAlarmsForm&>(f);
      d.cbDefaultPercent->SetChecked(false);
      d.spnPercent->SetText(c.percent);
      d.btnContinue->Click();
      d.btnAbort->Click();
    });
    EXPECT_EQ(form->ShowStringModal(String(0)), plat::mrCancel);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.refusal);
    EXPECT_EQ(ConfigText(), before);
    const std::string bytes = LogText();
    EXPECT_NE(DecodeLogText(bytes, false).find(" " + c.refusal + "\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find('?'), std::string::npos) << bytes;
  }
}

TEST_F(CalculateAlarms, AnomaliesAreReviewedBeforeAnythingIsWritten) {
  Start("");
  // Mean 1.6: 3.0 lies above 1.6 x 1.25.
  Readings({0.9, 0.9, 3.0});
  const std::string before = ConfigText();
  auto form = Dialog();
  host.Play("TFrmAnomalies", [](plat::TForm& f) {
    auto& review = static_cast<TFrmAnomalies&>(f);
    ASSERT_EQ(review.Rows.size(), 2u);
    EXPECT_EQ(review.Rows[1], (TFrmAnomalies::TGridRow{"Bank A", "North", "3", "Ohmic value too high: 3.000 mOhms"}));
    review.btnAbort->Click();
  });
  PressContinue();
  EXPECT_EQ(form->ShowStringModal(String(0)), plat::mrAbort);
  EXPECT_EQ(ConfigText(), before);
  EXPECT_FALSE(plat::FileExists(home / "batconfig.2024-03-14.bak"));
  EXPECT_EQ(Ini("Autoset", "TimerSet"), "<missing>");

  // Accepted under a name: logged, then written.
  auto accepted = Dialog();
  host.Play("TFrmAnomalies", [](plat::TForm& f) {
    auto& review = static_cast<TFrmAnomalies&>(f);
    review.edtName->SetText("  Ann Smith ");
    review.btnContinue->Click();
  });
  PressContinue();
  EXPECT_EQ(accepted->ShowStringModal(String(0)), plat::mrOk);
  EXPECT_NE(LogText().find("User: Ann Smith accepted the following anomalies:\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Battery: Bank A, String: North, Jar: 3 - Ohmic value too high: 3.000 mOhms"),
            std::string::npos);
  EXPECT_NE(ConfigText(), before);
}

TEST_F(CalculateAlarms, MissingReadingsStopTheRun) {
  Start("");
  Readings({1.0, 1.2});  // the third cell has none
  const std::string before = ConfigText();
  auto form = Dialog();
  dialogs.Answer(plat::mrAbort);
  PressContinue();
  EXPECT_EQ(form->ShowSystemModal(), plat::mrAbort);
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.substr(0, 65), "The last ohmic scan contained missing data for one or more jars.\n");
  EXPECT_EQ(shown[0].buttons, plat::mbAbort);
  EXPECT_NE(LogText().find("Autoset: Could not run due one or more jars with invalid data."), std::string::npos);
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(CalculateAlarms, ASystemRunSetsEveryStringAndTargetsTheSystem) {
  Start("");
  Readings({1.0, 1.2, 1.4});
  auto form = Dialog();
  PressContinue();
  EXPECT_EQ(form->ShowSystemModal(), plat::mrOk);
  EXPECT_EQ(form->lblTargetHardware->Caption(), "All strings in the system");
  EXPECT_EQ(Config(gridcol::HZ, 5), "2.5000");
  EXPECT_EQ(Config(gridcol::LZ, 2), "0.7000");
  EXPECT_EQ(Ini("Autoset", "TimerTarget"), "*,*");
  EXPECT_TRUE(plat::FileExists(home / "batconfig.2024-03-14[1].bak"));
  EXPECT_NE(LogText().find("Autoset: System wide autoset successful"), std::string::npos);
}

// A percentage that is no whole number from 0 to 100, typed: Continue shows one box naming the
// field, the dialog stays, and nothing is calculated, backed up or stored. Before the mend "x9" ran
// the autoset at 0 % (every high limit the cell's own reading, the timer armed so that it refused to
// run again), and 5000 became 100 as it was typed. One in the settings file is refused as the file
// is read (the start says so), and the dialog offers the default.
TEST_F(CalculateAlarms, APercentageOutsideItsRangeIsRefused) {
  struct Case {
    const char* settings;  // the [Autoset] lines
    const char* typed;     // nullptr: the default value, as offered
    std::string shown;
  } cases[] = {
      {"", "x9", "x9"},   {"", "5000", "5000"}, {"", "101", "101"}, {"", "-5", "-5"},
      {"", "2.5", "2.5"}, {"", "", ""},         {"", "$19", "$19"}, {"", " 1e2 ", "1e2"},
  };
  Start("");
  Readings({1.0, 1.2, 1.4});
  const std::string config = ConfigText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? c.typed : "default");
    WriteIni(std::string("[Autoset]\r\n") + c.settings);
    control->Config().Read();
    const std::string ini = qmtest::ReadFile(home / "quellmark.ini");
    auto form = Dialog();
    host.Play("TCalculateAlarmsForm", [&](plat::TForm& f) {
      auto& d = static_cast<TCalculateAlarmsForm&>(f);
      if (c.typed) {
        d.cbDefaultPercent->SetChecked(false);
        d.spnPercent->SetText(c.typed);
      }
      d.btnContinue->Click();
      EXPECT_EQ(d.ModalResult(), plat::mrNone) << "the dialog stays";
      EXPECT_EQ(d.spnPercent->Text(), c.typed);
      d.btnAbort->Click();
    });
    EXPECT_EQ(form->ShowStringModal(String(0)), plat::mrCancel);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              "Percentage\rThe value you just entered (" + c.shown + ") is not a whole number from 0 to 100.");
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_EQ(ConfigText(), config);
    EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), ini);
    EXPECT_FALSE(plat::FileExists(home / "batconfig.2024-03-14.bak"));
  }
  EXPECT_EQ(LogText().find("Autoset: User requested"), std::string::npos);

  WriteIni("[Autoset]\r\nAlarmPercent=5000\r\n");
  control->Config().Read();
  const std::vector<TSettingRefusal> refused = control->Config().Refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Line, "[Autoset] AlarmPercent=5000 is out of range: it cannot be higher than 100 (limits "
                             "further from the mean than 100 % are never crossed, and limits on the wrong side of it "
                             "always are). Its default is used: 25.");
  auto form = Dialog();
  host.Play("TCalculateAlarmsForm", [&](plat::TForm& f) {
    auto& d = static_cast<TCalculateAlarmsForm&>(f);
    EXPECT_EQ(d.spnPercent->Text(), "25");
    d.btnAbort->Click();
  });
  EXPECT_EQ(form->ShowStringModal(String(0)), plat::mrCancel);
  EXPECT_TRUE(dialogs.Take().empty());
}

TEST_F(CalculateAlarms, PercentageControls) {
  Start("AlarmPercent=30\r\nTimerPercent=15\r\n");
  Readings({1.0, 1.2, 1.4});
  auto form = Dialog();
  host.Play("TCalculateAlarmsForm", [](plat::TForm& f) {
    auto& d = static_cast<TCalculateAlarmsForm&>(f);
    EXPECT_EQ(d.spnPercent->Value(), 30);
    EXPECT_FALSE(d.spnPercent->Enabled());
    EXPECT_EQ(d.FixedWidth, TCalculateAlarmsForm::kClientWidth);
    d.cbDefaultPercent->SetChecked(false);
    EXPECT_TRUE(d.spnPercent->Enabled());
    // What is typed stays as typed: nothing brings it into range unasked (Continue refuses it).
    for (const char* typed : {"150", "-5", "40"}) {
      d.spnPercent->SetText(typed);
      EXPECT_EQ(d.spnPercent->Text(), typed);
    }
    d.cbDefaultPercent->SetChecked(true);
    EXPECT_EQ(d.spnPercent->Text(), "30");
  });
  EXPECT_EQ(form->ShowStringModal(String(0)), plat::mrCancel);

  // A timer run pending: the timer's percentage, fixed.
  control->Config().AutoSet().SetTimerSet(Today() - 3);
  auto pending = Dialog();
  dialogs.Answer(plat::mrOk);
  host.Play("TCalculateAlarmsForm", [](plat::TForm& f) {
    auto& d = static_cast<TCalculateAlarmsForm&>(f);
    EXPECT_EQ(d.spnPercent->Value(), 15);
    EXPECT_EQ(d.cbDefaultPercent->Caption(), "Use last settings");
    EXPECT_FALSE(d.cbDefaultPercent->Enabled());
    d.btnAbort->Click();
  });
  EXPECT_EQ(pending->ShowStringModal(String(0)), plat::mrCancel);

  EXPECT_THROW(form->ShowModal(), std::logic_error);
  EXPECT_THROW(TCalculateAlarmsForm(nullptr), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// TFrmAnomalies

class Anomalies : public AutosetFixture {
 protected:
  qmtest::ScopedEnv userHome{"HOME", home.path().string()};
  qmtest::ScopedEnv userConfig{"XDG_CONFIG_HOME", std::nullopt};
  void SetUp() override {
    Start("");
    fs::create_directories(home / ".config");
    qmtest::WriteFile(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  }
  std::vector<TDataValueList> Flagged() {
    TDataValueList list(2);
    list[0].RowIdx = 2, list[0].Avg = 0.5, list[0].Warn = wLow;
    list[1].RowIdx = 3, list[1].Avg = 1.2;
    return {list};
  }
  std::string Desktop() { return qmtest::Run("xdg-user-dir DESKTOP").output; }
};

TEST_F(Anomalies, RowsNameAndLogTheAcceptedCells) {
  TFrmAnomalies form(nullptr);
  form.Fill(Flagged(), control->Grid());
  ASSERT_EQ(form.Rows.size(), 2u);
  EXPECT_EQ(form.Rows[0], (TFrmAnomalies::TGridRow{"Battery", "String", "Jar", "Problem"}));
  EXPECT_EQ(form.Rows[1], (TFrmAnomalies::TGridRow{"Bank A", "North", "1", "Ohmic value too low: 0.500 mOhms"}));
  EXPECT_EQ(form.ColWidths[2], 50);

  // A blank name keeps the dialog open and logs nothing.
  form.edtName->SetText("   ");
  form.btnContinue->Click();
  EXPECT_EQ(form.ModalResult(), plat::mrNone);
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Please enter your name to accept the risk of proceeding.\nThis will be logged.");
  EXPECT_EQ(LogText().find("accepted the following"), std::string::npos);

  // Nothing flagged: one empty row, logged as such.
  form.Fill({}, control->Grid());
  ASSERT_EQ(form.Rows.size(), 2u);
  form.edtName->SetText("Bo");
  form.btnContinue->Click();
  EXPECT_EQ(form.ModalResult(), plat::mrOk);
  EXPECT_NE(LogText().find("User: Bo accepted the following anomalies:\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Battery: , String: , Jar:  - \r\n"), std::string::npos);
}

// The accepted anomalies in Chinese reach the ANSI log whole: its bytes read back are the lines
// the operator saw. Before, every Chinese character was written as "?".
TEST_F(Anomalies, AChineseReviewIsLoggedWholeAndReadsBack) {
  struct EnglishAgain {
    ~EnglishAgain() { TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1); }
  } englishAgain;
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(3);
  control->Grid().SetCells(gridcol::Battlbl, 2, "蓄电池 A");
  TFrmAnomalies form(nullptr);
  form.Fill(Flagged(), control->Grid());
  ASSERT_EQ(form.Rows.size(), 2u);
  const auto& row = form.Rows[1];
  EXPECT_EQ(row[3], "欧姆值过低：0.500 毫欧");
  form.edtName->SetText("王芳");
  form.btnContinue->Click();
  ASSERT_EQ(form.ModalResult(), plat::mrOk);
  const std::string bytes = LogText();
  EXPECT_EQ(bytes.find('?'), std::string::npos) << bytes;
  const std::string text = DecodeLogText(bytes, false);
  EXPECT_NE(text.find(" User: 王芳 accepted the following anomalies:\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Battery: " + row[0] + ", String: " + row[1] + ", Jar: " + row[2] + " - " + row[3] + "\r\n"),
            std::string::npos)
      << text;
}

TEST_F(Anomalies, TheChecklistOnTheDesktopInTheFilesEncoding) {
  struct Case {
    const char* what;
    std::string name;
    bool utf8;
    const char* check;  // shell pipe reading the file ($F), its output must hold the name
  } cases[] = {
      {"ANSI", "Bâtiment é", false, "iconv -f CP1252 -t UTF-8 \"$F\""},
      {"UTF-8 by the setting", "Bâtiment é", true, "iconv -f UTF-8 -t UTF-8 \"$F\""},
      {"ANSI that cannot hold the name: UTF-8 with its mark", "电池组", false, "head -c 3 \"$F\" | od -An -tx1; cat \"$F\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UTF8 = c.utf8;
    control->Grid().SetCells(gridcol::Battlbl, 2, c.name);
    TFrmAnomalies form(nullptr);
    form.Fill(Flagged(), control->Grid());
    form.btnSaveClick(nullptr);
    const fs::path file = home / "Bureau" / "Anomalies 2024-03-14 1000.txt";
    EXPECT_EQ(Desktop(), (home / "Bureau").string() + "\n");
    ASSERT_TRUE(plat::FileExists(file));
    const auto r = qmtest::Run("F=" + qmtest::ShellQuote(file.string()) + "; " + c.check);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("[ ] Battery: " + c.name + ", String: North, Jar: 1 - Ohmic value too low: 0.500 mOhms\r\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("\xEF\xBB\xBF") != std::string::npos || r.output.find("ef bb bf") != std::string::npos,
              std::string(c.what).find("mark") != std::string::npos);
    auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Anomalies saved to Desktop as file:\nAnomalies 2024-03-14 1000.txt");
  }
  UTF8 = false;
}

TEST_F(Anomalies, TheChecklistIsDatedInTheRegionalFormat) {
  // The German locale built from the system's locale sources into a folder of the test.
  const fs::path locales = home / "locales";
  fs::create_directories(locales);
  ASSERT_EQ(qmtest::Run("localedef -i de_DE -f UTF-8 " + qmtest::ShellQuote((locales / "de_DE.UTF-8").string()) +
                        " 2>&1").exitCode,
            0);
  qmtest::ScopedEnv locPath("LOCPATH", locales.string());
  qmtest::ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
  TFrmAnomalies form(nullptr);
  form.Fill(Flagged(), control->Grid());
  {
#if defined(__SANITIZE_ADDRESS__)
    // The C library keeps the LOCPATH it parsed for the rest of the process.
    __lsan::ScopedDisabler keptByTheCLibrary;
#endif
    form.btnSaveClick(nullptr);
  }
  const std::string text = qmtest::ReadFile(home / "Bureau" / "Anomalies 2024-03-14 1000.txt");
  const std::string rule(48, '-');
  EXPECT_EQ(text.substr(0, 2 * rule.size() + 25 + 19 + 6),
            rule + "\r\nAnomalous jars found on: 14.03.2024 10:00:00\r\n" + rule + "\r\n");
}

}  // namespace
