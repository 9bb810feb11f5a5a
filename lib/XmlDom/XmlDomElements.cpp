// The node kinds beyond what every node does (XmlDom.cpp): elements, with the attributes and the
// text the parser leaves in them until a caller asks for nodes, attributes, processing
// instructions and character data (texts, comments, CDATA sections, document types), and the
// cloning of each.

#include "lib/XmlDom/XmlDom.h"

#include <algorithm>

#include "lib/XmlDom/OTextReadWrite.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"

namespace xmldom {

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
