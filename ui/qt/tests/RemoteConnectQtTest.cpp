// The central-server dialog on the offscreen platform: its client size, a port field that keeps what
// is typed for Apply to judge, and the help cursor over the two controls that explain themselves in
// their hints.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QtTest/QTest>

#include "core/base/QMConfig.h"
#include "platform/Dialogs.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace {

// What is typed into the port stays as typed, a minus or a letter too, and Apply names what is no
// port: "-1" was stored as port 1 without a word when the field dropped the minus.
TEST(RemoteConnectQt, ThePortFieldKeepsWhatIsTypedAndApplyNamesIt) {
  uiqt::RegisterUiViews();
  plat::ScriptedDialogs dialogs;
  plat::SetDialogs(&dialogs);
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
  for (const char* typed : {"-1", "4a0"}) {
    SCOPED_TRACE(typed);
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, typed);
    EXPECT_EQ(dialog.edtPort->Text(), typed);
    ASSERT_TRUE(dialog.btnApply->Enabled());
    dialog.btnApply->Click();
    const auto shown = dialogs.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, std::string("Port\rThe value you just entered (") + typed +
                                 ") is not a port number from 1 to 65535.");
    EXPECT_EQ(config.AppServer().Port(), 3000);
  }
  dialog.Hide();
  plat::SetDialogs(nullptr);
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
