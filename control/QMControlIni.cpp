// The controller's keys of "quellmark.ini" and the scan schedule settings they feed.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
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
  // Each key's default is the present value; a value its key does not allow is logged and the
  // present one kept (or the value clamped, where the key says so).
  const auto refused = [](const std::string& aLine) { LogError(aLine); };
  Setauto_start(ini.ReadBool(kProgram, "Auto start", FAuto_start));
  SetRescanDelay(ini.ReadInteger(kProgram, "Minutes into day for scan", RescanDelayMinutes()));
  fAudibleAlarm = ini.ReadBool(kProgram, "Audible alarm", fAudibleAlarm);
  FIsModbusEnabled = ini.ReadBool(kModbus, "Enabled", FIsModbusEnabled.load());
  // A Modbus unit identifier is a byte; below 1 the first unit is meant.
  FModbusBaseUnitId = ReadRangedInteger(ini, kModbus, "System Unit ID", FModbusBaseUnitId, {1, 255, true}, refused);
  FIsHTTPEnabled = ini.ReadBool(kHTTP, "Enabled", FIsHTTPEnabled);
  const int sequential = ini.ReadInteger(kProgram, "SequentialOhmic", fScanStyle.load() == ssSequential ? 1 : 0);
  fScanStyle = std::abs(sequential) == 1 ? ssSequential : ssNonSequential;
  FIsHTTPAuthorizationRequired = ini.ReadBool(kHTTP, "Authorization needed", FIsHTTPAuthorizationRequired);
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

  // The intervals are checked on their low byte; a bad value is logged and the present one kept.
  const int vHours = ini.ReadInteger(kScan, "Voltage", fVScanInterval);
  if (ValidVInterval(vHours & 0xFF))
    ApplyVScanInterval(static_cast<uint8_t>(vHours & 0xFF));
  else
    LogErrorFmt("Unsupported V scan interval: %d", vHours);
  const int zHours = ini.ReadInteger(kScan, "Resistance", fZScanInterval);
  if (ValidZInterval(zHours & 0xFF))
    ApplyZScanInterval(static_cast<uint8_t>(zHours & 0xFF));
  else
    LogErrorFmt("Z scan interval value out of range: %d", zHours);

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
  const TRS485Mode mode =
      ini.ReadInteger(kProgram, "RS485Compat", static_cast<int>(fRS485Mode.load())) == 1 ? rsFullDuplex : rsHalfDuplex;
  fRS485Mode = mode;
  ::SetRS485Mode(mode);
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
    ini.UpdateFile();
    fConfig->Write();
  } catch (const plat::EIniFileException& e) {
    LogError(std::string("Writing to INI file: ") + e.what());
    plat::Dialogs().MessageDlg(Translate("errINIFileAccess") + " \r" + e.what(), plat::TMsgDlgType::mtError,
                               plat::mbOK);
  }
}
