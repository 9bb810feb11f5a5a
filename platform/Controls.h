#pragma once
// Plain C++ bases of the model objects that the operator interface shows: a cell is a panel, a
// battery and a string are tab sheets of page controls; the hardware search shows a tree of text
// nodes. They hold what a window shows (caption, colour, hint, visibility, owner) and tell an
// observer when it changed; the Qt interface renders them. Nothing here paints, and nothing here
// needs a display. A control is used by one thread at a time (the main thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Colours as 0x00BBGGRR, the layout of the original platform (stored in settings and forms).
using TColor = uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clMoneyGreen = 0xC0DCC0;
inline constexpr TColor clSkyBlue = 0xF0CAA6;
inline constexpr TColor clCream = 0xF0FBFF;
inline constexpr TColor clMedGray = 0xA4A0A0;
// System colours: resolved by the interface's style.
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clWindow = 0xFF000005;
inline constexpr TColor clWindowText = 0xFF000008;

inline constexpr TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

// The font a control draws its text in. The interface resolves the name; the model only asks for
// text widths in it.
struct TFont {
  std::string Name = "Tahoma";
  int Size = 8;  // points
  bool Bold = false;
};

// How wide a text is drawn in a font, in pixels. The Qt interface installs one that asks the real
// font metrics; without one, an estimate from the character count and the point size is used so
// that headless runs still get widths that grow with the text. Install it on the main thread (or
// before other threads ask); tests install a fixed one.
using TTextWidthFunc = std::function<int(std::string_view text, const TFont& font)>;
// Installs `fn` (an empty function restores the estimate) and returns the one installed before.
TTextWidthFunc SetTextWidthHook(TTextWidthFunc fn);
int TextWidth(std::string_view text, const TFont& font);

// Installs a text-width function for the lifetime of the object.
class TScopedTextWidthHook {
 public:
  explicit TScopedTextWidthHook(TTextWidthFunc fn) : previous_(SetTextWidthHook(std::move(fn))) {}
  ~TScopedTextWidthHook() { SetTextWidthHook(std::move(previous_)); }
  TScopedTextWidthHook(const TScopedTextWidthHook&) = delete;
  TScopedTextWidthHook& operator=(const TScopedTextWidthHook&) = delete;

 private:
  TTextWidthFunc previous_;
};

class TControlBase {
 public:
  explicit TControlBase(TControlBase* owner = nullptr) : owner_(owner) {}
  virtual ~TControlBase() = default;
  TControlBase(const TControlBase&) = delete;
  TControlBase& operator=(const TControlBase&) = delete;

  TControlBase* Owner() const { return owner_; }
  void SetOwner(TControlBase* owner) { owner_ = owner; }

  // The text shown; controls whose caption is computed override it.
  virtual std::string Caption() const { return caption_; }
  void SetCaption(std::string caption) { if (caption != caption_) { caption_ = std::move(caption); Changed(); } }
  // The tooltip; controls whose tooltip is computed override it.
  virtual std::string Hint() const { return hint_; }
  void SetHint(std::string hint) { if (hint != hint_) { hint_ = std::move(hint); Changed(); } }
  TColor Color() const { return color_; }
  void SetColor(TColor c) { if (c != color_) { color_ = c; Changed(); } }
  const TFont& Font() const { return font_; }
  void SetFont(TFont f) { font_ = std::move(f); Changed(); }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { if (v != visible_) { visible_ = v; Changed(); } }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  intptr_t Tag() const { return tag_; }
  void SetTag(intptr_t tag) { tag_ = tag; }

  // Asks the interface to draw the control again.
  void Invalidate() { Changed(); }
  // Called (on the thread that changed the control) after a visible property changed.
  void SetOnChanged(std::function<void(TControlBase&)> handler) { onChanged_ = std::move(handler); }

 protected:
  void Changed() {
    if (onChanged_) onChanged_(*this);
  }

 private:
  TControlBase* owner_;
  std::string caption_, hint_, name_;
  TColor color_ = clBtnFace;
  TFont font_;
  bool visible_ = true;
  intptr_t tag_ = 0;
  std::function<void(TControlBase&)> onChanged_;
};

class TPanelBase : public TControlBase {
 public:
  using TControlBase::TControlBase;
};

class TPageControlBase;

class TTabSheetBase : public TControlBase {
  friend class TPageControlBase;

 public:
  using TControlBase::TControlBase;
  ~TTabSheetBase() override;

  TPageControlBase* PageControl() const { return pageControl_; }
  // Moves the sheet to a page control (nullptr takes it off).
  void SetPageControl(TPageControlBase* pc);
  int PageIndex() const;
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool v) { if (v != tabVisible_) { tabVisible_ = v; Changed(); } }
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int i) { if (i != imageIndex_) { imageIndex_ = i; Changed(); } }

 private:
  TPageControlBase* pageControl_ = nullptr;
  bool tabVisible_ = true;
  int imageIndex_ = -1;
};

class TPageControlBase : public TControlBase {
 public:
  using TControlBase::TControlBase;
  ~TPageControlBase() override;

  int PageCount() const { return static_cast<int>(pages_.size()); }
  TTabSheetBase* Page(int index) const;  // nullptr outside the range
  TTabSheetBase* ActivePage() const { return active_; }
  void SetActivePage(TTabSheetBase* page);

 private:
  friend class TTabSheetBase;
  std::vector<TTabSheetBase*> pages_;  // not owned
  TTabSheetBase* active_ = nullptr;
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

}  // namespace plat
