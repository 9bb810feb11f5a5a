/*
 * Turns the tags of a page template into HTML. HandleTag reads the element numbers from a tag's
 * parameters, fetches an element's value through Value under the model's read guard and puts it
 * into the wrapper its ContentType names; summary tags build whole tables instead. Table takes a
 * row template from a file or generates one, expands it once for the headings and once for each
 * element, and sends the tags of the data rows back through HandleTag. An empty string stands for
 * a value that is unknown or does not apply.
 */
#include "net/qmHTTPPageProducer.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/base/ControlUnit.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "core/files/HistoryLinksCache.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/net/HttpMessages.h"

namespace {

const char* const kCrLf = "\r\n";

// The English text goes in as the default and GetLangText writes the active language's text over
// it. The result is inserted into the page without escaping, so language texts may carry markup
// and must be valid HTML.
std::string PageText(std::string_view key, std::string english) {
  GetLangText(key, false, english);
  return english;
}

// The whole text must be a number: "3" gives 3, while an absent value, "3x", " 3" or a number too
// large for int gives -1. A minus sign is accepted, so the result can also be below -1.
int IntParam(const plat::TTagParams& params, std::string_view name) {
  const std::string text = params.Value(name);
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return (ec == std::errc() && end == text.data() + text.size() && !text.empty()) ? value : -1;
}

// Returns finished HTML. Callers insert it as it is; passing it through Html would show the markup
// as text.
std::string AlarmText(bool alarmed) {
  return alarmed ? "<SPAN STYLE=\"BACKGROUND-COLOR: #ff0000\">" + PageText("IDS_9004", "Alarmed") + "</SPAN>"
                 : PageText("IDS_9005", "OK");
}

// The digit count becomes part of the format: 1 makes "%.1f", so 12.34 is shown as 12.3.
std::string Fixed(double value, int digits) {
  return plat::Format("%." + std::to_string(digits) + "f", value);
}

// A limit: the number in its format, or "Not set" for 0 (a limit of 0 is no limit).
std::string LimitForm(double value, int digits) {
  // The test is on the exact value, before rounding: 0.0004 with three digits is shown as 0.000,
  // not as "Not set".
  return value != 0 ? Fixed(value, digits) : PageText("httpValueNotSet", "Not set");
}

// The date in the active language's order and the time of day.
std::string DateAndTime(TDateTime t) {
  // The translated text is itself a date format, so a language file must supply a pattern here,
  // not words. The time part is the same in all languages.
  return plat::FormatDateTime(PageText("IDS_9000", "mm-dd-yyyy") + " hh:nn:ss", t);
}

struct TWrap {
  const char* name;
  const char* before;
  const char* after;
};
// The names are the ContentType values a template may use. The First entries open the table row
// and the Last entries close it, so a template row needs one of each to come out balanced.
constexpr TWrap kWraps[] = {
    {"FirstTableRowData", "<TR><TD ALIGN=CENTER>", "</TD>"},
    {"TableRowData", "<TD ALIGN=CENTER>", "</TD>"},
    {"LastTableRowData", "<TD ALIGN=CENTER>", "</TD></TR>"},
    {"FirstTableRowHeader", "<TR><TH>", "</TH>"},
    {"TableRowHeader", "<TH>", "</TH>"},
    {"LastTableRowHeader", "<TH>", "</TH></TR>"},
};

// Null means that the value stands without a wrapper; an absent or misspelt ContentType ends up
// here as well.
const TWrap* WrapOf(std::string_view contentType) {
  for (const auto& w : kWraps)
    if (contentType == w.name) return &w;
  return nullptr;
}

// One column of a generated row: the DataType that Value is asked for and the language key of its
// heading.
struct TColumn {
  const char* dataType;
  const char* key;
};

// The columns Table uses when there is no template file for the tag. Their order is the order on
// the page, and Table gives the first and last entries the wrappers that open and close the row,
// so entries can be added or moved without further changes. Any tag not tested for gets the
// temperature probe columns.
std::vector<TColumn> ColumnsOf(std::string_view tag) {
  if (tag == "BatteryInfo")
    return {{"LinkedItemName", "IDS_9014"}, {"IsVoltAlarmed", "IDS_9011"}, {"IsCurrAlarmed", "IDS_9009"},
            {"IsTempAlarmed", "IDS_9010"},  {"IsResiAlarmed", "IDS_9012"}, {"LastVoltage", "IDS_9018"},
            {"LastCurrent", "IDS_9015"}};
  if (tag == "StringInfo")
    return {{"LinkedItemName", "IDS_9019"},  {"IsVoltAlarmed", "IDS_9011"},
            {"IsCurrAlarmed", "IDS_9009"},   {"IsTempAlarmed", "IDS_9010"},
            {"IsResiAlarmed", "IDS_9012"},   {"LastCurrent", "IDS_9020"},
            {"StringRippleValue", "colTitleRipple"}, {"StringRippleHLimit", "colTitleRippleHLimit"},
            {"LastVoltage", "IDS_9021"},     {"StringVLimitLow", "httpStringLVCol"},
            {"StringVLimitHigh", "httpStringHVCol"}};
  if (tag == "CellInfo")
    return {{"ItemName", "IDS_9019"},       {"IsVoltAlarmed", "IDS_9022"},  {"IsResiAlarmed", "IDS_9023"},
            {"IsTempAlarmed", "lblTInitial"}, {"LastVoltage", "IDS_9024"},  {"LowVAlarm", "IDS_9025"},
            {"HighVAlarm", "IDS_9026"},     {"LastResistance", "IDS_9027"}, {"LowZAlarm", "IDS_9028"},
            {"HighZAlarm", "IDS_9029"},     {"LastTemperature", "IDS_9010"}, {"LowTAlarm", "IDS_9032"},
            {"HighTAlarm", "IDS_9033"}};
  return {{"ItemName", "IDS_9019"},
          {"IsAlarmed", "IDS_9007"},
          {"LastTemperature", "IDS_9031"},
          {"LowTAlarm", "IDS_9032"},
          {"HighTAlarm", "IDS_9033"}};
}

// The English headings of the column keys, for a program without its language file.
std::string HeadingText(const std::string& key) {
  static const std::pair<const char*, const char*> english[] = {
      {"IDS_9014", "Battery Name"}, {"IDS_9011", "Voltage"}, {"IDS_9009", "Current"},
      {"IDS_9010", "Temperature"}, {"IDS_9012", "Ohmic-value"}, {"IDS_9018", "Battery Volts"},
      {"IDS_9015", "Battery Amps"}, {"IDS_9019", "Name"}, {"IDS_9020", "String current (A)"},
      {"colTitleRipple", "Ripple voltage (V)"}, {"colTitleRippleHLimit", "High limit (V)"},
      {"IDS_9021", "String voltage (V)"}, {"httpStringLVCol", "Low string V limit"},
      {"httpStringHVCol", "High string V limit"}, {"IDS_9022", "V"}, {"IDS_9023", "R"}, {"lblTInitial", "T"},
      {"IDS_9024", "Volt reading"}, {"IDS_9025", "Low V limit"}, {"IDS_9026", "High V limit"},
      {"IDS_9027", "Ri reading"}, {"IDS_9028", "Low Ri limit"}, {"IDS_9029", "High Ri limit"},
      {"IDS_9032", "Low limit"}, {"IDS_9033", "High limit"}, {"IDS_9007", "Alarm Status"},
      {"IDS_9031", "Temperature reading"}};
  // The English heading is only the default; PageText still lets a translation replace it.
  for (const auto& [k, e] : english)
    if (key == k) return PageText(key, e);
  // A key without an English heading is shown as its own name, which is also what happens to a
  // heading written out in a template file.
  return PageText(key, key);
}

std::string Html(std::string_view text) { return plat::net::HtmlEscape(text); }

// Values of SystemInfo that stand without a wrapper whatever the tag's ContentType.
bool Unwrapped(std::string_view tag, std::string_view dataType) {
  return tag == "SystemInfo" && (dataType == "MinimumVoltageNow" || dataType == "MaximumVoltageNow" ||
                                 dataType == "MinimumCurrentNow" || dataType == "MaximumCurrentNow");
}

// Summary tables of a table entry template would produce themselves again without end; a table
// inside a table entry gives nothing.
thread_local int tTableDepth = 0;

}  // namespace

// The positions of the elements a tag refers to, counted from 0 within their parent. Cell, probe
// and clamp positions count within the string, and the string's within its battery. -1 means that
// the tag names none.
struct TqmTagValues::TIndices {
  int Battery = -1, String = -1, Cell = -1, Temperature = -1, Current = -1;
};

// The system pointer and the callbacks are used at the time a tag is expanded, so what they refer
// to must still exist then.
TqmTagValues::TqmTagValues(TqmTagValueSetup aSetup) : fSetup(std::move(aSetup)) {}

// A clock in the setup replaces the real one for the times shown on a page. Display and
// ControllerState follow the same pattern: without a callback the current stays unchanged and the
// controller state is a default one.
TDateTime TqmTagValues::Now() const { return fSetup.Clock ? fSetup.Clock() : plat::Now(); }

double TqmTagValues::Display(double aCurrent) const {
  return fSetup.DisplayCurrent ? fSetup.DisplayCurrent(aCurrent) : aCurrent;
}

TqmControllerState TqmTagValues::ControllerState() const {
  return fSetup.Controller ? fSetup.Controller() : TqmControllerState();
}

// The builder runs only while the cache holds no text. Its result then serves later pages until
// the cache is cleared or set, so a history file created in the meantime does not appear before
// that.
std::string TqmTagValues::HistoryFileLinks() const {
  return THistoryLinksCache::GetOrBuild([this]() -> std::string {
    // This empty answer is stored as well, as is the one below for a missing file; neither is
    // looked up again until the cache is cleared.
    if (!fSetup.HistoryFile) return {};
    TDateTime day = Now();
    int year = std::stoi(plat::FormatDateTime("yyyy", day));
    std::error_code ec;
    // The file of the current year decides whether there is a history line at all: older files
    // alone give an empty text.
    if (!std::filesystem::exists(fSetup.HistoryFile(year), ec)) return {};
    std::string links = "History : ";
    // Stops at the first year without a file, so files that lie behind a gap get no link.
    while (year > 0 && std::filesystem::exists(fSetup.HistoryFile(year), ec)) {
      links += "<A HREF=\"/History/" + std::to_string(year) + "\">" + std::to_string(year) + "</A> ";
      day = day - 365.25;
      year = std::stoi(plat::FormatDateTime("yyyy", day));
    }
    return links;
  });
}

// Value has already made sure that there is a system and, through HandleTag, that the read guard
// is held. The values that need only the model or the two text callbacks come first, so they are
// answered without asking for the controller's state.
std::string TqmTagValues::SystemValue(const std::string& d) const {
  const TQMSystem* system = fSetup.System;
  if (d == "ItemName") return Html(system->Name());
  if (d == "LinkedItemName") return "<A HREF=\"/System\"> " + Html(system->Name()) + "</A>";
  // The operation text is inserted as markup, whereas the status text is escaped as plain text, so
  // the two callbacks must return different things.
  if (d == "OperationStatus") return fSetup.OperationText ? fSetup.OperationText() : std::string();
  if (d == "SystemStatus") return fSetup.StatusText ? Html(fSetup.StatusText()) : std::string();
  if (d == "MinimumVoltageNow") return Fixed(system->MinBatteryVoltage(), 1);
  if (d == "MaximumVoltageNow") return Fixed(system->MaxBatteryVoltage(), 1);
  if (d == "MinimumCurrentNow") return Fixed(Display(system->MinBatteryCurrent()), 1);
  if (d == "MaximumCurrentNow") return Fixed(Display(system->MaxBatteryCurrent()), 1);
  // Taken once, so that the moments compared below, such as a save and the scan's start, come from
  // the same state.
  const TqmControllerState c = ControllerState();
  if (d == "IsAlarmed") return AlarmText(c.BmsAlarmed);
  if (d == "IsCurrAlarmed") return AlarmText(c.BmsIAlarmed);
  if (d == "IsTempAlarmed") return AlarmText(c.BmsTAlarmed);
  if (d == "IsVoltAlarmed") return AlarmText(c.BmsVAlarmed);
  if (d == "IsResiAlarmed") return AlarmText(c.BmsZAlarmed);
  if (d == "LastDischargeTime") {
    // A discharge saved before the present scan started is not reported. The comparison uses
    // ticks; the local time serves only for display.
    if (!c.LastDischargeSaveTick.HappenedSince(c.ScanStartTick)) return PageText("IDS_9001", "Unknown");
    // Only the file's name goes into the link: "data/run1.csv" becomes "/ServeFile/run1.csv", and
    // the folder stays out of the page.
    const std::string file = std::filesystem::path(c.LastDischargeFileName).filename().string();
    return "<A HREF=\"/ServeFile/" + Html(file) + "\" target=\"_blank\">" + DateAndTime(c.LastDischargeSaveTime) +
           "</A>";
  }
  // The length is a fraction of a day: 0.0625 is shown as 01:30:00. Zero stands for no discharge
  // and gives nothing.
  if (d == "LastDischargeDuration")
    return c.LastDischargeDuration > 0 ? plat::FormatDateTime("hh:nn:ss", TDateTime(c.LastDischargeDuration))
                                       : std::string();
  if (d == "LastVoltageScanTime")
    return c.LastVScanTick.HappenedSince(c.ScanStartTick) ? plat::FormatDateTime("hh:nn am/pm", c.LastVScan)
                                                          : std::string();
  if (d == "NextVoltageScanTime")
    return c.NextVScanTick.HappenedSince(c.ScanStartTick) ? plat::FormatDateTime("hh:nn am/pm", c.NextVScanTime)
                                                          : std::string();
  // The difference is in days, so 0.25 is shown as 06:00. A scan already due gives nothing, and
  // neither does one a day or more away, because the hours and minutes format has no place for
  // days.
  if (d == "TimeToNextVoltageScan") {
    const double left = c.NextVScanTime.value - Now().value;
    return left > 0 && left < 1 ? plat::FormatDateTime("hh:nn", TDateTime(left)) : std::string();
  }
  if (d == "SystemStopTime")
    return c.ScanStopTime.value > 0 ? DateAndTime(c.ScanStopTime)
                                    : PageText("IDS_9002", "No scan since program restart");
  return {};
}

// The caller must hold the model's read guard, since the pointers to batteries, strings and cells
// are used up to the return. The tests go down the structure level by level, and a missing level
// or an unknown DataType gives an empty string.
std::string TqmTagValues::Value(const std::string& aTag, const std::string& d, const TIndices& at) const {
  const TQMSystem* system = fSetup.System;
  // These come before the test for a system because the clock and history values can be shown
  // without one.
  if (aTag == "GeneralInfo") {
    const TDateTime now = Now();
    if (d == "TimeHHMM") return plat::FormatDateTime("hh:nn", now);
    if (d == "TimeHHMMSS") return plat::FormatDateTime("hh:nn:ss", now);
    if (d == "DateMMDDYYYY") return plat::FormatDateTime("mm-dd-yyyy", now);
    if (d == "DateDDMMYYYY") return plat::FormatDateTime("dd-mm-yyyy hh:nn:ss", now);
    if (d == "DateYYYYMMDD") return plat::FormatDateTime("yyyymmdd", now);
    if (d == "DateTimeFull") return plat::FormatDateTime("mm-dd-yyyy hh:nn:ss", now);
    if (d == "HistoryFileLinks") return HistoryFileLinks();
    if (d == "LinkedItemName" && system) {
      std::string map = "<A HREF=\"/System\"> " + Html(system->Name()) + "</A>&nbsp;&nbsp;";
      // Builds the site map: a line for each battery, followed by links to its strings. The links
      // carry list positions, as in /Battery0/String2 for the third string of the first battery,
      // so they point elsewhere once the order of the model changes.
      for (int i = 0; i < system->Batteries().Count(); ++i) {
        const TBattery* battery = system->Batteries().Items(i);
        map += "<BR><A HREF=\"/Battery" + std::to_string(i) + "\">" + Html(battery->battery_name()) +
               "</A>&nbsp;&nbsp;";
        for (int j = 0; j < battery->StringCount(); ++j)
          map += "<A HREF=\"/Battery" + std::to_string(i) + "/String" + std::to_string(j) + "\">" +
                 Html(battery->Strings(j)->string_user_name()) + "</A> <WBR>";
      }
      return map;
    }
    return {};
  }
  if (!system) return {};
  if (aTag == "SystemInfo") return SystemValue(d);
  // A tag without a BatteryID has -1 here and must not reach Items. From this point on, all tags
  // need a battery.
  const TBattery* battery = at.Battery >= 0 ? system->Batteries().Items(at.Battery) : nullptr;
  if (!battery) return {};
  const std::string b = std::to_string(at.Battery);
  if (aTag == "BatteryInfo") {
    if (d == "ItemName") return Html(battery->battery_name());
    if (d == "LinkedItemName") return "<A HREF=\"Battery" + b + "\">" + Html(battery->battery_name()) + "</A>";
    if (d == "IsAlarmed") return AlarmText(battery->isAlarmed());
    if (d == "IsCurrAlarmed") return AlarmText(battery->isIAlarmed());
    if (d == "IsTempAlarmed") return AlarmText(battery->isTAlarmed());
    if (d == "IsVoltAlarmed") return AlarmText(battery->isVAlarmed());
    if (d == "IsResiAlarmed") return AlarmText(battery->isZAlarmed());
    if (d == "LastVoltage") return Fixed(battery->battery_Voltage(), 1);
    if (d == "LastCurrent") return Fixed(battery->DisplayCurrent(), 0);
    if (d == "LastDischargeTime") {
      const plat::TMoment saved = battery->LastDischargeSaveAt();
      // As for the system, a discharge from before the present scan's start is left out, but here
      // the field stays empty instead of saying "Unknown".
      return saved.Tick().HappenedSince(ControllerState().ScanStartTick) ? DateAndTime(saved.Local()) : std::string();
    }
    if (d == "LastDischargeDuration") {
      const double length = battery->LastDischargeLength();
      return length > 0 ? plat::FormatDateTime("hh:nn:ss", TDateTime(length)) : std::string();
    }
    return {};
  }
  // The string number is checked against this battery's own count, so a number that is valid in
  // one battery can give nothing in another. The tags below all describe a string or a part of
  // one.
  const TBattery_string* string =
      at.String >= 0 && at.String < battery->StringCount() ? battery->Strings(at.String) : nullptr;
  if (!string) return {};
  if (aTag == "StringInfo") {
    if (d == "ItemName") return Html(string->string_user_name());
    if (d == "LinkedItemName")
      return "<A HREF=\"Battery" + b + "/String" + std::to_string(at.String) + "\">" +
             Html(string->string_user_name()) + "</A>";
    if (d == "IsAlarmed") return AlarmText(string->isAlarmed());
    if (d == "IsCurrAlarmed") return AlarmText(string->isIAlarmed());
    if (d == "IsTempAlarmed") return AlarmText(string->IsTAlarmed());
    if (d == "IsVoltAlarmed") return AlarmText(string->VAlarmed());
    if (d == "IsResiAlarmed") return AlarmText(string->isZAlarmed());
    // A string that cannot measure ripple shows "N/A", so its stored value is not taken for a
    // reading.
    if (d == "StringRippleValue")
      return string->CanMeasure(dcmOptRipple) ? TDCM::FormatRippleForDisplay(false, string->Ripple().Value())
                                              : PageText("webColNotAttached", "N/A");
    if (d == "StringRippleHLimit") return LimitForm(string->Ripple().HighLimit(), 3);
    if (d == "StringVLimitHigh") return LimitForm(string->StringVoltageAlarm().HighLimit(), 1);
    if (d == "StringVLimitLow") return LimitForm(string->StringVoltageAlarm().LowLimit(), 1);
    if (d == "LastVoltage") {
      const std::string volts = Fixed(string->voltage(), 1);
      // Any alarm state other than adNone gives the reading a red background; the figure itself
      // stays the same.
      return string->StringVoltageAlarm().State != adNone
                 ? "<SPAN STYLE=\"BACKGROUND-COLOR: #ff0000\">" + volts + "</SPAN>"
                 : volts;
    }
    if (d == "LastCurrent") return LimitForm(string->DisplayCurrent(), 1);
    if (d == "LowIAlarm") return LimitForm(string->FormatDisplayCurrent(string->LC_limit()), 2);
    if (d == "HighIAlarm") return LimitForm(string->FormatDisplayCurrent(string->HC_limit()), 2);
    if (d == "LowTAlarm") return LimitForm(string->LT_limit(), 1);
    if (d == "HighTAlarm") return LimitForm(string->HT_limit(), 1);
    return {};
  }
  if (aTag == "CellInfo") {
    // An out-of-range cell number gives an empty value, as it does for the probes and clamps
    // below.
    const TCell_panel* cell = at.Cell >= 0 && at.Cell < string->CellCount() ? string->GetCells(at.Cell) : nullptr;
    if (!cell) return {};
    if (d == "ItemName") return Html(cell->cell_label());
    if (d == "IsAlarmed") return AlarmText(cell->isAlarmed());
    if (d == "IsVoltAlarmed") return AlarmText(cell->isVAlarmed());
    if (d == "IsResiAlarmed") return AlarmText(cell->isZAlarmed());
    if (d == "IsTempAlarmed") return AlarmText(cell->isTAlarmed());
    if (d == "LastVoltage") return TDCM::FormatVoltage(cell->Voltage());
    if (d == "LastResistance") return TDCM::FormatOhmic(cell->OhmicValue());
    if (d == "LowVAlarm") return LimitForm(cell->LV_limit(), 3);
    if (d == "HighVAlarm") return LimitForm(cell->HV_limit(), 3);
    if (d == "LowZAlarm") return LimitForm(cell->LZ_limit(), 3);
    if (d == "HighZAlarm") return LimitForm(cell->HZ_limit(), 3);
    if (d == "LastTemperature") return TDCM::FormatTemperature(true, false, cell->Temperature());
    // The limits are kept in Celsius with 0 for "not set": the test is made before converting,
    // so an unset limit never shows as 32.0 on a Fahrenheit display.
    if (d == "LowTAlarm" || d == "HighTAlarm") {
      const double limit = d == "LowTAlarm" ? cell->LT_Limit() : cell->HT_Limit();
      return limit != 0 ? plat::Format(TDCM::GetTemperatureFormatter(false), ToDisplayTemperature(limit))
                        : PageText("httpValueNotSet", "Not set");
    }
    return {};
  }
  if (aTag == "TemperatureInfo") {
    const Ttemp_probe* probe = at.Temperature >= 0 && at.Temperature < string->TemperatureCount()
                                   ? string->GetTemperatureProbes(at.Temperature)
                                   : nullptr;
    if (!probe) return {};
    if (d == "ItemName") {
      const std::string label = probe->caption();
      // The fallback is a page text and goes in as it is, while a label from the model has to be
      // escaped.
      return label.empty() ? PageText("IDS_9003", "Unnamed") : Html(label);
    }
    if (d == "IsAlarmed") return AlarmText(probe->isAlarmed());
    if (d == "LastTemperature") return Fixed(ToDisplayTemperature(probe->reading()), 1);
    if (d == "LowTAlarm" || d == "HighTAlarm") {
      // As with the cells, zero is tested before the conversion to the display unit.
      const double limit = d == "LowTAlarm" ? probe->LowLimit() : probe->HighLimit();
      return limit != 0 ? Fixed(ToDisplayTemperature(limit), 1) : PageText("httpValueNotSet", "Not set");
    }
    return {};
  }
  if (aTag == "CurrentInfo") {
    const TCurrent_clamp* clamp =
        at.Current >= 0 && at.Current < string->CurrentCount() ? string->GetCurrentClamps(at.Current) : nullptr;
    if (!clamp) return {};
    if (d == "ItemName") return Html(clamp->caption());
    // The alarm state and the two limits are those of the whole string, so its clamps all show the
    // same ones. Only the name and the reading depend on CurrentID.
    if (d == "IsAlarmed") return AlarmText(string->isIAlarmed());
    if (d == "LastCurrent") return Fixed(string->GetDisplayCurrent(at.Current), 1);
    if (d == "LowIAlarm") return LimitForm(string->FormatDisplayCurrent(string->LC_limit()), 1);
    if (d == "HighIAlarm") return LimitForm(string->FormatDisplayCurrent(string->HC_limit()), 1);
    return {};
  }
  return {};
}

// Row 0 of the grid holds the column titles; ConfigRows supplies the rest. Both give nothing when
// no grid is available.
std::string TqmTagValues::ConfigHeaderRow() const {
  const TQMDataGrid* grid = fSetup.OnGetConfigGrid ? fSetup.OnGetConfigGrid() : nullptr;
  if (!grid) return {};
  // Held until the return, so that the column count and the cells read with it belong to the same
  // state of the grid.
  auto lock = grid->Lock();
  std::string row = "<TR>";
  for (int c = 0; c < grid->GetColCount(); ++c) row += "<TH>" + Html(grid->GetCells(c, 0)) + "</TH>";
  return row + "</TR>";
}

std::string TqmTagValues::ConfigRows() const {
  const TQMDataGrid* grid = fSetup.OnGetConfigGrid ? fSetup.OnGetConfigGrid() : nullptr;
  if (!grid) return {};
  auto lock = grid->Lock();
  std::string rows;
  // Starts at 1 because row 0 is already given by ConfigHeaderRow.
  for (int r = 1; r < grid->GetRowCount(); ++r) {
    rows += "<TR>";
    for (int c = 0; c < grid->GetColCount(); ++c) {
      const std::string text = grid->GetCells(c, r);
      // An empty cell gets a non-breaking space, so that it still has content and browsers draw it
      // like its neighbours.
      rows += text.empty() ? "<TD ALIGN=CENTER>&nbsp;</TD>" : "<TD ALIGN=CENTER>" + Html(text) + "</TD>";
    }
    rows += "</TR>";
  }
  return rows;
}

// Decides for both the title and the summary, so that they appear together. It takes no guard
// itself: the caller must hold one. A disconnected string is enough on its own, whatever the
// thermal state.
bool TqmTagValues::ThermalCondition() const {
  const TQMSystem* system = fSetup.System;
  return system && (system->ThermalState() > trDetected || system->GetDisconnectedStringCount(0) > 0);
}

std::string TqmTagValues::ThermalTitle() const {
  // Taken before the condition is tested, because the test reads the model.
  TModelReadGuard guard;
  if (!ThermalCondition()) return {};
  return plat::Format("<h2 style=\"color:red\">%s</h2>",
                      PageText("httpTitleThermalRunawayTable", "Thermal Runaway Conditions Detected")) +
         kCrLf;
}

std::string TqmTagValues::ThermalSummary() const {
  // Covers the test and the loop together: a string cannot change between the decision to show the
  // table and the writing of its rows.
  TModelReadGuard guard;
  if (!ThermalCondition()) return {};
  const bool scanning = ControllerState().Scanning;
  std::string lines = std::string("<table border style=\"margin-bottom:10px\">") + kCrLf;
  const TQMSystem* system = fSetup.System;
  for (int b = 0; b < system->Batteries().Count(); ++b) {
    const TBattery* battery = system->Batteries().Items(b);
    for (int s = 0; s < battery->StringCount(); ++s) {
      const TBattery_string* string = battery->Strings(s);
      // A disconnected string is listed whatever its thermal state; a connected one only at
      // trWarn.
      if (!string->Disconnected() && string->ThermalState() != trWarn) continue;
      lines += plat::Format("<tr><td STYLE=\"background-color:red;color:white;\">%s</td></tr>",
                            Html(string->GetThermalStateText(scanning))) +
               kCrLf;
    }
  }
  return lines + "</table>" + kCrLf;
}

// A table for one string with its voltage and, where it can be measured, its ripple. A battery or
// string that cannot be found gives an empty text, not an empty table.
std::string TqmTagValues::StringVoltageTable(int aBattery, int aString) const {
  TModelReadGuard guard;
  const TQMSystem* system = fSetup.System;
  const TBattery* battery = system && aBattery >= 0 ? system->Batteries().Items(aBattery) : nullptr;
  const TBattery_string* string =
      battery && aString >= 0 && aString < battery->StringCount() ? battery->Strings(aString) : nullptr;
  if (!string) return {};
  // Builds one table row, with the first value left as it is and the others centred. The values
  // are inserted without escaping, so they must already be HTML, as the output of AlarmText is.
  auto row = [](const std::vector<std::string>& values) {
    std::string text = "<tr>";
    for (size_t i = 0; i < values.size(); ++i)
      text = plat::Format("%s<td %s>%s</td>", text, std::string(i == 0 ? "" : "align=center"), values[i]);
    return text + "</tr>" + kCrLf;
  };
  std::string lines = std::string("<table border style=\"margin-bottom:10px\">") + kCrLf;
  lines += plat::Format("<tr><th>%s</th><th>%s</th><th>%s</th><th>%s</th><th>%s</th></tr>", PageText("IDS_9019", "Name"),
                        PageText("IDS_9007", "Alarm Status"), PageText("webColValue", "Value"), PageText("IDS_9032", "Low limit"),
                        PageText("IDS_9033", "High limit")) +
           kCrLf;
  const TAlarmSetting& volts = string->StringVoltageAlarm();
  lines += row({PageText("IDS_9021", "String voltage (V)"), AlarmText(volts.Alarmed()),
                TDCM::FormatStringVoltage(string->voltage()), LimitForm(volts.LowLimit(), 1),
                LimitForm(volts.HighLimit(), 1)});
  // The ripple row appears only for a string that can measure it. Its low limit column says "N/A",
  // since only a high limit is shown for ripple.
  if (string->CanMeasure(dcmOptRipple)) {
    const TAlarmable& ripple = string->Ripple();
    lines += row({PageText("colTitleRipple", "Ripple voltage (V)"), AlarmText(ripple.InAlarm()),
                  TDCM::FormatRippleForDisplay(false, ripple.Value()), PageText("webColNotAttached", "N/A"),
                  LimitForm(ripple.HighLimit(), 3)});
  }
  return lines + "</table>" + kCrLf;
}

// aTag selects the columns and the elements to list, and aFile names the row template. An aBattery
// of -2 asks for the strings of all batteries; -1 means that no battery is given.
std::string TqmTagValues::Table(const char* aTag, const char* aFile, int aBattery, int aString) const {
  if (tTableDepth > 0) return {};
  ++tTableDepth;
  // The destructor lowers the depth again on every way out, including an exception. Without that,
  // the thread would give empty tables from then on.
  struct TDepth {
    ~TDepth() { --tTableDepth; }
  } depth;
  std::string entry;
  std::error_code ec;
  const auto file = fSetup.WorkingFolder / aFile;
  // The template file is read anew for each table, so an edited file takes effect with the next
  // page. With no working folder or no such file, the row is generated from ColumnsOf.
  if (!fSetup.WorkingFolder.empty() && std::filesystem::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    entry.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    const auto columns = ColumnsOf(aTag);
    for (size_t i = 0; i < columns.size(); ++i) {
      // The position decides the wrapper: of the seven BatteryInfo columns, number 0 opens the
      // row, number 6 closes it and those between are plain cells.
      const char* type = i == 0 ? "FirstTableRowData" : i + 1 == columns.size() ? "LastTableRowData" : "TableRowData";
      // The generated row has the same form as a template file, with the heading's key in
      // ColumnHeaderString, so the code below treats both alike.
      entry += std::string("<#") + aTag + " ContentType=" + type + " DataType=" + columns[i].dataType +
               " ColumnHeaderString=\"" + columns[i].key + "\">\r\n";
    }
  }
  // The heading row: each data cell's column heading in its header wrapper; other tags give
  // their own value.
  std::string rows = plat::ReplaceTags(entry, [this](plat::TTag tag, const std::string& name,
                                                     plat::TTagParams& params, std::string& out) {
    // Only custom tags are filled in here; for other kinds the output is left as ReplaceTags set
    // it.
    if (tag != plat::TTag::tgCustom) return;
    const std::string type = params.Value("ContentType");
    const TWrap* wrap = type == "FirstTableRowData" ? WrapOf("FirstTableRowHeader")
                        : type == "TableRowData"    ? WrapOf("TableRowHeader")
                        : type == "LastTableRowData" ? WrapOf("LastTableRowHeader")
                                                     : nullptr;
    // The element numbers are not filled in for this pass, so a tag that stands for a cell, for
    // example, gives nothing here unless the template names its numbers.
    out = wrap ? wrap->before + HeadingText(params.Value("ColumnHeaderString")) + wrap->after
               : HandleTag(name, params, true);
  });
  // Appends the row of one element by expanding the template again with its numbers filled in.
  // They take the place of numbers written in the template; a negative argument leaves the
  // template's own parameter alone.
  auto item = [&](int b, int s, int c, int p) {
    rows += plat::ReplaceTags(entry, [&](plat::TTag tag, const std::string& name, plat::TTagParams& params,
                                         std::string& out) {
      if (tag != plat::TTag::tgCustom) return;
      if (b >= 0) params.SetValue("BatteryID", std::to_string(b));
      if (s >= 0) params.SetValue("StringID", std::to_string(s));
      if (c >= 0) params.SetValue("CellID", std::to_string(c));
      if (p >= 0) params.SetValue("TemperatureID", std::to_string(p));
      // The last argument marks a table entry, which keeps the configuration grid's tags from
      // working inside a row.
      out = HandleTag(name, params, true);
    });
  };
  const TQMSystem* system = fSetup.System;
  const std::string_view tag = aTag;
  if (system) {
    // Must be held as long as the pointers below are used. HandleTag takes the guard again for
    // each value on this same thread, so the guard has to allow nesting.
    TModelReadGuard guard;  // one picture of the structure for the whole table
    const TBattery* battery = aBattery >= 0 ? system->Batteries().Items(aBattery) : nullptr;
    const TBattery_string* string =
        battery && aString >= 0 && aString < battery->StringCount() ? battery->Strings(aString) : nullptr;
    if (tag == "BatteryInfo") {
      for (int b = 0; b < system->Batteries().Count(); ++b) item(b, -1, -1, -1);
    } else if (tag == "StringInfo" && aBattery == -2) {
      for (int b = 0; b < system->Batteries().Count(); ++b)
        for (int s = 0; s < system->Batteries().Items(b)->StringCount(); ++s) item(b, s, -1, -1);
    } else if (tag == "StringInfo" && battery) {
      for (int s = 0; s < battery->StringCount(); ++s) item(aBattery, s, -1, -1);
    } else if (tag == "CellInfo" && string) {
      for (int c = 0; c < string->CellCount(); ++c) item(aBattery, aString, c, -1);
    } else if (tag == "TemperatureInfo" && string) {
      for (int p = 0; p < string->TemperatureCount(); ++p) item(aBattery, aString, -1, p);
    }
  }
  // The heading row is always included: with no system, or a number that matches nothing, the page
  // shows a table without data rows.
  return "<TABLE BORDER><TBODY>" + rows + "</TBODY></TABLE>";
}

// Handles element tags first, then the configuration grid's and the summary tags; an unknown tag
// disappears from the page. aTableEntry tells whether the tag stands in a row template of Table.
std::string TqmTagValues::HandleTag(const std::string& aTag, plat::TTagParams& aParams, bool aTableEntry) const {
  static const std::string_view kElements[] = {"SystemInfo",  "BatteryInfo",     "StringInfo", "CellInfo",
                                               "TemperatureInfo", "CurrentInfo", "GeneralInfo"};
  TIndices at;
  // Read before the kind of tag is known, because the summary tags use the battery and string
  // numbers too.
  at.Battery = IntParam(aParams, "BatteryID");
  at.String = IntParam(aParams, "StringID");
  at.Cell = IntParam(aParams, "CellID");
  at.Temperature = IntParam(aParams, "TemperatureID");
  at.Current = IntParam(aParams, "CurrentID");
  bool element = false;
  for (const auto name : kElements) element = element || aTag == name;
  if (element) {
    const std::string dataType = aParams.Value("DataType");
    std::string value;
    {
      // Covers only the reading. The value is a string of its own by the end of the block, so the
      // wrapping needs no guard.
      TModelReadGuard guard;
      value = Value(aTag, dataType, at);
    }
    // Without a value the wrapper is left out as well, so no empty cell is written.
    if (value.empty()) return {};
    const TWrap* wrap = WrapOf(aParams.Value("ContentType"));
    if (!wrap || Unwrapped(aTag, dataType)) return value;
    return wrap->before + value + wrap->after;
  }
  // Inside a table entry these two tags fall through to the empty result at the end.
  if (!aTableEntry) {
    if (aTag == "GetConfigTableHeaderRow") return ConfigHeaderRow();
    if (aTag == "GetConfigTableRows") return ConfigRows();
  }
  // The summary tags of the status, battery and string pages.
  if (aTag == "SystemThermalTitle") return ThermalTitle();
  // Unlike the table tags below, which give nothing inside a table entry because of the depth
  // count, this tag and its two neighbours work there as well.
  if (aTag == "SystemThermalSummary") return ThermalSummary();
  if (aTag == "StringVoltageAlarmStatus") return StringVoltageTable(at.Battery, at.String);
  // From here on, the tag's name fixes the template file and the kind of element, while BatteryID
  // and StringID say whose parts are listed. The two tags that cover the whole system ignore those
  // parameters.
  if (aTag == "SystemBatterySummary") return Table("BatteryInfo", "BatteryTableEntry.htm", -1, -1);
  if (aTag == "BatteryStringSummary") return Table("StringInfo", "StringTableEntry.htm", at.Battery, -1);
  if (aTag == "SystemStringSummary") return Table("StringInfo", "StringTableEntry.htm", -2, -1);
  if (aTag == "StringCellSummary") return Table("CellInfo", "CellTableEntry.htm", at.Battery, at.String);
  if (aTag == "TemperatureTable") return Table("TemperatureInfo", "TemperatureTableEntry.htm", at.Battery, at.String);
  return {};
}

// The entry point for the tags of a page itself, as opposed to those of a row template; hence the
// configuration grid's tags are allowed.
std::string TqmTagValues::operator()(const std::string& aTag, plat::TTagParams& aParams) const {
  return HandleTag(aTag, aParams, false);
}
