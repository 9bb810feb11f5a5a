/*
 * Turns alarm changes into event records and writes events as JSON text. The factory picks a start
 * or end event from the new alarm state, gives it a type code, then stamps it with labels and one
 * reading of the clock. For JSON, a virtual chain of AddMembers calls fills one object, each class
 * running its parent's part before adding its own fields. Time stamps stay local in the event and
 * become UTC only in the published text.
 */
#include "core/base/AlarmEvent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/Alarmable.h"
#include "lib/json/Json.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Format.h"

std::string AlarmTypeCode(TReadingType aReading, TAlarmDirection aDirection) {
  // With this guard passed, a direction that is not high can only be low, which the two-way
  // choices below depend on.
  if (aDirection != adLow && aDirection != adHigh) return {};
  const bool high = aDirection == adHigh;
  switch (aReading) {
    case rtVoltage: return std::string(high ? alarmcode::HV : alarmcode::LV);
    case rtOhmic: return std::string(high ? alarmcode::HZ : alarmcode::LZ);
    case rtTemperature: return std::string(high ? alarmcode::CHT : alarmcode::CLT);
    case rtRippleVoltage: return std::string(high ? alarmcode::HSR : alarmcode::LSR);
    default: return {};
  }
}

// ---------------------------------------------------------------------------------------------
// JSON text

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, char16_t c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

}  // namespace

std::string JsonEscapeString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char ch : utf8) {
    // Without the unsigned view, bytes of multi-byte UTF-8 characters could be negative where char
    // is signed and would pass the "below 32" test; this way they are copied unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 32) AppendU(out, c);
        else out += ch;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Events

namespace {
std::u16string U16(std::string_view s) { return plat::Utf8ToUtf16(s); }
}  // namespace

std::string TWSEvent::ToJSON() const {
  qmjson::IJsonObject o = qmjson::TJsonObject::Create();
  AddMembers(*o->AsObject());
  return o->AsJSonUtf8(false, true);
}

void TWSEvent::AddMembers(qmjson::TJsonTableString& m) const {
  m.PutI(u"SendAttemptCount", SendAttemptCount);
}

void TInfoEvent::AddMembers(qmjson::TJsonTableString& m) const {
  TWSEvent::AddMembers(m);
  m.PutI(u"fEventType", fEventType);
  m.PutS(u"fJSONStr", U16(fJSONStr));
}

void TAlarmEvent::AddMembers(qmjson::TJsonTableString& m) const {
  TWSEvent::AddMembers(m);
  m.PutS(u"BatteryLabel", U16(BatteryLabel));
  m.PutI(u"BatteryNo", BatteryNo);
  m.PutS(u"StringLabel", U16(StringLabel));
  m.PutI(u"StringNo", StringNo);
  m.PutI(u"BlkFr", BlkFr);
  m.PutI(u"BlkTo", BlkTo);
  m.PutS(u"CellLabel", U16(CellLabel));
  m.PutI(u"ProbeNumber", ProbeNumber);
  m.PutS(u"AlarmType", U16(AlarmType));
  m.PutI(u"TimeStamp", TimeStamp);
}

void TAlarmStartEvent::AddMembers(qmjson::TJsonTableString& m) const {
  TAlarmEvent::AddMembers(m);
  m.PutD(u"HighLimit", HighLimit);
  m.PutD(u"LowLimit", LowLimit);
  m.PutD(u"Value", Value);
}

void TAlarmEndEvent::AddMembers(qmjson::TJsonTableString& m) const {
  TAlarmEvent::AddMembers(m);
  m.PutB(u"UserEnded", UserEnded);
}

int64_t TAlarmEvent::UTCTimeStamp() const {
  // With an offset of 7200, a local stamp of 10000 gives 2800. The offset is tested for presence,
  // not value, so a known offset of 0 also takes this path.
  if (UtcOffset) return TimeStamp - *UtcOffset;
  return plat::LocalToUnix(plat::UnixToDateTime(TimeStamp));
}

std::string TAlarmEvent::ToPublishedJSON() const {
  // The event keeps its local time stamp, so a retried event carries the same UTC value.
  qmjson::IJsonObject o = qmjson::TJsonObject::Create();
  AddMembers(*o->AsObject());
  // Must follow AddMembers, which puts the local time under the same name.
  o->AsObject()->PutI(u"TimeStamp", UTCTimeStamp());
  return o->AsJSonUtf8(false, true);
}

std::string TAlarmEvent::GetAlarmType(TThermalState aPrevState, TThermalState aNewState,
                                      TQmNode aAlarmNode) {
  if (aAlarmNode != cnCell && aAlarmNode != cnString)
    throw EAlarmEvent(plat::Format("Invalid alarm node specified: %d", static_cast<int>(aAlarmNode)));
  const bool cell = aAlarmNode == cnCell;
  const std::string_view warn = cell ? alarmcode::CTRS : alarmcode::TRS;
  const std::string_view cutoff = cell ? alarmcode::CTRD : alarmcode::TRD;
  switch (aNewState) {
    case trWarn: return std::string(warn);
    case trCutoff: return std::string(cutoff);
    case trDetected: return {};
    // Going back to "not started" ends the alarm, so the code comes from the state being left: a
    // cell leaving trWarn gives CTRS, and one leaving any other state gives CTRD.
    case trNotStarted: return std::string(aPrevState == trWarn ? warn : cutoff);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Factory

int64_t TAlarmEventFactory::LocalTimeStamp() { return LocalTimeStamp(plat::NowInstant()); }

int64_t TAlarmEventFactory::LocalTimeStamp(const plat::TLocalInstant& aAt) {
  // Division drops the fraction on both sides of 1970: 1999 ms gives 1, and -1500 ms gives -1.
  return plat::DateTimeToUnixMillis(aAt.local) / 1000;  // truncated towards zero
}

namespace {

void FillFromString(TAlarmEvent& e, const TAlarmStringSource& s) {
  e.BatteryLabel = s.BatteryLabel;
  e.BatteryNo = s.BatteryNo;
  e.StringLabel = s.StringLabel;
  e.StringNo = s.StringNo;
  // The clock is read once, so the seconds, the UTC offset and the stored moment all describe the
  // same instant, even across a daylight saving change.
  const plat::TMoment now = plat::TMoment::Now();
  e.SetTime(TAlarmEventFactory::LocalTimeStamp(now.Instant()), now);
}

}  // namespace

std::unique_ptr<TAlarmEvent> TAlarmEventFactory::ProduceAlarm(TReadingType aReading,
                                                              TAlarmDirection aPrevState,
                                                              TAlarmDirection aNewState,
                                                              const TAlarmCellSource& aCell) {
  double low, high, value;
  switch (aReading) {
    case rtVoltage:
      low = aCell.LowVoltage, high = aCell.HighVoltage, value = aCell.Voltage;
      break;
    case rtOhmic:
      low = aCell.LowOhmic, high = aCell.HighOhmic, value = aCell.Ohmic;
      break;
    case rtTemperature:
      low = aCell.LowTemperature, high = aCell.HighTemperature, value = aCell.Temperature;
      break;
    default: throw EAlarmEvent("Unsupported reading type");
  }
  std::unique_ptr<TAlarmEvent> event;
  // Only the new state decides the kind of event. A direct change from high to low voltage
  // therefore gives a single LV start and no end event for HV.
  if (aNewState != adNone) {
    auto start = std::make_unique<TAlarmStartEvent>();
    start->AlarmType = AlarmTypeCode(aReading, aNewState);
    start->HighLimit = static_cast<float>(high);
    start->LowLimit = static_cast<float>(low);
    start->Value = static_cast<float>(value);
    event = std::move(start);
  } else {
    event = std::make_unique<TAlarmEndEvent>();
    // The new state is adNone here and has no code, so the end takes the code of the direction
    // that was active and matches its start.
    event->AlarmType = AlarmTypeCode(aReading, aPrevState);
  }
  FillFromString(*event, aCell.String);
  event->CellLabel = aCell.CellLabel;
  // BlkFr and BlkTo are not set here and keep their 0.
  event->ProbeNumber = aCell.Position + 1;
  return event;
}

std::unique_ptr<TAlarmEvent> TAlarmEventFactory::ProduceAlarm(const TAlarmStringSource& aString,
                                                              const TAlarmable& aAlarmable) {
  if (!aString.HasBattery) return nullptr;
  std::unique_ptr<TAlarmEvent> event;
  if (aAlarmable.Alarm != adNone) {
    auto start = std::make_unique<TAlarmStartEvent>();
    start->AlarmType = AlarmTypeCode(aAlarmable.Reading, aAlarmable.Alarm);
    start->Value = static_cast<float>(aAlarmable.Value());
    start->HighLimit = static_cast<float>(aAlarmable.HighLimit());
    start->LowLimit = static_cast<float>(aAlarmable.LowLimit());
    event = std::move(start);
  } else {
    auto end = std::make_unique<TAlarmEndEvent>();
    // Relies on TAlarmable saving the old direction in LastState before it calls OnAlarm. The
    // user-ended flag must also be read before the next SetValue on an enabled value, which clears
    // it.
    end->AlarmType = AlarmTypeCode(aAlarmable.Reading, aAlarmable.LastState);
    end->UserEnded = aAlarmable.UserEnded();
    event = std::move(end);
  }
  FillFromString(*event, aString);
  event->ProbeNumber = 0;
  event->CellLabel.clear();
  return event;
}
