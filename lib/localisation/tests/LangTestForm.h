#pragma once
// A form for the translation component tests: an owner with a registered class name.

#include <memory>
#include <string>
#include <vector>

#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxLngLnk.h"

class TfrmLangTest : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;
};
QM_DECLARE_TYPEINFO(TfrmLangTest);

// A five-language component on a form, with lines key D text1 ... text5 D in Strings.
struct LangFixture {
  explicit LangFixture(const std::vector<std::string>& stringsLines = {}) {
    form = std::make_unique<TfrmLangTest>(nullptr);
    form->SetName("frmLangTest");
    lang = new TlxLang(form.get());
    lang->SetName("lxLang");
    plat::TStringList names;
    for (const char* n : {"English", "French", "Chinese", "Korean", "Japanese"}) names.Add(n);
    lang->SetLangNames(&names);
    for (const auto& l : stringsLines) lang->Strings()->Add(l);
    lang->StringsChanged();
  }
  std::unique_ptr<TfrmLangTest> form;
  TlxLang* lang = nullptr;  // owned by the form
};

// "key\1a\1b\1..." from the texts.
inline std::string Entry(const std::string& key, const std::vector<std::string>& texts) {
  std::string s = key + '\1';
  for (const auto& t : texts) s += t + '\1';
  return s;
}
