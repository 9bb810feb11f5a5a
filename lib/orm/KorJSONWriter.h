#pragma once
// TJSONWriter: result tables as JSON, in one of two layouts.
//
// Expanded: [{"Name1":value,"Name2":value},{...}] then LF: an array of one object per row.
// Non-expanded: {"fieldCount":N,"rowCount":M,"values":["Name1","Name2",v11,v12,v21,v22]} then LF:
// the column names followed by all values row after row; rowCount only when the producer knows it.
// A result without columns (or rows) is written by CancelAllVoid: "[]" and LF, or {"FieldCount":0}
// (capital F, no line feed), which readers do not take for a non-expanded header.
//
// The writer sets up the layout; the producers write the values (null, numbers unquoted, texts
// JSON-escaped between double quotes, binary values as WrBase64 with the marker).

#include <cstdint>
#include <vector>

#include "lib/orm/KorTextWriter.h"

namespace kor {

// A set of field indexes 0 to 63 (bit i = field i).
using TSQLFieldBits = uint64_t;

class TJSONWriter : public TTextWriter {
 public:
  // Over aStream with an 8192-byte buffer, or over an owned string stream with a 4096-byte buffer
  // when aStream is null.
  TJSONWriter(TStream* aStream, bool Expand, bool withID, TSQLFieldBits Fields);
  // The same over aStream with a buffer of aBufSize bytes (at least 256).
  TJSONWriter(TStream* aStream, bool Expand, bool withID, TSQLFieldBits Fields, int32_t aBufSize);

  // Expanded: writes nothing and turns each ColNames entry into its prefix form "Name": (quotes
  // and colon included). Non-expanded: writes the header {"fieldCount":N[,"rowCount":M],"values":[
  // and every name quoted and followed by ','; rowCount only for aKnownRowsCount above 0. Names are
  // JSON-escaped.
  void AddColumns(int32_t aKnownRowsCount = 0);
  // CancelAll, then "[]" LF (expanded) or {"FieldCount":0} (non-expanded) straight to the stream.
  void CancelAllVoid();
  // Removes the first row of values after the non-expanded header of a TMemoryStream; does nothing
  // on other streams, in the expanded layout, before AddColumns, or when the row cannot be skipped.
  void TrimFirstRow();

  bool Expand() const { return fExpand; }
  bool WithID() const { return fWithID; }
  TSQLFieldBits Fields() const { return fFields; }
  int32_t FieldMax() const { return fFieldMax; }
  int64_t StartDataPosition() const { return fStartDataPosition; }

  // The column names; the caller fills them before AddColumns.
  std::vector<RawUTF8> ColNames;

 protected:
  bool fExpand;
  bool fWithID;
  TSQLFieldBits fFields;
  int32_t fFieldMax = 63;
  // Stream offset of the last byte of the non-expanded header; 0 until AddColumns wrote one.
  int64_t fStartDataPosition = 0;
};

}  // namespace kor
