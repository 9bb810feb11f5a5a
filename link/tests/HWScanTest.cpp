// The hardware search form on an in-process loop: the simulator's engine answers every frame of a
// fake port, and the link's pacing and the form's pauses move a manual clock. Port check, saved
// trees, pauses, Save As, closing, diagnostics and texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/QMConfig.h"
#include "link/tests/HWScanTestSupport.h"
#include "link/tests/LinkFixture.h"
#include "platform/Format.h"
#include "platform/Forms.h"
#include "platform/Timers.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimEngine.h"

namespace fs = std::filesystem;

namespace {

// Two units answer here, the control unit and its DCM, with four channels each. Several tests
// count on that: 8 data rows, 9 with the header, and two RTU and two RVU frames in a search.
constexpr std::string_view kUnitWithZ = "[CU1]\nFirmware=01.01\nDCMs=1\n[CU1.DCM1]\nModel=dcm3\nFirmware=02.20\n";

// The tree of that installation in the form of the file on disk, so it can be compared as a whole
// with what the search and "Save As..." write.
const std::string kUnitWithZTree = hwscan::TreeFile(
    {"PC", "\tPort 2", "\t\tCtrl 1", "\t\t\tDCM 0 ( v01.01 )", "\t\t\t\tChan 1 ( Current & volt free )",
     "\t\t\t\tChan 2 ( Current & volt free )", "\t\t\t\tChan 3 ( Temperature & volt free )",
     "\t\t\t\tChan 4 ( Temperature & volt free )", "\t\t\tDCM 1 ( v02.20 )", "\t\t\t\tChan 1 ( V & IR )",
     "\t\t\t\tChan 2 ( V & IR )", "\t\t\t\tChan 3 ( V & IR )", "\t\t\t\tChan 4 ( V & IR )"});

// Puts the form on a fake port whose answers come from the simulator's engine within the same
// call, so there is no second process, and time moves only when the code under test or a read lets
// the manual clock move.
class THW_Scan_FormTest : public LinkFixture {
 protected:
  // Member initialisers run before this body, so the form has already been opened and its ports
  // checked while the fake port still had the responder it came with. Only frames sent from here
  // on reach the engine.
  THW_Scan_FormTest() {
    // Each read moves the manual clock by a millisecond. If reads took no time, a wait for a unit
    // that stays silent could see no time pass.
    port->readTime = std::chrono::milliseconds(1);
    port->responder = [this](const FakePort::Bytes& f) {
      // The engine takes exactly four bytes. A shorter frame is filled up with zeros and a longer
      // one is cut, so the copy cannot run past either end.
      std::array<uint8_t, 4> frame{};
      std::copy_n(f.begin(), std::min<size_t>(f.size(), 4), frame.begin());
      // Nanoseconds to microseconds: 25 ms on the clock is 25,000,000 ns and reaches the engine as
      // 25,000.
      const int64_t now = NowNanos() / 1000;
      qmsim::SimAnswer answer = engine.Handle(frame, now);
      // The engine is told of a reply only when there is one, and with the time at which the frame
      // came in, so the reply itself takes no time on the line.
      if (!answer.reply.empty()) engine.ReplySent(answer, now);
      return answer.reply;
    };
    Load(std::string(kUnitWithZ));
  }

  // Replaces the installation and does not add to it: after Load("") the loop has no unit left to
  // answer. Being a void function it may use ASSERT_TRUE, which the constructor calling it may
  // not.
  void Load(const std::string& aSections) {
    std::string err;
    ASSERT_TRUE(engine.Installation().Load(aSections, err)) << err;
  }

  // A search on port 2 of the loop.
  void Search() {
    // The tick stays after the search, so a test that wants port 2 left out of a later one has to
    // take it off itself.
    form->SetPortChecked(2, true);
    form->SearchBtnClick();
  }

  // The frames written with their command codes.
  std::vector<const FakePort::Sent*> Frames(uint8_t aCommand) const {
    // The pointers lead into port->sent and are good only until the next frame is written or the
    // list is cleared, as either can move or remove the entries.
    std::vector<const FakePort::Sent*> out;
    for (const auto& s : port->sent)
      if (!s.frame.empty() && s.frame[0] == aCommand) out.push_back(&s);
    return out;
  }

  // The order of declaration is the order of construction. The folder and the dialogs come before
  // the form that uses them, and the configuration before the form that is given its timeouts;
  // destruction runs the other way, form first.
  qmtest::TempDir work;
  hwscan::Environment env;
  qmsim::SimEngine engine;
  TQMConfig config{nullptr, work / "quellmark.ini"};
  std::unique_ptr<THW_Scan_Form> form = hwscan::OpenForm(work.path(), &config.Timeouts());
};

}  // namespace

TEST_F(THW_Scan_FormTest, ShowingAndThePortCheck) {
  // A map with entries limits the fake port to the ports listed; left empty it would open all 16.
  port->openable = {{2, true}, {5, true}};
  // A second form beside the one of the fixture. Current() names the one built last.
  THW_Scan_Form shown(work.path(), false, nullptr, false);
  EXPECT_EQ(THW_Scan_Form::Current(), &shown);
  // Showing only starts the timer. The tick is given by hand below, so the state before the port
  // check can be looked at first.
  shown.FormShow();
  EXPECT_TRUE(shown.PortCheckTimerEnabled());
  EXPECT_EQ(shown.HW_Grid().RowCount(), 1);
  EXPECT_EQ(shown.HW_Grid().ColCount(), 29);
  EXPECT_TRUE(shown.StatusLines().empty());
  for (int p = 1; p <= 16; ++p) EXPECT_FALSE(shown.PortBox(p).Enabled());
  shown.SetPortChecked(2, true);
  EXPECT_FALSE(shown.PortBox(2).Checked()) << "a disabled box cannot be ticked";

  // The handler stops its own timer, which is what makes the check run once.
  shown.PortCheckTimerTimer();
  EXPECT_FALSE(shown.PortCheckTimerEnabled());
  // Ports that do not open are not mentioned; they show only by their disabled boxes.
  EXPECT_EQ(shown.StatusLines(),
            (std::vector<std::string>{"Checking ports present...Please wait", "", "Port 2 present", "Port 5 present", "",
                                      "OK now select ports which system is to use",
                                      "and the maximum number of CUs per port", "then press Search", ""}));
  for (int p = 1; p <= 16; ++p) {
    EXPECT_EQ(shown.PortBox(p).Enabled(), p == 2 || p == 5) << p;
    EXPECT_EQ(shown.PortBox(p).Caption(), std::to_string(p));
  }
  EXPECT_EQ(shown.Panels()[2], "") << "no saved tree";
  EXPECT_EQ(shown.HW_Tree().Count(), 0);
}

TEST_F(THW_Scan_FormTest, ThePortCheckLoadsTheSavedTree) {
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    std::vector<std::string> nodes;  // texts in depth-first order
    const char* panel;
  } cases[] = {
      {"the search's own file", "HardwareTree.tvt", "PC\r\n\tPort 2\r\n\t\tCtrl 1\r\n",
       {"PC", "Port 2", "Ctrl 1"}, "System hardware tree load complete . . ."},
      {"found without regard to case, blanks as indentation", "hardwaretree.TVT", "PC\n Port 3\n",
       {"PC", "Port 3"}, "System hardware tree load complete . . ."},
      {"an empty file", "HARDWARETREE.tvt", "", {}, "System hardware tree load complete . . ."},
      {"a two-level jump: an empty tree, not a part of one", "hardwaretree.tvt", "PC\r\n\tPort 2\r\n\t\t\tDCM 0\r\n",
       {}, "System hardware tree file could not be read . . ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, because the file is found whatever the case of its name and one left
    // by an earlier case would be picked up.
    qmtest::TempDir dir;
    qmtest::WriteFile(dir / c.file, c.bytes);
    THW_Scan_Form shown(dir.path(), false, nullptr, false);
    // This node must be gone in all four cases, also when the file is empty or cannot be read, so
    // a tree on show is never a mix of old and loaded nodes.
    shown.HW_Tree().AddChild(nullptr, "left over");
    shown.FormShow();
    shown.PortCheckTimerTimer();
    std::vector<std::string> texts;
    // The nodes come parents first. In the last case the line at depth 3 under one at depth 1 has
    // no parent, and the two good lines before it must not remain either.
    for (const plat::TTreeNode* n : shown.HW_Tree().Nodes()) {
      texts.push_back(n->Text());
      EXPECT_TRUE(n->Expanded()) << n->Text();
    }
    EXPECT_EQ(texts, c.nodes);
    EXPECT_EQ(shown.Panels()[2], c.panel);
  }
}

TEST_F(THW_Scan_FormTest, TheSearchWritesOverTheTreeFileWhateverTheCaseOfItsName) {
  // Takes the tree file's place under another spelling, with contents the search cannot produce,
  // so that a file left untouched would show.
  qmtest::WriteFile(work / "hardwaretree.tvt", "PC\r\n\tPort 9\r\n");
  Search();
  EXPECT_EQ(qmtest::ReadFile(work / "hardwaretree.tvt"), kUnitWithZTree);
  // On a file system that tells upper and lower case apart, a second file could appear beside the
  // first, and the next port check would then have two to choose from.
  EXPECT_FALSE(fs::exists(work / "HardwareTree.tvt"));
  // Over: the bar no longer names the control unit and unit last asked.
  EXPECT_EQ(form->Panels(), (std::array<std::string, 3>{"", "", "System scan completed . . ."}));
  for (const plat::TTreeNode* n : form->HW_Tree().Nodes()) EXPECT_TRUE(n->Expanded()) << n->Text();
  const auto& status = form->StatusLines();
  // The lines before this one come from the port check, so the comparison starts at the first line
  // of the search.
  const auto ticked = std::find(status.begin(), status.end(), "2 is ticked");
  ASSERT_NE(ticked, status.end());
  EXPECT_EQ(std::vector<std::string>(ticked, status.end()),
            (std::vector<std::string>{"2 is ticked", "", "Scanning now...please wait...", "",
                                      "Scanning complete...thank you", ""}));
}

TEST_F(THW_Scan_FormTest, ATreeFileThatCannotBeWrittenIsReported) {
  // A folder under the file's name makes the write fail whatever rights the test runs with.
  fs::create_directories(work / "HardwareTree.tvt");
  Search();
  const auto& status = form->StatusLines();
  // The lines are reached by counting back from the end, which needs at least three of them.
  ASSERT_GE(status.size(), 3u);
  EXPECT_EQ(status[status.size() - 3], "Scanning complete...thank you");
  // rfind with position 0 tests for a prefix. What follows it is the reason for the failure, which
  // the test leaves open.
  EXPECT_EQ(status.back().rfind("The hardware tree could not be saved: ", 0), 0u) << status.back();
  EXPECT_TRUE(fs::is_directory(work / "HardwareTree.tvt"));
}

TEST_F(THW_Scan_FormTest, NoPortTicked) {
  form->SearchBtnClick();
  auto shown = env.dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "You have not selected a port to search\r\rfor Quellmark hardware on . . .");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(shown[0].buttons, plat::mbOK);
  // The tree has already been reset to its root when the missing tick is noticed, so the earlier
  // tree does not survive this warning, unlike a refused number of control units.
  EXPECT_EQ(form->HW_Tree().SaveToText(), "PC\r\n");
  auto status = form->StatusLines();
  EXPECT_EQ(std::vector<std::string>(status.end() - 3, status.end()),
            (std::vector<std::string>{"Scanning not successful due to", "Error: OK", ""}));
  // Nothing was searched, so there is nothing unsaved and the flag stays up; no tree file is
  // written either.
  EXPECT_TRUE(form->FConfig_saved);
  EXPECT_FALSE(fs::exists(work / "HardwareTree.tvt"));

  // After a failed search the result code of its last link call is what the next report names.
  Load("");
  // The loop is empty now, so this search fails with "No loop back" after its one SUA frame.
  Search();
  form->SetPortChecked(2, false);
  form->SearchBtnClick();
  status = form->StatusLines();
  // The search without a tick makes no link call of its own, so the report repeats the code left
  // by the failed one. The line is the last but one because a blank line closes the report.
  EXPECT_EQ(status.at(status.size() - 2), "Error: No loop back");
  EXPECT_EQ(Frames(dcmcmd::SUA).size(), 1u) << "the unticked port is not searched again";
}

// "Max CUs per port" takes a whole number from 1 to 31. Anything else is refused with a message
// naming the field and its range before the grid or the tree is emptied or a frame is sent: the
// search before it stays as it was, in the window and in "HardwareTree.tvt".
TEST_F(THW_Scan_FormTest, TheMaximumOfControlUnits) {
  // The limits 1 and 31 are both allowed, and blanks around the number do not count.
  for (const auto& [text, value] : {std::pair{"1", 1}, std::pair{" 3 ", 3}, std::pair{"31", 31}}) {
    form->SetMaxCUsText(text);
    EXPECT_EQ(form->MaxCUsValue(), value) << text;
  }
  Search();
  // Makes sure there is something to lose: the header and 8 rows, against which the refusals below
  // are compared.
  ASSERT_EQ(form->HW_Grid().RowCount(), 9);
  const auto rows = hwscan::GridRows(form->HW_Grid());
  const std::string tree = form->HW_Tree().SaveToText();
  const std::string treeFile = qmtest::ReadFile(work / "HardwareTree.tvt");
  const auto status = form->StatusLines();
  const auto panels = form->Panels();
  form->FConfig_saved = true;  // as after "Save As..."
  // Each entry with what the message quotes of it (without the blanks around it).
  for (const auto& [text, typed] : std::initializer_list<std::pair<const char*, const char*>>{
           {"abc", "abc"}, {"", ""}, {"  ", ""}, {"-1", "-1"}, {"0", "0"}, {"32", "32"}, {"999", "999"},
           {"99999999999", "99999999999"}, {"2.5", "2.5"}, {"1e1", "1e1"}, {"$1F", "$1F"}, {"3x", "3x"}}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    // Drops the frames of the search above, so that an empty list later speaks for this entry
    // alone.
    port->sent.clear();
    form->SetMaxCUsText(text);
    // The entries include one too large for a 32-bit int, which must be refused and not wrap
    // round, and notations that some parsers accept: "$1F" read as hexadecimal would be 31, and
    // "3x" starts with a valid number.
    EXPECT_FALSE(form->MaxCUsValue());
    form->SearchBtnClick();
    const auto shown = env.dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              std::string("Max CUs per port\rThe value you just entered (") + typed + ") is not a whole number from 1 to 31.");
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_TRUE(port->sent.empty());
    EXPECT_EQ(form->MaxCUsText(), text) << "the entry stays for the engineer to mend";
    // The whole entry is selected, so typing replaces it.
    EXPECT_EQ(form->MaxCUsEdit->SelLength(), static_cast<int>(std::string(text).size()));
    // From here on the state is compared with the copies taken after the good search. A check that
    // ran only after the grid, the tree or the flag had been reset would fail here.
    EXPECT_EQ(hwscan::GridRows(form->HW_Grid()), rows);
    EXPECT_EQ(form->HW_Tree().SaveToText(), tree);
    EXPECT_EQ(qmtest::ReadFile(work / "HardwareTree.tvt"), treeFile);
    EXPECT_EQ(form->StatusLines(), status);
    EXPECT_EQ(form->Panels(), panels);
    EXPECT_TRUE(form->FConfig_saved);
    EXPECT_FALSE(form->fScanInProgress);
  }
}

TEST_F(THW_Scan_FormTest, ThePauseBetweenTypeAndVersionFollowsTheScanSpeed) {
  EXPECT_TRUE(form->FastChecked());
  EXPECT_FALSE(form->SlowChecked());
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow" : "fast");
    if (slow) form->Slow1Click();
    else form->Fast1Click();
    EXPECT_EQ(form->SlowChecked(), slow);
    EXPECT_EQ(form->FastChecked(), !slow);
    // Without this the second pass would also count the frames of the first.
    port->sent.clear();
    Search();
    // One type and one version request for the control unit and one of each for its DCM. Both
    // lists are in the order sent, so equal indexes belong to the same unit.
    const auto rtu = Frames(dcmcmd::RTU), rvu = Frames(dcmcmd::RVU);
    ASSERT_EQ(rtu.size(), 2u);
    ASSERT_EQ(rvu.size(), 2u);
    for (size_t u = 0; u < 2; ++u) {
      // Nanoseconds to milliseconds: a gap of 25,000,000 comes out as 25. The times are those of
      // the manual clock, so the load on the machine does not change them.
      const double ms = static_cast<double>(rvu[u]->atNanos - rtu[u]->atNanos) / 1e6;
      EXPECT_GE(ms, slow ? 500.0 : 25.0) << "unit " << u;
      // The upper limit tells the two speeds apart; a fast scan using the slow pause would satisfy
      // the lower limit alone.
      if (!slow) {
        EXPECT_LT(ms, 500.0) << "unit " << u;
      }
    }
  }
}

TEST_F(THW_Scan_FormTest, SaveAsWritesTheGridAndTheTreeBesideIt) {
  Search();
  ASSERT_EQ(form->HW_Grid().RowCount(), 9);
  // An older tree file under the name the save will use; it has to be replaced.
  qmtest::WriteFile(work / "site.tvt", "old tree\r\n");
  env.dialogs.AnswerSaveFile((work / "site.cfg").string());
  form->SaveAs1Click();

  const auto prompts = env.dialogs.TakeSavePrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].title, "Save Hardware Configuration");
  EXPECT_EQ(prompts[0].initialDir, work.str());
  EXPECT_EQ(prompts[0].filter, "Config files (*.cfg)|*.CFG");
  EXPECT_EQ(prompts[0].defaultExt, "txt");
  EXPECT_EQ(prompts[0].fileName, "batconfig.cfg");

  // Miller reads the file as CSV with the 29 column names and the search's rows.
  QM_REQUIRE_TOOL("mlr");
  // The path goes through a shell, so it is quoted.
  const std::string file = qmtest::ShellQuote((work / "site.cfg").string());
  EXPECT_EQ(qmtest::Run("mlr --icsv --onidx count " + file).output, "8\n");
  // The header is joined with bars in the command below because the names printed by Miller would
  // otherwise be split again at the commas.
  std::string keys = hwscan::kHeader;
  for (char& ch : keys)
    if (ch == ',') ch = '|';
  EXPECT_EQ(qmtest::Run("mlr --icsv --onidx put -q 'NR == 1 {print joink($*, \"|\")}' " + file).output, keys + "\n");
  // Filtering on DCM 1 leaves the four Z channels, and the VT and ZI columns count along with the
  // channel.
  const auto volts = qmtest::Run("mlr --icsv --onidx --ofs , cut -o -f PT,CU,DCM,CH,TY,VT,ZI,Ver then filter '$DCM == 1' " + file);
  EXPECT_EQ(volts.output, "2,1,1,1,Z,1,1,02.20\n2,1,1,2,Z,2,2,02.20\n2,1,1,3,Z,3,3,02.20\n2,1,1,4,Z,4,4,02.20\n");

  EXPECT_EQ(qmtest::ReadFile(work / "site.tvt"), kUnitWithZTree);
  EXPECT_EQ(qmtest::ReadFile(work / "site.tvt"), qmtest::ReadFile(work / "HardwareTree.tvt"));
  const auto shown = env.dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  // The message names the path without its extension because it speaks for two files, site.cfg and
  // site.tvt.
  EXPECT_EQ(shown[0].text, " Files for: " + (work / "site").string() + " have been saved");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtInformation);
  EXPECT_TRUE(form->FConfig_saved);
  EXPECT_TRUE(form->FormCloseQuery());
  EXPECT_TRUE(env.dialogs.Take().empty()) << "saved: closing asks nothing";
}

TEST_F(THW_Scan_FormTest, SaveAsNamesTheTreeFileAfterTheChosenName) {
  Search();
  // A dot in a folder name must not be taken for the start of an extension: "sub.d/site" has to
  // give "sub.d/site.tvt".
  fs::create_directories(work / "sub.d");
  const struct {
    std::string chosen, config, tree, named;
  } cases[] = {
      {"site.cfg", "site.cfg", "site.tvt", "site"},
      {"site", "site", "site.tvt", "site"},
      {"my.site.CFG", "my.site.CFG", "my.site.tvt", "my.site"},
      {"sub.d/site", "sub.d/site", "sub.d/site.tvt", "sub.d/site"},
      {"tree.TVT", "tree.TVT", "tree.TVT.tvt", "tree"},
  };
  // The tree file swaps the extension of the chosen name for .tvt, except when that name already
  // ends so. "tree.TVT" is then the configuration itself, and the tree goes to "tree.TVT.tvt" so
  // that neither overwrites the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    env.dialogs.AnswerSaveFile((work / c.chosen).string());
    form->SaveAs1Click();
    EXPECT_EQ(qmtest::ReadFile(work / c.tree), kUnitWithZTree);
    // Checks that the configuration went under the chosen name, which matters most in the last
    // case, where the two files could be mixed up.
    EXPECT_EQ(qmtest::ReadFile(work / c.config).substr(0, hwscan::kHeader.size()), hwscan::kHeader);
    const auto shown = env.dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, " Files for: " + (work / c.named).string() + " have been saved");
  }
  // A relative name is taken in the working folder.
  env.dialogs.AnswerSaveFile("relative.cfg");
  form->SaveAs1Click();
  EXPECT_TRUE(fs::exists(work / "relative.cfg"));
  EXPECT_TRUE(fs::exists(work / "relative.tvt"));
  env.dialogs.Take();
}

TEST_F(THW_Scan_FormTest, AFailedSaveIsReportedAndNothingIsClaimed) {
  Search();
  // Folders under the names of the two files make each write fail in turn.
  fs::create_directories(work / "taken.cfg");
  fs::create_directories(work / "tree.tvt");
  const struct {
    const char* name;
    fs::path chosen;
    const char* reason;
  } cases[] = {
      {"a missing folder", work / "missing" / "site.cfg", "does not exist"},
      {"the configuration name is a folder", work / "taken.cfg", "taken.cfg"},
      {"the tree file's name is a folder", work / "tree.cfg", "tree.tvt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.dialogs.AnswerSaveFile(c.chosen.string());
    form->SaveAs1Click();
    const auto shown = env.dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_EQ(shown[0].text.rfind("The hardware configuration has not been saved: ", 0), 0u) << shown[0].text;
    // The reason has to point to what went wrong. In the third case it names tree.tvt, although
    // the engineer chose tree.cfg.
    EXPECT_NE(shown[0].text.find(c.reason), std::string::npos) << shown[0].text;
    // One file failing is enough to keep the flag down, so closing the window will still ask.
    EXPECT_FALSE(form->FConfig_saved);
  }
  // Saving does not create the folder it is missing.
  EXPECT_FALSE(fs::exists(work / "missing"));

  // Cancelled: nothing written, nothing shown.
  form->SaveAs1Click();
  EXPECT_TRUE(env.dialogs.Take().empty());
  EXPECT_FALSE(form->FConfig_saved);
}

TEST_F(THW_Scan_FormTest, NothingToSaveBeforeASearch) {
  form->SaveAs1Click();
  const auto shown = env.dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "There is no hardware data to save yet.");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  // The warning comes in place of the file dialog, not after it.
  EXPECT_TRUE(env.dialogs.TakeSavePrompts().empty());
}

// "Cancel", "File" > "Close" and the close box all ask the form's close query; a window shown
// without waiting then frees itself.
TEST_F(THW_Scan_FormTest, ClosingAsksOnlyForUnsavedRows) {
  // The host has to be in place before Show, which registers the window with it.
  plat::ScriptedFormHost host;
  plat::ScopedFormHost useHost(host);
  // Only the header row: nothing to lose.
  Load("[CU1]\nDCMs=0\n");
  Search();
  EXPECT_EQ(form->HW_Grid().RowCount(), 1);
  // The flag is down here, yet closing asks nothing, because the question also depends on there
  // being rows under the header.
  EXPECT_FALSE(form->FConfig_saved);
  // A window shown without waiting frees itself when closed, so the fixture has to give up its
  // ownership or the form would be deleted twice. The Search helper cannot be used after this, as
  // it works on the fixture's form.
  THW_Scan_Form* shown = form.release();
  shown->Show();
  ASSERT_EQ(host.Showing(), std::vector<plat::TForm*>{shown});
  shown->CancelBtnClick();
  EXPECT_TRUE(env.dialogs.Take().empty());
  EXPECT_TRUE(host.Showing().empty());
  // The timer was started by Show and never ticked; closing has to stop it so that no port check
  // runs for a closed window.
  EXPECT_FALSE(shown->PortCheckTimerEnabled());
  // Closing only marks the form for release. It is deleted here, so the pointer must not be used
  // afterwards.
  host.FreeReleased();
  EXPECT_EQ(THW_Scan_Form::Current(), nullptr) << "freed when closed";

  // Rows of a search: No keeps the window, Yes closes it; every way of closing asks.
  Load(std::string(kUnitWithZ));
  shown = new THW_Scan_Form(work.path(), false, nullptr, false);
  shown->Show();
  shown->PortCheckTimerTimer();
  shown->SetPortChecked(2, true);
  shown->SearchBtnClick();
  const std::string question =
      "Hardware configuration settings have not been saved.\rSave these settings if you are building a new "
      "configuration file.\r\rDo you wish to exit without saving?";
  // A No must leave things as they were, so that the next attempt asks again; the first handler is
  // repeated at the end for that.
  for (auto close : {&THW_Scan_Form::Close1Click, &THW_Scan_Form::CancelBtnClick, &THW_Scan_Form::Close1Click}) {
    env.dialogs.Answer(plat::mrNo);
    (shown->*close)();
    EXPECT_EQ(host.Showing(), std::vector<plat::TForm*>{shown});
    auto asked = env.dialogs.Take();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, question);
    EXPECT_EQ(asked[0].type, plat::TMsgDlgType::mtWarning);
    EXPECT_EQ(asked[0].buttons, plat::mbYesNo);
  }
  env.dialogs.Answer(plat::mrNo);
  shown->Close();  // the close box
  EXPECT_EQ(host.Showing(), std::vector<plat::TForm*>{shown});
  env.dialogs.Answer(plat::mrYes);
  shown->Close();
  EXPECT_TRUE(host.Showing().empty());
  // One question for the No and one for the Yes.
  EXPECT_EQ(env.dialogs.Take().size(), 2u);

  // The process-wide reference goes with the window.
  EXPECT_EQ(THW_Scan_Form::Current(), shown);
  host.FreeReleased();
  EXPECT_EQ(THW_Scan_Form::Current(), nullptr);
}

// The main window opens the form through the form host under its class name, modally: showing
// starts the one-second port check on the form's timer, which runs once.
TEST_F(THW_Scan_FormTest, ShownModallyThroughTheFormHost) {
  port->openable = {{2, true}};
  // Runs on the fixture's clock and has to exist before the form is shown, because showing starts
  // the timer.
  plat::ManualTimers timers(clock_);
  plat::ScriptedFormHost host;
  plat::ScopedFormHost useHost(host);
  THW_Scan_Form shown(work.path(), false, nullptr, false);
  // Rows left from before; showing must cut the grid back to the header.
  shown.HW_Grid().SetRowCount(5);
  size_t ticksBefore = 0, ticksAfter = 0;
  std::vector<bool> enabledBefore, enabledAfter;
  // ShowModal does not return until the window is closed, so what happens inside has to be handed
  // over beforehand. The script ends with Cancel, which gives the result mrCancel.
  host.Play("THW_Scan_Form", [&](plat::TForm& f) {
    auto& form = dynamic_cast<THW_Scan_Form&>(f);
    EXPECT_TRUE(form.PortCheckTimerEnabled());
    EXPECT_EQ(form.HW_Grid().RowCount(), 1);
    // One millisecond short of the interval nothing may run, and the next one completes the 1000
    // and gives the single tick.
    ticksBefore = timers.Advance(std::chrono::milliseconds(999));
    for (int p = 1; p <= 3; ++p) enabledBefore.push_back(form.PortBox(p).Enabled());
    ticksAfter = timers.Advance(std::chrono::milliseconds(1));
    for (int p = 1; p <= 3; ++p) enabledAfter.push_back(form.PortBox(p).Enabled());
    EXPECT_FALSE(form.PortCheckTimerEnabled());
    EXPECT_EQ(timers.Advance(std::chrono::milliseconds(5000)), 0u) << "the check runs once";
    form.CancelBtnClick();
  });
  EXPECT_EQ(shown.ShowModal(), plat::mrCancel);
  EXPECT_EQ(ticksBefore, 0u);
  EXPECT_EQ(ticksAfter, 1u);
  EXPECT_EQ(enabledBefore, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(enabledAfter, (std::vector<bool>{false, true, false}));
  const auto runs = host.Take();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ClassName, "THW_Scan_Form");
  EXPECT_EQ(runs[0].Caption, "Hardware Scan");
  EXPECT_TRUE(runs[0].Modal);
  // Unlike a window shown without waiting, this one is still there after closing and goes at the
  // end of the test.
  EXPECT_EQ(THW_Scan_Form::Current(), &shown) << "a modal run's opener frees the form";
}

TEST_F(THW_Scan_FormTest, StartDiagnosticsOpensTheWindowOfTheFactory) {
  // Counts its showings in a variable of the test, because the window itself is gone by the time
  // the count is read.
  struct Window : IDiagnosticsWindow {
    explicit Window(int& shows) : shows_(shows) {}
    int ShowModal() override { return ++shows_; }
    int& shows_;
  };
  int created = 0, shows = 0;
  bool reverse = false, atex = false;
  TTimeoutsConfig* timeouts = nullptr;
  form->StartDiagnostics1Click();  // no factory: nothing to open
  // The lambda refers to local variables of this test, so the factory is taken out again at the
  // end before they go.
  SetDiagnosticsWindowFactory([&](bool aReverse, bool aAtex, TTimeoutsConfig* aTimeouts) {
    ++created;
    reverse = aReverse, atex = aAtex, timeouts = aTimeouts;
    return std::make_unique<Window>(shows);
  });
  // The values differ from those of the other forms here, so the factory shows that the form
  // passes on its own settings and the very same timeouts object.
  THW_Scan_Form atexForm(work.path(), true, &config.Timeouts(), true);
  atexForm.StartDiagnostics1Click();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(reverse);
  EXPECT_TRUE(atex);
  EXPECT_EQ(timeouts, &config.Timeouts());
  atexForm.StartDiagnostics1Click();
  // A second click builds a new window and does not bring back the first.
  EXPECT_EQ(created, 2) << "the window freed itself when it closed";

  // Set by hand in place of a running search. The request must be refused before the factory is
  // called, so the count stays at 2.
  atexForm.fScanInProgress = true;
  atexForm.StartDiagnostics1Click();
  EXPECT_EQ(created, 2);
  const auto shown = env.dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Diagnostics cannot be run while scanning hardware.");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
  SetDiagnosticsWindowFactory(nullptr);
}

TEST_F(THW_Scan_FormTest, EveryTextIsInTheLanguageData) {
  for (const THWScanText& t : THW_Scan_Form::Texts()) {
    std::string text;
    // The English text kept in the form and the one in the language data are two copies, and this
    // fails when only one of them is changed.
    GetLangText(t.Key, true, text);
    EXPECT_EQ(text, t.English) << t.Key;
  }
  EXPECT_EQ(form->Caption(), "Hardware Scan");
  EXPECT_EQ(form->MenuCaptions(),
            (std::vector<std::vector<std::string>>{
                {"File", "Save As...", "Close"}, {"Scan speed", "Fast", "Slow"}, {"Diagnostics", "Start Diagnostics"}}));
  EXPECT_EQ(THW_Scan_Form::PanelWidths, (std::array<int, 3>{150, 100, 50}));
}
