/*
 * Pins down the fixed values other code relies on: command names, state words, element names,
 * event and message numbers, rounding of times and accepted firmware. The tests share no fixture
 * and compare direct calls with literals. Two need a step first: the program version is read
 * before it is queried, and the sleep test installs a manual clock.
 */
#include <gtest/gtest.h>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"

TEST(DomainTypes, CommandNames) {
  EXPECT_EQ(CommandNames().size(), 25u);
  EXPECT_EQ(DcmCommandName(0xBA), "GZH");
  // A code without a name comes back as lowercase hex, so 0x4A gives "0x4a".
  EXPECT_EQ(DcmCommandName(0x46), "0x46");
  EXPECT_EQ(DcmCommandName(0x4A), "0x4a");
  EXPECT_EQ(DcmCommandName(0x02), "DATA");
  EXPECT_EQ(DcmCommandName(0x94), "SFU");
}

TEST(DomainTypes, AlarmStateWords) {
  const char* words[] = {"ok", "alarmed", "disabled", "noData", "unknown", "unknown"};
  // Indexes 4 and 5 lie past the four named states and must fall back to "unknown", as -1 does
  // below.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(TEnumSerializer::AlarmState(i), words[i]) << i;
  EXPECT_EQ(TEnumSerializer::AlarmState(-1), "unknown");
}

TEST(DomainTypes, ElementNamesAreCaseSensitive) {
  EXPECT_EQ(ElementByName("battery"), elBattery);
  EXPECT_EQ(ElementByName("cell"), elCell);
  EXPECT_FALSE(ElementByName("Battery"));
  EXPECT_EQ(ElementNames().size(), 4u);
}

TEST(DomainTypes, SystemEventOrdinalsAndMessageNumbers) {
  EXPECT_EQ(seModbusThread, 35);
  EXPECT_EQ(seVReadCount, 37);
  EXPECT_EQ(seCellStateChange, 19);
  EXPECT_EQ(kSystemEventCount, seVReadCount + 1);
  EXPECT_EQ(WM_REMOTE_COMMAND, 1128u);
  EXPECT_EQ(WM_SYSTEM_EVENT, 1130u);
  EXPECT_EQ(WM_LOAD_PROGRESS, 1143u);
  EXPECT_EQ(static_cast<int>(TQMLogConfig::llAlways), 4);
}

TEST(DomainTypes, SecondsSinceStartRoundsHalvesToEven) {
  struct Case {
    double seconds;  // after 1970-01-01 00:00
    int64_t expected;
  } cases[] = {{0, 0}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {0.49, 0}, {86400.7, 86401}, {-10, 0}};
  // TDateTime counts days and 25569 is 1970-01-01, hence the division; times before that day give
  // 0, not a negative count.
  for (const auto& c : cases)
    EXPECT_EQ(SecondsSinceStart(TDateTime(25569.0 + c.seconds / plat::SecsPerDay)), c.expected) << c.seconds;
  EXPECT_EQ(SecondsSinceStart(TDateTime(100.0)), 0);
}

TEST(DomainTypes, SupportedFirmware) {
  for (const char* v : {"02.03", "02.20", "03.01", "01.01"}) EXPECT_TRUE(IsSupportedFirmwareVersion(v)) << v;
  for (const char* v : {"", "2.03", "04.00"}) EXPECT_FALSE(IsSupportedFirmwareVersion(v)) << v;
}

TEST(DomainTypes, ProgramVersionComesFromTheFileRecord) {
  ReadProgramVersion();
  EXPECT_EQ(ProgramVersion().Major, 1);  // the test program carries the build's record
}

TEST(DomainTypes, SleepSecondsUsesTheClock) {
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  uint64_t t0 = plat::GetTickCount64();
  SleepSeconds(0.0124f);
  // 0.0124 s is 12.4 ms, counted as 12 whole milliseconds; 1.5 s then brings the total to 1512,
  // and a negative span adds nothing.
  EXPECT_EQ(plat::GetTickCount64() - t0, 12u);
  SleepSeconds(1.5f);
  EXPECT_EQ(plat::GetTickCount64() - t0, 1512u);
  SleepSeconds(-1.0f);
  EXPECT_EQ(plat::GetTickCount64() - t0, 1512u);
}
