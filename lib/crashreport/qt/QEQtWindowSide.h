#pragma once
// The crash reporter's windows in Qt: the exception dialog with its details, the clipboard, the
// save question, opening links, the screen mode and the wait of the main thread while the handling
// thread serves its request. The window program installs it before its main window and removes
// it at exit; `quellmark --headless` installs none (the reporter then writes to the console).
//
// Threads: the thread rules of TQEGuiWindowSide; every Qt call here runs on the GUI thread.

#include <memory>

#include "lib/crashreport/qixGuiWindowSide.h"

class QWidget;

namespace qix::qt {

class TQEQtWindowSide : public TQEGuiWindowSide {
 public:
  TQEQtWindowSide();
  ~TQEQtWindowSide() override;
  // Reads the screen mode now (GUI thread) for the threads that ask later.
  void RefreshScreenMode();
  // On the calling thread, over a connection of its own (see QEScreenShot.h).
  std::shared_ptr<INVBitmap> TakeScreenShot(bool appOnly) override;

 protected:
  bool DoCopyTextToClipboard(const std::u16string& text) override;
  bool DoPresentException(const std::shared_ptr<IQEException>& exception) override;
  std::shared_ptr<IProgressAlert> DoCreateProgressAlert(const std::u16string& title, uintptr_t bitmapModule,
                                                        const std::u16string& bitmapName) override;
  std::u16string DoAskSaveFileName(const std::u16string& title, const std::u16string& folder,
                                   const std::u16string& fileName) override;
  bool DoPrintText(const std::u16string& jobName, const std::u16string& text) override;
  bool DoGetScreenMode(int& width, int& height, int& bitsPerPixel) override;
  bool DoOpenUrl(const std::u16string& url) override;
  void DoMainThreadWait(const std::function<bool(int timeoutMs)>& waitStep) override;
  void DoCancelMode() override;
  void DoSetWindowTopmost(uintptr_t window, bool topmost) override;
  bool DoIsWindowTopmost(uintptr_t window) override;
};

// On the GUI thread after the QApplication exists: installs the Qt window side (once).
void InstallQtWindowSide();
// Removes it again (before the QApplication ends).
void RemoveQtWindowSide();

// The dialogs open now (tests and screenshots find them here).
std::vector<QWidget*> OpenExceptionDialogs();

}  // namespace qix::qt
