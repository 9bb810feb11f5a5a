#pragma once
// The translation component's own message and input boxes: window titles and button captions come
// from its dialog captions, so the boxes speak the active language. A box is the system's task
// dialog where the platform has one (and the component wants it), otherwise a small form built on
// the fly and run modally through the form host. The operations are members of TlxCustomLang
// (lxComp.h); this header has the form they build and its metrics. Main thread.

#include <string>
#include <string_view>

#include "platform/Dialogs.h"
#include "platform/Forms.h"
#include "platform/Graphics.h"

// The form of a message or input box. Its controls are found by name: "Image", "Message", the
// buttons by their button names ("Yes", "No", "OK", ...), and for an input box "Prompt" and "Value".
class TlxDialogForm : public plat::TForm {
 public:
  explicit TlxDialogForm(plat::TComponent* AOwner) : plat::TForm(AOwner) {}
  int HelpContext = 0;
  std::string HelpFile;
};
QM_DECLARE_TYPEINFO(TlxDialogForm);

// Owned by a message box's form: its Ctrl+C handler and its help button.
class TMessageForm : public plat::TComponent {
 public:
  explicit TMessageForm(TlxDialogForm* AOwner);
  TlxDialogForm* MessageForm = nullptr;
  // The text Ctrl+C copies: dash lines around the caption, the message and the button captions.
  std::string FormText() const;
  void KeyDown(plat::TObject* Sender, uint16_t& Key, plat::TShiftState Shift);
  void HelpButtonClick(plat::TObject* Sender);
};
QM_DECLARE_TYPEINFO(TMessageForm);

namespace lxdlg {

// A button of a box: its name, modal result and task-dialog id.
struct TButtonInfo {
  plat::TMsgDlgBtn Button;
  const char* Name;
  int ModalResult;
  int TaskId;
};
// The twelve buttons in their display order.
const TButtonInfo (&Buttons())[12];
// "No_To_All" -> "No To All": the key of a button's caption.
std::string CaptionKey(std::string_view aName);

// Rounded a * b / c, as the layout's arithmetic is written.
int MulDiv(int a, int b, int c);

// The average character cell of a font: the 52 letters drawn in one run, their width / 52 and
// their height.
plat::TPoint AverageCharSize(const plat::TFont& aFont);

// The size of a text drawn word-wrapped (tabs expanded) into aMaxWidth: the widest line and the
// lines' height. A word wider than the box keeps its line and widens the result.
plat::TPoint MeasureWrapped(std::string_view aText, const plat::TFont& aFont, int aMaxWidth);
// The width of a caption on one line, its '&' accelerators not counted.
int CaptionWidth(std::string_view aCaption, const plat::TFont& aFont);

// The icon of a box type: empty for mtCustom.
std::string IconName(plat::TMsgDlgType aType);
// The key of a box type's title in the dialog captions; empty for mtCustom.
const char* TitleKey(plat::TMsgDlgType aType);

}  // namespace lxdlg
