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
