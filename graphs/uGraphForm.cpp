/*
 * Supplies the zoom and pan hint, reading it from the language module once and answering later
 * calls from the kept text.
 */
#include "graphs/uGraphForm.h"

#include <optional>

#include "core/base/dmLanguage.h"
#include "lib/localisation/lxComp.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TGraphForm, (TBaseGraphForm), ())
QM_TYPEINFO_CLASS(TGraphForm, "uGraphForm")

namespace {
std::optional<std::string>& HintText() {
  static std::optional<std::string> text;
  return text;
}
}  // namespace

void GetChartHintText(std::string& aText) {
  TdmLang* module = TdmLang::Instance();
  if (!module) return;
  // The optional tells "not read yet" from an empty text, so the empty hint of a module without a
  // language object is kept too.
  if (!HintText()) {
    const TlxLang* lang = module->lxLanguage;
    HintText() = lang ? lang->GetTextOrDefault("IDS_309000") + "\r" + lang->GetTextOrDefault("IDS_309001") : std::string();
  }
  aText = *HintText();
}
