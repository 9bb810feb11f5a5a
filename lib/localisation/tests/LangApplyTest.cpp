// A language applied to a form: each list line lands on its component's property, only what
// differs is written, lists keep their objects and selection, the locale lines reach the operator's
// regional settings only; the dispatcher's test mode marks untranslated texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxFormStorage.h"
#include "lib/localisation/lxLngLnk.h"
#include "lib/localisation/tests/LangTestForm.h"
#include "platform/Format.h"
#include "platform/Forms.h"
#include "platform/ExtCtrls.h"
#include "platform/StdCtrls.h"
#include "platform/Tabs.h"
#include "platform/Registry.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/TestSupport.h"

// A collection item with a caption, and a holder whose sub-object may be missing.
class TApplyColumn : public plat::TCollectionItem {
 public:
  std::string Caption;
};
QM_DECLARE_TYPEINFO(TApplyColumn);

class TApplyHolder : public plat::TPersistent {
 public:
  plat::TCollection* Columns() const { return const_cast<plat::TCollection*>(&fColumns); }
  void SetColumns(plat::TCollection*) {}

 private:
  plat::TCollection fColumns{plat::ClassInfoFor<TApplyColumn>()};
};
QM_DECLARE_TYPEINFO(TApplyHolder);

// A grid with columns of its own and a sub-object (Header) that may be nil.
class TApplyGrid : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;
  plat::TCollection* Columns() const { return fHolder.Columns(); }
  void SetColumns(plat::TCollection*) {}
  TApplyHolder* Header() const { return fHeader; }
  void SetHeader(TApplyHolder* h) { fHeader = h; }
  std::string FileName;
  TApplyHolder fHolder;
  TApplyHolder* fHeader = nullptr;
};
QM_DECLARE_TYPEINFO(TApplyGrid);

// A label of a class of its own (its ParentFont is the one every control publishes).
class TApplyLabel : public plat::TLabel {
 public:
  using plat::TLabel::TLabel;
};
QM_DECLARE_TYPEINFO(TApplyLabel);

// A component whose Text, when written, runs a hook (which may free or rename other components).
class TApplyHook : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;
  std::string Text() const { return fText; }
  void SetText(std::string t) {
    fText = std::move(t);
    if (OnWrite) OnWrite();
  }
  std::string fText;
  std::function<void()> OnWrite;
};
QM_DECLARE_TYPEINFO(TApplyHook);

class TfrmApply : public plat::TForm {
 public:
  explicit TfrmApply(plat::TComponent* AOwner) : plat::TForm(AOwner) {
    SetName("frmApply");
    SetCaption("Design caption");
    lblA = Make<plat::TLabel>("lblA");
    lblParent = Make<TApplyLabel>("lblParent");
    lblParent->ParentFont = true;
    List = Make<plat::TListBox>("List");
    Memo = Make<plat::TMemo>("Memo");
    Grid = new TApplyGrid(this);
    Grid->SetName("Grid");
    for (int i = 0; i < 2; ++i) Grid->Columns()->Add();
  }
  template <class C>
  C* Make(const char* name) {
    auto* c = new C(this);
    c->SetName(name);
    c->SetParent(this);
    return c;
  }
  plat::TLabel* lblA;
  TApplyLabel* lblParent;
  plat::TListBox* List;
  plat::TMemo* Memo;
  TApplyGrid* Grid;
};
QM_DECLARE_TYPEINFO(TfrmApply);

BOOST_DESCRIBE_STRUCT(TApplyColumn, (plat::TCollectionItem), (Caption))
QM_TYPEINFO_CLASS(TApplyColumn, "LangApplyTest")
BOOST_DESCRIBE_STRUCT(TApplyHolder, (plat::TPersistent), ())
QM_TYPEINFO_CLASS_WITH(TApplyHolder, "LangApplyTest", [](auto& b) {
  b.template Property<&TApplyHolder::Columns, &TApplyHolder::SetColumns>("Columns");
})
BOOST_DESCRIBE_STRUCT(TApplyGrid, (plat::TComponent), (FileName))
QM_TYPEINFO_CLASS_WITH(TApplyGrid, "LangApplyTest", [](auto& b) {
  b.template Property<&TApplyGrid::Columns, &TApplyGrid::SetColumns>("Columns");
  b.template Property<&TApplyGrid::Header, &TApplyGrid::SetHeader>("Header");
})
BOOST_DESCRIBE_STRUCT(TApplyLabel, (plat::TLabel), ())
QM_TYPEINFO_CLASS(TApplyLabel, "LangApplyTest")
BOOST_DESCRIBE_STRUCT(TApplyHook, (plat::TComponent), ())
QM_TYPEINFO_CLASS_WITH(TApplyHook, "LangApplyTest", [](auto& b) {
  b.template Property<&TApplyHook::Text, &TApplyHook::SetText>("Text");
})
BOOST_DESCRIBE_STRUCT(TfrmApply, (plat::TForm), ())
QM_TYPEINFO_CLASS(TfrmApply, "LangApplyTest")

namespace {

// Counts the change notices of every control of a form.
struct NoticeCounter : plat::IControlObserver {
  explicit NoticeCounter(plat::TComponent& form) {
    for (int i = 0; i < form.ComponentCount(); ++i)
      if (auto* c = dynamic_cast<plat::TControlBase*>(form.Components(i))) Watch(c);
    if (auto* f = dynamic_cast<plat::TControlBase*>(&form)) Watch(f);
  }
  ~NoticeCounter() override {
    for (auto* c : watched) c->RemoveObserver(this);
  }
  void Watch(plat::TControlBase* c) {
    c->AddObserver(this);
    watched.push_back(c);
  }
  void ControlChanged(plat::TControlBase&, unsigned) override { ++notices; }
  void ControlDestroying(plat::TControlBase& c) override { std::erase(watched, &c); }
  std::vector<plat::TControlBase*> watched;
  int notices = 0;
};

struct ApplyFixture {
  ApplyFixture() {
    form = std::make_unique<TfrmApply>(nullptr);
    lang = new TlxLangLinked(form.get());
    lang->SetName("lxLang1");
    plat::TStringList names;
    for (const char* n : {"English", "French", "Chinese", "Korean", "Japanese"}) names.Add(n);
    lang->SetLangNames(&names);
  }
  void Add(TStringsType kind, const std::string& key, const std::vector<std::string>& texts) {
    lang->List(kind)->Add(Entry(key, texts));
  }
  std::unique_ptr<TfrmApply> form;
  TlxLangLinked* lang;
};

TEST(TlxCustomLang_ChangeLanguage, EachLineLandsOnItsTargetAndARepeatWritesNothing) {
  ApplyFixture f;
  f.Add(stCaptions, "TfrmApply", {"Apply", "Appliquer", "应用", "", ""});
  f.Add(stCaptions, "lblA", {"Voltage", "Tension", "电压", "전압", "電圧"});
  f.Add(stHints, "lblA", {"Cell voltage", "Tension d'élément", "单体电压", "", ""});
  f.Add(stMultiLines, "List.Items", {"one,two,three", "un,deux,trois", "一,二,三", "", ""});
  f.Add(stMultiLines, "Memo.Lines", {"\"first line\",second", "\"première ligne\",seconde", "", "", ""});
  f.Add(stCollections, "Grid.Columns[1].Caption", {"Cell", "Élément", "单体", "", ""});
  f.Add(stOtherStrings, "Grid.FileName", {"cells.txt", "elements.txt", "", "", ""});
  f.lang->SetActiveLanguage(1);  // nothing applied yet: language 1 is the one it had
  f.lang->ChangeLanguage();
  EXPECT_EQ(f.form->Caption(), "Apply");
  EXPECT_EQ(f.form->lblA->Caption(), "Voltage");

  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(f.form->Caption(), "Appliquer");
  EXPECT_EQ(f.form->lblA->Caption(), "Tension");
  EXPECT_EQ(f.form->lblA->Hint(), "Tension d'élément");
  EXPECT_EQ(f.form->List->Items().Text(), "un\r\ndeux\r\ntrois\r\n");
  EXPECT_EQ(f.form->Memo->Lines().Text(), "première ligne\r\nseconde\r\n");
  EXPECT_EQ(static_cast<TApplyColumn*>(f.form->Grid->Columns()->Items(1))->Caption, "Élément");
  EXPECT_EQ(f.form->Grid->FileName, "elements.txt");

  // Applying the language shown again touches no control.
  NoticeCounter counter(*f.form);
  f.lang->ChangeLanguage();
  EXPECT_EQ(counter.notices, 0);
  // Chinese: a text empty in language 3 leaves the property as it is (ttNoChange).
  f.lang->SetActiveLanguage(3);
  EXPECT_EQ(f.form->Memo->Lines().Text(), "première ligne\r\nseconde\r\n");
  EXPECT_EQ(f.form->Grid->FileName, "elements.txt");
  EXPECT_GT(counter.notices, 0);
}

TEST(TlxCustomLang_ChangeLanguage, EmptyTextsKeepOrFallBackByTranslateType) {
  struct Case {
    TTranslateType type;
    bool useDefault;
    const char* expected;
  } cases[] = {
      {ttNoChange, false, "design"},
      {ttGetDefault, false, "English"},
      // The default-language column comes before language 1.
      {ttNoChange, true, "Français"},
      {ttGetDefault, true, "Français"},
  };
  for (const auto& c : cases) {
    ApplyFixture f;
    f.form->lblA->SetCaption("design");
    f.Add(stCaptions, "lblA", {"English", "Français", "", "", ""});
    f.lang->TranslateType = c.type;
    f.lang->SetDefaultLanguage(2);
    f.lang->SetUseDefaultLanguage(c.useDefault);
    f.lang->SetActiveLanguage(4);
    EXPECT_EQ(f.form->lblA->Caption(), c.expected) << c.type << " " << c.useDefault;
  }
}

TEST(TlxCustomLang_ChangeLanguage, FontsAndCharSetsSpareParentFontControls) {
  ApplyFixture f;
  f.Add(stFonts, "TfrmApply", {"Tahoma", "Tahoma", "SimSun", "Gulim", "MS UI Gothic"});
  f.Add(stFonts, "lblA", {"Arial", "Arial", "SimHei", "Dotum", "Meiryo"});
  f.Add(stFonts, "lblParent", {"Arial", "Arial", "SimHei", "Dotum", "Meiryo"});
  f.Add(stCharSets, "TfrmApply", {"ANSI_CHARSET", "ANSI_CHARSET", "GB2312_CHARSET", "HANGEUL_CHARSET", "SHIFTJIS_CHARSET"});
  // Component lines compare the set's name without regard to case; the owner's line exactly.
  f.Add(stCharSets, "lblA", {"ansi_charset", "", "gb2312_charset", "", ""});
  f.Add(stCharSets, "lblParent", {"ANSI_CHARSET", "", "GB2312_CHARSET", "", ""});
  const plat::TFont before = f.form->lblParent->Font();
  f.lang->SetActiveLanguage(3);
  EXPECT_EQ(f.form->Font().Name, "SimSun");
  EXPECT_EQ(f.form->Font().Charset, 134);
  EXPECT_EQ(f.form->lblA->Font().Name, "SimHei");
  EXPECT_EQ(f.form->lblA->Font().Charset, 134);
  EXPECT_EQ(f.form->lblParent->Font(), before);
}

// The platform's own controls publish what a language file names: a status bar's panels (a
// collection), a tab set's tabs (a list), and ParentFont, which spares a label's font.
TEST(TlxCustomLang_ChangeLanguage, StatusPanelsTabsAndParentFontOfThePlatformControls) {
  ApplyFixture f;
  auto* bar = f.form->Make<plat::TStatusBar>("StatusBar1");
  bar->AddPanel({"", 320});
  bar->AddPanel({"", 50});
  auto* tabs = f.form->Make<plat::TTabSet>("TabSetAxis");
  for (const char* t : {"Left Axis", "Right Axis"}) tabs->Tabs().Add(t);
  tabs->SetTabIndex(1);
  auto* inherits = f.form->Make<plat::TLabel>("lblInherits");
  inherits->ParentFont = true;
  f.Add(stCollections, "StatusBar1.Panels[1].Text", {"Ready", "Prêt", "就绪", "", ""});
  f.Add(stMultiLines, "TabSetAxis.Tabs", {"\"Left Axis\",\"Right Axis\"", "\"Axe gauche\",\"Axe droit\"", "左轴,右轴", "", ""});
  f.Add(stFonts, "lblA", {"Arial", "Arial", "SimHei", "", ""});
  f.Add(stFonts, "lblInherits", {"Arial", "Arial", "SimHei", "", ""});
  const plat::TFont before = inherits->Font();
  f.lang->SetActiveLanguage(3);
  EXPECT_EQ(bar->Panel(0).Text, "");
  EXPECT_EQ(bar->Panel(1).Text, "就绪");
  EXPECT_EQ(tabs->Tabs().Text(), "左轴\r\n右轴\r\n");
  EXPECT_EQ(tabs->TabIndex(), 1);
  EXPECT_EQ(f.form->lblA->Font().Name, "SimHei");
  EXPECT_EQ(inherits->Font(), before);
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(bar->Panel(1).Text, "Prêt");
  EXPECT_EQ(tabs->Tabs().Get(0), "Axe gauche");
}

TEST(TlxCustomLang_ChangeLanguage, ListsKeepSelectionObjectsAndWrap) {
  ApplyFixture f;
  plat::TObject tag;
  f.form->List->Items().AddObject("one", &tag);
  f.form->List->Items().Add("two");
  f.form->List->Items().Add("three");
  f.form->List->SetItemIndex(1);
  f.form->Memo->WordWrap = true;
  bool wrapDuringUpdate = true;
  f.form->Memo->OnChange = [&](plat::TObject*) { wrapDuringUpdate = f.form->Memo->WordWrap; };
  f.Add(stMultiLines, "List.Items", {"one,two,three", "un,deux", "", "", ""});
  f.Add(stMultiLines, "Memo.Lines", {"a", "b,c", "", "", ""});
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(f.form->List->Items().Text(), "un\r\ndeux\r\n");
  EXPECT_EQ(f.form->List->ItemIndex(), 1);
  EXPECT_EQ(f.form->List->Items().GetObject(0), &tag);  // item updated in place
  EXPECT_FALSE(wrapDuringUpdate);
  EXPECT_TRUE(f.form->Memo->WordWrap);
  // A value equal to the list's comma text leaves it untouched.
  f.lang->SetActiveLanguage(1);
  f.form->List->Items().Clear();
  f.form->List->Items().AddObject("one", &tag);
  f.form->List->Items().Add("two");
  f.form->List->Items().Add("three");
  NoticeCounter counter(*f.form);
  f.lang->ChangeLanguage();
  EXPECT_EQ(f.form->List->Items().GetObject(0), &tag);
  EXPECT_EQ(counter.notices, 0);
}

TEST(TlxCustomLang_ChangeLanguage, CollectionLinesSkipNilAndDropMissing) {
  ApplyFixture f;
  f.Add(stCollections, "Grid.Header.Columns[0].Caption", {"H", "Tête", "", "", ""});  // Header is nil
  f.Add(stCollections, "Grid.Missing[0].Caption", {"X", "Y", "", "", ""});           // no such property
  f.Add(stCollections, "Grid.Columns[0].Nothing", {"X", "Y", "", "", ""});           // no item property
  f.Add(stCollections, "Grid.Columns[0].Caption", {"Volts", "Volts FR", "", "", ""});
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(static_cast<TApplyColumn*>(f.form->Grid->Columns()->Items(0))->Caption, "Volts FR");
  ASSERT_EQ(f.lang->Collections()->Count(), 2);
  EXPECT_EQ(f.lang->Collections()->Get(0).substr(0, 14), "Grid.Header.Co");
  // With the sub-object there, its line applies.
  TApplyHolder header;
  header.Columns()->Add();
  f.form->Grid->SetHeader(&header);
  f.lang->SetActiveLanguage(1);
  EXPECT_EQ(static_cast<TApplyColumn*>(header.Columns()->Items(0))->Caption, "H");
}

TEST(TlxCustomLang_ChangeLanguage, RelativePathNamingTheCurrentFileIsNotWritten) {
  ApplyFixture f;
  const std::string full = (std::filesystem::current_path().parent_path() / "data.txt").lexically_normal().string();
  f.form->Grid->FileName = full;
  f.Add(stOtherStrings, "Grid.FileName", {"../data.txt", "../data.txt", "", "", ""});
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(f.form->Grid->FileName, full);
  f.form->Grid->FileName = "other.txt";
  f.lang->SetActiveLanguage(1);
  EXPECT_EQ(f.form->Grid->FileName, "../data.txt");
}

TEST(TlxCustomLang_ChangeLanguage, WritingOneListAppliesOnlyThatList) {
  ApplyFixture f;
  f.Add(stCaptions, "TfrmApply", {"Apply", "Appliquer", "", "", ""});
  f.Add(stCaptions, "lblA", {"Voltage", "Tension", "", "", ""});
  f.lang->SetActiveLanguage(2);
  f.form->lblA->SetCaption("changed");
  f.form->SetCaption("changed");
  plat::TStringList hints;
  hints.Add(Entry("lblA", {"hint", "astuce", "", "", ""}));
  f.lang->SetList(stHints, &hints);
  EXPECT_EQ(f.form->lblA->Hint(), "astuce");
  EXPECT_EQ(f.form->lblA->Caption(), "changed");  // Captions not applied
  EXPECT_EQ(f.form->Caption(), "Appliquer");      // the owner's caption always is
}

// The names of a list are found once per switch; a write that frees or renames components on the
// way sends the lines after it by the names as they are then, never to a freed component.
TEST(TlxCustomLang_ChangeLanguage, LinesFollowComponentsFreedOrRenamedByAnEarlierWrite) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "names swapped" : "freed");
    ApplyFixture f;
    auto* hook = new TApplyHook(f.form.get());
    hook->SetName("Hook");
    plat::TLabel* lblA = f.form->lblA;
    auto* lblB = f.form->Make<plat::TLabel>("lblB");
    hook->OnWrite = [&] {
      if (rename) {
        lblA->SetName("lblB");
        lblB->SetName("lblA");
      } else {
        delete lblA;
        lblA = nullptr;
      }
    };
    f.Add(stOtherStrings, "Hook.Text", {"on", "sur", "", "", ""});
    f.Add(stOtherStrings, "lblA.Caption", {"A", "A fr", "", "", ""});
    f.Add(stOtherStrings, "lblB.Caption", {"B", "B fr", "", "", ""});
    f.lang->SetActiveLanguage(2);
    EXPECT_EQ(hook->Text(), "sur");
    if (rename) {
      EXPECT_EQ(lblB->Caption(), "A fr");  // named lblA when its line came
      EXPECT_EQ(lblA->Caption(), "B fr");
    } else {
      EXPECT_EQ(lblA, nullptr);
      EXPECT_EQ(lblB->Caption(), "B fr");
    }
  }
}

// A switch leaves a list that has not changed since the last one as it is, and finds its
// components where they were: whatever changed in between, in the list or among the components,
// the next switch shows it.
TEST(TlxCustomLang_ChangeLanguage, ChangesBetweenSwitchesReachTheNextSwitch) {
  struct Case {
    const char* name;
    std::function<void(ApplyFixture&, plat::TLabel*& lblB)> change;
    std::function<void(ApplyFixture&, plat::TLabel* lblB)> expect;  // after switching to language 1
  };
  const std::vector<std::string> a = {"Voltage", "Tension", "", "", ""};
  const std::vector<std::string> b = {"Current", "Courant", "", "", ""};
  const Case cases[] = {
      {"a line added",
       [](ApplyFixture& f, plat::TLabel*&) { f.Add(stCaptions, "lblParent", {"Cells", "Éléments", "", "", ""}); },
       [](ApplyFixture& f, plat::TLabel*) { EXPECT_EQ(f.form->lblParent->Caption(), "Cells"); }},
      {"a line's texts changed",
       [](ApplyFixture& f, plat::TLabel*&) {
         f.lang->Captions()->Put(0, Entry("lblA", {"Cell voltage", "Tension", "", "", ""}));
       },
       [](ApplyFixture& f, plat::TLabel*) { EXPECT_EQ(f.form->lblA->Caption(), "Cell voltage"); }},
      {"a component freed",
       [](ApplyFixture&, plat::TLabel*& lblB) {
         delete lblB;
         lblB = nullptr;
       },
       [](ApplyFixture& f, plat::TLabel*) {
         EXPECT_EQ(f.form->lblA->Caption(), "Voltage");
         EXPECT_EQ(f.lang->Captions()->Count(), 1);  // the gone one's line is dropped
       }},
      {"components renamed",
       [](ApplyFixture& f, plat::TLabel*& lblB) {
         f.form->lblA->SetName("lblOld");
         lblB->SetName("lblA");
       },
       [](ApplyFixture& f, plat::TLabel* lblB) {
         EXPECT_EQ(lblB->Caption(), "Voltage");
         EXPECT_EQ(f.form->lblA->Caption(), "Tension");  // its line is gone: untouched
       }},
      {"a component freed and another of its name made",
       [](ApplyFixture& f, plat::TLabel*& lblB) {
         delete lblB;
         lblB = f.form->Make<plat::TLabel>("lblB");
       },
       [](ApplyFixture&, plat::TLabel* lblB) { EXPECT_EQ(lblB->Caption(), "Current"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    plat::TLabel* lblB = f.form->Make<plat::TLabel>("lblB");
    f.Add(stCaptions, "lblA", a);
    f.Add(stCaptions, "lblB", b);
    f.lang->SetActiveLanguage(2);
    f.lang->SetActiveLanguage(1);
    f.lang->SetActiveLanguage(2);  // the lists are now as the last switch left them
    ASSERT_EQ(f.form->lblA->Caption(), "Tension");
    ASSERT_EQ(lblB->Caption(), "Courant");
    c.change(f, lblB);
    f.lang->SetActiveLanguage(1);
    c.expect(f, lblB);
  }
}

TEST(TlxCustomLang_ChangeLanguage, LocalesReachTheRegionalSettingsOnly) {
  ApplyFixture f;
  plat::FormatSettings& regional = plat::RegionalFormatSettings();
  const plat::FormatSettings saved = regional;
  f.lang->SetChangeLocales(true);
  f.lang->Locales()->Clear();
  f.Add(stLocales, "Decimal Separator", {".", ",", "", "", ""});
  f.Add(stLocales, "Short Day Names", {"Sun,Mon", "dim,lun", "", "", ""});
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(regional.DecimalSeparator, ",");
  EXPECT_EQ(regional.ShortDayNames[1], "lun");
  EXPECT_EQ(regional.ShortDayNames[2], saved.ShortDayNames[2]);
  // Numbers written for files keep '.'.
  EXPECT_EQ(plat::FixedFormatSettings().DecimalSeparator, ".");
  EXPECT_EQ(plat::FloatToStrFixed(1.5, 2), "1.50");
  EXPECT_DOUBLE_EQ(plat::StrToFloat("2.25"), 2.25);
  regional = saved;
}

// A separator takes the first character of its value whole, also one of two or three bytes in
// UTF-8; the operator's numbers, dates and times then carry it and read back with it.
TEST(TlxCustomLang_ChangeLanguage, SeparatorsKeepTheirWholeFirstCharacter) {
  ApplyFixture f;
  plat::FormatSettings& regional = plat::RegionalFormatSettings();
  const plat::FormatSettings saved = regional;
  f.lang->SetChangeLocales(true);
  f.lang->Locales()->Clear();
  const std::string middleDot = "\xC2\xB7", narrowSpace = "\xE2\x80\xAF", year = "\xE5\xB9\xB4";
  f.Add(stLocales, "Decimal Separator", {".", middleDot, "", "", ""});
  f.Add(stLocales, "Thousand Separator", {",", narrowSpace + "x", "", "", ""});
  f.Add(stLocales, "Date Separator", {"/", year + "-", "", "", ""});
  f.Add(stLocales, "Time Separator", {":", "h:", "", "", ""});
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(regional.DecimalSeparator, middleDot);
  EXPECT_EQ(regional.ThousandSeparator, narrowSpace);
  EXPECT_EQ(regional.DateSeparator, year);
  EXPECT_EQ(regional.TimeSeparator, "h");
  EXPECT_EQ(plat::FormatWith(regional, "%.1n", 1234.5), "1" + narrowSpace + "234" + middleDot + "5");
  double v = 0;
  EXPECT_TRUE(plat::TryStrToFloat("12" + middleDot + "75", v, regional));
  EXPECT_DOUBLE_EQ(v, 12.75);
  const plat::TDateTime t = plat::EncodeDateTime(2026, 12, 14, 5, 30, 0, 0);
  EXPECT_EQ(plat::FormatDateTime("dd/mm/yyyy hh:nn", t, regional), "14" + year + "12" + year + "2026 05h30");
  plat::TDateTime back{};
  EXPECT_TRUE(plat::TryStrToDate("14" + year + "12" + year + "2026", back, regional));
  EXPECT_EQ(back.value, plat::EncodeDate(2026, 12, 14).value);
  // A byte that starts no UTF-8 character stands alone.
  f.lang->SetActiveLanguage(1);
  f.lang->Locales()->Clear();
  f.Add(stLocales, "Decimal Separator", {".", "\xB7\xB7", "", "", ""});
  f.lang->SetActiveLanguage(2);
  EXPECT_EQ(regional.DecimalSeparator, "\xB7");
  // Numbers written for files keep theirs.
  EXPECT_EQ(plat::FloatToStrFixed(1234.5, 1), "1234.5");
  regional = saved;
}

TEST(TlxCustomLang_Notification, RemovalForgetsTheComponent) {
  ApplyFixture f;
  f.lang->DoNotTranslate.Add("lblA");
  auto* item = static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Add());
  item->Identifier = "lblA.Width";
  item->RelComponent = f.form->lblA;
  f.Add(stCaptions, "lblA", {"Voltage", "Tension", "", "", ""});
  delete f.form->lblA;
  EXPECT_EQ(f.lang->DoNotTranslate.IndexOf("lblA"), -1);
  EXPECT_EQ(f.lang->ExtendedTranslations.Count(), 0);
  // At run time the list lines stay (only designing deletes them).
  EXPECT_EQ(f.lang->Captions()->Count(), 1);
}

// ---- test mode ---------------------------------------------------------------------------------

TEST(TlxLangDispatcher_TestMode, MarksUntranslatedTexts) {
  // Every character 6 pixels wide, the padding character as wide as the others or of no width.
  auto width = [](bool paddingHasWidth) {
    return [paddingHasWidth](std::string_view t, const plat::TFont& font) {
      EXPECT_EQ(font.Name, "Tahoma");
      EXPECT_EQ(font.Size, 8);
      int w = 0;
      for (char c : t)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && (paddingHasWidth || c != '*')) w += 6;
      return w;
    };
  };
  struct Case {
    TTestModeKind kind;
    int percent;
    bool paddingHasWidth;
    const char* text;
    const char* marked;
  } cases[] = {
      {tmkExpandChars, 100, true, "Abc", "A*b*c*"},
      {tmkExpandChars, 100, true, "50 %", "50 %"},
      {tmkExpandChars, 50, true, "Abcd", "Abc*d*"},
      {tmkFlipCase, 100, true, "Volt Été", "vOLT éTÉ"},
      {tmkExpandWidth, 100, true, "Abc", "AB***C"},
      {tmkExpandWidth, 0, true, "Abc", "ABC"},
      // A padding that adds no width ends the widening after one try.
      {tmkExpandWidth, 100, false, "Abc", "AB*C"},
  };
  for (const auto& c : cases) {
    plat::TScopedTextWidthHook hook(width(c.paddingHasWidth));
    TlxLangDispatcher d;
    d.TestModeInfo()->Active = true;
    d.TestModeInfo()->Kind = c.kind;
    d.TestModeInfo()->ExpandCharsPercent = c.percent;
    d.TestModeInfo()->ExpandWidthPercent = c.percent;
    EXPECT_EQ(d.MarkUntranslated(nullptr, c.text), c.marked) << c.text;
  }
  TlxLangDispatcher d;
  d.TestModeInfo()->Kind = tmkFlipCase;
  EXPECT_EQ(d.MarkedFirstValue(Entry("k", {"Abc", "x"}), '\1'), "aBC");
  EXPECT_EQ(d.MarkedFirstValue(Entry("k", {"", "x"}), '\1'), "");
}

TEST(TlxLangDispatcher_TestMode, ASwitchMarksUntranslatedCaptions) {
  plat::TComponent module(nullptr);
  auto* d = new TlxLangDispatcher(&module);
  plat::TStringList names;
  for (const char* n : {"English", "French", "Chinese"}) names.Add(n);
  d->SetLangNames(&names);
  d->TestModeInfo()->Active = true;
  d->TestModeInfo()->Kind = tmkFlipCase;
  ApplyFixture f;
  f.Add(stCaptions, "lblA", {"Voltage", "", "", "", ""});
  f.Add(stHints, "lblA", {"Hint", "Astuce", "", "", ""});
  f.Add(stFonts, "lblA", {"Arial", "", "", "", ""});
  f.lang->SetLangDispatcher(d);
  d->SetActiveLanguage(2);
  EXPECT_EQ(f.form->lblA->Caption(), "vOLTAGE");
  EXPECT_EQ(f.form->lblA->Hint(), "Astuce");
  EXPECT_EQ(f.form->lblA->Font().Name, "Tahoma");  // fonts are never marked
  // Language 1 is never marked.
  d->SetActiveLanguage(1);
  EXPECT_EQ(f.form->lblA->Caption(), "Voltage");
}

// ---- form position storage -----------------------------------------------------------------------

// A form at its designed bounds with a storage under "Software\Quellmark\Test", completed as the
// form reader completes it.
std::unique_ptr<plat::TForm> StoredForm(std::function<void(TlxFormStorage&)> setUp = {}) {
  auto form = std::make_unique<plat::TForm>(nullptr);
  form->SetBounds(10, 20, 300, 200);
  auto* storage = new TlxFormStorage(form.get());
  storage->BeginLoading();
  storage->SetSubKey("Software\\Quellmark\\Test");
  if (setUp) setUp(*storage);
  storage->EndLoading();
  return form;
}

TEST(TlxFormStorage, KeepsStateAndNormalBoundsAcrossForms) {
  qmtest::ScopedHome home;
  {
    auto form = StoredForm();
    EXPECT_EQ(form->Width(), 300) << "nothing stored yet";
    form->SetBounds(40, 50, 640, 480);
  }
  {
    auto form = StoredForm();
    EXPECT_EQ(form->BoundsRect(), plat::TRect::Bounds(40, 50, 640, 480));
    form->WindowState = plat::wsMaximized;
  }
  // Closed maximized: only the state is stored; reopened at the designed bounds, maximized.
  plat::TRegistry reg(plat::RootKey::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quellmark\\Test"));
  EXPECT_EQ(reg.ReadString("State"), "Maximized");
  EXPECT_EQ(reg.ReadInteger("Width"), 640) << "the normal bounds of the earlier close stay";
  {
    auto form = StoredForm();
    EXPECT_EQ(form->WindowState, plat::wsMaximized);
  }
  // Another root keeps its own values.
  auto other = StoredForm([](TlxFormStorage& s) { s.SetRegRootKey(lxHKEY_CURRENT_CONFIG); });
  EXPECT_EQ(other->BoundsRect(), plat::TRect::Bounds(10, 20, 300, 200));
  EXPECT_THROW(TlxFormStorage(nullptr), EInvalidCast);
}

TEST(TlxFormStorage, IncompleteKeysLeaveTheDesignedForm) {
  struct Case {
    const char* state;
    bool withWidth;
    plat::TWindowState expectedState;
    plat::TRect expected;
  } cases[] = {
      {"", true, plat::wsNormal, plat::TRect::Bounds(10, 20, 300, 200)},           // empty state: nothing
      {"Maximized", false, plat::wsNormal, plat::TRect::Bounds(10, 20, 300, 200)},  // a value missing: all back
      {"Minimized", true, plat::wsMinimized, plat::TRect::Bounds(1, 2, 3, 4)},
      {"Odd", true, plat::wsNormal, plat::TRect::Bounds(1, 2, 3, 4)},
  };
  for (const auto& c : cases) {
    qmtest::ScopedHome home;
    {
      plat::TRegistry reg(plat::RootKey::HKEY_CURRENT_USER);
      ASSERT_TRUE(reg.OpenKey("Software\\Quellmark\\Test", true));
      reg.WriteString("State", c.state);
      reg.WriteInteger("Left", 1);
      reg.WriteInteger("Top", 2);
      reg.WriteInteger("Height", 4);
      if (c.withWidth) reg.WriteInteger("Width", 3);
    }
    auto form = StoredForm([](TlxFormStorage& s) { s.SetActive(true); });
    EXPECT_EQ(form->BoundsRect(), c.expected) << c.state;
    EXPECT_EQ(form->WindowState, c.expectedState) << c.state;
  }
}

}  // namespace
