// The alarm-limit form's view on the offscreen platform: a range error keeps the entry and the
// focus, Cancel under the pointer closes without a message, and clicks on a greyed box reach the
// form (a plain click the graph, Ctrl+click the uniform flow).

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>
#include <string>
#include <vector>

#include "control/tests/ControlTestSupport.h"
#include "core/base/dmLanguage.h"
#include "platform/qt/QtFormKit.h"
#include "ui/AlarmGraph.h"
#include "ui/Frm_alarms.h"
#include "ui/passwordcheck.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "testsupport/TestSupport.h"

namespace {

class RecordingGraph : public IAlarmGraph {
 public:
  bool PlotAlarms(plat::TObject*, const std::string& aAlarmType) override {
    plots.push_back(aAlarmType);
    return false;
  }
  void ShowModal() override {}
  std::vector<std::string> plots;
};

class AlarmFormQt : public controltest::Fixture {
 protected:
  static void SetUpTestSuite() { uiqt::RegisterUiViews(); }
  AlarmFormQt() {
    std::vector<systest::Row> rows = systest::TwoBatteries();
    // One cell's high voltage limit differs: the system's voltage family is greyed.
    for (systest::Row& r : rows)
      if (r.ty == "Z" && r.batno == "1" && r.strno == "1" && r.ch == "3") r.hv = "2.450";
    WriteGrid(rows);
    Create();
    Build();
    SetAlarmGraph(&graph);
    form = new TFrmAlarm(nullptr, *control);
    form->OnFreed = [this] { form = nullptr; };
    form->Show();
    view = plat::qt::FormView(*form);
    EXPECT_TRUE(view && QTest::qWaitForWindowExposed(view));
    Settle();
  }
  ~AlarmFormQt() override {
    if (form) form->Release();
    Settle();
    SetAlarmGraph(nullptr);
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  QWidget* Widget(plat::TControlBase* aControl) { return uiqt::FindControlWidget(view, aControl); }
  RecordingGraph graph;
  TFrmAlarm* form = nullptr;
  QWidget* view = nullptr;
};

TEST_F(AlarmFormQt, ARangeErrorKeepsTheEntryAndTheFocus) {
  auto* ohmic = Widget(form->edtOhmicHigh);
  auto* edit = ohmic ? (qobject_cast<QLineEdit*>(ohmic) ? qobject_cast<QLineEdit*>(ohmic)
                                                        : ohmic->findChild<QLineEdit*>())
                     : nullptr;
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  Settle();
  edit->selectAll();
  QTest::keyClicks(edit, "150");
  QTest::keyClick(edit, Qt::Key_Tab);
  Settle();
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Ohmic-value ( mOhm ) - High limit\rThe value you just entered (150) was out of range.\rIt cannot be higher "
            "than 100.");
  EXPECT_EQ(form->edtOhmicHigh->Text(), "150");
  EXPECT_TRUE(edit->hasFocus());
}

TEST_F(AlarmFormQt, CancelUnderThePointerClosesWithoutAMessage) {
  auto* ohmic = Widget(form->edtOhmicHigh);
  auto* edit = ohmic ? (qobject_cast<QLineEdit*>(ohmic) ? qobject_cast<QLineEdit*>(ohmic)
                                                        : ohmic->findChild<QLineEdit*>())
                     : nullptr;
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  Settle();
  edit->selectAll();
  QTest::keyClicks(edit, "150");
  auto* cancel = qobject_cast<QPushButton*>(Widget(form->Btn_cancel));
  ASSERT_NE(cancel, nullptr);
  const QPointF centre = QRectF(cancel->rect()).center();
  QEnterEvent enter(centre, centre, cancel->mapToGlobal(centre));
  QApplication::sendEvent(cancel, &enter);
  QTest::mouseClick(cancel, Qt::LeftButton);
  Settle();
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_EQ(form, nullptr);
}

TEST_F(AlarmFormQt, ClicksOnAGreyedBoxReachTheForm) {
  ASSERT_FALSE(form->UseVoltage());
  auto* box = Widget(form->VoltageGroup);
  ASSERT_NE(box, nullptr);
  ASSERT_FALSE(box->isEnabled());
  // A plain click: the graph of the box's family.
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
  Settle();
  ASSERT_EQ(graph.plots.size(), 1u);
  EXPECT_EQ(graph.plots[0], "VoltageGroup");
  // Ctrl+click: the uniform flow, the password still valid.
  TFrm_pw_edit password(nullptr);
  password.fPasswordValidUntil = plat::TTick::Now().After(1.0);
  Frm_pw_edit = &password;
  dialogs.Answer(plat::mrYes);
  QTest::mouseClick(box, Qt::LeftButton, Qt::ControlModifier, QPoint(6, box->height() / 2));
  Settle();
  Frm_pw_edit = nullptr;
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Configuration");
  EXPECT_TRUE(form->UseVoltage());
  EXPECT_TRUE(box->isEnabled());
  EXPECT_EQ(graph.plots.size(), 1u);
}

// The greyed box's "Reset all" is a link, not the box: a click on it makes the family uniform (the
// password still valid, Yes to the question) and opens no graph; before the mend the press went to
// the box and opened the limits graph.
TEST_F(AlarmFormQt, TheResetLinkOfAGreyedBoxResetsAndOpensNoGraph) {
  ASSERT_FALSE(form->UseVoltage());
  auto* link = Widget(form->lblResetVoltage);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(link->isVisible());
  TFrm_pw_edit password(nullptr);
  password.fPasswordValidUntil = plat::TTick::Now().After(1.0);
  Frm_pw_edit = &password;
  dialogs.Answer(plat::mrYes);
  QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, QPoint(4, link->height() / 2));
  Settle();
  Frm_pw_edit = nullptr;
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Configuration");
  EXPECT_TRUE(graph.plots.empty());
  EXPECT_TRUE(form->UseVoltage());
  // Now greyed out itself: a click on it does nothing at all.
  QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, QPoint(4, link->height() / 2));
  Settle();
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_TRUE(graph.plots.empty());
  // The box's graph link plots once.
  auto* graphLink = Widget(form->lblGraphOhmic);
  ASSERT_NE(graphLink, nullptr);
  QTest::mouseClick(graphLink, Qt::LeftButton, Qt::NoModifier, QPoint(4, graphLink->height() / 2));
  Settle();
  EXPECT_EQ(graph.plots, std::vector<std::string>{"ImpedanceGroup"});
}

// Enter in a field presses OK without leaving the field: the entry is checked all the same, one box
// names the field, the form stays open with the entry and the focus, and the grid keeps its bytes.
TEST_F(AlarmFormQt, EnterInAFieldChecksItsEntry) {
  auto* ohmic = Widget(form->edtOhmicHigh);
  auto* edit = ohmic ? (qobject_cast<QLineEdit*>(ohmic) ? qobject_cast<QLineEdit*>(ohmic)
                                                        : ohmic->findChild<QLineEdit*>())
                     : nullptr;
  ASSERT_NE(edit, nullptr);
  const std::string grid = qmtest::ReadFile(home / "batconfig.cfg");
  for (const char* entry : {"150", "abc", "1e300"}) {
    SCOPED_TRACE(entry);
    edit->setFocus();
    Settle();
    edit->selectAll();
    QTest::keyClicks(edit, entry);
    QTest::keyClick(edit, Qt::Key_Return);
    Settle();
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].text.starts_with("Ohmic-value ( mOhm ) - High limit\rThe value you just entered (")) << shown[0].text;
    ASSERT_NE(form, nullptr) << "the form stays open";
    EXPECT_EQ(form->edtOhmicHigh->Text(), entry);
    EXPECT_TRUE(edit->hasFocus());
  }
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.cfg"), grid);
}

}  // namespace
