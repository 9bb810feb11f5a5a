#pragma once
// A form's translation component: the form's own texts from the program's language data (keys
// "<form class>.<key>"), linked to the language module's dispatcher so that it follows the active
// language. Main thread.

#include <string>

#include "platform/rtl/Classes.h"

class TlxLangLinked;

// Creates the component, owned by aForm and named aName. Without the language module it answers in
// English.
TlxLangLinked* CreateFormLanguage(plat::TComponent& aForm, const std::string& aName = "lxLang1");
