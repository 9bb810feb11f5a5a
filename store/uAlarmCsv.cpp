// The alarm CSV export: the alarm vocabulary it writes (sources, units, end styles), the text of its
// header and of a row (fields quoted as a spreadsheet reads them, times as local text), a page as
// CSV, and the export of a whole query in chunks (TAlarmCsvExport), which takes the store for one
// chunk at a time and lets it go in between. The rows of a chunk are read by the alarm list
// (TDataStore::AlarmsCsvStep, uAlarmList.cpp).

#include <charconv>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Format.h"
#include "store/uAlarmListState.h"
#include "store/uDatastore.h"
#include "store/uStoreTime.h"

using alarmlist::Take;

const std::map<std::string, std::string> AlarmSources = {
    {"HV", "Cell"}, {"LV", "Cell"},  {"HZ", "Cell"},  {"LZ", "Cell"},   {"HT", "TP"},
    {"LT", "TP"},   {"HC", "CT"},    {"LC", "CT"},    {"TRC", "Cell"},  {"TRS", "TP"},
    {"TRD", "TP"},  {"CHT", "Cell"}, {"CLT", "Cell"}, {"CTRS", "Cell"}, {"CTRD", "Cell"},
};

const std::map<std::string, std::string> AlarmUnits = {
    {"HV", "V"},    {"LV", "V"},    {"HZ", "mOhms"}, {"LZ", "mOhms"}, {"SHV", "V"},   {"SLV", "V"},
    {"TRC", "V"},   {"HSR", "V"},   {"HT", "°C"},    {"LT", "°C"},    {"TRS", "°C"},  {"TRD", "°C"},
    {"CHT", "°C"},  {"CLT", "°C"},  {"CTRS", "°C"},  {"CTRD", "°C"},  {"HC", "A"},    {"LC", "A"},
};

const std::map<int32_t, std::string> EndStyleNames = {
    {esActive, "Active"}, {esEnded, "Ended"}, {esUserEnded, "User ended"}, {esEndedBySystem, "Ended by system"}};

namespace {

// A field as a spreadsheet reads it: enclosed in double quotes (inner ones doubled) when it holds a
// comma, a double quote, a control character or a blank.
void AppendCsvField(std::string& aLine, std::string_view aField) {
  bool quote = false;
  for (unsigned char c : aField)
    if (c == ',' || c == '"' || (c >= 0x01 && c <= 0x20)) {
      quote = true;
      break;
    }
  if (!quote) {
    aLine += aField;
    return;
  }
  aLine += '"';
  for (size_t quote; (quote = aField.find('"')) != std::string_view::npos; aField.remove_prefix(quote + 1)) {
    aLine.append(aField.data(), quote + 1);
    aLine += '"';
  }
  aLine += aField;
  aLine += '"';
}

void AppendCsvLine(std::string& aText, const std::vector<std::string>& aFields) {
  for (size_t i = 0; i < aFields.size(); ++i) {
    if (i) aText += ',';
    AppendCsvField(aText, aFields[i]);
  }
  aText += "\r\n";
}

}  // namespace

std::string AlarmsCsvHeader() {
  std::string text;
  AppendCsvLine(text, {"Id", "Serial", "Start", "End", "Type", "Battery", "String", "Source", "Cell / Probe", "Value",
                       "Units", "Acknowledged", "Status"});
  return text;
}

void AppendAlarmCsvLine(std::string& aText, const TAlarmRecord& aRecord, const std::string& aPrefix) {
  const auto style = EndStyleNames.find(aRecord.EndStyle);
  if (style == EndStyleNames.end())
    throw std::out_of_range(
        plat::Format("AlarmsToCsv: alarm %d has the unknown end style %d", aRecord.ID(), aRecord.EndStyle));
  // Field by field into the text (an export writes millions of lines), each value written where
  // it goes: a field is made apart only where it may need quotes.
  char id[16];
  const auto [idEnd, ec] = std::to_chars(id, id + sizeof id, aRecord.ID());
  aText.append(id, idEnd);
  aText += ',';
  // "%.11d" after the prefix: at least 11 digits, the sign before them.
  std::string field = aPrefix;
  if (aRecord.ID() < 0) field += '-';
  storetime::AppendPadded(field, std::abs(static_cast<int64_t>(aRecord.ID())), 11);
  AppendCsvField(aText, field);
  for (const TDateTime time : {aRecord.StartTime, aRecord.EndTime}) {
    aText += ',';
    field.clear();
    storetime::AppendUtcAsLocal(field, time);
    AppendCsvField(aText, field);
  }
  for (const std::string* text : {&aRecord.AlarmType, &aRecord.BatteryName, &aRecord.StringName}) {
    aText += ',';
    AppendCsvField(aText, *text);
  }
  const auto source = AlarmSources.find(aRecord.AlarmType);
  aText += ',';
  if (source != AlarmSources.end()) AppendCsvField(aText, source->second);
  aText += ',';
  AppendCsvField(aText, aRecord.DisplayName);
  aText += ',';
  // "%.3f" of the program's settings.
  AppendCsvField(aText, plat::FloatToStrFixed(aRecord.Value, 3));
  const auto unit = AlarmUnits.find(aRecord.AlarmType);
  aText += ',';
  if (unit != AlarmUnits.end()) AppendCsvField(aText, unit->second);
  aText += aRecord.Acknowledged ? ",1," : ",0,";
  AppendCsvField(aText, style->second);
  aText += "\r\n";
}

std::string AlarmsToCsv(const TPagingResult& aResult, const std::string& aPrefix) {
  std::string text = AlarmsCsvHeader();
  for (int32_t i = 0; i < aResult.Records->Count(); ++i) {
    const auto* rec = dynamic_cast<const TAlarmRecord*>(aResult.Records->Items(i));
    if (!rec) throw std::invalid_argument("AlarmsToCsv: the page holds an object that is no TAlarmRecord");
    AppendAlarmCsvLine(text, *rec, aPrefix);
  }
  return text;
}

TAlarmCsvExport::TAlarmCsvExport(std::function<TDataStoreAccess()> aStore, TQueryArgs aQueryArgs, std::string aPrefix)
    : fStore(std::move(aStore)), fQuery(std::move(aQueryArgs)), fPrefix(std::move(aPrefix)) {}

TAlarmCsvExport::~TAlarmCsvExport() = default;

void TAlarmCsvExport::Begin() {
  if (fSnapshot) return;
  TDataStoreAccess store = Take(fStore);
  fSnapshot = store->BeginSnapshot(fQuery);
  fNext = std::max<int64_t>(fQuery.Start, 0);
  store->SnapshotStep(*fSnapshot);
}

bool TAlarmCsvExport::Next(std::string& aOut) {
  if (!fHeader) {
    fHeader = true;
    aOut += AlarmsCsvHeader();
    return true;
  }
  if (fDone) return false;
  // The order first, a chunk of it per hold of the store, then sorted with the store let go.
  while (!fSnapshot || !fSnapshot->Done) {
    TDataStoreAccess store = Take(fStore);
    if (!fSnapshot) {
      fSnapshot = store->BeginSnapshot(fQuery);
      fNext = std::max<int64_t>(fQuery.Start, 0);
    }
    store->SnapshotStep(*fSnapshot);
  }
  TDataStore::SortSnapshot(*fSnapshot);
  if (!fPart) {
    // The next part of the list.
    const int64_t size = static_cast<int64_t>(fSnapshot->List->Size());
    int64_t n = std::min<int64_t>(static_cast<int64_t>(alarmlist::kCsvPartRows), size - fNext);
    if (fQuery.Limit > 0) n = std::min(n, std::max<int64_t>(fQuery.Start, 0) + fQuery.Limit - fNext);
    if (n <= 0) {
      fDone = true;
      fSnapshot.reset();
      return false;
    }
    fIds.clear();
    fSnapshot->List->Read(static_cast<size_t>(fNext), static_cast<size_t>(n), fIds);
    fNext += n;
    fPart = std::make_unique<TDataStore::TAlarmCsvPart>(fIds);
  }
  if (!fPart->Ready()) {
    TDataStoreAccess store = Take(fStore);
    if (store->FileId() != fSnapshot->File)
      throw EStoreBusy("The event database was moved or replaced during the export; export again");
    store->AlarmsCsvStep(*fPart, fPrefix);
  }
  // Lines that wait are given without the store, a piece of text at a time.
  fRows += fPart->Give(aOut, alarmlist::kCsvGiveBytes);
  if (fPart->Finished()) fPart.reset();
  return true;
}

int64_t ExportAlarmsCsv(const std::function<TDataStoreAccess()>& aStore, const TQueryArgs& aQueryArgs,
                        const std::string& aPrefix, std::ostream& aOut) {
  TAlarmCsvExport csv(aStore, aQueryArgs, aPrefix);
  std::string piece;
  while (csv.Next(piece)) {
    aOut.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!aOut) throw std::runtime_error("The alarm export could not be written (the disk may be full)");
    piece.clear();
  }
  return csv.Rows();
}
