/*
 * Produces the texts of the server-rendered pages in two stages: the templates first, the tag
 * values second. The first page method called on a context makes the templates of the whole set;
 * later calls find them and reuse them. The page methods all go through Produce, which connects
 * the template's tags to fSetup.OnTag and returns the expanded text. Battery and string pages
 * first read their indexes from the request path and check them against the setup, so a path that
 * names no such item gives an empty text.
 */
#include "net/qmHTTPServerThreads.h"

#include <cstdlib>
#include <vector>

#include "core/base/dmLanguage.h"

namespace {

// The English text comes in by value and is the very variable that GetLangText works on, so the
// result is whatever that call leaves in it.
std::string Text(std::string_view key, std::string english) {
  GetLangText(key, false, english);
  return english;
}

// Puts the values in place of the "%s" marks from left to right. Any other "%" is copied as it
// stands, so a width of 100% in a template needs no escaping. Inserted values are not scanned
// again.
std::string Fill(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t v = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (v < values.size()) out += values[v++];
      // The mark is skipped even when the values have run out, so a surplus "%s" vanishes from the
      // page. Surplus values are ignored.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The search runs on a lower-cased copy of the path, so the word must be given in lower case.
// "/Battery12/String3" gives 12 for "/battery" and 3 for "/string"; "/batteryx" gives -1.
int IndexAfter(std::string_view aPath, std::string_view word) {
  std::string lower(aPath);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t at = lower.find(word);
  if (at == std::string::npos) return -1;
  size_t p = at + word.size();
  int64_t value = -1;
  while (p < lower.size() && lower[p] >= '0' && lower[p] <= '9' && value < 1000000000) {
    // A value of -1 means that no digit has been read yet, so the first digit starts from 0: for
    // "12" the value goes from -1 to 1 to 12.
    value = (value < 0 ? 0 : value * 10) + (lower[p] - '0');
    ++p;
  }
  return static_cast<int>(value);
}

// Shared by the built-in status, battery and string templates.
const char* kThermalTags[] = {"<#SystemThermalTitle>", "<#SystemThermalSummary>"};

}  // namespace

int BatteryIndexOf(std::string_view aPath) { return IndexAfter(aPath, "/battery"); }
int StringIndexOf(std::string_view aPath) { return IndexAfter(aPath, "/string"); }

struct TqmHTTPThread::TProducer : plat::TPageProducer {};

TqmHTTPThread::TqmHTTPThread(TqmHTTPThreadSetup aSetup) : fSetup(std::move(aSetup)) {}

// The templates are made together. FHeader is set first and also serves as the mark that they
// exist.
void TqmHTTPThread::MakeProducers() {
  if (FHeader) return;
  // A null file name means that the template cannot be replaced by a file. The built-in lines are
  // put together by the caller in either case, so their language texts are looked up even when a
  // file wins.
  auto make = [&](const char* file, std::vector<std::string> lines) {
    auto producer = std::make_unique<TProducer>();
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as having no such file, and the
    // built-in lines are used instead of an exception ending the request.
    if (file && std::filesystem::is_regular_file(fSetup.WorkingFolder / file, ec))
      producer->SetHTMLFile((fSetup.WorkingFolder / file).string());
    else
      producer->HTMLDoc() = std::move(lines);
    return producer;
  };
  const std::string system = Text("IDS_9036", "Battery Monitoring System");
  // The built-in header opens the document and its body and leaves both open; the footer closes
  // them. A page body therefore belongs between the two.
  FHeader = make("QuellmarkPageHeader.htm",
                 {"<HTML>", Fill("<HEAD><TITLE>Quellmark&reg; %s</TITLE>", {system}),
                  "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\" />",
                  "<style>body,th,td{font-family:Arial,sans-serif;line-height:1.3em;}</style>", "</HEAD>", "<BODY>",
                  "<TABLE style=\"BORDER-COLLAPSE: collapse\" borderColor=#111111 cellPadding=6",
                  "width=100% border=0>", "<TBODY>", "<TR><TD width=33% bgColor=#0000ff>",
                  "<FONT size=5 color=\"#ffffff\"><b>Quellmark&reg;</b></FONT></TD>",
                  "<TD width=33% bgColor=#0000ff valign=\"bottom\">", "&nbsp;</TD>",
                  "<TD width=33% bgColor=#0000ff valign=\"bottom\">", "&nbsp;</TD></TR>", "<TR>",
                  Fill("<TD bgColor=#0000ff><font color=\"#ffffff\">%s</font></TD>", {system}),
                  "<td valign=\"bottom\" bgColor=#0000ff><B><FONT color=#ffffff size=3><!-- Web Window "
                  "--></FONT>&nbsp;</B></td><td valign=\"bottom\" align=\"right\" bgColor=#0000ff><FONT "
                  "color=#ffffff size=3>",
                  Fill("<B>%s</B>&nbsp;", {Text("IDS_9037", "Local time &amp; date:")}),
                  "<#GeneralInfo DataType=TimeHHMM>&nbsp;<#GeneralInfo DataType=DateMMDDYYYY>", "</FONT></td></TR>",
                  "</TBODY></TABLE>"});
  // The five values fill the marks in order: label, first address, first caption, second address,
  // second caption.
  FFooter = make("QuellmarkPageFooter.htm",
                 {"<BR><#GeneralInfo DataType=LinkedItemName>",
                  Fill("<BR>%s&nbsp;<A HREF=\"%s\">%s</A>&nbsp;&nbsp;<A HREF=\"%s\">%s</A>&nbsp;",
                       {Text("IDS_9038", "File links:"), "/discharges", Text("IDS_9039", "Discharges"), "/recharges",
                        Text("linkRecharges", "Recharges")}),
                  "<#GeneralInfo DataType=HistoryFileLinks>",
                  Fill("<BR>%s&nbsp;<#GeneralInfo DataType=TimeHHMMSS>", {Text("IDS_9040", "Last updated")}),
                  "</BODY></HTML>"});
  // Passes no file name, so this page always comes from the built-in lines.
  fConfigPage = make(nullptr, {Fill("<H1 ALIGN=Center>%s</H1>", {Text("IDS_9057", "System Configuration")}),
                               "<TABLE BORDER>", "<TBODY>", "<#GetConfigTableHeaderRow>", "<#GetConfigTableRows>",
                               "</TBODY>", "</TABLE>"});
  // The order of these heads must stay that of the IsVoltAlarmed, IsCurrAlarmed, IsTempAlarmed and
  // IsResiAlarmed tags in the status and information tables, or values would stand under the wrong
  // head.
  const std::vector<std::string> alarmHeads = {Text("IDS_9011", "Voltage"), Text("IDS_9009", "Current"),
                                               Text("IDS_9010", "Temperature"), Text("IDS_9012", "Ohmic-value")};
  const std::string operation = Text("IDS_9041", "Operation");
  // The template opens no data row itself. ContentType tells the tag procedure whether a value is
  // the first, a middle or the last one of the row.
  FSystemStatusPage = make(
      "SystemStatusPage.HTM",
      {Fill("<H1 ALIGN=LEFT><#SystemInfo DataType=ItemName>&nbsp;-&nbsp;%s</H1>", {Text("IDS_9042", "System Status")}),
       kThermalTags[0], kThermalTags[1], Fill("%s : <#SystemInfo DataType=OperationStatus>", {operation}),
       "<TABLE BORDER><TBODY>", Fill("<TR><TH>%s</TH><TH>%s</TH><TH>%s</TH><TH>%s</TH></TR>", alarmHeads),
       "<#SystemInfo ContentType=FirstTableRowData DataType=IsVoltAlarmed>",
       "<#SystemInfo ContentType=TableRowData DataType=IsCurrAlarmed>",
       "<#SystemInfo ContentType=TableRowData DataType=IsTempAlarmed>",
       "<#SystemInfo ContentType=LastTableRowData DataType=IsResiAlarmed>", "</TBODY></TABLE>",
       Fill("%s : %s <#SystemInfo DataType=MinimumVoltageNow>&nbsp;&nbsp;",
            {Text("IDS_9043", "Battery voltages"), Text("IDS_9044", "Minimum")}),
       Fill("%s <#SystemInfo DataType=MaximumVoltageNow><BR>", {Text("IDS_9045", "Maximum")}),
       Fill("%s:&nbsp;<B><#SystemInfo DataType=LastDischargeTime></B>&nbsp;", {Text("IDS_9046", "Last discharge saved")}),
       Fill("%s:&nbsp;<#SystemInfo DataType=LastDischargeDuration></B><BR>", {Text("IDS_9047", "duration")}),
       Fill("%s:&nbsp;<B><#SystemInfo DataType=NextVoltageScanTime></B><BR>",
            {Text("IDS_9048", "Next scheduled voltage reading at")}),
       Fill("<H1 ALIGN=LEFT>%s</H1>", {Text("IDS_9049", "Battery Summary")}), "<#SystemBatterySummary>"});
  // Used twice in the information page, as window title and as first line. Its tags are still
  // unexpanded here and get their values in Produce.
  const std::string title =
      Fill("<#GeneralInfo DataType=TimeHHMMSS> - %s : <#SystemInfo DataType=OperationStatus>", {operation});
  // A complete document with its own head and body, so it needs neither header nor footer. The
  // refresh period and the red colour shown when not scanning are fixed in the built-in lines at
  // this point. The row is already open with the link cell, so the first value uses TableRowData
  // and not FirstTableRowData.
  FInfoPage = make(
      "Info.htm",
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">",
       "<HTML><HEAD>", "<META http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">",
       "<META HTTP-EQUIV=\"refresh\" Content=\"" + std::to_string(fSetup.InfoRefreshPeriod) + "\">",
       "<TITLE>" + title + "</TITLE>",
       "<style>body,th,td{font-family:Arial,sans-serif;font-size:10pt;line-height:1.3em;}</style>", "</HEAD><BODY>",
       fSetup.Scanning ? title : "<span style=\"color:red;\">" + title + "</span>", "<TABLE BORDER><TBODY>",
       Fill("<TR><TH></TH><TH>%s</TH><TH>%s</TH><TH>%s</TH><TH>%s</TH></TR>", alarmHeads),
       "<TR><TD><A HREF=\"/System\" target=\"_blank\"><#SystemInfo DataType=ItemName></A></TD>",
       "<#SystemInfo ContentType=TableRowData DataType=IsVoltAlarmed>",
       "<#SystemInfo ContentType=TableRowData DataType=IsCurrAlarmed>",
       "<#SystemInfo ContentType=TableRowData DataType=IsTempAlarmed>",
       "<#SystemInfo ContentType=LastTableRowData DataType=IsResiAlarmed>", "</TBODY></TABLE>", "</BODY></HTML>"});
  // This tag is asked for while the templates are made, whichever page was requested, and its
  // answer becomes part of the stopped page's lines. Without a tag procedure it is empty.
  plat::TTagParams none;
  const std::string thermalSummary = fSetup.OnTag ? fSetup.OnTag("SystemThermalSummary", none) : std::string();
  FSystemStoppedPage = make(
      "SystemStoppedPage.htm",
      {Fill("<H1 ALIGN=LEFT style=\"color:red\">%s</H1>", {Text("IDS_9052", "System is not scanning")}),
       "</TBODY></TABLE>", thermalSummary,
       Fill("%s:&nbsp;<B><#SystemInfo DataType=SystemStopTime></B><BR>", {Text("IDS_9053", "System stopped")}),
       Fill("%s:&nbsp;<B><#SystemInfo DataType=LastDischargeTime></B><BR>", {Text("IDS_9046", "Last discharge saved")}),
       Fill("%s<BR><BR>", {Text("IDS_9054", "System must be running to give status information.")}),
       Fill("%s<BR>", {Text("IDS_9055", "Links to real-time information on this page will not be accessable.")})});
  // The tags name no battery; Produce adds the number to their parameters. The string page gets
  // its two numbers the same way.
  FBatteryPage = make("BatteryPage.HTM",
                      {"<H1 ALIGN=Center><#BatteryInfo DataType=ItemName></H1>", kThermalTags[0], kThermalTags[1],
                       Fill("<H2 ALIGN=Left>%s</H2>", {Text("IDS_9056", "String Summary")}), "<#BatteryStringSummary>"});
  FStringPage = make(
      "StringPage.HTM",
      {"<H1 ALIGN=Center><#StringInfo DataType=ItemName></H1>", kThermalTags[0], kThermalTags[1],
       Fill("%s&nbsp;=&nbsp;<B><#StringInfo DataType=LastVoltage></B>&nbsp;&nbsp;&nbsp;",
            {Text("IDS_9021", "String voltage (V)")}),
       Fill("%s&nbsp;=&nbsp;<B><#StringInfo DataType=LastCurrent></B>   ", {Text("IDS_9020", "String current (A)")}),
       Fill("%s <B><#SystemInfo DataType=NextVoltageScanTime></B><BR>",
            {Text("IDS_9048", "Next scheduled voltage reading at")}),
       Fill("<h2>%s</h2>", {Text("httpTitleVoltageReadings", "Voltage Readings")}), "<#StringVoltageAlarmStatus>",
       Fill("<H2 ALIGN=Left>%s</H2>", {Text("IDS_9050", "Temperature Reading(s)")}), "<#TemperatureTable><BR>",
       Fill("<H2 ALIGN=Left>%s</H2>", {Text("IDS_9051", "Individual Cell Readings")}), "<#StringCellSummary>"});
}

// Defined here because deleting the producers needs the complete TProducer, which the header only
// declares.
TqmHTTPThread::~TqmHTTPThread() = default;

// Takes the pointer by reference because it may still be null on entry: MakeProducers fills it
// before it is used.
std::string TqmHTTPThread::Produce(std::unique_ptr<TProducer>& aProducer, int aBattery, int aString) {
  MakeProducers();
  // The handler refers to this call's arguments, so it must be set anew before every Content call.
  aProducer->OnHTMLTag = [&](plat::TTag tag, const std::string& name, plat::TTagParams& params, std::string& out) {
    // Predefined tags (Link, Image, Table ...) stand for nothing on these pages.
    if (tag != plat::TTag::tgCustom || !fSetup.OnTag) return;
    // An index of 0 is a real battery or string; only a negative one leaves the parameter out.
    if (aBattery >= 0) params.SetValue("BatteryID", std::to_string(aBattery));
    if (aString >= 0) params.SetValue("StringID", std::to_string(aString));
    out = fSetup.OnTag(name, params);
  };
  return aProducer->Content();
}

std::string TqmHTTPThread::Header() { return Produce(FHeader, -1, -1); }
std::string TqmHTTPThread::Footer() { return Produce(FFooter, -1, -1); }
std::string TqmHTTPThread::Content() { return Produce(FSystemStatusPage, -1, -1); }
std::string TqmHTTPThread::StoppedContent() { return Produce(FSystemStoppedPage, -1, -1); }
std::string TqmHTTPThread::InfoPage() { return Produce(FInfoPage, -1, -1); }
std::string TqmHTTPThread::ConfigPage() { return Produce(fConfigPage, -1, -1); }

std::string TqmHTTPThread::GetAutoRefreshHeader(int aSecondCount) {
  // Widened to 64 bits before abs, since the smallest int has no positive counterpart in 32 bits.
  return "<META HTTP-EQUIV=\"refresh\" Content=\"" + std::to_string(std::abs(static_cast<int64_t>(aSecondCount))) +
         "\">" + Header();
}

std::string TqmHTTPThread::GetBatteryPage(std::string_view aDocument) {
  const int i = BatteryIndexOf(aDocument);
  // Indexes count from 0: with two batteries "/battery1" gives a page and "/battery2" gives an
  // empty text.
  if (i < 0 || i >= fSetup.BatteryCount) return {};
  return Produce(FBatteryPage, i, -1);
}

std::string TqmHTTPThread::GetStringPage(std::string_view aDocument) {
  const int i = BatteryIndexOf(aDocument);
  if (i < 0 || i >= fSetup.BatteryCount) return {};
  const int j = StringIndexOf(aDocument);
  // StringCount is asked only after the battery index has passed its own check. Without that
  // function no string page exists.
  if (j < 0 || !fSetup.StringCount || j >= fSetup.StringCount(i)) return {};
  return Produce(FStringPage, i, j);
}
