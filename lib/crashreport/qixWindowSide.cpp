#include "lib/crashreport/qixWindowSide.h"

#include <atomic>

#include "lib/crashreport/qixNVAssistant.h"
#include "lib/crashreport/qixStrings.h"

namespace qix {

bool IQEWindowSide::CopyTextToClipboard(const std::u16string&) { return false; }
bool IQEWindowSide::PresentException(const std::shared_ptr<IQEException>&) { return false; }
std::shared_ptr<IProgressAlert> IQEWindowSide::CreateProgressAlert(const std::u16string&, uintptr_t,
                                                                   const std::u16string&) {
  return nullptr;
}
std::shared_ptr<INVBitmap> IQEWindowSide::TakeScreenShot(bool) { return nullptr; }
std::shared_ptr<INVAssistant> IQEWindowSide::GetAssistant(uintptr_t module, const std::u16string& title,
                                                          const std::vector<std::u16string>& forms,
                                                          const std::shared_ptr<IQEException>& exception) {
  // Forms need a kit that shows them; without one there are no assistants.
  return FormKit() ? BuildAssistant(module, title, forms, exception) : nullptr;
}
bool IQEWindowSide::PostDialogMessage(const IQEException*, uint32_t, uint64_t, int64_t) { return false; }
bool IQEWindowSide::SendDialogMessage(const IQEException*, uint32_t, uint64_t, int64_t) { return false; }
std::u16string IQEWindowSide::AskSaveFileName(const std::u16string&, const std::u16string&, const std::u16string&) {
  return {};
}
bool IQEWindowSide::PrintText(const std::u16string&, const std::u16string&) { return false; }
bool IQEWindowSide::GetScreenMode(int&, int&, int&) { return false; }
bool IQEWindowSide::OpenUrl(const std::u16string&) { return false; }

int IQEWindowSide::MessageBox(const std::u16string& text, const std::u16string& caption, plat::TMsgDlgType type,
                              unsigned buttons) {
  return plat::Dialogs().MessageDlg(WideToUtf8(text), type, buttons, WideToUtf8(caption));
}

void IQEWindowSide::MainThreadWait(const std::function<bool(int)>& waitStep) {
  while (!waitStep(100)) {
  }
}

void IQEWindowSide::CancelMode() {}
void IQEWindowSide::SetWindowTopmost(uintptr_t, bool) {}
bool IQEWindowSide::IsWindowTopmost(uintptr_t) { return false; }

namespace {
IQEWindowSide g_headless;
std::atomic<IQEWindowSide*> g_side{nullptr};
}  // namespace

IQEWindowSide& WindowSide() {
  IQEWindowSide* side = g_side.load();
  return side ? *side : g_headless;
}

void SetWindowSide(IQEWindowSide* side) { g_side.store(side); }

bool WindowSideInstalled() { return g_side.load() != nullptr; }

}  // namespace qix
