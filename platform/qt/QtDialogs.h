#pragma once
// The dialogs of platform/Dialogs.h on Qt: message boxes on QMessageBox (the type's title and the
// button texts through LoadResString, so a language can replace them; owned by the active window, above it and brought
// to the front), file prompts on QFileDialog in its detail view, the colour and input boxes.
// GUI thread only; install after the QApplication exists.

#include "platform/Dialogs.h"

namespace plat::qt {

class QtDialogs final : public IDialogs {
 public:
  int MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons, const std::string& caption = {}) override;
  std::optional<std::string> PromptForSaveFile(const TSaveDialogOptions& options) override;
  std::optional<std::string> PromptForOpenFile(const TOpenDialogOptions& options) override;
  std::optional<uint32_t> PickColor(uint32_t aInitial, const std::string& aTitle) override;
  std::string InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) override;
  // Task dialogs are message boxes with the instruction as their text and the content below it.
  bool HasTaskDialog() const override { return true; }
  int TaskDialog(const TTaskDialogParams& aParams) override;
};

// The Qt name filter of a "description|mask|description|mask" filter: each description with its
// masks in one list in parentheses, its own list when it ends with one ("Config files (*.cfg)|*.CFG"
// becomes "Config files (*.cfg)": the dialog matches without regard to case).
std::string QtNameFilters(const std::string& aFilter);

}  // namespace plat::qt
