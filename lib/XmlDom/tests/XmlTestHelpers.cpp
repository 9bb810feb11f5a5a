/*
 * Loads XML text into a fresh document and turns a node with its whole subtree back into one
 * compact line, so that tests can compare trees as strings.
 */
#include "lib/XmlDom/tests/XmlTestHelpers.h"

#include <sstream>

namespace xmltest {

using namespace xmldom;

// Writes the node itself by its type, then its children in parentheses by calling itself: an
// element a with n=1 around the text x gives E:a{n=1}(T"x").
std::string Dump(const IXMLNodePtr& node) {
  std::string out;
  switch (node->NodeType()) {
    case TNodeType::ELEMENT: {
      out = "E:" + node->NodeName();
      if (node->Attributes()->Length() > 0) {
        out += "{";
        auto attrs = node->Attributes();
        for (int i = 0; i < attrs->Length(); ++i)
          out += (i ? "," : "") + attrs->Item(i)->NodeName() + "=" + attrs->Item(i)->NodeValue();
        out += "}";
      }
      break;
    }
    case TNodeType::TEXT: out = "T\"" + node->NodeValue() + "\""; break;
    case TNodeType::CDATA_SECTION: out = "C\"" + node->NodeValue() + "\""; break;
    case TNodeType::COMMENT: out = "#\"" + node->NodeValue() + "\""; break;
    case TNodeType::PROCESSING_INSTRUCTION:
      out = "P:" + node->NodeName() + "\"" +
            std::dynamic_pointer_cast<IXMLProcessingInstruction>(node)->Data() + "\"";
      break;
    case TNodeType::DOCUMENT_TYPE: out = "D\"" + node->NodeValue() + "\""; break;
    case TNodeType::DOCUMENT: out = "DOC"; break;
    default: out = "?" + node->NodeName(); break;
  }
  if (node->HasChildNodes()) {
    out += "(";
    auto children = node->ChildNodes();
    for (int i = 0; i < children->Length(); ++i) out += (i ? " " : "") + Dump(children->Item(i));
    out += ")";
  }
  return out;
}

IXMLDocumentPtr Parse(const std::string& xml, bool* ok, TXMLWhiteSpaceHandling ws) {
  IXMLDocumentPtr doc = CreateEmptyXmlDocument();
  // Set before the load, so that it is in force while the text is read.
  doc->SetWhiteSpaceHandling(ws);
  std::istringstream in(xml);
  bool result = doc->LoadFromStream(in);
  // The document is returned after a failed load too, so a caller that cares passes ok.
  if (ok) *ok = result;
  return doc;
}

}  // namespace xmltest
