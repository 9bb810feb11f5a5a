#pragma once
// The SQL pieces that the web interface's filter parser builds and the event store runs: a WHERE
// text with '?' placeholders and their values, an ORDER BY and a LIMIT text (TQueryArgs), or
// complete UPDATE statements (TUpdateArgs). Values always travel as bound arguments, never inside
// the text. An object belongs to the request that built it.

#include <cstdint>
#include <string>

#include "platform/rtl/Classes.h"

class TQueryArgs {
 public:
  // Never empty: "1=1" when there is no filter.
  std::string WhereSQL = "1=1";
  // "ORDER BY ..." or empty.
  std::string OrderBySQL;
  // "LIMIT n" with " OFFSET m", literal numbers, or empty.
  std::string LimitSQL;
  // One text per '?' of WhereSQL, in placeholder order.
  plat::TStringList Args;

  // WhereSQL, a blank and OrderBySQL; with aLimit, a further blank and LimitSQL.
  std::string GetSQL(bool aLimit) const {
    std::string sql = WhereSQL + " " + OrderBySQL;
    if (aLimit) sql += " " + LimitSQL;
    return sql;
  }
};

class TUpdateArgs {
 public:
  // The rows each statement is expected to change.
  int32_t ExpectedRowCount = 0;
  // Complete statements, run in list order.
  plat::TStringList SQL;
  // Argument values of the statements' '?' placeholders, as texts.
  plat::TStringList Args;
};
