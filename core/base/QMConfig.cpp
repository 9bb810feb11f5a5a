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

// What a TimerTarget text covers when an entry of it covers no string, or empty: each entry is a
// battery, or a battery and a string, each "*" or its number as the configuration writes it (1 to
// 255, no leading zero). The timer compares the entries as written, so "01" or an entry of three
// items covers nothing: said, so that those strings are not left without their timed autoset
// unseen.
std::string TimerTargetNothingCovered(const std::string& aText) {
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
      return plat::Format("a list in which \"%s\" covers no string (it names more than a battery and a string)",
                          entry);
    for (const std::string& item : items)
      if (!number(item))
        return plat::Format("a list in which \"%s\" covers no string (it is neither * nor a battery or string "
                            "number)",
                            item);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refused values, values read otherwise than written, and the readers of a key

namespace {

std::string Lower(std::string_view aText) {
  std::string lower(aText);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return lower;
}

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

// A whole number of 32 bits in any decimal form, or why the text is none.
std::optional<int64_t> WholeNumber(std::string_view aText, TOperatorText& aWhy) {
  bool tiny = false;
  const std::optional<double> v = DecimalNumber(aText, tiny);
  if (!v || tiny) {
    aWhy = Said(tiny ? "strNotWholeNumber" : "strNotANumber");
    return std::nullopt;
  }
  if (std::isfinite(*v) && *v != std::trunc(*v)) {
    aWhy = Said("strNotWholeNumber");
    return std::nullopt;
  }
  if (!(*v >= std::numeric_limits<int32_t>::min() && *v <= std::numeric_limits<int32_t>::max())) {
    aWhy = Said("strOutOf32Bits");
    return std::nullopt;
  }
  return static_cast<int64_t>(*v);
}

const char* OnOff(bool aValue) { return aValue ? "on" : "off"; }
TOperatorText OnOffSaid(bool aValue) { return Said(aValue ? "strOn" : "strOff"); }

}  // namespace

std::string SettingNumber(double aValue) {
  // Whole numbers as integers, others with the digits a double keeps, without trailing zeros.
  std::string text = plat::Format("%.10g", aValue);
  return text == "-0" ? "0" : text;
}

std::string_view TrimSetting(std::string_view aText) {
  while (!aText.empty() && static_cast<unsigned char>(aText.front()) <= ' ') aText.remove_prefix(1);
  while (!aText.empty() && static_cast<unsigned char>(aText.back()) <= ' ') aText.remove_suffix(1);
  return aText;
}

TOperatorText NotASwitch() { return Said("strNotASwitch"); }

std::optional<bool> ReadSwitch(std::string_view aText) {
  const std::string text = Lower(TrimSetting(aText));
  if (text == "1" || text == "yes" || text == "true" || text == "on") return true;
  if (text == "0" || text == "no" || text == "false" || text == "off") return false;
  return std::nullopt;
}

std::string TSettingReading::Line() const { return plat::Format("[%s] %s=%s is read as %s", Section, Key, Text, Used); }

namespace {

// The files of a list, each once, in the order they first appear.
template <class T>
std::vector<std::filesystem::path> FilesOf(const std::vector<T>& aItems) {
  std::vector<std::filesystem::path> files;
  for (const T& item : aItems)
    if (std::find(files.begin(), files.end(), item.File) == files.end()) files.push_back(item.File);
  return files;
}

}  // namespace

TOperatorText Listed(TOperatorText aLine) { return Said("strListed", {std::move(aLine)}); }

std::vector<std::string> EnglishLines(const std::vector<TOperatorText>& aLines) {
  std::vector<std::string> lines;
  for (const TOperatorText& line : aLines) lines.push_back(line.English());
  return lines;
}

std::vector<TOperatorText> SettingRefusalLines(const std::vector<TSettingRefusal>& aRefusals) {
  std::vector<TOperatorText> lines;
  for (const std::filesystem::path& file : FilesOf(aRefusals)) {
    // A file that cannot be read is one line: every key takes its default.
    const auto unreadable = std::find_if(aRefusals.begin(), aRefusals.end(), [&file](const TSettingRefusal& r) {
      return r.File == file && r.Said.Key() == "strSettingsFileUnreadable";
    });
    if (unreadable != aRefusals.end()) {
      lines.push_back(unreadable->Said);
      continue;
    }
    // A file whose refused keys each take their default is monitored with the defaults, the
    // per-string settings with what the program can read of them; a file that cannot be used at all
    // is not used.
    const auto ofFile = [&file](const TSettingRefusal& r) { return r.File == file; };
    const auto any = [&](auto aHow) {
      return std::any_of(aRefusals.begin(), aRefusals.end(), [&](const TSettingRefusal& r) { return ofFile(r) && aHow(r); });
    };
    const char* heading = any([](const TSettingRefusal& r) { return r.StopsStart; }) ? "strSettingsFileRefused"
                          : any([](const TSettingRefusal& r) { return !r.Key.empty(); }) ? "strSettingsFileDefaults"
                                                                                          : "strStringSettingsSaid";
    lines.push_back(Said(heading, {AsIs(file.string())}));
    for (const TSettingRefusal& r : aRefusals)
      if (r.File == file) lines.push_back(Listed(r.Said.Empty() ? AsIs(r.Line) : r.Said));
  }
  return lines;
}

std::vector<std::string> SettingReadingLines(const std::vector<TSettingReading>& aReadings) {
  std::vector<std::string> lines;
  for (const std::filesystem::path& file : FilesOf(aReadings)) {
    lines.push_back(plat::Format("the settings file \"%s\" holds values that are read otherwise than written:",
                                 file.string()));
    for (const TSettingReading& r : aReadings)
      if (r.File == file) lines.push_back("  " + r.Line());
  }
  return lines;
}

TSettingRefusal IniRefusal(const plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                           std::string_view aText, const TOperatorText& aWhy, const TOperatorText& aUsed) {
  TSettingRefusal r;
  r.File = ini.FileName();
  r.Section = std::string(section);
  r.Key = std::string(key);
  r.Text = std::string(aText);
  r.Said = Said("strSettingRefused", {AsIs(r.Section), AsIs(r.Key), AsIs(r.Text), aWhy, aUsed});
  r.Line = r.Said.English();
  return r;
}

TSettingReading IniReading(const plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                           std::string_view aText, std::string_view aUsed) {
  return TSettingReading{ini.FileName(), std::string(section), std::string(key), std::string(aText),
                         std::string(aUsed)};
}

TReadAs<int64_t> AsWritten(int64_t aWritten) { return {aWritten, {}}; }

TReadWhole OutsideGives(int64_t aLow, int64_t aHigh, int64_t aOutside) {
  return [=](int64_t v) { return TReadAs<int64_t>{v < aLow || v > aHigh ? aOutside : v, {}}; };
}

TReadAs<int64_t> PortNumber(int64_t aWritten) {
  if (aWritten >= 1 && aWritten <= 65535) return AsWritten(aWritten);
  return {aWritten, Said("strNotAPort")};
}

TReadAs<int64_t> ReadLanguage(int64_t aWritten) {
  const int64_t low = static_cast<int64_t>(static_cast<uint64_t>(aWritten) & 0xFF);
  return {low >= 1 && low <= 5 ? low : 1, {}};
}

bool ReadSwitchSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key, bool aFallback,
                       const TSettingSink& aSink) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return aFallback;
  if (const std::optional<bool> v = ReadSwitch(text)) return *v;
  // A number, as the platform reads a switch: not 0 is on.
  TOperatorText why;
  if (const std::optional<int64_t> n = WholeNumber(text, why)) {
    if (*n != 0 && *n != 1) aSink.ReadAs(IniReading(ini, section, key, text, OnOff(true)));
    return *n != 0;
  }
  aSink.Refused(IniRefusal(ini, section, key, text, NotASwitch(), OnOffSaid(aFallback)));
  return aFallback;
}

int32_t ReadWholeSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                         int32_t aFallback, const TReadWhole& aRead, const TSettingSink& aSink) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return aFallback;
  TOperatorText why;
  const std::optional<int64_t> written = WholeNumber(text, why);
  TReadAs<int64_t> read;
  if (written) {
    read = aRead(*written);
    if (read.Refused.Empty() && (read.Used < std::numeric_limits<int32_t>::min() ||
                                 read.Used > std::numeric_limits<int32_t>::max()))
      read.Refused = Said("strOutOf32Bits");
    why = read.Refused;
  }
  if (!why.Empty()) {
    aSink.Refused(IniRefusal(ini, section, key, text, why, AsIs(SettingNumber(aFallback))));
    return aFallback;
  }
  if (read.Used != *written) aSink.ReadAs(IniReading(ini, section, key, text, SettingNumber(double(read.Used))));
  return static_cast<int32_t>(read.Used);
}

double ReadDecimalSetting(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                          double aFallback, const TReadDecimal& aRead, const TSettingSink& aSink) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return aFallback;
  bool tiny = false;
  const std::optional<double> written = DecimalNumber(text, tiny);
  TOperatorText why = Said(tiny ? "strTooSmallToHold" : "strNotANumber");
  TReadAs<double> read;
  if (written && !tiny) {
    read = aRead(*written);
    why = read.Refused;
    if (why.Empty() && !std::isfinite(read.Used)) why = Said("strTooLargeToHold");
  }
  if (!why.Empty()) {
    aSink.Refused(IniRefusal(ini, section, key, text, why, AsIs(SettingNumber(aFallback))));
    return aFallback;
  }
  if (read.Used != *written) aSink.ReadAs(IniReading(ini, section, key, text, SettingNumber(read.Used)));
  return read.Used;
}

std::string ReadCheckedText(plat::TCustomIniFile& ini, std::string_view section, std::string_view key,
                            std::string_view aFallback, const std::function<TOperatorText(const std::string&)>& aWhy,
                            const TSettingSink& aSink) {
  const std::string text = ini.ReadString(section, key, "");
  if (TrimSetting(text).empty()) return std::string(aFallback);
  const TOperatorText why = aWhy(text);
  if (why.Empty()) return text;
  aSink.Refused(IniRefusal(ini, section, key, text, why, aFallback.empty() ? Said("strNone") : AsIs(std::string(aFallback))));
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
  // Where a value stops meaning anything for a protection but keeping it from acting: a qualifying
  // time beyond an hour holds every discharge, temperature and current alarm back; a guard beyond a
  // day holds every thermal cut-off back; a moving average of more than 100 readings hides a rise
  // of temperature; autoset limits more than 100 % around the mean are never crossed.
  static const std::vector<TSettingRange> table{
      // Seconds a discharge, a recharge, a temperature or current alarm must last to qualify.
      {kProgramSettings, kMinDischargeKey, 0, 3600},
      // Temperature readings in the moving average of a probe.
      {kProgramSettings, "Number of temperatures to average", -2147483648.0, 100},
      // Minutes after a qualified discharge during which no thermal runaway is counted down.
      {"Thermal", "GuardPeriodMinutes", 0, 1440},
      // Days of ohmic values averaged before a cell is classified; 0 classifies each reading, and a
      // negative count none at all.
      {kProgramSettings, "Resistance sensitivity", 0, 2147483647.0},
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

TReadWhole WithinAlarmRange(std::string_view section, std::string_view key, TOperatorText aWhy) {
  const TSettingRange& range = AlarmSettingRange(section, key);
  return [&range, aWhy](int64_t v) {
    if (v < range.Low) return TReadAs<int64_t>{v, Said("strBelowLowest", {AsIs(SettingNumber(range.Low)), aWhy})};
    if (v > range.High) return TReadAs<int64_t>{v, Said("strAboveHighest", {AsIs(SettingNumber(range.High)), aWhy})};
    return TReadAs<int64_t>{v, {}};
  };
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
  const TOperatorText percentWhy = Said("strWhyAutosetPercent");
  const int alarm = ReadWholeSetting(ini, "Autoset", "AlarmPercent", 25,
                                     WithinAlarmRange("Autoset", "AlarmPercent", percentWhy), Sink());
  const int timer = ReadWholeSetting(ini, "Autoset", "TimerPercent", 25,
                                     WithinAlarmRange("Autoset", "TimerPercent", percentWhy), Sink());
  const auto date = [](const std::string& aText) {
    return ParseAutosetDate(aText).value == 0 ? Said("strNotADateTime") : TOperatorText();
  };
  TDateTime last = ParseAutosetDate(ReadCheckedText(ini, "Autoset", "TimerLastRun", "", date, Sink()));
  TDateTime set = ParseAutosetDate(ReadCheckedText(ini, "Autoset", "TimerSet", "", date, Sink()));
  // The list is taken as written; an entry that covers no string is said.
  std::string target = ini.ReadString("Autoset", "TimerTarget", "");
  if (const std::string nothing = TimerTargetNothingCovered(target); !nothing.empty())
    Sink().ReadAs(IniReading(ini, "Autoset", "TimerTarget", target, nothing));
  // Days of history autoset averages: with none, it would set limits from no reading at all.
  int interval = ReadWholeSetting(ini, "Autoset", "TimerInterval", 35, [](int64_t v) {
    return TReadAs<int64_t>{v, v < 1 ? Said("strWhyAutosetDays") : TOperatorText()};
  }, Sink());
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
  int port = ReadWholeSetting(ini, "CentralServer", "Port", 3000, PortNumber, Sink());
  bool remote = ReadSwitchSetting(ini, "CentralServer", "RemoteControl", false, Sink());
  // Not 0 is on.
  bool enabled = ReadSwitchSetting(ini, "CentralServer", "Enabled", false, Sink());
  std::string prefix = ini.ReadString("CentralServer", "Prefix", "QM");
  if (prefix == "NOTSET") prefix = ini.ReadString("AppServer", "Prefix", "QM");
  int limit = ReadWholeSetting(ini, "CentralServer", "QueueLimit", 5000, OutsideGives(1, 100000, 5000), Sink());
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
  bool v = ReadSwitchSetting(ini, "Modbus", "WriteEnabled", false, Sink());
  int connections = ReadWholeSetting(ini, "Modbus", "MaxConnections", 32, OutsideGives(1, 1000, 32), Sink());
  int idle = ReadWholeSetting(ini, "Modbus", "IdleTimeout", 60, OutsideGives(1, 86400, 60), Sink());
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

// A key read as the absolute value of its number, then within its range of the alarm table.
TReadWhole AbsoluteWithinAlarmRange(const char* aSection, const char* aKey, TOperatorText aWhy) {
  const TReadWhole within = WithinAlarmRange(aSection, aKey, std::move(aWhy));
  return [within](int64_t v) { return within(v < 0 ? -v : v); };
}

// A count of a key's unit from a value held in another, rounded, within 0 and the largest whole
// number of 32 bits; `fallback` for a non-number.
int32_t StoredCount(double v, int32_t fallback) {
  if (std::isnan(v)) return fallback;
  return static_cast<int32_t>(std::nearbyint(std::clamp(std::fabs(v), 0.0, 2147483647.0)));
}

// The ripple hysteresis as "%.3f" gives it back, to the millivolt.
double StoredRipple(double v) {
  if (!std::isfinite(v)) return 0;
  return plat::StrToFloat(plat::Format("%.3f", v));
}
}  // namespace

void TDischargeConfig::Read(plat::TCustomIniFile& ini) {
  // MinPeriod := the absolute value, in seconds.
  const int secs = ReadWholeSetting(
      ini, kProgramSettings, kMinDischargeKey, 5,
      AbsoluteWithinAlarmRange(kProgramSettings, kMinDischargeKey, Said("strWhyDischargeDelay")),
      Sink());
  bool show = ReadSwitchSetting(ini, kProgramSettings, "DischargeTimer", false, Sink());
  auto l = WriteLock();
  fMinPeriod = secs * plat::OneSecond;
  fShowTimer = show;
}

void TDischargeConfig::Write(plat::TCustomIniFile& ini) {
  // Whole seconds, a remainder above 500 ms counting as one more, within what the reader takes.
  const double ms = std::fabs(MinPeriod()) * plat::MSecsPerDay;
  const double high = AlarmSettingRange(kProgramSettings, kMinDischargeKey).High;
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
  // Hysteresis := the absolute value, in tenths of a degree.
  const int tenths = ReadWholeSetting(ini, kProgramSettings, kTempHysteresisKey, 7,
                                      [](int64_t v) { return AsWritten(v < 0 ? -v : v); }, Sink());
  bool inC = ReadSwitchSetting(ini, kProgramSettings, kDisplayInCKey, true, Sink());
  {
    auto l = WriteLock();
    fHysteresis = static_cast<float>(tenths / 10.0);
    fDisplayInC = inC;
  }
  DisplayInCelsius = inC;
}

void TTemperatureConfig::Write(plat::TCustomIniFile& ini) {
  ini.WriteInteger(kProgramSettings, kTempHysteresisKey, StoredCount(Hysteresis() * 10.0, 7));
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
  // Hours to the nearest whole one; below 1 or above 24 gives 12.
  const double interval = ReadDecimalSetting(ini, "Thermal", "Interval", 12, [](double v) {
    const double hours = std::nearbyint(v);
    return TReadAs<double>{hours < 1 || hours > 24 ? 12.0 : hours, {}};
  }, Sink());
  // GuardPeriod := the absolute value, in minutes.
  const int guard = ReadWholeSetting(
      ini, "Thermal", "GuardPeriodMinutes", 60,
      AbsoluteWithinAlarmRange("Thermal", "GuardPeriodMinutes", Said("strWhyThermalGuard")),
      Sink());
  auto l = WriteLock();
  fInterval = static_cast<int>(interval);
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
  const double ripple = StoredRipple(ReadDecimalSetting(ini, kProgramSettings, kRippleHysteresisKey, 0,
                                                        [](double v) { return TReadAs<double>{v, {}}; }, Sink()));
  // -1 keeps every daily file, 0 keeps none.
  int days = ReadWholeSetting(ini, kProgramSettings, "Days of daily data to keep", 30, AsWritten, Sink());
  // Read at every read; an invalid text is no override, logged as an error on the first read.
  const std::string mode = ini.ReadString(kProgramSettings, "Ohmic mode", "");
  const int freq = ParseOhmicMode(mode);
  if (!mode.empty() && freq == -1) Sink().ReadAs(IniReading(ini, kProgramSettings, "Ohmic mode", mode, "no override"));
  const int zavg = ReadWholeSetting(ini, kProgramSettings, "Resistance sensitivity", 0,
                                    WithinAlarmRange(kProgramSettings, "Resistance sensitivity", Said("strWhyOhmicDays")),
                                    Sink());
  bool reverse = ReadSwitchSetting(ini, kProgramSettings, "Reverse current", false, Sink());
  // The low byte: 1 English, 2 French, 3 Chinese, 4 Korean, 5 Japanese, any other English.
  int language = ReadWholeSetting(ini, kProgramSettings, "Language", 1, ReadLanguage, Sink());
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
  if (first && !mode.empty()) {
    if (freq != -1)
      Log("INI File: Ohmic mode override detected: %s", mode);
    else
      Log("Error: INI File: Invalid ohmic mode specified: %s", mode);
  }
}

void TQMGeneralConfig::Write(plat::TCustomIniFile& ini) {
  ini.WriteString(kProgramSettings, kRippleHysteresisKey, plat::Format("%.3f", StoredRipple(RippleHysteresis())));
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
  // and a wait of more than a minute (two for an ohmic reading) holds the scan back past sense.
  const auto wait = [](int64_t aHigh, bool aNoOverride) {
    return [aHigh, aNoOverride](int64_t v) {
      if (aNoOverride && v == -1) return AsWritten(v);
      const TOperatorText lowest = aNoOverride ? Said("strMinusOneOrOne") : AsIs("1");
      if (v < 1) return TReadAs<int64_t>{v, Said("strWaitTooShort", {lowest, AsIs(std::to_string(aHigh))})};
      if (v > aHigh) return TReadAs<int64_t>{v, Said("strWaitTooLong", {lowest, AsIs(std::to_string(aHigh))})};
      return AsWritten(v);
    };
  };
  int ila = ReadWholeSetting(ini, "Timeouts", "ILA", 500, wait(kMaxTimeoutMs, false), Sink());
  int rzd = ReadWholeSetting(ini, "Timeouts", "RZD", -1, wait(kMaxOhmicTimeoutMs, true), Sink());
  int def = ReadWholeSetting(ini, "Timeouts", "Default", 2000, wait(kMaxTimeoutMs, false), Sink());
  int sua = ReadWholeSetting(ini, "Timeouts", "SUA", 2000, wait(kMaxTimeoutMs, false), Sink());
  // Seconds between ohmic polls of ATEX units: below 120 gives 120; more than a day would read
  // their ohmic values less than once a day.
  int atex = ReadWholeSetting(ini, "Timeouts", "AtexDelay", 120, [](int64_t v) {
    if (v > 86400)
      return TReadAs<int64_t>{v, Said("strWhyAtexDelay")};
    return AsWritten(v < 120 ? 120 : v);
  }, Sink());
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
    raw->OnSetting = Sink();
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
  // A file the reader cannot take (neither 8-bit text nor UTF-16, or not readable at all): every key
  // takes its default, which the start says, and nothing writes over the file.
  if (const std::string why = ini.Unreadable(); !why.empty()) {
    TSettingRefusal r;
    r.File = fFileName;
    r.Text = why;
    r.Said = Said("strSettingsFileUnreadable", {AsIs(fFileName.string())});
    r.Line = r.Said.English() + " (" + why + ")";
    AddRefusal(r);
  }
  // Exactly one of the four names, in this case; any other text is notice.
  const std::string level = ini.ReadString(kProgramSettings, "LogLevel", "");
  const TQMLogConfig::TLevel logLevel = TQMLogConfigNames::GetLevel(level);
  if (!TrimSetting(level).empty() && TQMLogConfigNames::GetName(logLevel) != level)
    AddReading(IniReading(ini, kProgramSettings, "LogLevel", level, TQMLogConfigNames::GetName(logLevel)));
  bool themes = ReadSwitchSetting(ini, kProgramSettings, "UseThemes", false, Sink());
  std::string theme = ini.ReadString(kProgramSettings, "Theme", "Slate Classico");
  bool utf8 = ReadSwitchSetting(ini, kProgramSettings, "UTF8", false, Sink());
  {
    std::unique_lock l(fLock);
    fLogLevel = logLevel;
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

std::vector<TSettingReading> TQMConfig::Readings() const {
  std::shared_lock l(fLock);
  return fReadings;
}

void TQMConfig::AddReading(const TSettingReading& aReading) {
  std::unique_lock l(fLock);
  if (std::find(fReadings.begin(), fReadings.end(), aReading) == fReadings.end()) fReadings.push_back(aReading);
}

TSettingSink TQMConfig::Sink() {
  return TSettingSink{[this](const TSettingRefusal& aRefusal) { AddRefusal(aRefusal); },
                      [this](const TSettingReading& aReading) { AddReading(aReading); }};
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
