// The settings forms on a real controller: the scan-frequency dialog (items shown from the
// controller, OK writing the settings file, an interval the dialog has no item for, one dialog at a
// time).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/tests/ControlTestSupport.h"
#include "core/base/dmLanguage.h"
#include "platform/Forms.h"
#include "ui/qm_settings.h"

namespace {

class TFrm_qmsettingsTest : public controltest::Fixture {
 protected:
  TFrm_qmsettingsTest() {
    Create();
    control->ApplyVScanInterval(1);
    control->ApplyZScanInterval(12);
    control->Setauto_start(false);
  }
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
};

TEST_F(TFrm_qmsettingsTest, OkAppliesTheChosenFrequenciesAndWritesTheSettings) {
  TFrm_qmsettings* dialog = nullptr;
  const auto open = [&] {
    if (!dialog) {
      dialog = new TFrm_qmsettings(nullptr, *control);
      dialog->OnFreed = [&dialog] { dialog = nullptr; };
    }
    dialog->Show();
  };
  open();
  ASSERT_NE(dialog, nullptr);
  TFrm_qmsettings* first = dialog;
  EXPECT_EQ(dialog->Caption(), "Quellmark settings");
  EXPECT_EQ(dialog->RadioGroup_voltage->ItemIndex(), 1);     // every hour
  EXPECT_EQ(dialog->RadioGroup_resistance->ItemIndex(), 0);  // every 12 hours
  EXPECT_FALSE(dialog->CheckBox_autostart->Checked());
  EXPECT_TRUE(dialog->RadioGroup_voltage->Enabled());
  open();  // a second request shows the same dialog
  EXPECT_EQ(dialog, first);

  dialog->RadioGroup_voltage->Item(2)->SetChecked(true);
  dialog->RadioGroup_resistance->Item(1)->SetChecked(true);
  dialog->CheckBox_autostart->Toggle();
  dialog->BtnOk->Click();
  host.FreeReleased();
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(control->VScanInterval(), 6);
  EXPECT_EQ(control->ZScanInterval(), 24);
  EXPECT_TRUE(control->auto_start());
  EXPECT_EQ(Ini("Scan frequency settings", "Voltage"), "6");
  EXPECT_EQ(Ini("Scan frequency settings", "Resistance"), "24");
  EXPECT_EQ(Ini("Program settings", "Auto start"), "1");

  // Cancel changes nothing.
  open();
  dialog->RadioGroup_voltage->Item(0)->SetChecked(true);
  dialog->BtnCancel->Click();
  host.FreeReleased();
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(control->VScanInterval(), 6);
}

TEST_F(TFrm_qmsettingsTest, AnIntervalWithoutItemShowsNoneAndOkKeepsIt) {
  control->ApplyVScanInterval(3);
  control->ApplyZScanInterval(7);
  auto* dialog = new TFrm_qmsettings(nullptr, *control);
  dialog->Show();
  EXPECT_EQ(dialog->RadioGroup_voltage->ItemIndex(), -1);
  EXPECT_EQ(dialog->RadioGroup_resistance->ItemIndex(), -1);
  dialog->BtnOk->Click();
  host.FreeReleased();
  EXPECT_EQ(control->VScanInterval(), 3);
  EXPECT_EQ(control->ZScanInterval(), 7);
  EXPECT_EQ(Ini("Scan frequency settings", "Voltage"), "3");
}

TEST_F(TFrm_qmsettingsTest, FrenchRewritesEveryCaption) {
  TFrm_qmsettings dialog(nullptr, *control);
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  const std::pair<plat::TControlBase*, const char*> expected[] = {
      {&dialog, "Paramètres de Quellmark"},
      {dialog.CheckBox_autostart, "Lancer la scrutation au démarrage de l'application"},
      {dialog.RadioGroup_voltage, "Fréquence de scrutation de la tension"},
      {dialog.RadioGroup_voltage->Item(0), "En continu"},
      {dialog.RadioGroup_voltage->Item(2), "Toutes les 6 heures"},
      {dialog.RadioGroup_resistance->Item(1), "Toutes les 24 h"},
      {dialog.BtnCancel, "Annuler"},
  };
  for (const auto& [control, caption] : expected) EXPECT_EQ(control->Caption(), caption) << control->Name();
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  EXPECT_EQ(dialog.RadioGroup_voltage->Item(2)->Caption(), "Every 6 hours");
}

}  // namespace
