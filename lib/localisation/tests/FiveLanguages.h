#pragma once
// The translation component that the box tests share: five languages on an owner form, Chinese
// (language 3) for some dialog captions while "Cancel" keeps the first language's, every line
// carrying five texts as once the number of languages has settled.

#include <string>

#include "lib/localisation/lxComp.h"
#include "platform/Forms.h"

namespace lxtest {

inline TlxLang* AddFiveLanguages(plat::TForm& aOwner) {
  auto* lang = new TlxLang(&aOwner);
  plat::TStringList names;
  for (const char* n : {"English", "French", "Chinese", "Korean", "Japanese"}) names.Add(n);
  lang->SetLangNames(&names);
  plat::TStringList* d = lang->DlgsCaptions();
  for (int i = 0; i < d->Count(); ++i) {
    const std::string line = d->Get(i);
    const std::string key = line.substr(0, line.find('\1'));
    const char* zh = key == "Confirm" ? "确认" : key == "Yes" ? "是" : key == "No" ? "否" : key == "OK" ? "确定" : nullptr;
    if (zh) d->Put(i, line + "\1" + zh + "\1");
  }
  lang->NormalizeStoredLists();
  return lang;
}

}  // namespace lxtest
