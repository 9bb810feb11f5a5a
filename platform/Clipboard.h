#pragma once
// The system clipboard as far as headless code uses it: a text put there for the operator to paste
// elsewhere. The window layer installs the real clipboard; without it the text is only kept here, so
// that a run without a display (and its tests) can read back what was copied. Main thread.

#include <string>
#include <string_view>

namespace plat {

void SetClipboardText(std::string_view aText);
std::string ClipboardText();

struct TClipboardHooks {
  void (*Set)(std::string_view aText) = nullptr;
  std::string (*Get)() = nullptr;
};
// Installs the hooks (both null: the kept text again).
void SetClipboardHooks(TClipboardHooks aHooks);

}  // namespace plat
