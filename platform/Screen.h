#pragma once
// The few things of the screen that headless code touches: the screen cursor shown while a long
// step runs, and the resource-string hook through which the platform's fixed operator texts
// (dialog titles, button captions, run-time error messages) pass, so that a translation
// component can put them into the operator's language, and the size of the screen and of its
// monitors. A window layer installs the cursor and monitor hooks; without them the cursor is only
// remembered and the screen is one monitor of 1024 x 768.

#include <string>
#include <string_view>

#include "platform/Graphics.h"

namespace plat {

using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crCross = -3;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crSizeWE = -9;
inline constexpr TCursor crHourGlass = -11;
inline constexpr TCursor crNo = -18;
inline constexpr TCursor crHelp = -20;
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

// The primary screen, and the monitor nearest a window's rectangle, in screen pixels. Main thread.
TRect ScreenRect();
TRect MonitorRectNear(const TRect& aWindow);
// The hook answers for a window rectangle, or for the primary screen when given nullptr; nullptr
// removes it.
void SetMonitorHook(TRect (*Hook)(const TRect* aWindow));
// The monitor of the active form (the program's window that has the keyboard), or the primary
// screen when no form is active. Main thread. Its hook: nullptr removes it (the primary screen).
TRect ActiveMonitorRect();
void SetActiveMonitorHook(TRect (*Hook)());

}  // namespace plat
