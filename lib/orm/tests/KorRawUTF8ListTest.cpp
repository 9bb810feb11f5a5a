/*
 * Checks the string list and its hashed descendant: text import and export, Name=Value access,
 * attached objects, capacity and change events. The list keeps its texts in an array that may be
 * longer than its count, so expectations about content go through a helper that copies only the
 * used part. Change events are counted by a small handler, with BeginUpdate and EndUpdate holding
 * them back and merging them. The hashed list must give the same indexes as a plain search after
 * each kind of change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/orm/KorRawUTF8List.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {
std::vector<std::string> Texts(const TRawUTF8List& l) {
  return std::vector<std::string>(l.ListPtr().begin(), l.ListPtr().begin() + l.Count());
}
}  // namespace

TEST(KorRawUTF8List, TextImportAndExport) {
  struct {
    const char* text;
    const char* delimiter;
    std::vector<std::string> items;
  } cases[] = {{"one\r\ntwo\r\n", "\r\n", {"one", "two"}},
               {"", "\r\n", {""}},
               {"a, b, ", ", ", {"a", "b"}},
               {"a,,b", ",", {"a", "", "b"}},
               {"no delimiter", ";", {"no delimiter"}},
               {"x", "", {}},
               {"a\r\nb", "\r\n", {"a", "b"}}};
  // The old item must vanish in each case. A trailing delimiter adds no empty item, yet an empty
  // text gives one empty item, and an empty delimiter gives none.
  for (auto& c : cases) {
    TRawUTF8List l;
    l.Add("old");
    l.SetText(c.text, c.delimiter);
    EXPECT_EQ(Texts(l), c.items) << c.text;
  }
  TRawUTF8List l;
  l.Add("a");
  l.Add("b");
  EXPECT_EQ(l.GetText(", "), "a, b");
  EXPECT_EQ(l.Text(), "a\r\nb");
  EXPECT_EQ(TRawUTF8List().GetText(), "");

  qmtest::TempDir dir;
  // The file starts with a UTF-8 byte order mark, which must not become part of the first name.
  qmtest::WriteFile(dir / "bom.txt", "\xEF\xBB\xBFName=Value\r\nother");
  TRawUTF8List f;
  f.LoadFromFile((dir / "bom.txt").string());
  EXPECT_EQ(Texts(f), (std::vector<std::string>{"Name=Value", "other"}));
  f.LoadFromFile((dir / "missing.txt").string());
  EXPECT_EQ(f.Count(), 2) << "an unreadable file leaves the list";
}

TEST(KorRawUTF8List, NamesValuesAndObjects) {
  TRawUTF8List l;
  l.Add("Name=Value");
  l.Add("other");
  EXPECT_EQ(l.IndexOfName("NAME"), 0);
  // The name must match up to the "=", so a mere beginning is not found.
  EXPECT_EQ(l.IndexOfName("Nam"), -1);
  EXPECT_EQ(l.GetName(0), "Name");
  EXPECT_EQ(l.GetValueAt(0), "Value");
  EXPECT_EQ(l.GetName(1), "");
  EXPECT_EQ(l.GetValueAt(1), "");
  EXPECT_EQ(l.GetValueAt(5), "");
  EXPECT_EQ(l.GetValue("name"), "Value");

  int changes = 0;
  l.SetOnChange([&](plat::TObject* sender) {
    EXPECT_EQ(sender, &l);
    ++changes;
  });
  l.SetValue("x", "1");
  EXPECT_EQ(l.Get(2), "x=1");
  // The whole line is replaced, so the name takes its new spelling while the count stays 3.
  l.SetValue("X", "2");
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Get(2), "X=2");
  EXPECT_EQ(changes, 2);
  RawUTF8 value = "unchanged";
  EXPECT_FALSE(l.UpdateValue("missing", value, true));
  EXPECT_EQ(value, "unchanged");
  // The last argument asks for the line to be deleted once its value is read. When the name is
  // missing, as above, the variable is left alone.
  EXPECT_TRUE(l.UpdateValue("x", value, true));
  EXPECT_EQ(value, "2");
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.DeleteFromName("name"), 0);
  EXPECT_EQ(l.DeleteFromName("name"), -1);
  EXPECT_EQ(Texts(l), (std::vector<std::string>{"other"}));

  // Objects: the array appears with the first object; the list never owns them.
  TRawUTF8List o;
  o.Add("a");
  EXPECT_TRUE(o.ObjectPtr().empty());
  plat::TObject marker;
  EXPECT_EQ(o.AddObject("b", &marker), 1);
  // Both arrays have the same length, so one index serves text and object.
  EXPECT_EQ(o.ObjectPtr().size(), o.ListPtr().size());
  EXPECT_EQ(o.GetObject(0), nullptr);
  EXPECT_EQ(o.GetObject(1), &marker);
  EXPECT_EQ(o.IndexOfObject(&marker), 1);
  o.PutObject(0, &marker);
  // Both entries now hold the marker, and the first one is reported.
  EXPECT_EQ(o.IndexOfObject(&marker), 0);
  TRawUTF8List copy;
  copy.AddRawUTF8List(&o);
  copy.AddRawUTF8List(nullptr);
  EXPECT_EQ(copy.GetObject(1), &marker);
  EXPECT_EQ(Texts(copy), (std::vector<std::string>{"a", "b"}));
  o.Clear();
  EXPECT_EQ(o.Count(), 0);
  EXPECT_EQ(o.Capacity(), 0);
}

TEST(KorRawUTF8List, DeleteCapacityAndGrowth) {
  TRawUTF8List l;
  for (const char* s : {"a", "b", "c"}) l.Add(s);
  EXPECT_EQ(l.Capacity(), 256);
  // Indexes outside the list are ignored.
  l.Delete(-1);
  l.Delete(3);
  EXPECT_EQ(l.Count(), 3);
  l.Delete(0);
  EXPECT_EQ(Texts(l), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(l.ListPtr()[2], "") << "the vacated slot is empty";
  l.Add("d");
  EXPECT_EQ(Texts(l), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(l.IndexOf("d"), 2);
  EXPECT_EQ(l.IndexOf("D"), -1);
  l.Put(9, "ignored");
  EXPECT_EQ(l.Get(9), "");

  int changes = 0;
  l.SetOnChange([&](plat::TObject*) { ++changes; });
  // A smaller capacity cuts the count but keeps the storage.
  l.SetCapacity(2);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.Capacity(), 256) << "never shrinks";
  l.SetCapacity(600);
  EXPECT_EQ(l.Capacity(), 600);
  l.SetCapacity(0);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(changes, 0) << "capacity changes fire nothing";
  // 600 items end at 768, three steps of 256. The storage of 600 was therefore released by
  // SetCapacity(0), or it would have been enough.
  for (int i = 0; i < 600; ++i) l.Add(std::to_string(i));
  EXPECT_EQ(l.Capacity(), 768);
  EXPECT_EQ(l.Get(599), "599");
}

TEST(KorRawUTF8List, SuspendedChangeEvents) {
  TRawUTF8List l;
  int changes = 0;
  l.SetOnChange([&](plat::TObject*) { ++changes; });
  // The calls nest, and only the EndUpdate that closes the outer one fires the event.
  l.BeginUpdate();
  l.BeginUpdate();
  l.Add("a");
  l.Add("b");
  l.EndUpdate();
  l.Add("c");
  EXPECT_EQ(changes, 0);
  l.EndUpdate();
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(l.OnChange());
  l.Add("d");
  EXPECT_EQ(changes, 2) << "the event is back";
  l.BeginUpdate();
  l.EndUpdate();
  EXPECT_EQ(changes, 2) << "nothing changed, nothing fired";
  // An EndUpdate without its BeginUpdate must not upset the nesting, so the next change still
  // fires once.
  l.EndUpdate();
  l.SetText("x\r\ny");
  EXPECT_EQ(changes, 3) << "one event for the whole text";
}

TEST(KorRawUTF8ListHashed, LookupsFollowChanges) {
  TRawUTF8ListHashed h;
  h.Add("abc");
  h.Add("Other");
  EXPECT_EQ(h.IndexOf("abc"), 0);
  EXPECT_EQ(h.IndexOf("ABC"), -1);
  h.SetCaseInsensitive(true);
  EXPECT_EQ(h.IndexOf("ABC"), 0);
  EXPECT_EQ(h.IndexOf("other"), 1);
  // Deleting moves later items down, so the lookup must give "Other" its new index 0.
  h.Delete(0);
  EXPECT_EQ(h.IndexOf("ABC"), -1);
  EXPECT_EQ(h.IndexOf("OTHER"), 0);
  h.Put(0, "renamed");
  EXPECT_EQ(h.IndexOf("other"), -1);
  EXPECT_EQ(h.IndexOf("RENAMED"), 0);
  for (int i = 0; i < 2000; ++i) h.Add("item" + std::to_string(i));
  EXPECT_EQ(h.IndexOf("ITEM1999"), 2000);
  h.SetCapacity(10);
  EXPECT_EQ(h.IndexOf("item1999"), -1) << "beyond the lowered count";
  // Ten items were left, so "dup" lands at 10 and "DUP" at 11; without regard to case both match.
  h.Add("dup");
  h.Add("DUP");
  EXPECT_EQ(h.IndexOf("dup"), 10) << "the first of equal texts";
}
