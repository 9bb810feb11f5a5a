/*
 * Runs the life of a form (show, modal run, close, release, destruction) and leaves the display to
 * whichever host is registered. TForm keeps the visible and modal state and fires the events,
 * calling FormHost() whenever something must appear, vanish or be freed. With no host registered,
 * a fallback logs and refuses, so headless code still gets an answer. ScriptedFormHost answers
 * modal forms from queued entries and records what was shown. Forms report their destruction to
 * the current host, which must then drop its pointers to them.
 */
#include "platform/Forms.h"

#include "platform/typeinfo/Describe.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/Debug.h"
#include "platform/Format.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TForm, (TControlBase), ())
QM_TYPEINFO_CLASS(TForm, "Forms")

namespace {

std::atomic<void (*)(std::string_view)> g_formLog{nullptr};

}  // namespace

std::string FormClassName(const TForm& aForm) {
  if (const TClassInfo* c = aForm.ClassType()) return c->ClassName;
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If it fails, the raw
  // typeid name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(aForm).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string text = status == 0 && name ? name.get() : typeid(aForm).name();
  // Drops the namespace: "plat::TForm" becomes "TForm", the form in which script entries name a
  // class.
  const size_t colon = text.rfind("::");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

namespace {

// Without views every show is refused.
class NoViewHost final : public IFormHost {
 public:
  bool ShowForm(TForm& aForm) override {
    FormLog(Format("Window not available: %s", FormClassName(aForm)));
    return false;
  }
  void HideForm(TForm&) override {}
  // ShowModal passes this on as its result, so callers see a cancelled window.
  int RunModal(TForm& aForm) override {
    FormLog(Format("Window not available: %s", FormClassName(aForm)));
    return mrCancel;
  }
  // Headless nothing runs after the event: the form is freed by its owner.
  void ReleaseForm(TForm&) override {}
};

NoViewHost g_noViewHost;
std::atomic<IFormHost*> g_host{nullptr};

}  // namespace

void SetFormLogSink(void (*aSink)(std::string_view aLine)) { g_formLog.store(aSink); }

void FormLog(std::string_view aLine) {
  if (auto* sink = g_formLog.load())
    sink(aLine);
  else
    OutputDebugString(aLine);
}

IFormHost& FormHost() {
  // Loaded once, so the null test and the dereference see the same pointer even if the host is
  // changed in between.
  IFormHost* h = g_host.load();
  return h ? *h : g_noViewHost;
}

void SetFormHost(IFormHost* aHost) { g_host.store(aHost); }

// -----------------------------------------------------------------------------------------------
// Forms

TForm::TForm(TComponent* AOwner) : TControlBase(AOwner, nullptr) {
  SetVisible(false);
  SetColor(clBtnFace);
}

TForm::~TForm() {
  // Does nothing after a delete, which has already run the event; it counts for a form destroyed
  // without delete, such as a local one.
  RunOnDestroy();
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
  FormHost().FormDestroying(*this);
}

// As a destroying delete this gets control before any destructor, so OnDestroy still sees the
// complete derived form. The start address must be taken first, since dynamic_cast needs a living
// object.
void TForm::operator delete(TForm* aForm, std::destroying_delete_t) {
  // The allocation starts at the whole object, which may hold the form at an offset.
  void* whole = dynamic_cast<void*>(aForm);
  aForm->RunOnDestroy();
  aForm->~TForm();  // virtual: the derived destructors first
  ::operator delete(whole);
}

void TForm::RunOnDestroy() {
  if (destroyRun_) return;
  // Set before the call, so a handler that leads back here does not run twice.
  destroyRun_ = true;
  if (OnDestroy) OnDestroy(this);
}

void TForm::SetModalResult(int aResult) {
  if (aResult == modalResult_) return;
  modalResult_ = aResult;
  Changed(chState);
}

void TForm::Show() {
  if (Visible()) {
    FormHost().ShowForm(*this);  // brings it to the front
    return;
  }
  // OnShow comes before the host is asked, so it runs even for a show that is then refused.
  DoShow();
  SetVisible(true);
  if (!FormHost().ShowForm(*this)) SetVisible(false);
}

void TForm::Hide() {
  if (!Visible()) return;
  SetVisible(false);
  FormHost().HideForm(*this);
  DoHide();
}

int TForm::ShowModal() {
  if (Visible() || modal_) throw EInvalidOperation("Cannot make a visible window modal");
  // An answer left from an earlier run would otherwise be taken for this one's.
  modalResult_ = mrNone;
  modal_ = true;
  DoShow();
  SetVisible(true);
  int result = mrCancel;
  try {
    result = FormHost().RunModal(*this);
  } catch (...) {
    // Without this reset, a later ShowModal would throw and Close would only set a result. OnHide
    // is not fired on this path.
    modal_ = false;
    SetVisible(false);
    throw;
  }
  // A result set on the form wins over the host's; if both are mrNone the answer is mrCancel, so
  // callers never receive mrNone.
  if (modalResult_ == mrNone) modalResult_ = result == mrNone ? int(mrCancel) : result;
  modal_ = false;
  SetVisible(false);
  DoHide();
  return modalResult_;
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

bool TForm::CloseModal() {
  TCloseAction action = caNone;
  if (CloseQuery()) {
    action = caHide;
    DoClose(action);
  }
  if (action == caNone) {
    // A refused close withdraws the answer, leaving the form as if none had been given.
    modalResult_ = mrNone;
    return false;
  }
  return true;
}

void TForm::Close() {
  if (modal_) {
    // Only the answer is set here; OnCloseQuery and OnClose follow when the host calls CloseModal.
    SetModalResult(mrCancel);
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = caHide;
  DoClose(action);
  switch (action) {
    case caNone: return;
    case caHide:
    case caMinimize: Hide(); return;
    case caFree:
      Hide();
      // Freeing is left to the host because this call may come from one of the form's own
      // handlers.
      Release();
      return;
  }
}

void TForm::Release() { FormHost().ReleaseForm(*this); }

void TForm::KeyDown(uint16_t& aKey, TShiftState aShift) {
  if (OnKeyDown) OnKeyDown(this, aKey, aShift);
}

void TForm::KeyUp(uint16_t& aKey, TShiftState aShift) {
  if (OnKeyUp) OnKeyUp(this, aKey, aShift);
}

void TForm::KeyPress(char32_t& aKey) {
  if (OnKeyPress) OnKeyPress(this, aKey);
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TForm::DoShow() {
  if (OnShow) OnShow(this);
}

void TForm::DoHide() {
  if (OnHide) OnHide(this);
}

void TForm::DoClose(TCloseAction& aAction) {
  if (OnClose) OnClose(this, aAction);
}

// -----------------------------------------------------------------------------------------------
// Scripted host

ScriptedFormHost::~ScriptedFormHost() {
  // Unregisters only itself: a host set later stays in place.
  if (&FormHost() == this) SetFormHost(nullptr);
  FreeReleased();
}

void ScriptedFormHost::Play(std::string aClassName, TPlay aPlay, int aResult) {
  script_.push_back({std::move(aClassName), std::move(aPlay), aResult});
}

std::vector<ScriptedFormHost::Shown> ScriptedFormHost::Take() {
  std::vector<Shown> out;
  out.swap(shown_);
  return out;
}

void ScriptedFormHost::FreeReleased() {
  // Rechecks the list each round, since deleting one form can remove other entries through
  // FormDestroying.
  while (!released_.empty()) {
    TForm* f = released_.back();
    released_.pop_back();
    delete f;  // FormDestroying takes it out of the lists
  }
}

bool ScriptedFormHost::ShowForm(TForm& aForm) {
  // A form is listed once as showing, but each call adds a record, including one that just brings
  // it to the front.
  if (std::find(showing_.begin(), showing_.end(), &aForm) == showing_.end()) showing_.push_back(&aForm);
  shown_.push_back({FormClassName(aForm), aForm.Caption(), false, 0});
  return true;
}

void ScriptedFormHost::HideForm(TForm& aForm) {
  showing_.erase(std::remove(showing_.begin(), showing_.end(), &aForm), showing_.end());
}

int ScriptedFormHost::RunModal(TForm& aForm) {
  const std::string cls = FormClassName(aForm);
  // The first match in queue order wins, and an empty class name matches every form, so a general
  // entry queued early takes the turn of later specific ones.
  auto it = std::find_if(script_.begin(), script_.end(), [&](const Entry& e) {
    return e.className.empty() || SameTextAscii(e.className, cls);
  });
  int result = mrCancel;
  if (it != script_.end()) {
    // Taken out before play runs, because play may queue entries or open another modal form, which
    // would invalidate the iterator.
    Entry e = std::move(*it);
    script_.erase(it);
    if (e.play) e.play(aForm);
    // If play sets mrOk and the entry says mrCancel, the result is mrOk.
    result = aForm.ModalResult() != mrNone ? aForm.ModalResult() : e.result;
  }
  aForm.SetModalResult(result);
  // The operator's answer stands even if the form would rather stay open: a script has no more.
  aForm.CloseModal();
  shown_.push_back({cls, aForm.Caption(), true, result});
  return result;
}

void ScriptedFormHost::ReleaseForm(TForm& aForm) {
  // A second Release before the forms are freed must not list the form twice, or it would be
  // deleted twice.
  if (std::find(released_.begin(), released_.end(), &aForm) == released_.end()) released_.push_back(&aForm);
}

void ScriptedFormHost::FormDestroying(TForm& aForm) {
  showing_.erase(std::remove(showing_.begin(), showing_.end(), &aForm), showing_.end());
  released_.erase(std::remove(released_.begin(), released_.end(), &aForm), released_.end());
}

}  // namespace plat
