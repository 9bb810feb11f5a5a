// The battery and string page controls: status icons, the boxes of a tab's content, battery and
// string tabs with the disconnect blink on manual timers, the rotation of rows of battery tabs, and
// the page control's settings that BuildBatteriesFromGrid hands to each battery.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/tests/ControlTestSupport.h"
#include "core/base/UiServices.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "platform/Clock.h"
#include "platform/Menus.h"
#include "platform/Timers.h"
#include "ui/StatusImages.h"
#include "ui/tests/UiTestSupport.h"

using plat::TRecordingCanvas;
using plat::TRect;

namespace {

// Canvas ops of one kind, in order.
std::vector<TRecordingCanvas::TOp> Ops(const TRecordingCanvas& c, TRecordingCanvas::TKind kind) {
  std::vector<TRecordingCanvas::TOp> out;
  for (const auto* op : c.OfKind(kind)) out.push_back(*op);
  return out;
}

class StatusIconTest : public ::testing::Test {
 protected:
  TQMSystemPageControl pc{nullptr};
  std::unique_ptr<plat::TImageList> images{uiimages::CreateBatteryStatusImages(nullptr)};
};

TEST_F(StatusIconTest, ImageFollowsStatusRechargeAndImageCount) {
  struct Case {
    TAlarmState status;
    TChargeState recharge;
    int images;  // -1: no image list
    std::string expected;
  };
  const Case cases[] = {
      {asNoAlarm, csInactive, 5, uiimages::kStatusGreen},
      {asAlarmed, csDetected, 5, uiimages::kStatusRed},
      {asNoAlarm, csQualified, 5, uiimages::kStatusGreenBolt},
      {asAlarmed, csQualified, 5, uiimages::kStatusRedBolt},
      {asDisabled, csQualified, 5, uiimages::kStatusGrey},  // disabled whatever the recharge
      {asNoData, csInactive, 5, uiimages::kStatusGreenBolt},  // ordinal 3: image 3
      {asAlarmed, csQualified, 4, ""},                       // index 4 outside four images
      {asNoData, csInactive, 3, ""},
      {asNoAlarm, csInactive, -1, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<plat::TImageList> list;
    if (c.images >= 0) {
      list = std::make_unique<plat::TImageList>();
      for (int i = 0; i < c.images; ++i) list->Add(images->Image(i));
    }
    pc.SetImages(list.get());
    plat::TIcon icon;
    pc.GetStatusIcon(icon, c.status, c.recharge);
    EXPECT_EQ(icon.Image, c.expected) << int(c.status) << " " << int(c.recharge) << " " << c.images;
  }
}

TEST(CaptionSuffix, PartAfterTheNameLessOneSeparator) {
  struct Case {
    std::string caption, name, suffix;
  };
  const Case cases[] = {
      {"String: 1: 26.5 V", "String: 1", " 26.5 V"},
      {"String: 1", "String: 1", ""},        // no value: the name alone
      {"Other: 26.5 V", "String: 1", ""},    // the name is not in it
      {"String: 1:", "String: 1", ""},       // nothing after the separator
      {"xString: 1-2", "String: 1", "2"},    // after the first occurrence
      {"String: 1: 1: 2 V", "String: 1", " 1: 2 V"},
  };
  for (const Case& c : cases) EXPECT_EQ(TQMPageControl::GetCaptionSuffix(c.caption, c.name), c.suffix) << c.caption;
}

// DrawTabContent with 7 pixels a character (8 bold), a tab at x 100.
class TabContentTest : public ::testing::Test {
 protected:
  TabContentTest() { pc.SetTabWidth(50); }
  uitest::FixedWidths widths;
  TQMSystemPageControl pc{nullptr};
  TRecordingCanvas canvas;
  const plat::TIcon status{"status-green"};
};

TEST_F(TabContentTest, BoxesOfAnInactiveTabAndTheWidthTheyNeed) {
  pc.SetColor(plat::clSilver);
  pc.DrawTabContent(canvas, nullptr, false, "12.0 A", "Bat", status, TRect{100, 10, 150, 32});
  auto fills = Ops(canvas, TRecordingCanvas::okFill);
  ASSERT_EQ(fills.size(), 1u);  // no custom style: the tab is filled with the control's colour
  EXPECT_EQ(fills[0].Rect, (TRect{100, 10, 150, 32}));
  EXPECT_EQ(fills[0].Color, plat::clSilver);
  auto icons = Ops(canvas, TRecordingCanvas::okIcon);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].Rect.Left, 105);
  EXPECT_EQ(icons[0].Rect.Top, 12);  // 5 down, 3 up on an inactive tab
  auto texts = Ops(canvas, TRecordingCanvas::okText);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text, "Bat");
  EXPECT_EQ(texts[0].Rect, (TRect{123, 13, 144, 33}));  // after the 18 of the icon, 1 down
  EXPECT_EQ(texts[0].Flags, plat::DT_VCENTER);
  EXPECT_FALSE(texts[0].Font.Bold);
  EXPECT_EQ(texts[0].Brush, plat::bsClear);
  EXPECT_EQ(texts[1].Text, "12.0 A");
  EXPECT_EQ(texts[1].Rect, (TRect{159, 12, 209, 32}));  // 15 after the caption, 8 wider, 1 up
  EXPECT_EQ(texts[1].Flags, plat::DT_RIGHT | plat::DT_VCENTER);
  EXPECT_EQ(pc.TabWidth(), 116);  // widened at once to the content
  // The canvas gets its styles back.
  EXPECT_EQ(canvas.Brush.Style, plat::bsSolid);
  EXPECT_FALSE(canvas.Font.Bold);
}

TEST_F(TabContentTest, ActiveTabIsBoldAndMovedUp) {
  pc.DrawTabContent(canvas, nullptr, true, "12.0 A", "Bat", status, TRect{98, 8, 152, 32});
  auto icons = Ops(canvas, TRecordingCanvas::okIcon);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].Rect.Top, 9);  // 5 down, 4 up
  auto texts = Ops(canvas, TRecordingCanvas::okText);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Rect, (TRect{121, 11, 145, 34}));  // bold: 3 x 8, 2 down
  EXPECT_TRUE(texts[0].Font.Bold);
  EXPECT_EQ(texts[1].Rect, (TRect{160, 11, 216, 32 + 2}));  // not moved up on the active tab
  EXPECT_TRUE(texts[1].Font.Bold);
}

TEST_F(TabContentTest, WideTabRightAlignsTheValueAndTheThermalIconFollows) {
  pc.SetTabWidth(200);
  const plat::TIcon thermal{"thermal-normal"};
  pc.DrawTabContent(canvas, &thermal, false, "12.0 A", "Bat", status, TRect{100, 10, 300, 32});
  auto texts = Ops(canvas, TRecordingCanvas::okText);
  ASSERT_EQ(texts.size(), 2u);
  // Content 116 + 20 for the thermal icon: the value moves 64 to the right.
  EXPECT_EQ(texts[1].Rect, (TRect{223, 12, 273, 32}));
  auto icons = Ops(canvas, TRecordingCanvas::okIcon);
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[1].Text, "thermal-normal");
  EXPECT_EQ(icons[1].Rect.Left, 277);
  EXPECT_EQ(icons[1].Rect.Top, 12);
  EXPECT_EQ(pc.TabWidth(), 200);  // 293 - 105 + 12: exactly the tab
}

TEST_F(TabContentTest, EmptyThermalIconKeepsItsRoomAndEmptyStatusIconNone) {
  const plat::TIcon empty;
  pc.DrawTabContent(canvas, &empty, false, "1 V", "S", plat::TIcon{}, TRect{0, 0, 50, 22});
  EXPECT_TRUE(Ops(canvas, TRecordingCanvas::okIcon).empty());
  auto texts = Ops(canvas, TRecordingCanvas::okText);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Rect.Left, 5);  // no status icon: the caption starts at the icon box
  // value 5+7+15 = 27 .. 27+21+8 = 56; thermal 60..76; needed 76 - 5 + 12.
  EXPECT_EQ(pc.TabWidth(), 83);
}

TEST_F(TabContentTest, TabWidthOnlyGrowsAndNoFillUnderACustomStyle) {
  pc.DrawTabContent(canvas, nullptr, false, "123456789 A", "Battery", status, TRect{0, 0, 50, 22});
  const int wide = pc.TabWidth();
  EXPECT_GT(wide, 50);
  pc.DrawTabContent(canvas, nullptr, false, "1 A", "B", status, TRect{0, 0, 50, 22});
  EXPECT_EQ(pc.TabWidth(), wide);

  plat::SetCustomStyleActive(true);
  TRecordingCanvas styled;
  pc.DrawTabContent(styled, nullptr, false, "1 A", "B", status, TRect{0, 0, 50, 22});
  plat::SetCustomStyleActive(false);
  EXPECT_TRUE(Ops(styled, TRecordingCanvas::okFill).empty());
}

// ---------------------------------------------------------------------------------------------
// Battery tabs

class BatteryTabTest : public ::testing::Test {
 protected:
  BatteryTabTest() {
    pc.SetImages(images.get());
    pc.SetTabWidth(50);
  }
  uitest::FixedWidths widths;
  std::unique_ptr<plat::TImageList> images{uiimages::CreateBatteryStatusImages(nullptr)};
  TQMSystemPageControl pc{nullptr};
};

TEST_F(BatteryTabTest, StatusIconOnlyWithAValueAndDisplayStatusRemembered) {
  uitest::FakeBatterySheet noValue(&pc, "Battery: A"), withValue(&pc, "Battery: B");
  noValue.status = asAlarmed;
  withValue.status = asAlarmed;
  withValue.suffix = "-12.50 A";
  TRecordingCanvas a, b;
  pc.DrawTab(a, 0, pc.TabRect(0), false);
  pc.DrawTab(b, 1, pc.TabRect(1), false);
  EXPECT_TRUE(Ops(a, TRecordingCanvas::okIcon).empty());
  ASSERT_EQ(Ops(a, TRecordingCanvas::okText).size(), 1u);
  EXPECT_EQ(Ops(a, TRecordingCanvas::okText)[0].Text, "Battery: A");
  ASSERT_EQ(Ops(b, TRecordingCanvas::okIcon).size(), 1u);
  EXPECT_EQ(Ops(b, TRecordingCanvas::okIcon)[0].Text, uiimages::kStatusRed);
  EXPECT_EQ(Ops(b, TRecordingCanvas::okText)[1].Text, "-12.50 A");
  EXPECT_EQ(noValue.displayStatus, asAlarmed);
  EXPECT_EQ(withValue.displayStatus, asAlarmed);
}

TEST_F(BatteryTabTest, PageThatIsNoBatteryIsLeftUndrawn) {
  plat::TTabSheetBase other;
  other.SetPageControl(&pc);
  TRecordingCanvas c;
  pc.DrawTab(c, 0, pc.TabRect(0), true);
  EXPECT_TRUE(c.Ops.empty());
}

TEST_F(BatteryTabTest, SwitchToStringAndTabWidthOfACaption) {
  uitest::FakeBatterySheet one(&pc), two(&pc, "Battery: 2");
  TBatteryPageControl strings(&two);
  two.ChildPageControl = &strings;
  uitest::FakeStringSheet s1(&strings, "String: 1"), s2(&strings, "String: 2");
  strings.SetActivePageIndex(0);
  pc.SetActivePageIndex(0);
  pc.SwitchToString(1, 1);
  EXPECT_EQ(pc.ActivePageIndex(), 1);
  EXPECT_EQ(strings.ActivePageIndex(), 1);
  EXPECT_EQ(pc.GetTabWidth("Battery", false), 7 * 7 + 56);
  EXPECT_EQ(pc.GetTabWidth("Battery", true), 7 * 8 + 56);
}

// Rows of battery tabs: selecting a tab in an upper row rotates the pages so that the selected
// battery lands in the last row. Four tabs of 50 fit in a row of a control 204 wide.
TEST_F(BatteryTabTest, SelectedUpperRowTabRotatesIntoTheLastRow) {
  struct Case {
    int pages, selected;
    bool fixedWidth;  // TabWidth 50, else widths from the captions (RowCount rule)
    int expectedIndex;
  };
  const Case cases[] = {
      {10, 1, true, 9},  // rows 0-3, 4-7, 8-9: column 2 of the top row to column 2 of the last
      {10, 0, true, 8},  // column 1 stays column 1
      {10, 2, true, 9},  // column 3 is past the last row's two tabs: the end of the row
      {10, 5, true, 9},
      {10, 8, true, 8},  // already in the last row: nothing moves
      {10, 9, true, 9},
      {8, 1, true, 5},   // two full rows: column 2 of the last row
      {9, 1, false, 6},  // three rows of three by the captions' widths: A mod 3 counts from 0
      {9, 4, false, 6},
  };
  for (const Case& c : cases) {
    TQMSystemPageControl rows(nullptr);
    rows.SetMultiLine(true);
    rows.SetTabWidth(c.fixedWidth ? 50 : 0);
    // Without a fixed width each tab is its caption (7 a character) + 12 wide: 26 for "B1";
    // three of them fill a row of 82 (86 wide, 2 margin each side).
    rows.SetBounds(0, 0, c.fixedWidth ? 204 : 86, 300);
    rows.TPageControlBase::OnChange = [&rows](plat::TObject* s) { rows.OnChange(s); };
    std::vector<std::unique_ptr<uitest::FakeBatterySheet>> sheets;
    for (int i = 0; i < c.pages; ++i)
      sheets.push_back(std::make_unique<uitest::FakeBatterySheet>(&rows, "B" + std::to_string(i)));
    rows.SetActivePageIndex(c.pages - 1 == c.selected ? 0 : c.pages - 1);
    uitest::FakeBatterySheet* chosen = sheets[static_cast<size_t>(c.selected)].get();
    rows.SelectTab(c.selected);
    EXPECT_EQ(rows.ActivePage(), chosen);
    EXPECT_EQ(chosen->PageIndex(), c.expectedIndex)
        << c.pages << " pages, tab " << c.selected << (c.fixedWidth ? " fixed" : " by caption");
    // The order of the batteries is only turned, never shuffled.
    for (int i = 0; i < c.pages; ++i)
      EXPECT_EQ(rows.Page((c.expectedIndex - c.selected + i) % c.pages), sheets[static_cast<size_t>(i)].get());
  }
}

TEST_F(BatteryTabTest, CustomStyleRepaintsInsteadOfRotating) {
  pc.SetMultiLine(true);
  pc.SetBounds(0, 0, 204, 300);
  std::vector<std::unique_ptr<uitest::FakeBatterySheet>> sheets;
  for (int i = 0; i < 10; ++i) sheets.push_back(std::make_unique<uitest::FakeBatterySheet>(&pc));
  uitest::ChangeCounter changes(pc);
  plat::SetCustomStyleActive(true);
  pc.SetActivePageIndex(1);
  const int before = changes.repaints;
  pc.OnChange(&pc);
  plat::SetCustomStyleActive(false);
  EXPECT_EQ(sheets[1]->PageIndex(), 1);
  EXPECT_GT(changes.repaints, before);
}

// ---------------------------------------------------------------------------------------------
// String tabs and the disconnect blink

class StringTabTest : public ::testing::Test {
 protected:
  StringTabTest() : timers(clock) {
    for (TBatteryPageControl* p : {&pc, &other}) {
      p->SetBounds(0, 0, 400, 300);
      p->SetImages(images.get());
      p->SetTabWidth(50);
    }
  }
  // The tabs' captions and font colours as one drawing of every tab shows them.
  std::vector<std::pair<std::string, plat::TColor>> DrawAll(TBatteryPageControl& p) {
    std::vector<std::pair<std::string, plat::TColor>> out;
    for (int i = 0; i < p.PageCount(); ++i) {
      TRecordingCanvas c;
      p.DrawTab(c, i, p.TabRect(i), i == p.ActivePageIndex());
      auto texts = Ops(c, TRecordingCanvas::okText);
      std::string shown;
      for (const auto& t : texts) shown += (shown.empty() ? "" : "|") + t.Text;
      out.emplace_back(shown, texts.empty() ? 0 : texts[0].Color);
      lastIcons.push_back(Ops(c, TRecordingCanvas::okIcon).size());
    }
    return out;
  }
  uitest::FixedWidths widths;
  plat::ManualClock clock{1'700'000'000'000'000};
  plat::ScopedClock scoped{clock};
  plat::ManualTimers timers;
  std::unique_ptr<plat::TImageList> images{uiimages::CreateBatteryStatusImages(nullptr)};
  TBatteryPageControl pc, other;
  std::vector<size_t> lastIcons;
};

// The part of a page control that repainting tab aIndex asks for: the tab with its edges.
static plat::TRect TabArea(const plat::TPageControlBase& aPages, int aIndex) {
  const plat::TRect r = aPages.TabRect(aIndex);
  return plat::TRect{r.Left - 3, r.Top - 3, r.Right + 3, r.Bottom + 3};
}

// A disconnected string's tab blinks "DISCONNECTED" in red, the value giving way and the status
// icon staying: the word shows from the first drawing, and each tick of the one-second timer turns
// it off or on and repaints that tab alone.
TEST_F(StringTabTest, DisconnectedStringBlinksInRedWithBlankValueAndKeepsItsIcon) {
  uitest::FakeStringSheet s1(&pc, "String: 1"), s2(&pc, "String: 2");
  s1.voltage = s2.voltage = "26.5";
  s1.disconnected = true;
  pc.SetActivePageIndex(1);

  auto first = DrawAll(pc);
  uitest::ChangeCounter repaints(pc);
  EXPECT_EQ(first[0].first, "DISCONNECTED| ");
  EXPECT_EQ(first[0].second, plat::clRed);
  EXPECT_EQ(first[1].first, "String: 2| 26.5 V");
  EXPECT_EQ(first[1].second, plat::clWindowText);
  EXPECT_EQ(lastIcons[0], 1u);  // the status icon stays
  EXPECT_EQ(s1.displayStatus, asNoAlarm);
  EXPECT_TRUE(pc.LabelTimer().Enabled());
  EXPECT_EQ(pc.LabelTimer().Interval(), 1000u);

  // A drawing between the ticks keeps the phase.
  clock.Advance(std::chrono::milliseconds(600));
  EXPECT_EQ(DrawAll(pc)[0].first, "DISCONNECTED| ");
  for (const char* shown : {"String: 1| 26.5 V", "DISCONNECTED| "}) {
    repaints.areas.clear();
    timers.Advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(repaints.areas, (std::vector<plat::TRect>{TabArea(pc, 0)})) << "the blinking tab alone";
    EXPECT_EQ(DrawAll(pc)[0].first, shown);
  }
  EXPECT_EQ(repaints.repaints, 0) << "never the whole control";
}

// Strings that are all connected run no timer and repaint nothing while nothing changes (before,
// every battery's timer repainted its whole page control, and the cells on it, every second). The
// blink starts with the first disconnected string the window is told of and stops, the word gone,
// once none is left.
TEST_F(StringTabTest, TheBlinkRunsOnlyWhileAStringIsDisconnected) {
  uitest::FakeStringSheet s1(&pc, "String: 1"), s2(&pc, "String: 2");
  s1.voltage = s2.voltage = "26.5";
  DrawAll(pc);
  uitest::ChangeCounter repaints(pc);
  EXPECT_FALSE(pc.LabelTimer().Enabled());
  EXPECT_EQ(timers.Advance(std::chrono::seconds(10)), 0u);
  pc.RefreshTabs();  // a notice of a string that changed nothing drawn
  EXPECT_EQ(repaints.repaints, 0);
  EXPECT_TRUE(repaints.areas.empty());

  s2.disconnected = true;
  pc.RefreshTabs();
  EXPECT_TRUE(pc.LabelTimer().Enabled());
  EXPECT_EQ(repaints.areas, (std::vector<plat::TRect>{TabArea(pc, 1)}));
  EXPECT_EQ(DrawAll(pc)[1].first, "DISCONNECTED| ");

  s2.disconnected = false;
  repaints.areas.clear();
  timers.Advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(pc.LabelTimer().Enabled());
  EXPECT_EQ(repaints.areas, (std::vector<plat::TRect>{TabArea(pc, 1)}));
  EXPECT_EQ(DrawAll(pc)[1].first, "String: 2| 26.5 V");
  repaints.areas.clear();
  EXPECT_EQ(timers.Advance(std::chrono::seconds(10)), 0u);
  EXPECT_TRUE(repaints.areas.empty());
  EXPECT_EQ(repaints.repaints, 0);
}

TEST_F(StringTabTest, EachBatteryHasItsOwnPhase) {
  uitest::FakeStringSheet a(&pc, "String: 1"), b(&other, "String: 1");
  a.disconnected = b.disconnected = true;
  EXPECT_EQ(DrawAll(pc)[0].first, "DISCONNECTED| ");
  timers.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(DrawAll(pc)[0].first, "String: 1");  // this battery's phase turned
  EXPECT_EQ(DrawAll(other)[0].first, "DISCONNECTED| ");  // the other's first turn
}

TEST_F(StringTabTest, ThermalIconHandlerIsAskedForEveryStringTab) {
  uitest::FakeStringSheet s1(&pc, "String: 1"), s2(&pc, "String: 2");
  std::vector<TQMStringTabSheet*> asked;
  pc.GetStringThermalIcon = [&](TQMStringTabSheet* s, plat::TIcon& icon) {
    asked.push_back(s);
    if (s == &s2) icon.Image = uiimages::kThermalAlarm;
  };
  DrawAll(pc);
  EXPECT_EQ(asked, (std::vector<TQMStringTabSheet*>{&s1, &s2}));
  EXPECT_EQ(lastIcons, (std::vector<size_t>{0, 1}));  // no value: no status icon; the thermal one
  // The caption (63) and the thermal icon's room (4 + 16), also where the handler left it empty,
  // and 12: 95. Without a handler no room is kept: 75.
  EXPECT_EQ(pc.TabWidth(), 95);
  uitest::FakeStringSheet alone(&other, "String: 1");
  DrawAll(other);
  EXPECT_EQ(other.TabWidth(), 75);
}

TEST_F(StringTabTest, SizeTabsWidensToTheWidestStringOnly) {
  uitest::FakeStringSheet s1(&pc, "String: 1"), s2(&pc, "String: 2");
  s2.voltage = "126.5";
  pc.SizeTabs();
  EXPECT_EQ(pc.TabWidth(), s2.GetTabWidth());
  s2.voltage.clear();
  pc.SizeTabs();
  EXPECT_EQ(pc.TabWidth(), static_cast<int>(std::string("String: 2: 126.5 V").size()) * 7 + 15);
}

// ---------------------------------------------------------------------------------------------
// What the model builder hands to each battery's page control

class BuildWiringTest : public controltest::Fixture {};

TEST_F(BuildWiringTest, BatteryPageControlsTakeTheSystemPageControlsSettings) {
  WriteIni("");
  WriteGrid(systest::TwoBatteries());
  Create();
  control->Grid().LoadFromFile(control->full_config_filename(), false);

  TQMSystemPageControl system(nullptr);
  std::unique_ptr<plat::TImageList> images(uiimages::CreateBatteryStatusImages(nullptr));
  system.SetBounds(0, 0, 707, 354);
  system.SetAnchors(plat::akLeft | plat::akTop);
  system.SetTabWidth(50);
  system.SetOwnerDraw(true);
  system.SetImages(images.get());
  int moves = 0;
  system.OnMouseMove = [&](plat::TObject*, plat::TShiftState, int, int) { ++moves; };
  plat::TPopupMenu stringMenu, cellMenu;
  std::vector<std::string> clicked;
  int iconRequests = 0;
  ASSERT_TRUE(control->BuildBatteriesFromGrid(
      &system, nullptr, [&](TQMStringTabSheet*, plat::TIcon&) { ++iconRequests; }, &stringMenu,
      [&](TBattery_string* s) { clicked.push_back("string " + s->FullName()); }, &cellMenu,
      [&](TCell_panel* c) { clicked.push_back("cell " + c->cell_label()); }));

  ASSERT_EQ(system.PageCount(), 2);
  for (int b = 0; b < 2; ++b) {
    auto* battery = dynamic_cast<TBattery*>(system.Page(b));
    ASSERT_NE(battery, nullptr);
    TBatteryPageControl* pages = battery->ChildPageControl;
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->Parent(), battery);
    EXPECT_EQ(pages->BoundsRect(), (TRect{0, 0, 707, 354}));
    EXPECT_EQ(pages->Anchors(), plat::akAllSides);
    EXPECT_TRUE(pages->OwnerDraw());
    EXPECT_EQ(pages->Images(), images.get());
    EXPECT_EQ(pages->TabWidth(), 50);
    EXPECT_EQ(pages->PopupMenu(), &stringMenu);
    EXPECT_TRUE(pages->Visible());
    EXPECT_EQ(pages->ActivePageIndex(), 0);
    pages->MouseMove(0, 1, 1);
    TRecordingCanvas c;
    pages->DrawTab(c, 0, pages->TabRect(0), true);
  }
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(iconRequests, 2);
  TBattery_string& s1 = *control->System().GetStringByID(0, 0);
  TCell_panel& cell = *s1.GetCells(0);
  EXPECT_EQ(cell.PopupMenu(), &cellMenu);
  EXPECT_EQ(cell.Parent(), &s1);
  EXPECT_EQ(cell.Owner(), nullptr);  // the model owns its objects
  cell.Click();
  s1.Click();
  EXPECT_EQ(clicked, (std::vector<std::string>{"cell " + cell.cell_label(), "string " + s1.FullName()}));
}

}  // namespace
