/*
 * Builds a battery in memory for the tests and records what it reports. A test describes its
 * strings as specs; the Model constructor turns them into numbered grid rows, makes one grid of
 * them, then creates clamps, probes and cells from their rows. Events are wired upward: cells and
 * the strings' charge trackers report to the battery, whose own handlers fill the recorder
 * vectors. Tests then feed readings through the accessors or a whole voltage pass, move the clock,
 * and compare records, counters and log text.
 */
#pragma once
// A battery built from configuration rows the way the controller builds one: strings with their
// cells, current clamps and temperature probes, every event of the model bound to a recorder. The
// process log goes to a temporary program folder so that tests can read its lines; the wall clock
// is a manual clock in UTC and the main window a recording sink.

#include <memory>
#include <string>
#include <vector>

#include "CellTestModel.h"
#include "core/base/AlarmEvent.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"

namespace battest {

struct CellSpec {
  int dcm = 1;
  int channel = 1;
  std::string type = "Z";
  // With these defaults a reading of 1.9 is low, 2.2 is in range and 2.6 is high. The ohmic texts
  // start empty, so a test of ohmic alarms has to fill them in.
  std::string lv = "2.0", hv = "2.5", lz, hz;
};

struct StringSpec {
  std::vector<CellSpec> cells;
  bool clamp = false;
  // Used only when clamp is true; without a clamp no row is written and these texts are ignored.
  std::string hc, lc;  // grid texts of the first clamp's row
  int probes = 0;
  std::string lt, ht;  // grid texts of every probe's row
};

// n cells, four to a DCM on channels 1 to 4.
inline std::vector<CellSpec> Cells(int n) {
  std::vector<CellSpec> cells;
  for (int i = 0; i < n; ++i) {
    CellSpec c;
    // The fifth cell (i = 4) gets DCM 4 / 4 + 1 = 2 and channel 4 % 4 + 1 = 1.
    c.dcm = i / 4 + 1;
    c.channel = i % 4 + 1;
    cells.push_back(c);
  }
  return cells;
}

// The label is J plus the cell's position within its string, so the first cells of two strings
// both report as J1 and a report does not tell them apart.
struct CellReport {
  TReadingType reading;
  TAlarmDirection prev, next;
  std::string cell;
  bool operator==(const CellReport&) const = default;
};

// Holds changes of the battery's own trackers; a string's change shows up here only if it moves
// the battery's state.
struct ChargeReport {
  TChargeType type;
  TChargeState from, to;
  bool operator==(const ChargeReport&) const = default;
};

class Model {
 public:
  explicit Model(const std::vector<StringSpec>& strings, const std::string& batteryName = "Main") {
    // Set before anything is built, so that messages from construction reach this log. The manager
    // is shared by the process: a second Model alive beside this one takes the log over, and its
    // destructor leaves none set.
    SetLogManager(&log);
    std::vector<std::string> rows;
    // Remembers which row belongs to which part, because the parts can be created only once the
    // grid holds every row.
    struct Pending {
      int string;
      int row;
      char kind;
      int index;
      CellSpec cell;
    };
    std::vector<Pending> pending;
    for (size_t s = 0; s < strings.size(); ++s) {
      const StringSpec& layout = strings[s];
      const std::string sn = std::to_string(s + 1);
      if (layout.clamp) {
        rows.push_back("1,1,1,0,1,C,1,,,,,,,,CT,1," + sn + ",,,01.01,,,,,,," + layout.hc + "," + layout.lc + ",1000");
        // The row number is the size after the push, so rows count from 1; the index counts from 0
        // within the string.
        pending.push_back({static_cast<int>(s), static_cast<int>(rows.size()), 'C', 0, {}});
      }
      for (int p = 0; p < layout.probes; ++p) {
        const std::string pn = std::to_string(p + 1);
        rows.push_back("1,1,1,0," + pn + ",T,," + pn + ",,,,,,,TP" + pn + ",1," + sn + ",,,01.01,,,,," + layout.ht +
                       "," + layout.lt + ",,,");
        pending.push_back({static_cast<int>(s), static_cast<int>(rows.size()), 'T', p, {}});
      }
      for (size_t c = 0; c < layout.cells.size(); ++c) {
        const CellSpec& cs = layout.cells[c];
        rows.push_back("1,1,1," + std::to_string(cs.dcm) + "," + std::to_string(cs.channel) + "," + cs.type +
                       ",,,,,,,B,S,J" + std::to_string(c + 1) + ",1," + sn + "," + std::to_string(c + 1) +
                       ",,02.20," + cs.hv + "," + cs.lv + "," + cs.hz + "," + cs.lz + ",,,,,");
        pending.push_back({static_cast<int>(s), static_cast<int>(rows.size()), 'V', static_cast<int>(c), cs});
      }
    }
    grid = celltest::Grid(rows);

    battery = std::make_unique<TBattery>(nullptr, 1, batteryName, *settings);
    battery->CreateChildPageControl();
    battery->OnCellAlarm = [this](TReadingType r, TAlarmDirection p, TAlarmDirection n, TCell_panel* c) {
      cellAlarms.push_back({r, p, n, c->cell_label()});
    };
    battery->OnChange = [this](TBattery*) { ++batteryChanges; };
    battery->OnChargeStateChange = [this](TBaseChargeData* d, TChargeState o, TChargeState n) {
      charges.push_back({d->ChargeType(), o, n});
    };
    for (size_t s = 0; s < strings.size(); ++s) {
      auto string = std::make_unique<TBattery_string>(1, static_cast<int>(s + 1), *settings);
      string->SetParentBattery(battery.get());
      string->Setstring_user_name("");
      string->SaveAndPublishAlarm = [this](std::unique_ptr<TAlarmEvent> e) { events.push_back(std::move(e)); };
      string->OnChange = [this](TBattery_string*) { ++stringChanges; };
      // The handlers below keep this raw pointer, which stays valid because the battery owns the
      // strings and, through them, the cells that call it.
      TBattery* b = battery.get();
      for (TChargeData* t : {&string->DischargeData(), &string->RechargeData()})
        t->OnChangeState = [b](TBaseChargeData* d, TChargeState o, TChargeState n) {
          b->OnStringChargeStateChange(d, o, n);
        };
      for (const Pending& p : pending) {
        if (p.string != static_cast<int>(s)) continue;
        if (p.kind == 'C') {
          string->AddCurrentClamp(std::make_unique<TCurrent_clamp>(p.index, *grid, p.row));
        } else if (p.kind == 'T') {
          auto probe = std::make_unique<Ttemp_probe>(string.get(), *settings, *grid, p.row, p.index);
          probe->OnAlarmNotify = [this](std::unique_ptr<TAlarmEvent> e) { events.push_back(std::move(e)); };
          string->AddTemperatureProbe(std::move(probe));
        } else {
          auto cell = std::make_unique<TCell_panel>(string.get(), static_cast<uint16_t>(p.index),
                                                    static_cast<uint16_t>(p.row));
          cell->SetDCM(&Dcm(p.cell.dcm));
          cell->initialise(*grid);
          cell->OnAlarmNotifyBattery = [b](TReadingType r, TAlarmDirection o, TAlarmDirection n, TCell_panel* c) {
            b->HandleCellAlarm(r, o, n, c);
          };
          string->add_cell(std::move(cell));
        }
      }
      string->LoadProbeAlarms(*grid);
      // The string is moved away here, so all its wiring and loading has to come before this line.
      battery->AddString(std::move(string));
    }
    window.Take();
  }
  ~Model() {
    // The battery goes first, while the log manager is still set and the recorders its handlers
    // write to still exist.
    battery.reset();
    SetLogManager(nullptr);
  }

  TBattery& B() { return *battery; }
  TBattery_string& S(int i) { return *battery->Strings(i); }
  TCell_panel& Cell(int s, int c) { return *S(s).GetCells(c); }
  // The DCM with a number (one control unit), created on first use: ohmic, voltage and ripple.
  TDCM& Dcm(int number) {
    // Fills gaps as well: asking for 3 first creates 1 and 2. Cells keep the returned address,
    // which survives growth of the vector because each DCM is held by pointer. Numbers start at 1.
    while (static_cast<int>(dcms.size()) < number) {
      dcms.push_back(std::make_unique<TDCM>());
      dcms.back()->Number = static_cast<int>(dcms.size());
      dcms.back()->CUNo = 1;
      dcms.back()->Options = TDCMOptionSet{dcmOptOhmic, dcmOptVoltage, dcmOptRipple};
    }
    return *dcms[static_cast<size_t>(number - 1)];
  }

  // A voltage pass: the readings of every string's cells (sensitivity 1), each string's
  // OnDataReady, then the battery's figures.
  void VoltagePass(const std::vector<std::vector<double>>& volts, int sensitivity = 1) {
    // The readings may not name more strings or cells than the model has. An empty list suits a
    // string without cells, which still gets its OnDataReady.
    for (size_t s = 0; s < volts.size(); ++s) {
      for (size_t c = 0; c < volts[s].size(); ++c) Cell(static_cast<int>(s), static_cast<int>(c)).SetVoltage(volts[s][c], sensitivity, 0);
      S(static_cast<int>(s)).OnDataReady(smVoltage, ssNotStarted, sensitivity);
    }
    // Comes after all strings, since it sums over them. Alarm qualification and status are not
    // updated here; tests call QueryAlarmState and CheckPresentStatus themselves.
    B().SumPowerAfterScan(smVoltage);
  }

  std::string LogText() const { return qmtest::ReadFile(log.GetLogFileName(plat::Now())); }
  // How many lines of the log contain the text.
  int LogCount(const std::string& text) const {
    const std::string all = LogText();
    int n = 0;
    // Counts occurrences and resumes one character further on, so a text found twice in one line
    // counts as 2.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> EventTypes() const {
    std::vector<std::string> types;
    // Any event that is not a start event is shown as an end, for example "start HT" followed by
    // "end HT".
    for (const auto& e : events)
      types.push_back((dynamic_cast<const TAlarmStartEvent*>(e.get()) ? "start " : "end ") + e->AlarmType);
    return types;
  }

  celltest::Clock clock;
  qmtest::ScopedHome home;
  TLogfile_manager log;
  celltest::MainWindow window;
  celltest::Settings settings;
  std::unique_ptr<TQMDataGrid> grid;
  std::vector<std::unique_ptr<TDCM>> dcms;
  std::vector<std::unique_ptr<TAlarmEvent>> events;
  std::vector<CellReport> cellAlarms;
  std::vector<ChargeReport> charges;
  int batteryChanges = 0;
  int stringChanges = 0;
  // Declared last, so it is built after and destroyed before the settings, grid and DCMs it uses.
  std::unique_ptr<TBattery> battery;
};

}  // namespace battest
