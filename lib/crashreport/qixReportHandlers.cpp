// Exception, action and hidden-exception handlers, and their calls on the main thread.

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "lib/crashreport/qixExceptInternal.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixPause.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/Messages.h"

namespace qix {

namespace {

// One registered callback. Action and hidden handlers are stored with epNotHandledYet, since the
// phase is compared for exception events only.
template <class Proc>
struct THandler {
  TSyncType sync = stDontSync;
  TExceptPhase phase = epNotHandledYet;
  Proc handler = nullptr;
};

// The lock guards window and message as well as the three lists, so a reader gets a queue and a
// message number that belong together. The vectors keep registration order, which is also the
// order in which handlers are called.
struct THandlerLists {
  std::recursive_mutex lock;
  std::vector<THandler<TExceptEvent>> exceptions, hidden;
  std::vector<THandler<TExceptActionEvent>> actions;
  std::shared_ptr<plat::MessageQueue> window;  // the main thread's queue
  uint32_t message = 0;
};

// Allocated once and never deleted, so the lists can still be used while static objects are
// destroyed at the end of the process.
THandlerLists& Lists() {
  static auto* l = new THandlerLists;
  return *l;
}

// True while the main thread calls handlers.
std::atomic<bool> gFiringOnMainThread{false};

// Decides whether a pass may call a handler. With callSync false, just the stDontSync handlers
// match; with callSync true, the others do. Once syncFailed is set as well, stTrySyncCallAlways is
// the one kind left.
bool Eligible(TSyncType sync, const TFireHandlersParams& p) {
  return (sync != stDontSync) == p.callSync && (!p.syncFailed || sync == stTrySyncCallAlways);
}

// Drops the first entry with this handler: one registered twice stays registered once, and an
// unknown one changes nothing.
template <class Proc>
void Remove(std::vector<THandler<Proc>>& list, Proc handler) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.handler == handler; });
  if (it != list.end()) list.erase(it);
}

}  // namespace

void RegisterExceptionHandler(TExceptEvent handler, TSyncType sync, TExceptPhase phase) {
  std::lock_guard lock(Lists().lock);
  Lists().exceptions.push_back({sync, phase, handler});
}
void UnregisterExceptionHandler(TExceptEvent handler) {
  std::lock_guard lock(Lists().lock);
  Remove(Lists().exceptions, handler);
}
void RegisterActionHandler(TExceptActionEvent handler, TSyncType sync) {
  std::lock_guard lock(Lists().lock);
  Lists().actions.push_back({sync, epNotHandledYet, handler});
}
void UnregisterActionHandler(TExceptActionEvent handler) {
  std::lock_guard lock(Lists().lock);
  Remove(Lists().actions, handler);
}
void RegisterHiddenExceptionHandler(TExceptEvent handler, TSyncType sync) {
  std::lock_guard lock(Lists().lock);
  Lists().hidden.push_back({sync, epNotHandledYet, handler});
}
void UnregisterHiddenExceptionHandler(TExceptEvent handler) {
  std::lock_guard lock(Lists().lock);
  Remove(Lists().hidden, handler);
}

bool HandlersFiringOnMainThread() { return gFiringOnMainThread.load(); }

bool HiddenHandlersRegistered() {
  std::lock_guard lock(Lists().lock);
  return !Lists().hidden.empty();
}

bool HasCompletePhaseHandler() {
  std::lock_guard lock(Lists().lock);
  return std::any_of(Lists().exceptions.begin(), Lists().exceptions.end(),
                     [](const auto& h) { return h.phase == epCompleteReport; });
}

// Makes one pass, on the calling thread, over the list that fits p.eventType. FireHandlers calls
// it directly, and OnHandlerMessage calls it for the pass on the main thread. p.handled goes in
// and comes out; the result tells whether a handler was called at all.
bool CallHandlerLists(TFireHandlersParams& p) {
  // On Linux the main thread's id equals the process id.
  bool onMain = gettid() == getpid();
  if (onMain) gFiringOnMainThread = true;
  bool called = false;
  TExceptPhase phase = p.exc ? p.exc->GetPhase() : epNotHandledYet;
  // The flag is set before the call, so a handler that throws still counts as called. Its
  // exception ends here and the loop goes on.
  auto guarded = [&](auto&& call) {
    called = true;
    try {
      call();
    } catch (...) {
    }
  };
  if (p.eventType == kActionEvent) {
    std::vector<THandler<TExceptActionEvent>> copy;
    {
      // The handlers run from a copy and without the lock: one of them may register or unregister
      // handlers, which would otherwise invalidate the iterators of the loop below.
      std::lock_guard lock(Lists().lock);
      copy = Lists().actions;
    }
    for (const auto& h : copy) {
      if (p.handled) break;
      if (Eligible(h.sync, p)) guarded([&] { h.handler(p.action, p.exc, p.handled); });
    }
  } else {
    std::vector<THandler<TExceptEvent>> copy;
    {
      std::lock_guard lock(Lists().lock);
      copy = p.eventType == kExceptionEvent ? Lists().exceptions : Lists().hidden;
    }
    for (const auto& h : copy) {
      // For exception events, handled ends the pass in the phases before epPostProcessing. From
      // that phase on, all eligible handlers are told, and handlers of hidden exceptions are not
      // stopped by it in any phase.
      if (p.eventType == kExceptionEvent && p.handled && phase < epPostProcessing) break;
      if (!Eligible(h.sync, p)) continue;
      if (p.eventType == kExceptionEvent && h.phase != phase) continue;
      guarded([&] { h.handler(p.exc, p.handled); });
    }
    // From epPostProcessing on, a handler's answer has no effect: it is cleared before the caller
    // sees it.
    if (phase >= epPostProcessing) p.handled = false;
  }
  if (onMain) gFiringOnMainThread = false;
  return called;
}

// Tells whether a trip to the main thread would find a handler, so that FireHandlers can spare it.
// For exception events the phase must match too, because CallHandlerLists skips handlers of other
// phases.
bool NeedsMainThreadCall(int eventType, const TFireHandlersParams& p) {
  if (p.eventType != eventType) return false;
  std::lock_guard lock(Lists().lock);
  TExceptPhase phase = p.exc ? p.exc->GetPhase() : epNotHandledYet;
  if (eventType == kActionEvent)
    return std::any_of(Lists().actions.begin(), Lists().actions.end(),
                       [](const auto& h) { return h.sync != stDontSync; });
  const auto& list = eventType == kExceptionEvent ? Lists().exceptions : Lists().hidden;
  return std::any_of(list.begin(), list.end(), [&](const auto& h) {
    return h.sync != stDontSync && (eventType != kExceptionEvent || h.phase == phase);
  });
}

// wParam 1 is a probe that just gets the answer. wParam 0 carries in lParam the address of the
// sender's TFireHandlersParams, which has to stay alive until the answer is back. The value 777 is
// how FireHandlers knows that its message was processed here.
void OnHandlerMessage(uint64_t wParam, int64_t lParam, int64_t& result) {
  // The main thread stops here while the reporter holds it.
  PauseIfRequested();
  if (wParam == 0 && lParam != 0) CallHandlerLists(*reinterpret_cast<TFireHandlersParams*>(lParam));
  result = 777;
}

bool StartHandlerWindow() {
  THandlerLists& l = Lists();
  std::lock_guard lock(l.lock);
  // A message number other than 0 marks a started window, so a repeated call adds no second
  // message handler.
  if (l.message) return true;
  l.message = AddMessageHandler(&l, [](const plat::Message& m, int64_t& result) {
    OnHandlerMessage(m.wParam, m.lParam, result);
  });
  if (!l.message) return false;
  l.window = ThreadMessageWindow(0);
  return l.window != nullptr;
}

// Copies the queue and the number under the lock and posts without it. The shared pointer keeps
// the queue alive if StopHandlerWindow resets its own meanwhile. Before a start or after a stop
// the result is false.
bool PostHandlerMessage(uint64_t wParam, int64_t lParam) {
  std::shared_ptr<plat::MessageQueue> window;
  uint32_t message;
  {
    THandlerLists& l = Lists();
    std::lock_guard lock(l.lock);
    window = l.window;
    message = l.message;
  }
  return window && message && window->Post(message, wParam, lParam);
}

void StopHandlerWindow() {
  THandlerLists& l = Lists();
  std::lock_guard lock(l.lock);
  if (!l.message) return;
  RemoveMessageHandler(&l, l.message);
  l.message = 0;
  l.window.reset();
}

// Takes over input from forms closed with nvmOk and from items with an output name. An edit left
// empty adds nothing, while a check box is written as yes or no in either state.
void StoreAssistantInput(const std::shared_ptr<INVAssistant>& assistant, const std::shared_ptr<IQEException>& exc) {
  if (!assistant || !exc) return;
  for (int f = 0; f < assistant->FormCount(); ++f) {
    auto form = assistant->FormAt(f);
    if (!form || form->ModalResult() != nvmOk) continue;
    for (int i = 0; i < form->FormItemCount(); ++i) {
      auto item = form->Item(i);
      if (!item) continue;
      std::u16string output = item->OutputName();
      if (output.empty()) continue;
      if (auto edit = std::dynamic_pointer_cast<INVEdit>(item)) {
        std::u16string text = edit->Text();
        if (text.empty()) continue;
        // A section of its own needs both the item's wish and more than one line; otherwise the
        // text becomes a header field.
        if (edit->OutputOwnSection() && edit->Lines() > 1)
          exc->GetBugReportSections()->Add(output, text);
        else
          exc->GetBugReportHeader()->Add(output, text);
      } else if (auto box = std::dynamic_pointer_cast<INVCheckBox>(item)) {
        exc->GetBugReportHeader()->Add(output, box->Checked() ? u"yes" : u"no");
      }
    }
  }
}

namespace {

void FireHandlers(int eventType, TExceptAction action, bool& handled, const std::shared_ptr<IQEException>& exc);

// The assistant of a send, save or print started from a window: what the user enters goes into
// the report, a cancel stops the action, and the entries are offered again next time.
void RunActionAssistant(uintptr_t parentWindow, int eventType, TExceptAction action, bool& handled,
                        const std::shared_ptr<IQEException>& exc) {
  if (eventType != kActionEvent || handled || parentWindow == 0) return;
  IQEModuleSettings& settings = exc->Settings();
  WideString name;
  TExceptAction after;
  switch (action) {
    // The follow-up actions are not among these cases. The nested RunExceptionHandlers call at the
    // end therefore fires the handlers for eaSendBugReport2, for example, and returns from here
    // without opening an assistant again.
    case eaSendBugReport: name = settings.GetSendAssistant(), after = eaSendBugReport2; break;
    case eaSaveBugReport: name = settings.GetSaveAssistant(), after = eaSaveBugReport2; break;
    case eaPrintBugReport: name = settings.GetPrintAssistant(), after = eaPrintBugReport2; break;
    default: return;
  }
  if (name.empty()) return;
  if (auto assistant = settings.GetAssistant(name)) {
    const bool topmost = WindowSide().IsWindowTopmost(parentWindow);
    // A topmost parent could cover the assistant, so the state is taken away while the assistant
    // runs and given back after either outcome.
    if (topmost) WindowSide().SetWindowTopmost(parentWindow, false);
    if (assistant->RunModal(parentWindow) == nvmOk) StoreAssistantInput(assistant, exc);
    else handled = true;
    if (topmost) WindowSide().SetWindowTopmost(parentWindow, true);
    settings.FillFormCache(assistant);
  }
  if (!handled) RunExceptionHandlers(parentWindow, kActionEvent, after, handled, exc);
}

}  // namespace

void RunExceptionHandlers(uintptr_t parentWindow, int eventType, TExceptAction action, bool& handled,
                          const std::shared_ptr<IQEException>& exc) {
  if (!exc) return;
  // The process may end after these: the report is completed first for whoever needs it.
  if (eventType == kActionEvent && (action == eaRestartApplication || action == eaCloseApplication) &&
      (exc->CriticalBugReportCallbackExists() || (HasCompletePhaseHandler() && exc->GetCallHandlers())))
    exc->GetBugReport(true);
  bool any = false;
  if (exc->GetCallHandlers()) {
    std::lock_guard lock(Lists().lock);
    any = eventType == kActionEvent      ? !Lists().actions.empty()
          : eventType == kExceptionEvent ? !Lists().exceptions.empty()
                                         : !Lists().hidden.empty();
  }
  if (any) FireHandlers(eventType, action, handled, exc);
  RunActionAssistant(parentWindow, eventType, action, handled, exc);
}

namespace {
void FireHandlers(int eventType, TExceptAction action, bool& handled, const std::shared_ptr<IQEException>& exc) {
  TFireHandlersParams p;
  p.eventType = eventType;
  p.action = action;
  p.exc = exc;
  p.handled = handled;
  bool called = CallHandlerLists(p);
  std::shared_ptr<plat::MessageQueue> window;
  uint32_t message;
  {
    std::lock_guard lock(Lists().lock);
    window = Lists().window;
    message = Lists().message;
  }
  // Goes to the main thread when the first pass left the event unhandled, or when handled was
  // already true on entry and no handler was called.
  if ((!p.handled || !called) && window && NeedsMainThreadCall(eventType, p)) {
    p.callSync = true;
    bool ok = false;
    // With etFrozen no message is sent: ok stays false and the fallback below runs at once.
    if (exc->GetExceptType() != etFrozen) {
      int64_t result = 0;
      // A probe with a short time-out first: a main thread that does not answer is not waited for.
      if (window->SendTimeout(message, 1, 0, 1500, &result) && result == 777) {
        result = 0;
        ok = window->SendTimeout(message, 0, reinterpret_cast<int64_t>(&p), 0x7FFFFFFE, &result) && result == 777;
      }
    }
    if (!ok) {
      // callSync stays true, so this pass on the current thread reaches just the
      // stTrySyncCallAlways handlers.
      p.syncFailed = true;
      CallHandlerLists(p);
    }
  }
  handled = p.handled;
}
}  // namespace

}  // namespace qix
