// The main window without a display: its start-up on a program folder of its own (scripted boxes
// and file prompts, timers run by hand), the notifications that workers post to it, and the remote
// commands it runs.

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <regex>
#include <algorithm>
#include <sstream>
#include <thread>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/dmLanguage.h"
#include "core/base/QMTypes.h"
#include "core/files/ConfigFiles.h"
#include "core/files/QMDataGrid.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "link/UBms.h"
#include "net/qmWebFront.h"
#include "net/tests/CentralPeer.h"
#include "net/uAppServerConnection.h"
#include "net/uRestApiObjects.h"
#include "platform/Dialogs.h"
#include "platform/FileCallHook.h"
#include "platform/Files.h"
#include "platform/Forms.h"
#include "platform/Messages.h"
#include "platform/Registry.h"
#include "testsupport/LanguageLines.h"
#include "testsupport/TestSupport.h"
#include "ui/AlertsView.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/Frm_alarms.h"
#include "ui/QMMainForm.h"
#include "ui/SettingsPasswordHook.h"
#include "ui/frmQmDialog.h"
#include "ui/frmThermalAlert.h"
#include "ui/readconfig.h"
#include "ui/tests/MainFormStart.h"

namespace {

std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every log line the program wrote into its folder so far.
std::string LogText(const std::filesystem::path& aHome) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(aHome / "logfiles", ec)) all += ReadFile(e.path());
  return all;
}

class MainFormTest : public ::testing::Test {
 protected:
  MainFormTest() { plat::SetDialogs(&dialogs_); }
  ~MainFormTest() override {
    scopedForms_.reset();
    form_.reset();
    plat::SetDialogs(nullptr);
  }

  // The sample installation; "Auto start" off unless asked, so that nothing touches a serial port.
  void WriteSample(bool aWithConfig, bool aAutoStart = false) {
    mainstart::WriteSampleSettings(home_.path(), {}, aAutoStart);
    if (aWithConfig) std::filesystem::copy_file(SourceDir() / "app/sample/batconfig.cfg", home_ / "batconfig.cfg");
  }
  static std::filesystem::path SourceDir() { return qmtest::SourceDir(); }

  // Another file, the header and one row of the installed one, made ready for Load configuration
  // with the answers "save it as the default" and "no restart now"; its text.
  std::string OfferOneRowAsTheDefault() {
    std::string other = ReadFile(home_ / "batconfig.cfg");
    other = other.substr(0, other.find('\n', other.find('\n') + 1) + 1);
    qmtest::WriteFile(home_ / "other.cfg", other);
    dialogs_.Take();
    dialogs_.AnswerOpenFile((home_ / "other.cfg").string());
    dialogs_.Answer(plat::mrYes);
    dialogs_.Answer(plat::mrNo);
    return other;
  }

  void Create() { form_ = mainstart::CreateMainForm(); }
  // The window started as the program starts it; false when no model was built.
  bool Start() {
    mainstart::StartMainForm(form_);
    return form_->BatteryBuilt();
  }
  // The sample started with its forms shown through forms_ (the notices and pop-ups the tests play),
  // the boxes of the start taken: the sample's string, nullptr when no model was built.
  TBattery_string* StartWithScriptedForms() {
    scopedForms_.emplace(forms_);
    WriteSample(true);
    if (!Start()) return nullptr;
    forms_.Take();
    return form_->Control()->System().Batteries().Items(0)->Strings(0);
  }
  void Post(uint32_t aMsg, uint64_t aWParam, int64_t aLParam, std::unique_ptr<plat::MessagePayload> aPayload = nullptr) {
    form_->WindowQueue()->Post(aMsg, aWParam, aLParam, std::move(aPayload));
    form_->WindowQueue()->ProcessMessages();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (int i = 0; i < form_->Lstb_system_status->Items().Count(); ++i)
      out.push_back(form_->Lstb_system_status->Items().Get(i));
    return out;
  }

  qmtest::ScopedHome home_;
  plat::ScriptedDialogs dialogs_;
  plat::ScriptedFormHost forms_;
  std::optional<plat::ScopedFormHost> scopedForms_;
  std::unique_ptr<TFrmQMMain> form_;
};

TEST_F(MainFormTest, WithoutAConfigurationNothingIsBuiltOrServedAndStartsAreRefused) {
  WriteSample(false);
  Create();
  form_->Show();
  EXPECT_TRUE(form_->AutoStartTimer->Enabled());
  // The window's own alerts, also before (and without) a configuration: not scanning, and the
  // automatic start that the settings leave off.
  ASSERT_EQ(form_->AlertsPanel->AlertCount(), 2);
  std::vector<std::string> alerts;
  for (int i = 0; i < 2; ++i)
    alerts.push_back(form_->AlertsPanel->Alerts(i)->GetText(false) + " / " + form_->AlertsPanel->Alerts(i)->GetActionText());
  std::sort(alerts.begin(), alerts.end());
  EXPECT_EQ(alerts, (std::vector<std::string>{"Autostart not enabled / Fix this", "Not Scanning / Start scanning"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Status : Quellmark system is inactive . . ."}));
  dialogs_.Take();
  // The three-way question, answered Cancel.
  dialogs_.Answer(plat::mrCancel);
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("Configuration file does not exist"), std::string::npos) << shown[0].text;
  EXPECT_EQ(shown[0].buttons, plat::mbYesNoCancel);
  EXPECT_FALSE(form_->BatteryBuilt());
  EXPECT_FALSE(form_->AutoStartTimer->Enabled());
  EXPECT_EQ(form_->Services().WebFront()->DataManagerPort(), 0) << "no server without a model";
  EXPECT_EQ(form_->StatusText(), "Quellmark system is inactive . . .");

  EXPECT_FALSE(form_->StartScanning(false));
  shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("Quellmark is not ready to run"), std::string::npos);
  try {
    form_->StartScanning(true);
    ADD_FAILURE() << "a remote start before the model exists raises";
  } catch (const ERemoteCommand& e) {
    EXPECT_STREQ(e.what(), "Quellmark is not ready to run (battery not built)");
  }
  EXPECT_TRUE(form_->Control()->Stopped());
}

TEST_F(MainFormTest, ARegistryThatCannotBeOpenedEndsTheStartBeforeAnyConfiguration) {
  WriteSample(true);
  std::filesystem::create_directory(home_ / "registry.ini");
  Create();
  form_->Show();
  const auto shown = dialogs_.Take();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown[0].text.find("Cannot access required registry keys"), std::string::npos) << shown[0].text;
  EXPECT_TRUE(form_->Terminated());
  EXPECT_FALSE(form_->AutoStartTimer->Enabled());
  EXPECT_FALSE(form_->BatteryBuilt());
}

// A window whose creation raises (here opening an event store that is no database) is freed
// without its destructor: nothing it made known beyond itself may stay, or the next post to the
// main window (the crash reporter's, reporting that exception) runs into freed memory.
TEST_F(MainFormTest, AWindowWhoseCreationRaisesLeavesNoMainWindowBehind) {
  WriteSample(true);
  qmtest::WriteFile(home_ / "quellmark.db3", std::string(4096, ' '));
  EXPECT_THROW(Create(), std::exception);
  EXPECT_EQ(plat::MainWindow(), nullptr);
  // A sound folder starts as ever afterwards.
  std::filesystem::remove(home_ / "quellmark.db3");
  EXPECT_TRUE(Start());
  EXPECT_NE(plat::MainWindow(), nullptr);
}

TEST_F(MainFormTest, TheStartBuildsTheModelOnceAndALaterLoadLeavesTheLiveGridAlone) {
  WriteSample(true);
  ASSERT_TRUE(Start());
  EXPECT_GT(form_->Control()->System().Batteries().Count(), 0);
  EXPECT_NE(form_->Services().WebFront()->DataManagerPort(), 0) << "the data-manager server runs";
  EXPECT_EQ(form_->AlertsPanel->AlertCount(), 2) << "not scanning, autostart not enabled";

  // Another file, made the default: the model keeps the grid it writes into; a restart is offered.
  TQMDataGrid& live = form_->Control()->Grid();
  const int rows = live.RowCount();
  const std::string firstCell = live.Cells(0, 1);
  const std::string other = OfferOneRowAsTheDefault();
  EXPECT_TRUE(form_->LoadConfiguration(true, true));
  EXPECT_EQ(live.RowCount(), rows);
  EXPECT_EQ(live.Cells(0, 1), firstCell);
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), other) << "the new default";
  EXPECT_TRUE(std::filesystem::exists(home_ / "batconfig.bak")) << "the old default kept";
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].text.find("Do you want to save this as the default configuration?"), std::string::npos);
  EXPECT_NE(shown[1].text.find("You must restart the program"), std::string::npos);
  EXPECT_FALSE(form_->Terminated());

  // A file of another type loads nothing.
  dialogs_.AnswerOpenFile((home_ / "notes.txt").string());
  EXPECT_FALSE(form_->LoadConfiguration(true, true));
  EXPECT_NE(dialogs_.Take().at(0).text.find("Files of type (.txt)"), std::string::npos);

  // A file that is no grid is refused, and the log says so after the line naming the operator's
  // choice (which alone read as if it had been loaded).
  qmtest::WriteFile(home_ / "notes.cfg", "these are my notes\r\n");
  dialogs_.AnswerOpenFile((home_ / "notes.cfg").string());
  EXPECT_FALSE(form_->LoadConfiguration(true, true));
  EXPECT_NE(dialogs_.Take().at(0).text.find("is not a grid file"), std::string::npos);
  const std::string log = LogText(home_.path());
  const std::string chosen = "User chose " + (home_ / "notes.cfg").string() + " to load as configuration file.";
  const size_t at = log.find(chosen);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t refused = log.find("Configuration file " + (home_ / "notes.cfg").string() + " was not loaded: ", at);
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_LT(log.find("is not a grid file", refused), log.find('\n', refused)) << log;
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), other);
}

namespace {

// The sample configuration with cell rows 5 to 12 each holding one limit the range refuses.
std::string HostileSample(const std::string& aSample) {
  const struct {
    int row, col;
    const char* text;
  } hostile[] = {{5, 20, "1e300"}, {6, 20, "inf"},  {7, 21, "nan"},   {8, 20, "1e-300"},
                 {9, 20, "0x10"},  {10, 21, "13.8abc"}, {11, 20, "99999"}, {12, 22, "0.0004"}};
  std::istringstream in(aSample);
  std::string text;
  int row = 0;
  for (std::string line; std::getline(in, line); ++row) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    while (cells.size() < 29) cells.emplace_back();
    for (const auto& h : hostile)
      if (h.row == row) cells[static_cast<size_t>(h.col)] = h.text;
    for (size_t c = 0; c < cells.size(); ++c) text += (c ? "," : "") + cells[c];
    text += "\r\n";
  }
  return text;
}

}  // namespace

// The window's start with a configuration whose limits lie outside their ranges: the start-up check
// asks for their correction, and declined, no model is built, nothing scans, and the controller's
// grid, whose limits the model and the file take, never holds them; the file is as it was. Before,
// the declined grid was copied into the controller's grid all the same. The box names each failing
// cell with its text and range, the log each as the headless start does (before, the box said only
// that errors were found, the log only that the configuration failed).
TEST_F(MainFormTest, HostileLimitsAtTheStartAreNeverTheControllersGrid) {
  TdmLang::CreateInstance();  // as the program has it before its window: the window follows its language
  WriteSample(true);
  const std::string hostile = HostileSample(ReadFile(home_ / "batconfig.cfg"));
  qmtest::WriteFile(home_ / "batconfig.cfg", hostile);
  Create();
  form_->Show();
  dialogs_.Take();
  dialogs_.Answer(plat::mrNo);  // do not correct them now
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  const auto shown = dialogs_.Take();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown[0].text.find("Error(s) were found in the configuration grid."), std::string::npos);
  const std::string log = LogText(home_.path());
  const struct {
    const char* box;
    const char* log;
  } named[] = {
      {"Column HV, row 5: 1e300 is out of range: it cannot be higher than 9999.",
       "HV of row 5 1E300 is out of range: it cannot be higher than 9999."},
      {"Column HV, row 6: inf is not a number.", "HV of row 6 \"inf\" is not a number."},
      {"Column LV, row 7: nan is not a number.", "LV of row 7 \"nan\" is not a number."},
      {"Column HV, row 8: 1e-300 is out of range: it cannot be less than 0.001.",
       "HV of row 8 1E-300 is out of range: it cannot be less than 0.001."},
      {"Column HV, row 9: 0x10 is not a number.", "HV of row 9 \"0x10\" is not a number."},
      {"Column LV, row 10: 13.8abc is not a number.", "LV of row 10 \"13.8abc\" is not a number."},
      {"Column HV, row 11: 99999 is out of range: it cannot be higher than 9999.",
       "HV of row 11 99999 is out of range: it cannot be higher than 9999."},
      {"Column HZ, row 12: 0.0004 is out of range: it cannot be less than 0.001.",
       "HZ of row 12 0.0004 is out of range: it cannot be less than 0.001."},
  };
  for (const auto& n : named) {
    EXPECT_NE(shown[0].text.find(std::string("\r") + n.box + "\r"), std::string::npos) << n.box << "\n" << shown[0].text;
    EXPECT_NE(log.find(n.log), std::string::npos) << n.log << "\n" << log;
  }
  EXPECT_FALSE(form_->BatteryBuilt());
  EXPECT_FALSE(form_->StartScanning(false));
  // The window says why nothing is monitored and what to do, and says it again in another language
  // (before: only "Quellmark system is inactive . . .").
  const struct {
    int language;
    std::string why, todo;
  } says[] = {
      {2, "Aucune surveillance : la configuration a été refusée (le journal dit pourquoi)",
       "Pour surveiller : redémarrez Quellmark et corrigez les cellules qu'il indique, ou chargez une autre "
       "configuration (Configuration > Charger une configuration)."},
      {1, "Not monitoring: the configuration was refused (the log says why)",
       "To monitor: restart Quellmark and correct the cells it names, or load another configuration "
       "(Configuration > Load configuration)."},
  };
  EXPECT_EQ(Lines().back(), says[1].todo);
  for (const auto& s : says) {
    TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(s.language);
    EXPECT_EQ(form_->StatusText(), s.why);
    EXPECT_EQ(form_->InfoText(), s.todo);
    EXPECT_EQ(Lines().front(), form_->StatusBar->Panel(0).Text);
  }
  const TQMDataGrid& live = form_->Control()->Grid();
  for (int r = 1; r < live.RowCount(); ++r)
    for (int c = gridcol::HV; c <= gridcol::LC; ++c)
      EXPECT_TRUE(LimitCellRefusal(c, live.Cells(c, r), "cell").empty()) << "row " << r << " col " << c << ": "
                                                                         << live.Cells(c, r);
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), hostile);

  // Another configuration loaded from the menu builds the model: the window no longer says it.
  qmtest::WriteFile(home_ / "good.cfg", ReadFile(SourceDir() / "app/sample/batconfig.cfg"));
  dialogs_.Take();
  dialogs_.AnswerOpenFile((home_ / "good.cfg").string());
  dialogs_.Answer(plat::mrYes);  // save it as the default
  ASSERT_TRUE(form_->LoadConfiguration(true, true));
  ASSERT_TRUE(form_->BatteryBuilt());
  EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .");
  EXPECT_EQ(form_->InfoText(), "");
}

// "Load configuration" of a file whose limits lie outside their ranges refuses it before anything is
// written or taken, the cells named, whether the operator would be asked to make it the default or
// not (the start's own load makes it the default at once). A good file loaded with the model built and not made the default is not
// taken either (the running model writes into the grid it was built from): the operator is told,
// and the log says so after the line naming the choice. Before, the hostile file became the default
// configuration on Yes, and on No the box said "has been loaded" while the grid kept the old file.
// A file saved as the default while the model runs, the restart declined: the default file keeps
// the operator's choice until the restart. Every road that would write the running grid there (the
// alarm levels, the editor, autoset) is refused, and the box or the exception and the log say why;
// the running grid and model keep their limits. Before, the next of them wrote the old running grid
// over the chosen default without a word.
TEST_F(MainFormTest, ADefaultSavedWithoutARestartIsNotWrittenOverUntilTheRestart) {
  WriteSample(true);
  ASSERT_TRUE(Start());
  TQMDataGrid& live = form_->Control()->Grid();
  const std::string hv = live.Cells(gridcol::HV, 2);
  const std::string other = OfferOneRowAsTheDefault();
  ASSERT_TRUE(form_->LoadConfiguration(true, true));
  ASSERT_EQ(ReadFile(home_ / "batconfig.cfg"), other);
  EXPECT_NE(LogText(home_.path()).find("The program runs with its configuration until it restarts"), std::string::npos);
  dialogs_.Take();
  const std::string why =
      (home_ / "other.cfg").string() + " was saved as the default configuration, which the program takes when it restarts";

  // The alarm levels (the form, REST and the central server come this way).
  TQMAlarmSettings levels;
  levels.SetProperty("voltage", "2.61", "1.81");
  try {
    form_->Control()->ApplyAndSaveAlarmSettings(levels);
    ADD_FAILURE() << "the alarm levels were written";
  } catch (const EGridFileError& e) {
    EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), other);
  EXPECT_EQ(live.Cells(gridcol::HV, 2), hv);
  EXPECT_NE(LogText(home_.path()).find("The alarm levels of system were not set: " + why), std::string::npos);

  // The editor's save.
  TQMDataGrid edited;
  live.CopyTo(edited);
  edited.SetCells(gridcol::HV, 2, "2.620");
  EXPECT_THROW(form_->ApplyEditedConfig(edited), EGridFileError);
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), other);
  EXPECT_EQ(live.Cells(gridcol::HV, 2), hv);

  // Autoset says so before it starts.
  const auto savedPassword = TQmMainHooks::RequestPassword();
  TQmMainHooks::RequestPassword() = [](const std::string&) { return true; };
  form_->Autoset(nullptr);
  TQmMainHooks::RequestPassword() = savedPassword;
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find(why), std::string::npos) << shown[0].text;
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), other);
  EXPECT_NE(LogText(home_.path()).find("Autoset: the limits were not set: " + why), std::string::npos);
}

// After a default saved without a restart, each road of the window that would write the running
// grid is refused once, in the operator's language (French here), before it does anything: the
// alarm form at OK before its checks, the editor's "Edit Config data" before the password and before
// writing batconfig.bak over the backup that Load configuration made, autoset before the password
// (a refusal, not "an unexpected exception"). The log keeps each refusal once, in English. Before,
// the boxes were English in the French window, autoset's began "Exception inattendue", and the
// editor wrote batconfig.bak at once, was refused only at Save and logged that refusal twice.
TEST_F(MainFormTest, EachRefusalAfterADefaultSavedWithoutARestartIsSaidOnceInTheOperatorsLanguage) {
  TdmLang::CreateInstance();  // as the program has it before its window: the window follows its language
  WriteSample(true);
  const std::string installed = ReadFile(home_ / "batconfig.cfg");
  ASSERT_TRUE(Start());
  const std::string other = OfferOneRowAsTheDefault();
  ASSERT_TRUE(form_->LoadConfiguration(true, true));
  ASSERT_EQ(ReadFile(home_ / "batconfig.bak"), installed);
  dialogs_.Take();
  const std::string chosen = (home_ / "other.cfg").string();
  const std::string english =
      chosen + " was saved as the default configuration, which the program takes when it restarts; until then the "
               "configuration it runs with is not written over it. Restart the program to change the configuration.";
  const std::string french =
      chosen + " a été enregistré comme configuration par défaut, que le programme prendra à son redémarrage ; "
               "d'ici là, la configuration avec laquelle il fonctionne n'est pas écrite par-dessus. Redémarrez le "
               "programme pour modifier la configuration.";
  int passwords = 0;
  SetSettingsPasswordCheck([&](const std::string&) { return ++passwords, true; });
  const auto savedPassword = TQmMainHooks::RequestPassword();
  TQmMainHooks::RequestPassword() = [&](const std::string&) { return ++passwords, true; };
  struct Restore {
    std::function<bool(const std::string&)> password;
    ~Restore() {
      TQmMainHooks::RequestPassword() = password;
      SetSettingsPasswordCheck(nullptr);
      TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
    }
  } restore{savedPassword};
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);

  const struct {
    const char* road;
    std::function<void()> act;
    std::string logged;
  } roads[] = {
      {"the alarm form's OK",
       [&] {
         TFrmAlarm alarms(nullptr, *form_->Control());
         alarms.SetAlarmObject(nullptr);
         alarms.FormShow(&alarms);
         alarms.edtVoltsHigh->SetValue(2.61);
         EXPECT_FALSE(alarms.ApplyAlarmSettings());
       },
       "The alarm levels were not set: " + english},
      {"the editor's Edit Config data",
       [&] {
         TFrm_readconfig editor(nullptr);
         editor.FormShow(&editor);
         editor.EditConfigdata1Click(nullptr);
         EXPECT_FALSE(editor.Can_Edit());
       },
       "The configuration was not opened for editing: " + english},
      {"autoset", [&] { form_->Autoset(nullptr); }, "Autoset: the limits were not set: " + english},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    const size_t logged = LogText(home_.path()).size();
    r.act();
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, french);
    const std::string added = LogText(home_.path()).substr(logged);
    EXPECT_NE(added.find(r.logged), std::string::npos) << added;
    EXPECT_EQ(added.find(english), added.rfind(english)) << "said once: " << added;
    EXPECT_EQ(passwords, 0);
    EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), other);
    EXPECT_EQ(ReadFile(home_ / "batconfig.bak"), installed);
  }
}

TEST_F(MainFormTest, LoadConfigurationRefusesHostileLimitsAndSaysWhatItDidNotTake) {
  WriteSample(true);
  const std::string sample = ReadFile(home_ / "batconfig.cfg");
  qmtest::WriteFile(home_ / "hostile.cfg", HostileSample(sample));
  qmtest::WriteFile(home_ / "good.cfg", sample);
  ASSERT_TRUE(Start());
  const std::string hv = form_->Control()->Grid().Cells(gridcol::HV, 5);
  for (const bool askDefault : {true, false}) {
    SCOPED_TRACE(askDefault ? "asking whether to save it as the default" : "saved as the default without asking");
    dialogs_.Take();
    dialogs_.AnswerOpenFile((home_ / "hostile.cfg").string());
    EXPECT_FALSE(form_->LoadConfiguration(askDefault, askDefault));
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 1u);
    for (const char* named : {"HV of row 5", "HV of row 6", "LV of row 7", "HV of row 8", "HV of row 9", "LV of row 10",
                              "HV of row 11", "HZ of row 12"})
      EXPECT_NE(shown[0].text.find(named), std::string::npos) << named << " in " << shown[0].text;
    EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), sample);
    EXPECT_FALSE(std::filesystem::exists(home_ / "batconfig.bak"));
    EXPECT_EQ(form_->Control()->Grid().Cells(gridcol::HV, 5), hv);
  }
  // A good file, not made the default, with the model built: said, not taken.
  dialogs_.AnswerOpenFile((home_ / "good.cfg").string());
  dialogs_.Answer(plat::mrNo);
  EXPECT_FALSE(form_->LoadConfiguration(true, true));
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[1].text.find("The file good.cfg has not been taken"), std::string::npos) << shown[1].text;
  const std::string log = LogText(home_.path());
  const size_t chosen = log.find("User chose " + (home_ / "good.cfg").string() + " to load as configuration file.");
  EXPECT_EQ(log.find("User loaded " + (home_ / "good.cfg").string()), std::string::npos) << log;
  ASSERT_NE(chosen, std::string::npos) << log;
  EXPECT_NE(log.find("Configuration file " + (home_ / "good.cfg").string() + " was not taken", chosen), std::string::npos)
      << log;
}

// Without a model, the start's question "load another configuration?" answered Yes with a hostile
// file: refused, nothing written as the default, the question asked again.
TEST_F(MainFormTest, AHostileFileChosenAtTheStartIsNotMadeTheDefault) {
  WriteSample(false);
  qmtest::WriteFile(home_ / "hostile.cfg", HostileSample(ReadFile(SourceDir() / "app/sample/batconfig.cfg")));
  Create();
  form_->Show();
  dialogs_.Take();
  dialogs_.Answer(plat::mrYes);  // load another configuration
  dialogs_.AnswerOpenFile((home_ / "hostile.cfg").string());
  dialogs_.Answer(plat::mrOk);      // the refusal
  dialogs_.Answer(plat::mrCancel);  // the question again
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NE(shown[1].text.find("HV of row 5"), std::string::npos) << shown[1].text;
  EXPECT_NE(shown[2].text.find("Configuration file does not exist"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ / "batconfig.cfg"));
  EXPECT_FALSE(form_->BatteryBuilt());
}

TEST_F(MainFormTest, NotificationsUpdateTheStatusBarListAndAlerts) {
  WriteSample(false);
  Create();
  auto& items = form_->Lstb_system_status->Items();
  items.Clear();
  items.Add("only line");

  // A recheck on a one-line list changes nothing; its end pads the list and writes the empty text.
  Post(WM_SYSTEM_EVENT, seBeforeRecheckStringV, 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"only line"}));
  Post(WM_SYSTEM_EVENT, seAfterRecheckStringV, 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"only line", ""}));

  struct Case {
    const char* name;
    TSystemEvent event;
    int64_t lParam;
    std::function<std::unique_ptr<plat::MessagePayload>()> payload;
    std::string lastLine, info, panel3;
  };
  const Case cases[] = {
      {"modbus client", seModbusThread, 1, nullptr, "Starting Thread", "", ""},
      {"modbus request", seModbusRequest, 1, nullptr, "Starting Thread", "", "M"},
      {"cell read error", seCellReadError, 0,
       [] { return plat::MakePayload(TCellReadError{2, 1, 3, 5, 2}); }, "Error accessing data from CU 1 DCM 3",
       " Ctrl : 1 DCM 3 - status 5 ( V ) ", "M"},
      {"battery index out of range", seBeforeScanBattery, 7, nullptr, "Error accessing data from CU 1 DCM 3",
       " Ctrl : 1 DCM 3 - status 5 ( V ) ", "M"},
      {"a gone battery", seBatteryDischargeDetected, 0,
       [] { return plat::MakePayload(TModelRef{9, 0, 0}); }, "Discharge detected on 9", " Ctrl : 1 DCM 3 - status 5 ( V ) ",
       "M"},
      {"modbus idle", seModbusRequest, 0, nullptr, "Discharge detected on 9", " Ctrl : 1 DCM 3 - status 5 ( V ) ", ""},
      {"unknown member", static_cast<TSystemEvent>(200), 0, nullptr, "Discharge detected on 9",
       " Ctrl : 1 DCM 3 - status 5 ( V ) ", ""},
  };
  for (const Case& c : cases) {
    Post(WM_SYSTEM_EVENT, c.event, c.lParam, c.payload ? c.payload() : nullptr);
    EXPECT_EQ(Lines().back(), c.lastLine) << c.name;
    EXPECT_EQ(form_->InfoText(), c.info) << c.name;
    EXPECT_EQ(form_->StatusBar->Panel(3).Text, c.panel3) << c.name;
  }
  EXPECT_NE(LogText(home_.path()).find("battery index 7 ignored"), std::string::npos);

  // The queue length goes only to the central-server dialog; the state adds its line.
  const size_t before = Lines().size();
  Post(WM_APP_SERVER_STATE, 1, 5);
  EXPECT_EQ(Lines().size(), before);
  Post(WM_APP_SERVER_STATE, 0, csConnecting);
  EXPECT_EQ(Lines().back(), "Connecting to server...");

  // Recording progress: an incomplete pass turns the hardware label red, a complete one back.
  TRecordingStatus partial;
  partial.DCMCount = 4, partial.DCMReadCount = 3, partial.CUReadCount = 1, partial.Rate = 0.5;
  Post(WM_RECORDING_STATE, 2, 0, plat::MakePayload(partial));
  EXPECT_EQ(form_->lblHWRead->Color(), plat::clRed);
  EXPECT_EQ(form_->lblRecordingError->Caption(), "No new data available");
  TRecordingStatus complete = partial;
  complete.DCMReadCount = 4, complete.NewDataReady = true;
  Post(WM_RECORDING_STATE, 2, 0, plat::MakePayload(complete));
  EXPECT_NE(form_->lblHWRead->Color(), plat::clRed);
  EXPECT_EQ(form_->lblRecordingError->Caption(), "");

  // Auto start switched on and off from elsewhere.
  Post(WM_AUTOSTART_CHANGED, 0, 1);
  const int alerts = form_->AlertsPanel->AlertCount();
  Post(WM_AUTOSTART_CHANGED, 0, 0);
  EXPECT_EQ(form_->AlertsPanel->AlertCount(), alerts + 1);
  Post(WM_AUTOSTART_CHANGED, 0, 1);
  EXPECT_EQ(form_->AlertsPanel->AlertCount(), alerts);

  form_->ShowInfoMessage("just the panel", false, true);
  EXPECT_EQ(form_->InfoText(), "just the panel");
  EXPECT_EQ(Lines().back(), "Connecting to server...");

  // A new scan loop starts the list again: the run state, then what the scan does, timed.
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, 2);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Status : Quellmark system is stopped . . .");
  EXPECT_EQ(lines[1].rfind("System is NOT running @ ", 0), 0u) << lines[1];
}

// The sample's battery carries a name of its own: its tab does not read "Battery: Battery 1".
TEST_F(MainFormTest, TheSampleBatteryTabNamesTheInstallation) {
  WriteSample(true);
  ASSERT_TRUE(Start());
  const TBattery* battery = form_->Control()->System().Batteries().Items(0);
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(battery->GetCaption(), "Battery: Main UPS");
  ASSERT_EQ(battery->StringCount(), 1);
  EXPECT_EQ(battery->Strings(0)->GetStringName(true), "String: Rack A");
}

// A lost loop's two notices are dialogs the window keeps. The unit's notice takes the text of a
// second unit while it is open and closes by itself once no string is lost (a string the operator
// disabled does not hold it open); the all-systems warning closes when the systems are back and
// is the same dialog the next time. The status bar says "inoperative" while the systems are lost
// and the status of the scan once they are back (stopped here: nothing scans).
// A set of configuration files found half written while the window is open (a read or a write of
// another thread settles it) is said in the status list, and stays there through the scan passes'
// rewrites; the same notice again stands once.
TEST_F(MainFormTest, AConfigurationSetSettledWhileTheWindowIsOpenIsSaidInTheStatusList) {
  WriteSample(true);
  ASSERT_TRUE(Start());
  const auto told = [&] {
    std::vector<std::string> found;
    for (const std::string& line : Lines())
      if (line.find("batconfig.cfg and batconfig.xcfg") != std::string::npos) found.push_back(line);
    return found;
  };
  ASSERT_TRUE(told().empty());
  for (int round = 0; round < 2; ++round) {
    // A record that is no record: the files are taken as they are, and the operator is told.
    qmtest::WriteFile(ConfigSetRecord(home_.path()), "not a record");
    std::thread reader([&] { SettleConfigFiles(home_.path()); });
    reader.join();
    form_->WindowQueue()->ProcessMessages();
  }
  const std::vector<std::string> lines = told();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(Lines());
  EXPECT_NE(lines[0].find("cannot be read"), std::string::npos) << lines[0];
  // A scan pass writes the list again: the notice stands.
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
  EXPECT_EQ(told(), lines);
}

TEST_F(MainFormTest, TheLostLoopNoticesFollowTheLoopWhileTheyAreOpen) {
  TBattery_string* string = StartWithScriptedForms();
  ASSERT_NE(string, nullptr);
  const TModelRef ref{string->BatteryNo(), string->string_id(), 0};

  string->disable_all_cells();
  std::vector<std::string> texts;
  bool openWhileLost = false, closedWhenBack = false;
  forms_.Play("TFrmQmDialog", [&](plat::TForm& aForm) {
    auto& notice = dynamic_cast<TFrmQmDialog&>(aForm);
    EXPECT_EQ(notice.Owner(), form_.get());
    texts.push_back(notice.Text());
    Post(WM_SYSTEM_EVENT, seCUDisabled, 2);
    texts.push_back(notice.Text());
    Post(WM_SYSTEM_EVENT, seCommsStringEnabled, 0, plat::MakePayload(ref));
    openWhileLost = aForm.ModalResult() == plat::mrNone;
    string->EnableAllCells();
    string->SetUserDisabled(true);
    Post(WM_SYSTEM_EVENT, seCommsStringEnabled, 0, plat::MakePayload(ref));
    closedWhenBack = aForm.ModalResult() != plat::mrNone;
  });
  Post(WM_SYSTEM_EVENT, seCUDisabled, 1);
  auto shown = forms_.Take();
  ASSERT_EQ(shown.size(), 1u) << "one notice for both units";
  EXPECT_EQ(shown[0].ClassName, "TFrmQmDialog");
  EXPECT_EQ(shown[0].Caption, "Warning: lost communication with control unit");
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Quellmark has lost communication with control unit 1. The cells of control unit 1 are not being monitored.",
                       "Quellmark has lost communication with control unit 2. The cells of control unit 2 are not being monitored."}));
  EXPECT_TRUE(openWhileLost);
  EXPECT_TRUE(closedWhenBack);
  // Unit 2 has no string here: its notice is a line of its own, with its time.
  EXPECT_TRUE(std::regex_match(Lines().back(), std::regex("Ctrl - 2 disabled @ \\d\\d:\\d\\d:\\d\\d"))) << Lines().back();

  std::vector<plat::TForm*> warnings;
  bool closedWhenRestored = false;
  for (int round = 0; round < 2; ++round) {
    forms_.Play("TFrmQmDialog", [&](plat::TForm& aForm) {
      warnings.push_back(&aForm);
      EXPECT_EQ(dynamic_cast<TFrmQmDialog&>(aForm).Text(),
                "All Quellmark systems no longer responding . . .\nSystem no longer scanning.\n\nUse diagnostics to check system.");
      EXPECT_EQ(form_->StatusText(), "Quellmark stopped, all systems inoperative");
      Post(WM_SYSTEM_EVENT, seAllSystemsRestored, 0);
      closedWhenRestored = aForm.ModalResult() != plat::mrNone;
    });
    Post(WM_SYSTEM_EVENT, seAllSystemsDisabled, 0);
    EXPECT_TRUE(closedWhenRestored) << round;
    EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .") << round;
    EXPECT_EQ(Lines().front(), "Status : Quellmark system is stopped . . .") << round;
  }
  shown = forms_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].Caption, "Warning");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], warnings[1]) << "the warning is kept";
  EXPECT_TRUE(dialogs_.Take().empty()) << "no message boxes besides";
}

// While every string is lost, the scan passes go on only to ask for the lost units again: the status
// list says "inoperative" and names the lost units, from the notice on and through every later pass,
// with no line of an operation, battery or string being scanned under it (before, each pass wrote
// "Monitoring ... @ <now>" and "Scanning : ..." there). Once the systems are back a pass writes its
// operation again.
TEST_F(MainFormTest, UnderInoperativeTheStatusListNamesTheLostUnitsAndNoScanOperation) {
  TBattery_string* string = StartWithScriptedForms();
  ASSERT_NE(string, nullptr);
  const TModelRef ref{string->BatteryNo(), string->string_id(), 0};
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
  Post(WM_SYSTEM_EVENT, seBeforeScanBattery, 0);
  Post(WM_SYSTEM_EVENT, seBeforeScanString, 0, plat::MakePayload(ref));
  ASSERT_EQ(Lines().size(), 4u);

  // The pass loses control unit 1 (the sample's only unit); its two notices are closed at once.
  string->disable_all_cells();
  Post(WM_SYSTEM_EVENT, seCUDisabled, 1);
  ASSERT_EQ(Lines().size(), 5u) << testing::PrintToString(Lines());
  const std::vector<std::string> lost{"Status : Quellmark stopped, all systems inoperative", Lines().back()};
  EXPECT_TRUE(std::regex_match(lost[1], std::regex("Ctrl - 1 disabled @ \\d\\d:\\d\\d:\\d\\d"))) << lost[1];
  Post(WM_SYSTEM_EVENT, seAllSystemsDisabled, 0);
  EXPECT_EQ(Lines(), lost);
  for (int pass = 0; pass < 3; ++pass) {
    Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
    Post(WM_SYSTEM_EVENT, seBeforeScanBattery, 0);
    Post(WM_SYSTEM_EVENT, seBeforeScanString, 0, plat::MakePayload(ref));
    EXPECT_EQ(Lines(), lost) << pass;
  }
  EXPECT_EQ(form_->StatusBar->Panel(0).Text, lost[0]);

  string->EnableAllCells();
  Post(WM_SYSTEM_EVENT, seCommsStringEnabled, 0, plat::MakePayload(ref));
  Post(WM_SYSTEM_EVENT, seAllSystemsRestored, 0);
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
  Post(WM_SYSTEM_EVENT, seBeforeScanBattery, 0);
  const auto back = Lines();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].rfind("System is NOT running @ ", 0), 0u) << back[1];  // nothing scans here
  EXPECT_EQ(back[2], "Scanning : Battery: Main UPS");
  EXPECT_EQ(forms_.Take().size(), 2u) << "the two notices";
}

// One battery on two control units: "Rack A" on unit 1, "Rack B" on unit 2, four cells each (the
// sample's first rows, the rest like them).
std::string TwoUnitConfig() {
  std::string text = ReadFile(qmtest::SourceDir() / "app/sample/batconfig.cfg");
  size_t end = 0;
  for (int line = 0; line < 3; ++line) end = text.find('\n', end) + 1;  // the header, unit 1, its clamp
  text.resize(end);
  text += "1,2,2,0,,C,,,,,,,,,,,,,,02.20,,,,,,,,,\r\n";
  for (int unit = 1; unit <= 2; ++unit)
    for (int ch = 1; ch <= 4; ++ch)
      text += plat::Format("1,2,%d,1,%d,Z,,,,,,,Main UPS,Rack %s,%d,1,%d,%d,,02.03,13.800,12.000,5.000,,,,,,\r\n", unit,
                           ch, std::string(unit == 1 ? "A" : "B"), ch, unit, ch);
  return text;
}

// One of two control units disabled by the system (its loop given up): the status bar and the
// status list's status line say which unit is not monitored, the list keeps "Ctrl - 2 disabled" with
// the time it came through the scan passes and a language switch, the alerts name the unit, and all
// of it goes once the unit's strings are enabled again. With every string lost the status says
// "inoperative" from the unit's notice on. (Before, the list lost the unit's line at the next pass,
// no alert said it, and the status said the run state: "active" while scanning, until the scan's own
// notice that every system was lost, 20 s later with one unit, and for good with two.)
TEST_F(MainFormTest, AUnitTheSystemDisabledStandsInTheWindowUntilItAnswersAgain) {
  scopedForms_.emplace(forms_);
  WriteSample(false);
  qmtest::WriteFile(home_ / "batconfig.cfg", TwoUnitConfig());
  ASSERT_TRUE(Start());
  forms_.Take();
  TQMSystem& system = form_->Control()->System();
  TBattery* battery = system.Batteries().Items(0);
  ASSERT_EQ(battery->StringCount(), 2);
  const auto lose = [&](int aString, bool aLost) {
    {
      TModelWriteGuard g;
      TBattery_string* string = battery->Strings(aString);
      if (aLost)
        string->disable_all_cells();
      else
        string->EnableAllCells();
      string->UpdateStatus();
      battery->CheckPresentStatus();
    }
    if (aLost)
      Post(WM_SYSTEM_EVENT, seCUDisabled, aString + 1);
    else
      Post(WM_SYSTEM_EVENT, seCommsStringEnabled, 0, plat::MakePayload(TModelRef{1, aString + 1, 0}));
  };
  const auto unitLines = [&] {
    std::vector<std::string> found;
    for (const std::string& line : Lines())
      if (line.find(" 2 d") != std::string::npos || line.find(" 1 d") != std::string::npos) found.push_back(line);
    return found;
  };
  const auto alertTexts = [&] {
    std::vector<std::string> texts;
    for (int i = 0; i < form_->AlertsPanel->AlertCount(); ++i)
      if (form_->AlertsPanel->Alerts(i)->Target().Kind == TAlertTarget::atControlUnit)
        texts.push_back(form_->AlertsPanel->Alerts(i)->GetText(true) + " / " + form_->AlertsPanel->Alerts(i)->GetActionText());
    return texts;
  };
  const std::string partly = "Quellmark system partly inoperative: CU 2 not monitored . . .";

  lose(1, true);
  EXPECT_EQ(form_->StatusText(), partly);
  ASSERT_EQ(unitLines().size(), 1u) << testing::PrintToString(Lines());
  const std::string line = unitLines()[0];
  ASSERT_TRUE(std::regex_match(line, std::regex("Ctrl - 2 disabled @ (\\d\\d:\\d\\d:\\d\\d)"))) << line;
  const std::string time = line.substr(line.size() - 8);
  EXPECT_EQ(alertTexts(), (std::vector<std::string>{"Control unit 2 not answering: its strings are not monitored / "}));
  // Scan passes start the list again: the status line, then the unit's line as it was.
  for (int pass = 0; pass < 2; ++pass) {
    Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
    EXPECT_EQ(Lines().front(), "Status : " + partly) << pass;
    EXPECT_EQ(unitLines(), std::vector<std::string>{line}) << pass;
  }
  // In French: the line with the same time, the status and the alert.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  EXPECT_EQ(unitLines(), std::vector<std::string>{"Contrôleur 2 désactivé @ " + time});
  EXPECT_EQ(form_->StatusText(), "Système Quellmark partiellement hors service : surveillance arrêtée sur l'UC 2 . . .");
  EXPECT_EQ(alertTexts(), (std::vector<std::string>{"L'unité de contrôle 2 ne répond pas : ses chaînes ne sont pas surveillées / "}));
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  EXPECT_EQ(unitLines(), std::vector<std::string>{line});

  // Unit 1 lost too: every string is, and the status says so at once.
  lose(0, true);
  EXPECT_EQ(form_->StatusText(), "Quellmark stopped, all systems inoperative");
  EXPECT_EQ(unitLines().size(), 2u) << testing::PrintToString(Lines());
  EXPECT_EQ(alertTexts().size(), 2u);

  // Both back: their lines and alerts go, and the status is the run's again.
  lose(0, false);
  lose(1, false);
  EXPECT_TRUE(unitLines().empty()) << testing::PrintToString(Lines());
  EXPECT_TRUE(alertTexts().empty());
  EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .");
  EXPECT_EQ(Lines().front(), "Status : Quellmark system is stopped . . .");
}

// A central server that cannot be reached, with nothing scanning: the first try is told as
// "connecting" then "disconnected", each later try as "connecting" with its failure untold. The
// status bar follows what the connection is (once a try failed it says "disconnected", not
// "connecting" for good) and the list takes a line only when the state told changes (before, a line
// at every try, every five seconds, in a list that no pass starts again while stopped).
TEST_F(MainFormTest, AnUnreachableServerLeavesTheStatusBarDisconnectedAndTheListOneLinePerChange) {
  WriteSample(false);
  Create();
  auto connectionLines = [&] {
    const auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("server") != std::string::npos; });
  };
  struct Step {
    const char* what;
    int64_t notice;  // -1: the timer's tick instead
    std::string status;
    long lines;
  } steps[] = {
      {"first try", csConnecting, "Connecting to server...", 1},
      {"its failure", csDisconnected, "Disconnected from server.", 2},
      {"second try", csConnecting, "Connecting to server...", 3},
      {"a tick after its untold failure", -1, "Disconnected from server.", 3},
      {"third try", csConnecting, "Disconnected from server.", 3},
      {"fourth try", csConnecting, "Disconnected from server.", 3},
      {"a tick", -1, "Disconnected from server.", 3},
      {"connected at last", csConnected, "Connected to server.", 4},
      {"a tick while connected", -1, "Connected to server.", 4},
  };
  ASSERT_NE(form_->Services().AppServer(), nullptr);
  ASSERT_EQ(form_->Services().AppServer()->GetConnectState(), csDisconnected);
  for (const Step& s : steps) {
    if (s.notice < 0)
      form_->ConnectStatusTimer->Tick();
    else
      Post(WM_APP_SERVER_STATE, 0, s.notice);
    EXPECT_EQ(form_->StatusText(), s.status) << s.what;
    EXPECT_EQ(connectionLines(), s.lines) << s.what;
  }
}

// The thermal pop-up belongs to the window, is centred on it, takes a higher state while it is
// open, closes when the system's warning is over, and is freed once closed: the next warning gets
// a new one.
TEST_F(MainFormTest, TheThermalPopUpIsTheWindowsAndGoesWhenItCloses) {
  TBattery_string* string = StartWithScriptedForms();
  ASSERT_NE(string, nullptr);
  const TModelRef ref{string->BatteryNo(), string->string_id(), 0};

  std::vector<TThermalState> states;
  bool closedByTheSystem = false;
  forms_.Play("TFormThermalAlert", [&](plat::TForm& aForm) {
    auto& popup = dynamic_cast<TFormThermalAlert&>(aForm);
    EXPECT_EQ(popup.Owner(), form_.get());
    EXPECT_EQ(popup.Position, plat::poOwnerFormCenter);
    states.push_back(popup.fState);
    Post(WM_STRING_THERMAL_STATE, trCutoff, 0, plat::MakePayload(ref));
    states.push_back(popup.fState);
    Post(WM_STRING_THERMAL_STATE, trWarn, 0, plat::MakePayload(ref));
    states.push_back(popup.fState);
    Post(WM_SYSTEM_THERMAL_STATE, trNotStarted, trWarn);
    closedByTheSystem = aForm.ModalResult() != plat::mrNone;
  });
  Post(WM_STRING_THERMAL_STATE, trWarn, 0, plat::MakePayload(ref));
  EXPECT_EQ(states, (std::vector<TThermalState>{trWarn, trCutoff, trCutoff}));
  EXPECT_TRUE(closedByTheSystem);
  // Closed: freed after its event, and a later warning shows a new pop-up.
  forms_.FreeReleased();
  forms_.Answer("TFormThermalAlert", plat::mrOk);
  Post(WM_STRING_THERMAL_STATE, trWarn, 0, plat::MakePayload(ref));
  const auto shown = forms_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].Caption, "Thermal runaway conditions detected");
  forms_.FreeReleased();
}

// A configuration that fails the check at start-up opens in the grid editor. What the operator
// saves there is written to "batconfig.cfg" at once (the editor's save applies the port of the
// first row to every row); "Yes" at the closing question ends the program without building
// anything, "No" goes on with the corrected grid.
TEST_F(MainFormTest, AConfigurationMendedAtStartUpIsWrittenAndQuittingThereEndsTheProgram) {
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "go on");
    form_.reset();
    std::filesystem::remove_all(home_.path());
    std::filesystem::create_directories(home_.path());
    WriteSample(true);
    // Row 6 holds a high voltage limit that is no number, row 7 another port.
    std::istringstream in(ReadFile(home_ / "batconfig.cfg"));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> cells;
      std::istringstream fields(line);
      for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
      while (cells.size() < 29) cells.emplace_back();
      rows.push_back(cells);
    }
    ASSERT_GT(rows.size(), 7u);
    rows[6][20] = "13.8x";
    rows[7][1] = "3";
    std::string text;
    for (const auto& r : rows) {
      for (size_t c = 0; c < r.size(); ++c) text += (c ? "," : "") + r[c];
      text += "\r\n";
    }
    qmtest::WriteFile(home_ / "batconfig.cfg", text);

    plat::ScriptedFormHost host;
    plat::ScopedFormHost scoped(host);
    host.Play("TFrm_readconfig", [](plat::TForm& aForm) {
      auto& editor = dynamic_cast<TFrm_readconfig&>(aForm);
      // What the view hands over of a cell typed into the failing cell it shows: the key, the
      // text, the key's release.
      EXPECT_EQ(editor.Row, 6);
      EXPECT_EQ(editor.Col, 20);
      uint16_t key = '1';
      editor.onKeyDownConfigGrid(&editor, key, 0);
      EXPECT_TRUE(editor.SetCellText(20, 6, "13.800"));
      editor.onKeyUpConfigGrid(&editor, key, 0);
      ASSERT_TRUE(editor.Save_config->Enabled);
      editor.Save_config->Click();
    });
    dialogs_.Answer(plat::mrYes);                         // correct the errors now
    dialogs_.Answer(quit ? plat::mrYes : plat::mrNo);     // quit the program now?
    Create();
    form_->Show();
    form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);

    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].text.find("Error(s) were found in the configuration grid."), std::string::npos);
    EXPECT_NE(shown[1].text.find("Do you want to quit the program now?"), std::string::npos);
    const std::string written = ReadFile(home_ / "batconfig.cfg");
    EXPECT_NE(written.find("13.800"), std::string::npos) << written;
    EXPECT_EQ(written.find("13.8x"), std::string::npos);
    EXPECT_EQ(written.find("\n1,3,"), std::string::npos) << "every row on the first row's port";
    const std::string log = LogText(home_.path());
    EXPECT_NE(log.find("Edited configuration file saved."), std::string::npos);
    EXPECT_EQ(form_->Terminated(), quit);
    EXPECT_EQ(form_->BatteryBuilt(), !quit);
    EXPECT_EQ(log.find("Application terminated") != std::string::npos, quit) << log;
    EXPECT_FALSE(plat::ApplicationTerminating());
  }
}

TEST_F(MainFormTest, RemoteCommandsRunInOrderInOneDrainUnderTheirUser) {
  WriteSample(false);
  Create();
  auto command = [](int aId, TRemoteCommandType aType, TRemoteCommand::TArg aArg) {
    auto c = std::make_unique<TRemoteCommand>();
    c->CommandId = aId;
    c->CommandType = aType;
    c->CommandEmail = "op" + std::to_string(aId) + "@example.com";
    c->Arg = std::move(aArg);
    return c;
  };
  TQMControl& control = *form_->Control();
  // The window announces itself as the queue's consumer when it creates the controller.
  using TPush = TLockedQueue<TRemoteCommandBase>::TPushResult;
  EXPECT_EQ(control.RemoteCommands().Push(command(1, cmdCancelZScan, {})), TPush::Queued);
  EXPECT_EQ(control.RemoteCommands().Push(command(2, cmdSetScanning, true)), TPush::Queued);  // before the model: refused
  EXPECT_EQ(control.RemoteCommands().Push(command(3, cmdUnknown, {})), TPush::Queued);
  Post(WM_REMOTE_COMMAND, 0, 0);
  Post(WM_REMOTE_COMMAND, 0, 0);  // finds the queue empty
  EXPECT_EQ(control.RemoteCommands().Count(), 0u);
  EXPECT_TRUE(control.Stopped());
  Log("after the commands");
  const std::string log = LogText(home_.path());
  const auto cancel = log.find("Remote command to cancel ohmic (Z) scan");
  const auto scanning = log.find("Remote command to change scanning state");
  const auto unknown = log.find("Unrecognized command received, ignoring.");
  ASSERT_NE(cancel, std::string::npos) << log;
  ASSERT_NE(scanning, std::string::npos);
  ASSERT_NE(unknown, std::string::npos);
  EXPECT_LT(cancel, scanning);
  EXPECT_LT(scanning, unknown);
  EXPECT_NE(log.find("op1@example.com"), std::string::npos) << "lines carry the command's user";
  const auto after = log.find("after the commands");
  const auto lineStart = log.rfind('\n', after);
  EXPECT_EQ(log.substr(lineStart, after - lineStart).find("@example.com"), std::string::npos)
      << "the remote user is cleared after the drain";
}

// A wall clock that moves on a millisecond at every reading, as a real one does between two
// readings of a program; otherwise a manual clock.
class CreepingClock final : public plat::IClock {
 public:
  explicit CreepingClock(TDateTime aLocal) { clock_.SetLocal(aLocal); }
  int64_t UnixMicros() const override {
    clock_.Advance(std::chrono::milliseconds(1));
    return clock_.UnixMicros();
  }
  int64_t MonotonicNanos() const override { return clock_.MonotonicNanos(); }
  void SleepFor(std::chrono::nanoseconds d) override { clock_.Advance(d); }

 private:
  mutable plat::ManualClock clock_;
};

// The status bar's last panel after each scan pass: the minutes to the next voltage scan while one
// is scheduled within the day, and nothing while the next is due, which with constant voltage
// scanning is at every pass (it said "0 min. to next voltage scan" for good: the controller's
// "due now" was read a moment after the window's now).
TEST_F(MainFormTest, TheStatusBarCountsTheMinutesToTheNextVoltageScanOnlyWhileOneIsScheduled) {
  WriteSample(false);
  Create();
  auto at = [](int aHour, int aMinute, int aSecond) { return plat::EncodeDateTime(2026, 3, 10, aHour, aMinute, aSecond, 0); };
  CreepingClock clock(at(10, 20, 30));
  plat::ScopedClock scoped(clock);
  struct Case {
    const char* what;
    uint8_t hours;
    TDateTime last;
    std::string panel;
  } cases[] = {
      {"hourly, the last at 10:20: the next at 11:00", 1, at(10, 20, 0), "39 min. to next voltage scan"},
      {"constant voltage scanning", 0, at(10, 20, 0), ""},
      {"six-hourly, the last at 06:05: the next at 12:00", 6, at(6, 5, 0), "99 min. to next voltage scan"},
      {"hourly, the last at 08:10: overdue", 1, at(8, 10, 0), ""},
  };
  for (const Case& c : cases) {
    form_->Control()->ApplyVScanInterval(c.hours);
    form_->Control()->SetLast_V_scan(c.last);
    for (int pass = 0; pass < 3; ++pass) {
      Post(WM_SYSTEM_EVENT, seAfterScanLoop, c.hours == 0 ? smVoltage : smBackground);
      EXPECT_EQ(form_->StatusBar->Panel(4).Text, c.panel) << c.what << ", pass " << pass;
    }
  }
}

TEST_F(MainFormTest, ResizesLayTheCellsOutOnceAfterTheLast) {
  WriteSample(false);
  Create();
  const int before = form_->CellLayoutCount();
  for (int i = 0; i < 50; ++i) form_->SetBounds(0, 0, 900 + i, 700);
  EXPECT_TRUE(form_->CellDrawTimer->Enabled());
  EXPECT_EQ(form_->CellLayoutCount(), before);
  form_->CellDrawTimer->Tick();
  EXPECT_EQ(form_->CellLayoutCount(), before + 1);
  EXPECT_FALSE(form_->CellDrawTimer->Enabled());
  // The status panels follow the width; the last takes the rest.
  int sum = 0;
  for (int p = 0; p < 5; ++p) sum += form_->StatusBar->Panel(p).Width;
  EXPECT_EQ(sum, form_->ClientWidth());
  EXPECT_EQ(form_->StatusBar->Panel(2).Width, 20);
}

}  // namespace

// The central-server dialog: made once, at the first show, through the window registry; every
// connection-state message reaches it, the queue length reaches nothing else.
TEST_F(MainFormTest, TheCentralServerDialogGetsEveryConnectionMessage) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost(host);
  WriteSample(false);
  Create();
  EXPECT_EQ(form_->RemoteConnectForm(), nullptr);
  EXPECT_EQ(form_->ConnectionHint(), "");
  form_->Show();
  TFrmRemoteConnect* dialog = form_->RemoteConnectForm();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->Visible());
  EXPECT_EQ(form_->ConnectionHint(), "Not connected.");
  const auto before = Lines();

  Post(WM_APP_SERVER_STATE, 1, 5);
  EXPECT_TRUE(dialog->lblQueueCount->Visible());
  EXPECT_EQ(dialog->lblQueueCount->Caption(), "5 events pending to send");
  EXPECT_EQ(Lines(), before) << "the queue length is the dialog's alone";
  Post(WM_APP_SERVER_STATE, 1, 1);
  EXPECT_FALSE(dialog->lblQueueCount->Visible());

  Post(WM_APP_SERVER_STATE, 0, csConnected);
  EXPECT_EQ(dialog->LocalState(), csConnected);
  EXPECT_EQ(dialog->lblProgress->Caption(), "Connected to server.");
  EXPECT_EQ(Lines().back(), "Connected to server.");

  // A later show keeps the dialog; a double-click on the connection panel shows it.
  form_->Hide();
  form_->Show();
  EXPECT_EQ(form_->RemoteConnectForm(), dialog);
  const int panel2 = form_->StatusBar->Panel(0).Width + form_->StatusBar->Panel(1).Width + 10;
  const bool runningTime = form_->DisplayRunningTime();
  form_->StatusBar->MouseDown(plat::mbLeft, plat::ssLeft | plat::ssDouble, panel2, 5);
  EXPECT_TRUE(dialog->Visible());
  EXPECT_EQ(host.Showing().back(), dialog);
  EXPECT_EQ(form_->DisplayRunningTime(), runningTime);
  EXPECT_EQ(form_->RemoteConnectForm(), dialog);
  form_.reset();
}

// A configured BMS port that cannot be opened: the link off with port 0 and the operator told; one
// that opens stays on with its port.
TEST_F(MainFormTest, ABusyBmsPortSwitchesTheBmsLinkOff) {
  int master = -1, slave = -1;
  char slaveName[128] = {};
  ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
  ::close(slave);
  struct Case {
    const char* name;
    std::filesystem::path target;
    bool box;
    uint8_t port;
  };
  const Case cases[] = {
      {"nothing behind the port", home_ / "nothing", true, 0},
      {"a terminal", slaveName, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / "dev");
    std::filesystem::remove(home_ / "quellmark.ini");
    std::filesystem::create_directories(home_ / "dev");
    std::filesystem::create_symlink(c.target, home_ / "dev" / "COM7");
    {
      plat::TRegistry registry(plat::RootKey::HKEY_LOCAL_MACHINE);
      ASSERT_TRUE(registry.OpenKey(TBms::kRegistryKey, true));
      registry.WriteString(TBms::kPortValue, "7");
    }
    WriteSample(false);
    Create();
    const auto shown = dialogs_.Take();
    const bool box =
        !shown.empty() && shown[0].text == "The selected BMS port is already in use. BMS interface is disabled.";
    EXPECT_EQ(box, c.box);
    if (box) {
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    }
    EXPECT_EQ(form_->Control()->Bms().enabled(), !c.box);
    EXPECT_EQ(form_->Control()->Bms().Comm_port(), c.port);
    form_.reset();
  }
  ::close(master);
}

// Load configuration asks whether to make the chosen file the default before anything changes, and
// the question says what that does: the string settings of the configuration in use go aside (and
// where) and what goes off with them, in the operator's language, with Cancel, which changes nothing.
// Yes makes the new grid, the old grid's backup and the settings file's move one set, and only then
// does the log say "User loaded ..." and "... saved as default". A backup the set cannot place (a
// folder in its way) changes nothing either. Before, the box came after batconfig.cfg was replaced
// and batconfig.xcfg moved aside, there was no way back, and the log said "User loaded" first.
TEST_F(MainFormTest, LoadConfigurationSaysWhatGoesOffBeforeAnythingChangesAndCancelChangesNothing) {
  TdmLang::CreateInstance();  // as the program has it before its window: the window follows its language
  WriteSample(true);
  ASSERT_TRUE(Start());
  const auto cfg = home_ / "batconfig.cfg", cfgBak = home_ / "batconfig.bak";
  const auto xcfg = home_ / "batconfig.xcfg", bak = home_ / "batconfig.xcfg.bak";
  const std::string installed = ReadFile(cfg);
  const std::string other = installed.substr(0, installed.find('\n', installed.find('\n') + 1) + 1);
  qmtest::WriteFile(home_ / "other.cfg", other);
  const std::string settings = "<system><battery number=\"1\"/></system>";
  struct Case {
    const char* name;
    int language;
    bool file;         // a settings file before the load
    bool stuckBackup;  // a folder where its backup goes
    int answer;        // to the question
    bool changed;
  };
  const Case cases[] = {
      {"no settings file, Yes", 1, false, false, plat::mrYes, true},
      {"settings file, Yes", 1, true, false, plat::mrYes, true},
      {"settings file, French, Yes", 2, true, false, plat::mrYes, true},
      {"settings file, Cancel", 1, true, false, plat::mrCancel, false},
      {"settings file, Japanese, Cancel", 5, true, false, plat::mrCancel, false},
      {"no settings file, Korean, Cancel", 4, false, false, plat::mrCancel, false},
      {"a folder in the way of the settings' backup", 1, true, true, plat::mrYes, false},
  };
  struct Restore {
    ~Restore() { TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1); }
  } restore;
  // Every name of the pair in the folder with its bytes.
  const auto folder = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(home_.path()))
      if (e.path().filename().string().find("batconfig") != std::string::npos)
        files[e.path().filename().string()] = e.is_regular_file() ? ReadFile(e.path()) : "(folder)";
    return files;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(c.language);
    const qmtest::LanguageLines texts(c.language, {});
    qmtest::WriteFile(cfg, installed);
    std::filesystem::remove(cfgBak);
    std::filesystem::remove_all(bak);
    std::filesystem::remove(xcfg);
    if (c.file) qmtest::WriteFile(xcfg, settings);
    if (c.stuckBackup) {
      std::filesystem::create_directories(bak);
      qmtest::WriteFile(bak / "keep", "x");
    }
    const auto before = folder();
    const size_t logged = LogText(home_.path()).size();
    dialogs_.Take();
    dialogs_.AnswerOpenFile((home_ / "other.cfg").string());
    dialogs_.Answer(c.answer);
    // The box that says where the settings went, and the restart question (No) come after.
    EXPECT_EQ(form_->LoadConfiguration(true, true), c.changed);
    const auto shown = dialogs_.Take();
    ASSERT_FALSE(shown.empty());
    std::string question = plat::Format(texts.Text("TFrmQMMain.IDS_20113"), std::string("other.cfg"));
    if (c.file)
      question += "\n\n" + plat::Format(texts.Text("TFrmQMMain.dlgStringSettingsMoved"), bak.string()) + "\n\n" +
                  texts.Text("TFrmQMMain.dlgStringSettingsOff");
    question += "\n\n" + texts.Text("TFrmQMMain.IDS_20114") + "\n\n" + texts.Text("TFrmQMMain.dlgLoadCancel");
    EXPECT_EQ(shown[0].text, question);
    EXPECT_EQ(shown[0].buttons, unsigned(plat::mbYesNoCancel));
    EXPECT_EQ(shown[0].type, c.file ? plat::TMsgDlgType::mtWarning : plat::TMsgDlgType::mtInformation);
    const std::string log = LogText(home_.path()).substr(logged);
    EXPECT_FALSE(std::filesystem::exists(ConfigSetRecord(home_.path())));
    if (!c.changed) {
      EXPECT_EQ(folder(), before);
      EXPECT_EQ(log.find("User loaded"), std::string::npos) << log;
      EXPECT_EQ(log.find((home_ / "other.cfg").string() + " saved as default configuration file"), std::string::npos)
          << log;
      continue;
    }
    EXPECT_EQ(ReadFile(cfg), other);
    EXPECT_EQ(ReadFile(cfgBak), installed);
    EXPECT_EQ(std::filesystem::exists(xcfg), false);
    EXPECT_EQ(std::filesystem::exists(bak), c.file);
    if (c.file) {
      EXPECT_EQ(ReadFile(bak), settings);
      ASSERT_EQ(shown.size(), 3u);
      EXPECT_EQ(shown[1].text, plat::Format(texts.Text("TFrmQMMain.dlgBackupXCFGSuccess"), bak.string()));
    }
    EXPECT_EQ(shown.back().buttons, unsigned(plat::mbYesNo));  // the restart
    const size_t loaded = log.find("User loaded " + (home_ / "other.cfg").string() + " as configuration file.");
    const size_t saved = log.find((home_ / "other.cfg").string() + " saved as default configuration file.");
    ASSERT_NE(loaded, std::string::npos) << log;
    ASSERT_NE(saved, std::string::npos) << log;
    EXPECT_LT(loaded, saved);
  }
}

// Load configuration's set (the new grid, the old grid's backup, the settings file's backup and its
// removal) cut short at each of its file calls, as a kill cuts it (every call from there on refused:
// a killed program makes none), then the next start: one whole set, old or new, and no other name of
// the pair. Before, the grid was replaced first and the settings file moved aside after, so a kill
// between the two left the new grid beside the old settings file.
TEST_F(MainFormTest, ALoadCutShortAtAnyFileCallLeavesOneWholeSet) {
  WriteSample(true);
  ASSERT_TRUE(Start());
  const auto cfg = home_ / "batconfig.cfg", cfgBak = home_ / "batconfig.bak";
  const auto xcfg = home_ / "batconfig.xcfg", bak = home_ / "batconfig.xcfg.bak";
  const std::string installed = ReadFile(cfg);
  const std::string other = installed.substr(0, installed.find('\n', installed.find('\n') + 1) + 1);
  qmtest::WriteFile(home_ / "other.cfg", other);
  const std::string settings = "<system><battery number=\"1\"/></system>";
  struct Cut {
    int at = 0, seen = 0;
    bool cut = false;
  };
  int cuts = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("cut at file call " + std::to_string(at));
    ASSERT_LT(at, 200);
    qmtest::WriteFile(cfg, installed);
    qmtest::WriteFile(xcfg, settings);
    std::filesystem::remove(cfgBak);
    std::filesystem::remove(bak);
    Cut cut{at};
    plat::SetFileCallHook(
        [](plat::FileCall, const char* aPath, void* aCut) {
          Cut& c = *static_cast<Cut*>(aCut);
          if (std::string(aPath).find("batconfig") == std::string::npos) return 0;
          if (++c.seen < c.at) return 0;
          c.cut = true;
          return EIO;
        },
        &cut);
    dialogs_.Take();
    dialogs_.AnswerOpenFile((home_ / "other.cfg").string());
    dialogs_.Answer(plat::mrYes);
    form_->LoadConfiguration(true, true);
    plat::SetFileCallHook(nullptr, nullptr);
    // The next start.
    RecoverConfigFiles(home_.path());
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_.path()))
      if (e.path().filename().string().find("batconfig") != std::string::npos) names.insert(e.path().filename().string());
    if (ReadFile(cfg) == other) {
      EXPECT_EQ(names, (std::set<std::string>{"batconfig.cfg", "batconfig.bak", "batconfig.xcfg.bak"}));
      EXPECT_EQ(ReadFile(cfgBak), installed);
      EXPECT_EQ(ReadFile(bak), settings);
    } else {
      EXPECT_EQ(names, (std::set<std::string>{"batconfig.cfg", "batconfig.xcfg"}));
      EXPECT_EQ(ReadFile(cfg), installed);
      EXPECT_EQ(ReadFile(xcfg), settings);
    }
    if (!cut.cut) {
      EXPECT_EQ(ReadFile(cfg), other);
      break;
    }
    ++cuts;
  }
  EXPECT_GT(cuts, 10);
}

// A key of "quellmark.ini" that the program cannot read (a switch spelled as none) takes its
// default, and the window's start builds the model and serves as without it: the box that comes
// after the start (the monitoring goes on behind it) names the key, its text and the default, and
// so do the status list, for the whole run, the log and api/v1/system. Before, the start said
// "nothing is monitored", built nothing, and the window then said only that it was inactive.
TEST_F(MainFormTest, ARefusedKeyOfTheSettingsFileTakesItsDefaultAndTheWindowSaysItWhileItMonitors) {
  mainstart::WriteSampleSettings(home_.path(), "[Modbus]\r\nEnabled=ja\r\n");
  std::filesystem::copy_file(SourceDir() / "app/sample/batconfig.cfg", home_ / "batconfig.cfg");
  Create();
  form_->Show();
  dialogs_.Take();
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  EXPECT_TRUE(form_->BatteryBuilt());
  EXPECT_FALSE(form_->Control()->IsModbusEnabled());
  const std::string header = "the settings file \"" + (home_ / "quellmark.ini").string() +
                             "\" holds settings that are refused: each takes the default named below and the "
                             "monitoring goes on; mend them in the file";
  const std::string line = "[Modbus] Enabled=ja is not a switch: it takes 1 or 0, yes or no, true or false, on or "
                           "off. Its default is used: off.";
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(shown[0].text, "At the start Quellmark found what follows (the log holds it too):\r\r" + header + "\r  " +
                               line + "\r");
  const auto standing = [&] {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), header) != lines.end() &&
           std::find(lines.begin(), lines.end(), "  " + line) != lines.end();
  };
  EXPECT_TRUE(standing());
  // Built without its automatic start (the sample's is off here): not a refused start.
  EXPECT_EQ(form_->StatusText(), "Quellmark system is inactive . . .");
  // A scan pass writes the list anew: the lines stay.
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
  EXPECT_TRUE(standing());
  EXPECT_EQ(form_->Control()->GetSimpleSystem(false)->refusedSettings, std::vector<std::string>{line});
  const std::string log = LogText(home_.path());
  EXPECT_NE(log.find("Error: " + header), std::string::npos) << log;
  EXPECT_NE(log.find("Error:   " + line), std::string::npos) << log;
  // The box comes once; the settings' rewrite keeps what the operator wrote.
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  EXPECT_TRUE(dialogs_.Take().empty());
  form_->Control()->write_ini_file();
  EXPECT_NE(ReadFile(home_ / "quellmark.ini").find("Enabled=ja\r\n"), std::string::npos);
}

// Per-string settings the reader does not take (as "BATCONFIG.XCFG": the name in another case is the
// file all the same): thermal protection switched on without its limits, which would detect nothing,
// refuses that string's settings, and a name the reader does not know is said. Neither stops the
// monitoring: the start builds the model with what the file holds that it can read, and says the
// rest in its box after the start, in the status list for the whole run, in the log and in
// api/v1/system. Before, any of them left nothing monitored.
TEST_F(MainFormTest, PerStringSettingsTheReaderDoesNotTakeAreSaidAndTheStartMonitors) {
  mainstart::WriteSampleSettings(home_.path());
  std::filesystem::copy_file(SourceDir() / "app/sample/batconfig.cfg", home_ / "batconfig.cfg");
  const std::string xcfg = "<system><battery number=\"1\"><string number=\"1\" note=\"east rack\">"
                           "<stringVoltage highLimit=\"57.7\"/><thermal enabled=\"yes\"/></string></battery></system>";
  qmtest::WriteFile(home_ / "BATCONFIG.XCFG", xcfg);
  Create();
  form_->Show();
  dialogs_.Take();
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  ASSERT_TRUE(form_->BatteryBuilt());
  const std::string upper = (home_ / "BATCONFIG.XCFG").string();
  const std::string header = "the per-string settings file \"" + upper +
                             "\" holds what follows, which the program does not take; it monitors with the rest of "
                             "what the file holds";
  const std::vector<std::string> said{
      "note of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on without "
      "it: string takes number, rechargeLimit, stringVoltage, rippleVoltage, thermal, in any letter case.",
      "thermal of battery 1 string 1 in the per-string settings is switched on without both limits "
      "(thermal.limits.voltage not set, thermal.limits.temperature not set): it would detect no thermal runaway, and "
      "the program takes none of that string's settings from the file."};
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(shown[0].text, "At the start Quellmark found what follows (the log holds it too):\r\r" + header + "\r  " +
                               said[0] + "\r  " + said[1] + "\r");
  // The string whose settings are refused takes none of them; the model is built and served.
  {
    TModelReadGuard g;
    const TBattery_string& s = *form_->Control()->System().Batteries().Items(0)->Strings(0);
    EXPECT_FALSE(s.ThermalEnabledSetting());
    EXPECT_EQ(s.StringVoltageAlarm().HighLimit(), 0);
  }
  EXPECT_NE(form_->StatusText(), "Not monitoring: settings were refused (the list below names them)");
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
  const std::vector<std::string> lines = Lines();
  for (const std::string& line : {header, "  " + said[0], "  " + said[1]})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  const std::string log = LogText(home_.path());
  for (const std::string& line : {header, said[0], said[1]}) EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(form_->Control()->GetSimpleSystem(false)->refusedSettings, said);
  EXPECT_EQ(ReadFile(home_ / "BATCONFIG.XCFG"), xcfg);
}

// A change of the two configuration files that the disk cut short: the second file could not be
// placed, and the record of the change could not be removed, so it stays for the next start, which
// puts the pair back as it was. The window's start says so in its box (after the start) and in its
// list for the whole run, as the log and the console do. Before, only the log and the console did.
TEST_F(MainFormTest, AHalfDoneChangePutBackAtTheStartIsSaidInTheWindow) {
  WriteSample(true);
  const std::string cfg = ReadFile(home_ / "batconfig.cfg");
  const std::string xcfg = "<system><battery number=\"1\"><string number=\"1\" rechargeLimit=\"12\"/></battery></system>";
  qmtest::WriteFile(home_ / "batconfig.xcfg", xcfg);
  {
    plat::FileSetWrite change(ConfigSetRecord(home_.path()));
    change.Stage(home_ / "batconfig.cfg", [](const std::filesystem::path& p) { qmtest::WriteFile(p, "new\r\n"); });
    change.Stage(home_ / "batconfig.xcfg", [](const std::filesystem::path& p) { qmtest::WriteFile(p, "<system/>"); });
    plat::SetFileCallHook(
        [](plat::FileCall aCall, const char* aPath, void*) {
          const std::string name = std::filesystem::path(aPath).filename().string();
          if (aCall == plat::FileCall::Rename && name == "batconfig.xcfg") return EIO;
          if (aCall == plat::FileCall::Unlink && name == ".batconfig.set") return EIO;
          return 0;
        },
        nullptr);
    EXPECT_FALSE(change.Commit());
    plat::SetFileCallHook(nullptr, nullptr);
  }
  ASSERT_TRUE(std::filesystem::exists(ConfigSetRecord(home_.path())));
  Create();
  EXPECT_FALSE(std::filesystem::exists(ConfigSetRecord(home_.path())));
  EXPECT_EQ(ReadFile(home_ / "batconfig.cfg"), cfg);
  EXPECT_EQ(ReadFile(home_ / "batconfig.xcfg"), xcfg);
  const std::string notice = "batconfig.cfg and batconfig.xcfg were left half written by a change that did not end";
  const auto said = [&](const std::string& aText) { return aText.find(notice) != std::string::npos; };
  const std::vector<std::string> atCreation = Lines();
  EXPECT_TRUE(std::any_of(atCreation.begin(), atCreation.end(), said));
  form_->Show();
  dialogs_.Take();
  form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
  EXPECT_TRUE(form_->BatteryBuilt());
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_TRUE(shown[0].text.starts_with("At the start Quellmark found what follows (the log holds it too):\r\r"))
      << shown[0].text;
  EXPECT_TRUE(said(shown[0].text)) << shown[0].text;
  Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), said));
}

// The per-string settings named "BATCONFIG.XCFG" are the strings' settings at the start.
TEST_F(MainFormTest, TheStartReadsTheStringSettingsWhateverTheCaseOfTheirName) {
  WriteSample(true);
  qmtest::WriteFile(home_ / "BATCONFIG.XCFG",
                    "<system><battery number=\"1\"><string number=\"1\" rechargeLimit=\"12\">"
                    "<stringVoltage lowLimit=\"52.8\" highLimit=\"57.6\"/><thermal enabled=\"1\">"
                    "<limits voltage=\"2.4\" temperature=\"50\"/></thermal></string></battery></system>");
  ASSERT_TRUE(Start());
  TBattery_string* s = form_->Control()->System().Batteries().Items(0)->Strings(0);
  TModelReadGuard g;
  EXPECT_DOUBLE_EQ(s->RechargeLimit(), 12);
  EXPECT_NEAR(s->StringVoltageAlarm().HighLimit(), 57.6, 1e-4);
  EXPECT_TRUE(s->ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(s->ThermalVLimit(), 2.4);
  EXPECT_DOUBLE_EQ(s->ThermalTLimit(), 50);
}

// An exit while the central server's connection attempt is under way (a server that takes the
// connection and never answers): refused with the seconds the attempt may still take, the
// settings written all the same, the connection left disabled.
TEST_F(MainFormTest, AnExitWhileTheCentralServerIsConnectingIsRefused) {
  QM_REQUIRE_TOOL("crudini");
  qmtest::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  WriteSample(true);
  const std::string ini = qmtest::ShellQuote((home_ / "quellmark.ini").string());
  for (const std::string& kv : {std::string("Host 127.0.0.1"), "Port " + std::to_string(listener.port()),
                                std::string("Enabled 1")})
    ASSERT_EQ(qmtest::Run("crudini --set " + ini + " CentralServer " + kv).exitCode, 0);
  ASSERT_TRUE(Start());
  TAppServerConnection* server = form_->Services().AppServer();
  ASSERT_NE(server, nullptr);
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (server->GetConnectState() != csConnecting && std::chrono::steady_clock::now() < end)
    form_->WindowQueue()->WaitAndProcess(5);
  ASSERT_EQ(server->GetConnectState(), csConnecting);
  dialogs_.Take();
  std::filesystem::remove(home_ / "quellmark.ini");

  form_->Close();
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("App server attempting to connect.  Please wait until timeout (up to ", 0), 0u)
      << shown[0].text;
  EXPECT_FALSE(form_->Terminated());
  EXPECT_FALSE(server->Enabled());
  EXPECT_TRUE(std::filesystem::exists(home_ / "quellmark.ini"));
  // The server goes: the attempt ends, and the window with it.
  listener.Close();
  form_.reset();
}

// A command that the central server relays runs on the main thread, and its answer goes back to the
// server as "evrk-command-result".
TEST_F(MainFormTest, ARelayedControlRequestIsAnsweredAsACommandResult) {
  ASSERT_TRUE(qmtest::CentralPeerInstalled()) << "node and the socket.io peer (npm ci) are needed";
  QM_REQUIRE_TOOL("crudini");
  qmtest::TempDir peerDir;
  const nlohmann::json requests = nlohmann::json::array(
      {{{"id", 7},
        {"url", "api/v1/control"},
        {"method", "POST"},
        {"contentType", "application/json"},
        {"data", R"({"id":7,"command":"cancelZScan","argType":"bool","arg":"1","user":{"email":"op@x"}})"}}});
  qmtest::CentralPeer peer(peerDir.path(), requests.dump());
  ASSERT_TRUE(peer.Start());
  WriteSample(true);
  const std::string ini = qmtest::ShellQuote((home_ / "quellmark.ini").string());
  const std::string settings[] = {"Host 127.0.0.1", "Port " + std::to_string(peer.port()), "Enabled 1",
                                  "RemoteControl 1"};
  for (const std::string& kv : settings)
    ASSERT_EQ(qmtest::Run("crudini --set " + ini + " CentralServer " + kv).exitCode, 0);
  ASSERT_TRUE(Start());
  const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (peer.Events("evrk-command-result").empty() && std::chrono::steady_clock::now() < end)
    form_->WindowQueue()->WaitAndProcess(5);
  const auto results = peer.Events("evrk-command-result");
  std::string seen;
  for (const auto& e : peer.Log()) seen += e.dump() + "\n";
  ASSERT_EQ(results.size(), 1u) << seen << LogText(home_.path());
  // The answer travels with its quotes escaped.
  std::string text = results[0]["args"][0].get<std::string>();
  for (size_t at; (at = text.find("\\\"")) != std::string::npos;) text.erase(at, 1);
  const nlohmann::json answer = nlohmann::json::parse(text);
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["success"], true);
}

// Everything the window's start says of the settings files, in each of the five languages: the
// refusals of quellmark.ini (a reason of every kind), the names that batconfig.xcfg holds and the
// reader does not know (said; the rest is read and the program monitors with it), and a change of
// the pair put back, named by what it changed, who asked for it and when. Every line of the status
// list, the status bar and the boxes is made of the language file's texts of the window's language
// and the data the files hold; after a language switch the standing lines follow. Before, these
// lines came in English whatever the language.
TEST_F(MainFormTest, TheStartsLinesOfTheSettingsFilesAreInTheWindowsLanguage) {
  TdmLang::CreateInstance();
  struct Restore {
    ~Restore() { TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1); }
  } restore;
  const std::string ini =
      "[Program settings]\r\nAuto start=0\r\nAudible alarm=y\r\nVoltage sensitivity=1\r\n"
      "Number of temperatures to average=500\r\nMinimum length of discharge (in Secs.)=1e9\r\n"
      "Resistance sensitivity=-3\r\nDays of daily data to keep=2.5\r\nRipple hysteresis(V)=abc\r\n"
      "[Scan frequency settings]\r\nVoltage=0\r\nResistance=24\r\n"
      "[Timeouts]\r\nILA=0\r\nRZD=999999\r\nAtexDelay=100000\r\n"
      "[Modbus]\r\nEnabled=ja\r\nSystem Unit ID=300\r\n[HTTP]\r\nPort=99999\r\n"
      "[Autoset]\r\nTimerSet=tomorrow\r\nAlarmPercent=150\r\nTimerInterval=0\r\n"
      "[Thermal]\r\nGuardPeriodMinutes=5000\r\n[CentralServer]\r\nQueueLimit=1e20\r\n";
  const std::string xcfg =
      "<system xmlns=\"urn:quellmark\"><battery number=\"1\"><string number=\"1\" note=\"east rack\" hysteresis=\"2\">"
      "<stringVoltage lowLimit=\"52.800\" highLimit=\"57.700\"/> east </string></battery>"
      "<battery number=\"2\"><string number=\"1\" rechargeLimit=\"abc\"/></battery></system>";
  // What the files hold and name, which every language shows as it stands.
  std::vector<std::string> data{(home_ / "quellmark.ini").string(), (home_ / "batconfig.xcfg").string(),
                                "batconfig.cfg", "batconfig.xcfg", "system.xmlns", "note", "hysteresis", "east",
                                "string", "number, rechargeLimit, stringVoltage, rippleVoltage, thermal", "system",
                                "battery",
                                "rechargeLimit", "abc", "Main UPS", "Rack A"};
  for (const std::string& line : {ini}) {
    std::istringstream lines(line);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.starts_with("[")) data.push_back(l.substr(1, l.size() - 2));
      if (const size_t eq = l.find('='); eq != std::string::npos) {
        data.push_back(l.substr(0, eq));
        data.push_back(l.substr(eq + 1));
      }
    }
  }
  for (int language = 1; language <= 5; ++language) {
    SCOPED_TRACE("language " + std::to_string(language));
    form_.reset();
    for (const char* name : {"batconfig.cfg", "batconfig.xcfg", "batconfig.bak", "batconfig.xcfg.bak"})
      std::filesystem::remove(home_ / name);
    std::filesystem::remove_all(home_ / "logfiles");
    qmtest::WriteFile(home_ / "quellmark.ini", ini);
    std::filesystem::copy_file(SourceDir() / "app/sample/batconfig.cfg", home_ / "batconfig.cfg");
    qmtest::WriteFile(home_ / "batconfig.xcfg", xcfg);
    // A change of the sample string's levels that a stop cut short between its two files.
    {
      plat::FileSetWrite change(ConfigSetRecord(home_.path()));
      change.Describe(DescribeConfigChange(TConfigChangeKind::StringLevels, {"Main UPS", "Rack A"}));
      change.Stage(home_ / "batconfig.cfg", [](const std::filesystem::path& p) { qmtest::WriteFile(p, "new\r\n"); });
      plat::SetFileCallHook(
          [](plat::FileCall aCall, const char* aPath, void*) {
            const std::string name = std::filesystem::path(aPath).filename().string();
            return aCall == plat::FileCall::Unlink && name == ".batconfig.set" ? EIO : 0;
          },
          nullptr);
      EXPECT_FALSE(change.Commit());
      plat::SetFileCallHook(nullptr, nullptr);
    }
    TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(language);
    dialogs_.Take();
    Create();
    form_->Show();
    form_->OnTimer_ConfigAndAutoStart(form_->AutoStartTimer);
    // The names it does not know stop nothing: the model is built with what the file holds.
    ASSERT_TRUE(form_->BatteryBuilt());
    {
      TModelReadGuard g;
      EXPECT_DOUBLE_EQ(form_->Control()->System().Batteries().Items(0)->Strings(0)->StringVoltageAlarm().HighLimit(), 57.7);
    }
    qmtest::LanguageLines texts(language, data);
    const std::string status = texts.Text("TFrmQMMain.IDS_20180");
    std::vector<std::string> shown = Lines();
    shown.push_back(form_->StatusText());
    shown.push_back(form_->InfoText());
    shown.push_back(form_->StatusBar->Panel(0).Text);
    const auto boxes = dialogs_.Take();
    ASSERT_FALSE(boxes.empty());
    for (const auto& box : boxes) {
      std::string text = box.text;
      std::replace(text.begin(), text.end(), '\r', '\n');
      std::istringstream lines(text);
      for (std::string l; std::getline(lines, l);)
        if (!l.empty()) shown.push_back(l);
    }
    const auto check = [&](const std::vector<std::string>& aLines) {
      int said = 0;
      for (std::string line : aLines) {
        if (line.empty()) continue;
        if (!status.empty() && line.starts_with(status)) line = line.substr(status.size());
        EXPECT_TRUE(texts.Matches(line)) << "not in the language file: " << line;
        ++said;
      }
      return said;
    };
    EXPECT_GT(check(shown), 20);
    // Each kind of line is there: a refusal of quellmark.ini, a name the reader does not know, the
    // change put back with who asked for it.
    const auto holds = [&](const std::string& aWhat) {
      return std::any_of(shown.begin(), shown.end(), [&](const std::string& l) { return l.find(aWhat) != std::string::npos; });
    };
    EXPECT_TRUE(holds("Audible alarm=y"));
    EXPECT_TRUE(holds("system.xmlns"));
    EXPECT_TRUE(holds("Rack A"));
    EXPECT_TRUE(holds(Said("strWhoRequest").In(language)));
    // A language switch: the standing lines follow at the list's next writing.
    const int next = language % 5 + 1;
    TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(next);
    Post(WM_SYSTEM_EVENT, seBeforeScanLoop, smVoltage);
    qmtest::LanguageLines after(next, data);
    const std::string nextStatus = after.Text("TFrmQMMain.IDS_20180");
    for (std::string line : Lines()) {
      if (line.starts_with(nextStatus)) line = line.substr(nextStatus.size());
      EXPECT_TRUE(after.Matches(line)) << "after the switch to " << next << ", not in its language: " << line;
    }
  }
}
