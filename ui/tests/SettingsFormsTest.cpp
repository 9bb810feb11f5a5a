// The settings forms on a real controller: the scan-frequency dialog (items shown from the
// controller, OK writing the settings file, an interval the dialog has no item for, one dialog at a
// time) and the thermal protection dialog (its refusals, saving, the relay test behind the
// password).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/tests/ControlTestSupport.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/uQMSystem.h"
#include "platform/DateTime.h"
#include "platform/FileCallHook.h"
#include "platform/Forms.h"
#include "ui/passwordcheck.h"
#include "ui/qm_settings.h"
#include "ui/uFrmThermalSettings.h"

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
  const TDateTime lastScan = plat::EncodeDateTime(2024, 3, 14, 8, 20, 0, 0);
  control->SetLast_V_scan(lastScan);
  dialog->BtnOk->Click();
  host.FreeReleased();
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(control->VScanInterval(), 6);
  EXPECT_EQ(control->ZScanInterval(), 24);
  // The next voltage scan follows from the last one and the new interval.
  EXPECT_NEAR(control->NextVScanTime() - lastScan, (6 * 60 - 20) / 1440.0, 1e-6);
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

// ---------------------------------------------------------------------------------------------
// TFrmThermalSettings

// Battery 1: string 1 on thermal controller 1 with a clamp on measurement port 2 and a probe,
// string 2 on the same controller with a probe and no clamp; battery 2: a string on an ordinary
// control unit.
class TFrmThermalSettingsTest : public controltest::Fixture {
 protected:
  TFrmThermalSettingsTest() {
    std::vector<systest::Row> rows = systest::TwoBatteries();
    for (systest::Row& r : rows)
      if (r.ct == "1") r.ct = "2";
    rows.push_back(systest::ProbeRow(1, 6, 1, 2, "5.0", "45.0", "T"));
    WriteGrid(rows);
    Create();
    Build();
  }
  // 1-based numbers.
  TBattery_string* String(int b, int s) { return control->System().GetStringByID(b - 1, s - 1); }
  std::unique_ptr<TFrmThermalSettings> Dialog() {
    return std::make_unique<TFrmThermalSettings>(nullptr, *control, control->Config(), control->System());
  }
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
};

TEST_F(TFrmThermalSettingsTest, RefusesStringsWithoutControllerOrProbes) {
  struct Case {
    const char* what;
    int battery, string;
    std::string caption, text;
  };
  const Case cases[] = {
      {"ordinary control unit", 2, 1, "Error - no thermal runaway control unit detected",
       "No thermal runaway control unit has been detected for this string.\r\n \r\nIf this string is connected to a "
       "thermal runaway control unit then please start Quellmark scanning to allow it to detect this hardware."},
      {"probe without clamp", 1, 2, "Error - missing temperature or current probes",
       "This string must have at least one current probe to setup thermal runaway protection.\r\n\r\nPlease use "
       "Quellmark Configuration Builder to assign the required temperature and current probes to this string and try "
       "again.\r\n\r\nFor help, please contact technical support at https://support.quellmark.example/contact."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TBattery_string* string = String(c.battery, c.string);
    ASSERT_NE(string, nullptr);
    auto dialog = Dialog();
    EXPECT_EQ(dialog->ShowModal(string), plat::mrCancel);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, c.caption);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_EQ(shown[0].buttons, unsigned(plat::mbOK));
  }
  auto dialog = Dialog();
  EXPECT_THROW(dialog->ShowModal(nullptr), std::logic_error);
  EXPECT_THROW(dialog->ShowModal(), std::logic_error);
}

TEST_F(TFrmThermalSettingsTest, SavesInCelsiusAndAsksBeforeSwitchingOff) {
  control->Config().Temperature().SetDisplayInC(false);
  TBattery_string* string = String(1, 1);
  ASSERT_NE(string, nullptr);
  // Protection on at 2.35 V and 104.0 °F.
  host.Play("TFrmThermalSettings", [](plat::TForm& f) {
    auto& d = static_cast<TFrmThermalSettings&>(f);
    EXPECT_DOUBLE_EQ(d.spinTemperature->MinValue(), 35.6);
    EXPECT_DOUBLE_EQ(d.spinTemperature->MaxValue(), 176.0);
    EXPECT_EQ(d.lblTempUnits->Caption(), "\xC2\xBA" "F");
    EXPECT_FALSE(d.grpConfigure->Enabled());
    EXPECT_FALSE(d.spinVoltage->Enabled());
    d.cbEnabled->Toggle();
    EXPECT_TRUE(d.spinVoltage->Enabled());  // every control in the group follows
    d.spinVoltage->SetText("75");
    d.spinVoltage->DoExit();  // out of range: it stays as typed, for Save to refuse
    EXPECT_EQ(d.spinVoltage->Text(), "75");
    d.spinVoltage->SetText("2.35");
    d.spinTemperature->SetText("104.0");
    d.btnSave->Click();
  });
  EXPECT_EQ(Dialog()->ShowModal(string), plat::mrOk);
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_TRUE(string->ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(string->ThermalVLimit(), 2.35);
  EXPECT_NEAR(string->ThermalTLimit(), 40.0, 1e-9);
  // What another XML reader finds in the string's settings file.
  const auto xml = qmtest::Run("xmllint --xpath 'string(//thermal/limits/@temperature)' " +
                               qmtest::ShellQuote((home / "batconfig.xcfg").string()));
  EXPECT_EQ(xml.output, "40.000\n");
  const std::string log = LogText();
  EXPECT_NE(log.find("User enabled thermal protection on: Battery: Bank A, String: S1"), std::string::npos) << log;
  EXPECT_NE(log.find("User set thermal limits on: Battery: Bank A, String: S1 (HV=2.350 HT=104.0F)"), std::string::npos)
      << log;

  // Switching off asks; No changes nothing, Yes keeps the limits the edits hold.
  for (const int answer : {plat::mrNo, plat::mrYes}) {
    dialogs.Answer(answer);
    host.Play("TFrmThermalSettings", [](plat::TForm& f) {
      auto& d = static_cast<TFrmThermalSettings&>(f);
      EXPECT_TRUE(d.cbEnabled->Checked());
      EXPECT_EQ(d.spinVoltage->Text(), "2.350");
      EXPECT_EQ(d.spinTemperature->Text(), "104.0");
      d.cbEnabled->Toggle();
      d.btnSave->Click();
    });
    Dialog()->ShowModal(string);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Warning - really disable thermal protection?");
    EXPECT_EQ(shown[0].buttons, unsigned(plat::mbYesNo));
    EXPECT_EQ(string->ThermalEnabledSetting(), answer == plat::mrNo);
  }
  EXPECT_DOUBLE_EQ(string->ThermalVLimit(), 2.35);
  EXPECT_NE(LogText().find("User disabled thermal protection on: Battery: Bank A, String: S1"), std::string::npos);

  // On without a temperature: the warning, nothing saved, the dialog stays.
  host.Play("TFrmThermalSettings", [this](plat::TForm& f) {
    auto& d = static_cast<TFrmThermalSettings&>(f);
    d.cbEnabled->Toggle();
    d.spinTemperature->SetText("");
    d.btnSave->Click();
    EXPECT_EQ(d.ModalResult(), plat::mrNone);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Warning - missing entries");
    d.btnCancel->Click();
  });
  EXPECT_EQ(Dialog()->ShowModal(string), plat::mrCancel);
  EXPECT_FALSE(string->ThermalEnabledSetting());
}

// Careless limits confirmed with Save without leaving the field (Enter presses Save from inside it,
// so the field's range never came to bear): one box names the field by its label, the dialog stays
// open with the entry, and neither the string nor its settings file changes. Before the mend 75 V,
// 1e300 V and 100000 °C were stored (1e300 reading back as 0 after a restart while protection stayed
// on), also with protection off.
TEST_F(TFrmThermalSettingsTest, CarelessLimitsAreRefusedNamingTheField) {
  TBattery_string* string = String(1, 1);
  ASSERT_NE(string, nullptr);
  // A first save with good limits, so that the settings file exists.
  host.Play("TFrmThermalSettings", [](plat::TForm& f) {
    auto& d = static_cast<TFrmThermalSettings&>(f);
    d.cbEnabled->Toggle();
    d.spinVoltage->SetText("2.35");
    d.spinTemperature->SetText("40");
    d.btnSave->Click();
  });
  ASSERT_EQ(Dialog()->ShowModal(string), plat::mrOk);
  const std::string xcfg = qmtest::ReadFile(home / "batconfig.xcfg");
  ASSERT_FALSE(xcfg.empty());

  struct Case {
    bool enabled;
    const char *voltage, *temperature;
    std::string text;
  } cases[] = {
      {true, "75", "40", "Cell voltage\rThe value you just entered (75) was out of range.\rIt cannot be higher than 60."},
      {true, "1e300", "40",
       "Cell voltage\rThe value you just entered (1E300) was out of range.\rIt cannot be higher than 60."},
      {true, "-1", "40", "Cell voltage\rThe value you just entered (-1) was out of range.\rIt cannot be less than 0.001."},
      {true, "2,35", "40", "Cell voltage\rThe value you just entered (2,35) is not a number."},
      {true, "2.35", "100000",
       "String temperature\rThe value you just entered (100000) was out of range.\rIt cannot be higher than 80."},
      {true, "2.35", "1", "String temperature\rThe value you just entered (1) was out of range.\rIt cannot be less than 2."},
      {true, "2.35", "hot", "String temperature\rThe value you just entered (hot) is not a number."},
      // Switched off, the limits are stored all the same: they are checked all the same.
      {false, "1e300", "40",
       "Cell voltage\rThe value you just entered (1E300) was out of range.\rIt cannot be higher than 60."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.voltage) + " V, " + c.temperature + " C");
    host.Play("TFrmThermalSettings", [&](plat::TForm& f) {
      auto& d = static_cast<TFrmThermalSettings&>(f);
      if (d.cbEnabled->Checked() != c.enabled) d.cbEnabled->Toggle();
      d.spinVoltage->SetText(c.voltage);
      d.spinTemperature->SetText(c.temperature);
      d.btnSave->Click();
      EXPECT_EQ(d.ModalResult(), plat::mrNone);
      EXPECT_EQ(d.spinVoltage->Text(), c.voltage);
      EXPECT_EQ(d.spinTemperature->Text(), c.temperature);
      d.btnCancel->Click();
    });
    EXPECT_EQ(Dialog()->ShowModal(string), plat::mrCancel);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
  }
  EXPECT_TRUE(string->ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(string->ThermalVLimit(), 2.35);
  EXPECT_DOUBLE_EQ(string->ThermalTLimit(), 40.0);
  EXPECT_EQ(qmtest::ReadFile(home / "batconfig.xcfg"), xcfg);
}

// Each pair of limits with protection on, typed and then left as the operator leaves a field: a value
// outside its field's range stays as typed and Save refuses it with the range; a limit of 0 or none
// is the missing-entries warning; only a whole pair is saved. Before the mend "-5" V became 0.001 V
// on leaving the field and was saved with protection on ("HV=0.001" in the log).
TEST_F(TFrmThermalSettingsTest, EachLimitPairIsSavedOrRefusedWithItsRange) {
  struct Case {
    bool enabled;
    const char *voltage, *temperature;
    const char* shown;  // the voltage field after it was left
    const char* box;    // "" when saved
    const char* state;  // the string's after the dialog
  } cases[] = {
      {true, "-5", "45", "-5",
       "Cell voltage\rThe value you just entered (-5) was out of range.\rIt cannot be less than 0.001.", "off 0 0"},
      {true, "75", "45", "75", "Cell voltage\rThe value you just entered (75) was out of range.\rIt cannot be higher "
                               "than 60.", "off 0 0"},
      {true, "2.3", "1", "2.3",
       "String temperature\rThe value you just entered (1) was out of range.\rIt cannot be less than 2.", "off 0 0"},
      {true, "0", "45", "",
       "You must specify both voltage and temperature in order to detect thermal runaway conditions.", "off 0 0"},
      {true, "2.3", "", "2.3",
       "You must specify both voltage and temperature in order to detect thermal runaway conditions.", "off 0 0"},
      {false, "-5", "45", "-5",
       "Cell voltage\rThe value you just entered (-5) was out of range.\rIt cannot be less than 0.001.", "off 0 0"},
      {false, "0", "", "", "", "off 0 0"},
      {true, "2.3", "45", "2.3", "", "on 2.3 45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enabled ? "on, " : "off, ") + c.voltage + " V, " + c.temperature + " C");
    TBattery_string* string = String(1, 1);
    ASSERT_NE(string, nullptr);
    host.Play("TFrmThermalSettings", [&](plat::TForm& f) {
      auto& d = static_cast<TFrmThermalSettings&>(f);
      if (d.cbEnabled->Checked() != c.enabled) d.cbEnabled->Toggle();
      d.spinVoltage->SetText(c.voltage);
      d.spinVoltage->DoExit();
      EXPECT_EQ(d.spinVoltage->Text(), c.shown);
      d.spinTemperature->SetText(c.temperature);
      d.spinTemperature->DoExit();
      d.btnSave->Click();
      if (d.ModalResult() == plat::mrNone) d.btnCancel->Click();
    });
    Dialog()->ShowModal(string);
    const auto shown = dialogs.Take();
    if (*c.box) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text.substr(0, std::string(c.box).size()), c.box);
    } else {
      EXPECT_TRUE(shown.empty());
    }
    EXPECT_EQ(plat::Format("%s %s %s", std::string(string->ThermalEnabledSetting() ? "on" : "off"),
                           plat::FloatToStr(string->ThermalVLimit()), plat::FloatToStr(string->ThermalTLimit())),
              c.state);
  }
  EXPECT_EQ(LogText().find("HV=0.001"), std::string::npos) << LogText();
}

// A save that the settings file refuses is said in a box and changes nothing: the string keeps its
// protection and limits, and the dialog stays open. Here the file stands moved aside by a change of
// alarm levels whose putting back failed, and its place still refuses every rename. Before, the
// save's exception left the form after the string had taken the new limits, which its file did not
// hold, and the log had said "User enabled thermal protection".
TEST_F(TFrmThermalSettingsTest, ASaveTheFileRefusesIsSaidAndChangesNothing) {
  TBattery_string* string = String(1, 1);
  ASSERT_NE(string, nullptr);
  host.Play("TFrmThermalSettings", [](plat::TForm& f) {
    auto& d = static_cast<TFrmThermalSettings&>(f);
    d.cbEnabled->Toggle();
    d.spinVoltage->SetText("2.3");
    d.spinTemperature->SetText("45");
    d.btnSave->Click();
  });
  ASSERT_EQ(Dialog()->ShowModal(string), plat::mrOk);
  const auto renamesRefused = [](plat::FileCall aCall, const char* aPath, void*) {
    return aCall == plat::FileCall::Rename && std::filesystem::path(aPath).filename() == "batconfig.xcfg" ? EIO : 0;
  };
  plat::SetFileCallHook(renamesRefused, nullptr);
  struct Unhook {
    ~Unhook() { plat::SetFileCallHook(nullptr, nullptr); }
  } unhook;
  TQMAlarmSettings change;
  change.SetElement(elString);
  change.SetBatteryNo(1);
  change.SetStringNo(1);
  change.SetProperty("stringVoltage", "57.7", "52.9");
  EXPECT_ANY_THROW(control->ApplyAndSaveAlarmSettings(change));
  ASSERT_FALSE(std::filesystem::exists(home / "batconfig.xcfg"));
  const size_t logged = LogText().size();
  host.Play("TFrmThermalSettings", [&](plat::TForm& f) {
    auto& d = static_cast<TFrmThermalSettings&>(f);
    d.spinVoltage->SetText("2.4");
    d.spinTemperature->SetText("50");
    d.btnSave->Click();
    EXPECT_EQ(d.ModalResult(), plat::mrNone);
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
    EXPECT_NE(shown[0].text.find("cannot be put back"), std::string::npos) << shown[0].text;
    d.btnCancel->Click();
  });
  EXPECT_EQ(Dialog()->ShowModal(string), plat::mrCancel);
  EXPECT_TRUE(string->ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(string->ThermalVLimit(), 2.3);
  EXPECT_DOUBLE_EQ(string->ThermalTLimit(), 45);
  EXPECT_FALSE(std::filesystem::exists(home / "batconfig.xcfg"));
  const std::string log = LogText().substr(logged);
  EXPECT_NE(log.find("The thermal settings of Battery: Bank A, String: S1 were not saved: "), std::string::npos) << log;
  EXPECT_EQ(log.find("User set thermal limits"), std::string::npos) << log;
}

TEST_F(TFrmThermalSettingsTest, DisconnectTestAlwaysAsksThePasswordAndNamesTheRelay) {
  TFrm_pw_edit processWide(nullptr);
  Frm_pw_edit = &processWide;
  const auto typePassword = [this] {
    host.Play("TFrm_pw_edit", [](plat::TForm& f) {
      auto& d = static_cast<TFrm_pw_edit&>(f);
      d.Edt_pw_entry->SetText("quibfen");
      d.Btn_ok->Click();
    });
  };
  typePassword();
  ASSERT_TRUE(RequestPassword("", nullptr));
  TBattery_string* string = String(1, 1);
  host.Play("TFrmThermalSettings", [&](plat::TForm& f) {
    auto& d = static_cast<TFrmThermalSettings&>(f);
    // Cancelled password: nothing more.
    d.lblTestStringDisconnect->Click();
    EXPECT_TRUE(dialogs.Take().empty());
    // The right password, then No.
    typePassword();
    dialogs.Answer(plat::mrNo);
    d.lblTestStringDisconnect->Click();
    d.btnCancel->Click();
  });
  Dialog()->ShowModal(string);
  Frm_pw_edit = nullptr;
  int passwordShows = 0;
  for (const auto& s : host.Take()) passwordShows += s.ClassName == "TFrm_pw_edit";
  EXPECT_EQ(passwordShows, 3);  // the process-wide one, then the test's own twice
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Warning: String disconnect");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_NE(shown[0].text.find("This will disconnect Battery: Bank A, String: S1 (CU #1, Relay #7)"), std::string::npos)
      << shown[0].text;
  EXPECT_EQ(LogText().find("User initiated string disconnect"), std::string::npos);
}

TEST_F(TFrmThermalSettingsTest, FrenchRewritesEveryCaption) {
  auto dialog = Dialog();
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  const std::pair<plat::TControlBase*, const char*> expected[] = {
      {dialog.get(), "Paramètres thermiques"},
      {dialog->cbEnabled, "Activée"},
      {dialog->grpConfigure, "Configuration"},
      {dialog->lblCellVoltage, "Tension d'élément :"},
      {dialog->lblStringTemp, "Température de chaîne :"},
      {dialog->btnSave, "Enregistrer"},
      {dialog->btnCancel, "Annuler"},
      {dialog->lblTestStringDisconnect, "Tester la déconnexion de la chaîne"},
  };
  for (const auto& [c, caption] : expected) EXPECT_EQ(c->Caption(), caption) << c->Name();
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  EXPECT_EQ(dialog->btnSave->Caption(), "Save");
}

}  // namespace
