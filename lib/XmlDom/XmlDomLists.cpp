// The lists of the node model: a node's children (TXMLNodeList), an element's attributes
// (TXMLAttrList, which keeps the attributes the parser read as name and value ids until a caller
// asks for their nodes) and the enumerators over both. A list's members are slots: a member of a
// parsed tree is a link that counts nothing, any other is counted, and one that goes goes through
// DropRef (see XmlDomTreeMemory.h).

#include "lib/XmlDom/XmlDom.h"

#include <algorithm>

#include "lib/XmlDom/XmlDomNodes.h"

namespace xmldom {

// ---------------------------------------------------------------------------------------------
// Enumerators

bool TXMLNodeListEnumerator::MoveNext() {
  // Length() is an int, so an empty list gives -1 here and no wrap-around. With three members the
  // index moves up to 2 and then stays there, as 2 < 2 fails.
  if (fIndex < fList->Length() - 1) {
    ++fIndex;
    return true;
  }
  return false;
}

// Item checks the index, so calling this while not on a member throws std::out_of_range.
IXMLNodePtr TXMLNodeListEnumerator::Current() const { return fList->Item(fIndex); }

bool TXMLAttrListEnumerator::MoveNext() {
  if (fIndex < fList->Length() - 1) {
    ++fIndex;
    return true;
  }
  return false;
}

// Gives null when the member is not an attribute.
IXMLAttrPtr TXMLAttrListEnumerator::Current() const {
  return std::dynamic_pointer_cast<IXMLAttr>(fList->Item(fIndex));
}

// ---------------------------------------------------------------------------------------------
// Lists

IXMLNodePtr TXMLCustomList::Item(int index) const {
  if (index < 0 || index >= Length())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  // A caller never gets the bare slot: a link counts nothing and would not keep the tree alive.
  return TXMLNode::Counted(Members()[static_cast<size_t>(index)]);
}

TXMLNodeRef TXMLCustomList::Slot(const TXMLNodeRef& counted) {
  // The list is about to hold a counted reference, which its tree must let go of before the memory
  // goes.
  if (fInTree) NoteOwnParts();
  return TXMLNode::Counted(counted);
}

void TXMLCustomList::NoteOwnParts() {
  // Of may be asked only for a list that lies in a tree, and fNoted keeps the list from being
  // noted twice.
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
  // An index equal to the length is allowed and appends: with three members, 0 to 3 are valid.
  if (index < 0 || index > Length())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  TXMLNode* n = RequireNode(node);
  InsertAt(static_cast<size_t>(index), n->Self());
}

// Takes out the first occurrence only and returns the index it had, or -1 when the node is not in
// the list.
int TXMLCustomList::Remove(const IXMLNodePtr& node) {
  int index = IndexOf(node);
  if (index >= 0) Delete(index);
  return index;
}

void TXMLCustomList::Delete(int index) {
  // An index out of range is ignored here, while Item and Insert throw.
  if (index < 0 || index >= Length()) return;
  // The slot may hold the last reference, so this one keeps the node alive until Released has seen
  // it.
  TXMLNodeRef node = TXMLNode::Counted(Members()[static_cast<size_t>(index)]);
  EraseAt(static_cast<size_t>(index));
  Released(node.get());
}

void TXMLCustomList::Clear() {
  TNodeRefs members;
  // The list is already empty when Released runs, and the local list keeps the nodes alive until
  // each has been told.
  members.swap(Members());
  for (size_t i = 0; i < members.size(); ++i) Released(members[i].get());
}

// Returns the first member whose name matches exactly, case included, or null.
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
  // The owner decides the form: a link when both nodes lie in one tree, else a counted reference.
  // A plain list has no owner and holds what a caller would.
  TXMLNodeRef slot = fOwner ? fOwner->SlotFor(ref) : TXMLNode::Counted(ref);
  if (!IsLink(slot)) NoteOwnParts();
  return slot;
}

// A list in a tree's memory is kept through the tree. A list from the block store whose owner lies
// in a tree needs both kept, as its links are valid only while the tree lives; the returned
// pointer points to the list but owns the pair.
std::shared_ptr<TXMLNodeList> TXMLNodeList::Counted() {
  if (fInTree) return TXMLTreeMemory::Of(this)->Keep(this);
  if (!fLinksInto) return shared_from_this();
  // The list and the tree together.
  auto both = std::make_shared<std::pair<std::shared_ptr<TXMLNodeList>, std::shared_ptr<void>>>(
      shared_from_this(), fLinksInto->CallerRef());
  return std::shared_ptr<TXMLNodeList>(both, this);
}

void TXMLNodeList::Orphan() noexcept {
  // Cleared first, so that from here on Slot and Released treat the list as a plain one.
  fOwner = nullptr;
  if (fInTree) return;  // it goes with its tree, which whoever holds it keeps
  // The list's slots held nodes of trees for the owner, which kept them reached; now a caller
  // does.
  for (size_t i = 0; i < FList.size(); ++i) {
    TXMLNodeRef& member = FList[i];
    if (!member || !member->InTree() || IsLink(member)) continue;
    // The caller's reference is made before the slot's one is dropped, so the node's tree is never
    // without a holder in between.
    TXMLNodeRef slot = std::exchange(member, TXMLNode::Counted(member));
    DropRef(slot);
  }
}

void TXMLNodeList::LetGoOfCountedMembers() noexcept {
  // Runs from the end, so erasing a member does not shift those still to be visited. If letting go
  // of member 4 shrinks the list to two, 3 and 2 are skipped and the walk goes on at 1.
  for (size_t i = FList.size(); i-- > 0;) {
    // Letting go of one may take others out of the list meanwhile.
    if (i >= FList.size() || IsLink(FList[i])) continue;
    if (fOwner) FList[i]->UnlinkFrom(fOwner);
    FList.erase(i);
  }
}

IXMLNodePtr TXMLNodeList::NextNode() {
  // At the end the position stays put, so further calls keep returning null until a member is
  // added or Reset is called.
  if (FItemNo < 0 || FItemNo >= Length()) return nullptr;
  return TXMLNode::Counted(Members()[static_cast<size_t>(FItemNo++)]);
}

// Handed a Counted() reference so that the list, and the tree its links point into, last while it
// is walked.
TXMLNodeListEnumerator TXMLNodeList::GetEnumerator() { return TXMLNodeListEnumerator(Counted()); }

void TXMLNodeList::Released(TXMLNode* node) {
  // A child taken out through its parent's list loses the parent link, so that the link can
  // never outlive the parent.
  if (fOwner && node->Parent() == fOwner) node->SetParentNode(nullptr);
}

TXMLAttr* TXMLAttrList::AttrAt(size_t index) const { return static_cast<TXMLAttr*>(Members()[index].get()); }

void TXMLAttrList::AppendRead(uint32_t nameId, uint32_t valueId) {
  // Once nodes exist, new attributes must become nodes too, or they would lose their place in the
  // order. While fUnmade is set, FList is empty and fRead holds all the attributes.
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

// The nodes are made in reading order, so an index found in fRead names the same attribute in
// FList afterwards; SetValue and SetNamedItem rely on this.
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

// The list must not be empty, in either form; the same goes for RemoveLast.
void TXMLAttrList::SetLastValueId(uint32_t valueId) {
  if (fUnmade)
    fRead.back().valueId = valueId;
  else
    AttrAt(FList.size() - 1)->SetValueId(valueId);
}

void TXMLAttrList::RemoveLast() {
  if (fUnmade) {
    fRead.pop_back();
    // The flag goes with the last entry, so that an empty list is not taken for one with nodes
    // still to make.
    fUnmade = !fRead.empty();
  } else {
    EraseAt(FList.size() - 1);
  }
}

uint32_t TXMLAttrList::ValueIdAt(size_t index) const {
  return fUnmade ? fRead[index].valueId : AttrAt(index)->ValueId();
}

int TXMLAttrList::IndexOfName(uint32_t nameId) const {
  // Searches the ids as read, so a lookup makes no nodes.
  if (fUnmade) {
    for (size_t i = 0; i < fRead.size(); ++i)
      if (fRead[i].nameId == nameId) return static_cast<int>(i);
    return -1;
  }
  for (size_t i = 0; i < FList.size(); ++i) {
    const TXMLNode* n = FList[i].get();
    // The inherited Add accepts other kinds of node, so the type is checked before the cast.
    if (n->NodeType() == TNodeType::ATTRIBUTE && static_cast<const TXMLAttr*>(n)->NameId() == nameId)
      return static_cast<int>(i);
  }
  return -1;
}

int TXMLAttrList::IndexOfName(std::u16string_view name) const {
  uint32_t id;
  // Find does not add the name: one the dictionary has never seen cannot belong to an attribute
  // here, and lookups do not make the dictionary grow.
  if (!fCore->Dictionary.Find(name, id)) return -1;
  return IndexOfName(id);
}

IXMLAttrPtr TXMLAttrList::GetNamedItem(std::string_view name) const {
  int i = IndexOfName(ToU16(name));
  return i < 0 ? nullptr : std::dynamic_pointer_cast<IXMLAttr>(Members()[static_cast<size_t>(i)]);
}

IXMLAttrPtr TXMLAttrList::SetNamedItem(const IXMLAttrPtr& arg) {
  TXMLNode* n = RequireNode(arg);
  // An attribute of another core is refused, because its name and value ids refer to a different
  // dictionary.
  if (n->NodeType() != TNodeType::ATTRIBUTE || n->Core() != fCore)
    throw EXMLException::CreateParseError(4, {}, 90);
  int i = IndexOfName(n->NodeNameView());
  TNodeRefs& list = Members();
  if (i < 0) {
    list.push_back(n->Self());
    return nullptr;
  }
  // Copied before the slot is overwritten, so the replaced attribute survives to be returned.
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

// A missing attribute and one without a value both give an empty string; no nodes are made.
std::string TXMLAttrList::GetValue(std::string_view name) const {
  int i = IndexOfName(ToU16(name));
  if (i < 0) return std::string();
  const uint32_t valueId = ValueIdAt(static_cast<size_t>(i));
  return valueId == kNoValueId ? std::string() : ToU8(fCore->Dictionary.Get(valueId));
}

void TXMLAttrList::SetValue(std::string_view name, std::string_view value) {
  // Checked before the dictionary is touched, since adding a string would already change the
  // shared nil document's core.
  if (fCore->Frozen) throw EXMLException(7, 0, "The nil element cannot be changed.");
  std::u16string name16 = ToU16(name);
  uint32_t valueId = fCore->Dictionary.Add(ToU16(value));
  int i = IndexOfName(name16);
  if (i >= 0) {
    // Only this attribute's id changes; the old string stays in the dictionary for others that use
    // it.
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

}  // namespace xmldom
