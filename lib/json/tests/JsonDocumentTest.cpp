// The lifetime of a parsed document's values: the document's memory goes as a whole when the last
// reference into it goes, so a value held from outside keeps it (after its document's release and
// after its parent's), values built by hand stay counted one by one, a value put into another
// document keeps its own document, and a document edited over and over does not grow.
//
// Under AddressSanitizer every block of a document is a block of its own, freed with the
// document: a value used after its memory went, or memory that never goes, is reported.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/JsonAlloc.h"
#include "lib/json/tests/JsonTestUtil.h"
#include "testsupport/AllocatedBytes.h"

namespace {
using namespace qmjson;
using jt::J;
using jt::U;
using jt::U8;
using jt::W;

// Bytes the process holds now, the block store's pages with them.
std::size_t HeldBytes() { return qmtest::AllocatedBytes() + pool::ReservedBytes(); }

const char* const kText =
    R"({"system":{"name":"Main UPS","batteries":[{"id":1,"strings":[{"cells":[2.125,2.13,"n/a"]}]},)"
    R"({"id":2,"strings":[]}],"aMemberNameLongerThanSevenUnits":{"x":null,"y":[true,false]}},)"
    R"("limits":{"low":1.8,"high":2.4},"list":[1,2,3]})";

TEST(JsonDocumentTest, ReferencesIntoADocumentCountOnTheWholeDocument) {
  IJsonObject doc = J(kText);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->InDocument());
  EXPECT_EQ(doc->RefCount(), 1);
  IJsonObject cell = doc->GetO(u"system.batteries[0].strings[0].cells[1]");
  IJsonObject limits = doc->GetO(u"limits");
  // The members' links are not counted: two references from outside, two counts.
  EXPECT_EQ(doc->RefCount(), 3);
  EXPECT_EQ(cell->RefCount(), 3);
  limits.reset();
  EXPECT_EQ(cell->RefCount(), 2);
  doc.reset();
  EXPECT_EQ(cell->RefCount(), 1);
  EXPECT_EQ(cell->AsDouble(), 2.13);
  // Copies of slots are counted references; the slots themselves stay links.
  IJsonObject again = J(kText);
  const IJsonObject& slot = (*again->GetA(u"list"))[2];
  IJsonObject copy = slot;
  EXPECT_EQ(again->RefCount(), 2);
  EXPECT_EQ(copy, slot);
  EXPECT_EQ(copy.get(), slot.get());
}

TEST(JsonDocumentTest, ValuesHeldOutliveTheirDocumentAndParent) {
  struct Case {
    const char16_t* parent;  // held while the document goes, then let go of
    const char16_t* path;    // below the parent
    const char* want;
  };
  const Case cases[] = {
      {u"system", u"batteries[0].strings[0].cells", "[2.125,2.13,\"n\\/a\"]"},
      {u"system.batteries", u"[1]", "{\"id\":2,\"strings\":[]}"},
      {u"system", u"name", "\"Main UPS\""},
      {u"system.aMemberNameLongerThanSevenUnits", u"y", "[true,false]"},
      {u"list", u"[0]", "1"},
      {u"limits", u"high", "2.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.path));
    IJsonObject parent, held;
    {
      IJsonObject doc = J(kText);
      parent = doc->GetO(c.parent);
    }
    // The document's release: the parent still reads whole.
    ASSERT_TRUE(parent);
    held = c.path[0] == u'[' ? parent->AsArray()->GetO(std::stoi(U8(c.path).substr(1))) : parent->GetO(c.path);
    parent.reset();
    // The parent's release: the value still reads, and so does what it holds.
    ASSERT_TRUE(held);
    EXPECT_EQ(W(held), c.want);
    EXPECT_EQ(held->RefCount(), 1);
  }
  // Member names and enumeration of a held object after its document went.
  IJsonObject system;
  {
    IJsonObject doc = J(kText);
    system = doc->GetO(u"system");
  }
  std::vector<std::string> names;
  TJsonObjectIter it;
  for (bool more = FirstMember(system, it); more; more = NextMember(it)) names.push_back(U8(it.key));
  CloseMemberWalk(it);
  EXPECT_EQ(names, (std::vector<std::string>{"batteries", "aMemberNameLongerThanSevenUnits", "name"}));
  system->AsObject()->ForEach([](const TJsonMember* e) { EXPECT_EQ(e->Name(), std::u16string(e->NameView())); });
  EXPECT_EQ(W(system->AsObject()->GetNames()), "[\"batteries\",\"aMemberNameLongerThanSevenUnits\",\"name\"]");
}

TEST(JsonDocumentTest, ValuesBuiltByHandStayCountedOneByOne) {
  IJsonObject doc = J(kText);
  IJsonObject mine = TJsonObject::Create(stObject);
  mine->PutI(u"n", 1);
  EXPECT_FALSE(mine->InDocument());
  doc->PutO(u"system.mine", mine);
  doc->GetA(u"list")->Add(mine);
  EXPECT_EQ(mine->RefCount(), 3);  // the table, the array and `mine`
  EXPECT_EQ(doc->RefCount(), 1);
  doc->GetO(u"system")->AsObject()->Delete(u"mine");
  EXPECT_EQ(mine->RefCount(), 2);
  doc.reset();  // the document lets go of what it held of its own
  EXPECT_EQ(mine->RefCount(), 1);
  EXPECT_EQ(W(mine), "{\"n\":1}");

  // A parsed value put into a value built by hand keeps its document.
  IJsonObject holder = TJsonObject::Create(stArray);
  {
    IJsonObject other = J(kText);
    holder->AsArray()->Add(other->GetO(u"limits"));
    holder->AsArray()->Add(other->GetO(u"system.batteries[0].id"));
  }
  EXPECT_EQ(W(holder), "[{\"low\":1.8,\"high\":2.4},1]");
  EXPECT_EQ(holder->AsArray()->GetO(0)->RefCount(), 3);  // the holder's two slots and this one
  holder->AsArray()->Delete(0);
  holder->AsArray()->Clear();
  EXPECT_EQ(holder->AsArray()->Length(), 0);
}

TEST(JsonDocumentTest, AValueMovedBetweenDocumentsKeepsItsOwnDocument) {
  IJsonObject a = J(kText);
  IJsonObject b = J(R"({"b":{"list":[0]},"keep":"b's"})");
  // Taken out of a and put into b, as a member and as an element; a value of b moved within b.
  IJsonObject moved = a->AsObject()->Delete(u"limits");
  b->PutO(u"b.fromA", moved);
  b->GetA(u"b.list")->Add(a->GetO(u"system.batteries"));
  b->GetA(u"b.list")->Insert(0, b->GetO(u"keep"));
  b->AsObject()->Delete(u"keep");
  EXPECT_EQ(a->RefCount(), 4);  // `a`, `moved`, and the two slots of b that hold values of a
  moved.reset();
  a.reset();
  EXPECT_EQ(W(b), "{\"b\":{\"fromA\":{\"low\":1.8,\"high\":2.4},\"list\":[\"b's\",0,[{\"id\":1,\"strings\":"
                  "[{\"cells\":[2.125,2.13,\"n\\/a\"]}]},{\"id\":2,\"strings\":[]}]]}}");
  // Replaced, then taken out again: a's memory goes with the last of its values.
  b->PutO(u"b.fromA", TJsonObject::Create(7));
  IJsonObject batteries = b->GetA(u"b.list")->Delete(2);
  EXPECT_EQ(batteries->RefCount(), 1);
  EXPECT_EQ(W(batteries->AsArray()->GetO(1)), "{\"id\":2,\"strings\":[]}");
  batteries.reset();
  EXPECT_EQ(W(b), "{\"b\":{\"fromA\":7,\"list\":[\"b's\",0]}}");
  // A document's value moved to another place of it outlives the place it came from.
  IJsonObject c = J(kText);
  c->PutO(u"copy", c->GetO(u"system.batteries[0].strings"));
  c->AsObject()->Delete(u"system");
  IJsonObject copy = c->GetO(u"copy");
  c.reset();
  EXPECT_EQ(W(copy), "[{\"cells\":[2.125,2.13,\"n\\/a\"]}]");
}

TEST(JsonDocumentTest, ArraysOfADocumentGrowAsArraysBuiltByHand) {
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::to_string(i) + (i < 39 ? "," : "]");
  const struct {
    std::string text;
    int capacity;
  } cases[] = {{"[]", 32}, {"[1,2,3]", 32}, {forty, 64}};
  for (const auto& c : cases) {
    IJsonObject parsed = J(c.text);
    IJsonObject byHand = parsed->Clone();
    for (IJsonObject* v : {&parsed, &byHand}) {
      TJsonArray& a = *(*v)->AsArray();
      EXPECT_EQ(a.Capacity(), c.capacity) << c.text;
      const int n = a.Length();
      a.Insert(0, TJsonObject::Create(-1));
      a.Add(TJsonObject::Create(u"end"));
      a.PutI(n + 5, 9);
      EXPECT_EQ(a.Length(), n + 6);
      EXPECT_EQ(a.GetI(0), -1);
      EXPECT_EQ(a.GetS(n + 1), u"end");
      EXPECT_FALSE(a.GetO(n + 3));
      EXPECT_EQ(a.Delete(0)->AsInteger(), -1);
      a.Pack(false);
    }
    EXPECT_EQ(W(parsed), W(byHand));
    EXPECT_EQ(parsed->AsArray()->Capacity(), byHand->AsArray()->Capacity());
  }
}

// A document goes when no one holds any of its values, whatever its values hold of each other: a
// value built by hand that holds a value of the document and is put back into it, deeper chains of
// such values, two documents that hold values of each other, a value that holds its own document's
// top value. (A value that reaches itself through values built by hand is a cycle of references,
// which is never freed.) A method value held by the value built by hand tells when that value went
// (its captured pointer is let go of).
TEST(JsonDocumentTest, ADocumentHeldOnlyByWhatItsValuesHoldGoes) {
  using Probe = std::shared_ptr<int>;
  const auto probed = [](const Probe& probe) {
    IJsonObject mine = TJsonObject::Create(stObject);
    mine->AsObject()->PutM(u"probe", [probe](const IJsonObject&, const IJsonObject&, IJsonObject&) {});
    return mine;
  };
  const struct {
    const char* name;
    std::function<void(const IJsonObject& doc, const IJsonObject& other, const IJsonObject& mine)> build;
  } cases[] = {
      {"a member taken and put back as a member",
       [](const IJsonObject& doc, const IJsonObject&, const IJsonObject& mine) {
         mine->AsObject()->PutO(u"taken", doc->GetO(u"limits"));
         doc->PutO(u"system.mine", mine);
       }},
      {"a member taken and put back as an element",
       [](const IJsonObject& doc, const IJsonObject&, const IJsonObject& mine) {
         mine->AsObject()->PutO(u"taken", doc->GetO(u"system"));
         doc->GetA(u"list")->Add(mine);
       }},
      {"the top value put into itself",
       [](const IJsonObject& doc, const IJsonObject&, const IJsonObject& mine) {
         doc->PutO(u"system.top", doc);
         doc->GetA(u"list")->Insert(0, mine);
       }},
      {"through values built by hand in between",
       [](const IJsonObject& doc, const IJsonObject&, const IJsonObject& mine) {
         IJsonObject list = TJsonObject::Create(stArray);
         list->AsArray()->Add(doc->GetO(u"system.batteries[0].strings"));
         mine->AsObject()->PutO(u"list", list);
         IJsonObject outer = TJsonObject::Create(stObject);
         outer->AsObject()->PutO(u"mine", mine);
         doc->AsObject()->PutO(u"outer", outer);
       }},
      {"put back by a merge that keeps references",
       [](const IJsonObject& doc, const IJsonObject&, const IJsonObject& mine) {
         mine->AsObject()->PutO(u"taken", doc->GetO(u"system"));
         IJsonObject patch = TJsonObject::Create(stObject);
         patch->AsObject()->PutO(u"merged", mine);
         doc->Merge(patch, true);
       }},
      {"two documents that hold values of each other",
       [](const IJsonObject& doc, const IJsonObject& other, const IJsonObject& mine) {
         doc->PutO(u"fromOther", other->GetO(u"b"));
         other->PutO(u"b.fromDoc", doc->GetO(u"system.batteries"));
         other->PutO(u"mine", mine);
       }},
      {"a value of the document that the document no longer holds",
       [](const IJsonObject& doc, const IJsonObject&, const IJsonObject& mine) {
         mine->AsObject()->PutO(u"taken", doc->GetO(u"list"));
         doc->GetO(u"system.aMemberNameLongerThanSevenUnits")->PutO(u"mine", mine);
         IJsonObject gone = doc->AsObject()->Delete(u"system");
         gone->AsObject()->PutO(u"again", doc->GetO(u"limits"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int order = 0; order < 3; ++order) {
      const Probe probe = std::make_shared<int>(0);
      {
        IJsonObject doc = J(kText);
        IJsonObject other = J(R"({"b":{"list":[0]},"keep":"b's"})");
        IJsonObject mine = probed(probe);
        c.build(doc, other, mine);
        IJsonObject held = doc->GetO(u"limits.low");
        // Let go in different orders; the last reference may be a value deep in the document.
        if (order == 0) mine.reset(), doc.reset(), other.reset();
        if (order == 1) other.reset(), doc.reset(), mine.reset();
        if (order == 2) doc.reset(), mine.reset(), other.reset();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->AsDouble(), 1.8);
      }
      EXPECT_EQ(probe.use_count(), 1) << "order " << order;
    }
  }
  // Round after round of a larger document, the memory stays that of one.
  std::string text = "{\"cells\":[";
  for (int i = 0; i < 4000; ++i)
    text += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"name\":\"cell " + std::to_string(i) +
            "\",\"limits\":{\"low\":1.8,\"high\":2.4}}";
  text += "]}";
  std::size_t warm = 0;
  for (int round = 0; round < 50; ++round) {
    if (round == 5) warm = HeldBytes();
    IJsonObject doc = J(text);
    IJsonObject mine = TJsonObject::Create(stObject);
    mine->AsObject()->PutO(u"first", doc->GetO(u"cells[0]"));
    doc->GetO(u"cells[1]")->PutO(u"mine", mine);
  }
  EXPECT_LE(HeldBytes(), warm + (512u << 10)) << "warm " << warm;
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a document's blocks are blocks of the C++ allocator: a value reached
// without a reference after its document went is reported, as a value built by hand is.
TEST(JsonDocumentTest, AValueUsedAfterItsDocumentWentIsReported) {
  EXPECT_DEATH(
      {
        TJsonObject* raw;
        {
          IJsonObject doc = J(kText);
          raw = doc->GetO(u"limits").get();
        }
        std::fprintf(stderr, "%d\n", static_cast<int>(raw->DataType()));
      },
      "heap-use-after-free");
}
#endif

// The members of a document's objects mostly repeat a few names: each is kept once, whatever
// object holds it; past the document's first few thousand names they are kept per member.
TEST(JsonDocumentTest, NamesOfADocumentAreKeptOnce) {
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "UTF-16");
    auto J = [utf8](const std::string& text) { return utf8 ? ParseJson(std::string_view(text)) : jt::J(text); };
    IJsonObject doc =
        J(R"([{"id":1,"name":"a","n\u00e4me":0,"a long n\u00e4me":2},{"name":"b","id":2,"n\u00e4me":1,"a long n\u00e4me":3}])");
    auto entry = [&](int i, const char16_t* name) {
      return doc->AsArray()->GetO(i)->AsObject()->SearchEntry(name, stEQual);
    };
    EXPECT_EQ(entry(0, u"id")->NameView().data(), entry(1, u"id")->NameView().data());
    EXPECT_EQ(entry(0, u"name")->NameView().data(), entry(1, u"name")->NameView().data());
    // Escaped: a copy of its own each time.
    EXPECT_EQ(entry(1, u"n\u00e4me")->Name(), u"n\u00e4me");
    EXPECT_NE(entry(0, u"a long n\u00e4me")->NameView().data(), entry(1, u"a long n\u00e4me")->NameView().data());
    EXPECT_EQ(doc->AsArray()->GetO(1)->AsObject()->GetI(u"a long n\u00e4me"), 3);
    EXPECT_EQ(W(doc->AsArray()->GetO(0)), "{\"a long n\\u00e4me\":2,\"id\":1,\"n\\u00e4me\":0,\"name\":\"a\"}");

    std::string text = "[";
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 6000; ++i)
        text += std::string(round || i ? "," : "") + "{\"name" + std::to_string(i) + "\":" + std::to_string(round * 6000 + i) + "}";
    text += "]";
    IJsonObject many = J(text);
    ASSERT_TRUE(many);
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 6000; i += 7) {
        const IJsonObject o = many->AsArray()->GetO(round * 6000 + i);
        const std::u16string name = u"name" + U(std::to_string(i));
        ASSERT_EQ(o->AsObject()->GetI(name), round * 6000 + i) << i;
        ASSERT_EQ(o->AsObject()->GetNames()->AsArray()->GetS(0), name);
      }
  }
}

#if QM_JSON_POOL
// A parsed object's member takes 16 bytes of its document beside its value (24): its name and its
// value's link in the object's array, the name kept once for the document. Two documents that
// differ only in eight more members per object differ by that much per member, within the pages
// the document takes its memory in.
TEST(JsonDocumentTest, AParsedObjectsMembersTakeSixteenBytesEach) {
  constexpr int kObjects = 8000;
  auto text = [](int members) {
    std::string t = "[";
    for (int i = 0; i < kObjects; ++i) {
      t += i ? ",{" : "{";
      for (int m = 0; m < members; ++m) t += std::string(m ? "," : "") + "\"member " + std::to_string(m) + "\":" + std::to_string(m);
      t += "}";
    }
    return t + "]";
  };
  const IJsonObject one = ParseJson(std::string_view(text(1)));
  const IJsonObject nine = ParseJson(std::string_view(text(9)));
  ASSERT_TRUE(one && nine);
  const auto bytes = [](const IJsonObject& v) { return static_cast<double>(detail::TJsonDocument::Of(v.get())->Bytes()); };
  const double perMember = (bytes(nine) - bytes(one)) / (8.0 * kObjects);
  EXPECT_NEAR(perMember, 16 + 24, 2) << bytes(one) << " and " << bytes(nine) << " bytes";
}
#endif

// A document that lives long and is edited over and over: values replaced, members added and
// taken away, elements inserted and deleted, texts grown, values of its own and of another
// document put in. What the edits take is given back when a later edit undoes them.
TEST(JsonDocumentTest, ALongLivedDocumentEditedOverAndOverStaysFlat) {
  std::string text = "{\"cells\":[";
  for (int i = 0; i < 200; ++i)
    text += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"name\":\"cell " + std::to_string(i) +
            "\",\"limits\":{\"low\":1.8,\"high\":2.4},\"list\":[1,2,3]}";
  text += "],\"state\":\"normal\"}";
  IJsonObject doc = J(text);
  IJsonObject other = J(R"({"x":[1,2,3],"y":"text of another document"})");
  TJsonArray& cells = *doc->GetA(u"cells");
  std::mt19937 rng(127);
  auto edit = [&](int i) {
    TJsonTableString& cell = *cells.GetO(static_cast<int>(rng() % 200))->AsObject();
    TJsonTableString& another = *cells.GetO(static_cast<int>(rng() % 200))->AsObject();
    switch (i % 9) {
      case 0: cell.PutI(u"id", i); break;
      case 1: cell.PutS(u"extra member " + U(std::to_string(i % 7)), u"x"); break;
      case 2: cell.Delete(u"extra member " + U(std::to_string(i % 7))); break;
      case 3: cell.PutO(u"limits", another.GetO(u"limits")); break;
      case 4: cell.PutO(u"other", i % 2 ? other->GetO(u"x") : other->GetO(u"y")); break;
      case 5: {
        TJsonArray& list = *cell.GetO(u"list")->AsArray();
        list.Insert(0, TJsonObject::Create(i));
        list.Add(another.GetO(u"name"));
        list.Delete(list.Length() - 1);
        list.Delete(0);
        break;
      }
      case 6: cell.GetO(u"name")->Merge(TJsonObject::Create(std::u16string(40 + i % 50, u'n'))); break;
      case 7: {
        IJsonObject limits = cell.Delete(u"limits");
        if (limits) limits->AsObject()->PutD(u"high", 2.5);
        cell.PutO(u"limits", limits ? limits : TJsonObject::Create(stObject));
        break;
      }
      default:
        doc->AsObject()->PutO(u"state", i % 2 ? TJsonObject::Create(u"alarmed") : another.GetO(u"name"));
        break;
    }
  };
  int i = 0;
  for (; i < 20000; ++i) edit(i);
  const std::size_t warm = HeldBytes();
  for (; i < 100000; ++i) edit(i);
  const std::size_t after = HeldBytes();
  EXPECT_LE(after, warm + warm / 10 + (256u << 10)) << "warm " << warm << ", after " << after;
  // Still a sound document.
  IJsonObject reread = J(U8(doc->AsJSon()));
  ASSERT_TRUE(reread);
  EXPECT_EQ(W(reread), W(doc));
}

}  // namespace
