// Applying the active language to the owner: every list line names a component (or the owner) and
// a published property, found and written through the reflection layer. A property is written
// only when its text differs, so a repeat switch touches no control and lists keep their objects
// and selection. Main thread only.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxListPasses.h"
#include "platform/CodePage.h"
#include "platform/Format.h"
#include "platform/Forms.h"

namespace {

bool IsStringKind(plat::TTypeKind k) {
  return k == plat::tkLString || k == plat::tkString || k == plat::tkUString || k == plat::tkWString;
}

const plat::TPropInfo* PropOf(const plat::TObject* o, std::string_view name) {
  const plat::TClassInfo* ci = o ? plat::ClassInfoOf(o) : nullptr;
  return ci ? ci->FindProp(name) : nullptr;
}

// The last property looked up by class and name: the lines of a list name one property of many
// controls of few classes, and the class registry's look-up (a lock, a hash of the type's name, a
// search by name) was a good part of a language switch. One list pass only: registering classes
// meanwhile is not expected, and the cache goes with the pass.
class TPropCache {
 public:
  const plat::TPropInfo* Of(const plat::TObject* o, std::string_view name) {
    if (!o) return nullptr;
    const std::type_info& type = typeid(*o);
    if (type_ && *type_ == type && name_ == name) return prop_;
    prop_ = PropOf(o, name);
    type_ = &type;
    name_.assign(name);
    return prop_;
  }

 private:
  const std::type_info* type_ = nullptr;
  std::string name_;
  const plat::TPropInfo* prop_ = nullptr;
};

// Only published properties that can be read and written are targets.
bool Writable(const plat::TPropInfo* p) {
  return p && p->PropType && (p->IsField() || (p->GetFn && p->SetFn));
}

bool ReadString(const void* o, const plat::TPropInfo* p, std::string& out) {
  if (!p || !p->PropType || !IsStringKind(p->PropType->Kind)) return false;
  if (p->PropType == plat::TypeInfoOf<std::string>()) {
    // Straight into the caller's string: a switch reads every caption of every form.
    p->GetValue(o, &out);
    return true;
  }
  plat::TTypedValue v(p->PropType);
  p->GetValue(o, v.Data());
  if (p->PropType->Kind == plat::tkUString || p->PropType->Kind == plat::tkWString)
    out = plat::Utf16ToUtf8(*static_cast<const std::u16string*>(v.Data()));
  else
    out = std::move(*static_cast<std::string*>(v.Data()));  // the read copy goes with v
  return true;
}

void WriteString(void* o, const plat::TPropInfo* p, const std::string& value) {
  if (p->PropType->Kind == plat::tkUString || p->PropType->Kind == plat::tkWString)
    p->Set(o, plat::Utf8ToUtf16(value));
  else
    p->Set(o, value);
}

// Writes a string property when the value differs from what it holds; false when it is no string.
bool WriteIfDiffers(void* o, const plat::TPropInfo* p, const std::string& value) {
  std::string current;
  if (!ReadString(o, p, current)) return false;
  if (current != value) WriteString(o, p, value);
  return true;
}

plat::TObject* ObjectOf(const plat::TObject* o, const plat::TPropInfo* p) {
  if (!p || !p->PropType || p->PropType->Kind != plat::tkClass) return nullptr;
  plat::TTypedValue v(p->PropType);
  p->GetValue(o, v.Data());
  return p->PropType->ReadObject(v.Data());
}

bool ParentFontSet(const plat::TObject* o) {
  const plat::TPropInfo* p = PropOf(o, "ParentFont");
  if (!p || p->PropType != plat::TypeInfoOf<bool>()) return false;
  bool b = false;
  p->GetValue(o, &b);
  return b;
}

bool BoolProp(const plat::TObject* o, std::string_view name, bool& value) {
  const plat::TPropInfo* p = PropOf(o, name);
  if (!Writable(p) || p->PropType != plat::TypeInfoOf<bool>()) return false;
  p->GetValue(o, &value);
  return true;
}

void SetBoolProp(plat::TObject* o, std::string_view name, bool value) {
  const plat::TPropInfo* p = PropOf(o, name);
  if (Writable(p) && p->PropType == plat::TypeInfoOf<bool>()) p->Set(o, value);
}

// The font of a component: either an object publishing Name and Charset, or a font record held by
// value (read, changed and written back as a whole, so the control hears of it once).
struct FontTarget {
  plat::TObject* owner = nullptr;
  const plat::TPropInfo* prop = nullptr;

  static FontTarget Of(plat::TObject* o) {
    FontTarget f;
    const plat::TPropInfo* p = PropOf(o, "Font");
    if (!Writable(p) && !(p && p->PropType && p->PropType->Kind == plat::tkClass)) return f;
    if (p->PropType->Kind == plat::tkClass) {
      plat::TObject* font = ObjectOf(o, p);
      if (!font || !PropOf(font, "Name")) return f;
    } else if (p->PropType->Kind != plat::tkRecord || !p->PropType->Record->FindField("Name")) {
      return f;
    }
    f.owner = o;
    f.prop = p;
    return f;
  }
  explicit operator bool() const { return prop != nullptr; }

  // Sets Name (when not empty) and Charset (when >= 0); writes only what differs.
  void Apply(const std::string& name, int32_t charset) const {
    if (prop->PropType->Kind == plat::tkClass) {
      plat::TObject* font = ObjectOf(owner, prop);
      if (!font) return;
      if (charset >= 0) SetInt(font, PropOf(font, "Charset"), charset);
      if (!name.empty())
        if (const plat::TPropInfo* n = PropOf(font, "Name"); Writable(n)) WriteIfDiffers(font, n, name);
      return;
    }
    plat::TTypedValue v(prop->PropType);
    prop->GetValue(owner, v.Data());
    const plat::TRecordInfo* r = prop->PropType->Record;
    bool changed = false;
    if (charset >= 0)
      if (const plat::TPropInfo* c = r->FindField("Charset"); c && c->PropType->Kind == plat::tkInteger) {
        void* slot = c->GetFieldAddr(v.Data());
        if (plat::ReadOrdinal(c->PropType, slot) != charset) {
          plat::WriteOrdinal(c->PropType, slot, charset);
          changed = true;
        }
      }
    if (!name.empty())
      if (const plat::TPropInfo* n = r->FindField("Name"); n && IsStringKind(n->PropType->Kind)) {
        std::string current;
        ReadString(v.Data(), n, current);
        if (current != name) {
          WriteString(v.Data(), n, name);
          changed = true;
        }
      }
    if (changed) prop->SetValue(owner, v.Data());
  }

  static void SetInt(plat::TObject* o, const plat::TPropInfo* p, int32_t value) {
    if (!Writable(p) || p->PropType->Kind != plat::tkInteger) return;
    plat::TTypedValue v(p->PropType);
    p->GetValue(o, v.Data());
    if (plat::ReadOrdinal(p->PropType, v.Data()) == value) return;
    plat::WriteOrdinal(p->PropType, v.Data(), value);
    p->SetValue(o, v.Data());
  }
};

// The character set a CharSets name stands for; -1 when the name is none of the 19.
int32_t CharsetByName(std::string_view name, bool ignoreCase) {
  for (int32_t code : {0, 1, 2, 77, 128, 129, 130, 134, 136, 161, 162, 163, 177, 178, 186, 204, 222, 238, 255}) {
    const std::string_view n = CharsetToName(code);
    if (ignoreCase ? plat::SameTextAscii(n, name) : n == name) return code;
  }
  return -1;
}

std::vector<std::string> CommaItems(std::string_view text) { return LxSplitCommaText(text); }

std::string CommaOf(const plat::TStrings& l) { return LxCommaText(l); }

// The list takes the value's items in place: item i keeps its object, more items are appended,
// surplus ones go from the end.
void UpdateStrings(plat::TStrings& target, std::string_view value) {
  const std::vector<std::string> items = CommaItems(value);
  for (size_t i = 0; i < items.size(); ++i) {
    if (static_cast<int32_t>(i) < target.Count()) {
      if (target.Get(static_cast<int32_t>(i)) != items[i]) target.Put(static_cast<int32_t>(i), items[i]);
    } else {
      target.Add(items[i]);
    }
  }
  while (target.Count() > static_cast<int32_t>(items.size())) target.Delete(target.Count() - 1);
}

// A path with ".." or ".\" names the file it expands to.
std::string ExpandIfPath(const std::string& s) {
  if (s.find("..") == std::string::npos && s.find(".\\") == std::string::npos) return s;
  std::string p = s;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(p, ec).lexically_normal();
  return ec ? s : full.string();
}

// The first character of a UTF-8 text, whole: a separator such as the middle dot or the narrow
// no-break space is two or three bytes. A byte that starts no character (the text is not UTF-8)
// stands alone.
std::string FirstCharacter(const std::string& v) {
  if (v.empty()) return v;
  size_t end = 0;
  return plat::NextUtf8(v, end) < 0 ? v.substr(0, 1) : v.substr(0, end);
}

void SetLocale(plat::FormatSettings& fs, std::string_view key, const std::string& v) {
  auto names = [&](auto& arr) {
    const std::vector<std::string> items = CommaItems(v);
    for (size_t i = 0; i < arr.size() && i < items.size(); ++i) arr[i] = items[i];
  };
  if (key == "Currency String") fs.CurrencyString = v;
  else if (key == "Short Date Format") fs.ShortDateFormat = v;
  else if (key == "Long Date Format") fs.LongDateFormat = v;
  else if (key == "Time AM String") fs.TimeAMString = v;
  else if (key == "Time PM String") fs.TimePMString = v;
  else if (key == "Short Time Format") fs.ShortTimeFormat = v;
  else if (key == "Long Time Format") fs.LongTimeFormat = v;
  else if (key == "Thousand Separator") fs.ThousandSeparator = FirstCharacter(v);
  else if (key == "Decimal Separator") fs.DecimalSeparator = FirstCharacter(v);
  else if (key == "Date Separator") fs.DateSeparator = FirstCharacter(v);
  else if (key == "Time Separator") fs.TimeSeparator = FirstCharacter(v);
  else if (key == "Short Month Names") names(fs.ShortMonthNames);
  else if (key == "Long Month Names") names(fs.LongMonthNames);
  else if (key == "Short Day Names") names(fs.ShortDayNames);
  else if (key == "Long Day Names") names(fs.LongDayNames);
}

}  // namespace

bool TlxCustomLang::TestModeOn() const { return FLangDispatcher && FLangDispatcher->TestModeActive(); }

std::string TlxCustomLang::AppliedValue(std::string_view Line, bool Markable) const {
  const char D = Delim();
  std::string v = FieldWithDefault(Line, D, FActLang);
  if (v.empty() && Markable && FActLang > 1 && TestModeOn()) v = FLangDispatcher->MarkedFirstValue(Line, D);
  if (v.empty() && TranslateType == ttGetDefault) v = GetDelimitedField(Line, D, 1);
  return v;
}

void TlxCustomLang::ApplyOwnerText(TStringsType Kind, std::string_view PropName) {
  plat::TComponent* owner = Owner();
  plat::TStringList* L = List(Kind);
  if (!L || L->Count() == 0) return;
  const std::string cls = OwnerClassName();
  if (DoNotTranslate.IndexOf(cls) >= 0 || SmartExcludeProps.IndexOf(cls + "." + std::string(PropName)) >= 0) return;
  const plat::TPropInfo* p = PropOf(owner, PropName);
  if (!Writable(p) || !IsStringKind(p->PropType->Kind)) return;
  const std::string line = L->Get(0);
  if (CompareIDs(GetDelimitedField(line, Delim(), 0), cls) != 0) return;
  const std::string v = AppliedValue(line, true);
  if (!v.empty()) WriteIfDiffers(owner, p, v);
}

void TlxCustomLang::ApplyOwnerFont() {
  plat::TComponent* owner = Owner();
  plat::TStringList* L = Fonts();
  if (L->Count() == 0) return;
  const std::string cls = OwnerClassName();
  if (DoNotTranslate.IndexOf(cls) >= 0 || SmartExcludeProps.IndexOf(cls + ".Font") >= 0) return;
  const FontTarget font = FontTarget::Of(owner);
  if (!font) return;
  const std::string line = L->Get(0);
  if (CompareIDs(GetDelimitedField(line, Delim(), 0), cls) != 0) return;
  std::string name = GetDelimitedField(line, Delim(), FActLang);
  if (name.empty() && TranslateType == ttGetDefault) name = GetDelimitedField(line, Delim(), 1);
  const int32_t charset = CharsetByName(GetStringValue(CharSets(), cls, FActLang), false);
  font.Apply(name, charset);
}

void TlxCustomLang::ChangeLanguage() {
  if (FLXBLoading || !Owner() || BlockLanguageChanging) return;
  UpdateCurrentCharset();
  const int32_t k = FPropForChange;
  auto wants = [k](std::initializer_list<int32_t> kinds) {
    return k == -1 || std::find(kinds.begin(), kinds.end(), k) != kinds.end();
  };
  if (TranslateExtendedFirst && k == -1) ChangeLangForExtended();
  try {
    ApplyOwnerText(stCaptions, "Caption");
    ApplyOwnerText(stHints, "Hint");
  } catch (const std::exception&) {
    // One failing property never stops the rest of the form.
  }
  if (wants({0})) ApplyList(stCaptions);
  if (wants({1})) ApplyList(stHints);
  if (wants({2})) ApplyList(stDisplayLabels);
  if (wants({3, 10}) && FontTarget::Of(Owner())) ApplyList(stFonts);
  if (wants({3, 10})) ApplyOwnerFont();
  if (wants({4})) ApplyList(stMultiLines);
  if (wants({7})) ApplyList(stOtherStrings);
  if (wants({8}) && FSysChange) ApplyList(stLocales);
  if (wants({9})) ApplyList(stCollections);
  if (!TranslateExtendedFirst && k == -1) ChangeLangForExtended();
  if (OnChangeLanguage) OnChangeLanguage(this);
}

void TlxCustomLang::ApplyList(TStringsType K) {
  TListPasses& passes = ListPasses();
  passes.applying = true;
  passes.current = nullptr;
  try {
    DelOldNames(K);
  } catch (...) {
    passes.applying = false;
    throw;
  }
  passes.applying = false;
  plat::TStringList* L = List(K);
  if (!L || L->Count() == 0) return;
  if (K == stCollections) {
    ApplyCollections();
    return;
  }
  plat::TComponent* owner = Owner();
  const char D = Delim();
  const std::string cls = OwnerClassName();
  int32_t first = 0;
  if ((K == stCaptions || K == stHints || K == stFonts) && dynamic_cast<plat::TForm*>(owner) &&
      DoNotTranslate.IndexOf(cls) < 0 && L->Get(0).find(cls + D) != std::string::npos)
    first = 1;
  const bool dotted = K == stMultiLines || K == stOtherStrings;
  TPropCache props;
  const TListPasses::TKept& kept = passes.kept[K];
  // Whether the maintenance pass left this list as it is now: its lines and components serve.
  const auto known = [&](int32_t i) { return passes.current == L && static_cast<size_t>(i) < kept.lines.size(); };
  std::string read;
  for (int32_t i = first; i < L->Count(); ++i) {
    if (!known(i)) {
      read.clear();
      try {
        read.assign(L->View(i));  // into the buffer the earlier lines left
      } catch (const std::exception&) {
      }
    }
    // Read only up to the value, before any write of this line.
    const std::string& line = known(i) ? kept.lines[static_cast<size_t>(i)] : read;
    const std::string key = GetDelimitedField(line, D, 0);
    std::string name = key, prop, sub;
    if (dotted) {
      const size_t dot = key.find('.');
      if (dot == std::string::npos) continue;
      name = key.substr(0, dot);
      prop = key.substr(dot + 1);
      if (const size_t dot2 = prop.find('.'); dot2 != std::string::npos) {
        sub = prop.substr(dot2 + 1);
        prop.erase(dot2);
      }
    } else {
      static constexpr std::string_view kProps[] = {"Caption", "Hint", "DisplayLabel", "Font"};
      if (K <= stFonts) prop = kProps[K];
    }
    // Asked per line; the list is nearly always empty.
    if (DoNotTranslate.Count() > 0 && DoNotTranslate.IndexOf(name) >= 0) continue;
    const std::string value = AppliedValue(line, K != stFonts && K != stLocales && K != stCharSets);
    if (K == stLocales) {
      if (!value.empty()) SetLocale(plat::RegionalFormatSettings(), key, value);
      continue;
    }
    // The names were just found by the pass that dropped the gone ones; a component that has
    // moved or been renamed since (by a write of this pass) is looked up again.
    plat::TObject* target = nullptr;
    if (known(i)) {
      const auto [c, at] = kept.found[static_cast<size_t>(i)];
      target = TlxComponentIndex::StillAt(*owner, at, c, name);
    }
    if (!target) target = FComponentIndex.Find(*owner, name);
    if (!target && (CompareIDs(name, cls) == 0 || CompareIDs(name, owner->Name()) == 0)) target = owner;
    if (!target) continue;
    const plat::TPropInfo* p = props.Of(target, prop);
    try {
      if (K == stFonts) {
        const FontTarget font = FontTarget::Of(target);
        if (!font) continue;
        const bool parentFont = ParentFontSet(target);
        const int32_t charset = CharsetByName(GetStringValue(CharSets(), name, FActLang), true);
        font.Apply(parentFont ? std::string() : value, parentFont ? -1 : charset);
        continue;
      }
      if (!Writable(p)) continue;
      if (K == stMultiLines) {
        if (value.empty()) continue;
        plat::TObject* held = ObjectOf(target, p);
        if (!sub.empty()) {
          const plat::TPropInfo* sp = PropOf(held, sub);
          auto* list = dynamic_cast<plat::TStrings*>(held ? ObjectOf(held, sp) : nullptr);
          if (list && CommaOf(*list) != value) UpdateStrings(*list, value);
          continue;
        }
        auto* list = dynamic_cast<plat::TStrings*>(held);
        if (!list || CommaOf(*list) == value) continue;
        // A list control keeps its selection, a memo its word wrapping.
        const plat::TPropInfo* idx = PropOf(target, "ItemIndex");
        int32_t selected = -1;
        const bool hasIndex = Writable(idx) && idx->PropType->Kind == plat::tkInteger;
        if (hasIndex) idx->GetValue(target, &selected);
        bool wrap = false;
        const bool hasWrap = BoolProp(target, "WordWrap", wrap) && wrap;
        if (hasWrap) SetBoolProp(target, "WordWrap", false);
        UpdateStrings(*list, value);
        if (hasWrap) SetBoolProp(target, "WordWrap", true);
        if (hasIndex) {
          int32_t now = -1;
          idx->GetValue(target, &now);
          if (now != selected) idx->Set(target, selected);
        }
        continue;
      }
      // Captions, Hints, DisplayLabels, OtherStrings.
      try {
        if (value.empty()) continue;
        if (!sub.empty()) {
          plat::TObject* held = ObjectOf(target, p);
          const plat::TPropInfo* sp = PropOf(held, sub);
          if (held && Writable(sp)) WriteIfDiffers(held, sp, value);
          continue;
        }
        std::string current;
        if (!ReadString(target, p, current)) continue;
        if (current == value) continue;
        if ((K == stDisplayLabels || K == stOtherStrings) && ExpandIfPath(value) == current) continue;
        WriteString(target, p, value);
      } catch (const std::exception&) {
      }
    } catch (const std::out_of_range&) {
      // A list index that no longer exists.
    }
  }
}

void TlxCustomLang::ApplyCollections() {
  plat::TComponent* owner = Owner();
  plat::TStringList* L = Collections();
  const char D = Delim();
  for (int32_t i = 0; i < L->Count();) {
    const std::string line = L->Get(i);
    const std::string key = GetDelimitedField(line, D, 0);
    auto drop = [&] { L->Delete(i); };
    const size_t dot = key.find('.'), open = key.find('['), close = key.find(']');
    const std::string name = key.substr(0, dot);
    if (DoNotTranslate.IndexOf(name) >= 0 || dot == std::string::npos || open == std::string::npos ||
        close == std::string::npos || open < dot || close < open) {
      ++i;
      continue;
    }
    std::string path = key.substr(dot + 1, open - dot - 1), sub;
    if (const size_t d2 = path.find('.'); d2 != std::string::npos) {
      sub = path.substr(d2 + 1);
      path.erase(d2);
    }
    char* end = nullptr;
    const std::string indexText = key.substr(open + 1, close - open - 1);
    const long index = std::strtol(indexText.c_str(), &end, 10);
    std::string itemProp = close + 2 <= key.size() ? key.substr(close + 2) : std::string();
    const std::string value = AppliedValue(line, true);
    plat::TObject* comp = FComponentIndex.Find(*owner, name);
    if (!comp && CompareIDs(name, OwnerClassName()) == 0) comp = owner;
    const plat::TPropInfo* p = PropOf(comp, path);
    if (!p) {
      drop();
      continue;
    }
    plat::TObject* holder = ObjectOf(comp, p);
    if (!sub.empty()) {
      if (!holder) {
        ++i;
        continue;
      }
      holder = ObjectOf(holder, PropOf(holder, sub));
    }
    auto* coll = dynamic_cast<plat::TCollection*>(holder);
    plat::TCollectionItem* item =
        coll && end && *end == '\0' && index >= 0 && index < coll->Count() ? coll->Items(static_cast<int32_t>(index)) : nullptr;
    if (!item) {
      ++i;
      continue;
    }
    std::string itemSub;
    if (const size_t d3 = itemProp.find('.'); d3 != std::string::npos) {
      itemSub = itemProp.substr(d3 + 1);
      itemProp.erase(d3);
    }
    const plat::TPropInfo* ip = PropOf(item, itemProp);
    if (!ip) {
      drop();
      continue;
    }
    try {
      if (!itemSub.empty()) {
        plat::TObject* obj = Writable(ip) ? ObjectOf(item, ip) : nullptr;
        const plat::TPropInfo* sp = PropOf(obj, itemSub);
        if (!obj || !sp) {
          drop();
          continue;
        }
        if (!value.empty() && Writable(sp)) WriteIfDiffers(obj, sp, value);
      } else if (ip->PropType->Kind == plat::tkClass) {
        plat::TObject* obj = ObjectOf(item, ip);
        if (!obj) {
          drop();
          continue;
        }
        if (auto* list = dynamic_cast<plat::TStrings*>(obj); list && !value.empty() && CommaOf(*list) != value)
          UpdateStrings(*list, value);
      } else {
        if (!Writable(ip)) {
          drop();
          continue;
        }
        if (!value.empty()) WriteIfDiffers(item, ip, value);
      }
    } catch (const std::exception&) {
    }
    ++i;
  }
}
