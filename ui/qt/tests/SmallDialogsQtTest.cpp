// The small dialogs on the offscreen platform: the password entry (echo, Enter, centring), the
// number field under typing, Tab and the arrow keys (also under a German locale), the text dialog's
// OK and the about box's language key.

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QtTest/QTest>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/QMControl_type.h"
#include "core/base/dmLanguage.h"
#include "platform/Dialogs.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/QMSpinEdit.h"
#include "ui/aboutquellmark.h"
#include "ui/frmQmDialog.h"
#include "ui/passwordcheck.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

// Each test drives a dialog or control with simulated keys and clicks, then compares the Qt
// widgets with the objects behind them. For the modal dialogs a zero-delay timer is queued before
// the blocking call; its lambda runs inside the dialog's own event loop, finds the view, types or
// clicks, and copies what it saw into locals that are checked once the call returns. The number
// field needs no form and is tested on a SpinPanel, while the about box is modeless and is driven
// straight from the test body. The fixture gives every test a language module of its own.
class SmallDialogsQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uiqt::RegisterUiViews(); }
  SmallDialogsQt() { TdmLang::CreateInstance(); }
  ~SmallDialogsQt() override {
    // This body runs before the members are destroyed, so the global pointer is cleared while the
    // fixture's dialogs object still exists.
    plat::SetDialogs(nullptr);
    TdmLang::DestroyInstance();
  }
  // Several passes, because handling one event can post another.
  static void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  plat::ScriptedDialogs dialogs;
};

// ---------------------------------------------------------------------------------------------
// TFrm_pw_edit

TEST_F(SmallDialogsQt, TFrm_pw_editEchoesStarsAndTakesEnter) {
  TFrm_pw_edit dialog(nullptr);
  plat::TForm parent(nullptr);
  // The odd sizes make both halves fractional (501 / 2 = 250.5), so the position check also covers
  // the rounding.
  parent.SetBounds(101, 51, 501, 301);
  dialog.SetParentForm(&parent);
  QString echoed;
  QPoint at;
  QTimer::singleShot(0, [&] {
    QWidget* v = plat::qt::FormView(dialog);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v));
    at = v->pos();
    auto* edit = qobject_cast<QLineEdit*>(uiqt::FindControlWidget(v, dialog.Edt_pw_entry));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // The echo mode only says that the entry is masked; which character masks it comes from the
    // style, so it is checked separately.
    EXPECT_EQ(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), int('*'));
    edit->setFocus();
    QTest::keyClicks(edit, "QuibFen");
    // displayText() gives the masked characters rather than the password. It is read before
    // Return, which ends the dialog.
    echoed = edit->displayText();
    QTest::keyClick(edit, Qt::Key_Return);
  });
  EXPECT_TRUE(dialog.ValidatePassword());
  EXPECT_EQ(echoed, "*******");
  // 101 + floor(250.5 - 144.5), 51 + floor(150.5 - 60.5)
  EXPECT_EQ(at, QPoint(101 + 106, 51 + 90));
}

TEST_F(SmallDialogsQt, TFrm_pw_editWrongEntryWarnsThroughTheDialogs) {
  // Must come before ValidatePassword(), so that the warning is recorded for Take() below instead
  // of being put to a user.
  plat::SetDialogs(&dialogs);
  TFrm_pw_edit dialog(nullptr);
  QTimer::singleShot(0, [&] {
    QWidget* v = plat::qt::FormView(dialog);
    ASSERT_NE(v, nullptr);
    auto* edit = qobject_cast<QLineEdit*>(uiqt::FindControlWidget(v, dialog.Edt_pw_entry));
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, "guess");
    for (QPushButton* b : v->findChildren<QPushButton*>())
      if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
  });
  EXPECT_FALSE(dialog.ValidatePassword());
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Incorrect user password . . . \rThis facility disabled !");
}

// ---------------------------------------------------------------------------------------------
// TQMSpinEdit

// A panel with the field and a plain edit to move the focus to.
struct SpinPanel {
  // Declared first because the two controls below take its address while the members are
  // initialised. The view is declared after it and so destroyed before it: the widgets go while
  // their controls still exist.
  plat::TPanel panel{nullptr};
  TQMSpinEdit* spin = new TQMSpinEdit(&panel);
  plat::TEdit* other = new plat::TEdit(&panel);
  std::unique_ptr<QWidget> view;
  QAbstractSpinBox* box = nullptr;
  QLineEdit* otherEdit = nullptr;

  SpinPanel() {
    panel.SetBounds(0, 0, 240, 80);
    spin->SetName("edtValue");
    spin->SetParent(&panel);
    spin->SetBounds(10, 10, 100, 23);
    other->SetName("edtOther");
    other->SetParent(&panel);
    other->SetBounds(10, 40, 100, 23);
    // Made only once the controls have their names, parents and bounds. With no parent widget it
    // is a window of its own, owned by view.
    view.reset(uiqt::CreateControlWidget(panel, nullptr));
    view->show();
    view->activateWindow();
    // Keyboard focus exists only in an active window, and the tests rely on hasFocus() and on
    // leaving the field.
    EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    box = qobject_cast<QAbstractSpinBox*>(uiqt::FindControlWidget(view.get(), spin));
    otherEdit = qobject_cast<QLineEdit*>(uiqt::FindControlWidget(view.get(), other));
  }
  // Reads the line edit inside the spin box, so text that is no number, such as "abc", is seen as
  // it stands.
  QString Shown() const { return box->findChild<QLineEdit*>()->text(); }
  // Replaces the whole content: everything is selected first, so the first key overwrites it. An
  // empty string would send no key at all, hence the Backspace that deletes the selection.
  void Type(const std::string& aText) {
    box->setFocus(Qt::MouseFocusReason);
    box->findChild<QLineEdit*>()->selectAll();
    if (aText.empty())
      QTest::keyClick(box, Qt::Key_Backspace);
    else
      QTest::keyClicks(box, QString::fromStdString(aText));
  }
};

struct ViewCase {
  const char* what;
  bool clearOnZero;
  double min, max;
  int precision;
  bool stop;  // the handler answers Continue = false
  const char* typed;
  Qt::Key key;
  const char* shown;
  // The expected (value, limit) pairs passed to OnInvalidEntry, in order; empty means that the
  // handler must not be called.
  std::vector<std::pair<double, double>> calls;
  // Whether the field has the focus again after the key; compared only for Tab.
  bool focusBack;
};

TEST_F(SmallDialogsQt, TQMSpinEditTypingTabAndArrows) {
  SpinPanel p;
  ASSERT_NE(p.box, nullptr);
  ASSERT_NE(p.otherEdit, nullptr);
  const ViewCase cases[] = {
      {"0 with ClearOnZero is blanked", true, 0, 100, 2, false, "0", Qt::Key_Tab, "", {}, false},
      {"150 asks with 150 and 100 and stays", true, 0, 100, 2, false, "150", Qt::Key_Tab, "150", {{150, 100}}, false},
      {"Continue = false keeps 150 and the focus", true, 0, 100, 2, true, "150", Qt::Key_Tab, "150", {{150, 100}},
       true},
      {"blank without ClearOnZero", false, 2, 10, 1, false, "", Qt::Key_Tab, "", {}, false},
      {"letters", false, 2, 10, 1, false, "abc", Qt::Key_Tab, "abc", {}, false},
      {"no range", false, 0, 0, 3, false, "-12345.5", Qt::Key_Tab, "-12345.5", {}, false},
      {"Up on a blank ClearOnZero field", true, 0, 100, 2, false, "", Qt::Key_Up, "1.00", {}, false},
      {"negative with 0..9999", false, 0, 9999, 0, false, "-5", Qt::Key_Tab, "-5", {{-5, 0}}, false},
  };
  // All cases share one panel, so each sets all four properties again and inherits none from the
  // case before.
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.what);
    p.spin->SetClearOnZero(c.clearOnZero);
    p.spin->SetMinValue(c.min);
    p.spin->SetMaxValue(c.max);
    p.spin->SetPrecision(c.precision);
    std::vector<std::pair<double, double>> calls;
    const bool stop = c.stop;
    // Records the value and the limit it broke: 150 in 0..100 gives {150, 100}, and -5 in 0..9999
    // gives {-5, 0}.
    p.spin->OnInvalidEntry = [&calls, stop](plat::TObject*, double v, double l, bool& cont) {
      calls.emplace_back(v, l);
      cont = !stop;
    };
    p.Type(c.typed);
    Settle();
    QTest::keyClick(p.box, c.key);
    Settle();
    EXPECT_EQ(p.Shown().toStdString(), c.shown);
    EXPECT_EQ(p.spin->Text(), c.shown);
    EXPECT_EQ(calls, c.calls);
    if (c.key == Qt::Key_Tab) {
      EXPECT_EQ(p.box->hasFocus(), c.focusBack);
      EXPECT_EQ(p.otherEdit->hasFocus(), !c.focusBack);
    }
    // The calls were compared above, so whatever this focus move triggers no longer counts. The
    // handler refers to this pass's vector and has to be removed before that goes out of scope.
    p.otherEdit->setFocus(Qt::MouseFocusReason);
    p.spin->OnInvalidEntry = nullptr;
    Settle();
  }
}

// Numbers keep '.' under a locale with a decimal comma.
TEST_F(SmallDialogsQt, TQMSpinEditUnderGermanLocale) {
  qmtest::TempDir locales;
  // Compiles the locale into the temporary folder, and LOCPATH then points the C library there, so
  // the machine needs localedef but no installed German locale.
  const std::string build = "localedef -i de_DE -f UTF-8 " + (locales.path() / "de_DE.UTF-8").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(build.c_str()), 0);
  qmtest::ScopedEnv locpath("LOCPATH", locales.path().string());
  // Copied into a string, since a later setlocale() call may overwrite the buffer it returns.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  const QLocale previousQt;
  // The C library and Qt keep separate locales, so both are switched, and before the panel is
  // built.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  {
    SpinPanel p;
    p.spin->SetMinValue(0);
    p.spin->SetMaxValue(10);
    p.spin->SetPrecision(2);
    p.Type("2.5");
    QTest::keyClick(p.box, Qt::Key_Tab);
    Settle();
    EXPECT_DOUBLE_EQ(p.spin->Value(), 2.5);
    // Writing the value back reformats the typed text to the precision: "2.5" becomes "2.50".
    p.spin->SetValue(p.spin->Value());
    EXPECT_EQ(p.Shown(), "2.50");
    p.box->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(p.box, Qt::Key_Up);
    // One step up adds 1, and the point stays a point.
    EXPECT_EQ(p.Shown(), "3.50");
    p.Type("2,5");
    QTest::keyClick(p.box, Qt::Key_Tab);
    Settle();
    // Reading only as far as the comma would give 2, so 0 shows that the entry is refused as a
    // whole.
    EXPECT_DOUBLE_EQ(p.spin->Value(), 0.0);  // not a number in the fixed format: the lower limit
  }
  // Both settings are process-wide and would reach later tests. The panel is already gone here.
  QLocale::setDefault(previousQt);
  std::setlocale(LC_ALL, previous.c_str());
}

// ---------------------------------------------------------------------------------------------
// TFrmQmDialog

TEST_F(SmallDialogsQt, TFrmQmDialogShowsTitleTextAndClosesWithOK) {
  TFrmQmDialog dialog(nullptr, "Cells disabled", "Cells of CU 2 were disabled after a link failure.");
  int oks = 0;
  dialog.OnOK = [&oks](plat::TObject*) { ++oks; };
  QString title, text;
  bool wraps = false, icon = false;
  QTimer::singleShot(0, [&] {
    QWidget* v = plat::qt::FormView(dialog);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v));
    title = v->windowTitle();
    // The icon and the text may sit on different labels, so the icon flag is accumulated over all
    // of them and the text is taken from a label that has some.
    for (QLabel* l : v->findChildren<QLabel*>()) {
      icon |= !l->pixmap().isNull();
      if (!l->text().isEmpty()) {
        text = l->text();
        wraps = l->wordWrap();
      }
    }
    for (QPushButton* b : v->findChildren<QPushButton*>())
      if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
  });
  EXPECT_EQ(dialog.ShowModal(), plat::mrOk);
  EXPECT_EQ(oks, 1);
  EXPECT_EQ(title, "Cells disabled");
  EXPECT_EQ(text, "Cells of CU 2 were disabled after a link failure.");
  EXPECT_TRUE(wraps);
  EXPECT_TRUE(icon);
}

// ---------------------------------------------------------------------------------------------
// TAboutBox

TEST_F(SmallDialogsQt, TAboutBoxCapitalLOnTheView) {
  plat::SetDialogs(&dialogs);
  auto* dispatcher = TdmLang::Instance()->lxLangDispatcher;
  dispatcher->SetActiveLanguage(2);
  bool freed = false;
  // Not deleted here: the box frees itself after it is closed and reports that through OnFreed, so
  // neither it nor its view may be used after the last Settle().
  auto* box = new TAboutBox(nullptr);
  box->OnFreed = [&freed] { freed = true; };
  box->Show();
  QWidget* v = plat::qt::FormView(*box);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(v));
  EXPECT_EQ(v->size(), QSize(304, 229));
  // The lower-case key must leave language 2 alone; only the capital moves on to 3.
  QTest::keyClick(v, 'l');
  EXPECT_EQ(dispatcher->ActiveLanguage(), 2);
  QTest::keyClick(v, 'L');
  EXPECT_EQ(dispatcher->ActiveLanguage(), 3);
  // Taken after both keys, so the single message covers the pair of them.
  ASSERT_EQ(dialogs.Take().size(), 1u);
  auto* version = qobject_cast<QLabel*>(uiqt::FindControlWidget(v, box->lbl_version));
  ASSERT_NE(version, nullptr);
  // The label was made under language 2, so this also shows that an open box follows the switch.
  EXPECT_EQ(version->text().toStdString(), "版本：" + TQMControl::GetVersionString());
  // The button is looked up by its caption "OK", so the language is set back to 1 before the
  // search.
  dispatcher->SetActiveLanguage(1);
  for (QPushButton* b : v->findChildren<QPushButton*>())
    if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
  Settle();
  EXPECT_TRUE(freed);
}

}  // namespace
