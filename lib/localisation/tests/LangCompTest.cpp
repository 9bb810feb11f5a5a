/*
 * Checks a translation component from keyed lookup up to a dispatcher that switches several forms
 * together. Text lives twice: in delimiter-separated lines (key first, then a field per language)
 * and in an ID table built from them that lookups by key read, so a direct edit of the lines has
 * to be followed by StringsChanged. Languages are numbered from 1, and changing their number or
 * order rewrites the lines, the names and the table together. The later tests cover replacing
 * platform texts, bisection in the sorted tables, and reading language data from INI text, damaged
 * input included.
 */
#include <gtest/gtest.h>

#include <random>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/tests/LangTestForm.h"
#include "testsupport/Fuzz.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"

// Boost.Describe needs this in the namespace of the class itself, so it stands before the unnamed
// namespace. The empty last list describes no members beyond those of the base.
BOOST_DESCRIBE_STRUCT(TfrmLangTest, (plat::TComponent), ())
QM_TYPEINFO_CLASS(TfrmLangTest, "LangTestForm")

namespace {

// Rows chosen to expose sloppy matching and fallback: "IDS_104" is a prefix of "IDS_1040", and the
// empty texts force a choice between an empty result and another language.
const std::vector<std::string> kLines = {
    Entry("IDS_104", {"Voltage", "Tension", "电压", "전압", "電圧"}),
    Entry("IDS_1040", {"Long key", "Clé longue", "", "", ""}),
    Entry("lblOnlyEnglish", {"Only English", "", "", "", ""}),
    Entry("IDS_5000", {"String:", "Chaîne :", "电池组：", "스트링:", "ストリング："}),
};

// ---- text lookup --------------------------------------------------------------------------------

TEST(LangLookup, KeysMatchWholeAndIgnoreCase) {
  LangFixture f(kLines);
  f.lang->SetActiveLanguage(2);
  // "IDS_10" is a prefix of a real key, "DS_104" a tail of one and "IDS_1041" one character
  // longer, so a search that is not anchored at both ends would return text for them. The last row
  // also falls back: its French field is empty, so language 1 answers.
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"IDS_104", "Tension"}, {"ids_104", "Tension"}, {"IDS_1040", "Clé longue"}, {"IDS_10", ""},
      {"DS_104", ""},         {"IDS_1041", ""},       {"", ""},                   {"lblonlyenglish", "Only English"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.lang->GetTextOrDefault(c.key), c.text) << c.key;
  // The plain-list search of the other lists anchors the same way.
  for (const auto& c : cases) EXPECT_EQ(f.lang->GetTextFrom(f.lang->Strings(), c.key, true), c.text) << c.key;
}

TEST(LangLookup, FallbackDependsOnTheCall) {
  LangFixture f(kLines);
  f.lang->SetActiveLanguage(3);
  EXPECT_EQ(f.lang->GetText("IDS_1040"), "") << "ttNoChange leaves an empty text empty";
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_1040"), "Long key");
  // From here GetText falls back as GetTextOrDefault does: the Chinese field of IDS_1040 is empty,
  // so the language 1 text is returned.
  f.lang->TranslateType = ttGetDefault;
  EXPECT_EQ(f.lang->GetText("IDS_1040"), "Long key");
  // The number is not matched to "IDS_104": that row has a Chinese text, so the empty result means
  // no key was found.
  EXPECT_EQ(f.lang->GetTextbyInt(104), "");
  EXPECT_EQ(f.lang->GetTextOrDefault("nope"), "");

  // An unknown key gives an empty string until this flag is set; afterwards the same call throws
  // and names the key.
  f.lang->DoRaiseExceptions = true;
  try {
    f.lang->GetTextOrDefault("nope");
    ADD_FAILURE();
  } catch (const ELanguageError& e) {
    EXPECT_STREQ(e.what(), "String identifier \"nope\" not found!");
  }
}

TEST(LangLookup, DefaultLanguageIsPassedNotWritten) {
  LangFixture f(kLines);
  f.lang->SetActiveLanguage(3);
  f.lang->SetUseDefaultLanguage(true);
  f.lang->SetDefaultLanguage(2);
  // Active language 3 is empty here, so default language 2 answers. The next key is empty in 3 and
  // in 2, and the search ends at language 1.
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_1040"), "Clé longue");
  EXPECT_EQ(f.lang->GetTextOrDefault("lblOnlyEnglish"), "Only English");
  // Fallback must not switch the active language as a side effect, or one missing text would
  // change the language of the whole form.
  EXPECT_EQ(f.lang->ActiveLanguage(), 3);
  EXPECT_EQ(f.lang->GetTextOrDefined("IDS_1040", 2), "Clé longue");
  // A requested fallback outside 1..5 is not clamped to a neighbour; the result stays empty
  // although languages 1 and 2 have text.
  for (int d : {0, 6, -1}) EXPECT_EQ(f.lang->GetTextOrDefined("IDS_1040", d), "") << d;
  f.lang->SetDefaultLanguage(9);
  EXPECT_EQ(f.lang->DefaultLanguage(), 2) << "a default outside 1..N is ignored";
}

TEST(LangLookup, DeleteAndAddStrings) {
  LangFixture f(kLines);
  EXPECT_TRUE(f.lang->DeleteString("IDS_104"));
  EXPECT_FALSE(f.lang->DeleteString("ids_5000")) << "deletion matches the key exactly";
  EXPECT_EQ(f.lang->GetIDIndex("IDS_104"), -1);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_104"), "Voltage") << "the ID table keeps it until rebuilt";
  // Rebuilds the ID table from the lines; until then a deleted line is still answered from the
  // table.
  f.lang->StringsChanged();
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_104"), "");

  EXPECT_TRUE(f.lang->AddString("IDS_7", {"a", "b"}));
  // Two texts are padded to five languages. The line ends up with six delimiters: one after the
  // key and one after each of the five fields.
  EXPECT_EQ(f.lang->Strings()->Get(f.lang->Strings()->Count() - 1), "IDS_7\1a\1b\1\1\1\1");
  EXPECT_TRUE(f.lang->AddString("IDS_7", {"1", "2", "3", "4", "5", "6", "7"}));
  // Seven texts are cut to the five languages. The delimiter is written as \001 because an octal
  // escape takes up to three digits, and "\11" would be a tab instead of a delimiter followed by
  // "1".
  EXPECT_EQ(f.lang->Strings()->Get(f.lang->Strings()->Count() - 1), "IDS_7\0011\0012\0013\0014\0015\1");
  // With a key present twice the later line wins, here and in the lookup below, which returns "5"
  // rather than the empty fifth field of the first line.
  EXPECT_EQ(f.lang->GetIDIndex("ids_7"), f.lang->Strings()->Count() - 1);
  f.lang->SetActiveLanguage(5);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_7"), "5");
  // Three remaining rows plus one IDS_7: the table folds duplicate keys although the list holds
  // both lines.
  EXPECT_EQ(f.lang->StringsColl().Count(), 4);
  EXPECT_EQ(f.lang->GetStringID(0), "IDS_1040");
  EXPECT_THROW(f.lang->GetStringID(99), std::out_of_range);
}

TEST(LangLookup, ReplaceAndGetStringValue) {
  LangFixture f(kLines);
  f.lang->ReplaceStringValue(f.lang->Strings(), "Spannung", "ids_104", 2);
  EXPECT_EQ(f.lang->Strings()->Get(0), Entry("IDS_104", {"Voltage", "Spannung", "电压", "전압", "電圧"}));
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_104"), "Spannung");

  plat::TStringList other;
  other.Add("K\1a");
  other.Add("K2\1x\1y\1");
  // The line "K\1a" has one field, so language 3 has no place in it; replacing does not pad the
  // line.
  f.lang->ReplaceStringValue(&other, "z", "K", 3);
  EXPECT_EQ(other.Get(0), "K\1a") << "fewer delimiters than the language: unchanged";
  // The last field is replaced even without a closing delimiter, and none is added.
  f.lang->ReplaceStringValue(&other, "z", "K", 1);
  EXPECT_EQ(other.Get(0), "K\1z");
  f.lang->ReplaceStringValue(&other, "q", "K2", 2);
  EXPECT_EQ(other.Get(1), "K2\1x\1q\1");
  f.lang->ReplaceStringValue(&other, "q", "K2", 9);
  EXPECT_EQ(other.Get(1), "K2\1x\1q\1") << "a language outside 1..N writes nothing";

  // A second K2 line makes the search direction visible: the result below changes from "later" to
  // "x" with StoreAsUTF8.
  other.Add("K2\1later\1");
  EXPECT_EQ(f.lang->GetStringValue(&other, "k2", 1), "later") << "the last match wins";
  f.lang->StoreAsUTF8 = true;
  EXPECT_EQ(f.lang->GetStringValue(&other, "k2", 1), "x") << "with UTF-8 data the first match wins";
  // Field 0 is the key itself; field 6 lies past the five languages and gives an empty text.
  EXPECT_EQ(f.lang->GetStringValue(&other, "K2", 0), "K2");
  EXPECT_EQ(f.lang->GetStringValue(&other, "K2", 6), "");
  // The index counts lines from 0, so 1 is "K2\1x\1q\1", and active language 2 picks "q". Index 3
  // is past the last line and gives an empty text.
  EXPECT_EQ(f.lang->GetTextFromByIndex(&other, 1, false), "q") << "the active language's field";
  EXPECT_EQ(f.lang->GetTextFromByIndex(&other, 3, false), "");
}

TEST(LangLookup, WideAndPointerVariants) {
  LangFixture f(kLines);
  f.lang->SetActiveLanguage(3);
  EXPECT_EQ(f.lang->GetTextOrDefaultW("IDS_104"), u"电压");
  const char16_t* a = f.lang->GetTextC("IDS_104");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::u16string(a), u"电压");
  // This call overwrites the buffer that a points to, so a now reads the second text. A caller
  // that needs a text beyond the next call has to copy it.
  const char16_t* b = f.lang->GetTextOrDefaultC("IDS_5000");
  EXPECT_EQ(a, b) << "one buffer per thread";
  EXPECT_EQ(std::u16string(a), u"电池组：");
  // An empty text comes back as a null pointer, not as a pointer to an empty string, so callers
  // have to test before reading.
  EXPECT_EQ(f.lang->GetTextC("IDS_1040"), nullptr);
}

// ---- component life ------------------------------------------------------------------------------

TEST(LangComponent, CreationDefaults) {
  TfrmLangTest form(nullptr);
  // Owned by the form, which deletes it; the test must not.
  auto* lang = new TlxLang(&form);
  // One owner takes one such component. The count of 1 below shows that the failed constructor
  // left nothing registered with the form.
  EXPECT_THROW(TlxLang second(&form), std::runtime_error);
  EXPECT_EQ(form.ComponentCount(), 1);
  EXPECT_EQ(lang->Version(), "6.5.4.7");
  // The setter accepts a value and discards it; the version reads the same afterwards.
  lang->SetVersion("1.0");
  EXPECT_EQ(lang->Version(), "6.5.4.7");
  EXPECT_EQ(lang->DlgsCaptions()->Count(), 15);
  EXPECT_EQ(lang->DlgsCaptions()->Get(12), "No To All\1N&o to All\1");
  EXPECT_EQ(lang->ExcludedProperties.Count(), 30);
  EXPECT_EQ(lang->Language(), "Language N1");
  EXPECT_EQ(lang->LangDelim(), 1);

  // Swaps the short caption list for the long one, and back to 15 lines below. A fresh component
  // has one language, so the lines hold a key and a single text.
  lang->SetNeedAllDlgs(true);
  ASSERT_EQ(lang->DlgsCaptions()->Count(), 86);
  EXPECT_EQ(lang->DlgsCaptions()->Get(85), "Find\1Find\1");
  EXPECT_EQ(lang->DlgsCaptions()->Get(28), "|Solid\1|S&olid\1");
  lang->SetNeedAllDlgs(false);
  EXPECT_EQ(lang->DlgsCaptions()->Count(), 15);

  const plat::TClassInfo* ci = plat::FindClass("TlxLang");
  ASSERT_NE(ci, nullptr);
  ASSERT_NE(ci->Create, nullptr);
  EXPECT_NE(ci->FindProp("DlgsCaptions"), nullptr);
  EXPECT_NE(ci->FindProp("ActiveLanguage"), nullptr);
  // The linked class does not publish DlgsCaptions because it takes them from its CommonContainer;
  // publishing CommonContainer and Strings lets those two be set through type information.
  const plat::TClassInfo* linked = plat::FindClass("TlxLangLinked");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->FindProp("DlgsCaptions"), nullptr);
  EXPECT_NE(linked->FindProp("CommonContainer"), nullptr);
  EXPECT_NE(linked->FindProp("Strings"), nullptr);
}

// ---- language state --------------------------------------------------------------------------------

TEST(LangState, ActiveLanguageRangeAndVeto) {
  LangFixture f(kLines);
  int applied = 0;
  f.lang->OnChangeLanguage = [&](plat::TObject*) { ++applied; };
  for (int v : {0, 6, -3}) {
    try {
      f.lang->SetActiveLanguage(v);
      ADD_FAILURE() << v;
    } catch (const ELanguageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "TfrmLangTest: " + std::to_string(v) + " - is not a valid property value!\rValue must be within [1..5]!");
    }
  }
  // Without an owner the message loses its "TfrmLangTest: " prefix, and with the single initial
  // language the range shrinks to [1..1].
  TlxLang orphan(nullptr);
  try {
    orphan.SetActiveLanguage(2);
    ADD_FAILURE();
  } catch (const ELanguageError& e) {
    EXPECT_STREQ(e.what(), "2 - is not a valid property value!\rValue must be within [1..1]!");
  }

  // During loading an out-of-range value is dropped instead of thrown, and the active language is
  // still 1 afterwards.
  f.form->BeginLoading();
  EXPECT_NO_THROW(f.lang->SetActiveLanguage(9)) << "ignored while loading";
  f.form->EndLoading();
  EXPECT_EQ(f.lang->ActiveLanguage(), 1);

  // The cursor has to be set before the handler runs, which is why the handler records it, and
  // restored after a refusal as well as after a switch.
  f.lang->ChangingCursor = plat::crHourGlass;
  int seenCursor = 0;
  f.lang->OnLanguageChanging = [&](plat::TObject*, int, bool& allow) {
    seenCursor = plat::ScreenCursor();
    allow = false;
  };
  // Reset so that the zero below speaks for the refused switch alone.
  applied = 0;
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(seenCursor, plat::crHourGlass);
  EXPECT_EQ(plat::ScreenCursor(), plat::crDefault) << "the cursor comes back on the veto path";
  EXPECT_EQ(f.lang->ActiveLanguage(), 1);
  EXPECT_EQ(f.lang->Language(), "English");
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_104"), "Voltage");

  f.lang->OnLanguageChanging = nullptr;
  f.lang->SetActiveLanguage(4);
  EXPECT_EQ(f.lang->Language(), "Korean");
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_104"), "전압");
}

TEST(LangState, NumberOfLanguagesAndNames) {
  LangFixture f(kLines);
  (new plat::TComponent(f.form.get()))->SetName("btnOK");  // the component the captions name
  f.lang->Captions()->Add(Entry("btnOK", {"OK", "D'accord", "确定", "확인", "了解"}));
  // The active language is put on a column that the next call removes. After cutting to three
  // languages the lookup gives the Chinese text, so 5 was brought down to 3.
  f.lang->SetActiveLanguage(5);
  f.lang->SetNumOfLanguages(3);
  EXPECT_EQ(f.lang->Captions()->Get(0), Entry("btnOK", {"OK", "D'accord", "确定"}));
  EXPECT_EQ(f.lang->Strings()->Get(0), Entry("IDS_104", {"Voltage", "Tension", "电压"}));
  EXPECT_EQ(f.lang->LangNames()->Count(), 3);
  EXPECT_LE(f.lang->ActiveLanguage(), 3) << "the active language stays a language that exists";
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_104"), "电压");
  // Growing again does not bring back the removed names; the new columns get numbered ones.
  f.lang->SetNumOfLanguages(5);
  EXPECT_EQ(f.lang->LangNames()->Get(3), "Language N4");
  EXPECT_EQ(f.lang->LangNames()->Get(4), "Language N5");
  try {
    f.lang->SetNumOfLanguages(0);
    ADD_FAILURE();
  } catch (const ELanguageError& e) {
    EXPECT_STREQ(e.what(), "0 - is not a valid property value !\rValue must be more than ZERO !");
  }

  // Names are matched without regard to case, and an unknown name throws rather than leaving the
  // language silently unchanged.
  f.lang->SetLanguage("cHINESE");
  EXPECT_EQ(f.lang->ActiveLanguage(), 3);
  EXPECT_THROW(f.lang->SetLanguage("Klingon"), ELanguageError);

  plat::TStringList three;
  for (const char* n : {"A", "B", "C"}) three.Add(n);
  f.lang->SetLangNames(&three);
  EXPECT_EQ(f.lang->NumOfLanguages(), 3);
  EXPECT_EQ(f.lang->Captions()->Get(0), Entry("btnOK", {"OK", "D'accord", "确定"}));
  f.lang->Captions()->Put(0, Entry("btnOK", {"OK", "D'accord", "确定", "확인", "了解"}));
  plat::TStringList two;
  two.Add("A");
  two.Add("B");
  // Two names set the count to 2 but leave five fields in the line, unlike SetNumOfLanguages,
  // which cuts the lines to the new count.
  f.lang->SetLangNames(&two);
  EXPECT_EQ(f.lang->NumOfLanguages(), 2);
  EXPECT_EQ(f.lang->Captions()->Get(0), Entry("btnOK", {"OK", "D'accord", "确定", "확인", "了解"}))
      << "names alone cut no line";
}

TEST(LangState, DelimiterAndListWrites) {
  LangFixture f(kLines);
  (new plat::TComponent(f.form.get()))->SetName("btnOK");
  f.lang->Captions()->Add("btnOK\tOK\tD'accord\t");
  // 9 is the tab character. Lines stored with \1 are rewritten to it, and the caption added above
  // with tabs becomes readable as fields.
  f.lang->SetLangDelim(9);
  EXPECT_EQ(f.lang->Strings()->Get(0).find('\1'), std::string::npos);
  EXPECT_EQ(f.lang->GetStringValue(f.lang->Captions(), "btnOK", 2), "D'accord");
  int applied = 0;
  f.lang->OnChangeLanguage = [&](plat::TObject*) { ++applied; };
  plat::TStringList hints;
  hints.Add("btnOK\tPress\t");
  // Writing a list stores the lines and applies the language again, hence one event.
  f.lang->SetList(stHints, &hints);
  EXPECT_EQ(f.lang->Hints()->Count(), 1);
  EXPECT_EQ(applied, 1);
  f.lang->SetList(stHints, f.lang->Hints());
  EXPECT_EQ(applied, 1) << "writing the list object itself does nothing";
}

TEST(LangState, ResourceLanguageIndexRange) {
  LangFixture f(kLines);
  EXPECT_THROW(f.lang->SetResourceLanguageIndex(6), ELanguageError);
  f.lang->SetResourceLanguageIndex(2);
  // The index becomes the language whose texts sort this table, since platform texts are looked up
  // by wording and not by key.
  EXPECT_EQ(f.lang->LangStringsColl().SortID, 2);
}

// Fixed platform texts pass through the resource-string component of the process.
TEST(LangState, ResourceStringsFollowTheActiveLanguage) {
  LangFixture f({Entry("IDS_1", {"Cancel", "Annuler", "取消", "취소", "キャンセル"}),
                 Entry("IDS_2", {"&Yes", "&Oui", "", "", ""})});
  f.lang->SetHandleResourceStrings(true);
  f.form->BeginLoading();
  f.form->EndLoading();
  // The handler is one per process, so the checks below mean something only if it is this
  // component.
  ASSERT_EQ(TlxCustomLang::ResourceStringComponent(), f.lang);
  EXPECT_EQ(plat::LoadResString("Cancel"), "Cancel");
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(plat::LoadResString("Cancel"), "Annuler");
  EXPECT_EQ(plat::LoadResString("cancel"), "cancel") << "matched exactly";
  f.lang->SetActiveLanguage(3);
  EXPECT_EQ(plat::LoadResString("&Yes"), "&Yes") << "no translation: the text as it was";
  // Destroying the form destroys the component, which has to withdraw as the process's handler.
  // Otherwise the next LoadResString would go through a dangling pointer.
  f.form.reset();
  EXPECT_EQ(TlxCustomLang::ResourceStringComponent(), nullptr);
  EXPECT_EQ(plat::LoadResString("Cancel"), "Cancel");
}

// A box's title and buttons are the interface's own texts: the resource-string component's dialog
// captions give them first, so the button "OK" is not the link result "OK" of the message table.
TEST(LangState, ResourceStringsTakeTheDialogCaptionsFirst) {
  LangFixture f({Entry("IDS_13000", {"OK", "OK", "正常", "", ""}), Entry("IDS_9", {"Retry", "Réessayer", "重来", "", ""})});
  // Removes the built-in captions so that the three rows below are the whole caption list.
  f.lang->DlgsCaptions()->Clear();
  f.lang->DlgsCaptions()->Add(Entry("Warning", {"Warning", "Avertissement", "警告", "", ""}));
  f.lang->DlgsCaptions()->Add(Entry("OK", {"OK", "OK", "确定", "", ""}));
  f.lang->DlgsCaptions()->Add(Entry("Yes", {"&Yes", "&Oui", "是(&Y)", "", ""}));
  f.lang->SetHandleResourceStrings(true);
  f.form->BeginLoading();
  f.form->EndLoading();
  ASSERT_EQ(TlxCustomLang::ResourceStringComponent(), f.lang);
  struct Case {
    int language;
    const char* text;
    const char* shown;
  } cases[] = {
      {1, "Warning", "Warning"},   {2, "Warning", "Avertissement"}, {3, "Warning", "警告"},
      {3, "OK", "确定"},           {3, "&Yes", "是(&Y)"},           {2, "&Yes", "&Oui"},
      {4, "Warning", "Warning"},   // no text in the language: the text as it was
      {3, "Retry", "重来"},        // no dialog caption: the message table's rule
      {3, "Yes", "Yes"},           // matched by the caption's text, not its key
  };
  for (const Case& c : cases) {
    // Switching inside the loop shows that texts are resolved at the time of the call: "Warning"
    // gives three different results without a reload.
    f.lang->SetActiveLanguage(c.language);
    EXPECT_EQ(plat::LoadResString(c.text), c.shown) << c.text << " in language " << c.language;
  }
  f.form.reset();
  EXPECT_EQ(plat::LoadResString("Warning"), "Warning");
}

// ---- language columns --------------------------------------------------------------------------------

TEST(LangColumns, NormaliseMoveDeleteInsert) {
  LangFixture f;
  // Captions that name components missing from the form are dropped when a language is applied, so
  // both names used below need a component.
  for (const char* name : {"btnOK", "c"}) (new plat::TComponent(f.form.get()))->SetName(name);
  f.lang->Captions()->Add("btnOK\1A\1");
  f.lang->NormalizeList(*f.lang->Captions());
  EXPECT_EQ(f.lang->Captions()->Get(0), "btnOK\1A\1\1\1\1\1");

  // Resets every store to columns A to E before a column operation, so the letters show where each
  // language went.
  auto fill = [&] {
    f.lang->ClearTranslations();
    f.lang->Captions()->Add(Entry("c", {"A", "B", "C", "D", "E"}));
    f.lang->Strings()->Add(Entry("IDS_1", {"A", "B", "C", "D", "E"}));
    f.lang->StringsChanged();
    // Extended items keep one value per language and no key, so a column operation has to treat
    // them differently from the delimited lines.
    auto* ext = static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Add());
    for (const char* v : {"A", "B", "C", "D", "E"}) ext->Values.Add(v);
    plat::TStringList names;
    for (const char* n : {"A", "B", "C", "D", "E"}) names.Add(n);
    f.lang->SetLangNames(&names);
  };
  auto values = [&](const plat::TStrings& l) {
    std::string s;
    for (int i = 0; i < l.Count(); ++i) s += l.Get(i);
    return s;
  };
  fill();
  // The column is taken out and put back at 3, not swapped: ABCDE becomes BCADE, where a swap
  // would give CBADE.
  f.lang->MoveLanguage(1, 3);
  EXPECT_EQ(f.lang->Captions()->Get(0), Entry("c", {"B", "C", "A", "D", "E"}));
  EXPECT_EQ(values(static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Items(0))->Values), "BCADE");
  EXPECT_EQ(values(*f.lang->LangNames()), "BCADE");
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_1"), "B") << "the ID table follows the move";

  fill();
  // Active and default language both stand on the last column, so deleting column 2 would leave
  // them at 5 of 4. The active one drops to 4, which is where "E" now is.
  f.lang->SetActiveLanguage(5);
  f.lang->SetDefaultLanguage(5);
  f.lang->DeleteLanguage(2);
  EXPECT_EQ(f.lang->Captions()->Get(0), Entry("c", {"A", "C", "D", "E"}));
  EXPECT_EQ(values(*f.lang->LangNames()), "ACDE");
  EXPECT_EQ(f.lang->NumOfLanguages(), 4);
  EXPECT_EQ(f.lang->ActiveLanguage(), 4) << "kept within the languages left";
  EXPECT_LE(f.lang->DefaultLanguage(), 4);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_1"), "E");

  LangFixture two;
  plat::TStringList names;
  names.Add("English");
  names.Add("French");
  two.lang->SetLangNames(&names);
  two.lang->Captions()->Add(Entry("c", {"Yes", "Oui"}));
  // French moves from 2 to 3, and existing lines get an empty field at the new position so that
  // texts stay under their language.
  two.lang->InsertLanguage(2, "Dutch");
  EXPECT_EQ(values(*two.lang->LangNames()), "EnglishDutchFrench");
  EXPECT_EQ(two.lang->Captions()->Get(0), Entry("c", {"Yes", "", "Oui"}));

  struct Bad {
    const char* what;
    std::function<void()> call;
  } bad[] = {
      {"move from 0", [&] { two.lang->MoveLanguage(0, 1); }},
      {"move to 4", [&] { two.lang->MoveLanguage(1, 4); }},
      {"delete 4", [&] { two.lang->DeleteLanguage(4); }},
      {"delete -1", [&] { two.lang->DeleteLanguage(-1); }},
      {"insert 5", [&] { two.lang->InsertLanguage(5, "X"); }},
  };
  for (const auto& b : bad) {
    // Positions are checked before anything is changed: after each failure the language count and
    // the caption line are as they were.
    EXPECT_THROW(b.call(), ELanguageError) << b.what;
    EXPECT_EQ(two.lang->NumOfLanguages(), 3) << b.what;
    EXPECT_EQ(two.lang->Captions()->Get(0), Entry("c", {"Yes", "", "Oui"})) << b.what;
  }
}

TEST(LangColumns, FieldWithDefault) {
  LangFixture f;
  const std::string e = Entry("k", {"one", "", "three"});
  // Field 2 is empty and no default language is in use yet, so it is returned as it is. With
  // default language 3 the same call gives "three".
  EXPECT_EQ(f.lang->FieldWithDefault(e, '\1', 2), "");
  f.lang->SetUseDefaultLanguage(true);
  f.lang->SetDefaultLanguage(3);
  EXPECT_EQ(f.lang->FieldWithDefault(e, '\1', 2), "three");
  EXPECT_FALSE(TlxCustomLang::HasTaskDialogOS());
  EXPECT_FALSE(f.lang->IsActionLinkedText(nullptr, 0));
}

// ---- sorted collections --------------------------------------------------------------------------------

TEST(LangCollections, SortingAndBisection) {
  TlxStringsCollection c(nullptr, nullptr);
  for (const char* id : {"IDS_5000", "ids_5002", "IDS_5001"}) {
    auto* item = c.Add(id);
    item->Values.Add(std::string("t") + id);
  }
  c.Sort(false);
  ASSERT_EQ(c.Count(), 3);
  EXPECT_EQ(c.Items(0)->ID, "IDS_5000");
  EXPECT_EQ(c.Items(1)->ID, "IDS_5001");
  EXPECT_EQ(c.Items(2)->ID, "ids_5002");
  EXPECT_EQ(c.GetTranslationByID("Ids_5002", 1), "tids_5002");
  EXPECT_EQ(c.GetTranslationByID("IDS_5002", 2), "") << "a language beyond the item's texts";
  // Add finds or inserts. It returns the existing item, so filling Values on the result would
  // append to the texts already there.
  EXPECT_EQ(c.Add("IDS_5001"), c.Items(1)) << "an existing ID adds nothing";
  EXPECT_EQ(c.Count(), 3);
  // Inserted at its sorted place, which moves IDS_5000 from index 0 to 1. Indexes taken before an
  // Add are therefore not stable.
  c.Add("IDS_4999");
  EXPECT_EQ(c.Items(0)->ID, "IDS_4999") << "a sorted collection stays sorted";
  EXPECT_EQ(c.GetIDIndex("ids_5000"), 1);

  // Case is folded for ASCII letters alone, so these two stay separate items and must both be
  // reachable.
  TlxStringsCollection accents(nullptr, nullptr);
  accents.Add("É")->Values.Add("upper");
  accents.Add("é")->Values.Add("lower");
  accents.Sort(true);
  EXPECT_EQ(accents.GetTranslationByID("é", 1), "lower") << "non-ASCII case makes different keys";
  EXPECT_EQ(accents.GetTranslationByID("É", 1), "upper");

  // The smallest table, with one absent key below its item and one above, checks that the
  // bisection stops at both ends.
  TlxStringsCollection one(nullptr, nullptr);
  one.Add("B")->Values.Add("b");
  one.Sort(true);
  EXPECT_EQ(one.GetTranslationByID("A", 1), "");
  EXPECT_EQ(one.GetTranslationByID("C", 1), "");

  TlxStringsCollection byText(nullptr, nullptr);
  for (auto [id, en, fr] : {std::tuple{"1", "Yes", "Oui"}, {"2", "No", "Non"}, {"3", "Cancel", "Annuler"}}) {
    auto* item = byText.Add(id);
    item->Values.Add(en);
    item->Values.Add(fr);
  }
  // Sorts by the text of language 1 instead of by ID, which GetTranslationByLang relies on for its
  // search. It has to be set before Sort, giving Cancel, No, Yes.
  byText.SortID = 1;
  byText.Sort(true);
  EXPECT_EQ(byText.Items(0)->Values.Get(0), "Cancel");
  EXPECT_EQ(byText.GetTranslationByLang("No", 2), "Non");
  EXPECT_EQ(byText.GetTranslationByLang("Maybe", 2), "Maybe");
  // The two variants differ on a miss: the first hands back the text it was given, this one an
  // empty string.
  EXPECT_EQ(byText.GetTranslationByLang2("Maybe", 2), "");
  EXPECT_EQ(byText.GetTranslationByLang("no", 2), "no") << "texts compare case-sensitively";
}

// Every key of a larger table is found by the bisection, whatever the table size.
TEST(LangCollections, BisectionFindsEveryKey) {
  for (int n : {1, 2, 3, 7, 64, 301}) {
    TlxStringsCollection c(nullptr, nullptr);
    // Stepping by 11 adds the keys out of order yet hits each number once, as 11 shares no factor
    // with these sizes: n = 7 gives 0, 4, 1, 5, 2, 6, 3. A size that is a multiple of 11 would
    // repeat keys and leave others out.
    for (int i = 0; i < n; ++i) c.Add("K" + std::to_string(i * 11 % n))->Values.Add(std::to_string(i * 11 % n));
    c.Sort(true);
    for (int i = 0; i < n; ++i) EXPECT_EQ(c.GetTranslationByID("k" + std::to_string(i), 1), std::to_string(i)) << n;
    EXPECT_EQ(c.GetTranslationByID("K" + std::to_string(n), 1), "") << n;
  }
}

// ---- dispatcher ----------------------------------------------------------------------------------

TEST(LangDispatcher, SwitchesAllAndHonoursVetoes) {
  TfrmLangTest module(nullptr);
  auto* disp = new TlxLangDispatcher(&module);
  plat::TStringList names;
  for (const char* n : {"English", "French", "Chinese", "Korean", "Japanese"}) names.Add(n);
  disp->SetLangNames(&names);
  EXPECT_EQ(disp->NumOfLanguages(), 5);

  // Declared after the module so that the forms, and the components linked to the dispatcher, are
  // destroyed before it.
  std::vector<std::unique_ptr<TfrmLangTest>> forms;
  std::vector<TlxLangLinked*> langs;
  std::vector<std::string> events;
  for (int i = 0; i < 3; ++i) {
    forms.push_back(std::make_unique<TfrmLangTest>(nullptr));
    auto* l = new TlxLangLinked(forms.back().get());
    l->Strings()->Add(Entry("IDS_1", {"one", "un", "一", "하나", "いち"}));
    l->SetLangDispatcher(disp);
    // The line was added directly to the list, so the ID table has to be rebuilt before lookups
    // can see it.
    l->StringsChanged();
    // The index is captured by value because it must outlive the loop pass; component 1 is the one
    // that refuses.
    l->OnLanguageChanging = [&events, i](plat::TObject*, int, bool& allow) {
      events.push_back("changing" + std::to_string(i));
      allow = i != 1;
    };
    langs.push_back(l);
  }
  int changed = 0;
  disp->OnLanguageChanged = [&](plat::TObject*) { ++changed; };
  ASSERT_EQ(disp->LxLangsCount(), 3);
  EXPECT_EQ(langs[0]->NumOfLanguages(), 5);

  // Components are asked in the order they were attached, and asking stops at the first refusal,
  // so "changing2" is missing. Component 0 had agreed but stays at language 1: nothing is applied
  // until the asking is over.
  disp->SetActiveLanguage(2);
  EXPECT_EQ(events, (std::vector<std::string>{"changing0", "changing1"}));
  EXPECT_EQ(changed, 0);
  for (auto* l : langs) EXPECT_EQ(l->ActiveLanguage(), 1);

  langs[1]->OnLanguageChanging = nullptr;
  disp->SetActiveLanguage(3);
  // One event for the whole switch, not one per attached component.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(disp->Language(), "Chinese");
  for (auto* l : langs) EXPECT_EQ(l->GetTextOrDefault("IDS_1"), "一");
  events.clear();
  disp->SetActiveLanguage(3);
  EXPECT_TRUE(events.empty()) << "the same language fires nothing";

  EXPECT_THROW(disp->SetActiveLanguage(6), ELanguageError);
  EXPECT_EQ(disp->ActiveLanguage(), 3) << "checked before it is stored";

  // Language count and default language are pushed to the attached components, so they never have
  // to be set on each form.
  disp->SetNumOfLanguages(7);
  EXPECT_EQ(disp->LangNames()->Get(5), "Language N6");
  EXPECT_EQ(langs[2]->NumOfLanguages(), 7);
  disp->SetDefaultLanguage(2);
  EXPECT_EQ(langs[0]->DefaultLanguage(), 2);

  // langs[1] dangles from here on and must not be used again.
  forms[1].reset();
  EXPECT_EQ(disp->LxLangsCount(), 2) << "a destroyed component leaves the dispatcher";
}

TEST(LangDispatcher, LinkedComponentCopiesCommonLists) {
  TfrmLangTest module(nullptr);
  auto* disp = new TlxLangDispatcher(&module);
  auto* common = new TlxLang(&module);
  common->SetLangDispatcher(disp);
  TfrmLangTest form(nullptr);
  auto* linked = new TlxLangLinked(&form);
  // Set before the container is linked, so the copied captions have to be converted:
  // "Warning\1Warning\1" arrives with \2 as delimiter.
  linked->SetLangDelim(2);
  linked->SetCommonContainer(common);
  ASSERT_EQ(linked->DlgsCaptions()->Count(), 15);
  EXPECT_EQ(linked->DlgsCaptions()->Get(0), "Warning\2Warning\2");
  // Deleting the container must clear the link in the other form, which would otherwise keep a
  // pointer to a destroyed object.
  delete common;
  EXPECT_EQ(linked->CommonContainer(), nullptr);
}

}  // namespace

// ---- reading text language data ----------------------------------------------------------------

namespace {

// Parses language data held in memory; the string carries raw bytes, so byte order mark and UTF-8
// sequences are written as escapes.
std::unique_ptr<TlxMemIniFile> Ini(const std::string& text) {
  auto ini = std::make_unique<TlxMemIniFile>("");
  ini->LoadFromBytes(text);
  return ini;
}

}  // namespace

TEST(LangTextData, LoadsTheOwnersEntries) {
  LangFixture f;
  // The components the entries name: lines of components the form does not have are removed.
  for (const char* name : {"btnOK", "btnName", "btnCase", "btnSkip", "List1"}) (new plat::TComponent(f.form.get()))->SetName(name);
  f.lang->DoNotTranslate.Add("btnSkip");
  // The literal is split after \xA7 because a hex escape takes as many hex digits as follow, and
  // the "a" of "ais" would be read as part of it.
  auto ini = Ini(
      "\xEF\xBB\xBF\r\n[OPTIONS]\r\nDELIMITER=|\r\nIsUTF8File=1\r\n"
      "[Language names - for internal use only!]\r\nLanguage_1=English\r\nLanguage_2=Fran\xC3\xA7" "ais\r\n"
      "[Captions]\r\nTfrmLangTest.btnOK=OK|D'accord|\r\nfrmLangTest.btnName=By name|Par nom|\r\n"
      "TfrmLangTest.TfrmLangTest=Form|Fiche|\r\nTOther.btnOK=Other|Autre|\r\nTfrmLangTest.btnSkip=S|S|\r\n"
      "TFRMLANGTEST.btnCase=Case|Casse|\r\n"
      "[Strings]\r\nTfrmLangTest.IDS_1=Two\x19\x1Alines|Deux\x19\x1Alignes|\r\nTfrmLangTest.IDS_2=NoSeparator\r\n"
      "[Collections]\r\nTfrmLangTest.List1.Items-2+.Caption=Item|\xC3\x89l\xC3\xA9ment|\r\n");
  // The result counts the entries read, not those kept: the section has six lines, of which the
  // one for TOther and the one for btnSkip are left out.
  EXPECT_EQ(f.lang->LoadFromIni(stCaptions, *ini, true), 6);
  EXPECT_EQ(f.lang->NumOfLanguages(), 2);
  EXPECT_EQ(f.lang->LangNames()->Get(1), "Fran\xC3\xA7" "ais");
  EXPECT_TRUE(f.lang->StoreAsUTF8);
  std::vector<std::string> captions;
  for (int i = 0; i < f.lang->Captions()->Count(); ++i) captions.push_back(f.lang->Captions()->Get(i));
  // The form name before the dot is stripped, and it matches without its leading T and in other
  // case. The "|" of the data is stored as \1.
  EXPECT_EQ(captions, (std::vector<std::string>{"TfrmLangTest\1Form\1Fiche\1", "btnName\1By name\1Par nom\1",
                                                "btnCase\1Case\1Casse\1", "btnOK\1OK\1D'accord\1"}))
      << "the owner's own entry first; other forms and untranslated components left out";

  EXPECT_EQ(f.lang->LoadFromIni(stStrings, *ini, true), 2);
  f.lang->SetActiveLanguage(2);
  // The byte pair \x19\x1A in the data stands for a line break and is turned into CR LF while
  // loading.
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_1"), "Deux\r\nlignes");
  EXPECT_EQ(f.lang->GetText("IDS_2"), "") << "a value without separator is language 1's";
  f.lang->SetActiveLanguage(1);
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_2"), "NoSeparator");
  // List1 publishes no Items: applying would drop the line, so the load is looked at alone.
  f.lang->BlockLanguageChanging = true;
  EXPECT_EQ(f.lang->LoadFromIni(stCollections, *ini, true), 1);
  // Brackets cannot stand in the key as written in the data, so "Items-2+" there is stored as
  // "Items[2]".
  EXPECT_EQ(f.lang->Collections()->Get(0), "List1.Items[2].Caption\1Item\1\xC3\x89l\xC3\xA9ment\1");
  // Data without a section for this kind gives -1, which keeps it apart from a section that was
  // read.
  EXPECT_EQ(f.lang->LoadFromIni(stListView_TreeView_Items, *ini, true), -1);
}

// Damaged language data never crashes the reader and leaves lookups answering.
TEST(LangTextData, FuzzedDataLoads) {
  // One generator runs through the 300 rounds, so the input of a round depends on those before it;
  // repeating a failure means starting again from the seed.
  std::mt19937 rng(qmtest::FuzzSeed(9111));
  // A well-formed starting text with a delimiter of four characters, so that mutations can also
  // break it in the middle.
  const std::string seed =
      "\xEF\xBB\xBF\r\n[OPTIONS]\r\nDELIMITER=~!@#\r\nIsUTF8File=1\r\n[Language names - for internal use only!]\r\n"
      "Language_1=English\r\nLanguage_2=French\r\n[Strings]\r\nTfrmLangTest.IDS_1=a~!@#b~!@#\r\n"
      "[Dialogs]\r\nTfrmLangTest.OK=OK~!@#OK~!@#\r\n[Collections]\r\nTfrmLangTest.L.Items-0+.Caption=x~!@#\r\n";
  for (int i = 0; i < 300; ++i) {
    LangFixture f;
    // The extra characters are those the format gives a meaning: section brackets, "=", the
    // delimiter, index marks and line breaks.
    auto ini = Ini(qmtest::Mutate(seed, rng, "[]=~!@#.-+\r\n\x19\x1A"));
    EXPECT_NO_THROW(f.lang->LoadAllFromIni(*ini)) << i;
    // Even with damaged name entries one language has to remain, since the active language must
    // lie within 1..N.
    EXPECT_GE(f.lang->NumOfLanguages(), 1);
    // The returned text depends on the damage, so it is not compared; the call just has to return.
    f.lang->GetTextOrDefault("IDS_1");
    // Each number lies within the count the component reports, so none of these switches may
    // throw.
    for (int lang = 1; lang <= f.lang->NumOfLanguages(); ++lang) f.lang->SetActiveLanguage(lang);
  }
}
