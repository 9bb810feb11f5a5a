#pragma once
// The control classes of the operator interface, without a display. A control is a component
// (platform/rtl/Classes.h): the controls of a form are named components owned by the form, which
// frees them. The model objects that are also controls (a cell is a panel, a battery and a string
// are tab sheets of page controls) have no component owner: their model owns them. Every control
// has a parent control (the one it sits on), bounds in its parent, anchors, visibility, enabled
// state, caption, hint, colour, font, cursor, pop-up menu and mouse events; page controls lay out
// their tabs (several rows when asked) and pages; the hardware search shows a tree of text nodes.
//
// A control tells its observers (the Qt views) what changed; the Qt interface renders it and hands
// the operator's mouse and keys back to it. Nothing here paints on a screen: drawing routines draw on
// a TCanvas (platform/Graphics.h). Controls are used on one thread at a time (the main thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Graphics.h"
#include "platform/Screen.h"
#include "platform/rtl/Classes.h"

namespace plat {

class TControlBase;
class TImageList;
class TPopupMenu;

// Whether a custom style of the interface is active (a chosen style other than the plain one); the
// forms draw some things differently then. Set by the interface; read on the main thread.
bool CustomStyleActive();
void SetCustomStyleActive(bool aActive);
// The name of the plain style, the one the interface starts in; it is never a custom style.
inline constexpr const char* kPlainStyleName = "Windows";

// How long a shown hint stays up, in milliseconds (the application's hint pause); 0: as long as the
// interface keeps hints by default. Main thread.
int HintHidePause();
void SetHintHidePause(int aMilliseconds);
// Shows aText at once as the hint of aControl at a point of its client area, without the usual wait
// for the mouse to rest (the application's hint window opened by the program). The interface
// installs how it shows it; without one nothing shows. Main thread.
using TActivateHintHook = void (*)(const TControlBase& aControl, TPoint aPoint, const std::string& aText);
void SetActivateHintHook(TActivateHintHook aHook);
void ActivateHint(const TControlBase& aControl, TPoint aPoint, const std::string& aText);

// Sides of the parent a control keeps its distance to when the parent is resized.
enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;
inline constexpr TAnchors akDefaultAnchors = akLeft | akTop;
inline constexpr TAnchors akAllSides = akLeft | akTop | akRight | akBottom;

// Keys and buttons held during a mouse or key event.
enum TShiftStateItem : unsigned {
  ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32, ssDouble = 64
};
using TShiftState = unsigned;
enum TMouseButton { mbLeft, mbRight, mbMiddle };
enum TBiDiMode { bdLeftToRight, bdRightToLeft };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TVerticalAlignment { taAlignTop, taAlignBottom, taVerticalCenter };

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;

// What changed in a control, as bits: a view updates only that.
enum TControlChange : unsigned {
  chAppearance = 1,  // caption, colour, font, anything drawn: repaint
  chBounds = 2,      // position or size
  chVisible = 4,
  chStructure = 8,   // children, pages, items, the tab layout
  chState = 16,      // enabled, cursor, hint
  chRepaint = 32,    // paint now, before the change notice returns
  chFocus = 64,      // take the keyboard focus
  chSelection = 128, // the selected part of the text (edits)
  // Comes with chAppearance when the caption changed: a notice with chAppearance alone may concern
  // anything drawn, one with both only the caption, so a view can leave its font and colours be
  // (a language switch sends thousands of caption notices and nothing else). Where notices are
  // merged, the bit stays only while every merged chAppearance came with it (MergeChanges).
  chCaption = 256,
};

// Two notices' changes as one: chCaption is kept only when neither told of another drawn change.
constexpr unsigned MergeChanges(unsigned aHeld, unsigned aNew) {
  const auto captionOnly = [](unsigned w) { return !(w & chAppearance) || (w & chCaption); };
  const unsigned all = aHeld | aNew;
  return captionOnly(aHeld) && captionOnly(aNew) ? all : all & ~static_cast<unsigned>(chCaption);
}

// A view of a control. Main thread. ControlChanged may arrive while a derived part of the control is
// being destroyed: a view only notes what to update and reads the control later (when it paints),
// never calls back into it from here.
class IControlObserver {
 public:
  virtual ~IControlObserver() = default;
  virtual void ControlChanged(TControlBase& aControl, unsigned aWhat) = 0;
  // Only the part aRect of the control (its client coordinates) must be drawn again; a view that
  // cannot repaint a part repaints the whole.
  virtual void ControlAreaChanged(TControlBase& aControl, const TRect& aRect) {
    (void)aRect;
    ControlChanged(aControl, chAppearance);
  }
  // The control is being destroyed; the view must forget it.
  virtual void ControlDestroying(TControlBase& aControl) = 0;
};

class TControlBase : public TComponent {
 public:
  // A control without a component owner (a model object), on aParent when given.
  explicit TControlBase(TControlBase* aParent = nullptr);
  // A control owned by AOwner (its form), on aParent when given.
  TControlBase(TComponent* AOwner, TControlBase* aParent);
  ~TControlBase() override;
  TControlBase(const TControlBase&) = delete;
  TControlBase& operator=(const TControlBase&) = delete;

  // --- parent and children (the children are not owned)
  TControlBase* Parent() const { return parent_; }
  void SetParent(TControlBase* aParent);
  int ControlCount() const { return static_cast<int>(children_.size()); }
  TControlBase* Controls(int aIndex) const;  // nullptr outside the range

  // --- bounds in the parent's client area
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int aLeft, int aTop, int aWidth, int aHeight);
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  TRect BoundsRect() const { return TRect::Bounds(left_, top_, width_, height_); }
  TRect ClientRect() const { return TRect{0, 0, width_, height_}; }
  // Children keep the distance to the sides named here when this control is resized.
  TAnchors Anchors() const { return anchors_; }
  void SetAnchors(TAnchors a) { anchors_ = a; }

  // --- what the control shows
  // The text shown; controls whose caption is computed override it.
  virtual std::string Caption() const { return caption_; }
  void SetCaption(std::string caption);
  // The tooltip; controls whose tooltip is computed override it.
  virtual std::string Hint() const { return hint_; }
  void SetHint(std::string hint);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool v);
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  const TFont& Font() const { return font_; }
  void SetFont(TFont f);
  // The control shows its parent's font instead of its own (Font stays as set); a language's font
  // lines leave such a control alone. Published.
  bool ParentFont = false;
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor c);
  TPopupMenu* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(TPopupMenu* aMenu);
  TBiDiMode BiDiMode() const { return biDiMode_; }
  void SetBiDiMode(TBiDiMode m);
  bool UseRightToLeftAlignment() const { return biDiMode_ == bdRightToLeft; }
  intptr_t Tag() const { return tag_; }
  void SetTag(intptr_t tag) { tag_ = tag; }

  // --- the operator's input, handed over by the interface
  virtual void Click();
  virtual void DblClick();
  virtual void MouseDown(TMouseButton aButton, TShiftState aShift, int aX, int aY);
  virtual void MouseUp(TMouseButton aButton, TShiftState aShift, int aX, int aY);
  virtual void MouseMove(TShiftState aShift, int aX, int aY);
  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnResize;

  // --- views
  // Asks the interface to draw the control again.
  void Invalidate() { Changed(chAppearance); }
  // Asks the interface to draw again only the part aRect (client coordinates): what lies outside,
  // the controls on it included, is not drawn again.
  void InvalidateRect(const TRect& aRect);
  // Asks the interface to draw the control (and what lies on it) at once: a form that works on the
  // main thread for a while shows its state first, since no event is handled until it returns.
  void Repaint() { Changed(chRepaint); }
  // Asks the interface to move the keyboard focus into the control.
  void SetFocus() { Changed(chFocus); }
  void AddObserver(IControlObserver* aObserver);
  void RemoveObserver(IControlObserver* aObserver);
  // One handler told (on the thread that changed the control) after a visible property changed.
  void SetOnChanged(std::function<void(TControlBase&)> handler) { onChanged_ = std::move(handler); }

 protected:
  void Changed(unsigned aWhat = chAppearance);
  // After the size changed: the children follow their anchors, then OnResize.
  virtual void Resized(int aOldWidth, int aOldHeight);
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void ApplyAnchors(int aDeltaWidth, int aDeltaHeight);
  // Tells onChanged_ and every observer (aTell with each), safe against observers that come or go.
  template <class F>
  void Notify(F&& aTell);

  TControlBase* parent_ = nullptr;
  std::vector<TControlBase*> children_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TAnchors anchors_ = akDefaultAnchors;
  std::string caption_, hint_;
  bool showHint_ = false;
  TColor color_ = clBtnFace;
  TFont font_;
  bool visible_ = true;
  bool enabled_ = true;
  TCursor cursor_ = crDefault;
  TPopupMenu* popupMenu_ = nullptr;
  TBiDiMode biDiMode_ = bdLeftToRight;
  intptr_t tag_ = 0;
  std::function<void(TControlBase&)> onChanged_;

 public:
  // The views of the control. A control has one view (its widget) or none nearly always: the first
  // ones are kept in the control itself, beside what a change notice reads first, so that each of
  // the thousands of notices of a language switch does not wait for a block of memory of its own.
  // Past that they all move to the heap, in order.
  class TObserverList {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    IControlObserver* const* begin() const { return size_ > kInline ? more_.data() : inline_; }
    IControlObserver* const* end() const { return begin() + size_; }
    IControlObserver* operator[](size_t i) const { return begin()[i]; }
    std::vector<IControlObserver*> ToVector() const { return {begin(), end()}; }
    void push_back(IControlObserver* aObserver);
    void erase(IControlObserver* const* aAt);
    void clear();

   private:
    static constexpr size_t kInline = 2;
    size_t size_ = 0;
    IControlObserver* inline_[kInline] = {};
    std::vector<IControlObserver*> more_;  // every observer, while there are more than kInline
  };

 private:
  TObserverList observers_;
};

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

// A panel: bevels, a fill and a caption. Paint draws it as the main window's panels are drawn:
// outer bevel, a border in the panel's colour, inner bevel, the inside filled with the panel's own
// colour whatever the style, and the caption in the panel's own font colour, with tabs expanded and
// the panel's alignments, not limited to one line.
class TPanelBase : public TControlBase {
 public:
  using TControlBase::TControlBase;

  TBevelCut BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TBevelCut v) { bevelOuter_ = v; Changed(); }
  TBevelCut BevelInner() const { return bevelInner_; }
  void SetBevelInner(TBevelCut v) { bevelInner_ = v; Changed(); }
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int v) { bevelWidth_ = v; Changed(); }
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int v) { borderWidth_ = v; Changed(); }
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment v) { alignment_ = v; Changed(); }
  TVerticalAlignment VerticalAlignment() const { return verticalAlignment_; }
  void SetVerticalAlignment(TVerticalAlignment v) { verticalAlignment_ = v; Changed(); }

  virtual void Paint(TCanvas& aCanvas) const;

 private:
  TBevelCut bevelOuter_ = bvRaised, bevelInner_ = bvNone;
  int bevelWidth_ = 1, borderWidth_ = 0;
  TAlignment alignment_ = taCenter;
  TVerticalAlignment verticalAlignment_ = taVerticalCenter;
};

class TPageControlBase;

class TTabSheetBase : public TControlBase {
  friend class TPageControlBase;

 public:
  using TControlBase::TControlBase;
  ~TTabSheetBase() override;

  TPageControlBase* PageControl() const { return pageControl_; }
  // Moves the sheet to a page control (nullptr takes it off); the page control becomes its parent.
  void SetPageControl(TPageControlBase* pc);
  int PageIndex() const;
  // Moves the sheet to another position among its page control's pages.
  void SetPageIndex(int aIndex);
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool v);
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int i) { if (i != imageIndex_) { imageIndex_ = i; Changed(); } }

 private:
  TPageControlBase* pageControl_ = nullptr;
  bool tabVisible_ = true;
  int imageIndex_ = -1;
};

enum TTabPosition { tpTop, tpBottom, tpLeft, tpRight };
using TDrawTabEvent =
    std::function<void(TPageControlBase* Control, TCanvas& Canvas, int TabIndex, const TRect& Rect, bool Active)>;
using TTabGetImageEvent = std::function<void(TObject* Sender, int TabIndex, int& ImageIndex)>;
using TTabChangingEvent = std::function<void(TObject* Sender, bool& AllowChange)>;

// Pages with a tab each. The tabs lie along the top in rows: the first tabs in the top row, the row
// of the last tabs next to the pages (the rows never change places). With TabWidth above 0 every tab
// has that width, else each tab is as wide as its caption needs. Each page has the size of the
// page area (DisplayRect). Tabs on one line that do not fit scroll: two arrow buttons at the right
// end of the row move the first tab shown, and the active page's tab is always brought into view.
class TPageControlBase : public TControlBase {
 public:
  // The height of a row of tabs unless TabHeight says otherwise.
  static constexpr int kDefaultTabHeight = 22;

  using TControlBase::TControlBase;
  ~TPageControlBase() override;

  int PageCount() const { return static_cast<int>(pages_.size()); }
  TTabSheetBase* Page(int index) const;  // nullptr outside the range
  TTabSheetBase* ActivePage() const { return active_; }
  // Changing the active page by program fires no event.
  void SetActivePage(TTabSheetBase* page);
  int ActivePageIndex() const;
  void SetActivePageIndex(int aIndex);
  // The operator selects a tab: OnChanging may refuse, then the page becomes active and OnChange
  // runs. Selecting the active tab does nothing.
  void SelectTab(int aIndex);

  // --- tabs
  int TabWidth() const { return tabWidth_; }
  // A 16-bit width: clamped to 0..32767.
  void SetTabWidth(int aWidth);
  int TabHeight() const { return tabHeight_; }
  void SetTabHeight(int aHeight);
  bool MultiLine() const { return multiLine_; }
  void SetMultiLine(bool v);
  bool HotTrack() const { return hotTrack_; }
  void SetHotTrack(bool v) { hotTrack_ = v; }
  bool OwnerDraw() const { return ownerDraw_; }
  void SetOwnerDraw(bool v);
  TTabPosition TabPosition() const { return tabPosition_; }
  void SetTabPosition(TTabPosition p) { tabPosition_ = p; }
  TImageList* Images() const { return images_; }
  void SetImages(TImageList* aImages);
  // Rows of tabs (at least 1 when there is a page).
  int RowCount() const;
  // The rectangle of tab `aIndex` in the control; the active tab's reaches 2 pixels further left,
  // right and up. Left below 0 when the tab is not shown (hidden, or no such page).
  TRect TabRect(int aIndex) const;
  // The tab under a point, -1 when none (also over the scroll buttons).
  int IndexOfTabAt(int aX, int aY) const;
  // --- tabs on one line that do not fit
  // Width of each of the two scroll buttons.
  static constexpr int kScrollButtonWidth = 17;
  // Whether the tabs take more room than the row has (never with MultiLine): the scroll buttons show.
  bool TabsScroll() const;
  // The button that scrolls towards the first tabs (aDirection < 0) or the last (> 0).
  TRect ScrollButtonRect(int aDirection) const;
  // The first tab shown on the row (the tabs before it are hidden).
  int FirstVisibleTab() const;
  // Moves the first tab shown by aDelta tabs, as far as there are tabs to show.
  void ScrollTabs(int aDelta);
  // Whether the row can scroll further that way.
  bool CanScrollTabs(int aDirection) const;
  // Where the pages lie.
  TRect DisplayRect() const;
  // Whether a style hook of the class draws its tabs under a custom style (the style's background,
  // then DrawTab).
  virtual bool HasTabStyleHook() const { return false; }

  // Draws the content of one tab: OnDrawTab when OwnerDraw and it is set, else the tab's image and
  // caption.
  virtual void DrawTab(TCanvas& aCanvas, int aTabIndex, const TRect& aRect, bool aActive);

  TNotifyEvent OnChange;
  TTabChangingEvent OnChanging;
  TDrawTabEvent OnDrawTab;
  TTabGetImageEvent OnGetImageIndex;

 protected:
  void Resized(int aOldWidth, int aOldHeight) override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  // Lays the pages into the page area again (after pages, size or tab layout changed).
  void RealignPages();

 private:
  friend class TTabSheetBase;
  struct TLayout {
    std::vector<TRect> rects;  // per page; Left -1 when not shown
    int rows = 0;
  };
  TLayout Layout() const;
  int RowHeight() const { return tabHeight_ > 0 ? tabHeight_ : kDefaultTabHeight; }
  int TabWidthOf(const TTabSheetBase& aPage) const;
  // The largest first tab: from there on the remaining tabs fit beside the scroll buttons.
  int LastFirstTab() const;
  // Scrolls so that tab aIndex shows whole (one line of tabs only).
  void ScrollTabIntoView(int aIndex);

  std::vector<TTabSheetBase*> pages_;  // not owned
  TTabSheetBase* active_ = nullptr;
  int tabWidth_ = 0, tabHeight_ = 0;
  bool multiLine_ = false, hotTrack_ = false, ownerDraw_ = false;
  TTabPosition tabPosition_ = tpTop;
  TImageList* images_ = nullptr;
  int laidRows_ = -1;
  int firstTab_ = 0;
};

// The page control and tab sheet of a form (owned by the form).
class TPageControl : public TPageControlBase {
 public:
  explicit TPageControl(TComponent* AOwner) : TPageControlBase(AOwner, nullptr) {}
};
class TTabSheet : public TTabSheetBase {
 public:
  explicit TTabSheet(TComponent* AOwner) : TTabSheetBase(AOwner, nullptr) {}
};

// ---------------------------------------------------------------------------------------------
// A tree of text nodes. Its text form, the hardware tree file: Windows-1252 without a byte-order
// mark, one line per node in depth-first order (a node, its children, then its next sibling), each
// line the node's depth in TAB characters, its text and CR LF; an empty tree is an empty file.

// A tree text that cannot be read (a line more than one level deeper than the one before it, an
// unreadable file) or a node text that the text form cannot hold.
class ETreeFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TTreeViewBase;

class TTreeNode {
 public:
  TTreeNode(const TTreeNode&) = delete;
  TTreeNode& operator=(const TTreeNode&) = delete;

  const std::string& Text() const { return text_; }
  TTreeNode* Parent() const { return parent_; }
  // 0 for a root.
  int Level() const { return level_; }
  int Count() const { return static_cast<int>(children_.size()); }
  TTreeNode* Item(int index) const;  // nullptr outside the range
  bool Expanded() const { return expanded_; }
  void Expand(bool recurse);
  void Collapse(bool recurse);

 private:
  friend class TTreeViewBase;
  TTreeNode(TTreeViewBase* tree, TTreeNode* parent, std::string text);
  void SetExpanded(bool expanded, bool recurse);

  TTreeViewBase* tree_;
  TTreeNode* parent_;
  int level_;
  std::string text_;
  bool expanded_ = false;
  std::vector<std::unique_ptr<TTreeNode>> children_;
};

class TTreeViewBase : public TControlBase {
  friend class TTreeNode;

 public:
  using TControlBase::TControlBase;
  ~TTreeViewBase() override;

  // Appends a node as the last child of `parent`, or as the last root when parent is nullptr.
  // A parent that belongs to another tree raises EAssertionFailed.
  TTreeNode* AddChild(TTreeNode* parent, std::string text);
  void Clear();
  int RootCount() const { return static_cast<int>(roots_.size()); }
  TTreeNode* Root(int index) const;  // nullptr outside the range
  // Every node in depth-first order.
  std::vector<TTreeNode*> Nodes() const;
  int Count() const { return static_cast<int>(Nodes().size()); }
  void FullExpand();
  void FullCollapse();
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool AutoExpand() const { return autoExpand_; }
  void SetAutoExpand(bool v) { autoExpand_ = v; }

  // The text form of the tree. A node text with CR or LF, or beginning with a blank or TAB (it
  // would read back at another depth), raises ETreeFileError. Characters that Windows-1252 lacks
  // are written as '?'.
  std::string SaveToText() const;
  // Replaces the nodes by those of a text form. Indentation is any mix of TAB and blank
  // characters, one level each; lines end in CR LF, LF or CR. The first line becomes a root; a
  // line as deep as the one before it becomes that node's sibling, one level deeper its child,
  // shallower a sibling of its ancestor at that depth. A line more than one level deeper raises
  // ETreeFileError naming the line, and the tree keeps its nodes.
  void LoadFromText(std::string_view bytes);
  // Writes the text form to a temporary file beside `path` and renames it over the file. False
  // with the reason in `error` when the tree cannot be written (the old file is then untouched).
  bool SaveToFile(const std::filesystem::path& path, std::string* error = nullptr) const;
  // LoadFromText of a file; a file that cannot be read raises ETreeFileError.
  void LoadFromFile(const std::filesystem::path& path);

 private:
  using NodeList = std::vector<std::unique_ptr<TTreeNode>>;
  static void DestroyNodes(NodeList& nodes);
  static TTreeNode* Append(TTreeViewBase* tree, NodeList& list, TTreeNode* parent, std::string text);
  void NodeChanged() { Changed(); }

  NodeList roots_;
  bool readOnly_ = false;
  bool autoExpand_ = false;
};

// A screen point in a control's client coordinates. The window layer installs the conversion of
// its widgets; without it the control's and its parents' positions are taken from the screen's
// origin. Main thread.
TPoint ScreenToClient(const TControlBase& aControl, TPoint aScreenPoint);
// nullptr removes the hook.
void SetScreenToClientHook(TPoint (*aHook)(const TControlBase& aControl, TPoint aScreenPoint));

QM_DECLARE_TYPEINFO(TControlBase);
QM_DECLARE_TYPEINFO(TPanelBase);
QM_DECLARE_TYPEINFO(TTabSheetBase);
QM_DECLARE_TYPEINFO(TPageControlBase);
QM_DECLARE_TYPEINFO(TPageControl);
QM_DECLARE_TYPEINFO(TTabSheet);
QM_DECLARE_TYPEINFO(TTreeViewBase);

}  // namespace plat
