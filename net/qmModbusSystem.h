#pragma once
// What a Modbus client reads and writes: the system unit's registers and coils over the model and
// the controller, and one unit per string. Register numbers are the engine's: 0x30000 + address for
// input registers, 0x40000 + address for holding registers, -1 for the status word.
// Threads: register reads, coil reads and status reads run on the connection threads (the model
// under its shared lock, the controller's flags as atomics), so that a client is answered from the
// model as soon as it is built, also while the main thread starts scanning; writes run on the main
// thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"
#include "net/uModbusEngine.h"

class TQMSystem;
class TBattery;
class TBattery_string;
class TQMControl;


// How many clients the slave serves at once and how long it waits for a client's next request
// (or the rest of one): [Modbus] MaxConnections and IdleTimeout (seconds).
struct TModbusLimits {
  static constexpr int kDefaultMaxConnections = 32;
  static constexpr int kDefaultIdleTimeoutSeconds = 60;
  int MaxConnections = kDefaultMaxConnections;
  int IdleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
};

// The controller as the register map sees it: the program fills it from TQMControl, tests from
// their own state.
struct TModbusModelAccess {
  TQMSystem* System = nullptr;
  std::function<bool()> Scanning;                // scan state psRunning
  std::function<TQMScanMode()> ScanType;         // smBackground, smVoltage, smOhmic
  std::function<TDateTime()> Now;
  std::function<double()> ScanningFor;           // days since then, on the monotonic clock
  // The last discharge's save and the last scans of each kind, each a name with its tick read
  // whole (an unset tick: none).
  std::function<plat::TMoment()> LastDischargeSave, LastVScan, LastZScan;
  // Where the monotonic clock stood when scanning was started: the date-time blocks compare ticks,
  // so that a step of the wall clock changes none of their answers.
  std::function<plat::TTick()> StartTick;
  std::function<int()> VScanHours, ZScanHours;
  std::function<double()> ZScanDelayDays;        // the daily scan time as a fraction of a day
  std::function<uint16_t()> BmsStatus;           // the seven BMS flags, bits 0x01..0x40
  std::function<bool()> ZScanLimited;
  std::function<bool()> RequestVScan, RequestSystemZScan, CancelZScan, ResetDailyZScanLimit;
  std::function<bool(int)> UserSetVScanFreq, UserSetZScanFreq, UserSetRescanDelay;
  std::function<bool()> WriteEnabled;            // [Modbus] WriteEnabled
  std::function<bool()> ReverseCurrent;
  int VersionMajor = 0, VersionMinor = 0, VersionRelease = 0;
  TModbusLimits Limits;                          // of the server that serves the map
};


class TQMModbusSystem {
 public:
  // Register j (zero-based) of a name: UTF-8 bytes 2j and 2j+1, high byte first; 0 beyond the name.
  static double GetModbusNameChars(const std::string& aName, int aIndex);
  static uint16_t GetModbusSystemStatus(const TModbusModelAccess& a);
  static uint16_t GetModbusBatteryStatus(const TModbusModelAccess& a, const TBattery& aBattery);
  static uint16_t GetModbusStringStatus(const TModbusModelAccess& a, const TBattery_string& aString);

  static double GetModbusSystemData(const TModbusModelAccess& a, int aRegister);
  static bool SetModbusSystemData(const TModbusModelAccess& a, int aRegister, uint16_t aValue);
  static bool GetModbusCoil(const TModbusModelAccess& a, int aCoil);
  static bool SetModbusCoil(const TModbusModelAccess& a, int aCoil, bool aValue);

  // Shared pieces of the string units: the system input map (r 1..1023), a battery's input map.
  static double SystemInput(const TModbusModelAccess& a, int r);
  static double SystemHolding(const TModbusModelAccess& a, int r);
  static double BatteryInput(const TModbusModelAccess& a, const TBattery* aBattery, int k);
};

// The unit of one string. It keeps the string's battery and string index, not the string: the
// string is looked up under the model's read guard on every read, so a model rebuilt while the
// slave runs is read as it is now (a string that is gone reads as no value).
class TModbusStringSlave : public TModbusVCLSlaveUnit {
 public:
  TModbusStringSlave(int aBatteryIndex, int aStringIndex, const TModbusModelAccess& aAccess,
                     TModbusMainThreadRunner runner = {});
  double ReadModbusRegister(int aRegister);
  // The data-type selector is shared by every client of the unit: like any other write it needs
  // [Modbus] WriteEnabled (false without it).
  bool WriteModbusRegister(int aRegister, uint16_t aValue);
  bool WriteModbusHoldingRegister(int aIndex, int aValue);
  int DataType() const { return FModbusHoldingRegisterDataType.load(); }
  int FillRegisterInfo(int startRegister, int endRegister, uint8_t* buffer, int bufferLength, int offset) override;

 private:
  double StringInput(const TBattery_string& st, int s);
  double StringHolding(const TBattery_string& st, int s);
  std::atomic<int> FModbusHoldingRegisterDataType{0};
  int fBatteryIndex, fStringIndex;
  TModbusModelAccess fAccess;
};

// Builds the unit list: unit aBaseId (0 or less counts as 1) for the system, then one unit per
// string in model order with the string's own unit identifier. Always true.
bool RegisterModbusSlaves(int aBaseId, const TModbusModelAccess& aAccess, TModbusMainThreadRunner runner = {});
