// Thermal runaway of strings and cells (TThermalProtection, a part of the controller): log lines, the thermal alarm records
// (TRC for a cell; TRS or CTRS for a string's warn, TRD or CTRD for its disconnect), the outputs of
// the control unit that serves the string (contact 14 thermal warn, contact 15 thermal disconnect,
// relay 10 thermal alarm, and the string's disconnect relay), and the posts to the main window.
//
// The control unit of a string's thermal outputs is the one of its first current clamp. The
// handlers run on the scan thread; DisconnectString and ReconnectString also on the main thread
// while a pass runs. Every handler reads and changes the model under the model's write lock and
// collects the contact commands it needs; they go out after the lock is released (the link
// serialises them with the scan thread's exchanges). Relays 10 and the disconnect relays only get
// wanted states here; the relay list has its own lock and the relays switch at the end of a pass.

#include <utility>
#include <vector>

#include "control/QMControlThermal.h"

#include "control/QMControl_type.h"
#include "core/base/AlarmEvent.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "link/QMComms.h"
#include "link/RelayList.h"
#include "platform/Clock.h"
#include "platform/Format.h"

namespace {

constexpr int kThermalWarnContact = 14;
constexpr int kThermalDisconnectContact = 15;
constexpr int kThermalAlarmRelay = 10;
// A string's disconnect relay is its first clamp's measurement port plus this.
constexpr int kDisconnectRelayBase = 5;

// The thermal outputs of one control unit, and the contact commands a handler decided on.
struct TThermalOutputs {
  int port = 0, cu = 0;
  struct TContact {
    bool set;
    int contact;
  };
  std::vector<TContact> contacts;
  void Set(int aContact) { contacts.push_back({true, aContact}); }
  void Clear(int aContact) { contacts.push_back({false, aContact}); }
  // Sends the commands, one attempt each, at unit 0; failures are logged by the link.
  void Send() const {
    for (const TContact& c : contacts) {
      try {
        if (c.set)
          SetVoltFreeContact(port, cu, 0, 1, c.contact);
        else
          ClearVoltFreeContact(port, cu, 0, 1, c.contact);
      } catch (const std::exception& e) {
        LogException(e);
      }
    }
  }
};

TCurrent_clamp* FirstClamp(const TBattery_string& aString) {
  TCurrent_clamp* clamp = aString.GetCurrentClamps(0);
  if (!clamp) throw EThermalRunaway("String has no CT assigned and so cannot trigger thermal runaway.");
  return clamp;
}

std::string BatteryNameEn(const TBattery_string& aString) {
  const TBattery* battery = aString.ParentBattery();
  return battery ? battery->GetBatteryName(true) : std::string();
}

std::string PlaceText(const TBattery_string& aString) {
  return plat::Format("%s, %s", BatteryNameEn(aString), aString.GetStringName(true));
}

TModelRef StringRef(const TBattery_string& aString) { return TModelRef{aString.BatteryNo(), aString.string_id(), 0}; }

}  // namespace

// -----------------------------------------------------------------------------------------------
// Cells

void TThermalProtection::OnCellThermalStateChange(TCell_panel* aSender, TThermalState aPrevState, TThermalState aNewState) {
  if (!aSender) return;
  TModelWriteGuard g;
  auto* string = dynamic_cast<TBattery_string*>(aSender->BatteryString());
  if (!string) return;
  // The hottest point of the string: its hottest probe, or the cell itself when it is hotter.
  std::string source;
  double value = 0;
  if (const Ttemp_probe* probe = string->HighestTP()) {
    source = plat::Format("String TP#%d (%s)", probe->Index() + 1, probe->UserLabel());
    value = probe->reading();
  }
  if (aSender->CanMeasure(dcmOptTemperature) && (source.empty() || aSender->Temperature() > value)) {
    source = plat::Format("Cell %s temperature", aSender->cell_label());
    value = aSender->Temperature();
  }

  aSender->SetThermalState(aNewState);

  const std::string place =
      plat::Format("%s, %s, Cell %s", BatteryNameEn(*string), string->GetStringName(true), aSender->Caption());
  const std::string detail = plat::Format(
      "Cell %s voltage = %.3fv (Limit=%.3fv), %s = %s (Limit=%s)", aSender->cell_label(), aSender->Voltage(),
      string->ThermalVLimit(), source, TDCM::FormatTemperatureWithUnits(value),
      TDCM::FormatTemperatureWithUnits(string->ThermalTLimit()));
  switch (aNewState) {
    case trNotStarted:
      if (aPrevState == trWarn) LogFmt("Thermal warn state ended on: %s", place);
      if (aPrevState == trCutoff) LogFmt("Thermal disconnect state ended on: %s", place);
      PublishCellThermalAlarm(aPrevState, trNotStarted, aSender);
      break;
    case trWarn:
      LogFmt("Thermal warn detected on: %s", place);
      Log(detail);
      PublishCellThermalAlarm(trNotStarted, trWarn, aSender);
      break;
    case trCutoff:
      // The warn record stays open until the cell returns to normal.
      LogFmt("Thermal disconnect conditions on: %s", place);
      Log(detail);
      break;
    case trDetected:
      break;
  }
}

void TThermalProtection::PublishCellThermalAlarm(TThermalState aPrevState, TThermalState aNewState, TCell_panel* aCell) {
  if (!aCell || aPrevState == aNewState) return;
  TModelWriteGuard g;
  std::unique_ptr<TAlarmEvent> event;
  if (aNewState < trWarn) {
    event = std::make_unique<TAlarmEndEvent>();
  } else {
    auto start = std::make_unique<TAlarmStartEvent>();
    const IModelString* string = aCell->BatteryString();
    const auto* battString = dynamic_cast<const TBattery_string*>(string);
    start->HighLimit = static_cast<float>(battString ? battString->ThermalVLimit() : 0.0);
    start->LowLimit = 0;
    start->Value = static_cast<float>(aCell->Voltage());
    event = std::move(start);
  }
  aCell->PopulateAlarmEvent(*event);
  event->AlarmType = std::string(alarmcode::TRC);
  fControl.SaveAndPublishAlarm(std::move(event));
}

// -----------------------------------------------------------------------------------------------
// Strings

void TThermalProtection::OnStringThermalStateChange(TBattery_string* aString, TThermalObject aAlarmObject,
                                            TThermalState aPrevState, TThermalState aNewState) {
  if (!aString) return;
  TThermalOutputs out;
  bool disconnect = false;
  std::vector<std::pair<uint32_t, uint64_t>> posts;  // message, wParam (with the string or unit)
  TModelRef ref;
  {
    TModelWriteGuard g;
    const TCurrent_clamp* clamp = FirstClamp(*aString);
    out.port = clamp->port();
    out.cu = clamp->ctrl();
    ref = StringRef(*aString);
    const std::string place = PlaceText(*aString);
    if (aNewState == trNotStarted) aString->ThermalClear();
    const TThermalState state = fControl.System().GetThermalStateForCU(out.cu);
    const int count = fControl.System().GetDisconnectedStringCount(out.cu);
    switch (aNewState) {
      case trDetected:
        aString->ThermalDetected();
        posts.emplace_back(WM_STRING_THERMAL_STATE, 1);
        break;
      case trWarn:
        aString->ThermalWarn(fControl.Config().Thermal().Interval(), aAlarmObject);
        LogFmt("Thermal warn detected on: %s (disconnect in %s)", place,
               FormatElapsedTime(aString->ThermalCutoffTime() - plat::Now()));
        try {
          PublishStringThermalAlarm(aPrevState, trWarn, aString);
        } catch (const std::exception& e) {
          LogException(e);
        }
        if (state <= trWarn) out.Set(kThermalWarnContact);
        fControl.Relays().SetRelayState(true, out.port, out.cu, 0, kThermalAlarmRelay);
        posts.emplace_back(WM_THERMAL_HARDWARE_ALERT, 1);
        posts.emplace_back(WM_STRING_THERMAL_STATE, 2);
        break;
      case trCutoff:
        disconnect = true;
        break;
      case trNotStarted:
        if (aPrevState == trWarn) LogFmt("Thermal warn state ended on: %s", place);
        if (aPrevState == trCutoff) LogFmt("Thermal disconnect state ended on: %s", place);
        if (aPrevState == trWarn || aPrevState == trCutoff) {
          try {
            PublishStringThermalAlarm(trWarn, trNotStarted, aString);
          } catch (const std::exception& e) {
            LogException(e);
          }
        }
        if (state <= trDetected && count == 0) {
          out.Clear(kThermalWarnContact);
          fControl.Relays().SetRelayState(false, out.port, out.cu, 0, kThermalAlarmRelay);
          posts.emplace_back(WM_THERMAL_HARDWARE_ALERT, 0);
        } else if (state == trWarn && count == 0) {
          out.Set(kThermalWarnContact);
        } else {
          out.Set(kThermalDisconnectContact);
        }
        posts.emplace_back(WM_STRING_THERMAL_STATE, 0);
        break;
    }
  }
  if (disconnect) {
    DisconnectString(aString);
    aString->ThermalDisconnect();
    return;
  }
  out.Send();
  for (const auto& [msg, wParam] : posts) {
    if (msg == WM_THERMAL_HARDWARE_ALERT)
      fControl.PostToParent(msg, wParam, out.cu);
    else
      fControl.PostToParent(msg, wParam, 0, plat::MakePayload(ref));
  }
}

void TThermalProtection::OnSystemThermalStateChange(plat::TObject* /*aSender*/, TThermalState aPrevState,
                                            TThermalState aNewState) {
  fControl.PostToParent(WM_SYSTEM_THERMAL_STATE, aNewState, aPrevState);
}

void TThermalProtection::DisconnectString(TBattery_string* aString) {
  if (!aString) return;
  TThermalOutputs out;
  int relay = 0;
  TModelRef ref;
  {
    TModelWriteGuard g;
    const TCurrent_clamp* clamp = FirstClamp(*aString);
    out.port = clamp->port();
    out.cu = clamp->ctrl();
    relay = clamp->MeasurementPort() + kDisconnectRelayBase;
    ref = StringRef(*aString);
    aString->SetDisconnected(true);
    try {
      PublishStringThermalAlarm(aString->ThermalState(), trCutoff, aString);
    } catch (const std::exception& e) {
      LogException(e);
    }
    out.Set(kThermalDisconnectContact);
    fControl.Relays().SetRelayState(true, out.port, out.cu, 0, kThermalAlarmRelay);
  }
  out.Send();
  fControl.PostToParent(WM_THERMAL_HARDWARE_ALERT, 1, out.cu);
  // The relay switches at the end of the pass.
  if (fControl.Relays().SetRelayState(true, out.port, out.cu, 0, relay) == 0)
    LogFmt("String disconnect sent successfully to: CU%d, Relay #%d", out.cu, relay);
  fControl.PostToParent(WM_STRING_THERMAL_STATE, 3, 0, plat::MakePayload(ref));
}

void TThermalProtection::ReconnectString(TBattery_string* aString) {
  if (!aString) return;
  TThermalOutputs out;
  {
    TModelWriteGuard g;
    const TCurrent_clamp* clamp = FirstClamp(*aString);
    out.port = clamp->port();
    out.cu = clamp->ctrl();
    const int relay = clamp->MeasurementPort() + kDisconnectRelayBase;
    try {
      PublishStringThermalAlarm(trCutoff, trNotStarted, aString);
    } catch (const std::exception& e) {
      LogException(e);
    }
    const int unit = aString->ctrl_number();
    const TThermalState before = fControl.System().GetThermalStateForCU(unit);
    aString->SetDisconnected(false);
    fControl.Relays().SetRelayState(false, out.port, out.cu, 0, relay);
    const TThermalState after = fControl.System().GetThermalStateForCU(unit);
    const int count = fControl.System().GetDisconnectedStringCount(unit);
    if (before != after) {
      if (after == trWarn) out.Set(kThermalWarnContact);
      if (after == trCutoff) out.Set(kThermalDisconnectContact);
    }
    if (after < trWarn && count == 0) out.Clear(kThermalDisconnectContact);
  }
  out.Send();
}

void TThermalProtection::PublishStringThermalAlarm(TThermalState aPrevState, TThermalState aNewState,
                                           TBattery_string* aString) {
  if (!aString || aPrevState == aNewState) return;
  TModelWriteGuard g;
  const TThermalObject object = aString->ThermalObject();
  const TQmNode node = object.Cell ? cnCell : cnString;
  std::unique_ptr<TAlarmEvent> event;
  if (aNewState < trWarn) {
    event = std::make_unique<TAlarmEndEvent>();
  } else {
    auto start = std::make_unique<TAlarmStartEvent>();
    start->HighLimit = static_cast<float>(aString->ThermalTLimit());
    start->LowLimit = 0;
    if (object.Cell)
      start->Value = static_cast<float>(object.Cell->Temperature());
    else if (object.Probe)
      start->Value = object.Probe->reading();
    event = std::move(start);
  }
  event->AlarmType = TAlarmEvent::GetAlarmType(aPrevState, aNewState, node);
  const TAlarmStringSource source = aString->AlarmSource();
  event->BatteryLabel = source.BatteryLabel;
  event->BatteryNo = source.BatteryNo;
  event->StringLabel = source.StringLabel;
  event->StringNo = source.StringNo;
  if (object.Cell) {
    event->CellLabel = object.Cell->cell_label();
    event->ProbeNumber = object.Cell->Cell_panel_id() + 1;
  } else if (object.Probe) {
    event->CellLabel = object.Probe->UserLabel();
    event->ProbeNumber = object.Probe->Index() + 1;
  }
  // Named by the wall clock's instant, which the store and the central server take as it is.
  const plat::TMoment now = plat::TMoment::Now();
  event->SetTime(SecondsSinceStart(now.Local()), now);
  fControl.SaveAndPublishAlarm(std::move(event));
}

// -----------------------------------------------------------------------------------------------
// The controller's entry (the alarm object's type is complete here)

void TQMControl::OnStringThermalStateChange(TBattery_string* aString, TThermalObject aAlarmObject,
                                            TThermalState aPrevState, TThermalState aNewState) {
  fThermal.OnStringThermalStateChange(aString, std::move(aAlarmObject), aPrevState, aNewState);
}
