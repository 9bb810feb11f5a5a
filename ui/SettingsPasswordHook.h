#pragma once
// How the grid editor asks for the settings password: the process-wide password dialog, reached
// through a hook so that the editor does not depend on that dialog's unit. The hook gets the
// caption to show and answers whether a valid password was given. Unset, editing is allowed.
// Main thread.

#include <functional>
#include <string>

using TSettingsPasswordCheck = std::function<bool(const std::string& aCaption)>;

// Installs the check (an empty function restores the default: allowed).
void SetSettingsPasswordCheck(TSettingsPasswordCheck aCheck);
// Asks for the password under aCaption.
bool CheckSettingsPassword(const std::string& aCaption);
