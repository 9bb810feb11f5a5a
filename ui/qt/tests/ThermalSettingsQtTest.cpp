// The thermal settings dialog's view on the offscreen platform: Enter in a limit field presses Save
// without leaving the field, and the entry is checked all the same. The dialog as the refused entry
// leaves it goes to <build>/ui-screens/thermal-settings-refused.png.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <string>
#include <vector>

#include "control/tests/ControlTestSupport.h"
#include "core/model/Battery_string.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/uFrmThermalSettings.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "testsupport/qt/Screens.h"

namespace {

// String 1 of battery 1 on a thermal controller with a clamp and a probe.
class ThermalSettingsQt : public controltest::Fixture {
 protected:
  static void SetUpTestSuite() { uiqt::RegisterUiViews(); }
  ThermalSettingsQt() {
    WriteGrid(systest::TwoBatteries());
    Create();
    Build();
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  static QLineEdit* LineEdit(QWidget* aView, plat::TControlBase* aControl) {
    QWidget* w = uiqt::FindControlWidget(aView, aControl);
    if (!w) return nullptr;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit;
    return w->findChild<QLineEdit*>();
  }
};

TEST_F(ThermalSettingsQt, EnterInALimitFieldChecksItsEntry) {
  TBattery_string* string = control->System().GetStringByID(0, 0);
  ASSERT_NE(string, nullptr);
  const double volts = string->ThermalVLimit();
  const auto settingsFile = [&] {
    const auto path = home / "batconfig.xcfg";
    return std::filesystem::exists(path) ? qmtest::ReadFile(path) : std::string("(none)");
  };
  const std::string before = settingsFile();
  TFrmThermalSettings dialog(nullptr, *control, control->Config(), control->System());
  std::vector<std::string> texts;
  bool open = false;
  QTimer::singleShot(0, [&] {
    QWidget* view = plat::qt::FormView(dialog);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    dialog.cbEnabled->Toggle();
    Settle();
    QLineEdit* voltage = LineEdit(view, dialog.spinVoltage);
    QLineEdit* temperature = LineEdit(view, dialog.spinTemperature);
    ASSERT_TRUE(voltage && temperature);
    temperature->setFocus();
    temperature->selectAll();
    QTest::keyClicks(temperature, "40");
    for (const char* entry : {"75", "1e300", "abc"}) {
      voltage->setFocus();
      Settle();
      voltage->selectAll();
      QTest::keyClicks(voltage, entry);
      QTest::keyClick(voltage, Qt::Key_Return);
      Settle();
      for (const auto& box : dialogs.Take()) texts.push_back(box.text);
      EXPECT_EQ(dialog.spinVoltage->Text(), entry);
      EXPECT_TRUE(voltage->hasFocus());
    }
    open = view->isVisible();
    // For a person to look at: the dialog as the refused entry leaves it.
    EXPECT_TRUE(qmtest::SaveScreen(*view, "thermal-settings-refused.png"));
    dialog.btnCancel->Click();
  });
  EXPECT_EQ(dialog.ShowModal(string), plat::mrCancel);
  EXPECT_TRUE(open) << "the dialog stayed open";
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Cell voltage\rThe value you just entered (75) was out of range.\rIt cannot be higher than 60.");
  EXPECT_EQ(texts[1], "Cell voltage\rThe value you just entered (1E300) was out of range.\rIt cannot be higher than 60.");
  EXPECT_EQ(texts[2], "Cell voltage\rThe value you just entered (abc) is not a number.");
  EXPECT_DOUBLE_EQ(string->ThermalVLimit(), volts);
  EXPECT_EQ(settingsFile(), before);
}

}  // namespace
