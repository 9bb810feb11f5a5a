#include "lib/localisation/lxConvert.h"

#include <algorithm>
#include <memory>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxBinaryFile.h"
#include "lib/localisation/lxLngLnk.h"

namespace {

constexpr const char* kSeparator = "~!@#";

std::unique_ptr<TlxCustomLang> NewComponent(TlxFormStandIn& owner, const std::string& ownerClass) {
  if (ownerClass == "TdmLang") {
    auto c = std::make_unique<TlxLang>(&owner);
    c->SetName("lxLanguage");
    return c;
  }
  auto c = std::make_unique<TlxLangLinked>(&owner);
  c->SetName("lxLang1");
  return c;
}

// The components that an owner's entries of a text file name.
std::vector<std::string> ComponentNames(std::string_view TextBytes, const std::string& owner) {
  TlxMemIniFile ini("");
  ini.LoadFromBytes(TextBytes);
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

}  // namespace

std::vector<std::string> OwnerClassesOfTextFile(std::string_view TextBytes) {
  TlxMemIniFile ini("");
  ini.LoadFromBytes(TextBytes);
  plat::TStringList sections, keys;
  ini.ReadSections(sections);
  std::vector<std::string> owners;
  for (int32_t s = 0; s < sections.Count(); ++s) {
    const std::string section = sections.Get(s);
    bool kind = section == "Extended";
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
      if (IniCompareText(section, StringsTypeName(static_cast<TStringsType>(k))) == 0) kind = true;
    if (!kind) continue;
    ini.ReadSection(section, keys);
    for (int32_t i = 0; i < keys.Count(); ++i) {
      const std::string key = keys.Get(i);
      const size_t dot = key.find('.');
      if (dot != std::string::npos && dot > 0) owners.push_back(key.substr(0, dot));
    }
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

std::string TextFileToBinary(std::string_view TextBytes) {
  TLXBFileManager m;
  // Each stand-in owner and its component live until the file is written.
  std::vector<std::unique_ptr<TlxFormStandIn>> owners;
  for (const std::string& name : OwnerClassesOfTextFile(TextBytes)) {
    owners.push_back(std::make_unique<TlxFormStandIn>(name));
    owners.back()->AddControls(ComponentNames(TextBytes, name));
    TlxCustomLang* c = NewComponent(*owners.back(), name).release();  // owned by the stand-in
    c->LoadAllFromStream(TextBytes, true, true);
    if (m.CompCount() == 0) m.FixedLanguages.AddStrings(c->FixedLanguages);
    m.Add(c);
  }
  return m.SaveToStream();
}

std::string BinaryFileToText(std::string_view BinaryBytes) {
  TLXBFileManager m;
  m.ReadAllFromStream(BinaryBytes);
  std::string text;
  for (int32_t i = 0; i < m.CompCount(); ++i) {
    TlxFormStandIn owner(m.OwnerNames(i));
    owner.AddControls(ComponentNames(*m.lxComponents(i)));
    TlxCustomLang* c = NewComponent(owner, m.OwnerNames(i)).release();  // owned by the stand-in
    TLXBFileManager::ApplyCopy(c, m.lxComponents(i));
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) c->SaveToStream(static_cast<TStringsType>(k), text, kSeparator);
    c->SaveExtendedToStream(text, kSeparator);
  }
  return text;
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
    const std::string name = ini.ReadString("Language names - for internal use only!", "Language_" + std::to_string(n), "");
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}
