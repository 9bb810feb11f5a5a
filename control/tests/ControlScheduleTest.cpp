// Scan scheduling against the manual clock: next scan times, the day's sequence after a rollover
// against requests and the schedule, the daily limit of user ohmic scans, cancellation, the user
// setters and their log lines, the voltage sensitivity, single-string requests kept by number, and
// the recording state.

#include <string>
#include <vector>

#include "ControlTestSupport.h"
#include "ScheduleTestSupport.h"
#include "core/model/Battery_string.h"
#include "core/model/uQMSystem.h"
#include "platform/Clock.h"
#include "platform/Format.h"

namespace {

using scheduletest::Pass;

TDateTime At(int day, int hour, int minute, int second = 0) {
  return plat::EncodeDateTime(2024, 3, day, hour, minute, second, 0);
}

std::string Text(TDateTime t) { return plat::FormatDateTime("dd hh:nn:ss", t); }

class Schedule : public controltest::Fixture {
 protected:
  void SetUp() override {
    WriteGrid(systest::TwoBatteries());
    Create();
    Build();
    TQMControlSchedulePeer::SetScanState(*control, psRunning);
  }
  // Quiet scheduling from aNow on: the day's sequence done, the last scans now, long intervals.
  void Quiet(TDateTime aNow) {
    clock.Set(aNow);
    TQMControlSchedulePeer::SetLastSave(*control, aNow);
    TQMControlSchedulePeer::SetStartupScanState(*control, ssOhmicComplete);
    control->SetVScanInterval(6);
    control->SetZScanInterval(24);
    control->SetLast_V_scan(aNow);
    control->SetLast_Z_Scan(aNow);
    EXPECT_EQ(Pass(*control), smBackground);
  }
  void Minutes(double m) { clock.AdvanceSeconds(m * 60); }
  int Count(const std::string& aLine) {
    const std::string log = LogText();
    int n = 0;
    for (size_t p = log.find(aLine); p != std::string::npos; p = log.find(aLine, p + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST_F(Schedule, NextScanTimesStartFromTheHourAndStopAtMidnightOrTheDailyTime) {
  struct VCase {
    TDateTime last;
    uint8_t hours;
    TDateTime next;
  } vcases[] = {
      {At(14, 10, 37), 1, At(14, 11, 0)},  {At(14, 20, 15), 6, At(15, 0, 0)}, {At(14, 23, 59), 6, At(15, 0, 0)},
      {At(14, 10, 0), 1, At(14, 11, 0)},   {At(14, 10, 37), 6, At(14, 16, 0)},
      {At(14, 10, 37), 0, At(14, 10, 0)},  // constant scanning: due at once
  };
  for (const VCase& c : vcases) {
    control->ApplyVScanInterval(c.hours);
    control->SetLast_V_scan(c.last);
    EXPECT_EQ(Text(control->NextVScanTime()), Text(c.next)) << Text(c.last) << " + " << int(c.hours);
  }
  struct ZCase {
    int dailyMinutes;
    TDateTime last;
    uint8_t hours;
    TDateTime next;
  } zcases[] = {
      {120, At(14, 2, 0), 24, At(15, 2, 0)},  {120, At(14, 2, 0), 12, At(14, 14, 0)},
      {120, At(14, 14, 0), 12, At(15, 2, 0)}, {120, At(14, 0, 30), 12, At(14, 12, 0)},
      {120, At(14, 0, 30), 24, At(15, 2, 0)}, {0, At(14, 10, 37), 24, At(15, 0, 0)},
      {600, At(14, 2, 0), 24, At(15, 10, 0)},
  };
  for (const ZCase& c : zcases) {
    control->SetRescanDelay(c.dailyMinutes);
    control->ApplyZScanInterval(c.hours);
    control->SetLast_Z_Scan(c.last);
    EXPECT_EQ(Text(control->NextZScanTime()), Text(c.next))
        << "daily " << c.dailyMinutes << " min, " << Text(c.last) << " + " << int(c.hours);
  }
}

TEST_F(Schedule, AfterARolloverPassesFollowRequestsAndScheduleUntilTheDailyTimeThenVoltageAndOhmic) {
  ASSERT_TRUE(control->UserSetRescanDelay(120));
  Quiet(At(14, 23, 0));
  control->SetVScanInterval(1);
  control->SetLast_Z_Scan(At(14, 2, 0));
  struct Step {
    TDateTime at;
    const char* request;  // "V", "Z", "VZ" or ""
    TQMScanMode type;
    TStartupScanState startup;
  } steps[] = {
      {At(15, 0, 0), "", smVoltage, ssStartPending},      // the rollover; the schedule's voltage scan
      {At(15, 0, 10), "", smBackground, ssStartPending},
      {At(15, 0, 20), "V", smVoltage, ssStartPending},    // the user's voltage scan
      {At(15, 0, 25), "", smBackground, ssStartPending},
      {At(15, 0, 30), "Z", smOhmic, ssStartPending},      // the user's ohmic scan
      {At(15, 1, 0), "", smVoltage, ssStartPending},      // scheduled
      {At(15, 1, 59, 59), "", smBackground, ssStartPending},
      {At(15, 2, 0), "VZ", smVoltage, ssVoltagePending},  // the day's sequence goes first
      {At(15, 2, 5), "", smOhmic, ssOhmicPending},
      {At(15, 2, 10), "", smVoltage, ssOhmicComplete},    // now the waiting requests
      {At(15, 2, 15), "", smOhmic, ssOhmicComplete},
      {At(15, 2, 20), "", smBackground, ssOhmicComplete},
      {At(15, 3, 0), "", smVoltage, ssOhmicComplete},
  };
  for (const Step& s : steps) {
    const std::string request = s.request;
    if (request.find('V') != std::string::npos) {
      EXPECT_TRUE(control->RequestVScan()) << Text(s.at);
    }
    if (request.find('Z') != std::string::npos) {
      EXPECT_TRUE(control->RequestSystemZScan(false)) << Text(s.at);
    }
    clock.AdvanceTo(s.at);
    EXPECT_EQ(control->ChooseScanType(), s.type) << Text(s.at);
    EXPECT_EQ(control->ScanType(), s.type) << Text(s.at);
    EXPECT_EQ(control->StartupScanState(), s.startup) << Text(s.at);
    control->OnAfterScanLoop(srScanComplete);
  }
  EXPECT_EQ(control->RolloverCount(), 1);
  EXPECT_EQ(Text(control->Last_V_scan()), Text(At(15, 3, 0)));
  EXPECT_EQ(Text(control->Last_Z_Scan()), Text(At(15, 2, 5)));
}

TEST_F(Schedule, AnOhmicPassOfTheSequenceThatNeverCompletedIsAbortedAtTheNextPass) {
  Quiet(At(14, 10, 0));
  TQMControlSchedulePeer::SetStartupScanState(*control, ssJustStarted);
  Minutes(1);
  EXPECT_EQ(Pass(*control, srScanComplete), smVoltage);
  EXPECT_EQ(control->StartupScanState(), ssVoltageComplete);
  Minutes(1);
  EXPECT_EQ(control->ChooseScanType(), smOhmic);  // its end never comes
  Minutes(1);
  EXPECT_EQ(control->ChooseScanType(), smBackground);
  EXPECT_EQ(control->StartupScanState(), ssOhmicAborted);
}

TEST_F(Schedule, FiveLimitedOhmicRequestsADayTheSixthRefusedUntilResetOrRollover) {
  Quiet(At(14, 10, 0));
  // A request, its pass, and the background pass after it.
  auto request = [&](bool aLimited) {
    const bool accepted = control->RequestSystemZScan(aLimited);
    Minutes(1);
    const TQMScanMode type = Pass(*control);
    Minutes(1);
    EXPECT_EQ(Pass(*control), smBackground);
    EXPECT_EQ(type, accepted ? smOhmic : smBackground);
    return accepted;
  };
  struct Step {
    const char* what;
    bool limited;
    bool accepted;
    int count;
  } steps[] = {
      {"1", true, true, 1},      {"2", true, true, 2},     {"3", true, true, 3},
      {"4", true, true, 4},      {"5", true, true, 5},     {"6: limit reached", true, false, 5},
      {"unlimited", false, true, 5},  {"unlimited again", false, true, 5}, {"limited again", true, false, 5},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(request(s.limited), s.accepted) << s.what;
    EXPECT_EQ(control->DailyZScanCount(), s.count) << s.what;
    EXPECT_EQ(control->ZScanLimited(), s.count == 5) << s.what;
  }
  EXPECT_TRUE(control->ResetDailyZScanLimit());
  EXPECT_FALSE(control->ZScanLimited());
  EXPECT_TRUE(request(true));
  EXPECT_EQ(Count("Daily limit of user ohmic scans reset"), 1);
  EXPECT_EQ(Count("User requested system ohmic scan"), 8);

  for (int i = 0; i < 4; ++i) EXPECT_TRUE(request(true));
  EXPECT_FALSE(request(true));
  // The rollover starts a new day's count.
  clock.AdvanceTo(At(15, 0, 1));
  control->SetRescanDelay(1439);
  EXPECT_EQ(Pass(*control), smVoltage);
  EXPECT_EQ(control->DailyZScanCount(), 0);
  Minutes(1);
  EXPECT_EQ(Pass(*control), smBackground);
  EXPECT_TRUE(control->RequestSystemZScan(true));
  EXPECT_EQ(control->DailyZScanCount(), 1);
}

TEST_F(Schedule, RequestsNeedARunningBackgroundPassAndNoRecording) {
  Quiet(At(14, 10, 0));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool v, z;
  } cases[] = {
      {"background pass", [] {}, true, true},
      {"constant voltage scanning: no voltage request", [&] { control->ApplyVScanInterval(0); }, false, true},
      {"constant voltage scanning during a voltage pass",
       [&] {
         control->ApplyVScanInterval(0);
         Pass(*control);
       },
       false, true},
      {"a voltage pass",
       [&] {
         control->SetLast_V_scan(At(13, 10, 0));
         Pass(*control);
       },
       false, false},
      {"not scanning", [&] { TQMControlSchedulePeer::SetScanState(*control, psStopRequested); }, false, false},
      {"a recording requested", [&] { control->StartRecording("r.QMR"); }, false, false},
      {"a user ohmic scan waiting", [&] { TQMControlSchedulePeer::SetUserZScanState(*control, ssStartRequested); },
       false, false},
      {"a user ohmic scan aborted", [&] { TQMControlSchedulePeer::SetUserZScanState(*control, ssAborted); }, true,
       true},
  };
  for (const Case& c : cases) {
    Quiet(plat::Now() + plat::OneMinute);
    c.arrange();
    EXPECT_EQ(control->CanRequestVScan(), c.v) << c.what;
    EXPECT_EQ(control->CanRequestZScan(), c.z) << c.what;
    EXPECT_EQ(control->CanRequestRecording(), c.z) << c.what;
    EXPECT_EQ(control->RequestVScan(), c.v) << c.what;
    EXPECT_FALSE(control->VScanRequested() && !c.v) << c.what;
    // Leave nothing behind for the next case.
    Pass(*control);
    control->StopRecording();
    control->OnAfterRecordingStop();
    TQMControlSchedulePeer::SetScanState(*control, psRunning);
    TQMControlSchedulePeer::SetUserZScanState(*control, ssNotStarted);
  }
}

TEST_F(Schedule, CancellingAnOhmicScanTwiceIsRefusedTheSecondTime) {
  Quiet(At(14, 10, 0));
  EXPECT_FALSE(control->CancelZScan());  // nothing to cancel during a background pass
  ASSERT_TRUE(control->RequestSystemZScan(true));
  Minutes(1);
  ASSERT_EQ(control->ChooseScanType(), smOhmic);
  EXPECT_EQ(control->UserZScanState(), ssScanning);
  EXPECT_TRUE(control->CancelZScan());
  EXPECT_EQ(control->UserZScanState(), ssStopRequested);
  EXPECT_FALSE(control->CancelZScan());
  EXPECT_EQ(control->UserZScanState(), ssStopRequested);
  control->OnAfterScanLoop(srScanAborted);
  EXPECT_EQ(control->UserZScanState(), ssAborted);
  EXPECT_EQ(Count("User cancelled ohmic scan"), 1);
  EXPECT_EQ(Count("Cannot cancel Z scan: either not scanning or already cancelled."), 2);

  // During the day's voltage pass the coming ohmic pass can be cancelled too.
  TQMControlSchedulePeer::SetStartupScanState(*control, ssJustStarted);
  Minutes(1);
  ASSERT_EQ(control->ChooseScanType(), smVoltage);
  EXPECT_TRUE(control->CancelZScan());
  control->OnAfterScanLoop(srScanAborted);
  EXPECT_EQ(control->UserZScanState(), ssAborted);
}

TEST_F(Schedule, ACancelThatComesAfterTheOhmicPassEndedDoesNotBlockTheNextRequests) {
  Quiet(At(14, 10, 0));
  ASSERT_TRUE(control->RequestSystemZScan(false));
  Minutes(1);
  ASSERT_EQ(Pass(*control), smOhmic);
  // The pass is over, but its type is still the last one chosen.
  EXPECT_TRUE(control->CancelZScan());
  EXPECT_EQ(control->UserZScanState(), ssStopRequested);
  Minutes(1);
  ASSERT_EQ(Pass(*control), smBackground);
  EXPECT_EQ(control->UserZScanState(), ssAborted);
  EXPECT_TRUE(control->CanRequestZScan());
  EXPECT_TRUE(control->RequestSystemZScan(false));
}

TEST_F(Schedule, TheUserSettersLogWhatTheyAcceptAndRefuseTheRest) {
  struct Case {
    const char* what;
    std::function<bool()> call;
    bool result;
    const char* line;  // "" when nothing is logged
  } cases[] = {
      {"V 6", [&] { return control->UserSetVScanFreq(6); }, true, "User set V scan frequency to: 6 hours"},
      {"V 0", [&] { return control->UserSetVScanFreq(0); }, true, "User set V scan frequency to: 0 hours"},
      {"V 2", [&] { return control->UserSetVScanFreq(2); }, false, "Unsupported V scan interval: 2"},
      {"V 256", [&] { return control->UserSetVScanFreq(256); }, false, "Unsupported V scan interval: 256"},
      {"Z 12", [&] { return control->UserSetZScanFreq(12); }, true, "User set Z scan frequency to: 12 hours"},
      {"Z 6", [&] { return control->UserSetZScanFreq(6); }, false, ""},
      {"delay 0", [&] { return control->UserSetRescanDelay(0); }, true, "User set rescan delay to: 0 minutes into day"},
      {"delay 1439", [&] { return control->UserSetRescanDelay(1439); }, true,
       "User set rescan delay to: 1439 minutes into day"},
      {"delay 1440", [&] { return control->UserSetRescanDelay(1440); }, false, ""},
      {"delay -1", [&] { return control->UserSetRescanDelay(-1); }, false, ""},
  };
  for (const Case& c : cases) {
    const size_t before = LogText().size();
    EXPECT_EQ(c.call(), c.result) << c.what;
    const std::string added = LogText().substr(before);
    if (*c.line) {
      EXPECT_NE(added.find(c.line), std::string::npos) << c.what << ": " << added;
    } else {
      EXPECT_EQ(added, "") << c.what;
    }
  }
  EXPECT_EQ(control->VScanInterval(), 0);
  EXPECT_EQ(control->ZScanInterval(), 12);
  EXPECT_EQ(control->RescanDelayMinutes(), 1439);
  ASSERT_TRUE(control->UserSetRescanDelay(0));
  EXPECT_EQ(control->OhmicScanDelay(), 0.0);
}

TEST_F(Schedule, VoltageSensitivityIsOneWhileScheduledOrBeforeTheDaysVoltagePass) {
  control->SetV_Sensitivity(4);
  struct Case {
    uint8_t interval;
    TStartupScanState startup;
    bool discharge;
    int expected;
  } cases[] = {
      {1, ssOhmicComplete, false, 1}, {6, ssOhmicComplete, false, 1}, {0, ssOhmicComplete, false, 4},
      {0, ssVoltageComplete, false, 4}, {0, ssVoltagePending, false, 1}, {0, ssStartPending, false, 1},
      {0, ssOhmicComplete, true, 1},
  };
  for (const Case& c : cases) {
    control->ApplyVScanInterval(c.interval);
    TQMControlSchedulePeer::SetStartupScanState(*control, c.startup);
    EXPECT_EQ(control->GetVSensitivity(c.discharge), c.expected)
        << int(c.interval) << " " << int(c.startup) << " " << c.discharge;
  }
  control->SetV_Sensitivity(9);
  EXPECT_EQ(control->GetVSensitivity(false), 5);
  control->SetV_Sensitivity(-2);
  EXPECT_EQ(control->GetVSensitivity(false), 0);
}

TEST_F(Schedule, ASingleStringRequestIsKeptByNumberAndLookedUpWhenThePassTakesIt) {
  Quiet(At(14, 10, 0));
  TBattery_string* target = control->System().GetStringByID(0, 1);
  ASSERT_TRUE(control->RequestStringZScan(target));
  EXPECT_EQ(control->UserZScanRequest(), rtString);
  EXPECT_EQ(TQMControlSchedulePeer::UserZScanTarget(*control), (uint64_t{rtString} << 32) | (1u << 16) | 2u);
  Minutes(1);
  ASSERT_EQ(control->ChooseScanType(), smOhmic);
  EXPECT_EQ(target->UserZScanRequest(), ssStartRequested);
  EXPECT_EQ(control->System().GetStringByID(0, 0)->UserZScanRequest(), ssNotStarted);
  EXPECT_EQ(control->System().GetStringByID(1, 0)->UserZScanRequest(), ssNotStarted);
  control->OnAfterScanLoop(srScanComplete);

  // The model is built again without that string before the pass: nothing is requested, nothing
  // breaks.
  Minutes(1);
  Pass(*control);
  ASSERT_TRUE(control->RequestStringZScan(control->System().GetStringByID(0, 1)));
  std::vector<systest::Row> rows = systest::TwoBatteries();
  rows.erase(rows.begin() + 7, rows.begin() + 9);  // string 2 of Bank A
  WriteGrid(rows);
  Build();
  Minutes(1);
  EXPECT_EQ(control->ChooseScanType(), smOhmic);
  EXPECT_EQ(Count("User ohmic scan: string 2 of battery 1 no longer exists"), 1);
}

TEST_F(Schedule, RecordingStatesMoveInOrderAndAStartWhileOneRunsKeepsTheFirstName) {
  EXPECT_EQ(control->RecordingState(), psStopped);
  control->TestRecordingCommunications();  // nothing to test while stopped
  EXPECT_EQ(control->RecordingTestState(), psStopped);
  control->StartRecording("first.QMR");
  EXPECT_EQ(control->RecordingState(), psStartRequested);
  control->StartRecording("second.QMR");
  EXPECT_EQ(TQMControlSchedulePeer::RecordingFilename(*control), "first.QMR");
  control->TestRecordingCommunications();
  EXPECT_EQ(control->RecordingTestState(), psStartRequested);
  sink->Take();
  control->OnAfterRecordingStart();
  EXPECT_TRUE(control->Recording());
  EXPECT_EQ(control->RecordingTestState(), psStopped);
  auto posted = sink->Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message.msg, WM_RECORDING_STATE);
  EXPECT_EQ(posted[0].message.wParam, 0u);
  EXPECT_EQ(posted[0].message.lParam, 0);
  EXPECT_NE(LogText().find("Surveillance mode started"), std::string::npos);
  control->StartRecording("third.QMR");
  EXPECT_EQ(TQMControlSchedulePeer::RecordingFilename(*control), "first.QMR");
  control->TestRecordingCommunications();
  control->OnAfterRecordingTest();
  EXPECT_EQ(control->RecordingTestState(), psStopped);
  control->StopRecording();
  EXPECT_EQ(control->RecordingState(), psStopRequested);
  EXPECT_FALSE(control->Recording());
  control->OnAfterRecordingStop();
  EXPECT_EQ(control->RecordingState(), psStopped);
  control->StartRecording("fourth.QMR");
  EXPECT_EQ(TQMControlSchedulePeer::RecordingFilename(*control), "fourth.QMR");
}

TEST_F(Schedule, ARequestWaitingThroughTheDaysOhmicPassStillReachesEveryString) {
  Quiet(At(14, 10, 0));
  ASSERT_TRUE(control->RequestSystemZScan(false));
  TQMControlSchedulePeer::SetStartupScanState(*control, ssVoltageComplete);
  Minutes(1);
  ASSERT_EQ(Pass(*control), smOhmic);  // the day's ohmic pass ends and resets the request type
  Minutes(1);
  ASSERT_EQ(control->ChooseScanType(), smOhmic);
  EXPECT_EQ(control->UserZScanRequest(), rtSystem);
  EXPECT_EQ(control->UserZScanState(), ssScanning);
  for (auto [b, s] : {std::pair{0, 0}, {0, 1}, {1, 0}})
    EXPECT_EQ(control->System().GetStringByID(b, s)->UserZScanRequest(), ssStartRequested) << b << "/" << s;
}

// The wall clock stepped 20 minutes after the last scheduled voltage scan (10:00, or midnight for
// the step back across it), then passes every 30 s of the monotonic clock for an hour and a half.
// Whatever the step, no voltage pass comes later than an hour after the one before it; one comes at
// once when the clock puts the last in the future; a step that does not is not a reason for an
// early one; and with constant voltage scanning every pass is a voltage pass.
TEST_F(Schedule, NoStepOfTheWallClockStopsOrHurriesTheVoltageScans) {
  struct Step {
    const char* what;
    int hour;  // of the last scheduled scan
    double seconds;
    bool lastInFuture;
  } steps[] = {
      {"back a minute", 10, -60, false},        {"back 25 minutes, across the hour", 10, -25 * 60, true},
      {"back an hour", 10, -3600, true},        {"back a day", 10, -86400, true},
      {"forward a minute", 10, 60, false},      {"forward an hour", 10, 3600, false},
      {"forward a day", 10, 86400, false},      {"back an hour across midnight", 0, -3600, true},
  };
  // The day's sequence after the rollover of the step forward waits for its time, out of the way.
  control->SetRescanDelay(1439);
  for (const Step& s : steps) {
    for (const uint8_t hours : {uint8_t(0), uint8_t(1)}) {
      SCOPED_TRACE(std::string(s.what) + ", every " + std::to_string(hours) + " h");
      Quiet(At(14, s.hour, 0));
      control->ApplyVScanInterval(hours);
      Minutes(20);
      ASSERT_EQ(Pass(*control), hours ? smBackground : smVoltage);
      clock.StepSeconds(s.seconds);
      std::vector<double> voltage{hours ? 0.0 : 20.0};  // minutes of the monotonic clock
      for (int i = 1; i <= 180; ++i) {
        Minutes(0.5);
        if (Pass(*control) == smVoltage) voltage.push_back(20 + i * 0.5);
      }
      if (hours == 0) {
        EXPECT_EQ(voltage.size(), 181u);
        continue;
      }
      for (size_t i = 1; i < voltage.size(); ++i) EXPECT_LE(voltage[i] - voltage[i - 1], 60.0) << voltage[i];
      ASSERT_GE(voltage.size(), 2u);
      EXPECT_EQ(voltage[1], s.lastInFuture ? 20.5 : 60.0);
    }
  }
}

// The ohmic schedule every 12 hours from 02:00, the daily scan time, and voltage scans every 6
// hours from 03:00, with the wall clock stepped at 10:00; passes every 10 minutes for five hours.
// A step that leaves the last ohmic pass (02:00) in the past changes nothing: the next comes 12
// hours after it on the monotonic clock (14:00 as the clock stood), neither later nor sooner. A
// step back across it makes the next due at once (after the voltage pass that is due first), and
// the grid starts again from there: one ohmic pass in the five hours either way.
TEST_F(Schedule, NoStepOfTheWallClockStopsOrHurriesTheOhmicScans) {
  struct Step {
    const char* what;
    double seconds;
    bool lastInFuture;
  } steps[] = {
      {"back a minute", -60, false},           {"back an hour", -3600, false},
      {"back 8.5 hours, across it", -8.5 * 3600, true}, {"back a day", -86400, true},
      {"forward a minute", 60, false},         {"forward an hour", 3600, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    control->SetRescanDelay(120);
    Quiet(At(14, 3, 0));
    control->ApplyZScanInterval(12);
    control->SetLast_Z_Scan(At(14, 2, 0));
    Minutes(7 * 60);
    clock.StepSeconds(s.seconds);
    std::vector<int> ohmic;  // minutes of the monotonic clock
    for (int i = 1; i <= 6 * 5; ++i) {
      Minutes(10);
      if (control->ChooseScanType() == smOhmic) ohmic.push_back(7 * 60 + i * 10);
    }
    // Due at once: right after the voltage pass that is due first.
    EXPECT_EQ(ohmic, std::vector<int>{s.lastInFuture ? 7 * 60 + 20 : 11 * 60});
  }
}

// Summer time in Europe/Berlin steps the local clock an hour forward in spring (02:00 CET is 03:00
// CEST) and an hour back in autumn (03:00 CEST is 02:00 CET). Hourly voltage scans, passes every 5
// minutes from 22:00 the evening before to 06:00: a voltage pass every hour of real time across
// either change (before, the repeated hour of autumn held the next one back an hour), and the day
// closed once, at midnight.
TEST_F(Schedule, TheChangesOfSummerTimeNeitherStopNorHurryTheHourlyScans) {
  qmtest::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  struct Case {
    const char* what;
    int month, day;  // the evening before the change
  } cases[] = {{"spring", 3, 30}, {"autumn", 10, 26}};
  control->SetRescanDelay(1439);  // the day's sequence out of the way
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Quiet(plat::EncodeDateTime(2024, c.month, c.day, 22, 0, 0, 0));
    control->ApplyVScanInterval(1);
    const int closes = control->RolloverCount();
    std::vector<int> voltage;  // minutes of real time
    for (int i = 1; i <= 8 * 12; ++i) {
      Minutes(5);
      if (Pass(*control) == smVoltage) voltage.push_back(i * 5);
    }
    std::vector<int> hourly;
    for (int m = 60; m <= 8 * 60; m += 60) hourly.push_back(m);
    EXPECT_EQ(voltage, hourly);
    EXPECT_EQ(control->RolloverCount(), closes + 1);
  }
}
