// Every form class of the program through the five languages with the program's language data:
// each Captions and Hints line lands on its component, a repeat switch writes nothing, and every
// component line of the data names a component its form really has.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "core/base/dmLanguage.h"
#include "graphs/QMVZGraph.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qmGraphAlarms.h"
#include "graphs/uAboutGraphBox.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/typeinfo/TypeInfo.h"
#include "link/Commportdlg.h"
#include "link/Sys_Main.h"
#include "link/Sys_Setup.h"
#include "platform/Format.h"
#include "platform/Forms.h"
#include "platform/Menus.h"
#include "testsupport/TestSupport.h"
#include "control/QMControl_type.h"
#include "core/base/QMConfig.h"
#include "platform/Messages.h"
#include "ui/Frm_alarms.h"
#include "ui/aboutquellmark.h"
#include "ui/frmAnomalies.h"
#include "ui/frmCalculateAlarms.h"
#include "ui/frmQmDialog.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/frmThermalAlert.h"
#include "ui/passwordcheck.h"
#include "ui/qm_settings.h"
#include "ui/readconfig.h"
#include "ui/uFrmThermalSettings.h"

namespace {

// Closes each language's text in a data line. Lines() steps over it by a literal 4, so a separator
// of another length needs that number changed too.
constexpr const char* kSeparator = "~!@#";

// The form classes that carry a translation component, each made as the program makes it.
using Factory = std::function<std::unique_ptr<plat::TComponent>()>;
// What the settings forms are made on: a controller without a model, its settings in a folder of
// the test's own.
struct SettingsObjects {
  // The folder must come before the members below: members are built in this order and destroyed
  // in reverse, so the path handed to autoset names a folder that exists for autoset's whole life.
  qmtest::TempDir folder;
  TAutosetConfig autoset{folder / "quellmark.ini"};
  TQMControl control{std::make_shared<plat::RecordingSink>()};
};
// One set of objects, built at the first call and kept until the program ends, so the references
// the forms take outlive every form. What one form changes in the settings is there for the next
// one.
SettingsObjects& Settings() {
  static SettingsObjects objects;
  return objects;
}

// Keyed by the class name exactly as the language data spells it, because a class found in the
// data is looked up here. Each call of a factory makes a fresh form that the caller owns.
const std::map<std::string, Factory>& FormClasses() {
  static const std::map<std::string, Factory> forms = {
      {"TFormThermalAlert", [] { return std::make_unique<TFormThermalAlert>(nullptr); }},
      {"TFrmCommportdlg", [] { return std::make_unique<TFrmCommportdlg>(nullptr); }},
      {"TDiagnostics_Form", [] { return std::make_unique<TDiagnostics_Form>(nullptr, false, false, nullptr); }},
      {"THW_Scan_Form",
       [] { return std::make_unique<THW_Scan_Form>(std::filesystem::temp_directory_path(), false, nullptr, false); }},
      {"TFrm_history", [] { return std::make_unique<TFrm_history>(nullptr); }},
      {"TFrmProgress", [] { return std::make_unique<TFrmProgress>(nullptr); }},
      {"TAboutGraphBox", [] { return std::make_unique<TAboutGraphBox>(nullptr); }},
      {"TfrmGraphAlarms", [] { return std::make_unique<TfrmGraphAlarms>(nullptr); }},
      {"TFrm_VZGraph", [] { return std::make_unique<TFrm_VZGraph>(nullptr); }},
      {"TFrm_pw_edit", [] { return std::make_unique<TFrm_pw_edit>(nullptr); }},
      {"TAboutBox", [] { return std::make_unique<TAboutBox>(nullptr); }},
      {"TFrmQmDialog", [] { return std::make_unique<TFrmQmDialog>(nullptr, "Title", "Text"); }},
      {"TFrmAnomalies", [] { return std::make_unique<TFrmAnomalies>(nullptr); }},
      {"TFrm_readconfig", [] { return std::make_unique<TFrm_readconfig>(nullptr); }},
      {"TCalculateAlarmsForm",
       [] { return std::make_unique<TCalculateAlarmsForm>(nullptr, Settings().autoset, nullptr); }},
      {"TFrm_qmsettings", [] { return std::make_unique<TFrm_qmsettings>(nullptr, Settings().control); }},
      {"TFrmAlarm", [] { return std::make_unique<TFrmAlarm>(nullptr, Settings().control); }},
      {"TFrmThermalSettings",
       [] {
         // Config and system are taken from the same controller that is passed beside them, so the
         // form works on one consistent set.
         TQMControl& c = Settings().control;
         return std::make_unique<TFrmThermalSettings>(nullptr, c, c.Config(), c.System());
       }},
      {"TFrmRemoteConnect", [] { return std::make_unique<TFrmRemoteConnect>(Settings().control.Config(), nullptr); }},
  };
  return forms;
}

// Form classes whose lines the data carries but whose windows other parts of the program build.
bool BuiltElsewhere(const std::string& cls) {
  // A name in this set is skipped only where component lines are matched to forms; its Multilines
  // entries are still checked for five non-empty texts.
  static const std::set<std::string> later = {"TdmLang", "TFrmQMMain"};
  return later.count(cls) > 0;
}

// The component is the key without its class prefix, and for a Multilines line it still holds the
// property, as in "TabSetAxis.Tabs". The texts stand in language order, language 1 at index 0.
struct DataLine {
  std::string component;
  std::vector<std::string> texts;
};

// The lines of one section for one form class.
std::vector<DataLine> Lines(const std::string& section, const std::string& cls) {
  // The data is parsed once, at the first call, and shared by all later ones. The object is
  // deliberately reached through a pointer that is never deleted, so no destructor runs for it at
  // program exit.
  static TlxMemIniFile& ini = *[] {
    auto* i = new TlxMemIniFile("");
    i->LoadFromBytes(LanguageDataBytes());
    return i;
  }();
  plat::TStringList keys;
  ini.ReadSection(section, keys);
  std::vector<DataLine> out;
  for (int i = 0; i < keys.Count(); ++i) {
    const std::string key = keys.Get(i);
    // The dot belongs to the prefix: without it, a class whose name merely begins with cls would
    // match as well.
    if (key.rfind(cls + ".", 0) != 0) continue;
    DataLine l{key.substr(cls.size() + 1), {}};
    std::string v = ini.ReadString(section, key, "");
    // Each round takes the text before the first separator and erases both. "A~!@#B~!@#" gives p =
    // 1, stores "A", erases 5 characters, then stores "B" from the rest. Text after the last
    // separator is not stored, so an unterminated last text shows up as a missing language.
    for (size_t p; (p = v.find(kSeparator)) != std::string::npos; v.erase(0, p + 4)) l.texts.push_back(v.substr(0, p));
    out.push_back(std::move(l));
  }
  return out;
}

// Takes the part of each key before its first dot; a key without a dot goes in whole, as substr
// accepts npos as the length. The set folds the many lines of a class into one entry.
std::set<std::string> DataClasses() {
  std::set<std::string> out;
  TlxMemIniFile ini("");
  ini.LoadFromBytes(LanguageDataBytes());
  for (const char* section : {"Captions", "Hints", "Multilines", "Strings", "CharSets"}) {
    plat::TStringList keys;
    ini.ReadSection(section, keys);
    for (int i = 0; i < keys.Count(); ++i) out.insert(keys.Get(i).substr(0, keys.Get(i).find('.')));
  }
  return out;
}

// A form's own line repeats the class name: "TFrmAlarm.TFrmAlarm" leaves the component
// "TFrmAlarm", which equals cls and means the form itself. Other names are looked up in the form,
// and nullptr means it has no such component.
plat::TComponent* Target(plat::TComponent& form, const std::string& cls, const std::string& name) {
  return name == cls ? &form : form.FindComponent(name);
}

// The text a line puts on its component: the alarm form's temperature caption is the language's
// pattern with the unit letter (degrees Celsius here) filled in.
std::string Expected(const std::string& cls, const DataLine& l, int language) {
  // Languages count from 1 and the texts from 0, so language 3 reads index 2. With at(), a line
  // that has too few texts throws and fails the test instead of reading past the end.
  const std::string text = UnmaskLineBreaks(l.texts.at(static_cast<size_t>(language - 1)));
  if (cls == "TFrmAlarm" && l.component == "TempGroup") return plat::Format(text, std::string("C"));
  return text;
}

// Menu items are not controls and keep their texts in plain fields, hence the second cast.
// Anything else, a null pointer included, gives the marker text, which then appears in the failed
// comparison.
std::string Shown(plat::TComponent* c, bool hint) {
  if (auto* control = dynamic_cast<plat::TControlBase*>(c)) return hint ? control->Hint() : control->Caption();
  if (auto* item = dynamic_cast<plat::TMenuItem*>(c)) return hint ? item->Hint : item->Caption;
  return "<not a control>";
}

// The string list a Multilines line names ("component.property"), through the published property
// as the translation component finds it; nullptr when there is none.
plat::TStrings* ListOf(plat::TComponent& form, const std::string& key) {
  // "RadioGroup_voltage.Items" splits into the component RadioGroup_voltage and its property
  // Items. The npos check further down matters because dot + 1 would wrap to 0 and take the whole
  // key as a property name.
  const size_t dot = key.find('.');
  plat::TComponent* c = form.FindComponent(key.substr(0, dot));
  const plat::TClassInfo* ci = c ? plat::ClassInfoOf(c) : nullptr;
  const plat::TPropInfo* p = ci && dot != std::string::npos ? ci->FindProp(key.substr(dot + 1)) : nullptr;
  // Only a property of class kind holds an object, so the others are turned away before their
  // value is read as one.
  if (!p || !p->PropType || p->PropType->Kind != plat::tkClass) return nullptr;
  plat::TTypedValue v(p->PropType);
  p->GetValue(c, v.Data());
  return dynamic_cast<plat::TStrings*>(p->PropType->ReadObject(v.Data()));
}

// Returns the first translation component among the form's components. The form keeps ownership,
// so the pointer is good only as long as the form.
TlxLangLinked* LangOf(plat::TComponent& form) {
  for (int i = 0; i < form.ComponentCount(); ++i)
    if (auto* l = dynamic_cast<TlxLangLinked*>(form.Components(i))) return l;
  return nullptr;
}

// Counts every change notice, whatever its flags, from the form and those of its components that
// are controls. Menu items are not observed, so a repeated write to one goes uncounted.
struct CountNotices : plat::IControlObserver {
  explicit CountNotices(plat::TComponent& form) {
    Watch(dynamic_cast<plat::TControlBase*>(&form));
    for (int i = 0; i < form.ComponentCount(); ++i) Watch(dynamic_cast<plat::TControlBase*>(form.Components(i)));
  }
  ~CountNotices() override {
    // Controls outlive the counter, so it must detach or they would notify a destroyed observer.
    for (auto* c : watched) c->RemoveObserver(this);
  }
  void Watch(plat::TControlBase* c) {
    if (!c) return;
    c->AddObserver(this);
    watched.push_back(c);
  }
  void ControlChanged(plat::TControlBase&, unsigned) override { ++notices; }
  // A control that goes first leaves the list, which keeps the destructor from calling into it.
  void ControlDestroying(plat::TControlBase& c) override { std::erase(watched, &c); }
  std::vector<plat::TControlBase*> watched;
  int notices = 0;
};

// Ties the language module to a scope, so it is also destroyed when an ASSERT leaves the test
// early. Declared ahead of the forms, it outlives them.
struct LanguageModule {
  LanguageModule() { TdmLang::CreateInstance(); }
  ~LanguageModule() { TdmLang::DestroyInstance(); }
};

TEST(TlxLangLinked_Forms, EveryFormShowsEachLanguageOfTheData) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scoped{host};
  LanguageModule module;
  TlxLangDispatcher& dispatcher = *TdmLang::Instance()->lxLangDispatcher;
  for (const auto& [cls, make] : FormClasses()) {
    SCOPED_TRACE(cls);
    // The previous class ended with language 3 active; going back to 1 makes the form start in the
    // first language.
    dispatcher.SetActiveLanguage(1);
    std::unique_ptr<plat::TComponent> form = make();
    TlxLangLinked* lang = LangOf(*form);
    ASSERT_NE(lang, nullptr);
    EXPECT_EQ(lang->LangDispatcher(), &dispatcher);
    const auto captions = Lines("Captions", cls), hints = Lines("Hints", cls), lists = Lines("Multilines", cls);
    // Starting from 1, this order makes every step a real change of language, and it ends by
    // returning to the language the form was made in.
    for (int language : {3, 2, 5, 4, 1}) {
      dispatcher.SetActiveLanguage(language);
      // A radio group's items, a tab set's tabs: the list in the language's comma text.
      for (const DataLine& l : lists) {
        plat::TStrings* list = ListOf(*form, l.component);
        ASSERT_NE(list, nullptr) << l.component;
        EXPECT_EQ(LxCommaText(*list), l.texts.at(static_cast<size_t>(language - 1)))
            << l.component << " language " << language;
      }
      for (const auto& [lines, hint] : {std::pair{&captions, false}, std::pair{&hints, true}})
        for (const DataLine& l : *lines) {
          plat::TComponent* c = Target(*form, cls, l.component);
          ASSERT_NE(c, nullptr) << l.component;
          EXPECT_EQ(Shown(c, hint), hint ? UnmaskLineBreaks(l.texts.at(static_cast<size_t>(language - 1)))
                                         : Expected(cls, l, language))
              << l.component << (hint ? " hint" : " caption") << " language " << language;
        }
      // Applying the language shown again writes nothing (the form's own handler aside).
      const auto handler = lang->OnChangeLanguage;
      // The handler may write texts of its own, which would be counted as repeats. It is put back
      // after the count so that the next switch runs it again.
      lang->OnChangeLanguage = nullptr;
      // Created after the switch and its checks, so only the notices of the repeated call below
      // are counted.
      CountNotices counter(*form);
      lang->ChangeLanguage();
      EXPECT_EQ(counter.notices, 0) << "language " << language;
      lang->OnChangeLanguage = handler;
    }
    // A form made while another language is active shows it at once.
    dispatcher.SetActiveLanguage(3);
    // The new form is made before the old one is destroyed, and from here on lang points into the
    // old form and must not be used.
    form = make();
    for (const DataLine& l : captions)
      EXPECT_EQ(Shown(Target(*form, cls, l.component), false), Expected(cls, l, 3)) << l.component;
    form.reset();
  }
  dispatcher.SetActiveLanguage(1);
}

// The items of the lists that the forms fill at design time have their five languages.
TEST(TlxLangLinked_Forms, TheDesignListsHaveTheirLanguages) {
  std::set<std::string> keys;
  for (const std::string& cls : DataClasses())
    for (const DataLine& l : Lines("Multilines", cls)) {
      // Remembers which lists were seen: the loop alone would pass on data with no Multilines at
      // all, so the three known lists are looked up afterwards.
      keys.insert(cls + "." + l.component);
      EXPECT_EQ(l.texts.size(), 5u) << cls << "." << l.component;
      for (const std::string& t : l.texts) EXPECT_FALSE(t.empty()) << cls << "." << l.component;
    }
  for (const char* key : {"TFrm_qmsettings.RadioGroup_voltage.Items", "TFrm_qmsettings.RadioGroup_resistance.Items",
                          "TFrm_history.TabSetAxis.Tabs"})
    EXPECT_EQ(keys.count(key), 1u) << key;
}

TEST(TlxLangLinked_Forms, EveryComponentLineNamesAComponentOfItsForm) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scoped{host};
  LanguageModule module;
  for (const std::string& cls : DataClasses()) {
    if (BuiltElsewhere(cls)) continue;
    auto it = FormClasses().find(cls);
    // Must be an ASSERT, since the iterator is dereferenced next.
    ASSERT_NE(it, FormClasses().end()) << cls << " has language data but no form class here";
    std::unique_ptr<plat::TComponent> form = it->second();
    for (const char* section : {"Captions", "Hints", "CharSets"})
      for (const DataLine& l : Lines(section, cls))
        EXPECT_NE(Target(*form, cls, l.component), nullptr) << section << " " << cls << "." << l.component;
    // These keys name a property as well as a component, so they go through ListOf; Target would
    // search for a component called "name.property".
    for (const DataLine& l : Lines("Multilines", cls))
      EXPECT_NE(ListOf(*form, l.component), nullptr) << "Multilines " << cls << "." << l.component;
  }
}

}  // namespace
