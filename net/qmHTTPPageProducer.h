#pragma once
// Tag values of the server-rendered pages, read from the installation model at the moment a page
// is produced: general values (clock, site map, history links), system, battery, string, cell,
// temperature probe and current clamp values with their table wrappers, the configuration grid as
// table rows, the summary tables built from the table entry templates, and the summary fragments
// (thermal title and summary, one string's voltage table). Names and grid cells are HTML-escaped.
// Threads: one object serves every pool thread; it keeps no state (the history links live in the
// locked process-wide cache). Each element tag is read under one model read guard, so a value and
// its alarm state come from the same pass; the configuration grid is read under its own lock.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/PageProducer.h"

class TQMSystem;
class TQMDataGrid;

// What the pages show of the controller and the building-management link, taken at each tag.
// Times are local date-times; 0 or less means "none". Beside the times that a page shows only when
// they belong to this run of scanning, the monotonic clock's ticks of the same moments (unset:
// none): a time belongs to the run when its tick is not before the start's, so that a step of the
// wall clock neither hides a line of this run nor shows one of an earlier run.
struct TqmControllerState {
  bool Scanning = false;
  TDateTime ScanStartTime{0}, ScanStopTime{0};
  TDateTime LastDischargeSaveTime{0};
  double LastDischargeDuration = 0;  // a span of days
  std::string LastDischargeFileName;
  TDateTime LastVScan{0}, NextVScanTime{0};
  plat::TTick ScanStartTick, LastDischargeSaveTick, LastVScanTick, NextVScanTick;
  // The summary, current, temperature, voltage and ohmic flags of the building-management status.
  bool BmsAlarmed = false, BmsIAlarmed = false, BmsTAlarmed = false, BmsVAlarmed = false, BmsZAlarmed = false;
};

struct TqmTagValueSetup {
  const TQMSystem* System = nullptr;
  std::filesystem::path WorkingFolder;                    // the table entry template files
  std::function<std::string()> OperationText;             // OperationStatus
  std::function<std::string()> StatusText;                // SystemStatus (the window's status text)
  std::function<std::filesystem::path(int)> HistoryFile;  // the history file of a year
  std::function<TqmControllerState()> Controller;         // none: all times unset, not scanning
  // A current in display form (the "Reverse current" setting); none: unchanged.
  std::function<double(double)> DisplayCurrent;
  // The configuration grid of the configuration page (locked while it is read); none: no table.
  std::function<const TQMDataGrid*()> OnGetConfigGrid;
  // The local clock; none: the computer's.
  std::function<TDateTime()> Clock;
};

class TqmTagValues {
 public:
  explicit TqmTagValues(TqmTagValueSetup aSetup);
  // The replacement of one tag (wrapper included); empty when the tag gives nothing.
  std::string operator()(const std::string& aTag, plat::TTagParams& aParams) const;
  std::string HistoryFileLinks() const;

  // The summary fragments, lines joined with CR LF after each line; empty when there is nothing
  // to show (no thermal condition, no such string).
  std::string ThermalTitle() const;
  std::string ThermalSummary() const;
  std::string StringVoltageTable(int aBattery, int aString) const;

 private:
  struct TIndices;
  std::string HandleTag(const std::string& aTag, plat::TTagParams& aParams, bool aTableEntry) const;
  std::string Value(const std::string& aTag, const std::string& aDataType, const TIndices& aAt) const;
  std::string SystemValue(const std::string& aDataType) const;
  std::string ConfigHeaderRow() const;
  std::string ConfigRows() const;
  std::string Table(const char* aTag, const char* aFile, int aBattery, int aString) const;
  bool ThermalCondition() const;
  TqmControllerState ControllerState() const;
  TDateTime Now() const;
  double Display(double aCurrent) const;
  TqmTagValueSetup fSetup;
};
