#include "platform/Controls.h"

#include <algorithm>
#include <mutex>

#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace plat {

// -----------------------------------------------------------------------------------------------
// Text widths

namespace {
std::mutex g_textWidthMutex;
TTextWidthFunc g_textWidth;

// About half the em width per character at 96 dots per inch, one pixel more in bold.
int EstimateTextWidth(std::string_view text, const TFont& font) {
  const int perChar = std::max(1, (font.Size * 96 / 72 + 1) / 2) + (font.Bold ? 1 : 0);
  return static_cast<int>(Utf8Length(text)) * perChar;
}
}  // namespace

TTextWidthFunc SetTextWidthHook(TTextWidthFunc fn) {
  std::lock_guard lock(g_textWidthMutex);
  std::swap(g_textWidth, fn);
  return fn;
}

int TextWidth(std::string_view text, const TFont& font) {
  TTextWidthFunc fn;
  {
    std::lock_guard lock(g_textWidthMutex);
    fn = g_textWidth;
  }
  return fn ? fn(text, font) : EstimateTextWidth(text, font);
}

// -----------------------------------------------------------------------------------------------
// Tab sheets and page controls

TTabSheetBase::~TTabSheetBase() { SetPageControl(nullptr); }

void TTabSheetBase::SetPageControl(TPageControlBase* pc) {
  if (pc == pageControl_) return;
  if (pageControl_) {
    auto& v = pageControl_->pages_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    if (pageControl_->active_ == this) pageControl_->active_ = v.empty() ? nullptr : v.front();
  }
  pageControl_ = pc;
  if (pc) pc->pages_.push_back(this);
  Changed();
}

int TTabSheetBase::PageIndex() const {
  if (!pageControl_) return -1;
  const auto& v = pageControl_->pages_;
  auto it = std::find(v.begin(), v.end(), this);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

TPageControlBase::~TPageControlBase() {
  for (TTabSheetBase* p : pages_) p->pageControl_ = nullptr;
}

TTabSheetBase* TPageControlBase::Page(int index) const {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return nullptr;
  return pages_[static_cast<size_t>(index)];
}

void TPageControlBase::SetActivePage(TTabSheetBase* page) {
  if (page && page->PageControl() != this) return;
  if (page != active_) {
    active_ = page;
    Changed();
  }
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
  tree_->NodeChanged();
}

void TTreeNode::Collapse(bool recurse) {
  SetExpanded(false, recurse);
  tree_->NodeChanged();
}

void TTreeNode::SetExpanded(bool expanded, bool recurse) {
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
    for (auto& c : n->children_) pending.push_back(std::move(c));
    n->children_.clear();
  }
}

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
      if (pos < bytes.size()) pos += bytes.substr(pos, 2) == "\r\n" ? 2 : 1;
      ++lineNo;

      size_t depth = line.find_first_not_of(" \t");
      if (depth == std::string_view::npos) depth = line.size();
      std::string text = AnsiToUtf8(line.substr(depth));
      const int level = static_cast<int>(std::min<size_t>(depth, 1u << 30));
      if (!previous) {
        previous = Append(this, loaded, nullptr, std::move(text));
      } else if (level == previous->level_ + 1) {
        previous = Append(this, loaded, previous, std::move(text));
      } else if (level <= previous->level_) {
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
  DestroyNodes(roots_);
  roots_ = std::move(loaded);
  Changed();
}

bool TTreeViewBase::SaveToFile(const std::filesystem::path& path, std::string* error) const {
  std::string text;
  try {
    text = SaveToText();
  } catch (const ETreeFileError& e) {
    if (error) *error = e.what();
    return false;
  }
  return TryAtomicWriteFile(path, text, error);
}

void TTreeViewBase::LoadFromFile(const std::filesystem::path& path) {
  std::string error;
  std::optional<std::string> bytes = ReadFileBytes(path, &error);
  if (!bytes) throw ETreeFileError(Format("Cannot read \"%s\": %s", path.string(), error));
  LoadFromText(*bytes);
}

}  // namespace plat
