#include "net/qmHTTPPageProducer.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "net/HistoryLinksCache.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/net/HttpMessages.h"

namespace {

std::string Text(std::string_view key, std::string english) {
  GetLangText(key, false, english);
  return english;
}

int IntParam(const plat::TTagParams& params, std::string_view name) {
  const std::string text = params.Value(name);
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return (ec == std::errc() && end == text.data() + text.size() && !text.empty()) ? value : -1;
}

std::string AlarmText(bool alarmed) {
  return alarmed ? "<SPAN STYLE=\"BACKGROUND-COLOR: #ff0000\">" + Text("IDS_9004", "Alarmed") + "</SPAN>"
                 : Text("IDS_9005", "OK");
}

std::string Fixed(double value, int digits) {
  return plat::Format("%." + std::to_string(digits) + "f", value);
}

struct TWrap {
  const char* name;
  const char* before;
  const char* after;
};
constexpr TWrap kWraps[] = {
    {"FirstTableRowData", "<TR><TD ALIGN=CENTER>", "</TD>"},
    {"TableRowData", "<TD ALIGN=CENTER>", "</TD>"},
    {"LastTableRowData", "<TD ALIGN=CENTER>", "</TD></TR>"},
    {"FirstTableRowHeader", "<TR><TH>", "</TH>"},
    {"TableRowHeader", "<TH>", "</TH>"},
    {"LastTableRowHeader", "<TH>", "</TH></TR>"},
};

const TWrap* WrapOf(std::string_view contentType) {
  for (const auto& w : kWraps)
    if (contentType == w.name) return &w;
  return nullptr;
}

struct TColumn {
  const char* dataType;
  const char* key;
};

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
  for (const auto& [k, e] : english)
    if (key == k) return Text(key, e);
  return Text(key, key);
}

std::string Html(std::string_view text) { return plat::net::HtmlEscape(text); }

}  // namespace

TqmTagValues::TqmTagValues(TqmTagValueSetup aSetup) : fSetup(std::move(aSetup)) {}

std::string TqmTagValues::HistoryFileLinks() const {
  return THistoryLinksCache::GetOrBuild([this]() -> std::string {
    if (!fSetup.HistoryFile) return {};
    plat::TDateTime day = plat::Now();
    int year = std::stoi(plat::FormatDateTime("yyyy", day));
    std::error_code ec;
    if (!std::filesystem::exists(fSetup.HistoryFile(year), ec)) return {};
    std::string links = "History : ";
    while (std::filesystem::exists(fSetup.HistoryFile(year), ec)) {
      links += "<A HREF=\"/History/" + std::to_string(year) + "\">" + std::to_string(year) + "</A> ";
      day = day - 365.25;
      year = std::stoi(plat::FormatDateTime("yyyy", day));
    }
    return links;
  });
}

std::string TqmTagValues::Value(const std::string& aTag, const std::string& d, int b, int s, int c, int p) const {
  const TQMSystem* system = fSetup.System;
  if (aTag == "GeneralInfo") {
    const plat::TDateTime now = plat::Now();
    if (d == "TimeHHMM") return plat::FormatDateTime("hh:nn", now);
    if (d == "TimeHHMMSS") return plat::FormatDateTime("hh:nn:ss", now);
    if (d == "DateMMDDYYYY") return plat::FormatDateTime("mm-dd-yyyy", now);
    if (d == "DateDDMMYYYY") return plat::FormatDateTime("dd-mm-yyyy hh:nn:ss", now);
    if (d == "DateYYYYMMDD") return plat::FormatDateTime("yyyymmdd", now);
    if (d == "DateTimeFull") return plat::FormatDateTime("mm-dd-yyyy hh:nn:ss", now);
    if (d == "HistoryFileLinks") return HistoryFileLinks();
    if (d == "LinkedItemName" && system) {
      std::string map = "<A HREF=\"/System\"> " + Html(system->Name()) + "</A>&nbsp;&nbsp;";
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
  if (aTag == "SystemInfo") {
    if (d == "ItemName") return Html(system->Name());
    if (d == "LinkedItemName") return "<A HREF=\"/System\"> " + Html(system->Name()) + "</A>";
    if (d == "OperationStatus") return fSetup.OperationText ? fSetup.OperationText() : std::string();
    if (d == "MinimumVoltageNow") return Fixed(system->MinBatteryVoltage(), 1);
    if (d == "MaximumVoltageNow") return Fixed(system->MaxBatteryVoltage(), 1);
    return {};
  }
  const TBattery* battery = system->Batteries().Items(b);
  if (!battery) return {};
  if (aTag == "BatteryInfo") {
    if (d == "ItemName") return Html(battery->battery_name());
    if (d == "LinkedItemName")
      return "<A HREF=\"Battery" + std::to_string(b) + "\">" + Html(battery->battery_name()) + "</A>";
    if (d == "IsAlarmed") return AlarmText(battery->isAlarmed());
    if (d == "IsCurrAlarmed") return AlarmText(battery->isIAlarmed());
    if (d == "IsTempAlarmed") return AlarmText(battery->isTAlarmed());
    if (d == "IsVoltAlarmed") return AlarmText(battery->isVAlarmed());
    if (d == "IsResiAlarmed") return AlarmText(battery->isZAlarmed());
    if (d == "LastVoltage") return Fixed(battery->battery_Voltage(), 1);
    if (d == "LastCurrent") return Fixed(battery->DisplayCurrent(), 0);
    return {};
  }
  const TBattery_string* string = s >= 0 && s < battery->StringCount() ? battery->Strings(s) : nullptr;
  if (!string) return {};
  if (aTag == "StringInfo") {
    if (d == "ItemName") return Html(string->string_user_name());
    if (d == "LinkedItemName")
      return "<A HREF=\"Battery" + std::to_string(b) + "/String" + std::to_string(s) + "\">" +
             Html(string->string_user_name()) + "</A>";
    if (d == "IsAlarmed") return AlarmText(string->isAlarmed());
    if (d == "IsCurrAlarmed") return AlarmText(string->isIAlarmed());
    if (d == "IsTempAlarmed") return AlarmText(string->IsTAlarmed());
    if (d == "IsVoltAlarmed") return AlarmText(string->VAlarmed());
    if (d == "IsResiAlarmed") return AlarmText(string->isZAlarmed());
    if (d == "LastVoltage") return Fixed(string->voltage(), 1);
    if (d == "LastCurrent") {
      const double current = string->DisplayCurrent();
      return current != 0 ? Fixed(current, 1) : Text("httpValueNotSet", "Not set");
    }
    return {};
  }
  if (aTag == "CellInfo") {
    const TCell_panel* cell = c >= 0 && c < string->CellCount() ? string->GetCells(c) : nullptr;
    if (!cell) return {};
    if (d == "ItemName") return Html(cell->cell_label());
    if (d == "IsAlarmed") return AlarmText(cell->isAlarmed());
    if (d == "IsVoltAlarmed") return AlarmText(cell->isVAlarmed());
    if (d == "IsResiAlarmed") return AlarmText(cell->isZAlarmed());
    if (d == "IsTempAlarmed") return AlarmText(cell->isTAlarmed());
    if (d == "LastVoltage") return Fixed(cell->Voltage(), 3);
    if (d == "LastResistance") return Fixed(cell->OhmicValue(), 3);
    return {};
  }
  if (aTag == "TemperatureInfo") {
    const Ttemp_probe* probe = p >= 0 && p < string->TemperatureCount() ? string->GetTemperatureProbes(p) : nullptr;
    if (!probe) return {};
    if (d == "ItemName") {
      const std::string label = probe->caption();
      return label.empty() ? Text("IDS_9003", "Unnamed") : Html(label);
    }
    if (d == "IsAlarmed") return AlarmText(probe->isAlarmed());
    return {};
  }
  return {};
}

std::string TqmTagValues::Table(const char* aTag, const char* aFile, int aBattery, int aString) const {
  std::string entry;
  std::error_code ec;
  const auto file = fSetup.WorkingFolder / aFile;
  if (!fSetup.WorkingFolder.empty() && std::filesystem::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    entry.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    const auto columns = ColumnsOf(aTag);
    for (size_t i = 0; i < columns.size(); ++i) {
      const char* type = i == 0 ? "FirstTableRowData" : i + 1 == columns.size() ? "LastTableRowData" : "TableRowData";
      entry += std::string("<#") + aTag + " ContentType=" + type + " DataType=" + columns[i].dataType +
               " ColumnHeaderString=\"" + columns[i].key + "\">\r\n";
    }
  }
  // The heading row: each data cell's column heading in its header wrapper.
  std::string rows = plat::ReplaceTags(entry, [](plat::TTag tag, const std::string&, plat::TTagParams& params,
                                                 std::string& out) {
    if (tag != plat::TTag::tgCustom) return;
    const std::string type = params.Value("ContentType");
    const TWrap* wrap = type == "FirstTableRowData" ? WrapOf("FirstTableRowHeader")
                        : type == "TableRowData"    ? WrapOf("TableRowHeader")
                        : type == "LastTableRowData" ? WrapOf("LastTableRowHeader")
                                                     : nullptr;
    if (wrap) out = wrap->before + HeadingText(params.Value("ColumnHeaderString")) + wrap->after;
  });
  auto item = [&](int b, int s, int c, int p) {
    rows += plat::ReplaceTags(entry, [&](plat::TTag tag, const std::string& name, plat::TTagParams& params,
                                         std::string& out) {
      if (tag != plat::TTag::tgCustom) return;
      if (b >= 0) params.SetValue("BatteryID", std::to_string(b));
      if (s >= 0) params.SetValue("StringID", std::to_string(s));
      if (c >= 0) params.SetValue("CellID", std::to_string(c));
      if (p >= 0) params.SetValue("TemperatureID", std::to_string(p));
      out = (*this)(name, params);
    });
  };
  const TQMSystem* system = fSetup.System;
  const std::string_view tag = aTag;
  if (system) {
    const TBattery* battery = system->Batteries().Items(aBattery);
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
  return "<TABLE BORDER><TBODY>" + rows + "</TBODY></TABLE>";
}

std::string TqmTagValues::operator()(const std::string& aTag, plat::TTagParams& aParams) const {
  const int battery = IntParam(aParams, "BatteryID"), string = IntParam(aParams, "StringID");
  if (aTag == "SystemBatterySummary") return Table("BatteryInfo", "BatteryTableEntry.htm", -1, -1);
  if (aTag == "BatteryStringSummary") return Table("StringInfo", "StringTableEntry.htm", battery, -1);
  if (aTag == "SystemStringSummary") return Table("StringInfo", "StringTableEntry.htm", -2, -1);
  if (aTag == "StringCellSummary") return Table("CellInfo", "CellTableEntry.htm", battery, string);
  if (aTag == "TemperatureTable") return Table("TemperatureInfo", "TemperatureTableEntry.htm", battery, string);
  const std::string value = Value(aTag, aParams.Value("DataType"), battery, string, IntParam(aParams, "CellID"),
                                  IntParam(aParams, "TemperatureID"));
  if (value.empty()) return {};
  const TWrap* wrap = WrapOf(aParams.Value("ContentType"));
  // Values without a wrapper by their nature.
  const std::string& d = aParams.Value("DataType");
  if (!wrap || d == "MinimumVoltageNow" || d == "MaximumVoltageNow") return value;
  return wrap->before + value + wrap->after;
}
