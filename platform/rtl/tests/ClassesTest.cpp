/*
 * Exercises the containers and components through their public methods, with small subclasses as
 * probes that count live instances, count change notifications or record what a component is told.
 * Ownership shows in the live count once a list or collection has gone out of scope. That count is
 * static and shared by the tests, so an object left over in one would upset the numbers in
 * another. Within a test the later expectations build on the state the earlier calls left.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/rtl/Classes.h"
#include "platform/typeinfo/Describe.h"

namespace rtltest {

// Counts live instances, so that ownership mistakes show as a wrong count.
class TTracked : public plat::TCollectionItem {
 public:
  static inline int alive = 0;
  TTracked() { ++alive; }
  ~TTracked() override { --alive; }
  int32_t Value = 0;
};
BOOST_DESCRIBE_STRUCT(TTracked, (plat::TCollectionItem), (Value))
QM_TYPEINFO_CLASS(TTracked, "uRtlTest")

class TNotifying : public plat::TCollection {
 public:
  using TCollection::TCollection;
  int changes = 0;

 protected:
  void Changed() override { ++changes; }
};

}  // namespace rtltest

namespace {
using namespace plat;
using rtltest::TTracked;

TEST(RtlClassesTest, ClassesAreRegisteredWithTheirBases) {
  struct Case {
    const char* name;
    const char* parent;
    // Whether the class info carries a Create function. TStrings has pure virtual methods, so no
    // instance of it can be made.
    bool creatable;
  } cases[] = {{"TPersistent", "TObject", true},      {"TCollectionItem", "TPersistent", true},
               {"TCollection", "TPersistent", true},   {"TStrings", "TPersistent", false},
               {"TStringList", "TStrings", true},      {"TList", "TObject", true},
               {"TObjectList", "TList", true}};
  for (const Case& c : cases) {
    const TClassInfo* ci = FindQualifiedClass(std::string("Classes.") + c.name);
    ASSERT_NE(ci, nullptr) << c.name;
    ASSERT_NE(ci->Parent, nullptr) << c.name;
    EXPECT_EQ(ci->Parent->ClassName, c.parent) << c.name;
    EXPECT_EQ(ci->Create != nullptr, c.creatable) << c.name;
  }
  std::unique_ptr<TObject> list(FindClass("TStringList")->Create());
  EXPECT_EQ(list->ClassType(), ClassInfoFor<TStringList>());
}

TEST(RtlClassesTest, CollectionOwnsItemsOfItsClass) {
  {
    rtltest::TNotifying coll(ClassInfoFor<TTracked>());
    auto* a = static_cast<TTracked*>(coll.Add());
    auto* b = static_cast<TTracked*>(coll.Add());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(TTracked::alive, 2);
    EXPECT_EQ(b->Index(), 1);
    EXPECT_EQ(b->ID(), 1);
    EXPECT_EQ(b->Collection(), &coll);
    EXPECT_EQ(coll.changes, 2);

    delete a;  // an item freed elsewhere leaves its collection
    EXPECT_EQ(coll.Count(), 1);
    EXPECT_EQ(b->Index(), 0);

    coll.BeginUpdate();
    coll.Add();
    coll.Add();
    // Frees b, which is now at index 0. The two items just added got IDs 2 and 3, so the one at
    // index 1 afterwards has ID 3.
    coll.Delete(0);
    // Read after the edits, so the check below measures what closing the bracket adds by itself.
    int before = coll.changes;
    coll.EndUpdate();
    EXPECT_EQ(coll.changes, before + 1);  // one notification for the bracket
    EXPECT_EQ(coll.Count(), 2);
    EXPECT_EQ(static_cast<TTracked*>(coll.Items(1))->ID(), 3);  // IDs are never reused
    EXPECT_EQ(coll.Items(2), nullptr);
    coll.Delete(7);  // outside: nothing
  }
  EXPECT_EQ(TTracked::alive, 0);

  // An item class that is not an item class gives no items.
  TCollection wrong(ClassInfoFor<TStringList>());
  EXPECT_EQ(wrong.Add(), nullptr);
  EXPECT_EQ(wrong.Count(), 0);
}

TEST(RtlClassesTest, StringListTextAndLookups) {
  TStringList list;
  TPersistent tag;
  list.Add("Alpha");
  list.AddObject("beta", &tag);
  EXPECT_EQ(list.IndexOf("BETA"), 1);
  // The flag is read at each lookup, not when a text is added, so the same search now fails.
  list.CaseSensitive = true;
  EXPECT_EQ(list.IndexOf("BETA"), -1);
  EXPECT_EQ(list.IndexOfObject(&tag), 1);
  EXPECT_EQ(list.Text(), "Alpha\r\nbeta\r\n");
  list.InsertObject(0, "first", nullptr);
  EXPECT_EQ(list.Get(0), "first");
  EXPECT_EQ(list.Get(9), "");
  EXPECT_EQ(list.GetObject(9), nullptr);

  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {{"", {}},
               {"a", {"a"}},
               {"a\r\nb\r\n", {"a", "b"}},
               {"a\nb\rc", {"a", "b", "c"}},
               {"\r\n", {""}},
               {"a\r\n\r\nb", {"a", "", "b"}},
               {"a\n\n", {"a", ""}}};
  // SetText replaces the earlier content, so one list serves every case. CR LF counts as one line
  // end: "\r\n" gives one empty line, not two, and "a\n\n" gives "a" and one empty line because
  // the final line end opens no further line.
  for (const Case& c : cases) {
    list.SetText(c.text);
    std::vector<std::string> got;
    for (int32_t i = 0; i < list.Count(); ++i) got.push_back(list.Get(i));
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST(RtlClassesTest, ObjectListOwnsUnlessToldOtherwise) {
  {
    TObjectList owning;
    owning.Add(new TTracked);
    owning.Add(new TTracked);
    auto* kept = new TTracked;
    owning.Add(kept);
    EXPECT_EQ(owning.Extract(kept), kept);  // extracted: the caller owns it again
    owning.Delete(0);
    // Three were made: Delete(0) freed the first, the second is still in the list and kept is
    // outside it, which leaves 2. Deleting kept and closing the scope bring the count to 0.
    EXPECT_EQ(TTracked::alive, 2);
    delete kept;
  }
  EXPECT_EQ(TTracked::alive, 0);

  // These live on the stack, so a list that freed them would destroy them twice.
  TTracked a, b;
  {
    TObjectList borrowing(false);
    borrowing.Add(&a);
    borrowing.Insert(0, &b);
    EXPECT_EQ(borrowing.IndexOf(&a), 1);
    EXPECT_EQ(borrowing.Remove(&b), 0);
    EXPECT_EQ(borrowing.Remove(&b), -1);
    TList plain;
    plain.Add(&a);
    plain.Clear();
    EXPECT_EQ(plain.Count(), 0);
  }
  EXPECT_EQ(TTracked::alive, 2);  // a and b still live
}

}  // namespace

namespace {

class TWatcher : public plat::TComponent {
 public:
  using TComponent::TComponent;
  std::vector<std::string> seen;
  int loaded = 0;

 protected:
  void Loaded() override { ++loaded; }
  void Notification(plat::TComponent* c, plat::TOperation op) override {
    seen.push_back((op == plat::opInsert ? "+" : "-") + c->Name());
  }
};

TEST(Component, OwnershipNotificationAndLoading) {
  auto* form = new TWatcher(nullptr);
  form->SetName("Form1");
  auto* a = new TWatcher(form);
  a->SetName("A");
  auto* b = new TWatcher(form);
  b->SetName("B");
  EXPECT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(form->FindComponent("b"), b);
  // b joins the form inside its constructor, before SetName runs, so a records it without a name.
  EXPECT_EQ(a->seen.size(), 1u) << "an owned component hears of a later newcomer";

  TWatcher outside(nullptr);
  outside.SetName("Out");
  outside.FreeNotification(a);
  form->BeginLoading();
  EXPECT_TRUE(a->HasState(plat::csLoading));
  form->EndLoading();
  EXPECT_FALSE(b->HasState(plat::csLoading));
  EXPECT_EQ(form->loaded + a->loaded + b->loaded, 3);

  // The form drops a from its list as a dies, so deleting the form later does not free it a second
  // time.
  delete a;
  EXPECT_EQ(form->ComponentCount(), 1);
  EXPECT_EQ(outside.seen.back(), "-A") << "a free notification reaches the component that asked";
  form->SetDesigning(true);
  EXPECT_TRUE(b->HasState(plat::csDesigning));
  delete form;  // frees b
  // Reads the name through the reflected property instead of Name(). outside has no owner, so it
  // outlives the form.
  EXPECT_EQ(plat::FindClass("TComponent")->FindProp("Name")->Get<std::string>(static_cast<plat::TObject*>(&outside)),
            "Out");
}

}  // namespace
