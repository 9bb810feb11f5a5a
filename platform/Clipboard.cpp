/*
 * Passes clipboard text through whichever hook is set, or else keeps it in g_text, which a hooked
 * write leaves unchanged.
 */
#include "platform/Clipboard.h"

#include <mutex>

namespace plat {

namespace {
std::mutex g_clipboardMutex;
std::string g_text;
TClipboardHooks g_hooks;
}  // namespace

void SetClipboardText(std::string_view aText) {
  std::unique_lock lock(g_clipboardMutex);
  if (g_hooks.Set) {
    auto set = g_hooks.Set;
    // The mutex isn't recursive, so a hook calling back into these functions would deadlock if it
    // were still held.
    lock.unlock();
    set(aText);
    return;
  }
  g_text.assign(aText);
}

std::string ClipboardText() {
  std::unique_lock lock(g_clipboardMutex);
  if (g_hooks.Get) {
    auto get = g_hooks.Get;
    lock.unlock();
    return get();
  }
  return g_text;
}

void SetClipboardHooks(TClipboardHooks aHooks) {
  std::lock_guard lock(g_clipboardMutex);
  g_hooks = aHooks;
}

}  // namespace plat
