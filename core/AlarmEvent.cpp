/*
 * Builds alarm start and end events from cell or string readings and writes events as JSON text.
 * The factory chooses a start event while an alarm direction is set and an end event once it is
 * adNone, then copies in labels, numbers and the local time. For the text, each AddMembers puts
 * its base's members first and its own after, but WriteObject sorts them all by a hash of the
 * name, so the order of adding never shows in the output.
 */
#include "core/AlarmEvent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/Alarmable.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Format.h"

// Gives an empty string, not an error, for a direction other than low or high and for a reading
// with no code, so a caller that needs a code has to rule those out itself.
std::string AlarmTypeCode(TReadingType aReading, TAlarmDirection aDirection) {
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

// Members of the program's JSON objects come in descending order of this hash of their name (ties
// in ascending name order), whatever order they were added in.
uint32_t MemberHash(std::string_view name) {
  // The unsigned arithmetic wraps at 32 bits and is meant to. A one-letter name "A" (0x41) hashes
  // to 0x9E370042. Any change to the constants reorders the members of every object written here.
  uint32_t h = 0;
  for (char16_t c : plat::Utf8ToUtf16(name)) h = h * 129u + c + 0x9E370001u;
  return h;
}

// A double in the general format with 15 significant digits ("2.5", "1E20", "1.5E-7").
std::string JsonNumber(double v) {
  // NaN and infinity must leave before the formatting below, because their printed text has no 'e'
  // and the digit loop would run past its end.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // Catches minus zero as well, which would otherwise keep its sign.
  if (v == 0) return "0";
  char buf[40];
  // One digit before the point and 14 after make the 15 significant digits. The sign is taken off
  // so that buf[0] is a digit, and buf + 2 then skips the decimal separator.
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));
  // buf: d.dddddddddddddde[+-]xx
  std::string digits;
  digits += buf[0];
  const char* p = buf + 2;
  while (*p != 'e') digits += *p++;
  // Moving the point in front of the first digit adds one to the exponent: 2.5 prints as
  // 2.50000000000000e+00, giving digits "25" and exp10 = 1.
  int exp10 = std::atoi(p + 1) + 1;  // value = 0.digits x 10^exp10
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = v < 0 ? "-" : "";
  // Plain notation covers 0.0001 up to just under 1E15. 0.00012 has exp10 = -3 and gets three
  // zeros after "0."; 0.00001 has -4 and becomes 1E-5.
  if (exp10 >= -3 && exp10 <= 15) {
    if (exp10 <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp10), '0');
      out += digits;
    } else {
      // The trailing zeros were stripped above, so places before the point that ran out of digits
      // are padded: 1500 has digits "15" and exp10 = 4.
      for (int i = 0; i < exp10; ++i) out += i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] : '0';
      if (static_cast<int>(digits.size()) > exp10) {
        out += '.';
        out += digits.substr(static_cast<size_t>(exp10));
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'E';
    // Undoes the shift made when exp10 was read; a positive exponent gets no plus sign.
    out += std::to_string(exp10 - 1);
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out(1, '"');
  out += JsonEscapeFull(text);
  out += '"';
  return out;
}
std::string JsonInt(int64_t v) { return std::to_string(v); }

}  // namespace

// Works on UTF-16 units so that anything from 128 up can be written as an escape, which keeps the
// result pure ASCII. It also escapes the slash, which JsonEscapeString does not.
std::string JsonEscapeFull(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char16_t c : plat::Utf8ToUtf16(utf8)) {
    switch (c) {
      case u'\b': out += "\\b"; break;
      case u'\t': out += "\\t"; break;
      case u'\n': out += "\\n"; break;
      case u'\f': out += "\\f"; break;
      case u'\r': out += "\\r"; break;
      case u'"': out += "\\\""; break;
      case u'\\': out += "\\\\"; break;
      case u'/': out += "\\/"; break;
      default:
        if (c < 32 || c >= 128) AppendU(out, c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

// Works byte by byte and lets UTF-8 sequences through unchanged. It adds no surrounding quotes;
// the caller supplies them.
std::string JsonEscapeString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char ch : utf8) {
    // Without the unsigned cast, bytes from 128 up would be negative where char is signed and
    // would be caught by the test for control characters.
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

std::string TWSEvent::ToJSON() const {
  std::vector<Member> members;
  AddMembers(members);
  return WriteObject(members);
}

std::string TWSEvent::WriteObject(const std::vector<Member>& members) {
  // Sorts pointers instead of copying the members; they stay valid because the vector is not
  // changed while they are in use.
  std::vector<std::pair<uint32_t, const Member*>> order;
  order.reserve(members.size());
  for (const auto& m : members) order.emplace_back(MemberHash(m.name), &m);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name < b.second->name;
  });
  std::string out = "{";
  for (const auto& [hash, m] : order) {
    if (out.size() > 1) out += ',';
    out += JsonString(m->name);
    out += ':';
    // The value goes out as it stands, so whoever adds a member must supply finished JSON text,
    // with strings already quoted and escaped.
    out += m->json;
  }
  out += '}';
  return out;
}

void TWSEvent::AddMembers(std::vector<Member>& members) const {
  members.push_back({"SendAttemptCount", JsonInt(SendAttemptCount)});
}

void TInfoEvent::AddMembers(std::vector<Member>& members) const {
  TWSEvent::AddMembers(members);
  members.push_back({"fEventType", JsonInt(fEventType)});
  // Quoted and escaped like any text, so JSON held in it arrives as one string and not as a nested
  // object.
  members.push_back({"fJSONStr", JsonString(fJSONStr)});
}

void TAlarmEvent::AddMembers(std::vector<Member>& members) const {
  TWSEvent::AddMembers(members);
  members.push_back({"BatteryLabel", JsonString(BatteryLabel)});
  members.push_back({"BatteryNo", JsonInt(BatteryNo)});
  members.push_back({"StringLabel", JsonString(StringLabel)});
  members.push_back({"StringNo", JsonInt(StringNo)});
  members.push_back({"BlkFr", JsonInt(BlkFr)});
  members.push_back({"BlkTo", JsonInt(BlkTo)});
  members.push_back({"CellLabel", JsonString(CellLabel)});
  members.push_back({"ProbeNumber", JsonInt(ProbeNumber)});
  members.push_back({"AlarmType", JsonString(AlarmType)});
  members.push_back({"TimeStamp", JsonInt(TimeStamp)});
}

void TAlarmStartEvent::AddMembers(std::vector<Member>& members) const {
  TAlarmEvent::AddMembers(members);
  members.push_back({"HighLimit", JsonNumber(HighLimit)});
  members.push_back({"LowLimit", JsonNumber(LowLimit)});
  members.push_back({"Value", JsonNumber(Value)});
}

void TAlarmEndEvent::AddMembers(std::vector<Member>& members) const {
  TAlarmEvent::AddMembers(members);
  members.push_back({"UserEnded", UserEnded ? "true" : "false"});
}

// TimeStamp counts seconds of local wall-clock time. It is turned into a date and read back as
// local time: two hours ahead of UTC, 1000007200 gives 1000000000.
int64_t TAlarmEvent::UTCTimeStamp() const {
  return plat::LocalToUnix(plat::UnixToDateTime(TimeStamp));
}

std::string TAlarmEvent::ToPublishedJSON() const {
  // The event keeps its local time stamp, so a retried event carries the same UTC value.
  std::vector<Member> members;
  AddMembers(members);
  // Only the text in this local list changes. The member keeps its place in the object, since the
  // order depends on names alone.
  for (auto& m : members)
    if (m.name == "TimeStamp") m.json = JsonInt(UTCTimeStamp());
  return WriteObject(members);
}

// Thermal states have their own codes, one pair for cells and one for strings. Nodes of other
// kinds are refused with an exception before any code is chosen.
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
    // Detection alone has no code; callers get an empty string.
    case trDetected: return {};
    // Back to normal, the code names the state being left, so that the end matches its start: from
    // trWarn the warning code, from any other state the cutoff code.
    case trNotStarted: return std::string(aPrevState == trWarn ? warn : cutoff);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Factory

int64_t TAlarmEventFactory::LocalTimeStamp() {
  // The local time is counted as if it were UTC, which is why UTCTimeStamp has to convert it
  // before publishing.
  return plat::DateTimeToUnixMillis(plat::Now()) / 1000;  // truncated towards zero
}

namespace {

void FillFromString(TAlarmEvent& e, const TAlarmStringSource& s) {
  e.BatteryLabel = s.BatteryLabel;
  e.BatteryNo = s.BatteryNo;
  e.StringLabel = s.StringLabel;
  e.StringNo = s.StringNo;
  // The stamp is the moment the event is built, not the moment of the reading.
  e.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
}

}  // namespace

// A direct change from high to low yields a single start event with the low code; no end event is
// made for the high alarm.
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
    // Throws before anything is built, so the codes looked up below belong to one of the three
    // readings above.
    default: throw EAlarmEvent("Unsupported reading type");
  }
  std::unique_ptr<TAlarmEvent> event;
  if (aNewState != adNone) {
    auto start = std::make_unique<TAlarmStartEvent>();
    start->AlarmType = AlarmTypeCode(aReading, aNewState);
    // Narrowing to float shows in the JSON: a limit of 2.1 prints as 2.09999990463257.
    start->HighLimit = static_cast<float>(high);
    start->LowLimit = static_cast<float>(low);
    start->Value = static_cast<float>(value);
    event = std::move(start);
  } else {
    event = std::make_unique<TAlarmEndEvent>();
    // The new state no longer tells which limit was crossed, so the code comes from the previous
    // one.
    event->AlarmType = AlarmTypeCode(aReading, aPrevState);
  }
  FillFromString(*event, aCell.String);
  event->CellLabel = aCell.CellLabel;
  // Position counts from 0 and probes from 1, which leaves 0 free for events of a whole string.
  event->ProbeNumber = aCell.Position + 1;
  return event;
}

std::unique_ptr<TAlarmEvent> TAlarmEventFactory::ProduceAlarm(const TAlarmStringSource& aString,
                                                              const TAlarmable& aAlarmable) {
  // A string without a battery yields no event, so callers must check for null.
  if (!aString.HasBattery) return nullptr;
  std::unique_ptr<TAlarmEvent> event;
  if (aAlarmable.Alarm != adNone) {
    auto start = std::make_unique<TAlarmStartEvent>();
    start->AlarmType = AlarmTypeCode(aAlarmable.Reading, aAlarmable.Alarm);
    start->Value = static_cast<float>(aAlarmable.Value());
    start->HighLimit = static_cast<float>(aAlarmable.HighLimit);
    start->LowLimit = static_cast<float>(aAlarmable.LowLimit);
    event = std::move(start);
  } else {
    auto end = std::make_unique<TAlarmEndEvent>();
    // Alarm is already adNone here; LastState still holds the direction that ended.
    end->AlarmType = AlarmTypeCode(aAlarmable.Reading, aAlarmable.LastState);
    end->UserEnded = aAlarmable.UserEnded();
    event = std::move(end);
  }
  FillFromString(*event, aString);
  event->ProbeNumber = 0;
  event->CellLabel.clear();
  return event;
}
