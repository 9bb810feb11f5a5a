// A parsed tree's memory and what it takes to let it go: the texts and lists of references that
// nodes keep in it or in blocks of their own, the two kinds of references counted on it, and the
// look for nodes that nothing a caller holds reaches any more (see TXMLTreeMemory).

#include <algorithm>
#include <stdexcept>

#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDomNodes.h"

namespace xmldom {

// ---------------------------------------------------------------------------------------------
// The memory and its references

// The object callers' references count on while any of them lives; when the last goes, the tree
// looks for what it can let go of.
struct TXMLTreeMemory::TCallers {
  explicit TCallers(std::shared_ptr<TXMLTreeMemory> memory) : tree(std::move(memory)) {}
  TCallers(const TCallers&) = delete;
  TCallers& operator=(const TCallers&) = delete;
  ~TCallers() {
    // Kept until the look is done: it may let go of what kept the memory.
    std::shared_ptr<TXMLTreeMemory> keep = std::move(tree);
    keep->LetGoOfUnreachedParts();
  }
  std::shared_ptr<TXMLTreeMemory> tree;
};

std::shared_ptr<TXMLTreeMemory> TXMLTreeMemory::Make(TXMLDocumentCore& core) {
  std::shared_ptr<TXMLTreeMemory> tree(new TXMLTreeMemory(core));
  tree->fSelf = tree;
  return tree;
}

TXMLTreeMemory::~TXMLTreeMemory() {
  // What edits gave nodes and lists of their own (lists, blocks, counted references to nodes
  // elsewhere) goes first; the links between the tree's nodes count nothing. Then the memory.
  // The counted references go before any node does: letting go of one may have another tree
  // look up through this one's nodes, which are then still whole.
  for (TXMLNode* node : fNotedNodes) node->LetGoOfCountedParts();
  for (TXMLCustomList* list : fNotedLists) static_cast<TXMLNodeList*>(list)->LetGoOfCountedMembers();
  for (TXMLNode* node : fNotedNodes) node->~TXMLNode();
  for (TXMLCustomList* list : fNotedLists) list->~TXMLCustomList();
}

void* TXMLTreeMemory::AllocShared(size_t bytes) {
  std::lock_guard lock(fCore->Lock);
  return fMemory.Alloc(bytes);
}

std::shared_ptr<void> TXMLTreeMemory::CallerRef() {
  if (std::shared_ptr<TCallers> callers = fCallers.load(std::memory_order_acquire).lock()) return callers;
  // The first caller's reference since none was held: made under the lock, so that a look that
  // found no caller finishes before a caller reaches the tree again.
  std::lock_guard lock(fCore->Lock);
  if (std::shared_ptr<TCallers> callers = fCallers.load(std::memory_order_acquire).lock()) return callers;
  auto callers = std::allocate_shared<TCallers>(TNodeAllocator<TCallers>(), fSelf.lock());
  fCallers.store(callers, std::memory_order_release);
  return callers;
}

void TXMLTreeMemory::DropOwnRef(TXMLNodeRef& ref) noexcept {
  TXMLTreeMemory* tree = Of(ref.get());
  // A caller's reference in a plain list, or the last reference of all: nothing left to look at.
  if (!tree->IsOwnRef(ref) || ref.use_count() == 1) {
    ref.reset();
    return;
  }
  std::shared_ptr<TXMLTreeMemory> keep = tree->fSelf.lock();
  ref.reset();
  if (!tree->HeldByCaller()) tree->LetGoOfUnreachedParts();
}

namespace {

// Whether something a caller holds reaches the node from above: a node made by hand (the document
// unless it is going), or a node of a tree that a caller holds. Only parent links of nodes of
// trees are followed; a node made by hand counts as held, and if nothing holds it, it goes or
// its tree's own look lets go of it.
bool ReachedFromAbove(const TXMLNode* node) {
  for (const TXMLNode* x = node; x; x = x->Parent()) {
    if (!x->InTree())
      return x->NodeType() != TNodeType::DOCUMENT || !x->Core()->Document.load(std::memory_order_acquire).expired();
    if (TXMLTreeMemory::Of(x)->HeldByCaller()) return true;
  }
  return false;
}

}  // namespace

void TXMLTreeMemory::LetGoOfUnreachedParts() noexcept {
  std::lock_guard lock(fCore->Lock);
  // Letting go of a part may let go of a reference into this tree again: that look is this one's.
  if (fLooking) {
    fLookAgain = true;
    return;
  }
  fLooking = true;
  std::vector<TXMLNode*> nodes;
  std::vector<TXMLNodeList*> lists;
  do {
    fLookAgain = false;
    if (HeldByCaller()) break;
    nodes.clear();
    lists.clear();
    try {
      for (TXMLNode* node : fNotedNodes)
        if (!ReachedFromAbove(node)) nodes.push_back(node);
      for (TXMLCustomList* list : fNotedLists) {
        // The lists of a tree are the child lists of its nodes (or were, before they were let go).
        auto* childList = static_cast<TXMLNodeList*>(list);
        if (!childList->Owner() || !ReachedFromAbove(childList->Owner())) lists.push_back(childList);
      }
    } catch (const std::bad_alloc&) {
      // Nothing is let go this time; the next look tries again.
      break;
    }
    // Each in turn, as long as no caller took a node of the tree meanwhile (letting go of a list
    // that a caller holds hands its members to the caller).
    for (TXMLNode* node : nodes) {
      if (HeldByCaller()) break;
      node->LetGoOfCountedParts();
    }
    for (TXMLNodeList* list : lists) {
      if (HeldByCaller()) break;
      list->LetGoOfCountedMembers();
    }
  } while (fLookAgain);
  fLooking = false;
}

// ---------------------------------------------------------------------------------------------
// Texts

TNodeText::TNodeText(TInTree, TXMLTreeMemory& tree, std::u16string_view text) {
  if (text.size() > UINT32_MAX / sizeof(char16_t)) throw std::length_error("Text too long.");
  fSize = fCapacity = static_cast<uint32_t>(text.size());
  if (fSize) {
    fData = static_cast<char16_t*>(tree.Alloc(text.size() * sizeof(char16_t)));
    CopyUnits(fData, text.data(), text.size());
  }
}

bool TNodeText::assign(std::u16string_view text) {
  if (text.size() > UINT32_MAX / sizeof(char16_t)) throw std::length_error("Text too long.");
  if (text.size() <= fCapacity) {
    if (!text.empty()) std::char_traits<char16_t>::move(fData, text.data(), text.size());
    fSize = static_cast<uint32_t>(text.size());
    return false;
  }
  auto* data = static_cast<char16_t*>(qmjson::pool::Alloc(text.size() * sizeof(char16_t)));
  CopyUnits(data, text.data(), text.size());
  Free();
  fData = data;
  fSize = fCapacity = static_cast<uint32_t>(text.size());
  fOwned = true;
  return true;
}

void TNodeText::Free() noexcept {
  if (fOwned) qmjson::pool::Free(fData, fCapacity * sizeof(char16_t));
  fData = nullptr;
  fSize = fCapacity = 0;
  fOwned = false;
}

// ---------------------------------------------------------------------------------------------
// Lists of references

TNodeRefs::~TNodeRefs() {
  clear();
  FreeStorage();
}

void TNodeRefs::FreeStorage() noexcept {
  if (fData && !fInTree) qmjson::pool::Free(fData, fCapacity * sizeof(TXMLNodeRef));
  fData = nullptr;
  fCapacity = 0;
  fInTree = false;
}

void TNodeRefs::Grow(size_t need) {
  if (need <= fCapacity) return;
  if (need > UINT32_MAX / sizeof(TXMLNodeRef)) throw std::length_error("Too many nodes in a list.");
  size_t capacity = fCapacity ? size_t{fCapacity} * 2 : 4;
  if (capacity < need) capacity = need;
  if (capacity > UINT32_MAX / sizeof(TXMLNodeRef)) capacity = need;
  // While the parser builds the tree, a list of the tree grows in the tree's memory (the room it
  // leaves behind goes with the tree); later, in a block of its own.
  const bool inTree = fTree && fTree->Building();
  void* room = inTree ? fTree->Alloc(capacity * sizeof(TXMLNodeRef))
                      : qmjson::pool::Alloc(capacity * sizeof(TXMLNodeRef));
  auto* data = static_cast<TXMLNodeRef*>(room);
  for (size_t i = 0; i < fSize; ++i) {
    new (&data[i]) TXMLNodeRef(std::move(fData[i]));
    fData[i].~TXMLNodeRef();
  }
  FreeStorage();
  fData = data;
  fCapacity = static_cast<uint32_t>(capacity);
  fInTree = inTree;
}

void TNodeRefs::reserve(size_t count) { Grow(count); }

void TNodeRefs::insert(size_t index, TXMLNodeRef ref) {
  Grow(size_t{fSize} + 1);
  new (&fData[fSize]) TXMLNodeRef();
  for (size_t i = fSize; i > index; --i) fData[i] = std::move(fData[i - 1]);
  fData[index] = std::move(ref);
  ++fSize;
}

void TNodeRefs::erase(size_t index) noexcept {
  // The list is whole again before the member goes: letting it go may come back to this list.
  TXMLNodeRef gone = std::move(fData[index]);
  for (size_t i = index; i + 1 < fSize; ++i) fData[i] = std::move(fData[i + 1]);
  fData[--fSize].~TXMLNodeRef();
  DropRef(gone);
}

void TNodeRefs::clear() noexcept {
  // The same: the list holds nothing (and no storage) before the first member goes.
  TXMLNodeRef* const data = std::exchange(fData, nullptr);
  const size_t size = std::exchange(fSize, 0);
  const size_t capacity = std::exchange(fCapacity, 0);
  const bool inTree = std::exchange(fInTree, false);
  for (size_t i = 0; i < size; ++i) {
    DropRef(data[i]);
    data[i].~TXMLNodeRef();
  }
  if (data && !inTree) qmjson::pool::Free(data, capacity * sizeof(TXMLNodeRef));
}

void TNodeRefs::swap(TNodeRefs& other) noexcept {
  std::swap(fData, other.fData);
  std::swap(fSize, other.fSize);
  std::swap(fCapacity, other.fCapacity);
  std::swap(fInTree, other.fInTree);
}

}  // namespace xmldom
