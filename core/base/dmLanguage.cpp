#include "core/base/dmLanguage.h"

#include <mutex>

namespace {
std::mutex g_mutex;
TdmLang* g_instance = nullptr;
}  // namespace

TdmLang::TdmLang() : source_(std::make_shared<TBuiltInEnglishTexts>()) {}

TdmLang* TdmLang::Instance() {
  std::lock_guard lock(g_mutex);
  return g_instance;
}

TdmLang& TdmLang::CreateInstance() {
  std::lock_guard lock(g_mutex);
  if (!g_instance) g_instance = new TdmLang();
  return *g_instance;
}

void TdmLang::DestroyInstance() {
  std::lock_guard lock(g_mutex);
  delete g_instance;
  g_instance = nullptr;
}

void TdmLang::SetSource(std::shared_ptr<const ILangTextSource> source) {
  if (!source) source = std::make_shared<TBuiltInEnglishTexts>();
  std::lock_guard lock(sourceMutex_);
  source_ = std::move(source);
}

std::shared_ptr<const ILangTextSource> TdmLang::Source() const {
  std::lock_guard lock(sourceMutex_);
  return source_;
}

std::string TdmLang::Translate(std::string_view key) const {
  std::string text;
  if (!Source()->GetText(key, false, text)) text = std::string(key);
  return text;
}

bool TdmLang::IsEnglish() const { return Source()->ActiveLanguage() == 1; }

std::string TdmLang::GetAlarmDescription(int kind, TAlarmDirection direction) const {
  const char* key = nullptr;
  switch (kind) {
    case 1: key = "lblCurrentAlarm"; break;
    case 2: key = "lblVoltageAlarm"; break;
    case 3: key = "lblOhmicAlarm"; break;
    case 4: key = "lblTempAlarm"; break;
    default: return {};
  }
  std::string text;
  Source()->GetText(key, false, text);
  std::string dir;
  if (direction == adLow) Source()->GetText("IDS_7001", false, dir);
  else if (direction == adHigh) Source()->GetText("IDS_7002", false, dir);
  if (!dir.empty()) text += " " + dir;
  return text;
}

std::string TdmLang::GetStartupErrorMessage(const std::vector<int>& controlUnits,
                                            bool defaultLanguage) const {
  std::string pattern;
  if (!Source()->GetText("IDS_8005", defaultLanguage, pattern)) return {};
  std::string out;
  for (size_t i = 0; i < controlUnits.size(); ++i) {
    if (i) out += '\r';
    try {
      out += plat::Format(pattern, controlUnits[i]);
    } catch (const plat::EConvertError&) {
      out += pattern;  // a translation with a broken pattern is shown as it stands
    }
  }
  return out;
}

void GetLangText(std::string_view aKey, bool aDefaultLanguage, std::string& text) {
  TdmLang* m = TdmLang::Instance();
  if (!m) return;
  std::string found;
  if (m->Source()->GetText(aKey, aDefaultLanguage, found)) text = std::move(found);
}

void GetLangStringValue(std::string_view aKey, std::string& text) { GetLangText(aKey, true, text); }

void GetCommsErrorText(int resultCode, bool aDefaultLanguage, std::string& text) {
  text.clear();
  std::string key;
  if (resultCode >= 0 && resultCode <= 13) key = plat::Format("IDS_%d", 13000 + resultCode);
  else if (resultCode == 50) key = "IDS_13014";
  else return;
  GetLangText(key, aDefaultLanguage, text);
}

std::string GetCommsErrorText(int resultCode, bool aDefaultLanguage) {
  std::string text;
  GetCommsErrorText(resultCode, aDefaultLanguage, text);
  return text;
}

void GetUnitOptionText(uint8_t optionBit, std::string& text) {
  text.clear();
  switch (optionBit) {
    case 1: GetLangText("lblOhmicValue", false, text); break;
    case 2: GetLangText("lblVoltage", false, text); break;
    case 4: GetLangText("IDS_9010", false, text); break;
    case 8: GetLangText("lblRippleVoltage", false, text); break;
    case 16: text = "ATEX"; break;
    default: break;
  }
}
