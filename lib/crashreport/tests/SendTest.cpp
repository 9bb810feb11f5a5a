// The send routine with the program's settings: a report mailed to the recipient domain's mail
// exchanger (dnsmasq) served by aiosmtpd, the report file trimmed by what was sent, attachments
// packed by zip name, and the mail program hand-off through a recording xdg-email.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/crashreport/qixMailto.h"
#include "lib/crashreport/qixNVBitmap.h"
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
  for (int i = 0; i < 600 && setup.exception.use_count() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
