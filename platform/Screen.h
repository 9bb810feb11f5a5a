#pragma once
// The few things of the screen that headless code touches: the screen cursor shown while a long
// step runs, and the resource-string hook through which the platform's fixed operator texts
// (dialog titles, button captions, run-time error messages) pass, so that a translation
// component can put them into the operator's language. A window layer installs the cursor hook;
// without one the cursor is only remembered.

#include <string>
#include <string_view>

namespace plat {

using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crCross = -3;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crSizeWE = -9;
inline constexpr TCursor crHourGlass = -11;
inline constexpr TCursor crNo = -18;
inline constexpr TCursor crHandPoint = -21;

// Main thread only.
TCursor ScreenCursor();
void SetScreenCursor(TCursor Cursor);
// Called with every new cursor; nullptr removes it.
void SetScreenCursorHook(void (*Hook)(TCursor));

// A fixed text of the platform in the operator's language: the installed hook's answer, or the text
// itself without a hook. Any thread; the hook must be callable from any thread.
std::string LoadResString(std::string_view Text);
// Installs the hook (nullptr removes it).
void SetResStringHook(std::string (*Hook)(std::string_view));

}  // namespace plat
