// The main window's surveillance page on the offscreen platform: shown as a recording starts, the
// interval and its label centred under the title as the page's width changes, and a double-click
// on the error line clears it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QtTest/QTest>
#include <cmath>
#include <memory>

#include "control/QMControl_type.h"
#include "core/base/QMTypes.h"
#include "platform/Dialogs.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"
#include "ui/qt/QmMainWindow.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "ui/tests/MainFormStart.h"

namespace {

// Each test gets its own main form, temporary home and scripted dialogs. The form is reset in the
// destructor body, so it goes while the home and the dialogs it may use still exist.
class MainSurveillanceQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    uiqt::RegisterMainWindowView();
  }
  MainSurveillanceQt() {
    plat::SetDialogs(&dialogs);
    // Written before the form is created, so that the setting is already in place when the form
    // starts.
    qmtest::WriteFile(home / "quellmark.ini", "[Program settings]\nAuto start=0\n");
    form = mainstart::CreateMainForm();
    form->Show();
    view = plat::qt::FormView(*form);
    EXPECT_TRUE(view && QTest::qWaitForWindowExposed(view));
    Settle();
  }
  ~MainSurveillanceQt() override {
    form.reset();
    Settle();
    // The dialogs object is a member about to be destroyed, so the global pointer to it has to be
    // cleared here.
    plat::SetDialogs(nullptr);
  }
  static void Settle() {
    // Several rounds, because handling one event can post another, such as a layout followed by a
    // repaint.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  QWidget* Widget(plat::TControlBase* aControl) { return uiqt::FindControlWidget(view, aControl); }

  qmtest::ScopedHome home;
  plat::ScriptedDialogs dialogs;
  std::unique_ptr<TFrmQMMain> form;
  QWidget* view = nullptr;
};

TEST_F(MainSurveillanceQt, TheIntervalStaysCentredUnderTheTitle) {
  // The message is only queued by Post; ProcessMessages delivers it at once. A first parameter of
  // 0 shows the page, 1 hides it at the end of the test.
  form->WindowQueue()->Post(WM_RECORDING_STATE, 0, 0);
  form->WindowQueue()->ProcessMessages();
  Settle();
  QWidget* page = Widget(form->tsSurveillance);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->isVisible()) << "a recording shows the page";

  for (int width : {404, 640, 200}) {
    SCOPED_TRACE(width);
    form->tsSurveillance->SetBounds(form->tsSurveillance->Left(), form->tsSurveillance->Top(), width, 128);
    Settle();
    QWidget* title = Widget(form->lblRecording);
    QWidget* label = Widget(form->lblMinimumRecordingPeriod);
    QWidget* spin = Widget(form->spinRecordingPeriod);
    ASSERT_TRUE(title && label && spin);
    EXPECT_EQ(page->width(), width);
    EXPECT_EQ(title->width(), width);
    // Label, a gap of 8 and spin box are centred as one block. With a title at 0 of width 404, a
    // label of 100 and a spin box of 60, x is 202 - 84 = 118 and the spin box starts at 226.
    const int x = title->x() + static_cast<int>(std::lround(title->width() / 2.0 - (spin->width() + label->width() + 8) / 2.0));
    EXPECT_EQ(label->x(), x);
    EXPECT_EQ(spin->x(), x + label->width() + 8);
    EXPECT_EQ(label->y(), 96);
    EXPECT_EQ(spin->y(), 100);
    EXPECT_TRUE(label->isVisible() && spin->isVisible());
  }

  // Text is set first, so that the empty caption afterwards can only come from the double-click.
  form->lblRecordingError->SetCaption("No data from CU 1");
  Settle();
  QWidget* error = Widget(form->lblRecordingError);
  ASSERT_TRUE(error);
  QTest::mouseDClick(error, Qt::LeftButton);
  Settle();
  EXPECT_EQ(form->lblRecordingError->Caption(), "");

  form->WindowQueue()->Post(WM_RECORDING_STATE, 1, 0);
  form->WindowQueue()->ProcessMessages();
  Settle();
  EXPECT_FALSE(page->isVisible());
}

}  // namespace
