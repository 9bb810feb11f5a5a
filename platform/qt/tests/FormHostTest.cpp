// The Qt form host: a form's window state reaches its window, and the operator's maximizing or
// restoring reaches the form (which its position storage saves); a window centred on its owner
// never opens where it would hide another open window whole.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <memory>
#include <vector>

#include "platform/Forms.h"
#include "platform/qt/QtFormKit.h"

namespace {

class TStateTestForm : public plat::TForm {
 public:
  using plat::TForm::TForm;
};

TEST(QtFormHost, WindowStateReachesTheWindowAndBack) {
  plat::qt::RegisterFormView("TStateTestForm", [](plat::TForm&) {
    auto* w = new QWidget;
    w->resize(200, 100);
    return w;
  });
  TStateTestForm form(nullptr);
  form.WindowState = plat::wsMaximized;
  form.Show();
  QWidget* view = plat::qt::FormView(form);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isMaximized());

  view->showNormal();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.WindowState, plat::wsNormal);
  view->showMaximized();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.WindowState, plat::wsMaximized);
  form.Hide();
}

class TOwnerTestForm : public plat::TForm {
 public:
  using plat::TForm::TForm;
};
class TNoticeTestForm : public plat::TForm {
 public:
  explicit TNoticeTestForm(plat::TComponent* aOwner) : plat::TForm(aOwner) { Position = plat::poOwnerFormCenter; }
};
class TSmallTestForm : public TNoticeTestForm {
 public:
  using TNoticeTestForm::TNoticeTestForm;
};

// Notices of one size centred on one owner, opened one after the other while the earlier ones stay
// open (as a lost loop's two notices): each stands clear of the others, below the one it would have
// covered, or above it where the screen has no room below; a window of another size is centred as
// before, over part of them.
TEST(QtFormHost, ANoticeCentredWhereAnotherOfItsSizeStandsOpensClearOfIt) {
  auto sized = [](int aWidth, int aHeight) {
    return [aWidth, aHeight](plat::TForm&) {
      auto* w = new QWidget;
      w->setFixedSize(aWidth, aHeight);
      return w;
    };
  };
  plat::qt::RegisterFormView("TOwnerTestForm", sized(600, 300));
  plat::qt::RegisterFormView("TNoticeTestForm", sized(200, 100));
  plat::qt::RegisterFormView("TSmallTestForm", sized(120, 60));
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_GE(room.height(), 600);
  struct Case {
    const char* where;
    int ownerTop;  // from the screen's top
    int step;      // where each later notice goes: +1 below the one before, -1 above the first
  } cases[] = {
      {"room below", 0, +1},
      {"at the screen's foot", room.height() - 300, -1},
  };
  for (const Case& c : cases) {
    TOwnerTestForm owner(nullptr);
    owner.Position = plat::poDesigned;
    owner.SetBounds(room.left(), room.top() + c.ownerTop, 600, 300);
    owner.Show();
    std::vector<std::unique_ptr<TNoticeTestForm>> notices;
    std::vector<QRect> at;
    for (int i = 0; i < (c.step > 0 ? 3 : 2); ++i) {
      notices.push_back(std::make_unique<TNoticeTestForm>(&owner));
      notices.back()->Show();
      at.push_back(plat::qt::FormView(*notices.back())->frameGeometry());
    }
    const QRect ownerAt = plat::qt::FormView(owner)->frameGeometry();
    EXPECT_LE((at[0].center() - ownerAt.center()).manhattanLength(), 2) << c.where << ": the first is centred on its owner";
    for (size_t i = 1; i < at.size(); ++i) {
      for (size_t j = 0; j < i; ++j) EXPECT_FALSE(at[i].intersects(at[j])) << c.where << ": " << i << " over " << j;
      EXPECT_EQ(at[i].left(), at[0].left()) << c.where;
      const QRect& next = c.step > 0 ? at[i - 1] : at[0];
      if (c.step > 0)
        EXPECT_GT(at[i].top(), next.bottom()) << c.where;
      else
        EXPECT_LT(at[i].bottom(), next.top()) << c.where;
      EXPECT_TRUE(room.contains(at[i])) << c.where << ": " << i << " off the screen";
    }
    TSmallTestForm small(&owner);
    small.Show();
    EXPECT_LE((plat::qt::FormView(small)->frameGeometry().center() - ownerAt.center()).manhattanLength(), 2) << c.where;
    small.Hide();
    for (auto& n : notices) n->Hide();
    owner.Hide();
  }
}

}  // namespace
