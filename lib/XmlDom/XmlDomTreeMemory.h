#pragma once
// The memory behind the nodes: what a node's text and a list's members lie in (a block of the
// block store, or a parsed tree's memory), the core a document shares with its nodes, and a parsed
// tree's memory with its two kinds of counted references. The nodes themselves are in
// XmlDomNodes.h; this holds no node class, so that the rules of memory and references read apart.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDom_Dictionary.h"
#include "lib/json/JsonAlloc.h"

namespace xmldom {

class TXMLNode;
class TXMLDocument;
class TXMLCustomList;
class TXMLTreeMemory;

// A reference to a node: counted (a std::shared_ptr on the node or on the memory of the tree it
// was parsed into), or, inside a parsed tree, a link from a node to its child that counts nothing
// (a std::shared_ptr without an owner; the tree's memory keeps both). A link never leaves the
// library: whatever hands a node out makes a counted reference of it (Counted).
using TXMLNodeRef = std::shared_ptr<TXMLNode>;
inline bool IsLink(const TXMLNodeRef& ref) noexcept { return ref && ref.use_count() == 0; }
inline TXMLNodeRef LinkTo(TXMLNode* node) noexcept { return TXMLNodeRef(TXMLNodeRef(), node); }

// The tag of the constructors with which the parser makes nodes and lists in a tree's memory.
struct TInTree {};

// Nodes, their lists and the lists' storage come from the object models' block store: a parsed
// document is millions of small pieces, and the C library's allocator spends more time merging
// them on release than the parser spends reading.
template <class T>
struct TNodeAllocator {
  using value_type = T;
  TNodeAllocator() noexcept = default;
  template <class U>
  TNodeAllocator(const TNodeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 8, "the block store aligns to 8 bytes");
    return static_cast<T*>(qmjson::pool::Alloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { qmjson::pool::Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TNodeAllocator<U>&) const noexcept { return true; }
};

// The text of a character data node: its characters in a block of the block store, or, for a
// node the parser made, in its tree's memory.
class TNodeText {
 public:
  TNodeText() noexcept = default;
  explicit TNodeText(std::u16string_view text) { assign(text); }
  // Characters that lie in a tree's memory (not freed here).
  TNodeText(TInTree, TXMLTreeMemory& tree, std::u16string_view text);
  ~TNodeText() { Free(); }
  TNodeText(const TNodeText&) = delete;
  TNodeText& operator=(const TNodeText&) = delete;

  // Replaces the characters; a text in a tree's memory moves to a block of its own when the new
  // one is longer (true: the node has a part of its own now).
  bool assign(std::u16string_view text);
  const char16_t* data() const noexcept { return fData; }
  size_t size() const noexcept { return fSize; }
  bool empty() const noexcept { return fSize == 0; }
  char16_t back() const noexcept { return fData[fSize - 1]; }
  size_t find(std::u16string_view what) const noexcept { return view().find(what); }
  std::u16string_view view() const noexcept { return {fData, fSize}; }
  operator std::u16string_view() const noexcept { return view(); }

 private:
  void Free() noexcept;
  char16_t* fData = nullptr;
  uint32_t fSize = 0;
  uint32_t fCapacity = 0;
  bool fOwned = false;  // fData is a block of the block store
};

// The members of a list: references to nodes in storage of their own (the block store), or, for a
// list the parser made, in the tree's memory while the tree is being built.
class TNodeRefs {
 public:
  TNodeRefs() noexcept = default;
  ~TNodeRefs();
  TNodeRefs(const TNodeRefs&) = delete;
  TNodeRefs& operator=(const TNodeRefs&) = delete;

  size_t size() const noexcept { return fSize; }
  bool empty() const noexcept { return fSize == 0; }
  TXMLNodeRef& operator[](size_t i) noexcept { return fData[i]; }
  const TXMLNodeRef& operator[](size_t i) const noexcept { return fData[i]; }
  TXMLNodeRef& back() noexcept { return fData[fSize - 1]; }
  void push_back(TXMLNodeRef ref) {
    if (fSize < fCapacity)
      new (&fData[fSize++]) TXMLNodeRef(std::move(ref));
    else
      insert(fSize, std::move(ref));
  }
  void insert(size_t index, TXMLNodeRef ref);
  // Members go through DropRef.
  void erase(size_t index) noexcept;
  void pop_back() noexcept { erase(fSize - 1); }
  // Lets go of every member and of the storage.
  void clear() noexcept;
  void reserve(size_t count);
  void swap(TNodeRefs& other) noexcept;
  // Storage comes from this tree's memory while it is being built (the parser's lists).
  void SetTree(TXMLTreeMemory* tree) noexcept { fTree = tree; }
  // The storage is a block of its own (not in a tree's memory).
  bool OwnsStorage() const noexcept { return fData && !fInTree; }

 private:
  void Grow(size_t need);
  void FreeStorage() noexcept;
  TXMLNodeRef* fData = nullptr;
  uint32_t fSize = 0;
  uint32_t fCapacity = 0;
  TXMLTreeMemory* fTree = nullptr;
  bool fInTree = false;  // fData lies in fTree's memory
};

// What a document shares with every node it made: the string table, the white-space policy and a
// link back to the document that the document clears when it goes. The document, every node made
// by hand, every attribute list and every parsed tree's memory (for all its nodes) count on it, so
// a node that outlives its document still has its names and values.
//
// Its lock serialises what the threads that edit different nodes of one document share beyond
// their nodes: what a parsed tree notes for its release, the tree's memory once it is built, the
// look for parts of trees that nothing can reach any more, and the tree's references for callers.
// The string table is not shared so: names and values are for one thread at a time per document.
struct TXMLDocumentCore {
  TDictionary Dictionary;
  // The document, while it lives (any thread may ask while another lets it go).
  std::atomic<std::weak_ptr<TXMLDocument>> Document;
  TXMLWhiteSpaceHandling WhiteSpaceHandling = wsPreserveInTextOnly;
  bool Frozen = false;  // the shared nil element and its document cannot be changed
  // Recursive: letting go of a part of a tree can let go of parts of others of the document.
  std::recursive_mutex Lock;

  void AddRef() noexcept { fRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (fRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int32_t> fRefs{0};
};

// A counted reference to a document's core.
class TXMLDocumentCorePtr {
 public:
  TXMLDocumentCorePtr() noexcept = default;
  explicit TXMLDocumentCorePtr(TXMLDocumentCore* core) noexcept : p_(core) {
    if (p_) p_->AddRef();
  }
  TXMLDocumentCorePtr(const TXMLDocumentCorePtr& o) noexcept : TXMLDocumentCorePtr(o.p_) {}
  TXMLDocumentCorePtr(TXMLDocumentCorePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  TXMLDocumentCorePtr& operator=(TXMLDocumentCorePtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~TXMLDocumentCorePtr() {
    if (p_) p_->Release();
  }
  static TXMLDocumentCorePtr Make() { return TXMLDocumentCorePtr(new TXMLDocumentCore()); }
  TXMLDocumentCore* operator->() const noexcept { return p_; }
  TXMLDocumentCore& operator*() const noexcept { return *p_; }
  TXMLDocumentCore* get() const noexcept { return p_; }
  operator TXMLDocumentCore*() const noexcept { return p_; }

 private:
  TXMLDocumentCore* p_ = nullptr;
};

// The memory of a parsed tree (one load of a document): its elements, texts, comments, child lists,
// long texts and attribute ids, cut in order from one arena. When the last reference goes the
// memory goes at once, without a walk: only nodes and lists that an edit gave a part of their own
// (a list, a node made by hand or of another tree, a longer text) are visited first, and those
// were noted as the edit happened.
//
// References are counted on the memory as a whole, in two kinds. A caller's reference (Keep: a
// node, a list, a path's result) keeps the whole tree as it was read. A slot's reference (Own: a
// child of a node made by hand, of another tree or of the document) keeps only the memory, since
// such a slot may lie in this very tree (a node made by hand that holds a node of the tree and is
// put back into it). When no caller holds the tree any more, or when a slot lets go of one of its
// nodes, the nodes that noted parts of their own are looked at: one that no longer hangs below
// something a caller holds (a caller's node made by hand, a caller's node of a tree, the document)
// lets go of its parts, which breaks any ring of references running through it, so a document no
// one holds goes whatever its nodes hold of each other. Links between the tree's nodes count
// nothing.
class TXMLTreeMemory {
 public:
  static std::shared_ptr<TXMLTreeMemory> Make(TXMLDocumentCore& core);
  ~TXMLTreeMemory();
  TXMLTreeMemory(const TXMLTreeMemory&) = delete;
  TXMLTreeMemory& operator=(const TXMLTreeMemory&) = delete;

  // The tree memory of a node or list made in one (its address).
  static TXMLTreeMemory* Of(const void* block) noexcept {
    return static_cast<TXMLTreeMemory*>(qmjson::pool::TArena::OwnerOf(block));
  }
  // A node or list of the tree, made in its memory.
  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(sizeof(T) <= qmjson::pool::TArena::kMaxOwned);
    return ::new (Alloc(sizeof(T))) T(TInTree{}, *this, std::forward<Args>(args)...);
  }
  // Room in the tree's memory. Once the tree is built, threads that edit different nodes of it may
  // ask at the same time (an element's held text made a node).
  void* Alloc(size_t bytes) {
    if (!fBuilding) return AllocShared(bytes);
    char* p = static_cast<char*>(fMemory.Alloc(bytes));
    // Cut in order, the memory is written in order: the lines a few nodes on are asked for now.
    __builtin_prefetch(p + kAhead, 1);
    __builtin_prefetch(p + kAhead + 64, 1);
    return p;
  }
  static constexpr size_t kAhead = 1024;
  // A caller's reference to a node or list of the tree: it keeps the tree whole.
  template <class T>
  std::shared_ptr<T> Keep(T* p) {
    return std::shared_ptr<T>(CallerRef(), p);
  }
  // A slot's reference to a node of the tree: it keeps the memory.
  template <class T>
  std::shared_ptr<T> Own(T* p) const {
    return std::shared_ptr<T>(fSelf.lock(), p);
  }
  // What a caller's references count on (one object while any of them lives).
  std::shared_ptr<void> CallerRef();
  // Whether a caller holds any node or list of the tree.
  bool HeldByCaller() const { return !fCallers.load(std::memory_order_acquire).expired(); }
  // Whether `ref` (a counted reference to a node of this tree) is a slot's.
  bool IsOwnRef(const TXMLNodeRef& ref) const noexcept {
    return !ref.owner_before(fSelf) && !fSelf.owner_before(ref);
  }
  TXMLDocumentCore& Core() const noexcept { return *fCore; }
  // The parser is still building the tree: lists keep their storage in the memory.
  bool Building() const noexcept { return fBuilding; }
  void DoneBuilding() noexcept { fBuilding = false; }
  // Keeps a node or list for the visit before the memory goes (each once).
  void Note(TXMLNode* node) {
    std::lock_guard lock(fCore->Lock);
    fNotedNodes.push_back(node);
  }
  void Note(TXMLCustomList* list) {
    std::lock_guard lock(fCore->Lock);
    fNotedLists.push_back(list);
  }
  size_t Bytes() const noexcept { return fMemory.Bytes(); }

  // A slot lets go of a reference that counts on a tree (see DropRef).
  static void DropOwnRef(TXMLNodeRef& ref) noexcept;

 private:
  struct TCallers;
  explicit TXMLTreeMemory(TXMLDocumentCore& core) : fMemory(this), fCore(&core) {}
  void* AllocShared(size_t bytes);
  // The look described at the top: nodes of the tree that hang below nothing a caller holds let
  // go of their parts.
  void LetGoOfUnreachedParts() noexcept;

  qmjson::pool::TArena fMemory;  // first: it goes last
  std::weak_ptr<TXMLTreeMemory> fSelf;
  std::atomic<std::weak_ptr<TCallers>> fCallers;
  TXMLDocumentCorePtr fCore;
  std::vector<TXMLNode*> fNotedNodes;
  std::vector<TXMLCustomList*> fNotedLists;
  bool fBuilding = true;
  bool fLooking = false;    // LetGoOfUnreachedParts runs
  bool fLookAgain = false;  // and was asked again meanwhile
};

}  // namespace xmldom
