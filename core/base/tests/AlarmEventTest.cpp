// Alarm and information events, their type codes, the factory and their JSON text.

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/base/AlarmEvent.h"
#include "core/base/Alarmable.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"
#include "core/model/tests/TestLimit.h"

namespace {

// Local time in a zone one hour ahead of UTC in winter, two in summer.
class LocalClock {
 public:
  LocalClock() : tz_("TZ", "Europe/Berlin"), scoped_(clock_) { tzset(); }
  ~LocalClock() { tzset(); }
  void Set(TDateTime local) { clock_.SetLocal(local); }
  void SetUtc(int64_t unixSeconds) { clock_.SetUnixMicros(unixSeconds * 1'000'000); }

 private:
  qmtest::ScopedEnv tz_;
  plat::ManualClock clock_;
  plat::ScopedClock scoped_;
};

TAlarmCellSource Cell() {
  TAlarmCellSource c;
  c.String = {true, "Battery A", 2, "String 1", 3};
  c.CellLabel = "12";
  c.Position = 11;
  c.LowVoltage = 1.9, c.HighVoltage = 2.4, c.Voltage = 1.85;
  c.LowOhmic = 0.3, c.HighOhmic = 0.8, c.Ohmic = 0.95;
  c.LowTemperature = 5, c.HighTemperature = 35, c.Temperature = 36.5;
  return c;
}

}  // namespace

TEST(AlarmEvents, TypeCodesOfReadingsAndDirections) {
  struct Case {
    TReadingType reading;
    const char* low;
    const char* high;
  } cases[] = {{rtVoltage, "LV", "HV"},        {rtOhmic, "LZ", "HZ"},  {rtTemperature, "CLT", "CHT"},
               {rtCurrent, "", ""},             {rtRippleVoltage, "LSR", "HSR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AlarmTypeCode(c.reading, adNone), "") << c.reading;
    EXPECT_EQ(AlarmTypeCode(c.reading, adLow), c.low) << c.reading;
    EXPECT_EQ(AlarmTypeCode(c.reading, adHigh), c.high) << c.reading;
  }
  EXPECT_EQ(AlarmTypeCode(static_cast<TReadingType>(9), adLow), "");

  struct Thermal {
    TThermalState prev, next;
    TQmNode node;
    const char* code;
  } thermal[] = {
      {trWarn, trNotStarted, cnString, "TRS"},    {trCutoff, trNotStarted, cnCell, "CTRD"},
      {trNotStarted, trDetected, cnCell, ""},     {trDetected, trWarn, cnCell, "CTRS"},
      {trWarn, trCutoff, cnString, "TRD"},        {trDetected, trNotStarted, cnString, "TRD"},
      {trWarn, trNotStarted, cnCell, "CTRS"},     {trNotStarted, trDetected, cnString, ""},
  };
  for (const auto& c : thermal)
    EXPECT_EQ(TAlarmEvent::GetAlarmType(c.prev, c.next, c.node), c.code)
        << c.prev << " " << c.next << " " << c.node;
  try {
    TAlarmEvent::GetAlarmType(trWarn, trCutoff, cnBattery);
    ADD_FAILURE();
  } catch (const EAlarmEvent& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid alarm node specified: 2");
  }
}

// The factory's events for cell values: start or end, code, limits, value and the cell's place.
TEST(AlarmEvents, CellAlarmsStartAndEnd) {
  LocalClock clock;
  clock.Set(plat::EncodeDateTime(2021, 3, 4, 10, 15, 30, 999));
  const int64_t stamp = plat::DateTimeToUnix(plat::EncodeDateTime(2021, 3, 4, 10, 15, 30, 0));
  struct Case {
    TReadingType reading;
    TAlarmDirection prev, next;
    bool start;
    const char* code;
    float low, high, value;
  } cases[] = {
      {rtVoltage, adNone, adLow, true, "LV", 1.9f, 2.4f, 1.85f},
      {rtVoltage, adLow, adNone, false, "LV", 0, 0, 0},
      {rtVoltage, adLow, adHigh, true, "HV", 1.9f, 2.4f, 1.85f},
      {rtOhmic, adNone, adHigh, true, "HZ", 0.3f, 0.8f, 0.95f},
      {rtOhmic, adHigh, adNone, false, "HZ", 0, 0, 0},
      {rtTemperature, adNone, adHigh, true, "CHT", 5, 35, 36.5f},
      {rtTemperature, adNone, adLow, true, "CLT", 5, 35, 36.5f},
      {rtTemperature, adLow, adNone, false, "CLT", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = TAlarmEventFactory::ProduceAlarm(c.reading, c.prev, c.next, Cell());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->AlarmType, c.code);
    EXPECT_EQ(e->BatteryLabel, "Battery A");
    EXPECT_EQ(e->BatteryNo, 2);
    EXPECT_EQ(e->StringLabel, "String 1");
    EXPECT_EQ(e->StringNo, 3);
    EXPECT_EQ(e->CellLabel, "12");
    EXPECT_EQ(e->ProbeNumber, 12);
    EXPECT_EQ(e->BlkFr, 0);
    EXPECT_EQ(e->SendAttemptCount, 0);
    EXPECT_EQ(e->TimeStamp, stamp);
    if (c.start) {
      auto* s = dynamic_cast<TAlarmStartEvent*>(e.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->LowLimit, c.low);
      EXPECT_EQ(s->HighLimit, c.high);
      EXPECT_EQ(s->Value, c.value);
    } else {
      auto* end = dynamic_cast<TAlarmEndEvent*>(e.get());
      ASSERT_TRUE(end);
      EXPECT_FALSE(end->UserEnded);
    }
  }
  for (TReadingType r : {rtCurrent, rtRippleVoltage}) {
    try {
      TAlarmEventFactory::ProduceAlarm(r, adNone, adHigh, Cell());
      ADD_FAILURE() << r;
    } catch (const EAlarmEvent& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported reading type");
    }
  }
}

// The string's ripple voltage: start with the alarmable's limits, end with the user's reset.
TEST(AlarmEvents, StringRippleAlarms) {
  LocalClock clock;
  clock.Set(plat::EncodeDateTime(2021, 3, 4, 10, 0, 0, 0));
  TAlarmStringSource str{true, "Battery A", 1, "String 2", 2};
  TAlarmableOf<limitkind::RippleVoltage> ripple(rtRippleVoltage);
  ripple.SetHighLimit(qmtest::Limit(0.5));
  ripple.SetValue(0.75);
  ASSERT_EQ(ripple.Alarm, adHigh);
  auto start = TAlarmEventFactory::ProduceAlarm(str, ripple);
  ASSERT_TRUE(dynamic_cast<TAlarmStartEvent*>(start.get()));
  EXPECT_EQ(start->AlarmType, "HSR");
  EXPECT_EQ(start->ProbeNumber, 0);
  EXPECT_EQ(start->CellLabel, "");
  EXPECT_EQ(static_cast<TAlarmStartEvent&>(*start).Value, 0.75f);
  EXPECT_EQ(static_cast<TAlarmStartEvent&>(*start).HighLimit, 0.5f);

  struct Case {
    bool userReset;
    bool userEnded;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    TAlarmableOf<limitkind::RippleVoltage> r(rtRippleVoltage);
    r.SetHighLimit(qmtest::Limit(0.5));
    r.SetValue(0.75);
    if (c.userReset) r.ResetAlarm();
    else r.SetValue(0.1);
    ASSERT_EQ(r.Alarm, adNone);
    auto end = TAlarmEventFactory::ProduceAlarm(str, r);
    auto* e = dynamic_cast<TAlarmEndEvent*>(end.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->AlarmType, "HSR");
    EXPECT_EQ(e->UserEnded, c.userEnded);
  }
  str.HasBattery = false;
  EXPECT_EQ(TAlarmEventFactory::ProduceAlarm(str, ripple), nullptr);
}

// Time stamps count seconds of the local clock from 1970, truncated, 64-bit; the published form is
// UTC.
TEST(AlarmEvents, TimeStampsOnTheLocalClock) {
  LocalClock clock;
  struct Case {
    TDateTime local;
    int64_t stamp, utc;
  } cases[] = {
      {plat::EncodeDateTime(1970, 1, 1, 0, 0, 1, 0), 1, 1 - 3600},
      {plat::EncodeDateTime(1970, 1, 1, 0, 0, 1, 999), 1, 1 - 3600},
      {plat::EncodeDate(1969, 12, 31) + plat::EncodeTime(23, 59, 58, 500).value, -1, -1 - 3600},
      {plat::EncodeDateTime(2020, 7, 1, 12, 0, 0, 0), 1593604800, 1593604800 - 7200},
      {plat::EncodeDateTime(2100, 1, 1, 0, 0, 0, 0), 4102444800, 4102444800 - 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    clock.Set(c.local);
    EXPECT_EQ(TAlarmEventFactory::LocalTimeStamp(), c.stamp);
    auto e = TAlarmEventFactory::ProduceAlarm(rtVoltage, adNone, adLow, Cell());
    EXPECT_EQ(e->TimeStamp, c.stamp);
    EXPECT_EQ(e->UTCTimeStamp(), c.utc);
    auto json = nlohmann::json::parse(e->ToPublishedJSON());
    EXPECT_EQ(json["TimeStamp"].get<int64_t>(), c.utc);
    EXPECT_EQ(e->TimeStamp, c.stamp);  // the event keeps its local stamp for a retry
  }
}

// Across both changes of daylight saving an event keeps the instant it happened: in autumn the
// local seconds of the repeated hour name two instants, and an alarm raised in the first 02:xx and
// cleared 22 s later in the second is published at its true times, the end after the start; in
// spring the local clock jumps an hour that the instants do not.
TEST(AlarmEvents, TimeStampsNameTheirInstantAcrossDaylightSavingChanges) {
  LocalClock clock;
  const auto wall = [](int y, int mo, int d, int h, int mi, int s) {
    return plat::DateTimeToUnix(plat::EncodeDateTime(y, mo, d, h, mi, s, 0));
  };
  struct Case {
    const char* what;
    int64_t start, end;            // the true instants, UTC
    int64_t localStart, localEnd;  // what the local clock shows then
  } cases[] = {
      {"autumn", wall(2026, 10, 25, 0, 59, 48), wall(2026, 10, 25, 1, 0, 10), wall(2026, 10, 25, 2, 59, 48),
       wall(2026, 10, 25, 2, 0, 10)},
      {"spring", wall(2026, 3, 29, 0, 59, 48), wall(2026, 3, 29, 1, 0, 10), wall(2026, 3, 29, 1, 59, 48),
       wall(2026, 3, 29, 3, 0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.SetUtc(c.start);
    auto start = TAlarmEventFactory::ProduceAlarm(rtVoltage, adNone, adLow, Cell());
    clock.SetUtc(c.end);
    auto end = TAlarmEventFactory::ProduceAlarm(rtVoltage, adLow, adNone, Cell());
    EXPECT_EQ(start->TimeStamp, c.localStart);  // the record keeps the local clock's seconds
    EXPECT_EQ(end->TimeStamp, c.localEnd);
    EXPECT_EQ(nlohmann::json::parse(start->ToPublishedJSON())["TimeStamp"].get<int64_t>(), c.start);
    EXPECT_EQ(nlohmann::json::parse(end->ToPublishedJSON())["TimeStamp"].get<int64_t>(), c.end);
    EXPECT_EQ(end->UTCTimeStamp() - start->UTCTimeStamp(), 22);
  }
}

// The JSON text: members in the program's member order, full escaping, 15-digit numbers.
TEST(AlarmEvents, JsonText) {
  TAlarmStartEvent s;
  s.BatteryLabel = "Süd/€ \"1\"\\";
  s.BatteryNo = 2;
  s.StringLabel = "S\n1";
  s.StringNo = 3;
  s.BlkFr = 5;
  s.BlkTo = 6;
  s.CellLabel = "5 - 6";
  s.ProbeNumber = 12;
  s.AlarmType = "LV";
  s.TimeStamp = 1614852930;
  s.HighLimit = 2.4f;
  s.LowLimit = 1.9f;
  s.Value = 2.251f;
  EXPECT_EQ(s.ToJSON(),
            "{\"LowLimit\":1.89999997615814,\"AlarmType\":\"LV\","
            "\"BatteryLabel\":\"S\\u00fcd\\/\\u20ac \\\"1\\\"\\\\\",\"CellLabel\":\"5 - 6\","
            "\"ProbeNumber\":12,\"TimeStamp\":1614852930,\"StringNo\":3,"
            "\"HighLimit\":2.40000009536743,\"Value\":2.25099992752075,\"StringLabel\":\"S\\n1\","
            "\"SendAttemptCount\":0,\"BatteryNo\":2,\"BlkTo\":6,\"BlkFr\":5}");

  TAlarmEndEvent e;
  e.UserEnded = true;
  e.SendAttemptCount = 2;
  EXPECT_EQ(e.ToJSON(),
            "{\"AlarmType\":\"\",\"BatteryLabel\":\"\",\"CellLabel\":\"\",\"UserEnded\":true,"
            "\"ProbeNumber\":0,\"TimeStamp\":0,\"StringNo\":0,\"StringLabel\":\"\","
            "\"SendAttemptCount\":2,\"BatteryNo\":0,\"BlkTo\":0,\"BlkFr\":0}");

  TInfoEvent info(etBatteryChange, "{\"id\":1}");
  EXPECT_EQ(info.EventType(), etBatteryChange);
  EXPECT_EQ(info.JSONStr(), "{\"id\":1}");
  auto infoJson = nlohmann::json::parse(info.ToJSON());
  EXPECT_EQ(infoJson["fEventType"], 2);
  EXPECT_EQ(infoJson["fJSONStr"], "{\"id\":1}");

  struct Number {
    float value;
    const char* text;
  } numbers[] = {{0, "0"},     {0.5f, "0.5"},    {100, "100"},     {-2.5f, "-2.5"},
                 {123456, "123456"}, {1e20f, "1.00000002004088E20"}, {0.0001f, "9.99999974737875E-5"},
                 {0.001f, "0.00100000004749745"}, {-1e-7f, "-1.0000000116861E-7"},
                 // JSON has no text for them: written as null, never as invalid JSON
                 {std::numeric_limits<float>::quiet_NaN(), "null"},
                 {-std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& n : numbers) {
    TAlarmStartEvent v;
    v.Value = n.value;
    std::string json = v.ToJSON();
    size_t at = json.find("\"Value\":");
    ASSERT_NE(at, std::string::npos);
    std::string text = json.substr(at + 8, json.find(',', at) - at - 8);
    EXPECT_EQ(text, n.text);
  }
}

// An event's JSON carried as a JSON string inside a frame comes out unchanged on the other side,
// whatever its labels hold.
TEST(AlarmEvents, EventJsonTravelsInsideAJsonString) {
  TAlarmStartEvent s;
  s.BatteryLabel = "Bat \"A\" \\ 1/2 é";
  s.CellLabel = "tab\there";
  std::string json = s.ToJSON();
  std::string frame = "42[\"alarm-start\", \"" + JsonEscapeString(json) + "\"]";
  auto outer = nlohmann::json::parse(frame.substr(2));
  auto inner = nlohmann::json::parse(outer[1].get<std::string>());
  EXPECT_EQ(inner["BatteryLabel"], s.BatteryLabel);
  EXPECT_EQ(inner["CellLabel"], s.CellLabel);

  // For a text without backslashes or control characters only the quotes change.
  EXPECT_EQ(JsonEscapeString("{\"a\":\"b é\"}"), "{\\\"a\\\":\\\"b é\\\"}");
  EXPECT_EQ(JsonEscapeString(std::string("\x01\x1f", 2)), "\\u0001\\u001f");
}
