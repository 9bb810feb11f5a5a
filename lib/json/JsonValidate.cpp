// Schema validation: a rule object states the type, members, elements, allowed values, lengths and
// ranges of a value; named rules can be inherited. Every violation goes to the callback.

#include <unordered_map>
#include <unordered_set>

#include "lib/json/Json.h"

namespace qmjson {

namespace {

// Checks a JSON value against a rule object by walking both together and reporting violations
// through a callback with a path such as ".items[2].id". Validate first gathers the named rules
// from the definitions and the main rule, then ValidateNode checks the root and recurses through
// ValidateMembers and ValidateElements. The gathering must finish first, because rule lookups
// climb "inherit" links by name through that shared table. Failures travel upwards as false return
// values, while a malformed rule also sets a flag that makes the final result false. RuleType is
// the parsed form of a rule's "type" text and selects the checks for a node.
enum RuleType { rtNone, rtStr, rtInt, rtFloat, rtNumber, rtText, rtBool, rtMap, rtSeq, rtScalar, rtAny };

// Inheritance chains longer than this are taken as a cycle in the rules.
constexpr int kMaxInherit = 64;

class Validator {
 public:
  Validator(TJsonOnValidateError cb, void* sender) : cb_(cb), sender_(sender) {}

  void Report(TJsonValidateError e, const std::u16string& path) {
    // The flag is set even when there is no callback, so the final result does not depend on
    // whether anyone listens.
    if (e == veRuleMalformated) malformed_ = true;
    if (cb_) cb_(sender_, e, path);
  }
  // A malformed rule makes the whole result false, wherever it was found.
  bool Malformed() const { return malformed_; }

  // Registers a rule under its "name" and descends into nested rules, following only the type
  // written in the rule itself. A name met again replaces the earlier entry, so the last rule
  // visited wins.
  void CollectNamedRules(const IJsonObject& rule) {
    if (!rule || !rule->AsObject()) return;
    TJsonTableString* t = rule->AsObject();
    IJsonObject name = t->GetO(u"name");
    if (name && name->DataType() == stString) named_[name->AsString()] = rule;
    std::u16string type = t->GetS(u"type");
    if (type == u"map") {
      IJsonObject mapping = t->GetO(u"mapping");
      if (mapping && mapping->AsObject())
        mapping->AsObject()->ForEach([&](const TJsonMember* e) {
          if (e->FPtr && e->FPtr->DataType() == stObject) CollectNamedRules(e->FPtr);
        });
    } else if (type == u"seq") {
      IJsonObject seq = t->GetO(u"sequence");
      if (seq && seq->DataType() == stObject) CollectNamedRules(seq);
    }
  }

  // The rule's own member, else the inherited rule's (transitively).
  IJsonObject FindRuleItem(IJsonObject rule, std::u16string_view name) {
    // Looks at the rule itself and at most 63 ancestors. If A inherits B and B inherits A, a
    // search for an item neither has stops after 64 steps and counts as not found.
    for (int hop = 0; rule && rule->AsObject() && hop < kMaxInherit; ++hop) {
      TJsonTableString* t = rule->AsObject();
      IJsonObject v = t->GetO(name);
      if (v) return v;
      rule = Inherited(rule);
    }
    return {};
  }

  // Inherits mappings member by member, whereas FindRuleItem would stop at the nearest "mapping"
  // as a whole. If a rule maps "a" and its parent maps "a" and "b", "a" comes from the rule and
  // "b" from the parent.
  IJsonObject FindMappingRule(IJsonObject rule, std::u16string_view member) {
    for (int hop = 0; rule && rule->AsObject() && hop < kMaxInherit; ++hop) {
      IJsonObject mapping = rule->AsObject()->GetO(u"mapping");
      if (mapping && mapping->AsObject()) {
        IJsonObject v = mapping->AsObject()->GetO(member);
        if (v) return v;
      }
      rule = Inherited(rule);
    }
    return {};
  }

  // Mapping entries, own first, inherited ones added when missing.
  std::vector<std::pair<std::u16string, IJsonObject>> MappingEntries(IJsonObject rule) {
    std::vector<std::pair<std::u16string, IJsonObject>> out;
    std::unordered_set<std::u16string> seen;
    for (int hop = 0; rule && rule->AsObject() && hop < kMaxInherit; ++hop) {
      IJsonObject mapping = rule->AsObject()->GetO(u"mapping");
      if (mapping && mapping->AsObject())
        mapping->AsObject()->ForEach([&](const TJsonMember* e) {
          // The first insertion of a name wins, and the walk starts at the rule itself, so a
          // derived entry hides the inherited one of the same name.
          if (seen.insert(e->Name()).second) out.emplace_back(e->Name(), e->FPtr);
        });
      rule = Inherited(rule);
    }
    return out;
  }

  // An absent flag means false. A flag that is not a boolean also returns false, so the caller
  // carries on as if it were unset, and only the malformed mark left by Report makes the whole
  // validation fail.
  bool RuleFlag(const std::u16string& flag, const IJsonObject& rule) {
    IJsonObject v = FindRuleItem(rule, flag);
    if (!v) return false;
    if (v->DataType() == stBoolean) return v->AsBoolean();
    Report(veRuleMalformated, flag);
    return false;
  }

  // Checks one value in stages: presence, type, then length, range or contents, and finally the
  // enum. A failed stage ends the work on this node, so later stages do not report on it.
  bool ValidateNode(const IJsonObject& value, const IJsonObject& rule, const std::u16string& path) {
    if (!value) {
      if (RuleFlag(u"required", rule)) {
        Report(veFieldIsRequired, path);
        return false;
      }
      // A missing value that is not required passes here without its type, range or enum being
      // looked at.
      return true;
    }
    RuleType type = TypeOf(FindRuleItem(rule, u"type"));
    TJsonType dt = value->DataType();
    auto wrongType = [&]() {
      Report(veInvalidDataType, path);
      return false;
    };
    bool ok = true;
    switch (type) {
      case rtNone:
        Report(veRuleMalformated, path);
        return false;
      case rtStr:
        if (dt != stString) return wrongType();
        // The && skips the range check when the length is already wrong, so this line reports
        // length or range violations for a value, not both.
        ok = CheckLength(static_cast<int64_t>(value->AsString().size()), rule, path) && CheckRange(value, rule, path);
        break;
      case rtInt:
        if (dt != stInt) return wrongType();
        ok = CheckRange(value, rule, path);
        break;
      case rtFloat:
        if (dt != stDouble && dt != stCurrency) return wrongType();
        ok = CheckRange(value, rule, path);
        break;
      case rtNumber:
        if (dt != stDouble && dt != stCurrency && dt != stInt) return wrongType();
        ok = CheckRange(value, rule, path);
        break;
      case rtText:
        if (dt != stDouble && dt != stCurrency && dt != stInt && dt != stString) return wrongType();
        // The length applies to the value's text form, numbers included, and counts UTF-16 units.
        ok = CheckLength(static_cast<int64_t>(value->AsString().size()), rule, path) &&
             CheckRange(value, rule, path);
        break;
      case rtBool:
        if (dt != stBoolean) return wrongType();
        ok = CheckRange(value, rule, path);
        break;
      case rtScalar:
        if (dt != stBoolean && dt != stDouble && dt != stCurrency && dt != stInt && dt != stString)
          return wrongType();
        ok = CheckLength(static_cast<int64_t>(value->AsString().size()), rule, path) &&
             CheckRange(value, rule, path);
        break;
      case rtMap:
        // A JSON null is accepted as a map without looking at its members, but the enum check
        // below still applies.
        if (dt == stNull) break;
        if (dt != stObject) {
          Report(veRuleMalformated, path);
          return false;
        }
        ok = ValidateMembers(value, rule, path);
        break;
      case rtSeq:
        if (dt != stArray) {
          Report(veRuleMalformated, path);
          return false;
        }
        ok = ValidateElements(value, rule, path);
        break;
      case rtAny:
        break;
    }
    if (ok) ok = CheckEnum(value, rule, path);
    return ok;
  }

 private:
  // Gives an empty result for a missing, non-string or unknown "inherit", which ends the lookup
  // loops as if the chain stopped there.
  IJsonObject Inherited(const IJsonObject& rule) {
    IJsonObject inh = rule->AsObject()->GetO(u"inherit");
    if (!inh || inh->DataType() != stString) return {};
    auto it = named_.find(inh->AsString());
    return it == named_.end() ? IJsonObject() : it->second;
  }

  // The match is exact and case-sensitive. A missing, non-string or unknown type becomes rtNone,
  // which ValidateNode reports as a malformed rule.
  static RuleType TypeOf(const IJsonObject& v) {
    if (!v || v->DataType() != stString) return rtNone;
    static const std::unordered_map<std::u16string, RuleType> kTypes = {
        {u"str", rtStr},   {u"int", rtInt},   {u"float", rtFloat}, {u"number", rtNumber},
        {u"text", rtText}, {u"bool", rtBool}, {u"map", rtMap},     {u"seq", rtSeq},
        {u"scalar", rtScalar}, {u"any", rtAny}};
    auto it = kTypes.find(v->AsString());
    return it == kTypes.end() ? rtNone : it->second;
  }

  // Compares in both directions: members of the value that have no rule, then mapped names the
  // value lacks. It goes on after a failure so that one run reports violations in all members.
  bool ValidateMembers(const IJsonObject& value, const IJsonObject& rule, const std::u16string& path) {
    bool ok = true;
    TJsonTableString* t = value->AsObject();
    std::vector<std::pair<std::u16string, IJsonObject>> members;
    // Members are copied out first, so the recursive checks and the callbacks they trigger run
    // outside ForEach.
    t->ForEach([&](const TJsonMember* e) { members.emplace_back(e->Name(), e->FPtr); });
    for (auto& [name, v] : members) {
      IJsonObject mr = FindMappingRule(rule, name);
      // The root path is empty, so member "a" of the root is reported as ".a" and its member "b"
      // as ".a.b".
      std::u16string p = path + u"." + name;
      if (mr && mr->DataType() == stObject) {
        if (!ValidateNode(v, mr, p)) ok = false;
      } else {
        Report(veUnexpectedField, p);
        ok = false;
      }
    }
    for (auto& [name, mr] : MappingEntries(rule)) {
      // Tests whether the name exists, not whether it holds a value. The entry's "required" flag
      // plays no part here; ValidateNode uses it for a member that is present without a value.
      if (!t->SearchEntry(name, stEQual)) {
        Report(veFieldNotFound, path + u"." + name);
        ok = false;
      }
    }
    return ok;
  }

  // Checks elements one by one, then uniqueness, and the array's length only if all of that
  // passed. Without a "sequence" rule just the length is checked.
  bool ValidateElements(const IJsonObject& value, const IJsonObject& rule, const std::u16string& path) {
    TJsonArray* a = value->AsArray();
    bool ok = true;
    IJsonObject seq = FindRuleItem(rule, u"sequence");
    auto elemPath = [&](int i) { return path + u"[" + ToU16(i) + u"]"; };
    if (seq) {
      if (seq->DataType() != stObject) {
        Report(veRuleMalformated, path);
        return false;
      }
      for (int i = 0; i < a->Length(); ++i)
        if (!ValidateNode(a->GetO(i), seq, elemPath(i))) ok = false;
      // Uniqueness compares text forms and skips missing elements and empty texts. The later
      // occurrence is the one reported: for ["x","y","x"] that is index 2.
      if (RuleFlag(u"unique", seq)) {
        std::unordered_set<std::u16string> seen;
        for (int i = 0; i < a->Length(); ++i) {
          IJsonObject el = a->GetO(i);
          if (!el) continue;
          std::u16string text = el->AsString();
          if (text.empty()) continue;
          if (!seen.insert(text).second) {
            Report(veDuplicateEntry, elemPath(i));
            ok = false;
          }
        }
      }
      // When the elements are maps, a mapped member can be unique across the array. The set of
      // seen texts starts afresh for each member name, so equal texts under different names do not
      // clash.
      if (TypeOf(FindRuleItem(seq, u"type")) == rtMap) {
        for (auto& [name, mr] : MappingEntries(seq)) {
          if (!mr || mr->DataType() != stObject || !RuleFlag(u"unique", mr)) continue;
          std::unordered_set<std::u16string> seen;
          for (int i = 0; i < a->Length(); ++i) {
            IJsonObject el = a->GetO(i);
            if (!el || !el->AsObject()) continue;
            IJsonObject m = el->AsObject()->GetO(name);
            if (!m) continue;
            std::u16string text = m->AsString();
            if (text.empty()) continue;
            if (!seen.insert(text).second) {
              Report(veDuplicateEntry, elemPath(i) + u"." + name);
              ok = false;
            }
          }
        }
      }
    }
    if (ok) ok = CheckLength(a->Length(), rule, path);
    return ok;
  }

  // Takes the nearest "length" object as a whole: a rule that states just "max" does not pick up
  // "min" from its parent.
  bool CheckLength(int64_t length, const IJsonObject& rule, const std::u16string& path = {}) {
    IJsonObject l = FindRuleItem(rule, u"length");
    if (!l) return true;
    if (!l->AsObject()) {
      Report(veRuleMalformated, u"");
      return false;
    }
    TJsonTableString* t = l->AsObject();
    bool ok = true;
    // Bounds are tested independently, so one length can be reported more than once. An absent
    // bound is skipped. Length 5 passes "min" 5 but fails "minex" 5.
    auto bound = [&](std::u16string_view name, auto violates) {
      IJsonObject b = t->GetO(name);
      if (b && violates(b->AsInteger())) {
        Report(veInvalidLength, path);
        ok = false;
      }
    };
    bound(u"min", [&](int64_t b) { return length < b; });
    bound(u"max", [&](int64_t b) { return length > b; });
    bound(u"minex", [&](int64_t b) { return length <= b; });
    bound(u"maxex", [&](int64_t b) { return length >= b; });
    return ok;
  }

  bool CheckRange(const IJsonObject& value, const IJsonObject& rule, const std::u16string& path) {
    IJsonObject rg = FindRuleItem(rule, u"range");
    if (!rg) return true;
    if (!rg->AsObject()) {
      Report(veRuleMalformated, u"");
      return false;
    }
    TJsonTableString* t = rg->AsObject();
    bool ok = true;
    // Each bound lists the comparison results that violate it; any other result passes.
    auto bound = [&](std::u16string_view name, std::initializer_list<TJsonCompareResult> bad) {
      IJsonObject b = t->GetO(name);
      if (!b) return;
      TJsonCompareResult c = b->Compare(value);  // the bound against the value
      for (TJsonCompareResult x : bad)
        if (c == x) {
          Report(veInvalidRange, path);
          ok = false;
          return;
        }
    };
    // The bound is on the left, so the signs look reversed: "min" 10 against value 7 gives cpGreat
    // and fails, while "max" 10 against value 12 gives cpLess and fails.
    bound(u"min", {cpGreat});
    bound(u"max", {cpLess});
    bound(u"minex", {cpEqu, cpGreat});
    bound(u"maxex", {cpEqu, cpLess});
    return ok;
  }

  bool CheckEnum(const IJsonObject& value, const IJsonObject& rule, const std::u16string& path) {
    IJsonObject e = FindRuleItem(rule, u"enum");
    if (!e) return true;
    if (!e->AsArray()) {
      Report(veRuleMalformated, u"");
      return false;
    }
    // Allowed values are matched by text form, not by data type. Missing entries are skipped, and
    // an empty list rejects every value.
    std::u16string text = value->AsString();
    TJsonArray* a = e->AsArray();
    for (int i = 0; i < a->Length(); ++i) {
      IJsonObject el = a->GetO(i);
      if (el && el->AsString() == text) return true;
    }
    Report(veValueNotInEnum, path);
    return false;
  }

  static std::u16string ToU16(int i) {
    // Decimal digits are ASCII, so widening char by char gives the right UTF-16 text.
    std::string s = std::to_string(i);
    return std::u16string(s.begin(), s.end());
  }

  TJsonOnValidateError cb_;
  void* sender_;
  bool malformed_ = false;
  // Rules by name, complete before the first ValidateNode call, so a rule can inherit from one
  // that is defined after it.
  std::unordered_map<std::u16string, IJsonObject> named_;
};

}  // namespace

bool TJsonObject::Validate(const IJsonObject& rules, const IJsonObject& defs, TJsonOnValidateError callback,
                           void* sender) {
  Validator v(callback, sender);
  // Definitions that are absent or not an array are ignored, but an entry in the array that is not
  // an object ends validation at once.
  if (defs && defs->DataType() == stArray) {
    TJsonArray* a = defs->AsArray();
    for (int i = 0; i < a->Length(); ++i) {
      IJsonObject d = a->GetO(i);
      if (!d || d->DataType() != stObject) {
        v.Report(veRuleMalformated, u"");
        return false;
      }
      v.CollectNamedRules(d);
    }
  }
  if (!rules || rules->DataType() != stObject) {
    v.Report(veRuleMalformated, u"");
    return false;
  }
  // Collected after the definitions, so a name used in both places refers to the rule from the
  // main rule object.
  v.CollectNamedRules(rules);
  bool ok = v.ValidateNode(Self(), rules, u"");
  // Both parts are needed: a non-boolean "required" on a missing value lets ValidateNode return
  // true, and only the malformed mark turns the result false.
  return ok && !v.Malformed();
}

bool TJsonObject::Validate(std::u16string_view rules, std::u16string_view defs, TJsonOnValidateError callback,
                           void* sender) {
  // Rule text that does not yield an object ends as a malformed rule in the other overload, while
  // definitions text that does not yield an array counts as no definitions.
  return Validate(ParseJson(rules), ParseJson(defs), callback, sender);
}

}  // namespace qmjson
