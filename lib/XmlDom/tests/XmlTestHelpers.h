#pragma once
// Helpers of the XML tests: a compact dump of a tree for comparisons, and loading from text.

#include <string>

#include "lib/XmlDom/XmlDom.h"

namespace xmltest {

// One line per tree: E:name{a=v,b=w}(children) T"text" C"cdata" #"comment" P:target"data" D"doctype".
std::string Dump(const xmldom::IXMLNodePtr& node);

// A document loaded from UTF-8 text (no forced encoding, as a file would be read); `ok` receives
// the load's result.
xmldom::IXMLDocumentPtr Parse(const std::string& xml, bool* ok = nullptr,
                              xmldom::TXMLWhiteSpaceHandling ws = xmldom::wsPreserveInTextOnly);

}  // namespace xmltest
