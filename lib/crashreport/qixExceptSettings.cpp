// The settings interface: answering settings by key with the fallbacks, choosing which module's
// settings apply, and expanding report variables.

#include <sys/time.h>

#include <ctime>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixExcept.h"

namespace qix {
namespace {

// Guards the pointer only, not the settings behind it; those have SettingsLock.
std::mutex g_processMutex;
std::shared_ptr<IQEModuleSettings> g_processSettings;

// Passed to ReadProp, which calls them while the settings are locked, so the value is copied out
// before another thread can change it.
bool GetBool(const TQEProperty& p) { return p.vBool; }
int32_t GetInt(const TQEProperty& p) { return p.vInt; }
WideString GetStr(const TQEProperty& p) { return p.vStr; }

// The module that holds the reporter's code.
TModuleHandle ReporterModule() {
  TModuleHandle module = 0;
  WideString file;
  // The function's own address lies in the module that the reporter was linked into, whichever
  // that is; the file name is not needed here.
  ModuleOfAddress(reinterpret_cast<uintptr_t>(&ReporterModule), module, file);
  return module;
}

WideString TwoDigits(int v) { return FormatIntW(v, 2, u'0'); }

}  // namespace

// ---- TIQESettings -------------------------------------------------------------------------------

TIQESettings::TIQESettings(TModuleHandle module, bool init) {
  // Without init, or when no settings are found, the object stays invalid: writes are refused,
  // while reads can still be answered by the process settings or the defaults.
  if (init) FSettings = AcquireModuleSettings(module);
  FValid = FSettings != nullptr;
  if (!FValid) return;
  FModule = FSettings->module;
  // The version text: a variable at that offset from the module's base points to it.
  if (uint32_t offset = GetPropDw("VersionVar"); offset != 0) {
    uintptr_t textAddress = 0;
    // Two steps: the variable at base plus offset holds a pointer, and the text lies where that
    // points. The offset comes from the settings and need not fit the module, so both reads are
    // guarded and the text is limited to 256.
    if (GuardedRead(reinterpret_cast<const void*>(FModule + offset), &textAddress, sizeof textAddress) &&
        textAddress != 0) {
      FVersionVar = AnsiToWide(GuardedCString(textAddress, 256));
    }
  }
}

TIQESettings::~TIQESettings() {
  // The lists are shared and may outlive this object; without their parent cleared, a later change
  // would call SetPropStr on a destroyed one.
  if (FAddAttachs) FAddAttachs->ClearParent();
  if (FAddFields) FAddFields->ClearMesParent();
  if (FSettings) ReleaseModuleSettings(FSettings);
}

// The caller holds SettingsLock and uses the result before releasing it: the pointer leads into a
// vector, which may move when a property is added.
TQEProperty* TIQESettings::FindProp(std::string_view name, bool allowDefault, bool write, TPropertyType createTyp) {
  if (FSettings) {
    int i = FindSettingIndex(*FSettings, name);
    // A write to an unknown name creates the property with the writer's type, so the type check in
    // WriteProp passes for it.
    if (i < 0 && write) {
      TQEProperty p;
      p.name = std::string(name);
      p.typ = createTyp;
      i = AddSettingProp(*FSettings, std::move(p));
    }
    if (i >= 0) return &FSettings->props[size_t(i)];
  }
  if (!allowDefault) return nullptr;
  // The defaults are never written: a write never allows them.
  auto& defaults = const_cast<std::vector<TQEProperty>&>(DefaultSettingsTable());
  for (TQEProperty& p : defaults)
    if (p.name == name) return &p;
  return nullptr;
}

// The built-in defaults answer only when no process settings exist or when they belong to this
// module. Otherwise a missing key is looked up in the process settings first, which would never
// happen if the defaults came before.
bool TIQESettings::DefaultsAllowed() const {
  auto ps = ProcessSettings();
  return !ps || ps->Module() == FModule;
}

template <class T>
T TIQESettings::ReadProp(std::string_view name, T (*get)(const TQEProperty&),
                         T (IQESettingsEx::*fallback)(std::string_view)) {
  // Asked before the settings are locked, so that the mutex of the process settings is not taken
  // inside SettingsLock.
  const bool allowDefault = DefaultsAllowed();
  {
    std::lock_guard lock(SettingsLock());
    if (TQEProperty* p = FindProp(name, allowDefault, false, ptBoolean)) return get(*p);
  }
  // Here the process settings are this module's or absent, so there is nowhere else to ask. This
  // also keeps a lookup from handing itself on without end.
  if (allowDefault) return T{};
  auto ps = ProcessSettings();
  // Runs after the block above released SettingsLock, because the other object takes that lock for
  // its own lookup.
  return ps ? ((*ps).*fallback)(name) : T{};
}

bool TIQESettings::GetPropBool(std::string_view name) { return ReadProp<bool>(name, GetBool, &IQESettingsEx::GetPropBool); }
int32_t TIQESettings::GetPropInt(std::string_view name) { return ReadProp<int32_t>(name, GetInt, &IQESettingsEx::GetPropInt); }
WideString TIQESettings::GetPropStrRaw(std::string_view name) {
  return ReadProp<WideString>(name, GetStr, &IQESettingsEx::GetPropStrRaw);
}

WideString TIQESettings::GetPropStr(std::string_view name) {
  WideString text = GetPropStrRaw(name);
  WideString exceptClass, errorDetails, bugReport, exceptMsg;
  // The exception's bug report costs a trace of every thread: it is made only for a text that names
  // it, not on every read of a setting such as the attachment list or the tracker's title.
  const bool withReport = FindText(u"%bugReport%", text) != 0;
  // Texts that are not fetched stay empty, which does no harm: the expansion uses a value only
  // where its variable occurs.
  if (withReport || FindText(u"%exceptClass%", text) != 0 || FindText(u"%errorDetails%", text) != 0 ||
      FindText(u"%exceptMsg%", text) != 0)
    ReportVariableTexts(exceptClass, errorDetails, bugReport, exceptMsg, withReport);
  ExpandReportVariables(FModule, text, exceptClass, errorDetails, bugReport, exceptMsg);
  return text;
}

void TIQESettings::ReportVariableTexts(WideString& exceptClass, WideString& errorDetails, WideString& bugReport,
                                       WideString& exceptMsg, bool /*withReport*/) {
  // Each variable stands for itself here, so a text such as "Bug: %exceptClass%" passes through
  // GetPropStr with the variable still in it and can be expanded later.
  exceptClass = u"%exceptClass%";
  errorDetails = u"%errorDetails%";
  bugReport = u"%bugReport%";
  exceptMsg = u"%exceptMsg%";
}

template <class Store>
bool TIQESettings::WriteProp(std::string_view name, TPropertyType typ, Store store) {
  if (!FValid) return false;
  std::lock_guard lock(SettingsLock());
  // Defaults are not allowed for a write: the table is shared by all settings objects, so a
  // changed value becomes a property of the module's own.
  TQEProperty* p = FindProp(name, false, true, typ);
  // A property keeps its type: SetPropInt on a name that holds a string returns false and leaves
  // the string alone.
  if (!p || p->typ != typ) return false;
  store(*p);
  return true;
}

bool TIQESettings::SetPropBool(std::string_view name, bool value) {
  return WriteProp(name, ptBoolean, [&](TQEProperty& p) { p.vBool = value; });
}
bool TIQESettings::SetPropInt(std::string_view name, int32_t value) {
  return WriteProp(name, ptInteger, [&](TQEProperty& p) { p.vInt = value; });
}
bool TIQESettings::SetPropStr(std::string_view name, std::u16string_view value) {
  return WriteProp(name, ptString, [&](TQEProperty& p) { p.vStr = WideString(value); });
}

void TIQESettings::Reload() {
  // The settings are refilled in place, so this object goes on with the same pointer; without
  // settings nothing happens.
  if (FSettings) RefillModuleSettings(FModule, FSettings);
}

// ---- Which settings apply -----------------------------------------------------------------------

std::shared_ptr<IQEModuleSettings> ProcessSettings() {
  std::lock_guard lock(g_processMutex);
  // The caller gets its own reference, so its settings stay alive when SetProcessSettings replaces
  // them meanwhile.
  return g_processSettings;
}

void SetProcessSettings(std::shared_ptr<IQEModuleSettings> settings) {
  std::lock_guard lock(g_processMutex);
  g_processSettings = std::move(settings);
}

std::shared_ptr<IQEModuleSettings> FindLinkedSettings() {
  std::shared_ptr<IQEModuleSettings> result;
  // The reporter's own module comes first. If it has settings that do not link in, they are kept
  // as the answer for when no other module links in.
  if (TModuleHandle own = ReporterModule(); own && !FindSettingsResource(own).empty())
    result = std::make_shared<TIQESettings>(own);
  if (result && result->LinkInSettings()) return result;
  // Every module of the process with a settings resource is a candidate; one that links its
  // settings in wins.
  for (const TModule& m : ListModules()) {
    if (FindSettingsResource(m.handle).empty()) continue;
    auto candidate = std::make_shared<TIQESettings>(m.handle);
    // The first candidate fills an empty result, later ones replace it only if they link in. With
    // A and B not linking and C linking, the result goes from A to C and the loop ends; without C
    // it stays A. Null is returned only when no module has a settings resource.
    if (!result || candidate->LinkInSettings()) result = candidate;
    if (result->LinkInSettings()) break;
  }
  return result;
}

std::shared_ptr<IQEModuleSettings> SettingsForModule(TModuleHandle module) {
  auto own = std::make_shared<TIQESettings>(module);
  // The reporter is linked into its module, never loaded as a package of its own: a module
  // without settings keeps its own (invalid) object.
  if (!own->IsValid() || own->LinkInSettings()) return own;
  auto linked = FindLinkedSettings();
  // FindLinkedSettings may also return settings that do not link in; those must not replace the
  // module's own.
  if (linked && linked->IsValid() && linked->LinkInSettings()) return linked;
  return own;
}

std::shared_ptr<IQEModuleSettings> SettingsForAddress(uintptr_t address) {
  std::shared_ptr<IQEModuleSettings> first;
  TModuleHandle module = 0;
  WideString file;
  const TModuleHandle own = ReporterModule();
  // An address inside the reporter says nothing about who uses it, so its own module is left out
  // here and comes in only through the steps below.
  if (ModuleOfAddress(address, module, file) && module != own && !FindSettingsResource(module).empty())
    first = std::make_shared<TIQESettings>(module);
  if (!first || (first->IsValid() && !first->LinkInSettings())) {
    auto linked = FindLinkedSettings();
    // With nothing found for the address, whatever FindLinkedSettings gives is taken, even null;
    // settings that were found give way only to valid ones that link in.
    if (!first || (linked && linked->IsValid() && linked->LinkInSettings())) first = linked;
  }
  // The result is never null: the last resort is an object for the reporter's module, which may be
  // invalid.
  return first ? first : std::make_shared<TIQESettings>(own);
}

// Must not be inlined: the return address would then be that of the caller's own caller, and
// perhaps another module's settings would be chosen.
__attribute__((noinline)) std::shared_ptr<IQEModuleSettings> SettingsForCaller() {
  return SettingsForAddress(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

// ---- Report variables ---------------------------------------------------------------------------

void ExpandVersionVariable(std::u16string_view prefix, TModuleHandle module, WideString& text) {
  const WideString variable = u"%" + WideString(prefix) + u"version%";
  // Left early when the variable is absent, since finding the settings may go through every module
  // of the process.
  if (FindText(variable, text) == 0) return;
  WideString value = SettingsForModule(module)->VersionVar();
  // The version comes from the settings' version variable, then from the module's file, and is "?"
  // when both are empty.
  if (value.empty()) value = FileVersionText(GetModulePath(module));
  if (value.empty()) value = u"?";
  ReplaceText(text, variable, value);
}

void ExpandReportVariables(TModuleHandle module, WideString& text, std::u16string_view exceptClass,
                           std::u16string_view errorDetails, std::u16string_view bugReport,
                           std::u16string_view exceptMsg) {
  // Most of what follows, such as the clock, is needless work for a text without a percent sign.
  if (text.find(u'%') == text.npos) return;
  // Each value is found only when its variable occurs.
  auto replace = [&](std::u16string_view variable, auto value) {
    // The value is a callable, so costly ones such as the system description are worked out only
    // on a match.
    if (FindText(variable, text)) ReplaceText(text, variable, value());
  };
  replace(u"%appname%", [] { return PathFileName(GetModulePath(0)); });
  replace(u"%modname%", [&] { return PathFileName(GetModulePath(module)); });
  ExpandVersionVariable(u"app", 0, text);
  ExpandVersionVariable(u"mod", module, text);
  replace(u"%LF%", [] { return WideString(u"\r\n"); });
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  struct tm lt {};
  time_t secs = tv.tv_sec;
  // Local time, from a single reading of the clock, so that date and time in one text agree.
  // localtime_r fills the buffer given here and not one shared between threads.
  localtime_r(&secs, &lt);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: month 0 is written as "01".
  const WideString date = FormatIntW(lt.tm_year + 1900, 4, u'0') + u"-" + TwoDigits(lt.tm_mon + 1) + u"-" + TwoDigits(lt.tm_mday);
  // Microseconds are cut to whole milliseconds and not padded: 45678 gives "09:05:07, 45ms".
  const WideString time = TwoDigits(lt.tm_hour) + u":" + TwoDigits(lt.tm_min) + u":" + TwoDigits(lt.tm_sec) + u", " +
                          IntToDecTextW(tv.tv_usec / 1000) + u"ms";
  replace(u"%date%", [&] { return date; });
  replace(u"%time%", [&] { return time; });
  replace(u"%datetime%", [&] { return date + u", " + time; });
  replace(u"%computerName%", [] { return GetComputerNameStr(); });
  replace(u"%os%", [] { return GetOsInfo().description; });
  replace(u"%desktop%", [] { return ShellFolderPath(CSIDL_DESKTOP, false); });
  replace(u"%userappdata%", [] { return ShellFolderPath(CSIDL_APPDATA, false); });
  replace(u"%commonappdata%", [] { return ShellFolderPath(CSIDL_COMMON_APPDATA, false); });

  // Texts from the exception go in last and are not scanned again.
  const std::pair<std::u16string_view, std::u16string_view> values[] = {
      {u"%exceptClass%", exceptClass},
      {u"%exceptMsg%", exceptMsg.empty() ? std::u16string_view(u"Unknown") : exceptMsg},
      {u"%bugReport%", bugReport},
      {u"%errorDetails%", errorDetails}};
  // One pass from left to right into a second text. For "%exceptMsg%!" and the message
  // "50%bugReport%", the message is copied, i jumps by 11 to the "!" and the result is
  // "50%bugReport%!"; replacing in place would have put the report into the message.
  WideString out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == u'%') {
      // Near the end substr gives a shorter piece, which matches no variable, so nothing is read
      // beyond the text.
      for (const auto& [variable, value] : values)
        if (EqualText(std::u16string_view(text).substr(i, variable.size()), variable)) {
          out += value;
          i += variable.size();
          replaced = true;
          break;
        }
    }
    // A percent sign that starts none of these variables is copied like other characters, so
    // "100%" stays as it is.
    if (!replaced) out += text[i++];
  }
  text = std::move(out);
}

}  // namespace qix
