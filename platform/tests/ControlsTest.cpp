#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Controls.h"
#include "platform/StdCtrls.h"

using namespace plat;

TEST(Controls, ChangesAreAnnouncedOnlyWhenSomethingChanged) {
  TPanelBase panel;
  int changes = 0;
  panel.SetOnChanged([&](TControlBase&) { ++changes; });
  panel.SetColor(clRed);
  panel.SetColor(clRed);
  panel.SetCaption("Cell 1");
  panel.SetVisible(true);  // already visible
  EXPECT_EQ(changes, 2);
}

// A caption's notice says so; merged with another drawn change the merge no longer does, or a view
// would leave a new font or colour unshown.
TEST(Controls, ACaptionNoticeSaysSoUntilMergedWithAnotherDrawnChange) {
  TPanelBase panel;
  struct Last final : IControlObserver {
    void ControlChanged(TControlBase&, unsigned what) override { last = what; }
    void ControlDestroying(TControlBase&) override {}
    unsigned last = 0;
  } seen;
  panel.AddObserver(&seen);
  panel.SetCaption("Cell 1");
  EXPECT_EQ(seen.last, chAppearance | chCaption);
  panel.SetColor(clRed);
  EXPECT_EQ(seen.last, unsigned{chAppearance});
  panel.RemoveObserver(&seen);

  constexpr unsigned caption = chAppearance | chCaption;
  struct Case {
    unsigned held, now, merged;
  };
  for (const Case c : {Case{caption, caption, caption}, Case{caption, chBounds, caption | chBounds},
                       Case{chBounds, caption, caption | chBounds}, Case{caption, chAppearance, chAppearance},
                       Case{chAppearance, caption, chAppearance},
                       Case{chAppearance | chState, chBounds, chAppearance | chState | chBounds}}) {
    EXPECT_EQ(MergeChanges(c.held, c.now), c.merged) << c.held << " + " << c.now;
  }
}

TEST(Controls, SheetsLeaveTheirPageControlWhenFreed) {
  TPageControlBase pc;
  auto a = std::make_unique<TTabSheetBase>();
  auto b = std::make_unique<TTabSheetBase>();
  a->SetPageControl(&pc);
  b->SetPageControl(&pc);
  pc.SetActivePage(a.get());
  EXPECT_EQ(b->PageIndex(), 1);
  a.reset();
  EXPECT_EQ(pc.PageCount(), 1);
  EXPECT_EQ(pc.ActivePage(), b.get());
  EXPECT_EQ(b->PageIndex(), 0);
  EXPECT_EQ(pc.Page(5), nullptr);
}

TEST(Controls, TextWidthsThroughTheInstalledHookOrTheEstimate) {
  TFont normal;
  TFont bold = normal;
  bold.Bold = true;
  // Without a hook: wider for longer texts and in bold, characters counted, not bytes.
  EXPECT_EQ(TextWidth("", normal), 0);
  EXPECT_LT(TextWidth("String: 1", normal), TextWidth("String: 12", normal));
  EXPECT_LT(TextWidth("String: 1", normal), TextWidth("String: 1", bold));
  EXPECT_EQ(TextWidth("\xC3\xA9t\xC3\xA9", normal), TextWidth("ete", normal));
  {
    TScopedTextWidthHook hook([](std::string_view text, const TFont& font) {
      return static_cast<int>(text.size()) * (font.Bold ? 3 : 2);
    });
    EXPECT_EQ(TextWidth("abcd", bold), 12);
    TScopedTextWidthHook inner({});  // an empty function: the estimate again
    EXPECT_EQ(TextWidth("abcd", bold), TextWidth("abcd", TFont{"Tahoma", 8, true}));
  }
  EXPECT_NE(TextWidth("abcd", bold), 12);  // the previous (none) is back
}

// The edit part of a combo box shows the selected item: rewriting that item's text (as a language
// switch does) changes the shown text; a text typed by the operator that is no item stays.
TEST(Controls, ComboTextFollowsTheSelectedItemsText) {
  struct Case {
    const char* name;
    int select;             // item selected before the rewrite, -1: a typed text
    bool wholeList;         // the list assigned anew instead of one item rewritten
    const char* expected;
  };
  const Case cases[] = {
      {"selected item rewritten", 1, false, "Ampere"},
      {"list assigned anew", 1, true, "Ampere"},
      {"another item rewritten", 0, false, "Volts"},
      {"typed text", -1, false, "typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TComboBox box(nullptr);
    for (const char* item : {"Volts", "Amps", "Ohms"}) box.Items().Add(item);
    if (c.select >= 0)
      box.SetItemIndex(c.select);
    else
      box.SetText("typed");
    if (c.wholeList) {
      TStringList list;
      for (const char* item : {"Volt", "Ampere", "Ohm"}) list.Add(item);
      box.SetItemsList(&list);
    } else {
      box.Items().Put(1, "Ampere");
    }
    EXPECT_EQ(box.Text(), c.expected);
    EXPECT_EQ(box.ItemIndex(), c.select);
  }
}

// A control keeps its first views in place and the rest on the heap: crossing that line either way
// (a view joining or leaving) loses none, repeats none and keeps their order, and the control's end
// reaches each of them.
TEST(Controls, ObserversAcrossTheirOwnPlaceAndTheHeap) {
  struct Log final : IControlObserver {
    std::vector<int>* seen;
    int id;
    Log(std::vector<int>* s, int i) : seen(s), id(i) {}
    void ControlChanged(TControlBase&, unsigned) override { seen->push_back(id); }
    void ControlDestroying(TControlBase&) override { seen->push_back(-id); }
  };
  struct Case {
    int count;   // observers added, 1..count in order
    int remove;  // the one that leaves, 0: none
  };
  const Case cases[] = {{1, 0}, {1, 1}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {4, 2}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " observers, " << c.remove << " leaves");
    std::vector<int> seen;
    std::vector<std::unique_ptr<Log>> logs;
    auto panel = std::make_unique<TPanelBase>();
    for (int i = 1; i <= c.count; ++i) {
      logs.push_back(std::make_unique<Log>(&seen, i));
      panel->AddObserver(logs.back().get());
    }
    if (c.remove) panel->RemoveObserver(logs[static_cast<size_t>(c.remove - 1)].get());
    // One that joins again after leaving comes last.
    if (c.remove) panel->AddObserver(logs[static_cast<size_t>(c.remove - 1)].get());
    panel->SetCaption("x");
    std::vector<int> expected;
    for (int i = 1; i <= c.count; ++i)
      if (i != c.remove) expected.push_back(i);
    if (c.remove) expected.push_back(c.remove);
    EXPECT_EQ(seen, expected);
    seen.clear();
    panel.reset();
    for (int& id : expected) id = -id;
    EXPECT_EQ(seen, expected);
  }
}

// Observers that join or leave while a change notice is delivered: the notice reaches those
// registered at its start that are still registered, once each; one that joins waits for the next.
TEST(Controls, ObserversJoiningOrLeavingDuringANotice) {
  struct Recorder final : IControlObserver {
    std::function<void()> onChange;
    int changes = 0;
    void ControlChanged(TControlBase&, unsigned) override {
      ++changes;
      if (onChange) onChange();
    }
    void ControlDestroying(TControlBase&) override {}
  };
  Recorder first, second, third, late;
  TPanelBase panel;
  for (Recorder* r : {&first, &second, &third}) panel.AddObserver(r);
  first.onChange = [&] {
    panel.RemoveObserver(&second);
    panel.AddObserver(&late);
  };
  third.onChange = [&] { panel.RemoveObserver(&third); };
  panel.SetCaption("one");
  EXPECT_EQ(first.changes, 1);
  EXPECT_EQ(second.changes, 0);
  EXPECT_EQ(third.changes, 1);
  EXPECT_EQ(late.changes, 0);

  // Nested: a change made from inside a notice is delivered whole before the outer one goes on.
  first.onChange = [&, nested = true]() mutable {
    if (std::exchange(nested, false)) panel.SetColor(clRed);
  };
  panel.SetCaption("two");
  EXPECT_EQ(first.changes, 3);
  EXPECT_EQ(late.changes, 2);
  EXPECT_EQ(third.changes, 1);
}
