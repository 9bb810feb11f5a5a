/*
 * Turns binary form resources into a sequence of modal dialogs and reports what the user does in
 * them to action handlers. BuildAssistant fetches the resource bytes, TNVAssistant::Create makes
 * one form for each, and the stream reader turns every property value into text that ApplyProperty
 * or ApplyFormProperty interprets. RunModalIn then sizes the form, places its items from top to
 * bottom in an INVFormWindow and runs the window's loop, while the Handle... methods translate
 * window events into NotifyAction calls and a modal result. Items 0, 1 and 2 of every form are the
 * Continue, Skip and Cancel buttons, and much of the code relies on those positions. Properties
 * have to be applied before RunModalIn, because placing an item fixes its rectangle and creates
 * its control.
 */
#include "lib/crashreport/qixNVAssistant.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>

#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix {

namespace {
// A raw pointer that is not owned here. While it is null no form can be shown, and
// TNVForm::RunModal returns the result the form already has.
std::atomic<INVFormKit*> g_kit{nullptr};

int BitmapWidth(const std::shared_ptr<INVBitmap>& b) { return b ? b->GetWidth() : 0; }
int BitmapHeight(const std::shared_ptr<INVBitmap>& b) { return b ? b->GetHeight() : 0; }
// A null bitmap stays null, so callers can zoom without a check of their own.
std::shared_ptr<INVBitmap> ZoomBitmap(const std::shared_ptr<INVBitmap>& b, int w, int h) {
  return b ? b->Zoom(w, h) : nullptr;
}

// A handler raising inside a window message is reported as the exception being handled; the
// form stays usable.
template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (...) {
    // Called inside the catch block, where the current exception can still be reached. Without a
    // kit the exception ends here.
    if (INVFormKit* kit = FormKit()) kit->ReportException();
  }
}
}  // namespace

INVFormKit* FormKit() { return g_kit.load(); }
void SetFormKit(INVFormKit* kit) { g_kit.store(kit); }

// ---- Items -------------------------------------------------------------------------------------

TNVItem::TNVItem(TNVForm* parent, std::u16string name) : FParent(parent), FName(std::move(name)) {}

// The item's own setting and the forced one are stored apart, so lifting the force brings back
// what was set before: an item with FEnabled false stays disabled after ForceDisable(false), one
// with FEnabled true comes back.
void TNVItem::PutEnabled(bool value) {
  FEnabled = value;
  if (FHandle) FHandle->SetEnabled(FEnabled && !FForceDisabled);
}

void TNVItem::ForceDisable(bool value) {
  FForceDisabled = value;
  if (FHandle) FHandle->SetEnabled(FEnabled && !FForceDisabled);
}

void TNVItem::FocusItem() {
  // The argument is true only when the item is an edit.
  if (FHandle) FHandle->Focus(dynamic_cast<TNVEdit*>(this) != nullptr);
}

void TNVItem::ApplyProperty(const std::u16string& name, const std::u16string& value) {
  // Names must match exactly, and an unknown one is ignored. The derived classes test their own
  // names first and hand the rest down to here.
  if (name == u"Spacing") FSpacing = PropExtent(value);
  else if (name == u"Enabled") FEnabled = PropBool(value);
  else if (name == u"OutputType") FOutputType = PropOutputType(value);
  else if (name == u"OutputName") FOutputName = value;
}

// Expects FRect to hold the size at the origin and moves it to (x, y), so it must run once per
// freshly set rectangle. From then on FRect is in window coordinates.
void TNVItem::CreateItemWindow(INVFormWindow& window, int x, int y, TNVControlSetup setup) {
  FTabStop = setup.tabStop;
  FRect.left += x, FRect.right += x, FRect.top += y, FRect.bottom += y;
  setup.rect = FRect;
  // Only the item's own setting is used here; the forced state reaches the controls when
  // RunModalIn calls UpdateContinueState after placing them.
  setup.enabled = FEnabled;
  FHandle = window.CreateControl(*this, setup);
}

namespace {
const TNVLabel* AsHeading(const std::shared_ptr<TNVItem>& item, INVFormWindow& window) {
  auto label = dynamic_cast<const TNVLabel*>(item.get());
  return label && label->IsHeading(window) ? label : nullptr;
}
// Compares the exact dynamic types, so a derived class does not count as its base.
bool SameClass(const TNVItem* a, const TNVItem* b) { return a && b && typeid(*a) == typeid(*b); }
}  // namespace

int TNVItem::SpacingBelow(INVFormWindow& window) const {
  // A Spacing of 0 therefore means the same as none given, and the automatic distance below
  // applies.
  if (FSpacing != 0) return FSpacing;
  const auto& items = FParent->FItems;
  if (FIndex + 1 >= int(items.size())) return 0;
  if (auto label = dynamic_cast<const TNVLabel*>(this); label && label->IsHeading(window)) return 4;
  const TNVItem* next = items[FIndex + 1].get();
  // Neighbours of one kind stand closer together than mixed ones: 4 for buttons, 6 for edits, 8
  // for anything else.
  if (SameClass(this, next)) {
    if (dynamic_cast<const TNVButton*>(this)) return 4;
    if (dynamic_cast<const TNVEdit*>(this)) return 6;
    return 8;
  }
  // Recognises repeated pairs of heading and field. With label "Name:", edit, label "Mail:", edit,
  // the first edit has a heading before and after it and another edit two places on, so the gap is
  // 8 instead of 12 and the pairs read as one block.
  if (AsHeading(items[FIndex + 1], window) && FIndex > 0 && AsHeading(items[FIndex - 1], window) &&
      FIndex + 2 < int(items.size()) && SameClass(this, items[FIndex + 2].get()))
    return 8;
  return 12;
}

// The derived classes call this last, when FRect has its final position, because the next y comes
// from FRect.bottom. The sum is made in 64 bits and clamped, so a huge Spacing value cannot
// overflow it.
void TNVItem::Place(int, int& y, INVFormWindow& window) {
  y = int(std::clamp<int64_t>(int64_t(FRect.bottom) + SpacingBelow(window), -kMaxFormExtent, kMaxFormExtent));
}

void TNVButton::ApplyProperty(const std::u16string& name, const std::u16string& value) {
  if (name == u"MinWidth") FMinWidth = PropExtent(value);
  else if (name == u"Caption") FCaption = value;
  else if (name == u"NoOwnerDraw") FNoOwnerDraw = PropBool(value);
  else if (name == u"Visible") FInvisible = !PropBool(value);
  else TNVItem::ApplyProperty(name, value);
}

void TNVButton::Place(int x, int& y, INVFormWindow& window) {
  int w = 0, h = 13;
  if (!window.MeasureText(kTahoma11, Caption(), w, h)) w = 0, h = 13;
  // A caption 50 wide and 13 high gives a button of 82 by 23. When measuring fails, 0 and 13 stand
  // in, which gives at least 70 by 23.
  FRect = {0, 0, std::max({w + 32, 70, FMinWidth}), h + 10};
  TNVControlSetup setup;
  setup.kind = TNVControlKind::Button;
  setup.text = Caption();
  setup.tabStop = true;
  CreateItemWindow(window, x, y, setup);
  TNVItem::Place(x, y, window);
}

void TNVLabel::ApplyProperty(const std::u16string& name, const std::u16string& value) {
  if (name == u"Caption") FCaption = value;
  else TNVItem::ApplyProperty(name, value);
}

// Returns only a size at the origin. It wraps at FWidth - 46, so the form's width must be settled
// before any label is measured.
TNVRect TNVLabel::MeasureLabel(INVFormWindow& window) const {
  int w = 0, h = 0;
  if (!window.MeasureWrapped(kTahoma11, Caption(), FParent->FWidth - 46, w, h)) w = 0, h = 0;
  return {0, 0, w, h};
}

// A heading ends in a colon or question mark and fits on one line, which shows in the wrapped
// height being equal to the single-line height. If both measurements fail, both heights are 0 and
// the label counts as a heading.
bool TNVLabel::IsHeading(INVFormWindow& window) const {
  const std::u16string caption = Caption();
  if (caption.empty() || (caption.back() != u':' && caption.back() != u'?')) return false;
  int w = 0, h = 0;
  if (!window.MeasureText(kTahoma11, caption, w, h)) w = 0, h = 0;
  return MeasureLabel(window).Height() == h;
}

void TNVLabel::Place(int x, int& y, INVFormWindow& window) {
  // The 2 pixels carry over to the items below, since the next y is derived from this label's
  // bottom.
  y -= 2;
  FRect = MeasureLabel(window);
  TNVControlSetup setup;
  setup.kind = TNVControlKind::Label;
  setup.text = Caption();
  CreateItemWindow(window, x, y, setup);
  TNVItem::Place(x, y, window);
}

// Refreshes the cached text from the control. Once the control is dead but the handle is still
// held, the cache is overwritten with an empty string; EndByButton therefore reads the text and
// drops the handle before the window goes.
std::u16string TNVEdit::Text() {
  if (FHandle) FText = FHandle->Alive() ? FHandle->Text() : std::u16string();
  return FText;
}

void TNVEdit::PutText(const std::u16string& value) {
  FText = value;
  // The control is written only when its text differs; the handlers below are notified either way.
  if (FHandle && FHandle->Alive() && FHandle->Text() != value) FHandle->SetText(value);
  // The form's list supplies the shared pointer for this item, which works because FIndex is its
  // position in that list.
  FParent->NotifyAction(nvaItemEvent, std::static_pointer_cast<TNVItem>(FParent->FItems[FIndex]));
}

void TNVEdit::PutColored(bool value) {
  FNColored = !value;
  if (FHandle) FHandle->Repaint(true);
}

void TNVEdit::PutValid(bool value) {
  FNValid = !value;
  if (FHandle) FHandle->Repaint(false);
  // A required edit that is invalid blocks Continue, so the button is brought up to date at once.
  FParent->UpdateContinueState();
}

void TNVEdit::PutOutputType(TOutputType value) {
  // A type other than otHeader is accepted only for an edit of more than one line; otherwise the
  // old type stays.
  if (value == otHeader || FLines > 1) FOutputType = value;
}

void TNVEdit::ApplyProperty(const std::u16string& name, const std::u16string& value) {
  if (name == u"Text") {
    std::u16string text = value;
    // The resource writes a line break as %lf%.
    ReplaceText(text, u"%lf%", u"\r\n");
    FText = text;
  } else if (name == u"Lines") {
    FLines = PropExtent(value);
  } else if (name == u"Optional") {
    FOptional = PropBool(value);
  } else if (name == u"Colored") {
    FNColored = !PropBool(value);
  } else if (name == u"Valid") {
    FNValid = !PropBool(value);
  } else {
    TNVItem::ApplyProperty(name, value);
  }
}

void TNVEdit::Place(int x, int& y, INVFormWindow& window) {
  int w = 0, lineHeight = 13;
  if (!window.MeasureText(kTahoma11, u"Gg", w, lineHeight)) lineHeight = 13;
  // The line count is capped and the product below is taken in 64 bits, so a large Lines value
  // cannot overflow the height. Zero or negative values count as one line.
  const int64_t lines = FLines > 1 ? std::min(FLines, kMaxLayoutValue) : 1;
  const int height = int(std::clamp<int64_t>(lineHeight * lines, 0, kMaxFormExtent)) + 2;
  FRect = {0, 0, FParent->FWidth - 46, height};
  TNVControlSetup setup;
  setup.kind = TNVControlKind::Edit;
  setup.text = FText;
  setup.tabStop = true;
  setup.lines = std::max(FLines, 1);
  CreateItemWindow(window, x + 2, y + 2, setup);
  // The control is inset by 2 and FRect is then grown back to cover the margin around it. With y
  // 40, a line height of 13 and 3 lines, the control spans 42 to 83 and FRect 40 to 85, from which
  // the next item's position follows.
  FRect.left -= 2, FRect.top -= 2, FRect.right += 2, FRect.bottom += 2;
  TNVItem::Place(x, y, window);
}

// An optional edit never blocks, even when marked invalid; any other must be valid and not empty.
// Text() is used so that the test sees what the control holds now.
bool TNVEdit::AllowsContinue() { return FOptional || (!FNValid && !Text().empty()); }

void TNVCheckBox::PutChecked(bool value) {
  FChecked = value;
  if (FHandle) {
    FHandle->SetChecked(value);
    FHandle->Repaint(true);
  }
}

void TNVCheckBox::ApplyProperty(const std::u16string& name, const std::u16string& value) {
  if (name == u"Caption" || name == u"Text") FCaption = value;
  else if (name == u"Checked") FChecked = PropBool(value);
  else TNVItem::ApplyProperty(name, value);
}

void TNVCheckBox::Place(int x, int& y, INVFormWindow& window) {
  int w = 0, h = 13, markW = 13, markH = 13;
  if (!window.MeasureText(kTahoma11, FCaption, w, h)) w = 0, h = 13;
  window.CheckMarkSize(markW, markH);
  // A caption 40 wide beside a mark of 13 gives 61; the taller of the two sets the height.
  FRect = {0, 0, w + markW + 8, std::max(h, markH)};
  TNVControlSetup setup;
  setup.kind = TNVControlKind::CheckBox;
  setup.text = FCaption;
  setup.tabStop = true;
  setup.ownerDraw = true;
  setup.checked = FChecked;
  CreateItemWindow(window, x, y, setup);
  TNVItem::Place(x, y, window);
}

void TNVImage::PutBitmap(const std::shared_ptr<INVBitmap>& bitmap) {
  // Before Place the left edge is still 0 and FRect only holds the requested size, so the bitmap
  // is just stored and Place fits it later.
  if (FRect.left < 1) {
    FBitmap = bitmap;
    return;
  }
  if (!bitmap) {
    FBitmap = nullptr;
  } else {
    const int roomW = FRect.Width() - Frame(), roomH = FRect.Height() - Frame();
    // A bitmap that fits is kept at its own size. A larger one is zoomed into the area inside the
    // frame; the item's rectangle does not change after placing.
    if (BitmapWidth(bitmap) <= roomW && BitmapHeight(bitmap) <= roomH) FBitmap = bitmap;
    else FBitmap = ZoomBitmap(bitmap, roomW, roomH);
  }
  if (FParent->FWindow && FParent->FWindow->Exists()) FParent->FWindow->Invalidate(FRect, true);
}

void TNVImage::ApplyProperty(const std::u16string& name, const std::u16string& value) {
  // Until Place runs, right and bottom serve as the requested width and height, with 0 meaning
  // that none was given.
  if (name == u"Width") FRect.right = PropExtent(value);
  else if (name == u"Height") FRect.bottom = PropExtent(value);
  else if (name == u"File") FFile = value;
  else if (name == u"Clickable") FClickable = PropBool(value);
  else if (name == u"Border") FBorder = PropBool(value);
  else TNVItem::ApplyProperty(name, value);
}

void TNVImage::Place(int x, int& y, INVFormWindow& window) {
  const int a = Frame();
  // A bitmap already set, for instance by a handler of nvaFormCreate, takes precedence over the
  // File property.
  if (!FBitmap && !FFile.empty()) FBitmap = LoadBitmapFile(WideToUtf8(FFile));
  // The requested size comes first, then the bitmap's own, then 32. The limits below keep the
  // image within the form's width and a third of the screen's height.
  int w = FRect.right != 0 ? FRect.right : FBitmap ? BitmapWidth(FBitmap) : 32;
  int h = FRect.bottom != 0 ? FRect.bottom : FBitmap ? BitmapHeight(FBitmap) : 32;
  w = std::min(w, FParent->FWidth - a - 42);
  h = std::min(h, window.ScreenHeight() / 3);
  if (FBitmap && (BitmapWidth(FBitmap) != w || BitmapHeight(FBitmap) != h)) {
    FBitmap = ZoomBitmap(FBitmap, w, h);
    // The size is read back from the zoomed bitmap, so the frame fits what Zoom returned and not
    // what was asked for.
    if (FBitmap) w = BitmapWidth(FBitmap), h = BitmapHeight(FBitmap);
  }
  // No control is created for an image, so FHandle stays null: the focus passes over it, and
  // clicks reach it through ClickableImageAt.
  FRect = {x, y, x + w + a, y + h + a};
  TNVItem::Place(x, y, window);
}

// ---- Form --------------------------------------------------------------------------------------

TNVForm::TNVForm(std::weak_ptr<TNVAssistant> assistant, int steps, int step, std::shared_ptr<IQEException> exception,
                 std::u16string title)
    : FParent(std::move(assistant)), FTitle(std::move(title)), FStep(step), FSteps(steps), FException(std::move(exception)) {
  static const char16_t* const names[3] = {u"ContinueBtn", u"SkipBtn", u"CancelBtn"};
  static const char16_t* const captions[3] = {u"Next >", u"Skip", u"Cancel"};
  // These must be the first items added, since the rest of the form finds them by index and
  // RunModalIn casts items 0 to 2 to TNVButton without a check.
  for (int i = 0; i < 3; ++i) {
    auto button = std::make_shared<TNVButton>(this, names[i]);
    button->FCaption = captions[i];
    AddFormItem(button);
  }
}

std::shared_ptr<TNVForm> TNVForm::Create(std::weak_ptr<TNVAssistant> assistant, int steps, int step,
                                         std::shared_ptr<IQEException> exception, const std::string& resource,
                                         const std::u16string& title) {
  auto form = std::make_shared<TNVForm>(std::move(assistant), steps, step, std::move(exception), title);
  // Data without this signature is not read, which leaves a form with just its three buttons.
  if (resource.size() >= 4 && resource.compare(0, 4, "TPF0") == 0) form->ReadResource(resource);
  // Sent after reading, because the resource may name the handler that receives it. It also needs
  // the shared pointer made above, as NotifyAction calls shared_from_this.
  form->NotifyAction(nvaFormCreate, nullptr);
  return form;
}

TNVForm::~TNVForm() {
  // The ring holds every item twice over; break it so the items go with the form.
  for (auto& item : FItems) item->FNext[0].reset(), item->FNext[1].reset();
}

std::shared_ptr<INVAssistant> TNVForm::Assistant() const {
  return FParent.lock();
}

std::shared_ptr<INVItem> TNVForm::Item(int index) const {
  if (index < 0 || index >= int(FItems.size())) return nullptr;
  return FItems[index];
}

std::shared_ptr<INVButton> TNVForm::ContinueButton() const { return std::dynamic_pointer_cast<INVButton>(FItems[0]); }
std::shared_ptr<INVButton> TNVForm::SkipButton() const { return std::dynamic_pointer_cast<INVButton>(FItems[1]); }
std::shared_ptr<INVButton> TNVForm::CancelButton() const { return std::dynamic_pointer_cast<INVButton>(FItems[2]); }

template <class I>
std::shared_ptr<I> TNVForm::FindNamedItem(const std::u16string& name) const {
  // A matching name on an item of another type does not end the search, so a label and an edit may
  // share a name. Among items of the same type the first wins.
  for (const auto& item : FItems)
    if (item->FName == name)
      if (auto found = std::dynamic_pointer_cast<I>(item)) return found;
  return nullptr;
}

std::shared_ptr<INVEdit> TNVForm::EditNamed(const std::u16string& name) const { return FindNamedItem<INVEdit>(name); }
std::shared_ptr<INVCheckBox> TNVForm::CheckBoxNamed(const std::u16string& name) const {
  return FindNamedItem<INVCheckBox>(name);
}
std::shared_ptr<INVImage> TNVForm::ImageNamed(const std::u16string& name) const { return FindNamedItem<INVImage>(name); }
std::shared_ptr<INVButton> TNVForm::ButtonNamed(const std::u16string& name) const {
  return FindNamedItem<INVButton>(name);
}
std::shared_ptr<INVLabel> TNVForm::LabelNamed(const std::u16string& name) const { return FindNamedItem<INVLabel>(name); }

void TNVForm::AddFormItem(const std::shared_ptr<TNVItem>& item) {
  // The index must stay equal to the position in FItems; PutText, SpacingBelow and EndByButton
  // depend on it.
  item->FIndex = int(FItems.size());
  FItems.push_back(item);
  const auto& first = FItems.front();
  // FNext[0] leads to the previous item and FNext[1] to the next, closed into a ring. Adding C to
  // A and B links B with C and C with A; the very first item is its own neighbour on both sides.
  const std::shared_ptr<TNVItem> last = FItems.size() > 1 ? FItems[FItems.size() - 2] : item;
  item->FNext[0] = last;
  item->FNext[1] = first;
  first->FNext[0] = item;
  last->FNext[1] = item;
}

void TNVForm::ApplyFormProperty(const std::u16string& name, const std::u16string& value) {
  if (name == u"MinWidth") FMinWidth = PropExtent(value);
  else if (name == u"Message") FMessage = value;
  else if (name == u"ActiveControl") FActiveControl = value;
  else if (name == u"Timer") FTimer = unsigned(PropInt(value));
  else if (name == u"OnAction") FOnAction = ActionHandlerNamed(value);
}

void TNVForm::NotifyAction(TNVAction action, const std::shared_ptr<TNVItem>& item) {
  // The local shared pointers keep the form and the item alive while handlers run. The form's
  // handler is called before the assistant's, and the item is null for form events and timer
  // ticks.
  const std::shared_ptr<INVForm> self = shared_from_this();
  const std::shared_ptr<INVItem> it = item;
  if (FOnAction) FOnAction(self, action, it, FException);
  if (auto assistant = FParent.lock(); assistant && assistant->FOnAction)
    assistant->FOnAction(self, action, it, assistant->FException);
}

// ---- Reading the resource ------------------------------------------------------------------------

namespace {

// A cursor that never reads past the data: a stream that ends early simply stops the reading.
class TStreamCursor {
 public:
  // The string is held by reference and must outlive the cursor. The start position must not
  // exceed its size, since Bytes subtracts the one from the other.
  explicit TStreamCursor(const std::string& data, size_t pos) : data_(data), pos_(pos) {}
  bool Peek(uint8_t& b) const {
    if (pos_ >= data_.size()) return false;
    b = uint8_t(data_[pos_]);
    return true;
  }
  bool Byte(uint8_t& b) {
    if (pos_ >= data_.size()) return false;
    b = uint8_t(data_[pos_++]);
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    // Written as a subtraction because pos_ + n could wrap for a large length from the stream.
    // Nothing is consumed when too little data is left.
    if (data_.size() - pos_ < n) return false;
    out.assign(data_, pos_, n);
    pos_ += n;
    return true;
  }
  bool Uint(int bytes, uint32_t& v) {
    std::string b;
    if (!Bytes(size_t(bytes), b)) return false;
    v = 0;
    // The low byte comes first, so the bytes 34 12 give 0x1234.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[size_t(i)]);
    return true;
  }
  bool ShortString(std::string& out) {
    // A length of 0 succeeds with an empty string, which is how the end of a property list is
    // recognised.
    uint8_t n;
    return Byte(n) && Bytes(n, out);
  }

 private:
  const std::string& data_;
  size_t pos_;
};

void ShowInternalError(const std::u16string& text) {
  WindowSide().MessageBox(text, u"qixExcept", plat::TMsgDlgType::mtError, plat::mbOK);
}

// One property entry; false when reading must stop.
bool ReadStreamProperty(TStreamCursor& in, TNVForm& form, TNVItem* item, const std::string& name) {
  uint8_t type;
  if (!in.Byte(type)) return false;
  std::u16string text;
  std::string bytes;
  uint32_t v = 0;
  // Whatever the stored type, the value becomes text, so the items need only one way of taking
  // properties.
  switch (type) {
    case 2:
      if (!in.Uint(1, v)) return false;
      // The cast restores the sign: the byte FE becomes "-2". The two wider integer types do the
      // same.
      text = FormatIntW(int8_t(v), 1, u'0');
      break;
    case 3:
      if (!in.Uint(2, v)) return false;
      text = FormatIntW(int16_t(v), 1, u'0');
      break;
    case 4:
      if (!in.Uint(4, v)) return false;
      text = FormatIntW(int32_t(v), 1, u'0');
      break;
    case 6:
      if (!in.ShortString(bytes)) return false;
      text = AnsiToWide(bytes);
      break;
    case 7:
      if (!in.ShortString(bytes)) return false;
      text = Utf8ToWide(bytes);
      break;
    // This type and the next carry no data; their texts are what PropBool reads as false and true.
    case 8: text = u"0"; break;
    case 9: text = u"1"; break;
    case 12:
      if (!in.Uint(4, v) || !in.Bytes(v, bytes)) return false;
      text = AnsiToWide(bytes);
      break;
    case 18:
      // The length counts 16-bit units. The limit keeps the doubled value within a 32-bit size_t.
      if (!in.Uint(4, v) || v > 0x7FFFFFFF || !in.Bytes(size_t(v) * 2, bytes)) return false;
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
      break;
    case 20:
      if (!in.Uint(4, v) || !in.Bytes(v, bytes)) return false;
      text = Utf8ToWide(bytes);
      break;
    default:
      // The length of an unknown type cannot be told, so it cannot be skipped and reading has to
      // end. What was read before stays in the form.
      ShowInternalError(u"Internal error: Invalid assistant resource (" + AnsiToWide(FormatHexA(type, 1, '0')) +
                        u").");
      return false;
  }
  const std::u16string wideName = Utf8ToWide(name);
  if (item) item->ApplyProperty(wideName, text);
  else form.ApplyFormProperty(wideName, text);
  return true;
}

bool ReadStreamObject(TStreamCursor& in, TNVForm& form, int depth) {
  // An object is a class name, an object name, properties up to an empty name, then children up to
  // a 0 byte. Children are read by recursion, yet their items all join the form's one flat list in
  // stream order.
  std::string className, objectName;
  if (!in.ShortString(className) || !in.ShortString(objectName)) return false;
  // The first letter is replaced, so "INVEdit" and "TNVEdit" both create a TNVEdit.
  if (!className.empty()) className[0] = 'T';
  std::u16string name = Utf8ToWide(objectName);
  // The third main button answers to either name.
  if (name == u"AbortBtn") name = u"CancelBtn";
  std::shared_ptr<TNVItem> item;
  if (className == "TNVButton") {
    // A button named like a main one changes that existing button; any other is added as a new
    // item.
    for (int i = 0; i < 3; ++i)
      if (form.FItems[i]->FName == name) item = form.FItems[i];
    if (!item) {
      auto button = std::make_shared<TNVButton>(&form, name);
      form.AddFormItem(button);
      item = button;
    }
  } else if (className == "TNVLabel" || className == "TNVEdit" || className == "TNVCheckBox" ||
             className == "TNVImage") {
    if (className == "TNVLabel") item = std::make_shared<TNVLabel>(&form, name);
    else if (className == "TNVEdit") item = std::make_shared<TNVEdit>(&form, name);
    else if (className == "TNVCheckBox") item = std::make_shared<TNVCheckBox>(&form, name);
    else item = std::make_shared<TNVImage>(&form, name);
    form.AddFormItem(item);
  } else if (form.FName.empty()) {
    // The first object of another class names the form. With no item set, the properties that
    // follow go to the form itself.
    form.FName = name;
  }
  for (;;) {
    std::string propName;
    if (!in.ShortString(propName)) return false;
    if (propName.empty()) break;
    if (!ReadStreamProperty(in, form, item.get(), propName)) return false;
  }
  for (;;) {
    uint8_t b;
    // A 0 byte ends the children; anything else is the length of a child's class name.
    if (!in.Peek(b)) return false;
    if (b == 0) {
      in.Byte(b);
      break;
    }
    // A depth limit keeps a hostile stream from exhausting the stack.
    if (depth >= 64 || !ReadStreamObject(in, form, depth + 1)) return false;
  }
  return true;
}

}  // namespace

void TNVForm::ReadResource(const std::string& data) {
  // Starts behind the 4 signature bytes, which Create has checked. The result of reading is not
  // used: a stream that breaks off leaves the items and properties read so far.
  TStreamCursor in(data, 4);
  ReadStreamObject(in, *this, 0);
}

// ---- Showing the form ----------------------------------------------------------------------------

TNVModalResult TNVForm::RunModal(uintptr_t parentWindow) {
  if (FSkip) return nvmSkip;
  INVFormKit* kit = FormKit();
  if (!kit) return FModalResult;
  // The parent is enabled again only if it was enabled before. During TNVAssistant::RunModal it is
  // already disabled, so it stays that way between two steps.
  const bool reenable = parentWindow && kit->ParentEnabled(parentWindow);
  if (reenable) kit->EnableParent(parentWindow, false);
  // Keeps the form alive while its window runs, whatever a handler releases.
  const std::shared_ptr<TNVForm> keep = shared_from_this();
  const TNVModalResult result = kit->RunForm(*this, parentWindow);
  if (reenable) kit->EnableParent(parentWindow, true);
  return result;
}

int TNVForm::MeasureMainButton(TNVButton& button, INVFormWindow& window, int& height) const {
  int w = 0, h = 0;
  int width;
  if (button.FNoOwnerDraw) {
    if (!window.MeasureText(kTahoma11, button.Caption(), w, h)) w = 0;
    height = 23;
    width = std::max(w + 20, 75);
  } else {
    if (!window.MeasureText(kArial15, button.Caption(), w, h)) w = 0;
    height = 32;
    width = std::max(w + 20, 85);
  }
  // An invisible button counts as -8 to cancel the gap of 8 that comes with it. With two visible
  // buttons of 85 the sum in RunModalIn is 85 - 8 + 85 + 32 = 194, which is two buttons and three
  // gaps.
  return button.FInvisible ? -8 : width;
}

int TNVForm::ContinueTop() const { return FItems[0]->FRect.top; }

TNVModalResult TNVForm::RunModalIn(INVFormWindow& window) {
  FWindow = &window;
  TNVButton* buttons[3];
  int widths[3], heights[3];
  // The main buttons are measured first but placed last: their widths help to set the form's
  // width, which the other items need for wrapping, and those items in turn decide the height at
  // which the buttons stand.
  for (int i = 0; i < 3; ++i) {
    buttons[i] = static_cast<TNVButton*>(FItems[i].get());
    widths[i] = MeasureMainButton(*buttons[i], window, heights[i]);
  }
  int m = 0, mh = 0;
  if (!window.MeasureText(kArial15Bold, FMessage, m, mh)) m = 0;
  FWidth = widths[0] + widths[1] + widths[2] + 32;
  // The widest demand wins. Three buttons of 85 ask for 287, and a message 200 wide with 3 steps
  // asks for 200 + 57 + 36 = 293, so the form gets the minimum of 315.
  FWidth = std::max({FWidth, 315, FMinWidth, m + 19 * FSteps + 36});
  int y = 40;
  // Every item leaves y within kMaxFormExtent, however many items and whatever they measure.
  for (size_t i = 3; i < FItems.size(); ++i) FItems[i]->Place(21, y, window);
  // With y at 200 and buttons 32 high the form is 265 high; the buttons then span 224 to 256, 24
  // below y and 9 above the lower edge.
  FHeight = heights[0] + y + 33;

  auto placeMain = [&](int i, int x) {
    TNVButton& b = *buttons[i];
    b.FRect = {0, 0, widths[i], heights[i]};
    TNVControlSetup setup;
    setup.kind = TNVControlKind::MainButton;
    setup.text = b.Caption();
    setup.tabStop = true;
    setup.ownerDraw = !b.FNoOwnerDraw;
    setup.visible = !b.FInvisible;
    b.CreateItemWindow(window, x, FHeight - heights[i] - 9, setup);
  };
  // When Continue and Cancel are both plain and Skip is hidden, the pair stands at the right edge.
  // Otherwise Continue and Skip stand at the left and Cancel at the right.
  if (buttons[0]->FNoOwnerDraw && buttons[2]->FNoOwnerDraw && buttons[1]->FInvisible) {
    const int cancelX = FWidth - widths[2] - 8;
    placeMain(2, cancelX);
    placeMain(0, cancelX - widths[0] - 8);
    placeMain(1, 8);
  } else {
    placeMain(0, 8);
    placeMain(1, 8 + widths[0] + 8);
    placeMain(2, FWidth - widths[2] - 8);
  }
  // Needs the controls to exist, and comes before the focus is set because MoveFocus passes over
  // disabled controls.
  UpdateContinueState();
  std::shared_ptr<INVItem> active = FActiveControl.empty() ? nullptr : FindNamedItem<INVItem>(FActiveControl);
  // Without a usable ActiveControl the search starts behind Cancel, so the first enabled tab stop
  // among the form's own items gets the focus, or a main button if there is none.
  if (active) active->FocusItem();
  else MoveFocus(FItems[2].get(), true);
  window.SetClientSize(FWidth, FHeight);
  // Sent before the window becomes visible, so a handler can still change the form, and setting
  // FSkip at this point drops it without its ever appearing.
  Guarded([&] { NotifyAction(nvaFormShow, nullptr); });
  if (FSkip) {
    window.Destroy();
    FWindow = nullptr;
    return nvmSkip;
  }
  window.Show();
  if (FTimer != 0) window.StartTimer(FTimer);
  window.RunLoop();
  // The window belongs to the caller, so the pointer must not outlive the loop. FModalResult was
  // set by EndByButton or HandleClose.
  FWindow = nullptr;
  return FModalResult;
}

void TNVForm::UpdateContinueState() {
  bool blocked = false;
  // The main buttons are left out; one item that does not allow continuing is enough to disable
  // Continue.
  for (size_t i = 3; i < FItems.size(); ++i)
    if (!FItems[i]->AllowsContinue()) blocked = true;
  FItems[0]->ForceDisable(blocked);
}

void TNVForm::MoveFocus(TNVItem* from, bool forward) {
  if (!from) return;
  TNVItem* item = from;
  for (;;) {
    item = item->FNext[forward ? 1 : 0].get();
    // Coming back to the start means that no other item can take the focus, and it stays where it
    // is.
    if (!item || item == from) return;
    if (item->Enabled() && item->FTabStop && item->FHandle && item->FHandle->IsEnabled()) break;
  }
  item->FocusItem();
}

std::shared_ptr<TNVImage> TNVForm::ClickableImageAt(int x, int y) const {
  for (const auto& item : FItems) {
    auto image = std::dynamic_pointer_cast<TNVImage>(item);
    // The left and top edges are outside and the right and bottom edges inside: with left 21 and
    // right 53, x from 22 to 53 hits. Of overlapping images the first in the list wins.
    if (image && image->FClickable && image->FRect.left < x && x <= image->FRect.right && image->FRect.top < y &&
        y <= image->FRect.bottom)
      return image;
  }
  return nullptr;
}

std::shared_ptr<TNVItem> TNVForm::ItemOfControl(const INVControl* control) const {
  // Without this test a null control would match the first item that has no control, such as an
  // image.
  if (!control) return nullptr;
  for (const auto& item : FItems)
    if (item->FHandle.get() == control) return item;
  return nullptr;
}

void TNVForm::StopTimer() {
  if (FTimer != 0) {
    if (FWindow) FWindow->StopTimer();
    // Clearing the interval makes a second call do nothing.
    FTimer = 0;
  }
}

void TNVForm::EndByButton(const std::shared_ptr<TNVItem>& item) {
  StopTimer();
  FModalResult = item->FIndex == 0 ? nvmOk : item->FIndex == 1 ? nvmSkip : nvmCancel;
  if (FModalResult == nvmOk)
    for (const auto& it : FItems)
      if (auto edit = std::dynamic_pointer_cast<TNVEdit>(it)) {
        // Called for its side effect of storing the control's text. With the handle dropped, later
        // calls return that text; otherwise they would find a dead control after Destroy and
        // return an empty string.
        edit->Text();
        edit->FHandle.reset();
      }
  // Sent while the window still exists, with the result and the texts already settled for the
  // handlers.
  NotifyAction(nvaFormClose, nullptr);
  if (FWindow) FWindow->Destroy();
}

void TNVForm::HandleClick(const std::shared_ptr<TNVItem>& item) {
  if (!item) return;
  // A handler may give up the last outside reference to the form, which must survive until this
  // method returns.
  const std::shared_ptr<TNVForm> keep = shared_from_this();
  Guarded([&] {
    // Toggled before the notification, so handlers see the new state.
    if (auto box = std::dynamic_pointer_cast<TNVCheckBox>(item)) box->PutChecked(!box->Checked());
    NotifyAction(nvaItemEvent, item);
    // Inside the guard on purpose: when the handler throws, the form does not end.
    if (IsMainButton(item.get())) EndByButton(item);
  });
}

void TNVForm::HandleIdOk() {
  if (!FWindow) return;
  auto item = ItemOfControl(FWindow->FocusedControl());
  // Other buttons on the form do not respond here, only the three main ones.
  if (item && IsMainButton(item.get())) HandleClick(item);
}

void TNVForm::HandleEditChange(const std::shared_ptr<TNVItem>& item) {
  if (!item) return;
  Guarded([&] {
    // The handler comes first because it may mark the edit valid or invalid, which the Continue
    // state then takes into account.
    NotifyAction(nvaItemEvent, item);
    UpdateContinueState();
  });
}

void TNVForm::HandleClose() {
  const std::shared_ptr<TNVForm> keep = shared_from_this();
  Guarded([&] {
    StopTimer();
    FModalResult = nvmCancel;
    NotifyAction(nvaFormClose, nullptr);
  });
  // Outside the guard, so that a handler which throws cannot keep the window open.
  if (FWindow) FWindow->Destroy();
}

void TNVForm::HandleTimer() {
  // A null item with nvaItemEvent is how handlers recognise a timer tick.
  Guarded([&] { NotifyAction(nvaItemEvent, nullptr); });
}

void TNVForm::HandleMouseDown(int x, int y) {
  if (auto image = ClickableImageAt(x, y)) FCap = image;
}

void TNVForm::HandleMouseUp(int x, int y) {
  if (!FCap) return;
  // Taken over and cleared before the handler runs, so one press gives at most one click. It
  // counts only if the button is released over the image where it was pressed.
  auto cap = std::move(FCap);
  FCap.reset();
  if (ClickableImageAt(x, y) == cap) Guarded([&] { NotifyAction(nvaItemEvent, cap); });
}

bool TNVForm::HandleKey(INVControl* control, int key, bool shift) {
  // The result tells whether the key was used up. Escape is used up even when Cancel is disabled
  // and nothing closes.
  if (key == kVkEscape) {
    if (FItems[2]->Enabled()) {
      FModalResult = nvmCancel;
      HandleClose();
    }
    return true;
  }
  auto item = ItemOfControl(control);
  if (key == kVkTab) {
    MoveFocus(item.get(), !shift);
    return true;
  }
  if (key == kVkReturn) {
    if (!item) return false;
    if (dynamic_cast<TNVButton*>(item.get())) {
      HandleIdOk();
      return true;
    }
    // In an edit of several lines the key is left to the control; in a single-line edit it moves
    // on like Tab.
    if (auto edit = dynamic_cast<TNVEdit*>(item.get()); edit && edit->FLines > 1) return false;
    MoveFocus(item.get(), true);
    return true;
  }
  return false;
}

uint32_t TNVForm::EditTextColor(const TNVItem* item) const {
  auto edit = dynamic_cast<const TNVEdit*>(item);
  // Items that are not edits get the colour of a valid edit. An edit with colouring off is black
  // whether valid or not.
  if (!edit) return 0x008000;
  if (edit->FNColored) return 0x000000;
  return edit->FNValid ? 0x000080 : 0x008000;
}

// ---- Assistant -----------------------------------------------------------------------------------

std::shared_ptr<TNVAssistant> TNVAssistant::Create(const std::u16string& title, std::shared_ptr<IQEException> exception,
                                                   const std::vector<std::string>& resources) {
  auto assistant = std::make_shared<TNVAssistant>();
  assistant->FTitle = title;
  assistant->FException = exception;
  const int steps = int(resources.size());
  for (int i = 0; i < steps; ++i)
    assistant->FForms.push_back(TNVForm::Create(assistant, steps, i + 1, exception, resources[size_t(i)], title));
  return assistant;
}

void TNVAssistant::PutTitle(const std::u16string& value) {
  FTitle = value;
  for (auto& form : FForms) form->PutTitle(value);
}

std::shared_ptr<INVForm> TNVAssistant::FormAt(int index) const { return Form(index); }

std::shared_ptr<TNVForm> TNVAssistant::Form(int index) const {
  if (index < 0 || index >= int(FForms.size())) return nullptr;
  return FForms[size_t(index)];
}

std::shared_ptr<INVForm> TNVAssistant::FormNamed(const std::u16string& name) const {
  // Searched from the end, so the last of several forms with the same name is found.
  for (auto it = FForms.rbegin(); it != FForms.rend(); ++it)
    if (EqualText((*it)->FName, name)) return *it;
  return nullptr;
}

TNVModalResult TNVAssistant::RunModal(uintptr_t parentWindow) {
  INVFormKit* kit = FormKit();
  // Disabled once around all steps, so that the parent does not become usable between two forms.
  const bool parent = parentWindow && kit;
  if (parent) kit->EnableParent(parentWindow, false);
  TNVModalResult result = nvmOk;
  for (auto& form : FForms)
    if (form->RunModal(parentWindow) == nvmCancel) {
      result = nvmCancel;
      break;
    }
  if (parent) kit->EnableParent(parentWindow, true);
  FModalResult = result;
  return result;
}

// ---- Resources -----------------------------------------------------------------------------------

int PropInt(const std::u16string& text) { return int(DigitsToInt(false, text)); }

int PropExtent(const std::u16string& text) {
  // The limit keeps later layout sums within an int.
  return int(std::clamp<int64_t>(DigitsToInt(false, text), -kMaxLayoutValue, kMaxLayoutValue));
}

// Any other text, including an empty one, means false.
bool PropBool(const std::u16string& text) { return EqualText(text, u"yes") || EqualText(text, u"true") || text == u"1"; }

TOutputType PropOutputType(const std::u16string& text) {
  return UpperText(text).find(u"OWNSECTION") != std::u16string::npos ? otOwnSection : otHeader;
}

TNVActionHandler ActionHandlerNamed(const std::u16string& text) {
  // The two built-in handlers are matched before any lookup, so they work without debug
  // information.
  if (EqualText(text, u"qixExcept.HandleContactForm")) return &HandleContactForm;
  if (EqualText(text, u"qixExcept.HandleScreenshotForm")) return &HandleScreenshotForm;
  if (text.empty()) return nullptr;
  std::u16string unit = ItemAt(text, 1, u'.'), function = ItemAt(text, 2, u'.');
  // "Main.OnShow" gives unit "Main" and function "OnShow". A text without a dot has no second
  // part, so the whole of it is the function name and the unit is left empty.
  if (function.empty()) {
    unit.clear();
    function = text;
  }
  const uintptr_t address =
      MapFileForAddress(0)->FindPublic(true, WideToUtf8(unit), WideToUtf8(function), true);
  // Only the name is looked up, so the function must really have the signature of
  // TNVActionHandler. An unknown name gives no handler.
  return address ? reinterpret_cast<TNVActionHandler>(address) : nullptr;
}

std::shared_ptr<INVAssistant> BuildAssistant(uintptr_t module, const std::u16string& title,
                                             const std::vector<std::u16string>& forms,
                                             const std::shared_ptr<IQEException>& exception) {
  std::vector<std::string> data;
  for (const auto& name : forms)
    data.push_back(ResourceToString(module, "RCDATA", "TQE" + WideToUtf8(UpperText(name))));
  return TNVAssistant::Create(title, exception, data);
}

// ---- Colours -------------------------------------------------------------------------------------

uint32_t ShiftColor(uint32_t color, uint32_t amount, bool lighten) {
  uint32_t result = 0;
  int saturated = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const int c = int((color >> shift) & 0xFF), a = int((amount >> shift) & 0xFF);
    int v;
    if (lighten) {
      v = c + a;
      // Only real clipping counts; a channel that lands on exactly 255 or 0 does not.
      if (v >= 256) ++saturated, v = 255;
    } else {
      v = c - a;
      if (a > c) ++saturated, v = 0;
    }
    result |= uint32_t(v) << shift;
  }
  // With two or more channels clipped the shift would hardly show, so it goes the other way.
  // Lightening 0xF0F0F0 by 0x202020 clips all three and gives 0xD0D0D0, while 0xF08080 clips only
  // one and gives 0xFFA0A0.
  return saturated >= 2 ? ShiftColor(color, amount, !lighten) : result;
}

// Halves each channel's distance to white. The mask clears the low bit of every channel so that
// the shift does not spill into the one below: 0xC0C0C0 has the distance 0x3F3F3F, masked
// 0x3E3E3E, halved 0x1F1F1F, and gives 0xE0E0E0.
uint32_t LightFaceColor(uint32_t face) { return 0xFFFFFF - (((0xFFFFFF - (face & 0xFFFFFF)) & 0xFEFEFE) >> 1); }

void MainButtonScheme(int index, uint32_t& step, uint32_t& pen) {
  // The index is that of the main button; everything other than 0 and 1 gets the scheme of Cancel.
  if (index == 0) step = 0x020102, pen = 0x80A080;
  else if (index == 1) step = 0x010202, pen = 0xA08080;
  else step = 0x020201, pen = 0x8080A0;
}

}  // namespace qix
