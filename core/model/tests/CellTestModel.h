#pragma once
// A small stand-in for the string and battery above the cells and probes under test: it records
// what the leaves report upwards. Also a local clock on UTC, a configuration grid built from row
// texts, and the main window as a recording sink.

#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/ModelLinks.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/base/dmLanguage.h"
#include "platform/Clock.h"
#include "platform/Controls.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

namespace celltest {

struct CellAlarmReport {
  TReadingType reading;
  TAlarmDirection prev, next;
  bool operator==(const CellAlarmReport&) const = default;
};

class FakeBattery : public IModelBattery {
 public:
  std::string UserLabel() const override { return label; }
  int battery_id() const override { return id; }
  void HandleCellAlarm(TReadingType r, TAlarmDirection p, TAlarmDirection n, TCell_panel*) override {
    reports.push_back({r, p, n});
  }
  std::string label = "Battery A";
  int id = 2;
  std::vector<CellAlarmReport> reports;
};

// A string is the tab sheet that owns its cells.
class FakeString : public plat::TTabSheetBase, public IModelString {
 public:
  std::string UserLabel() const override { return label; }
  int string_id() const override { return id; }
  IModelBattery* Battery() const override { return battery; }
  void AlarmsChanged() override { ++alarmsChanged; }
  float HT_limit() const override { return ht; }
  float LT_limit() const override { return lt; }

  std::string label = "String 3";
  int id = 3;
  IModelBattery* battery = nullptr;
  int alarmsChanged = 0;
  float ht = 45, lt = 5;
};

// The wall clock at a local date-time of a zone without daylight saving.
class Clock {
 public:
  Clock() : tz_("TZ", "UTC"), scoped_(clock_) {
    tzset();
    Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
  }
  ~Clock() { tzset(); }
  // Sets the wall clock alone: a step of the clock (the monotonic clock stays where it is).
  void Set(TDateTime local) { clock_.SetLocal(local); }
  // An instant, UTC: what names a local time of a zone's repeated autumn hour.
  void SetUtc(int y, int mo, int d, int h, int mi, int s) {
    clock_.SetUnixMicros(plat::DateTimeToUnix(plat::EncodeDateTime(y, mo, d, h, mi, s, 0)) * 1'000'000);
  }
  // Time passes: both clocks move ahead.
  void AdvanceSeconds(double s) {
    clock_.Advance(std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9)));
  }
  // Time passes until the wall clock shows aLocal (later than now).
  void AdvanceTo(TDateTime local) { AdvanceSeconds((local - plat::Now()) * plat::SecsPerDay); }
  // The wall clock alone steps by s seconds, back when negative.
  void StepSeconds(double s) { clock_.SetUnixMicros(clock_.UnixMicros() + static_cast<int64_t>(s * 1e6)); }

 private:
  qmtest::ScopedEnv tz_;
  plat::ManualClock clock_;
  plat::ScopedClock scoped_;
};

// Installs a recording main window and the language module for the lifetime of the object.
class MainWindow {
 public:
  MainWindow() : sink_(std::make_shared<plat::RecordingSink>()) {
    plat::SetMainWindow(sink_);
    TdmLang::CreateInstance();
  }
  ~MainWindow() {
    plat::SetMainWindow(nullptr);
    TdmLang::DestroyInstance();
  }
  std::vector<plat::RecordingSink::Record> Take() { return sink_->Take(); }

 private:
  std::shared_ptr<plat::RecordingSink> sink_;
};

inline const std::string kHeader =
    "PC,PT,CU,DCM,CH,TY,CT,TP,VF,VT,ZI,HY,Battlbl,Strlbl,Celllbl,Bat No,Str No,Blk Fr,Blk To,Ver,"
    "HV,LV,HZ,LZ,HT,LT,HC,LC,SP1";

// A configuration grid of the header and the given rows (texts of comma-separated cells).
inline std::unique_ptr<TQMDataGrid> Grid(const std::vector<std::string>& rows) {
  auto g = std::make_unique<TQMDataGrid>();
  g->SetColCount(29);
  g->SetRowCount(static_cast<int>(rows.size()) + 1);
  std::vector<std::string> all{kHeader};
  all.insert(all.end(), rows.begin(), rows.end());
  for (size_t r = 0; r < all.size(); ++r) {
    std::stringstream line(all[r]);
    std::string cell;
    for (int c = 0; c < 29 && std::getline(line, cell, ','); ++c)
      g->SetCells(c, static_cast<int>(r), cell);
  }
  return g;
}

// Settings with their defaults (minimum discharge 5 s, temperature hysteresis 0.7, Celsius).
class Settings {
 public:
  Settings() : config_(nullptr, dir_ / "quellmark.ini") {}
  ~Settings() { config_.Temperature().SetDisplayInC(true); }
  TQMConfig& operator*() { return config_; }
  TQMConfig* operator->() { return &config_; }

 private:
  qmtest::TempDir dir_;
  TQMConfig config_;
};

}  // namespace celltest
