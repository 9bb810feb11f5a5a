/*
 * Exercises the text, temperature, file list, stopwatch, debug and file version helpers through
 * their visible results. Tests that touch process-wide state (the debug sink, the display unit,
 * the clock) set it and put it back themselves or through a scoped object, so their order does not
 * matter. File tests work in a temporary folder with forced file times.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "core/base/QMUtils.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "testsupport/TestSupport.h"

TEST(TextRoutines, Table) {
  EXPECT_EQ(TrimChar("//a/b//", '/'), "a/b");
  EXPECT_EQ(TrimChar("/", '/'), "");
  EXPECT_EQ(TrimChar("a", '/'), "a");
  // Blanks and underscores at the ends go, while ':' and '/' inside each become '_'.
  EXPECT_EQ(MakeIdentifier("  _Batt:1/2  "), "Batt_1_2");
  EXPECT_EQ(MakeIdentifier("a\"b'c*d?e<f>g|h\\i"), "a_b_c_d_e_f_g_h_i");
  EXPECT_EQ(MakeIdentifier("Caf\xC3\xA9 \xE4\xB8\xAD"), "Caf_ \xE4\xB8\xAD");  // one '_' per character
  EXPECT_EQ(MakeIdentifier("___"), "");
  EXPECT_EQ(FormatElapsedTime(1.5 / 24), "1h:30m:0s");
  // The input is in days; the sign is dropped and hours run past 24 instead of turning into days.
  EXPECT_EQ(FormatElapsedTime(-(26.0 + 1.0 / 60 + 5.0 / 3600) / 24), "26h:1m:5s");
}

TEST(TextRoutines, SafeStrToFloat) {
  std::vector<std::string> debug;
  plat::SetDebugOutputSink([&](std::string_view s) { debug.emplace_back(s); });
  EXPECT_DOUBLE_EQ(SafeStrToFloat("1..5"), 1.5);
  EXPECT_DOUBLE_EQ(SafeStrToFloat("2.25"), 2.25);
  EXPECT_EQ(SafeStrToFloat("abc"), 0);
  // Empty text gives 0 silently, which is why just one debug line, the one for "abc", is expected
  // below.
  EXPECT_EQ(SafeStrToFloat(""), 0);
  // The sink captures the local vector by reference, so it has to be removed before the test
  // returns.
  plat::SetDebugOutputSink(nullptr);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Error converting:abc");
}

TEST(TextRoutines, EncodeAndDecode) {
  // The literal is split because a hex escape would otherwise take the C as another hex digit.
  // With false the degree sign becomes the single byte B0; with true the UTF-8 bytes stay.
  EXPECT_EQ(EncodeText("\xC2\xB0" "C", false), "\xB0" "C");
  EXPECT_EQ(EncodeText("\xC2\xB0" "C", true), "\xC2\xB0" "C");
  EXPECT_EQ(DecodeText("\xB0", false), "\xC2\xB0");
  std::string buf;
  WriteStreamLine(buf, "x", true);
  EXPECT_EQ(buf, "x\r\n");
}

TEST(Temperature, Conversions) {
  EXPECT_NEAR(CelsiusToFahrenheit(-17.77777), 0, 1e-4);
  DisplayInCelsius = false;
  EXPECT_DOUBLE_EQ(ToDisplayTemperature(25), 77);
  EXPECT_DOUBLE_EQ(FromDisplayTemperature(77), 25);
  EXPECT_EQ(TemperatureUnitChar(true), 'F');
  EXPECT_EQ(TemperatureUnitChar(false), 'C');
  // The unit is a global, so Celsius is restored for the tests that follow.
  DisplayInCelsius = true;
  EXPECT_DOUBLE_EQ(ToDisplayTemperature(25), 25);
}

namespace {
// Sets the access and modification times explicitly, as files written in quick succession could
// otherwise share a time and leave the order open.
void Touch(const std::filesystem::path& p, time_t when) {
  qmtest::WriteFile(p, "x");
  struct utimbuf t{when, when};
  utime(p.c_str(), &t);
}
}  // namespace

TEST(FileInfoList, NewestFirstBoundedAndIndexChecked) {
  qmtest::TempDir dir;
  for (int i = 0; i < 5; ++i) Touch(dir / plat::Format("QM2026120%d.log", i + 1), 1'700'000'000 + i * 100);
  // Newer than every log file, so it would come first if the pattern did not exclude it.
  Touch(dir / "other.txt", 1'800'000'000);
  TFileInfoList list((dir / "QM*.log").string());
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.GetFileName(0), "QM20261205.log");
  // A lower limit trims the list at once and keeps the newest: 05, 04 and 03 remain.
  list.SetMaxCount(3);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetFileName(2), "QM20261203.log");
  list.SetMaxCount(0);  // no limit, but nothing comes back until the next scan
  EXPECT_EQ(list.Count(), 3);
  list.RefreshList();
  EXPECT_EQ(list.Count(), 5);
  try {
    list.GetFileName(5);
    FAIL();
  } catch (const EFileInfoList& e) {
    EXPECT_STREQ(e.what(), "Error accessing filelist index : 5 when there are 5 items");
  }
  TFileInfoList empty((dir / "*.his").string());
  EXPECT_EQ(empty.Count(), 0);
}

TEST(StopWatch, LongSpansDoNotOverflow) {
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  TStopWatch sw(true);
  clock.Advance(std::chrono::hours(24 * 400));  // 400 days of nanosecond ticks
  EXPECT_EQ(sw.ElapsedMilliseconds(), int64_t{400} * 86'400'000);
  // 3,723,004 ms is 1 h, 2 min, 3 s and 4 ms; the milliseconds are printed without padding, hence
  // ".4".
  clock.Advance(std::chrono::milliseconds(3'723'004));
  sw.Stop();
  EXPECT_EQ(sw.Elapsed(), "400 days, 01:02:03.4");
  EXPECT_FALSE(sw.IsRunning());
}

TEST(DebugChannel, NameIsTextNotPattern) {
  std::vector<std::string> lines;
  plat::SetDebugOutputSink([&](std::string_view s) { lines.emplace_back(s); });
  // The '%' in the channel name must not be taken as a format specifier, or it would upset the
  // arguments 3 and 4.
  TDebug::Get("Cell%")("%d of %d", 3, 4);
  plat::SetDebugOutputSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Cell%:3 of 4");
}

TEST(FileVersion, ReadsTheRecordOfOurOwnProgram) {
  TrsFileVersion v;
  ASSERT_TRUE(v.GetFileVersion("/proc/self/exe"));
  EXPECT_EQ(v.Version(), "1.0.0");
  TrsFileVersion none;
  // A file without a version record returns false and leaves the major number at 0 and the text
  // empty.
  EXPECT_FALSE(none.GetFileVersion("/etc/hostname"));
  EXPECT_EQ(none.Major(), 0);
  EXPECT_EQ(none.Version(), "");
}
