// The send routine with the program's settings: a report mailed to the recipient domain's mail
// exchanger (dnsmasq) served by aiosmtpd, the report file trimmed by what was sent, attachments
// packed by zip name, and the mail program hand-off through a recording xdg-email.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/crashreport/qixMailto.h"
#include "lib/crashreport/qixNVBitmap.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixSend.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "lib/crashreport/tests/SendTestSupport.h"
#include "platform/Dialogs.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qix;
using qixsend::Peer;
using qixsend::PeerScript;
using qixsend::SendSetup;

TEST(SendFlow, MailsTheReportToTheExchangerAndTrimsTheReportFile) {
  SendSetup setup;
  const std::string earlier = SendSetup::Report("earlier") + "\r\n\r\n";
  qmtest::WriteFile(setup.reportFile, earlier);
  const std::string report = SendSetup::Report("current");

  std::thread sendThread;
  EXPECT_EQ(DeliverBugReport(report, nullptr, 0, true, true, setup.settings, false, &sendThread), kSent);
  ASSERT_TRUE(sendThread.joinable());
  sendThread.join();

  ASSERT_TRUE(fs::exists(setup.mail / "0.eml"));
  EXPECT_FALSE(fs::exists(setup.mail / "1.eml"));
  EXPECT_EQ(qmtest::ReadFile(setup.mail / "0.env"),
            "support@quellmark.test\nsupport@quellmark.test\n");
  const fs::path parts = setup.Parts(0);
  EXPECT_EQ(qmtest::ReadFile(parts / "subject"), "bug report");
  EXPECT_EQ(qmtest::ReadFile(parts / "body"), "please find the bug report attached");
  EXPECT_EQ(qmtest::ReadFile(parts / "from"), "qixExcept <support@quellmark.test>");
  EXPECT_EQ(qmtest::ReadFile(parts / "attachment-0-bugreport.txt"), earlier + report + "\r\n\r\n");
  EXPECT_EQ(qmtest::ReadFile(parts / "attachment-1-extra.log"), "extra bytes");
  EXPECT_FALSE(fs::exists(setup.reportFile));
  EXPECT_TRUE(setup.exception->GetMailWasSent());
}

TEST(SendFlow, TheExceptionObjectSendsInTheBackground) {
  SendSetup setup;
  setup.settings->SetSendInBackground(true);
  setup.exception->SendBugReport();
  // The send thread holds the exception until it has sent; our two references are all that stay.
  qmtest::WaitUntil([&] { return setup.exception.use_count() <= 2; });
  ASSERT_EQ(setup.exception.use_count(), 2);
  ASSERT_TRUE(fs::exists(setup.mail / "0.eml"));
  const fs::path parts = setup.Parts(0);
  EXPECT_EQ(qmtest::ReadFile(parts / "subject"), "bug report");
  std::string names;
  for (const auto& e : fs::directory_iterator(parts)) names += e.path().filename().string() + " ";
  const std::string report = qmtest::ReadFile(parts / "attachment-0-bugreport.txt");
  EXPECT_NE(report.find("date/time"), std::string::npos) << names << "\n" << report.substr(0, 400);
  EXPECT_TRUE(setup.exception->GetMailWasSent());
}

TEST(SendFlow, FailedSendLeavesTheReportFile) {
  SendSetup setup;
  setup.settings->SetMailAddr(u"support@nowhere.test");  // no mail exchanger
  const std::string earlier = SendSetup::Report("earlier") + "\r\n\r\n";
  qmtest::WriteFile(setup.reportFile, earlier);
  EXPECT_EQ(DeliverBugReport(SendSetup::Report("current"), nullptr, 0, true, false, setup.settings, false, nullptr),
            kNotSent);
  EXPECT_EQ(qmtest::ReadFile(setup.reportFile), earlier);
  EXPECT_FALSE(fs::exists(setup.mail / "0.eml"));
  EXPECT_FALSE(setup.exception->GetMailWasSent());

  // Not hidden: the user is told, in the program's words.
  plat::ScriptedDialogs dialogs;
  plat::SetDialogs(&dialogs);
  EXPECT_EQ(DeliverBugReport(SendSetup::Report("again"), nullptr, 0, false, false, setup.settings, false, nullptr),
            kNotSent);
  plat::SetDialogs(nullptr);
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Sorry, sending the bug report didn't work.");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
}

TEST(SendFlow, HttpUploadFirstThenMail) {
  qmtest::ScopedEnv noProxy("http_proxy", std::nullopt);
  for (const bool serverUp : {true, false}) {
    SCOPED_TRACE(serverUp ? "upload succeeds" : "upload fails");
    SendSetup setup;
    qmtest::TempDir web;
    std::unique_ptr<Peer> server;
    uint16_t port = qixsend::FreeUdpPort();  // nothing listens there over TCP
    if (serverUp) {
      server = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", PeerScript("http_stub.py"),
                                                               "PORTFILE", web.str(), "ok"});
      port = server->port();
    }
    setup.settings->SetUploadToCustomScript(true);
    setup.settings->SetHttpServer("http://127.0.0.1/upload.php");
    setup.settings->SetHttpPort(port);
    qmtest::WriteFile(setup.reportFile, SendSetup::Report("earlier") + "\r\n\r\n");
    EXPECT_EQ(DeliverBugReport(SendSetup::Report("current"), nullptr, 0, true, false, setup.settings, false, nullptr),
              kSent);
    EXPECT_EQ(fs::exists(web / "0.json"), serverUp);
    EXPECT_EQ(fs::exists(setup.mail / "0.eml"), !serverUp);
    EXPECT_FALSE(fs::exists(setup.reportFile));
  }
}

// The screenshot travels as "screenshot.png" in the format of its depth setting, mailed as a file
// that pngcheck accepts, and posted under the field "ScreenShot"; a depth of 4 gives 16 greys.
TEST(SendFlow, ScreenshotIsAttachedAsAPngOfItsDepth) {
  QM_REQUIRE_TOOL("pngcheck");
  auto shot = CreateDib32(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = shot->ScanLine(y) + 4 * x;
      p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t(x ^ y);
    }
  const std::pair<int, int> cases[] = {{8, 8}, {4, 4}, {307200, 8}};  // depth setting, PNG bit depth
  for (auto [depth, bits] : cases) {
    SCOPED_TRACE(depth);
    SendSetup setup;
    setup.settings->SetScreenShotDepth(depth);
    ASSERT_EQ(DeliverBugReport(SendSetup::Report("shot"), shot, 0, true, false, setup.settings, false, nullptr),
              kSent);
    const fs::path png = setup.Parts(0) / "attachment-1-screenshot.png";
    ASSERT_TRUE(fs::exists(png));
    const std::string bytes = qmtest::ReadFile(png);
    ASSERT_GT(bytes.size(), 25u);
    EXPECT_EQ(int(uint8_t(bytes[24])), bits);
    auto check = qmtest::Run("pngcheck " + qmtest::ShellQuote(png.string()) + " 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }
  // The form upload names its part "ScreenShot".
  qmtest::ScopedEnv noProxy("http_proxy", std::nullopt);
  SendSetup setup;
  qmtest::TempDir web;
  Peer server({"/usr/bin/python3", PeerScript("http_stub.py"), "PORTFILE", web.str(), "ok"});
  setup.settings->SetUploadToCustomScript(true);
  setup.settings->SetHttpServer("http://127.0.0.1/upload.php");
  setup.settings->SetHttpPort(server.port());
  ASSERT_EQ(DeliverBugReport(SendSetup::Report("shot"), shot, 0, true, false, setup.settings, false, nullptr), kSent);
  auto files = qmtest::Run("/usr/bin/python3 -c " +
                           qmtest::ShellQuote("import json,sys; r=json.load(open(sys.argv[1])); "
                                              "print(r['files']['ScreenShot'][0], r['files']['ScreenShot'][1][:4] == '\\x89PNG')") +
                           " " + qmtest::ShellQuote((web / "0.json").string()));
  EXPECT_EQ(files.output, "screenshot.png True\n");
}

TEST(SendFlow, RemovesOnlyTheSentBytes) {
  qmtest::TempDir dir;
  const std::string file = (dir / "diagnostics.txt").string();
  const struct {
    const char* what;
    std::string before, sent;
    bool ok, exists;
    std::string after;
  } cases[] = {
      {"all sent", "AB", "AB", true, false, ""},
      {"appended meanwhile", "ABC", "AB", true, true, "C"},
      {"rewritten meanwhile", "XBC", "AB", false, true, "XBC"},
      {"nothing copied, file grew", "C", "", true, true, "C"},
  };
  for (const auto& c : cases) {
    qmtest::WriteFile(file, c.before);
    EXPECT_EQ(RemoveSentReports(file, c.sent), c.ok) << c.what;
    EXPECT_EQ(fs::exists(file), c.exists) << c.what;
    if (c.exists) {
      EXPECT_EQ(qmtest::ReadFile(file), c.after) << c.what;
    }
  }
}

TEST(SendFlow, AttachmentsArePackedByZipNameIgnoringCase) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "a.txt", "a");
  qmtest::WriteFile(dir / "b.txt", "b");
  qmtest::WriteFile(dir / "plain.txt", "p");
  auto list = CreateAttachmentList();
  auto w = [](const fs::path& p) { return Utf8ToWide(p.string()); };
  list->Add(w(dir / "a.txt"), u"A.txt", u"Logs.zip", u"f1");
  list->Add(w(dir / "missing.txt"), u"m.txt", u"", u"f2");
  list->Add(w(dir / "plain.txt"), u"plain.txt", u"", u"f3");
  list->Add(w(dir / "b.txt"), u"B.txt", u"LOGS.ZIP", u"f4");
  list->Add(w(dir / "gone1.txt"), u"g.txt", u"gone.zip", u"f5");
  const std::string temp = (dir / "tmp").string() + "/";
  fs::create_directories(temp);
  const TReportAttachmentLists lists = PrepareReportAttachments(*list, temp);
  ASSERT_EQ(lists.files.size(), 2u);
  EXPECT_EQ(lists.files[0], temp + "Logs.zip");
  EXPECT_EQ(lists.sendAs[0], "Logs.zip");
  EXPECT_EQ(lists.fieldNames[0], "Logs.zip");
  EXPECT_EQ(lists.files[1], (dir / "plain.txt").string());
  EXPECT_EQ(lists.fieldNames[1], "f3");
  QM_REQUIRE_TOOL("unzip");
  EXPECT_EQ(qmtest::Run("unzip -Z1 " + qmtest::ShellQuote(lists.files[0])).output, "A.txt\nB.txt\n");
}

// The send box as the send drives it, without a window: every area, position and area change in
// order ("close" apart), and each Show's activate flag.
struct RecordingAlert : TIProgressAlert {
  RecordingAlert() : TIProgressAlert(u"", u"", nullptr) {}
  std::vector<std::string> events;
  std::vector<bool> shows;
  int closes = 0;
  void AddArea(int64_t weight, const std::u16string& text) override {
    events.push_back("area " + std::to_string(weight) + " " + WideToUtf8(text));
    TIProgressAlert::AddArea(weight, text);
  }
  void ClearAreas() override {
    events.push_back("clear");
    TIProgressAlert::ClearAreas();
  }
  void SetPosition(int value) override {
    events.push_back("pos " + std::to_string(value));
    TIProgressAlert::SetPosition(value);
  }
  void AreaDone() override {
    events.push_back("done");
    inDone = true;  // the area moves on through SetCurrentArea: one event
    TIProgressAlert::AreaDone();
    inDone = false;
  }
  void SetCurrentArea(int value) override {
    if (!inDone) events.push_back("current " + std::to_string(value));
    TIProgressAlert::SetCurrentArea(value);
  }
  bool inDone = false;
  bool Show(uintptr_t parent, bool activate) override {
    shows.push_back(activate);
    return TIProgressAlert::Show(parent, activate);
  }
  void Close() override {
    ++closes;
    TIProgressAlert::Close();
  }
};
struct AlertSide : IQEWindowSide {
  std::u16string title, bitmap;
  std::shared_ptr<RecordingAlert> alert;
  std::shared_ptr<IProgressAlert> CreateProgressAlert(const std::u16string& t, uintptr_t,
                                                      const std::u16string& b) override {
    title = t, bitmap = b;
    alert = std::make_shared<RecordingAlert>();
    return alert;
  }
};
struct ScopedAlertSide : AlertSide {
  ScopedAlertSide() { SetWindowSide(this); }
  ~ScopedAlertSide() override { SetWindowSide(nullptr); }
};

// The areas the send announces before any transport starts: each text of a step that the settings
// turn on, weight 100.
std::vector<std::string> AnnouncedAreas() {
  return {"area 100 Preparing attachments...", "area 100 Searching for mail server...",
          "area 100 Connecting to server...",  "area 100 Sending mail...",
          "area 100 Sending attachments...",   "area 100 Finalizing..."};
}

size_t FileSize(const fs::path& p) { return qmtest::ReadFile(p).size(); }

// A mail to the recipient's exchanger: the send box, on the send thread in its corner, gets the
// transfer's areas (files weighted by size / 16), the lookup, the connection, the mail, each file's
// share sent in thousandths, and is closed at the end.
TEST(SendBox, MailToTheExchangerFeedsTheBoxInOrder) {
  ScopedAlertSide side;
  SendSetup setup;
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "big.bin", std::string(5000, 'b'));
  setup.settings->GetAdditionalAttachments()->Add(Utf8ToWide((dir / "big.bin").string()), u"big.bin", u"", u"Big");
  std::thread sendThread;
  ASSERT_EQ(DeliverBugReport(SendSetup::Report("boxed"), nullptr, 0, false, true, setup.settings, false, &sendThread),
            kSent);
  sendThread.join();
  ASSERT_TRUE(side.alert);
  const RecordingAlert& box = *side.alert;
  EXPECT_EQ(side.title, u"Sending bug report...");
  EXPECT_EQ(side.bitmap, u"QEISEND32");
  const fs::path parts = setup.Parts(0);
  const size_t report = FileSize(parts / "attachment-0-bugreport.txt");
  ASSERT_EQ(FileSize(parts / "attachment-2-big.bin"), 5000u);
  std::vector<std::string> want = AnnouncedAreas();
  const std::vector<std::string> transfer = {
      "clear",
      "area 500 Preparing attachments...",
      "area 500 Searching for mail server...",
      "area 500 Connecting to server...",
      "area 100 Sending mail...",
      "area " + std::to_string(report / 16) + " Sending attachments...",
      "area 0 Sending attachments...",  // extra.log: 11 bytes
      "area 312 Sending attachments...",
      "area 1000 Finalizing...",
      "done",  // prepared
      "done",  // exchanger found
      "done",  // connected
      "done",  // mail accepted
      "pos 1000", "done",  // the report, one piece
      "pos 1000", "done",  // extra.log
      "pos 729", "pos 1000", "done",  // big.bin: 3648 of 5000 bytes, then the rest
  };
  want.insert(want.end(), transfer.begin(), transfer.end());
  EXPECT_EQ(box.events, want);
  EXPECT_EQ(box.shows, std::vector<bool>{false});  // the send thread's box waits in its corner
  EXPECT_GE(box.closes, 1);
  EXPECT_FALSE(box.Shown());
}

// An upload to a form script: its own areas (connecting weighs 5000, no lookup, no mail), the
// files' shares in blocks of 2048 bytes, one area each.
TEST(SendBox, FormUploadFeedsTheBoxItsBlocks) {
  qmtest::ScopedEnv noProxy("http_proxy", std::nullopt);
  ScopedAlertSide side;
  SendSetup setup;
  qmtest::TempDir web, dir;
  qmtest::WriteFile(dir / "big.bin", std::string(5000, 'b'));
  setup.settings->GetAdditionalAttachments()->Add(Utf8ToWide((dir / "big.bin").string()), u"big.bin", u"", u"Big");
  Peer server({"/usr/bin/python3", PeerScript("http_stub.py"), "PORTFILE", web.str(), "ok"});
  setup.settings->SetUploadToCustomScript(true);
  setup.settings->SetHttpServer("http://127.0.0.1/upload.php");
  setup.settings->SetHttpPort(server.port());
  ASSERT_EQ(DeliverBugReport(SendSetup::Report("posted"), nullptr, 0, false, false, setup.settings, false, nullptr),
            kSent);
  ASSERT_TRUE(side.alert);
  const RecordingAlert& box = *side.alert;
  const std::string report = qmtest::Run("/usr/bin/python3 -c 'import json, sys; "
                                         "print(len(json.load(open(sys.argv[1]))[\"files\"][\"BugReport\"][1]), end=\"\")' " +
                                         qmtest::ShellQuote((web / "0.json").string()))
                                 .output;
  ASSERT_FALSE(report.empty());
  std::vector<std::string> want = AnnouncedAreas();
  const std::vector<std::string> upload = {
      "clear",
      "area 500 Preparing attachments...",
      "area 5000 Connecting to server...",
      "area " + std::to_string(std::stoul(report) / 16) + " Sending attachments...",
      "area 0 Sending attachments...",
      "area 312 Sending attachments...",
      "area 1000 Finalizing...",
      "done",   // prepared
      "done",   // connected
      "current 2", "pos 0",  // the upload starts from its first file's area
      "pos 1000", "done",
      "pos 1000", "done",
      "pos 409", "pos 819", "pos 1000", "done",
  };
  want.insert(want.end(), upload.begin(), upload.end());
  EXPECT_EQ(box.events, want);
  EXPECT_EQ(box.shows, std::vector<bool>{true});  // sent from the caller's thread: over its window
  EXPECT_FALSE(box.Shown());
}

// Two recipients of the exchanger, one mail each: the second gets its own run of areas after the
// first one's, and the box moves to its start when the first mail is through.
TEST(SendBox, EachRecipientHasItsOwnRunOfAreas) {
  ScopedAlertSide side;
  SendSetup setup;
  setup.settings->SetMailAddr(u"support@quellmark.test; service@quellmark.test");
  ASSERT_EQ(DeliverBugReport(SendSetup::Report("twice"), nullptr, 0, true, false, setup.settings, false, nullptr),
            kSent);
  EXPECT_TRUE(fs::exists(setup.mail / "1.eml"));
  RecordingAlert& box = *side.alert;
  // Areas: preparing, then per recipient lookup, connection, mail, two files, the end.
  size_t areas = 0;
  std::vector<std::string> afterClear;
  const auto clear = std::find(box.events.begin(), box.events.end(), "clear");
  ASSERT_NE(clear, box.events.end());
  for (auto it = clear + 1; it != box.events.end(); ++it) {
    areas += it->rfind("area ", 0) == 0;
    if (it->rfind("area ", 0) != 0) afterClear.push_back(*it);
  }
  EXPECT_EQ(areas, 1u + 2 * 6);
  const std::vector<std::string> want = {
      "done",                                                  // prepared
      "done", "done", "done", "pos 1000", "done", "pos 1000", "done",  // the first mail
      "current 7",                                             // the second recipient's lookup
      "done", "done", "done", "pos 1000", "done", "pos 1000", "done",  // the second mail
  };
  EXPECT_EQ(afterClear, want);
  EXPECT_EQ(box.GetCurrentArea(), 12);  // the second mail's end
}

// Whatever way a send fails, the box it showed goes away: a refused connection, a domain without
// a mail exchanger.
TEST(SendBox, ClosesWhenTheSendFails) {
  ScopedAlertSide side;
  struct Case {
    const char* name;
    std::u16string mailAddr;
    bool refusedPort;
  } cases[] = {{"refused", u"support@quellmark.test", true}, {"no exchanger", u"support@nowhere.test", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendSetup setup;
    setup.settings->SetMailAddr(c.mailAddr);
    if (c.refusedPort) setup.settings->SetSmtpPort(qixsend::FreeUdpPort());  // nothing listens over TCP
    // Hidden, but the settings always want the box.
    setup.settings->SetAutoSendPrgrBox(true);
    EXPECT_EQ(DeliverBugReport(SendSetup::Report("refused"), nullptr, 0, true, false, setup.settings, false, nullptr),
              kNotSent);
    ASSERT_TRUE(side.alert);
    EXPECT_EQ(side.alert->shows, std::vector<bool>{true});
    EXPECT_GE(side.alert->closes, 1);
    EXPECT_FALSE(side.alert->Shown());
    EXPECT_FALSE(fs::exists(setup.mail / "0.eml"));
  }
}

TEST(MailtoHandOff, XdgEmailGetsTheUrl) {
  qmtest::TempDir dir;
  const fs::path bin = dir / "bin", record = dir / "url";
  fs::create_directories(bin);
  qmtest::WriteFile(bin / "xdg-email", "#!/bin/sh\nprintf '%s' \"$1\" > " + qmtest::ShellQuote(record.string()) + "\n");
  fs::permissions(bin / "xdg-email", fs::perms::owner_all);
  qmtest::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const std::string body = "line 1\r\n100% & more: \xC3\xA4\r\n";
  ASSERT_TRUE(SendViaMailto("a@b.test; c@d.test", "bug report", body));
  const std::string url = qmtest::ReadFile(record);
  EXPECT_EQ(url.rfind("mailto:a@b.test%2Cc@d.test?subject=bug%20report&body=", 0), 0u) << url;
  const auto r = qmtest::Run("/usr/bin/python3 -c 'import sys, urllib.parse as u; q = sys.argv[1].split(\"?\", 1); "
                             "print(u.unquote(q[0])); print(u.parse_qs(q[1])[\"subject\"][0]); "
                             "sys.stdout.write(u.unquote(q[1].split(\"&body=\", 1)[1]))' " +
                             qmtest::ShellQuote(url));
  EXPECT_EQ(r.output, "mailto:a@b.test,c@d.test\nbug report\n" + body);
  // A long body is cut at the limit, never inside an escape.
  for (size_t limit = 60; limit < 70; ++limit) {
    const std::string cut = MailtoUrl("a@b.test", "s", std::string(100, '&'), limit);
    EXPECT_LE(cut.size(), limit);
    EXPECT_GE(cut.size(), limit - 2);
    EXPECT_EQ((cut.size() - cut.find("&body=") - 6) % 3, 0u) << limit;
  }
  EXPECT_EQ(SendViaMapi(), 0);
}

}  // namespace
