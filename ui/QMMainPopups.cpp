// The pop-up menus of the model: on a cell panel, on a string page or string tab, and on a battery
// tab. Each pop-up finds what it acts on as it opens (its component, or the tab under its point)
// and closes at once when there is nothing there.

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/UiServices.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Format.h"
#include "platform/Menus.h"
#include "ui/QMMainForm.h"
#include "ui/uFrmThermalSettings.h"

namespace {

// Items made here belong to aOwner, while aParent decides which menu or sub-menu lists them.
// Without aClick the item's OnClick stays empty, which suits the captions, the sub-menu heads and
// the "-" separators.
plat::TMenuItem* PopupAddItem(plat::TComponent* aOwner, plat::TMenuItem* aParent, const char* aName, const char* aCaption,
                         std::function<void(plat::TObject*)> aClick = nullptr) {
  auto* item = new plat::TMenuItem(aOwner);
  item->SetName(aName);
  item->Caption = aCaption;
  item->OnClick = std::move(aClick);
  aParent->Add(item);
  return item;
}

// A sub-item made as a menu opens: owned by its parent item, freed when the list is rebuilt.
void AddTransient(plat::TMenuItem* aParent, const std::string& aCaption) {
  // A null owner keeps the item's life tied to the list it sits in. Owned by the form, as
  // PopupAddItem's items are, it would belong to something that outlives the list.
  auto* item = new plat::TMenuItem(nullptr);
  item->Caption = aCaption;
  aParent->Add(item);
}

// The battery's and the string's names joined by a blank, as the log names a cell's place.
std::string CellPlace(const TCell_panel& aCell) {
  // Takes no lock itself; the cell handlers call it while they hold the write guard. A cell whose
  // BatteryString() is null or of another type yields an empty place.
  auto* string = dynamic_cast<TBattery_string*>(aCell.BatteryString());
  if (!string) return {};
  TBattery* battery = string->ParentBattery();
  // Battery "B1" with string "S2" gives "B1 S2"; a string without a battery gives just "S2", with
  // no leading blank.
  return (battery ? battery->FullName() + " " : std::string()) + string->FullName();
}

}  // namespace

// Has to run before any of the GetPopup functions, since they dereference the menu pointers set
// here. The items are kept in fields because the opening handlers rewrite their captions, ticks
// and enabled states each time a menu opens.
void TFrmQMMain::CreatePopups() {
  // Wraps a member handler as a plain callback. The inner lambda copies both the form pointer and
  // the handler, so it does not depend on this local, but it must not be called once the form is
  // gone.
  auto on = [this](void (TFrmQMMain::*aHandler)(plat::TObject*)) {
    return [this, aHandler](plat::TObject* s) { (this->*aHandler)(s); };
  };

  cellPopupMenu = new plat::TPopupMenu(this);
  cellPopupMenu->SetName("cellPopupMenu");
  cellPopupMenu->OnPopup = on(&TFrmQMMain::cellPopupMenuPopup);
  plat::TMenuItem* cells = cellPopupMenu->Items();
  pmCellLabel = PopupAddItem(this, cells, "pmCellLabel", "Cell");
  pmCellHwID = PopupAddItem(this, cells, "pmCellHwID", "Cell h/w ID");
  // A child of pmCellHwID, not of the menu itself. It is made once and only its caption changes,
  // unlike the lists that are cleared and refilled.
  pmCellHwAddress = PopupAddItem(this, pmCellHwID, "pmCellHwAddress", "");
  pmCellAlarmReason = PopupAddItem(this, cells, "pmCellAlarmReason", "Alarm reason");
  N8 = PopupAddItem(this, cells, "N8", "-");
  pmCellHistory = PopupAddItem(this, cells, "pmCellHistory", "Cell history", on(&TFrmQMMain::pmCellHistoryClick));
  pmCellGraph = PopupAddItem(this, cells, "pmCellGraph", "Graph latest readings",
                        [this](plat::TObject*) { ShowCellGraph(GetPopupCell()); });
  // The null check matters because a null argument is what the global alarm items pass: without
  // it, a missing cell would ask for the global settings instead of doing nothing.
  pmCellAlarms = PopupAddItem(this, cells, "pmCellAlarms", "Set alarm limits for this cell", [this](plat::TObject*) {
    if (TCell_panel* cell = GetPopupCell()) ShowAlarmSettings(cell);
  });
  N9 = PopupAddItem(this, cells, "N9", "-");
  pmPingCell = PopupAddItem(this, cells, "pmPingCell", "Ping continuous", on(&TFrmQMMain::pmPingCellClick));
  pmEnableCell = PopupAddItem(this, cells, "pmEnableCell", "Enable", on(&TFrmQMMain::pmEnableCellClick));
  pmDisableCell = PopupAddItem(this, cells, "pmDisableCell", "Disable", on(&TFrmQMMain::pmDisableCellClick));

  Popup_string = new plat::TPopupMenu(this);
  Popup_string->SetName("Popup_string");
  Popup_string->OnPopup = on(&TFrmQMMain::Popup_stringPopup);
  plat::TMenuItem* strings = Popup_string->Items();
  psStringName = PopupAddItem(this, strings, "psStringName", "String");
  psStringHwID = PopupAddItem(this, strings, "psStringHwID", "String h/w ID");
  psStringVoltage = PopupAddItem(this, strings, "psStringVoltage", "String voltage");
  N10 = PopupAddItem(this, strings, "N10", "-");
  psStringGraph = PopupAddItem(this, strings, "psStringGraph", "Graph latest readings",
                          [this](plat::TObject*) { ShowStringGraph(GetPopupString()); });
  psStringZScan = PopupAddItem(this, strings, "psStringZScan", "Perform string ohmic scan", on(&TFrmQMMain::psStringZScanClick));
  N11 = PopupAddItem(this, strings, "N11", "-");
  psGlobalAlarms = PopupAddItem(this, strings, "psGlobalAlarms", "Set global alarms",
                           [this](plat::TObject*) { ShowAlarmSettings(nullptr); });
  psBatteryAlarms = PopupAddItem(this, strings, "psBatteryAlarms", "Set alarm limits for this battery only",
                            [this](plat::TObject*) {
                              if (TBattery_string* s = GetPopupString()) ShowAlarmSettings(s->ParentBattery());
                            });
  psStringAlarms = PopupAddItem(this, strings, "psStringAlarms", "Set alarm limits for this string only",
                           [this](plat::TObject*) {
                             if (TBattery_string* s = GetPopupString()) ShowAlarmSettings(s);
                           });
  psAutosetString = PopupAddItem(this, strings, "psAutosetString", "Autoset string ohmic alarms", [this](plat::TObject*) {
    if (TBattery_string* s = GetPopupString()) Autoset(s);
  });
  psThermal = PopupAddItem(this, strings, "psThermal", "Thermal runaway protection", on(&TFrmQMMain::psThermalClick));
  N12 = PopupAddItem(this, strings, "N12", "-");
  psEnable = PopupAddItem(this, strings, "psEnable", "Enable", on(&TFrmQMMain::psEnableClick));
  psDisable = PopupAddItem(this, strings, "psDisable", "Disable", on(&TFrmQMMain::psDisableClick));
  psSizeCells = PopupAddItem(this, strings, "psSizeCells", "Size cells to panel");
  psSizeCells->Visible = false;

  popup_battery = new plat::TPopupMenu(this);
  popup_battery->SetName("popup_battery");
  popup_battery->OnPopup = on(&TFrmQMMain::popup_batteryPopup);
  pbGlobalAlarms = PopupAddItem(this, popup_battery->Items(), "pbGlobalAlarms", "Set global alarms",
                           [this](plat::TObject*) { ShowAlarmSettings(nullptr); });
  pbBatteryAlarms = PopupAddItem(this, popup_battery->Items(), "pbBatteryAlarms", "Set alarm limits for this battery only",
                            [this](plat::TObject*) {
                              if (TBattery* b = GetPopupBattery()) ShowAlarmSettings(b);
                            });
  // The menu hangs on the page control as a whole, so the battery meant has to be worked out from
  // the point of the click.
  SystemPageControl->SetPopupMenu(popup_battery);
}

// ---------------------------------------------------------------------------------------------
// What a pop-up acts on

TCell_panel* TFrmQMMain::GetPopupCell() const { return dynamic_cast<TCell_panel*>(cellPopupMenu->PopupComponent); }

// Converts the point to the control's client coordinates and returns the page of the first tab
// that contains it, or null when it lies on no tab. Right and bottom edges are exclusive: with
// tabs spanning 0 to 80 and 80 to 160, X = 80 belongs to the second only.
plat::TTabSheetBase* TFrmQMMain::TabSheetAtPoint(plat::TPageControlBase& aPageControl, plat::TPoint aScreenPoint) const {
  const plat::TPoint p = plat::ScreenToClient(aPageControl, aScreenPoint);
  for (int i = 0; i < aPageControl.PageCount(); ++i) {
    const plat::TRect r = aPageControl.TabRect(i);
    // A tab whose rectangle starts left of the client area is passed over, even if part of it
    // reaches into view: with Left = -40 and Right = 30, a click at X = 10 does not match it.
    if (r.Left >= 0 && p.X >= r.Left && p.X < r.Right && p.Y >= r.Top && p.Y < r.Bottom) return aPageControl.Page(i);
  }
  return nullptr;
}

// The menu can open on the string itself or on a page control, where the tab under the point
// decides. A null component, a point off the tabs and a tab that is no string all end as null,
// because dynamic_cast passes null through.
TBattery_string* TFrmQMMain::PopupStringOf(plat::TPopupMenu& aMenu) const {
  if (auto* string = dynamic_cast<TBattery_string*>(aMenu.PopupComponent)) return string;
  if (auto* pages = dynamic_cast<plat::TPageControlBase*>(aMenu.PopupComponent))
    return dynamic_cast<TBattery_string*>(TabSheetAtPoint(*pages, aMenu.PopupPoint));
  return nullptr;
}

// Worked out afresh on each call, at opening and again in the click handlers, from the component
// and point held by the menu; hence each handler's own null check.
TBattery_string* TFrmQMMain::GetPopupString() const { return PopupStringOf(*Popup_string); }

// Only a page control is accepted as the component here; there is no direct cast to a battery, as
// PopupStringOf has for strings.
TBattery* TFrmQMMain::GetPopupBattery() const {
  if (auto* pages = dynamic_cast<plat::TPageControlBase*>(popup_battery->PopupComponent))
    return dynamic_cast<TBattery*>(TabSheetAtPoint(*pages, popup_battery->PopupPoint));
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Opening rules

void TFrmQMMain::cellPopupMenuPopup(plat::TObject*) {
  TCell_panel* cell = GetPopupCell();
  if (!cell) {
    cellPopupMenu->CloseMenu();
    return;
  }
  // The item handlers in this file go by GetPopupCell() and not by this field.
  PopupCell = cell;
  // Held to the end of the handler, so the label, address, alarm reasons and enabled state all
  // describe the same moment of the model.
  TModelReadGuard guard;
  pmCellLabel->Caption = cell->cell_label();
  pmCellHwAddress->Caption = plat::Format(Text("lblCellHwAddress"), static_cast<int>(cell->CUNo()),
                                          static_cast<int>(cell->DCMNo()), static_cast<int>(cell->Unit_channel()));
  // The reasons are appended below, so those from the previous opening must go first or they would
  // pile up. Several can apply at once: a cell with both voltage and temperature alarms gets two
  // lines.
  pmCellAlarmReason->Clear();
  if (cell->isVAlarmed()) AddTransient(pmCellAlarmReason, Text("IDS_20071"));
  if (cell->isZAlarmed()) AddTransient(pmCellAlarmReason, Text("IDS_20073"));
  if (cell->isTAlarmed()) AddTransient(pmCellAlarmReason, Text("hintCellTempAlarm"));
  if (cell->ThermalState() == trWarn || cell->ThermalState() == trCutoff)
    AddTransient(pmCellAlarmReason, Text("lblCellInThermalCondition"));
  // Keeps the sub-menu from being empty when none of the checks above added a line.
  if (pmCellAlarmReason->Count() == 0) AddTransient(pmCellAlarmReason, Text("IDS_20074"));
  pmPingCell->Enabled = !fControl->Scanning();
  const bool enabled = cell->IsEnabled();
  // The two items mirror each other: the current state is ticked and greyed, the opposite one can
  // be chosen. For an enabled cell, Enable is ticked and grey while Disable is clickable.
  pmEnableCell->Checked = enabled;
  pmEnableCell->Enabled = !enabled;
  pmDisableCell->Checked = !enabled;
  pmDisableCell->Enabled = enabled;
}

void TFrmQMMain::Popup_stringPopup(plat::TObject*) {
  // A string cannot be disabled from this menu while a scan is running. Enable has no such limit.
  psDisable->Enabled = !fControl->Scanning();
  TBattery_string* string = GetPopupString();
  if (!string) {
    Popup_string->CloseMenu();
    return;
  }
  TModelReadGuard guard;
  psStringName->Caption = string->string_user_name();
  psDisable->Checked = string->disabled();
  psStringHwID->Clear();
  // Index 0 is read only once HasCT() has confirmed a clamp, and only that first clamp is listed.
  if (string->HasCT()) {
    const TCurrent_clamp* clamp = string->GetCurrentClamps(0);
    AddTransient(psStringHwID, plat::Format(Text("IDS_20075"), static_cast<int>(clamp->ctrl()),
                                            static_cast<int>(clamp->MeasurementPort())));
  }
  for (int i = 0; i < string->TemperatureCount(); ++i) {
    const Ttemp_probe* probe = string->GetTemperatureProbes(i);
    // The leading blank is part of the label, so a probe captioned "Rack" adds " (Rack)" and one
    // without a caption adds nothing, not an empty pair of brackets.
    const std::string label = probe->caption().empty() ? std::string() : plat::Format(" (%s)", probe->caption());
    AddTransient(psStringHwID, plat::Format(Text("IDS_20076"), static_cast<int>(probe->ctrl()),
                                            static_cast<int>(probe->MeasurementPort()), label));
  }
  psStringVoltage->Caption = plat::Format("%s %.2f v", Text("mnuStringVoltage"), string->voltage());
  // Reflects the moment of opening only; psStringZScanClick still handles a refusal.
  psStringZScan->Enabled = fControl->CanRequestZScan();
}

void TFrmQMMain::popup_batteryPopup(plat::TObject*) {
  if (!GetPopupBattery()) popup_battery->CloseMenu();
}

// ---------------------------------------------------------------------------------------------
// Cell items

void TFrmQMMain::pmCellHistoryClick(plat::TObject*) {
  TCell_panel* cell = GetPopupCell();
  if (!cell) return;
  int row = 0;
  {
    // The row is copied inside this inner scope so that the read lock is released before the
    // history viewer opens.
    TModelReadGuard guard;
    row = cell->config_loc();
  }
  OpenHistoryViewer(row, {});
}

void TFrmQMMain::pmPingCellClick(plat::TObject*) {
  TCell_panel* cell = GetPopupCell();
  if (!cell) return;
  // The same item starts and stops the pinging. The panel is then invalidated so that it is
  // redrawn.
  TogglePingCell(cell);
  cell->Invalidate();
}

void TFrmQMMain::pmEnableCellClick(plat::TObject*) {
  TCell_panel* cell = GetPopupCell();
  if (!cell) return;
  std::string where, label;
  {
    // The names are copied out under the same lock as the change, so the log line can be built and
    // written after the lock is released.
    TModelWriteGuard guard;
    cell->UserEnable(true);
    where = CellPlace(*cell);
    label = cell->cell_label();
  }
  LogIndented(1, plat::Format("User enabled %s %s", where, label));
}

void TFrmQMMain::pmDisableCellClick(plat::TObject*) {
  TCell_panel* cell = GetPopupCell();
  if (!cell) return;
  std::string where, label;
  {
    // Same pattern as pmEnableCellClick: change and copy the names under the guard, log outside
    // it.
    TModelWriteGuard guard;
    cell->UserDisable(true);
    where = CellPlace(*cell);
    label = cell->cell_label();
  }
  LogIndented(1, plat::Format("User disabled %s %s", where, label));
}

// ---------------------------------------------------------------------------------------------
// String items

void TFrmQMMain::psStringZScanClick(plat::TObject*) {
  TBattery_string* string = GetPopupString();
  if (!string) return;
  // The request can be turned down even though the item was enabled, as conditions may change
  // between opening the menu and clicking; the user is then told.
  if (!fControl->RequestStringZScan(string)) plat::Dialogs().ShowMessage(Text("dlgZScanNotAllowed"));
}

void TFrmQMMain::psThermalClick(plat::TObject*) {
  TBattery_string* string = GetPopupString();
  if (!string) return;
  // Lives on the stack for the length of the modal call. No model guard is held here, so the open
  // dialog does not keep the model locked through this handler.
  TFrmThermalSettings dialog(nullptr, *fControl, *fConfig, *fSystem);
  dialog.ShowModal(string);
}

void TFrmQMMain::psEnableClick(plat::TObject*) {
  TBattery_string* string = GetPopupString();
  if (!string) return;
  Log(plat::Format("User enabled %s", string->FullName()));
  {
    // One guard covers all three steps, so readers that take the model lock never see the string
    // enabled with its cells still waiting.
    TModelWriteGuard guard;
    string->SetUserDisabled(false);
    string->Setdisabled(false);
    string->EnableAllCells();
  }
  psDisable->Checked = string->UserDisabled();
}

void TFrmQMMain::psDisableClick(plat::TObject*) {
  TBattery_string* string = GetPopupString();
  if (!string) return;
  {
    TModelWriteGuard guard;
    // Not the full reverse of psEnableClick: only the user's flag is set here, with no direct call
    // to Setdisabled or to the cells.
    string->SetUserDisabled(true);
  }
  Log(plat::Format("User disabled %s", string->FullName()));
  // The tick is read back from the string instead of being assumed. It lasts until the next
  // opening, when Popup_stringPopup sets it from disabled().
  psDisable->Checked = string->UserDisabled();
}
