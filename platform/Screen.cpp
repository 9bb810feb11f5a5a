/*
 * Each query asks its installed function pointer and, when there is none, gives a built-in answer:
 * the text itself, or one fixed rectangle. The cursor works the other way round: it is stored here
 * first and then passed on to its hook.
 */
#include "platform/Screen.h"

#include <atomic>

namespace plat {

namespace {
TCursor g_cursor = crDefault;
void (*g_cursorHook)(TCursor) = nullptr;
std::atomic<std::string (*)(std::string_view)> g_resHook{nullptr};
TRect (*g_monitorHook)(const TRect*) = nullptr;
TRect (*g_activeMonitorHook)() = nullptr;
constexpr TRect kHeadlessScreen{0, 0, 1024, 768};
}  // namespace

TCursor ScreenCursor() { return g_cursor; }

void SetScreenCursor(TCursor Cursor) {
  g_cursor = Cursor;
  if (g_cursorHook) g_cursorHook(Cursor);
}

void SetScreenCursorHook(void (*Hook)(TCursor)) { g_cursorHook = Hook; }

std::string LoadResString(std::string_view Text) {
  // The pointer is read once into a local, so that a removal on another thread cannot make it null
  // between the test and the call.
  auto hook = g_resHook.load(std::memory_order_acquire);
  return hook ? hook(Text) : std::string(Text);
}

void SetResStringHook(std::string (*Hook)(std::string_view)) { g_resHook.store(Hook, std::memory_order_release); }

TRect ScreenRect() { return g_monitorHook ? g_monitorHook(nullptr) : kHeadlessScreen; }

TRect MonitorRectNear(const TRect& aWindow) { return g_monitorHook ? g_monitorHook(&aWindow) : kHeadlessScreen; }

void SetMonitorHook(TRect (*Hook)(const TRect*)) { g_monitorHook = Hook; }

TRect ActiveMonitorRect() { return g_activeMonitorHook ? g_activeMonitorHook() : ScreenRect(); }

void SetActiveMonitorHook(TRect (*Hook)()) { g_activeMonitorHook = Hook; }

}  // namespace plat
