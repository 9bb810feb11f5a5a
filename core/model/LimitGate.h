#pragma once
// The gate of the alarm limits: the one reader of a limit's text and the one check of a number
// against its range (TLimitRange, the table in AlarmSettings.h). It alone makes a TLimit, and the
// model's limit fields and the configuration grid's limit cells take nothing else, so whichever road
// brings a limit (a file, a request, a form, autoset, the editor) hands its text or its number to
// this gate, and a road around it does not build. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/Limit.h"
#include "core/model/AlarmSettings.h"

// How a text is read beyond its range: where -1 means "not set" as 0 does (a cell's voltage and
// ohmic limits), and where the magnitude is checked and the limit held negative (the discharge
// current, HC).
struct TLimitForm {
  bool minusOneNotSet = false;
  bool negativeMagnitude = false;
};

class TLimitGate {
 public:
  // The one reader of a limit's text. Blanks and control characters at both ends are no part of it
  // (a cell written "13.800" and a vertical tab holds 13.8, for every reader); what is left is empty
  // ("not set"), or a decimal number with '.' ("-1" where aForm says so) within aRange, or 0. Any
  // other text (letters, hexadecimal, "inf", "nan", a number beyond a double, a NUL inside, bytes
  // that are no characters) is no limit: nullopt, and aRefusal says why, aField named first ("HV of
  // row 8 \"13.8abc\" is not a number.").
  static std::optional<TLimit> Read(const TLimitRange& aRange, std::string_view aText, std::string_view aField,
                                    std::string& aRefusal, TLimitForm aForm = {});
  // A number that a road holds already (a form's field, a request's number): the limit, or nullopt
  // and why (TLimitRange::Refusal).
  static std::optional<TLimit> Take(const TLimitRange& aRange, double aValue, std::string_view aField,
                                    std::string& aRefusal);
  // The same, raising EAlarmSettings with the refusal.
  static TLimit Require(const TLimitRange& aRange, double aValue, std::string_view aField);
};
