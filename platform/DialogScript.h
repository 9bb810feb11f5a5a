#pragma once
// Answers that the real program gives to its boxes and file prompts when a test drives it
// (QUELLMARK_DIALOG_SCRIPT): a comma-separated list taken in order. A box takes a button name
// (Yes, No, OK, Cancel, Abort, Retry, Ignore; any case); a file prompt takes "file:<path>" or
// "cancel". An answer that the box does not offer, or a script that has run out, gives the cautious
// default (Cancel, else No, else Abort, else OK). Every box and prompt is written to standard error
// with the answer given, so a test can read what the program asked.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Dialogs.h"

namespace plat {

class TDialogScript final : public IDialogs {
 public:
  explicit TDialogScript(const std::string& aScript);
  int MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons, const std::string& caption = {}) override;
  std::optional<std::string> PromptForSaveFile(const TSaveDialogOptions& options) override;
  std::optional<std::string> PromptForOpenFile(const TOpenDialogOptions& options) override;
  std::optional<uint32_t> PickColor(uint32_t aInitial, const std::string& aTitle) override;
  std::string InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) override;
  size_t Remaining() const;

 private:
  std::optional<std::string> Next();
  std::optional<std::string> FilePrompt(const char* aKind, const std::string& aTitle);
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
};

// The modal result of a button name ("Yes", "ok" ...); mrNone for another text.
int ModalResultOfName(const std::string& aName);
// The script of QUELLMARK_DIALOG_SCRIPT, or nullptr when it is not set.
std::unique_ptr<TDialogScript> DialogScriptFromEnvironment();

}  // namespace plat
