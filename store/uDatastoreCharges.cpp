// The event store's charge rows: a qualified episode's event and the cycle it belongs to (a recharge
// takes the open cycle, a discharge ends the battery's recharging cycles and takes or opens a
// discharging one), its totals and its end, the episodes an earlier run left open, and the lists of
// cycles and events. Every operation runs under the store's mutex, each write in one transaction
// (uDatastoreTransaction.h); an end is never named before its start (uStoreTime.h).

#include <memory>
#include <string>
#include <vector>

#include "store/uDatastore.h"
#include "store/uDatastoreTransaction.h"
#include "store/uStoreTime.h"

using kor::RawUTF8;
using kor::TSQLRecord;
using kor::TVarRec;

// Saves a new open cycle and hands the caller its record. Open is expressed by EndTime, a default
// TDateTime whose value is 0. Any charge type other than ctRecharge makes the cycle a discharging
// one.
std::unique_ptr<TCycleRecord> TDataStore::CreateNewCycle(const TChargeData& aData, int32_t aBattNo,
                                                         const std::string& aBattName) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto cycle = std::make_unique<TCycleRecord>();
  cycle->StartTime = aData.StartInstant().Utc();
  cycle->BatteryNo = aBattNo;
  cycle->BatteryName = aBattName;
  cycle->State = aData.ChargeType() == ctRecharge ? ccsRecharging : ccsDischarging;
  cycle->EndTime = TDateTime();
  SaveLocked(cycle.get());
  return cycle;
}

// The event is tied to its cycle by ID only, so the cycle's row has to exist first. It starts with
// zero totals and an empty end, and OpenEpisodes recognises an unfinished episode by that empty
// end.
std::unique_ptr<TEventRecord> TDataStore::CreateNewEvent(const TChargeData& aData, int32_t aBattNo,
                                                         const std::string& aBattName, int32_t aCycleId) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto event = std::make_unique<TEventRecord>();
  event->Cycle.SetID(aCycleId);
  event->StartTime = aData.StartInstant().Utc();
  event->EventType = aData.ChargeType();
  event->BatteryNo = aBattNo;
  event->BatteryName = aBattName;
  event->AmpHours = 0;
  event->WattHours = 0;
  event->EndTime = TDateTime();
  SaveLocked(event.get());
  return event;
}

// Wraps EndAllRechargeCyclesLocked for callers that want no exception: a failed write is logged
// and reported as 0, the same answer as for a battery with no recharging cycle. Code inside a
// transaction calls the Locked form instead, because the exception is what makes InTransaction
// roll back.
int32_t TDataStore::EndAllRechargeCycles(int32_t aBatteryNo) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    return EndAllRechargeCyclesLocked(aBatteryNo);
  } catch (const EStoreWrite& e) {
    Log("%s", std::string(e.what()));
    return 0;
  }
}

// Changes the state only. A cycle's EndTime is kept as it is, since EndEventLocked writes it
// whenever a recharge in that cycle ends. Returns how many cycles were changed.
int32_t TDataStore::EndAllRechargeCyclesLocked(int32_t aBatteryNo) {
  TCycleRecord rec;
  const TVarRec bounds[] = {static_cast<int32_t>(ccsRecharging), aBatteryNo};
  FillPrepareOrThrow(rec, "(State = ?) and (BatteryNo = ?)", bounds, "reading the recharging cycles");
  int32_t count = 0;
  while (rec.FillOne()) {
    rec.State = ccsEnded;
    SaveOrThrow(&rec);
    ++count;
  }
  return count;
}

// Gives nullptr both when no cycle is open and when the read failed; only the log tells the two
// apart.
std::unique_ptr<TCycleRecord> TDataStore::FindOpenCycle(TChargeType aChargeType, int32_t aBatteryNo) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    return FindOpenCycleLocked(aChargeType, aBatteryNo);
  } catch (const EStoreWrite& e) {
    Log("%s", std::string(e.what()));
    return nullptr;
  }
}

// The search is wider for a recharge than for a discharge: a recharge may continue a recharging
// cycle or take over a discharging one, while a discharge accepts only a discharging one. Returns
// the first row the query yields, or nullptr.
std::unique_ptr<TCycleRecord> TDataStore::FindOpenCycleLocked(TChargeType aChargeType, int32_t aBatteryNo) {
  auto cycle = std::make_unique<TCycleRecord>();
  if (aChargeType == ctRecharge) {
    // The values bind to the question marks by position, so their order must follow the
    // condition's text.
    const TVarRec bounds[] = {static_cast<int32_t>(ccsRecharging), static_cast<int32_t>(ccsDischarging), aBatteryNo};
    FillPrepareOrThrow(*cycle, "((State = ?) OR (State = ?)) AND (BatteryNo = ?)", bounds, "reading the open cycles");
  } else {
    const TVarRec bounds[] = {static_cast<int32_t>(ccsDischarging), aBatteryNo};
    FillPrepareOrThrow(*cycle, "(State = ?) AND (BatteryNo = ?)", bounds, "reading the discharging cycles");
  }
  if (!cycle->FillOne()) return nullptr;
  // Only the first match is wanted, so the query is closed before the record goes to a caller that
  // will change and save it.
  cycle->FillClose();
  return cycle;
}

// Must run inside a transaction, as WriteChargeStart does, because it may write several rows:
// ended cycles, the cycle taken or opened, and the event. For example, battery 3 has recharging
// cycle 7: a discharge ends 7 and opens cycle 8, the next recharge takes 8 and makes it
// recharging, and the discharge after that ends 8 and opens another.
int32_t TDataStore::StartEventLocked(TChargeType aType, TDateTime aUtcStart, int32_t aBattNo,
                                     const std::string& aBattName, int32_t& aEndedRecharges) {
  // Minus one means that no ending was attempted, which differs from a discharge that found 0
  // cycles to end; WriteChargeStart logs only the second.
  aEndedRecharges = -1;
  std::unique_ptr<TCycleRecord> cycle;
  if (aType == ctRecharge) {
    cycle = FindOpenCycleLocked(ctRecharge, aBattNo);
    if (cycle) {
      // The cycle found may be discharging, or may carry the end of its previous recharge, so both
      // state and end are reset to make it open again.
      cycle->State = ccsRecharging;
      cycle->EndTime = TDateTime();
      SaveOrThrow(cycle.get());
    }
  } else {
    aEndedRecharges = EndAllRechargeCyclesLocked(aBattNo);
    cycle = FindOpenCycleLocked(ctDischarge, aBattNo);
  }
  if (!cycle) {
    cycle = std::make_unique<TCycleRecord>();
    cycle->StartTime = aUtcStart;
    cycle->BatteryNo = aBattNo;
    cycle->BatteryName = aBattName;
    cycle->State = aType == ctRecharge ? ccsRecharging : ccsDischarging;
    cycle->EndTime = TDateTime();
    SaveOrThrow(cycle.get());
  }
  TEventRecord event;
  // A cycle opened just above has its ID only after SaveOrThrow, so the event has to be filled in
  // after the cycle is saved.
  event.Cycle.SetID(cycle->ID());
  event.StartTime = aUtcStart;
  event.EventType = aType;
  event.BatteryNo = aBattNo;
  event.BatteryName = aBattName;
  event.AmpHours = 0;
  event.WattHours = 0;
  event.EndTime = TDateTime();
  SaveOrThrow(&event);
  return event.ID();
}

// Returns the ID of the event's row, new or already there. With aOnce the call can be repeated for
// a start that may already be stored, without adding a second row.
int32_t TDataStore::WriteChargeStart(TChargeType aType, TDateTime aUtcStart, int32_t aBattNo,
                                     const std::string& aBattName, bool aOnce) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  int32_t ended = -1;
  const int32_t id = InTransaction(
      [](const std::string& e) { return "Error adding a EventRecord record: " + e; },
      [&] {
        if (aOnce) {
          // Landed before the program stopped: then its event is the last of the table.
          int64_t last = 0;
          TEventRecord there;
          // Each condition must hold for the last row to count as this start; an open end and zero
          // totals show that nothing has been written to it since. If battery 2's start was stored
          // as row 41 and is sent again, 41 is returned; if row 41 belongs to battery 5, a new
          // event is written. The INT32_MAX check protects the narrowing cast.
          if (fDatabase->ExecuteStatement("SELECT max(ID) FROM EventRecord", &last) && last > 0 && last <= INT32_MAX &&
              fDatabase->Retrieve(static_cast<int32_t>(last), &there) && there.BatteryNo == aBattNo &&
              there.EventType == aType && storetime::SameSecond(there.StartTime, aUtcStart) &&
              there.EndTime.value == 0 && there.AmpHours == 0 && there.WattHours == 0)
            return there.ID();
        }
        return StartEventLocked(aType, aUtcStart, aBattNo, aBattName, ended);
      });
  // Logged after InTransaction has returned, so cycles whose ending was rolled back are not
  // reported.
  if (ended >= 0) Log("SQL: Ended %d recharge cycles", ended);
  return id;
}

// Tells whether a row number still names an event of this type and battery. False means a missing
// or different row; a failed read raises an error instead, so that it is not taken for a missing
// row.
bool TDataStore::ChargeRowIs(int32_t aRow, TChargeType aType, int32_t aBattNo) {
  if (aRow <= 0) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  TEventRecord there;
  // Clears any error left by an earlier call, which would otherwise make a row that is merely
  // missing look like a failed read. The other Retrieve calls that check LastEngineError depend on
  // the same step.
  fDatabase->ClearLastEngineError();
  if (fDatabase->Retrieve(aRow, &there) && there.ID() == aRow)
    return there.BatteryNo == aBattNo && there.EventType == aType;
  const RawUTF8 error = fDatabase->LastEngineError();
  if (!error.empty()) ThrowEngine("SQL error while reading a charge event: " + error);
  return false;
}

void TDataStore::StartEvent(TChargeData& gChargeData, int32_t gBattNo, const std::string& gBattName) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  int32_t id = 0;
  try {
    id = WriteChargeStart(gChargeData.ChargeType(), gChargeData.StartInstant().Utc(), gBattNo, gBattName);
  } catch (const EStoreWrite& e) {
    Log("%s", std::string(e.what()));
  }
  // After a failure the ID is 0, and UpdateEvent and EndEvent then skip this episode because they
  // ignore IDs of 0 or less.
  gChargeData.SetEventId(id);
}

// Returns false when the row is gone. That is not a failure to InTransaction, which commits after
// any normal return of the body and rolls back only on an exception.
bool TDataStore::WriteChargeTotals(int32_t aEventId, double aAmpHours, double aWattHours) {
  if (aEventId <= 0) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return InTransaction([](const std::string& e) { return "SQL error while updating EventRecord: " + e; },
                       [&] { return ChargeTotalsLocked(aEventId, aAmpHours, aWattHours); });
}

// Replaces the stored totals rather than adding to them: 2.5 followed by 3.0 leaves 3.0, so
// writing the same totals twice does no harm.
bool TDataStore::ChargeTotalsLocked(int32_t aEventId, double aAmpHours, double aWattHours) {
  TEventRecord event;
  fDatabase->ClearLastEngineError();
  if (!fDatabase->Retrieve(aEventId, &event) || event.ID() == 0) {
    const RawUTF8 error = fDatabase->LastEngineError();
    // A row that is gone has nothing to update.
    if (error.empty()) return false;
    ThrowEngine("SQL error while reading a charge event: " + error);
  }
  event.AmpHours = aAmpHours;
  event.WattHours = aWattHours;
  SaveOrThrow(&event);
  return true;
}

// A failure is logged and not passed on. Each call writes the whole totals, so a later successful
// one makes up for it.
void TDataStore::UpdateEvent(const TChargeData& aChargeData) {
  if (aChargeData.EventId() <= 0) return;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  try {
    WriteChargeTotals(aChargeData.EventId(), aChargeData.TotalAmpHours(), aChargeData.TotalWattHours());
  } catch (const EStoreWrite& e) {
    Log("%s", std::string(e.what()));
  }
}

// Ends the event and, for a recharge, also dates its cycle. The cycle stays in the recharging
// state so that the next recharge can continue it; a discharge is what ends it. Needs the caller's
// transaction, so that a failure on the cycle also takes back the event's end.
bool TDataStore::EndEventLocked(int32_t aEventId, TChargeType aType, TDateTime aUtcStop) {
  TEventRecord event;
  fDatabase->ClearLastEngineError();
  if (aEventId <= 0 || !fDatabase->Retrieve(aEventId, &event) || event.ID() == 0) {
    const RawUTF8 error = fDatabase->LastEngineError();
    if (aEventId <= 0 || error.empty()) return false;
    ThrowEngine("SQL error while reading a charge event: " + error);
  }
  event.EndTime = aUtcStop;
  SaveOrThrow(&event);
  // A discharge leaves its cycle open and undated, ready for the next discharge or recharge to
  // take.
  if (aType != ctRecharge) return true;
  TCycleRecord cycle;
  fDatabase->ClearLastEngineError();
  // An event without a cycle, or whose cycle row is gone, leaves the error empty and still counts
  // as ended; only a failed read raises.
  if (event.Cycle.GetID() > 0 && fDatabase->Retrieve(event.Cycle.GetID(), &cycle) && cycle.ID() != 0) {
    // A cycle of an earlier run (reopened by this recharge) whose start the clock was set back past
    // since ends at its start, never before it.
    cycle.EndTime = storetime::EndAfterStart(cycle.StartTime, event.EndTime);
    SaveOrThrow(&cycle);
  } else if (!fDatabase->LastEngineError().empty()) {
    ThrowEngine("SQL error while reading a charge cycle: " + fDatabase->LastEngineError());
  }
  return true;
}

std::vector<TDataStore::TOpenEpisode> TDataStore::OpenEpisodes() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  std::vector<TOpenEpisode> open;
  TEventRecord event;
  // An end is stored as the empty text; another program may have left NULL.
  FillPrepareOrThrow(event, "(EndTime = '') OR (EndTime IS NULL) ORDER BY ID", {}, "reading the open charge events");
  while (event.FillOne()) {
    // The condition selects on the stored text, while this checks the value read from it, the same
    // test WriteEndLeftOpen makes before it ends an event.
    if (event.EndTime.value != 0) continue;
    TOpenEpisode e;
    e.Id = event.ID();
    // Any stored type other than ctRecharge is reported as a discharge.
    e.Type = event.EventType == ctRecharge ? ctRecharge : ctDischarge;
    e.BatteryNo = event.BatteryNo;
    e.BatteryName = event.BatteryName;
    MakeUtf8Text(e.BatteryName);
    e.UtcStart = event.StartTime;
    open.push_back(std::move(e));
  }
  return open;
}

// Ends an episode that OpenEpisodes reported. Unlike EndEventLocked it closes the cycle for either
// charge type, so the next episode cannot continue it. aUtcEnded is meaningful only when the call
// returns true, as it is set before the commit.
bool TDataStore::WriteEndLeftOpen(int32_t aEventId, TDateTime aUtcEnd, TDateTime& aUtcEnded) {
  if (aEventId <= 0) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return InTransaction([](const std::string& e) { return "SQL error while ending a charge event: " + e; }, [&] {
    TEventRecord event;
    fDatabase->ClearLastEngineError();
    if (!fDatabase->Retrieve(aEventId, &event) || event.ID() == 0) {
      if (!fDatabase->LastEngineError().empty())
        ThrowEngine("SQL error while reading a charge event: " + fDatabase->LastEngineError());
      return false;
    }
    // An event that already has an end keeps it, so a repeated call changes nothing and returns
    // false.
    if (event.EndTime.value != 0) return false;
    // Named after its start, whatever the clock did between the two runs.
    event.EndTime = storetime::EndAfterStart(event.StartTime, aUtcEnd);
    aUtcEnded = event.EndTime;
    SaveOrThrow(&event);
    TCycleRecord cycle;
    fDatabase->ClearLastEngineError();
    if (event.Cycle.GetID() > 0 && fDatabase->Retrieve(event.Cycle.GetID(), &cycle) && cycle.ID() != 0) {
      cycle.State = ccsEnded;
      cycle.EndTime = storetime::EndAfterStart(cycle.StartTime, event.EndTime);
      SaveOrThrow(&cycle);
    } else if (!fDatabase->LastEngineError().empty()) {
      ThrowEngine("SQL error while reading a charge cycle: " + fDatabase->LastEngineError());
    }
    return true;
  });
}

bool TDataStore::WriteChargeEnd(int32_t aEventId, TChargeType aType, TDateTime aUtcStop, double aAmpHours,
                                double aWattHours) {
  if (aEventId <= 0) return false;
  std::lock_guard<std::recursive_mutex> lock(fLock);
  return InTransaction([](const std::string& e) { return "SQL error while ending a charge event: " + e; }, [&] {
    // Totals go first, and a missing row stops here with false. EndEventLocked then reads the row
    // again within the same transaction, so its save keeps the totals just written; if it throws,
    // they are rolled back with it.
    return ChargeTotalsLocked(aEventId, aAmpHours, aWattHours) && EndEventLocked(aEventId, aType, aUtcStop);
  });
}

// Writes the end alone; the totals remain as UpdateEvent last stored them.
void TDataStore::EndEvent(const TChargeData& aChargeData) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (aChargeData.EventId() <= 0) return;
  try {
    InTransaction([](const std::string& e) { return "SQL error while ending a charge event: " + e; }, [&] {
      return EndEventLocked(aChargeData.EventId(), aChargeData.ChargeType(), aChargeData.StopInstant().Utc());
    });
  } catch (const EStoreWrite& e) {
    Log("%s", std::string(e.what()));
  }
}

// Lists newest first, for all batteries when aBattId is 0 or less. The query's record is reused
// for each row, so every entry is loaded again as an object of its own, which the list then owns.
std::unique_ptr<plat::TObjectList> TDataStore::FindAllCycles(int32_t aBattId) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto list = std::make_unique<plat::TObjectList>(true);
  TCycleRecord rec;
  bool ok;
  if (aBattId <= 0) {
    ok = FillPrepare(rec, "1=1 ORDER BY ID DESC", {}, "listing the cycles");
  } else {
    const TVarRec bounds[] = {aBattId};
    ok = FillPrepare(rec, "BatteryNo = ? ORDER BY ID DESC", bounds, "listing the cycles");
  }
  // The busy check comes before the return, so that a busy store is not shown as having no cycles;
  // other failures give an empty list.
  if (!ok) ThrowIfBusy();
  if (!ok) return list;
  while (rec.FillOne()) {
    // A row that cannot be loaded is left out, unless the store was busy.
    if (std::unique_ptr<TSQLRecord> one = LoadById(plat::ClassInfoFor<TCycleRecord>(), rec.ID()))
      list->Add(one.release());
    else
      ThrowIfBusy();
  }
  return list;
}

// Works like FindAllCycles, except that only 0 asks for every event; a negative ID is looked up as
// it stands.
std::unique_ptr<plat::TObjectList> TDataStore::FindEventsByCycle(int32_t aCycleId) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  auto list = std::make_unique<plat::TObjectList>(true);
  TEventRecord rec;
  bool ok;
  if (aCycleId == 0) {
    ok = FillPrepare(rec, "1=1 ORDER BY ID DESC", {}, "listing the charge events");
  } else {
    const TVarRec bounds[] = {aCycleId};
    ok = FillPrepare(rec, "Cycle = ? ORDER BY ID DESC", bounds, "listing the charge events");
  }
  if (!ok) ThrowIfBusy();
  if (!ok) return list;
  while (rec.FillOne()) {
    if (std::unique_ptr<TSQLRecord> one = LoadById(plat::ClassInfoFor<TEventRecord>(), rec.ID()))
      list->Add(one.release());
    else
      ThrowIfBusy();
  }
  return list;
}
