// The hardware search window's view on the offscreen platform, driven as the engineer drives it,
// against a qmsim program linked as dev/COM2 of a temporary program folder (every other port leads
// nowhere): the port check on the form's timer (a manual clock), a search that paints its status
// lines and panels while it runs and handles no click before it ends, the grid and tree it shows,
// Save As through the menu, the close question, "Start Diagnostics", the scan speed's check marks,
// French captions, and a modal run through the form host as the main window opens it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "link/Sys_Main.h"
#include "link/Sys_Setup.h"
#include "link/qt/HWScanView.h"
#include "link/qt/LinkViews.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/Timers.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace fs = std::filesystem;

namespace {

// A control unit with firmware 02.20 (eight channels), a voltage and ohmic DCM and a voltage DCM.
const char* kLoop = R"([Loop]
Baud=9600
IlaRest=20
SuaRest=50
[CU1]
Firmware=02.20
DCMs=2
[CU1.DCM1]
Model=dcm3
Firmware=02.20
[CU1.DCM2]
Model=dcm3
Firmware=02.03
Type=V
)";

class QmHWScanView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    linkqt::RegisterLinkViews();
  }
  QmHWScanView() {
    plat::SetDialogs(&dialogs);
    TdmLang::CreateInstance();
    fs::create_directories(home / "dev");
    for (int p = 1; p <= 16; ++p)
      if (p != 2) fs::create_symlink("/nonexistent/quellmark-port", home / "dev" / ("COM" + std::to_string(p)));
    qmtest::WriteFile(home / "loop.ini", kLoop);
    std::string err;
    EXPECT_TRUE(sim.Start(QMSIM_PROGRAM, {"--link", (home / "dev" / "COM2").string(), (home / "loop.ini").string()}, err))
        << err;
    qmtest::WriteFile(home / "quellmark.ini", "[Timeouts]\nILA=20\nSUA=50\nDefault=500\n");
    config = std::make_unique<TQMConfig>(nullptr, home / "quellmark.ini");
    InitializeLink();
    SetLinkTimeouts(&config->Timeouts());
    SetLinkPort(std::make_shared<TPComm>());
  }
  ~QmHWScanView() override {
    delete form;
    Settle();
    SetLinkPort(nullptr);
    SetLinkTimeouts(nullptr);
    TdmLang::DestroyInstance();
    plat::SetDialogs(nullptr);
  }

  // The window shown without waiting, as the menus show it, past its port check.
  void Open() {
    form = new THW_Scan_Form(home.path(), false, &config->Timeouts(), false);
    form->Show();
    view = dynamic_cast<linkqt::QmHWScanView*>(plat::qt::FormView(*form));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    Settle();
  }
  void PortCheck() {
    plat::ManualTimers timers(clock);
    timers.Advance(std::chrono::milliseconds(THW_Scan_Form::PortCheckInterval));
  }
  // Ticks port 2 and clicks "Search".
  void Search() {
    QTest::mouseClick(Widget<QCheckBox>(&form->PortBox(2)), Qt::LeftButton);
    ASSERT_TRUE(form->PortBox(2).Checked());
    QTest::mouseClick(Widget<QPushButton>(form->SearchBtn), Qt::LeftButton);
  }
  static void Settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  template <class W = QWidget>
  W* Widget(const plat::TControlBase* aControl) {
    auto* w = qobject_cast<W*>(uiqt::FindControlWidget(view, aControl));
    EXPECT_NE(w, nullptr) << aControl->Name();
    return w;
  }
  // The items of the tree widget in the tree file's text form: depth in TABs, text, CR LF.
  std::string TreeWidgetText() const {
    std::string out;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* aItem, int aDepth) {
      out += std::string(static_cast<size_t>(aDepth), '\t') + aItem->text(0).toStdString() + "\r\n";
      for (int i = 0; i < aItem->childCount(); ++i) walk(aItem->child(i), aDepth + 1);
    };
    for (int i = 0; i < view->Tree()->topLevelItemCount(); ++i) walk(view->Tree()->topLevelItem(i), 0);
    return out;
  }
  QMenu* Menu(int aIndex) {
    QMenu* menu = view->MenuBar()->actions().value(aIndex)->menu();
    EXPECT_NE(menu, nullptr);
    Q_EMIT menu->aboutToShow();
    return menu;
  }

  qmtest::ScopedHome home;
  plat::ScriptedDialogs dialogs;
  qmsim::SimProcess sim;
  std::unique_ptr<TQMConfig> config;
  plat::ManualClock clock;
  THW_Scan_Form* form = nullptr;
  linkqt::QmHWScanView* view = nullptr;
};

// Counts the paints of a widget while a flag is up, with what the form showed then.
struct PaintsWhile : QObject {
  PaintsWhile(QWidget* aWidget, const bool& aFlag, std::function<std::string()> aShown)
      : flag(aFlag), shown(std::move(aShown)) {
    aWidget->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::Paint && flag) seen.insert(shown());
    return false;
  }
  const bool& flag;
  std::function<std::string()> shown;
  std::set<std::string> seen;
};

}  // namespace

TEST_F(QmHWScanView, PortCheckThenASearchThatPaintsAsItGoesAndTakesNoClickBeforeItEnds) {
  {
    // The test's clock drives the port check from the start: on a slow machine, showing the window
    // can take longer than the check's second.
    plat::ManualTimers timers(clock);
    Open();
    ASSERT_TRUE(form->PortCheckTimerEnabled());
    EXPECT_EQ(timers.Advance(std::chrono::milliseconds(999)), 0u);
    EXPECT_FALSE(Widget(&form->PortBox(2))->isEnabled());
    EXPECT_EQ(timers.Advance(std::chrono::milliseconds(1)), 1u);
  }
  Settle();
  for (int p = 1; p <= 16; ++p) {
    auto* box = Widget<QCheckBox>(&form->PortBox(p));
    EXPECT_EQ(box->isEnabled(), p == 2) << p;
    EXPECT_EQ(box->text().toStdString(), std::to_string(p));
  }
  EXPECT_EQ(form->StatusLines().at(2), "Port 2 present");

  // The engineer's click on Cancel arrives while the search runs: it waits in the queue.
  bool searching = false;
  const auto search = form->SearchBtn->OnClick;
  form->SearchBtn->OnClick = [&](plat::TObject* s) {
    searching = true;
    search(s);
    searching = false;
  };
  PaintsWhile statusPaints(Widget(form->StatusList), searching,
                           [this] { return form->StatusLines().back(); });
  PaintsWhile panelPaints(Widget(form->StatusBar1), searching, [this] { return form->Panels()[0]; });
  struct {
    bool clicked = false, duringSearch = true;
    int rows = 0;
  } cancel;
  const auto close = form->CancelBtn->OnClick;
  form->CancelBtn->OnClick = [&](plat::TObject* s) {
    cancel = {true, searching, form->HW_Grid().RowCount()};
    close(s);
  };
  QWidget* cancelButton = Widget(form->CancelBtn);
  const QPointF at(cancelButton->rect().center());
  QCoreApplication::postEvent(cancelButton, new QMouseEvent(QEvent::MouseButtonPress, at, cancelButton->mapToGlobal(at),
                                                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(cancelButton, new QMouseEvent(QEvent::MouseButtonRelease, at,
                                                            cancelButton->mapToGlobal(at), Qt::LeftButton,
                                                            Qt::NoButton, Qt::NoModifier));
  dialogs.Answer(plat::mrNo);
  Search();
  EXPECT_FALSE(cancel.clicked) << "a click was handled during the search";
  EXPECT_TRUE(statusPaints.seen.count("2 is ticked")) << "the status list was not painted as its lines came";
  EXPECT_TRUE(statusPaints.seen.count("Scanning now...please wait..."));
  EXPECT_TRUE(panelPaints.seen.count("Scanning Ctrl unit 1")) << "the status bar was not painted during the search";

  // The grid: its first row fixed as the column heads, then 8 rows of the control unit and 4 of
  // each DCM.
  QTableView* grid = view->Grid();
  EXPECT_TRUE(grid->horizontalHeader()->isVisible());
  ASSERT_EQ(grid->model()->columnCount(), 29);
  EXPECT_EQ(grid->model()->headerData(0, Qt::Horizontal).toString(), "PC");
  EXPECT_EQ(grid->model()->headerData(28, Qt::Horizontal).toString(), "SP1");
  ASSERT_EQ(grid->model()->rowCount(), 16);
  const auto cell = [grid](int aRow, int aCol) { return grid->model()->index(aRow, aCol).data().toString(); };
  EXPECT_EQ(cell(0, 5), "C");
  EXPECT_EQ(cell(7, 4), "8");
  EXPECT_EQ(cell(8, 3), "1");
  EXPECT_EQ(cell(8, 5), "Z");
  EXPECT_EQ(cell(15, 5), "V");
  EXPECT_EQ(cell(15, 19), "02.03");
  // The tree as the window shows it is the tree file the search wrote.
  const std::string tree = TreeWidgetText();
  EXPECT_EQ(tree.substr(0, 31), "PC\r\n\tPort 2\r\n\t\tCtrl 1\r\n\t\t\tDCM 0");
  EXPECT_EQ(qmtest::ReadFile(home / "HardwareTree.tvt"), tree);
  EXPECT_TRUE(view->Tree()->topLevelItem(0)->child(0)->child(0)->isExpanded());

  // Afterwards the click is handled: it asks, and No keeps the window.
  Settle();
  EXPECT_TRUE(cancel.clicked);
  EXPECT_FALSE(cancel.duringSearch);
  EXPECT_EQ(cancel.rows, 17);
  const auto asked = dialogs.Take();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text.rfind("Hardware configuration settings have not been saved.", 0), 0u);
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(THW_Scan_Form::Current(), form);
}

TEST_F(QmHWScanView, SaveAsThroughTheMenuThenTheCloseBoxAsksNothing) {
  Open();
  PortCheck();
  Search();
  ASSERT_EQ(form->HW_Grid().RowCount(), 17);
  const fs::path chosen = home / "saved" / "site.cfg";
  fs::create_directories(chosen.parent_path());
  dialogs.AnswerSaveFile(chosen.string());
  QMenu* file = Menu(0);
  ASSERT_EQ(file->actions().size(), 2);
  EXPECT_EQ(file->actions()[0]->text(), "Save As...");
  file->actions()[0]->trigger();
  const auto prompts = dialogs.TakeSavePrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].title, "Save Hardware Configuration");
  EXPECT_EQ(qmtest::ReadFile(chosen).substr(0, 9), "PC,PT,CU,");
  EXPECT_EQ(qmtest::ReadFile(chosen.parent_path() / "site.tvt"), qmtest::ReadFile(home / "HardwareTree.tvt"));
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, " Files for: " + (chosen.parent_path() / "site").string() + " have been saved");

  // Saved: the close box closes the window without a question, and the window goes.
  view->close();
  EXPECT_TRUE(dialogs.Take().empty());
  Settle();
  EXPECT_EQ(THW_Scan_Form::Current(), nullptr);
  form = nullptr;
}

TEST_F(QmHWScanView, StartDiagnosticsOpensTheWindowOnceAndTheScanSpeedShowsItsCheckMark) {
  Open();
  InstallDiagnosticsWindow("9.8.7.6", [] { return TDiagnosticsOptions{}; });
  plat::ScriptedFormHost recording;
  {
    plat::ScopedFormHost use(recording);
    recording.Answer("TDiagnostics_Form", plat::mrCancel);
    QMenu* diagnostics = Menu(2);
    ASSERT_EQ(diagnostics->actions().size(), 1);
    EXPECT_EQ(diagnostics->actions()[0]->text(), "Start Diagnostics");
    diagnostics->actions()[0]->trigger();
  }
  const auto runs = recording.Take();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ClassName, "TDiagnostics_Form");
  EXPECT_TRUE(runs[0].Modal);
  EXPECT_EQ(TDiagnostics_Form::Current(), nullptr) << "freed when it closed";
  UninstallDiagnosticsWindow();

  const auto marks = [this] {
    std::vector<std::pair<bool, bool>> out;  // checkable, checked
    for (QAction* a : Menu(1)->actions()) out.emplace_back(a->isCheckable(), a->isChecked());
    return out;
  };
  using Marks = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(marks(), (Marks{{true, true}, {true, false}}));
  Menu(1)->actions()[1]->trigger();
  EXPECT_TRUE(form->SlowChecked());
  EXPECT_EQ(marks(), (Marks{{true, false}, {true, true}}));
  Menu(1)->actions()[0]->trigger();
  EXPECT_EQ(marks(), (Marks{{true, true}, {true, false}}));
}

TEST_F(QmHWScanView, FrenchCaptionsAfterALanguageSwitch) {
  Open();
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  Settle();
  EXPECT_EQ(view->windowTitle(), "Recherche du matériel");
  EXPECT_EQ(Widget<QPushButton>(form->SearchBtn)->text(), "Rechercher");
  EXPECT_EQ(Widget<QPushButton>(form->CancelBtn)->text(), "Annuler");
  EXPECT_EQ(Widget<QLabel>(form->GridLabel)->text(), "Tableau du matériel");
  QStringList menus;
  for (QAction* a : view->MenuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"Fichier", "Vitesse de recherche", "Diagnostic"}));
  EXPECT_EQ(Menu(0)->actions().value(0)->text(), "Enregistrer sous...");
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  Settle();
  EXPECT_EQ(view->windowTitle(), "Hardware Scan");
  EXPECT_EQ(Widget<QPushButton>(form->SearchBtn)->text(), "Search");
}

// As the main window opens it: modally through the form host, the port check one second after
// showing; after a search "File" > "Close" answered No keeps the run going, the close box answered
// Yes ends it; its opener frees it.
TEST_F(QmHWScanView, ModalRunThroughTheFormHostAsksBeforeItEnds) {
  auto* modal = new THW_Scan_Form(home.path(), false, &config->Timeouts(), false);
  bool portTwo = false, stillShown = false;
  QString title;
  QTimer::singleShot(0, [&] {
    auto* v = dynamic_cast<linkqt::QmHWScanView*>(plat::qt::FormView(*modal));
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v));
    title = v->windowTitle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !modal->PortCheckTimerEnabled(); }, qmtest::ScaledMs(60000)));
    auto* box = qobject_cast<QCheckBox*>(uiqt::FindControlWidget(v, &modal->PortBox(2)));
    portTwo = box->isEnabled();
    QTest::mouseClick(box, Qt::LeftButton);
    QTest::mouseClick(uiqt::FindControlWidget(v, modal->SearchBtn), Qt::LeftButton);
    QMenu* file = v->MenuBar()->actions().value(0)->menu();
    Q_EMIT file->aboutToShow();
    dialogs.Answer(plat::mrNo);
    file->actions().value(1)->trigger();
    QTimer::singleShot(0, [&, v] {
      stillShown = v->isVisible();
      dialogs.Answer(plat::mrYes);
      v->close();
    });
  });
  EXPECT_EQ(modal->ShowModal(), plat::mrCancel);
  EXPECT_EQ(title, "Hardware Scan");
  EXPECT_TRUE(portTwo);
  EXPECT_TRUE(stillShown) << "No ended the run";
  EXPECT_EQ(modal->HW_Grid().RowCount(), 17);
  EXPECT_EQ(dialogs.Take().size(), 2u) << "both ways of closing asked";
  delete modal;
  EXPECT_EQ(THW_Scan_Form::Current(), nullptr);
}
