// Current clamps and temperature probes: rows of the configuration grid, clamp scaling, averaging
// of temperatures, limits with hysteresis, and the qualified alarm events.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "CellTestModel.h"
#include "core/base/AlarmEvent.h"
#include "core/base/QMUtils.h"
#include "core/model/TProbe_type.h"

namespace {

using celltest::Clock;
using celltest::FakeBattery;
using celltest::FakeString;
using celltest::Grid;
using celltest::Settings;

// Row of a clamp (CT 1) and of a probe (TP 2) on control unit 4, with limits LT and HT.
std::string ClampRow(const std::string& channel, const std::string& fullScale) {
  return "1,2,4,0," + channel + ",C,1,,,,,,,,Clamp,1,3,,,01.01,,,,,,,-300,50," + fullScale;
}
std::string ProbeRow(const std::string& label, const std::string& lt, const std::string& ht) {
  return "1,2,4,0,3,C,,2,,,,,,," + label + ",1,3,,,01.01,,,,," + ht + "," + lt + ",,,";
}

// Sets the number of temperatures to average for one test.
struct Averaging {
  explicit Averaging(int n) { TemperaturesToAverage = n; }
  ~Averaging() { TemperaturesToAverage = 10; }
};

// A probe of a string of a battery, collecting its events.
struct ProbeFixture {
  explicit ProbeFixture(const std::string& row, int index = 0, bool withBattery = true)
      : grid(Grid({row})) {
    if (withBattery) string.battery = &battery;
    probe = std::make_unique<Ttemp_probe>(&string, *settings, *grid, 1, index);
    probe->OnAlarmNotify = [this](std::unique_ptr<TAlarmEvent> e) { events.push_back(std::move(e)); };
  }
  Clock clock;
  Settings settings;
  FakeBattery battery;
  FakeString string;
  std::unique_ptr<TQMDataGrid> grid;
  std::unique_ptr<Ttemp_probe> probe;
  std::vector<std::unique_ptr<TAlarmEvent>> events;
};

}  // namespace

TEST(CurrentClamps, ReadTheirRow) {
  auto grid = Grid({ClampRow("6", "500"), ClampRow("2", ""), ClampRow("x", ""), ClampRow("9", ""),
                    ClampRow("0", "")});
  TCurrent_clamp c(0, *grid, 1);
  EXPECT_EQ(c.port(), 2);
  EXPECT_EQ(c.ctrl(), 4);
  EXPECT_EQ(c.unit_number(), 0);
  EXPECT_EQ(c.channel(), 6);
  EXPECT_EQ(c.ctrl_command(), 2);
  EXPECT_EQ(c.version(), "01.01");
  EXPECT_EQ(c.UserLabel(), "Clamp");
  EXPECT_EQ(c.MeasurementPort(), 1);
  EXPECT_EQ(c.FullScaleCurrent(), 500);
  EXPECT_EQ(c.config_loc(), 1);
  EXPECT_EQ(c.reading(), 0);

  TCurrent_clamp d(1, *grid, 2);
  EXPECT_EQ(d.ctrl_command(), 1);
  EXPECT_EQ(d.FullScaleCurrent(), 1000);

  EXPECT_THROW(TCurrent_clamp(0, *grid, 3), plat::EConvertError);
  // The control unit's block has eight values; any other channel is refused when the model is
  // built rather than read outside the block during a scan.
  EXPECT_THROW(TCurrent_clamp(0, *grid, 4), EModelAssertion);
  EXPECT_THROW(TCurrent_clamp(0, *grid, 5), EModelAssertion);
}

TEST(CurrentClamps, ScaleToFullScaleAndIgnoreBeyondOneHundredTenPercent) {
  const struct {
    const char* fullScale;
    double reported;
    float expected;  // the previous reading is 7
  } cases[] = {
      {"1000", 1100, 1100}, {"1000", 1101, 7},    {"1000", -1100, -1100}, {"1000", -1200, 7},
      {"500", 1000, 500},   {"500", 1100, 550},   {"500", 1200, 7},       {"200", -300, -60},
  };
  for (const auto& c : cases) {
    auto grid = Grid({ClampRow("1", c.fullScale)});
    TCurrent_clamp clamp(0, *grid, 1);
    clamp.SetCurrent(7000.0 / clamp.FullScaleCurrent());
    ASSERT_FLOAT_EQ(clamp.reading(), 7);
    clamp.SetCurrent(c.reported);
    EXPECT_FLOAT_EQ(clamp.reading(), c.expected) << c.fullScale << " " << c.reported;
    EXPECT_EQ(clamp.reading_str(), plat::Format("%.1f", c.expected));
  }
}

TEST(TemperatureProbes, ReadTheirRowAndNameThemselves) {
  ProbeFixture f(ProbeRow("", "10", "40"), 2);
  EXPECT_EQ(f.probe->UserLabel(), "3");
  EXPECT_EQ(f.probe->Index(), 2);
  EXPECT_EQ(f.probe->MeasurementPort(), 2);
  EXPECT_EQ(f.probe->channel(), 3);
  EXPECT_EQ(f.probe->Parent(), &f.string);
  EXPECT_FLOAT_EQ(f.probe->LowLimit(), 10);
  EXPECT_FLOAT_EQ(f.probe->HighLimit(), 40);
  EXPECT_FLOAT_EQ(f.probe->Hysteresis(), 0.7f);
  EXPECT_EQ(f.probe->reading(), 0);

  ProbeFixture named(ProbeRow("Room", "", ""), 0);
  EXPECT_EQ(named.probe->UserLabel(), "Room");

  auto grid = Grid({ProbeRow("", "", "")});
  Settings settings;
  EXPECT_THROW(Ttemp_probe(nullptr, *settings, *grid, 1, 0), EModelAssertion);
  settings->Temperature().SetDisplayInC(false);
  FakeString s;
  Ttemp_probe fahrenheit(&s, *settings, *grid, 1, 0);
  EXPECT_FLOAT_EQ(fahrenheit.reading(), -17.77777f);
}

TEST(TemperatureProbes, AveragingOverTheConfiguredNumberOfReadings) {
  Averaging ten(10);
  ProbeFixture f(ProbeRow("", "", ""));
  // Readings 1, 2, 3, ...: while the queue fills, each reading comes back as it is.
  for (int i = 1; i <= 10; ++i) {
    f.probe->SetReading(i);
    EXPECT_FLOAT_EQ(f.probe->reading(), static_cast<float>(i)) << i;
  }
  EXPECT_EQ(f.probe->AverageCount(), 10u);
  // Then each result is the mean of the last ten readings.
  for (int i = 11; i <= 15; ++i) {
    f.probe->SetReading(i);
    EXPECT_FLOAT_EQ(f.probe->reading(), static_cast<float>(i - 4.5)) << i;
  }
  // The queue keeps its length when the setting changes later.
  TemperaturesToAverage = 3;
  f.probe->SetReading(100);
  EXPECT_EQ(f.probe->AverageCount(), 10u);
  EXPECT_FLOAT_EQ(f.probe->reading(), (7 + 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15 + 100) / 10.0f);
}

TEST(TemperatureProbes, NoAveragingForOneOrNoReading) {
  for (int n : {1, 0, -3}) {
    Averaging none(n);
    ProbeFixture f(ProbeRow("", "", ""));
    for (double v : {20.0, 30.0, 25.5}) {
      f.probe->SetReading(v);
      EXPECT_FLOAT_EQ(f.probe->reading(), static_cast<float>(v)) << n;
    }
    EXPECT_EQ(f.probe->AverageCount(), 0u) << n;
  }
}

TEST(TemperatureProbes, AlarmsWithHysteresis) {
  Averaging none(1);
  const struct {
    const char* name;
    std::vector<std::pair<double, TAlarmDirection>> readings;
  } cases[] = {
      {"high", {{39.9, adNone}, {40, adNone}, {41, adHigh}, {39.5, adHigh}, {39.3, adNone}}},
      {"low", {{10, adNone}, {9.9, adLow}, {10.5, adLow}, {10.69, adLow}, {10.7, adNone}}},
      // An alarm clears only inside both bands, whichever side it came from.
      {"straight across", {{41, adHigh}, {9, adHigh}, {20, adNone}, {9, adLow}, {41, adLow}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFixture f(ProbeRow("", "10", "40"));
    for (const auto& [value, expected] : c.readings) {
      f.probe->SetReading(value);
      EXPECT_EQ(f.probe->Alarm(), expected) << value;
      EXPECT_EQ(f.probe->isAlarmed(), expected != adNone) << value;
    }
  }
}

TEST(TemperatureProbes, ValidateLimits) {
  const struct {
    const char* lt;
    const char* ht;
    float hysteresis;  // set before the validation
    bool result;
    float low, high, hysteresisAfter;
  } cases[] = {
      {"10", "40", 0.7f, true, 10, 40, 0.7f},
      {"30", "20", 0.7f, false, 20, 30, 0.7f},
      {"20", "21", 0.7f, false, 20, 21, 0.1f},
      {"25", "25", 0.7f, false, 25, 25, 0},
      {"", "40", 0.7f, true, 0, 40, 0.7f},
      // A hysteresis far from the setting is taken back to it first.
      {"10", "40", 3.0f, true, 10, 40, 0.7f},
  };
  for (const auto& c : cases) {
    ProbeFixture f(ProbeRow("", c.lt, c.ht));
    f.probe->SetHysteresis(c.hysteresis);
    EXPECT_EQ(f.probe->LoadAlarms(*f.grid), c.result) << c.lt << " " << c.ht;
    EXPECT_FLOAT_EQ(f.probe->LowLimit(), c.low) << c.lt << " " << c.ht;
    EXPECT_FLOAT_EQ(f.probe->HighLimit(), c.high) << c.lt << " " << c.ht;
    EXPECT_FLOAT_EQ(f.probe->Hysteresis(), c.hysteresisAfter) << c.lt << " " << c.ht;
  }
  // A text the gate refuses is no limit of the probe either ("-1" is below the range of a
  // temperature; before, it was taken as -1 and letters as "not set").
  for (const char* lt : {"-1", "abc", "13.8\v1"}) EXPECT_THROW(ProbeFixture{ProbeRow("", lt, "40")}, EGridLimit) << lt;
}

TEST(TemperatureProbes, AlarmEventsAfterTheQualifyingDelay) {
  Averaging none(1);
  // Minimum length of discharge 5 s.
  ProbeFixture f(ProbeRow("", "10", "40"), 2);
  f.string.ht = 45;
  f.string.lt = 5;
  f.probe->SetReading(20);
  // Seen for 4 s, then cleared: nothing is announced.
  f.clock.AdvanceSeconds(1);
  f.probe->SetReading(42);
  f.clock.AdvanceSeconds(4);
  f.probe->SetReading(42);
  EXPECT_EQ(f.probe->DelayedAlarm(), adNone);
  f.clock.AdvanceSeconds(1);
  f.probe->SetReading(20);
  EXPECT_TRUE(f.events.empty());

  // Seen for 6 s: the start is announced at the first reading after 5 s.
  f.clock.AdvanceSeconds(1);
  f.probe->SetReading(42);
  f.clock.AdvanceSeconds(3);
  f.probe->SetReading(42);
  EXPECT_TRUE(f.events.empty());
  f.clock.AdvanceSeconds(3);
  f.probe->SetReading(42);
  EXPECT_EQ(f.probe->DelayedAlarm(), adHigh);
  ASSERT_EQ(f.events.size(), 1u);
  auto* start = dynamic_cast<TAlarmStartEvent*>(f.events[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->AlarmType, "HT");
  EXPECT_EQ(start->BatteryLabel, "Battery A");
  EXPECT_EQ(start->BatteryNo, 2);
  EXPECT_EQ(start->StringLabel, "String 3");
  EXPECT_EQ(start->StringNo, 3);
  EXPECT_EQ(start->CellLabel, "3");
  EXPECT_EQ(start->ProbeNumber, 3);
  EXPECT_FLOAT_EQ(start->Value, 42);
  // The limits in force are the string's.
  EXPECT_FLOAT_EQ(start->HighLimit, 45);
  EXPECT_FLOAT_EQ(start->LowLimit, 5);
  EXPECT_EQ(start->TimeStamp, SecondsSinceStart(plat::Now()));
  EXPECT_EQ(f.probe->LastSentState(), adHigh);

  f.clock.AdvanceSeconds(1);
  f.probe->SetReading(42);
  EXPECT_EQ(f.events.size(), 1u);
  f.clock.AdvanceSeconds(1);
  f.probe->SetReading(38);
  ASSERT_EQ(f.events.size(), 2u);
  auto* end = dynamic_cast<TAlarmEndEvent*>(f.events[1].get());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->AlarmType, "HT");
  EXPECT_EQ(end->ProbeNumber, 3);
  EXPECT_FALSE(end->UserEnded);
}

// A probe's alarm raised and cleared across a step of the wall clock (a minute, an hour, a day,
// back or forward, 2 s into the qualifying delay): it is announced when it has lasted more than the
// delay of the monotonic clock, neither at the step nor a day later, and ends at the reading that
// ends it.
TEST(TemperatureProbes, AStepOfTheWallClockNeitherHurriesNorHoldsBackTheDelayedAlarm) {
  Averaging none(1);
  for (const double step : {-60.0, -3600.0, -86400.0, 60.0, 3600.0, 86400.0}) {
    SCOPED_TRACE(step);
    ProbeFixture f(ProbeRow("", "10", "40"), 2);
    f.probe->SetReading(20);
    f.clock.AdvanceSeconds(1);
    f.probe->SetReading(42);
    f.clock.AdvanceSeconds(2);
    f.clock.StepSeconds(step);
    f.probe->SetReading(42);
    EXPECT_TRUE(f.events.empty());
    f.clock.AdvanceSeconds(4);
    f.probe->SetReading(42);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_NE(dynamic_cast<TAlarmStartEvent*>(f.events[0].get()), nullptr);
    f.clock.StepSeconds(-step);
    f.probe->SetReading(38);
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_NE(dynamic_cast<TAlarmEndEvent*>(f.events[1].get()), nullptr);
  }
}

TEST(TemperatureProbes, AFailingHandlerDoesNotGetTheSameStartAgain) {
  Averaging none(1);
  ProbeFixture f(ProbeRow("", "10", "40"));
  int calls = 0;
  std::vector<std::string> types;
  f.probe->OnAlarmNotify = [&](std::unique_ptr<TAlarmEvent> e) {
    ++calls;
    types.push_back(e->AlarmType + (dynamic_cast<TAlarmStartEvent*>(e.get()) ? " start" : " end"));
    // The handler has stored the event and then fails (publishing, say).
    if (calls == 1) throw std::runtime_error("central server queue failed");
  };
  f.probe->SetReading(9);
  for (int s = 0; s < 10; ++s) {
    f.clock.AdvanceSeconds(1);
    f.probe->SetReading(9);
  }
  EXPECT_EQ(calls, 1);
  f.probe->SetReading(11);
  EXPECT_EQ(types, (std::vector<std::string>{"LT start", "LT end"}));
}

TEST(TemperatureProbes, AnEventThatCannotBeBuiltIsAnnouncedLater) {
  Averaging none(1);
  // The probe's string has no battery yet: no event can be built, and nothing is counted as sent.
  ProbeFixture f(ProbeRow("", "10", "40"), 0, false);
  f.probe->SetReading(50);
  f.clock.AdvanceSeconds(6);
  f.probe->SetReading(50);
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.probe->LastSentState(), adNone);
  f.string.battery = &f.battery;
  f.probe->SetReading(50);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0]->AlarmType, "HT");
  EXPECT_EQ(f.probe->LastSentState(), adHigh);
}

TEST(TemperatureProbes, ResetAlarmIsFollowedAtTheNextReading) {
  Averaging none(1);
  ProbeFixture f(ProbeRow("", "10", "40"));
  f.probe->SetReading(50);
  f.clock.AdvanceSeconds(6);
  f.probe->SetReading(50);
  ASSERT_EQ(f.events.size(), 1u);
  f.probe->ResetAlarm();
  EXPECT_FALSE(f.probe->isAlarmed());
  // Still too hot: seen again at once, qualified again only after the delay, so the end of the
  // first alarm is announced first.
  f.probe->SetReading(50);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_NE(dynamic_cast<TAlarmEndEvent*>(f.events[1].get()), nullptr);
}

TEST(TemperatureProbes, Formatting) {
  EXPECT_EQ(Ttemp_probe::Format(21.25), "21.3");
  EXPECT_EQ(Ttemp_probe::FormatLocalizedWithUnits(20), "20.0C");
  struct Fahrenheit {
    Fahrenheit() { DisplayInCelsius = false; }
    ~Fahrenheit() { DisplayInCelsius = true; }
  } fahrenheit;
  EXPECT_EQ(Ttemp_probe::FormatLocalized(100), "212.0");
  EXPECT_EQ(Ttemp_probe::FormatLocalizedWithUnits(0), "32.0F");
}
