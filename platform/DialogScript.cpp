/*
 * Plays back a list of prepared answers to message boxes and file prompts. The constructor cuts
 * the script into trimmed items, and a box or file prompt takes the front one through Next,
 * whether or not it can use it. Boxes turn the item into a modal result and check it against the
 * offered buttons; file prompts look for a path. Colour and input requests leave the list alone.
 * The mutex guards the list, while logging runs outside it.
 */
#include "platform/DialogScript.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace plat {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Modal results and button bits are numbered differently (mrYes is 6, mbYes is bit 0), so an
// answer needs this mapping before it can be tested against a button set. 0 matches no set, so an
// unknown name fails that test.
unsigned ButtonOf(int aResult) {
  switch (aResult) {
    case mrYes: return mbYes;
    case mrNo: return mbNo;
    case mrOk: return mbOK;
    case mrCancel: return mbCancel;
    case mrAbort: return mbAbort;
    case mrRetry: return mbRetry;
    case mrIgnore: return mbIgnore;
    default: return 0;
  }
}

const char* NameOf(int aResult) {
  switch (aResult) {
    case mrYes: return "Yes";
    case mrNo: return "No";
    case mrOk: return "OK";
    case mrCancel: return "Cancel";
    case mrAbort: return "Abort";
    case mrRetry: return "Retry";
    case mrIgnore: return "Ignore";
    default: return "none";
  }
}

}  // namespace

int ModalResultOfName(const std::string& aName) {
  const std::string n = Lower(Trim(aName));
  if (n == "yes") return mrYes;
  if (n == "no") return mrNo;
  if (n == "ok") return mrOk;
  if (n == "cancel") return mrCancel;
  if (n == "abort") return mrAbort;
  if (n == "retry") return mrRetry;
  if (n == "ignore") return mrIgnore;
  return mrNone;
}

TDialogScript::TDialogScript(const std::string& aScript) {
  size_t start = 0;
  // A trailing comma leaves start equal to the size, where substr still gives an empty item. Empty
  // items are dropped and use up no turn: "Yes,,No" holds two answers.
  while (start <= aScript.size() && !aScript.empty()) {
    const size_t comma = aScript.find(',', start);
    const std::string item = Trim(aScript.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) answers_.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

std::optional<std::string> TDialogScript::Next() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  std::string a = answers_.front();
  answers_.pop_front();
  return a;
}

size_t TDialogScript::Remaining() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

int TDialogScript::MessageDlg(const std::string& text, TMsgDlgType, unsigned buttons, const std::string& caption) {
  int result = DefaultAnswer(buttons);
  if (const auto answer = Next()) {
    const int wanted = ModalResultOfName(*answer);
    // With "Retry" next and only Yes and No offered, the bits do not meet and the default, mrNo,
    // stands; the item is spent all the same.
    if (ButtonOf(wanted) & buttons) result = wanted;
  }
  std::fprintf(stderr, "dialog: %s%s%s -> %s\n", caption.c_str(), caption.empty() ? "" : ": ", text.c_str(),
               NameOf(result));
  return result;
}

std::optional<std::string> TDialogScript::FilePrompt(const char* aKind, const std::string& aTitle) {
  std::optional<std::string> result;
  // The prefix is matched in lower case only and its 5 characters are cut off: "file:/tmp/a.cfg"
  // gives "/tmp/a.cfg". A path cannot contain a comma, because the constructor splits there.
  if (const auto answer = Next(); answer && answer->rfind("file:", 0) == 0) result = answer->substr(5);
  std::fprintf(stderr, "dialog: %s file: %s -> %s\n", aKind, aTitle.c_str(), result ? result->c_str() : "cancel");
  return result;
}

std::optional<std::string> TDialogScript::PromptForSaveFile(const TSaveDialogOptions& options) {
  return FilePrompt("save", options.title);
}

std::optional<std::string> TDialogScript::PromptForOpenFile(const TOpenDialogOptions& options) {
  return FilePrompt("open", options.title);
}

std::optional<uint32_t> TDialogScript::PickColor(uint32_t, const std::string& aTitle) {
  std::fprintf(stderr, "dialog: colour: %s -> cancel\n", aTitle.c_str());
  return std::nullopt;
}

std::string TDialogScript::InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) {
  std::fprintf(stderr, "dialog: input: %s: %s -> \"%s\"\n", aCaption.c_str(), aPrompt.c_str(), aDefault.c_str());
  return aDefault;
}

std::unique_ptr<TDialogScript> DialogScriptFromEnvironment() {
  const char* script = std::getenv("QUELLMARK_DIALOG_SCRIPT");
  // A variable that is set but empty still gives a script object, one with no answers.
  if (!script) return nullptr;
  return std::make_unique<TDialogScript>(script);
}

}  // namespace plat
