/*
 * Implements how the controls change state and in which order they report it. Setters such as
 * SetState and SetItemIndex return early when nothing changes; otherwise they store the new state,
 * call Changed, and run an event or Click where the control has one. Item and line lists report
 * edits through a callback given in the constructor, and there combo and list boxes also bring
 * their own text, indices and flags into line. A multi-select list keeps its selection in a flag
 * per row, which is fitted to the item count before it is used.
 */
#include "platform/StdCtrls.h"

#include "platform/typeinfo/Describe.h"

#include <algorithm>

namespace plat {

BOOST_DESCRIBE_STRUCT(TLabel, (TControlBase), ())
QM_TYPEINFO_CLASS_WITH(TLabel, "StdCtrls", [](auto& b) {
  b.template Field<&TLabel::WordWrap>("WordWrap");
})
BOOST_DESCRIBE_STRUCT(TButton, (TControlBase), ())
QM_TYPEINFO_CLASS(TButton, "StdCtrls")
BOOST_DESCRIBE_STRUCT(TEdit, (TControlBase), ())
QM_TYPEINFO_CLASS(TEdit, "StdCtrls")
BOOST_DESCRIBE_STRUCT(TCheckBox, (TControlBase), ())
QM_TYPEINFO_CLASS(TCheckBox, "StdCtrls")
BOOST_DESCRIBE_STRUCT(TComboBox, (TControlBase), ())
QM_TYPEINFO_CLASS_WITH(TComboBox, "StdCtrls", [](auto& b) {
  // Registered with a setter, so a write by name goes through SetItemsList, which assigns into the
  // box's own list and never replaces the list object.
  b.template Property<&TComboBox::ItemsList, &TComboBox::SetItemsList>("Items");
  b.template Property<&TComboBox::ItemIndex, &TComboBox::SetItemIndex>("ItemIndex");
})
BOOST_DESCRIBE_STRUCT(TCustomListBox, (TControlBase), ())
QM_TYPEINFO_CLASS_WITH(TCustomListBox, "StdCtrls", [](auto& b) {
  b.template Property<&TCustomListBox::ItemsList, &TCustomListBox::SetItemsList>("Items");
  b.template Property<&TCustomListBox::ItemIndex, &TCustomListBox::SetItemIndex>("ItemIndex");
})
BOOST_DESCRIBE_STRUCT(TListBox, (TCustomListBox), ())
QM_TYPEINFO_CLASS(TListBox, "StdCtrls")
BOOST_DESCRIBE_STRUCT(TGroupBox, (TControlBase), ())
QM_TYPEINFO_CLASS(TGroupBox, "StdCtrls")
BOOST_DESCRIBE_STRUCT(TRadioButton, (TControlBase), ())
QM_TYPEINFO_CLASS(TRadioButton, "StdCtrls")
BOOST_DESCRIBE_STRUCT(TCustomMemo, (TControlBase), ())
QM_TYPEINFO_CLASS_WITH(TCustomMemo, "StdCtrls", [](auto& b) {
  b.template Property<&TCustomMemo::LinesList, &TCustomMemo::SetLinesList>("Lines");
  b.template Field<&TCustomMemo::WordWrap>("WordWrap");
})
BOOST_DESCRIBE_STRUCT(TMemo, (TCustomMemo), ())
QM_TYPEINFO_CLASS(TMemo, "StdCtrls")

namespace {
// The edit part of a combo box shows the selected item: when that item's text is rewritten (a
// language switch), the shown text follows, or an editable box keeps the old wording.
void ShowSelectedItem(TComboBox& aBox) {
  const int i = aBox.ItemIndex();
  // The index is checked because the box keeps it when the list shrinks: after a Clear the shown
  // text stays until an item exists at that index again.
  if (i >= 0 && i < aBox.Items().Count() && aBox.Caption() != aBox.Items().Get(i)) aBox.SetCaption(aBox.Items().Get(i));
}
}  // namespace

void TComboBox::SetItemsList(TStrings* aList) {
  items_.Assign(aList);
  // Matched here as well, so that the shown text does not depend on the list's callback having run
  // during Assign.
  ShowSelectedItem(*this);
}
void TCustomListBox::SetItemsList(TStrings* aList) { items_.Assign(aList); }
void TCustomMemo::SetLinesList(TStrings* aList) { lines_.Assign(aList); }

TForm* GetParentForm(const TControlBase* aControl) {
  // The walk starts at the control itself, so a form passed in is its own answer; a null control
  // gives nullptr.
  for (const TControlBase* c = aControl; c; c = c->Parent())
    if (auto* f = dynamic_cast<const TForm*>(c)) return const_cast<TForm*>(f);
  return nullptr;
}

// -----------------------------------------------------------------------------------------------

void TControlStrings::Put(int32_t Index, const std::string& Text) {
  // In this and the following overrides the base class changes the list first, so the callback
  // already sees the new texts. Inside an update block Notify stays silent.
  TStringList::Put(Index, Text);
  Notify();
}

void TControlStrings::InsertObject(int32_t Index, const std::string& Text, TObject* Object) {
  TStringList::InsertObject(Index, Text, Object);
  Notify();
}

void TControlStrings::Delete(int32_t Index) {
  TStringList::Delete(Index);
  Notify();
}

void TControlStrings::Clear() {
  TStringList::Clear();
  Notify();
}

// -----------------------------------------------------------------------------------------------

void TButton::Click() {
  // The form has its result before OnClick runs, so a handler can still set another one.
  if (ModalResult != 0)
    if (TForm* f = GetParentForm(this)) f->SetModalResult(ModalResult);
  TControlBase::Click();
}

TEdit::TEdit(TComponent* AOwner) : TControlBase(AOwner, nullptr) { SetColor(clWindow); }

void TEdit::SetText(std::string aText) {
  // An equal text ends here without OnChange, which also stops a handler that writes the same text
  // back from calling itself forever.
  if (aText == Caption()) return;
  SetCaption(std::move(aText));
  if (OnChange) OnChange(this);
}

void TEdit::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TEdit::DoExit() {
  if (OnExit) OnExit(this);
}

void TEdit::SelectAll() {
  selStart_ = 0;
  selLength_ = static_cast<int>(Caption().size());
  Changed(chSelection);
}

void TRadioButton::SetChecked(bool aChecked) {
  if (aChecked == checked_) return;
  // Stored before the others are unchecked. Their nested calls pass false, so they neither walk
  // the group again nor run Click, and this button's own Click comes last, when the group has
  // settled. Without a parent there is no group to uncheck.
  checked_ = aChecked;
  if (aChecked && Parent())
    for (int i = 0; i < Parent()->ControlCount(); ++i)
      if (auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i)); other && other != this)
        other->SetChecked(false);
  Changed(chAppearance);
  if (aChecked) Click();
}

void TRadioButton::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TRadioButton::DoExit() {
  if (OnExit) OnExit(this);
}

TCustomMemo::TCustomMemo(TComponent* AOwner)
    : TControlBase(AOwner, nullptr), lines_([this] {
        // OnChange is looked up when the callback runs, so a handler assigned after construction
        // is found.
        Changed(chAppearance);
        if (OnChange) OnChange(this);
      }) {
  SetColor(clWindow);
}

void TCustomMemo::ScrollBy(int aLines) {
  // The serial tells two equal requests apart: ScrollBy(3) twice leaves the same line count but a
  // new Serial. Only the latest request is kept.
  scroll_ = {scroll_.Serial + 1, false, aLines};
  Changed(chAppearance);
}

void TCustomMemo::ScrollToEnd() {
  scroll_ = {scroll_.Serial + 1, true, 0};
  Changed(chAppearance);
}

void TCheckBox::SetState(TCheckBoxState aState) {
  if (aState == state_) return;
  state_ = aState;
  Changed(chAppearance);
  Click();
}

void TCheckBox::Toggle() {
  // With AllowGrayed the cycle is unchecked, checked, grayed, unchecked. Without it a box that was
  // set grayed by program still leaves that state, to unchecked.
  switch (state_) {
    case cbUnchecked: SetState(cbChecked); break;
    case cbChecked: SetState(AllowGrayed ? cbGrayed : cbUnchecked); break;
    case cbGrayed: SetState(cbUnchecked); break;
  }
}

TComboBox::TComboBox(TComponent* AOwner)
    : TControlBase(AOwner, nullptr), items_([this] {
        ShowSelectedItem(*this);
        Changed(chStructure);
      }) {
  SetColor(clWindow);
}

void TComboBox::SetItemIndex(int aIndex) {
  if (aIndex < -1 || aIndex >= items_.Count()) aIndex = -1;
  if (aIndex == itemIndex_) return;
  itemIndex_ = aIndex;
  // Selecting none leaves the shown text as it is. No OnSelect or OnChange runs here; SelectItem
  // adds them for the operator's pick.
  if (aIndex >= 0) SetCaption(items_.Get(aIndex));
  Changed(chAppearance);
}

void TComboBox::SetText(std::string aText) {
  if (aText == Caption()) return;
  SetCaption(std::move(aText));
  // The index follows the text, so typing an item's wording selects that item. Caption() is
  // searched because aText has been moved from.
  itemIndex_ = items_.IndexOf(Caption());
  if (OnChange) OnChange(this);
}

void TComboBox::SelectItem(int aIndex) {
  SetItemIndex(aIndex);
  // Both events run even when the same item is picked again, although SetItemIndex then returns
  // early.
  if (OnSelect) OnSelect(this);
  if (OnChange) OnChange(this);
}

TCustomListBox::TCustomListBox(TComponent* AOwner)
    : TControlBase(AOwner, nullptr), items_([this] {
        // Indices past the new end fall back to none: when 5 rows become 3, an index of 4 turns
        // into -1 and an index of 2 stays. Flags for added rows start at 0.
        if (itemIndex_ >= items_.Count()) itemIndex_ = -1;
        if (anchor_ >= items_.Count()) anchor_ = -1;
        if (items_.Count() == 0) selected_.clear();
        if (multiSelect_) selected_.resize(static_cast<size_t>(items_.Count()), 0);
        Changed(chStructure | chAppearance);
      }) {
  SetColor(clWindow);
}

void TCustomListBox::SetItemIndex(int aIndex) {
  if (aIndex < -1 || aIndex >= items_.Count()) aIndex = -1;
  if (aIndex == itemIndex_) return;
  itemIndex_ = aIndex;
  Changed(chAppearance);
}

void TCustomListBox::SetItemHeight(int aHeight) {
  // At least 1, because ItemAtPos divides by the height.
  aHeight = std::max(1, aHeight);
  if (aHeight == itemHeight_) return;
  itemHeight_ = aHeight;
  Changed(chAppearance | chStructure);
}

void TCustomListBox::SetTopIndex(int aIndex) {
  // The inner max keeps the upper bound at 0 for an empty list; std::clamp needs a lower bound
  // that is not above the upper one.
  aIndex = std::clamp(aIndex, 0, std::max(0, items_.Count() - 1));
  if (aIndex == topIndex_) return;
  topIndex_ = aIndex;
  Changed(chAppearance);
}

TRect TCustomListBox::ItemRect(int aIndex) const {
  // With TopIndex 2 and a height of 16, row 5 starts at (5 - 2) * 16 = 48 and row 1 at -16.
  return TRect::Bounds(0, (aIndex - topIndex_) * itemHeight_, Width(), itemHeight_);
}

int TCustomListBox::ItemAtPos(TPoint aPoint, bool aExisting) const {
  // A negative Y must be refused before the division, which rounds toward zero: -5 / 16 is 0 and
  // would hit the top row. With TopIndex 2 and a height of 16, a Y of 50 gives row 2 + 3 = 5.
  if (aPoint.Y < 0 || aPoint.X < 0 || aPoint.X >= Width()) return aExisting ? -1 : items_.Count();
  const int row = topIndex_ + aPoint.Y / itemHeight_;
  if (row < items_.Count()) return row;
  return aExisting ? -1 : items_.Count();
}

void TCustomListBox::DrawItem(TCanvas& aCanvas, int aIndex, const TRect& aRect, TOwnerDrawState aState) {
  if (OnDrawItem) {
    OnDrawItem(this, aCanvas, aIndex, aRect, aState);
    return;
  }
  // The font is set anew for each row, so the highlight colour of a selected row does not carry
  // over to the next.
  aCanvas.Font = Font();
  aCanvas.Brush.Color = (aState & odSelected) ? clHighlight : Color();
  aCanvas.Brush.Style = bsSolid;
  if (aState & odSelected) aCanvas.Font.Color = clHighlightText;
  aCanvas.FillRect(aRect);
  TRect r = aRect;
  r.Left += 2;
  aCanvas.Brush.Style = bsClear;
  aCanvas.DrawText(items_.Get(aIndex), r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void TCustomListBox::ClickItem(int aIndex, TShiftState aShift) {
  // In a single-selection list a click outside the rows clears the selection and still runs Click;
  // in a multi-select list it does nothing.
  if (!multiSelect_) {
    SetItemIndex(aIndex);
    Click();
    return;
  }
  if (aIndex < 0 || aIndex >= Count()) return;
  SyncSelection();
  if (!ExtendedSelect) {
    SetSelected(aIndex, !Selected(aIndex));
  } else if ((aShift & ssShift) && anchor_ >= 0) {
    // A Shift click leaves the anchor where it is, so later ones turn about the same row: with the
    // anchor at 2, Shift on row 5 selects 2 to 5, and Shift on row 0 then selects 0 to 2 alone.
    if (!(aShift & ssCtrl)) std::fill(selected_.begin(), selected_.end(), uint8_t{0});
    for (int i = std::min(anchor_, aIndex); i <= std::max(anchor_, aIndex); ++i) selected_[static_cast<size_t>(i)] = 1;
  } else if (aShift & ssCtrl) {
    SetSelected(aIndex, !Selected(aIndex));
    anchor_ = aIndex;
  } else {
    std::fill(selected_.begin(), selected_.end(), uint8_t{0});
    selected_[static_cast<size_t>(aIndex)] = 1;
    anchor_ = aIndex;
  }
  if (!ExtendedSelect) anchor_ = aIndex;
  itemIndex_ = aIndex;
  Changed(chAppearance);
  Click();
}

void TCustomListBox::SetMultiSelect(bool aMultiSelect) {
  if (aMultiSelect == multiSelect_) return;
  multiSelect_ = aMultiSelect;
  // Changing the mode starts with no flags set: the row at ItemIndex keeps the focus but does not
  // count as selected in the new multi-select list.
  selected_.assign(multiSelect_ ? static_cast<size_t>(Count()) : 0, 0);
  anchor_ = -1;
  Changed(chAppearance);
}

void TCustomListBox::SyncSelection() const {
  // Const, on a mutable vector, so that queries such as Selected and SelCount can fit the flags
  // before reading them.
  if (multiSelect_ && selected_.size() != static_cast<size_t>(Count())) selected_.resize(static_cast<size_t>(Count()), 0);
}

bool TCustomListBox::Selected(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return false;
  SyncSelection();
  return multiSelect_ ? selected_[static_cast<size_t>(aIndex)] != 0 : aIndex == itemIndex_;
}

void TCustomListBox::SetSelected(int aIndex, bool aSelected) {
  if (aIndex < 0 || aIndex >= Count()) return;
  SyncSelection();
  if (!multiSelect_) {
    // Deselecting a row other than ItemIndex changes nothing here.
    if (aSelected)
      SetItemIndex(aIndex);
    else if (aIndex == itemIndex_)
      SetItemIndex(-1);
    return;
  }
  uint8_t& flag = selected_[static_cast<size_t>(aIndex)];
  if (flag == (aSelected ? 1 : 0)) return;
  flag = aSelected ? 1 : 0;
  Changed(chAppearance);
}

int TCustomListBox::SelCount() const {
  if (!multiSelect_) return itemIndex_ >= 0 ? 1 : 0;
  SyncSelection();
  // Counts the flags equal to 1, so writers must store nothing but 0 and 1.
  return static_cast<int>(std::count(selected_.begin(), selected_.end(), uint8_t{1}));
}

void TCustomListBox::ClearSelection() {
  if (!multiSelect_) {
    SetItemIndex(-1);
    return;
  }
  SyncSelection();
  // Only the flags are cleared; ItemIndex and the anchor stay.
  std::fill(selected_.begin(), selected_.end(), uint8_t{0});
  Changed(chAppearance);
}

}  // namespace plat
