#pragma once
// The exception dialog without its window: what it shows (title, message, which buttons with which
// captions where, the details tabs), what its keys and buttons do, its countdown, and the page that
// stands for it in a web answer. A view (the Qt dialog) builds its widgets from the layout and
// forwards the user's input; tests drive the box directly.
//
// Threads: a box lives on the GUI thread. Other threads reach it only through the window side's
// dialog messages (BoxMessage), which the GUI thread delivers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixReport.h"

namespace qix {

// Text measures of the dialog's font.
class IQETextMeasure {
 public:
  virtual ~IQETextMeasure() = default;
  // Width of one line in pixels; a single '&' (a mnemonic) takes no room.
  virtual int TextWidth(const std::u16string& text) = 0;
  // Size of the text broken at words into lines of at most `width` pixels.
  virtual void WrappedSize(const std::u16string& text, int width, int& w, int& h) = 0;
};

// What the box knows of the screen.
struct TQEScreen {
  int width = 1280, height = 1024;
  int captionHeight = 19;
  int bitsPerPixel = 24;
  bool bigIcon = true;  // the program carries the big icon
};

struct TQERect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Button identifiers: the TQEButton ordinals, 7 for a continue button that cannot continue, 8 the
// big icon.
inline constexpr int kCantContinueId = 7, kBigIconId = 8;
// The image name of a button identifier: "send" .. "close", "cantContinue", "big".
const char16_t* ButtonImageName(int id);

struct TQEBoxButton {
  bool visible = false;
  int id = 0;  // identifier (ordinal, or kCantContinueId)
  std::u16string caption;
  int width = 0;  // the measured width w, 0 when invisible
  TQERect rect;
  bool enabled = true;
  bool isDefault = false;  // default button with the keyboard focus
};

// The exception message broken into lines at ". " away from its ends.
std::u16string BreakExceptMessage(std::u16string message);

// The page that stands for the dialog in a web answer; every text from the report is escaped.
std::string BuildExceptionHtmlPage(const std::string& bugReport, IQESettings& settings);

class TExceptionBox {
 public:
  enum TKind : uint8_t { kFullBox = 0, kDetailBox = 2, kSimpleBox = 3 };

  // Builds the box for `exc` (its settings are changed for the automatic actions). `exc` must
  // outlive the box.
  TExceptionBox(std::shared_ptr<IQEException> exc, bool defaultMsgBox, bool detailsBtn, bool makeSound,
                IQETextMeasure& measure, const TQEScreen& screen);
  ~TExceptionBox();
  TExceptionBox(const TExceptionBox&) = delete;
  TExceptionBox& operator=(const TExceptionBox&) = delete;

  const std::shared_ptr<IQEException>& Exception() const { return FExc; }
  bool DefaultMsgBox() const { return FDefaultMsgBox; }
  bool MakeSound() const { return FMakeSound; }
  const std::u16string& Title() const { return FTitle; }
  const std::u16string& Text() const { return FText; }
  TQERect TextRect() const { return FTextRect; }
  bool HasBigIcon() const { return FBigIcon; }
  // By TQEButton ordinal (0 .. 6).
  const TQEBoxButton& Button(int ordinal) const { return FButtons[size_t(ordinal)]; }
  int BtnHeight() const { return FBtnHeight; }
  bool FlatButtons() const { return !FDefaultMsgBox && !FUglyBtns; }
  int ClientWidth() const { return FClientWidth; }
  int ClientHeight() const { return FClientHeight; }
  // The sizeable kind with the details tabs.
  bool Sizeable() const { return FSizeable; }
  bool HasTabs() const { return FSizeable; }
  TQERect TabsRect() const { return FTabsRect; }

  // The window that shows the box: the exception's actions get it as their parent, so that an
  // action's assistant comes up over the box (no window, no assistant step).
  void SetWindow(uintptr_t window) { FWindow = window; }
  uintptr_t Window() const { return FWindow; }

  // The user's input. Each may end the box (Closed) or ask for the full box again (Reshow).
  void Click(int ordinal);  // a button, also Enter on the focused one
  void CloseRequest();      // the close box, Alt+F4, Esc
  void Help();              // F1
  // The text Ctrl+C puts on the clipboard.
  std::u16string CopyText();
  // A dialog message of the window side: WM_QE_* numbers; true when the box took it.
  bool BoxMessage(uint32_t message, uint64_t wParam, int64_t lParam);
  // A bigger window: continue, restart and close move right by dx, the tabs grow by dx and dy.
  // False (nothing changes) below the first size.
  bool Resize(int newClientWidth, int newClientHeight);

  // The countdown: the button it presses (TQEButton ordinal) or -1; Tick is called every 10 ms
  // and returns true when the line moved (the view repaints); it presses the button itself.
  int TimerButton() const { return FTimerBtn; }
  bool CountdownRunning() const { return FTime != 0; }
  int CountdownX() const { return FOldX; }
  bool Tick();
  void StopCountdown();

  bool Closed() const { return FClosed; }
  bool Reshow() const { return FReshow; }
  // The view's hooks: the report changed (refresh the tabs), the box closes.
  std::function<void()> OnReportChanged;
  std::function<void()> OnClose;

  void DoDetails();
  void CloseMainWnd();

  // The open box of an exception on this process, or nullptr (GUI thread).
  static TExceptionBox* Find(const IQEException* exc);

 private:
  void Layout(IQETextMeasure& measure, const TQEScreen& screen, bool detailsBtn);
  static void BugReportChanged(bool complete, const std::string& bugReport,
                               const std::shared_ptr<IQEException>& exceptIntf);

  std::shared_ptr<IQEException> FExc;
  bool FDefaultMsgBox, FMakeSound, FUglyBtns = false, FBigIcon = false, FSizeable = false;
  std::u16string FTitle, FText;
  TQERect FTextRect, FTabsRect;
  TQEBoxButton FButtons[7];
  int FBtnHeight = 22, FClientWidth = 0, FClientHeight = 0, FMinWidth = 0, FMinHeight = 0;
  int FTimerBtn = -1;
  uint64_t FTime = 0;
  int FOldX = -1;
  bool FClosed = false, FReshow = false, FShuttingDown = false;
  uintptr_t FWindow = 0;
};

// The dialog's message loop: shows the box until it closes and, after its details button, the full
// box again with the details tabs (no sound). `run` shows one box and returns when it is closed.
using TQEBoxRunner = std::function<void(TExceptionBox& box)>;
void ShowExceptionDialog(const std::shared_ptr<IQEException>& exc, TExceptionBox::TKind kind, bool makeSound,
                         IQETextMeasure& measure, const TQEScreen& screen, const TQEBoxRunner& run);
// What the show setting asks for: the full box, the simple boxes or nothing (an assistant the
// program lacks falls back to the full box). False when nothing was shown.
bool PresentExceptionBox(const std::shared_ptr<IQEException>& exc, IQETextMeasure& measure, const TQEScreen& screen,
                         const TQEBoxRunner& run);

}  // namespace qix
