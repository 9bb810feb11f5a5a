#include <gtest/gtest.h>

#include <memory>

#include "platform/Controls.h"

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
