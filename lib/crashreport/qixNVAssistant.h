#pragma once
// Assistants: small wizards of forms that ask the user for contact data, details and the
// screenshot before a report is sent, saved or printed. An assistant holds its forms, a form its
// items (the three main buttons continue, skip and cancel first, then labels, edits, check boxes,
// pictures and extra buttons read from the form's resource). Everything here is headless: the
// layout measures text through INVFormKit, the windows are INVControl objects that the kit makes,
// and the kit's event entry points (HandleCommand, HandleKey, HandleMouse...) are what a window
// system forwards. The Qt kit lives in lib/crashreport/qt; tests use a scripted one.
//
// Ownership: an assistant holds its forms, a form its items, by shared pointer; the back pointers
// are plain. The items' ring (previous and next item) is made of shared pointers, so the form's
// destructor breaks it. An assistant and its forms are used by the one thread that shows them;
// nothing here locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/crashreport/qixNVBitmap.h"

namespace qix {

class IQEException;
class INVForm;
class INVItem;
class INVAssistant;
class TNVForm;
class TNVItem;
class TNVAssistant;

enum TOutputType { otHeader, otOwnSection };
// How a form or an assistant ended; nvmInvalid until a form has ended.
enum TNVModalResult { nvmInvalid, nvmOk, nvmSkip, nvmCancel };
enum TNVAction { nvaFormCreate, nvaFormShow, nvaFormClose, nvaItemEvent };

// A form's behaviour of its own: a plain procedure, so that a resource can name one by its
// public symbol. `item` is nullptr for form-wide notifications (and for the form's timer).
using TNVActionHandler = void (*)(const std::shared_ptr<INVForm>& form, TNVAction action,
                                  const std::shared_ptr<INVItem>& item, const std::shared_ptr<IQEException>& exception);

struct TNVRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// An item's child window, made by the form kit while the form is shown.
class INVControl {
 public:
  virtual ~INVControl() = default;
  // False once the window was destroyed (its text then reads as empty).
  virtual bool Alive() const = 0;
  virtual std::u16string Text() const = 0;
  virtual void SetText(const std::u16string& text) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Focused() const = 0;
  virtual void Focus(bool selectAll) = 0;
  virtual void SetChecked(bool checked) = 0;
  virtual void Repaint(bool erase) = 0;
};

// ---- Interfaces -------------------------------------------------------------------------------

class INVItem {
 public:
  virtual ~INVItem() = default;
  virtual std::u16string Name() const = 0;
  virtual INVControl* Handle() const { return nullptr; }
  virtual bool TabStop() const { return false; }
  virtual int Spacing() const { return 0; }
  virtual bool Enabled() const = 0;
  virtual void PutEnabled(bool) {}
  virtual void FocusItem() {}
  // Where the item's input goes in the bug report (a header field or a section); empty: nowhere.
  virtual std::u16string OutputName() const { return {}; }
};

class INVButton : public virtual INVItem {
 public:
  virtual std::u16string Caption() const { return Name(); }
  virtual void PutCaption(const std::u16string&) {}
  virtual int MinWidth() const { return 0; }
};

class INVLabel : public virtual INVItem {
 public:
  virtual std::u16string Caption() const = 0;
  virtual void PutCaption(const std::u16string& value) = 0;
};

class INVEdit : public virtual INVItem {
 public:
  virtual std::u16string Text() = 0;
  virtual void PutText(const std::u16string& value) = 0;
  // The input is a section of its own (otOwnSection) rather than a header field.
  virtual bool OutputOwnSection() const { return false; }
  virtual int Lines() const { return 1; }
  virtual bool Optional() const { return false; }
  virtual bool Colored() const { return true; }
  virtual void PutColored(bool) {}
  virtual bool Valid() const { return true; }
  virtual void PutValid(bool) {}
  virtual TOutputType OutputType() const { return OutputOwnSection() ? otOwnSection : otHeader; }
  virtual void PutOutputType(TOutputType) {}
  virtual void PutOutputName(const std::u16string&) {}
};

class INVCheckBox : public virtual INVItem {
 public:
  virtual bool Checked() const = 0;
  virtual void PutChecked(bool value) = 0;
  virtual std::u16string Caption() const { return {}; }
  virtual void PutCaption(const std::u16string&) {}
  virtual void PutOutputName(const std::u16string&) {}
};

class INVImage : public virtual INVItem {
 public:
  virtual std::u16string File() const = 0;
  virtual std::shared_ptr<INVBitmap> Bitmap() const = 0;
  virtual void PutBitmap(const std::shared_ptr<INVBitmap>& bitmap) = 0;
  virtual bool Clickable() const = 0;
  virtual bool Border() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

class INVForm {
 public:
  virtual ~INVForm() = default;
  virtual std::u16string Name() const = 0;
  virtual int FormItemCount() const = 0;
  // nullptr outside 0 .. count - 1; items 0, 1, 2 are the continue, skip and cancel buttons.
  virtual std::shared_ptr<INVItem> Item(int index) const = 0;
  virtual std::shared_ptr<INVButton> ContinueButton() const = 0;
  virtual TNVModalResult ModalResult() const = 0;
  virtual std::u16string ActiveControl() const = 0;
  virtual void PutActiveControl(const std::u16string& itemName) = 0;
  // The look-ups by exact name; nullptr when no item of that name has the interface.
  virtual std::shared_ptr<INVEdit> EditNamed(const std::u16string&) const { return nullptr; }
  virtual std::shared_ptr<INVCheckBox> CheckBoxNamed(const std::u16string&) const { return nullptr; }
  virtual std::shared_ptr<INVImage> ImageNamed(const std::u16string&) const { return nullptr; }
  // A free slot for the action handlers (not owned by the form).
  virtual void* Data() const { return nullptr; }
  virtual void PutData(void*) {}
};

class INVAssistant {
 public:
  virtual ~INVAssistant() = default;
  virtual std::u16string Title() const = 0;
  virtual int FormCount() const = 0;
  // nullptr outside 0 .. count - 1.
  virtual std::shared_ptr<INVForm> FormAt(int index) const = 0;
  virtual TNVModalResult ModalResult() const { return nvmInvalid; }
  virtual TNVModalResult RunModal(uintptr_t /*parentWindow*/) { return nvmInvalid; }
};

// ---- The form kit: measuring and windows -------------------------------------------------------

enum class TNVControlKind { MainButton, Button, Label, Edit, CheckBox };

struct TNVControlSetup {
  TNVControlKind kind = TNVControlKind::Label;
  TNVRect rect;  // in form client coordinates
  std::u16string text;
  bool tabStop = false;
  bool ownerDraw = false;
  bool visible = true;
  bool enabled = true;
  bool checked = false;
  int lines = 1;
};

struct TNVFont {
  const char16_t* face;
  int pixelHeight;
  bool bold;
};
inline constexpr TNVFont kArial15{u"Arial", 15, false}, kArial15Bold{u"Arial", 15, true}, kTahoma11{u"Tahoma", 11, false};

// Measuring text and making windows for one form while it is shown.
class INVFormWindow {
 public:
  virtual ~INVFormWindow() = default;
  // Extent of one line; false when the system cannot measure.
  virtual bool MeasureText(const TNVFont& font, const std::u16string& text, int& w, int& h) = 0;
  // Extent of the text broken at words into lines of at most `width` pixels.
  virtual bool MeasureWrapped(const TNVFont& font, const std::u16string& text, int width, int& w, int& h) = 0;
  // Size of the system's menu check mark.
  virtual void CheckMarkSize(int& w, int& h) { w = 13, h = 13; }
  virtual int ScreenWidth() const { return 1280; }
  virtual int ScreenHeight() const { return 1024; }
  virtual std::shared_ptr<INVControl> CreateControl(TNVItem& item, const TNVControlSetup& setup) = 0;
  // Client size; the window is centred on the screen.
  virtual void SetClientSize(int width, int height) = 0;
  virtual void Show() = 0;
  virtual void StartTimer(unsigned periodMs) = 0;
  virtual void StopTimer() = 0;
  // Runs the modal loop until the window is destroyed; false when it ended because the program
  // quits.
  virtual bool RunLoop() = 0;
  virtual bool Exists() const = 0;
  virtual void Destroy() = 0;
  virtual void Invalidate(const TNVRect& rect, bool erase) = 0;
  virtual INVControl* FocusedControl() const = 0;
  virtual void Beep() {}
};

// Shows forms: makes their windows on the thread that owns windows. Installed by the window side.
class INVFormKit {
 public:
  virtual ~INVFormKit() = default;
  // Runs form.RunModalIn(window, parent) with a new window of the kit (on the window thread).
  virtual TNVModalResult RunForm(TNVForm& form, uintptr_t parentWindow) = 0;
  // An exception raised while the form handled a message (an action handler's): reported as the
  // exception being handled; the form stays usable.
  virtual void ReportException() {}
  virtual bool ParentEnabled(uintptr_t) const { return false; }
  virtual void EnableParent(uintptr_t, bool) {}
};
// The installed kit, nullptr without windows (forms then end at once with nvmInvalid).
INVFormKit* FormKit();
void SetFormKit(INVFormKit* kit);

// ---- Objects ---------------------------------------------------------------------------------

class TNVItem : public virtual INVItem {
 public:
  TNVItem(TNVForm* parent, std::u16string name);
  std::u16string Name() const override { return FName; }
  INVControl* Handle() const override { return FHandle.get(); }
  bool TabStop() const override { return FTabStop; }
  int Spacing() const override { return FSpacing; }
  bool Enabled() const override { return FEnabled; }
  void PutEnabled(bool value) override;
  void ForceDisable(bool value);
  void FocusItem() override;
  std::u16string OutputName() const override { return FOutputName; }

  virtual void ApplyProperty(const std::u16string& name, const std::u16string& value);
  // Lays the item out at (x, y): creates its window and moves y below it and its spacing.
  virtual void Place(int x, int& y, INVFormWindow& window);
  virtual bool AllowsContinue() { return true; }
  // The spacing rule of the base Place.
  int SpacingBelow(INVFormWindow& window) const;

  void CreateItemWindow(INVFormWindow& window, int x, int y, TNVControlSetup setup);

  TNVForm* FParent;
  std::u16string FName;
  std::shared_ptr<INVControl> FHandle;
  bool FTabStop = false;
  bool FEnabled = true;
  bool FForceDisabled = false;
  int FSpacing = 0;
  std::shared_ptr<TNVItem> FNext[2];
  int FIndex = 0;
  TNVRect FRect;
  TOutputType FOutputType = otHeader;
  std::u16string FOutputName;
};

class TNVButton : public TNVItem, public INVButton {
 public:
  using TNVItem::TNVItem;
  std::u16string Caption() const override { return FCaption.empty() ? FName : FCaption; }
  void PutCaption(const std::u16string& value) override { FCaption = value; }
  int MinWidth() const override { return FMinWidth; }
  void ApplyProperty(const std::u16string& name, const std::u16string& value) override;
  void Place(int x, int& y, INVFormWindow& window) override;
  int FMinWidth = 0;
  std::u16string FCaption;
  bool FNoOwnerDraw = false;
  bool FInvisible = false;
};

class TNVLabel : public TNVItem, public INVLabel {
 public:
  using TNVItem::TNVItem;
  std::u16string Caption() const override { return FCaption.empty() ? FName : FCaption; }
  void PutCaption(const std::u16string& value) override { FCaption = value; }
  void ApplyProperty(const std::u16string& name, const std::u16string& value) override;
  void Place(int x, int& y, INVFormWindow& window) override;
  // The caption wrapped at the form's text width.
  TNVRect MeasureLabel(INVFormWindow& window) const;
  bool IsHeading(INVFormWindow& window) const;
  std::u16string FCaption;
};

class TNVEdit : public TNVItem, public INVEdit {
 public:
  using TNVItem::TNVItem;
  std::u16string Text() override;
  void PutText(const std::u16string& value) override;
  bool OutputOwnSection() const override { return FOutputType == otOwnSection; }
  int Lines() const override { return FLines; }
  bool Optional() const override { return FOptional; }
  bool Colored() const override { return !FNColored; }
  void PutColored(bool value) override;
  bool Valid() const override { return !FNValid; }
  void PutValid(bool value) override;
  TOutputType OutputType() const override { return FOutputType; }
  void PutOutputType(TOutputType value) override;
  void PutOutputName(const std::u16string& value) override { FOutputName = value; }
  void ApplyProperty(const std::u16string& name, const std::u16string& value) override;
  void Place(int x, int& y, INVFormWindow& window) override;
  bool AllowsContinue() override;
  int FLines = 0;
  bool FOptional = false;
  std::u16string FText;
  bool FNColored = false;
  bool FNValid = false;
};

class TNVCheckBox : public TNVItem, public INVCheckBox {
 public:
  using TNVItem::TNVItem;
  std::u16string Caption() const override { return FCaption; }
  void PutCaption(const std::u16string& value) override { FCaption = value; }
  bool Checked() const override { return FChecked; }
  void PutChecked(bool value) override;
  void PutOutputName(const std::u16string& value) override { FOutputName = value; }
  void ApplyProperty(const std::u16string& name, const std::u16string& value) override;
  void Place(int x, int& y, INVFormWindow& window) override;
  std::u16string FCaption;
  bool FChecked = false;
};

class TNVImage : public TNVItem, public INVImage {
 public:
  using TNVItem::TNVItem;
  std::u16string File() const override { return FFile; }
  std::shared_ptr<INVBitmap> Bitmap() const override { return FBitmap; }
  void PutBitmap(const std::shared_ptr<INVBitmap>& bitmap) override;
  bool Clickable() const override { return FClickable; }
  bool Border() const override { return FBorder; }
  int Width() const override { return FRect.Width(); }
  int Height() const override { return FRect.Height(); }
  int Frame() const { return (FClickable ? 6 : 0) + (FBorder ? 2 : 0); }
  void ApplyProperty(const std::u16string& name, const std::u16string& value) override;
  void Place(int x, int& y, INVFormWindow& window) override;
  std::u16string FFile;
  std::shared_ptr<INVBitmap> FBitmap;
  bool FClickable = false;
  bool FBorder = false;
};

// Virtual-key codes the key handling understands.
inline constexpr int kVkTab = 9, kVkReturn = 13, kVkEscape = 27;

class TNVForm : public INVForm, public std::enable_shared_from_this<TNVForm> {
 public:
  // Use Create: the form's creation notification needs a shared pointer to it.
  static std::shared_ptr<TNVForm> Create(std::weak_ptr<TNVAssistant> assistant, int steps, int step,
                                         std::shared_ptr<IQEException> exception, const std::string& resource,
                                         const std::u16string& title);
  TNVForm(std::weak_ptr<TNVAssistant> assistant, int steps, int step, std::shared_ptr<IQEException> exception,
          std::u16string title);
  ~TNVForm() override;

  std::shared_ptr<INVAssistant> Assistant() const;
  std::u16string Name() const override { return FName; }
  std::u16string Title() const { return FTitle; }
  void PutTitle(const std::u16string& value) { FTitle = value; }
  std::u16string Message() const { return FMessage; }
  void PutMessage(const std::u16string& value) { FMessage = value; }
  int FormItemCount() const override { return int(FItems.size()); }
  std::shared_ptr<INVItem> Item(int index) const override;
  std::shared_ptr<INVButton> ContinueButton() const override;
  std::shared_ptr<INVButton> SkipButton() const;
  std::shared_ptr<INVButton> CancelButton() const;
  std::u16string ActiveControl() const override { return FActiveControl; }
  void PutActiveControl(const std::u16string& value) override { FActiveControl = value; }
  unsigned Timer() const { return FTimer; }
  TNVModalResult ModalResult() const override { return FModalResult; }
  TNVActionHandler OnAction() const { return FOnAction; }
  void PutOnAction(TNVActionHandler handler) { FOnAction = handler; }
  std::shared_ptr<INVEdit> EditNamed(const std::u16string& name) const override;
  std::shared_ptr<INVCheckBox> CheckBoxNamed(const std::u16string& name) const override;
  std::shared_ptr<INVImage> ImageNamed(const std::u16string& name) const override;
  std::shared_ptr<INVButton> ButtonNamed(const std::u16string& name) const;
  std::shared_ptr<INVLabel> LabelNamed(const std::u16string& name) const;
  void SkipForm() { FSkip = true; }
  TNVModalResult RunModal(uintptr_t parentWindow);
  std::shared_ptr<IQEException> Exception() const { return FException; }
  void PutException(std::shared_ptr<IQEException> value) { FException = std::move(value); }
  void* Data() const override { return FData; }
  void PutData(void* value) override { FData = value; }

  // Reading the resource.
  void AddFormItem(const std::shared_ptr<TNVItem>& item);
  void ApplyFormProperty(const std::u16string& name, const std::u16string& value);
  void ReadResource(const std::string& data);

  void NotifyAction(TNVAction action, const std::shared_ptr<TNVItem>& item);

  // ---- Shown (the kit calls these) ----
  // Steps 3 to 18 of showing the form, in the kit's window; returns the modal result.
  TNVModalResult RunModalIn(INVFormWindow& window);
  int MeasureMainButton(TNVButton& button, INVFormWindow& window, int& height) const;
  void UpdateContinueState();
  void MoveFocus(TNVItem* from, bool forward);
  std::shared_ptr<TNVImage> ClickableImageAt(int x, int y) const;
  std::shared_ptr<TNVItem> ItemOfControl(const INVControl* control) const;
  bool IsMainButton(const TNVItem* item) const { return item && item->FIndex < 3 && item->FParent == this; }
  // The user clicked a button or check box (or pressed Enter on a main button).
  void HandleClick(const std::shared_ptr<TNVItem>& item);
  // Enter where no push button takes it: the focused control's item, when a main button.
  void HandleIdOk();
  void HandleEditChange(const std::shared_ptr<TNVItem>& item);
  // The close box, the system menu, or Escape.
  void HandleClose();
  void HandleTimer();
  void HandleMouseDown(int x, int y);
  void HandleMouseUp(int x, int y);
  // A key before the window handles it: true when the form consumed it. Escape turns into a
  // close; Tab moves between items where the window would not; Enter moves on from a one-line
  // edit or a check box.
  bool HandleKey(INVControl* control, int key, bool shift);
  // The text colour of an edit (0x00BBGGRR).
  uint32_t EditTextColor(const TNVItem* item) const;
  INVFormWindow* Window() const { return FWindow; }
  int ContinueTop() const;

  // Not owned: a form kept after its assistant went simply has none.
  std::weak_ptr<TNVAssistant> FParent;
  std::u16string FName;
  std::u16string FTitle;
  std::u16string FMessage;
  int FStep, FSteps;
  std::vector<std::shared_ptr<TNVItem>> FItems;
  TNVActionHandler FOnAction = nullptr;
  INVFormWindow* FWindow = nullptr;
  int FWidth = 0, FHeight = 0;
  int FMinWidth = 0;
  std::u16string FActiveControl;
  unsigned FTimer = 0;
  std::shared_ptr<TNVImage> FCap;
  TNVModalResult FModalResult = nvmInvalid;
  std::shared_ptr<IQEException> FException;
  void* FData = nullptr;
  bool FSkip = false;

 private:
  void EndByButton(const std::shared_ptr<TNVItem>& item);
  void StopTimer();
  template <class I>
  std::shared_ptr<I> FindNamedItem(const std::u16string& name) const;
};

class TNVAssistant : public INVAssistant, public std::enable_shared_from_this<TNVAssistant> {
 public:
  static std::shared_ptr<TNVAssistant> Create(const std::u16string& title, std::shared_ptr<IQEException> exception,
                                              const std::vector<std::string>& resources);
  std::u16string Title() const override { return FTitle; }
  void PutTitle(const std::u16string& value);
  int FormCount() const override { return int(FForms.size()); }
  std::shared_ptr<INVForm> FormAt(int index) const override;
  std::shared_ptr<TNVForm> Form(int index) const;
  std::shared_ptr<INVForm> FormNamed(const std::u16string& name) const;
  TNVModalResult ModalResult() const override { return FModalResult; }
  TNVActionHandler OnAction() const { return FOnAction; }
  void PutOnAction(TNVActionHandler handler) { FOnAction = handler; }
  TNVModalResult RunModal(uintptr_t parentWindow) override;
  std::shared_ptr<IQEException> Exception() const { return FException; }
  void PutException(std::shared_ptr<IQEException> value) { FException = std::move(value); }
  void* Data() const { return FData; }
  void PutData(void* value) { FData = value; }

  std::u16string FTitle;
  std::vector<std::shared_ptr<TNVForm>> FForms;
  TNVModalResult FModalResult = nvmInvalid;
  TNVActionHandler FOnAction = nullptr;
  std::shared_ptr<IQEException> FException;
  void* FData = nullptr;
};

// ---- Resources ---------------------------------------------------------------------------------

int PropInt(const std::u16string& text);
// The resources are read without validation, but no size or count of the layout (spacing, lines of
// an edit, minimum widths, picture sizes) goes beyond this many pixels or lines either way: a form
// never gets near it, and the layout's sums of them stay far from the integers' limits.
inline constexpr int kMaxLayoutValue = 10000;
// PropInt limited to -kMaxLayoutValue..kMaxLayoutValue.
int PropExtent(const std::u16string& text);
// The running height of a form's layout is kept within this many pixels either way.
inline constexpr int kMaxFormExtent = 1 << 20;
bool PropBool(const std::u16string& text);
TOutputType PropOutputType(const std::u16string& text);
// The handler that an OnAction text names; nullptr for none.
TNVActionHandler ActionHandlerNamed(const std::u16string& text);
// The assistant of those forms ("TQE" + the upper-case name, type RCDATA, from the module).
std::shared_ptr<INVAssistant> BuildAssistant(uintptr_t module, const std::u16string& title,
                                             const std::vector<std::u16string>& forms,
                                             const std::shared_ptr<IQEException>& exception);

// ---- Painting colours --------------------------------------------------------------------------

// Lightens (or darkens) every channel of a 0x00BBGGRR colour by the amount's channel, limited to
// 0..255; when two or more channels would saturate, it goes the other way instead.
uint32_t ShiftColor(uint32_t color, uint32_t amount, bool lighten);
// About halfway between the face colour and white.
uint32_t LightFaceColor(uint32_t face);
// The three main buttons' schemes: the gradient step and the frame pen.
void MainButtonScheme(int index, uint32_t& step, uint32_t& pen);

// ---- Contact and screenshot forms --------------------------------------------------------------

void HandleContactForm(const std::shared_ptr<INVForm>& form, TNVAction action, const std::shared_ptr<INVItem>& item,
                       const std::shared_ptr<IQEException>& exception);
void HandleScreenshotForm(const std::shared_ptr<INVForm>& form, TNVAction action, const std::shared_ptr<INVItem>& item,
                          const std::shared_ptr<IQEException>& exception);
bool IsPlausibleMailAddress(const std::u16string& text);
// The file's modification time as DOS date (high 16 bits) and time (low); 0 without the file.
uint32_t FileDosTime(const std::u16string& path);
// "screenShot.bmp" in the report's temporary folder; empty without one.
std::u16string ScreenshotEditFile();
// Where the contact data is remembered (root HKEY_CURRENT_USER).
inline constexpr char kContactRegistryKey[] = "Software\\quellmark\\qixExcept";

}  // namespace qix
