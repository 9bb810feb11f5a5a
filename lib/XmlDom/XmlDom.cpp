// What every node of the model does (TXMLNode): its place in the tree and the references that
// keep it, its children, its attributes, its text and paths; beside it the helpers the library
// shares (UTF-8 <-> UTF-16, node type names) and the exception. Lists are in XmlDomLists.cpp, the
// kinds of node beyond this in XmlDomElements.cpp.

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

TXMLNode* RequireNode(const IXMLNodePtr& node) {
  TXMLNode* n = NodeOf(node.get());
  if (!n) throw std::invalid_argument("The node is nil or not a node of this library.");
  return n;
}

void NotSupported(const char* operation) { throw std::runtime_error(std::string("NYI - ") + operation); }

void NoValueAllowed(TNodeType type) { throw EXMLException::CreateParseError(7, {NodeTypeName(type)}, 89); }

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

}  // namespace xmldom
