// The main window's event database reset and download on a real event store, checked with the
// sqlite3 tool; and the surveillance page's layout, interval and double-clicks.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <regex>

#include "control/tests/ScheduleTestSupport.h"
#include "ui/tests/MainServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;
using mainservicetest::MainWindowFixture;

class MainService : public MainWindowFixture {
 protected:
  // The database copies in a folder.
  static std::vector<fs::path> Copies(const fs::path& aFolder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(aFolder, ec))
      if (std::regex_match(e.path().filename().string(), std::regex(R"(quellmark_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.db3)")))
        out.push_back(e.path());
    return out;
  }
};

TEST_F(MainService, ARefusedResetAsksWhatItMustAndChangesNothing) {
  struct Case {
    const char* name;
    bool scanning;
    bool password;
    int warningAnswer;  // 0: no warning expected
    int passwordAsks;
    const char* firstBox;
  } cases[] = {
      {"while scanning", true, true, 0, 0, "This operation cannot run while Quellmark is scanning."},
      {"wrong password", false, false, 0, 1, nullptr},
      {"cancel at the warning", false, true, plat::mrCancel, 1, "Warning: this will reset your Quellmark database"},
  };
  Create();
  SaveAlarms(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQMControlSchedulePeer::SetScanState(Control(), c.scanning ? psRunning : psStopped);
    passwordGiven_ = c.password;
    passwordAsked_ = 0;
    if (c.warningAnswer) dialogs_.Answer(c.warningAnswer);
    form_->mnuResetDBClick(nullptr);
    EXPECT_EQ(passwordAsked_, c.passwordAsks);
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), c.firstBox ? 1u : 0u);
    if (c.firstBox) {
      EXPECT_NE(shown[0].text.find(c.firstBox), std::string::npos) << shown[0].text;
    }
    if (c.scanning) {
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    }
    EXPECT_FALSE(fs::exists(home_ / "backup"));
    EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "3");
  }
  TQMControlSchedulePeer::SetScanState(Control(), psStopped);
}

TEST_F(MainService, AResetKeepsTheOldRowsUnderBackupInTheProgramFolderAndStartsEmpty) {
  // The process works elsewhere: the copy must still land in the program folder.
  qmtest::TempDir elsewhere;
  const fs::path cwd = fs::current_path();
  fs::current_path(elsewhere.path());
  Create();
  SaveAlarms(4);
  dialogs_.Answer(plat::mrOk);
  form_->mnuResetDBClick(nullptr);
  fs::current_path(cwd);

  EXPECT_EQ(passwordAsked_, 1);
  EXPECT_EQ(passwordCaption_, "") << "the dialog's default caption";
  EXPECT_TRUE(Copies(elsewhere.path() / "backup").empty());
  const auto copies = Copies(home_ / "backup");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Sql(copies[0].string(), "pragma integrity_check"), "ok");
  EXPECT_EQ(Sql(copies[0].string(), "select count(*) from AlarmRecord"), "4");

  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].type, plat::TMsgDlgType::mtInformation);
  EXPECT_EQ(shown[1].text.substr(shown[1].text.find('\n') + 1), "backup/" + copies[0].filename().string());

  // The live store is empty and takes new alarms.
  EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "0");
  SaveAlarms(2);
  EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "2");
  EXPECT_EQ(Sql(copies[0].string(), "select count(*) from AlarmRecord"), "4");
}

TEST_F(MainService, AResetThatCannotCopyKeepsTheStoreAndSaysWhy) {
  Create();
  SaveAlarms(2);
  qmtest::WriteFile(home_ / "backup", "a file where the folder should be");
  dialogs_.Answer(plat::mrOk);
  form_->mnuResetDBClick(nullptr);
  const auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].type, plat::TMsgDlgType::mtError);
  EXPECT_EQ(shown[1].text.rfind("An error occurred while backing up your database, and so your database was not reset.\n\n", 0),
            0u)
      << shown[1].text;
  EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "2");
  SaveAlarms(1);
  EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "3") << "the store is open again";
}

TEST_F(MainService, ADownloadCopiesTheStoreAndRefusesTheLiveFileHoweverSpelled) {
  Create();
  SaveAlarms(5);

  // While scanning: the error box, no prompt.
  TQMControlSchedulePeer::SetScanState(Control(), psRunning);
  form_->mnuDownloadDBClick(nullptr);
  EXPECT_TRUE(dialogs_.TakeSavePrompts().empty());
  auto shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("cannot run while Quellmark is scanning"), std::string::npos);
  TQMControlSchedulePeer::SetScanState(Control(), psStopped);

  qmtest::TempDir out;
  const std::string copy = (out / "copy.db3").string();
  dialogs_.AnswerSaveFile(copy);
  form_->mnuDownloadDBClick(nullptr);
  const auto prompts = dialogs_.TakeSavePrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].title, "Save a copy of the database as...");
  EXPECT_EQ(prompts[0].filter, "Database files|*.db3");
  EXPECT_EQ(prompts[0].defaultExt, "db3");
  EXPECT_TRUE(std::regex_match(prompts[0].fileName, std::regex(R"(quellmark_.*\.db3)"))) << prompts[0].fileName;
  shown = dialogs_.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "A copy of your database was saved successfully.");
  EXPECT_EQ(Sql(copy, "pragma integrity_check"), "ok");
  EXPECT_EQ(Sql(copy, "select count(*) from AlarmRecord"), "5");
  EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "5") << "the store keeps its rows";

  // The live file by another road: through a folder and back, and through a link.
  fs::create_directory(home_ / "sub");
  fs::create_symlink(LiveFile(), home_ / "link.db3");
  for (const std::string& other : {(home_ / "sub" / ".." / "quellmark.db3").string(), (home_ / "link.db3").string()}) {
    SCOPED_TRACE(other);
    dialogs_.AnswerSaveFile(other);
    form_->mnuDownloadDBClick(nullptr);
    shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_EQ(shown[0].text.rfind("An error occurred while saving a copy of your database: ", 0), 0u) << shown[0].text;
    EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "5");
    SaveAlarms(0);
  }
  SaveAlarms(1);
  EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), "6");
}

// Another program holds the database, locked or in a transaction that has written into it, while
// the store's writer is idle: the reset and the download say in a box that the database is in use
// and change nothing (no copy, no backup, the old rows in place), with a line in the log and no
// report of a fault; the store stays open, alarms are recorded, and a new one lands once the other
// program is done. (Before, the window waited the engine's busy time-out of 5 s, copied the file
// whatever the other program did with it, said the copy was saved, wrote an exception report for
// the lock, and left the store closed.)
TEST_F(MainService, AResetOrADownloadWhileAnotherProgramHoldsTheDatabaseSaysItIsInUse) {
  Create();
  SaveAlarms(3);
  struct Case {
    const char* what;
    const char* hold;
  } holds[] = {
      {"an exclusive lock", "BEGIN EXCLUSIVE"},
      {"an exclusive transaction that has written into the file",
       "PRAGMA cache_size = 10; BEGIN EXCLUSIVE; CREATE TABLE Other(x); INSERT INTO Other WITH RECURSIVE "
       "c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) SELECT randomblob(1000) FROM c"},
  };
  qmtest::TempDir out;
  int alarms = 3;
  for (const Case& h : holds) {
    for (const bool download : {true, false}) {
      SCOPED_TRACE(std::string(h.what) + (download ? ", a download" : ", a reset"));
      // The writer is idle before the other program comes: the close of the last run, which the
      // window's creation queued, may still be landing (and would keep the other program's lock
      // from being taken).
      ASSERT_TRUE(Control().FlushStore());
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(LiveFile().c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, h.hold, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
      if (download) {
        dialogs_.AnswerSaveFile((out / "copy.db3").string());
        form_->mnuDownloadDBClick(nullptr);
      } else {
        dialogs_.Answer(plat::mrOk);
        form_->mnuResetDBClick(nullptr);
      }
      const auto shown = dialogs_.Take();
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().type, plat::TMsgDlgType::mtWarning);
      EXPECT_EQ(shown.back().text, form_->Text("dlgDBInUse"));
      EXPECT_EQ(Control().AlarmRecording(), TQMControl::TRecording::Recorded);
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
      EXPECT_FALSE(std::filesystem::exists(out / "copy.db3"));
      EXPECT_FALSE(std::filesystem::exists(home_ / "backup") && !Copies(home_ / "backup").empty());
      EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), std::to_string(alarms));
      SaveAlarms(1);
      EXPECT_EQ(Sql(LiveFile(), "select count(*) from AlarmRecord"), std::to_string(++alarms)) << "the store is open";
    }
  }
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(home_ / "logfiles")) log += qmtest::ReadFile(e.path());
  EXPECT_EQ(log.find("Exception"), std::string::npos) << log;
  EXPECT_NE(log.find("Event database copy refused: "), std::string::npos) << log;
  EXPECT_NE(log.find("Event database reset refused: "), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(home_ / "diagnostics.txt"));
}

TEST_F(MainService, TheSurveillancePageCentresTheIntervalUnderTheTitleAndPassesItOn) {
  Create();
  struct Case {
    int pageWidth;
  } cases[] = {{404}, {700}, {171}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageWidth);
    form_->tsSurveillance->SetBounds(8, 16, c.pageWidth, 128);
    const auto* title = form_->lblRecording;
    const auto* label = form_->lblMinimumRecordingPeriod;
    const auto* spin = form_->spinRecordingPeriod;
    const int expected = title->Left() + static_cast<int>(std::lround(title->Width() / 2.0 -
                                                                       (spin->Width() + label->Width() + 8) / 2.0));
    EXPECT_EQ(title->Width(), c.pageWidth) << "the title spans the page";
    EXPECT_EQ(label->Left(), expected);
    EXPECT_EQ(spin->Left(), expected + label->Width() + 8);
    EXPECT_EQ(label->Width(), 110);
    EXPECT_EQ(spin->Width(), 50);
    EXPECT_EQ(spin->Top(), 100);
  }

  struct Period {
    const char* text;
    int shown, period;
  } periods[] = {{"7", 7, 7}, {"-3", 0, 0}, {"0", 0, 0}};
  for (const Period& p : periods) {
    SCOPED_TRACE(p.text);
    form_->spinRecordingPeriod->SetText(p.text);
    form_->spinRecordingPeriodChange(form_->spinRecordingPeriod);
    EXPECT_EQ(form_->spinRecordingPeriod->Value(), p.shown);
    EXPECT_EQ(Control().MinRecordingPeriod(), p.period);
  }

  form_->lblRecordingError->SetCaption("CU 2 did not answer");
  form_->lblRecordingError->OnDblClick(form_->lblRecordingError);
  EXPECT_EQ(form_->lblRecordingError->Caption(), "");
  // The communication test is only asked for while a recording runs.
  form_->lblHWRead->OnDblClick(form_->lblHWRead);
  EXPECT_EQ(Control().RecordingTestState(), psStopped);
}

TEST_F(MainService, TheRecordingButtonAsksForAFileWhenNoRecordingRuns) {
  Create();
  form_->btnStopRecording->OnClick(form_->btnStopRecording);  // cancelled
  EXPECT_EQ(Control().RecordingState(), psStopped);
  const std::string file = (home_ / "night.QMD").string();
  dialogs_.AnswerSaveFile(file);
  form_->btnStopRecording->OnClick(form_->btnStopRecording);
  const auto prompts = dialogs_.TakeSavePrompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].title, "Recorded data filename");
  EXPECT_EQ(prompts[1].defaultExt, "QMD");
  EXPECT_EQ(Control().RecordingState(), psStartRequested);
  EXPECT_EQ(TQMControlSchedulePeer::RecordingFilename(Control()), file);
  EXPECT_TRUE(dialogs_.Take().empty());
}

}  // namespace
