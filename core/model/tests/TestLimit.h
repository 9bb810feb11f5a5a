#pragma once
// A limit for a test's model, made by the gate as every road's limit is: qmtest::Limit(v) becomes a
// limit of whichever kind the field it is handed to takes, checked against that kind's range (a
// value outside it raises EAlarmSettings, as it would on every road). A negative value is read as
// the grid's column of its kind reads it: -1 "not set" for a cell's voltage and ohmic limits, a
// current by its magnitude and held negative (a discharge); no other kind takes one.

#include <string>
#include <type_traits>

#include "core/files/QMDataGrid.h"
#include "core/model/LimitGate.h"
#include "platform/Format.h"

namespace qmtest {

class Limit {
 public:
  explicit Limit(double aValue) : fValue(aValue) {}

  template <class Kind>
  operator TLimit<Kind>() const {  // NOLINT(google-explicit-constructor): a test's limit of any kind
    if (fValue >= 0) return TLimitGate::Require(TLimitRangeTable::Of<Kind>(), fValue, "test limit");
    const std::string text = plat::Format("%.17g", fValue);
    if constexpr (std::is_same_v<Kind, limitkind::Voltage>) return GridLimit(limitcol::HV, 0, text);
    if constexpr (std::is_same_v<Kind, limitkind::Ohmic>) return GridLimit(limitcol::HZ, 0, text);
    if constexpr (std::is_same_v<Kind, limitkind::Current>) return GridLimit(limitcol::HC, 0, text);
    throw EAlarmSettings("test limit " + text + ": no limit of this kind is negative");
  }

 private:
  double fValue;
};

}  // namespace qmtest
