// Extended translations: values of non-text published properties per language, addressed by a
// property path ("Label1.Left", "Panel1.Font.Size", "TfrmX.Width", "List1.Items[2].Caption"), read
// and written as text through the reflection layer. Main thread only.

#include <algorithm>
#include <array>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxComp.h"
#include "platform/CodePage.h"
#include "platform/Format.h"

namespace {

// Comma text as the UI library writes it: an item with a blank, comma, quote or control character
// is quoted with its quotes doubled.
std::string CommaText(const plat::TStrings& l) {
  std::string out;
  for (int32_t i = 0; i < l.Count(); ++i) {
    const std::string s = l.Get(i);
    if (i) out += ',';
    // An empty item is written without quotes, as nothing between its commas: the lines "a" and ""
    // give "a,", which LxSplitCommaText reads back as two items.
    const bool quote = s.empty() ? false : s.find_first_of(" ,\"") != std::string::npos ||
                                               std::any_of(s.begin(), s.end(), [](char c) {
                                                 return static_cast<unsigned char>(c) < 32;
                                               });
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

// The items of a comma text: commas and unquoted blanks separate; quoted items keep everything,
// a doubled quote standing for one.
}  // namespace

// Undoes CommaText and also takes blanks as separators: the text a "b c", gives the three items a,
// b c and an empty one.
std::vector<std::string> LxSplitCommaText(std::string_view t) {
  std::vector<std::string> out;
  size_t p = 0;
  auto skipBlanks = [&] {
    while (p < t.size() && static_cast<unsigned char>(t[p]) <= ' ') ++p;
  };
  skipBlanks();
  while (p < t.size()) {
    std::string item;
    if (t[p] == '"') {
      ++p;
      // A doubled quote is tested before the closing one, so "a""b" yields a"b. A quote that is
      // never closed takes the rest of the text.
      while (p < t.size()) {
        if (t[p] == '"') {
          if (p + 1 < t.size() && t[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += t[p++];
      }
    } else {
      while (p < t.size() && t[p] != ',' && static_cast<unsigned char>(t[p]) > ' ') item += t[p++];
    }
    out.push_back(std::move(item));
    skipBlanks();
    if (p < t.size() && t[p] == ',') {
      ++p;
      skipBlanks();
      if (p == t.size()) out.emplace_back();
    }
  }
  return out;
}

namespace {

std::vector<std::string> SplitCommaText(std::string_view t) { return LxSplitCommaText(t); }

// The property name that ends a path: "Panel1.Font.Size" gives "Size", and a path without a dot is
// returned whole.
std::string LastSegment(const std::string& path) {
  const size_t p = path.rfind('.');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Takes a null object and then returns null, so callers can pass the result of GetObjByPath on and
// test only the property.
const plat::TPropInfo* PropOf(const plat::TObject* obj, std::string_view name) {
  const plat::TClassInfo* ci = obj ? plat::ClassInfoOf(obj) : nullptr;
  return ci ? ci->FindProp(name) : nullptr;
}

// The position of a name is the number of its kind, because TypeKindName indexes with the kind and
// TypeKindFromName returns the position. The order has to match plat::TTypeKind.
constexpr std::array<std::string_view, 22> kTypeKinds = {
    "tkUnknown", "tkInteger", "tkChar",    "tkEnumeration", "tkFloat",   "tkString",  "tkSet",     "tkClass",
    "tkMethod",  "tkWChar",   "tkLString", "tkWString",     "tkVariant", "tkArray",   "tkRecord",  "tkInterface",
    "tkInt64",   "tkDynArray", "tkUString", "tkClassRef",   "tkPointer", "tkProcedure"};

}  // namespace

std::string_view TypeKindName(plat::TTypeKind Kind) {
  return Kind < kTypeKinds.size() ? kTypeKinds[Kind] : kTypeKinds[0];
}

// Compares exactly, case included; -1 means that no kind has this name.
int32_t TypeKindFromName(std::string_view Name) {
  for (size_t i = 0; i < kTypeKinds.size(); ++i)
    if (kTypeKinds[i] == Name) return static_cast<int32_t>(i);
  return -1;
}

// The part before the first dot gives way to the present name of the linked component, so a rename
// is followed: once the component is called Label2, "Label1.Left" reports "Label2.Left". The owner
// is reported by its class name, the form GetObjByPath expects.
std::string TlxCustomLang::ReportedIdentifier(const TlxExtendedItem& Item) const {
  if (!Item.RelComponent) return Item.Identifier;
  const size_t dot = Item.Identifier.find('.');
  const std::string rest = dot == std::string::npos ? std::string() : Item.Identifier.substr(dot);
  if (Item.RelComponent == Owner()) return OwnerClassName() + rest;
  return Item.RelComponent->Name() + rest;
}

// Searches by the reported identifier, not the stored one, so an item is found under its
// component's present name.
TlxExtendedItem* TlxCustomLang::FindExtended(std::string_view Identifier) const {
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
    auto* item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i));
    if (CompareIDs(ReportedIdentifier(*item), Identifier) == 0) return item;
  }
  return nullptr;
}

// Walks every segment but the last and returns the object that holds the last property. For
// "Panel1.Font.Size" that is the font, and the caller looks up Size itself. A step that cannot be
// resolved gives null.
plat::TObject* TlxCustomLang::GetObjByPath(const std::string& Path) const {
  plat::TComponent* owner = Owner();
  if (!owner) return nullptr;
  const size_t firstDot = Path.find('.');
  if (firstDot == std::string::npos) return nullptr;
  plat::TObject* obj = nullptr;
  if (Path.rfind(OwnerClassName() + ".", 0) == 0)
    obj = owner;
  else
    obj = owner->FindComponent(std::string_view(Path).substr(0, firstDot));
  if (!obj) return nullptr;
  std::string rest = Path.substr(firstDot + 1);
  for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
    const std::string segment = rest.substr(0, dot);
    const size_t bracket = segment.find('[');
    const plat::TPropInfo* p = PropOf(obj, segment.substr(0, bracket));
    if (!p && bracket != std::string::npos) p = PropOf(obj, segment);
    if (!p || !p->PropType || p->PropType->Kind != plat::tkClass) return nullptr;
    plat::TTypedValue v(p->PropType);
    p->GetValue(obj, v.Data());
    obj = p->PropType->ReadObject(v.Data());
    if (!obj) return nullptr;
    // In "Items[2]" the brackets are at 5 and 7, so one character from position 6 is the index. A
    // collection without brackets stays the object itself, which lets a path reach its own
    // properties.
    if (auto* coll = dynamic_cast<plat::TCollection*>(obj); coll && bracket != std::string::npos) {
      const size_t close = segment.find(']', bracket);
      int32_t index = -1;
      // A malformed index or one outside the collection names no object.
      if (close == std::string::npos ||
          !plat::TryStrToInt(std::string_view(segment).substr(bracket + 1, close - bracket - 1), index) ||
          index < 0 || index >= coll->Count())
        return nullptr;
      obj = coll->Items(index);
    }
    rest.erase(0, dot + 1);
  }
  return obj;
}

// A class property counts as tkClass only while it holds a string list, the one class the value
// functions can read and write; other classes and unresolved paths give tkUnknown.
plat::TTypeKind TlxCustomLang::GetPropTypeByPath(const std::string& Path) const {
  const plat::TObject* obj = GetObjByPath(Path);
  const plat::TPropInfo* p = PropOf(obj, LastSegment(Path));
  if (!p || !p->PropType) return plat::tkUnknown;
  if (p->PropType->Kind != plat::tkClass) return p->PropType->Kind;
  plat::TTypedValue v(p->PropType);
  p->GetValue(obj, v.Data());
  return dynamic_cast<const plat::TStrings*>(p->PropType->ReadObject(v.Data())) ? plat::tkClass : plat::tkUnknown;
}

// Returns the value in the form SetPropValueByPath reads; an unresolved path or a kind without a
// text form gives an empty string.
std::string TlxCustomLang::GetPropValueByPath(const std::string& Path) const {
  const plat::TObject* obj = GetObjByPath(Path);
  const plat::TPropInfo* p = PropOf(obj, LastSegment(Path));
  if (!p || !p->PropType) return {};
  const plat::TTypeInfo* t = p->PropType;
  plat::TTypedValue v(t);
  p->GetValue(obj, v.Data());
  switch (t->Kind) {
    case plat::tkInteger:
    case plat::tkInt64:
      return std::to_string(plat::ReadOrdinal(t, v.Data()));
    case plat::tkChar:
      return plat::AnsiToUtf8(std::string(1, *static_cast<const char*>(v.Data())));
    case plat::tkWChar:
      return plat::Utf16ToUtf8(std::u16string(1, *static_cast<const char16_t*>(v.Data())));
    case plat::tkLString:
    case plat::tkString:
      return *static_cast<const std::string*>(v.Data());
    case plat::tkUString:
    case plat::tkWString:
      return plat::Utf16ToUtf8(*static_cast<const std::u16string*>(v.Data()));
    case plat::tkEnumeration:
      return std::string(t->Enum->GetEnumName(plat::ReadOrdinal(t, v.Data())));
    case plat::tkFloat:
      return plat::FloatToStr(plat::ReadFloat(t, v.Data()));
    case plat::tkSet: {
      // Bit b stands for the element with ordinal b: a mask of 5 gives the names of elements 0 and
      // 2 with a comma between them.
      const auto mask = static_cast<uint32_t>(plat::ReadOrdinal(t, v.Data()));
      std::string out;
      for (unsigned b = 0; b < 32; ++b)
        if (mask >> b & 1u) {
          if (!out.empty()) out += ',';
          out += t->SetElement->Enum->GetEnumName(b);
        }
      return out;
    }
    case plat::tkClass:
      if (const auto* l = dynamic_cast<const plat::TStrings*>(t->ReadObject(v.Data()))) return CommaText(*l);
      return {};
    default:
      return {};
  }
}

// The converted text collects in a typed buffer, and the one SetValue at the end hands it to the
// property.
void TlxCustomLang::SetPropValueByPath(const std::string& Path, const std::string& Value) {
  plat::TObject* obj = GetObjByPath(Path);
  const plat::TPropInfo* p = PropOf(obj, LastSegment(Path));
  if (!p || !p->PropType) return;
  const plat::TTypeInfo* t = p->PropType;
  // A string list is changed in place; every other property needs a way to be written.
  if (t->Kind != plat::tkClass && p->IsReadOnly()) return;
  plat::TTypedValue v(t);
  // Every conversion failure leaves the property as it was.
  switch (t->Kind) {
    case plat::tkInteger: {
      int64_t n = 0;
      if (!plat::TryStrToInt64(Value, n) || n < t->MinValue || n > t->MaxValue) return;
      plat::WriteOrdinal(t, v.Data(), n);
      break;
    }
    case plat::tkInt64: {
      int64_t n = 0;
      if (!plat::TryStrToInt64(Value, n)) return;
      plat::WriteOrdinal(t, v.Data(), n);
      break;
    }
    case plat::tkChar: {
      const std::string a = plat::Utf8ToAnsi(Value);
      if (a.size() != 1) return;
      *static_cast<char*>(v.Data()) = a[0];
      break;
    }
    case plat::tkWChar: {
      const std::u16string u = plat::Utf8ToUtf16(Value);
      // A character outside the basic plane takes two UTF-16 units and is refused, as is an empty
      // text.
      if (u.size() != 1) return;
      *static_cast<char16_t*>(v.Data()) = u[0];
      break;
    }
    case plat::tkLString:
    case plat::tkString:
      *static_cast<std::string*>(v.Data()) = Value;
      break;
    case plat::tkUString:
    case plat::tkWString:
      *static_cast<std::u16string*>(v.Data()) = plat::Utf8ToUtf16(Value);
      break;
    case plat::tkEnumeration: {
      const int64_t e = t->Enum->GetEnumValue(Value);
      if (e < 0) return;
      plat::WriteOrdinal(t, v.Data(), e);
      break;
    }
    case plat::tkFloat: {
      double d = 0;
      if (!plat::TryStrToFloat(Value, d)) return;
      plat::WriteFloat(t, v.Data(), d);
      break;
    }
    case plat::tkSet: {
      uint32_t mask = 0;
      std::string text = Value;
      // The brackets are optional. "[]" leaves no names and so gives the empty set.
      if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
      for (const std::string& m : SplitCommaText(text)) {
        if (m.empty()) continue;
        const int64_t e = t->SetElement->Enum->GetEnumValue(m);
        // The mask has 32 bits, so ordinals end at 31; one unknown name refuses the whole set, not
        // just that name.
        if (e < 0 || e > 31) return;
        mask |= 1u << e;
      }
      plat::WriteOrdinal(t, v.Data(), mask);
      break;
    }
    case plat::tkClass: {
      p->GetValue(obj, v.Data());
      auto* l = dynamic_cast<plat::TStrings*>(t->ReadObject(v.Data()));
      if (!l) return;
      const std::vector<std::string> lines = SplitCommaText(Value);
      // Existing lines are overwritten first, missing ones added and surplus ones deleted from the
      // end: four lines given two new ones take two Put and two Delete calls.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (static_cast<int32_t>(i) < l->Count())
          l->Put(static_cast<int32_t>(i), lines[i]);
        else
          l->Add(lines[i]);
      }
      while (l->Count() > static_cast<int32_t>(lines.size())) l->Delete(l->Count() - 1);
      return;
    }
    default:
      return;
  }
  p->SetValue(obj, v.Data());
}

// For each item the active language is tried first, then in test mode the marked text of language
// 1, then the default language if allowed.
void TlxCustomLang::ChangeLangForExtended() {
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
    auto* item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i));
    // Languages count from 1 and Values from 0. A number outside the item's values reads as empty,
    // so a short item counts as untranslated.
    auto value = [&](int32_t lang) {
      return lang >= 1 && lang <= item->Values.Count() ? item->Values.Get(lang - 1) : std::string();
    };
    std::string text = value(FActLang);
    if (text.empty() && FLangDispatcher && FLangDispatcher->TestModeActive() && FActLang > 1 && !value(1).empty())
      text = FLangDispatcher->MarkUntranslated(this, value(1));
    if (text.empty() && (TranslateType == ttGetDefault || FUseDefaultLanguage)) text = value(FDefaultLanguage);
    // With no text found the property keeps the value it has, which may come from the language
    // applied before.
    if (!text.empty()) SetPropValueByPath(ReportedIdentifier(*item), text);
  }
}
