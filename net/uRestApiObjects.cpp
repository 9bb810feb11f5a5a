/*
 * Turns three records of the REST API into JSON text and maps remote command types to their names.
 * The describe lists supply the run-time type information for the shared ToJson template, which
 * the exported functions at the end call with one record type each.
 */
#include "net/uRestApiObjects.h"

#include "core/model/AlarmSettings.h"
#include "lib/json/JsonRtti.h"
#include "platform/typeinfo/Describe.h"

QM_DECLARE_TYPEINFO(TRemoteSettings);
QM_DECLARE_TYPEINFO(TAlarmLevel);
QM_DECLARE_TYPEINFO(TAlarmSettings);

// Boost.Describe sees just the members listed: a field added to the struct stays out of the
// description, with no compile error, until it is named here.
BOOST_DESCRIBE_STRUCT(TRemoteSettings, (), (host, port, enabled, connected))
QM_TYPEINFO_RECORD(TRemoteSettings)
BOOST_DESCRIBE_STRUCT(TAlarmLevel, (),
                      (highLimit, highLimitValid, highLimitApplies, lowLimit, lowLimitValid, lowLimitApplies))
QM_TYPEINFO_RECORD(TAlarmLevel)
BOOST_DESCRIBE_STRUCT(TAlarmSettings, (),
                      (voltage, ohmic, temperature, current, stringVoltage, rippleVoltage, recharge))
QM_TYPEINFO_RECORD(TAlarmSettings)

namespace {

template <class T>
std::string ToJson(const T& aObject) {
  // The context is local to the call and outlives the temporary JSON object made from it.
  qmjson::TJsonRttiContext ctx;
  return ctx.AsJson(aObject)->AsJSonUtf8(false, true);
}

}  // namespace

// The result is a string literal, not to be freed, and never null: cmdUnknown and values outside
// the enumeration both fall through to "UNKNOWN". With no default label, a compiler can warn of an
// enumerator lacking a case.
const char* RemoteCommandName(TRemoteCommandType aType) {
  switch (aType) {
    case cmdSetScanning: return "setScanning";
    case cmdSetAlarmLevels: return "setAlarmLevels";
    case cmdManualScan: return "manualScan";
    case cmdCancelZScan: return "cancelZScan";
    case cmdUnknown: break;
  }
  return "UNKNOWN";
}

// A new command already holds a default-constructed settings object, so fAlarmSettings starts
// non-null.
TAlarmSettingsCommand::TAlarmSettingsCommand() : fAlarmSettings(std::make_unique<TQMAlarmSettings>()) {}
TAlarmSettingsCommand::~TAlarmSettingsCommand() = default;

std::string RemoteSettingsToJson(const TRemoteSettings& aObject) { return ToJson(aObject); }
std::string AlarmLevelToJson(const TAlarmLevel& aObject) { return ToJson(aObject); }
std::string AlarmSettingsToJson(const TAlarmSettings& aObject) { return ToJson(aObject); }
