#pragma once
// TKorTableStatement: the few SELECT forms that a table without an SQL engine answers itself: a
// field list or '*', one table, and at most one equality test, or the row count of the table.
//
//   SELECT * FROM People
//   SELECT Name,Age FROM People WHERE ID=12
//   SELECT Name FROM People WHERE Name='O''Brien'      (also :('O''Brien'): inline parameters)
//   SELECT COUNT(*) FROM People
//
// Anything else is rejected: WhereValue stays empty. Only blanks and ';' may follow the statement,
// so that a condition, an ORDER BY or a LIMIT the parser does not understand is never dropped.
// The parser raises nothing and keeps no state beyond its fields; any thread may use its own one.

#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorTypes.h"

namespace kor {

class TKorTableStatement : public plat::TObject {
 public:
  // The 0-based index of a field name, a negative number for a name that is not a field.
  using TFieldIndex = std::function<int(std::string_view FieldName)>;

  // Parses SQL (UTF-8; a zero byte ends it). SimpleFields is the selection of '*'.
  TKorTableStatement(std::string_view SQL, const TFieldIndex& GetFieldIndex, TSQLFieldBits SimpleFields);

  TSQLFieldBits Fields = 0;  // bit n: field n (0-based, ID excluded) is selected
  bool WithID = false;       // the record ID is selected
  RawUTF8 TableName;
  // -2 the row count of the table; -1 no WHERE clause; 0 WHERE on the ID; n >= 1 WHERE on field n-1.
  int32_t WhereField = 0;
  // The compared value: "*" without WHERE clause, "COUNT" for the row count; empty when the
  // statement was rejected.
  RawUTF8 WhereValue;
  int32_t WhereValueInteger = 0;  // WhereValue as an integer, 0 when it is not one
  // The value in the field's stored form; no caller passes storage properties, so it stays empty.
  RawUTF8 WhereValueSBF;
  TJSONWriter* Writer = nullptr;  // for the caller; the parser does not touch it
};
QM_DECLARE_TYPEINFO(TKorTableStatement);

}  // namespace kor
