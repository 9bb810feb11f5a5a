/*
 * Words two alerts by their type: each getter picks a translation key and an English text, and
 * Text chooses between them.
 */
#include "ui/uSystemAlert.h"

#include "lib/localisation/lxComp.h"

TSystemAlert::TSystemAlert(const TlxCustomLang* aLang, TAlertNotify aOnClick, TAlertType aType)
    : TAlert(aType, std::move(aOnClick)), fLang(aLang) {
  fLevel = alInfo;
}

std::string TSystemAlert::Text(const char* aKey, const char* aEnglish) const {
  if (!fLang) return aEnglish;
  std::string text = fLang->GetTextOrDefault(aKey);
  // An empty translation counts as none, so the alert still shows its English words.
  return text.empty() ? std::string(aEnglish) : text;
}

std::string TSystemAlert::GetActionText() const {
  return fType == alNotScanning ? Text("lblStartScanning", "Start scanning") : Text("lblFixThis", "Fix this");
}

std::string TSystemAlert::GetText(bool) const {
  return fType == alNotScanning ? Text("lblNotScanning", "Not Scanning") : Text("lblWarnAutostart", "Autostart not enabled");
}
