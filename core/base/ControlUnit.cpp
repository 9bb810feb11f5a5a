/*
 * Decides which link commands a DCM accepts and which reply class each brings, and turns readings
 * into text. Two local predicates tie commands to a model; HasCommand and GetResponseType consult
 * them, and GetZCmd goes through HasCommand. The formatters are static and use no DCM state.
 */
#include "core/base/ControlUnit.h"

#include "core/base/QMUtils.h"

EQMCommsException::EQMCommsException(int32_t errorNo)
    : std::runtime_error(plat::Format("Error no #%d", errorNo)), ErrorNo(errorNo) {}

namespace {

// Commands only a dcm3s understands.
bool InSetA(TDCMCommand c) { return c == dcmcmd::RVN || c == dcmcmd::RZN; }

// Commands only a DCM5 understands.
bool InSetB(TDCMCommand c) {
  switch (c) {
    case dcmcmd::GFU:
    case dcmcmd::GTU:
    case 0xB6:
    case dcmcmd::GVH:
    case dcmcmd::GZH:
    case dcmcmd::GSD:
    case dcmcmd::GSF:
    case 0xC4:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A command in neither set counts as known to every model, so one that only some models take must
// be added to a set.
bool TDCM::HasCommand(TDCMCommand code) const {
  if (InSetA(code)) return Model == dcm3s;
  if (InSetB(code)) return Model == DCM5;
  return true;
}

// On a dcm2 both HasCommand tests fail, which leaves RZD.
TDCMCommand TDCM::GetZCmd() const {
  if (HasCommand(dcmcmd::GZH)) return dcmcmd::GZH;
  if (HasCommand(dcmcmd::RZN)) return dcmcmd::RZN;
  return dcmcmd::RZD;
}

// Depends on the code alone, not on Model.
int TDCM::GetResponseType(TDCMCommand code) const {
  if (code == dcmcmd::RVN) return 2;
  if (code == dcmcmd::RZN) return 3;
  if (InSetB(code)) return 0;
  return 1;
}

// The match is on exact text: "2.03" gets the second factor.
float TDCM::GetVoltageMultiplier(std::string_view firmwareVersion) {
  return firmwareVersion == "02.03" ? 62.83636f : 68.21282f;
}

std::string TDCM::GetOptionStr(uint8_t ability) {
  switch (ability) {
    case dcmOptOhmic: return "Z";
    case dcmOptVoltage: return "V";
    case dcmOptTemperature: return "T";
    case dcmOptRipple: return "R";
    default: return "";
  }
}

std::string TDCM::FormatVoltage(double v) { return plat::Format("%.3f", v); }
std::string TDCM::FormatOhmic(double v) { return plat::Format("%.3f", v); }
std::string TDCM::FormatStringVoltage(double v) { return plat::Format("%.1f", v); }
std::string TDCM::FormatRippleForStorage(double v) { return plat::Format("%.3f", v); }

std::string TDCM::FormatRippleForDisplay(bool units, double v) {
  std::string s = plat::Format("%.3f", v);
  if (units) s += "V";
  return s;
}

// Without localize the value stays as passed and the letter is 'C': 25 with units gives "25.0 C".
std::string TDCM::FormatTemperature(bool localize, bool units, double v) {
  double shown = localize ? ToDisplayTemperature(v) : v;
  std::string s = plat::Format("%.1f", shown);
  if (units) {
    char unit = localize ? TemperatureUnitChar(true) : 'C';
    s = plat::Format("%s %s", s, unit);
  }
  return s;
}

std::string TDCM::FormatTemperatureWithUnits(double v) {
  return plat::Format("%.1f", v) + " " + TemperatureUnitChar(true);
}

std::string TDCM::GetTemperatureFormatter(bool units) {
  // The std::string is needed: a literal plus a char would be pointer arithmetic.
  if (units) return std::string("%.1f ") + TemperatureUnitChar(true);
  return "%.1f";
}

std::string TControlUnit::FormatCurrent(double v) { return plat::Format("%.1f", v); }
