#pragma once
// The standard controls of a form: label, button, edit, check box, radio button, memo, combo box,
// list box and group box. Each is a component owned and named by its form, placed on a parent control; the Qt
// interface shows it (ui/qt/widgets) and hands the operator's input back through the methods below.
// Main thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Controls.h"
#include "platform/Forms.h"

namespace plat {

// The form a control sits on (its parents up to a form), nullptr when none.
TForm* GetParentForm(const TControlBase* aControl);

// Texts of a control (items of a list, lines of a memo) that tell the control when they change.
class TControlStrings final : public TStringList {
 public:
  explicit TControlStrings(std::function<void()> aChanged) : changed_(std::move(aChanged)) {}
  void Put(int32_t Index, const std::string& Text) override;
  void InsertObject(int32_t Index, const std::string& Text, TObject* Object) override;
  void Delete(int32_t Index) override;
  void Clear() override;

 private:
  void Notify() {
    if (changed_ && UpdateCount() == 0) changed_();
  }
  std::function<void()> changed_;
};

enum TTextLayout { tlTop, tlCenter, tlBottom };

class TLabel : public TControlBase {
 public:
  explicit TLabel(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  TAlignment Alignment = taLeftJustify;
  TTextLayout Layout = tlTop;
  bool WordWrap = false;
  bool Transparent = true;
  bool AutoSize = true;
};

class TButton : public TControlBase {
 public:
  explicit TButton(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  // A click first sets the form's ModalResult to this (when not mrNone), then OnClick.
  int ModalResult = 0;
  bool Default = false;  // Enter presses it
  bool Cancel = false;   // Escape presses it
  void Click() override;
};

class TEdit : public TControlBase {
 public:
  explicit TEdit(TComponent* AOwner);
  std::string Text() const { return Caption(); }
  // OnChange when the text changed.
  void SetText(std::string aText);
  bool ReadOnly = false;
  int MaxLength = 0;
  char32_t PasswordChar = 0;
  TNotifyEvent OnChange, OnEnter, OnExit;
  TKeyEvent OnKeyDown;
  TKeyPressEvent OnKeyPress;
  // The focus arrives or leaves (the interface calls them).
  virtual void DoEnter();
  virtual void DoExit();
  // The selected part of the text, in characters; SelectAll selects the whole text (and the
  // interface shows it so).
  int SelStart() const { return selStart_; }
  int SelLength() const { return selLength_; }
  void SelectAll();

 private:
  int selStart_ = 0, selLength_ = 0;
};

enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

class TCheckBox : public TControlBase {
 public:
  explicit TCheckBox(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  bool Checked() const { return state_ == cbChecked; }
  // As on the original platform, a change by program also runs OnClick.
  void SetChecked(bool aChecked) { SetState(aChecked ? cbChecked : cbUnchecked); }
  TCheckBoxState State() const { return state_; }
  void SetState(TCheckBoxState aState);
  bool AllowGrayed = false;
  // The operator's click toggles the box (OnClick through the change).
  void Toggle();

 private:
  TCheckBoxState state_ = cbUnchecked;
};

// Radio buttons with the same parent form a group: checking one unchecks the others.
class TRadioButton : public TControlBase {
 public:
  explicit TRadioButton(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  bool Checked() const { return checked_; }
  // Checking (by program or by the operator) unchecks the group's others and runs OnClick, as on
  // the original platform; unchecking runs nothing.
  void SetChecked(bool aChecked);
  TAlignment Alignment = taRightJustify;
  TNotifyEvent OnEnter, OnExit;
  // The focus arrives or leaves (the interface calls them).
  void DoEnter();
  void DoExit();

 private:
  bool checked_ = false;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// Lines of text in a box (a memo; the rich edit of platform/ComCtrls.h). OnChange runs after every
// change of the lines. The interface scrolls the box as ScrollBy and ScrollToEnd ask.
class TCustomMemo : public TControlBase {
 public:
  explicit TCustomMemo(TComponent* AOwner);
  TControlStrings& Lines() { return lines_; }
  const TControlStrings& Lines() const { return lines_; }
  // The published Lines (read and written by name, as the translation component does).
  TStrings* LinesList() const { return const_cast<TControlStrings*>(&lines_); }
  void SetLinesList(TStrings* aList);
  bool ReadOnly = false;
  bool WordWrap = true;
  TScrollStyle ScrollBars = ssNone;
  TNotifyEvent OnChange;

  // The latest scroll the box was asked for; Serial counts the requests.
  struct TScrollRequest {
    unsigned Serial = 0;
    bool ToEnd = false;
    int Lines = 0;  // down (negative: up) when not ToEnd
  };
  const TScrollRequest& LastScroll() const { return scroll_; }
  void ScrollBy(int aLines);
  void ScrollToEnd();

 private:
  TControlStrings lines_;
  TScrollRequest scroll_;
};

class TMemo : public TCustomMemo {
 public:
  using TCustomMemo::TCustomMemo;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };

class TComboBox : public TControlBase {
 public:
  explicit TComboBox(TComponent* AOwner);
  TControlStrings& Items() { return items_; }
  const TControlStrings& Items() const { return items_; }
  // The published Items (read and written by name, as the translation component does).
  TStrings* ItemsList() const { return const_cast<TControlStrings*>(&items_); }
  void SetItemsList(TStrings* aList);
  int ItemIndex() const { return itemIndex_; }
  // -1 or outside the items: none; the text follows the item.
  void SetItemIndex(int aIndex);
  std::string Text() const { return Caption(); }
  void SetText(std::string aText);
  TComboBoxStyle Style = csDropDown;
  int DropDownCount = 8;
  TNotifyEvent OnChange, OnSelect;
  // The operator picked an item: ItemIndex, OnSelect, OnChange.
  void SelectItem(int aIndex);

 private:
  TControlStrings items_;
  int itemIndex_ = -1;
};

enum TListBoxStyle { lbStandard, lbOwnerDrawFixed, lbOwnerDrawVariable };
enum TOwnerDrawStateItem : unsigned { odSelected = 1, odGrayed = 2, odDisabled = 4, odChecked = 8, odFocused = 16 };
using TOwnerDrawState = unsigned;
class TCustomListBox;
using TDrawItemEvent =
    std::function<void(TCustomListBox* Control, TCanvas& Canvas, int Index, const TRect& Rect, TOwnerDrawState State)>;

class TCustomListBox : public TControlBase {
 public:
  explicit TCustomListBox(TComponent* AOwner);
  TControlStrings& Items() { return items_; }
  const TControlStrings& Items() const { return items_; }
  // The published Items (read and written by name, as the translation component does).
  TStrings* ItemsList() const { return const_cast<TControlStrings*>(&items_); }
  void SetItemsList(TStrings* aList);
  int Count() const { return items_.Count(); }
  int ItemIndex() const { return itemIndex_; }
  // -1 or outside the items: no selection.
  void SetItemIndex(int aIndex);
  TListBoxStyle Style = lbStandard;
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int aHeight);
  int TopIndex() const { return topIndex_; }
  void SetTopIndex(int aIndex);
  // The rectangle of row aIndex in the client area (rows above TopIndex lie above it).
  TRect ItemRect(int aIndex) const;
  // The row at a point; -1 when none (with aExisting) or the row number past the end.
  int ItemAtPos(TPoint aPoint, bool aExisting) const;
  // Draws one row: OnDrawItem when set, else its text.
  virtual void DrawItem(TCanvas& aCanvas, int aIndex, const TRect& aRect, TOwnerDrawState aState);
  TDrawItemEvent OnDrawItem;
  // The operator clicked a row, then Click. A single-selection list selects the row; a multi-select
  // list focuses it (ItemIndex) and, without extended selection, toggles its selection; with
  // extended selection a plain click selects the row alone, Ctrl toggles it and Shift selects the
  // rows from the last plainly clicked one (adding to the selection with Ctrl).
  void ClickItem(int aIndex, TShiftState aShift = 0);

  // --- several rows selected at once. In a multi-select list ItemIndex is the focused row and
  // the selection is kept per row (new rows are not selected); in a single-selection list a row is
  // selected when it is ItemIndex.
  bool MultiSelect() const { return multiSelect_; }
  void SetMultiSelect(bool aMultiSelect);
  bool ExtendedSelect = true;
  // The vertical scroll bar shows while rows do not fit; with DisableNoScroll it shows always,
  // disabled while every row fits (the list style that never hides it). Set before the list shows.
  bool DisableNoScroll = false;
  bool Selected(int aIndex) const;
  void SetSelected(int aIndex, bool aSelected);
  int SelCount() const;
  void ClearSelection();

 private:
  TControlStrings items_;
  int itemIndex_ = -1;
  int itemHeight_ = 16;
  int topIndex_ = 0;
  bool multiSelect_ = false;
  // Per row, multi-select lists only; kept as long as the items (texts changed in an update block
  // tell the list only at its end).
  mutable std::vector<uint8_t> selected_;
  void SyncSelection() const;
  int anchor_ = -1;                // where a Shift range starts
};

class TListBox : public TCustomListBox {
 public:
  using TCustomListBox::TCustomListBox;
};

class TGroupBox : public TControlBase {
 public:
  explicit TGroupBox(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
};

QM_DECLARE_TYPEINFO(TLabel);
QM_DECLARE_TYPEINFO(TButton);
QM_DECLARE_TYPEINFO(TEdit);
QM_DECLARE_TYPEINFO(TCheckBox);
QM_DECLARE_TYPEINFO(TComboBox);
QM_DECLARE_TYPEINFO(TCustomListBox);
QM_DECLARE_TYPEINFO(TListBox);
QM_DECLARE_TYPEINFO(TGroupBox);
QM_DECLARE_TYPEINFO(TRadioButton);
QM_DECLARE_TYPEINFO(TCustomMemo);
QM_DECLARE_TYPEINFO(TMemo);

}  // namespace plat
