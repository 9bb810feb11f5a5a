// The operations that several menus, pop-ups and clicks of the main window share: the alarm-limit
// form, the graph windows, autoset, the configuration editor's result, the BMS link and the data
// files. Main thread.

#include <algorithm>
#include <filesystem>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/UBms.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/WindowRegistry.h"
#include "ui/Frm_alarms.h"
#include "ui/MainWindowGraphs.h"
#include "ui/QMMainForm.h"
#include "ui/frmCalculateAlarms.h"

namespace {

plat::TForm* gAlarmSettings = nullptr;
plat::TForm* gCellGraph = nullptr;

// The hourglass for the length of a scope, whatever leaves it.
class HourGlass {
 public:
  HourGlass() { plat::SetScreenCursor(plat::crHourGlass); }
  ~HourGlass() { plat::SetScreenCursor(plat::crDefault); }
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;
};

// Clears a process-wide reference when its window is destroyed, however that happens.
void ForgetOnDestroy(plat::TForm& aForm, plat::TForm*& aReference) {
  plat::TNotifyEvent previous = aForm.OnDestroy;
  aForm.OnDestroy = [previous, &aReference, form = &aForm](plat::TObject* aSender) {
    if (previous) previous(aSender);
    if (aReference == form) aReference = nullptr;
  };
}

std::string Lower(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

std::string Upper(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return aText;
}

}  // namespace

plat::TForm* TFrmQMMain::AlarmSettingsForm() { return gAlarmSettings; }
plat::TForm* TFrmQMMain::CellGraphForm() { return gCellGraph; }

void TFrmQMMain::ShowAlarmSettings(plat::TObject* aElement) {
  if (gAlarmSettings) return;
  auto* form = new TFrmAlarm(this, *fControl);
  gAlarmSettings = form;
  form->OnFreed = [form] {
    if (gAlarmSettings == form) gAlarmSettings = nullptr;
  };
  form->SetCaption(Text("IDS_20141"));
  if (form->StatusBar1->PanelCount() > 0) form->StatusBar1->SetPanelText(0, Text("IDS_20142"));
  form->SetAlarmObject(aElement);
  form->Show();
}

void TFrmQMMain::ShowCellGraph(TCell_panel* aCell) {
  if (!aCell) return;
  {
    TModelReadGuard guard;
    if (aCell->graph_showing()) return;
  }
  if (gCellGraph) {
    gCellGraph->Release();
    gCellGraph = nullptr;
    fWindow->ProcessMessages();
  }
  IMainWindowGraphs* graphs = MainWindowGraphs();
  plat::TForm* window = plat::WindowRegistry().Create("TFrm_VZGraph", this);
  if (!window) return;
  gCellGraph = window;
  ForgetOnDestroy(*window, gCellGraph);
  try {
    if (graphs && graphs->PlotCell(*window, *aCell, fControl->Grid())) {
      {
        TModelWriteGuard guard;
        aCell->Setgraph_showing(true);
      }
      window->Show();
    }
  } catch (...) {
    window->Release();
    gCellGraph = nullptr;
    TModelWriteGuard guard;
    aCell->Setgraph_showing(false);
    throw;
  }
}

void TFrmQMMain::ShowStringGraph(TBattery_string* aString) {
  if (!aString || aString->graph_showing()) return;
  IMainWindowGraphs* graphs = MainWindowGraphs();
  plat::TForm* window = plat::WindowRegistry().Create("TFrm_VZGraph", this);
  if (!window) return;
  try {
    if (graphs && graphs->PlotString(*window, *aString)) {
      aString->Setgraph_showing(true);
      window->Show();
    } else {
      window->Release();
    }
  } catch (const std::exception& e) {
    // A string graph that fails is dropped; the operator may try again.
    delete window;
    aString->Setgraph_showing(false);
    LogException(e);
  }
}

void TFrmQMMain::ReloadAlarms() {
  try {
    TModelWriteGuard guard;
    fSystem->LoadAlarmsFromGrid(fControl->Grid());
  } catch (const std::exception&) {
    plat::Dialogs().MessageDlg(Text("IDS_20144") + "\n\n" + Text("IDS_20145"), plat::TMsgDlgType::mtWarning,
                               plat::mbOK);
  }
  ShowIdleStatus();
}

void TFrmQMMain::ApplyEditedConfig(TQMDataGrid& aGrid) {
  // The controller's grid takes the edited one only once the file holds it: a limit cell that is
  // no limit, or a write that fails, raises to the editor and leaves grid, model and file as they
  // were.
  // The editor says and logs the refusal.
  fControl->CheckRunningGridMayBeSaved();
  fControl->Grid().ReplaceAndWrite(aGrid, fControl->full_config_filename());
  ReloadAlarms();
}

bool TFrmQMMain::SetBmsEnabled(bool aWanted, bool aAsk) {
  TBms& bms = fControl->Bms();
  if (aWanted == bms.enabled()) return false;
  // Without a port the link would only say it is on: the operator is told to choose one first.
  if (aWanted && !bms.port_setup()) {
    plat::Dialogs().MessageDlg(Text("dlgBmsNoPort"), plat::TMsgDlgType::mtWarning, plat::mbOK);
    return true;
  }
  const std::string prompt = Text(aWanted ? "IDS_20153" : "IDS_20137");
  if (!aAsk || RequestPassword(prompt)) {
    bms.Setenabled(aWanted);
    ReportBmsPortNotOpened(aWanted);
  }
  return true;
}

// The link was asked to switch on and its port would not open: the operator hears of it.
void TFrmQMMain::ReportBmsPortNotOpened(bool aWanted) {
  const TBms& bms = fControl->Bms();
  if (!aWanted || bms.enabled()) return;
  plat::Dialogs().MessageDlg(plat::Format(Text("dlgBmsPortNotOpened"), static_cast<int>(bms.Comm_port())),
                             plat::TMsgDlgType::mtError, plat::mbOK);
}

void TFrmQMMain::OnUserSelectBmsPort(int aNewPort) {
  TBms& bms = fControl->Bms();
  const int old = bms.Comm_port();
  bms.change_port(static_cast<uint8_t>(aNewPort));
  if (aNewPort == 0)
    SetInfoText([] { return BmsPortText(0); });
  else if (aNewPort != old)
    SetInfoText([port = static_cast<int>(bms.Comm_port())] { return BmsPortText(port); });
  ReportBmsPortNotOpened(aNewPort != 0);
}

std::string TFrmQMMain::BmsPortText(int aPort) {
  const TdmLang* lang = TdmLang::Instance();
  const std::string text = lang ? lang->Translate(aPort == 0 ? "IDS_11006" : "IDS_11004") : std::string();
  if (aPort == 0) return text.empty() ? std::string("BMS disabled") : text;
  return plat::Format(text.empty() ? std::string("BMS using com %d") : text, aPort);
}

void TFrmQMMain::Autoset(TBattery_string* aString) {
  // Said before the password and the readings: the limits could not be kept. A refusal, not a fault.
  if (const std::string why = fControl->RunningGridRefusal(); !why.empty()) {
    LogFmt("Autoset: the limits were not set: %s", why);
    plat::Dialogs().MessageDlg(fControl->RunningGridRefusal(true), plat::TMsgDlgType::mtWarning, plat::mbOK);
    return;
  }
  if (!RequestPassword()) return;
  TCalculateAlarmsForm dialog(nullptr, fConfig->AutoSet(), fSystem);
  dialog.ConfigGrid = &fControl->Grid();
  dialog.DataGrid = &fControl->Grid();
  try {
    const int result = aString ? dialog.ShowStringModal(*aString) : dialog.ShowSystemModal();
    if (result == plat::mrOk) {
      {
        auto lock = fControl->Grid().Lock();
        fControl->Grid().WriteToFile(fControl->full_config_filename());
      }
      ReloadAlarms();
    }
  } catch (const std::exception& e) {
    plat::Dialogs().ShowMessage(Text("dlgAutosetException") + e.what());
  }
}

void TFrmQMMain::OpenHistoryViewer(int aDefaultRow, const std::string& aFile) {
  HourGlass busy;
  IMainWindowGraphs* graphs = MainWindowGraphs();
  // The viewer frees itself when it closes; until then the main window owns it.
  std::unique_ptr<plat::TForm> viewer{plat::WindowRegistry().Create("TFrm_history", this)};
  if (!viewer || !graphs) return;
  graphs->PrepareHistory(*viewer, fConfig->Temperature().DisplayInC(), fConfig->General().ReverseCurrent(),
                         aDefaultRow);
  const bool shown = aFile.empty() ? graphs->ViewHistoryFolder(*viewer, fControl->working_directory(),
                                                               fConfig->General().OhmicAveraging(),
                                                               fControl->full_config_filename())
                                   : graphs->ViewFile(*viewer, aFile);
  if (!shown) return;  // freed here
  viewer.release()->Show();
}

void TFrmQMMain::OpenDataFile(TDataFileKind aKind) {
  struct Kind {
    const char *title, *description, *extension;
  };
  static constexpr Kind kKinds[] = {{"IDS_20084", "IDS_20085", ".dis"},
                                    {"dlgOpenRechargeFile", "filterRechargeFiles", ".rch"},
                                    {"IDS_20086", "IDS_20087", ".qmd"}};
  const Kind& kind = kKinds[static_cast<int>(aKind)];
  plat::TOpenDialogOptions options;
  options.title = Text(kind.title);
  options.initialDir = fControl->working_directory();
  options.filter = plat::Format("%s (*%s)|*%s", Text(kind.description), Lower(kind.extension), Upper(kind.extension));
  // A name left from another kind of file would only confuse the prompt.
  if (Lower(std::filesystem::path(fLastOpenedFile).extension().string()) != kind.extension) fLastOpenedFile.clear();
  options.fileName = fLastOpenedFile;
  const auto chosen = plat::Dialogs().PromptForOpenFile(options);
  if (!chosen) return;
  fLastOpenedFile = *chosen;
  // History files open through "View cell history", not one by one.
  if (Lower(std::filesystem::path(*chosen).extension().string()) == ".his") return;
  OpenHistoryViewer(-1, *chosen);
}
