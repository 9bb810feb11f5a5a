#pragma once
// The events that are stored in the event store and published to the central server: alarm starts
// and ends of cells, probes and strings, and information events (system, battery and string
// changes, command results, relayed HTTP answers). The factory turns a cell's or a string's alarm
// change into an event with its alarm type code.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

class TAlarmable;

enum TEventType : uint8_t {
  etTestMessage, etSystemChange, etBatteryChange, etStringChange, etCommandResult, etHttpResponse
};

// Alarm type codes. Cell and string values take theirs from AlarmTypeCode (reading, direction);
// the others are given by the parts that raise them.
namespace alarmcode {
inline constexpr std::string_view LV = "LV", HV = "HV", LZ = "LZ", HZ = "HZ", CLT = "CLT", CHT = "CHT",
                                  LSR = "LSR", HSR = "HSR", SLV = "SLV", SHV = "SHV", HC = "HC",
                                  RC = "RC", TRC = "TRC", TRS = "TRS", TRD = "TRD", CTRS = "CTRS",
                                  CTRD = "CTRD";
// A string whose control unit stopped answering and could not be brought back (its cells are
// disabled by the system); it ends when the unit answers again. The cell label is "CU <n>", the
// probe number the unit's number.
inline constexpr std::string_view COM = "COM";
}  // namespace alarmcode

// The code of a cell or string value's alarm: "LV"/"HV", "LZ"/"HZ", "CLT"/"CHT", "LSR"/"HSR";
// empty for adNone, for currents and for anything else.
std::string AlarmTypeCode(TReadingType aReading, TAlarmDirection aDirection);

class EAlarmEvent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text as the content of a JSON string, escaping only what JSON requires (backslash, double
// quote, control characters). Used to carry a JSON text inside a JSON string.
std::string JsonEscapeString(std::string_view utf8);

namespace qmjson {
class TJsonTableString;
}

// ---------------------------------------------------------------------------------------------

class TWSEvent {
 public:
  virtual ~TWSEvent() = default;
  // Send attempts so far; the publisher counts each attempt before making it.
  int32_t SendAttemptCount = 0;

  // The event as one JSON object: a member per field (inherited ones included), named as the
  // field, in the member order of the program's JSON objects; no blanks.
  std::string ToJSON() const;

 protected:
  // Puts the event's fields into a JSON object of the program's JSON model, which orders the
  // members and writes the text.
  virtual void AddMembers(qmjson::TJsonTableString& members) const;
};

class TInfoEvent : public TWSEvent {
 public:
  TInfoEvent(TEventType aEventType, std::string aJSONStr)
      : fEventType(aEventType), fJSONStr(std::move(aJSONStr)) {}
  TEventType EventType() const { return fEventType; }
  // The payload, a JSON text sent exactly as the producer wrote it.
  const std::string& JSONStr() const { return fJSONStr; }

 protected:
  void AddMembers(qmjson::TJsonTableString& members) const override;

 private:
  TEventType fEventType;
  std::string fJSONStr;
};

class TAlarmEvent : public TWSEvent {
 public:
  std::string BatteryLabel;
  int32_t BatteryNo = 0;
  std::string StringLabel;
  int32_t StringNo = 0;
  int32_t BlkFr = 0;
  int32_t BlkTo = 0;
  std::string CellLabel;
  // Cell position + 1, probe index + 1, 1 for a current clamp, 0 for a string value.
  int32_t ProbeNumber = 0;
  std::string AlarmType;
  // Whole seconds from 1970-01-01 00:00 to the local time of the event (negative before 1970).
  int64_t TimeStamp = 0;
  // The zone's offset from UTC at the event (seconds east), when the producer knew it: in the hour
  // repeated when daylight saving ends TimeStamp alone names two instants. Not part of the
  // published record; the store and the publisher take UTC from it.
  std::optional<int32_t> UtcOffset;
  // The moment of the event as the clocks were read (its name to the millisecond and its tick):
  // what names an alarm's end from its start when the wall clock went back between the two. Not
  // part of the stored or published record; unset for an event made from a time alone.
  plat::TMoment At;
  // TimeStamp, UtcOffset and At of a moment: aSeconds whole seconds of its local time (the
  // producer's rule of rounding), the offset of the instant.
  void SetTime(int64_t aSeconds, const plat::TMoment& aAt) {
    TimeStamp = aSeconds;
    UtcOffset = aAt.Offset();
    At = aAt;
  }

  // Seconds since 1970 UTC of the event: TimeStamp less the offset at the event; without one (an
  // event made from a local time alone), TimeStamp taken as local time of the zone as it applies
  // then. The value the central server receives.
  int64_t UTCTimeStamp() const;
  // ToJSON with TimeStamp converted to UTC: the text published to the central server.
  std::string ToPublishedJSON() const;

  // The code of a thermal-runaway change of a cell (cnCell) or a string (cnString); cnBattery
  // raises EAlarmEvent "Invalid alarm node specified: 2".
  static std::string GetAlarmType(TThermalState aPrevState, TThermalState aNewState, TQmNode aAlarmNode);

 protected:
  void AddMembers(qmjson::TJsonTableString& members) const override;
};

class TAlarmStartEvent : public TAlarmEvent {
 public:
  float HighLimit = 0;
  float LowLimit = 0;
  float Value = 0;

 protected:
  void AddMembers(qmjson::TJsonTableString& members) const override;
};

class TAlarmEndEvent : public TAlarmEvent {
 public:
  bool UserEnded = false;

 protected:
  void AddMembers(qmjson::TJsonTableString& members) const override;
};

// ---------------------------------------------------------------------------------------------
// What an alarm event takes from the model. The string and cell classes fill these records.

struct TAlarmStringSource {
  // False when the string's owner is not a battery: such a string produces no event.
  bool HasBattery = true;
  std::string BatteryLabel;  // the battery's user label
  int32_t BatteryNo = 0;     // battery_id
  std::string StringLabel;   // the string's user label
  int32_t StringNo = 0;
};

struct TAlarmCellSource {
  TAlarmStringSource String;
  std::string CellLabel;
  int32_t Position = 0;  // 0-based position in the string
  double LowVoltage = 0, HighVoltage = 0, Voltage = 0;
  double LowOhmic = 0, HighOhmic = 0, Ohmic = 0;
  double LowTemperature = 0, HighTemperature = 0, Temperature = 0;
};

class TAlarmEventFactory {
 public:
  // A start event when aNewState is not adNone, else an end event, for a cell's voltage, ohmic
  // value or temperature; any other reading raises EAlarmEvent "Unsupported reading type".
  static std::unique_ptr<TAlarmEvent> ProduceAlarm(TReadingType aReading, TAlarmDirection aPrevState,
                                                   TAlarmDirection aNewState,
                                                   const TAlarmCellSource& aCell);
  // The event of a string-level alarm value (the ripple voltage); none when the string has no
  // battery.
  static std::unique_ptr<TAlarmEvent> ProduceAlarm(const TAlarmStringSource& aString,
                                                   const TAlarmable& aAlarmable);
  // Whole seconds from 1970-01-01 00:00 to the present local time, the milliseconds truncated.
  static int64_t LocalTimeStamp();
  // The same of a moment.
  static int64_t LocalTimeStamp(const plat::TLocalInstant& aAt);
};
