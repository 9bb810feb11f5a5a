#include "ui/FormLanguage.h"

#include "core/base/dmLanguage.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxLngLnk.h"

TlxLangLinked* CreateFormLanguage(plat::TComponent& aForm, const std::string& aName) {
  auto* lang = new TlxLangLinked(&aForm);
  lang->SetName(aName);
  // Set up as the form reader would, then completed: completing links it to the dispatcher, which
  // gives it the active language.
  lang->BeginLoading();
  lang->StoreAsUTF8 = true;
  if (TdmLang* module = TdmLang::Instance()) {
    lang->SetLangDispatcher(module->lxLangDispatcher);
    lang->SetCommonContainer(module->lxLanguage);
  }
  TlxMemIniFile data("");
  data.LoadFromBytes(LanguageDataBytes());
  lang->LoadAllFromIni(data);
  lang->EndLoading();
  return lang;
}
