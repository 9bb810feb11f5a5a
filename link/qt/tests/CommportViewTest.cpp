// The BMS port dialog's view on the offscreen platform, run modally through the form host as the
// main window runs it, with ports 1 (the RS-485 link's), 3 and 5 of a temporary program folder as
// socat pty links and a pyserial BMS (link/tests/bms_peer.py) on port 5's far end. The handler is
// the main window's: it hands the result to TBms::change_port.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/Commportdlg.h"
#include "link/UBms.h"
#include "link/qt/CommportView.h"
#include "link/qt/LinkViews.h"
#include "link/tests/BmsFixture.h"
#include "link/tests/SocatPair.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace fs = std::filesystem;

namespace {

const char* kRegistrySection = "HKEY_LOCAL_MACHINE\\software\\Tarnholm Data Systems\\Quellmark\\1.0";

class QmCommportView : public BmsFixture {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    linkqt::RegisterLinkViews();
  }
  void SetUp() override {
    ASSERT_TRUE(qmtest::HaveTool("socat")) << "socat not found (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(kPython)) << kPython;
    fs::create_directories(home_ / "dev");
    std::string err;
    for (int n : {1, 3, 5})
      ASSERT_TRUE(lines_[n].Start(home_ / "dev" / ("COM" + std::to_string(n)), home_ / ("far" + std::to_string(n)), err))
          << err;
    LinkRemainingPortsToNothing();
    // Another program holds port 3 open.
    ASSERT_TRUE(holder_.Start(kPython, {qmtest::InSource(BMS_PEER_SCRIPT), (home_ / "dev" / "COM3").string(), "exclusive"}, err)) << err;
    ASSERT_EQ(holder_.Path(), "ready");
    ASSERT_TRUE(bmsPeer_.Start(kPython, {qmtest::InSource(BMS_PEER_SCRIPT), (home_ / "far5").string()}, err)) << err;
    ASSERT_EQ(bmsPeer_.Path(), "ready");
    SetRegistryPort("0");
    bms_ = std::make_unique<TBms>();
    dlg_.OnUserSelectPort = [this](int aPort) {
      reported_.push_back(aPort);
      bms_->change_port(static_cast<uint8_t>(aPort));
    };
  }
  void TearDown() override {
    dlg_.OnUserSelectPort = nullptr;
    bms_.reset();
  }

  // What the operator saw when the dialog showed.
  struct Seen {
    QString title, label, text;
    QStringList items;
    bool onTop = false;
  };

  // Runs the dialog modally with the BMS port and the link's port 1; aPlay acts on the view once
  // it is shown.
  int Run(uint8_t aBmsPort, const std::function<void(linkqt::QmCommportView&)>& aPlay) {
    QTimer::singleShot(0, [&] {
      auto* view = dynamic_cast<linkqt::QmCommportView*>(plat::qt::FormView(dlg_));
      ASSERT_NE(view, nullptr);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
      auto* combo = Widget<QComboBox>(view, dlg_.ComboBox1);
      seen_ = {view->windowTitle(), Widget<QLabel>(view, dlg_.Label1)->text(), combo->currentText(), {},
               view->windowFlags().testFlag(Qt::WindowStaysOnTopHint)};
      for (int i = 0; i < combo->count(); ++i) seen_.items << combo->itemText(i);
      aPlay(*view);
    });
    reported_.clear();
    return dlg_.ShowModal(aBmsPort, 1);
  }
  template <class W>
  static W* Widget(QWidget* aView, const plat::TControlBase* aControl) {
    auto* w = qobject_cast<W*>(uiqt::FindControlWidget(aView, aControl));
    EXPECT_NE(w, nullptr) << aControl->Name();
    return w;
  }
  // The operator opens the list and clicks an entry.
  void Choose(linkqt::QmCommportView& aView, int aIndex) {
    auto* combo = Widget<QComboBox>(&aView, dlg_.ComboBox1);
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(aIndex, 0)).center());
  }
  void Click(linkqt::QmCommportView& aView, plat::TButton* aButton) {
    QTest::mouseClick(Widget<QPushButton>(&aView, aButton), Qt::LeftButton);
  }
  std::string RegistryIniPort() {
    return qmtest::Run("crudini --get " + qmtest::ShellQuote((home_ / "registry.ini").string()) + " " +
                       qmtest::ShellQuote(kRegistrySection) + " 'BMS port'")
        .output;
  }

  SocatPair lines_[6];
  qmsim::SimProcess holder_, bmsPeer_;
  std::unique_ptr<TBms> bms_;
  TFrmCommportdlg dlg_;
  std::vector<int> reported_;
  Seen seen_;
};

}  // namespace

TEST_F(QmCommportView, ChoosingAPortSwitchesTheLinkAndDisableBmsSwitchesItOff) {
  QM_REQUIRE_TOOL("crudini");
  EXPECT_EQ(Run(0, [this](linkqt::QmCommportView& v) {
              Choose(v, 1);
              EXPECT_EQ(dlg_.Text(), "Comm 5");
              Click(v, dlg_.OKBtn);
            }),
            plat::mrOk);
  EXPECT_EQ(seen_.title, "Quellmark BMS port selection");
  EXPECT_EQ(seen_.label, "Select comm port");
  EXPECT_TRUE(seen_.onTop);
  EXPECT_EQ(seen_.text, "No port selected");
  EXPECT_EQ(seen_.items, (QStringList{"Comm 3", "Comm 5", "Disable BMS"})) << "held port 3 listed, link port 1 not";
  EXPECT_EQ(reported_, std::vector<int>{5});
  EXPECT_EQ(bms_->Comm_port(), 5);
  EXPECT_TRUE(bms_->enabled());
  EXPECT_EQ(bmsPeer_.Command("poll S?"), "ok O:1000010\\r");
  EXPECT_EQ(RegistryIniPort(), "5\n");

  EXPECT_EQ(Run(5, [this](linkqt::QmCommportView& v) {
              Choose(v, 2);
              Click(v, dlg_.OKBtn);
            }),
            plat::mrOk);
  EXPECT_EQ(seen_.text, "Comm 5");
  EXPECT_EQ(seen_.items, (QStringList{"Comm 3", "Comm 5", "Disable BMS"})) << "the open BMS port is offered";
  EXPECT_EQ(reported_, std::vector<int>{0});
  EXPECT_FALSE(bms_->enabled());
  EXPECT_EQ(bms_->Comm_port(), 0);
  EXPECT_EQ(RegistryIniPort(), "0\n");
  EXPECT_EQ(CountOf(LogText(), "BMS serial comms port changed from comm 5 to comm 0\r\n"), 1) << LogText();
  // Nobody answers the line any more.
  EXPECT_EQ(bmsPeer_.Command("send S?"), "ok");
  EXPECT_EQ(bmsPeer_.Command("drain 0.5"), "ok");
}

// Cancel, Escape and the close box report nothing: the link, the registry and the log stay as they
// were (Cancel used to report the port given on opening, which logged "changed from comm 0 to
// comm 0" on a link without a port).
TEST_F(QmCommportView, OkWithoutAChoiceGivesNoPortCancelEscapeAndTheCloseBoxReportNothing) {
  const struct {
    const char* what;
    std::function<void(linkqt::QmCommportView&)> play;
    int result;
    std::vector<int> reported;
  } cases[] = {
      {"OK with nothing chosen", [this](linkqt::QmCommportView& v) { Click(v, dlg_.OKBtn); }, plat::mrOk, {0}},
      {"Cancel after a choice",
       [this](linkqt::QmCommportView& v) {
         Choose(v, 1);
         Click(v, dlg_.CancelBtn);
       },
       plat::mrCancel, {}},
      {"Escape", [](linkqt::QmCommportView& v) { QTest::keyClick(&v, Qt::Key_Escape); }, plat::mrCancel, {}},
      {"the close box reports nothing", [](linkqt::QmCommportView& v) { v.close(); }, plat::mrCancel, {}},
  };
  for (const auto& c : cases) {
    const std::string log = LogText();
    const std::string stored = RegistryIniPort();
    EXPECT_EQ(Run(4, c.play), c.result) << c.what;
    EXPECT_EQ(seen_.text, "Comm 4") << c.what;
    EXPECT_EQ(reported_, c.reported) << c.what;
    if (c.reported.empty()) {
      EXPECT_EQ(LogText(), log) << c.what << " logged " << LogText().substr(log.size());
      EXPECT_EQ(RegistryIniPort(), stored) << c.what;
      EXPECT_EQ(bms_->Comm_port(), 0) << c.what;
      EXPECT_FALSE(bms_->enabled()) << c.what;
    }
  }
}
