#pragma once
// SQLite3Commons, the JSON result table and the SQL builders. TSQLTableJSON reads a query result in
// either JSON result layout (expanded: an array of objects; non-expanded: one object with
// fieldCount, an optional rowCount and one flat values array) and points its cells into a private
// copy of the text, unescaped and zero-terminated in place, so a result of any size costs one copy
// and one array of pointers. TJSONObjectDecoder turns one JSON object into the column list and
// values of an INSERT or the assignments of an UPDATE, the values written as inline parameters
// ":(value):"; property names reach the SQL only after they were checked against the record class.
//
// Threads: a table and a decoder each belong to one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/SQLite3/SQLite3CommonsTable.h"

namespace kor {

class TSQLTableJSON : public TSQLTable {
 public:
  // Keeps a private copy of JSON and parses it. A text in neither layout gives a table without
  // fields and rows.
  TSQLTableJSON(const TClasses& Tables, const RawUTF8& SQL, const RawUTF8& JSON);
  // Parses the caller's buffer in place, reading no byte at or beyond JSONBuffer + JSONBufferLen;
  // the buffer is changed and must outlive the table.
  TSQLTableJSON(const TClasses& Tables, const RawUTF8& SQL, char* JSONBuffer, size_t JSONBufferLen);

  // Refreshes from a newer text: True at once for the same text (Refreshed untouched), False for a
  // changed text that does not parse (the previous text and grid stay as they were), else True
  // with Refreshed set; a hidden ID column stays hidden and a sorted table is sorted again
  // (PCurrentRow follows its row).
  bool UpdateFrom(const RawUTF8& aJSON, bool& Refreshed, int32_t* PCurrentRow = nullptr);

 protected:
  // Parses Buffer[0..BufferLen) in place and points the grid at it; False when it does not parse.
  bool ParseAndConvert(char* Buffer, size_t BufferLen);
  // Copies the text into fPrivateCopy unless its CRC-32 equals the one held; True when copied.
  bool PrivateCopyChanged(const char* P, size_t Len);

  // The text and a closing zero; a vector so that moving it never moves the bytes the cells point at.
  std::vector<char> fPrivateCopy;
  std::vector<char*> fJSONResults;
  uint32_t fPrivateCopyHash = 0;
};
QM_DECLARE_TYPEINFO(TSQLTableJSON);

// How the decoder writes values: quoted for SQL and marked as inline parameters, quoted for SQL
// only, or raw as bound parameters take them.
enum TJSONObjectDecoderParams : uint8_t { pInlined, pQuoted, pNonQuoted };

struct TJSONObjectDecoder {
  static constexpr int32_t MaxFields = 64;
  RawUTF8 FieldNames[MaxFields];
  RawUTF8 FieldValues[MaxFields];
  uint64_t FieldNull = 0;
  int32_t FieldCount = 0;
  int32_t FieldLen = 0;
  bool InlinedParams = false;
  const RawUTF8* DecodedFieldNames = nullptr;

  // Decodes one JSON object at P (changed in place), or with Fields a run of one value per name.
  // Every property name must be ID, RowID or a field of aTable; with Fields, the names are those of
  // the list (checked against aTable when given). A value must be a string, a nested array or
  // object, or a complete number, true, false or null. Raises EParsingException otherwise, for
  // RowID with Fields, and for too many fields.
  void Decode(char*& P, const std::vector<RawUTF8>* Fields, TJSONObjectDecoderParams Params, int32_t RowID,
              bool ReplaceRowIDWithID, TSQLRecordClass aTable);
  // The same on a private copy of JSON (leading blanks, '[' and '{' skipped).
  void Decode(const RawUTF8& JSON, const std::vector<RawUTF8>* Fields, TJSONObjectDecoderParams Params,
              int32_t RowID, bool ReplaceRowIDWithID, TSQLRecordClass aTable);
  // After the table name of an INSERT, or after SET of an UPDATE; empty without fields.
  RawUTF8 EncodeAsSQL(bool Update) const;
  // A whole statement with "?" parameters; empty without fields.
  RawUTF8 EncodeAsSQLPrepared(const RawUTF8& TableName, bool Update) const;
  void AssignFieldNamesTo(std::vector<RawUTF8>& Fields) const;
  bool SameFieldNames(const std::vector<RawUTF8>& Fields) const;

 private:
  // aText: the value goes into a text column, so it is the text it is: a leading binary or date
  // marker is kept, and such an inlined value is written in double quotes, which the inlined-value
  // reader never decodes.
  void GetSQLValue(char*& P, int32_t Index, TJSONObjectDecoderParams Params, char& EndOfObject, bool aText);
};

// Decodes one JSON object (pInlined when InlinedParams, else pQuoted) into an INSERT or UPDATE
// fragment; property names checked against aTable.
RawUTF8 GetJSONObjectAsSQL(const RawUTF8& JSON, bool Update, bool InlinedParams, TSQLRecordClass aTable,
                           int32_t RowID = 0, bool ReplaceRowIDWithID = false);
RawUTF8 GetJSONObjectAsSQL(char*& P, const std::vector<RawUTF8>* Fields, bool Update, bool InlinedParams,
                           TSQLRecordClass aTable, int32_t RowID = 0, bool ReplaceRowIDWithID = false);

// SELECT over one or several record classes; "*" lists every simple field with the table names.
// Raises EModelException "SQLFromSelectWhere" for no or more than 32 classes, and "SQLFromSelectWhere:
// not in Model: %s" for a class that is not a record class.
RawUTF8 SQLFromSelectWhere(const TClasses& Tables, const RawUTF8& SQLSelect, const RawUTF8& SQLWhere);

// ---- JSON scanning ----------------------------------------------------------------------------------
// These work on zero-terminated texts.

// After leading blanks, the text starts with {"fieldCount":.
bool IsNotExpandedBuffer(const char* P);
// Skips blanks, then moves P past Literal when it follows exactly; False (P unchanged) otherwise.
bool SkipBlanksAndMatch(const char*& P, const char* Literal);
// Skips blanks and reads decimal digits (0 without any).
uint32_t GetCardinalAfterBlanks(const char*& P);
// P before a property name: moves past its colon; False when there is none.
bool JSONSkipPropName(const char*& P);
// P before a value: moves past the value and its separator; False when the value is malformed.
bool JSONSkipPropValue(const char*& P);
// P at or before a '{': moves after the matching '}'; False when the object does not end.
bool JSONSkipObject(const char*& P);
// The number of name/value pairs of the object at or after P; 0 when malformed.
int32_t JSONCountProps(const char* P);
// The next object of a JSON array at P, as text; P moves past the separator after it (null when
// none follows). With ID given, a first property named ID or RowID (any case) is read into it and
// left out of the text ("{}" for an object holding only its ID). Empty (P null) for no object.
RawUTF8 JSONGetObject(char*& P, int32_t* ID, char& EndOfObject);

}  // namespace kor
