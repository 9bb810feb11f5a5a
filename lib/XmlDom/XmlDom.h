#pragma once
// The XML document object model: reference-counted interfaces over a tree of nodes, with a lenient
// parser, a writer with three layouts, node selection by a small path language, and documents that
// load and save themselves. Names and values are UTF-8 text; inside, the model works on UTF-16 code
// units.
//
// Ownership: a node lives as long as a counted reference (std::shared_ptr) to it exists. A node's
// child and attribute lists hold their members; the links to the parent and to the owner document
// are not counted, so a caller keeps the document for as long as it works with the tree. A node
// kept beyond its document keeps the document's string table and stays readable; its
// OwnerDocument is then nil.
//
// A tree the parser builds lives in memory of its own, which goes as a whole: a reference to any of
// its nodes or lists counts on that memory and keeps the tree it was read into (the nodes it
// reaches stay as they were; the document's own links are gone), and the links inside the tree
// count nothing. Nodes made by hand are counted one by one. An element made by hand that holds a
// node of a parsed tree keeps that node's tree in memory. However nodes hold each other (an
// element made by hand that takes a node of a tree and is put back into it, two loads of a
// document holding each other's nodes), a document that no one holds goes with everything in
// it; a node made by hand that a caller holds on to keeps what it holds and loses the parent
// that nothing else reaches, as the parent of a removed node would be.
//
// A child list stays its node's list: one held across changes of the children shows them.
//
// Threads: different nodes of one document may be read and changed by different threads, each
// node by one thread at a time, as long as no thread gives anything a name or a value (element
// and attribute names and attribute values go through the document's one string table: those
// changes, and loading, need the document to themselves). The document itself is let go of once
// the threads that use its nodes are done with them.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace xmldom {

enum class TNodeType : uint8_t {
  ELEMENT = 1,
  ATTRIBUTE = 2,
  TEXT = 3,
  CDATA_SECTION = 4,
  ENTITY_REFERENCE = 5,
  ENTITY_NODE = 6,
  PROCESSING_INSTRUCTION = 7,
  COMMENT = 8,
  DOCUMENT = 9,
  DOCUMENT_TYPE = 10,
  DOCUMENT_FRAGMENT = 11,
  NOTATION = 12,
};
// "ELEMENT", "ATTRIBUTE", ... as error messages name the node kinds.
std::string_view NodeTypeName(TNodeType type);

// ofNone: one line; ofFlat: line breaks; ofIndent: line breaks and two blanks per level.
enum TOutputFormat : uint8_t { ofNone, ofFlat, ofIndent };

enum TXMLWhiteSpaceHandling : uint8_t { wsTrim, wsPreserveAll, wsPreserveInTextOnly, wsAutoTag };

// An error of the model, the parser or the writer: a DOM code and an XML code that indexes the
// table of error texts.
class EXMLException : public std::runtime_error {
 public:
  EXMLException(int domCode, int xmlCode, const std::string& message);
  // The text of `xmlCode` with each "%s" replaced by the next argument.
  static EXMLException CreateParseError(int domCode, std::initializer_list<std::string_view> args,
                                        int xmlCode);
  int DOMCode() const { return FDOMCode; }
  int XMLCode() const { return FXMLCode; }

 private:
  int FDOMCode;
  int FXMLCode;
};

class IXMLNode;
class IXMLElement;
class IXMLAttr;
class IXMLText;
class IXMLCharacterData;
class IXMLComment;
class IXMLCDATASection;
class IXMLDocumentType;
class IXMLDocumentFragment;
class IXMLProcessingInstruction;
class IXMLEntityReference;
class IXMLDocument;
class IXMLCustomList;
class IXMLNodeList;
class IXMLAttrList;
class IXMLParseError;
class IUnicodeWriteStream;

using IXMLNodePtr = std::shared_ptr<IXMLNode>;
using IXMLElementPtr = std::shared_ptr<IXMLElement>;
using IXMLAttrPtr = std::shared_ptr<IXMLAttr>;
using IXMLTextPtr = std::shared_ptr<IXMLText>;
using IXMLCharacterDataPtr = std::shared_ptr<IXMLCharacterData>;
using IXMLCommentPtr = std::shared_ptr<IXMLComment>;
using IXMLCDATASectionPtr = std::shared_ptr<IXMLCDATASection>;
using IXMLDocumentTypePtr = std::shared_ptr<IXMLDocumentType>;
using IXMLDocumentFragmentPtr = std::shared_ptr<IXMLDocumentFragment>;
using IXMLProcessingInstructionPtr = std::shared_ptr<IXMLProcessingInstruction>;
using IXMLEntityReferencePtr = std::shared_ptr<IXMLEntityReference>;
using IXMLDocumentPtr = std::shared_ptr<IXMLDocument>;
using IXMLNodeListPtr = std::shared_ptr<IXMLNodeList>;
using IXMLAttrListPtr = std::shared_ptr<IXMLAttrList>;
using IXMLParseErrorPtr = std::shared_ptr<IXMLParseError>;

class IXMLNode {
 public:
  virtual ~IXMLNode() = default;

  // The attribute list and the child list, created empty on first use.
  virtual IXMLAttrListPtr Attributes() = 0;
  virtual IXMLNodeListPtr ChildNodes() = 0;
  virtual IXMLNodePtr FirstChild() const = 0;
  virtual IXMLNodePtr LastChild() const = 0;
  virtual IXMLNodePtr NextSibling() const = 0;
  virtual IXMLNodePtr PreviousSibling() const = 0;
  virtual std::string NodeName() const = 0;
  virtual TNodeType NodeType() const = 0;
  virtual std::string NodeValue() const = 0;
  virtual void SetNodeValue(std::string_view value) = 0;
  virtual IXMLDocumentPtr OwnerDocument() const = 0;
  virtual IXMLNodePtr ParentNode() const = 0;

  virtual IXMLNodePtr InsertBefore(const IXMLNodePtr& newChild, const IXMLNodePtr& refChild) = 0;
  // Returns the node taken out.
  virtual IXMLNodePtr ReplaceChild(const IXMLNodePtr& newChild, const IXMLNodePtr& oldChild) = 0;
  virtual IXMLNodePtr RemoveChild(const IXMLNodePtr& oldChild) = 0;
  virtual IXMLNodePtr AppendChild(const IXMLNodePtr& newChild) = 0;
  // Creates an element of that name in the owner document and appends it.
  virtual IXMLElementPtr AddChild(std::string_view tagName) = 0;
  // Appends the text to a last text child, or appends a new text node.
  virtual IXMLTextPtr AddText(std::string_view text) = 0;
  virtual IXMLElementPtr InsertChild(std::string_view tagName, const IXMLNodePtr& beforeChild) = 0;
  // Removes every child of that name, from the last to the first.
  virtual void RemoveChildren(std::string_view tagName) = 0;
  virtual bool HasChildNodes() const = 0;
  virtual IXMLNodePtr CloneNode(bool deep) const = 0;

  // The text of the children followed by the node's own value; setting it replaces the children
  // by one text node.
  virtual std::string Text() const = 0;
  virtual void SetText(std::string_view value) = 0;

  virtual void WriteToStream(IUnicodeWriteStream& outputStream) const = 0;

  // Selection by path expression ("battery", "/system/battery[2]", "//string[@number=1]", ...).
  virtual IXMLNodePtr SelectSingleNode(std::string_view pattern) = 0;
  virtual IXMLElementPtr FindNode(std::string_view pattern) = 0;
  virtual IXMLElementPtr SelectSingleElement(std::string_view pattern) = 0;
  // The same, but one shared, unchangeable element named "nil" when nothing is found.
  virtual IXMLElementPtr SelectSingleElementNil(std::string_view pattern) = 0;
  // The same, but a new child element of that name when nothing is found.
  virtual IXMLElementPtr SelectSingleElementCreate(std::string_view tagName) = 0;
  virtual IXMLNodeListPtr SelectNodes(std::string_view pattern) = 0;

  // The node written as XML text: as UTF-8 (GetXML, GetXML_UTF8) or as UTF-16 code units.
  virtual std::string GetXML() const = 0;
  virtual std::string GetXMLFormatted(TOutputFormat outputFormat) const = 0;
  virtual std::string GetXML_UTF8() const = 0;
  virtual std::string GetXMLFormatted_UTF8(TOutputFormat outputFormat) const = 0;
  virtual std::u16string GetXML_Unicode() const = 0;
  virtual std::u16string GetXMLFormatted_Unicode(TOutputFormat outputFormat) const = 0;

  virtual std::string GetAttribute(std::string_view name) const = 0;
  virtual std::string GetAttributeDef(std::string_view name, std::string_view defValue) const = 0;
  // Replaces an attribute of the same name in its place, or appends one; returns this node.
  virtual IXMLNodePtr SetAttribute(std::string_view name, std::string_view value) = 0;
  virtual IXMLNodePtr RemoveAttribute(std::string_view name) = 0;
  virtual IXMLAttrPtr GetAttributeNode(std::string_view name) const = 0;
  virtual IXMLAttrPtr SetAttributeNode(const IXMLAttrPtr& newAttr) = 0;  // not supported
  virtual IXMLAttrPtr RemoveAttributeNode(const IXMLAttrPtr& oldAttr) = 0;
  virtual bool HasAttribute(std::string_view name) const = 0;

  // Text, CDATA section or document type.
  virtual bool IsTextElement() const = 0;
  virtual bool IsNodeElement() const = 0;
};

class IXMLElement : public virtual IXMLNode {
 public:
  virtual std::string TagName() const = 0;
  // Every descendant element of that name in document order, this element excluded.
  virtual IXMLNodeListPtr GetElementsByTagName(std::string_view name) = 0;
  virtual void Normalize() = 0;  // not supported
  virtual bool PreserveWhiteSpace() const = 0;
  virtual void SetPreserveWhiteSpace(bool value) = 0;
};

class IXMLAttr : public virtual IXMLNode {
 public:
  virtual std::string Name() const = 0;
  virtual bool Specified() const = 0;
  virtual std::string Value() const = 0;
  virtual void SetValue(std::string_view value) = 0;
};

class IXMLProcessingInstruction : public virtual IXMLNode {
 public:
  virtual std::string Data() const = 0;
  virtual std::string Target() const = 0;
};

class IXMLCharacterData : public virtual IXMLNode {
 public:
  virtual std::string Data() const = 0;
  virtual int Length() const = 0;  // in UTF-16 code units
  virtual void SetData(std::string_view data) = 0;
  // Not supported.
  virtual std::string SubstringData(int offset, int count) = 0;
  virtual void AppendData(std::string_view arg) = 0;
  virtual void InsertData(int offset, std::string_view arg) = 0;
  virtual void DeleteData(int offset, int count) = 0;
  virtual void ReplaceData(int offset, int count, std::string_view arg) = 0;
};

class IXMLText : public virtual IXMLCharacterData {
 public:
  virtual IXMLTextPtr SplitText(int offset) = 0;  // not supported
};

class IXMLComment : public virtual IXMLCharacterData {};
class IXMLCDATASection : public virtual IXMLText {};
class IXMLDocumentType : public virtual IXMLText {};
class IXMLDocumentFragment : public virtual IXMLNode {};
class IXMLEntityReference : public virtual IXMLNode {};

class IXMLParseError {
 public:
  virtual ~IXMLParseError() = default;
  virtual int ErrorCode() const = 0;
  virtual int FilePos() const = 0;
  virtual int Line() const = 0;
  virtual int LinePos() const = 0;
  virtual std::string Reason() const = 0;
  virtual std::string SrcText() const = 0;
  virtual std::string URL() const = 0;
};

class IXMLDocument : public virtual IXMLNode {
 public:
  virtual IXMLDocumentTypePtr DocType() const = 0;
  // The first child that is an element; nil when there is none.
  virtual IXMLElementPtr DocumentElement() const = 0;
  virtual void SetDocumentElement(const IXMLElementPtr& element) = 0;

  // New nodes of this document, attached nowhere.
  virtual IXMLAttrPtr CreateAttribute(std::string_view name) = 0;
  virtual IXMLCDATASectionPtr CreateCDATASection(std::string_view data) = 0;
  virtual IXMLCommentPtr CreateComment(std::string_view data) = 0;
  virtual IXMLDocumentTypePtr CreateDocType(std::string_view data) = 0;  // also becomes DocType
  virtual IXMLDocumentFragmentPtr CreateDocumentFragment() = 0;
  virtual IXMLElementPtr CreateElement(std::string_view tagName) = 0;
  virtual IXMLEntityReferencePtr CreateEntityReference(std::string_view name) = 0;  // not supported
  virtual IXMLProcessingInstructionPtr CreateProcessingInstruction(std::string_view target,
                                                                   std::string_view data) = 0;
  virtual IXMLTextPtr CreateTextNode(std::string_view data) = 0;
  virtual IXMLNodeListPtr GetElementsByTagName(std::string_view tagName) = 0;

  // Loading replaces the whole content. A parse error makes the result false and fills
  // ParseError; the nodes read before the error stay. A file that cannot be opened raises.
  virtual bool Load(const std::string& fileName) = 0;
  virtual bool LoadFromFile(const std::string& fileName) = 0;
  virtual bool LoadFromStream(std::istream& stream) = 0;
  // `forceEncoding` is a code page (65001 UTF-8, 1200 UTF-16, ...) that overrules byte-order mark
  // and declaration; 0 for none.
  virtual bool LoadFromStream(std::istream& stream, uint16_t forceEncoding) = 0;
  virtual bool LoadXML(std::u16string_view xml) = 0;
  virtual bool LoadXML_UTF8(std::string_view xml) = 0;

  // Saving writes in the encoding that the XML declaration names (UTF-8 otherwise). A file is
  // replaced atomically: a failure leaves the old file as it was.
  virtual void Save(const std::string& fileName, TOutputFormat outputFormat) = 0;
  virtual void SaveToFile(const std::string& fileName, TOutputFormat outputFormat) = 0;
  virtual void SaveToStream(std::ostream& outputStream, TOutputFormat outputFormat) = 0;

  virtual IXMLParseErrorPtr ParseError() const = 0;
  virtual TXMLWhiteSpaceHandling WhiteSpaceHandling() const = 0;
  virtual void SetWhiteSpaceHandling(TXMLWhiteSpaceHandling value) = 0;
};

// Enumerators over the live lists: MoveNext advances while there is a next member.
class TXMLNodeListEnumerator {
 public:
  explicit TXMLNodeListEnumerator(IXMLNodeListPtr list) : fList(std::move(list)) {}
  bool MoveNext();
  IXMLNodePtr Current() const;

 private:
  int fIndex = -1;
  IXMLNodeListPtr fList;
};

class TXMLAttrListEnumerator {
 public:
  explicit TXMLAttrListEnumerator(IXMLAttrListPtr list) : fList(std::move(list)) {}
  bool MoveNext();
  IXMLAttrPtr Current() const;

 private:
  int fIndex = -1;
  IXMLAttrListPtr fList;
};

class IXMLCustomList {
 public:
  virtual ~IXMLCustomList() = default;
  virtual int Length() const = 0;
  // Fails with std::out_of_range outside the list.
  virtual IXMLNodePtr Item(int index) const = 0;
  virtual IXMLNodePtr Get(int index) const = 0;
  virtual int Add(const IXMLNodePtr& node) = 0;
  virtual int IndexOf(const IXMLNodePtr& node) const = 0;
  virtual void Insert(int index, const IXMLNodePtr& node) = 0;
  virtual int Remove(const IXMLNodePtr& node) = 0;  // the former index or -1
  virtual void Delete(int index) = 0;  // an index at or past the end is ignored
  virtual void Clear() = 0;
  virtual IXMLNodePtr FindNode(std::string_view nodeName) const = 0;
};

class IXMLNodeList : public virtual IXMLCustomList {
 public:
  virtual IXMLNodePtr AddNode(const IXMLNodePtr& arg) = 0;
  virtual void Reset() = 0;
  virtual IXMLNodePtr NextNode() = 0;  // nil past the end
  virtual TXMLNodeListEnumerator GetEnumerator() = 0;
};

class IXMLAttrList : public virtual IXMLCustomList {
 public:
  virtual IXMLAttrPtr GetNamedItem(std::string_view name) const = 0;
  // Replaces an attribute of the same name in its place and returns it, or appends `arg` and
  // returns nil.
  virtual IXMLAttrPtr SetNamedItem(const IXMLAttrPtr& arg) = 0;
  virtual IXMLAttrPtr RemoveNamedItem(std::string_view name) = 0;
  virtual std::string GetValue(std::string_view name) const = 0;
  // Sets the value of the attribute of that name, appending a new attribute when there is none.
  virtual void SetValue(std::string_view name, std::string_view value) = 0;
  virtual TXMLAttrListEnumerator GetEnumerator() = 0;
};

// Range-for over a node list (live, like the enumerator): for (const IXMLNodePtr& n : *list).
class TXMLNodeListIterator {
 public:
  TXMLNodeListIterator(const IXMLCustomList* list, int index) : fList(list), fIndex(index) {}
  IXMLNodePtr operator*() const { return fList->Item(fIndex); }
  TXMLNodeListIterator& operator++() {
    ++fIndex;
    return *this;
  }
  bool operator!=(const TXMLNodeListIterator&) const { return fIndex < fList->Length(); }

 private:
  const IXMLCustomList* fList;
  int fIndex;
};
inline TXMLNodeListIterator begin(const IXMLCustomList& list) { return {&list, 0}; }
inline TXMLNodeListIterator end(const IXMLCustomList& list) { return {&list, -1}; }

// A new empty document.
IXMLDocumentPtr CreateEmptyXmlDocument();
// A new document with a declaration (when `declaration` is not empty) and an empty element.
IXMLDocumentPtr CreateXmlDocumentWithDeclaration(std::string_view rootName,
                                                 std::string_view declaration);
// The same with the declaration version="1.0" encoding="UTF-8" standalone="yes" when asked for.
IXMLDocumentPtr CreateXmlDocument(std::string_view rootName, bool withDeclaration);

}  // namespace xmldom
