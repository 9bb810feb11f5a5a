// The main window on Qt (offscreen), on the sample installation: the menu bar above the client
// area, menus whose items are enabled, checked and shown as the opening rules say at the moment
// they open (with the keys held then), and pop-ups that open on cell panels and battery tabs with
// their component and point, or not at all, and the central server's icon on the status bar.

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMenuBar>
#include <QHelpEvent>
#include <QToolTip>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <map>
#include <memory>

#include "control/QMControl_type.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/base/QMConfig.h"
#include "core/model/uQMSystem.h"
#include "core/model/ModelLock.h"
#include "net/qmWebFront.h"
#include "platform/Format.h"
#include "platform/Dialogs.h"
#include "platform/KeyState.h"
#include "platform/Menus.h"
#include "platform/qt/QtWidgetDump.h"
#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"
#include "ui/qt/QmMainWindow.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/Widgets.h"
#include "ui/tests/MainFormStart.h"

namespace {

class MainWindowQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    uiqt::RegisterMainWindowView();
  }
  MainWindowQt() {
    plat::SetDialogs(&dialogs_);
    mainstart::StartOnSample(form_, home_.path());
    Settle();
  }
  ~MainWindowQt() override {
    form_.reset();
    Settle();
    plat::SetDialogs(nullptr);
  }
  static void Settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  // Hides the tooltip shown and waits until it is gone: a hidden tip keeps its text until it has
  // faded, and the next one asked for meanwhile would show in it.
  static void HideTooltip() {
    QToolTip::hideText();
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::text().isEmpty(); }, qmtest::ScaledMs(60000))) << "the tooltip stayed";
  }
  uiqt::QmMainWindow* View() const {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = dynamic_cast<uiqt::QmMainWindow*>(w); v && v->isVisible()) return v;
    return nullptr;
  }
  // Opens the menu bar's menu with that title and returns its entries as shown then.
  QList<QAction*> OpenMenu(const QString& aTitle) {
    QMenu* menu = nullptr;
    for (QAction* a : View()->MenuBar()->actions())
      if (a->text() == aTitle) menu = a->menu();
    EXPECT_NE(menu, nullptr) << aTitle.toStdString();
    if (!menu) return {};
    menu->popup(View()->mapToGlobal(QPoint(10, 10)));
    QList<QAction*> actions = menu->actions();
    menu->close();
    return actions;
  }
  static QAction* Find(const QList<QAction*>& aActions, const QString& aText) {
    for (QAction* a : aActions)
      if (a->text() == aText) return a;
    return nullptr;
  }
  // Sends a context-menu request to a control's widget at a point of the widget and returns the
  // texts of the pop-up that opened (empty when none did).
  QStringList PopupOn(plat::TControlBase& aControl, QPoint aLocal) {
    uiqt::ControlBinding* binding = uiqt::ControlBinding::ForControl(&aControl);
    EXPECT_NE(binding, nullptr);
    if (!binding) return {};
    QWidget* w = binding->Widget();
    QStringList texts;
    QTimer::singleShot(50, [&] {
      if (auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : open->actions()) texts << a->text();
        open->close();
      }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, aLocal, w->mapToGlobal(aLocal));
    QApplication::sendEvent(w, &event);
    QTest::qWait(100);
    return texts;
  }

  qmtest::ScopedHome home_;
  plat::ScriptedDialogs dialogs_;
  plat::FakeKeyState keys_;
  std::unique_ptr<TFrmQMMain> form_;
};

TEST_F(MainWindowQt, MenusShowWhatTheRulesSayAsTheyOpen) {
  ASSERT_TRUE(form_->BatteryBuilt());
  uiqt::QmMainWindow* view = View();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  // The client area starts below the menu bar.
  QWidget* pages = uiqt::ControlBinding::ForControl(form_->SystemPageControl)->Widget();
  EXPECT_EQ(pages->y(), form_->SystemPageControl->Top() + view->MenuBar()->height());

  QList<QAction*> run = OpenMenu("Start/Stop");
  ASSERT_NE(Find(run, "System active"), nullptr);
  EXPECT_TRUE(Find(run, "System active")->isEnabled());
  EXPECT_FALSE(Find(run, "System stop")->isEnabled());

  // Engineer items of the Diagnostics menu: hidden, then shown while Ctrl is held as it opens.
  QList<QAction*> diagnostics = OpenMenu("Diagnostics");
  EXPECT_NE(Find(diagnostics, "System test"), nullptr);
  EXPECT_EQ(Find(diagnostics, "Surveillance mode"), nullptr);
  EXPECT_EQ(Find(diagnostics, "Log 485 data"), nullptr);
  EXPECT_EQ(Find(diagnostics, "View system tree"), nullptr);
  keys_.Ctrl = true;
  diagnostics = OpenMenu("Diagnostics");
  ASSERT_NE(Find(diagnostics, "Surveillance mode"), nullptr);
  EXPECT_FALSE(Find(diagnostics, "Surveillance mode")->isEnabled()) << "no recording while stopped";
  EXPECT_NE(Find(diagnostics, "View surveillance data"), nullptr);
  EXPECT_NE(Find(diagnostics, "Verbose error logging"), nullptr);
  ASSERT_NE(Find(diagnostics, "Log 485 data"), nullptr);
  EXPECT_FALSE(Find(diagnostics, "Log 485 data")->isChecked());
  EXPECT_EQ(Find(diagnostics, "View system tree"), nullptr);
  keys_.Ctrl = false;

  form_->Control()->SetaudibleAlarm(true);
  QList<QAction*> alarms = OpenMenu("Alarms");
  ASSERT_NE(Find(alarms, "Audible alarm"), nullptr);
  EXPECT_TRUE(Find(alarms, "Audible alarm")->isChecked());

  // The server items carry their check mark exactly while their server is active.
  for (bool on : {true, false}) {
    form_->Services().WebFront()->SetModbusServerEnabled(on, false);
    QList<QAction*> bms = OpenMenu("BMS interface");
    ASSERT_NE(Find(bms, "Modbus/TCP"), nullptr);
    EXPECT_EQ(Find(bms, "Modbus/TCP")->isChecked(), on);
    ASSERT_NE(Find(bms, "Browser Interface"), nullptr);
    EXPECT_FALSE(Find(bms, "Browser Interface")->isChecked());
    ASSERT_NE(Find(bms, "Gateway off"), nullptr);
    EXPECT_TRUE(Find(bms, "Gateway off")->isChecked()) << "no BMS port in the sample";
  }
}

TEST_F(MainWindowQt, PopupsOpenOnCellsAndBatteryTabsWithTheirComponent) {
  ASSERT_TRUE(form_->BatteryBuilt());
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  TCell_panel* cell = form_->Control()->System().GetCellByID(0, 0, 4);
  ASSERT_NE(cell, nullptr);
  const QStringList cellItems = PopupOn(*cell, QPoint(3, 3));
  ASSERT_FALSE(cellItems.isEmpty());
  EXPECT_EQ(cellItems.value(0), QString::fromStdString(cell->cell_label()));
  EXPECT_TRUE(cellItems.contains("Ping continuous"));
  EXPECT_EQ(form_->cellPopupMenu->PopupComponent, cell);

  // On the first battery tab: the battery pop-up, found through the tab under the point.
  plat::TPageControlBase& system = *form_->SystemPageControl;
  const plat::TRect tab = system.TabRect(0);
  const QStringList batteryItems = PopupOn(system, QPoint((tab.Left + tab.Right) / 2, (tab.Top + tab.Bottom) / 2));
  EXPECT_EQ(batteryItems, (QStringList{"Set global alarms", "Set alarm limits for this battery only"}));
  EXPECT_EQ(form_->GetPopupBattery(), form_->Control()->System().GetBatteryByID(0));
  // Below the tabs there is no battery: nothing opens.
  EXPECT_TRUE(PopupOn(system, QPoint(tab.Left + 5, tab.Bottom + 200)).isEmpty());
}

// Panel 2 shows the central server's icon: nothing while the server is not enabled; while it cannot
// be reached, the two warning frames in turn, one per tick of the connection timer, and a repaint
// that the window system asks for in between leaves the frame as it is.
TEST_F(MainWindowQt, TheConnectionIconBlinksPerTickAndNotPerRepaint) {
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  QWidget* bar = uiqt::ControlBinding::ForControl(form_->StatusBar)->Widget();
  // The colour of the icon's left plug, and of the panel beside the icon.
  auto plugAndBackground = [&] {
    const plat::TRect r = form_->StatusBar->PanelRect(2);
    const QImage image = bar->grab().toImage();
    return std::pair{QColor(image.pixel(r.Left + 3, r.Top + 8)), QColor(image.pixel(r.Left + 18, r.Top + 8))};
  };
  // The test's ticks are the only ones: on a loaded machine the window's own one-second timer
  // would otherwise fire during a check and move the blink on by a frame.
  form_->ConnectStatusTimer->SetEnabled(false);
  auto tick = [&] {
    form_->ConnectStatusTimer->Tick();
    Settle();
  };
  const QColor red(220, 30, 30), pale(235, 200, 200);
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 30;
  };

  form_->Control()->Config().AppServer().SetEnabled(false);
  tick();
  EXPECT_EQ(form_->ShownConnectionIcon(), -1);
  auto [plug, background] = plugAndBackground();
  EXPECT_EQ(plug, background) << "an empty panel";

  form_->Control()->Config().AppServer().SetEnabled(true);
  const struct {
    int icon;
    QColor colour;
  } frames[] = {{2, pale}, {0, red}, {2, pale}, {0, red}};
  for (const auto& f : frames) {
    tick();
    EXPECT_EQ(form_->ShownConnectionIcon(), f.icon);
    for (int repaint = 0; repaint < 3; ++repaint) {
      bar->repaint();
      const QColor shown = plugAndBackground().first;
      EXPECT_TRUE(near(shown, f.colour)) << f.icon << ": " << shown.name().toStdString();
    }
  }
  form_->Control()->Config().AppServer().SetEnabled(false);
  tick();
  EXPECT_EQ(form_->ShownConnectionIcon(), -1);
}

// The hint over the connection panel tells the link's state once the central-server dialog exists;
// the other panels show none.
TEST_F(MainWindowQt, TheConnectionPanelHintsTheLinkState) {
  ASSERT_NE(View(), nullptr);
  ASSERT_NE(form_->RemoteConnectForm(), nullptr);
  QWidget* bar = uiqt::ControlBinding::ForControl(form_->StatusBar)->Widget();
  auto hintAt = [&](int aPanel) {
    HideTooltip();
    const plat::TRect r = form_->StatusBar->PanelRect(aPanel);
    const QPoint at(r.Left + r.Width() / 2, r.Top + r.Height() / 2);
    QHelpEvent event(QEvent::ToolTip, at, bar->mapToGlobal(at));
    QApplication::sendEvent(bar, &event);
    return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
  };
  EXPECT_EQ(hintAt(2), "Not connected.");
  EXPECT_EQ(hintAt(0), "");
  EXPECT_EQ(hintAt(3), "");
  EXPECT_EQ(hintAt(2), form_->ConnectionHint());
}

// A cell's tooltip is its latest reading: the label, then the voltage with its time.
TEST_F(MainWindowQt, ACellsTooltipShowsItsLatestReading) {
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  TCell_panel* cell = form_->Control()->System().GetCellByID(0, 0, 4);
  ASSERT_NE(cell, nullptr);
  QWidget* panel = uiqt::ControlBinding::ForControl(cell)->Widget();
  auto tooltip = [&] {
    HideTooltip();
    const QPoint at(5, 5);
    QHelpEvent event(QEvent::ToolTip, at, panel->mapToGlobal(at));
    QApplication::sendEvent(panel, &event);
    return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
  };
  for (const double volts : {14.2, 12.85}) {
    {
      TModelWriteGuard g;
      cell->SetVoltage(volts, 1, 0);
    }
    const std::string shown = tooltip();
    EXPECT_EQ(shown.rfind(cell->cell_label() + "\n", 0), 0u) << shown;
    EXPECT_NE(shown.find(plat::Format("%.3f", volts)), std::string::npos) << shown;
  }
}

// The status list keeps its scroll bar, disabled while every line fits; the alerts view shows one
// only when its rows do not fit.
TEST_F(MainWindowQt, TheStatusListAlwaysShowsItsScrollBar) {
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  auto* list = dynamic_cast<uiqt::QmListBox*>(uiqt::ControlBinding::ForControl(form_->Lstb_system_status)->Widget());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->ScrollBar()->isVisible());
  EXPECT_FALSE(list->ScrollBar()->isEnabled());
  for (int i = 0; i < 40; ++i) form_->AddSystemStatusLine("line " + std::to_string(i));
  Settle();
  EXPECT_TRUE(list->ScrollBar()->isVisible());
  EXPECT_TRUE(list->ScrollBar()->isEnabled());
  list->ScrollBar()->setValue(list->ScrollBar()->maximum());
  EXPECT_EQ(form_->Lstb_system_status->TopIndex(), list->ScrollBar()->maximum());

  auto* alerts = dynamic_cast<uiqt::QmListBox*>(uiqt::ControlBinding::ForControl(form_->AlertsPanel)->Widget());
  ASSERT_NE(alerts, nullptr);
  EXPECT_FALSE(alerts->ScrollBar()->isVisible());
}

// Counts the paints of widgets.
class PaintCounter : public QObject {
 public:
  void Watch(QWidget* aWidget) {
    aWidget->installEventFilter(this);
    counts_[aWidget] = 0;
  }
  int operator[](QWidget* aWidget) const { return counts_.at(aWidget); }
  void Reset() {
    for (auto& [w, n] : counts_) n = 0;
  }

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::Paint)
      if (auto it = counts_.find(static_cast<QWidget*>(aObject)); it != counts_.end()) ++it->second;
    return false;
  }

 private:
  std::map<QWidget*, int> counts_;
};

// The status list written again with the lines it shows (every scan pass clears it and adds its
// lines) repaints nothing; a line that changed repaints the rows, not the scroll bar beside them nor
// the group under the list.
TEST_F(MainWindowQt, TheStatusListRepaintsOnlyForLinesThatChanged) {
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  auto* list = dynamic_cast<uiqt::QmListBox*>(uiqt::ControlBinding::ForControl(form_->Lstb_system_status)->Widget());
  ASSERT_NE(list, nullptr);
  QWidget* group = list->parentWidget();
  plat::TStrings& lines = form_->Lstb_system_status->Items();
  auto write = [&](const std::string& aLast) {
    lines.Clear();
    form_->AddSystemStatusLine("Status : Quellmark system is active . . .");
    form_->AddSystemStatusLine(aLast);
    for (int i = 0; i < 5; ++i) Settle();
  };
  write("Monitoring system voltage & current @ 10:00:00");
  // The start's last layout of the cells, a short timer after the window's last size change,
  // repaints the group; on a loaded machine it comes after the fixture has settled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->CellDrawTimer->Enabled(); }, qmtest::ScaledMs(10000)));
  form_->ConnectStatusTimer->SetEnabled(false);
  Settle();
  PaintCounter paints;
  for (QWidget* w : {static_cast<QWidget*>(list), static_cast<QWidget*>(list->ScrollBar()), group}) paints.Watch(w);
  write("Monitoring system voltage & current @ 10:00:00");
  EXPECT_EQ(paints[list], 0) << "the same lines";
  write("Monitoring system voltage & current @ 10:00:01");
  EXPECT_GE(paints[list], 1);
  EXPECT_EQ(paints[list->ScrollBar()], 0);
  EXPECT_EQ(paints[group], 0);
}

// The widget picture that tests of the running program read names what the window drew: the battery
// tab's status icon and bold name, the alert rows' level icons and texts, the status bar's text.
TEST_F(MainWindowQt, TheWidgetPictureTellsWhatTheWindowDrew) {
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  plat::qt::SetRecordDrawing(true);
  {
    TModelWriteGuard g;
    TBattery_string& string = *form_->Control()->System().Batteries().Items(0)->Strings(0);
    string.SetCurrent(2.5);
    form_->Control()->System().Batteries().Items(0)->ComputeCurrentFigures();
  }
  // The picture tells what the screen's last paint drew: every widget is painted again.
  for (QWidget* w : View()->findChildren<QWidget*>()) w->update();
  std::string tree;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    tree = plat::qt::DumpWidgets();
    return tree.find("text \"Status : ") != std::string::npos && tree.find("2.50 A\"") != std::string::npos;
  }, qmtest::ScaledMs(10000)));
  plat::qt::SetRecordDrawing(false);
  EXPECT_NE(tree.find("control=TQMSystemPageControl:SystemPageControl"), std::string::npos) << tree;
  EXPECT_NE(tree.find("part \"tab 0 active\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("icon status-"), std::string::npos) << tree;
  EXPECT_NE(tree.find("2.50 A\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("icon alert-info"), std::string::npos) << tree;
  EXPECT_NE(tree.find("text \"Not Scanning\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("text \"Status : "), std::string::npos) << tree;
  EXPECT_NE(tree.find("entry \"Start/Stop\""), std::string::npos) << tree;
}

// A picture of the window (the texts of every widget, as the tests of the running program take it)
// changes nothing on the screen and says what the screen shows. A battery's current changed in the
// model is in the picture only once the tab has been repainted, and the change's notice repaints it.
// Before, the picture drew the tabs anew for itself: it said the new current while the screen showed
// the old one, and its drawing told the page control that the tab showed the new current, so the
// notice repainted nothing and the screen kept the old value.
TEST_F(MainWindowQt, APictureOfTheWindowChangesNothingOnTheScreenAndSaysWhatItShows) {
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(View()));
  plat::qt::SetRecordDrawing(true);
  struct TStopRecording {
    ~TStopRecording() { plat::qt::SetRecordDrawing(false); }
  } stop;
  TBattery& battery = *form_->Control()->System().Batteries().Items(0);
  const auto current = [&](double aAmps) {
    TModelWriteGuard g;
    battery.Strings(0)->SetCurrent(aAmps);
    battery.ComputeCurrentFigures();
  };
  // A picture of the window (only the battery tab shows a current).
  const auto tabs = [] { return plat::qt::DumpWidgets(); };
  current(2.5);
  form_->SystemPageControl->RefreshTabs();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tabs().find("2.50 A\"") != std::string::npos; }, qmtest::ScaledMs(10000))) << tabs();

  current(3.75);
  for (int picture = 0; picture < 3; ++picture) {
    const std::string shown = tabs();
    EXPECT_NE(shown.find("2.50 A"), std::string::npos) << "the screen still shows 2.50 A: " << shown;
    EXPECT_EQ(shown.find("3.75 A"), std::string::npos) << shown;
  }
  // The change's notice repaints the tab, and the next picture says so.
  form_->SystemPageControl->RefreshTabs();
  EXPECT_TRUE(QTest::qWaitFor([&] { return tabs().find("3.75 A\"") != std::string::npos; }, qmtest::ScaledMs(10000)))
      << "the tab was not repainted: " << tabs();
  EXPECT_EQ(tabs().find("2.50 A"), std::string::npos) << tabs();
}

}  // namespace
