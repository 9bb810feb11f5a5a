#pragma once
// The styles the program carries, by the names the settings give them ("Program settings" Theme):
// "Windows", the plain style the program starts in (Qt's Fusion look; never a custom style), and
// "Slate Classico", the custom style that a setting may choose: slate-grey colours for every
// window, and a tab background of its own, which the battery and string tabs take under their tab
// hooks. Names compare without regard to case. Applying a style sets the application's style and
// its palette, and the form kit's custom-style flag (platform/Controls.h) that the forms read.
//
// GUI thread only, after the QApplication exists.

#include <string>

namespace plat::qt {

inline constexpr const char* kSlateClassicoStyleName = "Slate Classico";

// Makes the named style the application's when the program carries it and returns true; a name it
// does not carry changes nothing and returns false.
bool TrySetStyle(const std::string& aName);
// The name of the style applied last ("Windows" before any).
std::string ActiveStyleName();

}  // namespace plat::qt
