#pragma once
// Record classes of the record layer's tests: classes shaped like the event store's (base record,
// cycles, charge events, alarms), a class with a property of every kind, and small classes for the
// metadata's rules and the full-text, R-tree and many-to-many records.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/SQLite3/SQLite3Commons.h"
#include "platform/rtl/Classes.h"

namespace ormtest {

using namespace kor;

enum TChargeCycleState : uint8_t { ccsDischarging, ccsRecharging, ccsEnded };
QM_DECLARE_TYPEINFO(TChargeCycleState);
enum TChargeType : uint8_t { ctRecharge, ctDischarge };
QM_DECLARE_TYPEINFO(TChargeType);

struct TSummaryData {
  double min = 0, max = 0, avg = 0;
};
QM_DECLARE_TYPEINFO(TSummaryData);

class TBaseRecord : public TSQLRecord {
 public:
  int32_t BatteryNo = 0;
  RawUTF8 BatteryName;
  TDateTime StartTime;
  TDateTime EndTime;
};
QM_DECLARE_TYPEINFO(TBaseRecord);

class TCycleRecord : public TBaseRecord {
 public:
  TChargeCycleState State = ccsDischarging;
};
QM_DECLARE_TYPEINFO(TCycleRecord);

class TEventRecord : public TBaseRecord {
 public:
  TSQLRecordSlot<TCycleRecord> Cycle;
  double AmpHours = 0;
  double WattHours = 0;
  TChargeType EventType = ctRecharge;
  TSummaryData TemperatureSummary;
  TSummaryData VoltageSummary;
};
QM_DECLARE_TYPEINFO(TEventRecord);

class TAlarmRecord : public TBaseRecord {
 public:
  RawUTF8 AlarmType;
  RawUTF8 StringName;
  double Value = 0;
  RawUTF8 DisplayName;
  bool Acknowledged = false;
  int32_t StringNo = 0;
  int32_t EndStyle = 0;
  int32_t DisplayNo = 0;
  double LowLimit = 0;
  double HighLimit = 0;
  int32_t BlkFr = 0;
  int32_t BlkTo = 0;
};
QM_DECLARE_TYPEINFO(TAlarmRecord);

enum TProbeKind : uint8_t { pkNone, pkVoltage, pkTemperature, pkCurrent };
QM_DECLARE_TYPEINFO(TProbeKind);

// One property of every stored kind (the published object is left to the serialiser's tests).
class TAllKinds : public TSQLRecord {
 public:
  int32_t Int = 0;
  uint8_t Small = 0;
  uint32_t Card = 0;
  int64_t Big = 0;
  bool Flag = false;
  TProbeKind Probe = pkNone;
  plat::TSet<TProbeKind> Probes;
  char Letter = 0;
  char16_t Wide = 0;
  float Single = 0;
  double Dbl = 0;
  long double Ext = 0;
  plat::TComp Cmp;
  plat::TCurrency Money;
  TDateTime Stamp;
  RawUTF8 Utf8;
  WinAnsiString Ansi;
  RawUnicode Uni;
  TSQLRawBlob Blob;
  std::u16string Text16;
  TTimeLog Logged = 0;
  TModTime Modified = 0;
  TCreateTime Created = 0;
  TRecordReference Ref = 0;
  TSQLRecordSlot<TCycleRecord> Cycle;
  std::vector<int32_t> Ints;
  std::vector<RawUTF8> Names;
  TSummaryData Summary;
};
QM_DECLARE_TYPEINFO(TAllKinds);

// A unique (not stored) name, an indexed float with accessors, and a published string list.
class TPeople : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  double GetLimit(int32_t index) const { return limits_[index]; }
  void SetLimit(int32_t index, const double& v) { limits_[index] = v; }
  TRawUTF8List* Tags = nullptr;

 private:
  double limits_[2] = {1.5, 2.5};
};
QM_DECLARE_TYPEINFO(TPeople);

// Full-text and R-tree records.
class TDocs : public TSQLRecordFTS3 {
 public:
  RawUTF8 Title;
  RawUTF8 Body;
};
QM_DECLARE_TYPEINFO(TDocs);
class TDocsPorter : public TSQLRecordFTS3Porter {
 public:
  RawUTF8 Title;
  RawUTF8 Body;
};
QM_DECLARE_TYPEINFO(TDocsPorter);
class TNotes : public TSQLRecordFTS4 {
 public:
  RawUTF8 Subject;
};
QM_DECLARE_TYPEINFO(TNotes);
class TNotesPorter : public TSQLRecordFTS4Porter {
 public:
  RawUTF8 Subject;
};
QM_DECLARE_TYPEINFO(TNotesPorter);
class TBoxes : public TSQLRecordRTree {
 public:
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
};
QM_DECLARE_TYPEINFO(TBoxes);
class TSpans : public TSQLRecordRTree {
 public:
  double MinX = 0, MaxX = 0;
};
QM_DECLARE_TYPEINFO(TSpans);

// A many-to-many relation: cells grouped in strings.
class TCellRow : public TSQLRecord {
 public:
  RawUTF8 Label;
};
QM_DECLARE_TYPEINFO(TCellRow);
class TStringCells : public TSQLRecordMany {
 public:
  TSQLRecordSlot<TCycleRecord> Source;
  TSQLRecordSlot<TCellRow> Dest;
  int32_t Position = 0;
};
QM_DECLARE_TYPEINFO(TStringCells);
class TStringRow : public TSQLRecord {
 public:
  RawUTF8 Label;
  TSQLRecordManyField<TStringCells> Cells;
};
QM_DECLARE_TYPEINFO(TStringRow);

// A descendant that adds one field, for comparisons across classes.
class TAlarmNote : public TAlarmRecord {
 public:
  RawUTF8 Note;
};
QM_DECLARE_TYPEINFO(TAlarmNote);

}  // namespace ormtest
