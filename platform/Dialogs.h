#pragma once
// Questions and messages that a headless part must put to the operator (start-up questions,
// confirmations, error boxes, the name of a file to save, a colour, a line of text). The Qt interface installs a real
// implementation; tests install a ScriptedDialogs; without either, the default answers and logs the
// text to standard error.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons as a bit set.
enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0, mbNo = 1u << 1, mbOK = 1u << 2, mbCancel = 1u << 3, mbAbort = 1u << 4,
  mbRetry = 1u << 5, mbIgnore = 1u << 6, mbAll = 1u << 7, mbNoToAll = 1u << 8, mbYesToAll = 1u << 9,
  mbHelp = 1u << 10, mbClose = 1u << 11
};
inline constexpr unsigned mbYesNo = mbYes | mbNo;
inline constexpr unsigned mbYesNoCancel = mbYes | mbNo | mbCancel;
inline constexpr unsigned mbOKCancel = mbOK | mbCancel;

// Modal results.
enum TModalResult : int {
  mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7,
  mrClose = 8, mrAll = 12, mrNoToAll = 13, mrYesToAll = 14
};

// The program's title: the caption of boxes that have no type of their own.
std::string ApplicationTitle();
void SetApplicationTitle(std::string aTitle);

// A task dialog: a message box with a main instruction above its text and buttons of its own ids
// and captions. X or Y negative: centred in that direction on the monitor nearest the parent (the
// active window); otherwise measured from that monitor's top-left corner.
struct TTaskDialogButton {
  int Id = 0;
  std::string Caption;
  bool operator==(const TTaskDialogButton&) const = default;
};
struct TTaskDialogParams {
  std::string Title;        // the window's title
  std::string Instruction;  // the main line; empty: none
  std::string Content;
  TMsgDlgType Icon = TMsgDlgType::mtCustom;  // mtConfirmation shows the information icon
  std::vector<TTaskDialogButton> Buttons;
  int DefaultButton = 0;    // an id of Buttons
  int X = -1, Y = -1;
  int HelpContext = 0;      // not 0: a help request asks for it
  std::string HelpFile;
};


// A prompt for the name of a file to save. The filter is "description|mask" pairs joined by '|'
// ("Config files (*.cfg)|*.CFG"); the default extension (without the dot) is what the dialog adds
// to a typed name that has none.
struct TSaveDialogOptions {
  std::string title;
  std::string initialDir;
  std::string filter;
  std::string defaultExt;
  std::string fileName;  // proposed name
};

// A prompt for the name of an existing file to open; the same fields (no default extension).
using TOpenDialogOptions = TSaveDialogOptions;

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // Shows a message with buttons; returns the modal result of the button chosen.
  virtual int MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons,
                         const std::string& caption = {}) = 0;
  // Shows an information message with an OK button.
  virtual void ShowMessage(const std::string& text) { MessageDlg(text, TMsgDlgType::mtInformation, mbOK); }
  // Asks for the name of a file to save; the chosen path, or nullopt when the operator cancelled.
  // Without an interface nobody can answer, so the default cancels.
  virtual std::optional<std::string> PromptForSaveFile(const TSaveDialogOptions& options);
  // Asks for an existing file to open; the chosen path, or nullopt when the operator cancelled.
  // The default cancels.
  virtual std::optional<std::string> PromptForOpenFile(const TOpenDialogOptions& options);
  // Whether the system offers task dialogs (message boxes with a main instruction); none headless.
  virtual bool HasTaskDialog() const { return false; }
  // Shows a task dialog and returns the id of the button pressed (closing it counts as the id of
  // the cancelling button when it has one, else of its default). Headless nobody answers: logged,
  // and the cautious id comes back.
  virtual int TaskDialog(const TTaskDialogParams& aParams);
  // The colour dialog, titled aTitle (empty: the system's title), starting at aInitial (a colour
  // of platform/Graphics.h, 0x00BBGGRR); the chosen colour, or nullopt when the operator
  // cancelled. The default cancels.
  virtual std::optional<uint32_t> PickColor(uint32_t aInitial, const std::string& aTitle);
  // A box asking for one line of text under a caption and a prompt, filled with aDefault; the text
  // entered, or aDefault when the operator cancelled. The default cancels.
  virtual std::string InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault);
};

IDialogs& Dialogs();
// Installs the dialogs in use; nullptr restores the default. The caller keeps the object alive.
void SetDialogs(IDialogs* dialogs);

// The cautious answer to a set of buttons: Cancel, else No, else Abort, else OK.
int DefaultAnswer(unsigned buttons);

// Answers from a script, records what was shown. An empty script gives the default answer.
class ScriptedDialogs final : public IDialogs {
 public:
  struct Shown {
    std::string text, caption;
    TMsgDlgType type;
    unsigned buttons;
  };
  void Answer(int result);
  int MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons,
                 const std::string& caption = {}) override;
  std::vector<Shown> Take();

  // Save prompts: each answer is a chosen path or nullopt (cancel); an empty script cancels.
  void AnswerSaveFile(std::optional<std::string> path);
  std::optional<std::string> PromptForSaveFile(const TSaveDialogOptions& options) override;
  std::vector<TSaveDialogOptions> TakeSavePrompts();
  // Open prompts likewise.
  void AnswerOpenFile(std::optional<std::string> path);
  std::optional<std::string> PromptForOpenFile(const TOpenDialogOptions& options) override;
  std::vector<TOpenDialogOptions> TakeOpenPrompts();

  // Colour dialogs: each answer a colour or nullopt (cancel); an empty script cancels. The titles
  // and first colours shown are recorded.
  struct ColorPrompt {
    uint32_t initial;
    std::string title;
  };
  void AnswerColor(std::optional<uint32_t> aColor);
  std::optional<uint32_t> PickColor(uint32_t aInitial, const std::string& aTitle) override;
  std::vector<ColorPrompt> TakeColorPrompts();
  // Input boxes: each answer the text entered or nullopt (cancel: the default comes back); an
  // empty script cancels.
  struct InputPrompt {
    std::string caption, prompt, value;
  };
  void AnswerInput(std::optional<std::string> aText);
  std::string InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) override;
  std::vector<InputPrompt> TakeInputPrompts();
  // Task dialogs: each answer a button id; an empty script presses the default button. Offered
  // only when TaskDialogAvailable is set.
  bool TaskDialogAvailable = false;
  bool HasTaskDialog() const override { return TaskDialogAvailable; }
  void AnswerTask(int aId);
  int TaskDialog(const TTaskDialogParams& aParams) override;
  std::vector<TTaskDialogParams> TakeTaskDialogs();

 private:
  std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<Shown> shown_;
  std::deque<std::optional<std::string>> saveAnswers_;
  std::vector<TSaveDialogOptions> savePrompts_;
  std::deque<std::optional<std::string>> openAnswers_;
  std::vector<TOpenDialogOptions> openPrompts_;
  std::deque<std::optional<uint32_t>> colorAnswers_;
  std::vector<ColorPrompt> colorPrompts_;
  std::deque<std::optional<std::string>> inputAnswers_;
  std::vector<InputPrompt> inputPrompts_;
  std::deque<int> taskAnswers_;
  std::vector<TTaskDialogParams> taskDialogs_;
};

// The id a task dialog gives when it is closed without a button: Cancel's when it has one, else
// the default button's.
int TaskDialogCloseId(const TTaskDialogParams& aParams);

}  // namespace plat
