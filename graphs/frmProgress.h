#pragma once
// The progress dialog of the history viewer's worker threads: a bar, the time still needed and a
// Cancel button (for loading only). The threads post WM_LOAD_PROGRESS to the dialog's notify
// target: the posts wait in the dialog's own queue and the main thread is asked (through
// plat::QueueToMainThread) to hand them to WMLoadProgress, so no thread touches the dialog itself.
// The viewer shows the dialog modally without a nested event loop (its own window disabled) and
// closes it when the work ends.
//
// The dialog and its handlers belong to the main thread; the notify target takes posts from any
// thread while the dialog lives (its owner ends the threads before freeing it).

#include <cstddef>
#include <memory>

#include "platform/ComCtrls.h"
#include "platform/Forms.h"
#include "platform/Messages.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

enum TLoadingAction { laDiscover, laLoad };

class TFrmProgress : public plat::TForm {
 public:
  static constexpr int kClientWidth = 397;
  static constexpr int kClientHeight = 104;

  explicit TFrmProgress(plat::TComponent* AOwner);
  ~TFrmProgress() override;

  // laDiscover: "Discovering history files..." and Cancel disabled; laLoad: "Loading history
  // data..." and Cancel enabled.
  void SetAction(TLoadingAction aAction);
  TLoadingAction Action() const { return fAction; }
  // The bar at wParam (0 to 100); lParam the seconds still needed ("01:02:05 remaining", a day or
  // more wrapping round), or, when negative, "Finishing up.".
  void WMLoadProgress(const plat::Message& aMessage);
  // Where the threads post WM_LOAD_PROGRESS.
  plat::IMessageSink& NotifyTarget();
  // Hands the waiting posts to WMLoadProgress (the main thread does it when asked); returns how
  // many.
  size_t ProcessMessages();

  // Cancel was clicked.
  plat::TNotifyEvent OnCancel;

  // --- components
  plat::TLabel* lblCaption;
  plat::TProgressBar* ProgressBar1;
  plat::TLabel* lblTimeRemaining;
  plat::TButton* btnCancel;
  TlxLangLinked* lxLang1;

 private:
  class TNotifySink;
  std::string Text(const char* aKey) const;
  TLoadingAction fAction = laDiscover;
  plat::MessageQueue fQueue;
  std::shared_ptr<TNotifySink> fSink;
};
QM_DECLARE_TYPEINFO(TFrmProgress);
