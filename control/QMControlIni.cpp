// The controller's keys of "quellmark.ini" and the scan schedule settings they feed.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/uQMSystem.h"
#include "core/model/TProbe_type.h"
#include "link/QMComms.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/IniFile.h"

namespace {

constexpr const char* kProgram = "Program settings";
constexpr const char* kScan = "Scan frequency settings";
constexpr const char* kModbus = "Modbus";
constexpr const char* kHTTP = "HTTP";

bool ValidVInterval(int aHours) { return aHours == 0 || aHours == 1 || aHours == 6; }
bool ValidZInterval(int aHours) { return aHours == 12 || aHours == 24; }

// A scan interval in hours: a whole number the schedule knows (aValid, aTakes says which), else
// aPresent.
int ReadScanInterval(plat::TCustomIniFile& ini, const char* aKey, int aPresent, bool (*aValid)(int),
                     const char* aTakes, const TRefuseSetting& aRefuse) {
  const TIniRange whole{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  const int hours = ReadRangedInteger(ini, kScan, aKey, aPresent, whole, aRefuse);
  if (aValid(hours)) return hours;
  aRefuse(IniRefusal(ini, kScan, aKey, ini.ReadString(kScan, aKey, ""), plat::Format("is not %s.", aTakes)));
  return aPresent;
}

// A span of days as whole minutes, 30 seconds or more counting as one more minute.
int SpanToMinutes(double aSpan) { return static_cast<int>(std::floor(aSpan * plat::MinsPerDay + 0.5 + 1e-9)); }

}  // namespace

// -----------------------------------------------------------------------------------------------
// Scan schedule settings

void TQMControl::SetVScanInterval(uint8_t aHours) {
  if (!ValidVInterval(aHours)) throw ERangeError("Unsupported V scan interval: " + plat::IntToStr(aHours));
  ApplyVScanInterval(aHours);
}

void TQMControl::ApplyVScanInterval(uint8_t aHours) {
  fVScanInterval = aHours;
  FVoltageScanInterval = plat::OneHour * aHours;
}

void TQMControl::SetZScanInterval(uint8_t aHours) {
  if (!ValidZInterval(aHours)) throw ERangeError("Z scan interval value out of range: " + plat::IntToStr(aHours));
  ApplyZScanInterval(aHours);
}

void TQMControl::ApplyZScanInterval(uint8_t aHours) {
  fZScanInterval = aHours;
  FImpedanceScanInterval = plat::OneHour * aHours;
}

void TQMControl::SetRescanDelay(int aMinutes) {
  const double days = aMinutes / plat::MinsPerDay;
  fOhmicScanDelay = days - std::floor(days);
}

int TQMControl::RescanDelayMinutes() const { return static_cast<int>(std::lround(fOhmicScanDelay * plat::MinsPerDay)); }

void TQMControl::SetV_Sensitivity(int aValue) { fV_sensitivity = std::clamp(aValue, 0, 5); }

int TQMControl::V_Sensitivity() const {
  if (fVScanInterval != 0 || fStartupScanState.load() < ssVoltageComplete) return 1;
  return fV_sensitivity;
}

// -----------------------------------------------------------------------------------------------
// The file

void TQMControl::check_ini_file() {
  if (std::filesystem::exists(Finifilename))
    read_ini_file();
  else
    write_ini_file();
}

void TQMControl::read_ini_file() {
  plat::TMemIniFile ini(Finifilename);
  // Each key's default is the present value; a value its key does not take keeps the present one
  // and joins the settings' refusals, which the start says and runs nothing with.
  const TRefuseSetting refused = [this](const TSettingRefusal& aRefusal) { fConfig->AddRefusal(aRefusal); };
  Setauto_start(ReadSwitchSetting(ini, kProgram, "Auto start", FAuto_start, refused));
  SetRescanDelay(
      ReadRangedInteger(ini, kProgram, "Minutes into day for scan", RescanDelayMinutes(), {0, 1439}, refused));
  fAudibleAlarm = ReadSwitchSetting(ini, kProgram, "Audible alarm", fAudibleAlarm, refused);
  FIsModbusEnabled = ReadSwitchSetting(ini, kModbus, "Enabled", FIsModbusEnabled.load(), refused);
  // A Modbus unit identifier is a byte; 0 addresses every unit.
  FModbusBaseUnitId = ReadRangedInteger(ini, kModbus, "System Unit ID", FModbusBaseUnitId, {1, 255}, refused);
  FIsHTTPEnabled = ReadSwitchSetting(ini, kHTTP, "Enabled", FIsHTTPEnabled, refused);
  // 1 or -1: one string after the other; 0: all at once.
  const int sequential =
      ReadRangedInteger(ini, kProgram, "SequentialOhmic", fScanStyle.load() == ssSequential ? 1 : 0, {-1, 1}, refused);
  fScanStyle = std::abs(sequential) == 1 ? ssSequential : ssNonSequential;
  FIsHTTPAuthorizationRequired =
      ReadSwitchSetting(ini, kHTTP, "Authorization needed", FIsHTTPAuthorizationRequired, refused);
  // A page that asks to be reloaded at once, or a day later, is no refresh period.
  const TIniRange seconds{1, 86400};
  FHTTPSystemRefreshPeriod = ReadRangedInteger(ini, kHTTP, "System page refresh period", FHTTPSystemRefreshPeriod,
                                               seconds, refused);
  FHTTPBatteryRefreshPeriod = ReadRangedInteger(ini, kHTTP, "Battery page refresh period", FHTTPBatteryRefreshPeriod,
                                                seconds, refused);
  FHTTPStringRefreshPeriod = ReadRangedInteger(ini, kHTTP, "String page refresh period", FHTTPStringRefreshPeriod,
                                               seconds, refused);
  FHTTPInfoRefreshPeriod = ReadRangedInteger(ini, kHTTP, "Info page refresh period", FHTTPInfoRefreshPeriod,
                                             seconds, refused);
  const TIniRange count{0, std::numeric_limits<int32_t>::max()};
  FHTTPMaxLogFileCount = ReadRangedInteger(ini, kHTTP, "Maximum log file count", FHTTPMaxLogFileCount, count, refused);
  FHTTPMaxDischargeFileCount =
      ReadRangedInteger(ini, kHTTP, "Maximum discharge file count", FHTTPMaxDischargeFileCount, count, refused);
  fHTTPPort = ReadRangedInteger(ini, kHTTP, "Port", fHTTPPort, {1, 65535}, refused);
  // The keys that decide whether or when an alarm is raised take their ranges from the settings'
  // one table.
  const auto ranged = [&](const char* aKey, double aPresent) {
    return static_cast<int>(ReadAlarmSetting(ini, kProgram, aKey, aPresent, refused));
  };
  SetV_Sensitivity(ranged("Voltage sensitivity", fV_sensitivity));

  // The intervals the schedule knows; any other is refused and the present one kept.
  ApplyVScanInterval(static_cast<uint8_t>(
      ReadScanInterval(ini, "Voltage", fVScanInterval, ValidVInterval, "one of 0, 1 or 6", refused)));
  ApplyZScanInterval(static_cast<uint8_t>(
      ReadScanInterval(ini, "Resistance", fZScanInterval, ValidZInterval, "12 or 24", refused)));

  FAlarmedVoltageCheckInterval = ranged("Interval to check on voltage alarmed cells (in Mins.)",
                                        SpanToMinutes(FAlarmedVoltageCheckInterval.load())) *
                                 plat::OneMinute;
  FAlarmedVoltageCheckLimit =
      (ranged("Time limit to check on voltage alarmed cells (in Mins.)",
              SpanToMinutes(FAlarmedVoltageCheckLimit.load()) - 1) +
       1) *
      plat::OneMinute;
  FNumberOfTemperaturesToAverage =
      ranged("Number of temperatures to average", FNumberOfTemperaturesToAverage.load());
  // The probes read the count at each reading.
  TemperaturesToAverage = FNumberOfTemperaturesToAverage.load();
  // 1: full duplex; 0 (or no key): half duplex.
  const TRS485Mode mode = ReadRangedInteger(ini, kProgram, "RS485Compat", static_cast<int>(fRS485Mode.load()), {0, 1},
                                            refused) == 1
                              ? rsFullDuplex
                              : rsHalfDuplex;
  fRS485Mode = mode;
  ::SetRS485Mode(mode);
}

std::vector<TSettingRefusal> TQMControl::RefusedSettings() const {
  std::vector<TSettingRefusal> refusals = fConfig->Refusals();
  // The strings the grid builds (numbers from 1 to the highest, gaps included), taken before the
  // per-string settings' lock, which is never taken while the grid's is held.
  std::vector<int> strings;
  for (int b = 1; b <= fGrid->GetBatteryCount(); ++b) strings.push_back(fGrid->GetStringCount(b));
  const auto exists = [&strings](int aBattery, int aString) {
    return aBattery >= 1 && aBattery <= static_cast<int>(strings.size()) && aString >= 1 &&
           aString <= strings[static_cast<size_t>(aBattery - 1)];
  };
  for (TSettingRefusal& r : TQMSystem::CheckXmlConfig(exists)) refusals.push_back(std::move(r));
  return refusals;
}

void TQMControl::write_ini_file() {
  try {
    std::lock_guard file(IniFileLock());
    plat::TMemIniFile ini(Finifilename);
    ini.WriteBool(kProgram, "Auto start", FAuto_start);
    ini.WriteInteger(kProgram, "Minutes into day for scan", RescanDelayMinutes());
    ini.WriteBool(kProgram, "Audible alarm", fAudibleAlarm);
    ini.WriteBool(kModbus, "Enabled", FIsModbusEnabled.load());
    ini.WriteInteger(kModbus, "System Unit ID", FModbusBaseUnitId);
    ini.WriteBool(kHTTP, "Enabled", FIsHTTPEnabled);
    ini.WriteBool(kHTTP, "Authorization needed", FIsHTTPAuthorizationRequired);
    ini.WriteInteger(kHTTP, "System page refresh period", FHTTPSystemRefreshPeriod);
    ini.WriteInteger(kHTTP, "Battery page refresh period", FHTTPBatteryRefreshPeriod);
    ini.WriteInteger(kHTTP, "String page refresh period", FHTTPStringRefreshPeriod);
    ini.WriteInteger(kHTTP, "Info page refresh period", FHTTPInfoRefreshPeriod);
    ini.WriteInteger(kHTTP, "Maximum log file count", FHTTPMaxLogFileCount);
    ini.WriteInteger(kHTTP, "Maximum discharge file count", FHTTPMaxDischargeFileCount);
    ini.WriteInteger(kHTTP, "Port", fHTTPPort);
    ini.WriteInteger(kProgram, "Voltage sensitivity", fV_sensitivity);
    ini.WriteInteger(kScan, "Voltage", fVScanInterval);
    ini.WriteInteger(kScan, "Resistance", fZScanInterval);
    ini.WriteInteger(kProgram, "Interval to check on voltage alarmed cells (in Mins.)",
                     SpanToMinutes(FAlarmedVoltageCheckInterval.load()));
    ini.WriteInteger(kProgram, "Time limit to check on voltage alarmed cells (in Mins.)",
                     SpanToMinutes(FAlarmedVoltageCheckLimit.load() - plat::OneMinute));
    ini.WriteInteger(kProgram, "Number of temperatures to average", FNumberOfTemperaturesToAverage.load());
    if (fRS485Mode == rsFullDuplex)
      ini.WriteInteger(kProgram, "RS485Compat", 1);
    else
      ini.DeleteKey(kProgram, "RS485Compat");
    fConfig->KeepRefusedTexts(ini);
    ini.UpdateFile();
    fConfig->Write();
  } catch (const plat::EIniFileException& e) {
    LogError(std::string("Writing to INI file: ") + e.what());
    plat::Dialogs().MessageDlg(Translate("errINIFileAccess") + " \r" + e.what(), plat::TMsgDlgType::mtError,
                               plat::mbOK);
  }
}
