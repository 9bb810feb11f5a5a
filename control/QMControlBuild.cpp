// Building the installation model from the configuration grid (main thread, model write lock).

#include "control/QMControl_type.h"
#include "core/base/QMConfig.h"
#include "core/base/UiServices.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "core/model/uQMSystem.h"

// Rebuilds the whole battery, string and cell tree under one write guard, so other threads that
// take the model's lock never meet a half-built one. Control units come first because strings look
// theirs up by number, and the old batteries go before new ones are added. Each battery joins the
// system before its strings exist, while a string joins its battery only once its probes, cells
// and callbacks are in place. Those callbacks lead alarms and changes back to this controller,
// which must therefore outlive the model.
bool TQMControl::BuildBatteriesFromGrid(plat::TPageControlBase* aPageControl, plat::TImageList* aBatteryIcons,
                                        TStringIconNotify aOnRequestStringIcon, plat::TPopupMenu* aStringPopupMenu,
                                        TStringClick aOnClickString, plat::TPopupMenu* aCellPopupMenu,
                                        TCellClick aOnClickCell) {
  TModelWriteGuard model;
  TQMDataGrid& grid = *fGrid;
  TQMSystem& system = *fSystem;
  system.CreateControlUnits(grid);
  system.ResetGlobalAlarmData();
  system.RemoveAllBatteries();

  // Declared outside both loops, so one set of flags serves the strings of every battery instead
  // of starting again as true for each.
  bool firstTemperature = true, firstCurrent = true, firstVoltage = true, firstResistance = true;
  const TAlarmNotify publish = [this](std::unique_ptr<TAlarmEvent> aEvent) { SaveAndPublishAlarm(std::move(aEvent)); };
  // Numbers run from 1 to the highest "Bat No" (the grid bounds it to a byte), gaps included.
  const int batteryCount = grid.GetBatteryCount();
  for (int b = 1; b <= batteryCount; ++b) {
    auto owned = std::make_unique<TBattery>(aPageControl, b, grid.GetBatteryName(b), *fConfig);
    // The plain pointer is taken before the move below empties the owner; the rest of the pass and
    // the string trackers' callbacks use it.
    TBattery* battery = owned.get();
    battery->SaveAndPublishAlarm = publish;
    battery->OnCellAlarm = [this](TReadingType aReading, TAlarmDirection aPrev, TAlarmDirection aNew,
                                  TCell_panel* aCell) { HandleCellAlarm(aReading, aPrev, aNew, aCell); };
    battery->OnChange = [this](TBattery* aSender) { OnBatteryChange(aSender); };
    battery->OnChargeStateChange = [this](TBaseChargeData* aSender, TChargeState aOld, TChargeState aNew) {
      OnChargeStateChange(aSender, aOld, aNew);
    };
    system.AddBattery(std::move(owned));
    if (aPageControl) aPageControl->Invalidate();

    // The battery's string tabs look and behave like the battery tabs above them.
    TBatteryPageControl* pages = battery->CreateChildPageControl();
    pages->GetStringThermalIcon = aOnRequestStringIcon;
    pages->SetTabPosition(plat::tpTop);
    if (aPageControl) {
      pages->SetBounds(0, 0, aPageControl->Width(), aPageControl->Height());
      pages->SetAnchors(aPageControl->Anchors() | plat::akAllSides);
      pages->OnMouseMove = aPageControl->OnMouseMove;
      pages->SetOwnerDraw(aPageControl->OwnerDraw());
      pages->SetImages(aPageControl->Images());
      pages->SetTabWidth(aPageControl->TabWidth());
      pages->SetFont(aPageControl->Font());  // the parent's font, as controls take it by default
    } else {
      pages->SetAnchors(plat::akAllSides);
    }
    // Must follow the block above: given battery icons replace the images taken from the parent
    // control.
    if (aBatteryIcons) pages->SetImages(aBatteryIcons);
    pages->SetPopupMenu(aStringPopupMenu);
    // Hidden while the strings are added, and shown again once the first page is active.
    pages->SetVisible(false);

    const int stringCount = grid.GetStringCount(b);
    for (int s = 1; s <= stringCount; ++s) {
      auto string = std::make_unique<TBattery_string>(b, s, *fConfig);
      string->SetParentBattery(battery);
      string->Setstring_user_name(grid.GetStringName(b, s));
      string->SetPageControl(pages);
      if (aOnClickString) string->SetOnClick([aOnClickString](TBattery_string* aSender) { aOnClickString(aSender); });
      string->SetPopupMenu(aStringPopupMenu);
      string->SaveAndPublishAlarm = publish;
      string->OnChange = [this](TBattery_string* aSender) { OnStringChange(aSender); };
      string->Ripple().Hysteresis = fConfig->General().RippleHysteresis();
      // Both trackers report to the battery, not to the controller; the pointer is captured by
      // value because the loop's variable is gone when they fire.
      for (TChargeData* tracker : {&string->DischargeData(), &string->RechargeData()})
        tracker->OnChangeState = [battery](TBaseChargeData* aSender, TChargeState aOld, TChargeState aNew) {
          battery->OnStringChargeStateChange(aSender, aOld, aNew);
        };
      system.AddProbesToString(grid, *string, publish, *fConfig);
      system.AddCellsToString(grid, *fConfig, *string, *battery, firstVoltage, firstResistance);
      for (int c = 0; c < string->CellCount(); ++c) {
        TCell_panel* cell = string->GetCells(c);
        cell->SetPopupMenu(aCellPopupMenu);
        // Each handler keeps its own cell pointer, so the sender it is passed can be ignored.
        if (aOnClickCell) cell->OnClick = [aOnClickCell, cell](plat::TObject*) { aOnClickCell(cell); };
      }
      // Unit numbers start at 1 and the list at 0: number 3 takes item 2. With two units, numbers
      // 0 and 3 both leave the string without one being set here.
      if (string->ctrl_number() >= 1 && system.ControlUnits().Count() >= string->ctrl_number())
        string->SetControlUnit(system.ControlUnits().Items(string->ctrl_number() - 1));
      // The reference is taken before the move, which leaves the local pointer null.
      TBattery_string& added = *string;
      battery->AddString(std::move(string));
      system.AddStringGlobalAlarmData(added, firstTemperature, firstCurrent);
    }
    // A battery without strings may have no page to activate.
    if (pages->PageCount() > 0) pages->SetActivePage(pages->Page(0));
    pages->SetVisible(true);
  }
  return true;
}
