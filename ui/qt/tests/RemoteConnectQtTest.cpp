// The central-server dialog on the offscreen platform: its client size, a port field that keeps
// only the digits of what is typed, so that Apply never meets a port it cannot store, and the help
// cursor over the two controls that explain themselves in their hints.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QtTest/QTest>

#include "core/base/QMConfig.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

TEST(RemoteConnectQt, ThePortFieldKeepsOnlyTypedDigits) {
  uiqt::RegisterUiViews();
  qmtest::ScopedHome home;
  qmtest::WriteFile(home / "quellmark.ini", "[CentralServer]\r\nHost=central.example\r\nPort=3000\r\nEnabled=0\r\n");
  TQMConfig config(nullptr, home / "quellmark.ini");
  TFrmRemoteConnect dialog(config, nullptr);
  dialog.Show();
  QWidget* view = plat::qt::FormView(dialog);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  EXPECT_EQ(view->size(), QSize(TFrmRemoteConnect::kClientWidth, TFrmRemoteConnect::kClientHeight));
  QWidget* port = uiqt::FindControlWidget(view, dialog.edtPort);
  ASSERT_NE(port, nullptr);
  auto* field = port->findChild<QLineEdit*>("field");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "4a0-1 x2");
  EXPECT_EQ(dialog.edtPort->Text(), "4012");
  EXPECT_TRUE(dialog.btnApply->Enabled());
  dialog.Hide();
}

// The help cursor reaches the widgets of the two controls that carry it, and no other.
TEST(RemoteConnectQt, TheControlsWithAnExplainingHintShowTheHelpCursor) {
  uiqt::RegisterUiViews();
  qmtest::ScopedHome home;
  qmtest::WriteFile(home / "quellmark.ini", "[CentralServer]\r\nEnabled=0\r\n");
  TQMConfig config(nullptr, home / "quellmark.ini");
  TFrmRemoteConnect dialog(config, nullptr);
  dialog.Show();
  QWidget* view = plat::qt::FormView(dialog);
  ASSERT_NE(view, nullptr);
  const struct {
    plat::TControlBase* control;
    Qt::CursorShape shape;
  } cases[] = {
      {dialog.cbRemoteControl, Qt::WhatsThisCursor},
      {dialog.lblQueueCount, Qt::WhatsThisCursor},
      {dialog.cbEnabled, Qt::ArrowCursor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control->Name());
    QWidget* widget = uiqt::FindControlWidget(view, c.control);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->cursor().shape(), c.shape);
  }
  dialog.Hide();
}

}  // namespace
