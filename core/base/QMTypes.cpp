/*
 * Translates link codes, element names and alarm states between numbers and text, and holds the
 * running program's version, the accepted firmware versions and two time helpers. The lookup
 * functions read fixed tables and change nothing. The one piece of changing state is the program
 * version: ReadProgramVersion fills it during start-up, and ProgramVersion hands out a reference
 * to it that reads all zero until then.
 */
#include "core/base/QMTypes.h"

#include <cmath>

#include "core/base/QMUtils.h"
#include "platform/Clock.h"
#include "platform/Files.h"

const std::map<TDCMCommand, std::string>& CommandNames() {
  using namespace dcmcmd;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<TDCMCommand, std::string> names{
      {DATA, "DATA"}, {CDC, "CDC"}, {SDC, "SDC"}, {LED, "LED"}, {ILA, "ILA"}, {RST, "RST"},
      {SVD, "SVD"},   {RZD, "RZD"}, {SUA, "SUA"}, {RVD, "RVD"}, {RVU, "RVU"}, {MSG, "MSG"},
      {RTU, "RTU"},   {RSD, "RSD"}, {XTR, "XTR"}, {RVN, "RVN"}, {RZN, "RZN"}, {GFU, "GFU"},
      {GTU, "GTU"},   {GVH, "GVH"}, {GZH, "GZH"}, {GSD, "GSD"}, {SSF, "SSF"}, {GSF, "GSF"},
      {SFU, "SFU"}};
  return names;
}

std::string DcmCommandName(TDCMCommand code) {
  const auto& names = CommandNames();
  auto it = names.find(code);
  if (it != names.end()) return it->second;
  return plat::Format("0x%.2x", code);
}

std::string_view LinkResultText(int code) {
  static constexpr std::string_view kTexts[] = {
      "OK",
      "Port busy",
      "Comms busy",
      "Comms timeout",
      "No loop back",
      "Echo data incorrect, No DCM data",
      "Echo OK, No DCM data",
      "Echo OK, DCM data incorrect",
      "Unit too warm",
      "Echo & DCM data incorrect",
      "Incomplete reply from XTR cmd",
      "Command not sent to control unit",
      "Echo OK, DCM CRC incorrect",
      "Err code 13",
  };
  // The code is the index into the table, so a new text needs this bound moved with it: 3 gives
  // "Comms timeout", 14 gives an empty view.
  if (code < 0 || code > 13) return {};
  return kTexts[code];
}

const std::map<std::string, TQMElement, std::less<>>& ElementNames() {
  static const std::map<std::string, TQMElement, std::less<>> names{
      {"system", elSystem}, {"battery", elBattery}, {"string", elString}, {"cell", elCell}};
  return names;
}

std::optional<TQMElement> ElementByName(std::string_view name) {
  const auto& names = ElementNames();
  // The map's std::less<> compares a string_view directly, so no temporary std::string is built.
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::string TEnumSerializer::AlarmState(int state) {
  switch (state) {
    case asNoAlarm: return "ok";
    case asAlarmed: return "alarmed";
    case asDisabled: return "disabled";
    case asNoData: return "noData";
    default: return "unknown";
  }
}

namespace {
TProgramVersion g_version;
}

const TProgramVersion& ProgramVersion() { return g_version; }

void ReadProgramVersion() {
  TrsFileVersion v;
  if (v.GetFileVersion(plat::ProgramFile().string())) {
    g_version = TProgramVersion{v.Major(), v.Minor(), v.Release(), v.Build()};
  } else {
    g_version = TProgramVersion{};
  }
}

const std::array<std::string_view, 7> ReadingCaptions{"Blank", "Hydgn", "Imp", "Volt",
                                                      "Temp",  "Current", "Date/Time"};

const std::array<std::array<std::string_view, 3>, 2> SupportedFirmwareVersions{
    std::array<std::string_view, 3>{"02.03", "02.20", "03.01"},
    std::array<std::string_view, 3>{"01.01", "02.20", ""}};

// Compares as text against both lists: "02.20" matches, "2.20" does not.
bool IsSupportedFirmwareVersion(std::string_view version) {
  if (version.empty()) return false;
  for (const auto& list : SupportedFirmwareVersions)
    for (auto v : list)
      if (!v.empty() && v == version) return true;
  return false;
}

int64_t SecondsSinceStart(TDateTime aDateTime) {
  // A TDateTime counts days, so half a day past the epoch gives 43200.
  if (aDateTime.value < plat::UnixDateDelta) return 0;
  return plat::SpanToSecondsHalfEven(aDateTime.value - plat::UnixDateDelta);
}

void SleepSeconds(float seconds) {
  double ms = std::nearbyint(static_cast<double>(seconds) * 1000.0);
  // Also keeps a negative value from the unsigned cast below; 0.0004 s rounds to 0 ms and returns
  // at once.
  if (ms <= 0) return;
  plat::Sleep(static_cast<uint32_t>(ms));
}
