#pragma once
// The operator settings in "quellmark.ini" beside the program: one section object per group of
// keys, each reading and writing itself. A missing file or key reads as the default; a value out of
// the range its key allows is logged and replaced by the default, or clamped where the key says so.
// The settings may be read from any thread while the main thread reads or writes them (one
// reader/writer lock for the whole settings object).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/IniFile.h"

// Held around every read-modify-write of "quellmark.ini": a writer that reads the file, changes it
// in memory and replaces it would otherwise drop a key another thread wrote in between (the
// autoset timer writes its keys on the scan thread while the main thread saves the settings).
std::recursive_mutex& IniFileLock();

// The process-wide switch of UTF-8 log and data files (false: the system ANSI code page).
inline std::atomic<bool> UTF8{false};

// The values an integer key allows: Low to High, and Also besides when it is given (RZD's -1, "no
// override"). A value below Low is taken as Low when ClampLow is set, one above High as High when
// ClampHigh is set; any other value outside, and a text that is no number, gives the fallback.
struct TIniRange {
  TIniRange(int32_t aLow, int32_t aHigh, bool aClampLow = false, bool aClampHigh = false,
            std::optional<int32_t> aAlso = std::nullopt)
      : Low(aLow), High(aHigh), ClampLow(aClampLow), ClampHigh(aClampHigh), Also(aAlso) {}
  int32_t Low, High;
  bool ClampLow, ClampHigh;
  std::optional<int32_t> Also;
  // "1 to 60000", "120 or more", "-1 or 1 to 120000".
  std::string Text() const;
};

// The key's value within aRange; a missing or empty key gives aFallback. A value the range does
// not allow is never taken: aLog gets "INI file: [section] key=text is outside <range>; <n> is
// used" ("is below <low>" for a range open above, "is not a number" for a text), and the value
// used is returned, so that whatever writes the key back writes that value.
int32_t ReadRangedInteger(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                          int32_t aFallback, const TIniRange& aRange,
                          const std::function<void(const std::string&)>& aLog);

// A setting that decides whether or when an alarm is raised: its key and the values it allows.
// Low to High; a whole number unless Decimal (then Round takes it to the nearest whole number
// before the check); Magnitude reads a negative number as its magnitude (the file's old reading of
// counts and spans); a value below Low is taken as Low when ClampLow is set, one above High as High
// when ClampHigh is set; any other value outside, and a text that is no number, gives the fallback.
struct TSettingRange {
  const char* Section;
  const char* Key;
  double Low, High;
  bool Decimal = false, Round = false, Magnitude = false, ClampLow = false, ClampHigh = false;
  // "0 to 5", "0 to 10" (a decimal's ends as the shortest number).
  std::string Text() const;
};

// The one range table of the alarm-deciding settings of "quellmark.ini", whichever object reads
// them (the sections below, the controller's own keys) and whichever form edits them.
const std::vector<TSettingRange>& AlarmSettingRanges();
// The entry of a key of the table; std::logic_error for a key that is not in it.
const TSettingRange& AlarmSettingRange(std::string_view section, std::string_view key);

// The key's value within its range of the table; a missing or empty key gives aFallback. A value
// the range does not allow is never taken: aLog gets "INI file: [section] key=text is outside
// <range>; <n> is used" ("is not a number" for a text that is none), and the value used is
// returned, so that whatever writes the key back writes that value.
double ReadAlarmSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key, double aFallback,
                        const std::function<void(const std::string&)>& aLog);

class TConfig {
 public:
  virtual ~TConfig() = default;
};

class TIniSection : public TConfig {
 public:
  TIniSection() = default;
  virtual std::string SectionName() const = 0;
  virtual void Read(plat::TCustomIniFile& ini) = 0;
  virtual void Write(plat::TCustomIniFile& ini) = 0;

  TLogProc OnLog;
  // The lock of the settings object the section belongs to (set by it; a lone section has its own).
  void SetLock(std::shared_mutex* lock) { fLock = lock ? lock : &fOwnLock; }

 protected:
  template <class... A>
  void Log(std::string_view format, const A&... args) {
    if (!OnLog) return;
    if constexpr (sizeof...(A) == 0) {
      OnLog(format, {});
    } else {
      const plat::FormatArg list[] = {plat::FormatArg(args)...};
      OnLog(format, std::span<const plat::FormatArg>(list, sizeof...(A)));
    }
  }
  // Where ReadRangedInteger reports a refused value: "Error: " and its line, through OnLog.
  std::function<void(const std::string&)> LogError() {
    return [this](const std::string& line) { Log("Error: %s", line); };
  }
  static int BoolToInt(bool b) { return b ? 1 : 0; }
  static bool IntToBool(int i) { return i != 0; }
  std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(*fLock); }
  std::unique_lock<std::shared_mutex> WriteLock() const { return std::unique_lock(*fLock); }

 private:
  std::shared_mutex fOwnLock;
  std::shared_mutex* fLock = &fOwnLock;
};

// The battery/string pairs that the timed autoset covers: entries separated by ';', each a battery
// and optionally a string separated by ','; "*" stands for any.
class TTimerTarget : public TIniSection {
 public:
  explicit TTimerTarget(std::filesystem::path iniFile = {}) : fIniFile(std::move(iniFile)) {}
  std::string SectionName() const override { return "Autoset"; }
  void Read(plat::TCustomIniFile&) override {}
  void Write(plat::TCustomIniFile&) override {}

  std::string Text() const;
  void SetText(std::string_view text);  // parses; does not write
  void AddString(int battery, int string);
  void AddSystem();
  void Clear();
  bool Matches(int battery, int string) const;
  std::vector<std::vector<std::string>> Entries() const;

 private:
  std::string BuildText() const;  // under the caller's lock
  void Store();                   // writes key TimerTarget at once
  std::filesystem::path fIniFile;
  std::string fText;
  std::vector<std::vector<std::string>> fList;
};

class TAutosetConfig : public TIniSection {
 public:
  explicit TAutosetConfig(std::filesystem::path iniFile);
  std::string SectionName() const override { return "Autoset"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile&) override {}  // each setter writes its key at once

  int AlarmPercent() const;
  int TimerInterval() const;
  int TimerPercent() const;
  void SetTimerPercent(int value);
  TDateTime TimerSet() const;
  void SetTimerSet(TDateTime value);
  TDateTime TimerLastRun() const;
  void SetTimerLastRun(TDateTime value);
  TTimerTarget& TimerTarget() { return *fTimerTarget; }

 private:
  void WriteKey(const char* key, const std::string& value);
  std::filesystem::path fIniFile;
  TDateTime fTimerSet, fTimerLastRun;
  int fTimerInterval = 35, fTimerPercent = 25, fAlarmPercent = 25;
  std::unique_ptr<TTimerTarget> fTimerTarget;
};

class TCentralServerConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "CentralServer"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile& ini) override;

  std::string Prefix() const;
  void SetPrefix(std::string v);
  std::string Host() const;
  void SetHost(std::string v);
  int Port() const;
  void SetPort(int v);
  bool Enabled() const;
  void SetEnabled(bool v);
  bool RemoteControl() const;
  void SetRemoteControl(bool v);
  int QueueLimit() const;

  // Who hears of a change of the address (Host or Port, by a setter or a read of the file): the
  // connection, whose thread sleeps until something changes. Called on the changing thread after
  // the change, outside the settings lock; a watch is not called any more once RemoveAddressWatch
  // has returned. AddAddressWatch returns the number that removes it.
  int AddAddressWatch(std::function<void()> aWatch);
  void RemoveAddressWatch(int aWatch);

 private:
  void AddressChanged();
  std::mutex fWatchLock;  // held while the watches are called
  std::vector<std::pair<int, std::function<void()>>> fWatches;  // guarded by fWatchLock
  int fLastWatch = 0;                                           // guarded by fWatchLock
  std::string fPrefix = "QM", fHost;
  int fPort = 3000;
  bool fEnabled = false, fRemoteControl = false;
  int fQueueLimit = 5000;
};

class TModbusConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "Modbus"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile& ini) override;
  bool WriteEnabled() const;
  void SetWriteEnabled(bool v);
  // Clients served at once ("MaxConnections", 1..1000, default 32) and the seconds a client may
  // stay silent or leave a request unfinished ("IdleTimeout", 1..86400, default 60); a value out
  // of range reads as the default. Read only: they are kept as the file has them.
  int MaxConnections() const;
  int IdleTimeout() const;

 private:
  bool fWriteEnabled = false;
  int fMaxConnections = 32, fIdleTimeout = 60;
};

class TDemoConfig : public TIniSection {
 public:
  // Reads the command-line switch "/FASTZSCAN".
  TDemoConfig();
  std::string SectionName() const override { return "Program settings"; }
  void Read(plat::TCustomIniFile&) override {}
  void Write(plat::TCustomIniFile&) override {}
  bool FastZScan() const;

 private:
  bool fFastZScan = false;
};

class TDischargeConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "Program settings"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile& ini) override;
  // The minimum length of a discharge, as a span of days.
  double MinPeriod() const;
  void SetMinPeriod(double span);
  bool ShowTimer() const;

 private:
  double fMinPeriod = 5 * plat::OneSecond;
  bool fShowTimer = false;
};

class TTemperatureConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "Program settings"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile& ini) override;
  float Hysteresis() const;
  void SetHysteresis(float v);
  bool DisplayInC() const;
  void SetDisplayInC(bool v);
  double Localize(double v) const;
  double UnLocalize(double v) const;
  char Units() const;

 private:
  float fHysteresis = 0.7f;
  bool fDisplayInC = true;
};

class TThermalConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "Thermal"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile& ini) override;
  int IntervalHours() const;
  void SetIntervalHours(int hours);
  double Interval() const;     // the hours as a span of days
  double GuardPeriod() const;  // span of days

 private:
  int fInterval = 12;
  double fGuardPeriod = 60 * plat::OneMinute;
};

class TQMGeneralConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "Program settings"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile& ini) override;

  double RippleHysteresis() const;
  void SetRippleHysteresis(double v);
  int DaysDailyData() const;
  void SetDaysDailyData(int v);
  std::string LangaugeCode() const;  // "en", "fr", "zh", "ko", "ja"
  // The language the windows show (1 to 5): the main window tells it at every switch, so that what
  // the API answers follows the operator's choice without a restart. The file is the language
  // module's to write.
  void SetLanguage(int aLanguage);
  std::string OhmicMode() const;
  int OhmicModFreq() const;
  bool OhmicModeSet() const;
  int OhmicAveraging() const;
  bool ReverseCurrent() const;

  // Letters A..I (a..i) by position from the right with weights 1, 10, 100, ...; a sum between 30
  // and 330 is the result, anything else -1.
  static int ParseOhmicMode(std::string_view text);

 private:
  double fRippleHysteresis = 0;
  int fDaysDailyData = 30;
  std::string fOhmicMode;
  int fOhmicModFreq = -1;
  int fZAverageDays = 0;
  bool fReverseCurrent = false;
  bool fInitialized = false;
  uint8_t fLanguage = 1;
};

class TTimeoutsConfig : public TIniSection {
 public:
  std::string SectionName() const override { return "Timeouts"; }
  void Read(plat::TCustomIniFile& ini) override;
  void Write(plat::TCustomIniFile&) override {}
  int Default() const;
  int AtexDelay() const;
  int ILA() const;
  int RZD() const;
  bool RZDOverride() const;
  int SUA() const;
  // Reply time-out of a command: the RZD time-out (15000 ms unless overridden) for the ohmic
  // commands RZD, RZN and GZH, 2000 ms for every other command.
  int Get(TDCMCommand command) const;

 private:
  int fDefault = 2000, fAtexDelay = 120, fILA = 500, fRZD = -1, fSUA = 2000;
  bool fInitialized = false;
};

class TQMConfig : public TConfig {
 public:
  // Creates the sections (in the order CentralServer, Autoset, Modbus, Demo, Discharge,
  // Temperature, Thermal, General, Timeouts) and reads the file.
  explicit TQMConfig(TLogProc onLog = nullptr, std::filesystem::path iniFile = {});
  ~TQMConfig() override;

  const std::filesystem::path& FileName() const { return fFileName; }
  void Read();
  // Writes every section's keys; raises plat::EIniFileException when the file cannot be written.
  void Write();
  static std::string GetSystemFolder(int folderId);

  bool AudibleAlarmReset() const;
  void SetAudibleAlarmReset(bool v);
  bool UseThemes() const;
  std::string Theme() const;
  TQMLogConfig::TLevel LogLevel() const;

  TCentralServerConfig& AppServer() { return *fAppServer; }
  TAutosetConfig& AutoSet() { return *fAutoSet; }
  TModbusConfig& Modbus() { return *fModbus; }
  TDemoConfig& Demo() { return *fDemo; }
  TDischargeConfig& Discharge() { return *fDischarge; }
  TTemperatureConfig& Temperature() { return *fTemperature; }
  TThermalConfig& Thermal() { return *fThermal; }
  TQMGeneralConfig& General() { return *fGeneral; }
  TTimeoutsConfig& Timeouts() { return *fTimeouts; }

  TLogProc OnLog;

 private:
  mutable std::shared_mutex fLock;
  std::filesystem::path fFileName;
  bool fAudibleAlarmReset = false;
  bool fUseThemes = false;
  std::string fTheme = "Slate Classico";
  TQMLogConfig::TLevel fLogLevel = TQMLogConfig::llNotice;
  std::vector<std::unique_ptr<TIniSection>> fSections;
  TCentralServerConfig* fAppServer;
  TAutosetConfig* fAutoSet;
  TModbusConfig* fModbus;
  TDemoConfig* fDemo;
  TDischargeConfig* fDischarge;
  TTemperatureConfig* fTemperature;
  TThermalConfig* fThermal;
  TQMGeneralConfig* fGeneral;
  TTimeoutsConfig* fTimeouts;
};
