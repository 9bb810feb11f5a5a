#pragma once
// The main window's own alerts: not scanning, auto-start not enabled. Their texts come from the main
// window's translation component, in the active language. Main thread.

#include "ui/AlertsView.h"

class TlxCustomLang;

class TSystemAlert : public TAlert {
 public:
  // aType alNotScanning or alNotAutostart; aLang is not owned and outlives the alert.
  TSystemAlert(const TlxCustomLang* aLang, TAlertNotify aOnClick, TAlertType aType);
  // "lblStartScanning" or "lblFixThis".
  std::string GetActionText() const override;
  // "lblNotScanning" or "lblWarnAutostart".
  std::string GetText(bool aScanning) const override;

 private:
  std::string Text(const char* aKey, const char* aEnglish) const;
  const TlxCustomLang* fLang;
};
