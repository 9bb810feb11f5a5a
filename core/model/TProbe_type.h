#pragma once
// The auxiliary measuring points of a string, wired to its control units: current clamps, which
// measure the string current, and temperature probes. Each is one row of the configuration grid.
// A temperature probe averages its readings, watches its own limits with hysteresis, and after a
// qualifying delay announces the start and end of its alarm as events for the controller.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "core/base/Limit.h"
#include "core/model/ModelLinks.h"
#include "core/base/QMTypes.h"
#include "platform/Clock.h"

class TQMDataGrid;
class TQMConfig;

// The controller's "Number of temperatures to average": read by every probe at each reading.
inline std::atomic<int> TemperaturesToAverage{10};

class TProbe {
 public:
  virtual ~TProbe() = default;
  TProbe(const TProbe&) = delete;
  TProbe& operator=(const TProbe&) = delete;

  // The label, or the position in the probe's list from 1 when it has none.
  std::string GetUserLabel() const;
  std::string UserLabel() const { return GetUserLabel(); }
  const std::string& caption() const { return FLabel; }
  uint16_t config_loc() const { return FConfig_loc; }
  // 1 for channels 1 to 4, 2 for the higher ones.
  uint8_t ctrl_command() const { return FCtrl_command; }
  bool enabled() const { return FEnabled; }
  void Setenabled(bool v) { FEnabled = v; }
  uint8_t port() const { return FPort_number; }
  uint8_t ctrl() const { return FCtrl_number; }
  uint8_t unit_number() const { return FUnit_number; }
  uint8_t channel() const { return FUnit_channel; }
  const std::string& version() const { return FCU_version; }
  int32_t MeasurementPort() const { return fMeasurementPort; }
  IModelString* Parent() const { return fParent; }
  // The position in the string's clamp or probe list, from 0.
  int32_t Index() const { return fIndex; }
  float reading() const { return FReading; }
  // "%.1f" of the reading, without conversion.
  std::string reading_str() const;

 protected:
  explicit TProbe(int32_t aIndex) : fIndex(aIndex) {}
  // Port, control unit, unit, channel, version, label and the control command of a row. A number
  // column that is no integer raises plat::EConvertError; a channel outside 1 to 8 (the control
  // unit's analogue block has two halves of four) raises EModelAssertion.
  void ReadAddress(const TQMDataGrid& aGrid, int aRow);

  IModelString* fParent = nullptr;
  int32_t fIndex;
  uint16_t FConfig_loc = 0;
  uint8_t FPort_number = 0, FCtrl_number = 0, FUnit_number = 0, FUnit_channel = 0;
  std::string FCU_version;
  std::string FLabel;
  uint8_t FCtrl_command = 1;
  bool FEnabled = false;
  float FReading = 0;
  int32_t fMeasurementPort = 0;
};

class TCurrent_clamp : public TProbe {
 public:
  // Reads the row; a number column that is no number raises plat::EConvertError.
  TCurrent_clamp(int32_t aIndex, const TQMDataGrid& aGrid, int aRow);

  // The current as the control unit reports it for a clamp of 1000 A, scaled to this clamp's full
  // scale. A result beyond 110 % of full scale is ignored: the reading keeps its previous value.
  void SetCurrent(double aValue);
  int32_t FullScaleCurrent() const { return FFullScaleCurrent; }

 private:
  void ReadConfig(const TQMDataGrid& aGrid, int aRow);
  int32_t FFullScaleCurrent = 1000;
};

class Ttemp_probe : public TProbe {
 public:
  // aParent must be given (EModelAssertion otherwise). Reads the row and its limits.
  Ttemp_probe(IModelString* aParent, TQMConfig& aConfig, const TQMDataGrid& aGrid, int aRow,
              int32_t aIndex);

  // A new reading, averaged; classifies it, and announces a qualified change of alarm.
  void SetReading(double aValue);
  // Low limit from "LT" and high limit from "HT", then ValidateLimits.
  bool LoadAlarms(const TQMDataGrid& aGrid);
  // Corrects the hysteresis and the order of the limits; true when nothing had to be corrected.
  bool ValidateLimits();
  // A limit only from the gate (TLimitGate).
  void SetLowLimit(TLimit<limitkind::Temperature> aLimit);
  void SetHighLimit(TLimit<limitkind::Temperature> aLimit);
  // The alarm seen now, once it has lasted longer than the qualifying time; else adNone.
  TAlarmDirection GetDelayedAlarm() const;
  TAlarmDirection DelayedAlarm() const { return GetDelayedAlarm(); }
  // Forgets the alarm seen; the qualified state follows at the next reading.
  void ResetAlarm() { fAlarmType = adNone; }

  float Hysteresis() const { return FHysteresis; }
  void SetHysteresis(float v) { FHysteresis = v; }
  float LowLimit() const { return FLowlimit; }
  float HighLimit() const { return FHighlimit; }
  bool LowLimitSet() const { return FLowLimitSet; }
  bool HighLimitSet() const { return FHighLimitSet; }
  bool isAlarmed() const { return fAlarmType != adNone; }
  TAlarmDirection Alarm() const { return fAlarmType; }
  // The qualified state last announced.
  TAlarmDirection LastSentState() const { return fLastSentState; }
  // Entries in the averaging queue.
  size_t AverageCount() const { return FAverageList.size(); }

  // '.' decimal separator: "%.1f"; in the display unit; in the display unit with its letter.
  static std::string Format(double v);
  static std::string FormatLocalized(double v);
  static std::string FormatLocalizedWithUnits(double v);

  // Start and end events of the qualified alarm; the handler owns each event it receives.
  TAlarmNotify OnAlarmNotify;

 private:
  struct TSingleValue {
    float FValue;
  };
  void ReadConfig(const TQMDataGrid& aGrid, int aRow);
  float AddFirstReading(float v);
  float AddAveragedReading(float v);
  bool SendAlarmEvent(TAlarmDirection aPrevious, TAlarmDirection aNew);

  double fAlarmQualifyingTime;  // span of days
  // The tick of the last reading without alarm (the first alarmed one while in alarm): the alarm
  // qualifies after it has lasted the qualifying time on the monotonic clock.
  plat::TTick fAlarmStart;
  TAlarmDirection fAlarmType = adNone;
  TQMConfig& fConfig;
  double FTotalValue = 0;
  int32_t FTotalCount = 0;
  TAddAReadingFunction FAddAReading;
  std::deque<TSingleValue> FAverageList;
  bool FLowLimitSet = false, FHighLimitSet = false;
  float FLowlimit = 0, FHighlimit = 0;
  float FHysteresis;
  TAlarmDirection fLastSentState = adNone;
};
