// The assistant's forms in Qt on the offscreen platform: the painted colours by pixel with the
// classic grey face, continue only with a plausible e-mail typed, Escape, Tab and Enter, a press on
// the picture released outside it, a form asked for by a worker thread, a quit while a form is up,
// and pictures of the three forms into <build>/ui-screens.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lib/crashreport/qixNVAssistant.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qt/QEAssistantForm.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"
#include "testsupport/qt/Screens.h"

namespace qix::qt {
namespace {

std::vector<std::pair<TNVAction, std::u16string>> gEvents;
void Record(const std::shared_ptr<INVForm>&, TNVAction action, const std::shared_ptr<INVItem>& item,
            const std::shared_ptr<IQEException>&) {
  gEvents.emplace_back(action, item ? item->Name() : u"-");
}

class AssistantQt : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAssistantKit();
    oldPalette_ = QApplication::palette();
    QPalette pal = oldPalette_;
    // The classic grey scheme.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      pal.setColor(group, QPalette::Button, QColor(0xC0, 0xC0, 0xC0));
      pal.setColor(group, QPalette::Dark, QColor(0x80, 0x80, 0x80));
      pal.setColor(group, QPalette::Base, QColor(0xFF, 0xFF, 0xFF));
      pal.setColor(group, QPalette::WindowText, QColor(0, 0, 0));
      pal.setColor(group, QPalette::Shadow, QColor(0x40, 0x40, 0x40));
    }
    QApplication::setPalette(pal);
    gEvents.clear();
  }
  void TearDown() override {
    QApplication::setPalette(oldPalette_);
    RemoveAssistantKit();
  }
  static std::shared_ptr<TNVAssistant> Assistant(const std::vector<std::u16string>& forms) {
    return std::dynamic_pointer_cast<TNVAssistant>(BuildAssistant(ProgramModule(), u"Send Assistant", forms, nullptr));
  }
  // Runs `step` on the form window once it is shown (the form's own loop is running then).
  static void OnShown(std::function<void(QWidget&, TNVForm&)> step) {
    QTimer::singleShot(0, [step] {
      auto forms = OpenAssistantForms();
      ASSERT_EQ(forms.size(), 1u);
      QWidget& w = *forms[0];
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
      step(w, *FormOfWindow(&w));
    });
  }
  static void Save(QWidget& w, const char* name) {
    if (!qgetenv("QM_BINARY_DIR").isEmpty()) qmtest::SaveScreen(w, name);
  }
  static uint32_t Pixel(const QImage& img, int x, int y) {
    const QColor c = img.pixelColor(x, y);
    return uint32_t(c.red()) | uint32_t(c.green()) << 8 | uint32_t(c.blue()) << 16;
  }
  QPalette oldPalette_;
};

TEST_F(AssistantQt, ColoursByPixelWithTheGreyFace) {
  auto a = Assistant({u"ContactForm", u"DetailsForm", u"ScrShotForm"});
  bool checked = false;
  OnShown([&](QWidget& w, TNVForm& f) {
    const QImage img = w.grab().toImage();
    EXPECT_EQ(Pixel(img, 2, 2), 0xC8C8C8u);           // the lighter background
    EXPECT_EQ(Pixel(img, 8, 25), 0xB0B0B0u);          // the panel frame's first dot
    EXPECT_EQ(Pixel(img, 10, 26), 0xB0B0B0u);         // a dot of the second, inner outline
    EXPECT_EQ(Pixel(img, 9, 26), 0xC0C0C0u);          // a gap between dots: the face
    EXPECT_EQ(Pixel(img, 12, 30), 0xC0C0C0u);         // inside the panel
    const TNVRect skip = f.FItems[1]->FRect;          // disabled in the contact form
    EXPECT_EQ(Pixel(img, skip.left + 3, skip.top + 3), 0xD0D0D0u);
    EXPECT_EQ(Pixel(img, skip.left, skip.top), 0xC0C0C0u);
    bool captionGrey = false;
    for (int y = skip.top; y < skip.bottom; ++y)
      for (int x = skip.left; x < skip.right; ++x) captionGrey |= Pixel(img, x, y) == 0xACACACu;
    EXPECT_TRUE(captionGrey);
    // The step box of step 1 of 3 and the number 1 in it.
    const int x0 = f.FWidth - (2 * 19 + 29);
    EXPECT_EQ(Pixel(img, x0, 2), 0x808080u);
    EXPECT_EQ(Pixel(img, x0 + 5, 5), 0xFFFFFFu);
    Save(w, "assistant-contact.png");
    checked = true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  });
  EXPECT_EQ(a->RunModal(0), nvmCancel);
  EXPECT_TRUE(checked);

  // The screenshot form focuses its continue button: the gradient's top row is 0x005100.
  // With a screenshot of its own: a desktop-like picture, fitted into the form.
  auto exc = CreateExceptionObject(etFrozen);
  auto shot = CreateDib32(640, 400);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 640; ++x) {
      uint8_t* px = shot->ScanLine(y) + x * 4;
      const bool bar = y < 24, window = x > 80 && x < 520 && y > 60 && y < 340;
      px[0] = uint8_t(bar ? 0x40 : window ? 0xF0 : 0x90 + x / 8), px[1] = uint8_t(bar ? 0x40 : window ? 0xF0 : 0x60);
      px[2] = uint8_t(bar ? 0x40 : window ? 0xF0 : 0x30 + y / 8);
    }
  exc->SetScreenShot(shot);
  auto s = std::dynamic_pointer_cast<TNVAssistant>(
      BuildAssistant(ProgramModule(), u"Send Assistant", {u"ContactForm", u"DetailsForm", u"ScrShotForm"}, exc));
  s->Form(0)->SkipForm();
  s->Form(1)->SkipForm();
  checked = false;
  OnShown([&](QWidget& w, TNVForm& f) {
    const QImage img = w.grab().toImage();
    const TNVRect next = f.FItems[0]->FRect;
    EXPECT_EQ(Pixel(img, next.left + 10, next.top + 2), 0x005100u);
    EXPECT_EQ(Pixel(img, next.left, next.top), 0x000000u);  // the text-coloured edge
    // The picture is fitted into the form's width, its aspect kept.
    const TNVRect r = f.FItems[4]->FRect;
    EXPECT_EQ(r.Width() - 8, f.FWidth - 8 - 42);
    EXPECT_NEAR(double(r.Height() - 8) / (r.Width() - 8), 400.0 / 640, 0.02);
    Save(w, "assistant-screenshot.png");
    checked = true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  });
  EXPECT_EQ(s->RunModal(0), nvmCancel);
  EXPECT_TRUE(checked);
}

TEST_F(AssistantQt, ContinueOnlyWithAPlausibleMail) {
  qmtest::ScopedHome home;
  auto a = Assistant({u"ContactForm"});
  OnShown([&](QWidget& w, TNVForm& f) {
    auto* name = qobject_cast<QLineEdit*>(w.childAt(f.FItems[4]->FRect.left + 5, f.FItems[4]->FRect.top + 5));
    auto* email = qobject_cast<QLineEdit*>(w.childAt(f.FItems[6]->FRect.left + 5, f.FItems[6]->FRect.top + 5));
    auto* next = qobject_cast<QAbstractButton*>(w.childAt(f.FItems[0]->FRect.left + 5, f.FItems[0]->FRect.top + 5));
    ASSERT_TRUE(name && email && next);
    EXPECT_TRUE(name->hasFocus());
    QTest::keyClicks(name, "Ann");
    EXPECT_FALSE(next->isEnabled());
    QTest::keyClick(name, Qt::Key_Return);  // a one-line edit: on to the next item
    EXPECT_TRUE(email->hasFocus());
    QTest::keyClicks(email, "ann@example");
    EXPECT_FALSE(next->isEnabled());
    QTest::keyClicks(email, ".org");
    EXPECT_TRUE(next->isEnabled());
    EXPECT_EQ(email->palette().color(QPalette::Text), QColor(0, 0x80, 0));
    QTest::keyClick(email, Qt::Key_Tab);  // to the check box
    EXPECT_FALSE(email->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(email->hasFocus());
    QTest::mouseClick(next, Qt::LeftButton);
  });
  EXPECT_EQ(a->RunModal(0), nvmOk);
  EXPECT_EQ(a->Form(0)->EditNamed(u"EmailEdit")->Text(), u"ann@example.org");
  EXPECT_EQ(a->Form(0)->EditNamed(u"NameEdit")->Text(), u"Ann");
}

TEST_F(AssistantQt, DetailsTabEnterAndTheMemo) {
  auto a = Assistant({u"ContactForm", u"DetailsForm"});
  a->Form(0)->SkipForm();
  OnShown([&](QWidget& w, TNVForm& f) {
    auto* memo = qobject_cast<QPlainTextEdit*>(w.childAt(f.FItems[4]->FRect.left + 5, f.FItems[4]->FRect.top + 5)->parentWidget());
    ASSERT_TRUE(memo);
    EXPECT_TRUE(memo->hasFocus());
    QTest::keyClicks(memo, "first");
    QTest::keyClick(memo, Qt::Key_Return);  // a new line in the memo
    QTest::keyClicks(memo, "second");
    EXPECT_TRUE(memo->hasFocus());
    Save(w, "assistant-details.png");
    QTest::keyClick(memo, Qt::Key_Tab);  // on to the continue button
    QWidget* next = QApplication::focusWidget();
    ASSERT_NE(next, memo);
    QTest::keyClick(next, Qt::Key_Return);
  });
  EXPECT_EQ(a->RunModal(0), nvmOk);
  EXPECT_EQ(a->Form(1)->EditNamed(u"DetailsMemo")->Text(), u"first\r\nsecond");
  EXPECT_EQ(a->Form(1)->ModalResult(), nvmOk);
}

TEST_F(AssistantQt, PressOnTheImageReleasedOutsideGivesNoEvent) {
  auto a = Assistant({u"ScrShotForm"});
  a->PutOnAction(&Record);
  OnShown([&](QWidget& w, TNVForm& f) {
    const TNVRect r = f.FItems[4]->FRect;
    const QPoint inside(r.left + 5, r.top + 5), outside(r.right + 30, r.top + 5);
    gEvents.clear();
    QTest::mousePress(&w, Qt::LeftButton, {}, inside);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, outside);
    EXPECT_TRUE(gEvents.empty());
    QTest::mousePress(&w, Qt::LeftButton, {}, inside);
    QTest::mouseRelease(&w, Qt::LeftButton, {}, inside + QPoint(2, 2));
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].second, u"ScrShotImg");
    // The hand over the picture.
    QTest::mouseMove(&w, inside);
    EXPECT_EQ(w.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(&w, outside);
    EXPECT_NE(w.cursor().shape(), Qt::PointingHandCursor);
    w.close();  // the close box: a cancel
  });
  EXPECT_EQ(a->RunModal(0), nvmCancel);
}

// A form that a worker asks for: the GUI thread shows it while the worker waits, and the worker
// gets what the user chose. With the GUI thread's queue shut down the form is never shown and the
// worker is not left waiting.
TEST_F(AssistantQt, AFormAskedForByAWorkerRunsOnTheGuiThreadAndTheWorkerGetsItsResult) {
  qmtest::ScopedHome home;
  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);
  auto a = Assistant({u"ContactForm"});
  const std::thread::id gui = std::this_thread::get_id();
  std::thread::id shownOn;
  // The form comes up whenever the worker's call arrives: watched for, not waited for.
  auto* watch = new QTimer;
  watch->setInterval(5);
  QObject::connect(watch, &QTimer::timeout, [&, watch] {
    auto forms = OpenAssistantForms();
    if (forms.empty() || !forms[0]->isVisible()) return;
    watch->stop();
    watch->deleteLater();
    QWidget& w = *forms[0];
    const TNVForm& f = *FormOfWindow(&w);
    shownOn = std::this_thread::get_id();
    auto* email = qobject_cast<QLineEdit*>(w.childAt(f.FItems[6]->FRect.left + 5, f.FItems[6]->FRect.top + 5));
    auto* next = qobject_cast<QAbstractButton*>(w.childAt(f.FItems[0]->FRect.left + 5, f.FItems[0]->FRect.top + 5));
    ASSERT_TRUE(email && next);
    QTest::keyClicks(email, "ops@example.org");
    QTest::mouseClick(next, Qt::LeftButton);
  });
  watch->start();
  std::atomic<bool> done{false};
  TNVModalResult result = nvmInvalid;
  std::thread::id askedOn;
  std::thread worker([&] {
    askedOn = std::this_thread::get_id();
    result = a->RunModal(0);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (!done && std::chrono::steady_clock::now() < until) {
    queue->WaitAndProcess(5);
    QApplication::processEvents();
  }
  worker.join();
  EXPECT_EQ(result, nvmOk);
  EXPECT_EQ(shownOn, gui);
  EXPECT_NE(askedOn, gui);
  EXPECT_EQ(a->Form(0)->EditNamed(u"EmailEdit")->Text(), u"ops@example.org");
  EXPECT_TRUE(OpenAssistantForms().empty());

  queue->Shutdown();
  auto b = Assistant({u"ContactForm"});
  TNVModalResult late = nvmOk;
  std::thread([&] { late = b->Form(0)->RunModal(0); }).join();
  EXPECT_EQ(late, nvmInvalid);
  EXPECT_TRUE(OpenAssistantForms().empty());
  plat::SetMainWindow(nullptr);
}

// The application quits while the first of two forms is up: its loop ends, the next form's ends at
// once, the call returns with no button's result and no close notice, and no window stays behind.
TEST_F(AssistantQt, AQuitEndsTheShownForm) {
  auto a = Assistant({u"ContactForm", u"DetailsForm"});
  a->PutOnAction(&Record);
  bool quitAsked = false;
  QEventLoop program;  // the program's own loop, which the quit ends too
  TNVModalResult result = nvmInvalid;
  QTimer::singleShot(0, [&] {
    OnShown([&](QWidget&, TNVForm&) {
      gEvents.clear();
      quitAsked = true;
      // What quit() ends in once the program's loop runs; here no exec() of the application runs.
      QCoreApplication::exit(0);
    });
    result = a->RunModal(0);
  });
  QTimer::singleShot(qmtest::ScaledMs(60000), &program, [&] { program.exit(-2); });
  EXPECT_EQ(program.exec(), 0);
  EXPECT_TRUE(quitAsked);
  EXPECT_EQ(a->Form(0)->ModalResult(), nvmInvalid);
  EXPECT_EQ(a->Form(1)->ModalResult(), nvmInvalid);
  EXPECT_EQ(result, nvmOk) << "a form that no button ended does not cancel its assistant";
  for (const auto& [action, item] : gEvents) EXPECT_NE(action, nvaFormClose);
  EXPECT_TRUE(OpenAssistantForms().empty());
}

}  // namespace
}  // namespace qix::qt
