// Alarm-settings objects: limits set by kind name from texts, their display texts with units,
// element names, and the refusals that leave a level as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/model/AlarmSettings.h"
#include "core/base/QMUtils.h"

namespace {

// Restores the display unit of temperatures.
struct Fahrenheit {
  Fahrenheit() { DisplayInCelsius = false; }
  ~Fahrenheit() { DisplayInCelsius = true; }
};

}  // namespace

TEST(AlarmSettings, SetPropertyByKind) {
  const struct {
    const char* kind;
    const char* high;
    const char* low;
    double highValue, lowValue;
    const char* highText;
    const char* highWithUnits;
    const char* lowWithUnits;
  } cases[] = {
      {"voltage", "2.35", "1.95", 2.35, 1.95, "2.350", "2.350V", "1.950V"},
      {"current", "-50", "", -50, 0, "-50", "-50A", "0A"},
      {"ohmic", "0.8", "null", 0.8, 0, "0.800", "0.800mOhms", "0.000mOhms"},
      {"temperature", "40", "null", 40, 0, "40.00", "40.00\u00B0C", "0.00\u00B0C"},
      {"stringVoltage", "54.5", "48", 54.5, 48, "54.500", "54.500V", "48.000V"},
      {"rippleVoltage", " 0.25 ", "", 0.25, 0, "0.250", "0.250V", "0.000V"},
      {"recharge", "5", "0", 5, 0, "5", "5A", "0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TQMAlarmSettings s;
    s.SetProperty(c.kind, c.high, c.low);
    TQMAlarmLevel* level = s.LevelByName(c.kind);
    ASSERT_NE(level, nullptr);
    EXPECT_TRUE(level->HasData());
    EXPECT_DOUBLE_EQ(level->High(), c.highValue);
    EXPECT_DOUBLE_EQ(level->Low(), c.lowValue);
    EXPECT_EQ(level->HighString(), c.highText);
    EXPECT_EQ(level->HighStringWithUnits(), c.highWithUnits);
    EXPECT_EQ(level->LowStringWithUnits(), c.lowWithUnits);
    // Only the named level changes.
    int withData = 0;
    for (const char* k : {"voltage", "current", "ohmic", "temperature", "stringVoltage", "recharge",
                          "rippleVoltage"})
      withData += s.LevelByName(k)->HasData();
    EXPECT_EQ(withData, 1);
  }
}

TEST(AlarmSettings, LevelsOfTheSevenKinds) {
  TQMAlarmSettings s;
  EXPECT_EQ(s.Voltage().AlarmType(), 2);
  EXPECT_EQ(s.Ohmic().AlarmType(), 3);
  EXPECT_EQ(s.Current().AlarmType(), 1);
  EXPECT_EQ(s.Temperature().AlarmType(), 4);
  EXPECT_EQ(s.StringVoltage().AlarmType(), 2);
  EXPECT_EQ(s.RippleVoltage().AlarmType(), 2);
  EXPECT_EQ(s.Charge().AlarmType(), 1);
  EXPECT_EQ(s.LevelByName("recharge"), &s.Charge());
  EXPECT_EQ(s.Element(), elSystem);
  EXPECT_EQ(s.BatteryNo(), 0);
  EXPECT_EQ(s.Address(), nullptr);
}

TEST(AlarmSettings, TemperatureUnitFollowsTheDisplayButNotTheValue) {
  Fahrenheit f;
  TQMAlarmSettings s;
  s.SetProperty("temperature", "40", "null");
  EXPECT_EQ(s.Temperature().HighStringWithUnits(), "40.00\u00B0F");
  EXPECT_DOUBLE_EQ(s.Temperature().High(), 40);
}

TEST(AlarmSettings, RefusedTextsLeaveTheLevelAsItWas) {
  TQMAlarmSettings s;
  s.SetProperty("ohmic", "0.9", "0.2");

  // Kind names are case-sensitive.
  try {
    s.SetProperty("Voltage", "2.4", "1.9");
    FAIL() << "no exception";
  } catch (const EAlarmSettings& e) {
    EXPECT_STREQ(e.what(), "Tried to set unrecognized alarm type: Voltage");
  }
  EXPECT_FALSE(s.Voltage().HasData());

  // A bad high text changes nothing.
  try {
    s.SetProperty("ohmic", "abc", "1");
    FAIL() << "no exception";
  } catch (const EAlarmSettings& e) {
    EXPECT_STREQ(e.what(), "Error setting alarm: ohmic value not understood: abc");
  }
  EXPECT_DOUBLE_EQ(s.Ohmic().High(), 0.9);
  EXPECT_DOUBLE_EQ(s.Ohmic().Low(), 0.2);

  // A bad low text leaves the new high limit and the old low one.
  EXPECT_THROW(s.SetProperty("ohmic", "1.5", "1,5"), EAlarmSettings);
  EXPECT_DOUBLE_EQ(s.Ohmic().High(), 1.5);
  EXPECT_DOUBLE_EQ(s.Ohmic().Low(), 0.2);

  // Only real numbers are limits.
  for (const char* bad : {"NAN", "INF", "1e999", "2.4V", "--1"}) {
    EXPECT_THROW(s.SetProperty("voltage", bad, ""), EAlarmSettings) << bad;
    EXPECT_FALSE(s.Voltage().HasData()) << bad;
  }
}

TEST(AlarmSettings, ElementByName) {
  TQMAlarmSettings s;
  const struct {
    const char* name;
    TQMElement element;
  } known[] = {{"system", elSystem}, {"battery", elBattery}, {"string", elString}, {"cell", elCell}};
  for (const auto& k : known) {
    s.SetElement(k.name);
    EXPECT_EQ(s.Element(), k.element) << k.name;
  }
  for (const char* bad : {"Cell", "cells", ""}) {
    try {
      s.SetElement(std::string_view(bad));
      FAIL() << bad;
    } catch (const EAlarmSettings& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid element name: ") + bad);
    }
    EXPECT_EQ(s.Element(), elCell);
  }
}

TEST(AlarmSettings, LevelKindOutOfRange) {
  for (int kind : {0, 5, -1}) {
    try {
      TQMAlarmLevel level(kind);
      FAIL() << kind;
    } catch (const EAlarmSettings& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid scan type passed to TQMAlarmLevel.Create(" + std::to_string(kind) + ")");
    }
  }
}

TEST(AlarmSettings, FixedTextWithLimitedSignificantDigits) {
  const struct {
    double value;
    int precision, digits;
    const char* text;
  } cases[] = {
      {2.35, 9, 3, "2.350"},
      {-50, 9, 0, "-50"},
      {-0.0001, 9, 3, "0.000"},
      {0, 9, 2, "0.00"},
      {123456789.4, 9, 3, "123456789.000"},
      {1234567890, 9, 3, "1.23456789E+009"},
      // Rounded once, at the last significant digit or the last decimal, whichever comes first.
      {0.123456, 4, 2, "0.12"},
      {123.456, 4, 2, "123.50"},
      {1234.5, 4, 2, "1235.00"},
      {99.996, 4, 2, "100.00"},
      {12345.6, 4, 2, "1.235E+004"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFloatFixed(c.value, c.precision, c.digits), c.text) << c.value;
}

// The table that the alarm-limit form and the REST API share: a limit is taken from Lowest() to Max
// or as 0 ("not set"), and is what it reads back once written with the level's decimals. A limit
// that would be written as 0 lies below the range: it would mean "not set".
TEST(AlarmSettings, LimitRangesTakeWhatTheStoredFormKeeps) {
  const struct {
    const char* level;
    double value;
    TLimitRange::TCheck check;
    double bound;   // the bound crossed
    double stored;  // as written and read back
  } cases[] = {
      {"voltage", 2.34567, TLimitRange::TCheck::lcTaken, 0, 2.346},
      {"voltage", 0, TLimitRange::TCheck::lcTaken, 0, 0},
      {"voltage", 0.0004, TLimitRange::TCheck::lcTooLow, 0.001, 0},
      {"voltage", -1, TLimitRange::TCheck::lcTooLow, 0.001, -1},
      {"voltage", 1e300, TLimitRange::TCheck::lcTooHigh, 9999, 1e300},
      {"temperature", 1.5, TLimitRange::TCheck::lcTooLow, 2, 1.5},
      {"current", 0.4, TLimitRange::TCheck::lcTooLow, 1, 0},
      {"current", 49.6, TLimitRange::TCheck::lcTaken, 0, 50},
      {"recharge", 12.6, TLimitRange::TCheck::lcTaken, 0, 13},
      {"stringVoltage", 230.0004, TLimitRange::TCheck::lcTaken, 0, 230},
      {"rippleVoltage", 0.12345, TLimitRange::TCheck::lcTaken, 0, 0.123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.value));
    const TLimitRange* range = LimitRangeOf(c.level);
    ASSERT_NE(range, nullptr);
    double bound = 0;
    EXPECT_EQ(range->Check(c.value, bound), c.check);
    if (c.check != TLimitRange::TCheck::lcTaken) {
      EXPECT_DOUBLE_EQ(bound, c.bound);
    }
    if (c.value < 1e10) {
      EXPECT_EQ(range->Stored(c.value), c.stored);
    }
  }
  double bound = 0;
  EXPECT_EQ(limitrange::kVoltage.Check(std::numeric_limits<double>::quiet_NaN(), bound),
            TLimitRange::TCheck::lcNotANumber);
  EXPECT_EQ(LimitRangeOf("Voltage"), nullptr);
}

// The model keeps cell and string limits in single precision; as a limit they are the decimal that
// was stored.
TEST(AlarmSettings, ModelLimitsAreTheDecimalsStored) {
  EXPECT_EQ(ModelLimit(static_cast<double>(13.8f)), 13.8);
  EXPECT_EQ(ModelLimit(static_cast<double>(2.346f)), 2.346);
  EXPECT_EQ(ModelLimit(-5.0), -5.0);
  EXPECT_EQ(ModelLimit(12.6), 12.6);  // a double, not a widened float
  EXPECT_EQ(ModelLimit(1e300), 1e300);
  EXPECT_TRUE(std::isinf(ModelLimit(std::numeric_limits<double>::infinity())));
}
