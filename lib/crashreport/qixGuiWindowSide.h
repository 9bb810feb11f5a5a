#pragma once
// The thread rules of a window side with a GUI thread (the main thread, the receiver of the main
// window's sink). Windows belong to that thread, so a slot called on another thread runs there
// through RunOnMainThread while the caller waits; when that call cannot run (no main window, the
// program shutting down, the caller told to stop) the caller gets the headless answer instead of
// waiting for ever. The windows themselves are the Do* slots, which a Qt side fills in; this
// class builds and is tested without Qt, with a plat::MessageQueue standing for the GUI thread.
//
// The exception dialog needs a GUI thread that serves its queue: it is shown only when the main
// thread is not the one that crashed, or when it crashed and now waits for the handling thread in
// MainThreadWait (which keeps its queue served). A frozen main thread gets no window either. A GUI
// thread that does not take the dialog up within PresentTakeUpLimit (it waits for a lock that the
// faulted thread holds) makes PresentException raise EGuiNotAnswering rather than wait for ever.
//
// Threads: every public slot on any thread; Do* slots only on the GUI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/crashreport/qixWindowSide.h"

namespace qix {

class TQEGuiWindowSide : public IQEWindowSide {
 public:
  TQEGuiWindowSide() = default;
  ~TQEGuiWindowSide() override = default;

  bool CopyTextToClipboard(const std::u16string& text) override;
  bool PresentException(const std::shared_ptr<IQEException>& exception) override;
  std::shared_ptr<IProgressAlert> CreateProgressAlert(const std::u16string& title, uintptr_t bitmapModule,
                                                      const std::u16string& bitmapName) override;
  bool PostDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam, int64_t lParam) override;
  bool SendDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam, int64_t lParam) override;
  std::u16string AskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                 const std::u16string& fileName) override;
  bool PrintText(const std::u16string& jobName, const std::u16string& text) override;
  bool GetScreenMode(int& width, int& height, int& bitsPerPixel) override;
  bool OpenUrl(const std::u16string& url) override;
  int MessageBox(const std::u16string& text, const std::u16string& caption, plat::TMsgDlgType type,
                 unsigned buttons) override;
  void MainThreadWait(const std::function<bool(int timeoutMs)>& waitStep) override;
  void CancelMode() override;
  void SetWindowTopmost(uintptr_t window, bool topmost) override;
  bool IsWindowTopmost(uintptr_t window) override;

  // True on the GUI thread (the receiver of the main window's sink).
  static bool OnGuiThread();
  // The GUI thread waits in MainThreadWait now.
  bool MainThreadWaiting() const { return waitDepth_.load() > 0; }
  // How long PresentException waits for the GUI thread to take the dialog up (tests shorten it).
  static constexpr std::chrono::milliseconds kPresentTakeUpLimit{30000};
  std::chrono::milliseconds PresentTakeUpLimit() const { return std::chrono::milliseconds(presentLimitMs_.load()); }
  void SetPresentTakeUpLimit(std::chrono::milliseconds aLimit) { presentLimitMs_ = aLimit.count(); }
  // The screen mode as the GUI thread saw it last (the header of a report asks from any thread,
  // also while the GUI thread cannot answer).
  void CacheScreenMode(int width, int height, int bitsPerPixel);

 protected:
  // The windows, on the GUI thread. The defaults are the headless answers.
  virtual bool DoCopyTextToClipboard(const std::u16string& text);
  virtual bool DoPresentException(const std::shared_ptr<IQEException>& exception);
  virtual std::shared_ptr<IProgressAlert> DoCreateProgressAlert(const std::u16string& title, uintptr_t bitmapModule,
                                                                const std::u16string& bitmapName);
  virtual bool DoDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam, int64_t lParam);
  virtual std::u16string DoAskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                           const std::u16string& fileName);
  virtual bool DoPrintText(const std::u16string& jobName, const std::u16string& text);
  // Reads the screen mode now; false without a screen.
  virtual bool DoGetScreenMode(int& width, int& height, int& bitsPerPixel);
  virtual bool DoOpenUrl(const std::u16string& url);
  virtual int DoMessageBox(const std::u16string& text, const std::u16string& caption, plat::TMsgDlgType type,
                           unsigned buttons);
  // The wait of the GUI thread: calls waitStep until it returns true while the GUI stays alive.
  // Headless: a plain loop of waitStep.
  virtual void DoMainThreadWait(const std::function<bool(int timeoutMs)>& waitStep);
  virtual void DoCancelMode();
  virtual void DoSetWindowTopmost(uintptr_t window, bool topmost);
  virtual bool DoIsWindowTopmost(uintptr_t window);

  // Runs `gui` on the GUI thread (at once when called there); false when it could not run.
  static bool RunOnGui(const std::function<void()>& gui);

 private:
  std::atomic<int> waitDepth_{0};
  std::atomic<int64_t> presentLimitMs_{kPresentTakeUpLimit.count()};
  mutable std::mutex screenLock_;
  bool screenKnown_ = false;
  int screenWidth_ = 0, screenHeight_ = 0, screenBits_ = 0;
};

}  // namespace qix
