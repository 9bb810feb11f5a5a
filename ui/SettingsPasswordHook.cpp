/*
 * Keeps the check in a function-local static, so it is constructed before its first use.
 */
#include "ui/SettingsPasswordHook.h"

namespace {
TSettingsPasswordCheck& Check() {
  static TSettingsPasswordCheck check;
  return check;
}
}  // namespace

void SetSettingsPasswordCheck(TSettingsPasswordCheck aCheck) { Check() = std::move(aCheck); }

bool CheckSettingsPassword(const std::string& aCaption) { return Check() ? Check()(aCaption) : true; }
