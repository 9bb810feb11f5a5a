#include "lib/localisation/lxConvert.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxBinaryFile.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/CodePage.h"

namespace {

constexpr std::string_view kSeparator = "~!@#";
// The language data module: the one owner whose component holds dialog captions and locales.
constexpr std::string_view kModuleClass = "TdmLang";
constexpr const char* kNamesSection = "Language names - for internal use only!";
// An older misspelling that every writer removes.
constexpr const char* kOldNamesSection = "Language names - for intenal use only!";

[[noreturn]] void Refuse(const std::string& what) { throw ELanguageError(what); }

std::string Shown(std::string_view text) { return PrintableText(text); }

// The first control character of a text other than those allowed, as "0xNN"; empty when none.
std::string ControlIn(std::string_view text, std::string_view allowed) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7F) && allowed.find(c) == std::string_view::npos) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", u);
      return hex;
    }
  }
  return {};
}

// What keeps a text read from a binary file out of a text file: a control character other than
// those allowed (it would end or split a line, or come back as another character) or bytes that
// are not UTF-8 (a text file has one encoding; a reader would take the whole file for ANSI).
// Empty when nothing does.
std::string Unwritable(std::string_view text, std::string_view allowed) {
  if (!plat::IsValidUtf8(text)) return "is not UTF-8 text";
  if (const std::string c = ControlIn(text, allowed); !c.empty()) return "cannot hold the control character " + c;
  return {};
}

// The list kind a section of a text file names; -1 for other sections.
int KindOfSection(std::string_view section) {
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
    if (IniCompareText(section, StringsTypeName(static_cast<TStringsType>(k))) == 0) return k;
  return -1;
}

bool SameSection(std::string_view a, std::string_view b) { return IniCompareText(a, b) == 0; }

// A component that carries what it reads: an entry whose texts are all empty is kept (a program's
// component drops such entries when it loads a file; the file's own entry stays as written).
std::unique_ptr<TlxCustomLang> NewComponent(TlxFormStandIn& owner, bool common) {
  std::unique_ptr<TlxCustomLang> c;
  if (common) {
    c = std::make_unique<TlxLang>(&owner);
    c->SetName("lxLanguage");
  } else {
    c = std::make_unique<TlxLangLinked>(&owner);
    c->SetName("lxLang1");
  }
  c->SetAutoSkipEmpties(false);
  return c;
}

// The components that an owner's entries of a text file name.
std::vector<std::string> ComponentNames(TlxMemIniFile& ini, const std::string& owner) {
  std::vector<std::string> names;
  plat::TStringList keys;
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
    if (k == stDlgsCaptions || k == stStrings || k == stLocales) continue;
    const bool dotted = k == stMultiLines || k == stOtherStrings || k == stCollections || k == stListView_TreeView_Items;
    ini.ReadSection(std::string(StringsTypeName(static_cast<TStringsType>(k))), keys);
    for (int32_t i = 0; i < keys.Count(); ++i) {
      const std::string key = keys.Get(i);
      if (key.size() <= owner.size() + 1 || CompareIDs(key.substr(0, owner.size() + 1), owner + ".") != 0) continue;
      const std::string id = key.substr(owner.size() + 1);
      names.push_back(dotted ? id.substr(0, id.find('.')) : id);
    }
  }
  return names;
}

// The same from the lists of a component read from a binary file.
std::vector<std::string> ComponentNames(const TlxCustomLang& c) {
  std::vector<std::string> names;
  const char D = c.Delim();
  for (int k = stCaptions; k <= stCharSets; ++k) {
    if (k == stDlgsCaptions || k == stStrings || k == stLocales) continue;
    const bool dotted = k == stMultiLines || k == stOtherStrings || k == stCollections;
    const plat::TStringList* l = c.List(static_cast<TStringsType>(k));
    for (int32_t i = 0; i < l->Count(); ++i) {
      const std::string line = l->Get(i);
      const std::string id = line.substr(0, line.find(D));
      names.push_back(dotted ? id.substr(0, id.find('.')) : id);
    }
  }
  return names;
}

// The texts of a text file's entry: the pieces between the separators (text after the last one is
// a text too, in a hand-edited entry), without empty texts at the end: a language without text
// has none whether the entry names it or not.
std::vector<std::string> Fields(std::string_view value, std::string_view S) {
  std::vector<std::string> out;
  for (;;) {
    const size_t p = value.find(S);
    if (p == std::string_view::npos) break;
    out.emplace_back(value.substr(0, p));
    value.remove_prefix(p + S.size());
  }
  out.emplace_back(value);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// An entry line (ID, then texts each followed by D) with at least `count` texts and none empty
// beyond them: a language without text has none whether the line names it or not, so lines that
// differ only there are one entry. Text after the last D is a text too.
std::string EntryWithTexts(const std::string& line, char D, int32_t count) {
  const size_t cut = line.find(D);
  std::vector<std::string> texts =
      cut == std::string::npos ? std::vector<std::string>() : Fields(std::string_view(line).substr(cut + 1), {&D, 1});
  while (static_cast<int32_t>(texts.size()) < count) texts.emplace_back();
  std::string out = line.substr(0, cut) + D;
  for (const std::string& t : texts) out += t + D;
  return out;
}

// One text per language in every entry and extended translation, as a text file written in the
// languages' code pages has: a conversion in either direction gives its entries this form, so that
// a file converted and converted back holds the same entries byte for byte (an entry read from a
// text file with fewer texts gained an empty one on its way back).
void OneTextPerLanguage(TlxCustomLang& c) {
  const char D = c.Delim();
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
    if (plat::TStringList* l = c.GetPropListByType(static_cast<TStringsType>(k)))
      for (int32_t j = 0; j < l->Count(); ++j) l->Put(j, EntryWithTexts(l->Get(j), D, c.NumOfLanguages()));
  for (int32_t j = 0; j < c.ExtendedTranslations.Count(); ++j) {
    auto* item = static_cast<TlxExtendedItem*>(c.ExtendedTranslations.Items(j));
    while (item->Values.Count() < c.NumOfLanguages()) item->Values.Add("");
  }
}

// ---- text files ---------------------------------------------------------------------------------

// What a binary file cannot take from a text file: lines that the file's readers drop (outside any
// section, under a second header of a section, a key named twice), keys that name no owner and
// entry, control characters that would split an entry or end the stored block early, and lists
// that the translation component of the key's owner does not hold.
void CheckTextFile(std::string_view bytes, TlxMemIniFile& ini) {
  plat::TStringList lines;
  lines.SetText(TlxMemIniFile::DecodeFileText(bytes));
  struct SectionOrder {
    bool operator()(const std::string& a, const std::string& b) const { return IniCompareText(a, b) < 0; }
  };
  std::set<std::string, SectionOrder> headers;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string line = lines.Get(i);
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = line.substr(1, line.size() - 2);
      if (!headers.insert(name).second)
        Refuse("The section [" + Shown(name) + "] appears twice; the keys under its second header would be lost");
    } else if (headers.empty()) {
      Refuse("The line \"" + Shown(line) + "\" stands before the first section and would be lost");
    }
  }
  // Each entry of a binary file holds every language name, and its reader takes more languages
  // than it allows for damage.
  for (int32_t n = 1; !ini.ReadString(kNamesSection, "Language_" + std::to_string(n), "").empty(); ++n)
    if (n > TLXBFileManager::MaxLanguages)
      Refuse("The file names more than " + std::to_string(TLXBFileManager::MaxLanguages) +
             " languages, more than a binary language file holds");
  plat::TStringList sections, keys;
  ini.ReadSections(sections);
  for (int32_t s = 0; s < sections.Count(); ++s) {
    const std::string section = sections.Get(s);
    const int kind = KindOfSection(section);
    if (kind < 0 && !SameSection(section, "Extended")) {
      if (SameSection(section, "OPTIONS") || SameSection(section, kNamesSection) || SameSection(section, kOldNamesSection))
        continue;
      Refuse("The section [" + Shown(section) + "] is no part of a language file and would be lost");
    }
    ini.ReadSection(section, keys);
    for (int32_t i = 0; i < keys.Count(); ++i) {
      const std::string key = keys.Get(i);
      const std::string where = "[" + Shown(section) + "] " + Shown(key);
      // Keys are sorted: one named twice (in any letter case) stands next to itself.
      if (i > 0 && IniCompareText(keys.Get(i - 1), key) == 0) Refuse(where + ": the key appears twice");
      if (const std::string c = ControlIn(key, {}); !c.empty())
        Refuse(where + ": an identifier cannot hold the control character " + c);
      const size_t dot = key.find('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 == key.size())
        Refuse(where + ": the key names no owner class and entry (owner.entry)");
      if ((kind == stDlgsCaptions || kind == stLocales) && key.compare(0, dot, kModuleClass) != 0)
        Refuse(where + ": only the language data module (" + std::string(kModuleClass) +
               ") holds dialog captions and locales");
      if (kind == stListView_TreeView_Items) Refuse(where + ": no translation component holds this list");
      // Tabs are text; U+0019 and U+001A are the file's line breaks.
      if (const std::string c = ControlIn(ini.ReadString(section, key, ""), "\t\x19\x1A"); !c.empty())
        Refuse(where + ": a value cannot hold the control character " + c);
    }
  }
}

// The keys of a text file's lists and extended translations by owner class, gathered in one pass
// so that each owner's component reads its own keys and not every key of the file.
struct OwnerKeys {
  struct Key {
    std::string section, key, value;
  };
  // The owner classes, sorted and each once (owners that differ in letter case only are one: the
  // loaders match them so; the first in sorted order names them).
  std::vector<std::string> owners;
  // By owner class in upper case (owners match without regard to ASCII letter case): the keys
  // whose owner part is that class.
  std::map<std::string, std::vector<Key>> keys;
  std::vector<std::string> dataSections;  // as the file names them
};

OwnerKeys KeysByOwner(TlxMemIniFile& ini) {
  OwnerKeys out;
  std::map<std::string, std::string> first;  // upper case -> the owner's name
  plat::TStringList sections, keys, values;
  ini.ReadSections(sections);
  for (int32_t s = 0; s < sections.Count(); ++s) {
    const std::string section = sections.Get(s);
    const int kind = KindOfSection(section);
    if (kind < 0 && !SameSection(section, "Extended")) continue;
    out.dataSections.push_back(section);
    ini.ReadSection(section, keys);
    ini.ReadSectionValues(section, values);
    for (int32_t i = 0; i < keys.Count(); ++i) {
      const std::string key = keys.Get(i);
      const size_t dot = key.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string owner = key.substr(0, dot);
      const std::string upper = AsciiUpperText(owner);
      auto [at, fresh] = first.emplace(upper, owner);
      if (!fresh && owner < at->second) at->second = owner;
      std::vector<std::string> groups = {upper};
      // These lists' loaders read '-' and '+' of a key as brackets, also in its owner part.
      if (kind == stCollections || kind == stListView_TreeView_Items) {
        std::string bracketed = upper;
        std::replace(bracketed.begin(), bracketed.end(), '-', '[');
        std::replace(bracketed.begin(), bracketed.end(), '+', ']');
        if (bracketed != upper) groups.push_back(bracketed);
      }
      for (const std::string& g : groups) out.keys[g].push_back({section, key, values.Get(i)});
    }
  }
  for (const auto& [upper, owner] : first) out.owners.push_back(owner);
  std::sort(out.owners.begin(), out.owners.end());
  return out;
}

std::vector<std::string> OwnerClasses(TlxMemIniFile& ini) { return KeysByOwner(ini).owners; }

// Whether a text file written from the binary form holds what the text file held: every key of
// its lists and extended translations with the same values, its language names and options, and
// no entry more. Raises with the first difference.
void CheckSameText(TlxMemIniFile& from, TlxMemIniFile& back) {
  const std::string S1 = from.ReadString("OPTIONS", "DELIMITER", std::string(kSeparator));
  const std::string S2 = back.ReadString("OPTIONS", "DELIMITER", std::string(kSeparator));
  const std::string kMissing = "\x01missing";
  auto differ = [&](const std::string& section, const std::string& key) {
    const std::string mine = from.ReadString(section, key, kMissing), theirs = back.ReadString(section, key, kMissing);
    auto value = [&](const std::string& v) { return v == kMissing ? std::string("nothing") : "\"" + Shown(v) + "\""; };
    Refuse("[" + section + "] " + Shown(key) + " does not convert to the binary form and back the same: " +
           value(mine) + " comes back as " + value(theirs));
  };
  auto isData = [](const std::string& section) { return KindOfSection(section) >= 0 || SameSection(section, "Extended"); };
  auto derived = [](const std::string& section, const std::string& key) {
    // The separator is the writer's choice; a type kind is recomputed and ignored when reading.
    return (SameSection(section, "OPTIONS") && IniCompareText(key, "DELIMITER") == 0) ||
           (SameSection(section, "Extended") && key.size() >= 9 && key.compare(key.size() - 9, 9, "_TypeKind") == 0);
  };
  plat::TStringList sections, keys;
  from.ReadSections(sections);
  for (int32_t s = 0; s < sections.Count(); ++s) {
    const std::string section = sections.Get(s);
    if (SameSection(section, kOldNamesSection)) continue;
    from.ReadSection(section, keys);
    for (int32_t i = 0; i < keys.Count(); ++i) {
      const std::string key = keys.Get(i);
      if (derived(section, key)) continue;
      const std::string mine = from.ReadString(section, key, "");
      if (isData(section)) {
        const std::string theirs = back.ReadString(section, key, kMissing);
        if (theirs == kMissing || Fields(mine, S1) != Fields(theirs, S2)) differ(section, key);
      } else if (SameSection(section, "OPTIONS") && (IniCompareText(key, "IsUTF8File") == 0 ||
                                                    IniCompareText(key.substr(0, 14), "Language_Fixed") == 0)) {
        if (from.ReadBool(section, key, false) != back.ReadBool(section, key, false)) differ(section, key);
      } else if (back.ReadString(section, key, mine.empty() ? std::string() : kMissing) != mine) {
        differ(section, key);
      }
    }
  }
  // Nothing that the text file did not hold.
  back.ReadSections(sections);
  for (int32_t s = 0; s < sections.Count(); ++s) {
    const std::string section = sections.Get(s);
    if (!isData(section)) continue;
    back.ReadSection(section, keys);
    for (int32_t i = 0; i < keys.Count(); ++i)
      if (!derived(section, keys.Get(i)) && from.ReadString(section, keys.Get(i), kMissing) == kMissing)
        differ(section, keys.Get(i));
  }
}

std::string BuildBinary(std::string_view TextBytes, TlxMemIniFile& ini) {
  TLXBFileManager m;
  const OwnerKeys byOwner = KeysByOwner(ini);
  // The file read once more, without its lists and extended translations: each owner's keys go in
  // while its component reads them, and out again, so that each component reads its own keys and
  // every other section of the file as it stands.
  std::unique_ptr<TlxMemIniFile> own = ReadLanguageTextFile(TextBytes);
  for (const std::string& section : byOwner.dataSections) own->EraseSection(section);
  struct Shared {
    explicit Shared(TlxMemIniFile* i) { SharedLangIni() = i; }
    ~Shared() { SharedLangIni() = nullptr; }
  } shared(own.get());
  // Each stand-in owner and its component live until the file is written.
  std::vector<std::unique_ptr<TlxFormStandIn>> owners;
  for (const std::string& name : byOwner.owners) {
    const auto keys = byOwner.keys.find(AsciiUpperText(name));
    if (keys != byOwner.keys.end())
      for (const OwnerKeys::Key& k : keys->second) own->WriteString(k.section, k.key, k.value);
    owners.push_back(std::make_unique<TlxFormStandIn>(name));
    owners.back()->AddControls(ComponentNames(*own, name));
    TlxCustomLang* c = NewComponent(*owners.back(), name == kModuleClass).release();  // owned by the stand-in
    c->LoadAllFromStream(TextBytes, true, true);
    OneTextPerLanguage(*c);
    if (m.CompCount() == 0) m.FixedLanguages.AddStrings(c->FixedLanguages);
    m.Add(c);
    for (const std::string& section : byOwner.dataSections) own->EraseSection(section);
  }
  return m.SaveToStream();
}

// ---- binary files -------------------------------------------------------------------------------

// The components of a binary file's entries, filled from the stored ones as a program's components
// are, each under a stand-in of its owner; the stored class decides whether it holds the common
// lists (dialog captions, locales).
struct Entries {
  std::vector<std::unique_ptr<TlxFormStandIn>> owners;
  std::vector<TlxCustomLang*> components;  // owned by the stand-ins
};

Entries ApplyEntries(const TLXBFileManager& m) {
  Entries e;
  for (int32_t i = 0; i < m.CompCount(); ++i) {
    TlxCustomLang* stored = m.lxComponents(i);
    e.owners.push_back(std::make_unique<TlxFormStandIn>(m.OwnerNames(i)));
    e.owners.back()->AddControls(ComponentNames(*stored));
    TlxCustomLang* c = NewComponent(*e.owners.back(), dynamic_cast<TlxLangLinked*>(stored) == nullptr).release();
    TLXBFileManager::ApplyCopy(c, stored);
    // So that a text file written from it reads back as it was written.
    OneTextPerLanguage(*c);
    e.components.push_back(c);
  }
  return e;
}

// What a text file cannot take from a binary one: owner names and identifiers that are no keys,
// control characters that would come back as others (U+0019 as CR) or split an entry, and bytes
// that are not UTF-8 (a damaged file's).
void CheckEntries(const TLXBFileManager& m, const Entries& e) {
  for (int32_t i = 0; i < m.CompCount(); ++i) {
    const std::string owner = m.OwnerNames(i);
    if (owner.empty() || owner.find_first_of(".=;[") != std::string::npos || !ControlIn(owner, {}).empty() ||
        owner.front() == ' ')
      Refuse("The entry \"" + Shown(owner) + "\" cannot be the owner class of keys of a text language file");
    const TlxCustomLang& c = *e.components[static_cast<size_t>(i)];
    const char D = c.Delim();
    for (int32_t n = 0; n < c.LangNames()->Count(); ++n)
      if (const std::string why = Unwritable(c.LangNames()->Get(n), "\t"); !why.empty())
        Refuse(owner + ": the name of language " + std::to_string(n + 1) + " \"" + Shown(c.LangNames()->Get(n)) + "\" " +
               why);
    auto checkId = [&](const std::string& where, const std::string& id, bool dashed) {
      if (!plat::IsValidUtf8(id)) Refuse(where + Shown(id) + ": the identifier is not UTF-8 text");
      if (const std::string ch = ControlIn(id, {}); !ch.empty())
        Refuse(where + Shown(id) + ": an identifier cannot hold the control character " + ch);
      if (id.empty() || id.find('=') != std::string::npos)
        Refuse(where + Shown(id) + ": the identifier cannot be a key of a text language file");
      // These lists write brackets as '-' and '+' and read them back as brackets.
      if (dashed && id.find_first_of("-+") != std::string::npos)
        Refuse(where + Shown(id) + ": an identifier of this list cannot hold '-' or '+'");
    };
    // Values (of a line: with the delimiters between them).
    const std::string allowed = std::string("\t\r\n") + D;
    auto checkValue = [&](const std::string& where, std::string_view value) {
      if (const std::string why = Unwritable(value, allowed); !why.empty()) Refuse(where + ": a value " + why);
    };
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
      const plat::TStringList* l = c.GetPropListByType(static_cast<TStringsType>(k));
      if (!l) continue;
      const std::string where = owner + " [" + std::string(StringsTypeName(static_cast<TStringsType>(k))) + "] ";
      for (int32_t j = 0; j < l->Count(); ++j) {
        const std::string line = l->Get(j);
        const size_t cut = line.find(D);
        const std::string id = line.substr(0, cut);
        checkId(where, id, k == stCollections || k == stListView_TreeView_Items);
        if (cut != std::string::npos) checkValue(where + Shown(id), std::string_view(line).substr(cut + 1));
      }
    }
    for (int32_t j = 0; j < c.ExtendedTranslations.Count(); ++j) {
      const auto* item = static_cast<const TlxExtendedItem*>(c.ExtendedTranslations.Items(j));
      const std::string id = c.ReportedIdentifier(*item);
      checkId(owner + " [Extended] ", id, false);
      for (int32_t v = 0; v < item->Values.Count(); ++v) checkValue(owner + " [Extended] " + Shown(id), item->Values.Get(v));
    }
  }
}

// A separator that no value holds: the file's own one when it can be, else the first of its
// numbered variants that none holds (written into the file's options, so readers split by it).
// A value holds "~!@#" + n where "~!@#" stands in it followed by the digits of n, so one pass over
// the values finds every variant that they rule out.
std::string ChooseSeparator(const Entries& e) {
  constexpr int kVariants = 10000;
  std::vector<bool> taken(kVariants, false);
  auto ruleOut = [&](std::string_view v) {
    for (size_t p = v.find(kSeparator); p != std::string_view::npos; p = v.find(kSeparator, p + 1)) {
      taken[0] = true;
      const size_t digits = p + kSeparator.size();
      if (digits >= v.size() || v[digits] == '0') continue;  // a variant's number has no leading zero
      int n = 0;
      for (size_t i = digits; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n >= kVariants) break;
        taken[static_cast<size_t>(n)] = true;
      }
    }
  };
  for (const TlxCustomLang* c : e.components) {
    const char D = c->Delim();
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
      if (const plat::TStringList* l = c->GetPropListByType(static_cast<TStringsType>(k)))
        for (int32_t j = 0; j < l->Count(); ++j) {
          const std::string line = l->Get(j);
          const size_t cut = line.find(D);
          if (cut != std::string::npos) ruleOut(std::string_view(line).substr(cut + 1));
        }
    for (int32_t j = 0; j < c->ExtendedTranslations.Count(); ++j)
      ruleOut(static_cast<const TlxExtendedItem*>(c->ExtendedTranslations.Items(j))->ValuesText(D));
  }
  for (int n = 0; n < kVariants; ++n)
    if (!taken[static_cast<size_t>(n)]) return std::string(kSeparator) + (n == 0 ? std::string() : std::to_string(n));
  Refuse("No value separator fits the texts of this file");
}

std::string BuildText(const TLXBFileManager& m, bool utf8) {
  Entries e = ApplyEntries(m);
  CheckEntries(m, e);
  const std::string S = ChooseSeparator(e);
  if (e.components.empty()) return {};
  // Every entry goes into one INI file, produced once: a writer that read back the text written so
  // far for each list would handle the whole file again for each owner class.
  TlxMemIniFile ini("");
  for (TlxCustomLang* c : e.components) {
    if (utf8) c->StoreAsUTF8 = true;
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) c->SaveToIni(static_cast<TStringsType>(k), ini, S);
    c->SaveExtendedToIni(ini, S);
  }
  const std::string text = LanguageTextFileBytes(ini, e.components.back()->StoreAsUTF8);
  if (m.FixedLanguages.Count() == 0) return text;
  // The languages the file marks as fixed, by their number in the names that the file holds.
  auto written = ReadLanguageTextFile(text);
  for (int n = 1;; ++n) {
    const std::string name = written->ReadString(kNamesSection, "Language_" + std::to_string(n), "");
    if (name.empty()) break;
    if (m.FixedLanguages.IndexOf(name) >= 0) written->WriteBool("OPTIONS", "Language_Fixed" + std::to_string(n), true);
  }
  return LanguageTextFileBytes(*written, written->ReadBool("OPTIONS", "IsUTF8File", false));
}

// What a text file holds of a binary file's entries, to compare one with the other.
struct EntryContent {
  std::string owner;
  std::vector<std::vector<std::string>> lists;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> extended;
  bool operator==(const EntryContent&) const = default;
};

std::vector<EntryContent> ContentOf(const TLXBFileManager& m) {
  Entries e = ApplyEntries(m);
  std::vector<EntryContent> out;
  for (size_t i = 0; i < e.components.size(); ++i) {
    const TlxCustomLang& c = *e.components[i];
    EntryContent ec;
    ec.owner = m.OwnerNames(static_cast<int32_t>(i));
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
      std::vector<std::string> lines;
      if (const plat::TStringList* l = c.GetPropListByType(static_cast<TStringsType>(k)))
        for (int32_t j = 0; j < l->Count(); ++j) lines.push_back(EntryWithTexts(l->Get(j), c.Delim(), 0));
      // A text file keeps its keys sorted: the order of a list is not part of what it holds.
      std::sort(lines.begin(), lines.end());
      ec.lists.push_back(std::move(lines));
    }
    for (int32_t j = 0; j < c.LangNames()->Count(); ++j) ec.names.push_back(c.LangNames()->Get(j));
    for (int32_t j = 0; j < c.ExtendedTranslations.Count(); ++j) {
      const auto* item = static_cast<const TlxExtendedItem*>(c.ExtendedTranslations.Items(j));
      ec.extended.emplace_back(c.ReportedIdentifier(*item), EntryWithTexts(c.Delim() + item->ValuesText(c.Delim()), c.Delim(), 0));
    }
    std::sort(ec.extended.begin(), ec.extended.end());
    out.push_back(std::move(ec));
  }
  std::sort(out.begin(), out.end(), [](const EntryContent& a, const EntryContent& b) { return a.owner < b.owner; });
  return out;
}

// Raises with the first entry whose content a text file does not carry.
void CheckSameEntries(const TLXBFileManager& from, const TLXBFileManager& back) {
  const std::vector<EntryContent> a = ContentOf(from), b = ContentOf(back);
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string lost = "The entry " + Shown(a[i].owner) + " does not convert to text and back the same";
    if (i >= b.size() || a[i].owner != b[i].owner) Refuse(lost);
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
      if (a[i].lists[static_cast<size_t>(k)] != b[i].lists[static_cast<size_t>(k)])
        Refuse(lost + ": its list " + std::string(StringsTypeName(static_cast<TStringsType>(k))));
    if (a[i].names != b[i].names) Refuse(lost + ": its language names (a text file holds one set for all entries)");
    if (a[i].extended != b[i].extended) Refuse(lost + ": its extended translations");
  }
  if (b.size() != a.size()) Refuse("The entries do not convert to text and back the same");
  std::vector<std::string> fa, fb;
  for (int32_t i = 0; i < from.FixedLanguages.Count(); ++i) fa.push_back(from.FixedLanguages.Get(i));
  for (int32_t i = 0; i < back.FixedLanguages.Count(); ++i) fb.push_back(back.FixedLanguages.Get(i));
  std::sort(fa.begin(), fa.end());
  std::sort(fb.begin(), fb.end());
  if (fa != fb) Refuse("The fixed languages do not convert to text and back the same");
}

}  // namespace

std::vector<std::string> OwnerClassesOfTextFile(std::string_view TextBytes) {
  return OwnerClasses(*ReadLanguageTextFile(TextBytes));
}

std::string TextFileToBinary(std::string_view TextBytes) {
  auto ini = ReadLanguageTextFile(TextBytes);
  CheckTextFile(TextBytes, *ini);
  std::string binary = BuildBinary(TextBytes, *ini);
  // Accepted only when the binary form gives the same text file back.
  TLXBFileManager m;
  m.ReadAllFromStream(binary);
  bool utf8 = false;
  for (int32_t i = 0; i < m.CompCount(); ++i) utf8 = utf8 || m.lxComponents(i)->StoreAsUTF8;
  CheckSameText(*ini, *ReadLanguageTextFile(BuildText(m, utf8)));
  return binary;
}

std::string BinaryFileToText(std::string_view BinaryBytes) {
  TLXBFileManager m;
  m.ReadAllFromStream(BinaryBytes);
  // One text file has one encoding: UTF-8 when an entry stores its texts so; ANSI (each language in
  // its code page) when all do, unless a text has no place in its code page.
  bool anyUtf8 = false;
  for (int32_t i = 0; i < m.CompCount(); ++i) anyUtf8 = anyUtf8 || m.lxComponents(i)->StoreAsUTF8;
  for (const bool utf8 : {anyUtf8, true}) {
    try {
      // A separator byte inside a text written in its code page refuses the code page too.
      std::string text = BuildText(m, utf8);
      TLXBFileManager back;
      back.ReadAllFromStream(TextFileToBinary(text));
      CheckSameEntries(m, back);
      return text;
    } catch (const ELanguageError&) {
      if (utf8) throw;
    }
  }
  Refuse("The file does not convert to text");
}

std::vector<std::string> LanguageNamesOfFile(std::string_view Bytes, bool Binary) {
  std::vector<std::string> names;
  if (Binary) {
    TLXBFileManager m;
    m.ReadAllFromStream(Bytes);
    if (m.CompCount() > 0)
      for (int32_t i = 0; i < m.lxComponents(0)->LangNames()->Count(); ++i) names.push_back(m.lxComponents(0)->LangNames()->Get(i));
    return names;
  }
  TlxMemIniFile ini("");
  ini.LoadFromBytes(Bytes);
  for (int n = 1;; ++n) {
    const std::string name = ini.ReadString(kNamesSection, "Language_" + std::to_string(n), "");
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}
