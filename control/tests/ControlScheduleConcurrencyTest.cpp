// Scheduling and thermal outputs under threads: two requesters (requests, cancellation, interval
// setters) while the scan-thread stand-in chooses pass after pass; and the main thread
// disconnecting and reconnecting a string while the scan-thread stand-in runs the thermal handlers
// and switches the relays against the qmsim program. Afterwards the daily count matches the
// accepted limited requests and the relay list matches what the control unit holds.

#include <atomic>
#include <sstream>
#include <thread>

#include "ControlTestSupport.h"
#include "ScanTestSupport.h"
#include "ScheduleTestSupport.h"
#include "core/model/TProbe_type.h"
#include "link/RelayList.h"
#include "link/tests/SimulatorFixture.h"
#include "platform/Clock.h"

using systest::CellRow;
using systest::ClampRow;
using systest::ProbeRow;
using systest::Row;
using systest::UnitRow;

namespace {

// Running state with the day's start-up sequence already complete, so the passes follow only the
// schedule and the threads' requests. The tests share one control across three threads, with the
// manual clock moved by the scan thread alone while they run.
class ScheduleThreads : public controltest::Fixture {
 protected:
  void SetUp() override {
    WriteGrid(systest::TwoBatteries());
    Create();
    Build();
    // A request is refused unless scanning runs, so without this the requester would never be
    // accepted.
    TQMControlSchedulePeer::SetScanState(*control, psRunning);
    TQMControlSchedulePeer::SetStartupScanState(*control, ssOhmicComplete);
    TQMControlSchedulePeer::SetLastSave(*control, plat::Now());
    control->SetLast_V_scan(plat::Now());
    control->SetLast_Z_Scan(plat::Now());
  }
  scantest::ScopedClosedLink link;
};

}  // namespace

TEST_F(ScheduleThreads, RequestersAndCancellersRaceThePassChoiceAndTheDailyCountStaysExact) {
  // Each pass advances the clock by a minute, so 400 passes cover 6 h 40 min. From the fixture's
  // 10:00 start that ends at 16:40, before midnight, where a rollover would reset the daily count
  // and break the exact comparison below.
  constexpr int kPasses = 400;
  std::atomic<bool> done{false};
  std::atomic<int> limitedAccepted{0}, cancels{0}, started{0};
  std::thread scan([&] {
    // The passes begin when both other threads run.
    while (started.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kPasses; ++i) {
      clock.AdvanceSeconds(60);
      // Passes 0, 7, 14 up to 399 end aborted, 58 of the 400, so requests and cancellations meet
      // both ways a pass can end.
      scheduletest::Pass(*control, i % 7 == 0 ? srScanAborted : srScanComplete);
      std::this_thread::yield();
    }
    // Set only after the last pass, this is what ends the loops of the other two threads.
    done = true;
  });
  std::thread requester([&] {
    // Looked up once: the model is not rebuilt while the threads run, so the pointer stays valid.
    TBattery_string* target = control->System().GetStringByID(1, 0);
    ++started;
    for (int i = 0; !done; ++i) {
      // Only accepted limited requests are counted here. The unlimited and single-string requests
      // that follow compete for the same pending scan but must leave the daily count alone.
      if (control->RequestSystemZScan(true)) ++limitedAccepted;
      control->RequestSystemZScan(false);
      control->RequestStringZScan(target);
      control->RequestVScan();
      std::this_thread::yield();
    }
  });
  std::thread canceller([&] {
    ++started;
    for (int i = 0; !done; ++i) {
      if (control->CancelZScan()) ++cancels;
      // Even rounds set 6 and 24 hours, odd rounds 1 and 12, all values the setters accept, so the
      // intervals change while the scan thread is computing due times.
      control->UserSetVScanFreq(i % 2 ? 1 : 6);
      control->UserSetZScanFreq(i % 2 ? 12 : 24);
      (void)control->CanRequestZScan();
      (void)control->NextVScanTime();
      std::this_thread::yield();
    }
  });
  scan.join();
  requester.join();
  canceller.join();

  // A cancelled scan still counts towards the day, so the total equals the accepted requests
  // however many cancellations got in between. A lost or doubled increment would show here.
  EXPECT_EQ(control->DailyZScanCount(), limitedAccepted.load());
  EXPECT_LE(limitedAccepted.load(), 5);
  EXPECT_TRUE(control->ZScanLimited() == (limitedAccepted.load() == 5));
  // Two more passes settle whatever was asked last.
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceSeconds(60);
    scheduletest::Pass(*control);
  }
  // A state still waiting, scanning or stopping would mean that a request or a late cancel got
  // stuck.
  const TScanState state = control->UserZScanState();
  EXPECT_TRUE(state == ssNotStarted || state == ssAborted || state == ssComplete) << int(state);
  EXPECT_FALSE(control->VScanRequested());
  const std::string log = LogText();
  size_t lines = 0;
  for (size_t p = log.find("User cancelled ohmic scan"); p != std::string::npos;
       p = log.find("User cancelled ohmic scan", p + 1))
    ++lines;
  // An accepted cancel logs this line exactly once, while a refused one logs a different text, so
  // the two counts must agree.
  EXPECT_EQ(lines, static_cast<size_t>(cancels.load()));
}

namespace {

// Battery 1 with two strings on CU1 (disconnect relays 6 and 7), on the simulator's port 2.
std::vector<Row> TwoStrings() {
  Row clamp2 = ClampRow(1, 1, 2, "-300", "50");
  clamp2.ch = "2", clamp2.ct = "2";
  std::vector<Row> rows{UnitRow(1), ClampRow(1, 1, 1, "-300", "50"), clamp2, ProbeRow(1, 5, 1, 1, "5.0", "45.0"),
                        ProbeRow(1, 6, 1, 2, "5.0", "45.0"), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 2, 1, 1, 2, 1)};
  for (Row& r : rows) r.pt = "2";
  return rows;
}

// Runs a real control against the simulated control unit, so relay states can be compared on both
// sides of the link. The batteries come from a written configuration file, loaded into the grid
// before the build reads it.
class ThermalThreads : public SimulatorFixture {
 protected:
  void SetUp() override {
    StartLoop();
    std::string text = celltest::kHeader + "\r\n";
    for (const Row& r : TwoStrings()) text += r.Text() + "\r\n";
    qmtest::WriteFile(home_ / "batconfig.cfg", text);
    control = std::make_unique<TQMControl>(sink);
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  // Destroys the control before any fixture member or base goes, while the simulator, window and
  // sink still exist.
  void TearDown() override { control.reset(); }
  // "closed" or "open"; a contact never addressed is open.
  std::string Contact(int relay) {
    std::istringstream in(sim_.Command("get CU1 Switches"));
    // The equals sign keeps relay 1 from matching relay 10's entry. For relay 7, an entry
    // beginning "0/7=closed:" has its colon at index 10 and a prefix of 4, so the 6 characters
    // "closed" are returned.
    const std::string prefix = "0/" + std::to_string(relay) + "=";
    for (std::string entry; in >> entry;)
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size(), entry.find(':') - prefix.size());
    return "open";
  }

  celltest::MainWindow window;
  std::shared_ptr<plat::RecordingSink> sink = std::make_shared<plat::RecordingSink>();
  std::unique_ptr<TQMControl> control;
};

}  // namespace

TEST_F(ThermalThreads, TheMainThreadDisconnectsAndReconnectsWhileThePassRunsTheThermalHandlers) {
  TBattery_string* a = control->System().GetStringByID(0, 0);
  TBattery_string* b = control->System().GetStringByID(0, 1);
  TCell_panel* cell = control->System().GetCellByID(0, 0, 0);
  const TThermalObject probe(a->GetTemperatureProbes(0));
  constexpr int kRounds = 6;
  // Each round raises a warning on string 1 and its cell, switches the relays, then clears both
  // and switches again. Every round therefore opens and ends its own alarms.
  std::thread scan([&] {
    for (int i = 0; i < kRounds; ++i) {
      control->OnStringThermalStateChange(a, probe, trNotStarted, trWarn);
      control->OnCellThermalStateChange(cell, trNotStarted, trWarn);
      control->ActivateRelaysAndAudibleAlarm();
      control->OnCellThermalStateChange(cell, trWarn, trNotStarted);
      control->OnStringThermalStateChange(a, probe, trWarn, trNotStarted);
      control->ActivateRelaysAndAudibleAlarm();
    }
  });
  // These rounds are not kept in step with the scan thread's, so the relay list is changed and
  // switched from both threads in varying order. Each round ends with a reconnect, which fixes the
  // expected final state of string 2.
  for (int i = 0; i < kRounds; ++i) {
    control->DisconnectString(b);
    control->ReconnectString(b);
  }
  scan.join();
  // Applies any wanted relay state left after the scan thread's last switching, before the
  // contacts are compared.
  control->ActivateRelaysAndAudibleAlarm();

  // One relay per identity, each as the control unit holds it.
  TRelays& relays = control->Relays();
  ASSERT_EQ(relays.count(), 2);  // relay 10 and string 2's disconnect relay 7
  for (int i = 0; i < relays.count(); ++i) {
    TRelay* relay = relays.GetItems(i);
    // The wanted state, the state the control believes is set and the simulator's own contact must
    // all agree.
    EXPECT_EQ(relay->PhysicalState(), relay->Active()) << relay->relayNumber();
    EXPECT_EQ(Contact(relay->relayNumber()), relay->Active() ? "closed" : "open")
        << relay->relayNumber() << " " << sim_.Command("get CU1 Switches");
  }
  for (int i = 0; i < relays.count(); ++i) {
    // Both strings are connected again.
    if (relays.GetItems(i)->relayNumber() != 10) {
      EXPECT_FALSE(relays.GetItems(i)->Active()) << relays.GetItems(i)->relayNumber();
    }
  }
  EXPECT_FALSE(b->Disconnected());
  EXPECT_EQ(a->ThermalState(), trNotStarted);
  // Pending alarm records have to reach the database before the query below reads the file.
  control->FlushStore();
  // Binary collation keeps types that differ only in case apart. The last column counts the
  // records whose EndStyle is not 1.
  const std::string rows = qmtest::Sqlite3(home_ / "quellmark.db3",
                                           "SELECT AlarmType, StringNo, COUNT(*), SUM(EndStyle <> 1) FROM AlarmRecord "
                                           "GROUP BY AlarmType COLLATE BINARY, StringNo "
                                           "ORDER BY AlarmType COLLATE BINARY, StringNo;")
                               .output;
  // Six rounds give six records per type: two types for string 1's warnings and TRD for string 2's
  // disconnections. The equal third and fourth numbers show that none of them has end style 1.
  EXPECT_EQ(rows, "TRC|1|6|6\nTRD|2|6|6\nTRS|1|6|6\n");
}
