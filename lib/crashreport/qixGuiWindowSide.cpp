#include "lib/crashreport/qixGuiWindowSide.h"

#include "lib/crashreport/qixExceptBox.h"
#include "lib/crashreport/qixReport.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"

namespace qix {

bool TQEGuiWindowSide::OnGuiThread() {
  auto sink = plat::MainWindow();
  return sink && sink->IsReceiverThread();
}

bool TQEGuiWindowSide::RunOnGui(const std::function<void()>& gui) {
  if (OnGuiThread()) {
    gui();
    return true;
  }
  try {
    plat::RunOnMainThread(gui);
    return true;
  } catch (const plat::MainThreadCallFailed&) {
    return false;
  }
}

namespace {
// A slot's call on the GUI thread; an exception of the window code or a call that cannot run
// gives the headless answer, since the reporter must go on whatever the windows do.
template <class R, class Gui, class Headless>
R Routed(Gui&& gui, Headless&& headless) {
  try {
    R result{};
    auto sink = plat::MainWindow();
    if (sink && sink->IsReceiverThread()) return gui();
    plat::RunOnMainThread([&] { result = gui(); });
    return result;
  } catch (...) {
    return headless();
  }
}
}  // namespace

bool TQEGuiWindowSide::CopyTextToClipboard(const std::u16string& text) {
  return Routed<bool>([&] { return DoCopyTextToClipboard(text); }, [] { return false; });
}

bool TQEGuiWindowSide::PresentException(const std::shared_ptr<IQEException>& exception) {
  if (!exception || exception->GetExceptType() == etFrozen) return false;
  // A main thread that crashed and does not wait in its loop serves no windows.
  if (exception->GetCrashedThreadId() == MainThreadId() && !MainThreadWaiting()) return false;
  auto sink = plat::MainWindow();
  if (sink && sink->IsReceiverThread())
    return Routed<bool>([&] { return DoPresentException(exception); }, [] { return false; });
  if (!sink) return false;
  bool shown = false;
  try {
    plat::RunOnMainThread(*sink, [&] { shown = DoPresentException(exception); }, plat::CurrentCallStopToken(),
                          PresentTakeUpLimit());
  } catch (const plat::MainThreadCallNotTakenUp&) {
    throw EGuiNotAnswering("the window did not take up the exception box within " +
                           std::to_string(PresentTakeUpLimit().count() / 1000) + " s");
  } catch (...) {
    return false;
  }
  return shown;
}

std::shared_ptr<IProgressAlert> TQEGuiWindowSide::CreateProgressAlert(const std::u16string& title,
                                                                      uintptr_t bitmapModule,
                                                                      const std::u16string& bitmapName) {
  // The object itself may be made on any thread; its window appears on the GUI thread.
  try {
    return DoCreateProgressAlert(title, bitmapModule, bitmapName);
  } catch (...) {
    return nullptr;
  }
}

bool TQEGuiWindowSide::PostDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam,
                                         int64_t lParam) {
  // Posted also on the GUI thread: the report's change event may fire while that thread is inside
  // the report, and the dialog must not read it back there.
  return plat::QueueToMainThread([this, exception, message, wParam, lParam] {
    // A side removed meanwhile (the program ends) is gone: the call is dropped.
    if (&WindowSide() == this) DoDialogMessage(exception, message, wParam, lParam);
  });
}

bool TQEGuiWindowSide::SendDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam,
                                         int64_t lParam) {
  return Routed<bool>([&] { return DoDialogMessage(exception, message, wParam, lParam); }, [] { return false; });
}

std::u16string TQEGuiWindowSide::AskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                                 const std::u16string& fileName) {
  return Routed<std::u16string>([&] { return DoAskSaveFileName(title, folder, fileName); },
                                [] { return std::u16string(); });
}

bool TQEGuiWindowSide::PrintText(const std::u16string& jobName, const std::u16string& text) {
  return Routed<bool>([&] { return DoPrintText(jobName, text); }, [] { return false; });
}

void TQEGuiWindowSide::CacheScreenMode(int width, int height, int bitsPerPixel) {
  std::lock_guard lock(screenLock_);
  screenKnown_ = true;
  screenWidth_ = width;
  screenHeight_ = height;
  screenBits_ = bitsPerPixel;
}

bool TQEGuiWindowSide::GetScreenMode(int& width, int& height, int& bitsPerPixel) {
  if (OnGuiThread()) {
    int w = 0, h = 0, b = 0;
    bool ok = false;
    try {
      ok = DoGetScreenMode(w, h, b);
    } catch (...) {
    }
    if (ok) CacheScreenMode(w, h, b);
  }
  // Other threads read what the GUI thread saw: a crashed or frozen GUI thread cannot answer.
  std::lock_guard lock(screenLock_);
  if (!screenKnown_) return false;
  width = screenWidth_;
  height = screenHeight_;
  bitsPerPixel = screenBits_;
  return true;
}

bool TQEGuiWindowSide::OpenUrl(const std::u16string& url) {
  // Queued: the mail program starts while the sending thread goes on.
  return plat::QueueToMainThread([this, url] {
    if (&WindowSide() == this) DoOpenUrl(url);
  });
}

int TQEGuiWindowSide::MessageBox(const std::u16string& text, const std::u16string& caption, plat::TMsgDlgType type,
                                 unsigned buttons) {
  return Routed<int>([&] { return DoMessageBox(text, caption, type, buttons); },
                     [&] { return IQEWindowSide::MessageBox(text, caption, type, buttons); });
}

void TQEGuiWindowSide::MainThreadWait(const std::function<bool(int timeoutMs)>& waitStep) {
  if (!OnGuiThread()) {
    IQEWindowSide::MainThreadWait(waitStep);
    return;
  }
  ++waitDepth_;
  try {
    DoMainThreadWait(waitStep);
  } catch (...) {
    // The wait must end only when the request is done: its data live on this thread's stack.
    while (!waitStep(100)) {
    }
  }
  --waitDepth_;
}

void TQEGuiWindowSide::CancelMode() {
  if (!OnGuiThread()) return;
  try {
    DoCancelMode();
  } catch (...) {
  }
}

void TQEGuiWindowSide::SetWindowTopmost(uintptr_t window, bool topmost) {
  Routed<bool>([&] {
    DoSetWindowTopmost(window, topmost);
    return true;
  }, [] { return false; });
}

bool TQEGuiWindowSide::IsWindowTopmost(uintptr_t window) {
  return Routed<bool>([&] { return DoIsWindowTopmost(window); }, [] { return false; });
}

// ---- Headless answers -----------------------------------------------------------------------------

bool TQEGuiWindowSide::DoCopyTextToClipboard(const std::u16string& text) {
  return IQEWindowSide::CopyTextToClipboard(text);
}
bool TQEGuiWindowSide::DoPresentException(const std::shared_ptr<IQEException>& exception) {
  return IQEWindowSide::PresentException(exception);
}
std::shared_ptr<IProgressAlert> TQEGuiWindowSide::DoCreateProgressAlert(const std::u16string& title,
                                                                        uintptr_t bitmapModule,
                                                                        const std::u16string& bitmapName) {
  return IQEWindowSide::CreateProgressAlert(title, bitmapModule, bitmapName);
}
bool TQEGuiWindowSide::DoDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam,
                                       int64_t lParam) {
  TExceptionBox* box = TExceptionBox::Find(exception);
  return box && box->BoxMessage(message, wParam, lParam);
}
std::u16string TQEGuiWindowSide::DoAskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                                   const std::u16string& fileName) {
  return IQEWindowSide::AskSaveFileName(title, folder, fileName);
}
bool TQEGuiWindowSide::DoPrintText(const std::u16string& jobName, const std::u16string& text) {
  return IQEWindowSide::PrintText(jobName, text);
}
bool TQEGuiWindowSide::DoGetScreenMode(int& width, int& height, int& bitsPerPixel) {
  return IQEWindowSide::GetScreenMode(width, height, bitsPerPixel);
}
bool TQEGuiWindowSide::DoOpenUrl(const std::u16string& url) { return IQEWindowSide::OpenUrl(url); }
int TQEGuiWindowSide::DoMessageBox(const std::u16string& text, const std::u16string& caption, plat::TMsgDlgType type,
                                   unsigned buttons) {
  return IQEWindowSide::MessageBox(text, caption, type, buttons);
}
void TQEGuiWindowSide::DoMainThreadWait(const std::function<bool(int timeoutMs)>& waitStep) {
  IQEWindowSide::MainThreadWait(waitStep);
}
void TQEGuiWindowSide::DoCancelMode() {}
void TQEGuiWindowSide::DoSetWindowTopmost(uintptr_t, bool) {}
bool TQEGuiWindowSide::DoIsWindowTopmost(uintptr_t) { return false; }

}  // namespace qix
