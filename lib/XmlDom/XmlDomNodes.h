#pragma once
// The node and list classes behind the interfaces of XmlDom.h. Used by the library itself and by
// code that needs to reach past the interfaces (tests of the string table, for instance). What the
// nodes lie in and how they are counted (texts, reference lists, a document's core, a parsed
// tree's memory) is in XmlDomTreeMemory.h, which this includes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/XmlDom/XmlDom.h"
#include "lib/XmlDom/XmlDomTreeMemory.h"

namespace xmldom {

class TXMLNode;
class TXMLElement;
class TXMLAttr;
class TXMLText;
class TXMLDocument;
class TXMLNodeList;
class TXMLAttrList;
template <class Unit>
class TXMLParser;
class TXMLWriteStream;
class TXMLCustomList;
class TXMLSource;

inline constexpr uint32_t kNoValueId = 0xFFFFFFFF;

template <class T>
class THandBuilt;

// A node or list of this library, counted, from the block store. A node made so knows the counted
// reference it was made with (THandBuilt; a node of a parsed tree has no use for that).
template <class T, class... Args>
std::shared_ptr<T> MakeNode(Args&&... args) {
  if constexpr (std::is_base_of_v<TXMLNode, T>) {
    auto node = std::allocate_shared<THandBuilt<T>>(TNodeAllocator<THandBuilt<T>>(), std::forward<Args>(args)...);
    node->fSelf = node;
    if constexpr (std::is_base_of_v<TXMLDocument, T>) node->Core()->Document.store(node, std::memory_order_release);
    return node;
  } else {
    return std::allocate_shared<T>(TNodeAllocator<T>(), std::forward<Args>(args)...);
  }
}

// Lets go of a reference a slot held (a child list's member, an element's only child): a slot's
// reference into a tree that outlives it may have been what kept nodes of that tree that nothing
// else reaches (see TXMLTreeMemory). Links, nodes made by hand and callers' references go as
// plain references do.
inline void DropRef(TXMLNodeRef& ref) noexcept;

// UTF-8 <-> UTF-16 at the interface.
std::u16string ToU16(std::string_view text);
std::string ToU8(std::u16string_view text);

// The node of an interface reference, or nullptr when it is not one of this library's nodes.
TXMLNode* NodeOf(const IXMLNode* node);
// The same for an argument that must be one (std::invalid_argument otherwise).
TXMLNode* RequireNode(const IXMLNodePtr& node);

// What an operation that the model does not offer, or a value set on a node that takes none, throws.
[[noreturn]] void NotSupported(const char* operation);
[[noreturn]] void NoValueAllowed(TNodeType type);

// Whether a processing instruction's target makes it an XML declaration ("xml" in any case).
bool IsXmlDeclarationTarget(std::u16string_view target);

// The code page that an XML declaration (target "xml" in any case, data holding encoding="name"
// or encoding='name') names; 0 when it names none or one that is not known.
uint16_t DeclaredCodePage(std::u16string_view target, std::u16string_view data);


// ---------------------------------------------------------------------------------------------
// Lists

class TXMLCustomList : public virtual IXMLCustomList {
 public:
  TXMLCustomList() = default;
  // A list made in a tree's memory (the parser's child lists).
  TXMLCustomList(TInTree, TXMLTreeMemory& tree) : fInTree(true) { FList.SetTree(&tree); }
  int Length() const override { return static_cast<int>(Members().size()); }
  IXMLNodePtr Item(int index) const override;
  IXMLNodePtr Get(int index) const override { return Item(index); }
  int Add(const IXMLNodePtr& node) override;
  int IndexOf(const IXMLNodePtr& node) const override;
  void Insert(int index, const IXMLNodePtr& node) override;
  int Remove(const IXMLNodePtr& node) override;
  void Delete(int index) override;
  void Clear() override;
  IXMLNodePtr FindNode(std::string_view nodeName) const override;

  int IndexOfNode(const TXMLNode* node) const;
  // The member at an index: a link of a parsed tree as it is (see TXMLNodeRef).
  const TXMLNodeRef& At(size_t index) const { return Members()[index]; }
  TXMLNodeRef& RefAt(size_t index) { return Members()[index]; }
  size_t Count() const { return Members().size(); }
  // Adds a counted reference as the list holds its members (a link in a parsed tree's child list).
  void Append(const TXMLNodeRef& node) {
    TXMLNodeRef slot = Slot(node);
    Members().push_back(std::move(slot));
    NoteGrown();
  }
  void Reserve(size_t count) {
    FList.reserve(count);
    NoteGrown();
  }
  void InsertAt(size_t index, const TXMLNodeRef& node) {
    TXMLNodeRef slot = Slot(node);
    Members().insert(index, std::move(slot));
    NoteGrown();
  }
  void EraseAt(size_t index) { Members().erase(index); }
  bool InTree() const { return fInTree; }
  // The parser's way: a link to a node of the tree that the list's owner lies in.
  void AppendLink(TXMLNode* node) {
    FList.push_back(LinkTo(node));
    NoteGrown();
  }

 protected:
  // The reference a slot of the list holds to a node, from a counted one: a caller's reference in
  // a plain list.
  virtual TXMLNodeRef Slot(const TXMLNodeRef& counted);
  // A list in a tree's memory that got storage or a counted member of its own is noted.
  void NoteOwnParts();
  void NoteGrown() {
    if (fInTree && FList.OwnsStorage()) NoteOwnParts();
  }
  // Called for a member that a list operation takes out.
  virtual void Released(TXMLNode*) {}
  // Makes the members that the list holds in another form (an attribute list as the parser read
  // it) into nodes; only called while fUnmade is set.
  virtual void MakeMembers() const {}
  // The member nodes, made first when needed. Every use of FList goes through here.
  TNodeRefs& Members() const {
    if (fUnmade) MakeMembers();
    return FList;
  }

  mutable TNodeRefs FList;
  mutable bool fUnmade = false;
  bool fInTree = false;  // made in a tree's memory
  bool fNoted = false;
};

class TXMLNodeList final : public TXMLCustomList,
                           public virtual IXMLNodeList,
                           public std::enable_shared_from_this<TXMLNodeList> {
 public:
  // `owner` is the node whose child list this is (its members' parent), nil for a plain list.
  explicit TXMLNodeList(TXMLNode* owner = nullptr);
  // The child list of a node of a tree, made by the parser in the tree's memory.
  TXMLNodeList(TInTree, TXMLTreeMemory& tree, TXMLNode* owner);
  IXMLNodePtr AddNode(const IXMLNodePtr& arg) override;
  void Reset() override { FItemNo = 0; }
  IXMLNodePtr NextNode() override;
  TXMLNodeListEnumerator GetEnumerator() override;

  TXMLNode* Owner() const { return fOwner; }
  // The owner goes while others hold the list: the list keeps its members, which lose their
  // parent, as a plain list does (nodes of trees by callers' references).
  void Orphan() noexcept;
  // For the child list of a node of a tree that nothing a caller holds reaches: lets go of the
  // members it counts (links stay).
  void LetGoOfCountedMembers() noexcept;
  // A counted reference to the list for a caller: one that also keeps the tree whose nodes the
  // list holds by links.
  std::shared_ptr<TXMLNodeList> Counted();

 protected:
  TXMLNodeRef Slot(const TXMLNodeRef& counted) override;
  void Released(TXMLNode* node) override;

 private:
  TXMLNode* fOwner;
  // The tree of the node whose child list this is, when that node lies in one: the list holds
  // the tree's nodes by links, so what holds the list keeps the tree.
  TXMLTreeMemory* fLinksInto = nullptr;
  int FItemNo = 0;
};

class TXMLAttrList final : public TXMLCustomList,
                           public virtual IXMLAttrList,
                           public std::enable_shared_from_this<TXMLAttrList> {
 public:
  explicit TXMLAttrList(TXMLDocumentCore* core) : fCore(core) {}
  IXMLAttrPtr GetNamedItem(std::string_view name) const override;
  IXMLAttrPtr SetNamedItem(const IXMLAttrPtr& arg) override;
  IXMLAttrPtr RemoveNamedItem(std::string_view name) override;
  std::string GetValue(std::string_view name) const override;
  void SetValue(std::string_view name, std::string_view value) override;
  TXMLAttrListEnumerator GetEnumerator() override;

  TXMLAttr* AttrAt(size_t index) const;
  // The index of the first attribute whose name has that id, -1 when none.
  int IndexOfName(uint32_t nameId) const;
  int IndexOfName(std::u16string_view name) const;
  // The value id of the attribute at that index (kNoValueId when it has none).
  uint32_t ValueIdAt(size_t index) const;

  // Attributes as the parser reads them: name and value ids, made into attribute nodes only when
  // a node of the list is asked for. Reading values and writing need no nodes.
  void AppendRead(uint32_t nameId, uint32_t valueId);
  // The value of the last attribute; the last attribute taken out (the parser's xml:space).
  void SetLastValueId(uint32_t valueId);
  void RemoveLast();
  bool HoldsRead() const { return fUnmade; }
  struct TReadAttr {
    uint32_t nameId;
    uint32_t valueId;
  };
  const std::vector<TReadAttr, TNodeAllocator<TReadAttr>>& ReadAttrs() const { return fRead; }

 private:
  void MakeMembers() const override;

  TXMLDocumentCorePtr fCore;
  mutable std::vector<TReadAttr, TNodeAllocator<TReadAttr>> fRead;
};

// ---------------------------------------------------------------------------------------------
// Nodes

class TXMLNode : public virtual IXMLNode {
 public:
  // A node made by hand (MakeNode): counts on its document's core.
  TXMLNode(TXMLDocumentCore* core, TNodeType type) : fCore(core), FNodeType(type) { core->AddRef(); }
  // A node the parser makes in a tree's memory (TXMLTreeMemory::New), which counts on the core.
  TXMLNode(TInTree, TXMLTreeMemory& tree, TNodeType type)
      : fCore(&tree.Core()), FNodeType(type), fHome(kInTree) {}
  ~TXMLNode() override;
  TXMLNode(const TXMLNode&) = delete;
  TXMLNode& operator=(const TXMLNode&) = delete;

  IXMLAttrListPtr Attributes() override;
  IXMLNodeListPtr ChildNodes() override;
  IXMLNodePtr FirstChild() const override;
  IXMLNodePtr LastChild() const override;
  IXMLNodePtr NextSibling() const override;
  IXMLNodePtr PreviousSibling() const override;
  std::string NodeName() const override { return ToU8(NodeNameView()); }
  TNodeType NodeType() const override { return FNodeType; }
  std::string NodeValue() const override { return ToU8(NodeValueW()); }
  void SetNodeValue(std::string_view value) override { SetNodeValueW(ToU16(value)); }
  IXMLDocumentPtr OwnerDocument() const override;
  IXMLNodePtr ParentNode() const override;

  IXMLNodePtr InsertBefore(const IXMLNodePtr& newChild, const IXMLNodePtr& refChild) override;
  IXMLNodePtr ReplaceChild(const IXMLNodePtr& newChild, const IXMLNodePtr& oldChild) override;
  IXMLNodePtr RemoveChild(const IXMLNodePtr& oldChild) override;
  IXMLNodePtr AppendChild(const IXMLNodePtr& newChild) override;
  IXMLElementPtr AddChild(std::string_view tagName) override;
  IXMLTextPtr AddText(std::string_view text) override;
  IXMLElementPtr InsertChild(std::string_view tagName, const IXMLNodePtr& beforeChild) override;
  void RemoveChildren(std::string_view tagName) override;
  bool HasChildNodes() const override { return ChildCount() > 0; }
  IXMLNodePtr CloneNode(bool deep) const override;

  std::string Text() const override { return ToU8(TextW()); }
  void SetText(std::string_view value) override { SetTextW(ToU16(value)); }

  void WriteToStream(IUnicodeWriteStream& outputStream) const override;

  IXMLNodePtr SelectSingleNode(std::string_view pattern) override;
  IXMLElementPtr FindNode(std::string_view pattern) override { return SelectSingleElement(pattern); }
  IXMLElementPtr SelectSingleElement(std::string_view pattern) override;
  IXMLElementPtr SelectSingleElementNil(std::string_view pattern) override;
  IXMLElementPtr SelectSingleElementCreate(std::string_view tagName) override;
  IXMLNodeListPtr SelectNodes(std::string_view pattern) override;

  std::string GetXML() const override { return GetXMLFormatted_UTF8(ofNone); }
  std::string GetXMLFormatted(TOutputFormat outputFormat) const override {
    return GetXMLFormatted_UTF8(outputFormat);
  }
  std::string GetXML_UTF8() const override { return GetXMLFormatted_UTF8(ofNone); }
  std::string GetXMLFormatted_UTF8(TOutputFormat outputFormat) const override;
  std::u16string GetXML_Unicode() const override { return GetXMLFormatted_Unicode(ofNone); }
  std::u16string GetXMLFormatted_Unicode(TOutputFormat outputFormat) const override;

  std::string GetAttribute(std::string_view name) const override;
  std::string GetAttributeDef(std::string_view name, std::string_view defValue) const override;
  IXMLNodePtr SetAttribute(std::string_view name, std::string_view value) override;
  IXMLNodePtr RemoveAttribute(std::string_view name) override;
  IXMLAttrPtr GetAttributeNode(std::string_view name) const override;
  IXMLAttrPtr SetAttributeNode(const IXMLAttrPtr& newAttr) override;
  IXMLAttrPtr RemoveAttributeNode(const IXMLAttrPtr& oldAttr) override;
  bool HasAttribute(std::string_view name) const override;
  bool IsTextElement() const override;
  bool IsNodeElement() const override { return FNodeType == TNodeType::ELEMENT; }

  // ---- inside the library ----
  // The name as UTF-16; the view stays valid while the node lives.
  virtual std::u16string_view NodeNameView() const = 0;
  virtual std::u16string NodeValueW() const;
  virtual void SetNodeValueW(std::u16string_view value);
  virtual std::u16string TextW() const;
  virtual void SetTextW(std::u16string_view value);
  virtual void SetParentNode(TXMLNode* parent) { SetParentLink(parent); }
  // Writes the node's syntax.
  virtual void Write(IUnicodeWriteStream& out) const;
  // The same through the library's own write stream, whose calls need no dispatch by address.
  virtual void WriteXml(TXMLWriteStream& out) const;
  // A copy of the node made by `core` (its own document's, or a new document's for a document).
  virtual TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const;

  // The parent link: written by the thread that edits the parent, read also by a look of the
  // tree's release on another thread (TXMLTreeMemory), so a word of its own.
  TXMLNode* Parent() const { return FParentNode.load(std::memory_order_relaxed); }
  void SetParentLink(TXMLNode* parent) { FParentNode.store(parent, std::memory_order_relaxed); }
  // Clears the parent link when it names `parent`.
  void UnlinkFrom(const TXMLNode* parent) {
    if (Parent() == parent) SetParentLink(nullptr);
  }
  TXMLDocumentCore* Core() const { return fCore; }
  // The node's document, nil when it is gone.
  std::shared_ptr<TXMLDocument> Document() const { return fCore->Document.load(std::memory_order_acquire).lock(); }
  // The node lies in a parsed tree's memory.
  bool InTree() const { return (fHome & kInTree) != 0; }
  TXMLTreeMemory* Tree() const { return InTree() ? TXMLTreeMemory::Of(this) : nullptr; }
  // A caller's counted reference to the node (for a node of a tree, one that keeps the tree
  // whole), also what a plain list holds.
  TXMLNodeRef Self() const;
  // The reference a node made by hand was made with (MakeNode), as a counted one.
  virtual TXMLNodeRef HandBuiltSelf() const { throw std::bad_weak_ptr(); }
  // The same for a reference the library holds, which may be a link or a slot's.
  static TXMLNodeRef Counted(const TXMLNodeRef& ref) { return ref && ref->InTree() ? ref->Self() : ref; }
  // The reference a child slot of this node (its child list, an element's sole child) holds to a
  // node, from a counted one: a link when both lie in one tree, a slot's reference (see
  // TXMLTreeMemory) to a node of another tree.
  TXMLNodeRef SlotFor(const TXMLNodeRef& counted);
  // For a node of a tree that nothing a caller holds reaches any more: lets go of what it holds
  // counted (children made by hand or of other trees, its attribute list); links stay.
  void LetGoOfCountedParts() noexcept;
  // A node of a tree got a part of its own (a block, a list, a counted reference) that the tree
  // lets go of before its memory goes.
  void NoteOwnParts();
  // The child list, made first when an element holds its only child without one; nullptr when
  // there are no children.
  TXMLNodeList* ChildList() const;
  // The attribute list, made first from the attributes an element holds as read; nullptr when
  // there are none.
  TXMLAttrList* AttrList() const;
  TXMLNodeList& EnsureChildList();
  TXMLAttrList& EnsureAttrList();
  size_t ChildCount() const;
  TXMLNode* ChildAt(size_t index) const { return ChildRefAt(index).get(); }
  const TXMLNodeRef& ChildRefAt(size_t index) const;
  // The kind of a child, without making the node of a text an element holds.
  TNodeType ChildTypeAt(size_t index) const;

  // Appends a child that has no parent (the parser's way; no checks).
  void AppendNewChild(const TXMLNodeRef& child);
  // The same for a child that the parser made in this node's tree.
  void AppendParsedChild(TXMLNode* child);
  // Takes a child out of the child list by index; it loses its parent link.
  TXMLNodeRef DetachChildAt(size_t index);
  // Releases all children; they lose their parent link.
  void ReleaseChildren();
  // The attribute value of a name, nullptr when there is none.
  const std::u16string* FindAttributeValue(std::u16string_view name) const;

 protected:
  void CheckWritable() const;
  void CopyAttributesTo(TXMLNode& clone, TXMLDocumentCore* core) const;
  void CloneChildrenTo(TXMLNode& clone, TXMLDocumentCore* core) const;
  template <class Out>
  void WriteChildren(Out& out) const;
  template <class Out>
  void WriteSyntax(Out& out) const;
  // Checks that `child` may become a child of this node; returns its node.
  TXMLNode* CheckNewChild(const IXMLNodePtr& child) const;

  static constexpr uint8_t kInTree = 1;  // made by the parser in a tree's memory
  static constexpr uint8_t kNoted = 2;   // its tree visits it before the memory goes

  TXMLDocumentCore* fCore;  // counted by the node when it was made by hand, else by its tree
  std::atomic<TXMLNode*> FParentNode{nullptr};
  std::shared_ptr<TXMLAttrList> FAttributes;
  // A list of the parser's is in the node's tree and held by a link.
  std::shared_ptr<TXMLNodeList> FChildNodes;
  uint32_t FNodeValueId = kNoValueId;
  TNodeType FNodeType;
  uint8_t fHome = 0;

  template <class>
  friend class TXMLParser;
};

class TXMLElement : public TXMLNode, public virtual IXMLElement {
 public:
  TXMLElement(TXMLDocumentCore* core, uint32_t tagNameId) : TXMLNode(core, TNodeType::ELEMENT), FTagNameId(tagNameId) {}
  TXMLElement(TInTree, TXMLTreeMemory& tree, uint32_t tagNameId)
      : TXMLNode(TInTree{}, tree, TNodeType::ELEMENT), FTagNameId(tagNameId) {}

  std::string TagName() const override { return ToU8(NodeNameView()); }
  IXMLNodeListPtr GetElementsByTagName(std::string_view name) override;
  void Normalize() override;
  bool PreserveWhiteSpace() const override { return FPreserveWhiteSpace; }
  void SetPreserveWhiteSpace(bool value) override;

  std::u16string_view NodeNameView() const override { return fCore->Dictionary.View(FTagNameId); }
  void SetNodeValueW(std::u16string_view value) override;
  void SetTextW(std::u16string_view value) override;
  void SetParentNode(TXMLNode* parent) override;
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;

  uint32_t TagNameId() const { return FTagNameId; }
  // Appends every descendant element of that name, in document order.
  void CollectElementsByTagName(std::u16string_view name, TXMLNodeList& result) const;

  // Attributes as the parser reads them: name and value ids kept by the element itself until its
  // attribute list is asked for. Most elements of a document are never asked, and the list with
  // its nodes is several times the size of the ids. Once the list exists these go to the list.
  using TReadAttr = TXMLAttrList::TReadAttr;
  bool HoldsReadAttrs() const { return fReadCount != 0; }
  const TReadAttr* ReadAttrsBegin() const { return ReadAttrs(); }
  const TReadAttr* ReadAttrsEnd() const { return ReadAttrs() + fReadCount; }
  void AppendReadAttr(uint32_t nameId, uint32_t valueId) {
    // The element's own room serves the first attributes without a call.
    if (!FAttributes && !fReadCapacityLog && fReadCount < kInlineAttrs) {
      fInlineAttrs[fReadCount++] = {nameId, valueId};
      return;
    }
    AppendReadAttrSlow(nameId, valueId);
  }
  // The value of the last attribute read; the last one taken out again (the parser's xml:space).
  void SetLastReadValueId(uint32_t valueId);
  void RemoveLastReadAttr();
  // The value id of the first attribute held as read whose name has that id; false when none.
  bool FindReadValueId(uint32_t nameId, uint32_t& valueId) const;
  // Hands the attributes held as read to the element's new attribute list.
  void MoveReadAttrsTo(TXMLAttrList& list);

  // The parser's text of an element that has no child yet, held as characters: the element's
  // only child until a node of its children is asked for, when the text becomes a text node. A
  // document's elements mostly hold one short text, and its node is many times the characters.
  // False when the element has a child already (the caller appends a node).
  bool HoldText(std::u16string_view text);
  bool HoldsText() const { return fHeldTextLength != 0; }
  std::u16string_view HeldText() const { return {HeldTextData(), fHeldTextLength}; }
  ~TXMLElement() override;

 private:
  void AppendReadAttrSlow(uint32_t nameId, uint32_t valueId);
  void* AllocPart(size_t bytes);
  void FreePart(void* block, size_t bytes) noexcept;
  void ReleaseReadAttrs() noexcept;
  void ReleaseHeldText() noexcept;
  // The held text becomes the text node in fSoleChild.
  void MakeHeldTextNode();
  uint32_t ReadCapacity() const { return fReadCapacityLog ? uint32_t{1} << fReadCapacityLog : kInlineAttrs; }
  TReadAttr* ReadAttrs() { return fReadCapacityLog ? fGrownAttrs : fInlineAttrs; }
  const TReadAttr* ReadAttrs() const { return fReadCapacityLog ? fGrownAttrs : fInlineAttrs; }
  const char16_t* HeldTextData() const { return fHeldTextLength <= kInlineText ? fInlineText : fLongText; }

  // The element's child while it has exactly one and no child list was asked for: most elements
  // of a document hold one text, and a list of one is several times the size of the reference.
  // Every change of the children but appending the first makes the list.
  TXMLNodeRef fSoleChild;

  uint32_t FTagNameId;
  uint32_t fReadCount = 0;
  uint32_t fHeldTextLength = 0;
  uint8_t fReadCapacityLog = 0;  // room for 2^n attributes in fGrownAttrs; 0: fInlineAttrs
  bool FPreserveWhiteSpace = false;

  // The element's own room for a few attributes held as read and a short held text: an element
  // mostly has both, and two blocks more per element cost more to take, to give back and to
  // reach than the bytes here. Each room shares its bytes with the pointer to the block that
  // replaces it when it is too small: the element then fills three cache lines with its count
  // instead of touching a fourth and a fifth, and parsing writes each element's memory fresh.
  static constexpr uint32_t kInlineAttrs = 3;
  static constexpr size_t kInlineText = 12;
  union {
    TReadAttr fInlineAttrs[kInlineAttrs];
    TReadAttr* fGrownAttrs;  // from the block store, while fReadCapacityLog is set
  };
  union {
    char16_t fInlineText[kInlineText];
    char16_t* fLongText;  // from the block store, while fHeldTextLength is above kInlineText
  };

  template <class>
  friend class TXMLParser;
  friend class TXMLNode;
};

inline void TXMLNode::AppendParsedChild(TXMLNode* child) {
  auto* element = FNodeType == TNodeType::ELEMENT ? static_cast<TXMLElement*>(this) : nullptr;
  if (FChildNodes)
    FChildNodes->AppendLink(child);
  else if (element && !element->fSoleChild && !element->fHeldTextLength)
    element->fSoleChild = LinkTo(child);
  else
    EnsureChildList().AppendLink(child);
  // As SetParentNode: an element takes over its parent element's white-space flag.
  child->SetParentLink(this);
  if (element && child->FNodeType == TNodeType::ELEMENT)
    static_cast<TXMLElement*>(child)->FPreserveWhiteSpace = element->FPreserveWhiteSpace;
}

inline size_t TXMLNode::ChildCount() const {
  if (FChildNodes) return FChildNodes->Count();
  if (FNodeType != TNodeType::ELEMENT) return 0;
  const auto* element = static_cast<const TXMLElement*>(this);
  return element->fSoleChild || element->fHeldTextLength ? 1 : 0;
}

inline const TXMLNodeRef& TXMLNode::ChildRefAt(size_t index) const {
  if (FChildNodes) return FChildNodes->At(index);
  auto* element = const_cast<TXMLElement*>(static_cast<const TXMLElement*>(this));
  if (element->fHeldTextLength) element->MakeHeldTextNode();
  return element->fSoleChild;
}

inline TNodeType TXMLNode::ChildTypeAt(size_t index) const {
  if (!FChildNodes && FNodeType == TNodeType::ELEMENT && static_cast<const TXMLElement*>(this)->fHeldTextLength)
    return TNodeType::TEXT;
  return ChildAt(index)->NodeType();
}

inline void DropRef(TXMLNodeRef& ref) noexcept {
  // A link is not followed: its node may have gone with its tree already.
  if (ref && !IsLink(ref) && ref->InTree())
    TXMLTreeMemory::DropOwnRef(ref);
  else
    ref.reset();
}

class TXMLAttr : public TXMLNode, public virtual IXMLAttr {
 public:
  TXMLAttr(TXMLDocumentCore* core, uint32_t nameId) : TXMLNode(core, TNodeType::ATTRIBUTE), FNameId(nameId) {}

  std::string Name() const override { return ToU8(NodeNameView()); }
  bool Specified() const override { return FSpecified; }
  std::string Value() const override { return ToU8(ValueView()); }
  void SetValue(std::string_view value) override { SetNodeValueW(ToU16(value)); }

  std::u16string_view NodeNameView() const override { return fCore->Dictionary.View(FNameId); }
  std::u16string NodeValueW() const override { return std::u16string(ValueView()); }
  void SetNodeValueW(std::u16string_view value) override;
  std::u16string TextW() const override { return NodeValueW(); }
  void SetTextW(std::u16string_view value) override { SetNodeValueW(value); }
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;

  uint32_t NameId() const { return FNameId; }
  std::u16string_view ValueView() const {
    return FNodeValueId == kNoValueId ? std::u16string_view() : fCore->Dictionary.View(FNodeValueId);
  }
  void SetValueId(uint32_t id) { FNodeValueId = id; }
  bool NodeValueIdIsSet() const { return FNodeValueId != kNoValueId; }
  uint32_t ValueId() const { return FNodeValueId; }

 private:
  uint32_t FNameId;
  bool FSpecified = true;
};

class TXMLProcessingInstruction : public TXMLNode, public virtual IXMLProcessingInstruction {
 public:
  TXMLProcessingInstruction(TXMLDocumentCore* core, std::u16string target, std::u16string data)
      : TXMLNode(core, TNodeType::PROCESSING_INSTRUCTION),
        FTarget(std::move(target)),
        FData(std::move(data)) {}

  std::string Data() const override { return ToU8(FData); }
  std::string Target() const override { return ToU8(FTarget); }
  void SetData(std::string_view data);

  std::u16string_view NodeNameView() const override { return FTarget; }
  std::u16string NodeValueW() const override { return {}; }
  void SetNodeValueW(std::u16string_view value) override;
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;

  const std::u16string& DataW() const { return FData; }

 private:
  std::u16string FTarget;
  std::u16string FData;

  template <class>
  friend class TXMLParser;
};

class TXMLCharacterData : public TXMLNode, public virtual IXMLCharacterData {
 public:
  TXMLCharacterData(TXMLDocumentCore* core, TNodeType type, std::u16string_view data)
      : TXMLNode(core, type), FNodeValue(data) {}
  TXMLCharacterData(TInTree, TXMLTreeMemory& tree, TNodeType type, std::u16string_view data)
      : TXMLNode(TInTree{}, tree, type), FNodeValue(TInTree{}, tree, data) {}

  std::string Data() const override { return ToU8(FNodeValue.view()); }
  int Length() const override { return static_cast<int>(FNodeValue.size()); }
  void SetData(std::string_view data) override { SetNodeValueW(ToU16(data)); }
  std::string SubstringData(int offset, int count) override;
  void AppendData(std::string_view arg) override;
  void InsertData(int offset, std::string_view arg) override;
  void DeleteData(int offset, int count) override;
  void ReplaceData(int offset, int count, std::string_view arg) override;

  std::u16string NodeValueW() const override { return std::u16string(FNodeValue.view()); }
  void SetNodeValueW(std::u16string_view value) override;
  std::u16string TextW() const override { return std::u16string(FNodeValue.view()); }
  void SetTextW(std::u16string_view value) override { SetNodeValueW(value); }

  std::u16string_view ValueRef() const { return FNodeValue.view(); }

 protected:
  void AssignValue(std::u16string_view value);
  TNodeText FNodeValue;

  template <class>
  friend class TXMLParser;
};

class TXMLText : public TXMLCharacterData, public virtual IXMLText {
 public:
  TXMLText(TXMLDocumentCore* core, std::u16string_view data, TNodeType type = TNodeType::TEXT)
      : TXMLCharacterData(core, type, data) {}
  TXMLText(TInTree, TXMLTreeMemory& tree, std::u16string_view data, TNodeType type = TNodeType::TEXT)
      : TXMLCharacterData(TInTree{}, tree, type, data) {}
  IXMLTextPtr SplitText(int offset) override;
  std::u16string_view NodeNameView() const override { return u"#text"; }
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;
};

class TXMLComment : public TXMLCharacterData, public virtual IXMLComment {
 public:
  TXMLComment(TXMLDocumentCore* core, std::u16string_view data) : TXMLCharacterData(core, TNodeType::COMMENT, data) {}
  TXMLComment(TInTree, TXMLTreeMemory& tree, std::u16string_view data)
      : TXMLCharacterData(TInTree{}, tree, TNodeType::COMMENT, data) {}
  std::u16string_view NodeNameView() const override { return u"#comment"; }
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;
};

class TXMLCDATASection : public TXMLText, public virtual IXMLCDATASection {
 public:
  TXMLCDATASection(TXMLDocumentCore* core, std::u16string_view data)
      : TXMLText(core, data, TNodeType::CDATA_SECTION) {}
  TXMLCDATASection(TInTree, TXMLTreeMemory& tree, std::u16string_view data)
      : TXMLText(TInTree{}, tree, data, TNodeType::CDATA_SECTION) {}
  std::u16string_view NodeNameView() const override { return u"#cdata-section"; }
  // A value holding "]]>" is refused (XML code 50) and the old value kept.
  void SetNodeValueW(std::u16string_view value) override;
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;
};

class TXMLDocumentType : public TXMLText, public virtual IXMLDocumentType {
 public:
  TXMLDocumentType(TXMLDocumentCore* core, std::u16string_view data)
      : TXMLText(core, data, TNodeType::DOCUMENT_TYPE) {}
  std::u16string_view NodeNameView() const override { return u"#doctype"; }
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;
};

class TXMLDocumentFragment : public TXMLNode, public virtual IXMLDocumentFragment {
 public:
  explicit TXMLDocumentFragment(TXMLDocumentCore* core) : TXMLNode(core, TNodeType::DOCUMENT_FRAGMENT) {}
  std::u16string_view NodeNameView() const override { return u"#document-fragment"; }
  void SetNodeValueW(std::u16string_view value) override;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;
};

// A node made by hand (MakeNode): the node and the reference it was made with.
template <class T>
class THandBuilt final : public T {
 public:
  using T::T;
  TXMLNodeRef HandBuiltSelf() const override { return TXMLNodeRef(fSelf); }

  std::weak_ptr<TXMLNode> fSelf;
};

class TXMLParseError final : public IXMLParseError {
 public:
  int ErrorCode() const override { return FErrorCode; }
  int FilePos() const override { return FFilePos; }
  int Line() const override { return FLine; }
  int LinePos() const override { return FLinePos; }
  std::string Reason() const override { return FReason; }
  std::string SrcText() const override { return FSrcText; }
  std::string URL() const override { return FURL; }

 private:
  int FErrorCode = 0, FFilePos = 0, FLine = 0, FLinePos = 0;
  std::string FReason, FSrcText, FURL;

  friend class TXMLDocument;
};

class TXMLDocument : public TXMLNode, public virtual IXMLDocument {
 public:
  // Use CreateEmptyXmlDocument; a document lives in a std::shared_ptr.
  TXMLDocument();
  ~TXMLDocument() override;

  IXMLDocumentTypePtr DocType() const override { return FDocType; }
  IXMLElementPtr DocumentElement() const override;
  void SetDocumentElement(const IXMLElementPtr& element) override;
  IXMLAttrPtr CreateAttribute(std::string_view name) override;
  IXMLCDATASectionPtr CreateCDATASection(std::string_view data) override;
  IXMLCommentPtr CreateComment(std::string_view data) override;
  IXMLDocumentTypePtr CreateDocType(std::string_view data) override;
  IXMLDocumentFragmentPtr CreateDocumentFragment() override;
  IXMLElementPtr CreateElement(std::string_view tagName) override;
  IXMLEntityReferencePtr CreateEntityReference(std::string_view name) override;
  IXMLProcessingInstructionPtr CreateProcessingInstruction(std::string_view target,
                                                           std::string_view data) override;
  IXMLTextPtr CreateTextNode(std::string_view data) override;
  IXMLNodeListPtr GetElementsByTagName(std::string_view tagName) override;

  bool Load(const std::string& fileName) override;
  bool LoadFromFile(const std::string& fileName) override { return Load(fileName); }
  bool LoadFromStream(std::istream& stream) override { return LoadFromStream(stream, 0); }
  bool LoadFromStream(std::istream& stream, uint16_t forceEncoding) override;
  bool LoadXML(std::u16string_view xml) override;
  bool LoadXML_UTF8(std::string_view xml) override;
  void Save(const std::string& fileName, TOutputFormat outputFormat) override;
  void SaveToFile(const std::string& fileName, TOutputFormat outputFormat) override {
    Save(fileName, outputFormat);
  }
  void SaveToStream(std::ostream& outputStream, TOutputFormat outputFormat) override;

  IXMLParseErrorPtr ParseError() const override { return FParseError; }
  TXMLWhiteSpaceHandling WhiteSpaceHandling() const override { return fCore->WhiteSpaceHandling; }
  void SetWhiteSpaceHandling(TXMLWhiteSpaceHandling value) override;

  std::u16string_view NodeNameView() const override { return u"#document"; }
  void SetNodeValueW(std::u16string_view value) override;
  std::u16string TextW() const override;
  void Write(IUnicodeWriteStream& out) const override;
  void WriteXml(TXMLWriteStream& out) const override;
  template <class Out>
  void WriteSyntax(Out& out) const;
  TXMLNodeRef CloneInto(TXMLDocumentCore* core, bool deep) const override;

  // Factories of nodes made by hand; the nodes belong to `core`'s document.
  static std::shared_ptr<TXMLElement> NewElement(TXMLDocumentCore* core, std::u16string_view name);
  static std::shared_ptr<TXMLAttr> NewAttribute(TXMLDocumentCore* core, std::u16string_view name);
  static std::shared_ptr<TXMLText> NewText(TXMLDocumentCore* core, std::u16string_view data);

  void SetDocTypeNode(std::shared_ptr<TXMLDocumentType> docType) { FDocType = std::move(docType); }
  // The shared document whose element is the "nil" element.
  static const std::shared_ptr<TXMLDocument>& NilDocument();

 private:
  bool LoadFromSource(TXMLSource& source, uint16_t forceEncoding);

  std::shared_ptr<TXMLDocumentType> FDocType;
  std::shared_ptr<TXMLParseError> FParseError;
  std::string FURL;
  uint16_t FTextStreamForceEncoding = 0;
  // The elements open while the parser reads, innermost last; their parents hold them.
  std::vector<TXMLElement*> UnclosedElementList;

  friend void ParseInto(TXMLDocument& document, TXMLSource& source, std::u16string& previous);

  template <class>
  friend class TXMLParser;
};

}  // namespace xmldom
