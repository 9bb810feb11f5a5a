/*
 * Passes the form and name straight to CreateFormLangLinked.
 */
#include "ui/FormLanguage.h"

#include "core/base/dmLanguage.h"

TlxLangLinked* CreateFormLanguage(plat::TComponent& aForm, const std::string& aName) {
  return CreateFormLangLinked(aForm, aName);
}
