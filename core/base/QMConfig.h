#pragma once
// The operator settings in "quellmark.ini" beside the program: one section object per group of
// keys, each reading and writing itself. A missing file or key reads as the default. Every other
// value is read as its key reads it (an absolute value, a clamp, the nearest whole number, the low
// byte, not 0 as on, a default for what lies outside a range), as the operator meant it (a switch
// in any usual spelling, a number in any decimal form), or refused: a text where a number or a
// switch belongs, and a value that would switch a protection off or delay it past sense. A refused
// value leaves its key's default in place, so that the program monitors with it, and is kept with
// the file, the key, the text and why (Refusals), so that the start says each one and no rewrite
// of the file replaces what the operator wrote. A value read otherwise than written is kept too
// (Readings), for the start to say once. The settings may be read from any thread while the main
// thread reads or writes them (one reader/writer lock for the whole settings object).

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

#include "core/base/OperatorText.h"
#include "core/base/QMTypes.h"
#include "platform/IniFile.h"

// Held around every read-modify-write of "quellmark.ini": a writer that reads the file, changes it
// in memory and replaces it would otherwise drop a key another thread wrote in between (the
// autoset timer writes its keys on the scan thread while the main thread saves the settings).
std::recursive_mutex& IniFileLock();

// The process-wide switch of UTF-8 log and data files (false: the system ANSI code page).
inline std::atomic<bool> UTF8{false};

// A value of a settings file that the program refuses: the file, and the line that says where in
// it the value stands, the value as written and why ("[Program settings] Minimum length of discharge
// (in Secs.)=1e9 is out of range: ..."). For a key of an ini file also its section, its name and
// its text as written, which every rewrite of the file keeps; such a key takes its default, which
// the line names.
// Said: the line in words of the language file, for the window (Line is its English).
struct TSettingRefusal {
  std::filesystem::path File;
  std::string Line;
  std::string Section, Key, Text;
  TOperatorText Said;
  // A refusal that leaves nothing to monitor with (a file that cannot be used at all); every other
  // one leaves the program monitoring with its defaults or with the rest of the file.
  bool StopsStart = false;
  bool operator==(const TSettingRefusal&) const = default;
};
using TRefuseSetting = std::function<void(const TSettingRefusal&)>;

// A value of a settings file that its key reads as another value than the one written ("Voltage
// sensitivity=9" is read as 5, "Language=258" as 2): what the start says once of it.
struct TSettingReading {
  std::filesystem::path File;
  std::string Section, Key, Text, Used;
  // "[Program settings] Voltage sensitivity=9 is read as 5"
  std::string Line() const;
  bool operator==(const TSettingReading&) const = default;
};

// Where the readers of the keys put what they refuse and what they read otherwise than written.
struct TSettingSink {
  TRefuseSetting Refuse;
  std::function<void(const TSettingReading&)> Read;
  void Refused(const TSettingRefusal& aRefusal) const {
    if (Refuse) Refuse(aRefusal);
  }
  void ReadAs(const TSettingReading& aReading) const {
    if (Read) Read(aReading);
  }
};

// What a start says of refused settings, one line each: for every file in turn the line that names
// it (a file whose refusals are all of keys, which take their defaults, is monitored with them; a
// per-string settings file with the rest of what it holds; one that stops the start is not used),
// then its refusals, indented by two blanks.
std::vector<TOperatorText> SettingRefusalLines(const std::vector<TSettingRefusal>& aRefusals);
// The same in English, for the log and the console.
std::vector<std::string> EnglishLines(const std::vector<TOperatorText>& aLines);
// A line of a list under its heading: indented by two blanks.
TOperatorText Listed(TOperatorText aLine);
// What a start says of values read otherwise than written: the line that names the file, then one
// line each, indented by two blanks.
std::vector<std::string> SettingReadingLines(const std::vector<TSettingReading>& aReadings);

// A setting's text without the blanks and control characters around it.
std::string_view TrimSetting(std::string_view aText);

// A switch as an operator writes one, blanks around it and the letter case aside: 1, yes, true or
// on, and 0, no, false or off. nullopt for any other text.
std::optional<bool> ReadSwitch(std::string_view aText);
// Why a text is refused as a switch, after the key and its value ("is not a switch: ...").
TOperatorText NotASwitch();

// How a key reads a number: the value the program uses, or why the value is refused (a value that
// would switch a protection off or delay it past sense; the key's default is used instead).
template <class T>
struct TReadAs {
  T Used{};
  TOperatorText Refused;
};
using TReadWhole = std::function<TReadAs<int64_t>(int64_t aWritten)>;
using TReadDecimal = std::function<TReadAs<double>(double aWritten)>;

// Whole numbers taken as written.
TReadAs<int64_t> AsWritten(int64_t aWritten);
// Values outside Low..High read as aOutside (the key's stated default).
TReadWhole OutsideGives(int64_t aLow, int64_t aHigh, int64_t aOutside);
// A TCP port, 1 to 65535: another number names no port (and would be cut to one it does not mean),
// and is refused.
TReadAs<int64_t> PortNumber(int64_t aWritten);

// The readers of one key. A missing or empty key gives aFallback silently. A value that its key
// reads as another goes to the sink's Read; a value the key does not take gives aFallback, and the
// sink's Refuse gets the refusal.
// A switch: ReadSwitch's spellings, or a whole number, not 0 being on.
bool ReadSwitchSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key, bool aFallback,
                       const TSettingSink& aSink);
// A whole number of 32 bits written in any decimal form ("13", "13.0", "1e3"), read by aRead.
int32_t ReadWholeSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                         int32_t aFallback, const TReadWhole& aRead, const TSettingSink& aSink);
// A finite decimal number, read by aRead.
double ReadDecimalSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                          double aFallback, const TReadDecimal& aRead, const TSettingSink& aSink);
// A text that aWhy takes: aWhy gives why a text is refused ("is not ..."), or nothing.
std::string ReadCheckedText(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                            std::string_view aFallback, const std::function<TOperatorText(const std::string&)>& aWhy,
                            const TSettingSink& aSink);
// The refusal of a key's text, aWhy said after the key and its value, then the value used instead.
TSettingRefusal IniRefusal(const plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                           std::string_view aText, const TOperatorText& aWhy, const TOperatorText& aUsed);
// A key's text read as aUsed.
TSettingReading IniReading(const plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                           std::string_view aText, std::string_view aUsed);
// A number as the settings say it ("5", "1.2", "0.001").
std::string SettingNumber(double aValue);

// The reading of "Language": the low byte of the number, 1 to 5 (English, French, Chinese, Korean,
// Japanese), any other byte English (1). The settings and the language module read it alike.
TReadAs<int64_t> ReadLanguage(int64_t aWritten);

// The keys of "quellmark.ini" that decide whether or when an alarm is raised or a string cut off,
// with the end beyond which a value would switch that protection off or delay it past sense (read
// after the key's own reading, an absolute value for most). The percent of autoset, which its form
// edits, also has its lower end.
struct TSettingRange {
  const char* Section;
  const char* Key;
  double Low, High;
  // "0 to 100"
  std::string Text() const;
};
const std::vector<TSettingRange>& AlarmSettingRanges();
// The entry of a key of the table; std::logic_error for a key that is not in it.
const TSettingRange& AlarmSettingRange(std::string_view section, std::string_view key);
// A value within the key's range is used; another is refused, aWhy saying what it would do
// ("is out of range: it cannot be higher than 3600 (<aWhy>).").
TReadWhole WithinAlarmRange(std::string_view section, std::string_view key, TOperatorText aWhy);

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
  TSettingSink OnSetting;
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
  // Where the readers of the keys put what they refuse and what they read otherwise than written.
  const TSettingSink& Sink() const { return OnSetting; }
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
  // The values of the file refused as it was read: the sections' keys and the controller's own
  // (AddRefusal), each once, in the order they were read. Each key holds its default meanwhile.
  std::vector<TSettingRefusal> Refusals() const;
  void AddRefusal(const TSettingRefusal& aRefusal);
  // The values of the file read otherwise than written, likewise.
  std::vector<TSettingReading> Readings() const;
  void AddReading(const TSettingReading& aReading);
  // The sink that puts both into this object's lists.
  TSettingSink Sink();
  // Puts the refused keys' texts back into a copy of the file about to be written: what the
  // operator wrote and the program refused is mended by the operator, not replaced by a default.
  void KeepRefusedTexts(plat::TCustomIniFile& ini) const;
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
  std::vector<TSettingRefusal> fRefusals;
  std::vector<TSettingReading> fReadings;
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
