#pragma once
// TControlSettings: the controller's values of "quellmark.ini" (the program, Modbus and HTTP keys;
// the scan schedule's keys are the schedule's), its files and folder, and what the start told the
// operator of the settings (the start's notices, the notes of the per-string settings file).
//
// Locks: the main thread reads the file and writes the values; the scan, request and publishing
// threads read the ones they poll, which are atomics. The plain values (the HTTP keys but the
// switch, the Modbus unit, the paths) are written at the construction and by the file's reading
// on the main thread only. The start's notices are filled on the main thread before any reader
// asks; the string settings' notes have a leaf lock of their own (any thread).

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/OperatorText.h"
#include "core/base/QMTypes.h"

struct TSettingRefusal;

class TControlSettings {
 public:
  TControlSettings();
  ~TControlSettings();
  TControlSettings(const TControlSettings&) = delete;
  TControlSettings& operator=(const TControlSettings&) = delete;

  // "quellmark.ini", the program folder and "batconfig.cfg" in it.
  std::string IniFile;
  std::string WorkingDirectory, ConfigFile;

  std::atomic<int> VSensitivity{5};
  std::atomic<bool> AutoStart{true};
  std::atomic<bool> AudibleAlarm{false};
  std::atomic<TOhmicScanPattern> ScanStyle{ssNonSequential};
  std::atomic<double> AlarmedVoltageCheckInterval{0}, AlarmedVoltageCheckLimit{0};
  std::atomic<int> TemperatureAverageCount{10};
  std::atomic<TRS485Mode> RS485Mode{rsHalfDuplex};
  std::atomic<int> MinRecordingPeriod{1};
  std::atomic<bool> VerboseErrorLog{false};
  std::atomic<bool> ModbusEnabled{false};
  int ModbusBaseUnitId = 1;
  std::atomic<bool> HTTPEnabled{false};
  bool HTTPAuthorizationRequired = false;
  int HTTPSystemRefreshPeriod = 10, HTTPBatteryRefreshPeriod = 10, HTTPStringRefreshPeriod = 60,
      HTTPInfoRefreshPeriod = 10;
  int HTTPMaxLogFileCount = 0, HTTPMaxDischargeFileCount = 50, HTTPPort = 80;

  // What the start told the operator that the window shows too (main thread).
  const std::vector<TOperatorText>& StartNotices() const { return fStartNotices; }
  void AddStartNotice(const TOperatorText& aNotice) { fStartNotices.push_back(aNotice); }
  void AddStartNotices(const std::vector<TOperatorText>& aNotices);
  void SetStartNotices(std::vector<TOperatorText> aNotices) { fStartNotices = std::move(aNotices); }
  // What the start's check of the per-string settings file said (any thread).
  void KeepStringNotes(std::vector<TSettingRefusal> aNotes);
  std::vector<std::string> StringNoteLines() const;

 private:
  std::vector<TOperatorText> fStartNotices;
  mutable std::mutex fStringNotesLock;
  std::vector<TSettingRefusal> fStringNotes;
};
