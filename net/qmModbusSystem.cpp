/*
 * Presents the battery model as Modbus registers and coils. RegisterModbusSlaves makes one system
 * unit and one unit per string and hands them to ModbusSetUnits. A register read turns the address
 * into a 1-based number and picks the system, battery or string part by range; string units answer
 * for the system and their own battery too. Register reads hold the model read guard and return
 * scaled numbers, or kNo where there is nothing to report. Writes need WriteEnabled and go through
 * the callbacks of TModbusModelAccess, except for the string unit's selector, which decides what
 * its limit registers show.
 */
#include "net/qmModbusSystem.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/Log.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"

using plat::TDateTime;
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/DateTime.h"

namespace {

constexpr double kNo = kModbusNoValue;

// A negative index means that no item holds the value. Valid indexes go out as they are, counted
// from 0.
double IndexOf(int i) { return i < 0 ? kNo : i; }

// Year, month, day, hour, minute, second of `t` for part 0..5; -1 when it cannot be decoded.
double DatePart(TDateTime t, int part) {
  try {
    plat::DateParts d;
    plat::TimeParts tm;
    plat::DecodeDateTime(t, d, tm);
    // The part is not checked here. Callers keep it in 0..5 by a remainder of 6 or by a range of
    // six registers.
    const int parts[] = {d.year, d.month, d.day, tm.hour, tm.minute, tm.second};
    return parts[part];
  } catch (const std::exception& e) {
    LogError(std::string("Modbus date decoding failed: ") + e.what());
    return -1;
  }
}

// A callback that was not supplied counts as false, here and in Scanning.
bool Reverse(const TModbusModelAccess& a) { return a.ReverseCurrent && a.ReverseCurrent(); }
bool Scanning(const TModbusModelAccess& a) { return a.Scanning && a.Scanning(); }

// Disabled, but not by the user; only this case gets its own bit in the string's word.
bool SystemDisabled(const TBattery_string& s) { return s.disabled() && !s.UserDisabled(); }

// A battery's and a string's word: 0x40 tells that any other bit is set, alarm bits included.
uint16_t WithAnyOther(uint16_t w) {
  // 0x04 becomes 0x44, while 0 and a lone 0x40 stay as they are.
  if (w & ~uint16_t{0x40}) w |= 0x40;
  return w;
}

// Holds the guard around the whole block of registers. GetModbusSystemData takes it again for a
// single register, so the guard must allow nesting on one thread.
class TModbusSystemSlave : public TModbusVCLSlaveUnit {
 public:
  using TModbusVCLSlaveUnit::TModbusVCLSlaveUnit;
  int FillRegisterInfo(int startRegister, int endRegister, uint8_t* buffer, int bufferLength, int offset) override {
    TModelReadGuard guard;  // one consistent picture per request
    return TModbusVCLSlaveUnit::FillRegisterInfo(startRegister, endRegister, buffer, bufferLength, offset);
  }
};

}  // namespace

// Packs two bytes into a register, the first in the high half. "Quellmark" gives 0x5175 for index
// 0 and 0x6B00 for index 4, where the last letter has no partner; indexes past the end give 0 and
// not kNo.
double TQMModbusSystem::GetModbusNameChars(const std::string& aName, int aIndex) {
  // The name ends at its first zero byte; without one, find returns npos and substr takes it
  // whole.
  const std::string bytes = aName.substr(0, aName.find('\0'));
  const size_t at = static_cast<size_t>(aIndex) * 2;
  if (aIndex < 0 || at >= bytes.size()) return 0;
  const unsigned hi = static_cast<uint8_t>(bytes[at]);
  const unsigned lo = at + 1 < bytes.size() ? static_cast<uint8_t>(bytes[at + 1]) : 0;
  return hi << 8 | lo;
}

uint16_t TQMModbusSystem::GetModbusSystemStatus(const TModbusModelAccess& a) {
  // Only the low seven bits come from BmsStatus, which keeps it out of 0x80, 0x100 and 0x200, the
  // bits decided below.
  uint16_t w = a.BmsStatus ? static_cast<uint16_t>(a.BmsStatus() & 0x7F) : 0;
  const TQMSystem& s = *a.System;
  if (s.GetThermalState() > trNotStarted) w |= 0x80;
  if (s.GetDisconnectedStringCount(0) > 0) w |= 0x100;
  if (s.GetStringVoltageAlarmed()) w |= 0x200 | 0x20;
  // 0x380 is 0x80, 0x100 and 0x200 together. One disconnected string with a BmsStatus of 0 gives
  // 0x100 and then 0x140.
  if (w & 0x380) w |= 0x40;
  return w;
}

uint16_t TQMModbusSystem::GetModbusBatteryStatus(const TModbusModelAccess& a, const TBattery& b) {
  // Without scanning the word is fixed and the alarms are not looked at.
  if (!Scanning(a)) return 0x42;
  uint16_t w = 0;
  if (b.isTAlarmed()) w |= 0x04;
  if (b.isIAlarmed()) w |= 0x08;
  if (b.isZAlarmed()) w |= 0x10;
  if (b.isVAlarmed()) w |= 0x20;
  if (b.ThermalState() >= trWarn) w |= 0x80;
  if (b.DisconnectedStringCount() > 0) w |= 0x100;
  if (b.StringVoltageAlarmed()) w |= 0x200;
  return WithAnyOther(w);
}

// The fixed words come first: 0x43 when not scanning and disabled by the system, 0x42 when only
// not scanning, 0x41 when only disabled by the system. In these cases alarms are not reported. A
// string disabled by the user goes on to the alarm bits.
uint16_t TQMModbusSystem::GetModbusStringStatus(const TModbusModelAccess& a, const TBattery_string& s) {
  const bool bySystem = SystemDisabled(s);
  if (!Scanning(a)) return bySystem ? 0x43 : 0x42;
  if (bySystem) return 0x41;
  uint16_t w = 0;
  if (s.IsTAlarmed()) w |= 0x04;
  if (s.isIAlarmed()) w |= 0x08;
  if (s.isZAlarmed()) w |= 0x10;
  // Three sources share the voltage bit. The string voltage alarm also sets 0x200 below, so alone
  // it gives 0x260.
  if (s.VAlarmed() || s.StringVoltageAlarm().Alarmed() || s.Ripple().InAlarm()) w |= 0x20;
  if (s.ThermalState() >= trWarn) w |= 0x80;
  if (s.Disconnected()) w |= 0x100;
  if (s.StringVoltageAlarm().Alarmed()) w |= 0x200;
  return WithAnyOther(w);
}

// Takes the 1-based register number below 1024; the caller holds the model guard. The per-battery
// blocks ask the list for indexes up to 127 and count on a null for one that does not exist.
double TQMModbusSystem::SystemInput(const TModbusModelAccess& a, int r) {
  const TQMSystem& sys = *a.System;
  const TBatteryList& list = sys.Batteries();
  const int nb = list.Count();
  const double sign = Reverse(a) ? -1 : 1;
  if (r >= 1 && r <= 49) return GetModbusNameChars(sys.Name(), r - 1);
  if (r >= 256 && r <= 260) return GetModbusNameChars("Quellmark", r - 256);
  if (r >= 384 && r <= 401) {
    // Which moment came after which is read from the ticks; the times only name them.
    const auto tick = [](const std::function<plat::TTick()>& f) { return f ? f() : plat::TTick(); };
    const auto moment = [](const std::function<plat::TMoment()>& f) {
      return f ? f() : plat::TMoment::Known(TDateTime(-1), plat::TTick());
    };
    // Three blocks of six registers, one per date part. Register 397 is 13 past the start, so
    // block 2 and part 1: the month of the last ohmic scan.
    const int block = (r - 384) / 6;
    const plat::TTick start = tick(a.StartTick);
    const plat::TMoment discharge = moment(a.LastDischargeSave);
    TDateTime t(-1);
    bool ok = false;
    if (block == 0) ok = discharge.Tick().HappenedSince(start), t = discharge.Local();
    if (block == 1) {
      const plat::TMoment last = moment(a.LastVScan);
      ok = last.Tick().HappenedSince(start), t = last.Local();
    }
    if (block == 2) {
      const plat::TMoment last = moment(a.LastZScan);
      // The ohmic scan is measured against the last discharge save and not against the start: an
      // older one is answered with kNo.
      ok = last.Tick() > discharge.Tick(), t = last.Local();
    }
    return ok ? DatePart(t, (r - 384) % 6) : kNo;
  }
  if (r >= 512 && r <= 639) {
    const TBattery* b = list.Items(r - 512);
    return b ? b->DisplayCurrent() * 10 : kNo;
  }
  if (r >= 640 && r <= 767) {
    const TBattery* b = list.Items(r - 640);
    return b ? b->battery_Voltage() * 10 : kNo;
  }
  if (r >= 769 && r <= 894) {
    // The temperatures of all batteries stand in one row, and n is reduced battery by battery
    // until it falls inside one. With 3 and 2 temperatures, register 773 starts with n = 4 and
    // ends as index 1 of the second battery.
    int n = r - 769;
    for (int i = 0; i < nb; ++i) {
      const TBattery* b = list.Items(i);
      if (!b) continue;
      if (n < b->TemperatureCount()) return b->GetTemperatures(n) * 10;
      n -= b->TemperatureCount();
    }
    return kNo;
  }
  if (r >= 896 && r <= 1023) {
    const TBattery* b = list.Items(r - 896);
    return b ? GetModbusBatteryStatus(a, *b) : kNo;
  }
  switch (r) {
    case 50: {
      // Counted on the monotonic clock: a step of the wall clock does not change the day of the run.
      if (!Scanning(a) || !a.ScanningFor) return 0;
      // The first day counts as 1: 0.4 gives 1 and 1.0 gives 2. A negative duration is raised to 0
      // first.
      return std::floor(std::max(0.0, a.ScanningFor())) + 1;
    }
    case 51: return GetModbusSystemStatus(a);
    case 52: return nb;
    case 53: return sys.GetTotalStringCount();
    case 54:
    case 55:
    case 56: {
      double sum = 0;
      int n = 0;
      for (int i = 0; i < nb; ++i) {
        const TBattery* b = list.Items(i);
        if (!b) continue;
        // Batteries without temperatures are left out of both the sum and the count, so they do
        // not pull the average down.
        if (r == 56 && b->TemperatureCount() <= 0) continue;
        sum += r == 54 ? b->DisplayCurrent() : r == 55 ? b->battery_Voltage() : b->StringAvgTemperature();
        ++n;
      }
      return n ? sum / n * 10 : kNo;
    }
    // Turning the sign round swaps the ends of the range: -5 to 20 becomes -20 to 5, so the
    // reversed minimum is the negated maximum. Register 60 does the opposite.
    case 57: return (Reverse(a) ? -sys.MaxBatteryCurrent() : sys.MinBatteryCurrent()) * 10;
    case 58: return sys.MinBatteryVoltage() * 10;
    case 60: return (Reverse(a) ? -sys.MinBatteryCurrent() : sys.MaxBatteryCurrent()) * 10;
    case 61: return sys.MaxBatteryVoltage() * 10;
    case 59:
    case 62: {
      // Starts at the far end of the range so that the first battery with temperatures replaces
      // it. The flag below keeps this starting value from being sent when there is none.
      double best = r == 59 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
      bool any = false;
      for (int i = 0; i < nb; ++i) {
        const TBattery* b = list.Items(i);
        if (!b || b->TemperatureCount() <= 0) continue;
        best = r == 59 ? std::min(best, b->StringMinTemperature()) : std::max(best, b->StringMaxTemperature());
        any = true;
      }
      return any ? best * 10 : kNo;
    }
    case 261: return a.VersionMajor;
    // Minor 3 with release 2 gives 32.
    case 262: return a.VersionMinor * 10 + a.VersionRelease;
    case 768: {
      int n = 0;
      for (int i = 0; i < nb; ++i)
        if (const TBattery* b = list.Items(i)) n += b->TemperatureCount();
      return n;
    }
    default: (void)sign; return kNo;
  }
}

// Registers 1 to 3 are the ones that SetModbusSystemData writes at offsets 0 to 2.
double TQMModbusSystem::SystemHolding(const TModbusModelAccess& a, int r) {
  switch (r) {
    case 1: return a.VScanHours ? a.VScanHours() : kNo;
    case 2: return a.ZScanHours ? a.ZScanHours() : kNo;
    // Days become minutes: 0.5 gives 720. Rounding removes the fraction that the multiplication
    // can leave.
    case 3: return a.ZScanDelayDays ? std::nearbyint(a.ZScanDelayDays() * 1440) : kNo;
    default: return kNo;
  }
}

// k is the offset in a battery's block of 384 registers. The system unit calls it for any battery,
// a string unit for its parent battery; the caller holds the guard.
double TQMModbusSystem::BatteryInput(const TModbusModelAccess& a, const TBattery* b, int k) {
  if (!b) return kNo;
  const bool rev = Reverse(a);
  if (k >= 0 && k <= 39) return GetModbusNameChars(b->battery_name(), k);
  switch (k) {
    case 40: return GetModbusBatteryStatus(a, *b);
    case 41: return b->StringCount();
    // The unit number of the first string. RegisterModbusSlaves numbers a battery's strings in a
    // row, so the others follow from it.
    case 42: {
      const TBattery_string* s = b->StringCount() > 0 ? b->Strings(0) : nullptr;
      return s ? s->ModbusUnitId() : kNo;
    }
    case 43: return b->DisplayCurrent() * 10;
    case 44:
    case 46: return b->battery_Voltage() * 10;
    case 45: return (rev ? -b->StringAvgCurrent() : b->StringAvgCurrent()) * 10;
    case 47: return b->StringAvgTemperature() * 10;
    // With the sign reversed the smallest current is the negated largest one. The index in the
    // next register must swap by the same rule, or it would name a different string than the
    // value; 55 and 56 mirror this pair.
    case 48: return (rev ? -b->StringMaxCurrent() : b->StringMinCurrent()) * 10;
    case 49: return IndexOf(rev ? b->StringMaxCurrentNdx() : b->StringMinCurrentNdx());
    case 50: return b->StringMinVoltage() * 10;
    case 51: return IndexOf(b->StringMinVoltageNdx());
    case 52: return b->StringMinTemperature() * 10;
    case 53: return IndexOf(b->StringMinTemperatureStringNdx());
    case 54: return IndexOf(b->StringMinTemperatureIdNdx());
    case 55: return (rev ? -b->StringMinCurrent() : b->StringMaxCurrent()) * 10;
    case 56: return IndexOf(rev ? b->StringMinCurrentNdx() : b->StringMaxCurrentNdx());
    case 57: return b->StringMaxVoltage() * 10;
    case 58: return IndexOf(b->StringMaxVoltageNdx());
    case 59: return b->StringMaxTemperature() * 10;
    case 60: return IndexOf(b->StringMaxTemperatureStringNdx());
    case 61: return IndexOf(b->StringMaxTemperatureIdNdx());
    default: return kNo;
  }
}

// Serves the system unit. Address -1 asks for the status word alone, 0x30000 starts the input
// registers and 0x40000 the holding registers, of which there are none from number 1024 up.
double TQMModbusSystem::GetModbusSystemData(const TModbusModelAccess& a, int aRegister) {
  TModelReadGuard guard;
  if (aRegister == -1) return GetModbusSystemStatus(a);
  if (aRegister < 0x30000) return kNo;
  const bool holding = aRegister >= 0x40000;
  const int r = aRegister - (holding ? 0x40000 : 0x30000) + 1;
  if (r < 1024) return holding ? SystemHolding(a, r) : SystemInput(a, r);
  if (holding) return kNo;
  // Address 0x305AB is number 1452, which is 428 past 1024: battery 1, offset 44, its voltage.
  return BatteryInput(a, a.System->Batteries().Items((r - 1024) / 384), (r - 1024) % 384);
}

// The offsets count from 0 here, whereas SystemHolding counts from 1. False means that writing is
// off, the register cannot be written, its setter was not supplied or the setter refused.
bool TQMModbusSystem::SetModbusSystemData(const TModbusModelAccess& a, int aRegister, uint16_t aValue) {
  if (!a.WriteEnabled || !a.WriteEnabled()) return false;
  const std::function<bool(int)>* setter = nullptr;
  switch (aRegister - 0x40000) {
    case 0: setter = &a.UserSetVScanFreq; break;
    case 1: setter = &a.UserSetZScanFreq; break;
    case 2: setter = &a.UserSetRescanDelay; break;
    default: return false;
  }
  return *setter && (*setter)(aValue);
}

bool TQMModbusSystem::GetModbusCoil(const TModbusModelAccess& a, int aCoil) {
  const TQMScanMode type = a.ScanType ? a.ScanType() : 0;
  // The coils repeat every 256, so 257 answers like 1. SetModbusCoil folds them the same way.
  switch (aCoil % 256) {
    case 0: return Scanning(a);
    case 1: return type == smBackground;
    case 2: return type == smVoltage;
    case 3: return type == smOhmic;
    case 4: return a.ZScanLimited && a.ZScanLimited();
    default: return false;
  }
}

// Coil 2 only accepts on, coil 4 only accepts off, and coil 3 takes both: on requests the ohmic
// scan, off cancels it. Coils 0 and 1 can be read but not written.
bool TQMModbusSystem::SetModbusCoil(const TModbusModelAccess& a, int aCoil, bool aValue) {
  if (!a.WriteEnabled || !a.WriteEnabled()) return false;
  auto call = [](const std::function<bool()>& f) { return f && f(); };
  switch (aCoil % 256) {
    case 2: return aValue && call(a.RequestVScan);
    case 3: return aValue ? call(a.RequestSystemZScan) : call(a.CancelZScan);
    case 4: return !aValue && call(a.ResetDailyZScanLimit);
    default: return false;
  }
}

// ---- string units

TModbusStringSlave::TModbusStringSlave(int aBatteryIndex, int aStringIndex, const TModbusModelAccess& aAccess,
                                       TModbusMainThreadRunner runner)
    : TModbusVCLSlaveUnit(nullptr, nullptr, [this](int r) { return ReadModbusRegister(r); },
                          [this](int r, uint16_t v) { return WriteModbusRegister(r, v); }, std::move(runner)),
      fBatteryIndex(aBatteryIndex),
      fStringIndex(aStringIndex),
      fAccess(aAccess) {}

int TModbusStringSlave::FillRegisterInfo(int startRegister, int endRegister, uint8_t* buffer, int bufferLength,
                                         int offset) {
  TModelReadGuard guard;
  return TModbusVCLSlaveUnit::FillRegisterInfo(startRegister, endRegister, buffer, bufferLength, offset);
}

// Numbers below 1024 are the system's, 1024 to 1407 the parent battery's, and from 1408 on the
// string's own. Address 0x305A7 is number 1448, so string offset 40, the status word.
double TModbusStringSlave::ReadModbusRegister(int aRegister) {
  TModelReadGuard guard;
  if (aRegister == -1) return TQMModbusSystem::GetModbusSystemStatus(fAccess);
  if (aRegister < 0x30000) return kNo;
  const bool holding = aRegister >= 0x40000;
  const int r = aRegister - (holding ? 0x40000 : 0x30000) + 1;
  if (r < 1024) return holding ? TQMModbusSystem::SystemHolding(fAccess, r) : TQMModbusSystem::SystemInput(fAccess, r);
  // The string is looked up by its indexes for each register and not kept as a pointer, so a
  // string that is not found gives kNo. The system range above does not depend on it.
  const TBattery_string* st = fAccess.System->GetStringByID(fBatteryIndex, fStringIndex);
  if (!st) return kNo;
  if (r < 1408) return holding ? kNo : TQMModbusSystem::BatteryInput(fAccess, st->ParentBattery(), r - 1024);
  return holding ? StringHolding(*st, r - 1408) : StringInput(*st, r - 1408);
}

// The temperature and cell blocks follow directly after a register with their count: 792, 992,
// 32592 and 42592. Cell n stands at 993 + n for voltage in hundredths, 32593 + n for the ohmic
// value in thousandths and 42593 + n for temperature in tenths.
double TModbusStringSlave::StringInput(const TBattery_string& st, int s) {
  const int cells = st.CellCount();
  const int probes = st.TemperatureCount();
  if (s >= 0 && s <= 39) return TQMModbusSystem::GetModbusNameChars(st.GetStringName(false), s);
  if (s >= 63 && s <= 68) return DatePart(st.ThermalCutoffTime(), s - 63);
  if (s >= 793 && s <= 919) return s - 793 < probes ? st.GetTemperatures(s - 793) * 10 : kNo;
  if (s >= 993 && s <= 10991) return s - 993 < cells ? st.GetVoltages(s - 993) * 100 : kNo;
  if (s >= 32593 && s <= 42591) {
    const TCell_panel* c = st.GetCells(s - 32593);
    return c ? c->OhmicValue() * 1000 : kNo;
  }
  if (s >= 42593 && s <= 52591) {
    const TCell_panel* c = st.GetCells(s - 42593);
    return c ? c->Temperature() * 10 : 0;
  }
  switch (s) {
    case 40: return TQMModbusSystem::GetModbusStringStatus(fAccess, st);
    case 41: return st.voltage() * 10;
    case 42: return st.DisplayCurrent() * 10;
    case 43: return st.StringCellAvgVoltage() * 100;
    case 44: return st.StringCellAvgResistance() * 1000;
    case 45: return st.StringCellMinVoltage() * 100;
    case 46: return IndexOf(st.StringCellMinVoltageNdx());
    case 47: return st.StringCellMinResistance() * 1000;
    case 48: return IndexOf(st.StringCellMinResistanceNdx());
    case 49: return st.StringCellMaxVoltage() * 100;
    case 50: return IndexOf(st.StringCellMaxVoltageNdx());
    // Without a cell to name, the value is withheld along with its index in the next register.
    case 51: return st.StringCellMaxResistanceNdx() < 0 ? kNo : st.StringCellMaxResistance() * 1000;
    case 52: return IndexOf(st.StringCellMaxResistanceNdx());
    case 62: return st.ThermalJarAlarmCount();
    case 72: return st.Ripple().Value() * 1000;
    case 73: return st.Ripple().HighLimit() * 1000;
    case 792: return probes;
    case 992:
    case 32592: return cells;
    // Reports 0 when CanMeasure(4) is false, even though the string has cells.
    case 42592: return st.CanMeasure(4) ? cells : 0;
    default: return kNo;
  }
}

// The limit blocks show one limit at a time, chosen by the selector in register 40: 0 gives the
// low limits, other values the high ones. In the cell voltage block 128 and 129 give the block's
// first and last number instead.
double TModbusStringSlave::StringHolding(const TBattery_string& st, int s) {
  const int cells = st.CellCount();
  // Read once, so that a write arriving meanwhile cannot change the choice halfway through this
  // register.
  const int selector = FModbusHoldingRegisterDataType.load();
  if (s >= 793 && s <= 919) {
    const Ttemp_probe* p = st.GetTemperatureProbes(s - 793);
    if (!p) return kNo;
    return (selector != 0 ? p->HighLimit() : p->LowLimit()) * 10.0;
  }
  if (s >= 993 && s <= 10991) {
    const int i = s - 993;
    const TCell_panel* c = st.GetCells(i);
    if (!c) return kNo;
    switch (selector) {
      // A cell without a block start stands for itself, with its number counted from 1; a missing
      // block end has no such substitute and gives kNo.
      case 128: return c->BlockFrom() >= 1 ? c->BlockFrom() : i + 1;
      case 129: return c->BlockTo() >= 1 ? c->BlockTo() : kNo;
      case 0: return static_cast<double>(c->LV_limit()) * 100;
      default: return static_cast<double>(c->HV_limit()) * 100;
    }
  }
  if (s >= 32593 && s <= 42591) {
    const TCell_panel* c = st.GetCells(s - 32593);
    if (!c) return kNo;
    return static_cast<double>(selector != 0 ? c->HZ_limit() : c->LZ_limit()) * 1000;
  }
  switch (s) {
    case 40: return selector;
    case 41: return st.StringVoltageAlarm().HighLimit() * 10;
    case 42: return st.StringVoltageAlarm().LowLimit() * 10;
    case 62: return st.ThermalEnabledSetting() ? 1 : 0;
    case 63: return st.ThermalVLimit() * 10;
    case 64: return st.ThermalTLimit() * 10;
    case 792: return st.TemperatureCount();
    case 992:
    case 32592: return cells;
    default: return kNo;
  }
}

// Accepts only the selector, at the offset where StringHolding reads it back. The value is stored
// unchecked and stays in force for later reads until the next write.
bool TModbusStringSlave::WriteModbusHoldingRegister(int aIndex, int aValue) {
  if (aIndex != 40) return false;
  FModbusHoldingRegisterDataType = aValue;
  return true;
}

bool TModbusStringSlave::WriteModbusRegister(int aRegister, uint16_t aValue) {
  if (!fAccess.WriteEnabled || !fAccess.WriteEnabled()) return false;
  // Turns the address into the string offset: 0x405A7 is 1447 + 1 - 1408 = 40. With writing
  // enabled, any other register ends in the exception below and not in false.
  if (aRegister >= 0x40000 && WriteModbusHoldingRegister(aRegister - 0x40000 + 1 - 1408, aValue)) return true;
  throw EModbusString("Writing to Modbus string register " + std::to_string(aRegister) + " is not supported");
}

// Builds the units from the batteries and strings present at the time of the call. The handlers
// hold their own copy of the access, but the model that System points to must live as long as the
// units.
bool RegisterModbusSlaves(int aBaseId, const TModbusModelAccess& aAccess, TModbusMainThreadRunner runner) {
  // A base of 0 or less becomes 1.
  const int base = aBaseId <= 0 ? 1 : aBaseId;
  std::vector<std::unique_ptr<TModbusSlaveUnit>> units;
  TModbusModelAccess a = aAccess;
  auto system = std::make_unique<TModbusSystemSlave>(
      [a](int coil) { return TQMModbusSystem::GetModbusCoil(a, coil); },
      [a](int coil, bool v) { return TQMModbusSystem::SetModbusCoil(a, coil, v); },
      [a](int r) { return TQMModbusSystem::GetModbusSystemData(a, r); },
      [a](int r, uint16_t v) { return TQMModbusSystem::SetModbusSystemData(a, r, v); }, runner);
  system->SetUnitID(base);
  // Its coils and status word are flags kept as atomics and the model under its lock: a client
  // reads them as soon as the model is built, whatever the main thread is doing.
  system->SetReadsOnCallingThread(true);
  units.push_back(std::move(system));
  const TBatteryList& list = a.System->Batteries();
  for (int i = 0; i < list.Count(); ++i) {
    TBattery* b = list.Items(i);
    if (!b) continue;
    for (int j = 0; j < b->StringCount(); ++j) {
      TBattery_string* s = b->Strings(j);
      if (!s) continue;
      // The system unit already fills the first place, so the first string gets base + 1. With
      // base 1 and two batteries of two strings the numbers are 2, 3, 4 and 5. Missing batteries
      // or strings are skipped and leave no gap.
      const int id = base + static_cast<int>(units.size());
      // Stored in the model because battery register 42 reports it from there.
      s->SetModbusUnitId(id);
      auto unit = std::make_unique<TModbusStringSlave>(i, j, a, runner);
      unit->SetUnitID(id);
      unit->SetReadsOnCallingThread(true);
      units.push_back(std::move(unit));
    }
  }
  // Hands over ownership of the units. Their order matches their numbers, counted up from the
  // base.
  ModbusSetUnits(base, std::move(units));
  return true;
}
