#pragma once
// What a client asks of the alarm list, as the web interface's filter parser reads it and the event
// store answers it: the conditions of its filter, its order and its page (TQueryArgs), or the
// acknowledgements of an acknowledge body (TUpdateArgs). They travel as fields, never as SQL: the
// store alone makes the statements from them (store/uAlarmQuery.h), with every value bound. An object
// belongs to the request that built it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"

// A value of a condition: a text the client sent (bound as text, so the column's affinity and
// collation compare it as a plain query does), a number the client wrote into an "in" list, or
// an instant (UTC) that a time column is compared with.
struct TQueryValue {
  enum TKind : uint8_t { qvText, qvInteger, qvReal, qvInstant };
  TKind Kind = qvText;
  std::string Text;
  int64_t Integer = 0;
  double Real = 0;
  TDateTime Instant;

  static TQueryValue OfText(std::string aText) {
    TQueryValue v;
    v.Text = std::move(aText);
    return v;
  }
  static TQueryValue OfInteger(int64_t aValue) {
    TQueryValue v;
    v.Kind = qvInteger;
    v.Integer = aValue;
    return v;
  }
  static TQueryValue OfReal(double aValue) {
    TQueryValue v;
    v.Kind = qvReal;
    v.Real = aValue;
    return v;
  }
  // Whole seconds count: a stored time names its second.
  static TQueryValue OfInstant(TDateTime aUtc) {
    TQueryValue v;
    v.Kind = qvInstant;
    v.Instant = aUtc;
    return v;
  }
};

// One condition of a filter: a column of the alarm record, an operator, and its value (several for
// qoIn). Every condition of a filter must hold.
struct TQueryCondition {
  enum TOperator : uint8_t { qoGreater, qoLess, qoEqual, qoAtLeast, qoAtMost, qoLike, qoIn };
  std::string Column;
  TOperator Operator = qoEqual;
  std::vector<TQueryValue> Values;
};

// One key of an order; the rows of equal keys follow in ID order, in the direction of the last key.
struct TQueryOrder {
  std::string Column;
  bool Descending = false;
};

class TQueryArgs {
 public:
  std::vector<TQueryCondition> Filter;
  std::vector<TQueryOrder> Order;
  // The first row of the page (0 up) and the most rows it holds (0: every row from Start on).
  int64_t Start = 0;
  int64_t Limit = 0;
};

// One acknowledgement: the alarm row of that ID is acknowledged, or no longer.
struct TAcknowledgement {
  int64_t ID = 0;
  bool Acknowledged = true;
};

class TUpdateArgs {
 public:
  // The rows the acknowledgements are expected to change (one each).
  int32_t ExpectedRowCount = 0;
  std::vector<TAcknowledgement> Acknowledgements;
};
