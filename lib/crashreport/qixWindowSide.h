#pragma once
// What the crash reporter asks of a windowing system: the clipboard, the exception dialog, the
// please-wait box, screenshots, assistants, the dialog's own messages, the save question,
// printing, the screen mode, opening a URL, message boxes, and the main thread's wait while the
// handling thread serves its request. The reporter itself builds and tests without Qt; the Qt
// windows fill this interface later. Until then the headless default answers: nothing shown,
// nothing copied, message boxes through plat::Dialogs.
//
// The window side is installed once at start-up (SetWindowSide) and read by any thread; the
// pointer is atomic, the object must outlive its installation. Each slot says on which thread the
// reporter calls it.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Dialogs.h"

namespace qix {

class IQEException;    // the reporter's exception object
class IProgressAlert;  // the please-wait and progress box
class INVBitmap;       // a screenshot or picture
class INVAssistant;    // an assistant (wizard) of forms

// What a window side's PresentException raises when its GUI thread did not take the box up within
// the side's limit: the GUI thread is held (it waits for a lock that the faulted thread holds, the
// model's), and waiting longer would leave the program hung. The handling flow then ends the
// program with exit code 1, its report saved before the box was asked for.
class EGuiNotAnswering : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Messages of the exception dialog.
inline constexpr uint32_t WM_QE_BUGREPORT_CHANGED = 0x0400 + 777;  // wParam 1357, lParam 2468
inline constexpr uint32_t WM_QE_SHOW_DETAILS = 0x0400 + 778;
inline constexpr uint32_t WM_QE_CLOSE_DIALOG = 0x0400 + 779;

class IQEWindowSide {
 public:
  virtual ~IQEWindowSide() = default;

  // Puts the text on the clipboard as Unicode text; any thread.
  virtual bool CopyTextToClipboard(const std::u16string& text);
  // Shows the exception dialog or assistant that the exception's show setting asks for and
  // returns when the user has chosen; on the handling thread. False: nothing was shown. May raise
  // EGuiNotAnswering (a side with a GUI thread that does not answer).
  virtual bool PresentException(const std::shared_ptr<IQEException>& exception);
  // A please-wait and progress box, not shown yet; nullptr without windows.
  virtual std::shared_ptr<IProgressAlert> CreateProgressAlert(const std::u16string& title, uintptr_t bitmapModule,
                                                              const std::u16string& bitmapName);
  // A picture of the screen (appOnly: of the program's windows); nullptr without one.
  virtual std::shared_ptr<INVBitmap> TakeScreenShot(bool appOnly);
  // An assistant built from the module's form resources with that title and those forms, with
  // the exception attached when there is one; nullptr without windows.
  virtual std::shared_ptr<INVAssistant> GetAssistant(uintptr_t module, const std::u16string& title,
                                                     const std::vector<std::u16string>& forms,
                                                     const std::shared_ptr<IQEException>& exception);
  // Posts or sends one of the dialog's messages (WM_QE_...) to the dialog showing `exception`;
  // false when no dialog shows it.
  virtual bool PostDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam, int64_t lParam);
  virtual bool SendDialogMessage(const IQEException* exception, uint32_t message, uint64_t wParam, int64_t lParam);
  // Asks where to save a file; empty when the user cancelled (or without windows).
  virtual std::u16string AskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                         const std::u16string& fileName);
  // Prints a text as one job; false when nothing was printed.
  virtual bool PrintText(const std::u16string& jobName, const std::u16string& text);
  // Width, height and colour depth of the screen; false without a display.
  virtual bool GetScreenMode(int& width, int& height, int& bitsPerPixel);
  // Opens a URL (a mailto: link, a web page) with the user's program for it.
  virtual bool OpenUrl(const std::u16string& url);
  // A message box with plat::TMsgDlgBtn buttons; returns the plat::TModalResult of the button
  // chosen. Headless: plat::Dialogs.
  virtual int MessageBox(const std::u16string& text, const std::u16string& caption, plat::TMsgDlgType type,
                         unsigned buttons);
  // The main thread waits here while the handling thread serves its request, keeping its windows
  // alive; `waitStep` waits at most the given milliseconds and returns true once the request is
  // done. Headless: waitStep is called until it returns true.
  virtual void MainThreadWait(const std::function<bool(int timeoutMs)>& waitStep);
  // Ends what the user was doing with the mouse before a dialog comes up (a grab, an open pop-up
  // menu); the main thread's exception entry calls it first.
  virtual void CancelMode();
  // Puts a window of the reporter (the dialog in `window`, 0 for the program's own windows) above
  // or back among the others while another window (a mail program, a save question) must be seen.
  virtual void SetWindowTopmost(uintptr_t window, bool topmost);
  // The window stays above the others now (an assistant over it must not hide behind it).
  virtual bool IsWindowTopmost(uintptr_t window);
};

// The installed window side, or the headless default.
IQEWindowSide& WindowSide();
// A window side was installed (without one the program counts as a console program).
bool WindowSideInstalled();
// Installs a window side; nullptr restores the headless default. The caller keeps it alive.
void SetWindowSide(IQEWindowSide* side);

}  // namespace qix
