/*
 * Gives the test records their run-time type information, which the header only declares. Each
 * type is first described through Boost.Describe, with its direct base and its own members, and
 * the QM_TYPEINFO macro after it builds on that description, so the two stay in this order.
 * Inherited members are listed at the base alone. The descriptions sit in the types' own namespace
 * because Boost.Describe finds them by argument-dependent lookup. A member added in the header
 * must be added here too, or it stays unknown to the description.
 */
#include "OrmTestRecords.h"

#include "platform/typeinfo/Describe.h"

namespace ormtest {

BOOST_DESCRIBE_ENUM(TChargeCycleState, ccsDischarging, ccsRecharging, ccsEnded)
QM_TYPEINFO_ENUM(TChargeCycleState)
BOOST_DESCRIBE_ENUM(TChargeType, ctRecharge, ctDischarge)
QM_TYPEINFO_ENUM(TChargeType)
BOOST_DESCRIBE_ENUM(TProbeKind, pkNone, pkVoltage, pkTemperature, pkCurrent)
QM_TYPEINFO_ENUM(TProbeKind)
BOOST_DESCRIBE_STRUCT(TSummaryData, (), (min, max, avg))
QM_TYPEINFO_RECORD(TSummaryData)

BOOST_DESCRIBE_STRUCT(TBaseRecord, (TSQLRecord), (BatteryNo, BatteryName, StartTime, EndTime))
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

BOOST_DESCRIBE_STRUCT(TAllKinds, (TSQLRecord),
                      (Int, Small, Card, Big, Flag, Probe, Probes, Letter, Wide, Single, Dbl, Ext, Cmp, Money,
                       Stamp, Utf8, Ansi, Uni, Blob, Text16, Logged, Modified, Created, Ref, Cycle, Summary))
QM_TYPEINFO_CLASS_WITH(TAllKinds, "uOrmTest", [](auto& b) {
  // The two vectors are missing from the list above and are added by hand, because each takes a
  // number of its own.
  b.template Property<&TAllKinds::Ints>("Ints", 1);
  b.template Property<&TAllKinds::Names>("Names", 2);
})

BOOST_DESCRIBE_STRUCT(TPeople, (TSQLRecord), (Age))
QM_TYPEINFO_CLASS_WITH(TPeople, "uOrmTest", [](auto& b) {
  // Name is left out of the described members so that it can be added here with its NotStored
  // mark.
  b.template Property<&TPeople::Name>("Name").NotStored();
  // The limits are private, so Low goes through the accessors; with index 0 a new record reads
  // 1.5.
  b.template Property<&TPeople::GetLimit, &TPeople::SetLimit>("Low", 0);
  b.template Property<&TPeople::Tags>("Tags");
})

BOOST_DESCRIBE_STRUCT(TDocs, (TSQLRecordFTS3), (Title, Body))
QM_TYPEINFO_CLASS(TDocs, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TDocsPorter, (TSQLRecordFTS3Porter), (Title, Body))
QM_TYPEINFO_CLASS(TDocsPorter, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TNotes, (TSQLRecordFTS4), (Subject))
QM_TYPEINFO_CLASS(TNotes, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TNotesPorter, (TSQLRecordFTS4Porter), (Subject))
QM_TYPEINFO_CLASS(TNotesPorter, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TBoxes, (TSQLRecordRTree), (MinX, MaxX, MinY, MaxY))
QM_TYPEINFO_CLASS(TBoxes, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TSpans, (TSQLRecordRTree), (MinX, MaxX))
QM_TYPEINFO_CLASS(TSpans, "uOrmTest")

BOOST_DESCRIBE_STRUCT(TCellRow, (TSQLRecord), (Label))
QM_TYPEINFO_CLASS(TCellRow, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TStringCells, (TSQLRecordMany), (Source, Dest, Position))
QM_TYPEINFO_CLASS(TStringCells, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TStringRow, (TSQLRecord), (Label, Cells))
QM_TYPEINFO_CLASS(TStringRow, "uOrmTest")
BOOST_DESCRIBE_STRUCT(TAlarmNote, (TAlarmRecord), (Note))
QM_TYPEINFO_CLASS(TAlarmNote, "uOrmTest")

}  // namespace ormtest
