/*
 * Builds the exception dialog's model (texts, button layout, countdown, reactions to clicks and
 * messages) and an HTML page with the same message and report. ShowExceptionDialog constructs a
 * box, hands it to the runner and, once that returns, may show a second, full box with the report
 * open. Choices are kept in the exception's settings, so what one box changes there is seen by the
 * next box for that exception. Live boxes are listed in a locked global list. Report changes can
 * arrive on any thread and are turned into dialog messages, which BoxMessage handles.
 */
#include "lib/crashreport/qixExceptBox.h"

#include <algorithm>
#include <mutex>

#include "lib/crashreport/qixExceptCapture.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace qix {

namespace {

// Guards gBoxes, whose pointers are not owned: a box adds itself once its layout is done and
// removes itself in its destructor.
std::mutex gBoxesLock;
std::vector<TExceptionBox*> gBoxes;

// Monotonic time, so setting the system clock neither shortens nor stretches a countdown.
uint64_t NowMs() { return uint64_t(plat::Clock().MonotonicNanos() / 1000000); }

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
std::u16string HtmlEscape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. The searched text must not be empty, as it would then match at every position.
void ReplaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  for (size_t p = text.find(what); p != std::u16string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

}  // namespace

const char16_t* ButtonImageName(int id) {
  static const char16_t* const names[] = {u"send",    u"save",    u"print", u"show",        u"continue",
                                          u"restart", u"close",   u"cantContinue", u"big"};
  // An id outside 0 to 8 gives an empty name instead of reading past the table.
  return id >= 0 && id <= 8 ? names[id] : u"";
}

// Turns the space after a sentence's full stop into a CR LF. Messages under 30 characters stay as
// they are. The full stop must be at position 20 or later and at least 10 characters before the
// end: with 30 characters, only position 20 qualifies, leaving 9 characters after the space.
std::u16string BreakExceptMessage(std::u16string message) {
  const int len = int(message.size());
  if (len < 30) return message;
  // Positions count from 1; a "." at p with a space after it breaks the line there.
  for (int p = len - 10; p >= 20; --p) {
    // Running from the end to the front keeps the positions still to be tested valid, since each
    // insertion shifts only the text behind it.
    if (message[size_t(p - 1)] == u'.' && message[size_t(p)] == u' ') {
      message[size_t(p)] = u'\r';
      message.insert(size_t(p) + 1, 1, u'\n');
    }
  }
  return message;
}

std::string BuildExceptionHtmlPage(const std::string& bugReport, IQESettings& settings) {
  const std::u16string crlf = u"\r\n";
  // The message is the program's text, the variables come from the report: the text is escaped
  // before its line breaks become tags, the report's values before they go in.
  std::u16string message = HtmlEscape(settings.GetPropStrRaw("ExceptMsg"));
  ReplaceAll(message, u"%LF%", u"<br>" + crlf);
  const std::u16string exceptClass = HtmlEscape(Utf8ToWide(ReportHeaderValue(bugReport, "exception class")));
  const std::u16string exceptMsg = HtmlEscape(Utf8ToWide(ReportHeaderValue(bugReport, "exception message")));
  const std::u16string details = HtmlEscape(Utf8ToWide(ReportSectionText(bugReport, "error details")));
  // The report ends up inside a text area; unescaped, a closing tag within it would end that
  // element early.
  const std::u16string report = HtmlEscape(Utf8ToWide(bugReport));
  ExpandReportVariables(settings.Module(), message, exceptClass, details, report, exceptMsg);
  const bool autoShow = settings.GetAutoShowBugReport();
  // The page has its continue button even where the dialog hides it, so a fixed caption stands in
  // for the hidden one.
  const std::u16string cont =
      HtmlEscape(settings.GetContinueBtnVisible() ? settings.GetContinueBtnCaption() : u"continue application");
  // Without a show button the cell still gets a blank, which keeps the row's four columns that the
  // other rows span.
  std::u16string show = u"&nbsp;";
  if (!autoShow && settings.GetShowBtnVisible())
    show = u"<button style=\"height:19.5pt;\" onClick=\"document.getElementById('bugReport').style.visibility="
           u"'visible';this.style.visibility='hidden';\">&nbsp;" +
           HtmlEscape(settings.GetShowBtnCaption()) + u"&nbsp;</button>";
  std::u16string page;
  page += u"<html><head><title>" + HtmlEscape(settings.GetTitleBar()) + u"</title></head><body>" + crlf;
  page += u"<table border=\"0\" width=\"100%\" height=\"100%\">" + crlf;
  page += u"<tr><td colspan=4 style=\"height:2pt;\"></td></tr>" + crlf;
  page += u"<tr><td colspan=4 valign=\"top\"><p style=\"font-family:Tahoma,'MS Sans Serif';font-size:13pt;"
          u"margin-left:4px;\">" +
          message + u"</p></td></tr>" + crlf;
  page += u"<tr><td colspan=4 style=\"height:8pt;\"></td></tr>" + crlf;
  page += u"<tr><td><button onClick=\"history.back();\" style=\"height:19.5pt;\">&nbsp;" + cont +
          u"&nbsp;</button></td>" + crlf;
  page += u"<td><p>&nbsp;&nbsp;</p></td>" + crlf;
  page += u"<td>" + show + u"</td>" + crlf;
  page += u"<td width=\"100%\"></td></tr>" + crlf;
  page += u"<tr><td colspan=4 style=\"height:8pt;\"></td></tr>" + crlf;
  page += u"<tr><td colspan=4 height=\"100%\">" + crlf;
  // Hidden at first unless the report is to open by itself; the show button's script looks the
  // area up by this id, so both must change together.
  page += u"<textarea id=\"bugReport\" readonly cols=\"80\" rows=\"20\" style=\"width:100%;height:100%;" +
          std::u16string(autoShow ? u"" : u"visibility:hidden;") + u"\">" + crlf;
  page += report + u"</textarea></td></tr></table></body></html>";
  return WideToUtf8(page);
}

// ---- The box ----------------------------------------------------------------------------------------

TExceptionBox::TExceptionBox(std::shared_ptr<IQEException> exc, bool defaultMsgBox, bool detailsBtn,
                             bool makeSound, IQETextMeasure& measure, const TQEScreen& screen)
    : FExc(std::move(exc)), FDefaultMsgBox(defaultMsgBox), FMakeSound(makeSound) {
  IQEModuleSettings& s = FExc->Settings();
  // Automatic actions: the details shown anyway need no button; the first action that applies
  // gets the focus.
  if (!FDefaultMsgBox) {
    // These setters write to the exception's settings, not to the box, so they must run before
    // Layout reads visibility and focus.
    if (s.GetAutoShowBugReport()) s.SetShowBtnVisible(false);
    if (AutoActionAllowed(uint32_t(s.GetAutoClose())) && s.GetCloseBtnVisible())
      s.SetFocusedButton(bCloseApplication);
    else if (AutoActionAllowed(uint32_t(s.GetAutoRestart())) && s.GetRestartBtnVisible())
      s.SetFocusedButton(bRestartApplication);
    else if (s.GetAutoContinue() && s.GetContinueBtnVisible() && FExc->GetCanContinue())
      s.SetFocusedButton(bContinueApplication);
  }
  // Texts.
  const bool frozen = FExc->GetExceptType() == etFrozen;
  // Only this copy gets line breaks; CopyText returns the message without them.
  const std::u16string broken = BreakExceptMessage(FExc->GetExceptMessage());
  auto expanded = [&](const char* key) {
    WideString text = s.GetPropStrRaw(key);
    const WideString report = Utf8ToWide(FExc->GetBugReport(false));
    // The error details are what the user wrote into the report's section of that name; without
    // one the variable stays for a later expansion (a mail, a send assistant).
    WideString errorDetails = u"%errorDetails%";
    if (auto sections = FExc->GetBugReportSections(); sections && sections->FindItem(u"Error Details") >= 0)
      errorDetails = sections->GetContent(u"Error Details");
    ExpandReportVariables(s.Module(), text, FExc->GetExceptClass(), errorDetails, report, broken);
    return text;
  };
  if (!FDefaultMsgBox) {
    FText = expanded(frozen ? "FrozenMsg" : "ExceptMsg");
    FTitle = s.GetTitleBar();
  } else {
    FText = frozen ? expanded("FrozenMsg") : broken;
    FTitle = Utf8ToWide(plat::ProgramFile().stem().string());
  }
  FUglyBtns = s.GetNoOwnerDrawButtons();
  FBigIcon = screen.bigIcon;
  Layout(measure, screen, detailsBtn);
  {
    std::lock_guard lock(gBoxesLock);
    gBoxes.push_back(this);
  }
  // The countdown starts once the layout is done.
  if (!FDefaultMsgBox) {
    // Same order as for the focus above, but tested against the buttons Layout really placed. A
    // simple or detail box gets no countdown.
    auto qualifies = [&](int ordinal) { return FButtons[ordinal].visible; };
    if (AutoActionAllowed(uint32_t(s.GetAutoClose())) && qualifies(bCloseApplication))
      FTimerBtn = bCloseApplication;
    else if (AutoActionAllowed(uint32_t(s.GetAutoRestart())) && qualifies(bRestartApplication))
      FTimerBtn = bRestartApplication;
    else if (s.GetAutoContinue() && qualifies(bContinueApplication) && FExc->GetCanContinue())
      FTimerBtn = bContinueApplication;
    // Zero in FTime means that no countdown runs, so a clock reading of 0 is raised to 1.
    if (FTimerBtn >= 0) FTime = std::max<uint64_t>(NowMs(), 1);
  }
  // The report may still be completing: its changes refresh the tabs.
  FExc->RegisterBugReportCallback(&TExceptionBox::BugReportChanged, false);
}

TExceptionBox::~TExceptionBox() {
  {
    std::lock_guard lock(gBoxesLock);
    gBoxes.erase(std::remove(gBoxes.begin(), gBoxes.end(), this), gBoxes.end());
  }
  bool other = false;
  {
    std::lock_guard lock(gBoxesLock);
    // Boxes for the same exception share one callback. This box has already left the list, so a
    // match is another box that still needs the notifications.
    for (auto* b : gBoxes) other = other || b->FExc == FExc;
  }
  if (!other) FExc->UnregisterBugReportCallback(&TExceptionBox::BugReportChanged);
}

// Looks from the newest box to the oldest and skips closed ones that are not destroyed yet. The
// caller gets a plain pointer, valid only while that box lives.
TExceptionBox* TExceptionBox::Find(const IQEException* exc) {
  std::lock_guard lock(gBoxesLock);
  for (auto it = gBoxes.rbegin(); it != gBoxes.rend(); ++it)
    if ((*it)->FExc.get() == exc && !(*it)->FClosed) return *it;
  return nullptr;
}

void TExceptionBox::BugReportChanged(bool, const std::string&, const std::shared_ptr<IQEException>& exceptIntf) {
  // Any thread: only a message to the dialog's thread.
  if (exceptIntf) WindowSide().PostDialogMessage(exceptIntf.get(), WM_QE_BUGREPORT_CHANGED, 1357, 2468);
}

// Measures the buttons first, because their total width decides where the text wraps; the text
// height then decides where the button rows start. Button indexes are fixed: 0 to 3 are send,
// save, print and show, 4 to 6 the actions continue, restart and close. A simple or detail box
// uses only 3 and 4, as details and OK.
void TExceptionBox::Layout(IQETextMeasure& measure, const TQEScreen& screen, bool detailsBtn) {
  IQEModuleSettings& s = FExc->Settings();
  const bool full = !FDefaultMsgBox;
  const bool visible[7] = {full && s.GetSendBtnVisible(),     full && s.GetSaveBtnVisible(),
                           full && s.GetPrintBtnVisible(),    full ? s.GetShowBtnVisible() : detailsBtn,
                           full ? s.GetContinueBtnVisible() : true, full && s.GetRestartBtnVisible(),
                           full && s.GetCloseBtnVisible()};
  const std::u16string captions[7] = {s.GetSendBtnCaption(),  s.GetSaveBtnCaption(),
                                      s.GetPrintBtnCaption(), full ? s.GetShowBtnCaption() : s.GetDetailsBtnCaption(),
                                      full ? s.GetContinueBtnCaption() : s.GetOkBtnCaption(),
                                      s.GetRestartBtnCaption(), s.GetCloseBtnCaption()};
  FBtnHeight = !full ? 23 : FUglyBtns ? 26 : 22;
  int w[7];
  for (int i = 0; i < 7; ++i) {
    FButtons[i].visible = visible[i];
    FButtons[i].id = i;
    FButtons[i].caption = captions[i];
    // Hidden buttons count 0, so the sums below need no tests. The width includes the 4 pixel gap
    // that place() takes off again: a text of 61 gives 100 here and a 96 wide button.
    w[i] = visible[i] ? 39 + std::max(0, measure.TextWidth(captions[i])) : 0;
    // In a simple or detail box a text of 20 gives 59, raised to 79, which makes a 75 wide button.
    if (!full && visible[i] && w[i] < 75) w[i] = 79;
    FButtons[i].width = w[i];
  }
  const int lastW = std::max({w[bContinueApplication], w[bRestartApplication], w[bCloseApplication]});
  int R = int(visible[4]) + int(visible[5]) + int(visible[6]);
  const bool upper = visible[0] || visible[1] || visible[2] || visible[3];
  // Two or more actions beside other buttons form a column at the right, all as wide as the
  // widest; otherwise all buttons share one row.
  const bool stacked = full && R > 1 && upper;
  // One action button (or none) takes the room of two rows.
  if (R < 2) R = 2;

  int W;
  if (!full)
    W = w[4] + 26 + (visible[3] ? 2 + w[3] : 0);
  else if (stacked)
    W = w[0] + w[1] + w[2] + w[3] + lastW + 14;
  else
    W = w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + 14;
  // Width the text cannot use: the margins, the column of stacked buttons and the icon.
  int M = stacked ? lastW + 40 : 26;
  if (FBigIcon) M += 40;
  int tw = 0, th = 0;
  // The text may widen a narrow box, up to 664 in total. With M = 66, W = 250 and a wrapped text
  // 300 wide, the box becomes 366 wide.
  measure.WrappedSize(FText, W < 664 ? 664 - M : W - M, tw, th);
  int BW = tw + M > W ? tw + M : W;
  FSizeable = full && s.GetAutoShowBugReport();
  // The room for the report tabs is limited by the screen: 640 wide with a caption height of 20
  // allows 540.
  if (FSizeable) BW = std::max(BW, std::min(664, screen.width - 5 * screen.captionHeight));
  int Y = FBigIcon && th < 26 ? 31 : th + 5;
  // Three stacked rows start one row higher, beside the text, so the last row stays where a
  // two-row box has it. With Y = 65 and buttons 22 high, Y becomes 39 and the rows lie at 39, 65
  // and 91. Unstacked, the three share a row and R drops to 2.
  if (R == 3) {
    if (stacked)
      Y = std::max(Y - (FBtnHeight + 4), 7);
    else
      R = 2;
  }
  auto place = [&](int i, int x, int row, int width) {
    FButtons[i].rect = TQERect{x, Y + row * (FBtnHeight + 4), width - 4, FBtnHeight};
  };
  if (full) {
    int x = 6;
    for (int i = 0; i < 4; ++i)
      if (visible[i]) {
        place(i, x, R - 1, w[i]);
        x += w[i];
      }
    x = stacked ? BW - lastW - 8 : BW - (w[4] + w[5] + w[6]) - 8;
    // Restart moves up to row 0 when continue is hidden, and close takes the last row, level with
    // the buttons on the left.
    const int rows[3] = {0, s.GetContinueBtnVisible() ? 1 : 0, R - 1};
    for (int i = 4; i < 7; ++i) {
      if (!visible[i]) continue;
      if (stacked) {
        place(i, x, rows[i - 4], lastW);
      } else {
        place(i, x, 1, w[i]);
        x += w[i];
      }
    }
  } else {
    int x = visible[3] ? (BW - w[4] - w[3] + 2) / 2 - 3 : (BW - w[4] + 4) / 2 - 3;
    place(4, x, 1, w[4]);
    x += w[4] + 2;
    if (visible[3]) place(3, x, 1, w[3]);
  }
  int BH = !full ? Y + 2 * (23 + 4) + 13 : R * (FBtnHeight + 4) + Y + 8;
  // Continue is greyed out only if another action is left to press. As the sole action it stays
  // enabled, and Click then closes the application instead.
  if (visible[4] && !FExc->GetCanContinue() && (visible[5] || visible[6])) {
    FButtons[4].enabled = false;
    FButtons[4].id = kCantContinueId;
  }
  // A text lower than the icon is centred against it: a height of 13 gives a top of 18.
  FTextRect = TQERect{FBigIcon ? 51 : 11, FBigIcon && th < 26 ? (26 - th) / 2 + 12 : 12, tw, th};
  // B keeps the height of the text and button part; the tabs start 4 above it and get what the
  // screen limit leaves. With B = 125 the box is 616 high and the tabs are 485 high from 121.
  const int B = BH;
  if (FSizeable) BH += 491;
  BH = std::min(BH, screen.height - 5 * screen.captionHeight);
  if (FSizeable) FTabsRect = TQERect{5, B - 4, BW - 15, BH - B - 6};
  // The initial size is also the smallest that Resize accepts.
  FClientWidth = FMinWidth = BW;
  FClientHeight = FMinHeight = BH;
  // One default button: the focused one (a simple box's OK).
  const int focused = !full ? int(bContinueApplication) : int(s.GetFocusedButton());
  if (focused >= 0 && focused < 7 && visible[focused] && FButtons[focused].enabled)
    FButtons[focused].isDefault = true;
}

// Takes the button's index, not its id, which Layout may have replaced. Any accepted click ends
// the countdown first, so it cannot press a second button later.
void TExceptionBox::Click(int ordinal) {
  if (ordinal < 0 || ordinal > 6 || !FButtons[ordinal].visible || FClosed) return;
  StopCountdown();
  switch (ordinal) {
    case bShowBugReport: DoDetails(); break;
    case bCloseApplication: FExc->CloseApplication(FWindow); break;
    case bRestartApplication: FExc->RestartApplication(FWindow); break;
    case bContinueApplication:
      if (FExc->GetCanContinue())
        FExc->ContinueApplication(FWindow);
      else
        FExc->CloseApplication(FWindow);
      break;
    case bSendBugReport: FExc->SendBugReport(FWindow); break;
    case bSaveBugReport: FExc->SaveBugReport(FWindow); break;
    case bPrintBugReport: FExc->PrintBugReport(FWindow); break;
  }
}

// Closing the window counts as pressing the focused action. If the focus is on another button, the
// first usable of continue, close and restart is taken; a simple or detail box that cannot
// continue closes the application.
void TExceptionBox::CloseRequest() {
  if (FClosed) return;
  switch (FExc->Settings().GetFocusedButton()) {
    case bContinueApplication: FExc->ContinueApplication(FWindow); return;
    case bRestartApplication: FExc->RestartApplication(FWindow); return;
    case bCloseApplication: FExc->CloseApplication(FWindow); return;
    default: break;
  }
  if (FButtons[bContinueApplication].visible && FExc->GetCanContinue())
    FExc->ContinueApplication(FWindow);
  else if (FButtons[bCloseApplication].visible)
    FExc->CloseApplication(FWindow);
  else if (FButtons[bRestartApplication].visible)
    FExc->RestartApplication(FWindow);
  else if (FDefaultMsgBox)
    FExc->CloseApplication(FWindow);
}

void TExceptionBox::Help() {
  bool handled = false;
  RunExceptionHandlers(FWindow, kActionEvent, eaHelp, handled, FExc);
}

// Copies what the user sees: the whole report if it is open, otherwise just the message.
std::u16string TExceptionBox::CopyText() {
  if (FExc->Settings().GetAutoShowBugReport()) return Utf8ToWide(FExc->GetBugReport(false));
  return FExc->GetExceptMessage();
}

bool TExceptionBox::BoxMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  // Both values must equal those BugReportChanged posts. The message counts as handled even when
  // the box is already closed.
  if (message == WM_QE_BUGREPORT_CHANGED && wParam == 1357 && lParam == 2468) {
    if (OnReportChanged && !FClosed) OnReportChanged();
    return true;
  }
  if (message == WM_QE_SHOW_DETAILS) {
    DoDetails();
    return true;
  }
  if (message == WM_QE_CLOSE_DIALOG) {
    CloseMainWnd();
    return true;
  }
  // False leaves the message to the caller's own handling.
  return false;
}

bool TExceptionBox::Resize(int newClientWidth, int newClientHeight) {
  if (!FSizeable || newClientWidth < FMinWidth || newClientHeight < FMinHeight) return false;
  const int dx = newClientWidth - FClientWidth, dy = newClientHeight - FClientHeight;
  if (dx == 0 && dy == 0) return true;
  // The action buttons keep their distance to the right edge; the others stay put. Extra height
  // goes to the tabs alone, as all buttons lie above them.
  for (int i = bContinueApplication; i <= bCloseApplication; ++i) FButtons[i].rect.x += dx;
  FTabsRect.w += dx;
  FTabsRect.h += dy;
  FClientWidth = newClientWidth;
  FClientHeight = newClientHeight;
  return true;
}

// Advances the progress mark on the countdown button and returns true if it moved, so the caller
// knows when to redraw.
bool TExceptionBox::Tick() {
  if (FTime == 0 || FTimerBtn < 0 || FClosed) return false;
  const uint64_t delay = uint64_t(std::max(0, FExc->Settings().GetAutoDelay()));
  // Without a delay the countdown button is chosen but nothing moves.
  if (delay == 0) return false;
  const uint64_t t = NowMs() - FTime;
  const uint64_t bw = uint64_t(std::max(0, FButtons[FTimerBtn].rect.w));
  const bool flat = FlatButtons();
  // The delay is in seconds and the elapsed time in milliseconds; adding delay * 500 rounds to the
  // nearest pixel. Flat, 80 wide and with a delay of 10, the mark is at 40 after 5000 ms, and the
  // press comes when it passes 80, shortly after 10 seconds.
  const int x = flat ? int((t * bw + delay * 500) / (delay * 1000))
                     : int((t * (bw > 11 ? bw - 11 : 0) + delay * 500) / (delay * 1000) + 5);
  if (x == FOldX) return false;
  FOldX = x;
  if (x > (flat ? int(bw) : int(bw) - 6)) {
    // The countdown presses its button once.
    const int button = FTimerBtn;
    StopCountdown();
    Click(button);
  }
  return true;
}

// Clearing FTime is what makes Tick return early; FTimerBtn keeps its value. The -1 matches no
// computed position.
void TExceptionBox::StopCountdown() {
  FTime = 0;
  FOldX = -1;
}

void TExceptionBox::DoDetails() {
  bool handled = false;
  RunExceptionHandlers(FWindow, kActionEvent, eaShowBugReport, handled, FExc);
  // Whatever the handlers answered, the box comes again with its details.
  FReshow = true;
  CloseMainWnd();
}

// FClosed is set before OnClose is called, so a nested or repeated call returns at once and
// OnClose runs no more than once per box.
void TExceptionBox::CloseMainWnd() {
  if (FClosed) return;
  FShuttingDown = true;
  FClosed = true;
  StopCountdown();
  if (OnClose) OnClose();
}

void ShowExceptionDialog(const std::shared_ptr<IQEException>& exc, TExceptionBox::TKind kind, bool makeSound,
                         IQETextMeasure& measure, const TQEScreen& screen, const TQEBoxRunner& run) {
  bool reshow;
  {
    TExceptionBox box(exc, kind != TExceptionBox::kFullBox, kind == TExceptionBox::kDetailBox, makeSound, measure,
                      screen);
    run(box);
    // Read inside the block because the box is destroyed at its end, which takes it off the list
    // and releases the callback before a second box registers.
    reshow = box.Reshow();
  }
  if (reshow && kind != TExceptionBox::kSimpleBox) {
    IQEModuleSettings& s = exc->Settings();
    // The details come in a full box, whatever kind was shown before. The automatic actions are
    // switched off so that no countdown ends it while the user reads, and it makes no sound again.
    s.SetAutoShowBugReport(true);
    s.SetAutoContinue(false);
    s.SetAutoRestart(0);
    s.SetAutoClose(0);
    ShowExceptionDialog(exc, TExceptionBox::kFullBox, false, measure, screen, run);
  }
}

// Returns true if something was shown, false if the setting asks for nothing.
bool PresentExceptionBox(const std::shared_ptr<IQEException>& exc, IQETextMeasure& measure, const TQEScreen& screen,
                         const TQEBoxRunner& run) {
  switch (exc->GetShowSetting()) {
    case ssAssistant:
      if (auto assistant = exc->Settings().GetAssistant(exc->GetShowAssistant())) {
        // The input is stored only when the assistant ends with OK, but the form cache is filled
        // either way.
        if (assistant->RunModal(0) == nvmOk) StoreAssistantInput(assistant, exc);
        exc->Settings().FillFormCache(assistant);
        return true;
      }
      // Without an assistant the user still gets the full box.
      ShowExceptionDialog(exc, TExceptionBox::kFullBox, true, measure, screen, run);
      return true;
    case ssFullBox:
      ShowExceptionDialog(exc, TExceptionBox::kFullBox, true, measure, screen, run);
      return true;
    case ssDetailBox:
      ShowExceptionDialog(exc, TExceptionBox::kDetailBox, true, measure, screen, run);
      return true;
    case ssSimpleBox:
      ShowExceptionDialog(exc, TExceptionBox::kSimpleBox, true, measure, screen, run);
      return true;
    case ssNothing:
      break;
  }
  return false;
}

}  // namespace qix
