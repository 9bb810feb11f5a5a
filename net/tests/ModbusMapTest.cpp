// The register map, coils and status words over a model of two batteries, through the engine.
#include <gtest/gtest.h>

#include <random>

#include "core/model/ModelLock.h"
#include "core/model/tests/SystemTestModel.h"
#include "net/qmModbusSystem.h"
#include "testsupport/Fuzz.h"

namespace {

using plat::TDateTime;

class ModbusMapTest : public ::testing::Test {
 protected:
  ModbusMapTest() : model(systest::TwoBatteries()) {}
  void SetUp() override {
    model.Build();
    a.System = &model.S();
    a.Scanning = [this] { return scanning; };
    a.ScanType = [this] { return scanType; };
    a.Now = [] { return TDateTime(46000.5); };
    a.StartTick = [this] { return plat::TTick::AtLocal(start); };
    a.ScanningFor = [this] { return 46000.5 - start.Days(); };
    a.LastDischargeSave = [this] { return discharge; };
    a.LastVScan = [] { return plat::TMoment::Known(TDateTime(46000.25), plat::TTick::AtLocal(TDateTime(46000.25))); };
    a.LastZScan = [] { return plat::TMoment::Known(TDateTime(-1), plat::TTick()); };
    a.VScanHours = [this] { return vHours; };
    a.ZScanHours = [] { return 24; };
    a.ZScanDelayDays = [] { return 0.25; };
    a.BmsStatus = [this] { return bms; };
    a.ZScanLimited = [this] { return zLimited; };
    a.RequestVScan = [this] { return canRequestV; };
    a.RequestSystemZScan = [] { return true; };
    a.CancelZScan = [] { return true; };
    a.ResetDailyZScanLimit = [this] {
      zLimited = false;
      return true;
    };
    a.UserSetVScanFreq = [this](int v) {
      if (v != 0 && v != 1 && v != 6) return false;
      vHours = v;
      return true;
    };
    a.UserSetZScanFreq = [](int v) { return v == 12 || v == 24; };
    a.UserSetRescanDelay = [](int v) { return v >= 0 && v <= 1439; };
    a.WriteEnabled = [this] { return writeEnabled; };
    a.ReverseCurrent = [this] { return reverse; };
    a.VersionMajor = 1, a.VersionMinor = 2, a.VersionRelease = 3;
    RegisterModbusSlaves(1, a, [](const std::function<void()>& fn) { fn(); });
  }
  void TearDown() override { FreeModbusSlaves(); }

  // The words of a read, or {0x8000 | exception code} for an exception reply.
  std::vector<uint16_t> Read(uint8_t unit, uint8_t fc, int address, int count = 1) {
    const uint8_t req[] = {unit, fc, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                           static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    uint8_t reply[kModbusReplyRoom];
    const int n = engine.ProcessRequest(this, req, 6, reply, kModbusReplyRoom);
    if (n == 3) return {static_cast<uint16_t>(0x8000 | reply[2])};
    std::vector<uint16_t> words;
    for (int i = 3; i + 1 < n; i += 2) words.push_back(static_cast<uint16_t>(reply[i] << 8 | reply[i + 1]));
    return words;
  }
  uint16_t In(uint8_t unit, int r) { return Read(unit, 4, r - 1).at(0); }
  uint16_t Hold(uint8_t unit, int r) { return Read(unit, 3, r - 1).at(0); }
  // The reply's function code byte, or the exception code | 0x80.
  int Write(uint8_t unit, uint8_t fc, int address, int value) {
    const uint8_t req[] = {unit, fc, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint8_t reply[kModbusReplyRoom];
    const int n = engine.ProcessRequest(this, req, 6, reply, kModbusReplyRoom);
    return n == 3 ? 0x80 | reply[2] : reply[1];
  }
  int Status(uint8_t unit) {
    const uint8_t req[] = {unit, 7};
    uint8_t reply[kModbusReplyRoom];
    engine.ProcessRequest(this, req, 2, reply, kModbusReplyRoom);
    return reply[2] << 8 | reply[3];
  }

  systest::Model model;
  TModbusModelAccess a;
  TModbusEngine engine;
  bool reverse = false, scanning = false, zLimited = true, canRequestV = false, writeEnabled = false;
  TQMScanMode scanType = smVoltage;
  TDateTime start{46000.0};
  plat::TMoment discharge = plat::TMoment::Known(TDateTime(-1), plat::TTick());
  int vHours = 1;
  uint16_t bms = 0;
};

TEST_F(ModbusMapTest, SystemInputRegisters) {
  const std::string name = model.S().Name();
  const uint16_t first = static_cast<uint16_t>(static_cast<uint8_t>(name[0]) << 8 |
                                               (name.size() > 1 ? static_cast<uint8_t>(name[1]) : 0));
  const std::string battery = model.S().Batteries().Items(0)->battery_name();
  const auto wordOf = [](const std::string& n, size_t j) {
    return static_cast<uint16_t>(static_cast<uint8_t>(n[2 * j]) << 8 |
                                 (2 * j + 1 < n.size() ? static_cast<uint8_t>(n[2 * j + 1]) : 0));
  };
  struct Case {
    int r;
    uint16_t value;
  } cases[] = {
      {1, first},
      {52, 2},
      {53, 3},
      {256, 0x5175},  // "Qu"
      {260, 0x6B00},  // "k" and a zero byte
      {261, 1},
      {262, 23},
      {1024, wordOf(battery, 0)},
      {1024 + 1, wordOf(battery, 1)},
      {1024 + 39, 0},
      {1024 + 41, 2},
      {1024 + 384 + 41, 1},
      {1024 + 2 * 384, 0x8000},
      {1024 + 42, 2},  // unit of the first string of battery 1
      {1024 + 384 + 42, 4},
      {50, 0},  // not scanning
      {390, 0x8000}, // last voltage scan: not later than the start
      {700, 0x8000},
  };
  start = TDateTime(46001.0);
  for (const Case& c : cases) EXPECT_EQ(In(1, c.r), c.value) << "r " << c.r;
  start = TDateTime(45998.4);
  scanning = true;
  EXPECT_EQ(In(1, 50), 3);  // started 2.1 days ago: the third day
  const std::vector<uint16_t> stamp = Read(1, 4, 389, 6);
  EXPECT_EQ(stamp, (std::vector<uint16_t>{static_cast<uint16_t>(plat::DecodeDate(TDateTime(46000.25)).year),
                                          static_cast<uint16_t>(plat::DecodeDate(TDateTime(46000.25)).month),
                                          static_cast<uint16_t>(plat::DecodeDate(TDateTime(46000.25)).day), 6, 0, 0}));
  EXPECT_EQ(Read(1, 4, 383, 6), std::vector<uint16_t>(6, 0x8000));  // no discharge since the start
  // The last discharge's date is its name, shown when its own tick is after the start's.
  discharge = plat::TMoment::Known(TDateTime(46000.125), plat::TTick::AtLocal(TDateTime(46000.125)));
  EXPECT_EQ(Read(1, 4, 383, 6), (std::vector<uint16_t>{stamp[0], stamp[1], stamp[2], 3, 0, 0}));
}

TEST(ModbusNameRule, TwoBytesPerRegister) {
  struct Case {
    const char* name;
    int index;
    double value;
  } cases[] = {{"AB", 0, 0x4142}, {"AB", 1, 0}, {"ABC", 1, 0x4300}, {"", 0, 0}, {"\xC3\xA9x", 0, 0xC3A9}, {"\xC3\xA9x", 1, 0x7800}};
  for (const Case& c : cases) EXPECT_EQ(TQMModbusSystem::GetModbusNameChars(c.name, c.index), c.value) << c.name;
  EXPECT_EQ(TQMModbusSystem::GetModbusNameChars(std::string("A\0B", 3), 1), 0);  // up to the first zero byte
}

TEST_F(ModbusMapTest, ReverseCurrentSwapsLowestAndHighest) {
  model.S().SetMinBatteryCurrent(-12.5);
  model.S().SetMaxBatteryCurrent(3.25);
  struct Case {
    bool reverse;
    uint16_t lowest, highest;
  } cases[] = {
      {false, static_cast<uint16_t>(-125), 32},  // 32.5 rounds to even
      {true, static_cast<uint16_t>(-32), 125},
  };
  for (const Case& c : cases) {
    reverse = c.reverse;
    EXPECT_EQ(In(1, 57), c.lowest) << c.reverse;
    EXPECT_EQ(In(1, 60), c.highest) << c.reverse;
  }
}

// A battery's lowest and highest string current and their strings: in reverse-current mode the
// highest current, sign reversed, is the lowest and the other way round.
TEST_F(ModbusMapTest, ReverseCurrentSwapsBatteryStringExtremes) {
  std::vector<systest::Row> rows = systest::TwoBatteries();
  systest::Row clamp = systest::ClampRow(1, 1, 2, "-300", "50", "T");
  clamp.ch = clamp.ct = "2";
  rows.push_back(clamp);
  model.SetRows(rows);
  model.Build();
  RegisterModbusSlaves(1, a, [](const std::function<void()>& fn) { fn(); });
  TBattery& b = *model.S().Batteries().Items(0);
  ASSERT_TRUE(b.Strings(1)->HasCT());
  b.Strings(0)->SetCurrent(-20.25);
  b.Strings(1)->SetCurrent(5.5);
  b.ComputeCurrentFigures();
  struct Case {
    bool reverse;
    uint16_t lowest, lowestIndex, highest, highestIndex;
  } cases[] = {
      {false, static_cast<uint16_t>(-202), 0, 55, 1},  // -202.5 rounds to even
      {true, static_cast<uint16_t>(-55), 1, 202, 0},
  };
  for (const Case& c : cases) {
    reverse = c.reverse;
    EXPECT_EQ(Read(1, 4, 1024 + 47, 2), (std::vector<uint16_t>{c.lowest, c.lowestIndex})) << c.reverse;
    EXPECT_EQ(Read(1, 4, 1024 + 54, 2), (std::vector<uint16_t>{c.highest, c.highestIndex})) << c.reverse;
  }
}

TEST_F(ModbusMapTest, NoBatteriesGiveNoValue) {
  model.S().RemoveAllBatteries();
  for (int r : {54, 55, 56, 59, 62}) EXPECT_EQ(In(1, r), 0x8000) << "r " << r;
  EXPECT_EQ(In(1, 52), 0);
}

TEST_F(ModbusMapTest, StringUnits) {
  TBattery_string& s = *model.S().Batteries().Items(0)->Strings(0);
  s.GetCells(0)->SetTemperature(-1.5);
  EXPECT_EQ(In(2, 52), 2);                 // the system map
  EXPECT_EQ(In(2, 1024 + 41), 2);          // its battery's string count
  EXPECT_EQ(In(2, 2400), 4);               // its cells
  EXPECT_EQ(In(3, 2400), 2);
  EXPECT_EQ(In(4, 2400), 3);
  EXPECT_EQ(In(2, 2405), 0x8000);          // beyond the last cell
  EXPECT_EQ(In(2, 44001), 0xFFF1);         // -1.5 degrees
  EXPECT_EQ(In(2, 44005), 0);              // beyond the last cell temperature
  EXPECT_EQ(In(2, 44000), s.CanMeasure(dcmOptTemperature) ? 4 : 0);
  EXPECT_EQ(In(3, 44000), 0);
  EXPECT_EQ(Hold(2, 1100), 0x8000);        // battery holding area
  EXPECT_EQ(Hold(2, 1), 1);                // system holding map
  EXPECT_EQ(Hold(2, 3), 360);              // 0.25 of a day in minutes

  // The data-type selector picks what the cell holding registers give.
  writeEnabled = true;
  EXPECT_EQ(Write(2, 6, 1447, 128), 6);
  EXPECT_EQ(Hold(2, 1448), 128);
  EXPECT_EQ(Read(2, 3, 2400, 4), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(Write(2, 6, 1447, 0), 6);
  EXPECT_EQ(Hold(2, 2401), 190);           // low voltage limit 1.900 x 100
  EXPECT_EQ(Write(2, 6, 1447, 1), 6);
  EXPECT_EQ(Hold(2, 2401), 240);
  // Any other string register write is refused.
  EXPECT_EQ(Write(2, 6, 1448, 1), 0x83);
  EXPECT_EQ(Write(2, 5, 0, 0xFF00), 0x83);
  EXPECT_EQ(Read(2, 1, 0, 8), (std::vector<uint16_t>{}));  // one zero coil byte: no words
}

// The selector is the unit's, so every client of the unit reads through it: without
// [Modbus] WriteEnabled no client can change what the others read.
TEST_F(ModbusMapTest, TheSelectorIsAWriteLikeTheOthers) {
  struct Case {
    bool writeEnabled;
    int reply;       // function code, or 0x80 | exception code
    uint16_t cell1;  // r 2401 afterwards: low voltage limit x 100, or the first block
  } cases[] = {{false, 0x83, 190}, {true, 6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writeEnabled);
    RegisterModbusSlaves(1, a, [](const std::function<void()>& fn) { fn(); });  // selector 0 again
    writeEnabled = c.writeEnabled;
    EXPECT_EQ(Write(2, 6, 1447, 128), c.reply);
    EXPECT_EQ(Hold(2, 1448), c.writeEnabled ? 128 : 0);
    EXPECT_EQ(Hold(2, 2401), c.cell1);
  }
}

// A string unit reads the model as it is now: after the model is rebuilt with fewer strings, the
// unit of a string that is gone reads no value and the others read their new strings.
TEST_F(ModbusMapTest, AModelRebuiltUnderTheUnitsIsReadAsItIsNow) {
  std::vector<systest::Row> rows = systest::TwoBatteries();
  rows.resize(6);  // battery 1 with its first string, of three cells, and nothing else
  model.SetRows(rows);
  {
    TModelWriteGuard g;
    model.Build();
  }
  struct Case {
    uint8_t unit;
    int r;
    uint16_t value;
  } cases[] = {
      {2, 2400, 3},        // battery 1 string 1, now with three cells
      {2, 2404, 0x8000},   // its fourth cell is gone
      {3, 2400, 0x8000},   // battery 1 string 2 is gone
      {4, 2400, 0x8000},   // battery 2 is gone
      {4, 1024 + 41, 0x8000},
      {4, 1448, 0x8000},
      {4, 52, 1},          // the system map still answers: one battery
  };
  for (const Case& c : cases) EXPECT_EQ(In(c.unit, c.r), c.value) << "unit " << int(c.unit) << " r " << c.r;
  EXPECT_EQ(Hold(3, 2401), 0x8000);
  EXPECT_EQ(Status(4), 0);  // the system's word, scanning or not; no string needed
}

// Mutated requests to every unit while the model is rebuilt now and then under the units (with
// fewer strings, then the whole installation again) and writing is off: every reply is well formed,
// no write changes the selector, and the status words keep their "any other bit" rule.
TEST_F(ModbusMapTest, FuzzedRequestsOverARebuiltModel) {
  std::vector<systest::Row> small = systest::TwoBatteries();
  small.resize(6);
  const std::vector<std::vector<systest::Row>> layouts = {small, systest::TwoBatteries()};
  const std::vector<std::vector<uint8_t>> seeds = {
      {2, 6, 0x05, 0xA7, 0, 128},  // the selector
      {3, 3, 0x09, 0x5F, 0, 8},    // cell holding registers
      {4, 4, 0x05, 0xA7, 0, 20},   // string status and figures
      {1, 4, 0x03, 0x7F, 0, 2},    // battery status words
      {2, 7},
      {4, 4, 0x04, 0x00, 0, 62},   // the battery block of a string unit
  };
  scanning = true;
  std::mt19937 rng(qmtest::FuzzSeed(6125));
  for (int i = 0; i < 3000; ++i) {
    if (i % 250 == 0) {
      model.SetRows(layouts[(i / 250) % 2]);
      TModelWriteGuard g;
      model.Build();
    }
    const std::vector<uint8_t>& seed = seeds[i % seeds.size()];
    std::string text = qmtest::Mutate(std::string(seed.begin(), seed.end()), rng);
    if (text.size() > static_cast<size_t>(kModbusMaxRequestLength)) text.resize(kModbusMaxRequestLength);
    const std::vector<uint8_t> request(text.begin(), text.end());
    uint8_t reply[kModbusReplyRoom];
    int n = -1;
    try {
      n = engine.ProcessRequest(this, request.data(), static_cast<int>(request.size()), reply, kModbusReplyRoom);
    } catch (const std::runtime_error&) {
    }
    if (n > 0) {
      ASSERT_GE(n, 3) << i;
      EXPECT_EQ(reply[0], request[0]) << i;
      if (reply[1] & 0x80) {
        EXPECT_EQ(n, 3) << i;
      } else {
        EXPECT_NE(request[1], 6) << "a write was taken with writing off: " << i;
      }
    }
    for (uint8_t unit : {2, 3, 4}) {
      const uint16_t selector = Hold(unit, 1448);
      ASSERT_TRUE(selector == 0 || selector == 0x8000) << i << " unit " << int(unit);  // 0, or no string
    }
    const uint16_t battery = In(1, 896), string = In(2, 1448);
    EXPECT_TRUE(battery == 0 || (battery & 0x40)) << i;
    EXPECT_TRUE(string == 0 || string == 0x8000 || (string & 0x40)) << i;
  }
}

TEST_F(ModbusMapTest, StatusWords) {
  TBattery_string& s1 = *model.S().Batteries().Items(0)->Strings(0);
  EXPECT_EQ(In(1, 896), 0x42);  // battery, stopped
  EXPECT_EQ(In(2, 1448), 0x42);
  s1.Setdisabled(true);
  EXPECT_EQ(In(2, 1448), 0x43);
  scanning = true;
  EXPECT_EQ(In(2, 1448), 0x41);
  EXPECT_EQ(In(3, 1448), 0);
  s1.Setdisabled(false);
  s1.SetUserDisabled(true);  // disabled by the user: not the system's bit
  EXPECT_EQ(In(2, 1448), 0);
  // An alarm bit alone sets "any other bit" in the battery's and the string's word; the system
  // word takes its alarm bits from the BMS, which sets its own system alarm with them.
  TBattery& b1 = *model.S().Batteries().Items(0);
  s1.SetUserDisabled(false);
  {
    TModelWriteGuard g;
    s1.GetCells(0)->SetVoltage(3.0, 1, 0);  // above its high limit of 2.4
    b1.QueryAlarmState();
  }
  ASSERT_TRUE(s1.VAlarmed());
  struct Case {
    const char* what;
    uint8_t unit;
    int r;
    uint16_t word;
  } cases[] = {
      {"battery 1, cell high voltage", 1, 896, 0x60},
      {"battery 1 in its block", 1, 1024 + 40, 0x60},
      {"battery 2, no alarm", 1, 897, 0},
      {"string 1 of battery 1, cell high voltage", 2, 1448, 0x60},
      {"string 2 of battery 1, no alarm", 3, 1448, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(In(c.unit, c.r), c.word) << c.what;
  {
    TModelWriteGuard g;
    s1.GetCells(0)->SetVoltage(2.2, 1, 0);
    b1.QueryAlarmState();
  }
  EXPECT_EQ(In(2, 1448), 0);
  EXPECT_EQ(In(1, 896), 0);

  bms = 0x01;
  EXPECT_EQ(In(1, 51), 0x01);
  EXPECT_EQ(Status(1), 0x01);
  EXPECT_EQ(Status(3), 0x01);
}

TEST_F(ModbusMapTest, CoilsAndWritableRegisters) {
  scanType = smVoltage;
  EXPECT_EQ(Read(1, 1, 0, 5), (std::vector<uint16_t>{}));  // FC 1 reply is bytes, checked below
  uint8_t req[] = {1, 1, 0, 0, 0, 5};
  uint8_t reply[16];
  ASSERT_EQ(engine.ProcessRequest(this, req, 6, reply, 16), 4);
  EXPECT_EQ(reply[3], 0x14);  // coil 2 (voltage scan) and coil 4 (limit reached)
  req[3] = 0;
  req[2] = 1;  // coil 256 + 0: taken modulo 256
  scanning = true;
  ASSERT_EQ(engine.ProcessRequest(this, req, 6, reply, 16), 4);
  EXPECT_EQ(reply[3], 0x15);

  // Writing off: everything refused.
  EXPECT_EQ(Write(1, 6, 0, 6), 0x83);
  EXPECT_EQ(Write(1, 5, 4, 0), 0x83);
  writeEnabled = true;
  EXPECT_EQ(Write(1, 6, 0, 6), 6);
  EXPECT_EQ(vHours, 6);
  EXPECT_EQ(Write(1, 6, 0, 5), 0x83);
  EXPECT_EQ(Write(1, 6, 3, 1), 0x83);
  EXPECT_EQ(Write(1, 6, 2, 1439), 6);
  EXPECT_EQ(Write(1, 5, 2, 0xFF00), 0x83);  // a voltage scan cannot be requested
  canRequestV = true;
  EXPECT_EQ(Write(1, 5, 2, 0xFF00), 5);
  EXPECT_EQ(Write(1, 5, 2, 0), 0x83);
  EXPECT_EQ(Write(1, 5, 0, 0xFF00), 0x83);
  EXPECT_EQ(Write(1, 5, 4, 0xFF00), 0x83);
  EXPECT_TRUE(zLimited);
  EXPECT_EQ(Write(1, 5, 4, 0), 5);
  EXPECT_FALSE(zLimited);
}

}  // namespace
