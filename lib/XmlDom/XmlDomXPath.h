#pragma once
// Node selection by a small subset of XPath: absolute and relative paths of steps separated by
// "/" ("//" searches all descendants), steps ".", "..", "@name", "@*", "name" and "*", and one
// predicate per step: a position [n], an attribute test [@name] or [@name=value], or a path test
// [path] or [path=value] on the first text of the node the path selects.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/XmlDom/XmlDom.h"

namespace xmldom {

class TXMLNode;
class TXMLNodeList;

// A malformed path expression.
class EXMLXPath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TXMLXPathEvaluator {
 public:
  IXMLNodeListPtr Evaluate(TXMLNode* rootNode, std::u16string_view expression);

 private:
  struct Step {
    std::u16string_view Name;
    std::u16string_view Predicate;
    bool HasPredicate = false;
    bool Descendant = false;
  };
  bool NextStep(Step& step);
  void ApplyStep(const Step& step, TXMLNode* node, std::vector<TXMLNode*>& collected);
  void FilterByPredicate(const Step& step, std::vector<TXMLNode*>& collected);

  std::u16string_view FExpression;
  size_t FPosExpression = 0;  // index of the next character to parse
};

// Evaluates `expression` from `node`; the result is a new list.
IXMLNodeListPtr XPathSelect(TXMLNode* node, std::u16string_view expression);

}  // namespace xmldom
