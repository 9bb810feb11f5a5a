/*
 * Keeps a translation component in step with a common container by copying two of its lists.
 * Setting a container or the end of loading runs Loaded, which rebuilds both lists from it. A
 * removal notice clears the pointer, so that no later copy reads a destroyed component.
 */
#include "lib/localisation/lxLngLnk.h"

#include <algorithm>

#include "platform/typeinfo/Describe.h"

void TlxLangLinked::SetCommonContainer(TlxCustomLang* Value) {
  if (Value == FCommonContainer || Value == this) return;
  if (FCommonContainer) RemoveFreeNotification(FCommonContainer);
  FCommonContainer = Value;
  if (Value) FreeNotification(Value);
  if (!Loading()) Loaded();
}

void TlxLangLinked::Loaded() {
  TlxCustomLang::Loaded();
  if (Designing()) {
    DlgsCaptions()->Clear();
    Locales()->Clear();
    return;
  }
  // Without a container the lists keep what they held.
  if (!FCommonContainer) return;
  // Each side may use its own delimiter, so the lines are rewritten: from ';' to '|', "A;x;"
  // becomes "A|x|".
  const char from = FCommonContainer->Delim(), to = Delim();
  for (TStringsType kind : {stDlgsCaptions, stLocales}) {
    plat::TStringList* mine = List(kind);
    const plat::TStringList* theirs = FCommonContainer->List(kind);
    mine->Clear();
    for (int32_t i = 0; i < theirs->Count(); ++i) {
      std::string line = theirs->Get(i);
      std::replace(line.begin(), line.end(), from, to);
      mine->Add(line);
    }
  }
}

void TlxLangLinked::Notification(plat::TComponent* AComponent, plat::TOperation Operation) {
  TlxCustomLang::Notification(AComponent, Operation);
  if (Operation == plat::opRemove && AComponent == FCommonContainer) FCommonContainer = nullptr;
}

BOOST_DESCRIBE_STRUCT(TlxLangLinked, (TlxCustomLang), ())
QM_TYPEINFO_CLASS_WITH(TlxLangLinked, "lxLngLnk", [](auto& b) {
  RegisterLangProperties(b, false);
  b.template Property<&TlxLangLinked::CommonContainer, &TlxLangLinked::SetCommonContainer>("CommonContainer");
})
