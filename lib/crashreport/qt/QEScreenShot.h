#pragma once
// Screenshots for the crash reporter, read straight from the X server over a connection of their
// own: the calling thread does all the work, so a report made while the GUI thread is stuck or has
// faulted still gets its picture. The whole screen (the root window, which spans every monitor)
// or only this program's windows, with the mouse cursor drawn in.
//
// Any thread; nothing shared, no lock.

#include <memory>

#include "lib/crashreport/qixNVBitmap.h"

namespace qix::qt {

// appOnly: the box around this process's viewable top-level windows (known by _NET_WM_PID), where
// every part that is not one of them, or that another viewable window above covers, is white.
// nullptr without a display, without a window of ours (appOnly), or when the server refuses.
// `display` names the X display; nullptr takes $DISPLAY.
std::shared_ptr<INVBitmap> TakeXcbScreenShot(bool appOnly, const char* display = nullptr);

}  // namespace qix::qt
