// The main road of a report by mail, on a virtual X server: an exception escapes a worker thread,
// the exception dialog comes up on the GUI thread, "send bug report" opens the send assistant over
// it (once cancelled, once filled in by QTest), and exactly one mail reaches aiosmtpd, whose host
// dnsmasq names as the recipient domain's mail exchanger: from the contact the user typed, with
// the report and the screenshot attached.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixNVAssistant.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qt/QEAssistantForm.h"
#include "lib/crashreport/qt/QEExceptionDialog.h"
#include "lib/crashreport/qt/QEQtWindowSide.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

namespace qix::qt {
namespace {

namespace fs = std::filesystem;

std::vector<TExceptAction> gActions;
std::shared_ptr<IQEException> gException;
void Recorder(TExceptAction action, const std::shared_ptr<IQEException>& exc, bool&) {
  gActions.push_back(action);
  gException = exc;
}

// The visible assistant form, if any.
QWidget* ShownForm() {
  for (QWidget* w : OpenAssistantForms())
    if (w->isVisible()) return w;
  return nullptr;
}

// The Qt control placed over an item of the form.
template <class T>
T* ControlAt(QWidget& form, const TNVItem& item) {
  for (QWidget* w = form.childAt(item.FRect.left + 5, item.FRect.top + 5); w && w != &form; w = w->parentWidget())
    if (auto* t = qobject_cast<T*>(w)) return t;
  return nullptr;
}

size_t Mails(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".eml";
  return n;
}

TEST(MailRoad, WorkersExceptionSentByMailWithTheContactFromTheAssistant) {
  QM_REQUIRE_TOOL("pngcheck");
  qmtest::ScopedHome home;
  qmtest::TempDir dir;
  const fs::path mail = dir / "mail";
  fs::create_directories(mail);
  qixsend::Dnsmasq dns({"quellmark.test,localhost,10"});
  ASSERT_NE(dns.port(), 0);
  qmtest::WriteFile(dir / "resolv.conf", "nameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n");
  qmtest::ScopedEnv resolv("QIX_RESOLV_CONF", (dir / "resolv.conf").string());
  qixsend::Peer smtp({"/usr/bin/python3", qixsend::PeerScript("smtp_peer.py"), "PORTFILE", mail.string()});
  ASSERT_NE(smtp.port(), 0);

  // The program's own settings, pointed at the peers; the report without the slow sections.
  auto settings = SettingsForModule(0);
  ASSERT_TRUE(settings && settings->IsValid());
  settings->SetPropStr("Plugins", u"");
  settings->SetPropBool("ListThreads", false);
  settings->SetPropBool("ShowDisAsm", false);
  settings->SetSmtpPort(smtp.port());
  settings->SetMailAddr(u"support@quellmark.test");
  ASSERT_EQ(settings->GetScreenShotDepth(), 8);

  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);
  InstallQtWindowSide();
  RegisterActionHandler(&Recorder, stDontSync);
  ASSERT_TRUE(InitReporter());

  // The user's part, one step per tick; whatever opens a loop of its own is clicked from a tick of
  // its own, so that this one returns first.
  int step = 0;
  bool loweredUnderAssistant = false;
  QEExceptionDialog* dialog = nullptr;
  const auto until = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(120));
  auto* driver = new QTimer;
  driver->setInterval(10);
  QObject::connect(driver, &QTimer::timeout, [&] {
    if (!dialog)
      for (QWidget* w : OpenExceptionDialogs())
        if (w->isVisible()) dialog = static_cast<QEExceptionDialog*>(w);
    if (!dialog) return;
    QWidget* form = ShownForm();
    TNVForm* f = form ? FormOfWindow(form) : nullptr;
    auto clickSend = [dialog] {
      QTimer::singleShot(0, [dialog] { QTest::mouseClick(dialog->Button(bSendBugReport), Qt::LeftButton); });
    };
    switch (step) {
      case 0:  // the dialog is up: send
        if (form) return;
        clickSend();
        ++step;
        break;
      case 2:  // the assistant gone, the dialog on top again: send once more
        if (form || !(dialog->windowFlags() & Qt::WindowStaysOnTopHint)) return;
        clickSend();
        ++step;
        break;
      case 1:  // the first time the user thinks better of it
        if (!f || f->FName != u"ContactForm") return;
        loweredUnderAssistant = !(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        QTest::keyClick(form, Qt::Key_Escape);
        ++step;
        break;
      case 3: {  // the second time: the contact
        if (!f || f->FName != u"ContactForm") return;
        auto* name = ControlAt<QLineEdit>(*form, *f->FItems[4]);
        auto* email = ControlAt<QLineEdit>(*form, *f->FItems[6]);
        auto* next = ControlAt<QAbstractButton>(*form, *f->FItems[0]);
        ASSERT_TRUE(name && email && next);
        QTest::keyClicks(name, "Ann Example");
        QTest::keyClicks(email, "ann@example.org");
        ASSERT_TRUE(next->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
        ++step;
        break;
      }
      case 4: {  // what happened
        if (!f || f->FName != u"DetailsForm") return;
        auto* memo = ControlAt<QPlainTextEdit>(*form, *f->FItems[4]);
        ASSERT_TRUE(memo);
        QTest::keyClicks(memo, "The bus dropped while scanning");
        QTest::mouseClick(ControlAt<QAbstractButton>(*form, *f->FItems[0]), Qt::LeftButton);
        ++step;
        break;
      }
      case 5:  // the screenshot as taken
        if (!f || f->FName != u"ScrShotForm") return;
        QTest::mouseClick(ControlAt<QAbstractButton>(*form, *f->FItems[0]), Qt::LeftButton);
        ++step;
        break;
      case 6:  // the mail is in: back to work
        if (form || (Mails(mail) == 0 && std::chrono::steady_clock::now() < until)) return;
        QTest::keyClick(dialog, Qt::Key_Escape);
        ++step;
        driver->stop();
        break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "stuck at step " << step;
      if (form) form->close();
      QTest::keyClick(dialog, Qt::Key_Escape);
      driver->stop();
    }
  });
  driver->start();

  // The worker's own thread ends only when its exception has been handled; the flag says so.
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    std::thread([] { throw std::runtime_error("bus 2 lost its terminator"); }).join();
    workerDone = true;
  });
  while (!workerDone && std::chrono::steady_clock::now() < until + qmtest::Scaled(std::chrono::seconds(60))) {
    queue->WaitAndProcess(5);
    QApplication::processEvents();
  }
  worker.join();
  delete driver;
  ASSERT_TRUE(gException);
  gException->WaitForSendThread();
  ShutdownReporter();
  UnregisterActionHandler(&Recorder);
  RemoveQtWindowSide();
  queue->Shutdown();
  plat::SetMainWindow(nullptr);

  EXPECT_EQ(step, 7);
  EXPECT_TRUE(loweredUnderAssistant);
  // The cancelled assistant sent nothing: one send went on to its second half.
  EXPECT_EQ(std::count(gActions.begin(), gActions.end(), eaSendBugReport), 2);
  EXPECT_EQ(std::count(gActions.begin(), gActions.end(), eaSendBugReport2), 1);
  ASSERT_EQ(Mails(mail), 1u);
  EXPECT_EQ(qmtest::ReadFile(mail / "0.env"), "ann@example.org\nsupport@quellmark.test\n");

  const fs::path parts = dir / "parts";
  qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote(qixsend::PeerScript("mail_parts.py")) + " " +
              qmtest::ShellQuote((mail / "0.eml").string()) + " " + qmtest::ShellQuote(parts.string()));
  EXPECT_EQ(qmtest::ReadFile(parts / "from"), "Ann Example <ann@example.org>");
  const std::string report = qmtest::ReadFile(parts / "attachment-0-bugreport.txt");
  EXPECT_EQ(ReportHeaderValue(report, "exception message"), "bus 2 lost its terminator.");
  EXPECT_EQ(ReportHeaderValue(report, "contact name"), "Ann Example");
  EXPECT_EQ(ReportHeaderValue(report, "contact email"), "ann@example.org");
  EXPECT_EQ(ReportSectionText(report, "error details"), "\r\nThe bus dropped while scanning");
  const fs::path shot = parts / "attachment-1-screenshot.png";
  ASSERT_TRUE(fs::exists(shot));
  const auto check = qmtest::Run("pngcheck -v " + qmtest::ShellQuote(shot.string()));
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("1280 x 1024 image, 8-bit palette"), std::string::npos) << check.output;
}

}  // namespace
}  // namespace qix::qt
