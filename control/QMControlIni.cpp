// The controller's keys of "quellmark.ini" and the scan schedule settings they feed.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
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

// A scan interval in hours: the low 8 bits of the number must be an interval the schedule knows
// (aValid); any other value raises aError with the full number, which the reader logs as an error,
// and the interval before it stays (aPresent).
int ReadScanInterval(plat::TCustomIniFile& ini, const char* aKey, int aPresent, bool (*aValid)(int),
                     const char* aError, const TSettingSink& aSink) {
  return ReadWholeSetting(ini, kScan, aKey, aPresent, [aPresent, aValid, aError](int64_t v) {
    const int hours = static_cast<int>(static_cast<uint64_t>(v) & 0xFF);
    if (aValid(hours)) return AsWritten(hours);
    LogError(aError + std::to_string(v));
    return AsWritten(aPresent);
  }, aSink);
}

// A span of days as whole minutes, 30 seconds or more counting as one more minute, within what
// the key holds.
int SpanToMinutes(double aSpan) {
  const double minutes = std::floor(aSpan * plat::MinsPerDay + 0.5 + 1e-9);
  return static_cast<int>(std::clamp(minutes, -2147483648.0, 2147483647.0));
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Scan schedule settings

void TQMControl::SetVScanInterval(uint8_t aHours) {
  if (!ValidVInterval(aHours)) throw ERangeError("Unsupported V scan interval: " + plat::IntToStr(aHours));
  ApplyVScanInterval(aHours);
}

void TQMControl::ApplyVScanInterval(uint8_t aHours) { fSchedule.SetVInterval(aHours); }

void TQMControl::SetZScanInterval(uint8_t aHours) {
  if (!ValidZInterval(aHours)) throw ERangeError("Z scan interval value out of range: " + plat::IntToStr(aHours));
  ApplyZScanInterval(aHours);
}

void TQMControl::ApplyZScanInterval(uint8_t aHours) { fSchedule.SetZInterval(aHours); }

void TQMControl::SetRescanDelay(int aMinutes) { fSchedule.SetDailyMinutes(aMinutes); }

int TQMControl::RescanDelayMinutes() const { return fSchedule.DailyMinutes(); }

void TQMControl::SetV_Sensitivity(int aValue) { fSettings.VSensitivity = std::clamp(aValue, 0, 5); }

int TQMControl::V_Sensitivity() const {
  if (fSchedule.VInterval != 0 || fStartupScanState.load() < ssVoltageComplete) return 1;
  return fSettings.VSensitivity;
}

// -----------------------------------------------------------------------------------------------
// The file

void TQMControl::check_ini_file() {
  if (std::filesystem::exists(fSettings.IniFile))
    read_ini_file();
  else
    write_ini_file();
}

void TQMControl::read_ini_file() {
  plat::TMemIniFile ini(fSettings.IniFile);
  // Each key's default is the present value. A value read otherwise than written, and one its key
  // does not take (which keeps the present value), join the settings' lists, which the start says.
  const TSettingSink sink = fConfig->Sink();
  Setauto_start(ReadSwitchSetting(ini, kProgram, "Auto start", fSettings.AutoStart, sink));
  // The time of day: the fraction of a day of n minutes (so 1500 is 01:00, -60 is 23:00).
  SetRescanDelay(ReadWholeSetting(ini, kProgram, "Minutes into day for scan", RescanDelayMinutes(), [](int64_t v) {
    return AsWritten(((v % 1440) + 1440) % 1440);
  }, sink));
  fSettings.AudibleAlarm = ReadSwitchSetting(ini, kProgram, "Audible alarm", fSettings.AudibleAlarm, sink);
  fSettings.ModbusEnabled = ReadSwitchSetting(ini, kModbus, "Enabled", fSettings.ModbusEnabled.load(), sink);
  // Below 1 gives 1; a Modbus unit identifier is a byte, and a number above names no unit.
  fSettings.ModbusBaseUnitId = ReadWholeSetting(ini, kModbus, "System Unit ID", fSettings.ModbusBaseUnitId, [](int64_t v) {
    if (v > 255) return TReadAs<int64_t>{v, Said("strNotAUnitId")};
    return AsWritten(v < 1 ? 1 : v);
  }, sink);
  fSettings.HTTPEnabled = ReadSwitchSetting(ini, kHTTP, "Enabled", fSettings.HTTPEnabled, sink);
  // An absolute value of 1: one string after the other; any other: all at once.
  const int sequential = ReadWholeSetting(ini, kProgram, "SequentialOhmic", fSettings.ScanStyle.load() == ssSequential ? 1 : 0,
                                          [](int64_t v) { return AsWritten(v == 1 || v == -1 ? v : 0); }, sink);
  fSettings.ScanStyle = std::abs(sequential) == 1 ? ssSequential : ssNonSequential;
  fSettings.HTTPAuthorizationRequired = ReadSwitchSetting(ini, kHTTP, "Authorization needed", fSettings.HTTPAuthorizationRequired,
                                                   sink);
  fSettings.HTTPSystemRefreshPeriod =
      ReadWholeSetting(ini, kHTTP, "System page refresh period", fSettings.HTTPSystemRefreshPeriod, AsWritten, sink);
  fSettings.HTTPBatteryRefreshPeriod =
      ReadWholeSetting(ini, kHTTP, "Battery page refresh period", fSettings.HTTPBatteryRefreshPeriod, AsWritten, sink);
  fSettings.HTTPStringRefreshPeriod =
      ReadWholeSetting(ini, kHTTP, "String page refresh period", fSettings.HTTPStringRefreshPeriod, AsWritten, sink);
  fSettings.HTTPInfoRefreshPeriod =
      ReadWholeSetting(ini, kHTTP, "Info page refresh period", fSettings.HTTPInfoRefreshPeriod, AsWritten, sink);
  // 0 (or less): no limit.
  fSettings.HTTPMaxLogFileCount = ReadWholeSetting(ini, kHTTP, "Maximum log file count", fSettings.HTTPMaxLogFileCount, AsWritten, sink);
  fSettings.HTTPMaxDischargeFileCount =
      ReadWholeSetting(ini, kHTTP, "Maximum discharge file count", fSettings.HTTPMaxDischargeFileCount, AsWritten, sink);
  fSettings.HTTPPort = ReadWholeSetting(ini, kHTTP, "Port", fSettings.HTTPPort, PortNumber, sink);
  // At most 0 gives 0, above 5 gives 5.
  SetV_Sensitivity(ReadWholeSetting(ini, kProgram, "Voltage sensitivity", fSettings.VSensitivity, [](int64_t v) {
    return AsWritten(std::clamp<int64_t>(v, 0, 5));
  }, sink));

  ApplyVScanInterval(static_cast<uint8_t>(
      ReadScanInterval(ini, "Voltage", fSchedule.VInterval, ValidVInterval, "Unsupported V scan interval: ", sink)));
  ApplyZScanInterval(static_cast<uint8_t>(
      ReadScanInterval(ini, "Resistance", fSchedule.ZInterval, ValidZInterval, "Z scan interval value out of range: ", sink)));

  // The absolute value in minutes; the time limit is held as one minute more.
  const auto absolute = [](int64_t v) { return AsWritten(v < 0 ? -v : v); };
  fSettings.AlarmedVoltageCheckInterval =
      ReadWholeSetting(ini, kProgram, "Interval to check on voltage alarmed cells (in Mins.)",
                       SpanToMinutes(fSettings.AlarmedVoltageCheckInterval.load()), absolute, sink) *
      plat::OneMinute;
  fSettings.AlarmedVoltageCheckLimit =
      (static_cast<double>(ReadWholeSetting(ini, kProgram, "Time limit to check on voltage alarmed cells (in Mins.)",
                                            SpanToMinutes(fSettings.AlarmedVoltageCheckLimit.load()) - 1, absolute, sink)) +
       1) *
      plat::OneMinute;
  // Taken as written; more than its range would hide a rise of temperature (and keep that many
  // readings of every probe).
  fSettings.TemperatureAverageCount = ReadWholeSetting(
      ini, kProgram, "Number of temperatures to average", fSettings.TemperatureAverageCount.load(),
      WithinAlarmRange(kProgram, "Number of temperatures to average", Said("strWhyTemperatureAverage")),
      sink);
  // The probes read the count at each reading.
  TemperaturesToAverage = fSettings.TemperatureAverageCount.load();
  // 1: full duplex; any other value half duplex.
  const int duplex = ReadWholeSetting(ini, kProgram, "RS485Compat", static_cast<int>(fSettings.RS485Mode.load()),
                                      [](int64_t v) { return AsWritten(v == 1 ? 1 : 0); }, sink);
  const TRS485Mode mode = duplex == 1 ? rsFullDuplex : rsHalfDuplex;
  fSettings.RS485Mode = mode;
  ::SetRS485Mode(mode);
}

void TQMControl::SaySettingsAsRead() {
  // Whatever level the file asks for: these lines say how that file was read.
  for (const std::string& line : SettingReadingLines(fConfig->Readings())) {
    LogAtLevel(TQMLogConfig::llAlways, line);
    SayOnConsole(line);
  }
  for (const TOperatorText& line : SettingRefusalLines(fConfig->Refusals())) {
    LogError(line.English());
    TellOperator(line);
    fSettings.AddStartNotice(line);
  }
}

std::vector<TSettingRefusal> TQMControl::RefusedSettings() const {
  std::vector<TSettingRefusal> refusals;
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

void TQMControl::AddStartNotices(const std::vector<TOperatorText>& aNotices) {
  fSettings.AddStartNotices(aNotices);
}

void TQMControl::KeepStringSettingsNotes(std::vector<TSettingRefusal> aNotes) {
  fSettings.KeepStringNotes(std::move(aNotes));
}

void TQMControl::write_ini_file() {
  try {
    std::lock_guard file(IniFileLock());
    plat::TMemIniFile ini(fSettings.IniFile);
    // A file the program cannot read was said at the start; it is never written over.
    if (const std::string why = ini.Unreadable(); !why.empty()) {
      LogFmt("%s is not written: the program cannot read it (%s)", fSettings.IniFile, why);
      return;
    }
    ini.WriteBool(kProgram, "Auto start", fSettings.AutoStart);
    ini.WriteInteger(kProgram, "Minutes into day for scan", RescanDelayMinutes());
    ini.WriteBool(kProgram, "Audible alarm", fSettings.AudibleAlarm);
    ini.WriteBool(kModbus, "Enabled", fSettings.ModbusEnabled.load());
    ini.WriteInteger(kModbus, "System Unit ID", fSettings.ModbusBaseUnitId);
    ini.WriteBool(kHTTP, "Enabled", fSettings.HTTPEnabled);
    ini.WriteBool(kHTTP, "Authorization needed", fSettings.HTTPAuthorizationRequired);
    ini.WriteInteger(kHTTP, "System page refresh period", fSettings.HTTPSystemRefreshPeriod);
    ini.WriteInteger(kHTTP, "Battery page refresh period", fSettings.HTTPBatteryRefreshPeriod);
    ini.WriteInteger(kHTTP, "String page refresh period", fSettings.HTTPStringRefreshPeriod);
    ini.WriteInteger(kHTTP, "Info page refresh period", fSettings.HTTPInfoRefreshPeriod);
    ini.WriteInteger(kHTTP, "Maximum log file count", fSettings.HTTPMaxLogFileCount);
    ini.WriteInteger(kHTTP, "Maximum discharge file count", fSettings.HTTPMaxDischargeFileCount);
    ini.WriteInteger(kHTTP, "Port", fSettings.HTTPPort);
    ini.WriteInteger(kProgram, "Voltage sensitivity", fSettings.VSensitivity);
    ini.WriteInteger(kScan, "Voltage", fSchedule.VInterval);
    ini.WriteInteger(kScan, "Resistance", fSchedule.ZInterval);
    ini.WriteInteger(kProgram, "Interval to check on voltage alarmed cells (in Mins.)",
                     SpanToMinutes(fSettings.AlarmedVoltageCheckInterval.load()));
    ini.WriteInteger(kProgram, "Time limit to check on voltage alarmed cells (in Mins.)",
                     SpanToMinutes(fSettings.AlarmedVoltageCheckLimit.load() - plat::OneMinute));
    ini.WriteInteger(kProgram, "Number of temperatures to average", fSettings.TemperatureAverageCount.load());
    if (fSettings.RS485Mode == rsFullDuplex)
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
