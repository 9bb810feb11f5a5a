/*
 * Builds in one constructor the surroundings a send test needs, then exposes the mail folder, the
 * report path and the exception with its settings. The name server starts before resolv.conf is
 * written, because its port goes into that file, which QIX_RESOLV_CONF names. The SMTP peer's port
 * goes into the settings in the same way. After a send, a test calls Parts to split a numbered
 * message from the mail folder into a folder of its own.
 */
#pragma once
// The program's settings pointed at test peers: dnsmasq as the recipient domain's name server
// (quellmark.test's mail exchanger is localhost), aiosmtpd on an ephemeral port as its mail
// server, the report file in a folder of the test's own.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "testsupport/TestSupport.h"

namespace qixsend {

class SendSetup {
 public:
  SendSetup()
      : dns_({"quellmark.test,localhost,10"}),
        resolv_((dir_ / "resolv.conf").string()),
        env_("QIX_RESOLV_CONF", resolv_),
        smtp_(StartSmtp(dir_ / "mail")) {
    mail = dir_ / "mail";
    reportFile = (dir_ / "reports" / "diagnostics.txt").string();
    std::filesystem::create_directories(dir_ / "reports");
    qmtest::WriteFile(resolv_, "nameserver 127.0.0.1:" + std::to_string(dns_.port()) + "\n");
    exception = qix::CreateExceptionObject(qix::etFrozen);
    // The aliasing constructor points at the exception's settings but shares ownership of the
    // exception, so a copy of this pointer alone keeps the exception alive.
    settings = std::shared_ptr<qix::IQESettings>(exception, &exception->Settings());
    settings->SetBugReportFile(qix::Utf8ToWide(reportFile));
    settings->SetSmtpPort(smtp_->port());
    settings->SetMailAddr(u"support@quellmark.test");
    qmtest::WriteFile(dir_ / "extra.log", "extra bytes");
    auto extra = settings->GetAdditionalAttachments();
    extra->Add(qix::Utf8ToWide((dir_ / "extra.log").string()), u"extra.log", u"", u"Extra");
  }

  static std::string Report(const std::string& marker) {
    return "date/time         : 2026-12-12, 14:00:00, 000ms\r\n"
           "computer name     : box\r\n"
           "exception class   : EMarker\r\n"
           "exception message : " + marker + "\r\n"
           "\r\n"
           "main thread ($1a2c):\r\n"
           "0000000000401000 +0 quellmark main.cpp 10 main";
  }

  std::filesystem::path Parts(int n) {
    const std::filesystem::path dir = dir_ / ("parts" + std::to_string(n));
    qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote(PeerScript("mail_parts.py")) + " " +
                qmtest::ShellQuote((mail / (std::to_string(n) + ".eml")).string()) + " " +
                qmtest::ShellQuote(dir.string()));
    return dir;
  }

  std::filesystem::path mail;
  std::string reportFile;
  std::shared_ptr<qix::IQEException> exception;
  std::shared_ptr<qix::IQESettings> settings;

 private:
  static std::unique_ptr<Peer> StartSmtp(const std::filesystem::path& mail) {
    std::filesystem::create_directories(mail);
    return std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", PeerScript("smtp_peer.py"), "PORTFILE", mail.string()});
  }
  // Members are built in this order: the folder has to come before the paths made from it, and
  // dns_ before the constructor body reads its port. Destruction runs backwards, so the folder
  // goes last.
  qmtest::TempDir dir_;
  Dnsmasq dns_;
  std::string resolv_;
  qmtest::ScopedEnv env_;
  std::unique_ptr<Peer> smtp_;
};

}  // namespace qixsend
