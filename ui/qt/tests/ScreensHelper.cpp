// Shows one scene of the operator interface in a window for a screenshot: the window's title is
// "Quellmark screens: <scene>"; once it is painted the helper prints "ready <window id>" on
// standard output and waits until it is ended (at most a minute). The clock is a manual one, and
// the disconnect blink's timer is held, so the blink shows the phase the scene asks for. Scenes:
//   tabs-disconnected-shown, tabs-disconnected-hidden  a battery's string tabs, one string
//       thermally disconnected (not alarmed), the word shown / one phase later hidden
//   cells      a string's cells in the four colours: normal, alarmed, disabled, new
//   alerts-warn   the alerts list with a thermal warning (a red row) and an information row
//   alerts-custom-style   the same under the carried custom style "Slate Classico" (every row on
//       the style's list colour)
//   tabs-custom-style   the battery tabs under "Slate Classico"
//   tabs-bottom-custom-style   the history viewer's tab set (tabs below their row) under "Slate
//       Classico", the second tab chosen
//   password   the settings password dialog (its entry cleared on showing)
//   text-dialog   the text dialog with the notice of disabled cells
//   about      the about box
//   scan-settings   the scan-frequency dialog of a new controller
//   alarm-settings   the alarm-limit form of the whole system, one cell's high voltage limit
//       differing (the voltage box greyed with its reset link)

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/base/UiServices.h"
#include "graphs/qt/HistoryWidgets.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "platform/Clock.h"
#include "platform/Timers.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtStyles.h"
#include "core/base/dmLanguage.h"
#include "testsupport/TestSupport.h"
#include "ui/AlertsView.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/Frm_alarms.h"
#include "ui/aboutquellmark.h"
#include "ui/frmQmDialog.h"
#include "ui/passwordcheck.h"
#include "ui/qm_settings.h"
#include "control/QMControl_type.h"
#include "platform/Messages.h"
#include "platform/Tabs.h"
#include "ui/Batt_display_type.h"
#include "ui/StatusImages.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/AutosetViews.h"
#include "ui/frmAnomalies.h"
#include "ui/frmCalculateAlarms.h"
#include "ui/readconfig.h"
#include "core/base/QMConfig.h"
#include "platform/Files.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "ui/uSystemAlert.h"
#include "ui/uThermalAlert.h"

namespace {

// Two batteries: "Bank A" with strings S1 (four cells, a clamp) and S2, "Bank B" with one string.
struct Scene {
  Scene() : model(systest::TwoBatteries()) {
    model.Build();
    images.reset(uiimages::CreateBatteryStatusImages(nullptr));
    thermal.reset(uiimages::CreateThermalStringIcons(nullptr));
    system.SetImages(images.get());
    system.SetTabWidth(50);
    system.SetOwnerDraw(true);
    system.SetMultiLine(true);
    system.SetBounds(0, 0, 640, 330);
    for (int b = 0; b < model.S().BatteryCount(); ++b) {
      TBattery& battery = model.Battery(b);
      battery.SetPageControl(&system);
      TBatteryPageControl* strings = battery.ChildPageControl;
      strings->SetImages(images.get());
      strings->SetTabWidth(50);
      strings->SetOwnerDraw(true);
      strings->SetBounds(0, 0, system.Width(), system.Height());
      strings->SetAnchors(plat::akAllSides);
      strings->SetActivePageIndex(0);
      strings->GetStringThermalIcon = [this](TQMStringTabSheet* s, plat::TIcon& icon) {
        TModelReadGuard g;
        thermal->GetIcon(static_cast<TBattery_string*>(s)->ThermalState() >= trWarn ? 1 : 0, icon);
      };
    }
    system.SetActivePageIndex(0);
    // Readings within the limits: every string has a voltage, nothing is alarmed.
    TModelWriteGuard g;
    for (int b = 0; b < model.S().BatteryCount(); ++b)
      for (int s = 0; s < model.Battery(b).StringCount(); ++s) {
        TBattery_string& string = model.String(b, s);
        for (int c = 0; c < string.CellCount(); ++c) {
          string.GetCells(c)->SetVoltage(2.20, 1, 0);
          string.GetCells(c)->ApplyDisplay();
        }
        string.OnDataReady(smVoltage, ssNotStarted, 1);
      }
  }
  // The cells laid out for the page control's size.
  void Layout() {
    TBattery_display display(&system);
    display.DrawBatteries(model.S());
  }
  systest::Model model;
  std::unique_ptr<plat::TImageList> images, thermal;
  TQMSystemPageControl system{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scene>\n", argv[0]);
    return 2;
  }
  const std::string scene = argv[1];
  QApplication app(argc, argv);
  plat::qt::InstallFormKit();
  uiqt::RegisterUiViews();
  uiqt::RegisterAutosetViews();
  Scene s;
  s.Layout();
  plat::ManualClock clock(1'700'000'000'000'000);
  plat::ScopedClock scopedClock(clock);
  // The disconnect blink's timer held still, so that the picture shows the phase its scene asks for.
  std::optional<plat::ManualTimers> heldTimers;

  std::unique_ptr<QWidget> window;
  std::unique_ptr<TAlertsView> alerts;
  std::unique_ptr<plat::TTabSet> tabSet;
  std::unique_ptr<plat::TImageList> alertImages;
  TQMDataGrid formGrid;
  TAutosetConfig autoset(plat::ProgramFolder() / "quellmark.ini");
  auto fillGrid = [&](int aRows) {
    formGrid.SetColCount(kConfigColCount);
    formGrid.SetRowCount(aRows);
    for (int c = 0; c < kConfigColCount; ++c) formGrid.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
    for (int r = 1; r < aRows; ++r) {
      formGrid.SetCells(gridcol::PT, r, "1");
      formGrid.SetCells(gridcol::CU, r, "1");
      formGrid.SetCells(gridcol::DCM, r, std::to_string((r + 3) / 4));
      formGrid.SetCells(gridcol::CH, r, std::to_string((r - 1) % 4 + 1));
      formGrid.SetCells(gridcol::TY, r, "Z");
      formGrid.SetCells(gridcol::Battlbl, r, "Bâtiment é");
      formGrid.SetCells(gridcol::Strlbl, r, r <= 12 ? "North" : "South");
      formGrid.SetCells(gridcol::Celllbl, r, std::to_string(r));
      formGrid.SetCells(gridcol::BatNo, r, "1");
      formGrid.SetCells(gridcol::StrNo, r, r <= 12 ? "1" : "2");
      formGrid.SetCells(gridcol::Ver, r, "02.20");
      formGrid.SetCells(gridcol::HZ, r, "1.600");
    }
  };
  // Forms show in their own views, which the form host owns.
  std::unique_ptr<TQMControl> control;
  std::unique_ptr<plat::TForm> form;
  QWidget* formView = nullptr;
  const auto showForm = [&](plat::TForm* aForm) {
    form.reset(aForm);
    form->Show();
    formView = plat::qt::FormView(*form);
  };
  if (scene == "tabs-disconnected-shown" || scene == "tabs-disconnected-hidden") {
    TBattery_string& s1 = s.model.String(0, 0);
    {
      TModelWriteGuard g;
      s1.SetDisconnected(true);
    }
    TBatteryPageControl* strings = s.model.Battery(0).ChildPageControl;
    heldTimers.emplace(clock);
    if (scene == "tabs-disconnected-hidden") {
      // One phase later: the blink started as the window learns of the string, then its timer's tick.
      strings->RefreshTabs();
      strings->LabelTimer().Tick();
    }
    window.reset(uiqt::CreateControlWidget(*strings, nullptr));
  } else if (scene == "cells") {
    TBattery_string& s1 = s.model.String(0, 0);
    {
      TModelWriteGuard g;
      s1.GetCells(1)->SetVoltage(1.50, 1, 0);  // below the low limit: alarmed
      s1.GetCells(2)->UserDisable(false);     // disabled
      s1.GetCells(3)->SetState(clCellNew);    // as new, no reading
      for (int c = 0; c < s1.CellCount(); ++c) s1.GetCells(c)->ApplyDisplay();
      s1.OnDataReady(smVoltage, ssNotStarted, 1);
    }
    window.reset(uiqt::CreateControlWidget(s.system, nullptr));
  } else if (scene == "alerts-warn" || scene == "alerts-custom-style") {
    if (scene == "alerts-custom-style" && !plat::qt::TrySetStyle(plat::qt::kSlateClassicoStyleName)) return 1;
    alertImages.reset(uiimages::CreateAlertLevelImages(nullptr));
    alerts = std::make_unique<TAlertsView>(nullptr);
    alerts->SetImages(alertImages.get());
    alerts->SetBounds(0, 0, 520, 64);
    TBattery_string& s1 = s.model.String(0, 0);
    {
      TModelWriteGuard g;
      s1.ThermalDetected();
      s1.ThermalWarn(2.0 / 24, TThermalObject{});
    }
    alerts->GetScanning = [] { return true; };
    alerts->Add(std::make_unique<TThermalAlert>(s.model.S(), s1, [](TAlert*) {}));
    alerts->Add(std::make_unique<TSystemAlert>(nullptr, [](TAlert*) {}, alNotAutostart));
    window.reset(uiqt::CreateControlWidget(*alerts, nullptr));
  } else if (scene == "tabs-custom-style") {
    if (!plat::qt::TrySetStyle(plat::qt::kSlateClassicoStyleName)) return 1;
    s.system.SetOwnerDraw(false);
    window.reset(uiqt::CreateControlWidget(s.system, nullptr));
  } else if (scene == "tabs-bottom-custom-style") {
    if (!plat::qt::TrySetStyle(plat::qt::kSlateClassicoStyleName)) return 1;
    tabSet = std::make_unique<plat::TTabSet>(nullptr);
    for (const char* day : {"12 March", "13 March", "14 March"}) tabSet->Tabs().Add(day);
    tabSet->SetTabIndex(1);
    window = std::make_unique<QWidget>();
    window->setPalette(QApplication::palette());
    window->setAutoFillBackground(true);
    QWidget* bar = graphsqt::CreateTabSet(*tabSet, window.get());
    bar->move(8, 8);
    bar->adjustSize();
    window->resize(bar->width() + 16, bar->height() + 16);
  } else if (scene == "password") {
    TdmLang::CreateInstance();
    showForm(new TFrm_pw_edit(nullptr));
  } else if (scene == "text-dialog") {
    TdmLang::CreateInstance();
    showForm(new TFrmQmDialog(nullptr, "Cells disabled",
                              "The cells of control unit 2 were disabled after a link failure. Scanning goes on "
                              "with the other control units."));
  } else if (scene == "scan-settings") {
    TdmLang::CreateInstance();
    control = std::make_unique<TQMControl>(std::make_shared<plat::RecordingSink>());
    showForm(new TFrm_qmsettings(nullptr, *control));
  } else if (scene == "alarm-settings") {
    TdmLang::CreateInstance();
    std::vector<systest::Row> rows = systest::TwoBatteries();
    for (systest::Row& r : rows)
      if (r.ty == "Z" && r.batno == "1" && r.strno == "1" && r.ch == "3") r.hv = "2.450";
    control = std::make_unique<TQMControl>(std::make_shared<plat::RecordingSink>());
    {
      std::string text = celltest::kHeader + "\r\n";
      for (const systest::Row& r : rows) text += r.Text() + "\r\n";
      std::FILE* f = std::fopen(control->full_config_filename().c_str(), "wb");
      if (!f) return 1;
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    if (!control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return 1;
    auto* form = new TFrmAlarm(nullptr, *control);
    showForm(form);
  } else if (scene == "remote-connect") {
    // Connected, with events still waiting from before.
    TdmLang::CreateInstance();
    control = std::make_unique<TQMControl>(std::make_shared<plat::RecordingSink>());
    TCentralServerConfig& server = control->Config().AppServer();
    server.SetHost("central.example.net");
    server.SetPort(3000);
    server.SetEnabled(true);
    auto* dialog = new TFrmRemoteConnect(control->Config(), nullptr);
    showForm(dialog);
    dialog->WMAppServerState(plat::Message{WM_APP_SERVER_STATE, 0, csConnected, nullptr});
    dialog->WMAppServerState(plat::Message{WM_APP_SERVER_STATE, 1, 5, nullptr});
  } else if (scene == "about") {
    TdmLang::CreateInstance();
    showForm(new TAboutBox(nullptr));
  } else if (scene == "calculate-alarms") {
    auto f = std::make_unique<TCalculateAlarmsForm>(nullptr, autoset, nullptr);
    f->lblTargetHardware->SetCaption("Battery: Bank A(#1), String: North(#1)");
    form = std::move(f);
  } else if (scene == "anomalies") {
    fillGrid(6);
    TDataValueList list(3);
    list[0].RowIdx = 2, list[0].Avg = 3.25, list[0].Warn = wHigh;
    list[1].RowIdx = 3, list[1].Avg = 1.2;
    list[2].RowIdx = 5, list[2].Avg = 0.21, list[2].Warn = wLow;
    auto f = std::make_unique<TFrmAnomalies>(nullptr);
    f->Fill({list}, formGrid);
    f->edtName->SetText("Ann Smith");
    form = std::move(f);
  } else if (scene == "readconfig") {
    auto f = std::make_unique<TFrm_readconfig>(nullptr);
    fillGrid(24);
    formGrid.CopyTo(f->configgrid());
    f->FixedCols = TFrm_readconfig::kViewFrozenCols;
    f->Lstb_system_summary->Items().Add("System consists of 1 batteries.");
    f->Lstb_system_summary->Items().Add("Battery 1 has 2 strings.");
    f->SelectRange({8, 3, 10, 6}, 8, 3);
    form = std::move(f);
  } else {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }

  if (form && !formView) {
    form->SetCaption("Quellmark screens: " + scene);
    form->Show();
    formView = plat::qt::FormView(*form);
  }
  QWidget* shown = window ? window.get() : formView;
  if (!shown) return 1;
  shown->setWindowTitle(QString::fromStdString("Quellmark screens: " + scene));
  shown->move(20, 20);
  shown->show();
  if (!QTest::qWaitForWindowExposed(shown, qmtest::ScaledMs(60000))) return 1;
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  shown->repaint();
  // Ready once the X server holds what was painted: sync() waits for its answer to all that the
  // program sent, which a busy machine may still have been carrying when the script took the picture.
  QApplication::sync();
  std::printf("ready %llu\n", static_cast<unsigned long long>(shown->winId()));
  std::fflush(stdout);
  QTimer::singleShot(qmtest::ScaledMs(120000), &app, &QApplication::quit);
  const int result = app.exec();
  window.reset();
  tabSet.reset();
  form.reset();
  alerts.reset();
  form.reset();
  control.reset();
  plat::qt::UninstallFormKit();
  return result;
}
