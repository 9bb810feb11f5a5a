/*
 * Builds and runs the translated message and input boxes. The message calls end either in the
 * platform's task dialog, filled by TaskParams, or in the form that CreateMessageDialog builds;
 * InputQuery runs the form from CreateInputForm. Both message routes walk the same button table
 * and look captions up through ButtonCaption, so order and wording agree. The lxdlg functions
 * supply the text metrics, and a form is laid out completely from them before it is shown.
 */
#include "lib/localisation/lxDialogs.h"

#include <algorithm>

#include "lib/localisation/lxComp.h"
#include "platform/Clipboard.h"
#include "platform/Debug.h"
#include "platform/ExtCtrls.h"
#include "platform/Format.h"
#include "platform/Screen.h"
#include "platform/StdCtrls.h"
#include "platform/typeinfo/Describe.h"

QM_TYPEINFO_CLASS(TlxDialogForm, "lxComp")
QM_TYPEINFO_CLASS(TMessageForm, "lxComp")

namespace {
constexpr int kIconSize = 32;  // the system icons' size
}  // namespace

namespace lxdlg {

namespace {
// The row order is the left-to-right order on the form, and CreateInputForm picks OK and Cancel by
// their indexes 2 and 3, so moving a row affects both. Name also serves as the component name,
// hence the underscores, which CaptionKey turns into blanks for the caption lookup. Help carries
// mrNone, so pressing it leaves the box open.
constexpr TButtonInfo kButtons[12] = {
    {plat::mbYes, "Yes", plat::mrYes, 6},          {plat::mbNo, "No", plat::mrNo, 7},
    {plat::mbOK, "OK", plat::mrOk, 1},             {plat::mbCancel, "Cancel", plat::mrCancel, 2},
    {plat::mbAbort, "Abort", plat::mrAbort, 3},    {plat::mbRetry, "Retry", plat::mrRetry, 4},
    {plat::mbIgnore, "Ignore", plat::mrIgnore, 5}, {plat::mbAll, "All", plat::mrAll, 12},
    {plat::mbNoToAll, "No_To_All", plat::mrNoToAll, 13},
    {plat::mbYesToAll, "Yes_To_All", plat::mrYesToAll, 14},
    {plat::mbHelp, "Help", plat::mrNone, -1},      {plat::mbClose, "Close", plat::mrClose, 8},
};

// AverageCharSize divides by 52, the length of this string, so the two must change together.
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kTabChars = 8;

// Tabs become blanks up to the next multiple of eight characters.
std::string ExpandTabs(std::string_view aLine) {
  std::string out;
  size_t column = 0;
  for (size_t i = 0; i < aLine.size(); ++i) {
    const char c = aLine[i];
    if (c == '\t') {
      // At column 3 this gives 5 blanks; at column 8 it gives 8, so a tab adds at least one blank.
      const size_t n = kTabChars - column % kTabChars;
      out.append(n, ' ');
      column += n;
      continue;
    }
    out += c;
    // Continuation bytes of UTF-8 take no column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
  }
  return out;
}

}  // namespace

const TButtonInfo (&Buttons())[12] { return kButtons; }

std::string CaptionKey(std::string_view aName) {
  std::string key(aName);
  std::replace(key.begin(), key.end(), '_', ' ');
  return key;
}

// Works in 64 bits so that the product cannot overflow, and moves the sign of c to the product so
// that the divisor is positive. Halves round away from zero: 10 * 7 / 4 is 17.5, computed as (140
// + 4) / 8 = 18, and -10 * 7 / 4 gives -18. A zero divisor yields -1.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const int64_t p = static_cast<int64_t>(a) * b;
  const int64_t d = c < 0 ? -static_cast<int64_t>(c) : c;
  const int64_t n = c < 0 ? -p : p;
  const int64_t r = n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d));
  return static_cast<int>(r);
}

// The division drops the remainder: a run 371 pixels wide gives 7.
plat::TPoint AverageCharSize(const plat::TFont& aFont) {
  return {plat::TextWidth(kLetters, aFont) / 52, plat::TextHeight(kLetters, aFont)};
}

// Splits the text at line feeds and wraps each paragraph on its own. Empty text still counts as
// one line, and so does the empty paragraph after a final line feed, so the height is at least one
// line.
plat::TPoint MeasureWrapped(std::string_view aText, const plat::TFont& aFont, int aMaxWidth) {
  const int lineHeight = plat::TextHeight(kLetters, aFont);
  int width = 0, lines = 0;
  size_t start = 0;
  for (;;) {
    size_t end = aText.find('\n', start);
    std::string_view raw = aText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The carriage return of a CR LF pair would otherwise be measured as part of the line.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string para = ExpandTabs(raw);
    // Greedy: as many words as fit; a word too wide for the box stands alone on its line.
    std::string line;
    size_t pos = 0;
    bool any = false;
    // The loop ends at the break below, once no blank is left. Two blanks in a row yield an empty
    // word between them, so they keep their width in the measured line.
    while (pos <= para.size()) {
      size_t blank = para.find(' ', pos);
      const std::string word = para.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
      std::string candidate = any ? line + ' ' + word : word;
      // The first word is taken without measuring, which is what lets an overlong word stand
      // alone. With 10 pixels a character and a box of 100, "alpha beta gamma" keeps "alpha beta"
      // (100) and moves "gamma" to a second line, giving a width of 100 and two lines.
      if (!any || plat::TextWidth(candidate, aFont) <= aMaxWidth) {
        line = std::move(candidate);
        any = true;
      } else {
        width = std::max(width, plat::TextWidth(line, aFont));
        ++lines;
        line = word;
      }
      if (blank == std::string::npos) break;
      pos = blank + 1;
    }
    // The loop counts a line only when a further word pushes it out, so the paragraph's last line
    // is counted here.
    width = std::max(width, plat::TextWidth(line, aFont));
    ++lines;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {width, lines * lineHeight};
}

// A single '&' is dropped and a doubled one counts as one character: "&Yes" is measured as "Yes",
// "A && B" as "A & B".
int CaptionWidth(std::string_view aCaption, const plat::TFont& aFont) {
  std::string shown;
  for (size_t i = 0; i < aCaption.size(); ++i) {
    if (aCaption[i] == '&') {
      if (i + 1 < aCaption.size() && aCaption[i + 1] == '&') shown += '&', ++i;
      continue;
    }
    shown += aCaption[i];
  }
  return plat::TextWidth(shown, aFont);
}

// CreateMessageDialog takes the empty name as "no icon" and then leaves out both the image and the
// space reserved for it.
std::string IconName(plat::TMsgDlgType aType) {
  switch (aType) {
    case plat::TMsgDlgType::mtWarning: return plat::kSystemWarningIcon;
    case plat::TMsgDlgType::mtError: return "system-error";
    case plat::TMsgDlgType::mtInformation: return plat::kSystemInformationIcon;
    case plat::TMsgDlgType::mtConfirmation: return "system-question";
    case plat::TMsgDlgType::mtCustom: break;
  }
  return {};
}

// These are lookup keys, not shown texts; note that mtConfirmation uses "Confirm". TypeTitle
// handles mtCustom itself and never looks up the empty key.
const char* TitleKey(plat::TMsgDlgType aType) {
  switch (aType) {
    case plat::TMsgDlgType::mtWarning: return "Warning";
    case plat::TMsgDlgType::mtError: return "Error";
    case plat::TMsgDlgType::mtInformation: return "Information";
    case plat::TMsgDlgType::mtConfirmation: return "Confirm";
    case plat::TMsgDlgType::mtCustom: break;
  }
  return "";
}

}  // namespace lxdlg

// ---- the message box's helper component ------------------------------------------------------------

TMessageForm::TMessageForm(TlxDialogForm* AOwner) : plat::TComponent(AOwner), MessageForm(AOwner) {}

// Finds the texts by walking the form's components, so the label must keep the name "Message".
// Buttons come in the order they were created, each caption followed by a tab: a Yes/No box gives
// "Yes", tab, "No", tab. The format string reuses argument 0 for all four dash lines.
std::string TMessageForm::FormText() const {
  if (!MessageForm) return {};
  std::string message, buttons;
  for (int32_t i = 0; i < MessageForm->ComponentCount(); ++i) {
    plat::TComponent* c = MessageForm->Components(i);
    if (auto* b = dynamic_cast<plat::TButton*>(c)) buttons += b->Caption() + '\t';
    else if (auto* l = dynamic_cast<plat::TLabel*>(c); l && l->Name() == "Message") message = l->Caption();
  }
  const std::string dashes(27, '-');
  return plat::Format("%0:s\r\n%1:s\r\n%0:s\r\n%2:s\r\n%0:s\r\n%3:s\r\n%0:s", dashes, MessageForm->Caption(), message,
                      buttons);
}

void TMessageForm::KeyDown(plat::TObject*, uint16_t& Key, plat::TShiftState Shift) {
  // The shift state must be exactly Ctrl; with Shift or Alt held as well, nothing is copied.
  if (Shift != plat::ssCtrl || Key != 'C') return;
  plat::MessageBeep(0);
  plat::SetClipboardText(FormText());
}

void TMessageForm::HelpButtonClick(plat::TObject*) {
  // The program ships no help file: the request fails, and the operator is told so in a box under
  // the program's title, as any failed help request is reported.
  std::string error = plat::LoadResString("No help is available for this dialog");
  // HelpContext is read at the click because MessageDlgPosHelp sets it only after the form has
  // been built.
  if (!MessageForm || MessageForm->HelpContext == 0) error = plat::LoadResString("No context-sensitive help installed");
  if (error.empty() || error.back() != '.') error += '.';
  plat::Dialogs().MessageDlg(error, plat::TMsgDlgType::mtError, plat::mbOK, plat::ApplicationTitle());
}

// ---- the operations ----------------------------------------------------------------------------------

namespace {

// The form's width calculation and its buttons both get their captions here, so the measured text
// is the text shown.
std::string ButtonCaption(const TlxCustomLang& aLang, const lxdlg::TButtonInfo& aInfo) {
  return aLang.GetTextFrom(aLang.DlgsCaptions(), lxdlg::CaptionKey(aInfo.Name), true);
}

// A custom box has no type of its own to name, so it carries the program's title.
std::string TypeTitle(const TlxCustomLang& aLang, plat::TMsgDlgType aType) {
  if (aType == plat::TMsgDlgType::mtCustom) return plat::ApplicationTitle();
  return aLang.GetTextFrom(aLang.DlgsCaptions(), lxdlg::TitleKey(aType), true);
}

// The character set of the box's font: the owner form's, else that of the form owning the
// component that holds the fonts.
void TakeCharset(const TlxCustomLang& aLang, plat::TForm& aForm) {
  // Without an owner form or a fonts holder owned by a form, the box keeps its own character set.
  // Otherwise only Charset is replaced; face and size stay.
  const plat::TForm* source = dynamic_cast<const plat::TForm*>(aLang.Owner());
  if (!source && aLang.FontsInfoHolder) source = dynamic_cast<const plat::TForm*>(aLang.FontsInfoHolder->Owner());
  if (!source) return;
  plat::TFont f = aForm.Font();
  f.Charset = source->Font().Charset;
  aForm.SetFont(f);
}

// Needs the form's final size. A form 400 wide on a monitor that starts at 1920 and is 1920 wide
// gets Left = 1920 + 760 = 2680.
void CentreOn(plat::TForm& aForm, const plat::TRect& aMonitor) {
  aForm.SetLeft(aMonitor.Left + (aMonitor.Width() - aForm.Width()) / 2);
  aForm.SetTop(aMonitor.Top + (aMonitor.Height() - aForm.Height()) / 2);
}

// Translates the button set into task-dialog ids with translated captions. There is no parameter
// for a cancel button, so a CancelBtn given to the callers has no effect on this route.
plat::TTaskDialogParams TaskParams(const TlxCustomLang& aLang, const std::string& aInstruction,
                                   const std::string& aMsg, plat::TMsgDlgType aType, unsigned aButtons,
                                   int aHelpCtx, plat::TMsgDlgBtn aDefault, int aX, int aY,
                                   const std::string& aHelpFile) {
  plat::TTaskDialogParams p;
  p.Title = TypeTitle(aLang, aType);
  p.Instruction = aInstruction;
  p.Content = aMsg;
  p.Icon = aType;
  for (const lxdlg::TButtonInfo& b : lxdlg::Buttons()) {
    if (!(aButtons & b.Button)) continue;
    p.Buttons.push_back({b.TaskId, ButtonCaption(aLang, b)});
    if (b.Button == aDefault) p.DefaultButton = b.TaskId;
  }
  // No button has the task id 0, so 0 here means that the wanted default is not among the shown
  // buttons. Its id is passed on all the same: Yes and No with default mbOK gives 1.
  if (p.DefaultButton == 0)
    for (const lxdlg::TButtonInfo& b : lxdlg::Buttons())
      if (b.Button == aDefault) p.DefaultButton = b.TaskId;
  p.X = aX;
  p.Y = aY;
  p.HelpContext = aHelpCtx;
  p.HelpFile = aHelpFile;
  return p;
}

// The same preference as in CreateMessageDialog: OK, then Yes, then Retry, the last one even if
// the set lacks it.
plat::TMsgDlgBtn TaskDefault(unsigned aButtons) {
  if (aButtons & plat::mbOK) return plat::mbOK;
  if (aButtons & plat::mbYes) return plat::mbYes;
  return plat::mbRetry;
}

}  // namespace

// Builds the box without showing it; the caller owns the form and may still set help data and
// position. The text is measured first, then the client size is derived from it, and the controls
// are placed last, because their places depend on that size.
std::unique_ptr<TlxDialogForm> TlxCustomLang::CreateMessageDialog(const std::string& Msg, plat::TMsgDlgType DlgType,
                                                                  unsigned Buttons, plat::TMsgDlgBtn DefaultBtn,
                                                                  plat::TMsgDlgBtn CancelBtn) const {
  auto form = std::make_unique<TlxDialogForm>(nullptr);
  TlxDialogForm& f = *form;
  f.BorderStyle = plat::bsDialog;
  f.BorderIcons = plat::biSystemMenu;
  // Must precede the measuring below, which uses the form's font.
  TakeCharset(*this, f);
  // The form owns the helper, so the raw pointer captured by the handlers stays valid as long as
  // the form that calls them.
  auto* helper = new TMessageForm(&f);
  // Lets the form see Ctrl+C before the focused button does.
  f.KeyPreview = true;
  f.OnKeyDown = [helper](plat::TObject* s, uint16_t& k, plat::TShiftState sh) { helper->KeyDown(s, k, sh); };

  const plat::TFont& font = f.Font();
  const plat::TPoint avg = lxdlg::AverageCharSize(font);
  // Distances are in dialog units, a quarter of the average character width and an eighth of its
  // height. For a 7 x 16 cell the margins are 14 and 16, the spacings 18 (17.5 rounded) and 20,
  // and a button is 28 high and at least 88 wide.
  const int hMargin = lxdlg::MulDiv(8, avg.X, 4), vMargin = lxdlg::MulDiv(8, avg.Y, 8);
  const int hSpacing = lxdlg::MulDiv(10, avg.X, 4), vSpacing = lxdlg::MulDiv(10, avg.Y, 8);
  const int buttonHeight = lxdlg::MulDiv(14, avg.Y, 8), buttonSpacing = lxdlg::MulDiv(4, avg.X, 4);
  int buttonWidth = lxdlg::MulDiv(50, avg.X, 4);
  int count = 0;
  for (const lxdlg::TButtonInfo& b : lxdlg::Buttons()) {
    if (!(Buttons & b.Button)) continue;
    ++count;
    // All buttons share the width of the widest caption plus 8 pixels, so a long translation
    // widens the whole row.
    buttonWidth = std::max(buttonWidth, lxdlg::CaptionWidth(ButtonCaption(*this, b), font) + 8);
  }

  const plat::TRect screen = plat::ScreenRect();
  const plat::TPoint text = lxdlg::MeasureWrapped(Msg, font, screen.Width() / 2);
  const std::string icon = lxdlg::IconName(DlgType);
  const int iconTextWidth = text.X + (icon.empty() ? 0 : hSpacing + kIconSize);
  const int iconTextHeight = icon.empty() ? text.Y : std::max(text.Y, kIconSize);
  // Three buttons of 88 with gaps of 7 take 264 + 14 = 278. The max keeps an empty set from
  // producing a negative gap.
  const int groupWidth = count * buttonWidth + std::max(0, count - 1) * buttonSpacing;
  // The client size has to be set before centring and before the mirroring and button placement
  // below, all of which depend on it.
  f.SetClientWidth(std::max(iconTextWidth, groupWidth) + 2 * hMargin);
  f.SetClientHeight(iconTextHeight + buttonHeight + vSpacing + 2 * vMargin);
  // Where the operator works: the active form's monitor.
  CentreOn(f, plat::ActiveMonitorRect());
  f.SetCaption(TypeTitle(*this, DlgType));
  const bool rtl = f.UseRightToLeftAlignment();

  if (!icon.empty()) {
    auto* image = new plat::TImage(&f);
    image->SetName("Image");
    image->SetParent(&f);
    image->SetPicture(plat::TIcon{icon});
    image->SetBounds(hMargin, vMargin, kIconSize, kIconSize);
    // Mirrors the image for right-to-left: in a client area 300 wide, left 14 and width 32 become
    // left 254, which keeps the margin of 14 on the other side.
    if (rtl) image->SetLeft(f.ClientWidth() - image->Left() - image->Width());
  }
  auto* message = new plat::TLabel(&f);
  message->SetName("Message");
  message->SetParent(&f);
  message->WordWrap = true;
  message->Transparent = true;
  message->Layout = plat::tlCenter;
  message->SetCaption(Msg);
  message->SetBiDiMode(f.BiDiMode());
  // The label gets the full height of the icon row, so with the centred layout a single line sits
  // level with the middle of the icon.
  message->SetBounds(icon.empty() ? hMargin : hMargin + kIconSize + hSpacing, vMargin, text.X,
                     iconTextHeight);
  if (rtl) message->SetLeft(f.ClientWidth() - message->Left() - message->Width());

  plat::TMsgDlgBtn defaultBtn = (Buttons & plat::mbOK)    ? plat::mbOK
                                : (Buttons & plat::mbYes) ? plat::mbYes
                                                          : plat::mbRetry;
  // mbOK works as "no preference": with Yes and No it leaves Yes as the default, while mbNo
  // overrides the choice.
  if (DefaultBtn != plat::mbOK) defaultBtn = DefaultBtn;
  plat::TMsgDlgBtn cancelBtn = (Buttons & plat::mbCancel) ? plat::mbCancel
                               : (Buttons & plat::mbNo)   ? plat::mbNo
                                                          : plat::mbOK;
  // Likewise mbCancel leaves the choice to the set: Cancel, else No, else OK.
  if (CancelBtn != plat::mbCancel) cancelBtn = CancelBtn;

  int x = (f.ClientWidth() - groupWidth) / 2;
  const int top = vMargin + iconTextHeight + vSpacing;
  // Uses the same filter as the counting loop above, so the row fills exactly groupWidth.
  for (const lxdlg::TButtonInfo& b : lxdlg::Buttons()) {
    if (!(Buttons & b.Button)) continue;
    auto* button = new plat::TButton(&f);
    button->SetName(b.Name);
    button->SetParent(&f);
    button->SetCaption(ButtonCaption(*this, b));
    button->ModalResult = b.ModalResult;
    button->Default = b.Button == defaultBtn;
    button->Cancel = b.Button == cancelBtn;
    button->SetBounds(x, top, buttonWidth, buttonHeight);
    if (b.Button == plat::mbHelp) button->OnClick = [helper](plat::TObject* s) { helper->HelpButtonClick(s); };
    x += buttonWidth + buttonSpacing;
  }
  return form;
}

int TlxCustomLang::MessageDlg(const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons, int HelpCtx,
                              plat::TMsgDlgBtn DefaultBtn, plat::TMsgDlgBtn CancelBtn) const {
  // The position -1, -1 leaves the form where CreateMessageDialog centred it.
  return MessageDlgPosHelp(Msg, DlgType, Buttons, HelpCtx, -1, -1, {}, DefaultBtn, CancelBtn);
}

int TlxCustomLang::MessageDlgPos(const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons, int HelpCtx,
                                 int X, int Y, plat::TMsgDlgBtn DefaultBtn, plat::TMsgDlgBtn CancelBtn) const {
  return MessageDlgPosHelp(Msg, DlgType, Buttons, HelpCtx, X, Y, {}, DefaultBtn, CancelBtn);
}

int TlxCustomLang::MessageDlgPosHelp(const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons,
                                     int HelpCtx, int X, int Y, const std::string& HelpFileName,
                                     plat::TMsgDlgBtn DefaultBtn, plat::TMsgDlgBtn CancelBtn) const {
  // The task dialog needs both the component's wish and the platform's support; TaskMessageDlg
  // asks for the support alone.
  if (UseTaskMsgDlg && HasTaskDialogOS())
    return plat::Dialogs().TaskDialog(
        TaskParams(*this, {}, Msg, DlgType, Buttons, HelpCtx, DefaultBtn, X, Y, HelpFileName));
  std::unique_ptr<TlxDialogForm> form = CreateMessageDialog(Msg, DlgType, Buttons, DefaultBtn, CancelBtn);
  form->HelpContext = HelpCtx;
  form->HelpFile = HelpFileName;
  // Each coordinate counts separately: 0 is a real position, and a negative value keeps the
  // centred one.
  if (X >= 0) form->SetLeft(X);
  if (Y >= 0) form->SetTop(Y);
  return form->ShowModal();
}

void TlxCustomLang::ShowMessagePos(const std::string& Msg, int X, int Y) const {
  // As OK is the one button, it becomes both the default and the cancel button, so Escape closes
  // the form too.
  MessageDlgPos(Msg, plat::TMsgDlgType::mtCustom, plat::mbOK, 0, X, Y, plat::mbOK, plat::mbCancel);
}

int TlxCustomLang::TaskMessageDlg(const std::string& Title, const std::string& Msg, plat::TMsgDlgType DlgType,
                                  unsigned Buttons, int HelpCtx) const {
  if (HasTaskDialogOS())
    return plat::Dialogs().TaskDialog(
        TaskParams(*this, Title, Msg, DlgType, Buttons, HelpCtx, TaskDefault(Buttons), -1, -1, {}));
  // The form has no place for Title, so only Msg is passed on. mbOK and mbCancel leave the choice
  // of default and cancel button to CreateMessageDialog.
  return MessageDlgPosHelp(Msg, DlgType, Buttons, HelpCtx, -1, -1, {}, plat::mbOK, plat::mbCancel);
}

int TlxCustomLang::TaskMessageDlg(const std::string& Title, const std::string& Msg, plat::TMsgDlgType DlgType,
                                  unsigned Buttons, int HelpCtx, plat::TMsgDlgBtn DefaultBtn) const {
  if (HasTaskDialogOS())
    return plat::Dialogs().TaskDialog(TaskParams(*this, Title, Msg, DlgType, Buttons, HelpCtx, DefaultBtn, -1, -1, {}));
  return MessageDlgPosHelp(Msg, DlgType, Buttons, HelpCtx, -1, -1, {}, DefaultBtn, plat::mbCancel);
}

// Lays the box out from top to bottom, each control placed below the one before. The caller owns
// the form and reads the entered text from the control named "Value".
std::unique_ptr<TlxDialogForm> TlxCustomLang::CreateInputForm(const std::string& ACaption, const std::string& APrompt,
                                                              const std::string& Value,
                                                              char32_t APasswordChar) const {
  auto form = std::make_unique<TlxDialogForm>(nullptr);
  TlxDialogForm& f = *form;
  f.BorderStyle = plat::bsDialog;
  f.BorderIcons = plat::biSystemMenu;
  f.SetCaption(ACaption);
  const plat::TFont& font = f.Font();
  const plat::TPoint avg = lxdlg::AverageCharSize(font);
  const plat::TRect screen = plat::ScreenRect();
  f.SetClientWidth(lxdlg::MulDiv(180, avg.X, 4));

  const lxdlg::TButtonInfo& ok = lxdlg::Buttons()[2];
  const lxdlg::TButtonInfo& cancel = lxdlg::Buttons()[3];
  const std::string okCaption = ButtonCaption(*this, ok), cancelCaption = ButtonCaption(*this, cancel);
  const int buttonWidth = std::max({lxdlg::MulDiv(50, avg.X, 4), lxdlg::CaptionWidth(okCaption, font) + 8,
                                    lxdlg::CaptionWidth(cancelCaption, font) + 8});
  const int margin = lxdlg::MulDiv(8, avg.X, 4);
  // The buttons lie 4 pixels either side of the centre, so 36 leaves 14 at each edge: with buttons
  // of 88 the client is 212 wide, OK starts at 14 and Cancel ends at 198.
  f.SetClientWidth(2 * buttonWidth + 36);
  const int promptWidth = lxdlg::MeasureWrapped(APrompt, font, screen.Width() / 2).X + 2 * margin;
  // A prompt 300 wide with margins of 14 needs 328, more than 212, so the client becomes 364.
  if (promptWidth >= f.ClientWidth()) f.SetClientWidth(promptWidth + 36);

  auto* prompt = new plat::TLabel(&f);
  prompt->SetName("Prompt");
  prompt->SetParent(&f);
  prompt->WordWrap = true;
  prompt->SetCaption(APrompt);
  const int maxWidth = f.ClientWidth() - 2 * margin;
  // Measured again because the client width is now settled and the prompt may break into other
  // lines than at half the screen width.
  const plat::TPoint promptSize = lxdlg::MeasureWrapped(APrompt, font, maxWidth);
  prompt->SetBounds(margin, lxdlg::MulDiv(8, avg.Y, 8), std::min(promptSize.X, maxWidth), promptSize.Y);

  auto* edit = new plat::TEdit(&f);
  // InputQuery finds the edit by this name and casts it without a check, so name and class must
  // stay as they are.
  edit->SetName("Value");
  edit->SetParent(&f);
  edit->MaxLength = 255;
  edit->SetText(Value);
  edit->PasswordChar = APasswordChar;
  edit->SetBounds(margin, prompt->Top() + prompt->Height() + 5, f.ClientWidth() - 2 * margin, avg.Y + 8);
  edit->SelectAll();

  const int top = edit->Top() + edit->Height() + 15;
  const int height = lxdlg::MulDiv(14, avg.Y, 8);
  const int centre = f.ClientWidth() / 2;
  auto* okButton = new plat::TButton(&f);
  okButton->SetName(ok.Name);
  okButton->SetParent(&f);
  okButton->SetCaption(okCaption);
  okButton->ModalResult = plat::mrOk;
  okButton->Default = true;
  okButton->SetBounds(centre - 4 - buttonWidth, top, buttonWidth, height);
  auto* cancelButton = new plat::TButton(&f);
  cancelButton->SetName(cancel.Name);
  cancelButton->SetParent(&f);
  cancelButton->SetCaption(cancelCaption);
  cancelButton->ModalResult = plat::mrCancel;
  cancelButton->Cancel = true;
  cancelButton->SetBounds(centre + 4, top, buttonWidth, height);
  // The height is known only once the buttons are placed, and centring has to follow it.
  f.SetClientHeight(top + height + 13);
  CentreOn(f, screen);
  return form;
}

// Value supplies the initial text and is overwritten only when the box is closed with OK.
bool TlxCustomLang::InputQuery(const std::string& ACaption, const std::string& APrompt, std::string& Value,
                               char32_t APasswordChar) const {
  std::unique_ptr<TlxDialogForm> form = CreateInputForm(ACaption, APrompt, Value, APasswordChar);
  if (form->ShowModal() != plat::mrOk) return false;
  Value = static_cast<plat::TEdit*>(form->FindComponent("Value"))->Text();
  return true;
}

std::string TlxCustomLang::InputBox(const std::string& ACaption, const std::string& APrompt,
                                    const std::string& ADefault, char32_t APasswordChar) const {
  std::string value = ADefault;
  InputQuery(ACaption, APrompt, value, APasswordChar);
  // After a cancel this is still the default, so a caller cannot tell a cancel from an unchanged
  // OK; InputQuery can.
  return value;
}
