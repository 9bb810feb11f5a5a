#include "core/base/QMConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/base/Log.h"
#include "core/base/QMUtils.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"

namespace {

const char* kProgramSettings = "Program settings";

// The longest reply time-out and rest a "Timeouts" key may ask for, and the longest wait for an
// ohmic reading (whose own default is 15 s).
constexpr int32_t kMaxTimeoutMs = 60000;
constexpr int32_t kMaxOhmicTimeoutMs = 120000;

// Splits delimited text the way the platform's string lists do without strict delimiters: items
// are separated by the delimiter or by blanks; an item in double quotes may hold either (a doubled
// quote inside stands for one).
std::vector<std::string> SplitDelimited(std::string_view s, char delim) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  };
  skipBlanks();
  while (i < s.size()) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < s.size()) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += s[i++];
      }
    } else {
      while (i < s.size() && static_cast<unsigned char>(s[i]) > ' ' && s[i] != delim) item += s[i++];
    }
    out.push_back(item);
    skipBlanks();
    if (i < s.size() && s[i] == delim) {
      ++i;
      if (i >= s.size()) out.emplace_back();  // a trailing delimiter ends with an empty item
      skipBlanks();
    }
  }
  return out;
}

std::string JoinDelimited(const std::vector<std::string>& items, char delim) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += delim;
    const std::string& it = items[k];
    bool quote = false;
    for (char c : it)
      if (static_cast<unsigned char>(c) <= ' ' || c == delim || c == '"') quote = true;
    if (quote) {
      out += '"';
      for (char c : it) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += it;
    }
  }
  return out;
}

// "yyyy-mm-dd hh:nn:ss" with '-' and ':' whatever the locale (fields of one to four digits); ""
// and any other text read as 0.
TDateTime ParseAutosetDate(const std::string& text) {
  int f[6];
  const char separators[] = {'-', '-', ' ', ':', ':', '\0'};
  size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    size_t start = i;
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return TDateTime(0);
    f[k] = std::stoi(text.substr(start, i - start));
    if (separators[k] == '\0' ? i != text.size() : (i >= text.size() || text[i++] != separators[k]))
      return TDateTime(0);
  }
  TDateTime date, time;
  if (plat::TryEncodeDate(f[0], f[1], f[2], date) && plat::TryEncodeTime(f[3], f[4], f[5], 0, time))
    return TDateTime(date.value + time.value);
  return TDateTime(0);
}

std::string FormatAutosetDate(TDateTime t) {
  if (t.value <= 0) return "";
  return plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", t);
}

// Why a TimerTarget text is refused, or empty: each entry is a battery, or a battery and a string,
// each "*" or its number as the configuration writes it (1 to 255, no leading zero). An entry the
// timer could never match would leave those strings without their timed autoset, unsaid.
std::string TimerTargetRefusal(const std::string& aText) {
  const auto number = [](const std::string& aItem) {
    if (aItem == "*") return true;
    if (aItem.empty() || aItem.size() > 3 || aItem[0] == '0' ||
        aItem.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return std::stoi(aItem) <= 255;
  };
  for (const std::string& entry : SplitDelimited(aText, ';')) {
    const std::vector<std::string> items = SplitDelimited(entry, ',');
    if (items.size() > 2)
      return plat::Format("is not a list of batteries and strings: \"%s\" names more than a battery and a string.",
                          entry);
    for (const std::string& item : items)
      if (!number(item))
        return plat::Format("is not a list of batteries and strings: \"%s\" is neither * nor a battery or string "
                            "number.",
                            item);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refused values and the readers of a key

namespace {

std::string Lower(std::string_view aText) {
  std::string lower(aText);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return lower;
}

// A number as the settings say it: a whole one without decimals.
std::string SettingNumber(double v) { return plat::Format("%.10g", v); }

// A decimal number as an operator writes one ("3", "-1", "2.5", "1e9"; no hexadecimal, no "inf"),
// an infinity for one too large for a double; aTiny for one too close to 0 to be held (1e-400).
std::optional<double> DecimalNumber(std::string_view aText, bool& aTiny) {
  aTiny = false;
  std::string_view text = TrimSetting(aText);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
      text.find_first_of("0123456789") == std::string_view::npos)
    return std::nullopt;
  double v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const double held = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(held)) return held;
    aTiny = true;
    return std::nullopt;
  }
  if (error != std::errc()) return std::nullopt;
  return v;
}

// Why a number's text is refused for a key that takes Low to High (whole numbers unless aDecimal;
// High at the largest integer: "or more"; aAlso besides); empty when it is taken, and aValue holds
// the number.
std::string NumberRefusal(std::string_view aText, double aLow, double aHigh, bool aDecimal,
                          std::optional<double> aAlso, double& aValue) {
  bool tiny = false;
  const std::optional<double> v = DecimalNumber(aText, tiny);
  if (tiny) return "is out of range: the number is too small to be held.";
  if (!v) return "is not a number.";
  aValue = *v;
  if (aAlso && *v == *aAlso) return {};
  if (!aDecimal && std::isfinite(*v) && *v != std::trunc(*v)) return "is not a whole number.";
  if (*v >= aLow && *v <= aHigh) return {};
  // A key that takes a value besides its range says all it takes.
  if (aAlso) {
    const std::string range = aHigh >= std::numeric_limits<int32_t>::max()
                                  ? SettingNumber(aLow) + " or more"
                                  : SettingNumber(aLow) + " to " + SettingNumber(aHigh);
    return "is out of range: it takes " + SettingNumber(*aAlso) + " or " + range + ".";
  }
  if (*v < aLow) return "is out of range: it cannot be less than " + SettingNumber(aLow) + ".";
  return "is out of range: it cannot be higher than " + SettingNumber(aHigh) + ".";
}

}  // namespace

std::string_view TrimSetting(std::string_view aText) {
  while (!aText.empty() && static_cast<unsigned char>(aText.front()) <= ' ') aText.remove_prefix(1);
  while (!aText.empty() && static_cast<unsigned char>(aText.back()) <= ' ') aText.remove_suffix(1);
  return aText;
}

const char* const kNotASwitch = "is not a switch: it takes 1 or 0, yes or no, true or false, on or off.";

std::optional<bool> ReadSwitch(std::string_view aText) {
  const std::string text = Lower(TrimSetting(aText));
  if (text == "1" || text == "yes" || text == "true" || text == "on") return true;
  if (text == "0" || text == "no" || text == "false" || text == "off") return false;
  return std::nullopt;
}

std::vector<std::string> SettingRefusalLines(const std::vector<TSettingRefusal>& aRefusals) {
  std::vector<std::string> lines;
  std::vector<std::filesystem::path> files;
  for (const TSettingRefusal& r : aRefusals)
    if (std::find(files.begin(), files.end(), r.File) == files.end()) files.push_back(r.File);
  for (const std::filesystem::path& file : files) {
    lines.push_back(plat::Format("the settings file \"%s\" holds settings that are refused: nothing is monitored until "
                                 "they are mended in the file and the program is started again",
                                 file.string()));
    for (const TSettingRefusal& r : aRefusals)
      if (r.File == file) lines.push_back("  " + r.Line);
  }
  return lines;
}

TSettingRefusal IniRefusal(const plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                           std::string_view aText, std::string_view aWhy) {
  TSettingRefusal r;
  r.File = ini.FileName();
  r.Section = std::string(section);
  r.Key = std::string(key);
  r.Text = std::string(aText);
  r.Line = plat::Format("[%s] %s=%s %s", r.Section, r.Key, r.Text, std::string(aWhy));
  return r;
}

std::string TIniRange::Text() const {
  std::string text = High == std::numeric_limits<int32_t>::max()
                         ? plat::Format("%d or more", Low)
                         : plat::Format("%d to %d", Low, High);
  return Also ? plat::Format("%d or ", *Also) + text : text;
}

bool ReadSwitchSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key, bool aFallback,
                       const TRefuseSetting& aRefuse) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return aFallback;
  if (const std::optional<bool> v = ReadSwitch(text)) return *v;
  if (aRefuse) aRefuse(IniRefusal(ini, section, key, text, kNotASwitch));
  return aFallback;
}

int32_t ReadRangedInteger(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                          int32_t aFallback, const TIniRange& aRange, const TRefuseSetting& aRefuse) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return aFallback;
  double v = 0;
  const std::string why = NumberRefusal(text, aRange.Low, aRange.High, false,
                                        aRange.Also ? std::optional<double>(*aRange.Also) : std::nullopt, v);
  if (why.empty()) return static_cast<int32_t>(v);
  if (aRefuse) aRefuse(IniRefusal(ini, section, key, text, why));
  return aFallback;
}

std::string ReadCheckedText(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                            std::string_view aFallback, const std::function<std::string(const std::string&)>& aWhy,
                            const TRefuseSetting& aRefuse) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return std::string(aFallback);
  const std::string why = aWhy(text);
  if (why.empty()) return text;
  if (aRefuse) aRefuse(IniRefusal(ini, section, key, text, why));
  return std::string(aFallback);
}

// ---------------------------------------------------------------------------------------------
// Alarm-deciding settings

namespace {
const char* kMinDischargeKey = "Minimum length of discharge (in Secs.)";
const char* kTempHysteresisKey =
    "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)";
const char* kRippleHysteresisKey = "Ripple hysteresis(V)";
}  // namespace

std::string TSettingRange::Text() const { return SettingNumber(Low) + " to " + SettingNumber(High); }

const std::vector<TSettingRange>& AlarmSettingRanges() {
  // Where no Part and no form gives an end, the end is where the setting stops meaning anything for
  // an alarm but keeping it off or on: a qualifying time or guard beyond an hour or a day holds every
  // discharge, temperature and cut-off back; a hysteresis wider than 10 degrees or 10 V keeps an
  // alarm on once raised; more days averaged than this year's history file holds; a moving average
  // of more than 100 readings (four days of hourly scans) shows no change at all.
  static const std::vector<TSettingRange> table{
      // Seconds a discharge, a recharge, a temperature or current alarm must last to qualify.
      {kProgramSettings, kMinDischargeKey, 0, 3600},
      // Tenths of a degree a temperature must come back inside its limit before its alarm ends.
      {kProgramSettings, kTempHysteresisKey, 0, 100},
      // Volts a ripple must come back below its limit before its alarm ends.
      {kProgramSettings, kRippleHysteresisKey, 0, 10, true},
      // Days of ohmic values averaged before a cell is classified; 0 classifies each reading.
      {kProgramSettings, "Resistance sensitivity", 0, 366},
      // Equal voltage classifications in a row before a cell's alarm direction changes.
      {kProgramSettings, "Voltage sensitivity", 0, 5},
      // Minutes between re-checks of voltage-alarmed strings, and how long they go on.
      {kProgramSettings, "Interval to check on voltage alarmed cells (in Mins.)", 0, 1440},
      {kProgramSettings, "Time limit to check on voltage alarmed cells (in Mins.)", 0, 1440},
      // Temperature readings in the moving average of a probe; 0 or 1 takes each reading.
      {kProgramSettings, "Number of temperatures to average", 0, 100},
      // Hours from a thermal-runaway warning to the cut-off.
      {"Thermal", "Interval", 1, 24},
      // Minutes after a qualified discharge during which no thermal runaway is counted down.
      {"Thermal", "GuardPeriodMinutes", 0, 1440},
      // Percent around the mean that autoset makes the ohmic limits (its spin edit allows 0 to 100).
      {"Autoset", "AlarmPercent", 0, 100},
      {"Autoset", "TimerPercent", 0, 100},
  };
  return table;
}

const TSettingRange& AlarmSettingRange(std::string_view section, std::string_view key) {
  for (const TSettingRange& r : AlarmSettingRanges())
    if (section == r.Section && key == r.Key) return r;
  throw std::logic_error(plat::Format("[%s] %s has no range", std::string(section), std::string(key)));
}

double ReadAlarmSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key, double aFallback,
                        const TRefuseSetting& aRefuse) {
  const TSettingRange& range = AlarmSettingRange(section, key);
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return aFallback;
  double v = 0;
  const std::string why = NumberRefusal(text, range.Low, range.High, range.Decimal, std::nullopt, v);
  if (why.empty()) return v;
  if (aRefuse) aRefuse(IniRefusal(ini, section, key, text, why));
  return aFallback;
}

// ---------------------------------------------------------------------------------------------
// TTimerTarget

std::string TTimerTarget::Text() const {
  auto lock = ReadLock();
  return fText;
}

std::vector<std::vector<std::string>> TTimerTarget::Entries() const {
  auto lock = ReadLock();
  return fList;
}

void TTimerTarget::SetText(std::string_view text) {
  auto lock = WriteLock();
  fText = std::string(text);
  fList.clear();
  for (const auto& entry : SplitDelimited(text, ';')) fList.push_back(SplitDelimited(entry, ','));
}

std::string TTimerTarget::BuildText() const {
  std::vector<std::string> entries;
  for (const auto& e : fList) entries.push_back(JoinDelimited(e, ','));
  return JoinDelimited(entries, ';');
}

void TTimerTarget::Store() {
  std::string text;
  {
    auto lock = WriteLock();
    fText = BuildText();
    text = fText;
  }
  if (fIniFile.empty()) return;
  std::lock_guard file(IniFileLock());
  plat::TIniFile ini(fIniFile);
  ini.WriteString("Autoset", "TimerTarget", text);
}

bool TTimerTarget::Matches(int battery, int string) const {
  auto lock = ReadLock();
  const std::string b = std::to_string(battery), s = std::to_string(string);
  for (const auto& e : fList) {
    if (e.size() == 1) {
      if (e[0] == "*" || e[0] == b) return true;
    } else if (e.size() == 2) {
      if ((e[0] == "*" || e[0] == b) && (e[1] == "*" || e[1] == s)) return true;
    }
  }
  return false;
}

void TTimerTarget::AddString(int battery, int string) {
  if (Matches(battery, string)) return;
  {
    auto lock = WriteLock();
    fList.push_back({std::to_string(battery), std::to_string(string)});
  }
  Store();
}

void TTimerTarget::AddSystem() {
  {
    auto lock = WriteLock();
    fList.assign(1, {"*", "*"});
  }
  Store();
}

void TTimerTarget::Clear() {
  {
    auto lock = WriteLock();
    fList.clear();
  }
  Store();
}

std::recursive_mutex& IniFileLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ---------------------------------------------------------------------------------------------
// TAutosetConfig

TAutosetConfig::TAutosetConfig(std::filesystem::path iniFile)
    : fIniFile(std::move(iniFile)), fTimerTarget(std::make_unique<TTimerTarget>(fIniFile)) {}

void TAutosetConfig::Read(plat::TCustomIniFile& ini) {
  const int alarm = static_cast<int>(ReadAlarmSetting(ini, "Autoset", "AlarmPercent", 25, Refused()));
  const int timer = static_cast<int>(ReadAlarmSetting(ini, "Autoset", "TimerPercent", 25, Refused()));
  const auto date = [](const std::string& aText) {
    return ParseAutosetDate(aText).value == 0 ? std::string("is not a date and time written yyyy-mm-dd hh:nn:ss.")
                                             : std::string();
  };
  TDateTime last = ParseAutosetDate(ReadCheckedText(ini, "Autoset", "TimerLastRun", "", date, Refused()));
  TDateTime set = ParseAutosetDate(ReadCheckedText(ini, "Autoset", "TimerSet", "", date, Refused()));
  std::string target = ReadCheckedText(ini, "Autoset", "TimerTarget", "", TimerTargetRefusal, Refused());
  // Days of history autoset averages: no more than this year's history file holds.
  int interval = ReadRangedInteger(ini, "Autoset", "TimerInterval", 35, {1, 366}, Refused());
  {
    auto lock = WriteLock();
    fAlarmPercent = alarm;
    fTimerPercent = timer;
    fTimerLastRun = last;
    fTimerSet = set;
    fTimerInterval = interval;
  }
  fTimerTarget->SetText(target);
}

void TAutosetConfig::WriteKey(const char* key, const std::string& value) {
  std::lock_guard file(IniFileLock());
  plat::TIniFile ini(fIniFile);
  ini.WriteString("Autoset", key, value);
}

int TAutosetConfig::AlarmPercent() const { auto l = ReadLock(); return fAlarmPercent; }
int TAutosetConfig::TimerInterval() const { auto l = ReadLock(); return fTimerInterval; }
int TAutosetConfig::TimerPercent() const { auto l = ReadLock(); return fTimerPercent; }
TDateTime TAutosetConfig::TimerSet() const { auto l = ReadLock(); return fTimerSet; }
TDateTime TAutosetConfig::TimerLastRun() const { auto l = ReadLock(); return fTimerLastRun; }

void TAutosetConfig::SetTimerPercent(int value) {
  {
    auto l = WriteLock();
    fTimerPercent = value;
  }
  WriteKey("TimerPercent", std::to_string(value));
}

void TAutosetConfig::SetTimerSet(TDateTime value) {
  {
    auto l = WriteLock();
    fTimerSet = value;
  }
  WriteKey("TimerSet", FormatAutosetDate(value));
}

void TAutosetConfig::SetTimerLastRun(TDateTime value) {
  {
    auto l = WriteLock();
    fTimerLastRun = value;
  }
  WriteKey("TimerLastRun", FormatAutosetDate(value));
}

// ---------------------------------------------------------------------------------------------
// TCentralServerConfig

void TCentralServerConfig::Read(plat::TCustomIniFile& ini) {
  std::string host = ini.ReadString("CentralServer", "Host", "");
  int port = ReadRangedInteger(ini, "CentralServer", "Port", 3000, {1, 65535}, Refused());
  bool remote = ReadSwitchSetting(ini, "CentralServer", "RemoteControl", false, Refused());
  bool enabled = ReadSwitchSetting(ini, "CentralServer", "Enabled", false, Refused());
  std::string prefix = ini.ReadString("CentralServer", "Prefix", "QM");
  if (prefix == "NOTSET") prefix = ini.ReadString("AppServer", "Prefix", "QM");
  int limit = ReadRangedInteger(ini, "CentralServer", "QueueLimit", 5000, {1, 100000}, Refused());
  auto l = WriteLock();
  fHost = host;
  fPort = port;
  fRemoteControl = remote;
  fEnabled = enabled;
  fPrefix = prefix;
  fQueueLimit = limit;
  l.unlock();
  AddressChanged();
}

void TCentralServerConfig::Write(plat::TCustomIniFile& ini) {
  std::string host, prefix;
  int port;
  bool enabled, remote;
  {
    auto l = ReadLock();
    host = fHost;
    prefix = fPrefix;
    port = fPort;
    enabled = fEnabled;
    remote = fRemoteControl;
  }
  ini.WriteString("CentralServer", "Host", host);
  ini.WriteInteger("CentralServer", "Port", port);
  ini.WriteInteger("CentralServer", "Enabled", BoolToInt(enabled));
  ini.WriteString("CentralServer", "Prefix", prefix);
  ini.WriteBool("CentralServer", "RemoteControl", remote);
}

std::string TCentralServerConfig::Prefix() const { auto l = ReadLock(); return fPrefix; }
void TCentralServerConfig::SetPrefix(std::string v) { auto l = WriteLock(); fPrefix = std::move(v); }
std::string TCentralServerConfig::Host() const { auto l = ReadLock(); return fHost; }
void TCentralServerConfig::SetHost(std::string v) {
  {
    auto l = WriteLock();
    fHost = std::move(v);
  }
  AddressChanged();
}
int TCentralServerConfig::Port() const { auto l = ReadLock(); return fPort; }
void TCentralServerConfig::SetPort(int v) {
  {
    auto l = WriteLock();
    fPort = v;
  }
  AddressChanged();
}
bool TCentralServerConfig::Enabled() const { auto l = ReadLock(); return fEnabled; }
void TCentralServerConfig::SetEnabled(bool v) { auto l = WriteLock(); fEnabled = v; }
bool TCentralServerConfig::RemoteControl() const { auto l = ReadLock(); return fRemoteControl; }
void TCentralServerConfig::SetRemoteControl(bool v) { auto l = WriteLock(); fRemoteControl = v; }
int TCentralServerConfig::QueueLimit() const { auto l = ReadLock(); return fQueueLimit; }

int TCentralServerConfig::AddAddressWatch(std::function<void()> aWatch) {
  std::lock_guard l(fWatchLock);
  fWatches.emplace_back(++fLastWatch, std::move(aWatch));
  return fLastWatch;
}

void TCentralServerConfig::RemoveAddressWatch(int aWatch) {
  std::lock_guard l(fWatchLock);
  std::erase_if(fWatches, [&](const auto& w) { return w.first == aWatch; });
}

void TCentralServerConfig::AddressChanged() {
  std::lock_guard l(fWatchLock);
  for (const auto& w : fWatches) w.second();
}

// ---------------------------------------------------------------------------------------------

void TModbusConfig::Read(plat::TCustomIniFile& ini) {
  bool v = ReadSwitchSetting(ini, "Modbus", "WriteEnabled", false, Refused());
  int connections = ReadRangedInteger(ini, "Modbus", "MaxConnections", 32, {1, 1000}, Refused());
  int idle = ReadRangedInteger(ini, "Modbus", "IdleTimeout", 60, {1, 86400}, Refused());
  auto l = WriteLock();
  fWriteEnabled = v;
  fMaxConnections = connections;
  fIdleTimeout = idle;
}

void TModbusConfig::Write(plat::TCustomIniFile& ini) {
  ini.WriteInteger("Modbus", "WriteEnabled", BoolToInt(WriteEnabled()));
}

bool TModbusConfig::WriteEnabled() const { auto l = ReadLock(); return fWriteEnabled; }
void TModbusConfig::SetWriteEnabled(bool v) { auto l = WriteLock(); fWriteEnabled = v; }
int TModbusConfig::MaxConnections() const { auto l = ReadLock(); return fMaxConnections; }
int TModbusConfig::IdleTimeout() const { auto l = ReadLock(); return fIdleTimeout; }

TDemoConfig::TDemoConfig() : fFastZScan(plat::FindCmdLineSwitchExact("/FASTZSCAN")) {}
bool TDemoConfig::FastZScan() const { auto l = ReadLock(); return fFastZScan; }

// ---------------------------------------------------------------------------------------------

// Every value is brought into the range its key can hold before any arithmetic, on reading and on
// writing alike, so that what is written reads back as the same value.
namespace {
const char* kDisplayInCKey = "Display Temperature in C";

// The highest value of a key of the range table.
double RangeHigh(const char* aSection, const char* aKey) { return AlarmSettingRange(aSection, aKey).High; }

// The absolute value of a number, rounded to an integer within 0..hi; `fallback` for a non-number.
int32_t StoredCount(double v, double hi, int32_t fallback) {
  if (std::isnan(v)) return fallback;
  return static_cast<int32_t>(std::nearbyint(std::min(std::fabs(v), hi)));
}

// The ripple hysteresis as "%.3f" gives it back: within its range, to the millivolt.
double StoredRipple(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, RangeHigh(kProgramSettings, kRippleHysteresisKey));
  return plat::StrToFloat(plat::Format("%.3f", v));
}
}  // namespace

void TDischargeConfig::Read(plat::TCustomIniFile& ini) {
  const int secs = static_cast<int>(ReadAlarmSetting(ini, kProgramSettings, kMinDischargeKey, 5, Refused()));
  bool show = ReadSwitchSetting(ini, kProgramSettings, "DischargeTimer", false, Refused());
  auto l = WriteLock();
  fMinPeriod = secs * plat::OneSecond;
  fShowTimer = show;
}

void TDischargeConfig::Write(plat::TCustomIniFile& ini) {
  // Whole seconds, a remainder above 500 ms counting as one more, within the key's range.
  const double ms = std::fabs(MinPeriod()) * plat::MSecsPerDay;
  const double high = RangeHigh(kProgramSettings, kMinDischargeKey);
  int32_t secs;
  if (std::isnan(ms)) {
    secs = 5;
  } else if (ms >= high * 1000.0) {
    secs = static_cast<int32_t>(high);
  } else {
    auto whole = static_cast<int64_t>(std::nearbyint(ms));
    secs = static_cast<int32_t>(whole / 1000 + (whole % 1000 > 500 ? 1 : 0));
  }
  ini.WriteInteger(kProgramSettings, kMinDischargeKey, secs);
}

double TDischargeConfig::MinPeriod() const { auto l = ReadLock(); return fMinPeriod; }
void TDischargeConfig::SetMinPeriod(double span) { auto l = WriteLock(); fMinPeriod = span; }
bool TDischargeConfig::ShowTimer() const { auto l = ReadLock(); return fShowTimer; }

void TTemperatureConfig::Read(plat::TCustomIniFile& ini) {
  const int tenths = static_cast<int>(ReadAlarmSetting(ini, kProgramSettings, kTempHysteresisKey, 7, Refused()));
  bool inC = ReadSwitchSetting(ini, kProgramSettings, kDisplayInCKey, true, Refused());
  {
    auto l = WriteLock();
    fHysteresis = static_cast<float>(tenths) / 10.0f;
    fDisplayInC = inC;
  }
  DisplayInCelsius = inC;
}

void TTemperatureConfig::Write(plat::TCustomIniFile& ini) {
  ini.WriteInteger(kProgramSettings, kTempHysteresisKey,
                   StoredCount(Hysteresis() * 10.0, RangeHigh(kProgramSettings, kTempHysteresisKey), 7));
  ini.WriteBool(kProgramSettings, kDisplayInCKey, DisplayInC());
}

float TTemperatureConfig::Hysteresis() const { auto l = ReadLock(); return fHysteresis; }
void TTemperatureConfig::SetHysteresis(float v) { auto l = WriteLock(); fHysteresis = v; }
bool TTemperatureConfig::DisplayInC() const { auto l = ReadLock(); return fDisplayInC; }
void TTemperatureConfig::SetDisplayInC(bool v) {
  {
    auto l = WriteLock();
    fDisplayInC = v;
  }
  DisplayInCelsius = v;
}
double TTemperatureConfig::Localize(double v) const { return ToDisplayTemperature(v); }
double TTemperatureConfig::UnLocalize(double v) const { return FromDisplayTemperature(v); }
char TTemperatureConfig::Units() const { return TemperatureUnitChar(true); }

void TThermalConfig::Read(plat::TCustomIniFile& ini) {
  const int interval = static_cast<int>(ReadAlarmSetting(ini, "Thermal", "Interval", 12, Refused()));
  const int guard = static_cast<int>(ReadAlarmSetting(ini, "Thermal", "GuardPeriodMinutes", 60, Refused()));
  auto l = WriteLock();
  fInterval = interval;
  fGuardPeriod = guard * plat::OneMinute;
}

void TThermalConfig::Write(plat::TCustomIniFile& ini) { ini.WriteInteger("Thermal", "Interval", IntervalHours()); }
int TThermalConfig::IntervalHours() const { auto l = ReadLock(); return fInterval; }
void TThermalConfig::SetIntervalHours(int hours) { auto l = WriteLock(); fInterval = hours; }
double TThermalConfig::Interval() const { return IntervalHours() / 24.0; }
double TThermalConfig::GuardPeriod() const { auto l = ReadLock(); return fGuardPeriod; }

// ---------------------------------------------------------------------------------------------

int TQMGeneralConfig::ParseOhmicMode(std::string_view text) {
  int sum = 0, weight = 1;
  for (size_t k = text.size(); k-- > 0;) {
    char c = text[k];
    if (c >= 'a' && c <= 'i') c = static_cast<char>(c - 32);
    if (c >= 'A' && c <= 'I') {
      if (weight >= 1000) return -1;  // a letter this far left is beyond any valid sum
      sum += (c - 'A' + 1) * weight;
    }
    if (weight < 1000) weight *= 10;
  }
  return sum >= 30 && sum <= 330 ? sum : -1;
}

void TQMGeneralConfig::Read(plat::TCustomIniFile& ini) {
  const double ripple = StoredRipple(ReadAlarmSetting(ini, kProgramSettings, kRippleHysteresisKey, 0, Refused()));
  // -1 keeps every daily file, 0 keeps none.
  int days = ReadRangedInteger(ini, kProgramSettings, "Days of daily data to keep", 30,
                               {-1, std::numeric_limits<int32_t>::max()}, Refused());
  const auto ohmicMode = [](const std::string& aText) {
    return ParseOhmicMode(aText) == -1
               ? std::string("is not an ohmic mode: letters A to I, each worth its place in the alphabet times 1, "
                             "10 or 100 by its position from the right, that add up to 30 to 330.")
               : std::string();
  };
  std::string mode = ReadCheckedText(ini, kProgramSettings, "Ohmic mode", "", ohmicMode, Refused());
  int freq = ParseOhmicMode(mode);
  // A negative count would classify no ohmic reading at all, neither at once nor as an average.
  const int zavg = static_cast<int>(ReadAlarmSetting(ini, kProgramSettings, "Resistance sensitivity", 0, Refused()));
  bool reverse = ReadSwitchSetting(ini, kProgramSettings, "Reverse current", false, Refused());
  // English, French, Chinese, Korean, Japanese.
  int language = ReadRangedInteger(ini, kProgramSettings, "Language", 1, {1, 5}, Refused());
  bool first;
  {
    auto l = WriteLock();
    fRippleHysteresis = ripple;
    fDaysDailyData = days;
    fOhmicModFreq = freq;
    fZAverageDays = zavg;
    fReverseCurrent = reverse;
    fLanguage = static_cast<uint8_t>(language & 0xFF);
    first = !fInitialized;
    fInitialized = true;
    if (first && !mode.empty() && freq != -1) fOhmicMode = mode;
  }
  if (first && !mode.empty()) Log("INI File: Ohmic mode override detected: %s", mode);
}

void TQMGeneralConfig::Write(plat::TCustomIniFile& ini) {
  ini.WriteString(kProgramSettings, kRippleHysteresisKey,
                  plat::Format("%.3f", StoredRipple(RippleHysteresis())));
  ini.WriteInteger(kProgramSettings, "Days of daily data to keep", DaysDailyData());
}

double TQMGeneralConfig::RippleHysteresis() const { auto l = ReadLock(); return fRippleHysteresis; }
void TQMGeneralConfig::SetRippleHysteresis(double v) { auto l = WriteLock(); fRippleHysteresis = v; }
int TQMGeneralConfig::DaysDailyData() const { auto l = ReadLock(); return fDaysDailyData; }
void TQMGeneralConfig::SetDaysDailyData(int v) { auto l = WriteLock(); fDaysDailyData = v; }
std::string TQMGeneralConfig::OhmicMode() const { auto l = ReadLock(); return fOhmicMode; }
int TQMGeneralConfig::OhmicModFreq() const { auto l = ReadLock(); return fOhmicModFreq; }
bool TQMGeneralConfig::OhmicModeSet() const { return OhmicModFreq() != -1; }
int TQMGeneralConfig::OhmicAveraging() const { auto l = ReadLock(); return fZAverageDays; }
bool TQMGeneralConfig::ReverseCurrent() const { auto l = ReadLock(); return fReverseCurrent; }

void TQMGeneralConfig::SetLanguage(int aLanguage) {
  auto l = WriteLock();
  fLanguage = static_cast<uint8_t>(aLanguage & 0xFF);
}

std::string TQMGeneralConfig::LangaugeCode() const {
  switch (auto l = ReadLock(); fLanguage) {
    case 2: return "fr";
    case 3: return "zh";
    case 4: return "ko";
    case 5: return "ja";
    default: return "en";
  }
}

// ---------------------------------------------------------------------------------------------

void TTimeoutsConfig::Read(plat::TCustomIniFile& ini) {
  // Milliseconds to wait for a reply or to rest after a command: none at all (or less) leaves the
  // units no time to answer, and a loop scanned that way is soon declared dead.
  const TIniRange wait{1, kMaxTimeoutMs};
  int ila = ReadRangedInteger(ini, "Timeouts", "ILA", 500, wait, Refused());
  int rzd = ReadRangedInteger(ini, "Timeouts", "RZD", -1, {1, kMaxOhmicTimeoutMs, -1}, Refused());
  int def = ReadRangedInteger(ini, "Timeouts", "Default", 2000, wait, Refused());
  int sua = ReadRangedInteger(ini, "Timeouts", "SUA", 2000, wait, Refused());
  int atex =
      ReadRangedInteger(ini, "Timeouts", "AtexDelay", 120, {120, std::numeric_limits<int32_t>::max()}, Refused());
  bool first;
  {
    auto l = WriteLock();
    fILA = ila;
    fRZD = rzd;
    fDefault = def;
    fSUA = sua;
    fAtexDelay = atex;
    first = !fInitialized;
    fInitialized = true;
  }
  if (first) {
    if (def != 2000) Log("INI file %s timeout: %dms", "Default", def);
    if (ila != 500) Log("INI file %s timeout: %dms", "ILA", ila);
    if (rzd >= 0) Log("INI file %s timeout: %dms", "RZD", rzd);
    if (sua != 2000) Log("INI file %s timeout: %dms", "SUA", sua);
  }
}

int TTimeoutsConfig::Default() const { auto l = ReadLock(); return fDefault; }
int TTimeoutsConfig::AtexDelay() const { auto l = ReadLock(); return fAtexDelay; }
int TTimeoutsConfig::ILA() const { auto l = ReadLock(); return fILA; }
int TTimeoutsConfig::RZD() const { auto l = ReadLock(); return fRZD; }
bool TTimeoutsConfig::RZDOverride() const { return RZD() != -1; }
int TTimeoutsConfig::SUA() const { auto l = ReadLock(); return fSUA; }

int TTimeoutsConfig::Get(TDCMCommand command) const {
  if (command == dcmcmd::RZD || command == dcmcmd::RZN || command == dcmcmd::GZH) {
    int rzd = RZD();
    return rzd != -1 ? rzd : 15000;
  }
  return 2000;
}

// ---------------------------------------------------------------------------------------------

TQMConfig::TQMConfig(TLogProc onLog, std::filesystem::path iniFile)
    : OnLog(std::move(onLog)),
      fFileName(iniFile.empty() ? plat::ProgramFolder() / "quellmark.ini" : std::move(iniFile)) {
  UTF8 = false;
  auto add = [&](auto section) {
    auto* raw = section.get();
    raw->OnLog = OnLog;
    raw->OnRefuse = [this](const TSettingRefusal& aRefusal) { AddRefusal(aRefusal); };
    raw->SetLock(&fLock);
    fSections.push_back(std::move(section));
    return raw;
  };
  fAppServer = add(std::make_unique<TCentralServerConfig>());
  fAutoSet = add(std::make_unique<TAutosetConfig>(fFileName));
  fAutoSet->TimerTarget().SetLock(&fLock);
  fModbus = add(std::make_unique<TModbusConfig>());
  fDemo = add(std::make_unique<TDemoConfig>());
  fDischarge = add(std::make_unique<TDischargeConfig>());
  fTemperature = add(std::make_unique<TTemperatureConfig>());
  fThermal = add(std::make_unique<TThermalConfig>());
  fGeneral = add(std::make_unique<TQMGeneralConfig>());
  fTimeouts = add(std::make_unique<TTimeoutsConfig>());
  Read();
}

TQMConfig::~TQMConfig() = default;

void TQMConfig::Read() {
  plat::TIniFile ini(fFileName);
  const TRefuseSetting refuse = [this](const TSettingRefusal& aRefusal) { AddRefusal(aRefusal); };
  const auto logLevel = [](const std::string& aText) {
    const std::string level = Lower(TrimSetting(aText));
    return level == "verbose" || level == "warn" || level == "notice" || level == "error"
               ? std::string()
               : std::string("is not a log level: it takes verbose, warn, notice or error.");
  };
  std::string level = Lower(TrimSetting(ReadCheckedText(ini, kProgramSettings, "LogLevel", "", logLevel, refuse)));
  bool themes = ReadSwitchSetting(ini, kProgramSettings, "UseThemes", false, refuse);
  std::string theme = ini.ReadString(kProgramSettings, "Theme", "Slate Classico");
  bool utf8 = ReadSwitchSetting(ini, kProgramSettings, "UTF8", false, refuse);
  {
    std::unique_lock l(fLock);
    fLogLevel = TQMLogConfigNames::GetLevel(level);
    fUseThemes = themes;
    fTheme = theme;
  }
  UTF8 = utf8;
  for (auto& s : fSections) s->Read(ini);
}

void TQMConfig::Write() {
  // Every key is written into one in-memory copy and the file is replaced once.
  std::lock_guard file(IniFileLock());
  plat::TMemIniFile ini(fFileName);
  for (auto& s : fSections) s->Write(ini);
  KeepRefusedTexts(ini);
  ini.UpdateFile();
}

std::vector<TSettingRefusal> TQMConfig::Refusals() const {
  std::shared_lock l(fLock);
  return fRefusals;
}

void TQMConfig::AddRefusal(const TSettingRefusal& aRefusal) {
  std::unique_lock l(fLock);
  if (std::find(fRefusals.begin(), fRefusals.end(), aRefusal) == fRefusals.end()) fRefusals.push_back(aRefusal);
}

void TQMConfig::KeepRefusedTexts(plat::TCustomIniFile& ini) const {
  for (const TSettingRefusal& r : Refusals())
    if (!r.Key.empty() && r.File == ini.FileName()) ini.WriteString(r.Section, r.Key, r.Text);
}

std::string TQMConfig::GetSystemFolder(int folderId) {
  // The shell folders the program asks for, mapped to their Linux counterparts.
  const char* home = std::getenv("HOME");
  switch (folderId) {
    case 0x001A:  // application data of the user
    case 0x001C: {
      if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
      return home ? std::string(home) + "/.config" : std::string();
    }
    case 0x0005:  // documents
      return home ? std::string(home) + "/Documents" : std::string();
    case 0x0023:  // application data shared by all users
      return "/var/lib";
    case 0x0028:  // the user's profile
      return home ? home : "";
    default:
      return {};
  }
}

bool TQMConfig::AudibleAlarmReset() const { std::shared_lock l(fLock); return fAudibleAlarmReset; }
void TQMConfig::SetAudibleAlarmReset(bool v) { std::unique_lock l(fLock); fAudibleAlarmReset = v; }
bool TQMConfig::UseThemes() const { std::shared_lock l(fLock); return fUseThemes; }
std::string TQMConfig::Theme() const { std::shared_lock l(fLock); return fTheme; }
TQMLogConfig::TLevel TQMConfig::LogLevel() const { std::shared_lock l(fLock); return fLogLevel; }
