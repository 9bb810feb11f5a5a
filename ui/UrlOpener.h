#pragma once
// Opening a web address in the operator's browser (the help links of the windows). The Qt interface
// installs the opener; tests install a recorder; without one the address is only logged
// ("Cannot open %s"). Main thread.

#include <functional>
#include <string>

using TUrlOpener = std::function<bool(const std::string& aUrl)>;

// Installs the opener (an empty function restores the default); returns the previous one.
TUrlOpener SetUrlOpener(TUrlOpener aOpener);
// True when the opener took the address.
bool OpenUrl(const std::string& aUrl);
