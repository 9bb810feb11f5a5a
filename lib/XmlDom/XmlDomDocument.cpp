// The document: node factories, loading through the parser and saving through the writer.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>
#include <streambuf>

#include "lib/XmlDom/OBufferedStreams.h"
#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDomSource.h"
#include "lib/XmlDom/XmlDomStreams.h"
#include "platform/Files.h"

namespace xmldom {

// Builds an XML document's nodes, fills the document from a file, stream or string, and writes it
// out again. Every load ends in LoadFromSource, which drops the old children, lets ParseInto
// append new ones and turns an EXMLException from the parser into a false result with details in
// FParseError. Nodes made here share the document's core, whose dictionary turns element and
// attribute names into ids, so those ids mean something only within one core. Saving picks the
// encoding from the XML declaration among the children before anything is written.
TXMLDocument::TXMLDocument()
    : TXMLNode(new TXMLDocumentCore(), TNodeType::DOCUMENT), FParseError(std::make_shared<TXMLParseError>()) {}

TXMLDocument::~TXMLDocument() = default;

std::shared_ptr<TXMLElement> TXMLDocument::NewElement(TXMLDocumentCore* core, std::u16string_view name) {
  return MakeNode<TXMLElement>(core, core->Dictionary.Add(name));
}

std::shared_ptr<TXMLAttr> TXMLDocument::NewAttribute(TXMLDocumentCore* core, std::u16string_view name) {
  return MakeNode<TXMLAttr>(core, core->Dictionary.Add(name));
}

std::shared_ptr<TXMLText> TXMLDocument::NewText(TXMLDocumentCore* core, std::u16string_view data) {
  return MakeNode<TXMLText>(core, data);
}

// The element is made and linked before Frozen is set, through NewElement and AppendNewChild,
// which skip the checks that the public factories make.
const std::shared_ptr<TXMLDocument>& TXMLDocument::NilDocument() {
  // Created once (thread-safe static initialisation) and frozen, so that every thread may use it.
  static const std::shared_ptr<TXMLDocument> nil = [] {
    auto document = MakeNode<TXMLDocument>();
    document->AppendNewChild(NewElement(document->fCore, u"nil"));
    document->fCore->Frozen = true;
    return document;
  }();
  return nil;
}

// The first element child counts as the root; comments and instructions before it are passed over,
// and null means there is none. Counted matters because a parsed child may be held by a link,
// which would not keep its tree alive for the caller.
IXMLElementPtr TXMLDocument::DocumentElement() const {
  for (size_t i = 0; i < ChildCount(); ++i)
    if (ChildAt(i)->NodeType() == TNodeType::ELEMENT)
      return std::static_pointer_cast<TXMLElement>(Counted(ChildRefAt(i)));
  return nullptr;
}

void TXMLDocument::SetDocumentElement(const IXMLElementPtr& element) {
  CheckWritable();
  // Checked before the search, so an element that is refused leaves the present root in place.
  CheckNewChild(element);
  for (size_t i = 0; i < ChildCount(); ++i) {
    if (ChildAt(i)->NodeType() == TNodeType::ELEMENT) {
      // Replacing keeps the root's position among comments and instructions. The loop must end
      // here, as the child list has just changed.
      ReplaceChild(element, Counted(ChildRefAt(i)));
      return;
    }
  }
  AppendChild(element);
}

IXMLAttrPtr TXMLDocument::CreateAttribute(std::string_view name) {
  CheckWritable();
  return NewAttribute(fCore, ToU16(name));
}

IXMLCDATASectionPtr TXMLDocument::CreateCDATASection(std::string_view data) {
  CheckWritable();
  std::u16string value = ToU16(data);
  // "]]>" ends a CDATA section in XML, so a value such as "a]]>b" could not be written as one
  // section. TXMLCDATASection::SetNodeValueW refuses it in the same way.
  if (value.find(u"]]>") != std::u16string::npos) throw EXMLException::CreateParseError(5, {}, 50);
  return MakeNode<TXMLCDATASection>(fCore, std::move(value));
}

IXMLCommentPtr TXMLDocument::CreateComment(std::string_view data) {
  CheckWritable();
  return MakeNode<TXMLComment>(fCore, ToU16(data));
}

IXMLDocumentTypePtr TXMLDocument::CreateDocType(std::string_view data) {
  CheckWritable();
  // DocType() returns this node from now on, and a second call replaces it. Making the node does
  // not link it among the children.
  FDocType = MakeNode<TXMLDocumentType>(fCore, ToU16(data));
  return FDocType;
}

IXMLDocumentFragmentPtr TXMLDocument::CreateDocumentFragment() {
  CheckWritable();
  return MakeNode<TXMLDocumentFragment>(fCore);
}

IXMLElementPtr TXMLDocument::CreateElement(std::string_view tagName) {
  CheckWritable();
  return NewElement(fCore, ToU16(tagName));
}

IXMLEntityReferencePtr TXMLDocument::CreateEntityReference(std::string_view) {
  throw std::runtime_error("NYI - CreateEntityReference");
}

IXMLProcessingInstructionPtr TXMLDocument::CreateProcessingInstruction(std::string_view target,
                                                                       std::string_view data) {
  CheckWritable();
  return MakeNode<TXMLProcessingInstruction>(fCore, ToU16(target), ToU16(data));
}

IXMLTextPtr TXMLDocument::CreateTextNode(std::string_view data) {
  CheckWritable();
  return NewText(fCore, ToU16(data));
}

IXMLNodeListPtr TXMLDocument::GetElementsByTagName(std::string_view tagName) {
  IXMLElementPtr root = DocumentElement();
  // Without a root the caller gets an empty list, not null.
  if (!root) return MakeNode<TXMLNodeList>();
  return root->GetElementsByTagName(tagName);
}

bool TXMLDocument::Load(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  // A file that cannot be opened throws before the document is touched, so its old content stays.
  // Malformed XML, in contrast, gives a false result.
  if (!file) throw plat::EFileError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  // FURL names the file only while the load runs; both the normal and the throwing way out clear
  // it.
  FURL = fileName;
  try {
    bool result = LoadFromStream(file);
    FURL.clear();
    return result;
  } catch (...) {
    FURL.clear();
    throw;
  }
}

bool TXMLDocument::LoadFromStream(std::istream& stream, uint16_t forceEncoding) {
  // Checked before the source is built on the stream; LoadFromSource checks again because LoadXML
  // reaches it directly.
  CheckWritable();
  TXMLSource source(stream);
  return LoadFromSource(source, forceEncoding);
}

bool TXMLDocument::LoadFromSource(TXMLSource& source, uint16_t forceEncoding) {
  CheckWritable();
  // The old children go before the source is opened, so a load that fails later does not bring
  // them back.
  ReleaseChildren();
  FTextStreamForceEncoding = forceEncoding;
  bool result = true;
  // Without a forced code page, a byte-order mark or an encoding declaration, the bytes are read as
  // UTF-8 (the XML default) when they are valid UTF-8, else as ANSI; such a document is saved as
  // UTF-8, so loading it again gives the same text.
  source.Open(forceEncoding);
  UnclosedElementList.clear();
  std::u16string previous;  // the text the parser took last
  try {
    // The previous text is passed by reference so that it survives the exception and can be
    // reported as FSrcText.
    ParseInto(*this, source, previous);
  } catch (const EXMLException& e) {
    FParseError->FErrorCode = e.XMLCode();
    FParseError->FSrcText = ToU8(previous);
    FParseError->FReason = e.what();
    result = false;
  } catch (...) {
    UnclosedElementList.clear();
    FTextStreamForceEncoding = 0;
    throw;
  }
  // The list holds plain pointers to elements that their parents own, so it is emptied on every
  // way out of the parse, before those elements can go.
  UnclosedElementList.clear();
  FTextStreamForceEncoding = 0;
  // A parse without error that leaves no child nodes also counts as a failed load.
  return result && HasChildNodes();
}

bool TXMLDocument::LoadXML(std::u16string_view xml) {
  // The units are read where they lie.
  TXMLSource source(xml);
  // Code page 1200 is UTF-16, the form the units already have, so it is forced.
  return LoadFromSource(source, 1200);
}

bool TXMLDocument::LoadXML_UTF8(std::string_view xml) {
  TMemoryStreamBuf buffer(xml.data(), xml.size());
  std::istream stream(&buffer);
  return LoadFromStream(stream, 65001);
}

void TXMLDocument::Save(const std::string& fileName, TOutputFormat outputFormat) {
  // The whole text is built in memory first, so an exception while writing nodes leaves the target
  // file as it was.
  std::ostringstream out;
  SaveToStream(out, outputFormat);
  std::string error;
  if (!plat::TryAtomicWriteFile(fileName, std::move(out).str(), &error)) throw plat::EFileError(error);
}

void TXMLDocument::SaveToStream(std::ostream& outputStream, TOutputFormat outputFormat) {
  TXMLWriteStream stream(outputStream);
  // The bytes follow the XML declaration (the first "xml" instruction), whatever other processing
  // instructions stand after it: a reader decodes the file by that declaration.
  uint16_t codePage = 0;
  for (size_t i = 0; i < ChildCount(); ++i) {
    const TXMLNode* child = ChildAt(i);
    if (child->NodeType() != TNodeType::PROCESSING_INSTRUCTION ||
        !IsXmlDeclarationTarget(child->NodeNameView()))
      continue;
    codePage = DeclaredCodePage(child->NodeNameView(),
                                static_cast<const TXMLProcessingInstruction*>(child)->DataW());
    // Only the first declaration counts, even when it names no known encoding; codePage is then 0
    // and UTF-8 is used.
    break;
  }
  stream.SetEncoding(codePage ? TEncoding::GetEncoding(codePage) : TEncoding::UTF8());
  stream.SetOutputFormat(outputFormat);
  WriteXml(stream);
  // Flushed while the writer still exists, so that what it has buffered reaches the caller's
  // stream.
  stream.Flush();
}

void TXMLDocument::SetWhiteSpaceHandling(TXMLWhiteSpaceHandling value) {
  CheckWritable();
  // Kept in the core, where elements look it up when their text is set.
  fCore->WhiteSpaceHandling = value;
}

void TXMLDocument::SetNodeValueW(std::u16string_view) {
  throw EXMLException::CreateParseError(7, {"DOCUMENT"}, 89);
}

std::u16string TXMLDocument::TextW() const {
  throw EXMLException(0, 0, "Don't use IXMLDocument.Text property. Use IXMLDocument.XML instead.");
}

// The core passed in is ignored: the clone has its own, and the children are cloned into that one,
// which adds their names to its dictionary. A shallow clone is an empty document.
TXMLNodeRef TXMLDocument::CloneInto(TXMLDocumentCore*, bool deep) const {
  // The children of a copied document belong to the new document.
  auto clone = MakeNode<TXMLDocument>();
  if (deep) CloneChildrenTo(*clone, clone->fCore);
  return clone;
}

// ---------------------------------------------------------------------------------------------

IXMLDocumentPtr CreateEmptyXmlDocument() { return MakeNode<TXMLDocument>(); }

IXMLDocumentPtr CreateXmlDocumentWithDeclaration(std::string_view rootName,
                                                 std::string_view declaration) {
  IXMLDocumentPtr document = CreateEmptyXmlDocument();
  // Appended before the root, since an XML declaration must come first; an empty declaration adds
  // no instruction.
  if (!declaration.empty())
    document->AppendChild(document->CreateProcessingInstruction("xml", declaration));
  document->SetDocumentElement(document->CreateElement(rootName));
  return document;
}

IXMLDocumentPtr CreateXmlDocument(std::string_view rootName, bool withDeclaration) {
  return CreateXmlDocumentWithDeclaration(
      rootName, withDeclaration ? R"(version="1.0" encoding="UTF-8" standalone="yes")" : "");
}

}  // namespace xmldom
