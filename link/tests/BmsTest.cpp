// The BMS status link without an open line: flags, status byte, answers and their log rule, the
// port number in the registry, and the port selection dialog over dev/COMn links.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/dmLanguage.h"
#include "link/Commportdlg.h"
#include "link/UBms.h"
#include "link/tests/BmsFixture.h"
#include "platform/Forms.h"
#include "platform/serial/SerialPort.h"
#include "platform/serial/tests/PtyPair.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"

namespace {

using TBmsTest = BmsFixture;

}  // namespace

// Walks one TBms through sixteen set_data calls and reads the state back as text, as a byte and
// flag by flag. The text holds seven characters, the summary first, and the status byte is that
// text read as a binary number: "1100010" is 64 + 32 + 2 = 0x62.
TEST_F(TBmsTest, FlagsSummaryAndStatusByte) {
  TBms bms;
  EXPECT_EQ(bms.DataString(), "1000010");
  EXPECT_EQ(bms.SystemStatus(), 0x42);
  // The rows build on each other: each one states the flags after its own change on top of the
  // earlier ones. Moving or removing a row changes what the later rows must expect. The first row
  // keeps the gen flag that a new link starts with, the second clears it.
  struct Step {
    TBms_alarm alarm;
    bool active;
    const char* flags;
    uint8_t status;
  } steps[] = {
      {v_alarm, true, "1100010", 0x62},   {gen_alarm, false, "1100000", 0x60},
      {v_alarm, false, "0000000", 0x00},  {z_alarm, true, "1010000", 0x50},
      {i_alarm, true, "1011000", 0x58},   {t_alarm, true, "1011100", 0x5C},
      {com_alarm, true, "1011101", 0x5D}, {gen_alarm, true, "1011111", 0x5F},
      {z_alarm, false, "1001111", 0x4F},  {i_alarm, false, "1000111", 0x47},
      {t_alarm, false, "1000011", 0x43},  {com_alarm, false, "1000010", 0x42},
      {gen_alarm, false, "0000000", 0x00},
      // The summary is derived: setting it directly changes nothing.
      {sys_alarm, true, "0000000", 0x00}, {t_alarm, true, "1000100", 0x44},
      {sys_alarm, false, "1000100", 0x44},
  };
  for (const auto& s : steps) {
    bms.set_data(s.alarm, s.active);
    EXPECT_EQ(bms.DataString(), s.flags) << s.alarm << " " << s.active;
    EXPECT_EQ(bms.SystemStatus(), s.status) << s.flags;
    const std::string f = s.flags;
    // The order here has to match the positions in the text, with isGenAlarmed at position 5 and
    // isComAlarmed at position 6. Swapping the two would compare the wrong characters.
    const bool bools[] = {bms.isAlarmed(), bms.isVAlarmed(), bms.isZAlarmed(), bms.isIAlarmed(),
                          bms.isTAlarmed(), bms.isGenAlarmed(), bms.isComAlarmed()};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(bools[i], f[i] == '1') << s.flags << " position " << i;
  }
}

// A poll is recognised by its length of two and its first character, a capital S. The second
// character is free, while "s1", "1S", "SAB" and a lone "S" get the refusal.
TEST_F(TBmsTest, OnlyTwoCharactersBeginningWithSArePolls) {
  TBms bms;
  struct Case {
    // Held as std::string so that the length travels with the bytes. The case with a zero byte is
    // built with an explicit length of 2; from a bare literal it would end at the zero and become
    // the one-character "S", which expects the other answer.
    std::string received, answer;
  } cases[] = {
      {"S1", "O:1000010\r"}, {"S?", "O:1000010\r"}, {"SS", "O:1000010\r"}, {std::string("S\0", 2), "O:1000010\r"},
      {"S", "F:33\r"},       {"1", "F:33\r"},       {"X", "F:33\r"},       {"SAB", "F:33\r"},
      {"s1", "F:33\r"},      {"1S", "F:33\r"},      {std::string(300, 'S'), "F:33\r"},
  };
  // These polls expect 1000010 because nothing was set on the new link yet; the refused texts in
  // between must not alter that state.
  for (const auto& c : cases) EXPECT_EQ(bms.Answer(c.received), c.answer) << c.received;
  bms.set_data(v_alarm, true);
  bms.set_data(gen_alarm, false);
  // The answer is built from the flags of the moment: the V flag now set and the gen flag cleared
  // turn 1000010 into 1100000.
  EXPECT_EQ(bms.Answer("S1"), "O:1100000\r");
}

TEST_F(TBmsTest, AnyBytesOnTheLineGetOneOfTheTwoAnswers) {
  TBms bms;
  // A fixed seed makes the generator give the same sequence in each run, so a failure can be
  // repeated.
  std::mt19937 random(115);
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 5, so the empty text is tried as well as texts too long for a poll.
    std::string received(random() % 6, '\0');
    // About a quarter of the characters are forced to S. With evenly spread bytes a two-character
    // text would begin with S about once in 256 times, and the accepting branch would hardly be
    // reached.
    for (char& c : received) c = static_cast<char>(random() % 4 == 0 ? 'S' : random() % 256);
    // Now and then a flag changes between polls, so the expected answer has to be taken from
    // DataString at that moment and cannot be a constant.
    if (random() % 50 == 0) bms.set_data(static_cast<TBms_alarm>(1 + random() % 6), random() % 2 == 0);
    const std::string answer = bms.Answer(received);
    if (received.size() == 2 && received[0] == 'S') {
      EXPECT_EQ(answer, "O:" + bms.DataString() + "\r");
    } else {
      EXPECT_EQ(answer, "F:33\r");
    }
  }
}

// The rule compares an answer with the one just before it, not with everything logged earlier. Of
// the seven answers, numbers 1, 3, 5 and 6 differ from their predecessor and are logged, which
// gives two lines for 1000010 and one for each of the others.
TEST_F(TBmsTest, OnlyAChangedAnswerIsLogged) {
  TBms bms;
  const char* answers[] = {"O:1000010\r", "O:1000010\r", "F:33\r", "F:33\r", "O:1000010\r", "O:1100000\r", "O:1100000\r"};
  for (const char* a : answers) bms.LogAnswer(a);
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "\tSent to BMS - O:1000010\r\n"), 2) << log;
  EXPECT_EQ(CountOf(log, "\tSent to BMS - F:33\r\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "\tSent to BMS - O:1100000\r\n"), 1) << log;
  EXPECT_LT(log.find("O:1000010"), log.find("F:33"));
  // Searching backwards finds the second 1000010 line. That it stands before the 1100000 line
  // shows that the return to an earlier answer was logged in its turn.
  EXPECT_LT(log.rfind("O:1000010"), log.find("O:1100000"));
}

TEST_F(TBmsTest, ThePortNumberComesFromTheRegistryAndBadValuesBecomeZero) {
  struct Case {
    // No value here stands for a registry without a port entry, which is different from an entry
    // holding empty text.
    std::optional<std::string> stored;
    uint8_t port;
    // What the registry holds once the link was made. A missing or refused value is replaced by
    // "0", while an accepted one stays as it was written: "007" is read as 7 and remains "007".
    std::optional<std::string> after;
  } cases[] = {
      {std::nullopt, 0, "0"}, {"5", 5, "5"},      {"0", 0, "0"},   {"255", 255, "255"}, {"007", 7, "007"},
      {"abc", 0, "0"},        {"", 0, "0"},        {"5x", 0, "0"},  {"-1", 0, "0"},
      // Outside a byte the number would be cut to another port (300 to 44).
      {"300", 0, "0"},        {"256", 0, "0"},
  };
  for (const auto& c : cases) {
    // The value has to be in place before the TBms is made, because the port is expected right
    // after construction without a further call.
    SetRegistryPort(c.stored);
    TBms bms;
    EXPECT_EQ(bms.Comm_port(), c.port) << c.stored.value_or("(none)");
    EXPECT_EQ(bms.port_setup(), c.port != 0) << c.stored.value_or("(none)");
    // Reading a usable port number does not switch the link on; enabled stays false for valid and
    // refused values alike.
    EXPECT_FALSE(bms.enabled());
    EXPECT_EQ(RegistryPort(), c.after) << c.stored.value_or("(none)");
  }
  // Reading the port number logs nothing.
  EXPECT_EQ(LogText().find("BMS"), std::string::npos) << LogText();
}

TEST_F(TBmsTest, AKeyThatCannotBeOpenedIsLoggedAndLeavesPortZero) {
  // A folder where the key file should be: it can be neither read nor written.
  std::filesystem::create_directories(home_ / "registry.ini");
  TBms bms;
  EXPECT_EQ(bms.Comm_port(), 0);
  EXPECT_FALSE(bms.port_setup());
  const std::string line = "Error: Unable to open registry key:\\software\\Tarnholm Data Systems\\Quellmark\\1.0\r\n";
  // Making the link leaves exactly one such line, although the default port 0 would also have to
  // be written back here.
  EXPECT_EQ(CountOf(LogText(), line), 1) << LogText();
  LinkRemainingPortsToNothing();
  // The new port takes effect in memory although it cannot be stored. The failed write shows as a
  // second copy of the same log line.
  bms.change_port(3);
  EXPECT_EQ(bms.Comm_port(), 3);
  EXPECT_EQ(CountOf(LogText(), line), 2) << LogText();
}

TEST_F(TBmsTest, EnabledWithoutAPortIsOnlyStored) {
  TBms bms;
  ASSERT_EQ(bms.Comm_port(), 0);
  // With port 0 there is no line to open, so the enabled flag moves on its own while port_setup
  // stays false.
  bms.Setenabled(true);
  EXPECT_TRUE(bms.enabled());
  EXPECT_FALSE(bms.port_setup());
  bms.Setenabled(false);
  EXPECT_FALSE(bms.enabled());
}

TEST_F(TBmsTest, ChangePortStoresLogsAndSwitches) {
  // No port here can be opened: what change_port stores and logs, whatever the line does.
  LinkRemainingPortsToNothing();
  SetRegistryPort("3");
  TBms bms;
  ASSERT_EQ(bms.Comm_port(), 3);
  // The rows run in sequence on one link, so the "from" number in each log line is the port left
  // by the row before. Choosing the current port 3 again logs nothing, but choosing 0 again does
  // log a change from 0 to 0.
  struct Step {
    uint8_t port;
    uint8_t after;
    bool setup;
    const char* stored;
    const char* logLine;  // nullptr: no change logged
  } steps[] = {
      {3, 3, true, "3", nullptr},
      {7, 7, true, "7", "BMS serial comms port changed from comm 3 to comm 7\r\n"},
      {0, 0, false, "0", "BMS serial comms port changed from comm 7 to comm 0\r\n"},
      {0, 0, false, "0", "BMS serial comms port changed from comm 0 to comm 0\r\n"},
      {12, 12, true, "12", "BMS serial comms port changed from comm 0 to comm 12\r\n"},
  };
  for (const auto& s : steps) {
    // The log keeps growing through the rows. Remembering its length lets the check below look at
    // just the text added by this step.
    const size_t before = LogText().size();
    bms.change_port(s.port);
    EXPECT_EQ(bms.Comm_port(), s.after) << int(s.port);
    EXPECT_EQ(bms.port_setup(), s.setup) << int(s.port);
    EXPECT_FALSE(bms.enabled()) << int(s.port);  // the port cannot be opened
    EXPECT_EQ(RegistryPort(), s.stored) << int(s.port);
    const std::string added = LogText().substr(before);
    if (s.logLine) {
      EXPECT_EQ(CountOf(added, s.logLine), 1) << added;
    } else {
      EXPECT_EQ(added, "") << added;
    }
  }
  // What change_port stored is what the next start reads.
  TBms next;
  // The second link is made from the registry alone while the first still exists, so 12 can only
  // have come from what the last step stored.
  EXPECT_EQ(next.Comm_port(), 12);
  EXPECT_TRUE(next.port_setup());
}

// ---------------------------------------------------------------------------------------------

namespace {

// Gives the port dialog a set of ports in different conditions, plus a host that plays a script in
// place of an operator for each modal run.
class TFrmCommportdlgTest : public BmsFixture {
 protected:
  // Ports 2, 3 and 9 are free terminals, 5 is held by another process (pyserial, exclusive), 8 by
  // this one, 7 is a plain file; the rest lead nowhere.
  void SetUp() override {
    for (auto* p : {&free2_, &free3_, &held5_, &held8_, &free9_}) ASSERT_TRUE(p->ok());
    LinkPort(2, free2_.path());
    LinkPort(3, free3_.path());
    LinkPort(5, held5_.path());
    LinkPort(8, held8_.path());
    qmtest::WriteFile(home_ / "plain", "x");
    LinkPort(7, home_ / "plain");
    LinkPort(9, free9_.path());
    // Comes after the explicit links, since it deals with the port numbers still left over.
    LinkRemainingPortsToNothing();
    ASSERT_TRUE(std::filesystem::exists(kPython)) << kPython;
    std::string err;
    ASSERT_TRUE(holder_.Start(kPython, {qmtest::InSource(BMS_PEER_SCRIPT), held5_.path(), "exclusive"}, err)) << err;
    // The other process must report that it holds the port before a test starts; otherwise port 5
    // could still look free when the dialog searches.
    ASSERT_EQ(holder_.Path(), "ready");
    ASSERT_TRUE(own_.Open(held8_.path(), {}));
  }

  // Declared before the holder process and the own port, so the terminals are destroyed after both
  // of their users.
  PtyPair free2_, free3_, held5_, held8_, free9_;
  qmsim::SimProcess holder_;
  plat::ScriptedFormHost host_;
  // Refers to host_ and therefore has to be declared after it: members are destroyed in reverse
  // order, so the host outlives its registration.
  plat::ScopedFormHost useHost_{host_};
  plat::SerialPort own_;
};


}  // namespace

// The dialog as the operator sees it when it shows: a scripted run that reads the box and cancels.
struct Shown {
  std::vector<std::string> items;
  std::string text;
  // A start value of -2 differs from the -1 of an empty selection, so a script that did not run
  // cannot pass for a box without a choice.
  int index = -2;
};

// The script is handed over before ShowModal, which then runs it while the dialog is open. It
// fills the local result through a reference, which is valid because the run ends before this
// function returns.
Shown ShowAndRead(TFrmCommportdlg& aDlg, plat::ScriptedFormHost& aHost, uint8_t aBmsPort, int aCUPort) {
  Shown seen;
  aHost.Play("TFrmCommportdlg", [&](plat::TForm&) { seen = {aDlg.Items(), aDlg.Text(), aDlg.ItemIndex()}; });
  aDlg.ShowModal(aBmsPort, aCUPort);
  return seen;
}

TEST_F(TFrmCommportdlgTest, OffersFreeAndHeldPortsButNeverTheLinkPort) {
  TFrmCommportdlg dlg;
  EXPECT_EQ(dlg.Caption(), "Quellmark BMS port selection");
  EXPECT_EQ(dlg.Label1->Caption(), "Select comm port");
  EXPECT_EQ(dlg.FormStyle, plat::fsStayOnTop);
  EXPECT_EQ(dlg.Position, plat::poScreenCenter);
  // The BMS port is 4 and the link port 2. Port 2 is a free terminal but must be left out, and the
  // plain file at 7 is not offered. Port 4 leads nowhere, so it appears just as the text of the
  // box and not in the list, hence index -1.
  Shown seen = ShowAndRead(dlg, host_, 4, 2);
  EXPECT_EQ(seen.items, (std::vector<std::string>{"Comm 3", "Comm 5", "Comm 8", "Comm 9", "Disable BMS"}));
  EXPECT_EQ(seen.text, "Comm 4");
  EXPECT_EQ(seen.index, -1);
  EXPECT_EQ(dlg.AvailablePorts, 4);
  // The list of found ports has sixteen places; the ones not named in the initialiser are zero, so
  // this also checks that the unused tail holds no leftovers.
  EXPECT_EQ(dlg.ports_found, (std::array<uint8_t, 16>{3, 5, 8, 9}));
  const auto runs = host_.Take();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ClassName, "TFrmCommportdlg");
  EXPECT_TRUE(runs[0].Modal);

  // Shown again with another link port and no BMS port: the list is built anew.
  seen = ShowAndRead(dlg, host_, 0, 3);
  // With 3 as the link port, 2 comes back and 3 drops out, which a list kept from the first
  // showing would get wrong.
  EXPECT_EQ(seen.items, (std::vector<std::string>{"Comm 2", "Comm 5", "Comm 8", "Comm 9", "Disable BMS"}));
  EXPECT_EQ(seen.text, "No port selected");
  EXPECT_EQ(dlg.ports_found, (std::array<uint8_t, 16>{2, 5, 8, 9}));

  // In another language every text follows, so every one is looked up by its key.
  TdmLang::CreateInstance().lxLangDispatcher->SetActiveLanguage(2);
  TFrmCommportdlg french;
  EXPECT_EQ(french.Caption(), "Sélection du port BMS de Quellmark");
  EXPECT_EQ(french.Label1->Caption(), "Sélectionner le port COM");
  EXPECT_EQ(french.CancelBtn->Caption(), "Annuler");
  seen = ShowAndRead(french, host_, 4, 2);
  EXPECT_EQ(seen.items,
            (std::vector<std::string>{"Port COM 3", "Port COM 5", "Port COM 8", "Port COM 9", "Désactiver le BMS"}));
  EXPECT_EQ(seen.text, "Port COM 4");
  seen = ShowAndRead(french, host_, 0, 2);
  EXPECT_EQ(seen.text, "Aucun port sélectionné");
  // The open dialog follows a switch back.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  EXPECT_EQ(french.Caption(), "Quellmark BMS port selection");
  EXPECT_EQ(french.OKBtn->Caption(), "OK");
  TdmLang::DestroyInstance();

  // Showing left every port as it found it: the free ones open, the held one stays held.
  plat::SerialPort after;
  // Opening port 3 from here would fail if the dialog had kept it open after its search.
  EXPECT_TRUE(after.Open(free3_.path(), {}));
  EXPECT_EQ(plat::SerialPort::Probe(held5_.path()), plat::SerialDeviceState::Held);
}

TEST_F(TFrmCommportdlgTest, OkAndCancelReportTheChoice) {
  struct Case {
    const char* what;
    // Position in the list built for BMS port 4 and link port 2: Comm 3, Comm 5, Comm 8, Comm 9,
    // Disable BMS. Position 1 therefore means port 5, and position 4 means 0.
    int select;  // -1 nothing
    bool ok;
    int result;
  } cases[] = {
      {"OK without a choice, although the box shows the current port", -1, true, 0},
      {"OK on Disable BMS", 4, true, 0},
      {"OK on a held port", 1, true, 5},
      {"OK on the first port", 0, true, 3},
      {"Cancel after a choice", 2, false, -1},
      {"Cancel without a choice", -1, false, -1},
  };
  for (const auto& c : cases) {
    TFrmCommportdlg dlg;
    std::vector<int> reported;
    // Reports are collected in a list, so a missing report and a double one both fail the
    // comparison.
    dlg.OnUserSelectPort = [&](int port) { reported.push_back(port); };
    host_.Play("TFrmCommportdlg", [&](plat::TForm&) {
      dlg.SetItemIndex(c.select);
      if (c.select >= 0) {
        EXPECT_EQ(dlg.Text(), dlg.Items()[static_cast<size_t>(c.select)]) << c.what;
      }
      if (c.ok) dlg.OKBtnClick();
      else dlg.CancelBtnClick();
      // Checked inside the script, while the dialog is still running, because the report must come
      // from the button click itself and not from the end of ShowModal.
      if (c.ok) {
        EXPECT_EQ(reported, std::vector<int>{c.result}) << c.what << ": reported before the dialog closes";
      }
    });
    EXPECT_EQ(dlg.ShowModal(4, 2), c.ok ? plat::mrOk : plat::mrCancel) << c.what;
    // Cancel reports nothing: the link stays as it was.
    EXPECT_EQ(reported, c.ok ? std::vector<int>{c.result} : std::vector<int>{}) << c.what;
    if (c.ok) {
      EXPECT_EQ(dlg.FComm_number, c.result) << c.what;
    }
  }
  // Without a handler the buttons only close the form; closed otherwise (the close box), nothing
  // is reported.
  TFrmCommportdlg quiet;
  // No handler is set at this point, so the click has to cope with an empty callback and still
  // close with mrOk.
  host_.Play("TFrmCommportdlg", [&](plat::TForm&) { quiet.OKBtnClick(); });
  EXPECT_EQ(quiet.ShowModal(4, 2), plat::mrOk);
  std::vector<int> reported;
  quiet.OnUserSelectPort = [&](int port) { reported.push_back(port); };
  host_.Play("TFrmCommportdlg", [&](plat::TForm& f) { f.Close(); });
  EXPECT_EQ(quiet.ShowModal(4, 2), plat::mrCancel);
  EXPECT_TRUE(reported.empty());
}

TEST_F(TFrmCommportdlgTest, TheMainWindowsHandlerSwitchesTheLink) {
  SetRegistryPort("4");
  TBms bms;
  TFrmCommportdlg dlg;
  dlg.OnUserSelectPort = [&](int port) { bms.change_port(static_cast<uint8_t>(port)); };

  // Cancel changes and logs nothing, on a link with a port or without one.
  for (const char* stored : {"4", "0"}) {
    // Stored first, so that the link made in the next line starts with port 4 or without a port.
    SetRegistryPort(stored);
    TBms link;
    // The handler refers to the link of this round. It is replaced in the next round and after the
    // loop, because that link is gone by then.
    dlg.OnUserSelectPort = [&](int port) { link.change_port(static_cast<uint8_t>(port)); };
    const std::string log = LogText();
    host_.Play("TFrmCommportdlg", [&](plat::TForm&) { dlg.CancelBtnClick(); });
    EXPECT_EQ(dlg.ShowModal(link.Comm_port(), 2), plat::mrCancel);
    EXPECT_EQ(link.Comm_port(), std::stoi(stored));
    EXPECT_EQ(link.port_setup(), std::string(stored) != "0");
    EXPECT_EQ(RegistryPort(), stored);
    EXPECT_FALSE(link.enabled());
    EXPECT_EQ(LogText(), log) << "Cancel logged " << LogText().substr(log.size());
  }
  // The loop left "0" in the registry while the outer link still works with the 4 it read at the
  // start. Both are brought into line again before the OK run.
  SetRegistryPort("4");
  dlg.OnUserSelectPort = [&](int port) { bms.change_port(static_cast<uint8_t>(port)); };

  // OK without a choice switches the link off and stores 0.
  host_.Play("TFrmCommportdlg", [&](plat::TForm&) { dlg.OKBtnClick(); });
  dlg.ShowModal(bms.Comm_port(), 2);
  // The box showed the current port 4, but shown text is not a choice: OK reports 0, and the
  // handler passes that to change_port.
  EXPECT_EQ(bms.Comm_port(), 0);
  EXPECT_EQ(RegistryPort(), "0");
  EXPECT_FALSE(bms.port_setup());
  EXPECT_EQ(CountOf(LogText(), "BMS serial comms port changed from comm 4 to comm 0\r\n"), 1) << LogText();
}
