#pragma once
// The one fixed password that guards the operator's settings actions (asked in a dialog, ignoring
// ASCII case) and the web interface's basic authorisation (compared exactly).

#include <string_view>

inline constexpr std::string_view kSettingsPassword = "quibfen";
