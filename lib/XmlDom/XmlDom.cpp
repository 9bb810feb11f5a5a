#include "lib/XmlDom/XmlDom.h"

#include <algorithm>
#include <sstream>

#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDomStreams.h"
#include "lib/XmlDom/XmlDomXPath.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"
#include "platform/CodePage.h"

namespace xmldom {
namespace {

[[noreturn]] void NotSupported(const char* operation) {
  throw std::runtime_error(std::string("NYI - ") + operation);
}

[[noreturn]] void NoValueAllowed(TNodeType type) {
  throw EXMLException::CreateParseError(7, {NodeTypeName(type)}, 89);
}

template <class T>
std::shared_ptr<T> CountedAs(const TXMLNode* node) {
  if (!node) return nullptr;
  return std::dynamic_pointer_cast<T>(node->Self());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string_view NodeTypeName(TNodeType type) {
  switch (type) {
    case TNodeType::ELEMENT: return "ELEMENT";
    case TNodeType::ATTRIBUTE: return "ATTRIBUTE";
    case TNodeType::TEXT: return "TEXT";
    case TNodeType::CDATA_SECTION: return "CDATA_SECTION";
    case TNodeType::ENTITY_REFERENCE: return "ENTITY_REFERENCE";
    case TNodeType::ENTITY_NODE: return "ENTITY_NODE";
    case TNodeType::PROCESSING_INSTRUCTION: return "PROCESSING_INSTRUCTION";
    case TNodeType::COMMENT: return "COMMENT";
    case TNodeType::DOCUMENT: return "DOCUMENT";
    case TNodeType::DOCUMENT_TYPE: return "DOCUMENT_TYPE";
    case TNodeType::DOCUMENT_FRAGMENT: return "DOCUMENT_FRAGMENT";
    case TNodeType::NOTATION: return "NOTATION";
  }
  return "";
}

std::u16string ToU16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      out += plat::Utf8ToUtf16(text.substr(i));
      return out;
    }
    out += static_cast<char16_t>(c);
  }
  return out;
}

std::string ToU8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0x80) {
      out += plat::Utf16ToUtf8(text.substr(i));
      return out;
    }
    out += static_cast<char>(text[i]);
  }
  return out;
}

TXMLNode* NodeOf(const IXMLNode* node) {
  return const_cast<TXMLNode*>(dynamic_cast<const TXMLNode*>(node));
}

static TXMLNode* RequireNode(const IXMLNodePtr& node) {
  TXMLNode* n = NodeOf(node.get());
  if (!n) throw std::invalid_argument("The node is nil or not a node of this library.");
  return n;
}

// ---------------------------------------------------------------------------------------------
// EXMLException

EXMLException::EXMLException(int domCode, int xmlCode, const std::string& message)
    : std::runtime_error(message), FDOMCode(domCode), FXMLCode(xmlCode) {}

EXMLException EXMLException::CreateParseError(int domCode,
                                              std::initializer_list<std::string_view> args,
                                              int xmlCode) {
  std::string_view text = ErrorText(xmlCode);
  std::string message;
  auto arg = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      if (arg != args.end()) message += *arg++;
      ++i;
    } else {
      message += text[i];
    }
  }
  return EXMLException(domCode, xmlCode, message);
}

// ---------------------------------------------------------------------------------------------
// Enumerators

bool TXMLNodeListEnumerator::MoveNext() {
  if (fIndex < fList->Length() - 1) {
    ++fIndex;
    return true;
  }
  return false;
}

IXMLNodePtr TXMLNodeListEnumerator::Current() const { return fList->Item(fIndex); }

bool TXMLAttrListEnumerator::MoveNext() {
  if (fIndex < fList->Length() - 1) {
    ++fIndex;
    return true;
  }
  return false;
}

IXMLAttrPtr TXMLAttrListEnumerator::Current() const {
  return std::dynamic_pointer_cast<IXMLAttr>(fList->Item(fIndex));
}

// ---------------------------------------------------------------------------------------------
// Lists

IXMLNodePtr TXMLCustomList::Item(int index) const {
  if (index < 0 || index >= Length())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return TXMLNode::Counted(Members()[static_cast<size_t>(index)]);
}

TXMLNodeRef TXMLCustomList::Slot(const TXMLNodeRef& counted) {
  if (fInTree) NoteOwnParts();
  return TXMLNode::Counted(counted);
}

void TXMLCustomList::NoteOwnParts() {
  if (!fInTree || fNoted) return;
  TXMLTreeMemory::Of(this)->Note(this);
  fNoted = true;
}

int TXMLCustomList::Add(const IXMLNodePtr& node) {
  TXMLNode* n = RequireNode(node);
  Append(n->Self());
  return Length() - 1;
}

int TXMLCustomList::IndexOfNode(const TXMLNode* node) const {
  const TNodeRefs& list = Members();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == node) return static_cast<int>(i);
  return -1;
}

int TXMLCustomList::IndexOf(const IXMLNodePtr& node) const { return IndexOfNode(NodeOf(node.get())); }

void TXMLCustomList::Insert(int index, const IXMLNodePtr& node) {
  if (index < 0 || index > Length())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  TXMLNode* n = RequireNode(node);
  InsertAt(static_cast<size_t>(index), n->Self());
}

int TXMLCustomList::Remove(const IXMLNodePtr& node) {
  int index = IndexOf(node);
  if (index >= 0) Delete(index);
  return index;
}

void TXMLCustomList::Delete(int index) {
  if (index < 0 || index >= Length()) return;
  TXMLNodeRef node = TXMLNode::Counted(Members()[static_cast<size_t>(index)]);
  EraseAt(static_cast<size_t>(index));
  Released(node.get());
}

void TXMLCustomList::Clear() {
  TNodeRefs members;
  members.swap(Members());
  for (size_t i = 0; i < members.size(); ++i) Released(members[i].get());
}

IXMLNodePtr TXMLCustomList::FindNode(std::string_view nodeName) const {
  std::u16string name = ToU16(nodeName);
  const TNodeRefs& members = Members();
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i]->NodeNameView() == name) return TXMLNode::Counted(members[i]);
  return nullptr;
}

IXMLNodePtr TXMLNodeList::AddNode(const IXMLNodePtr& arg) {
  Add(arg);
  return arg;
}

TXMLNodeList::TXMLNodeList(TXMLNode* owner) : fOwner(owner), fLinksInto(owner ? owner->Tree() : nullptr) {}

TXMLNodeList::TXMLNodeList(TInTree, TXMLTreeMemory& tree, TXMLNode* owner)
    : TXMLCustomList(TInTree{}, tree), fOwner(owner), fLinksInto(&tree) {}

TXMLNodeRef TXMLNodeList::Slot(const TXMLNodeRef& ref) {
  TXMLNodeRef slot = fOwner ? fOwner->SlotFor(ref) : TXMLNode::Counted(ref);
  if (!IsLink(slot)) NoteOwnParts();
  return slot;
}

std::shared_ptr<TXMLNodeList> TXMLNodeList::Counted() {
  if (fInTree) return TXMLTreeMemory::Of(this)->Keep(this);
  if (!fLinksInto) return shared_from_this();
  // The list and the tree together.
  auto both = std::make_shared<std::pair<std::shared_ptr<TXMLNodeList>, std::shared_ptr<void>>>(
      shared_from_this(), fLinksInto->CallerRef());
  return std::shared_ptr<TXMLNodeList>(both, this);
}

void TXMLNodeList::Orphan() noexcept {
  fOwner = nullptr;
  if (fInTree) return;  // it goes with its tree, which whoever holds it keeps
  // The list's slots held nodes of trees for the owner, which kept them reached; now a caller
  // does.
  for (size_t i = 0; i < FList.size(); ++i) {
    TXMLNodeRef& member = FList[i];
    if (!member || !member->InTree() || IsLink(member)) continue;
    TXMLNodeRef slot = std::exchange(member, TXMLNode::Counted(member));
    DropRef(slot);
  }
}

void TXMLNodeList::LetGoOfCountedMembers() noexcept {
  for (size_t i = FList.size(); i-- > 0;) {
    // Letting go of one may take others out of the list meanwhile.
    if (i >= FList.size() || IsLink(FList[i])) continue;
    if (fOwner) FList[i]->UnlinkFrom(fOwner);
    FList.erase(i);
  }
}

IXMLNodePtr TXMLNodeList::NextNode() {
  if (FItemNo < 0 || FItemNo >= Length()) return nullptr;
  return TXMLNode::Counted(Members()[static_cast<size_t>(FItemNo++)]);
}

TXMLNodeListEnumerator TXMLNodeList::GetEnumerator() { return TXMLNodeListEnumerator(Counted()); }

void TXMLNodeList::Released(TXMLNode* node) {
  // A child taken out through its parent's list loses the parent link, so that the link can
  // never outlive the parent.
  if (fOwner && node->Parent() == fOwner) node->SetParentNode(nullptr);
}

TXMLAttr* TXMLAttrList::AttrAt(size_t index) const { return static_cast<TXMLAttr*>(Members()[index].get()); }

void TXMLAttrList::AppendRead(uint32_t nameId, uint32_t valueId) {
  if (!fUnmade && !FList.empty()) {
    // Nodes exist already: one more.
    std::shared_ptr<TXMLAttr> attr = MakeNode<TXMLAttr>(fCore.get(), nameId);
    attr->SetValueId(valueId);
    FList.push_back(std::move(attr));
    return;
  }
  if (fRead.empty()) fRead.reserve(4);  // elements with attributes mostly have several
  fRead.push_back({nameId, valueId});
  fUnmade = true;
}

void TXMLAttrList::MakeMembers() const {
  fUnmade = false;
  FList.reserve(FList.size() + fRead.size());
  for (const TReadAttr& a : fRead) {
    std::shared_ptr<TXMLAttr> attr = MakeNode<TXMLAttr>(fCore.get(), a.nameId);
    attr->SetValueId(a.valueId);
    FList.push_back(std::move(attr));
  }
  fRead.clear();
  fRead.shrink_to_fit();
}

void TXMLAttrList::SetLastValueId(uint32_t valueId) {
  if (fUnmade)
    fRead.back().valueId = valueId;
  else
    AttrAt(FList.size() - 1)->SetValueId(valueId);
}

void TXMLAttrList::RemoveLast() {
  if (fUnmade) {
    fRead.pop_back();
    fUnmade = !fRead.empty();
  } else {
    EraseAt(FList.size() - 1);
  }
}

uint32_t TXMLAttrList::ValueIdAt(size_t index) const {
  return fUnmade ? fRead[index].valueId : AttrAt(index)->ValueId();
}

int TXMLAttrList::IndexOfName(uint32_t nameId) const {
  if (fUnmade) {
    for (size_t i = 0; i < fRead.size(); ++i)
      if (fRead[i].nameId == nameId) return static_cast<int>(i);
    return -1;
  }
  for (size_t i = 0; i < FList.size(); ++i) {
    const TXMLNode* n = FList[i].get();
    if (n->NodeType() == TNodeType::ATTRIBUTE && static_cast<const TXMLAttr*>(n)->NameId() == nameId)
      return static_cast<int>(i);
  }
  return -1;
}

int TXMLAttrList::IndexOfName(std::u16string_view name) const {
  uint32_t id;
  if (!fCore->Dictionary.Find(name, id)) return -1;
  return IndexOfName(id);
}

IXMLAttrPtr TXMLAttrList::GetNamedItem(std::string_view name) const {
  int i = IndexOfName(ToU16(name));
  return i < 0 ? nullptr : std::dynamic_pointer_cast<IXMLAttr>(Members()[static_cast<size_t>(i)]);
}

IXMLAttrPtr TXMLAttrList::SetNamedItem(const IXMLAttrPtr& arg) {
  TXMLNode* n = RequireNode(arg);
  if (n->NodeType() != TNodeType::ATTRIBUTE || n->Core() != fCore)
    throw EXMLException::CreateParseError(4, {}, 90);
  int i = IndexOfName(n->NodeNameView());
  TNodeRefs& list = Members();
  if (i < 0) {
    list.push_back(n->Self());
    return nullptr;
  }
  TXMLNodeRef old = list[static_cast<size_t>(i)];
  list[static_cast<size_t>(i)] = n->Self();
  return std::dynamic_pointer_cast<IXMLAttr>(old);
}

IXMLAttrPtr TXMLAttrList::RemoveNamedItem(std::string_view name) {
  int i = IndexOfName(ToU16(name));
  if (i < 0) return nullptr;
  TXMLNodeRef old = Members()[static_cast<size_t>(i)];
  EraseAt(static_cast<size_t>(i));
  return std::dynamic_pointer_cast<IXMLAttr>(old);
}

std::string TXMLAttrList::GetValue(std::string_view name) const {
  int i = IndexOfName(ToU16(name));
  if (i < 0) return std::string();
  const uint32_t valueId = ValueIdAt(static_cast<size_t>(i));
  return valueId == kNoValueId ? std::string() : ToU8(fCore->Dictionary.Get(valueId));
}

void TXMLAttrList::SetValue(std::string_view name, std::string_view value) {
  if (fCore->Frozen) throw EXMLException(7, 0, "The nil element cannot be changed.");
  std::u16string name16 = ToU16(name);
  uint32_t valueId = fCore->Dictionary.Add(ToU16(value));
  int i = IndexOfName(name16);
  if (i >= 0) {
    AttrAt(static_cast<size_t>(i))->SetValueId(valueId);
    return;
  }
  std::shared_ptr<TXMLAttr> attr = TXMLDocument::NewAttribute(fCore.get(), name16);
  attr->SetValueId(valueId);
  Members().push_back(std::move(attr));
}

TXMLAttrListEnumerator TXMLAttrList::GetEnumerator() {
  return TXMLAttrListEnumerator(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// TXMLNode

TXMLNodeRef TXMLNode::Self() const {
  if (InTree()) return TXMLTreeMemory::Of(this)->Keep(const_cast<TXMLNode*>(this));
  return HandBuiltSelf();
}

TXMLNodeRef TXMLNode::SlotFor(const TXMLNodeRef& ref) {
  TXMLNode* node = ref.get();
  if (node->InTree()) {
    TXMLTreeMemory* tree = TXMLTreeMemory::Of(node);
    if (InTree() && tree == TXMLTreeMemory::Of(this)) return LinkTo(node);
    NoteOwnParts();  // a counted reference, which a tree lets go of
    return !IsLink(ref) && tree->IsOwnRef(ref) ? ref : tree->Own(node);
  }
  NoteOwnParts();
  return ref;  // a node made by hand: the reference it was made with
}

void TXMLNode::NoteOwnParts() {
  if ((fHome & (kInTree | kNoted)) != kInTree) return;
  TXMLTreeMemory::Of(this)->Note(this);
  fHome |= kNoted;
}

void TXMLNode::LetGoOfCountedParts() noexcept {
  if (FNodeType == TNodeType::ELEMENT) {
    TXMLNodeRef& sole = static_cast<TXMLElement*>(this)->fSoleChild;
    if (sole && !IsLink(sole)) {
      sole->UnlinkFrom(this);
      DropRef(sole);
    }
  }
  if (FChildNodes) FChildNodes->LetGoOfCountedMembers();
  FAttributes.reset();
}

TXMLNode::~TXMLNode() {
  if (FChildNodes) {
    // When nobody else holds the child list, each child is released in the walk that unlinks it,
    // while its lines are at hand; otherwise the list keeps its members and they only lose their
    // parent. (A parsed tree's own list goes with the tree.)
    const bool release = FChildNodes.use_count() == 1;
    const size_t count = FChildNodes->Count();
    // Releasing a child mostly takes a few tens of nanoseconds: asked for four places on, its
    // lines came too late.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < count; ++i) {
      // Each child is read whole (its count, links and held parts): a parsed document's nodes are
      // cold by now, so the lines of a child some places on are asked for while this one goes.
      if (i + kAhead < count) {
        const char* ahead = reinterpret_cast<const char*>(FChildNodes->At(i + kAhead).get());
        for (int line = -1; line < 3; ++line) __builtin_prefetch(ahead + 64 * line, 1);
      }
      TXMLNodeRef& child = FChildNodes->RefAt(i);
      // A child linked within a tree goes with the tree, whose memory is going now (a node of a
      // tree goes with its tree alone): it may have gone already.
      if (IsLink(child)) continue;
      child->UnlinkFrom(this);
      if (release) DropRef(child);
    }
    if (!release) FChildNodes->Orphan();
  }
  // A node of a tree leaves the core to its tree's memory.
  if (!InTree()) fCore->Release();
}

void TXMLNode::CheckWritable() const {
  if (fCore->Frozen) throw EXMLException(7, 0, "The nil element cannot be changed.");
}

TXMLNodeList& TXMLNode::EnsureChildList() {
  if (!FChildNodes) {
    TXMLElement* element = FNodeType == TNodeType::ELEMENT ? static_cast<TXMLElement*>(this) : nullptr;
    if (element && element->fHeldTextLength) element->MakeHeldTextNode();
    TXMLTreeMemory* tree = Tree();
    if (tree && tree->Building()) {
      // The parser's list, in the tree's memory and held by a link.
      FChildNodes = std::shared_ptr<TXMLNodeList>(std::shared_ptr<TXMLNodeList>(), tree->New<TXMLNodeList>(this));
    } else {
      NoteOwnParts();  // a list of its own, which the tree lets go of
      FChildNodes = MakeNode<TXMLNodeList>(this);
    }
    // A list is made for a second child, and a node with two mostly has more: room for a few at
    // once spares the first steps of growing one by one.
    FChildNodes->Reserve(4);
    if (element && element->fSoleChild) {
      const TXMLNodeRef sole = std::move(element->fSoleChild);
      FChildNodes->Append(sole);
    }
  }
  return *FChildNodes;
}

TXMLNodeList* TXMLNode::ChildList() const {
  if (!FChildNodes && ChildCount()) const_cast<TXMLNode*>(this)->EnsureChildList();
  return FChildNodes.get();
}

TXMLAttrList& TXMLNode::EnsureAttrList() {
  if (!FAttributes) {
    NoteOwnParts();  // a list of its own, which a tree lets go of
    FAttributes = MakeNode<TXMLAttrList>(fCore);
    if (FNodeType == TNodeType::ELEMENT) static_cast<TXMLElement*>(this)->MoveReadAttrsTo(*FAttributes);
  }
  return *FAttributes;
}

TXMLAttrList* TXMLNode::AttrList() const {
  if (!FAttributes && FNodeType == TNodeType::ELEMENT && static_cast<const TXMLElement*>(this)->HoldsReadAttrs())
    const_cast<TXMLNode*>(this)->EnsureAttrList();
  return FAttributes.get();
}

IXMLAttrListPtr TXMLNode::Attributes() {
  if (fCore->Frozen) {
    // A copy, so that nothing can be added to the shared element.
    auto copy = MakeNode<TXMLAttrList>(fCore);
    if (const TXMLAttrList* list = AttrList())
      for (size_t i = 0; i < list->Count(); ++i) copy->Append(list->At(i));
    return copy;
  }
  EnsureAttrList();
  return FAttributes;
}

IXMLNodeListPtr TXMLNode::ChildNodes() {
  if (fCore->Frozen) {
    auto copy = MakeNode<TXMLNodeList>();
    for (size_t i = 0; i < ChildCount(); ++i) copy->Append(Counted(ChildRefAt(i)));
    return copy;
  }
  EnsureChildList();
  return FChildNodes->Counted();
}

IXMLNodePtr TXMLNode::FirstChild() const {
  return ChildCount() ? IXMLNodePtr(Counted(ChildRefAt(0))) : nullptr;
}

IXMLNodePtr TXMLNode::LastChild() const {
  return ChildCount() ? IXMLNodePtr(Counted(ChildRefAt(ChildCount() - 1))) : nullptr;
}

IXMLNodePtr TXMLNode::NextSibling() const {
  const TXMLNode* parent = Parent();
  if (!parent || !parent->FChildNodes) return nullptr;
  int i = parent->FChildNodes->IndexOfNode(this);
  if (i < 0 || static_cast<size_t>(i) + 1 >= parent->ChildCount()) return nullptr;
  return Counted(parent->FChildNodes->At(static_cast<size_t>(i) + 1));
}

IXMLNodePtr TXMLNode::PreviousSibling() const {
  const TXMLNode* parent = Parent();
  if (!parent || !parent->FChildNodes) return nullptr;
  int i = parent->FChildNodes->IndexOfNode(this);
  if (i <= 0) return nullptr;
  return Counted(parent->FChildNodes->At(static_cast<size_t>(i) - 1));
}

IXMLDocumentPtr TXMLNode::OwnerDocument() const {
  return Document();
}

IXMLNodePtr TXMLNode::ParentNode() const {
  const TXMLNode* parent = Parent();
  return parent ? IXMLNodePtr(parent->Self()) : nullptr;
}

std::u16string TXMLNode::NodeValueW() const {
  return FNodeValueId == kNoValueId ? std::u16string() : fCore->Dictionary.Get(FNodeValueId);
}

void TXMLNode::SetNodeValueW(std::u16string_view value) {
  CheckWritable();
  FNodeValueId = fCore->Dictionary.Add(value);
}

TXMLNode* TXMLNode::CheckNewChild(const IXMLNodePtr& child) const {
  TXMLNode* n = RequireNode(child);
  if (n->fCore != fCore) throw EXMLException::CreateParseError(4, {}, 90);
  if (FNodeType == TNodeType::ELEMENT && n->FNodeType == TNodeType::ATTRIBUTE)
    throw EXMLException::CreateParseError(3, {"ATTRIBUTE"}, 89);
  if (n->FNodeType == TNodeType::DOCUMENT)
    throw EXMLException::CreateParseError(3, {"DOCUMENT"}, 89);
  // A node inside its own subtree would keep itself alive and make every walk endless.
  for (const TXMLNode* p = this; p; p = p->Parent())
    if (p == n) throw EXMLException(3, 0, "A node cannot become a child of itself or of its descendants.");
  return n;
}

static void DetachFromParent(TXMLNode* node) {
  TXMLNode* parent = node->Parent();
  if (!parent) return;
  if (TXMLNodeList* list = parent->ChildList()) {
    int i = list->IndexOfNode(node);
    if (i >= 0) list->EraseAt(static_cast<size_t>(i));
  }
  node->SetParentNode(nullptr);
}

void TXMLNode::AppendNewChild(const TXMLNodeRef& child) {
  TXMLNode* n = child.get();
  if (FChildNodes)
    FChildNodes->Append(child);
  else if (FNodeType == TNodeType::ELEMENT && !ChildCount())
    static_cast<TXMLElement*>(this)->fSoleChild = SlotFor(child);
  else
    EnsureChildList().Append(child);
  n->SetParentNode(this);
}

TXMLNodeRef TXMLNode::DetachChildAt(size_t index) {
  TXMLNodeList& list = EnsureChildList();
  TXMLNodeRef child = Counted(list.At(index));
  list.EraseAt(index);
  child->SetParentLink(nullptr);
  return child;
}

void TXMLNode::ReleaseChildren() {
  if (FNodeType == TNodeType::ELEMENT) {
    static_cast<TXMLElement*>(this)->ReleaseHeldText();
    TXMLNodeRef& sole = static_cast<TXMLElement*>(this)->fSoleChild;
    if (sole) sole->UnlinkFrom(this);
    DropRef(sole);
  }
  if (!FChildNodes) return;
  // Emptied in place: a caller that holds the list sees the children that come next.
  for (size_t i = 0; i < FChildNodes->Count(); ++i) FChildNodes->At(i)->UnlinkFrom(this);
  for (size_t i = FChildNodes->Count(); i-- > 0;)
    if (i < FChildNodes->Count()) FChildNodes->EraseAt(i);
}

IXMLNodePtr TXMLNode::AppendChild(const IXMLNodePtr& newChild) {
  CheckWritable();
  TXMLNode* n = CheckNewChild(newChild);
  TXMLNodeRef keep = n->Self();
  DetachFromParent(n);
  AppendNewChild(std::move(keep));
  return newChild;
}

IXMLNodePtr TXMLNode::InsertBefore(const IXMLNodePtr& newChild, const IXMLNodePtr& refChild) {
  if (!refChild) return AppendChild(newChild);
  CheckWritable();
  TXMLNode* n = CheckNewChild(newChild);
  TXMLNode* ref = NodeOf(refChild.get());
  ChildList();  // changes go through the list
  if (!FChildNodes || FChildNodes->IndexOfNode(ref) < 0)
    throw EXMLException::CreateParseError(8, {"RefChild is not a child of this node."}, 0);
  if (n == ref) return newChild;
  TXMLNodeRef keep = n->Self();
  DetachFromParent(n);
  int i = FChildNodes->IndexOfNode(ref);  // it may have moved
  FChildNodes->InsertAt(static_cast<size_t>(i), keep);
  n->SetParentNode(this);
  return newChild;
}

IXMLNodePtr TXMLNode::RemoveChild(const IXMLNodePtr& oldChild) {
  CheckWritable();
  TXMLNode* old = NodeOf(oldChild.get());
  ChildList();  // changes go through the list
  int i = FChildNodes && old ? FChildNodes->IndexOfNode(old) : -1;
  if (i < 0) throw EXMLException::CreateParseError(8, {"Child not found."}, 0);
  // The list stays the node's list when it empties: one held across the change shows the
  // children appended later.
  TXMLNodeRef keep = DetachChildAt(static_cast<size_t>(i));
  return oldChild;
}

IXMLNodePtr TXMLNode::ReplaceChild(const IXMLNodePtr& newChild, const IXMLNodePtr& oldChild) {
  CheckWritable();
  TXMLNode* old = NodeOf(oldChild.get());
  ChildList();  // changes go through the list
  if (!FChildNodes || !old || FChildNodes->IndexOfNode(old) < 0)
    throw EXMLException::CreateParseError(8, {"Child not found."}, 0);
  TXMLNode* n = CheckNewChild(newChild);
  if (n == old) return oldChild;
  TXMLNodeRef keep = n->Self();
  DetachFromParent(n);
  int i = FChildNodes->IndexOfNode(old);
  FChildNodes->InsertAt(static_cast<size_t>(i), std::move(keep));
  n->SetParentNode(this);
  DetachChildAt(static_cast<size_t>(i) + 1);
  return oldChild;
}

IXMLElementPtr TXMLNode::AddChild(std::string_view tagName) {
  CheckWritable();
  std::shared_ptr<TXMLElement> element = TXMLDocument::NewElement(fCore, ToU16(tagName));
  AppendNewChild(element);
  return element;
}

IXMLTextPtr TXMLNode::AddText(std::string_view text) {
  CheckWritable();
  if (ChildCount()) {
    TXMLNode* last = ChildAt(ChildCount() - 1);
    if (last->IsTextElement()) {
      auto* data = static_cast<TXMLCharacterData*>(last);
      data->SetNodeValueW(std::u16string(data->ValueRef()) + ToU16(text));
      return CountedAs<IXMLText>(last);
    }
  }
  std::shared_ptr<TXMLText> node = TXMLDocument::NewText(fCore, ToU16(text));
  AppendNewChild(node);
  return node;
}

IXMLElementPtr TXMLNode::InsertChild(std::string_view tagName, const IXMLNodePtr& beforeChild) {
  CheckWritable();
  std::shared_ptr<TXMLElement> element = TXMLDocument::NewElement(fCore, ToU16(tagName));
  InsertBefore(element, beforeChild);
  return element;
}

void TXMLNode::RemoveChildren(std::string_view tagName) {
  CheckWritable();
  std::u16string name = ToU16(tagName);
  for (size_t i = ChildCount(); i-- > 0;) {
    try {
      if (i < ChildCount() && ChildAt(i)->NodeNameView() == name)
        RemoveChild(Counted(ChildRefAt(i)));
    } catch (...) {
      // Removing is best effort: a child that cannot go stays.
    }
  }
}

IXMLNodePtr TXMLNode::CloneNode(bool deep) const {
  CheckWritable();
  return CloneInto(fCore, deep);
}

TXMLNodeRef TXMLNode::CloneInto(TXMLDocumentCore*, bool) const { NotSupported("CloneNode"); }

void TXMLNode::CopyAttributesTo(TXMLNode& clone, TXMLDocumentCore* core) const {
  const TXMLAttrList* list = AttrList();
  if (!list) return;
  for (size_t i = 0; i < list->Count(); ++i) clone.EnsureAttrList().Append(list->At(i)->CloneInto(core, true));
}

void TXMLNode::CloneChildrenTo(TXMLNode& clone, TXMLDocumentCore* core) const {
  for (size_t i = 0; i < ChildCount(); ++i) clone.AppendNewChild(ChildAt(i)->CloneInto(core, true));
}

std::u16string TXMLNode::TextW() const {
  if (FNodeType == TNodeType::ELEMENT && static_cast<const TXMLElement*>(this)->HoldsText())
    return std::u16string(static_cast<const TXMLElement*>(this)->HeldText()) + NodeValueW();
  std::u16string text;
  for (size_t i = 0; i < ChildCount(); ++i) text += ChildAt(i)->TextW();
  text += NodeValueW();
  return text;
}

void TXMLNode::SetTextW(std::u16string_view value) {
  CheckWritable();
  ReleaseChildren();
  if (!value.empty()) AppendNewChild(TXMLDocument::NewText(fCore, value));
}

std::string TXMLNode::GetXMLFormatted_UTF8(TOutputFormat outputFormat) const {
  std::ostringstream out;
  {
    TXMLWriteStream stream(out);
    stream.SetEncoding(TEncoding::UTF8());
    stream.SetOutputFormat(outputFormat);
    WriteXml(stream);
    stream.Flush();
  }
  return std::move(out).str();
}

std::u16string TXMLNode::GetXMLFormatted_Unicode(TOutputFormat outputFormat) const {
  std::ostringstream out;
  {
    TXMLWriteStream stream(out);
    stream.SetEncoding(TEncoding::Unicode());
    stream.SetWriteBOM(false);
    stream.SetOutputFormat(outputFormat);
    WriteXml(stream);
    stream.Flush();
  }
  std::string bytes = std::move(out).str();
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return text;
}

const std::u16string* TXMLNode::FindAttributeValue(std::u16string_view name) const {
  static const std::u16string empty;
  uint32_t valueId;
  if (FAttributes) {
    int i = FAttributes->IndexOfName(name);
    if (i < 0) return nullptr;
    valueId = FAttributes->ValueIdAt(static_cast<size_t>(i));
  } else if (FNodeType == TNodeType::ELEMENT && static_cast<const TXMLElement*>(this)->HoldsReadAttrs()) {
    // Looked up among the ids the element holds, without making its list.
    uint32_t nameId;
    if (!fCore->Dictionary.Find(name, nameId) ||
        !static_cast<const TXMLElement*>(this)->FindReadValueId(nameId, valueId))
      return nullptr;
  } else {
    return nullptr;
  }
  return valueId != kNoValueId ? &fCore->Dictionary.Get(valueId) : &empty;
}

std::string TXMLNode::GetAttribute(std::string_view name) const {
  const std::u16string* value = FindAttributeValue(ToU16(name));
  return value ? ToU8(*value) : std::string();
}

std::string TXMLNode::GetAttributeDef(std::string_view name, std::string_view defValue) const {
  const std::u16string* value = FindAttributeValue(ToU16(name));
  return value ? ToU8(*value) : std::string(defValue);
}

IXMLNodePtr TXMLNode::SetAttribute(std::string_view name, std::string_view value) {
  CheckWritable();
  std::shared_ptr<TXMLAttr> attr = TXMLDocument::NewAttribute(fCore, ToU16(name));
  attr->SetValueId(fCore->Dictionary.Add(ToU16(value)));
  EnsureAttrList().SetNamedItem(attr);
  return Self();
}

IXMLNodePtr TXMLNode::RemoveAttribute(std::string_view name) {
  CheckWritable();
  if (TXMLAttrList* list = AttrList()) {
    int i = list->IndexOfName(ToU16(name));
    if (i >= 0) list->EraseAt(static_cast<size_t>(i));
  }
  return Self();
}

IXMLAttrPtr TXMLNode::GetAttributeNode(std::string_view name) const {
  const TXMLAttrList* list = AttrList();
  if (!list) return nullptr;
  int i = list->IndexOfName(ToU16(name));
  return i < 0 ? nullptr : CountedAs<IXMLAttr>(list->AttrAt(static_cast<size_t>(i)));
}

IXMLAttrPtr TXMLNode::SetAttributeNode(const IXMLAttrPtr&) { NotSupported("SetAttributeNode"); }

IXMLAttrPtr TXMLNode::RemoveAttributeNode(const IXMLAttrPtr& oldAttr) {
  CheckWritable();
  TXMLAttrList* list = AttrList();
  if (!list) return nullptr;
  int i = list->IndexOfNode(NodeOf(oldAttr.get()));
  if (i < 0) return nullptr;
  list->EraseAt(static_cast<size_t>(i));
  return oldAttr;
}

bool TXMLNode::HasAttribute(std::string_view name) const {
  return FindAttributeValue(ToU16(name)) != nullptr;
}

bool TXMLNode::IsTextElement() const {
  return FNodeType == TNodeType::TEXT || FNodeType == TNodeType::CDATA_SECTION ||
         FNodeType == TNodeType::DOCUMENT_TYPE;
}

IXMLNodeListPtr TXMLNode::SelectNodes(std::string_view pattern) {
  return XPathSelect(this, ToU16(pattern));
}

IXMLNodePtr TXMLNode::SelectSingleNode(std::string_view pattern) {
  IXMLNodeListPtr list = SelectNodes(pattern);
  return list->Length() ? list->Item(0) : nullptr;
}

IXMLElementPtr TXMLNode::SelectSingleElement(std::string_view pattern) {
  IXMLNodePtr node = SelectSingleNode(pattern);
  return node && node->IsNodeElement() ? std::dynamic_pointer_cast<IXMLElement>(node) : nullptr;
}

IXMLElementPtr TXMLNode::SelectSingleElementNil(std::string_view pattern) {
  IXMLElementPtr element = SelectSingleElement(pattern);
  return element ? element : TXMLDocument::NilDocument()->DocumentElement();
}

IXMLElementPtr TXMLNode::SelectSingleElementCreate(std::string_view tagName) {
  IXMLElementPtr element = SelectSingleElement(tagName);
  return element ? element : AddChild(tagName);
}

// ---------------------------------------------------------------------------------------------
// Elements

IXMLNodeListPtr TXMLElement::GetElementsByTagName(std::string_view name) {
  auto list = MakeNode<TXMLNodeList>();
  CollectElementsByTagName(ToU16(name), *list);
  return list;
}

void TXMLElement::CollectElementsByTagName(std::u16string_view name, TXMLNodeList& result) const {
  for (size_t i = 0; i < ChildCount(); ++i) {
    if (ChildTypeAt(i) != TNodeType::ELEMENT) continue;
    TXMLNode* child = ChildAt(i);
    if (child->NodeNameView() == name) result.Append(Counted(ChildRefAt(i)));
    static_cast<TXMLElement*>(child)->CollectElementsByTagName(name, result);
  }
}

TXMLElement::~TXMLElement() {
  ReleaseReadAttrs();
  ReleaseHeldText();
  // A child that outlives the element loses its parent link, as children of a list do (a child
  // linked within a tree goes with it, see ~TXMLNode).
  if (fSoleChild && !IsLink(fSoleChild) && fSoleChild->Parent() == this) fSoleChild->SetParentNode(nullptr);
  DropRef(fSoleChild);
}

// The blocks of an element's grown attributes and long held text: of the block store, or, for an
// element of a tree, of the tree's memory (which they go with).
void* TXMLElement::AllocPart(size_t bytes) {
  return InTree() ? Tree()->Alloc(bytes) : qmjson::pool::Alloc(bytes);
}

void TXMLElement::FreePart(void* block, size_t bytes) noexcept {
  if (!InTree()) qmjson::pool::Free(block, bytes);
}

void TXMLElement::ReleaseReadAttrs() noexcept {
  if (fReadCapacityLog) FreePart(fGrownAttrs, ReadCapacity() * sizeof(TReadAttr));
  fReadCount = 0;
  fReadCapacityLog = 0;
}

bool TXMLElement::HoldText(std::u16string_view text) {
  if (ChildCount() || text.empty() || text.size() > UINT32_MAX / sizeof(char16_t)) return false;
  char16_t* to = fInlineText;
  if (text.size() > kInlineText) {
    to = static_cast<char16_t*>(AllocPart(text.size() * sizeof(char16_t)));
    fLongText = to;
  }
  CopyUnits(to, text.data(), text.size());
  fHeldTextLength = static_cast<uint32_t>(text.size());
  return true;
}

void TXMLElement::ReleaseHeldText() noexcept {
  if (fHeldTextLength > kInlineText) FreePart(fLongText, fHeldTextLength * sizeof(char16_t));
  fHeldTextLength = 0;
}

void TXMLElement::MakeHeldTextNode() {
  // An element of a tree makes the node in the tree's memory, once: the held text goes with it.
  TXMLNodeRef text = InTree() ? LinkTo(Tree()->New<TXMLText>(HeldText())) : TXMLDocument::NewText(fCore, HeldText());
  ReleaseHeldText();
  text->SetParentNode(this);
  fSoleChild = std::move(text);
}

void TXMLElement::AppendReadAttrSlow(uint32_t nameId, uint32_t valueId) {
  if (FAttributes) {
    FAttributes->AppendRead(nameId, valueId);
    return;
  }
  if (fReadCount == ReadCapacity()) {
    // Past the element's own room: eight, then twice as many each time. The held attributes are
    // copied before the pointer takes the room's place.
    const uint8_t log = fReadCapacityLog ? fReadCapacityLog + 1 : 3;
    if (log > 28) throw std::length_error("Too many attributes.");
    const size_t capacity = size_t{1} << log;
    auto* grown = static_cast<TReadAttr*>(AllocPart(capacity * sizeof(TReadAttr)));
    std::copy(ReadAttrs(), ReadAttrs() + fReadCount, grown);
    if (fReadCapacityLog) FreePart(fGrownAttrs, ReadCapacity() * sizeof(TReadAttr));
    fGrownAttrs = grown;
    fReadCapacityLog = log;
  }
  ReadAttrs()[fReadCount++] = {nameId, valueId};
}

void TXMLElement::SetLastReadValueId(uint32_t valueId) {
  if (FAttributes)
    FAttributes->SetLastValueId(valueId);
  else
    ReadAttrs()[fReadCount - 1].valueId = valueId;
}

void TXMLElement::RemoveLastReadAttr() {
  if (FAttributes)
    FAttributes->RemoveLast();
  else if (--fReadCount == 0)
    ReleaseReadAttrs();
}

bool TXMLElement::FindReadValueId(uint32_t nameId, uint32_t& valueId) const {
  for (const TReadAttr* a = ReadAttrsBegin(); a != ReadAttrsEnd(); ++a)
    if (a->nameId == nameId) {
      valueId = a->valueId;
      return true;
    }
  return false;
}

void TXMLElement::MoveReadAttrsTo(TXMLAttrList& list) {
  for (const TReadAttr* a = ReadAttrsBegin(); a != ReadAttrsEnd(); ++a) list.AppendRead(a->nameId, a->valueId);
  ReleaseReadAttrs();
}

void TXMLElement::Normalize() { NotSupported("Normalize"); }

void TXMLElement::SetPreserveWhiteSpace(bool value) {
  CheckWritable();
  FPreserveWhiteSpace = value;
}

void TXMLElement::SetNodeValueW(std::u16string_view) { NoValueAllowed(FNodeType); }

void TXMLElement::SetTextW(std::u16string_view value) {
  TXMLNode::SetTextW(value);
  if (fCore->WhiteSpaceHandling != wsAutoTag || value.empty()) return;
  bool preserve = IsXmlWhiteSpace(value.front()) || IsXmlWhiteSpace(value.back());
  // Two white-space characters in a row; a CR LF pair counts as one.
  for (size_t i = 0; !preserve && i + 1 < value.size(); ++i) {
    if (!IsXmlWhiteSpace(value[i])) continue;
    size_t next = i + 1;
    if (value[i] == u'\r' && value[next] == u'\n') ++next;
    preserve = next < value.size() && IsXmlWhiteSpace(value[next]);
    if (next > i + 1) i = next - 1;
  }
  if (preserve) FPreserveWhiteSpace = true;
}

void TXMLElement::SetParentNode(TXMLNode* parent) {
  TXMLNode::SetParentNode(parent);
  if (parent && parent->NodeType() == TNodeType::ELEMENT)
    FPreserveWhiteSpace = static_cast<TXMLElement*>(parent)->FPreserveWhiteSpace;
}

TXMLNodeRef TXMLElement::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = TXMLDocument::NewElement(core, NodeNameView());
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

// ---------------------------------------------------------------------------------------------
// Attributes, processing instructions, character data

void TXMLAttr::SetNodeValueW(std::u16string_view value) {
  CheckWritable();
  FNodeValueId = fCore->Dictionary.Add(value);
}

TXMLNodeRef TXMLAttr::CloneInto(TXMLDocumentCore* core, bool) const {
  auto clone = TXMLDocument::NewAttribute(core, NodeNameView());
  if (FNodeValueId != kNoValueId) clone->SetValueId(core->Dictionary.Add(ValueView()));
  return clone;
}

void TXMLProcessingInstruction::SetData(std::string_view data) {
  CheckWritable();
  FData = ToU16(data);
}

void TXMLProcessingInstruction::SetNodeValueW(std::u16string_view) { NoValueAllowed(FNodeType); }

TXMLNodeRef TXMLProcessingInstruction::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = MakeNode<TXMLProcessingInstruction>(core, FTarget, FData);
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

void TXMLCharacterData::SetNodeValueW(std::u16string_view value) {
  CheckWritable();
  AssignValue(value);
}

void TXMLCharacterData::AssignValue(std::u16string_view value) {
  // A longer text of a node of a tree gets a block of its own, which the tree lets go of.
  if (value.size() > FNodeValue.size()) NoteOwnParts();
  FNodeValue.assign(value);
}

std::string TXMLCharacterData::SubstringData(int, int) { NotSupported("SubstringData"); }
void TXMLCharacterData::AppendData(std::string_view) { NotSupported("AppendData"); }
void TXMLCharacterData::InsertData(int, std::string_view) { NotSupported("InsertData"); }
void TXMLCharacterData::DeleteData(int, int) { NotSupported("DeleteData"); }
void TXMLCharacterData::ReplaceData(int, int, std::string_view) { NotSupported("ReplaceData"); }

IXMLTextPtr TXMLText::SplitText(int) { NotSupported("SplitText"); }

TXMLNodeRef TXMLText::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = TXMLDocument::NewText(core, FNodeValue.view());
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

TXMLNodeRef TXMLComment::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = MakeNode<TXMLComment>(core, FNodeValue.view());
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

void TXMLCDATASection::SetNodeValueW(std::u16string_view value) {
  CheckWritable();
  if (value.find(u"]]>") != std::u16string_view::npos)
    throw EXMLException::CreateParseError(5, {}, 50);
  AssignValue(value);
}

TXMLNodeRef TXMLCDATASection::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = MakeNode<TXMLCDATASection>(core, FNodeValue.view());
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

TXMLNodeRef TXMLDocumentType::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = MakeNode<TXMLDocumentType>(core, FNodeValue.view());
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

void TXMLDocumentFragment::SetNodeValueW(std::u16string_view) { NoValueAllowed(FNodeType); }

TXMLNodeRef TXMLDocumentFragment::CloneInto(TXMLDocumentCore* core, bool deep) const {
  auto clone = MakeNode<TXMLDocumentFragment>(core);
  CopyAttributesTo(*clone, core);
  if (deep) CloneChildrenTo(*clone, core);
  return clone;
}

}  // namespace xmldom
