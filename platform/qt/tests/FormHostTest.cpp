// The Qt form host: a form's window state reaches its window, and the operator's maximizing or
// restoring reaches the form (which its position storage saves).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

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

}  // namespace
