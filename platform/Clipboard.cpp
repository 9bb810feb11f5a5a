#include "platform/Clipboard.h"

#include <mutex>

namespace plat {

namespace {
std::mutex g_mutex;
std::string g_text;
TClipboardHooks g_hooks;
}  // namespace

void SetClipboardText(std::string_view aText) {
  std::unique_lock lock(g_mutex);
  if (g_hooks.Set) {
    auto set = g_hooks.Set;
    lock.unlock();
    set(aText);
    return;
  }
  g_text.assign(aText);
}

std::string ClipboardText() {
  std::unique_lock lock(g_mutex);
  if (g_hooks.Get) {
    auto get = g_hooks.Get;
    lock.unlock();
    return get();
  }
  return g_text;
}

void SetClipboardHooks(TClipboardHooks aHooks) {
  std::lock_guard lock(g_mutex);
  g_hooks = aHooks;
}

}  // namespace plat
