// The translation component's boxes as windows: captions in the active language, the keys of a
// box, its copy on the clipboard, and a task dialog placed on its monitor.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "lib/localisation/lxComp.h"
#include "lib/localisation/qt/lxDialogViews.h"
#include "lib/localisation/tests/FiveLanguages.h"
#include "platform/Forms.h"
#include "platform/qt/QtDialogs.h"
#include "testsupport/TestSupport.h"
#include "testsupport/qt/Screens.h"

namespace {

// The five-language component on a form, Chinese active.
struct BoxFixture {
  BoxFixture() {
    lxqt::RegisterDialogViews();
    // The form has to exist before the component, which is created with it as owner.
    owner = std::make_unique<plat::TForm>(nullptr);
    lang = lxtest::AddFiveLanguages(*owner);
    lang->UseTaskMsgDlg = false;
    lang->SetActiveLanguage(3);
  }
  std::unique_ptr<plat::TForm> owner;
  // Not owned here: the component belongs to the form in owner, so the pointer is valid as long as
  // the fixture is.
  TlxLang* lang = nullptr;
};

// Acts on the modal box once it is up.
void WhenShown(std::function<void(QWidget&)> aAct) {
  // The timer is queued before the caller opens its box and fires in the box's own modal event
  // loop, so call this just before the blocking dialog call. The action must close the box, or
  // that call does not return. It is captured by value because this function has returned by then.
  QTimer::singleShot(0, [aAct] {
    QWidget* w = QApplication::activeModalWidget();
    ASSERT_NE(w, nullptr);
    aAct(*w);
  });
}

QString ButtonText(QWidget& w, const char* name) {
  auto* b = w.findChild<QPushButton*>(name);
  return b ? b->text() : QString("<none>");
}

TEST(TlxDialogView, ChineseCaptionsWithTheFirstLanguagesFallback) {
  BoxFixture fx;
  QString title, yes, no, cancel;
  // The texts are copied while the box is up; the widget is not used after the call returns.
  WhenShown([&](QWidget& w) {
    title = w.windowTitle();
    yes = ButtonText(w, "Yes");
    no = ButtonText(w, "No");
    cancel = ButtonText(w, "Cancel");
    // A picture of the box for a person to look at.
    if (std::getenv("QM_BINARY_DIR")) qmtest::SaveScreen(w, "lang-message-box.png");
    QTest::keyClick(&w, Qt::Key_Return);
  });
  EXPECT_EQ(fx.lang->MessageDlg("继续？", plat::TMsgDlgType::mtConfirmation, plat::mbYesNoCancel, 0), plat::mrYes)
      << "Enter presses the default button";
  // mtConfirmation has the caption key "Confirm", which the shared list translates to this text.
  EXPECT_EQ(title, "确认");
  EXPECT_EQ(yes, "是");
  EXPECT_EQ(no, "否");
  EXPECT_EQ(cancel, "Cancel");
}

TEST(TlxDialogView, EnterAndEscape) {
  BoxFixture fx;
  // Escape gives the cancel result even without a Cancel button: with Yes and No it is mrNo. With
  // Abort, Retry and Ignore, Enter gives the middle one, mrRetry.
  struct Case {
    unsigned buttons;
    Qt::Key key;
    int result;
  } cases[] = {
      {plat::mbYesNo, Qt::Key_Escape, plat::mrNo},
      {plat::mbOKCancel, Qt::Key_Escape, plat::mrCancel},
      {plat::mbOKCancel, Qt::Key_Return, plat::mrOk},
      {plat::mbAbort | plat::mbRetry | plat::mbIgnore, Qt::Key_Return, plat::mrRetry},
  };
  for (const Case& c : cases) {
    WhenShown([key = c.key](QWidget& w) { QTest::keyClick(&w, key); });
    EXPECT_EQ(fx.lang->MessageDlg("m", plat::TMsgDlgType::mtWarning, c.buttons, 0), c.result) << c.buttons;
  }
  // A mouse click on a button gives its result.
  WhenShown([](QWidget& w) { QTest::mouseClick(w.findChild<QPushButton*>("No"), Qt::LeftButton); });
  EXPECT_EQ(fx.lang->MessageDlg("m", plat::TMsgDlgType::mtWarning, plat::mbYesNoCancel, 0), plat::mrNo);
}

// Enter presses the button that has the focus (Tab moved it there), not the default one; in an
// input box Enter in the edit confirms.
TEST(TlxDialogView, EnterPressesTheFocusedButton) {
  BoxFixture fx;
  struct Case {
    unsigned buttons;
    const char* focus;
    int result;
  } cases[] = {
      {plat::mbYesNoCancel, "Yes", plat::mrYes},
      {plat::mbYesNoCancel, "No", plat::mrNo},
      {plat::mbYesNoCancel, "Cancel", plat::mrCancel},
      {plat::mbOKCancel, "Cancel", plat::mrCancel},
      {plat::mbAbort | plat::mbRetry | plat::mbIgnore, "Abort", plat::mrAbort},
      {plat::mbAbort | plat::mbRetry | plat::mbIgnore, "Ignore", plat::mrIgnore},
  };
  for (const Case& c : cases) {
    WhenShown([focus = c.focus](QWidget& w) {
      auto* button = w.findChild<QPushButton*>(focus);
      ASSERT_NE(button, nullptr);
      button->setFocus(Qt::TabFocusReason);
      // The key goes to the widget holding the focus, as from a real keyboard, so both the button
      // and the form get their chance to handle it. The window's focusWidget is known even if the
      // window is not the active one.
      QTest::keyClick(w.focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(fx.lang->MessageDlg("m", plat::TMsgDlgType::mtWarning, c.buttons, 0), c.result) << c.focus;
  }
  WhenShown([](QWidget& w) {
    QTest::keyClicks(w.findChild<QLineEdit*>("Value"), "typed");
    // The edit already holds "typed" at this point, so getting "old" back shows that Cancel drops
    // the edit's text.
    w.findChild<QPushButton*>("Cancel")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w.focusWidget(), Qt::Key_Return);
  });
  EXPECT_EQ(fx.lang->InputBox("Rename", "Name:", "old"), "old") << "Enter on Cancel";
  WhenShown([](QWidget& w) {
    QLineEdit* edit = w.findChild<QLineEdit*>("Value");
    QTest::keyClicks(edit, "typed");
    QTest::keyClick(edit, Qt::Key_Return);
  });
  EXPECT_EQ(fx.lang->InputBox("Rename", "Name:", "old"), "typed") << "Enter in the edit";
}

// The box comes up on the monitor of the operator's active window. Two screens need the offscreen
// platform's screen file (the test lang_qt_two_screens runs this case so).
TEST(TlxDialogView, MessageBoxOnTheActiveWindowsMonitor) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.size() < 2) {
    // A run that was promised two screens fails here rather than skipping, so a screen file that
    // did not take effect is noticed.
    if (qgetenv("QM_EXPECT_SCREENS") == "2") FAIL() << "the screen file gave " << screens.size() << " screens";
    GTEST_SKIP() << "one screen: lang_qt_two_screens runs this with two";
  }
  BoxFixture fx;
  QScreen* second = screens[1];
  QWidget operatorWindow;
  operatorWindow.setWindowTitle(QStringLiteral("Alarm limits"));
  // Screen geometries share one desktop coordinate system, so the offset is added to the second
  // screen's own corner.
  operatorWindow.setGeometry(QRect(second->geometry().topLeft() + QPoint(100, 100), QSize(400, 300)));
  operatorWindow.show();
  operatorWindow.activateWindow();
  // Activation arrives asynchronously; opening the box earlier would leave it without this window
  // as the active one to follow.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &operatorWindow; }, qmtest::ScaledMs(60000)));
  ASSERT_EQ(operatorWindow.screen(), second);
  QRect box;
  WhenShown([&box](QWidget& w) {
    box = w.frameGeometry();
    QTest::keyClick(&w, Qt::Key_Escape);
  });
  fx.lang->MessageDlg("On the second monitor", plat::TMsgDlgType::mtInformation, plat::mbOK, 0);
  EXPECT_TRUE(second->geometry().contains(box.center())) << box.x() << "," << box.y();
  // Horizontally the box is centred, with two pixels allowed for halving odd widths. Vertically it
  // only has to lie on the screen.
  EXPECT_LE(std::abs(box.center().x() - second->geometry().center().x()), 2);
}

TEST(TlxDialogView, CtrlCPutsTheBoxOnTheClipboard) {
  BoxFixture fx;
  // Emptied first, so text left by an earlier test cannot satisfy the comparison.
  QGuiApplication::clipboard()->clear();
  WhenShown([](QWidget& w) {
    QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier);
    // Copying leaves the box open, so a second key has to close it.
    QTest::keyClick(&w, Qt::Key_Escape);
  });
  fx.lang->MessageDlg("磁盘已满", plat::TMsgDlgType::mtConfirmation, plat::mbYesNo, 0);
  const QString dashes(27, '-');
  // Title, message and captions stand between rules of 27 dashes. Each caption is followed by a
  // tab, the last one too, and no line break follows the final rule.
  const QString expected =
      dashes + "\r\n确认\r\n" + dashes + "\r\n磁盘已满\r\n" + dashes + "\r\n是\t否\t\r\n" + dashes;
  EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
  if (QGuiApplication::platformName() != "xcb") return;
  // On a real X server another program pastes it: xclip asks this process, which answers from its
  // event loop while xclip runs.
  QProcess xclip;
  xclip.start("xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(xclip.waitForStarted(qmtest::ScaledMs(60000))) << "xclip not found (scripts/install-deps installs it)";
  // A blocking waitForFinished would not serve the clipboard request, and xclip would wait for an
  // answer that never comes; a running event loop serves both.
  QEventLoop wait;
  QObject::connect(&xclip, &QProcess::finished, &wait, &QEventLoop::quit);
  QTimer::singleShot(qmtest::ScaledMs(60000), &wait, &QEventLoop::quit);
  // If xclip has already ended, its finished signal came before the connection, and the loop would
  // run until the timeout.
  if (xclip.state() != QProcess::NotRunning) wait.exec();
  // Still running here means that the timer ended the loop.
  ASSERT_EQ(xclip.state(), QProcess::NotRunning);
  EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), expected);
}

TEST(TlxDialogView, InputBoxTakesTheTypedText) {
  BoxFixture fx;
  WhenShown([](QWidget& w) {
    QLineEdit* edit = w.findChild<QLineEdit*>("Value");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->selectedText(), "old") << "the text starts selected";
    // Typing replaces the selected "old", so the result is "new" and not both words joined.
    QTest::keyClicks(edit, "new");
    QTest::keyClick(&w, Qt::Key_Return);
  });
  EXPECT_EQ(fx.lang->InputBox("Rename", "Name:", "old"), "new");
  WhenShown([](QWidget& w) {
    QTest::keyClicks(w.findChild<QLineEdit*>("Value"), "typed");
    // Escape returns the initial value although the edit was changed.
    QTest::keyClick(&w, Qt::Key_Escape);
  });
  EXPECT_EQ(fx.lang->InputBox("Rename", "Name:", "old"), "old");
}

TEST(TlxDialogView, TaskDialogAtItsPositionOnTheMonitor) {
  // This test calls the dialogs directly, without the component, so the captions come from the
  // parameters and not from a language list.
  plat::qt::QtDialogs dialogs;
  plat::TTaskDialogParams p;
  p.Title = "Title";
  p.Instruction = "Main line";
  p.Content = "Content";
  p.Buttons = {{plat::mrYes, "是"}, {plat::mrNo, "否"}};
  // The default is the second button, so mrNo on Enter cannot come from simply taking the first.
  p.DefaultButton = plat::mrNo;
  p.X = 40;
  p.Y = 50;
  QPoint at;
  QString text;
  WhenShown([&](QWidget& w) {
    // One turn later the box has been placed.
    QTimer::singleShot(0, [&at, &text, &w] {
      at = w.pos();
      // The title is recorded only if the box has a push button, so the later check of "Title"
      // covers both.
      text = w.findChild<QPushButton*>() ? w.windowTitle() : QString();
      QTest::keyClick(&w, Qt::Key_Return);
    });
  });
  EXPECT_EQ(dialogs.TaskDialog(p), plat::mrNo) << "Enter presses the default button";
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // X and Y count from the monitor's corner: on a screen starting at (0, 0) the box is at (40,
  // 50).
  EXPECT_EQ(at, screen.topLeft() + QPoint(40, 50));
  EXPECT_EQ(text, "Title");
}

}  // namespace
