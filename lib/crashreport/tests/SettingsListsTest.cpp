// Lists kept in settings (attachments, header fields, plugins, assistant definitions), the field
// and attachment lists, and the form cache that carries what a user entered from one assistant to
// the next.

#include <gtest/gtest.h>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixWindowSide.h"

namespace qix {
namespace {

// ---- Assistants as the windows will make them ----------------------------------------------------

struct FakeItem : virtual INVItem {
  std::u16string name;
  bool enabled = true;
  std::u16string Name() const override { return name; }
  bool Enabled() const override { return enabled; }
};
// FakeItem takes INVItem as a virtual base, so a control that reaches it on two paths still has a
// single item part and converts to INVItem without ambiguity.
struct FakeButton : INVButton, FakeItem {};
struct FakeEdit : INVEdit, FakeItem {
  std::u16string text;
  std::u16string Text() override { return text; }
  void PutText(const std::u16string& v) override { text = v; }
};
struct FakeCheck : INVCheckBox, FakeItem {
  bool checked = false;
  bool Checked() const override { return checked; }
  void PutChecked(bool v) override { checked = v; }
};
// Has neither text nor a check state, so the form cache has nothing to store for it.
struct FakeLabel : FakeItem {};

template <class T>
std::shared_ptr<T> Make(const char16_t* name) {
  auto item = std::make_shared<T>();
  item->name = name;
  return item;
}

// The three buttons always take indexes 0 to 2, and whatever BuildAssistant appends starts at 3.
// Tests address controls by these numbers, so a new control belongs at the end.
struct FakeForm : INVForm {
  std::u16string name, active;
  // Stays invalid until a test sets it; the form cache test sets nvmOk or nvmCancel here to choose
  // whether a form's entries are stored.
  TNVModalResult result = nvmInvalid;
  std::vector<std::shared_ptr<INVItem>> items;
  explicit FakeForm(std::u16string n) : name(std::move(n)) {
    items = {Make<FakeButton>(u"ContinueBtn"), Make<FakeButton>(u"SkipBtn"), Make<FakeButton>(u"CancelBtn")};
  }
  std::u16string Name() const override { return name; }
  int FormItemCount() const override { return int(items.size()); }
  std::shared_ptr<INVItem> Item(int i) const override {
    return i >= 0 && size_t(i) < items.size() ? items[size_t(i)] : nullptr;
  }
  // Relies on ContinueBtn being the first item; reordering the list would make this return another
  // button.
  std::shared_ptr<INVButton> ContinueButton() const override { return std::dynamic_pointer_cast<INVButton>(items[0]); }
  TNVModalResult ModalResult() const override { return result; }
  std::u16string ActiveControl() const override { return active; }
  void PutActiveControl(const std::u16string& n) override { active = n; }
};

struct FakeAssistant : INVAssistant {
  std::u16string title;
  // Kept as FakeForm rather than INVForm, so that tests can set results and read the active
  // control directly.
  std::vector<std::shared_ptr<FakeForm>> forms;
  std::u16string Title() const override { return title; }
  int FormCount() const override { return int(forms.size()); }
  std::shared_ptr<INVForm> FormAt(int i) const override {
    return i >= 0 && size_t(i) < forms.size() ? forms[size_t(i)] : nullptr;
  }
};

// The contact form: name, e-mail, "remember me"; the details form: a text.
std::shared_ptr<FakeAssistant> BuildAssistant(const std::u16string& title, const std::vector<std::u16string>& names) {
  auto a = std::make_shared<FakeAssistant>();
  a->title = title;
  for (const auto& n : names) {
    auto f = std::make_shared<FakeForm>(n);
    // The caption takes index 3, so the first field of a form is items[4]. In the contact form, 4
    // is the name, 5 the e-mail and 6 the check box; in the details form, 4 is the text. A form of
    // another name gets the buttons and the caption alone.
    f->items.push_back(Make<FakeLabel>(u"Caption"));
    if (n == u"ContactForm") {
      f->items.push_back(Make<FakeEdit>(u"NameEdit"));
      f->items.push_back(Make<FakeEdit>(u"EmailEdit"));
      f->items.push_back(Make<FakeCheck>(u"RememberBox"));
    } else if (n == u"DetailsForm") {
      f->items.push_back(Make<FakeEdit>(u"DetailsEdit"));
    }
    a->forms.push_back(f);
  }
  return a;
}

// Records what the settings ask for, so that a test can check the title and form names they
// passed, and counts the calls to show when nothing was asked for at all.
struct AssistantSide : IQEWindowSide {
  std::vector<std::u16string> forms;
  std::u16string title;
  int calls = 0;
  std::shared_ptr<INVAssistant> GetAssistant(uintptr_t, const std::u16string& t, const std::vector<std::u16string>& f,
                                             const std::shared_ptr<IQEException>&) override {
    ++calls;
    title = t;
    forms = f;
    return BuildAssistant(t, f);
  }
};

// The window side is registered as a plain pointer to a member, so TearDown has to clear it before
// the fixture is destroyed.
struct ListsFixture : ::testing::Test {
  AssistantSide side;
  void SetUp() override { SetWindowSide(&side); }
  void TearDown() override { SetWindowSide(nullptr); }
};

TEST_F(ListsFixture, Plugins) {
  TIQESettings s(0);
  // Plugin names are matched without regard to letter case: the stored list spells it "hardware".
  EXPECT_TRUE(s.GetPluginEnabled(u"Hardware"));
  s.SetPluginEnabled(u"processes", false);
  EXPECT_EQ(s.GetPropStr("Plugins"), u"modules|hardware");
  // A plugin switched on again goes to the end of the list, not back to its old place between the
  // other two.
  s.SetPluginEnabled(u"processes", true);
  EXPECT_EQ(s.GetPropStr("Plugins"), u"modules|hardware|processes");
  s.SetPropStr("Plugins", u"a|x|X|b");
  s.SetPluginEnabled(u"x", false);  // both neighbours go
  EXPECT_EQ(s.GetPropStr("Plugins"), u"a|b");
  s.SetPropStr("Plugins", u"");
  // The first name added to an empty list gets no separator in front of it.
  s.SetPluginEnabled(u"modules", true);
  EXPECT_EQ(s.GetPropStr("Plugins"), u"modules");
  s.SetPluginEnabled(u"modules", false);
  EXPECT_EQ(s.GetPropStr("Plugins"), u"");
  // Drops the run-time changes and puts the stored values back.
  s.Reload();
}

TEST_F(ListsFixture, AssistantsFromTheirDefinitions) {
  TIQESettings s(0);
  auto a = s.GetAssistant(u"sendassistant");
  ASSERT_TRUE(a);
  EXPECT_EQ(side.title, u"Send Assistant");
  EXPECT_EQ(side.forms, (std::vector<std::u16string>{u"ContactForm", u"DetailsForm", u"ScrShotForm"}));
  s.SetScreenShotDepth(0);  // no screenshot: its form goes
  ASSERT_TRUE(s.GetAssistant(u"SendAssistant"));
  EXPECT_EQ(side.forms, (std::vector<std::u16string>{u"ContactForm", u"DetailsForm"}));
  ASSERT_TRUE(s.GetAssistant(u"PrintAssistant"));
  EXPECT_EQ(side.title, u"Print Assistant");
  // Taken before the unknown name is tried, so that the comparison below shows the lookup failed
  // before the window side was called.
  const int calls = side.calls;
  EXPECT_FALSE(s.GetAssistant(u"NoSuchAssistant"));
  EXPECT_EQ(side.calls, calls);  // nothing was built
  // Brings back the stored screenshot depth, which was set to 0 above.
  s.Reload();
  SetWindowSide(nullptr);
  EXPECT_FALSE(s.GetAssistant(u"SendAssistant"));  // headless: no windows, no assistant
}

TEST_F(ListsFixture, FormCacheCarriesEntriesToTheNextAssistant) {
  TIQESettings s(0);
  auto first = BuildAssistant(u"Send", {u"ContactForm", u"DetailsForm"});
  auto& contact = *first->forms[0];
  // Index 4 is the first field, after three buttons and the caption.
  std::dynamic_pointer_cast<FakeEdit>(contact.items[4])->text = u"J\u00FCrgen";
  std::dynamic_pointer_cast<FakeEdit>(contact.items[5])->text = u"j@example.org";
  std::dynamic_pointer_cast<FakeCheck>(contact.items[6])->checked = true;
  contact.result = nvmOk;
  std::dynamic_pointer_cast<FakeEdit>(first->forms[1]->items[4])->text = u"it crashed";
  first->forms[1]->result = nvmCancel;  // a cancelled form stores nothing
  s.FillFormCache(first);
  auto cache = s.FormCache();
  ASSERT_TRUE(cache);
  // The three are NameEdit, EmailEdit and RememberBox. Buttons and captions add no entry, and
  // DetailsEdit is left out with its cancelled form.
  EXPECT_EQ(cache->GetItemCount(), 3);
  EXPECT_EQ(cache->GetContent(u"RememberBox"), u"+");
  EXPECT_EQ(cache->FindItem(u"DetailsEdit"), -1);

  // Nothing but the control names links the two assistants: GetAssistant fills the new forms from
  // the cache before returning them, so a save starts with what was entered for a send.
  auto next = s.GetAssistant(u"SaveAssistant");
  auto* second = dynamic_cast<FakeAssistant*>(next.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeEdit>(second->forms[0]->items[4])->text, u"J\u00FCrgen");
  EXPECT_TRUE(std::dynamic_pointer_cast<FakeCheck>(second->forms[0]->items[6])->checked);
  EXPECT_EQ(second->forms[0]->active, u"ContinueBtn");  // every field known: on at once
  EXPECT_EQ(second->forms[1]->active, u"");              // nothing known there
  EXPECT_EQ(std::dynamic_pointer_cast<FakeEdit>(second->forms[1]->items[4])->text, u"");

  // A disabled continue button is not focused.
  auto third = BuildAssistant(u"Save", {u"ContactForm"});
  std::dynamic_pointer_cast<FakeButton>(third->forms[0]->items[0])->enabled = false;
  // Called directly, because this assistant was built by hand and not through GetAssistant. The
  // fields are all known as before, so only the disabled button can keep the focus away.
  s.ReadFormCache(third);
  EXPECT_EQ(third->forms[0]->active, u"");
}

TEST_F(ListsFixture, AdditionalAttachmentsAndFields) {
  TIQESettings s(0);
  EXPECT_EQ(s.GetAdditionalAttachments()->GetItemCount(), 0);
  s.Reload();
  TIQESettings t(0);
  // An entry reads file>name to send as>zip>field, with "|" between entries, and its later parts
  // may be left out.
  t.SetPropStr("AddAttachs", u"/var/log/a.txt>x>z.zip|/p/b.log");
  t.SetPropStr("AddFields", u"name=value|k=v=w| =skip");
  auto attachments = t.GetAdditionalAttachments();
  ASSERT_EQ(attachments->GetItemCount(), 2);
  WideString file, sendAs, zip, field;
  ASSERT_TRUE(attachments->GetItem(0, file, sendAs, zip, field));
  // The field name defaults to the name to send as without its extension: "x" gives x here, not
  // the a of a.txt. In the second entry the send name itself defaults to b.log, and the field to
  // b.
  EXPECT_EQ(file + u"," + sendAs + u"," + zip + u"," + field, u"/var/log/a.txt,x,z.zip,x");
  ASSERT_TRUE(attachments->GetItem(1, file, sendAs, zip, field));
  EXPECT_EQ(file + u"," + sendAs + u"," + zip + u"," + field, u"/p/b.log,b.log,,b");
  EXPECT_FALSE(attachments->GetItem(2, file, sendAs, zip, field));
  EXPECT_EQ(file, u"/p/b.log");  // untouched
  // Changes write the list back into the setting.
  attachments->Add(u"/tmp/c.bin");
  // Writing back spells out the defaults, so /p/b.log returns as /p/b.log>b.log>>b, with the empty
  // zip name still holding its place.
  EXPECT_EQ(t.GetPropStr("AddAttachs"), u"/var/log/a.txt>x>z.zip>x|/p/b.log>b.log>>b|/tmp/c.bin>c.bin>>c");
  EXPECT_TRUE(attachments->Delete(u"/P/B.LOG"));
  EXPECT_FALSE(attachments->Delete(u"/p/none"));

  auto fields = t.GetAdditionalFields();
  // The entry with a blank name counts as the third field.
  ASSERT_EQ(fields->GetItemCount(), 3);
  // The content ends at the second "=", so k=v=w yields v; the list written back below has lost
  // the =w for the same reason.
  EXPECT_EQ(fields->GetContent(u"k"), u"v");
  EXPECT_EQ(fields->GetContent(u"NAME"), u"value");
  fields->SetContent(u"contact", u"me");
  EXPECT_EQ(t.GetPropStr("AddFields"), u"name=value|k=v| =skip|contact=me");
  t.Reload();
}

TEST(QixFields, SetContentInsertAndDelete) {
  TIQEFields f;
  f.SetContent(u"a", u"1");
  EXPECT_EQ(f.GetItemCount(), 0);  // not accepting data yet
  f.AcceptData();
  // Blanks around a content are trimmed before it is stored.
  f.SetContent(u"a", u" 1 ");
  f.SetContent(u"b", u"2");
  f.SetContent(u"c", u"3");
  EXPECT_EQ(f.GetContent(u"a"), u"1");
  f.SetContent(u"A", u"1");  // other letter case, same content: renamed
  EXPECT_EQ(f.GetItem(0), u"A");
  f.SetContent(u"b", u"   ");  // blanks only: deleted
  EXPECT_EQ(f.GetItemCount(), 2);
  EXPECT_EQ(f.FindItem(u"b"), -1);
  // The list is A, c at this point. The old A is found regardless of letter case and taken out,
  // which leaves c alone, and index 2 then means the end: c, a.
  f.Insert(2, u"a", u"new");  // moves, never doubles
  EXPECT_EQ(f.GetItem(0), u"c");
  EXPECT_EQ(f.GetItem(1), u"a");
  EXPECT_EQ(f.GetItemCount(), 2);
  f.Insert(0, u"x", u"  ");  // an empty content is not inserted
  EXPECT_EQ(f.GetItemCount(), 2);
  // An index past the end deletes nothing, just as GetItem below returns an empty name for one.
  f.Delete(5);
  f.Delete(u"c");
  EXPECT_EQ(f.GetItemCount(), 1);
  EXPECT_EQ(f.GetItem(7), u"");
  // Renames the entry in place; its content stays "new".
  f.SetItem(0, u"z");
  EXPECT_EQ(f.GetContent(u"z"), u"new");

  // New names go at the insertion index and keep their order.
  TIQEFields g;
  g.AcceptData();
  g.SetContent(u"first", u"1");
  g.SetContent(u"last", u"9");
  // The index moves on with each new name: p goes in at 1 and q at 2, giving first, p, q, last. If
  // it stayed at 1, q would land before p.
  g.SetAddIndex(1);
  g.SetContent(u"p", u"2");
  g.SetContent(u"q", u"3");
  EXPECT_EQ(g.GetItem(1) + g.GetItem(2) + g.GetItem(3), u"pqlast");
  auto clone = g.Clone();
  EXPECT_EQ(clone->GetItemCount(), 4);
  EXPECT_EQ(clone->GetItem(3), u"last");
}

}  // namespace
}  // namespace qix
