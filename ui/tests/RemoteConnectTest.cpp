// The central-server dialog on a settings file of its own and a real connection: what opens the
// Apply button, the settings password for remote control, what Apply stores (read back by crudini)
// and does to the connection (a new session at the Node socket.io peer), careless hosts and ports,
// and the state, countdown and queue length that WM_APP_SERVER_STATE brings.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "net/tests/CentralPeer.h"
#include "net/uAppServerConnection.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "platform/Forms.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "platform/Timers.h"
#include "testsupport/TestSupport.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/passwordcheck.h"

namespace {

using namespace std::chrono_literals;

class RemoteConnectTest : public ::testing::Test {
 protected:
  RemoteConnectTest() {
    plat::SetDialogs(&dialogs_);
    log_.SetLevel(TQMLogConfig::llVerbose);
    SetLogManager(&log_);
    Frm_pw_edit = &password_;
  }
  ~RemoteConnectTest() override {
    form_.reset();
    if (queue_) queue_->Shutdown();
    connection_.reset();
    plat::SetMainWindow(nullptr);
    Frm_pw_edit = nullptr;
    SetLogManager(nullptr);
    plat::SetDialogs(nullptr);
  }

  // The settings file, the connection (its state messages go to the dialog through a queue drained
  // by RunUntil) and the dialog, not yet shown.
  void Create(const std::string& aHost, int aPort, bool aEnabled, bool aRemote = false) {
    qmtest::WriteFile(Ini(), "[CentralServer]\r\nHost=" + aHost + "\r\nPort=" + std::to_string(aPort) +
                                 "\r\nEnabled=" + (aEnabled ? "1" : "0") +
                                 "\r\nRemoteControl=" + (aRemote ? "1" : "0") + "\r\n");
    config_ = std::make_unique<TQMConfig>(nullptr, Ini());
    connection_ = std::make_unique<TAppServerConnection>(*config_);
    // The client's notifications run on the main thread through the window's queue, as in the program.
    queue_ = std::make_shared<plat::MessageQueue>([this](const plat::Message& m) {
      if (m.msg == WM_APP_SERVER_STATE && form_) form_->WMAppServerState(m);
      plat::DispatchMainThreadCall(m);
    });
    plat::SetMainWindow(queue_);
    connection_->SetParentHandle(queue_);
    form_ = std::make_unique<TFrmRemoteConnect>(*config_, connection_.get());
  }
  std::filesystem::path Ini() const { return home_ / "quellmark.ini"; }

  // The limit only bounds a failing wait: a reconnect goes through the peer's close, a 5 s retry
  // pause and a new handshake with Node, which on a machine loaded several times over has taken
  // longer than 20 s.
  template <class Pred>
  bool RunUntil(Pred aDone, std::chrono::milliseconds aLimit = 60s) {
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(aLimit);
    while (!aDone() && std::chrono::steady_clock::now() < end) queue_->WaitAndProcess(5);
    return aDone();
  }
  // Switches the connection on and waits until its attempt is under way.
  bool StartAttempt() {
    connection_->SetEnabled(true);
    return RunUntil([&] { return form_->LocalState() == csConnecting; }, 5s);
  }
  // The operator's answer at the next password box: the settings password, or a wrong one.
  void PasswordWillBe(bool aRight) {
    host_.Play("TFrm_pw_edit", [aRight](plat::TForm& f) {
      auto& d = static_cast<TFrm_pw_edit&>(f);
      d.Edt_pw_entry->SetText(aRight ? "quibfen" : "nope");
      d.Btn_ok->Click();
    });
  }
  std::string LogText() const { return qmtest::ReadFile(log_.GetLogFileName(plat::Now())); }
  std::string Crudini(const std::string& aKey) const {
    const auto r = qmtest::Run("crudini --get " + qmtest::ShellQuote(Ini().string()) + " CentralServer " + aKey);
    return r.exitCode == 0 ? r.output.substr(0, r.output.find_last_not_of('\n') + 1) : "(missing)";
  }
  int Sessions(const qmtest::CentralPeer& aPeer) const {
    int n = 0;
    for (const auto& e : aPeer.Log()) n += e["kind"] == "engine-open";
    return n;
  }

  qmtest::ScopedHome home_;
  TLogfile_manager log_;
  plat::ScriptedDialogs dialogs_;
  plat::ScriptedFormHost host_;
  plat::ScopedFormHost scopedHost_{host_};
  TFrm_pw_edit password_{nullptr};
  std::unique_ptr<TQMConfig> config_;
  std::unique_ptr<TAppServerConnection> connection_;
  std::shared_ptr<plat::MessageQueue> queue_;
  std::unique_ptr<TFrmRemoteConnect> form_;
};

// ---- editing: what opens Apply -------------------------------------------------------------------

TEST_F(RemoteConnectTest, ApplyOpensExactlyWhileAFieldDiffersFromTheAppliedSettings) {
  Create("central.example", 3000, true);
  struct Case {
    const char* name;
    std::function<void(TFrmRemoteConnect&)> edit;
    bool apply;
    bool remoteChecked;
    size_t passwordBoxes;
  };
  const Case cases[] = {
      {"opened only", [](TFrmRemoteConnect&) {}, false, false, 0},
      {"host changed", [](TFrmRemoteConnect& f) { f.edtHost->SetText("central.example2"); }, true, false, 0},
      {"host changed and back",
       [](TFrmRemoteConnect& f) {
         f.edtHost->SetText("other");
         f.edtHost->SetText("central.example");
       },
       false, false, 0},
      {"host differs in case only", [](TFrmRemoteConnect& f) { f.edtHost->SetText("Central.example"); }, true, false,
       0},
      {"port only", [](TFrmRemoteConnect& f) { f.edtPort->SetText("3001"); }, true, false, 0},
      {"port retyped to the same", [](TFrmRemoteConnect& f) { f.edtPort->SetText("03000"); }, false, false, 0},
      // A field that holds no port differs from the applied one: Apply opens, to name it.
      {"port emptied", [](TFrmRemoteConnect& f) { f.edtPort->SetText(""); }, true, false, 0},
      {"port made negative", [](TFrmRemoteConnect& f) { f.edtPort->SetText("-1"); }, true, false, 0},
      {"enabled cleared", [](TFrmRemoteConnect& f) { f.cbEnabled->Toggle(); }, true, false, 0},
      {"remote control, right password",
       [this](TFrmRemoteConnect& f) {
         PasswordWillBe(true);
         f.cbRemoteControl->Toggle();
       },
       true, true, 1},
      {"remote control, wrong password",
       [this](TFrmRemoteConnect& f) {
         PasswordWillBe(false);
         dialogs_.Answer(plat::mrOk);  // "Incorrect user password"
         f.cbRemoteControl->Toggle();
       },
       false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->Show();
    EXPECT_TRUE(form_->cbEnabled->Checked());
    EXPECT_EQ(form_->edtHost->Text(), "central.example");
    EXPECT_EQ(form_->edtPort->Text(), "3000");
    EXPECT_FALSE(form_->cbRemoteControl->Checked());
    host_.Take();
    c.edit(*form_);
    EXPECT_EQ(form_->btnApply->Enabled(), c.apply);
    EXPECT_EQ(form_->cbRemoteControl->Checked(), c.remoteChecked);
    EXPECT_EQ(host_.Take().size(), c.passwordBoxes);
    form_->btnCancel->Click();
    EXPECT_FALSE(form_->Visible());
    // A fresh password box for the next case (a right password stays valid for ten minutes).
    password_.FValid_password = false;
    password_.fPasswordValidUntil = plat::TTick();
  }
  dialogs_.Take();
}

// What the operator types stays in the port field, a minus too, and Apply judges it: "-1" typed was
// stored as port 1 without a word (the field dropped the minus), "3a0" as 30.
TEST_F(RemoteConnectTest, ThePortFieldKeepsWhatIsTypedAndApplyRefusesWhatIsNoPort) {
  QM_REQUIRE_TOOL("crudini");
  Create("central.example", 3000, true);
  const std::string before = qmtest::ReadFile(Ini());
  form_->Show();
  for (const std::string typed : {"-1", "3a0", "+80"}) {
    SCOPED_TRACE(typed);
    form_->edtPort->SetText("");
    for (const char c : typed) {
      char32_t key = static_cast<unsigned char>(c);
      if (form_->edtPort->OnKeyPress) form_->edtPort->OnKeyPress(form_->edtPort, key);
      if (key) form_->edtPort->SetText(form_->edtPort->Text() + static_cast<char>(key));
    }
    EXPECT_EQ(form_->edtPort->Text(), typed);
    form_->btnApply->Click();
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Port\rThe value you just entered (" + typed + ") is not a port number from 1 to 65535.");
    EXPECT_EQ(Crudini("Port"), "3000");
    EXPECT_EQ(config_->AppServer().Port(), 3000);
  }
  EXPECT_EQ(qmtest::ReadFile(Ini()), before);
}

// ---- applying ------------------------------------------------------------------------------------

// The switch of the connection and its log line, from each of the applied states.
TEST_F(RemoteConnectTest, ApplySwitchesTheConnectionAndStoresTheFourKeys) {
  QM_REQUIRE_TOOL("crudini");
  struct Case {
    bool wasEnabled, box;
    const char* line;     // expected in the log, or nullptr
    const char* absent;  // not expected
  };
  const Case cases[] = {
      {false, true, "User enabled server connection.", "User disabled server connection."},
      {true, false, "User disabled server connection.", "User enabled server connection."},
      {false, false, nullptr, "server connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wasEnabled) + " -> " + std::to_string(c.box));
    form_.reset();
    connection_.reset();
    if (queue_) queue_->Shutdown();
    std::filesystem::remove(log_.GetLogFileName(plat::Now()));
    // A closed port: nothing answers, and nothing needs to.
    Create("127.0.0.1", 9, c.wasEnabled);
    connection_->SetEnabled(c.wasEnabled);
    form_->Show();
    if (c.box != c.wasEnabled) form_->cbEnabled->Toggle();
    form_->edtHost->SetText("127.0.0.2");
    form_->edtPort->SetText("4123");
    form_->btnApply->Click();
    EXPECT_FALSE(form_->btnApply->Enabled()) << "the applied values are the last ones now";
    EXPECT_EQ(connection_->Enabled(), c.box);
    EXPECT_EQ(Crudini("Enabled"), c.box ? "1" : "0");
    EXPECT_EQ(Crudini("Host"), "127.0.0.2");
    EXPECT_EQ(Crudini("Port"), "4123");
    EXPECT_EQ(Crudini("RemoteControl"), "0");
    EXPECT_EQ(config_->AppServer().Port(), 4123);
    const std::string text = LogText();
    if (c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    EXPECT_EQ(text.find("remote control of Quellmark"), std::string::npos) << text;
  }
}

// What the REST API refuses, Apply refuses too, with one box naming the field and before anything
// changes: the settings, the file's bytes and the connection stay as they were, and Apply stays open
// for the operator to correct the field. Before the mend Apply stored an enabled connection with no
// host, ports 0, 70000, 2147483647 and 99999999 (the file then read back 3000) and hosts with '/',
// '?', '#' or blanks; a port that was no number ended in the conversion error's crash box; and a host
// with a line break had host, port and switch changed in memory when the file write threw.
TEST_F(RemoteConnectTest, CarelessEntriesAreRefusedAndNothingChanges) {
  Create("central.example", 3000, true);
  const std::string before = qmtest::ReadFile(Ini());
  const std::string port = "Port\rThe value you just entered (";
  const std::string host = "Host\rThe value you just entered (";
  struct Case {
    bool enabled;
    std::string host, port, text;
  } cases[] = {
      {true, "", "3000", "Host\rA host name or IP address is needed to enable the connection."},
      {true, "elsewhere.example", "0", port + "0) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "70000", port + "70000) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "2147483647", port + "2147483647) is not a port number from 1 to 65535."},
      {false, "elsewhere.example", "99999999", port + "99999999) is not a port number from 1 to 65535."},
      {false, "", "99999999", port + "99999999) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "", port + ") is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "30a0", port + "30a0) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "$BB8", port + "$BB8) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "0x10", port + "0x10) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", "99999999999", port + "99999999999) is not a port number from 1 to 65535."},
      {true, "elsewhere.example", " 3001", port + " 3001) is not a port number from 1 to 65535."},
      {true, "central.example/socket", "3000", host + "central.example/socket) is not a host name or IP address."},
      {true, "central.example?x=1", "3000", host + "central.example?x=1) is not a host name or IP address."},
      {true, "central.example#a", "3000", host + "central.example#a) is not a host name or IP address."},
      {false, "central example", "3000", host + "central example) is not a host name or IP address."},
      {true, "evil\r\nEnabled=1", "3000", host + "evil\r\nEnabled=1) is not a host name or IP address."},
      {true, "elsewhere.example", "-1", port + "-1) is not a port number from 1 to 65535."},
      // ':' and brackets belong to IPv6 addresses only: a port typed into the host, a bracket
      // without its pair or around a name never connects.
      {true, "central.example:3000", "3000", host + "central.example:3000) is not a host name or IP address."},
      {true, "[::1", "3000", host + "[::1) is not a host name or IP address."},
      {true, "[central.example]", "3000", host + "[central.example]) is not a host name or IP address."},
      {true, "[[::1]]", "3000", host + "[[::1]]) is not a host name or IP address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    form_->Show();
    if (form_->cbEnabled->Checked() != c.enabled) form_->cbEnabled->Toggle();
    form_->edtHost->SetText(c.host);
    form_->edtPort->SetText(c.port);
    ASSERT_TRUE(form_->btnApply->Enabled());
    form_->btnApply->Click();
    const auto shown = dialogs_.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_EQ(config_->AppServer().Host(), "central.example");
    EXPECT_EQ(config_->AppServer().Port(), 3000);
    EXPECT_TRUE(config_->AppServer().Enabled());
    EXPECT_EQ(qmtest::ReadFile(Ini()), before);
    EXPECT_TRUE(form_->btnApply->Enabled()) << "the operator can still correct the field";
    form_->btnCancel->Click();
  }
  // A connection that stays off may keep no host.
  form_->Show();
  form_->cbEnabled->Toggle();
  form_->edtHost->SetText("");
  form_->btnApply->Click();
  EXPECT_TRUE(dialogs_.Take().empty());
  EXPECT_EQ(config_->AppServer().Host(), "");
  EXPECT_FALSE(config_->AppServer().Enabled());
}

// A settings file that cannot be written keeps the settings as they were in memory, and the
// connection is not switched.
TEST_F(RemoteConnectTest, ASettingsFileThatCannotBeWrittenKeepsTheOldSettings) {
  Create("central.example", 3000, false);
  form_->Show();
  std::filesystem::remove(Ini());
  std::filesystem::create_directories(Ini() / "in-the-way");
  form_->cbEnabled->Toggle();
  form_->edtHost->SetText("other.example");
  form_->edtPort->SetText("4000");
  form_->btnApply->Click();
  EXPECT_EQ(dialogs_.Take().size(), 1u);
  EXPECT_EQ(config_->AppServer().Host(), "central.example");
  EXPECT_EQ(config_->AppServer().Port(), 3000);
  EXPECT_FALSE(config_->AppServer().Enabled());
  EXPECT_FALSE(connection_->Enabled());
  EXPECT_EQ(LogText().find("User enabled server connection."), std::string::npos);
  std::filesystem::remove_all(Ini());
}

// Applying while enabled asks the connection to reconnect: a new Engine.IO session at the peer, also
// when only remote control changed.
TEST_F(RemoteConnectTest, ApplyWhileEnabledReconnectsAlsoForRemoteControlAlone) {
  ASSERT_TRUE(qmtest::CentralPeerInstalled()) << "node and the socket.io peer (npm ci) are needed";
  QM_REQUIRE_TOOL("crudini");
  qmtest::TempDir dir;
  qmtest::CentralPeer peer(dir.path());
  ASSERT_TRUE(peer.Start());
  Create("127.0.0.1", peer.port(), true);
  connection_->SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return form_->LocalState() == csConnected && Sessions(peer) == 1; }));
  form_->Show();
  EXPECT_EQ(form_->lblProgress->Caption(), "Connected to server.");

  PasswordWillBe(true);
  form_->cbRemoteControl->Toggle();
  ASSERT_TRUE(form_->btnApply->Enabled());
  form_->btnApply->Click();
  EXPECT_EQ(Crudini("RemoteControl"), "1");
  EXPECT_EQ(Crudini("Enabled"), "1");
  EXPECT_EQ(Crudini("Host"), "127.0.0.1");
  EXPECT_EQ(Crudini("Port"), std::to_string(peer.port()));
  EXPECT_NE(LogText().find("User enabled remote control of Quellmark"), std::string::npos) << LogText();
  ASSERT_TRUE(RunUntil([&] { return Sessions(peer) == 2 && form_->LocalState() == csConnected; }));

  // Taking it back off is logged the other way and reconnects again.
  form_->cbRemoteControl->Toggle();
  form_->btnApply->Click();
  EXPECT_NE(LogText().find("User disabled remote control of Quellmark"), std::string::npos);
  EXPECT_TRUE(RunUntil([&] { return Sessions(peer) == 3; })) << Sessions(peer) << " sessions\n" << LogText();
  connection_->SetEnabled(false);
}

// ---- what the connection tells -----------------------------------------------------------------

TEST_F(RemoteConnectTest, QueueLengthsBelowTwoHideTheLabel) {
  Create("h", 1, false);
  struct Case {
    int64_t length;
    bool shown;
    const char* text;
  };
  const Case cases[] = {{5, true, "5 events pending to send"}, {0, false, nullptr}, {1, false, nullptr},
                        {2, true, "2 events pending to send"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    form_->WMAppServerState(plat::Message{WM_APP_SERVER_STATE, 1, c.length, nullptr});
    EXPECT_EQ(form_->lblQueueCount->Visible(), c.shown);
    if (c.text) {
      EXPECT_EQ(form_->lblQueueCount->Caption(), c.text);
    }
    EXPECT_EQ(form_->LocalState(), csDisconnected) << "a length is no state";
  }
}

// A server that takes the connection and never answers, and the process clock and timers that a
// test turns by hand while the attempt's time-out counts down.
struct SilentServerOnManualClock {
  qmtest::SilentListener listener;
  plat::ManualClock clock{1'700'000'000'000'000};
  plat::ScopedClock scopedClock{clock};
  plat::ManualTimers timers{clock};
};

// A listener that takes the connection and never answers: the attempt's time-out counts down from
// 20 on the process clock, one a second, and the countdown stops at 0.
TEST_F(RemoteConnectTest, ConnectingCountsTheTimeOutDownToZero) {
  SilentServerOnManualClock server;
  ASSERT_NE(server.listener.port(), 0);
  Create("127.0.0.1", server.listener.port(), true);
  form_->Show();
  EXPECT_EQ(form_->lblProgress->Caption(), "Not connected.");
  ASSERT_TRUE(StartAttempt());
  std::vector<std::string> shown{form_->lblProgress->Caption()};
  EXPECT_TRUE(form_->ConnectTimer->Enabled());
  // A repeated state changes nothing.
  form_->WMAppServerState(plat::Message{WM_APP_SERVER_STATE, 0, csConnecting, nullptr});
  EXPECT_EQ(form_->lblProgress->Caption(), shown.back());
  for (int second = 1; second <= 20 && form_->ConnectTimer->Enabled(); ++second) {
    server.timers.Advance(1000ms);
    if (form_->lblProgress->Caption() != shown.back()) shown.push_back(form_->lblProgress->Caption());
  }
  std::vector<std::string> expected;
  for (int n = 20; n >= 1; --n) expected.push_back("Connecting (timeout in " + std::to_string(n) + " seconds)..");
  EXPECT_EQ(shown, expected);
  EXPECT_FALSE(form_->ConnectTimer->Enabled()) << "stopped at 0";
  server.listener.Close();
  connection_->SetEnabled(false);
  RunUntil([&] { return connection_->GetConnectState() == csDisconnected; }, 25s);
}

// Switched off while an attempt counts down: Apply ends the countdown with "Not connected.", and
// ticking "Allow remote control" with the connection off starts none (before the mend the last
// attempt's countdown went on under the switched-off box).
TEST_F(RemoteConnectTest, NoCountdownWhileTheConnectionIsOff) {
  SilentServerOnManualClock server;
  ASSERT_NE(server.listener.port(), 0);
  Create("127.0.0.1", server.listener.port(), true);
  form_->Show();
  ASSERT_TRUE(StartAttempt());
  ASSERT_TRUE(form_->lblProgress->Caption().starts_with("Connecting (timeout in ")) << form_->lblProgress->Caption();
  server.timers.Advance(3000ms);

  form_->cbEnabled->Toggle();
  form_->btnApply->Click();
  EXPECT_FALSE(connection_->Enabled());
  EXPECT_EQ(form_->lblProgress->Caption(), "Not connected.");
  EXPECT_FALSE(form_->ConnectTimer->Enabled());

  PasswordWillBe(true);
  form_->cbRemoteControl->Toggle();
  ASSERT_TRUE(form_->cbRemoteControl->Checked());
  form_->btnApply->Click();
  EXPECT_EQ(Crudini("RemoteControl"), "1");
  EXPECT_EQ(Crudini("Enabled"), "0");
  for (int second = 0; second < 5; ++second) server.timers.Advance(1000ms);
  EXPECT_EQ(form_->lblProgress->Caption(), "Not connected.");
  EXPECT_FALSE(form_->ConnectTimer->Enabled());
  server.listener.Close();
  RunUntil([&] { return connection_->GetConnectState() == csDisconnected; }, 25s);
}

// Connected, then the server killed: "Not connected.", then a new attempt counts down again, and
// events queued meanwhile show as pending.
TEST_F(RemoteConnectTest, TheStateFollowsTheServer) {
  ASSERT_TRUE(qmtest::CentralPeerInstalled()) << "node and the socket.io peer (npm ci) are needed";
  qmtest::TempDir dir;
  qmtest::CentralPeer peer(dir.path());
  ASSERT_TRUE(peer.Start());
  Create("127.0.0.1", peer.port(), true);
  form_->Show();
  connection_->SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return form_->LocalState() == csConnected; }));
  EXPECT_EQ(form_->lblProgress->Caption(), "Connected to server.");

  peer.Stop(SIGKILL);
  ASSERT_TRUE(RunUntil([&] { return form_->LocalState() == csDisconnected; }, 10s));
  EXPECT_EQ(form_->lblProgress->Caption(), "Not connected.");
  for (int i = 0; i < 5; ++i) connection_->QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, std::to_string(i)));
  ASSERT_TRUE(RunUntil([&] { return form_->lblQueueCount->Visible(); }, 10s));
  // The publishing thread takes the next event into its hand at a turn of its own, and the label
  // counts the queue beside it: a turn between two of the five leaves four in the queue.
  EXPECT_TRUE(RunUntil([&] {
    const std::string caption = form_->lblQueueCount->Caption();
    return caption == "5 events pending to send" || caption == "4 events pending to send";
  }, 5s)) << form_->lblQueueCount->Caption();
  ASSERT_TRUE(RunUntil([&] { return form_->LocalState() == csConnecting; }, 10s));
  EXPECT_TRUE(form_->lblProgress->Caption().starts_with("Connecting (timeout in ")) << form_->lblProgress->Caption();
  connection_->SetEnabled(false);
}

}  // namespace
