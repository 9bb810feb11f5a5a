// List maintenance: the lists of a translation component kept in line with the translatable
// published properties of its owner and the owner's components, through the reflection layer.
// A form is a TComponent owner whose components publish Caption, Hint, DisplayLabel, Font (an
// object publishing Name and Charset), ParentFont, string lists and collections; the window layer's
// controls expose their widgets the same way. Main thread only.

#include <algorithm>
#include <array>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxListPasses.h"
#include "platform/CodePage.h"

namespace {

// The lookups below index this table with a TStringsType, so its entries have to keep the order of
// that enumeration.
constexpr std::array<std::string_view, 12> kKindProperty = {
    "Caption", "Hint", "DisplayLabel", "Font", "TStrings", "Dialog", "Strings", "Other", "Locales", "Collections",
    "CharSet", "ListView_TreeView_Items"};

// Keys of these kinds carry a path after the component name, as in Memo1.Lines; keys of the other
// kinds are the bare component name. Code that splits a key or builds a prefix has to ask this
// first.
bool IsDotted(TStringsType k) {
  return k == stMultiLines || k == stOtherStrings || k == stCollections || k == stListView_TreeView_Items;
}

bool IsStringKind(plat::TTypeKind k) {
  return k == plat::tkLString || k == plat::tkString || k == plat::tkUString || k == plat::tkWString;
}

// A null object or one without class information gives nullptr, so callers can pass on the result
// of an earlier lookup without testing it.
const plat::TPropInfo* ListMaintPropOf(const plat::TObject* o, std::string_view name) {
  const plat::TClassInfo* ci = o ? plat::ClassInfoOf(o) : nullptr;
  return ci ? ci->FindProp(name) : nullptr;
}

// Reads through a temporary value of the property's own type, then converts wide strings to UTF-8,
// so the lists hold one encoding. When the property is absent or not a string it returns false and
// leaves out as it was.
bool ReadStringProp(const plat::TObject* o, const plat::TPropInfo* p, std::string& out) {
  if (!p || !p->PropType || !IsStringKind(p->PropType->Kind)) return false;
  plat::TTypedValue v(p->PropType);
  p->GetValue(o, v.Data());
  if (p->PropType->Kind == plat::tkUString || p->PropType->Kind == plat::tkWString)
    out = plat::Utf16ToUtf8(*static_cast<const std::u16string*>(v.Data()));
  else
    out = *static_cast<const std::string*>(v.Data());
  return true;
}

bool ReadStringProp(const plat::TObject* o, std::string_view name, std::string& out) {
  return ReadStringProp(o, ListMaintPropOf(o, name), out);
}

// Gives nullptr for a missing property and for one that holds no object, which lets callers cast
// or test the result directly.
plat::TObject* ObjectProp(const plat::TObject* o, const plat::TPropInfo* p) {
  if (!p || !p->PropType || p->PropType->Kind != plat::tkClass) return nullptr;
  plat::TTypedValue v(p->PropType);
  p->GetValue(o, v.Data());
  return p->PropType->ReadObject(v.Data());
}

plat::TObject* ObjectProp(const plat::TObject* o, std::string_view name) { return ObjectProp(o, ListMaintPropOf(o, name)); }

// A component that does not publish the property as a plain bool reads as false. For ParentFont
// this means that such a component counts as having a font of its own.
bool BoolProp(const plat::TObject* o, std::string_view name) {
  const plat::TPropInfo* p = ListMaintPropOf(o, name);
  if (!p || p->PropType != plat::TypeInfoOf<bool>()) return false;
  bool b = false;
  p->GetValue(o, &b);
  return b;
}

// The font object of a component: a published Font holding an object that publishes Name.
plat::TObject* FontOf(const plat::TObject* o) {
  plat::TObject* f = ObjectProp(o, "Font");
  return f && ListMaintPropOf(f, "Name") ? f : nullptr;
}

// Without an integer Charset property the default name is returned, so a font gets a character set
// line in any case.
std::string FontCharsetName(const plat::TObject* font) {
  const plat::TPropInfo* p = ListMaintPropOf(font, "Charset");
  if (!p || !p->PropType || p->PropType->Kind != plat::tkInteger) return "DEFAULT_CHARSET";
  plat::TTypedValue v(p->PropType);
  p->GetValue(font, v.Data());
  return std::string(CharsetToName(static_cast<int32_t>(plat::ReadOrdinal(p->PropType, v.Data()))));
}

}  // namespace

// Joins the items with commas and quotes those that are empty or hold a space, comma or quote,
// doubling inner quotes. The four items a, b c, an empty one and d"e become a,"b c","","d""e". An
// empty list gives an empty string, while a list with one empty item gives a pair of quotes, so
// the two stay distinct.
std::string LxCommaText(const plat::TStrings& l) {
  std::string out;
  for (int32_t i = 0; i < l.Count(); ++i) {
    const std::string s = l.Get(i);
    if (i) out += ',';
    if (!s.empty() && s.find_first_of(" ,\"") == std::string::npos) {
      out += s;
      continue;
    }
    if (s.empty()) {
      out += "\"\"";
      continue;
    }
    out += '"';
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

namespace {

std::string CommaTextOf(const plat::TStrings& l) { return LxCommaText(l); }

// A line without a delimiter is its own key, because substr with npos takes the whole line.
std::string KeyOf(const std::string& line, char D) { return line.substr(0, line.find(D)); }

// The name a line is keyed by: the key, or for dotted kinds its part before the first dot.
std::string_view NameOfLine(std::string_view line, char D, bool dotted) {
  // The result is a view into the caller's line, so that line must outlive it.
  std::string_view key = line.substr(0, line.find(D));
  return dotted ? key.substr(0, key.find('.')) : key;
}

// Looks only at what follows the key. With | as the delimiter, Button1||| counts as empty and
// Button1||Gut| does not. A line with no delimiter at all is not treated as empty, so it is not
// dropped on this ground.
bool AllTextsEmpty(const std::string& line, char D) {
  const size_t p = line.find(D);
  if (p == std::string::npos) return false;
  return line.find_first_not_of(D, p) == std::string::npos;
}

}  // namespace

// Answers from three sources in turn: the general property names, the entries for one component,
// and the entries for a class. ComponentName may also be the owner's class name; FindComponent
// then normally finds nothing and the class entries are not consulted.
bool TlxCustomLang::IsPropertyExcluded(const std::string& ComponentName, const std::string& PropPath) const {
  if (PropPath.find('.') == std::string::npos) {
    if (ExcludedProperties.IndexOf(PropPath) >= 0) return true;
  } else {
    // Each segment of a dotted path is tested by itself, so for Properties.Items either Properties
    // or Items in the list is enough to exclude it.
    size_t start = 0;
    for (;;) {
      const size_t dot = PropPath.find('.', start);
      if (ExcludedProperties.IndexOf(PropPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start)) >= 0)
        return true;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // A property called Name is excluded whatever the lists say. The comparison takes the whole
  // path, so a nested path ending in Name is not caught here.
  if (SmartExcludeProps.IndexOf(ComponentName + "." + PropPath) >= 0 || CompareIDs(PropPath, "Name") == 0) return true;
  if (Owner())
    if (const plat::TComponent* c = Owner()->FindComponent(ComponentName))
      if (SmartExcludeProps.IndexOf("!" + c->ClassName() + "." + PropPath) >= 0) return true;
  return false;
}

// Tells whether DelOldNames would leave this list exactly as it left it last time. It has to cover
// everything that pass depends on; a new condition there needs a matching check here, or a switch
// would skip work that is due.
bool TlxCustomLang::StillAsKept(TStringsType Propty, const plat::TStringList& L) {
  const TListPasses::TKept& kept = ListPasses().kept[Propty];
  const plat::TComponent* owner = Owner();
  const char D = Delim();
  // The delimiter, the number of languages and the skipping of empty lines decide what gets cut or
  // dropped, so a change in one of them voids the record. While designing the full pass is needed
  // as well, because it parks lines for BuildList.
  if (kept.list != &L || kept.delim != D || kept.numLang != FNumLang || kept.skipEmpties != FAutoSkipEmpties ||
      Designing() || static_cast<size_t>(L.Count()) != kept.lines.size())
    return false;
  const bool linkable = Propty == stCaptions || Propty == stHints;
  // The full pass may delete the owner's line when its text is linked to an action, so the
  // shortcut is not open in that case.
  if (linkable && IsActionLinkedText(const_cast<plat::TComponent*>(owner), Propty)) return false;
  const bool dotted = IsDotted(Propty);
  for (int32_t i = 0; i < L.Count(); ++i) {
    if (L.View(i) != kept.lines[static_cast<size_t>(i)]) return false;
    // A line kept without a component (the owner's own) stays whatever components come or go.
    const auto [c, at] = kept.found[static_cast<size_t>(i)];
    if (!c) continue;
    if (!TlxComponentIndex::StillAt(*owner, at, c, NameOfLine(kept.lines[static_cast<size_t>(i)], D, dotted)))
      return false;
    // A link to an action can appear while the component keeps its name and place, so it is asked
    // for again on each line.
    if (linkable && IsActionLinkedText(c, Propty)) return false;
  }
  return true;
}

// Removes lines whose component is gone, whose text is linked to an action or, if so set, whose
// texts are all empty. For all kinds but collections it also records the surviving lines and their
// components, which StillAsKept compares on the next switch.
void TlxCustomLang::DelOldNames(TStringsType Propty) {
  if (Propty == stDlgsCaptions || Propty == stStrings || Propty == stLocales || !Owner()) return;
  plat::TStringList* L = GetPropListByType(Propty);
  if (!L) return;
  TListPasses& passes = ListPasses();
  // Cleared before anything else happens to the list, so that no earlier result passes for valid
  // if this call ends early.
  passes.current = nullptr;
  if (passes.applying && StillAsKept(Propty, *L)) {
    passes.current = L;
    return;
  }
  TListPasses::TKept& kept = passes.kept[Propty];
  // The record is void until the pass has reached its end. If an exception interrupts the pass,
  // the half-filled vectors are not taken for a finished result.
  kept.list = nullptr;
  const char D = Delim();
  const plat::TComponent* owner = Owner();
  const std::string ownerClass = OwnerClassName();
  // Values beyond the languages are cut; the line as it stands then.
  auto cut = [&](int32_t i) {
    std::string line = L->Get(i);
    auto count = static_cast<int32_t>(std::count(line.begin(), line.end(), D));
    bool changed = false;
    while (count > FNumLang + 1 && !line.empty() && line.back() == D) {
      line.pop_back();
      --count;
      changed = true;
    }
    if (changed) L->Put(i, line);
    return line;
  };
  auto park = [&](int32_t i, const std::string& line) {
    // Parked lines serve the list building while designing; at run time (before every applied
    // list) they would only pile up.
    if (Designing()) FTmpStrings.Add(line);
    L->Delete(i);
  };
  auto skipEmpties = [&] {
    if (!FAutoSkipEmpties) return;
    for (int32_t i = L->Count() - 1; i >= 0; --i)
      if (AllTextsEmpty(L->Get(i), D)) L->Delete(i);
  };
  // Collections are handled apart because a line can outlive its item even when the component
  // still exists. This branch returns without filling the record, so the full pass runs again on
  // each call for this kind.
  if (Propty == stCollections) {
    for (int32_t i = 0; i < L->Count(); ++i) cut(i);
    // Runs from the end because park deletes the current line, and the indexes still to come must
    // not shift.
    for (int32_t i = L->Count() - 1; i >= 0; --i) {
      const std::string line = L->Get(i);
      const std::string key = KeyOf(line, D);
      const std::string name = key.substr(0, key.find('.'));
      const plat::TComponent* c = FComponentIndex.Find(*owner, name);
      if (!c) {
        if (CompareIDs(name, ownerClass) != 0) park(i, line);
        continue;
      }
      std::string rest = key.find('.') == std::string::npos ? std::string() : key.substr(key.find('.') + 1);
      const plat::TObject* holder = c;
      // The prefix has eleven characters, which is the count erased below. What remains is then
      // looked up on the object held by Properties instead of on the component itself.
      if (rest.rfind("Properties.", 0) == 0) {
        holder = ObjectProp(c, "Properties");
        rest.erase(0, 11);
      }
      const size_t open = rest.find('['), close = rest.find(']');
      // A key without a well-formed index cannot be checked against a collection, so its line
      // stays.
      if (!holder || open == std::string::npos || close == std::string::npos || close < open) continue;
      const auto* coll = dynamic_cast<const plat::TCollection*>(ObjectProp(holder, rest.substr(0, open)));
      int32_t index = 0;
      try {
        // For Columns[3].Title the text between the brackets gives 3. stoi throws when there is no
        // number or it is too large, and such a line is left alone.
        index = std::stoi(rest.substr(open + 1, close - open - 1));
      } catch (const std::exception&) {
        continue;
      }
      // Index 3 needs at least four items, so with a count of 3 the line is parked. If the
      // property is not a collection the line stays here, and ValidateLines judges whether the
      // property exists.
      if (coll && index >= coll->Count()) park(i, line);
    }
    skipEmpties();
    return;
  }
  // Lines before this index are not looked up as components. It becomes 1 when the owner itself
  // has the property, since its own line then stands first.
  int32_t first = 0;
  // The owner's line is read as cut (cutting it again below changes nothing).
  if (L->Count() > 0) cut(0);
  if (Propty == stCaptions || Propty == stHints || Propty == stFonts || Propty == stCharSets) {
    std::string text;
    const bool ownerHas = (Propty == stCaptions && ReadStringProp(owner, "Caption", text)) ||
                          (Propty == stHints && ReadStringProp(owner, "Hint", text)) ||
                          ((Propty == stFonts || Propty == stCharSets) && FontOf(owner));
    if (ownerHas && L->Count() > 0) {
      first = 1;
      if ((Propty == stCaptions || Propty == stHints) && L->Get(0).find(ownerClass + D) != std::string::npos &&
          IsActionLinkedText(const_cast<plat::TComponent*>(owner), Propty)) {
        L->Delete(0);
        // With the owner's line gone, the line that moved up to place 0 belongs to a component and
        // has to be checked like the others.
        first = 0;
      }
    }
  }
  // One pass from the end does what three would (cut, park the lines of components that are gone,
  // drop the empty ones): this runs before every list a switch applies, and each pass would copy
  // every line of the list again. Lines are only removed at or after the current one, so those
  // still to come keep their places.
  auto& lines = kept.lines;
  auto& found = kept.found;
  // Both vectors run parallel to the list. Each deletion from the list in the loop below is paired
  // with drop at the same index; a deletion without it would tie later lines to the wrong
  // components.
  lines.assign(static_cast<size_t>(L->Count()), std::string());
  found.assign(static_cast<size_t>(L->Count()), {nullptr, -1});
  const auto drop = [&](int32_t i) {
    lines.erase(lines.begin() + i);
    found.erase(found.begin() + i);
  };
  for (int32_t i = L->Count() - 1; i >= 0; --i) {
    const std::string line = cut(i);
    lines[static_cast<size_t>(i)] = line;
    if (i >= first) {
      // Found by the name the next switch checks it by (StillAsKept).
      const std::string_view name = NameOfLine(line, D, IsDotted(Propty));
      int32_t at = -1;
      plat::TComponent* c = FComponentIndex.Find(*owner, name, at);
      // The owner's own line stays whatever the kind: another component may read the character
      // sets of this owner's line (a data module has no Font, yet its CharSets line serves the forms).
      if (!c && CompareIDs(name, ownerClass) != 0) {
        park(i, line);
        drop(i);
        continue;
      }
      // Such a line is deleted and not parked, so its translations are not offered to other
      // components during list building.
      if (c && (Propty == stCaptions || Propty == stHints) && IsActionLinkedText(c, Propty)) {
        L->Delete(i);
        drop(i);
        continue;
      }
      found[static_cast<size_t>(i)] = {c, at};
    }
    // This test stands outside the lookup above, so it also applies to the owner's own line.
    if (FAutoSkipEmpties && AllTextsEmpty(line, D)) {
      L->Delete(i);
      drop(i);
    }
  }
  // Set only now that the vectors match the list. The settings stored with it are those
  // StillAsKept compares before it trusts the record.
  kept.list = L;
  kept.delim = D;
  kept.numLang = FNumLang;
  kept.skipEmpties = FAutoSkipEmpties;
  passes.current = L;
}

// Clears whole lists for properties excluded by name, then walks the remaining ones line by line
// for exclusions that concern one component, one class or part of a path.
void TlxCustomLang::ExcludeProperties() {
  const char D = Delim();
  std::array<bool, 12> emptied{};
  auto empty = [&](TStringsType k) {
    if (plat::TStringList* l = GetPropListByType(k)) l->Clear();
    emptied[k] = true;
  };
  if (ExcludedProperties.IndexOf("Caption") >= 0) empty(stCaptions);
  if (ExcludedProperties.IndexOf("Hint") >= 0) empty(stHints);
  if (ExcludedProperties.IndexOf("DisplayLabel") >= 0) empty(stDisplayLabels);
  // A character set belongs to a font, so excluding Font empties both lists, while excluding
  // Charset leaves the font names in place.
  if (ExcludedProperties.IndexOf("Font") >= 0) {
    empty(stFonts);
    empty(stCharSets);
  }
  if (ExcludedProperties.IndexOf("Charset") >= 0) empty(stCharSets);
  for (TStringsType k : {stCaptions, stHints, stDisplayLabels, stFonts, stCharSets, stMultiLines, stOtherStrings,
                         stCollections}) {
    plat::TStringList* l = GetPropListByType(k);
    if (!l || emptied[k]) continue;
    for (int32_t i = l->Count() - 1; i >= 0; --i) {
      const std::string key = KeyOf(l->Get(i), D);
      bool excluded = false;
      if (!IsDotted(k)) {
        excluded = IsPropertyExcluded(key, std::string(kKindProperty[k]));
      } else if (k == stCollections) {
        // The key Grid1.Columns[0].Title is tested twice: first Columns on Grid1, then Title on
        // Grid1. Either exclusion removes the line, and the index plays no part.
        const size_t dot = key.find('.');
        const std::string comp = key.substr(0, dot);
        const std::string rest = dot == std::string::npos ? std::string() : key.substr(dot + 1);
        const std::string collection = rest.substr(0, rest.find('['));
        excluded = IsPropertyExcluded(comp, collection);
        const size_t close = rest.find("].");
        if (!excluded && close != std::string::npos) excluded = IsPropertyExcluded(comp, rest.substr(close + 2));
      } else {
        const size_t dot = key.find('.');
        if (dot != std::string::npos) excluded = IsPropertyExcluded(key.substr(0, dot), key.substr(dot + 1));
      }
      if (excluded) l->Delete(i);
    }
  }
}

void TlxCustomLang::ReBuildDoNotList() {
  // Lines go only while the form is designed; at run time the list just keeps components untranslated.
  if (!Designing() || !Owner()) return;
  const char D = Delim();
  const std::string ownerClass = OwnerClassName();
  for (int32_t n = 0; n < DoNotTranslate.Count(); ++n) {
    const std::string entry = DoNotTranslate.Get(n);
    std::vector<std::string> names;
    // An entry such as !TButton names a class. It is expanded to the names of all the owner's
    // components of that class, and their lines are then removed one component at a time.
    if (entry.rfind("!T", 0) == 0) {
      for (int32_t i = 0; i < Owner()->ComponentCount(); ++i)
        if (CompareIDs(Owner()->Components(i)->ClassName(), entry.substr(1)) == 0) names.push_back(Owner()->Components(i)->Name());
    } else if (Owner()->FindComponent(entry) || CompareIDs(entry, ownerClass) == 0) {
      names.push_back(entry);
    }
    for (const std::string& name : names)
      for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
        plat::TStringList* l = GetPropListByType(static_cast<TStringsType>(k));
        if (!l || k == stDlgsCaptions || k == stStrings || k == stLocales) continue;
        // The separator is part of the prefix, so that removing Button1 does not take the lines of
        // Button10 along.
        const std::string head = name + (IsDotted(static_cast<TStringsType>(k)) ? '.' : D);
        for (int32_t i = l->Count() - 1; i >= 0; --i)
          if (l->Get(i).rfind(head, 0) == 0) l->Delete(i);
      }
  }
}

// Carries a new name into the lists, the exclusions and the extended items, so translations stay
// with their component. The owner is recognised by its present name, so the call has to come
// before the owner takes the new one.
void TlxCustomLang::ComponentRenamed(const std::string& OldName, const std::string& NewName) {
  if (NewName.empty() || OldName == NewName) return;
  std::string from = OldName, to = NewName;
  if (Owner() && OldName == Owner()->Name()) {
    // The owner's lines are keyed by its class name, which is taken here to be T followed by the
    // name.
    from = "T" + OldName;
    to = "T" + NewName;
  }
  const char D = Delim();
  auto rename = [&](plat::TStrings& l, bool entries) {
    for (int32_t i = 0; i < l.Count(); ++i) {
      const std::string line = l.Get(i);
      // In the translation lists a name ends at a dot or at the delimiter, in the exclusion lists
      // at a dot only. Comparing the whole name keeps a rename of Button1 away from Button10.
      const size_t end = line.find_first_of(entries ? std::string(".") + D : std::string("."));
      if (line.substr(0, end) != from) continue;
      l.Put(i, to + line.substr(from.size()));
    }
  };
  for (int k = stCaptions; k <= stCharSets; ++k) rename(*List(static_cast<TStringsType>(k)), true);
  rename(DoNotTranslate, false);
  rename(SmartExcludeProps, false);
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
    auto* item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i));
    if (item->Identifier.rfind(OldName + ".", 0) == 0) item->Identifier = NewName + item->Identifier.substr(OldName.size());
  }
}

// Drops extended items whose path no longer leads to an object and brings the active language's
// text of the others up to date. It goes from the end because items are deleted on the way.
void TlxCustomLang::RefreshExtendedValues() {
  for (int32_t i = ExtendedTranslations.Count() - 1; i >= 0; --i) {
    auto* item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i));
    const std::string path = ReportedIdentifier(*item);
    if (!GetObjByPath(path)) {
      ExtendedTranslations.Delete(i);
      continue;
    }
    const std::string text = GetPropValueByPath(path);
    // Languages count from 1 and Values from 0, hence the subtraction. A missing value reads as
    // empty.
    const std::string active = FActLang - 1 < item->Values.Count() ? item->Values.Get(FActLang - 1) : std::string();
    if (text == active) continue;
    // The values are rebuilt to exactly FNumLang entries. With three languages, the second active,
    // the only stored value Open and the present text Öffnen, the result is Open, Öffnen and an
    // empty string. They are gathered in a separate list because the old values are still read
    // while it fills.
    plat::TStringList values;
    for (int32_t n = 1; n <= FNumLang; ++n)
      values.Add(n == FActLang ? text : (n - 1 < item->Values.Count() ? item->Values.Get(n - 1) : std::string()));
    item->Values.Clear();
    item->Values.AddStrings(values);
  }
}

// ---- collecting ---------------------------------------------------------------------------------

namespace {

// Works on one list during one pass. It holds references to the list and to the parked lines, so
// it must not outlive them, and changed reports back only that an existing text was replaced.
struct Collector {
  TlxCustomLang& c;
  plat::TStringList& L;
  char D;
  int32_t N, active;
  bool autoSkip, designing;
  plat::TStringList& parked;
  bool changed = false;

  // Matching the key together with its delimiter keeps Button1 from finding the line of Button10.
  int32_t Find(const std::string& key) const {
    for (int32_t i = 0; i < L.Count(); ++i)
      if (L.Get(i).rfind(key + D, 0) == 0) return i;
    return -1;
  }
  void Remove(const std::string& key) {
    const int32_t i = Find(key);
    if (i >= 0) L.Delete(i);
  }
  // One property value under its key.
  void Put(const std::string& key, const std::string& value) {
    const int32_t i = Find(key);
    if (i >= 0) {
      const std::string line = L.Get(i);
      const std::string current = GetDelimitedField(line, D, active);
      // An existing line is rewritten only while designing, so running the program does not
      // overwrite stored texts. An empty text in a language other than the first is left empty,
      // which keeps a missing translation visible as missing.
      if (designing && current != value && (!current.empty() || active == 1)) {
        c.ReplaceStringValue(&L, value, key, active);
        changed = true;
      }
      return;
    }
    // A parked line with the same text gives its translations.
    for (int32_t p = 0; p < parked.Count(); ++p) {
      const std::string line = parked.Get(p);
      std::string text = GetDelimitedField(line, D, active);
      // When a parked line has no text in the active language, its first language is compared
      // instead.
      if (text.empty()) text = GetDelimitedField(line, D, 1);
      if (text == value && line.find(D) != std::string::npos) {
        // Everything from the first delimiter on is taken over under the new key. The parked line
        // is not used up, so several components with the same text can draw on it.
        L.Add(key + line.substr(line.find(D)));
        return;
      }
    }
    if (autoSkip && value.empty()) return;
    // With three languages and | as the delimiter a new line reads Button1|OK|||. Its four
    // delimiters are exactly the FNumLang + 1 that DelOldNames leaves standing.
    L.Add(key + D + value + D + std::string(static_cast<size_t>(std::max(0, N - 1)), D));
  }
};

// The translation components themselves are passed over, as are components listed in
// DoNotTranslate by name or, after an exclamation mark, by class.
bool SkipComponent(const TlxCustomLang& c, const plat::TComponent* comp) {
  if (dynamic_cast<const TlxCustomLang*>(comp) || dynamic_cast<const TlxLangDispatcher*>(comp)) return true;
  return c.DoNotTranslate.IndexOf(comp->Name()) >= 0 || c.DoNotTranslate.IndexOf("!" + comp->ClassName()) >= 0;
}

}  // namespace

// Lines whose component or property no longer exists, or whose property is of a kind the list does
// not hold, are removed.
void TlxCustomLang::ValidateLines() {
  const char D = Delim();
  plat::TComponent* owner = Owner();
  const std::string ownerClass = OwnerClassName();
  for (TStringsType k : {stCaptions, stHints, stDisplayLabels, stFonts, stCharSets, stMultiLines, stOtherStrings,
                         stCollections}) {
    plat::TStringList* l = GetPropListByType(k);
    if (!l) continue;
    for (int32_t i = l->Count() - 1; i >= 0; --i) {
      const std::string key = KeyOf(l->Get(i), D);
      std::string name = key, path;
      if (IsDotted(k)) {
        const size_t dot = key.find('.');
        name = key.substr(0, dot);
        path = dot == std::string::npos ? std::string() : key.substr(dot + 1);
        // Only the collection property itself is checked here; indexes past the end are dealt with
        // in DelOldNames.
        if (k == stCollections) path = path.substr(0, path.find('['));
      } else {
        // The character set is read from the font object, so what the component must publish for
        // such a line is Font.
        path = k == stCharSets ? "Font" : std::string(kKindProperty[k]);
      }
      const plat::TObject* holder =
          CompareIDs(name, owner->Name()) == 0 || CompareIDs(name, ownerClass) == 0 ? owner : owner->FindComponent(name);
      const plat::TPropInfo* p = nullptr;
      if (holder && !path.empty()) {
        const size_t dot = path.find('.');
        p = ListMaintPropOf(holder, path.substr(0, dot));
        if (p && dot != std::string::npos) {
          const plat::TObject* inner = ObjectProp(holder, p);
          // Follows one level of nesting: for Properties.Items it looks up Items on the object
          // held by Properties. Segments after the second are not examined.
          p = inner ? ListMaintPropOf(inner, path.substr(dot + 1, path.find('.', dot + 1) - dot - 1)) : nullptr;
        }
      }
      bool keep = p && p->PropType;
      if (keep && k != stCollections) {
        // Fonts, character sets and string lists sit in object properties, while the other kinds
        // checked here need a string. For collections it is enough that the property exists.
        const bool wantsClass = k == stFonts || k == stCharSets || k == stMultiLines;
        keep = wantsClass ? p->PropType->Kind == plat::tkClass : IsStringKind(p->PropType->Kind);
      }
      if (!keep) l->Delete(i);
    }
  }
}

// Brings all the lists into line with the components as they stand now: the owner's own lines
// first, then one pass per kind, then a check of every line's property. It does nothing while
// FLXBLoading is set or without an owner.
void TlxCustomLang::BuildList() {
  if (FLXBLoading || !Owner()) return;
  const bool raise = DoRaiseExceptions;
  // Switched off for the length of the build and put back after the catch, so the caller's setting
  // also survives a failure.
  DoRaiseExceptions = false;
  const char D = Delim();
  plat::TComponent* owner = Owner();
  const std::string ownerClass = OwnerClassName();
  bool changed = false;
  auto collector = [&](TStringsType k) {
    return Collector{*this, *List(k), D, FNumLang, FActLang, FAutoSkipEmpties, Designing(), FTmpStrings};
  };
  try {
    // The owner's own lines come first in their lists.
    auto ownLine = [&](TStringsType k, const std::string& value) {
      plat::TStringList& l = *List(k);
      // A first line keyed by the owner's instance name is moved to its class name, the key used
      // for the owner everywhere else, and keeps its translations.
      if (l.Count() > 0 && KeyOf(l.Get(0), D) == owner->Name() && owner->Name() != ownerClass)
        l.Put(0, ownerClass + l.Get(0).substr(owner->Name().size()));
      if (l.Count() == 0 || KeyOf(l.Get(0), D) != ownerClass)
        l.InsertObject(0, ownerClass + D + value + D + std::string(static_cast<size_t>(std::max(0, FNumLang - 1)), D), nullptr);
      if (GetDelimitedField(l.Get(0), D, FActLang) != value) {
        ReplaceStringValue(&l, value, ownerClass, FActLang);
        changed = true;
      }
    };
    auto removeOwnLine = [&](TStringsType k) {
      plat::TStringList& l = *List(k);
      for (int32_t i = l.Count() - 1; i >= 0; --i)
        if (KeyOf(l.Get(i), D) == ownerClass) l.Delete(i);
    };
    std::string text;
    for (TStringsType k : {stCaptions, stHints}) {
      const std::string prop(kKindProperty[k]);
      if (!ReadStringProp(owner, prop, text)) continue;
      // An excluded property loses its existing line as well; merely not adding one would leave
      // the old text in the list.
      if (IsPropertyExcluded(ownerClass, prop) || DoNotTranslate.IndexOf(ownerClass) >= 0 ||
          SmartExcludeProps.IndexOf(ownerClass + "." + prop) >= 0)
        removeOwnLine(k);
      else if ((!text.empty() || !FAutoSkipEmpties) && !IsActionLinkedText(owner, k))
        ownLine(k, text);
    }
    if (const plat::TObject* font = FontOf(owner); font && ExcludedProperties.IndexOf("Font") < 0) {
      ReadStringProp(font, "Name", text);
      ownLine(stFonts, text);
      if (ExcludedProperties.IndexOf("Charset") < 0) ownLine(stCharSets, FontCharsetName(font));
    }

    auto components = [&] {
      std::vector<plat::TComponent*> out;
      for (int32_t i = 0; i < owner->ComponentCount(); ++i)
        if (!SkipComponent(*this, owner->Components(i))) out.push_back(owner->Components(i));
      return out;
    };
    // The order matters: DelOldNames parks the lines of vanished components, the body may reuse
    // their translations for new ones, and the parked lines are cleared so that they do not serve
    // a list of another kind.
    auto pass = [&](TStringsType k, auto&& body) {
      DelOldNames(k);
      Collector col = collector(k);
      for (plat::TComponent* comp : components()) body(col, comp);
      changed = changed || col.changed;
      FTmpStrings.Clear();
    };
    for (TStringsType k : {stCaptions, stHints, stDisplayLabels}) {
      const std::string prop(kKindProperty[k]);
      if (ExcludedProperties.IndexOf(prop) >= 0) continue;
      pass(k, [&](Collector& col, plat::TComponent* comp) {
        std::string value;
        if (!ReadStringProp(comp, prop, value)) return;
        if (IsPropertyExcluded(comp->Name(), prop)) return col.Remove(comp->Name());
        if (k == stCaptions && value == "-") return;  // menu separators
        col.Put(comp->Name(), value);
      });
    }
    if (ExcludedProperties.IndexOf("Font") < 0 && FontOf(owner)) {
      DelOldNames(stFonts);
      DelOldNames(stCharSets);
      Collector fonts = collector(stFonts), charsets = collector(stCharSets);
      for (plat::TComponent* comp : components()) {
        const plat::TObject* font = FontOf(comp);
        if (!font) continue;
        // The font then follows the parent, so lines kept from a time when the component had its
        // own font are removed.
        if (BoolProp(comp, "ParentFont")) {
          fonts.Remove(comp->Name());
          charsets.Remove(comp->Name());
          continue;
        }
        std::string face;
        ReadStringProp(font, "Name", face);
        fonts.Put(comp->Name(), face);
        if (ExcludedProperties.IndexOf("Charset") < 0) charsets.Put(comp->Name(), FontCharsetName(font));
      }
      FTmpStrings.Clear();
    }
    auto propsOf = [](const plat::TObject* o) {
      const plat::TClassInfo* ci = plat::ClassInfoOf(o);
      return ci ? ci->AllProps() : std::vector<const plat::TPropInfo*>();
    };
    pass(stMultiLines, [&](Collector& col, plat::TComponent* comp) {
      auto lists = [&](const plat::TObject* holder, const std::string& prefix) {
        for (const plat::TPropInfo* p : propsOf(holder)) {
          const auto* l = dynamic_cast<const plat::TStrings*>(ObjectProp(holder, p));
          if (!l) continue;
          const std::string path = prefix + p->Name;
          if (IsPropertyExcluded(comp->Name(), path)) col.Remove(comp->Name() + "." + path);
          else col.Put(comp->Name() + "." + path, CommaTextOf(*l));
        }
      };
      lists(comp, "");
      // Lists one level down, in the object held by Properties, are collected too, under keys such
      // as Combo1.Properties.Items.
      if (const plat::TObject* props = ObjectProp(comp, "Properties"); props && !IsPropertyExcluded(comp->Name(), "Properties"))
        lists(props, "Properties.");
    });
    auto strings = [&](Collector& col, const plat::TObject* holder, const std::string& name, const std::string& prefix) {
        for (const plat::TPropInfo* p : propsOf(holder)) {
          std::string value;
          // Read-only strings are passed over. Caption, Hint and DisplayLabel are left out below
          // because they have lists of their own.
          if (p->IsReadOnly() || !ReadStringProp(holder, p, value)) continue;
          if (CompareIDs(p->Name, "Caption") == 0 || CompareIDs(p->Name, "Hint") == 0 ||
              CompareIDs(p->Name, "DisplayLabel") == 0)
            continue;
          const std::string path = prefix + p->Name;
          if (IsPropertyExcluded(name, path)) col.Remove(name + "." + path);
          else col.Put(name + "." + path, value);
        }
    };
    {
      DelOldNames(stOtherStrings);
      Collector col = collector(stOtherStrings);
      // The owner's strings go under its class name, the name DelOldNames spares when no component
      // answers to it.
      strings(col, owner, ownerClass, "");
      for (plat::TComponent* comp : components()) {
        strings(col, comp, comp->Name(), "");
        if (const plat::TObject* props = ObjectProp(comp, "Properties")) strings(col, props, comp->Name(), "Properties.");
      }
      changed = changed || col.changed;
      FTmpStrings.Clear();
    }
    pass(stCollections, [&](Collector& col, plat::TComponent* comp) {
      for (const plat::TPropInfo* p : propsOf(comp)) {
        const auto* coll = dynamic_cast<const plat::TCollection*>(ObjectProp(comp, p));
        if (!coll) continue;
        const bool all = IsPropertyExcluded(comp->Name(), p->Name);
        for (int32_t i = 0; i < coll->Count(); ++i) {
          const plat::TCollectionItem* item = coll->Items(i);
          for (const plat::TPropInfo* ip : propsOf(item)) {
            // The key holds the item's position, as in Grid1.Columns[0].Title, so a translation
            // belongs to the place in the collection and not to a particular item.
            const std::string key = comp->Name() + "." + p->Name + "[" + std::to_string(i) + "]." + ip->Name;
            std::string value;
            // String lists are tried before the read-only test, so a list behind a read-only
            // property is still collected as comma text.
            if (const auto* l = dynamic_cast<const plat::TStrings*>(ObjectProp(item, ip))) value = CommaTextOf(*l);
            else if (ip->IsReadOnly() || !ReadStringProp(item, ip, value)) continue;
            if (all || IsPropertyExcluded(comp->Name(), ip->Name)) col.Remove(key);
            else col.Put(key, value);
          }
        }
      }
    });
    // Runs after the passes, so it also checks the lines they have just added or carried over.
    ValidateLines();
    RefreshExtendedValues();
  } catch (...) {
    // Maintenance never fails the caller; what it reached stays.
  }
  // An exception can leave a pass before its own clearing, and the lines parked until then must
  // not reach the next build.
  FTmpStrings.Clear();
  DoRaiseExceptions = raise;
  // Raised once, at the end, and only if an existing text was replaced; lines merely added or
  // removed do not set the flag.
  if (changed && OnDFMDataChangedEvent) OnDFMDataChangedEvent(this);
}
