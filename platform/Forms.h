#pragma once
// Forms without a display. A TForm is a control whose components (its controls, timers, menus,
// image lists) it owns and names; it has the window properties of the original platform (border,
// position, style, key preview, modal result) and its events (create, show, hide, close query,
// close, destroy, keys). Showing it goes through the form host, the one seam between forms and
// windows: the Qt interface installs a host that makes each form's view (registered by form class),
// tests install a ScriptedFormHost that plays the operator, and without either every show is refused
// with the log line "Window not available: %s" (the form class), a modal one as cancelled.
//
// Main thread only. Form classes register their class name with the reflection layer
// (QM_TYPEINFO_CLASS), which is the name hosts and logs use.

#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Controls.h"
#include "platform/Dialogs.h"

namespace plat {

class TForm;

// An operation a control cannot do in its state ("Cannot make a visible window modal").
class EInvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition {
  poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter, poDesktopCenter, poMainFormCenter,
  poOwnerFormCenter
};
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TBorderIconItem : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = unsigned;

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;
using TKeyEvent = std::function<void(TObject* Sender, uint16_t& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char32_t& Key)>;

// Virtual key codes the forms look at.
inline constexpr uint16_t VK_RETURN = 0x0D;
inline constexpr uint16_t VK_ESCAPE = 0x1B;

// What the form kit reports (a form without a view) goes to the program log through this sink; the
// monitoring core installs it. Without one the line goes to the debug output.
void SetFormLogSink(void (*aSink)(std::string_view aLine));
void FormLog(std::string_view aLine);

class TForm : public TControlBase {
 public:
  explicit TForm(TComponent* AOwner);
  // The owned components are freed while the form is whole, then the host drops the form's view.
  // OnDestroy has run by then: a form freed by delete (its owner, the host, a smart pointer) runs it
  // before any destructor, so a handler may still read the derived form; a form on the stack or a
  // member runs it here, after its derived parts are gone.
  ~TForm() override;
  // Every delete of a form comes here instead of to its destructor: OnDestroy first, then the whole
  // object's destructors and its memory.
  void operator delete(TForm* aForm, std::destroying_delete_t);

  // The client area (the frame belongs to the window system): the control's size.
  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  void SetClientWidth(int v) { SetWidth(v); }
  void SetClientHeight(int v) { SetHeight(v); }

  TFormBorderStyle BorderStyle = bsSizeable;
  TPosition Position = poDesigned;
  TFormStyle FormStyle = fsNormal;
  TWindowState WindowState = wsNormal;
  TBorderIcons BorderIcons = biSystemMenu | biMinimize | biMaximize;
  // The form sees every key before the focused control.
  bool KeyPreview = false;

  int ModalResult() const { return modalResult_; }
  // On a modal form a result other than mrNone ends the modal run (after CloseModal).
  void SetModalResult(int aResult);
  bool Modal() const { return modal_; }

  // Shows the form without waiting (the host's view); OnShow first.
  void Show();
  // Hides it; OnHide.
  void Hide();
  // Shows the form modally through the host and returns its modal result (mrCancel when the host
  // has no view for it). A visible form cannot be shown modally (EInvalidOperation).
  int ShowModal();
  // A modal form: ModalResult := mrCancel. Otherwise CloseQuery, OnClose, then hidden or freed as
  // the close action says.
  void Close();
  // OnCloseQuery's answer (true when unset).
  virtual bool CloseQuery();
  // The end of a modal run: CloseQuery and OnClose; caNone (or a refused query) continues the run
  // with ModalResult back at mrNone. True when the form closes.
  bool CloseModal();
  // Frees the form after the event being handled (through the host).
  void Release();

  // The operator's keys, handed over by the interface (KeyDown first to the form when KeyPreview).
  virtual void KeyDown(uint16_t& aKey, TShiftState aShift);
  virtual void KeyUp(uint16_t& aKey, TShiftState aShift);
  virtual void KeyPress(char32_t& aKey);

  TNotifyEvent OnCreate, OnDestroy, OnShow, OnHide, OnActivate, OnDeactivate;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;
  TKeyEvent OnKeyDown, OnKeyUp;
  TKeyPressEvent OnKeyPress;

 protected:
  // Derived forms call it at the end of their constructor, as the form reader does after loading.
  virtual void DoCreate();
  virtual void DoShow();
  virtual void DoHide();
  virtual void DoClose(TCloseAction& aAction);

 private:
  // OnDestroy, once.
  void RunOnDestroy();
  int modalResult_ = 0;
  bool modal_ = false;
  bool destroyRun_ = false;
};

class IFormHost {
 public:
  virtual ~IFormHost() = default;
  // Shows the form's view without waiting; false (logged) when the form has none.
  virtual bool ShowForm(TForm& aForm) = 0;
  virtual void HideForm(TForm& aForm) = 0;
  // Shows the view modally; returns once the form's ModalResult is set and CloseModal agreed, or the
  // view went away (mrCancel). No view: "Window not available: %s" and mrCancel.
  virtual int RunModal(TForm& aForm) = 0;
  // Frees the form once the event being handled is over.
  virtual void ReleaseForm(TForm& aForm) = 0;
  // The form is being destroyed: its view goes.
  virtual void FormDestroying(TForm& aForm) {}
};

// The class name of a form as hosts and logs use it: its registered class name, else (a class that
// did not register) its C++ name.
std::string FormClassName(const TForm& aForm);

IFormHost& FormHost();
// Installs a host; nullptr restores the default (no views). The caller keeps it alive.
void SetFormHost(IFormHost* aHost);

class ScopedFormHost {
 public:
  explicit ScopedFormHost(IFormHost& aHost) : previous_(&FormHost()) { SetFormHost(&aHost); }
  ~ScopedFormHost() { SetFormHost(previous_); }
  ScopedFormHost(const ScopedFormHost&) = delete;
  ScopedFormHost& operator=(const ScopedFormHost&) = delete;

 private:
  IFormHost* previous_;
};

// Plays the operator for tests: each modal run of a form takes the next script entry for its class
// (or one for any class), whose play acts on the form (fills fields, clicks buttons); the run ends
// with the form's ModalResult, else with the entry's result. Without an entry the operator cancels.
// Every show is recorded; released forms are freed with FreeReleased or with the host.
class ScriptedFormHost final : public IFormHost {
 public:
  using TPlay = std::function<void(TForm& aForm)>;
  struct Shown {
    std::string ClassName, Caption;
    bool Modal = false;
    int Result = 0;
  };

  ~ScriptedFormHost() override;
  // aClassName empty: any form.
  void Play(std::string aClassName, TPlay aPlay, int aResult = mrCancel);
  void Answer(std::string aClassName, int aResult) { Play(std::move(aClassName), nullptr, aResult); }
  std::vector<Shown> Take();
  // Forms shown without waiting and not hidden since.
  const std::vector<TForm*>& Showing() const { return showing_; }
  void FreeReleased();

  bool ShowForm(TForm& aForm) override;
  void HideForm(TForm& aForm) override;
  int RunModal(TForm& aForm) override;
  void ReleaseForm(TForm& aForm) override;
  void FormDestroying(TForm& aForm) override;

 private:
  struct Entry {
    std::string className;
    TPlay play;
    int result;
  };
  std::deque<Entry> script_;
  std::vector<Shown> shown_;
  std::vector<TForm*> showing_;
  std::vector<TForm*> released_;
};

QM_DECLARE_TYPEINFO(TForm);

}  // namespace plat
