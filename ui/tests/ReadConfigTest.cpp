// The configuration grid editor without its view: the grid check and its correction loop at
// start-up, the keyboard commands on a 10-row grid (row delete and insert, block copy, typing into
// a selection), the beeps of view mode, the header row and the texts a cell refuses, saving, the
// export of a grid with data sets (read back by Miller) and the questions on closing.

#include <filesystem>

#include "AutosetTestSupport.h"
#include "core/files/tests/GridTestData.h"
#include "core/model/Battery_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "ui/SettingsPasswordHook.h"
#include "ui/readconfig.h"

using autosettest::AutosetFixture;
using plat::TMsgDlgType;
namespace fs = std::filesystem;

namespace {

class ReadConfig : public AutosetFixture {
 protected:
  ReadConfig() {
    plat::SetDebugOutputSink([this](std::string_view line) {
      if (line == "MessageBeep(48)") ++beeps;
    });
  }
  ~ReadConfig() override {
    plat::SetDebugOutputSink({});
    SetSettingsPasswordCheck(nullptr);
  }
  void SetUp() override { Start(""); }

  // The editor on a grid of the header and rows 1..9 whose cells read "c<col>r<row>".
  std::unique_ptr<TFrm_readconfig> Editor(int aRows = 10) {
    auto form = std::make_unique<TFrm_readconfig>(nullptr);
    TQMDataGrid& g = form->configgrid();
    g.SetColCount(kConfigColCount);
    g.SetRowCount(aRows);
    for (int c = 0; c < kConfigColCount; ++c) g.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
    for (int r = 1; r < aRows; ++r)
      for (int c = 0; c < kConfigColCount; ++c) g.SetCells(c, r, "c" + std::to_string(c) + "r" + std::to_string(r));
    return form;
  }
  // Edit mode, as "Edit Config data" with a valid password gives it.
  void Unlock(TFrm_readconfig& f) {
    f.EditConfigdata1->Click();
    dialogs.Take();
  }
  void Key(TFrm_readconfig& f, uint16_t aKey, plat::TShiftState aShift = 0) {
    uint16_t k = aKey;
    f.onKeyDownConfigGrid(&f, k, aShift);
    f.onKeyUpConfigGrid(&f, k, aShift);
  }
  // Typed into the focused cell one character at a time, as the in-place editor hands it over.
  void Type(TFrm_readconfig& f, const std::string& aText) {
    std::string typed = f.configgrid().Cells(f.Col, f.Row);
    typed.clear();
    for (char ch : aText) {
      uint16_t k = static_cast<uint16_t>(ch);
      f.onKeyDownConfigGrid(&f, k, 0);
      typed += ch;
      f.SetCellText(f.Col, f.Row, typed);
      f.onKeyUpConfigGrid(&f, k, 0);
    }
  }
  std::string Column(TFrm_readconfig& f, int aCol) {
    std::string out;
    for (int r = 0; r < f.configgrid().RowCount(); ++r) out += (r ? "," : "") + f.configgrid().Cells(aCol, r);
    return out;
  }
  int beeps = 0;
};

TEST_F(ReadConfig, DeletingAndInsertingRows) {
  struct Case {
    const char* what;
    int top, bottom;
    uint16_t key;
    plat::TShiftState shift;
    std::string question;
    std::string column;  // column 0 afterwards
  } cases[] = {
      {"rows 3 and 4 deleted", 3, 4, vk::Delete, plat::ssCtrl, "Are you sure you want to delete these 2 lines?",
       "PC,c0r1,c0r2,c0r5,c0r6,c0r7,c0r8,c0r9"},
      {"rows 8 and 9 (through the last) deleted", 8, 9, vk::Delete, plat::ssCtrl,
       "Are you sure you want to delete these 2 lines?", "PC,c0r1,c0r2,c0r3,c0r4,c0r5,c0r6,c0r7"},
      {"one row deleted", 1, 1, vk::Delete, plat::ssCtrl, "Are you sure you want to delete this line?",
       "PC,c0r2,c0r3,c0r4,c0r5,c0r6,c0r7,c0r8,c0r9"},
      {"the header is never deleted", 0, 1, vk::Delete, plat::ssCtrl, "Are you sure you want to delete this line?",
       "PC,c0r2,c0r3,c0r4,c0r5,c0r6,c0r7,c0r8,c0r9"},
      {"a copy of row 4 inserted below it", 4, 4, vk::Insert, plat::ssShift, "Do you want to add a line here?",
       "PC,c0r1,c0r2,c0r3,c0r4,c0r4,c0r5,c0r6,c0r7,c0r8,c0r9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = Editor();
    Unlock(*f);
    f->SelectRange({0, c.top, 28, c.bottom}, 0, c.top);
    dialogs.Answer(plat::mrYes);
    Key(*f, c.key, c.shift);
    auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.question);
    EXPECT_EQ(shown[0].buttons, plat::mbYesNo);
    EXPECT_EQ(Column(*f, 0), c.column);
    EXPECT_EQ(f->configgrid().Cells(28, 1), c.column.substr(3, 5) == "c0r1," ? "c28r1" : "c28r2");
    EXPECT_TRUE(f->ConfigChanged());
  }
  // No: nothing changes; copy mode refuses deletes.
  auto f = Editor();
  Unlock(*f);
  f->SelectRange({0, 3, 28, 4}, 0, 3);
  dialogs.Answer(plat::mrNo);
  Key(*f, vk::Delete, plat::ssCtrl);
  EXPECT_EQ(f->configgrid().RowCount(), 10);
  Key(*f, vk::C, plat::ssCtrl);
  dialogs.Take();
  Key(*f, vk::Delete, plat::ssCtrl);
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "You cannot delete rows while in copy mode.\r(Press the Escape key to exit copy mode.)");
  EXPECT_EQ(shown[0].type, TMsgDlgType::mtError);
  EXPECT_EQ(f->configgrid().RowCount(), 10);
}

TEST_F(ReadConfig, BlockCopyFollowsTheSelectionAndPastesWhatItPasted) {
  auto f = Editor();
  Unlock(*f);
  f->SelectRange({20, 2, 21, 3}, 20, 2);
  Key(*f, vk::C, plat::ssCtrl);
  EXPECT_TRUE(f->BlockCopying());
  EXPECT_EQ(f->lblCopying->Caption(), "In copy mode. Press Escape to end copy mode.");
  EXPECT_EQ(f->lblShiftInsert->Caption(), "<Ctrl>-V or <Shift>-Insert to paste");

  // Pasting where it was copied from.
  Key(*f, vk::V, plat::ssCtrl);
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Cannot copy block onto itself.");

  f->SelectCell(25, 7);
  EXPECT_EQ(f->BlockDest(), (TGridRect{24, 6, 25, 7}));
  EXPECT_EQ(f->Selection, (TGridRect{24, 6, 25, 7}));
  Key(*f, vk::V, plat::ssCtrl);
  EXPECT_EQ(f->configgrid().Cells(24, 6), "c20r2");
  EXPECT_EQ(f->configgrid().Cells(25, 7), "c21r3");
  // The next paste copies the block just pasted (Shift+Insert in copy mode), shifted to stay in the grid.
  f->configgrid().SetCells(24, 6, "moved");
  f->SelectCell(28, 9);
  EXPECT_EQ(f->BlockDest(), (TGridRect{27, 8, 28, 9}));
  Key(*f, vk::Insert, plat::ssShift);
  EXPECT_EQ(f->configgrid().Cells(27, 8), "moved");
  EXPECT_EQ(f->configgrid().Cells(28, 9), "c21r3");
  // Overlapping blocks copy whole: rows 2..3 onto 3..4. Blocks stay right of the frozen columns.
  Key(*f, vk::Escape);
  f->SelectRange({7, 2, 7, 3}, 7, 2);
  Key(*f, vk::Insert, plat::ssCtrl);
  f->SelectCell(1, 4);
  EXPECT_EQ(f->BlockDest(), (TGridRect{5, 3, 5, 4}));
  f->SelectCell(7, 4);
  Key(*f, vk::V, plat::ssCtrl);
  EXPECT_EQ(Column(*f, 7).substr(0, 28), "TP,c7r1,c7r2,c7r2,c7r3,c7r5,");
  // Characters are swallowed in copy mode, and all but Ctrl+C and Ctrl+V beep.
  for (char32_t ch : {U'a', char32_t{3}, char32_t{22}}) {
    char32_t k = ch;
    f->onKeyPressConfigGrid(f.get(), k);
    EXPECT_EQ(k, 0u);
  }
  EXPECT_EQ(beeps, 1);
  Key(*f, vk::Escape);
  EXPECT_FALSE(f->BlockCopying());
  EXPECT_EQ(f->lblShiftInsert->Caption(), "<Ctrl>-C or <Ctrl>-Insert to copy");
  EXPECT_EQ(f->Selection, (TGridRect{f->Col, f->Row, f->Col, f->Row}));
}

TEST_F(ReadConfig, TypingFillsTheSelection) {
  struct Case {
    const char* what;
    TGridRect selection;
    std::vector<std::pair<int, int>> filled;
  } cases[] = {
      {"a column of five rows", {7, 2, 7, 6}, {{7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}}},
      {"a row of three columns", {7, 2, 9, 2}, {{7, 2}, {8, 2}, {9, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = Editor();
    Unlock(*f);
    f->SelectRange(c.selection, 7, 2);
    Type(*f, "3.9");
    for (auto [col, row] : c.filled) EXPECT_EQ(f->configgrid().Cells(col, row), "3.9") << col << "," << row;
    EXPECT_EQ(f->configgrid().Cells(7, 7), "c7r7");
    EXPECT_TRUE(f->ConfigChanged());
  }
}

TEST_F(ReadConfig, ViewModeBeepsAndCellsRefuseWhatTheGridCannotHold) {
  auto f = Editor();
  for (uint16_t key : {uint16_t{'5'}, vk::Delete, vk::C}) Key(*f, key);
  EXPECT_EQ(beeps, 3);
  for (uint16_t key : {vk::Down, uint16_t{0x25}, vk::Prior, vk::Shift, vk::Control}) Key(*f, key);
  EXPECT_EQ(beeps, 3);
  EXPECT_FALSE(f->SetCellText(3, 2, "x"));
  EXPECT_EQ(f->configgrid().Cells(3, 2), "c3r2");

  Unlock(*f);
  EXPECT_FALSE(f->SetCellText(3, 0, "Changed"));
  EXPECT_EQ(f->configgrid().Cells(3, 0), "DCM");
  for (const char* text : {"1,2", "a\"b", "a\nb", "a\rb"}) {
    EXPECT_FALSE(f->SetCellText(3, 2, text)) << text;
    EXPECT_EQ(f->configgrid().Cells(3, 2), "c3r2");
    auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "A cell cannot hold a comma, a double quote or a line break: the cell keeps its text.");
  }
  // A header focused: no copy of it is inserted.
  f->SelectCell(2, 0);
  Key(*f, vk::Insert, plat::ssShift);
  EXPECT_EQ(f->configgrid().RowCount(), 10);
  EXPECT_TRUE(dialogs.Take().empty());
}

TEST_F(ReadConfig, UnlockingAndTheGridViewCommands) {
  auto f = Editor();
  f->FormShow(nullptr);  // the controller's grid, read-only
  EXPECT_EQ(f->configgrid().RowCount(), control->Grid().RowCount());
  EXPECT_EQ(f->FixedCols, 6);
  EXPECT_FALSE(f->lblShiftInsert->Visible());

  std::vector<std::string> captions;
  SetSettingsPasswordCheck([&](const std::string& caption) {
    captions.push_back(caption);
    return false;
  });
  f->EditConfigdata1->Click();
  EXPECT_FALSE(f->Can_Edit());
  EXPECT_TRUE(f->PopupAttached);
  EXPECT_FALSE(f->Options & goEditing);
  EXPECT_EQ(captions, std::vector<std::string>{"Edit configuration - user check"});

  SetSettingsPasswordCheck([](const std::string&) { return true; });
  f->EditConfigdata1->Click();
  EXPECT_TRUE(f->Can_Edit());
  EXPECT_TRUE(f->EditConfigdata1->Checked);
  EXPECT_TRUE(f->Save_config->Enabled && f->Save_config_as->Enabled);
  EXPECT_EQ(f->FixedCols, 5);
  EXPECT_TRUE(f->Options & goEditing);
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.bak"), qmtest::ReadFile(home / "batconfig.cfg"));
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, " File : " + (home / "batconfig.bak").string() + " has been saved");
  EXPECT_NE(LogText().find("User editing configuration file."), std::string::npos);

  f->pmToggleHeadersClick(nullptr);
  EXPECT_EQ(f->FixedCols, 1);
  f->configgridMouseDown(nullptr, plat::mbLeft, plat::ssCtrl | plat::ssAlt | plat::ssLeft, 0, 0);
  EXPECT_EQ(f->FixedCols, 6);
  f->configgridMouseDown(nullptr, plat::mbLeft, plat::ssCtrl | plat::ssAlt | plat::ssShift | plat::ssLeft, 0, 0);
  EXPECT_EQ(f->FixedCols, 6);
  f->SelectCell(8, 3);
  f->pmSelectColClick(nullptr);
  EXPECT_EQ(f->Selection, (TGridRect{8, 1, 8, f->configgrid().RowCount() - 1}));
  f->SelectCell(2, 3);
  f->pmSelectColClick(nullptr);
  EXPECT_EQ(f->Selection, (TGridRect{2, 3, 2, 3}));
}

TEST_F(ReadConfig, SavingAppliesPortAndBatteryNamesThenHandsTheGridOver) {
  auto f = std::make_unique<TFrm_readconfig>(nullptr);
  f->FormShow(nullptr);
  Unlock(*f);
  TQMDataGrid& g = f->configgrid();
  g.SetCells(gridcol::PT, 1, "2");
  g.SetCells(gridcol::Battlbl, 2, "Hall 7");
  g.SetCells(gridcol::Battlbl, 3, "");
  int handed = 0;
  f->OnAfterEditConfig = [&](TQMDataGrid& aGrid) {
    ++handed;
    EXPECT_EQ(&aGrid, &g);
  };
  f->Save_config->Click();
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(Column(*f, gridcol::PT), "PT,2,2,2,2,2,2");
  EXPECT_EQ(Column(*f, gridcol::Battlbl), "Battlbl,,Hall 7,Hall 7,Hall 7,Hall 7,Hall 7");
  EXPECT_EQ(control->System().Batteries().Items(0)->battery_name(), "Battery: Hall 7");
  EXPECT_TRUE(f->ConfigSaved());
  EXPECT_FALSE(f->ConfigChanged());

  // A battery number the model does not have: a warning, and the save goes on.
  g.SetCells(gridcol::BatNo, 5, "2");
  g.SetCells(gridcol::Battlbl, 5, "Ghost");
  f->Save_config->Click();
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Error updating battery names. Check battery number\r\r&& battery label entries in configuration file.");
  EXPECT_EQ(handed, 2);
}

TEST_F(ReadConfig, SaveDataAsWritesEveryColumnOfEveryRow) {
  auto f = Editor(4);
  TQMDataGrid& g = f->configgrid();
  g.SetColCount(43);
  for (int c = 29; c < 43; ++c) g.SetCells(c, 0, "h" + std::to_string(c));
  g.SetCells(35, 2, "Bâtiment");
  const std::string file = (home / "export.csv").string();
  struct Case {
    bool utf8;
    const char* check;
  } cases[] = {{false, "iconv -f CP1252 -t UTF-8"}, {true, "cat"}};
  for (const Case& c : cases) {
    UTF8 = c.utf8;
    dialogs.AnswerSaveFile(file);
    f->Save_config_and_data->Click();
    auto prompts = dialogs.TakeSavePrompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "Save configuration file and data");
    EXPECT_EQ(prompts[0].filter, "Comma separated files (*.csv)|*.CSV");
    EXPECT_EQ(prompts[0].defaultExt, "CSV");
    EXPECT_EQ(qmtest::Run("mlr --icsv --implicit-csv-header --ojson put -q 'emit {\"n\": length($*)}' " +
                          qmtest::ShellQuote(file) + " | grep -c '\"n\": 43'")
                  .output,
              "4\n");
    EXPECT_NE(qmtest::Run(std::string(c.check) + " " + qmtest::ShellQuote(file)).output.find(",Bâtiment,"),
              std::string::npos);
    EXPECT_NE(qmtest::ReadFile(file).find("\r\n"), std::string::npos);
    auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "File : " + file + " has been saved ");
  }
  UTF8 = false;
}

TEST_F(ReadConfig, SaveConfigurationAsAsksBeforeOverwriting) {
  auto f = std::make_unique<TFrm_readconfig>(nullptr);
  f->FormShow(nullptr);
  const std::string file = (home / "copy.cfg").string();
  qmtest::WriteFile(file, "old");
  dialogs.AnswerSaveFile(file);
  dialogs.Answer(plat::mrCancel);
  f->Save_config_as->Click();
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "This file already exists !!\r Overwrite ?");
  EXPECT_EQ(shown[0].buttons, plat::mbYes | plat::mbCancel);
  EXPECT_EQ(shown[1].text, "File has not been saved . . .");
  EXPECT_EQ(qmtest::ReadFile(file), "old");
  dialogs.AnswerSaveFile(file);
  dialogs.Answer(plat::mrYes);
  f->Save_config_as->Click();
  EXPECT_EQ(qmtest::ReadFile(file), qmtest::ReadFile(home / "batconfig.cfg"));
  EXPECT_EQ(dialogs.TakeSavePrompts().back().filter, "Config files (*.cfg)|*.CFG|Comma separated files (*.csv)|*.CSV");
}

TEST_F(ReadConfig, ClosingAsksAboutInvalidCellsChangesAndRestart) {
  struct Case {
    const char* what;
    bool invalid, changed, saved;
    std::vector<int> answers;
    bool canClose;
    std::vector<std::string> asked;  // first lines
    bool terminates = false;
  } cases[] = {
      {"nothing to ask", false, false, false, {}, true, {}},
      {"invalid: Yes corrects", true, false, false, {plat::mrYes}, false, {"There seems to be a problem with the setup."}},
      {"invalid: No leaves", true, false, false, {plat::mrNo}, true, {"There seems to be a problem with the setup."}},
      {"changed: Cancel stays", false, true, false, {plat::mrCancel}, false, {"Changes not saved and will be lost on restart."}},
      {"changed: Yes saves, then restart? No", false, true, false, {plat::mrYes, plat::mrNo}, true,
       {"Changes not saved and will be lost on restart.",
        "Some configuration changes might not be effective until program is restarted."}},
      {"saved: Yes quits the program", false, false, true, {plat::mrYes}, true,
       {"Some configuration changes might not be effective until program is restarted."}, true},
      {"saved: Cancel stays", false, false, true, {plat::mrCancel}, false,
       {"Some configuration changes might not be effective until program is restarted."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = std::make_unique<TFrm_readconfig>(nullptr);
    f->FormShow(nullptr);
    Unlock(*f);
    int saves = 0, quits = 0;
    f->OnAfterEditConfig = [&](TQMDataGrid&) { ++saves; };
    TFrm_readconfig::TerminateApplication = [&] { ++quits; };
    if (c.invalid) f->configgrid().SetCells(gridcol::CU, 2, "x");
    if (c.changed) {
      f->SelectCell(gridcol::SP1, 2);
      Type(*f, "7");
    }
    if (c.saved) f->SaveConfiguration();
    dialogs.Take();
    for (int a : c.answers) dialogs.Answer(a);
    bool canClose = true;
    f->FormCloseQuery(nullptr, canClose);
    EXPECT_EQ(canClose, c.canClose);
    std::vector<std::string> asked;
    for (const auto& s : dialogs.Take()) asked.push_back(s.text.substr(0, s.text.find('\r')));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(quits, c.terminates ? 1 : 0);
    if (c.changed && c.answers[0] == plat::mrYes) {
      EXPECT_EQ(saves, 1);
    }
  }
  TFrm_readconfig::TerminateApplication = nullptr;
}

// A program folder that refuses files (here the backup's place taken by a folder, and a save whose
// write fails as a read-only folder makes it fail) is an operating condition: "Edit Config data"
// says that editing cannot start, naming the file and the reason, and leaves the editor in view
// mode; a save that fails says so and keeps the changes for a later save, the log saying what
// failed; leaving asks only about the changes not saved, and a save asked for on leaving that fails
// again keeps the editor open. Before, both raised to the crash reporter's box, the editor was left
// half in edit mode, and leaving asked whether to quit for changes that were never saved.
TEST_F(ReadConfig, AFolderThatRefusesFilesIsSaidAndTheEditorStaysAsItWas) {
  const fs::path backup = home / "batconfig.bak";
  fs::create_directories(backup / "in the way");
  auto f = std::make_unique<TFrm_readconfig>(nullptr);
  f->FormShow(nullptr);
  dialogs.Take();
  f->EditConfigdata1->Click();
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].text.starts_with("The configuration cannot be edited: its backup could not be written.\r\r"))
      << shown[0].text;
  EXPECT_NE(shown[0].text.find(backup.string()), std::string::npos) << shown[0].text;
  EXPECT_EQ(shown[0].type, TMsgDlgType::mtError);
  EXPECT_FALSE(f->Can_Edit());
  EXPECT_FALSE(f->Save_config->Enabled || f->Save_config_as->Enabled);
  EXPECT_FALSE(f->Options & goEditing);
  EXPECT_EQ(f->FixedCols, TFrm_readconfig::kViewFrozenCols);
  EXPECT_EQ(LogText().find("User editing configuration file."), std::string::npos);
  bool canClose = false;
  f->FormCloseQuery(nullptr, canClose);
  EXPECT_TRUE(canClose);
  EXPECT_TRUE(dialogs.Take().empty()) << "nothing to ask on leaving";

  fs::remove_all(backup);
  Unlock(*f);
  ASSERT_TRUE(f->Can_Edit());
  f->SelectCell(gridcol::SP1, 2);
  Type(*f, "7");
  int saves = 0;
  f->OnAfterEditConfig = [&](TQMDataGrid&) {
    ++saves;
    throw EGridFileError("Error writing grid file \"" + (home / "batconfig.cfg").string() + "\": Permission denied",
                         EACCES);
  };
  f->Save_config->Click();
  EXPECT_EQ(saves, 1);
  shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "The configuration has not been saved.\r\rError writing grid file \"" +
                               (home / "batconfig.cfg").string() + "\": Permission denied");
  EXPECT_FALSE(f->ConfigSaved());
  EXPECT_TRUE(f->ConfigChanged());
  EXPECT_EQ(LogText().find("Edited configuration file saved."), std::string::npos);
  EXPECT_NE(LogText().find("Edited configuration file not saved: Error writing grid file"), std::string::npos);
  // Leaving: Yes (save) fails again and the editor stays; No leaves without the restart question.
  dialogs.Answer(plat::mrYes);
  canClose = true;
  f->FormCloseQuery(nullptr, canClose);
  EXPECT_FALSE(canClose);
  dialogs.Take();
  dialogs.Answer(plat::mrNo);
  canClose = false;
  f->FormCloseQuery(nullptr, canClose);
  EXPECT_TRUE(canClose);
  shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].text.starts_with("Changes not saved and will be lost on restart.")) << shown[0].text;
}

TEST_F(ReadConfig, ValidateGrid) {
  struct Case {
    const char* what;
    std::function<void(TQMDataGrid&)> spoil;
    bool result;
    std::vector<std::string> messages;
    std::vector<std::string> summary;
  } cases[] = {
      {"a sound grid", nullptr, true, {}, {"System consists of 1 batteries.", "Battery 1 has 2 strings."}},
      {"no version column", [](TQMDataGrid& g) { g.SetCells(gridcol::Ver, 0, "Vers"); }, false,
       {"This battery configuration is not valid for this version\rof software and hardware.\r\rUse hardware detect to "
        "build a new updated file."},
       {}},
      // The cell check fails first: not corrected (the cautious answer), then the count fails.
      {"a string number that is no number", [](TQMDataGrid& g) { g.SetCells(gridcol::StrNo, 4, "two"); }, false,
       {"Error(s) were found in the configuration grid.\r\rColumn Str No, row 4: this value is not valid.\r\rDo you "
        "want to try to correct them now?",
        "Missing or non numeric data present in configuration\r\rfile ( String number column ) at row 4",
        "Missing hardware to battery string assignment data for\r\rbattery 1 in configuration file."},
       {"System consists of 1 batteries."}},
      {"a string number beyond a byte", [](TQMDataGrid& g) { g.SetCells(gridcol::StrNo, 5, "257"); }, false,
       {"Missing or non numeric data present in configuration\r\rfile ( String number column ) at row 5",
        "Missing hardware to battery string assignment data for\r\rbattery 1 in configuration file."},
       {"System consists of 1 batteries."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQMDataGrid grid;
    control->Grid().CopyTo(grid);
    if (c.spoil) c.spoil(grid);
    TFrm_readconfig f(nullptr);
    EXPECT_EQ(f.ValidateGrid(grid), c.result);
    std::vector<std::string> messages;
    for (const auto& s : dialogs.Take()) messages.push_back(s.text);
    EXPECT_EQ(messages, c.messages);
    std::vector<std::string> summary;
    for (int i = 0; i < f.Lstb_system_summary->Items().Count(); ++i) summary.push_back(f.Lstb_system_summary->Items().Get(i));
    EXPECT_EQ(summary, c.summary);
    EXPECT_EQ(f.FixedRows, 1);
    EXPECT_EQ(f.FixedCols, 6);
  }
}

// A limit cell outside the range of its level (the alarm-limit form's and the REST API's) is found,
// selected and named as any failing cell: at the start-up check, which asks for its correction and
// takes no grid with it, and at the editor's save, where the summary says the range, as the form
// does. A limit within its range passes as it stands. Before, any number passed: 1e300 V was loaded
// as an infinite limit whose alarm never fires; then the summary said only "this value is not
// valid".
TEST_F(ReadConfig, LimitsOutsideTheirRangeAreFoundSelectedAndNamed) {
  for (const auto& c : gridtest::kLimitCells) {
    const std::string column(ConfigColumnHeaders[c.col]);
    SCOPED_TRACE(column + " " + c.text);
    TQMDataGrid grid;
    control->Grid().CopyTo(grid);
    grid.SetCells(c.col, 3, c.text);
    // The start-up check: the correction is declined.
    {
      TFrm_readconfig f(nullptr);
      if (!c.valid) dialogs.Answer(plat::mrNo);
      EXPECT_EQ(f.ValidateGrid(grid), c.valid);
      const auto shown = dialogs.Take();
      if (c.valid) {
        EXPECT_TRUE(shown.empty());
      } else {
        ASSERT_FALSE(shown.empty());
        // The box names the cell, its text and its range.
        std::string typed = c.text;
        while (!typed.empty() && typed.back() == ' ') typed.pop_back();
        EXPECT_EQ(shown[0].text, "Error(s) were found in the configuration grid.\r\rColumn " + column + ", row 3: " +
                                     typed + " " + c.said + "\r\rDo you want to try to correct them now?");
      }
      // As it was, trimmed.
      std::string text = c.text;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      EXPECT_EQ(grid.Cells(c.col, 3), text);
    }
    if (c.valid) continue;
    // The editor's save: Yes (correct it) shows the cell, selected and named, and saves nothing.
    TFrm_readconfig f(nullptr);
    f.FormShow(nullptr);
    Unlock(f);
    grid.CopyTo(f.configgrid());
    int saves = 0;
    f.OnAfterEditConfig = [&](TQMDataGrid&) { ++saves; };
    dialogs.Answer(plat::mrYes);
    f.Save_config->Click();
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "There seems to be a problem with the setup.\rDo you want to correct the error before saving?");
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(f.Col, c.col);
    EXPECT_EQ(f.Row, 3);
    const plat::TStrings& summary = f.Lstb_system_summary->Items();
    std::string typed = c.text;
    while (!typed.empty() && typed.back() == ' ') typed.pop_back();
    const std::string said = "Column " + column + ", row 3: " + typed + " " + c.said;
    EXPECT_GE(summary.IndexOf(said), 0) << said << "\n" << (summary.Count() ? summary.Get(summary.Count() - 1) : "");
    // No (save it as it is) saves other cells that fail, never a limit: the refusal says its range.
    dialogs.Answer(plat::mrNo);
    f.Save_config->Click();
    const auto refused = dialogs.Take();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[1].text, said);
    EXPECT_EQ(saves, 0);
    f.Save_config_as->Click();
    EXPECT_EQ(dialogs.Take().size(), 2u);
  }
}

// The start-up check names the failing cells: the box the first ten, each with its text and why
// (a limit with its range), then how many more; the log and the console every one, as the headless
// start and Load configuration say them. Before, the box said only that errors were found, the log
// only "Critical Error: Configuration error in system initialization." and the console nothing.
TEST_F(ReadConfig, ValidateGridNamesEveryFailingCellInTheBoxTheLogAndTheConsole) {
  TQMDataGrid grid;
  control->Grid().CopyTo(grid);
  ASSERT_GE(grid.RowCount(), 7);
  // Thirteen failing cells: CU of row 1, HV and LV of rows 1 to 6.
  grid.SetCells(gridcol::CU, 1, "x");
  for (int r = 1; r <= 6; ++r) {
    grid.SetCells(gridcol::HV, r, "1e300");
    grid.SetCells(gridcol::LV, r, "13.8abc");
  }
  std::vector<std::string> named{"Column CU, row 1: this value is not valid."}, refusals{"CU of row 1 \"x\" is not valid."};
  for (int r = 1; r <= 6; ++r) {
    named.push_back(plat::Format("Column HV, row %d: 1e300 is out of range: it cannot be higher than 9999.", r));
    named.push_back(plat::Format("Column LV, row %d: 13.8abc is not a number.", r));
    refusals.push_back(plat::Format("HV of row %d 1E300 is out of range: it cannot be higher than 9999.", r));
    refusals.push_back(plat::Format("LV of row %d \"13.8abc\" is not a number.", r));
  }
  TFrm_readconfig f(nullptr);
  dialogs.Answer(plat::mrNo);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.ValidateGrid(grid));
  const std::string console = testing::internal::GetCapturedStderr();

  std::string box = "Error(s) were found in the configuration grid.\r\r";
  for (size_t i = 0; i < 10; ++i) box += named[i] + "\r";
  box += "... and 3 more cell(s) with errors.\r\rDo you want to try to correct them now?";
  const auto shown = dialogs.Take();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].text, box);
  const std::string log = LogText();
  EXPECT_NE(log.find("Critical Error: Configuration error in system initialization."), std::string::npos) << log;
  for (const std::string& refusal : refusals) {
    EXPECT_NE(log.find(refusal), std::string::npos) << refusal << "\n" << log;
    EXPECT_NE(console.find("quellmark:   " + refusal + "\n"), std::string::npos) << refusal << "\n" << console;
  }
  EXPECT_NE(console.find("quellmark: the configuration file "), std::string::npos) << console;
}

TEST_F(ReadConfig, ValidateGridLetsTheOperatorCorrectTheFailingCell) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scoped(host);
  TQMDataGrid grid;
  control->Grid().CopyTo(grid);
  grid.SetCells(gridcol::CU, 3, "x");

  // No: the grid stays as it is and is not initialised.
  {
    TFrm_readconfig f(nullptr);
    dialogs.Answer(plat::mrNo);
    EXPECT_FALSE(f.ValidateGrid(grid));
    EXPECT_EQ(dialogs.Take()[0].text,
              "Error(s) were found in the configuration grid.\r\rColumn CU, row 3: this value is not valid.\r\rDo you "
              "want to try to correct them now?");
    EXPECT_NE(LogText().find("Critical Error: Configuration error in system initialization."), std::string::npos)
        << LogText();
  }
  // Yes, but the password is refused: the loop ends.
  {
    SetSettingsPasswordCheck([](const std::string&) { return false; });
    TFrm_readconfig f(nullptr);
    dialogs.Answer(plat::mrYes);
    EXPECT_FALSE(f.ValidateGrid(grid));
    EXPECT_TRUE(host.Take().empty());
    SetSettingsPasswordCheck(nullptr);
  }
  // Yes: the editor opens on the failing cell, the operator corrects it, the check passes.
  {
    TFrm_readconfig f(nullptr);
    dialogs.Answer(plat::mrYes);
    host.Play("TFrm_readconfig", [](plat::TForm& form) {
      auto& e = static_cast<TFrm_readconfig&>(form);
      EXPECT_EQ(e.Col, gridcol::CU);
      EXPECT_EQ(e.Row, 3);
      EXPECT_TRUE(e.Options & goEditing);
      EXPECT_TRUE(e.SetCellText(e.Col, e.Row, "1"));
      e.SetModalResult(plat::mrOk);
    });
    EXPECT_TRUE(f.ValidateGrid(grid));
    EXPECT_TRUE(f.Initialised());
    EXPECT_EQ(grid.Cells(gridcol::CU, 3), "1");
  }
}

}  // namespace
