#pragma once
// The translation component of each form: it publishes every list but DlgsCaptions and Locales,
// which it copies from a common container (the language data module's TlxLang) whenever it is
// completed. Main thread, like every change of a translation component.

#include "lib/localisation/lxComp.h"

class TlxLangLinked : public TlxCustomLang {
 public:
  explicit TlxLangLinked(plat::TComponent* AOwner = nullptr) : TlxCustomLang(AOwner) {}

  TlxCustomLang* CommonContainer() const { return FCommonContainer; }
  // Ignores the current container and the component itself; otherwise stores it, asks for its
  // removal notice and, unless loading, completes the component again.
  void SetCommonContainer(TlxCustomLang* Value);

 protected:
  void Loaded() override;
  void Notification(plat::TComponent* AComponent, plat::TOperation Operation) override;

 private:
  TlxCustomLang* FCommonContainer = nullptr;
};
QM_DECLARE_TYPEINFO(TlxLangLinked);
