// The status bar, the system status list, the caption and the main window's timers.

#include <algorithm>
#include <cmath>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "net/uAppServerConnection.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/WindowRegistry.h"
#include "ui/AlertsView.h"
#include "ui/Batt_display_type.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/QMMainForm.h"
#include "ui/StatusImages.h"

// ---------------------------------------------------------------------------------------------
// Texts of the status bar and the list

std::string TFrmQMMain::StatusText() const {
  std::lock_guard lock(fStatusLock);
  return FStatusText;
}

TFrmQMMain::TTextMaker TFrmQMMain::TextOf(const char* aKey) const {
  return [this, aKey] { return Text(aKey); };
}

void TFrmQMMain::SetStatusText(const std::string& aText) {
  SetStatusText([aText] { return aText; });
}

void TFrmQMMain::SetStatusText(TTextMaker aMake) {
  const std::string text = aMake();
  fMakeStatus = std::move(aMake);
  {
    std::lock_guard lock(fStatusLock);
    FStatusText = text;
  }
  StatusBar->SetPanelText(0, Text("IDS_20180") + text);
  FitStatusWidths();
}

std::string TFrmQMMain::InfoText() const { return StatusBar->Panel(1).Text; }

void TFrmQMMain::SetInfoText(const std::string& aText) {
  SetInfoText([aText] { return aText; });
}

void TFrmQMMain::SetInfoText(TTextMaker aMake) {
  const std::string text = aMake();
  fMakeInfo = std::move(aMake);
  StatusBar->SetPanelText(1, text);
}

void TFrmQMMain::SetRunTimeCaption(plat::TLabel* aLabel, TTextMaker aMake) {
  // No maker: the label is emptied and stays empty in every language.
  if (!aMake) aMake = [] { return std::string(); };
  aLabel->SetCaption(aMake());
  fRunTimeCaptions[aLabel] = std::move(aMake);
}

void TFrmQMMain::SetRunningTimeText(const std::string& aValue) {
  // The bar repaints when the text changed (after every scan pass the same minutes say nothing new).
  StatusBar->SetPanelText(4, aValue);
}

void TFrmQMMain::AddSystemStatusLine(const std::string& aText, bool aAlsoStatus) {
  Lstb_system_status->Items().Add(aText);
  if (aAlsoStatus) SetStatusText(aText);
  FitStatusWidths();
}

void TFrmQMMain::AddTimedStatusLine(const std::string& aText) {
  AddSystemStatusLine(aText + " @ " + plat::FormatDateTime("hh:nn:ss", plat::Now()));
}

void TFrmQMMain::ShowInfoMessage(const std::string& aMessage, bool aShowInListBox, bool aShowTimeStamp) {
  SetInfoText(aMessage);
  if (!aShowInListBox) return;
  if (aShowTimeStamp)
    AddTimedStatusLine(aMessage);
  else
    AddSystemStatusLine(aMessage);
}

std::string TFrmQMMain::GetRunStateText() const { return RunStateText(fControl && fControl->Scanning()); }

std::string TFrmQMMain::RunStateText(bool aScanning) const {
  // A start that was refused monitors nothing until a model is built.
  if (fRefusedStatus && !FBattery_built) return Text(fRefusedStatus);
  // A lost loop measures nothing, whether the scan goes on looking for it or was stopped since.
  if (fAllSystemsLost) return Text("IDS_20017");
  // A loop being healed: nothing of its unit is read until it answers or is given up.
  if (!fLoopsHealing.empty()) {
    const auto& [unit, attempts] = *fLoopsHealing.begin();
    return plat::Format(Text("statLoopHealing"), unit, attempts);
  }
  // Units the system disabled: what they measure is not monitored until they answer again, and the
  // system is never "active" meanwhile. Every string lost is "all systems inoperative" from the
  // unit's notice on (the scan says so itself only at the end of its pass).
  if (!fUnitsDisabled.empty()) {
    if (fSystem && fSystem->Disabled()) return Text("IDS_20017");
    std::string units;
    for (const auto& [unit, at] : fUnitsDisabled) units += (units.empty() ? "" : ", ") + std::to_string(unit);
    return plat::Format(Text("statUnitsDisabled"), units);
  }
  // Alarms that the event store does not take come with their cells, but the operator must know
  // that they are not on record while it lasts.
  if (fUnrecordedKey) return Text(fUnrecordedKey);
  return Text(aScanning ? "IDS_20103" : "IDS_20140");
}

std::vector<int> TFrmQMMain::LoopsHealing() const {
  std::vector<int> units;
  for (const auto& [unit, attempts] : fLoopsHealing) units.push_back(unit);
  return units;
}

void TFrmQMMain::RefreshRecordingState() {
  if (!fControl) return;
  // A database that another program put in the store's place is opened by the store's writer.
  fControl->WatchStoreFile();
  const char* key = nullptr;
  switch (fControl->AlarmRecording()) {
    case TQMControl::TRecording::Recorded: break;
    case TQMControl::TRecording::StoreLocked: key = "statAlarmsNotRecordedLocked"; break;
    case TQMControl::TRecording::DiskFull: key = "statAlarmsNotRecordedDiskFull"; break;
    case TQMControl::TRecording::CannotWrite: key = "statAlarmsNotRecorded"; break;
  }
  // A database that another program put in place is the news once alarms are recorded (in it): a
  // replacement seen while they are not is kept for then.
  const uint64_t replacements = fControl->StoreReplacements();
  const bool replacedNews = !key && replacements != fStoreReplacementsSeen;
  if (!key) fStoreReplacementsSeen = replacements;
  if (key == fUnrecordedKey && !replacedNews) return;
  fUnrecordedKey = key;
  // The news with its time. The list, which each scan pass starts again, keeps the time alarms
  // stopped being recorded for as long as they are not, and the time they are recorded again for a
  // minute, so that it is seen however short the passes are. Its status line says it while it
  // lasts.
  const char* news = key ? key : replacedNews ? "statEventDatabaseReplaced" : "statAlarmsRecordedAgain";
  const TDateTime at = replacedNews ? fControl->StoreReplacedAt() : plat::Now();
  PutStatusNotice("recording", TextOf(news), at,
                  key ? std::nullopt : std::optional(plat::TTick::Now().After(plat::OneMinute)));
  ShowIdleStatus();
}

// ---------------------------------------------------------------------------------------------
// The lines that stand in the status list

std::string TFrmQMMain::NoticeLine(const TStatusNotice& aNotice) const {
  return aNotice.Make() + " @ " + plat::FormatDateTime("hh:nn:ss", aNotice.At);
}

void TFrmQMMain::PutStatusNotice(const std::string& aName, TTextMaker aMake, TDateTime aAt,
                                 std::optional<plat::TTick> aUntil) {
  DropStatusNotice(aName);
  TStatusNotice notice{aName, std::move(aMake), aAt, aUntil, {}};
  notice.Shown = NoticeLine(notice);
  AddSystemStatusLine(notice.Shown);
  fNotices.push_back(std::move(notice));
}

void TFrmQMMain::DropStatusNotice(const std::string& aName) {
  const auto it = std::find_if(fNotices.begin(), fNotices.end(), [&](const TStatusNotice& n) { return n.Name == aName; });
  if (it == fNotices.end()) return;
  plat::TStrings& lines = Lstb_system_status->Items();
  for (int i = lines.Count() - 1; i >= 0; --i)
    if (lines.Get(i) == it->Shown) lines.Delete(i);
  fNotices.erase(it);
}

void TFrmQMMain::AddStatusNotices() {
  const plat::TTick now = plat::TTick::Now();
  std::erase_if(fNotices, [&](const TStatusNotice& n) { return n.Until && !(now < *n.Until); });
  for (TStatusNotice& notice : fNotices) {
    notice.Shown = NoticeLine(notice);
    AddSystemStatusLine(notice.Shown);
  }
}

void TFrmQMMain::RestartStatusList() {
  Lstb_system_status->Items().Clear();
  AddSystemStatusLine(Text("IDS_20180") + GetRunStateText());
  // What the start found stays for the whole run; the notices for as long as they stand.
  AddStandingStatusLines();
  AddStatusNotices();
}

void TFrmQMMain::ShowIdleStatus() {
  SetStatusText([this] { return GetRunStateText(); });
  plat::TStrings& lines = Lstb_system_status->Items();
  if (lines.Count() == 0) lines.Add("");
  lines.Put(0, StatusBar->Panel(0).Text);
  FitStatusWidths();
}

void TFrmQMMain::RefreshRunningTime() {
  if (!fControl) return;
  if (FDisplayRunningTime) {
    const double elapsed = fControl->ScanningFor();
    if (elapsed <= 0) {
      SetRunningTimeText("");
      return;
    }
    const int64_t minutesTotal = static_cast<int64_t>(std::floor(elapsed * 24 * 60 + 1e-7));
    const int days = static_cast<int>(minutesTotal / (24 * 60));
    const int hours = static_cast<int>(minutesTotal / 60 % 24);
    const int minutes = static_cast<int>(minutesTotal % 60);
    if (days < 1)
      SetRunningTimeText(plat::Format(Text("IDS_20022"), hours, minutes));
    else if (days >= 2)
      SetRunningTimeText(plat::Format(Text("IDS_20024"), days, hours, minutes));
    else
      SetRunningTimeText(plat::Format(Text("IDS_20023"), hours, minutes));
    return;
  }
  // Now is read after the controller's answer: a pass that is due (with constant voltage scanning,
  // every pass) answers its own now, which is then never in the future.
  const TDateTime next = fControl->NextVScanDue();
  const double remaining = next - plat::Now();
  if (remaining <= 0 || remaining >= 1) {
    SetRunningTimeText("");
    return;
  }
  const int minutes = static_cast<int>(std::floor(remaining * 24 * 60 + 1e-7));
  SetRunningTimeText(plat::Format(Text("IDS_20025"), minutes));
}

void TFrmQMMain::UpdateCaption() {
  std::string caption = "Quellmark - " + Text("MainFormTitle");
  if (fConfig && fConfig->General().ReverseCurrent()) caption = plat::Format("%s - %s", caption, std::string("REVERSE CURRENT MODE"));
  if (fControl && fControl->AtexDcmFound()) caption += " (ATEX)";
  SetCaption(caption);
}

void TFrmQMMain::onChangeLanguage(plat::TObject*) {
  // The API's summary names the language the windows show now.
  if (fConfig && lxLang1) fConfig->General().SetLanguage(lxLang1->ActiveLanguage());
  UpdateCaption();
  // What the window wrote at run time is written again in the new language: the status and
  // information panels, the status line at the top of the list, the running time and the labels.
  const std::string before = StatusBar->Panel(0).Text;
  if (fMakeStatus) SetStatusText(fMakeStatus);
  if (fMakeInfo) SetInfoText(fMakeInfo);
  plat::TStrings& lines = Lstb_system_status->Items();
  if (lines.Count() > 0 && lines.Get(0) == before) lines.Put(0, StatusBar->Panel(0).Text);
  // The notices with their times (since when alarms are not recorded, which units are disabled),
  // wherever the list has them.
  for (TStatusNotice& notice : fNotices) {
    const std::string line = NoticeLine(notice);
    for (int i = 0; i < lines.Count(); ++i)
      if (lines.Get(i) == notice.Shown) lines.Put(i, line);
    notice.Shown = line;
  }
  AlertsPanel->Invalidate();
  if (!StatusBar->Panel(4).Text.empty()) RefreshRunningTime();
  for (const auto& [label, make] : fRunTimeCaptions) label->SetCaption(make());
  // The cells' tooltips too: a cell makes its own with each reading, and a cell of a lost loop,
  // which gets none, kept the old language's "Cell disabled" until the loop came back.
  if (fSystem) {
    TModelWriteGuard g;
    for (int b = 0; b < fSystem->BatteryCount(); ++b)
      for (int s = 0; s < fSystem->GetStringCount(b); ++s)
        for (int c = 0; c < fSystem->GetCellCount(b, s); ++c)
          if (TCell_panel* cell = fSystem->GetCellByID(b, s, c)) cell->UpdateHint();
  }
  // Another language's texts are of other lengths (and the layout gives its panels less room).
  FitStatusWidths();
}

void TFrmQMMain::FitStatusWidths() {
  if (plat::ApplicationTerminating() || !StatusBar) return;
  // The layout: the status and information panels a fifth of the width each in English, a sixth
  // in the other languages, the connection icon and the Modbus mark after them, the running time
  // in the rest.
  const TdmLang* lang = TdmLang::Instance();
  const int unit = Width() / (!lang || lang->IsEnglish() ? 5 : 6);
  const int mWidth = static_cast<int>(std::nearbyint(plat::TextWidth("M", Font()) * 1.8));
  const int wide = 2 * unit - mWidth / 2;
  const int room = std::max(0, ClientWidth() - mWidth - 20);
  // A longer status text (another language says more) widens its panel rather than being cut at
  // the panel's edge; the information panel gives way first, down to what the running time needs.
  constexpr int kPanelMargin = 12;  // the panel's frame and the bar's inset of its text
  const auto needs = [&](int aPanel) {
    const std::string& text = StatusBar->Panel(aPanel).Text;
    return text.empty() ? 0 : plat::TextWidth(text, StatusBar->Font()) + kPanelMargin;
  };
  const int status = std::min(room, std::max(wide, needs(0)));
  const int info = status > wide ? std::clamp(room - status - needs(4), 0, wide) : wide;
  bool changed = StatusBar->Panel(0).Width != status || StatusBar->Panel(1).Width != info ||
                 StatusBar->Panel(3).Width != mWidth;
  StatusBar->Panel(0).Width = status;
  StatusBar->Panel(1).Width = info;
  StatusBar->Panel(2).Width = 20;
  StatusBar->Panel(3).Width = mWidth;
  const int rest = std::max(0, room - status - info);
  changed = changed || StatusBar->Panel(4).Width != rest;
  StatusBar->Panel(4).Width = rest;
  if (changed) StatusBar->Invalidate();
  // The status list keeps the form's width: a line longer than its row is cut with an ellipsis and
  // shown whole on hover (TAlwaysScrollListBox), so that the alerts beside it keep their room.
}

void TFrmQMMain::OnFormResize(plat::TObject*) {
  if (plat::ApplicationTerminating()) return;
  FitStatusWidths();
  StatusBar->Invalidate();
  // The cells are laid out once, shortly after the last of a run of size changes.
  CellDrawTimer->SetEnabled(false);
  CellDrawTimer->SetEnabled(true);
  // Rows of battery tabs that the window now has room for take the first battery's least width
  // (when it has one: 0 would undo the tabs' one width).
  if (SystemPageControl->OwnerDraw() && SystemPageControl->PageCount() > 0) {
    if (const auto* first = dynamic_cast<const TBattery*>(SystemPageControl->Page(0));
        first && first->MinTabWidth() > 0 && SystemPageControl->RowCount() > 1 &&
        SystemPageControl->Width() >= first->MinTabWidth())
      SystemPageControl->SetTabWidth(first->MinTabWidth());
  }
}

int TFrmQMMain::ConnectionIconIndex() {
  if (!fConfig || !fConfig->AppServer().Enabled()) return -1;
  TAppServerConnection* server = fServices ? fServices->AppServer() : nullptr;
  if (server && server->Connected()) return 1;
  const int index = fToggleConnectWarn ? 0 : 2;
  fToggleConnectWarn = !fToggleConnectWarn;
  return index;
}

void TFrmQMMain::RefreshConnectionIcon() {
  const int index = ConnectionIconIndex();
  if (index == fConnectIcon) return;
  fConnectIcon = index;
  StatusBar->Invalidate();
}

TFrmRemoteConnect* TFrmQMMain::RemoteConnectForm() const {
  return dynamic_cast<TFrmRemoteConnect*>(fRemoteConnectForm.get());
}

void TFrmQMMain::ShowRemoteConnect() {
  if (!fRemoteConnectForm) fRemoteConnectForm.reset(plat::WindowRegistry().Create("TFrmRemoteConnect", nullptr));
  if (fRemoteConnectForm) fRemoteConnectForm->Show();
}

std::string TFrmQMMain::ConnectionHint() const {
  if (!fRemoteConnectForm) return {};
  TAppServerConnection* server = fServices ? fServices->AppServer() : nullptr;
  return Text(server && server->Connected() ? "hintConnected" : "hintNotConnected");
}

std::string TFrmQMMain::StatusBarHint(int aX, int aY) const {
  const plat::TRect r = StatusBar->PanelRect(2);
  if (aX >= r.Left && aX < r.Right && aY >= r.Top && aY < r.Bottom) {
    std::string hint = ConnectionHint();
    if (!hint.empty()) return hint;
  }
  return StatusBar->ShowHint() ? StatusBar->Hint() : std::string();
}

void TFrmQMMain::StatusBarClick() { SetInfoText(""); }

void TFrmQMMain::StatusBarDblClick(int aX) {
  const int left = StatusBar->Panel(0).Width + StatusBar->Panel(1).Width;
  if (aX > left && aX < left + StatusBar->Panel(2).Width) {  // the central-server dialog's place
    ShowRemoteConnect();
    return;
  }
  FDisplayRunningTime = !FDisplayRunningTime;
}

// ---------------------------------------------------------------------------------------------
// Timers

void TFrmQMMain::CellDrawTimerTimer(plat::TObject*) {
  CellDrawTimer->SetEnabled(false);
  if (fBattDisplay && fSystem) fBattDisplay->DrawBatteries(*fSystem);
  ++fCellLayouts;
  grpSystemStatus->Invalidate();
  AlertsPanel->Invalidate();
}

void TFrmQMMain::ConnectStatusTimerTimer(plat::TObject*) {
  RefreshConnectionIcon();
  RefreshConnectionStatus();
  RefreshRecordingState();
}

void TFrmQMMain::DischargeTimerTimer(plat::TObject*) {
  const TDateTime start = fControl->DischargeStartTime();
  if (start.Days() <= -1) {
    DischargeTimer->SetEnabled(false);
    pnlDischargeTimer->SetVisible(false);
    return;
  }
  const TDateTime end = fControl->DischargeEndTime();
  if (end.Days() != -1) {
    DischargeTimer->SetEnabled(false);
    pnlDischargeTimer->SetCaption(plat::FormatDateTime("hh:nn:ss", TDateTime(fControl->DischargeTimerSpan())));
    pnlDischargeTimer->SetColor(plat::clGreen);
    return;
  }
  lblDischargeTimer->SetVisible(true);
  pnlDischargeTimer->SetVisible(true);
  lblHideDischargeTimer->SetVisible(true);
  lblHideDischargeTimer->SetEnabled(false);
  pnlDischargeTimer->SetCaption(plat::FormatDateTime("hh:nn:ss", TDateTime(fControl->DischargeTimerSpan())));
  pnlDischargeTimer->SetColor(pnlDischargeTimer->Color() != plat::clRed ? plat::clRed : plat::clBlack);
}

void TFrmQMMain::OnClickHideDischargeTimer() {
  if (fControl->DischargeState() != csInactive) return;
  if (plat::Dialogs().MessageDlg(Text("dlgPromptHideDisTimer"), plat::TMsgDlgType::mtConfirmation, plat::mbYesNo) !=
      plat::mrYes)
    return;
  pnlDischargeTimer->SetVisible(false);
  lblDischargeTimer->SetVisible(false);
  lblHideDischargeTimer->SetVisible(false);
}

int TFrmQMMain::SystemPageControlGetImageIndex(int aBatteryIndex) const {
  if (!FBattery_built || !fSystem) return -1;
  try {
    const TBattery* battery = fSystem->Batteries().Items(aBatteryIndex);
    return battery ? static_cast<int>(battery->GetStatus()) & 0x7F : -1;
  } catch (const std::exception& e) {
    LogException(e);
    return -1;
  }
}

void TFrmQMMain::GetStringThermalIcon(TBattery_string* aString, plat::TIcon& aIcon) const {
  if (!aString || !fControl || !fSystem) return;
  if (aString->ctrl_number() > fSystem->ControlUnits().Count() || !fControl->InitializedLoop() ||
      !aString->ThermalEnabled())
    return;
  const TThermalState state = aString->ThermalState();
  ilThermalStringIcons->GetIcon(state == trWarn || state == trCutoff ? 1 : 0, aIcon);
}

void TFrmQMMain::SystemPageControlMouseMove(plat::TObject* Sender, plat::TShiftState, int X, int Y) {
  auto* pages = dynamic_cast<plat::TPageControlBase*>(Sender);
  if (!pages) return;
  const int tab = pages->IndexOfTabAt(X, Y);
  if (tab < 0) {
    pages->SetShowHint(false);
    fTabHint.clear();
    return;
  }
  // A battery's tab shows the battery's hint, a string's the string's, any other tab its own.
  std::string hint;
  plat::TTabSheetBase* sheet = pages->Page(tab);
  try {
    if (auto* battery = dynamic_cast<TBattery*>(sheet))
      hint = battery->Hint();
    else if (auto* string = dynamic_cast<TBattery_string*>(sheet))
      hint = string->Hint();
    else if (sheet)
      hint = sheet->Hint();
  } catch (const std::exception& e) {
    LogException(e);
    return;
  }
  pages->SetHint(hint);
  pages->SetShowHint(true);
  if (hint != fTabHint) {
    fTabHint = hint;
    plat::ActivateHint(*pages, plat::TPoint{X, Y}, hint);
  }
}

void TFrmQMMain::SystemPageControlChange(plat::TObject* Sender) { SystemPageControl->OnChange(Sender); }
