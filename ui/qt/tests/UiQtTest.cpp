// The Qt views on the offscreen platform: battery tabs in rows under the operator's clicks, tab
// widths with real fonts, the alerts list under the mouse, the thermal pop-up as a modal window in
// the active language, timers and pop-up menus on Qt, and the PDF printer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <memory>
#include <string>
#include <vector>

#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "platform/Menus.h"
#include "platform/Printers.h"
#include "platform/Timers.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/AlertsView.h"
#include "ui/StatusImages.h"
#include "ui/frmThermalAlert.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "ui/tests/UiTestSupport.h"
#include "ui/uSystemAlert.h"
#include "ui/uThermalAlert.h"

namespace {

class UiQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uiqt::RegisterUiViews(); }
  // Lets posted events (deferred layouts, repaints, deletions) run.
  static void Settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
};

// Ten batteries in rows of four: clicking a tab of the top row brings it to the last row.
TEST_F(UiQt, UpperRowTabRotatesIntoTheLastRow) {
  TQMSystemPageControl pc(nullptr);
  pc.SetMultiLine(true);
  pc.SetTabWidth(50);
  pc.SetOwnerDraw(true);
  pc.SetBounds(0, 0, 204, 260);
  pc.TPageControlBase::OnChange = [&pc](plat::TObject* s) { pc.OnChange(s); };
  std::vector<std::unique_ptr<uitest::FakeBatterySheet>> sheets;
  for (int i = 0; i < 10; ++i) sheets.push_back(std::make_unique<uitest::FakeBatterySheet>(&pc, "B" + std::to_string(i)));
  pc.SetActivePageIndex(9);
  std::unique_ptr<QWidget> view(uiqt::CreateControlWidget(pc, nullptr));
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  // Tab widths only grow as the tabs are drawn; 50 stays wide enough for "B1" here.
  ASSERT_EQ(pc.TabWidth(), 50);
  const plat::TRect second = pc.TabRect(1);
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(second.Left + 10, second.Top + 10));
  EXPECT_EQ(pc.ActivePage(), sheets[1].get());
  EXPECT_EQ(sheets[1]->PageIndex(), 9);  // the last row's second column
  const plat::TRect now = pc.TabRect(9);
  EXPECT_EQ(now.Top, second.Top + 2 * 22 - 2);  // two rows down, raised as the active tab
  // Only the active page's widget shows.
  Settle();
  EXPECT_TRUE(uiqt::FindControlWidget(view.get(), sheets[1].get())->isVisible());
  EXPECT_FALSE(uiqt::FindControlWidget(view.get(), sheets[0].get())->isVisible());
}

// With the real font a long caption widens the tab width of the whole control at once.
TEST_F(UiQt, LongCaptionWidensEveryTabWithRealFonts) {
  std::unique_ptr<plat::TImageList> images(uiimages::CreateBatteryStatusImages(nullptr));
  TBatteryPageControl pc;
  pc.SetImages(images.get());
  pc.SetBounds(0, 0, 700, 200);
  pc.SetTabWidth(50);
  uitest::FakeStringSheet a(&pc, "String: 1"), b(&pc, "String: 2 with a long name");
  b.voltage = "123.4";
  pc.SetActivePageIndex(0);
  std::unique_ptr<QWidget> view(uiqt::CreateControlWidget(pc, nullptr));
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  Settle();
  plat::TFont bold = pc.Font();
  bold.Bold = true;
  const int caption = plat::TextWidth("String: 2 with a long name", pc.Font());
  const int value = plat::TextWidth(" 123.4 V", pc.Font());
  EXPECT_GT(caption, plat::TextWidth("String: 1", pc.Font()));
  // icon 18, caption, 15, value + 8, 12 (the content box of the inactive tab).
  EXPECT_GE(pc.TabWidth(), 18 + caption + 15 + value + 8 + 12);
  EXPECT_EQ(pc.TabRect(1).Width(), pc.TabWidth());
  EXPECT_EQ(pc.TabRect(0).Width(), pc.TabWidth() + 4);  // the active one stands out 2 each side
  const int wide = pc.TabWidth();
  b.voltage.clear();
  view->repaint();
  EXPECT_EQ(pc.TabWidth(), wide);  // never narrower
}

class AlertsQt : public UiQt {
 protected:
  AlertsQt() : model(systest::TwoBatteries()) {
    model.Build();
    owner.SetName("TFrmQMMain");
    lang = new TlxLang(&owner);
    view.SetBounds(0, 0, 400, 60);
    view.SetImages(images.get());
  }
  systest::Model model;
  plat::TComponent owner;
  TlxLang* lang;
  std::unique_ptr<plat::TImageList> images{uiimages::CreateAlertLevelImages(nullptr)};
  TAlertsView view{nullptr};
};

TEST_F(AlertsQt, HandCursorAndClicksOnlyOverTheActionNeverASelection) {
  std::vector<std::string> calls;
  view.Add(std::make_unique<TSystemAlert>(lang, [&](TAlert*) { calls.push_back("start"); }, alNotScanning));
  view.Add(std::make_unique<TThermalHardwareAlert>(2, [&](TAlert*) { calls.push_back("relay"); }));
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(view, nullptr));
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // Row 0: the relay alert (warn) above the not-scanning one (info).
  QTest::mouseMove(w.get(), QPoint(100, 8));
  EXPECT_NE(w->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(w.get(), QPoint(350, 8));
  EXPECT_EQ(w->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, QPoint(100, 8));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(view.ItemIndex(), -1);
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, QPoint(350, 8));
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, QPoint(350, 24));
  EXPECT_EQ(calls, (std::vector<std::string>{"relay", "start"}));
  EXPECT_EQ(view.ItemIndex(), -1);
  // The rows as painted: the warning row red, the info row in the list's colour.
  const QImage shot = w->grab().toImage();
  EXPECT_EQ(shot.pixelColor(396, 2), QColor(255, 0, 0));
  EXPECT_NE(shot.pixelColor(396, 18), QColor(255, 0, 0));
}

class PopupQt : public UiQt {
 protected:
  qmtest::ScopedHome home;
};

TEST_F(PopupQt, WarnCutoffAndDetectedOnTheModalWindow) {
  celltest::MainWindow window;  // the language module
  TFormThermalAlert form(nullptr);
  struct Seen {
    QString title;
    QSize size;
    bool icon = false;
  };
  std::vector<Seen> seen;
  const auto look = [&] {
    QWidget* v = plat::qt::FormView(form);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v));
    Seen s{v->windowTitle(), v->size(), false};
    for (QLabel* l : v->findChildren<QLabel*>()) s.icon |= !l->pixmap().isNull();
    seen.push_back(s);
  };
  // Warn, then the operator's OK.
  form.SetState(trWarn);
  QTimer::singleShot(0, [&] {
    look();
    QTest::keyClick(plat::qt::FormView(form), Qt::Key_Return);
  });
  EXPECT_EQ(form.ShowModal(), plat::mrOk);
  // Cutoff, then the state goes back to detected: the window closes by itself.
  form.SetState(trCutoff);
  QTimer::singleShot(0, [&] {
    look();
    form.SetState(trDetected);
  });
  EXPECT_EQ(form.ShowModal(), plat::mrCancel);
  EXPECT_FALSE(plat::qt::FormView(form)->isVisible());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Thermal runaway conditions detected");
  EXPECT_EQ(seen[1].title, "A string was disconnected due to thermal runaway");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.size, QSize(435, 150));
    EXPECT_TRUE(s.icon);
  }
}

TEST_F(PopupQt, LanguageTwoOfTheSettingsGivesFrench) {
  qmtest::WriteFile(home / "quellmark.ini", "[Program settings]\r\nLanguage=2\r\n");
  TdmLang::CreateInstance();
  {
    TFormThermalAlert form(nullptr);
    form.SetState(trCutoff);
    form.Show();
    QWidget* v = plat::qt::FormView(form);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->windowTitle().toStdString(), "Une chaîne a été déconnectée pour cause d'emballement thermique");
    bool french = false;
    for (QLabel* l : v->findChildren<QLabel*>()) french |= l->text().startsWith("Quellmark a tenté");
    EXPECT_TRUE(french);
    form.Hide();
  }
  TdmLang::DestroyInstance();
}

// ---------------------------------------------------------------------------------------------
// The form kit on Qt

TEST_F(UiQt, TimersTickOnTheEventLoop) {
  plat::TTimer t;
  t.SetInterval(20);
  int ticks = 0;
  t.OnTimer = [&](plat::TObject* s) {
    if (++ticks == 3) static_cast<plat::TTimer*>(s)->SetEnabled(false);
  };
  QElapsedTimer clock;
  clock.start();
  while (ticks < 3 && clock.elapsed() < qmtest::ScaledMs(60000)) QTest::qWait(10);
  EXPECT_EQ(ticks, 3);
  QTest::qWait(60);
  EXPECT_EQ(ticks, 3);
}

TEST_F(UiQt, PopupMenuRunsOnPopupThenShowsTheModelsState) {
  plat::TComponent form;
  auto* menu = new plat::TPopupMenu(&form);
  auto* ping = new plat::TMenuItem(&form);
  ping->Caption = "Ping continuous";
  menu->Items()->Add(ping);
  auto* panel = new plat::TPanelBase(&form, nullptr);
  panel->SetBounds(0, 0, 100, 50);
  panel->SetPopupMenu(menu);
  menu->OnPopup = [&](plat::TObject*) {
    EXPECT_EQ(menu->PopupComponent, panel);
    ping->Checked = true;
  };
  bool clicked = false;
  ping->OnClick = [&](plat::TObject*) { clicked = true; };
  std::unique_ptr<QWidget> w(uiqt::CreateControlWidget(*panel, nullptr));
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QAction* shown = nullptr;
  QTimer::singleShot(50, [&] {
    auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(open, nullptr);
    shown = open->actions().value(0);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isChecked());
    EXPECT_EQ(shown->text(), "Ping continuous");
    shown->trigger();
    open->close();
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), w->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(w.get(), &event);
  EXPECT_TRUE(clicked);
  w.reset();
}

// ---------------------------------------------------------------------------------------------
// The PDF printer

class PrintQt : public UiQt {
 protected:
  static std::filesystem::path Folder() { return qmtest::BinaryDir() / "ui-prints"; }
  static std::string Info(const std::filesystem::path& pdf, const std::string& field) {
    const auto r = qmtest::Run("pdfinfo " + qmtest::ShellQuote(pdf.string()) + " | grep '^" + field + ":'");
    std::string v = r.output.substr(r.output.find(':') + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  qmtest::ScopedEnv pdf{"QUELLMARK_PRINT_TO_PDF", Folder().string()};
};

TEST_F(PrintQt, PdfPrinterWritesEachJobAsAPdf) {
  QM_REQUIRE_TOOL("pdfinfo");
  std::filesystem::remove(Folder() / "seam-text.pdf");
  std::filesystem::remove(Folder() / "seam-landscape.pdf");
  plat::IPrinters& printers = plat::Printers();
  ASSERT_EQ(printers.PrinterNames(), (std::vector<std::string>{"PDF"}));
  EXPECT_EQ(printers.DefaultPrinterIndex(), 0);
  plat::TPrintDialogOptions options;
  EXPECT_TRUE(printers.ExecutePrintDialog(options));  // a file: nothing to ask

  // A text job of three pages: lines laid out by the caller, 10 mm margins, Courier 10 points.
  auto job = printers.BeginDoc({"seam-text", plat::poPortrait});
  ASSERT_NE(job, nullptr);
  job->Font.Name = "Courier New";
  job->Font.Size = 10;
  const int margin = job->MillimetresToPixels(10);
  const int line = job->TextHeight("Ag");
  int y = margin;
  for (int i = 1; i <= 150; ++i) {
    if (y + line > job->PageHeight() - margin) {
      job->NewPage();
      y = margin;
    }
    job->TextOut(margin, y, "Cell " + std::to_string(i) + " 2.215 V");
    y += line;
  }
  EXPECT_EQ(job->PageNumber(), 3) << "lines per page: " << (job->PageHeight() - 2 * margin) / line;
  ASSERT_TRUE(job->EndDoc());
  job.reset();

  // A painting view's job on a QPrinter of the seam, landscape.
  {
    std::unique_ptr<QPrinter> printer = plat::qt::BeginPrintJob({"seam-landscape", plat::poLandscape});
    ASSERT_NE(printer, nullptr);
    QPainter p;
    ASSERT_TRUE(p.begin(printer.get()));
    p.drawText(100, 100, "Quellmark");
    ASSERT_TRUE(p.end());
  }
  const auto text = Folder() / "seam-text.pdf", landscape = Folder() / "seam-landscape.pdf";
  ASSERT_TRUE(std::filesystem::exists(text));
  ASSERT_TRUE(std::filesystem::exists(landscape));
  EXPECT_EQ(Info(text, "Pages"), "3");
  EXPECT_EQ(Info(text, "Title"), "seam-text");
  EXPECT_EQ(Info(landscape, "Pages"), "1");
  // Width before height: "841.89 x 595.276 pts (A4)".
  const std::string size = Info(landscape, "Page size");
  const double w = std::stod(size), h = std::stod(size.substr(size.find('x') + 1));
  EXPECT_GT(w, h) << size;
  EXPECT_NE(size.find("A4"), std::string::npos) << size;
}

}  // namespace
