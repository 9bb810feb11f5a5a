#pragma once
// A limit for a test's model, made by the gate as every road's limit is (a plain number does not
// build into the model). The range is wide enough for any value a test needs; a negative value is
// read as the discharge current's limit is, by its magnitude and held negative.

#include <string>

#include "core/model/LimitGate.h"
#include "platform/Format.h"

namespace qmtest {

inline TLimit Limit(double aValue) {
  static constexpr TLimitRange kTestRange{0, 1e6, 6};
  std::string refusal;
  const auto limit = TLimitGate::Read(kTestRange, plat::Format("%.17g", aValue), "test limit", refusal,
                                      {false, aValue < 0});
  if (!limit) throw EAlarmSettings(refusal);
  return *limit;
}

}  // namespace qmtest
