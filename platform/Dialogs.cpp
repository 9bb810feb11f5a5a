/*
 * Routes questions to whichever dialogs object is installed, and answers them where no user
 * interface does. Callers reach the object through an atomic pointer that falls back to a headless
 * one, which logs the text and gives a cautious answer. The scripted object instead keeps, for
 * each kind of dialog, a queue of answers and a record of requests: a test queues answers first,
 * runs the code, then takes the record. One mutex per scripted object covers all its queues and
 * records.
 */
#include "platform/Dialogs.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace plat {
namespace {

// Overrides only the message box; the file, colour, input and task dialogs use the logging
// defaults of IDialogs below.
class HeadlessDialogs final : public IDialogs {
 public:
  int MessageDlg(const std::string& text, TMsgDlgType, unsigned buttons,
                 const std::string& caption) override {
    std::fprintf(stderr, "%s%s%s\n", caption.c_str(), caption.empty() ? "" : ": ", text.c_str());
    return DefaultAnswer(buttons);
  }
};

HeadlessDialogs g_headless;
std::atomic<IDialogs*> g_dialogs{&g_headless};

}  // namespace

std::mutex g_titleMutex;
std::string g_title = "Quellmark";

std::string ApplicationTitle() {
  std::lock_guard lock(g_titleMutex);
  return g_title;
}

void SetApplicationTitle(std::string aTitle) {
  std::lock_guard lock(g_titleMutex);
  g_title = std::move(aTitle);
}

IDialogs& Dialogs() { return *g_dialogs.load(); }
// Stores the headless object in place of null, so that Dialogs can dereference without a check.
// The swap does not wait for calls still running on the old object, which must outlive them.
void SetDialogs(IDialogs* dialogs) { g_dialogs.store(dialogs ? dialogs : &g_headless); }

std::optional<std::string> IDialogs::PromptForSaveFile(const TSaveDialogOptions& options) {
  std::fprintf(stderr, "%s: no dialog to choose a file; not saved\n", options.title.c_str());
  return std::nullopt;
}

std::optional<std::string> IDialogs::PromptForOpenFile(const TOpenDialogOptions& options) {
  std::fprintf(stderr, "%s: no dialog to choose a file; nothing opened\n", options.title.c_str());
  return std::nullopt;
}

std::optional<uint32_t> IDialogs::PickColor(uint32_t, const std::string& aTitle) {
  std::fprintf(stderr, "%s: no dialog to choose a colour; unchanged\n", aTitle.c_str());
  return std::nullopt;
}

std::string IDialogs::InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) {
  std::fprintf(stderr, "%s: %s: no dialog to answer; \"%s\" kept\n", aCaption.c_str(), aPrompt.c_str(),
               aDefault.c_str());
  return aDefault;
}

int TaskDialogCloseId(const TTaskDialogParams& aParams) {
  // Buttons with ids 100 and 2 (mrCancel) and default 100 give 2; without the second they give
  // 100. The default is returned without checking that it is among the buttons.
  for (const TTaskDialogButton& b : aParams.Buttons)
    if (b.Id == mrCancel) return mrCancel;
  return aParams.DefaultButton;
}

int IDialogs::TaskDialog(const TTaskDialogParams& aParams) {
  std::fprintf(stderr, "%s: %s%s%s\n", aParams.Title.c_str(), aParams.Instruction.c_str(),
               aParams.Instruction.empty() ? "" : ": ", aParams.Content.c_str());
  return TaskDialogCloseId(aParams);
}

// The order of the tests decides, not the bit values: Yes with No gives mrNo, and Yes comes last,
// returned only when none of the others tested is offered. A set such as Retry with Ignore gives
// mrNone.
int DefaultAnswer(unsigned buttons) {
  if (buttons & mbCancel) return mrCancel;
  if (buttons & mbNo) return mrNo;
  if (buttons & mbAbort) return mrAbort;
  if (buttons & mbOK) return mrOk;
  if (buttons & mbYes) return mrYes;
  return mrNone;
}

void ScriptedDialogs::Answer(int result) {
  std::lock_guard lock(mutex_);
  answers_.push_back(result);
}

int ScriptedDialogs::MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons,
                                const std::string& caption) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so that boxes answered by default are seen too. A queued
  // answer goes back unchecked, even if its button was not offered.
  shown_.push_back(Shown{text, caption, type, buttons});
  if (answers_.empty()) return DefaultAnswer(buttons);
  int r = answers_.front();
  answers_.pop_front();
  return r;
}

std::vector<ScriptedDialogs::Shown> ScriptedDialogs::Take() {
  std::lock_guard lock(mutex_);
  std::vector<Shown> out;
  // The swap empties the record under the lock, so the next Take returns only boxes shown after
  // this one.
  out.swap(shown_);
  return out;
}

void ScriptedDialogs::AnswerSaveFile(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  saveAnswers_.push_back(std::move(path));
}

std::optional<std::string> ScriptedDialogs::PromptForSaveFile(const TSaveDialogOptions& options) {
  std::lock_guard lock(mutex_);
  savePrompts_.push_back(options);
  if (saveAnswers_.empty()) return std::nullopt;
  // Moved out before the pop, which destroys the queue's element. A queued nullopt cancels this
  // prompt and is used up like a path.
  std::optional<std::string> r = std::move(saveAnswers_.front());
  saveAnswers_.pop_front();
  return r;
}

std::vector<TSaveDialogOptions> ScriptedDialogs::TakeSavePrompts() {
  std::lock_guard lock(mutex_);
  std::vector<TSaveDialogOptions> out;
  out.swap(savePrompts_);
  return out;
}

void ScriptedDialogs::AnswerOpenFile(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  openAnswers_.push_back(std::move(path));
}

std::optional<std::string> ScriptedDialogs::PromptForOpenFile(const TOpenDialogOptions& options) {
  std::lock_guard lock(mutex_);
  openPrompts_.push_back(options);
  if (openAnswers_.empty()) return std::nullopt;
  std::optional<std::string> r = std::move(openAnswers_.front());
  openAnswers_.pop_front();
  return r;
}

std::vector<TOpenDialogOptions> ScriptedDialogs::TakeOpenPrompts() {
  std::lock_guard lock(mutex_);
  std::vector<TOpenDialogOptions> out;
  out.swap(openPrompts_);
  return out;
}

void ScriptedDialogs::AnswerColor(std::optional<uint32_t> aColor) {
  std::lock_guard lock(mutex_);
  colorAnswers_.push_back(aColor);
}

std::optional<uint32_t> ScriptedDialogs::PickColor(uint32_t aInitial, const std::string& aTitle) {
  std::lock_guard lock(mutex_);
  colorPrompts_.push_back({aInitial, aTitle});
  if (colorAnswers_.empty()) return std::nullopt;
  std::optional<uint32_t> r = colorAnswers_.front();
  colorAnswers_.pop_front();
  return r;
}

std::vector<ScriptedDialogs::ColorPrompt> ScriptedDialogs::TakeColorPrompts() {
  std::lock_guard lock(mutex_);
  std::vector<ColorPrompt> out;
  out.swap(colorPrompts_);
  return out;
}

void ScriptedDialogs::AnswerInput(std::optional<std::string> aText) {
  std::lock_guard lock(mutex_);
  inputAnswers_.push_back(std::move(aText));
}

std::string ScriptedDialogs::InputBox(const std::string& aCaption, const std::string& aPrompt,
                                      const std::string& aDefault) {
  std::lock_guard lock(mutex_);
  inputPrompts_.push_back({aCaption, aPrompt, aDefault});
  // Two cases give the default: no answer queued, or a queued nullopt. The second must still be
  // popped, or it would cancel the later boxes as well.
  if (inputAnswers_.empty() || !inputAnswers_.front()) {
    if (!inputAnswers_.empty()) inputAnswers_.pop_front();
    return aDefault;
  }
  std::string r = std::move(*inputAnswers_.front());
  inputAnswers_.pop_front();
  return r;
}

std::vector<ScriptedDialogs::InputPrompt> ScriptedDialogs::TakeInputPrompts() {
  std::lock_guard lock(mutex_);
  std::vector<InputPrompt> out;
  out.swap(inputPrompts_);
  return out;
}

void ScriptedDialogs::AnswerTask(int aId) {
  std::lock_guard lock(mutex_);
  taskAnswers_.push_back(aId);
}

int ScriptedDialogs::TaskDialog(const TTaskDialogParams& aParams) {
  std::lock_guard lock(mutex_);
  taskDialogs_.push_back(aParams);
  // Differs from the headless answer, which prefers Cancel: with buttons 100 and 2 and default 100
  // this gives 100, not 2.
  if (taskAnswers_.empty()) return aParams.DefaultButton;
  const int r = taskAnswers_.front();
  taskAnswers_.pop_front();
  return r;
}

std::vector<TTaskDialogParams> ScriptedDialogs::TakeTaskDialogs() {
  std::lock_guard lock(mutex_);
  std::vector<TTaskDialogParams> out;
  out.swap(taskDialogs_);
  return out;
}

}  // namespace plat
