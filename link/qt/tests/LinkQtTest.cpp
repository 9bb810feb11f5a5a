// The diagnostics window's view on the offscreen platform, driven as the engineer drives it: the
// unit box stepping by itself, the hidden SSF and GSF, the panes' Shift and Ctrl clicks (the PDF
// printer writes into <build>/ui-prints), the language switch, the buttons painted disabled while
// an exchange blocks the main thread, and a modal run that ends with "File" > "Close".

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/qt/DiagnosticsView.h"
#include "link/qt/LinkViews.h"
#include "link/tests/FakePort.h"
#include "platform/Dialogs.h"
#include "platform/WindowRegistry.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

// A temporary program folder, scripted boxes, the language module, a port stand-in on the link,
// and the window shown (not modally) with port 2 preset.
class QmDiagnosticsView : public ::testing::Test {
 protected:
  // gtest runs this once before the suite's first test, so the view registrations are done before
  // any form is shown, while the constructor below sets up afresh for each test.
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    linkqt::RegisterLinkViews();
  }
  QmDiagnosticsView() {
    plat::SetDialogs(&dialogs);
    TdmLang::CreateInstance();
    InitializeLink();
    // Short rests: the stand-in answers at once.
    qmtest::WriteFile(home / "quellmark.ini", "[Timeouts]\nILA=20\nSUA=20\nDefault=100\n");
    // The file is written first because the config is built on its path. The config lives in a
    // member because the link is handed a pointer to its timeouts, which must stay valid until the
    // destructor takes it back.
    config = std::make_unique<TQMConfig>(nullptr, home / "quellmark.ini");
    SetLinkTimeouts(&config->Timeouts());
    // The port is shared: the link sends through it while a test scripts its responder and reads
    // the frames it recorded.
    SetLinkPort(port);
  }
  // Tears down in the opposite direction to the constructor: the form goes first, while the link,
  // the language module and the dialogs it may use are still installed. The globals are then set
  // back to null before the members they point to are destroyed, which happens only after this
  // body.
  ~QmDiagnosticsView() override {
    // A test that never calls Open, such as the modal one, leaves the form null.
    if (form) form->Hide();
    form.reset();
    Settle();
    SetLinkPort(nullptr);
    SetLinkTimeouts(nullptr);
    TdmLang::DestroyInstance();
    plat::SetDialogs(nullptr);
  }
  // Must run before Widget, which looks controls up in the view, and before StatusUnits, which
  // reads the form. It returns void because the ASSERT macros leave the function with a plain
  // return.
  void Open() {
    form = std::make_unique<TDiagnostics_Form>(nullptr, false, false, nullptr, "9.8.7.6");
    form->SetPortNo(2);
    form->Show();
    view = dynamic_cast<linkqt::QmDiagnosticsView*>(plat::qt::FormView(*form));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    Settle();
  }
  static void Settle() {
    // Several passes, since handling one event may post another.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  // A control without a widget, or with one of another type than W, records a failure with the
  // control's name, but the null pointer is still returned to the caller.
  template <class W = QWidget>
  W* Widget(const plat::TControlBase* aControl) {
    auto* w = qobject_cast<W*>(uiqt::FindControlWidget(view, aControl));
    EXPECT_NE(w, nullptr) << aControl->Name();
    return w;
  }
  // Takes the unit part of each logged command in order: "Sending RVU to PT:2 CU:1 UN:4" gives
  // "UN:4". It keeps the text from "UN:" to the end of the line, so a "Sending" line must contain
  // it; substr throws when find returns npos.
  std::vector<std::string> StatusUnits() const {
    std::vector<std::string> out;
    for (int i = 0; i < form->StatusEdit->Lines().Count(); ++i) {
      const std::string l = form->StatusEdit->Lines().Get(i);
      if (l.rfind("Sending", 0) == 0) out.push_back(l.substr(l.find("UN:")));
    }
    return out;
  }

  qmtest::ScopedHome home;
  std::unique_ptr<TQMConfig> config;
  plat::ScriptedDialogs dialogs;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::unique_ptr<TDiagnostics_Form> form;
  // Not owned here; null until Open has found the form's view.
  linkqt::QmDiagnosticsView* view = nullptr;
};

TEST_F(QmDiagnosticsView, AutoIncrementOnTheUnitBox) {
  Open();
  QTest::mouseClick(Widget<QRadioButton>(form->UN_AutoInc), Qt::LeftButton);
  EXPECT_TRUE(form->UN_AutoInc->Checked());
  EXPECT_FALSE(form->UN_Manual->Checked());
  QWidget* unit = Widget(form->UN_Edit);
  // The box is a composite: the text sits in a child line edit named "field" and the stepping
  // arrow is a tool button named "up", so typing and clicking must aim at those children.
  auto* field = unit->findChild<QLineEdit*>("field");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  // Selecting all makes the typed digit replace the old text instead of being added to it.
  field->selectAll();
  QTest::keyClicks(field, "1");
  EXPECT_EQ(form->UN_Edit->Text(), "1");
  auto* rvu = Widget<QPushButton>(form->RVU);
  // The step comes before a command, not after it. The first click sends the typed 1 as it stands,
  // and the second steps to 2 and sends that. The arrow then makes it 3, which the third click
  // sends unchanged, and the fourth steps to 4.
  QTest::mouseClick(rvu, Qt::LeftButton);
  QTest::mouseClick(rvu, Qt::LeftButton);
  EXPECT_EQ(field->text(), "2") << "the field shows the step";
  // The arrow touches the box: the next command uses the value it shows.
  QTest::mouseClick(unit->findChild<QToolButton*>("up"), Qt::LeftButton);
  EXPECT_EQ(field->text(), "3");
  EXPECT_TRUE(field->hasFocus()) << "the arrows move the focus into the field";
  QTest::mouseClick(rvu, Qt::LeftButton);
  QTest::mouseClick(rvu, Qt::LeftButton);
  EXPECT_EQ(StatusUnits(), (std::vector<std::string>{"UN:1", "UN:2", "UN:3", "UN:4"}));
  std::vector<int> units;
  // Byte 0 of a frame is the command and byte 2 the unit number. Reading them back shows that the
  // units written to the status pane are the ones that went out on the port.
  for (const auto& s : port->sent)
    if (s.frame[0] == dcmcmd::RVU) units.push_back(s.frame[2]);
  EXPECT_EQ(units, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(Widget<QPlainTextEdit>(form->StatusEdit)->toPlainText().contains("Sending RVU to PT:2 CU:1 UN:4"));
}

// Leaving the port field checks it: a text that is no number becomes "1", the box says why and
// the focus goes back into the field.
TEST_F(QmDiagnosticsView, PortFieldCheckedWhenLeft) {
  Open();
  // This local hides the fixture's port member for the rest of the test.
  auto* port = Widget(form->PT_Edit)->findChild<QLineEdit*>("field");
  auto* cu = Widget(form->CU_Edit)->findChild<QLineEdit*>("field");
  port->setFocus(Qt::MouseFocusReason);
  port->selectAll();
  QTest::keyClicks(port, "abc");
  EXPECT_EQ(form->PT_Edit->Text(), "abc");
  cu->setFocus(Qt::TabFocusReason);
  Settle();
  const auto shown = dialogs.Take();
  // Exactly one box: putting the focus back into the corrected field must not raise a second one.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "The port number is not a valid number.");
  EXPECT_EQ(port->text(), "1");
  EXPECT_TRUE(port->hasFocus());
}

TEST_F(QmDiagnosticsView, CtrlAltRightClickShowsSsfAndGsf) {
  Open();
  auto* pages = Widget(form->PageControl1);
  const plat::TRect tab = form->PageControl1->TabRect(1);
  // The click is at the middle of the second tab (index 1). The page has to be active before
  // anything is counted, because isVisible is true only when all of a widget's ancestors are
  // visible too.
  QTest::mouseClick(pages, Qt::LeftButton, {}, QPoint((tab.Left + tab.Right) / 2, (tab.Top + tab.Bottom) / 2));
  ASSERT_EQ(form->PageControl1->ActivePage(), form->tsExtended);
  Settle();
  QWidget* sheet = Widget(form->tsExtended);
  QWidget* group = Widget(form->gbDCM5);
  const std::vector<QWidget*> hidden = {Widget(form->SSF), Widget(form->SSFEdit), Widget(form->GSF),
                                        Widget(form->GSFEdit)};
  // Adds up the visible widgets, so 0 means none and 4 means all; a click that switched only some
  // of them would give a number in between and fail.
  const auto shown = [&] {
    int n = 0;
    for (QWidget* w : hidden) n += w->isVisible();
    return n;
  };
  EXPECT_EQ(shown(), 0);
  QTest::mouseClick(sheet, Qt::RightButton, Qt::ControlModifier, QPoint(3, 3));
  QTest::mouseClick(sheet, Qt::LeftButton, Qt::ControlModifier | Qt::AltModifier, QPoint(3, 3));
  EXPECT_EQ(shown(), 0) << "Ctrl alone, or a left click, shows nothing";
  QTest::mouseClick(sheet, Qt::RightButton, Qt::ControlModifier | Qt::AltModifier, QPoint(3, 3));
  EXPECT_EQ(shown(), 4);
  QTest::mouseClick(group, Qt::RightButton, Qt::ControlModifier | Qt::AltModifier, QPoint(510, 140));
  EXPECT_EQ(shown(), 0) << "the DCM5 group hides them again";
}

TEST_F(QmDiagnosticsView, ShiftClickEmptiesAPane) {
  Open();
  form->StatusEdit->Lines().Add("Sending ILA to PT:2");
  form->CommsEdit->Lines().Add("_________");
  auto* status = Widget<QPlainTextEdit>(form->StatusEdit);
  // Shows that lines added to the form reach the widget, without which the empty text after the
  // click would prove nothing.
  EXPECT_EQ(status->toPlainText(), "Sending ILA to PT:2");
  // A QPlainTextEdit is a scroll area and receives its mouse events through its viewport, so the
  // click goes there.
  QTest::mouseClick(status->viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 10));
  EXPECT_EQ(form->StatusEdit->Lines().Count(), 0);
  EXPECT_EQ(status->toPlainText(), "");
  EXPECT_EQ(Widget<QPlainTextEdit>(form->CommsEdit)->toPlainText(), "_________");
}

TEST_F(QmDiagnosticsView, CtrlClickPrintsThePane) {
  QM_REQUIRE_TOOL("pdfinfo");
  QM_REQUIRE_TOOL("pdftotext");
  const auto folder = qmtest::BinaryDir() / "ui-prints";
  qmtest::ScopedEnv pdf{"QUELLMARK_PRINT_TO_PDF", folder.string()};
  const auto file = folder / "Diagnostics print 9.8.7.6.pdf";
  // A file left by an earlier run would satisfy the existence check below.
  std::filesystem::remove(file);
  Open();
  const std::vector<std::string> lines = {"0461018100000000", "4661028100000000", "_________"};
  for (const auto& l : lines) form->CommsEdit->Lines().Add(l);
  QTest::mouseClick(Widget<QPlainTextEdit>(form->CommsEdit)->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    QPoint(10, 10));
  EXPECT_TRUE(dialogs.Take().empty());
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string path = qmtest::ShellQuote(file.string());
  EXPECT_NE(qmtest::Run("pdfinfo " + path).output.find("Title:           Diagnostics print 9.8.7.6"),
            std::string::npos);
  const std::string text = qmtest::Run("pdftotext -layout " + path + " -").output;
  // Each search begins at the previous hit, so a line printed out of order is not found. Beginning
  // at the hit and not after it is enough because the three lines differ.
  size_t at = 0;
  for (const auto& l : lines) {
    at = text.find(l, at);
    ASSERT_NE(at, std::string::npos) << l << " in order in:\n" << text;
  }
  EXPECT_EQ(form->CommsEdit->Lines().Count(), 3) << "printing leaves the pane";
}

// A language switch through the dispatcher: the GSD choice is filled again and every caption and
// hint the language data gives the window shows in French.
TEST_F(QmDiagnosticsView, FrenchRefillsTheGsdChoiceAndEveryCaption) {
  Open();
  // Item 2, counted from 0, is the third entry. Its selection has to survive the refill, which is
  // checked below by its French text.
  form->GSDChoice->SelectItem(2);
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  Settle();
  auto* gsd = Widget<QComboBox>(form->GSDChoice);
  QStringList items;
  for (int i = 0; i < gsd->count(); ++i) items << gsd->itemText(i);
  EXPECT_EQ(items, (QStringList{"Tension", "Ondulation", "Température", "Tout"}));
  EXPECT_EQ(gsd->currentText(), "Température") << "the choice stays";

  TlxMemIniFile data("");
  data.LoadFromBytes(LanguageDataBytes());
  // Cuts the second of the texts joined by the separator. In "Close~!@#Fermer~!@#X" the first
  // separator is at 5, so the text starts at 9; the next is at 15, which leaves 6 characters,
  // "Fermer". When no second separator follows, the count is huge and substr stops at the end of
  // the value. At least one separator must be there.
  const auto french = [&](const char* aSection, const std::string& aKey) {
    const std::string v = data.ReadString(aSection, aKey, "");
    const size_t from = v.find("~!@#") + 4;  // language 2
    return v.substr(from, v.find("~!@#", from) - from);
  };
  plat::TStringList keys;
  data.ReadSection("Captions", keys);
  int checked = 0;
  for (int i = 0; i < keys.Count(); ++i) {
    const std::string key = keys.Get(i);
    if (key.rfind("TDiagnostics_Form.", 0) != 0) continue;
    const std::string name = key.substr(key.find('.') + 1), text = french("Captions", key);
    ++checked;
    // The window's own title is stored under the class name used twice,
    // "TDiagnostics_Form.TDiagnostics_Form", so it names no component and is compared with the
    // view.
    if (name == "TDiagnostics_Form") {
      EXPECT_EQ(view->windowTitle().toStdString(), text);
      continue;
    }
    plat::TComponent* c = form->FindComponent(name);
    ASSERT_NE(c, nullptr) << name;
    // A menu item is handled before the cast to a control, which it would fail; its caption is
    // read from the item itself and not from a widget.
    if (auto* item = dynamic_cast<plat::TMenuItem*>(c)) {
      EXPECT_EQ(item->Caption, text) << name;
      continue;
    }
    auto* control = dynamic_cast<plat::TControlBase*>(c);
    ASSERT_NE(control, nullptr) << name;
    QWidget* w = uiqt::FindControlWidget(view, control);
    ASSERT_NE(w, nullptr) << name;
    QString shown;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
    else if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
    else if (auto* g = qobject_cast<QGroupBox*>(w)) shown = g->title();
    else shown = QString::fromStdString(control->Caption());  // a tab, drawn by its page control
    EXPECT_EQ(shown.toStdString(), text) << name;
  }
  // Guards against a loop that passes because no key, or only a few, matched the prefix.
  EXPECT_GT(checked, 30);
  EXPECT_EQ(view->MenuBar()->actions().value(0)->text(), "Fichier");
  data.ReadSection("Hints", keys);
  for (int i = 0; i < keys.Count(); ++i) {
    const std::string key = keys.Get(i);
    if (key.rfind("TDiagnostics_Form.", 0) != 0) continue;
    auto* control = dynamic_cast<plat::TControlBase*>(form->FindComponent(key.substr(key.find('.') + 1)));
    ASSERT_NE(control, nullptr) << key;
    EXPECT_EQ(control->Hint(), french("Hints", key)) << key;
  }
  // No Settle follows, so the switch back must have refilled the list and set the title by the
  // time the call returns.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  EXPECT_EQ(gsd->itemText(0), "Voltage");
  EXPECT_EQ(view->windowTitle(), "Diagnostics");
}

// While a command's exchange blocks the main thread the buttons show disabled (painted before the
// exchange) and no event is handled; afterwards they are enabled and the waiting event runs.
TEST_F(QmDiagnosticsView, ButtonsPaintedDisabledAndNoEventHandledDuringAnExchange) {
  Open();
  auto* ila = Widget<QPushButton>(form->ILA);
  struct PaintCount : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      // Returning false lets the event go on to the button, so counting does not stop the
      // painting.
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  ila->installEventFilter(&counter);
  bool posted = false;
  struct Seen {
    // The starting values are the failing ones: if the responder never ran, the checks on enabled,
    // posted and paints would all fail.
    bool enabled = true, posted = true;
    int paints = 0;
  } seen;
  // Runs in the middle of the exchange and takes a snapshot of what the engineer would see then.
  // The empty answer stands for a unit that sends nothing back, and a further call overwrites the
  // snapshot.
  port->responder = [&](const FakePort::Bytes&) {
    seen = {ila->isEnabled() || Widget(form->TFO)->isEnabled(), posted, counter.paints};
    return FakePort::Bytes{};
  };
  // Paints still pending from opening the window are handled before the count is set to zero, so
  // they cannot pass for the disabled state's paint.
  Settle();
  counter.paints = 0;
  // Queued before the click and due at once, so any event handling during the exchange would run
  // it and set the flag too early.
  QTimer::singleShot(0, [&] { posted = true; });
  QTest::mouseClick(ila, Qt::LeftButton);
  EXPECT_FALSE(seen.enabled);
  EXPECT_FALSE(seen.posted) << "an event was handled during the exchange";
  EXPECT_GT(seen.paints, 0) << "the disabled button was not painted before the exchange";
  EXPECT_TRUE(ila->isEnabled());
  Settle();
  EXPECT_TRUE(posted);
  ila->removeEventFilter(&counter);
}

// Opened through the window registry as the system test opens it, modal, ended by "File" >
// "Close", freed by its opener.
TEST_F(QmDiagnosticsView, ModalRunEndsWithFileClose) {
  InstallDiagnosticsWindow("9.8.7.6", [] { return TDiagnosticsOptions{}; });
  // Created without an owner, so the unique_ptr alone frees it.
  std::unique_ptr<plat::TForm> made(plat::WindowRegistry().Create("TDiagnostics_Form", nullptr));
  auto* diagnostics = dynamic_cast<TDiagnostics_Form*>(made.get());
  ASSERT_NE(diagnostics, nullptr);
  diagnostics->SetPortNo(2);
  QString title, port;
  // ShowModal blocks until the window closes, so the steps are queued beforehand and run inside
  // its event loop.
  QTimer::singleShot(0, [&] {
    auto* v = dynamic_cast<linkqt::QmDiagnosticsView*>(plat::qt::FormView(*diagnostics));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v));
    title = v->windowTitle();
    port = uiqt::FindControlWidget(v, diagnostics->PT_Edit)->findChild<QLineEdit*>("field")->text();
    QMenu* file = v->MenuBar()->actions().value(0)->menu();
    ASSERT_NE(file, nullptr);
    // The menu is not really opened here, so the signal QMenu emits just before showing is sent by
    // hand before its actions are counted.
    Q_EMIT file->aboutToShow();
    ASSERT_EQ(file->actions().size(), 1);
    EXPECT_EQ(file->actions()[0]->text(), "Close");
    file->actions()[0]->trigger();
  });
  EXPECT_EQ(diagnostics->ShowModal(), plat::mrCancel);
  EXPECT_EQ(title, "Diagnostics");
  EXPECT_EQ(port, "2");
  // Closing only hides the window: its view can still be asked after the modal run, and the form
  // goes away with the reset below.
  EXPECT_FALSE(plat::qt::FormView(*diagnostics)->isVisible());
  made.reset();
  EXPECT_EQ(TDiagnostics_Form::Current(), nullptr);
  UninstallDiagnosticsWindow();
}

}  // namespace
