/*
 * Turns the API's records into JSON text. Types whose members are described below go through one
 * template that writes them straight from their type information. TSimpleResponse is built by hand
 * as a tree of JSON values instead, because its data is already JSON text and its id depends on
 * the object's real type. Each overload can finally escape the whole text so that it fits inside
 * another JSON string.
 */
#include "core/api/uQmJSONSerializer.h"

#include "core/api/uSimpleObjects.h"
#include "core/base/AlarmEvent.h"
#include "lib/json/JsonRtti.h"
#include "platform/CodePage.h"
#include "platform/typeinfo/Describe.h"

// The records' JSON members, in the order the API sends them (the common node fields first).
QM_DECLARE_TYPEINFO(TSimpleChargeData);
QM_DECLARE_TYPEINFO(TSimpleStats);
QM_DECLARE_TYPEINFO(TSimpleProbe);
QM_DECLARE_TYPEINFO(TAlarmedCell);
QM_DECLARE_TYPEINFO(TSimpleStringFeatures);
QM_DECLARE_TYPEINFO(TSimpleString);
QM_DECLARE_TYPEINFO(TSimpleBattery);
QM_DECLARE_TYPEINFO(TSimpleSystemConfig);
QM_DECLARE_TYPEINFO(TSimpleSystem);
QM_DECLARE_TYPEINFO(TSimpleCell);
QM_DECLARE_TYPEINFO(TCellsPagingResult);
QM_DECLARE_TYPEINFO(TSimpleFile);
QM_DECLARE_TYPEINFO(TResponseListOwned);
QM_DECLARE_TYPEINFO(TWSResponse);

// The empty parentheses name no base class, so nothing is picked up from one: a field has to stand
// in its record's list to be described. When a field is added to a struct, add it here too, at the
// place where it should appear in the answer.
BOOST_DESCRIBE_STRUCT(TSimpleChargeData, (), (active, duration, totalAmpHours, totalWattHours))
QM_TYPEINFO_RECORD(TSimpleChargeData)
BOOST_DESCRIBE_STRUCT(TSimpleStats, (),
                      (minCellVoltage, maxCellVoltage, avgCellVoltage, cellCount, stdDevVoltage, stdDevOhmic))
QM_TYPEINFO_RECORD(TSimpleStats)
BOOST_DESCRIBE_STRUCT(TSimpleProbe, (), (value, highLimit, lowLimit, alarmed, name))
QM_TYPEINFO_RECORD(TSimpleProbe)
BOOST_DESCRIBE_STRUCT(TAlarmedCell, (),
                      (stringName, cellName, description, value, highLimit, lowLimit, precision, units))
QM_TYPEINFO_RECORD(TAlarmedCell)
BOOST_DESCRIBE_STRUCT(TSimpleStringFeatures, (), (rippleVoltage, cellTemperature))
QM_TYPEINFO_RECORD(TSimpleStringFeatures)
BOOST_DESCRIBE_STRUCT(TSimpleString, (),
                      (id, name, voltage, current, power, alarmed, currentAlarm, voltageAlarm, tempAlarm,
                       ohmicAlarm, stringVoltageAlarm, discharge, recharge, stats, batteryId, rippleVoltage,
                       rippleVoltageAlarm, status, temperatures, features))
QM_TYPEINFO_RECORD(TSimpleString)
BOOST_DESCRIBE_STRUCT(TSimpleBattery, (),
                      (id, name, voltage, current, power, alarmed, currentAlarm, voltageAlarm, tempAlarm,
                       ohmicAlarm, stringVoltageAlarm, discharge, recharge, stats, status, strings, alarmedCells))
QM_TYPEINFO_RECORD(TSimpleBattery)
BOOST_DESCRIBE_STRUCT(TSimpleSystemConfig, (),
                      (httpPort, httpEnabled, httpAuthRequired, httpRemoteControl, reverseCurrent, language))
QM_TYPEINFO_RECORD(TSimpleSystemConfig)
BOOST_DESCRIBE_STRUCT(TSimpleSystem, (),
                      (channelCount, version, scanning, scanType, time, batteries, alarmed, config, diskFull, eventStore,
                       eventStoreNews, refusedSettings))
QM_TYPEINFO_RECORD(TSimpleSystem)
BOOST_DESCRIBE_STRUCT(TSimpleCell, (),
                      (cellId, blkFr, blkTo, disabled, name, voltage, ohmic, temperature, vAlarm, tAlarm, zAlarm,
                       vHighLimit, vLowLimit, zHighLimit, zLowLimit, tHighLimit, tLowLimit))
QM_TYPEINFO_RECORD(TSimpleCell)
BOOST_DESCRIBE_STRUCT(TCellsPagingResult, (), (total, records))
QM_TYPEINFO_RECORD(TCellsPagingResult)
BOOST_DESCRIBE_STRUCT(TSimpleFile, (), (id, name, size, modified))
QM_TYPEINFO_RECORD(TSimpleFile)
BOOST_DESCRIBE_STRUCT(TResponseListOwned, (), (success, msg, data))
QM_TYPEINFO_RECORD(TResponseListOwned)
BOOST_DESCRIBE_STRUCT(TWSResponse, (),
                      (id, code, content, contentType, contentLength, contentEncoding, contentTransferEncoding,
                       contentDisposition))
QM_TYPEINFO_RECORD(TWSResponse)

namespace {

// Works only for types with a description above.
template <class T>
std::string SerializeRecord(const T& aObject, bool aEscapeQuotes) {
  // Straight to text: no tree of JSON values to build and free per answer. One context a thread,
  // made at its first answer: its converter tables are the same for every record, and a context
  // holds nothing of a call once the call is over.
  thread_local qmjson::TJsonRttiContext ctx;
  std::string text = ctx.AsJsonText(aObject, true);
  // Escaping comes last and covers the whole text: {"id":1} becomes {\"id\":1}. The outer quotes
  // are not added, so the caller must put them round the result.
  return aEscapeQuotes ? JsonEscapeString(text) : text;
}

}  // namespace

// The template is local to this unit, so a record can be serialised from elsewhere only if it has
// an overload here. A new record needs its description and an overload.
std::string TQmJSONSerializer::Serialize(const TSimpleSystem& aObject, bool aEscapeQuotes) {
  return SerializeRecord(aObject, aEscapeQuotes);
}
std::string TQmJSONSerializer::Serialize(const TSimpleBattery& aObject, bool aEscapeQuotes) {
  return SerializeRecord(aObject, aEscapeQuotes);
}
std::string TQmJSONSerializer::Serialize(const TSimpleString& aObject, bool aEscapeQuotes) {
  return SerializeRecord(aObject, aEscapeQuotes);
}
std::string TQmJSONSerializer::Serialize(const TCellsPagingResult& aObject, bool aEscapeQuotes) {
  return SerializeRecord(aObject, aEscapeQuotes);
}

// Takes the response by reference, which keeps its dynamic type for the id test below.
std::string TQmJSONSerializer::Serialize(const TSimpleResponse& aObject, bool aEscapeQuotes) {
  qmjson::IJsonObject json = qmjson::TJsonObject::Create(qmjson::stObject);
  json->PutB(u"success", aObject.success);
  json->PutS(u"msg", plat::Utf8ToUtf16(aObject.msg));
  qmjson::IJsonObject data;
  // The text is parsed so that it nests as a value: {"a":1} appears as an object under "data", not
  // as a quoted string. Empty text skips the parser and leaves the pointer null.
  if (!aObject.data.empty()) data = qmjson::ParseJson(std::string_view(aObject.data));
  // A null pointer becomes an explicit JSON null, so the "data" member is present in every answer,
  // even one that carries no data.
  json->PutO(u"data", data ? data : qmjson::TJsonObject::Create(qmjson::stNull));
  // Only a TResponseObject, or a type derived from it, gets an "id"; for other responses the
  // member is absent, not null.
  if (const auto* command = dynamic_cast<const TResponseObject*>(&aObject))
    json->PutI(u"id", command->id);
  std::string text = json->AsJSonUtf8(false, true);
  return aEscapeQuotes ? JsonEscapeString(text) : text;
}
// Unlike TSimpleResponse this type is described, with success, msg and data in its list, so it
// needs no tree and takes the direct path.
std::string TQmJSONSerializer::Serialize(const TResponseListOwned& aObject, bool aEscapeQuotes) {
  return SerializeRecord(aObject, aEscapeQuotes);
}
// The record's own strings are escaped once when it is written; with aEscapeQuotes the finished
// text is escaped again, so a receiver has to undo both layers.
std::string TQmJSONSerializer::Serialize(const TWSResponse& aObject, bool aEscapeQuotes) {
  return SerializeRecord(aObject, aEscapeQuotes);
}
