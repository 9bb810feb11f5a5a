// The built-in English texts, by key.
#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/dmLanguage.h"

namespace {

// Both views point at string literals, which live as long as the program, so the table allocates
// nothing and can be constexpr. A text is handed out exactly as it stands here, including its
// leading or trailing spaces ("Port ", " present") and its placeholders. "%s high discharge
// current (%.1fA)" needs a text and then a number, so a changed wording must keep the placeholders
// in step with the arguments.
struct Entry {
  // The table fills these by position, key first. Both have the same type, so swapping them would
  // still compile, but lookups would then compare against the texts.
  std::string_view key, text;
};

// Keep sorted by key (checked at start-up of the lookup).
constexpr Entry kTexts[] = {
    {"IDS_13000", "OK"},
    {"IDS_13001", "Port busy"},
    {"IDS_13002", "Comms busy"},
    {"IDS_13003", "Comms timeout"},
    {"IDS_13004", "No loop back"},
    {"IDS_13005", "Echo data incorrect, no DCM data"},
    {"IDS_13006", "Echo OK, No DCM data"},
    {"IDS_13007", "Echo OK, DCM data incorrect"},
    {"IDS_13008", "Unit too warm"},
    {"IDS_13009", "Echo & DCM data incorrect"},
    {"IDS_13010", "Incomplete reply from XTR cmd"},
    {"IDS_13011", "Command not sent to control unit"},
    {"IDS_13012", "Echo OK, DCM CRC incorrect"},
    {"IDS_13013", "Err code 13"},
    {"IDS_13014", "Command invalid"},
    {"IDS_20011", "Monitoring %s"},
    {"IDS_20105", "System is NOT running"},
    {"IDS_218000", "Comm "},
    {"IDS_218001", "No port selected"},
    {"IDS_218002", "Disable BMS"},
    {"IDS_222021", "Config files"},
    {"IDS_5000", "String:"},
    {"IDS_5002", "%s high discharge current (%.1fA)"},
    {"IDS_5003", "%s low charge current (%.1fA)"},
    {"IDS_6000", "Battery:"},
    {"IDS_7000", "Cell "},
    {"IDS_7001", "(Low)"},
    {"IDS_7002", "(High)"},
    {"IDS_7004", " Ohmic value=%.3f"},
    {"IDS_7008", "Cell disabled"},
    {"IDS_8005", "CU %d - Set Unit Address failed"},
    {"IDS_8024", "system current"},
    {"IDS_8025", "system voltage"},
    {"IDS_8026", "system ohmic-value"},
    {"IDS_9010", "Temperature"},
    {"alertInDischarge", "countdown paused during discharge"},
    {"alertSuspended", "countdown suspended while scanning is stopped"},
    {"alertThermalDisActive", "thermal runaway conditions, warning held while the battery discharges"},
    {"alertThermalDisGuard", "thermal runaway conditions, warning held for %s after the last discharge"},
    {"dlgHwSaveTitle", "Save Hardware Configuration"},
    {"errHwDiagnosticsWhileScanning", "Diagnostics cannot be run while scanning hardware."},
    {"errHwFolderMissing", "the folder \"%s\" does not exist"},
    {"errHwNotSaved", "The hardware configuration has not been saved: "},
    {"lblCurrentAlarm", "Current alarm"},
    {"lblDelayedAlarm", "Delayed alarm"},
    {"lblHwChan", "Chan "},
    {"lblHwChanCurrent", " ( Current )"},
    {"lblHwChanCurrentVoltFree", " ( Current & volt free )"},
    {"lblHwChanTemperature", " ( Temperature )"},
    {"lblHwChanTemperatureVoltFree", " ( Temperature & volt free )"},
    {"lblHwChanVoltageOhmic", " ( V & IR )"},
    {"lblHwCtrl", "Ctrl "},
    {"lblHwDCM", "DCM "},
    {"lblHwPort", "Port "},
    {"lblHwScanCancel", "Cancel"},
    {"lblHwScanCaption", "Hardware Scan"},
    {"lblHwScanGrid", "Hardware Grid"},
    {"lblHwScanMaxCUs", "Max CUs per port"},
    {"lblHwScanMenuClose", "Close"},
    {"lblHwScanMenuDiagnostics", "Diagnostics"},
    {"lblHwScanMenuFast", "Fast"},
    {"lblHwScanMenuFile", "File"},
    {"lblHwScanMenuSaveAs", "Save As..."},
    {"lblHwScanMenuScanSpeed", "Scan speed"},
    {"lblHwScanMenuSlow", "Slow"},
    {"lblHwScanMenuStartDiagnostics", "Start Diagnostics"},
    {"lblHwScanSearch", "Search"},
    {"lblHwScanStatus", "Status"},
    {"lblHwScanTree", "Hardware Tree"},
    {"lblHwTreePC", "PC"},
    {"lblHwVersionClose", " )"},
    {"lblHwVersionOpen", " ( v"},
    {"lblOhmicAlarm", "Ohmic alarm"},
    {"lblOhmicValue", "Ohmic value"},
    {"lblOhmicValueUnits", "mOhms"},
    {"lblRippleVoltage", "Ripple voltage"},
    {"lblTempAlarm", "Temperature alarm"},
    {"lblTemperature", "Temperature"},
    {"lblThermalDisconnectWarn", "%s, %s: thermal runaway warning, disconnect in %s"},
    {"lblThermalDisconnected", "%s, %s: thermally disconnected at %s on %s"},
    {"lblThermalWarnEnded", "%s, %s: thermal runaway warning ended"},
    {"lblUnitsA", "A"},
    {"lblUnitsV", "V"},
    {"lblVoltage", "Voltage"},
    {"lblVoltageAlarm", "Voltage alarm"},
    {"mbHwFilesFor", " Files for: "},
    {"mbHwHaveBeenSaved", " have been saved"},
    {"mbHwNoPort1", "You have not selected a port to search"},
    {"mbHwNoPort2", "for Quellmark hardware on . . ."},
    {"mbHwNotSaved1", "Hardware configuration settings have not been saved."},
    {"mbHwNotSaved2", "Save these settings if you are building a new configuration file."},
    {"mbHwNotSaved3", "Do you wish to exit without saving?"},
    {"mbHwNothingToSave", "There is no hardware data to save yet."},
    {"statHwCheckingHardware", "Checking for attached hardware . . ."},
    {"statHwCheckingPorts", "Checking ports present...Please wait"},
    {"statHwError", "Error: "},
    {"statHwPortPresent", " present"},
    {"statHwPressSearch", "then press Search"},
    {"statHwScanComplete", "Scanning complete...thank you"},
    {"statHwScanCompleted", "System scan completed . . ."},
    {"statHwScanFailed", "Scanning not successful due to"},
    {"statHwScanningCtrl", "Scanning Ctrl unit "},
    {"statHwScanningNow", "Scanning now...please wait..."},
    {"statHwSelectMaxCUs", "and the maximum number of CUs per port"},
    {"statHwSelectPorts", "OK now select ports which system is to use"},
    {"statHwTicked", " is ticked"},
    {"statHwTreeLoadFailed", "System hardware tree file could not be read . . ."},
    {"statHwTreeLoaded", "System hardware tree load complete . . ."},
    {"statHwTreeLoading", "Loading system hardware tree from file . . ."},
    {"statHwTreeNotSaved", "The hardware tree could not be saved: "},
    {"strNotifyDisconnect", "Thermally disconnected at %s on %s"},
    {"strWarnDisconnect", "Thermal runaway: disconnect in %s"},
    {"sysVoltsAndCurrent", "system voltage & current"},
};

// The order is by character code, not by number or alphabet: "IDS_218000" comes before "IDS_5000"
// because '2' is less than '5', and "lblTempAlarm" before "lblTemperature" because capitals
// precede small letters. A key that is the beginning of another comes first, as "lblVoltage" does
// before "lblVoltageAlarm".
bool Sorted() {
  // Only a key smaller than its predecessor fails this test; two equal keys pass. The comparison
  // has to stay the same as the one in GetText's binary search, or the result would say nothing
  // about whether that search works.
  return std::is_sorted(std::begin(kTexts), std::end(kTexts),
                        [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

}  // namespace

// Writes text only when the key is found; on a miss it keeps its former content, so the caller has
// to look at the result. The unnamed bool has no influence on the answer.
bool TBuiltInEnglishTexts::GetText(std::string_view key, bool, std::string& text) const {
  // The table is checked once, on the first call; the language makes other threads wait until this
  // static is initialised.
  static const bool sorted = Sorted();
  // Binary search on an unsorted table could miss a key that is there. The slower scan below finds
  // it in whatever order the entries stand.
  if (sorted) {
    auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    // lower_bound gives the first key not less than the wanted one, which need not be equal:
    // "IDS_7003" lands on "IDS_7004" and is a miss. A key beyond the last entry gives the end,
    // which must not be dereferenced, so that test comes first.
    if (it != std::end(kTexts) && it->key == key) {
      text = it->text;
      return true;
    }
    return false;
  }
  // The first match wins, as it does with lower_bound, so a duplicate key gives its earliest
  // entry.
  for (const auto& e : kTexts) {
    if (e.key == key) {
      text = e.text;
      return true;
    }
  }
  return false;
}
