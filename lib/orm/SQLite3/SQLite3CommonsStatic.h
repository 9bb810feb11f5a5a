#pragma once
// SQLite3Commons, in-memory static tables: an engine that serves one table of a server's model
// without SQL database. TSQLRestServerStaticInMemory keeps the rows as record instances in one list
// in ascending ID order, answers the object requests and the few SELECT forms that
// TKorTableStatement parses, keeps one hashed index per unique field, and saves the rows in a JSON
// file or in a compact binary file (one LZ block). A server makes one with StaticDataCreate; the
// JSON and binary virtual tables keep one each (the external variant).
//
// Threads: every operation on the rows runs under the engine's storage lock (re-entrant); the
// owner's update events are called while it is held. Files are rewritten through a temporary file
// beside them and a rename, so a failed write leaves the old file.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/orm/KorObjectHash.h"
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"

namespace kor {

// The magic of the LZ block of a binary table file.
inline constexpr uint32_t StaticTableBinaryMagic = 0xA5ABA5A5;

using TSQLRecordList = std::vector<std::unique_ptr<TSQLRecord>>;

// The index of one unique field over an engine's rows.
class TListFieldHash : public TObjectHash {
 public:
  TListFieldHash(const TSQLRecordList* aValues, int32_t aField, const TSQLPropInfo* aProp, bool aCaseInsensitive)
      : fValues(aValues), fField(aField), fProp(aProp), fCaseInsensitive(aCaseInsensitive) {}
  int32_t FieldIndex() const { return fField; }
  const TSQLPropInfo* Field() const { return fProp; }
  bool CaseInsensitive() const { return fCaseInsensitive; }

 protected:
  uint32_t Hash(const plat::TObject* Item) override;
  bool Compare(const plat::TObject* Item1, const plat::TObject* Item2) override;
  const plat::TObject* Get(int32_t Index) override;
  int32_t Count() override;

 private:
  const TSQLRecordList* fValues;
  int32_t fField;
  const TSQLPropInfo* fProp;
  bool fCaseInsensitive;
};

// An engine whose rows are record instances.
class TSQLRestServerStaticRecordBased : public TSQLRestServerStatic {
 public:
  using TSQLRestServerStatic::TSQLRestServerStatic;
  // Takes Rec (Rec becomes null) and returns its new ID; leaves Rec with the caller and returns -1
  // when refused.
  virtual int32_t AddOne(std::unique_ptr<TSQLRecord>& Rec) = 0;
  // A copy of the row; null when absent.
  virtual std::unique_ptr<TSQLRecord> GetOne(int32_t aID) = 0;
  virtual bool UpdateOne(const TSQLRecord* Rec) = 0;
  // The row of that ID gets the values (one per field, in field order).
  virtual bool UpdateOne(int32_t ID, std::span<const TSQLVarData> Values);

  int32_t EngineAdd(TSQLRecordClass Table, const RawUTF8& SentData) override;
  bool EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) override;
};
QM_DECLARE_TYPEINFO(TSQLRestServerStaticRecordBased);

class TSQLRestServerStaticInMemory : public TSQLRestServerStaticRecordBased {
 public:
  // Raises EModelException "%s: %s virtual table can't be static" for a full-text or R-tree class.
  // Loads the file when it exists (a file that does not read leaves the table empty).
  TSQLRestServerStaticInMemory(TSQLRecordClass aClass, TSQLRestServer* aServer,
                               const std::string& aFileName = std::string(), bool aBinaryFile = false)
      : TSQLRestServerStaticInMemory(aClass, aServer, aFileName, aBinaryFile, "TSQLRestServerStaticInMemory") {}
  // Writes the file (UpdateFile); a failure is logged, since a destructor cannot pass it on.
  ~TSQLRestServerStaticInMemory() override;

  bool IsInMemory() const override { return true; }
  bool CommitShouldNotUpdateFile() const { return fCommitShouldNotUpdateFile; }
  void SetCommitShouldNotUpdateFile(bool Value) { fCommitShouldNotUpdateFile = Value; }
  bool ExpandedJSON() const { return fExpandedJSON; }
  void SetExpandedJSON(bool Value) { fExpandedJSON = Value; }
  void SetBinaryFile(bool Value) { fBinaryFile = Value; }

  // ---- files ---------------------------------------------------------------------------------------
  // Replaces the rows by those of a JSON result (expanded or not) with an ID column; rows out of
  // ID order are sorted; duplicate, zero or negative IDs, a unique value held twice, or no ID
  // column, load nothing.
  void LoadFromJSON(const RawUTF8& aJSON);
  void LoadFromJSON(char* JSONBuffer, size_t JSONBufferLen);
  void SaveToJSON(TStream& Stream, bool Expand);
  RawUTF8 SaveToJSON(bool Expand);
  // Replaces the rows by those of a binary image; False (rows untouched) for a missing or damaged
  // block, another engine class, table, field list or field types, or values that do not read.
  bool LoadFromBinary(TStream& Stream);
  // The bytes written.
  int64_t SaveToBinary(TStream& Stream);
  // When modified and a file name is set: rows are written to the file (JSON or binary) through a
  // temporary file and a rename; an empty table deletes the file. Raises plat::EFileError when the
  // file cannot be written (the old file stays, Modified stays True).
  void UpdateFile();

  // ---- rows ------------------------------------------------------------------------------------------
  int32_t Count() const { return static_cast<int32_t>(fValue.size()); }
  int32_t IDToIndex(int32_t ID) const;
  int32_t GetID(int32_t Index) const;
  // Raises EORMException "GetItem out of range".
  TSQLRecord* GetItem(int32_t Index) const;
  // Row instances in ID order (read under the storage lock).
  const TSQLRecordList& Items() const { return fValue; }
  // The scratch instance that holds a searched value.
  TSQLRecord* SearchRec() const { return fSearchRec.get(); }
  // The index of a unique field; null when the field has none.
  TListFieldHash* UniqueFieldHash(int32_t aFieldIndex) const;

  // Calls OnFind(row, index) for each row whose field equals the text, in row order: WhereField 0
  // is the ID, n is field n-1. FoundLimit 0 or less: no limit. The number of rows found.
  int32_t FindWhereEqual(int32_t WhereField, const RawUTF8& WhereValue,
                         const std::function<void(TSQLRecord* Row, int32_t Index)>& OnFind, int32_t FoundLimit = 0);
  // True when no unique value of Rec is held by a row other than the one at Index.
  bool UniqueFieldsAllow(const TSQLRecord* Rec, int32_t Index);

  // ---- record-based engine ---------------------------------------------------------------------------
  int32_t AddOne(std::unique_ptr<TSQLRecord>& Rec) override;
  std::unique_ptr<TSQLRecord> GetOne(int32_t aID) override;
  bool UpdateOne(const TSQLRecord* Rec) override;
  bool UpdateOne(int32_t ID, std::span<const TSQLVarData> Values) override;

  // ---- engine ----------------------------------------------------------------------------------------
  RawUTF8 EngineListJSON(const RawUTF8& SQL, bool ForceAJAX, int32_t* ResultCount = nullptr) override;
  bool EngineUpdate(TSQLRecordClass Table, int32_t ID, const RawUTF8& SentData) override;
  bool EngineDelete(TSQLRecordClass Table, int32_t ID) override;
  bool EngineDeleteWhere(TSQLRecordClass Table, const RawUTF8& SQLWhere, const std::vector<int32_t>& IDs) override;
  RawUTF8 EngineRetrieve(int32_t TableModelIndex, int32_t ID) override;
  bool EngineRetrieveBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                          TSQLRawBlob& BlobData) override;
  bool EngineUpdateBlob(TSQLRecordClass Table, int32_t aID, const TSQLPropInfo* BlobField,
                        const TSQLRawBlob& BlobData) override;
  bool EngineUpdateField(TSQLRecordClass Table, const RawUTF8& SetFieldName, const RawUTF8& SetValue,
                         const RawUTF8& WhereFieldName, const RawUTF8& WhereValue) override;
  using TSQLRestServerStatic::SearchField;
  // Returns the IDs of the found rows, True when there is one or more.
  bool SearchField(const RawUTF8& FieldName, const RawUTF8& FieldValue, std::vector<int32_t>& ResultID) override;
  // Also, for the descendants, "SELECT ... WHERE field=value" with at most "LIMIT 1".
  bool PrepareSQLForStatic(RawUTF8& SQL) override;
  // Drops every row (Modified when there were any).
  void DropValues();

 protected:
  // aEngineClassName: the class name that binary files carry (the file is read during construction,
  // before a descendant's part exists).
  TSQLRestServerStaticInMemory(TSQLRecordClass aClass, TSQLRestServer* aServer, const std::string& aFileName,
                               bool aBinaryFile, const char* aEngineClassName);
  // The rows as JSON (layout of the JSON file), the count written.
  int32_t WriteJSONValues(TStream& Stream, bool Expand, const RawUTF8& WhereValue, int32_t WhereField,
                          TSQLFieldBits Fields, bool WithID);
  void NotifyUpdate(TSQLEvent Event, int32_t aID);
  void InvalidateUniqueIndexes();
  // No two rows hold the same value of a unique field (files may have been edited by hand).
  bool UniqueValuesHold(const TSQLRecordList& Rows) const;
  // Replaces the row at Index by Rec after the unique check; False (Rec freed) when refused.
  bool ReplaceRow(int32_t Index, std::unique_ptr<TSQLRecord> Rec);

  TSQLRecordList fValue;
  bool fIDSorted = true;
  bool fCommitShouldNotUpdateFile = false;
  bool fExpandedJSON = false;
  std::unique_ptr<TSQLRecord> fSearchRec;
  RawUTF8 fBasicUpperSQLWhere;
  std::vector<std::unique_ptr<TListFieldHash>> fUniqueFields;
  RawUTF8 fEngineClassName;
};
QM_DECLARE_TYPEINFO(TSQLRestServerStaticInMemory);

// The engine behind a virtual table: a cache flush also flushes the owner's (the SQLite statement
// cache of the database that exposes the table).
class TSQLRestServerStaticInMemoryExternal : public TSQLRestServerStaticInMemory {
 public:
  TSQLRestServerStaticInMemoryExternal(TSQLRecordClass aClass, TSQLRestServer* aServer,
                                       const std::string& aFileName = std::string(), bool aBinaryFile = false)
      : TSQLRestServerStaticInMemory(aClass, aServer, aFileName, aBinaryFile, "TSQLRestServerStaticInMemoryExternal") {}
  void FlushInternalDBCache() override;
};
QM_DECLARE_TYPEINFO(TSQLRestServerStaticInMemoryExternal);

}  // namespace kor
