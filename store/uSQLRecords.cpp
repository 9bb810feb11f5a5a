// Descriptors of the event database's records: the property order here is the column order.

#include "store/uSQLRecords.h"

#include "platform/typeinfo/Describe.h"

// Registers the enumerations and record classes with Boost.Describe, each followed by the type
// information macro for the same type. Every list names just the members its own class adds; the
// inherited ones come through the base given before it, so BatteryNo or StartTime stands once,
// under TBaseRecord, and serves the cycle, event and alarm records.
BOOST_DESCRIBE_ENUM(TChargeCycleState, ccsDischarging, ccsRecharging, ccsEnded)
QM_TYPEINFO_ENUM(TChargeCycleState)
BOOST_DESCRIBE_ENUM(TChargeType, ctRecharge, ctDischarge)
QM_TYPEINFO_ENUM(TChargeType)
BOOST_DESCRIBE_STRUCT(TSummaryData, (), (min, max, avg))
QM_TYPEINFO_RECORD(TSummaryData)

BOOST_DESCRIBE_STRUCT(TBaseRecord, (kor::TSQLRecord), (BatteryNo, BatteryName, StartTime, EndTime))
QM_TYPEINFO_CLASS(TBaseRecord, "uSQLRecords")
BOOST_DESCRIBE_STRUCT(TCycleRecord, (TBaseRecord), (State))
QM_TYPEINFO_CLASS(TCycleRecord, "uSQLRecords")
BOOST_DESCRIBE_STRUCT(TEventRecord, (TBaseRecord),
                      (Cycle, AmpHours, WattHours, EventType, TemperatureSummary, VoltageSummary))
QM_TYPEINFO_CLASS(TEventRecord, "uSQLRecords")
BOOST_DESCRIBE_STRUCT(TAlarmRecord, (TBaseRecord),
                      (AlarmType, StringName, Value, DisplayName, Acknowledged, StringNo, EndStyle, DisplayNo,
                       LowLimit, HighLimit, BlkFr, BlkTo))
QM_TYPEINFO_CLASS(TAlarmRecord, "uSQLRecords")
