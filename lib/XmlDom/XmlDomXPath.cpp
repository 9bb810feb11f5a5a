/*
 * Evaluates a small subset of XPath over the node tree. The expression is cut into steps at "/",
 * and each step turns the current set of nodes into the next one, in which the following step
 * searches. A predicate filters what a step found below one context node and, for a child path,
 * runs a nested evaluation from each candidate. The working sets are plain pointers that keep
 * nothing alive; counted references are made only when the final set goes into the result list.
 * Malformed expressions throw EXMLXPath as the step is reached, so earlier steps have already run.
 */
#include "lib/XmlDom/XmlDomXPath.h"

#include <climits>

#include "lib/XmlDom/XmlDomNodes.h"
#include "lib/XmlDom/XmlDom_LookupTables.h"

namespace xmldom {
namespace {

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsXmlWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A whole number, with an optional sign.
bool ParseWholeNumber(std::u16string_view s, long long& value) {
  bool negative = false;
  if (!s.empty() && (s.front() == u'-' || s.front() == u'+')) {
    negative = s.front() == u'-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  value = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    // Further digits are dropped once another could overflow. The value is then still far above
    // any possible node count, so such a position simply matches nothing.
    if (value < LLONG_MAX / 10) value = value * 10 + (c - u'0');
  }
  if (negative) value = -value;
  return true;
}

bool Matches(const TXMLNode* node, std::u16string_view name) {
  return name == u"*" || node->NodeNameView() == name;
}

void CollectAttributes(const TXMLNode* node, std::u16string_view name, std::vector<TXMLNode*>& out) {
  const TXMLAttrList* list = node->AttrList();
  if (!list) return;
  for (size_t i = 0; i < list->Count(); ++i)
    if (Matches(list->At(i).get(), name)) out.push_back(list->At(i).get());
}

// Leaves out the attributes of `node` itself; ApplyStep collects those separately, first.
void CollectDescendantAttributes(const TXMLNode* node, std::u16string_view name,
                                 std::vector<TXMLNode*>& out) {
  for (size_t i = 0; i < node->ChildCount(); ++i) {
    if (node->ChildTypeAt(i) != TNodeType::ELEMENT) continue;
    const TXMLNode* child = node->ChildAt(i);
    CollectAttributes(child, name, out);
    CollectDescendantAttributes(child, name, out);
  }
}

// An element is added before its descendants are searched, so matches come in document order,
// which positions such as [2] count on. `node` itself is never a match.
void CollectElements(const TXMLNode* node, std::u16string_view name, bool descendant,
                     std::vector<TXMLNode*>& out) {
  for (size_t i = 0; i < node->ChildCount(); ++i) {
    if (node->ChildTypeAt(i) != TNodeType::ELEMENT) continue;
    TXMLNode* child = node->ChildAt(i);
    if (Matches(child, name)) out.push_back(child);
    if (descendant) CollectElements(child, name, true, out);
  }
}

}  // namespace

// Cuts the next step off the expression; false at its end. For "a//item[2]" the first call gives
// "a", the second "item" with Descendant set and predicate "2". A trailing "/" leaves an empty
// step and throws.
bool TXMLXPathEvaluator::NextStep(Step& step) {
  if (FPosExpression >= FExpression.size()) return false;
  step = Step();
  if (FExpression[FPosExpression] == u'/') {
    ++FPosExpression;
    if (FPosExpression < FExpression.size() && FExpression[FPosExpression] == u'/') {
      ++FPosExpression;
      step.Descendant = true;
    }
  }
  size_t start = FPosExpression;
  size_t end = start;
  // A "/" inside a predicate belongs to the predicate's path.
  for (int depth = 0; end < FExpression.size(); ++end) {
    char16_t c = FExpression[end];
    if (c == u'[') ++depth;
    else if (c == u']' && depth > 0) --depth;
    else if (c == u'/' && depth == 0) break;
  }
  if (end == start) throw EXMLXPath("Empty element at position " + std::to_string(start + 1));
  FPosExpression = end;
  std::u16string_view text = FExpression.substr(start, end - start);
  size_t open = text.find(u'[');
  if (open != std::u16string_view::npos) {
    if (text.back() != u']') throw EXMLXPath("Invalid syntax at position " + std::to_string(end));
    step.Name = text.substr(0, open);
    // The check above ensures a "]" after the "[", so the length cannot wrap below zero: "item[2]"
    // has size 7 and open 4, giving 1 character.
    step.Predicate = text.substr(open + 1, text.size() - open - 2);
    step.HasPredicate = true;
  } else {
    size_t close = text.find(u']');
    if (close != std::u16string_view::npos)
      throw EXMLXPath("Invalid syntax at position " + std::to_string(close + 1));
    step.Name = text;
  }
  return true;
}

void TXMLXPathEvaluator::ApplyStep(const Step& step, TXMLNode* node, std::vector<TXMLNode*>& collected) {
  if (step.Name.starts_with(u'@')) {
    std::u16string_view name = step.Name.substr(1);
    CollectAttributes(node, name, collected);
    if (step.Descendant) CollectDescendantAttributes(node, name, collected);
  } else {
    CollectElements(node, step.Name, step.Descendant, collected);
  }
}

// Narrows the matches of a single context node, so "a/b[1]" keeps the first b of each a, not one b
// overall.
void TXMLXPathEvaluator::FilterByPredicate(const Step& step, std::vector<TXMLNode*>& collected) {
  std::u16string_view predicate = Trim(step.Predicate);
  long long position;
  if (ParseWholeNumber(predicate, position)) {
    if (position <= 0) throw EXMLXPath("Invalid predicate [" + ToU8(step.Predicate) + "]");
    if (static_cast<unsigned long long>(position) <= collected.size()) {
      // The pointer is copied out first, since assign must not be given a reference into the
      // vector it overwrites.
      TXMLNode* kept = collected[static_cast<size_t>(position - 1)];
      collected.assign(1, kept);
    } else {
      collected.clear();
    }
    return;
  }
  // Without "=" the value stays "*", which asks only that the attribute or path exists.
  std::u16string_view name = predicate, value = u"*";
  // The first "=" splits, so a value may contain more of them: a='x=y' compares a with x=y.
  size_t eq = predicate.find(u'=');
  if (eq != std::u16string_view::npos) {
    name = Trim(predicate.substr(0, eq));
    value = Trim(predicate.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
  }
  bool any = value == u"*";
  std::vector<TXMLNode*> kept;
  for (TXMLNode* node : collected) {
    bool keep = false;
    if (name.starts_with(u'@')) {
      std::vector<TXMLNode*> attrs;
      CollectAttributes(node, name.substr(1), attrs);
      for (const TXMLNode* attr : attrs)
        keep = keep || any || static_cast<const TXMLAttr*>(attr)->ValueView() == value;
    } else {
      // A separate evaluator, because Evaluate overwrites the expression and position that the
      // outer one is still stepping through.
      TXMLXPathEvaluator inner;
      IXMLNodeListPtr found = inner.Evaluate(node, name);
      if (found->Length() > 0) {
        // Only the first node found is compared; `found` keeps it alive meanwhile.
        const TXMLNode* selected = NodeOf(found->Item(0).get());
        if (any) {
          keep = true;
        } else {
          const auto* element = selected->NodeType() == TNodeType::ELEMENT ? static_cast<const TXMLElement*>(selected) : nullptr;
          // Text held in the element itself is compared in place, and the loop below is skipped.
          // Otherwise the first text child alone decides.
          if (element && element->HoldsText()) keep = element->HeldText() == value;
          for (size_t i = 0; !(element && element->HoldsText()) && i < selected->ChildCount(); ++i) {
            const TXMLNode* child = selected->ChildAt(i);
            if (!child->IsTextElement()) continue;
            keep = static_cast<const TXMLCharacterData*>(child)->ValueRef() == value;
            break;
          }
        }
      }
    }
    if (keep) kept.push_back(node);
  }
  collected.swap(kept);
}

IXMLNodeListPtr TXMLXPathEvaluator::Evaluate(TXMLNode* rootNode, std::u16string_view expression) {
  auto result = MakeNode<TXMLNodeList>();
  if (expression.empty() || !rootNode) return result;
  FExpression = expression;
  FPosExpression = 0;
  std::vector<TXMLNode*> context;
  // Held while the path is followed from it.
  std::shared_ptr<TXMLDocument> document;
  if (expression.front() == u'/') {
    if (rootNode->NodeType() == TNodeType::DOCUMENT)
      context.push_back(rootNode);
    else if ((document = rootNode->Document()))
      context.push_back(document.get());
  } else {
    context.push_back(rootNode);
  }
  Step step;
  std::vector<TXMLNode*> next, collected;
  while (NextStep(step)) {
    next.clear();
    for (TXMLNode* node : context) {
      if (step.Name == u".") {
        next.push_back(node);
        continue;
      }
      if (step.Name == u"..") {
        // The parent is added once for each context node, so two siblings yield it twice. A node
        // without a parent drops out.
        if (node->Parent()) next.push_back(node->Parent());
        continue;
      }
      collected.clear();
      ApplyStep(step, node, collected);
      if (step.HasPredicate) FilterByPredicate(step, collected);
      next.insert(next.end(), collected.begin(), collected.end());
    }
    context.swap(next);
  }
  // Self turns the plain pointers into references the result can hold, while `document` still
  // keeps an absolute path's starting point alive.
  for (TXMLNode* node : context) result->Append(node->Self());
  return result;
}

IXMLNodeListPtr XPathSelect(TXMLNode* node, std::u16string_view expression) {
  TXMLXPathEvaluator evaluator;
  return evaluator.Evaluate(node, expression);
}

}  // namespace xmldom
