// Client batches: inserts, updates and deletes written into one JSON text as they come, sent in
// one request, answered with one result per command.

#include <cstring>

#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/SQLite3/SQLite3CommonsClient.h"
#include "lib/orm/SQLite3/SQLite3CommonsFill.h"
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"

namespace kor {

// Gathers record writes as JSON text in fBatch and sends them in one request. BatchStart opens the
// text; BatchAdd, BatchUpdate and BatchDelete each append one command with a trailing comma and
// return its index; BatchSend closes the brackets, sends the body and reads one number per
// command. A batch over one table looks like {"People":["POST":{...},"DELETE":7]}, while one over
// several tables is a bare array whose words name the table, as in "POST@People". Rows cached
// before the server has answered are listed in fBatchCached, so that they can be dropped again
// when their command fails.
bool TSQLRestClientURI::BatchStart(TSQLRecordClass aTable) {
  if (fBatch || fBatchCount > 0 || !fModel) return false;
  if (aTable && fModel->GetTableIndex(aTable) < 0) return false;
  fBatch = std::make_unique<TJSONSerializer>(nullptr, true, false, 0);
  if (aTable) {
    fBatch->Add('{');
    fBatch->AddFieldName(TSQLRecord::SQLTableName(aTable));
  }
  fBatch->Add('[');
  fBatchTable = aTable;
  fBatchCount = 0;
  fBatchCached.clear();
  return true;
}

int32_t TSQLRestClientURI::BatchAdd(TSQLRecord* Value, bool SendData, bool ForceID) {
  if (!Value || !fBatch) return -1;
  const TSQLRecordClass cls = Value->RecordClass();
  if (fBatchTable && cls != fBatchTable) return -1;
  const int32_t ti = fModel->GetTableIndex(cls);
  if (ti < 0) return -1;
  RawUTF8 json = "{}";
  if (SendData) {
    // Must run before GetJSONValues, or the computed fields would be missing from the text.
    Value->ComputeFieldsBeforeWrite(this, seAdd);
    const TSQLRecordVirtualKind kind = Value->RecordProps()->Kind();
    // The ID is written when it is set and either the caller forces it or the table is of one of
    // these kinds; otherwise the server picks one.
    const bool withID = Value->ID() != 0 &&
                        (ForceID || kind == rFTS3 || kind == rFTS4 || kind == rRTree || kind == rCustomForcedID);
    json = Value->GetJSONValues(true, withID, soInsert);
    // Only a row whose ID is known can be cached before the server names it.
    if (TSQLRestCache* cache = CacheIfAny(); cache && withID) {
      cache->Notify(Value, soInsert);
      // fBatchCount is not raised until the return, so the stored index is the one the caller gets
      // and the place of the answer in Results.
      fBatchCached.push_back({fBatchCount, ti, Value->ID(), true});
    }
  }
  fBatch->AddString(fBatchTable ? RawUTF8("\"POST\":") : "\"POST@" + TSQLRecord::SQLTableName(cls) + "\":");
  fBatch->AddString(json);
  fBatch->Add(',');
  return fBatchCount++;
}

int32_t TSQLRestClientURI::BatchUpdate(TSQLRecord* Value) {
  if (!Value || !fBatch || Value->ID() <= 0) return -1;
  const TSQLRecordClass cls = Value->RecordClass();
  if (!CanModifyRecord(cls, Value->ID(), seUpdate, nullptr) || !ConfirmUpdate(Value)) return -1;
  if (fBatchTable && cls != fBatchTable) return -1;
  const int32_t ti = fModel->GetTableIndex(cls);
  if (ti < 0) return -1;
  Value->ComputeFieldsBeforeWrite(this, seUpdate);
  TSQLRecordFill* fill = Value->FillContext();
  // A record being filled from a result table of a single class may hold just some of its fields.
  // Then the mapped fields alone are sent, so the others are not overwritten on the server.
  const bool partial = fill && fill->Table() && !fill->IsJoinedFill();
  RawUTF8 json;
  if (partial) {
    TJSONSerializer w(nullptr, true, true, 0);
    fill->SetMappedFieldsExpandedJSONWriter(Value, w);
    Value->GetJSONValues(w);
    json = w.Text();
  } else {
    json = Value->GetJSONValues(true, true, soUpdate);
  }
  fBatch->AddString(fBatchTable ? RawUTF8("\"PUT\":") : "\"PUT@" + TSQLRecord::SQLTableName(cls) + "\":");
  fBatch->AddString(json);
  fBatch->Add(',');
  if (TSQLRestCache* cache = CacheIfAny()) {
    if (partial) {
      // A partly filled record must not become the cached row, so the entry is dropped instead.
      // Nothing is noted in fBatchCached, as there is nothing to undo.
      cache->NotifyDeletion(ti, Value->ID());
    } else {
      cache->Notify(Value, soUpdate);
      fBatchCached.push_back({fBatchCount, ti, Value->ID(), false});
    }
  }
  return fBatchCount++;
}

int32_t TSQLRestClientURI::BatchDelete(int32_t aID) {
  if (!fBatch || !fBatchTable || aID <= 0 || !CanModifyRecord(fBatchTable, aID, seDelete, nullptr)) return -1;
  // The row leaves the cache at once, before the server has deleted it. If the batch then fails,
  // the next read merely has to ask the server.
  if (TSQLRestCache* cache = CacheIfAny()) cache->NotifyDeletion(fBatchTable, aID);
  fBatch->AddString("\"DELETE\":");
  fBatch->Add(aID);
  fBatch->Add(',');
  return fBatchCount++;
}

int32_t TSQLRestClientURI::BatchDelete(TSQLRecordClass Table, int32_t aID) {
  if (!fBatch || !Table || aID <= 0 || fModel->GetTableIndex(Table) < 0 ||
      !CanModifyRecord(Table, aID, seDelete, nullptr))
    return -1;
  if (TSQLRestCache* cache = CacheIfAny()) cache->NotifyDeletion(Table, aID);
  fBatch->AddString("\"DELETE@" + TSQLRecord::SQLTableName(Table) + "\":");
  fBatch->Add(aID);
  fBatch->Add(',');
  return fBatchCount++;
}

// Undo has to walk fBatchCached before it is cleared. Resetting the count and the writer is what
// lets BatchStart open a new batch.
void TSQLRestClientURI::BatchClose(bool Undo) {
  if (Undo)
    if (TSQLRestCache* cache = CacheIfAny())
      for (const TBatchCached& c : fBatchCached) cache->NotifyDeletion(c.TableIndex, c.ID);
  fBatchCached.clear();
  fBatchCount = 0;
  fBatchTable = nullptr;
  fBatch.reset();
}

void TSQLRestClientURI::BatchAbort() { BatchClose(true); }

namespace {

// The result list of a batch answer from its first '['; 400 when malformed, else 200.
int32_t ReadBatchResults(const RawUTF8& Resp, int32_t Count, std::vector<int32_t>& Results) {
  const size_t open = Resp.find('[');
  if (open == RawUTF8::npos) return 400;
  // Results is sized and zeroed before parsing, so a 400 found further on leaves it partly filled.
  // With Count 3, the answer [12,200] gives 12, 200, 0.
  Results.assign(static_cast<size_t>(Count), 0);
  const char* P = Resp.c_str() + open;
  if (StartsWithUpper(P, "[\"OK\"]")) {
    std::fill(Results.begin(), Results.end(), 200);
    return 200;
  }
  ++P;
  for (int32_t i = 0; i < Count; ++i) {
    while (*P == ' ' || *P == '\t' || *P == '\r' || *P == '\n') ++P;
    if (*P == ']') return 200;  // a shorter list leaves the rest at 0
    if (*P < '0' || *P > '9') return 400;
    uint64_t v = 0;
    while (*P >= '0' && *P <= '9') {
      v = v * 10 + static_cast<uint64_t>(*P++ - '0');
      // Checked after each digit, so v cannot overflow its 64 bits. 4294967295 is still accepted
      // and is stored as -1; 4294967296 gives 400.
      if (v > 0xFFFFFFFFull) return 400;
    }
    Results[static_cast<size_t>(i)] = static_cast<int32_t>(static_cast<uint32_t>(v));
    while (*P == ' ' || *P == '\t' || *P == '\r' || *P == '\n') ++P;
    if (i + 1 < Count) {
      if (*P == ']') return 200;
      if (*P != ',') return 400;
      ++P;
    }
  }
  // After the last expected number the list must end: [1,2] for a single command is malformed.
  return *P == ']' ? 200 : 400;
}

}  // namespace

int32_t TSQLRestClientURI::BatchSend(std::vector<int32_t>& Results) {
  if (!fBatch || !fModel) return 400;
  int32_t status = 400;
  bool ok = false;
  try {
    // Each command left a comma behind it; the last one has to go before the array is closed.
    fBatch->CancelLastComma();
    fBatch->Add(']');
    if (fBatchTable) fBatch->Add('}');
    const RawUTF8 body = fBatch->Text();
    // One table: POST to its own URI plus "/0". Several tables: PUT to the model root plus
    // "/Batch".
    const RawUTF8 url = fBatchTable ? fModel->getURI(fBatchTable) + "/0" : fModel->Root() + "/Batch";
    RawUTF8 resp;
    status = static_cast<int32_t>(URI(url, fBatchTable ? "POST" : "PUT", &resp, nullptr, &body).Lo);
    if (status == 200) {
      status = ReadBatchResults(resp, fBatchCount, Results);
      if (status == 200) {
        ok = true;
        // Rows whose command the server did not carry out are forgotten as well.
        if (TSQLRestCache* cache = CacheIfAny())
          for (const TBatchCached& c : fBatchCached) {
            const int32_t r = Results[static_cast<size_t>(c.Command)];
            // An add of ID 7 keeps its cached row when the result is 7; a 0, or the 200 filled in
            // for an ["OK"] answer, drops it. An update needs exactly 200.
            if (c.Add ? r != c.ID : r != 200) cache->NotifyDeletion(c.TableIndex, c.ID);
          }
        fBatchCached.clear();
      }
    }
  } catch (...) {
    BatchClose(true);
    throw;
  }
  // The batch is closed on failure too, so it cannot be sent a second time; the caller has to
  // build a new one.
  BatchClose(!ok);
  return status;
}

}  // namespace kor
