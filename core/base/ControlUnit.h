#pragma once
// Control units with their chain of DCMs, the description of one DCM (model, firmware, abilities,
// last readings) with the rules that pick the link commands it understands and format its values,
// and the exception that carries a link failure.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"

// The abilities a DCM reports: any of 1 "Z" (ohmic), 2 "V" (voltage), 4 "T" (temperature),
// 8 "R" (ripple) and 16 (ATEX, no letter). Held as a set of small numbers (0..31).
class TDCMOptionSet {
 public:
  constexpr TDCMOptionSet() = default;
  constexpr TDCMOptionSet(std::initializer_list<uint8_t> members) {
    for (auto m : members) Include(m);
  }
  constexpr bool Contains(uint8_t n) const { return n < 32 && ((bits_ >> n) & 1u); }
  constexpr void Include(uint8_t n) {
    if (n < 32) bits_ |= 1u << n;
  }
  constexpr void Exclude(uint8_t n) {
    if (n < 32) bits_ &= ~(1u << n);
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }
  constexpr bool operator==(const TDCMOptionSet&) const = default;

 private:
  uint32_t bits_ = 0;
};

inline constexpr uint8_t dcmOptOhmic = 1;
inline constexpr uint8_t dcmOptVoltage = 2;
inline constexpr uint8_t dcmOptTemperature = 4;
inline constexpr uint8_t dcmOptRipple = 8;
inline constexpr uint8_t dcmOptAtex = 16;

// A link failure with the link's result code.
class EQMCommsException : public std::runtime_error {
 public:
  explicit EQMCommsException(int32_t errorNo);
  int32_t ErrorNo;
};

class TDCM {
 public:
  TSnapshotResult Data;
  TDCMOptionSet Options;
  int32_t Number = 0;  // position in the control unit's chain
  int32_t PortNo = 0, CUNo = 0;
  std::string Version;  // firmware, "hh.hh"
  TDCMModel Model = dcm2;
  // When its last ohmic reading was asked for (an ATEX DCM rests between two).
  plat::TTick LastZScan;

  bool HasCommand(TDCMCommand code) const;
  // The command for an ohmic reading: GZH, else RZN, else RZD.
  TDCMCommand GetZCmd() const;
  // Reply class of the link's extended read: RVN 2, RZN 3, DCM5 commands 0, others 1.
  int GetResponseType(TDCMCommand code) const;

  static float GetVoltageMultiplier(std::string_view firmwareVersion);
  static std::string GetOptionStr(uint8_t ability);

  static std::string FormatVoltage(double v);
  static std::string FormatOhmic(double v);
  static std::string FormatStringVoltage(double v);
  static std::string FormatRippleForStorage(double v);
  static std::string FormatRippleForDisplay(bool units, double v);
  static std::string FormatTemperature(bool localize, bool units, double v);
  static std::string FormatTemperatureWithUnits(double v);
  // A pattern for one temperature value: "%.1f " and the display unit's letter, or "%.1f".
  static std::string GetTemperatureFormatter(bool units);
};

class TControlUnit {
 public:
  TControlUnit() = default;
  TControlUnit(const TControlUnit&) = delete;
  TControlUnit& operator=(const TControlUnit&) = delete;

  std::vector<std::unique_ptr<TDCM>> DCMs;  // chain order; owned
  TControlUnitTypes UnitType = htControlUnit;
  int32_t Number = 0;
  int32_t PortNumber = 0;

  static std::string FormatCurrent(double v);
};
