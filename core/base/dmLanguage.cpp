#include "core/base/dmLanguage.h"

#include <mutex>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/FileVersion.h"
#include "platform/Controls.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/IniFile.h"
#include "platform/Menus.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TdmLang, (plat::TComponent), ())
QM_TYPEINFO_CLASS(TdmLang, "dmLanguage")

namespace {
std::mutex g_mutex;
TdmLang* g_instance = nullptr;

// Pattern texts from translations are filled with checked types; a translation whose directives
// do not fit the arguments shows its text as it stands rather than failing.
template <class... A>
std::string FormatOrKeep(const std::string& pattern, const A&... args) {
  try {
    return plat::Format(pattern, args...);
  } catch (const plat::EConvertError&) {
    return pattern;
  }
}
}  // namespace

TdmLang::TdmLang() : plat::TComponent(nullptr) {
  SetName("dmLang");
  lxLangDispatcher = new TlxLangDispatcher(this);
  lxLangDispatcher->SetName("lxLangDispatcher");
  lxLanguage = new TlxLang(this);
  lxLanguage->SetName("lxLanguage");
  // The stored properties are set as the form reader would, then the components are completed.
  BeginLoading();
  plat::TStringList names;
  for (const char* n : {"English", "French", "Chinese", "Korean", "Japanese"}) names.Add(n);
  lxLangDispatcher->SetLangNames(&names);
  lxLangDispatcher->SetLanguage("English");
  lxLanguage->StoreAsUTF8 = true;
  // The message boxes' titles and buttons are the interface's own texts: this table's dialog
  // captions give them in the active language.
  lxLanguage->SetHandleResourceStrings(true);
  lxLanguage->SetLangDispatcher(lxLangDispatcher);
  lxLanguage->SetLangNames(&names);
  // The built-in texts: the language data read like a text language file.
  TlxMemIniFile data("");
  data.LoadFromBytes(LanguageDataBytes());
  lxLanguage->LoadAllFromIni(data);
  EndLoading();
}

TdmLang* TdmLang::Instance() {
  std::lock_guard lock(g_mutex);
  return g_instance;
}

TdmLang& TdmLang::CreateInstance() {
  {
    std::lock_guard lock(g_mutex);
    if (g_instance) return *g_instance;
  }
  auto* m = new TdmLang();
  m->DataModuleCreate();
  std::lock_guard lock(g_mutex);
  if (g_instance) {
    delete m;
    return *g_instance;
  }
  g_instance = m;
  return *g_instance;
}

void TdmLang::DestroyInstance() {
  TdmLang* m = nullptr;
  {
    std::lock_guard lock(g_mutex);
    m = g_instance;
    g_instance = nullptr;
  }
  delete m;
}

std::string TdmLang::GetLanguageFileName() const {
  const plat::FileVersionInfo v = plat::BuildVersion();
  return (plat::ProgramFolder() / "QFL" /
          plat::Format("quellmark%d%d%d.lxb", static_cast<int>(v.major), static_cast<int>(v.minor),
                       static_cast<int>(v.release)))
      .string();
}

void TdmLang::LoadLanguageFile() {
  const std::string file = GetLanguageFileName();
  if (!plat::FileExists(file)) return;
  lxLangDispatcher->SetFileName(file);
  try {
    lxLangDispatcher->LoadAllFromFile(file);
  } catch (const std::exception& e) {
    // The dispatcher checks the whole file before it changes a component, so the built-in texts
    // are still in place; forcing the name away keeps forms created later from failing on it.
    lxLangDispatcher->SetFileName("");
    LogError(plat::Format("The language file %s cannot be used: %s", file, std::string(e.what())));
  }
}

void TdmLang::DataModuleCreate() {
  LoadLanguageFile();
  const auto ini = plat::ProgramFolder() / "quellmark.ini";
  if (plat::FileExists(ini)) {
    try {
      plat::TIniFile settings(ini);
      // Read as the settings read it (which say a value read otherwise than written): the low
      // byte, 1 to 5, any other English.
      lxLangDispatcher->SetActiveLanguage(
          ReadWholeSetting(settings, "Program settings", "Language", 1, ReadLanguage, TSettingSink{}));
    } catch (const std::exception&) {
      lxLangDispatcher->SetActiveLanguage(1);
    }
  }
  // The about box's key and any other switch tell the operator that a restart shows the language
  // everywhere: the restart must find it. The language read above is not written back.
  lxLangDispatcher->OnLanguageChanged = [this](plat::TObject*) { KeepLanguage(); };
}

void TdmLang::KeepLanguage() {
  const auto ini = plat::ProgramFolder() / "quellmark.ini";
  if (!plat::FileExists(ini)) return;
  try {
    std::lock_guard file(IniFileLock());
    plat::TIniFile settings(ini);
    settings.WriteInteger("Program settings", "Language", lxLangDispatcher->ActiveLanguage());
  } catch (const std::exception& e) {
    LogError(plat::Format("The language cannot be kept in %s: %s", ini.string(), std::string(e.what())));
  }
}

std::string TdmLang::Translate(std::string_view key) const { return lxLanguage->GetTextOrDefault(key); }

bool TdmLang::IsEnglish() const { return lxLanguage->ActiveLanguage() == 1; }

std::string TdmLang::GetAlarmDescription(int kind, TAlarmDirection direction) const {
  const char* key = nullptr;
  switch (kind) {
    case 1: key = "lblCurrentAlarm"; break;
    case 2: key = "lblVoltageAlarm"; break;
    case 3: key = "lblOhmicAlarm"; break;
    case 4: key = "lblTempAlarm"; break;
    default: return {};
  }
  std::string text = Translate(key);
  if (direction == adLow) text += " " + Translate("IDS_7001");
  else if (direction == adHigh) text += " " + Translate("IDS_7002");
  return text;
}

std::string TdmLang::GetOperationText(const plat::TObject* aController) const {
  const auto* scan = dynamic_cast<const IScanOperationInfo*>(aController);
  if (!scan) return {};
  if (scan->ScanState() != psRunning) return Translate("IDS_20105");
  std::string operation;
  switch (scan->ScanType()) {
    case 1: operation = Translate("IDS_8024"); break;
    case 2: operation = Translate(scan->VoltageScansContinuous() ? "sysVoltsAndCurrent" : "IDS_8025"); break;
    case 3:
      operation = Translate("IDS_8026");
      if (scan->AtexPresent()) operation = plat::Format("%s (ATEX)", operation);
      break;
    default: break;
  }
  return FormatOrKeep(Translate("IDS_20011"), operation);
}

std::string TdmLang::GetStartupErrorMessage(const std::vector<int>& controlUnits, bool defaultLanguage) const {
  std::string pattern;
  GetLangText("IDS_8005", defaultLanguage, pattern);
  std::string out;
  for (size_t i = 0; i < controlUnits.size(); ++i) {
    if (i) out += '\r';
    out += FormatOrKeep(pattern, controlUnits[i]);
  }
  return out;
}

void GetLangText(std::string_view aKey, bool aDefaultLanguage, std::string& text) {
  TdmLang* m = TdmLang::Instance();
  if (!m) return;
  // The default-language column is read from the table's snapshot, which worker threads may read
  // while the main thread changes the language.
  text = aDefaultLanguage ? m->lxLanguage->GetTextOfDefaultLanguage(aKey) : m->lxLanguage->GetTextOrDefault(aKey);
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

namespace {

// The program's language data, parsed once: every form takes its class's entries from it.
const TlxMemIniFile& BuiltInLanguageData() {
  static const TlxMemIniFile* data = [] {
    auto* ini = new TlxMemIniFile("");
    ini->LoadFromBytes(LanguageDataBytes());
    return ini;
  }();
  return *data;
}

}  // namespace

void ApplyFormLangTexts(TlxLangLinked& aLang, plat::TComponent&, const std::string&) {
  static const TlxLangLinked* applying = nullptr;  // main thread only
  if (applying == &aLang) return;
  const TlxLangLinked* outer = applying;
  applying = &aLang;
  try {
    aLang.ChangeLanguage();
  } catch (...) {
    applying = outer;
    throw;
  }
  applying = outer;
}

TlxLangLinked* CreateFormLangLinked(plat::TComponent& aForm, const std::string& aName) {
  auto* lang = new TlxLangLinked(&aForm);
  lang->SetName(aName);
  // Set up as the form reader would, then completed: completing links it to the dispatcher, which
  // gives it the active language (and the external language file's entries, when there is one).
  lang->BeginLoading();
  lang->StoreAsUTF8 = true;
  if (TdmLang* module = TdmLang::Instance()) {
    lang->SetLangDispatcher(module->lxLangDispatcher);
    lang->SetCommonContainer(module->lxLanguage);
  }
  lang->LoadAllFromIni(const_cast<TlxMemIniFile&>(BuiltInLanguageData()));
  // Loading applied language 1 over the form's design texts; completing switches to the active one.
  lang->EndLoading();
  return lang;
}
