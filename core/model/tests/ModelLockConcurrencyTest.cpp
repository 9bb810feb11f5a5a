// The model lock: re-entrant guards, a reader that may not become a writer, one writer (the scan
// thread's battery passes) against several readers that must each see one whole pass, and the
// operator's alarm reset run on a worker thread, which only posts to the main window.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "BatteryTestModel.h"
#include "core/model/ModelLock.h"
#include "core/model/tests/TestLimit.h"
#include "testsupport/RoundCounter.h"

namespace {

using battest::Cells;
using battest::Model;
using battest::StringSpec;

StringSpec Clamped(int cells) {
  StringSpec s;
  s.cells = Cells(cells);
  s.clamp = true;
  s.hc = "100";
  return s;
}

}  // namespace

TEST(ModelLock, GuardsAreReentrantAndAReaderCannotWrite) {
  EXPECT_FALSE(TModelLock::Held());
  {
    TModelWriteGuard outer;
    EXPECT_TRUE(TModelLock::HeldExclusive());
    TModelWriteGuard inner;
    TModelReadGuard read;
    EXPECT_TRUE(TModelLock::Held());
  }
  EXPECT_FALSE(TModelLock::Held());
  {
    TModelReadGuard outer;
    TModelReadGuard inner;
    EXPECT_TRUE(TModelLock::Held());
    EXPECT_FALSE(TModelLock::HeldExclusive());
    EXPECT_THROW(TModelWriteGuard w, EModelAssertion);
    EXPECT_TRUE(TModelLock::Held());
  }
  EXPECT_FALSE(TModelLock::Held());

  // A writer waits for the reader of another thread. Whether or not the writer reaches the lock
  // within the pause, it cannot have written while the reader holds it; the pause only gives it
  // the chance once it has started.
  std::atomic<bool> started{false}, written{false};
  std::thread writer;
  {
    TModelReadGuard read;
    writer = std::thread([&] {
      started = true;
      TModelWriteGuard w;
      written = true;
    });
    EXPECT_TRUE(qmtest::WaitUntil([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(ModelLock, ReadersSeeWholeBatteryPasses) {
  StringSpec unclamped;
  unclamped.cells = Cells(3);
  Model m({Clamped(4), Clamped(4), unclamped});
  TBattery& b = m.B();
  constexpr int kPasses = 300;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Each reader reads between the passes, every 30 of them, however the threads are scheduled: a
  // writer whose passes all ended before a reader started proved nothing.
  qmtest::RoundCounter reads(kReaders);
  std::atomic<bool> allRead{true};

  // The scan thread: every pass writes one battery under the exclusive lock.
  std::thread writer([&] {
    for (int k = 0; k < kPasses; ++k) {
      if (k % 30 == 0 && !reads.WaitForEach()) allRead = false;
      TModelWriteGuard g;
      for (int s = 0; s < b.StringCount(); ++s) {
        TBattery_string& string = *b.Strings(s);
        const double v = 2.1 + 0.001 * (k % 100) + 0.01 * s;
        for (int c = 0; c < string.CellCount(); ++c) string.GetCells(c)->SetVoltage(v, 1, 0);
        string.OnDataReady(smVoltage, ssNotStarted, 1);
        if (string.HasCT()) string.SetCurrent(-(k % 50) - s);
      }
      b.SumPowerAfterScan(smVoltage);
      b.QueryAlarmState();
      b.CheckPresentStatus();
    }
    done = true;
  });

  // Readers such as the API: one consistent picture under the shared lock.
  auto reader = [&](int aReader) {
    while (!done) {
      TModelReadGuard g;
      double sumOfStrings = 0, current = 0;
      for (int s = 0; s < b.StringCount(); ++s) {
        const TBattery_string& string = *b.Strings(s);
        double cells = 0;
        for (int c = 0; c < string.CellCount(); ++c) cells += string.GetVoltages(c);
        if (std::fabs(cells - string.voltage()) > 1e-9) ++torn;
        if (string.StringCellMinVoltage() != string.StringCellMaxVoltage()) ++torn;
        sumOfStrings += string.voltage();
        if (string.HasCT()) current += string.Current();
        (void)string.isAlarmed();
      }
      if (b.HasData()) {
        if (std::fabs(b.battery_Voltage() - sumOfStrings / b.StringCount()) > 1e-9) ++torn;
        if (b.battery_current() != current) ++torn;
      }
      double limit;
      (void)b.AlarmsTheSame(atHighVoltage, limit);
      (void)b.GetSuffix();
      reads.Ended(aReader);
    }
  };
  // And one that takes no lock of its own: each query guards itself.
  auto unguarded = [&](int aReader) {
    while (!done) {
      (void)b.battery_Voltage();
      (void)b.Stats();
      (void)b.Strings(1)->voltage();
      (void)b.Strings(1)->GetVoltages(2);
      (void)b.Strings(0)->Stats();
      (void)b.ThermalState();
      (void)b.GetMaxChargeState(ctDischarge);
      reads.Ended(aReader);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i + 1 < kReaders; ++i) readers.emplace_back(reader, i);
  readers.emplace_back(unguarded, kReaders - 1);
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(allRead.load()) << "a reader did not read between the passes; the fewest reads: " << reads.Fewest();
  EXPECT_GE(reads.Fewest(), 2 * kPasses / 30);
  EXPECT_NEAR(b.Strings(2)->voltage(), 3 * (2.1 + 0.001 * 99 + 0.02), 1e-9);
}

TEST(ModelLock, AlarmResetOnAWorkerThreadOnlyPosts) {
  StringSpec layout = Clamped(4);
  Model m({layout, layout});
  TBattery& b = m.B();
  TBattery_string& s = m.S(0);
  s.StringVoltageAlarm().SetHighLimit(qmtest::Limit(5));
  s.Ripple().SetHighLimit(qmtest::Limit(0.2));
  m.Dcm(1).Data.Ripple = 0.3;
  m.VoltagePass({{1.9, 2.2, 2.2, 2.2}, {2.2, 2.2, 2.2, 2.2}});
  ASSERT_TRUE(s.Ripple().InAlarm());
  ASSERT_TRUE(s.StringVoltageAlarm().Alarmed());
  ASSERT_TRUE(m.Cell(0, 0).isVAlarmed());
  m.events.clear();
  m.cellAlarms.clear();
  m.window.Take();

  // Whatever the interface hooks to the controls must not run on the worker thread.
  std::atomic<int> controlChanges{0};
  auto count = [&](plat::TControlBase&) { ++controlChanges; };
  b.SetOnChanged(count);
  b.ChildPageControl->SetOnChanged(count);
  for (int i = 0; i < 2; ++i) m.S(i).SetOnChanged(count);
  for (int i = 0; i < 4; ++i) m.Cell(0, i).SetOnChanged(count);

  std::thread([&] { b.ResetAllAlarms(); }).join();

  EXPECT_EQ(controlChanges.load(), 0);
  std::vector<TModelRef> redraws;
  for (const auto& r : m.window.Take()) {
    EXPECT_FALSE(r.sent);
    if (r.message.msg != WM_SYSTEM_EVENT) continue;
    if (r.message.wParam == seStringDataReady || r.message.wParam == seBatteryDataReady) {
      ASSERT_NE(r.message.As<TModelRef>(), nullptr);
      redraws.push_back(*r.message.As<TModelRef>());
    }
  }
  EXPECT_EQ(redraws, (std::vector<TModelRef>{{1, 1, 0}, {1, 2, 0}, {1, 0, 0}}));
  // The alarms are reset: cells without end reports, the ripple with a user-ended event.
  EXPECT_FALSE(m.Cell(0, 0).isVAlarmed());
  EXPECT_TRUE(m.cellAlarms.empty());
  EXPECT_FALSE(s.StringVoltageAlarm().Alarmed());
  EXPECT_FALSE(s.Ripple().InAlarm());
  ASSERT_EQ(m.events.size(), 1u);
  const auto* end = dynamic_cast<const TAlarmEndEvent*>(m.events[0].get());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->AlarmType, "HSR");
  EXPECT_TRUE(end->UserEnded);
}
