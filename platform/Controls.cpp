/*
 * Holds the state of controls, panels, tabbed pages and text trees, and tells observers when it
 * changes. A typical setter drops a write that changes nothing, stores the value and calls
 * Changed, which passes through Notify to each registered observer. A new size goes from SetBounds
 * to Resized, which moves anchored children and, in a page control, lays the pages out first. Tab
 * geometry is not stored: Layout computes it from the pages on demand, and hit testing and the
 * display area both rely on it. Trees own their nodes and walk them with explicit stacks instead
 * of recursion.
 */
#include "platform/Controls.h"

#include "platform/typeinfo/Describe.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/ChangeBatch.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/ImgList.h"
#include "platform/Menus.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TControlBase, (TComponent), ())
QM_TYPEINFO_CLASS_WITH(TControlBase, "Controls", [](auto& b) {
  b.template Property<&TControlBase::Caption, &TControlBase::SetCaption>("Caption");
  b.template Property<&TControlBase::Hint, &TControlBase::SetHint>("Hint");
  b.template Property<&TControlBase::Font, &TControlBase::SetFont>("Font");
  // Registered as a bare field, without a setter like the three above, so no change notice is tied
  // to it here.
  b.template Field<&TControlBase::ParentFont>("ParentFont");
})
BOOST_DESCRIBE_STRUCT(TPanelBase, (TControlBase), ())
QM_TYPEINFO_CLASS(TPanelBase, "Controls")
BOOST_DESCRIBE_STRUCT(TTabSheetBase, (TControlBase), ())
QM_TYPEINFO_CLASS(TTabSheetBase, "Controls")
BOOST_DESCRIBE_STRUCT(TPageControlBase, (TControlBase), ())
QM_TYPEINFO_CLASS(TPageControlBase, "Controls")
BOOST_DESCRIBE_STRUCT(TPageControl, (TPageControlBase), ())
QM_TYPEINFO_CLASS(TPageControl, "Controls")
BOOST_DESCRIBE_STRUCT(TTabSheet, (TTabSheetBase), ())
QM_TYPEINFO_CLASS(TTabSheet, "Controls")
BOOST_DESCRIBE_STRUCT(TTreeViewBase, (TControlBase), ())
QM_TYPEINFO_CLASS(TTreeViewBase, "Controls")

namespace {
std::atomic<bool> g_customStyle{false};
}  // namespace

bool CustomStyleActive() { return g_customStyle.load(); }
void SetCustomStyleActive(bool aActive) { g_customStyle.store(aActive); }

namespace {
int g_hintHidePause = 0;
TActivateHintHook g_activateHint = nullptr;
}  // namespace

int HintHidePause() { return g_hintHidePause; }
// A negative pause is stored as 0.
void SetHintHidePause(int aMilliseconds) { g_hintHidePause = std::max(0, aMilliseconds); }
void SetActivateHintHook(TActivateHintHook aHook) { g_activateHint = aHook; }
void ActivateHint(const TControlBase& aControl, TPoint aPoint, const std::string& aText) {
  if (g_activateHint) g_activateHint(aControl, aPoint, aText);
}

// -----------------------------------------------------------------------------------------------
// Controls

TControlBase::TControlBase(TControlBase* aParent) : TComponent(nullptr) {
  if (aParent) SetParent(aParent);
}

// Owner and parent are separate: the owner goes to TComponent, while the parent only decides whose
// children_ list holds the control.
TControlBase::TControlBase(TComponent* AOwner, TControlBase* aParent) : TComponent(AOwner) {
  if (aParent) SetParent(aParent);
}

namespace {
void KeepListBeforeChange(const TControlBase* aControl, const TControlBase::TObserverList& aList);
}

TControlBase::~TControlBase() {
  // Views forget the control first; the children stay alive (their owners free them) but lose
  // their parent, and the control leaves its own parent.
  KeepListBeforeChange(this, observers_);
  // The list is copied and emptied before anyone is told, so an observer that calls RemoveObserver
  // from ControlDestroying finds nothing to remove and cannot disturb this loop.
  const std::vector<IControlObserver*> observers = observers_.ToVector();
  observers_.clear();
  for (IControlObserver* o : observers) o->ControlDestroying(*this);
  // Without this, a child that outlives the control would later reach into a freed parent from its
  // own destructor or from SetParent.
  for (TControlBase* c : children_) c->parent_ = nullptr;
  children_.clear();
  if (parent_) {
    auto& v = parent_->children_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    parent_->Changed(chStructure);
    parent_ = nullptr;
  }
  // Ends the subscription made in SetPopupMenu, so that the menu does not notify a control that is
  // gone.
  if (popupMenu_) RemoveFreeNotification(popupMenu_);
}

// Moves the control from one children_ list to the other and sends chStructure to both parents.
// The control joins at the end of the new list, and null leaves it without a parent. The old
// parent is told while parent_ still points to it, the new one after the child is in its list.
void TControlBase::SetParent(TControlBase* aParent) {
  if (aParent == parent_ || aParent == this) return;
  if (parent_) {
    auto& v = parent_->children_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    parent_->Changed(chStructure);
  }
  parent_ = aParent;
  if (parent_) {
    parent_->children_.push_back(this);
    parent_->Changed(chStructure);
  }
}

TControlBase* TControlBase::Controls(int aIndex) const {
  if (aIndex < 0 || aIndex >= ControlCount()) return nullptr;
  return children_[static_cast<size_t>(aIndex)];
}

// Negative sizes become 0 before the comparison, so asking for width -5 on a control already 0
// wide changes nothing. Observers hear chBounds first; Resized follows only when the size differs,
// so a plain move neither shifts children nor raises OnResize.
void TControlBase::SetBounds(int aLeft, int aTop, int aWidth, int aHeight) {
  aWidth = std::max(0, aWidth);
  aHeight = std::max(0, aHeight);
  if (aLeft == left_ && aTop == top_ && aWidth == width_ && aHeight == height_) return;
  const int oldWidth = width_, oldHeight = height_;
  left_ = aLeft, top_ = aTop, width_ = aWidth, height_ = aHeight;
  Changed(chBounds);
  if (oldWidth != width_ || oldHeight != height_) Resized(oldWidth, oldHeight);
}

void TControlBase::Resized(int aOldWidth, int aOldHeight) {
  // Children are placed before OnResize runs, so a handler sees them in their new positions and
  // may adjust them.
  ApplyAnchors(width_ - aOldWidth, height_ - aOldHeight);
  if (OnResize) OnResize(this);
}

// Shifts or stretches children by the change in size. When the parent widens from 100 to 130, dw
// is 30: a child at left 10, width 80, anchored left and right becomes 110 wide; anchored right
// only, it keeps its width and moves to left 40; without akRight it stays put. Height works the
// same way with top and bottom.
void TControlBase::ApplyAnchors(int dw, int dh) {
  if (dw == 0 && dh == 0) return;
  // A copy is walked because SetBounds can run a child's OnResize handler, which may add or remove
  // children of this control.
  const std::vector<TControlBase*> children = children_;
  for (TControlBase* c : children) {
    if (dynamic_cast<TTabSheetBase*>(c) && dynamic_cast<TPageControlBase*>(this)) continue;  // laid out by pages
    int l = c->left_, t = c->top_, w = c->width_, h = c->height_;
    const TAnchors a = c->anchors_;
    if (a & akRight) {
      if (a & akLeft) w += dw;
      else l += dw;
    }
    if (a & akBottom) {
      if (a & akTop) h += dh;
      else t += dh;
    }
    // Recurses through the child's own Resized, so anchors further down follow as well.
    c->SetBounds(l, t, w, h);
  }
}

void TControlBase::SetCaption(std::string caption) {
  if (caption == caption_) return;
  caption_ = std::move(caption);
  Changed(chAppearance | chCaption);
}

void TControlBase::SetHint(std::string hint) {
  if (hint == hint_) return;
  hint_ = std::move(hint);
  Changed(chState);
}

void TControlBase::SetShowHint(bool v) {
  if (v == showHint_) return;
  showHint_ = v;
  Changed(chState);
}

void TControlBase::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Changed(chAppearance);
}

void TControlBase::SetFont(TFont f) {
  if (f == font_) return;
  font_ = std::move(f);
  Changed(chAppearance);
}

void TControlBase::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  Changed(chVisible);
}

void TControlBase::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  Changed(chState | chAppearance);
}

void TControlBase::SetCursor(TCursor c) {
  if (c == cursor_) return;
  cursor_ = c;
  Changed(chState);
}

void TControlBase::SetPopupMenu(TPopupMenu* aMenu) {
  if (aMenu == popupMenu_) return;
  if (popupMenu_) RemoveFreeNotification(popupMenu_);
  popupMenu_ = aMenu;
  // Asks the menu to report its destruction; Notification then clears popupMenu_, so the pointer
  // does not outlive the menu.
  if (popupMenu_) FreeNotification(popupMenu_);
}

void TControlBase::SetBiDiMode(TBiDiMode m) {
  if (m == biDiMode_) return;
  biDiMode_ = m;
  Changed(chAppearance);
}

void TControlBase::Notification(TComponent* AComponent, TOperation Operation) {
  // The base class handles the notice first; only the removal of the menu held here concerns this
  // class.
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == popupMenu_) popupMenu_ = nullptr;
}

void TControlBase::Click() {
  if (OnClick) OnClick(this);
}

void TControlBase::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

void TControlBase::MouseDown(TMouseButton aButton, TShiftState aShift, int aX, int aY) {
  if (OnMouseDown) OnMouseDown(this, aButton, aShift, aX, aY);
}

void TControlBase::MouseUp(TMouseButton aButton, TShiftState aShift, int aX, int aY) {
  if (OnMouseUp) OnMouseUp(this, aButton, aShift, aX, aY);
}

void TControlBase::MouseMove(TShiftState aShift, int aX, int aY) {
  if (OnMouseMove) OnMouseMove(this, aShift, aX, aY);
}

namespace {
int gBatchDepth = 0;
// The list is a local static, built on first use, so a handler can be registered during static
// initialisation in whatever order the files start up.
std::vector<void (*)()>& BatchEndHandlers() {
  static std::vector<void (*)()> handlers;
  return handlers;
}
}  // namespace

TChangeBatch::TChangeBatch() { ++gBatchDepth; }

// Only the outermost batch runs the handlers: with two nested batches the depth goes 2, 1, 0, and
// they run at 0. The count drops before they run, so Active() is already false inside a handler.
TChangeBatch::~TChangeBatch() {
  if (--gBatchDepth > 0) return;
  // A handler brings views up to date; what it changes in turn is shown at once (no batch open).
  for (void (*handler)() : BatchEndHandlers()) handler();
}

bool TChangeBatch::Active() { return gBatchDepth > 0; }

void TChangeBatch::AddEndHandler(void (*aHandler)()) {
  auto& handlers = BatchEndHandlers();
  // Registering the same function twice keeps one entry, so it runs once per batch.
  if (std::find(handlers.begin(), handlers.end(), aHandler) == handlers.end()) handlers.push_back(aHandler);
}

namespace {
// A change notice being delivered. Every property write sends one, so the observer list is not
// copied for it: only when an observer joins or leaves during the notice is the list as it was at
// the start kept, and the notice goes on from that copy to the observers still registered.
struct TNotice {
  const TControlBase* control;
  // Empty until the list first changes during this notice; from then on it holds the observers in
  // their order at the start.
  std::optional<std::vector<IControlObserver*>> before;
  // Links to the notice that was under way when this one began, since an observer may change a
  // control and so start another.
  TNotice* outer;
};
// Views live on the GUI thread; a control notified on another thread has its own chain.
thread_local TNotice* tNotices = nullptr;

// Must be called before each change to an observer list. It walks every notice under way on this
// thread, because nested notices can concern the same control, and fills in each missing copy. A
// copy already taken is left alone: a second one would no longer show the list as it was at the
// start.
void KeepListBeforeChange(const TControlBase* aControl, const TControlBase::TObserverList& aList) {
  for (TNotice* n = tNotices; n; n = n->outer)
    if (n->control == aControl && !n->before) n->before = aList.ToVector();
}
}  // namespace

// The first kInline observers live in the inline array, without an allocation. One more moves them
// all to more_, so the list is always in one place: inline_ while size_ is at most kInline,
// otherwise more_.
void TControlBase::TObserverList::push_back(IControlObserver* aObserver) {
  if (size_ < kInline) {
    inline_[size_++] = aObserver;
    return;
  }
  if (size_ == kInline) more_.assign(inline_, inline_ + kInline);
  more_.push_back(aObserver);
  ++size_;
}

// The position must come from this list's own begin(). Order is kept in both stores, and when the
// count falls back to kInline the entries return to the inline array, which push_back and later
// erasures expect.
void TControlBase::TObserverList::erase(IControlObserver* const* aAt) {
  const auto at = static_cast<size_t>(aAt - begin());
  if (size_ <= kInline) {
    std::copy(inline_ + at + 1, inline_ + size_, inline_ + at);
    // The freed slot is nulled so that no stale pointer stays behind the end.
    inline_[--size_] = nullptr;
    return;
  }
  more_.erase(more_.begin() + static_cast<std::ptrdiff_t>(at));
  if (--size_ == kInline) {
    std::copy(more_.begin(), more_.end(), inline_);
    more_.clear();
  }
}

void TControlBase::TObserverList::clear() {
  size_ = 0;
  std::fill(std::begin(inline_), std::end(inline_), nullptr);
  more_.clear();
}

void TControlBase::AddObserver(IControlObserver* aObserver) {
  // Null and an observer already present are ignored, so nobody is told twice and one
  // RemoveObserver is enough to leave.
  if (aObserver && std::find(observers_.begin(), observers_.end(), aObserver) == observers_.end()) {
    KeepListBeforeChange(this, observers_);
    observers_.push_back(aObserver);
  }
}

void TControlBase::RemoveObserver(IControlObserver* aObserver) {
  const auto it = std::find(observers_.begin(), observers_.end(), aObserver);
  if (it == observers_.end()) return;
  KeepListBeforeChange(this, observers_);
  observers_.erase(it);
}

template <class F>
void TControlBase::Notify(F&& aTell) {
  // This callback comes before the observers and outside the notice, so observers it adds or
  // removes are already reflected in the count taken below.
  if (onChanged_) onChanged_(*this);
  if (observers_.empty()) return;
  // The notice lives on this stack frame and heads the thread's chain while it runs, which is how
  // KeepListBeforeChange finds it.
  TNotice notice{this, std::nullopt, tNotices};
  tNotices = &notice;
  struct Pop {
    TNotice& notice;
    // Done in a destructor so that the chain is restored even when an observer throws; otherwise
    // tNotices would point into a dead frame.
    ~Pop() { tNotices = notice.outer; }
  } pop{notice};
  // Fixed at the start, so an observer that joins during the notice waits for the next one. The
  // kept copy has exactly this many entries, because it is taken before the first change.
  const size_t count = observers_.size();
  for (size_t i = 0; i < count; ++i) {
    if (!notice.before) {
      aTell(*observers_[i]);
      continue;
    }
    // The list changed during the notice: the observers due at its start, while still registered.
    IControlObserver* o = (*notice.before)[i];
    // Compares pointers only, since an observer that left may already have been destroyed. With A,
    // B and C due, if A removes B, then B is skipped and C is still told once.
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) aTell(*o);
  }
}

void TControlBase::Changed(unsigned aWhat) {
  Notify([&](IControlObserver& o) { o.ControlChanged(*this, aWhat); });
}

void TControlBase::InvalidateRect(const TRect& aRect) {
  Notify([&](IControlObserver& o) { o.ControlAreaChanged(*this, aRect); });
}

// -----------------------------------------------------------------------------------------------
// Panels

void TPanelBase::Paint(TCanvas& aCanvas) const {
  // The rectangle shrinks as each layer is drawn: outer bevel, border, inner bevel, then fill and
  // caption in what remains. A client area of 100 by 50 with bevel width 1, border 2 and no inner
  // bevel leaves 94 by 44.
  TRect r = ClientRect();
  const auto bevel = [&](TBevelCut cut) {
    if (cut == bvNone) return;
    const TColor topLeft = cut == bvLowered ? clBtnShadow : clBtnHighlight;
    const TColor bottomRight = cut == bvLowered ? clBtnHighlight : clBtnShadow;
    for (int i = 0; i < bevelWidth_ && r.Width() > 1 && r.Height() > 1; ++i) {
      // A bvSpace cut draws no lines but still takes its width from the rectangle.
      if (cut != bvSpace) {
        aCanvas.Line({r.Left, r.Bottom - 1}, {r.Left, r.Top}, topLeft);
        aCanvas.Line({r.Left, r.Top}, {r.Right, r.Top}, topLeft);
        aCanvas.Line({r.Right - 1, r.Top}, {r.Right - 1, r.Bottom}, bottomRight);
        aCanvas.Line({r.Left, r.Bottom - 1}, {r.Right - 1, r.Bottom - 1}, bottomRight);
      }
      r.Inflate(-1, -1);
    }
  };
  bevel(bevelOuter_);
  // The border is painted as one-pixel rings in the panel's own colour, so the inner bevel stands
  // apart from the outer one.
  if (borderWidth_ > 0) {
    aCanvas.Brush.Color = Color();
    aCanvas.Brush.Style = bsSolid;
    for (int i = 0; i < borderWidth_ && !r.IsEmpty(); ++i) {
      aCanvas.FillRect(TRect{r.Left, r.Top, r.Right, r.Top + 1});
      aCanvas.FillRect(TRect{r.Left, r.Bottom - 1, r.Right, r.Bottom});
      aCanvas.FillRect(TRect{r.Left, r.Top, r.Left + 1, r.Bottom});
      aCanvas.FillRect(TRect{r.Right - 1, r.Top, r.Right, r.Bottom});
      r.Inflate(-1, -1);
    }
  }
  bevel(bevelInner_);
  aCanvas.Brush.Color = Color();
  aCanvas.Brush.Style = bsSolid;
  if (!r.IsEmpty()) aCanvas.FillRect(r);
  const std::string text = Caption();
  if (text.empty()) return;
  unsigned flags = DT_EXPANDTABS;
  if (alignment_ == taCenter) flags |= DT_CENTER;
  else if ((alignment_ == taRightJustify) != UseRightToLeftAlignment()) flags |= DT_RIGHT;
  if (verticalAlignment_ == taVerticalCenter) flags |= DT_VCENTER;
  else if (verticalAlignment_ == taAlignBottom) flags |= DT_BOTTOM;
  if (UseRightToLeftAlignment()) flags |= DT_RTLREADING;
  aCanvas.Font = Font();
  // Clears the brush so that the caption does not paint a background over the fill.
  aCanvas.Brush.Style = bsClear;
  aCanvas.DrawText(text, r, flags);
}

// -----------------------------------------------------------------------------------------------
// Tab sheets and page controls

TTabSheetBase::~TTabSheetBase() { SetPageControl(nullptr); }

// Leaves the old page control completely before joining the new one; null only leaves. Joining
// adds the page at the end and does not make it active.
void TTabSheetBase::SetPageControl(TPageControlBase* pc) {
  if (pc == pageControl_) return;
  if (pageControl_) {
    TPageControlBase* old = pageControl_;
    auto& v = old->pages_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    // The active page must be one of pages_, so when it leaves the first remaining page takes
    // over, or none. SetActivePage is not used, and OnChange is not raised.
    if (old->active_ == this) old->active_ = v.empty() ? nullptr : v.front();
    pageControl_ = nullptr;
    old->RealignPages();
    old->Changed(chStructure);
  }
  pageControl_ = pc;
  // SetParent sends the new parent a structure notice before the page is in pages_; the Changed
  // call below tells observers again once the page is listed and laid out.
  SetParent(pc);
  if (pc) {
    pc->pages_.push_back(this);
    pc->RealignPages();
    pc->Changed(chStructure);
  }
  Changed(chAppearance);
}

int TTabSheetBase::PageIndex() const {
  if (!pageControl_) return -1;
  const auto& v = pageControl_->pages_;
  auto it = std::find(v.begin(), v.end(), this);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

void TTabSheetBase::SetPageIndex(int aIndex) {
  if (!pageControl_) return;
  auto& v = pageControl_->pages_;
  const int from = PageIndex();
  aIndex = std::clamp(aIndex, 0, static_cast<int>(v.size()) - 1);
  if (from < 0 || from == aIndex) return;
  // The page is taken out first, so aIndex is its final position: moving A to 2 in A, B, C, D
  // gives B, C, D and then B, C, A, D.
  v.erase(v.begin() + from);
  v.insert(v.begin() + aIndex, this);
  pageControl_->RealignPages();
  pageControl_->Changed(chStructure | chAppearance);
}

void TTabSheetBase::SetTabVisible(bool v) {
  if (v == tabVisible_) return;
  tabVisible_ = v;
  Changed(chAppearance);
  if (pageControl_) {
    // A tab shown or hidden can change the number of rows and with it the area left for pages. The
    // page itself keeps its place in pages_ and its index.
    pageControl_->RealignPages();
    pageControl_->Changed(chStructure);
  }
}

TPageControlBase::~TPageControlBase() {
  // The pages may outlive the control, and their destructors call SetPageControl, which must not
  // reach a destroyed pages_ list.
  for (TTabSheetBase* p : pages_) p->pageControl_ = nullptr;
  if (images_) RemoveFreeNotification(images_);
}

TTabSheetBase* TPageControlBase::Page(int index) const {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return nullptr;
  return pages_[static_cast<size_t>(index)];
}

void TPageControlBase::SetActivePage(TTabSheetBase* page) {
  // A page of another control is refused without a word, while null is accepted and leaves no page
  // active.
  if (page && page->PageControl() != this) return;
  if (page != active_) {
    active_ = page;
    // Scrolls before the notice goes out, so observers that lay the tabs out again already see the
    // new first tab.
    if (page) ScrollTabIntoView(page->PageIndex());
    Changed(chAppearance | chStructure);
  }
}

int TPageControlBase::ActivePageIndex() const { return active_ ? active_->PageIndex() : -1; }

// An index outside the range gives a null page and therefore clears the active page, unlike
// SelectTab, which ignores it.
void TPageControlBase::SetActivePageIndex(int aIndex) { SetActivePage(Page(aIndex)); }

// Switches pages with events: OnChanging may refuse by setting its flag to false, and OnChange
// follows the switch. SetActivePage alone raises neither.
void TPageControlBase::SelectTab(int aIndex) {
  TTabSheetBase* page = Page(aIndex);
  if (!page || page == active_) return;
  bool allow = true;
  if (OnChanging) OnChanging(this, allow);
  if (!allow) return;
  SetActivePage(page);
  if (OnChange) OnChange(this);
}

void TPageControlBase::SetTabWidth(int aWidth) {
  // Zero means that each tab is sized from its caption, see TabWidthOf.
  aWidth = std::clamp(aWidth, 0, 32767);
  if (aWidth == tabWidth_) return;
  tabWidth_ = aWidth;
  RealignPages();
  Changed(chAppearance | chStructure);
}

void TPageControlBase::SetTabHeight(int aHeight) {
  aHeight = std::max(0, aHeight);
  if (aHeight == tabHeight_) return;
  tabHeight_ = aHeight;
  RealignPages();
  Changed(chAppearance | chStructure);
}

void TPageControlBase::SetMultiLine(bool v) {
  if (v == multiLine_) return;
  multiLine_ = v;
  RealignPages();
  Changed(chAppearance | chStructure);
}

void TPageControlBase::SetOwnerDraw(bool v) {
  if (v == ownerDraw_) return;
  ownerDraw_ = v;
  Changed(chAppearance);
}

void TPageControlBase::SetImages(TImageList* aImages) {
  if (aImages == images_) return;
  if (images_) RemoveFreeNotification(images_);
  images_ = aImages;
  if (images_) FreeNotification(images_);
  Changed(chAppearance);
}

void TPageControlBase::Notification(TComponent* AComponent, TOperation Operation) {
  TControlBase::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == images_) images_ = nullptr;
}

// A fixed width wins. Otherwise the caption gets 12 pixels of padding and 20 more when an image
// list is set, with a minimum of 24: a caption 50 wide with images gives 82, one 8 wide without
// images gives 20 and is raised to 24.
int TPageControlBase::TabWidthOf(const TTabSheetBase& aPage) const {
  if (tabWidth_ > 0) return tabWidth_;
  int w = TextWidth(aPage.Caption(), Font()) + 12;
  if (images_) w += 20;
  return std::max(w, 24);
}

bool TPageControlBase::TabsScroll() const {
  if (multiLine_) return false;
  // Two pixels are kept free at each side; Layout uses the same width, so both agree on what fits.
  const int available = std::max(1, Width() - 4);
  int total = 0;
  for (const TTabSheetBase* p : pages_)
    if (p->TabVisible()) total += TabWidthOf(*p);
  return total > available;
}

TRect TPageControlBase::ScrollButtonRect(int aDirection) const {
  // The two buttons sit side by side at the right end. With a control width of 200 the forward
  // button ends at 198, and the backward one ends where that begins.
  const int right = Width() - 2 - (aDirection < 0 ? kScrollButtonWidth : 0);
  return TRect{right - kScrollButtonWidth, 2, right, 2 + RowHeight()};
}

// Finds the furthest useful scroll position by adding tab widths from the last visible tab
// backwards. Widths 50, 60 and 70 in a room of 140 give 70, then 130, then 180, which is too much,
// so the answer is index 1. A last tab wider than the room is still returned, and with no visible
// tab the result is 0.
int TPageControlBase::LastFirstTab() const {
  const int room = std::max(1, Width() - 4 - 2 * kScrollButtonWidth);
  int first = static_cast<int>(pages_.size()) - 1, used = 0;
  while (first >= 0 && !pages_[static_cast<size_t>(first)]->TabVisible()) --first;
  if (first < 0) return 0;
  for (int i = first; i >= 0; --i) {
    const TTabSheetBase* p = pages_[static_cast<size_t>(i)];
    if (!p->TabVisible()) continue;
    used += TabWidthOf(*p);
    if (used > room) break;
    first = i;
  }
  return first;
}

int TPageControlBase::FirstVisibleTab() const {
  if (!TabsScroll()) return 0;
  // firstTab_ may be out of date after a resize or after pages go, so it is limited on each read
  // and not rewritten here.
  return std::clamp(firstTab_, 0, LastFirstTab());
}

bool TPageControlBase::CanScrollTabs(int aDirection) const {
  if (!TabsScroll()) return false;
  const int first = FirstVisibleTab();
  return aDirection < 0 ? first > 0 : first < LastFirstTab();
}

void TPageControlBase::ScrollTabs(int aDelta) {
  if (!TabsScroll()) return;
  const int first = std::clamp(FirstVisibleTab() + aDelta, 0, LastFirstTab());
  if (first == firstTab_) return;
  firstTab_ = first;
  Changed(chAppearance);
}

// Only updates firstTab_ and sends no notice; SetActivePage, which calls it, does that afterwards.
void TPageControlBase::ScrollTabIntoView(int aIndex) {
  if (aIndex < 0 || !TabsScroll()) return;
  int first = FirstVisibleTab();
  if (aIndex < first) {
    first = aIndex;
  } else {
    // Move on until the tab ends before the scroll buttons (or is the first one shown).
    const int room = std::max(1, Width() - 4 - 2 * kScrollButtonWidth);
    // With tabs 60 wide, room 150 and index 3 wanted from first 0, the widths sum to 240, 180 and
    // then 120, so first stops at 2. The second condition ends the loop for a tab wider than the
    // room.
    for (;;) {
      int x = 0;
      for (int i = first; i <= aIndex; ++i)
        if (pages_[static_cast<size_t>(i)]->TabVisible()) x += TabWidthOf(*pages_[static_cast<size_t>(i)]);
      if (x <= room || first >= aIndex) break;
      ++first;
    }
  }
  first = std::clamp(first, 0, LastFirstTab());
  if (first != firstTab_) firstTab_ = first;
}

// Gives one rectangle per page, indexed like pages_. Hidden pages and those scrolled off to the
// left keep -1 in every edge, so callers test Left before using one.
TPageControlBase::TLayout TPageControlBase::Layout() const {
  TLayout out;
  out.rects.assign(pages_.size(), TRect{-1, -1, -1, -1});
  const int rowHeight = RowHeight();
  const int available = std::max(1, Width() - 4);
  // One line of tabs that does not fit starts at the first tab shown.
  const size_t first = static_cast<size_t>(FirstVisibleTab());
  int x = 0, row = 0;
  bool any = false, rowUsed = false;
  for (size_t i = first; i < pages_.size(); ++i) {
    const TTabSheetBase* p = pages_[i];
    if (!p->TabVisible()) continue;
    const int w = TabWidthOf(*p);
    // rowUsed keeps a tab wider than the line from leaving an empty row before it. With 100
    // available, widths 60, 50 and 30 put the first tab in row 0 and the other two in row 1, since
    // 110 is too wide and 80 fits.
    if (multiLine_ && rowUsed && x + w > available) {
      ++row;
      x = 0;
    }
    out.rects[i] = TRect::Bounds(2 + x, 2 + row * rowHeight, w, rowHeight);
    x += w;
    rowUsed = true;
    any = true;
  }
  out.rows = any ? row + 1 : 0;
  if (active_) {
    const int a = active_->PageIndex();
    if (a >= 0 && out.rects[static_cast<size_t>(a)].Left >= 0) {
      TRect& r = out.rects[static_cast<size_t>(a)];
      // The active tab grows over its neighbours by 2 on three sides. The leftmost tab starts at 2
      // and so reaches 0 at the least, which still passes the Left >= 0 test for a shown tab.
      r.Left -= 2, r.Right += 2, r.Top -= 2;
    }
  }
  return out;
}

int TPageControlBase::RowCount() const { return Layout().rows; }

TRect TPageControlBase::TabRect(int aIndex) const {
  if (aIndex < 0 || aIndex >= PageCount()) return TRect{-1, -1, -1, -1};
  return Layout().rects[static_cast<size_t>(aIndex)];
}

int TPageControlBase::IndexOfTabAt(int aX, int aY) const {
  // The scroll buttons are asked before the tabs, because a tab that runs on to the right can lie
  // beneath them.
  if (TabsScroll() && (ScrollButtonRect(-1).Contains({aX, aY}) || ScrollButtonRect(1).Contains({aX, aY}))) return -1;
  const TLayout l = Layout();
  // The active tab lies over its neighbours: it is asked first.
  const int a = ActivePageIndex();
  if (a >= 0 && l.rects[static_cast<size_t>(a)].Left >= 0 && l.rects[static_cast<size_t>(a)].Contains({aX, aY}))
    return a;
  for (size_t i = 0; i < l.rects.size(); ++i)
    if (l.rects[i].Left >= 0 && l.rects[i].Contains({aX, aY})) return static_cast<int>(i);
  return -1;
}

TRect TPageControlBase::DisplayRect() const {
  // Room for one row is kept even when no tab is visible. With a row height of 20, two rows put
  // the top at 44. The limits below keep the right and bottom edges from crossing the left and top
  // ones.
  const int rows = std::max(1, RowCount());
  const int top = 2 + rows * RowHeight() + 2;
  return TRect{2, top, std::max(2, Width() - 2), std::max(top, Height() - 2)};
}

void TPageControlBase::RealignPages() {
  const TRect d = DisplayRect();
  laidRows_ = RowCount();
  // A copy is walked because SetBounds can run a page's OnResize handler, which may add, move or
  // remove pages.
  for (TTabSheetBase* p : std::vector<TTabSheetBase*>(pages_)) p->SetBounds(d.Left, d.Top, d.Width(), d.Height());
}

void TPageControlBase::Resized(int aOldWidth, int aOldHeight) {
  // Pages are placed here because ApplyAnchors passes over them; doing it before the base call
  // lets OnResize see them at their new size.
  RealignPages();
  TControlBase::Resized(aOldWidth, aOldHeight);
}

void TPageControlBase::DrawTab(TCanvas& aCanvas, int aTabIndex, const TRect& aRect, bool aActive) {
  if (ownerDraw_ && OnDrawTab) {
    OnDrawTab(this, aCanvas, aTabIndex, aRect, aActive);
    return;
  }
  const TTabSheetBase* page = Page(aTabIndex);
  if (!page) return;
  int image = page->ImageIndex();
  // The handler gets the page's own image index and may replace it; the range check below applies
  // to the result.
  if (OnGetImageIndex) OnGetImageIndex(this, aTabIndex, image);
  TRect r = aRect;
  r.Inflate(-4, 0);
  if (images_ && image >= 0 && image < images_->Count()) {
    TIcon icon;
    images_->GetIcon(image, icon);
    // Centres the image vertically: in a tab 20 high a 16-pixel image starts 2 down. The caption
    // then has the width to the right of it.
    aCanvas.Draw(r.Left, r.Top + (r.Height() - images_->Height()) / 2, icon);
    r.Left += images_->Width() + 2;
  }
  aCanvas.Font = Font();
  if (!page->Enabled()) aCanvas.Font.Color = clInactiveCaption;
  aCanvas.Brush.Style = bsClear;
  aCanvas.DrawText(page->Caption(), r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

// -----------------------------------------------------------------------------------------------
// Tree of text nodes

TTreeNode::TTreeNode(TTreeViewBase* tree, TTreeNode* parent, std::string text)
    : tree_(tree), parent_(parent), level_(parent ? parent->level_ + 1 : 0), text_(std::move(text)) {}

TTreeNode* TTreeNode::Item(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return children_[static_cast<size_t>(index)].get();
}

void TTreeNode::Expand(bool recurse) {
  SetExpanded(true, recurse);
  // One notice is sent after the whole subtree is marked, not one per node.
  tree_->NodeChanged();
}

void TTreeNode::Collapse(bool recurse) {
  SetExpanded(false, recurse);
  tree_->NodeChanged();
}

void TTreeNode::SetExpanded(bool expanded, bool recurse) {
  // An explicit stack takes the place of recursion, so nesting depth does not use up the call
  // stack.
  std::vector<TTreeNode*> pending{this};
  while (!pending.empty()) {
    TTreeNode* n = pending.back();
    pending.pop_back();
    n->expanded_ = expanded;
    if (recurse)
      for (auto& c : n->children_) pending.push_back(c.get());
  }
}

TTreeViewBase::~TTreeViewBase() { DestroyNodes(roots_); }

// Frees nodes without recursion, so that a tree as deep as a long file cannot exhaust the stack.
void TTreeViewBase::DestroyNodes(NodeList& nodes) {
  NodeList pending = std::move(nodes);
  nodes.clear();
  while (!pending.empty()) {
    std::unique_ptr<TTreeNode> n = std::move(pending.back());
    pending.pop_back();
    // Children move to the pending list before their parent is freed at the end of this pass, so
    // each node dies without children and its destructor does not descend.
    for (auto& c : n->children_) pending.push_back(std::move(c));
    n->children_.clear();
  }
}

// Adds under the parent, or to the given list when there is none, and sends no notice.
// LoadFromText uses this to build a tree apart from roots_. The returned pointer stays valid as
// the list grows, since only the unique_ptr moves.
TTreeNode* TTreeViewBase::Append(TTreeViewBase* tree, NodeList& list, TTreeNode* parent, std::string text) {
  NodeList& siblings = parent ? parent->children_ : list;
  siblings.push_back(std::unique_ptr<TTreeNode>(new TTreeNode(tree, parent, std::move(text))));
  return siblings.back().get();
}

TTreeNode* TTreeViewBase::AddChild(TTreeNode* parent, std::string text) {
  if (parent && parent->tree_ != this) throw EAssertionFailed("the parent node belongs to another tree");
  TTreeNode* n = Append(this, roots_, parent, std::move(text));
  Changed();
  return n;
}

void TTreeViewBase::Clear() {
  if (roots_.empty()) return;
  DestroyNodes(roots_);
  Changed();
}

TTreeNode* TTreeViewBase::Root(int index) const {
  if (index < 0 || index >= RootCount()) return nullptr;
  return roots_[static_cast<size_t>(index)].get();
}

// Lists parents before their children, in display order. Pushing in reverse makes the first
// sibling come off the stack first: root A with children B and C, followed by root D, gives A, B,
// C, D.
std::vector<TTreeNode*> TTreeViewBase::Nodes() const {
  std::vector<TTreeNode*> out;
  std::vector<TTreeNode*> pending;
  for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) pending.push_back(it->get());
  while (!pending.empty()) {
    TTreeNode* n = pending.back();
    pending.pop_back();
    out.push_back(n);
    for (auto it = n->children_.rbegin(); it != n->children_.rend(); ++it) pending.push_back(it->get());
  }
  return out;
}

void TTreeViewBase::FullExpand() {
  for (auto& r : roots_) r->SetExpanded(true, true);
  Changed();
}

void TTreeViewBase::FullCollapse() {
  for (auto& r : roots_) r->SetExpanded(false, true);
  Changed();
}

// Writes one line per node, its level given by leading tabs: "x" at level 2 becomes two tabs, "x"
// and CR LF. Texts that LoadFromText could not read back as one node are refused, because a line
// break would split them and a leading blank would count as depth.
std::string TTreeViewBase::SaveToText() const {
  std::string out;
  for (const TTreeNode* n : Nodes()) {
    const std::string& t = n->text_;
    if (t.find_first_of("\r\n") != std::string::npos)
      throw ETreeFileError(Format("The tree node \"%s\" holds a line break", t));
    if (!t.empty() && (t[0] == ' ' || t[0] == '\t'))
      throw ETreeFileError(Format("The tree node \"%s\" begins with a blank", t));
    out.append(static_cast<size_t>(n->level_), '\t');
    out += Utf8ToAnsi(t);
    out += "\r\n";
  }
  return out;
}

// Reads one node per line, its depth being the number of leading spaces and tabs. The first line
// becomes a root whatever its indent, and each later one may go at most one level deeper than the
// line before. An empty line makes a node with empty text.
void TTreeViewBase::LoadFromText(std::string_view bytes) {
  NodeList loaded;
  TTreeNode* previous = nullptr;
  size_t pos = 0;
  int lineNo = 0;
  try {
    while (pos < bytes.size()) {
      size_t end = bytes.find_first_of("\r\n", pos);
      if (end == std::string_view::npos) end = bytes.size();
      std::string_view line = bytes.substr(pos, end - pos);
      pos = end;
      // CR LF counts as one line end, and a lone CR or LF does too.
      if (pos < bytes.size()) pos += bytes.substr(pos, 2) == "\r\n" ? 2 : 1;
      ++lineNo;

      size_t depth = line.find_first_not_of(" \t");
      if (depth == std::string_view::npos) depth = line.size();
      std::string text = AnsiToUtf8(line.substr(depth));
      // The cap keeps the conversion to int in range for a line with an enormous indent.
      const int level = static_cast<int>(std::min<size_t>(depth, 1u << 30));
      if (!previous) {
        previous = Append(this, loaded, nullptr, std::move(text));
      } else if (level == previous->level_ + 1) {
        previous = Append(this, loaded, previous, std::move(text));
      } else if (level <= previous->level_) {
        // Climbs to the nearest node of the same level and adds beside it: after a line of level
        // 3, a line of level 1 goes under the parent of the level 1 ancestor.
        TTreeNode* sibling = previous;
        while (sibling->level_ > level) sibling = sibling->parent_;
        previous = Append(this, loaded, sibling->parent_, std::move(text));
      } else {
        throw ETreeFileError(Format("Invalid level (%d) on line %d after a line of level %d: \"%s\"", level,
                                    lineNo, previous->level_, text));
      }
    }
  } catch (...) {
    DestroyNodes(loaded);
    throw;
  }
  // The old nodes are freed only after every line has been read, so a bad line leaves the tree as
  // it was and sends no notice.
  DestroyNodes(roots_);
  roots_ = std::move(loaded);
  Changed();
}

bool TTreeViewBase::SaveToFile(const std::filesystem::path& path, std::string* error) const {
  std::string text;
  try {
    text = SaveToText();
  } catch (const ETreeFileError& e) {
    // A text that cannot be stored is reported like a failed write, by false and the message, and
    // the file is not touched. The error pointer may be null.
    if (error) *error = e.what();
    return false;
  }
  return TryAtomicWriteFile(path, text, error);
}

void TTreeViewBase::LoadFromFile(const std::filesystem::path& path) {
  std::string error;
  std::optional<std::string> bytes = ReadFileBytes(path, &error);
  // Unlike SaveToFile, failure is thrown, both for an unreadable file and for a bad line in
  // LoadFromText.
  if (!bytes) throw ETreeFileError(Format("Cannot read \"%s\": %s", path.string(), error));
  LoadFromText(*bytes);
}

namespace {
TPoint (*gScreenToClient)(const TControlBase&, TPoint) = nullptr;
}  // namespace

TPoint ScreenToClient(const TControlBase& aControl, TPoint aScreenPoint) {
  if (gScreenToClient) return gScreenToClient(aControl, aScreenPoint);
  // Without a hook, positions are summed up the parent chain, with the outermost control's Left
  // and Top taken as screen coordinates. For a control at (10, 5) in a parent at (100, 50), the
  // screen point (150, 80) becomes (40, 25).
  for (const TControlBase* c = &aControl; c; c = c->Parent()) {
    aScreenPoint.X -= c->Left();
    aScreenPoint.Y -= c->Top();
  }
  return aScreenPoint;
}

void SetScreenToClientHook(TPoint (*aHook)(const TControlBase&, TPoint)) { gScreenToClient = aHook; }

}  // namespace plat
