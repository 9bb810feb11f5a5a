#pragma once
// The event database's records: one class per table of "quellmark.db3". Their published properties
// are the columns, in the order given here; the framework derives each CREATE TABLE statement from
// them, so a change of a property's order, name or type changes the stored schema. Every time is
// UTC (the store converts local times before writing); an EndTime of 0 means "not ended" and is
// stored as ''.
//
// Threads: a record object belongs to the thread that made it; the event store hands records to
// its callers, who free them.

#include <cstdint>

#include "core/base/QMTypes.h"
#include "lib/orm/SQLite3/SQLite3Commons.h"

// The state of a charge cycle (stored as its ordinal).
enum TChargeCycleState : uint8_t { ccsDischarging, ccsRecharging, ccsEnded };
QM_DECLARE_TYPEINFO(TChargeCycleState);
QM_DECLARE_TYPEINFO(TChargeType);

// Minimum, maximum and average of a reading over a charge episode. A record type has no column:
// the two summaries of TEventRecord are never stored and read back as zero.
struct TSummaryData {
  double min = 0;
  double max = 0;
  double avg = 0;
};
QM_DECLARE_TYPEINFO(TSummaryData);

class TBaseRecord : public kor::TSQLRecord {
 public:
  int32_t BatteryNo = 0;
  kor::RawUTF8 BatteryName;
  TDateTime StartTime;
  TDateTime EndTime;
};
QM_DECLARE_TYPEINFO(TBaseRecord);

// One charge cycle of a battery: a discharge and the recharge that follows it.
class TCycleRecord : public TBaseRecord {
 public:
  TChargeCycleState State = ccsDischarging;
};
QM_DECLARE_TYPEINFO(TCycleRecord);

// One charge or discharge episode inside a cycle.
class TEventRecord : public TBaseRecord {
 public:
  kor::TSQLRecordSlot<TCycleRecord> Cycle;
  double AmpHours = 0;
  double WattHours = 0;
  TChargeType EventType = ctRecharge;
  TSummaryData TemperatureSummary;
  TSummaryData VoltageSummary;
};
QM_DECLARE_TYPEINFO(TEventRecord);

// One alarm occurrence, from its start event to its end.
class TAlarmRecord : public TBaseRecord {
 public:
  kor::RawUTF8 AlarmType;
  kor::RawUTF8 StringName;
  double Value = 0;
  kor::RawUTF8 DisplayName;
  bool Acknowledged = false;
  int32_t StringNo = 0;
  int32_t EndStyle = 0;  // a TQmEndStyle value
  int32_t DisplayNo = 0;
  double LowLimit = 0;
  double HighLimit = 0;
  int32_t BlkFr = 0;
  int32_t BlkTo = 0;
};
QM_DECLARE_TYPEINFO(TAlarmRecord);
